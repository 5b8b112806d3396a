// Measurements of a leaflet's 2-D layout and the records of its optimiser trace.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "vorn_membrane/layout/layout.hpp"

namespace vorn_membrane {

namespace {

constexpr float kLayoutOpsInf = std::numeric_limits<float>::infinity();

bool wrapped(bool flag, float extent) { return flag && std::isfinite(extent) && extent > 0.0f; }

float largest(float acc, float v) { return v > acc ? v : acc; }  // NaN never replaces

std::int32_t saturating_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t nonneg_mod(std::int64_t v, std::int32_t n) {
    const std::int64_t r = v % n;
    return static_cast<std::int32_t>(r < 0 ? r + n : r);
}

std::pair<float, float> displacement_pair(const std::vector<LayoutPoint>& points, const std::vector<LayoutXY>& reference,
                                          const LayoutRect& rect, bool px, bool py,
                                          const std::optional<LayoutBasis>& basis) {
    if (points.empty() || reference.size() != points.size()) return {0.0f, 0.0f};
    float max = 0.0f, sum = 0.0f;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [dx, dy] = layout_delta_from_xy({points[i].x, points[i].y}, reference[i], rect, px, py, basis);
        const float d = std::sqrt(dx * dx + dy * dy);
        max = largest(max, d);
        sum += d;
    }
    return {max, sum / static_cast<float>(points.size())};
}

}  // namespace

LayoutXY layout_delta_from_xy(LayoutXY p, LayoutXY q, const LayoutRect& rect, bool px, bool py,
                              const std::optional<LayoutBasis>& basis) {
    if (px && py && basis) {
        // References, not a structured binding: the lambda below captures them.
        const Point& o = basis->origin;
        const Point& a = basis->a;
        const Point& b = basis->b;
        const float det = a.x * b.y - a.y * b.x;
        const auto frac = [&](LayoutXY v) {
            const float X = v.first - o.x, Y = v.second - o.y;
            return std::pair<float, float>{(b.y * X - b.x * Y) / det, (a.x * Y - a.y * X) / det};
        };
        const auto [sp, tp] = frac(p);
        const auto [sq, tq] = frac(q);
        float ds = sp - sq, dt = tp - tq;
        ds -= std::round(ds);
        dt -= std::round(dt);
        return {ds * a.x + dt * b.x, ds * a.y + dt * b.y};
    }
    float dx = p.first - q.first, dy = p.second - q.second;
    const float w = rect.max_x - rect.min_x, h = rect.max_y - rect.min_y;
    if (wrapped(px, w)) dx -= std::round(dx / w) * w;
    if (wrapped(py, h)) dy -= std::round(dy / h) * h;
    return {dx, dy};
}

float max_displacement_from_reference(const std::vector<LayoutPoint>& points, const std::vector<LayoutXY>& reference,
                                      const LayoutRect& rect, bool px, bool py, const std::optional<LayoutBasis>& basis) {
    if (points.empty() || reference.size() != points.size()) return 0.0f;
    float max = 0.0f;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [dx, dy] = layout_delta_from_xy({points[i].x, points[i].y}, reference[i], rect, px, py, basis);
        max = largest(max, std::sqrt(dx * dx + dy * dy));
    }
    return max;
}

namespace {

// 2-D cells of at least a given size in the frame of the layout's minimum image: wrapped along a
// periodic axis (in fractions of the basis in lattice mode), so every pair closer than the cell
// size lies in the same or adjacent cells. Absent when a wrapped axis holds fewer than three cells.
class LayoutCells {
public:
    static std::optional<LayoutCells> make(const LayoutRect& rect, bool px, bool py,
                                           const std::optional<LayoutBasis>& basis, float size) {
        LayoutCells c;
        c.lattice_ = px && py && basis.has_value();
        if (c.lattice_) {
            const auto& [o, a, b] = *basis;
            const double det = static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
            if (!(std::fabs(det) > 0.0)) return std::nullopt;
            c.origin_ = o;
            c.a_ = a;
            c.b_ = b;
            c.det_ = static_cast<float>(det);
            const double thick[2] = {std::fabs(det) / std::hypot(b.x, b.y), std::fabs(det) / std::hypot(a.x, a.y)};
            for (int k = 0; k < 2; ++k) {
                const double n = std::floor(thick[k] / size);
                if (!(n >= 3.0) || n > 1e6) return std::nullopt;
                c.wrap_[k] = static_cast<std::int32_t>(n);
                c.scale_[k] = static_cast<float>(n);
            }
            return c;
        }
        const float extent[2] = {rect.max_x - rect.min_x, rect.max_y - rect.min_y};
        const bool flag[2] = {px, py};
        c.low_[0] = rect.min_x;
        c.low_[1] = rect.min_y;
        for (int k = 0; k < 2; ++k) {
            if (wrapped(flag[k], extent[k])) {
                const double n = std::floor(extent[k] / size);
                if (!(n >= 3.0) || n > 1e6) return std::nullopt;
                c.wrap_[k] = static_cast<std::int32_t>(n);
                c.scale_[k] = static_cast<float>(n / extent[k]);
            } else {
                c.low_[k] = 0.0f;
                c.scale_[k] = 1.0f / size;
            }
        }
        return c;
    }

