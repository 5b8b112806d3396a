#pragma once
// Ctrl-C (or any signal with a Python handler) during a call into the module. The module installs
// the engine's cancellation check (quor_core/cancel.hpp): when a long loop polls it, the check runs
// the handlers of signals that arrived, on the calling thread, which holds the interpreter lock;
// a handler that raises makes the engine throw quor_core::Cancelled, and the handler's exception
// (KeyboardInterrupt) is kept aside until the call returns to Python, where it is raised again.
// Between the two nothing sees a pending Python error: destructors and clean-up run as on any
// failure, and outputs staged by a tool are removed.
//
// Plan runs also poll before every chunk they read, through InterruptibleReader, which also hands
// the first frame it reads to the whole-molecule check of the run (whole_check.hpp), if any.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quor_core/cancel.hpp"
#include "quor_io/reader.hpp"
#include "run/whole_check.hpp"

namespace quor_py {

// Installs the cancellation check and the translation of quor_core::Cancelled into the exception
// of the signal handler that asked to stop. Called once, when the module is built.
void register_interrupts();

// Keeps the interpreter's pending error (one a signal handler raised inside Python code the module
// called) as the reason of a stop, and throws quor_core::Cancelled: the call ends as on any poll
// that asked it to stop, and the error is raised when it returns to Python.
[[noreturn]] void stop_with_pending_error();

// Code that cannot throw (a tool's event listener) asks, after stop_with_pending_error, that the
// work stop at its next poll on this thread; take_stop_request clears the request and says whether
// one was left.
void ask_to_stop_at_next_poll() noexcept;
bool take_stop_request() noexcept;

class InterruptibleReader final : public quor_io::TrajReader {
public:
    explicit InterruptibleReader(quor_io::TrajReader& inner) : inner_(inner) {}
    std::size_t n_atoms() const override { return inner_.n_atoms(); }
    std::optional<std::size_t> n_frames_hint() const override { return inner_.n_frames_hint(); }
    std::optional<std::size_t> n_frames_estimate() const override { return inner_.n_frames_estimate(); }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override {
        quor_core::poll_cancel();
        if (WholeCheck* check = pending_whole_check())
            return count(check->first_read(out, {}, [&] { return inner_.read_chunk(max_frames, out); }));
        return count(inner_.read_chunk(max_frames, out));
    }
    std::size_t skip_frames(std::size_t n) override {
        quor_core::poll_cancel();
        return count(inner_.skip_frames(n));
    }
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    quor_core::FrameChunkBuilder& out) override {
        quor_core::poll_cancel();
        if (WholeCheck* check = pending_whole_check()) {
            // A plan whose own atoms cannot show the cut has its first frame read whole and looked
            // at (through read_chunk), then cut down to its atoms.
            if (check->wants_whole_frame())
                return default_read_chunk_selected(1, indices, out);
            return count(check->first_read(out, indices, [&] { return inner_.read_chunk_selected(max_frames, indices, out); }));
        }
        return count(inner_.read_chunk_selected(max_frames, indices, out));
    }
    quor_core::CellsReadAsNone take_cells_read_as_none() override { return inner_.take_cells_read_as_none(); }
    // Frames read or skipped through this reader.
    std::uint64_t frames_passed() const noexcept { return frames_; }

private:
    std::size_t count(std::size_t n) noexcept {
        frames_ += n;
        return n;
    }
    quor_io::TrajReader& inner_;
    std::uint64_t frames_ = 0;
};

}  // namespace quor_py
