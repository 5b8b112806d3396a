#pragma once
// Shared by the text trajectory formats (GRO, GROMOS96, multi-model PDB and XYZ) on top of the
// core's text scanning (quor_core/text_scan.hpp: line input, white space, number rules): times in
// titles, bounded reservations, GROMACS box lines, parsed frames and their hand-over to a chunk,
// a buffered writer that formats fixed-point numbers straight into its buffer, and frames held in
// memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/text_scan.hpp"

namespace quor_io::text {

// The time of a title: the text after the first "t=", past leading white space, up to the next
// white space, read as a float. Absent when either is missing.
std::optional<float> time_after_t_equals(std::string_view title) noexcept;
// The MD step of a title as GROMACS writes it ("step= 25000"): the integer after the first
// "step=", past leading white space. Absent when either is missing.
std::optional<std::int64_t> step_after_step_equals(std::string_view title) noexcept;

// One frame of a GRO or GROMOS96 trajectory as parsed, in internal units (Å, Å/ps, ps).
struct TextFrame {
    std::vector<quor_core::Row3> positions;
    std::optional<std::vector<quor_core::Row3>> velocities;
    std::optional<float> time;
    std::optional<std::int64_t> step;
    quor_core::FrameBox box;
};

// Appends `frame` to `out`, with its box, time and velocities as `out` asks for them. A frame of
// another atom count than `n_atoms` is the Mismatch error "{format} frame atom count {n} does not
// match first frame {n_atoms}".
void append_text_frame(const TextFrame& frame, std::size_t n_atoms, std::string_view format,
                       quor_core::FrameChunkBuilder& out);

// The reading state shared by the GRO and GROMOS96 readers: the first frame, parsed when the file
// was opened and still to be handed out, and the frame whose buffers are reused.
struct TextFrames {
    std::optional<TextFrame> pending;
    TextFrame scratch;
    std::size_t n_atoms = 0;

    // Resets `out` and appends up to max_frames frames (1 when 0): the pending frame first, then
    // frames that next_frame(scratch) parses until it returns false. Each frame is checked and
    // handed over as append_text_frame does. Returns the frames appended.
    template <class NextFrame>
    std::size_t read_chunk(std::size_t max_frames, std::string_view format, NextFrame&& next_frame,
                           quor_core::FrameChunkBuilder& out) {
        const std::size_t n = max_frames == 0 ? 1 : max_frames;
        out.reset(n_atoms, n);
        std::size_t appended = 0;
        while (appended < n) {
            if (pending) {
                // The pending frame becomes the scratch frame, so its buffers are reused.
                scratch = std::move(*pending);
                pending.reset();
            } else if (!next_frame(scratch)) {
                break;
            }
            append_text_frame(scratch, n_atoms, format, out);
            ++appended;
        }
        return appended;
    }
};

// Where a number was read: the file and the 1-based line, named by the error of a value that is
// not finite.
struct NumberSite {
    std::string_view path;
    std::uint64_t line = 0;
};

// `value` (read as `text`), a length in nm, in ångström when that is a finite number; otherwise the
// Parse error "{path} line {n}: {field} '{text}' is not a finite number", as the structure readers
// word it (quor_core::non_finite_number_message).
float finite_nm(float value, std::string_view text, std::string_view field, const NumberSite& site);

// The box of a GROMACS box line in nm: three lengths, or nine values v1x v2y v3z v1y v1z v2x v2z
// v3x v3y; in Å. Nothing when the line holds no value. A value that is not a number is the Parse
// error "invalid {format} box value '{text}'", one that is not finite once in Å the error of
// `finite_nm` (field "box"), any other count of values the Parse error `count_error`.
std::optional<quor_core::FrameBox> parse_box_line(std::string_view line, std::string_view format,
                                                  std::string_view count_error, const NumberSite& site);

// True when the off-diagonal entries of a box matrix are all within 1e-6 of zero (NaN is not), so
// that writers can give it as three lengths.
bool off_diagonal_negligible(const quor_core::Mat3f& m) noexcept;

// A fixed-point field of a text writer: its decimals and its width.
struct FixedField {
    int decimals;
    int width;
};

// Refuses a frame a text writer cannot write, before any of it is written: a position, velocity or
// cell value (in nm, nm/ps) that is not finite is the Invalid error "{format} {axis} coordinate
// '{value}' of atom {i} is not a finite number" ("velocity", "box value" likewise); one its field
// cannot hold (quor_core::fits_fixed_field) the same with "exceeds fixed-column width".
void check_fixed_fields(std::string_view format, std::span<const quor_core::Row3> positions,
                        std::optional<std::span<const quor_core::Row3>> velocities, const quor_core::FrameBox& box,
                        FixedField position, FixedField velocity, FixedField cell);

// Room reserved up front for an announced count of items read one line each: the count itself,
// but never more than a bound that keeps hostile counts from allocating before any line is read.
inline std::size_t bounded_reserve(std::uint64_t announced) noexcept {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 16;
    return static_cast<std::size_t>(announced < kMax ? announced : kMax);
}

// Writes a created (or truncated) file through an 8192-byte buffer. Unflushed output is written
// when the writer goes away (errors there are dropped).
class TextWriter {
public:
    // Creates or truncates `path` (permission bits 0666 before the process mask). Throws TrajError (Io).
    explicit TextWriter(const std::filesystem::path& path);
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void put(char c) {
        if (len_ == buf_.size()) drain();
        buf_[len_++] = c;
    }
    void put(std::string_view s);
    // Text right-aligned in `width` characters (written in full when longer).
    void put_right(std::string_view s, std::size_t width);
    void put_left(std::string_view s, std::size_t width);
    // Unsigned decimal, right-aligned in `width` characters (0: no padding).
    void put_uint(std::uint64_t v, std::size_t width = 0);
    // Fixed-point with `decimals` digits after the point, rounded from the exact value of `v`,
    // right-aligned in `width` characters.
    void put_fixed(float v, int decimals, std::size_t width);
    // Writes the buffer to the file. Throws TrajError (Io).
    void flush();

private:
    void drain();

    std::string path_;  // named by every failure
    int fd_ = -1;
    std::size_t len_ = 0;
    std::array<char, 8192> buf_{};
};

// Frames held in memory by the whole-file readers (multi-model PDB, XYZ): `coords` holds n_frames
// frames of n_atoms rows back to back, `boxes` one box per frame (or is empty: no boxes). Appends
// up to max_frames frames (1 when 0) from `cursor` on, moving the cursor; with `selection`, row j of
// each frame is atom selection[j]. Frames carry no time and no extras.
std::size_t copy_stored_frames(std::span<const quor_core::Row3> coords, std::size_t n_atoms,
                               std::size_t n_frames, std::span<const quor_core::FrameBox> boxes,
                               const std::vector<std::size_t>* selection, std::size_t max_frames,
                               std::size_t& cursor, quor_core::FrameChunkBuilder& out);

}  // namespace quor_io::text
