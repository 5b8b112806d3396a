// The deep preflight build and the preflight artefact cache.

#include "vorn_build/run/request.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <variant>

#include "run/request_parts.hpp"
#include "vorn_build/contract_json.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/spring.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/run/artifacts.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/relative_path.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::run {

namespace {

// Written into each cache record and compared at lookup, so changing this text turns existing
// records into misses rather than errors.
constexpr const char* kCacheRecordSchema = "vorn-build.preflight-cache.v1";
constexpr const char* kArtifactKeys[] = {"coordinates", "raw_coordinates", "build_manifest",
                                         "charge_manifest", "inpcrd", "topology",
                                         "topology_graph", "ensemble_manifest", "forcefield_ref"};

// Reads the whole file as raw bytes. An empty file gives an empty string, while a file that cannot
// be opened gives no value and the system's error text in reason, so callers can tell the two
// apart.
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

// A request that cannot be serialized becomes an empty object, so building a record or a run
// result does not fail on this part.
Json artifacts_json(const ArtifactRequest& a) {
    try {
        return c::write_tree(a);
    } catch (...) {
        return Json::object();
    }
}

}  // namespace

// ---- request state ----------------------------------------------------------------------------

ArtifactRequest resolved_artifact_request(const ResolvedBuildRequest& resolved) {
    const auto& a = resolved.artifacts;
    // Values are passed by position, so their order here has to follow the order in which
    // ArtifactRequest takes them.
    return {a.coordinates,    a.raw_coordinates,   a.build_manifest,    a.charge_manifest, a.inpcrd,
            a.topology,       a.topology_graph,    a.ensemble_manifest, a.forcefield_ref};
}

// ---- parameter source -------------------------------------------------------------------------

