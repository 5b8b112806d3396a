#pragma once
// The topology graph of a finished build: atoms, bonded terms and residues of the built polymer,
// and the residue-graph sections (connections, motifs, rings, ports, caps, conformer choices and
// an alignment path) taken from the compiled plan.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_build/contract.hpp"
#include "vorn_build/plan.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_topology/graph.hpp"

namespace vorn_build::run {

struct GraphInputs {
    std::string request_id;
    const polymer::PolymerBuiltArtifact* polymer = nullptr;
    std::vector<std::string> resolved_sequence;
    const contract::SourceBundle* bundle = nullptr;
    std::string target_mode;
    std::string realization_mode;
    contract::AppliedJunctions applied_junctions;
    std::pair<std::string, std::string> requested_termini;  // head, tail
    const contract::CompiledBuildPlan* plan = nullptr;
    std::optional<vorn_topology::RelaxMetadata> relax;
};

// The whole document; written through the topology graph record, so its reader reads it back.
vorn_topology::TopologyGraph topology_graph_of(const GraphInputs& in);

// The plan's port policies (exposed motif ports of the plan's motif members).
std::vector<vorn_topology::PortPolicy> port_policies_from_plan(
    const contract::CompiledBuildPlan& plan, const std::map<std::string, contract::MotifEntry>& motifs);

// The relaxation record of a relaxation or clean-up report.
vorn_topology::RelaxMetadata relax_metadata_of(const contract::RelaxReport& report);

}  // namespace vorn_build::run
