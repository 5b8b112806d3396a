// Closest contacts between residues: the clash report of built chains and mutated side chains.

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "vorn_pep/edit.hpp"
#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

namespace {

// Finds the single closest pair of non-hydrogen atoms in different residues that lie nearer than a
// cutoff, and names both atoms in text. closest_contact flattens the structure into a list of
// sites, each carrying its bond counts to its residue's C and N, then bins them into a grid so
// that only neighbouring cells are compared. Pairs that are close merely because a peptide bond
// joins them are dropped. A second pass looks at proline rings, whose contact that rule would
// hide. mutation_site turns a running residue number into the chain and residue indices that can
// narrow the search to one side chain.
constexpr double kContactsProlineRingClearance = 2.0;

bool is_backbone(std::string_view name) {
    return name == "N" || name == "CA" || name == "C" || name == "O" || name == "OXT";
}

// Hydrogens of a read structure take no part: the report is on heavy atoms.
bool is_hydrogen(const Atom& a) { return a.element == "H" || a.element == "D"; }

// Bonds are inferred from distance alone; sulfur and selenium get the longer limit because their
// bonds are longer. Hydrogens never bond here, so no path in hops_to runs through one.
bool heavy_bond(const Atom& a, const Atom& b) {
    if (is_hydrogen(a) || is_hydrogen(b)) return false;
    const bool sulfur = a.element == "S" || a.element == "SE" || b.element == "S" || b.element == "SE";
    return distance(a.position, b.position) <= (sulfur ? 2.2 : 1.9);
}

// Bond counts from every atom of a residue to its atom `name` (a large value when unreachable).
std::vector<int> hops_to(const Residue& r, std::string_view name) {
    std::vector<int> hops(r.atoms.size(), 99);
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < r.atoms.size(); ++i)
        if (r.atoms[i].name == name) {
            hops[i] = 0;
            queue.push_back(i);
            break;
        }
    while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        for (std::size_t v = 0; v < r.atoms.size(); ++v)
            if (hops[v] > hops[u] + 1 && heavy_bond(r.atoms[u], r.atoms[v])) {
                hops[v] = hops[u] + 1;
                queue.push_back(v);
            }
    }
    return hops;
}

// Holds indices rather than pointers, valid only for the structure they were collected from.
struct Site {
    std::size_t chain, residue, atom;
    int hops_c, hops_n;  // bonds to the residue's own C and N
};

std::string describe(const Structure& s, const Site& a) {
    const Chain& chain = s.chains[a.chain];
    const Residue& r = chain.residues[a.residue];
    return r.atoms[a.atom].name + " " + std::string(r.output_name()) + " " + std::to_string(r.resid) + " (chain " +
           char_text(chain.id) + ")";
}

}  // namespace

// Positions start at 1 and run on across chains, with caps uncounted: in a chain of cap, ALA, GLY,
// position 2 is GLY at residue index 2. Zero or a number past the end gives nullopt.
std::optional<std::pair<std::size_t, std::size_t>> mutation_site(const Structure& structure, std::uint64_t position) {
    std::uint64_t count = 0;
    for (std::size_t c = 0; c < structure.chains.size(); ++c)
        for (std::size_t r = 0; r < structure.chains[c].residues.size(); ++r) {
            if (is_cap(structure.chains[c].residues[r].res_name)) continue;
            if (++count == position) return std::pair{c, r};
        }
    return std::nullopt;
}

