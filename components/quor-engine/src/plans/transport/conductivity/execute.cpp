// ConductivityPlan: options, run state, the chunk loop and the streaming accumulators.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../transport_frames.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_engine/plans/charges.hpp"
#include "quor_engine/plans/transport/conductivity.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// Sums products of charge-weighted displacements of group centres over lags and scales them by
// temperature and mean cell volume. After init has built the groups and picked the lag mode, both
// chunk entry points meet in process_chunk_state, which loads the centres of a frame, unwraps them
// against the frames before and makes a sample. In Fft mode samples are appended to series_ for
// finalize_series; otherwise runtime_ pairs them by lag and calls accumulate. Unwrapping, spacing
// and volume carry over from chunk to chunk, so frames must come in order.
ConductivityPlan::ConductivityPlan(Selection selection, std::vector<double> charges, double temperature,
                                   ConductivityOptions options)
    : selection_(std::move(selection)), charges_(std::move(charges)), temperature_(temperature),
      opt_(std::move(options)) {}
// gpu_ is a unique_ptr, so GroupGpuState has to be a complete type where these members are
// defined.
ConductivityPlan::~ConductivityPlan() = default;
ConductivityPlan::ConductivityPlan(ConductivityPlan&&) noexcept = default;
ConductivityPlan& ConductivityPlan::operator=(ConductivityPlan&&) noexcept = default;


void ConductivityPlan::init(const System& system, const Device& device) {
    n_atoms_ = system.n_atoms();
    if (charges_.size() != n_atoms_)
        throw TrajError::mismatch(charges_refusal("charges length does not match atom count", charges_.size(), n_atoms_));
    groups_ = GroupSpec{selection_, group_types_, opt_.group_by}.build(system);
    n_groups_ = groups_->size();
    type_ids_ = groups_->type_ids();
    type_counts_ = groups_->type_counts();
    n_types_ = type_counts_.size();

    masses_ = centre_masses(groups_->groups, system_masses(system));
    group_charges_.assign(n_groups_, 0.0);
    charged_groups_.clear();
    for (std::size_t g = 0; g < n_groups_; ++g) {
        for (const std::size_t a : groups_->groups[g]) group_charges_[g] += charges_[a];
        // Groups whose charges cancel, such as 0.5 - 0.25 - 0.25, add nothing to a dipole and are
        // left out of the dipole loops. They keep their index, centre and place in the type
        // counts.
        if (std::abs(group_charges_[g]) > 2.220446049250313e-16) charged_groups_.push_back(g);
    }
    inv_group_masses_ = inverse_group_masses(groups_->groups, masses_);
    unwrap_ = alloc_group_unwrap_buffers(n_groups_, opt_.unwrap);
    sample_.assign(3 * n_groups_, 0.0f);

    spacing_ = {};
    // The run state is cleared so that a plan can be initialised again. A zero frames_used_ also
    // tells the first advance_group_unwrap call that there is no earlier frame to continue from.
    frames_seen_ = frames_used_ = 0;
    volume_sum_ = 0.0;
    volume_frames_ = 0;
    collective_dipole_ = {0.0f, 0.0f, 0.0f};
    series_.clear();
    selected_atoms_.reset();
    selected_full_ = false;
    gpu_.reset();
    whole_ = {};
    whole_ready_ = false;
    profile_ = TransportProfile::from_environment();

    if (const auto* ctx = device.gpu()) {
        gpu_ = std::make_unique<GroupGpuState>(upload_group_state(*ctx, groups_->groups, centre_masses_f32(groups_->groups, system.atoms().masses)));
    } else if (selected_input_ && opt_.group_by == GroupBy::Atom) {
        // Compact chunks hold the selected atoms only, so an atom's position in the chunk has to
        // be its group index. Selection 4, 9 with groups {4}, {9} qualifies; groups {9}, {4} or a
        // group of two atoms do not. With a GPU this branch is not reached, and io_selection then
        // asks for no compact list.
        const auto atoms = selection_.view();
        bool one_to_one = n_groups_ == atoms.size();
        for (std::size_t g = 0; one_to_one && g < n_groups_; ++g)
            one_to_one = groups_->groups[g].size() == 1 && groups_->groups[g][0] == atoms[g];
        if (one_to_one) {
            selected_atoms_.emplace(atoms.begin(), atoms.end());
            selected_full_ = true;
        }
    }
    type_dipoles_.assign(n_types_, Vec3d{0, 0, 0});
    // One dipole per type with the total in the last slot, or the total alone without
    // transference.
    frame_type_dipoles_.assign(opt_.transference ? n_types_ + 1 : 1, Vec3d{0, 0, 0});

    const std::size_t stored_dipoles = opt_.transference ? n_types_ + 1 : 1;
    // A stored dipole is three floats, 12 bytes: two types with transference make three dipoles,
    // 36 bytes a frame.
    resolved_mode_ = resolve_stored_series_mode(opt_.lag_mode, frames_hint_, saturating_product(stored_dipoles, 12, 1),
                                                opt_.lag.memory_budget_bytes);
    // Without transference only the total dipole matters, and the charge-weighted sum of
    // displacements equals the difference of two total dipoles. The streaming runtime can
    // therefore keep one 3-vector per frame instead of one per group.
    collective_ = !(resolved_mode_ == LagMode::Fft || opt_.transference);
    // A row holds the type pairs row by row, then the total: two types give 2 * 2 + 1 = 5 columns,
    // the total at index 4.
    const std::size_t width = opt_.transference ? n_types_ * n_types_ + 1 : 1;
    runtime_ = build_lag_runtime(opt_.lag, resolved_mode_, collective_ ? 1 : n_groups_, 3, width);
    // Reads gpu_, so it must follow the device setup above. The choice fixes the layout of
    // series_, which finalize uses again to count frames.
    store_group_positions_ = resolved_mode_ == LagMode::Fft && gpu_ != nullptr;
    if (resolved_mode_ == LagMode::Fft && frames_hint_)
        series_.reserve(saturating_product(
            *frames_hint_, store_group_positions_ ? n_groups_ : frame_type_dipoles_.size(), 3));
}

