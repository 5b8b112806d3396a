// Wavelet analysis of a centre distance.

#include "quor_engine/plans/transport/wavelet.hpp"

#include <utility>

#include "quor_core/centers.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

// Records the distance between two selections' centres in each frame and splits that series into
// Haar detail levels. process_chunk appends one minimum-image distance per frame to series_, which
// init clears, and finalize passes the complete series to haar_detail_levels.
WaveletPlan::WaveletPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool mass_weighted, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), mass_weighted_(mass_weighted), pbc_(pbc) {}

void WaveletPlan::init(const quor_core::System&, const executor::Device&) { series_.clear(); }

void WaveletPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                                const executor::Device&) {
    const std::span<const float> masses = system.atoms().masses;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d ca = quor_core::center_of_selection(chunk, f, sel_a_.view(), masses, mass_weighted_);
        const Vec3d cb = quor_core::center_of_selection(chunk, f, sel_b_.view(), masses, mass_weighted_);
        const Vec3d d = frame_minimum_image(chunk, f, pbc_).delta(ca, cb);
        series_.push_back(static_cast<float>(norm(d)));
    }
}

// Each pass halves the series into pair means, which feed the next pass, and half differences,
// which form one level. For 4, 2, 6, 8, 5 the first level is 1, -1 and the means 3, 7 give a
// second level of -2. An unpaired last value, here the 5, is dropped at its level.
executor::Matrix haar_detail_levels(const std::vector<float>& series) {
    const std::size_t n = series.size();
    if (n <= 1) return executor::Matrix{{}, 0, 0};
    std::vector<std::vector<float>> levels;
    std::vector<float> x = series;
    for (;;) {
        const std::size_t pairs = x.size() / 2;
        std::vector<float> approx(pairs), detail(pairs);
        for (std::size_t j = 0; j < pairs; ++j) {
            approx[j] = (x[2 * j] + x[2 * j + 1]) * 0.5f;
            detail[j] = (x[2 * j] - x[2 * j + 1]) * 0.5f;
        }
        levels.push_back(std::move(detail));
        if (pairs <= 1) break;
        x = std::move(approx);
    }
    const std::size_t cols = n / 2;
    // Rows run from finest to coarsest; shorter levels are padded with zeros on the right, so the
    // example gives the rows 1, -1 and -2, 0.
    std::vector<float> data(levels.size() * cols, 0.0f);
    for (std::size_t k = 0; k < levels.size(); ++k)
        std::copy(levels[k].begin(), levels[k].end(), data.begin() + static_cast<std::ptrdiff_t>(k * cols));
    return executor::Matrix{std::move(data), levels.size(), cols};
}

executor::PlanOutput WaveletPlan::finalize() { return haar_detail_levels(series_); }

}  // namespace quor_engine::plans
