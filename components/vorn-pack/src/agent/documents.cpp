/*
 * Builds the JSON documents that describe the agent interface: schemas, a capability list and
 * example requests. schema_json picks a document by target name and returns it as text, while
 * capabilities and example_request hand back JSON values. The request schema comes from the
 * BuildRequest record and the result schema from the two envelope codecs, whereas the event schema
 * is put together by hand around those same envelopes. The examples are composed from small
 * helpers for environment, outputs and components. Nothing is stored between calls; the ion and
 * salt names are read from cached registries each time.
 */
#include "vorn_pack/agent/documents.hpp"

#include "vorn_pack/agent/chemistry.hpp"
#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/agent/shared_contract.hpp"
#include "vorn_pack/error.hpp"

#include <vorn_common/record.hpp>

#include <algorithm>
#include <vector>

namespace vorn_pack::agent {

namespace {

using vorn_common::JsonCodec;
using vorn_common::OrderedJson;
using vorn_common::SchemaGenerator;
using shared_contract::RunErrorEnvelope;
using shared_contract::RunSuccessEnvelope;

OrderedJson text_schema() { return {{"type", "string"}}; }
// The minimum is a double, so it prints as 0.0 rather than 0.
OrderedJson u64_schema() { return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0.0}}; }

// One event variant: "event" fixed to its name, the kind's further properties, all required
// except the optional ones.
OrderedJson event_variant(const char* name, std::vector<std::pair<std::string, OrderedJson>> properties,
                          const std::vector<std::string>& optional) {
    OrderedJson props = OrderedJson::object();
    props["event"] = {{"type", "string"}, {"enum", {name}}};
    std::vector<std::string> required{"event"};
    for (auto& [key, schema] : properties) {
        // A name counts as optional only by exact match with the list. Opening a property's schema
        // to null does not take it out of "required", so an optional property needs both steps.
        if (std::find(optional.begin(), optional.end(), key) == optional.end()) required.push_back(key);
        // The schema is moved out of the by-value parameter, so the entries of properties must not
        // be read after this loop. A key given twice would keep the last schema but appear twice
        // in "required".
        props[key] = std::move(schema);
    }
    // JSON arrays keep their order, so sorting makes the list independent of the order in which
    // properties are passed. For phase_completed it becomes elapsed_ms, event, phase, run_id,
    // schema_version, with artifact left out.
    std::sort(required.begin(), required.end());
    return {{"type", "object"}, {"properties", props}, {"required", required}};
}

// Describes an event as exactly one of six variants, told apart by the single value allowed for
// "event". The two closing variants embed the schema of the envelope they carry, made with the
// same generator g that schema_document supplies.
nlohmann::json event_schema() {
    return vorn_common::schema_document("RunEvent", [](SchemaGenerator& g) {
        auto common = [] {
            return std::vector<std::pair<std::string, OrderedJson>>{{"schema_version", text_schema()}, {"run_id", text_schema()}};
        };
        // Puts schema_version and run_id in front of a variant's own properties. Each call starts
        // from a fresh list, so no variant sees another's additions.
        auto with = [&](std::vector<std::pair<std::string, OrderedJson>> more) {
            auto all = common();
            for (auto& item : more) all.push_back(std::move(item));
            return all;
        };
        // These two are shared by several variants and const, so each use copies them.
        const OrderedJson optional_u64 = vorn_common::open_schema_to_null(u64_schema());
        const OrderedJson optional_text = vorn_common::open_schema_to_null(text_schema());
        OrderedJson variants = OrderedJson::array();
        variants.push_back(event_variant("run_started", with({{"elapsed_ms", u64_schema()}}), {}));
        variants.push_back(event_variant("phase_started", with({{"phase", text_schema()}, {"elapsed_ms", u64_schema()}}), {}));
        variants.push_back(event_variant("phase_progress",
                                         with({{"phase", text_schema()},
                                               {"progress_pct", {{"type", "number"}, {"format", "float"}}},
                                               {"elapsed_ms", u64_schema()},
                                               {"eta_ms", optional_u64},
                                               {"artifact", optional_text}}),
                                         {"eta_ms", "artifact"}));
        variants.push_back(event_variant("phase_completed",
                                         with({{"phase", text_schema()}, {"elapsed_ms", u64_schema()}, {"artifact", optional_text}}),
                                         {"artifact"}));
        variants.push_back(event_variant(
            "run_completed", with({{"elapsed_ms", u64_schema()}, {"final_envelope", JsonCodec<RunSuccessEnvelope>::schema(g)}}), {}));
        variants.push_back(event_variant(
            "run_failed", with({{"elapsed_ms", u64_schema()}, {"final_envelope", JsonCodec<RunErrorEnvelope>::schema(g)}}), {}));
        return OrderedJson{{"oneOf", variants}};
    });
}

