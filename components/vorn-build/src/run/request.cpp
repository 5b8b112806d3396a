// The build run, its events, the deep preflight build and the preflight artefact cache.

#include "vorn_build/run/request.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <variant>

#include "quor_core/text_scan.hpp"
#include "vorn_build/contract_json.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/spring.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/run/artifacts.hpp"
#include "vorn_build/run/graph.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/relative_path.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/amber_coordinates.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_build::run {

namespace fs = std::filesystem;
namespace c = contract;
using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_warning;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr const char* kCacheRecordSchema = "vorn-build.preflight-cache.v1";
constexpr const char* kArtifactKeys[] = {"coordinates", "raw_coordinates", "build_manifest",
                                         "charge_manifest", "inpcrd", "topology",
                                         "topology_graph", "ensemble_manifest", "forcefield_ref"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t ms_since(Clock::time_point since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000000u;
}

// A path as text, bytes that are not UTF-8 replaced.
std::string path_text(const fs::path& p) {
    const std::string raw = p.string();
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto ch = static_cast<unsigned char>(raw[i]);
        const std::size_t len = ch < 0x80 ? 1 : (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xE ? 3 : (ch >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        out += ok ? raw.substr(i, len) : std::string("\xEF\xBF\xBD");
        i += ok ? len : 1;
    }
    return out;
}

std::optional<std::string> read_text(const std::string& path, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes text as one staged output, replacing the file; the operating system's error text on failure.
std::optional<std::string> write_text(const std::string& path, const std::string& text) {
    try {
        vorn_common::write_output_file(path, text);
    } catch (const vorn_common::FileError& e) {
        return e.reason();
    }
    return std::nullopt;
}

// Makes the folders writing to `path` passes through (where a link points, for a link into a
// folder not made yet), so that the path reaches the file it names.
void make_parent(const std::string& path) {
    try {
        vorn_common::make_output_folders(path);
    } catch (const vorn_common::FileError&) {
        // The write that follows fails and names the file.
    }
}

// The outputs of one run, each written to a scratch file beside its target and put in place
// together once the last one is whole (`StagedOutputs`): a run that fails part-way leaves the
// files of an earlier run as they were and none of its own. Until then a target's content is read
// (charges read back, digests) from its scratch file, and errors name the target.
class RunOutputs {
public:
    // The file to write `target` into; the failure names the target under `pointer`.
    std::variant<std::string, ErrorDetail> file(const std::string& target, const std::optional<std::string>& pointer) {
        try {
            std::string scratch = staged_.stage(target).string();
            scratch_[target] = scratch;
            pointer_[target] = pointer;
            return scratch;
        } catch (const vorn_common::FileError& e) {
            return to_error("E_OUTPUT_WRITE", pointer, e.what());
        }
    }
    std::optional<ErrorDetail> write(const std::string& target, const std::string& text, const std::optional<std::string>& pointer) {
        auto scratch = file(target, pointer);
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
        const std::string& path = std::get<std::string>(scratch);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (out) out.flush();
        if (!out) return to_error("E_OUTPUT_WRITE", pointer, target + ": " + std::error_code(errno ? errno : EIO, std::generic_category()).message());
        return std::nullopt;
    }
    // A writer given the scratch file `scratch` for `staged_target` wrote `written` instead (a
    // chain the PDB columns cannot hold goes to mmCIF): that file becomes the output `target`.
    std::variant<std::string, ErrorDetail> retarget(const std::string& staged_target, const std::string& written,
                                                    const std::string& target, const std::optional<std::string>& pointer) {
        try {
            std::string moved = staged_.retarget(scratch_.at(staged_target), written, target).string();
            scratch_.erase(staged_target);
            scratch_[target] = moved;
            pointer_[target] = pointer;
            return moved;
        } catch (const vorn_common::FileError& e) {
            return to_error("E_OUTPUT_WRITE", pointer, e.what());
        }
    }
    // Where the content of `target` is now: its scratch file while it is staged.
    std::string current(const std::string& target) const {
        const auto it = scratch_.find(target);
        return it == scratch_.end() ? target : it->second;
    }
    std::optional<std::string> current(const std::optional<std::string>& target) const {
        return target ? std::optional<std::string>(current(*target)) : std::nullopt;
    }
    ArtifactRequest current(ArtifactRequest a) const {
        for (std::string* p : {&a.coordinates, &a.build_manifest, &a.charge_manifest}) *p = current(*p);
        for (std::optional<std::string>* p : {&a.raw_coordinates, &a.inpcrd, &a.topology, &a.topology_graph, &a.ensemble_manifest,
                                              &a.forcefield_ref})
            *p = current(*p);
        return a;
    }
    // A writer's message names the file it wrote: the scratch name is shown as the target's.
    std::string named(std::string message) const {
        for (const auto& [target, scratch] : scratch_)
            for (std::size_t at = message.find(scratch); at != std::string::npos; at = message.find(scratch, at + target.size()))
                message.replace(at, scratch.size(), target);
        return message;
    }
    // Puts every staged file in place; a failure is reported under the field of the file that
    // failed (`pointer` where none is known).
    std::optional<ErrorDetail> commit(const std::optional<std::string>& pointer) {
        try {
            staged_.commit();
            scratch_.clear();
        } catch (const vorn_common::FileError& e) {
            std::optional<std::string> field = pointer;
            for (const auto& [target, at] : pointer_)
                if (at && vorn_common::same_file(target, e.path())) field = at;
            return to_error("E_OUTPUT_WRITE", field, e.what());
        }
        return std::nullopt;
    }

private:
    vorn_common::StagedOutputs staged_;
    std::map<std::string, std::string> scratch_;
    std::map<std::string, std::optional<std::string>> pointer_;  // the request field of each target
};

std::string pretty(const Json& value) {
    try {
        return c::tree_pretty_text(value) + "\n";
    } catch (...) {
        return "{}\n";
    }
}

Json artifacts_json(const ArtifactRequest& a) {
    try {
        return c::write_tree(a);
    } catch (...) {
        return Json::object();
    }
}

// ---- events ---------------------------------------------------------------------------------

std::string quoted(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Events {
    std::string request_id;
    bool stream = false;

    void send(const std::string& rest) const {
        if (!stream) return;
        emit("{\"event\":" + rest, true);
    }
    void simple(const char* event) const { send(quoted(event) + ",\"request_id\":" + quoted(request_id) + "}"); }
    void with(const char* event, const std::string& fields) const {
        send(quoted(event) + ",\"request_id\":" + quoted(request_id) + "," + fields + "}");
    }
    void phase(const char* event, const char* phase) const { with(event, "\"phase\":" + quoted(phase)); }
    void failed(const ErrorDetail& error, const std::optional<c::FailureDiagnostics>& diagnostics) const {
        std::string fields = "\"error\":" + c::write_compact(error);
        if (diagnostics) fields += ",\"diagnostics\":" + c::write_compact(*diagnostics);
        with("run_failed", fields);
    }
    void completed(const ArtifactRequest& artifacts) const {
        with("run_completed", "\"artifacts\":" + c::write_compact(artifacts));
    }
};

std::pair<int, Json> error_result(const std::string& request_id, std::vector<ErrorDetail> errors,
                                  std::vector<ErrorDetail> warnings = {},
                                  std::optional<c::FailureDiagnostics> diagnostics = std::nullopt, int code = 4) {
    c::ErrorEnvelope e;
    e.request_id = request_id;
    e.errors = std::move(errors);
    e.warnings = std::move(warnings);
    e.failure_diagnostics = std::move(diagnostics);
    return {code, c::write_tree(e)};
}

// Debug notation of an optional path: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& path) {
    if (!path) return "None";
    std::string out = "Some(\"";
    for (char ch : *path) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\")";
}

}  // namespace

void emit(const std::string& line, bool stream) {
    if (!stream) return;
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---- request state ----------------------------------------------------------------------------

ArtifactRequest resolved_artifact_request(const ResolvedBuildRequest& resolved) {
    const auto& a = resolved.artifacts;
    return {a.coordinates,    a.raw_coordinates,   a.build_manifest,    a.charge_manifest, a.inpcrd,
            a.topology,       a.topology_graph,    a.ensemble_manifest, a.forcefield_ref};
}

// ---- parameter source -------------------------------------------------------------------------

std::variant<c::TrainingSourceAssessment, std::vector<ErrorDetail>> assess_parameter_source(
    const PreparedBuildExecution& prepared, const ResolvedBuildRequest& resolved) {
    c::TrainingSourceAssessment a;
    try {
        a = polymer::assess_training_source(resolved.source_coordinates, resolved.source_charge_manifest,
                                            resolved.source_topology, resolved.source_forcefield_ref,
                                            prepared.node_specs, token_junction_names(prepared.token_junctions));
    } catch (const vorn_pack::PackError& e) {
        return std::vector<ErrorDetail>{to_error("E_SOURCE_GEOMETRY", "/source_ref/bundle_path", e.what())};
    }
    if (a.parameter_source == "rejected") {
        std::string message = "training source is unreliable and no trusted fallback parameter source is available";
        if (!a.reasons.empty()) {
            message = "training source is unreliable: ";
            for (std::size_t i = 0; i < a.reasons.size(); ++i) message += (i ? ", " : "") + a.reasons[i];
        }
        return std::vector<ErrorDetail>{to_error("E_SOURCE_UNRELIABLE", "/source_ref/bundle_path", message)};
    }
    return a;
}

// ---- preflight cache --------------------------------------------------------------------------

std::optional<ErrorDetail> verify_cached_artifact_digests(const ArtifactRequest& cached, const Json& digests) {
    if (!digests.is_object()) return std::nullopt;
    for (const auto& [key, path] : artifact_path_map(cached)) {
        const auto it = digests.find(key);
        if (it == digests.end() || !it->is_string()) continue;
        std::string actual;
        try {
            actual = c::sha256_file(path);
        } catch (const vorn_pack::PackError& e) {
            return to_error("E_PREFLIGHT_CACHE", "artifact_digests." + key,
                            "failed to hash cached artifact '" + path + "': " + e.what());
        }
        if (actual != it->get<std::string>())
            return to_error("E_PREFLIGHT_CACHE", "artifact_digests." + key, "cached artifact digest mismatch for '" + key + "'");
    }
    return std::nullopt;
}

std::optional<ErrorDetail> materialize_cached_artifacts(const ArtifactRequest& cached, const ArtifactRequest& requested,
                                                        const std::vector<std::string>& shared_paths) {
    const auto from = artifact_path_map(cached);
    const auto to = artifact_path_map(requested);
    RunOutputs outputs;
    std::map<std::string, std::string> rename;
    for (const auto& [key, path] : from)
        if (const auto it = to.find(key); it != to.end()) rename[path] = it->second;
    // The same renaming in the form the build manifests hold: relative to each manifest's folder.
    std::map<std::string, std::string> manifest_rename;
    if (const auto f = from.find("build_manifest"), t = to.find("build_manifest"); f != from.end() && t != to.end()) {
        const auto in_old = [&](const std::string& p) { return vorn_common::relative_to_document(f->second, p); };
        const auto in_new = [&](const std::string& p) { return vorn_common::relative_to_document(t->second, p); };
        for (const std::string& p : shared_paths) manifest_rename[in_old(p)] = in_new(p);
        for (const auto& [old_path, new_path] : rename) manifest_rename[in_old(old_path)] = in_new(new_path);
    }
    const auto parent_of = [](const std::string& r, const std::string& error_path) -> std::optional<ErrorDetail> {
        fs::path parent = fs::path(r).parent_path();
        if (parent.empty()) parent = ".";
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return to_error("E_OUTPUT_WRITE", error_path, "failed to create output parent for '" + r + "': " + ec.message());
        return std::nullopt;
    };
    for (const char* key : {"coordinates", "raw_coordinates", "inpcrd", "topology", "forcefield_ref"}) {
        const auto f = from.find(key);
        const auto t = to.find(key);
        if (f == from.end() || t == to.end()) continue;
        const std::string where = std::string("/artifacts/") + key;
        std::error_code ec;
        if (!fs::exists(f->second, ec) || ec)
            return to_error("E_PREFLIGHT_CACHE", where, "cached artifact '" + f->second + "' is missing");
        if (auto e = parent_of(t->second, where)) return e;
        if (fs::equivalent(f->second, t->second, ec)) continue;
        auto scratch = outputs.file(t->second, where);
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
        fs::copy_file(f->second, std::get<std::string>(scratch), fs::copy_options::overwrite_existing, ec);
        if (ec)
            return to_error("E_OUTPUT_WRITE", where,
                            "failed to copy cached artifact '" + f->second + "' to '" + t->second + "': " + ec.message());
    }
    for (const char* key : {"topology_graph", "ensemble_manifest", "charge_manifest", "build_manifest"}) {
        const auto f = from.find(key);
        const auto t = to.find(key);
        if (f == from.end() || t == to.end()) continue;
        const std::string where = std::string("/artifacts/") + key;
        const bool manifest = std::string_view(key) == "build_manifest";
        Json digests;
        if (manifest) digests = artifact_digests_value(outputs.current(requested));
        std::string reason;
        const auto text = read_text(f->second, reason);
        if (!text)
            return to_error("E_PREFLIGHT_CACHE", where, "failed to read cached JSON artifact '" + f->second + "': " + reason);
        Json value;
        try {
            value = Json::parse(*text);
        } catch (const std::exception& e) {
            return to_error("E_PREFLIGHT_CACHE", where, "cached JSON artifact '" + f->second + "' is invalid: " + e.what());
        }
        replace_json_path_strings(value, manifest ? manifest_rename : rename);
        if (manifest && value.is_object()) value["artifact_digests"] = digests;
        if (auto e = parent_of(t->second, where)) return e;
        if (auto failure = outputs.write(t->second, pretty(value), where)) {
            failure->message = "failed to write cached JSON artifact '" + t->second + "': " + failure->message;
            return failure;
        }
    }
    // The copies are put in place together once every one is whole.
    return outputs.commit(std::nullopt);
}

std::variant<CacheHit, CacheMiss, ErrorDetail> try_reuse_preflight_artifact_cache(const c::BuildRequest& request,
                                                                                 const ResolvedBuildRequest& resolved) {
    auto mode = c::validation_cache_mode(request.validation.cache_mode);
    if (auto* e = std::get_if<ErrorDetail>(&mode)) return *e;
    const std::string cache_mode = std::get<std::string>(mode);
    if (cache_mode != "prefer" && cache_mode != "require") return CacheMiss{};
    const auto summary = preflight_cache_summary(resolved.normalized_request, resolved.resolved_inputs, cache_mode,
                                                 request.validation.cache_dir, true, "lookup", std::nullopt);
    if (!summary.record_path) return CacheMiss{};
    const std::string& record_path = *summary.record_path;
    std::error_code ec;
    if (!fs::exists(record_path, ec) || ec) return CacheMiss{};
    std::string reason;
    const auto text = read_text(record_path, reason);
    if (!text)
        return to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                        "failed to read preflight cache record '" + record_path + "': " + reason);
    Json record;
    try {
        record = Json::parse(*text);
    } catch (const std::exception& e) {
        return to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                        "invalid preflight cache record '" + record_path + "': " + e.what());
    }
    const auto text_equal = [&](const char* key, const std::string& expected) {
        return record.is_object() && record.contains(key) && record[key].is_string() &&
               record[key].get<std::string>() == expected;
    };
    if (!text_equal("schema_version", kCacheRecordSchema) || !text_equal("cache_key", summary.cache_key) ||
        !text_equal("input_digest", summary.input_digest))
        return CacheMiss{};
    ArtifactRequest cached;
    try {
        cached = c::read_artifact_request(record.contains("artifacts") ? record["artifacts"] : Json::object());
    } catch (const std::exception& e) {
        return to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                        std::string("preflight cache record has invalid artifacts: ") + e.what());
    }
    if (auto e = verify_cached_artifact_digests(cached, record.value("artifact_digests", Json()))) return *e;
    const ArtifactRequest requested = resolved_artifact_request(resolved);
    std::vector<std::string> shared_paths = {request.source_ref.bundle_path, resolved.source_coordinates};
    for (const auto& path : {resolved.source_charge_manifest, resolved.source_topology, resolved.source_forcefield_ref})
        if (path) shared_paths.push_back(*path);
    if (auto e = materialize_cached_artifacts(cached, requested, shared_paths)) return *e;
    if (!record.contains("run_result"))
        return to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir", "preflight cache record is missing run_result");

    std::map<std::string, std::string> rename;
    const auto to = artifact_path_map(requested);
    for (const auto& [key, path] : artifact_path_map(cached))
        if (const auto it = to.find(key); it != to.end()) rename[path] = it->second;
    Json result = record["run_result"];
    replace_json_path_strings(result, rename);
    if (result.is_object()) {
        result["artifacts"] = artifacts_json(requested);
        const auto warning = to_warning("W_PREFLIGHT_CACHE_HIT", "/validation/cache_dir",
                                        "reused preflight artifact cache '" + record_path + "'");
        if (!result.contains("warnings")) result["warnings"] = Json::array();
        if (result["warnings"].is_array()) result["warnings"].push_back(c::write_tree(warning));
    }
    const bool salvaged = result.is_object() && result.contains("status") && result["status"] == "salvaged";
    return CacheHit{salvaged ? 3 : 0, std::move(result)};
}

