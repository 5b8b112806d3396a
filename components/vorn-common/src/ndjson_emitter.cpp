#include "vorn_common/ndjson_emitter.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace vorn_common {

void NdjsonEmitter::emit(const nlohmann::json& event) const noexcept {
    if (!enabled) return;
    std::string line;
    try {
        line = event.dump();
        line += '\n';
    } catch (...) {
        return;  // not serialisable (a string that is not UTF-8): the event is dropped
    }
    // One write under the stream's lock, so no other output of the process splits the line.
    flockfile(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

}  // namespace vorn_common
