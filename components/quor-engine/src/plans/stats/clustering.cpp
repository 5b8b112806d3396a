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
#include "quor_core/huge_pages.hpp"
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

// Appends the positions R (x - c_mobile) + c_target of every row of `mobile`, x, y, z per atom.
void append_superposed(std::span<const Row4> mobile, const KabschFit& fit, std::vector<double>& out) {
    for (const Row4& r : mobile) {
        const Vec3d x{r[0] - fit.centroid_a[0], r[1] - fit.centroid_a[1], r[2] - fit.centroid_a[2]};
        const Vec3d p = mat_vec(fit.rotation, x);
        for (int k = 0; k < 3; ++k) out.push_back(p[k] + fit.centroid_b[k]);
    }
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
// groups of four. A tile of F frames by G groups keeps F x G four-lane sums in registers, so that
// each centroid row loaded serves F frames and the sums' additions do not wait on one another.
// Every product is the same sum over the coordinates in order, whatever the tile. Built for plain
// x86-64 and for AVX2, chosen when the program loads: the products only pick the centroids that
// are compared exactly, so their rounding may differ between the builds.
template <int F, int G>
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline void products_tile(const double* x, std::size_t dim, const double* ct, std::size_t stride, double* out) {
#if defined(__GNUC__)
    using Lanes = double __attribute__((vector_size(32)));
    using Loose = double __attribute__((vector_size(32), aligned(8), may_alias));
    Lanes acc[F][G] = {};
    for (std::size_t e = 0; e < dim; ++e) {
        const double* row = ct + e * stride;
        Lanes c[G];
        for (int g = 0; g < G; ++g) c[g] = *reinterpret_cast<const Loose*>(row + 4 * g);
        for (int f = 0; f < F; ++f) {
            const double v = x[static_cast<std::size_t>(f) * dim + e];
            for (int g = 0; g < G; ++g) acc[f][g] += c[g] * v;
        }
    }
    for (int f = 0; f < F; ++f)
        for (int g = 0; g < G; ++g)
            for (int l = 0; l < 4; ++l) out[static_cast<std::size_t>(f) * stride + 4 * g + l] = acc[f][g][l];
#else
    for (int f = 0; f < F; ++f)
        for (int c = 0; c < 4 * G; ++c) {
            double sum = 0.0;
            for (std::size_t e = 0; e < dim; ++e)
                sum += x[static_cast<std::size_t>(f) * dim + e] * ct[e * stride + static_cast<std::size_t>(c)];
            out[static_cast<std::size_t>(f) * stride + static_cast<std::size_t>(c)] = sum;
        }
#endif
}

// The products of F frames with every group, three groups (twelve centroids) at a time: with four
// frames that is twelve sums, three centroid rows and a coordinate in sixteen registers.
template <int F>
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline void products_of_frames(const double* x, std::size_t dim, const double* ct, std::size_t groups, double* out) {
    const std::size_t stride = 4 * groups;
    for (std::size_t g = 0; g < groups; g += 3) {
        switch (std::min<std::size_t>(3, groups - g)) {
            case 1: products_tile<F, 1>(x, dim, ct + 4 * g, stride, out + 4 * g); break;
            case 2: products_tile<F, 2>(x, dim, ct + 4 * g, stride, out + 4 * g); break;
            default: products_tile<F, 3>(x, dim, ct + 4 * g, stride, out + 4 * g); break;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void frame_centroid_products(const double* x, std::size_t n_frames, std::size_t dim, const double* ct,
                             std::size_t groups, double* out) {
    const std::size_t stride = 4 * groups;
    std::size_t f = 0;
    for (; f + 4 <= n_frames; f += 4) products_of_frames<4>(x + f * dim, dim, ct, groups, out + f * stride);
    for (; f < n_frames; ++f) products_of_frames<1>(x + f * dim, dim, ct, groups, out + f * stride);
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
    quor_core::reserve_advised(frames_flat, n * dim);
    std::vector<double> frame_norms(n);
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);  // coordinates handled
    for (std::size_t f = 0; f < n; ++f) {
        poll.tick(3 * stored_frames_[f].size());
        append_superposed(stored_frames_[f], kabsch_rotation_weighted(stored_frames_[f], first, std::nullopt),
                          frames_flat);
    }
    const auto vec = [&](std::size_t f) { return std::span<const double>(frames_flat.data() + f * dim, dim); };
    bool all_finite = true;
    for (std::size_t f = 0; f < n; ++f) {
        const std::span<const double> v = vec(f);
        frame_norms[f] = std::inner_product(v.begin(), v.end(), v.begin(), 0.0);
        all_finite = all_finite && std::isfinite(frame_norms[f]);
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

    // Bounds on each frame's true distances, kept across iterations: above, `upper` to the centroid
    // of its label; below, `lower` to every other centroid. They follow the centroids' moves by the
    // triangle inequality, rounded outwards. A frame whose upper bound lies below its lower bound by
    // more than the exact sums' rounding keeps its label, since the direct scan would find the same;
    // its coordinates are not read. Most frames stop moving after a few iterations, and then an
    // iteration reads little more than the clusters that changed.
    constexpr double ulp = std::numeric_limits<double>::epsilon();
    const double rel = slack;  // relative rounding of an exact squared distance, generously
    const double apart = 1.0 - 4.0 * rel;
    std::vector<double> upper(n, std::numeric_limits<double>::infinity()), lower(n, 0.0);
    std::vector<double> move(k, 0.0);

    std::vector<std::int32_t> labels(n, 0);
    std::vector<double> sums(k * dim);
    std::vector<std::size_t> counts(k);
    std::vector<char> changed(k, 1);
    std::vector<std::size_t> scan;
    std::vector<double> next(dim);
    const auto exact_label = [&](std::size_t f, const double* row, double lowest, double margin, double& dd_best) {
        std::size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < k; ++c) {
            if (row && !(centroid_norms[c] - 2.0 * row[c] <= lowest + margin)) continue;
            const double dd = squared_distance(vec(f), centroid(c));
            if (dd < best_d) {
                best_d = dd;
                best = c;
            }
        }
        dd_best = best_d;
        return best;
    };
    for (std::size_t it = 0; it < iterations; ++it) {
        double largest_norm = 0.0;
        bool finite = true;
        for (std::size_t c = 0; c < k; ++c) {
            const std::span<const double> v = centroid(c);
            centroid_norms[c] = std::inner_product(v.begin(), v.end(), v.begin(), 0.0);
            finite = finite && std::isfinite(centroid_norms[c]);
            largest_norm = std::max(largest_norm, centroid_norms[c]);
        }
        const bool bounded = finite && all_finite;
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t e = 0; e < dim; ++e) transposed[e * 4 * groups + c] = centroids[c * dim + e];
        std::fill(changed.begin(), changed.end(), it == 0 ? 1 : 0);
        const auto relabel = [&](std::size_t f, std::size_t best) {
            const auto old = static_cast<std::size_t>(labels[f]);
            if (old != best) changed[old] = changed[best] = 1;
            labels[f] = static_cast<std::int32_t>(best);
        };
        for (std::size_t f0 = 0; f0 < n; f0 += block) {
            const std::size_t f1 = std::min(n, f0 + block);
            // The frames of the block whose label the bounds leave open: first the distance to their
            // own centroid is made exact, and those still open are scanned.
            scan.clear();
            std::size_t touched = 0;
            for (std::size_t f = f0; f < f1; ++f) {
                if (bounded && it > 0) {
                    if (upper[f] < lower[f] * apart) continue;
                    const double dd = squared_distance(vec(f), centroid(static_cast<std::size_t>(labels[f])));
                    ++touched;
                    upper[f] = std::sqrt(dd * (1.0 + rel)) * (1.0 + 2.0 * ulp);
                    if (upper[f] < lower[f] * apart) continue;
                }
                scan.push_back(f);
            }
            poll.tick((k + 1) * dim * scan.size() + dim * touched + (f1 - f0));
            for (std::size_t i = 0; i < scan.size();) {
                // A run of consecutive frames takes one product call.
                std::size_t j = i + 1;
                while (j < scan.size() && scan[j] == scan[j - 1] + 1) ++j;
                const std::size_t r0 = scan[i], r1 = scan[j - 1] + 1;
                products.resize((r1 - r0) * 4 * groups);
                frame_centroid_products(frames_flat.data() + r0 * dim, r1 - r0, dim, transposed.data(), groups,
                                        products.data());
                for (std::size_t f = r0; f < r1; ++f) {
                    const double* row = products.data() + (f - r0) * 4 * groups;
                    double dd_best = 0.0;
                    if (!(finite && std::isfinite(frame_norms[f]))) {
                        relabel(f, exact_label(f, nullptr, 0.0, 0.0, dd_best));
                        upper[f] = std::numeric_limits<double>::infinity();
                        lower[f] = 0.0;
                        continue;
                    }
                    const double margin = 2.0 * slack * (frame_norms[f] + largest_norm);
                    double lowest = std::numeric_limits<double>::infinity();
                    for (std::size_t c = 0; c < k; ++c) lowest = std::min(lowest, centroid_norms[c] - 2.0 * row[c]);
                    std::size_t near = 0, only = 0;
                    for (std::size_t c = 0; c < k; ++c)
                        if (centroid_norms[c] - 2.0 * row[c] <= lowest + margin) ++near, only = c;
                    std::size_t best = only;
                    if (near == 1)
                        dd_best = frame_norms[f] + centroid_norms[only] - 2.0 * row[only] + margin;
                    else
                        best = exact_label(f, row, lowest, margin, dd_best);
                    relabel(f, best);
                    // Every other centroid's squared distance is at least its estimate less the
                    // estimate's rounding (half the margin).
                    double second = std::numeric_limits<double>::infinity();
                    for (std::size_t c = 0; c < k; ++c)
                        if (c != best) second = std::min(second, frame_norms[f] + centroid_norms[c] - 2.0 * row[c]);
                    upper[f] = std::sqrt(std::max(dd_best, 0.0) * (1.0 + rel)) * (1.0 + 2.0 * ulp);
                    lower[f] = std::sqrt(std::max(second - margin, 0.0)) * (1.0 - rel);
                }
                i = j;
            }
        }
        // Each centroid is the mean of its frames, summed in frame order; one whose frames are those
        // of the last iteration keeps its mean, which those same sums would give again.
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t f = 0; f < n; ++f) ++counts[static_cast<std::size_t>(labels[f])];
        for (std::size_t c = 0; c < k; ++c)
            if (changed[c]) std::fill_n(sums.begin() + static_cast<std::ptrdiff_t>(c * dim), dim, 0.0);
        std::size_t summed = 0;
        for (std::size_t f = 0; f < n; ++f) {
            const auto c = static_cast<std::size_t>(labels[f]);
            if (!changed[c]) continue;
            double* sum = sums.data() + c * dim;
            const double* x = frames_flat.data() + f * dim;
            for (std::size_t e = 0; e < dim; ++e) sum[e] += x[e];
            if (++summed % 1024 == 0) poll.tick(1024 * dim);
        }
        double max_move = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            move[c] = 0.0;
            if (counts[c] > 0) {
                if (!changed[c]) continue;
                const double inv = 1.0 / static_cast<double>(counts[c]);
                for (std::size_t e = 0; e < dim; ++e) next[e] = sums[c * dim + e] * inv;
            } else {
                const std::span<const double> pick = vec(rng.next() % n);
                std::copy(pick.begin(), pick.end(), next.begin());
            }
            const double m = std::sqrt(squared_distance(centroid(c), next));
            if (m > max_move) max_move = m;  // a NaN move never compares greater
            move[c] = m * (1.0 + rel) * (1.0 + 2.0 * ulp);
            std::copy(next.begin(), next.end(), centroids.begin() + static_cast<std::ptrdiff_t>(c * dim));
        }
        if (max_move <= tol) break;
        // The bounds after the move: the own centroid's move widens the upper bound, the largest
        // move of another centroid lowers the lower one.
        std::size_t top = 0;
        for (std::size_t c = 1; c < k; ++c)
            if (!(move[c] <= move[top])) top = c;
        double runner = 0.0;
        for (std::size_t c = 0; c < k; ++c)
            if (c != top) runner = std::max(runner, move[c]);
        for (std::size_t f = 0; f < n; ++f) {
            const auto c = static_cast<std::size_t>(labels[f]);
            upper[f] = (upper[f] + move[c]) * (1.0 + 2.0 * ulp);
            const double reduced = (lower[f] - (c == top ? runner : move[top])) * (1.0 - 2.0 * ulp);
            lower[f] = reduced > 0.0 ? reduced : 0.0;
        }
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
