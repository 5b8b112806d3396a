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
    // An output resolved against its folder stays inside it when relative; an absolute one stands.
    {FieldRule::ResolvedPath, "/data/run/../out.pdb", std::nullopt},
    {FieldRule::ResolvedPath, "out/../../x.pdb", "holds a \"..\" component"},
    {FieldRule::ResolvedPath, "out/..", "holds a \"..\" component"},
    {FieldRule::ResolvedPath, "a..b/..x/x.. y", std::nullopt},
    {FieldRule::InputText, "DLPNO-CCSD(T) def2-TZVP/C 6-31+G**", std::nullopt},
    {FieldRule::InputText, "B3LYP\n%pal nprocs 8 end", "holds a line break"},
    {FieldRule::InputText, "a\"b", "holds a quote"},
    {FieldRule::InputText, "a'b", "holds a quote"},
    {FieldRule::InputText, "TightSCF %maxcore 9", "holds \"%\""},
    {FieldRule::InputText, "x ; comment", "holds \";\""},
    {FieldRule::InputText, "[ atoms ]", "holds \"[\""},
    // Each character that begins a block or a comment, alone in the value.
    {FieldRule::InputText, "x # y", "holds \"#\""},
    {FieldRule::InputText, "x ] y", "holds \"]\""},
    {FieldRule::InputText, "x { y", "holds \"{\""},
    {FieldRule::InputText, "x } y", "holds \"}\""},
    {FieldRule::InputToken, "Na+", std::nullopt},
    {FieldRule::InputToken, "two words", "holds white space"},
    // The length a path may have, whole and per component.
    {FieldRule::Path, std::string(255, 'a') + "/b", std::nullopt},
    {FieldRule::Path, std::string(256, 'a'), "holds a component of 256 bytes"},
    {FieldRule::FileName, std::string(256, 'a'), "holds a component of 256 bytes"},
    {FieldRule::Path, std::string(4096, '/'), "is 4096 bytes long, longer than a path may be"},
    // Names in the columns of a structure file.
    {FieldRule::StructureName, "C1", std::nullopt},
    {FieldRule::StructureName, "C2\nATOM", "holds a line break"},
    {FieldRule::StructureName, "M L", "holds white space"},
    {FieldRule::InputText, std::string(1025, 'x'), "is 1025 bytes long, more than the 1024 bytes"},
    // A block entry: "end" closes the block, unless it ends one nested in a body of lines.
    {FieldRule::InputLine, "\"water\"", std::nullopt},
    {FieldRule::InputLine, "{B 0 1 C}", std::nullopt},
    {FieldRule::InputLine, "200 END", "holds the word \"end\""},
    {FieldRule::InputLine, "append", std::nullopt},
    {FieldRule::InputLine, "200 %pal", "holds \"%\""},
    {FieldRule::InputLines, "Constraints\n{B 0 1 C}\nend", std::nullopt},
    {FieldRule::InputLines, "maxiter 200\nend\n%pal nprocs 64", "holds \"%\""},
    {FieldRule::InputLines, "a\tb", "holds a control character"},
    // A carriage return alone ends a line for some readers; a blank line or a keyword with a space
    // after it is still a line of the body.
    {FieldRule::InputText, "B3LYP\rdef2-SVP", "holds a line break"},
    {FieldRule::InputLine, "", std::nullopt},
    {FieldRule::InputLine, "   ", std::nullopt},
    {FieldRule::InputLines, "maxiter 200\n\n   \nconvergence tight", std::nullopt},
    {FieldRule::InputLines, "Constraints \n{B 0 1 C}\nend ", std::nullopt},
    {FieldRule::Text, std::string(1 << 20, 'x'), std::nullopt},
    {FieldRule::Text, std::string((1 << 20) + 1, 'x'), "is 1048577 bytes long"},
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

// Every control character other than NUL and the line breaks, DEL included, on every kind that
// refuses them: within a value and at either end. A path the caller chooses may hold them.
TEST(FieldRules, EveryRefusingKindRefusesEachControlCharacter) {
    const FieldRule refusing[] = {FieldRule::FileName,   FieldRule::LastComponentName, FieldRule::InnerPath,
                                  FieldRule::InputText,  FieldRule::InputToken,        FieldRule::StructureName,
                                  FieldRule::InputLine,  FieldRule::InputLines};
    for (int code = 1; code < 0x80; ++code) {
        if (code >= 0x20 && code < 0x7F) continue;
        if (code == '\n' || code == '\r') continue;
        const char c = static_cast<char>(code);
        for (const std::string& value : {"a"s + c + "b", std::string(1, c) + "ab", "ab"s + c}) {
            for (const FieldRule rule : refusing) {
                SCOPED_TRACE(std::string(vorn_common::agent::field_rule_name(rule)) + " " +
                             vorn_common::agent::shown_value(value));
                const auto problem = field_rule_problem(rule, value);
                ASSERT_TRUE(problem.has_value());
                EXPECT_EQ(problem->substr(0, 25), "holds a control character");
            }
            EXPECT_FALSE(field_rule_problem(FieldRule::Path, value));
            EXPECT_FALSE(field_rule_problem(FieldRule::Text, value));
        }
    }
}