// ---- one built member ---------------------------------------------------------------------------

namespace {

struct Member {
    std::string coordinates;
    std::string coordinates_file;  // where they are written until the run's outputs are put in place
    std::optional<std::string> raw;
    polymer::PolymerBuiltArtifact polymer;
    std::optional<c::RelaxReport> cleanup;
    std::optional<c::RelaxReport> relax;
    std::uint64_t seed = 0;
};

// Copies the staged structure to the member's raw debug path. A staged mmCIF (a chain the PDB
// columns cannot hold) goes to the raw path's mmCIF name, which the member then names.
// The copy is one of the run's outputs, put in place with them.
std::optional<ErrorDetail> copy_raw_coordinates(const fs::path& staged, Member& m, RunOutputs& outputs) {
    std::string target = *m.raw;
    if (staged.extension() == ".cif" && fs::path(target).extension() != ".cif") target = vorn_structure::fallback_mmcif_path(target);
    auto scratch = outputs.file(target, "/artifacts/raw_coordinates");
    if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
    std::error_code ec;
    fs::copy_file(staged, std::get<std::string>(scratch), fs::copy_options::overwrite_existing, ec);
    if (ec)
        return to_error("E_OUTPUT_WRITE", "/artifacts/raw_coordinates",
                        "failed to write raw debug coordinates '" + target + "': " + ec.message());
    m.raw = target;
    return std::nullopt;
}

std::vector<std::array<float, 3>> positions_of(const polymer::PolymerBuiltArtifact& p) {
    std::vector<std::array<float, 3>> out;
    out.reserve(p.output.atoms.size());
    for (const auto& a : p.output.atoms) out.push_back(a.position);
    return out;
}

std::string stereo_mode(const c::BuildRequest& request) {
    const std::string& m = request.target.stereochemistry.mode;
    return m == "inherit" || m.empty() ? std::string("training") : m;
}

}  // namespace