std::variant<c::TrainingSourceAssessment, std::vector<ErrorDetail>> assess_parameter_source(
    const PreparedBuildExecution& prepared, const ResolvedBuildRequest& resolved) {
    // Judges whether the training files can supply parameters, using the node specs and the
    // junction atom names of the prepared build. Only "rejected" becomes an error here; another
    // source, a fallback included, is returned for the caller to act on.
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
            // Reasons replace the general message and are joined with commas: "a" and "b" end as
            // "training source is unreliable: a, b".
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

// Brings cached artifacts to the requested paths in two passes: plain files are copied byte for
// byte, then JSON files are parsed, have their paths rewritten and are written anew. Everything is
// staged in outputs, and an early return leaves before the commit.
std::optional<ErrorDetail> materialize_cached_artifacts(const ArtifactRequest& cached, const ArtifactRequest& requested,
                                                        const std::vector<std::string>& shared_paths) {
    const auto from = artifact_path_map(cached);
    const auto to = artifact_path_map(requested);
    RunOutputs outputs;
    std::map<std::string, std::string> rename;
    // Maps old path to new for keys present on both sides: coordinates cached at /c/x.pdb and
    // requested at /o/y.pdb give /c/x.pdb to /o/y.pdb. An artifact that was not requested gets no
    // entry.
    for (const auto& [key, path] : from)
        if (const auto it = to.find(key); it != to.end()) rename[path] = it->second;
    // The same renaming in the form the build manifests hold: relative to each manifest's folder.
    std::map<std::string, std::string> manifest_rename;
    if (const auto f = from.find("build_manifest"), t = to.find("build_manifest"); f != from.end() && t != to.end()) {
        const auto in_old = [&](const std::string& p) { return vorn_common::relative_to_document(f->second, p); };
        const auto in_new = [&](const std::string& p) { return vorn_common::relative_to_document(t->second, p); };
        // Shared inputs do not move, but their relative spelling changes with the manifest's
        // folder. Artifact renames are entered after them and so win if both produce the same key.
        for (const std::string& p : shared_paths) manifest_rename[in_old(p)] = in_new(p);
        for (const auto& [old_path, new_path] : rename) manifest_rename[in_old(old_path)] = in_new(new_path);
    }
    const auto parent_of = [](const std::string& r, const std::string& error_path) -> std::optional<ErrorDetail> {
        fs::path parent = fs::path(r).parent_path();
        // A bare name such as out.pdb has an empty parent, which cannot be created as a directory,
        // so the current folder stands in for it.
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
        // A failed lookup counts as missing too, so the message about the cache comes before any
        // output folder is made for this artifact.
        if (!fs::exists(f->second, ec) || ec)
            return to_error("E_PREFLIGHT_CACHE", where, "cached artifact '" + f->second + "' is missing");
        if (auto e = parent_of(t->second, where)) return e;
        // When both paths already name the same file there is nothing to copy, and staging a
        // replacement of the file by itself is avoided.
        if (fs::equivalent(f->second, t->second, ec)) continue;
        // The copy goes to a scratch path handed out by outputs, not to the requested path, so a
        // copy that breaks off halfway does not leave a partial file under the final name.
        auto scratch = outputs.file(t->second, where);
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
        fs::copy_file(f->second, std::get<std::string>(scratch), fs::copy_options::overwrite_existing, ec);
        if (ec)
            return to_error("E_OUTPUT_WRITE", where,
                            "failed to copy cached artifact '" + f->second + "' to '" + t->second + "': " + ec.message());
    }
    // The order matters: build_manifest comes last because it records digests of the other
    // artifacts, which must have been staged by then.
    for (const char* key : {"topology_graph", "ensemble_manifest", "charge_manifest", "build_manifest"}) {
        const auto f = from.find(key);
        const auto t = to.find(key);
        if (f == from.end() || t == to.end()) continue;
        const std::string where = std::string("/artifacts/") + key;
        const bool manifest = std::string_view(key) == "build_manifest";
        Json digests;
        // Digests are taken afresh from the staged outputs. The cached ones no longer fit, since
        // the JSON artifacts have had paths replaced and have been formatted again, which changes
        // their bytes.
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
        // The manifest uses the relative renaming and the other JSON files use the one with paths
        // as requested. Swapping the two maps would leave old cache paths in the results.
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

// Looks up a record for this request and, on a hit, delivers its artifacts and its stored run
// result. A missing or non-matching record is a miss, so the caller can go on; a matching record
// that is damaged is an error.
std::variant<CacheHit, CacheMiss, ErrorDetail> try_reuse_preflight_artifact_cache(const c::BuildRequest& request,
                                                                                 const ResolvedBuildRequest& resolved) {
    auto mode = c::validation_cache_mode(request.validation.cache_mode);
    if (auto* e = std::get_if<ErrorDetail>(&mode)) return *e;
    const std::string cache_mode = std::get<std::string>(mode);
    // Only these two modes read the cache. Both get a plain miss from here when nothing fits, so
    // any difference between them is up to the caller.
    if (cache_mode != "prefer" && cache_mode != "require") return CacheMiss{};
    // The key, input digest and record path are computed from the current request and its resolved
    // inputs, then held against what the record says about itself.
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
    // False for a record that is not an object, for an absent key and for a value that is not
    // text. Once the checks below pass, record is known to be an object and can be indexed freely.
    const auto text_equal = [&](const char* key, const std::string& expected) {
        return record.is_object() && record.contains(key) && record[key].is_string() &&
               record[key].get<std::string>() == expected;
    };
    // All three must agree. Testing the stored key and input digest as well as the file's location
    // keeps a record made for other inputs from being used because it sits at the expected path.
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
    // Has to run before anything is materialized, so that a changed cache file is reported while
    // the requested outputs are still as they were.
    if (auto e = verify_cached_artifact_digests(cached, record.value("artifact_digests", Json()))) return *e;
    const ArtifactRequest requested = resolved_artifact_request(resolved);
    // Inputs that the cached run and this one have in common. The build manifest refers to them
    // relative to its own folder, so materializing needs them to work out the new spelling.
    std::vector<std::string> shared_paths = {request.source_ref.bundle_path, resolved.source_coordinates};
    for (const auto& path : {resolved.source_charge_manifest, resolved.source_topology, resolved.source_forcefield_ref})
        if (path) shared_paths.push_back(*path);
    if (auto e = materialize_cached_artifacts(cached, requested, shared_paths)) return *e;
    if (!record.contains("run_result"))
        return to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir", "preflight cache record is missing run_result");

    // The run result gets the artifact renaming with full paths as given, unlike the build
    // manifest, whose paths are relative to its folder.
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
        // The hit is reported as a warning inside the result. The array is created if absent; a
        // warnings value of another type is left as it is.
        if (!result.contains("warnings")) result["warnings"] = Json::array();
        if (result["warnings"].is_array()) result["warnings"].push_back(c::write_tree(warning));
    }
    // Rebuilds the exit code from the stored status: "salvaged" gives 3, and any other or absent
    // status gives 0.
    const bool salvaged = result.is_object() && result.contains("status") && result["status"] == "salvaged";
    return CacheHit{salvaged ? 3 : 0, std::move(result)};
}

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

// Advisory only: without a charge manifest, or when it cannot be loaded or examined, no warning is
// given and the exception goes no further.
std::optional<ErrorDetail> charge_scalar_warning(const ResolvedBuildRequest& resolved, const std::vector<std::string>& templates) {
    if (!resolved.source_charge_manifest) return std::nullopt;
    try {
        const auto manifest = c::load_charge_manifest(*resolved.source_charge_manifest);
        if (auto why = polymer::unused_charge_scalars(manifest, resolved.source_coordinates, templates))
            return to_warning("W_CHARGE_SCALARS_UNUSED", "/source_ref/bundle_path", *why);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Prepares the build just to learn which templates its nodes use, then hands over to the overload
// above. The manifest test comes first to spare that work when there is nothing to check.
std::optional<ErrorDetail> charge_scalar_warning(const c::BuildRequest& request, const c::SourceBundle& bundle,
                                                 const ResolvedBuildRequest& resolved) {
    if (!resolved.source_charge_manifest) return std::nullopt;
    auto prepared = prepare_build_execution(request, bundle, resolved.seed);
    if (!std::holds_alternative<PreparedBuildExecution>(prepared)) return std::nullopt;
    std::vector<std::string> templates;
    // One name per node in sequence order, repeats included.
    for (const auto& node : std::get<PreparedBuildExecution>(prepared).node_specs) templates.push_back(node.template_name);
    return charge_scalar_warning(resolved, templates);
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
    // Only "synthetic_pdb" goes through the geometry stages. Another source returns a successful
    // summary with executed false and the reason, before any temporary folder is made; callers
    // must look at executed before relying on qc.
    if (assessment.parameter_source != "synthetic_pdb") {
        s.executed = false;
        s.mode = "deep";
        s.reason = "geometry/QC preflight skipped because training source was marked '" + assessment.quality +
                   "' and fallback parameter source '" + assessment.parameter_source + "' was selected";
        s.overlap_status = c::overlap_status_summary(nullptr, std::nullopt, std::nullopt);
        return s;
    }

    // Replaces each byte outside ASCII letters and digits with an underscore, so id has the same
    // length as request_id and both can share an index below. This also keeps path separators out
    // of the folder name.
    std::string id;
    for (char ch : request.request_id)
        id += ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) ? ch : '_';
    // One underscore per character: continuation bytes of a multi-byte character add none.
    std::string name;
    // UTF-8 continuation bytes have 10 as their top two bits, which the mask tests. An id of "a",
    // a two-byte letter, "-" and "b" becomes "a___b" in id but "a__b" in name.
    for (std::size_t i = 0; i < request.request_id.size(); ++i)
        if ((static_cast<unsigned char>(request.request_id[i]) & 0xC0) != 0x80) name += id[i];
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before its epoch would give a negative count; it is raised to 0 to keep a
    // minus sign out of the name.
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    // The system's temporary directory as named, made below if it is missing; a name that is not
    // a directory fails at creation with the operating system's text rather than as an exception.
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the folder would be created relative
    // to the working directory.
    const fs::path temp_root = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    // The process id separates processes running at once, and the nanosecond count separates
    // successive calls within one process.
    const fs::path dir = temp_root / ("vorn_build_preflight_" + name + "_" + std::to_string(::getpid()) +
                                                      "_" + std::to_string(ns));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Errors{to_error("E_OUTPUT_WRITE", std::nullopt, vorn_common::shown_path(dir) + ": " + ec.message())};
    // Errors are ignored because the caller is already returning a result or a more useful error.
    // Calling it before the guard below also runs does no harm: removing a folder that is gone is
    // not an error.
    const auto cleanup_dir = [&] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    };
    // The folder goes on every way out, a failure the handlers below do not turn into errors (an
    // interrupted build) too.
    struct RemoveOnExit {
        // Holds a reference, which stays valid because dir is declared earlier in the function and
        // so is destroyed after the guard.
        const fs::path& dir;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } remove_on_exit{dir};

    auto clock = Clock::now();
    polymer::PolymerBuiltArtifact built;
    try {
        // The flag after the seed is true when the request asks for no relaxation. The coordinates
        // path lies in the temporary folder, so nothing is written to the requested artifact
        // paths.
        built = polymer::build_polymer_graph(resolved.source_coordinates, bundle.training_context.training_oligomer_n,
                                             prepared.node_specs, prepared.edge_specs, prepared.root_node_index,
                                             prepared.base_conformation_mode, stereo_mode(request), resolved.seed,
                                             !request.realization.relax, path_text(dir / "preflight_coordinates.pdb"));
    } catch (const vorn_pack::PackError& e) {
        cleanup_dir();
        return Errors{to_error("E_SOURCE_GEOMETRY", "/source_ref/bundle_path", std::string("preflight build failed: ") + e.what())};
    }
    s.timings_ms.build_graph = ms_since(clock);
    // Taken before any cleanup moves atoms, so a merged report further down can compare the final
    // positions with those of the fresh build.
    const auto before = positions_of(built);
    // One plan serves both the internal cleanup and the requested relaxation. It is derived from
    // the same edges, root and node count that the builder was given.
    const auto plan = polymer::graph_spring_plan(prepared.edge_specs, prepared.root_node_index, prepared.node_specs.size());
    std::optional<c::RelaxReport> cleanup, relax;
    try {
        auto outcome = polymer::run_internal_cleanup_pipeline(built, plan, request.realization.conformation_mode);
        cleanup = outcome.report;
        s.timings_ms.solver_cleanup = outcome.elapsed_ms;
        // Optional stage requested by the user. It follows the internal cleanup, and its report
        // and time are kept apart from those of the cleanup.
        if (request.realization.relax) {
            clock = Clock::now();
            relax = polymer::relax_built_output(built.output, plan, *request.realization.relax,
                                                path_text(dir / "preflight_raw_coordinates.pdb"), built.centroid_step);
            s.timings_ms.user_relax = ms_since(clock);
            // The report made earlier describes the geometry before relaxation, so it is computed
            // again from the current output.
            built.qc_report = polymer::recompute_build_qc_report(built.output, built.qc_context);
            polymer::restore_stereo_centres(built);
        }
        auto synthetic = polymer::run_synthetic_topology_cleanup_stage(built, resolved.source_coordinates,
                                                                       resolved.source_charge_manifest);
        // Added to the time of the first cleanup rather than replacing it: 40 ms and 15 ms are
        // reported as 55.
        s.timings_ms.solver_cleanup = saturating_add(s.timings_ms.solver_cleanup, synthetic.elapsed_ms);
        // With reports from both stages the two are merged, using the positions before cleanup and
        // now. With only the synthetic one it stands alone, and without it the first report is
        // kept.
        if (synthetic.report)
            cleanup = cleanup ? c::merge_relax_report_with_followup_stage(*cleanup, *synthetic.report, before,
                                                                          positions_of(built))
                              : *synthetic.report;
        // Both checks come after the last stage that changes the geometry, so they judge the final
        // state. A PackError from either ends in the handler below and the preflight fails.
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
    // Works from the final geometry together with both reports; a stage that did not run passes an
    // empty optional.
    s.overlap_status = c::overlap_status_summary(&built.output, cleanup, relax);
    // The search for bonds through rings is done only if the caller supplied a list, and a finding
    // there is a warning that leaves the preflight successful.
    if (warnings)
        if (auto w = ring_piercing_warning(built.output, polymer::find_bonds_through_rings(built.output)))
            warnings->push_back(std::move(*w));
    cleanup_dir();
    return s;
}

// Fills the cache by running the whole request once more with its artifacts directed to the cache
// paths, then writes the record that try_reuse_preflight_artifact_cache looks for. Without
// artifact paths or a record path the summary comes back unchanged.
std::variant<c::PreflightCacheSummary, std::vector<ErrorDetail>> materialize_preflight_artifact_cache(
    const c::BuildRequest& request, const ResolvedBuildRequest& resolved, const c::PreflightSummary& preflight,
    c::PreflightCacheSummary summary) {
    using Errors = std::vector<ErrorDetail>;
    if (!summary.artifact_paths || !summary.record_path) return summary;
    // Works on a copy, so the caller's request keeps its own paths. Turning the cache off there
    // keeps the inner run from looking up or filling the cache again.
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
    // Any nonzero code stops here, before a record exists. The full result goes into the message
    // because the inner run's own errors are found there.
    if (code != 0)
        return Errors{to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                               "failed to materialize preflight artifact cache: " + c::tree_compact_text(result))};
    // The record is built from the paths the run reports in its result, not from those asked for,
    // so the digests below belong to the files it names.
    ArtifactRequest written;
    try {
        written = c::read_artifact_request(result.contains("artifacts") ? result["artifacts"] : Json::object());
    } catch (const std::exception& e) {
        return Errors{to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                               std::string("cached run did not return a valid artifact contract: ") + e.what())};
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The schema version, cache key and input digest decide a later hit, artifact_digests guards
    // the files, and run_result is what that hit returns. Renaming one of these keys means
    // changing the lookup too.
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
    // Written last, after the artifacts are in place and hashed. Lookup starts from this file, so
    // a failure before this point leaves no new record pointing at unfinished artifacts.
    if (auto failure = write_text(*summary.record_path, pretty(record)))
        return Errors{to_error("E_OUTPUT_WRITE", "/validation/cache_dir", *failure)};
    summary.state = "written";
    // Callers get the paths the run reported, in place of the planned ones.
    summary.artifact_paths = written;
    return summary;
}

}  // namespace vorn_build::run
