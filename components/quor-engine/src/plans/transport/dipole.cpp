// Dipole moment and dipole alignment.

#include "quor_engine/plans/transport/dipole.hpp"

#include <cmath>
#include <utility>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/charges.hpp"
#include "transport_frames.hpp"

namespace quor_engine::plans {

using executor::TimeSeries;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Computes group dipoles, either as a time series of vectors or as per-type averages of their
// directions, and supplies helpers for groups, masses, charges and device upload. DipoleMomentPlan
// reduces each frame as it arrives, while DipoleAlignmentPlan buffers the frames and does its sums
// in finalize. Both build their groups in init and, when a walk is available, join groups split by
// a periodic boundary before summing. Group results are flat and frame-major, so group g of frame
// f sits at f times the group count plus g.
const GroupMap& require_groups(const std::optional<GroupMap>& groups) {
    if (!groups) throw TrajError::mismatch("groups not initialized");
    return *groups;
}

// Sums charge times position as the rows stand, without periodic images. For +1 at x = 3 and -1 at
// x = 1 with a scale of 10, the x component is (3 - 1) * 10 = 20. An atom beyond the charge list
// counts as neutral.
Vec3d group_dipole(std::span<const Row4> frame, const std::vector<std::size_t>& group,
                   std::span<const double> charges, double length_scale) {
    Vec3d d{};
    for (const std::size_t a : group) {
        const double q = a < charges.size() ? charges[a] : 0.0;
        for (int k = 0; k < 3; ++k) d[k] += q * static_cast<double>(frame[a][k]);
    }
    for (double& x : d) x *= length_scale;
    return d;
}

// The walk that makes the groups whole, from the run's first frame with atoms (none for groups of
// single atoms); frames after it are made whole along the same walk in their own cells.
void prepare_whole(WholeGroups& whole, bool& ready, const System& system, const GroupMap& groups,
                   const FrameChunk& chunk) {
    if (chunk.n_frames > 0) prepare_whole_groups(whole, ready, system, &groups.groups, chunk);
}

// Each group of one frame's rows made whole in place, in the frame's cell `box`. Groups share no
// atoms, and a group's walk reads only its own rows, so the groups are rewritten one by one.
void make_frame_whole(const WholeGroups& whole, const GroupMap& groups, const quor_core::FrameBox& box,
                      std::span<Row4> out) {
    const FrameCell cell(box);
    // Without a periodic cell there are no images to choose from, so the rows stay as they were
    // read.
    if (!cell.periodic()) return;
    std::vector<Vec3d> placed;
    for (std::size_t g = 0; g < groups.size() && g < whole.size(); ++g) {
        const std::vector<std::size_t>& members = groups.groups[g];
        // A single atom cannot be split by a boundary, so it keeps its position.
        if (members.size() < 2) continue;
        // The walk reads from out and writes to placed, and the rows are overwritten only
        // afterwards, so it does not see half-updated positions. The scale is 1 because the rows
        // keep their own units; length_scale is applied once, when the dipoles are summed.
        whole.positions(g, out, cell, 1.0, placed);
        for (std::size_t e = 0; e < members.size() && e < placed.size(); ++e)
            for (int k = 0; k < 3; ++k) out[members[e]][k] = static_cast<float>(placed[e][k]);
    }
}

}  // namespace

// Both dipole plans and the dielectric plan group atoms through this one call, so the same
// selection, rule and types give them the same groups in the same order.
GroupMap build_groups(const System& system, const quor_core::Selection& selection, GroupBy group_by,
                      const std::optional<std::vector<std::size_t>>& group_types) {
    GroupSpec spec;
    spec.selection = selection;
    spec.group_by = group_by;
    spec.group_types = group_types;
    return spec.build(system);
}

// Charges are indexed by atom number in the whole system, not by position in the selection. Later
// loops read charges[a] without a bounds test and rely on this check.
void check_charge_count(std::span<const double> charges, const System& system) {
    if (charges.size() != system.n_atoms())
        throw TrajError::mismatch(
            charges_refusal("charges length does not match atom count", charges.size(), system.n_atoms()));
}

std::vector<double> system_masses_f64(const System& system) {
    const std::vector<float>& m = system.atoms().masses;
    return std::vector<double>(m.begin(), m.end());
}

