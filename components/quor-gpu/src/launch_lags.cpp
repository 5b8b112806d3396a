// Whole-trajectory lag launchers: MSD over all lags, vector-series correlations, conductivity sums
// and ion-pair persistence. Each runs once per trajectory on data the plan gathered over all frames.

#include <array>
#include <cstdint>
#include <optional>

#include "launch_frame.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using detail::int_arg;
using quor_core::TrajError;

namespace {

// The scalar parameters of the time-lag binning rule as the lag kernels take them.
struct LagParams {
    int n_frames;
    int ndframe;
    float dt0;
    float eps_num;
    float eps_add;
    int frame_dec_start = 0, frame_dec_stride = 1, frame_dec_enabled = 0;
    int dt_cut1 = 0, dt_stride1 = 1, dt_cut2 = 0, dt_stride2 = 1, dt_dec_enabled = 0;
};

int stride_arg(std::uint32_t stride) {
    // The kernels take remainders by the strides.
    if (stride == 0) {
        throw TrajError::parse("decimation stride must be >= 1");
    }
    return int_arg(stride, "decimation stride");
}

LagParams lag_params(std::span<const float> times, std::size_t ndframe, float eps_num, float eps_add,
                     std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                     std::optional<std::array<std::uint32_t, 4>> dt_decimation) {
    LagParams p{int_arg(times.size(), "n_frames"), int_arg(ndframe, "ndframe"), times[1] - times[0], eps_num,
                eps_add};
    if (frame_decimation) {
        p.frame_dec_start = int_arg((*frame_decimation)[0], "frame decimation start");
        p.frame_dec_stride = stride_arg((*frame_decimation)[1]);
        p.frame_dec_enabled = 1;
    }
    if (dt_decimation) {
        p.dt_cut1 = int_arg((*dt_decimation)[0], "lag decimation cut");
        p.dt_stride1 = stride_arg((*dt_decimation)[1]);
        p.dt_cut2 = int_arg((*dt_decimation)[2], "lag decimation cut");
        p.dt_stride2 = stride_arg((*dt_decimation)[3]);
        p.dt_dec_enabled = 1;
    }
    return p;
}

// The per-group inputs the lag kernels index without bounds: n_frames * n_groups vectors of three
// floats, one type per group below n_types, and one entry per type.
void check_series(std::span<const float> series, std::size_t n_frames, std::size_t n_groups) {
    const std::size_t need = static_cast<std::size_t>(detail::int_product(n_frames, n_groups, "n_frames * n_groups"));
    if (series.size() / 3 < need) {
        throw TrajError::mismatch("lag input length mismatch");
    }
}

void check_types(std::span<const std::uint32_t> type_ids, std::size_t n_groups, std::size_t n_types,
                 std::size_t per_type) {
    if (type_ids.size() < n_groups || per_type < n_types) {
        throw TrajError::mismatch("lag input length mismatch");
    }
    for (std::size_t g = 0; g < n_groups; ++g) {
        if (type_ids[g] >= n_types) {
            throw TrajError::mismatch("type id out of range");
        }
    }
}

void check_grouped_series(std::span<const float> series, std::size_t n_frames, std::size_t n_groups,
                          std::span<const std::uint32_t> type_ids, std::size_t n_types, std::size_t per_type) {
    check_series(series, n_frames, n_groups);
    check_types(type_ids, n_groups, n_types, per_type);
}

}  // namespace

