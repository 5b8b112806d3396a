/*
 * Checks the data types shared by the optimisers: how parameters are normalised, how evaluation
 * records and reports are written to and read from JSON, which schema describes them, and how the
 * evaluator interfaces pass batches on. Records are built with EvaluationRecord::completed,
 * altered field by field, written, and read back or searched for expected text. Reader failures
 * are turned into strings by read_error, so accepted and rejected documents can share one table.
 * The last test follows candidates through the adapter that joins plain and named evaluators.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn_cg/fitting/types.hpp"

namespace fitting_records_test {

namespace {

using namespace vorn_cg::optimize;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the reader's message, or a fixed marker when the text is accepted. Other exception types
// are not caught and fail the test that called it.
std::string read_error(std::string_view text) {
    try {
        read_evaluation_record(text);
    } catch (const vorn_common::RecordReadError& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(OptRecords, NormalisationKeepsEveryValueAndClampsAgainstDegenerateBounds) {
    const std::vector<ParameterBound> bounds{{"a", 0.0, 10.0}, {"b", 2.0, 2.0}};
    // Three values against two bounds: the parameters keep all three, while the normalised and
    // named lists stop at the last bound.
    const std::vector<double> values{5.0, 2.0 + 1e-12, 7.0};
    const auto c = OptimizationCandidate::from_parameters(values, bounds);
    EXPECT_EQ(c.parameters, values);
    ASSERT_EQ(c.normalized_parameters.size(), 2u);
    ASSERT_EQ(c.named_parameters.size(), 2u);
    EXPECT_DOUBLE_EQ(c.normalized_parameters[0], 0.5);
    // After rounding, the distance from 2.0 is slightly more than 1e-12, so the quotient is just
    // above 1 and the clamp brings it to exactly 1.0.
    EXPECT_EQ(c.normalized_parameters[1], 1.0);  // equal ends: span floored to 1e-12
    EXPECT_EQ(c.named_parameters[1].name, "b");

    // Here max - min is -4, which is also floored to 1e-12. The value 4 gives -1/1e-12 and clamps
    // to 0, while 5 + 1e-11 gives about 10 and clamps to 1.
    const ParameterBound reversed{"r", 5.0, 1.0};
    EXPECT_EQ(normalize_parameter(5.0, reversed), 0.0);
    EXPECT_EQ(normalize_parameter(4.0, reversed), 0.0);
    EXPECT_EQ(normalize_parameter(5.0 + 1e-11, reversed), 1.0);
    // NaN passes through the clamp and is not turned into a valid-looking 0 or 1.
    EXPECT_TRUE(std::isnan(normalize_parameter(kNan, bounds[0])));
    EXPECT_EQ(normalize_parameter(-3.0, bounds[0]), 0.0);
    EXPECT_EQ(normalize_parameter(30.0, bounds[0]), 1.0);
}

TEST(OptRecords, RecordWritingFollowsDeclaredOrderWithNullsForNonFinite) {
    const std::vector<ParameterBound> bounds{{"x", 0.0, 4.0}};
    // The value 1.0 in the range 0 to 4 normalises to 0.25. The objective is stored twice, as its
    // own field and as a metric, and an empty phase is still a present one.
    auto rec = EvaluationRecord::completed(3, {1.0}, bounds, 42, 0.5, "");
    EXPECT_EQ(evaluation_record_json(rec),
              "{\n  \"id\": 3,\n  \"parameters\": [\n    1.0\n  ],\n  \"normalized_parameters\": [\n    0.25\n  ],\n"
              "  \"objective\": 0.5,\n  \"metrics\": {\n    \"objective\": 0.5\n  },\n  \"status\": {\n"
              "    \"status\": \"completed\"\n  },\n  \"seed\": 42,\n  \"phase\": \"\"\n}");
    // The two absent fields are written differently: objective stays in the text as null, while
    // phase and the unset acquisition value leave no key at all.
    rec.objective.reset();
    rec.phase.reset();
    rec.status = EvaluationStatus::failed_simulation("boom");
    rec.parameters = {kNan};
    const std::string text = evaluation_record_json(rec);
    EXPECT_NE(text.find("\"objective\": null"), std::string::npos);
    EXPECT_NE(text.find("[\n    null\n  ]"), std::string::npos);
    EXPECT_EQ(text.find("phase"), std::string::npos);
    EXPECT_EQ(text.find("acquisition_value"), std::string::npos);
    EXPECT_NE(text.find("\"status\": \"failed_simulation\",\n    \"reason\": \"boom\""), std::string::npos);
    // A parameter must be a number, so a record holding NaN can be written but not read back. The
    // objective is optional and accepts null.
    EXPECT_NE(read_error(text).find("invalid type: null"), std::string::npos);

    // A non-finite objective is written as null and reads back absent.
    rec.parameters = {1.0};
    rec.objective = kInf;
    EXPECT_FALSE(read_evaluation_record(evaluation_record_json(rec)).objective.has_value());
}

TEST(OptRecords, RecordRoundTripsToTheLastBitInObjectAndArrayForms) {
    const std::vector<ParameterBound> bounds{{"x", 0.1, 0.7}, {"y", -3.0, 9.0}};
    // The sum 0.1 + 0.2 is not the double nearest to 0.3 and needs 17 digits to survive as text.
    // The comparisons below are exact, so a writer that rounds would fail them.
    auto rec = EvaluationRecord::completed(7, {0.1 + 0.2, 1.0 / 3.0}, bounds, 9, 1e-300, "bo");
    rec.metrics["rg"] = 2.5;
    rec.acquisition_value = 0.125;
    rec.predicted_mean = -1.0 / 7.0;
    rec.predicted_sigma = 3e-9;
    // The status is changed while the objective stays set: reading must return both as written and
    // not derive one from the other.
    rec.status = EvaluationStatus::invalid_parameters("bad");
    const auto back = read_evaluation_record(evaluation_record_json(rec));
    EXPECT_EQ(back.id, rec.id);
    EXPECT_EQ(back.parameters, rec.parameters);
    EXPECT_EQ(back.normalized_parameters, rec.normalized_parameters);
    EXPECT_EQ(back.objective, rec.objective);
    EXPECT_EQ(back.metrics, rec.metrics);
    EXPECT_EQ(back.status, rec.status);
    EXPECT_EQ(back.phase, rec.phase);
    EXPECT_EQ(back.predicted_mean, rec.predicted_mean);
    EXPECT_EQ(back.predicted_sigma, rec.predicted_sigma);

    // In the array form position replaces the field name, so absent optional values have to be
    // given as null to fill all eleven places. The six-element array below is refused, though the
    // object form may leave optional fields out.
    const auto arr = read_evaluation_record(
        R"([1, [1.0], [0.5], null, {"objective": 2}, {"status": "timed_out"}, 5, null, null, null, null])");
    EXPECT_EQ(arr.id, 1u);
    EXPECT_EQ(arr.status.kind, EvaluationStatus::Kind::TimedOut);
    EXPECT_FALSE(arr.phase);
    EXPECT_NE(read_error(R"([1, [1.0], [0.5], null, {}, {"status": "completed"}])").find("invalid length"), std::string::npos);
}

TEST(OptRecords, ReaderRejectionsAndTolerances) {
    // Left open without seed, status and closing brace, so that each case can add its own. It also
    // has no objective, which the accepted cases show to be optional.
    const std::string base = R"("id": 1, "parameters": [], "normalized_parameters": [], "metrics": {})";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Accepted cases cover unknown keys, a reason placed before its status, and a reason of the
    // wrong type beside a status that has none. Duplicate or missing fields and a variant name
    // with the wrong case are errors. An array status must have exactly the entries its variant
    // needs.
    const std::vector<Case> cases{
        {"{" + base + R"(, "status": {"status": "completed"}})", "missing field `seed`"},
        {"{" + base + R"(, "seed": 1, "status": {"status": "completed"}, "extra": [1, {}]})", ""},
        {"{" + base + R"(, "seed": 1, "seed": 2, "status": {"status": "completed"}})", "duplicate field `seed`"},
        {"{" + base + R"(, "seed": 1, "status": {"reason": "r", "status": "failed_extraction"}})", ""},
        {"{" + base + R"(, "seed": 1, "status": {"status": "completed", "reason": 5}})", ""},
        {"{" + base + R"(, "seed": 1, "status": {"status": "failed_extraction"}})", "missing field `reason`"},
        {"{" + base + R"(, "seed": 1, "status": {"status": "Completed"}})", "unknown variant `Completed`"},
        {"{" + base + R"(, "seed": 1, "status": {"status": 3}})", "invalid type"},
        {"{" + base + R"(, "seed": 1, "status": {}})", "missing field `status`"},
        {"{" + base + R"(, "seed": 1, "status": ["failed_simulation"]})", "invalid length"},
        {"{" + base + R"(, "seed": 1, "status": ["timed_out", "x"]})", "invalid length"},
        {"{" + base + R"(, "seed": -1, "status": ["completed"]})", "invalid"},
    };
    for (const auto& c : cases) {
        const std::string err = read_error(c.text);
        if (c.error.empty()) EXPECT_EQ(err, "<no error>") << c.text;
        else EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
    }
}

// With this codec a variant may be given by its index, whereas the record reader above refuses the
// number 3 as a status. There are five variants, so indices run from 0 to 4 and 5 is out of range,
// as are negative and fractional numbers.
TEST(OptRecords, BufferedStatusAcceptsVariantIndices) {
    using Codec = BufferedEvaluationStatusCodec;
    EXPECT_EQ((vorn_common::read_json_document<EvaluationStatus, Codec>(R"({"status": 3})").kind),
              EvaluationStatus::Kind::TimedOut);
    EXPECT_EQ((vorn_common::read_json_document<EvaluationStatus, Codec>(R"({"status": 1, "reason": "x"})")),
              EvaluationStatus::failed_simulation("x"));
    for (const char* bad : {R"({"status": 5})", R"({"status": -1})", R"({"status": 1.5})"}) {
        EXPECT_THROW((vorn_common::read_json_document<EvaluationStatus, Codec>(bad)), vorn_common::RecordReadError) << bad;
    }
}

TEST(OptRecords, ReportTextTreeAndSchema) {
    OptimizationReport report;
    report.status = "ok";
    report.method = "bayesian";
    report.objective = "reference_emd";
    // Infinity must come out as null, and the lists not yet filled as empty arrays, so these keys
    // are present even in a report without results.
    report.objective_value = kInf;
    report.bounds = {{"k", 1.0, 2.0}};
    const std::string text = optimization_report_json(report);
    EXPECT_NE(text.find("\"objective_value\": null"), std::string::npos);
    EXPECT_NE(text.find("\"best_parameters\": []"), std::string::npos);
    EXPECT_NE(text.find("\"evaluations\": []"), std::string::npos);

    report.best_parameters = {{"k", 1.5}};
    report.evaluations.push_back(EvaluationRecord::completed(0, {1.5}, report.bounds, 1, 0.0, "lhs"));
    const auto tree = optimization_report_value(report);
    EXPECT_EQ(tree.begin().key(), "best_parameters");  // generic values keep keys sorted
    // Each named value becomes a two-element array of name and number, not an object. The schema
    // limits the items to 2 entries for the same reason.
    EXPECT_EQ(tree["best_parameters"], nlohmann::json::parse(R"([["k", 1.5]])"));
    EXPECT_TRUE(tree["objective_value"].is_null());

    vorn_common::SchemaGenerator g;
    // The call returns only a reference; the definitions themselves, including those of nested
    // types, are collected in the generator.
    const auto ref = optimization_report_schema(g);
    EXPECT_EQ(ref["$ref"], "#/definitions/OptimizationReport");
    const auto& defs = g.definitions();
    for (const char* name : {"OptimizationReport", "ParameterBound", "EvaluationRecord", "EvaluationStatus"})
        EXPECT_TRUE(defs.contains(name)) << name;
    EXPECT_EQ(defs["EvaluationStatus"]["oneOf"].size(), 5u);
    // Entry 1 is the variant that carries a reason, so both keys are required. Arrays compare in
    // order, so the required names must also be sorted.
    EXPECT_EQ(defs["EvaluationStatus"]["oneOf"][1]["required"], nlohmann::ordered_json::parse(R"(["reason", "status"])"));
    EXPECT_EQ(defs["EvaluationRecord"]["properties"]["objective"]["type"], nlohmann::ordered_json::parse(R"(["number", "null"])"));
    EXPECT_EQ(defs["EvaluationRecord"]["properties"]["id"]["format"], "uint");
    // The optional fields, such as objective, are missing from this list, which agrees with the
    // reader accepting records without them.
    EXPECT_EQ(defs["EvaluationRecord"]["required"],
              nlohmann::ordered_json::parse(R"(["id", "metrics", "normalized_parameters", "parameters", "seed", "status"])"));
    EXPECT_EQ(defs["OptimizationReport"]["properties"]["best_parameters"]["items"]["maxItems"], 2);
    EXPECT_EQ(defs["OptimizationReport"]["required"].size(), 9u);
}

struct Recording final : NamedObjectiveEvaluator {
    std::vector<OptimizationCandidate> single;
    std::vector<std::size_t> batch_sizes;
    ObjectiveEvaluation evaluate_candidate(const OptimizationCandidate& c) override {
        single.push_back(c);
        ObjectiveEvaluation e;
        e.status = EvaluationStatus::failed_simulation("no");
        return e;
    }
    std::vector<ObjectiveEvaluation> evaluate_candidate_batch(const std::vector<OptimizationCandidate>& cs) override {
        batch_sizes.push_back(cs.size());
        // Calls the base version after noting the size, so each candidate still arrives at
        // evaluate_candidate and both lists are filled.
        return NamedObjectiveEvaluator::evaluate_candidate_batch(cs);
    }
};

struct Counting final : ObjectiveEvaluator {
    std::vector<double> seen;
    ObjectiveEvaluation evaluate(std::span<const double> p) override {
        seen.push_back(p[0]);
        return ObjectiveEvaluation::completed(p[0] * 2);
    }
};

TEST(OptInterfaces, DefaultBatchesAndTheNamedAdapter) {
    Counting counting;
    // An empty batch gives an empty result without calling evaluate.
    EXPECT_TRUE(counting.evaluate_batch({}).empty());
    EXPECT_TRUE(counting.seen.empty());
    // The default batch evaluates one point after another, and results keep the order of the
    // input: the third is 3.0 * 2 = 6.0.
    const auto out = counting.evaluate_batch({{1.0}, {2.0}, {3.0}});
    EXPECT_EQ(counting.seen, (std::vector<double>{1.0, 2.0, 3.0}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].objective, 6.0);
    EXPECT_EQ(out[2].metrics.at("objective"), 6.0);

    Recording named;
    {
        const std::vector<ParameterBound> bounds{{"a", 0.0, 1.0}, {"b", 0.0, 1.0}};
        NamedObjectiveEvaluatorAdapter adapter(bounds, named);
        EXPECT_TRUE(adapter.evaluate_batch({}).empty());
        // Two bounds and three values: all three reach the evaluator as parameters, but just two
        // are named and normalised, with 2.0 clamped to 1.0.
        const auto e = adapter.evaluate(std::vector<double>{0.5, 2.0, 9.0});
        EXPECT_EQ(e.status, EvaluationStatus::failed_simulation("no"));
        adapter.evaluate_batch({{0.1, 0.2}, {0.3, 0.4}});
    }
    // The empty batch is passed on and counted as 0. The single evaluation adds no entry, so it
    // does not travel through the batch method.
    EXPECT_EQ(named.batch_sizes, (std::vector<std::size_t>{0, 2}));
    // One candidate from the single call and two from the batch. They are found in the evaluator
    // itself after the adapter is gone, so the adapter works on the caller's object, which must
    // outlive it.
    ASSERT_EQ(named.single.size(), 3u);
    EXPECT_EQ(named.single[0].parameters.size(), 3u);
    EXPECT_EQ(named.single[0].normalized_parameters, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(named.single[0].named_parameters.size(), 2u);
}

}  // namespace

}  // namespace fitting_records_test
