// IonPairCorrelationPlan: options, per-frame identities and the result table.
#include <bit>
#include <cmath>
#include <limits>

#include "../transport_frames.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/transport/ion_pair.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

// The cluster limit is raised to at least 1, here and in with_max_cluster, so a cluster list can
// always hold one member.
IonPairCorrelationPlan::IonPairCorrelationPlan(Selection selection, double rclust_cat, double rclust_ani,
                                               IonPairOptions options)
    : selection_(std::move(selection)), rclust_cat_(rclust_cat), rclust_ani_(rclust_ani), opt_(std::move(options)) {
    opt_.max_cluster = std::max<std::size_t>(opt_.max_cluster, 1);
}
IonPairCorrelationPlan::~IonPairCorrelationPlan() = default;
IonPairCorrelationPlan::IonPairCorrelationPlan(IonPairCorrelationPlan&&) noexcept = default;
IonPairCorrelationPlan& IonPairCorrelationPlan::operator=(IonPairCorrelationPlan&&) noexcept = default;

// Callable only on an expiring plan, which it moves into the result.
IonPairCorrelationPlan IonPairCorrelationPlan::with_max_cluster(std::size_t n) && {
    opt_.max_cluster = std::max<std::size_t>(n, 1);
    return std::move(*this);
}

// Builds the groups, splits them into cations and anions by type id, and resets every per-run
// buffer and counter, so the plan can be run again. Bad combinations are refused here, before any
// frame is read.
void IonPairCorrelationPlan::init(const System& system, const Device& device) {
    n_atoms_ = system.n_atoms();
    groups_ = GroupSpec{selection_, group_types_, opt_.group_by}.build(system);
    n_groups_ = groups_->size();
    // Groups without mass are given unit weights first, so the inverse masses below are positive
    // for them too.
    masses_ = centre_masses(groups_->groups, system_masses(system));
    inv_group_masses_ = inverse_group_masses(groups_->groups, masses_);
    const auto types = groups_->type_ids();
    cations_.clear();
    anions_.clear();
    // A group of any other type joins neither list, yet stays in n_groups_ and so in the
    // denominator of the combined fractions.
    for (std::size_t g = 0; g < n_groups_; ++g) {
        if (types[g] == opt_.cation_type) cations_.push_back(g);
        if (types[g] == opt_.anion_type) anions_.push_back(g);
    }
    if (cations_.empty() || anions_.empty())
        throw TrajError::mismatch("ion pair correlation requires both cation and anion groups");

    dt_.reset();
    prev_time_.reset();
    frames_seen_ = frames_used_ = 0;
    centres_.assign(n_groups_, Vec3d{0, 0, 0});
    identity_sample_.assign(3 * n_groups_, 0.0f);
    nearest_.assign(n_groups_, -1);
    cluster_ids_.assign(n_groups_, 0);
    centre_series_.clear();
    box_series_.clear();
    gpu_.reset();
    whole_ = {};
    whole_ready_ = false;

    resolved_mode_ = opt_.lag_mode == LagMode::Auto ? LagMode::MultiTau : opt_.lag_mode;
    // The 3 and 6 match the three floats per group in identity_sample_ and the six columns that
    // accumulate_ion_pair addresses.
    runtime_ = build_lag_runtime(opt_.lag, resolved_mode_, n_groups_, 3, 6, true);
    // The frame hint only sizes the buffers; they still grow if more frames arrive.
    if (resolved_mode_ == LagMode::Fft && frames_hint_) {
        centre_series_.reserve(saturating_product(*frames_hint_, n_groups_, 3));
        box_series_.reserve(saturating_product(*frames_hint_, 3, 1));
    }
    if (const auto* ctx = device.gpu())
        gpu_ = std::make_unique<GroupGpuState>(upload_group_state(*ctx, groups_->groups, centre_masses_f32(groups_->groups, system.atoms().masses)));
    // Fft mode has its search only on the device, in finalize_device. The other modes work without
    // one, using the host's frame_identities.
    if (resolved_mode_ == LagMode::Fft && !gpu_) throw TrajError::unsupported("ion_pair_corr fft requires cuda");
}

