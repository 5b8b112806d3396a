// Area that a protein boundary leaves to the lipids: single-ring insets, grown holes, the inset
// grid estimate and the ring-set constructions of the boundary area estimate.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
// Turns a protein boundary into the area left after pulling its outer edges inward by the buffer
// and pushing its holes outward by it. area_estimate picks a routine by geometry kind, and the
// multi-ring routines try constructions from the most special to the most general: rectangles,
// convex rings, simple rings, then a fallback. A construction answers only if its spacing tests
// pass; otherwise control falls to the next, so the order of the blocks matters. The single-ring
// estimate and the grid count sit at the bottom and serve as last resorts for the others. Results
// carry a flag that separates closed-form answers from approximations, and no state is kept
// between calls.
constexpr float kProteinInsetAreaInf = std::numeric_limits<float>::infinity();

// Compares the sign of the cross product at each run of three vertices, so either winding passes.
// An empty or fully collinear ring also returns true, which is why callers check for at least
// three points themselves.
bool turn_sign_convex(const Ring& p) {
    const std::size_t n = p.size();
    int s = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Point a = p[k];
        const Point b = p[(k + 1) % n];
        const Point c = p[(k + 2) % n];
        const float z = quor_core::cross_2d(Point{b.x - a.x, b.y - a.y}, Point{c.x - b.x, c.y - b.y});
        // Nearly straight corners carry no usable sign. Without this skip, rounding noise at a
        // redundant vertex on a straight edge could make a convex ring look concave.
        if (std::fabs(z) <= 1e-5f) continue;
        const int sign = z > 0.0f ? 1 : -1;
        if (s == 0) {
            s = sign;
        } else if (static_cast<float>(s) * z < 0.0f) {
            return false;
        }
    }
    return true;
}

// Tests pairs of non-adjacent edges, so the cost is quadratic in the vertex count. A triangle has
// no such pair and passes at once.
bool simple_ring(const Ring& r) {
    const std::size_t n = r.size();
    if (n < 3) return false;
    if (n == 3) return true;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 2; j < n; ++j) {
            // The first and last edges share vertex 0, so they are neighbours although their
            // indices are far apart.
            if (i == 0 && j == n - 1) continue;
            if (segments_properly_cross(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) return false;
        }
    return true;
}

// Works on a copy because the winding is fixed in place and the caller's ring is const.
Ring ccw_copy(const Ring& r) {
    Ring c = r;
    ensure_ccw_polygon(c);
    return c;
}

// Area of a convex ring grown by b with round corners: a strip of width b along the perimeter plus
// corner sectors that add up to one full disc. A 2 by 3 rectangle with b = 1 gives 10 + 6 + 3.14 =
// 19.14.
float grown_hole_area(const Ring& h, float b) { return polygon_perimeter(h) * b + polygon_area(h) + quor_core::kPi<float> * b * b; }

// Measures boundary to boundary, so a ring nested in another yields the gap between them rather
// than zero. Rings with fewer than two points give infinity, which passes every minimum-gap test.
float edge_pair_distance(const Ring& a, const Ring& b) {
    if (a.size() < 2 || b.size() < 2) return kProteinInsetAreaInf;
    float best = kProteinInsetAreaInf;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            best = fmin_num(best, segment_segment_distance(a[i], a[(i + 1) % a.size()], b[j], b[(j + 1) % b.size()]));
    return best;
}

// Rejects the inverted infinite box that rings_bounds returns when there are no points, as well as
// boxes of zero width or height.
bool valid_bounds(const RegionBounds& b) { return std::isfinite(b.min_x) && b.min_x < b.max_x && b.min_y < b.max_y; }

// Starts from an inverted box so that the first point sets all four sides.
RegionBounds rings_bounds(const std::vector<Ring>& rings) {
    RegionBounds b{kProteinInsetAreaInf, -kProteinInsetAreaInf, kProteinInsetAreaInf, -kProteinInsetAreaInf};
    for (const Ring& r : rings)
        for (const Point& p : r) {
            b.min_x = fmin_num(b.min_x, p.x);
            b.max_x = fmax_num(b.max_x, p.x);
            b.min_y = fmin_num(b.min_y, p.y);
            b.max_y = fmax_num(b.max_y, p.y);
        }
    return b;
}

