/*
 * Builds three JSON documents in memory: a description of what the builder supports, a sample
 * source bundle, and a sample build request for a given bundle path and mode. The first two take
 * no input; the request builder loads the bundle to learn its id, derives file names and a request
 * id from that, then picks a target by mode. The documents are tied together by shared strings:
 * unit tokens, junction names, mode names and schema constants must agree between them. No state
 * is kept between calls, and nothing is written to disk here.
 */
#include "vorn_build/discovery.hpp"

#include "vorn_build/contract.hpp"
#include "vorn_build/plan.hpp"
#include "vorn_build/validate.hpp"

namespace vorn_build::contract {

using nlohmann::json;

// Returns a newly built object on each call. With the default nlohmann::json object type keys are
// held sorted, so the order of the assignments below does not affect the serialized text.
json capabilities() {
    // Fetched once and copied under the declared, executable and supported keys, so those three
    // lists are equal in the result. example_bundle() calls the same function for its own
    // supported_target_modes.
    const json modes = target_modes();
    json d = json::object();
    // nlohmann::json turns a braced list into an object when each element is itself a two-element
    // list starting with a string, and into an array otherwise. So {"extended", "random_walk"} is
    // an array of two strings, while {{"a", "b"}, {"c", "d"}} is an object with keys a and c.
    // Changing the shape of an entry can therefore silently change its JSON type.
    d["agent_contract"] = {{"deterministic_seeded_output", true},
                           {"machine_readable_errors", true},
                           {"preferred_handoff", {"build_manifest", "charge_manifest", "topology", "topology_graph"}},
                           {"preflight_artifact_cache", true},
                           {"streaming_events", true}};
    d["artifact_contract"] = {
        {"built_solute_debug",
         "*_built_solute.pdb may be staged during execution; treat it as a recovery/debug artifact, not the final contract output"},
        {"coordinates",
         "strict mode writes accepted coordinates after QC passes; salvage mode may emit non-final coordinates with "
         "acceptance_state=salvaged"},
        {"forcefield_transfer_requirement",
         "artifacts.forcefield_ref requires bundle.artifacts.forcefield_ref to reference a transferable, non-placeholder .ffxml"},
        {"raw_coordinates", "optional pre-relax snapshot when realization.relax is enabled"},
        {"topology_transfer_requirement",
         "artifacts.topology auto-derives a .prmtop output; transferable source .prmtop and validated ffxml fallback take "
         "precedence when the training source is unreliable, otherwise vorn-build emits a synthetic UFF-like minimizer topology"}};
    // These names match the keys under artifacts in a request. example_request_for_bundle() fills
    // all of them except forcefield_ref.
    d["artifact_outputs"] = {"coordinates",    "raw_coordinates",   "build_manifest", "charge_manifest", "inpcrd",
                             "topology",       "topology_graph",    "ensemble_manifest", "forcefield_ref"};
    d["base_conformation_modes"] = {"extended", "random_walk"};
    d["builder_version"] = kBuilderVersion;
    d["conformation_semantics"] = {{"aligned", "extended_chain_rotated_to_requested_axis"},
                                   {"ensemble", "multiple_seeded_random_walk_members"},
                                   {"extended", "deterministic_collinear_end_to_end_initial_chain"},
                                   {"random_walk", "seeded_self_avoiding_noncollinear_initial_chain"}};
    d["declared_target_modes"] = modes;
    d["default_validation_cache_mode"] = "off";
    d["default_validation_depth"] = "deep";
    d["executable_target_modes"] = modes;
    d["junction_selector_semantics"] = {
        {"anchor_atoms", "orientation hints near the junction; they do not create bonds by themselves"},
        {"attach_atom", "retained atom on the unit that forms the new inter-unit bond"},
        {"leaving_atoms", "atoms removed from the unit before the new bond is created"}};
    d["parameter_outputs"] = {"forcefield_ref"};
    // Each conformation name a request may use maps to one of the two entries of
    // base_conformation_modes. For example aligned maps to extended and ensemble to random_walk,
    // so a new mode needs an entry here as well as in supported_realization_modes.
    d["realization_mode_map"] = {
        {"aligned", "extended"}, {"ensemble", "random_walk"}, {"extended", "extended"}, {"random_walk", "random_walk"}};
    d["schema_targets"] = {"source_bundle", "request", "result", "event", "build_manifest", "charge_manifest", "topology_graph"};
    // The build_request and source_bundle versions come from the same constants that the example
    // request and example bundle put in schema_version, so those stay in step. The other three are
    // literals and have to be edited here by hand.
    d["schema_versions"] = {{"build_manifest", "vorn-build.manifest.v1"},
                            {"build_request", kAgentSchema},
                            {"charge_manifest", "vorn-build.charge-manifest.v1"},
                            {"source_bundle", kSourceBundleSchema},
                            {"topology_graph", "vorn-build.topology-graph.v5"}};
    d["supported_qc_policies"] = {"strict", "salvage"};
    d["supported_realization_modes"] = {"extended", "random_walk", "aligned", "ensemble"};
    d["supported_tacticity_modes"] = {"inherit", "training", "isotactic", "syndiotactic", "atactic"};
    d["supported_target_modes"] = modes;
    d["supported_termini_policies"] = {"default", "source_default"};
    d["supported_validation_cache_modes"] = {"off", "record", "prefer", "require"};
    d["supported_validation_depths"] = {"shallow", "deep"};
    d["supports_conformer_policy"] = true;
    d["supports_motif_tokens"] = true;
    d["supports_named_termini_tokens"] = true;
    d["supports_port_cap_overrides"] = true;
    d["supports_relax_modes"] = {"graph_spring", "targeted_steric"};
    d["target_count_semantics"] = {
        {"linear_homopolymer",
         {{"middle_repeat_units", "repeat-token units after terminal expansion"},
          {"n_repeat", "total_final_residues_when_terminal_aware"},
          {"terminal_units", "explicit head/tail units added by terminal-aware source bundles"},
          {"total_units", "alias_for_total_final_residues_when_terminal_aware"}}}};
    d["topology_graph_features"] = {"atom_neighbors",       "bonds",           "angles",           "dihedrals",
                                    "impropers",            "exclusions",      "nonbonded_typing", "residue_connections",
                                    "branch_points",        "connection_definitions", "graph_node_ids", "graph_cycle_metadata",
                                    "motif_instances",      "open_ports",      "port_policies",    "applied_caps",
                                    "conformer_edges",      "alignment_paths", "relax_metadata"};
    d["topology_outputs"] = {"inpcrd", "prmtop"};
    return d;
}

namespace {

// Builds a unit-scoped selector by prefixing the atom name, so "C2" becomes "name C2".
json selector(const std::string& atom) { return {{"scope", "unit"}, {"selector", "name " + atom}}; }

// The one atom serves as both attach_atom and the sole anchor. leaving_atoms is an explicit empty
// array, so the key is present as [] rather than null.
json junction(const std::string& atom, const std::string& notes) {
    return {{"anchor_atoms", json::array({selector(atom)})},
            {"attach_atom", selector(atom)},
            {"bond_order", 1u},
            {"leaving_atoms", json::array()},
            {"notes", notes}};
}

// head and tail are not atoms but keys into junction_library, so each must name an entry there.
// The cap units pass the same key twice, giving one junction for both sides.
json unit(const std::string& name, const std::string& head, const std::string& tail, const std::string& resname) {
    return {{"display_name", name}, {"junctions", {{"head", head}, {"tail", tail}}}, {"template_resname", resname}};
}

}  // namespace

// The parts refer to each other by name: units point at junction_library keys, and the motif's
// nodes use unit_library tokens. Renaming a token or junction means changing each place that uses
// it, including the targets in example_request_for_bundle().
json example_bundle() {
    json d = json::object();
    d["artifacts"] = {{"forcefield_ref", "training.ffxml"},
                      {"source_charge_manifest", "training_charge.json"},
                      {"source_coordinates", "training.pdb"},
                      {"source_topology_ref", "training.prmtop"}};
    d["bundle_id"] = "example_polymer_bundle_v1";
    // Must be an array before the loop. Calling push_back with a two-element braced list on a JSON
    // object would insert a key and value, whereas on an array it appends a pair such as ["H",
    // "A"].
    json pairs = json::array();
    // The pairs are ordered, left token then right token. H never appears on the right and T never
    // on the left, so a chain can start with H and end with T, while A and B may follow each other
    // freely.
    for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
             {"H", "A"}, {"H", "B"}, {"A", "A"}, {"A", "B"}, {"B", "A"}, {"B", "B"}, {"A", "T"}, {"B", "T"}, {"H", "T"}})
        pairs.push_back({a, b});
    // The tacticity list is narrower than the one in capabilities(), which also has training. The
    // stereochemistry modes used by the example requests (syndiotactic, inherit, atactic) are all
    // in this list.
    d["capabilities"] = {
        {"charge_transfer_supported", true},
        {"sequence_token_support", {{"allowed_adjacencies", pairs}, {"tokens", {"H", "A", "B", "T", "M2"}}}},
        {"supported_conformation_modes", {"extended", "random_walk"}},
        {"supported_tacticity_modes", {"inherit", "isotactic", "syndiotactic", "atactic"}},
        {"supported_target_modes", target_modes()},
        {"supported_termini_policies", {"default", "source_default"}}};
    // An explicit empty object serializes as {}, where an unassigned value would be null.
    d["charge_model"] = json::object();
    d["junction_library"] = {
        {"example_head", junction("C2", "Repeat-unit head junction. Use leaving_atoms for atoms removed before the new bond is created.")},
        {"example_head_cap",
         junction("C1", "Head-cap junction. attach_atom is retained and bonded to the next unit. anchor_atoms mark nearby atoms "
                        "that preserve local junction orientation.")},
        {"example_tail",
         junction("C2", "Repeat-unit tail junction. attach_atom names the retained bonding atom; anchor_atoms help orient the "
                        "residue around that junction.")},
        {"example_tail_cap",
         junction("C3", "Tail-cap junction. Prefer leaving_atoms, not attach_atom changes, when custom chemistry needs atoms "
                        "deleted before bonding.")}};
    // M2 joins A to B by bonding the tail of m1 to the head of m2. That leaves the head of m1 and
    // the tail of m2 free, and those are the two ports exposed, so no junction is used both inside
    // and outside the motif.
    d["motif_library"] = {
        {"M2",
         {{"display_name", "Example dimer motif"},
          {"edges", json::array({{{"bond_order", 1u}, {"from", "m1"}, {"from_junction", "tail"}, {"to", "m2"}, {"to_junction", "head"}}})},
          {"exposed_ports", {{"head", {{"junction", "head"}, {"node_id", "m1"}}}, {"tail", {{"junction", "tail"}, {"node_id", "m2"}}}}},
          {"nodes", json::array({{{"id", "m1"}, {"token", "A"}}, {{"id", "m2"}, {"token", "B"}}})},
          {"root_node_id", "m1"}}}};
    d["provenance"] = json::object();
    d["schema_version"] = kSourceBundleSchema;
    d["training_context"] = {
        {"mode", "oligomer_training"},
        {"notes",
         "RESP/GAFF2 surrogate training. attach_atom keeps the atom that forms the new inter-unit bond, leaving_atoms are deleted "
         "before bonding, and anchor_atoms are local orientation hints near the junction."},
        {"training_oligomer_n", 3u}};
    d["unit_library"] = {{"A", unit("Example repeat unit", "example_head", "example_tail", "RPT")},
                         {"B", unit("Example alternate repeat unit", "example_head", "example_tail", "RPT")},
                         {"H", unit("Example head cap", "example_head_cap", "example_head_cap", "HDA")},
                         {"T", unit("Example tail cap", "example_tail_cap", "example_tail_cap", "TLA")}};
    return d;
}

