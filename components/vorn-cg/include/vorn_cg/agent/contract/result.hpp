#pragma once
// The documents a coarse-grained agent run hands back: the result `CgResult` with its summary,
// beads, artefacts, reference and tuning outcome, and the progress event `CgEvent`. Written only:
// as text a record keeps its declared key order (the event line), as a generic value every
// object's keys are sorted (the returned result). An absent optional member is left out, except
// the event's `name`, which is written as null.

#include "vorn_cg/agent/contract/request.hpp"
#include "vorn_cg/fitting/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn_cg::agent {

struct CgSummary {
    std::string input_mode;
    std::string mapping_mode;
    std::optional<std::uint64_t> aa_atom_count;
    std::uint64_t cg_bead_count = 0;
    std::optional<std::uint64_t> mapped_residue_count;
    std::vector<std::string> optimized_terms;
    std::optional<std::string> optimization_source;
};

struct CgBead {
    std::uint64_t index = 0;
    std::string name;
    std::vector<std::uint64_t> atom_indices;
    std::vector<std::string> features;
    std::int32_t formal_charge = 0;
};

struct CgArtifact {
    std::string path;
    std::string kind;
};

struct CgReferenceMetadata {
    std::uint64_t frames_read = 0;
    std::uint64_t frames_written = 0;
    std::optional<std::string> source_path;
    std::string mapped_by;
};

struct CgReferenceResult {
    std::string source_kind;
    bool target_set_available = false;
    std::optional<std::string> mapped_trajectory;
    std::map<std::string, double> metrics;  // a non-finite value is written as null
    CgReferenceMetadata metadata;
    std::vector<CgArtifact> artifacts;
};

struct ParameterTuningResult {
    std::string status;
    std::string method;  // "bo" is reported as "bayesian_optimization"
    std::string source;
    std::string objective;
    std::string message;
    std::optional<optimize::OptimizationReport> report;
};

struct CgResult {
    std::string schema_version = kAgentSchemaVersion;
    std::string status = "ok";
    std::int32_t exit_code = 0;
    std::string name;
    CgSummary summary;
    std::uint64_t bead_count = 0;
    std::vector<CgBead> beads;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> connections;
    std::vector<nlohmann::json> warnings;  // left out when empty
    std::optional<nlohmann::json> mapping_summary;
    std::vector<CgArtifact> artifacts;
    std::map<std::string, std::string> artifact_paths;
    std::optional<CgReferenceResult> reference;
    std::optional<ParameterTuningResult> optimization;
    std::uint64_t elapsed_ms = 0;
};

struct CgEvent {
    std::string schema_version = kAgentSchemaVersion;
    std::string event;  // "operation_started", "operation_complete" or "error"
    std::string message;
    std::optional<std::string> name;  // written as null when absent
};

// Kind to path, keys in byte order; of several artefacts of one kind the last one listed wins.
std::map<std::string, std::string> artifact_paths(const std::vector<CgArtifact>& artifacts);

// The request's input mode: the source's kind, "trajectory_ndx_reference", "repeat_smiles",
// "smiles" or "unknown", the first that applies.
std::string input_mode(const CgRequest& request);

// The result as a generic value (keys sorted at every level).
nlohmann::json result_json(const CgResult& result);
nlohmann::json tuning_result_json(const ParameterTuningResult& result);
// The event as one compact line of text, keys in declared order, without a line feed.
std::string event_line(const CgEvent& event);

vorn_common::RecordDescriber<CgSummary> describe_record;
vorn_common::RecordDescriber<CgBead> describe_record;
vorn_common::RecordDescriber<CgArtifact> describe_record;
vorn_common::RecordDescriber<CgReferenceMetadata> describe_record;
vorn_common::RecordDescriber<CgReferenceResult> describe_record;
vorn_common::RecordDescriber<ParameterTuningResult> describe_record;
vorn_common::RecordDescriber<CgResult> describe_record;
vorn_common::RecordDescriber<CgEvent> describe_record;

}  // namespace vorn_cg::agent
