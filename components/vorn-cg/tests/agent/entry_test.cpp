// The coarse-grained agent's run entry point (documents, exit codes, event lines) and the source
// hand-off resolution from manifests.
#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_test_support.hpp"
#include "vorn_cg/agent/entry.hpp"
#include "vorn_cg/agent/validation/source.hpp"
#include "vorn_cg/error.hpp"

namespace agent_entry_test {

namespace {

namespace ag = vorn_cg::agent;
using nlohmann::json;

std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last line feed";
    return out;
}

TEST(CgAgentEntry, RejectedRequestsAnswerWithoutEvents) {
    const struct {
        std::string text, message;
    } cases[] = {
        {"x", "invalid JSON request: expected value at line 1 column 1"},
        {R"({"name": "n", "smiles": "CCO", "schema_version": "v0"})", "schema_version must be vorn-cg.agent.v1, got v0"},
        {R"({"name": "n"})", "request requires one of smiles, repeat_smiles, source, or trajectory_source with mapping.mode=ndx"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const auto [code, doc] = ag::run_request_json(c.text, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
        EXPECT_EQ(code, 2);
        EXPECT_EQ(keys(doc), (std::vector<std::string>{"error", "exit_code", "schema_version", "status"}));
        EXPECT_EQ(doc["exit_code"], 2);
        EXPECT_EQ(doc["status"], "error");
        EXPECT_EQ(doc["schema_version"], "vorn-cg.agent.v1");
        EXPECT_EQ(keys(doc["error"]), (std::vector<std::string>{"code", "message"}));
        EXPECT_EQ(doc["error"]["code"], "vorn_cg.invalid_request");
        EXPECT_TRUE(doc["error"]["message"].get<std::string>().starts_with(c.message)) << doc.dump();
    }
}

TEST(CgAgentEntry, RunFailureWritesStartedThenError) {
    // A molecule without heavy atoms: a valid request whose mapping gives no bead, refused by the run.
    quor_test::TempDir dir("cg_agent_entry");
    const json request = {{"name", "ring \xc3\xa9"}, {"smiles", "[H][H]"}, {"output", {{"out_dir", (dir / "out").string()}}}};
    testing::internal::CaptureStderr();
    const auto [code, doc] = ag::run_request_json(request.dump(), true);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, 1) << doc.dump();
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"elapsed_ms", "error", "exit_code", "name", "schema_version", "status"}));
    EXPECT_EQ(doc["exit_code"], 1);
    EXPECT_EQ(doc["name"], "ring \xc3\xa9");
    EXPECT_EQ(doc["error"]["code"], "vorn_cg.run_failed");
    EXPECT_TRUE(doc["elapsed_ms"].is_number_unsigned());
    const auto got = lines(err);
    ASSERT_EQ(got.size(), 2u) << err;
    EXPECT_EQ(got[0], R"({"schema_version":"vorn-cg.agent.v1","event":"operation_started","message":"mapping molecule","name":"ring )"
                      "\xc3\xa9\"}");
    const auto error_event = json::parse(got[1]);
    EXPECT_EQ(error_event["event"], "error");
    EXPECT_EQ(error_event["message"], doc["error"]["message"]);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ag::run_request_json(request.dump(), false).first, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CgAgentEntry, EventLineStaysOneLine) {
    testing::internal::CaptureStderr();
    ag::emit_event(true, "error", "first\nsecond\t\"q\" \\ \x01 \xc3\xa9", "n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "{\"schema_version\":\"vorn-cg.agent.v1\",\"event\":\"error\",\"message\":\"first\\nsecond\\t\\\"q\\\" \\\\ "
              "\\u0001 \xc3\xa9\",\"name\":\"n\"}\n");
    testing::internal::CaptureStderr();
    ag::emit_event(false, "error", "m", "n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CgAgentHandoff, ManifestPointersInOrder) {
    const struct {
        const char* manifest;
        std::optional<std::string> coordinates;
    } cases[] = {
        {R"({"artifacts": {"coordinates": {"path": "a.pdb", "format": "pdb"}}})", "a.pdb"},
        {R"({"md_ready_handoff": {"coordinates": "m.pdb"}})", "m.pdb"},
        {R"({"artifacts": {"coordinates": 3}, "artifact_paths": {"coordinates": "p.pdb"}})", "p.pdb"},
        {R"({"artifacts": {"coordinates": {"path": 1}}, "md_ready_handoff": {"coordinates": {"path": "h.pdb"}}})", "h.pdb"},
        // A pack manifest: its written coordinates under "outputs", the last pointer.
        {R"({"outputs": {"coordinates": "/w/system.pdb", "manifest": "/w/m.json"}})", "/w/system.pdb"},
        {R"({"outputs": {"coordinates": "o.pdb"}, "md_ready_handoff": {"coordinates": "h.pdb"}})", "h.pdb"},
        {R"({"artifacts": ["coordinates"], "coordinates": "top.pdb"})", std::nullopt},
        {R"([1, 2])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ag::manifest_artifact_path(json::parse(c.manifest), "coordinates"), c.coordinates) << c.manifest;
}

TEST(CgAgentHandoff, RelativePathsFollowTheManifest) {
    EXPECT_EQ(ag::resolve_relative_manifest_path("runs/a/m.json", "c.pdb"), "runs/a/c.pdb");
    EXPECT_EQ(ag::resolve_relative_manifest_path("runs/a/m.json", "/abs/c.pdb"), "/abs/c.pdb");
    EXPECT_EQ(ag::resolve_relative_manifest_path("m.json", "c.pdb"), "c.pdb");
    EXPECT_EQ(ag::resolve_relative_manifest_path(std::nullopt, "c.pdb"), "c.pdb");

    quor_test::TempDir dir("cg_agent_handoff");
    const auto manifest = dir.file("build/m.json", R"({"artifacts": {"coordinates": "poly.pdb", "topology": "poly.prmtop"},
        "md_ready_handoff": {"trajectory": {"path": "/data/t.xtc"}}})");
    ag::CgSource source;
    source.kind = "source_manifest";
    source.path = manifest.string();
    source.topology = "other.top";  // explicit, relative: joined to the manifest's folder as well
    source.format = "pdb";
    source.topology_format = "top";
    const auto handoff = ag::resolve_source_handoff(source);
    EXPECT_EQ(handoff.coordinates, (dir / "build/poly.pdb").string());
    EXPECT_EQ(handoff.topology, (dir / "build/other.top").string());
    EXPECT_EQ(handoff.trajectory, "/data/t.xtc");
    EXPECT_EQ(handoff.format, "pdb");
    EXPECT_EQ(handoff.topology_format, "top");

    // An unreadable manifest counts as none; when no coordinates are found its fault is named.
    source.path = dir.file("bad.json", "{no").string();
    source.topology.reset();
    for (const auto& [text, fault] : {std::pair<std::string, std::string>{"{no", " is not a JSON manifest: parse error at line 1, column 3"},
                                      {" \n", " is empty, not a JSON manifest"}}) {
        source.path = dir.file("bad.json", text).string();
        try {
            ag::resolve_source_handoff(source);
            ADD_FAILURE() << "no coordinates";
        } catch (const vorn_cg::CgError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("source coordinates are required for source-driven CG execution "
                                                          "(source.path: " + *source.path + fault))
                << e.what();
        }
    }
    source.coordinates = "x.gro";
    EXPECT_EQ(ag::resolve_source_handoff(source).coordinates, (dir / "x.gro").string());
}

}  // namespace

}  // namespace agent_entry_test
