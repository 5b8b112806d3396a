// MsdPlan: options, run state and the executor's operations.
#include <cmath>
#include <limits>

#include "../transport_frames.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/transport/msd.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// Computes mean squared displacement against lag time for groups of atoms. init builds the groups,
// their weights and the lag mode; process_chunk turns each used frame into unwrapped group
// centres, which it either feeds to the streaming runtime or appends to series_. finalize reads
// whichever store the mode filled, divides sums by pair counts and emits one row per lag. init
// must run first, since the mode and buffer sizes come from it. The constructor scales the axis to
// unit length, (0, 0, 2) becoming (0, 0, 1), so that projections are true lengths; a zero axis
// stays as given.
MsdPlan::MsdPlan(Selection selection, MsdOptions options) : selection_(std::move(selection)), opt_(std::move(options)) {
    if (opt_.axis) {
        auto& a = *opt_.axis;
        const double n2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
        if (n2 > 0.0) {
            const double n = std::sqrt(n2);
            a = {a[0] / n, a[1] / n, a[2] / n};
        }
    }
}
MsdPlan::~MsdPlan() = default;
MsdPlan::MsdPlan(MsdPlan&&) noexcept = default;
MsdPlan& MsdPlan::operator=(MsdPlan&&) noexcept = default;


void MsdPlan::init(const System& system, const Device& device) {
    n_atoms_ = system.n_atoms();
    groups_ = GroupSpec{selection_, group_types_, opt_.group_by}.build(system);
    n_groups_ = groups_->size();
    type_counts_ = groups_->type_counts();
    layout_.axis = opt_.axis;
    layout_.type_ids = groups_->type_ids();
    // A type without groups gets weight 0 instead of a division by zero, so its columns stay 0.
    layout_.inv_type_counts.assign(type_counts_.size(), 0.0);
    for (std::size_t t = 0; t < type_counts_.size(); ++t)
        layout_.inv_type_counts[t] = type_counts_[t] > 0 ? 1.0 / static_cast<double>(type_counts_[t]) : 0.0;
    layout_.inv_groups = n_groups_ > 0 ? 1.0 / static_cast<double>(n_groups_) : 0.0;
    masses_ = centre_masses(groups_->groups, system_masses(system));
    inv_group_masses_ = inverse_group_masses(groups_->groups, masses_);

    // From here on run state is reset, so that nothing of an earlier run leaks into the spacing,
    // the unwrapping or the stored series.
    spacing_ = {};
    frames_seen_ = frames_used_ = 0;
    unwrap_ = alloc_group_unwrap_buffers(n_groups_, opt_.unwrap);
    sample_.assign(3 * n_groups_, 0.0f);
    series_.clear();
    selected_atoms_.reset();
    selected_full_ = false;
    gpu_.reset();
    whole_ = {};
    whole_ready_ = false;
    profile_ = TransportProfile::from_environment();

    // The mode is settled before the runtime is built, because it decides whether frames are
    // streamed into lag rows or kept whole for a correlation at the end.
    resolved_mode_ = resolve_stored_series_mode(opt_.lag_mode, frames_hint_, saturating_product(n_groups_, 12, 1),
                                                opt_.lag.memory_budget_bytes);
    runtime_ = build_lag_runtime(opt_.lag, resolved_mode_, n_groups_, 3, layout_.width());
    // Space is reserved only when the frame count is known ahead; otherwise the series grows as
    // frames arrive.
    if (resolved_mode_ == LagMode::Fft && frames_hint_) series_.reserve(saturating_product(*frames_hint_, n_groups_, 3));

    if (const auto* ctx = device.gpu()) {
        gpu_ = std::make_unique<GroupGpuState>(upload_group_state(*ctx, groups_->groups, centre_masses_f32(groups_->groups, system.atoms().masses)));
    } else if (opt_.group_by == GroupBy::Atom) {
        // Without a device, grouping by atom needs only the selected atoms, which io_selection
        // then offers. selected_full_ holds when every selected atom has a group of its own;
        // process_chunk relies on it to accept chunks narrower than the system.
        const auto atoms = selection_.view();
        selected_atoms_.emplace(atoms.begin(), atoms.end());
        selected_full_ = n_groups_ == atoms.size();
    }
}

std::optional<std::span<const std::uint32_t>> MsdPlan::io_selection() const {
    if (!selected_atoms_) return std::nullopt;
    return std::span<const std::uint32_t>(*selected_atoms_);
}

