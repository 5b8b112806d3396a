#pragma once
// Per-frame distance searches between atom sets: the smallest distance (MindistPlan), the
// symmetric Hausdorff distance (HausdorffPlan), the atom closest to a point (ClosestAtomPlan), and
// the probe atoms within a cut-off of a target set, counted (SearchNeighborsPlan, WatershellPlan)
// or listed (SearchNeighborListPlan). On the CPU the cut-off searches and the smallest distance go
// through a cell list (the smallest distance over every pair where the list cannot serve), the
// others over every pair; launchers on the GPU. A triclinic cell (with `pbc`) has every pair
// measured at the shortest image, on the CPU.

#include <cstdint>
#include <memory>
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
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

struct SearchGpuState;
class CutoffSearch;

// Each probe atom's nearest distance to a target set in one frame, for the probes that have a
// target within a limit: found through a cell list and measured as nearest_distance measures
// them, so the distances within the limit are the exhaustive search's to the bit.
class NearestSearch {
public:
    // The lists must outlive the search.
    NearestSearch(std::span<const std::uint32_t> target, std::span<const std::uint32_t> probe);
    ~NearestSearch();
    NearestSearch(NearestSearch&&) noexcept;

    // best[k] for probe position k: its nearest distance where that is at most `limit`, else +inf
    // or a distance above the limit. False (best untouched) when the cell list cannot serve this
    // frame (few pairs, a cell under three reaches across, coordinates that are not finite).
    bool within(std::span<const Row4> rows, const quor_core::MinimumImage& image, double limit,
                std::vector<double>& best);

private:
    std::unique_ptr<CutoffSearch> search_;
};

// The shared state of the plans that compare two atom sets frame by frame (Series).
class TwoSetSearch {
public:
    ~TwoSetSearch();
    TwoSetSearch(TwoSetSearch&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

protected:
    enum class Kind : std::uint8_t { Mindist, Hausdorff, Neighbors };
    TwoSetSearch(Kind kind, quor_core::Selection a, quor_core::Selection b, double cutoff, bool pbc);

private:
    Kind kind_;
    quor_core::Selection a_, b_;
    double cutoff_;
    bool pbc_;
    std::vector<float> values_;
    std::unique_ptr<SearchGpuState> gpu_state_;
    std::unique_ptr<CutoffSearch> search_;
    // The Hausdorff distance of a triclinic frame through the cell lists; false when they cannot serve.
    bool hausdorff_in_cells(std::span<const Row4> rows, const quor_core::FrameChunk& chunk, std::size_t f, double& h);

    std::unique_ptr<NearestSearch> nearest_, reverse_;  // a's nearest in b, and b's in a
    std::vector<double> best_, reverse_best_;
    double last_ = 0.0;  // the last frame's smallest distance, where the next frame's search starts
};

class MindistPlan : public TwoSetSearch {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "MindistPlan", .area = "geometry",
    .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    MindistPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool pbc)
        : TwoSetSearch(Kind::Mindist, std::move(sel_a), std::move(sel_b), 0.0, pbc) {}
};

// With `pbc` the minimum image goes through the frame's cell (triclinic boxes allowed).
class HausdorffPlan : public TwoSetSearch {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "HausdorffPlan", .area = "geometry",
    .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    HausdorffPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool pbc)
        : TwoSetSearch(Kind::Hausdorff, std::move(sel_a), std::move(sel_b), 0.0, pbc) {}
};

class SearchNeighborsPlan : public TwoSetSearch {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SearchNeighborsPlan", .area = "geometry",
    .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    SearchNeighborsPlan(quor_core::Selection target, quor_core::Selection probe, double cutoff, bool pbc)
        : TwoSetSearch(Kind::Neighbors, std::move(target), std::move(probe), cutoff, pbc) {}
};

// The neighbour search as a solvent shell: the same search, listed with the solvent analyses.
class WatershellPlan : public SearchNeighborsPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "WatershellPlan", .area = "solvent",
    .whole = executor::WholeRule::OwnAtomsWithoutImages, .merge = executor::MergeRule::Rows};

    using SearchNeighborsPlan::SearchNeighborsPlan;
};

// Index of the selection atom closest to `point` per frame, as a float; -1 for an empty selection.
class ClosestAtomPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ClosestAtomPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    ClosestAtomPlan(quor_core::Selection selection, Vec3d point, bool pbc);
    ~ClosestAtomPlan();
    ClosestAtomPlan(ClosestAtomPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    Vec3d point_;
    bool pbc_;
    std::vector<float> values_;
    std::unique_ptr<SearchGpuState> gpu_state_;
};

// The probe atoms within `cutoff` of the target set, per frame (NeighborList).
class SearchNeighborListPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SearchNeighborListPlan", .area = "geometry",
                                                           .whole = executor::WholeRule::OwnAtomsWithoutImages,
                                                           .merge = executor::MergeRule::Rows};

    SearchNeighborListPlan(quor_core::Selection target, quor_core::Selection probe, double cutoff, bool pbc);
    ~SearchNeighborListPlan();
    SearchNeighborListPlan(SearchNeighborListPlan&&) noexcept;
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection target_, probe_;
    double cutoff_;
    bool pbc_;
    executor::NeighborListOutput out_;
    std::unique_ptr<CutoffSearch> search_;
};

// Nearest distance from `p` (a row of the frame) to the atoms `others` of the same frame, at the
// frame's minimum image `image`; +inf for none, NaN distances never win.
double nearest_distance(std::span<const Row4> rows, const Row4& p, std::span<const std::uint32_t> others,
                        const quor_core::MinimumImage& image) noexcept;

}  // namespace quor_engine::plans
