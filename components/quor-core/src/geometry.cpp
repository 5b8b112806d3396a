#include "quor_core/geometry.hpp"

namespace quor_core {

Vec3d center_of_coords(std::span<const Row4> coords, std::span<const std::uint32_t> indices,
                       std::span<const float> masses, bool mass_weighted) noexcept {
    double sx = 0.0, sy = 0.0, sz = 0.0, total = 0.0;
    const std::size_t n = coords.size();
    if (mass_weighted) {
        const std::size_t nm = masses.size();
        for (std::uint32_t i : indices) {
            if (i >= n || i >= nm) continue;
            const Row4& r = coords[i];
            const double w = masses[i];
            sx += w * static_cast<double>(r[0]);
            sy += w * static_cast<double>(r[1]);
            sz += w * static_cast<double>(r[2]);
            total += w;
        }
    } else {
        for (std::uint32_t i : indices) {
            if (i >= n) continue;
            const Row4& r = coords[i];
            sx += r[0];
            sy += r[1];
            sz += r[2];
            total += 1.0;
        }
    }
    // Atoms whose masses sum to nothing (beads no element names) have no centre of mass: they
    // take their geometric centre, never the origin.
    if (mass_weighted && !(total > 0.0)) return center_of_coords(coords, indices, masses, false);
    if (total == 0.0) return {0.0, 0.0, 0.0};
    return {sx / total, sy / total, sz / total};
}

}  // namespace quor_core
