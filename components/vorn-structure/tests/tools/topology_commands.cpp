// GROMACS topology subcommands of the structure test tool. A topology failure is printed like a
// structure error, with the kind "ChargeError", and exits with code 1.

#include <string>

#include "structure_tool.hpp"
#include "vorn_common/charge.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace structure_tool {

namespace {

// Repeated from structure_tool.cpp, where the template sits in an unnamed namespace and cannot be
// reached from here. Internal linkage in both places keeps the two definitions from colliding.
template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

// Builds each section in a local array and moves it into the result, which avoids copying long
// atom and bond lists. A section without entries is still written, as an empty array. Atom numbers
// pass through as the reader gave them, with no shift to zero-based positions.
nlohmann::ordered_json molecule_topology_json(const vorn_common::GromacsMoleculeTopology& m) {
    using nlohmann::ordered_json;
    ordered_json j = ordered_json::object();
    j["name"] = m.name;
    ordered_json atoms = ordered_json::array();
    for (const auto& a : m.atoms) {
        // Each inner pair begins with a string, which is what makes the library read the outer
        // list as an object instead of an array of arrays. The insertion code is wrapped in a
        // one-character string, because a plain char would be stored as its numeric code: 'A'
        // would come out as 65.
        atoms.push_back({{"nr", a.nr}, {"atom_type", a.atom_type}, {"residue_nr", a.residue_nr},
                         {"residue_name", a.residue_name}, {"atom_name", a.atom_name},
                         {"charge_group", a.charge_group}, {"charge", a.charge}, {"mass", optional_value(a.mass)},
                         {"insertion_code", std::string(1, a.insertion_code)}});
    }
    j["atoms"] = std::move(atoms);
    ordered_json constraints = ordered_json::array();
    for (const auto& c : m.constraints) {
        // A length that the topology line leaves out is written as null, so it is not mistaken for
        // a length of zero. The other sections treat their optional parameters likewise.
        constraints.push_back({{"atom_i", c.atom_i}, {"atom_j", c.atom_j}, {"function", c.function},
                               {"length", optional_value(c.length)}});
    }
    j["constraints"] = std::move(constraints);
    ordered_json settles = ordered_json::array();
    for (const auto& w : m.settles) {
        settles.push_back({{"atom", w.atom}, {"function", w.function}, {"oh_distance", optional_value(w.oh_distance)},
                           {"hh_distance", optional_value(w.hh_distance)}});
    }
    j["settles"] = std::move(settles);
    ordered_json bonds = ordered_json::array();
    for (const auto& b : m.bonds) {
        bonds.push_back({{"atom_i", b.atom_i}, {"atom_j", b.atom_j}, {"function", b.function},
                         {"length", optional_value(b.length)}, {"force", optional_value(b.force)}});
    }
    j["bonds"] = std::move(bonds);
    ordered_json angles = ordered_json::array();
    for (const auto& a : m.angles) {
        angles.push_back({{"atom_i", a.atom_i}, {"atom_j", a.atom_j}, {"atom_k", a.atom_k}, {"function", a.function},
                          {"value", optional_value(a.value)}, {"force", optional_value(a.force)}});
    }
    j["angles"] = std::move(angles);
    ordered_json dihedrals = ordered_json::array();
    for (const auto& d : m.dihedrals) {
        dihedrals.push_back({{"atom_i", d.atom_i}, {"atom_j", d.atom_j}, {"atom_k", d.atom_k}, {"atom_l", d.atom_l},
                             {"function", d.function}, {"phase", optional_value(d.phase)},
                             {"force", optional_value(d.force)}, {"multiplicity", optional_value(d.multiplicity)}});
    }
    j["dihedrals"] = std::move(dihedrals);
    ordered_json sites = ordered_json::array();
    for (const auto& v : m.virtual_sites) {
        // The two list members become arrays of whatever length the site has, so one layout serves
        // the different kinds of virtual site.
        sites.push_back({{"kind", v.kind}, {"site_atom", v.site_atom}, {"function", v.function},
                         {"defining_atoms", v.defining_atoms}, {"parameters", v.parameters}});
    }
    j["virtual_sites"] = std::move(sites);
    return j;
}

// Fills "message" and "text" with the same what() string, so a caller finds the three keys it
// knows from structure errors. The return value is the exit code, which lets the subcommands
// return the call directly.
int print_charge_error(const vorn_common::ChargeError& e) {
    nlohmann::ordered_json err = nlohmann::ordered_json::object();
    err["kind"] = "ChargeError";
    err["message"] = e.what();
    err["text"] = e.what();
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["error"] = std::move(err);
    print_json(j);
    return 1;
}

}  // namespace

// top <path> <molecule>: the molecule type read from the topology with its local includes.
int cmd_top(const Args& args) {
    // ChargeError is handled here because main has no handler naming it. A missing argument still
    // throws UsageError out of this block, as that type is unrelated, and ends in main with exit
    // code 2.
    try {
        // The topology is read and converted in full before anything is printed, so a failure
        // leaves only the error document on standard output, not half a result in front of it.
        print_json(molecule_topology_json(vorn_common::read_gromacs_molecule_topology(args.at(0), args.at(1))));
        return 0;
    } catch (const vorn_common::ChargeError& e) {
        return print_charge_error(e);
    }
}

// top-charge <path> <molecule>: the molecule type's net charge and its source.
int cmd_top_charge(const Args& args) {
    try {
        const vorn_common::ResolvedNetCharge q = vorn_common::compute_gromacs_molecule_net_charge(args.at(0), args.at(1));
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        // Source and charge are each optional, and null marks one that was not determined. A net
        // charge of 0 is therefore a real result.
        j["source"] = optional_value(q.source);
        j["net_charge_e"] = optional_value(q.net_charge_e);
        print_json(j);
        return 0;
    } catch (const vorn_common::ChargeError& e) {
        return print_charge_error(e);
    }
}

}  // namespace structure_tool
