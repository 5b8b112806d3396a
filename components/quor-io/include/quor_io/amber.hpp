#pragma once
// AMBER trajectories: NetCDF files of the AMBER convention (trajectories and restarts), read and
// written through the netCDF library, and ASCII mdcrd files, read.
//
// A NetCDF trajectory has the global attribute Conventions "AMBER", the dimensions frame
// (unlimited), atom, spatial (3) and, with a cell, cell_spatial and cell_angular (3 each); per
// frame `coordinates` (Å), `time` (ps), `cell_lengths` (Å) and `cell_angles` (degrees), and
// optionally `velocities` (Å/ps) and `forces` (kcal mol⁻¹ Å⁻¹), each in single or double precision,
// each scaled by its `scale_factor` attribute when it has one. A restart (Conventions
// "AMBERRESTART") has no frame dimension and is read as one frame. Inside the system velocities are
// Å/ps and forces kJ mol⁻¹ nm⁻¹.
//
// An mdcrd file has a title line, then per frame the 3N coordinates (Å) ten to a line in fields
// of eight characters, then, in files of periodic runs, a line of the three box lengths. The file
// does not say N, nor the cell's angles: the reader is told them, as every AMBER reader takes them
// from the topology.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

using quor_core::Row3;

class AmberNetcdfReader final : public TrajReader {
public:
    // Opens `path` read-only, in any layout the library reads (classic CDF-1, CDF-2 and CDF-5, or
    // HDF5-based); in the classic ones the frames' values are read from the file itself. Throws TrajError
    // naming the file: Io when it cannot be opened, Parse when it is not an AMBER NetCDF file, is
    // shorter than its header says, has a classic header the library must not be given (counts
    // past the end of the file, a variable of a type no classic layout holds) or the library
    // fails on it (named as the library's failure).
    static std::unique_ptr<AmberNetcdfReader> open(const std::filesystem::path& path);
    ~AmberNetcdfReader() override;
    AmberNetcdfReader(const AmberNetcdfReader&) = delete;
    AmberNetcdfReader& operator=(const AmberNetcdfReader&) = delete;

    std::size_t n_atoms() const override;
    // The frame count of the file (1 for a restart).
    std::optional<std::size_t> n_frames_hint() const override;
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Moves the cursor; reads nothing.
    std::size_t skip_frames(std::size_t n) override;
    // Reads up to min(max_frames, out.size() / (3 n_atoms)) frames (1 when max_frames is 0) into
    // `out` as x, y, z per atom, frame after frame, straight from the file. Returns the frames read.
    std::size_t read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) override;
    // The same, with each frame's box (none without a cell) and time (absent without a time
    // variable) appended to `boxes` and `times` when given.
    std::size_t read_chunk_into_coords3(std::size_t max_frames, std::span<float> out, std::vector<FrameBox>* boxes,
                                        std::vector<std::optional<float>>* times);
    std::size_t read_chunk_into_coords3_with_cells(std::size_t max_frames, std::span<float> out,
                                                   std::vector<FrameBox>* boxes,
                                                   std::vector<std::optional<float>>* times) override {
        return read_chunk_into_coords3(max_frames, out, boxes, times);
    }
    // The same with only the listed atoms per frame, in list order (Mismatch error for an index
    // not below n_atoms, nothing read).
    std::size_t read_chunk_into_coords3_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                 std::span<float> out) override;
    // Rewinds to the first frame.
    void reset() override;
    // Whether the file is a restart.
    bool is_restart() const;
    quor_core::CellsReadAsNone take_cells_read_as_none() override;

private:
    struct State;
    explicit AmberNetcdfReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct AmberNetcdfOptions {
    // Coordinates, velocities, forces and cells in double precision (single otherwise).
    bool double_precision = false;
    // The HDF5-based NetCDF-4 layout (the 64-bit-offset classic layout otherwise).
    bool hdf5 = false;
};

class AmberNetcdfWriter final : public TrajWriter {
public:
    // Creates a file beside `path` that takes the place of `path` at the first successful flush
    // (or when the writer goes away after writing without error), so that a failed write leaves an
    // earlier file at `path` whole. Throws TrajError naming the file.
    static std::unique_ptr<AmberNetcdfWriter> create(const std::filesystem::path& path, std::size_t n_atoms,
                                                     const AmberNetcdfOptions& options = {});
    ~AmberNetcdfWriter();
    AmberNetcdfWriter(const AmberNetcdfWriter&) = delete;
    AmberNetcdfWriter& operator=(const AmberNetcdfWriter&) = delete;

    // The coordinates, cell, time, velocities and forces (the format holds no step).
    void write_frame(const WriterFrame& f) override {
        write_frame(f.coords, f.box, f.step, f.time, f.velocities, f.forces);
    }
    // Appends one frame (Å, ps, Å/ps, kJ mol⁻¹ nm⁻¹); `time` defaults to the step. The first frame
    // decides which of cell, velocities and forces the file holds. A later frame without a box
    // stores a zero cell (no box when read), one without velocities (forces) the file holds stores
    // NaN rows (a frame without them when read), and velocities or forces the file does not hold
    // are dropped; a box the file does not hold is the Mismatch error, as is a row count other
    // than n_atoms, and nothing is written then. Throws TrajError naming the file.
    void write_frame(std::span<const Row3> coords, const FrameBox& box, std::uint64_t step, std::optional<float> time,
                     std::optional<std::span<const Row3>> velocities, std::optional<std::span<const Row3>> forces);
    // Hands the frames written to the file system and puts the file in place. Throws TrajError.
    void flush() override;

private:
    struct State;
    explicit AmberNetcdfWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class MdcrdReader final : public TrajReader {
public:
    // Opens `path` for frames of `n_atoms` atoms and reads the first frame, which decides whether
    // frames carry a box line and is kept for the first read: the file is read once from its start
    // (a pipe too). Throws TrajError naming the file: Io when it cannot be opened,
    // Parse for a file that holds no complete frame or a field that is not a number. A box line's
    // edges make a cell of `cell_angles` (degrees, from the topology) when given, else a rectangular box.
    static std::unique_ptr<MdcrdReader> open(const std::filesystem::path& path, std::size_t n_atoms,
                                             std::optional<std::array<float, 3>> cell_angles = std::nullopt);
    ~MdcrdReader() override;

    std::size_t n_atoms() const override;
    std::optional<std::size_t> n_frames_hint() const override { return std::nullopt; }
    // A frame cut short by the end of the file is the Parse error "{path}: truncated frame {k}"
    // (k counted from 0).
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Rewinds to the first frame by opening the path again; for a path that is not a regular file
    // (a pipe) only before the first read, else the Io error "{path}: cannot rewind an mdcrd stream
    // ...". Throws TrajError.
    void reset() override;
    // Whether the frames carry box lines.
    bool has_box() const;
    quor_core::CellsReadAsNone take_cells_read_as_none() override;

private:
    struct State;
    explicit MdcrdReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quor_io
