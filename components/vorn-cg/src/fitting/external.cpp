/*
 * Scores one optimisation candidate by exchanging JSON files with an optional outside command.
 * Each evaluation gets its own numbered directory: the request is written there, the command, if
 * configured, runs there with both file paths in its environment, and the result file is then read
 * back and turned into an ObjectiveEvaluation. A completed result either reports its own objective
 * or supplies target distributions, directly or through a trajectory to extract, which are checked
 * against the reference set before they are compared with it. The failures handled here come back
 * as an evaluation status with a reason, so the caller gets an evaluation and not an exception for
 * them.
 */
#include "vorn_cg/fitting/external.hpp"

#include "vorn_common/record_policies.hpp"

#include "vorn_common/process.hpp"
#include "vorn_common/text_util.hpp"
#include "quor_core/text_scan.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

// POSIX leaves it to the program to declare this variable. child_environment copies from it.
extern char** environ;

namespace vorn_cg::optimize {

using reference::ReferenceDistributionTarget;
using reference::ReferenceTargetSet;
using vorn_common::JsonReader;

namespace {

// A status as a name, or as an evaluation status object (whose tag may also be an index).
struct ObjectiveStatusCodec {
    using value_type = JsonObjectiveStatus;
    // peek only looks at the next token, so the branch chosen still reads the whole value. A plain
    // string is kept as it stands, even an unknown name; resolve_objective_status gives it a
    // meaning later.
    static value_type read(JsonReader& r) {
        const auto next = r.peek();
        if (next == JsonReader::Next::String) return r.read_string("a string");
        if (next == JsonReader::Next::Object || next == JsonReader::Next::Array) return BufferedEvaluationStatusCodec::read(r);
        r.fail("data did not match any variant of untagged enum JsonObjectiveStatus");
    }
    template <class W>
    static void emit(W& w, const value_type& v) {
        // Writes the same form that was held: a name goes back out as a string, an
        // EvaluationStatus in its own encoding.
        if (const auto* text = std::get_if<std::string>(&v)) w.string(*text);
        else EvaluationStatusCodec::emit(w, std::get<EvaluationStatus>(v));
    }
};

// Used only in mismatch messages. {1, 2} becomes "[1, 2]" and an empty list becomes "[]".
std::string join_list(const std::vector<std::uint64_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

// Nested form of join_list: {{1, 2}, {3}} becomes "[[1, 2], [3]]".
std::string join_members(const std::vector<std::vector<std::uint64_t>>& m) {
    std::string out = "[";
    for (std::size_t i = 0; i < m.size(); ++i) out += (i ? ", " : "") + join_list(m[i]);
    return out + "]";
}

// Formats through the JSON writer, so numbers in messages look like those in the JSON files.
// validate_target_group spells out a non-finite candidate edge itself and passes only finite ones
// here.
std::string number(double v) {
    std::string out = vorn_common::write_json_text(v, false, vorn_common::FloatText::Shortest);
    return out;
}

// Sets the status and leaves the other fields at their defaults. A result that itself reports a
// failure does not come through here, because its objective and metrics are kept.
ObjectiveEvaluation failed(EvaluationStatus status) {
    ObjectiveEvaluation e;
    e.status = std::move(status);
    return e;
}
ObjectiveEvaluation failed_extraction(std::string reason) { return failed(EvaluationStatus::failed_extraction(std::move(reason))); }

std::string display(const std::filesystem::path& p) { return p.string(); }

// UTF-8 with invalid sequences replaced by U+FFFD, trimmed of Unicode white space.
std::string clean_output(const std::string& raw) { return std::string(quor_core::trim_white_space(vorn_common::text::lossy_utf8(raw))); }

// Builds the child's variables as a copy of this process's environment plus the two paths, leaving
// this process's own environment untouched.
std::vector<std::string> child_environment(const std::filesystem::path& request, const std::filesystem::path& result) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // Inherited entries of the same names are dropped first. If this process was itself
        // started with them, the list would otherwise hold each name twice, and a lookup that
        // stops at the first match would find the outer paths.
        if (entry.starts_with("VORN_CG_CANDIDATE_JSON=") || entry.starts_with("VORN_CG_RESULT_JSON=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("VORN_CG_CANDIDATE_JSON=" + request.string());
    env.push_back("VORN_CG_RESULT_JSON=" + result.string());
    return env;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Documents

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, ObjectiveRequest,
            vorn_common::required_field("schema_version", &R::schema_version), vorn_common::required_field("id", &R::id),
            vorn_common::required_field("candidate", &R::candidate), vorn_common::optional_field("reference_targets", &R::reference_targets))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, JsonCandidateTrajectoryResult,
            vorn_common::required_field("path", &R::path),
            vorn_common::optional_field("mapped_trajectory_name", &R::mapped_trajectory_name))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, JsonObjectiveResult,
            vorn_common::optional_field("schema_version", &R::schema_version), vorn_common::optional_field("objective", &R::objective),
            vorn_common::defaulted_field<vorn_common::MapCodec<vorn_common::JsonCodec<double>>>("metrics", &R::metrics, {}),
            vorn_common::optional_field<ObjectiveStatusCodec>("status", &R::status), vorn_common::optional_field("reason", &R::reason),
            vorn_common::optional_field("candidate_targets", &R::candidate_targets),
            vorn_common::optional_field("candidate_trajectory", &R::candidate_trajectory))

std::string write_objective_request(const ObjectiveRequest& request) {
    return vorn_common::write_json_text(request, true, vorn_common::FloatText::Shortest);
}

// Throws vorn_common::RecordReadError on a document it can't read; evaluate_candidate turns that
// into a failed extraction.
JsonObjectiveResult read_objective_result(std::string_view text) {
    return vorn_common::read_json_document<JsonObjectiveResult>(text, vorn_common::kValueFaultsNamePath);
}

// Reduces the two accepted status forms to one EvaluationStatus. The separate reason is used only
// with the three failure names; a status given as an object is returned unchanged.
EvaluationStatus resolve_objective_status(const std::optional<JsonObjectiveStatus>& status,
                                          const std::optional<std::string>& reason) {
    // A result without a status counts as completed, so a document holding just an objective is
    // enough.
    if (!status) return EvaluationStatus::completed();
    if (const auto* object = std::get_if<EvaluationStatus>(&*status)) return *object;
    const std::string& text = std::get<std::string>(*status);
    if (text == "completed") return EvaluationStatus::completed();
    if (text == "timed_out") return EvaluationStatus::timed_out();
    // Without a reason the status name stands in for it: "failed_simulation" alone gives a failed
    // simulation whose reason is "failed_simulation".
    const std::string why = reason.value_or(text);
    if (text == "failed_simulation") return EvaluationStatus::failed_simulation(why);
    if (text == "failed_extraction") return EvaluationStatus::failed_extraction(why);
    if (text == "invalid_parameters") return EvaluationStatus::invalid_parameters(why);
    // An unknown name is treated as a failure and not as completed, so a misspelt status can't
    // have its numbers scored. The message quotes the name and leaves out any reason given.
    return EvaluationStatus::failed_extraction("unknown objective result status '" + text + "'");
}

// ---------------------------------------------------------------------------------------------
// Validation

std::optional<std::string> validate_target_group(const std::string& group, const std::vector<ReferenceDistributionTarget>& ref,
                                                 const std::vector<ReferenceDistributionTarget>& cand) {
    // Returns the first problem found as text, or nullopt when the group matches. The sizes are
    // compared first, so a candidate with more terms than the reference is refused even if each
    // reference term has a partner.
    if (ref.size() != cand.size())
        return "candidate_targets." + group + " length mismatch: reference " + std::to_string(ref.size()) + ", candidate " +
               std::to_string(cand.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const auto& r = ref[i];
        const ReferenceDistributionTarget* c = nullptr;
        // Terms are paired by kind and members, not by position, so the candidate may list them in
        // another order.
        for (const auto& t : cand) {
            if (t.kind == r.kind && t.members == r.members) {
                c = &t;
                break;
            }
        }
        // The index in the message is the position in the reference group; the matching candidate
        // term may sit at a different one.
        const std::string p = "candidate_targets." + group + "[" + std::to_string(i) + "]";
        if (!c)
            return p + " missing term kind " + reference::term_kind_name(r.kind) + " members " + join_members(r.members);
        if (c->beads != r.beads) return p + ".beads mismatch: reference " + join_list(r.beads) + ", candidate " + join_list(c->beads);
        if (c->units != r.units) return p + ".units mismatch: reference '" + r.units + "', candidate '" + c->units + "'";
        if (c->periodic != r.periodic)
            return p + ".periodic mismatch: reference " + (r.periodic ? "true" : "false") + ", candidate " +
                   (c->periodic ? "true" : "false");
        // The lengths must agree before the loops below, which index the reference's edges with
        // the candidate's positions.
        if (c->bin_edges.size() != r.bin_edges.size())
            return p + ".bin_edges length mismatch: reference " + std::to_string(r.bin_edges.size()) + ", candidate " +
                   std::to_string(c->bin_edges.size());
        if (c->probabilities.size() != r.probabilities.size())
            return p + ".probabilities length mismatch: reference " + std::to_string(r.probabilities.size()) + ", candidate " +
                   std::to_string(c->probabilities.size());
        // Reached only when both lengths are equal, so an empty list here means the reference's
        // list is empty as well.
        if (c->probabilities.empty()) return p + ".probabilities must not be empty";
        for (std::size_t j = 0; j < c->bin_edges.size(); ++j) {
            const double a = r.bin_edges[j], b = c->bin_edges[j];
            // Edges may differ by at most 1e-12 in absolute terms: 0.5 against 0.5000000000001
            // passes, 0.5 against 0.500001 does not. The test is written as a negated "<=" because
            // a comparison with NaN is false, so a NaN reference edge is a mismatch too. A
            // non-finite candidate edge is caught first and named in words.
            if (!std::isfinite(b) || !(std::abs(b - a) <= 1e-12))
                return p + ".bin_edges[" + std::to_string(j) + "] mismatch: reference " + number(a) + ", candidate " +
                       (std::isfinite(b) ? number(b) : std::string(std::isnan(b) ? "NaN" : (b > 0 ? "inf" : "-inf")));
        }
        for (std::size_t j = 0; j < c->probabilities.size(); ++j) {
            const double v = c->probabilities[j];
            // Only sign and finiteness are checked; the sum of the probabilities is not. The
            // explicit finite test is needed because NaN < 0.0 is false.
            if (!std::isfinite(v) || v < 0.0) return p + ".probabilities[" + std::to_string(j) + "] must be finite and non-negative";
        }
        // Only the candidate's values are tested, and they needn't equal the reference's: a
        // different mean or spread is what the score is there to measure.
        if (!std::isfinite(c->mean) || !std::isfinite(c->std) || !std::isfinite(c->domain[0]) || !std::isfinite(c->domain[1]))
            return p + " mean, std, and domain values must be finite";
    }
    return std::nullopt;
}

// Must succeed before compare_with_config is called; both scoring paths in score_completed keep to
// that order. The version comes first, then the four groups in turn, and the first error ends the
// check.
std::optional<std::string> validate_candidate_targets(const ReferenceTargetSet& reference, const ReferenceTargetSet& candidate) {
    if (reference.version != candidate.version)
        return "version mismatch: reference " + std::to_string(reference.version) + ", candidate " +
               std::to_string(candidate.version);
    if (auto e = validate_target_group("constraints", reference.constraints, candidate.constraints)) return e;
    if (auto e = validate_target_group("bonds", reference.bonds, candidate.bonds)) return e;
    if (auto e = validate_target_group("angles", reference.angles, candidate.angles)) return e;
    return validate_target_group("dihedrals", reference.dihedrals, candidate.dihedrals);
}

// ---------------------------------------------------------------------------------------------
// Evaluator

MetricMap finite_metrics(const MetricMap& metrics) {
    MetricMap out;
    for (const auto& [k, v] : metrics)
        if (std::isfinite(v)) out.emplace(k, v);
    return out;
}

// Gathers the candidate's metrics under their plain names for metric scoring. Where both maps hold
// a name, the extracted value replaces the one the command reported, so {rg: 1.0} with an
// extracted {rg: 1.2} gives 1.2. A non-finite extracted value does not replace a reported one.
MetricMap combined_candidate_metrics(const MetricMap& result_metrics, const MetricMap& extraction_metrics) {
    MetricMap out = finite_metrics(result_metrics);
    for (const auto& [k, v] : extraction_metrics)
        if (std::isfinite(v)) out[k] = v;
    return out;
}

namespace {

// The prefix keeps extracted values apart from reported ones of the same name: "rg_mean_nm" is
// stored as "candidate_trajectory.rg_mean_nm".
void merge_candidate_extraction_metrics(ObjectiveEvaluation& e, const MetricMap& extraction) {
    for (const auto& [k, v] : extraction)
        if (std::isfinite(v)) e.metrics["candidate_trajectory." + k] = v;
}

// Used when the command's own objective stands. The comparison with the reference is then recorded
// only as prefixed metrics, and e.objective and e.status stay as they were.
void merge_reference_score_metrics(ObjectiveEvaluation& e, ObjectiveEvaluation score) {
    for (const auto& [k, v] : score.metrics) e.metrics["reference_target." + k] = v;
    if (score.objective) e.metrics["reference_target.objective"] = *score.objective;
}

}  // namespace

// Three outcomes: monostate means the result holds nothing to compare, a string is an error, and
// otherwise the targets are ready for validation. The caller decides whether monostate is
// acceptable: it is beside a reported objective and is a failure without one.
std::variant<std::monostate, CandidateTargetsForScore, std::string> candidate_targets_for_result(
    const JsonObjectiveResult& r, const std::filesystem::path& result_path, CandidateTrajectoryExtractor* extraction,
    bool simulation_backed, const std::filesystem::path& dir) {
    if (!simulation_backed) {
        // Targets given directly win over a trajectory, which is then not opened. They bring no
        // extraction metrics, hence the empty map.
        if (r.candidate_targets) return CandidateTargetsForScore{*r.candidate_targets, {}};
        if (!r.candidate_trajectory) return std::monostate{};
    } else if (!r.candidate_trajectory) {
        // With simulation_backed set, candidate_targets are not considered even when present; the
        // distributions have to come from a trajectory.
        return std::string("simulation-backed scoring requires candidate_trajectory");
    }
    if (!extraction) return std::string("candidate_trajectory requires evaluator candidate_extraction config");
    std::filesystem::path trajectory(r.candidate_trajectory->path);
    // A relative path is taken from the evaluation directory, which is also the command's working
    // directory, so "traj.xyz" means the file the command wrote beside its result.
    if (!trajectory.is_absolute()) trajectory = dir / trajectory;
    auto out = extraction->extract(trajectory, r.candidate_trajectory->mapped_trajectory_name, dir);
    if (auto* error = std::get_if<std::string>(&out))
        return "failed to extract candidate_trajectory from result '" + display(result_path) + "': " + *error;
    return std::get<CandidateTargetsForScore>(std::move(out));
}

std::variant<CandidateTargetsForScore, std::string> TrajectoryCandidateExtractor::extract(
    const std::filesystem::path& trajectory, const std::optional<std::string>& mapped_trajectory_name,
    const std::filesystem::path& evaluation_dir) {
    static const std::string kName = "candidate";
    // A name in the result overrides the configured one; with neither, no mapped trajectory name
    // is passed on.
    const std::optional<std::string> mapped = mapped_trajectory_name ? mapped_trajectory_name : config_.mapped_trajectory_name;
    try {
        // The same extractor that builds reference targets is used, so both sides are derived
        // alike. It also writes "candidate_reference_targets.json" into the evaluation directory,
        // the first part of the name coming from kName.
        const reference::TrajectoryTargetExtractor extractor(config_.native_options, trajectory);
        reference::TargetExtraction extraction = extractor.extract_targets(
            {kName, evaluation_dir, config_.mapping, config_.connections, mapped, config_.bonded_terms, config_.transform});
        return CandidateTargetsForScore{std::move(extraction.target_set), std::move(extraction.metrics)};
    } catch (const std::exception& e) {
        // Any standard exception becomes an error string, so one unreadable trajectory fails its
        // own evaluation without ending the whole optimisation.
        return std::string(e.what());
    }
}

std::string evaluation_directory_name(std::uint64_t id) {
    // The buffer just fits the longest name: 11 characters of prefix, up to 20 digits for a 64-bit
    // number and the terminator make 32. Six digits is a minimum width, so 7 gives
    // "evaluation_000007" and 1234567 gives "evaluation_1234567".
    char buf[32];
    std::snprintf(buf, sizeof buf, "evaluation_%06llu", static_cast<unsigned long long>(id));
    return buf;
}

ObjectiveEvaluation JsonFileObjectiveEvaluator::evaluate_candidate(const OptimizationCandidate& candidate) {
    // The number is used up even if a later step fails, so the next evaluation gets a different
    // directory name. The same number goes into the request as its id.
    const std::uint64_t id = next_evaluation_++;
    const std::filesystem::path dir = config_.work_dir / evaluation_directory_name(id);
    std::error_code ec;
    // An existing directory is not an error here; only a real failure sets ec.
    std::filesystem::create_directories(dir, ec);
    if (ec) return failed_extraction("failed to create evaluator directory '" + display(dir) + "': " + ec.message());
    const auto request_path = dir / config_.request_filename;
    const auto result_path = dir / config_.result_filename;

    std::string request;
    try {
        request = write_objective_request({kObjectiveRequestSchema, id, candidate, config_.reference_targets});
    } catch (const std::exception& e) {
        return failed_extraction(std::string("failed to serialize objective request: ") + e.what());
    }
    {
        std::ofstream out(request_path, std::ios::binary | std::ios::trunc);
        if (out) out.write(request.data(), static_cast<std::streamsize>(request.size()));
        if (!out) {
            const std::error_code why(errno, std::generic_category());
            return failed_extraction("failed to write objective request '" + display(request_path) + "': " + why.message());
        }
    }

    // Without a command nothing is started, and the result file has to be in the directory already
    // when it is read below.
    if (config_.command) {
        const auto& program = config_.command->program;
        std::string resolved = program;
        // A bare name is looked up as an executable; if none is found it is passed on unchanged.
        if (program.find('/') == std::string::npos) {
            if (auto found = vorn_common::process::find_executable(program)) resolved = *found;
        } else {
            // A program given with a slash is made absolute against this process's current
            // directory. The child works in the evaluation directory, where a path such as
            // "./score.sh" would point to another place.
            resolved = std::filesystem::absolute(program).string();
        }
        std::vector<std::string> argv{resolved};
        argv.insert(argv.end(), config_.command->args.begin(), config_.command->args.end());
        vorn_common::process::ProcessResult result;
        try {
            vorn_common::process::ChildProcess::Options options;
            options.working_directory = dir.string();
            // The command runs inside the evaluation's directory: it is handed absolute paths.
            options.environment = child_environment(std::filesystem::absolute(request_path), std::filesystem::absolute(result_path));
            vorn_common::process::ChildProcess child(argv, options);
            // Waits for the command and collects both output streams; nothing below reads the
            // result file until this has returned.
            result = child.communicate();
        } catch (const std::exception& e) {
            return failed(EvaluationStatus::failed_simulation("failed to run evaluator command '" + program + "': " + e.what()));
        }
        // A non-zero exit ends the evaluation without looking at the result file, even if one was
        // written.
        if (result.exit_status != 0) {
            std::string detail = clean_output(result.stderr_text);
            // The reason comes from the error output, then from standard output, then from the
            // exit status. Because the text is trimmed first, output of only blank lines counts as
            // empty and falls through to the next choice.
            if (detail.empty()) detail = clean_output(result.stdout_text);
            if (detail.empty()) detail = "exit status " + std::to_string(result.exit_status);
            return failed(EvaluationStatus::failed_simulation("evaluator command '" + program + "' failed: " + detail));
        }
    }

    std::string text;
    {
        std::ifstream in(result_path, std::ios::binary);
        if (!in) {
            const std::error_code why(errno, std::generic_category());
            return failed_extraction("failed to read objective result '" + display(result_path) + "': " + why.message());
        }
        std::ostringstream buf;
        // An empty file gives an empty string here, which goes on to the parser like any other
        // text.
        buf << in.rdbuf();
        text = buf.str();
    }
    JsonObjectiveResult r;
    try {
        r = read_objective_result(text);
    } catch (const vorn_common::RecordReadError& e) {
        return failed_extraction("failed to parse objective result '" + display(result_path) + "': " + e.what());
    }
    // The schema tag is optional in a result; only one that is present and different is refused.
    if (r.schema_version && *r.schema_version != kObjectiveResultSchema)
        return failed_extraction("objective result '" + display(result_path) + "' has schema_version '" + *r.schema_version +
                                 "', expected '" + kObjectiveResultSchema + "'");
    const EvaluationStatus status = resolve_objective_status(r.status, r.reason);
    // A failure reported by the command still keeps its finite objective and metrics, and no
    // reference comparison is made.
    if (!status.is_completed()) {
        ObjectiveEvaluation e;
        e.status = status;
        if (r.objective && std::isfinite(*r.objective)) e.objective = r.objective;
        e.metrics = finite_metrics(r.metrics);
        return e;
    }
    return score_completed(r, result_path, dir);
}

ObjectiveEvaluation JsonFileObjectiveEvaluator::score_completed(const JsonObjectiveResult& r,
                                                                const std::filesystem::path& result_path,
                                                                const std::filesystem::path& dir) {
    const std::string where = "objective result '" + display(result_path) + "'";
    // Checked before anything else, so in this mode a finite reported objective does not excuse a
    // missing trajectory.
    if (config_.simulation_backed_scoring && !r.candidate_trajectory)
        return failed_extraction(where + " must return candidate_trajectory for simulation-backed scoring");
    const reference::ReferenceCompareConfig compare{500.0, true};

    // First path: the reported number stays the objective, and a comparison with the reference
    // only adds metrics. A missing or non-finite objective, or ignore_reported_objective, leads to
    // the second path, where the comparison supplies the evaluation.
    if (r.objective && std::isfinite(*r.objective) && !config_.ignore_reported_objective) {
        const double reported = *r.objective;
        auto e = ObjectiveEvaluation::completed(reported);
        for (const auto& [k, v] : finite_metrics(r.metrics)) e.metrics[k] = v;
        if (!config_.reference_targets) {
            // Set after the reported metrics are copied, so a metric that happens to be called
            // "objective" can't replace the real value. The other exits with a reported objective
            // do the same.
            e.metrics["objective"] = reported;
            return e;
        }
        auto c = candidate_targets_for_result(r, result_path, config_.candidate_extraction.get(), false, dir);
        if (std::holds_alternative<std::monostate>(c)) {
            e.metrics["objective"] = reported;
            return e;
        }
        // Candidate data that was supplied but can't be used fails the evaluation even though an
        // objective was reported; only absent data is let through.
        if (auto* error = std::get_if<std::string>(&c)) return failed_extraction(where + " returned incompatible candidate data: " + *error);
        auto& targets = std::get<CandidateTargetsForScore>(c);
        if (auto bad = validate_candidate_targets(*config_.reference_targets, targets.targets))
            return failed_extraction(where + " returned incompatible candidate_targets: " + *bad);
        merge_candidate_extraction_metrics(e, targets.metrics);
        const auto score = config_.reference_targets->compare_with_config(targets.targets, compare);
        merge_reference_score_metrics(e, reference_score_evaluation_with_metrics(score, config_.reference_metrics,
                                                                                 combined_candidate_metrics(r.metrics, targets.metrics),
                                                                                 config_.metric_scoring));
        e.metrics["objective"] = reported;
        return e;
    }

    // Second path: the score comes from the reference set, so one must be configured.
    if (!config_.reference_targets) return failed_extraction(where + " returned candidate data but evaluator has no reference targets");
    auto c = candidate_targets_for_result(r, result_path, config_.candidate_extraction.get(), config_.simulation_backed_scoring, dir);
    if (std::holds_alternative<std::monostate>(c))
        return failed_extraction(where + " completed without a finite objective, candidate_targets, or candidate_trajectory");
    if (auto* error = std::get_if<std::string>(&c)) return failed_extraction(where + " returned incompatible candidate data: " + *error);
    auto& targets = std::get<CandidateTargetsForScore>(c);
    if (auto bad = validate_candidate_targets(*config_.reference_targets, targets.targets))
        return failed_extraction(where + " returned incompatible candidate_targets: " + *bad);
    const auto score = config_.reference_targets->compare_with_config(targets.targets, compare);
    auto e = reference_score_evaluation_with_metrics(score, config_.reference_metrics,
                                                     combined_candidate_metrics(r.metrics, targets.metrics), config_.metric_scoring);
    // Reported metrics go in after the scoring ones and win where names are equal. Extracted
    // metrics follow under their prefix, so the two sources stay apart.
    for (const auto& [k, v] : finite_metrics(r.metrics)) e.metrics[k] = v;
    merge_candidate_extraction_metrics(e, targets.metrics);
    return e;
}

}  // namespace vorn_cg::optimize
