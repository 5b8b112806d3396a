#pragma once
// Distance and centre plans: centre-to-centre distances (one pair, its minimum over the run, its
// vector, many pairs), atom-to-atom distances (all pairs of two selections, or listed pairs), and
// centres of a selection with their distances to a point or a reference centre.
//
// On the CPU the plans that measure few atoms read only the union of their selections; with a
// GPU, DistancePlan, LowestCurvePlan, PairwiseDistancePlan and the two centre plans read whole
// frames and compute through the launchers. Lengths in ångström.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using executor::Device;
using executor::PlanOutput;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;

struct DistanceGpuState;
struct PairwiseGpuState;
struct CenterGpuState;

// Distance between the centres of two selections, one value per frame (Series).
class DistancePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistancePlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    DistancePlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc);
    ~DistancePlan();
    DistancePlan(DistancePlan&&) noexcept;

    void init(const System& system, const Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

    // The atoms of sel_a, then those of sel_b not yet listed: what the plan reads on the CPU.
    std::span<const std::uint32_t> read_list() const noexcept { return preferred_atoms_; }

private:
    Selection sel_a_, sel_b_;
    std::vector<std::uint32_t> preferred_atoms_, local_a_, local_b_;
    std::vector<float> preferred_weights_;
    std::vector<float> values_;
    std::unique_ptr<DistanceGpuState> gpu_state_;
    bool selected_io_ = true;
    bool mass_weighted_;
    bool pbc_;
};

// The smallest centre-to-centre distance of the run: a Series of one value (0 without frames).
class LowestCurvePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "LowestCurvePlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms};

    LowestCurvePlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc);
    ~LowestCurvePlan();
    LowestCurvePlan(LowestCurvePlan&&) noexcept;

    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    Selection sel_a_, sel_b_;
    double min_distance_ = 0.0;
    bool seen_ = false;
    std::unique_ptr<DistanceGpuState> gpu_state_;
    bool mass_weighted_;
    bool pbc_;
};

// Centre-to-centre vector c_B - c_A per frame: Matrix frames x 3.
class DistanceVectorPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistanceVectorPlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    DistanceVectorPlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc);

    void init(const System& system, const Device& device);
    std::span<const std::uint32_t> io_selection() const { return preferred_atoms_; }
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

private:
    Selection sel_a_, sel_b_;
    std::vector<std::uint32_t> preferred_atoms_, local_a_, local_b_;
    std::vector<float> preferred_weights_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    bool mass_weighted_;
    bool pbc_;
};

// Centre-to-centre distances of selection pairs: Matrix frames x pairs.
class MultiDistancePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MultiDistancePlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    MultiDistancePlan(std::vector<std::pair<Selection, Selection>> pairs, bool mass_weighted, bool pbc);

    void init(const System& system, const Device& device);
    std::span<const std::uint32_t> io_selection() const { return preferred_atoms_; }
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

private:
    struct PairLayout {
        std::vector<std::uint32_t> a, b;
    };
    void measure(const FrameChunk& chunk, bool selected, const System& system);

    std::vector<std::pair<Selection, Selection>> pairs_;
    std::vector<std::uint32_t> preferred_atoms_;
    std::vector<PairLayout> pair_layouts_;
    std::vector<float> preferred_weights_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    bool mass_weighted_;
    bool pbc_;
};

// Distance of every atom of sel_a to every atom of sel_b: Matrix frames x (n_a * n_b), column
// a * n_b + b.
class PairwiseDistancePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PairwiseDistancePlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .frames_room = true, .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true,
        .whole = executor::WholeRule::OwnAtoms};

    PairwiseDistancePlan(Selection sel_a, Selection sel_b, bool pbc);
    ~PairwiseDistancePlan();
    PairwiseDistancePlan(PairwiseDistancePlan&&) noexcept;

    // The frames the run will read: init makes room for all their distances at once, since a result
    // that grows copies itself, a stretch no Ctrl-C poll reaches (half a gigabyte: a tenth of a second).
    void set_frames_room(std::optional<std::size_t> frames) { frames_room_ = frames; }

    void init(const System& system, const Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

    // The distinct atoms of the two selections: what the plan reads on the CPU.
    std::span<const std::uint32_t> read_list() const noexcept { return preferred_atoms_; }

private:
    void measure(const FrameChunk& chunk, std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

    Selection sel_a_, sel_b_;
    std::vector<std::uint32_t> preferred_atoms_, local_a_, local_b_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    std::size_t n_pairs_;
    std::optional<std::size_t> frames_room_;
    std::unique_ptr<PairwiseGpuState> gpu_state_;
    bool pbc_;
    bool selected_io_ = false;
};

// Distances of listed atom pairs: Matrix frames x pairs.
class PairListDistancePlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "PairListDistancePlan", .area = "geometry",
    .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    PairListDistancePlan(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, bool pbc)
        : pairs_(std::move(pairs)), pbc_(pbc) {}
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    bool pbc_;
};

