#include "vorn_common/ndjson_emitter.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace vorn_common {

namespace {
thread_local const NdjsonListener* listening = nullptr;
}  // namespace

NdjsonListener::NdjsonListener(Callback callback, void* context, bool echo) noexcept
    : callback_(callback), context_(context), echo_(echo), outer_(listening) {
    listening = this;
}

NdjsonListener::~NdjsonListener() { listening = outer_; }

const NdjsonListener* NdjsonListener::current() noexcept { return listening; }

void NdjsonEmitter::emit(const nlohmann::json& event) const noexcept {
    if (!enabled) return;
    std::string line;
    try {
        line = event.dump();
    } catch (...) {
        return;  // not serialisable (a string that is not UTF-8): the event is dropped
    }
    emit_line(line);
}

void NdjsonEmitter::emit_line(std::string_view line) const noexcept {
    if (!enabled) return;
    if (const NdjsonListener* listener = listening) {
        listener->hear(line);
        if (!listener->echo()) return;
    }
    std::string text;
    try {
        text.reserve(line.size() + 1);
        text.append(line);
        text += '\n';
    } catch (...) {
        return;  // no memory for the line: the event is dropped
    }
    // One write under the stream's lock, so no other output of the process splits the line.
    flockfile(stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

}  // namespace vorn_common
