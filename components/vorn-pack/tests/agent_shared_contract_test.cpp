/*
 * Pins the records in which a run reports its outcome: field paths turned into JSON pointers,
 * single errors and warnings, and the envelopes for failed and successful runs. to_error and
 * to_warning pass their path through the pointer conversion, and error_to_envelope picks the code
 * and exit code from the kind of PackError. Each record can be written as text, which keeps the
 * declared member order, or as a generic json value, which sorts its keys. Consumers may depend on
 * the exact text, so member order and omitted members are checked too.
 */
#include "vorn_pack/agent/shared_contract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace agent_shared_contract_test {

namespace {

using namespace vorn_pack::agent::shared_contract;
using vorn_pack::PackError;

TEST(JsonPointer, FieldPathsAndPointers) {
    // After trimming, input that starts with a slash is returned as it stands. Other input is
    // split at dots and brackets, empty segments are dropped, and each remaining one gets a
    // leading slash: components[0].source splits into components, 0 and source. Inside brackets a
    // dot does not split, and a closing bracket with no opening one is an ordinary character. In a
    // segment ~ becomes ~0 and / becomes ~1; done in two passes, ~ must come first, or the ~ of a
    // new ~1 would be escaped again. If no segment is left, there is no pointer.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"components[0].source", "/components/0/source"},
        {"environment.ions.salt", "/environment/ions/salt"},
        {"a[0]b", "/a/0/b"},
        {"a[x.y]", "/a/x.y"},
        {"a.b/c", "/a/b~1c"},
        {"m~n", "/m~0n"},
        {"  /environment/box \t", "/environment/box"},
        {"/a~b/c", "/a~b/c"},  // a pointer is neither checked nor escaped again
        {"a..b", "/a/b"},
        {"a[]", "/a"},
        {"a[1", "/a/1"},
        {"[0]", "/0"},
        {"x/~y", "/x~1~0y"},
        {"a]b", "/a]b"},
        {"components[0].count", "/components/0/count"},
        {" a b ", "/a b"},
        {"\u00a0a\u3000", "/a"},  // Unicode white space is trimmed too
        {".a.", "/a"},
        {".", std::nullopt},
        {"[]", std::nullopt},
        {"[", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(json_pointer(input), expected) << "input: " << input;
}

TEST(ErrorDetailRecord, ConstructorsAndWrittenForms) {
    const ErrorDetail root = to_error("E_CONFIG_VALIDATION", ".", "bad");
    // A lone dot has no segments, so the error has no path, and the written forms below leave the
    // key out instead of writing null.
    EXPECT_FALSE(root.path);
    EXPECT_EQ(root.severity, "error");
    EXPECT_EQ(to_compact_text(root), R"({"code":"E_CONFIG_VALIDATION","message":"bad","severity":"error"})");
    EXPECT_EQ(to_value(root), nlohmann::json::parse(R"({"code":"E_CONFIG_VALIDATION","message":"bad","severity":"error"})"));
    EXPECT_FALSE(to_error("E_X", "   ", "m").path);
    EXPECT_FALSE(to_error("E_X", std::nullopt, "m").path);

    const ErrorDetail w = to_warning("W_NOTE", "components[0].count", std::string("owned"));
    EXPECT_EQ(w.path, "/components/0/count");
    EXPECT_EQ(w.severity, "warning");
    EXPECT_EQ(to_error("E_X", "/environment/morphology/alignment_axis", "m").path, "/environment/morphology/alignment_axis");

    // Declared order in text, byte order in the generic value.
    EXPECT_EQ(to_compact_text(w), R"({"code":"W_NOTE","path":"/components/0/count","message":"owned","severity":"warning"})");
    EXPECT_EQ(to_value(w).dump(), R"({"code":"W_NOTE","message":"owned","path":"/components/0/count","severity":"warning"})");
    // Two spaces per level and no line break at the end.
    EXPECT_EQ(to_pretty_text(w),
              "{\n  \"code\": \"W_NOTE\",\n  \"path\": \"/components/0/count\",\n  \"message\": \"owned\",\n"
              "  \"severity\": \"warning\"\n}");
}

TEST(RunEnvelopes, ErrorToEnvelopeByKind) {
    struct Case {
        PackError error;
        const char* code;
        int exit_code;
        const char* message;
    };
    // The kind decides both numbers and prefix: parse and invalid errors count as configuration
    // faults with exit code 2, while placement and io errors end with 4. The message is the kind's
    // prefix followed by the given text.
    const std::vector<Case> cases = {
        {PackError::placement("no room"), "E_RUNTIME_EXEC", 4, "placement failed: no room"},
        {PackError::io("disk full"), "E_OUTPUT_WRITE", 4, "io error: disk full"},
        {PackError::parse("bad line"), "E_CONFIG_VALIDATION", 2, "parse error: bad line"},
        {PackError::invalid("tolerance"), "E_CONFIG_VALIDATION", 2, "invalid config: tolerance"},
    };
    for (const auto& c : cases) {
        const RunErrorEnvelope env = error_to_envelope(std::string("run-1"), c.error);
        EXPECT_EQ(env.run_id, "run-1");
        EXPECT_EQ(env.exit_code, c.exit_code);
        EXPECT_EQ(env.error.code, c.code);
        EXPECT_EQ(env.error.message, c.message);
        EXPECT_FALSE(env.error.path);
        // Stops the test before errors[0] is read from an empty list.
        ASSERT_EQ(env.errors.size(), 1u);
        EXPECT_EQ(env.errors[0], env.error);
        EXPECT_TRUE(env.warnings.empty());
    }
    const RunErrorEnvelope anonymous = error_to_envelope(std::nullopt, PackError::io("x"));
    const std::string text = to_compact_text(anonymous);
    // Without a run id the envelope omits the key, unlike a written build request, which has
    // "run_id":null.
    EXPECT_EQ(text.find("run_id"), std::string::npos);
    EXPECT_EQ(text.rfind("{\"schema_version\":\"vorn-pack.agent.v1\",\"status\":\"error\",\"exit_code\":4,", 0), 0u) << text;
    EXPECT_NE(text.find("\"warnings\":[]"), std::string::npos);
    const nlohmann::json value = to_value(anonymous);
    EXPECT_FALSE(value.contains("run_id"));
    // In the generic value "error" sorts first, although the text form starts with schema_version.
    EXPECT_EQ(value.begin().key(), "error");
}

TEST(RunEnvelopes, SuccessForms) {
    RunSuccessEnvelope env;
    env.output_dir = "out";
    // The third artifact, md_package, is unset here and must be missing from the text below; it is
    // set near the end to show that it then appears.
    env.artifacts = {"out/system.pdb", "out/manifest.json", std::nullopt};
    env.summary.component_count = 3;
    env.summary.total_atoms = 30;
    env.summary.water_count = 8;
    // Given with Na+ first but written with Cl- first, because the counts come out sorted by name.
    env.summary.ion_counts = {{"Na+", 1}, {"Cl-", 1}};
    env.manifest_path = "out/manifest.json";
    // schema_version and status were never assigned above, so they come from the envelope's
    // defaults. run_id is still unset and therefore absent.
    EXPECT_EQ(to_compact_text(env),
              R"({"schema_version":"vorn-pack.agent.v1","status":"ok","output_dir":"out",)"
              R"("artifacts":{"coordinates":"out/system.pdb","manifest":"out/manifest.json"},)"
              R"("summary":{"component_count":3,"total_atoms":30,"water_count":8,"ion_counts":{"Cl-":1,"Na+":1}},)"
              R"("manifest_path":"out/manifest.json","warnings":[]})");
    env.run_id = "abc";
    std::vector<std::string> keys;
    for (const auto& item : to_value(env).items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"artifacts", "manifest_path", "output_dir", "run_id", "schema_version", "status",
                                              "summary", "warnings"}));
    env.artifacts.md_package = "out/system.md-ready.json";
    EXPECT_EQ(to_value(env)["artifacts"]["md_package"], "out/system.md-ready.json");
    EXPECT_EQ(to_value(OneOrManyStrings{std::string("a")}), "a");
    EXPECT_EQ(to_value(OneOrManyStrings{std::vector<std::string>{"a", "b"}}), nlohmann::json::parse(R"(["a","b"])"));
}

}  // namespace

}  // namespace agent_shared_contract_test