// ---- budgets without a build ------------------------------------------------------------------------

std::optional<ErrorDetail> graph_budget_error(const c::BuildRequest& request, const c::SourceBundle& bundle,
                                              const ResolvedBuildRequest& resolved) {
    auto prepared = prepare_build_execution(request, bundle, resolved.seed);
    if (!std::holds_alternative<PreparedBuildExecution>(prepared)) return std::nullopt;
    const auto& p = std::get<PreparedBuildExecution>(prepared);
    try {
        if (auto problem = polymer::polymer_graph_budget_problem(resolved.source_coordinates, p.node_specs, p.edge_specs,
                                                                 p.root_node_index))
            return to_error("E_INVALID_TARGET", "/target", *problem);
    } catch (const vorn_pack::PackError&) {
    }
    return std::nullopt;
}

// ---- deep preflight build --------------------------------------------------------------------------

std::variant<c::PreflightSummary, std::vector<ErrorDetail>> preflight_build(const c::BuildRequest& request,
                                                                           const c::SourceBundle& bundle,
                                                                           const ResolvedBuildRequest& resolved,
                                                                           std::vector<ErrorDetail>* warnings) {
    using Errors = std::vector<ErrorDetail>;
    auto prepared_or = prepare_build_execution(request, bundle, resolved.seed);
    if (auto* e = std::get_if<ErrorDetail>(&prepared_or)) return Errors{*e};
    auto& prepared = std::get<PreparedBuildExecution>(prepared_or);
    auto assessed = assess_parameter_source(prepared, resolved);
    if (auto* e = std::get_if<Errors>(&assessed)) return *e;
    const auto& assessment = std::get<c::TrainingSourceAssessment>(assessed);

    c::PreflightSummary s;
    s.base_conformation_mode = prepared.base_conformation_mode;
    s.target_residue_count = prepared.plan.nodes.size();
    s.applied_junctions = prepared.token_junctions;
    s.timings_ms.compile_plan = prepared.compile_plan_ms;
    s.timings_ms.resolve_junctions = prepared.resolve_junctions_ms;
    s.timings_ms.prepare_graph_specs = prepared.prepare_graph_specs_ms;
    s.parameter_source_decision = assessment;
    if (assessment.parameter_source != "synthetic_pdb") {
        s.executed = false;
        s.mode = "deep";
        s.reason = "geometry/QC preflight skipped because training source was marked '" + assessment.quality +
                   "' and fallback parameter source '" + assessment.parameter_source + "' was selected";
        s.overlap_status = c::overlap_status_summary(nullptr, std::nullopt, std::nullopt);
        return s;
    }

    std::string id;
    for (char ch : request.request_id)
        id += ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) ? ch : '_';
    // One underscore per character: continuation bytes of a multi-byte character add none.
    std::string name;
    for (std::size_t i = 0; i < request.request_id.size(); ++i)
        if ((static_cast<unsigned char>(request.request_id[i]) & 0xC0) != 0x80) name += id[i];
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    // The system's temporary directory as named, made below if it is missing; a name that is not
    // a directory fails at creation with the operating system's text rather than as an exception.
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path temp_root = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    const fs::path dir = temp_root / ("vorn_build_preflight_" + name + "_" + std::to_string(::getpid()) +
                                                      "_" + std::to_string(ns));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Errors{to_error("E_OUTPUT_WRITE", std::nullopt, vorn_common::shown_path(dir) + ": " + ec.message())};
    const auto cleanup_dir = [&] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    };
    // The folder goes on every way out, a failure the handlers below do not turn into errors (an
    // interrupted build) too.
    struct RemoveOnExit {
        const fs::path& dir;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } remove_on_exit{dir};

    auto clock = Clock::now();
    polymer::PolymerBuiltArtifact built;
    try {
        built = polymer::build_polymer_graph(resolved.source_coordinates, bundle.training_context.training_oligomer_n,
                                             prepared.node_specs, prepared.edge_specs, prepared.root_node_index,
                                             prepared.base_conformation_mode, stereo_mode(request), resolved.seed,
                                             !request.realization.relax, path_text(dir / "preflight_coordinates.pdb"));
    } catch (const vorn_pack::PackError& e) {
        cleanup_dir();
        return Errors{to_error("E_SOURCE_GEOMETRY", "/source_ref/bundle_path", std::string("preflight build failed: ") + e.what())};
    }
    s.timings_ms.build_graph = ms_since(clock);
    const auto before = positions_of(built);
    const auto plan = polymer::graph_spring_plan(prepared.edge_specs, prepared.root_node_index, prepared.node_specs.size());
    std::optional<c::RelaxReport> cleanup, relax;
    try {
        auto outcome = polymer::run_internal_cleanup_pipeline(built, plan, request.realization.conformation_mode);
        cleanup = outcome.report;
        s.timings_ms.solver_cleanup = outcome.elapsed_ms;
        if (request.realization.relax) {
            clock = Clock::now();
            relax = polymer::relax_built_output(built.output, plan, *request.realization.relax,
                                                path_text(dir / "preflight_raw_coordinates.pdb"), built.centroid_step);
            s.timings_ms.user_relax = ms_since(clock);
            built.qc_report = polymer::recompute_build_qc_report(built.output, built.qc_context);
            polymer::restore_stereo_centres(built);
        }
        auto synthetic = polymer::run_synthetic_topology_cleanup_stage(built, resolved.source_coordinates,
                                                                       resolved.source_charge_manifest);
        s.timings_ms.solver_cleanup = saturating_add(s.timings_ms.solver_cleanup, synthetic.elapsed_ms);
        if (synthetic.report)
            cleanup = cleanup ? c::merge_relax_report_with_followup_stage(*cleanup, *synthetic.report, before,
                                                                          positions_of(built))
                              : *synthetic.report;
        polymer::ensure_stereo_centres_hold(built);
        polymer::ensure_build_qc_passes(built.qc_report);
    } catch (const vorn_pack::PackError& e) {
        cleanup_dir();
        return Errors{to_error("E_SOURCE_GEOMETRY", "/source_ref/bundle_path",
                               std::string("preflight QC failed after synthetic topology cleanup: ") + e.what())};
    }
    s.executed = true;
    s.qc = built.qc_report;
    s.solver = built.solver_report;
    s.solver_cleanup = cleanup;
    s.relax = relax;
    s.overlap_status = c::overlap_status_summary(&built.output, cleanup, relax);
    if (warnings)
        if (auto w = ring_piercing_warning(built.output, polymer::find_bonds_through_rings(built.output)))
            warnings->push_back(std::move(*w));
    cleanup_dir();
    return s;
}

