// ASCII mdcrd trajectories (AMBER): a title line, then per frame 3N coordinates in fields of
// eight characters, ten to a line, and in periodic runs a line of three box lengths; a replica-
// exchange run's frames each open with a REMD line.

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_io/amber.hpp"

namespace quor_io {

namespace {

constexpr std::size_t kFieldWidth = 8;
constexpr std::size_t kFieldsPerLine = 10;

}  // namespace

struct MdcrdReader::State {
    std::string path;
    std::optional<quor_core::LineReader> in;
    std::size_t n_atoms = 0;
    std::size_t lines_per_frame = 0;  // coordinate lines
    bool has_box = false;
    std::optional<std::array<float, 3>> cell_angles;  // of the topology; a rectangular box without
    std::size_t frame = 0;           // frames read since the title
    std::uint64_t line_number = 0;   // of the line read last
    std::string_view line;
    // The current line was read ahead and is still to be taken by the next `next()`.
    bool line_held = false;
    // The first frame, read at opening to tell whether frames carry a box line, and handed out by
    // the first read: the file is read once from its start, so that a pipe can be read too.
    std::vector<float> first_xyz;
    FrameBox first_box = FrameBox::none();
    bool first_held = false;
    quor_core::CellsReadAsNone cells_read_as_none;  // the box lines read as no cell, until taken

    [[noreturn]] void fail_line(const std::string& what) const {
        throw TrajError::parse(path + " line " + std::to_string(line_number) + ": " + what);
    }
    [[noreturn]] void truncated() const {
        throw TrajError::parse(path + ": truncated frame " + std::to_string(frame));
    }

    bool next() {
        if (std::exchange(line_held, false)) return true;
        if (!in->next(line)) return false;
        ++line_number;
        return true;
    }

    // Opens the file and passes its title.
    void rewind() {
        in.emplace(path);
        line_number = 0;
        frame = 0;
        line_held = first_held = false;
        if (!next()) throw TrajError::parse(path + ": empty mdcrd file (no title line)");
    }

    // The box of the box line that is current, none for lengths that are not all positive.
    FrameBox parse_box() {
        float l[3];
        parse_fields(3, l);
        if (!(l[0] > 0.0f && l[1] > 0.0f && l[2] > 0.0f)) return FrameBox::none();
        if (cell_angles)
            return quor_core::cell_read_from_parameters(l[0], l[1], l[2], (*cell_angles)[0], (*cell_angles)[1],
                                                        (*cell_angles)[2], cells_read_as_none)
                .value_or(FrameBox::none());
        return FrameBox::orthorhombic(l[0], l[1], l[2]);
    }

    // The `count` fields of the current line into `dest`.
    void parse_fields(std::size_t count, float* dest) const {
        std::string_view l = line;
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
        if (l.size() < count * kFieldWidth)
            fail_line("expected " + std::to_string(count) + " fields of " + std::to_string(kFieldWidth) + " characters");
        for (std::size_t k = 0; k < count; ++k) {
            const std::string_view field = quor_core::trim_white_space(l.substr(k * kFieldWidth, kFieldWidth));
            const auto v = quor_core::parse_f32(field);
            if (!v) fail_line("invalid mdcrd value '" + std::string(field) + "' in field " + std::to_string(k + 1));
            if (!std::isfinite(*v))
                throw TrajError::parse(quor_core::non_finite_number_message(path, line_number, "coordinate", field));
            dest[k] = *v;
        }
    }

    // Whether the current line is the line sander writes before each frame of a replica-exchange
    // run ("REMD  <replica> <exchange> <step> <temperature>", `sander -rem`).
    bool at_remd_line() const { return line.starts_with("REMD") && (line.size() == 4 || line[4] == ' '); }

    // Whether another frame starts: passes blank lines and the frame's REMD line; false at the end
    // of the file. The frame's first coordinate line is then current.
    bool frame_starts() {
        while (next()) {
            if (quor_core::trim_white_space(line).empty()) continue;
            if (at_remd_line() && !next()) truncated();
            return true;
        }
        return false;
    }

