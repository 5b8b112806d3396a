#pragma once
// Clustering of trajectory frames by the conformation of a selection (TrajectoryClusterPlan). The
// selected atoms of every frame are kept; finalize clusters them by DBSCAN on the pairwise RMSD
// after superposition (CPU, or the device's covariance launcher on a CUDA device) or by k-means
// on the coordinates superposed onto the first frame. Result: Clustering.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// DBSCAN on the RMSD (Å): a frame with at least min_samples neighbours within eps, itself
// included, is a core frame (min_samples 0 counts as 1).
struct Dbscan {
    float eps = 2.0f;
    std::size_t min_samples = 5;
};

// k-means on superposed coordinates; stops when no centroid moves more than tol (Å).
struct KMeans {
    std::size_t n_clusters = 8;
    float tol = 1.0e-4f;
};

using ClusterMethod = std::variant<Dbscan, KMeans>;

// Condensed index of pair i < j among n frames.
inline std::size_t condensed_index(std::size_t n, std::size_t i, std::size_t j) noexcept {
    return i * (2 * n - i - 1) / 2 + (j - i - 1);
}

// The condensed matrix of fitted RMSDs between stored frames of equal size, on the CPU.
std::vector<float> pair_rmsd_condensed(std::span<const std::vector<quor_core::Row4>> frames);

// The 64-bit xorshift stream of the k-means seeding: a zero state becomes 0x9e3779b97f4a7c15.
class XorShift64 {
public:
    explicit XorShift64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() noexcept {
        if (state_ == 0) state_ = 0x9e3779b97f4a7c15ULL;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

private:
    std::uint64_t state_;
};

class TrajectoryClusterPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "TrajectoryClusterPlan", .area = "stats", .atoms = executor::AtomsRule::OwnOnCpu,
        .box = executor::BoxRule::Never, .time = false, .chunk_atoms = executor::ChunkAtoms::Selection,
        .chunk_list = true, .whole = executor::WholeRule::OwnAtoms};

    TrajectoryClusterPlan(quor_core::Selection selection, ClusterMethod method, std::size_t max_iter,
                          std::uint64_t seed, std::optional<std::size_t> memory_budget_bytes)
        : selection_(std::move(selection)),
          method_(method),
          max_iter_(max_iter),
          seed_(seed),
          memory_budget_bytes_(memory_budget_bytes) {}

    // Throws TrajError (Mismatch) "trajectory_cluster requires a non-empty selection".
    void init(const quor_core::System& system, const executor::Device& device);
    // The selection on the CPU (only its atoms are read); whole frames on a CUDA device.
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const ClusterMethod& method() const noexcept { return method_; }
    const quor_core::Selection& selection() const noexcept { return selection_; }

private:
    executor::ClusteringOutput dbscan(const Dbscan& options) const;
    executor::ClusteringOutput kmeans(const KMeans& options) const;
    std::vector<float> device_pair_rmsd() const;

    quor_core::Selection selection_;
    ClusterMethod method_;
    std::size_t max_iter_;
    std::uint64_t seed_;
    std::optional<std::size_t> memory_budget_bytes_;
    std::vector<std::vector<quor_core::Row4>> stored_frames_;
    std::optional<quor_gpu::GpuContext> gpu_;
    bool use_selected_io_ = true;
};

}  // namespace quor_engine::plans
