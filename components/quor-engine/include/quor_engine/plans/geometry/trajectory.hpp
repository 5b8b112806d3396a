#pragma once
// The trajectory form of a coordinate-rewriting plan: the wrapped plan rewrites each chunk's
// coordinates into its flat list (frames x atoms x 3, ångström), and the wrapper collects every
// frame's box and time beside them and hands all of it over as a TrajectoryOutput.
//
// `Inner` provides init, process_chunk and `std::vector<float>& values()`.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/growth.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// Boxes, times and counts of the frames a trajectory plan has emitted.
class TrajectoryFrames {
public:
    void reset(std::size_t n_atoms) {
        boxes_.clear();
        times_.clear();
        has_time_ = false;
        n_frames_ = 0;
        n_atoms_ = n_atoms;
    }
    void set_atoms(std::size_t n_atoms) noexcept { n_atoms_ = n_atoms; }
    void reserve(std::size_t frames) {
        boxes_.reserve(frames);
        times_.reserve(frames);
    }
    std::size_t n_atoms() const noexcept { return n_atoms_; }

    // Records the boxes and times of a chunk whose coordinates were rewritten.
    void record(const quor_core::FrameChunk& chunk) {
        const std::size_t f = chunk.n_frames;
        if (f > 0) boxes_.insert(boxes_.end(), chunk.box.begin(), chunk.box.begin() + std::min(f, chunk.box.size()));
        if (chunk.time_ps) {
            const std::vector<float>& t = *chunk.time_ps;
            times_.insert(times_.end(), t.begin(), t.begin() + std::min(f, t.size()));
            if (!t.empty()) has_time_ = true;
        }
        n_frames_ += f;
    }

    executor::TrajectoryOutput take(std::vector<float>&& coords) {
        executor::TrajectoryOutput out;
        out.coords = std::move(coords);
        out.box = std::exchange(boxes_, {});
        out.time_ps = has_time_ ? std::exchange(times_, {}) : std::vector<float>{};
        times_.clear();
        out.n_frames = n_frames_;
        out.n_atoms = n_atoms_;
        return out;
    }

private:
    std::vector<quor_core::FrameBox> boxes_;
    std::vector<float> times_;
    std::size_t n_frames_ = 0;
    std::size_t n_atoms_ = 0;
    bool has_time_ = false;
};

// Gives `values` room for at least `capacity` values, keeping its contents. A new block of many
// megabytes is backed by huge pages where the system allows it, before anything touches it: a whole
// rewritten trajectory is then filled with a few hundred page faults instead of tens of thousands.
void reserve_coords(std::vector<float>& values, std::size_t capacity);

// Makes room for `extra` more values beyond the current length, growing at least twofold, so that a
// list filled chunk by chunk without a frame hint is moved only a few times. The first room is at
// least 32 MiB: address space only until written, it spares the copies (and the fresh pages each
// copy fills) of the first doublings of a trajectory read a frame or two at a time. `expected`, the
// values the whole run is expected to write (run_values), is made room for at once where it holds
// them: the list is then neither moved nor filled twice on its way. Past it, the list grows as
// without it.
inline void reserve_more(std::vector<float>& values, std::size_t extra, std::size_t expected = 0) {
    constexpr std::size_t kFirstRoom = (std::size_t{32} << 20) / sizeof(float);
    if (values.size() + extra <= values.capacity()) return;
    if (expected <= values.max_size() && expected >= values.size() + extra) {
        reserve_coords(values, expected);
        return;
    }
    const std::size_t room =
        quor_core::grown_room(values.size(), values.capacity(), extra, values.max_size(), kFirstRoom);
    if (room > values.capacity()) reserve_coords(values, room);
}

// The values a run of `frames` frames writes at `per_frame` values a frame; 0 where the frames are
// not known or the product does not fit.
inline std::size_t run_values(std::optional<std::size_t> frames, std::size_t per_frame) {
    if (!frames || per_frame == 0 || *frames > std::numeric_limits<std::size_t>::max() / sizeof(float) / per_frame)
        return 0;
    return *frames * per_frame;
}

// Reserves hint x atoms x 3 values when the product fits.
inline void reserve_frames(std::vector<float>& values, std::optional<std::size_t> hint, std::size_t n_atoms) {
    if (const std::size_t total = run_values(hint, n_atoms * 3); total != 0) reserve_coords(values, total);
}

// How a trajectory plan uses the reader's frame count: kept for init, which reserves the output
// for the System's atoms (Stored), or reserved at once for the atoms of the previous run (Immediate).
enum class FrameHint : std::uint8_t { Stored, Immediate };

// "RotatePlan" -> "RotateTrajectoryPlan": the name of a plan's trajectory form.
template <class Inner>
struct TrajectoryFormName {
    static constexpr std::string_view inner = Inner::declaration.name;
    static_assert(inner.ends_with("Plan"));
    static constexpr auto text = [] {
        constexpr std::string_view stem = inner.substr(0, inner.size() - 4), tail = "TrajectoryPlan";
        std::array<char, stem.size() + tail.size()> out{};
        std::copy(stem.begin(), stem.end(), out.begin());
        std::copy(tail.begin(), tail.end(), out.begin() + stem.size());
        return out;
    }();
    static constexpr std::string_view value{text.data(), text.size()};
};

// A plain rewriting plan in the trajectory form. It hands each frame's cell back with the
// positions, so it works by the cell at any options (an imaging plan's form still images).
template <class Inner, FrameHint Hint = FrameHint::Stored>
class TrajectoryPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = TrajectoryFormName<Inner>::value, .area = Inner::declaration.area,
        .frames_hint =
            Hint == FrameHint::Stored ? executor::FramesHintRule::Keep : executor::FramesHintRule::ReserveCoords,
        .frames_room = true,
        .cell = Inner::declaration.cell == executor::CellRule::Images ? executor::CellRule::Images
                                                                       : executor::CellRule::AnyOptions};

    template <class... Args>
    explicit TrajectoryPlan(Args&&... args) : inner_(std::forward<Args>(args)...) {}

    void set_frames_hint(std::optional<std::size_t> hint) {
        if constexpr (Hint == FrameHint::Stored) {
            frames_hint_ = hint;
        } else {
            reserve_frames(inner_.values(), hint, std::max<std::size_t>(frames_.n_atoms(), 1));
        }
    }
    // The reader's guess where it has no count: room only, as the count's.
    void set_frames_room(std::optional<std::size_t> frames) {
        if (frames) set_frames_hint(frames);
    }

    void init(const quor_core::System& system, const executor::Device& device) {
        inner_.init(system, device);
        frames_.reset(system.n_atoms());
        if constexpr (Hint == FrameHint::Stored) reserve_frames(inner_.values(), frames_hint_, system.n_atoms());
    }

    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device) {
        frames_.set_atoms(chunk.n_atoms);
        inner_.process_chunk(chunk, system, device);
        frames_.record(chunk);
    }

    executor::PlanOutput finalize() { return frames_.take(std::exchange(inner_.values(), {})); }

    Inner& inner() noexcept { return inner_; }

private:
    std::optional<std::size_t> frames_hint_;
    Inner inner_;
    TrajectoryFrames frames_;
};

}  // namespace quor_engine::plans
