#pragma once
// The refusal of a per-atom charge list that does not fit the system. No reader of this module
// gives a system charges (GRO, PDB and GROMACS topologies read here hold none), so a plan that
// weights by charge takes them from the caller, and its refusal says where they come from.

#include <cstddef>
#include <string>
#include <string_view>

namespace quor_engine::plans {

inline std::string charges_refusal(std::string_view message, std::size_t given, std::size_t atoms) {
    return std::string(message) + " (" + std::to_string(given) + " charges given for " + std::to_string(atoms) +
           " atoms): pass `charges`, one per atom of the whole system in its order; the system read here holds no "
           "charges, so take them from the run's topology, for example [a.charge for a in "
           "parmed.load_file(\"topol.top\").atoms] or MDAnalysis.Universe(\"topol.tpr\").atoms.charges";
}

}  // namespace quor_engine::plans