// The selection, count and list, when grouping by atom; nothing for any other grouping.
executor::ChunkSizing MsdPlan::chunk_sizing() const {
    if (options().group_by != GroupBy::Atom) return {};
    return executor::ChunkSizing::count_and_list(selection().view());
}

void MsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    if (n_groups_ == 0 || chunk.n_frames == 0) return;
    // The group lists index atoms of the full system, so a chunk of another size would be read at
    // wrong places. Only the atom grouping prepared in init may differ.
    if (chunk.n_atoms != n_atoms_ && !selected_full_)
        throw TrajError::mismatch("msd plan expected full-atom chunk for non-atom grouping");
    if (profile_.enabled && profile_.chunks != std::numeric_limits<std::uint64_t>::max()) ++profile_.chunks;
    std::vector<quor_gpu::Float4> device_centres;
    // Centres are computed for the whole chunk in one call, including frames that decimation skips
    // below.
    if (gpu_) device_centres = device_chunk_centres(*gpu_, chunk, opt_.length_scale);
    if (!selected_full_ && !groups_) throw TrajError::mismatch("msd grouping state not initialized");
    // A group stored wrapped atom by atom has a centre that is not its own: each group is made
    // whole before its centre is taken, and only then are the centre's jumps removed.
    if (!selected_full_) prepare_whole_groups(whole_, whole_ready_, system, &groups_->groups, chunk);

    // The source only points at the device centres and the plan's members, so it must not outlive
    // this call.
    const CentreSource source{gpu_ ? &device_centres : nullptr, selected_full_, &groups_->groups, masses_,
                              inv_group_masses_, opt_.length_scale, &whole_};
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        auto start = profile_.now();
        // Frames are numbered from 1 and skipped ones count too, so the decimation pattern runs on
        // unbroken across chunks.
        const std::size_t n = ++frames_seen_;
        if (opt_.frame_decimation && !opt_.frame_decimation->uses(n)) continue;
        // Only used frames are observed, so the step is the one between kept frames: keeping every
        // tenth frame of a series spaced by 2 gives a step of 20.
        spacing_.observe(frame_time(chunk, f, static_cast<double>(n - 1)), opt_.time_binning.eps_num);
        load_frame_centres(chunk, f, source, unwrap_.current);
        profile_.add(profile_.read_ns, start);

        start = profile_.now();
        const quor_core::FrameBox box = chunk.box_of(f);
        // The first used frame has no predecessor to measure a jump against, hence the flag. It
        // works because frames_used_ is raised only at the end of the loop body, and the centres
        // must already be in unwrap_.current.
        advance_group_unwrap(unwrap_, frames_used_ == 0, opt_.length_scale, box);
        for (std::size_t g = 0; g < n_groups_; ++g)
            for (int k = 0; k < 3; ++k) sample_[3 * g + k] = static_cast<float>(unwrap_.next[g][k]);
        profile_.add(profile_.unwrap_ns, start);

        start = profile_.now();
        if (resolved_mode_ == LagMode::Fft) {
            // Samples are stored frame by frame, three values per group. With 5 groups, group 1 of
            // frame 2 starts at (2 * 5 + 1) * 3 = 33, the indexing msd_fft_table uses.
            series_.insert(series_.end(), sample_.begin(), sample_.end());
        } else {
            // The runtime picks the earlier samples to pair with this one and hands over the row
            // of the matching lag; the callback only adds to it.
            runtime_.feed(sample_, opt_.dt_decimation, [&](std::span<double> row, auto cur, auto old) {
                accumulate_msd(row, layout_, cur, old);
            });
        }
        profile_.add(profile_.accum_ns, start);
        ++frames_used_;
        if (profile_.enabled) ++profile_.frames;
    }
}