// Uses anyOf over the success and error envelopes, so a result that fits either one is accepted.
nlohmann::json result_schema() {
    return vorn_common::schema_document("ResultEnvelopeSchema", [](SchemaGenerator& g) {
        return OrderedJson{{"anyOf", {JsonCodec<RunSuccessEnvelope>::schema(g), JsonCodec<RunErrorEnvelope>::schema(g)}}};
    });
}

using nlohmann::json;

// The salt entry is written even when molar is 0.0, as in the bulk examples, and neutralization
// stays enabled there as well.
json common_environment_ions(double molar) { return {{"neutralize", {{"enabled", true}}}, {"salt", {{"name", "nacl"}, {"molar", molar}}}}; }

// The two stems keep the coordinate file apart from the manifest files. With "system" and
// "system_manifest" the paths are outputs/system.pdb, outputs/system_manifest.json and
// outputs/system_manifest.md-ready.json.
json outputs(const std::string& stem, const std::string& manifest_stem) {
    return {{"coordinates", "outputs/" + stem + ".pdb"},
            {"manifest", "outputs/" + manifest_stem + ".json"},
            {"md_package", "outputs/" + manifest_stem + ".md-ready.json"},
            {"format", "pdb-strict"},
            {"write_conect", true},
            {"preserve_topology_graph", true}};
}

// Shared by the solute_solvate and polymer_build_handoff examples, so an edit here changes both.
json solvated_environment() {
    return {{"box", {{"mode", "padding"}, {"padding_angstrom", 12.0}, {"shape", "cubic"}}},
            {"solvent", {{"mode", "explicit"}, {"model", "tip3p"}}},
            {"ions", common_environment_ions(0.15)},
            {"morphology", {{"mode", "single_chain_solution"}}}};
}

// Shared by both bulk examples. It names the same build manifest path as the polymer_build_handoff
// example, so the examples refer to one set of files.
json polymer_component() {
    return {{"name", "chain_a"},
            {"count", 4u},
            {"source", {{"kind", "polymer_build"}, {"polymer_build", {{"build_manifest", "outputs/polymer_50mer.build.json"}}}}}};
}

// Only the third box edge varies: 80.0 gives a cube of 80 x 80 x 80 angstrom and 120.0 gives 80 x
// 80 x 120. The shape stays "orthorhombic" in both cases, and no solvent is requested.
json bulk_environment(double z, const char* mode) {
    json env = {{"box", {{"mode", "fixed_size"}, {"size_angstrom", {80.0, 80.0, z}}, {"shape", "orthorhombic"}}},
                {"solvent", {{"mode", "none"}}},
                {"ions", common_environment_ions(0.0)},
                {"morphology", {{"mode", mode}}}};
    return env;
}

}  // namespace

// Target names are matched exactly, so "Request" or an empty string ends in the invalid error. The
// accepted names are listed again under schema_targets in capabilities, and a new target must be
// added in both places.
std::string schema_json(std::string_view target) {
    nlohmann::json document;
    if (target == "request") document = vorn_common::record_schema_document<BuildRequest>();
    else if (target == "result") document = result_schema();
    else if (target == "event") document = event_schema();
    else throw PackError::invalid("schema target must be request, result, or event");
    try {
        // dump throws when a string is not valid UTF-8, and that becomes a PackError here. The
        // document is built before the try, so errors from the builders reach the caller
        // unchanged.
        return document.dump(2);
    } catch (const std::exception& e) {
        throw PackError::parse(e.what());
    }
}