LagSums GpuContext::msd_time_lag(std::span<const float> com, std::span<const float> times, float eps_num,
                                 float eps_add, std::span<const std::uint32_t> type_ids,
                                 std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                                 std::size_t n_types, std::size_t ndframe, std::optional<std::array<float, 3>> axis,
                                 std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                                 std::optional<std::array<std::uint32_t, 4>> dt_decimation) const {
    if (times.size() < 2 || n_groups == 0 || ndframe == 0) {
        return {};
    }
    check_grouped_series(com, times.size(), n_groups, type_ids, n_types, type_counts.size());
    const LagParams p = lag_params(times, ndframe, eps_num, eps_add, frame_decimation, dt_decimation);
    const int groups = int_arg(n_groups, "group count");
    const int types = int_arg(n_types, "type count");
    const std::size_t components = axis ? 5 : 4;
    const std::size_t n_out = (ndframe + 1) * components * (n_types + 1);
    int_arg(n_out, "lag output length");
    const std::array<float, 3> ax = axis.value_or(std::array<float, 3>{0.0f, 0.0f, 0.0f});

    const auto d_com = upload(com);
    const auto d_times = upload(times);
    const auto d_types = upload(type_ids);
    const auto d_counts = upload(type_counts);
    const auto out = alloc_zeroed<float>(n_out);
    const auto n_diff = alloc_zeroed<std::uint32_t>(ndframe + 1);
    launch(kernels().msd_time_lag, grid_items_frames(times.size(), times.size(), n_groups), block_threads(), 0, d_com,
           d_times, d_types, d_counts, groups, types, p.n_frames, p.ndframe, p.dt0, p.eps_num, p.eps_add,
           p.frame_dec_start, p.frame_dec_stride, p.frame_dec_enabled, p.dt_cut1, p.dt_stride1, p.dt_cut2,
           p.dt_stride2, p.dt_dec_enabled, detail::flag(axis.has_value()), ax[0], ax[1], ax[2], out, n_diff);
    return {download(out, n_out), download(n_diff, ndframe + 1)};
}

LagSums GpuContext::xcorr_time_lag(std::span<const float> vec_a, std::span<const float> vec_b, std::size_t n_frames,
                                   std::size_t ndframe) const {
    if (n_frames <= 1 || ndframe == 0) {
        return {};
    }
    if (vec_a.size() / 3 < n_frames || vec_b.size() / 3 < n_frames) {
        throw TrajError::mismatch("xcorr input length mismatch");
    }
    const int frames = int_arg(n_frames, "n_frames");
    const int lags = int_arg(ndframe, "ndframe");
    const auto d_a = upload(vec_a);
    const auto d_b = upload(vec_b);
    const auto out = alloc_zeroed<float>(ndframe + 1);
    const auto n_diff = alloc_zeroed<std::uint32_t>(ndframe + 1);
    launch(kernels().xcorr_time_lag, grid_items_frames(n_frames, n_frames), block_threads(), 0, d_a, d_b, frames, lags,
           out, n_diff);
    return {download(out, ndframe + 1), download(n_diff, ndframe + 1)};
}

LagSums GpuContext::timecorr_series_lag(std::span<const float> vec_a, std::span<const float> vec_b,
                                        std::size_t n_frames, std::size_t n_items, std::size_t ndframe) const {
    if (n_items == 0 || n_frames <= 1 || ndframe == 0) {
        return {};
    }
    // A product that overflows counts as unmet.
    const bool fits = n_frames <= SIZE_MAX / n_items && n_frames * n_items <= SIZE_MAX / 3;
    const std::size_t needed = fits ? n_frames * n_items * 3 : SIZE_MAX;
    if (!fits || vec_a.size() < needed || vec_b.size() < needed) {
        throw TrajError::mismatch("timecorr input length mismatch");
    }
    const int frames = int_arg(n_frames, "n_frames");
    const int items = int_arg(n_items, "item count");
    const int lags = int_arg(ndframe, "ndframe");
    detail::int_product(n_frames, n_items, "n_frames * n_items");
    const auto d_a = upload(vec_a);
    const auto d_b = upload(vec_b);
    const auto out = alloc_zeroed<float>(ndframe + 1);
    const auto n_diff = alloc_zeroed<std::uint32_t>(ndframe + 1);
    launch(kernels().timecorr_series_lag, grid_items_frames(n_frames, n_frames, n_items), block_threads(), 0, d_a, d_b,
           frames, items, lags, out, n_diff);
    return {download(out, ndframe + 1), download(n_diff, ndframe + 1)};
}

