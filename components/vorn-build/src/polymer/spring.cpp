// Graph-spring relaxation.

#include "vorn_build/polymer/spring.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "polymer/cells.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/spatial_hash.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/math.hpp"

namespace vorn_build::polymer {

namespace {

using V = std::array<float, 3>;

// Translates the listed atoms by one shared vector, so bond lengths and angles inside a residue
// survive the move; a negative factor moves them the opposite way.
void move_residue(std::vector<vorn_structure::AtomRecord>& atoms, const std::vector<std::size_t>& list, const V& by,
                  float f) {
    for (std::size_t a : list)
        for (int k = 0; k < 3; ++k) atoms[a].position[k] += by[k] * f;
}

// Residue numbers are one-based, so 1 maps to slot 0 and 5 to slot 4. Values below 1 also land in
// slot 0 instead of wrapping to a huge unsigned index.
std::size_t residue_index(const vorn_structure::AtomRecord& a) noexcept {
    return static_cast<std::size_t>(std::max(a.resid, 1) - 1);
}

}  // namespace

// Pulls spring lengths back to their targets by moving whole residues. Each correction is applied
// at once, so later springs in the pass see it; correcting one spring can disturb another that
// shares a residue, which is why several passes are run.
void restore_graph_edge_targets(std::vector<vorn_structure::AtomRecord>& atoms,
                                const std::vector<std::vector<std::size_t>>& residues,
                                const std::vector<GraphEdgeSpring>& springs, std::size_t root, std::uint64_t passes) {
    if (springs.empty()) return;
    // Static, so the lambda can return a reference to it for a residue out of range; such a
    // residue then moves nothing.
    static const std::vector<std::size_t> kNone;
    const auto list = [&](std::size_t r) -> const std::vector<std::size_t>& {
        return r < residues.size() ? residues[r] : kNone;
    };
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        for (const GraphEdgeSpring& s : springs) {
            const V d = quor_core::sub(atoms[s.atom_b].position, atoms[s.atom_a].position);
            const float l = std::max(quor_core::norm(d), 0.000001f);
            const float e = l - s.target_angstrom;
            // The negated test also skips a NaN stretch, which would otherwise spread to both
            // residues.
            if (!(std::fabs(e) > 0.001f)) continue;
            // The correction points from atom a to atom b and is as long as the error. With length
            // 2.0 and target 1.5 it measures 0.5: two free residues each close 0.25, while beside
            // the root the free one closes all 0.5.
            const V c{d[0] * e / l, d[1] * e / l, d[2] * e / l};
            const bool a_root = s.residue_a == root, b_root = s.residue_b == root;
            if (!a_root && !b_root) {
                move_residue(atoms, list(s.residue_a), c, 0.5f);
                move_residue(atoms, list(s.residue_b), c, -0.5f);
            } else if (b_root && !a_root) {
                move_residue(atoms, list(s.residue_a), c, 1.0f);
            } else if (a_root && !b_root) {
                move_residue(atoms, list(s.residue_b), c, -1.0f);
            }
        }
    }
}

contract::RelaxSpec graph_spring_followup_spec(const contract::RelaxSpec& settings) {
    contract::RelaxSpec f;
    f.mode = "targeted_steric";
    // A request for 10 steps becomes 24 and one for 500 becomes 128; with no request the count is
    // 64.
    f.steps = settings.steps ? std::clamp<std::uint64_t>(*settings.steps, 24, 128) : 64;
    f.step_scale = std::clamp(settings.step_scale.value_or(0.25f), 0.2f, 0.5f);
    f.clash_scale = settings.clash_scale.value_or(0.9f);
    return f;
}