// Guards the float to integer cast, which is undefined for NaN, negative values below the range
// and values too large. NaN fails the first comparison and becomes 0.
std::uint64_t saturating(float v) {
    if (!(v > 0.0f)) return 0;
    // The literal rounds to 2^64 as a float, the first value that no longer fits, hence >= rather
    // than >.
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Each axis contributes only its separation, and overlap on an axis counts as 0. Gaps of 3 and 4
// give 5; touching or overlapping rectangles give 0.
float rect_distance(const RegionBounds& r, const RegionBounds& s) {
    float dx = 0.0f;
    float dy = 0.0f;
    if (s.min_x > r.max_x) {
        dx = s.min_x - r.max_x;
    } else if (r.min_x > s.max_x) {
        dx = r.min_x - s.max_x;
    }
    if (s.min_y > r.max_y) {
        dy = s.min_y - r.max_y;
    } else if (r.min_y > s.max_y) {
        dy = r.min_y - s.max_y;
    }
    return std::sqrt(dx * dx + dy * dy);
}

float rect_w(const RegionBounds& r) { return fmax_num(r.max_x - r.min_x, 0.0f); }
float rect_h(const RegionBounds& r) { return fmax_num(r.max_y - r.min_y, 0.0f); }

// Looks at vertices only. That is enough when the outer ring is convex; for other outer rings the
// callers add an edge distance test, since an edge could leave and re-enter between two inside
// vertices.
bool all_vertices_inside(const Ring& inner, const Ring& outer) {
    for (const Point& p : inner)
        if (!point_in_polygon_strict(p, outer)) return false;
    return true;
}

// ---- Components ---------------------------------------------------------------------------------

BoundaryArea per_ring_sum(const std::vector<Ring>& rings, float b) {
    BoundaryArea out{true, 0.0f};
    for (const Ring& r : rings) {
        const BoundaryArea e = polygon_boundary_area_estimate(r, b);
        out.area += e.area;
        out.exact = out.exact && e.exact;
    }
    return out;
}

// With a buffer, the target is the union of the individually inset rings, not the inset of their
// union. Squares spanning 0 to 10 and 9 to 19 in x, both 10 high, with b = 1 shrink to two
// separate 8 by 8 squares, giving 128.
BoundaryArea components_area(const std::vector<Ring>& rings, float b) {
    // A buffer this small is treated as none, leaving a plain union area. An empty ring or a flat
    // bounding box skips the union routines.
    if (b <= 1e-6f) {
        for (const Ring& r : rings)
            if (r.empty()) return per_ring_sum(rings, b);
        const RegionBounds bb = rings_bounds(rings);
        if (!valid_bounds(bb)) return per_ring_sum(rings, b);
        if (const auto a = geo_union_clipped_area(rings, bounds_ring(bb))) return {true, *a};
        if (const auto a = exact_simple_polygon_union_area_from_polygons(rings, bb)) return {true, *a};
        return per_ring_sum(rings, b);
    }
    if (rings.empty()) return {true, 0.0f};
    // The pairwise-overlap-aware union is tried only for fewer than 25 rings, and a single ring
    // that is not convex or cannot be inset abandons the attempt.
    if (rings.size() < 25) {
        std::vector<Ring> shrunk;
        bool ok = true;
        for (const Ring& r : rings) {
            if (r.size() < 3 || !turn_sign_convex(r)) {
                ok = false;
                break;
            }
            const auto in = convex_polygon_inset_polygon(r, b);
            if (!in) {
                ok = false;
                break;
            }
            // A ring that vanishes under the inset is dropped, not treated as a failure; if all
            // vanish, the area is exactly 0.
            if (in->size() >= 3 && polygon_area(*in) > 1e-6f) shrunk.push_back(*in);
        }
        if (ok) {
            if (shrunk.empty()) return {true, 0.0f};
            const RegionBounds bb = rings_bounds(shrunk);
            if (valid_bounds(bb)) {
                if (const auto a = exact_simple_polygon_union_area_from_polygons(shrunk, bb)) return {true, *a};
            }
        }
    }
    // Reached by larger sets and by small ones whose union gave no answer.
    bool all_convex = true;
    for (const Ring& r : rings)
        if (r.size() < 3 || !turn_sign_convex(r)) all_convex = false;
    if (all_convex) {
        // Summing is valid only if no two rings overlap. The first pair not clearly apart switches
        // to the grid, which counts shared cells once; the negated comparison sends a NaN distance
        // there too.
        for (std::size_t i = 0; i < rings.size(); ++i)
            for (std::size_t j = i + 1; j < rings.size(); ++j)
                if (!(polygon_distance(rings[i], rings[j]) > 1e-5f)) return {false, inset_grid_estimate(rings, b)};
        return per_ring_sum(rings, b);
    }
    if (const auto a = geo_union_offset_area(rings, -b)) return {false, *a};
    return per_ring_sum(rings, b);
}

// ---- NestedPolygon ------------------------------------------------------------------------------

BoundaryArea nested_polygon_area(const Ring& outer, const std::vector<Ring>& holes, float b) {
    if (b <= 1e-6f) {
        if (holes.empty()) return {true, polygon_area(outer)};
        // Holes that touch or overlap would be subtracted twice where they share area, so such a
        // pair goes to the geometry routine first. If that gives nothing, the loop continues and
        // plain subtraction remains.
        for (std::size_t i = 0; i < holes.size(); ++i)
            for (std::size_t j = i + 1; j < holes.size(); ++j)
                if (polygon_distance(holes[i], holes[j]) <= 1e-5f) {
                    if (const auto a = geo_nested_polygon_inset_area(outer, holes, b)) return {true, *a};
                }
        float sum = 0.0f;
        for (const Ring& h : holes) sum += polygon_area(h);
        return {true, fmax_num(polygon_area(outer) - sum, 0.0f)};
    }
    // Two boundaries that each move by b towards one another meet at a gap of 2b. The small
    // reduction tolerates rounding for gaps of exactly 2b.
    const float t = (b + b) + (-1e-5f);

    // R: rectangles.
    if (const auto A = exact_axis_aligned_rectangle_polygon_inset_area(outer, b)) {
        if (holes.empty() || *A <= 0.0f) return {true, *A};
        const RegionBounds ob = rect_ring_bounds(outer);
        const RegionBounds I{ob.min_x + b, ob.max_x - b, ob.min_y + b, ob.max_y - b};
        std::vector<RegionBounds> hr;
        bool ok = true;
        for (const Ring& h : holes) {
            const auto r = axis_aligned_rectangle_polygon_bounds(h);
            if (!r) {
                ok = false;
                break;
            }
            // Measured from the already inset rectangle, so the hole needs only b more here,
            // making 2b from the original outer edge. In the example the smallest gap is 5 - 1 =
            // 4.
            float gap = fmin_num(fmin_num(r->min_x - I.min_x, I.max_x - r->max_x), fmin_num(r->min_y - I.min_y, I.max_y - r->max_y));
            if ((b - 1e-5f) > gap) {
                ok = false;
                break;
            }
            // Comparing with the holes accepted so far covers each pair once.
            for (const RegionBounds& e : hr)
                if (t > rect_distance(e, *r)) ok = false;
            if (!ok) break;
            hr.push_back(*r);
        }
        if (ok) return {true, fmax_num(*A - grown_hole_rectangle_area_sum(hr, b), 0.0f)};
    }

    // Stays false for an outer ring with fewer than three points, which sends it past the
    // simple-ring block to the fallback.
    bool go_simple = false;
    // C: convex.
    if (outer.size() < 3) {
        // straight to the fallback
    } else {
        bool convex = turn_sign_convex(outer);
        for (const Ring& h : holes)
            if (h.size() < 3 || !turn_sign_convex(h)) convex = false;
        if (convex) {
            const auto inset = convex_polygon_inset_polygon(ccw_copy(outer), b);
            if (inset) {
                // The inset has collapsed, so nothing remains whatever the holes are.
                if (inset->size() < 3) return {true, 0.0f};
                const float a_in = polygon_area(*inset);
                if (holes.empty() || a_in <= 1e-6f) return {true, a_in};
                float sum = 0.0f;
                bool ok = true;
                for (std::size_t k = 0; k < holes.size() && ok; ++k) {
                    const Ring ck = ccw_copy(holes[k]);
                    for (const Point& p : ck) {
                        // Inside a convex ring the distance to the boundary is smallest at a
                        // convex hole's vertices, so checking vertices covers the whole hole. The
                        // negated >= also rejects NaN.
                        if (!point_in_polygon_strict(p, *inset) || !(min_edge_distance(p, *inset) >= b)) {
                            ok = false;
                            break;
                        }
                    }
                    for (std::size_t j = k + 1; j < holes.size() && ok; ++j)
                        if (t > polygon_distance(ck, holes[j])) ok = false;
                    if (ok) sum += grown_hole_area(ck, b);
                }
                if (ok) return {true, fmax_num(a_in - sum, 0.0f)};
            }
        }
        go_simple = true;
    }

    // S: simple rings.
    if (go_simple) {
        bool simple = simple_ring(outer);
        for (const Ring& h : holes)
            if (!simple_ring(h)) simple = false;
        if (simple) {
            if (const auto a_out = exact_simple_polygon_inset_area_before_topology_event(outer, b)) {
                if (holes.empty() || *a_out <= 1e-6f) return {true, *a_out};
                const Ring Q = ccw_copy(outer);
                std::vector<Ring> accepted;
                bool ok = true;
                for (const Ring& h : holes) {
                    const Ring ck = ccw_copy(h);
                    // Vertices inside plus a clear gap between all edges together place the hole
                    // within the outer ring, even where that ring is concave.
                    if (!all_vertices_inside(ck, Q) || !(edge_pair_distance(Q, ck) >= t)) {
                        ok = false;
                        break;
                    }
                    const auto clear = polygon_non_adjacent_edge_clearance(ck);
                    // Growth by b on both sides of a notch closes it at a width of 2b, after which
                    // the perimeter formula no longer applies. With b = 1, a notch of width 2 is
                    // refused.
                    if (!clear || !(*clear > 2.0f * b + 1e-5f)) {
                        ok = false;
                        break;
                    }
                    for (const Ring& e : accepted)
                        if (!(polygon_distance(ck, e) >= t)) ok = false;
                    if (!ok) break;
                    accepted.push_back(ck);
                }
                if (ok) return {true, fmax_num(*a_out - grown_hole_area_sum(accepted, b), 0.0f)};
            }
        }
    }

    // F: fallback.
    if (const auto a = geo_nested_polygon_inset_area(outer, holes, b)) return {false, *a};
    // Last resort: holes are removed at their original size, not grown, so the result can be exact
    // only without holes.
    const BoundaryArea e = polygon_boundary_area_estimate(outer, b);
    float sum = 0.0f;
    for (const Ring& h : holes) sum += polygon_area(h);
    return {holes.empty() && e.exact, fmax_num(e.area - sum, 0.0f)};
}

// ---- NestedPolygonForest ------------------------------------------------------------------------

std::optional<std::vector<std::size_t>> convex_parents(const std::vector<Ring>& rings, const std::vector<Ring>& ccw,
                                                       const std::vector<unsigned>& depth, float t) {
    const std::size_t n = rings.size();
    std::vector<std::size_t> parent(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (depth[i] == 0) continue;
        std::size_t best = n;
        for (std::size_t c = 0; c < n; ++c) {
            if (c == i || depth[c] + 1 != depth[i]) continue;
            if (!all_vertices_inside(ccw[i], ccw[c])) continue;
            if (best == n || polygon_area(ccw[c]) < polygon_area(ccw[best])) best = c;
        }
        if (best == n) return std::nullopt;
        if (edge_pair_distance(ccw[i], ccw[best]) < t) return std::nullopt;
        parent[i] = best;
    }
    return parent;
}

// Rings at even depth are solid and those at odd depth are holes, so signs alternate inwards.
// Without a buffer, nested areas of 100, 36 and 4 give 100 - 36 + 4 = 68.
BoundaryArea forest_area(const std::vector<Ring>& rings, float b) {
    const std::vector<unsigned> depth = ring_nesting_depths(rings);
    const std::size_t n = rings.size();
    if (b <= 1e-6f) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < n; ++k) sum += (depth[k] % 2 == 0) ? polygon_area(rings[k]) : -polygon_area(rings[k]);
        return {true, fmax_num(sum, 0.0f)};
    }
    if (rings.empty()) return {true, 0.0f};
    const float t = (b + b) + (-1e-5f);

    // R: rectangles.
    std::vector<RegionBounds> rects;
    for (const Ring& r : rings) {
        const auto rb = axis_aligned_rectangle_polygon_bounds(r);
        if (!rb) {
            // Clearing the list makes the size test below fail, so one non-rectangle rules out
            // this block for the entire set.
            rects.clear();
            break;
        }
        rects.push_back(*rb);
    }
    if (rects.size() == n) {
        bool ok = true;
        for (std::size_t i = 0; i < n && ok; ++i) {
            if (depth[i] == 0) continue;
            std::size_t p = n;
            for (std::size_t c = 0; c < n; ++c) {
                if (c == i || depth[c] + 1 != depth[i]) continue;
                const RegionBounds& I = rects[i];
                const RegionBounds& C = rects[c];
                if (!(I.min_x > C.min_x + 1e-5f && C.max_x - 1e-5f > I.max_x && I.min_y > C.min_y + 1e-5f &&
                      C.max_y - 1e-5f > I.max_y))
                    continue;
                // Several rings of the right depth may contain this one; the smallest is the
                // immediate parent, whose edges are the ones that matter for the gap.
                if (p == n || rect_w(C) * rect_h(C) < rect_w(rects[p]) * rect_h(rects[p])) p = c;
            }
            if (p == n) {
                ok = false;
                break;
            }
            const RegionBounds& I = rects[i];
            const RegionBounds& P = rects[p];
            const float gap = fmin_num(fmin_num(I.min_x - P.min_x, P.max_x - I.max_x), fmin_num(I.min_y - P.min_y, P.max_y - I.max_y));
            if (t > gap) ok = false;
        }
        // Only holes are compared, because solid rings shrink and cannot grow into each other.
        for (std::size_t i = 0; i < n && ok; ++i) {
            if (depth[i] % 2 == 0) continue;
            for (std::size_t j = i + 1; j < n && ok; ++j)
                if (depth[j] == depth[i] && t > rect_distance(rects[i], rects[j])) ok = false;
        }
        if (ok) {
            float solid = 0.0f;
            float hole = 0.0f;
            for (std::size_t k = 0; k < n; ++k) {
                const RegionBounds& r = rects[k];
                const float w = rect_w(r);
                const float h = rect_h(r);
                if (depth[k] % 2 == 0) {
                    // Each side is clamped before multiplying. A 1 by 1 solid with b = 1 has sides
                    // of -1 and -1, whose product would otherwise add an area of 1.
                    solid += fmax_num((r.max_x - b) - (r.min_x + b), 0.0f) * fmax_num((r.max_y - b) - (r.min_y + b), 0.0f);
                } else {
                    hole += w * h + 2.0f * b * (w + h) + quor_core::kPi<float> * b * b;
                }
            }
            return {true, fmax_num(solid - hole, 0.0f)};
        }
    }

    std::vector<Ring> ccw;
    for (const Ring& r : rings) ccw.push_back(ccw_copy(r));

    // C: convex.
    bool convex = true;
    for (const Ring& r : rings)
        if (r.size() < 3 || !turn_sign_convex(r)) convex = false;
    if (convex) {
        // Checks gaps between parent and child; the loop that follows checks gaps between holes of
        // equal depth.
        if (convex_parents(rings, ccw, depth, t)) {
            bool ok = true;
            for (std::size_t i = 0; i < n && ok; ++i) {
                if (depth[i] % 2 == 0) continue;
                for (std::size_t j = i + 1; j < n && ok; ++j)
                    if (depth[j] == depth[i] && edge_pair_distance(ccw[i], ccw[j]) < t) ok = false;
            }
            float sum = 0.0f;
            for (std::size_t k = 0; k < n && ok; ++k) {
                if (depth[k] % 2 == 0) {
                    const auto in = convex_polygon_inset_polygon(ccw[k], b);
                    // An inset that cannot be built discards the partial sum and moves on to the
                    // simple-ring block.
                    if (!in) {
                        ok = false;
                        break;
                    }
                    sum += polygon_area(*in);
                } else {
                    sum -= grown_hole_area(ccw[k], b);
                }
            }
            if (ok) return {true, fmax_num(sum, 0.0f)};
        }
    }

    // S: simple rings.
    bool simple = true;
    for (const Ring& r : rings)
        if (!simple_ring(r)) simple = false;
    if (simple) {
        bool ok = true;
        // Applied to solids as well as holes, so a solid with a neck of 2b or narrower is refused
        // before its inset is attempted.
        for (const Ring& c : ccw) {
            const auto clear = polygon_non_adjacent_edge_clearance(c);
            if (!clear || !(*clear > 2.0f * b + 1e-5f)) ok = false;
        }
        if (ok && !convex_parents(rings, ccw, depth, t)) ok = false;
        // Stricter than the convex block: solids of equal depth must also keep the gap.
        for (std::size_t i = 0; i < n && ok; ++i)
            for (std::size_t j = i + 1; j < n && ok; ++j)
                if (depth[i] == depth[j] && polygon_distance(ccw[i], ccw[j]) < t) ok = false;
        float sum = 0.0f;
        for (std::size_t k = 0; k < n && ok; ++k) {
            if (depth[k] % 2 == 0) {
                const auto a = exact_simple_polygon_inset_area_before_topology_event(ccw[k], b);
                if (!a) {
                    ok = false;
                    break;
                }
                sum += *a;
            } else {
                sum -= grown_hole_area(ccw[k], b);
            }
        }
        if (ok) return {true, fmax_num(sum, 0.0f)};
    }

    // F: fallback.
    bool exact = true;
    // Solids use their own best estimate while holes are subtracted ungrown, so the flag survives
    // only if every ring is top-level and exact.
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        if (depth[k] % 2 == 0) {
            const BoundaryArea e = polygon_boundary_area_estimate(rings[k], b);
            sum += e.area;
            exact = exact && e.exact && depth[k] == 0;
        } else {
            sum -= polygon_area(rings[k]);
            exact = false;
        }
    }
    return {exact, fmax_num(sum, 0.0f)};
}
}  // namespace

