// Hulls of projected protein points: convex hull, k-nearest-neighbour concave hull, ordered
// boundary, alpha shape (components and walk), hull areas, and the boundary shape built from them.
//
// The alpha-shape edge test, its empty-circle check, the alpha walk's reach and the nearest
// neighbour distances look points up in a uniform hash grid; the candidate sets are exactly those
// of the all-pairs scans, so the results do not depend on the grid.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
// Builds outlines around projected points and chooses the boundary shape from them. Points are
// normally sorted and thinned first, then passed to a convex hull, a nearest-neighbour concave
// hull or an alpha shape; where the concave walk or the alpha shape yields no usable ring, a
// simpler hull takes over. The alpha shape collects edges touched by an empty circle, traces them
// into closed rings and also tries a direct walk around the points. The final function then
// decides between one polygon, separate components, nested rings and a circle.
constexpr float kProteinHullInf = std::numeric_limits<float>::infinity();

// Twice the signed area of triangle a, b, c: positive when c lies to the left of the direction
// from a to b, zero when the three are in line.
float orient(Point a, Point b, Point c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

bool proper_cross(Point p, Point q, Point r, Point s) {
    // Each segment must have the other's ends clearly on opposite sides. Touching, collinear
    // overlap and a shared endpoint give a product of about zero and do not count as crossings.
    return orient(p, q, r) * orient(p, q, s) < -1e-6f && orient(r, s, p) * orient(r, s, q) < -1e-6f;
}

float d2(Point a, Point b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

// Clockwise turn from the previous heading to the new direction, wrapped to a full circle. Heading
// along +x, straight on gives 0, a right angle to the right π/2, turning back π, and a right angle
// to the left 3π/2.
float turn_key(float theta_prev, Point from, Point to) {
    float t = std::fmod(theta_prev - std::atan2(to.y - from.y, to.x - from.x), (2.0f * quor_core::kPi<float>));
    if (t < 0.0f) t += (2.0f * quor_core::kPi<float>);
    return t;
}

// Lowest y wins, then lowest x, so the walk starts on a point that belongs to the outer hull. An
// empty list would return 0, an invalid index; callers check for points first.
std::size_t start_index(const std::vector<Point>& p) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (p[i].y < p[best].y || (!(p[best].y < p[i].y) && p[i].x < p[best].x)) best = i;
    }
    return best;
}

bool ring_has_crossing(const Ring& r) {
    const std::size_t n = r.size();
    if (n <= 3) return false;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 2; j < n; ++j) {
            // The first and last edges share vertex 0 and are neighbours, like the pairs already
            // skipped by starting j at i + 2.
            if (i == 0 && j == n - 1) continue;
            if (proper_cross(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) return true;
        }
    return false;
}

// Uniform hash grid over point indices.
class PointGrid {
public:
    // The grid keeps a reference to the points, so they must outlive it and stay unchanged. Points
    // with a non-finite coordinate are left out, because converting them to a cell number would be
    // undefined.
    PointGrid(const std::vector<Point>& pts, float cell) : pts_(pts), cell_(cell) {
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (!std::isfinite(pts[i].x) || !std::isfinite(pts[i].y)) continue;
            cells_[key(cx(pts[i].x), cx(pts[i].y))].push_back(static_cast<std::uint32_t>(i));
        }
    }

    // Calls f(index) for every point within `radius` of q (and possibly a few more).
    template <typename F>
    void near(Point q, float radius, F&& f) const {
        // Visits the cells covering the square around q, so points in its corners are reported
        // too. Callers must measure the distance themselves.
        const std::int64_t x0 = cx(q.x - radius);
        const std::int64_t x1 = cx(q.x + radius);
        const std::int64_t y0 = cx(q.y - radius);
        const std::int64_t y1 = cx(q.y + radius);
        for (std::int64_t x = x0; x <= x1; ++x)
            for (std::int64_t y = y0; y <= y1; ++y) {
                const auto it = cells_.find(key(x, y));
                if (it == cells_.end()) continue;
                for (std::uint32_t i : it->second) f(i);
            }
    }

    float cell() const { return cell_; }

