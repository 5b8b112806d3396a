#pragma once
// The build quality check: expected inter-residue bonds at a sensible length, and no two atoms
// closer than 0.8 Å (bonded pairs and pairs sharing a bonded neighbour included); the nearest
// distance it reports is that of atoms that are neither.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

// One inter-residue bond that must exist in the built structure.
struct BuildBondExpectation {
    std::string edge_id;
    std::string parent_atom;
    std::string child_atom;
    std::uint64_t parent_resid = 0;  // parent node + 1
    std::uint64_t child_resid = 0;   // child node + 1
    std::uint64_t parent_atom_index = 0;
    std::uint64_t child_atom_index = 0;
    float expected_distance_angstrom = 0.0f;

    bool operator==(const BuildBondExpectation&) const = default;
};

struct BuildQcContext {
    std::vector<BuildBondExpectation> bonds;
    std::uint64_t inter_residue_bond_count = 0;
    bool terminal_connectivity_consistent = false;
    bool sequence_token_template_consistent = false;

    bool operator==(const BuildQcContext&) const = default;
};

struct BondQcViolation {
    std::string edge_id;
    std::uint64_t parent_resid = 0;
    std::uint64_t child_resid = 0;
    std::string parent_atom;
    std::string child_atom;
    float measured_distance_angstrom = 0.0f;
    float expected_distance_angstrom = 0.0f;

    bool operator==(const BondQcViolation&) const = default;
};

struct ClashQcViolation {
    std::uint64_t atom_a = 0;  // 1-based, atom_a < atom_b
    std::uint64_t atom_b = 0;
    float distance_angstrom = 0.0f;

    bool operator==(const ClashQcViolation&) const = default;
};

struct BuildQcReport {
    std::uint64_t inter_residue_bond_count = 0;
    bool terminal_connectivity_consistent = false;
    bool sequence_token_template_consistent = false;
    std::optional<float> min_nonbonded_distance_angstrom;
    std::uint64_t severe_nonbonded_clash_count = 0;
    std::vector<BondQcViolation> severe_bond_violations;
    std::vector<ClashQcViolation> severe_clash_examples;  // at most kMaxClashExamples

    bool operator==(const BuildQcReport&) const = default;
};

inline constexpr std::size_t kMaxClashExamples = 8;
inline constexpr float kQcCellSize = 4.0f;
inline constexpr float kSevereClashDistance = 0.8f;

// Measures the structure against the context. Never fails; expectations naming an atom beyond
// the structure are skipped.
BuildQcReport recompute_build_qc_report(const vorn_structure::PackOutput& structure, const BuildQcContext& context);

// Throws PackError (invalid config) for the first bond violation, else for the first clash.
void ensure_build_qc_passes(const BuildQcReport& report);

// Bonds that pass through a ring of the structure: the smallest ring (of up to eight atoms) through
// each bond is found from the bond list, and a bond that shares no atom with a ring and crosses
// the ring's mean plane inside its outline counts once per ring it pierces. Such a structure is
// entangled: no minimiser pulls the bond back out. Bond ends beyond the atoms are skipped.
std::size_t count_bonds_through_rings(const vorn_structure::PackOutput& structure);

// One bond through one ring: the bond's two atom indices and the ring's, in ring order.
struct RingPiercing {
    std::size_t a = 0, b = 0;
    std::vector<std::size_t> ring;
};

// The same bonds, each with the ring it pierces, rings in the order they are found.
std::vector<RingPiercing> find_bonds_through_rings(const vorn_structure::PackOutput& structure);

// The report as a JSON value in its declared key order; floats widened to 64 bits, non-finite
// values as null.
nlohmann::ordered_json build_qc_report_to_json(const BuildQcReport& report);

}  // namespace vorn_build::polymer
