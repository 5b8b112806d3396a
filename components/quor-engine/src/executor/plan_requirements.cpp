/*
 * Estimates an atom count as two per distinct chain among the given atoms.
 */
#include "quor_engine/executor/plan_requirements.hpp"

#include <algorithm>

namespace quor_engine::executor {

std::size_t chain_ends_atom_hint(const quor_core::System& system, std::span<const std::uint32_t> atoms) {
    const auto chains = system.chain_ids();
    std::vector<std::uint32_t> seen;
    seen.reserve(atoms.size());
    for (const std::uint32_t atom : atoms)
        if (atom < chains.size()) seen.push_back(chains[atom]);
    // With no atom inside the chain table, the plain atom count is the answer.
    if (seen.empty()) return atoms.size();
    std::sort(seen.begin(), seen.end());
    const auto distinct = static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    // Chains 3, 3 and 7 make two distinct ones, so the hint is 4.
    return 2 * distinct;
}

}  // namespace quor_engine::executor