private:
    // Used for both axes. floor keeps cells equally wide across zero: with cell size 1, -0.5 goes
    // to cell -1, whereas plain truncation would put it in cell 0 with 0.5.
    std::int64_t cx(float v) const { return static_cast<std::int64_t>(std::floor(v / cell_)); }
    static std::uint64_t key(std::int64_t x, std::int64_t y) {
        // This is a hash, not a packing, so two cells may share a bucket. That costs extra visits
        // but does not change results, since callers compare real distances.
        return (static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull) ^ static_cast<std::uint64_t>(y);
    }
    const std::vector<Point>& pts_;
    float cell_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

// Aims at about one point per cell for evenly spread points: 100 points over an extent of 50 give
// cells of 5. Coinciding or non-finite points fall back to 1, which keeps the grid's division
// valid.
float spread_cell(const std::vector<Point>& pts) {
    const RegionBounds b = rect_ring_bounds(pts);
    const float ext = fmax_num(b.max_x - b.min_x, b.max_y - b.min_y);
    const float n = static_cast<float>(std::max<std::size_t>(pts.size(), 1));
    float c = ext / std::sqrt(n);
    if (!(c > 1e-3f) || !std::isfinite(c)) c = 1.0f;
    return c;
}
}  // namespace

std::vector<Point> sorted_distinct_points(std::vector<Point> points) {
    std::stable_sort(points.begin(), points.end(), [](Point a, Point b) {
        if (a.x < b.x) return true;
        if (b.x < a.x) return false;
        return a.y < b.y;
    });
    std::vector<Point> out;
    // Each point is compared with the last one kept, and both coordinates must agree within 1e-5
    // for it to be dropped.
    for (const Point& p : points)
        if (out.empty() || !(std::fabs(p.x - out.back().x) < 1e-5f && std::fabs(p.y - out.back().y) < 1e-5f))
            out.push_back(p);
    return out;
}

// Needs points sorted by x and then y, as sorted_distinct_points returns them; unsorted input
// gives a wrong ring. The lower chain runs left to right and the upper one back, giving a
// counter-clockwise ring. Points lying on a straight edge are removed because the chain also pops
// on zero orientation.
Ring convex_hull(const std::vector<Point>& P) {
    auto chain = [](auto begin, auto end) {
        Ring c;
        for (auto it = begin; it != end; ++it) {
            while (c.size() >= 2 && orient(c[c.size() - 2], c.back(), *it) <= 0.0f) c.pop_back();
            c.push_back(*it);
        }
        return c;
    };
    if (P.empty()) return {};
    Ring lower = chain(P.begin(), P.end());
    Ring upper = chain(P.rbegin(), P.rend());
    // Each chain ends where the other begins, so its last point is dropped to avoid repeating it.
    // For a single input point this leaves an empty ring.
    lower.pop_back();
    upper.pop_back();
    lower.insert(lower.end(), upper.begin(), upper.end());
    return lower;
}

// Tests whether the new edge from the ring's last point to c would cross an edge already laid.
// closing means c is the ring's first point.
bool hull_edge_intersects_existing(const Ring& h, Point c, bool closing) {
    const std::size_t n = h.size();
    if (n < 2) return false;
    const Point last = h[n - 1];
    const std::size_t stop = n - 2 - (closing ? 1 : 0);
    // With two points and closing set, the unsigned subtraction above wraps round; this return
    // comes before stop is used.
    if (closing && n < 3) return false;
    for (std::size_t i = 0; i <= stop && i + 1 < n; ++i) {
        const Point a = h[i];
        const Point b = h[i + 1];
        // Edges meeting the new one at either end are skipped, as sharing a vertex is normal. The
        // limit is a squared distance, so 1e-10 means 1e-5 apart.
        if (d2(a, last) <= 1e-10f || d2(b, last) <= 1e-10f || d2(a, c) <= 1e-10f || d2(b, c) <= 1e-10f) continue;
        if (proper_cross(last, c, a, b)) return true;
    }
    return false;
}

