#pragma once
// The plan interface. A plan is a plain value bound statically to the executor (no table of
// operations): the run loop is instantiated once per plan type and calls its operations directly.
//
// Operations, in the order the executor uses them (see Executor::run_plan):
//   void set_frames_hint(std::optional<std::size_t>)      optional; default ignores the hint
//   void set_frames_room(std::optional<std::size_t>)      optional; the frames to make room for in
//       an output filled frame by frame: the reader's count, else its guess (TrajReader::
//       n_frames_estimate). Room only: a plan decides nothing from it.
//   bool makes_frames_room() const                        optional; default: whether set_frames_room
//       exists. The reader is asked for its frames only where it holds: a count may cost the reader
//       a pass over its frame headers. A plan that forwards to another says whether that one makes room.
//   void init(const System&, const Device&)               required; throws TrajError
//   io_selection() const                                  optional; default: whole frames. Returns
//       std::optional<std::span<const std::uint32_t>> (a list, or whole frames), or a plain
//       std::span<const std::uint32_t> for plans that always read only their own atoms (for those
//       no whole-frame read exists at all). The list belongs to the plan; the executor copies it.
//   FrameRequirements frame_requirements() const          optional; default: what the plan's
//       declaration says (plan_declaration.hpp), box and time without one
//   void process_chunk(const FrameChunk&, const System&, const Device&)
//   void process_chunk_selected(const FrameChunk&, std::span<const std::uint32_t>, const System&,
//                               const Device&)            optional; default: process_chunk
//   PlanOutput finalize()                                 required; throws TrajError
//   std::optional<std::size_t> preferred_n_atoms_hint(const System&) const   optional; default none
//
// Calling order a plan may rely on: set_frames_hint, set_frames_room, init, io_selection and frame_requirements,
// zero or more calls of exactly one of the two chunk operations with consecutive chunks in
// trajectory order, then finalize once, unless a step failed. The sequence may start again.
// frame_requirements depends only on the plan's options, never on what init computed.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "quor_core/frame.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::executor {

// Which per-frame data the chunk must carry besides coordinates. Forces and lambda are never
// requested; velocities only by plans that read them (the chunk carries none when the trajectory
// holds none).
struct FrameRequirements {
    bool include_box = true;
    bool include_time = true;
    bool include_velocities = false;

    bool operator==(const FrameRequirements&) const = default;
};

using AtomList = std::span<const std::uint32_t>;

template <class P>
concept HasProcessChunk = requires(P& p, const quor_core::FrameChunk& c, const quor_core::System& s, const Device& d) {
    p.process_chunk(c, s, d);
};

template <class P>
concept HasProcessChunkSelected =
    requires(P& p, const quor_core::FrameChunk& c, AtomList l, const quor_core::System& s, const Device& d) {
        p.process_chunk_selected(c, l, s, d);
    };

// The plan reads only its own atoms in every run: io_selection() returns a plain list.
template <class P>
concept AlwaysSelectsAtoms = requires(const P& p) {
    { p.io_selection() } -> std::convertible_to<AtomList>;
};

// The plan chooses per run: io_selection() returns a list or nothing.
template <class P>
concept MaySelectAtoms = requires(const P& p) {
    { p.io_selection() } -> std::convertible_to<std::optional<AtomList>>;
} && !AlwaysSelectsAtoms<P>;

template <class P>
concept Plan = requires(P& p, const quor_core::System& s, const Device& d) {
    p.init(s, d);
    { p.finalize() } -> std::convertible_to<PlanOutput>;
} && (AlwaysSelectsAtoms<P> ? HasProcessChunkSelected<P> || HasProcessChunk<P> : HasProcessChunk<P>);

// ---- The operations with their defaults -----------------------------------------------------------

template <class P>
void plan_set_frames_hint(P& plan, std::optional<std::size_t> hint) {
    if constexpr (requires { plan.set_frames_hint(hint); }) plan.set_frames_hint(hint);
}

template <class P>
void plan_set_frames_room(P& plan, std::optional<std::size_t> frames) {
    if constexpr (requires { plan.set_frames_room(frames); }) plan.set_frames_room(frames);
}

template <class P>
bool plan_makes_frames_room(const P& plan) {
    if constexpr (requires { { plan.makes_frames_room() } -> std::convertible_to<bool>; })
        return plan.makes_frames_room();
    else
        return requires(P& p, std::optional<std::size_t> n) { p.set_frames_room(n); };
}

