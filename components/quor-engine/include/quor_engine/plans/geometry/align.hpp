#pragma once
// Superposition onto a reference: per-frame rigid transforms (AlignPlan, 12 values per frame:
// R row by row, then t), their rotations alone (RotationMatrixPlan), and every atom moved by them
// (SuperposePlan, SuperposeTrajectoryPlan). The fit is the weighted Kabsch fit of the selected
// atoms onto the reference (the System's reference coordinates, or the run's first frame); a
// point p of the frame moves to R p + t.

#include <array>
#include <cstddef>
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
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

struct AlignGpuState;

// A frame's transform: p -> rotation p + translation.
struct RigidTransform {
    Mat3d rotation = identity3();
    Vec3d translation{};
};

// The fitting shared by the superposition plans: reference handling, per-frame transforms on the
// CPU or through the device's covariance launcher.
class SuperposeFit {
public:
    SuperposeFit(quor_core::Selection selection, bool reference_frame0, bool mass, bool norotate);
    ~SuperposeFit();
    SuperposeFit(SuperposeFit&&) noexcept;

    // Gathers (topology) or clears (frame0) the reference and drops device state. Throws Mismatch
    // "no topology reference coords".
    void init(const quor_core::System& system, const executor::Device& device);
    // One transform per frame of the chunk; none for an empty chunk whose reference is yet to come.
    // Throws Mismatch "reference not initialized".
    std::vector<RigidTransform> fit_chunk(const quor_core::FrameChunk& chunk, const executor::Device& device);

private:
    void take_reference(const quor_core::FrameChunk& chunk, const executor::Device& device);
    void build_gpu_state(const executor::Device& device);

    quor_core::Selection selection_;
    bool reference_frame0_;
    bool mass_;
    bool norotate_;
    std::optional<std::vector<Row4>> reference_positions_;
    std::vector<float> weights_;  // one per selected atom when `mass_`
    std::unique_ptr<AlignGpuState> gpu_state_;
};

class AlignPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "AlignPlan", .area = "geometry"};

    AlignPlan(quor_core::Selection selection, bool reference_frame0, bool mass, bool norotate)
        : fit_(std::move(selection), reference_frame0, mass, norotate) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }
    std::size_t n_frames() const noexcept { return n_frames_; }

private:
    SuperposeFit fit_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

class RotationMatrixPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RotationMatrixPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::ReferenceOption};

    RotationMatrixPlan(quor_core::Selection selection, bool reference_frame0, bool mass)
        : inner_(std::move(selection), reference_frame0, mass, false) {}

    void init(const quor_core::System& system, const executor::Device& device) { inner_.init(system, device); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device) {
        inner_.process_chunk(chunk, system, device);
    }
    executor::PlanOutput finalize();

private:
    AlignPlan inner_;
};

class SuperposePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "SuperposePlan", .area = "geometry", .frames_room = true,
        .merge = executor::MergeRule::ReferenceOption};

    SuperposePlan(quor_core::Selection selection, bool reference_frame0, bool mass, bool norotate)
        : fit_(std::move(selection), reference_frame0, mass, norotate) {}

    // The frames the run will read: the output's room is made for them at once.
    void set_frames_room(std::optional<std::size_t> frames) { frames_room_ = frames; }
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

    // The same transforms applied to the chunk's own rows, nothing kept: the frames of a
    // trajectory's transforms. The values equal those process_chunk appends.
    void rewrite_in_place(quor_core::FrameChunk& chunk, const executor::Device& device);

private:
    SuperposeFit fit_;
    std::vector<float> values_;
    std::optional<std::size_t> frames_room_;
};

using SuperposeTrajectoryPlan = TrajectoryPlan<SuperposePlan>;

// Appends R p + t of every row (double arithmetic, float result).
void append_transformed(std::vector<float>& out, std::span<const Row4> rows, const RigidTransform& t);

}  // namespace quor_engine::plans

namespace quor_engine::plans {

struct PrincipalGpuState;

// Inertia tensor of a selection about its centre, decomposed per frame; 12 values per frame
// (Matrix frames x 12). PrincipalAxesPlan: the axes as the columns of a matrix (row by row), then
// the ascending moments. AlignPrincipalAxisPlan: the axes as the rows of R (row by row), then
// t = -R c, which moves the centre to the origin and the smallest-moment axis onto x.
class PrincipalAxesPlanBase {
public:
    ~PrincipalAxesPlanBase();
    PrincipalAxesPlanBase(PrincipalAxesPlanBase&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

protected:
    PrincipalAxesPlanBase(quor_core::Selection selection, bool weighted, bool align_record);

    // The selection's atoms, each once, off a CUDA device for a selection within the system; none
    // (whole frames) otherwise.
    std::optional<std::span<const std::uint32_t>> own_atoms() const;

private:
    void append_record(const std::array<double, 6>& tensor, const Vec3d& centre);
    void add_frames(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> rows);

    quor_core::Selection selection_;
    OwnRows own_;  // the selection's atoms as a selected chunk holds them
    bool weighted_;
    bool align_record_;
    std::vector<float> values_;
    std::vector<double> weights_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<PrincipalGpuState> gpu_state_;
};

class PrincipalAxesPlan : public PrincipalAxesPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PrincipalAxesPlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms};

    PrincipalAxesPlan(quor_core::Selection selection, bool mass_weighted)
        : PrincipalAxesPlanBase(std::move(selection), mass_weighted, false) {}
    std::optional<std::span<const std::uint32_t>> io_selection() const { return own_atoms(); }
};

class AlignPrincipalAxisPlan : public PrincipalAxesPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "AlignPrincipalAxisPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms};

    AlignPrincipalAxisPlan(quor_core::Selection selection, bool mass)
        : PrincipalAxesPlanBase(std::move(selection), mass, true) {}
};

}  // namespace quor_engine::plans