// Reads the points in the order given as a finished outline and accepts it if, without
// near-duplicates, it has area and does not cross itself. Reordering the points before the call
// therefore changes the answer.
std::optional<Ring> ordered_concave_boundary(const std::vector<Point>& points) {
    Ring kept;
    for (const Point& p : points) {
        bool dup = false;
        for (const Point& k : kept)
            if (d2(p, k) <= 1e-10f) {
                dup = true;
                break;
            }
        if (!dup) kept.push_back(p);
    }
    if (kept.size() < 3 || polygon_area(kept) <= 1e-6f) return std::nullopt;
    if (kept.size() == 3) return kept;
    if (ring_has_crossing(kept)) return std::nullopt;
    return kept;
}

// Walks around the points choosing among the k nearest neighbours, starting with k = 3. A dead end
// or a ring that leaves a point outside restarts the walk with a larger k; if every k fails, the
// convex hull is returned.
Ring concave_hull(const std::vector<Point>& P) {
    const std::size_t n = P.size();
    if (n < 4) return convex_hull(P);
    if (auto r = ordered_concave_boundary(P)) return *r;
    const std::size_t start = start_index(P);
    const std::size_t kmax = std::max<std::size_t>(n - 1, 3);
    for (std::size_t k = 3; k <= kmax; ++k) {
        std::vector<char> visited(n, 0);
        Ring hull{P[start]};
        visited[start] = 1;
        float theta = 0.0f;
        std::size_t cur = start;
        bool failed = false;
        while (!failed) {
            struct Cand {
                std::size_t i;
                float dist;
                float turn;
            };
            std::vector<Cand> cands;
            // The start becomes a candidate again once the ring has three points, so that it can
            // close as a triangle at the smallest.
            for (std::size_t i = 0; i < n; ++i)
                if (!visited[i] || (i == start && hull.size() >= 3))
                    cands.push_back({i, d2(P[i], P[cur]), turn_key(theta, P[cur], P[i])});
            // The first sort picks the k nearest and the second ranks just those by turn. Sorting
            // by turn before the cut would let distant points in.
            std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.dist < b.dist; });
            if (cands.size() > k) cands.resize(k);
            std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
                // The largest clockwise key is tried first: a slight left turn of 0.1 has a key of
                // about 6.18 and goes ahead of a right angle to the right, about 1.57.
                if (a.turn > b.turn) return true;
                if (b.turn > a.turn) return false;
                return a.dist < b.dist;
            });
            std::optional<std::size_t> pick;
            for (const Cand& c : cands) {
                if (!hull_edge_intersects_existing(hull, P[c.i], c.i == start)) {
                    pick = c.i;
                    break;
                }
            }
            if (!pick) {
                failed = true;
                break;
            }
            if (*pick == start) {
                // A closed ring is accepted only if each input point is in it or on it; otherwise
                // the next k is tried.
                for (const Point& p : P)
                    if (!point_in_polygon_or_boundary(p, hull)) {
                        failed = true;
                        break;
                    }
                if (!failed) return hull;
                break;
            }
            // The heading must be taken before cur moves on, since it is the direction of the edge
            // just added.
            theta = std::atan2(P[*pick].y - P[cur].y, P[*pick].x - P[cur].x);
            cur = *pick;
            visited[cur] = 1;
            hull.push_back(P[cur]);
            if (hull.size() > n) failed = true;
        }
    }
    return convex_hull(P);
}