// Moves residues as rigid bodies under spring pulls and contact pushes, editing the atoms in
// place. Each step sums both forces from the same positions, moves the residues, recentres,
// restores spring lengths if the graph has no cycle, then measures the remaining overlap to decide
// whether to stop.
contract::RelaxReport relax_graph_springs(vorn_structure::PackOutput& output, const GraphSpringPlan& plan,
                                          const contract::RelaxSpec& settings,
                                          const std::optional<std::string>& raw_coordinates, float centroid_step) {
    auto& atoms = output.atoms;
    const std::size_t n = atoms.size();
    const std::uint64_t steps = settings.steps.value_or(64);
    const float step_scale = settings.step_scale.value_or(0.25f);
    const float clash = settings.clash_scale.value_or(0.9f);
    std::vector<V> p0;
    p0.reserve(n);
    for (const auto& a : atoms) p0.push_back(a.position);
    const RelaxTopologyContext ctx = build_relax_topology_context(n, output.bonds);
    // Uses the same context and clash scale as the final measurement, so the two sets of figures
    // in the report can be compared.
    const OverlapStats initial = collect_overlap_stats(atoms, p0, ctx, clash, false);

    contract::RelaxReport r;
    r.mode = "graph_spring";
    r.raw_coordinates = raw_coordinates;
    r.steps_requested = steps;
    r.initial_max_clash = initial.max_overlap_angstrom;
    r.initial_overlap_pairs = initial.overlap_pairs;
    // Leaves before the centroid and RMS divisions by the atom count. Nothing has moved, so the
    // final figures equal the initial ones.
    if (n == 0 || steps == 0) {
        r.final_max_clash = r.initial_max_clash;
        r.final_overlap_pairs = r.initial_overlap_pairs;
        return r;
    }

    // Sized by the highest residue number, so gaps in the numbering become empty slots that later
    // code has to skip.
    std::size_t residue_count = 0;
    for (const auto& a : atoms) residue_count = std::max(residue_count, residue_index(a) + 1);
    std::vector<std::vector<std::size_t>> residues(residue_count);
    for (std::size_t i = 0; i < n; ++i) residues[residue_index(atoms[i])].push_back(i);
    const std::size_t root = plan.root;
    V centre{0, 0, 0};
    for (const V& p : p0)
        for (int k = 0; k < 3; ++k) centre[k] += p[k];
    for (int k = 0; k < 3; ++k) centre[k] /= static_cast<float>(n);

    // Picks the earliest matching atom in the residue, ignoring surrounding white space in both
    // names. The residue must already be range checked.
    const auto first_named = [&](std::size_t residue, const std::string& name) -> std::optional<std::size_t> {
        const std::string_view wanted = quor_core::trim_white_space(name);
        for (std::size_t a : residues[residue])
            if (quor_core::trim_white_space(atoms[a].name) == wanted) return a;
        return std::nullopt;
    };
    const float longest = std::max(centroid_step, 1.5f);
    std::vector<GraphEdgeSpring> springs;
    for (const GraphEdgeSpec& e : plan.edges) {
        const std::size_t a = e.parent, b = e.child;
        // Must come before the name lookups, which index the residue table unchecked. An edge
        // whose residue or attachment atom can't be found gets no spring.
        if (a >= residue_count || b >= residue_count || residues[a].empty() || residues[b].empty()) continue;
        const auto atom_a = first_named(a, e.parent_attach_atom);
        if (!atom_a) continue;
        const auto atom_b = first_named(b, e.child_attach_atom);
        if (!atom_b) continue;
        const float current = quor_core::norm(quor_core::sub(atoms[*atom_b].position, atoms[*atom_a].position));
        // The target is the current length held between 0.9 and the longest allowed. With a
        // centroid step of 4.0, a length of 6.2 gets target 4.0, 0.5 gets 0.9, and 3.0 stays, so
        // that spring starts at rest.
        springs.push_back({a, b, *atom_a, *atom_b, std::min(std::max(current, 0.9f), longest)});
    }

    std::vector<float> radius(n);
    for (std::size_t i = 0; i < n; ++i) radius[i] = atom_vdw_radius(atoms[i].element);
    std::set<std::pair<std::size_t, std::size_t>> bonded;
    // Pairs are stored smaller index first, matching the lookup below, where i is less than j.
    for (const auto& [a, b] : output.bonds) bonded.emplace(std::min(a, b), std::max(a, b));
    // A clash scale of 0.9 gives a cell of 3.24; the floor keeps a tiny scale from shrinking the
    // cell towards zero.
    const float cell = std::max(2.0f * 1.8f * clash, 1.0f);
    // The hash holds positions as they were when built, so it is rebuilt after atoms move: once
    // for the pushes and once for the overlap check.
    const auto hash_of = [&] {
        auto h = quor_core::SpatialHash::with_capacity(2 * n, cell);
        for (std::size_t i = 0; i < n; ++i) h.insert(i, atoms[i].position);
        return h;
    };

    std::uint64_t k = 0;
    std::vector<V> move(residue_count);
    while (k < steps) {
        quor_core::poll_cancel();
        std::fill(move.begin(), move.end(), V{0, 0, 0});
        for (const GraphEdgeSpring& s : springs) {
            const V d = quor_core::sub(atoms[s.atom_b].position, atoms[s.atom_a].position);
            const float l = std::max(quor_core::norm(d), 0.0001f);
            // Positive when stretched, drawing the two residues together, and negative when
            // compressed, driving them apart.
            const float m = 0.18f * (l - s.target_angstrom);
            for (int c = 0; c < 3; ++c) {
                move[s.residue_a][c] += m * d[c] / l;
                move[s.residue_b][c] -= m * d[c] / l;
            }
        }
        // Counted before the convergence test, so a run that settles in its first step reports one
        // step.
        ++k;
        {
            const auto hash = hash_of();
            for (std::size_t i = 0; i < n; ++i) {
                detail::for_each_neighbor(hash, atoms[i].position, [&](std::size_t j) {
                    // Taking j above i handles a pair once. Atoms of one residue are skipped
                    // because a rigid move can't change their distance.
                    if (j <= i || atoms[j].resid == atoms[i].resid) return;
                    const float reach = (radius[i] + radius[j]) * clash;
                    const V d = quor_core::sub(atoms[j].position, atoms[i].position);
                    const float l = std::max(quor_core::norm(d), 0.0001f);
                    if (!(reach > l)) return;
                    // With a reach of 3.0 and a distance of 2.5, each residue collects 0.06 away
                    // from the other, before step scaling.
                    const float push = 0.12f * (reach - l);
                    for (int c = 0; c < 3; ++c) {
                        move[residue_index(atoms[i])][c] -= push * d[c] / l;
                        move[residue_index(atoms[j])][c] += push * d[c] / l;
                    }
                });
            }
        }
        for (std::size_t res = 0; res < residue_count; ++res) {
            if (res == root || residues[res].empty()) continue;
            // Dividing by the atom count keeps a large residue with many contacts from leaping: a
            // summed move of 0.4 over 10 atoms at scale 0.25 shifts it by 0.01.
            move_residue(atoms, residues[res], move[res], step_scale / static_cast<float>(residues[res].size()));
        }
        // Returns the centroid to its starting place. The shift is the same for all atoms, root
        // included, so distances don't change.
        V now{0, 0, 0};
        for (const auto& a : atoms)
            for (int c = 0; c < 3; ++c) now[c] += a.position[c];
        V shift;
        for (int c = 0; c < 3; ++c) shift[c] = now[c] / static_cast<float>(n) - centre[c];
        for (auto& a : atoms)
            for (int c = 0; c < 3; ++c) a.position[c] -= shift[c];
        // Without cycles the edge lengths can all be met together by translating residues; around
        // a cycle the corrections could fight each other, so there the soft pulls act alone.
        if (!plan.has_cycle) restore_graph_edge_targets(atoms, residues, springs, root, 4);

        float worst = 0.0f;
        const auto hash = hash_of();
        for (std::size_t i = 0; i < n; ++i) {
            detail::for_each_neighbor(hash, atoms[i].position, [&](std::size_t j) {
                // Bonded pairs sit well inside contact distance, so counting them would keep the
                // worst overlap above the stopping limit.
                if (j <= i || atoms[j].resid == atoms[i].resid || bonded.contains({i, j})) return;
                const float depth =
                    (radius[i] + radius[j]) * clash - quor_core::norm(quor_core::sub(atoms[j].position, atoms[i].position));
                if (depth > worst) worst = depth;
            });
        }
        if (worst <= 0.01f) break;
    }
    // Runs more passes than the restore inside the loop, and before the final statistics, so the
    // report describes the coordinates actually left in the output.
    if (!plan.has_cycle) restore_graph_edge_targets(atoms, residues, springs, root, 24);

    std::vector<V> now;
    now.reserve(n);
    for (const auto& a : atoms) now.push_back(a.position);
    const OverlapStats final_stats = collect_overlap_stats(atoms, now, ctx, clash, false);
    float sum = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // Measured from the positions saved on entry, so it is net displacement, not the path
        // travelled.
        const float d = quor_core::norm(quor_core::sub(now[i], p0[i]));
        sum += d * d;
        worst = std::max(worst, d);
    }
    r.steps_executed = k;
    r.final_max_clash = final_stats.max_overlap_angstrom;
    r.final_overlap_pairs = final_stats.overlap_pairs;
    r.rms_displacement = std::sqrt(sum / static_cast<float>(n));
    r.max_atom_displacement_angstrom = worst;
    return r;
}

}  // namespace vorn_build::polymer