std::variant<c::PreflightCacheSummary, std::vector<ErrorDetail>> materialize_preflight_artifact_cache(
    const c::BuildRequest& request, const ResolvedBuildRequest& resolved, const c::PreflightSummary& preflight,
    c::PreflightCacheSummary summary) {
    using Errors = std::vector<ErrorDetail>;
    if (!summary.artifact_paths || !summary.record_path) return summary;
    c::BuildRequest cache_request = request;
    cache_request.validation.cache_mode = "off";
    cache_request.validation.cache_dir.reset();
    cache_request.artifacts = *summary.artifact_paths;
    std::string text;
    try {
        text = c::write_compact(cache_request);
    } catch (const std::exception& e) {
        return Errors{to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                               std::string("failed to serialize cache build request: ") + e.what())};
    }
    auto [code, result] = run_request_json(text, false);
    if (code != 0)
        return Errors{to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                               "failed to materialize preflight artifact cache: " + c::tree_compact_text(result))};
    ArtifactRequest written;
    try {
        written = c::read_artifact_request(result.contains("artifacts") ? result["artifacts"] : Json::object());
    } catch (const std::exception& e) {
        return Errors{to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                               std::string("cached run did not return a valid artifact contract: ") + e.what())};
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json record = {{"artifact_digests", artifact_digests_value(written)},
                   {"artifacts", artifacts_json(written)},
                   {"cache_key", summary.cache_key},
                   {"created_unix_seconds", secs < 0 ? 0 : static_cast<std::uint64_t>(secs)},
                   {"input_digest", summary.input_digest},
                   {"normalized_request", c::write_tree(resolved.normalized_request)},
                   {"preflight", c::write_tree(preflight)},
                   {"request_digest", summary.request_digest},
                   {"resolved_inputs", c::write_tree(resolved.resolved_inputs)},
                   {"run_result", result},
                   {"schema_version", kCacheRecordSchema}};
    const fs::path parent = fs::path(*summary.record_path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Errors{to_error("E_OUTPUT_WRITE", "/validation/cache_dir", ec.message())};
    }
    if (auto failure = write_text(*summary.record_path, pretty(record)))
        return Errors{to_error("E_OUTPUT_WRITE", "/validation/cache_dir", *failure)};
    summary.state = "written";
    summary.artifact_paths = written;
    return summary;
}

// ---- the run ---------------------------------------------------------------------------------------

namespace {

struct RunState {
    Clock::time_point start;
    Events events;
    std::vector<ErrorDetail> warnings;
    bool salvaged = false;
    c::BuildPhaseTimingsMs timings;
};

// Repeat and residue counts of the summaries.
struct Counts {
    std::uint64_t n_repeat = 0;
    std::optional<std::uint64_t> n_repeat_requested;
    std::uint64_t requested_total_residues = 0, middle = 0, terminal = 0, total_repeat = 0, total_residues = 0;
};

Counts counts_of(const std::optional<c::TargetNormalizationSummary>& n, std::uint64_t repeats) {
    Counts k;
    k.total_residues = repeats;
    if (!n) {
        k.n_repeat = k.requested_total_residues = k.middle = k.total_repeat = repeats;
        return k;
    }
    const std::uint64_t seq = n->sequence.size();
    k.n_repeat = k.requested_total_residues = seq;
    k.n_repeat_requested = n->requested_n_repeat ? n->requested_n_repeat : n->requested_total_units;
    k.middle = k.total_repeat = n->resolved_repeat_units;
    k.terminal = seq > n->resolved_repeat_units ? seq - n->resolved_repeat_units : 0;
    return k;
}

std::string transfer_mode(TopologyRoute route) {
    switch (route) {
        case TopologyRoute::transfer: return "residue_filtered_with_bonds";
        case TopologyRoute::forcefield: return "forcefield_ref";
        case TopologyRoute::synthetic: return "synthetic_uff_like";
        default: return "none";
    }
}

}  // namespace

namespace {

std::pair<int, Json> run_request(std::string_view text, bool stream) {
    RunState st;
    st.start = Clock::now();
    auto parsed = c::parse_json(text);
    if (auto* e = std::get_if<ErrorDetail>(&parsed)) return error_result("vorn-build", {*e}, {}, std::nullopt, 2);
    const c::BuildRequest original = std::get<c::BuildRequest>(std::move(parsed));
    st.events = {original.request_id, stream};
    const Events& ev = st.events;
    const std::string& id = original.request_id;
    ev.simple("run_started");

    auto loaded = c::load_bundle(original.source_ref.bundle_path);
    if (auto* e = std::get_if<ErrorDetail>(&loaded)) {
        ev.failed(*e, std::nullopt);
        return error_result(id, {*e}, {}, std::nullopt, 2);
    }
    const c::SourceBundle bundle = std::get<c::SourceBundle>(std::move(loaded));
    auto normalized = c::normalize_request_for_execution(original, bundle);
    if (auto* e = std::get_if<ErrorDetail>(&normalized)) {
        ev.failed(*e, std::nullopt);
        return error_result(id, {*e}, {}, std::nullopt, 2);
    }
    auto& norm = std::get<c::NormalizedRequest>(normalized);
    const c::BuildRequest& request = norm.request;
    auto resolved_or = resolve_request_state(request, bundle, norm.warnings, norm.summary);
    if (auto* errors = std::get_if<std::vector<ErrorDetail>>(&resolved_or)) {
        ev.failed(errors->front(), std::nullopt);
        return error_result(id, *errors, {}, std::nullopt, 2);
    }
    const ResolvedBuildRequest resolved = std::get<ResolvedBuildRequest>(std::move(resolved_or));
    if (auto e = c::request_files_error(request, resolved)) {
        ev.failed(*e, std::nullopt);
        return error_result(id, {*e}, {}, std::nullopt, e->code == "E_OUTPUT_WRITE" ? 4 : 2);
    }
    ev.with("source_loaded", "\"training_oligomer_n\":" + std::to_string(bundle.training_context.training_oligomer_n) +
                                 ",\"bundle_id\":" + quoted(bundle.bundle_id));

    // Preflight cache reuse.
    {
        auto outcome = try_reuse_preflight_artifact_cache(request, resolved);
        const auto mode = c::validation_cache_mode(request.validation.cache_mode);
        const bool require = std::holds_alternative<std::string>(mode) && std::get<std::string>(mode) == "require";
        if (auto* hit = std::get_if<CacheHit>(&outcome)) {
            const Json& arts = hit->result.is_object() && hit->result.contains("artifacts") ? hit->result["artifacts"] : Json();
            if (arts.is_object() && arts.contains("build_manifest") && arts["build_manifest"].is_string())
                ev.with("manifest_written", "\"path\":" + quoted(arts["build_manifest"].get<std::string>()));
            try {
                ev.completed(c::read_artifact_request(arts));
            } catch (...) {
            }
            return {hit->exit_code, std::move(hit->result)};
        }
        if (auto* failure = std::get_if<ErrorDetail>(&outcome)) {
            if (require) {
                ev.failed(*failure, std::nullopt);
                return error_result(id, {*failure});
            }
            st.warnings.push_back(to_warning("W_PREFLIGHT_CACHE_MISS", "/validation/cache_dir", failure->message));
        } else if (require) {
            const auto again = preflight_cache_summary(resolved.normalized_request, resolved.resolved_inputs, "require",
                                                       request.validation.cache_dir, true, "lookup", std::nullopt);
            const auto error = to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                                        "required preflight artifact cache was not found or did not match this request; "
                                        "expected record_path=" +
                                            debug_optional(again.record_path) + " input_digest=" + again.input_digest);
            ev.failed(error, std::nullopt);
            return error_result(id, {error});
        }
    }
    ev.phase("phase_started", "chain_growth");

