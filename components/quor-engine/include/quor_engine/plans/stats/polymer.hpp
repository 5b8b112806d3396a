#pragma once
// Polymer chain plans. A selection is cut into chains, in the order the chains first appear in
// the selection. Where the System knows an atom's bonds (CONECT records, MOL2, prmtop, a GROMACS
// topology), the atom belongs to the chain of its bonded molecule; an atom without any bond belongs
// to the chain of its chain identifier. Atoms are ordered by residue number (ties by atom index),
// and an unbranched chain along its bonds. A chain's bonds are the System's bonds between its
// selected atoms and its angles the bonded triples; a chain with no such bond (unbonded atoms, a
// trace of one atom per residue) takes consecutive atoms as bonds and triples as angles. The plans
// then histogram bond lengths and bond angles, measure per-chain radius of gyration, contour length
// and end-to-end distance (along the chain's order), or fit the persistence length to the
// bond-vector autocorrelation.
//
// Coordinates are used as stored: no periodic imaging, so chains are expected whole. The plans ask
// for neither boxes nor times.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_core/math.hpp"

namespace quor_gpu {
struct GpuPolymer;
}

namespace quor_engine::plans {

// The chains of a selection; every index is a System atom index.
struct PolymerChains {
    std::vector<std::vector<std::size_t>> chains;
    std::vector<std::uint32_t> chain_offsets;   // n_chains + 1 entries, starting with 0
    std::vector<std::uint32_t> chain_indices;   // all chain atoms, chain after chain
    std::vector<std::uint32_t> bond_pairs;      // two per bond, chain after chain
    std::vector<std::uint32_t> angle_triplets;  // three per angle (vertex in the middle), chain after chain
    // Label of the first chain whose selected atoms are bonded into no single unbranched path (a
    // branch point or a ring), empty when every chain is one.
    std::string first_branched;

    // A chain is the selected atoms of one bonded molecule; atoms without bonds go by chain id,
    // except that with no bonds and a single chain id among the selected atoms, a residue holding
    // several selected atoms that is no amino-acid or nucleotide residue is a molecule of its own
    // (a file whose residues are its molecules, such as a GRO file of a polymer melt). Along a
    // chain, atoms follow their bonds where they are bonded, else residue number and atom index.
    // Mismatch "empty selection for polymer analysis" / "no chains in selection".
    static PolymerChains from_selection(const quor_core::System& system, const quor_core::Selection& selection);
    // Mismatch "polymer selection is no unbranched chain: " and the chain's label when a chain's
    // bonds branch or close a ring; for the plans that walk a chain from end to end.
    void ensure_unbranched() const;
    // The common chain length (0 without chains); Mismatch "polymer chain must have at least 2
    // atoms" or "all polymer chains must have same length" at the first offending chain.
    std::size_t ensure_equal_length() const;
};

// Centres (i + 0.5) w of n_bins bins of width w = max / n_bins over [0, max), single precision.
std::vector<float> histogram_centers(std::size_t n_bins, float max);

// Histogram of bond lengths (BondLengthDistributionPlan) or bond angles at inner chain atoms
// (BondAngleDistributionPlan) over all frames: raw counts (Histogram). bins = 0 is taken as 1.
class PolymerHistogramPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PolymerHistogramPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .box = executor::BoxRule::Never, .time = false, .chunk_atoms = executor::ChunkAtoms::Selection,
        .chunk_list = true, .whole = executor::WholeRule::OwnAtoms};

    ~PolymerHistogramPlan();
    PolymerHistogramPlan(PolymerHistogramPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const quor_core::Selection& selection() const noexcept { return selection_; }

protected:
    enum class Kind { BondLength, BondAngle };
    PolymerHistogramPlan(Kind kind, quor_core::Selection selection, std::size_t bins, float max, bool degrees);

private:
    void count_cpu(const quor_core::FrameChunk& chunk);

    Kind kind_;
    quor_core::Selection selection_;
    std::size_t n_bins_;
    float max_;  // r_max, or the largest angle
    bool degrees_;
    std::vector<std::uint64_t> counts_;
    std::vector<float> centers_;
    std::vector<std::uint32_t> local_, global_;  // bond pairs or angle triplets
    std::optional<PolymerChains> chains_;
    std::unique_ptr<quor_gpu::GpuPolymer> device_;
    bool use_selected_io_ = true;
};

