// Targeted steric relaxation.

#include "vorn_build/polymer/steric.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>

#include "quor_core/cancel.hpp"
#include "vorn_build/polymer/chem.hpp"

namespace vorn_build::polymer {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Point steric_sub(const Point& a, const Point& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float steric_length(const Point& a) noexcept { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
void add_scaled(Point& a, const Point& v, float s) noexcept {
    a[0] += v[0] * s;
    a[1] += v[1] * s;
    a[2] += v[2] * s;
}
// The test runs before the addition because an unsigned sum would wrap to a small number; with c
// at kMax - 1 and v = 5 the result stays at kMax.
void steric_add_sat(std::uint64_t& c, std::uint64_t v) noexcept { c = (c > kMax - v) ? kMax : c + v; }

// Weight of the pull back to the stage's starting point. Clashing atoms (depth 0) are the freest,
// their bonded neighbours less so, and everything farther out is held most firmly, which keeps the
// deformation close to the clash.
float anchor_factor(const ShellDepths& depths, std::size_t k) noexcept {
    const auto d = k < depths.size() ? depths[k] : std::nullopt;
    if (d && *d == 0) return 0.02f;
    if (d && *d == 1) return 0.07f;
    return 0.14f;
}

// A depth is what makes an atom movable. An index outside the list counts as held, so callers need
// no range check of their own.
bool movable_atom(const ShellDepths& depths, std::size_t k) noexcept { return k < depths.size() && depths[k]; }

// Unit vector from j to i: adding a positive multiple to i and a negative one to j separates them.
// It divides by the distance stored in the pair, so x must be the positions the pair was collected
// from. Nearly coincident atoms have no usable direction and take the one derived from their
// indices.
Point pair_direction(const OverlapPair& p, const std::vector<Point>& x) noexcept {
    if (p.distance_angstrom > 0.000001f) {
        const Point d = steric_sub(x[p.i], x[p.j]);
        return {d[0] / p.distance_angstrom, d[1] / p.distance_angstrom, d[2] / p.distance_angstrom};
    }
    return overlap_fallback_direction(p.i, p.j);
}

// The target of each bond is its length in `anchors`, not an ideal length, so the restraints
// preserve whatever geometry they are built from. The 0.001 floor keeps targets positive when two
// bonded atoms coincide.
std::vector<BondRestraint> restraints_from(const std::vector<vorn_structure::BondPair>& bonds,
                                           const std::vector<Point>& anchors) {
    std::vector<BondRestraint> out;
    out.reserve(bonds.size());
    for (const auto& [i, j] : bonds) {
        if (i >= anchors.size() || j >= anchors.size()) continue;
        out.push_back({static_cast<std::size_t>(i), static_cast<std::size_t>(j),
                       std::max(steric_length(steric_sub(anchors[j], anchors[i])), 0.001f)});
    }
    return out;
}

// `depths` has one entry per atom, empty for held atoms; `movable` lists the indices with a depth
// in ascending order. The two must agree, since some loops walk the list and others test the
// depths.
struct Shell {
    ShellDepths depths;
    std::vector<std::size_t> movable;
};

Shell shell_for(const OverlapStats& s, const RelaxTopologyContext& ctx, std::size_t n, std::uint64_t depth) {
    // An atom can occur in several pairs; the set makes it a seed once.
    std::set<std::size_t> seeds;
    for (const OverlapPair& p : s.pairs) {
        seeds.insert(p.i);
        seeds.insert(p.j);
    }
    Shell shell;
    shell.depths = movable_overlap_shell_depths(n, ctx.adjacency, {seeds.begin(), seeds.end()}, depth);
    for (std::size_t k = 0; k < n; ++k)
        if (shell.depths[k]) shell.movable.push_back(k);
    return shell;
}

// Push vectors of the overlapping pairs with at least one movable atom, `amount` per pair.
template <class Amount>
std::vector<Point> push_vectors(const OverlapStats& s, const std::vector<Point>& x, const ShellDepths& depths,
                                Amount&& amount) {
    // Contributions add up per atom, so an atom squeezed from two opposite sides may hardly move.
    // A pair amount of 0.04 is split 0.02 and 0.02 when both atoms can move, and goes wholly to
    // the movable one otherwise, so the pair opens by the same distance either way.
    std::vector<Point> push(x.size(), Point{0, 0, 0});
    for (const OverlapPair& p : s.pairs) {
        const bool mi = movable_atom(depths, p.i), mj = movable_atom(depths, p.j);
        if (!mi && !mj) continue;
        const Point u = pair_direction(p, x);
        const float a = amount(p.overlap_angstrom);
        if (mi && mj) {
            add_scaled(push[p.i], u, a / 2);
            add_scaled(push[p.j], u, -a / 2);
        } else if (mi) {
            add_scaled(push[p.i], u, a);
        } else {
            add_scaled(push[p.j], u, -a);
        }
    }
    return push;
}

// The cap applies to the summed vector of an atom, not to its separate pushes, and shortening
// keeps the direction. A push of length 0.10 under a cap of 0.04 is scaled by 0.4.
void apply_capped(std::vector<Point>& q, const std::vector<Point>& push, const std::vector<std::size_t>& movable,
                  float cap) {
    for (std::size_t k : movable) {
        Point v = push[k];
        const float l = steric_length(v);
        if (l > 1e-8f && l > cap) v = {v[0] * cap / l, v[1] * cap / l, v[2] * cap / l};
        add_scaled(q[k], v, 1.0f);
    }
}

}  // namespace

// Breadth-first walk over bonds from all seeds at once, so each depth is the bond count to the
// nearest seed. On a chain 0-1-2-3 with seed 0 and max_depth 2 the depths are 0, 1, 2 and empty,
// which leaves atom 3 held.
ShellDepths movable_overlap_shell_depths(std::size_t n, const std::vector<std::vector<std::size_t>>& adjacency,
                                         const std::vector<std::size_t>& seeds, std::uint64_t max_depth) {
    ShellDepths depth(n);
    std::deque<std::size_t> queue;
    for (std::size_t s : seeds) {
        if (s >= n) continue;
        depth[s] = 0;
        queue.push_back(s);
    }
    while (!queue.empty()) {
        const std::size_t a = queue.front();
        queue.pop_front();
        const std::uint64_t d = *depth[a];
        // An atom at the limit keeps its depth but is not expanded. Atoms past the end of the
        // adjacency list are treated as having no neighbours.
        if (d >= max_depth || a >= adjacency.size()) continue;
        for (std::size_t b : adjacency[a]) {
            if (b >= n) continue;
            // A depth is only ever set or lowered, so rings and repeated seeds cannot keep the
            // queue filled for good.
            if (!depth[b] || *depth[b] > d + 1) {
                depth[b] = d + 1;
                queue.push_back(b);
            }
        }
    }
    return depth;
}

// The direction depends only on the two indices, so coincident atoms separate the same way on
// every run. The arithmetic is unsigned and wraps by design of the type; swapping i and j
// generally gives another direction.
Point overlap_fallback_direction(std::uint64_t i, std::uint64_t j) noexcept {
    const std::uint32_t h = static_cast<std::uint32_t>(i * 6364136223846793005ull + j + 1442695040888963407ull);
    const float b0 = static_cast<float>(h & 0xFFu), b1 = static_cast<float>((h >> 8) & 0xFFu),
                b2 = static_cast<float>((h >> 16) & 0xFFu);
    // Each of the three low bytes maps onto -1 to 1: 0 gives -1, 51 gives -0.6 and 255 gives 1.
    const Point v{2 * b0 / 255 - 1, 2 * b1 / 255 - 1, 2 * b2 / 255 - 1};
    const float l = steric_length(v);
    if (l > 0.000001f) return {v[0] / l, v[1] / l, v[2] / l};
    return {1, 0, 0};
}

// Sum of three penalties: (wp/2)·overlap² per pair, 2·error² per bond and factor·wa·shift² per
// movable atom. The descent loop in relax_targeted_steric codes the derivatives of these terms by
// hand, so a change to a coefficient here needs the matching change there. `pairs` must have been
// collected from x.
float targeted_steric_objective(const std::vector<OverlapPair>& pairs, const std::vector<Point>& x,
                                const std::vector<Point>& anchors, float wp, float wa, const ShellDepths& depths,
                                const std::vector<std::size_t>& movable, const std::vector<BondRestraint>& restraints) {
    float f = 0.0f;
    for (const OverlapPair& p : pairs) f += (wp / 2) * p.overlap_angstrom * p.overlap_angstrom;
    for (const BondRestraint& r : restraints) {
        // A bond between two held atoms cannot change, so it would add only a constant and has no
        // gradient.
        if (!movable_atom(depths, r.i) && !movable_atom(depths, r.j)) continue;
        const float e = steric_length(steric_sub(x[r.i], x[r.j])) - r.target_angstrom;
        f += 2 * e * e;
    }
    for (std::size_t k : movable) {
        const Point d = steric_sub(x[k], anchors[k]);
        f += anchor_factor(depths, k) * wa * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    return f;
}

// Moves the atoms of each bond in place, so later bonds see the shifts made by earlier ones, and
// the second pass takes up part of what the first disturbed. One pass corrects half the error, at
// most `limit`: length 1.60, target 1.50 and limit 0.05 give c = 0.05 and a length of 1.55, then
// 1.525 after the second pass if no other bond interferes.
void restore_targeted_steric_bonds(std::vector<Point>& q, const std::vector<BondRestraint>& restraints,
                                   const ShellDepths& depths, float limit) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const BondRestraint& r : restraints) {
            const bool mi = movable_atom(depths, r.i), mj = movable_atom(depths, r.j);
            if (!mi && !mj) continue;
            const Point d = steric_sub(q[r.j], q[r.i]);
            // The floor avoids a division by zero. For coincident atoms d is zero, so u is zero
            // too and the bond is left as it is.
            const float l = std::max(steric_length(d), 0.000001f);
            const float err = l - r.target_angstrom;
            // Written as a negation so that a NaN error is skipped along with the negligible ones.
            if (!(std::fabs(err) > 0.0001f)) continue;
            const float c = std::clamp(err / 2, -limit, limit);
            const Point u{d[0] / l, d[1] / l, d[2] / l};
            if (mi && mj) {
                // u points from i to j, so a positive c (bond too long) draws the ends together
                // and a negative one spreads them.
                add_scaled(q[r.i], u, c / 2);
                add_scaled(q[r.j], u, -c / 2);
            } else if (mi) {
                add_scaled(q[r.i], u, c);
            } else {
                add_scaled(q[r.j], u, -c);
            }
        }
    }
}