TEST(FieldRules, AStructureNameIsNoWiderThanItsColumnsInBytes) {
    EXPECT_FALSE(field_rule_problem(FieldRule::StructureName, "POPC5", 5));
    EXPECT_EQ(*field_rule_problem(FieldRule::StructureName, "POPC56", 5),
              "is 6 bytes long, wider than the 5 columns the file gives it; it is written into the columns of a structure file "
              "and into a topology");
    // Five letters of two bytes each are ten bytes; a letter outside ASCII is refused in any case.
    EXPECT_EQ(field_rule_problem(FieldRule::StructureName, "\u00c5\u00c5\u00c5\u00c5\u00c5", 5)->substr(0, 15), "is 10 bytes lon");
    EXPECT_EQ(field_rule_problem(FieldRule::StructureName, "C\u00c5", 5)->substr(0, 32), "holds a character outside ASCII ");
    EXPECT_EQ(field_rule_problem(FieldRule::StructureName, "AB", 1)->substr(0, 45), "is 2 bytes long, wider than the 1 column the ");
    for (const char* name : {"B\u00a02", "B\u20282", "B\u30002", "B\u00852"})
        EXPECT_TRUE(field_rule_problem(FieldRule::StructureName, name, 5)) << name;
    EXPECT_EQ(field_rule_problem(FieldRule::StructureName, "B\u00a02", 5)->substr(0, 17), "holds white space");
    for (const char mark : std::string_view("!$&()*,./:<=>?@\\^`|~"))
        EXPECT_EQ(field_rule_problem(FieldRule::StructureName, "B"s + mark + "1", 5)->substr(0, 7), "holds \"") << mark;
    // Ions keep their charge marks; a blank chain is a space, and the readers trim the columns.
    for (const char* name : {"NA+", "CL-", "C_1", " ", " C1 "}) EXPECT_FALSE(field_rule_problem(FieldRule::StructureName, name, 5)) << name;
    EXPECT_EQ(field_rule_problem(FieldRule::StructureName, "C 1", 5)->substr(0, 17), "holds white space");
}

// Unicode line breaks split a line for readers that take them (Python's `splitlines`): every kind
// but free text refuses them, paths too, and messages show them escaped.
TEST(FieldRules, UnicodeLineBreaksAreLineBreaks) {
    for (const char* value : {"a\u2028b", "a\u2029b", "a\u0085b"}) {
        for (const FieldRule rule : {FieldRule::FileName, FieldRule::Path, FieldRule::InputText, FieldRule::InputLine, FieldRule::InputLines}) {
            const auto problem = field_rule_problem(rule, value);
            ASSERT_TRUE(problem) << value;
            EXPECT_EQ(problem->substr(0, 19), "holds a line break ");
            EXPECT_EQ(problem->find("\xE2\x80\xA8"), std::string::npos);
        }
        EXPECT_FALSE(field_rule_problem(FieldRule::Text, value));
    }
    EXPECT_EQ(vorn_common::agent::shown_value("a\u2028b\u0085"), "\"a\\u2028b\\u0085\"");
    EXPECT_TRUE(field_rule_problem(FieldRule::InputText, "a\u0090b"));
    EXPECT_FALSE(field_rule_problem(FieldRule::InputText, "a\u00a0b"));
}