// Returns 1.75 times the median nearest-neighbour distance, and at least 1. Distances 3, 4 and 8
// have median 4 and give 7; with an even number of distances the upper of the two middle ones is
// used.
float default_alpha_radius(const std::vector<Point>& points) {
    std::vector<float> dists;
    if (points.size() >= 2) {
        const PointGrid grid(points, spread_cell(points));
        const float h = grid.cell();
        const RegionBounds b = rect_ring_bounds(points);
        // A square reaching this far from any point covers them all, so the search ends even for a
        // point whose only companions are copies of itself.
        const float span = (b.max_x - b.min_x) + (b.max_y - b.min_y) + 2.0f * h;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Point p = points[i];
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
            float best = kProteinHullInf;
            // Grow the search square until it holds a neighbour no farther than its half width:
            // every point outside the square is farther than that.
            for (float reach = h;; reach *= 2.0f) {
                grid.near(p, reach, [&](std::uint32_t j) {
                    if (j == i) return;
                    const float d = std::sqrt(d2(points[j], p));
                    // Copies within 1e-5 are not neighbours; counting them would drag the median
                    // towards zero.
                    if (d > 1e-5f && d < best) best = d;
                });
                if (best <= reach || reach > span) break;
            }
            if (std::isfinite(best)) dists.push_back(best);
        }
    }
    if (dists.empty()) return 1.0f;
    std::sort(dists.begin(), dists.end());
    const float m = dists[dists.size() / 2];
    const float a = 1.75f * m;
    if (std::isnan(a)) return 1.0f;
    return fmax_num(a, 1.0f);
}