RotAcfSums GpuContext::rotacf_time_lag(std::span<const float> orient, std::span<const float> times, float eps_num,
                                       float eps_add, std::span<const std::uint32_t> type_ids,
                                       std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                                       std::size_t n_types, std::size_t ndframe,
                                       std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                                       std::optional<std::array<std::uint32_t, 4>> dt_decimation) const {
    if (times.size() < 2 || n_groups == 0 || ndframe == 0) {
        return {};
    }
    check_grouped_series(orient, times.size(), n_groups, type_ids, n_types, type_counts.size());
    const LagParams p = lag_params(times, ndframe, eps_num, eps_add, frame_decimation, dt_decimation);
    const int groups = int_arg(n_groups, "group count");
    const int types = int_arg(n_types, "type count");
    const std::size_t n_out = (ndframe + 1) * (n_types + 1);
    int_arg(n_out, "lag output length");

    const auto d_orient = upload(orient);
    const auto d_times = upload(times);
    const auto d_types = upload(type_ids);
    const auto d_counts = upload(type_counts);
    const auto corr = alloc_zeroed<float>(n_out);
    const auto corr_p2 = alloc_zeroed<float>(n_out);
    const auto n_diff = alloc_zeroed<std::uint32_t>(ndframe + 1);
    launch(kernels().rotacf_time_lag, grid_items_frames(times.size(), times.size(), n_groups), block_threads(), 0,
           d_orient, d_times, d_types, d_counts, groups, types, p.n_frames, p.ndframe, p.dt0, p.eps_num, p.eps_add,
           p.frame_dec_start, p.frame_dec_stride, p.frame_dec_enabled, p.dt_cut1, p.dt_stride1, p.dt_cut2,
           p.dt_stride2, p.dt_dec_enabled, corr, corr_p2, n_diff);
    return {download(corr, n_out), download(corr_p2, n_out), download(n_diff, ndframe + 1)};
}

ConductivitySums GpuContext::conductivity_time_lag(std::span<const float> com, std::span<const float> times,
                                                   float eps_num, float eps_add, std::span<const float> charges,
                                                   std::span<const std::uint32_t> type_ids,
                                                   std::span<const float> type_charge, std::size_t n_groups,
                                                   std::size_t n_types, std::size_t ndframe, bool transference,
                                                   std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                                                   std::optional<std::array<std::uint32_t, 4>> dt_decimation) const {
    if (times.size() < 2 || n_groups == 0 || ndframe == 0) {
        return {};
    }
    // Types are read only by the transference kernel.
    check_series(com, times.size(), n_groups);
    if (transference) {
        check_types(type_ids, n_groups, n_types, type_charge.size());
    }
    if (charges.size() < n_groups) {
        throw TrajError::mismatch("lag input length mismatch");
    }
    const LagParams p = lag_params(times, ndframe, eps_num, eps_add, frame_decimation, dt_decimation);
    const std::size_t cols = transference ? n_types * n_types + 1 : 1;
    const std::size_t n_out = (ndframe + 1) * cols;
    int_arg(n_out, "lag output length");
    const int groups = int_arg(n_groups, "group count");
    const int types = int_arg(n_types, "type count");
    const int cols_arg = int_arg(cols, "conductivity column count");
    const std::size_t n_pairs = static_cast<std::size_t>(detail::int_product(n_groups, n_groups, "group pair count"));

    const auto d_com = upload(com);
    const auto d_times = upload(times);
    const auto d_charges = upload(charges);
    const auto d_types = upload(type_ids);
    const auto d_type_charge = upload(type_charge);
    const auto out = alloc_zeroed<float>(n_out);
    const auto n_diff = alloc_zeroed<std::uint32_t>(ndframe + 1);
    const Kernels& k = kernels();
    launch(k.conductivity_total, grid_items_frames(times.size(), times.size()), block_threads(), 0, d_com, d_times,
           d_charges, groups, p.n_frames, p.ndframe, p.dt0, p.eps_num, p.eps_add, p.frame_dec_start,
           p.frame_dec_stride, p.frame_dec_enabled, p.dt_cut1, p.dt_stride1, p.dt_cut2, p.dt_stride2,
           p.dt_dec_enabled, cols_arg, out, n_diff);
    if (transference) {
        launch(k.conductivity_transference, grid_items_frames(n_pairs, times.size(), times.size(), true),
               block_threads(), 0, d_com, d_times, d_charges, d_types, d_type_charge, groups, types, p.n_frames,
               p.ndframe, p.dt0, p.eps_num, p.eps_add, p.frame_dec_start, p.frame_dec_stride, p.frame_dec_enabled,
               p.dt_cut1, p.dt_stride1, p.dt_cut2, p.dt_stride2, p.dt_dec_enabled, cols_arg, out);
    }
    return {download(out, n_out), download(n_diff, ndframe + 1), cols};
}