// Returns nothing when the device has no GPU, which callers use to choose the host path. The
// meaning of per_atom is up to the caller: the dielectric plan passes masses, the alignment plan
// charges. The values are narrowed to float for the upload.
std::optional<DipoleGpuState> upload_group_state(const executor::Device& device, const GroupMap& groups,
                                                 std::span<const double> per_atom) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu) return std::nullopt;
    const GroupsCsr csr = groups_to_csr(groups.groups);
    const std::vector<float> values(per_atom.begin(), per_atom.end());
    return DipoleGpuState{*gpu, gpu->groups(csr.offsets, csr.indices, static_cast<std::uint32_t>(csr.max_len)),
                          gpu->upload_f32(values)};
}

std::vector<Vec3d> group_dipoles_cpu(std::span<const Row4> rows, std::size_t n_atoms, const GroupMap& groups,
                                     std::span<const double> charges, double length_scale) {
    std::vector<Vec3d> out;
    if (n_atoms == 0) return out;
    // Whole frames only: the integer division drops trailing rows that do not fill a frame. The
    // test above keeps it from dividing by zero.
    const std::size_t n_frames = rows.size() / n_atoms;
    out.reserve(n_frames * groups.size());
    for (std::size_t f = 0; f < n_frames; ++f) {
        quor_core::poll_cancel();
        const std::span<const Row4> frame = rows.subspan(f * n_atoms, n_atoms);
        for (const auto& g : groups.groups) out.push_back(group_dipole(frame, g, charges, length_scale));
    }
    return out;
}

// Adds exactly one time per frame, so times and the buffered rows stay in step and can be indexed
// by the same frame number.
void BufferedFrames::append(const FrameChunk& chunk) {
    coords.insert(coords.end(), chunk.coords.begin(),
                  chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_frames * chunk.n_atoms));
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (chunk.time_ps && f < chunk.time_ps->size())
            times.push_back((*chunk.time_ps)[f]);
        else
            times.push_back(static_cast<double>(times.size()));
    }
}

// ---- DipoleMomentPlan -------------------------------------------------------------------------------


void DipoleMomentPlan::init(const System& system, const executor::Device&) {
    time_.clear();
    data_.clear();
    frame_count_ = 0;
    check_charge_count(charges, system);
    groups_ = build_groups(system, selection, group_by, group_types);
    whole_ = {};
    whole_ready_ = false;
}

void DipoleMomentPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    // Throws when init has not built the groups.
    const GroupMap& groups = require_groups(groups_);
    prepare_whole(whole_, whole_ready_, system, groups, chunk);
    // Stands in when there is no walk for the groups. It is not periodic, so the test in the group
    // loop sends those groups to the plain sum.
    const FrameCell no_cell(quor_core::FrameBox::none());
    std::vector<Vec3d> placed;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const std::span<const Row4> frame = chunk.frame(f);
        const FrameCell cell = whole_.empty() ? no_cell : FrameCell(chunk.box_of(f), length_scale);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::vector<std::size_t>& members = groups.groups[g];
            Vec3d d{};
            if (cell.periodic() && members.size() > 1 && g < whole_.size()) {
                // The placed positions come back already multiplied by length_scale, so the
                // charges are summed directly. The other branch scales inside group_dipole; either
                // way the scale is applied once.
                whole_.positions(g, frame, cell, length_scale, placed);
                for (std::size_t e = 0; e < members.size() && e < placed.size(); ++e)
                    for (int k = 0; k < 3; ++k) d[k] += charges[members[e]] * placed[e][k];
            } else {
                d = group_dipole(frame, members, charges, length_scale);
            }
            for (const double x : d) data_.push_back(static_cast<float>(x));
        }
        const bool timed = chunk.time_ps && f < chunk.time_ps->size();
        // frame_count_ still holds the total before this chunk, so frame 5 of a chunk that follows
        // 100 frames gets time 105. It must not be advanced before the loop ends.
        time_.push_back(timed ? (*chunk.time_ps)[f] : static_cast<float>(frame_count_ + f));
    }
    frame_count_ += chunk.n_frames;
}

executor::PlanOutput DipoleMomentPlan::finalize() {
    const GroupMap& groups = require_groups(groups_);
    // The buffers are handed over and left empty. Each row holds x, y, z for one group after
    // another.
    return TimeSeries{std::exchange(time_, {}), std::exchange(data_, {}), frame_count_, 3 * groups.size()};
}

// ---- DipoleAlignmentPlan ----------------------------------------------------------------------------