// Returns the closed rings of the alpha shape, largest first. The result is empty for an unusable
// alpha, fewer than four points, fewer than three edges, or when no traced ring survives the
// checks.
std::optional<std::vector<Ring>> alpha_shape_components(const std::vector<Point>& p, float alpha) {
    const std::size_t n = p.size();
    if (!std::isfinite(alpha) || !(alpha > 0.0f) || n < 4) return std::nullopt;
    // Two points on a circle of radius alpha are at most one diameter apart, so pairs farther away
    // cannot form an edge.
    const float reach = 2.0f * alpha + 1e-5f;
    const PointGrid grid(p, reach);
    // Slightly less than alpha squared, so that points lying on the circle are not taken as inside
    // it through rounding.
    const float empty_r2 = fmax_num(alpha * alpha - 1e-4f, 0.0f);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::size_t k = 0; k < n; ++k) {
        grid.near(p[k], reach, [&](std::uint32_t l) {
            if (l <= k) return;
            const float dd = d2(p[l], p[k]);
            if (dd <= 1e-10f) return;
            const float d = std::sqrt(dd);
            if (d > reach) return;
            const Point m{(p[k].x + p[l].x) / 2.0f, (p[k].y + p[l].y) / 2.0f};
            // Distance from the pair's midpoint to the centres of the two circles through both
            // points: alpha 5 and d = 6 give 4. The clamp covers pairs within tolerance just
            // beyond the diameter, where the root would be of a negative number.
            const float h = std::sqrt(fmax_num(alpha * alpha - (d / 2.0f) * (d / 2.0f), 0.0f));
            const Point u{-(p[l].y - p[k].y) / d, (p[l].x - p[k].x) / d};
            auto empty = [&](Point c) {
                bool found = false;
                grid.near(c, alpha, [&](std::uint32_t j) {
                    if (found || j == k || j == l) return;
                    if (d2(c, p[j]) < empty_r2) found = true;
                });
                return !found;
            };
            // One empty circle is enough, on either side, because a border edge has points on one
            // side and open space on the other.
            if (empty({m.x + h * u.x, m.y + h * u.y}) || empty({m.x - h * u.x, m.y - h * u.y}))
                edges.emplace_back(static_cast<std::uint32_t>(k), l);
        });
    }
    // The grid reports neighbours in cell order; sorting makes the traces below start in an order
    // set by point indices alone.
    std::sort(edges.begin(), edges.end());
    if (edges.size() < 3) return std::nullopt;

    std::vector<std::vector<std::uint32_t>> adj(n);
    for (const auto& [a, b] : edges) {
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    for (auto& l : adj) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }

    // Holds directed edges, so each connection can be walked once in each direction and two
    // neighbouring rings can share it.
    std::unordered_set<std::uint64_t> used;
    auto dkey = [](std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; };
    std::vector<Ring> accepted;
    std::vector<float> accepted_area;
    // Follows edges from one directed edge until it returns to its start, taking at each point the
    // unused edge with the smallest clockwise turn. Edges stay marked when the walk is abandoned,
    // so they do not start another.
    auto trace = [&](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> ring{from};
        const std::uint32_t start = from;
        std::uint32_t prev = from;
        std::uint32_t cur = to;
        std::size_t steps = 0;
        for (;;) {
            used.insert(dkey(prev, cur));
            if (cur == start) break;
            ring.push_back(cur);
            ++steps;
            const float base = std::atan2(p[cur].y - p[prev].y, p[cur].x - p[prev].x);
            std::vector<std::pair<float, std::uint32_t>> cands;
            const auto& nb = adj[cur];
            for (std::uint32_t v : nb) {
                // Going straight back is allowed only from a point with no other neighbour. The
                // next test prevents closing on the start with just two points.
                if (v == prev && nb.size() != 1) continue;
                if (v == start && ring.size() <= 2) continue;
                cands.emplace_back(turn_key(base, p[cur], p[v]), v);
            }
            std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::optional<std::uint32_t> next;
            for (const auto& c : cands)
                if (!used.count(dkey(cur, c.second))) {
                    next = c.second;
                    break;
                }
            if (!next) return;
            prev = cur;
            cur = *next;
            if (steps >= 4 * n) return;
        }
        if (ring.size() < 3) return;
        Ring pts;
        for (std::uint32_t i : ring) pts.push_back(p[i]);
        // Rings are turned counter-clockwise, with the index list reversed alongside the points.
        if (shoelace_signed_area(pts) < 0.0f) {
            std::reverse(pts.begin(), pts.end());
            std::reverse(ring.begin(), ring.end());
        }
        std::vector<std::uint32_t> sorted = ring;
        std::sort(sorted.begin(), sorted.end());
        // A repeated index means the walk passed through a point twice, so the ring pinches or
        // doubles back and is not a simple outline.
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return;
        const float area = polygon_area(pts);
        if (!(area > 1e-5f)) return;
        if (pts.size() > 3 && ring_has_crossing(pts)) return;
        // The same ring is often traced in both directions. Rings with equal vertex counts whose
        // points match within 1e-4 are treated as copies, whatever their starting point or
        // direction.
        for (const Ring& a : accepted) {
            if (a.size() != pts.size()) continue;
            bool copy = true;
            for (const Point& q : a) {
                bool near = false;
                for (const Point& r : pts)
                    if (d2(q, r) <= 1e-8f) {
                        near = true;
                        break;
                    }
                if (!near) {
                    copy = false;
                    break;
                }
            }
            if (copy) return;
        }
        accepted.push_back(std::move(pts));
        accepted_area.push_back(area);
    };
    for (const auto& [a, b] : edges) {
        if (!used.count(dkey(a, b))) trace(a, b);
        if (!used.count(dkey(b, a))) trace(b, a);
    }
    if (accepted.empty()) return std::nullopt;
    // Indices are sorted rather than rings, so the stored areas still match by position and each
    // ring is moved just once.
    std::vector<std::size_t> order(accepted.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (accepted_area[x] > accepted_area[y]) return true;
        if (accepted_area[y] > accepted_area[x]) return false;
        return accepted[x].size() > accepted[y].size();
    });
    std::vector<Ring> out;
    for (std::size_t i : order) out.push_back(std::move(accepted[i]));
    return out;
}

