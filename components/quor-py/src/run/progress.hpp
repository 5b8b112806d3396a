#pragma once
// The progress display of one call (a plan's run(..., verbose=True), a tool's run with
// verbose=True): a tqdm bar on standard error where tqdm is installed, else one line on standard
// error, rewritten at most ten times a second. It only shows what has passed: the call computes
// the same with it and without it. Plans count frames; tools count the progress events they emit,
// the last one named beside the count.
//
// Showing runs Python code (tqdm's, or the write of sys.stderr), where the interpreter may run a
// signal handler. A handler that raises (KeyboardInterrupt) stops the call as the engine's own
// poll would (the error is kept aside and quor_core::Cancelled thrown); any other error of the
// display switches the display off and the call goes on.
#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_common/ndjson_emitter.hpp"

namespace quor_py {

class ProgressDisplay {
public:
    // `label` names the call ("PyRgPlan.run"); `total` the units (`unit`: frames, events) it
    // will pass, where known.
    ProgressDisplay(std::string label, std::optional<std::uint64_t> total, std::string unit = "frame");
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // `n` more units have passed.
    void advance(std::uint64_t n);
    // What is under way, shown beside the count from the next advance on (tqdm's postfix).
    void note(std::string text);
    // Closes the display after a call that returned; a signal handler that raises here stops the
    // call. (The destructor closes it quietly on the way out of a failed call.)
    void finish();

    // The display of the call running on this thread, or null.
    static ProgressDisplay* current() noexcept;

private:
    // Calls `method` of `target` with the arguments; false when the display is off from now on.
    bool call(PyObject* target, const char* method, PyObject* args);
    void write_line(bool last);

    std::string label_;
    std::optional<std::uint64_t> total_;
    std::string unit_;
    std::string note_;
    std::uint64_t done_ = 0;
    nanobind::object bar_;  // the tqdm bar, or none for the line
    bool on_ = true;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_line_{};
    ProgressDisplay* outer_ = nullptr;
};

// The display of a tool's run: every progress event the tool emits on this thread while it lives
// advances the display by one and names itself (its "event", and its "phase" when it has one).
// The events reach standard error only when `echo` (the caller's stream_ndjson). A signal handler
// that raises inside the display stops the tool at its next poll of the cancellation check, or
// at `finish` when none comes.
class EventDisplay {
public:
    EventDisplay(std::string label, bool echo);
    ~EventDisplay();
    EventDisplay(const EventDisplay&) = delete;
    EventDisplay& operator=(const EventDisplay&) = delete;

    // Closes the display after the tool returned; throws quor_core::Cancelled when the display
    // asked the tool to stop.
    void finish();

private:
    static void hear(void* self, std::string_view line) noexcept;
    ProgressDisplay display_;
    vorn_common::NdjsonListener listener_;
    bool stopped_ = false;
};

// The `verbose` keyword of a run method, taken out of the keyword arguments (a dict without it is
// returned, or the given handle when it was not there): Python's truth of the value; TypeError for
// anything but a bool or None.
struct VerboseArg {
    bool on = false;
    nanobind::object kwargs;
};
VerboseArg take_verbose(nanobind::handle kwargs);

}  // namespace quor_py
