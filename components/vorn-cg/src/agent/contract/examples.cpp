// The example requests of the agent: one complete request, and the named set that shows every
// input route. Built as generic values from literals; nothing is defaulted or validated here.

#include "vorn_cg/agent/contract/documents.hpp"

namespace vorn_cg::agent::agent_contract {

namespace {

using Json = nlohmann::json;

Json polymer_mapping() {
    return {{"mode", "auto"}, {"repeat_unit_hint", "PAA"}, {"strategy", "polymer_residue_graph"}, {"terminal_aware", true}};
}

Json ndx_mapping() { return {{"mode", "ndx"}, {"ndx", "G1_DATA/cg_map.ndx"}}; }

Json itp_reference() {
    return {{"kind", "external"},
            {"bonded_terms", {{"kind", "gromacs_itp"}, {"path", "G1_DATA/cg_model.itp"}, {"molecule_type", "MOL"}}}};
}

// A request holding the schema identifier, `name` and `output.out_dir` ("cg/<name>" unless given).
Json request(const std::string& name, const std::string& out_dir = {}) {
    return {{"schema_version", "vorn-cg.agent.v1"},
            {"name", name},
            {"output", {{"out_dir", out_dir.empty() ? "cg/" + name : out_dir}}}};
}

Json source_request(const std::string& name, Json source) {
    Json r = request(name);
    r["mapping"] = polymer_mapping();
    r["source"] = std::move(source);
    return r;
}

}  // namespace

Json example_request() {
    Json r = request("benzene", "results/cg/benzene");
    r["smiles"] = "c1ccccc1";
    r["optimization"] = {{"enabled", false},
                         {"method", "bayesian_optimization"},
                         {"objective", "bonded_parameter_parity"},
                         {"source", "external_trajectory"}};
    r["output"] = {{"out_dir", "results/cg/benzene"},
                   {"write_mapping_json", true},
                   {"write_topology_itp", true},
                   {"write_topology_top", true},
                   {"write_cg_pdb", true},
                   {"write_bonded_parameter_map", true},
                   {"exclusions", {{"mode", "explicit_all_intra"}}},
                   {"dihedrals", {{"enabled", false}}},
                   {"coordinates", {{"unwrap_polymer", true}}}};
    return r;
}

Json example_requests() {
    Json set = Json::object();

    Json aa = request("benzene_traj_tuned");
    aa["smiles"] = "c1ccccc1";
    aa["trajectory_source"] = {
        {"kind", "external"}, {"path", "benzene.xtc"}, {"target_selection", "resname BENZ"}, {"topology", "benzene.pdb"}};
    // Benzene maps to a triangle of beads 0, 1, 2; its bond classes are named after their beads.
    aa["optimization"] = {{"enabled", true},
                          {"fitting_mode", "distribution_fit"},
                          {"initial_parameters", {{"bond_0_1_force", 1250.0}, {"bond_0_1_length_nm", 0.25}}},
                          {"max_evaluations", 64u},
                          {"method", "bayesian_optimization"},
                          {"source", "aa_trajectory"},
                          {"target_terms", Json::array({"constraints", "bonds", "angles", "dihedrals"})}};
    set["aa_trajectory_tuning"] = std::move(aa);

    Json files = {{"coordinates", "paa_50mer.pdb"},
                  {"format", "pdb"},
                  {"kind", "coordinates_topology"},
                  {"topology", "paa_50mer.pdb"},
                  {"topology_format", "pdb"}};
    set["coordinates_topology_to_cg"] = source_request("paa_coordinates_topology", files);
    files["kind"] = "coordinates_topology_charge_manifest";
    files["charge_manifest"] = "paa_50mer_charge_manifest.json";
    set["coordinates_topology_charge_manifest_to_cg"] = source_request("paa_coordinates_topology_charge", files);

    Json reference_only = request("pamam_g1_reference_only");
    reference_only["mapping"] = ndx_mapping();
    reference_only["output"]["mapped_trajectory"] = "aa_mapped_cg.xtc";
    reference_only["reference_source"] = itp_reference();
    reference_only["trajectory_source"] = {
        {"kind", "external"}, {"path", "G1_DATA/aa_traj.xtc"}, {"topology", "G1_DATA/aa_topol.tpr"}};
    set["grouped_bonded_reference_only"] = std::move(reference_only);

    Json paa = request("paa_repeat");
    paa["mapping"] = {{"mode", "auto"}, {"repeat_unit_hint", "PAA"}};
    paa["repeat_smiles"] = "C(C(=O)O)";
    set["paa_repeat_model"] = std::move(paa);
    Json pes = request("pes_repeat");
    pes["mapping"] = {{"mode", "auto"}, {"repeat_unit_hint", "PES"}};
    pes["repeat_smiles"] = "O=S(=O)(c1ccc(Oc2ccc(*)cc2)cc1)";
    set["pes_repeat_model"] = std::move(pes);

    set["polymer_build_manifest_to_cg"] =
        source_request("paa_50mer", {{"kind", "polymer_build_manifest"}, {"path", "paa_50mer.build.json"}});
    set["polymer_pack_manifest_to_cg"] =
        source_request("paa_50mer_box", {{"kind", "polymer_pack_manifest"}, {"path", "polymer_pack_manifest.json"}});
    set["smiles_small_molecule"] = example_request();
    set["source_manifest_to_cg"] =
        source_request("paa_source_manifest", {{"kind", "source_manifest"}, {"path", "source_manifest.json"}});

    Json ndx_source = request("pamam_g1_ndx_reference");
    ndx_source["mapping"] = ndx_mapping();
    ndx_source["reference_source"] = itp_reference();
    // A run input (.tpr) names the atoms, but no bonds are read from it: the source's bonds come
    // from the coordinates.
    ndx_source["bonding"] = {{"infer_bonds", true}};
    ndx_source["source"] = {{"coordinates", "G1_DATA/aa_start.pdb"},
                            {"kind", "coordinates_topology"},
                            {"topology", "G1_DATA/aa_topol.tpr"},
                            {"trajectory", "G1_DATA/aa_traj.xtc"}};
    set["source_with_gromacs_ndx_mapping"] = std::move(ndx_source);

    Json structure = request("benzene_structure");
    structure["bonding"] = {{"infer_bonds", true}, {"on_ambiguous", "warn"}, {"source", "infer_from_coordinates"}};
    structure["chemistry_hints"] = Json::array({{{"kind", "smiles"}, {"scope", "molecule"}, {"value", "c1ccccc1"}}});
    structure["chemistry_policy"] = {{"hint_mode", "validate"}, {"on_conflict", "warn"}};
    structure["mapping"] = {{"mode", "auto"}};
    structure["polymer"] = {{"enabled", false}, {"end_group_policy", "preserve"}, {"role_mode", "infer"}, {"terminal_aware", false}};
    structure["source"] = {{"coordinates", "benzene.pdb"}, {"format", "pdb"}, {"kind", "structure"}, {"selection", "chain A"}};
    set["structure_to_cg"] = std::move(structure);

    Json replay = request("pes_chain_from_trimer_template", "cg/pes_chain");
    replay["mapping"] = {{"bonded_classing", {{"mode", "auto"}, {"source", "template_role_order"}}},
                         {"expected_beads_per_role", {{"head", 8u}, {"middle", 8u}, {"tail", 8u}}},
                         {"mode", "template"},
                         {"on_bead_count_mismatch", "error"},
                         {"template", "pes_trimer_mapping_template.json"},
                         {"template_policy", "assignment_only"}};
    replay["source"] = {{"coordinates", "pes_chain.pdb"}, {"format", "pdb"}, {"kind", "structure"}};
    set["template_assignment_only_to_cg"] = std::move(replay);

    // Toluene maps to a ring triangle and a methyl bead: four bonds and their angles to tune.
    Json xtb = request("toluene_xtb");
    xtb["smiles"] = "Cc1ccccc1";
    xtb["optimization"] = {{"enabled", true},
                           {"fitting_mode", "distribution_fit"},
                           {"max_evaluations", 64u},
                           {"method", "bayesian_optimization"},
                           {"source", "xtb"},
                           {"target_terms", Json::array({"bonds", "angles"})}};
    xtb["reference_source"] = {
        {"kind", "xtb"},
        {"xtb", {{"gfn", "gfn2"}, {"mode", "optimize_and_md"}, {"temperature_k", 300.0}, {"time_ps", 10.0}}}};
    set["xtb_tuning"] = std::move(xtb);
    return set;
}

}  // namespace vorn_cg::agent::agent_contract
