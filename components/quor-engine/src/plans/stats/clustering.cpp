#include "quor_engine/plans/stats/clustering.hpp"
#include "quor_core/cancel.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <string>

#include "quor_core/error.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "rmsd_internal.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::TrajError;
namespace ex = quor_engine::executor;

namespace {

constexpr const char* kDbscan = "dbscan";
constexpr const char* kKMeans = "kmeans";

// The positions R (x - c_mobile) + c_target of every row of `mobile`, flattened x, y, z per atom.
std::vector<double> superposed(std::span<const Row4> mobile, const KabschFit& fit) {
    std::vector<double> out;
    out.reserve(3 * mobile.size());
    for (const Row4& r : mobile) {
        const Vec3d x{r[0] - fit.centroid_a[0], r[1] - fit.centroid_a[1], r[2] - fit.centroid_a[2]};
        const Vec3d p = mat_vec(fit.rotation, x);
        for (int k = 0; k < 3; ++k) out.push_back(p[k] + fit.centroid_b[k]);
    }
    return out;
}

double squared_distance(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = a[k] - b[k];
        s += d * d;
    }
    return s;
}

// Dot products of frames with centroids: out[f * 4 * groups + c] = x_f . centroid c, with the
// centroids transposed (ct[e * 4 * groups + c], coordinate e of centroid c, zero past the last) in
// groups of four. Four groups per pass over a frame's coordinates, one four-lane register each.
// Built for plain x86-64 and for AVX2, chosen when the program loads: the products only pick the
// centroids that are compared exactly, so their rounding may differ between the builds.
template <int G>
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline void products_of_groups(const double* xf, std::size_t dim, const double* ct, std::size_t stride, double* out) {
#if defined(__GNUC__)
    using Lanes = double __attribute__((vector_size(32)));
    Lanes acc[G] = {};
    for (std::size_t e = 0; e < dim; ++e) {
        const double v = xf[e];
        const double* row = ct + e * stride;
        for (int g = 0; g < G; ++g) {
            Lanes c;
            std::memcpy(&c, row + 4 * g, sizeof c);
            acc[g] += c * v;
        }
    }
    for (int g = 0; g < G; ++g)
        for (int l = 0; l < 4; ++l) out[4 * g + l] = acc[g][l];
#else
    for (int c = 0; c < 4 * G; ++c) {
        double sum = 0.0;
        for (std::size_t e = 0; e < dim; ++e) sum += xf[e] * ct[e * stride + static_cast<std::size_t>(c)];
        out[c] = sum;
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void frame_centroid_products(const double* x, std::size_t n_frames, std::size_t dim, const double* ct,
                             std::size_t groups, double* out) {
    const std::size_t stride = 4 * groups;
    for (std::size_t f = 0; f < n_frames; ++f) {
        const double* xf = x + f * dim;
        double* o = out + f * stride;
        for (std::size_t g = 0; g < groups; g += 4) {
            switch (std::min<std::size_t>(4, groups - g)) {
                case 1: products_of_groups<1>(xf, dim, ct + 4 * g, stride, o + 4 * g); break;
                case 2: products_of_groups<2>(xf, dim, ct + 4 * g, stride, o + 4 * g); break;
                case 3: products_of_groups<3>(xf, dim, ct + 4 * g, stride, o + 4 * g); break;
                default: products_of_groups<4>(xf, dim, ct + 4 * g, stride, o + 4 * g); break;
            }
        }
    }
}

std::vector<std::uint32_t> label_sizes(std::span<const std::int32_t> labels, std::size_t clusters) {
    std::vector<std::uint32_t> sizes(clusters, 0);
    for (std::int32_t l : labels)
        if (l >= 0) ++sizes[static_cast<std::size_t>(l)];
    return sizes;
}

}  // namespace

std::vector<float> pair_rmsd_condensed(std::span<const std::vector<Row4>> frames) {
    const std::size_t n = frames.size();
    std::vector<float> out(n < 2 ? 0 : n * (n - 1) / 2);
    if (n < 2) return out;
    std::size_t rows = frames.front().size();
    for (const std::vector<Row4>& f : frames) rows = std::min(rows, f.size());
    const detail::CentredFrames centred(frames, rows);
    centred.each_pair([&](std::size_t i, std::size_t j, float v) { out[condensed_index(n, i, j)] = v; });
    return out;
}

// ---- Plan operations -------------------------------------------------------------------------------

void TrajectoryClusterPlan::init(const quor_core::System&, const ex::Device& device) {
    if (selection_.size() == 0) throw TrajError::mismatch("trajectory_cluster requires a non-empty selection");
    stored_frames_.clear();
    gpu_.reset();
    use_selected_io_ = !device.is_cuda();
    if (device.is_cuda()) gpu_ = *device.gpu();
}

std::optional<std::span<const std::uint32_t>> TrajectoryClusterPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return selection_.view();
}

void TrajectoryClusterPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                                   const quor_core::System&, const ex::Device&) {
    if (!use_selected_io_)
        throw TrajError::mismatch("trajectory_cluster selected chunk received while selected IO is disabled");
    check_io_list(atoms, selection_.view(), "trajectory_cluster selected chunk does not match expected IO selection");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        stored_frames_.emplace_back(rows.begin(), rows.end());
    }
}

void TrajectoryClusterPlan::process_chunk(const FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
    const std::span<const std::uint32_t> atoms = selection_.view();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::vector<Row4> rows;
        rows.reserve(atoms.size());
        for (std::uint32_t a : atoms) {
            if (a >= chunk.n_atoms) throw TrajError::mismatch("trajectory_cluster selection index out of bounds");
            rows.push_back(chunk.coords[f * chunk.n_atoms + a]);
        }
        stored_frames_.push_back(std::move(rows));
    }
}

ex::PlanOutput TrajectoryClusterPlan::finalize() {
    if (stored_frames_.empty()) {
        ex::ClusteringOutput out;
        out.method = std::holds_alternative<Dbscan>(method_) ? kDbscan : kKMeans;
        return out;
    }
    if (const auto* d = std::get_if<Dbscan>(&method_)) return dbscan(*d);
    return kmeans(std::get<KMeans>(method_));
}

// ---- DBSCAN ----------------------------------------------------------------------------------------

std::vector<float> TrajectoryClusterPlan::device_pair_rmsd() const {
    const std::size_t n = stored_frames_.size();
    const std::size_t m = selection_.size();
    std::vector<Row4> all;
    all.reserve(n * m);
    for (const auto& f : stored_frames_) all.insert(all.end(), f.begin(), f.end());
    const std::vector<quor_gpu::Float4> coords = quor_gpu::convert_coords(all);
    std::vector<std::uint32_t> positions(m);
    std::iota(positions.begin(), positions.end(), 0u);
    const quor_gpu::GpuSelection sel = gpu_->selection(positions);
    std::vector<float> out(n * (n - 1) / 2);
    for (std::size_t r = 0; r + 1 < n; ++r) {
        quor_core::poll_cancel();
        const quor_gpu::GpuReference ref = gpu_->reference(quor_gpu::convert_coords(stored_frames_[r]));
        const quor_gpu::RmsdCovariance cov = gpu_->rmsd_covariance(coords, m, n, sel, ref);
        for (std::size_t j = r + 1; j < n; ++j)
            out[condensed_index(n, r, j)] = rmsd_from_cov(cov.cov[j], m, cov.sum_x2[j], cov.sum_y2[j]);
    }
    return out;
}

