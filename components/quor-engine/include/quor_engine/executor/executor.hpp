#pragma once
// The executor: drives one plan over one trajectory reader in chunks of frames, on the device it
// holds. It owns the System the reader is checked against, the frames per chunk and the Device.
//
//   Executor ex = Executor(system).with_device_spec("auto").with_chunk_frames(64);
//   PlanOutput out = ex.run_plan(plan, reader);
//
// run_plan is instantiated once per plan type and reaches the reader through the TrajReader
// interface; run_plan_on_selected_frames serves every plan and reader type with the same routine.
// Errors are TrajError exceptions passed up unchanged; nothing of a failed run is returned. The
// cancellation check (quor_core/cancel.hpp) is polled after every chunk; a cancelled run ends with
// quor_core::Cancelled, as a failed one.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/frame_collection.hpp"
#include "quor_engine/executor/frame_indices.hpp"
#include "quor_engine/executor/frame_limit_reader.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/executor/selected_frames.hpp"
#include "quor_io/reader.hpp"

namespace quor_engine::executor {

// "trajectory atom count does not match system", followed by both counts.
inline std::string atom_count_mismatch_text(std::size_t trajectory_atoms, std::size_t system_atoms) {
    return "trajectory atom count does not match system (trajectory " + std::to_string(trajectory_atoms) +
           " atoms, system " + std::to_string(system_atoms) + " atoms)";
}

// Fails with Mismatch and the text above when the counts differ.
inline void check_atom_count(std::size_t trajectory_atoms, std::size_t system_atoms) {
    if (trajectory_atoms != system_atoms)
        throw quor_core::TrajError::mismatch(atom_count_mismatch_text(trajectory_atoms, system_atoms));
}

class Executor {
public:
    static constexpr std::size_t kDefaultChunkFrames = 128;

    // 128 frames per chunk, on the CPU.
    explicit Executor(quor_core::System system) : system_(std::move(system)) {}

    // Replaces the device by the one `text` names (Device::from_spec); the previous device's share
    // of its GPU context is released. Throws TrajError; the executor is then gone.
    Executor with_device_spec(std::string_view text) && {
        device_ = Device::from_spec(text);
        return std::move(*this);
    }
    // Replaces the device by an already open one.
    Executor with_device(Device device) && {
        device_ = std::move(device);
        return std::move(*this);
    }
    // Frames per chunk; 0 counts as 1.
    Executor with_chunk_frames(std::size_t n) && noexcept {
        chunk_frames_ = n == 0 ? 1 : n;
        return std::move(*this);
    }

    const quor_core::System& system() const noexcept { return system_; }
    std::size_t chunk_frames() const noexcept { return chunk_frames_; }
    const Device& device() const noexcept { return device_; }

    // Runs `plan` over `reader` from its current position to its end and returns the plan's result.
    template <Plan P>
    PlanOutput run_plan(P& plan, quor_io::TrajReader& reader) const;

    // Runs `plan` over the listed frames of `reader` (numbers count from its current position), in
    // list order with repeats; a frame at or beyond the end throws Invalid "frame index {i} is out
    // of range: the trajectory has {n} frames" (before the plan starts when the list is collected,
    // after the run when it streams a prefix). A list 0, 1, ..., k - 1
    // streams the first k frames; any other list is collected into memory once and replayed.
    template <Plan P, std::derived_from<quor_io::TrajReader> R>
    PlanOutput run_plan_on_selected_frames(P& plan, R& reader, std::span<const std::uint64_t> frames) const;

private:
    template <class P>
    PlanOutput run_selected(P& plan, quor_io::TrajReader& reader, std::vector<std::uint32_t> atoms,
                            const FrameRequirements& req) const;
    template <class P>
    PlanOutput run_whole_frames(P& plan, quor_io::TrajReader& reader, const FrameRequirements& req) const;