std::optional<std::span<const std::uint32_t>> ConductivityPlan::io_selection() const {
    if (!selected_atoms_) return std::nullopt;
    return std::span<const std::uint32_t>(*selected_atoms_);
}

// The count: the compact list the previous init prepared when it holds one, else the selection
// when grouping by atom. The list: the selection when grouping by atom.
executor::ChunkSizing ConductivityPlan::chunk_sizing() const {
    executor::ChunkSizing out;
    if (options().group_by == GroupBy::Atom) out = executor::ChunkSizing::count_and_list(selection().view());
    if (const auto prepared = io_selection())
        out.atom_hint = prepared->empty() ? std::nullopt : std::optional<std::uint64_t>(prepared->size());
    return out;
}

void ConductivityPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    // Each group is made whole before its centre is taken (molecules stored wrapped atom by atom).
    if (!selected_full_ && groups_ && chunk.n_frames > 0)
        prepare_whole_groups(whole_, whole_ready_, system, &groups_->groups, chunk);
    process_chunk_state(chunk);
}

void ConductivityPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                              const System&, const Device&) {
    // Order is compared as well as membership, since the same atoms in another order would be
    // paired with the wrong group charges.
    if (selected_atoms_ && !std::equal(atoms.begin(), atoms.end(), selected_atoms_->begin(), selected_atoms_->end()))
        throw TrajError::mismatch("conductivity selected chunk does not match expected IO selection");
    process_chunk_state(chunk);
}

