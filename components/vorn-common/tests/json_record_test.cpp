// The typed-record layer: compact text, the pull reader's messages and positions, nesting limits,
// and one small record exercising presence rules, array form, key rules and schemas.

#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quor_test_support.hpp"
#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"

namespace json_record_test {

namespace sample {

enum class Colour { Red, DarkBlue };

struct Swatch {
    std::string name;
    std::optional<Colour> colour;
    std::uint64_t count = 0;
    std::vector<std::string> tags;
};

struct Palette {
    std::string title;
    std::vector<Swatch> swatches;
    vorn_common::JsonMap extra;
};

VORN_ENUM_DESCRIPTION(Colour, {Colour::Red, "red"}, {Colour::DarkBlue, "dark_blue"})

// A closed record with the array form, and one that keeps the unknown keys it reads.
VORN_RECORD_DESCRIPTION(vorn_common::closed_array_record, Swatch, vorn_common::required_field("name", &R::name),
                        vorn_common::optional_field("colour", &R::colour),
                        vorn_common::defaulted_field("count", &R::count, [] { return std::uint64_t{3}; }),
                        vorn_common::defaulted_field("tags", &R::tags, [] { return std::vector<std::string>{}; },
                                                     vorn_common::WriteWhen::NotEmpty))
VORN_RECORD_DESCRIPTION(vorn_common::kept_record, Palette, vorn_common::required_field("title", &R::title),
                        vorn_common::defaulted_field("swatches", &R::swatches, [] { return std::vector<Swatch>{}; }))

}  // namespace sample

namespace {

using namespace vorn_common;
using sample::Palette;
using sample::Swatch;

RecordReadError read_error(std::string_view text) {
    if (auto e = quor_test::caught<RecordReadError>([&] { read_json_document<Palette>(text); })) return *e;
    return RecordReadError({}, "no error", 0, 0);
}

TEST(JsonText, WritesShortestFloatsThatReadBackAsFloats) {
    const std::pair<double, const char*> cases[] = {
        {40.0, "40.0"}, {0.5, "0.5"},   {0.0, "0.0"},       {-2.25, "-2.25"},       {1.5e22, "1.5e+22"},
        {1e-7, "1e-7"}, {0.2, "0.2"},   {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.0 / 3.0, "0.3333333333333333"},
        {1e-5, "0.00001"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_json_double(value), text) << value;
    EXPECT_EQ(format_json_double(std::nan("")), "null");
}

TEST(JsonText, CompactTextSortsGenericKeysAndEscapesOnlyWhatJsonNeeds) {
    nlohmann::json value{{"b", 1}, {"a", 0.5}};
    EXPECT_EQ(compact_json_text(value), R"({"a":0.5,"b":1})");
    EXPECT_EQ(compact_json_text(nlohmann::json("line\n\"q\" \x01 / \xc3\x85")), "\"line\\n\\\"q\\\" \\u0001 / \xc3\x85\"");
    nlohmann::ordered_json ordered{{"z", -3}, {"a", nlohmann::ordered_json::array({true, nullptr})}};
    EXPECT_EQ(compact_json_text(ordered), R"({"z":-3,"a":[true,null]})");
    EXPECT_EQ(compact_json_text(to_generic_json(ordered)), R"({"a":[true,null],"z":-3})");
}

// Texts far longer than the writer's staging block, and many small pieces across its edges,
// come out whole: the same text as the JSON library's own compact dump (no floats here).
TEST(JsonText, LongTextsAndManyPiecesCrossTheStagingBlock) {
    std::string long_text;
    for (int i = 0; i < 30000; ++i) long_text += (i % 97 == 0) ? '"' : (i % 89 == 0) ? '\x1f' : char('a' + i % 26);
    nlohmann::json value{{"long", long_text}, {"items", nlohmann::json::array()}};
    for (int i = 0; i < 5000; ++i)
        value["items"].push_back({{"i", i}, {"u", std::uint64_t{18446744073709551615u} - i}, {"s", "x\ny"}});
    std::string appended = "prefix";
    append_compact_json_text(appended, value);
    EXPECT_EQ(appended, "prefix" + value.dump());
    EXPECT_EQ(compact_json_text(value), value.dump());
}

// The indented text is the JSON library's own dump(2) byte for byte: whole numbers on both sides
// of the float limits, negative zero, fractions, empty and nested containers, escapes, deep nesting.
TEST(JsonText, IndentedTextIsTheLibrarysIndentedDump) {
    nlohmann::json floats = nlohmann::json::array();
    for (const double v : {0.0, -0.0, 1.0, -7.0, 360.0, 99999.0, 1e5, 1e14, 999999999999999.0, 1e15, -1e15, 1e16, 2e300,
                           0.1, 0.01, 1e-5, 1e-7, 123.456, -0.25, 4503599627370497.0, 1.0 / 3.0})
        floats.push_back(v);
    floats.push_back(std::nan(""));
    floats.push_back(-std::numeric_limits<double>::infinity());
    nlohmann::json value{{"floats", floats},
                         {"empty", {{"a", nlohmann::json::array()}, {"o", nlohmann::json::object()}}},
                         {"text", "tab\t\"q\" \x01 \x7f \xc3\x85"},
                         {"ints", {-3, std::uint64_t{18446744073709551615u}, true, false, nullptr}}};
    nlohmann::json deep = 1.5;
    static constexpr const char* kKeys[] = {"k0", "k1", "k2"};
    for (int i = 0; i < 40; ++i) deep = nlohmann::json{{kKeys[i % 3], deep}, {"n", i}};
    value["deep"] = deep;
    EXPECT_EQ(dump_indented_json(value), value.dump(2));
    EXPECT_EQ(dump_indented_json(nlohmann::json::object()), "{}");
    EXPECT_EQ(dump_indented_json(-0.0), "-0.0");
    // Text that is not valid UTF-8 is refused as the library refuses it.
    EXPECT_THROW(dump_indented_json(nlohmann::json{{"bad", "\xff"}}), nlohmann::json::type_error);
}

// Whole numbers take a short path in every float form: the same text as the general one.
TEST(JsonText, WholeNumbersWriteAsTheGeneralFloatText) {
    for (double v = -200000.0; v <= 200000.0; v += 7.0) {
        std::string shortest;
        JsonTextWriter(shortest, false, FloatText::Shortest).f64(v);
        char buf[64];
        std::string general(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        if (general.find_first_of(".e") == std::string::npos) general += ".0";
        EXPECT_EQ(shortest, general) << v;
    }
    std::string shortest;
    JsonTextWriter(shortest, false, FloatText::Shortest).f64(-0.0);
    EXPECT_EQ(shortest, "-0.0");
    const std::pair<double, const char*> plain[] = {
        {-0.0, "-0.0"}, {100000.0, "100000.0"}, {999999999999999.0, "999999999999999.0"}, {-1e15, "-1000000000000000.0"}};
    for (const auto& [value, text] : plain) EXPECT_EQ(format_json_double(value), text) << value;
}

TEST(JsonReader, PathTextJoinsKeysAndIndexes) {
    EXPECT_EQ(path_text({}), ".");
    EXPECT_EQ(path_text({"analyses", std::size_t{0}, "name"}), "analyses[0].name");
    EXPECT_EQ(path_text({std::size_t{3}}), "[3]");
    EXPECT_EQ(path_text({"results", std::size_t{1}, "artifact", "plot_recommendations", std::size_t{0}, "x"}),
              "results[1].artifact.plot_recommendations[0].x");
}

TEST(RecordReader, ReportsEachFaultWithItsPathAndMessage) {
    struct Case {
        const char* text;
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {R"({})", ".", "missing field `title`"},
        {R"({"title": 5})", "title", "invalid type: integer `5`, expected a string"},
        {R"({"title": "t", "title": "u"})", ".", "duplicate field `title`"},
        {R"([])", ".", "invalid type: sequence, expected struct Palette"},
        {R"("x")", ".", "invalid type: string \"x\", expected struct Palette"},
        {R"({"title": "t", "swatches": [{}]})", "swatches[0]", "missing field `name`"},
        {R"({"title": "t", "swatches": [{"name": "a", "hue": 1}]})", "swatches[0].hue",
         "unknown field `hue`, expected one of `name`, `colour`, `count`, `tags`"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": -1}]})", "swatches[0].count",
         "invalid value: integer `-1`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": 5.5}]})", "swatches[0].count",
         "invalid type: floating point `5.5`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": 1.5e0}]})", "swatches[0].count",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": 1e20}]})", "swatches[0].count",
         "invalid type: floating point `1e+20`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": 18446744073709551616.0}]})", "swatches[0].count",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": -1.0}]})", "swatches[0].count",
         "invalid value: integer `-1`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": 18446744073709551616}]})", "swatches[0].count",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"title": "t", "swatches": [{"name": "a", "colour": "Red"}]})", "swatches[0].colour",
         "unknown variant `Red`, expected `red` or `dark_blue`"},
        {R"({"title": "t", "swatches": [{"name": "a", "colour": 1}]})", "swatches[0].colour", "expected value"},
        {R"({"title": "t", "swatches": [{"name": "a", "colour": {"red": 1}}]})", "swatches[0].colour.red",
         "invalid type: integer `1`, expected unit"},
        {R"({"title": "t", "swatches": [[]]})", "swatches[0]", "invalid length 0, expected struct Swatch with 4 elements"},
        {R"({"title": "t", "swatches": [["a", null, 1, [], 9]]})", "swatches[0]", "trailing characters"},
        {R"({"title": "t", "swatches": [{"name": "a", "tags": null}]})", "swatches[0].tags",
         "invalid type: null, expected a sequence"},
        {R"({"title": "t"} x)", ".", "trailing characters"},
        {R"({"title": "t",})", ".", "trailing comma"},
        {R"({"title": "t")", ".", "EOF while parsing an object"},
        {R"({"title": "t", "other": [1, 2)", "other", "EOF while parsing a list"},
    };
    for (const auto& c : cases) {
        const RecordReadError e = read_error(c.text);
        EXPECT_EQ(e.path_text(), c.path) << c.text;
        EXPECT_EQ(e.message(), c.message) << c.text;
    }
    // A number written with a fraction or an exponent whose value is whole is that integer.
    const std::pair<const char*, std::uint64_t> whole[] = {
        {"5.0", 5},
        {"5e0", 5},
        {"0.5e1", 5},
        {"-0.0", 0},
        {"1e19", 10000000000000000000u},
        {"18446744073709549568.0", 18446744073709549568u},
    };
    for (const auto& [number, count] : whole) {
        const Palette p = read_json_document<Palette>(
            std::string(R"({"title": "t", "swatches": [{"name": "a", "count": )") + number + "}]}");
        EXPECT_EQ(p.swatches.at(0).count, count) << number;
    }
}

