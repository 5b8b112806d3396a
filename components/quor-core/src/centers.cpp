/*
 * Picks one frame out of a chunk's flat coordinate array and passes it on to find the centre of
 * the selected atoms; a frame the array does not hold in full becomes an empty row list.
 */
#include "quor_core/centers.hpp"

namespace quor_core {

Vec3d center_of_selection(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> indices,
                          std::span<const float> masses, bool mass_weighted) noexcept {
    std::span<const Row4> rows;
    const std::size_t n_atoms = chunk.n_atoms;
    if (n_atoms != 0 && frame < chunk.n_frames && frame < chunk.coords.size() / n_atoms) {
        rows = std::span<const Row4>(chunk.coords).subspan(frame * n_atoms, n_atoms);
    }
    return center_of_coords(rows, indices, masses, mass_weighted);
}

}  // namespace quor_core