    quor_core::System system_;
    std::size_t chunk_frames_ = kDefaultChunkFrames;
    Device device_;
};

// ---- Implementation ------------------------------------------------------------------------------

template <Plan P>
PlanOutput Executor::run_plan(P& plan, quor_io::TrajReader& reader) const {
    static_assert(check_declaration<P>());
    check_atom_count(reader.n_atoms(), system_.n_atoms());
    plan_set_frames_hint(plan, reader.n_frames_hint());
    if (plan_makes_frames_room(plan)) plan_set_frames_room(plan, reader.n_frames_estimate());
    plan.init(system_, device_);

    // The path is chosen after init, where most plans settle it.
    const FrameRequirements req = plan_frame_requirements(plan);
    if constexpr (AlwaysSelectsAtoms<P>) {
        const AtomList atoms = plan.io_selection();
        return run_selected(plan, reader, std::vector<std::uint32_t>(atoms.begin(), atoms.end()), req);
    } else {
        if constexpr (MaySelectAtoms<P>) {
            if (const std::optional<AtomList> atoms = plan.io_selection())
                return run_selected(plan, reader, std::vector<std::uint32_t>(atoms->begin(), atoms->end()), req);
        }
        return run_whole_frames(plan, reader, req);
    }
}

template <class P>
PlanOutput Executor::run_selected(P& plan, quor_io::TrajReader& reader, std::vector<std::uint32_t> atoms,
                                  const FrameRequirements& req) const {
    // The run uses its own copy of the plan's list: the plan may change its list meanwhile, and
    // every chunk is passed the list that was validated here.
    quor_io::validate_selection(atoms, reader.n_atoms());
    {
        quor_core::FrameChunkBuilder builder(atoms.size(), chunk_frames_);
        builder.include_box = req.include_box;
        builder.include_time = req.include_time;
        builder.include_velocities = req.include_velocities;
        while (reader.read_chunk_selected(chunk_frames_, atoms, builder) != 0) {
            quor_core::FrameChunk chunk = builder.finish_take();
            plan_process_chunk_selected(plan, chunk, atoms, system_, device_);
            builder.reclaim(std::move(chunk));
            quor_core::poll_cancel();
        }
    }
    atoms = {};
    return plan.finalize();
}

template <class P>
PlanOutput Executor::run_whole_frames(P& plan, quor_io::TrajReader& reader, const FrameRequirements& req) const {
    {
        quor_core::FrameChunkBuilder builder(system_.n_atoms(), chunk_frames_);
        builder.include_box = req.include_box;
        builder.include_time = req.include_time;
        builder.include_velocities = req.include_velocities;
        while (reader.read_chunk(chunk_frames_, builder) != 0) {
            quor_core::FrameChunk chunk = builder.finish_take();
            plan.process_chunk(chunk, system_, device_);
            builder.reclaim(std::move(chunk));
            quor_core::poll_cancel();
        }
    }
    return plan.finalize();
}

template <Plan P, std::derived_from<quor_io::TrajReader> R>
PlanOutput Executor::run_plan_on_selected_frames(P& plan, R& reader, std::span<const std::uint64_t> frames) const {
    // The run would refuse a reader of another atom count; refuse it before any frame is collected,
    // so that a header's atom count is never used to size buffers for a run that cannot happen.
    check_atom_count(reader.n_atoms(), system_.n_atoms());
    if (frames.empty() || is_contiguous_run(frames)) {
        // Consecutive frames (the first ones, or a block further on): passed over to the first, then
        // read in chunks with no copy of them kept. A missing frame is named as the collection below
        // names it, but for a run from the start, which names its last frame.
        const std::uint64_t first = frames.empty() ? 0 : frames.front();
        const std::size_t skipped = first > 0 ? reader.skip_frames(static_cast<std::size_t>(first)) : 0;
        if (skipped < first) throw_frame_out_of_range(static_cast<std::int64_t>(first), skipped);
        FrameLimitReader<R> limited(reader, frames.size());
        PlanOutput out = run_plan(plan, limited);
        if (limited.remaining() > 0) {
            const std::uint64_t available = first + frames.size() - limited.remaining();
            throw_frame_out_of_range(static_cast<std::int64_t>(first == 0 ? frames.size() - 1 : available), available);
        }
        return out;
    }
    // frame_requirements does not depend on init, so it can be asked before the run.
    const FrameRequirements req = plan_frame_requirements(plan);
    std::uint64_t available = 0;
    std::vector<SelectedFrame> collected = collect_selected_frames_with_requirements(
        reader, frames, chunk_frames_, req.include_box, req.include_time, &available);
    if (collected.size() < frames.size())
        for (const std::uint64_t f : frames)
            if (f >= available) throw_frame_out_of_range(static_cast<std::int64_t>(f), available);
    SelectedFramesReader replay(std::move(collected), reader.n_atoms());
    return run_plan(plan, replay);
}

}  // namespace quor_engine::executor
