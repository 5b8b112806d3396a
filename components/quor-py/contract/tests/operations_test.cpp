// The contract operations below the Python layer: argument text reading, the validation report,
// the numbers in range messages, the schema rewrite, name resolution spellings, and the plot
// renderer's CSV reading and geometry on files written here.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "quor_py/contract/catalog.hpp"
#include "quor_py/contract/operations.hpp"

namespace operations_test {

namespace {

using namespace quor_py::contract;
using nlohmann::json;

// Builds a request around one analysis. The surrounding fields must raise no errors of their own,
// because the range test counts exactly one error per report.
json request_with(const json& analysis) {
    return json{{"system", "a.pdb"}, {"trajectory", "a.xtc"}, {"analyses", json::array({analysis})}};
}

TEST(ContractOps, ArgumentTextHoldsExactlyOneValue) {
    // Blank space on both sides of the value is accepted; only further text after it is an error.
    EXPECT_EQ(parse_json_argument(" \t\r\n{}\n"), json::object());
    // Turns either outcome into text. A call that wrongly succeeds yields "no error", which
    // satisfies none of the checks below, so it cannot pass unnoticed.
    const auto message = [](std::string_view text) {
        try {
            parse_json_argument(text);
        } catch (const ContractError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_TRUE(message("{} x").starts_with("trailing characters at line 1 column "));
    EXPECT_TRUE(message("").find(" at line 1 column ") != std::string::npos);
    // The nesting limit lies between these two lines: 127 levels read and 128 fail. The size is 1
    // because the outermost array holds a single element, the next array.
    EXPECT_EQ(parse_json_argument(std::string(127, '[') + std::string(127, ']')).size(), 1u);
    EXPECT_TRUE(message(std::string(128, '[') + std::string(128, ']')).find(" at line 1 column ") != std::string::npos);
}

TEST(ContractOps, ReportLayout) {
    // dump() writes keys in alphabetical order, so the expected text does not depend on how the
    // report was filled. The third argument becomes the name of the payload key, and a warning
    // alone leaves the report valid.
    const json ok = vorn_md_validation_result_with_key({}, {"w"}, "normalized_event", json{{"a", 1}});
    EXPECT_EQ(ok.dump(), R"({"errors":[],"normalized_event":{"a":1},"schema_version":"vorn-md.agent.v1","status":"ok","valid":true,"warnings":["w"]})");
    // The failing form keeps the payload key but sets it to null, and puts the path and message
    // into one error entry.
    const json bad = vorn_md_invalid_validation_result("normalized_result", "root", "m");
    EXPECT_EQ(bad.dump(), R"({"errors":[{"code":"E_SCHEMA_VALIDATION","context":{},"message":"m","path":"root"}],"normalized_result":null,"schema_version":"vorn-md.agent.v1","status":"error","valid":false,"warnings":[]})");
}

// Each case lays one bad field over a valid analysis. Numbers must appear without an exponent and
// with their shortest digits: -1e-7 becomes -0.0000001, and -1e300 becomes -1 followed by 300
// zeros, not the longer exact value of the double.
TEST(ContractOps, RangeMessagesWriteShortestPlainNumbers) {
    // rdf: bins is an integer of minimum 1, r_max a float of minimum 0.
    const std::pair<json, std::string> cases[] = {
        {json{{"r_max", -1e-7}}, "Value -0.0000001 below minimum 0"},
        {json{{"r_max", -0.25}}, "Value -0.25 below minimum 0"},
        {json{{"bins", 0}}, "Value 0 below minimum 1"},
        {json{{"r_max", -1e300}}, "Value -1" + std::string(300, '0') + " below minimum 0"},
    };
    for (const auto& [fields, message] : cases) {
        json analysis = {{"name", "rdf"}, {"sel_a", "a"}, {"sel_b", "b"}, {"bins", 5}, {"r_max", 1.0}};
        // update() overwrites keys already present, so the bad r_max or bins replaces the valid
        // one.
        analysis.update(fields);
        const json report = vorn_md_validate_request_value(request_with(analysis), false, false);
        // Stops the test on a wrong count, since indexing an empty const array below would be
        // undefined.
        ASSERT_EQ(report["errors"].size(), 1u) << report.dump();
        EXPECT_EQ(report["errors"][0]["message"], message);
        EXPECT_EQ(report["errors"][0]["code"], "E_VALUE_RANGE");
    }
    // hbond: angle_cutoff bounded above by 180.
    const json hbond = {{"name", "hbond"}, {"donors", "a"}, {"acceptors", "b"}, {"dist_cutoff", 0.35}, {"angle_cutoff", 180.5}};
    EXPECT_EQ(vorn_md_validate_request_value(request_with(hbond), false, false)["errors"][0]["message"],
              "Value 180.5 above maximum 180");
}

TEST(ContractOps, SchemaRewriteMovesDefinitionsAtEveryDepth) {
    // The root holds both spellings, and the moved definitions replace the old $defs, so "old"
    // disappears. A property that happens to be called definitions is renamed as well. A $ref is
    // rewritten only when it is text: the number 3 stays, and an object under $ref is not even
    // searched.
    json value = json::parse(R"({"definitions":{"A":{"$ref":"#/definitions/B"}},"$defs":{"old":1},
        "properties":{"definitions":{"items":[{"$ref":"#/definitions/C"},{"$ref":"#/definitions/"},{"$ref":3}]},
                      "x":{"$ref":{"definitions":1}}}})");
    vorn_md_schema_rewrite(value);
    EXPECT_EQ(value, json::parse(R"({"$defs":{"A":{"$ref":"#/$defs/B"}},
        "properties":{"$defs":{"items":[{"$ref":"#/$defs/C"},{"$ref":"#/$defs/"},{"$ref":3}]},
                      "x":{"$ref":{"definitions":1}}}})"));
}

TEST(ContractOps, NamesResolveThroughEverySpellingOfTheLookup) {
    // Hyphens and underscores are interchangeable, and the trimmed blanks include Unicode ones:
    // U+3000 before the name and U+00A0 after it.
    const std::pair<const char*, const char*> cases[] = {
        {"water-count", "water_count"}, {"water_count", "water_count"}, {"\u3000rdf\u00a0", "rdf"},
        {"bond-angle-distribution", "bond_angle_distribution"}, {"lipid-z-thickness", "lipid_z_thickness"},
    };
    for (const auto& [text, name] : cases) {
        const auto entry = vorn_md_contract_for_name(text);
        ASSERT_TRUE(entry) << text;
        EXPECT_EQ(entry->name, name);
    }
    // Letter case matters, and text that is blank after trimming names nothing.
    EXPECT_FALSE(vorn_md_contract_for_name("Water_Count"));
    EXPECT_FALSE(vorn_md_contract_for_name(" \t "));
}

TEST(ContractOps, SelectionLintCountsCharactersNotBytes) {
    // Each accented letter takes two bytes in UTF-8, so the bracket is at byte 4 but at character
    // 2, counting from zero.
    const json lint = vorn_md_lint_selection_value("\u00e9\u00e9)", "mask", std::nullopt);
    EXPECT_EQ(lint["error"], "Unbalanced parentheses at position 2");
    // The field type is echoed as given, and an unrecognised one does not make the selection
    // invalid.
    EXPECT_EQ(vorn_md_lint_selection_value("name CA", "anything", std::nullopt),
              json::parse(R"({"error":null,"expression":"name CA","field_type":"anything","matched_atoms":null,
                              "total_atoms":null,"valid":true,"warnings":[]})"));
}

// Gives each test its own directory, named after the running test, so tests of this fixture do not
// see each other's files.
class PlotFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("contract_plots_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left; remove_all accepts a path that
        // does not exist.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        // Binary mode keeps the \r\n in the test data unchanged on every platform. The temporary
        // stream closes at the end of this statement, so the text is on disk before the path is
        // returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(PlotFiles, CompanionSeriesFollowColumnsSourceKeysAndLineRules) {
    // Lines whose wanted field is not a number are skipped, as are blank lines. Column b gives 2,
    // 4 and NaN because the line "5" has no second field, while column a gives 1, 3, 5 and -inf.
    // The two series therefore differ in length and are not aligned by row.
    const std::string table = write("t.csv", "a,b\r\n1,2\n\n  3 , +4e0 \nx,y\n5\n-inf,NaN");
    const json artifact = {{"companions", json::array({{{"format", "csv"}, {"path", table}, {"columns", {"a", "b"}}}})}};
    const auto b = vorn_md_read_companion_series(artifact, "b");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 3u);
    EXPECT_EQ((*b)[0], 2.0);
    EXPECT_EQ((*b)[1], 4.0);
    // NaN never equals itself, so this series is checked element by element, unlike column a
    // below.
    EXPECT_TRUE(std::isnan((*b)[2]));
    const auto a = vorn_md_read_companion_series(artifact, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<double>{1, 3, 5, -INFINITY}));
    EXPECT_FALSE(vorn_md_read_companion_series(artifact, "c"));