    auto prepared_or = prepare_build_execution(request, bundle, resolved.seed);
    if (auto* e = std::get_if<ErrorDetail>(&prepared_or)) return error_result(id, {*e}, {}, std::nullopt, 2);
    PreparedBuildExecution prepared = std::get<PreparedBuildExecution>(std::move(prepared_or));
    st.timings.compile_plan = prepared.compile_plan_ms;
    st.timings.resolve_junctions = prepared.resolve_junctions_ms;
    st.timings.prepare_graph_specs = prepared.prepare_graph_specs_ms;
    auto assessed = assess_parameter_source(prepared, resolved);
    if (auto* errors = std::get_if<std::vector<ErrorDetail>>(&assessed)) {
        ev.failed(errors->front(), std::nullopt);
        return error_result(id, *errors, {}, std::nullopt, 2);
    }
    const c::TrainingSourceAssessment assessment = std::get<c::TrainingSourceAssessment>(assessed);
    const bool synthetic_source = assessment.parameter_source == "synthetic_pdb";
    const auto policy = c::qc_policy(request.realization.qc_policy);
    const bool salvage_mode = std::holds_alternative<std::string>(policy) && std::get<std::string>(policy) == "salvage";
    const std::uint64_t repeats = prepared.plan.nodes.size();
    const std::string& mode = request.realization.conformation_mode;
    ev.with("chain_growth_started", "\"target_repeats\":" + std::to_string(repeats) + ",\"conformation_mode\":" +
                                        quoted(mode) + ",\"seed\":" + std::to_string(resolved.seed));

    const std::string stereo = stereo_mode(request);
    std::vector<ErrorDetail> warnings = resolved.warnings;
    warnings.insert(warnings.end(), st.warnings.begin(), st.warnings.end());
    const std::size_t count = mode == "ensemble" ? std::max<std::uint64_t>(1, request.realization.ensemble_size.value_or(4)) : 1;
    const auto& arts = resolved.artifacts;
    const auto plan = polymer::graph_spring_plan(prepared.edge_specs, prepared.root_node_index, prepared.node_specs.size());
    const auto& junctions = prepared.token_junctions;
    std::vector<Member> members;
    // Every artefact of the run, staged and put in place together at the end. The raw debug
    // coordinates are staged on their own: a build or QC stage that fails reports them retained
    // for recovery and puts them in place, while a failed write leaves nothing of the run.
    RunOutputs outputs, raw_files;
    const auto keep_raw = [&] { (void)raw_files.commit(std::nullopt); };

