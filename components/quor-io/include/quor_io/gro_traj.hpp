#pragma once
// GRO trajectories: GRO frames (title, atom count, fixed-layout atom lines, box line) written one
// after another. Lengths in the file are nanometres and velocities nanometres per picosecond;
// inside the system they are ångström and ångström per picosecond. Times are picoseconds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

using quor_core::Row3;

class GroTrajReader final : public TrajReader {
public:
    // Opens the file and parses its first frame, which fixes the atom count. Throws TrajError.
    static std::unique_ptr<GroTrajReader> open(const std::filesystem::path& path);
    ~GroTrajReader() override;
    GroTrajReader(const GroTrajReader&) = delete;
    GroTrajReader& operator=(const GroTrajReader&) = delete;

    std::size_t n_atoms() const override;
    // Always absent: the frame count is known only once the file has been read through.
    std::optional<std::size_t> n_frames_hint() const override;
    // The frames left to read, from the bytes left over the first frame's (absent for a compressed
    // file): room for the frames.
    std::optional<std::size_t> n_frames_estimate() const override;
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Opens the path again; the old state is kept when that fails. Throws TrajError.
    void reset() override;

    struct State;

private:
    explicit GroTrajReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class GroTrajWriter final : public TrajWriter {
public:
    // Creates or truncates the file for frames of n_atoms atoms (at least 1). Throws TrajError.
    static std::unique_ptr<GroTrajWriter> create(const std::filesystem::path& path, std::size_t n_atoms);
    ~GroTrajWriter();
    GroTrajWriter(const GroTrajWriter&) = delete;
    GroTrajWriter& operator=(const GroTrajWriter&) = delete;

    // The coordinates, cell, step, time and velocities.
    void write_frame(const WriterFrame& f) override { write_frame(f.coords, f.box, f.step, f.time, f.velocities); }
    // Appends one frame (ångström, ps, Å/ps). A frame without time is titled with its step.
    // Count checks happen before anything is written, and so does the refusal (Invalid "... exceeds
    // fixed-column width") of a coordinate, velocity or box value, in nm, that its column cannot
    // hold. Throws TrajError.
    void write_frame(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                     std::optional<float> time, std::optional<std::span<const Row3>> velocities);
    void flush() override;

    std::size_t n_atoms() const noexcept;

    struct State;

private:
    explicit GroTrajWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quor_io