// Uses the same formula as grown_hole_area with the factors of the disc term in another order, so
// the last bits may differ.
float grown_hole_area_sum(const std::vector<Ring>& holes, float b) {
    // Negative zero is the neutral element of float addition; an empty list therefore returns
    // -0.0f, which compares equal to 0.
    float sum = -0.0f;
    for (const Ring& h : holes) sum += polygon_perimeter(h) * b + polygon_area(h) + b * b * quor_core::kPi<float>;
    return sum;
}

float grown_hole_rectangle_area_sum(const std::vector<RegionBounds>& rects, float b) {
    float sum = -0.0f;
    for (const RegionBounds& r : rects) {
        float w = r.max_x - r.min_x;
        float h = r.max_y - r.min_y;
        // NaN bypasses the clamp so that bad bounds show up as a NaN sum instead of passing as a
        // size of 0.
        w = std::isnan(w) ? w : fmax_num(w, 0.0f);
        h = std::isnan(h) ? h : fmax_num(h, 0.0f);
        if (b > 0.0f) {
            sum += (w + h) * 2.0f * b + w * h + b * b * quor_core::kPi<float>;
        } else {
            sum += w * h;
        }
    }
    return sum;
}

// Counts centres of 0.5 by 0.5 cells that lie in some ring at least b from its edges. For a 10 by
// 10 square at the origin with b = 1, centres from 1.25 to 8.75 qualify, 16 per axis, so 256 *
// 0.25 = 64. The work grows with the box area times the total edge count.
float inset_grid_estimate(const std::vector<Ring>& rings, float b) {
    const RegionBounds bb = rings_bounds(rings);
    if (!std::isfinite(bb.min_x) || !(bb.min_x < bb.max_x) || !(bb.min_y < bb.max_y)) return 0.0f;
    // Two cells per unit length, rounded up so that a partial cell at the far side is still
    // sampled: a width of 10.3 gives 21 columns.
    const std::uint64_t nx = saturating(std::ceil(2.0f * (bb.max_x - bb.min_x)));
    const std::uint64_t ny = saturating(std::ceil(2.0f * (bb.max_y - bb.min_y)));
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < nx; ++i) {
        for (std::uint64_t j = 0; j < ny; ++j) {
            const Point q{bb.min_x + 0.5f * (static_cast<float>(i) + 0.5f), bb.min_y + 0.5f * (static_cast<float>(j) + 0.5f)};
            for (const Ring& r : rings) {
                if (r.size() >= 3 && point_in_polygon_strict(q, r) && min_edge_distance(q, r) >= b) {
                    ++count;
                    // One matching ring is enough; stopping here keeps overlapping rings from
                    // counting a cell twice.
                    break;
                }
            }
        }
    }
    return static_cast<float>(count) * 0.25f;
}

