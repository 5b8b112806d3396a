// Dielectric constant.

#include "quor_engine/plans/transport/dielectric.hpp"

#include <cmath>
#include <utility>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/group_runtime.hpp"

namespace quor_engine::plans {

using executor::DielectricOutput;
using quor_core::FrameBox;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// (e·Å)² in C²·m².
constexpr double kElementaryChargeAngstromSq = 2.56696996653557e-58;
// 3 eps0 kB in SI units.
constexpr double kThreeEps0Kb = 3.6673576648663527e-34;
// Derives the static dielectric constant from the fluctuations of the box dipole, split into a
// rotational part (group dipoles about their centres) and a translational part (net charges at
// those centres). process_chunk only buffers frames and boxes; the work happens in compute, once
// the run is complete. Centres and dipoles come from the device or the host in the same order,
// frame by frame and group by group. With make_whole, groups covered by whole_ have both values
// recomputed from atoms placed at matching periodic images. init must come first, since it builds
// the groups and masses that the later steps read.
constexpr double kCubicAngstrom = 1e-30;
// Applied to mu_avg alone: a mean group dipole of 0.5 e·Å is reported as about 2.4 debye.
constexpr double kDebyePerEAngstrom = 4.803206083390294;


// Running sums of a per-frame vector and of its squared components.
struct Fluctuation {
    // The variance is the mean square minus the squared mean, added over x, y and z. For x values
    // 1 and 3 the sums are 4 and 10, giving 10 / 2 - 2² = 1. The count n must not be zero.
    Vec3d sum{}, sum_sq{};
    void add(const Vec3d& v) {
        for (int k = 0; k < 3; ++k) {
            sum[k] += v[k];
            sum_sq[k] += v[k] * v[k];
        }
    }
    double variance(double n) const {
        double out = 0.0;
        for (int k = 0; k < 3; ++k) out += sum_sq[k] / n - (sum[k] / n) * (sum[k] / n);
        return out;
    }
};

}  // namespace


void DielectricPlan::init(const System& system, const executor::Device& device) {
    frames_.clear();
    boxes_.clear();
    n_atoms_ = system.n_atoms();
    gpu_.reset();
    check_charge_count(charges, system);
    // The temperature ends up in the denominator of the result, so zero, negative, infinite and
    // NaN values are refused before frames are read.
    if (!std::isfinite(temperature) || !(temperature > 0.0))
        throw TrajError::mismatch("dielectric requires a positive temperature");
    groups_ = build_groups(system, selection, group_by, group_types);
    masses_ = centre_masses(groups_->groups, system_masses_f64(system));  // massless groups: geometric centres
    whole_ = {};
    whole_ready_ = false;
    // With make_whole the centres and dipoles are rebuilt on the host from placed atoms, so no
    // device state is made. Without gpu_, compute takes the host path.
    if (device.gpu() && !make_whole) {
        // The per-atom values uploaded with the groups are masses here, as the group centres need
        // them; charges get a buffer of their own. That buffer is made before groups is moved
        // from, because it uses the context inside it.
        DipoleGpuState groups = *upload_group_state(device, *groups_, masses_);
        const std::vector<float> q(charges.begin(), charges.end());
        quor_gpu::GpuBufferF32 charge_buffer = groups.context.upload_f32(q);
        gpu_ = DielectricGpuState{std::move(groups), std::move(charge_buffer)};
    }
}

void DielectricPlan::process_chunk(const quor_core::FrameChunk& chunk, const System& system, const executor::Device&) {
    // The walk through each group is set up once, from the first chunk that has frames and the
    // full atom count, and is then reused for the whole run.
    if (make_whole && !whole_ready_ && groups_ && chunk.n_frames > 0 && chunk.n_atoms == system.n_atoms()) {
        whole_ = plans::WholeGroups(system, groups_->groups, chunk.frame(0), chunk.box_of(0));
        whole_ready_ = true;
    }
    frames_.append(chunk);
    // A chunk may carry fewer boxes than frames. Only those present are copied, so boxes_ ends up
    // shorter than the run and compute throws.
    boxes_.insert(boxes_.end(), chunk.box.begin(),
                  chunk.box.begin() + static_cast<std::ptrdiff_t>(std::min(chunk.n_frames, chunk.box.size())));
}

executor::PlanOutput DielectricPlan::finalize() { return compute(); }

