#include "quor_io/gromos96_traj.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "format_support.hpp"
#include "quor_core/error.hpp"
#include "text_support.hpp"

namespace quor_io {

namespace {

using quor_core::LineReader;

using detail::kAngstromToNm;
using detail::kNmToAngstrom;
using text::TextFrame;

// The blocks the reader understands; everything else outside a block is skipped.
enum class Block { Outside, Title, Timestep, Position, PositionRed, Velocity, VelocityRed, Box };

Block keyword_block(std::string_view t) {
    if (t == "TITLE") return Block::Title;
    if (t == "TIMESTEP") return Block::Timestep;
    if (t == "POSITION") return Block::Position;
    if (t == "POSITIONRED") return Block::PositionRed;
    if (t == "VELOCITY") return Block::Velocity;
    if (t == "VELOCITYRED") return Block::VelocityRed;
    if (t == "BOX") return Block::Box;
    return Block::Outside;
}

const char* block_label(Block b) {
    switch (b) {
        case Block::Position:
            return "POSITION";
        case Block::PositionRed:
            return "POSITIONRED";
        case Block::Velocity:
            return "VELOCITY";
        case Block::VelocityRed:
            return "VELOCITYRED";
        default:
            return "";
    }
}

// The last three pieces of a position or velocity line, times 10; each must be finite then (the
// error names `site`).
Row3 parse_gromos96_triplet(std::string_view line, const char* label, const text::NumberSite& site) {
    // Keep the last three pieces seen.
    std::string_view last[3];
    std::size_t count = 0;
    quor_core::WordCursor fields(line);
    std::string_view piece;
    while (fields.next(piece)) {
        last[count % 3] = piece;
        ++count;
    }
    if (count < 3) {
        throw TrajError::parse(std::string("invalid Gromos96 ") + label +
                               " line: " + std::string(quor_core::trim_white_space(line)));
    }
    static constexpr std::string_view kPositionFields[3] = {"x", "y", "z"}, kVelocityFields[3] = {"vx", "vy", "vz"};
    const bool velocity = label[0] == 'V';
    Row3 out{};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string_view p = last[(count - 3 + k) % 3];
        const auto v = quor_core::parse_f32(p);
        if (!v)
            throw TrajError::parse(std::string("invalid Gromos96 ") + label + " value '" + std::string(p) +
                                   "'");
        out[k] = text::finite_nm(*v, p, velocity ? kVelocityFields[k] : kPositionFields[k], site);
    }
    return out;
}

float parse_gromos96_time_ps(std::string_view line) {
    std::string_view last, piece;
    quor_core::WordCursor fields(line);
    while (fields.next(piece)) last = piece;
    const auto v = quor_core::parse_f32(last);
    if (!v) throw TrajError::parse("invalid Gromos96 time '" + std::string(last) + "'");
    return *v;
}

// The step of a TIMESTEP line ("  25000  50.000000"): its first field, where it is an integer.
std::optional<std::int64_t> parse_gromos96_step(std::string_view line) {
    std::string_view first;
    quor_core::WordCursor fields(line);
    if (!fields.next(first)) return std::nullopt;
    std::string_view second;
    if (!fields.next(second)) return std::nullopt;  // a time alone
    return quor_core::parse_i64(first);
}

FrameBox parse_gromos96_box_line(std::string_view line, const text::NumberSite& site) {
    constexpr std::string_view kCountError = "Gromos96 BOX section must contain 3 or 9 values";
    const std::optional<FrameBox> box = text::parse_box_line(line, "Gromos96", kCountError, site);
    if (!box) throw TrajError::parse(std::string(kCountError));
    return *box;
}

// A frame as it is assembled, with the title kept only for the time it may carry.
struct Assembly {
    TextFrame& frame;
    bool has_velocities = false;
    std::optional<std::string> title;
    bool seen = false;
};

// Checks and completes an assembled frame. False when only BOX or velocity blocks were seen.
bool finalize_gromos96_frame(Assembly& a) {
    TextFrame& f = a.frame;
    if (f.positions.empty()) {
        if (a.title || f.time) throw TrajError::parse("Gromos96 frame missing POSITION/POSITIONRED section");
        return false;
    }
    if (!f.time && a.title) f.time = text::time_after_t_equals(*a.title);
    if (a.has_velocities) {
        if (f.velocities->size() != f.positions.size()) {
            throw TrajError::parse("Gromos96 velocity count " + std::to_string(f.velocities->size()) +
                                   " does not match coordinate count " + std::to_string(f.positions.size()));
        }
    } else {
        f.velocities.reset();
    }
    return true;
}

// Parses the next frame into `frame` (its buffers are reused). `pending` holds a keyword line
// read but not consumed by the previous frame. False when no frame is left.
bool parse_next_gromos96_frame(LineReader& in, std::string_view path, std::size_t& line_no,
                               std::optional<std::string>& pending, TextFrame& frame) {
    frame.positions.clear();
    if (frame.velocities) frame.velocities->clear();
    frame.time.reset();
    frame.step.reset();
    frame.box = FrameBox::none();
    Assembly a{frame, false, std::nullopt, false};
    Block block = Block::Outside;

    std::string held;  // the pending line while it is looked at
    const auto site = [&] { return text::NumberSite{path, line_no}; };
    std::string_view line;
    for (;;) {
        if (pending) {
            held = std::move(*pending);
            pending.reset();
            line = held;
        } else if (in.next_raw(line)) {
            ++line_no;
            line = quor_core::strip_line_ends(line);
            // A title is free text, in whatever encoding its writer used; every other line must be
            // UTF-8 text.
            if (block != Block::Title && !quor_core::valid_utf8(line))
                throw TrajError::parse("Gromos96 line is not valid UTF-8");
        } else {
            return a.seen && finalize_gromos96_frame(a);
        }
        const std::string_view t = quor_core::trim_white_space(line);
        if (t.empty()) continue;

        if (block == Block::Outside) {
            const Block b = keyword_block(t);
            switch (b) {
                case Block::Outside:
                    break;
                case Block::Title:
                case Block::Timestep:
                case Block::Position:
                case Block::PositionRed:
                    if (!frame.positions.empty()) {
                        pending.emplace(line);
                        return finalize_gromos96_frame(a);
                    }
                    a.seen = true;
                    block = b;
                    break;
                case Block::Velocity:
                case Block::VelocityRed:
                    a.seen = true;
                    if (!a.has_velocities) {
                        a.has_velocities = true;
                        if (!frame.velocities) frame.velocities.emplace();
                        frame.velocities->clear();
                    }
                    block = b;
                    break;
                case Block::Box:
                    a.seen = true;
                    block = b;
                    break;
            }
            continue;
        }

        if (t == "END") {
            block = Block::Outside;
            continue;
        }
        switch (block) {
            case Block::Title:
                if (!a.title) a.title = std::string(t);
                break;
            case Block::Timestep:
                frame.time = parse_gromos96_time_ps(t);
                frame.step = parse_gromos96_step(t);
                break;
            case Block::Position:
            case Block::PositionRed:
                frame.positions.push_back(parse_gromos96_triplet(t, block_label(block), site()));
                break;
            case Block::Velocity:
            case Block::VelocityRed:
                frame.velocities->push_back(parse_gromos96_triplet(t, block_label(block), site()));
                break;
            case Block::Box:
                frame.box = parse_gromos96_box_line(t, site());
                break;
            case Block::Outside:
                break;
        }
    }
}

// `e` with the file and the line where reading stopped, unless it names the file already.
[[noreturn]] void throw_at(const TrajError& e, const std::filesystem::path& path, std::size_t line_no) {
    if (e.message().find(path.string()) != std::string::npos) throw e;
    throw TrajError(e.kind(), e.message() + " (" + path.string() + ", line " + std::to_string(line_no) + ")");
}

}  // namespace

