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
#include "vorn_build/run/run.hpp"
#include "vorn_build/validate.hpp"

namespace vorn_build::run {

using contract::ArtifactRequest;
using contract::ErrorDetail;

using contract::preflight_cache_payload;
using contract::preflight_cache_summary;
using contract::resolve_request_state;
using contract::ResolvedBuildRequest;
using contract::sha256_json_value;

// The resolved output paths as an artefact request.
ArtifactRequest resolved_artifact_request(const ResolvedBuildRequest& resolved);

// The parameter source of a prepared build, or the one error that refuses it.
std::variant<contract::TrainingSourceAssessment, std::vector<ErrorDetail>> assess_parameter_source(
    const PreparedBuildExecution& prepared, const ResolvedBuildRequest& resolved);

// Preflight cache reuse: the recorded digests checked, the cached artefacts copied and rewritten.
// The build manifest holds its paths relative to its own folder: `shared_paths` are the other
// paths it records (source bundle and source files), the same for the cached and the new run.
std::optional<ErrorDetail> verify_cached_artifact_digests(const ArtifactRequest& cached, const nlohmann::json& digests);
std::optional<ErrorDetail> materialize_cached_artifacts(const ArtifactRequest& cached, const ArtifactRequest& requested,
                                                        const std::vector<std::string>& shared_paths = {});

struct CacheHit {
    int exit_code = 0;
    nlohmann::json result;
};
struct CacheMiss {};
// Looks the request up in its preflight cache ("prefer" and "require" only).
std::variant<CacheHit, CacheMiss, ErrorDetail> try_reuse_preflight_artifact_cache(const contract::BuildRequest& request,
                                                                                 const ResolvedBuildRequest& resolved);

// The chain's atom and branch-list budgets, counted from the compiled plan and the training
// residues without building: "E_INVALID_TARGET" at "/target", or nothing when the chain is within
// them or cannot be counted here (a plan or training file that fails is reported by the build).
std::optional<ErrorDetail> graph_budget_error(const contract::BuildRequest& request, const contract::SourceBundle& bundle,
                                              const ResolvedBuildRequest& resolved);

// "W_CHARGE_SCALARS_UNUSED" when the bundle's charge manifest gives head, repeat or tail charges
// that the residues of the sequence (`templates`, the training residue each is made from) do not
// take, naming them and why; nothing otherwise, or when the manifest or the training file cannot
// be read (the build reports those).
std::optional<ErrorDetail> charge_scalar_warning(const ResolvedBuildRequest& resolved, const std::vector<std::string>& templates);
// The same for the sequence the request's compiled plan gives.
std::optional<ErrorDetail> charge_scalar_warning(const contract::BuildRequest& request, const contract::SourceBundle& bundle,
                                                 const ResolvedBuildRequest& resolved);

// The deep preflight build in a private temporary directory that is gone when it returns.
// A built structure with a bond through a ring adds its warning to `warnings`, when given.
std::variant<contract::PreflightSummary, std::vector<ErrorDetail>> preflight_build(
    const contract::BuildRequest& request, const contract::SourceBundle& bundle, const ResolvedBuildRequest& resolved,
    std::vector<ErrorDetail>* warnings = nullptr);

// Runs the request once into the cache entry and writes its record; the updated summary.
std::variant<contract::PreflightCacheSummary, std::vector<ErrorDetail>> materialize_preflight_artifact_cache(
    const contract::BuildRequest& request, const ResolvedBuildRequest& resolved,
    const contract::PreflightSummary& preflight, contract::PreflightCacheSummary summary);

// The whole run: exit code (0 ok, 3 salvaged, 2 refused before building, 4 failed while or after
// building) and the success or error envelope. Never throws.
std::pair<int, nlohmann::json> run_request_json(std::string_view text, bool stream_ndjson);

}  // namespace vorn_build::run

namespace vorn_build::contract {
using run::run_request_json;
}  // namespace vorn_build::contract