namespace {
// The alpha shape from the components already traced for the same points and alpha.
std::optional<Ring> alpha_shape_from(const std::vector<Point>& p, float alpha,
                                     const std::optional<std::vector<Ring>>& comps) {
    // Takes the traced ring with the most vertices, and on a tie the one that is not smaller in
    // area.
    std::optional<Ring> best;
    if (comps) {
        for (const Ring& r : *comps) {
            if (!best || r.size() > best->size() ||
                (r.size() == best->size() && !(polygon_area(r) < polygon_area(*best))))
                best = r;
        }
    }
    std::optional<Ring> walk;
    const std::size_t n = p.size();
    if (n >= 1) {
        const std::size_t start = start_index(p);
        // The walk resembles concave_hull, but its candidates are the points within two alpha
        // instead of the k nearest, and it is tried once only.
        const float reach2 = (2.0f * alpha) * (2.0f * alpha) + 1e-5f;
        const float reach = std::sqrt(reach2);
        std::optional<PointGrid> grid;
        // Without a finite positive reach there is no grid, the loop below does not run, and the
        // traced ring alone decides.
        if (std::isfinite(reach) && reach > 0.0f) grid.emplace(p, reach);
        std::vector<char> visited(n, 0);
        Ring hull{p[start]};
        visited[start] = 1;
        float theta = 0.0f;
        std::size_t cur = start;
        struct Cand {
            std::size_t i;
            float turn;
            float dist;
        };
        while (grid) {
            std::vector<Cand> cands;
            grid->near(p[cur], reach, [&](std::uint32_t i) {
                if (i == cur) return;
                if (visited[i] && !(i == start && hull.size() >= 3)) return;
                const float dd = d2(p[i], p[cur]);
                if (!(dd <= reach2)) return;
                cands.push_back({i, turn_key(theta, p[cur], p[i]), dd});
            });
            std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
                if (a.turn > b.turn) return true;
                if (b.turn > a.turn) return false;
                if (a.dist < b.dist) return true;
                if (b.dist < a.dist) return false;
                // The index settles complete ties, so the order in which the grid delivers
                // candidates has no influence.
                return a.i < b.i;
            });
            std::optional<std::size_t> pick;
            for (const Cand& c : cands) {
                if (c.i == start && hull.size() < 3) continue;
                if (!hull_edge_intersects_existing(hull, p[c.i], c.i == start)) {
                    pick = c.i;
                    break;
                }
            }
            // At a dead end the partial ring is discarded; walk is set only when the ring closes
            // with a real area.
            if (!pick) break;
            if (*pick == start) {
                if (hull.size() >= 3 && polygon_area(hull) > 1e-5f) walk = hull;
                break;
            }
            theta = std::atan2(p[*pick].y - p[cur].y, p[*pick].x - p[cur].x);
            cur = *pick;
            visited[cur] = 1;
            hull.push_back(p[cur]);
            if (hull.size() > n) break;
        }
    }
    // When both methods succeed the tighter outline wins: a walk of area 90 beats a traced ring of
    // 100. On equal areas the traced ring stays.
    if (best && walk) return polygon_area(*walk) < polygon_area(*best) ? walk : best;
    if (best) return best;
    return walk;
}
}  // namespace

std::optional<Ring> alpha_shape(const std::vector<Point>& p, float alpha) {
    return alpha_shape_from(p, alpha, alpha_shape_components(p, alpha));
}

float convex_hull_area(const std::vector<Point>& points) {
    const std::vector<Point> P = sorted_distinct_points(points);
    if (P.size() < 3) return 0.0f;
    const Ring h = convex_hull(P);
    return h.size() < 3 ? 0.0f : polygon_area(h);
}

