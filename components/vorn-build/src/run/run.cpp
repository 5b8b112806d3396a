// The build run and its events.

#include "vorn_build/run/request.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <variant>

#include "quor_core/text_scan.hpp"
#include "run/request_parts.hpp"
#include "vorn_build/contract_json.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/relax.hpp"
#include "vorn_build/polymer/spring.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/run/artifacts.hpp"
#include "vorn_build/run/graph.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/ndjson_emitter.hpp"
#include "vorn_common/relative_path.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/amber_coordinates.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_build::run {

namespace vc = vorn_common;

namespace {

// Makes the folders writing to `path` passes through (where a link points, for a link into a
// folder not made yet), so that the path reaches the file it names.
void make_parent(const std::string& path) {
    // A FileError is dropped here, while an exception of another type still leaves the function.
    // write_member calls this just for the recovery copy; files staged through RunOutputs do not
    // pass through it.
    try {
        vorn_common::make_output_folders(path);
    } catch (const vorn_common::FileError&) {
        // The write that follows fails and names the file.
    }
}

// ---- events ---------------------------------------------------------------------------------

// Every event opens with its kind and the run's request; 32-bit floats in their own digits, as
// the contract's compact text writes them.
struct RunStarted {
    std::string event = "run_started";
    // Senders leave this empty, since Events::send stamps the run's id on its own copy of the
    // event just before it is written. A value set by a sender would be overwritten.
    std::string request_id{};
};
struct PhaseChanged {
    // No default name, because one type serves both ends of a phase. Events::phase fills the
    // struct by position as name, id, phase, so reordering these fields would put the text in the
    // wrong places.
    std::string event{};  // phase_started, phase_completed
    std::string request_id{};
    std::string phase{};
};
struct SourceLoaded {
    std::string event = "source_loaded";
    std::string request_id{};
    // Taken from the bundle's training context, the same number that grow passes to the chain
    // builder and resolve_net_charge to the charge derivations.
    std::uint64_t training_oligomer_n = 0;
    std::string bundle_id{};
};
struct ChainGrowthStarted {
    std::string event = "chain_growth_started";
    std::string request_id{};
    std::uint64_t target_repeats = 0;
    std::string conformation_mode{};
    std::uint64_t seed = 0;
};
struct ChainGrowthProgress {
    std::string event = "chain_growth_progress";
    std::string request_id{};
    // Run::run sends this event a single time, after the topology stage, with completed and target
    // both equal to the plan's node count and the percentage at 100. It does not report steps
    // within the growth.
    std::uint64_t completed_repeats = 0;
    std::uint64_t target_repeats = 0;
    double progress_pct = 0.0;
};
struct ChainGrowthCompleted {
    std::string event = "chain_growth_completed";
    std::string request_id{};
    std::uint64_t target_repeats = 0;
    // Measured from the entry of Run::run, so it includes parsing, bundle loading, the cache
    // lookup, the preparation and the writing of structure and topology, and not just the chain
    // growth.
    std::uint64_t elapsed_ms = 0;
};
struct ManifestWritten {
    std::string event = "manifest_written";
    std::string request_id{};
    // Holds the build manifest's path. A fresh run sends it after the outputs are committed; a
    // cache hit sends the path found in the cached answer, and skips the event if that answer has
    // no text value there.
    std::string path{};
};
struct RunFailed {
    std::string event = "run_failed";
    std::string request_id{};
    ErrorDetail error{};
    // Filled by the build stages that can describe the structure they failed on. Refusals before
    // the build and cache failures pass nothing here.
    std::optional<c::FailureDiagnostics> diagnostics{};  // left out when absent
};
struct RunCompleted {
    std::string event = "run_completed";
    std::string request_id{};
    // In a fresh run these are the paths settled by choose_reported_paths, with unrequested
    // optional kinds removed and an mmCIF fallback already reflected in the names.
    ArtifactRequest artifacts{};
};

template <class R>
vc::RecordDescription<R> event_record(std::string name) {
    // Supplies the head common to the event types, so a record type described through this
    // template has to have members called event and request_id or it does not compile. The
    // descriptions below add their own fields after these two.
    vc::RecordDescription<R> d;
    d.name = std::move(name);
    d.fields = {vc::required_field("event", &R::event), vc::required_field("request_id", &R::request_id)};
    return d;
}

VORN_RECORD_DESCRIPTION(event_record, RunStarted)
VORN_RECORD_DESCRIPTION(event_record, PhaseChanged, vc::required_field("phase", &R::phase))
VORN_RECORD_DESCRIPTION(event_record, SourceLoaded, vc::required_field("training_oligomer_n", &R::training_oligomer_n),
                        vc::required_field("bundle_id", &R::bundle_id))
VORN_RECORD_DESCRIPTION(event_record, ChainGrowthStarted, vc::required_field("target_repeats", &R::target_repeats),
                        vc::required_field("conformation_mode", &R::conformation_mode), vc::required_field("seed", &R::seed))
VORN_RECORD_DESCRIPTION(event_record, ChainGrowthProgress, vc::required_field("completed_repeats", &R::completed_repeats),
                        vc::required_field("target_repeats", &R::target_repeats),
                        vc::required_field("progress_pct", &R::progress_pct))
VORN_RECORD_DESCRIPTION(event_record, ChainGrowthCompleted, vc::required_field("target_repeats", &R::target_repeats),
                        vc::required_field("elapsed_ms", &R::elapsed_ms))
VORN_RECORD_DESCRIPTION(event_record, ManifestWritten, vc::required_field("path", &R::path))
VORN_RECORD_DESCRIPTION(event_record, RunFailed, vc::required_field("error", &R::error),
                        vc::optional_field("diagnostics", &R::diagnostics))
VORN_RECORD_DESCRIPTION(event_record, RunCompleted, vc::required_field("artifacts", &R::artifacts))

struct Events {
    std::string request_id;
    // False until read_request replaces the whole Events object. A request that cannot be parsed
    // therefore produces an envelope but no event, even when streaming was asked for.
    bool stream = false;

    // The event is taken by value so that the id can be written into it without touching the
    // caller's object. This also lets callers pass temporaries that name just the fields they care
    // about.
    template <class R>
    void send(R event) const {
        if (!stream) return;
        event.request_id = request_id;
        // PlainF32 matters for events that carry 32-bit floats, such as the diagnostics of a
        // failure; it keeps their text in step with the contract's compact form.
        vc::NdjsonEmitter{true}.emit_record(event, vc::FloatText::PlainF32);
    }
    // The empty braces hold the place of the request id, which send fills in.
    void phase(const char* event, const char* phase) const { send(PhaseChanged{event, {}, phase}); }
    void failed(const ErrorDetail& error, const std::optional<c::FailureDiagnostics>& diagnostics) const {
        // Designated initialisers keep the default event name and leave the id for send, so just
        // the payload is given here.
        send(RunFailed{.error = error, .diagnostics = diagnostics});
    }
    void completed(const ArtifactRequest& artifacts) const { send(RunCompleted{.artifacts = artifacts}); }
};

// Builds the answer and sends nothing: a caller that wants a run_failed event sends it first
// through ev_. The default code 4 stands for a failure while running or writing; refusals of the
// request itself usually pass 2.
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
    // A quote or a backslash gets a backslash before it, and other characters go through
    // unchanged. For example, the path a"b comes out as Some("a\"b"), which keeps the closing
    // quote unambiguous in the cache message.
    for (char ch : *path) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\")";
}

// ---- one built member ---------------------------------------------------------------------------

struct Member {
    // Starts as the member's path derived from the requested one. write_member changes it to the
    // mmCIF name if the writer had to fall back, so later stages must read it from here and not
    // derive it again.
    std::string coordinates;
    std::string coordinates_file;  // where they are written until the run's outputs are put in place
    // Empty when no raw coordinates path was resolved, which turns the raw copy off.
    // copy_raw_coordinates may change it to the mmCIF name.
    std::optional<std::string> raw;
    polymer::PolymerBuiltArtifact polymer;
    // The internal cleanup's report, empty if that stage gave none. On the synthetic route
    // finish_checks may replace it with a report merged with the topology cleanup's.
    std::optional<c::RelaxReport> cleanup;
    // Set just when the request asks for a relaxation. Where both reports exist, write_graph
    // prefers this one over the cleanup's, as it describes the later stage.
    std::optional<c::RelaxReport> relax;
    std::uint64_t seed = 0;
};

