// Reading the builder's request and source bundle: defaults, both record forms, and the one error
// (message and path) of every kind of broken document.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "vorn_build/contract.hpp"
#include "vorn_build/contract_json.hpp"

namespace contract_read_test {

namespace {

using nlohmann::json;
namespace c = vorn_build::contract;

// The smallest request the tests start from. A json object keeps its keys sorted and dump() writes
// it without spaces, so the target comes out as mode, n_repeat, repeat_unit. The tests that cut or
// insert text rely on that order and spacing.
json base_request() {
    return json::parse(R"({
      "schema_version": "vorn-build.agent.v1", "request_id": "r1",
      "source_ref": {"bundle_id": "b", "bundle_path": "bundle.json"},
      "target": {"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 3},
      "realization": {"conformation_mode": "extended"},
      "artifacts": {"coordinates": "out/chain.pdb", "build_manifest": "out/m.json", "charge_manifest": "out/c.json"}})");
}

// The smallest readable bundle. Unlike a request, a bundle has no default for schema_version, so
// dropping that key makes the read fail. The empty capabilities object reads as a default
// SourceCapabilities.
json base_bundle() {
    return json::parse(R"({
      "schema_version": "polymer-param-source.bundle.v1", "bundle_id": "b",
      "training_context": {"mode": "oligomer_training"},
      "capabilities": {}, "artifacts": {"source_coordinates": "training.pdb"}})");
}

// Builds the chain from the innermost node outwards, each turn wrapping the current node in a
// branch of a new parent; one node gives a bare leaf. Inside a request, node k stands at nesting
// level 3k, its children list at 3k + 1 and the branch record in it at 3k + 2, because the request
// and its target take the first two levels.
json nested_branch_tree(int nodes) {
    json node = {{"token", "A"}};
    for (int i = 1; i < nodes; ++i)
        node = {{"token", "A"},
                {"children", json::array({{{"parent_junction", "p"}, {"child_junction", "c"}, {"repeat_count", 1}, {"child", node}}})}};
    return node;
}

struct Failure {
    std::string message;
    std::string path;
};

// Runs the read and turns its error into values that can be compared. A read that succeeds gives
// the message "<read>", which no case expects, so a document wrongly accepted shows up as a
// mismatch. Exceptions of another type pass through and fail the test.
template <class F>
Failure failure_of(F read) {
    try {
        read();
    } catch (const c::RecordReadError& e) {
        return {e.message(), e.path_text()};
    }
    return {"<read>", ""};
}

TEST(BuildContractRead, MinimalRequestTakesItsDefaults) {
    json doc = base_request();
    doc.erase("schema_version");
    doc["version"] = "something else";  // unknown key: skipped
    const c::BuildRequest r = c::read_build_request(doc.dump());
    EXPECT_EQ(r.schema_version, "vorn-build.agent.v1");
    EXPECT_FALSE(r.conformer_policy.has_value());
    EXPECT_TRUE(r.port_cap_overrides.empty());
    EXPECT_EQ(r.validation, (c::ValidationSpec{"deep", "off", std::nullopt}));
    EXPECT_EQ(r.realization.qc_policy, "strict");
    // termini and stereochemistry left out hold empty texts; given empty, their defaults.
    EXPECT_EQ(r.target.termini, (c::TerminiPolicy{"", ""}));
    EXPECT_EQ(r.target.stereochemistry.mode, "");
    EXPECT_FALSE(r.target.blocks.has_value());

    doc["target"]["termini"] = json::object();
    doc["target"]["stereochemistry"] = {{"mode", "isotactic"}, {"own", json::array({1, 2})}};
    doc["target"]["blocks"] = json::array();
    doc["realization"]["relax"] = json::object();
    doc["conformer_policy"] = json::object();
    const c::BuildRequest r2 = c::read_build_request(doc.dump());
    EXPECT_EQ(r2.target.termini, (c::TerminiPolicy{"default", "default"}));
    EXPECT_EQ(r2.target.stereochemistry.mode, "isotactic");
    // An empty list is told apart from a missing one: the optional holds a list with no elements.
    // The ASSERT keeps the dereference below from running on an empty optional.
    ASSERT_TRUE(r2.target.blocks.has_value());
    EXPECT_TRUE(r2.target.blocks->empty());
    EXPECT_EQ(*r2.realization.relax, (c::RelaxSpec{"graph_spring", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(*r2.conformer_policy, c::ConformerPolicy{});

    // A record may also be written as an array of its fields in order. With no elements the fields
    // fall back to their defaults, so stereochemistry becomes "inherit" here, where leaving it out
    // gave an empty text. A null conformer_policy reads as absent, while a null termini is
    // refused.
    doc["target"]["termini"] = json::array();
    doc["target"]["stereochemistry"] = json::array();
    doc["conformer_policy"] = nullptr;
    const c::BuildRequest r3 = c::read_build_request(doc.dump());
    EXPECT_EQ(r3.target.termini, (c::TerminiPolicy{"default", "default"}));
    EXPECT_EQ(r3.target.stereochemistry.mode, "inherit");
    EXPECT_FALSE(r3.conformer_policy.has_value());
}

TEST(BuildContractRead, ArrayFormsMapsEscapesAndTrailingText) {
    json doc = base_request();
    // The array form matches fields by position. The third field, the optional digest, may be cut
    // off the end; with one element the required path would be missing and the read would fail
    // with invalid length 1.
    doc["source_ref"] = json::array({"b", "bundle.json"});
    doc["target"]["graph_edges"] = json::array({json::array({"e1", "n1", "n2", "tail", "head"})});
    doc["target"]["blocks"] = json::array({json::array({"A", 2})});
    doc["realization"]["ensemble_size"] = 0;
    // A composition key given twice keeps the later value; keys come out sorted.
    std::string text = doc.dump();
    text.insert(text.find("\"target\":{") + 10, "\"composition\":{\"B\":1,\"A\":1,\"A\":2},\"\\u006dode\":\"random_copolymer\",");
    text.erase(text.find("\"mode\":\"linear_homopolymer\","), std::string("\"mode\":\"linear_homopolymer\",").size());
    // White space may follow the document; anything else is refused where it stands.
    for (const std::string& tail : {std::string(" {}"), std::string(" xyz"), std::string(" 5"), std::string(1, '\0')}) {
        try {
            c::read_build_request(text + tail);
            ADD_FAILURE() << tail;
        } catch (const c::RecordReadError& e) {
            // The text is one line and columns count from 1. In the tail " {}" the brace is at
            // offset 1, so the column is text.size() + 2; the NUL character is at offset 0 and
            // gives text.size() + 1.
            EXPECT_NE(std::string(e.what()).find("trailing characters at line 1 column " + std::to_string(text.size() + tail.find_first_not_of(' ') + 1)),
                      std::string::npos) << e.what();
        }
    }
    text += " \n\t";
    const c::BuildRequest r = c::read_build_request(text);
    EXPECT_EQ(r.source_ref, (c::SourceRef{"b", "bundle.json", std::nullopt}));
    EXPECT_EQ(r.target.mode, "random_copolymer");
    EXPECT_EQ(*r.target.composition, (std::map<std::string, std::uint64_t>{{"A", 2}, {"B", 1}}));
    ASSERT_EQ(r.target.graph_edges->size(), 1u);
    EXPECT_EQ((*r.target.graph_edges)[0].bond_order, 1);
    EXPECT_EQ((*r.target.graph_edges)[0].id, "e1");
    EXPECT_EQ((*r.target.blocks)[0], (c::BlockSpec{"A", 2}));
    EXPECT_EQ(r.realization.ensemble_size, 0u);

    // Values under unknown keys are only scanned: their nesting takes nothing from the budget.
    std::string deep_extra = doc.dump();
    // Position 1 is right after the opening brace. The 300 brackets are far deeper than a value
    // that is read may go, so this would fail if skipped values counted against the limit.
    deep_extra.insert(1, "\"extra\":" + std::string(300, '[') + std::string(300, ']') + ",");
    EXPECT_NO_THROW(c::read_build_request(deep_extra));

    doc = base_request();
    // With 42 nodes the innermost one stands at level 3 * 42 = 126, which is still accepted. One
    // more node goes over the limit, as the broken requests show.
    doc["target"]["branch_tree"] = nested_branch_tree(42);
    EXPECT_NO_THROW(c::read_build_request(doc.dump()));
    // The tree of 42 nodes is still in the document and comes before the edges, so the nesting it
    // used must be given back when it ends. The bond_order of 0 is written out and must not turn
    // into the default 1.
    doc["target"]["graph_edges"] = json::array({{{"from", "a"}, {"to", "b"}, {"from_junction", "t"}, {"to_junction", "h"}, {"bond_order", 0}}});
    EXPECT_EQ((*c::read_build_request(doc.dump()).target.graph_edges)[0].bond_order, 0);
}

TEST(BuildContractRead, BrokenRequestsFailWithOneMessageAndPath) {
    struct Case {
        std::string name;
        std::string text;
        Failure expected;
    };
    // Takes a JSON pointer with slashes, while the expected paths use dots and brackets. Assigning
    // through the pointer creates a key that the base request lacks, so optional fields can be
    // added the same way.
    auto with = [](const std::string& pointer, const json& value) {
        json doc = base_request();
        doc[json::json_pointer(pointer)] = value;
        return doc.dump();
    };
    auto without = [](std::initializer_list<std::string> keys) {
        json doc = base_request();
        for (const auto& k : keys) doc.erase(k);
        return doc.dump();
    };
    const json edge = {{"from", "a"}, {"to", "b"}, {"from_junction", "t"}, {"to_junction", "h"}};
    json wide_edge = edge;
    wide_edge["bond_order"] = 256;
    json deep = base_request();
    deep["target"]["branch_tree"] = nested_branch_tree(43);
    // The 43rd node's branch is the 128th nested object.
    std::string deep_path = "target.branch_tree";
    // The 41 steps lead from the root node to the 42nd. The last step names the branch that holds
    // the 43rd node; at level 3 * 42 + 2 = 128 the reader stops, so the path ends without .child.
    for (int i = 0; i < 41; ++i) deep_path += ".children[0].child";
    deep_path += ".children[0]";
    std::string dup = base_request().dump();
    dup.insert(dup.find("\"target\":{") + 10, "\"mode\":\"linear_homopolymer\",");
    std::string no_comma = base_request().dump();
    // A space in place of the comma leaves two members side by side. The reader has no key for
    // that spot yet, which is why the path ends in a question mark.
    no_comma.replace(no_comma.find(",\"n_repeat\""), 1, " ");
    std::string no_top_comma = base_request().dump();
    no_top_comma.replace(no_top_comma.find(",\"request_id\""), 1, " ");
    std::string bad_literal = base_request().dump();
    // The literal breaks off before its last letter. Skipped values still have to be well formed,
    // and the path then names the unknown key.
    bad_literal.insert(1, "\"extra\":tru,");
    auto with_extra = [](const std::string& raw) {
        std::string text = base_request().dump();
        text.insert(1, "\"extra\":" + raw + ",");
        return text;
    };
    std::string trailing_in_list = with("/target/sequence", json::array({"A"}));
    // The same stray comma has two messages: "trailing comma" in a list that is read, "expected
    // value" in one that is skipped.
    trailing_in_list.replace(trailing_in_list.find("[\"A\"]"), 5, "[\"A\",]");
    std::string upper = base_request().dump();
    // Field names are matched with their case. Mode is passed over as an unknown key, and the
    // error is then the missing mode.
    upper.replace(upper.find("\"mode\""), 6, "\"Mode\"");

    // The path "." stands for the whole document. A wrong number of elements in an array record is
    // put on the record, as in target.blocks[0], while a wrong element has its own index, as in
    // target.blocks[0][1]. For counts, 3.5 is a wrong type, but -3.0 is whole and so is reported
    // as the integer -3 with a wrong value.
    const Case cases[] = {
        {"request_id before target", without({"request_id", "target"}), {"missing field `request_id`", "."}},
        {"artifacts", without({"artifacts"}), {"missing field `artifacts`", "."}},
        {"mode twice", dup, {"duplicate field `mode`", "target"}},
        {"Mode", upper, {"missing field `mode`", "target"}},
        {"null list", with("/port_cap_overrides", nullptr), {"invalid type: null, expected a sequence", "port_cap_overrides"}},
        {"null validation", with("/validation", nullptr), {"invalid type: null, expected struct ValidationSpec", "validation"}},
        {"null termini", with("/target/termini", nullptr), {"invalid type: null, expected struct TerminiPolicy", "target.termini"}},
        {"null qc_policy", with("/realization/qc_policy", nullptr), {"invalid type: null, expected a string", "realization.qc_policy"}},
        {"count 3.5", with("/target/n_repeat", 3.5), {"invalid type: floating point `3.5`, expected usize", "target.n_repeat"}},
        {"count -3.0", with("/target/n_repeat", -3.0), {"invalid value: integer `-3`, expected usize", "target.n_repeat"}},
        {"count -3", with("/target/n_repeat", -3), {"invalid value: integer `-3`, expected usize", "target.n_repeat"}},
        {"count text", with("/target/n_repeat", "3"), {"invalid type: string \"3\", expected usize", "target.n_repeat"}},
        {"seed", with("/realization/seed", -1), {"invalid value: integer `-1`, expected u64", "realization.seed"}},
        {"bond_order 256", with("/target/graph_edges", json::array({wide_edge})),
         {"invalid value: integer `256`, expected u8", "target.graph_edges[0].bond_order"}},
        {"request as []", "[]", {"invalid length 1, expected struct BuildRequest with 9 elements", "."}},
        {"request as text", "\"r\"", {"invalid type: string \"r\", expected struct BuildRequest", "."}},
        {"empty text", "  ", {"EOF while parsing a value", "."}},
        {"short edge", with("/target/graph_edges", json::array({json::array({"e1"})})),
         {"invalid length 1, expected struct GraphTargetEdge with 6 elements", "target.graph_edges[0]"}},
        {"short source_ref", with("/source_ref", json::array({"b"})),
         {"invalid length 1, expected struct SourceRef with 3 elements", "source_ref"}},
        {"long block", with("/target/blocks", json::array({json::array({"A", 2, 3})})), {"trailing characters", "target.blocks[0]"}},
        {"block count text", with("/target/blocks", json::array({json::array({"A", "x"})})),
         {"invalid type: string \"x\", expected usize", "target.blocks[0][1]"}},
        {"branch child without repeat_count",
         with("/target/branch_tree", {{"token", "A"}, {"children", json::array({{{"parent_junction", "p"}, {"child_junction", "c"}}})}}),
         {"missing field `repeat_count`", "target.branch_tree.children[0]"}},
        {"43 nested nodes", deep.dump(), {"recursion limit exceeded", deep_path}},
        {"missing comma in target", no_comma, {"expected `,` or `}`", "target.?"}},
        {"missing comma at the top", no_top_comma, {"expected `,` or `}`", "?"}},
        {"bad literal under an unknown key", bad_literal, {"expected ident", "extra"}},
        {"comma before ] in a skipped value", with_extra("[1,]"), {"expected value", "extra"}},
        {"comma before } in a skipped value", with_extra("{\"a\":1,}"), {"key must be a string", "extra"}},
        {"comma before ] in a read list", trailing_in_list, {"trailing comma", "target.sequence"}},
        {"window of three", with("/conformer_policy", {{"torsion_window_deg", {1, 2, 3}}}),
         {"trailing characters", "conformer_policy.torsion_window_deg"}},
        {"window of one", with("/conformer_policy", {{"torsion_window_deg", {1}}}),
         {"invalid length 1, expected an array of length 2", "conformer_policy.torsion_window_deg"}},
        {"cap without token", with("/port_cap_overrides", json::array({{{"node_id", "n"}, {"port", "p"}, {"cap", {{"port", "x"}}}}})),
         {"missing field `token`", "port_cap_overrides[0].cap"}},
    };
    for (const Case& tc : cases) {
        const Failure f = failure_of([&] { c::read_build_request(tc.text); });
        EXPECT_EQ(f.message, tc.expected.message) << tc.name;
        EXPECT_EQ(f.path, tc.expected.path) << tc.name;
    }
    // A whole count written with a fraction is that count.
    EXPECT_EQ(c::read_build_request(with("/target/n_repeat", 3.0)).target.n_repeat, std::uint64_t{3});
}

TEST(BuildContractRead, BundleRecordsAndTheirFaults) {
    json doc = base_bundle();
    const c::SourceBundle minimal = c::read_source_bundle(doc.dump());
    EXPECT_TRUE(minimal.unit_library.empty());
    EXPECT_TRUE(minimal.provenance.is_null());
    EXPECT_EQ(minimal.training_context.training_oligomer_n, 0u);
    EXPECT_EQ(minimal.capabilities, c::SourceCapabilities{});

    doc["provenance"] = json::array({1, "x"});
    doc["unit_library"] = {{"A", {{"junctions", {{"head", "j1"}}}, {"template_resname", "RPT"}}}};
    // The node is given in array form, id then token. json::array is spelled out because nested
    // braces holding a text and a value would be taken for an object.
    doc["motif_library"] = {{"M", {{"nodes", json::array({json::array({"m1", "A"})})},
                                   {"edges", json::array({{{"from", "m1"}, {"to", "m1"}, {"from_junction", "t"}, {"to_junction", "h"}}})},
                                   {"exposed_ports", {{"head", {{"node_id", "m1"}, {"junction", "head"}, {"default_cap", {{"token", "H"}}}}}}}}}};
    doc["junction_library"] = {{"j1", {{"attach_atom", {{"scope", "unit"}, {"selector", "name C1"}}}, {"bond_order", 2}}}};
    doc["capabilities"] = {{"sequence_token_support", json::object()}, {"supported_target_modes", {"linear_homopolymer"}}};
    const c::SourceBundle b = c::read_source_bundle(doc.dump());
    EXPECT_EQ(b.provenance, json::array({1, "x"}));
    EXPECT_EQ(b.unit_library.at("A").junctions.at("head"), "j1");
    EXPECT_EQ(b.motif_library.at("M").edges[0].bond_order, 1);
    EXPECT_EQ(b.motif_library.at("M").exposed_ports.at("head").default_cap->token, "H");
    EXPECT_EQ(b.junction_library.at("j1").bond_order, 2);
    ASSERT_TRUE(b.capabilities.sequence_token_support.has_value());
    EXPECT_TRUE(b.capabilities.sequence_token_support->tokens.empty());

    struct Case {
        std::string pointer;
        json value;
        Failure expected;
    };
    const json no_order = {{"j1", {{"attach_atom", {{"scope", "unit"}, {"selector", "name C1"}}}}}};
    // Maps keyed by name do not take the array form that records do, so even an empty array is
    // refused. In the adjacency rows the braces decide the shape: {{"A", "B", "C"}} is a list
    // holding one list of three, while {{{"a", "b"}}} is a list holding the object {"a": "b"}.
    const Case cases[] = {
        {"/unit_library", json::array(), {"invalid type: sequence, expected a map", "unit_library"}},
        {"/unit_library", nullptr, {"invalid type: null, expected a map", "unit_library"}},
        {"/junction_library", no_order, {"missing field `bond_order`", "junction_library.j1"}},
        {"/capabilities/charge_transfer_supported", "yes",
         {"invalid type: string \"yes\", expected a boolean", "capabilities.charge_transfer_supported"}},
        {"/capabilities/sequence_token_support", {{"allowed_adjacencies", {{"A", "B", "C"}}}},
         {"trailing characters", "capabilities.sequence_token_support.allowed_adjacencies[0]"}},
        {"/capabilities/sequence_token_support", {{"allowed_adjacencies", {{{"a", "b"}}}}},
         {"invalid type: map, expected an array of length 2", "capabilities.sequence_token_support.allowed_adjacencies[0]"}},
        {"/training_context/training_oligomer_n", -1,
         {"invalid value: integer `-1`, expected usize", "training_context.training_oligomer_n"}},
    };
    for (const Case& tc : cases) {
        json broken = base_bundle();
        broken[json::json_pointer(tc.pointer)] = tc.value;
        const Failure f = failure_of([&] { c::read_source_bundle(broken.dump()); });
        EXPECT_EQ(f.message, tc.expected.message) << tc.pointer;
        EXPECT_EQ(f.path, tc.expected.path) << tc.pointer;
    }
    json schema_case = base_bundle();
    schema_case.erase("schema_version");
    // The key differs in case only and counts as unknown, so the required schema_version is
    // missing.
    schema_case["Schema_Version"] = "polymer-param-source.bundle.v1";
    EXPECT_EQ(failure_of([&] { c::read_source_bundle(schema_case.dump()); }).message, "missing field `schema_version`");
}

TEST(BuildContractRead, ArtifactRequestFromAParsedValue) {
    const json full = {{"coordinates", "a.pdb"}, {"build_manifest", "m.json"}, {"charge_manifest", "c.json"}};
    EXPECT_EQ(c::read_artifact_request(full).coordinates, "a.pdb");
    // The input here is a value that has been parsed already, so there is no text position to
    // report and what() is the bare message.
    auto message = [](const json& v) {
        try {
            c::read_artifact_request(v);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("<read>");
    };
    // In a parsed value, too many elements are reported with the full length of the array. The
    // same fault in text gives "trailing characters", as the long block case shows.
    EXPECT_EQ(message(json::array({"a", nullptr, "b", "c", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})),
              "invalid length 10, expected fewer elements in array");
    EXPECT_EQ(message({{"charge_manifest", "c"}}), "missing field `coordinates`");
    EXPECT_EQ(message(json::object()), "missing field `coordinates`");
    EXPECT_EQ(message(5), "invalid type: integer `5`, expected struct ArtifactRequest");
}

}  // namespace

}  // namespace contract_read_test
