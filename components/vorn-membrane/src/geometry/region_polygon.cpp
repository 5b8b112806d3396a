// Exact union areas of straight-edged regions: rectangle sweep, convex inclusion–exclusion,
// disjoint polygons and the slab method for simple polygons.

#include <algorithm>
#include <cmath>
#include <utility>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
Point region_polygon_sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Each value is compared with the last one kept, not with its direct neighbour, so a chain of
// close values does not collapse into one. With tol 1, the input 0, 0.6, 1.2 keeps 0 and 1.2.
void region_polygon_sort_dedup(std::vector<float>& xs, float tol) {
    std::sort(xs.begin(), xs.end());
    std::vector<float> kept;
    kept.reserve(xs.size());
    for (float x : xs)
        if (kept.empty() || !(std::fabs(x - kept.back()) < tol)) kept.push_back(x);
    xs.swap(kept);
}

// Length covered by a set of intervals, counting overlaps once. It sorts the caller's vector in
// place and expects first <= second in each pair. Gaps up to join_tol are bridged and counted as
// covered. For {0,2}, {1,3}, {5,6} with tolerance 0, the first two merge to 3 and the last adds 1,
// giving 4.
float merged_length(std::vector<std::pair<float, float>>& iv, float join_tol) {
    if (iv.empty()) return 0.0f;
    std::sort(iv.begin(), iv.end());
    float total = 0.0f;
    float lo = iv[0].first;
    float hi = iv[0].second;
    for (std::size_t i = 1; i < iv.size(); ++i) {
        if (iv[i].first <= hi + join_tol) {
            // The maximum matters for nested intervals: {1,2} after {0,5} must not pull hi back to
            // 2.
            hi = fmax_num(hi, iv[i].second);
        } else {
            total += hi - lo;
            lo = iv[i].first;
            hi = iv[i].second;
        }
    }
    return total + (hi - lo);
}

// Tests each pair of non-adjacent edges, so the cost is quadratic in the vertex count. A triangle
// has no such pair, hence the early exit below four points.
bool ring_self_crosses(const Ring& r) {
    const std::size_t n = r.size();
    if (n < 4) return false;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 2; j < n; ++j) {
            // The first and last edges share vertex r[0], so they are neighbours too.
            if (i == 0 && j == n - 1) continue;
            if (segments_properly_cross(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) return true;
        }
    return false;
}

// Gives the slab method a counter-clockwise ring plus its bounding box cut to the patch. Only the
// box is clipped; the ring keeps its full outline, and the height function clamps to the patch
// later.
std::optional<PreparedPolygon> prepare_ring(const Ring& ring, const RegionBounds& patch) {
    if (ring.size() < 3) return std::nullopt;
    if (ring_self_crosses(ring)) return std::nullopt;
    Ring r = ring;
    ensure_ccw_polygon(r);
    const RegionBounds b = rect_ring_bounds(r);
    RegionBounds c{fmax_num(b.min_x, patch.min_x), fmin_num(b.max_x, patch.max_x), fmax_num(b.min_y, patch.min_y),
                   fmin_num(b.max_y, patch.max_y)};
    // A ring whose box misses the patch, or only touches its border, yields nullopt just like an
    // unusable ring, and the callers then decline the whole set.
    if (!(c.min_x < c.max_x && c.min_y < c.max_y)) return std::nullopt;
    return PreparedPolygon{std::move(r), c};
}
}  // namespace

// Between two neighbouring x edges the set of covering rectangles does not change, so each strip
// is width times merged height. For [0,2]x[0,2] and [1,3]x[0,1] the strips at 0, 1, 2, 3 add 2 + 2
// + 1 = 5.
float exact_axis_aligned_rectangle_bounds_union_area(const std::vector<RegionBounds>& rects) {
    if (rects.empty()) return 0.0f;
    std::vector<float> xs;
    for (const RegionBounds& r : rects) {
        xs.push_back(r.min_x);
        xs.push_back(r.max_x);
    }
    region_polygon_sort_dedup(xs, 1e-6f);
    float area = 0.0f;
    std::vector<std::pair<float, float>> iv;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const float xa = xs[k];
        const float xb = xs[k + 1];
        // Testing the middle of the strip keeps out rectangles that merely touch one of its sides.
        const float m = (xa + xb) * 0.5f;
        iv.clear();
        for (const RegionBounds& r : rects)
            if (r.min_x <= m && m <= r.max_x) iv.emplace_back(r.min_y, r.max_y);
        if (iv.empty()) continue;
        area += (xb - xa) * merged_length(iv, 0.0f);
    }
    return area;
}

