#include "quor_io/gro_traj.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format_support.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "text_support.hpp"

namespace quor_io {

namespace {

using quor_core::LineReader;

using detail::kAngstromToNm;
using detail::kNmToAngstrom;
using text::TextFrame;

// The open file, the path errors name and the lines read so far.
struct GroInput {
    LineReader in;
    std::string path;
    std::uint64_t line_no = 0;

    text::NumberSite site() const { return {path, line_no}; }
};

// One line without its end-of-line characters; false at the end of the file.
bool read_optional_line(GroInput& in, std::string_view& line) {
    if (!in.in.next(line)) return false;
    ++in.line_no;
    line = quor_core::strip_line_ends(line);
    return true;
}

[[noreturn]] void fail_truncated(const char* what) {
    throw TrajError::parse(std::string("truncated GRO frame while reading ") + what);
}

// Width of the numeric fields of a frame's atom lines, from its first atom line: the distance
// between the first two decimal points after the atom number. GROMACS writes n + 5 columns for n
// decimals, for positions and velocities alike. 0 when the line does not show it.
std::size_t gro_field_width(std::string_view line) {
    if (line.size() <= 20) return 0;
    const std::size_t first = line.find('.', 20);
    if (first == std::string_view::npos) return 0;
    const std::size_t second = line.find('.', first + 1);
    return second == std::string_view::npos ? 0 : second - first;
}

// The numbers of an atom line read by their columns, fields of `width` bytes from byte 20: the
// reading of a line where a wide negative value fills its field and touches the one before it.
// False when a field is not a number.
bool gro_column_numbers(std::string_view line, std::size_t width, float (&v)[6], std::string_view (&texts)[6],
                        std::size_t& count) {
    if (width == 0 || line.size() <= 20) return false;
    count = 0;
    for (std::size_t start = 20; start < line.size(); start += width) {
        const std::string_view field = quor_core::trim_white_space(line.substr(start, width));
        if (field.empty()) {
            if (!quor_core::trim_white_space(line.substr(start)).empty()) return false;
            break;
        }
        const auto x = quor_core::parse_f32(field);
        if (!x) return false;
        if (count < 6) {
            v[count] = *x;
            texts[count] = field;
        }
        ++count;
    }
    return true;
}

// Positions (and velocities when the line has six or more numbers) of one atom line. The numbers
// are split at white space; fields that touch are read by their columns, `width` bytes each.
// Returns whether the line carried a velocity. A value that is not finite in Å (or Å/ps) is refused,
// naming `site`.
bool parse_gro_atom_line(std::string_view line, std::size_t width, const text::NumberSite& site, Row3& pos, Row3& vel) {
    std::string_view numbers = line;
    if (line.size() >= 20 && quor_core::is_char_boundary(line, 20)) numbers = line.substr(20);
    float v[6] = {};
    std::string_view texts[6];
    std::size_t count = 0;
    quor_core::WordCursor fields(numbers);
    std::string_view piece;
    while (fields.next(piece)) {
        const auto x = quor_core::parse_f32(piece);
        if (!x) {
            if (numbers.size() != line.size() && gro_column_numbers(line, width, v, texts, count)) break;
            throw TrajError::parse("invalid GRO numeric field '" + std::string(piece) + "'");
        }
        if (count < 6) {
            v[count] = *x;
            texts[count] = piece;
        }
        ++count;
    }
    if (count < 3) throw TrajError::parse("invalid GRO atom line: " + std::string(line));
    static constexpr std::string_view kFields[6] = {"x", "y", "z", "vx", "vy", "vz"};
    const std::size_t used = count >= 6 ? 6 : 3;
    for (std::size_t k = 0; k < used; ++k) (k < 3 ? pos[k] : vel[k - 3]) = text::finite_nm(v[k], texts[k], kFields[k], site);
    return used == 6;
}

// GROMACS, and the writer below, write a frame without a box as zeros: read as no box.
FrameBox parse_gro_box_line(std::string_view line, const text::NumberSite& site) {
    return quor_core::box_or_none(
        text::parse_box_line(line, "GRO", "GRO box line must contain 3 or 9 values", site).value_or(FrameBox::none()));
}

std::optional<float> parse_gro_time_ps(std::string_view title) { return text::time_after_t_equals(title); }

// Parses the next frame into `frame` (its buffers are reused). False at the end of the file.
bool parse_next_gro_frame(GroInput& in, std::size_t reserve_hint, TextFrame& frame) {
    std::string_view line;
    // Title: blank lines before it are skipped, unless the line after them is the atom count: the
    // title itself was empty or blank (ParmEd writes such files), as gmx, MDAnalysis, MDTraj and
    // ParmEd read them.
    bool blank_seen = false;
    for (;;) {
        if (!read_optional_line(in, line)) return false;
        if (!quor_core::trim_white_space(line).empty()) break;
        blank_seen = true;
    }
    const bool title_was_blank = blank_seen && quor_core::parse_u64(quor_core::trim_white_space(line)).has_value();
    const std::optional<float> time = title_was_blank ? std::nullopt : parse_gro_time_ps(line);
    const std::optional<std::int64_t> step = title_was_blank ? std::nullopt : text::step_after_step_equals(line);

    if (!title_was_blank && !read_optional_line(in, line)) fail_truncated("GRO atom count line");
    const std::string_view count_text = quor_core::trim_white_space(line);
    const auto announced = quor_core::parse_u64(count_text);
    if (!announced) throw TrajError::parse("invalid GRO atom count '" + std::string(count_text) + "'");
    const std::uint64_t n = *announced;

    frame.positions.clear();
    frame.positions.reserve(std::max(text::bounded_reserve(n), std::min<std::size_t>(reserve_hint, n)));
    // The velocity list starts at the first atom that carries a velocity, with zero rows for the
    // atoms before it. Its buffer is kept across frames.
    std::vector<Row3> velocities = frame.velocities ? std::move(*frame.velocities) : std::vector<Row3>{};
    velocities.clear();
    bool has_velocities = false;
    Row3 pos{}, vel{};
    std::size_t width = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!read_optional_line(in, line)) fail_truncated("GRO atom line");
        if (i == 0) width = gro_field_width(line);
        const bool line_has_vel = parse_gro_atom_line(line, width, in.site(), pos, vel);
        frame.positions.push_back(pos);
        if (line_has_vel && !has_velocities) {
            has_velocities = true;
            velocities.reserve(frame.positions.capacity());
            velocities.assign(frame.positions.size() - 1, Row3{0.0f, 0.0f, 0.0f});
        }
        if (has_velocities) velocities.push_back(line_has_vel ? vel : Row3{0.0f, 0.0f, 0.0f});
    }
    if (has_velocities) {
        frame.velocities = std::move(velocities);
    } else {
        frame.velocities.reset();
    }