// The lists are written out by hand except for the species and salt names. The values of
// supported_build_modes are the mode names that example_request accepts, so the two have to change
// together.
nlohmann::json capabilities() {
    std::vector<std::string> species;
    std::vector<std::string> salts;
    // A null registry leaves its list empty. The key is still present and holds an empty array, so
    // callers need not test for a missing key.
    if (const IonRegistry* ions = cached_ion_registry()) species = ions->species_names;
    if (const SaltRegistry* registry = cached_salt_registry()) salts = registry->salt_names;
    using L = std::vector<std::string>;
    return {
        {"manifest_supported", true},
        {"polymer_build_handoff_supported", true},
        {"polymer_build_supported", true},
        {"preferred_solute_input", "components"},
        {"schema_targets", L{"request", "result", "event"}},
        {"schema_version", kAgentSchemaVersion},
        {"streaming_supported", true},
        {"supported_box_modes", L{"padding", "fixed_size"}},
        {"supported_box_shapes", L{"cubic", "orthorhombic"}},
        {"supported_build_modes", L{"solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"}},
        {"supported_charge_sources", L{"charge_manifest", "prmtop"}},
        {"supported_component_kinds", L{"polymer_chain", "protein", "complex", "small_molecule", "assembly"}},
        {"supported_custom_chemistry_inputs", L{"catalog.ions", "catalog.salts"}},
        {"supported_ion_controls",
         L{"neutralize", "neutralize.with", "salt.name", "salt.formula", "salt.species", "salt.molar", "catalog.ions", "catalog.salts"}},
        {"supported_ion_species", species},
        {"supported_morphology_modes", L{"single_chain_solution", "amorphous_bulk", "backbone_aligned_bulk"}},
        {"supported_output_controls", L{"format", "write_conect", "preserve_topology_graph", "md_package"}},
        {"supported_output_formats", L{"pdb", "pdb-strict", "brk", "ent", "pqr", "xyz", "pdbx", "cif", "mmcif", "gro", "g96", "gromos96",
                                       "lammps", "lammps-data", "lmp", "mol2", "crd", "inpcrd", "rst", "rst7"}},
        {"supported_polymer_build_handoff_artifacts", L{"build_manifest", "coordinates", "charge_manifest", "topology", "topology_graph"}},
        {"supported_salt_inputs", L{"salt.name", "salt.formula", "salt.species", "legacy_pair"}},
        {"supported_salt_names", salts},
        {"supported_solute_inputs", L{"components", "solute", "polymer_build"}},
        {"supported_solvent_models", L{"spce", "tip3p", "tip4pew", "tip5p"}},
    };
}

// Every mode fills in run_id, environment and outputs, then adds its own input: solute,
// polymer_build or components. The requests are written as plain JSON and do not pass through
// BuildRequest, so renaming a request field there needs the same edit here.
nlohmann::json example_request(std::string_view mode) {
    json out = {{"schema_version", kAgentSchemaVersion}};
    if (mode == "solute_solvate") {
        out["run_id"] = "solute-solvate-001";
        out["solute"] = {{"path", "polymer_50mer.pdb"},
                         {"topology", "polymer_50mer.prmtop"},
                         {"kind", "polymer_chain"},
                         {"charge_manifest", "polymer_50mer.charge.json"}};
        out["environment"] = solvated_environment();
        out["outputs"] = outputs("system", "system_manifest");
    } else if (mode == "polymer_build_handoff") {
        out["run_id"] = "vorn-build-handoff-001";
        // Paths that override the manifest's are read from the manifest's folder, as its own are.
        out["polymer_build"] = {{"build_manifest", "outputs/polymer_50mer.build.json"},
                                {"topology_graph", "polymer_50mer.topology.json"}};
        out["environment"] = solvated_environment();
        out["outputs"] = outputs("polymer_50mer_solvated", "polymer_50mer_solvated_manifest");
    } else if (mode == "components_amorphous_bulk") {
        out["run_id"] = "components-bulk-001";
        // In each source, "kind" names the sibling key that holds the details: "polymer_build" for
        // the chain and "artifact" for the dopant.
        out["components"] = {polymer_component(),
                             {{"name", "dopant"},
                              {"count", 8u},
                              {"source",
                               {{"kind", "artifact"},
                                {"artifact", {{"path", "dopant.pdb"}, {"kind", "small_molecule"}, {"topology", "dopant.prmtop"}}}}}}};
        out["environment"] = bulk_environment(80.0, "amorphous_bulk");
        out["outputs"] = outputs("components_bulk", "components_bulk_manifest");
    } else if (mode == "components_backbone_aligned_bulk") {
        out["run_id"] = "components-aligned-001";
        out["components"] = {polymer_component()};
        out["environment"] = bulk_environment(120.0, "backbone_aligned_bulk");
        // Must follow the assignment of the whole environment, which would otherwise overwrite it.
        // The axis is the long one, 120 angstrom against 80 for x and y.
        out["environment"]["morphology"]["alignment_axis"] = "z";
        out["outputs"] = outputs("components_aligned_bulk", "components_aligned_bulk_manifest");
    } else {
        // An unknown mode throws, so a partly filled request is never returned.
        throw PackError::invalid(
            "example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, or components_backbone_aligned_bulk");
    }
    return out;
}

}  // namespace vorn_pack::agent