template <class P>
concept AnswersFrameRequirements = requires(const P& p) {
    { p.frame_requirements() } -> std::convertible_to<FrameRequirements>;
};

template <class P>
FrameRequirements plan_frame_requirements(const P& plan) {
    if constexpr (AnswersFrameRequirements<P>) {
        return plan.frame_requirements();
    } else if constexpr (Declared<P>) {
        return FrameRequirements{P::declaration.box == BoxRule::Always, P::declaration.time};
    } else {
        return FrameRequirements{};
    }
}

template <class P>
void plan_process_chunk_selected(P& plan, const quor_core::FrameChunk& chunk, AtomList atoms,
                                 const quor_core::System& system, const Device& device) {
    if constexpr (HasProcessChunkSelected<P>) {
        plan.process_chunk_selected(chunk, atoms, system, device);
    } else {
        plan.process_chunk(chunk, system, device);
    }
}

// The atom count per frame the Python runners use to size chunks; never asked by the executor.
template <class P>
std::optional<std::size_t> plan_preferred_n_atoms_hint(const P& plan, const quor_core::System& system) {
    if constexpr (requires { { plan.preferred_n_atoms_hint(system) } -> std::convertible_to<std::optional<std::size_t>>; }) {
        return plan.preferred_n_atoms_hint(system);
    } else {
        return std::nullopt;
    }
}

// ---- A declaration against the class --------------------------------------------------------------

// Holds each field of P's declaration to the operations P has; instantiated wherever a declared plan
// runs or is exported. The rules that read options and the operations that carry them go together.
template <class P>
consteval bool check_declaration() {
    if constexpr (Declared<P>) {
        constexpr const PlanDeclaration& d = P::declaration;
        static_assert(!d.name.empty() && !d.area.empty(), "a declaration names its plan and its area");
        static_assert(AnswersFrameRequirements<P> != constant_frame_rule(d),
                      "frame_requirements() exists exactly when the declaration's frame rule reads the options");
        static_assert((d.atoms == AtomsRule::All) == (!AlwaysSelectsAtoms<P> && !MaySelectAtoms<P>),
                      "a plan reads whole frames exactly when its atom rule is All");
        static_assert((d.atoms == AtomsRule::AlwaysOwn) == AlwaysSelectsAtoms<P>,
                      "io_selection() gives a plain list exactly when the atom rule is AlwaysOwn");
        static_assert((d.frames_hint != FramesHintRule::Ignore) ==
                          requires(P& p, std::optional<std::size_t> n) { p.set_frames_hint(n); },
                      "set_frames_hint exists exactly when the declaration's hint rule uses the count");
        static_assert(d.frames_room == requires(P& p, std::optional<std::size_t> n) { p.set_frames_room(n); },
                      "set_frames_room exists exactly when the declaration says the plan makes room");
        static_assert(d.preferred_n_atoms == requires(const P& p, const quor_core::System& s) {
            { p.preferred_n_atoms_hint(s) } -> std::convertible_to<std::optional<std::size_t>>;
        }, "preferred_n_atoms_hint exists exactly when the declaration says so");
        static_assert(d.chunk_atoms == ChunkAtoms::None || d.atoms != AtomsRule::All,
                      "a plan that offers atoms to size chunks by reads only its own atoms");
        static_assert(!d.chunk_list || (d.chunk_atoms != ChunkAtoms::None && d.chunk_atoms != ChunkAtoms::Plan),
                      "a list goes with the atoms a rule of the declaration names");
        static_assert(d.chunk_atoms != ChunkAtoms::Plan ||
                          requires(const P& p) { { p.chunk_sizing() } -> std::convertible_to<ChunkSizing>; },
                      "a plan whose declaration gives it its own chunk rule answers chunk_sizing()");
        static_assert((d.whole == WholeRule::OwnAtomsWithoutImages) ==
                          requires(const P& p) { { p.periodic() } -> std::convertible_to<bool>; },
                      "periodic() exists exactly when the plan needs whole molecules only without periodic images");
        static_assert(d.cell == CellRule::Options || d.box == BoxRule::Always,
                      "a plan that works by the cell at any options keeps every frame's box");
    }
    return true;
}

}  // namespace quor_engine::executor