// The integer codecs take a number written with a fraction or an exponent when its value, as
// written, is whole and within the type; the decision is the text's, not a nearest double's.
// The integer the codec of T reads from `text`, or the message of its refusal.
template <class T>
std::string read_integer(const std::string& text) {
    JsonReader r(text);
    try {
        return std::to_string(JsonCodec<T>::read(r));
    } catch (const RecordReadError& e) {
        return e.message();
    }
}

TEST(RecordReader, IntegerCodecsTakeWholeValuesAsWritten) {
    const std::pair<const char*, const char*> signed_cases[] = {
        {"-1.0", "-1"},
        {"-0.0", "0"},
        {"-1e0", "-1"},
        {"12.50e1", "125"},
        {"-9223372036854775808.0", "-9223372036854775808"},
        {"-9.223372036854775808e18", "-9223372036854775808"},
        {"-9223372036854775809.0", "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {"9223372036854775807.0", "9223372036854775807"},
        {"9223372036854775808.0", "invalid value: integer `9223372036854775808`, expected i64"},
        {"9007199254740993.0", "9007199254740993"},
        {"1.00000000000000001", "invalid type: floating point `1.0`, expected i64"},
        {"-2.5", "invalid type: floating point `-2.5`, expected i64"},
        {"-1e19", "invalid type: floating point `-1e+19`, expected i64"},
    };
    for (const auto& [text, read] : signed_cases) EXPECT_EQ(read_integer<std::int64_t>(text), read) << text;
    const std::pair<const char*, const char*> unsigned_cases[] = {
        {"18446744073709551615.0", "18446744073709551615"},
        {"1.8446744073709551615e19", "18446744073709551615"},
        {"18446744073709551616.0", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"18446744073709551615.5", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"0e999", "0"},
        {"0.000e-5", "0"},
        {"100e-2", "1"},
        {"1e-400", "invalid type: floating point `0.0`, expected u64"},
        {"1e400", "number out of range"},
        {"-1.0", "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& [text, read] : unsigned_cases) EXPECT_EQ(read_integer<std::uint64_t>(text), read) << text;
}

// Through a parsed document, and in generic values read inside a record, a number is whole as its
// text is written too: the texts kept beside the value decide, not the doubles the value holds.
TEST(RecordReader, ParsedValuesJudgeIntegersOnTheTextsKept) {
    const std::pair<const char*, const char*> cases[] = {
        {"64.0", "64"},
        {"6.4e1", "64"},
        {"9007199254740993.0", "9007199254740993"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"64.000000000000001", "invalid type: floating point `64.0`, expected u64"},
        {"1.00000000000000001", "invalid type: floating point `1.0`, expected u64"},
        {"1e-400", "invalid type: floating point `0.0`, expected u64"},
    };
    for (const auto& [number, read] : cases) {
        const std::string text = std::string(R"({"title": "t", "swatches": [{"name": "a", "count": )") + number +
                                 R"(}], "open": {"n": [)" + number + "]}}";
        NumberTexts texts;
        const nlohmann::json document = parse_json_document(text, {}, texts);
        std::string count;
        try {
            count = std::to_string(read_json_value<Palette>(document, {}, texts).swatches.at(0).count);
        } catch (const RecordReadError& e) {
            count = e.message();
        }
        EXPECT_EQ(count, read) << number;
        // A generic value inside a record read straight from the text, by its pointer.
        NumberTexts inner;
        const Palette palette = read_json_document<Palette>(
            std::string(R"({"title": "t", "open": {"n": [)") + number + "]}}", {}, inner);
        const nlohmann::json& n = palette.extra.at("open")["n"][0];
        const auto whole = json_unsigned(n, inner.find("/open/n/0"));
        EXPECT_EQ(whole ? std::to_string(*whole) : "none", read[0] == 'i' ? "none" : read) << number;
        EXPECT_EQ(json_unsigned(document["open"]["n"][0], texts.find("/open/n/0")), whole) << number;
    }
    // Without the texts, the doubles decide (a value that never was text).
    EXPECT_EQ(json_unsigned(nlohmann::json(64.0), nullptr), std::uint64_t{64});
    // A repeated key keeps the later value and its text; an integer there has no float text to judge.
    NumberTexts texts;
    const nlohmann::json repeated = parse_json_document(R"({"n": 1.5, "n": 2})", {}, texts);
    EXPECT_EQ(json_unsigned(repeated["n"], texts.find("/n")), std::uint64_t{2});
    EXPECT_EQ(compact_json_text(parse_json_document(R"({"a/b": [1e-400, 64.000000000000001, "x"]})", {}, texts), texts),
              R"({"a/b":[1e-400,64.000000000000001,"x"]})");
}

TEST(RecordReader, ReadsPresenceRulesArrayFormAndKeptKeys) {
    const Palette p = read_json_document<Palette>(
        R"({"zeta": {"k": [1, 2.5]}, "swatches": [{"name": "a"}, ["b", null], ["c", {"dark_blue": null}, 7, ["x"]]],
            "title": "t", "zeta": "later", "aaa": null})");
    ASSERT_EQ(p.swatches.size(), 3u);
    EXPECT_EQ(p.swatches[0].count, 3u);
    EXPECT_FALSE(p.swatches[1].colour.has_value());
    EXPECT_EQ(p.swatches[2].colour, sample::Colour::DarkBlue);
    EXPECT_EQ(p.swatches[2].count, 7u);
    EXPECT_EQ(p.extra.at("zeta"), "later");
    // Declared order first, then kept keys; the generic form sorts everything.
    EXPECT_EQ(compact_json_text(write_declared_order(p)),
              R"({"title":"t","swatches":[{"name":"a","count":3},{"name":"b","count":3},)"
              R"({"name":"c","colour":"dark_blue","count":7,"tags":["x"]}],"aaa":null,"zeta":"later"})");
    EXPECT_EQ(compact_json_text(write_generic(p)).substr(0, 20), R"({"aaa":null,"swatche)");
}

TEST(RecordReader, ReportsTheLineAndColumnOfTheFault) {
    // A syntax fault counts the byte at which it was found; the end of the text counts nothing
    // beyond it; a record's own fault stands where reading stood.
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{}", "missing field `title` at line 1 column 2"},
        {"[]", "invalid type: sequence, expected struct Palette at line 1 column 1"},
        {"{\n  \"title\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 12"},
        {R"({"title": "t"} x)", "trailing characters at line 1 column 16"},
        {R"({"title": nul})", "expected ident at line 1 column 14"},
        {R"({"title": -x})", "invalid number at line 1 column 12"},
        {R"({"title" 1})", "expected `:` at line 1 column 10"},
        {R"({"title": "t" "swatches": []})", "expected `,` or `}` at line 1 column 15"},
        {R"({"title": "t", "swatches": [{"name": "a", "colour": 1}]})", "expected value at line 1 column 53"},
        {R"({"title": "t", "swatches": [["a", null, 1, [], 9]]})", "trailing characters at line 1 column 48"},
        {R"({"title": "t", "swatches": [{"name": "a"},]})", "trailing comma at line 1 column 43"},
        {"{\"title\": \"t\",\n \"swatches\": [[\"a\" 1]]}", "expected `,` or `]` at line 2 column 20"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(std::string(read_error(text).what()), message) << text;
}

TEST(RecordReader, MessagesAreTheReadersOwnAndThePathIsApart) {
    // The message is the reader's text; the value at fault is named by the error's path, in the
    // document's form. Documents read with `value_faults_name_path` lead a fault of one value (its
    // type, its value, a number beyond the float's range) with that path; faults of a record or of
    // the text's form keep their plain message, and the document itself is never named.
    const char* const type_fault = R"({"title": "t", "swatches": [{"name": "a", "count": 1e309}]})";
    struct Case {
        const char* text;
        PathForm form;
        const char* path;
        const char* message;
        const char* led;
    };
    const Case cases[] = {
        {type_fault, PathForm::Dotted, "swatches[0].count", "number out of range at line 1 column 56",
         "swatches[0].count: number out of range at line 1 column 56"},
        {type_fault, PathForm::Pointer, "/swatches/0/count", "number out of range at line 1 column 56",
         "/swatches/0/count: number out of range at line 1 column 56"},
        {R"({"title": "t", "swatches": [{"name": "a", "count": -1}]})", PathForm::Dotted, "swatches[0].count",
         "invalid value: integer `-1`, expected u64 at line 1 column 53",
         "swatches[0].count: invalid value: integer `-1`, expected u64 at line 1 column 53"},
        {R"({"title": "t", "a~/b": {"c": 1e999}})", PathForm::Pointer, "/a~0~1b/c", "number out of range at line 1 column 34",
         "/a~0~1b/c: number out of range at line 1 column 34"},
        {R"({"title": "t", "swatches": [{}]})", PathForm::Dotted, "swatches[0]", "missing field `name` at line 1 column 30",
         "missing field `name` at line 1 column 30"},
        {"[]", PathForm::Pointer, "", "invalid type: sequence, expected struct Palette at line 1 column 1",
         "invalid type: sequence, expected struct Palette at line 1 column 1"},
    };
    for (const auto& c : cases) {
        for (const bool lead : {false, true}) {
            ReaderOptions options;
            options.path_form = c.form;
            options.value_faults_name_path = lead;
            const auto e = quor_test::caught<RecordReadError>([&] { read_json_document<Palette>(c.text, options); });
            ASSERT_TRUE(e) << c.text;
            EXPECT_EQ(std::string(e->what()), lead ? c.led : c.message) << c.text;
            EXPECT_EQ(e->positioned_message(), c.message) << c.text;
            EXPECT_EQ(e->path_text_in_form(), c.path) << c.text;
        }
    }
    // The document road alike.
    const auto parsed = quor_test::caught<RecordReadError>([] { parse_json_document(R"({"a": [0, 1e400]})"); });
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(parsed->what()), "number out of range at line 1 column 15");
    EXPECT_EQ(parsed->path_text(), "a[1]");
    const auto led = quor_test::caught<RecordReadError>([] { parse_json_document(R"({"a": [0, 1e400]})", kValueFaultsNamePath); });
    ASSERT_TRUE(led);
    EXPECT_EQ(std::string(led->what()), "a[1]: number out of range at line 1 column 15");
    // `with_path` names the place of every fault.
    EXPECT_EQ(read_error(R"({"title": "t", "swatches": [{}]})").with_path(), "swatches[0]: missing field `name` at line 1 column 30");
    EXPECT_EQ(read_error("{}").with_path(), "missing field `title` at line 1 column 2");
}

TEST(RecordReader, LimitsNestingOfReadValuesButNotOfSkippedOnes) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The document's object is the first level: a kept value may nest 126 more.
    EXPECT_NO_THROW(read_json_document<Palette>(R"({"title": "t", "x": )" + nested(126) + "}"));
    EXPECT_EQ(read_error(R"({"title": "t", "x": )" + nested(127) + "}").message(), "recursion limit exceeded");
    // A skipped value of any depth passes (Swatch refuses unknown keys, so use a plain skip).
    const std::string deep = nested(200000);
    JsonReader reader(deep);
    EXPECT_NO_THROW(reader.skip_value());
    EXPECT_NO_THROW(reader.finish());
}

TEST(RecordSchema, DescribesFieldsDefaultsAndNamedTypesOnce) {
    const nlohmann::json doc = record_schema_document<Palette>();
    EXPECT_EQ(doc["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(doc["title"], "Palette");
    EXPECT_EQ(doc["additionalProperties"], true);
    EXPECT_EQ(doc["required"], nlohmann::json::array({"title"}));
    EXPECT_EQ(doc["properties"]["swatches"]["default"], nlohmann::json::array());
    const auto& swatch = doc["definitions"]["Swatch"];
    EXPECT_EQ(swatch["additionalProperties"], false);
    EXPECT_EQ(swatch["properties"]["colour"], nlohmann::json::parse(R"({"anyOf":[{"$ref":"#/definitions/Colour"},{"type":"null"}]})"));
    EXPECT_EQ(swatch["properties"]["count"], nlohmann::json::parse(R"({"type":"integer","format":"uint64","minimum":0.0,"default":3})"));
    EXPECT_FALSE(swatch["properties"]["tags"].contains("default"));  // an empty list is not written
    EXPECT_EQ(doc["definitions"]["Colour"], nlohmann::json::parse(R"({"type":"string","enum":["red","dark_blue"]})"));
}

}  // namespace

namespace {

// Strings are scanned several bytes at a time: put each kind of special byte at every place of
// texts of up to 20 bytes and check the read text (and the UTF-8 check) byte for byte.
TEST(JsonReaderStrings, SpecialBytesAtEveryPlaceOfAScanWindow) {
    struct Special {
        const char* written;  // inside the JSON string
        std::string read;     // what the reader gives
    };
    const Special specials[] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u001f", "\x1f"}, {"\xc3\xa9", "\xc3\xa9"},
                                {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"}, {"~", "~"}, {" ", " "}};
    for (const Special& s : specials) {
        for (std::size_t before = 0; before <= 20; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string head(before, 'a'), tail(after, 'z');
                const std::string text = "\"" + head + s.written + tail + "\"";
                vorn_common::JsonReader reader(text);
                const nlohmann::json v = reader.read_value();
                EXPECT_EQ(v.get<std::string>(), head + s.read + tail) << s.written << " " << before << " " << after;
                EXPECT_TRUE(vorn_common::is_valid_utf8(head + s.read + tail));
            }
        }
    }
    // A raw control byte or a broken UTF-8 sequence late in a long run is still found.
    for (std::size_t before = 0; before <= 17; ++before) {
        const std::string head(before, 'a');
        const std::string control = "\"" + head + "\x01" + "zzzzzzzz\"", open = "\"" + head + "zzzzzzzz";
        EXPECT_THROW(vorn_common::JsonReader(control).read_value(), vorn_common::RecordReadError) << before;
        EXPECT_FALSE(vorn_common::is_valid_utf8(head + "\xc3" + "zzzzzzzz")) << before;
        EXPECT_FALSE(vorn_common::is_valid_utf8(head + "\xff")) << before;
        EXPECT_THROW(vorn_common::JsonReader(open).read_value(), vorn_common::RecordReadError) << before;
    }
}

}  // namespace

}  // namespace json_record_test