namespace {

// Has to equal the bundle_id literal in example_bundle(). It is the id that selects the fixed
// example names, and also the fallback when a bundle does not load.
constexpr const char* kExampleBundleId = "example_polymer_bundle_v1";

// The base name of the example's artefact files, from the bundle id.
std::string example_base_name(const std::string& bundle_id) {
    // Without this case the id would go through the slug steps below and give
    // "example_polymer_50mer" instead.
    if (bundle_id == kExampleBundleId) return "polymer_50mer";
    std::string slug;
    bool after_separator = false;
    // Iterating as unsigned char keeps bytes of 0x80 and above from reaching isalnum as negative
    // values, which would be undefined behaviour.
    for (const unsigned char c : bundle_id) {
        if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // continuation bytes belong to the separator already met
        // The range test keeps the result plain ASCII even if the current locale counts higher
        // bytes as letters. A UTF-8 lead byte therefore falls to the separator branch.
        if (std::isalnum(c) && c < 0x80) {
            slug += static_cast<char>(std::tolower(c));
            after_separator = false;
        } else {
            // A run of separators yields one underscore, and leading ones yield none. "My Poly
            // (v2)_bundle!" becomes "my_poly_v2_bundle_" here; the trailing underscore has to be
            // trimmed before the suffix test, or "_bundle" would not match.
            if (!slug.empty() && !after_separator) slug += '_';
            after_separator = true;
        }
    }
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    // Longer forms come before "_bundle_v1", since matching that first would turn
    // "foo_param_bundle_v1" into "foo_param" rather than "foo". At most one suffix is removed.
    for (const std::string suffix : {"_param_bundle_v1", "_fixture_bundle_v1", "_bundle_v1", "_bundle"}) {
        if (slug.size() >= suffix.size() && slug.compare(slug.size() - suffix.size(), suffix.size(), suffix) == 0) {
            slug.erase(slug.size() - suffix.size());
            break;
        }
    }
    // Reached when the id holds no ASCII letter or digit. Stripping a suffix cannot empty the
    // slug, because a slug never starts with an underscore and each suffix does.
    if (slug.empty()) slug = "polymer";
    // The ending is fixed text, not a count taken from the chosen target.
    return slug + "_50mer";
}

// The values passed are either "default" or the cap unit tokens "H" and "T".
json termini(const char* head, const char* tail) { return {{"head", head}, {"tail", tail}}; }
json stereo(const char* mode) { return {{"mode", mode}}; }

}  // namespace

