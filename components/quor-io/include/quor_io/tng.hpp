#pragma once
// TNG trajectories, read and written through the TNG library (tng_io). The reader converts lengths
// and velocities with the file's distance unit (10^(exponent + 10) to ångström) and prefers the
// per-frame time block earlier versions of this system wrote ("VORN_FRAME_TIME_PS", picoseconds)
// over the library's frame times (seconds). The writer declares nanometres, keeps each frame's time
// as its frame set's time, and stays open across flushes.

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

class TngReader final : public TrajReader {
public:
    // Opens the file and reads its particle count, frame count, distance unit, a box that holds
    // for every frame (if any) and the per-frame times. Throws TrajError.
    static std::unique_ptr<TngReader> open(const std::filesystem::path& path);
    ~TngReader() override;
    TngReader(const TngReader&) = delete;
    TngReader& operator=(const TngReader&) = delete;

    std::size_t n_atoms() const override;
    // The library's frame count, when it reports one.
    std::optional<std::size_t> n_frames_hint() const override;
    // A frame limit of 0 reads nothing.
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Passes over up to n frames without converting them.
    std::size_t skip_frames(std::size_t n) override;
    // Opens the path again and starts at frame 0; the old state is kept when that fails.
    void reset() override;

    struct State;

private:
    explicit TngReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class TngWriter final : public TrajWriter {
public:
    // Creates the file for frames of n_atoms atoms (at least 1) and declares its settings.
    // Throws TrajError.
    static std::unique_ptr<TngWriter> create(const std::filesystem::path& path, std::size_t n_atoms);
    ~TngWriter();
    TngWriter(const TngWriter&) = delete;
    TngWriter& operator=(const TngWriter&) = delete;

    // The coordinates, cell, step, time, velocities and forces.
    void write_frame(const WriterFrame& f) override {
        write_frame(f.coords, f.box, f.step, f.time, f.velocities, f.forces);
    }
    // Appends one frame (ångström, ps, Å/ps; forces are written as given), numbered by its step:
    // steps must grow, after the second frame by at least the step between the first two, which
    // becomes the file's write interval (a frame is held back until then, or until flush). A frame
    // without time is stamped with its step. Checks happen before anything is written.
    void write_frame(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                     std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                     std::optional<std::span<const Row3>> forces);
    // Writes every frame so far to the file, leaving it complete and readable; the writer takes
    // further frames. Throws TrajError.
    void flush() override;

    std::size_t n_atoms() const noexcept;

    struct State;

private:
    explicit TngWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quor_io
