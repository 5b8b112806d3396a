#pragma once
// The build run: a request turned into a polymer with every artefact, and the preparation it
// shares with the deep preflight build.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_build/contract.hpp"
#include "vorn_build/plan.hpp"
#include "vorn_build/polymer/assess.hpp"
#include "vorn_build/polymer/graph.hpp"

namespace vorn_build::run {

// The plan of a request and the chain builder's node and edge lists, with stage timings.
struct PreparedBuildExecution {
    contract::CompiledBuildPlan plan;
    std::vector<std::string> resolved_sequence;
    contract::AppliedJunctions token_junctions;
    std::string base_conformation_mode;
    std::vector<polymer::GraphNodeSpec> node_specs;
    std::vector<polymer::GraphEdgeSpec> edge_specs;
    std::uint64_t root_node_index = 0;
    std::uint64_t compile_plan_ms = 0;
    std::uint64_t resolve_junctions_ms = 0;
    std::uint64_t prepare_graph_specs_ms = 0;
};

contract::Outcome<PreparedBuildExecution> prepare_build_execution(const contract::BuildRequest& request,
                                                                  const contract::SourceBundle& bundle,
                                                                  std::uint64_t seed);

// The junction atom names of each token, as the training-source assessment reads them.
std::map<std::string, polymer::TokenJunctionNames> token_junction_names(const contract::AppliedJunctions& junctions);

}  // namespace vorn_build::run
