#pragma once
// Residue templates cut from a training oligomer, covalent radii, distance-based bond inference
// and the attach distance seen in the training structure.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

using Vec3 = std::array<float, 3>;
using IndexPair = std::pair<std::size_t, std::size_t>;

// Size bounds of a training structure: a short oligomer, so a file or an atom count beyond
// these is refused before it is read in full or measured.
inline constexpr std::uint64_t kMaxTrainingFileBytes = 32ull << 20;
inline constexpr std::size_t kMaxTrainingAtoms = 100000;

// One residue of the training oligomer.
struct ResidueTemplate {
    std::string name;                              // trimmed residue name, "MOL" when blank
    std::vector<vorn_structure::AtomRecord> atoms;  // file order
    std::vector<IndexPair> bonds;                  // (i, j), i < j, sorted, unique
    // The order of each bond as the training file states it (CONECT multiplicity, MOL2 bond
    // types): one per bond, or empty when every bond is single.
    std::vector<std::uint8_t> bond_orders;
    Vec3 centroid{};                               // mean of all atom positions

    bool operator==(const ResidueTemplate&) const = default;
};

// The order of a template's k-th bond (1 where the template gives none).
inline std::uint8_t template_bond_order(const ResidueTemplate& t, std::size_t k) {
    return k < t.bond_orders.size() ? t.bond_orders[k] : std::uint8_t{1};
}

// Covalent radius (ångström) of an element symbol, trimmed and compared without ASCII case;
// 0.80 for any symbol not in the table.
float covalent_radius_angstrom(std::string_view element) noexcept;

// Bonds from distances: pairs i < j with 0.35 <= d <= clamp(r_i + r_j + 0.45, 0.9, 2.2),
// ascending in i then j.
std::vector<IndexPair> infer_local_bonds(const std::vector<vorn_structure::AtomRecord>& atoms);

// Cuts the molecule into one template per (chain, residue number, trimmed name), in order of
// first occurrence. Throws PackError (invalid config) for fewer than three residues. `places`,
// when given, receives for every file atom its (template index, index within the template).
std::vector<ResidueTemplate> group_residues(vorn_structure::MoleculeData molecule, std::vector<IndexPair>* places = nullptr);

// Distance between the two attach atoms in the first consecutive training residue pair whose
// names are the two template names and that holds both atoms; nothing when none does.
std::optional<float> observed_attach_distance(const std::vector<ResidueTemplate>& training,
                                              std::string_view parent_template,
                                              std::string_view child_template,
                                              std::string_view parent_atom,
                                              std::string_view child_atom);

}  // namespace vorn_build::polymer