    if (!read_optional_line(in, line)) fail_truncated("GRO box line");
    frame.box = parse_gro_box_line(line, in.site());
    frame.time = time;
    frame.step = step;
    return true;
}

}  // namespace

struct GroTrajReader::State {
    std::filesystem::path path;
    GroInput in;
    text::TextFrames frames;

    // Opens `p` and parses its first frame; the result replaces a reader's state only as a whole.
    static std::unique_ptr<State> open(const std::filesystem::path& p) {
        GroInput in{LineReader(p), p.string()};
        TextFrame first;
        if (!parse_next_gro_frame(in, 0, first))
            throw TrajError::parse("no frames found in GRO trajectory");
        if (first.positions.empty()) throw TrajError::parse("no atoms found in GRO trajectory");
        const std::size_t n = first.positions.size();
        return std::unique_ptr<State>(new State{p, std::move(in), {std::move(first), {}, n}});
    }
};

GroTrajReader::GroTrajReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GroTrajReader::~GroTrajReader() = default;

std::unique_ptr<GroTrajReader> GroTrajReader::open(const std::filesystem::path& path) {
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    auto state = State::open(path);
    // reset() opens the file again: by the path it had when it was opened, whatever the working
    // directory has become since.
    state->path = detail::absolute_or_given(path);
    state->in.path = state->path.string();
    return std::unique_ptr<GroTrajReader>(new GroTrajReader(std::move(state)));
    });
}

