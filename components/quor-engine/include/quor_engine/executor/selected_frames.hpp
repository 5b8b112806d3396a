#pragma once
// Frames held in memory: one collected frame (SelectedFrame), its copy out of a frame chunk, and
// the reader that replays collected frames through the TrajReader interface, so that the run loop
// needs no special case for a caller-chosen list of frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"

namespace quor_engine::executor {

// One frame: coordinate rows exactly as the chunk held them, its time (absent when the chunk
// carried none), its box (kind none when the chunk carried none), and its velocities, forces and
// lambda when the chunk held them for this frame.
struct SelectedFrame {
    std::vector<quor_core::Row4> coords;
    std::optional<float> time;
    quor_core::FrameBox box;
    std::optional<std::vector<quor_core::Row3>> velocities;
    std::optional<std::vector<quor_core::Row3>> forces;
    std::optional<float> lambda;
};

// Copies frame `p` out of `chunk`. Throws TrajError (Invalid) when p is not below chunk.n_frames.
SelectedFrame extract_chunk_frame(const quor_core::FrameChunk& chunk, std::size_t p);

// Replays its frames in order, each frame once; the cursor only moves forward.
class SelectedFramesReader final : public quor_io::TrajReader {
public:
    // Throws TrajError (Mismatch) when a frame does not hold n_atoms rows.
    SelectedFramesReader(std::vector<SelectedFrame> frames, std::size_t n_atoms);

    std::size_t n_atoms() const override { return n_atoms_; }
    // The number of stored frames, wherever the cursor stands.
    std::optional<std::size_t> n_frames_hint() const override { return frames_.size(); }
    // Replays up to max(max_frames, 1) frames from the cursor; 0 at the end (builder untouched).
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override;
    // As the interface's default selected read, without the scratch copy of every atom: checks the
    // indices (Mismatch, nothing replayed), then replays only the listed atoms' rows.
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    quor_core::FrameChunkBuilder& out) override;

    std::size_t cursor() const noexcept { return cursor_; }
    const std::vector<SelectedFrame>& frames() const noexcept { return frames_; }

private:
    std::vector<SelectedFrame> frames_;
    std::size_t n_atoms_;
    std::size_t cursor_ = 0;
};

}  // namespace quor_engine::executor
