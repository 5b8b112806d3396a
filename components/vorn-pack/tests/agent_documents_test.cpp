/*
 * Pins the JSON documents, event lines and digests of the agent interface against literal expected
 * values. Most checks parse a document and compare parts of it as JSON values, where object key
 * order and the difference between 12 and 12.0 vanish; where spelling or order matters, the raw
 * text is compared instead. The examples are also fed back through the request loader, which needs
 * the files they name on disk and a changed working directory. The digest checks tie the hash of a
 * request to its compact text, to a file with the same bytes and to an external tool.
 */
#include "vorn_pack/agent/documents.hpp"
#include "vorn_pack/agent/events.hpp"
#include "vorn_pack/agent/request.hpp"

#include <vorn_topology/graph.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace agent_documents_test {

namespace {

using namespace vorn_pack::agent;
using nlohmann::json;

// The default nlohmann object stores its keys sorted, so the result is alphabetical whatever order
// the text had. Expected lists must be sorted too, and a comparison proves the exact set of keys
// but says nothing about their written order.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// Every "$ref" names a definition of the same document.
void check_references(const json& node, const json& definitions) {
    // Walks the whole tree depth first, passing the same definitions down, so references nested
    // inside definitions, arrays and combinators are reached as well. Scalars fall through both
    // branches and end the recursion.
    if (node.is_object()) {
        if (node.contains("$ref")) {
            const std::string ref = node["$ref"];
            // The assertion leaves only this call, so siblings are still visited by the caller's
            // loop. It also guards the substr below: the prefix is 14 characters long, so
            // "#/definitions/BoxRequest" leaves "BoxRequest".
            ASSERT_EQ(ref.rfind("#/definitions/", 0), 0u) << ref;
            EXPECT_TRUE(definitions.contains(ref.substr(14))) << ref;
        }
        // Null is expressed in the draft-07 way, by a type array or an anyOf with a null branch,
        // so this keyword from another schema dialect must not appear on any object.
        EXPECT_FALSE(node.contains("nullable"));
        for (const auto& item : node.items()) check_references(item.value(), definitions);
    } else if (node.is_array()) {
        for (const auto& item : node) check_references(item, definitions);
    }
}

TEST(AgentSchemas, ThreeDocumentsWithTheirShapes) {
    const json request = json::parse(schema_json("request"));
    // There is no additional top-level keyword, so adding one to the generator means changing this
    // list.
    EXPECT_EQ(keys_of(request), (std::vector<std::string>{"$schema", "definitions", "properties", "required", "title", "type"}));
    EXPECT_EQ(request["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(request["title"], "BuildRequest");
    // Arrays compare element by element, unlike objects, so the required names must come out in
    // this alphabetical order and not merely as the same set.
    EXPECT_EQ(request["required"], json::parse(R"(["environment","outputs"])"));
    EXPECT_EQ(keys_of(request["definitions"]),
              (std::vector<std::string>{"ArtifactRef", "BoxRequest", "ComponentRequest", "ComponentSource", "CustomChemistryCatalogRequest",
                                        "CustomIonSpeciesRequest", "CustomSaltRequest", "EnvironmentRequest", "IonRequest", "MorphologyRequest",
                                        "NeutralizeConfig", "NeutralizeRequest", "OutputRequest", "PolymerBuildArtifactRef", "SaltRequest",
                                        "SolventRequest"}));
    const json& p = request["properties"];
    EXPECT_EQ(p["schema_version"], json::parse(R"({"default":"vorn-pack.agent.v1","type":"string"})"));
    EXPECT_FALSE(p.contains("version"));
    // An optional scalar gets a two-element type array. An optional object on the next line
    // cannot, since its type sits behind a reference, so it takes an anyOf with a null branch
    // instead.
    EXPECT_EQ(p["run_id"], json::parse(R"({"default":null,"type":["string","null"]})"));
    EXPECT_EQ(p["solute"], json::parse(R"({"anyOf":[{"$ref":"#/definitions/ArtifactRef"},{"type":"null"}],"default":null})"));
    EXPECT_EQ(p["components"], json::parse(R"({"default":null,"items":{"$ref":"#/definitions/ComponentRequest"},"type":["array","null"]})"));
    EXPECT_EQ(p["environment"], json::parse(R"({"$ref":"#/definitions/EnvironmentRequest"})"));
    const json& d = request["definitions"];
    // JSON comparison treats 0 and 0.0 as equal, so this line would accept either spelling of the
    // minimum. The text search near the end of this test is what holds the decimal point in place.
    EXPECT_EQ(d["ComponentRequest"]["properties"]["count"], json::parse(R"({"default":1,"format":"uint","minimum":0.0,"type":"integer"})"));
    EXPECT_EQ(d["ComponentRequest"]["properties"]["source"], json::parse(R"({"$ref":"#/definitions/ComponentSource"})"));
    // No type is given because the field takes more than one form: the pipeline tests set a single
    // number, while the aligned example carries an array of three edges.
    EXPECT_EQ(d["BoxRequest"]["properties"]["size_angstrom"], json::parse(R"({"default":null})"));
    // In draft-07 the keywords beside a $ref are ignored. A field with a default therefore wraps
    // its reference in a one-element allOf, while the required environment field, which has no
    // default, keeps the bare reference.
    EXPECT_EQ(d["EnvironmentRequest"]["properties"]["solvent"],
              json::parse(R"({"allOf":[{"$ref":"#/definitions/SolventRequest"}],"default":{"mode":"","model":null}})"));
    EXPECT_EQ(d["EnvironmentRequest"]["properties"]["ions"]["default"],
              json::parse(R"({"catalog":{"ions":[],"salts":[]},"neutralize":false,"salt":null})"));
    EXPECT_EQ(d["EnvironmentRequest"]["properties"]["morphology"]["default"],
              json::parse(R"({"alignment_axis":null,"mode":"","target_density_g_cm3":null})"));
    EXPECT_EQ(keys_of(d["IonRequest"]["properties"]), (std::vector<std::string>{"catalog", "neutralize", "salt"}));
    EXPECT_EQ(d["IonRequest"]["properties"]["neutralize"], json::parse(R"({"allOf":[{"$ref":"#/definitions/NeutralizeRequest"}],"default":false})"));
    // The short form true or false and the detailed object are both valid, which is why the field
    // above can have the plain default false.
    EXPECT_EQ(d["NeutralizeRequest"], json::parse(R"({"anyOf":[{"type":"boolean"},{"$ref":"#/definitions/NeutralizeConfig"}]})"));
    // The alternatives are addressed by position, artifact first and polymer_build second, so
    // reordering them breaks these lines even though the schema would mean the same.
    EXPECT_EQ(d["ComponentSource"]["oneOf"][0]["required"], json::parse(R"(["artifact","kind"])"));
    EXPECT_EQ(d["ComponentSource"]["oneOf"][1]["required"], json::parse(R"(["kind","polymer_build"])"));
    EXPECT_EQ(d["ComponentSource"]["oneOf"][1]["properties"]["kind"], json::parse(R"({"enum":["polymer_build"],"type":"string"})"));
    EXPECT_EQ(d["CustomIonSpeciesRequest"]["required"], json::parse(R"(["charge_e","formula_symbol","mass_amu","species","template"])"));
    EXPECT_EQ(d["CustomSaltRequest"]["properties"]["species"],
              json::parse(R"({"additionalProperties":{"format":"uint","minimum":0.0,"type":"integer"},"type":"object"})"));
    EXPECT_EQ(d["SaltRequest"]["properties"]["molar"], json::parse(R"({"default":null,"format":"float","type":["number","null"]})"));
    check_references(request, d);

    const json result = json::parse(schema_json("result"));
    EXPECT_EQ(result["title"], "ResultEnvelopeSchema");
    EXPECT_FALSE(result.contains("properties"));
    EXPECT_EQ(result["anyOf"], json::parse(R"([{"$ref":"#/definitions/RunSuccessEnvelope"},{"$ref":"#/definitions/RunErrorEnvelope"}])"));
    // The list is reused for the event schema below, so both documents must carry the same five
    // definitions.
    const std::vector<std::string> envelopes{"ArtifactEnvelope", "ErrorDetail", "RunErrorEnvelope", "RunSuccessEnvelope", "RunSummary"};
    EXPECT_EQ(keys_of(result["definitions"]), envelopes);
    // The path may be null and is also missing from the required list, which agrees with the
    // run_failed line tested further down, where an error without a path has no such key.
    EXPECT_EQ(result["definitions"]["ErrorDetail"],
              json::parse(R"({"properties":{"code":{"type":"string"},"message":{"type":"string"},"path":{"type":["string","null"]},)"
                          R"("severity":{"type":"string"}},"required":["code","message","severity"],"type":"object"})"));
    EXPECT_EQ(result["definitions"]["RunErrorEnvelope"]["properties"]["exit_code"], json::parse(R"({"format":"int32","type":"integer"})"));
    EXPECT_EQ(result["definitions"]["RunSummary"]["properties"]["ion_counts"]["additionalProperties"]["format"], "uint");
    check_references(result, result["definitions"]);

    const json event = json::parse(schema_json("event"));
    EXPECT_EQ(event["title"], "RunEvent");
    EXPECT_EQ(keys_of(event["definitions"]), envelopes);
    std::vector<std::string> names;
    // The names are gathered in array order, which is not sorted. The order matters to the two
    // checks after it, which take index 2 to be phase_progress.
    for (const auto& v : event["oneOf"]) names.push_back(v["properties"]["event"]["enum"][0]);
    EXPECT_EQ(names, (std::vector<std::string>{"run_started", "phase_started", "phase_progress", "phase_completed", "run_completed", "run_failed"}));
    EXPECT_EQ(event["oneOf"][2]["properties"]["eta_ms"], json::parse(R"({"format":"uint64","minimum":0.0,"type":["integer","null"]})"));
    // Neither eta_ms nor artifact is listed, so an event may omit them; the progress event built
    // with two empty optionals does exactly that.
    EXPECT_EQ(event["oneOf"][2]["required"], json::parse(R"(["elapsed_ms","event","phase","progress_pct","run_id","schema_version"])"));
    check_references(event, event["definitions"]);

    // Pretty text, identical across calls, without a final line feed.
    const std::string text = schema_json("request");
    EXPECT_EQ(text, schema_json("request"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It fixes the two-space indent and the first key.
    EXPECT_EQ(text.rfind("{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"minimum\": 0.0"), std::string::npos);
    // Target names match exactly: a capital letter, an empty string and an unknown word are all
    // refused. The failure after the call is reached only if nothing was thrown, and the catch
    // lets the message be compared, which a plain throw check would not do.
    for (const char* bad : {"Request", "", "schema"}) {
        try {
            schema_json(bad);
            ADD_FAILURE() << bad;
        } catch (const vorn_pack::PackError& e) {
            EXPECT_STREQ(e.what(), "invalid config: schema target must be request, result, or event");
        }
    }
}

TEST(AgentExamples, FourModesAndTheirFaults) {
    const json solute = example_request("solute_solvate");
    EXPECT_EQ(keys_of(solute), (std::vector<std::string>{"environment", "outputs", "run_id", "schema_version", "solute"}));
    // The value is compared as dumped text because 12 and 12.0 are equal as JSON numbers. The same
    // device below keeps molar and box edges as floats and the count as an integer.
    EXPECT_EQ(solute["environment"]["box"]["padding_angstrom"].dump(), "12.0");
    EXPECT_EQ(keys_of(solute["outputs"]),
              (std::vector<std::string>{"coordinates", "format", "manifest", "md_package", "preserve_topology_graph", "write_conect"}));
    const json bulk = example_request("components_amorphous_bulk");
    EXPECT_EQ(bulk["environment"]["ions"]["salt"]["molar"].dump(), "0.0");
    EXPECT_EQ(bulk["environment"]["solvent"], json::parse(R"({"mode":"none"})"));
    EXPECT_EQ(bulk["components"][1]["count"].dump(), "8");
    // Position 1 is directly after the opening brace, so artifact must be the first key of the
    // source.
    EXPECT_EQ(bulk["components"][1]["source"].dump().find("\"artifact\""), 1u);
    const json aligned = example_request("components_backbone_aligned_bulk");
    EXPECT_EQ(aligned["environment"]["box"]["size_angstrom"].dump(), "[80.0,80.0,120.0]");
    EXPECT_EQ(aligned["environment"]["morphology"]["alignment_axis"], "z");
    EXPECT_EQ(aligned["components"].size(), 1u);
    // The second name has a leading space, which shows that mode names are not trimmed before the
    // comparison.
    for (const char* bad : {"Solute_solvate", " solute_solvate", ""}) {
        try {
            example_request(bad);
            ADD_FAILURE() << bad;
        } catch (const vorn_pack::PackError& e) {
            EXPECT_STREQ(e.what(),
                         "invalid config: example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, or "
                         "components_backbone_aligned_bulk");
        }
    }
}

// Every example reads; with the files they name in place (a build manifest in the documented
// shape and a topology graph of the current version), every example also passes validation as it
// stands. The hand-off's graph path, like every path of a hand-off reference, is taken relative to
// the build manifest's folder, where the builder writes the graph beside the manifest.
TEST(AgentExamples, EveryExampleLoadsWithItsFilesInPlace) {
    const auto dir = std::filesystem::temp_directory_path() / "vorn_pack_agent_examples";
    // The folder name is fixed, so leftovers of an interrupted run are cleared before the files
    // are laid out.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "outputs");
    // The stream is a temporary that closes at the end of the statement, so the manifest is
    // completely written before the loader opens it.
    std::ofstream(dir / "outputs/polymer_50mer.build.json")
        << R"({"schema_version":"vorn-build.manifest.v1","artifacts":{"coordinates":"polymer_50mer.pdb","topology":"polymer_50mer.prmtop"}})";
    vorn_topology::write_topology_graph_file(vorn_topology::TopologyGraph{},
                                             (dir / "outputs/polymer_50mer.topology.json").string());
    const auto cwd = std::filesystem::current_path();
    // The examples use relative paths, so they are resolved from this folder. The working
    // directory belongs to the whole process and is put back after the loop, before the folder is
    // removed.
    std::filesystem::current_path(dir);
    for (const char* mode : {"solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"}) {
        const json example = example_request(mode);
        const auto loaded = load_agent_request(example.dump());
        // The loader answers with a variant, and the pointer is null unless it holds an error. A
        // non-fatal failure lets the remaining modes run, and the printed envelope tells which
        // file or field was refused.
        if (const auto* env = std::get_if<shared_contract::RunErrorEnvelope>(&loaded))
            ADD_FAILURE() << mode << ": " << shared_contract::to_compact_text(*env);
    }
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
}

TEST(AgentCapabilities, ConstantsAndRegistryNames) {
    const json caps = capabilities();
    EXPECT_EQ(caps.size(), 23u);
    EXPECT_EQ(caps["supported_box_modes"], json::array({"padding", "fixed_size"}));
    // Keys are sorted, so the first and last key together with the size bound the set: a new
    // capability changes the count even if it sorts in the middle.
    EXPECT_EQ(caps.begin().key(), "manifest_supported");
    EXPECT_EQ((--caps.end()).key(), "supported_solvent_models");
    EXPECT_EQ(caps["supported_output_formats"].size(), 20u);
    EXPECT_EQ(caps["supported_output_formats"][1], "pdb-strict");
    const auto& species = caps["supported_ion_species"];
    EXPECT_NE(std::find(species.begin(), species.end(), "Na+"), species.end());
    const auto& salts = caps["supported_salt_names"];
    EXPECT_NE(std::find(salts.begin(), salts.end(), "nacl"), salts.end());
    EXPECT_EQ(caps, capabilities());
}

TEST(AgentEvents, LinesAndDigests) {
    // Event lines are compared as raw text, so the field order is part of the contract: event
    // comes first, then schema_version and run_id, which is not alphabetical.
    EXPECT_EQ(event_text(RunStarted{"r", 5}), R"({"event":"run_started","schema_version":"vorn-pack.agent.v1","run_id":"r","elapsed_ms":5})");
    // Empty eta and artifact drop their keys altogether instead of writing null.
    EXPECT_EQ(event_text(PhaseProgress{"r", "packing", 12.5f, 7, std::nullopt, std::nullopt}),
              R"({"event":"phase_progress","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"packing","progress_pct":12.5,"elapsed_ms":7})");
    // The division gives infinity, which JSON cannot express. The required progress_pct stays in
    // place as null, in contrast to the empty optionals above, whose keys vanish.
    EXPECT_EQ(event_text(PhaseProgress{"r", "p", 0.1f / 0.0f, 7, 9, "a.pdb"}),
              R"({"event":"phase_progress","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"p","progress_pct":null,"elapsed_ms":7,"eta_ms":9,"artifact":"a.pdb"})");
    EXPECT_EQ(event_text(PhaseCompleted{"r", "manifest", 3, "m.json"}),
              R"({"event":"phase_completed","schema_version":"vorn-pack.agent.v1","run_id":"r","phase":"manifest","elapsed_ms":3,"artifact":"m.json"})");
    // The envelope is built without a run id and so has no such key, although the event around it
    // carries its own. An io error maps to exit code 4, and the single error appears both as error
    // and in the errors list.
    const auto failed = shared_contract::error_to_envelope(std::nullopt, vorn_pack::PackError::io("disk"));
    EXPECT_EQ(event_text(RunFailed{"vorn-pack-run", 1, failed}),
              R"({"event":"run_failed","schema_version":"vorn-pack.agent.v1","run_id":"vorn-pack-run","elapsed_ms":1,"final_envelope":)"
              R"({"schema_version":"vorn-pack.agent.v1","status":"error","exit_code":4,"error":{"code":"E_OUTPUT_WRITE","message":"io error: disk",)"
              R"("severity":"error"},"errors":[{"code":"E_OUTPUT_WRITE","message":"io error: disk","severity":"error"}],"warnings":[]}})");

    // This is the well-known published SHA-256 result for "abc", so the hash is checked
    // independently of any request.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // std::get throws if the reader returned an error instead of a request, so a bad document ends
    // the test here.
    auto read = [](const json& doc) { return std::get<BuildRequest>(read_build_request(doc)); };
    json doc = example_request("solute_solvate");
    const BuildRequest with_id = read(doc);
    doc.erase("run_id");
    const BuildRequest without_id = read(doc);
    const std::string digest = hash_value(without_id);
    EXPECT_EQ(digest.size(), 64u);
    // The document is read a second time, so equal digests show that the hash depends on content
    // and not on the object. The next line shows that the run id is part of that content.
    EXPECT_EQ(digest, hash_value(read(doc)));
    EXPECT_NE(digest, hash_value(with_id));
    // The digest covers the compact text byte for byte; the pretty text of the same request hashes
    // differently, so a change of whitespace or field order in the compact writer changes the
    // digests.
    EXPECT_EQ(digest, sha256_hex(request_compact_text(without_id)));
    EXPECT_NE(digest, sha256_hex(shared_contract::to_pretty_text(without_id)));

    // Checked against sha256sum on the same bytes.
    const auto path = std::filesystem::temp_directory_path() / "vorn_pack_agent_digest.json";
    // No line feed is added, because one extra byte would change the digest the tool reports.
    std::ofstream(path) << request_compact_text(without_id);
    const std::string command = "sha256sum " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The tool prints 64 hexadecimal digits and then the file name, so reading 64 bytes takes the
    // digest alone. The zeroed extra byte keeps the buffer terminated.
    char buffer[65] = {};
    ASSERT_EQ(std::fread(buffer, 1, 64, pipe), 64u);
    pclose(pipe);
    EXPECT_EQ(std::string(buffer, 64), digest);
    EXPECT_EQ(file_digest(path.string()), "sha256:" + digest);
    // An unreadable path gives an empty result instead of an exception, while a present file gives
    // the digest behind a "sha256:" prefix.
    EXPECT_FALSE(file_digest((path.string() + ".missing")));
    std::filesystem::remove(path);
}

}  // namespace

}  // namespace agent_documents_test