std::vector<LinearGroup> linear_groups_of(const vorn_structure::PackOutput& output) {
    const Adjacency adjacency = rebuild_bond_adjacency(output.atoms.size(), output.bonds);
    std::vector<LinearGroup> groups;
    // Reading the first two neighbours depends on is_linear_by_bonds accepting an atom only when
    // it has two; the test has to come before the indexing.
    for (std::size_t j = 0; j < adjacency.size(); ++j)
        if (is_linear_by_bonds(output.atoms, adjacency, j)) groups.push_back({adjacency[j][0], j, adjacency[j][1]});
    return groups;
}

// Moves one atom per group: the centre if it is movable, otherwise one end. Groups are handled in
// order and in place, so groups that share atoms see each other's shifts. A limited step may leave
// a group still bent, which is why callers repeat this.
void straighten_linear_groups(std::vector<Point>& q, const std::vector<LinearGroup>& groups, const ShellDepths& depths,
                              float limit) {
    // Lands on the target when it is within `limit`, otherwise goes `limit` along the way; a point
    // already there is left alone.
    const auto move_toward = [&](Point& p, const Point& target) {
        const Point d = steric_sub(target, p);
        const float l = steric_length(d);
        if (!(l > 0.000001f)) return;
        add_scaled(p, d, std::min(l, limit) / l);
    };
    for (const LinearGroup& g : groups) {
        if (std::max({g.end_a, g.centre, g.end_b}) >= q.size()) continue;
        const Point& a = q[g.end_a];
        const Point& b = q[g.end_b];
        const float la = steric_length(steric_sub(q[g.centre], a)), lb = steric_length(steric_sub(q[g.centre], b));
        // Both lengths are used as divisors or ratios below, so a group with a collapsed bond is
        // skipped.
        if (!(la > 0.000001f) || !(lb > 0.000001f)) continue;
        if (movable_atom(depths, g.centre)) {
            // The point of the line a-b that divides it as the two bonds do.
            Point target = a;
            // With bonds of 1.0 to a and 1.5 to b the target lies 0.4 of the way from a to b, so
            // both bonds are stretched or shortened in the same proportion.
            add_scaled(target, steric_sub(b, a), la / (la + lb));
            move_toward(q[g.centre], target);
            continue;
        }
        // The centre is held: a movable end goes back onto the line the other bond gives.
        const bool mb = movable_atom(depths, g.end_b);
        if (!mb && !movable_atom(depths, g.end_a)) continue;
        // If both ends can move, end_b is the one turned and end_a defines the line.
        const std::size_t moving = mb ? g.end_b : g.end_a, fixed = mb ? g.end_a : g.end_b;
        const float l_moving = mb ? lb : la, l_fixed = mb ? la : lb;
        const Point& c = q[g.centre];
        Point target = c;
        // Continues the line from the fixed end through the centre by the moving end's bond
        // length.
        add_scaled(target, steric_sub(c, q[fixed]), l_moving / l_fixed);
        move_toward(q[moving], target);
        // A turn about the centre: the end keeps its bond length.
        const Point r = steric_sub(q[moving], c);
        const float lr = steric_length(r);
        // The limited straight step cuts across the arc and would change the bond, so the end is
        // put back at its earlier distance l_moving from the centre.
        if (lr > 0.000001f) q[moving] = {c[0] + r[0] * l_moving / lr, c[1] + r[1] * l_moving / lr, c[2] + r[2] * l_moving / lr};
    }
}

