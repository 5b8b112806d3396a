// Backbone stereocentres: finding them, choosing their senses and restoring them.

#include "vorn_build/polymer/stereo.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "quor_core/chacha.hpp"
#include "quor_core/elements.hpp"
#include "vorn_build/polymer/chem.hpp"

namespace vorn_build::polymer {

namespace {

using StereoV = std::array<double, 3>;

StereoV at(const vorn_structure::PackOutput& out, std::size_t i) {
    const auto& p = out.atoms[i].position;
    return {p[0], p[1], p[2]};
}
StereoV stereo_sub(const StereoV& a, const StereoV& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double stereo_dot(const StereoV& a, const StereoV& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
StereoV stereo_cross(const StereoV& a, const StereoV& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

bool is_hydrogen(const vorn_structure::AtomRecord& a) {
    const auto element = quor_core::normalize_element(a.element);
    return element && *element == "H";
}

// Shortest path from `from` to `to` through the atoms of one residue; empty when there is none.
std::vector<std::size_t> residue_path(std::size_t from, std::size_t to, const std::unordered_set<std::size_t>& residue,
                                      const std::vector<std::vector<std::size_t>>& adjacency) {
    std::unordered_map<std::size_t, std::size_t> came;
    came.emplace(from, from);
    std::deque<std::size_t> queue{from};
    while (!queue.empty() && !came.contains(to)) {
        const std::size_t a = queue.front();
        queue.pop_front();
        for (std::size_t b : adjacency[a])
            if (residue.contains(b) && came.emplace(b, a).second) queue.push_back(b);
    }
    if (!came.contains(to)) return {};
    std::vector<std::size_t> path{to};
    while (path.back() != from) path.push_back(came.at(path.back()));
    std::reverse(path.begin(), path.end());
    return path;
}

// The side group behind `root` (root included, the centre `x` not): everything reached from it
// without passing the centre. False when it leaves the residue or meets the backbone, where
// mirroring it would tear bonds.
bool closed_side_branch(std::size_t x, std::size_t root, std::size_t prev, std::size_t next,
                        const std::unordered_set<std::size_t>& residue, const std::vector<std::vector<std::size_t>>& adjacency,
                        std::vector<std::size_t>& branch) {
    if (!residue.contains(root)) return false;
    std::unordered_set<std::size_t> seen{x, root};
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
        const std::size_t a = stack.back();
        stack.pop_back();
        for (std::size_t b : adjacency[a]) {
            if (seen.contains(b)) continue;
            if (!residue.contains(b) || b == prev || b == next) return false;
            seen.insert(b);
            stack.push_back(b);
        }
    }
    seen.erase(x);
    branch.assign(seen.begin(), seen.end());
    return true;
}

// What tells two side groups apart, comparable between the two: their size, their elements in
// order, then their bonded structure. The structure is compared by colour refinement run over
// both groups at once: each atom starts from its element, its bond count and whether it is the
// group's root (the atom bonded to the centre), and each round recolours it by its colour and the
// sorted colours of its neighbours in the group, colours numbered by the sorted order of what
// they stand for. Groups of one formula but different structure (the ester and the
// carboxymethyl of poly(1-methyl itaconate)) end with different colour lists; truly alike groups
// (gem-dimethyl) with equal ones.
using BranchKey = std::tuple<std::size_t, std::vector<std::string>, std::vector<std::size_t>>;

std::pair<BranchKey, BranchKey> branch_keys(const vorn_structure::PackOutput& out, const Adjacency& adjacency,
                                            const std::array<std::size_t, 2>& roots,
                                            const std::array<const std::vector<std::size_t>*, 2>& branches) {
    std::array<std::vector<std::string>, 2> elements;
    // Atoms of both groups in one list; `slot` maps an atom to its place there (the groups never
    // share an atom: each is closed on the far side of the centre).
    std::vector<std::size_t> atoms;
    std::vector<std::size_t> group;
    for (std::size_t g = 0; g < 2; ++g)
        for (std::size_t i : *branches[g]) {
            const auto e = quor_core::normalize_element(out.atoms[i].element);
            elements[g].push_back(e ? std::string(*e) : out.atoms[i].element);
            atoms.push_back(i);
            group.push_back(g);
        }
    for (auto& e : elements) std::sort(e.begin(), e.end());
    std::unordered_map<std::size_t, std::size_t> slot;
    for (std::size_t k = 0; k < atoms.size(); ++k) slot.emplace(atoms[k], k);
    // Neighbours of each atom within its own group.
    std::vector<std::vector<std::size_t>> inside(atoms.size());
    for (std::size_t k = 0; k < atoms.size(); ++k)
        for (std::size_t b : adjacency[atoms[k]])
            if (const auto it = slot.find(b); it != slot.end() && group[it->second] == group[k]) inside[k].push_back(it->second);

    using Signature = std::tuple<std::size_t, std::vector<std::size_t>>;
    const auto renumber = [](const std::vector<Signature>& sig) {
        std::vector<Signature> distinct(sig);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<std::size_t> colour(sig.size());
        for (std::size_t k = 0; k < sig.size(); ++k)
            colour[k] = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), sig[k]) - distinct.begin());
        return std::pair{colour, distinct.size()};
    };
    // Start: (root, element, bond count), numbered through the element's text order.
    std::vector<std::tuple<bool, std::string, std::size_t>> start;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        const std::size_t g = group[k];
        const auto e = quor_core::normalize_element(out.atoms[atoms[k]].element);
        start.emplace_back(atoms[k] == roots[g], e ? std::string(*e) : out.atoms[atoms[k]].element,
                           adjacency[atoms[k]].size());
    }
    std::vector<std::tuple<bool, std::string, std::size_t>> starts(start);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<std::size_t> colour(atoms.size());
    for (std::size_t k = 0; k < atoms.size(); ++k)
        colour[k] = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), start[k]) - starts.begin());
    std::size_t classes = starts.size();
    // Each round splits classes or ends the refinement; no more rounds than atoms are needed.
    for (std::size_t round = 0; round < atoms.size(); ++round) {
        std::vector<Signature> sig;
        for (std::size_t k = 0; k < atoms.size(); ++k) {
            std::vector<std::size_t> around;
            for (std::size_t m : inside[k]) around.push_back(colour[m]);
            std::sort(around.begin(), around.end());
            sig.emplace_back(colour[k], std::move(around));
        }
        auto [next, count] = renumber(sig);
        colour = std::move(next);
        if (count == classes) break;
        classes = count;
    }
    std::array<std::vector<std::size_t>, 2> colours;
    for (std::size_t k = 0; k < atoms.size(); ++k) colours[group[k]].push_back(colour[k]);
    for (auto& c : colours) std::sort(c.begin(), c.end());
    return {BranchKey{branches[0]->size(), std::move(elements[0]), std::move(colours[0])},
            BranchKey{branches[1]->size(), std::move(elements[1]), std::move(colours[1])}};
}

}  // namespace

