// Building atom groups from a selection and a grouping key.
#include "quor_engine/plans/transport/grouping.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "quor_core/error.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

GroupBy GroupBy::parse(std::string_view text) {
    if (text == "atom") return Atom;
    if (text == "resid") return Resid;
    if (text == "chain") return Chain;
    if (text == "resid_chain" || text == "chain_resid") return ResidChain;
    throw TrajError::parse("invalid group_by '" + std::string(text) + "' (use atom, resid, chain, resid_chain)");
}

std::vector<std::size_t> GroupMap::type_ids() const {
    if (group_types) return *group_types;
    return std::vector<std::size_t>(groups.size(), 0);
}

std::vector<std::size_t> GroupMap::type_counts() const {
    if (!group_types) return {groups.size()};
    std::vector<std::size_t> counts;
    for (const std::size_t t : *group_types) {
        if (t >= counts.size()) counts.resize(t + 1, 0);
        ++counts[t];
    }
    return counts;
}

namespace {

// Gathers the selected atoms by key, groups in the order their keys first appear in the selection
// (a chain label's place in the string table says nothing of where the chain stands).
template <class Key, class KeyOf>
std::vector<std::vector<std::size_t>> group_by_key(std::span<const std::uint32_t> atoms, KeyOf key_of) {
    std::map<Key, std::size_t> index;
    std::vector<std::vector<std::size_t>> groups;
    for (const std::uint32_t a : atoms) {
        const auto [it, added] = index.try_emplace(key_of(a), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(a);
    }
    return groups;
}

}  // namespace

GroupMap GroupSpec::build(const quor_core::System& system) const {
    const auto atoms = selection.view();
    if (atoms.empty()) throw TrajError::mismatch("empty selection for grouping");
    const auto& table = system.atoms();
    GroupMap map;
    switch (group_by.kind) {
        case GroupBy::Atom:
            map.groups.reserve(atoms.size());
            for (const std::uint32_t a : atoms) map.groups.push_back({a});
            break;
        case GroupBy::Resid: {
            // Residues as runs of atoms: a residue number that wraps or recurs in another chain
            // starts a new residue, never joins an earlier one.
            const std::vector<std::uint32_t> runs = quor_core::residue_runs(table);
            map.groups = group_by_key<std::uint32_t>(atoms, [&](std::uint32_t a) { return runs[a]; });
            break;
        }
        case GroupBy::Chain:
            map.groups = group_by_key<std::uint32_t>(atoms, [&](std::uint32_t a) { return table.chain_ids[a]; });
            break;
        case GroupBy::ResidChain: {
            const std::vector<std::uint32_t> runs = quor_core::residue_runs(table);
            map.groups = group_by_key<std::pair<std::uint32_t, std::uint32_t>>(
                atoms, [&](std::uint32_t a) { return std::pair{table.chain_ids[a], runs[a]}; });
            break;
        }
    }
    if (group_types) {
        if (group_types->size() != map.groups.size())
            throw TrajError::mismatch("group_types length does not match group count");
        // Type ids index per-type tables (and type pairs with transference): keep them small.
        for (const std::size_t t : *group_types)
            if (t > kMaxGroupType)
                throw TrajError::mismatch("group type id " + std::to_string(t) + " exceeds " +
                                          std::to_string(kMaxGroupType));
        map.group_types = *group_types;
    }
    return map;
}

GroupsCsr groups_to_csr(const std::vector<std::vector<std::size_t>>& groups) {
    GroupsCsr csr;
    csr.offsets.reserve(groups.size() + 1);
    csr.offsets.push_back(0);
    for (const auto& g : groups) {
        for (const std::size_t a : g) csr.indices.push_back(static_cast<std::uint32_t>(a));
        csr.offsets.push_back(static_cast<std::uint32_t>(csr.indices.size()));
        csr.max_len = std::max(csr.max_len, g.size());
    }
    return csr;
}

std::vector<std::uint32_t> anchors_to_u32(std::span<const std::array<std::size_t, 3>> anchors) {
    std::vector<std::uint32_t> out;
    out.reserve(anchors.size() * 3);
    for (const auto& a : anchors)
        for (const std::size_t i : a) out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

}  // namespace quor_engine::plans
