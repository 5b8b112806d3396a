#pragma once
// Pair-distance statistics of two selections A and B: the radial distribution function g(r)
// (RdfPlan, atom pairs or pairs of group centres), plain pair-distance histograms over a fixed range
// (PairDistPlan) or a growing one (PairDistDynamicPlan), and the per-frame smallest or largest pair
// distance (PairDistanceExtremaPlan).
//
// On the CPU the plans read only the union of A and B; plain atom pairs are found through a cell
// list when the cut-off allows one and counted exactly as the all-pairs loop would count them.
// Pair distances are single precision with the per-axis minimum image of an orthorhombic box.
// Histogram bins are [i w, (i + 1) w); a distance counts only below the upper end.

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
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"

namespace quor_engine::plans {

// The atoms the selected reads carry (A then B, each atom once, first appearance kept) and the
// position of every entry of A and of B among them.
struct PairDistIoLayout {
    std::vector<std::uint32_t> selected;
    std::vector<std::size_t> a_local;
    std::vector<std::size_t> b_local;
};

PairDistIoLayout build_pairdist_io_layout(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// One group of a grouped RDF: its atoms in selection order, and what identifies its molecule.
// A residue is a run of consecutive atoms with one residue number, name and chain
// (quor_core::residue_runs); `run` numbers it, so wrapped residue numbers stay apart.
struct RdfResidueKey {
    std::uint32_t chain = 0;
    std::uint32_t run = 0;
    auto operator<=>(const RdfResidueKey&) const = default;
};

struct RdfGroup {
    std::vector<std::uint32_t> atoms;
    std::optional<RdfResidueKey> residue;
    std::optional<std::int32_t> molecule;
};

// Groups of `selection`: one at the selection's centre, by molecule (with `bymol`: by
// `molecule_of`, the molecule of every atom, when given; else by molecule id, or by residue when the
// System has no molecule ids), by residue (with `byres`), or else one per atom. With `molecule_of`
// every residue and atom group is tagged with the molecule it lies in, so that molecules compare
// alike whichever way each side is grouped.
std::vector<RdfGroup> rdf_groups(const quor_core::Selection& selection, const quor_core::System& system, bool center,
                                 bool byres, bool bymol, std::span<const std::uint32_t> molecule_of = {});

struct RdfGpuState;

// g(r) between A and B, normalised against an ideal gas of the same pair count (Rdf output).
// The options below the constructor are set by the creator before the run.
class RdfPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RdfPlan", .area = "stats", .atoms = executor::AtomsRule::RdfOptions,
        .chunk_atoms = executor::ChunkAtoms::Plan, .merge = executor::MergeRule::RdfOptions};

    RdfPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, std::size_t bins, bool pbc, float r_max);
    ~RdfPlan();
    RdfPlan(RdfPlan&&) noexcept;

    bool center1 = false, center2 = false;
    bool byres1 = false, byres2 = false;
    bool bymol1 = false, bymol2 = false;
    bool no_intramol = false;
    bool mass_weighted = true;
    bool volume = false;        // normalise by the mean box volume instead of `density`
    bool raw_rdf = false;       // report raw counts
    bool number_density = false;  // report the local number density
    bool intrdf = false;        // also report the running integral
    bool planar = false;        // distances in the x-y plane, shells are annuli
    double density = 0.033456;  // number density (Å^-3) used without `volume`

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    // The atoms a runner sizes chunks by, read before init (the declaration's ChunkAtoms::Plan).
    executor::ChunkSizing chunk_sizing() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    bool grouped() const noexcept {
        return center1 || center2 || byres1 || byres2 || bymol1 || bymol2 || no_intramol;
    }
    // The atoms of sel_a, then those of sel_b not yet listed: what ungrouped runs read on the CPU.
    std::span<const std::uint32_t> read_list() const noexcept { return layout_.selected; }

private:
    void add_frame_box(const quor_core::FrameChunk& chunk, std::size_t frame);
    void count_grouped(const quor_core::FrameChunk& chunk, const quor_core::System& system);
    void count_atoms(const quor_core::FrameChunk& chunk, std::span<const std::size_t> a, std::span<const std::size_t> b);
    void make_groups(const quor_core::System& system, std::span<const std::uint32_t> molecule_of);
    void make_groups_whole(const quor_core::FrameChunk& chunk, const quor_core::System& system);

    quor_core::Selection sel_a_, sel_b_;
    PairDistIoLayout layout_;
    std::vector<std::size_t> global_a_, global_b_;  // A and B as row indices of whole frames
    std::vector<std::uint64_t> counts_;
    std::vector<RdfGroup> groups_a_, groups_b_;
    // The groups made whole (by the molecule rule) before their centres are taken, set up on the
    // first frame read.
    WholeGroups whole_a_, whole_b_;
    bool whole_ready_ = false;
    std::unique_ptr<RdfGpuState> gpu_;
    std::size_t bins_;
    std::uint64_t n_frames_ = 0;
    double volume_sum_ = 0.0;
    std::uint64_t excluded_pairs_ = 0;
    float r_max_;
    bool pbc_;
    bool use_selected_io_ = true;
};