    std::pair<std::int32_t, std::int32_t> key(const LayoutPoint& p) const {
        float u[2];
        if (lattice_) {
            const float X = p.x - origin_.x, Y = p.y - origin_.y;
            u[0] = (b_.y * X - b_.x * Y) / det_;
            u[1] = (a_.x * Y - a_.y * X) / det_;
        } else {
            u[0] = p.x - low_[0];
            u[1] = p.y - low_[1];
        }
        std::int32_t k[2];
        for (int a = 0; a < 2; ++a) {
            const double c = std::floor(static_cast<double>(u[a]) * scale_[a]);
            if (wrap_[a] > 0) {
                double r = std::fmod(c, static_cast<double>(wrap_[a]));
                if (r < 0) r += wrap_[a];
                k[a] = r >= wrap_[a] ? 0 : static_cast<std::int32_t>(r);
            } else {
                k[a] = saturating_i32(c);
            }
        }
        return {k[0], k[1]};
    }

    // Cell counts of both axes when both wrap (cells then fit one array).
    std::optional<std::pair<std::int32_t, std::int32_t>> dense_size() const {
        if (wrap_[0] > 0 && wrap_[1] > 0 && static_cast<std::int64_t>(wrap_[0]) * wrap_[1] <= (1 << 24))
            return std::pair<std::int32_t, std::int32_t>{wrap_[0], wrap_[1]};
        return std::nullopt;
    }

    // The 3 x 3 block of distinct cells around a cell.
    template <class F>
    void for_each_neighbour(std::pair<std::int32_t, std::int32_t> k, F&& f) const {
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                std::int64_t v[2] = {static_cast<std::int64_t>(k.first) + dx, static_cast<std::int64_t>(k.second) + dy};
                bool ok = true;
                for (int a = 0; a < 2; ++a) {
                    if (wrap_[a] > 0) v[a] = ((v[a] % wrap_[a]) + wrap_[a]) % wrap_[a];
                    ok = ok && v[a] >= std::numeric_limits<std::int32_t>::min() &&
                         v[a] <= std::numeric_limits<std::int32_t>::max();
                }
                if (ok) f(std::pair<std::int32_t, std::int32_t>{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1])});
            }
    }

private:
    bool lattice_ = false;
    Point origin_, a_, b_;
    float det_ = 1.0f;
    float low_[2]{};
    float scale_[2]{};
    std::int32_t wrap_[2]{};
};

std::uint64_t cell_key(std::pair<std::int32_t, std::int32_t> k) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.first)) << 32) | static_cast<std::uint32_t>(k.second);
}

float pair_clearance(const std::vector<LayoutPoint>& points, std::size_t i, std::size_t j, const LayoutRect& rect,
                     bool px, bool py, const std::optional<LayoutBasis>& basis) {
    const auto [dx, dy] = layout_delta_from_xy({points[j].x, points[j].y}, {points[i].x, points[i].y}, rect, px, py, basis);
    return std::sqrt(dx * dx + dy * dy) - points[i].radius - points[j].radius;
}

}  // namespace