// Copies the staged structure to the member's raw debug path. A staged mmCIF (a chain the PDB
// columns cannot hold) goes to the raw path's mmCIF name, which the member then names.
// The copy is one of the run's outputs, put in place with them.
std::optional<ErrorDetail> copy_raw_coordinates(const fs::path& staged, Member& m, RunOutputs& outputs) {
    // Works on a copy of the name, so that m.raw still holds the old path if staging or copying
    // fails and changes at the end, once the copy is there.
    std::string target = *m.raw;
    // The extension has to follow the content. A staged .cif meant for raw.pdb is moved to that
    // path's mmCIF fallback name, while a raw path that already ends in .cif is kept, as is any
    // raw path when the staged file is a PDB.
    if (staged.extension() == ".cif" && fs::path(target).extension() != ".cif") target = vorn_structure::fallback_mmcif_path(target);
    auto scratch = outputs.file(target, "/artifacts/raw_coordinates");
    if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
    std::error_code ec;
    // A file already at the scratch path is replaced instead of making the copy fail, and the
    // error_code overload turns a file system failure into a value that can be reported under the
    // request's field.
    fs::copy_file(staged, std::get<std::string>(scratch), fs::copy_options::overwrite_existing, ec);
    if (ec)
        return to_error("E_OUTPUT_WRITE", "/artifacts/raw_coordinates",
                        "failed to write raw debug coordinates '" + target + "': " + ec.message());
    m.raw = target;
    return std::nullopt;
}

// ---- the run ---------------------------------------------------------------------------------------

using Answer = std::pair<int, Json>;
// What a stage returns: the run's answer when the run ends there, nothing when it goes on.
using Stop = std::optional<Answer>;

// Repeat and residue counts of the summaries.
struct Counts {
    // n_repeat goes to the success envelope alone; put_counts hands the remaining counts to both
    // summaries.
    std::uint64_t n_repeat = 0;
    std::optional<std::uint64_t> n_repeat_requested;
    std::uint64_t requested_total_residues = 0, middle = 0, terminal = 0, total_repeat = 0, total_residues = 0;
};

// With a normalisation of 12 sequence tokens and 10 resolved repeat units, n_repeat is 12, middle
// and total_repeat are 10 and terminal is 2. Without one, a plan of 10 nodes gives 10 for all of
// these but terminal, which stays 0. total_residues is the plan's node count in both cases.
Counts counts_of(const std::optional<c::TargetNormalizationSummary>& n, std::uint64_t repeats) {
    Counts k;
    k.total_residues = repeats;
    if (!n) {
        k.n_repeat = k.requested_total_residues = k.middle = k.total_repeat = repeats;
        return k;
    }
    const std::uint64_t seq = n->sequence.size();
    k.n_repeat = k.requested_total_residues = seq;
    // An explicit repeat count wins over a total unit count. If neither was requested the field
    // stays empty, which is different from a request for zero.
    k.n_repeat_requested = n->requested_n_repeat ? n->requested_n_repeat : n->requested_total_units;
    k.middle = k.total_repeat = n->resolved_repeat_units;
    // The counts are unsigned, so subtracting without this test would wrap to a huge number
    // whenever the repeat units exceed the sequence length; 0 is given instead.
    k.terminal = seq > n->resolved_repeat_units ? seq - n->resolved_repeat_units : 0;
    return k;
}

// Names the route for the manifest's provenance. The default branch covers a run whose request
// asked for no topology file, since write_topology then leaves the route at none.
std::string transfer_mode(TopologyRoute route) {
    switch (route) {
        case TopologyRoute::transfer: return "residue_filtered_with_bonds";
        case TopologyRoute::forcefield: return "forcefield_ref";
        case TopologyRoute::synthetic: return "synthetic_uff_like";
        default: return "none";
    }
}

// Marks the solver report of a QC failure that the run lets through.
void mark_qc_failure(Member& m, const std::string& failure) {
    // Without a solver report there is nothing to mark; the failure then survives in the caller's
    // warning or error. Otherwise the report that reaches the summaries carries the reason, even
    // though the run continues.
    if (m.polymer.solver_report) {
        m.polymer.solver_report->termination_reason = "qc_failed";
        m.polymer.solver_report->hard_fail_reason = failure;
    }
}

// One run, stage by stage: the request read and its sources resolved, the preflight cache asked,
// the build prepared, each member grown, cleaned, relaxed, checked and written, then the shared
// artefacts (topology, charges, graph, manifests) and the answer. Each stage reads what the
// earlier ones left here and ends the run by returning its answer.
class Run {
public:
    // A Run serves one request. Members, warnings and staged files pile up in its fields and are
    // not reset, so a second call to run on the same object would mix two requests.
    explicit Run(bool stream) : stream_(stream) {}

    Answer run(std::string_view text) {
        // Started before the text is parsed, because elapsed_ms in the growth event is counted
        // from here.
        start_ = Clock::now();
        if (auto stop = read_request(text)) return std::move(*stop);
        // Asked after the request is resolved, since the lookup needs the resolved inputs, and
        // before prepare, so that a hit skips the whole build.
        if (auto stop = reuse_preflight_cache()) return std::move(*stop);
        if (auto stop = prepare()) return std::move(*stop);
        // The members are built one after another and the first that fails ends the run. The
        // coordinates of the members before it are still scratch files in outputs_ at that point
        // and are not put in place.
        for (std::size_t i = 0; i < count_; ++i)
            if (auto stop = build_member(i)) return std::move(*stop);
        // Needs a finished first member, because the file type it was really written in decides
        // the reported names. count_ is at least 1, so there is one.
        choose_reported_paths();
        if (auto stop = write_structure_files()) return std::move(*stop);
        if (auto stop = write_topology()) return std::move(*stop);
        ev_.send(ChainGrowthProgress{.completed_repeats = repeats_, .target_repeats = repeats_, .progress_pct = 100.0});
        ev_.send(ChainGrowthCompleted{.target_repeats = repeats_, .elapsed_ms = ms_since(start_)});
        // Must follow write_topology: the force field branch reads the route and the charge which
        // that stage recorded.
        if (auto stop = resolve_net_charge()) return std::move(*stop);
        // Has the last word on the net charge, so it runs after resolve_net_charge and before the
        // graph and the charge manifest, which both use what it leaves.
        if (auto stop = read_topology_charges()) return std::move(*stop);
        if (auto failure = write_graph()) return error_result(id_, {*failure});
        if (auto stop = write_charge_manifest()) return std::move(*stop);
        // Comes last among the writers, because the manifest holds digests of the other files and
        // because this stage commits them all.
        if (auto stop = write_build_manifest()) return std::move(*stop);
        // Sent after the commit, so a listener that reacts to the event finds the manifest under
        // its final name.
        ev_.send(ManifestWritten{.path = arts().build_manifest});
        ev_.phase("phase_completed", "chain_growth");
        ev_.completed(requested_);
        return success();
    }

private:
    // This is the normalised request, not the text the user sent. It is empty until read_request
    // has stored norm_.
    const c::BuildRequest& request() const { return norm_.request; }
    const decltype(ResolvedBuildRequest::artifacts)& arts() const { return resolved_.artifacts; }
    // Calling front on an empty vector is undefined, so this and built() may be used just after
    // the member loop. For an ensemble, the shared artefacts and the summaries describe this first
    // member.
    const Member& primary() const { return members_.front(); }
    const polymer::PolymerBuiltArtifact& built() const { return members_.front().polymer; }

    // A refusal before anything is built: announced, exit code 2 unless given.
    Answer refuse(const std::vector<ErrorDetail>& errors, int code = 2) const {
        // Reads the first error without a test, so the list must not be empty. The event names
        // that first error, while the envelope carries the full list.
        ev_.failed(errors.front(), std::nullopt);
        return error_result(id_, errors, {}, std::nullopt, code);
    }
    // A failed build stage: announced with its diagnostics, the raw coordinates kept.
    Answer build_failed(const ErrorDetail& error, const c::FailureDiagnostics& d, std::vector<ErrorDetail> warnings = {}) {
        // The error is announced before the raw coordinates are put in place. Only raw_files_ is
        // committed on this path; outputs_ is left alone, so no half-finished set of artefacts
        // appears beside the recovery copy.
        ev_.failed(error, d);
        keep_raw();
        return error_result(id_, {error}, std::move(warnings), d);
    }
    // The commit's own result is dropped on purpose: the caller is already reporting a build
    // error, and a second failure here must not replace it.
    void keep_raw() { (void)raw_files_.commit(std::nullopt); }

    // A stage that fails on the file system (its recovery copy beside the coordinates cut by a
    // full disk or a limit on file size) failed a write, not the build: the output error, naming
    // the file, under the coordinates the copy belongs to.
    std::optional<ErrorDetail> write_failure(const vorn_pack::PackError& e) const {
        // An empty result tells the caller that the exception is a real build failure and that it
        // should go on to report it with diagnostics.
        if (e.kind() != vorn_pack::PackError::Kind::Io) return std::nullopt;
        // named swaps scratch paths in the message for their targets, so the user sees a name that
        // belongs to the request.
        return to_error("E_OUTPUT_WRITE", "/artifacts/coordinates", outputs_.named(e.what()));
    }

    // Runs one write of the shared artefacts, its time counted as artefact writing.
    template <class F>
    std::optional<ErrorDetail> timed(F&& fn) {
        // The time is added whether or not the write succeeds. Since fn must return an optional
        // error, the write's outcome passes through unchanged.
        const auto clock = Clock::now();
        auto r = fn();
        timings_.artifact_write = saturating_add(timings_.artifact_write, ms_since(clock));
        return r;
    }

