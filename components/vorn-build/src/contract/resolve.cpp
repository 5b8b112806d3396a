// The request as the run will execute it: resolved state, preflight cache identity and the
// validation entry.

#include "vorn_build/contract_json.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_build/run/request.hpp"

#include "quor_core/text_scan.hpp"
#include "vorn_common/relative_path.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_value;
using vorn_pack::agent::shared_contract::to_warning;

std::string default_qc_policy() { return "strict"; }
std::string default_layout_mode() { return "auto"; }
std::string default_ring_mode() { return default_layout_mode(); }
std::string default_torsion_mode() { return "trans"; }
std::string default_branch_spread() { return "even"; }

namespace {

namespace fs = std::filesystem;

constexpr const char* kShallowReason = "geometry/QC preflight skipped because validation.depth=shallow; default validation is deep";

// The default output beside the coordinates: their folder, their stem and `suffix`.
std::string beside_coordinates(const std::string& coordinates, const char* suffix) {
    const fs::path path(coordinates);
    fs::path folder = path.parent_path();
    if (coordinates.empty() || path == path.root_path()) folder = ".";  // no parent at all
    const fs::path name = path.filename();
    std::string stem = name.stem().string();
    if (name.empty() || name == "." || name == ".." || stem.empty() || !quor_core::valid_utf8(stem)) stem = "polymer";
    return quor_core::utf8_lossy((folder / (stem + suffix)).string());
}

// A bundle force field counts when the file exists and is not a placeholder.
bool forcefield_usable(const std::optional<std::string>& path) {
    if (!path) return false;
    std::error_code ec;
    return fs::exists(*path, ec) && !ec && !forcefield_ref_placeholder_reason(*path);
}

std::optional<std::string> digest_of(const std::string& path) {
    try {
        return sha256_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::variant<ResolvedBuildRequest, std::vector<ErrorDetail>> resolve_request_state(
    const BuildRequest& request, const SourceBundle& bundle, std::vector<ErrorDetail> warnings,
    std::optional<TargetNormalizationSummary> normalization) {
    if (auto errors = validate_request(request, bundle); !errors.empty()) return errors;
    const auto seeded = resolve_seed(request);
    if (const auto* e = std::get_if<ErrorDetail>(&seeded)) return std::vector<ErrorDetail>{*e};
    const auto& [seed, seed_policy] = std::get<0>(seeded);

    ResolvedBuildRequest out;
    out.seed = seed;
    out.seed_policy = seed_policy;
    out.target_normalization = std::move(normalization);

    // The bundle's own files, usable from the current directory.
    const std::string& bundle_path = request.source_ref.bundle_path;
    const SourceArtifacts& own = bundle.artifacts;
    auto resolved = [&](const std::optional<std::string>& ref) -> std::optional<std::string> {
        if (!ref) return std::nullopt;
        return vorn_common::resolve_relative_path(bundle_path, *ref);
    };
    out.source_coordinates = vorn_common::resolve_relative_path(bundle_path, own.source_coordinates);
    out.source_charge_manifest = resolved(own.source_charge_manifest);
    out.source_topology = resolved(own.source_topology_ref);
    out.source_forcefield_ref = resolved(own.forcefield_ref);
    const bool forcefield_ok = forcefield_usable(out.source_forcefield_ref);

    // Output paths.
    const ArtifactRequest& asked = request.artifacts;
    const Realization& realization = request.realization;
    const std::string& coordinates = asked.coordinates;
    ResolvedArtifactSummary& paths = out.artifacts;
    paths.coordinates = coordinates;
    if (realization.relax) paths.raw_coordinates = asked.raw_coordinates.value_or(beside_coordinates(coordinates, ".raw.pdb"));
    paths.build_manifest = asked.build_manifest;
    paths.charge_manifest = asked.charge_manifest;
    paths.inpcrd = asked.inpcrd.value_or(beside_coordinates(coordinates, ".inpcrd"));
    paths.topology = asked.topology.value_or(beside_coordinates(coordinates, ".prmtop"));
    paths.topology_graph = asked.topology_graph.value_or(beside_coordinates(coordinates, ".topology.json"));
    if (realization.conformation_mode == "ensemble")
        paths.ensemble_manifest = asked.ensemble_manifest.value_or(beside_coordinates(coordinates, ".ensemble.json"));
    else paths.ensemble_manifest = asked.ensemble_manifest;
    if (forcefield_ok) paths.forcefield_ref = asked.forcefield_ref.value_or(beside_coordinates(coordinates, ".ffxml"));

    // Warnings: those given, then the default termini and a placeholder force field.
    out.warnings = std::move(warnings);
    const TerminiPolicy& termini = request.target.termini;
    if (termini.head == "default")
        out.warnings.push_back(to_warning("W_DEFAULT_TERMINI_RESOLVED", "target.termini.head", "default resolved to source_default"));
    if (termini.tail == "default")
        out.warnings.push_back(to_warning("W_DEFAULT_TERMINI_RESOLVED", "target.termini.tail", "default resolved to source_default"));
    if (out.source_forcefield_ref)
        if (const auto reason = forcefield_ref_placeholder_reason(*out.source_forcefield_ref))
            out.warnings.push_back(to_warning("W_PLACEHOLDER_FORCEFIELD", "/source_ref/bundle_path",
                                              *reason + "; forcefield_ref will not be emitted as a handoff artifact"));

    out.source_bundle_digest = digest_of(bundle_path);

    NormalizedBuildRequest& n = out.normalized_request;
    n.schema_version = kAgentSchema;
    n.request_id = request.request_id;
    n.source_ref = {request.source_ref.bundle_id, bundle_path,
                    request.source_ref.bundle_digest ? request.source_ref.bundle_digest : out.source_bundle_digest};
    n.target = request.target;
    n.realization = {realization.conformation_mode, seed,          seed_policy, realization.alignment_axis,
                     realization.ensemble_size,     realization.relax, realization.qc_policy};
    n.conformer_policy = request.conformer_policy;
    n.port_cap_overrides = request.port_cap_overrides;
    n.artifacts = paths;

    ResolvedInputsSummary& in = out.resolved_inputs;
    in.source_bundle_id = bundle.bundle_id;
    in.source_bundle_path = bundle_path;
    in.source_bundle_digest = out.source_bundle_digest;
    in.target_mode = request.target.mode;
    in.realization_mode = realization.conformation_mode;
    in.validation = {request.validation.depth, "deep", request.validation.cache_mode, request.validation.cache_dir};
    auto policy = [](const std::string& text) { return text == "default" ? std::string("source_default") : text; };
    in.resolved_termini_policy = {policy(termini.head), policy(termini.tail)};
    in.resolved_seed = seed;
    in.seed_policy = seed_policy;
    in.target_normalization = out.target_normalization;
    in.resolved_artifacts = paths;
    in.resolved_source_artifacts = {out.source_coordinates, out.source_charge_manifest, out.source_topology, out.source_forcefield_ref};
    in.topology_transfer.supported = topology_transfer_supported(bundle);
    in.topology_transfer.requested_outputs = {asked.inpcrd.has_value(), asked.topology.has_value()};
    return out;
}

// ------------------------------------------------------------------------------------------
// Preflight cache identity

std::string sha256_json_value(const nlohmann::json& value) { return "sha256:" + sha256_hex(tree_compact_text(value)); }

namespace {

constexpr std::array<const char*, 9> kArtifactKeys{"coordinates",    "raw_coordinates", "build_manifest",
                                                   "charge_manifest", "inpcrd",          "topology",
                                                   "topology_graph", "ensemble_manifest", "forcefield_ref"};

void hide_artifact_paths(nlohmann::json& document, const char* member) {
    const auto it = document.find(member);
    if (it == document.end() || !it->is_object()) return;
    for (const char* key : kArtifactKeys) {
        const auto entry = it->find(key);
        if (entry != it->end() && !entry->is_null()) *entry = std::string("<artifact:") + key + ">";
    }
}

template <class R>
nlohmann::json tree_or_empty(const R& record) {
    try {
        return write_tree(record);
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

}  // namespace

nlohmann::json preflight_cache_payload(const NormalizedBuildRequest& request, const ResolvedInputsSummary& inputs, bool exact) {
    nlohmann::json normalized = tree_or_empty(request);
    nlohmann::json resolved = tree_or_empty(inputs);
    if (!exact) {
        hide_artifact_paths(normalized, "artifacts");
        hide_artifact_paths(resolved, "resolved_artifacts");
        const auto validation = resolved.find("validation");
        if (validation != resolved.end() && validation->is_object()) {
            (*validation)["cache_mode"] = "<cache_mode>";
            (*validation)["cache_dir"] = "<cache_dir>";
        }
    }
    return nlohmann::json{{"contract", "vorn-build-preflight-cache.v1"},
                          {"schema_version", kAgentSchema},
                          {"normalized_request", std::move(normalized)},
                          {"resolved_inputs", std::move(resolved)}};
}

PreflightCacheSummary preflight_cache_summary(const NormalizedBuildRequest& request, const ResolvedInputsSummary& inputs,
                                              const std::string& cache_mode, const std::optional<std::string>& cache_dir,
                                              bool reusable, const std::string& state, const std::optional<std::string>& reason) {
    PreflightCacheSummary out;
    out.request_digest = sha256_json_value(preflight_cache_payload(request, inputs, true));
    out.input_digest = sha256_json_value(preflight_cache_payload(request, inputs, false));
    std::string_view hex = out.input_digest;
    if (hex.starts_with("sha256:")) hex.remove_prefix(7);
    out.cache_key = "vorn-build-preflight-v1:" + std::string(hex);
    if (cache_dir) {
        std::string name = out.cache_key;
        for (char& c : name)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '_';
        const fs::path entry = fs::path(*cache_dir) / name;
        const fs::path dir = entry / "artifacts";
        auto at = [&](const char* file) { return quor_core::utf8_lossy((dir / file).string()); };
        const ResolvedArtifactSummary& resolved = inputs.resolved_artifacts;
        ArtifactRequest paths;
        paths.coordinates = at("coordinates.pdb");
        if (resolved.raw_coordinates) paths.raw_coordinates = at("raw_coordinates.pdb");
        paths.build_manifest = at("build_manifest.json");
        paths.charge_manifest = at("charge_manifest.json");
        paths.inpcrd = at("coordinates.inpcrd");
        if (resolved.topology) paths.topology = at("topology.prmtop");
        paths.topology_graph = at("topology_graph.json");
        if (resolved.ensemble_manifest) paths.ensemble_manifest = at("ensemble_manifest.json");
        if (resolved.forcefield_ref) paths.forcefield_ref = at("forcefield.ffxml");
        out.record_path = quor_core::utf8_lossy((entry / "record.json").string());
        out.artifact_paths = std::move(paths);
    }
    out.cache_mode = cache_mode;
    out.reusable = reusable;
    out.state = state;
    out.reason = reason;
    return out;
}

// ------------------------------------------------------------------------------------------
// Validation entry

PreflightSummary shallow_preflight_summary() {
    PreflightSummary out;
    out.executed = false;
    out.mode = "shallow";
    out.reason = kShallowReason;
    return out;
}

namespace {

nlohmann::json details(const std::vector<ErrorDetail>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : list) out.push_back(to_value(e));
    return out;
}

std::pair<int, nlohmann::json> refused(const std::vector<ErrorDetail>& errors, const std::vector<ErrorDetail>& warnings) {
    return {2, nlohmann::json{{"errors", details(errors)},
                              {"schema_version", kAgentSchema},
                              {"status", "error"},
                              {"valid", false},
                              {"warnings", details(warnings)}}};
}

}  // namespace

std::pair<int, nlohmann::json> validate_request_json(std::string_view text) {
    try {
        auto parsed = parse_json(text);
        if (const auto* e = std::get_if<ErrorDetail>(&parsed)) return refused({*e}, {});
        const BuildRequest& request = std::get<BuildRequest>(parsed);
        auto loaded = load_bundle(request.source_ref.bundle_path);
        if (const auto* e = std::get_if<ErrorDetail>(&loaded)) return refused({*e}, {});
        const SourceBundle& bundle = std::get<SourceBundle>(loaded);
        auto normalized = normalize_request_for_execution(request, bundle);
        if (const auto* e = std::get_if<ErrorDetail>(&normalized)) return refused({*e}, {});
        NormalizedRequest& n = std::get<NormalizedRequest>(normalized);
        const std::vector<ErrorDetail> unknown = unknown_key_warnings(text);
        n.warnings.insert(n.warnings.begin(), unknown.begin(), unknown.end());
        auto state = resolve_request_state(n.request, bundle, std::move(n.warnings), std::move(n.summary));
        if (const auto* errors = std::get_if<std::vector<ErrorDetail>>(&state)) return refused(*errors, {});
        ResolvedBuildRequest& resolved = std::get<ResolvedBuildRequest>(state);
        if (const auto e = request_files_error(n.request, resolved)) return refused({*e}, resolved.warnings);
        const auto depth = validation_depth(n.request.validation.depth);
        if (const auto* e = std::get_if<ErrorDetail>(&depth)) return refused({*e}, resolved.warnings);

        if (auto unused = vorn_build::run::charge_scalar_warning(n.request, bundle, resolved))
            resolved.warnings.push_back(std::move(*unused));
        const auto mode = validation_cache_mode(n.request.validation.cache_mode);
        const std::string cache_mode = std::holds_alternative<std::string>(mode) ? std::get<std::string>(mode) : "off";
        ValidateEnvelope envelope;
        if (std::get<std::string>(depth) == "deep") {
            auto preflight = vorn_build::run::preflight_build(n.request, bundle, resolved, &resolved.warnings);
            if (const auto* errors = std::get_if<std::vector<ErrorDetail>>(&preflight)) return refused(*errors, resolved.warnings);
            envelope.preflight = std::get<PreflightSummary>(std::move(preflight));
            envelope.preflight_cache = preflight_cache_summary(resolved.normalized_request, resolved.resolved_inputs, cache_mode,
                                                               n.request.validation.cache_dir, true,
                                                               cache_mode == "off" ? "disabled" : "ready", std::nullopt);
            if (cache_mode != "off") {
                auto recorded = vorn_build::run::materialize_preflight_artifact_cache(n.request, resolved, envelope.preflight,
                                                                                     envelope.preflight_cache);
                if (const auto* errors = std::get_if<std::vector<ErrorDetail>>(&recorded)) return refused(*errors, resolved.warnings);
                envelope.preflight_cache = std::get<PreflightCacheSummary>(std::move(recorded));
            }
        } else {
            // Nothing is built, but the chain's atoms and branch lists are counted.
            if (auto e = vorn_build::run::graph_budget_error(n.request, bundle, resolved)) return refused({*e}, resolved.warnings);
            envelope.preflight_cache = preflight_cache_summary(resolved.normalized_request, resolved.resolved_inputs, cache_mode,
                                                               n.request.validation.cache_dir, false,
                                                               cache_mode == "off" ? "disabled" : "not_recorded",
                                                               "shallow_validation");
            envelope.preflight = shallow_preflight_summary();
        }
        envelope.normalized_request = std::move(resolved.normalized_request);
        envelope.resolved_inputs = std::move(resolved.resolved_inputs);
        envelope.warnings = std::move(resolved.warnings);
        return {0, write_tree(envelope)};
    } catch (const std::exception& e) {
        // Writing can refuse text that is not UTF-8; nothing else throws here.
        return refused({to_error("E_INTERNAL", std::nullopt, e.what())}, {});
    }
}

}  // namespace vorn_build::contract
