#pragma once
// Bonded samples from bead frames: per-group series of lengths, angles (degrees) and dihedrals
// (degrees, IUPAC sign, trans = ±180), and the keyed value maps of single-member groups.

#include <array>
#include <cstddef>
#include <vector>

#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/model/parameters.hpp"

namespace vorn_cg {

using GroupSeries = std::vector<std::vector<double>>;
using BeadPositions = std::vector<std::array<float, 3>>;

GroupSeries empty_bond_group_values(std::size_t group_count);
GroupSeries empty_angle_group_values(std::size_t group_count);
GroupSeries empty_dihedral_group_values(std::size_t group_count);

// Append one value per member whose indices are all inside `positions`; others are skipped.
void accumulate_bond_group_values(GroupSeries& series, const std::vector<BondTermGroup>& groups,
                                  const BeadPositions& positions);
void accumulate_angle_group_values(GroupSeries& series, const std::vector<AngleTermGroup>& groups,
                                   const BeadPositions& positions);
void accumulate_dihedral_group_values(GroupSeries& series, const std::vector<DihedralTermGroup>& groups,
                                      const BeadPositions& positions);

// Per dihedral group, the sums of the sines and cosines (sine first) of its appended values.
using DihedralUnitSeries = std::vector<std::array<double, 2>>;

// The same, also adding each value's sine and cosine to its group's sums (`sums` is grown to the
// group count as needed).
void accumulate_dihedral_group_values(GroupSeries& series, DihedralUnitSeries& sums,
                                      const std::vector<DihedralTermGroup>& groups, const BeadPositions& positions);

// Series of single-member groups keyed by their member (bonds as (lower, higher)); a later group
// with the same key replaces an earlier one.
BondValueMap single_bond_values(const std::vector<BondTermGroup>& groups, GroupSeries series);
AngleValueMap single_angle_values(const std::vector<AngleTermGroup>& groups, GroupSeries series);
DihedralValueMap single_dihedral_values(const std::vector<DihedralTermGroup>& groups, GroupSeries series);
DihedralUnitSums single_dihedral_unit_sums(const std::vector<DihedralTermGroup>& groups, const DihedralUnitSeries& sums);

double bond_length(const std::array<float, 3>& a, const std::array<float, 3>& b);
double angle_degrees(const std::array<float, 3>& i, const std::array<float, 3>& j, const std::array<float, 3>& k);
double dihedral_degrees(const std::array<float, 3>& i, const std::array<float, 3>& j, const std::array<float, 3>& k,
                        const std::array<float, 3>& l);

}  // namespace vorn_cg
