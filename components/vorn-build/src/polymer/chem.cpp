// Element tables, bond perception and UFF-like typing.

#include "vorn_build/polymer/chem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "quor_core/elements.hpp"
#include "quor_core/text_scan.hpp"
#include "text.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_structure::AtomRecord;

float chem_dist(const std::array<float, 3>& a, const std::array<float, 3>& b) noexcept {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Longest bond that counts as triple, and as one of two cumulated double bonds, for a two-bonded
// carbon or nitrogen.
constexpr float kTripleBondMax = 1.24f;
// Also the longest nearest-neighbour distance at which infer_uff_like_typing still gives a linear
// carbon the label C_1.
constexpr float kCumulatedBondMax = 1.36f;

// Takes degrees and returns radians.
constexpr float deg(float d) noexcept { return d * std::numbers::pi_v<float> / 180.0f; }

// Published UFF rows: label, r1, theta0 (degrees), x1, D1, Z1, Vi (sp3 centres only), Uj, chi.
struct Row {
    // The label is the lookup key of uff_params_for_label, and guess_bond_order reads its first
    // letter to recognise carbon and nitrogen types.
    const char* label;
    float r1, theta0, x1, d1, z1, vi, uj, chi;
};
// Row order matters: uff_params_for_label falls back on index 3, the C_3 row, so a row inserted
// above it would change the fallback.
constexpr std::array<Row, 18> kUff{{
    {"H_", 0.354f, 180.0f, 2.886f, 0.044f, 0.712f, 0.0f, 0.0f, 4.528f},
    {"C_1", 0.706f, 180.0f, 3.851f, 0.105f, 1.912f, 0.0f, 2.0f, 5.343f},
    {"C_2", 0.732f, 120.0f, 3.851f, 0.105f, 1.912f, 0.0f, 2.0f, 5.343f},
    {"C_3", 0.757f, 109.47f, 3.851f, 0.105f, 1.912f, 2.119f, 2.0f, 5.343f},
    {"N_1", 0.656f, 180.0f, 3.660f, 0.069f, 2.544f, 0.0f, 2.0f, 6.899f},
    {"N_2", 0.685f, 111.2f, 3.660f, 0.069f, 2.544f, 0.0f, 2.0f, 6.899f},
    {"N_3", 0.700f, 106.7f, 3.660f, 0.069f, 2.544f, 0.45f, 2.0f, 6.899f},
    {"O_1", 0.639f, 180.0f, 3.500f, 0.060f, 2.300f, 0.0f, 2.0f, 8.741f},
    {"O_2", 0.634f, 120.0f, 3.500f, 0.060f, 2.300f, 0.0f, 2.0f, 8.741f},
    {"O_3", 0.658f, 104.51f, 3.500f, 0.060f, 2.300f, 0.018f, 2.0f, 8.741f},
    {"F_", 0.668f, 180.0f, 3.364f, 0.050f, 1.735f, 0.0f, 2.0f, 10.874f},
    {"Si3", 1.117f, 109.47f, 4.295f, 0.402f, 2.323f, 1.225f, 1.25f, 4.168f},
    {"P_3+5", 1.056f, 109.47f, 4.147f, 0.305f, 2.863f, 2.4f, 1.25f, 5.463f},
    {"S_2", 0.854f, 120.0f, 4.035f, 0.274f, 2.703f, 0.0f, 1.25f, 6.928f},
    {"S_3+6", 1.027f, 109.47f, 4.035f, 0.274f, 2.703f, 0.484f, 1.25f, 6.928f},
    {"Cl", 1.044f, 180.0f, 3.947f, 0.227f, 2.348f, 0.0f, 1.25f, 8.564f},
    {"Br", 1.192f, 180.0f, 4.189f, 0.251f, 2.519f, 0.0f, 0.7f, 7.790f},
    {"I_", 1.382f, 180.0f, 4.500f, 0.339f, 2.650f, 0.0f, 0.2f, 6.822f},
}};

// The table keeps theta0 in degrees; the conversion to radians happens here, so an angle taken
// from UffParams needs no further conversion.
UffParams to_params(const Row& r) {
    return {r.label, r.r1, deg(r.theta0), r.x1, r.d1, r.z1, r.vi, r.uj, r.chi};
}

// Guards the first-character comparisons in guess_bond_order: without it Si would pass for S, and
// an Si-O bond would be judged by the S-O limit.
bool is_single_letter(const std::string& s) { return s.size() == 1; }

// Largest ring searched for when asking whether an atom lies in a ring: an atom of a ring this
// small cannot stand straight (aromatic and other small rings have interior angles near 108-120°,
// and even the smallest cycloalkynes bend their triple bond far off the line).
constexpr std::size_t kStraightRingSearch = 12;

// Whether two-bonded atom `i` closes a ring of at most `kStraightRingSearch` atoms: a path from
// one of its neighbours to the other that does not pass `i`, searched breadth-first to that depth
// over the atoms near `i` only.
bool two_bonded_atom_in_ring(const Adjacency& adjacency, std::size_t i) {
    // Reads two neighbours unchecked, so atom `i` must be in range and have two of them; both
    // callers test the degree first.
    const std::size_t from = adjacency[i][0], to = adjacency[i][1];
    if (from == to || from >= adjacency.size() || to >= adjacency.size()) return false;
    // Atom `i` starts out as seen, which keeps the search from walking back through it and
    // reporting every two-bonded atom as a ring member.
    std::vector<std::size_t> seen{i, from}, layer{from}, next;
    // Reaching `to` at depth d closes a ring of d + 2 atoms: depth 1 means a three-membered ring,
    // and the last depth allowed, 10, means one of twelve.
    for (std::size_t depth = 1; depth + 1 < kStraightRingSearch && !layer.empty(); ++depth) {
        next.clear();
        for (std::size_t a : layer)
            for (std::size_t b : adjacency[a]) {
                if (b == to) return true;
                // An adjacency list may name an atom beyond the list itself, because
                // rebuild_bond_adjacency checks the two ends of a bond separately; such a
                // neighbour cannot be expanded.
                if (b >= adjacency.size() || std::find(seen.begin(), seen.end(), b) != seen.end()) continue;
                seen.push_back(b);
                next.push_back(b);
            }
        layer.swap(next);
    }
    return false;
}

}  // namespace

