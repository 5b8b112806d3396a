#pragma once
// What the grouped plans do with their groups frame by frame: mass-weighted group centres and
// unwrapping of those centres across periodic boundaries from one frame to the next.

#include <cstddef>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"

namespace quor_engine::plans {

using quor_core::Vec3d;
using Groups = std::vector<std::vector<std::size_t>>;

// The per-atom weights of mass-weighted group centres: `masses`, except that every atom of a group
// whose masses do not sum above zero (beads no element names, dummy sites) weighs 1, so that such
// a group is centred at its geometric centre, never at the origin.
std::vector<double> centre_masses(const Groups& groups, std::span<const double> masses);
std::vector<float> centre_masses_f32(const Groups& groups, std::span<const float> masses);

// 1 / total mass per group; 0 for a group whose mass does not sum above zero.
std::vector<double> inverse_group_masses(const Groups& groups, std::span<const double> masses);

// Centres of one frame whose first atom is at row `first_row`: sum m r * inv_mass * length_scale.
// Fills out[i] for i below min(n_groups, out.size()).
void fill_frame_group_centers(std::span<const quor_core::Row4> rows, std::size_t first_row, const Groups& groups,
                              std::span<const double> masses, double length_scale,
                              std::span<const double> inv_group_masses, std::span<Vec3d> out);

// Centres of every complete frame of `rows` (frame-major, frame x n_groups + group); a trailing
// partial frame is ignored. n_atoms must be positive.
std::vector<Vec3d> compute_group_com(std::span<const quor_core::Row4> rows, std::size_t n_atoms, const Groups& groups,
                                     std::span<const double> masses, double length_scale);

// The four unwrap lists of n_groups centres each.
struct GroupUnwrapBuffers {
    std::vector<Vec3d> current;  // raw centres of the frame being handled
    std::vector<Vec3d> next;     // continuous centres of the frame being handled
    NoJumpTrack track;           // the centres followed from frame to frame
};
// The centres are followed in time as `mode` says (TimeUnwrap, geometry/molecules.hpp).
GroupUnwrapBuffers alloc_group_unwrap_buffers(std::size_t n_groups, TimeUnwrap mode = TimeUnwrap::NoJump);

// The step of a stream of frames: the first frame starts the continuous centres at the raw ones,
// every later frame follows them through the faces of its own cell scaled by length_scale, as
// NoJumpTrack does (a triclinic cell that is singular throws Mismatch "box matrix not invertible");
// without a box the raw centres.
void advance_group_unwrap(GroupUnwrapBuffers& buffers, bool first, double length_scale,
                          const quor_core::FrameBox& box);

}  // namespace quor_engine::plans