ex::ClusteringOutput TrajectoryClusterPlan::dbscan(const Dbscan& options) const {
    const std::size_t n = stored_frames_.size();
    if (!(options.eps > 0.0f)) throw TrajError::parse("trajectory_cluster DBSCAN eps must be > 0");
    const std::size_t min_samples = std::max<std::size_t>(options.min_samples, 1);
    const std::uint64_t required = 4ULL * (static_cast<std::uint64_t>(n) * (n - 1) / 2);
    if (memory_budget_bytes_ && *memory_budget_bytes_ < required)
        throw TrajError::unsupported("trajectory_cluster distance matrix requires " + std::to_string(required) +
                                     " bytes but memory_budget_bytes=" + std::to_string(*memory_budget_bytes_));
    const std::vector<float> dist = gpu_ ? device_pair_rmsd() : pair_rmsd_condensed(stored_frames_);
    const auto d = [&](std::size_t p, std::size_t q) -> double {
        if (p == q) return 0.0;
        return dist[p < q ? condensed_index(n, p, q) : condensed_index(n, q, p)];
    };
    const double eps = options.eps;
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);  // distances looked at
    const auto neighbours = [&](std::size_t p) {
        poll.tick(n);
        std::vector<std::size_t> out;
        for (std::size_t q = 0; q < n; ++q)
            if (d(p, q) <= eps) out.push_back(q);
        return out;
    };

    constexpr std::int32_t kUnvisited = -2, kNoise = -1;
    std::vector<std::int32_t> labels(n, kUnvisited);
    std::vector<bool> visited(n, false);
    std::int32_t cluster = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (visited[p]) continue;
        visited[p] = true;
        const std::vector<std::size_t> seeds = neighbours(p);
        if (seeds.size() < min_samples) {
            labels[p] = kNoise;
            continue;
        }
        labels[p] = cluster;
        std::vector<bool> queued(n, false);
        std::deque<std::size_t> queue;
        const auto enqueue = [&](const std::vector<std::size_t>& list, std::size_t skip) {
            for (std::size_t q : list) {
                if (q == skip || queued[q]) continue;
                queued[q] = true;
                queue.push_back(q);
            }
        };
        enqueue(seeds, p);
        while (!queue.empty()) {
            const std::size_t q = queue.front();
            queue.pop_front();
            if (!visited[q]) {
                visited[q] = true;
                const std::vector<std::size_t> more = neighbours(q);
                if (more.size() >= min_samples) enqueue(more, n);
            }
            if (labels[q] == kNoise || labels[q] == kUnvisited) labels[q] = cluster;
        }
        ++cluster;
    }

    ex::ClusteringOutput out;
    const auto clusters = static_cast<std::size_t>(cluster);
    out.sizes = label_sizes(labels, clusters);
    for (std::size_t c = 0; c < clusters; ++c) {
        std::vector<std::size_t> members;
        for (std::size_t f = 0; f < n; ++f)
            if (labels[f] == static_cast<std::int32_t>(c)) members.push_back(f);
        std::size_t best = members.front();
        double best_sum = std::numeric_limits<double>::infinity();
        for (std::size_t a : members) {
            double s = 0.0;
            for (std::size_t b : members) s += d(a, b);
            if (s < best_sum) {
                best_sum = s;
                best = a;
            }
        }
        out.centroids.push_back(static_cast<std::uint32_t>(best));
    }
    out.labels = std::move(labels);
    out.method = kDbscan;
    out.n_frames = n;
    return out;
}

// ---- k-means ---------------------------------------------------------------------------------------