    // ---- request, sources and preparation ----

    // Reads the request, loads its bundle, normalises and resolves it and checks its files.
    Stop read_request(std::string_view text) {
        auto parsed = c::parse_json(text);
        // The request's own id is not known yet, so the envelope carries the fixed name
        // vorn-build, and no event is sent because ev_ has not been set up.
        if (auto* e = std::get_if<ErrorDetail>(&parsed)) return error_result("vorn-build", {*e}, {}, std::nullopt, 2);
        const c::BuildRequest original = std::get<c::BuildRequest>(std::move(parsed));
        // Has to come before the first event, as send reads both the id and the streaming flag
        // from this object.
        ev_ = {original.request_id, stream_};
        id_ = original.request_id;
        ev_.send(RunStarted{});

        auto loaded = c::load_bundle(original.source_ref.bundle_path);
        if (auto* e = std::get_if<ErrorDetail>(&loaded)) return refuse({*e});
        bundle_ = std::get<c::SourceBundle>(std::move(loaded));
        // Normalising takes the bundle as well as the request, which is why the bundle is loaded
        // first. From here on the stages use the normalised copy through request().
        auto normalized = c::normalize_request_for_execution(original, bundle_);
        if (auto* e = std::get_if<ErrorDetail>(&normalized)) return refuse({*e});
        norm_ = std::get<c::NormalizedRequest>(std::move(normalized));
        const std::vector<ErrorDetail> unknown = c::unknown_key_warnings(text);
        // Found in the raw text and placed ahead of the normaliser's own warnings. This happens
        // before resolve_request_state is given the list, so that the resolver receives both
        // kinds.
        norm_.warnings.insert(norm_.warnings.begin(), unknown.begin(), unknown.end());
        auto resolved_or = resolve_request_state(request(), bundle_, norm_.warnings, norm_.summary);
        if (auto* errors = std::get_if<std::vector<ErrorDetail>>(&resolved_or)) return refuse(*errors);
        resolved_ = std::get<ResolvedBuildRequest>(std::move(resolved_or));
        // The code separates two situations: a source that cannot be loaded or outputs that
        // collide mean the request has to change and give 2, while an output that cannot be
        // written gives 4 like other write failures.
        if (auto e = c::request_files_error(request(), resolved_)) return refuse({*e}, e->code == "E_OUTPUT_WRITE" ? 4 : 2);
        ev_.send(SourceLoaded{.training_oligomer_n = bundle_.training_context.training_oligomer_n, .bundle_id = bundle_.bundle_id});
        return std::nullopt;
    }

    // A cached run's answer when the cache holds this request; a miss is a warning, or the
    // refusal when the cache is required.
    Stop reuse_preflight_cache() {
        // Three outcomes are told apart below: a hit, an error, and neither of them. The last is
        // silent unless the cache is required, in which case it ends the run.
        auto outcome = try_reuse_preflight_artifact_cache(request(), resolved_);
        const auto mode = c::validation_cache_mode(request().validation.cache_mode);
        // A mode that could not be read leaves the variant holding something other than a string,
        // and is treated here as not required.
        const bool require = std::holds_alternative<std::string>(mode) && std::get<std::string>(mode) == "require";
        if (auto* hit = std::get_if<CacheHit>(&outcome)) {
            // The two branches differ in value category, so the conditional yields a temporary
            // copy whose life the reference extends. arts therefore stays usable whatever later
            // happens to hit->result.
            const Json& arts = hit->result.is_object() && hit->result.contains("artifacts") ? hit->result["artifacts"] : Json();
            if (arts.is_object() && arts.contains("build_manifest") && arts["build_manifest"].is_string())
                ev_.send(ManifestWritten{.path = arts["build_manifest"].get<std::string>()});
            // A cached artefact record that cannot be read costs the run_completed event and
            // nothing more; the cached answer is still returned.
            try {
                ev_.completed(c::read_artifact_request(arts));
            } catch (...) {
            }
            // The cached exit code is passed on as it is, so a repeat of the request ends with the
            // code stored for it.
            return Answer{hit->exit_code, std::move(hit->result)};
        }
        if (auto* failure = std::get_if<ErrorDetail>(&outcome)) {
            if (require) {
                ev_.failed(*failure, std::nullopt);
                return error_result(id_, {*failure});
            }
            // Kept apart for the moment, because prepare assigns warnings_ from the resolved
            // request and would wipe out anything added to it now.
            cache_warnings_.push_back(to_warning("W_PREFLIGHT_CACHE_MISS", "/validation/cache_dir", failure->message));
        } else if (require) {
            // Worked out again just for the message: the record path and the input digest the
            // lookup expected let the user see which of the two did not match.
            const auto again = preflight_cache_summary(resolved_.normalized_request, resolved_.resolved_inputs, "require",
                                                       request().validation.cache_dir, true, "lookup", std::nullopt);
            const auto error = to_error("E_PREFLIGHT_CACHE", "/validation/cache_dir",
                                        "required preflight artifact cache was not found or did not match this request; "
                                        "expected record_path=" +
                                            debug_optional(again.record_path) + " input_digest=" + again.input_digest);
            ev_.failed(error, std::nullopt);
            return error_result(id_, {error});
        }
        return std::nullopt;
    }

    // The compiled plan, the parameter source and the run's settings.
    Stop prepare() {
        ev_.phase("phase_started", "chain_growth");
        auto prepared_or = prepare_build_execution(request(), bundle_, resolved_.seed);
        // Exit code 2 marks this as a request that cannot be compiled into a plan, even though the
        // growth phase has already been announced.
        if (auto* e = std::get_if<ErrorDetail>(&prepared_or)) return error_result(id_, {*e}, {}, std::nullopt, 2);
        prepared_ = std::get<PreparedBuildExecution>(std::move(prepared_or));
        timings_.compile_plan = prepared_.compile_plan_ms;
        timings_.resolve_junctions = prepared_.resolve_junctions_ms;
        timings_.prepare_graph_specs = prepared_.prepare_graph_specs_ms;
        auto assessed = assess_parameter_source(prepared_, resolved_);
        if (auto* errors = std::get_if<std::vector<ErrorDetail>>(&assessed)) return refuse(*errors);
        assessment_ = std::get<c::TrainingSourceAssessment>(assessed);
        // Decides which QC path a member takes. For this source, clean and relax skip their
        // verdicts, and finish_checks judges the structure after its own topology cleanup.
        synthetic_source_ = assessment_.parameter_source == "synthetic_pdb";
        const auto policy = c::qc_policy(request().realization.qc_policy);
        // Any other policy, or one that cannot be read, means that a failed final check ends the
        // run.
        salvage_mode_ = std::holds_alternative<std::string>(policy) && std::get<std::string>(policy) == "salvage";
        // Counts the nodes of the compiled plan. Despite the name, terminal units in the plan are
        // part of it.
        repeats_ = prepared_.plan.nodes.size();
        mode_ = request().realization.conformation_mode;
        ev_.send(ChainGrowthStarted{.target_repeats = repeats_, .conformation_mode = mode_, .seed = resolved_.seed});
        stereo_ = stereo_mode(request());
        // An assignment, not an append, so it has to come before any stage that adds a warning of
        // its own. The cache's warnings then follow the request's.
        warnings_ = resolved_.warnings;
        warnings_.insert(warnings_.end(), cache_warnings_.begin(), cache_warnings_.end());
        // A size of 0 becomes 1, a missing size becomes 4, and modes other than ensemble build one
        // member even if a size of 8 is given. request_files_error uses the same rule to list the
        // output names, so the two must change together or the collision check would look at the
        // wrong files.
        count_ = mode_ == "ensemble" ? std::max<std::uint64_t>(1, request().realization.ensemble_size.value_or(4)) : 1;
        // Computed once from the edges and the root, then shared by the cleanup and the relaxation
        // of every member, as the members differ in seed and not in connectivity.
        plan_ = polymer::graph_spring_plan(prepared_.edge_specs, prepared_.root_node_index, prepared_.node_specs.size());
        return std::nullopt;
    }

    // ---- one member ----

