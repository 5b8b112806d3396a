// AMBER topology subcommands of the structure test tool.

#include <string>

#include "structure_tool.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/prmtop_writer.hpp"

namespace structure_tool {

namespace {

// Copies the fields unconverted under keys equal to their names. The ordered type keeps the
// sequence of assignments, so moving a line changes the printed output, and each key is written
// even when its list is empty.
nlohmann::ordered_json topology_json(const vorn_structure::AmberTopology& t) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["atom_names"] = t.atom_names;
    j["residue_labels"] = t.residue_labels;
    j["residue_pointers"] = t.residue_pointers;
    j["atomic_numbers"] = t.atomic_numbers;
    j["masses"] = t.masses;
    j["charges"] = t.charges;
    j["atom_type_indices"] = t.atom_type_indices;
    j["amber_atom_types"] = t.amber_atom_types;
    j["radii"] = t.radii;
    j["screen"] = t.screen;
    j["bonds"] = t.bonds;
    j["bond_type_indices"] = t.bond_type_indices;
    j["bond_force_constants"] = t.bond_force_constants;
    j["bond_equil_values"] = t.bond_equil_values;
    j["angles"] = t.angles;
    j["angle_type_indices"] = t.angle_type_indices;
    j["angle_force_constants"] = t.angle_force_constants;
    j["angle_equil_values"] = t.angle_equil_values;
    j["dihedrals"] = t.dihedrals;
    j["dihedral_type_indices"] = t.dihedral_type_indices;
    j["dihedral_force_constants"] = t.dihedral_force_constants;
    j["dihedral_periodicities"] = t.dihedral_periodicities;
    j["dihedral_phases"] = t.dihedral_phases;
    j["scee_scale_factors"] = t.scee_scale_factors;
    j["scnb_scale_factors"] = t.scnb_scale_factors;
    j["solty"] = t.solty;
    j["impropers"] = t.impropers;
    j["improper_type_indices"] = t.improper_type_indices;
    j["excluded_atoms"] = t.excluded_atoms;
    j["nonbonded_parm_index"] = t.nonbonded_parm_index;
    j["lennard_jones_acoef"] = t.lennard_jones_acoef;
    j["lennard_jones_bcoef"] = t.lennard_jones_bcoef;
    j["lennard_jones_14_acoef"] = t.lennard_jones_14_acoef;
    j["lennard_jones_14_bcoef"] = t.lennard_jones_14_bcoef;
    j["hbond_acoef"] = t.hbond_acoef;
    j["hbond_bcoef"] = t.hbond_bcoef;
    j["hbcut"] = t.hbcut;
    j["tree_chain_classification"] = t.tree_chain_classification;
    j["join_array"] = t.join_array;
    j["irotat"] = t.irotat;
    j["solvent_pointers"] = t.solvent_pointers;
    j["atoms_per_molecule"] = t.atoms_per_molecule;
    j["box_dimensions"] = t.box_dimensions;
    // An absent radius set becomes null, so the key is still present. Both arms are wrapped
    // because the conditional operator needs one common type.
    j["radius_set"] = t.radius_set ? nlohmann::ordered_json(*t.radius_set) : nlohmann::ordered_json(nullptr);
    j["ipol"] = t.ipol;
    return j;
}

}  // namespace

// prmtop <path> [--atoms N]: the topology record, plus its van der Waals and PARSE radii.
int cmd_prmtop(const Args& args) {
    // Without --atoms the expected count is passed as 0. std::stoull throws on text that does not
    // start with a number and on overflow, and nothing here catches it; "12x" is read as 12.
    const std::uint64_t expected = args.option("atoms") ? std::stoull(*args.option("atoms")) : 0;
    const vorn_structure::AmberTopology topology = vorn_structure::parse_prmtop(args.at(0), expected);
    nlohmann::ordered_json j = topology_json(topology);
    // The derived radii are computed from the record already parsed and appended after its fields.
    j["vdw_radii"] = vorn_structure::vdw_radii_for_topology(topology);
    j["parse_radii"] = vorn_structure::parse_radii_for_topology(topology);
    // The total charge is obtained from the path, not from the parsed record, so the file must
    // stay unchanged between the two calls for the output to describe one topology.
    j["total_charge"] = vorn_structure::read_prmtop_total_charge(args.at(0));
    print_json(j);
    return 0;
}

// prmtop-write <in> <out> [--strip-terms]: reads a prmtop and writes it with the minimal writer;
// with --strip-terms only the bonds are kept, so angles, dihedrals, impropers and exclusions are
// derived from them.
int cmd_prmtop_write(const Args& args) {
    vorn_structure::AmberTopology topology = vorn_structure::read_prmtop_topology(args.at(0));
    // This has to happen before the write, since the writer sees only the record in memory. Just
    // these four lists are emptied: bonds, type indices and force constants keep their contents.
    if (args.flag("strip-terms")) {
        topology.angles.clear();
        topology.dihedrals.clear();
        topology.impropers.clear();
        topology.excluded_atoms.clear();
    }
    // Writing comes before printing, so if the writer throws, no JSON naming the output path
    // appears. The path is echoed exactly as given on the command line.
    vorn_structure::write_minimal_prmtop(args.at(1), topology);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = args.at(1);
    print_json(j);
    return 0;
}

}  // namespace structure_tool