// Length of the vertical line at x that lies inside the union and the patch. On the patch's left
// and right sides it returns 0, so callers must sample strictly inside.
float simple_polygon_union_height_at_x(const std::vector<PreparedPolygon>& polys, const RegionBounds& patch, float x) {
    if (x <= patch.min_x || x >= patch.max_x) return 0.0f;
    std::vector<std::pair<float, float>> kept;
    std::vector<float> ys;
    for (const PreparedPolygon& pp : polys) {
        if (!(pp.clipped.min_x - 1e-6f <= x && x <= pp.clipped.max_x + 1e-6f)) continue;
        ys.clear();
        const Ring& r = pp.ring;
        const std::size_t n = r.size();
        for (std::size_t i = 0; i < n; ++i) {
            const Point a = r[i];
            const Point b = r[(i + 1) % n];
            // A near-vertical edge has no single y at x and would divide by almost zero; the edges
            // joined to it supply the crossings.
            if (std::fabs(a.x - b.x) <= 1e-8f) continue;
            // The half-open test counts a vertex once when the outline passes through it: at x =
            // 1, an edge spanning 0 to 1 is hit and one spanning 1 to 2 is not.
            if (fmin_num(a.x, b.x) < x && x <= fmax_num(a.x, b.x)) ys.push_back(a.y + (b.y - a.y) * ((x - a.x) / (b.x - a.x)));
        }
        region_polygon_sort_dedup(ys, 1e-5f);
        // Sorted crossings alternate between entering and leaving the polygon, so 1, 2, 4, 7 means
        // inside on 1 to 2 and 4 to 7. An unpaired last value is ignored.
        for (std::size_t i = 0; i + 1 < ys.size(); i += 2) {
            const float lo = fmax_num(ys[i], patch.min_y);
            const float hi = fmin_num(ys[i + 1], patch.max_y);
            if (hi > lo + 1e-6f) kept.emplace_back(lo, hi);
        }
    }
    if (kept.empty()) return 0.0f;
    return merged_length(kept, 1e-6f);
}

