/*
 * Maps signed frame indices, where negatives count back from the end, to absolute frame numbers,
 * and offers the error for an index out of range and tests for consecutive frames.
 */
#include "quor_engine/executor/frame_indices.hpp"

#include <string>

#include "quor_core/error.hpp"

namespace quor_engine::executor {

// Order and duplicates are kept, and indices out of range are dropped without an error. With 10
// frames, -1 gives 9 and -10 gives 0, while -11 and 10 vanish.
std::vector<std::uint64_t> normalize_frame_indices(std::vector<std::int64_t> indices, std::uint64_t n_frames) {
    std::vector<std::uint64_t> out;
    out.reserve(indices.size());
    for (const std::int64_t i : indices) {
        if (i >= 0) {
            if (static_cast<std::uint64_t>(i) < n_frames) out.push_back(static_cast<std::uint64_t>(i));
        } else {
            // -(i + 1) cannot overflow, even for the smallest index.
            const std::uint64_t back = static_cast<std::uint64_t>(-(i + 1)) + 1;
            if (back <= n_frames) out.push_back(n_frames - back);
        }
    }
    return out;
}

std::string frame_out_of_range_text(std::int64_t index, std::uint64_t n_frames, std::uint64_t behind) {
    const std::string head = "frame index " + std::to_string(index) + " is out of range: ";
    // With nothing read before, n_frames is the whole trajectory; otherwise it is the count still
    // left.
    if (behind == 0) return head + "the trajectory has " + std::to_string(n_frames) + " frames";
    return head + std::to_string(n_frames) + " frames are left after the " + std::to_string(behind) +
           " already read (frame indices count from where the trajectory stands; traj.reset() counts them from "
           "its first frame)";
}

FrameOutOfRange::FrameOutOfRange(std::int64_t index, std::uint64_t n_frames)
    : quor_core::TrajError(Kind::Invalid, frame_out_of_range_text(index, n_frames, 0)), index_(index),
      n_frames_(n_frames) {}

void throw_frame_out_of_range(std::int64_t index, std::uint64_t n_frames) { throw FrameOutOfRange(index, n_frames); }

// An empty list counts as a prefix, whereas is_contiguous_run refuses it because it has no first
// frame.
bool is_contiguous_prefix(std::span<const std::uint64_t> frames) noexcept {
    for (std::size_t p = 0; p < frames.size(); ++p)
        if (frames[p] != p) return false;
    return true;
}

bool is_contiguous_run(std::span<const std::uint64_t> frames) noexcept {
    if (frames.empty()) return false;
    for (std::size_t p = 1; p < frames.size(); ++p)
        if (frames[p] != frames[0] + p) return false;
    return true;
}

}  // namespace quor_engine::executor
