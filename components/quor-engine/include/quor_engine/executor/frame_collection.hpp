#pragma once
// Reading frames outside the plan chunk loop: counting what a reader still holds, and collecting
// chosen frames into memory as SelectedFrame records. Every routine reads the reader from where it
// stands (that position is frame 0), never rewinds it, and treats a chunk size of 0 as 1. Errors of
// the reader or the frame builder are passed on unchanged; nothing collected survives them. Each
// routine polls the cancellation check (quor_core/cancel.hpp) after every read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quor_engine/executor/selected_frames.hpp"
#include "quor_io/reader.hpp"

namespace quor_engine::executor {

// The number of frames left in `reader`, found by reading them all in chunks of `chunk_frames`.
std::uint64_t count_frames(quor_io::TrajReader& reader, std::uint64_t chunk_frames);

// The per-frame extras a collection asks its reader for (off: the records carry none).
struct FrameExtras {
    bool velocities = false;
    bool forces = false;
    bool lambda = false;
};

struct StridedFrames {
    std::vector<SelectedFrame> frames;
    std::vector<std::uint64_t> frame_numbers;  // one per record, increasing
};

// Frames begin, begin + step, ... below end (as far as the trajectory reaches), with their frame
// numbers. begin >= end gives nothing whatever the step; otherwise a step of 0 throws Parse
// "step must be >= 1". Gaps are skipped with the reader's skip_frames, never past `end`.
StridedFrames collect_strided_frames_with_requirements(quor_io::TrajReader& reader, std::uint64_t begin,
                                                       std::uint64_t end, std::uint64_t step,
                                                       std::uint64_t chunk_frames, bool include_box,
                                                       bool include_time, FrameExtras extras = {});

// One record per request, in request order; requests at or beyond the end of the trajectory are
// left out. The reader is passed over once, forwards: gaps with skip_frames, each run of
// consecutive wanted frames with read_chunk in pieces of at most `chunk_frames`. A frame requested
// several times is read once and copied for each further request. When the trajectory ends before
// the last request, `frames_seen` (when given) receives the number of frames it holds.
std::vector<SelectedFrame> collect_selected_frames_with_requirements(quor_io::TrajReader& reader,
                                                                     std::span<const std::uint64_t> frame_indices,
                                                                     std::uint64_t chunk_frames, bool include_box,
                                                                     bool include_time,
                                                                     std::uint64_t* frames_seen = nullptr,
                                                                     FrameExtras extras = {});

}  // namespace quor_engine::executor
