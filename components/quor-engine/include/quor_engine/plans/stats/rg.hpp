#pragma once
// Size and shape of a selection, frame by frame, optionally mass-weighted: the radius of gyration
// alone (RgPlan, single precision, also on a CUDA device), with its extras (RadgyrPlan: largest
// distance from the centre, radii about the axes, tensor), with the gyration tensor
// (RadgyrTensorPlan), and the principal moments with the shape descriptors (ShapeDescriptorsPlan).
// All four read only the selected atoms. Lengths in ångström, tensor components in Å^2.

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
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// Per-frame statistics: tensor xx, yy, zz, xy, xz, yz; rg; largest distance from the centre; the
// radii of gyration about x, y and z.
struct RadgyrStats {
    float xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
    float rg = 0;
    float max = 0;
    float axis_x = 0, axis_y = 0, axis_z = 0;
};

// What the four plans share: the selection, its masses when weighted, the values and frame count.
class GyrationPlanBase {
public:
    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    const quor_core::Selection& selection() const noexcept { return selection_; }

protected:
    GyrationPlanBase(quor_core::Selection selection, bool mass_weighted)
        : selection_(std::move(selection)), mass_weighted_(mass_weighted) {}

    // The statistics of frame `f`: the selected route reads rows 0..n-1, the whole-frame route the
    // rows at the selection's indices. `with_max` adds the largest distance from the centre.
    RadgyrStats frame_stats(const quor_core::FrameChunk& chunk, std::size_t f, bool selected, bool with_max) const;

    quor_core::Selection selection_;
    std::vector<float> masses_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    bool mass_weighted_;
    bool use_selected_io_ = true;
};

struct RgGpuState;

// Radius of gyration per frame (Series), single precision throughout.
class RgPlan : public GyrationPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RgPlan", .area = "stats", .atoms = executor::AtomsRule::OwnAfterInit, .box = executor::BoxRule::Never,
        .time = false, .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit RgPlan(quor_core::Selection selection, bool mass_weighted = false);
    ~RgPlan();
    RgPlan(RgPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void measure_cpu(const quor_core::FrameChunk& chunk, bool selected);

    std::unique_ptr<RgGpuState> gpu_;
};

// Radius of gyration with the requested extras (Matrix frames x (1 + max + 3 axes + 6 tensor)):
// columns rg, max, x, y, z, xx, yy, zz, xy, xz, yz with the unrequested groups left out.
class RadgyrPlan : public GyrationPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RadgyrPlan", .area = "stats", .atoms = executor::AtomsRule::OwnAfterInit,
        .chunk_atoms = executor::ChunkAtoms::Selection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit RadgyrPlan(quor_core::Selection selection, bool mass_weighted = true, bool include_max = false,
                        bool include_axes = false, bool include_tensor = false)
        : GyrationPlanBase(std::move(selection), mass_weighted),
          include_max_(include_max),
          include_axes_(include_axes),
          include_tensor_(include_tensor) {}

    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    std::size_t row_width() const noexcept {
        return 1 + (include_max_ ? 1 : 0) + (include_axes_ ? 3 : 0) + (include_tensor_ ? 6 : 0);
    }
    void push_stats(const RadgyrStats& s);

private:
    void measure(const quor_core::FrameChunk& chunk, bool selected);

    bool include_max_;
    bool include_axes_;
    bool include_tensor_;
};

// Radius of gyration and gyration tensor (Matrix frames x 7: rg, xx, yy, zz, xy, xz, yz).
class RadgyrTensorPlan : public GyrationPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RadgyrTensorPlan", .area = "stats", .atoms = executor::AtomsRule::OwnAfterInit,
        .chunk_atoms = executor::ChunkAtoms::Selection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit RadgyrTensorPlan(quor_core::Selection selection, bool mass_weighted = false)
        : GyrationPlanBase(std::move(selection), mass_weighted) {}

    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void measure(const quor_core::FrameChunk& chunk, bool selected);
};

// Principal moments and shape descriptors (Matrix frames x 7: rg, l1 <= l2 <= l3, asphericity,
// acylindricity, relative shape anisotropy).
class ShapeDescriptorsPlan : public GyrationPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ShapeDescriptorsPlan", .area = "stats", .atoms = executor::AtomsRule::OwnAfterInit,
        .chunk_atoms = executor::ChunkAtoms::Selection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit ShapeDescriptorsPlan(quor_core::Selection selection, bool mass_weighted = false)
        : GyrationPlanBase(std::move(selection), mass_weighted) {}

    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    void push_shape_stats(const RadgyrStats& s);

private:
    void measure(const quor_core::FrameChunk& chunk, bool selected);
};

}  // namespace quor_engine::plans
