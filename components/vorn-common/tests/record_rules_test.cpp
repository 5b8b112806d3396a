// The record layer's per-document and per-record choices (number texts, skipped values against the
// nesting limit, second key names, array forms, key order), its text writer, and the refusals of
// text that is not UTF-8 and of numbers that are not finite.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/record.hpp"

namespace record_rules_test {

namespace rules {

struct Point {
    std::string label;
    float x = 0.0f;
    std::optional<float> weight;
    std::uint64_t count = 7;
    std::array<float, 2> pair{};
};

const vorn_common::RecordDescription<Point>& describe_record(std::type_identity<Point>) {
    using namespace vorn_common;
    using R = Point;
    static const RecordDescription<R> d = [] {
        RecordDescription<R> out;
        out.name = "Point";
        out.array_form = true;
        out.array_excess = ArrayExcess::Counted;
        out.key_order = KeyOrder::Bytes;
        out.fields = {required_field("label", &R::label), also_named(required_field("x", &R::x), "ex"),
                      optional_field("weight", &R::weight, WriteWhen::NullIfAbsent),
                      defaulted_field<JsonCodec<std::uint64_t>, R>("count", &R::count, nullptr),
                      defaulted_field<JsonCodec<std::array<float, 2>>, R>("pair", &R::pair, nullptr)};
        return out;
    }();
    return d;
}

// A family of records whose maker gives the head every member shares: the kind, computed from
// the record's name, and its run; each record's own fields follow.
template <class R>
vorn_common::RecordDescription<R> headed(std::string name) {
    vorn_common::RecordDescription<R> d;
    d.name = name;
    d.fields = {vorn_common::computed_field<R, std::string>("kind", [name](const R&) { return name; }),
                vorn_common::required_field("run", &R::run)};
    return d;
}

struct Began {
    std::string run;
};
struct Ended {
    std::string run;
    std::uint64_t steps = 0;
    std::optional<std::string> note;
};

VORN_RECORD_DESCRIPTION(headed, Began)
VORN_RECORD_DESCRIPTION(headed, Ended, vorn_common::required_field("steps", &R::steps), vorn_common::optional_field("note", &R::note))

}  // namespace rules

namespace {

using rules::Point;
using vorn_common::JsonWriteError;
using vorn_common::NumberText;
using vorn_common::ReaderOptions;
using vorn_common::RecordReadError;

std::string read_error(std::string_view text, ReaderOptions options = {}) {
    try {
        vorn_common::read_json_document<Point>(text, options);
    } catch (const RecordReadError& e) {
        return e.message() + " @ " + e.path_text();
    }
    return "no error";
}

TEST(RecordRules, SecondKeyNamesArrayFormsAndKeyOrder) {
    const Point p = vorn_common::read_json_document<Point>(R"({"ex": 1.5, "label": "a", "other": [[[]]]})");
    EXPECT_EQ(p.x, 1.5f);
    EXPECT_EQ(p.count, 7u);  // left out: the record's own initial value
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1, "ex": 2})"), "duplicate field `x` @ .");
    EXPECT_EQ(vorn_common::read_json_document<Point>(R"(["b", 2, null, 3, [1, 2]])").pair[1], 2.0f);
    EXPECT_EQ(read_error(R"(["b"])"), "invalid length 1, expected struct Point with 5 elements @ .");
    EXPECT_EQ(read_error(R"(["b", 2, null, 3, [1, 2], 6])"), "invalid length 6, expected struct Point with 5 elements @ .");
    EXPECT_EQ(read_error(R"(["b", 2, null, 3, [1, 2, 3]])"), "invalid length 3, expected an array of length 2 @ [4]");
    // Keys written in byte order, an absent optional value as null; compact and pretty text.
    EXPECT_EQ(vorn_common::write_json_text(p, false, vorn_common::FloatText::Plain),
              R"({"count":7,"label":"a","pair":[0.0,0.0],"weight":null,"x":1.5})");
    EXPECT_EQ(vorn_common::write_json_text(p, true, vorn_common::FloatText::Plain),
              "{\n  \"count\": 7,\n  \"label\": \"a\",\n  \"pair\": [\n    0.0,\n    0.0\n  ],\n  \"weight\": null,\n"
              "  \"x\": 1.5\n}");
    EXPECT_EQ(vorn_common::write_json_text(p, false, vorn_common::FloatText::Plain),
              vorn_common::compact_json_text(vorn_common::write_declared_order(p)));
}

// A record described from a family maker keeps the maker's head fields, in front of its own; without
// a list of its own it is the head alone.
TEST(RecordRules, FamilyMakerFieldsHeadTheListedOnes) {
    using vorn_common::FloatText;
    using vorn_common::write_json_text;
    EXPECT_EQ(write_json_text(rules::Began{"r1"}, false, FloatText::Plain), R"({"kind":"Began","run":"r1"})");
    EXPECT_EQ(write_json_text(rules::Ended{"r2", 5, "x"}, false, FloatText::Plain),
              R"({"kind":"Ended","run":"r2","steps":5,"note":"x"})");
    const auto ended = vorn_common::read_json_document<rules::Ended>(R"({"steps": 3, "run": "r3"})");
    EXPECT_EQ(ended.run, "r3");
    EXPECT_EQ(ended.steps, 3u);
    try {
        vorn_common::read_json_document<rules::Ended>(R"({"steps": 3})");
        ADD_FAILURE() << "a record without its head's required field was read";
    } catch (const RecordReadError& e) {
        EXPECT_EQ(e.message(), "missing field `run`");
    }
}