    // A stage that fails on the file system (its recovery copy beside the coordinates cut by a
    // full disk or a limit on file size) failed a write, not the build: the output error, naming
    // the file, under the coordinates the copy belongs to.
    const auto write_failure = [&](const vorn_pack::PackError& e) -> std::optional<ErrorDetail> {
        if (e.kind() != vorn_pack::PackError::Kind::Io) return std::nullopt;
        return to_error("E_OUTPUT_WRITE", "/artifacts/coordinates", outputs.named(e.what()));
    };
    for (std::size_t i = 0; i < count; ++i) {
        Member m;
        m.coordinates = member_path(count, i, arts.coordinates);
        if (arts.raw_coordinates) m.raw = member_path(count, i, *arts.raw_coordinates);
        m.seed = member_seed(resolved.seed, i);
        const fs::path staged = polymer::stage_polymer_output_path(m.coordinates);
        auto clock = Clock::now();
        try {
            m.polymer = polymer::build_polymer_graph(resolved.source_coordinates, bundle.training_context.training_oligomer_n,
                                                     prepared.node_specs, prepared.edge_specs, prepared.root_node_index,
                                                     prepared.base_conformation_mode, stereo, m.seed, false, m.coordinates);
        } catch (const vorn_pack::PackError& e) {
            st.timings.build_graph = saturating_add(st.timings.build_graph, ms_since(clock));
            if (auto failed = write_failure(e)) return error_result(id, {*failed});
            const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
            std::optional<std::string> raw_copy;
            std::error_code ec;
            const fs::path staged_cif = vorn_structure::fallback_mmcif_path(path_text(staged));
            const fs::path written = fs::exists(staged, ec) ? staged : staged_cif;
            if (m.raw && fs::exists(written, ec)) {
                if (auto failed = copy_raw_coordinates(written, m, raw_files)) return error_result(id, {*failed});
                raw_copy = m.raw;
                keep_raw();
            }
            auto d = failure_diagnostics("build_graph", nullptr, junctions,
                                         c::overlap_status_summary(nullptr, std::nullopt, std::nullopt), std::nullopt, raw_copy);
            ev.failed(error, d);
            return error_result(id, {error}, {}, d);
        }
        st.timings.build_graph = saturating_add(st.timings.build_graph, ms_since(clock));
        // A tacticity asked for that some backbone centres cannot take is said, not passed over.
        if (const auto& unset = m.polymer.unset_stereo_centres;
            !unset.empty() && (stereo == "isotactic" || stereo == "syndiotactic" || stereo == "atactic") && i == 0) {
            const auto& a = m.polymer.output.atoms[unset.front()];
            warnings.push_back(to_warning(
                "W_TACTICITY_NOT_APPLIED", "/target/stereochemistry/mode",
                std::to_string(unset.size()) + " backbone stereocentre(s) cannot take the " + stereo +
                    " tacticity: a side group is bonded back into the chain, so the centre cannot be inverted on its own; they keep "
                    "the sense they are built with; first atom " +
                    std::to_string(unset.front() + 1) + " (" + std::string(quor_core::trim_white_space(a.name)) + " of residue " +
                    std::to_string(a.resid) + ")"));
        }
        const auto before = positions_of(m.polymer);
        const std::string staged_text = path_text(m.polymer.staged_structure_path);

        // Marks the solver report of a QC failure that the run lets through.
        const auto mark = [&](const std::string& failure) {
            if (m.polymer.solver_report) {
                m.polymer.solver_report->termination_reason = "qc_failed";
                m.polymer.solver_report->hard_fail_reason = failure;
            }
        };
        try {
            auto outcome = polymer::run_internal_cleanup_pipeline(m.polymer, plan, mode);
            m.cleanup = outcome.report;
            st.timings.solver_cleanup = saturating_add(st.timings.solver_cleanup, outcome.elapsed_ms);
        } catch (const vorn_pack::PackError& e) {
            if (auto failed = write_failure(e)) return error_result(id, {*failed});
            const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
            auto d = failure_diagnostics("solver_cleanup", &m.polymer.qc_report, junctions,
                                         c::overlap_status_summary(&m.polymer.output, std::nullopt, std::nullopt),
                                         staged_text, m.raw);
            ev.failed(error, d);
            keep_raw();
            return error_result(id, {error}, {}, d);
        }
        if (m.cleanup && !synthetic_source) {
            try {
                polymer::ensure_build_qc_passes(m.polymer.qc_report);
            } catch (const vorn_pack::PackError& e) {
                mark(e.what());
                if (!request.realization.relax) warnings.push_back(source_fallback_qc_warning(assessment.parameter_source, e.what()));
            }
        }
        if (request.realization.relax) {
            if (m.raw)
                if (auto failed = copy_raw_coordinates(m.polymer.staged_structure_path, m, raw_files)) return error_result(id, {*failed});
            clock = Clock::now();
            try {
                m.relax = polymer::relax_built_output(m.polymer.output, plan, *request.realization.relax, m.raw,
                                                      m.polymer.centroid_step);
            } catch (const vorn_pack::PackError& e) {
                if (auto failed = write_failure(e)) return error_result(id, {*failed});
                const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
                auto d = failure_diagnostics("user_relax", &m.polymer.qc_report, junctions,
                                             c::overlap_status_summary(&m.polymer.output, m.cleanup, std::nullopt),
                                             staged_text, m.raw);
                ev.failed(error, d);
                keep_raw();
                return error_result(id, {error}, {}, d);
            }
            st.timings.user_relax = saturating_add(st.timings.user_relax, ms_since(clock));
            m.polymer.qc_report = polymer::recompute_build_qc_report(m.polymer.output, m.polymer.qc_context);
            polymer::restore_stereo_centres(m.polymer);
            if (!synthetic_source) {
                try {
                    polymer::ensure_build_qc_passes(m.polymer.qc_report);
                } catch (const vorn_pack::PackError& e) {
                    mark(e.what());
                    warnings.push_back(source_fallback_qc_warning(assessment.parameter_source, e.what()));
                }
            }
        }
        if (mode == "aligned")
            rotate_output_along_axis(m.polymer.output.atoms, request.realization.alignment_axis.value_or("z"));
        // The final build check: a structure that fails it is refused with the diagnostics of `phase`,
        // or salvaged with a warning in salvage mode.
        const auto final_check = [&](const char* phase) -> std::optional<std::pair<int, Json>> {
            try {
                // On the coordinates as written: every stereocentre a stage inverted is mirrored
                // back, and one that cannot be is a failed check like a clash.
                polymer::ensure_stereo_centres_hold(m.polymer);
                polymer::ensure_build_qc_passes(m.polymer.qc_report);
            } catch (const vorn_pack::PackError& e) {
                mark(e.what());
                const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
                if (!salvage_mode) {
                    auto d = failure_diagnostics(phase, &m.polymer.qc_report, junctions,
                                                 c::overlap_status_summary(&m.polymer.output, m.cleanup, m.relax),
                                                 staged_text, m.raw);
                    ev.failed(error, d);
                    keep_raw();
                    return error_result(id, {error}, qc_failure_warnings(staged_text, m.raw), d);
                }
                warnings.push_back(salvage_warning(e.what()));
                st.salvaged = true;
            }
            return std::nullopt;
        };
        if (synthetic_source) {
            try {
                auto stage = polymer::run_synthetic_topology_cleanup_stage(m.polymer, resolved.source_coordinates,
                                                                           resolved.source_charge_manifest);
                st.timings.solver_cleanup = saturating_add(st.timings.solver_cleanup, stage.elapsed_ms);
                if (stage.skip_warning) warnings.push_back(to_warning("W_SYNTHETIC_CLEANUP", std::nullopt, *stage.skip_warning));
                if (stage.report)
                    m.cleanup = m.cleanup ? c::merge_relax_report_with_followup_stage(*m.cleanup, *stage.report, before,
                                                                                      positions_of(m.polymer))
                                          : *stage.report;
            } catch (const vorn_pack::PackError& e) {
                if (auto failed = write_failure(e)) return error_result(id, {*failed});
                const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
                ev.failed(error, std::nullopt);
                return error_result(id, {error});
            }
            if (auto refused = final_check("synthetic_topology_cleanup")) return std::move(*refused);
        }
        if (!synthetic_source) {
            // The fallback routes take the same final verdict as the synthetic one: whatever the
            // earlier stages let through, a structure that fails the check is refused or salvaged.
            m.polymer.qc_report = polymer::recompute_build_qc_report(m.polymer.output, m.polymer.qc_context);
            if (auto refused = final_check(request.realization.relax ? "user_relax" : m.cleanup ? "solver_cleanup" : "build_graph"))
                return std::move(*refused);
        }
        // The staged copy and the member's coordinates; a chain the PDB columns cannot hold is
        // written as mmCIF, and the member then names the file written.
        // The staged copy is the recovery copy the guide names: written in place, not staged.
        for (const std::string& path : {path_text(staged), m.coordinates}) {
            clock = Clock::now();
            const bool recovery = path != m.coordinates;
            std::string file = path;
            if (recovery) {
                make_parent(path);
            } else {
                auto scratch = outputs.file(path, "/artifacts/coordinates");
                if (auto* e = std::get_if<ErrorDetail>(&scratch)) return error_result(id, {*e});
                file = std::get<std::string>(scratch);
            }
            try {
                const std::string written = polymer::write_polymer_pdb(m.polymer.output, file);
                if (!recovery) {
                    m.coordinates_file = written;
                    if (written != file) {
                        // mmCIF in place of a PDB the columns cannot hold, under the mmCIF name.
                        const std::string cif = vorn_structure::fallback_mmcif_path(m.coordinates);
                        auto moved = outputs.retarget(m.coordinates, written, cif, "/artifacts/coordinates");
                        if (auto* e = std::get_if<ErrorDetail>(&moved)) return error_result(id, {*e});
                        m.coordinates = cif;
                        m.coordinates_file = std::get<std::string>(moved);
                    }
                }
            } catch (const std::exception& e) {
                if (!recovery) {
                    // A fallback mmCIF cut part-way beside the scratch file is not left either.
                    std::error_code ec;
                    const std::string cif = vorn_structure::fallback_mmcif_path(file);
                    if (cif != file) fs::remove(cif, ec);
                }
                return error_result(id, {to_error("E_OUTPUT_WRITE", "/artifacts/coordinates", outputs.named(e.what()))});
            }
            st.timings.artifact_write = saturating_add(st.timings.artifact_write, ms_since(clock));
        }
        members.push_back(std::move(m));
    }

    // ---- parameter stage, charges and the manifest ----
    const Member& primary = members.front();
    const auto& built = primary.polymer;
    // The paths the run reports: the resolved ones, optional kinds only when the request names them.
    ArtifactRequest requested = resolved_artifact_request(resolved);
    const auto named = [](const std::optional<std::string>& asked, std::optional<std::string>& path) {
        if (!asked) path.reset();
    };
    named(request.artifacts.raw_coordinates, requested.raw_coordinates);
    named(request.artifacts.topology, requested.topology);
    named(request.artifacts.ensemble_manifest, requested.ensemble_manifest);
    named(request.artifacts.forcefield_ref, requested.forcefield_ref);
    // A chain written as mmCIF (longer than the PDB columns) is reported under the file written.
    const auto as_written = [](const std::string& asked, const std::string& member) {
        return fs::path(member).extension() == ".cif" && fs::path(asked).extension() != ".cif"
                   ? vorn_structure::fallback_mmcif_path(asked)
                   : asked;
    };
    const std::string coordinates_out = as_written(arts.coordinates, primary.coordinates);
    const std::string solute_path = coordinates_out != arts.coordinates ? coordinates_out : request.artifacts.coordinates;
    requested.coordinates = coordinates_out;
    std::optional<std::string> raw_out = request.artifacts.raw_coordinates;
    if (raw_out && primary.raw) raw_out = as_written(*raw_out, *primary.raw);
    if (requested.raw_coordinates && primary.raw) requested.raw_coordinates = as_written(*requested.raw_coordinates, *primary.raw);
    const auto timed = [&](auto&& fn) {
        const auto clock = Clock::now();
        auto r = fn();
        st.timings.artifact_write = saturating_add(st.timings.artifact_write, ms_since(clock));
        return r;
    };
    std::optional<ErrorDetail> failure;

