#pragma once
// Training-source assessment: how far a training oligomer can be trusted (bond stretch, valence,
// contacts, junction atoms) and which parameter source the build will use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_build/contract.hpp"
#include "vorn_build/polymer/chem.hpp"
#include "vorn_build/polymer/graph.hpp"
#include "vorn_build/training_source.hpp"

namespace vorn_build::polymer {

// Junction atom names per sequence token: attach atoms (when set) and leaving atoms.
struct TokenJunctionNames {
    std::vector<std::string> attach_atoms;
    std::vector<std::string> leaving_atoms;
};

bool atom_assignment_ambiguous(const std::vector<vorn_structure::AtomRecord>& atoms, const Adjacency& adjacency,
                               std::size_t k);

// Throws PackError for an unreadable or ungroupable training structure; never for a missing or
// unusable fallback.
TrainingSourceAssessment assess_training_source(const std::string& training_path,
                                                const std::optional<std::string>& charge_manifest,
                                                const std::optional<std::string>& source_topology,
                                                const std::optional<std::string>& forcefield,
                                                const std::vector<GraphNodeSpec>& nodes,
                                                const std::map<std::string, TokenJunctionNames>& junctions);

// Keys in declared order; absent or non-finite numbers as null.
nlohmann::ordered_json training_source_assessment_to_json(const TrainingSourceAssessment& assessment);

}  // namespace vorn_build::polymer
