// Equipartition temperatures.

#include "quor_engine/plans/transport/equipartition.hpp"

#include <utility>

#include "quor_core/error.hpp"

namespace quor_engine::plans {

using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// GROMACS-style masses in amu become kilograms with this factor, and both branches of finalize
// apply it exactly once per energy.
constexpr double kKgPerAmu = 1.6605390666e-27;
constexpr double kBoltzmann = 1.380648813e-23;
// One Å/ps is 1e-10 m over 1e-12 s, which is 100 m/s.
constexpr double kMetresPerSecondPerAngstromPerPs = 100.0;

}  // namespace


// Clears whatever an earlier run left before building the groups, masses and degrees of freedom
// that finalize reads. Whether gpu_ ends up set here decides which branch of finalize computes the
// energies.
void EquipartitionPlan::init(const System& system, const executor::Device& device) {
    frames_.clear();
    frames_seen_ = frames_without_velocities_ = 0;
    n_atoms_ = system.n_atoms();
    gpu_.reset();
    groups_ = build_groups(system, selection, group_by, group_types);
    masses_ = system_masses_f64(system);
    gpu_ = upload_group_state(device, *groups_, masses_);

    // Degrees of freedom per group: 3 per atom with mass, less the constrained distances inside it.
    const GroupMap& groups = *groups_;
    // Marks atoms in no group. Without it, a constraint between two unselected atoms would look
    // like one inside a shared group.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> group_of(n_atoms_, kNone);
    dof_.assign(groups.size(), 0.0);
    // Massless sites carry no kinetic energy, so they neither add degrees of freedom nor lose any
    // to a constraint.
    const auto massive = [&](std::size_t a) { return a < masses_.size() && masses_[a] > 0.0; };
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const std::size_t a : groups.groups[g]) {
            if (a < n_atoms_) group_of[a] = g;
            if (massive(a)) dof_[g] += 3.0;
        }
    // Only a constraint with both ends in one group is taken off. A rigid three-site water grouped
    // as a molecule has 3 * 3 - 3 = 6 degrees left; grouped by atom, each atom keeps its 3.
    for (const auto& [a, b] : system.constraints()) {
        if (a >= n_atoms_ || b >= n_atoms_ || group_of[a] == kNone || group_of[a] != group_of[b]) continue;
        if (massive(a) && massive(b)) dof_[group_of[a]] -= 1.0;
    }
}

// Collects velocity rows and times for finalize. With frames_are_velocities the coordinates are
// stored as they come, otherwise the separate velocity rows are copied into the same layout, so
// finalize reads both alike.
void EquipartitionPlan::process_chunk(const quor_core::FrameChunk& chunk, const System&, const executor::Device&) {
    if (frames_are_velocities || chunk.n_frames == 0) {
        frames_.append(chunk);
        frames_seen_ += chunk.n_frames;
        return;
    }
    // The trajectory's own velocities, frame by frame; a frame that carries none (a TRR frame
    // written where only coordinates fell due) has no temperature and is left out.
    for (std::size_t f = 0; f < chunk.n_frames; ++f, ++frames_seen_) {
        if (!chunk.has_velocities(f)) {
            ++frames_without_velocities_;
            continue;
        }
        const auto v = chunk.extra_rows(*chunk.velocities, f);
        // The fourth component is padding that lets three-component velocities share the Row4
        // storage; the energy sum reads only the first three.
        for (const quor_core::Row3& r : v) frames_.coords.push_back({r[0], r[1], r[2], 0.0f});
        frames_.times.push_back(chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f]
                                                                           : static_cast<double>(frames_seen_));
    }
}

// Turns the stored velocities into one row per frame: a mean temperature for each type id, then
// the mean over all groups. It relies on init having set the groups and degrees of freedom.
executor::PlanOutput EquipartitionPlan::finalize() {
    if (!groups_) throw TrajError::mismatch("groups not initialized");
    const GroupMap& groups = *groups_;
    const std::size_t n_frames = frames_.n_frames();
    // Positions are no velocities: without the trajectory's own there is nothing to measure.
    if (n_frames == 0 && frames_without_velocities_ > 0)
        throw TrajError::mismatch(
            "equipartition needs velocities and the trajectory's frames carry none (a trajectory of "
            "velocities written as coordinates is read with frames_are_velocities=True)");
    const std::size_t n_groups = groups.size();
    const std::vector<std::size_t> types = groups.type_ids();
    const std::vector<std::size_t> counts = groups.type_counts();
    // There is a column for each id up to the highest one in use, so type ids {0, 2, 2} give three
    // type columns plus the overall one.
    const std::size_t n_types = counts.size();
    if (n_frames == 0) return executor::TimeSeries{{}, {}, 0, n_types + 1};
    // Brings stored values to m/s. Velocities read as coordinates get no Å/ps factor, so the two
    // scales alone must do the conversion.
    const double w =
        velocity_scale * length_scale * (frames_are_velocities ? 1.0 : kMetresPerSecondPerAngstromPerPs);

    // Kinetic energy per (frame, group) in joules.
    std::vector<double> ke(n_frames * n_groups, 0.0);
    if (gpu_) {
        const std::vector<float> sums =
            gpu_->context.group_ke(quor_gpu::convert_coords(frames_.coords), n_atoms_, n_frames, static_cast<float>(w),
                                   gpu_->groups, gpu_->per_atom);
        // The masses were uploaded in amu, so the kilogram factor is still due on the device sums.
        for (std::size_t i = 0; i < ke.size() && i < sums.size(); ++i) ke[i] = static_cast<double>(sums[i]) * kKgPerAmu;
    } else {
        for (std::size_t f = 0; f < n_frames; ++f) {
            const Row4* frame = frames_.coords.data() + f * n_atoms_;
            for (std::size_t g = 0; g < n_groups; ++g) {
                double e = 0.0;
                for (const std::size_t a : groups.groups[g]) {
                    const double vx = w * frame[a][0], vy = w * frame[a][1], vz = w * frame[a][2];
                    e += 0.5 * (masses_[a] * kKgPerAmu) * (vx * vx + vy * vy + vz * vz);
                }
                ke[f * n_groups + g] = e;
            }
        }
    }

    std::vector<float> data, time;
    data.reserve(n_frames * (n_types + 1));
    time.reserve(n_frames);
    std::vector<double> sums(n_types + 1);
    for (std::size_t f = 0; f < n_frames; ++f) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t g = 0; g < n_groups; ++g) {
            const double dof = g < dof_.size() ? dof_[g] : 0.0;
            // T = 2 KE / (dof k): 1.24e-20 J over 6 degrees of freedom gives about 299 K. A group
            // with no degrees left reads 0 K instead of dividing by zero, and still counts in the
            // means below.
            const double t = dof <= 0.0 ? 0.0 : 2.0 * ke[f * n_groups + g] / (dof * kBoltzmann);
            sums[types[g]] += t;
            sums[n_types] += t;
        }
        // Each group weighs the same whatever its size. An id that no group uses divides by 1 and
        // reads 0 rather than NaN.
        for (std::size_t k = 0; k < n_types; ++k)
            data.push_back(static_cast<float>(sums[k] / (counts[k] == 0 ? 1.0 : static_cast<double>(counts[k]))));
        data.push_back(static_cast<float>(sums[n_types] / (n_groups == 0 ? 1.0 : static_cast<double>(n_groups))));
        time.push_back(static_cast<float>(frames_.times[f]));
    }
    return executor::TimeSeries{std::move(time), std::move(data), n_frames, n_types + 1};
}

}  // namespace quor_engine::plans
