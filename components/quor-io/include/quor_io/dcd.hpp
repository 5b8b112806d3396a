#pragma once
// DCD trajectories (CHARMM/NAMD family): Fortran unformatted records holding a header, a title,
// the atom count and, per frame, an optional unit cell and the x, y and z coordinates as 32-bit
// floats. The reader accepts 4- or 8-byte record markers in either byte order and multiplies
// every length by the caller's scale; the writer writes 4-byte little-endian records, the CHARMM
// cell layout with cosines, and the values it is given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

class DcdReader final : public TrajReader {
public:
    // Opens `path` and positions the reader at the first frame. Lengths are multiplied by
    // `length_scale` (1.0 keeps the file's ångström). Throws TrajError.
    static std::unique_ptr<DcdReader> open(const std::filesystem::path& path, float length_scale = 1.0f);
    ~DcdReader() override;

    std::size_t n_atoms() const override;
    // Present when the header bears the "CORD" tag and a positive frame count: the number of whole
    // frames the file's size holds, which is what a header counts unless its writer stopped early.
    std::optional<std::size_t> n_frames_hint() const override;
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Passes over whole records by their markers, decoding nothing.
    std::size_t skip_frames(std::size_t n) override;
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    FrameChunkBuilder& out) override;

    // Reads up to min(max_frames, out.size() / (3 n_atoms)) frames into `out` as x, y, z per atom,
    // frame after frame (unit cells are passed over). Returns the frames written.
    std::size_t read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) override;
    // The same with only the listed atoms per frame, in list order.
    std::size_t read_chunk_into_coords3_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                 std::span<float> out) override;
    // The same with each frame moved by its shift (frames laid out alike, as almost every DCD's
    // are; nothing for CHARMM's fixed atoms and 4D dynamics).
    std::optional<std::size_t> read_chunk_into_coords3_shifted(std::size_t max_frames, const FrameShift& shift,
                                                               std::span<float> out) override;
    // Rewinds to the first frame.
    void reset() override;
    // The read position (a byte offset) and a return to one taken earlier: reads that must leave
    // the reader where they found it.
    std::uint64_t position() const override;
    void seek_position(std::uint64_t position) override;
    quor_core::CellsReadAsNone take_cells_read_as_none() override;

private:
    struct State;
    explicit DcdReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class DcdWriter final : public TrajWriter {
public:
    // Creates (or truncates) `path` and writes the header, title and atom-count records. `n_frames`
    // is only announced in the header (0 when unknown). Throws TrajError.
    static std::unique_ptr<DcdWriter> create(const std::filesystem::path& path, std::size_t n_atoms,
                                             std::size_t n_frames);
    // Writes out what is still buffered; a failure at this point is ignored.
    ~DcdWriter();
    DcdWriter(const DcdWriter&) = delete;
    DcdWriter& operator=(const DcdWriter&) = delete;

    // The coordinates and cell; the frame's noted step and time go to the header.
    void write_frame(const WriterFrame& f) override;
    // Appends one frame (unit cell, then x, y and z records). Throws TrajError; a frame with the
    // wrong number of rows writes nothing.
    void write_frame(std::span<const quor_core::Row3> coords, const FrameBox& box);
    // Notes the MD step of the frame about to be written; flush() records evenly spaced steps in
    // the header as its start step and interval. Frames without noted steps leave 0 and 1.
    void note_step(std::int64_t step);
    // Notes the time (ps) of the frame about to be written; flush() records the time of one step
    // (DELTA) when every frame had a time and the times grow evenly with the steps (with the
    // frames, when no steps were noted).
    void note_time(float time_ps);
    // Writes the buffered bytes to the file (and the noted steps to the header). Throws TrajError (Io).
    void flush() override;
    std::size_t n_atoms() const;

private:
    struct State;
    explicit DcdWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quor_io
