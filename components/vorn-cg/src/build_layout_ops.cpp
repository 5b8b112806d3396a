// Measurements of a leaflet's 2-D layout and the records of its optimiser trace.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "vorn_cg/build_layout.hpp"

namespace vorn_cg {

namespace {

// Measures how far layout points have moved, how close they are, and how deeply they cross edges
// or exclusion circles, and lists candidate neighbour pairs. Point-to-point measurements go
// through layout_delta_from_xy, which applies periodic wrapping, so they share one idea of
// distance. The trace sample and the final metrics run the same measurements on the points they
// are given and store the optimiser's settings beside them. Nothing here moves a point or keeps
// state between calls.
constexpr float kInf = std::numeric_limits<float>::infinity();

// An axis wraps only with a finite, positive extent; this keeps the division by the extent in
// layout_delta_from_xy meaningful.
bool wrapped(bool flag, float extent) { return flag && std::isfinite(extent) && extent > 0.0f; }

float largest(float acc, float v) { return v > acc ? v : acc; }  // NaN never replaces

// Casting a double outside the int32 range is undefined in C++, so large values stop at the limits
// and NaN becomes 0.
std::int32_t saturating_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// The % operator keeps the sign of v: -1 % 5 is -1, which becomes 4 here. n must be positive.
std::int32_t nonneg_mod(std::int64_t v, std::int32_t n) {
    const std::int64_t r = v % n;
    return static_cast<std::int32_t>(r < 0 ? r + n : r);
}

// Returns the largest and the mean displacement, in that order. Points and reference are matched
// by index, so an empty list or a differing length gives zeros instead of a partial result.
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

// Returns p minus q, taken to a nearby periodic image. A basis is used only when both axes are
// periodic; otherwise each periodic axis wraps by the rectangle's own size.
LayoutXY layout_delta_from_xy(LayoutXY p, LayoutXY q, const LayoutRect& rect, bool px, bool py,
                              const std::optional<LayoutBasis>& basis) {
    if (px && py && basis) {
        const auto& [o, a, b] = *basis;
        // The determinant of the cell vectors a and b; parallel vectors make it 0, and the
        // fractions below then have no finite meaning.
        const float det = a.x * b.y - a.y * b.x;
        const auto frac = [&](LayoutXY v) {
            const float X = v.first - o.x, Y = v.second - o.y;
            return std::pair<float, float>{(b.y * X - b.x * Y) / det, (a.x * Y - a.y * X) / det};
        };
        const auto [sp, tp] = frac(p);
        const auto [sq, tq] = frac(q);
        float ds = sp - sq, dt = tp - tq;
        // Removing whole cells leaves each fraction within [-0.5, 0.5]. With a = (10, 0),
        // fractions 0.9 and 0.1 give 0.8, then -0.2, so the x step is -2.
        ds -= std::round(ds);
        dt -= std::round(dt);
        return {ds * a.x + dt * b.x, ds * a.y + dt * b.y};
    }
    float dx = p.first - q.first, dy = p.second - q.second;
    const float w = rect.max_x - rect.min_x, h = rect.max_y - rect.min_y;
    // With a width of 10, a dx of 8 becomes -2, the shorter way across the boundary.
    if (wrapped(px, w)) dx -= std::round(dx / w) * w;
    if (wrapped(py, h)) dy -= std::round(dy / h) * h;
    return {dx, dy};
}

// Gives the same maximum as displacement_pair without the mean, and likewise 0 for an empty list
// or a differing length.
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

// Smallest gap between the rims of two points, or nullopt below two points. It is negative on
// overlap: centres 3 apart with radii 2 and 2 give -1. Each pair is tested, so the cost grows with
// the square of the count.
std::optional<float> min_pair_clearance(const std::vector<LayoutPoint>& points, const LayoutRect& rect, bool px, bool py,
                                        const std::optional<LayoutBasis>& basis) {
    if (points.size() < 2) return std::nullopt;
    float best = kInf;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const auto [dx, dy] =
                layout_delta_from_xy({points[j].x, points[j].y}, {points[i].x, points[i].y}, rect, px, py, basis);
            const float c = std::sqrt(dx * dx + dy * dy) - points[i].radius - points[j].radius;
            if (c < best) best = c;
        }
    }
    return best;
}

