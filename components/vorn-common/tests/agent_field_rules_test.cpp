#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/agent/field_rules.hpp"

namespace agent_field_rules_test {
namespace {

using vorn_common::agent::FieldRule;
using vorn_common::agent::field_rule_problem;
using namespace std::string_literals;

struct Case {
    FieldRule rule;
    std::string value;
    std::optional<std::string> fault;  // the start of the message, or nothing when it passes
};

// The edges of each rule: names that look like escapes but stay inside ("a..b", "./x"), and the
// characters that end a line, a quote or begin a block anywhere in the value.
const std::vector<Case> kCases = {
    {FieldRule::FileName, "job", std::nullopt},
    {FieldRule::FileName, "a..b", std::nullopt},
    {FieldRule::FileName, "x-1", std::nullopt},
    {FieldRule::FileName, "", "is empty"},
    {FieldRule::FileName, ".", "is \".\""},
    {FieldRule::FileName, "..", "holds a \"..\" component"},
    {FieldRule::FileName, "a/b", "holds a path separator"},
    {FieldRule::FileName, "a\\b", "holds a path separator"},
    {FieldRule::FileName, "/abs", "is an absolute path"},
    {FieldRule::FileName, "-deffnm", "begins with \"-\""},
    {FieldRule::FileName, "a\tb", "holds a control character"},
    {FieldRule::LastComponentName, "calc/deep/run.in", std::nullopt},
    {FieldRule::LastComponentName, "../run.in", std::nullopt},
    {FieldRule::LastComponentName, "calc/-a", "ends in a name that begins with \"-\""},
    {FieldRule::LastComponentName, "calc/..", "ends in a name that holds a \"..\" component"},
    {FieldRule::LastComponentName, "calc/", "ends in a name that is empty"},
    {FieldRule::InnerPath, "cubes/a.cube", std::nullopt},
    {FieldRule::InnerPath, "./a.cube", std::nullopt},
    {FieldRule::InnerPath, "cubes/../../x", "holds a \"..\" component"},
    {FieldRule::InnerPath, "cubes/-x", "begins with \"-\""},
    {FieldRule::Path, "/abs/../x y\tz", std::nullopt},
    {FieldRule::Path, "a\rb", "holds a line break"},
    {FieldRule::Path, "a\0b"s, "holds a NUL"},
    {FieldRule::InputText, "DLPNO-CCSD(T) def2-TZVP/C 6-31+G**", std::nullopt},
    {FieldRule::InputText, "B3LYP\n%pal nprocs 8 end", "holds a line break"},
    {FieldRule::InputText, "a\"b", "holds a quote"},
    {FieldRule::InputText, "a'b", "holds a quote"},
    {FieldRule::InputText, "TightSCF %maxcore 9", "holds \"%\""},
    {FieldRule::InputText, "x ; comment", "holds \";\""},
    {FieldRule::InputText, "[ atoms ]", "holds \"[\""},
    {FieldRule::InputToken, "Na+", std::nullopt},
    {FieldRule::InputToken, "two words", "holds white space"},
};

TEST(FieldRules, EachRuleRefusesWhatLeavesItsPlaceAndPassesTheRest) {
    for (const Case& c : kCases) {
        const auto problem = field_rule_problem(c.rule, c.value);
        SCOPED_TRACE(std::string(vorn_common::agent::field_rule_name(c.rule)) + " " + vorn_common::agent::shown_value(c.value));
        ASSERT_EQ(problem.has_value(), c.fault.has_value()) << problem.value_or("");
        if (c.fault) {
            EXPECT_EQ(problem->substr(0, c.fault->size()), *c.fault);
        }
    }
}

TEST(FieldRules, MessagesShowTheWholeValueWithControlCharactersEscaped) {
    EXPECT_EQ(*field_rule_problem(FieldRule::FileName, "ok\0cut\n"s),
              "holds a NUL (\"ok\\x00cut\\x0A\"); it names a file inside the folder the tool writes in");
}

TEST(FieldRules, EveryValueAWildcardReachesIsCheckedAndNamedByItsPointer) {
    const nlohmann::json request = {
        {"stages", {{{"name", "em"}}, {{"name", "../x"}}, {{"name", 3}}}},
        {"files", {{"mdp", "a.mdp"}, {"ti~/x", "b\nc"}}},
    };
    const vorn_common::agent::RuledField fields[] = {{"/stages/*/name", FieldRule::FileName},
                                                     {"/files/*", FieldRule::Path},
                                                     {"/absent/*/name", FieldRule::FileName}};
    const auto problems = vorn_common::agent::ruled_field_problems(request, fields);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].pointer, "/stages/1/name");
    EXPECT_EQ(problems[0].message.substr(0, 30), "stages[1].name holds a \"..\" co");
    EXPECT_EQ(problems[1].pointer, "/files/ti~0~1x");
    EXPECT_EQ(vorn_common::agent::dotted_field(problems[1].pointer), "files.ti~/x");
}

}  // namespace

}  // namespace agent_field_rules_test
