#pragma once
// Frame indices as callers give them (any order, repeats, negative values counting from the end)
// and the frame numbers the selected-frame execution works with.

#include <cstdint>
#include <span>
#include <vector>

namespace quor_engine::executor {

// Frame numbers below n_frames in input order: a negative index i stands for n_frames + i; indices
// that fall outside the trajectory are dropped without report.
std::vector<std::uint64_t> normalize_frame_indices(std::vector<std::int64_t> indices, std::uint64_t n_frames);

// Throws TrajError (Invalid) "frame index {index} is out of range: the trajectory has {n_frames}
// frames", for a run asked for a frame the trajectory does not have.
[[noreturn]] void throw_frame_out_of_range(std::int64_t index, std::uint64_t n_frames);

// Whether `frames` is exactly 0, 1, ..., k - 1 (the empty list included).
bool is_contiguous_prefix(std::span<const std::uint64_t> frames) noexcept;

// Whether `frames` is exactly a, a + 1, ..., a + k - 1 for some a (a block of a trajectory; not empty).
bool is_contiguous_run(std::span<const std::uint64_t> frames) noexcept;

}  // namespace quor_engine::executor
