#pragma once
// Value checks of the candidate trajectory extraction section of an outside evaluator or runner,
// and of a surface-area section wherever one appears. Each returns nothing when every rule holds,
// else the message of the first rule broken, which begins with the dotted `path` of the section.
// Pure checks: no file is read and nothing changes.

#include "vorn_cg/agent/contract/request.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vorn_cg::agent::agent_validation::candidate_extraction {

std::optional<std::string> validate_candidate_trajectory_extraction(const CandidateTrajectoryExtractionRequest& section,
                                                                    std::string_view path);
std::optional<std::string> validate_sasa_request(const SasaRequest& sasa, std::string_view path);

}  // namespace vorn_cg::agent::agent_validation::candidate_extraction
