#pragma once
// The runner of the plan classes whose run() takes frame indices: chunk size, executor on the
// caller's device, and a run over the whole trajectory from the reader's current position or over
// the listed frames. The run itself is written once, in run_plan.cpp.
//
// Negative indices count from the end: the length is the reader's own frame count when it keeps
// one, otherwise the frames from its current position are counted and the reader is rewound.
// Without a negative index the list is taken as it is (order and repeats). An index the trajectory
// does not have is refused, naming it and the frame count.
// Nothing else rewinds the reader: a second run starts where the first stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/py_core.hpp"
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
    PlanOps<P> ops(plan);
    return run_plan_ops_with_frame_subset(ops, traj, system, chunk_frames, device, std::move(frame_indices));
}

}  // namespace quor_py