int stereo_sense(const vorn_structure::PackOutput& out, const StereoCentre& c) {
    const StereoV p = at(out, c.prev);
    const double v = stereo_dot(stereo_sub(at(out, c.next), p), stereo_cross(stereo_sub(at(out, c.substituent), p), stereo_sub(at(out, c.hydrogen), p)));
    return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0);
}

std::vector<StereoCentre> backbone_stereo_centres(const vorn_structure::PackOutput& out,
                                                  const std::vector<std::vector<std::size_t>>& node_atoms,
                                                  const std::vector<GraphEdgeSpec>& edges,
                                                  const std::vector<std::optional<std::size_t>>& parent_attach,
                                                  const std::vector<std::optional<std::size_t>>& child_attach,
                                                  std::vector<std::size_t>* unset) {
    const std::size_t n_atoms = out.atoms.size();
    const Adjacency adjacency = rebuild_bond_adjacency(n_atoms, out.bonds);
    // First incoming and first outgoing junction of every node, as (own atom, atom across).
    const std::size_t n = node_atoms.size();
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> head(n), tail(n);
    for (std::size_t e = 0; e < edges.size(); ++e) {
        if (!parent_attach[e] || !child_attach[e]) continue;
        const std::size_t p = edges[e].parent, c = edges[e].child;
        if (p < n && !tail[p]) tail[p] = std::pair{*parent_attach[e], *child_attach[e]};
        if (c < n && !head[c]) head[c] = std::pair{*child_attach[e], *parent_attach[e]};
    }
    std::vector<StereoCentre> centres;
    for (std::size_t w = 0; w < n; ++w) {
        if (!head[w] || !tail[w]) continue;
        const std::unordered_set<std::size_t> residue(node_atoms[w].begin(), node_atoms[w].end());
        const std::vector<std::size_t> path = residue_path(head[w]->first, tail[w]->first, residue, adjacency);
        for (std::size_t k = 0; k < path.size(); ++k) {
            const std::size_t x = path[k];
            if (adjacency[x].size() != 4) continue;
            StereoCentre c;
            c.centre = x;
            c.prev = k == 0 ? head[w]->second : path[k - 1];
            c.next = k + 1 == path.size() ? tail[w]->second : path[k + 1];
            std::vector<std::size_t> others;
            for (std::size_t b : adjacency[x])
                if (b != c.prev && b != c.next) others.push_back(b);
            if (others.size() != 2) continue;
            const bool h0 = is_hydrogen(out.atoms[others[0]]), h1 = is_hydrogen(out.atoms[others[1]]);
            if (h0 && h1) continue;
            std::vector<std::size_t> branch0, branch1;
            if (!closed_side_branch(x, others[0], c.prev, c.next, residue, adjacency, branch0) ||
                !closed_side_branch(x, others[1], c.prev, c.next, residue, adjacency, branch1)) {
                // Two different neighbours beside the backbone make a centre even when a side group
                // runs back into the chain; it keeps whatever sense the placed copy gives it.
                if (unset && others[0] != others[1]) unset->push_back(x);
                continue;
            }
            if (h0 != h1) {
                // CH(R): the hydrogen is the second side atom.
                c.hydrogen = h0 ? others[0] : others[1];
                c.substituent = h0 ? others[1] : others[0];
            } else {
                // C(R)(R'), as in poly(methyl methacrylate): the smaller side group stands where a
                // hydrogen would. Two alike side groups (gem-dimethyl) make no stereocentre.
                const auto [k0, k1] = branch_keys(out, adjacency, {others[0], others[1]}, {&branch0, &branch1});
                if (k0 == k1) continue;
                c.hydrogen = k0 < k1 ? others[0] : others[1];
                c.substituent = k0 < k1 ? others[1] : others[0];
            }
            c.mirrored = branch0;
            c.mirrored.insert(c.mirrored.end(), branch1.begin(), branch1.end());
            std::sort(c.mirrored.begin(), c.mirrored.end());
            c.sense = stereo_sense(out, c);
            if (c.sense == 0) c.sense = 1;
            centres.push_back(std::move(c));
        }
    }
    return centres;
}