std::optional<float> min_pair_clearance(const std::vector<LayoutPoint>& points, const LayoutRect& rect, bool px, bool py,
                                        const std::optional<LayoutBasis>& basis) {
    if (points.size() < 2) return std::nullopt;
    // Pairs farther apart than the cell size have clearances above size - 2 r_max; once a pair
    // inside the cells comes below that, it is the smallest of all pairs.
    bool finite = true;
    float r_max = 0.0f;
    for (const auto& p : points) {
        finite = finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.radius);
        r_max = largest(r_max, p.radius);
    }
    if (finite && points.size() > 32) {
        const float first = 2.0f * r_max + 2.0f;
        for (float size = first; size <= 8.0f * first; size *= 2.0f) {
            const auto cells = LayoutCells::make(rect, px, py, basis, size);
            if (!cells) break;
            std::vector<std::pair<std::int32_t, std::int32_t>> keys(points.size());
            for (std::size_t i = 0; i < points.size(); ++i) keys[i] = cells->key(points[i]);
            float best = kLayoutOpsInf;
            const auto visit = [&](std::size_t i, std::size_t j) {
                if (j <= i) return;
                const float c = pair_clearance(points, i, j, rect, px, py, basis);
                if (c < best) best = c;
            };
            if (const auto dense = cells->dense_size()) {
                // Both axes wrap: cell lists in one array (counting sort by cell).
                const std::int32_t wx = dense->first, wy = dense->second;  // plain names: a lambda captures wy
                std::vector<std::uint32_t> start(static_cast<std::size_t>(wx) * wy + 1, 0);
                const auto slot = [wy](std::pair<std::int32_t, std::int32_t> k) {
                    return static_cast<std::size_t>(k.first) * static_cast<std::size_t>(wy) + static_cast<std::size_t>(k.second);
                };
                for (const auto& k : keys) ++start[slot(k) + 1];
                for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
                std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
                std::vector<std::uint32_t> members(points.size());
                for (std::size_t i = 0; i < points.size(); ++i) members[fill[slot(keys[i])]++] = static_cast<std::uint32_t>(i);
                for (std::size_t i = 0; i < points.size(); ++i)
                    cells->for_each_neighbour(keys[i], [&](std::pair<std::int32_t, std::int32_t> k) {
                        const std::size_t c = slot(k);
                        for (std::uint32_t m = start[c]; m < start[c + 1]; ++m) visit(i, members[m]);
                    });
            } else {
                std::unordered_map<std::uint64_t, std::vector<std::size_t>> map;
                for (std::size_t i = 0; i < points.size(); ++i) map[cell_key(keys[i])].push_back(i);
                for (std::size_t i = 0; i < points.size(); ++i)
                    cells->for_each_neighbour(keys[i], [&](std::pair<std::int32_t, std::int32_t> k) {
                        const auto it = map.find(cell_key(k));
                        if (it == map.end()) return;
                        for (const std::size_t j : it->second) visit(i, j);
                    });
            }
            if (best < size * 0.999f - 2.0f * r_max) return best;
        }
    }
    float best = kLayoutOpsInf;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const float c = pair_clearance(points, i, j, rect, px, py, basis);
            if (c < best) best = c;
        }
    return best;
}

float max_edge_violation(const std::vector<LayoutPoint>& points, const LayoutRect& rect, bool px, bool py,
                         const std::optional<LayoutBasis>&) {
    if (points.empty() || (px && py)) return 0.0f;
    float max = 0.0f;
    for (const auto& p : points) {
        if (!px) {
            max = largest(max, (rect.min_x + p.radius) - p.x);
            max = largest(max, p.x - (rect.max_x - p.radius));
        }
        if (!py) {
            max = largest(max, (rect.min_y + p.radius) - p.y);
            max = largest(max, p.y - (rect.max_y - p.radius));
        }
    }
    return max;
}

float max_exclusion_violation(const std::vector<LayoutPoint>& points, const std::vector<ExclusionCircle>& exclusions,
                              const LayoutRect& rect, bool px, bool py, const std::optional<LayoutBasis>& basis) {
    if (points.empty() || exclusions.empty()) return 0.0f;
    float max = 0.0f;
    for (const auto& p : points) {
        for (const auto& e : exclusions) {
            const auto [dx, dy] = layout_delta_from_xy({p.x, p.y}, {e.x, e.y}, rect, px, py, basis);
            max = largest(max, (e.radius + p.radius) - std::sqrt(dx * dx + dy * dy));
        }
    }
    return max;
}