TEST(RecordRules, NumberTextsAndSkippedValuesByDocument) {
    const ReaderOptions as_written{NumberText::AsWritten, true, true};
    EXPECT_EQ(read_error(R"({"label": 1.50})"), "invalid type: floating point `1.5`, expected a string @ label");
    EXPECT_EQ(read_error(R"({"label": 1.50})", as_written), "invalid type: floating point `1.50`, expected a string @ label");
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1, "count": 1.25e1})", as_written),
              "invalid type: floating point `1.25e1`, expected u64 @ count");
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1, "count": 1.25e1})"),
              "invalid type: floating point `12.5`, expected u64 @ count");
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1, "count": 1e20})", as_written),
              "invalid type: floating point `1e20`, expected u64 @ count");
    // A whole value written with an exponent is the integer in either document.
    EXPECT_EQ(vorn_common::read_json_document<Point>(R"({"label": "a", "x": 1, "count": 1e2})", as_written).count, 100u);
    EXPECT_EQ(vorn_common::read_json_document<Point>(R"({"label": "a", "x": 1, "count": 1e2})").count, 100u);
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1, "count": 123456789012345678901})", as_written),
              "invalid value: integer `123456789012345678901`, expected u64 @ count");
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1, "count": 123456789012345678901})"),
              "invalid type: floating point `1.2345678901234568e+20`, expected u64 @ count");
    // Values under skipped keys: well-formed at any depth, or within the nesting limit.
    auto nested = [](int levels) {
        return R"({"label": "a", "x": 1, "skipped": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(read_error(nested(300)), "no error");
    EXPECT_EQ(read_error(nested(127), as_written), "no error");
    EXPECT_EQ(read_error(nested(128), as_written), "recursion limit exceeded @ skipped");
    EXPECT_EQ(read_error(R"({"skipped": [1, }, "label": "a", "x": 1})"), "expected value @ .");
}

TEST(RecordRules, TextThatIsNotUtf8IsRefused) {
    // A raw 0xCF (a lead byte with no continuation) in a value, in a key, and in a skipped value.
    for (const std::string& text : {std::string("{\"label\": \"\xCF\", \"x\": 1}"), std::string("{\"\xCF\": 1}"),
                                   std::string("{\"label\": \"a\", \"x\": 1, \"s\": [\"\xCF\"]}"),
                                   std::string("{\"label\": \"a\", \"x\": \"\xED\xA0\x80\"}")}) {
        const std::string e = read_error(text);
        EXPECT_NE(e.find("invalid unicode code point"), std::string::npos) << e;
    }
    // The type error names the string it met: the string is checked before it is quoted.
    EXPECT_EQ(read_error(std::string("\x00\"\xCF\"", 4)).substr(0, 14), "expected value");
    EXPECT_NE(read_error(std::string("{\"label\": \"a\", \"x\": \"\xCF\"}")).find("invalid unicode"), std::string::npos);
    // Writers never copy such bytes into JSON text.
    Point p;
    p.label = "a\xCF";
    EXPECT_THROW(vorn_common::write_json_text(p, false, vorn_common::FloatText::Plain), JsonWriteError);
    EXPECT_THROW(vorn_common::write_declared_order(p), JsonWriteError);
    EXPECT_THROW(vorn_common::quote_json_string("\xC3"), JsonWriteError);
    EXPECT_EQ(vorn_common::quote_json_string("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(RecordRules, NumbersThatAreNotFiniteAreRefused) {
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1e39})"), "invalid value: floating point `1e+39`, expected f32 @ x");
    EXPECT_EQ(read_error(R"({"label": "a", "x": -1e39})", {NumberText::AsWritten, false, false}),
              "invalid value: floating point `-1e39`, expected f32 @ x");
    EXPECT_EQ(read_error(R"({"label": "a", "x": 1e400})"), "number out of range @ x");
    EXPECT_EQ(vorn_common::read_json_document<Point>(R"({"label": "a", "x": 3.4028235e38})").x,
              std::numeric_limits<float>::max());
    EXPECT_EQ(vorn_common::read_json_document<Point>(R"({"label": "a", "x": 1e-50})").x, 0.0f);
    // A required float that is not finite is not written; an optional one is written as null.
    Point p;
    p.x = std::numeric_limits<float>::infinity();
    try {
        vorn_common::write_json_text(p, false, vorn_common::FloatText::Plain);
        ADD_FAILURE();
    } catch (const JsonWriteError& e) {
        EXPECT_EQ(e.path(), "x");
    }
    p.x = 0.0f;
    p.pair[1] = std::nanf("");
    try {
        vorn_common::write_declared_order(p);
        ADD_FAILURE();
    } catch (const JsonWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "a NaN or infinite number cannot be written at pair[1]");
    }
    p.pair[1] = 0.0f;
    p.weight = std::nanf("");
    EXPECT_NE(vorn_common::write_json_text(p, false, vorn_common::FloatText::Plain).find("\"weight\":null"),
              std::string::npos);
}

}  // namespace

}  // namespace record_rules_test