PlanOutput MsdPlan::finalize() {
    profile_.report("msd");
    const std::size_t width = layout_.width();
    // In FFT mode the count follows from the stored length: 120 values for 4 groups are 10 frames.
    // The inner test avoids dividing by zero groups.
    const std::size_t n_frames =
        resolved_mode_ == LagMode::Fft ? (n_groups_ ? series_.size() / (3 * n_groups_) : 0) : frames_used_;
    // Fewer than two frames (a reader already at its end, say): no lags, the columns kept.
    if (n_frames < 2 || n_groups_ == 0) return executor::TimeSeries{{}, {}, 0, width};
    const double dt = spacing_.step();
    // A lag counted in frames turns into a time by one multiplication with dt, which holds only
    // for evenly spaced frames, so uneven spacing fails the run.
    if (!spacing_.uniform) throw TrajError::mismatch("msd requires uniform frame spacing for lag-time output");

    executor::TimeSeries out;
    out.cols = width;
    // Turns a row of sums into means: lag 5 at a step of 2 is written at time 10. A divisor of 0
    // yields a row of zeros, which is why the streaming branch handles unreached lags before
    // calling this.
    auto push_row = [&](std::size_t lag, const double* values, double divisor) {
        out.time.push_back(static_cast<float>(static_cast<double>(lag) * dt));
        for (std::size_t c = 0; c < width; ++c)
            out.data.push_back(divisor > 0.0 ? static_cast<float>(values[c] / divisor) : 0.0f);
        ++out.rows;
    };

    if (resolved_mode_ != LagMode::Fft) {
        // The engines keep rows for lags no pair of frames reached (ring lags past the run,
        // multi-tau levels that never filled) and for lags whose pairs the lag filter declined:
        // those have no value and read NaN, not 0.
        runtime_.sync_lags();
        // The counts are taken under the same lag filter as feed, so each divisor matches the
        // pairs that went into its row.
        const auto counts = runtime_.row_counts(opt_.dt_decimation);
        for (std::size_t k = 0; k < runtime_.lags.size(); ++k) {
            if (counts[k] == 0) {
                out.time.push_back(static_cast<float>(static_cast<double>(runtime_.lags[k]) * dt));
                out.data.insert(out.data.end(), width, std::numeric_limits<float>::quiet_NaN());
                ++out.rows;
                continue;
            }
            push_row(runtime_.lags[k], &runtime_.sums[k * width], static_cast<double>(counts[k]));
        }
        return out;
    }

    if (gpu_) {
        std::vector<float> times(n_frames);
        // Times are rebuilt from the even step, starting at 0, so the device sees lags on the same
        // scale as push_row.
        for (std::size_t j = 0; j < n_frames; ++j) times[j] = static_cast<float>(static_cast<double>(j) * dt);
        std::vector<std::uint32_t> types(layout_.type_ids.begin(), layout_.type_ids.end());
        std::vector<std::uint32_t> counts(type_counts_.begin(), type_counts_.end());
        std::optional<std::array<float, 3>> axis;
        if (layout_.axis)
            axis = std::array<float, 3>{static_cast<float>((*layout_.axis)[0]), static_cast<float>((*layout_.axis)[1]),
                                        static_cast<float>((*layout_.axis)[2])};
        const auto dt_dec = device_dt_filter(opt_.dt_decimation);
        const auto sums = gpu_->context.msd_time_lag(series_, times, static_cast<float>(opt_.time_binning.eps_num),
                                                     static_cast<float>(opt_.time_binning.eps_add), types, counts,
                                                     n_groups_, type_counts_.size(), n_frames - 1, axis, std::nullopt,
                                                     dt_dec);
        // An empty device result is not an error: control falls through to the host FFT, which
        // works on the same stored series.
        if (!sums.out.empty()) {
            std::vector<double> row(width);
            // The device table is indexed by the lag itself, with row 0 for lag 0, which is not
            // reported. At width 12, lag 3 fills elements 36 to 47.
            for (std::size_t lag = 1; lag < n_frames; ++lag) {
                if (!dt_keeps(opt_.dt_decimation, lag)) continue;
                // A lag beyond the returned counts is given 0 pairs, and push_row then writes
                // zeros for it.
                const double count = lag < sums.n_diff.size() ? static_cast<double>(sums.n_diff[lag]) : 0.0;
                for (std::size_t c = 0; c < width; ++c) {
                    const std::size_t i = lag * width + c;
                    row[c] = i < sums.out.size() ? static_cast<double>(sums.out[i]) : 0.0;
                }
                push_row(lag, row.data(), count);
            }
            return out;
        }
    }
    const auto table = msd_fft_table(series_, n_groups_, layout_, type_counts_, opt_.dt_decimation);
    // The table's rows are already averaged over groups and frame pairs, so the divisor is 1.
    for (std::size_t r = 0; r < table.lags.size(); ++r) push_row(table.lags[r], &table.rows[r * width], 1.0);
    return out;
}

}  // namespace quor_engine::plans