struct Gromos96TrajReader::State {
    std::filesystem::path path;
    std::optional<std::string> pending_line;
    LineReader in;
    text::TextFrames frames;
    std::size_t line_no = 0;  // lines read so far

    static std::unique_ptr<State> open(const std::filesystem::path& p) {
        LineReader in(p);
        std::optional<std::string> pending_line;
        std::size_t line_no = 0;
        TextFrame first;
        try {
            if (!parse_next_gromos96_frame(in, p.string(), line_no, pending_line, first))
                throw TrajError::parse("no frames found in Gromos96 trajectory");
        } catch (const TrajError& e) {
            throw_at(e, p, line_no);
        }
        const std::size_t n = first.positions.size();
        return std::unique_ptr<State>(
            new State{p, std::move(pending_line), std::move(in), {std::move(first), {}, n}, line_no});
    }
};

Gromos96TrajReader::Gromos96TrajReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Gromos96TrajReader::~Gromos96TrajReader() = default;

std::unique_ptr<Gromos96TrajReader> Gromos96TrajReader::open(const std::filesystem::path& path) {
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    auto state = State::open(path);
    // reset() opens the file again: by the path it had when it was opened, whatever the working
    // directory has become since.
    state->path = detail::absolute_or_given(path);
    return std::unique_ptr<Gromos96TrajReader>(new Gromos96TrajReader(std::move(state)));
    });
}

std::size_t Gromos96TrajReader::n_atoms() const { return state_->frames.n_atoms; }
std::optional<std::size_t> Gromos96TrajReader::n_frames_hint() const { return std::nullopt; }