// Area of the hull grown by b on all sides with rounded corners: hull area plus perimeter times b
// plus a full disc. A 4 by 3 rectangle with b = 0.2 gives 12 + 2.8 + 0.126, about 14.93. Two
// points give a strip with round ends and one point a disc.
float buffered_convex_hull_area(const std::vector<Point>& points, float b) {
    const std::vector<Point> P = sorted_distinct_points(points);
    if (P.empty()) return 0.0f;
    if (P.size() == 1) return quor_core::kPi<float> * b * b;
    if (P.size() == 2) return quor_core::kPi<float> * b * b + 2.0f * b * std::sqrt(d2(P[0], P[1]));
    const Ring h = convex_hull(P);
    return quor_core::kPi<float> * b * b + (polygon_area(h) + polygon_perimeter(h) * b);
}

// ---- components -------------------------------------------------------------------------------

bool polygon_components_are_disconnected(const std::vector<Ring>& comps) {
    // Compares bounding rectangles only, so true means the rings are surely apart, while false may
    // also come from rings whose rectangles overlap without the outlines meeting.
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (comps[i].empty()) continue;
        const RegionBounds a = rect_ring_bounds(comps[i]);
        for (std::size_t j = i + 1; j < comps.size(); ++j) {
            if (comps[j].empty()) continue;
            const RegionBounds b = rect_ring_bounds(comps[j]);
            if (b.min_x <= a.max_x + 1e-5f && b.min_y <= a.max_y + 1e-5f && a.min_x <= b.max_x + 1e-5f &&
                a.min_y <= b.max_y + 1e-5f)
                return false;
        }
    }
    return true;
}

// Accepts exactly two rings, one with all its vertices strictly inside the other; a vertex on the
// outer edge is enough to refuse. The larger becomes the outline and the smaller its only hole.
std::optional<std::pair<Ring, std::vector<Ring>>> nested_polygon_from_components(const std::vector<Ring>& comps) {
    if (comps.size() != 2) return std::nullopt;
    const float a = polygon_area(comps[0]);
    const float b = polygon_area(comps[1]);
    const bool a_outer = a > b;
    const Ring& outer = a_outer ? comps[0] : comps[1];
    const Ring& inner = a_outer ? comps[1] : comps[0];
    if (outer.size() < 3 || inner.size() < 3) return std::nullopt;
    for (const Point& q : inner)
        if (!point_in_polygon_strict(q, outer)) return std::nullopt;
    if (!(polygon_area(outer) > polygon_area(inner))) return std::nullopt;
    return std::make_pair(outer, std::vector<Ring>{inner});
}

std::optional<std::vector<Ring>> nested_polygon_forest_from_components(const std::vector<Ring>& comps) {
    if (comps.size() < 2) return std::nullopt;
    std::vector<Ring> rings;
    for (const Ring& r : comps) {
        // One unusable ring rejects the whole set rather than being dropped, since removing it
        // would change the nesting depth of rings inside it.
        if (r.size() < 3 || !(polygon_area(r) > 1e-5f) || ring_has_crossing(r)) return std::nullopt;
        Ring c = r;
        if (shoelace_signed_area(c) < 0.0f) std::reverse(c.begin(), c.end());
        rings.push_back(std::move(c));
    }
    auto all_inside = [](const Ring& a, const Ring& b) {
        for (const Point& q : a)
            if (!point_in_polygon_strict(q, b)) return false;
        return true;
    };
    for (std::size_t a = 0; a < rings.size(); ++a)
        for (std::size_t b = a + 1; b < rings.size(); ++b) {
            if (all_inside(rings[a], rings[b]) || all_inside(rings[b], rings[a])) continue;
            // The rectangle test is cheap and spares most separate pairs the distance calculation.
            // Rings that are not nested must be more than 1e-5 apart.
            const bool touch = !polygon_components_are_disconnected({rings[a], rings[b]});
            if (touch && polygon_distance(rings[a], rings[b]) <= 1e-5f) return std::nullopt;
        }
    return forest_ring_order(std::move(rings));
}

