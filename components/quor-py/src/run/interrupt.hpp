#pragma once
// A Ctrl-C (or any signal with a Python handler) reaches a plan run between two chunks: the reader
// a run goes through asks the interpreter for pending signals before each read, and a handler that
// raises ends the run with its exception (KeyboardInterrupt) instead of after the last frame.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quor_io/reader.hpp"

namespace quor_py {

// Runs the handlers of signals that arrived; throws their exception. Needs the interpreter lock.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nanobind::python_error();
}

class InterruptibleReader final : public quor_io::TrajReader {
public:
    explicit InterruptibleReader(quor_io::TrajReader& inner) : inner_(inner) {}
    std::size_t n_atoms() const override { return inner_.n_atoms(); }
    std::optional<std::size_t> n_frames_hint() const override { return inner_.n_frames_hint(); }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override {
        raise_pending_signals();
        return inner_.read_chunk(max_frames, out);
    }
    std::size_t skip_frames(std::size_t n) override {
        raise_pending_signals();
        return inner_.skip_frames(n);
    }
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    quor_core::FrameChunkBuilder& out) override {
        raise_pending_signals();
        return inner_.read_chunk_selected(max_frames, indices, out);
    }

private:
    quor_io::TrajReader& inner_;
};

}  // namespace quor_py