    // A file that is not UTF-8 is read as Latin-1 (a spreadsheet's export): its first companion serves.
    const std::string latin1 = write("latin1.csv", "\xff\xfe\n1\n");
    const json first = {{"companions", json::array({{{"format", "csv"}, {"path", latin1}, {"source_key", "v"}},
                                                    {{"format", "csv"}, {"path", table}, {"source_key", "v"}}})}};
    EXPECT_EQ(*vorn_md_read_companion_series(first, "v"), (std::vector<double>{1}));
    // A companion that cannot be read falls back to the next.
    const json fallback = {{"companions", json::array({{{"format", "csv"}, {"path", (dir_ / "absent.csv").string()}, {"source_key", "v"}},
                                                       {{"format", "csv"}, {"path", table}, {"source_key", "v"}}})}};
    // Without a columns list the source key selects the file, and the values come from its first
    // field.
    EXPECT_EQ(*vorn_md_read_companion_series(fallback, "v"), (std::vector<double>{1, 3, 5, -INFINITY}));
    // An entry that is not an object ends the search, although a usable companion follows it. This
    // differs from an unreadable file, which is passed over.
    const json stops = {{"companions", json::array({7, {{"format", "csv"}, {"path", table}, {"source_key", "v"}}})}};
    EXPECT_FALSE(vorn_md_read_companion_series(stops, "v"));
}

TEST_F(PlotFiles, WriteFailureEndsTheCall) {
    const std::string data = write("d.csv", "1\n2\n");
    const json envelope = {{"results", json::array({{{"analysis", "a"},
                                                     {"artifact",
                                                      {{"plot_recommendations", json::array({{{"y", {{"field", "v"}}}}})},
                                                       {"companions", json::array({{{"format", "csv"},
                                                                                    {"path", data},
                                                                                    {"source_key", "v"}}})}}}}})}};
    std::filesystem::create_directories(dir_ / "out" / "a_0_0.svg");  // a directory where the file goes
    try {
        vorn_md_render_plots_value(envelope, (dir_ / "out").string());
        // FAIL returns from the test, so the second rendering does not run after a wrong success
        // here.
        FAIL() << "expected a write failure";
    } catch (const ContractError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("failed to write plot SVG: ")) << e.what();
    }
    // The test does not create out2, so the renderer has to. The trailing slash must not appear as
    // a doubled separator in the manifest path.
    const json manifest = vorn_md_render_plots_value(envelope, (dir_ / "out2").string() + "/");
    EXPECT_EQ(manifest["artifacts"][0]["path"], (dir_ / "out2" / "a_0_0.svg").string());
}

}  // namespace

}  // namespace operations_test