void DipoleAlignmentPlan::init(const System& system, const executor::Device& device) {
    frames_.clear();
    n_atoms_ = system.n_atoms();
    gpu_.reset();
    check_charge_count(charges, system);
    groups_ = build_groups(system, selection, group_by, group_types);
    whole_ = {};
    whole_ready_ = false;
    // Charges are the per-atom values here, so the device sums dipoles from the same upload that
    // holds the groups.
    gpu_ = upload_group_state(device, *groups_, charges);
}

void DipoleAlignmentPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    // The frames are kept with their groups made whole, so that the device and the CPU sum the
    // same rows.
    const std::size_t first = frames_.coords.size();
    frames_.append(chunk);
    if (!groups_) return;
    prepare_whole(whole_, whole_ready_, system, *groups_, chunk);
    // With no walk, or with a chunk whose atom count differs from the system's, the rows stay as
    // read; the offsets below assume n_atoms_ rows per frame.
    if (whole_.empty() || chunk.n_atoms != n_atoms_) return;
    for (std::size_t f = 0; f < chunk.n_frames; ++f)
        make_frame_whole(whole_, *groups_, chunk.box_of(f),
                         std::span<Row4>(frames_.coords).subspan(first + f * n_atoms_, n_atoms_));
}

executor::PlanOutput DipoleAlignmentPlan::finalize() {
    const GroupMap& groups = require_groups(groups_);
    const std::size_t n_frames = frames_.n_frames();
    const std::size_t n_groups = groups.size();
    const std::vector<std::size_t> types = groups.type_ids();
    const std::vector<std::size_t> counts = groups.type_counts();
    const std::size_t n_types = counts.size();
    // An empty run still reports its full width: 18 columns for two types.
    if (n_frames == 0) return TimeSeries{{}, {}, 0, 6 * (n_types + 1)};

    std::vector<Vec3d> dipoles;
    if (gpu_) {
        const std::vector<quor_gpu::Float4> d =
            gpu_->context.group_dipole(quor_gpu::convert_coords(frames_.coords), n_atoms_, n_frames,
                                       static_cast<float>(length_scale), gpu_->groups, gpu_->per_atom);
        dipoles.reserve(d.size());
        for (const quor_gpu::Float4& v : d) dipoles.push_back({v.x, v.y, v.z});
    } else {
        dipoles = group_dipoles_cpu(frames_.coords, n_atoms_, groups, charges, length_scale);
    }

    const std::size_t cols = 6 * (n_types + 1);
    std::vector<float> data;
    data.reserve(n_frames * cols);
    std::vector<float> time;
    time.reserve(n_frames);
    // s gathers unit vectors and q their squared components, with one slot per type and a last
    // slot for all groups together.
    std::vector<Vec3d> s(n_types + 1), q(n_types + 1);
    for (std::size_t f = 0; f < n_frames; ++f) {
        quor_core::poll_cancel();
        std::fill(s.begin(), s.end(), Vec3d{});
        std::fill(q.begin(), q.end(), Vec3d{});
        for (std::size_t g = 0; g < n_groups; ++g) {
            const std::size_t at = f * n_groups + g;
            const Vec3d d = at < dipoles.size() ? dipoles[at] : Vec3d{};
            const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            Vec3d u{};
            // A group without a dipole has no direction and adds zeros. It still counts in the
            // divisor, so it pulls the averages towards zero.
            if (len2 > 0.0) {
                const double len = std::sqrt(len2);
                for (int k = 0; k < 3; ++k) u[k] = d[k] / len;
            }
            // Each group is added twice, to its own type and to the overall slot.
            for (const std::size_t slot : {types[g], n_types}) {
                for (int k = 0; k < 3; ++k) {
                    s[slot][k] += u[k];
                    q[slot][k] += u[k] * u[k];
                }
            }
        }
        for (std::size_t t = 0; t <= n_types; ++t) {
            const double n = static_cast<double>(t < n_types ? counts[t] : n_groups);
            for (int k = 0; k < 3; ++k) {
                s[t][k] /= n;  // an unused type gives 0 / 0: NaN
                q[t][k] /= n;
            }
        }
        // The mean directions of all slots come first, then the mean squares. With two types, y of
        // type 1 is in column 1 * 3 + 1 = 4 and its mean square in column 9 + 4 = 13.
        for (const auto* block : {&s, &q})
            for (const Vec3d& v : *block)
                for (const double x : v) data.push_back(static_cast<float>(x));
        time.push_back(static_cast<float>(frames_.times[f]));
    }
    return TimeSeries{std::move(time), std::move(data), n_frames, cols};
}

}  // namespace quor_engine::plans