// Returns nullopt when nothing lies below the cutoff. The cutoff must be positive, since it is
// also the edge of the grid cells.
std::optional<Contact> closest_contact(const Structure& s, std::optional<std::pair<std::size_t, std::size_t>> only,
                                       double cutoff) {
    std::vector<Site> sites;
    // Whether residue r of a chain is bonded to residue r + 1 by its C and the next N.
    std::vector<std::vector<bool>> linked(s.chains.size());
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
        const auto& residues = s.chains[c].residues;
        linked[c].assign(residues.size(), false);
        for (std::size_t r = 0; r < residues.size(); ++r) {
            const auto hc = hops_to(residues[r], "C");
            const auto hn = hops_to(residues[r], "N");
            for (std::size_t a = 0; a < residues[r].atoms.size(); ++a)
                if (!is_hydrogen(residues[r].atoms[a])) sites.push_back({c, r, a, hc[a], hn[a]});
            if (r + 1 < residues.size()) {
                const Atom* cc = residues[r].find("C");
                const Atom* nn = residues[r + 1].find("N");
                // A chain break or a missing C or N leaves the pair unlinked, so atoms on both
                // sides are compared like any others.
                linked[c][r] = cc && nn && distance(cc->position, nn->position) <= 2.0;
            }
        }
    }
    const auto atom = [&](const Site& x) -> const Atom& {
        return s.chains[x.chain].residues[x.residue].atoms[x.atom];
    };
    // Dereferences `only`, so call it only after checking that it holds a value.
    const auto in_scope = [&](const Site& x) {
        return x.chain == only->first && x.residue == only->second && !is_backbone(atom(x).name);
    };
    // Pairs within three bonds: only across one peptide bond, C(i) to N(i+1).
    const auto near_in_bonds = [&](const Site& a, const Site& b) {
        if (a.chain != b.chain) return false;
        const Site& lo = a.residue < b.residue ? a : b;
        const Site& hi = a.residue < b.residue ? b : a;
        // CA(i) to CA(i+1) is 1 + 1 + 1 = 3 bonds and is skipped; CB(i) to CA(i+1) is 2 + 1 + 1 =
        // 4 and is compared.
        return hi.residue == lo.residue + 1 && linked[lo.chain][lo.residue] && lo.hops_c + 1 + hi.hops_n <= 3;
    };

    std::optional<Contact> best;
    const auto consider = [&](const Site& a, const Site& b, double d) {
        if (!best || d < best->distance) best = Contact{d, describe(s, a), describe(s, b)};
    };

    using Key = std::array<long long, 3>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return static_cast<std::size_t>(k[0] * 73856093LL ^ k[1] * 19349663LL ^ k[2] * 83492791LL);
        }
    };
    // floor, not a plain cast, keeps cells equally wide below zero: with a cutoff of 3, x = -0.5
    // falls in cell -1, where truncation would put it in cell 0.
    const auto key_of = [&](const Vec3d& p) {
        return Key{static_cast<long long>(std::floor(p[0] / cutoff)), static_cast<long long>(std::floor(p[1] / cutoff)),
                   static_cast<long long>(std::floor(p[2] / cutoff))};
    };
    std::unordered_map<Key, std::vector<std::size_t>, KeyHash> cells;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const Vec3d& p = atom(sites[i]).position;
        // Converting a NaN or infinite value to an integer is undefined, so such atoms stay out of
        // the grid.
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) cells[key_of(p)].push_back(i);
    }
    for (const auto& [key, members] : cells) {
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy)
                for (long long dz = -1; dz <= 1; ++dz) {
                    const auto other = cells.find(Key{key[0] + dx, key[1] + dy, key[2] + dz});
                    if (other == cells.end()) continue;
                    for (std::size_t i : members)
                        for (std::size_t j : other->second) {
                            // Both orders of a pair turn up, from either cell; this keeps one,
                            // with the earlier site first.
                            if (j <= i) continue;
                            const Site& a = sites[i];
                            const Site& b = sites[j];
                            if (a.chain == b.chain && a.residue == b.residue) continue;
                            if (only && !in_scope(a) && !in_scope(b)) continue;
                            if (atom(a).name == "SG" && atom(b).name == "SG") continue;  // a disulfide
                            if (near_in_bonds(a, b)) continue;
                            const double d = distance(atom(a).position, atom(b).position);
                            if (d < cutoff) consider(a, b, d);
                        }
                }
    }
    // A proline ring laid onto the previous residue: CD within bonding distance of C(i-1).
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
        const auto& residues = s.chains[c].residues;
        for (std::size_t r = 1; r < residues.size(); ++r) {
            if (residues[r].res_name != ResName::PRO || !linked[c][r - 1]) continue;
            // Under `only`, this pass runs just for the chosen residue itself, not for a proline
            // that follows it.
            if (only && !(only->first == c && only->second == r)) continue;
            const Atom* cd = residues[r].find("CD");
            const Atom* cp = residues[r - 1].find("C");
            if (!cd || !cp) continue;
            const double d = distance(cd->position, cp->position);
            // CD is one bond from N, so near_in_bonds counts 0 + 1 + 1 = 2 and skips this pair in
            // the grid pass.
            if (d < kContactsProlineRingClearance && d < cutoff) {
                const auto index = [&](const Residue& res, const Atom* x) {
                    return static_cast<std::size_t>(x - res.atoms.data());
                };
                // The zero bond counts are placeholders; consider and describe do not read them.
                consider({c, r, index(residues[r], cd), 0, 0}, {c, r - 1, index(residues[r - 1], cp), 0, 0}, d);
            }
        }
    }
    return best;
}

}  // namespace vorn_pep
