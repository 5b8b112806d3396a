#pragma once
// Progress events of long-running tools: one compact JSON object per line on standard error, so
// that a supervising program can follow a run while standard output stays free. Every tool's
// event is a described record (vorn_common/record.hpp) sent here by `emit_record`: written as
// compact text in the order its description gives its keys, numbers in the float text form the
// tool's readers know.
//
// A host that shows a run's progress itself (the Python module's progress display) installs an
// `NdjsonListener` on the thread that runs the tool: every event emitted there goes to the listener
// first, and to standard error only when the listener lets it through.

#include "vorn_common/record.hpp"

#include <string>
#include <string_view>

namespace vorn_common {

struct NdjsonEmitter {
    bool enabled = false;

    // Writes the described record `event` as one compact line (keys in the order of its
    // description, floats in the form `floats`) and a line feed, as `emit_line` does. False, and
    // nothing written, when the record cannot be written (a NaN where a number is required, text
    // that is not UTF-8); no error ever reaches the caller. Does nothing when disabled.
    template <class R, class C = JsonCodec<R>>
    bool emit_record(const R& event, FloatText floats = FloatText::Plain) const noexcept {
        if (!enabled) return true;
        std::string line;
        try {
            line = write_json_text<R, C>(event, false, floats, 128);
        } catch (...) {
            return false;
        }
        emit_line(line);
        return true;
    }

    // Writes a generic value as one compact JSON line (object keys in the value's own, sorted,
    // order) and a line feed, under the standard-error lock. Does nothing when disabled. A value
    // that cannot be serialised (a string that is not UTF-8) is dropped.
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
