// Van der Waals overlap statistics.

#include "vorn_build/polymer/overlap.hpp"

#include <algorithm>
#include <cmath>

#include "polymer/cell_groups.hpp"
#include "quor_core/text_scan.hpp"

namespace vorn_build::polymer {

// Measures how far atoms sink into each other's van der Waals spheres, leaving out bonded pairs
// and pairs that share a neighbour. A context built from the bond list supplies those exclusions;
// the collector takes one radius per atom from its element, walks near pairs through a cell grid
// and counts, measures and optionally keeps those that overlap. Radii depend on the trimmed
// element symbol in either case; a symbol that is not one character long, such as CL, gets the
// general 1.6. The context must use the same atom numbering as the atoms.
float atom_vdw_radius(std::string_view element) noexcept {
    element = quor_core::trim_white_space(element);
    if (element.size() != 1) return 1.6f;
    char c = element.front();
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    switch (c) {
        case 'C': return 1.7f;
        case 'H': return 1.2f;
        case 'N': return 1.55f;
        case 'O': return 1.52f;
        case 'P': return 1.8f;
        case 'S': return 1.8f;
        default: return 1.6f;
    }
}

RelaxTopologyContext build_relax_topology_context(std::size_t atom_count,
                                                  const std::vector<vorn_structure::BondPair>& bonds) {
    RelaxTopologyContext ctx;
    ctx.adjacency.resize(atom_count);
    for (const auto& [a, b] : bonds) {
        // A bond end beyond atom_count gets no list of its own but still counts as a neighbour of
        // the other end.
        if (a < atom_count) ctx.adjacency[a].push_back(b);
        if (b < atom_count) ctx.adjacency[b].push_back(a);
        ctx.excluded_pairs.emplace(std::min(a, b), std::max(a, b));
    }
    for (auto& list : ctx.adjacency) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // Two neighbours of one atom are excluded from each other: bonds 0-1 and 1-2 add the pair (0,
    // 2).
    for (const auto& list : ctx.adjacency)
        for (std::size_t p = 0; p < list.size(); ++p)
            for (std::size_t q = p + 1; q < list.size(); ++q)
                ctx.excluded_pairs.emplace(std::min(list[p], list[q]), std::max(list[p], list[q]));
    return ctx;
}

OverlapStats collect_overlap_stats(const std::vector<vorn_structure::AtomRecord>& atoms,
                                   const std::vector<std::array<float, 3>>& positions,
                                   const RelaxTopologyContext& context, float scale, bool keep_pairs) {
    OverlapStats stats;
    const std::size_t n = atoms.size();
    if (n != positions.size()) return stats;
    std::vector<float> radius(n);
    for (std::size_t i = 0; i < n; ++i) radius[i] = atom_vdw_radius(atoms[i].element);
    // 1.8 is the largest value of atom_vdw_radius, so no overlapping pair is farther apart than a
    // cell; a larger radius there must raise it here too.
    const float cell = std::max(2.0f * 1.8f * scale, 1.0f);
    // Every pair of atoms in the same or neighbouring cells once; the exclusions are looked up only
    // for the pairs that overlap. Kept pairs are put back into the order of a scan of every atom i
    // in index order over the 27 cells around it (offset order, newest atom first in a cell).
    const detail::CellGroups groups(n, cell, [&](std::size_t i) -> const std::array<float, 3>& {
        return positions[i];
    });
    struct Found {
        std::size_t i;
        int offset;
        OverlapPair pair;
    };
    std::vector<Found> found;
    // The excluded partners j > i of each atom i, ascending (the set is ordered by (lo, hi)).
    std::vector<std::size_t> excluded_start(n + 1, 0);
    std::vector<std::uint64_t> excluded;
    excluded.reserve(context.excluded_pairs.size());
    for (const auto& [lo, hi] : context.excluded_pairs) {
        if (lo >= n || hi <= lo) continue;
        // Counted one place ahead so that the running sum turns counts into starts: with n = 3,
        // the pairs (0, 1), (0, 2), (1, 2) give 0, 2, 3, 3.
        ++excluded_start[lo + 1];
        excluded.push_back(hi);
    }
    for (std::size_t i = 0; i < n; ++i) excluded_start[i + 1] += excluded_start[i];
    const auto is_excluded = [&](std::size_t i, std::size_t j) {
        const auto* first = excluded.data() + excluded_start[i];
        const auto* last = excluded.data() + excluded_start[i + 1];
        return std::binary_search(first, last, std::uint64_t{j});
    };
    groups.for_each_pair([&](std::size_t a, std::size_t b, int offset) {
        std::size_t i = groups.point[a], j = groups.point[b];
        if (i > j) {
            std::swap(i, j);
            // Seen from the other atom the offset is mirrored: 0 becomes 26, and 13, the same
            // cell, stays.
            offset = 26 - offset;
        }
        const float dx = positions[j][0] - positions[i][0];
        const float dy = positions[j][1] - positions[i][1];
        const float dz = positions[j][2] - positions[i][2];
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        const float depth = (radius[i] + radius[j]) * scale - d;
        const float overlap = depth > 0.0f ? depth : 0.0f;  // NaN counts as no overlap
        if (!(overlap > 0.0001f)) return;
        if (is_excluded(i, j)) return;
        if (stats.overlap_pairs < UINT64_MAX) ++stats.overlap_pairs;
        stats.max_overlap_angstrom = std::max(stats.max_overlap_angstrom, overlap);
        if (keep_pairs) found.push_back({i, offset, {i, j, d, overlap}});
    });
    // No two kept entries share both i and j, so the order is total and does not depend on the
    // order of the visits.
    std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
        if (x.i != y.i) return x.i < y.i;
        if (x.offset != y.offset) return x.offset < y.offset;
        return x.pair.j > y.pair.j;
    });
    stats.pairs.reserve(found.size());
    for (const Found& f : found) stats.pairs.push_back(f.pair);
    return stats;
}

}  // namespace vorn_build::polymer
