#pragma once
// Multilevel Haar decomposition (with averaging) of the distance between the centres of two
// selections over a trajectory: row k of the Matrix holds the detail coefficients of level k + 1,
// left-aligned in floor(N / 2) columns and padded with zeros. CPU on every device.

#include <cstddef>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

class WaveletPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "WaveletPlan", .area = "transport", .whole = executor::WholeRule::OwnAtoms};

    WaveletPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool mass_weighted, bool pbc);

    // Starts the run with an empty distance series.
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // Reads the series without emptying it.
    executor::PlanOutput finalize();

    const std::vector<float>& series() const noexcept { return series_; }

private:
    quor_core::Selection sel_a_, sel_b_;
    bool mass_weighted_;
    bool pbc_;
    std::vector<float> series_;
};

// The detail levels of `series` as WaveletPlan returns them (0 x 0 for fewer than two values).
executor::Matrix haar_detail_levels(const std::vector<float>& series);

}  // namespace quor_engine::plans