    Stop build_member(std::size_t i) {
        Member m;
        m.coordinates = member_path(count_, i, arts().coordinates);
        if (arts().raw_coordinates) m.raw = member_path(count_, i, *arts().raw_coordinates);
        // Derived from the run's seed and the member's index, so a member's seed does not depend
        // on how the ones before it turned out.
        m.seed = member_seed(resolved_.seed, i);
        // Taken from the member's path before write_member can rename it, and kept for both the
        // failure path in grow and the recovery copy.
        const fs::path staged = polymer::stage_polymer_output_path(m.coordinates);
        if (auto stop = grow(m, i, staged)) return stop;
        // A snapshot from before any cleanup or relaxation moves an atom. finish_checks needs it
        // to describe two cleanup stages as one movement from start to end.
        const auto before = positions_of(m.polymer);
        const std::string staged_text = path_text(m.polymer.staged_structure_path);
        if (auto stop = clean(m, staged_text)) return stop;
        if (auto stop = relax(m, staged_text)) return stop;
        // Done after the relaxation, which would otherwise move the chain off the axis, and before
        // the final check and the writing. The axis is z when the request gives none.
        if (mode_ == "aligned")
            rotate_output_along_axis(m.polymer.output.atoms, request().realization.alignment_axis.value_or("z"));
        if (auto stop = finish_checks(m, staged_text, before)) return stop;
        if (auto stop = write_member(m, staged)) return stop;
        // The member joins the list once its files are staged, so later stages can rely on
        // coordinates_file being set. m is moved from here and must not be used afterwards.
        members_.push_back(std::move(m));
        return std::nullopt;
    }

    // Builds the member's chain; a failure keeps whatever structure the build staged.
    Stop grow(Member& m, std::size_t i, const fs::path& staged) {
        const auto clock = Clock::now();
        try {
            // The source coordinates, specs and root are the same for all members; the seed and
            // the output path are what vary between calls.
            m.polymer = polymer::build_polymer_graph(resolved_.source_coordinates, bundle_.training_context.training_oligomer_n,
                                                     prepared_.node_specs, prepared_.edge_specs, prepared_.root_node_index,
                                                     prepared_.base_conformation_mode, stereo_, m.seed, false, m.coordinates);
        } catch (const vorn_pack::PackError& e) {
            timings_.build_graph = saturating_add(timings_.build_graph, ms_since(clock));
            // Tested first, so that a full disk is reported as an output error and not as a chain
            // that cannot be built. No raw copy is attempted in that case.
            if (auto failed = write_failure(e)) return error_result(id_, {*failed});
            const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
            std::optional<std::string> raw_copy;
            std::error_code ec;
            const fs::path staged_cif = vorn_structure::fallback_mmcif_path(path_text(staged));
            // The build may have left its structure under either name, so the PDB is preferred and
            // the mmCIF name tried next. The test below checks again, because neither file may
            // exist.
            const fs::path written = fs::exists(staged, ec) ? staged : staged_cif;
            if (m.raw && fs::exists(written, ec)) {
                if (auto failed = copy_raw_coordinates(written, m, raw_files_)) return error_result(id_, {*failed});
                // Read after the copy, since copying may have switched m.raw to its mmCIF name. It
                // stays empty when nothing was saved, so the diagnostics do not point to a file
                // that is not there.
                raw_copy = m.raw;
                // Committed before the event goes out, so the path named in the diagnostics
                // already exists when a listener reads it.
                keep_raw();
            }
            // There is no finished polymer at this point, so the QC report and the structure are
            // passed as null and the diagnostics rest on the junctions and the raw copy.
            auto d = failure_diagnostics("build_graph", nullptr, prepared_.token_junctions,
                                         c::overlap_status_summary(nullptr, std::nullopt, std::nullopt), std::nullopt, raw_copy);
            ev_.failed(error, d);
            return error_result(id_, {error}, {}, d);
        }
        timings_.build_graph = saturating_add(timings_.build_graph, ms_since(clock));
        // A tacticity asked for that some backbone centres cannot take is said, not passed over.
        if (const auto& unset = m.polymer.unset_stereo_centres;
            !unset.empty() && (stereo_ == "isotactic" || stereo_ == "syndiotactic" || stereo_ == "atactic") && i == 0) {
            // The warning is given for the first member alone, so an ensemble does not repeat it.
            // The list holds zero-based atom indices: an index of 41 is shown as atom 42.
            const auto& a = m.polymer.output.atoms[unset.front()];
            warnings_.push_back(to_warning(
                "W_TACTICITY_NOT_APPLIED", "/target/stereochemistry/mode",
                std::to_string(unset.size()) + " backbone stereocentre(s) cannot take the " + stereo_ +
                    " tacticity: a side group is bonded back into the chain, so the centre cannot be inverted on its own; they keep "
                    "the sense they are built with; first atom " +
                    std::to_string(unset.front() + 1) + " (" + std::string(quor_core::trim_white_space(a.name)) + " of residue " +
                    std::to_string(a.resid) + ")"));
        }
        return std::nullopt;
    }

    // The internal cleanup and, without a relaxation to follow, the QC verdict on it.
    Stop clean(Member& m, const std::string& staged_text) {
        try {
            // Works on the member's polymer with the shared plan. The report it returns is
            // optional, and an empty one also switches off the QC verdict below.
            auto outcome = polymer::run_internal_cleanup_pipeline(m.polymer, plan_, mode_);
            m.cleanup = outcome.report;
            timings_.solver_cleanup = saturating_add(timings_.solver_cleanup, outcome.elapsed_ms);
        } catch (const vorn_pack::PackError& e) {
            if (auto failed = write_failure(e)) return error_result(id_, {*failed});
            return build_failed(to_error("E_RUNTIME_BUILD", std::nullopt, e.what()),
                                failure_diagnostics("solver_cleanup", &m.polymer.qc_report, prepared_.token_junctions,
                                                    c::overlap_status_summary(&m.polymer.output, std::nullopt, std::nullopt),
                                                    staged_text, m.raw));
        }
        // The synthetic source has another cleanup ahead of it, so judging it now would be too
        // early.
        if (m.cleanup && !synthetic_source_) {
            try {
                polymer::ensure_build_qc_passes(m.polymer.qc_report);
            } catch (const vorn_pack::PackError& e) {
                // A failed verdict does not end the run here. It is recorded in the solver report,
                // and final_check later decides between refusal and salvage.
                mark_qc_failure(m, e.what());
                // With a relaxation to come, the failure may still be repaired and relax gives its
                // own verdict, so a warning now could be out of date by the end.
                if (!request().realization.relax)
                    warnings_.push_back(source_fallback_qc_warning(assessment_.parameter_source, e.what()));
            }
        }
        return std::nullopt;
    }

    // The user's relaxation, when asked for, and the QC verdict on it.
    Stop relax(Member& m, const std::string& staged_text) {
        if (!request().realization.relax) return std::nullopt;
        // Taken before the relaxation, so the raw file shows the chain as it was built and remains
        // available if the relaxation fails.
        if (m.raw)
            if (auto failed = copy_raw_coordinates(m.polymer.staged_structure_path, m, raw_files_)) return error_result(id_, {*failed});
        const auto clock = Clock::now();
        try {
            m.relax = polymer::relax_built_output(m.polymer.output, plan_, *request().realization.relax, m.raw,
                                                  m.polymer.centroid_step);
        } catch (const vorn_pack::PackError& e) {
            if (auto failed = write_failure(e)) return error_result(id_, {*failed});
            // Names the stage and includes the cleanup report but no relaxation report, since the
            // relaxation did not finish.
            return build_failed(to_error("E_RUNTIME_BUILD", std::nullopt, e.what()),
                                failure_diagnostics("user_relax", &m.polymer.qc_report, prepared_.token_junctions,
                                                    c::overlap_status_summary(&m.polymer.output, m.cleanup, std::nullopt),
                                                    staged_text, m.raw));
        }
        timings_.user_relax = saturating_add(timings_.user_relax, ms_since(clock));
        // The earlier report describes coordinates that the relaxation has just replaced, so it is
        // worked out again before being judged.
        m.polymer.qc_report = polymer::recompute_build_qc_report(m.polymer.output, m.polymer.qc_context);
        polymer::restore_stereo_centres(m.polymer);
        if (!synthetic_source_) {
            try {
                polymer::ensure_build_qc_passes(m.polymer.qc_report);
            } catch (const vorn_pack::PackError& e) {
                // As in clean, the failure is noted and the run goes on to final_check. The
                // warning is given without a condition here because no later stage of this route
                // moves the atoms to repair them.
                mark_qc_failure(m, e.what());
                warnings_.push_back(source_fallback_qc_warning(assessment_.parameter_source, e.what()));
            }
        }
        return std::nullopt;
    }

    // The final build check: a structure that fails it is refused with the diagnostics of `phase`,
    // or salvaged with a warning in salvage mode.
    Stop final_check(Member& m, const char* phase, const std::string& staged_text) {
        try {
            // On the coordinates as written: every stereocentre a stage inverted is mirrored
            // back, and one that cannot be is a failed check like a clash.
            polymer::ensure_stereo_centres_hold(m.polymer);
            // Throws when the report fails, so both this and the stereocentre test end in the same
            // handler and are refused or salvaged by the same rule.
            polymer::ensure_build_qc_passes(m.polymer.qc_report);
        } catch (const vorn_pack::PackError& e) {
            mark_qc_failure(m, e.what());
            const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
            if (!salvage_mode_)
                return build_failed(error,
                                    failure_diagnostics(phase, &m.polymer.qc_report, prepared_.token_junctions,
                                                        c::overlap_status_summary(&m.polymer.output, m.cleanup, m.relax),
                                                        staged_text, m.raw),
                                    qc_failure_warnings(staged_text, m.raw));
            // Salvage keeps the structure and goes on writing it. The caller learns of it from
            // this warning, from the status "salvaged" and from exit code 3.
            warnings_.push_back(salvage_warning(e.what()));
            // Belongs to the run and is not reset between members, so a single salvaged member
            // marks the whole ensemble as salvaged.
            salvaged_ = true;
        }
        return std::nullopt;
    }

