#pragma once
// The runner of the plan classes whose run() takes frame indices: chunk size, executor on the
// caller's device, and a run over the whole trajectory from the reader's current position or over
// the listed frames. Written once, instantiated per plan type.
//
// Negative indices count from the end: the length is the reader's own frame count when it keeps
// one, otherwise the frames from its current position are counted and the reader is rewound.
// Without a negative index the list is taken as it is (order and repeats). An index the trajectory
// does not have is refused, naming it and the frame count.
// Nothing else rewinds the reader: a second run starts where the first stopped.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/py_core.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/executor/frame_indices.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "run/run_plan.hpp"

namespace quor_py {

template <quor_engine::executor::Plan P>
quor_engine::executor::PlanOutput run_plan_with_frame_subset(P& plan, PyTrajectory& traj,
                                                             const quor_core::System& system,
                                                             std::optional<std::uint64_t> chunk_frames,
                                                             const std::string& device,
                                                             std::optional<std::vector<std::int64_t>> frame_indices) {
    namespace ex = quor_engine::executor;
    const std::uint64_t chunk = plan_chunk_frames(std::as_const(plan), traj, system, chunk_frames, device);

    if (!frame_indices) {
        const ex::Executor executor = ex::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
        InterruptibleReader reader(traj.base());
        return executor.run_plan(plan, reader);
    }

    std::vector<std::uint64_t> frames;
    const auto& indices = *frame_indices;
    if (std::any_of(indices.begin(), indices.end(), [](std::int64_t i) { return i < 0; })) {
        // count_frames takes the reader's own count when it has one; otherwise it counts from the
        // current position and rewinds.
        const std::uint64_t n = count_frames(traj, chunk);
        for (const std::int64_t i : indices)
            if (i >= 0 ? static_cast<std::uint64_t>(i) >= n : static_cast<std::uint64_t>(-(i + 1)) >= n)
                ex::throw_frame_out_of_range(i, n);
        frames = ex::normalize_frame_indices(std::move(*frame_indices), n);
    } else {
        frames.assign(indices.begin(), indices.end());
    }
    const ex::Executor executor = ex::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
    return std::visit([&](auto& reader) { return executor.run_plan_on_selected_frames(plan, *reader, frames); },
                      traj.reader);
}

}  // namespace quor_py