// Reduces a frame to what the lag engine compares: for each ion its nearest counter-ion and an id
// for the set of counter-ions within the cutoff. Reads centres_, so those must be loaded first.
void IonPairCorrelationPlan::frame_identities(const quor_core::MinimumImage& image) {
    std::fill(nearest_.begin(), nearest_.end(), -1);
    std::fill(cluster_ids_.begin(), cluster_ids_.end(), 0);
    // Every ion against every counter-ion: thousands of each take tenths of a second a frame.
    quor_core::CancelPoll poll(std::uint64_t{1} << 16);
    auto search = [&](const std::vector<std::size_t>& ions, const std::vector<std::size_t>& counter, double cutoff) {
        for (const std::size_t c : ions) {
            poll.tick(counter.size() + 1);
            cluster_scratch_.clear();
            cluster_scratch_.reserve(std::min(opt_.max_cluster, counter.size()));
            double best = std::numeric_limits<double>::max();
            std::optional<std::size_t> partner;
            for (const std::size_t a : counter) {
                const Vec3d d = image.delta(centres_[c], centres_[a]);
                const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // Written as a negated test so that a NaN distance is rejected as well.
                if (!(r < cutoff)) continue;
                // The list keeps the first max_cluster counter-ions in group order, not the
                // nearest ones. The partner search below still sees all of them.
                if (cluster_scratch_.size() < opt_.max_cluster) cluster_scratch_.push_back(a);
                // The strict comparison gives a tie to the counter-ion that comes first.
                if (r < best) {
                    best = r;
                    partner = a;
                }
            }
            if (partner) nearest_[c] = static_cast<std::int32_t>(*partner);
            // The hash depends on the order of its members. Counter-ions are always walked in
            // ascending group order, so the same set gives the same id in every frame, and an
            // empty set has one fixed id of its own.
            std::uint64_t h = 0x14650fb0739d0383ULL;
            for (const std::size_t m : cluster_scratch_)
                h = (h ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(m))) * 0x100000001b3ULL;
            cluster_ids_[c] = static_cast<std::uint64_t>(cluster_scratch_.size()) ^ h;
        }
    };
    search(cations_, anions_, rclust_cat_);
    search(anions_, cations_, rclust_ani_);
    for (std::size_t g = 0; g < n_groups_; ++g) {
        // Bits are carried over, not values: converting a large integer to float would round it
        // and let different ids compare equal. No partner, -1, becomes all ones.
        identity_sample_[3 * g] = std::bit_cast<float>(static_cast<std::uint32_t>(nearest_[g]));
        identity_sample_[3 * g + 1] = std::bit_cast<float>(static_cast<std::uint32_t>(cluster_ids_[g]));
        // The 64-bit id does not fit one float, so its upper half travels in a slot of its own.
        identity_sample_[3 * g + 2] = std::bit_cast<float>(static_cast<std::uint32_t>(cluster_ids_[g] >> 32));
    }
}

// Loads each frame's group centres, then either stores them for the device (fft) or turns them
// into identities and feeds the lag engine at once. Frames must arrive in time order.
void IonPairCorrelationPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    if (n_groups_ == 0 || chunk.n_frames == 0) return;
    prepare_whole_groups(whole_, whole_ready_, system, groups_ ? &groups_->groups : nullptr, chunk);
    std::vector<quor_gpu::Float4> device_centres;
    if (gpu_) device_centres = device_chunk_centres(*gpu_, chunk, opt_.length_scale);
    // The centres come from the device when it computed them for this chunk, otherwise from the
    // host with the masses and whole-group state given here.
    const CentreSource source{gpu_ ? &device_centres : nullptr, false, &groups_->groups, masses_, inv_group_masses_,
                              opt_.length_scale, &whole_};
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const std::size_t n = ++frames_seen_;
        // The fallback time is the zero-based frame number over all chunks, not the position
        // within this one.
        const double t = frame_time(chunk, f, static_cast<double>(n - 1));
        // The first positive gap sets the time step for the whole run. Times 0, 0, 2, 4 give 2,
        // since the repeated time is passed over.
        if (prev_time_ && !dt_ && t - *prev_time_ > 0.0) dt_ = t - *prev_time_;
        prev_time_ = t;
        load_frame_centres(chunk, f, source, centres_);
        // The pairs at the minimum image of the frame's box, a triclinic cell's shortest image included.
        const quor_core::FrameBox fb = chunk.box_of(f);
        const quor_core::MinimumImage image(fb, opt_.length_scale);
        const std::optional<Vec3d> box = image.lengths();
        if (resolved_mode_ == LagMode::Fft) {
            if (image.triclinic())
                throw TrajError::unsupported(
                    "ion_pair_corr fft takes orthorhombic boxes on the device; this frame's cell is triclinic: run "
                    "with lag_mode=\"multi_tau\" or \"ring\", which take the cell's shortest images");
            for (const auto& c : centres_)
                for (int k = 0; k < 3; ++k) centre_series_.push_back(static_cast<float>(c[k]));
            // Three zeros stand for a frame without a box, which keeps the box series at three
            // values per frame.
            for (int k = 0; k < 3; ++k) box_series_.push_back(box ? static_cast<float>((*box)[k]) : 0.0f);
        } else {
            frame_identities(image);
            // The engine picks the sample pairs and the row of their lag; the callback only adds
            // matches. Swapping the two samples would change nothing, because the comparison is
            // symmetric.
            runtime_.feed(identity_sample_, std::nullopt, [&](std::span<double> row, auto cur, auto old) {
                accumulate_ion_pair(row, cations_, anions_, cur, old);
            });
        }
        ++frames_used_;
    }
}