// The deepest reach of a circle past a non-periodic edge. Periodic axes have no edge, so with both
// periodic the result is 0. With min_x = 0, a radius of 2 at x = 1.5 gives 0.5.
float max_edge_violation(const std::vector<LayoutPoint>& points, const LayoutRect& rect, bool px, bool py,
                         const std::optional<LayoutBasis>&) {
    if (points.empty() || (px && py)) return 0.0f;
    // Starting at 0 hides negative values, so points that stay inside the edges report 0 and not
    // their spare room.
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

// The deepest overlap of a point's circle with an exclusion circle, or 0 if none overlap. Radii 3
// and 2 with centres 4 apart give 1.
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

// Returns index pairs with the smaller index first, sorted and without repeats. They are
// candidates found by cell, not by distance, so a listed pair may be far apart.
std::vector<IndexPair> neighbor_pairs_with_periodicity_basis(const std::vector<LayoutPoint>& points,
                                                             const LayoutRect& rect, bool px, bool py,
                                                             const std::optional<LayoutBasis>& basis) {
    std::vector<IndexPair> pairs;
    const std::size_t n = points.size();
    if (n < 2) return pairs;
    // The grid below is aligned with the rectangle and does not follow a basis, so this case lists
    // every pair, n * (n - 1) / 2 of them.
    if (px && py && basis) {
        pairs.reserve(n * (n - 1) / 2);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
        return pairs;
    }
    float r_max = 0.0f;
    for (const auto& p : points) r_max = largest(r_max, p.radius);
    // The cell side is twice the largest contact distance of two points, with a floor of 1 so that
    // zero radii do not cause a division by zero.
    const float w = std::fmax(4.0f * r_max, 1.0f);
    const float width = rect.max_x - rect.min_x, height = rect.max_y - rect.min_y;
    // The count is rounded up, so a width of 10 with w = 4 gives 3 cells, the last one narrower. A
    // count of 0 means the axis is not wrapped by cells.
    const std::int32_t nx = px && width > 0.0f ? std::max(saturating_i32(std::ceil(width / w)), 1) : 0;
    const std::int32_t ny = py && height > 0.0f ? std::max(saturating_i32(std::ceil(height / w)), 1) : 0;
    const auto cell_of = [w](float v, bool flag, std::int32_t count, float lo, float extent) -> std::int32_t {
        // An open axis has no cell count: indices come straight from the coordinate and may be
        // negative.
        if (!flag) return saturating_i32(std::floor(v / w));
        if (count == 0) return 0;
        float u;
        if (std::isfinite(extent)) {
            // fmod keeps the sign of its first argument: an offset of -3 in an extent of 10 stays
            // -3 and is moved to 7.
            u = std::fmod(v - lo, extent);
            if (u < 0.0f) u += extent;
        } else {
            u = v - lo;
        }
        return nonneg_mod(saturating_i32(std::floor(u / w)), count);
    };
    const auto key = [](std::int32_t cx, std::int32_t cy) {
        // Going through uint32 keeps a negative cy from spreading its sign bits over the half that
        // holds cx.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
    };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    std::vector<std::pair<std::int32_t, std::int32_t>> occupied;  // first-seen order
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t cx = cell_of(points[i].x, px, nx, rect.min_x, width);
        const std::int32_t cy = cell_of(points[i].y, py, ny, rect.min_y, height);
        auto& list = cells[key(cx, cy)];
        // This must run before the push_back, since an empty list is what marks a cell as new.
        if (list.empty()) occupied.emplace_back(cx, cy);
        list.push_back(i);
    }
    for (const auto& [cx, cy] : occupied) {
        // The cell already exists and the loops below use find, so the map does not grow while it
        // is being walked.
        const auto& here = cells[key(cx, cy)];
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                // 64-bit sums let a cell at the int32 limit step outward without overflow; the
                // range check then skips such a neighbour.
                std::int64_t ox = static_cast<std::int64_t>(cx) + dx, oy = static_cast<std::int64_t>(cy) + dy;
                // With nx = 3, stepping left from cell 0 gives -1, which wraps to cell 2.
                if (px && nx > 0) ox = nonneg_mod(ox, nx);
                if (py && ny > 0) oy = nonneg_mod(oy, ny);
                if (ox < std::numeric_limits<std::int32_t>::min() || ox > std::numeric_limits<std::int32_t>::max() ||
                    oy < std::numeric_limits<std::int32_t>::min() || oy > std::numeric_limits<std::int32_t>::max())
                    continue;
                const auto it = cells.find(key(static_cast<std::int32_t>(ox), static_cast<std::int32_t>(oy)));
                if (it == cells.end()) continue;
                // Neighbouring cells visit each other, so a pair turns up from both sides; a < b
                // keeps one order and drops a point paired with itself.
                for (const std::size_t a : here)
                    for (const std::size_t b : it->second)
                        if (a < b) pairs.emplace_back(a, b);
            }
        }
    }
    // Wrapped offsets can reach one cell twice: sorting gives a fixed order and removes those repeats.
    std::sort(pairs.begin(), pairs.end());
    // With nx = 2, for example, the offsets -1 and 1 both lead from cell 0 to cell 1. unique
    // removes only adjacent repeats, so it relies on the sort.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

// Records one optimiser step: the distances are measured afresh from the points, while the step
// number, multiplier and push limit are stored as given.
OptimizerTraceSample optimizer_trace_sample(const std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                            const std::vector<ExclusionCircle>& exclusions, float step_multiplier,
                                            float max_push_angstrom, bool px, bool py,
                                            const std::optional<LayoutBasis>& basis, std::uint64_t step,
                                            const std::vector<LayoutXY>& reference) {
    OptimizerTraceSample s;
    s.step = step;
    s.step_multiplier = step_multiplier;
    s.max_push_angstrom = max_push_angstrom;
    // The order of the tie must match the pair from displacement_pair, maximum first and mean
    // second; both are floats, so a swap would compile unnoticed.
    std::tie(s.max_total_displacement_angstrom, s.mean_total_displacement_angstrom) =
        displacement_pair(points, reference, rect, px, py, basis);
    s.min_pair_clearance_angstrom = min_pair_clearance(points, rect, px, py, basis);
    s.max_edge_violation_angstrom = max_edge_violation(points, rect, px, py, basis);
    s.max_exclusion_violation_angstrom = max_exclusion_violation(points, exclusions, rect, px, py, basis);
    return s;
}

// The closing summary, with the same measurements as a trace sample. Settings and counters are
// copied in unchanged, and the trace is taken by value so it can be moved into the result.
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
    // The size must be read before the move on the next line, which leaves trace without its
    // samples.
    m.trajectory_frame_count = trace.size();
    m.optimizer_trace = std::move(trace);
    return m;
}

}  // namespace vorn_cg
