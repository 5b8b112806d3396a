// Test-only command line over the coarse-grained foundations, used by the Python peer-comparison
// tests and the benchmarks. Output is JSON on standard output; a failure prints {"error": text} and
// exits with status 1.
//
//   molecule SMILES              atoms, bonds, ring membership and aromatic six-ring count
//   map SMILES [TARGET]          automatic bead mapping
//   topology PATH MOLTYPE        bonded-term set read from a GROMACS topology file (read whole)
//   ndx PATH                     bead mapping read from a GROMACS index file
//   vsites TOP MOLTYPE XYZ [MASSES]  virtual sites of the topology applied to coordinates (JSON
//                                rows in ångström, physical beads only); optional bead masses as
//                                comma-separated numbers; prints all rows
//   bench-map N                  maps N generated SMILES, prints the seconds taken

#include <chrono>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/bonded_terms.hpp"
#include "vorn_cg/gromacs_ndx.hpp"
#include "vorn_cg/mapping.hpp"
#include "vorn_cg/trajectory_virtual_sites.hpp"
#include "vorn_cg/molecule.hpp"

namespace {

using namespace vorn_cg;
using nlohmann::ordered_json;

const char* bond_type_name(BondType t) {
    switch (t) {
        case BondType::Single: return "single";
        case BondType::Double: return "double";
        case BondType::Triple: return "triple";
        case BondType::Aromatic: return "aromatic";
    }
    return "single";
}

ordered_json molecule_json(const Molecule& m) {
    ordered_json atoms = ordered_json::array(), bonds = ordered_json::array();
    for (const Atom& a : m.atoms())
        atoms.push_back({{"symbol", a.symbol},
                         {"atomic_number", a.atomic_number},
                         {"formal_charge", a.formal_charge},
                         {"explicit_hydrogens", a.explicit_hydrogens},
                         {"in_ring", a.in_ring}});
    for (const Bond& b : m.bonds()) bonds.push_back({b.first, b.second, bond_type_name(b.type)});
    return {{"atoms", atoms}, {"bonds", bonds}, {"aromatic_ring_count", m.aromatic_ring_count()}};
}

ordered_json mapping_json(const MappingResult& r) {
    return {{"bead_types", r.bead_types},
            {"bead_atoms", r.bead_atoms},
            {"connections", r.connections},
            {"bead_features", r.bead_features},
            {"bead_formal_charges", r.bead_formal_charges}};
}

template <class Groups>
ordered_json groups_json(const Groups& groups) {
    ordered_json out = ordered_json::array();
    for (const auto& g : groups) out.push_back({{"label", g.label ? ordered_json(*g.label) : ordered_json()}, {"members", g.members}});
    return out;
}

ordered_json term_set_json(const BondedTermSet& set) {
    ordered_json sites = ordered_json::array();
    for (const VirtualSiteTerm& v : set.virtual_sites)
        sites.push_back({{"kind", v.kind},
                         {"defining_beads", v.defining_beads},
                         {"parameters", v.parameters},
                         {"site", v.site},
                         {"function", v.function}});
    return {{"constraints", groups_json(set.constraints)},
            {"bonds", groups_json(set.bonds)},
            {"angles", groups_json(set.angles)},
            {"dihedrals", groups_json(set.dihedrals)},
            {"virtual_sites", sites}};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Alkanes, alcohols, esters and aromatics of growing size, cycling through the families.
std::vector<std::string> generated_smiles(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; out.size() < n; ++i) {
        const std::string chain(1 + i % 12, 'C');
        switch (i % 4) {
            case 0: out.push_back(chain); break;
            case 1: out.push_back(chain + "O"); break;
            case 2: out.push_back(chain + "C(=O)OC"); break;
            default: out.push_back("c1ccccc1" + chain); break;
        }
    }
    return out;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) throw std::runtime_error("missing command");
    const std::string& cmd = args[0];
    if (cmd == "molecule" && args.size() == 2) {
        std::cout << molecule_json(Molecule::from_smiles(args[1])).dump() << "\n";
    } else if (cmd == "map" && (args.size() == 2 || args.size() == 3)) {
        MappingOptions options;
        if (args.size() == 3) options.target_bead_size = std::stoul(args[2]);
        std::cout << mapping_json(map_molecule_with_options(Molecule::from_smiles(args[1]), options)).dump() << "\n";
    } else if (cmd == "topology" && args.size() == 3) {
        std::cout << term_set_json(BondedTermSet::from_gromacs_topology_str(read_file(args[1]), args[2])).dump() << "\n";
    } else if (cmd == "ndx" && args.size() == 2) {
        const GromacsNdxMapping m = read_gromacs_ndx_mapping(args[1]);
        std::cout << ordered_json{{"bead_names", m.bead_names}, {"atom_groups", m.atom_groups}}.dump() << "\n";
    } else if (cmd == "vsites" && (args.size() == 4 || args.size() == 5)) {
        const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(read_file(args[1]), args[2]);
        auto coords = nlohmann::json::parse(read_file(args[3])).get<std::vector<std::array<float, 3>>>();
        std::optional<std::vector<double>> masses;
        if (args.size() == 5) {
            masses.emplace();
            std::stringstream list(args[4]);
            for (std::string item; std::getline(list, item, ',');) masses->push_back(std::stod(item));
        }
        apply_virtual_sites(coords, set, masses);
        std::cout << ordered_json(coords).dump() << "\n";
    } else if (cmd == "bench-map" && args.size() == 2) {
        const std::vector<std::string> smiles = generated_smiles(std::stoul(args[1]));
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t beads = 0;
        for (const std::string& s : smiles)
            beads += map_molecule_with_options(Molecule::from_smiles(s), MappingOptions{}).bead_types.size();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cout << ordered_json{{"molecules", smiles.size()}, {"beads", beads}, {"seconds", seconds}}.dump() << "\n";
    } else {
        throw std::runtime_error("unknown command or wrong arguments: " + cmd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
}
