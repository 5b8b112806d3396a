// Reading, writing and rendering of the topology graph document.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>
#include <limits>
#include <string>

#include "vorn_topology/graph_json.hpp"
#include "quor_test_support.hpp"
#include "sample_graph.hpp"
#include "vorn_topology/graph.hpp"
#include "vorn_topology/json_reader.hpp"

namespace graph_json_test {

namespace {

using namespace vorn_topology;
using nlohmann::json;

// Pins down the JSON form of the topology graph: what is written, which variants are read, and the
// exact message and path of each refusal. Most tests take the sample graph, write it to a JSON
// tree, alter the tree or its text, and read it back. text_of renders by way of the tree, so it
// can be compared with the direct renderer; read_error expects a failure and returns its message;
// minimal_document strips keys that have defaults. Messages and paths are compared word for word,
// so rewording an error breaks these tests.
std::string text_of(const TopologyGraph& g) { return render_topology_graph(write_topology_graph(g)); }

// The message of the reading error, without its position.
std::string read_error(const std::string& text, std::string* path = nullptr) {
    try {
        read_topology_graph(text);
    } catch (const RecordReadError& e) {
        const std::string what = e.what();
        // The position is part of what() but not of message(), which lets callers compare messages
        // without counting lines and columns.
        EXPECT_NE(what.find(" at line "), std::string::npos) << what;
        if (path) *path = e.path();
        return e.message();
    }
    // Reached only when the read did not throw. The failure does not stop the test, and the text
    // is cut so that a whole graph is not printed.
    ADD_FAILURE() << "read succeeded: " << text.substr(0, 200);
    return {};
}

// Ten of the 28 keys are removed, which leaves 18.
json minimal_document() {
    json doc = write_topology_graph(topology_test::sample_graph());
    for (const char* key : {"schema_version", "motif_instances", "cycle_basis", "open_ports", "port_policies",
                            "applied_caps", "conformer_edges", "alignment_paths", "relax_metadata", "metadata"})
        doc.erase(key);
    return doc;
}

TEST(TopologyGraphJson, EveryRecordRoundTripsUnchanged) {
    const TopologyGraph g = topology_test::sample_graph();
    const std::string text = text_of(g);
    // Comparing the graphs catches lost values, and comparing the texts again catches a change of
    // form that graph equality might not show.
    const TopologyGraph back = read_topology_graph(text);
    EXPECT_EQ(back, g);
    EXPECT_EQ(text_of(back), text);
    EXPECT_EQ(text.back(), '\n');
    // The direct renderer writes the same text as rendering the tree.
    EXPECT_EQ(render_topology_graph(g), text);
    // Open enumerations keep their representation: known members and other texts.
    EXPECT_TRUE(back.build_plan.target_mode.is_known());
    EXPECT_FALSE(back.build_plan.realization_mode.is_known());
    // The capital letter makes this an unknown member, yet its text survives the round trip
    // unchanged.
    EXPECT_EQ(back.build_plan.realization_mode.text(), "Extended");
    EXPECT_FALSE(back.conformer_edges[1].torsion_mode.is_known());  // "auto" is no torsion mode
    // An empty text is a value of its own and does not become an absent or default mode.
    EXPECT_TRUE(back.conformer_edges[1].layout_mode == ConformerLayoutMode(""));
}

TEST(TopologyGraphJson, WrittenKeysAreSortedAndComplete) {
    const json doc = write_topology_graph(topology_test::sample_graph());
    // The count includes keys whose value is null. A new field of the graph changes this number,
    // the position list in the array test and the "28 elements" message.
    ASSERT_EQ(doc.size(), 28u);
    // The object type of nlohmann::json keeps its keys sorted, so the first key is the
    // alphabetically smallest, not the first declared.
    EXPECT_EQ(doc.begin().key(), "alignment_paths");
    std::string keys;
    for (const auto& [k, v] : doc["atoms"][0].items()) keys += k + ",";
    EXPECT_EQ(keys, "amber_atom_type,atom_type_index,charge_e,element,index,lj_class,mass,name,neighbors,position,"
                    "resid,resname,");
    keys.clear();
    // Residue 1 has no node_id and still shows all 13 keys: absent values are written as null and
    // not dropped.
    for (const auto& [k, v] : doc["residues"][1].items()) keys += k + ",";
    EXPECT_EQ(keys, "atom_indices,branch_depth,branch_path,motif_instance_id,motif_token,node_id,ports,"
                    "request_node_id,resid,resname,sequence_token,source_token,token_kind,");
    EXPECT_TRUE(doc["residues"][1]["node_id"].is_null());
    EXPECT_TRUE(doc["connection_definitions"][1]["edge_id"].is_null());
    EXPECT_TRUE(doc["conformer_edges"][1]["torsion_window_deg"].is_null());
    EXPECT_EQ(doc["schema_version"], "vorn-build.topology-graph.v5");
    // The second name is accepted when reading but is not written.
    EXPECT_TRUE(doc.find("version") == doc.end());
}

TEST(TopologyGraphJson, MissingKeysWithDefaultsTakeThem) {
    const TopologyGraph g = read_topology_graph(minimal_document().dump());
    EXPECT_EQ(g.schema_version, default_topology_graph_version());
    EXPECT_TRUE(g.motif_instances.empty());
    EXPECT_TRUE(g.alignment_paths.empty());
    EXPECT_FALSE(g.relax_metadata);
    // The default of metadata is JSON null, not an empty object.
    EXPECT_TRUE(g.metadata.is_null());
    const json back = write_topology_graph(g);
    // Writing completes the document again: 18 keys were read and 28 come out.
    EXPECT_EQ(back.size(), 28u);
    EXPECT_TRUE(back["relax_metadata"].is_null());
    EXPECT_EQ(back["cycle_basis"], json::array());

    // `version` is a second name of `schema_version`.
    json doc = minimal_document();
    // The minimal document has no schema_version, so the second name does not clash with it. The
    // older version text is kept as given and not replaced by the default.
    doc["version"] = "vorn-build.topology-graph.v4";
    EXPECT_EQ(read_topology_graph(doc.dump()).schema_version.text(), "vorn-build.topology-graph.v4");
}

TEST(TopologyGraphJson, ArrayFormOfTheDocument) {
    const TopologyGraph g = topology_test::sample_graph();
    const json doc = write_topology_graph(g);
    // This is the order in which positions are assigned to fields, unlike the alphabetical order
    // of the written object. Exchanging two entries would hand a value to the wrong field.
    static const char* order[] = {
        "schema_version", "request_id", "bundle_id", "build_plan", "atoms", "bonds", "angles", "dihedrals",
        "impropers", "exclusions", "branch_points", "residue_connections", "inter_residue_bonds",
        "connection_definitions", "nonbonded_typing", "residues", "sequence", "template_sequence_resnames",
        "applied_residue_resnames", "motif_instances", "cycle_basis", "open_ports", "port_policies",
        "applied_caps", "conformer_edges", "alignment_paths", "relax_metadata", "metadata"};
    json array = json::array();
    for (const char* k : order) array.push_back(doc[k]);
    EXPECT_EQ(read_topology_graph(array.dump()), g);
    // The first 19 values end with applied_residue_resnames. The nine fields after it have
    // defaults, so the array may stop there.
    json shorter(array.begin(), array.begin() + 19);
    TopologyGraph defaults = read_topology_graph(shorter.dump());
    EXPECT_TRUE(defaults.applied_caps.empty());
    // Five values end with atoms, so bonds, the sixth field, is the first one missing.
    json too_short(array.begin(), array.begin() + 5);
    EXPECT_EQ(read_error(too_short.dump()), "invalid length 5, expected struct TopologyGraph with 28 elements");
    // The array now has 29 values, one more than there are fields.
    array.push_back(1);
    EXPECT_EQ(read_error(array.dump()), "trailing characters");
}

TEST(TopologyGraphJson, NumbersAreWrittenWidenedAndNonFiniteRefused) {
    TopologyGraph g = topology_test::sample_graph();
    // 12.011 has no exact 32-bit form. Widening the nearest float to a double gives
    // 12.01099967956543, which is the text expected below; 12.0 is exact and keeps its fraction so
    // that it stays a floating point number.
    g.atoms[0].mass = 12.011f;
    g.atoms[1].mass = 12.0f;
    g.atoms[2].charge_e = 0.1f;
    const std::string text = text_of(g);
    EXPECT_EQ(render_topology_graph(g), text);
    EXPECT_NE(text.find("\"mass\": 12.01099967956543"), std::string::npos);
    EXPECT_NE(text.find("\"mass\": 12.0,"), std::string::npos);
    EXPECT_NE(text.find("\"charge_e\": 0.10000000149011612"), std::string::npos);
    const TopologyGraph back = read_topology_graph(text);
    // Exact equality is right here: the widened text narrows back to the very same float.
    EXPECT_EQ(back.atoms[0].mass, 12.011f);
    EXPECT_EQ(back.atoms[2].charge_e, 0.1f);

    // A float that is NaN or infinite is not written (it could not be read back): the writer
    // names where it stands.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // Each bad value goes into a fresh copy, which leaves g usable for the checks after the
        // loop.
        TopologyGraph broken = g;
        broken.atoms[3].mass = bad;
        // The three ways are direct rendering, building the tree and writing the file. Each has to
        // refuse the value with the same path.
        for (int way = 0; way < 3; ++way) {
            try {
                if (way == 0) render_topology_graph(broken);
                if (way == 1) write_topology_graph(broken);
                if (way == 2) write_topology_graph_file(broken, quor_test::scratch_file("nan.json").string());
                // Reached only when the writer accepted the bad value; the number tells which way
                // it was.
                ADD_FAILURE() << way;
            } catch (const vorn_common::JsonWriteError& e) {
                EXPECT_EQ(e.path(), "atoms[3].mass");
            }
        }
    }
    // An optional float that is not finite is written as null: absent when read back.
    TopologyGraph optional = g;
    optional.conformer_edges[0].torsion_deg = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(read_topology_graph(render_topology_graph(optional)).conformer_edges[0].torsion_deg);

