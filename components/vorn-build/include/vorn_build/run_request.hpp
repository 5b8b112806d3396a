#pragma once
// The end-to-end build run, its progress events, the deep preflight build and the preflight
// artefact cache (key, record, reuse).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_build/contract.hpp"
#include "vorn_build/run.hpp"

namespace vorn_build::run {

using contract::ArtifactRequest;
using contract::ErrorDetail;

// A request resolved for validation and the run: seed, every output path, the bundle's artefact
// paths usable from the current directory, and the warnings so far.
struct ResolvedBuildRequest {
    contract::NormalizedBuildRequest normalized_request;
    std::optional<contract::TargetNormalizationSummary> target_normalization;
    contract::ResolvedInputsSummary resolved_inputs;
    std::uint64_t seed = 0;
    std::string seed_policy;
    std::vector<ErrorDetail> warnings;
    std::string source_coordinates;
    std::optional<std::string> source_charge_manifest;
    std::optional<std::string> source_topology;
    std::optional<std::string> source_forcefield_ref;
    std::optional<std::string> source_bundle_digest;
    contract::ResolvedArtifactSummary artifacts;
};

std::variant<ResolvedBuildRequest, std::vector<ErrorDetail>> resolve_request_state(
    const contract::BuildRequest& request, const contract::SourceBundle& bundle, std::vector<ErrorDetail> warnings,
    std::optional<contract::TargetNormalizationSummary> normalization);

// The resolved output paths as an artefact request.
ArtifactRequest resolved_artifact_request(const ResolvedBuildRequest& resolved);

// One progress event as its compact line (keys in the event's order), and its emission on
// standard error when streaming is on.
void emit(const std::string& line, bool stream);

// The parameter source of a prepared build, or the one error that refuses it.
std::variant<contract::TrainingSourceAssessment, std::vector<ErrorDetail>> assess_parameter_source(
    const PreparedBuildExecution& prepared, const ResolvedBuildRequest& resolved);

// Preflight cache: digest of a JSON value, the hashed payload, and the summary of one request.
std::string sha256_json_value(const nlohmann::json& value);
nlohmann::json preflight_cache_payload(const contract::NormalizedBuildRequest& request,
                                       const contract::ResolvedInputsSummary& inputs, bool exact);
contract::PreflightCacheSummary preflight_cache_summary(const contract::NormalizedBuildRequest& request,
                                                        const contract::ResolvedInputsSummary& inputs,
                                                        const std::string& cache_mode,
                                                        const std::optional<std::string>& cache_dir, bool reusable,
                                                        const std::string& state,
                                                        const std::optional<std::string>& reason);

std::optional<ErrorDetail> verify_cached_artifact_digests(const ArtifactRequest& cached, const nlohmann::json& digests);
std::optional<ErrorDetail> materialize_cached_artifacts(const ArtifactRequest& cached, const ArtifactRequest& requested);

struct CacheHit {
    int exit_code = 0;
    nlohmann::json result;
};
struct CacheMiss {};
// Looks the request up in its preflight cache ("prefer" and "require" only).
std::variant<CacheHit, CacheMiss, ErrorDetail> try_reuse_preflight_artifact_cache(const contract::BuildRequest& request,
                                                                                 const ResolvedBuildRequest& resolved);

// The deep preflight build in a private temporary directory that is gone when it returns.
std::variant<contract::PreflightSummary, std::vector<ErrorDetail>> preflight_build(
    const contract::BuildRequest& request, const contract::SourceBundle& bundle, const ResolvedBuildRequest& resolved);

// Runs the request once into the cache entry and writes its record; the updated summary.
std::variant<contract::PreflightCacheSummary, std::vector<ErrorDetail>> materialize_preflight_artifact_cache(
    const contract::BuildRequest& request, const ResolvedBuildRequest& resolved,
    const contract::PreflightSummary& preflight, contract::PreflightCacheSummary summary);

// The whole run: exit code (0 ok, 3 salvaged, 2 refused before building, 4 failed while or after
// building) and the success or error envelope. Never throws.
std::pair<int, nlohmann::json> run_request_json(std::string_view text, bool stream_ndjson);

}  // namespace vorn_build::run