// ---- Pair-distance histograms --------------------------------------------------------------------

// Adds one frame's histogram: every list shorter than n is first extended with zeros.
void accumulate_pairdist_frame(std::vector<std::uint64_t>& counts, std::vector<double>& sums,
                               std::vector<double>& sums_sq, std::span<const std::uint64_t> frame_counts,
                               std::size_t n);

// Per-bin mean (count per frame per unit distance) and standard deviation of the per-frame counts.
executor::PairDistributionOutput pairdist_output_from_stats(std::uint64_t n_frames, std::vector<std::uint64_t> counts,
                                                            const std::vector<double>& sums,
                                                            const std::vector<double>& sums_sq, bool compact,
                                                            float width);

// Fields and pair walk shared by the three pair-distance plans.
class PairDistBase {
public:
    bool unique_pairs = false;  // count only pairs whose position in B comes after that in A

    // The atoms of sel_a, then those of sel_b not yet listed: what the plan reads on the CPU.
    std::span<const std::uint32_t> read_list() const noexcept { return layout_.selected; }

protected:
    PairDistBase(quor_core::Selection sel_a, quor_core::Selection sel_b, bool pbc);
    bool same_selection() const noexcept;
    // The frame's orthorhombic lengths with `pbc` ("pairdist requires orthorhombic box for PBC").
    std::optional<std::array<float, 3>> frame_lengths(const quor_core::FrameChunk& chunk, std::size_t frame) const;

    quor_core::Selection sel_a_, sel_b_;
    PairDistIoLayout layout_;
    std::vector<std::size_t> global_a_, global_b_;
    bool pbc_;
    bool use_selected_io_ = true;
};

// Histogram of the pair distances over [0, r_max) in `bins` bins (Histogram), or with
// `output_distribution` the per-bin statistics of the per-frame counts (PairDistribution).
class PairDistPlan : public PairDistBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PairDistPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true,
        .merge = executor::MergeRule::PairDistOptions};

    PairDistPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, std::size_t bins, bool pbc, float r_max);
    ~PairDistPlan();
    PairDistPlan(PairDistPlan&&) noexcept;

    bool output_distribution = false;
    bool compact_output = false;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void count_cpu(const quor_core::FrameChunk& chunk, std::span<const std::size_t> a, std::span<const std::size_t> b);

    std::vector<std::uint64_t> counts_;
    std::vector<double> sums_, sums_sq_;
    std::unique_ptr<RdfGpuState> gpu_;
    std::size_t bins_;
    std::uint64_t n_frames_ = 0;
    float r_max_;
};

// Histogram of bin width `delta` that grows to the largest distance met. Its length is bounded
// (Mismatch "pairdist_dynamic histogram exceeds <n> bins") so that a tiny width cannot exhaust memory.
class PairDistDynamicPlan : public PairDistBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PairDistDynamicPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true};

    static constexpr std::size_t kMaxBins = std::size_t{1} << 26;

    PairDistDynamicPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool pbc, float delta);

    bool output_distribution = false;
    bool compact_output = false;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void count_cpu(const quor_core::FrameChunk& chunk, std::span<const std::size_t> a, std::span<const std::size_t> b);

    std::vector<std::uint64_t> counts_;
    std::vector<double> sums_, sums_sq_;
    std::uint64_t n_frames_ = 0;
    float delta_;
};

// The smallest (or, with `maximum`, largest) pair distance per frame (Series), optionally only
// among distances up to `cutoff`; frames without a pair give `empty_value`, or NaN.
class PairDistanceExtremaPlan : public PairDistBase {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PairDistanceExtremaPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true, .whole = executor::WholeRule::OwnAtomsWithoutImages,
        .merge = executor::MergeRule::Rows};

    PairDistanceExtremaPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, bool maximum, bool pbc);
    // With `pbc` every step between two atoms is the shortest in the cell: a cut does not show.
    bool periodic() const noexcept { return pbc_; }

    std::optional<float> cutoff;
    std::optional<float> empty_value;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void measure(const quor_core::FrameChunk& chunk, std::span<const std::size_t> a, std::span<const std::size_t> b);

    std::vector<float> values_;
    bool maximum_;
};

}  // namespace quor_engine::plans
