#pragma once
// Centre of a set of atoms in one frame of a frame chunk.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"

namespace quor_core {

// center_of_coords over the rows of frame `frame` (atom i is row frame * n_atoms + i of the
// chunk's coords). Atoms outside the frame are skipped; a frame outside the chunk has no rows.
Vec3d center_of_selection(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> indices,
                          std::span<const float> masses, bool mass_weighted) noexcept;

}  // namespace quor_core