// Adds one pair of samples, the current a and the older b, to the row of their lag. In collective
// mode both are already charge-weighted total dipoles, so the squared distance between them is the
// whole contribution; otherwise they are group positions and the charges enter here.
void ConductivityPlan::accumulate(std::span<double> row, std::span<const float> a, std::span<const float> b) {
    if (collective_) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = static_cast<double>(a[k] - b[k]);
            s += d * d;
        }
        row[0] += s;
        return;
    }
    // These sums are scratch space shared by all calls and must start from zero for each pair of
    // frames.
    std::fill(type_dipoles_.begin(), type_dipoles_.end(), Vec3d{0, 0, 0});
    Vec3d total{0, 0, 0};
    for (const std::size_t g : charged_groups_) {
        const std::size_t t = type_ids_[g];
        for (int k = 0; k < 3; ++k) {
            const double d = static_cast<double>(a[3 * g + k] - b[3 * g + k]) * group_charges_[g];
            type_dipoles_[t][k] += d;
            total[k] += d;
        }
    }
    for (std::size_t i = 0; i < n_types_; ++i)
        for (std::size_t j = 0; j < n_types_; ++j) {
            const auto& u = type_dipoles_[i];
            const auto& v = type_dipoles_[j];
            // If type 0 moved its dipole by 2 along x and type 1 by -1, the four pair entries grow
            // by 4, -2, -2 and 1. The total entry grows by (2 - 1)² = 1, the sum of those four.
            row[i * n_types_ + j] += u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
        }
    row[n_types_ * n_types_] += total[0] * total[0] + total[1] * total[1] + total[2] * total[2];
}

void ConductivityPlan::process_chunk_state(const FrameChunk& chunk) {
    if (n_groups_ == 0 || chunk.n_frames == 0) return;
    // A full chunk is indexed by system atom number, so its atom count must match; a compact chunk
    // is smaller by design.
    if (chunk.n_atoms != n_atoms_ && !selected_full_)
        throw TrajError::mismatch("conductivity plan expected full-atom chunk for non-atom grouping");
    if (profile_.enabled) ++profile_.chunks;
    std::vector<quor_gpu::Float4> device_centres;
    if (gpu_) device_centres = device_chunk_centres(*gpu_, chunk, opt_.length_scale);
    if (!selected_full_ && !groups_) throw TrajError::mismatch("conductivity grouping state not initialized");

    const CentreSource source{gpu_ ? &device_centres : nullptr, selected_full_, &groups_->groups, masses_,
                              inv_group_masses_, opt_.length_scale, &whole_};
    const double scale3 = opt_.length_scale * opt_.length_scale * opt_.length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        auto start = profile_.now();
        // Skipped frames are counted too, so decimation and the n - 1 given to frame_time follow
        // positions in the trajectory. The skip comes before spacing, volume and unwrapping, which
        // therefore see the used frames only.
        const std::size_t n = ++frames_seen_;
        if (opt_.frame_decimation && !opt_.frame_decimation->uses(n)) continue;
        spacing_.observe(frame_time(chunk, f, static_cast<double>(n - 1)), opt_.time_binning.eps_num);
        const quor_core::FrameBox box = chunk.box_of(f);
        if (box.kind == quor_core::FrameBox::Kind::Orthorhombic) {
            // A box with a zero edge has no volume to divide by.
            if (quor_core::is_flat_box(box)) throw TrajError::mismatch("conductivity requires orthorhombic box");
            const auto& l = box.lengths;
            // Volume scales with the cube of the length scale: edges 2, 3, 4 at a scale of 10 add
            // 24 * 1000 = 24000. A frame with neither kind of box adds nothing and is not counted
            // in the mean.
            volume_sum_ += scale3 * ((static_cast<double>(l[0]) * l[1]) * l[2]);
            ++volume_frames_;
        } else if (box.kind == quor_core::FrameBox::Kind::Triclinic) {
            // A triclinic cell (the dipoles are unwrapped in its own vectors): the volume its vectors span.
            if (quor_core::is_flat_box(box)) throw TrajError::mismatch("conductivity requires orthorhombic box");
            volume_sum_ += scale3 * quor_core::box_volume(box);
            ++volume_frames_;
        }
        // The centres go into unwrap_.current, which the next step turns into the continuous
        // positions in unwrap_.next; the samples below are built from those.
        load_frame_centres(chunk, f, source, unwrap_.current);
        profile_.add(profile_.read_ns, start);

        start = profile_.now();
        // frames_used_ is raised only at the end of the loop body, so it is still zero here for
        // the first used frame, even when decimation skipped frames before it.
        advance_group_unwrap(unwrap_, frames_used_ == 0, opt_.length_scale, box);
        profile_.add(profile_.unwrap_ns, start);

        start = profile_.now();
        if (collective_) {
            Vec3d m{0, 0, 0};
            // Summed in double and narrowed to float once, after the last group.
            for (const std::size_t g : charged_groups_)
                for (int k = 0; k < 3; ++k) m[k] += group_charges_[g] * unwrap_.next[g][k];
            for (int k = 0; k < 3; ++k) collective_dipole_[k] = static_cast<float>(m[k]);
        } else {
            for (std::size_t g = 0; g < n_groups_; ++g)
                for (int k = 0; k < 3; ++k) sample_[3 * g + k] = static_cast<float>(unwrap_.next[g][k]);
        }
        if (resolved_mode_ == LagMode::Fft) {
            if (store_group_positions_) {
                series_.insert(series_.end(), sample_.begin(), sample_.end());
            } else {
                std::fill(frame_type_dipoles_.begin(), frame_type_dipoles_.end(), Vec3d{0, 0, 0});
                for (const std::size_t g : charged_groups_) {
                    for (int k = 0; k < 3; ++k) {
                        const double v = static_cast<double>(sample_[3 * g + k]) * group_charges_[g];
                        if (opt_.transference) {
                            // Each charged group counts twice, in the slot of its type and in the
                            // total behind the types.
                            frame_type_dipoles_[type_ids_[g]][k] += v;
                            frame_type_dipoles_[n_types_][k] += v;
                        } else {
                            frame_type_dipoles_[0][k] += v;
                        }
                    }
                }
                // The order written here, dipole by dipole with x, y, z together, is the frame
                // layout that finalize divides series_ by.
                for (const auto& d : frame_type_dipoles_)
                    for (int k = 0; k < 3; ++k) series_.push_back(static_cast<float>(d[k]));
            }
        } else {
            const std::span<const float> s = collective_ ? std::span<const float>(collective_dipole_)
                                                         : std::span<const float>(sample_);
            runtime_.feed(s, opt_.dt_decimation,
                          [&](std::span<double> row, auto cur, auto old) { accumulate(row, cur, old); });
        }
        profile_.add(profile_.accum_ns, start);
        ++frames_used_;
        if (profile_.enabled) ++profile_.frames;
    }
}