    // The synthetic source's topology cleanup, then the final check on every route.
    Stop finish_checks(Member& m, const std::string& staged_text, const std::vector<std::array<float, 3>>& before) {
        if (synthetic_source_) {
            try {
                auto stage = polymer::run_synthetic_topology_cleanup_stage(m.polymer, resolved_.source_coordinates,
                                                                           resolved_.source_charge_manifest);
                timings_.solver_cleanup = saturating_add(timings_.solver_cleanup, stage.elapsed_ms);
                // A skipped stage is not a failure: the reason is passed on as a warning and the
                // structure goes to the final check as it stands.
                if (stage.skip_warning) warnings_.push_back(to_warning("W_SYNTHETIC_CLEANUP", std::nullopt, *stage.skip_warning));
                // With an earlier report the two are merged, using the positions from before both
                // stages and those of now; without one, the new report stands alone. If the stage
                // gave no report, the earlier one is kept.
                if (stage.report)
                    m.cleanup = m.cleanup ? c::merge_relax_report_with_followup_stage(*m.cleanup, *stage.report, before,
                                                                                      positions_of(m.polymer))
                                          : *stage.report;
            } catch (const vorn_pack::PackError& e) {
                if (auto failed = write_failure(e)) return error_result(id_, {*failed});
                const auto error = to_error("E_RUNTIME_BUILD", std::nullopt, e.what());
                ev_.failed(error, std::nullopt);
                return error_result(id_, {error});
            }
            return final_check(m, "synthetic_topology_cleanup", staged_text);
        }
        // The fallback routes take the same final verdict as the synthetic one: whatever the
        // earlier stages let through, a structure that fails the check is refused or salvaged.
        m.polymer.qc_report = polymer::recompute_build_qc_report(m.polymer.output, m.polymer.qc_context);
        // The diagnostics name the last stage that shaped the structure: the relaxation if one was
        // requested, else the cleanup if it gave a report, else the build itself.
        return final_check(m, request().realization.relax ? "user_relax" : m.cleanup ? "solver_cleanup" : "build_graph", staged_text);
    }

    // The staged copy and the member's coordinates; a chain the PDB columns cannot hold is
    // written as mmCIF, and the member then names the file written.
    // The staged copy is the recovery copy the guide names: written in place, not staged.
    Stop write_member(Member& m, const fs::path& staged) {
        // Must precede both writes, so that the recovery copy and the member's file carry the same
        // residue names.
        polymer::apply_residue_names(m.polymer);
        // The braced list holds copies of the two strings. That is why path stays valid and
        // unchanged when the body gives m.coordinates its mmCIF name. The recovery copy goes
        // first, so it already exists if writing the member's own file fails.
        for (const std::string& path : {path_text(staged), m.coordinates}) {
            const auto clock = Clock::now();
            const bool recovery = path != m.coordinates;
            std::string file = path;
            if (recovery) {
                make_parent(path);
            } else {
                auto scratch = outputs_.file(path, "/artifacts/coordinates");
                if (auto* e = std::get_if<ErrorDetail>(&scratch)) return error_result(id_, {*e});
                file = std::get<std::string>(scratch);
            }
            try {
                // The writer returns the name it really used. A result that differs from file
                // means that it wrote mmCIF instead of PDB.
                const std::string written = polymer::write_polymer_pdb(m.polymer.output, file);
                if (!recovery) {
                    m.coordinates_file = written;
                    if (written != file) {
                        // mmCIF in place of a PDB the columns cannot hold, under the mmCIF name.
                        const std::string cif = vorn_structure::fallback_mmcif_path(m.coordinates);
                        // Drops the staged PDB name from outputs_ and registers the written file
                        // under the mmCIF name, so the commit puts the .cif in place and no entry
                        // for the PDB remains.
                        auto moved = outputs_.retarget(m.coordinates, written, cif, "/artifacts/coordinates");
                        if (auto* e = std::get_if<ErrorDetail>(&moved)) return error_result(id_, {*e});
                        m.coordinates = cif;
                        // Updated together with m.coordinates: one is the final name, the other
                        // the place where the content can be read until the commit.
                        m.coordinates_file = std::get<std::string>(moved);
                    }
                }
            } catch (const std::exception& e) {
                if (!recovery) {
                    // A fallback mmCIF cut part-way beside the scratch file is not left either.
                    std::error_code ec;
                    const std::string cif = vorn_structure::fallback_mmcif_path(file);
                    // When file already has the mmCIF name the two are equal and this clean-up
                    // leaves it alone. The error code is ignored, as the write error is the one to
                    // report.
                    if (cif != file) fs::remove(cif, ec);
                }
                return error_result(id_, {to_error("E_OUTPUT_WRITE", "/artifacts/coordinates", outputs_.named(e.what()))});
            }
            timings_.artifact_write = saturating_add(timings_.artifact_write, ms_since(clock));
        }
        return std::nullopt;
    }

    // ---- the shared artefacts ----

    // The paths the run reports: the resolved ones, optional kinds only when the request names
    // them; a chain written as mmCIF (longer than the PDB columns) under the file written.
    void choose_reported_paths() {
        requested_ = resolved_artifact_request(resolved_);
        const auto named = [](const std::optional<std::string>& asked, std::optional<std::string>& path) {
            // Resolving may supply a path for a kind the user did not request; clearing it keeps
            // the answer, its event and the digests to what was asked for.
            if (!asked) path.reset();
        };
        const auto& asked = request().artifacts;
        named(asked.raw_coordinates, requested_.raw_coordinates);
        named(asked.topology, requested_.topology);
        named(asked.ensemble_manifest, requested_.ensemble_manifest);
        named(asked.forcefield_ref, requested_.forcefield_ref);
        // Applies the first member's file type to another path. If the member ended as .cif, a
        // path such as chain.pdb becomes its mmCIF fallback name; a path that is already .cif, or
        // a member written as PDB, leaves the path as it is.
        const auto as_written = [](const std::string& path, const std::string& member) {
            return fs::path(member).extension() == ".cif" && fs::path(path).extension() != ".cif"
                       ? vorn_structure::fallback_mmcif_path(path)
                       : path;
        };
        coordinates_out_ = as_written(arts().coordinates, primary().coordinates);
        // Keeps the user's own spelling of the path as long as the name still holds. After a
        // fallback, the resolved mmCIF name is used, since the requested file is not written.
        solute_path_ = coordinates_out_ != arts().coordinates ? coordinates_out_ : asked.coordinates;
        requested_.coordinates = coordinates_out_;
        raw_out_ = asked.raw_coordinates;
        // Both the manifest's raw path and the one reported in requested_ follow the member's file
        // type, so the two stay in agreement.
        if (raw_out_ && primary().raw) raw_out_ = as_written(*raw_out_, *primary().raw);
        if (requested_.raw_coordinates && primary().raw)
            requested_.raw_coordinates = as_written(*requested_.raw_coordinates, *primary().raw);
    }

    // The primary's coordinates under the reported name, the ensemble manifest and the inpcrd.
    Stop write_structure_files() {
        // True when the first member has a path of its own, as members of an ensemble can. The
        // reported name then gets a copy of that member; otherwise the member's own file already
        // is the reported one.
        if (primary().coordinates != coordinates_out_) {
            auto failure = timed([&]() -> std::optional<ErrorDetail> {
                auto scratch = outputs_.file(coordinates_out_, "/artifacts/coordinates");
                if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
                std::error_code ec;
                // Copies from coordinates_file, because the final name does not exist before the
                // commit.
                fs::copy_file(primary().coordinates_file, std::get<std::string>(scratch), fs::copy_options::overwrite_existing, ec);
                if (ec) return to_error("E_OUTPUT_WRITE", "/artifacts/coordinates", coordinates_out_ + ": " + ec.message());
                return std::nullopt;
            });
            if (failure) return error_result(id_, {*failure});
        }
        // An ensemble of one is treated like a single chain and gets no ensemble manifest, even if
        // the request names a path for it.
        if (count_ != 1) {
            auto failure = timed([&]() -> std::optional<ErrorDetail> {
                const std::string path = request().artifacts.ensemble_manifest.value_or(default_ensemble_manifest_path(arts().coordinates));
                Json paths = Json::array();
                // Uses the names held by the members, which already reflect any fallback to mmCIF.
                for (const auto& m : members_) paths.push_back(m.coordinates);
                const Json doc = {{"member_count", count_},
                                  {"member_paths", paths},
                                  {"request_id", id_},
                                  {"schema_version", "vorn-build.ensemble-manifest.v1"},
                                  {"shared_artifacts",
                                   {{"charge_manifest", arts().charge_manifest},
                                    {"topology", request().artifacts.topology ? Json(*arts().topology) : Json(nullptr)},
                                    {"topology_graph", arts().topology_graph}}}};
                return outputs_.write(path, pretty(doc), "/artifacts/ensemble_manifest");
            });
            if (failure) return error_result(id_, {*failure});
        }
        auto failure = timed([&]() -> std::optional<ErrorDetail> {
            // Written for every run from the first member, whether or not a topology was
            // requested.
            auto scratch = outputs_.file(arts().inpcrd, "/artifacts/inpcrd");
            if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
            try {
                vorn_structure::write_amber_inpcrd(built().output, std::get<std::string>(scratch), 1.0f);
            } catch (const std::exception& e) {
                return to_error("E_OUTPUT_WRITE", "/artifacts/inpcrd", outputs_.named(e.what()));
            }
            return std::nullopt;
        });
        if (failure) return error_result(id_, {*failure});
        return std::nullopt;
    }

