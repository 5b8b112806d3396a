#include "quor_engine/executor/frame_collection.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"

namespace quor_engine::executor {

namespace {

using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;

std::size_t frames_per_read(std::uint64_t chunk_frames) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(chunk_frames, 1));
}

FrameChunkBuilder make_builder(std::size_t n_atoms, std::size_t capacity, bool include_box, bool include_time,
                               FrameExtras extras) {
    FrameChunkBuilder builder(n_atoms, capacity);
    builder.include_box = include_box;
    builder.include_time = include_time;
    builder.include_velocities = extras.velocities;
    builder.include_forces = extras.forces;
    builder.include_lambda = extras.lambda;
    return builder;
}

}  // namespace

std::uint64_t count_frames(quor_io::TrajReader& reader, std::uint64_t chunk_frames) {
    const std::size_t k = frames_per_read(chunk_frames);
    FrameChunkBuilder builder(reader.n_atoms(), k);
    std::uint64_t total = 0;
    // Only a read of no frames ends the count; each read restarts the builder.
    while (const std::size_t n = reader.read_chunk(k, builder)) {
        total += n;
        quor_core::poll_cancel();
    }
    return total;
}

StridedFrames collect_strided_frames_with_requirements(quor_io::TrajReader& reader, std::uint64_t begin,
                                                       std::uint64_t end, std::uint64_t step,
                                                       std::uint64_t chunk_frames, bool include_box,
                                                       bool include_time, FrameExtras extras) {
    StridedFrames out;
    if (begin >= end) return out;
    if (step == 0) throw quor_core::TrajError::parse("step must be >= 1");
    const std::size_t k = frames_per_read(chunk_frames);
    const std::size_t n_atoms = reader.n_atoms();

    // Nothing is reserved up front: a frame-count hint comes from the file and may be far off, and
    // an `end` beyond the last frame must not reserve room for frames that do not exist.
    if (begin > 0 && reader.skip_frames(static_cast<std::size_t>(begin)) < begin) return {};
    std::uint64_t pos = begin;

    if (step == 1) {
        FrameChunkBuilder builder = make_builder(n_atoms, k, include_box, include_time, extras);
        std::uint64_t remaining = end - pos;
        while (remaining > 0) {
            const std::size_t n = reader.read_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, k)), builder);
            if (n == 0) break;
            FrameChunk chunk = builder.finish_take();
            for (std::size_t i = 0; i < chunk.n_frames; ++i) {
                out.frames.push_back(extract_chunk_frame(chunk, i));
                out.frame_numbers.push_back(pos + i);
            }
            pos += chunk.n_frames;
            builder.reclaim(std::move(chunk));
            quor_core::poll_cancel();
            // A short read does not end the range; the next read decides.
            if (remaining <= n) break;
            remaining -= n;
        }
        return out;
    }

    // Sparse picks: one frame per read, the gaps skipped, never past `end`.
    FrameChunkBuilder one = make_builder(n_atoms, 1, include_box, include_time, extras);
    while (true) {
        if (reader.read_chunk(1, one) == 0) break;
        FrameChunk chunk = one.finish_take();
        out.frames.push_back(extract_chunk_frame(chunk, 0));
        out.frame_numbers.push_back(pos);
        one.reclaim(std::move(chunk));
        quor_core::poll_cancel();
        pos += 1;
        if (pos >= end) break;
        const std::uint64_t gap = std::min(end - pos, step - 1);
        const std::size_t skipped = reader.skip_frames(static_cast<std::size_t>(gap));
        if (skipped < gap) break;
        pos += skipped;
        if (pos >= end) break;
    }
    return out;
}

std::vector<SelectedFrame> collect_selected_frames_with_requirements(quor_io::TrajReader& reader,
                                                                     std::span<const std::uint64_t> frame_indices,
                                                                     std::uint64_t chunk_frames, bool include_box,
                                                                     bool include_time, std::uint64_t* frames_seen,
                                                                     FrameExtras extras) {
    if (frame_indices.empty()) return {};
    const std::size_t k = frames_per_read(chunk_frames);
    FrameChunkBuilder builder = make_builder(reader.n_atoms(), k, include_box, include_time, extras);

    // (requested frame, request position), by frame. Equal frames receive identical records, so
    // the order among them does not matter.
    std::vector<std::pair<std::uint64_t, std::size_t>> order(frame_indices.size());
    for (std::size_t j = 0; j < frame_indices.size(); ++j) order[j] = {frame_indices[j], j};
    std::sort(order.begin(), order.end());
    std::vector<std::optional<SelectedFrame>> slots(frame_indices.size());

    std::uint64_t cursor = 0;  // frames consumed from the reader
    std::size_t s = 0;         // next entry of `order`
    bool at_end = false;
    while (s < order.size() && !at_end) {
        const std::uint64_t target = order[s].first;
        if (target > cursor) {
            cursor += reader.skip_frames(static_cast<std::size_t>(target - cursor));
            if (cursor < target) break;
        }
        // The run: consecutive wanted frames target .. last (repeats included).
        std::uint64_t last = target;
        for (std::size_t e = s + 1; e < order.size(); ++e) {
            if (order[e].first == last) continue;
            if (order[e].first != last + 1) break;
            last = order[e].first;
        }
        std::uint64_t length = last - target + 1;
        while (length > 0) {
            const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(length, k));
            const std::size_t n = reader.read_chunk(m, builder);
            if (n == 0) {
                at_end = true;
                break;
            }
            FrameChunk chunk = builder.finish_take();
            for (std::size_t i = 0; i < chunk.n_frames; ++i, ++cursor) {
                std::size_t e = s;
                while (e < order.size() && order[e].first == cursor) ++e;
                if (e == s) continue;  // cannot happen inside a run; kept for safety
                SelectedFrame record = extract_chunk_frame(chunk, i);
                // A frame asked for many times is copied as often: each copy heeds Ctrl-C.
                for (std::size_t x = s; x + 1 < e; ++x) {
                    quor_core::poll_cancel();
                    slots[order[x].second] = record;
                }
                slots[order[e - 1].second] = std::move(record);
                s = e;
            }
            builder.reclaim(std::move(chunk));
            quor_core::poll_cancel();
            // A read may deliver fewer frames than asked before the end of the trajectory (the
            // interface allows it), so only a read of no frames ends the collection.
            length -= std::min<std::uint64_t>(n, length);
        }
    }

    if (s < order.size() && frames_seen) *frames_seen = cursor;
    std::vector<SelectedFrame> out;
    out.reserve(frame_indices.size());
    for (auto& slot : slots)
        if (slot) out.push_back(std::move(*slot));
    return out;
}

}  // namespace quor_engine::executor
