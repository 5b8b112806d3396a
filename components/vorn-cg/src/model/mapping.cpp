// Automatic bead mapping: heavy-atom groups by breadth-first search, fixed beads for six-membered
// rings, functional-group seeds and runs for everything else.

#include "vorn_cg/model/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vorn_cg {

namespace {

bool is_heavy(const Atom& a) { return a.atomic_number >= 2; }

// The neighbours of `a` in ascending atom index, each once. Every choice of the mapping walks
// neighbours in this order, so beads follow the atoms' numbering and not the order in which bonds
// arrived: a SMILES and a structure file of one molecule, or two files listing its bonds in
// different orders, give the same beads.
std::vector<std::size_t> neighbours_by_index(const Molecule& mol, std::size_t a) {
    std::vector<std::size_t> out;
    mol.for_each_neighbour(a, [&](std::size_t n, BondType) { out.push_back(n); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// One breadth-first search from `start` over atoms `accept` admits; atoms are marked visited when
// queued and listed in the order they leave the queue.
template <class Accept>
std::vector<std::size_t> bfs_group(const Molecule& mol, std::size_t start, std::vector<char>& visited, Accept accept) {
    std::vector<std::size_t> order;
    std::deque<std::size_t> queue{start};
    visited[start] = 1;
    while (!queue.empty()) {
        const std::size_t a = queue.front();
        queue.pop_front();
        order.push_back(a);
        for (std::size_t n : neighbours_by_index(mol, a))
            if (!visited[n] && accept(n)) {
                visited[n] = 1;
                queue.push_back(n);
            }
    }
    return order;
}

void add_bead(const Molecule& mol, MappingResult& out, std::string type, std::vector<std::size_t> atoms,
              std::vector<std::string> features) {
    std::int32_t charge = 0;
    for (std::size_t a : atoms) charge += mol.atom(a).formal_charge;
    out.bead_types.push_back(std::move(type));
    out.bead_atoms.push_back(std::move(atoms));
    out.bead_features.push_back(std::move(features));
    out.bead_formal_charges.push_back(charge);
}

void add_general_bead(const Molecule& mol, MappingResult& out, std::vector<std::size_t> atoms) {
    std::string type = bead_type_for_group(mol.atoms(), atoms);
    std::vector<std::string> features = group_features(mol, atoms);
    add_bead(mol, out, std::move(type), std::move(atoms), std::move(features));
}

// Beads of `remaining` (atoms in list order) that are bonded fragments: each connected piece of
// fewer than four atoms is one bead; a larger piece is cut from its leaves inwards over a
// breadth-first tree, a subtree becoming a bead once it holds the target's atoms and a child's part
// that would overfill its parent's becoming a bead of its own. The tree grows from the piece's
// first listed atom, or with `from_centre` from its centre (the atom whose farthest atom in the
// piece is nearest, then the one nearest to all, then the lowest index), so that the cut comes
// from every end at once.
// Beads come in order of their first listed atom, atoms in list order.
std::vector<std::vector<std::size_t>> bonded_runs(const Molecule& mol, const std::vector<std::size_t>& remaining,
                                                  std::size_t target, bool from_centre) {
    std::unordered_map<std::size_t, std::size_t> position;
    for (std::size_t i = 0; i < remaining.size(); ++i) position.emplace(remaining[i], i);
    // Breadth-first tree over the remaining atoms from `root` (positions), children by atom index.
    const auto tree = [&](std::size_t root, std::vector<std::size_t>& order, std::vector<std::size_t>& parent,
                          std::vector<std::size_t>& depth) {
        std::vector<char> reached(remaining.size(), 0);
        reached[root] = 1;
        order.assign(1, root);
        parent.assign(1, root);
        depth.assign(1, 0);
        for (std::size_t k = 0; k < order.size(); ++k)
            for (std::size_t n : neighbours_by_index(mol, remaining[order[k]])) {
                const auto found = position.find(n);
                if (found == position.end() || reached[found->second]) continue;
                reached[found->second] = 1;
                order.push_back(found->second);
                parent.push_back(order[k]);
                depth.push_back(depth[k] + 1);
            }
    };
    std::vector<std::vector<std::size_t>> beads;
    std::vector<char> seen(remaining.size(), 0);
    std::vector<std::size_t> order, parent, depth;
    for (std::size_t start = 0; start < remaining.size(); ++start) {
        if (seen[start]) continue;
        tree(start, order, parent, depth);
        for (std::size_t p : order) seen[p] = 1;
        if (order.size() < 4) {
            beads.push_back(order);
            continue;
        }
        if (from_centre) {
            std::vector<std::size_t> piece = order;
            std::sort(piece.begin(), piece.end(), [&](std::size_t x, std::size_t y) { return remaining[x] < remaining[y]; });
            std::size_t root = piece.front();
            std::pair<std::size_t, std::size_t> best{static_cast<std::size_t>(-1), 0};
            for (std::size_t p : piece) {
                tree(p, order, parent, depth);
                std::size_t total = 0;
                for (std::size_t d : depth) total += d;
                if (std::pair(depth.back(), total) < best) {
                    best = {depth.back(), total};
                    root = p;
                }
            }
            tree(root, order, parent, depth);
        }
        std::vector<std::vector<std::size_t>> pending(remaining.size());  // per tree node, positions not yet in a bead
        for (std::size_t k = order.size(); k-- > 0;) {
            auto& own = pending[order[k]];
            own.push_back(order[k]);
            if (own.size() >= target || k == 0) {
                beads.push_back(std::move(own));
            } else {
                auto& up = pending[parent[k]];
                // The parent itself joins its part later.
                if (up.size() + own.size() + 1 > target) beads.push_back(std::move(own));
                else up.insert(up.end(), own.begin(), own.end());
            }
            own.clear();
        }
    }
    for (auto& bead : beads) {
        std::sort(bead.begin(), bead.end());
        for (auto& p : bead) p = remaining[p];
    }
    std::sort(beads.begin(), beads.end(), [&](const auto& x, const auto& y) { return position.at(x.front()) < position.at(y.front()); });
    return beads;
}

// `fused`: the group is a ring system in which two rings share a bond. Its runs in search order
// would line up along the system (naphthalene: both outer edges and the middle), so it is cut by
// its bonds from the centre outwards instead.
void map_general_group(const Molecule& mol, const std::vector<std::size_t>& group, std::size_t target, bool fused,
                       MappingResult& out) {
    const std::unordered_set<std::size_t> members(group.begin(), group.end());
    std::unordered_set<std::size_t> claimed;
    std::vector<std::vector<std::size_t>> seeds;

    for (std::size_t a : group) {
        if (claimed.count(a)) continue;
        std::vector<std::size_t> oxygens, nitrogens;
        for (std::size_t n : neighbours_by_index(mol, a)) {
            if (!members.count(n)) continue;
            if (mol.atom(n).atomic_number == 8) oxygens.push_back(n);
            if (mol.atom(n).atomic_number == 7) nitrogens.push_back(n);
        }
        const std::uint8_t z = mol.atom(a).atomic_number;
        std::vector<std::size_t> candidate;
        if ((z == 15 || z == 16 || z == 6) && oxygens.size() >= 2)
            candidate = {a, oxygens[0], oxygens[1]};
        else if (z == 6 && oxygens.size() == 1 && !nitrogens.empty())
            candidate = {a, oxygens[0], nitrogens[0]};
        if (candidate.empty()) continue;
        std::sort(candidate.begin(), candidate.end());
        if (std::any_of(candidate.begin(), candidate.end(), [&](std::size_t c) { return claimed.count(c) > 0; }))
            continue;
        claimed.insert(candidate.begin(), candidate.end());
        seeds.push_back(std::move(candidate));
    }
    std::stable_sort(seeds.begin(), seeds.end(),
                     [](const auto& x, const auto& y) { return x.front() < y.front(); });
    for (const auto& seed : seeds) add_general_bead(mol, out, seed);

    std::vector<std::size_t> remaining;
    for (std::size_t a : group)
        if (!claimed.count(a)) remaining.push_back(a);

    // Runs in the remaining list's order: the first t atoms while at least four remain, then the
    // rest as one bead.
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t at = 0; at < remaining.size();) {
        const std::size_t left = remaining.size() - at;
        const std::size_t take = left < 4 ? left : std::min(target, left);
        runs.emplace_back(remaining.begin() + static_cast<std::ptrdiff_t>(at),
                          remaining.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
    }
    // Whether one search from a run's first atom reaches all of it; the marks are cleared again.
    std::vector<char> visited(mol.atom_count(), 0);
    const auto connected = [&](const std::vector<std::size_t>& run) {
        const auto reached = bfs_group(mol, run.front(), visited, [&](std::size_t a) {
            return std::find(run.begin(), run.end(), a) != run.end();
        });
        for (std::size_t a : reached) visited[a] = 0;
        return reached.size() == run.size();
    };
    if (!fused && std::all_of(runs.begin(), runs.end(), connected)) {
        for (auto& run : runs) add_general_bead(mol, out, std::move(run));
        return;
    }
    // A run would join atoms no bond joins: cut the remaining atoms by bonds instead.
    const auto beads = bonded_runs(mol, remaining, target, fused);
    std::vector<std::vector<std::size_t>> merged = seeds;
    const std::size_t seed_count = merged.size();
    std::vector<std::vector<std::size_t>> pieces;
    for (const auto& bead : beads)
        if (bead.size() > 1) pieces.push_back(bead);
    for (const auto& bead : beads) {
        if (bead.size() > 1) continue;
        // A lone atom joins the smallest bead it is bonded to (a seed before a run on a tie)
        // while that bead stays within a regular bead's five atoms.
        std::vector<std::size_t>* best = nullptr;
        const auto consider = [&](std::vector<std::size_t>& other) {
            if (other.size() >= 5 || (best && best->size() <= other.size())) return;
            bool bonded = false;
            mol.for_each_neighbour(bead.front(), [&](std::size_t n, BondType) {
                bonded = bonded || std::find(other.begin(), other.end(), n) != other.end();
            });
            if (bonded) best = &other;
        };
        for (std::size_t k = 0; k < seed_count; ++k) consider(merged[k]);
        for (auto& piece : pieces) consider(piece);
        if (best) best->push_back(bead.front());
        else pieces.push_back(bead);
    }
    std::unordered_map<std::size_t, std::size_t> position;
    for (std::size_t i = 0; i < remaining.size(); ++i) position.emplace(remaining[i], i);
    const auto listed = [&](std::size_t a) { return position.count(a) ? position.at(a) : remaining.size(); };
    for (auto& piece : pieces) std::sort(piece.begin(), piece.end(), [&](std::size_t x, std::size_t y) { return listed(x) < listed(y); });
    std::sort(pieces.begin(), pieces.end(), [&](const auto& x, const auto& y) { return listed(x.front()) < listed(y.front()); });
    // The seeds already stand in the result; lone atoms that joined one are added to it there.
    const std::size_t first_seed = out.bead_atoms.size() - seed_count;
    for (std::size_t k = 0; k < seed_count; ++k) {
        auto& atoms = merged[k];
        if (atoms.size() == out.bead_atoms[first_seed + k].size()) continue;
        std::sort(atoms.begin(), atoms.end());
        std::int32_t charge = 0;
        for (std::size_t a : atoms) charge += mol.atom(a).formal_charge;
        out.bead_types[first_seed + k] = bead_type_for_group(mol.atoms(), atoms);
        out.bead_features[first_seed + k] = group_features(mol, atoms);
        out.bead_formal_charges[first_seed + k] = charge;
        out.bead_atoms[first_seed + k] = std::move(atoms);
    }
    for (auto& piece : pieces) add_general_bead(mol, out, std::move(piece));
}

// The six atoms of a six-membered ring system in ring order: from the first atom found, towards
// its lower-numbered ring neighbour. A system that is not one simple cycle keeps its search order.
std::vector<std::size_t> ring_cycle(const Molecule& mol, const std::vector<std::size_t>& group) {
    const std::unordered_set<std::size_t> members(group.begin(), group.end());
    std::vector<std::size_t> cycle{group.front()};
    std::size_t previous = static_cast<std::size_t>(-1);
    while (cycle.size() < group.size()) {
        std::size_t next = static_cast<std::size_t>(-1);
        for (std::size_t n : neighbours_by_index(mol, cycle.back()))
            if (next == static_cast<std::size_t>(-1) && members.count(n) && n != previous &&
                std::find(cycle.begin(), cycle.end(), n) == cycle.end())
                next = n;
        if (next == static_cast<std::size_t>(-1)) return group;
        previous = cycle.back();
        cycle.push_back(next);
    }
    bool closed = false;
    mol.for_each_neighbour(cycle.back(), [&](std::size_t n, BondType) { closed = closed || n == cycle.front(); });
    return closed ? cycle : group;
}

}  // namespace

std::string bead_type_for_group(const std::vector<Atom>& atoms, const std::vector<std::size_t>& group) {
    auto holds = [&](std::uint8_t z) {
        return std::any_of(group.begin(), group.end(), [&](std::size_t a) { return atoms[a].atomic_number == z; });
    };
    const std::size_t n = group.size();
    if (holds(8)) return n >= 4 ? "P1" : "SP1";
    if (holds(16)) return "SQ1";
    if (holds(7)) return "SN1";
    return n >= 3 ? "C1" : "SC2";
}

std::vector<std::int32_t> bead_charges_from_partial(const Molecule& mol,
                                                    const std::vector<std::vector<std::size_t>>& bead_atoms,
                                                    const std::vector<double>& atom_charges) {
    const std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> bead_of(mol.atom_count(), none);
    for (std::size_t b = 0; b < bead_atoms.size(); ++b)
        for (std::size_t a : bead_atoms[b])
            if (a < bead_of.size()) bead_of[a] = b;
    std::vector<double> partial(bead_atoms.size(), 0.0);
    double total = 0.0;
    for (std::size_t a = 0; a < mol.atom_count() && a < atom_charges.size(); ++a) {
        const double q = std::isfinite(atom_charges[a]) ? atom_charges[a] : 0.0;
        total += q;
        std::size_t b = bead_of[a];
        if (b == none)
            for (std::size_t n : neighbours_by_index(mol, a))
                if (b == none && bead_of[n] != none) b = bead_of[n];
        if (b != none) partial[b] += q;
    }
    std::vector<std::int32_t> out(bead_atoms.size(), 0);
    if (out.empty()) return out;
    // A bead holds a unit of its own from three quarters of a charge: the polar pieces of a
    // neutral group (a lone carbonyl oxygen beside its carbon) stay neutral.
    long long assigned = 0;
    for (std::size_t b = 0; b < out.size(); ++b) {
        const double units = std::floor(std::fabs(partial[b]) + 0.25);
        out[b] = static_cast<std::int32_t>(partial[b] < 0 ? -units : units);
        assigned += out[b];
    }
    const long long wanted = std::llround(total);
    // Each unit still owed goes to the bead whose partial sum lies farthest beyond its share in
    // that direction.
    for (long long left = wanted - assigned; left != 0; left += left > 0 ? -1 : 1) {
        const int step = left > 0 ? 1 : -1;
        std::size_t best = 0;
        for (std::size_t b = 1; b < out.size(); ++b)
            if ((partial[b] - out[b]) * step > (partial[best] - out[best]) * step) best = b;
        out[best] += step;
    }
    return out;
}

std::string charged_bead_type(const Molecule& mol, const std::vector<std::size_t>& group, std::int32_t charge,
                              const std::string& size) {
    const std::unordered_set<std::size_t> members(group.begin(), group.end());
    bool any_hydrogen_atom = false;
    for (std::size_t a = 0; a < mol.atom_count(); ++a) any_hydrogen_atom = any_hydrogen_atom || mol.atom(a).atomic_number == 1;
    // Hydrogens on an atom: the hydrogen atoms bonded to it, else those written with it; for a
    // graph without hydrogens (heavy atoms of a structure file), what a four-bonded nitrogen lacks.
    const auto hydrogens = [&](std::size_t a) {
        std::size_t count = 0, heavy = 0;
        mol.for_each_neighbour(a, [&](std::size_t n, BondType) {
            if (mol.atom(n).atomic_number == 1) ++count;
            else ++heavy;
        });
        if (count == 0) count = mol.atom(a).explicit_hydrogens;
        if (!any_hydrogen_atom && count == 0 && heavy < 4) count = 4 - heavy;
        return count;
    };
    const auto neighbours_in = [&](std::size_t a, std::uint8_t z) {
        std::size_t count = 0;
        mol.for_each_neighbour(a, [&](std::size_t n, BondType) { count += members.count(n) && mol.atom(n).atomic_number == z; });
        return count;
    };
    const auto has = [&](std::uint8_t z, std::size_t oxygens) {
        return std::any_of(group.begin(), group.end(), [&](std::size_t a) {
            return mol.atom(a).atomic_number == z && neighbours_in(a, 8) >= oxygens;
        });
    };
    std::string level;
    if (charge < 0) {
        if (has(15, 2)) level = "Q5";
        else if (has(16, 2)) level = "Q4";
        else if (has(6, 2) || has(8, 0)) level = "Q5n";
        else level = "Q5";
    } else {
        // The charged nitrogen: one with a positive formal charge when any is marked, else any;
        // the one with the most hydrogens.
        std::vector<std::size_t> nitrogens;
        for (std::size_t a : group)
            if (mol.atom(a).atomic_number == 7 && mol.atom(a).formal_charge > 0) nitrogens.push_back(a);
        if (nitrogens.empty())
            for (std::size_t a : group)
                if (mol.atom(a).atomic_number == 7) nitrogens.push_back(a);
        const auto amidinium = std::find_if(group.begin(), group.end(), [&](std::size_t a) {
            return mol.atom(a).atomic_number == 6 && neighbours_in(a, 7) >= 2;
        });
        if (amidinium != group.end()) {
            level = mol.atom(*amidinium).in_ring ? "Q2p" : "Q3p";
        } else if (!nitrogens.empty()) {
            std::size_t most = 0;
            for (std::size_t a : nitrogens) most = std::max(most, hydrogens(a));
            level = most == 0 ? "Q2" : most == 1 ? "Q2p" : most == 2 ? "Q3p" : "Q4p";
        } else {
            level = group.size() == 1 ? "Q5" : "Q1";
        }
    }
    return size + level;
}

std::vector<std::string> group_features(const Molecule& mol, const std::vector<std::size_t>& group) {
    const std::unordered_set<std::size_t> members(group.begin(), group.end());
    bool charged = false, carboxyl = false, amide = false, ether = false, sulfone = false, phosphate = false,
         ring = false, polar = false, halogen = false;
    for (std::size_t a : group) {
        const Atom& atom = mol.atom(a);
        const std::uint8_t z = atom.atomic_number;
        std::size_t o_in = 0, n_in = 0, c_all = 0;
        mol.for_each_neighbour(a, [&](std::size_t n, BondType) {
            const std::uint8_t nz = mol.atom(n).atomic_number;
            if (nz == 6) ++c_all;
            if (!members.count(n)) return;
            if (nz == 8) ++o_in;
            if (nz == 7) ++n_in;
        });
        charged = charged || atom.formal_charge != 0;
        if (z == 6) {
            carboxyl = carboxyl || o_in >= 2;
            amide = amide || (o_in >= 1 && n_in >= 1);
        }
        if (z == 8) ether = ether || c_all >= 2;
        if (z == 16) sulfone = sulfone || o_in >= 2;
        if (z == 15) phosphate = phosphate || o_in >= 2;
        ring = ring || atom.in_ring;
        polar = polar || z == 8 || z == 7 || z == 16 || z == 15;
        halogen = halogen || z == 9 || z == 17 || z == 35 || z == 53;
    }
    // Listed in ascending byte order.
    std::vector<std::string> words;
    if (amide) words.push_back("amide");
    if (carboxyl) words.push_back("carboxylate_or_carboxylic_acid");
    if (charged) words.push_back("charged");
    if (ether) words.push_back("ether");
    if (halogen) words.push_back("halogenated");
    if (phosphate) words.push_back("phosphate");
    if (polar) words.push_back("polar");
    if (ring) words.push_back("ring");
    if (sulfone) words.push_back("sulfone_or_sulfonate");
    if (words.empty()) words.push_back("hydrocarbon");
    return words;
}

MappingResult map_molecule_with_options(const Molecule& mol, const MappingOptions& options) {
    const std::size_t target = options.target_bead_size == 0 ? 1 : options.target_bead_size;
    const std::size_t n = mol.atom_count();
    std::vector<char> visited(n, 0);
    std::vector<std::vector<std::size_t>> ring_systems, chains;
    for (std::size_t a = 0; a < n; ++a)
        if (is_heavy(mol.atom(a)) && mol.atom(a).in_ring && !visited[a])
            ring_systems.push_back(bfs_group(mol, a, visited, [&](std::size_t b) {
                return is_heavy(mol.atom(b)) && mol.atom(b).in_ring;
            }));
    for (std::size_t a = 0; a < n; ++a)
        if (is_heavy(mol.atom(a)) && !visited[a])
            chains.push_back(bfs_group(mol, a, visited, [&](std::size_t b) { return is_heavy(mol.atom(b)); }));

    // Bonds on more than one five- or six-membered cycle: those of fused rings.
    std::set<std::pair<std::size_t, std::size_t>> on_one_ring, fused_bonds;
    bool cycles_found = false;
    const auto shares_a_ring_bond = [&](const std::vector<std::size_t>& group) {
        if (!cycles_found) {
            cycles_found = true;
            for (const auto& cycle : mol.simple_cycles_with_size(5))
                for (std::size_t k = 0; k < cycle.size(); ++k) {
                    const std::size_t a = cycle[k], b = cycle[(k + 1) % cycle.size()];
                    const std::pair edge(std::min(a, b), std::max(a, b));
                    if (!on_one_ring.insert(edge).second) fused_bonds.insert(edge);
                }
        }
        const std::unordered_set<std::size_t> members(group.begin(), group.end());
        return std::any_of(fused_bonds.begin(), fused_bonds.end(),
                           [&](const auto& edge) { return members.count(edge.first) > 0; });
    };

    MappingResult out;
    for (const auto& group : ring_systems) {
        if (group.size() == 6) {
            const bool aromatic =
                std::any_of(group.begin(), group.end(), [&](std::size_t a) { return mol.has_aromatic_bond(a); });
            if (aromatic) {
                // Pairs of bonded atoms around the ring: three beads in a triangle.
                const auto cycle = ring_cycle(mol, group);
                for (std::size_t p = 0; p < 6; p += 2)
                    add_bead(mol, out, "TC5", {cycle[p], cycle[p + 1]}, {"aromatic_ring"});
            } else {
                for (std::size_t p = 0; p < 6; p += 3)
                    add_bead(mol, out, "SC3", {group[p], group[p + 1], group[p + 2]}, {"aliphatic_ring"});
            }
            continue;
        }
        map_general_group(mol, group, target, shares_a_ring_bond(group), out);
    }
    for (const auto& group : chains) map_general_group(mol, group, target, false, out);

    if (!options.atom_charges.empty() && options.atom_charges.size() == n)
        out.bead_formal_charges = bead_charges_from_partial(mol, out.bead_atoms, options.atom_charges);
    // A charged bead takes the charged type of its group; ring beads keep their size.
    for (std::size_t b = 0; b < out.bead_atoms.size(); ++b) {
        if (out.bead_formal_charges[b] == 0) continue;
        const auto& features = out.bead_features[b];
        const std::size_t size = out.bead_atoms[b].size();
        std::string prefix = size >= 5 ? "" : size >= 2 ? "S" : "T";
        if (features == std::vector<std::string>{"aromatic_ring"}) prefix = "T";
        if (features == std::vector<std::string>{"aliphatic_ring"}) prefix = "S";
        out.bead_types[b] = charged_bead_type(mol, out.bead_atoms[b], out.bead_formal_charges[b], prefix);
    }

    // Connections: bead pairs joined by at least one bond.
    std::vector<std::size_t> bead_of(n, static_cast<std::size_t>(-1));
    for (std::size_t b = 0; b < out.bead_atoms.size(); ++b)
        for (std::size_t a : out.bead_atoms[b]) bead_of[a] = b;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const Bond& bond : mol.bonds()) {
        const std::size_t i = bead_of[bond.first], j = bead_of[bond.second];
        if (i == static_cast<std::size_t>(-1) || j == static_cast<std::size_t>(-1) || i == j) continue;
        pairs.emplace_back(std::min(i, j), std::max(i, j));
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    out.connections = std::move(pairs);
    return out;
}

}  // namespace vorn_cg
