#pragma once
// The runners of the plan classes: chunk size, executor on the caller's device, one run from the
// reader's current position (run_plan), or over the whole trajectory or the listed frames
// (run_plan_with_frame_subset, frame_subset_run.hpp).
//
// The run loop is written once, in run_plan.cpp, over a plan reached through PlanRef: a plan type
// instantiates only the small table of its operations (PlanOps<P>), not the executor's run paths
// for every reader kind. Every operation is forwarded unchanged, so a run computes exactly what
// the executor computes over the plan itself.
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
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "run/chunk_sizing.hpp"
#include "core/py_core.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_py {

// Whether a device text names a CUDA device for chunk sizing: trimmed, lower-cased, "cuda..." .
bool is_gpu_device_text(std::string_view device);

// The operations of one plan object, behind one interface: the plan interface of the executor
// (quor_engine/executor/plan.hpp), with its defaults applied by the plan's own type, and the
// plan's chunk-size rule (chunk_sizing.hpp).
class PlanOpsBase {
public:
    virtual void set_frames_hint(std::optional<std::size_t> hint) = 0;
    virtual void set_frames_room(std::optional<std::size_t> frames) = 0;
    virtual bool makes_frames_room() const = 0;
    virtual void init(const quor_core::System& system, const quor_engine::executor::Device& device) = 0;
    // The plan's own atoms, or nothing for whole frames.
    virtual std::optional<quor_engine::executor::AtomList> io_selection() const = 0;
    virtual quor_engine::executor::FrameRequirements frame_requirements() const = 0;
    virtual void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                               const quor_engine::executor::Device& device) = 0;
    virtual void process_chunk_selected(const quor_core::FrameChunk& chunk, quor_engine::executor::AtomList atoms,
                                        const quor_core::System& system,
                                        const quor_engine::executor::Device& device) = 0;
    virtual quor_engine::executor::PlanOutput finalize() = 0;
    virtual ChunkSizing chunk_sizing(const quor_core::System& system) const = 0;

protected:
    ~PlanOpsBase() = default;
};

template <quor_engine::executor::Plan P>
class PlanOps final : public PlanOpsBase {
    static_assert(quor_engine::executor::Declared<P>, "every plan a class runs declares itself beside its class");
    static_assert(quor_engine::executor::check_declaration<P>());

public:
    explicit PlanOps(P& plan) : plan_(plan) {}

    void set_frames_hint(std::optional<std::size_t> hint) override {
        quor_engine::executor::plan_set_frames_hint(plan_, hint);
    }
    void set_frames_room(std::optional<std::size_t> frames) override {
        quor_engine::executor::plan_set_frames_room(plan_, frames);
    }
    bool makes_frames_room() const override { return quor_engine::executor::plan_makes_frames_room(plan_); }
    void init(const quor_core::System& system, const quor_engine::executor::Device& device) override {
        plan_.init(system, device);
    }
    std::optional<quor_engine::executor::AtomList> io_selection() const override {
        if constexpr (quor_engine::executor::AlwaysSelectsAtoms<P>)
            return quor_engine::executor::AtomList(plan_.io_selection());
        else if constexpr (quor_engine::executor::MaySelectAtoms<P>)
            return plan_.io_selection();
        else
            return std::nullopt;
    }
    quor_engine::executor::FrameRequirements frame_requirements() const override {
        return quor_engine::executor::plan_frame_requirements(std::as_const(plan_));
    }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const quor_engine::executor::Device& device) override {
        // A plan that always reads its own atoms may have only the selected form; the executor
        // never asks such a plan for whole frames.
        if constexpr (quor_engine::executor::HasProcessChunk<P>)
            plan_.process_chunk(chunk, system, device);
        else
            throw std::logic_error("plan reads only its own atoms");
    }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, quor_engine::executor::AtomList atoms,
                                const quor_core::System& system,
                                const quor_engine::executor::Device& device) override {
        quor_engine::executor::plan_process_chunk_selected(plan_, chunk, atoms, system, device);
    }
    quor_engine::executor::PlanOutput finalize() override { return plan_.finalize(); }
    ChunkSizing chunk_sizing(const quor_core::System& system) const override {
        return quor_py::chunk_sizing(std::as_const(plan_), system);
    }

private:
    P& plan_;
};

// The run paths over any plan (run_plan.cpp).
quor_engine::executor::PlanOutput run_plan_ops(PlanOpsBase& plan, PyTrajectory& traj, const quor_core::System& system,
                                               std::optional<std::uint64_t> chunk_frames, const std::string& device);
quor_engine::executor::PlanOutput run_plan_ops_with_frame_subset(PlanOpsBase& plan, PyTrajectory& traj,
                                                                 const quor_core::System& system,
                                                                 std::optional<std::uint64_t> chunk_frames,
                                                                 const std::string& device,
                                                                 std::optional<std::vector<std::int64_t>> frame_indices);

template <quor_engine::executor::Plan P>
quor_engine::executor::PlanOutput run_plan(P& plan, PyTrajectory& traj, const quor_core::System& system,
                                           std::optional<std::uint64_t> chunk_frames, const std::string& device) {
    PlanOps<P> ops(plan);
    return run_plan_ops(ops, traj, system, chunk_frames, device);
}

// The payload of the variant a plan class expects; RuntimeError "unexpected output" for any other.
template <class T>
T expect_output(quor_engine::executor::PlanOutput&& out) {
    if (T* value = std::get_if<T>(&out))
        return std::move(*value);
    throw std::runtime_error("unexpected output");
}

}  // namespace quor_py
