// Clustering of frames by DBSCAN on pairwise RMSD and by k-means on superposed coordinates.

#include <cmath>
#include <random>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/stats/clustering.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {
namespace plans_stats_clustering_test {
namespace {

using namespace testing;
using executor::ClusteringOutput;

// Runs a trajectory clustering plan over small synthetic shapes whose correct grouping is known
// from one number, the bend. One helper builds frames and another feeds them through the shared
// runner and unpacks labels, sizes and centroids, so the DBSCAN, k-means, budget, empty-run and
// device tests differ only in plan options. Some tests reuse a plan object, which relies on a run
// leaving nothing behind for the next. Two tests step below the runner: one drives init and the
// chunk calls by hand, the other checks the closed-form RMSD against the fitted one.
constexpr std::size_t kAtoms = 6;

// A six-atom shape bent by `bend`, rotated about z by `turn` and moved by `shift`: frames of the
// same bend are the same conformation.
Frame conformation(double bend, double turn, double shift) {
    Frame f;
    // The bend adds an alternating +bend, -bend to y, which sums to zero over six atoms. Two
    // frames with bends b1 and b2 and the same placement therefore differ by an RMSD of |b1 - b2|,
    // and superposition can only lower it: bends 0 and 0.05 stay within 0.05.
    for (std::size_t a = 0; a < kAtoms; ++a) {
        const double x = 1.5 * a, y = bend * (a % 2 == 0 ? 1.0 : -1.0) + 0.2 * a * a, z = 0.3 * a;
        f.rows.push_back(row(std::cos(turn) * x - std::sin(turn) * y + shift, std::sin(turn) * x + std::cos(turn) * y,
                             z - shift));
    }
    return f;
}

ClusteringOutput clusters(TrajectoryClusterPlan& plan, const std::vector<Frame>& frames,
                          executor::Device device = executor::Device()) {
    // Chunks of three frames split the seven-frame set into 3, 3 and 1, so neighbours in one
    // cluster arrive in different chunks. std::get throws if the plan returns another kind of
    // output.
    return std::get<ClusteringOutput>(run(plan, make_system(kAtoms), frames, 3, std::move(device)));
}

TrajectoryClusterPlan dbscan(float eps, std::size_t min_samples, std::optional<std::size_t> budget = std::nullopt) {
    // The selection covers all kAtoms atoms. The 100 and 0 are the iteration limit and the seed,
    // which matter to the k-means tests; budget caps the bytes of the pairwise distance matrix.
    return TrajectoryClusterPlan(sel({0, 1, 2, 3, 4, 5}), Dbscan{eps, min_samples}, 100, 0, budget);
}

// Two conformations, each seen rotated and moved, and one frame far from both.
std::vector<Frame> two_states() {
    // Bends near 0 sit at frames 0, 1 and 3, bends near 2 at frames 2, 4 and 6, and bend 6 stands
    // alone at frame 5. The groups are interleaved so that a label cannot follow from frame order
    // alone.
    return {conformation(0.0, 0.0, 0.0), conformation(0.05, 1.0, 3.0), conformation(2.0, 0.5, 0.0),
            conformation(0.02, 2.0, -1.0), conformation(2.05, 0.0, 4.0), conformation(6.0, 0.0, 0.0),
            conformation(1.95, 3.0, 1.0)};
}

TEST(TrajectoryClusterPlan, DbscanFindsConformationsWhateverTheirPlacement) {
    auto plan = dbscan(0.3f, 2);
    const ClusteringOutput out = clusters(plan, two_states());
    // Clusters are numbered by their earliest frame, and noise is -1. Noise is left out of sizes,
    // so the sizes add up to 6 although there are 7 frames.
    EXPECT_EQ(out.labels, (std::vector<std::int32_t>{0, 0, 1, 0, 1, -1, 1}));
    EXPECT_EQ(out.sizes, (std::vector<std::uint32_t>{3, 3}));
    // Bend 0.02 at frame 3 lies between 0 and 0.05, and bend 2.0 at frame 2 between 1.95 and 2.05.
    // Centroids are frame indices into the run, not positions inside the cluster.
    EXPECT_EQ(out.centroids, (std::vector<std::uint32_t>{3, 2}));  // the member nearest all others
    EXPECT_EQ(out.method, "dbscan");
    EXPECT_EQ(out.n_frames, 7u);
    // The same plan object runs again from scratch; min_samples above every neighbourhood: noise.
    EXPECT_EQ(clusters(plan, two_states()).labels, out.labels);
    // A neighbourhood counts the frame itself, so each group offers 3 neighbours and a minimum of
    // 4 leaves no core frame.
    auto lonely = dbscan(0.3f, 4);
    EXPECT_EQ(clusters(lonely, two_states()).labels, std::vector<std::int32_t>(7, -1));
}

TEST(TrajectoryClusterPlan, DbscanBordersAndSingleFrames) {
    // Frames on a line of bends 0, 0.1, 0.2 apart: with min_samples 3 frame 0 is a border frame,
    // first seen as noise and then taken into the cluster that reaches it.
    const std::vector<Frame> line{conformation(0.0, 0, 0), conformation(0.1, 0, 0), conformation(0.2, 0, 0)};
    // Measuring the step keeps eps tied to the fitted RMSD, which may be below the bend difference
    // of 0.1. At 1.2 steps a frame reaches its direct neighbour but not the one two steps away.
    const float step = pair_rmsd_condensed(std::vector<std::vector<Row4>>{line[0].rows, line[1].rows})[0];
    auto border = dbscan(step * 1.2f, 3);
    const ClusteringOutput b = clusters(border, line);
    // Frame 0 sees itself and frame 1, two in all, and is no core. Frame 1 sees all three, becomes
    // the core and draws both ends in.
    EXPECT_EQ(b.labels, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(b.centroids, (std::vector<std::uint32_t>{1}));
    // One frame: a cluster when min_samples <= 1 (0 counts as 1), else noise.
    for (const std::size_t m : {0, 1, 2}) {
        auto one = dbscan(1.0f, m);
        const ClusteringOutput o = clusters(one, {line[0]});
        EXPECT_EQ(o.labels, (std::vector<std::int32_t>{m <= 1 ? 0 : -1}));
        EXPECT_EQ(o.sizes.size(), m <= 1 ? 1u : 0u);
    }
}

TEST(TrajectoryClusterPlan, DbscanOptionFailuresAndEmptyRuns) {
    const auto frames = two_states();
    for (const float eps : {0.0f, -1.0f}) {
        auto plan = dbscan(eps, 2);
        // The plan is built outside the lambda, so a bad eps is reported by the run and not by the
        // constructor.
        quor_test::expect_error<TrajError>([&] { clusters(plan, frames); }, TrajError::Kind::Parse,
                                           "trajectory_cluster DBSCAN eps must be > 0");
        EXPECT_EQ(clusters(plan, {}).method, "dbscan");  // no frames: no eps test
    }
    // 7 frames: 21 pairs, 84 bytes.
    auto tight = dbscan(0.3f, 2, 83);
    quor_test::expect_error<TrajError>([&] { clusters(tight, frames); }, TrajError::Kind::Unsupported,
                                       "trajectory_cluster distance matrix requires 84 bytes but memory_budget_bytes=83");
    // The budget is inclusive: 84 bytes for 84 needed is accepted, one byte less is refused.
    auto exact = dbscan(0.3f, 2, 84);
    EXPECT_EQ(clusters(exact, frames).sizes.size(), 2u);
    // A budget of 1 byte does not stop k-means, since the limit concerns the pairwise matrix that
    // only DBSCAN needs here.
    TrajectoryClusterPlan km(sel({0, 1, 2, 3, 4, 5}), KMeans{2, 1e-4f}, 100, 0, 1);
    EXPECT_EQ(clusters(km, frames).n_frames, 7u);
    const ClusteringOutput none = clusters(km, {});
    EXPECT_TRUE(none.labels.empty() && none.centroids.empty() && none.sizes.empty());
    EXPECT_EQ(none.method, "kmeans");

    TrajectoryClusterPlan empty(sel({}), Dbscan{}, 100, 0, std::nullopt);
    expect_mismatch([&] { clusters(empty, frames); }, "trajectory_cluster requires a non-empty selection");
}

TEST(TrajectoryClusterPlan, SelectedChunksMustMatchTheSelection) {
    auto plan = dbscan(1.0f, 1);
    const System s = make_system(kAtoms);
    // The chunk calls are made directly, so init has to come first by hand. The plan expects atoms
    // 0 to 5, while the chunk announces itself as atoms 0 and 2.
    plan.init(s, executor::Device());
    quor_core::FrameChunk chunk;
    chunk.n_atoms = 2;
    chunk.n_frames = 1;
    chunk.coords = {row(0, 0, 0), row(1, 0, 0)};
    const std::vector<std::uint32_t> other{0, 2};
    expect_mismatch([&] { plan.process_chunk_selected(chunk, other, s, executor::Device()); },
                    "trajectory_cluster selected chunk does not match expected IO selection");
    TrajectoryClusterPlan small(sel({0, 9}), Dbscan{}, 100, 0, std::nullopt);
    // Here init accepts index 9 although the system has six atoms; the refusal comes with the
    // first chunk.
    small.init(s, executor::Device());
    expect_mismatch([&] { small.process_chunk(chunk, s, executor::Device()); },
                    "trajectory_cluster selection index out of bounds");
}

TEST(TrajectoryClusterPlan, KMeansSeedingAndLimits) {
    XorShift64 rng(1);
    // Shifts of 13 left, 7 right and 17 left, each xored in, take 1 to 8193, then 8257, then
    // 1082269761. Fixing the first draw pins the stream on which the shuffle, and so the expected
    // labels, depend.
    EXPECT_EQ(rng.next(), 1082269761u);
    // Five frames of growing bend; seed 1 shuffles them to 2, 3, 0, 4, 1, so with one iteration
    // the labels are the assignment to frames 2 and 3.
    std::vector<Frame> frames;
    for (const double b : {0.0, 0.4, 1.0, 1.6, 2.6}) frames.push_back(conformation(b, b, b));
    TrajectoryClusterPlan one_pass(sel({0, 1, 2, 3, 4, 5}), KMeans{2, 0.0f}, 1, 1, std::nullopt);
    ClusteringOutput out = clusters(one_pass, frames);
    // Frames 2 and 3 have bends 1.0 and 1.6. Bends 0 and 0.4 are nearer the first, 2.6 is nearer
    // the second.
    EXPECT_EQ(out.labels, (std::vector<std::int32_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(out.sizes, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(out.method, "kmeans");

    // Seed 0 is the same stream as 0x9e3779b97f4a7c15; n_clusters 0 is one cluster, above n is n;
    // max_iter 0 is one iteration.
    TrajectoryClusterPlan a(sel({0, 1, 2, 3, 4, 5}), KMeans{2, 1e-4f}, 50, 0, std::nullopt);
    TrajectoryClusterPlan b(sel({0, 1, 2, 3, 4, 5}), KMeans{2, 1e-4f}, 50, 0x9e3779b97f4a7c15ULL, std::nullopt);
    const ClusteringOutput oa = clusters(a, frames), ob = clusters(b, frames);
    EXPECT_EQ(oa.labels, ob.labels);
    EXPECT_EQ(oa.centroids, ob.centroids);
    TrajectoryClusterPlan single(sel({0, 1, 2, 3, 4, 5}), KMeans{0, 1e-4f}, 0, 4, std::nullopt);
    out = clusters(single, frames);
    EXPECT_EQ(out.labels, std::vector<std::int32_t>(5, 0));
    EXPECT_EQ(out.sizes, (std::vector<std::uint32_t>{5}));
    TrajectoryClusterPlan many(sel({0, 1, 2, 3, 4, 5}), KMeans{40, 1e-4f}, 10, 4, std::nullopt);
    out = clusters(many, frames);
    EXPECT_EQ(out.sizes, std::vector<std::uint32_t>(5, 1));
    // Which frame seeds which cluster depends on the shuffle, so only the set of labels is fixed.
    // Sorting shows that each of the five labels occurs once.
    std::vector<std::int32_t> sorted = out.labels;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(out.labels[out.centroids[c]], static_cast<std::int32_t>(c));
}

TEST(TrajectoryClusterPlan, ClosedFormRmsdEqualsTheFittedOne) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    std::vector<std::vector<Row4>> frames(4);
    for (auto& f : frames)
        for (int a = 0; a < 9; ++a) f.push_back({u(rng), u(rng), u(rng), 1.0f});
    // A mirror image needs the reflection correction.
    for (const Row4& r : frames[0]) frames[3].push_back({-r[0], r[1], r[2], 1.0f});
    // The nine random atoms made first are dropped, leaving frame 3 as frame 0 with x negated.
    frames[3].erase(frames[3].begin(), frames[3].begin() + 9);
    const std::vector<float> fitted = pair_rmsd_condensed(frames);
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = i + 1; j < 4; ++j) {
            // The closed form assumes both point sets have their centroid at the origin; an offset
            // would enter both the covariance and the square sums.
            const auto centred = [](const std::vector<Row4>& f) {
                Vec3d c{0, 0, 0};
                for (const Row4& r : f)
                    for (int k = 0; k < 3; ++k) c[k] += r[k] / f.size();
                std::vector<Vec3d> out;
                for (const Row4& r : f) out.push_back({r[0] - c[0], r[1] - c[1], r[2] - c[2]});
                return out;
            };
            const auto x = centred(frames[i]), y = centred(frames[j]);
            std::array<float, 9> h{};
            double sx = 0, sy = 0;
            for (std::size_t a = 0; a < x.size(); ++a) {
                for (int r = 0; r < 3; ++r) {
                    sx += x[a][r] * x[a][r];
                    sy += y[a][r] * y[a][r];
                    for (int c = 0; c < 3; ++c) h[3 * r + c] += static_cast<float>(x[a][r] * y[a][c]);
                }
            }
            // The condensed array holds the pairs with i < j only, six values for four frames.
            EXPECT_NEAR(rmsd_from_cov(h, x.size(), sx, sy), fitted[condensed_index(4, i, j)], 1e-4);
        }
    }
    // With unit covariance the squared sum is 1 + 1 - 2 * 3 = -4. Without the clamp the square
    // root would give NaN.
    EXPECT_EQ(rmsd_from_cov({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 1.0, 1.0), 0.0f);  // clamped residue
}

TEST(TrajectoryClusterPlan, DevicePathAgreesWithTheCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    const auto frames = two_states();
    // A minimum of 1 turns the lone frame 5 into a cluster of its own, 2 makes it noise, and 3 is
    // just met by each group.
    for (const std::size_t m : {1, 2, 3}) {
        auto cpu = dbscan(0.3f, m), gpu = dbscan(0.3f, m);
        const ClusteringOutput c = clusters(cpu, frames);
        // The log is cleared after the CPU run, so a count above zero can only come from the
        // device run. Without that check a fallback to the CPU would pass the comparison
        // unnoticed.
        host.backend->clear_log();
        const ClusteringOutput g = clusters(gpu, frames, executor::Device::cuda(host.context));
        EXPECT_GT(host.backend->log().total(), 0u) << "the device path was not taken";
        EXPECT_EQ(c.labels, g.labels);
        EXPECT_EQ(c.sizes, g.sizes);
        EXPECT_EQ(c.centroids, g.centroids);
    }
    // k-means never uses the device, but reads whole frames there.
    TrajectoryClusterPlan km(sel({1, 3, 5}), KMeans{2, 1e-4f}, 100, 3, std::nullopt), km2 = km;
    EXPECT_EQ(clusters(km, frames).labels, clusters(km2, frames, executor::Device::cuda(host.context)).labels);
}

}  // namespace
}  // namespace plans_stats_clustering_test
}  // namespace quor_engine::plans