IonPairCorrelations GpuContext::ion_pair_correlations(std::span<const float> com, std::span<const float> box_l,
                                                      float rclust_cat, float rclust_ani,
                                                      std::span<const std::uint32_t> cat_indices,
                                                      std::span<const std::uint32_t> ani_indices,
                                                      std::size_t n_groups, std::size_t n_frames,
                                                      std::size_t max_cluster) const {
    const std::size_t n_cat = cat_indices.size();
    const std::size_t n_ani = ani_indices.size();
    if (n_ani == 0 || n_cat == 0 || n_frames == 0) {
        return {};
    }
    const std::size_t need = static_cast<std::size_t>(detail::int_product(n_frames, n_groups, "n_frames * n_groups"));
    if (com.size() / 3 < need || box_l.size() / 3 < n_frames) {
        throw TrajError::mismatch("lag input length mismatch");
    }
    for (const auto list : {cat_indices, ani_indices}) {
        for (const std::uint32_t g : list) {
            if (g >= n_groups) {
                throw TrajError::mismatch("ion group index out of range");
            }
        }
    }
    const int cats = int_arg(n_cat, "cation count");
    const int anis = int_arg(n_ani, "anion count");
    const int groups = int_arg(n_groups, "group count");
    const int frames = int_arg(n_frames, "n_frames");
    const int slots = int_arg(max_cluster, "max_cluster");
    const std::size_t cat_slots = static_cast<std::size_t>(
        detail::int_product(static_cast<std::size_t>(detail::int_product(n_cat, n_frames, "ion state")), max_cluster,
                            "ion state"));
    const std::size_t ani_slots = static_cast<std::size_t>(
        detail::int_product(static_cast<std::size_t>(detail::int_product(n_ani, n_frames, "ion state")), max_cluster,
                            "ion state"));
    const Kernels& k = kernels();

    const auto d_com = upload(com);
    const auto d_box = upload(box_l);
    const auto d_cat = upload(cat_indices);
    const auto d_ani = upload(ani_indices);
    const auto cat_pair = alloc_zeroed<std::uint32_t>(n_cat * n_frames);
    const auto cat_cluster = alloc_zeroed<std::uint32_t>(cat_slots);
    const auto ani_pair = alloc_zeroed<std::uint32_t>(n_ani * n_frames);
    const auto ani_cluster = alloc_zeroed<std::uint32_t>(ani_slots);
    launch(k.ion_pair_frame_cat, grid_items_frames(n_cat, n_frames), block_threads(), 0, d_com, d_box, d_cat, d_ani,
           cats, anis, groups, frames, slots, rclust_cat, cat_pair, cat_cluster);
    launch(k.ion_pair_frame_ani, grid_items_frames(n_ani, n_frames), block_threads(), 0, d_com, d_box, d_cat, d_ani,
           cats, anis, groups, frames, slots, rclust_ani, ani_pair, ani_cluster);
    const auto ip_cat = alloc_zeroed<std::uint32_t>(n_frames);
    const auto cp_cat = alloc_zeroed<std::uint32_t>(n_frames);
    const auto ip_ani = alloc_zeroed<std::uint32_t>(n_frames);
    const auto cp_ani = alloc_zeroed<std::uint32_t>(n_frames);
    launch(k.ion_pair_corr_cat, grid_items_frames(n_frames, n_frames, n_cat), block_threads(), 0, cat_pair,
           cat_cluster, frames, cats, slots, ip_cat, cp_cat);
    launch(k.ion_pair_corr_ani, grid_items_frames(n_frames, n_frames, n_ani), block_threads(), 0, ani_pair,
           ani_cluster, frames, anis, slots, ip_ani, cp_ani);
    IonPairCorrelations r;
    r.ip_cat = download(ip_cat, n_frames);
    r.cp_cat = download(cp_cat, n_frames);
    r.ip_ani = download(ip_ani, n_frames);
    r.cp_ani = download(cp_ani, n_frames);
    return r;
}

}  // namespace quor_gpu
