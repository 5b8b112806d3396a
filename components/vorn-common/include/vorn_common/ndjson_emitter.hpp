#pragma once
// Progress events of long-running tools: one compact JSON object per line on standard error, so
// that a supervising program can follow a run while standard output stays free. Every tool's
// events go through here: a record its contract wrote as compact text in declared key order
// (`emit_line`), or a generic value in its sorted key order (`emit`).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn_common {

struct NdjsonEmitter {
    bool enabled = false;

    // Writes the event as one compact JSON line (object keys in the value's own, sorted, order)
    // followed by a line feed, under the standard-error lock. Does nothing when disabled. An event
    // that cannot be serialised (a string that is not UTF-8) is dropped; no error ever reaches
    // the caller.
    void emit(const nlohmann::json& event) const noexcept;

    // Writes one ready compact line (without its line feed) and a line feed, in one write under
    // the standard-error lock, so that no other output of the process splits it. Does nothing
    // when disabled.
    void emit_line(std::string_view line) const noexcept;

};

}  // namespace vorn_common
