/*
 * Checks problem records from construction to output, with one record type per path form. The
 * first test builds records, compares their compact text and JSON value, then reads the required
 * fields from each schema. The second passes such text through an emitter and compares what
 * reaches stderr.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_common/agent/problem.hpp"
#include "vorn_common/ndjson_emitter.hpp"

namespace agent_problem_test {

struct PointerTag;
struct DottedTag;
using PointerProblem = vorn_common::agent::Problem<vorn_common::agent::PointerPath, PointerTag>;
using DottedProblem = vorn_common::agent::Problem<vorn_common::agent::DottedPath, DottedTag>;

VORN_RECORD_DESCRIPTION(vorn_common::agent::problem_description, PointerProblem)
VORN_RECORD_DESCRIPTION(vorn_common::agent::problem_description, DottedProblem)

namespace {

using vorn_common::agent::json_pointer;
using vorn_common::agent::pointer_problem;
using vorn_common::agent::to_compact_text;
using vorn_common::agent::to_value;

// Both path forms write their fields in the same order; a pointer problem without a location
// leaves `path` out, a dotted one writes its "" as given; every location and message is made
// UTF-8 and every pointer segment escaped.
TEST(AgentProblem, PathFormsAndWrittenForms) {
    // The index and the name after the dot become segments of their own; within a segment "/"
    // turns into ~1 and "~" into ~0. The byte FF is never valid UTF-8, so U+FFFD (EF BF BD)
    // replaces it.
    const auto located = pointer_problem<PointerProblem>("E_X", "components[0].a/b~c", "bad \xff value", "error");
    EXPECT_EQ(located.path, "/components/0/a~1b~0c");
    EXPECT_EQ(to_compact_text(located),
              "{\"code\":\"E_X\",\"path\":\"/components/0/a~1b~0c\",\"message\":\"bad \xEF\xBF\xBD value\",\"severity\":\"error\"}");
    const auto unlocated = pointer_problem<PointerProblem>("W_Y", std::string(" . "), "m", "warning");
    EXPECT_EQ(unlocated.path, std::nullopt);
    EXPECT_EQ(to_compact_text(unlocated), "{\"code\":\"W_Y\",\"message\":\"m\",\"severity\":\"warning\"}");
    // JSON objects compare equal whatever their member order, so only the text comparisons pin the
    // order.
    EXPECT_EQ(to_value(DottedProblem{"E_Z", "", "m", "error"}),
              nlohmann::json({{"code", "E_Z"}, {"message", "m"}, {"path", ""}, {"severity", "error"}}));
    EXPECT_EQ(json_pointer("/ready/pointer"), "/ready/pointer");
    // The literal is split after \x83 because the hex escape would otherwise take the "a" as a
    // further digit.
    EXPECT_EQ(json_pointer("\xE2\x80\x83" "a[2]\xC2\xA0"), "/a/2");  // Unicode blanks trimmed

    const auto schema = vorn_common::record_schema_document<PointerProblem>();
    ASSERT_TRUE(schema.contains("required"));
    // A pointer path may be absent, so "path" is not required here, unlike in the dotted schema
    // below.
    EXPECT_EQ(schema["required"], nlohmann::json({"code", "message", "severity"}));
    const auto dotted = vorn_common::record_schema_document<DottedProblem>();
    EXPECT_EQ(dotted["required"], nlohmann::json({"code", "message", "path", "severity"}));  // the schema lists them sorted
}

TEST(AgentProblem, EmitterWritesReadyLinesWhole) {
    testing::internal::CaptureStderr();
    // Both emitters write inside one capture, so the exact comparison also proves that the one
    // built with false stays silent.
    vorn_common::NdjsonEmitter{true}.emit_line(to_compact_text(DottedProblem{"E", "a.b", "m", "error"}));
    vorn_common::NdjsonEmitter{false}.emit_line("{\"ignored\":true}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "{\"code\":\"E\",\"path\":\"a.b\",\"message\":\"m\",\"severity\":\"error\"}\n");
}

}  // namespace

}  // namespace agent_problem_test