    // The topology by the parameter source's route, and the force field copied beside it.
    Stop write_topology() {
        const auto& resolved = resolved_;
        // Without a requested topology the route stays at none, which the provenance, the charge
        // stages and the hand-off level all take into account.
        if (request().artifacts.topology) {
            auto failure = timed([&]() -> std::optional<ErrorDetail> {
                auto scratch = outputs_.file(*arts().topology, "/artifacts/topology");
                if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
                const std::string out = std::get<std::string>(scratch);
                try {
                    // The source picked in prepare selects the writer. Any value other than the
                    // two named here goes to the synthetic writer.
                    if (assessment_.parameter_source == "forcefield_ref") {
                        // The optional is dereferenced just below, so a missing file has to become
                        // an error here; dereferencing an empty optional is undefined.
                        if (!resolved.source_forcefield_ref)
                            return to_error("E_OUTPUT_WRITE", "/artifacts/topology",
                                            "forcefield fallback was selected but no forcefield_ref is resolved");
                        // The total that the force field gives is kept for resolve_net_charge,
                        // which uses it when the bundle offers no other charge source.
                        forcefield_charge_ = polymer::write_polymer_prmtop_from_ffxml(
                            built(), resolved.source_coordinates, resolved.source_charge_manifest, *resolved.source_forcefield_ref, out);
                        route_ = TopologyRoute::forcefield;
                    } else if (assessment_.parameter_source == "source_topology_ref") {
                        if (!resolved.source_topology)
                            return to_error("E_OUTPUT_WRITE", "/artifacts/topology",
                                            "source topology fallback was selected but no source_topology_ref is resolved");
                        polymer::write_polymer_prmtop_from_source(built(), *resolved.source_topology, out);
                        route_ = TopologyRoute::transfer;
                    } else {
                        polymer::write_polymer_prmtop_synthetic_uff_like(built(), resolved.source_coordinates,
                                                                         resolved.source_charge_manifest, out);
                        route_ = TopologyRoute::synthetic;
                    }
                } catch (const std::exception& e) {
                    return to_error("E_OUTPUT_WRITE", "/artifacts/topology", outputs_.named(e.what()));
                }
                return std::nullopt;
            });
            if (failure) return error_result(id_, {*failure});
        }
        // Copied if the bundle has a force field, the request wants one and a target was resolved.
        // It does not depend on the topology's route, so a transferred topology can have the file
        // beside it too.
        if (resolved.source_forcefield_ref && request().artifacts.forcefield_ref && arts().forcefield_ref) {
            auto failure = timed([&]() -> std::optional<ErrorDetail> {
                auto scratch = outputs_.file(*arts().forcefield_ref, "/artifacts/forcefield_ref");
                if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
                auto copied = copy_forcefield_artifact(*resolved.source_forcefield_ref, std::get<std::string>(scratch));
                // The copy was given the scratch path, so its message would name that file; it is
                // reworded to name the target.
                if (copied) copied->message = outputs_.named(copied->message);
                return copied;
            });
            if (failure) return error_result(id_, {*failure});
        }
        return std::nullopt;
    }

    // The chain's net charge and how it was derived, from the charge source the bundle names.
    Stop resolve_net_charge() {
        const auto& resolved = resolved_;
        const std::uint64_t training_n = bundle_.training_context.training_oligomer_n;
        try {
            // The sources are tried in a fixed order: the charge manifest, then the bundle's
            // topology, then the force field used for the written topology. If none applies, the
            // charge stays empty and the derivation stays "unavailable".
            if (resolved.source_charge_manifest) {
                vorn_common::ChargeManifest manifest;
                try {
                    manifest = c::load_charge_manifest(*resolved.source_charge_manifest);
                } catch (...) {
                    return error_result(id_, {to_error("E_CHARGE_HANDOFF", std::nullopt, "failed to load source charge manifest")});
                }
                const auto charge = polymer::compute_sequence_polymer_net_charge_from_source(
                    manifest, resolved.source_coordinates, built().residue_templates, training_n);
                if (auto unused = charge_scalar_warning(resolved, built().residue_templates))
                    warnings_.push_back(std::move(*unused));
                // A general label that stands unless the calculation returns a label of its own.
                // It is set even when no charge comes back, and the charge is then left empty.
                derivation_ = "source_bundle_transfer";
                if (charge) {
                    net_charge_ = charge->second;
                    if (!charge->first.empty()) derivation_ = charge->first;
                }
            } else if (bundle_.artifacts.source_topology_ref) {
                // The bundle stores this path relative to itself, so it is resolved against the
                // bundle's location and not against the working directory.
                const std::string prmtop =
                    vorn_common::resolve_relative_path(request().source_ref.bundle_path, *bundle_.artifacts.source_topology_ref);
                const auto charge = polymer::compute_sequence_polymer_net_charge_from_prmtop(
                    resolved.source_coordinates, built().residue_templates, prmtop, training_n);
                derivation_ = "prmtop.total_charge";
                if (charge) {
                    net_charge_ = charge->second;
                    if (!charge->first.empty()) derivation_ = charge->first;
                }
            } else if (route_ == TopologyRoute::forcefield) {
                net_charge_ = forcefield_charge_;
                derivation_ = "forcefield_ref.atom_charges";
            }
        } catch (const std::exception& e) {
            return error_result(id_, {to_error("E_CHARGE_HANDOFF", std::nullopt, e.what())});
        }
        return std::nullopt;
    }

    // The charge manifest describes the topology written beside it: its net charge is the sum of
    // the written charges. The synthetic route writes 0 on every atom the charge manifest gives
    // no charge: all zeros there are placeholders, not a charge model, so no net charge is
    // claimed for them. The training topology and the force field are charge models of their
    // own, and their charges count as given, zero included (a united-atom polyethylene).
    Stop read_topology_charges() {
        // With no topology written there is nothing to compare against, and the charge found by
        // resolve_net_charge stands.
        if (route_ == TopologyRoute::none || !arts().topology) return std::nullopt;
        try {
            // The topology is still staged, so current gives the scratch file; its final name may
            // be absent or hold an earlier run's file.
            const std::vector<float> charges = vorn_structure::read_prmtop_atom_charges(outputs_.current(*arts().topology));
            topology_charges_ = charges;
            // Summed in double, because rounding in a long run of 32-bit additions could use up
            // the small tolerance tested below.
            double sum = 0.0;
            for (float q : charges) sum += q;
            // all_of is also true for an empty list, so a synthetic topology without atom charges
            // claims no net charge either.
            if (route_ == TopologyRoute::synthetic && std::all_of(charges.begin(), charges.end(), [](float q) { return q == 0.0f; })) {
                net_charge_.reset();
                derivation_ = "topology_placeholder_zero_charges";
            } else if (!net_charge_ || !(std::abs(*net_charge_ - sum) <= 1e-3)) {
                // A source value within 0.001 of the sum is kept with its own derivation. With a
                // source charge of 0, a sum of 0.0004 changes nothing, while a sum of 0.5 replaces
                // it. The negated comparison also catches a source charge that is not a number,
                // which would slip through a plain greater-than test.
                net_charge_ = static_cast<float>(sum);
                derivation_ = "topology.atom_charges";
            }
        } catch (const std::exception& e) {
            return error_result(id_, {to_error("E_CHARGE_HANDOFF", "/artifacts/topology",
                                               std::string("failed to read back the written topology's charges: ") + e.what())});
        }
        return std::nullopt;
    }

