#pragma once
// What a plan offers to the chunk-size choice of a run that is not on a CUDA device, by the rule
// its declaration names: the atoms it reads per frame when it reads only its own atoms, and, where
// the declaration says so, a copy of them for the timed reads of long DCD files. The runners ask
// before the executor calls init, so a rule reads what the constructor or the previous run left in
// the plan. Plans that read whole frames offer neither, or the preferred atom count where they
// give one.
#include <optional>
#include <span>

#include "quor_core/system.hpp"
#include "quor_engine/executor/plan.hpp"

namespace quor_py {

using ChunkSizing = quor_engine::executor::ChunkSizing;

template <class P>
ChunkSizing chunk_sizing(const P& plan, const quor_core::System& system) {
    namespace ex = quor_engine::executor;
    constexpr ex::ChunkAtoms rule = P::declaration.chunk_atoms;
    if constexpr (rule == ex::ChunkAtoms::Plan) {
        return plan.chunk_sizing();
    } else if constexpr (rule == ex::ChunkAtoms::None) {
        ChunkSizing out;
        if (auto hint = ex::plan_preferred_n_atoms_hint(plan, system)) out.atom_hint = *hint;
        return out;
    } else {
        const std::optional<std::span<const std::uint32_t>> atoms = [&]() -> std::optional<std::span<const std::uint32_t>> {
            if constexpr (rule == ex::ChunkAtoms::Selection)
                return plan.selection().view();
            else if constexpr (rule == ex::ChunkAtoms::ReadList)
                return plan.read_list();
            else
                return plan.io_selection();
        }();
        if (!atoms) return {};
        return P::declaration.chunk_list ? ChunkSizing::count_and_list(*atoms) : ChunkSizing::count(*atoms);
    }
}

}  // namespace quor_py