std::size_t Gromos96TrajReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    try {
        return s.frames.read_chunk(
            max_frames, "Gromos96",
            [&](TextFrame& frame) {
                return parse_next_gromos96_frame(s.in, s.path.string(), s.line_no, s.pending_line, frame);
            }, out);
    } catch (const TrajError& e) {
        throw_at(e, s.path, s.line_no);
    }
    });
}

void Gromos96TrajReader::reset() { state_ = State::open(state_->path); }

// ---------------------------------------------------------------------------------------------

struct Gromos96TrajWriter::State {
    text::TextWriter out;
    std::size_t n_atoms;
};

Gromos96TrajWriter::Gromos96TrajWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Gromos96TrajWriter::~Gromos96TrajWriter() = default;

std::unique_ptr<Gromos96TrajWriter> Gromos96TrajWriter::create(const std::filesystem::path& path,
                                                               std::size_t n_atoms) {
    if (n_atoms == 0) throw TrajError::invalid("Gromos96 trajectory writer requires at least one atom");
    return std::unique_ptr<Gromos96TrajWriter>(
        new Gromos96TrajWriter(std::unique_ptr<State>(new State{text::TextWriter(path), n_atoms})));
}

std::size_t Gromos96TrajWriter::n_atoms() const noexcept { return state_->n_atoms; }

namespace {

// The values of a BOX line, in nm: three lengths, or nine values in the order the reader maps back.
std::size_t gromos96_box_fields(const FrameBox& box, float (&v)[9]) {
    switch (box.kind) {
        case FrameBox::Kind::None:
            return 0;
        case FrameBox::Kind::Orthorhombic:
            for (int k = 0; k < 3; ++k) v[k] = box.lengths[k] * kAngstromToNm;
            return 3;
        case FrameBox::Kind::Triclinic: {
            const auto& m = box.matrix;
            const float all[9] = {m[0][0], m[1][1], m[2][2], m[0][1], m[0][2],
                                  m[1][0], m[1][2], m[2][0], m[2][1]};
            const std::size_t n = text::off_diagonal_negligible(m) ? 3 : 9;
            for (std::size_t k = 0; k < n; ++k) v[k] = all[k] * kAngstromToNm;
            return n;
        }
    }
    return 0;
}

// Positions, velocities and cell values: nm (nm/ps) with 9 decimals in 15 columns.
constexpr text::FixedField kField{9, 15};

void put_triplets(text::TextWriter& w, std::span<const Row3> rows) {
    for (const Row3& r : rows) {
        for (int k = 0; k < 3; ++k) w.put_fixed(r[k] * kAngstromToNm, kField.decimals, kField.width);
        w.put('\n');
    }
}

}  // namespace

void Gromos96TrajWriter::write_frame(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                                     std::optional<float> time,
                                     std::optional<std::span<const Row3>> velocities) {
    State& s = *state_;
    detail::check_writer_atom_counts("frame", positions, velocities, std::nullopt, s.n_atoms);
    // Every value leaves a blank in its 15 columns, so that the fields stay apart (this reader and
    // gmx split them at white space); refused before any of the frame is written.
    constexpr text::FixedField kApart{kField.decimals, kField.width - 1};
    text::check_fixed_fields("Gromos96", positions, velocities, box, kApart, kApart, kApart);
    const float t = time ? *time : static_cast<float>(step);
    // The time, after the step on the TIMESTEP line, keeps a blank before it too (NaN and infinity
    // are written as words, which read back so).
    if (std::isfinite(t) && !quor_core::fits_fixed_field(t, 6, 14))
        throw TrajError::invalid("Gromos96 time '" + std::to_string(t) + "' exceeds fixed-column width");
    text::TextWriter& w = s.out;
    w.put("TITLE\nGenerated by vorn_md t=");
    w.put_fixed(t, 5, 10);
    w.put(" step= ");
    w.put_uint(step);
    w.put("\nEND\nTIMESTEP\n");
    w.put_uint(step, 15);
    w.put_fixed(t, 6, 15);
    w.put("\nEND\nPOSITIONRED\n");
    put_triplets(w, positions);
    w.put("END\n");
    if (velocities) {
        w.put("VELOCITYRED\n");
        put_triplets(w, *velocities);
        w.put("END\n");
    }
    float v[9];
    const std::size_t nbox = gromos96_box_fields(box, v);
    if (nbox > 0) {
        w.put("BOX\n");
        for (std::size_t k = 0; k < nbox; ++k) w.put_fixed(v[k], kField.decimals, kField.width);
        w.put("\nEND\n");
    }
}

void Gromos96TrajWriter::flush() { state_->out.flush(); }

}  // namespace quor_io