// A name that does not normalise comes back unchanged, so later comparisons with element symbols
// simply fail to match instead of raising an error.
std::string element_symbol_or_raw(std::string_view element) {
    if (auto n = quor_core::normalize_element(element)) return *n;
    return std::string(element);
}

// An unrecognised element gets 6, the same loose limit as a recognised element that is not listed
// here.
std::uint32_t element_max_valence(std::string_view element) {
    const auto n = quor_core::normalize_element(element);
    if (!n) return 6;
    const std::string& s = *n;
    if (s == "H" || s == "F" || s == "Cl" || s == "Br" || s == "I") return 1;
    if (s == "O") return 2;
    if (s == "B" || s == "C" || s == "N" || s == "Si") return 4;
    return 6;
}

// A name that does not normalise is still looked up after trimming. A result that is not positive
// becomes 12, so callers do not receive a zero or negative mass.
float element_mass_amu(std::string_view element) {
    const auto n = quor_core::normalize_element(element);
    const float m = quor_core::mass_for_element(n ? std::string_view(*n) : quor_core::trim_white_space(element));
    return m > 0.0f ? m : 12.0f;
}

std::uint32_t atomic_number_for_element(std::string_view element) {
    const auto n = quor_core::normalize_element(element);
    return static_cast<std::uint32_t>(quor_core::atomic_number_for_element(n ? std::string_view(*n) : element));
}