PlanOutput ConductivityPlan::finalize() {
    profile_.report("conductivity");
    std::size_t n_frames = frames_used_;
    if (resolved_mode_ == LagMode::Fft) {
        const std::size_t per_frame = 3 * (store_group_positions_ ? n_groups_ : frame_type_dipoles_.size());
        // The stored length gives the frame count: 18 floats at three dipoles (9 floats) a frame
        // are 2 frames. The zero test keeps a run without groups from dividing by zero.
        n_frames = n_groups_ == 0 || per_frame == 0 ? 0 : series_.size() / per_frame;
    }
    // Fewer than two frames (a reader already at its end, say): no lags, the columns kept.
    if (n_frames < 2 || n_groups_ == 0) return executor::TimeSeries{{}, {}, 0, opt_.transference ? n_types_ * n_types_ + 1 : 1};
    // Tested after the early return, so a run too short for any lag gives an empty table rather
    // than an error about its box or spacing.
    if (volume_frames_ == 0) throw TrajError::mismatch("conductivity requires orthorhombic box");
    // A single step converts every lag index to a time, which holds only when the used frames are
    // evenly spaced.
    if (!spacing_.uniform)
        throw TrajError::mismatch("conductivity requires uniform frame spacing for lag-time output");
    const double dt = spacing_.step();
    // The mean runs over the frames that had a box, and this one volume serves all lags.
    const double volume = volume_sum_ / static_cast<double>(volume_frames_);
    const double scale = 2.5669697465567227e-38 / ((temperature_ * 8.283892878000001e-23) * (volume * 1e-27));
    if (resolved_mode_ == LagMode::Fft) return finalize_series(n_frames, dt, scale);
    runtime_.sync_lags();
    const auto counts = runtime_.row_counts();
    return build_conductivity_output(runtime_.lags, runtime_.sums, counts, dt, scale, runtime_.width);
}

}  // namespace quor_engine::plans
