#pragma once
// The chunk reads of the readers that decode one frame after another (DCD, XTC): the frames of one
// read, into a frame builder or a flat array, until the read is full or the file ends. A reader
// gives how to move to its next frame and how to write the frame it stands on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quor_core/cancel.hpp"
#include "quor_core/frame.hpp"

namespace quor_io::detail {

// What a frame's head gives beside its coordinates: the cell and time where the builder wishes
// them, and the MD step where the format stores one.
struct FrameHead {
    quor_core::FrameBox box = quor_core::FrameBox::none();
    std::optional<float> time;
    std::optional<std::int64_t> step;
};

// Values decoded between two asks whether the work must stop (quor_core/cancel.hpp): a read of
// many frames, or of large ones, stops within a few milliseconds of being asked to.
inline constexpr std::uint64_t kCancelPollValues = std::uint64_t{1} << 18;

// Up to `limit` frames of `values` values each: `next()` moves to the next frame (false at the
// end) and `put(k)` takes it as frame k of the read. Returns the frames taken.
template <class Next, class Put>
std::size_t read_frames(std::size_t limit, std::size_t values, Next&& next, Put&& put) {
    quor_core::CancelPoll poll(kCancelPollValues);
    std::size_t read = 0;
    while (read < limit) {
        poll.tick(values);
        if (!next()) break;
        put(read);
        ++read;
    }
    return read;
}

// Resets `out` for `atoms` atoms and room for `room` frames, then appends up to max_frames frames:
// `next(head)` reads the next frame's head into `head` (false at the end), `fill(rows)` writes the
// frame's rows. The formats hold no velocities, forces or lambda: the chunk carries none.
template <class Next, class Fill>
std::size_t read_rows_chunk(quor_core::FrameChunkBuilder& out, std::size_t atoms, std::size_t room,
                            std::size_t max_frames, Next&& next, Fill&& fill) {
    out.reset(atoms, room);
    FrameHead head;
    return read_frames(
        max_frames, 3 * atoms, [&] { return next(head); },
        [&](std::size_t) {
            auto rows = out.start_frame_overwrite(head.box, head.time);
            fill(rows);
            if (head.step) out.set_frame_step(*head.step);
            out.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
        });
}

// Up to min(max_frames, out.size() / stride) frames into `out`, `stride` values a frame: `next()`
// moves to the next frame (false at the end), `fill(dst)` writes the frame's values. 0 when `out`
// holds no whole frame.
template <class Next, class Fill>
std::size_t read_flat_chunk(std::span<float> out, std::size_t stride, std::size_t max_frames, Next&& next,
                            Fill&& fill) {
    if (stride == 0 || out.size() < stride) return 0;
    return read_frames(std::min(out.size() / stride, max_frames), stride, next,
                       [&](std::size_t k) { fill(out.data() + k * stride); });
}

}  // namespace quor_io::detail
