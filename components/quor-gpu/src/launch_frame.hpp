#pragma once
// Helpers shared by the launchers: counts as kernel integers and the per-frame input checks.
// Private to the component.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "quor_core/error.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu::detail {

// Kernels index with 32-bit signed arithmetic: a count beyond it would wrap on the device.
inline int int_arg(std::size_t n, const char* what) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw quor_core::TrajError::mismatch(std::string(what) + " exceeds the 32-bit kernel index range");
    }
    return static_cast<int>(n);
}

// n_a * n_b (or any product of counts) as a kernel integer.
inline int int_product(std::size_t a, std::size_t b, const char* what) {
    if (a != 0 && b > static_cast<std::size_t>(std::numeric_limits<int>::max()) / a) {
        throw quor_core::TrajError::mismatch(std::string(what) + " exceeds the 32-bit kernel index range");
    }
    return static_cast<int>(a * b);
}

inline int flag(bool b) { return b ? 1 : 0; }

inline void require_rows(std::size_t have, std::size_t want, const char* message) {
    if (have != want) {
        throw quor_core::TrajError::mismatch(message);
    }
}

inline void require_boxes(std::span<const Float4> boxes, std::size_t n_frames) {
    require_rows(boxes.size(), n_frames, "box length buffer mismatch");
}

inline void require_cell(std::span<const Float4> cell, std::span<const Float4> inv, std::size_t n_frames) {
    if (cell.size() != 3 * n_frames || inv.size() != 3 * n_frames) {
        throw quor_core::TrajError::mismatch("cell matrix buffer mismatch");
    }
}

// The chunk's rows as the kernels index them: n_frames * n_atoms within the 32-bit range.
inline void check_chunk_index(std::size_t n_atoms, std::size_t n_frames) {
    int_product(n_atoms, n_frames, "n_frames * n_atoms");
}

// The kernels read n_frames * n_atoms rows; a shorter host slice would leave them reading past the
// uploaded buffer on the device.
template <class Row>
void check_coords(std::span<const Row> coords, std::size_t n_atoms, std::size_t n_frames) {
    if (n_atoms != 0 && n_frames > coords.size() / n_atoms) {
        throw quor_core::TrajError::mismatch("coordinate buffer shorter than n_frames * n_atoms");
    }
    check_chunk_index(n_atoms, n_frames);
}

// The chunk's counts as kernel integers, after checking the coordinate slice against them.
struct Chunk {
    int n_atoms;
    int n_frames;
};

inline Chunk chunk_args(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames) {
    check_coords(coords, n_atoms, n_frames);
    return {int_arg(n_atoms, "n_atoms"), int_arg(n_frames, "n_frames")};
}


// Three floats per output atom for `items` atoms per frame, within the kernels' index range.
inline std::size_t rewritten_floats(std::size_t n_frames, std::size_t items) {
    const auto n = static_cast<std::size_t>(int_product(n_frames, items, "output length"));
    int_product(n, 3, "output length");
    return n * 3;
}

}  // namespace quor_gpu::detail