ProteinBoundaryGeometry boundary_geometry_from_points(const BoundaryShapeRequest& req, const std::vector<Point>& points) {
    const float buffer = req.buffer_angstrom;
    const bool polygonal =
        req.geometry == "convex_hull" || req.geometry == "concave_hull" || req.geometry == "alpha_shape";
    // A given radius leads to the circle below even for a polygonal geometry, and so do fewer than
    // three distinct points.
    if (polygonal && !req.radius_angstrom) {
        const std::vector<Point> P = sorted_distinct_points(points);
        if (P.size() >= 3) {
            if (req.geometry == "convex_hull") return BoundaryPolygon{convex_hull(P), buffer};
            if (req.geometry == "concave_hull") {
                // Uses the caller's order, not the sorted P, because points that already trace an
                // outline would lose it through sorting.
                if (auto r = ordered_concave_boundary(points)) return BoundaryPolygon{*r, buffer};
                return BoundaryPolygon{concave_hull(P), buffer};
            }
            const float alpha = req.alpha_radius_angstrom.value_or(default_alpha_radius(P));
            // Kept so that alpha_shape_from can reuse the rings instead of tracing them again for
            // the same points and alpha.
            const auto C = alpha_shape_components(P, alpha);
            if (!C) return BoundaryPolygon{concave_hull(P), buffer};
            if (C->size() <= 1) {
                if (auto r = alpha_shape_from(P, alpha, C)) return BoundaryPolygon{*r, buffer};
                if (!C->empty()) return BoundaryPolygon{C->back(), buffer};
                return BoundaryPolygon{concave_hull(P), buffer};
            }
            // The cases run from simplest to most general: separate pieces, one ring with one
            // hole, then a forest of any depth. Rings that fit none of these are reduced to a
            // single outline.
            if (polygon_components_are_disconnected(*C)) return BoundaryComponents{*C, buffer};
            if (C->size() == 2) {
                if (auto nested = nested_polygon_from_components(*C))
                    return BoundaryNestedPolygon{nested->first, nested->second, buffer};
            }
            if (auto forest = nested_polygon_forest_from_components(*C)) return BoundaryNestedPolygonForest{*forest, buffer};
            if (auto r = alpha_shape_from(P, alpha, C)) return BoundaryPolygon{*r, buffer};
            return BoundaryPolygon{concave_hull(P), buffer};
        }
    }
    Point centre;
    if (req.center_angstrom) {
        centre = *req.center_angstrom;
    } else {
        const RegionBounds b = rect_ring_bounds(points);
        centre = {0.5f * (b.min_x + b.max_x), 0.5f * (b.min_y + b.max_y)};
    }
    float radius = 0.0f;
    if (req.radius_angstrom) {
        radius = *req.radius_angstrom;
    } else if (req.radius_strategy == "radial_quantile" && !points.empty()) {
        std::vector<float> d;
        for (const Point& p : points) d.push_back(std::sqrt(d2(p, centre)));
        std::stable_sort(d.begin(), d.end(), [](float a, float b) { return a < b; });
        const float q = req.radius_quantile.value_or(0.5f);
        // The rank is rounded to the nearest entry of the sorted distances: with five of them,
        // quantile 0.5 picks index 2 and 0.9 gives 3.6 and picks index 4.
        const float pos = std::round(q * static_cast<float>(d.size() - 1));
        std::size_t idx = 0;
        // Quantiles outside 0 to 1 end at the first or last distance, and a NaN position fails the
        // comparison and leaves index 0.
        if (pos > 0.0f) idx = pos >= static_cast<float>(d.size() - 1) ? d.size() - 1 : static_cast<std::size_t>(pos);
        radius = d[idx];
    } else {
        for (const Point& p : points) radius = fmax_num(radius, std::sqrt(d2(p, centre)));
    }
    // The circle absorbs the buffer here, down to a radius of zero, whereas the polygonal shapes
    // store it beside their rings for the point queries to apply.
    return BoundaryCircle{centre, fmax_num(radius - buffer, 0.0f)};
}

}  // namespace vorn_membrane
