#pragma once
// Orientational order of tail-to-head vectors per frame: the nematic tensor Q = <3/2 u u - 1/2 I>,
// its largest eigenvalue S with the director, the six components, and optionally <P2(u . n)> about
// a reference axis. TimeSeries of 12 columns: S, director x y z, Qxx Qyy Qzz Qxy Qxz Qyz, <P2>
// (NaN without a reference), pairs used. CPU only.

#include <array>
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

class NematicOrderPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "NematicOrderPlan", .area = "solvent",
    .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    NematicOrderPlan(std::vector<std::uint32_t> tail_indices, std::vector<std::uint32_t> head_indices, bool pbc = false)
        : tails_(std::move(tail_indices)), heads_(std::move(head_indices)), pbc_(pbc) {}
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }
    // Stored normalised; a degenerate or non-finite axis means no reference.
    NematicOrderPlan with_reference_axis(std::optional<std::array<double, 3>> axis) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::vector<std::uint32_t> tails_, heads_;
    bool pbc_;
    std::optional<std::array<double, 3>> reference_;
    std::vector<float> time_, data_;
    std::size_t frames_before_ = 0;
};

}  // namespace quor_engine::plans
