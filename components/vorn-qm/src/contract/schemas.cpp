/*
 * Produces the JSON schemas that describe the requests, results, manifests, settings and run
 * events of this component. A single table pairs each target name with a function that builds its
 * schema; listing the names and building one by name both go through it. Record schemas come from
 * the record types themselves, while the event schema is assembled by hand and has to be kept in
 * step with the lines written in run.cpp.
 */
#include "vorn_qm/contract.hpp"
#include "vorn_qm/render.hpp"

#include <functional>
#include <map>

namespace vorn_qm::contract {

using vorn_common::JsonCodec;
using vorn_common::SchemaGenerator;

namespace {

// Gives each record type the same form, a function without arguments returning nlohmann::json,
// which is what the target table stores.
template <class R>
nlohmann::json record_document() {
    return vorn_common::record_schema_document<R>();
}

// One variant of the run event union: the tag, the two common members, then the variant's own.
OrderedJson event_variant(SchemaGenerator& g, const std::string& tag, std::vector<std::pair<std::string, OrderedJson>> own) {
    OrderedJson properties = OrderedJson::object();
    // An enum with a single value ties the variant to its tag, so an event matches at most one
    // branch of the oneOf.
    properties["event"] = {{"type", "string"}, {"enum", {tag}}};
    properties["schema_version"] = {{"type", "string"}};
    properties["request_id"] = {{"type", {"string", "null"}}};
    // The request id is described above as string or null but is not listed as required.
    std::vector<std::string> required = {"event", "schema_version"};
    // A variant's own names must differ from the three common ones; a repeat would overwrite the
    // common property.
    for (auto& [name, schema] : own) {
        properties[name] = std::move(schema);
        required.push_back(name);
    }
    // Sorting makes the list independent of the order in which members are given: engine_command
    // collects event, schema_version, engine, command and ends with command, engine, event,
    // schema_version.
    std::sort(required.begin(), required.end());
    (void)g;
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// Tags must equal the strings from event_name, and members the keys of the line structs in
// run.cpp. Stdout and stderr share a shape, as do completed and failed, so in each pair only the
// tag differs.
nlohmann::json event_document() {
    return vorn_common::schema_document("QmRunEvent", [](SchemaGenerator& g) {
        const OrderedJson text{{"type", "string"}};
        const OrderedJson text_list{{"type", "array"}, {"items", text}};
        OrderedJson variants = OrderedJson::array();
        variants.push_back(event_variant(g, "started", {}));
        variants.push_back(event_variant(g, "engine_command", {{"engine", text}, {"command", text_list}}));
        variants.push_back(event_variant(g, "heartbeat", {{"engine", text}, {"elapsed_ms", OrderedJson{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0.0}}}}));
        variants.push_back(event_variant(g, "stdout", {{"line", text}}));
        variants.push_back(event_variant(g, "stderr", {{"line", text}}));
        variants.push_back(event_variant(g, "artifact", {{"artifact", JsonCodec<QmArtifact>::schema(g)}}));
        variants.push_back(event_variant(g, "warning", {{"message", text}}));
        variants.push_back(event_variant(g, "completed", {{"result", JsonCodec<QmResultEnvelope>::schema(g)}}));
        variants.push_back(event_variant(g, "failed", {{"result", JsonCodec<QmResultEnvelope>::schema(g)}}));
        return OrderedJson{{"oneOf", std::move(variants)}};
    });
}

// A vector keeps the targets in the order written, which is also the order schema_targets reports.
// Entries hold functions, so a schema is built only when it is asked for. A new target also has to
// be added to the message in schema_document, which spells out the names by hand.
const std::vector<std::pair<std::string, std::function<nlohmann::json()>>>& target_table() {
    static const std::vector<std::pair<std::string, std::function<nlohmann::json()>>> table = {
        {"request", record_document<QmRequest>},
        {"result", record_document<QmResultEnvelope>},
        {"event", event_document},
        {"job_manifest", record_document<JobManifest>},
        {"molecule", record_document<QmMoleculeSpec>},
        {"charge_manifest", record_document<ChargeManifest>},
        {"polymer_charge_manifest", record_document<PolymerChargeManifest>},
        {"vorn_build_charge_manifest", record_document<VornBuildChargeManifest>},
        {"esp_manifest", record_document<EspManifest>},
        {"cube_manifest", record_document<CubeManifest>},
        {"engine_capabilities", record_document<engines::EngineCapabilities>},
        {"settings_orca", record_document<OrcaSettings>},
        {"settings_multiwfn", record_document<MultiwfnSettings>},
        {"settings_resp2_workflow", record_document<Resp2WorkflowSettings>},
        {"charge_projection", record_document<ChargeProjectionSettings>},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& schema_targets() {
    // Collected once from the fixed table on the first call; later calls return a reference to the
    // same list.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, build] : target_table()) out.push_back(name);
        return out;
    }();
    return names;
}

// The name must match exactly, including case, and the schema is built afresh on each call. An
// unknown name, the empty one included, ends in the exception below.
nlohmann::json schema_document(const std::string& kind) {
    for (const auto& [name, build] : target_table())
        if (name == kind) return build();
    throw QmFailure(
        "schema target must be request, result, event, job_manifest, molecule, charge_manifest, polymer_charge_manifest, "
        "vorn_build_charge_manifest, esp_manifest, cube_manifest, engine_capabilities, settings_orca, settings_multiwfn, "
        "settings_resp2_workflow, or charge_projection");
}

// An unknown kind throws QmFailure from schema_document, and it passes through to the caller.
std::string schema_json(const std::string& kind) { return pretty_json_text(schema_document(kind)); }

}  // namespace vorn_qm::contract
