#pragma once
// Unit bond vectors of atom pairs (typically N-H) in every frame, the raw series of an NMR iRED
// analysis: Matrix frames x 3 * pairs, each vector pointing from the first atom to the second.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

class NmrIredPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "NmrIredPlan", .area = "transport",
                                                           .whole = executor::WholeRule::OwnAtomsWithoutImages};

    // `length_scale` multiplies displacements and box lengths (0.1 turns ångström into nm); with
    // `pbc` each displacement takes the minimum image of the frame's orthorhombic box.
    NmrIredPlan(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, double length_scale, bool pbc);
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    double length_scale_;
    bool pbc_;
    std::vector<float> vectors_;
    std::size_t frame_count_ = 0;
    std::optional<quor_gpu::GpuAnchors> anchors_;
};

}  // namespace quor_engine::plans