std::vector<IndexPair> neighbor_pairs_with_periodicity_basis(const std::vector<LayoutPoint>& points,
                                                             const LayoutRect& rect, bool px, bool py,
                                                             const std::optional<LayoutBasis>& basis) {
    std::vector<IndexPair> pairs;
    const std::size_t n = points.size();
    if (n < 2) return pairs;
    if (px && py && basis) {
        pairs.reserve(n * (n - 1) / 2);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
        return pairs;
    }
    float r_max = 0.0f;
    for (const auto& p : points) r_max = largest(r_max, p.radius);
    const float w = std::fmax(4.0f * r_max, 1.0f);
    const float width = rect.max_x - rect.min_x, height = rect.max_y - rect.min_y;
    // Along a periodic axis the period is split into whole cells no narrower than w: cells of
    // exactly w would leave a short last cell, and a point just past the edge would then miss the
    // neighbours in the cell before it, so pairs across the periodic edge would never push.
    const auto cells_along = [w](bool flag, float extent) -> std::int32_t {
        if (!flag || !(extent > 0.0f)) return 0;
        const float c = std::isfinite(extent) ? std::floor(extent / w) : std::ceil(extent / w);
        return std::max(saturating_i32(c), 1);
    };
    const std::int32_t nx = cells_along(px, width);
    const std::int32_t ny = cells_along(py, height);
    const auto cell_of = [w](float v, bool flag, std::int32_t count, float lo, float extent) -> std::int32_t {
        if (!flag) return saturating_i32(std::floor(v / w));
        if (count == 0) return 0;
        if (!std::isfinite(extent)) return nonneg_mod(saturating_i32(std::floor((v - lo) / w)), count);
        float u = std::fmod(v - lo, extent);
        if (u < 0.0f) u += extent;
        return nonneg_mod(saturating_i32(std::floor(u / (extent / static_cast<float>(count)))), count);
    };
    const auto key = [](std::int32_t cx, std::int32_t cy) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
    };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    cells.reserve(n);
    std::vector<std::pair<std::int32_t, std::int32_t>> cell_of_point(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t cx = cell_of(points[i].x, px, nx, rect.min_x, width);
        const std::int32_t cy = cell_of(points[i].y, py, ny, rect.min_y, height);
        cell_of_point[i] = {cx, cy};
        cells[key(cx, cy)].push_back(i);
    }
    // The pair (a, b) belongs to the set when b's cell is one of the 3 x 3 neighbours of a's cell.
    // Gathering the partners of each point in turn gives the pairs sorted by (a, b): a fixed
    // order, so a request gives the same sums in every run. Wrapped offsets that reach one cell
    // twice are removed with the repeats of the sorted partner list.
    std::vector<std::size_t> partners;
    for (std::size_t a = 0; a < n; ++a) {
        const auto [cx, cy] = cell_of_point[a];
        partners.clear();
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                std::int64_t ox = static_cast<std::int64_t>(cx) + dx, oy = static_cast<std::int64_t>(cy) + dy;
                if (px && nx > 0) ox = nonneg_mod(ox, nx);
                if (py && ny > 0) oy = nonneg_mod(oy, ny);
                if (ox < std::numeric_limits<std::int32_t>::min() || ox > std::numeric_limits<std::int32_t>::max() ||
                    oy < std::numeric_limits<std::int32_t>::min() || oy > std::numeric_limits<std::int32_t>::max())
                    continue;
                const auto it = cells.find(key(static_cast<std::int32_t>(ox), static_cast<std::int32_t>(oy)));
                if (it == cells.end()) continue;
                for (const std::size_t b : it->second)
                    if (b > a) partners.push_back(b);
            }
        }
        std::sort(partners.begin(), partners.end());
        partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
        for (const std::size_t b : partners) pairs.emplace_back(a, b);
    }
    return pairs;
}

OptimizerTraceSample optimizer_trace_sample(const std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                            const std::vector<ExclusionCircle>& exclusions, float step_multiplier,
                                            float max_push_angstrom, bool px, bool py,
                                            const std::optional<LayoutBasis>& basis, std::uint64_t step,
                                            const std::vector<LayoutXY>& reference) {
    OptimizerTraceSample s;
    s.step = step;
    s.step_multiplier = step_multiplier;
    s.max_push_angstrom = max_push_angstrom;
    std::tie(s.max_total_displacement_angstrom, s.mean_total_displacement_angstrom) =
        displacement_pair(points, reference, rect, px, py, basis);
    s.min_pair_clearance_angstrom = min_pair_clearance(points, rect, px, py, basis);
    s.max_edge_violation_angstrom = max_edge_violation(points, rect, px, py, basis);
    s.max_exclusion_violation_angstrom = max_exclusion_violation(points, exclusions, rect, px, py, basis);
    return s;
}

PlacementMetrics placement_metrics(const std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                   const std::vector<ExclusionCircle>& exclusions, float max_push_angstrom,
                                   std::optional<float> cutoff, bool px, bool py,
                                   const std::optional<LayoutBasis>& basis, bool relaxation_enabled,
                                   std::uint64_t relaxation_steps, std::uint64_t rebuilds,
                                   const std::vector<LayoutXY>& reference, std::vector<OptimizerTraceSample> trace) {
    PlacementMetrics m;
    std::tie(m.max_total_displacement_angstrom, m.mean_total_displacement_angstrom) =
        displacement_pair(points, reference, rect, px, py, basis);
    m.min_pair_clearance_angstrom = min_pair_clearance(points, rect, px, py, basis);
    m.max_edge_violation_angstrom = max_edge_violation(points, rect, px, py, basis);
    m.max_exclusion_violation_angstrom = max_exclusion_violation(points, exclusions, rect, px, py, basis);
    m.relaxation_enabled = relaxation_enabled;
    m.relaxation_steps = relaxation_steps;
    m.max_push_angstrom = max_push_angstrom;
    m.optimizer_neighbor_cutoff_angstrom = cutoff;
    m.neighbor_search_rebuild_count = rebuilds;
    m.trajectory_frame_count = trace.size();
    m.optimizer_trace = std::move(trace);
    return m;
}

}  // namespace vorn_membrane
