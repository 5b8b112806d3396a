/*
 * Checks the file exchange between a fit and an evaluator that runs outside the process. Each
 * evaluation has a numbered directory under the work directory: the request goes to
 * candidate.json, the command is told both paths through environment variables, and its answer is
 * read from result.json. The answer is then resolved to a status and to an objective, either as
 * reported or scored from returned candidate targets, which must first match the reference. The
 * tests go from parsing and validation to single commands and then to a whole fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include "vorn_cg/fitting/entry.hpp"
#include "vorn_cg/fitting/external.hpp"

namespace fitting_external_test {

namespace {

using namespace vorn_cg::optimize;
using namespace vorn_cg::reference;
namespace fs = std::filesystem;

// The process id keeps parallel runs apart and the name keeps tests within one run apart.
// Leftovers under the same path are deleted first, since an old result file could be taken for a
// new answer. The caller removes the directory at the end of its test.
fs::path temp_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("vorn_cg_ext_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened yields an empty string rather than an error, so callers notice it
// only through the text they search for.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shell script evaluator; `body` runs with the two environment variables set.
JsonFileEvaluatorCommand script(const fs::path& dir, const std::string& body) {
    const auto path = dir / "evaluate.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run. Each call replaces the script of the previous one
    // in the same directory.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return {path.string(), {}};
}

// The two samples have a mean of 0.475, which is the value the fit at the end of the file has to
// recover.
ReferenceTargetSet bond_set() {
    ReferenceTargetSet set;
    set.bonds = {ReferenceDistributionTarget::from_samples(ReferenceTermKind::Bond, std::nullopt, {0, 1}, {{0, 1}},
                                                           std::vector<double>{0.47, 0.48}, 0, 3, 0.01, "nm", false)};
    return set;
}

TEST(OptExchange, ResultDocumentsAndStatusResolution) {
    // Every field is optional on reading, and a document without a status counts as completed.
    const auto empty = read_objective_result("{}");
    EXPECT_FALSE(empty.schema_version || empty.objective || empty.status || empty.reason || empty.candidate_targets);
    EXPECT_EQ(resolve_objective_status(empty.status, empty.reason), EvaluationStatus::completed());
    EXPECT_FALSE(read_objective_result(R"({"status": null})").status);
    // An array is read by position, with the schema version first and the objective second, so
    // null leaves the version unset.
    EXPECT_EQ(*read_objective_result("[null, 1.5]").objective, 1.5);
    EXPECT_EQ(read_objective_result(R"({"candidate_trajectory": {"path": "a.dcd", "x": 1}})").candidate_trajectory->path, "a.dcd");
    // Null is accepted for the status but not for the metrics. A status object needs its own
    // status, a trajectory needs a path, and a repeated key is an error rather than the last one
    // winning.
    for (const char* bad : {R"({"metrics": null})", R"({"status": 3})", R"({"status": {"reason": "x"}})",
                            R"({"candidate_trajectory": {}})", R"({"objective": 1, "objective": 2})"})
        EXPECT_THROW(read_objective_result(bad), vorn_common::RecordReadError) << bad;

    struct Case {
        std::string doc;
        EvaluationStatus want;
    };
    // The rules these cases fix: a failure without a reason uses its status name as the reason, a
    // reason inside the status object beats the one at top level, completed drops its reason, and
    // names are case-sensitive, with unknown or empty ones becoming a failed extraction.
    const std::vector<Case> cases{
        {R"({"status": "failed_simulation"})", EvaluationStatus::failed_simulation("failed_simulation")},
        {R"({"status": "failed_simulation", "reason": "nan energy"})", EvaluationStatus::failed_simulation("nan energy")},
        {R"({"status": {"status": "invalid_parameters", "reason": "own"}, "reason": "top"})",
         EvaluationStatus::invalid_parameters("own")},
        {R"({"status": "completed", "reason": "x"})", EvaluationStatus::completed()},
        {R"({"status": "Completed"})", EvaluationStatus::failed_extraction("unknown objective result status 'Completed'")},
        {R"({"status": ""})", EvaluationStatus::failed_extraction("unknown objective result status ''")},
    };
    for (const auto& c : cases) {
        const auto r = read_objective_result(c.doc);
        EXPECT_EQ(resolve_objective_status(r.status, r.reason), c.want) << c.doc;
    }

    ObjectiveRequest request;
    request.id = 3;
    const std::string text = write_objective_request(request);
    // Targets that are not set are left out of the request altogether, not written as null.
    EXPECT_EQ(text.find("reference_targets"), std::string::npos);
    request.reference_targets = bond_set();
    EXPECT_NE(write_objective_request(request).find("\"reference_targets\": {"), std::string::npos);
}

TEST(OptExchange, CandidateTargetValidation) {
    const auto ref = bond_set();
    EXPECT_FALSE(validate_candidate_targets(ref, ref));
    auto c = ref;
    c.version = 2;
    EXPECT_EQ(validate_candidate_targets(ref, c), "version mismatch: reference 1, candidate 2");
    c = ref;
    c.bonds.push_back(c.bonds[0]);
    EXPECT_EQ(validate_candidate_targets(ref, c), "candidate_targets.bonds length mismatch: reference 1, candidate 2");
    c = ref;
    // Terms are looked up by kind and members, and member order counts, so {1, 0} does not stand
    // for {0, 1}.
    c.bonds[0].members = {{1, 0}};
    EXPECT_EQ(validate_candidate_targets(ref, c), "candidate_targets.bonds[0] missing term kind Bond members [[0, 1]]");
    c = ref;
    c.bonds[0].bin_edges[5] += 1e-9;
    EXPECT_NE(validate_candidate_targets(ref, c)->find("candidate_targets.bonds[0].bin_edges[5] mismatch"), std::string::npos);
    c = ref;
    // Edges are compared with a tolerance that lies between 1e-13, accepted here, and 1e-9,
    // refused above. Negative zero, another label and another bin configuration are accepted too.
    c.bonds[0].bin_edges[5] += 1e-13;
    c.bonds[0].probabilities[0] = -0.0;
    c.bonds[0].label = "other";
    c.bin_config.bond_bin_width_nm = 9;
    EXPECT_FALSE(validate_candidate_targets(ref, c));
    // The sign test has no tolerance: even -1e-300 is refused, although -0.0 passed.
    c.bonds[0].probabilities[0] = -1e-300;
    EXPECT_EQ(validate_candidate_targets(ref, c), "candidate_targets.bonds[0].probabilities[0] must be finite and non-negative");
    c = ref;
    c.bonds[0].std = std::numeric_limits<double>::infinity();
    EXPECT_EQ(validate_candidate_targets(ref, c), "candidate_targets.bonds[0] mean, std, and domain values must be finite");
    c = ref;
    c.bonds[0].units = "deg";
    EXPECT_EQ(validate_candidate_targets(ref, c), "candidate_targets.bonds[0].units mismatch: reference 'nm', candidate 'deg'");
}

TEST(OptExternal, CommandsStatusesAndFailures) {
    const auto dir = temp_dir("cmd");
    JsonFileEvaluatorConfig cfg;
    cfg.work_dir = dir / "work";
    struct Case {
        std::string body;
        bool with_reference;
        EvaluationStatus want;
        std::optional<double> objective;
    };
    const std::string ok = R"(test -f "$VORN_CG_CANDIDATE_JSON" && )";
    // A case's index is also its evaluation number, so the paths with 000001 and 000006 depend on
    // the order of this list. An empty expected reason means that the exact text is not compared;
    // a fragment from the list below may be checked instead.
    const std::vector<Case> cases{
        {ok + R"(echo '{"objective": 1.5}' > "$VORN_CG_RESULT_JSON")", false, EvaluationStatus::completed(), 1.5},
        {ok + R"(echo '{}' > "$VORN_CG_RESULT_JSON")", false,
         EvaluationStatus::failed_extraction("objective result '" + (cfg.work_dir / "evaluation_000001" / "result.json").string() +
                                             "' returned candidate data but evaluator has no reference targets"),
         std::nullopt},
        {R"(echo '{"status": "timed_out", "objective": 2.0, "metrics": {"m": 1}}' > "$VORN_CG_RESULT_JSON")", false,
         EvaluationStatus::timed_out(), 2.0},
        {"echo '  to stdout  '; exit 3", false, EvaluationStatus::failed_simulation(""), std::nullopt},
        {"exit 4", false, EvaluationStatus::failed_simulation(""), std::nullopt},
        {R"(echo '{"schema_version": "v2"}' > "$VORN_CG_RESULT_JSON")", false, EvaluationStatus::failed_extraction(""),
         std::nullopt},
        {R"(echo '{}' > "$VORN_CG_RESULT_JSON")", true,
         EvaluationStatus::failed_extraction("objective result '" + (cfg.work_dir / "evaluation_000006" / "result.json").string() +
                                             "' completed without a finite objective, candidate_targets, or candidate_trajectory"),
         std::nullopt},
    };
    const std::vector<std::string> reasons{"", "", "", "' failed: to stdout", "' failed: exit status 4", "has schema_version 'v2'",
                                           ""};
    std::vector<ObjectiveEvaluation> got;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cfg.command = script(dir, cases[i].body);
        cfg.reference_targets.reset();
        if (cases[i].with_reference) cfg.reference_targets = bond_set();
        JsonFileObjectiveEvaluator ev(cfg);
        // A new evaluator counts from 0, so i throwaway runs of the same script bring the checked
        // run to number i. Its directory is then one that no earlier case has used, and no old
        // result.json can be picked up.
        for (std::size_t skip = 0; skip < i; ++skip) ev.evaluate_candidate({});  // advance the numbering
        const auto e = ev.evaluate_candidate(OptimizationCandidate::from_parameters(std::vector<double>{0.5}, std::vector<ParameterBound>{{"x", 0, 1}}));
        EXPECT_EQ(e.status.kind, cases[i].want.kind) << i;
        if (!cases[i].want.reason.empty()) {
            EXPECT_EQ(e.status.reason, cases[i].want.reason) << i;
        }
        if (!reasons[i].empty()) {
            EXPECT_NE(e.status.reason.find(reasons[i]), std::string::npos) << i << ": " << e.status.reason;
        }
        EXPECT_EQ(e.objective, cases[i].objective) << i;
        EXPECT_EQ(ev.next_evaluation(), i + 1);
    }
    EXPECT_TRUE(fs::exists(cfg.work_dir / "evaluation_000000" / "candidate.json"));
    // Each case runs an evaluation numbered 0, so the id is 0 whichever of them wrote this file
    // last.
    const std::string request = slurp(cfg.work_dir / "evaluation_000000" / "candidate.json");
    EXPECT_NE(request.find("\"schema_version\": \"vorn-cg.objective-request.v1\",\n  \"id\": 0"), std::string::npos);
    fs::remove_all(dir);
}

TEST(OptExternal, ScoresReportedCandidateTargetsAndFitsThroughTheEntryPoint) {
    const auto dir = temp_dir("fit");
    // The evaluator answers with the candidate targets of the in-process synthetic model, so the
    // outside fit must land where the in-process one does.
    const auto reference = bond_set();
    JsonFileEvaluatorConfig cfg;
    cfg.work_dir = dir / "work";
    cfg.reference_targets = reference;
    cfg.ignore_reported_objective = true;
    struct Answering final : NamedObjectiveEvaluator {
        JsonFileObjectiveEvaluator inner;
        ReferenceTargetEvaluator synth;
        fs::path work;
        // The configuration is passed to inner as an lvalue and so stays intact for work, which is
        // initialised after it because members are set up in declaration order.
        explicit Answering(JsonFileEvaluatorConfig c, ReferenceTargetSet ref)
            : inner(c), synth(std::move(ref)), work(c.work_dir) {}
        ObjectiveEvaluation evaluate_candidate(const OptimizationCandidate& c) override {
            // The number has to be read before inner evaluates, since that call advances it. No
            // command is configured here, so the answer must already lie in the directory inner is
            // about to use.
            const auto d = work / evaluation_directory_name(inner.next_evaluation());
            fs::create_directories(d);
            JsonObjectiveResult r;
            r.objective = 123.0;  // ignored: scored from the targets
            r.metrics = {{"extra", 1.0}};
            r.candidate_targets = synth.candidate_set(c.parameters);
            std::ofstream(d / "result.json") << vorn_common::write_json_text(r, true, vorn_common::FloatText::Shortest);
            return inner.evaluate_candidate(c);
        }
    } answering(cfg, reference);
    OptimizationConfig config;
    config.method = "pso";
    config.max_evaluations = 24;
    const auto report = optimize_reference_targets_with_named_evaluator(reference, answering, config, {});
    ASSERT_EQ(report.status, "ok");
    ASSERT_EQ(report.evaluations.size(), 24u);
    // Metrics reported by the evaluator are kept next to those computed from the targets, and the
    // reported objective of 123 is not used.
    EXPECT_EQ(report.evaluations[0].metrics.at("extra"), 1.0);
    EXPECT_TRUE(report.evaluations[0].metrics.contains("bonds_emd"));
    EXPECT_NE(report.objective_value, 123.0);
    EXPECT_NEAR(report.best_parameters[0].second, 0.475, 0.02);
    fs::remove_all(dir);
}

}  // namespace

}  // namespace fitting_external_test