    if (primary.coordinates != coordinates_out) {
        failure = timed([&]() -> std::optional<ErrorDetail> {
            auto scratch = outputs.file(coordinates_out, "/artifacts/coordinates");
            if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
            std::error_code ec;
            fs::copy_file(primary.coordinates_file, std::get<std::string>(scratch), fs::copy_options::overwrite_existing, ec);
            if (ec) return to_error("E_OUTPUT_WRITE", "/artifacts/coordinates", coordinates_out + ": " + ec.message());
            return std::nullopt;
        });
        if (failure) return error_result(id, {*failure});
    }
    // The topology graph is written once the topology is: its atoms carry the topology's charges.
    const auto write_graph = [&](const std::vector<float>& charges) {
        return timed([&]() -> std::optional<ErrorDetail> {
            std::optional<vorn_topology::RelaxMetadata> relax_record;
            if (primary.relax) relax_record = relax_metadata_of(*primary.relax);
            else if (primary.cleanup) relax_record = relax_metadata_of(*primary.cleanup);
            auto graph = topology_graph_of({id, &built, prepared.resolved_sequence, &bundle, request.target.mode, mode,
                                            junctions, {request.target.termini.head, request.target.termini.tail},
                                            &prepared.plan, relax_record});
            if (charges.size() == graph.atoms.size())
                for (std::size_t i = 0; i < charges.size(); ++i) graph.atoms[i].charge_e = charges[i];
            auto scratch = outputs.file(arts.topology_graph, "/artifacts/topology_graph");
            if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
            try {
                vorn_topology::write_topology_graph_file(graph, std::get<std::string>(scratch));
            } catch (const std::system_error& e) {
                return to_error("E_OUTPUT_WRITE", "/artifacts/topology_graph", arts.topology_graph + ": " + e.code().message());
            }
            return std::nullopt;
        });
    };
    if (count != 1) {
        failure = timed([&]() -> std::optional<ErrorDetail> {
            const std::string path = request.artifacts.ensemble_manifest.value_or(default_ensemble_manifest_path(arts.coordinates));
            Json paths = Json::array();
            for (const auto& m : members) paths.push_back(m.coordinates);
            const Json doc = {{"member_count", count},
                              {"member_paths", paths},
                              {"request_id", id},
                              {"schema_version", "vorn-build.ensemble-manifest.v1"},
                              {"shared_artifacts",
                               {{"charge_manifest", arts.charge_manifest},
                                {"topology", request.artifacts.topology ? Json(*arts.topology) : Json(nullptr)},
                                {"topology_graph", arts.topology_graph}}}};
            return outputs.write(path, pretty(doc), "/artifacts/ensemble_manifest");
        });
        if (failure) return error_result(id, {*failure});
    }
    failure = timed([&]() -> std::optional<ErrorDetail> {
        auto scratch = outputs.file(arts.inpcrd, "/artifacts/inpcrd");
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
        try {
            vorn_structure::write_amber_inpcrd(built.output, std::get<std::string>(scratch), 1.0f);
        } catch (const std::exception& e) {
            return to_error("E_OUTPUT_WRITE", "/artifacts/inpcrd", outputs.named(e.what()));
        }
        return std::nullopt;
    });
    if (failure) return error_result(id, {*failure});

    TopologyRoute route = TopologyRoute::none;
    std::optional<float> forcefield_charge;
    if (request.artifacts.topology) {
        failure = timed([&]() -> std::optional<ErrorDetail> {
            auto scratch = outputs.file(*arts.topology, "/artifacts/topology");
            if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
            const std::string out = std::get<std::string>(scratch);
            try {
                if (assessment.parameter_source == "forcefield_ref") {
                    if (!resolved.source_forcefield_ref)
                        return to_error("E_OUTPUT_WRITE", "/artifacts/topology",
                                        "forcefield fallback was selected but no forcefield_ref is resolved");
                    forcefield_charge = polymer::write_polymer_prmtop_from_ffxml(
                        built, resolved.source_coordinates, resolved.source_charge_manifest, *resolved.source_forcefield_ref, out);
                    route = TopologyRoute::forcefield;
                } else if (assessment.parameter_source == "source_topology_ref") {
                    if (!resolved.source_topology)
                        return to_error("E_OUTPUT_WRITE", "/artifacts/topology",
                                        "source topology fallback was selected but no source_topology_ref is resolved");
                    polymer::write_polymer_prmtop_from_source(built, *resolved.source_topology, out);
                    route = TopologyRoute::transfer;
                } else {
                    polymer::write_polymer_prmtop_synthetic_uff_like(built, resolved.source_coordinates,
                                                                     resolved.source_charge_manifest, out);
                    route = TopologyRoute::synthetic;
                }
            } catch (const std::exception& e) {
                return to_error("E_OUTPUT_WRITE", "/artifacts/topology", outputs.named(e.what()));
            }
            return std::nullopt;
        });
        if (failure) return error_result(id, {*failure});
    }
    if (resolved.source_forcefield_ref && request.artifacts.forcefield_ref && arts.forcefield_ref) {
        failure = timed([&]() -> std::optional<ErrorDetail> {
            auto scratch = outputs.file(*arts.forcefield_ref, "/artifacts/forcefield_ref");
            if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
            auto copied = copy_forcefield_artifact(*resolved.source_forcefield_ref, std::get<std::string>(scratch));
            if (copied) copied->message = outputs.named(copied->message);
            return copied;
        });
        if (failure) return error_result(id, {*failure});
    }
    ev.with("chain_growth_progress", "\"completed_repeats\":" + std::to_string(repeats) + ",\"target_repeats\":" +
                                         std::to_string(repeats) + ",\"progress_pct\":100.0");
    ev.with("chain_growth_completed",
            "\"target_repeats\":" + std::to_string(repeats) + ",\"elapsed_ms\":" + std::to_string(ms_since(st.start)));

    std::optional<float> net_charge;
    std::string derivation = "unavailable";
    try {
        if (resolved.source_charge_manifest) {
            vorn_common::ChargeManifest manifest;
            try {
                manifest = c::load_charge_manifest(*resolved.source_charge_manifest);
            } catch (...) {
                return error_result(id, {to_error("E_CHARGE_HANDOFF", std::nullopt, "failed to load source charge manifest")});
            }
            const auto charge = polymer::compute_sequence_polymer_net_charge_from_source(
                manifest, resolved.source_coordinates, built.residue_templates, bundle.training_context.training_oligomer_n);
            derivation = "source_bundle_transfer";
            if (charge) {
                net_charge = charge->second;
                if (!charge->first.empty()) derivation = charge->first;
            }
        } else if (bundle.artifacts.source_topology_ref) {
            const std::string prmtop =
                vorn_common::resolve_relative_path(request.source_ref.bundle_path, *bundle.artifacts.source_topology_ref);
            const auto charge = polymer::compute_sequence_polymer_net_charge_from_prmtop(
                resolved.source_coordinates, built.residue_templates, prmtop, bundle.training_context.training_oligomer_n);
            derivation = "prmtop.total_charge";
            if (charge) {
                net_charge = charge->second;
                if (!charge->first.empty()) derivation = charge->first;
            }
        } else if (route == TopologyRoute::forcefield) {
            net_charge = forcefield_charge;
            derivation = "forcefield_ref.atom_charges";
        }
    } catch (const std::exception& e) {
        return error_result(id, {to_error("E_CHARGE_HANDOFF", std::nullopt, e.what())});
    }

    // The charge manifest describes the topology written beside it: its net charge is the sum of
    // the written charges. The synthetic route writes 0 on every atom the charge manifest gives
    // no charge: all zeros there are placeholders, not a charge model, so no net charge is
    // claimed for them. The training topology and the force field are charge models of their
    // own, and their charges count as given, zero included (a united-atom polyethylene).
    std::vector<float> topology_charges;
    if (route != TopologyRoute::none && arts.topology) {
        try {
            const std::vector<float> charges = vorn_structure::read_prmtop_atom_charges(outputs.current(*arts.topology));
            topology_charges = charges;
            double sum = 0.0;
            for (float q : charges) sum += q;
            if (route == TopologyRoute::synthetic &&
                std::all_of(charges.begin(), charges.end(), [](float q) { return q == 0.0f; })) {
                net_charge.reset();
                derivation = "topology_placeholder_zero_charges";
            } else if (!net_charge || !(std::abs(*net_charge - sum) <= 1e-3)) {
                net_charge = static_cast<float>(sum);
                derivation = "topology.atom_charges";
            }
        } catch (const std::exception& e) {
            return error_result(id, {to_error("E_CHARGE_HANDOFF", "/artifacts/topology",
                                              std::string("failed to read back the written topology's charges: ") + e.what())});
        }
    }

    failure = write_graph(topology_charges);
    if (failure) return error_result(id, {*failure});

