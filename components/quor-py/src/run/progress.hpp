#pragma once
// The progress display of one call (a plan's run(..., verbose=True)): a tqdm bar on standard
// error where tqdm is installed, else one line on standard error, rewritten at most ten times a
// second. It only shows what has passed: the call computes the same with it and without it.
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

namespace quor_py {

class ProgressDisplay {
public:
    // `label` names the call ("PyRgPlan.run"); `total` the frames it will pass, where known.
    ProgressDisplay(std::string label, std::optional<std::uint64_t> total);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // `n` more frames have passed.
    void advance(std::uint64_t n);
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
    std::uint64_t done_ = 0;
    nanobind::object bar_;  // the tqdm bar, or none for the line
    bool on_ = true;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_line_{};
    ProgressDisplay* outer_ = nullptr;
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
