#pragma once
// Atom grouping for the transport and correlation plans: the atoms of a selection gathered into
// single atoms, residues, chains or residue-in-chain units, each group optionally carrying a
// caller-given type id; the compressed-row form of the groups for device upload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"

namespace quor_engine::plans {

// How atoms are gathered into groups.
struct GroupBy {
    enum Kind : std::uint8_t { Atom, Resid, Chain, ResidChain };

    constexpr GroupBy(Kind k = Resid) noexcept : kind(k) {}
    constexpr operator Kind() const noexcept { return kind; }

    // Exact, case-sensitive: "atom", "resid", "chain", "resid_chain" or "chain_resid". Throws
    // TrajError (Parse) "invalid group_by '<text>' (use atom, resid, chain, resid_chain)".
    static GroupBy parse(std::string_view text);

    Kind kind;
};

// The groups of a run, in ascending key order; inside a group the atoms are ascending. A residue
// is a run of consecutive atoms with one residue number, name and chain (quor_core::residue_runs):
// residue groups follow the atom order, and "resid_chain" orders them by chain first.
struct GroupMap {
    std::vector<std::vector<std::size_t>> groups;
    std::optional<std::vector<std::size_t>> group_types;  // one caller-given type per group

    std::size_t size() const noexcept { return groups.size(); }
    // One type id per group (all 0 without caller types).
    std::vector<std::size_t> type_ids() const;
    // Groups per type id: largest id + 1 entries ([n_groups] without caller types).
    std::vector<std::size_t> type_counts() const;
};

// The largest caller-given group type id.
inline constexpr std::size_t kMaxGroupType = 65535;

// How to group: which atoms, by what key, and optional type ids (one per resulting group).
struct GroupSpec {
    quor_core::Selection selection;
    std::optional<std::vector<std::size_t>> group_types;
    GroupBy group_by = GroupBy::Resid;

    // Throws TrajError (Mismatch): "empty selection for grouping", "group_types length does not
    // match group count", "group type id <id> exceeds 65535".
    GroupMap build(const quor_core::System& system) const;
};

// Groups as compressed rows: group g holds indices[offsets[g] .. offsets[g + 1]).
struct GroupsCsr {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::size_t max_len = 0;
};
GroupsCsr groups_to_csr(const std::vector<std::vector<std::size_t>>& groups);

// Three anchor atoms per group, flattened group after group and cut to 32 bits.
std::vector<std::uint32_t> anchors_to_u32(std::span<const std::array<std::size_t, 3>> anchors);

}  // namespace quor_engine::plans