    // The topology graph, written once the topology is: its atoms carry the topology's charges.
    std::optional<ErrorDetail> write_graph() {
        return timed([&]() -> std::optional<ErrorDetail> {
            // Takes the latest report available: the relaxation's if there is one, else the
            // cleanup's, else none at all.
            std::optional<vorn_topology::RelaxMetadata> relax_record;
            if (primary().relax) relax_record = relax_metadata_of(*primary().relax);
            else if (primary().cleanup) relax_record = relax_metadata_of(*primary().cleanup);
            auto graph = topology_graph_of({id_, &built(), prepared_.resolved_sequence, &bundle_, request().target.mode, mode_,
                                            prepared_.token_junctions, {request().target.termini.head, request().target.termini.tail},
                                            &prepared_.plan, relax_record});
            // Charges are matched to atoms by index, which makes sense just when the counts agree.
            // Without a topology the list is empty, and a graph that has atoms then keeps the
            // charges it was made with.
            if (topology_charges_.size() == graph.atoms.size())
                for (std::size_t i = 0; i < topology_charges_.size(); ++i) graph.atoms[i].charge_e = topology_charges_[i];
            auto scratch = outputs_.file(arts().topology_graph, "/artifacts/topology_graph");
            if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
            try {
                vorn_topology::write_topology_graph_file(graph, std::get<std::string>(scratch));
            } catch (const std::system_error& e) {
                // Turns the writer's system error into an output error for this file. An exception
                // of another type goes up to run_request_json.
                return to_error("E_OUTPUT_WRITE", "/artifacts/topology_graph", arts().topology_graph + ": " + e.code().message());
            }
            return std::nullopt;
        });
    }

    // The acceptance verdict, the hand-off level and the charge manifest.
    Stop write_charge_manifest() {
        // All members have passed the final check by now, so salvaged_ no longer changes.
        acceptance_ = acceptance_state(salvaged_);
        // Counted on the first member. The list feeds both a warning and, by its size, the
        // hand-off limitations.
        const auto piercings = polymer::find_bonds_through_rings(built().output);
        if (auto w = ring_piercing_warning(built().output, piercings)) warnings_.push_back(std::move(*w));
        // Head, repeat and tail charges give the chain its net charge, spread over each residue's
        // atoms: no atom has a charge of its own, which the limitations still say.
        const bool atom_charges = net_charge_.has_value() &&
                                  !(route_ == TopologyRoute::synthetic && derivation_.starts_with("charge_manifest.repeat_scalars"));
        // Collects what limits the use of the structure. The result is stored because the build
        // manifest and the success envelope must both state the same level and limitations.
        handoff_ = handoff_level_and_limitations(route_, request().artifacts.forcefield_ref.has_value(), atom_charges,
                                                 salvaged_, assessment_.quality, mode_, request().target.mode, built().qc_report,
                                                 polymer::count_straight_bond_angles(built().output), piercings.size());
        auto failure = timed([&]() -> std::optional<ErrorDetail> {
            const auto& asked = request().artifacts;
            // Absent values are written as null instead of being left out, so the keys stay the
            // same from run to run. The forcefield and target topology entries give the paths as
            // requested.
            const Json doc = {
                {"atom_count", built().output.atoms.size()},
                {"charge_derivation", derivation_},
                {"forcefield_ref", asked.forcefield_ref ? Json(*asked.forcefield_ref) : Json(nullptr)},
                {"net_charge_e", net_charge_ ? Json(static_cast<double>(*net_charge_)) : Json(nullptr)},
                {"schema_version", "vorn-build.charge-manifest.v1"},
                {"solute_path", solute_path_},
                {"source_topology_ref",
                 bundle_.artifacts.source_topology_ref ? Json(*bundle_.artifacts.source_topology_ref) : Json(nullptr)},
                {"target_topology_ref", asked.topology ? Json(*asked.topology) : Json(nullptr)}};
            return outputs_.write(arts().charge_manifest, pretty(doc), "/artifacts/charge_manifest");
        });
        if (failure) return error_result(id_, {*failure});
        return std::nullopt;
    }

    // The requested files' digests (the requested optional paths only).
    c::BuildArtifactDigests digests() const {
        // Runs before the commit, so current first points the paths staged in outputs_ to their
        // scratch files; hashing the final names could read an earlier run's content.
        const Json digest_json = artifact_digests_value(outputs_.current(requested_));
        const auto digest = [&](const char* key) -> std::optional<std::string> {
            // A digest that is not text becomes an empty optional. The lookup on a const JSON
            // object does not add a missing key, so the names asked for here must exist in the
            // object that artifact_digests_value returns.
            return digest_json[key].is_string() ? std::optional<std::string>(digest_json[key].get<std::string>()) : std::nullopt;
        };
        // Filled by position, so this order has to match the field order of BuildArtifactDigests.
        // The members are of one type, and a swap would compile without complaint.
        return {digest("coordinates"), digest("raw_coordinates"), digest("charge_manifest"), digest("inpcrd"),
                digest("topology"),    digest("topology_graph"),  digest("ensemble_manifest"), digest("forcefield_ref")};
    }

    // The hand-off record of the build manifest.
    void fill_handoff(c::BuildManifestSchema& manifest) const {
        const auto& asked = request().artifacts;
        auto& h = manifest.md_ready_handoff;
        // The same value that the charge manifest gives as its solute path, so both records point
        // to one coordinates file.
        h.coordinates.path = solute_path_;
        h.topology_graph = arts().topology_graph;
        h.topology = asked.topology;
        h.charge_manifest = arts().charge_manifest;
        h.acceptance_state = acceptance_;
        h.handoff_level = handoff_.level;
        h.limitations = handoff_.limitations;
        h.source_structure_path = resolved_.source_coordinates;
        h.source_topology_path = resolved_.source_topology;
        h.source_charge_manifest_path = resolved_.source_charge_manifest;
        h.sequence_tokens = built().residue_tokens;
        // The template names say which training residue each unit came from, and the applied names
        // which one was written to the files; they are kept side by side because they can differ.
        h.template_sequence_resnames = built().residue_templates;
        h.applied_residue_resnames = built().residue_names;
        h.forcefield_ref = asked.forcefield_ref;
    }

    // The counts the build manifest's summary and the answer's summary both give.
    template <class Summary>
    void put_counts(Summary& s, const Counts& k) const {
        // A template, because the two summaries are different types that share these field names.
        // Renaming a field in one of them breaks the build here and keeps the pair from drifting
        // apart.
        s.n_repeat_requested = k.n_repeat_requested;
        s.requested_total_residues = k.requested_total_residues;
        s.atom_count = built().output.atoms.size();
        s.middle_repeat_units = k.middle;
        s.terminal_units = k.terminal;
        s.total_repeat_units = k.total_repeat;
        s.total_residues = k.total_residues;
    }
    // The reports and the verdict both summaries give.
    template <class Summary>
    void put_outcome(Summary& s, const c::OverlapStatusSummary& overlap) const {
        s.qc = built().qc_report;
        s.solver = built().solver_report;
        // A snapshot of the timings at the moment of the call. The manifest's copy is taken before
        // its own writing and the commit are timed; the envelope's copy, taken in success,
        // includes them.
        s.timings_ms = timings_;
        s.solver_cleanup = primary().cleanup;
        s.relax = primary().relax;
        s.overlap_status = overlap;
        s.acceptance_state = acceptance_;
        s.handoff_level = handoff_.level;
        s.limitations = handoff_.limitations;
        s.parameter_source_decision = assessment_;
    }

    // The summary record of the build manifest.
    void fill_manifest_summary(c::BuildManifestSchema& manifest, const Counts& k, const c::OverlapStatusSummary& overlap) const {
        const auto& plan = prepared_.plan;
        auto& s = manifest.summary;
        put_counts(s, k);
        s.net_charge_e = net_charge_;
        s.resolved_sequence = prepared_.resolved_sequence;
        s.template_sequence_resnames = built().residue_templates;
        s.applied_residue_resnames = built().residue_names;
        s.request_root_node_id = plan.request_root_node_id;
        s.expanded_root_node_id = plan.expanded_root_node_id;
        s.graph_has_cycle = plan.graph_has_cycle;
        const auto terminus = [&](const std::string& policy, std::size_t node) {
            c::AppliedTerminusSummary t;
            t.requested_policy = policy;
            // A node outside the plan leaves the record with just the requested policy, which also
            // covers an empty plan.
            if (node < plan.nodes.size()) {
                t.resolved_token = plan.nodes[node].sequence_token;
                t.template_resname = plan.nodes[node].template_resname;
                t.applied_resname = plan.nodes[node].resname;
            }
            return t;
        };
        // The head is the plan's first node and the tail its last, so a plan of one node gives the
        // same node for both. For an empty plan the index 0 is passed and fails the bounds test,
        // which avoids computing size minus one on zero.
        s.applied_termini = {terminus(request().target.termini.head, 0),
                             terminus(request().target.termini.tail, plan.nodes.empty() ? 0 : plan.nodes.size() - 1)};
        for (const auto& cap : plan.applied_caps)
            s.applied_caps.push_back({cap.node_id, cap.request_node_id, cap.port_name, cap.cap, cap.application_source, cap.cap_node_id});
        s.bond_count = built().output.bonds.size();
        s.realization_mode = mode_;
        s.ensemble_size = count_;
        s.applied_junctions = prepared_.token_junctions;
        put_outcome(s, overlap);
    }

