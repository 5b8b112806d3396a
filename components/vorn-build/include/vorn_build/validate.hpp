#pragma once
// Request intake and field-by-field validation of a build request against its source bundle.

#include "vorn_build/contract.hpp"
#include "vorn_build/plan.hpp"
#include "vorn_common/agent/field_rules.hpp"
#include "vorn_common/charge_manifest.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_build::contract {

// Reads a request text (only its first JSON value); a reading fault becomes one
// "E_CONFIG_VALIDATION" error at the pointer of the failing field (none at the top).
Outcome<BuildRequest> parse_json(std::string_view text);
// The keys of a request text that the request's schema does not know, which the reading ignores:
// one "W_UNKNOWN_KEY" warning at each key's pointer, naming the nearest known key.
std::vector<ErrorDetail> unknown_key_warnings(std::string_view text);
// The request's fields that name files or are written into the built files, with the rule each
// obeys; `parse_json` refuses a value that breaks its rule.
std::span<const vorn_common::agent::RuledField> ruled_fields();
// Reads and checks a source bundle file: "E_SOURCE_LOAD", "E_CONFIG_VALIDATION" or
// "E_SOURCE_SCHEMA".
Outcome<SourceBundle> load_bundle(const std::string& path);
// "sha256:" and the 64 lower-case hexadecimal digits of the file's SHA-256; throws
// vorn_pack::PackError (I/O) when the file cannot be read.
std::string sha256_file(const std::string& path);
// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The seed of a build and its policy ("explicit" or "deterministic_default"), or
// "E_MISSING_SEED" for "random_walk" and "ensemble" without a seed.
Outcome<std::pair<std::uint64_t, std::string>> resolve_seed(const BuildRequest& request);
Outcome<std::string> validation_depth(const std::string& depth);
// The canonical cache mode ("off", "record", "prefer", "require") or QC policy ("strict",
// "salvage"), compared byte for byte; anything else is one "E_INVALID_REQUEST" error.
Outcome<std::string> validation_cache_mode(const std::string& mode);
Outcome<std::string> qc_policy(const std::string& policy);
// What a request or a compiled connection takes when it leaves the setting out.
std::string default_qc_policy();
std::string default_layout_mode();
std::string default_ring_mode();
std::string default_torsion_mode();
std::string default_branch_spread();
// "extended" for "extended" and "aligned", "random_walk" for "random_walk" and "ensemble".
Outcome<std::string> base_conformation_mode(const std::string& mode);
// Why a force-field file is only a placeholder; none when it is usable or cannot be read.
std::optional<std::string> forcefield_ref_placeholder_reason(const std::string& path);

// A request as it will be executed: terminal-aware bundles turn a default-termini homopolymer of a
// repeat unit into an explicit sequence with the bundle's terminal tokens at both ends.
struct NormalizedRequest {
    BuildRequest request;
    std::optional<TargetNormalizationSummary> summary;
    std::vector<ErrorDetail> warnings;
};
// Size budgets of one build (the atom budget is the chain builder's kMaxBuiltAtoms). A target is measured before anything is expanded, with saturating
// arithmetic, so a count of any size is refused at once and in constant memory.
inline constexpr std::uint64_t kMaxTargetResidues = 5000;
inline constexpr std::uint64_t kMaxEnsembleSize = 1000;
inline constexpr std::uint64_t kMaxRelaxSteps = 100000;
inline constexpr std::size_t kMaxRequestBytes = 16u << 20;
// At most this many problems are listed; one more entry counts those left out.
inline constexpr std::size_t kMaxReportedErrors = 100;

// The first count of the request that takes its target beyond the residue budget (or its ensemble
// beyond the member budget), as "E_INVALID_TARGET" at the count's JSON pointer; none within budget.
// Each token counts the residues it expands to: one for a unit, a motif's node count for a motif.
std::optional<ErrorDetail> target_budget_error(const BuildRequest& request, const SourceBundle& bundle);

// The normalised copy, or the one error ("E_TERMINAL_SEQUENCE_REQUIRED", "E_INVALID_TARGET").
// The target budget is checked first.
Outcome<NormalizedRequest> normalize_request_for_execution(const BuildRequest& request, const SourceBundle& bundle);

// Whether the bundle names an AMBER topology (".prmtop", any letter case) to transfer bonded
// parameters from; reads no file.
bool topology_transfer_supported(const SourceBundle& bundle);

// Reads a builder charge manifest ("vorn-build.charge-manifest.v1" or
// "vorn-pack.charge-manifest.v1"); throws vorn_pack::PackError.
vorn_common::ChargeManifest load_charge_manifest(const std::string& path);

// Every problem of the request against its bundle, in the fixed order of the check groups;
// empty when the request is valid.
std::vector<ErrorDetail> validate_request(const BuildRequest& request, const SourceBundle& bundle);

// A validated request with everything the run needs decided: seed, output paths, the bundle's
// own paths made usable from the current directory, termini and topology-transfer plan.
struct ResolvedBuildRequest {
    NormalizedBuildRequest normalized_request;
    std::optional<TargetNormalizationSummary> target_normalization;
    ResolvedInputsSummary resolved_inputs;
    std::uint64_t seed = 0;
    std::string seed_policy;
    std::vector<ErrorDetail> warnings;
    std::string source_coordinates;
    std::optional<std::string> source_charge_manifest;
    std::optional<std::string> source_topology;
    std::optional<std::string> source_forcefield_ref;
    std::optional<std::string> source_bundle_digest;
    ResolvedArtifactSummary artifacts;
};

// Resolves a normalised request against its bundle: the field errors (all of them) or the seed
// error when there are any; else the resolved state with `warnings` followed by its own.
std::variant<ResolvedBuildRequest, std::vector<ErrorDetail>> resolve_request_state(
    const BuildRequest& request, const SourceBundle& bundle, std::vector<ErrorDetail> warnings,
    std::optional<TargetNormalizationSummary> normalization);

// The first fault of the files of a resolved request, before anything is written: an input (the
// bundle and the training files it names) that is not a readable regular file ("E_SOURCE_LOAD"),
// an artefact path that names an input by any spelling or link ("E_OUTPUT_COLLISION"), an
// artefact path that cannot be written ("E_OUTPUT_WRITE").
std::optional<ErrorDetail> request_files_error(const BuildRequest& request, const ResolvedBuildRequest& resolved);

// "sha256:" and the digest of the value's compact text (keys in byte order).
std::string sha256_json_value(const nlohmann::json& value);
// The document the preflight cache hashes; the canonical form (`exact` false) hides the
// artefact paths, the cache mode and the cache directory.
nlohmann::json preflight_cache_payload(const NormalizedBuildRequest& request, const ResolvedInputsSummary& inputs, bool exact);
// The request's standing towards the preflight cache; touches no file. Entry paths are given
// only with a cache directory.
PreflightCacheSummary preflight_cache_summary(const NormalizedBuildRequest& request, const ResolvedInputsSummary& inputs,
                                              const std::string& cache_mode, const std::optional<std::string>& cache_dir,
                                              bool reusable, const std::string& state, const std::optional<std::string>& reason);

// The preflight summary of a validation that builds nothing.
PreflightSummary shallow_preflight_summary();

// The validation entry: exit code 0 and the validation envelope, or 2 and the error answer
// (`errors`, `schema_version`, `status` "error", `valid` false, `warnings`). Never throws.
std::pair<int, nlohmann::json> validate_request_json(std::string_view text);

}  // namespace vorn_build::contract
