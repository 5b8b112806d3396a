#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorn_common/ndjson_emitter.hpp"
#include "vorn_common/relative_path.hpp"

namespace {

using vorn_common::NdjsonEmitter;
using vorn_common::resolve_relative_path;

TEST(RelativePath, JoinsOntoTheDocumentFolder) {
    struct Case {
        const char* document;
        const char* reference;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/run/manifest.json", "coords/out.pdb", "/data/run/coords/out.pdb"},
        {"/data/run/manifest.json", "/tmp/x.pdb", "/tmp/x.pdb"},
        {"manifest.json", "out.pdb", "out.pdb"},
        {"manifest.json", "../out.pdb", "../out.pdb"},
        {"run/manifest.json", "../out.pdb", "run/../out.pdb"},
        {"/data/run/", "a.pdb", "/data/a.pdb"},
        {"/", "a.pdb", "./a.pdb"},
        {"", "a.pdb", "./a.pdb"},
        {"/m.json", "a.pdb", "/a.pdb"},
        {"d/m.json", "bad\xff.pdb", "d/bad\xef\xbf\xbd.pdb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(resolve_relative_path(c.document, c.reference), c.expected);
    }
}

TEST(NdjsonEmitter, WritesOneCompactLinePerEventOnStandardError) {
    const nlohmann::json event = {{"phase", "pack"}, {"event", "phase_started"}, {"n", 3}, {"x", {1.5, nullptr}}};
    testing::internal::CaptureStderr();
    NdjsonEmitter{true}.emit(event);
    NdjsonEmitter{false}.emit(event);
    NdjsonEmitter{true}.emit(nlohmann::json{{"bad", "\xff"}});  // not UTF-8: dropped
    NdjsonEmitter{true}.emit("done");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "{\"event\":\"phase_started\",\"n\":3,\"phase\":\"pack\",\"x\":[1.5,null]}\n\"done\"\n");
}

}  // namespace
