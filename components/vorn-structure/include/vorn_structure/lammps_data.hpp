#pragma once
// LAMMPS data files: the Masses, Atoms and Bonds sections read into a molecule (atoms named after
// the element of their type), and packed systems written in atom style "full" (real units, Å).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// One parsed atom line. Styles without a molecule column give molecule 1, without a charge 0.0.
struct LammpsAtomLine {
    std::int32_t id = 0;
    std::int32_t molecule = 1;
    std::int32_t type = 1;
    float charge = 0.0f;
    float x = 0.0f, y = 0.0f, z = 0.0f;

    bool operator==(const LammpsAtomLine&) const = default;
};

// Atom lines of style "charge" (id type q x y z) and "molecular" (id mol type x y z). Throw
// StructureError (Parse): a short line, "bad atom id", "bad lammps x" / "y" / "z".
LammpsAtomLine parse_charge(std::span<const std::string_view> tokens);
LammpsAtomLine parse_molecular(std::span<const std::string_view> tokens);

// Throws StructureError (Io, or Parse for bad atom lines and "no atoms found in lammps data").
MoleculeData read_lammps_data(const std::string& path);

// Writes a data file of atom style full; box upper bounds are (box length + margin) * scale and
// coordinates are multiplied by `scale`. Throws StructureError (Io).
void write_lammps(const PackOutput& record, const std::string& path, float scale, float box_margin);

}  // namespace vorn_structure
