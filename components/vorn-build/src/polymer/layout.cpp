// Residue-centroid layout.

#include "vorn_build/polymer/layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "quor_core/chacha.hpp"
#include "quor_core/spatial_hash.hpp"
#include "vorn_pack/error.hpp"
#include "polymer/cells.hpp"
#include "vec3_ops.hpp"
#include "quor_core/math.hpp"

namespace vorn_build::polymer {

namespace {

// Places the nodes of a connected graph in space, with the root at the origin. Edges are checked
// and a breadth-first walk gives each other node one tree parent; the same order then puts each
// child one step from its parent, retrying with jittered directions until it clears the nodes
// already in the cell hash. Ninety-six relaxation sweeps follow, in which all edges, ring-closing
// ones included, pull towards the step length and close nodes push apart. The walk must finish
// before placement, as a child needs its parent's position and direction.
constexpr float kDefaultRadius = 0.65f;

using vec3::add, vec3::cross, vec3::dot, vec3::norm, vec3::scale, vec3::sub;
Vec3 divide(const Vec3& a, float s) { return {a[0] / s, a[1] / s, a[2] / s}; }
Vec3 normalize(const Vec3& v) {
    const float l = norm(v);
    // A length that is zero, tiny or NaN fails this comparison, so the result falls back to the x
    // axis instead of dividing by it.
    if (!(l > 1e-12f)) return {1.0f, 0.0f, 0.0f};
    return scale(v, 1.0f / l);
}
// Crosses d with an axis it is not nearly parallel to, so neither product vanishes; for d = (1, 0,
// 0) the helper is y and the frame is (0, 0, 1), (0, -1, 0). Expects a unit d.
std::pair<Vec3, Vec3> perpendicular_frame(const Vec3& d) {
    const Vec3 h = std::fabs(d[0]) < 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
    const Vec3 e1 = normalize(cross(d, h));
    const Vec3 e2 = normalize(cross(d, e1));
    return {e1, e2};
}
Vec3 rotate(const Vec3& v, const Vec3& k, float phi) {
    const float c = std::cos(phi);
    const float s = std::sin(phi);
    return add(add(scale(v, c), scale(cross(k, v), s)), scale(k, dot(k, v) * (1.0f - c)));
}
float degrees_to_radians(float deg) { return deg * (quor_core::kPi<float> / 180.0f); }

// Items in cubic cells for neighbour scans: the cells of quor_core's spatial hash, each a chain of
// items newest first, in an open-addressing table sized for a known number of items.
class LayoutCells {
public:
    // The table has at least twice as many slots as items, rounded up to a power of two so that
    // the mask can replace a modulo: 100 items give 256 slots and mask 255. mask_ must stay
    // declared before slots_, which is sized from it.
    LayoutCells(std::size_t items, float cell_size)
        : cell_size_(cell_size > 1e-6f ? cell_size : 1e-6f),
          mask_(std::bit_ceil(std::max<std::size_t>(2 * items, 16)) - 1),
          slots_(mask_ + 1, Slot{{0, 0, 0}, quor_core::kSpatialNone}),
          next_(items, quor_core::kSpatialNone) {}

    // At most `items` distinct items, each below `items`.
    void insert(std::size_t item, const Vec3& position) {
        Slot& slot = find(quor_core::spatial_cell_key(position, cell_size_));
        next_[item] = slot.head;
        slot.head = item;
    }

    // Visits the items of the 27 cells around `p`: x offset outermost, then y, then z (each -1,
    // 0, +1), the items of one cell newest first.
    template <class Visit>
    void for_each_neighbor(const Vec3& p, Visit&& visit) {
        detail::for_each_neighbor_cell(p, cell_size_, [&](const quor_core::CellKey& key) {
            for (std::size_t j = find(key).head; j != quor_core::kSpatialNone; j = next_[j]) visit(j);
        });
    }

private:
    struct Slot {
        quor_core::CellKey key;
        std::size_t head;  // kSpatialNone: a free slot
    };

    // The slot of the cell, or the free slot where it would go (the chain there is empty).
    Slot& find(const quor_core::CellKey& key) {
        // Linear probing ends because at least half of the slots stay free; nothing is ever
        // removed, so the first free slot proves that the cell is absent.
        for (std::size_t at = quor_core::CellKeyHash{}(key) & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.head == quor_core::kSpatialNone) {
                slot.key = key;
                return slot;
            }
            if (slot.key[0] == key[0] && slot.key[1] == key[1] && slot.key[2] == key[2]) return slot;
        }
    }

    float cell_size_;
    std::size_t mask_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> next_;
};

}  // namespace

