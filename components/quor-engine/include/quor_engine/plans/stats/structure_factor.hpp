#pragma once
// The static structure factor S(q) of one selection: the histogram of all intra-selection pair
// distances, normalised into g(r) with the selection's mean number density, and the Fourier sine
// transform S(q) = 1 + 4 pi rho sum_j (g(r_j) - 1) r_j^2 dr sin(q r_j) / (q r_j) on a uniform q grid.
// Without periodic images the sample is finite and that transform of its truncated g(r) goes
// negative; S(q) is then the spherical average of the density modes, |rho(q)|^2 / N, by Debye's
// sum over every pair: S(q) = 1 + (1 / N) sum_{i != j} sin(q r_ij) / (q r_ij), never negative.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct StructureFactorGpuState;

class StructureFactorPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "StructureFactorPlan", .area = "stats",
        .cell = executor::CellRule::AnyOptions};

    // r_max is in length-scaled units; q runs over q_bins points from 0 to q_max.
    StructureFactorPlan(quor_core::Selection selection, std::size_t bins, std::size_t q_bins, bool pbc, double r_max,
                        double q_max);
    ~StructureFactorPlan();
    StructureFactorPlan(StructureFactorPlan&&) noexcept;

    double length_scale = 1.0;  // applied to coordinates, box lengths and volumes

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void add_frame_box(const quor_core::FrameChunk& chunk, std::size_t frame, std::vector<float>* lengths);

    quor_core::Selection selection_;
    std::vector<std::uint64_t> counts_;
    std::unique_ptr<StructureFactorGpuState> gpu_;
    std::size_t bins_, q_bins_;
    double r_max_, q_max_;
    void add_debye_pair(double r);

    std::vector<double> debye_sums_;  // without images: per q, sin(q r) / (q r) summed over ordered pairs
    std::uint64_t n_frames_ = 0;
    double volume_sum_ = 0.0;
    bool pbc_;
};

}  // namespace quor_engine::plans