class BondLengthDistributionPlan : public PolymerHistogramPlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(PolymerHistogramPlan::declaration, "BondLengthDistributionPlan");

    BondLengthDistributionPlan(quor_core::Selection selection, std::size_t bins, float r_max)
        : PolymerHistogramPlan(Kind::BondLength, std::move(selection), bins, r_max, false) {}
};

class BondAngleDistributionPlan : public PolymerHistogramPlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(PolymerHistogramPlan::declaration, "BondAngleDistributionPlan");

    BondAngleDistributionPlan(quor_core::Selection selection, std::size_t bins, bool degrees)
        : PolymerHistogramPlan(Kind::BondAngle, std::move(selection), bins, degrees ? 180.0f : quor_core::kPi<float>, degrees) {}
};

// One value per frame and chain (Matrix frames x chains, ångström): radius of gyration (ChainRgPlan,
// unweighted), contour length (ContourLengthPlan) or end-to-end distance (EndToEndPlan).
class ChainSizePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ChainSizePlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .box = executor::BoxRule::Never, .time = false, .chunk_atoms = executor::ChunkAtoms::Selection,
        .chunk_list = true, .whole = executor::WholeRule::OwnAtoms};

    ~ChainSizePlan();
    ChainSizePlan(ChainSizePlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const quor_core::Selection& selection() const noexcept { return selection_; }

protected:
    enum class Kind { Rg, Contour, EndToEnd };
    ChainSizePlan(Kind kind, quor_core::Selection selection);

    Kind kind_;
    quor_core::Selection selection_;
    std::vector<float> results_;
    std::vector<std::vector<std::size_t>> local_;  // per chain: selection positions, or endpoint rows
    std::vector<std::uint32_t> endpoints_;         // first and last atom of every chain (end-to-end)
    std::optional<PolymerChains> chains_;
    std::size_t n_chains_ = 0;
    std::unique_ptr<quor_gpu::GpuPolymer> device_;
    bool use_selected_io_ = true;

private:
    void measure_cpu(const quor_core::FrameChunk& chunk, bool selected);
};

class ChainRgPlan : public ChainSizePlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(ChainSizePlan::declaration, "ChainRgPlan");

    explicit ChainRgPlan(quor_core::Selection selection) : ChainSizePlan(Kind::Rg, std::move(selection)) {}
};

class ContourLengthPlan : public ChainSizePlan {
public:
    static constexpr executor::PlanDeclaration declaration =
        executor::renamed(ChainSizePlan::declaration, "ContourLengthPlan");

    explicit ContourLengthPlan(quor_core::Selection selection) : ChainSizePlan(Kind::Contour, std::move(selection)) {}
};

// Reads only the two end atoms of every chain on the CPU.
class EndToEndPlan : public ChainSizePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "EndToEndPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .box = executor::BoxRule::Never, .time = false, .preferred_n_atoms = true,
        .whole = executor::WholeRule::EveryAtom};

    explicit EndToEndPlan(quor_core::Selection selection) : ChainSizePlan(Kind::EndToEnd, std::move(selection)) {}
    // With selected reads, two rows per distinct chain identifier of the selection.
    std::optional<std::size_t> preferred_n_atoms_hint(const quor_core::System& system) const;
};

// Persistence length of chains of equal length from the decay of the bond-vector autocorrelation
// <u_k . u_k+l> (Persistence), summed in double precision; lp from ln C = -s / lp fitted where C
// stands above its noise. CPU only, whole frames.
class PersistenceLengthPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PersistenceLengthPlan", .area = "stats", .whole = executor::WholeRule::OwnAtoms};

    explicit PersistenceLengthPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::optional<PolymerChains> chains_;
    std::vector<double> correlation_;  // L - 1 sums, by bond separation
    double bond_length_sum_ = 0.0;
    std::uint64_t bond_count_ = 0;
    std::size_t n_chains_ = 0;
    std::size_t length_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace quor_engine::plans
