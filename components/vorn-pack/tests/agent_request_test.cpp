/*
 * Checks how agent requests are read from JSON or text into typed requests, and which code,
 * pointer and message come out when reading fails. Build requests mostly start from a valid
 * document, get one change, then go through load_agent_request, which answers a broken one with an
 * error envelope, or through read_ok, which calls read_build_request and hands back the request.
 * Chemistry requests take another path: read_chemistry_request works on the text itself and throws
 * with a line and column. Messages are compared whole, so rewording one in the reader fails a test
 * here. The tests share no changing state and can run in any order.
 */
#include "vorn_pack/agent/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent_request_test {

namespace {

using namespace vorn_pack::agent;
using nlohmann::json;
using shared_contract::RunErrorEnvelope;

// A request that reads and validates: one solute, water, default ions.
json base_request() {
    // Parsed anew on each call, so a test may erase or overwrite members without touching another
    // test's document.
    return json::parse(R"({
        "schema_version": "vorn-pack.agent.v1",
        "solute": {"path": "solute.pdb"},
        "environment": {
            "box": {"mode": "padding", "padding_angstrom": 10},
            "solvent": {"mode": "explicit", "model": "tip3p"},
            "morphology": {"mode": "single_chain_solution"}
        },
        "outputs": {"coordinates": "out/system.pdb", "manifest": "out/manifest.json"}
    })");
}

// Swaps the solute for a single component with count 1, so that a fault in the given source is
// reported under /components/0/source. A braced argument becomes an object only if each element is
// a pair starting with a string; {"polymer_build"} therefore arrives as a one-element array.
json component_request(const json& source) {
    json r = base_request();
    r.erase("solute");
    r["components"] = json::array({{{"name", "c"}, {"count", 1}, {"source", source}}});
    return r;
}

// A fault is first recorded with its path and message, because the std::get after it would throw
// without saying what went wrong. That throw also keeps the caller from going on without a
// request.
BuildRequest read_ok(const json& document) {
    auto read = read_build_request(document);
    if (auto* fault = std::get_if<RequestReadFault>(&read)) ADD_FAILURE() << fault->path << ": " << fault->message;
    return std::get<BuildRequest>(read);
}

