#pragma once
// Local tetrahedral order of a set of atoms (as a rule water oxygens) on a 3-D grid: for each
// selected atom and frame, from its four nearest selected neighbours (minimum image), the
// orientational order Sg = 3/32 sum over the six neighbour pairs of (cos psi + 1/3)^2 and the
// translational order Sk = sum (r_k - r_mean)^2 / (12 r_mean^2), averaged per cell and over the
// run. With two reference Sg values it also tracks two interfaces along one axis per block of
// frames: per column of cells the cell where the block's Sg profile crosses their mean, in the
// lower and in the upper half. The first frame fixes the grid. CPU only; whole frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct HydrationOrderOptions {
    std::size_t axis = 2;
    double bin = 1.0;
    std::size_t tblock = 1;
    std::optional<double> sgang1, sgang2;
    double length_scale = 1.0;
};

// Index in [start, end) where `values` crosses `threshold`: ascending, the bin of the largest value
// not above it (the smallest value when all exceed it); descending, the bin of the smallest value
// not below it (the largest when all are below). Equal values keep index order, the later one wins.
// With an empty range: start - 1, or 0 when start is 0.
std::size_t threshold_bin(std::span<const double> values, std::size_t start, std::size_t end, bool descending,
                          double threshold);

class HydrationOrderPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "HydrationOrderPlan", .area = "solvent",
        .cell = executor::CellRule::AnyOptions};

    HydrationOrderPlan(quor_core::Selection selection, HydrationOrderOptions options = {})
        : selection_(std::move(selection)), opt_(options) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void set_up_grid(std::span<const quor_core::Row4> frame, const quor_core::FrameBox& box);
    std::size_t cell_of(const quor_core::Vec3d& p, const std::array<double, 3>& period) const;
    void close_block();

    quor_core::Selection selection_;
    HydrationOrderOptions opt_;
    bool interfaces_ = false;
    bool ready_ = false, used_box_ = false;
    std::array<std::size_t, 3> dims_{};
    std::array<double, 3> origin_{}, lo_{}, hi_{};
    std::vector<double> sg_sum_, sk_sum_;
    std::vector<std::uint64_t> counts_;
    double sg_total_ = 0, sk_total_ = 0;
    std::uint64_t samples_ = 0;
    std::size_t n_frames_ = 0;
    std::vector<double> block_, frame_sg_;
    std::vector<std::uint32_t> frame_count_;
    std::size_t frames_in_block_ = 0, blocks_ = 0;
    std::vector<float> lower_, upper_;
};

}  // namespace quor_engine::plans