// Modes fall into two kinds: conformation names, which keep the homopolymer target, and target
// names, which bring their own target and conformation. Several target names have a short and a
// long spelling, such as block and block_copolymer.
json example_request_for_bundle(const std::string& mode, const std::string& bundle_path) {
    // A failed load is not reported: the example id is used instead, and bundle_path is still
    // copied into source_ref as given. From a loaded bundle just bundle_id is read, so the tokens
    // and junction names below are those of example_bundle() whatever the bundle contains.
    const auto loaded = load_bundle(bundle_path);
    const std::string bundle_id =
        std::holds_alternative<SourceBundle>(loaded) ? std::get<SourceBundle>(loaded).bundle_id : std::string(kExampleBundleId);
    const std::string base = example_base_name(bundle_id);
    // For a bundle id of "foo_bundle_v1" the base is "foo_50mer" and the request id
    // "foo_50mer-build-001".
    const std::string request_id = bundle_id == kExampleBundleId ? "polymer-build-50mer-001" : base + "-build-001";

    const json homopolymer = {{"mode", "linear_homopolymer"}, {"n_repeat", 50u}, {"repeat_unit", "A"},
                              {"stereochemistry", stereo("syndiotactic")}, {"termini", termini("default", "default")}};
    // These starting values are what an unrecognized or empty mode ends up with, the same as
    // aligned: no branch below matches and no error is raised.
    json target = homopolymer;
    std::string conformation = "aligned";
    json axis = "z";
    json ensemble_size = nullptr;
    json policy = nullptr;
    // Replaces target, conformation and axis together, so a branch cannot leave an axis behind
    // from the defaults; modes without alignment pass nullptr, stored as JSON null. The target is
    // taken by value, so moving from it leaves homopolymer intact.
    auto set = [&](json t, const char* mode_text, json axis_value) {
        target = std::move(t);
        conformation = mode_text;
        axis = std::move(axis_value);
    };
    if (mode == "random_walk") {
        set(homopolymer, "random_walk", nullptr);
    } else if (mode == "aligned") {
        set(homopolymer, "aligned", "z");
    } else if (mode == "extended") {
        set(homopolymer, "extended", nullptr);
    } else if (mode == "ensemble") {
        set({{"mode", "linear_sequence_polymer"}, {"repeat_count", 10u}, {"sequence", {"A", "B"}},
             {"stereochemistry", stereo("inherit")}, {"termini", termini("default", "default")}},
            "ensemble", nullptr);
        // Set separately because the helper does not touch it. In the other modes it stays null.
        ensemble_size = 4u;
    } else if (mode == "sequence") {
        set({{"mode", "linear_sequence_polymer"}, {"repeat_count", 4u}, {"sequence", {"A", "B", "A"}},
             {"stereochemistry", stereo("inherit")}, {"termini", termini("H", "T")}},
            "random_walk", nullptr);
    } else if (mode == "block" || mode == "block_copolymer") {
        set({{"blocks", json::array({{{"count", 12u}, {"token", "A"}}, {{"count", 8u}, {"token", "B"}}})},
             {"mode", "block_copolymer"}, {"stereochemistry", stereo("inherit")}, {"termini", termini("default", "default")}},
            "random_walk", nullptr);
    } else if (mode == "random" || mode == "random_copolymer") {
        set({{"composition", {{"A", 30u}, {"B", 20u}}}, {"mode", "random_copolymer"}, {"stereochemistry", stereo("atactic")},
             {"termini", termini("default", "default")}, {"total_units", 50u}},
            "random_walk", nullptr);
    } else if (mode == "star" || mode == "star_polymer") {
        set({{"arm_repeat_count", 3u}, {"arm_sequence", {"B", "A"}}, {"core_junctions", {"head", "tail"}}, {"core_token", "A"},
             {"mode", "star_polymer"}, {"stereochemistry", stereo("inherit")}, {"termini", termini("H", "T")}},
            "aligned", "z");
    } else if (mode == "branched" || mode == "branched_polymer") {
        // The root A grows one branch from its head and one from its tail. The first also carries
        // a nested child node, a B whose empty children array ends the recursion; the second has
        // no child key.
        const json tree = {
            {"children",
             json::array({{{"child", {{"children", json::array()}, {"token", "B"}}}, {"child_junction", "head"},
                           {"parent_junction", "head"}, {"repeat_count", 2u}, {"sequence", {"B", "A"}}},
                          {{"child_junction", "head"}, {"parent_junction", "tail"}, {"repeat_count", 3u}, {"sequence", {"A"}}}})},
            {"token", "A"}};
        set({{"branch_tree", tree}, {"mode", "branched_polymer"}, {"stereochemistry", stereo("inherit")},
             {"termini", termini("H", "T")}},
            "aligned", "z");
    } else if (mode == "graph" || mode == "polymer_graph") {
        // Two tail-to-head edges make the chain n1, n2, n3. The from and to values must match ids
        // in the node list, as must graph_root.
        const json edges = json::array(
            {{{"bond_order", 1u}, {"from", "n1"}, {"from_junction", "tail"}, {"id", "e1"}, {"to", "n2"}, {"to_junction", "head"}},
             {{"bond_order", 1u}, {"from", "n2"}, {"from_junction", "tail"}, {"id", "e2"}, {"to", "n3"}, {"to_junction", "head"}}});
        const json nodes = json::array({{{"id", "n1"}, {"token", "A"}}, {{"id", "n2"}, {"token", "B"}}, {{"id", "n3"}, {"token", "A"}}});
        set({{"graph_edges", edges}, {"graph_nodes", nodes}, {"graph_root", "n1"}, {"mode", "polymer_graph"},
             {"stereochemistry", stereo("inherit")}, {"termini", termini("default", "default")}},
            "random_walk", nullptr);
        // The override refers to an edge by id, here e2 between n2 and n3, so renaming that edge
        // means changing it here too. This is the one branch that sets a policy; other modes emit
        // conformer_policy as null.
        policy = {{"branch_spread", "staggered"},
                  {"default_torsion", "trans"},
                  {"edge_overrides", json::array({{{"edge_id", "e2"}, {"torsion_deg", 60.0}, {"torsion_mode", "fixed_deg"}}})},
                  {"layout_mode", "mixed"},
                  {"ring_mode", "planar"}};
    }
    json d = json::object();
    // ensemble_manifest is present in every mode but null unless the mode is ensemble. Both arms
    // of its conditional are wrapped in json because a string and nullptr have no common type.
    d["artifacts"] = {{"build_manifest", base + ".build.json"},
                      {"charge_manifest", base + ".charge.json"},
                      {"coordinates", base + ".pdb"},
                      {"ensemble_manifest", mode == "ensemble" ? json(base + ".ensemble.json") : json(nullptr)},
                      {"inpcrd", base + ".inpcrd"},
                      {"raw_coordinates", base + ".raw.pdb"},
                      {"topology", base + ".prmtop"},
                      {"topology_graph", base + ".topology.json"}};
    d["conformer_policy"] = policy;
    d["port_cap_overrides"] = json::array();
    // The seed is a constant, so equal arguments and an unchanged bundle give an identical
    // request. The strict and graph_spring values are among those listed by capabilities().
    d["realization"] = {{"alignment_axis", axis},
                        {"conformation_mode", conformation},
                        {"ensemble_size", ensemble_size},
                        {"qc_policy", "strict"},
                        {"relax", {{"clash_scale", 0.9}, {"mode", "graph_spring"}, {"step_scale", 0.25}, {"steps", 64u}}},
                        {"seed", 12345u}};
    d["request_id"] = request_id;
    d["schema_version"] = kAgentSchema;
    d["source_ref"] = {{"bundle_id", bundle_id}, {"bundle_path", bundle_path}};
    d["target"] = target;
    d["validation"] = {{"depth", "deep"}};
    return d;
}

}  // namespace vorn_build::contract