    // Gathers what the earlier stages left in the fields, so overlap_, acceptance_, handoff_ and
    // the complete warnings must be set before the call.
    c::BuildManifestSchema manifest_record() const {
        const auto& request = this->request();
        c::BuildManifestSchema manifest;
        manifest.request_id = id_;
        manifest.normalized_request = resolved_.normalized_request;
        manifest.resolved_inputs = resolved_.resolved_inputs;
        manifest.source_bundle = {bundle_.bundle_id, request.source_ref.bundle_path, resolved_.source_bundle_digest,
                                  bundle_.training_context};
        manifest.target = request.target;
        manifest.realization = {mode_, resolved_.seed, resolved_.seed_policy, request.realization.relax, request.realization.qc_policy};
        // Filled by position. The coordinates use the name really written, while the optional
        // topology, ensemble manifest and force field entries are the request's own paths and stay
        // empty if not asked for.
        manifest.artifacts = {coordinates_out_, raw_out_, arts().charge_manifest, arts().inpcrd,
                              request.artifacts.topology, arts().topology_graph, request.artifacts.ensemble_manifest,
                              request.artifacts.forcefield_ref};
        manifest.artifact_digests = digests();
        fill_handoff(manifest);
        fill_manifest_summary(manifest, counts_of(resolved_.target_normalization, repeats_), overlap_);
        auto& p = manifest.provenance;
        // Formed from the conformation mode: aligned gives "aligned.v1".
        p.algorithm_version = mode_ + ".v1";
        p.topology_transfer_mode = transfer_mode(route_);
        p.source_bundle_path = request.source_ref.bundle_path;
        p.source_bundle_digest = resolved_.source_bundle_digest;
        p.target_normalization = resolved_.target_normalization;
        p.parameter_source_decision = assessment_;
        // Copied and not moved, because success still has to put the same list in the envelope.
        manifest.warnings = warnings_;
        return manifest;
    }

    // A build that passes with pairs still overlapping, or from a training source judged risky,
    // says so where the caller looks: the exit code alone reads as a clean build.
    void add_outcome_warnings() {
        // Before the salvage warning, which stays the last word of a salvaged build.
        std::vector<ErrorDetail> found;
        if (overlap_.status == "remaining") {
            std::string message = std::to_string(overlap_.overlap_pairs.value_or(0)) +
                                  " van der Waals overlap pair(s) remain in the written structure";
            if (overlap_.max_overlap_angstrom) {
                // Large enough for the short distances expected here, and snprintf cuts the text
                // to the buffer if it is longer. A depth of 0.4567 is shown as 0.457.
                char deepest[32];
                std::snprintf(deepest, sizeof deepest, "%.3f", static_cast<double>(*overlap_.max_overlap_angstrom));
                message += std::string(" (deepest ") + deepest + " \u00c5)";
            }
            message += "; minimise the structure before dynamics";
            found.push_back(to_warning("W_OVERLAP_REMAINING", "/realization", message));
        }
        if (assessment_.quality == "risky") {
            std::string reasons;
            // The separator is left out before the first reason, so two reasons read as "a, b"
            // with no comma at either end.
            for (const auto& r : assessment_.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
            found.push_back(to_warning(
                "W_TRAINING_SOURCE_RISKY", "/source_ref/bundle_path",
                "training source judged risky" + (reasons.empty() ? std::string() : " (" + reasons + ")") +
                    "; bonded terms and charges taken from it deserve a check"));
        }
        auto at = std::find_if(warnings_.begin(), warnings_.end(),
                               [](const ErrorDetail& w) { return w.code == "W_SALVAGED_BUILD"; });
        // With no salvage warning, find_if gives the end and the new ones are appended. With one,
        // a list of A and the salvage warning that receives O and R becomes A, O, R, salvage. An
        // ensemble with several salvage warnings gets them ahead of the first.
        warnings_.insert(at, std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }

    // The build manifest, then every artefact put in place together.
    Stop write_build_manifest() {
        // The order of these three steps matters: the warnings read overlap_, and the manifest
        // copies both the overlap and the finished list of warnings.
        overlap_ = c::overlap_status_summary(&built().output, primary().cleanup, primary().relax);
        add_outcome_warnings();
        c::BuildManifestSchema manifest = manifest_record();
        const auto clock = Clock::now();
        auto scratch = outputs_.file(arts().build_manifest, "/artifacts/build_manifest");
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return error_result(id_, {*e});
        try {
            // The content goes to the scratch file, but the paths are made relative to the
            // manifest's final location, so that they are right once it has been moved there.
            c::write_build_manifest(std::get<std::string>(scratch),
                                    c::with_paths_relative_to_manifest(std::move(manifest), arts().build_manifest));
        } catch (const vorn_pack::PackError& e) {
            return error_result(id_, {to_error("E_OUTPUT_WRITE", "/artifacts/build_manifest", outputs_.named(e.what()))});
        }
        // Every artefact is whole: they are put in place together.
        if (auto e = outputs_.commit(std::nullopt)) return error_result(id_, {*e});
        // Put in place after the main outputs, so a failure among those leaves the raw files of a
        // successful build uncommitted as well.
        if (auto e = raw_files_.commit("/artifacts/raw_coordinates")) return error_result(id_, {*e});
        timings_.artifact_write = saturating_add(timings_.artifact_write, ms_since(clock));
        return std::nullopt;
    }

    // The success envelope (exit code 3 when salvaged).
    Answer success() {
        const Counts k = counts_of(resolved_.target_normalization, repeats_);
        c::SuccessEnvelope env;
        // A salvaged build is still a success envelope with its artefacts; the status and exit
        // code 3 set it apart from a build that passed.
        env.status = salvaged_ ? "salvaged" : "ok";
        env.request_id = id_;
        env.artifacts = requested_;
        auto& r = env.summary;
        r.build_mode = request().target.mode;
        r.n_repeat = k.n_repeat;
        put_counts(r, k);
        r.conformation_mode = mode_;
        r.seed = resolved_.seed;
        r.ensemble_size = count_;
        // The overlap summary computed for the manifest is used again, so the two reports cannot
        // disagree.
        put_outcome(r, overlap_);
        // Moves the list out, so this has to stay the last use of warnings_ in the run.
        env.warnings = std::move(warnings_);
        return {salvaged_ ? 3 : 0, c::write_tree(env)};
    }

    // The request and its sources.
    bool stream_ = false;
    Clock::time_point start_;
    Events ev_;
    std::string id_;
    c::SourceBundle bundle_;
    c::NormalizedRequest norm_;
    ResolvedBuildRequest resolved_;
    // Holds a cache miss from the lookup until prepare has set up warnings_.
    std::vector<ErrorDetail> cache_warnings_;
    // The prepared build and the run's settings.
    PreparedBuildExecution prepared_;
    c::TrainingSourceAssessment assessment_;
    bool synthetic_source_ = false;
    bool salvage_mode_ = false;
    std::uint64_t repeats_ = 0;
    std::string mode_;
    std::string stereo_;
    // At least 1 after prepare, which is what lets primary() and built() read the first member.
    std::size_t count_ = 1;
    polymer::GraphSpringPlan plan_;
    // The built members and the outputs staged for them. The raw debug coordinates are staged on
    // their own: a build or QC stage that fails reports them retained for recovery and puts them
    // in place, while a failed write leaves nothing of the run.
    std::vector<Member> members_;
    RunOutputs outputs_, raw_files_;
    std::vector<ErrorDetail> warnings_;
    bool salvaged_ = false;
    c::BuildPhaseTimingsMs timings_;
    // The shared artefacts.
    ArtifactRequest requested_;
    // coordinates_out_ is the resolved name of the file written, and solute_path_ the name shown
    // in the manifests, which may keep the request's spelling.
    std::string coordinates_out_, solute_path_;
    std::optional<std::string> raw_out_;
    TopologyRoute route_ = TopologyRoute::none;
    // Set by the force field topology writer alone, and read if neither a charge manifest nor a
    // bundle topology gives the net charge.
    std::optional<float> forcefield_charge_;
    // Empty means that no net charge is claimed, which is written as null and differs from a
    // charge of zero.
    std::optional<float> net_charge_;
    // This first value remains when no charge source applies and no topology was written to read
    // charges from.
    std::string derivation_ = "unavailable";
    // One value per atom of the written topology, in its order; empty if no topology was written.
    std::vector<float> topology_charges_;
    std::string acceptance_;
    Handoff handoff_;
    c::OverlapStatusSummary overlap_;
};

}  // namespace

std::pair<int, Json> run_request_json(std::string_view text, bool stream) {
    try {
        // A new Run for each call, so no warnings, members or staged files carry over from one
        // request to the next.
        return Run(stream).run(text);
    } catch (const std::exception& e) {
        // A fault no stage reported (memory, a writer's unexpected error) still ends in an envelope.
        return error_result("vorn-build", {to_error("E_RUNTIME_BUILD", std::nullopt, e.what())});
    }
}

}  // namespace vorn_build::run
