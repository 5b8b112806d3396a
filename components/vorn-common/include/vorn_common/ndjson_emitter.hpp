#pragma once
// Progress events of long-running tools: one compact JSON object per line on standard error, so
// that a supervising program can follow a run while standard output stays free.

#include <nlohmann/json_fwd.hpp>

namespace vorn_common {

struct NdjsonEmitter {
    bool enabled = false;

    // Writes the event as one compact JSON line (object keys in the value's own, sorted, order)
    // followed by a line feed, under the standard-error lock. Does nothing when disabled. An event
    // that cannot be serialised (a string that is not UTF-8) is dropped; no error ever reaches
    // the caller.
    void emit(const nlohmann::json& event) const noexcept;
};

}  // namespace vorn_common
