#include "vorn_common/ndjson_emitter.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace vorn_common {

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
