#pragma once
// The RMSD family: RMSD of a selection against a reference structure (RmsdPlan), the same
// minimised over relabellings of equivalent atoms (SymmRmsdPlan), the frame-by-frame matrix of
// fitted, unfitted or distance-matrix RMSD (PairwiseRmsdPlan) and the per-frame RMSD of the
// intra-selection pair distances (DistanceRmsdPlan), with the shared RMSD arithmetic.
//
// Fits are proper rotations (Kabsch with the reflection correction). CPU sums are double
// precision; results are stored as float, in ångström.

#include <array>
#include <cstddef>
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
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// Where the reference structure comes from: the System's reference coordinates, or the selected
// atoms of the first frame a run sees.
enum class RmsdReference : std::uint8_t { Topology, Frame0 };

// ---- Arithmetic --------------------------------------------------------------------------------

// The fitted RMSD from the centred cross-covariance (row-major, rows the mobile axis) of n atoms and
// both structures' centred sums of squares; 0 for n = 0 and for a negative rounding residue.
float rmsd_from_cov(const std::array<float, 9>& cov, std::size_t n, double sum_sq_mobile, double sum_sq_target);

// The fitted RMSD of the first min(|mobile|, |target|) rows paired in order; 0 without rows.
float rmsd_aligned(std::span<const quor_core::Row4> mobile, std::span<const quor_core::Row4> target);

namespace detail {
struct CentredReference;
}

// Appends one RMSD per frame of the chunk (frames of `n_atoms` rows): reference row k against the
// frame's row at positions[k], for k < min(|reference|, |positions|); fitted when `fit`. A fit
// uses `centred` (the reference's first rows made ready by detail::centre_reference) when given,
// else makes it ready for this chunk.
void process_cpu_chunk_out(const quor_core::FrameChunk& chunk, std::size_t n_atoms,
                           std::span<const quor_core::Row4> reference, std::span<const std::size_t> positions,
                           bool fit, std::vector<float>& out, const detail::CentredReference* centred = nullptr);

// Distances of every pair (i < j, i outer) of the listed rows of one frame, each displacement taken
// at the frame's minimum image `image` (the plain difference without a cell).
std::vector<double> pair_distances(std::span<const quor_core::Row4> rows, std::span<const std::uint32_t> indices,
                                   const quor_core::MinimumImage& image);
// The same over the first `n` rows.
std::vector<double> pair_distances_compact(std::span<const quor_core::Row4> rows, std::size_t n,
                                           const quor_core::MinimumImage& image);

// ---- RmsdPlan ----------------------------------------------------------------------------------

struct RmsdGpuState;

// RMSD of the selection per frame against the reference (Series). Reads only its selected atoms.
class RmsdPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "RmsdPlan", .area = "stats", .atoms = executor::AtomsRule::OwnAfterInit,
        .box = executor::BoxRule::Never, .time = false, .chunk_atoms = executor::ChunkAtoms::Selection,
        .chunk_list = true, .whole = executor::WholeRule::OwnAtoms, .merge = executor::MergeRule::ReferenceOption};

    explicit RmsdPlan(quor_core::Selection selection, RmsdReference reference = RmsdReference::Topology,
                      bool align = true);
    ~RmsdPlan();
    RmsdPlan(RmsdPlan&&) noexcept;
    RmsdPlan& operator=(RmsdPlan&&) noexcept;

    // Throws TrajError (Mismatch) "no topology reference coords"; device failures.
    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const quor_core::Selection& selection() const noexcept { return selection_; }
    bool align() const noexcept { return align_; }
    RmsdReference reference() const noexcept { return reference_; }

protected:
    // Takes the first frame of the chunk as the reference when it is due.
    void capture_frame0(const quor_core::FrameChunk& chunk, bool selected, const executor::Device& device);
    void upload_device_state(const executor::Device& device);
    // The reference made ready for host fits (made on first use); none without a fit.
    const detail::CentredReference* centred_reference();

    quor_core::Selection selection_;
    std::vector<std::size_t> atom_indices_;
    std::vector<std::size_t> io_positions_;
    std::vector<float> series_;
    std::optional<std::vector<quor_core::Row4>> reference_coords_;
    // The reference made ready for fits on the host, once per reference.
    std::shared_ptr<const detail::CentredReference> centred_;
    std::unique_ptr<RmsdGpuState> gpu_;
    bool use_selected_io_ = false;
    bool align_;
    RmsdReference reference_;
};

