#pragma once
// The one interface through which every trajectory source is read, chunk by chunk.

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/unit_cell.hpp"

namespace quor_io {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::TrajError;

// How a shifted flat read moves each frame: its shift, from the frame's cell and the rows
// {x, y, z, 1} of the atoms `atoms` lists (in list order, every one below the reader's atom count).
struct FrameShift {
    std::span<const std::uint32_t> atoms;
    std::function<std::array<double, 3>(std::span<const quor_core::Row4>, const FrameBox&)> of;
};

class TrajReader {
public:
    virtual ~TrajReader() = default;

    // Atoms per frame, fixed for the reader's lifetime.
    virtual std::size_t n_atoms() const = 0;
    // Total frame count when known without reading.
    virtual std::optional<std::size_t> n_frames_hint() const = 0;
    // Frames to make room for in an output filled frame by frame: the count above where there is
    // one, else what the format can tell without decoding the frames (an XTC file counts them by
    // walking their headers). Only room is made from it, never a decision: a reader's answer may
    // be short or long where the file changes under it.
    virtual std::optional<std::size_t> n_frames_estimate() const { return n_frames_hint(); }
    // Resets `out` for n_atoms() atoms and max_frames frames, appends up to max_frames frames.
    // Returns the frames appended; 0 at the end. Throws TrajError.
    virtual std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) = 0;
    // Advances past up to n frames; returns how many were skipped.
    virtual std::size_t skip_frames(std::size_t n);
    // Like read_chunk, but each frame holds only the atoms named by `indices`, in list order.
    virtual std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                            FrameChunkBuilder& out);
    // Goes back to the first frame. Throws TrajError (Unsupported from a reader that cannot).
    virtual void reset();

    // What a reader offers beyond the chunk reads; its format's capabilities in the registry
    // (formats.hpp) say which. The defaults throw TrajError (Unsupported).
    //
    // Flat reads: up to min(max_frames, out.size() / (3 atoms)) frames into `out` as x, y, z per
    // atom, frame after frame. Returns the frames written.
    virtual std::size_t read_chunk_into_coords3(std::size_t max_frames, std::span<float> out);
    // The same with only the listed atoms per frame, in list order.
    virtual std::size_t read_chunk_into_coords3_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                         std::span<float> out);
    // The flat read of every atom with each frame's cell and time appended to `boxes` and `times`
    // (when given).
    virtual std::size_t read_chunk_into_coords3_with_cells(std::size_t max_frames, std::span<float> out,
                                                           std::vector<FrameBox>* boxes,
                                                           std::vector<std::optional<float>>* times);
    // The flat read of every atom with each frame moved as it is written: float(double(value) +
    // shift) per coordinate, the shift taken from the frame as read. Nothing (no frame read) from a
    // reader, or a file, that has no such read; the caller then reads and moves the frames itself.
    virtual std::optional<std::size_t> read_chunk_into_coords3_shifted(std::size_t, const FrameShift&, std::span<float>) {
        return std::nullopt;
    }
    // The read position and a return to one taken earlier: reads that must leave the reader where
    // they found it.
    virtual std::uint64_t position() const;
    virtual void seek_position(std::uint64_t position);
    // The cells this reader's reads (its opening among them) took as no cell since the last take,
    // because their numbers make none (quor_core::cell_read_from_parameters). They stay with the
    // reader that read them, on whatever thread it was read, until the caller that reports on its
    // reads takes them. None from a reader of a format that gives no cell by its numbers; a reader
    // that wraps another hands over the inner one's.
    virtual quor_core::CellsReadAsNone take_cells_read_as_none();

protected:
    // The interface's default implementations, callable from overrides that fall back on them.
    std::size_t default_skip_frames(std::size_t n);
    std::size_t default_read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                            FrameChunkBuilder& out);
};

// Fails with Mismatch "selection index {} out of bounds for trajectory with {} atoms" at the first
// index not below n_atoms.
void validate_selection(std::span<const std::uint32_t> indices, std::size_t n_atoms);
std::vector<std::size_t> validate_and_materialize_selection(std::span<const std::uint32_t> indices,
                                                            std::size_t n_atoms);

}  // namespace quor_io
