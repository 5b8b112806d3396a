#pragma once
// Loading a polymer build hand-off: the builder's build manifest ("vorn-build.manifest.v1"), its
// artefact paths resolved against the manifest's folder (a path the request gives wins), and its
// topology graph read and checked against the manifest.

#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/agent/shared_contract.hpp"

#include <vorn_common/charge_manifest.hpp>
#include <vorn_topology/graph.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace vorn_pack::agent {

struct LoadedPolymerBuildHandoff {
    std::string manifest_path;  // as the request gives it
    nlohmann::json manifest;
    vorn_common::NumberTexts manifest_texts;  // the manifest's floats as written, for its integers
    std::string coordinates;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> forcefield_ref;
    std::optional<vorn_topology::TopologyGraph> graph;
};

// The loaded hand-off, or one error whose path lies under /polymer_build.
std::variant<LoadedPolymerBuildHandoff, shared_contract::ErrorDetail> load_polymer_build_handoff(const PolymerBuildArtifactRef& ref);

// A builder charge manifest ("vorn-build.charge-manifest.v1" or "vorn-pack.charge-manifest.v1");
// PackError: io when unreadable, parse when malformed, invalid config for another version.
vorn_common::ChargeManifest load_charge_manifest(const std::string& path);

}  // namespace vorn_pack::agent