std::vector<StereoCentre> held_stereo_centres(const vorn_structure::PackOutput& out,
                                              const std::vector<std::vector<std::size_t>>& node_atoms,
                                              const std::vector<StereoCentre>& backbone) {
    const Adjacency adjacency = rebuild_bond_adjacency(out.atoms.size(), out.bonds);
    std::unordered_set<std::size_t> taken;
    for (const StereoCentre& c : backbone) taken.insert(c.centre);
    std::vector<StereoCentre> centres;
    for (const auto& atoms : node_atoms) {
        const std::unordered_set<std::size_t> residue(atoms.begin(), atoms.end());
        for (std::size_t x : atoms) {
            if (x >= adjacency.size() || adjacency[x].size() != 4 || taken.contains(x)) continue;
            const auto& around = adjacency[x];
            if (std::any_of(around.begin(), around.end(), [&](std::size_t b) { return b >= out.atoms.size(); })) continue;
            if (std::count_if(around.begin(), around.end(), [&](std::size_t b) { return is_hydrogen(out.atoms[b]); }) > 1)
                continue;
            // The branch behind each neighbour, when it stays inside the residue and meets no other
            // neighbour of the centre: only such closed branches can be mirrored without tearing a bond.
            std::vector<std::pair<std::size_t, std::size_t>> closed;  // (branch size, neighbour slot)
            std::vector<std::vector<std::size_t>> branch(4);
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t root = around[k];
                if (!residue.contains(root)) continue;
                std::unordered_set<std::size_t> seen{x, root};
                std::vector<std::size_t> stack{root};
                bool ok = true;
                while (!stack.empty() && ok) {
                    const std::size_t a = stack.back();
                    stack.pop_back();
                    for (std::size_t b : adjacency[a]) {
                        if (seen.contains(b)) continue;
                        if (!residue.contains(b) || std::find(around.begin(), around.end(), b) != around.end()) {
                            ok = false;
                            break;
                        }
                        seen.insert(b);
                        stack.push_back(b);
                    }
                }
                if (!ok) continue;
                seen.erase(x);
                branch[k].assign(seen.begin(), seen.end());
                closed.emplace_back(branch[k].size(), k);
            }
            if (closed.size() < 2) continue;
            // The two smallest closed branches are mirrored; the plane holds the other two bonds.
            std::sort(closed.begin(), closed.end());
            const std::size_t m0 = closed[0].second, m1 = closed[1].second;
            StereoCentre c;
            c.centre = x;
            std::vector<std::size_t> fixed;
            for (std::size_t k = 0; k < 4; ++k)
                if (k != m0 && k != m1) fixed.push_back(around[k]);
            c.prev = fixed[0];
            c.next = fixed[1];
            c.substituent = around[m0];
            c.hydrogen = around[m1];
            c.mirrored = branch[m0];
            c.mirrored.insert(c.mirrored.end(), branch[m1].begin(), branch[m1].end());
            std::sort(c.mirrored.begin(), c.mirrored.end());
            c.sense = stereo_sense(out, c);
            if (c.sense == 0) continue;
            centres.push_back(std::move(c));
        }
    }
    return centres;
}

