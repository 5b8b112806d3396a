#include "vorn_build/schema.hpp"

#include "vorn_build/contract_json.hpp"
#include "vorn_common/charge_manifest.hpp"
#include "vorn_common/record_policies.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_topology/graph.hpp"

#include <stdexcept>

namespace vorn_build::contract {

namespace {

using vorn_common::F32OrNullCodec;
using vorn_common::JsonCodec;
using vorn_common::ListCodec;
using vorn_common::OrderedJson;
using vorn_common::SchemaGenerator;
using vorn_common::UsizeCodec;

constexpr const char* kUnknownTarget =
    "schema target must be source_bundle, request, result, event, build_manifest, charge_manifest, or topology_graph";

// The charge manifest as the builder publishes it: every member may be left out, and the schema
// shows each default.
struct ChargeAtomSchema : vorn_common::RecordCodec<vorn_common::ChargeAtom, ChargeAtomSchema> {
    static const RecordDescription<vorn_common::ChargeAtom>& description() {
        using R = vorn_common::ChargeAtom;
        static const auto d = vorn_common::plain_record<R>(
            "ChargeAtom", {vorn_common::required_field<UsizeCodec>("index", &R::index),
                           vorn_common::required_field<F32OrNullCodec>("charge_e", &R::charge_e)});
        return d;
    }
};

struct ChargeManifestSchema : vorn_common::RecordCodec<vorn_common::ChargeManifest, ChargeManifestSchema> {
    static const RecordDescription<vorn_common::ChargeManifest>& description() {
        using R = vorn_common::ChargeManifest;
        static const auto d = vorn_common::plain_nulls_record<R>(
            "ChargeManifest",
            {vorn_common::defaulted_field("schema_version", &R::schema_version,
                                          [] { return vorn_common::default_charge_manifest_version(); }),
             vorn_common::optional_field("solute_path", &R::solute_path),
             vorn_common::optional_field("topology_ref", &R::topology_ref),
             vorn_common::optional_field("source_topology_ref", &R::source_topology_ref),
             vorn_common::optional_field("target_topology_ref", &R::target_topology_ref),
             vorn_common::optional_field("forcefield_ref", &R::forcefield_ref),
             vorn_common::optional_field("charge_derivation", &R::charge_derivation),
             vorn_common::optional_field<F32OrNullCodec>("net_charge_e", &R::net_charge_e),
             vorn_common::optional_field<UsizeCodec>("atom_count", &R::atom_count),
             vorn_common::optional_field<JsonCodec<nlohmann::json>>("partial_charges", &R::partial_charges),
             vorn_common::optional_field<ListCodec<ChargeAtomSchema>>("atom_charges", &R::atom_charges),
             vorn_common::optional_field<F32OrNullCodec>("head_charge_e", &R::head_charge_e),
             vorn_common::optional_field<F32OrNullCodec>("repeat_charge_e", &R::repeat_charge_e),
             vorn_common::optional_field<F32OrNullCodec>("tail_charge_e", &R::tail_charge_e)});
        return d;
    }
};

// The result document: a success or an error envelope, told apart only by their keys.
OrderedJson result_schema(SchemaGenerator& g) {
    OrderedJson success = JsonCodec<SuccessEnvelope>::schema(g);
    OrderedJson error = JsonCodec<ErrorEnvelope>::schema(g);
    return OrderedJson{{"anyOf", OrderedJson::array({std::move(success), std::move(error)})}};
}

// One alternative per run event kind: the "event" tag with its one text, then the kind's own keys.
OrderedJson event_schema(SchemaGenerator& g) {
    using Schema = OrderedJson (*)(SchemaGenerator&);
    struct Key {
        const char* name;
        Schema schema;
        bool optional = false;
    };
    const Schema text = [](SchemaGenerator& s) { return JsonCodec<std::string>::schema(s); };
    const Schema uint = [](SchemaGenerator& s) { return UsizeCodec::schema(s); };
    const Schema uint64 = [](SchemaGenerator& s) { return JsonCodec<std::uint64_t>::schema(s); };
    const Schema real = [](SchemaGenerator& s) { return JsonCodec<float>::schema(s); };
    const Schema artifacts = [](SchemaGenerator& s) { return JsonCodec<ArtifactRequest>::schema(s); };
    const Schema error = [](SchemaGenerator& s) { return JsonCodec<ErrorDetail>::schema(s); };
    const Schema diagnostics = [](SchemaGenerator& s) {
        return vorn_common::open_schema_to_null(JsonCodec<FailureDiagnostics>::schema(s));
    };
    const std::vector<std::pair<const char*, std::vector<Key>>> kinds = {
        {"run_started", {{"request_id", text}}},
        {"source_loaded", {{"request_id", text}, {"training_oligomer_n", uint}, {"bundle_id", text}}},
        {"phase_started", {{"request_id", text}, {"phase", text}}},
        {"chain_growth_started", {{"request_id", text}, {"target_repeats", uint}, {"conformation_mode", text}, {"seed", uint64}}},
        {"chain_growth_progress",
         {{"request_id", text}, {"completed_repeats", uint}, {"target_repeats", uint}, {"progress_pct", real}}},
        {"chain_growth_completed", {{"request_id", text}, {"target_repeats", uint}, {"elapsed_ms", uint64}}},
        {"manifest_written", {{"request_id", text}, {"path", text}}},
        {"phase_completed", {{"request_id", text}, {"phase", text}}},
        {"run_completed", {{"request_id", text}, {"artifacts", artifacts}}},
        {"run_failed", {{"request_id", text}, {"error", error}, {"diagnostics", diagnostics, true}}},
    };
    OrderedJson alternatives = OrderedJson::array();
    for (const auto& [kind, keys] : kinds) {
        OrderedJson properties = {{"event", {{"type", "string"}, {"enum", {kind}}}}};
        std::vector<std::string> required{"event"};
        for (const Key& key : keys) {
            properties[key.name] = key.schema(g);
            if (!key.optional) required.emplace_back(key.name);
        }
        std::sort(required.begin(), required.end());
        alternatives.push_back({{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}});
    }
    return OrderedJson{{"oneOf", std::move(alternatives)}};
}

}  // namespace

std::string schema_json(std::string_view target) {
    nlohmann::json document;
    if (target == "request") {
        document = vorn_common::record_schema_document<BuildRequest>();
    } else if (target == "source_bundle" || target == "source") {
        document = vorn_common::record_schema_document<SourceBundle>();
    } else if (target == "result") {
        document = vorn_common::schema_document("ResultEnvelopeSchema", result_schema);
    } else if (target == "event") {
        document = vorn_common::schema_document("RunEvent", event_schema);
    } else if (target == "build_manifest") {
        document = vorn_common::record_schema_document<BuildManifestSchema>();
    } else if (target == "charge_manifest") {
        document = vorn_common::schema_document("ChargeManifest",
                                                [](SchemaGenerator& g) { return ChargeManifestSchema::definition(g); });
    } else if (target == "topology_graph") {
        document = vorn_topology::topology_graph_json_schema();
    } else {
        throw vorn_pack::PackError::invalid(kUnknownTarget);
    }
    try {
        return tree_pretty_text(document);
    } catch (const std::exception& e) {
        throw vorn_pack::PackError::parse(e.what());
    }
}

}  // namespace vorn_build::contract
