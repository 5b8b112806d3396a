/*
 * Writes the example bundle to a given path and puts four small training files beside it:
 * coordinates, a topology, a charge manifest and an empty force-field document. The coordinates
 * and the topology describe the same three atoms, and the manifest takes its per-atom charges from
 * that topology, so the three must be changed together. Files are written one after another and
 * the first failure throws, which leaves the earlier ones on disk.
 */
#include "vorn_build/discovery.hpp"

#include "vorn_build/contract.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/prmtop_writer.hpp"

#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace vorn_build::contract {

namespace {

namespace fs = std::filesystem;

// Residue and atom names here match residue_labels and atom_names in training_topology.
constexpr const char* kTrainingPdb =
    "ATOM      1  C1  HDA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      2  C2  RPT A   2       3.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      3  C3  TLA A   3       6.000   0.000   0.000  1.00  0.00           C\n"
    "END\n";

// Binary mode keeps newlines as written on each platform, and an existing file is replaced.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::error_code(errno, std::generic_category()).message());
    out << text;
    // Flushing before the check makes a failed write of buffered text show up here instead of
    // being lost in the destructor.
    out.flush();
    if (!out) throw std::runtime_error(std::error_code(errno == 0 ? EIO : errno, std::generic_category()).message());
}

// Three carbons, head cap, repeat unit and tail cap, bonded in a line.
vorn_structure::AmberTopology training_topology() {
    vorn_structure::AmberTopology t;
    t.atom_names = {"C1", "C2", "C3"};
    t.residue_labels = {"HDA", "RPT", "TLA"};
    // Residue pointers are 1-based first atoms, while the bonds and angles below use 0-based atom
    // indices.
    t.residue_pointers = {1, 2, 3};
    t.atomic_numbers = {6, 6, 6};
    t.masses = {12.01f, 12.01f, 12.01f};
    t.charges = {0.5f, 1.0f, 0.5f};
    t.atom_type_indices = {1, 1, 1};
    t.amber_atom_types = {"CT", "CT", "CT"};
    t.radii = {1.7f, 1.7f, 1.7f};
    t.screen = {0.8f, 0.8f, 0.8f};
    t.bonds = {{0, 1}, {1, 2}};
    t.bond_type_indices = {1, 1};
    t.bond_force_constants = {310.0f};
    t.bond_equil_values = {1.53f};
    t.angles = {{0, 1, 2}};
    t.angle_type_indices = {1};
    t.angle_force_constants = {55.0f};
    // The prmtop holds angles in radians: the tetrahedral 109.5 degrees, not 109.5 radians.
    t.angle_equil_values = {static_cast<float>(109.5 * std::numbers::pi / 180.0)};
    t.solty = {0.0f};
    // One list of 1-based partners per atom, with each bonded pair given from both sides.
    t.excluded_atoms = {{2}, {1, 3}, {2}};
    t.nonbonded_parm_index = {1};
    t.lennard_jones_acoef = {1.0f};
    t.lennard_jones_bcoef = {0.5f};
    t.lennard_jones_14_acoef = {0.8f};
    t.lennard_jones_14_bcoef = {0.4f};
    t.hbond_acoef = {0.0f};
    t.hbond_bcoef = {0.0f};
    t.hbcut = {0.0f};
    t.tree_chain_classification = {"M", "M", "E"};
    t.join_array = {0, 0, 0};
    t.irotat = {0, 0, 0};
    t.radius_set = "modified Bondi radii";
    return t;
}

}  // namespace

nlohmann::json write_example_bundle(const std::string& path) {
    const nlohmann::json bundle = example_bundle();
    const fs::path target(path);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw std::runtime_error(ec.message());
    }
    write_text(target, tree_pretty_text(bundle) + "\n");
    // For "bundle.json" the parent is empty and the siblings go to "."; for "out/bundle.json" they
    // go to "out".
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    write_text(dir / "training.pdb", kTrainingPdb);
    try {
        vorn_structure::write_minimal_prmtop((dir / "training.prmtop").string(), training_topology());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    // The per-role charges are the training topology's atom charges; the same charges per atom
    // (1-based training atom order) let the synthetic route write them onto the built chain, so
    // the example chain carries a charge model that neutralisation downstream can balance.
    const vorn_structure::AmberTopology training = training_topology();
    nlohmann::ordered_json charges;
    nlohmann::ordered_json atom_charges = nlohmann::ordered_json::array();
    // Gives indices 1 to 3 with charges 0.5, 1.0 and 0.5, which the head, repeat and tail values
    // below repeat.
    for (std::size_t i = 0; i < training.charges.size(); ++i)
        atom_charges.push_back({{"index", i + 1}, {"charge_e", training.charges[i]}});
    charges["atom_charges"] = std::move(atom_charges);
    charges["head_charge_e"] = 0.5;
    charges["repeat_charge_e"] = 1.0;
    charges["tail_charge_e"] = 0.5;
    charges["version"] = "vorn-build.charge-manifest.v1";
    // Converting to plain json sorts the keys, so the insertion order above does not reach the
    // file.
    write_text(dir / "training_charge.json", tree_pretty_text(nlohmann::json(charges)) + "\n");
    write_text(dir / "training.ffxml", "<ForceField/>\n");
    return bundle;
}

}  // namespace vorn_build::contract