std::size_t GroTrajReader::n_atoms() const { return state_->frames.n_atoms; }
std::optional<std::size_t> GroTrajReader::n_frames_hint() const { return std::nullopt; }

std::size_t GroTrajReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    return s.frames.read_chunk(
        max_frames, "GRO", [&](TextFrame& frame) { return parse_next_gro_frame(s.in, s.frames.n_atoms, frame); },
        out);
    });
}

void GroTrajReader::reset() { state_ = State::open(state_->path); }

// ---------------------------------------------------------------------------------------------

struct GroTrajWriter::State {
    text::TextWriter out;
    std::size_t n_atoms;
};

GroTrajWriter::GroTrajWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
GroTrajWriter::~GroTrajWriter() = default;

std::unique_ptr<GroTrajWriter> GroTrajWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    if (n_atoms == 0) throw TrajError::invalid("GRO trajectory writer requires at least one atom");
    return std::unique_ptr<GroTrajWriter>(
        new GroTrajWriter(std::unique_ptr<State>(new State{text::TextWriter(path), n_atoms})));
}

std::size_t GroTrajWriter::n_atoms() const noexcept { return state_->n_atoms; }

namespace {

void gro_box_line(text::TextWriter& w, const FrameBox& box) {
    auto put = [&](float v) { w.put_fixed(v * kAngstromToNm, 5, 10); };
    switch (box.kind) {
        case FrameBox::Kind::None:
            for (int k = 0; k < 3; ++k) w.put_fixed(0.0f, 5, 10);
            break;
        case FrameBox::Kind::Orthorhombic:
            for (float v : box.lengths) put(v);
            break;
        case FrameBox::Kind::Triclinic: {
            const auto& m = box.matrix;
            put(m[0][0]);
            put(m[1][1]);
            put(m[2][2]);
            if (!text::off_diagonal_negligible(m)) {
                put(m[0][1]);
                put(m[0][2]);
                put(m[1][0]);
                put(m[1][2]);
                put(m[2][0]);
                put(m[2][1]);
            }
            break;
        }
    }
}

}  // namespace

void GroTrajWriter::write_frame(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                                std::optional<float> time, std::optional<std::span<const Row3>> velocities) {
    State& s = *state_;
    detail::check_writer_atom_counts("frame", positions, velocities, std::nullopt, s.n_atoms);
    // Refused before any of the frame is written. The box line is read by white space (here and by
    // GROMACS): each of its values leaves a blank in its 10 columns.
    text::check_fixed_fields("GRO", positions, velocities, box, {3, 8}, {4, 8}, {5, 9});
    text::TextWriter& w = s.out;
    w.put("Generated by vorn_md t=");
    w.put_fixed(time ? *time : static_cast<float>(step), 5, 10);
    w.put(" step= ");
    w.put_uint(step);
    w.put('\n');
    w.put_uint(s.n_atoms, 5);
    w.put('\n');

    char name[24] = {'X'};
    for (std::size_t i = 0; i < s.n_atoms; ++i) {
        const std::uint64_t index = static_cast<std::uint64_t>(i) + 1;
        w.put("    1MOL  ");
        // Atom name: X and the 1-based index, cut to five characters.
        const auto res = std::to_chars(name + 1, name + sizeof name, index);
        const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(res.ptr - name), 5);
        w.put_right(std::string_view(name, len), 5);
        w.put_uint(index % 100000, 5);
        const Row3& p = positions[i];
        for (int k = 0; k < 3; ++k) w.put_fixed(p[k] * kAngstromToNm, 3, 8);
        if (velocities) {
            const Row3& v = (*velocities)[i];
            for (int k = 0; k < 3; ++k) w.put_fixed(v[k] * kAngstromToNm, 4, 8);
        }
        w.put('\n');
    }
    gro_box_line(w, box);
    w.put('\n');
}

void GroTrajWriter::flush() { state_->out.flush(); }

}  // namespace quor_io