namespace {
// The table's first row: lag 0, where every ion keeps its partner and cluster.
executor::TimeSeries ion_table() {
    executor::TimeSeries out;
    out.cols = 6;
    out.time.push_back(0.0f);
    out.data.assign(6, 1.0f);
    out.rows = 1;
    return out;
}

// Appends one row: time, then the six fractions from kept counts over their denominators.
void push_ion_row(executor::TimeSeries& out, double time, const std::array<double, 4>& kept, double groups,
                  double n_cat, double n_ani) {
    auto frac = [](double num, double den) { return den > 0.0 ? static_cast<float>(num / den) : 0.0f; };
    const auto [pc, pa, kc, ka] = kept;
    out.time.push_back(static_cast<float>(time));
    for (const float v : {frac(pc + pa, groups), frac(pc, n_cat), frac(pa, n_ani), frac(kc + ka, groups),
                          frac(kc, n_cat), frac(ka, n_ani)})
        out.data.push_back(v);
    ++out.rows;
}
}  // namespace

// Host result: one row per lag that received samples, after the fixed lag 0 row. Without a
// positive time gap the lags are given in frames, as dt falls back to 1.
PlanOutput IonPairCorrelationPlan::finalize() {
    if (resolved_mode_ == LagMode::Fft) return finalize_device();
    if (frames_used_ == 0 || n_groups_ == 0) return executor::TimeSeries{{}, {}, 0, 6};
    const double dt = dt_.value_or(1.0);
    executor::TimeSeries out = ion_table();
    // Runs before the counts and lags are read, so that both describe the same rows.
    runtime_.sync_lags();
    const auto counts = runtime_.row_counts();
    const double g = static_cast<double>(n_groups_), nc = static_cast<double>(cations_.size()),
                 na = static_cast<double>(anions_.size());
    for (std::size_t k = 0; k < runtime_.lags.size(); ++k) {
        // A lag longer than the run has no samples; a row for it would read as full decay, so it
        // is left out.
        if (counts[k] == 0) continue;
        const double c = static_cast<double>(counts[k]);
        const auto row = runtime_.row(k);
        // Columns 0 and 3 of the row are not needed: push_ion_row forms the combined fractions
        // from the cation and anion counts.
        push_ion_row(out, static_cast<double>(runtime_.lags[k]) * dt, {row[1], row[2], row[4], row[5]}, c * g, c * nc,
                     c * na);
    }
    return out;
}

// Hands the whole stored series to the device in one call, then builds the same table as the host
// path, here with every lag from 1 to n - 1.
PlanOutput IonPairCorrelationPlan::finalize_device() {
    // The frame count is recovered from the series length, at three floats per group and frame.
    const std::size_t n = n_groups_ ? centre_series_.size() / (3 * n_groups_) : 0;
    if (n_groups_ == 0 || n == 0) return executor::TimeSeries{{}, {}, 0, 6};
    if (!gpu_) throw TrajError::unsupported("ion_pair_corr fft requires cuda");
    const std::vector<std::uint32_t> cat(cations_.begin(), cations_.end()), ani(anions_.begin(), anions_.end());
    // A cluster never holds more than the counter-ions there are: no larger lists to allocate.
    const std::size_t cluster_slots = std::min(opt_.max_cluster, std::max(cations_.size(), anions_.size()));
    const auto dev = gpu_->context.ion_pair_correlations(centre_series_, box_series_, static_cast<float>(rclust_cat_),
                                                         static_cast<float>(rclust_ani_), cat, ani, n_groups_, n,
                                                         cluster_slots);
    const double dt = dt_.value_or(1.0);
    executor::TimeSeries out = ion_table();
    const double g = static_cast<double>(n_groups_), nc = static_cast<double>(cations_.size()),
                 na = static_cast<double>(anions_.size());
    // A lag beyond the end of a returned vector counts as 0.
    auto at = [](const std::vector<std::uint32_t>& v, std::size_t l) { return l < v.size() ? double(v[l]) : 0.0; };
    for (std::size_t l = 1; l < n; ++l) {
        // Every frame that has a partner l frames later is an origin: 5 frames at lag 2 give 3.
        const double o = static_cast<double>(n - l);
        push_ion_row(out, static_cast<double>(l) * dt,
                     {at(dev.ip_cat, l), at(dev.ip_ani, l), at(dev.cp_cat, l), at(dev.cp_ani, l)}, g * o, nc * o,
                     na * o);
    }
    return out;
}

}  // namespace quor_engine::plans
