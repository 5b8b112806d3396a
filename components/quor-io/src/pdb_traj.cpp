#include "quor_io/pdb_traj.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/pdb_gro.hpp"
#include "quor_core/unit_cell.hpp"
#include "text_support.hpp"
#include "quor_core/math.hpp"

namespace quor_io {

float parse_float(std::string_view text, std::string_view label) {
    const auto v = quor_core::parse_f32(text);
    if (!v) throw TrajError::parse("invalid " + std::string(label) + " coordinate: " + std::string(text));
    // As the structure readers refuse it (the caller puts the file and the line in front).
    if (!std::isfinite(*v)) throw TrajError::parse(std::string(label) + " '" + std::string(text) + "' is not a finite number");
    return *v;
}

std::string_view slice_trim_opt(std::string_view line, std::size_t start, std::size_t end) {
    if (end < start || end > line.size()) return {};
    if (!quor_core::is_char_boundary(line, start) || !quor_core::is_char_boundary(line, end)) return {};
    return quor_core::trim_white_space(line.substr(start, end - start));
}

FrameBox parse_cryst1_box(std::string_view line, quor_core::CellsReadAsNone& noted) {
    const auto parameters = quor_core::cryst1_parameters(line);
    if (!parameters) return FrameBox::none();  // a blank or cut record: no cell
    const auto [a, b, c, alpha, beta, gamma] = *parameters;
    if (quor_core::is_placeholder_cell(a, b, c, alpha, beta, gamma)) return FrameBox::none();
    return quor_core::cell_read_from_parameters(a, b, c, alpha, beta, gamma, noted).value_or(FrameBox::none());
}

std::unique_ptr<PdbTrajReader> PdbTrajReader::open(const std::filesystem::path& path) {
    quor_core::LineReader in(path);
    enum class State { Free, InModel, BetweenModels } state = State::Free;

    std::vector<Row3> coords;         // finished models back to back
    std::vector<std::size_t> counts;  // atoms per finished model
    std::vector<FrameBox> boxes;
    std::size_t current = 0;  // atoms of the model being read (the tail of `coords`)
    quor_core::PdbAltLocFilter alt_locs;
    quor_core::CellsReadAsNone noted;  // the file's cells read as no cell

    // A CRYST1 record inside a model is that model's. Between models it belongs to the model that
    // follows when the file opened with a cell before its first model (CRYST1, MODEL, ..., ENDMDL,
    // as GROMACS writes frames), else to the model it follows (MODEL, ..., ENDMDL, CRYST1). A model
    // without a record of its own keeps the cell last in force.
    FrameBox in_force = FrameBox::none();
    std::optional<FrameBox> own;          // CRYST1 read inside the model being read
    bool last_has_own = false;            // whether the last finished model had one
    std::optional<bool> cell_leads;       // decided by the first CRYST1 record

    auto close_model = [&] {
        alt_locs.reset();
        if (current == 0) return;
        counts.push_back(current);
        boxes.push_back(own ? *own : in_force);
        last_has_own = own.has_value();
        if (own) in_force = *own;
        own.reset();
        current = 0;
    };

    // One line of the file; the caller names the file and the line in a Parse error.
    auto read_line = [&](std::string_view l) {
        if (l.starts_with("CRYST1")) {
            const FrameBox box = parse_cryst1_box(l, noted);
            if (!cell_leads) cell_leads = counts.empty() && current == 0;
            if (current > 0 || state == State::InModel) {
                own = box;
            } else if (*cell_leads) {
                in_force = box;
            } else {
                // Trailing cell: the model just finished takes it, unless it had its own.
                if (!last_has_own) {
                    boxes.back() = box;
                    last_has_own = true;
                }
                in_force = box;
            }
        } else if (l.starts_with("MODEL")) {
            close_model();
            state = State::InModel;
        } else if (quor_core::is_pdb_frame_end(l)) {
            // ENDMDL closes a model; so does END, or ENDMDL alone, in files of frames written one
            // after another without MODEL records.
            close_model();
            if (state != State::Free) state = State::BetweenModels;
        } else if (l.starts_with("ATOM") || l.starts_with("HETATM")) {
            if (state == State::BetweenModels || !alt_locs.accept(l)) return;
            const float x = parse_float(slice_trim_opt(l, 30, 38), "x");
            const float y = parse_float(slice_trim_opt(l, 38, 46), "y");
            const float z = parse_float(slice_trim_opt(l, 46, 54), "z");
            coords.push_back({x, y, z});
            ++current;
        }
    };

    std::string_view l;
    std::uint64_t line_number = 0;
    while (in.next(l)) {
        ++line_number;
        try {
            read_line(l);
        } catch (const TrajError& e) {
            if (e.kind() != TrajError::Kind::Parse) throw;
            throw TrajError::parse(path.string() + " line " + std::to_string(line_number) + ": " + e.message());
        }
    }
    close_model();

    if (counts.empty()) throw TrajError::parse(path.string() + ": no atoms found in PDB/PDBQT");
    for (std::size_t k = 1; k < counts.size(); ++k) {
        if (counts[k] != counts[0]) {
            throw TrajError::parse(path.string() + ": frame " + std::to_string(k) + " atom count mismatch in PDB/PDBQT");
        }
    }
    auto r = std::unique_ptr<PdbTrajReader>(new PdbTrajReader());
    r->coords_ = std::move(coords);
    r->boxes_ = std::move(boxes);
    r->n_atoms_ = counts[0];
    r->cells_read_as_none_ = std::move(noted);
    return r;
}

std::size_t PdbTrajReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    return text::copy_stored_frames(coords_, n_atoms_, boxes_.size(), boxes_, nullptr, max_frames, cursor_,
                                    out);
}

std::size_t PdbTrajReader::skip_frames(std::size_t n) {
    const std::size_t remaining = cursor_ < boxes_.size() ? boxes_.size() - cursor_ : 0;
    const std::size_t skipped = std::min(n, remaining);
    cursor_ += skipped;
    return skipped;
}

std::size_t PdbTrajReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                               FrameChunkBuilder& out) {
    const std::vector<std::size_t> sel = validate_and_materialize_selection(indices, n_atoms_);
    return text::copy_stored_frames(coords_, n_atoms_, boxes_.size(), boxes_, &sel, max_frames, cursor_, out);
}

}  // namespace quor_io