// Each broken document must give exit code 2 and a single error, even when two things are wrong in
// it. The pointer goes as deep as the reader can tell, so the table also fixes where it stops.
TEST(AgentRequestReading, BrokenRequestsGiveOneErrorWithCodePointerAndMessage) {
    struct Case {
        std::string label;
        std::string text;
        std::string code;
        // nullopt means the envelope must carry no path: the fault belongs to the root object,
        // such as a missing outputs, or the text is not JSON at all.
        std::optional<std::string> path;
        std::string message;
    };
    // Takes the document by value, so the change works on a copy, and returns text because
    // load_agent_request reads text.
    auto with = [](json doc, const std::function<void(json&)>& change) {
        change(doc);
        return doc.dump();
    };
    // When a neutralize value fits none of the accepted forms, the message names only the enum and
    // not the value. "yes", null and a three-element list therefore share this text.
    const std::string untagged = "data did not match any variant of untagged enum NeutralizeRequest";
    // Pointers into a component source stop early: topology 5 inside a source is reported at
    // /components/0/source, while the same mistake in the solute gives /solute/topology. Only a
    // bad kind is located more closely, at /components/0/source/kind. In array form the first
    // element of a source is its kind and is not counted, so ["polymer_build"] has length 0 and a
    // kind followed by two records has length 2. A root array is read by position, which is why
    // its empty sixth element is reported at /5.
    const std::vector<Case> cases = {
        {"inline polymer", with(base_request(), [](json& d) { d["polymer"] = nullptr; }), "E_UNSUPPORTED_FEATURE", "/polymer",
         "inline polymer build was removed from vorn-pack; build polymers with vorn-build and pass polymer_build or components"},
        {"version number", with(base_request(), [](json& d) { d["schema_version"] = 1; }), "E_CONFIG_VERSION", "/schema_version",
         "invalid type: integer `1`, expected a string"},
        {"version alias number", with(base_request(), [](json& d) { d.erase("schema_version"); d["version"] = true; }),
         "E_CONFIG_VERSION", "/version", "invalid type: boolean `true`, expected a string"},
        {"both version keys", with(base_request(), [](json& d) { d["version"] = "vorn-pack.agent.v1"; }), "E_CONFIG_VALIDATION",
         std::nullopt, "duplicate field `schema_version`"},
        {"outputs missing", with(base_request(), [](json& d) { d.erase("outputs"); }), "E_CONFIG_VALIDATION", std::nullopt,
         "missing field `outputs`"},
        {"outputs capitalised", with(base_request(), [](json& d) { d["Outputs"] = d["outputs"]; d.erase("outputs"); }),
         "E_CONFIG_VALIDATION", std::nullopt, "missing field `outputs`"},
        {"not json", "{\"environment\": ", "E_CONFIG_VALIDATION", std::nullopt, "EOF while parsing a value at line 1 column 16"},
        {"neutralize yes", with(base_request(), [](json& d) { d["environment"]["ions"] = {{"neutralize", "yes"}}; }),
         "E_CONFIG_VALIDATION", "/environment/ions/neutralize", untagged},
        {"neutralize null", with(base_request(), [](json& d) { d["environment"]["ions"] = {{"neutralize", nullptr}}; }),
         "E_CONFIG_VALIDATION", "/environment/ions/neutralize", untagged},
        {"neutralize three values", with(base_request(), [](json& d) { d["environment"]["ions"] = {{"neutralize", {true, "Na+", 1}}}; }),
         "E_CONFIG_VALIDATION", "/environment/ions/neutralize", untagged},
        {"capital source kind", component_request({{"kind", "Artifact"}, {"artifact", {{"path", "a.pdb"}}}}).dump(), "E_CONFIG_VALIDATION",
         "/components/0/source/kind", "unknown variant `Artifact`, expected `artifact` or `polymer_build`"},
        {"source kind not text", component_request({{"kind", 3}}).dump(), "E_CONFIG_VALIDATION", "/components/0/source/kind",
         "invalid type: integer `3`, expected variant identifier"},
        {"source without record", component_request({{"kind", "artifact"}, {"path", "a.pdb"}}).dump(), "E_CONFIG_VALIDATION",
         "/components/0/source", "missing field `artifact`"},
        {"source record null", component_request({{"kind", "artifact"}, {"artifact", nullptr}}).dump(), "E_CONFIG_VALIDATION",
         "/components/0/source", "invalid type: null, expected struct ArtifactRef"},
        {"fault inside a buffered source", component_request({{"kind", "artifact"}, {"artifact", {{"topology", 5}}}}).dump(),
         "E_CONFIG_VALIDATION", "/components/0/source", "invalid type: integer `5`, expected a string"},
        {"source null", component_request(nullptr).dump(), "E_CONFIG_VALIDATION", "/components/0/source",
         "invalid type: null, expected internally tagged enum ComponentSource"},
        {"source empty array", component_request(json::array()).dump(), "E_CONFIG_VALIDATION", "/components/0/source",
         "missing field `kind`"},
        {"source array without record", component_request({"polymer_build"}).dump(), "E_CONFIG_VALIDATION", "/components/0/source",
         "invalid length 0, expected struct variant ComponentSource::PolymerBuild with 1 element"},
        {"source array with two records", component_request({"artifact", {"a.pdb"}, {"b.pdb"}}).dump(), "E_CONFIG_VALIDATION",
         "/components/0/source", "invalid length 2, expected 1 element in sequence"},
        {"buffered artifact too long", component_request({{"kind", "artifact"}, {"artifact", {"a", nullptr, nullptr, nullptr, nullptr, nullptr, 1}}}).dump(),
         "E_CONFIG_VALIDATION", "/components/0/source", "invalid length 7, expected 6 elements in sequence"},
        {"solute too long", with(base_request(), [](json& d) { d["solute"] = {"a", nullptr, nullptr, nullptr, nullptr, nullptr, 1}; }),
         "E_CONFIG_VALIDATION", "/solute", "invalid length 7, expected fewer elements in array"},
        {"solute member first", with(base_request(), [](json& d) { d["solute"] = {{"topology", 5}}; }), "E_CONFIG_VALIDATION",
         "/solute/topology", "invalid type: integer `5`, expected a string"},
        {"outputs one element", with(base_request(), [](json& d) { d["outputs"] = {"a.pdb"}; }), "E_CONFIG_VALIDATION", "/outputs",
         "invalid length 1, expected struct OutputRequest with 6 elements"},
        {"outputs seven elements", with(base_request(), [](json& d) { d["outputs"] = {"a.pdb", "m.json", nullptr, nullptr, true, true, 0}; }),
         "E_CONFIG_VALIDATION", "/outputs", "invalid length 7, expected fewer elements in array"},
        {"environment empty array", with(base_request(), [](json& d) { d["environment"] = json::array(); }), "E_CONFIG_VALIDATION",
         "/environment", "invalid length 0, expected struct EnvironmentRequest with 4 elements"},
        {"root array", R"(["vorn-pack.agent.v1", null, null, null, null, {}])", "E_CONFIG_VALIDATION", "/5", "missing field `box`"},
        {"first wrong member in sorted order", with(base_request(), [](json& d) { d["components"] = "x"; d.erase("outputs"); }),
         "E_CONFIG_VALIDATION", "/components", "invalid type: string \"x\", expected a sequence"},
        {"catalog sorts before salt", with(base_request(), [](json& d) {
             // Both members are wrong, salt.molar being text and catalog.ions a number. A json
             // object keeps its keys sorted, so catalog is reached first although salt is written
             // first here, and only the catalog fault is reported.
             d["environment"]["ions"] = {{"salt", {{"molar", "high"}}}, {"catalog", {{"ions", 3}}}};
         }), "E_CONFIG_VALIDATION", "/environment/ions/catalog/ions", "invalid type: integer `3`, expected a sequence"},
        {"deep catalog fault", with(base_request(), [](json& d) {
             // base_request has no ions, so each [] creates the missing level on the way down. The
             // wrong charge lies in the first list element, hence the 0 in the pointer.
             d["environment"]["ions"]["catalog"]["ions"] = {{{"species", "X+"}, {"template", "x.pdb"}, {"formula_symbol", "X"},
                                                            {"charge_e", 1.5}, {"mass_amu", 1}}};
         }), "E_CONFIG_VALIDATION", "/environment/ions/catalog/ions/0/charge_e", "invalid type: floating point `1.5`, expected i32"},
        {"whole charge written with a fraction reads on", with(base_request(), [](json& d) {
             // The charge is dumped as 1.0 and accepted as the integer 1, so the request gets past
             // reading and fails at the later check of the template file. That check points at the
             // catalog as a whole, not at the entry. The case relies on no x.pdb being found.
             d["environment"]["ions"]["catalog"]["ions"] = {{{"species", "X+"}, {"template", "x.pdb"}, {"formula_symbol", "X"},
                                                            {"charge_e", 1.0}, {"mass_amu", 1}}};
         }), "E_CONFIG_VALIDATION", "/environment/ions/catalog",
         "invalid config: ion registry entry 'X+' template does not exist: x.pdb"},
        {"count negative", with(component_request({{"kind", "artifact"}, {"artifact", {{"path", "a.pdb"}}}}),
                                [](json& d) { d["components"][0]["count"] = -1; }),
         "E_CONFIG_VALIDATION", "/components/0/count", "invalid value: integer `-1`, expected usize"},
        {"count null", with(component_request({{"kind", "artifact"}, {"artifact", {{"path", "a.pdb"}}}}),
                            [](json& d) { d["components"][0]["count"] = nullptr; }),
         "E_CONFIG_VALIDATION", "/components/0/count", "invalid type: null, expected usize"},
        {"padding text", with(base_request(), [](json& d) { d["environment"]["box"]["padding_angstrom"] = "10"; }),
         "E_CONFIG_VALIDATION", "/environment/box/padding_angstrom", "invalid type: string \"10\", expected f32"},
        {"solvent null", with(base_request(), [](json& d) { d["environment"]["solvent"] = nullptr; }), "E_CONFIG_VALIDATION",
         "/environment/solvent", "invalid type: null, expected struct SolventRequest"},
        {"write_conect null", with(base_request(), [](json& d) { d["outputs"]["write_conect"] = nullptr; }), "E_CONFIG_VALIDATION",
         "/outputs/write_conect", "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        if (c.code.empty()) continue;
        const auto loaded = load_agent_request(c.text);
        // Has to come before the std::get, which would throw without the label if the document had
        // loaded.
        ASSERT_TRUE(std::holds_alternative<RunErrorEnvelope>(loaded)) << c.label;
        const auto& env = std::get<RunErrorEnvelope>(loaded);
        EXPECT_EQ(env.exit_code, 2) << c.label;
        // Guards errors[0] on the next line; an empty list would make that access undefined.
        ASSERT_EQ(env.errors.size(), 1u) << c.label;
        // The envelope carries the error twice, on its own and as the first list entry, and the
        // two must agree.
        EXPECT_EQ(env.error, env.errors[0]) << c.label;
        EXPECT_EQ(env.error.code, c.code) << c.label;
        EXPECT_EQ(env.error.path, c.path) << c.label;
        EXPECT_EQ(env.error.message, c.message) << c.label;
        // None of the documents gives a run_id, so the envelope must not invent one.
        EXPECT_FALSE(env.run_id) << c.label;
    }
    // A count written with a fraction: refused unless whole, when it is that count.
    const std::pair<double, const char*> fractions[] = {
        {2.5, "invalid type: floating point `2.5`, expected usize"},
        {2.0, "single_chain_solution requires exactly one total component instance"},
    };
    // The second message shows that 2.0 was read as 2: the count passes reading and is then
    // refused because single_chain_solution allows one instance in total. With 2.5 the fault comes
    // earlier, from reading the number itself.
    for (const auto& [count, message] : fractions) {
        json fraction = component_request({{"kind", "artifact"}, {"artifact", {{"path", "a.pdb"}}}});
        fraction["components"][0]["count"] = count;
        const auto env = std::get<RunErrorEnvelope>(load_agent_request(fraction.dump()));
        EXPECT_EQ(env.error.message, message) << count;
    }
}

TEST(AgentRequestReading, DefaultsAliasesAndForms) {
    json doc = base_request();
    // An absent version is no fault; the reader fills in "vorn-pack.agent.v1", as checked below.
    doc.erase("schema_version");
    doc["comment"] = "x";
    doc["environment"]["box"]["extra"] = {{"deep", nullptr}};
    doc["environment"].erase("morphology");
    doc["environment"].erase("solvent");
    // The array form fills members by position, here coordinates and then manifest. The other four
    // of the six take their defaults, whereas a list with only the first element is refused in the
    // test above.
    doc["outputs"] = {"a.pdb", "m.json"};
    BuildRequest r = read_ok(doc);
    EXPECT_EQ(r.schema_version, "vorn-pack.agent.v1");
    // Absent and empty differ: without a solvent or morphology member the mode stays "", while an
    // empty object, as in the second document below, gives "none" and "single_chain_solution".
    EXPECT_EQ(r.environment.solvent.mode, "");
    EXPECT_EQ(r.environment.morphology.mode, "");
    EXPECT_EQ(r.outputs.coordinates, "a.pdb");
    EXPECT_EQ(r.outputs.manifest, "m.json");
    EXPECT_TRUE(r.outputs.write_conect);
    EXPECT_TRUE(r.outputs.preserve_topology_graph);
    EXPECT_EQ(r.environment.ions, IonRequest{});
    // Unknown keys are dropped from the written request; run_id is written as null.
    const std::string text = request_compact_text(r);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"run_id\":null"), std::string::npos);
    // Defaults are written out although the document had no ions. An unset salt appears as null,
    // but an unset cation is left out altogether, so the object has exactly three members.
    EXPECT_NE(text.find(R"("ions":{"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]}})"), std::string::npos) << text;
    // rfind with position 0 only tests the start of the text, which pins the order of the first
    // members: version, run_id, components, solute.
    EXPECT_EQ(text.rfind(R"({"schema_version":"vorn-pack.agent.v1","run_id":null,"components":null,"solute":{"path":"solute.pdb",)", 0), 0u)
        << text;

    json given = base_request();
    // The alias version can only stand in for schema_version. With both present the reader reports
    // a duplicate field, so the original key must go first.
    given.erase("schema_version");
    given["version"] = "v2";
    given["environment"]["solvent"] = json::object();
    given["environment"]["morphology"] = json::object();
    // An empty neutralize object counts as switched on, while an absent one means false. The
    // one-element salt list fills the name by position.
    given["environment"]["ions"] = {{"neutralize", json::object()}, {"salt", {"nacl"}}, {"cation", "K+"}};
    // Reading keeps the size as raw JSON, so even four numbers come through unchanged. The
    // number-or-3-vector rule belongs to value_to_triplet, tested at the end.
    given["environment"]["box"]["size_angstrom"] = {1, 2, 3, 4};
    given["environment"]["box"]["padding_angstrom"] = 5;
    given["components"] = json::array();
    r = read_ok(given);
    EXPECT_EQ(r.schema_version, "v2");
    EXPECT_EQ(r.environment.solvent.mode, "none");
    EXPECT_EQ(r.environment.morphology.mode, "single_chain_solution");
    EXPECT_TRUE(neutralize_enabled(r.environment.ions.neutralize));
    EXPECT_TRUE(std::holds_alternative<NeutralizeConfig>(r.environment.ions.neutralize));
    EXPECT_EQ(r.environment.ions.salt->name, "nacl");
    EXPECT_EQ(r.environment.box.size_angstrom, json::parse("[1,2,3,4]"));
    EXPECT_EQ(r.environment.box.padding_angstrom, 5.0f);
    // An empty list is not the same as an absent one: the optional is set and holds no elements.
    // The assertion also guards the dereference after it.
    ASSERT_TRUE(r.components);
    EXPECT_TRUE(r.components->empty());
    const json written = request_value(r);
    EXPECT_EQ(written["environment"]["ions"]["cation"], "K+");
    // The object form is written back as an object with its defaults filled in, not shortened to
    // true.
    EXPECT_EQ(written["environment"]["ions"]["neutralize"], json::parse(R"({"enabled":true,"with":null})"));

    // A key repeated in the text keeps its later value; a plain boolean stays a boolean.
    const std::string repeated = R"({"solute":{"path":"a.pdb"},"environment":{"box":{"mode":"padding"},"ions":{"neutralize":true,"cation":"A","cation":"B"}},)"
                                 R"("outputs":{"coordinates":"x","manifest":"y"},"outputs":{"coordinates":"c.pdb","manifest":"m.json"}})";
    // A json object cannot hold a key twice, so the repetition has to be given as text. The
    // chemistry reader is stricter: there a second salt is a duplicate field error.
    r = read_ok(vorn_common::parse_json_document(repeated));
    EXPECT_EQ(r.outputs.coordinates, "c.pdb");
    EXPECT_EQ(r.environment.ions.cation, "B");
    EXPECT_EQ(request_value(r)["environment"]["ions"]["neutralize"], true);

    // A source in array form reads like the object form.
    r = read_ok(component_request({"polymer_build", {{"build_manifest", "b.json"}}}));
    EXPECT_EQ(std::get<PolymerBuildArtifactRef>((*r.components)[0].source).build_manifest, "b.json");
    // kind alone decides which member is read. The polymer_build of 3 would be the wrong type, but
    // it is ignored because kind says artifact.
    r = read_ok(component_request({{"kind", "artifact"}, {"artifact", {{"path", "a.pdb"}}}, {"polymer_build", 3}}));
    EXPECT_EQ(std::get<ArtifactRef>((*r.components)[0].source).path, "a.pdb");
    // Only the kind and the chosen record are written back, with unset fields as null; the stray
    // polymer_build is gone.
    EXPECT_EQ(request_value(r)["components"][0]["source"],
              json::parse(R"({"kind":"artifact","artifact":{"path":"a.pdb","topology":null,"kind":null,"connectivity_hint":null,)"
                          R"("parameter_source":null,"charge_manifest":null}})"));
}