// The C1 controls end to end (U+0080..U+009F) and every white space outside ASCII, each at the
// edges of its run; a letter outside ASCII whose low byte is a control code stays a letter, and a
// byte that begins no UTF-8 character counts as itself (0x85 is NEL for a Latin-1 reader).
TEST(FieldRules, UnicodeControlsAndSpacesAreJudgedByCodePoint) {
    for (const char* c1 : {"\u0080", "\u0081", "\u009e", "\u009f"})
        EXPECT_EQ(field_rule_problem(FieldRule::InputText, "a"s + c1 + "b")->substr(0, 25), "holds a control character") << c1;
    for (const char* space : {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000"}) {
        EXPECT_EQ(field_rule_problem(FieldRule::InputToken, "a"s + space + "b")->substr(0, 17), "holds white space") << space;
        EXPECT_FALSE(field_rule_problem(FieldRule::InputText, "a"s + space + "b")) << space;
    }
    for (const char* kept : {"\u200b", "\u1fff", "\u00a1", "\u0100", "\u0110", "\u017f", "\u010a"})
        EXPECT_FALSE(field_rule_problem(FieldRule::InputToken, "a"s + kept + "b")) << kept;
    EXPECT_EQ(field_rule_problem(FieldRule::InputText, "a\x85" "b")->substr(0, 18), "holds a line break");
    EXPECT_EQ(field_rule_problem(FieldRule::Path, "a\x85" "b")->substr(0, 18), "holds a line break");
    EXPECT_EQ(field_rule_problem(FieldRule::InputText, "a\x9b" "b")->substr(0, 25), "holds a control character");
    EXPECT_FALSE(field_rule_problem(FieldRule::Text, "a\x85" "b"));
}

// A block body may close blocks it opens, each "end" on a line of its own; it never closes its
// own block, leaves one of its own open, or starts a job, a geometry or a simple-input line.
TEST(FieldRules, ABlockBodyKeepsToItsOwnBlock) {
    const std::pair<const char*, const char*> cases[] = {
        {"maxiter 200\n", nullptr},
        {"Constraints\n  {B 0 1 C}\n  END\nMaxIter 50", nullptr},
        {"NewGTO H\n S 1\n 1 1.0 1.0\n end\nNewECP Fe\n end", nullptr},
        {"Scan\n B 0 1 = 1.0, 2.0, 5\nend\r\n", nullptr},
        {"maxiter 200\nend", "holds an \"end\" that closes its own block"},
        {"maxiter 200\nEND\n", "holds an \"end\" that closes its own block"},
        {"Constraints\n{B 0 1 C}\nend\nend", "holds an \"end\" that closes its own block"},
        {"maxiter 200 end", "holds the word \"end\" within a line"},
        {"Constraints\n{B 0 1 C}\n", "leaves 1 nested block without its \"end\""},
        {"maxiter 200\n! Opt", "holds a line beginning with \"!\""},
        {"maxiter 200\n  * xyz 0 1\nH 0 0 0\n*", "holds a line beginning with \"*\""},
        {"maxiter 200\n$new_job", "holds a line beginning with \"$new_job\""},
        {"maxiter 200\n$NEW_JOB\n", "holds a line beginning with \"$new_job\""},
        {"maxiter 200\rend", "holds a carriage return that ends no line"},
        {"maxiter 200\n$New_Job2", "holds a line beginning with \"$new_job\""},
        // The first fault is told, whatever the lines after it; an "end" with more on its line
        // closes no nested block either.
        {"maxiter 200 end\nscf 1", "holds the word \"end\" within a line"},
        {"Constraints\n{B 0 1 C}\nend Scan", "holds the word \"end\" within a line"},
        {"Constraints\n{B 0 1 C}\nend 1 2\nend", "holds the word \"end\" within a line"},
        // A basis added element by element is a block; another keyword of that form is a line.
        {"AddGTO C\n S 1\n 1 1.0 1.0\n end", nullptr},
        {"NewNCore Fe 10\nNewGTOSet 2\nAddSet 1", nullptr},
    };
    for (const auto& [body, fault] : cases) {
        const auto problem = field_rule_problem(FieldRule::InputLines, body);
        SCOPED_TRACE(vorn_common::agent::shown_value(body));
        ASSERT_EQ(problem.has_value(), fault != nullptr) << problem.value_or("");
        if (fault) {
            EXPECT_EQ(problem->substr(0, std::string_view(fault).size()), fault);
        }
    }
    for (const char* entry : {"! Opt", "* xyz 0 1", "$new_job"}) EXPECT_TRUE(field_rule_problem(FieldRule::InputLine, entry)) << entry;
}

// A value too long for its kind or its column is told by its length and never shown.
TEST(FieldRules, AValueTooLongIsToldByItsLength) {
    const std::string component(3000, 'c');
    for (const FieldRule rule : {FieldRule::Path, FieldRule::FileName, FieldRule::InnerPath, FieldRule::LastComponentName}) {
        for (const std::string& value : {component, "a/" + component + "\n", component + std::string(1, '\0')}) {
            const auto problem = field_rule_problem(rule, value);
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->find("ccc"), std::string::npos) << *problem;
            EXPECT_NE(problem->find("a component of 300"), std::string::npos) << *problem;
        }
    }
    EXPECT_EQ(field_rule_problem(FieldRule::InputText, std::string(2000, 'x') + "\n")->find("xxx"), std::string::npos);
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

TEST(FieldRules, ARuleOnMemberNamesNamesTheObject) {
    const nlohmann::json request = {{"blocks", {{"scf", "maxiter 9"}, {"pal\nx", "nprocs 2"}}}};
    const vorn_common::agent::RuledField fields[] = {{"/blocks", FieldRule::InputToken, 0, true}};
    const auto problems = vorn_common::agent::ruled_field_problems(request, fields);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].pointer, "/blocks");
    EXPECT_EQ(problems[0].message.substr(0, 44), "a member name of blocks holds a line break (");
}

TEST(FieldRules, ADocumentIsCheckedAsGivenAndTextThatIsNoJsonIsLeftToItsReader) {
    const vorn_common::agent::RuledField fields[] = {{"/name", FieldRule::FileName}};
    ASSERT_EQ(vorn_common::agent::ruled_field_problems_in_text(R"({"name": "../x"})", fields).size(), 1u);
    EXPECT_TRUE(vorn_common::agent::ruled_field_problems_in_text(R"({"name": )", fields).empty());
}

}  // namespace

}  // namespace agent_field_rules_test