// Builds neighbour lists for atoms 0 to n - 1. Each end of a bond is range-checked by itself, so a
// bond (0, 9) with n = 5 still puts 9 in atom 0's list; code that follows neighbours has to check
// them.
Adjacency rebuild_bond_adjacency(std::size_t n, const std::vector<vorn_structure::BondPair>& bonds) {
    Adjacency adj(n);
    for (const auto& b : bonds) {
        const std::size_t a = b.first, c = b.second;
        if (a < n) adj[a].push_back(c);
        if (c < n) adj[c].push_back(a);
    }
    for (auto& l : adj) {
        // Sorting brings repeats together for std::unique. Bonds (0, 1) and (1, 0) then leave one
        // neighbour on each side, so a list's size is the count of distinct neighbours that the
        // typing rules rely on.
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    return adj;
}

// Mean angle in degrees over all pairs of neighbours, with atom `i` at the vertex; three
// neighbours give three angles. There is no value for fewer than two neighbours, for a neighbour
// without an atom record, or when no pair can be measured.
std::optional<float> average_neighbor_angle(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency,
                                            std::size_t i) {
    if (i >= adjacency.size() || i >= atoms.size() || adjacency[i].size() < 2) return std::nullopt;
    const auto& nb = adjacency[i];
    float sum = 0.0f;
    std::size_t count = 0;
    const auto& c = atoms[i].position;
    for (std::size_t p = 0; p < nb.size(); ++p) {
        for (std::size_t q = p + 1; q < nb.size(); ++q) {
            if (nb[p] >= atoms.size() || nb[q] >= atoms.size()) return std::nullopt;
            const auto& a = atoms[nb[p]].position;
            const auto& b = atoms[nb[q]].position;
            const float u[3] = {a[0] - c[0], a[1] - c[1], a[2] - c[2]};
            const float v[3] = {b[0] - c[0], b[1] - c[1], b[2] - c[2]};
            const float lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            const float lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            // A neighbour lying on the centre has no direction; its pairs are left out of the mean
            // instead of dividing by zero.
            if (lu <= 1e-6f || lv <= 1e-6f) continue;
            // Rounding can push the cosine of a straight or folded angle slightly past 1 in size,
            // where acos would return NaN.
            const float cosv = std::clamp((u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (lu * lv), -1.0f, 1.0f);
            sum += std::acos(cosv) * 180.0f / std::numbers::pi_v<float>;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<float>(count);
}

// Built once, on the first call, in table order; the returned reference stays valid for later
// calls.
const std::vector<std::string>& uff_labels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> v;
        for (const Row& r : kUff) v.emplace_back(r.label);
        return v;
    }();
    return labels;
}

// Needs an exact label, case included; any other text gets the C_3 parameters without an error.
UffParams uff_params_for_label(std::string_view label) {
    for (const Row& r : kUff)
        if (label == r.label) return to_params(r);
    return to_params(kUff[3]);
}

// Judges by bond lengths in ångström, not by the angle. Lengths 1.16 and 1.46 pass on the shorter
// bond, 1.31 and 1.31 pass on the longer one, and 1.34 and 1.46 fail both limits.
bool is_linear_by_bonds(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency, std::size_t i) {
    if (i >= adjacency.size() || i >= atoms.size() || adjacency[i].size() != 2) return false;
    const auto element = quor_core::normalize_element(atoms[i].element);
    if (!element || (*element != "C" && *element != "N")) return false;
    const std::size_t a = adjacency[i][0], b = adjacency[i][1];
    if (a >= atoms.size() || b >= atoms.size()) return false;
    const float da = chem_dist(atoms[i].position, atoms[a].position), db = chem_dist(atoms[i].position, atoms[b].position);
    // A triple bond (nitrile, alkyne, diazonium) or two double bonds (allene, azide, ketene). Two
    // short bonds in a ring are aromatic or conjugated ones (the ring nitrogen of a pyridine, an
    // oxazole), never a straight group.
    if (!(std::min(da, db) <= kTripleBondMax || std::max(da, db) <= kCumulatedBondMax)) return false;
    return !two_bonded_atom_in_ring(adjacency, i);
}

// Sorts an atom by neighbour count, mean angle and, for two-bonded ones, bond lengths. An atom
// with one neighbour ends up trigonal, and so does a bent two-bonded atom that is_linear_by_bonds
// rejects; tetrahedral needs at least three neighbours.
Hybridisation hybridisation_class(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency, std::size_t i) {
    const bool few = i >= adjacency.size() || adjacency[i].size() < 3;
    // Stands in for atoms that have no measurable angle; it lies below both thresholds used here.
    const float angle = average_neighbor_angle(atoms, adjacency, i).value_or(109.5f);
    // A straight group is linear by its bonds as well as by its angle: relaxation may have bent it,
    // and typing it by that bend would keep it bent. An atom of a ring is never straight, whatever
    // a distorted geometry makes its angle.
    const auto open_chain = [&] {
        // The degree test comes first because the ring search reads exactly two neighbours.
        return i >= adjacency.size() || adjacency[i].size() != 2 || !two_bonded_atom_in_ring(adjacency, i);
    };
    if (few && (angle >= 155.0f ? open_chain() : is_linear_by_bonds(atoms, adjacency, i))) return Hybridisation::linear;
    // With three or more neighbours the angle decides: a flat centre averages 120 and is trigonal,
    // a regular tetrahedral one averages about 109.5 and is not.
    if (few || angle >= 116.0f) return Hybridisation::trigonal;
    return Hybridisation::tetrahedral;
}

// Chooses a table label from element, hybridisation, degree and, for carbon, the shortest bond. An
// unrecognised element is typed as carbon, and a recognised one without a case below keeps C_3.
UffParams infer_uff_like_typing(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency, std::size_t i) {
    std::string el = "C";
    if (i < atoms.size())
        if (auto n = quor_core::normalize_element(atoms[i].element)) el = *n;
    const Hybridisation h = hybridisation_class(atoms, adjacency, i);
    const std::size_t degree = i < adjacency.size() ? adjacency[i].size() : 0;
    const char* label = "C_3";
    // Two-letter symbols are handled apart because the switch looks at the first letter alone and
    // would take Cl for carbon.
    if (el.size() == 2) {
        if (el == "Si") label = "Si3";
        else if (el == "Cl") label = "Cl";
        else if (el == "Br") label = "Br";
    } else if (el.size() == 1) {
        switch (el[0]) {
            case 'C': {
                // Stays infinite when the carbon has no usable neighbour, which fails both length
                // limits and leaves C_3.
                float d = std::numeric_limits<float>::infinity();
                if (i < adjacency.size())
                    for (std::size_t j : adjacency[i])
                        if (j < atoms.size()) d = std::min(d, chem_dist(atoms[i].position, atoms[j].position));
                // The angle alone does not make a carbon C_2: a trigonal one with a shortest bond
                // of 1.40 becomes C_2, while one with 1.51 stays C_3.
                if (h == Hybridisation::trigonal) label = d <= 1.47f ? "C_2" : "C_3";
                else if (h == Hybridisation::linear) label = d <= kCumulatedBondMax ? "C_1" : "C_3";
                break;
            }
            case 'N':
                label = h == Hybridisation::linear ? "N_1" : (h == Hybridisation::trigonal ? "N_2" : "N_3");
                break;
            case 'O': label = degree >= 2 ? "O_3" : "O_2"; break;
            case 'S': label = degree >= 3 ? "S_3+6" : "S_2"; break;
            case 'P': label = "P_3+5"; break;
            case 'H': label = "H_"; break;
            case 'F': label = "F_"; break;
            case 'I': label = "I_"; break;
            default: break;
        }
    }
    return uff_params_for_label(label);
}

// Entry k belongs to atom k; guess_bond_order indexes the result by atom number.
std::vector<UffParams> infer_uff_like_typing_all(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency) {
    std::vector<UffParams> out;
    out.reserve(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) out.push_back(infer_uff_like_typing(atoms, adjacency, i));
    return out;
}

// Returns 1, 1.5, 2 or 3. The tests run from the most specific to the most general and the first
// that holds decides, so their order is part of the result.
float guess_bond_order(const std::vector<AtomRecord>& atoms, const Adjacency& adjacency,
                       const std::vector<UffParams>& types, std::size_t i, std::size_t j) {
    if (i >= atoms.size() || j >= atoms.size()) return 1.0f;
    // A bond joining two residues counts as single, whatever its length.
    if (atoms[i].resid != atoms[j].resid) return 1.0f;
    const std::string a = element_symbol_or_raw(atoms[i].element);
    const std::string b = element_symbol_or_raw(atoms[j].element);
    const auto monovalent = [](const std::string& s) {
        return s == "Cl" || s == "Br" || s == "F" || s == "H" || s == "I";
    };
    // Must come before the geometric tests: an atom with one neighbour passes as trigonal below,
    // so a short bond to hydrogen or a halogen could otherwise come out as double.
    if (monovalent(a) || monovalent(b)) return 1.0f;
    const float d = chem_dist(atoms[i].position, atoms[j].position);
    const auto low = [&](std::size_t k) { return k >= adjacency.size() || adjacency[k].size() < 3; };
    const auto angle = [&](std::size_t k) { return average_neighbor_angle(atoms, adjacency, k).value_or(109.5f); };
    if (is_single_letter(a) && is_single_letter(b)) {
        const auto pair_is = [&](char x, char y) {
            return (a[0] == x && b[0] == y) || (a[0] == y && b[0] == x);
        };
        const auto cn = [](const std::string& s) { return s == "C" || s == "N"; };
        // Tested ahead of the double-bond limits, since a C-N bond of 1.16 also lies under 1.34
        // and would otherwise be given order 2.
        if (cn(a) && cn(b) && d <= 1.24f) return 3.0f;
        if ((pair_is('C', 'O') || pair_is('C', 'N') || pair_is('N', 'O')) && d <= 1.34f) return 2.0f;
        if ((pair_is('S', 'O') || pair_is('P', 'O')) && d <= 1.58f) return 2.0f;
    }
    const float ai = angle(i), aj = angle(j);
    const bool lin_i = ai >= 155.0f && low(i), lin_j = aj >= 155.0f && low(j);
    // An atom with fewer than three neighbours counts as trigonal whatever its angle, so that a
    // terminal atom, which has no angle of its own, can still take part in a multiple bond.
    const bool tri_i = ai >= 116.0f || low(i), tri_j = aj >= 116.0f || low(j);
    // Indexes `types` unchecked; the size tests at the start of the condition below keep it in
    // range.
    const auto cn_label = [&](std::size_t k) {
        const std::string& l = types[k].label;
        return !l.empty() && (l[0] == 'C' || l[0] == 'N');
    };
    if (i < types.size() && j < types.size() && d <= 1.47f && tri_i && tri_j && !lin_i && !lin_j && cn_label(i) &&
        cn_label(j))
        return 1.5f;
    // Atoms excluded as linear above still reach this test, because an angle of at least 155 also
    // satisfies the 116 threshold.
    if (tri_i && tri_j && d <= covalent_radius_angstrom(a) + covalent_radius_angstrom(b) - 0.08f) return 2.0f;
    return 1.0f;
}

// UFF natural bond length: the sum of the radii, a bond-order term and an electronegativity term.
// Two C_3 atoms at order 1 give 1.514, with both corrections zero; two C_2 atoms at order 1.5 give
// 1.464 - 0.079 = 1.385.
float uff_bond_length(const UffParams& a, const UffParams& b, float order) {
    const float sum = a.r1 + b.r1;
    // The floor keeps the logarithm finite for an order of zero or less.
    const float rbo = -0.1332f * sum * std::log(std::max(order, 0.001f));
    const float sq = std::sqrt(a.chi) - std::sqrt(b.chi);
    const float ren = a.r1 * b.r1 * sq * sq / std::max(b.chi * b.r1 + a.chi * a.r1, 1e-6f);
    return sum + rbo - ren;
}

// The two ends are sorted, so an angle read from either side has one key: ends CB and C around CA
// give C, CA, CB both ways. Atom names are trimmed but the residue name is taken as it is.
AngleKey template_angle_key(std::string_view resname, std::string_view end_a, std::string_view centre,
                            std::string_view end_b) {
    std::string x = trim(end_a), y = trim(end_b);
    if (y < x) std::swap(x, y);
    return {std::string(resname), x, trim(centre), y};
}

}  // namespace vorn_build::polymer