// Cuts the patch into vertical slabs at each x where the union height can bend or jump: ring
// vertices, crossings with the patch's bottom and top, and crossings between polygons. Inside a
// slab the height is linear, so two samples give its area.
float exact_simple_polygon_union_area_from_prepared(std::vector<PreparedPolygon> polys, const RegionBounds& patch) {
    if (polys.empty()) return 0.0f;
    std::vector<float> xs{patch.min_x, patch.max_x};
    for (const PreparedPolygon& pp : polys) {
        xs.push_back(pp.clipped.min_x);
        xs.push_back(pp.clipped.max_x);
        for (const Point& p : pp.ring)
            if (patch.min_x + 1e-6f < p.x && p.x < patch.max_x - 1e-6f) xs.push_back(p.x);
        // Where an edge crosses the patch's bottom or top line the clipped cross-section has a
        // kink; without that abscissa the trapezoid rule is not exact on the slab.
        const Ring& r = pp.ring;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const Point a = r[i];
            const Point b = r[(i + 1) % r.size()];
            for (float y : {patch.min_y, patch.max_y}) {
                if ((a.y < y) == (b.y < y) || a.y == b.y) continue;
                const float x = a.x + (b.x - a.x) * ((y - a.y) / (b.y - a.y));
                if (patch.min_x + 1e-6f < x && x < patch.max_x - 1e-6f) xs.push_back(x);
            }
        }
    }
    // Where edges of two polygons cross, the union's outline switches from one to the other. Pairs
    // within one ring need no check because prepare_ring rejects self-crossing rings.
    for (std::size_t i = 0; i < polys.size(); ++i) {
        for (std::size_t j = i + 1; j < polys.size(); ++j) {
            const Ring& A = polys[i].ring;
            const Ring& B = polys[j].ring;
            for (std::size_t a = 0; a < A.size(); ++a) {
                const Point o = A[a];
                const Point t = A[(a + 1) % A.size()];
                for (std::size_t b = 0; b < B.size(); ++b) {
                    const Point m = B[b];
                    const Point f = B[(b + 1) % B.size()];
                    if (!segments_properly_cross(o, t, m, f)) continue;
                    const float den = quor_core::cross_2d(region_polygon_sub(t, o), region_polygon_sub(f, m));
                    if (!(std::fabs(den) > 1e-8f)) continue;
                    // s is the position of the crossing along o to t. For (0,0)-(2,2) against
                    // (0,2)-(2,0), den is -8 and the numerator -4, so s = 0.5 and P = (1,1).
                    const float s = quor_core::cross_2d(region_polygon_sub(m, o), region_polygon_sub(f, m)) / den;
                    const Point P{o.x + s * (t.x - o.x), o.y + s * (t.y - o.y)};
                    if (patch.min_x + 1e-6f < P.x && P.x < patch.max_x - 1e-6f && patch.min_y - 1e-6f <= P.y &&
                        P.y <= patch.max_y + 1e-6f)
                        xs.push_back(P.x);
                }
            }
        }
    }
    region_polygon_sort_dedup(xs, 1e-5f);
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const float a = fmax_num(xs[k], patch.min_x);
        const float b = fmin_num(xs[k + 1], patch.max_x);
        if (a + 1e-6f >= b) continue;
        const float w = b - a;
        // Sampling exactly on a cut could hit a height jump at a vertical edge, or the patch side
        // where the height reads 0. The inset grows with the slab: width 10 gives 0.0001, while
        // width 0.01 is raised to the 1e-6 minimum.
        const float delta = std::clamp(w * 1e-5f, 1e-6f, 0.001f);
        const float hl = simple_polygon_union_height_at_x(polys, patch, a + delta);
        const float hr = simple_polygon_union_height_at_x(polys, patch, b - delta);
        // The full width is still right despite the inset: both samples move inward equally, and
        // on a linear height that leaves their mean unchanged.
        sum += (static_cast<double>(hr) + static_cast<double>(hl)) * static_cast<double>(w) * 0.5;
    }
    return static_cast<float>(std::max(sum, 0.0));
}

// All or nothing: one ring that cannot be prepared makes the result nullopt rather than a partial
// area. The cap of 24 bounds the pairwise edge tests. An empty list gives 0.
std::optional<float> exact_simple_polygon_union_area_from_polygons(const std::vector<Ring>& rings,
                                                                   const RegionBounds& patch) {
    if (rings.size() > 24) return std::nullopt;
    std::vector<PreparedPolygon> polys;
    for (const Ring& r : rings) {
        auto pp = prepare_ring(r, patch);
        if (!pp) return std::nullopt;
        polys.push_back(std::move(*pp));
    }
    return exact_simple_polygon_union_area_from_prepared(std::move(polys), patch);
}

// Same slab path for regions, taken only if each one is a Polygon; any other shape declines.
std::optional<float> exact_simple_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& patch) {
    if (regions.size() > 24) return std::nullopt;
    std::vector<PreparedPolygon> polys;
    for (const LeafletRegion* r : regions) {
        if (r->geometry.shape != RegionShape::Polygon) return std::nullopt;
        auto pp = prepare_ring(transformed_polygon_points(*r), patch);
        if (!pp) return std::nullopt;
        polys.push_back(std::move(*pp));
    }
    return exact_simple_polygon_union_area_from_prepared(std::move(polys), patch);
}

// Handles mixed sets only. Rectangles become rings, so that after preparation both shapes go
// through the same slab code.
std::optional<float> exact_rectangle_simple_polygon_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& patch) {
    if (regions.size() < 2 || regions.size() > 24) return std::nullopt;
    std::vector<PreparedPolygon> polys;
    bool has_rect = false;
    bool has_poly = false;
    for (const LeafletRegion* r : regions) {
        Ring ring;
        if (r->geometry.shape == RegionShape::Rectangle) {
            // Relies on convex_polygon_for_region returning a ring for Rectangle shapes, since the
            // optional is not tested here.
            ring = *convex_polygon_for_region(*r);
            has_rect = true;
        } else if (r->geometry.shape == RegionShape::Polygon) {
            ring = transformed_polygon_points(*r);
            has_poly = true;
        } else {
            return std::nullopt;
        }
        auto pp = prepare_ring(ring, patch);
        if (!pp) return std::nullopt;
        polys.push_back(std::move(*pp));
    }
    // Sets made only of rectangles or only of polygons are declined.
    if (!has_rect || !has_poly) return std::nullopt;
    return exact_simple_polygon_union_area_from_prepared(std::move(polys), patch);
}

