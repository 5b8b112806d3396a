#pragma once
// Periodic-cell plans: supercells of selected atoms (ReplicateCellPlan; XtalSymmPlan without
// operators), selected atoms under crystal symmetry operators (XtalSymmPlan with operators), and
// cell volumes (VolumePlan). All return Series.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct ReplicateGpuState;

// Per frame, image (i, j, k) over nx x ny x nz (i outermost), then the selected atoms shifted by
// i a + j b + k c, x, y, z each.
class ReplicateCellPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ReplicateCellPlan", .area = "geometry", .frames_hint = executor::FramesHintRule::Keep,
        .frames_room = true};

    ReplicateCellPlan(quor_core::Selection selection, std::array<std::size_t, 3> repeats);
    ~ReplicateCellPlan();
    ReplicateCellPlan(ReplicateCellPlan&&) noexcept;

    // The reader's frame count: the output is reserved for it at init, once.
    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    // The reader's guess where it has no count: room only, as the count's.
    void set_frames_room(std::optional<std::size_t> frames) {
        if (frames) set_frames_hint(frames);
    }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::array<std::size_t, 3> repeats_;
    std::optional<std::size_t> frames_hint_;
    std::vector<float> values_;
    std::unique_ptr<ReplicateGpuState> gpu_state_;
};

// A symmetry operator: x' = R x + t, row by row r00 r01 r02 t0, r10 r11 r12 t1, r20 r21 r22 t2.
using SymmetryOp = std::array<double, 12>;

class XtalSymmPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "XtalSymmPlan", .area = "geometry",
    .merge = executor::MergeRule::Rows};

    XtalSymmPlan(quor_core::Selection selection, std::array<std::size_t, 3> repeats);
    // Replaces the operators; an empty list means replication mode.
    XtalSymmPlan with_symmetry_ops(std::optional<std::vector<SymmetryOp>> ops) &&;

    // Reads operators of 9 (3x3), 12 (3x4) or 16 (4x4 affine) values each. Throws TrajError
    // (Invalid) with "symmetry_ops must contain at least one transform", "4x4 symmetry op must be
    // affine with last row [0,0,0,1]" or "each symmetry op must have 9 (3x3), 12 (3x4), or 16 (4x4)
    // values".
    static std::vector<SymmetryOp> parse_symmetry_ops(const std::vector<std::vector<double>>& ops);

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    ReplicateCellPlan replicate_;
    quor_core::Selection selection_;
    std::vector<float> values_;
    std::optional<std::vector<SymmetryOp>> symmetry_ops_;
};

// Cell volume per frame, Å^3. It reads each frame's cell alone: no atom's coordinates.
class VolumePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "VolumePlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn};

    void init(const quor_core::System&, const executor::Device&) { values_.clear(); }
    std::span<const std::uint32_t> io_selection() const { return {}; }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::vector<float> values_;
};

}  // namespace quor_engine::plans
