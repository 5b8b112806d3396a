#pragma once
// The runner of the plan classes whose run() takes no frame indices: chunk size, executor on the
// caller's device, one run from the reader's current position. Written once, instantiated per plan.
//
// A plan class is then a few lines:
//
//   nb::class_<PyRgPlan>(m, "PyRgPlan", nb::is_final())
//       .def(nb::new_(...), ...)
//       .def("run", [](PyRgPlan& self, PyTrajectory& traj, const PySystem& system, nb::handle chunk_frames,
//                      const std::string& device) {
//           return series_to_py(expect<Series>(run_plan(self.plan, traj, system.inner,
//                                                       opt_count(chunk_frames, "chunk_frames"), device)));
//       }, ...);
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/chunk_sizing.hpp"
#include "run/interrupt.hpp"
#include "core/py_core.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/executor/frame_indices.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_py {

// Whether a device text names a CUDA device for chunk sizing: trimmed, lower-cased, "cuda..." .
bool is_gpu_device_text(std::string_view device);

// The frames per chunk of a plan's run on `device`: on a CUDA device the plan offers nothing, so
// whole frames size the chunks; elsewhere what the plan offers (chunk_sizing.hpp).
template <quor_engine::executor::Plan P>
std::uint64_t plan_chunk_frames(const P& plan, PyTrajectory& traj, const quor_core::System& system,
                                std::optional<std::uint64_t> chunk_frames, const std::string& device) {
    ChunkSizing inputs;
    if (!is_gpu_device_text(device))
        inputs = chunk_sizing(plan, system);
    const std::size_t listed = inputs.atoms ? inputs.atoms->size() : 0;
    const std::uint64_t frames = resolve_chunk_frames(traj, chunk_frames, inputs.atom_hint, std::move(inputs.atoms));
    traj.last_chunk_choice = ChunkChoice{frames, listed};
    return frames;
}

template <quor_engine::executor::Plan P>
quor_engine::executor::PlanOutput run_plan(P& plan, PyTrajectory& traj, const quor_core::System& system,
                                           std::optional<std::uint64_t> chunk_frames, const std::string& device) {
    const std::uint64_t chunk = plan_chunk_frames(plan, traj, system, chunk_frames, device);
    const quor_engine::executor::Executor executor =
        quor_engine::executor::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
    InterruptibleReader reader(traj.base());
    return executor.run_plan(plan, reader);
}

// The payload of the variant a plan class expects; RuntimeError "unexpected output" for any other.
template <class T>
T expect_output(quor_engine::executor::PlanOutput&& out) {
    if (T* value = std::get_if<T>(&out))
        return std::move(*value);
    throw std::runtime_error("unexpected output");
}

}  // namespace quor_py