DielectricOutput DielectricPlan::compute() const {
    if (!groups_) throw TrajError::mismatch("groups not initialized");
    const GroupMap& groups = *groups_;
    const std::size_t n_frames = frames_.n_frames();
    DielectricOutput out;
    if (n_frames == 0) return out;
    const std::size_t n_groups = groups.size();
    const std::vector<std::size_t> counts = groups.type_counts();
    // Falls back to 1 so that the average below has a usable divisor when there are no groups or
    // the first type has none.
    const double n_ref = counts.empty() || counts[0] == 0 ? 1.0 : static_cast<double>(counts[0]);
    const double s = length_scale;

    std::vector<Vec3d> centres, dipoles;
    if (gpu_) {
        const std::vector<quor_gpu::Float4> rows = quor_gpu::convert_coords(frames_.coords);
        const float scale = static_cast<float>(s);
        const DipoleGpuState& g = gpu_->groups;
        for (const auto& v : g.context.group_com(rows, n_atoms_, n_frames, scale, g.groups, g.per_atom))
            centres.push_back({v.x, v.y, v.z});
        for (const auto& v : g.context.group_dipole(rows, n_atoms_, n_frames, scale, g.groups, gpu_->charges))
            dipoles.push_back({v.x, v.y, v.z});
    } else {
        centres = compute_group_com(frames_.coords, n_atoms_, groups.groups, masses_, s);
        dipoles = group_dipoles_cpu(frames_.coords, n_atoms_, groups, charges, s);
    }

    // The dipole of a group with net charge depends on where the origin lies. The net charge is
    // kept so that this part can be taken out per frame.
    std::vector<double> net_charge(n_groups, 0.0);
    for (std::size_t g = 0; g < n_groups; ++g)
        for (const std::size_t a : groups.groups[g]) net_charge[g] += charges[a];

    double volume_sum = 0.0, magnitude_sum = 0.0;
    Fluctuation rot, total;
    out.rot_sq.reserve(n_frames);
    out.trans_sq.reserve(n_frames);
    out.rot_trans.reserve(n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
        quor_core::poll_cancel();
        if (f >= boxes_.size()) throw TrajError::mismatch("dielectric requires box metadata for every frame");
        const FrameBox& box = boxes_[f];
        if (box.kind == FrameBox::Kind::None)
            throw TrajError::mismatch("dielectric requires orthorhombic or triclinic box metadata");
        // The scale applies to lengths, so the volume takes its cube: with s = 10, a box volume of
        // 8 counts as 8000.
        volume_sum += s * s * s * quor_core::box_volume(box);
        const std::span<const Row4> frame(frames_.coords.data() + f * n_atoms_, n_atoms_);
        const plans::FrameCell cell(box, s);
        std::vector<Vec3d> placed;
        Vec3d m_rot{}, m_trans{};
        for (std::size_t g = 0; g < n_groups; ++g) {
            const std::vector<std::size_t>& members = groups.groups[g];
            const double q = net_charge[g];
            Vec3d d = dipoles[f * n_groups + g];
            Vec3d r = centres[f * n_groups + g];
            if (make_whole && !members.empty() && g < whole_.size()) {
                // The group made whole along its molecule's links (each atom at the nearest image of
                // the atom it is reached from); its centre is taken from the same whole copy, so that
                // a charged group split by the boundary keeps its rotational dipole.
                whole_.positions(g, frame, cell, s, placed);
                // The precomputed dipole and centre are both replaced. Mixing one of them with the
                // placed atoms would combine different periodic images.
                d = Vec3d{};
                Vec3d weighted{};
                double mass = 0.0;
                for (std::size_t e = 0; e < members.size() && e < placed.size(); ++e) {
                    const std::size_t a = members[e];
                    const double m = a < masses_.size() ? masses_[a] : 0.0;
                    for (int k = 0; k < 3; ++k) {
                        d[k] += charges[a] * placed[e][k];
                        weighted[k] += m * placed[e][k];
                    }
                    mass += m;
                }
                // Zero total mass puts the centre at the origin instead of dividing by zero; the
                // translational part of the group is then zero.
                r = mass > 0.0 ? Vec3d{weighted[0] / mass, weighted[1] / mass, weighted[2] / mass} : Vec3d{};
            }
            Vec3d mu, t;
            for (int k = 0; k < 3; ++k) {
                // For charges +2 at x = 1 and -1 at x = 3 with equal masses, d = -1, q = 1 and r =
                // 2, so t = 2 and mu = -3. That matches the dipole taken about the centre: 2 *
                // (-1) - 1 * 1. A neutral group has t = 0 and keeps d unchanged.
                t[k] = q * r[k];
                mu[k] = d[k] - t[k];
                m_rot[k] += mu[k];
                m_trans[k] += t[k];
            }
            magnitude_sum += std::sqrt(quor_core::dot(mu, mu));
        }
        out.rot_sq.push_back(static_cast<float>(quor_core::dot(m_rot, m_rot)));
        out.trans_sq.push_back(static_cast<float>(quor_core::dot(m_trans, m_trans)));
        out.rot_trans.push_back(static_cast<float>(quor_core::dot(m_rot, m_trans)));
        rot.add(m_rot);
        // The sum of both parts is the full box dipole, so its variance includes the correlation
        // between rotation and translation.
        total.add({m_rot[0] + m_trans[0], m_rot[1] + m_trans[1], m_rot[2] + m_trans[2]});
    }

    const double n = static_cast<double>(n_frames);
    const double mean_volume = volume_sum / n;
    if (!std::isfinite(mean_volume) || !(mean_volume > 0.0))
        throw TrajError::mismatch("dielectric requires a positive periodic box volume");
    const double denominator = mean_volume * kCubicAngstrom * (temperature * kThreeEps0Kb);
    // The fluctuation formula 1 + var(M) / (3 eps0 V kB T), in SI units. A single frame has no
    // variance and gives 1.
    out.dielectric_rot = static_cast<float>(1.0 + rot.variance(n) * kElementaryChargeAngstromSq / denominator);
    out.dielectric_total = static_cast<float>(1.0 + total.variance(n) * kElementaryChargeAngstromSq / denominator);
    out.mu_avg = static_cast<float>(magnitude_sum / (n_ref * n) * kDebyePerEAngstrom);
    out.time.reserve(n_frames);
    for (const double t : frames_.times) out.time.push_back(static_cast<float>(t));
    return out;
}

}  // namespace quor_engine::plans
