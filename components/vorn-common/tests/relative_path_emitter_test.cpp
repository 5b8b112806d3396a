/*
 * Checks two helpers as black boxes: one turns paths to and from a form relative to a document's
 * folder, the other writes events to standard error as one JSON text per line. The path tests run
 * tables of cases, and the second feeds each written path back through the joining function to
 * prove the two agree. The emitter tests capture standard error, emit a mix of accepted, refused
 * and disabled events, then compare the whole captured text, so a stray or missing line fails
 * them. The last one also follows events into listeners, whose reach depends on scope and thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/ndjson_emitter.hpp"
#include "vorn_common/relative_path.hpp"
#include "vorn_common/record_policies.hpp"

namespace relative_path_emitter_test {

namespace {

using vorn_common::NdjsonEmitter;
using vorn_common::relative_to_document;
using vorn_common::resolve_relative_path;

TEST(RelativePath, JoinsOntoTheDocumentFolder) {
    struct Case {
        const char* document;
        const char* reference;
        const char* expected;
    };
    // The join works on the text alone: ".." stays in "run/../out.pdb", and an absolute reference
    // replaces the folder. A trailing slash does not make the last name a folder, so "/data/run/"
    // yields "/data/a.pdb". A document without a parent, "/" or "", gives "./", and a byte that is
    // not UTF-8 becomes the three-byte replacement character.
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

TEST(RelativePath, WritesPathsRelativeToTheDocumentFolder) {
    // Two rows depend on where the test runs, so their texts are built from the working directory.
    const std::string here = std::filesystem::current_path().string();
    struct Case {
        std::string document;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"out/m.json", "out/peg.pdb", "peg.pdb"},
        {"out/m.json", "out/sub/peg.pdb", "sub/peg.pdb"},
        {"out/m.json", "data/bundle.json", "../data/bundle.json"},
        {"out/m.json", "./out/../out/peg.pdb", "peg.pdb"},
        {"a/b/m.json", "out/m.json", "../../out/m.json"},
        {"out/m.json", "/abs/peg.pdb", "/abs/peg.pdb"},
        {"m.json", "out/peg.pdb", "out/peg.pdb"},      // beside the run: unchanged
        {"m.json", "./x/../peg.pdb", "./x/../peg.pdb"},
        {"out/m.json", "", ""},
        {here + "/out/m.json", "out/peg.pdb", "peg.pdb"},  // an absolute document, a relative path
        {"/elsewhere/m.json", "peg.pdb", (std::filesystem::path("..") / std::filesystem::path(here).relative_path() / "peg.pdb").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document + " " + c.path);
        const std::string written = relative_to_document(c.document, c.path);
        EXPECT_EQ(written, c.expected);
        // A reader that joins the written path onto the document's folder finds the same file.
        if (!c.path.empty()) {
            // Both sides are made absolute and normalized by text, so "out/../data/bundle.json"
            // equals "data/bundle.json" and none of the files has to exist.
            EXPECT_EQ(std::filesystem::absolute(resolve_relative_path(c.document, written)).lexically_normal(),
                      std::filesystem::absolute(c.path).lexically_normal());
        }
    }
}

TEST(NdjsonEmitter, WritesOneCompactLinePerEventOnStandardError) {
    // The library's default object sorts its keys, which is why "event" comes out first although
    // "phase" is listed first.
    const nlohmann::json event = {{"phase", "pack"}, {"event", "phase_started"}, {"n", 3}, {"x", {1.5, nullptr}}};
    testing::internal::CaptureStderr();
    NdjsonEmitter{true}.emit(event);
    NdjsonEmitter{false}.emit(event);
    NdjsonEmitter{true}.emit(nlohmann::json{{"bad", "\xff"}});  // not UTF-8: dropped
    NdjsonEmitter{true}.emit("done");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "{\"event\":\"phase_started\",\"n\":3,\"phase\":\"pack\",\"x\":[1.5,null]}\n\"done\"\n");
}

struct Tick {
    std::string event = "tick";
    float value = 0.0f;
    std::optional<std::string> note;
};

// An absent note is left out of the line altogether, not written as null.
VORN_RECORD_DESCRIPTION(vorn_common::plain_record, Tick,
            vorn_common::required_field("event", &R::event), vorn_common::required_field("value", &R::value),
            vorn_common::optional_field("note", &R::note))

// A described record goes out as one line in its declared key order, its floats in the form the
// caller names; one that cannot be written is reported and nothing of it reaches the stream.
TEST(NdjsonEmitter, WritesDescribedRecordsInTheirKeyOrderAndFloatForm) {
    using vorn_common::FloatText;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NdjsonEmitter{true}.emit_record(Tick{"tick", 0.1f, "a\nb"}, FloatText::PlainF32));
    // Without a named form the float is widened to double first, so 0.1f shows the digits
    // 0.10000000149011612.
    EXPECT_TRUE(NdjsonEmitter{true}.emit_record(Tick{"tick", 0.1f, std::nullopt}));
    EXPECT_TRUE(NdjsonEmitter{true}.emit_record(Tick{"tick", 1.5e-7f, std::nullopt}, FloatText::Generic));
    EXPECT_TRUE(NdjsonEmitter{true}.emit_record(Tick{"tick", 4.0f, std::nullopt}, FloatText::Generic));
    EXPECT_FALSE(NdjsonEmitter{true}.emit_record(Tick{"tick", std::nanf(""), std::nullopt}));
    EXPECT_FALSE(NdjsonEmitter{true}.emit_record(Tick{"\xff", 1.0f, std::nullopt}));
    // False reports a record that could not be written; a disabled emitter has nothing to report
    // and returns true.
    EXPECT_TRUE(NdjsonEmitter{false}.emit_record(Tick{}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "{\"event\":\"tick\",\"value\":0.1,\"note\":\"a\\nb\"}\n"
              "{\"event\":\"tick\",\"value\":0.10000000149011612}\n"
              "{\"event\":\"tick\",\"value\":1.500000053056283e-07}\n"
              "{\"event\":\"tick\",\"value\":4.0}\n");
}

// A listener hears the events of its own thread, innermost first, and lets them through to
// standard error only when it echoes; a disabled emitter tells it nothing.
TEST(NdjsonEmitter, ListenersHearTheirThreadsEventsAndEchoThemWhenAsked) {
    struct Heard {
        std::vector<std::string> lines;
        // The listener takes a plain function and an untyped pointer, so self must point to a
        // Heard. The line is copied because the view does not own its text.
        static void add(void* self, std::string_view line) noexcept {
            static_cast<Heard*>(self)->lines.emplace_back(line);
        }
    };
    // Declared ahead of the listeners, which hold their addresses, so both outlive them.
    Heard outer, inner;
    testing::internal::CaptureStderr();
    {
        vorn_common::NdjsonListener quiet(&Heard::add, &outer, false);
        NdjsonEmitter{true}.emit_line("{\"event\":\"a\"}");
        {
            // While this one is in scope it alone hears the thread's events: "b" reaches inner and
            // standard error, but not outer.
            vorn_common::NdjsonListener echoing(&Heard::add, &inner, true);
            NdjsonEmitter{true}.emit_line("{\"event\":\"b\"}");
            NdjsonEmitter{false}.emit_line("{\"event\":\"off\"}");
            // A new thread starts with no listener, so its line goes straight to standard error.
            // Joining here fixes its place before "d" in the captured text.
            std::thread([&] {
                EXPECT_EQ(vorn_common::NdjsonListener::current(), nullptr);
                NdjsonEmitter{true}.emit_line("{\"event\":\"elsewhere\"}");
            }).join();
        }
        // With the inner scope closed the quiet listener is current again, and it hears events
        // from emit as well as from emit_line.
        NdjsonEmitter{true}.emit(nlohmann::json{{"event", "c"}});
    }
    EXPECT_EQ(vorn_common::NdjsonListener::current(), nullptr);
    NdjsonEmitter{true}.emit_line("{\"event\":\"d\"}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "{\"event\":\"b\"}\n{\"event\":\"elsewhere\"}\n{\"event\":\"d\"}\n");
    EXPECT_EQ(outer.lines, (std::vector<std::string>{"{\"event\":\"a\"}", "{\"event\":\"c\"}"}));
    EXPECT_EQ(inner.lines, (std::vector<std::string>{"{\"event\":\"b\"}"}));
}

}  // namespace

}  // namespace relative_path_emitter_test
