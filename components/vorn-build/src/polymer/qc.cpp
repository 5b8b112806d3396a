// Build quality check.

#include "vorn_build/polymer/qc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <set>

#include "polymer/cell_groups.hpp"
#include "vec3_ops.hpp"
#include "quor_core/spatial_hash.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::polymer {

namespace {

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) noexcept {
    const float dx = b[0] - a[0];
    const float dy = b[1] - a[1];
    const float dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::string fixed3(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    return buf;
}

nlohmann::ordered_json float_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

// A squared distance at or above this bound has a distance of at least the clash distance.
constexpr float kClashSquaredBound = 0.65f;

// Sorted neighbour lists of the structure's atoms, from the bond list in one block.
class ExclusionLists {
public:
    ExclusionLists(std::size_t n, const std::vector<vorn_structure::BondPair>& bonds) : start_(n + 1, 0) {
        for (const auto& [a, b] : bonds) {
            if (a < n) ++start_[a + 1];
            if (b < n) ++start_[b + 1];
        }
        for (std::size_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
        list_.resize(start_[n]);
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        for (const auto& [a, b] : bonds) {
            if (a < n) list_[fill[a]++] = b;
            if (b < n) list_[fill[b]++] = a;
        }
        for (std::size_t i = 0; i < n; ++i)
            std::sort(list_.begin() + static_cast<std::ptrdiff_t>(start_[i]),
                      list_.begin() + static_cast<std::ptrdiff_t>(start_[i + 1]));
    }

    // Bonded (j among the neighbours of i) or sharing a neighbour.
    bool excluded(std::size_t i, std::size_t j) const noexcept {
        const std::uint64_t* a = list_.data() + start_[i];
        const std::uint64_t* a_end = list_.data() + start_[i + 1];
        const std::uint64_t* b = list_.data() + start_[j];
        const std::uint64_t* b_end = list_.data() + start_[j + 1];
        if (std::binary_search(a, a_end, std::uint64_t{j})) return true;
        while (a != a_end && b != b_end) {
            if (*a == *b) return true;
            if (*a < *b)
                ++a;
            else
                ++b;
        }
        return false;
    }

private:
    std::vector<std::size_t> start_;
    std::vector<std::uint64_t> list_;
};

// The clashes that a scan of every atom i in index order would meet first, visiting the 27 cells
// around i in offset order and the atoms of one cell newest (highest index) first; clashes may be
// offered in any order.
class ClashExamples {
public:
    struct Clash {
        std::size_t i;  // i < j
        int offset;     // cell of j relative to the cell of i
        std::size_t j;
        float distance;
    };

    void offer(const Clash& c) {
        const auto before = [](const Clash& x, const Clash& y) {
            if (x.i != y.i) return x.i < y.i;
            if (x.offset != y.offset) return x.offset < y.offset;
            return x.j > y.j;
        };
        if (kept_ == kMaxClashExamples && !before(c, kept_examples_[kept_ - 1])) return;
        std::size_t at = kept_ == kMaxClashExamples ? kept_ - 1 : kept_++;
        for (; at > 0 && before(c, kept_examples_[at - 1]); --at) kept_examples_[at] = kept_examples_[at - 1];
        kept_examples_[at] = c;
    }

    std::vector<ClashQcViolation> sorted() const {
        std::vector<ClashQcViolation> out;
        for (std::size_t k = 0; k < kept_; ++k)
            out.push_back({kept_examples_[k].i + 1, kept_examples_[k].j + 1, kept_examples_[k].distance});
        return out;
    }

private:
    std::array<Clash, kMaxClashExamples> kept_examples_{};
    std::size_t kept_ = 0;
};

}  // namespace

BuildQcReport recompute_build_qc_report(const vorn_structure::PackOutput& structure, const BuildQcContext& context) {
    const auto& atoms = structure.atoms;
    const std::size_t n = atoms.size();
    BuildQcReport report;
    report.inter_residue_bond_count = context.inter_residue_bond_count;
    report.terminal_connectivity_consistent = context.terminal_connectivity_consistent;
    report.sequence_token_template_consistent = context.sequence_token_template_consistent;

    for (const BuildBondExpectation& e : context.bonds) {
        if (e.parent_atom_index >= n || e.child_atom_index >= n) continue;
        const float measured = distance(atoms[e.parent_atom_index].position, atoms[e.child_atom_index].position);
        const float expected = e.expected_distance_angstrom;
        const float a = 1.8f * expected;
        const float b = expected + 2.0f;
        const float threshold = (a < b) ? b : a;  // an undefined comparison keeps 1.8 × expected
        if (measured > threshold) {
            report.severe_bond_violations.push_back(
                {e.edge_id, e.parent_resid, e.child_resid, e.parent_atom, e.child_atom, measured, expected});
        }
    }

    // Excluded pairs: 1-2 from the bond list, 1-3 through a shared neighbour. Neighbour lists are
    // kept for the atoms of the structure only (bond ends beyond it still count as neighbours),
    // sorted, so that a pair's exclusion is a lookup and a merge of two short lists.
    const ExclusionLists exclusions(n, structure.bonds);

    // The pairs of the 27-cell neighbourhoods, each met once: atoms are grouped by cell, and every
    // occupied cell meets itself and its 13 neighbours that follow it. A pair's exclusion is looked
    // up only when the pair can change the result: when it is closer than the nearest considered
    // pair so far, when it may clash, or while no pair with a distance has been considered.
    const detail::CellGroups groups(n, kQcCellSize, [&](std::size_t i) -> const std::array<float, 3>& {
        return atoms[i].position;
    });
    bool considered = false;
    bool measured_any = false;  // some considered pair had a distance that is a number
    float best_d2 = std::numeric_limits<float>::infinity();
    ClashExamples examples;
    const auto clash = [&](std::size_t i, int offset, std::size_t j, float d2) {
        const float d = std::sqrt(d2);
        if (!(d < kSevereClashDistance)) return;
        if (report.severe_nonbonded_clash_count < std::numeric_limits<std::uint64_t>::max())
            ++report.severe_nonbonded_clash_count;
        examples.offer({i, offset, j, d});
    };
    const auto visit = [&](std::size_t a, std::size_t b, int offset) {
        const float dx = groups.x[b] - groups.x[a];
        const float dy = groups.y[b] - groups.y[a];
        const float dz = groups.z[b] - groups.z[a];
        const float d2 = dx * dx + dy * dy + dz * dz;
        const bool may_clash = d2 < kClashSquaredBound;
        if (!(d2 < best_d2) && measured_any && !may_clash) return;
        std::size_t i = groups.point[a], j = groups.point[b];
        if (i > j) {
            std::swap(i, j);
            offset = 26 - offset;
        }
        if (exclusions.excluded(i, j)) {
            // A bonded pair, or one that shares a neighbour, is no non-bonded contact; but no two
            // atoms stand closer than a bond allows, so such a pair that collapsed (two hydrogens
            // of one methyl on top of each other) is a clash all the same.
            if (may_clash) clash(i, offset, j, d2);
            return;
        }
        considered = true;
        if (std::isnan(d2)) return;
        measured_any = true;
        if (d2 < best_d2) best_d2 = d2;
        if (may_clash) clash(i, offset, j, d2);
    };
    groups.for_each_pair(visit);
    report.severe_clash_examples = examples.sorted();
    const float minimum = measured_any ? std::sqrt(best_d2) : std::numeric_limits<float>::quiet_NaN();

    if (considered) {
        report.min_nonbonded_distance_angstrom = minimum;
    } else {
        // Every pair was excluded or out of reach: the distinct excluded pairs decide whether any
        // pair is left at all.
        using Pair = std::pair<std::uint64_t, std::uint64_t>;
        std::set<Pair> excluded;
        std::map<std::uint64_t, std::vector<std::uint64_t>> all_neighbours;
        for (const auto& [a, b] : structure.bonds) {
            excluded.emplace(std::min(a, b), std::max(a, b));
            all_neighbours[a].push_back(b);
            all_neighbours[b].push_back(a);
        }
        for (const auto& [atom, list] : all_neighbours)
            for (std::size_t x = 0; x < list.size(); ++x)
                for (std::size_t y = x + 1; y < list.size(); ++y)
                    excluded.emplace(std::min(list[x], list[y]), std::max(list[x], list[y]));
        // n (n - 1) / 2 with saturation.
        std::uint64_t all_pairs = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t nn = n;
        const std::uint64_t half = (nn % 2 == 0) ? nn / 2 : (nn == 0 ? 0 : (nn - 1) / 2);
        const std::uint64_t other = (nn % 2 == 0) ? (nn == 0 ? 0 : nn - 1) : nn;
        if (half == 0 || other <= std::numeric_limits<std::uint64_t>::max() / half) all_pairs = half * other;
        if (all_pairs > excluded.size()) report.min_nonbonded_distance_angstrom = kQcCellSize;
    }
    return report;
}

void ensure_build_qc_passes(const BuildQcReport& report) {
    if (!report.severe_bond_violations.empty()) {
        const BondQcViolation& v = report.severe_bond_violations.front();
        throw vorn_pack::PackError::invalid("build QC failed: inter-residue bond '" + v.edge_id + "' measured " +
                                            fixed3(v.measured_distance_angstrom) + " A; expected " +
                                            fixed3(v.expected_distance_angstrom) + " A");
    }
    if (report.severe_nonbonded_clash_count > 0 && !report.severe_clash_examples.empty()) {
        const ClashQcViolation& c = report.severe_clash_examples.front();
        throw vorn_pack::PackError::invalid("build QC failed: severe nonbonded clash between atoms " +
                                            std::to_string(c.atom_a) + " and " + std::to_string(c.atom_b) + " at " +
                                            fixed3(c.distance_angstrom) + " A");
    }
}

namespace {

using Point = std::array<float, 3>;

using vec3::cross, vec3::dot, vec3::sub;

// The cell at an offset from `home`, or nothing beyond the range of cell coordinates.
std::optional<quor_core::CellKey> neighbour_cell(const quor_core::CellKey& home, int dx, int dy, int dz) {
    const std::array<std::int64_t, 3> at{std::int64_t{home[0]} + dx, std::int64_t{home[1]} + dy, std::int64_t{home[2]} + dz};
    for (std::int64_t v : at)
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return quor_core::CellKey{static_cast<std::int32_t>(at[0]), static_cast<std::int32_t>(at[1]), static_cast<std::int32_t>(at[2])};
}

// Largest ring looked for: aromatic, heteroaromatic and alicyclic rings, the ones a bond can be
// threaded through when residues are laid over each other.
constexpr std::size_t kPiercedRingMax = 8;
// Farthest a bond's midpoint is looked for from a ring's centre, in ångström.
constexpr float kPierceReachMax = 12.0f;

// The smallest ring through each bond, each ring once, its atoms in ring order.
std::vector<std::vector<std::size_t>> smallest_rings(const std::vector<std::vector<std::size_t>>& adjacency,
                                                     const std::vector<std::pair<std::size_t, std::size_t>>& bonds) {
    std::vector<std::vector<std::size_t>> rings;
    std::set<std::vector<std::size_t>> seen;
    std::unordered_map<std::size_t, std::size_t> came;  // atom -> the atom it was reached from
    std::vector<std::size_t> layer, next;
    for (const auto& [a, b] : bonds) {
        // Breadth first from a to b without the bond itself; depth bounded by the ring size.
        came.clear();
        came.emplace(a, a);
        layer.assign(1, a);
        bool found = false;
        for (std::size_t depth = 1; depth < kPiercedRingMax && !layer.empty() && !found; ++depth) {
            next.clear();
            for (std::size_t x : layer) {
                for (std::size_t y : adjacency[x]) {
                    if ((x == a && y == b) || came.contains(y)) continue;
                    came.emplace(y, x);
                    if (y == b) {
                        found = true;
                        break;
                    }
                    next.push_back(y);
                }
                if (found) break;
            }
            layer.swap(next);
        }
        if (!found) continue;
        std::vector<std::size_t> ring{b};
        while (ring.back() != a) ring.push_back(came.at(ring.back()));
        std::vector<std::size_t> key(ring);
        std::sort(key.begin(), key.end());
        if (seen.insert(std::move(key)).second) rings.push_back(std::move(ring));
    }
    return rings;
}

}  // namespace

std::size_t count_bonds_through_rings(const vorn_structure::PackOutput& structure) {
    return find_bonds_through_rings(structure).size();
}

std::vector<RingPiercing> find_bonds_through_rings(const vorn_structure::PackOutput& structure) {
    const auto& atoms = structure.atoms;
    const std::size_t n = atoms.size();
    std::vector<std::pair<std::size_t, std::size_t>> bonds;
    std::vector<std::vector<std::size_t>> adjacency(n);
    for (const auto& [a, b] : structure.bonds) {
        if (a >= n || b >= n || a == b) continue;
        bonds.emplace_back(a, b);
        adjacency[a].push_back(b);
        adjacency[b].push_back(a);
    }
    const auto rings = smallest_rings(adjacency, bonds);
    std::vector<RingPiercing> found;
    if (rings.empty()) return found;

    struct Ring {
        Point centre, normal;
        float radius;
    };
    std::vector<Ring> shapes;
    float reach = 0.0f;
    for (const auto& ring : rings) {
        Point c{0, 0, 0};
        for (std::size_t i : ring)
            for (int k = 0; k < 3; ++k) c[k] += atoms[i].position[k] / static_cast<float>(ring.size());
        Point normal{0, 0, 0};
        float radius = 0.0f;
        for (std::size_t k = 0; k < ring.size(); ++k) {
            const Point u = sub(atoms[ring[k]].position, c);
            const Point w = cross(u, sub(atoms[ring[(k + 1) % ring.size()]].position, c));
            for (int d = 0; d < 3; ++d) normal[d] += w[d];
            radius = std::max(radius, std::sqrt(dot(u, u)));
        }
        const float l = std::sqrt(dot(normal, normal));
        if (l > 1e-6f) normal = {normal[0] / l, normal[1] / l, normal[2] / l};
        else normal = {0, 0, 0};  // a ring folded flat on a line: nothing passes through it
        shapes.push_back({c, normal, radius});
        if (std::isfinite(radius)) reach = std::max(reach, radius);
    }
    // Bond midpoints by cell; a bond that crosses a ring inside its outline has its midpoint within
    // the ring's radius plus half the bond's length of the ring's centre.
    float half_bond = 0.0f;
    std::vector<Point> middle;
    middle.reserve(bonds.size());
    for (const auto& [a, b] : bonds) {
        const Point& p = atoms[a].position;
        const Point& q = atoms[b].position;
        middle.push_back({(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2});
        const Point d = sub(q, p);
        const float l = std::sqrt(dot(d, d)) / 2;
        if (std::isfinite(l)) half_bond = std::max(half_bond, l);
    }
    const float cell = std::clamp(reach + half_bond, 1.0f, kPierceReachMax);
    auto hash = quor_core::SpatialHash::with_capacity(2 * bonds.size(), cell);
    hash.next.assign(bonds.size(), quor_core::kSpatialNone);
    for (std::size_t k = 0; k < bonds.size(); ++k) hash.insert(k, middle[k]);

    for (std::size_t r = 0; r < rings.size(); ++r) {
        const Ring& shape = shapes[r];
        if (dot(shape.normal, shape.normal) == 0.0f) continue;
        const auto& ring = rings[r];
        const quor_core::CellKey home = quor_core::spatial_cell_key(shape.centre, cell);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto key = neighbour_cell(home, dx, dy, dz);
                    if (!key) continue;
                    for (std::size_t k = hash.head(*key); k != quor_core::kSpatialNone; k = hash.next[k]) {
                        const auto [a, b] = bonds[k];
                        if (std::find(ring.begin(), ring.end(), a) != ring.end() ||
                            std::find(ring.begin(), ring.end(), b) != ring.end())
                            continue;
                        const Point& p = atoms[a].position;
                        const Point& q = atoms[b].position;
                        const float sp = dot(sub(p, shape.centre), shape.normal);
                        const float sq = dot(sub(q, shape.centre), shape.normal);
                        if (!(sp * sq < 0.0f)) continue;
                        const float t = sp / (sp - sq);
                        const Point x{p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t, p[2] + (q[2] - p[2]) * t};
                        // Inside the outline: the ring winds once around the crossing point.
                        float turn = 0.0f;
                        for (std::size_t m = 0; m < ring.size(); ++m) {
                            const Point u = sub(atoms[ring[m]].position, x);
                            const Point v = sub(atoms[ring[(m + 1) % ring.size()]].position, x);
                            turn += std::atan2(dot(cross(u, v), shape.normal), dot(u, v));
                        }
                        if (std::fabs(turn) > std::numbers::pi_v<float>) found.push_back({a, b, ring});
                    }
                }
    }
    return found;
}

nlohmann::ordered_json build_qc_report_to_json(const BuildQcReport& report) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["inter_residue_bond_count"] = report.inter_residue_bond_count;
    j["terminal_connectivity_consistent"] = report.terminal_connectivity_consistent;
    j["sequence_token_template_consistent"] = report.sequence_token_template_consistent;
    j["min_nonbonded_distance_angstrom"] =
        report.min_nonbonded_distance_angstrom ? float_json(*report.min_nonbonded_distance_angstrom) : nullptr;
    j["severe_nonbonded_clash_count"] = report.severe_nonbonded_clash_count;
    auto& bonds = j["severe_bond_violations"] = nlohmann::ordered_json::array();
    for (const BondQcViolation& v : report.severe_bond_violations) {
        nlohmann::ordered_json b = nlohmann::ordered_json::object();
        b["edge_id"] = v.edge_id;
        b["parent_resid"] = v.parent_resid;
        b["child_resid"] = v.child_resid;
        b["parent_atom"] = v.parent_atom;
        b["child_atom"] = v.child_atom;
        b["measured_distance_angstrom"] = float_json(v.measured_distance_angstrom);
        b["expected_distance_angstrom"] = float_json(v.expected_distance_angstrom);
        bonds.push_back(std::move(b));
    }
    auto& clashes = j["severe_clash_examples"] = nlohmann::ordered_json::array();
    for (const ClashQcViolation& c : report.severe_clash_examples) {
        nlohmann::ordered_json x = nlohmann::ordered_json::object();
        x["atom_a"] = c.atom_a;
        x["atom_b"] = c.atom_b;
        x["distance_angstrom"] = float_json(c.distance_angstrom);
        clashes.push_back(std::move(x));
    }
    return j;
}

}  // namespace vorn_build::polymer