    // Reads the coordinates of the frame whose first line is current into `xyz` (3N values).
    void read_coordinates(float* xyz) {
        const std::size_t total = 3 * n_atoms;
        for (std::size_t l = 0; l < lines_per_frame; ++l) {
            if (l > 0 && !next()) truncated();
            const std::size_t done = l * kFieldsPerLine;
            parse_fields(std::min(kFieldsPerLine, total - done), xyz + done);
        }
    }
};

MdcrdReader::MdcrdReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MdcrdReader::~MdcrdReader() = default;

std::unique_ptr<MdcrdReader> MdcrdReader::open(const std::filesystem::path& path, std::size_t n_atoms,
                                               std::optional<std::array<float, 3>> cell_angles) {
    auto st = std::make_unique<State>();
    st->path = path.string();
    st->cell_angles = cell_angles;
    if (n_atoms == 0) throw TrajError::invalid(st->path + ": an mdcrd file is read for a system of at least one atom");
    st->n_atoms = n_atoms;
    st->lines_per_frame = (3 * n_atoms + kFieldsPerLine - 1) / kFieldsPerLine;
    const auto line_length = [&] {
        std::string_view l = st->line;
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
        return l.size();
    };
    const auto fields_held = [&] { return (line_length() + kFieldWidth - 1) / kFieldWidth; };
    const auto other_count = [&](std::size_t held, const std::string& expected) {
        throw TrajError::mismatch(st->path + " line " + std::to_string(st->line_number) + ": holds " +
                                  std::to_string(held) + " values where a frame of " + std::to_string(n_atoms) +
                                  " atoms (the system's) has " + expected + ": the file holds another atom count");
    };
    const std::size_t rest = 3 * n_atoms - (st->lines_per_frame - 1) * kFieldsPerLine;
    // Reads the first frame from the title on, to hand it out at the first read. The line after its
    // coordinates tells whether frames carry a box: a line of three fields where the next frame
    // would start with more. The frame ends where the system's atoms end: its last line holds the
    // rest of the 3N values, no more, and the line after it is a box line or the first line of the
    // next frame. A file of more atoms goes on; one of fewer ends a line, or the file, early.
    const auto read_first = [&] {
        st->rewind();
        if (!st->frame_starts()) throw TrajError::parse(st->path + ": no frame in mdcrd file");
        st->first_xyz.resize(3 * n_atoms);
        try {
            st->read_coordinates(st->first_xyz.data());
        } catch (const TrajError& e) {
            const bool short_of_atoms = e.message().find("truncated frame") != std::string::npos ||
                                        (e.message().find(" fields of ") != std::string::npos &&
                                         line_length() % kFieldWidth == 0);
            if (e.kind() != TrajError::Kind::Parse || !short_of_atoms) throw;
            throw TrajError::mismatch(e.message() + ": the file holds another atom count than the system's " +
                                      std::to_string(n_atoms));
        }
        if (const std::size_t held = fields_held(); held != rest) other_count(held, std::to_string(rest));
        if (!st->next()) return false;
        if (n_atoms > 1 && !st->at_remd_line()) {
            const std::size_t held = fields_held();
            st->has_box = held == 3;
            const std::size_t frame_line = std::min(3 * n_atoms, kFieldsPerLine);
            if (held != 0 && held != 3 && held != frame_line)
                other_count(held, "3 (a box) or " + std::to_string(frame_line) + " (the next frame)");
        }
        // A box line belongs to the first frame; any other line is the next frame's to read.
        if (st->has_box) st->first_box = st->parse_box();
        else st->line_held = true;
        return true;
    };
    const bool more = read_first();
    // The second frame, where the file has one, keeps that layout line by line: a file of more atoms
    // whose first frame ends on a whole line shows its shorter line there. It is looked at where the
    // file can be read again from its start (a regular file); a pipe is read once, and there a read
    // that meets the shorter line says so.
    struct stat info {};
    if (more && n_atoms > 1 && ::stat(st->path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        bool line = !st->has_box || st->next();
        st->line_held = false;
        while (line && quor_core::trim_white_space(st->line).empty()) line = st->next();
        if (line && st->at_remd_line()) line = st->next();
        for (std::size_t l = 0; line && l < st->lines_per_frame; ++l) {
            if (l > 0 && !st->next()) break;  // cut short: the read says so
            const std::size_t want = l + 1 < st->lines_per_frame ? kFieldsPerLine : rest;
            if (const std::size_t got = fields_held(); got != want) other_count(got, std::to_string(want));
        }
        st->cells_read_as_none = {};  // the first frame's, noted again as it is read again
        read_first();
    }
    st->first_held = true;
    return std::unique_ptr<MdcrdReader>(new MdcrdReader(std::move(st)));
}

std::size_t MdcrdReader::n_atoms() const { return state_->n_atoms; }
bool MdcrdReader::has_box() const { return state_->has_box; }
quor_core::CellsReadAsNone MdcrdReader::take_cells_read_as_none() {
    return std::exchange(state_->cells_read_as_none, {});
}
void MdcrdReader::reset() {
    State& st = *state_;
    // Nothing handed out yet: the reader stands at its first frame already.
    if (st.first_held) return;
    // A pipe, a FIFO or a terminal is read once: opened again it would go on where the stream
    // stands, or wait for a writer that is gone.
    struct stat info {};
    if (::stat(st.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        throw TrajError::io(st.path + ": cannot rewind an mdcrd stream that is not a regular file (a pipe is read once)",
                            std::make_error_code(std::errc::invalid_seek));
    st.rewind();
}

std::size_t MdcrdReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    State& st = *state_;
    const std::size_t n = st.n_atoms;
    const std::size_t want = std::max<std::size_t>(max_frames, 1);
    out.reset(n, want);
    std::vector<float> xyz(3 * n);
    std::size_t got = 0;
    // A frame of a large system takes milliseconds to parse: a stop is asked for before each.
    while (got < want) {
        quor_core::poll_cancel();
        FrameBox box = FrameBox::none();
        if (std::exchange(st.first_held, false)) {
            xyz.swap(st.first_xyz);
            box = st.first_box;
        } else {
            if (!st.frame_starts()) break;
            st.read_coordinates(xyz.data());
            if (st.has_box) {
                if (!st.next()) st.truncated();
                box = st.parse_box();
            }
        }
        std::span<quor_core::Row4> rows = out.start_frame_overwrite(box, std::nullopt);
        for (std::size_t a = 0; a < n; ++a) rows[a] = {xyz[3 * a], xyz[3 * a + 1], xyz[3 * a + 2], 1.0f};
        if (out.include_velocities || out.include_forces || out.include_lambda)
            out.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
        ++st.frame;
        ++got;
    }
    return got;
}

}  // namespace quor_io
