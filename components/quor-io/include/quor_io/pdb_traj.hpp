#pragma once
// Multi-model PDB and PDBQT files as trajectories: every model (MODEL ... ENDMDL, or the atoms up
// to each END or ENDMDL when the file has no MODEL record) is one frame, with its CRYST1 box. The file
// is parsed completely when it is opened. Coordinates are ångström; there are no times or velocities.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"

namespace quor_io {

using quor_core::Row3;

class PdbTrajReader final : public TrajReader {
public:
    // Reads and checks the whole file. Throws TrajError.
    static std::unique_ptr<PdbTrajReader> open(const std::filesystem::path& path);

    std::size_t n_atoms() const override { return n_atoms_; }
    // The number of models.
    std::optional<std::size_t> n_frames_hint() const override { return boxes_.size(); }
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Moves the cursor; reads nothing.
    std::size_t skip_frames(std::size_t n) override;
    // The index of the next model to read; setting it to 0 rewinds the reader.
    std::size_t cursor() const noexcept { return cursor_; }
    void set_cursor(std::size_t model) noexcept { cursor_ = model; }
    // Back to the first frame.
    void reset() override { set_cursor(0); }
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    FrameChunkBuilder& out) override;
    // The file's cells read as no cell, all read when it was opened: handed over once.
    quor_core::CellsReadAsNone take_cells_read_as_none() override { return std::exchange(cells_read_as_none_, {}); }

private:
    PdbTrajReader() = default;

    std::vector<Row3> coords_;     // all models back to back, n_atoms_ rows each
    std::vector<FrameBox> boxes_;  // one per model
    std::size_t cursor_ = 0;
    std::size_t n_atoms_ = 0;
    quor_core::CellsReadAsNone cells_read_as_none_;
};

// `text` read as a 32-bit float; otherwise Parse "invalid {label} coordinate: {text}".
float parse_float(std::string_view text, std::string_view label);
// Bytes [start, end) of `line` trimmed of white space; empty when the range is reversed, runs past
// the line, or cuts a multi-byte character.
std::string_view slice_trim_opt(std::string_view line, std::size_t start, std::size_t end);
// The box of a CRYST1 line (the record name is not checked); no box for the placeholder cell of
// 1 x 1 x 1 Å (`quor_core::is_placeholder_cell`), the zero cell and, noted, a cell whose numbers
// make none (`quor_core::cell_read_from_parameters`, noted in `noted`). Throws TrajError (Parse)
// for a field that is not a number.
FrameBox parse_cryst1_box(std::string_view line, quor_core::CellsReadAsNone& noted);

}  // namespace quor_io
