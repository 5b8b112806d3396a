#pragma once
// Element and bond-perception helpers of the parameter-transfer code, and the UFF-like typing
// that the synthetic topology, the bond-order guess and the training-source assessment share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorn_build/polymer/templates.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

using Adjacency = std::vector<std::vector<std::size_t>>;

// Maximum neighbour count of an element (H, F, Cl, Br, I 1; O 2; B, C, N, Si 4; anything else 6).
std::uint32_t element_max_valence(std::string_view element);
// Mass in daltons of the normalised symbol (or the trimmed text); 12.0 for unknown elements.
float element_mass_amu(std::string_view element);
// Atomic number from a short table (H B C N O F Si P S Cl Br I); 0 otherwise.
std::uint32_t atomic_number_for_element(std::string_view element);
// The normalised element symbol, or the raw text when it has no letter.
std::string element_symbol_or_raw(std::string_view element);

// One sorted, duplicate-free neighbour list per atom; ends at or beyond `n` get no list.
Adjacency rebuild_bond_adjacency(std::size_t n, const std::vector<vorn_structure::BondPair>& bonds);

// Mean angle (degrees) between the bonds of atom `i`; nothing for fewer than two usable bonds.
std::optional<float> average_neighbor_angle(const std::vector<vorn_structure::AtomRecord>& atoms,
                                            const Adjacency& adjacency, std::size_t i);

struct UffParams {
    std::string label;
    float r1 = 0.0f;      // bond radius, Å
    float theta0 = 0.0f;  // natural angle, radians
    float x1 = 0.0f;      // van der Waals distance, Å
    float d1 = 0.0f;      // well depth, kcal/mol
    float z1 = 0.0f;      // effective charge
    float vi = 0.0f;      // sp3 torsional barrier, kcal/mol
    float uj = 0.0f;      // sp2 torsional constant, kcal/mol
    float chi = 0.0f;     // GMP electronegativity, eV

    bool operator==(const UffParams&) const = default;
};

// The eighteen labels of the table, in table order.
const std::vector<std::string>& uff_labels();
// The row of `label` (exact match); the "C_3" row for anything else.
UffParams uff_params_for_label(std::string_view label);

enum class Hybridisation { linear, trigonal, tetrahedral };
// A two-bonded carbon or nitrogen whose bonds make it straight: one triple bond (at most 1.24 Å)
// or two cumulated double bonds (both at most 1.36 Å), whatever its angle is now. An atom of a
// ring of up to twelve atoms never is (the ring nitrogen of a pyridine has two bonds of 1.34 Å).
bool is_linear_by_bonds(const std::vector<vorn_structure::AtomRecord>& atoms, const Adjacency& adjacency,
                        std::size_t i);
// Linear: fewer than three neighbours, not in a ring, and a mean angle of at least 155°, or linear
// by its bonds;
// trigonal: fewer than three neighbours or a mean angle of at least 116°; else tetrahedral.
Hybridisation hybridisation_class(const std::vector<vorn_structure::AtomRecord>& atoms, const Adjacency& adjacency,
                                  std::size_t i);

UffParams infer_uff_like_typing(const std::vector<vorn_structure::AtomRecord>& atoms, const Adjacency& adjacency,
                                std::size_t i);
std::vector<UffParams> infer_uff_like_typing_all(const std::vector<vorn_structure::AtomRecord>& atoms,
                                                 const Adjacency& adjacency);

// 1.0, 1.5, 2.0 or 3.0 from the elements, the distance and the geometry at both ends.
float guess_bond_order(const std::vector<vorn_structure::AtomRecord>& atoms, const Adjacency& adjacency,
                       const std::vector<UffParams>& types, std::size_t i, std::size_t j);

// UFF natural bond length (unclamped) of two rows at bond order `order`.
float uff_bond_length(const UffParams& a, const UffParams& b, float order);

using AngleKey = std::tuple<std::string, std::string, std::string, std::string>;
// (residue name, smaller trimmed end, trimmed centre, larger trimmed end).
AngleKey template_angle_key(std::string_view resname, std::string_view end_a, std::string_view centre,
                            std::string_view end_b);

}  // namespace vorn_build::polymer
