#pragma once
// The runner of the plan classes whose run() takes frame indices. Without a list it is run_plan;
// with one, the listed frames (negative ones counting from the end, those outside the trajectory
// dropped) are handed to the plan in the requested order, counted from the reader's position.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "run_plan.hpp"

namespace quor_py {

template <quor_engine::executor::Plan P>
quor_engine::executor::PlanOutput run_plan_with_frame_subset(P& plan, PyTrajectory& traj,
                                                             const quor_core::System& system,
                                                             std::optional<std::uint64_t> chunk_frames,
                                                             const std::string& device,
                                                             std::optional<std::vector<std::int64_t>> frame_indices) {
    if (!frame_indices)
        return run_plan(plan, traj, system, chunk_frames, device);
    std::optional<std::uint64_t> hint;
    std::optional<std::vector<std::uint32_t>> atoms;
    if (!is_gpu_device_text(device)) {
        if (auto h = quor_engine::executor::plan_preferred_n_atoms_hint(plan, system))
            hint = *h;
        atoms = plan_sizing_atoms(plan);
    }
    const std::uint64_t chunk = resolve_chunk_frames(traj, chunk_frames, hint, std::move(atoms));
    // The frame count is needed only to resolve negative indices; indices past the end are left out
    // by the collection itself.
    const bool negative = std::any_of(frame_indices->begin(), frame_indices->end(), [](std::int64_t i) { return i < 0; });
    const std::uint64_t n_frames = negative ? count_frames(traj, chunk) : std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::uint64_t> frames =
        quor_engine::executor::normalize_frame_indices(std::move(*frame_indices), n_frames);
    const quor_engine::executor::Executor executor =
        quor_engine::executor::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
    return executor.run_plan_on_selected_frames(plan, traj.base(), frames);
}

}  // namespace quor_py
