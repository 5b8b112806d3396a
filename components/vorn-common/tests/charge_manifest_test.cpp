/*
 * Turns charge manifest JSON into a ChargeManifest through the single helper `read`, then compares
 * the struct, the list of field kinds derived from it, or the exact error text. The first tests
 * cover accepted input: defaults, the `version` alias, nulls, and the object and array forms. The
 * later ones cover refusals, where the message carries a field or type and a line and column.
 * Numbers are tested as they are written in the text, so some cases are chosen because a double
 * would round them to a different answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_fixtures.hpp"
#include "vorn_common/charge_manifest.hpp"

namespace charge_manifest_test {

namespace {

using namespace vorn_common;
using Kinds = std::vector<std::string>;

// Every test in this file parses through here, so a refusal reaches the test as the ChargeError
// that the parser throws.
ChargeManifest read(const std::string& text) { return charge_manifest_from_json_text(text); }

TEST(ChargeManifest, DefaultsAliasesAndNulls) {
    const ChargeManifest empty = read("{}");
    EXPECT_EQ(empty, ChargeManifest{});
    EXPECT_EQ(empty.schema_version, "vorn-build.charge-manifest.v1");
    EXPECT_EQ(default_charge_manifest_version(), "vorn-build.charge-manifest.v1");
    EXPECT_TRUE(charge_manifest_field_kinds(empty).empty());

    // `version` is a second spelling of `schema_version` and fills the same member, which is why
    // giving both counts as a duplicate in the error cases below.
    EXPECT_EQ(read(R"({"version": "vorn-pack.charge-manifest.v1"})").schema_version, "vorn-pack.charge-manifest.v1");
    EXPECT_EQ(read(R"({"schema_version": "other.v9"})").schema_version, "other.v9");  // not checked here
    // For the optional fields null means the same as leaving the key out. `schema_version`
    // differs: null there is an error.
    EXPECT_FALSE(read(R"({"net_charge_e": null, "solute_path": null})").net_charge_e);
    EXPECT_EQ(read(R"({"net_charge_e": 1})").net_charge_e, 1.0f);
    // The expected value is a float literal on purpose: -0.1f and the double -0.1 are different
    // numbers, so comparing with the double would fail.
    EXPECT_EQ(read(R"({"net_charge_e": -0.1})").net_charge_e, -0.1f);
}

TEST(ChargeManifest, FullDocumentAndArrayForm) {
    const ChargeManifest m = read(R"({
        "schema_version": "vorn-build.charge-manifest.v1", "solute_path": "solute.pdb",
        "topology_ref": "a.top", "source_topology_ref": "s.top", "target_topology_ref": "t.top",
        "forcefield_ref": "ff", "charge_derivation": "resp", "net_charge_e": -1, "atom_count": 3,
        "partial_charges": {"b": [1, 2.5], "a": true},
        "atom_charges": [{"index": 3, "charge_e": -0.25, "label": "O1"}, [4, 0.5]],
        "head_charge_e": 0.1, "repeat_charge_e": 0.2, "tail_charge_e": 0.3, "provenance": {"tool": "x"}})");
    EXPECT_EQ(m.solute_path, "solute.pdb");
    EXPECT_EQ(m.topology_ref, "a.top");
    EXPECT_EQ(m.source_topology_ref, "s.top");
    EXPECT_EQ(m.target_topology_ref, "t.top");
    EXPECT_EQ(m.forcefield_ref, "ff");
    EXPECT_EQ(m.charge_derivation, "resp");
    EXPECT_EQ(m.net_charge_e, -1.0f);
    EXPECT_EQ(m.atom_count, 3u);
    // The value is kept as JSON, whatever its shape. The keys are written in the other order here,
    // which does not matter because nlohmann's objects compare by sorted keys.
    EXPECT_EQ(m.partial_charges, nlohmann::json::parse(R"({"a": true, "b": [1, 2.5]})"));
    // One list may mix both forms of an atom, an object and an [index, charge] pair. The extra
    // `label` key is passed over without an error.
    EXPECT_EQ(m.atom_charges, (std::vector<ChargeAtom>{{3, -0.25f}, {4, 0.5f}}));
    EXPECT_EQ(m.head_charge_e, 0.1f);
    EXPECT_EQ(m.repeat_charge_e, 0.2f);
    EXPECT_EQ(m.tail_charge_e, 0.3f);
    // Head, repeat and tail charges together give the one kind `repeat_scalars`, and
    // `partial_charges` gives none although it is set.
    EXPECT_EQ(charge_manifest_field_kinds(m), (Kinds{"net_charge_e", "atom_charges", "repeat_scalars"}));

    for (const char* pc : {"true", "[0.5, -0.5]", R"({"x": null})"}) {
        EXPECT_EQ(read(std::string(R"({"partial_charges": )") + pc + "}").partial_charges, nlohmann::json::parse(pc));
    }

    // In the array form the position selects the field: 2.0 stands eighth and is the net charge, 7
    // stands ninth and is the atom count. Nulls leave their fields unset, and fields past the end
    // of the array keep their defaults.
    const ChargeManifest arr = read(R"(["v2", "s.pdb", null, null, null, null, null, 2.0, 7])");
    EXPECT_EQ(arr.schema_version, "v2");
    EXPECT_EQ(arr.solute_path, "s.pdb");
    EXPECT_EQ(arr.net_charge_e, 2.0f);
    EXPECT_EQ(arr.atom_count, 7u);
    EXPECT_FALSE(arr.atom_charges);
    EXPECT_EQ(read("[]"), ChargeManifest{});
}

TEST(ChargeManifest, FieldKinds) {
    // Presence decides, not content: an empty atom list counts, and one tail charge of 0.0 is
    // enough for `repeat_scalars`.
    EXPECT_EQ(charge_manifest_field_kinds(read(R"({"atom_charges": [], "tail_charge_e": 0.0})")),
              (Kinds{"atom_charges", "repeat_scalars"}));
    EXPECT_EQ(charge_manifest_field_kinds(read(R"({"head_charge_e": 1, "repeat_charge_e": 0, "tail_charge_e": -1})")),
              (Kinds{"repeat_scalars"}));
    EXPECT_EQ(charge_manifest_field_kinds(read(R"({"net_charge_e": 0, "partial_charges": [1]})")),
              (Kinds{"net_charge_e"}));
}

TEST(ChargeManifest, ErrorsNameTheFieldAndThePlace) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"version": "a", "schema_version": "b"})", "duplicate field `schema_version` at line 1 column 33"},
        {R"({"net_charge_e": 1, "net_charge_e": 2})", "duplicate field `net_charge_e` at line 1 column 34"},
        {"{\"atom_charges\": [\n  {\"index\": 1}\n]}", "missing field `charge_e` at line 2 column 14"},
        {R"({"atom_charges": [{"charge_e": 1}]})", "missing field `index` at line 1 column 33"},
        {R"({"atom_charges": [{"index": 1, "index": 2, "charge_e": 0}]})", "duplicate field `index` at line 1 column 38"},
        {R"({"atom_charges": [[1]]})", "invalid length 1, expected struct ChargeAtom with 2 elements at line 1 column 21"},
        {R"({"atom_charges": [[1, 0.5, 3]]})", "invalid length 3, expected fewer elements in array at line 1 column 29"},
        {R"({"atom_charges": [5]})", "invalid type: integer `5`, expected struct ChargeAtom at line 1 column 19"},
        {R"({"atom_charges": {}})", "invalid type: map, expected a sequence at line 1 column 19"},
        {R"({"atom_count": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {R"({"atom_count": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
        {R"({"net_charge_e": "1"})", "invalid type: string \"1\", expected f32 at line 1 column 20"},
        {R"({"schema_version": null})", "invalid type: null, expected a string at line 1 column 23"},
        {R"({"solute_path": 3})", "invalid type: integer `3`, expected a string at line 1 column 17"},
        {R"("manifest")", "invalid type: string \"manifest\", expected struct ChargeManifest at line 1 column 10"},
        {"true", "invalid type: boolean `true`, expected struct ChargeManifest at line 1 column 4"},
        {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    for (const Case& c : cases) {
        // All the cases fail on the same source line, so the trace is what tells which text was
        // being read.
        SCOPED_TRACE(c.text);
        EXPECT_CHARGE_ERROR(read(c.text), c.message);
    }
}

// Counts and indices are whole as their text is written, not as their nearest double.
TEST(ChargeManifest, IntegersAreWholeAsWritten) {
    EXPECT_EQ(read(R"({"atom_count": 6.4e1})").atom_count, 64u);
    // This is 2^53 + 1, which no double holds: read through a double it would come back as
    // 9007199254740992.
    EXPECT_EQ(read(R"({"atom_count": 9007199254740993.0})").atom_count, 9007199254740993u);
    // Minus zero is still zero, so it is accepted where -1 is refused.
    EXPECT_EQ(read(R"({"atom_count": -0})").atom_count, 0u);
    EXPECT_EQ(read(R"({"atom_charges": [{"index": 3.0, "charge_e": 0.5}]})").atom_charges->at(0).index, 3u);
    // The nearest double to this text is exactly 64.0, so a test on the double would accept it.
    // The message prints that double, which is why it shows `64.0`.
    EXPECT_CHARGE_ERROR(read(R"({"atom_count": 64.000000000000001})"),
                        "invalid type: floating point `64.0`, expected u64 at line 1 column 33");
    // 1e-400 underflows to 0.0 as a double, yet as written it is not a whole number and must not
    // become index 0.
    EXPECT_CHARGE_ERROR(read(R"({"atom_charges": [[1e-400, 0.5]]})"),
                        "invalid type: floating point `0.0`, expected u64 at line 1 column 25");
}

TEST(ChargeManifest, SyntaxErrorsAndHostileNesting) {
    // The last text holds the byte 0xFF, which never occurs in UTF-8. Each text must give an error
    // with a position and without the JSON library's own prefix.
    for (const char* text : {"", "{", R"({"a": })", "{} x", "{\"a\": \"\xff\"}"}) {
        SCOPED_TRACE(text);
        try {
            read(text);
            ADD_FAILURE() << "no error";
        } catch (const ChargeError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(" at line 1 column "), std::string::npos) << what;
            EXPECT_EQ(what.find("[json.exception"), std::string::npos) << what;
        }
    }
    // Deep nesting is refused, never a stack overflow; moderate nesting inside a kept value is fine.
    const std::string deep = "{\"partial_charges\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The text before the brackets takes 20 characters, so column 148 is where the 128th bracket
    // stands. Parsing stops there and never goes down the other levels.
    EXPECT_CHARGE_ERROR(read(deep), "recursion limit exceeded at line 1 column 148");
    const std::string nested = "{\"partial_charges\": " + std::string(50, '[') + std::string(50, ']') + "}";
    EXPECT_TRUE(read(nested).partial_charges);
}

}  // namespace

}  // namespace charge_manifest_test