// Sums plain polygon areas, which equals the union only if nothing overlaps and nothing sticks out
// of the patch. Overlap is judged by bounding boxes, so polygons that are apart but have
// overlapping boxes are declined as well.
std::optional<float> exact_disjoint_simple_polygon_region_union_area(const RegionRefs& regions,
                                                                     const RegionBounds& patch) {
    std::vector<Ring> rings;
    std::vector<RegionBounds> boxes;
    for (const LeafletRegion* r : regions) {
        if (r->geometry.shape != RegionShape::Polygon) return std::nullopt;
        Ring pts = transformed_polygon_points(*r);
        if (pts.size() < 3 || !polygon_within_bounds(pts, patch)) return std::nullopt;
        ensure_ccw_polygon(pts);
        const RegionBounds a = rect_ring_bounds(pts);
        // Strict comparisons let boxes share a border: x ranges 0 to 1 and 1 to 2 do not count as
        // overlapping.
        for (const RegionBounds& b : boxes)
            if (a.max_x > b.min_x && a.min_x < b.max_x && a.max_y > b.min_y && a.min_y < b.max_y) return std::nullopt;
        boxes.push_back(a);
        rings.push_back(std::move(pts));
    }
    float sum = 0.0f;
    for (const Ring& r : rings) sum += polygon_area(r);
    return sum;
}

// Clips each convex region to the patch first, so the inclusion–exclusion step needs no knowledge
// of the patch. A region without a convex outline declines the whole set.
std::optional<float> exact_convex_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& patch) {
    if (regions.size() > 12) return std::nullopt;
    const Ring clip = bounds_ring(patch);
    std::vector<Ring> pieces;
    for (const LeafletRegion* r : regions) {
        auto convex = convex_polygon_for_region(*r);
        if (!convex) return std::nullopt;
        Ring piece = convex_polygon_intersection(*convex, clip);
        // Regions outside the patch and tiny slivers are dropped here; each dropped piece halves
        // the number of subsets to visit.
        if (piece.size() >= 3 && polygon_area(piece) > 1e-5f) pieces.push_back(std::move(piece));
    }
    if (pieces.empty()) return 0.0f;
    return exact_convex_polygon_union_area_from_polygons(pieces);
}

// Walks every non-empty subset of pieces as a bit mask, adding the intersection area of odd-sized
// subsets and subtracting even-sized ones. Two pieces of area 4 sharing 1 give 4 + 4 - 1 = 7.
// Twelve pieces already mean 4095 subsets, hence the limit. The pieces must be convex for the
// intersections to hold.
std::optional<float> exact_convex_polygon_union_area_from_polygons(const std::vector<Ring>& pieces) {
    const std::size_t k = pieces.size();
    if (k > 12) return std::nullopt;
    if (k == 0) return 0.0f;
    float sum = 0.0f;
    for (unsigned mask = 1; mask < (1u << k); ++mask) {
        Ring run;
        bool first = true;
        int members = 0;
        bool empty = false;
        for (std::size_t i = 0; i < k; ++i) {
            if (!(mask & (1u << i))) continue;
            ++members;
            if (first) {
                run = pieces[i];
                first = false;
            } else if (!empty) {
                run = convex_polygon_intersection(run, pieces[i]);
                // Once the running intersection vanishes, further pieces cannot bring it back, so
                // the remaining intersections are skipped.
                if (run.size() < 3) empty = true;
            }
        }
        if (empty || run.size() < 3) continue;
        const float a = polygon_area(run);
        sum += (members % 2 == 1) ? a : -a;
    }
    // Rounding in the alternating sum can leave a slightly negative total, which is raised to 0.
    return fmax_num(sum, 0.0f);
}

}  // namespace vorn_membrane