    const std::string acceptance = acceptance_state(st.salvaged);
    const auto piercings = polymer::find_bonds_through_rings(built.output);
    if (auto w = ring_piercing_warning(built.output, piercings)) warnings.push_back(std::move(*w));
    const auto handoff = handoff_level_and_limitations(route, request.artifacts.forcefield_ref.has_value(),
                                                       net_charge.has_value(), st.salvaged, assessment.quality, mode,
                                                       request.target.mode, built.qc_report,
                                                       polymer::count_straight_bond_angles(built.output), piercings.size());
    failure = timed([&]() -> std::optional<ErrorDetail> {
        const Json doc = {
            {"atom_count", built.output.atoms.size()},
            {"charge_derivation", derivation},
            {"forcefield_ref", request.artifacts.forcefield_ref ? Json(*request.artifacts.forcefield_ref) : Json(nullptr)},
            {"net_charge_e", net_charge ? Json(static_cast<double>(*net_charge)) : Json(nullptr)},
            {"schema_version", "vorn-build.charge-manifest.v1"},
            {"solute_path", solute_path},
            {"source_topology_ref",
             bundle.artifacts.source_topology_ref ? Json(*bundle.artifacts.source_topology_ref) : Json(nullptr)},
            {"target_topology_ref", request.artifacts.topology ? Json(*request.artifacts.topology) : Json(nullptr)}};
        return outputs.write(arts.charge_manifest, pretty(doc), "/artifacts/charge_manifest");
    });
    if (failure) return error_result(id, {*failure});

    // Digests use the requested optional paths only.
    const Json digest_json = artifact_digests_value(outputs.current(requested));
    c::BuildArtifactDigests digests;
    const auto digest = [&](const char* key) -> std::optional<std::string> {
        return digest_json[key].is_string() ? std::optional<std::string>(digest_json[key].get<std::string>()) : std::nullopt;
    };
    digests = {digest("coordinates"), digest("raw_coordinates"), digest("charge_manifest"), digest("inpcrd"),
               digest("topology"),    digest("topology_graph"),  digest("ensemble_manifest"), digest("forcefield_ref")};

    const Counts k = counts_of(resolved.target_normalization, repeats);
    const auto overlap = c::overlap_status_summary(&built.output, primary.cleanup, primary.relax);
    c::BuildManifestSchema manifest;
    manifest.request_id = id;
    manifest.normalized_request = resolved.normalized_request;
    manifest.resolved_inputs = resolved.resolved_inputs;
    manifest.source_bundle = {bundle.bundle_id, request.source_ref.bundle_path, resolved.source_bundle_digest,
                              bundle.training_context};
    manifest.target = request.target;
    manifest.realization = {mode, resolved.seed, resolved.seed_policy, request.realization.relax, request.realization.qc_policy};
    manifest.artifacts = {coordinates_out, raw_out, arts.charge_manifest, arts.inpcrd,
                          request.artifacts.topology, arts.topology_graph, request.artifacts.ensemble_manifest,
                          request.artifacts.forcefield_ref};
    manifest.artifact_digests = digests;
    auto& h = manifest.md_ready_handoff;
    h.coordinates.path = solute_path;
    h.topology_graph = arts.topology_graph;
    h.topology = request.artifacts.topology;
    h.charge_manifest = arts.charge_manifest;
    h.acceptance_state = acceptance;
    h.handoff_level = handoff.level;
    h.limitations = handoff.limitations;
    h.source_structure_path = resolved.source_coordinates;
    h.source_topology_path = resolved.source_topology;
    h.source_charge_manifest_path = resolved.source_charge_manifest;
    h.sequence_tokens = built.residue_tokens;
    h.template_sequence_resnames = built.residue_templates;
    h.applied_residue_resnames = built.residue_names;
    h.forcefield_ref = request.artifacts.forcefield_ref;
    auto& s = manifest.summary;
    s.atom_count = built.output.atoms.size();
    s.n_repeat_requested = k.n_repeat_requested;
    s.requested_total_residues = k.requested_total_residues;
    s.middle_repeat_units = k.middle;
    s.terminal_units = k.terminal;
    s.total_repeat_units = k.total_repeat;
    s.total_residues = k.total_residues;
    s.net_charge_e = net_charge;
    s.resolved_sequence = prepared.resolved_sequence;
    s.template_sequence_resnames = built.residue_templates;
    s.applied_residue_resnames = built.residue_names;
    s.request_root_node_id = prepared.plan.request_root_node_id;
    s.expanded_root_node_id = prepared.plan.expanded_root_node_id;
    s.graph_has_cycle = prepared.plan.graph_has_cycle;
    const auto terminus = [&](const std::string& policy, std::size_t node) {
        c::AppliedTerminusSummary t;
        t.requested_policy = policy;
        if (node < prepared.plan.nodes.size()) {
            t.resolved_token = prepared.plan.nodes[node].sequence_token;
            t.template_resname = prepared.plan.nodes[node].template_resname;
            t.applied_resname = prepared.plan.nodes[node].resname;
        }
        return t;
    };
    s.applied_termini = {terminus(request.target.termini.head, 0),
                         terminus(request.target.termini.tail, prepared.plan.nodes.empty() ? 0 : prepared.plan.nodes.size() - 1)};
    for (const auto& cap : prepared.plan.applied_caps)
        s.applied_caps.push_back({cap.node_id, cap.request_node_id, cap.port_name, cap.cap, cap.application_source, cap.cap_node_id});
    s.bond_count = built.output.bonds.size();
    s.realization_mode = mode;
    s.ensemble_size = count;
    s.relax = primary.relax;
    s.solver_cleanup = primary.cleanup;
    s.solver = built.solver_report;
    s.applied_junctions = junctions;
    s.timings_ms = st.timings;
    s.qc = built.qc_report;
    s.overlap_status = overlap;
    s.acceptance_state = acceptance;
    s.handoff_level = handoff.level;
    s.limitations = handoff.limitations;
    s.parameter_source_decision = assessment;
    auto& p = manifest.provenance;
    p.algorithm_version = mode + ".v1";
    p.topology_transfer_mode = transfer_mode(route);
    p.source_bundle_path = request.source_ref.bundle_path;
    p.source_bundle_digest = resolved.source_bundle_digest;
    p.target_normalization = resolved.target_normalization;
    p.parameter_source_decision = assessment;
    manifest.warnings = warnings;
    {
        const auto clock = Clock::now();
        auto scratch = outputs.file(arts.build_manifest, "/artifacts/build_manifest");
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return error_result(id, {*e});
        try {
            c::write_build_manifest(std::get<std::string>(scratch),
                                    c::with_paths_relative_to_manifest(std::move(manifest), arts.build_manifest));
        } catch (const vorn_pack::PackError& e) {
            return error_result(id, {to_error("E_OUTPUT_WRITE", "/artifacts/build_manifest", outputs.named(e.what()))});
        }
        // Every artefact is whole: they are put in place together.
        if (auto e = outputs.commit(std::nullopt)) return error_result(id, {*e});
        if (auto e = raw_files.commit("/artifacts/raw_coordinates")) return error_result(id, {*e});
        st.timings.artifact_write = saturating_add(st.timings.artifact_write, ms_since(clock));
    }
    ev.with("manifest_written", "\"path\":" + quoted(arts.build_manifest));
    ev.phase("phase_completed", "chain_growth");
    ev.completed(requested);

    c::SuccessEnvelope env;
    env.status = st.salvaged ? "salvaged" : "ok";
    env.request_id = id;
    env.artifacts = requested;
    auto& r = env.summary;
    r.build_mode = request.target.mode;
    r.n_repeat = k.n_repeat;
    r.n_repeat_requested = k.n_repeat_requested;
    r.requested_total_residues = k.requested_total_residues;
    r.atom_count = built.output.atoms.size();
    r.middle_repeat_units = k.middle;
    r.terminal_units = k.terminal;
    r.total_repeat_units = k.total_repeat;
    r.total_residues = k.total_residues;
    r.conformation_mode = mode;
    r.seed = resolved.seed;
    r.ensemble_size = count;
    r.qc = built.qc_report;
    r.solver = built.solver_report;
    r.timings_ms = st.timings;
    r.solver_cleanup = primary.cleanup;
    r.relax = primary.relax;
    r.overlap_status = overlap;
    r.acceptance_state = acceptance;
    r.handoff_level = handoff.level;
    r.limitations = handoff.limitations;
    r.parameter_source_decision = assessment;
    env.warnings = std::move(warnings);
    return {st.salvaged ? 3 : 0, c::write_tree(env)};
}

}  // namespace

std::pair<int, Json> run_request_json(std::string_view text, bool stream) {
    try {
        return run_request(text, stream);
    } catch (const std::exception& e) {
        // A fault no stage reported (memory, a writer's unexpected error) still ends in an envelope.
        return error_result("vorn-build", {to_error("E_RUNTIME_BUILD", std::nullopt, e.what())});
    }
}

}  // namespace vorn_build::run