// Tries the rectangle formula, then half-plane clipping for convex rings, then the simple-polygon
// inset, and samples the grid only when these give no answer. A zero or negative buffer returns
// the plain area.
BoundaryArea polygon_boundary_area_estimate(const Ring& P, float b) {
    if (b <= 0.0f) return {true, polygon_area(P)};
    if (const auto a = exact_axis_aligned_rectangle_polygon_inset_area(P, b)) return {true, *a};
    if (P.size() < 3) {
        if (const auto a = exact_simple_polygon_inset_area_before_topology_event(P, b)) return {true, *a};
        return {false, 0.0f};
    }
    if (turn_sign_convex(P)) {
        if (b <= 1e-6f) return {true, polygon_area(P)};
        // The offset below uses the left-hand normal of each edge, which points inwards only for
        // counter-clockwise rings.
        const Ring C = ccw_copy(P);
        Ring W = C;
        bool degenerate = false;
        for (std::size_t i = 0; i < C.size(); ++i) {
            const Point u = C[i];
            const Point v = C[(i + 1) % C.size()];
            const float L = std::sqrt((v.x - u.x) * (v.x - u.x) + (v.y - u.y) * (v.y - u.y));
            // A repeated vertex gives an edge without direction, and normalising it would divide
            // by almost zero. The partly clipped ring is dropped and the general routines take
            // over.
            if (L <= 1e-8f) {
                degenerate = true;
                break;
            }
            // Normal of length b: the edge from (0,0) to (4,0) with b = 1 gives (0,1), which moves
            // the line up into the ring.
            const Point o{b * (-(v.y - u.y)) / L, b * (v.x - u.x) / L};
            W = convex_polygon_clip_half_plane(W, {u.x + o.x, u.y + o.y}, {v.x + o.x, v.y + o.y});
            // Further clipping cannot bring area back, so an empty or negligible remainder settles
            // the answer as 0.
            if (W.size() < 3 || polygon_area(W) <= 1e-6f) return {true, 0.0f};
        }
        if (!degenerate) return {true, polygon_area(W)};
    }
    if (const auto a = exact_simple_polygon_inset_area_before_topology_event(P, b)) return {true, *a};
    return {false, inset_grid_estimate({P}, b)};
}

BoundaryArea area_estimate(const ProteinBoundaryGeometry& g) {
    // The circle's radius is used as it stands, with no buffer applied here.
    if (const auto* c = std::get_if<BoundaryCircle>(&g)) return {true, c->radius * c->radius * quor_core::kPi<float>};
    if (const auto* p = std::get_if<BoundaryPolygon>(&g)) return polygon_boundary_area_estimate(p->ring, p->buffer);
    if (const auto* c = std::get_if<BoundaryComponents>(&g)) return components_area(c->components, c->buffer);
    if (const auto* n = std::get_if<BoundaryNestedPolygon>(&g)) return nested_polygon_area(n->outer, n->holes, n->buffer);
    // std::get throws if another alternative is held, so a new geometry kind needs its own branch
    // above this line.
    const auto& f = std::get<BoundaryNestedPolygonForest>(g);
    return forest_area(f.rings, f.buffer);
}

}  // namespace vorn_membrane
