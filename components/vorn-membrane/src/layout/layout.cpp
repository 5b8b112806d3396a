// Periodic push-apart relaxation of a leaflet's 2-D points, and the deterministic rectangular grid.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vorn_membrane/layout/layout.hpp"

namespace vorn_membrane {

namespace {

constexpr float kTiny = 1.1920929e-7f;  // 2^-23
constexpr float kGolden = 0.618034f;

std::uint64_t saturating_ceil_count(float v) {
    const float c = std::ceil(v);
    if (!(c > 0.0f)) return 0;
    if (c >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(c);
}

float wrap_into(float v, float lo, float extent) {
    float r = std::fmod(v - lo, extent);
    if (r < 0.0f) r += extent;
    return lo + r;
}

float step_multiplier(std::uint64_t k) {
    if (k < 15) return static_cast<float>(k - 1) / -15.0f + 1.0f;
    return 0.06666667f;
}

PlacementMetrics relax(std::vector<LayoutPoint>& points, const LayoutRect& rect,
                       const std::vector<ExclusionCircle>& exclusions, const RelaxationSettings& settings, bool px,
                       bool py, const std::optional<LayoutBasis>& basis, const LayoutProjection* projection) {
    const std::size_t n = points.size();
    std::vector<LayoutXY> start(n);
    for (std::size_t i = 0; i < n; ++i) start[i] = {points[i].x, points[i].y};
    std::vector<OptimizerTraceSample> trace;
    trace.push_back(optimizer_trace_sample(points, rect, exclusions, 0.0f, 0.0f, px, py, basis, 0, start));
    if (!settings.enabled || settings.max_steps == 0 || n == 0)
        return placement_metrics(points, rect, exclusions, 0.0f, std::nullopt, px, py, basis, false, 0, 0, start,
                                 std::move(trace));

    float r_max = 0.0f;
    for (const auto& p : points)
        if (p.radius > r_max) r_max = p.radius;
    const float cutoff = std::fmax(4.0f * r_max, 1.0f);
    const float f = 1.0f + 2.0f * settings.spread_factor;
    std::vector<LayoutXY> reference = start;
    std::vector<IndexPair> pairs = neighbor_pairs_with_periodicity_basis(points, rect, px, py, basis);
    std::uint64_t rebuilds = 0;
    std::vector<float> edge_counter(n, 0.0f);
    std::vector<float> dsum(2 * n), contributions(n);
    const bool lattice = px && py && basis.has_value();
    const float width = rect.max_x - rect.min_x, height = rect.max_y - rect.min_y;
    float last_push = 0.0f;
    std::uint64_t steps = 0;

    const auto wrap = [&](LayoutPoint& p) {
        if (lattice) {
            const auto& [o, a, b] = *basis;
            const float det = a.x * b.y - a.y * b.x;
            const float X = p.x - o.x, Y = p.y - o.y;
            float s = (b.y * X - b.x * Y) / det, t = (a.x * Y - a.y * X) / det;
            s = std::fmod(s, 1.0f);
            if (s < 0.0f) s += 1.0f;
            t = std::fmod(t, 1.0f);
            if (t < 0.0f) t += 1.0f;
            p.x = o.x + s * a.x + t * b.x;
            p.y = o.y + s * a.y + t * b.y;
        } else {
            if (px && std::isfinite(width) && width > 0.0f) p.x = wrap_into(p.x, rect.min_x, width);
            if (py && std::isfinite(height) && height > 0.0f) p.y = wrap_into(p.y, rect.min_y, height);
        }
    };
    for (std::uint64_t k = 1; k <= settings.max_steps; ++k) {
        steps = k;
        const float w = step_multiplier(k);
        std::fill(dsum.begin(), dsum.end(), 0.0f);
        std::fill(contributions.begin(), contributions.end(), 0.0f);
        for (const auto& [i, j] : pairs) {
            const LayoutPoint& pi = points[i];
            const LayoutPoint& pj = points[j];
            const auto [dx, dy] = layout_delta_from_xy({pj.x, pj.y}, {pi.x, pi.y}, rect, px, py, basis);
            const float d = std::sqrt(dx * dx + dy * dy);
            const float s = pi.radius + pj.radius;
            const float reach = f * s;
            if (d > reach) continue;
            float ux, uy;
            if (d > kTiny) {
                ux = dx / d;
                uy = dy / d;
            } else {
                const float theta = static_cast<float>(31 * i + 17 * j + 1) * kGolden;
                ux = std::cos(theta);
                uy = std::sin(theta);
            }
            const float h = d < s ? 0.5f * (s - d) : 0.0f;
            const float m = ((reach - d) * w + h) * settings.lipid_push_multiplier;
            const float q = std::fmax(pi.radius, pj.radius);
            const float mi = (pj.radius / q) * m, mj = (pi.radius / q) * m;
            dsum[2 * i] -= mi * ux;
            dsum[2 * i + 1] -= mi * uy;
            dsum[2 * j] += mj * ux;
            dsum[2 * j + 1] += mj * uy;
            contributions[i] += 1.0f;
            contributions[j] += 1.0f;
        }
        float max_push = 0.0f;
        const auto note = [&max_push](float x, float y) {
            const float len = std::sqrt(x * x + y * y);
            if (len > max_push) max_push = len;
        };
        for (std::size_t idx = 0; idx < n; ++idx) {
            LayoutPoint& p = points[idx];
            if (contributions[idx] > 0.0f) {
                const float mx = dsum[2 * idx] / contributions[idx], my = dsum[2 * idx + 1] / contributions[idx];
                p.x += mx;
                p.y += my;
                note(mx, my);
            }
            float& e = edge_counter[idx];
            if (e > 0.0f) e = std::fmax(e - 0.1f, 0.0f);
            float ex = 0.0f, ey = 0.0f;
            if (!px) {
                const float lo = rect.min_x + p.radius, hi = rect.max_x - p.radius;
                if (p.x < lo) {
                    ex = (lo - p.x) * settings.edge_push_multiplier;
                    e += 1.0f;
                } else if (p.x > hi) {
                    ex = (hi - p.x) * settings.edge_push_multiplier;
                    e += 1.0f;
                }
            }
            if (!py) {
                const float lo = rect.min_y + p.radius, hi = rect.max_y - p.radius;
                if (p.y < lo) {
                    ey = (lo - p.y) * settings.edge_push_multiplier;
                    e += 1.0f;
                } else if (p.y > hi) {
                    ey = (hi - p.y) * settings.edge_push_multiplier;
                    e += 1.0f;
                }
            }
            if (!px || !py) {
                const float scale = e > 1.0f ? e : 1.0f;
                p.x += ex * scale;
                p.y += ey * scale;
                note(ex * scale, ey * scale);
            }
            for (const auto& c : exclusions) {
                const auto [dx, dy] = layout_delta_from_xy({p.x, p.y}, {c.x, c.y}, rect, px, py, basis);
                const float d = std::sqrt(dx * dx + dy * dy);
                const float lim = c.radius + p.radius;
                if (!(d < lim)) continue;
                float ux, uy, mag;
                if (d > kTiny) {
                    ux = dx / d;
                    uy = dy / d;
                    mag = (lim - d) * settings.edge_push_multiplier;
                } else {
                    const std::uint64_t X = std::bit_cast<std::uint32_t>(p.x), Y = std::bit_cast<std::uint32_t>(p.y);
                    const float theta = static_cast<float>(31 * X + 17 * Y + 1) * kGolden;
                    ux = std::cos(theta);
                    uy = std::sin(theta);
                    mag = lim;
                }
                e += 1.0f;
                const float scale = std::fmax(e, 1.0f) * mag;
                p.x += scale * ux;
                p.y += scale * uy;
                note(scale * ux, scale * uy);
            }
            // A point that crossed a periodic edge comes back through the opposite edge before
            // the constraints see it; the projection would otherwise pin it to the edge it crossed.
            if (projection) {
                wrap(p);
                if (const auto moved = (*projection)(p)) {
                    note(moved->x - p.x, moved->y - p.y);
                    p.x = moved->x;
                    p.y = moved->y;
                    e += 1.0f;
                }
            }
            wrap(p);
        }
        if (max_displacement_from_reference(points, reference, rect, px, py, basis) >= cutoff / 2.0f) {
            pairs = neighbor_pairs_with_periodicity_basis(points, rect, px, py, basis);
            for (std::size_t i = 0; i < n; ++i) reference[i] = {points[i].x, points[i].y};
            ++rebuilds;
        }
        trace.push_back(optimizer_trace_sample(points, rect, exclusions, w, max_push, px, py, basis, k, start));
        last_push = max_push;
        if (settings.push_tolerance_angstrom > max_push && max_edge_violation(points, rect, px, py, basis) <= 0.0f &&
            max_exclusion_violation(points, exclusions, rect, px, py, basis) <= 0.0f)
            break;
    }
    return placement_metrics(points, rect, exclusions, last_push, cutoff, px, py, basis, true, steps, rebuilds, start,
                             std::move(trace));
}

}  // namespace

PlacementMetrics relax_leaflet_points_periodic(std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                               const std::vector<ExclusionCircle>& exclusions,
                                               const RelaxationSettings& settings, bool px, bool py) {
    return relax(points, rect, exclusions, settings, px, py, std::nullopt, nullptr);
}

PlacementMetrics relax_leaflet_points_with_projector_basis(std::vector<LayoutPoint>& points, const LayoutRect& rect,
                                                           const std::vector<ExclusionCircle>& exclusions,
                                                           const RelaxationSettings& settings, bool px, bool py,
                                                           const std::optional<LayoutBasis>& basis,
                                                           const LayoutProjection& projection) {
    return relax(points, rect, exclusions, settings, px, py, basis, projection ? &projection : nullptr);
}

std::vector<LayoutPoint> rectangular_leaflet_grid(const std::vector<float>& radii, std::size_t n,
                                                  const LayoutRect& rect, float apl) {
    std::vector<LayoutPoint> out;
    if (n == 0) return out;
    const float m = std::sqrt(apl);
    const float W = rect.max_x - rect.min_x, H = rect.max_y - rect.min_y;
    const float ratio = H > 0.0f ? std::fmax(W / H, 0.1f) : 1.0f;
    const std::uint64_t cols = std::max<std::uint64_t>(saturating_ceil_count(std::sqrt(static_cast<float>(n) * ratio)), 1);
    const std::uint64_t rows =
        std::max<std::uint64_t>(saturating_ceil_count(static_cast<float>(n) / static_cast<float>(cols)), 1);
    const float x0 = (rect.max_x + rect.min_x) * 0.5f + static_cast<float>(cols - 1) * m * 0.5f;
    const float y0 = (rect.max_y + rect.min_y) * 0.5f - static_cast<float>(rows - 1) * m * 0.5f;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t i = k / cols, j = k % cols;
        out.push_back({x0 - static_cast<float>(j) * m, y0 + static_cast<float>(i) * m, k < radii.size() ? radii[k] : 0.0f});
    }
    return out;
}

}  // namespace vorn_membrane