// Returns the number of groups found, not the number that needed correction. With none it returns
// before touching any position.
std::size_t straighten_output_linear_groups(vorn_structure::PackOutput& output) {
    const std::vector<LinearGroup> groups = linear_groups_of(output);
    if (groups.empty()) return 0;
    std::vector<Point> x;
    x.reserve(output.atoms.size());
    for (const auto& a : output.atoms) x.push_back(a.position);
    // Lengths are recorded before the first move, so all rounds restore toward the input bonds and
    // not toward drifted ones.
    const std::vector<BondRestraint> restraints = restraints_from(output.bonds, x);
    // Depth 0 for each atom makes the whole structure movable.
    const ShellDepths all(x.size(), std::uint64_t{0});
    // Small steps, each followed by the bond restoration, so that neighbours follow the group.
    for (int round = 0; round < 64; ++round) {
        straighten_linear_groups(x, groups, all, 0.05f);
        restore_targeted_steric_bonds(x, restraints, all, 0.05f);
    }
    for (std::size_t i = 0; i < x.size(); ++i) output.atoms[i].position = x[i];
    return groups.size();
}

// Works in up to three stages on a copy x, each with a gradient descent followed by direct pushes,
// then a final polish for small leftovers. The new positions go into `output` only at the end, and
// an early return leaves it untouched. The order matters: each stage starts from the positions the
// previous one accepted.
contract::RelaxReport relax_targeted_steric(vorn_structure::PackOutput& output, const contract::RelaxSpec& settings,
                                            const std::optional<std::string>& raw_coordinates) {
    const std::size_t n = output.atoms.size();
    const std::uint64_t steps = settings.steps.value_or(64);
    const float clash = settings.clash_scale.value_or(0.9f);
    // A requested scale of zero or below becomes 0.05, so steps cannot vanish or reverse.
    const float s = settings.step_scale ? std::max(*settings.step_scale, 0.05f) : 0.25f;
    std::vector<Point> p0;
    p0.reserve(n);
    for (const auto& a : output.atoms) p0.push_back(a.position);
    const RelaxTopologyContext ctx = build_relax_topology_context(n, output.bonds);
    const auto stats = [&](const std::vector<Point>& x, bool keep) {
        return collect_overlap_stats(output.atoms, x, ctx, clash, keep);
    };
    const OverlapStats initial = stats(p0, true);

    contract::RelaxReport r;
    r.mode = "targeted_steric";
    r.raw_coordinates = raw_coordinates;
    r.movable_atom_count = 0;
    r.steps_requested = steps;
    r.initial_max_clash = initial.max_overlap_angstrom;
    r.initial_overlap_pairs = initial.overlap_pairs;
    if (n == 0 || steps == 0 || initial.overlap_pairs == 0) {
        r.final_max_clash = r.initial_max_clash;
        r.final_overlap_pairs = r.initial_overlap_pairs;
        return r;
    }

    // Straight groups have no angle term here: every move is followed by a step back toward their
    // line, or the pushes would bend them freely about their bonds.
    const std::vector<LinearGroup> linear = linear_groups_of(output);
    std::vector<Point> x = p0;
    std::uint64_t total = 0, largest = 0;
    // The later stages get at least 16 steps even for a small request: 64 gives 32, but 10 gives
    // 16.
    const std::uint64_t half = std::max<std::uint64_t>(steps / 2, 16);
    // Pairs of shell depth and descent budget. Each later stage frees atoms one bond farther from
    // the clashes.
    const std::array<std::pair<std::uint64_t, std::uint64_t>, 3> stages{{{2, steps}, {3, half}, {4, half}}};
    bool cleared = false;
    for (const auto& [depth, budget] : stages) {
        OverlapStats cur = stats(x, true);
        if (cur.pairs.empty()) {
            cleared = true;
            break;
        }
        // e is 0, 1, 2 over the stages. The clash weight wp rises 3.0, 3.6, 4.2 while the anchor
        // weight wa falls 1.0, 0.7, 0.5. With s = 0.25 the descent cap cs is 0.035, 0.0455, 0.056
        // and the push cap cp about 0.044, 0.064, 0.087.
        const float e = static_cast<float>(depth > 2 ? depth - 2 : 0);
        const float wp = 3.0f * (1.0f + 0.2f * e);
        const float wa = depth == 2 ? 1.0f : (depth == 3 ? 0.7f : 0.5f);
        const float gs = 0.18f * s * (1.0f + 0.2f * e);
        const float cs = 0.14f * s * (1.0f + 0.3f * e);
        const float cp = (1.25f + 0.15f * e) * cs;
        // A third of the budget within 8 to 32: 64 gives 21, 32 gives 10.
        const std::uint64_t push_budget = std::clamp<std::uint64_t>(budget / 3, 8, 32);

        const Shell shell = shell_for(cur, ctx, n, depth);
        // Anchors and bond targets are taken afresh from the current positions, so movement
        // accepted earlier is no longer penalised. Values of f are therefore comparable only
        // within one stage.
        const std::vector<Point> anchors = x;
        const std::vector<BondRestraint> restraints = restraints_from(output.bonds, anchors);
        const auto objective = [&](const OverlapStats& st, const std::vector<Point>& pos) {
            return targeted_steric_objective(st.pairs, pos, anchors, wp, wa, shell.depths, shell.movable, restraints);
        };
        float f = objective(cur, x);

        std::uint64_t accepted = 0;
        std::vector<Point> g(n), q;
        while (accepted < budget && !cur.pairs.empty()) {
            quor_core::poll_cancel();
            std::fill(g.begin(), g.end(), Point{0, 0, 0});
            for (const OverlapPair& p : cur.pairs) {
                const Point u = pair_direction(p, x);
                // Derivative of (wp/2)·overlap² for an overlap that shrinks one for one as the
                // distance grows. It is negative along u, so the downhill step moves i away from
                // j.
                const float k = -p.overlap_angstrom * wp;
                if (movable_atom(shell.depths, p.i)) add_scaled(g[p.i], u, k);
                if (movable_atom(shell.depths, p.j)) add_scaled(g[p.j], u, -k);
            }
            for (const BondRestraint& b : restraints) {
                const bool mi = movable_atom(shell.depths, b.i), mj = movable_atom(shell.depths, b.j);
                if (!mi && !mj) continue;
                const Point d = steric_sub(x[b.i], x[b.j]);
                const float l = std::max(steric_length(d), 0.000001f);
                // d is not normalised, hence the division by l: the product is 4·error along the
                // unit bond vector, matching 2·error² in the objective.
                const float k = 4.0f * (l - b.target_angstrom) / l;
                if (mi) add_scaled(g[b.i], d, k);
                if (mj) add_scaled(g[b.j], d, -k);
            }
            for (std::size_t k : shell.movable)
                add_scaled(g[k], steric_sub(x[k], anchors[k]), 2.0f * anchor_factor(shell.depths, k) * wa);

            float sigma = 1.0f;
            bool ok = false;
            // Backtracking: each trial starts again from x and halves both the step and its cap,
            // from 1 down to 1/128. The gradient is not recomputed, as x has not changed.
            for (int trial = 0; trial < 8; ++trial) {
                q = x;
                for (std::size_t k : shell.movable) {
                    Point delta{-gs * sigma * g[k][0], -gs * sigma * g[k][1], -gs * sigma * g[k][2]};
                    const float l = steric_length(delta);
                    const float cap = cs * sigma;
                    if (l > 1e-8f && l > cap) delta = {delta[0] * cap / l, delta[1] * cap / l, delta[2] * cap / l};
                    add_scaled(q[k], delta, 1.0f);
                }
                // Straightening comes before scoring, so the objective judges exactly the
                // positions that would be kept.
                straighten_linear_groups(q, linear, shell.depths, cs * sigma);
                OverlapStats next = stats(q, true);
                const float fn = objective(next, q);
                // A step must lower f by more than 1e-5, except that one which clears all overlaps
                // is taken even if bond or anchor penalties rise.
                if (f > fn + 0.00001f || next.pairs.empty()) {
                    x.swap(q);
                    cur = std::move(next);
                    f = fn;
                    ++accepted;
                    ok = true;
                    break;
                }
                sigma /= 2;
            }
            // No trial helped, so descent from here would repeat itself; the stage goes on to the
            // pushes.
            if (!ok) break;
        }

        // Pushes act on the pairs directly and may get past a point where the descent stalled.
        // There is no step halving: the first push that fails the same acceptance test ends the
        // phase and is discarded.
        std::uint64_t pushes = 0;
        while (pushes < push_budget && !cur.pairs.empty()) {
            quor_core::poll_cancel();
            q = x;
            const auto push = push_vectors(cur, x, shell.depths, [&](float ov) {
                // Slightly more than half the overlap per push: 0.04 gives 0.023. The 0.001 keeps
                // tiny overlaps from being approached ever more slowly.
                const float a = std::min(0.55f * ov + 0.001f, cp);
                return std::isnan(a) ? 0.55f * ov + 0.001f : a;
            });
            apply_capped(q, push, shell.movable, cp);
            straighten_linear_groups(q, linear, shell.depths, cp / 2);
            // Bond restoration comes last, after straightening, and both are limited to half the
            // push cap so that they do not simply undo the push.
            restore_targeted_steric_bonds(q, restraints, shell.depths, cp / 2);
            OverlapStats next = stats(q, true);
            const float fn = objective(next, q);
            if (!(f > fn + 0.00001f || next.pairs.empty())) break;
            x.swap(q);
            cur = std::move(next);
            f = fn;
            ++pushes;
        }
        largest = std::max<std::uint64_t>(largest, shell.movable.size());
        steric_add_sat(total, accepted);
        steric_add_sat(total, pushes);
    }

    // The flag is set only by the check at the start of a stage. Overlaps cleared during the last
    // stage leave it false, and the fresh statistics then find no pairs.
    if (!cleared) {
        OverlapStats cur = stats(x, true);
        // The polish is meant for residues of at most 0.02; larger clashes stay as the stages left
        // them.
        if (!cur.pairs.empty() && cur.max_overlap_angstrom <= 0.02f) {
            const Shell shell = shell_for(cur, ctx, n, 4);
            const std::vector<BondRestraint> restraints = restraints_from(output.bonds, x);
            std::uint64_t improving = 0;
            for (int it = 0; it < 16; ++it) {
                // A largest overlap of 0.02 gives a cap of 0.03. The 0.08 ceiling matters if that
                // overlap grows, which the test below allows when the pair count drops.
                const float cap = std::min(std::max(cur.max_overlap_angstrom + 0.01f, 0.01f), 0.08f);
                std::vector<Point> q = x;
                const auto push = push_vectors(cur, x, shell.depths,
                                               [&](float ov) { return std::min(0.75f * ov + 0.0025f, cap); });
                apply_capped(q, push, shell.movable, cap);
                straighten_linear_groups(q, linear, shell.depths, 0.35f * cap);
                restore_targeted_steric_bonds(q, restraints, shell.depths, 0.35f * cap);
                OverlapStats next = stats(q, true);
                // Fewer pairs wins outright, even with a larger worst overlap; at an equal count
                // the worst one must shrink by more than 1e-5. The weighted objective plays no
                // part here.
                const bool better = next.overlap_pairs < cur.overlap_pairs ||
                                    (next.overlap_pairs == cur.overlap_pairs &&
                                     cur.max_overlap_angstrom - next.max_overlap_angstrom > 0.00001f);
                if (!better) break;
                x.swap(q);
                cur = std::move(next);
                ++improving;
            }
            steric_add_sat(total, improving);
            largest = std::max<std::uint64_t>(largest, shell.movable.size());
        }
    }

    for (std::size_t i = 0; i < n; ++i) output.atoms[i].position = x[i];
    const OverlapStats final_stats = stats(x, false);
    float sum = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // Displacement is measured from the input positions, not from a stage's anchors, and the
        // mean covers held atoms too: one atom in 100 moved by 0.5 gives an rms of 0.05.
        const float d = steric_length(steric_sub(x[i], p0[i]));
        sum += d * d;
        worst = std::max(worst, d);
    }
    // Counts accepted descent steps, pushes and polish rounds of all stages, so it can exceed
    // steps_requested.
    r.steps_executed = total;
    r.final_max_clash = final_stats.max_overlap_angstrom;
    r.final_overlap_pairs = final_stats.overlap_pairs;
    // The largest single shell, not the number of different atoms moved over all stages.
    r.movable_atom_count = largest;
    r.rms_displacement = std::sqrt(sum / static_cast<float>(std::max<std::size_t>(n, 1)));
    r.max_atom_displacement_angstrom = worst;
    return r;
}

}  // namespace vorn_build::polymer