bool stereo_centre_off_sense(const vorn_structure::PackOutput& out, const StereoCentre& c) {
    return std::max({c.centre, c.prev, c.next, c.substituent, c.hydrogen}) < out.atoms.size() &&
           stereo_sense(out, c) != c.sense;
}

std::size_t stereo_centres_off_sense(const vorn_structure::PackOutput& out, const std::vector<StereoCentre>& centres) {
    return static_cast<std::size_t>(
        std::count_if(centres.begin(), centres.end(), [&](const StereoCentre& c) { return stereo_centre_off_sense(out, c); }));
}

void assign_tacticity(std::vector<StereoCentre>& centres, std::string_view tacticity, std::uint64_t seed) {
    if (centres.empty()) return;
    const int first = centres.front().sense;
    if (tacticity == "isotactic" || tacticity == "default" || tacticity == "training") {
        for (auto& c : centres) c.sense = first;
    } else if (tacticity == "syndiotactic") {
        for (std::size_t k = 0; k < centres.size(); ++k) centres[k].sense = k % 2 == 0 ? first : -first;
    } else if (tacticity == "atactic") {
        auto rng = quor_core::ChaChaRng::seed_from_u64(seed ^ kStereoSeedConstant);
        for (auto& c : centres) c.sense = (rng.next_u32() & 1u) ? 1 : -1;
    }
}

std::size_t enforce_stereo_centres(vorn_structure::PackOutput& out, const std::vector<StereoCentre>& centres) {
    std::size_t moved = 0;
    for (const StereoCentre& c : centres) {
        if (!stereo_centre_off_sense(out, c)) continue;
        const StereoV x = at(out, c.centre);
        const StereoV along = stereo_sub(at(out, c.next), at(out, c.prev));
        StereoV normal = stereo_cross(stereo_sub(at(out, c.prev), x), stereo_sub(at(out, c.next), x));
        // A straight backbone leaves no plane: mirror through the one that holds the backbone line
        // and the bisector of the two side bonds, which swaps them.
        if (stereo_dot(normal, normal) < 1e-6 * stereo_dot(along, along) * stereo_dot(along, along)) {
            const StereoV d = stereo_sub(at(out, c.substituent), at(out, c.hydrogen));
            const double a2 = stereo_dot(along, along);
            const double f = a2 > 0.0 ? stereo_dot(d, along) / a2 : 0.0;
            normal = {d[0] - f * along[0], d[1] - f * along[1], d[2] - f * along[2]};
        }
        const double l2 = stereo_dot(normal, normal);
        if (!(l2 > 0.0) || !std::isfinite(l2)) continue;
        for (std::size_t i : c.mirrored) {
            if (i >= out.atoms.size()) continue;
            const StereoV y = at(out, i);
            const double s = 2.0 * stereo_dot(stereo_sub(y, x), normal) / l2;
            out.atoms[i].position = {static_cast<float>(y[0] - s * normal[0]), static_cast<float>(y[1] - s * normal[1]),
                                     static_cast<float>(y[2] - s * normal[2])};
        }
        ++moved;
    }
    return moved;
}

std::size_t enforce_all_stereo_centres(vorn_structure::PackOutput& out, const std::vector<StereoCentre>& centres) {
    // Mirroring a branch also mirrors the centres inside it; those come later in the list or are
    // met again in the next round, each round reaching one branch deeper.
    std::size_t moved = 0;
    for (int round = 0; round < 8; ++round) {
        const std::size_t now = enforce_stereo_centres(out, centres);
        moved += now;
        if (now == 0) break;
    }
    return moved;
}

}  // namespace vorn_build::polymer
