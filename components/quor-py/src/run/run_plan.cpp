// The run paths of the plan classes, compiled once for every plan: the executor's run loop and
// its frame-subset paths for each reader kind are instantiated here, over PlanRef.
#include "run/run_plan.hpp"

#include <algorithm>
#include <utility>

#include "run/frame_subset_run.hpp"
#include "core/transform_chain.hpp"
#include "run/interrupt.hpp"
#include "run/progress.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/executor/frame_indices.hpp"

namespace quor_py {
namespace {

namespace ex = quor_engine::executor;

// A plan for the executor that forwards every operation to the plan behind `ops`. It chooses its
// atoms per run, as the forwarded io_selection() says.
class PlanRef {
public:
    explicit PlanRef(PlanOpsBase& ops) : ops_(ops) {}

    void set_frames_hint(std::optional<std::size_t> hint) { ops_.set_frames_hint(hint); }
    void set_frames_room(std::optional<std::size_t> frames) { ops_.set_frames_room(frames); }
    bool makes_frames_room() const { return ops_.makes_frames_room(); }
    void init(const quor_core::System& system, const ex::Device& device) { ops_.init(system, device); }
    std::optional<ex::AtomList> io_selection() const { return ops_.io_selection(); }
    ex::FrameRequirements frame_requirements() const { return ops_.frame_requirements(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system, const ex::Device& device) {
        ops_.process_chunk(chunk, system, device);
        shown(chunk);
    }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, ex::AtomList atoms,
                                const quor_core::System& system, const ex::Device& device) {
        ops_.process_chunk_selected(chunk, atoms, system, device);
        shown(chunk);
    }
    ex::PlanOutput finalize() { return ops_.finalize(); }

private:
    // The progress display of the call, when it asked for one, counts the chunk's frames.
    static void shown(const quor_core::FrameChunk& chunk) {
        if (ProgressDisplay* progress = ProgressDisplay::current())
            progress->advance(chunk.n_frames);
    }
    PlanOpsBase& ops_;
};
static_assert(ex::Plan<PlanRef> && ex::MaySelectAtoms<PlanRef>);

// The frames per chunk of a plan's run on `device`: on a CUDA device the plan offers nothing, so
// whole frames size the chunks, in large chunks for the device; elsewhere what the plan offers
// (chunk_sizing.hpp), in chunks that stay in the core's cache.
std::uint64_t plan_chunk_frames(const PlanOpsBase& plan, PyTrajectory& traj, const quor_core::System& system,
                                std::optional<std::uint64_t> chunk_frames, const std::string& device) {
    ChunkSizing inputs;
    const bool gpu = is_gpu_device_text(device);
    if (!gpu)
        inputs = plan.chunk_sizing(system);
    const std::size_t listed = inputs.atoms ? inputs.atoms->size() : 0;
    const std::uint64_t frames =
        resolve_chunk_frames(traj, chunk_frames, inputs.atom_hint, std::move(inputs.atoms), gpu);
    traj.last_chunk_choice = ChunkChoice{frames, listed};
    return frames;
}

// A run goes on from where the last read stopped. One that found no frame left on a trajectory that
// holds frames stood at its end after an earlier run: its empty result comes with a warning naming
// reset(). Without a frame count from the reader, the trajectory is rewound to see whether it holds a
// frame and then read to its end again, where it stood.
void warn_if_consumed(PyTrajectory& traj, const InterruptibleReader& reader) {
    if (reader.frames_passed() != 0)
        return;
    quor_io::TrajReader& base = traj.base();
    bool holds_frames = false;
    if (const auto hint = base.n_frames_hint()) {
        holds_frames = *hint > 0;
    } else {
        reset_traj(traj);
        holds_frames = base.skip_frames(1) > 0;
        while (holds_frames && base.skip_frames(4096) > 0) {
        }
    }
    if (!holds_frames)
        return;
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "the run read no frames: the trajectory stands at its end after an earlier run or read, and "
                     "each run goes on from where the last read stopped, so this result is empty; call traj.reset() "
                     "before running again",
                     1) != 0)
        throw nanobind::python_error();
}

}  // namespace

ex::PlanOutput run_plan_ops(PlanOpsBase& ops, PyTrajectory& traj, const quor_core::System& system,
                            std::optional<std::uint64_t> chunk_frames, const std::string& device) {
    const std::uint64_t chunk = plan_chunk_frames(ops, traj, system, chunk_frames, device);
    const ex::Executor executor = ex::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
    InterruptibleReader reader(traj.base());
    PlanRef plan(ops);
    ex::PlanOutput out = naming_frames_behind(traj, [&] { return executor.run_plan(plan, reader); });
    warn_if_consumed(traj, reader);
    return out;
}

namespace {

// Frame indices count from where the trajectory stands: a run given them after frames were read
// says which frame of the file its first index names.
void warn_frames_behind(const PyTrajectory& traj) {
    const std::uint64_t behind = traj.reader->frames_behind();
    if (behind == 0)
        return;
    const std::string text = "frame_indices count from where the trajectory stands: " + std::to_string(behind) +
                             " frames were read before this run, so index 0 is frame " + std::to_string(behind) +
                             " of the file; call traj.reset() before the run to count them from its first frame";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
        throw nanobind::python_error();
}

}  // namespace

ex::PlanOutput run_plan_ops_with_frame_subset(PlanOpsBase& ops, PyTrajectory& traj, const quor_core::System& system,
                                              std::optional<std::uint64_t> chunk_frames, const std::string& device,
                                              std::optional<std::vector<std::int64_t>> frame_indices) {
    if (!frame_indices)
        return run_plan_ops(ops, traj, system, chunk_frames, device);
    const std::uint64_t chunk = plan_chunk_frames(ops, traj, system, chunk_frames, device);
    PlanRef plan(ops);
    warn_frames_behind(traj);
    return naming_frames_behind(traj, [&] {
        std::vector<std::uint64_t> frames;
        const auto& indices = *frame_indices;
        if (std::any_of(indices.begin(), indices.end(), [](std::int64_t i) { return i < 0; })) {
            const std::uint64_t n = frames_left(traj, chunk);
            for (const std::int64_t i : indices)
                if (i >= 0 ? static_cast<std::uint64_t>(i) >= n : static_cast<std::uint64_t>(-(i + 1)) >= n)
                    ex::throw_frame_out_of_range(i, n);
            frames = ex::normalize_frame_indices(std::move(*frame_indices), n);
        } else {
            frames.assign(indices.begin(), indices.end());
        }
        const ex::Executor executor = ex::Executor(system).with_device_spec(device).with_chunk_frames(chunk);
        // Through the reader that heeds Ctrl-C and gives the whole-molecule check its first frame, as
        // the run over every frame does.
        InterruptibleReader reader(traj.base());
        return executor.run_plan_on_selected_frames(plan, reader, frames);
    });
}

}  // namespace quor_py
