#pragma once
// AMBER parameter-topology (prmtop) files: the in-memory record, the reader, and the values derived
// from a topology (radius sets, charges, bonded-term type indices, 1-2/1-3 exclusion pairs).
//
// Charges are held in elementary charges (the file stores them multiplied by 18.2223). Bonded atom
// indices are 0-based; residue pointers, exclusion partners and type indices keep the file's 1-based
// numbering.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_structure {

// The factor between elementary charges and AMBER's internal charge unit.
inline constexpr float kAmberChargeFactor = 18.2223f;

struct AmberTopology {
    using Pair = std::array<std::uint64_t, 2>;
    using Triple = std::array<std::uint64_t, 3>;
    using Quad = std::array<std::uint64_t, 4>;

    std::vector<std::string> atom_names;
    std::vector<std::string> residue_labels;
    std::vector<std::uint64_t> residue_pointers;  // 1-based first atom of each residue
    std::vector<std::string> residue_chain_ids;   // RESIDUE_CHAINID, one per residue when present
    std::vector<std::int32_t> atomic_numbers;
    std::vector<float> masses;
    std::vector<float> charges;                   // elementary charges
    std::vector<std::uint64_t> atom_type_indices;  // 1-based Lennard-Jones type per atom
    std::vector<std::string> amber_atom_types;
    std::vector<float> radii;                     // generalized-Born radii
    std::vector<float> screen;
    std::vector<Pair> bonds;                      // smaller index first; hydrogen bonds come first
    std::vector<std::uint64_t> bond_type_indices;
    std::vector<float> bond_force_constants;
    std::vector<float> bond_equil_values;
    std::vector<Triple> angles;
    std::vector<std::uint64_t> angle_type_indices;
    std::vector<float> angle_force_constants;
    std::vector<float> angle_equil_values;
    std::vector<Quad> dihedrals;
    std::vector<std::uint64_t> dihedral_type_indices;
    std::vector<float> dihedral_force_constants;
    std::vector<float> dihedral_periodicities;
    std::vector<float> dihedral_phases;
    std::vector<float> scee_scale_factors;
    std::vector<float> scnb_scale_factors;
    std::vector<float> solty;
    std::vector<Quad> impropers;
    std::vector<std::uint64_t> improper_type_indices;
    std::vector<std::vector<std::uint64_t>> excluded_atoms;  // raw 1-based partners per atom ("0" = none)
    // Signed: AMBER marks type pairs with 10-12 hydrogen-bond terms by a negative index.
    std::vector<std::int64_t> nonbonded_parm_index;
    std::vector<float> lennard_jones_acoef;
    std::vector<float> lennard_jones_bcoef;
    std::vector<float> lennard_jones_14_acoef;
    std::vector<float> lennard_jones_14_bcoef;
    std::vector<float> hbond_acoef;
    std::vector<float> hbond_bcoef;
    std::vector<float> hbcut;
    std::vector<std::string> tree_chain_classification;
    std::vector<std::uint64_t> join_array;
    std::vector<std::uint64_t> irotat;
    std::vector<std::uint64_t> solvent_pointers;
    std::vector<std::uint64_t> atoms_per_molecule;
    std::vector<float> box_dimensions;
    std::optional<std::string> radius_set;
    std::uint64_t ipol = 0;

    bool operator==(const AmberTopology&) const = default;
};

// Reads a prmtop file. `expected_atoms` > 0 pads the per-atom lists to at least that many entries
// (the AMBER coordinate reader passes its atom count); 0 expects nothing. Throws StructureError:
// Io for open/read/UTF-8 failures, Parse for malformed bonded-term lists and POINTERS mismatches.
AmberTopology parse_prmtop(const std::string& path, std::uint64_t expected_atoms);

// parse_prmtop(path, 0).
AmberTopology read_prmtop_topology(const std::string& path);

// Standard chemical symbol of atomic number 1..118 ("H" ... "Og"); empty outside that range.
std::string_view element_symbol_for_atomic_number(std::int64_t z) noexcept;

// 1-based residue number of 0-based atom `atom` from 1-based residue start pointers: the count of
// leading pointers not greater than atom + 1 (the first larger pointer ends the scan), at least 1.
std::uint64_t residue_number_for_atom(const std::vector<std::uint64_t>& residue_pointers, std::uint64_t atom) noexcept;

// The number of Lennard-Jones types (NTYPES): the side of the NTYPES x NTYPES
// NONBONDED_PARM_INDEX when it holds one, which keeps the types no atom has (a topology stripped of
// its water, as ParmEd's strip writes it); else the largest type an atom has.
std::uint64_t lennard_jones_type_count(const AmberTopology& t);

// Half the Lennard-Jones minimum-energy distance of each atom's type with itself; empty when the
// tables cannot address every type, 0.0 for atoms whose entries are missing or unusable.
std::vector<float> vdw_radii_for_topology(const AmberTopology& topology);

// PARSE radii by element (from the atomic number, else the first letter of the atom name).
std::vector<float> parse_radii_for_topology(const AmberTopology& topology);

// Per-atom charges (elementary charges) of a prmtop file, and their single-precision sum.
std::vector<float> read_prmtop_atom_charges(const std::string& path);
float read_prmtop_total_charge(const std::string& path);

// `n` type indices: the given ones with 0 replaced by 1 when there are exactly `n`, else all 1.
std::vector<std::uint64_t> type_indices_or_default(const std::vector<std::uint64_t>& type_indices, std::size_t n);

// 1-2 pairs of the bonds and 1-3 end pairs of the angles, smaller index first, unique, ascending.
std::set<std::pair<std::uint64_t, std::uint64_t>> base_nonbonded_exception_pairs(
    const std::vector<AmberTopology::Pair>& bonds, const std::vector<AmberTopology::Triple>& angles);

}  // namespace vorn_structure