ex::ClusteringOutput TrajectoryClusterPlan::kmeans(const KMeans& options) const {
    const std::size_t n = stored_frames_.size();
    const std::vector<Row4>& first = stored_frames_.front();
    for (const auto& f : stored_frames_)
        if (f.size() != first.size()) throw TrajError::mismatch("trajectory_cluster frame/reference size mismatch");
    const std::size_t dim = 3 * first.size();
    // The superposed frames, one after another, with their squared norms.
    std::vector<double> frames_flat;
    frames_flat.reserve(n * dim);
    std::vector<double> frame_norms(n);
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);  // coordinates handled
    for (std::size_t f = 0; f < n; ++f) {
        poll.tick(3 * stored_frames_[f].size());
        const std::vector<double> v = superposed(stored_frames_[f], kabsch_rotation_weighted(stored_frames_[f], first, std::nullopt));
        frames_flat.insert(frames_flat.end(), v.begin(), v.end());
    }
    const auto vec = [&](std::size_t f) { return std::span<const double>(frames_flat.data() + f * dim, dim); };
    for (std::size_t f = 0; f < n; ++f) {
        const std::span<const double> v = vec(f);
        frame_norms[f] = std::inner_product(v.begin(), v.end(), v.begin(), 0.0);
    }

    const std::size_t k = options.n_clusters == 0 ? 1 : std::min(options.n_clusters, n);
    const double tol = std::max(static_cast<double>(options.tol), 0.0);
    const std::size_t iterations = std::max<std::size_t>(max_iter_, 1);

    XorShift64 rng(seed_);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = n - 1; i >= 1; --i) std::swap(order[i], order[rng.next() % (i + 1)]);
    // The centroids one after another (k x dim, row-major).
    std::vector<double> centroids(k * dim);
    for (std::size_t c = 0; c < k; ++c) std::copy_n(frames_flat.data() + order[c] * dim, dim, centroids.data() + c * dim);
    const auto centroid = [&](std::size_t c) { return std::span<const double>(centroids.data() + c * dim, dim); };

    const std::size_t groups = (k + 3) / 4;
    std::vector<double> transposed(dim * 4 * groups, 0.0);
    // Frames per block of the product: the block and its k x block products stay in cache.
    const std::size_t block = std::clamp<std::size_t>((std::size_t{1} << 18) / std::max<std::size_t>(dim, 1), 16, 1024);
    // |x - c|^2 = |x|^2 - 2 x.c + |c|^2 from a matrix product, to within rounding: a bound on that
    // rounding (a generous multiple of the dot products' length times the unit roundoff, times
    // |x|^2 + |c|^2) leaves every centroid that could be the nearest by the exact sum, and those
    // are compared by the exact sum, as a direct scan would: the labels are the direct scan's.
    const double slack = 8.0 * static_cast<double>(dim + 8) * std::numeric_limits<double>::epsilon();
    std::vector<double> centroid_norms(k);
    std::vector<double> products;

    std::vector<std::int32_t> labels(n, 0);
    std::vector<double> sums(k * dim);
    std::vector<std::size_t> counts(k);
    std::vector<double> next(dim);
    for (std::size_t it = 0; it < iterations; ++it) {
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        double largest_norm = 0.0;
        bool finite = true;
        for (std::size_t c = 0; c < k; ++c) {
            const std::span<const double> v = centroid(c);
            centroid_norms[c] = std::inner_product(v.begin(), v.end(), v.begin(), 0.0);
            finite = finite && std::isfinite(centroid_norms[c]);
            largest_norm = std::max(largest_norm, centroid_norms[c]);
        }
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t e = 0; e < dim; ++e) transposed[e * 4 * groups + c] = centroids[c * dim + e];
        for (std::size_t f0 = 0; f0 < n; f0 += block) {
            const std::size_t f1 = std::min(n, f0 + block);
            poll.tick((k + 1) * dim * (f1 - f0));
            products.resize((f1 - f0) * 4 * groups);
            frame_centroid_products(frames_flat.data() + f0 * dim, f1 - f0, dim, transposed.data(), groups,
                                    products.data());
            for (std::size_t f = f0; f < f1; ++f) {
                const double* row = products.data() + (f - f0) * 4 * groups;
                std::size_t best = 0;
                double best_d = std::numeric_limits<double>::infinity();
                const double margin = 2.0 * slack * (frame_norms[f] + largest_norm);
                if (finite && std::isfinite(frame_norms[f])) {
                    double lowest = std::numeric_limits<double>::infinity();
                    for (std::size_t c = 0; c < k; ++c)
                        lowest = std::min(lowest, centroid_norms[c] - 2.0 * row[c]);
                    std::size_t near = 0, only = 0;
                    for (std::size_t c = 0; c < k; ++c)
                        if (centroid_norms[c] - 2.0 * row[c] <= lowest + margin)
                            ++near, only = c;
                    if (near == 1) {
                        best = only;
                    } else {
                        for (std::size_t c = 0; c < k; ++c) {
                            if (!(centroid_norms[c] - 2.0 * row[c] <= lowest + margin))
                                continue;
                            const double dd = squared_distance(vec(f), centroid(c));
                            if (dd < best_d) {
                                best_d = dd;
                                best = c;
                            }
                        }
                    }
                } else {
                    for (std::size_t c = 0; c < k; ++c) {
                        const double dd = squared_distance(vec(f), centroid(c));
                        if (dd < best_d) {
                            best_d = dd;
                            best = c;
                        }
                    }
                }
                labels[f] = static_cast<std::int32_t>(best);
                ++counts[best];
                double* sum = sums.data() + best * dim;
                const double* x = frames_flat.data() + f * dim;
                for (std::size_t e = 0; e < dim; ++e) sum[e] += x[e];
            }
        }
        double max_move = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] > 0) {
                const double inv = 1.0 / static_cast<double>(counts[c]);
                for (std::size_t e = 0; e < dim; ++e) next[e] = sums[c * dim + e] * inv;
            } else {
                const std::span<const double> pick = vec(rng.next() % n);
                std::copy(pick.begin(), pick.end(), next.begin());
            }
            const double move = std::sqrt(squared_distance(centroid(c), next));
            if (move > max_move) max_move = move;  // a NaN move never compares greater
            std::copy(next.begin(), next.end(), centroids.begin() + static_cast<std::ptrdiff_t>(c * dim));
        }
        if (max_move <= tol) break;
    }

    ex::ClusteringOutput out;
    out.sizes = label_sizes(labels, k);
    for (std::size_t c = 0; c < k; ++c) {
        std::uint32_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t f = 0; f < n; ++f) {
            if (labels[f] != static_cast<std::int32_t>(c)) continue;
            const double dd = squared_distance(vec(f), centroid(c));
            if (dd < best_d) {
                best_d = dd;
                best = static_cast<std::uint32_t>(f);
            }
        }
        out.centroids.push_back(best);
    }
    out.labels = std::move(labels);
    out.method = kKMeans;
    out.n_frames = n;
    return out;
}

}  // namespace quor_engine::plans
