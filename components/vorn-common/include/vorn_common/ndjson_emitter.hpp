#pragma once
// Progress events of long-running tools: one compact JSON object per line on standard error, so
// that a supervising program can follow a run while standard output stays free. Every tool's
// events go through here: a record its contract wrote as compact text in declared key order
// (`emit_line`), or a generic value in its sorted key order (`emit`).
//
// A host that shows a run's progress itself (the Python module's progress display) installs an
// `NdjsonListener` on the thread that runs the tool: every event emitted there goes to the listener
// first, and to standard error only when the listener lets it through.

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

// Receives the events emitted on the thread that made it, for as long as it lives (listeners nest:
// the innermost one hears). `echo` says whether each event is still written to standard error.
class NdjsonListener {
public:
    using Callback = void (*)(void* context, std::string_view line) noexcept;
    NdjsonListener(Callback callback, void* context, bool echo) noexcept;
    ~NdjsonListener();
    NdjsonListener(const NdjsonListener&) = delete;
    NdjsonListener& operator=(const NdjsonListener&) = delete;

    // The listener of the calling thread, or null.
    static const NdjsonListener* current() noexcept;
    void hear(std::string_view line) const noexcept { callback_(context_, line); }
    bool echo() const noexcept { return echo_; }

private:
    Callback callback_;
    void* context_;
    bool echo_;
    const NdjsonListener* outer_;
};

}  // namespace vorn_common
