#pragma once
// Orientation profile of water along one axis: per slice of the oxygen position, the mean cosine
// between each water's dipole (from its three atoms and their charges, minimum-imaged about the
// oxygen) and the axis, the mean dipole vector (e x length x 48.02689838129496, debye when lengths
// are in nm) and the count. The first frame fixes the slices: from its box (positions then wrap
// into each frame's box; the reported range uses the mean box length) or from the oxygens' extent
// (waters outside it are then left out). CPU only; whole frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct WaterOrderOptions {
    std::size_t axis = 2;
    double bin = 0.25;
    std::optional<std::size_t> n_slices;
    double length_scale = 1.0;
};

class WaterOrderPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "WaterOrderPlan", .area = "solvent",
        .cell = executor::CellRule::AnyOptions};

    WaterOrderPlan(std::vector<std::uint32_t> oxygens, std::vector<std::uint32_t> hydrogens1,
                   std::vector<std::uint32_t> hydrogens2, std::vector<double> charges, WaterOrderOptions options = {})
        : o_(std::move(oxygens)), h1_(std::move(hydrogens1)), h2_(std::move(hydrogens2)), charges_(std::move(charges)),
          opt_(options) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void first_frame(const quor_core::FrameChunk& chunk, std::size_t f);

    std::vector<std::uint32_t> o_, h1_, h2_;
    std::vector<double> charges_;
    WaterOrderOptions opt_;
    std::size_t n_ = 0;
    bool initialised_ = false, used_box_ = false;
    double lo_ = 0, hi_ = 0, span_sum_ = 0;
    std::size_t n_frames_ = 0;
    std::vector<double> cos_sum_, dipole_sum_;
    std::vector<std::uint64_t> counts_;
};

}  // namespace quor_engine::plans
