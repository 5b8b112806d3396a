#pragma once
// Execution of a validated coarse-grained agent request: one of three runs (an all-atom source, a
// reference-only trajectory with a GROMACS index mapping, or a SMILES molecule), each mapping onto
// beads, obtaining reference data, tuning when asked and writing its artefacts. Runs emit no events
// and throw CgError with one user-facing message; files written before a failure stay.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/agent/contract/result.hpp"
#include "vorn_cg/agent/execution/runtime.hpp"
#include "vorn_cg/fitting/extraction.hpp"

namespace vorn_cg::agent {

using Clock = std::chrono::steady_clock;

using RunSummary = CgSummary;

struct ReferenceOutcome {
    std::string source_kind;
    bool target_set_available = false;
    std::optional<std::string> mapped_trajectory;
    std::map<std::string, double> metrics;
    std::uint64_t frames_read = 0;
    std::uint64_t frames_written = 0;
    std::optional<std::string> source_path;
    std::string mapped_by;
    ArtifactList artifacts;
};

struct TuningOutcome {
    std::string status;
    std::string method;
    std::string source;
    std::string objective;
    std::string message;
    optimize::OptimizationReport report;
};

// Everything the agent result reports of one successful run.
struct RunOutcome {
    std::string name;
    RunSummary summary;
    std::vector<BeadRecord> beads;
    BeadPairs connections;
    std::vector<nlohmann::json> warnings;
    std::optional<nlohmann::json> mapping_summary;
    ArtifactList artifacts;
    std::optional<ReferenceOutcome> reference;
    std::optional<TuningOutcome> optimization;
    std::uint64_t elapsed_ms = 0;
};

// `parsed`: the SMILES the run maps, already parsed by validation; parsed here when not given.
RunOutcome run_request(const CgRequest& request, Clock::time_point start, const SmilesMolecule* parsed = nullptr);
RunOutcome run_reference_only_request(const CgRequest& request, Clock::time_point start);
RunOutcome run_source_request(const CgRequest& request, Clock::time_point start);

// The result record "vorn-cg.agent.v1" of a run, and its document with members in declared order.
CgResult run_result(const RunOutcome& outcome);
nlohmann::ordered_json result_json(const RunOutcome& outcome);
// `run_request` answered as the result document (a generic value, keys in byte order); its
// default `parsed` is given where the entry declares it (vorn_cg/agent/entry.hpp).
nlohmann::json execute_request(const CgRequest& request, Clock::time_point started,
                               const SmilesMolecule* parsed);

RequestIdentity request_identity(const CgRequest& request);

// ---- reference data

std::optional<BondedTermSet> resolve_reference_term_set(const CgRequest& request);
std::vector<reference::ReferenceMetricSource> resolve_reference_metric_sources(const CgRequest& request);
std::optional<reference::ReferenceTransformConfig> resolve_reference_transform(const CgRequest& request);
reference::ReferenceData load_precomputed_reference(const CgRequest& request, const reference::ReferenceLoadContext& context);
void append_reference_artifacts(ArtifactList& artifacts, const std::vector<reference::ReferenceArtifact>& from);
ReferenceOutcome reference_result_from_data(const reference::ReferenceData& data);

// Atom positions of an XYZ file (Å).
std::vector<std::array<double, 3>> read_xyz_positions(const std::filesystem::path& path);

}  // namespace vorn_cg::agent
