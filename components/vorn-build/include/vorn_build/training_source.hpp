#pragma once
// The verdict on a training source, shared by the builder's contract records and its assessment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_build::polymer {

// What the training source measures.
struct TrainingSourceMetrics {
    std::optional<float> min_nonbonded_distance_angstrom;
    std::optional<float> max_local_bond_ratio;
    std::uint64_t impossible_valence_count = 0;
    std::uint64_t ambiguous_assignment_count = 0;
    bool junction_consistency_ok = true;
    bool operator==(const TrainingSourceMetrics&) const = default;
};

// The verdict on the training source: its quality ("trusted", "risky", "unreliable") and the
// parameter source the build takes from it ("synthetic_pdb", "source_topology_ref",
// "forcefield_ref", "rejected").
struct TrainingSourceAssessment {
    std::string quality = "trusted";
    std::string parameter_source = "synthetic_pdb";
    std::vector<std::string> reasons;
    TrainingSourceMetrics metrics;
    bool operator==(const TrainingSourceAssessment&) const = default;
};

}  // namespace vorn_build::polymer