// Faults come in the order of the text here, not in sorted order: with a bad salt.molar before a
// bad catalog.ions, the salt is reported, the reverse of the build request. For a wrong value the
// column is that of its last character, so "x" ending at character 47 gives column 47.
TEST(AgentRequestReading, ChemistryQuestionsReadStraightFromText) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // A box_size_angstrom of null reads, but leaving the key out does not. Keys are
    // case-sensitive, so "Salt" is an unknown key and its 3 is ignored. The number in "invalid
    // length" need not be the size of the list: a custom salt given as one element reports 3. A
    // ninth element in the array form is reported as trailing characters, as is text after the
    // closing brace.
    const std::vector<Case> cases = {
        {"{}", "missing field `box_size_angstrom` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct ChemistryResolveRequest with 8 elements at line 1 column 2"},
        {R"({"box_size_angstrom": 10, "salt": {"name": "nacl"}, "salt": null})", "duplicate field `salt` at line 1 column 58"},
        {R"({"box_size_angstrom": 10, "salt": {"molar": "x"}, "catalog": {"ions": 3}})", "invalid type: string \"x\", expected f32 at line 1 column 47"},
        {R"({"box_size_angstrom": 10, "neutralize": {"enabled": true, "enabled": false}})",
         "data did not match any variant of untagged enum NeutralizeRequest at line 1 column 68"},
        {R"({"box_size_angstrom": 10, "water_count": -5})", "invalid value: integer `-5`, expected usize at line 1 column 43"},
        {R"({"box_size_angstrom": 10, "catalog": {"salts": [["nacl"]]}})",
         "invalid length 3, expected struct CustomSaltRequest with 4 elements at line 1 column 56"},
        {R"({"box_size_angstrom": 10} x)", "trailing characters at line 1 column 27"},
        {R"([40, "spce", null, null, null, {}, false, null, 1])", "trailing characters at line 1 column 49"},
        {R"({"box_size_angstrom": null})", ""},
        {R"([40])", ""},
        {R"({"box_size_angstrom": 10, "Salt": 3, "neutralize": [false]})", ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(read_chemistry_request(c.text)) << c.text;
            continue;
        }
        try {
            read_chemistry_request(c.text);
            // Reached only if the broken text was read without a throw; without this line such a
            // case would pass unnoticed.
            ADD_FAILURE() << "read: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
    const ChemistryResolveRequest q = read_chemistry_request(R"([40])");
    EXPECT_EQ(q.box_size_angstrom, 40);
    EXPECT_EQ(q.solvent_model, "tip3p");
    const ChemistryResolveRequest n = read_chemistry_request(R"({"box_size_angstrom": 10, "neutralize": [false]})");
    EXPECT_FALSE(neutralize_enabled(n.neutralize));
    // [false] is the array form of the config object, so it is stored as a NeutralizeConfig that
    // is switched off and not as the plain boolean false.
    EXPECT_TRUE(std::holds_alternative<NeutralizeConfig>(n.neutralize));
}

// A single number is used for all three edges, so 10 becomes {10, 10, 10}; a list must have
// exactly three numbers.
TEST(AgentRequestReading, ValueToTripletAndOneOrMany) {
    EXPECT_EQ(value_to_triplet(json(10)), (std::array<float, 3>{10, 10, 10}));
    EXPECT_EQ(value_to_triplet(json::parse("[30, 40, 50.5]")), (std::array<float, 3>{30, 40, 50.5f}));
    // The length is checked before the elements, so [1, 2] gets the general message. Elements are
    // then checked from the left: in [null, "a", 3] both of the first two are wrong and index 0 is
    // named.
    const std::vector<std::pair<json, std::string>> bad = {
        {json::parse("[1, 2]"), "environment.box.size_angstrom must be a number or 3-vector"},
        {json("10"), "environment.box.size_angstrom must be a number or 3-vector"},
        {json(nullptr), "environment.box.size_angstrom must be a number or 3-vector"},
        {json::parse(R"([1, "a", 3])"), "size_angstrom[1] must be numeric"},
        {json::parse(R"([null, "a", 3])"), "size_angstrom[0] must be numeric"},
    };
    for (const auto& [value, message] : bad) {
        try {
            value_to_triplet(value);
            ADD_FAILURE() << value.dump();
        } catch (const vorn_pack::PackError& e) {
            EXPECT_EQ(e.kind(), vorn_pack::PackError::Kind::InvalidConfig);
            // message() is the bare text; the "invalid config: " seen in envelope messages is not
            // part of it.
            EXPECT_EQ(e.message(), message);
        }
    }
    // No strings give no value at all, one string is written as plain text, and several become a
    // list in sorted order: {"b", "a"} comes out as ["a","b"].
    EXPECT_FALSE(one_or_many_strings({}));
    EXPECT_EQ(shared_contract::to_value(*one_or_many_strings({"a"})), "a");
    EXPECT_EQ(shared_contract::to_value(*one_or_many_strings({"b", "a"})), json::parse(R"(["a","b"])"));
}

}  // namespace

}  // namespace agent_request_test
