#pragma once
// The runner of the plan classes whose run() takes frame indices: chunk size, executor on the
// caller's device, and a run over the whole trajectory from the reader's current position or over
// the listed frames. Written once, instantiated per plan type.
//
// Negative indices count from the end: the length is the reader's own frame count when it keeps
// one, otherwise the frames from its current position are counted and the reader is rewound.
// Without a negative index the list is taken as it is (order, repeats and positions past the end).
// Nothing else rewinds the reader: a second run starts where the first stopped.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py_core.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/executor/frame_indices.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "run_plan.hpp"

namespace quor_py {

// What a plan offers for sizing its chunks: the atoms it reads per frame when it reads only its own
// atoms, and a copy of them for the timed reads of long DCD files.
struct ChunkSizing {
    std::optional<std::uint64_t> atom_hint;
    std::optional<std::vector<std::uint32_t>> atoms;
};

namespace sizing {

// The atoms the plan reads in its coming run, when it reads only its own: the list that its
// constructor or its previous run left, or nothing.
template <class P>
std::optional<std::span<const std::uint32_t>> own_atoms(const P& plan) {
    if constexpr (quor_engine::executor::AlwaysSelectsAtoms<P>) {
        return std::span<const std::uint32_t>(plan.io_selection());
    } else if constexpr (quor_engine::executor::MaySelectAtoms<P>) {
        if (auto atoms = plan.io_selection())
            return std::span<const std::uint32_t>(*atoms);
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}

// Plans that read every atom of a frame offer nothing.
struct None {
    template <class P>
    ChunkSizing operator()(const P&) const {
        return {};
    }
};

// The count of the plan's own atoms.
struct Count {
    template <class P>
    ChunkSizing operator()(const P& plan) const {
        ChunkSizing out;
        if (auto atoms = own_atoms(plan); atoms && !atoms->empty())
            out.atom_hint = atoms->size();
        return out;
    }
};

// The count and a copy of the plan's own atoms.
struct CountAndList {
    template <class P>
    ChunkSizing operator()(const P& plan) const {
        ChunkSizing out;
        if (auto atoms = own_atoms(plan); atoms && !atoms->empty()) {
            out.atom_hint = atoms->size();
            out.atoms.emplace(atoms->begin(), atoms->end());
        }
        return out;
    }
};

// What the runner without frame subsets offers: the executor's preferred atom count for the plan
// on `system`, and the atoms the plan names for the tuning reads.
struct PlanPreferred {
    const quor_core::System& system;
    template <class P>
    ChunkSizing operator()(const P& plan) const {
        ChunkSizing out;
        if (auto h = quor_engine::executor::plan_preferred_n_atoms_hint(plan, system))
            out.atom_hint = *h;
        out.atoms = plan_sizing_atoms(plan);
        return out;
    }
};

}  // namespace sizing

template <quor_engine::executor::Plan P, class Sizing = sizing::None>
quor_engine::executor::PlanOutput run_plan_with_frame_subset(P& plan, PyTrajectory& traj,
                                                             const quor_core::System& system,
                                                             std::optional<std::uint64_t> chunk_frames,
                                                             const std::string& device,
                                                             std::optional<std::vector<std::int64_t>> frame_indices,
                                                             Sizing sizing = {}) {
    namespace ex = quor_engine::executor;
    ChunkSizing inputs;
    if (!is_gpu_device_text(device))
        inputs = sizing(std::as_const(plan));
    const std::uint64_t chunk = resolve_chunk_frames(traj, chunk_frames, inputs.atom_hint, std::move(inputs.atoms));

    if (!frame_indices) {
        const ex::Executor executor = ex::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
        return executor.run_plan(plan, traj.base());
    }

    std::vector<std::uint64_t> frames;
    const auto& indices = *frame_indices;
    if (std::any_of(indices.begin(), indices.end(), [](std::int64_t i) { return i < 0; })) {
        // count_frames takes the reader's own count when it has one; otherwise it counts from the
        // current position and rewinds.
        const std::uint64_t n = count_frames(traj, chunk);
        frames = ex::normalize_frame_indices(std::move(*frame_indices), n);
    } else {
        frames.assign(indices.begin(), indices.end());
    }
    const ex::Executor executor = ex::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
    return std::visit([&](auto& reader) { return executor.run_plan_on_selected_frames(plan, *reader, frames); },
                      traj.reader);
}

}  // namespace quor_py