    // A number beyond the 32-bit range is refused, not read as infinity.
    json doc = write_topology_graph(g);
    doc["atoms"][0]["charge_e"] = 0;
    // An integer is accepted where a float is expected.
    EXPECT_EQ(read_topology_graph(doc.dump()).atoms[0].charge_e, 0.0f);
    std::string path;
    // The largest 32-bit float is about 3.4028e38. So 1e39 and -3.5e38 are out of range, while
    // 3.4e38 further down still fits.
    doc["atoms"][1]["mass"] = json::parse("1e39");
    EXPECT_EQ(read_error(doc.dump(), &path), "invalid value: floating point `1e+39`, expected f32");
    EXPECT_EQ(path, "atoms[1].mass");
    doc["atoms"][1]["mass"] = json::parse("-3.5e38");
    EXPECT_EQ(read_error(doc.dump(), &path), "invalid value: floating point `-3.5e+38`, expected f32");
    doc["atoms"][1]["mass"] = json::parse("3.4e38");
    EXPECT_EQ(read_topology_graph(doc.dump()).atoms[1].mass, 3.4e38f);
    // A written null where a number is required is refused as a type error.
    doc["atoms"][1]["mass"] = nullptr;
    EXPECT_EQ(read_error(doc.dump(), &path), "invalid type: null, expected f32");
}

// Text that is not valid UTF-8 fails with the reader's error (before any message quotes it), and a
// graph holding such text is not written.
TEST(TopologyGraphJson, TextThatIsNotUtf8IsRefused) {
    const std::string body = render_topology_graph(topology_test::sample_graph());
    // In UTF-8 this byte opens a two-byte sequence and must be followed by a continuation byte.
    // Here a quote or plain text follows, so the sequence is broken.
    const std::string raw = "\xCF";
    std::string in_value = body;
    // The search text is 15 characters long, so the byte lands just after the opening quote of the
    // value. This relies on the rendered form with one space after the colon.
    in_value.replace(in_value.find("\"request_id\": \"") + 15, 0, raw);
    std::string path;
    EXPECT_EQ(read_error(in_value, &path), "invalid unicode code point");
    EXPECT_EQ(path, "request_id");
    // A string met where a number is expected is checked before the type error quotes it.
    std::string in_number = body;
    const std::size_t at = in_number.find("\"resid\": ") + 9;
    // Replaces the number up to the next comma by a string holding the bad byte, which gives the
    // reader two possible errors to choose from.
    in_number.replace(at, in_number.find(',', at) - at, "\"" + raw + "\"");
    EXPECT_EQ(read_error(in_number), "invalid unicode code point");
    // The length is passed because the text starts with a zero byte, at which a plain C string
    // would end. That byte cannot begin a value, so the reader fails there and does not get as far
    // as the bad byte.
    EXPECT_EQ(read_error(std::string("\x00\"\xCF\"", 4)), "expected value");
    EXPECT_EQ(read_error(std::string("\"\xCF\"")), "invalid unicode code point");
    EXPECT_THROW(read_cap_binding("[\"\xCF\"]"), RecordReadError);

    TopologyGraph g = topology_test::sample_graph();
    g.request_id = "r" + raw;
    // Both the direct renderer and the tree writer have to refuse, as either can be used without
    // the other.
    EXPECT_THROW(render_topology_graph(g), vorn_common::JsonWriteError);
    EXPECT_THROW(write_topology_graph(g), vorn_common::JsonWriteError);
}

// Broken documents: each mutation of a valid document fails with the given message at the given
// path.
TEST(TopologyGraphJson, BrokenDocumentsAreRefusedWithTheirTexts) {
    // One row is one change to the sample: where to make it, what to put there, and the message
    // and path it must cause.
    struct Case {
        const char* pointer;
        json value;
        const char* message;
        const char* path;
    };
    // A discarded value serves as the mark for removing the key. Null cannot play that part,
    // because null is itself one of the values under test.
    const json absent = json::value_t::discarded;
    // In the "invalid length" texts the number is the count of fields before the first required
    // one that is missing, not always the length of the array. For AppliedCap the array ["n"]
    // fills node_id, request_node_id takes its default, and resid is missing, so the message says
    // 2. In the same way six values for RelaxMetadata report 8, because the two fields after them
    // have defaults, and an empty ConnectionDefinition reports 1.
    const std::vector<Case> cases = {
        {"/request_id", absent, "missing field `request_id`", "."},
        {"/inter_residue_bonds", absent, "missing field `inter_residue_bonds`", "."},
        {"/request_id", 5, "invalid type: integer `5`, expected a string", "request_id"},
        {"/bonds", nullptr, "invalid type: null, expected a sequence", "bonds"},
        {"/build_plan", nullptr, "invalid type: null, expected struct BuildPlan", "build_plan"},
        {"/build_plan/requested_termini", absent, "missing field `requested_termini`", "build_plan"},
        {"/build_plan/realization_mode", 5, "data did not match any variant of untagged enum RealizationMode",
         "build_plan.realization_mode"},
        {"/atoms/0/position", json::array({1, 2}), "invalid length 2, expected an array of length 3",
         "atoms[0].position"},
        {"/atoms/0/position", json::array({1, 2, 3, 4}), "trailing characters", "atoms[0].position"},
        {"/atoms/0/position", json::array(), "invalid length 0, expected an array of length 3", "atoms[0].position"},
        {"/atoms/0/position/1", "x", "invalid type: string \"x\", expected f32", "atoms[0].position[1]"},
        {"/atoms/0/index", -1, "invalid value: integer `-1`, expected u64", "atoms[0].index"},
        {"/atoms/0/index", 1.5, "invalid type: floating point `1.5`, expected u64", "atoms[0].index"},
        {"/atoms/0/resid", 2147483648LL, "invalid value: integer `2147483648`, expected i32", "atoms[0].resid"},
        {"/atoms/0/resid", nullptr, "invalid type: null, expected i32", "atoms[0].resid"},
        {"/atoms/0/neighbors", absent, "missing field `neighbors`", "atoms[0]"},
        {"/atoms/1", 7, "invalid type: integer `7`, expected struct Atom", "atoms[1]"},
        {"/angles/0", json::array({1, 2}), "invalid length 2, expected struct Angle with 3 elements", "angles[0]"},
        {"/bonds/0", json::array({1}), "invalid length 1, expected struct Bond with 3 elements", "bonds[0]"},
        {"/branch_points/0", json::array({7}), "invalid length 1, expected struct BranchPoint with 4 elements",
         "branch_points[0]"},
        {"/residues/0/atom_indices", json::array({1.5}), "invalid type: floating point `1.5`, expected u64",
         "residues[0].atom_indices[0]"},
        {"/residues/0/ports", nullptr, "invalid type: null, expected a sequence", "residues[0].ports"},
        {"/residues/0/token_kind", true, "data did not match any variant of untagged enum TokenKind",
         "residues[0].token_kind"},
        {"/residues/0/ports/0", json::array({"head"}), "invalid length 1, expected struct ResiduePort with 3 elements",
         "residues[0].ports[0]"},
        {"/applied_caps/0/cap", "ME", "invalid type: string \"ME\", expected struct CapBinding", "applied_caps[0].cap"},
        {"/applied_caps/0/cap", json::array(), "invalid length 0, expected struct CapBinding with 3 elements",
         "applied_caps[0].cap"},
        {"/applied_caps/0", json::array({"n"}), "invalid length 2, expected struct AppliedCap with 9 elements",
         "applied_caps[0]"},
        {"/port_policies/0/allowed_caps/0", json::object({{"port", "p"}}), "missing field `token`",
         "port_policies[0].allowed_caps[0]"},
        {"/motif_instances/0/exposed_ports", absent, "missing field `exposed_ports`", "motif_instances[0]"},
        {"/connection_definitions/0/bond_order", 256, "invalid value: integer `256`, expected u8",
         "connection_definitions[0].bond_order"},
        {"/conformer_edges/0/torsion_window_deg", json::array({60}), "invalid length 1, expected an array of length 2",
         "conformer_edges[0].torsion_window_deg"},
        {"/conformer_edges/0/torsion_window_deg", json::array({1, 2, 3}), "trailing characters",
         "conformer_edges[0].torsion_window_deg"},
        {"/conformer_edges/0/layout_mode", nullptr,
         "data did not match any variant of untagged enum ConformerLayoutMode", "conformer_edges[0].layout_mode"},
        {"/conformer_edges/0", json::array({"e", "auto"}),
         "invalid length 2, expected struct ConformerEdge with 6 elements", "conformer_edges[0]"},
        {"/relax_metadata/overlap_metric", nullptr,
         "data did not match any variant of untagged enum RelaxOverlapMetric", "relax_metadata.overlap_metric"},
        {"/relax_metadata/steps_requested", 64.5, "invalid type: floating point `64.5`, expected u64",
         "relax_metadata.steps_requested"},
        {"/relax_metadata/initial_max_clash", absent, "missing field `initial_max_clash`", "relax_metadata"},
        {"/relax_metadata", json::array({"graph_spring", 1, 1, 0.5, 0.5, 0}),
         "invalid length 8, expected struct RelaxMetadata with 10 elements", "relax_metadata"},
        {"/relax_metadata", json::array({"graph_spring", 1, 1, 0.5}),
         "invalid length 4, expected struct RelaxMetadata with 10 elements", "relax_metadata"},
        {"/nonbonded_typing/lj_classes", absent, "missing field `lj_classes`", "nonbonded_typing"},
        {"/sequence/1", json::object(), "invalid type: map, expected a string", "sequence[1]"},
        {"/connection_definitions/0", json::array(),
         "invalid length 1, expected struct ConnectionDefinition with 12 elements", "connection_definitions[0]"},
        {"/open_ports/0", json::array({"n"}), "invalid length 2, expected struct OpenPort with 6 elements",
         "open_ports[0]"},
        {"/residues/1", json::array({1, "PO", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr}),
         "invalid length 11, expected struct Residue with 13 elements", "residues[1]"},
        {"/build_plan", json::array({"polymer_graph", "extended", json::array()}),
         "invalid length 9, expected struct BuildPlan with 10 elements", "build_plan"},
        {"/applied_caps/0/cap", json::array({"ME", nullptr, nullptr, nullptr}), "trailing characters",
         "applied_caps[0].cap"},
        {"/applied_caps/0/cap", nullptr, "invalid type: null, expected struct CapBinding", "applied_caps[0].cap"},
        {"/build_plan/requested_termini", json::object({{"head", "default"}}), "missing field `tail`",
         "build_plan.requested_termini"},
        {"/connection_definitions/0/bond_order", -1, "invalid value: integer `-1`, expected u8",
         "connection_definitions[0].bond_order"},
    };
    for (const Case& c : cases) {
        // The document is built anew for each row, so that exactly one thing is wrong with it.
        json doc = write_topology_graph(topology_test::sample_graph());
        const json::json_pointer ptr(c.pointer);
        if (c.value.is_discarded()) {
            // The last part of the pointer is erased from its parent by name. This works on
            // objects only, so a removal row has to name a key and not an array position.
            doc[ptr.parent_pointer()].erase(ptr.back());
        } else {
            doc[ptr] = c.value;
        }
        std::string path;
        // The document is indented here, which does not matter to the result because the compared
        // message carries no position.
        EXPECT_EQ(read_error(doc.dump(1), &path), c.message) << c.pointer;
        EXPECT_EQ(path, c.path) << c.pointer;
    }
    // A whole value written with a fraction is the integer it names.
    json doc = write_topology_graph(topology_test::sample_graph());
    doc["relax_metadata"]["steps_requested"] = 64.0;
    // Compare the row with 64.5 above, which is refused: only a fraction of zero can pass for an
    // integer.
    const TopologyGraph g = read_topology_graph(doc.dump(1));
    ASSERT_TRUE(g.relax_metadata.has_value());
    EXPECT_EQ(g.relax_metadata->steps_requested, 64u);
}

TEST(TopologyGraphJson, SyntaxDuplicatesAndNesting) {
    const std::string base = write_topology_graph(topology_test::sample_graph()).dump();
    // Without its brace the document can follow any prefix that opens an object and ends with a
    // comma.
    const std::string body = base.substr(1);  // everything after the opening brace

    EXPECT_EQ(read_error(""), "EOF while parsing a value");
    EXPECT_EQ(read_error(base + " x"), "trailing characters");
    EXPECT_EQ(read_topology_graph(base + "\n\n  \t"), topology_test::sample_graph());
    // Where the cut falls depends on the sample, so only the start of the message is compared;
    // rfind with position 0 is a test for a prefix.
    EXPECT_EQ(read_error(base.substr(0, base.size() / 2)).rfind("EOF while parsing", 0), 0u);
    EXPECT_EQ(read_error("{\"request_id\" 1}"), "expected `:`");
    EXPECT_EQ(read_error("{\"request_id\": \"a\",}"), "trailing comma");

    // Duplicates: checked before the second value is looked at.
    EXPECT_EQ(read_error("{\"request_id\": \"a\", \"request_id\": 5, " + body), "duplicate field `request_id`");
    // The body already has schema_version, so both names count as one field, and the message gives
    // the main name even though the other came first.
    EXPECT_EQ(read_error("{\"version\": \"v\", " + body), "duplicate field `schema_version`");
    // A null value still marks the field as seen. The duplicate is also reported ahead of the many
    // missing fields, which are looked for only at the end of the object.
    EXPECT_EQ(read_error("{\"relax_metadata\": null, \"relax_metadata\": null}"), "duplicate field `relax_metadata`");
    json doc = write_topology_graph(topology_test::sample_graph());
    std::string dup_atom = doc.dump();
    // The nine characters are the compact form without a space after the colon. The second index
    // is a string, so a reader that looked at its value first would report a wrong type.
    dup_atom.replace(dup_atom.find("\"index\":1"), 9, "\"index\":1,\"index\":\"x\"");
    std::string path;
    EXPECT_EQ(read_error(dup_atom, &path), "duplicate field `index`");
    // The path names the record that holds the key twice, not the key.
    EXPECT_EQ(path, "atoms[0]");

    // Unknown keys are skipped whatever their (well-formed) value; case counts.
    EXPECT_EQ(read_topology_graph("{\"extra\": {\"a\": [1, {\"b\": null}]}, \"Request_id\": 3, " + body),
              topology_test::sample_graph());
    // Skipping a value still means parsing it, so broken syntax under an unknown key is an error.
    EXPECT_EQ(read_error("{\"extra\": [1, }, " + body), "expected value");

    // Nesting: 127 levels read (the document is the first), 128 fail.
    auto nested = [&](int levels) {
        // The brace of the document is the first level, so one bracket fewer is opened:
        // nested(127) has 126 arrays inside the object.
        return "{\"extra\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ", " + body;
    };
    EXPECT_NO_THROW(read_topology_graph(nested(127)));
    EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded");

    // Positions: a missing key is reported at the closing brace.
    try {
        read_topology_graph("{\n  \"request_id\": \"r\"\n}");
        FAIL();
    } catch (const RecordReadError& e) {
        EXPECT_EQ(std::string(e.what()), "missing field `bundle_id` at line 3 column 1");
    }
}

TEST(TopologyGraphJson, RecordArrayFormsAndOptionalValues) {
    // All the edits below go into one document that is read once. Each uses a shorter or looser
    // form that the reader has to accept.
    json doc = write_topology_graph(topology_test::sample_graph());
    doc["bonds"][0] = json::array({1, 2});
    doc["branch_points"][0] = json::array({7, 3});
    // In the array form attach_atom needs its place, here filled with null; in the object form of
    // the next edit the key can simply be gone.
    doc["residues"][0]["ports"][1] = json::array({"tail", nullptr, json::array()});
    doc["residues"][0]["ports"][0].erase("attach_atom");
    // The same cap in two forms, one short array and one object with a null port. They must
    // compare equal after reading.
    doc["port_policies"][0]["allowed_caps"] = json::array({json::array({"ME"}), {{"token", "ME"}, {"port", nullptr}}});
    doc["conformer_edges"][0] = json::array({"edge.1", "auto", "trans"});
    // Nine of ten values are given; the last, raw_coordinates, is left to its default.
    doc["relax_metadata"] = json::array({"targeted_steric", 1, 2, 2, 0.5, 0, 0, "x", 0.25});
    doc["build_plan"]["requested_termini"] = json::array({"default", "source_default"});
    doc["build_plan"]["graph_has_cycle"] = nullptr;
    // The key chain is unknown to a cap binding and is skipped in a nested record just as at the
    // top level.
    doc["applied_caps"][0]["cap"] = {{"token", "ME"}, {"junction", nullptr}, {"chain", 1}};
    // The layout mode is given as an object with a single key and a null value, which names a
    // known member as the plain string would.
    doc["conformer_edges"].push_back({{"edge_id", "e"}, {"layout_mode", {{"mixed", nullptr}}}, {"torsion_mode", "cis"},
                                      {"torsion_deg", 60}, {"ring_mode", nullptr}});
    const TopologyGraph g = read_topology_graph(doc.dump());
    EXPECT_EQ(g.bonds[0], (Bond{1, 2, 1}));
    // A bond's order: single when left out (a graph written before orders were kept), else as given,
    // and written back.
    doc["bonds"][0] = json::array({1, 2, 2});
    // In the object form too the order may be left out.
    doc["bonds"].push_back({{"a", 2}, {"b", 3}});
    const TopologyGraph ordered = read_topology_graph(doc.dump());
    EXPECT_EQ(ordered.bonds[0], (Bond{1, 2, 2}));
    EXPECT_EQ(ordered.bonds.back(), (Bond{2, 3, 1}));
    // A bond read from an array is written as an object, with its order spelled out.
    EXPECT_EQ(write_topology_graph(ordered)["bonds"][0], (json{{"a", 1}, {"b", 2}, {"order", 2}}));
    EXPECT_EQ(g.branch_points[0], (BranchPoint{7, 3, std::nullopt, std::nullopt}));
    EXPECT_FALSE(g.residues[0].ports[0].attach_atom);
    EXPECT_EQ(g.port_policies[0].allowed_caps[0], g.port_policies[0].allowed_caps[1]);
    EXPECT_FALSE(g.conformer_edges[0].torsion_deg);
    // A metric that is not known is kept as text and not replaced by the default metric.
    EXPECT_EQ(g.relax_metadata->overlap_metric.text(), "x");
    EXPECT_FALSE(g.relax_metadata->raw_coordinates);
    EXPECT_EQ(g.build_plan.requested_termini.tail, "source_default");
    EXPECT_FALSE(g.build_plan.graph_has_cycle);
    EXPECT_EQ(g.applied_caps[0].cap, (CapBinding{"ME", std::nullopt, std::nullopt}));
    // Index 2 is the edge appended above, behind the two of the sample.
    EXPECT_TRUE(g.conformer_edges[2].layout_mode.is_known());
    EXPECT_EQ(*g.conformer_edges[2].torsion_deg, 60.0f);
    const json back = write_topology_graph(g);
    EXPECT_TRUE(back["branch_points"][0]["resid"].is_null());
    // Only three values were read for this edge, but all six keys are written.
    EXPECT_EQ(back["conformer_edges"][0].size(), 6u);
    EXPECT_EQ(back["relax_metadata"].size(), 10u);
    // The loose forms are gone once the graph is written, and the canonical text must still
    // describe the same graph.
    EXPECT_EQ(read_topology_graph(render_topology_graph(back)), g);

    // A relaxation record without its defaulted keys.
    doc["relax_metadata"] = {{"mode", "graph_spring"}, {"steps_requested", 1}, {"steps_executed", 1},
                             {"initial_max_clash", 2}, {"final_max_clash", 1}, {"rms_displacement", 0.5}};
    const TopologyGraph r = read_topology_graph(doc.dump());
    // The six keys given are the required ones; the metric and the pair counts fall back to their
    // defaults.
    EXPECT_EQ(r.relax_metadata->overlap_metric, default_relax_overlap_metric());
    EXPECT_EQ(r.relax_metadata->initial_overlap_pairs, 0u);
    // The integer 2 was read into a float and is therefore written with a fraction.
    EXPECT_EQ(write_topology_graph(r)["relax_metadata"]["initial_max_clash"].dump(), "2.0");
}

TEST(TopologyGraphJson, OpenEnumerationsClassifyExactly) {
    // Matching is by exact text: a capital letter, a leading space or an empty string makes the
    // value unknown, without being an error.
    EXPECT_TRUE(RelaxMode::classify("graph_spring").is_known());
    EXPECT_FALSE(RelaxMode::classify("Graph_spring").is_known());
    EXPECT_FALSE(RelaxMode::classify(" graph_spring").is_known());
    EXPECT_FALSE(RelaxMode::classify("").is_known());
    EXPECT_TRUE(ConformerRingMode::classify("auto").is_known());
    EXPECT_TRUE(ConformerLayoutMode::classify("auto").is_known());
    // Each enumeration has its own list of members, so a text known to two of them can be unknown
    // to the third.
    EXPECT_FALSE(ConformerTorsionMode::classify("auto").is_known());
    EXPECT_EQ(TargetMode("star_polymer").known(), KnownTargetMode::StarPolymer);
    EXPECT_EQ(TargetMode("star").text(), "star");
    // Built from a member instead of a text, the value supplies the member's JSON spelling itself.
    EXPECT_EQ(TargetMode(KnownTargetMode::PolymerGraph).text(), "polymer_graph");
}

TEST(TopologyGraphJson, OpenEnumerationJsonForms) {
    using json_record::read_document;
    EXPECT_TRUE(read_document<ConformerLayoutMode>("\"tree_radial\"").is_known());
    // The trailing space and the capital are kept, since an unknown text must be written back as
    // it was read.
    EXPECT_EQ(read_document<ConformerLayoutMode>("\"Tree_radial \"").text(), "Tree_radial ");
    // The escape stands for an underscore. It is decoded before the text is matched, so the value
    // is a known member and is written without the escape.
    const ConformerTorsionMode escaped = read_document<ConformerTorsionMode>(R"("gauche\u005fminus")");
    EXPECT_EQ(escaped.known(), KnownConformerTorsionMode::GaucheMinus);
    EXPECT_EQ(json_record::Codec<ConformerTorsionMode>::write(escaped), "gauche_minus");
    EXPECT_EQ(read_document<ConformerTorsionMode>(R"({"gauche_minus": null})").known(),
              KnownConformerTorsionMode::GaucheMinus);
    // The object form takes exactly one key, which must be a known member, with null as its value.
    // An unknown name such as sideways is accepted as a plain string but not in this form.
    for (const char* bad : {R"({"gauche_minus": 1})", R"({"gauche_minus": null, "cis": null})", "{}", R"(["cis"])",
                            "5", "true", "null", R"({"sideways": null})"}) {
        try {
            read_document<ConformerTorsionMode>(bad);
            ADD_FAILURE() << bad;
        } catch (const RecordReadError& e) {
            EXPECT_EQ(e.message(), "data did not match any variant of untagged enum ConformerTorsionMode") << bad;
        }
    }
    EXPECT_TRUE(RelaxOverlapMetric("vdw_overlap_pairs_excluding_1_2_and_1_3").is_known());
    // The text lacks only its last character, so a match on a prefix would wrongly take it as
    // known.
    EXPECT_FALSE(RelaxOverlapMetric("vdw_overlap_pairs_excluding_1_2_and_1_").is_known());
}

TEST(TopologyGraphJson, CapBindingsOutsideTheDocument) {
    EXPECT_EQ(read_cap_binding("[\"ME\"]"), (CapBinding{"ME", std::nullopt, std::nullopt}));
    EXPECT_EQ(read_cap_binding("{\"token\": \"ME\", \"port\": null}"), read_cap_binding("[\"ME\"]"));
    EXPECT_EQ(read_cap_binding("[\"ME\", \"p\"]").port, "p");
    // The written form has all three keys, with null for the absent port, although reading needs
    // the token alone.
    EXPECT_EQ(cap_binding_to_json({"ME", std::nullopt, std::string("head")}).dump(),
              R"({"junction":"head","port":null,"token":"ME"})");
    // No cap becomes null, while an empty list of caps stays an array, so the two remain distinct
    // in JSON.
    EXPECT_EQ(optional_cap_binding_to_json(std::nullopt), nullptr);
    EXPECT_EQ(cap_bindings_to_json({}), json::array());
    PortPolicy policy;
    policy.allowed_caps = {{"ME", std::nullopt, std::nullopt}};
    EXPECT_TRUE(policy.accepts({"ME", std::nullopt, std::nullopt}));
    // The listed cap has no junction, and that does not act as a wildcard: a cap with a junction
    // is a different cap.
    EXPECT_FALSE(policy.accepts({"ME", std::nullopt, std::string("head")}));
    // A policy without a list accepts any cap, whatever its token.
    EXPECT_TRUE(PortPolicy{}.accepts({"X", std::nullopt, std::nullopt}));
}

TEST(TopologyGraphJson, WritesTheFile) {
    const std::string path = ::testing::TempDir() + "/topology_graph.json";
    write_topology_graph_file(topology_test::sample_graph(), path);
    std::ifstream in(path);
    // The whole file is read back, so the test covers what reached the disk and not just the
    // rendered text.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read_topology_graph(text), topology_test::sample_graph());
    // The writer does not create missing directories; failing to open the file is reported as an
    // exception.
    EXPECT_THROW(write_topology_graph_file(topology_test::sample_graph(), "/nonexistent/dir/x.json"),
                 std::system_error);
}

}  // namespace

}  // namespace graph_json_test