// ---- SymmRmsdPlan ------------------------------------------------------------------------------

// Groups of interchangeable selection positions: each strictly increasing with at least two
// entries, no position in two groups. Checks the limit (Parse), each position (Mismatch) and the
// running product of the groups' factorials (Parse on overflow, Unsupported above the limit).
std::vector<std::vector<std::size_t>> normalize_symmetry_groups(const std::vector<std::vector<std::size_t>>& raw,
                                                                std::size_t n_selected,
                                                                std::size_t max_permutations);

// RmsdPlan minimised, frame by frame, over every relabelling of the symmetry groups. Without groups
// it is exactly RmsdPlan; with groups it measures on the CPU.
class SymmRmsdPlan : public RmsdPlan {
public:
    static constexpr executor::PlanDeclaration declaration = executor::renamed(RmsdPlan::declaration, "SymmRmsdPlan");

    static constexpr std::size_t kDefaultMaxPermutations = 4096;

    explicit SymmRmsdPlan(quor_core::Selection selection, RmsdReference reference = RmsdReference::Topology,
                          bool align = true)
        : RmsdPlan(std::move(selection), reference, align) {}

    // The plan with its groups normalised against the selection and the limit stored. Throws the
    // errors of normalize_symmetry_groups.
    static SymmRmsdPlan with_symmetry_groups(SymmRmsdPlan plan, const std::vector<std::vector<std::size_t>>& groups,
                                             std::size_t max_permutations);

    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);

    const std::vector<std::vector<std::size_t>>& symmetry_groups() const noexcept { return symmetry_groups_; }
    std::size_t max_permutations() const noexcept { return max_permutations_; }

private:
    void ensure_symm_reference(const quor_core::FrameChunk& chunk, bool selected);
    void process_symm_cpu_chunk(const quor_core::FrameChunk& chunk, std::span<const std::size_t> positions);

    std::vector<std::vector<std::size_t>> symmetry_groups_;
    std::size_t max_permutations_ = kDefaultMaxPermutations;
};

// ---- PairwiseRmsdPlan --------------------------------------------------------------------------

enum class PairwiseMetric : std::uint8_t { Rms, NoFit, Dme };

// Frames x frames matrix of one metric between the stored selected rows of every frame (Matrix,
// symmetric, zero diagonal). CPU only; on a CUDA device it reads whole frames.
class PairwiseRmsdPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PairwiseRmsdPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .box = executor::BoxRule::DmeWithPbc, .time = false, .chunk_atoms = executor::ChunkAtoms::Selection,
        .chunk_list = true, .whole = executor::WholeRule::OwnAtoms};

    PairwiseRmsdPlan(quor_core::Selection selection, PairwiseMetric metric = PairwiseMetric::Rms, bool pbc = false);

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    executor::FrameRequirements frame_requirements() const { return {metric_ == PairwiseMetric::Dme && pbc_, false}; }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const quor_core::Selection& selection() const noexcept { return selection_; }

private:
    void store_frame(const quor_core::FrameChunk& chunk, std::size_t frame, std::vector<quor_core::Row4> rows);

    quor_core::Selection selection_;
    std::vector<std::vector<quor_core::Row4>> frames_;
    std::vector<quor_core::MinimumImage> boxes_;
    bool pbc_;
    bool use_selected_io_ = false;
    PairwiseMetric metric_;
};

// ---- DistanceRmsdPlan --------------------------------------------------------------------------

// RMS difference of the selection's pair distances from the reference's, per frame (Series).
class DistanceRmsdPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DistanceRmsdPlan", .area = "stats", .box = executor::BoxRule::PbcOption, .time = false,
        .whole = executor::WholeRule::OwnAtoms};

    DistanceRmsdPlan(quor_core::Selection selection, RmsdReference reference = RmsdReference::Topology,
                     bool pbc = false);

    void init(const quor_core::System& system, const executor::Device& device);
    executor::FrameRequirements frame_requirements() const { return {pbc_, false}; }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<float> series_;
    std::optional<std::vector<double>> reference_distances_;
    // The frame's selected coordinates, axis by axis, and its pair distances: reused frame to frame.
    std::vector<float> xs_, ys_, zs_;
    std::vector<double> distances_;
    RmsdReference reference_;
    bool pbc_;
};

}  // namespace quor_engine::plans
