// Group centres and their unwrapping across periodic boundaries.
#include "quor_engine/plans/transport/group_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

namespace {

// Copies the masses, but gives every atom of a group without mass a weight of 1, so that its
// centre becomes the plain average of positions. Masses {0, 0} become {1, 1}; groups with a
// positive total keep theirs. The total is summed in double for either type.
template <class T>
std::vector<T> centre_masses_of(const Groups& groups, std::span<const T> masses) {
    std::vector<T> out(masses.begin(), masses.end());
    for (const auto& g : groups) {
        double sum = 0.0;
        for (const std::size_t a : g)
            if (a < masses.size()) sum += masses[a];
        if (sum > 0.0) continue;
        for (const std::size_t a : g)
            if (a < out.size()) out[a] = T{1};
    }
    return out;
}

}  // namespace

std::vector<double> centre_masses(const Groups& groups, std::span<const double> masses) {
    return centre_masses_of(groups, masses);
}

std::vector<float> centre_masses_f32(const Groups& groups, std::span<const float> masses) {
    return centre_masses_of(groups, masses);
}

// Expects masses indexed by every atom in the groups. An empty or massless group gets 0, which
// puts its centre at the origin instead of dividing by zero.
std::vector<double> inverse_group_masses(const Groups& groups, std::span<const double> masses) {
    std::vector<double> inv(groups.size(), 0.0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        double sum = 0.0;
        for (const std::size_t a : groups[g]) sum += masses[a];
        inv[g] = sum > 0.0 ? 1.0 / sum : 0.0;
    }
    return inv;
}

// Writes one mass-weighted centre per group for the frame starting at first_row. Positions are
// averaged as they stand, so a group split by the periodic boundary must be made whole beforehand.
void fill_frame_group_centers(std::span<const quor_core::Row4> rows, std::size_t first_row, const Groups& groups,
                              std::span<const double> masses, double length_scale,
                              std::span<const double> inv_group_masses, std::span<Vec3d> out) {
    const std::size_t n = std::min(groups.size(), out.size());
    for (std::size_t g = 0; g < n; ++g) {
        double sx = 0.0, sy = 0.0, sz = 0.0;
        for (const std::size_t a : groups[g]) {
            const auto& r = rows[first_row + a];
            const double m = masses[a];
            sx += m * static_cast<double>(r[0]);
            sy += m * static_cast<double>(r[1]);
            sz += m * static_cast<double>(r[2]);
        }
        // Normalising and scaling share one factor: masses 1 and 3 at x = 0 and 4 sum to 12, and
        // with a length scale of 0.1 the weight 0.25 * 0.1 gives 0.3.
        const double w = g < inv_group_masses.size() ? inv_group_masses[g] * length_scale : 0.0;
        out[g] = {sx * w, sy * w, sz * w};
    }
}

// Centres for all frames, laid out frame by frame, so group g of frame f is at f * groups.size() +
// g. The inverse masses are computed once and shared by the frames.
std::vector<Vec3d> compute_group_com(std::span<const quor_core::Row4> rows, std::size_t n_atoms, const Groups& groups,
                                     std::span<const double> masses, double length_scale) {
    const auto inv = inverse_group_masses(groups, masses);
    const std::size_t n_frames = rows.size() / n_atoms;
    std::vector<Vec3d> out(n_frames * groups.size());
    for (std::size_t f = 0; f < n_frames; ++f)
        fill_frame_group_centers(rows, f * n_atoms, groups, masses, length_scale, inv,
                                 std::span<Vec3d>(out).subspan(f * groups.size(), groups.size()));
    return out;
}

// Both position buffers start with one zero vector per group, and the track starts in the given
// mode.
GroupUnwrapBuffers alloc_group_unwrap_buffers(std::size_t n_groups, TimeUnwrap mode) {
    const std::vector<Vec3d> zero(n_groups, Vec3d{0.0, 0.0, 0.0});
    return {zero, zero, NoJumpTrack(mode)};
}

// The track carries state from one call to the next, so frames must be passed in order, with
// b.current filled before each call. The box takes the same length scale as the centres.
void advance_group_unwrap(GroupUnwrapBuffers& b, bool first, double length_scale, const quor_core::FrameBox& box) {
    b.track.step(b.current, FrameCell(box, length_scale), first, b.next);
}

}  // namespace quor_engine::plans
