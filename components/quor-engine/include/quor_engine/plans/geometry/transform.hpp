#pragma once
// Plans that move every atom of every frame by one rule: a fixed affine map (TransformPlan,
// RotatePlan, TranslatePlan, ScalePlan and the trajectory form of TransformPlan), or a per-frame
// shift that brings a selection's centre onto a target (the box centre, the origin or a point).
// The output holds all atoms of the System, frames x atoms x 3.

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

// r' = R r + t in single precision. The frames carry neither boxes nor times.
class TransformPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "TransformPlan", .area = "geometry", .box = executor::BoxRule::Never, .time = false,
        .frames_hint = executor::FramesHintRule::Keep, .frames_room = true, .merge = executor::MergeRule::Rows};

    enum class Kind : std::uint8_t { Affine, Translate, Scale };

    TransformPlan(const std::array<float, 9>& rotation, const std::array<float, 3>& translation)
        : kind_(Kind::Affine), r_(rotation), t_(translation) {}

    void set_frames_hint(std::optional<std::size_t> hint) { frames_hint_ = hint; }
    // The reader's guess where it has no count: room only, as the count's.
    void set_frames_room(std::optional<std::size_t> frames) {
        if (frames) set_frames_hint(frames);
    }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

protected:
    TransformPlan(Kind kind, const std::array<float, 3>& t, float s) : kind_(kind), t_(t), s_(s) {}

private:
    Kind kind_;
    std::array<float, 9> r_{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<float, 3> t_{};
    float s_ = 1.0f;
    std::optional<std::size_t> frames_hint_;
    std::vector<float> values_;
};

class RotatePlan : public TransformPlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(TransformPlan::declaration, "RotatePlan");

    explicit RotatePlan(const std::array<float, 9>& rotation) : TransformPlan(rotation, {0.0f, 0.0f, 0.0f}) {}
};

class TranslatePlan : public TransformPlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(TransformPlan::declaration, "TranslatePlan");

    explicit TranslatePlan(const std::array<float, 3>& delta) : TransformPlan(Kind::Translate, delta, 1.0f) {}
};

class ScalePlan : public TransformPlan {
public:
    static constexpr executor::PlanDeclaration declaration = executor::renamed(TransformPlan::declaration, "ScalePlan");

    explicit ScalePlan(float scale) : TransformPlan(Kind::Scale, {0.0f, 0.0f, 0.0f}, scale) {}
};

// The trajectory form records boxes and times.
using TransformTrajectoryPlan = TrajectoryPlan<TransformPlan>;

struct CenterTarget {
    enum class Mode : std::uint8_t { Box, Origin, Point };
    Mode mode = Mode::Box;
    Vec3d point{};
};

// Reads the centring mode: ASCII lower-cased (not trimmed), one of "box", "origin", "point"; a
// point is needed for "point" and ignored otherwise. Throws TrajError (Invalid) "mode must be one
// of: 'box', 'origin', 'point'" or "point required for mode=point".
CenterTarget center_target_from_text(std::string_view mode, std::optional<Vec3d> point);

struct CenterGpuShiftState;

// Moves every atom so that the selection's centre lands on the target.
class CenterTrajectoryPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CenterTrajectoryPlan", .area = "geometry", .frames_room = true, .merge = executor::MergeRule::Rows,
        .cell = executor::CellRule::AnyOptions};

    CenterTrajectoryPlan(quor_core::Selection selection, CenterTarget target, bool mass_weighted);
    ~CenterTrajectoryPlan();
    CenterTrajectoryPlan(CenterTrajectoryPlan&&) noexcept;

    // The frames the run will read: the output's room is made for them at once.
    void set_frames_room(std::optional<std::size_t> frames) { frames_room_ = frames; }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

    // The same shift applied to the chunk's own rows (on the CPU), nothing kept: the frames of a
    // trajectory's transforms. The values equal those process_chunk appends.
    void rewrite_in_place(quor_core::FrameChunk& chunk, const quor_core::System& system);
    // The frames of `chunk` as rewrite_in_place would leave them, written as x, y, z rows into
    // `out` (n_frames * n_atoms * 3 floats); the chunk is left as read.
    void write_moved(const quor_core::FrameChunk& chunk, const quor_core::System& system, float* out) const;
    // The atoms a frame's shift is taken from, and the shift of a frame in cell `box` from their
    // rows alone (one a selected atom, in the selection's order): the shift rewrite_in_place
    // applies to that frame. Offered where the system's masses cover the selection (after init).
    bool shifts_from_rows() const noexcept { return rows_shift_; }
    std::span<const std::uint32_t> shift_atoms() const noexcept { return selection_.view(); }
    Vec3d shift_of_rows(std::span<const quor_core::Row4> rows, const quor_core::FrameBox& box) const;

private:
    Vec3d target(const quor_core::FrameBox& box) const;
    Vec3d shift(const quor_core::FrameChunk& chunk, std::size_t frame, const quor_core::System& system) const;

    quor_core::Selection selection_;
    CenterTarget target_;
    bool mass_weighted_;
    std::vector<float> values_;
    std::optional<std::size_t> frames_room_;
    std::unique_ptr<CenterGpuShiftState> gpu_state_;
    // For shift_of_rows: the rows' own indices 0, 1, ... and the selected atoms' masses (empty
    // where the system's masses do not cover the selection), made by init.
    std::vector<std::uint32_t> row_indices_;
    std::vector<float> row_masses_;
    bool rows_shift_ = false;
};

using CenterTrajectoryOutputPlan = TrajectoryPlan<CenterTrajectoryPlan>;

}  // namespace quor_engine::plans
