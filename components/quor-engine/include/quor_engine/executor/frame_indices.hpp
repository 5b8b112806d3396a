#pragma once
// Frame indices as callers give them (any order, repeats, negative values counting from the end)
// and the frame numbers the selected-frame execution works with.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quor_core/error.hpp"

namespace quor_engine::executor {

// Frame numbers below n_frames in input order: a negative index i stands for n_frames + i; indices
// that fall outside the trajectory are dropped without report.
std::vector<std::uint64_t> normalize_frame_indices(std::vector<std::int64_t> indices, std::uint64_t n_frames);

// The refusal of a frame index the trajectory does not have: Invalid "frame index {index} is out of
// range: the trajectory has {n_frames} frames", the frames counted from where the reader stood.
// A caller that knows how many frames lay behind the reader says so (frame_out_of_range_text).
class FrameOutOfRange : public quor_core::TrajError {
public:
    FrameOutOfRange(std::int64_t index, std::uint64_t n_frames);
    std::int64_t index() const noexcept { return index_; }
    std::uint64_t n_frames() const noexcept { return n_frames_; }

private:
    std::int64_t index_;
    std::uint64_t n_frames_;
};

// The refusal's text: with no frame behind the reader, the trajectory's frames; with `behind`
// frames read before, the frames left after them, that indices count from there, and the rewind.
std::string frame_out_of_range_text(std::int64_t index, std::uint64_t n_frames, std::uint64_t behind);

// Throws FrameOutOfRange, for a run asked for a frame the trajectory does not have.
[[noreturn]] void throw_frame_out_of_range(std::int64_t index, std::uint64_t n_frames);

// Whether `frames` is exactly 0, 1, ..., k - 1 (the empty list included).
bool is_contiguous_prefix(std::span<const std::uint64_t> frames) noexcept;

// Whether `frames` is exactly a, a + 1, ..., a + k - 1 for some a (a block of a trajectory; not empty).
bool is_contiguous_run(std::span<const std::uint64_t> frames) noexcept;

}  // namespace quor_engine::executor