// Centre of a selection per frame, mass-weighted (CenterOfMassPlan) or plain (CenterOfGeometryPlan):
// Matrix frames x 3. No minimum image inside the centre.
class CenterPlan {
public:
    ~CenterPlan();
    CenterPlan(CenterPlan&&) noexcept;

    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

protected:
    CenterPlan(Selection selection, bool mass_weighted);

private:
    Selection selection_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<CenterGpuState> gpu_state_;
    bool mass_weighted_;
};

class CenterOfMassPlan : public CenterPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CenterOfMassPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit CenterOfMassPlan(Selection selection) : CenterPlan(std::move(selection), true) {}
};

class CenterOfGeometryPlan : public CenterPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "CenterOfGeometryPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit CenterOfGeometryPlan(Selection selection) : CenterPlan(std::move(selection), false) {}
};

// Distance from a selection's centre to a fixed point: Series.
class DistanceCenterToPointPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistanceCenterToPointPlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    DistanceCenterToPointPlan(Selection selection, Vec3d point, bool mass_weighted, bool pbc)
        : selection_(std::move(selection)), point_(point), mass_weighted_(mass_weighted), pbc_(pbc) {}

    void init(const System& system, const Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

private:
    Selection selection_;
    Vec3d point_;
    bool mass_weighted_;
    bool pbc_;
    std::vector<float> preferred_weights_;
    std::vector<float> values_;
};

// Distance from a selection's centre to a reference centre (the System's reference coordinates,
// or the first frame of the run): Series.
class DistanceCenterToReferencePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistanceCenterToReferencePlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::ReferenceOption};

    DistanceCenterToReferencePlan(Selection selection, bool reference_frame0, bool mass_weighted, bool pbc)
        : selection_(std::move(selection)),
          reference_frame0_(reference_frame0),
          mass_weighted_(mass_weighted),
          pbc_(pbc) {}

    void init(const System& system, const Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

private:
    std::optional<Vec3d> reference_center_;
    Selection selection_;
    bool reference_frame0_;
    bool mass_weighted_;
    bool pbc_;
    std::vector<float> preferred_weights_;
    std::vector<float> values_;
};

struct PerAtomGpuState;

// Distance of every selected atom to a fixed point, or to its own reference position (the
// System's reference coordinates, or the run's first frame): Matrix frames x atoms.
class DistanceToPointPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistanceToPointPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms};

    DistanceToPointPlan(Selection selection, Vec3d point, bool pbc);
    ~DistanceToPointPlan();
    DistanceToPointPlan(DistanceToPointPlan&&) noexcept;

    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    Selection selection_;
    std::vector<float> values_;
    Vec3d point_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<PerAtomGpuState> gpu_state_;
    bool pbc_;
};

class DistanceToReferencePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistanceToReferencePlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms};

    DistanceToReferencePlan(Selection selection, bool reference_frame0, bool pbc);
    ~DistanceToReferencePlan();
    DistanceToReferencePlan(DistanceToReferencePlan&&) noexcept;

    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    void upload(const Device& device);

    Selection selection_;
    std::vector<float> values_;
    std::optional<std::vector<Row4>> reference_positions_;
    std::size_t n_frames_ = 0;
    std::unique_ptr<PerAtomGpuState> gpu_state_;
    bool reference_frame0_;
    bool pbc_;
};

// Centre of all atoms of one frame of a chunk that holds only a plan's atoms: weights[j] for atom
// j when `mass_weighted` (1.0 beyond the list), else 1.0; the origin for no atoms or zero weight.
Vec3d center_of_all_selected_chunk(const FrameChunk& chunk, std::size_t frame, std::span<const float> weights,
                                   bool mass_weighted) noexcept;

}  // namespace quor_engine::plans
