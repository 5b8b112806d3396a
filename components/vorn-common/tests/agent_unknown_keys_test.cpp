#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/agent/unknown_keys.hpp"

namespace agent_unknown_keys_test {
namespace {

using nlohmann::json;
using vorn_common::agent::unknown_keys;

std::vector<std::pair<std::string, std::string>> found(const json& document, const json& schema) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& key : unknown_keys(document, schema)) out.emplace_back(key.pointer, key.nearest);
    return out;
}

// A schema of the shapes the requests' schemas take: local references into "definitions" (one
// to another and on to a third too), an optional object ("anyOf" it or null), a "oneOf" told apart by a fixed
// "kind", an "allOf", arrays of one item schema and of a tuple, maps of objects under
// "additionalProperties" (beside named members too), and a free map.
const json kSchema = json::parse(R"({
  "definitions": {
    "box": {"$ref": "#/definitions/box_alias"},
    "box_alias": {"$ref": "#/definitions/box_fields"},
    "box_fields": {"type": "object", "properties": {"mode": {"enum": ["padding", "fixed_size"]}, "padding_angstrom": {}, "size_angstrom": {}}},
    "artifact": {"type": "object", "properties": {"kind": {"const": "artifact"}, "path": {}, "topology": {}}},
    "smiles": {"type": "object", "properties": {"kind": {"const": "smiles"}, "smiles": {}, "charge": {}}},
    "mol": {"type": "object", "properties": {"kind": {"enum": ["mol", "mol2"]}, "molecule": {}}}
  },
  "type": "object",
  "properties": {
    "environment": {"anyOf": [{"type": "object", "properties": {"box": {"$ref": "#/definitions/box"}}}, {"type": "null"}]},
    "sources": {"type": "array", "items": {"oneOf": [{"$ref": "#/definitions/artifact"}, {"$ref": "#/definitions/smiles"}, {"$ref": "#/definitions/mol"}]}},
    "pair": {"type": "array", "items": [{"type": "object", "properties": {"first": {}}}, {"type": "object", "properties": {"second": {}}}]},
    "stages": {"type": "object", "additionalProperties": {"type": "object", "properties": {"steps": {}, "integrator": {}}}},
    "labels": {"type": "object"},
    "options": {"type": "object", "properties": {"name": {}}, "additionalProperties": {"type": "object", "properties": {"value": {}}}},
    "both": {"allOf": [{"properties": {"alpha": {}}}, {"properties": {"beta": {}}}]}
  }
})");

TEST(UnknownKeys, EachUnknownKeyIsNamedByItsPointerWithTheNearestKnownKey) {
    const json request = json::parse(R"({
      "environment": {"box": {"mode": "padding", "padding_nm": 2, "padding_angstrom": 8}},
      "sources": [{"kind": "artifact", "path": "a.pdb", "topolgy": "a.prmtop", "smile": "C", "molecul": 1},
                  {"kind": "smiles", "smiles": "CCO", "chrage": 0}],
      "pair": [{"first": 1, "secnd": 2}, {"second": 1, "frist": 2}],
      "stages": {"em": {"steps": 10, "integrater": "steep"}},
      "labels": {"anything": 1, "goes": {"here": 2}},
      "options": {"name": "x", "cutoff": {"valeu": 1.2}},
      "both": {"alpha": 1, "beta": 2, "gamma": 3},
      "a/b~c": 1
    })");
    // In the document's order (its keys sorted, as nlohmann's objects hold them).
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/a~1b~0c", "both"},
        {"/both/gamma", "alpha"},
        {"/environment/box/padding_nm", "padding_angstrom"},
        {"/options/cutoff/valeu", "value"},
        {"/pair/0/secnd", "first"},
        {"/pair/1/frist", "second"},
        // Of the branches, those whose fixed "kind" ("const" or "enum") the object holds give the
        // known keys: the other branches' "molecule" and "smiles" are not near keys here.
        {"/sources/0/molecul", "kind"},
        {"/sources/0/smile", "kind"},
        {"/sources/0/topolgy", "topology"},
        {"/sources/1/chrage", "charge"},
        {"/stages/em/integrater", "integrator"},
    };
    EXPECT_EQ(found(request, kSchema), want);
    // A "kind" no branch takes is the validation's to refuse: every branch's keys are known then.
    EXPECT_TRUE(found(json::parse(R"({"environment": {"box": {"mode": "fixed_size", "size_angstrom": 30}}, "labels": {"x": {"y": 1}},
                                     "sources": [{"kind": "sdf", "path": "a.sdf", "charge": 0}]})"),
                      kSchema)
                    .empty());
}

// The nearest key has the fewest single-byte edits (insertions, deletions, substitutions); of keys
// as near, the first in alphabetical order; an object with no known key names none.
TEST(UnknownKeys, TheNearestKeyHasTheFewestEdits) {
    const json schema = json::parse(R"({"properties": {"count": {}, "counter": {}, "mount": {}, "amount": {}, "empty": {"properties": {}}}})");
    const auto nearest = [&](const char* key) { return unknown_keys(json{{key, 1}}, schema).at(0).nearest; };
    EXPECT_EQ(nearest("cont"), "count");        // one insertion
    EXPECT_EQ(nearest("counterr"), "counter");  // one deletion
    EXPECT_EQ(nearest("amoumt"), "amount");     // one substitution
    EXPECT_EQ(nearest("xount"), "count");       // "count" and "mount" are both one edit away
    EXPECT_EQ(nearest("countr"), "count");      // one from "count" and from "counter": the first
    EXPECT_EQ(nearest("abcdefghij"), "amount");
    const auto keys = unknown_keys(json{{"empty", {{"x", 1}}}}, schema);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].nearest, "");
    EXPECT_EQ(vorn_common::agent::unknown_key_message(keys[0]), "unknown key `x` is ignored");
    EXPECT_EQ(vorn_common::agent::unknown_key_message({"/a", "padding_nm", "padding_angstrom"}),
              "unknown key `padding_nm` is ignored (the nearest known key: `padding_angstrom`)");
}

}  // namespace
}  // namespace agent_unknown_keys_test