std::vector<Vec3> layout_graph_centroids(std::size_t n, const std::vector<GraphEdgeSpec>& edges, std::size_t root,
                                         std::string_view mode, float step, const Vec3& axis, std::uint64_t seed,
                                         const std::vector<float>& radii) {
    using vorn_pack::PackError;
    // Also rejects an empty graph, as no root is below zero nodes.
    if (root >= n) throw PackError::invalid("polymer graph root references invalid node");
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> edge_of;
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const auto& edge = edges[e];
        if (edge.parent >= n || edge.child >= n || edge.parent == edge.child)
            throw PackError::invalid("polymer graph edge references invalid node");
        // Both directions find the edge whichever end becomes the tree parent; of repeated edges
        // the last one supplies the torsion settings.
        edge_of[{edge.parent, edge.child}] = e;
        edge_of[{edge.child, edge.parent}] = e;
        neighbours[edge.parent].push_back(edge.child);
        neighbours[edge.child].push_back(edge.parent);
    }
    for (auto& list : neighbours) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    std::vector<std::optional<std::size_t>> parent(n);
    std::vector<std::size_t> depth(n, 0);
    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<bool> reached(n, false);
    std::deque<std::size_t> queue{root};
    reached[root] = true;
    while (!queue.empty()) {
        const std::size_t p = queue.front();
        queue.pop_front();
        order.push_back(p);
        for (std::size_t c : neighbours[p]) {
            if (reached[c]) continue;
            reached[c] = true;
            parent[c] = p;
            depth[c] = depth[p] + 1;
            queue.push_back(c);
        }
    }
    if (order.size() != n) throw PackError::invalid("polymer graph must be connected");
    std::vector<std::vector<std::size_t>> children(n);
    for (std::size_t i = 0; i < n; ++i)
        if (parent[i]) children[*parent[i]].push_back(i);

    const auto radius = [&](std::size_t i) { return i < radii.size() ? radii[i] : kDefaultRadius; };
    const Vec3 a = normalize(axis);
    std::vector<Vec3> directions(n, a);
    std::vector<Vec3> positions(n, Vec3{0.0f, 0.0f, 0.0f});
    float rmax = kDefaultRadius;
    for (float r : radii)
        if (!std::isnan(r)) rmax = std::max(rmax, r);
    // Two nodes collide at a distance below rmax + rmax + 0.3 at most, so with cells of that size
    // the 27 around a point hold every possible collision; the default radius 0.65 gives 1.6.
    const float c0 = std::max(1.0f, 2.0f * rmax + 0.3f);
    LayoutCells hash(n, c0);
    hash.insert(root, positions[root]);

    // One generator serves torsions and jitter in placement order, so an extra draw for one node
    // shifts the draws of all later ones.
    auto rng = quor_core::ChaChaRng::seed_from_u64(seed ^ kLayoutSeedConstant);
    const bool random_walk = mode == "random_walk";
    const bool extended = mode == "extended";
    const std::size_t budget = random_walk ? 2048 : 256;

    for (std::size_t p : order) {
        const Vec3 P = positions[p];
        const auto& kids = children[p];
        const std::size_t k = kids.size();
        const Vec3 u = normalize(directions[p]);
        const auto [a1, a2] = perpendicular_frame(u);
        // Turns the fan of children by 0.37 rad per level, so that fans at successive depths do
        // not line up.
        const float phase = 0.37f * static_cast<float>(depth[p]);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t c = kids[i];
            const GraphEdgeSpec& edge = edges[edge_of.at({p, c})];
            float phi;
            if (edge.torsion_mode == "cis") {
                phi = 0.0f;
            } else if (edge.torsion_mode == "gauche_plus") {
                phi = degrees_to_radians(60.0f);
            } else if (edge.torsion_mode == "gauche_minus") {
                phi = degrees_to_radians(-60.0f);
            } else if (edge.torsion_mode == "sample_window") {
                float lo = -30.0f;
                float hi = 30.0f;
                if (edge.torsion_window_deg) {
                    lo = std::min(edge.torsion_window_deg->first, edge.torsion_window_deg->second);
                    hi = std::max(edge.torsion_window_deg->first, edge.torsion_window_deg->second);
                }
                // A window whose width is not finite cannot be sampled.
                if (!std::isfinite(hi - lo))
                    throw PackError::invalid("polymer graph edge '" + edge.edge_id +
                                             "' torsion window must be finite");
                phi = degrees_to_radians(rng.uniform_f32_inclusive(lo, hi));
            } else {
                phi = edge.torsion_deg ? degrees_to_radians(*edge.torsion_deg) : quor_core::kPi<float>;
            }

            Vec3 d;
            if (k == 1) {
                // An only child runs straight on from its parent's direction; extended mode goes
                // back to the global axis, so earlier jitter does not bend the rest of the chain.
                d = extended ? a : u;
            } else {
                const float theta = 2.0f * quor_core::kPi<float> * static_cast<float>(i) / static_cast<float>(k) + phase;
                const bool staggered = edge.branch_spread == "staggered";
                // rho against the fixed 0.55 along u sets the opening angle: 0.92 leans a child
                // about 59 degrees from u, 0.68 about 51.
                const float rho = depth[p] == 0 ? (staggered ? 0.92f : 0.80f) : (staggered ? 0.78f : 0.68f);
                const Vec3 v =
                    add(add(scale(a1, rho * std::cos(theta)), scale(a2, rho * std::sin(theta))), scale(u, 0.55f));
                d = normalize(v);
                if (std::fabs(phi) > 1e-8f) d = rotate(d, u, phi);
            }

            const float rc = radius(c);
            const Vec3 dp = normalize(d);
            // Named copies, not a structured binding: the lambda below captures them.
            const std::pair<Vec3, Vec3> frame = perpendicular_frame(dp);
            const Vec3 e1 = frame.first;
            const Vec3 e2 = frame.second;
            // The smallest gap between a node at q and its placed neighbours, negative when one is
            // too close: radii 0.65 and 0.65 at distance 1.5 give 1.5 - 1.6 = -0.1. Infinity means
            // that no neighbour is near. The parent is left out, since the child must sit one step
            // from it.
            const auto clearance = [&](const Vec3& q) {
                float best = std::numeric_limits<float>::infinity();
                hash.for_each_neighbor(q, [&](std::size_t j) {
                    if (j == p) return;
                    const float g = norm(sub(q, positions[j])) - (radius(j) + rc + 0.3f);
                    if (g < best) best = g;
                });
                return std::isfinite(best) ? best : std::numeric_limits<float>::infinity();
            };
            const auto jittered = [&](float m) {
                // Two statements fix the order of the draws, which the arguments of one call would
                // leave unspecified.
                const float s = rng.uniform_f32(-m, m);
                const float t = rng.uniform_f32(-m, m);
                return normalize(add(add(dp, scale(e1, s)), scale(e2, t)));
            };

            Vec3 dir = random_walk ? jittered(0.45f) : dp;
            Vec3 q = add(P, scale(dir, step));
            float g = clearance(q);
            if (g < 0.0f) {
                Vec3 best_dir = dir;
                Vec3 best_q = q;
                float best_g = g;
                bool accepted = false;
                // The first placement counts as attempt 0, so 255 retries remain, or 2047 in a
                // random walk; the cone widens in stages as they fail.
                for (std::size_t attempt = 1; attempt < budget; ++attempt) {
                    float m;
                    if (random_walk)
                        m = attempt < 512 ? 0.45f : (attempt < 1536 ? 0.85f : 1.35f);
                    else
                        m = attempt < 96 ? 0.35f : 0.70f;
                    dir = jittered(m);
                    q = add(P, scale(dir, step));
                    g = clearance(q);
                    if (g > best_g) {
                        best_g = g;
                        best_dir = dir;
                        best_q = q;
                    }
                    if (g >= 0.0f) {
                        accepted = true;
                        break;
                    }
                }
                if (!accepted) {
                    // A remaining overlap of up to 0.1 is accepted with the best direction seen,
                    // -0.05 for example, while -0.2 fails the whole layout.
                    if (best_g < -0.1f)
                        throw PackError::invalid("polymer graph self-avoiding placement failed for node " +
                                                 std::to_string(c));
                    dir = best_dir;
                    q = best_q;
                }
            }
            positions[c] = q;
            directions[c] = dir;
            hash.insert(c, q);
        }
    }

    const float D = std::max(0.68f * step, 1.4f);
    std::vector<Vec3> delta(n);
    // Moves are summed from the positions at the start of the sweep and applied together at its
    // end, so no node sees a half-moved neighbour.
    for (int sweep = 0; sweep < 96; ++sweep) {
        std::fill(delta.begin(), delta.end(), Vec3{0.0f, 0.0f, 0.0f});
        for (const auto& edge : edges) {
            const Vec3 v = sub(positions[edge.child], positions[edge.parent]);
            const float l = std::max(norm(v), 1e-4f);
            // Each end moves by 16% of the error: with step 3.8 and length 4.8 both shift 0.16,
            // leaving 4.48. A short edge gives a negative f and pushes its ends apart.
            const float f = (l - step) * 0.16f;
            const Vec3 pull = divide(scale(v, f), l);
            delta[edge.parent] = add(delta[edge.parent], pull);
            delta[edge.child] = sub(delta[edge.child], pull);
        }
        // Rebuilt each sweep, since the nodes have moved; cells of size D put every pair closer
        // than D into the same or neighbouring cells.
        LayoutCells grid(n, std::max(D, 1e-6f));
        for (std::size_t i = 0; i < n; ++i) grid.insert(i, positions[i]);
        for (std::size_t i = 0; i < n; ++i) {
            grid.for_each_neighbor(positions[i], [&](std::size_t j) {
                if (j <= i) return;
                const Vec3 v = sub(positions[j], positions[i]);
                const float w = std::max(norm(v), 1e-4f);
                if (w >= D) return;
                const Vec3 push = divide(scale(v, (D - w) * 0.08f), w);
                delta[i] = sub(delta[i], push);
                delta[j] = add(delta[j], push);
            });
        }
        // The root's summed move is dropped, which keeps it at the origin as the anchor of the
        // layout.
        for (std::size_t i = 0; i < n; ++i)
            if (i != root) positions[i] = add(positions[i], delta[i]);
    }
    return positions;
}

}  // namespace vorn_build::polymer
