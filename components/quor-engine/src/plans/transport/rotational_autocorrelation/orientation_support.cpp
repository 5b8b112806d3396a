// Anchor atoms of each group's orientation vector.
#include <unordered_set>

#include "quor_core/error.hpp"
#include "quor_engine/plans/transport/rotational_autocorrelation.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

namespace {

// Picks three anchor atoms per group, either by position inside the group or by membership in a
// selection. resolve_orientation looks at which alternative the specification holds and hands it
// to one of the two helpers. Results follow the order of the groups, and a group that cannot
// supply an anchor raises an error instead of being skipped, so entry i belongs to group i.
std::vector<std::array<std::size_t, 3>> by_positions(std::array<std::size_t, 3> pos,
                                                     const std::vector<std::vector<std::size_t>>& groups) {
    for (const std::size_t p : pos)
        if (p == 0) throw TrajError::mismatch("orientation indices are 1-based and must be >= 1");
    // The largest position decides whether a group is long enough: positions 2, 5 and 5 need at
    // least five atoms.
    const std::size_t need = std::max({pos[0], pos[1], pos[2]});
    std::vector<std::array<std::size_t, 3>> out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        if (g.size() < need) throw TrajError::mismatch("orientation index out of range");
        out.push_back({g[pos[0] - 1], g[pos[1] - 1], g[pos[2] - 1]});
    }
    return out;
}

std::vector<std::array<std::size_t, 3>> by_selections(std::array<const Selection*, 3> sels,
                                                      const std::vector<std::vector<std::size_t>>& groups) {
    std::array<std::unordered_set<std::size_t>, 3> sets;
    for (int s = 0; s < 3; ++s) {
        const auto v = sels[s]->view();
        sets[s].insert(v.begin(), v.end());
    }
    std::vector<std::array<std::size_t, 3>> out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        std::array<std::size_t, 3> anchor{};
        for (int s = 0; s < 3; ++s) {
            // The search runs in group order, so when several atoms of a group are selected, the
            // one listed first in the group becomes the anchor.
            auto it = std::find_if(g.begin(), g.end(), [&](std::size_t a) { return sets[s].count(a) != 0; });
            if (it == g.end()) throw TrajError::mismatch("orientation selection missing atom in group");
            anchor[s] = *it;
        }
        out.push_back(anchor);
    }
    return out;
}

}  // namespace

std::vector<std::array<std::size_t, 3>> resolve_orientation(const OrientationSpec& orientation,
                                                             const std::vector<std::vector<std::size_t>>& groups) {
    if (const auto* p = std::get_if<PlaneIndices>(&orientation)) return by_positions({p->i, p->j, p->k}, groups);
    // A vector has two ends, so its second atom is repeated to fill the third slot. Equal second
    // and third anchors therefore mark a vector in the result.
    if (const auto* v = std::get_if<VectorIndices>(&orientation)) return by_positions({v->i, v->j, v->j}, groups);
    if (const auto* p = std::get_if<PlaneSelections>(&orientation)) return by_selections({&p->a, &p->b, &p->c}, groups);
    const auto& v = std::get<VectorSelections>(orientation);
    return by_selections({&v.a, &v.b, &v.b}, groups);
}

}  // namespace quor_engine::plans
