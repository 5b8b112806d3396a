#pragma once
// Line input, buffered output and the text helpers shared by the structure readers and writers:
// character-counted cuts and padding, case mapping, and number formatting from the exact value of
// single-precision numbers. Scanning (UTF-8 checks, white space, words, number rules) is the
// core's (quor_core/text_scan.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/ascii_text.hpp"
#include "quor_core/error.hpp"
#include "quor_core/text_scan.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_structure::textio {

// ---- characters ----
// (UTF-8 checks, white space, trimming and splitting into words: quor_core/text_scan.hpp.)

// Number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view s) noexcept;
// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;
// The first `n` bytes, shortened to the last character boundary at or before n.
std::string_view first_bytes(std::string_view s, std::size_t n) noexcept;
// The first character of non-empty valid UTF-8 text.
char32_t first_char(std::string_view s) noexcept;
using quor_core::ascii_lower;
using quor_core::ascii_upper;
// Lower-casing of every letter that has a simple lower-case mapping (not only ASCII).
std::string unicode_lower(std::string_view s);
bool is_ascii_alnum(char32_t c) noexcept;

// The extension of a path's last component without the dot, as std::filesystem defines it;
// nothing when the name has none ("model", ".bashrc") or when it is not valid UTF-8; empty for a
// name ending in a dot.
std::optional<std::string> path_extension(std::string_view path);
// The extension that names an input's format: that of the name without a last ".gz" or ".bz2"
// (any case), as the peers take "x.pdb.gz", else `path_extension`.
std::optional<std::string> input_format_extension(std::string_view path);

// Fails with Parse "{format} declares {declared} atoms but holds {held}" when a file holds fewer
// atoms than its header declares.
void check_declared_atoms(std::string_view format, std::uint64_t declared, std::uint64_t held);

// A data-model error as a structure error of the same kind: Io keeps its operating-system
// error, Parse stays Parse, every other kind becomes Invalid; the message loses its prefix.
StructureError from_traj_error(const quor_core::TrajError& error);

// ---- input ----

// Reads a file line by line through a large buffer (the core's line reader, its failures turned
// into Io structure errors). Lines are handed out without their terminator ("\n" or "\r\n") as
// views that stay valid until the next call.
class LineInput {
public:
    // Opening failures (including a directory) are Io errors.
    explicit LineInput(const std::filesystem::path& path);

    // The next line, checked to be valid UTF-8 (Io error otherwise); false at the end.
    bool next(std::string_view& line);
    // The next line without the UTF-8 check.
    bool next_unchecked(std::string_view& line);
    // The number of the line handed out last, from 1.
    std::uint64_t line_number() const noexcept { return line_number_; }

    // `value`, read from `text` on the current line, converted by `scale` to the unit handed out,
    // when the result is finite (quor_core::finite_after_conversion); otherwise the Parse error
    // naming the file and the line (quor_core::non_finite_number_message). For coordinates, cell
    // values and velocities.
    float finite(float value, std::string_view text, std::string_view field, float scale = 1.0f) const;

    // "{path} line {n}: {message}" for the line handed out last, unless the message names its
    // place already.
    std::string at_line(const std::string& message) const;
    // Rethrows the exception in flight; a Parse error (the readers' or the data model's) comes out
    // naming the file and the line handed out last. Call from a catch block.
    [[noreturn]] void rethrow_at_line() const;

private:
    quor_core::LineReader reader_;
    std::string path_;
    std::uint64_t line_number_ = 0;
};

// Runs a reader of `path`; a Parse error whose message does not name the file comes out as
// "{path}: {message}", so that every reader's errors say which file they are about.
template <class Fn>
auto naming_file(const std::filesystem::path& path, Fn&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const StructureError& e) {
        // A path that is not UTF-8 is named readably.
        const std::string name = quor_core::utf8_lossy(path.string());
        if (e.kind() != StructureError::Kind::Parse || e.message().find(name) != std::string::npos) throw;
        throw StructureError::parse(name + ": " + e.message());
    }
}

// ---- output ----

// Creates or truncates a file and writes it through a large buffer. Every failure is Io.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Text appended here is written out by flush_if_full() and close().
    std::string& buffer() noexcept { return buffer_; }
    void write(std::string_view text) {
        buffer_.append(text);
        flush_if_full();
    }
    void flush_if_full() {
        if (buffer_.size() >= kFlushSize) flush();
    }
    void flush();
    // Flushes and closes; errors are Io and name the file ("{path}: {system error}").
    void close();

private:
    static constexpr std::size_t kFlushSize = std::size_t{1} << 20;
    [[noreturn]] void fail() const;
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

// ---- formatting ----

// Text right-aligned (spaces before) or left-aligned (spaces after) in `width` characters; a
// longer text is written whole.
// `text` padded with spaces to `width` bytes, on the left (`append_right`) or the right.
void append_right(std::string& out, std::string_view text, std::size_t width);
void append_left(std::string& out, std::string_view text, std::size_t width);
void append_spaces(std::string& out, std::size_t n);
void append_int(std::string& out, std::int64_t value, std::size_t width = 0);
void append_uint(std::string& out, std::uint64_t value, std::size_t width = 0);
// Upper-case hexadecimal without prefix.
void append_hex(std::string& out, std::uint64_t value, std::size_t width = 0);
// The exact value of `value` rounded to `decimals` (ties to even), right-aligned in `width`.
void append_fixed(std::string& out, float value, int decimals, std::size_t width = 0);
// Shortest decimal text that reads back as the same single-precision number, without exponent.
std::string shortest_decimal(float value);
// As append_fixed with at least `min_decimals` decimals and as many more (up to 12) as the value
// needs to read back as the same single-precision number.
void append_fixed_exact(std::string& out, float value, int min_decimals, std::size_t width = 0);

// The non-negative remainder of value modulo m.
inline std::int64_t wrap_modulo(std::int64_t value, std::int64_t m) {
    const std::int64_t r = value % m;
    return r < 0 ? r + m : r;
}

// A residue number for a five-column field as GROMACS writes it: kept when it fits (-9999 to
// 99999, so residue -73 stays -73), else its remainder (the C remainder, which keeps the sign)
// modulo 100,000, or 10,000 when negative.
inline std::int64_t five_column_resid(std::int64_t value) {
    if (value >= 0) return value % 100000;
    return value >= -9999 ? value : value % 10000;
}

// ---- cells ----

struct CellParameters {
    float a = 0.0f, b = 0.0f, c = 0.0f;
    float alpha = 90.0f, beta = 90.0f, gamma = 90.0f;
};

// Lengths and angles (degrees) of the cell whose rows are the vectors (quor_core::cell_of_vectors).
CellParameters cell_parameters(const Mat3& rows);

// The cell vectors a structure reader takes from edge lengths and angles (degrees): those of
// `quor_core::cell_read_from_parameters` (a along x, b in the xy plane, right angles exact), and
// nothing for the 1 x 1 x 1 placeholder cell as for zero edges, which stand for "no cell". Numbers
// that make no cell give nothing too, noted in `noted`, the notices of the read.
std::optional<Mat3> cell_read_unless_placeholder(float a, float b, float c, float alpha, float beta, float gamma,
                                                 quor_core::CellsReadAsNone& noted);

// The cell of a CRYST1 record read by its columns (cell_read_unless_placeholder); nothing when it
// is absent, stands for no cell or does not read as six numbers.
std::optional<Mat3> cryst1_cell(std::string_view line, quor_core::CellsReadAsNone& noted);

// The cell the fixed-column writers put in a CRYST1 record: the record's box rows when present
// (no margin), else the diagonal of box_lengths plus the margin.
Mat3 cryst1_rows(const PackOutput& record, float margin);

// The CRYST1 record (space group P 1) of that cell, its edges times `scale` in 9 columns of 3
// decimals and its angles in 7 of 2. A value the columns cannot hold, which would run into the
// next field, is the Invalid error "{path}: {format} CRYST1 {field} '{value}' exceeds fixed-column
// width" ("is not a finite number" likewise), so that it is refused before the file is made.
std::string cryst1_record(const PackOutput& record, float margin, float scale, std::string_view format,
                          const std::filesystem::path& path);

// The box the GRO-like writers use: an orthorhombic box (off-diagonals within 1e-8) gets the
// margin on its diagonal, a triclinic one is kept; without a box the box lengths plus the margin.
// All entries are multiplied by the scale.
Mat3 gromacs_box(const PackOutput& record, float scale, float margin);
bool has_off_diagonal(const Mat3& m, float tolerance = 1e-8f) noexcept;

// ---- values a writer takes ----

// Refuses, before the file is made, a record whose coordinates (times `scale`) are not all finite
// numbers, nor its cell (`gromacs_box`) when `with_cell`: the Invalid error "{format} {axis}
// coordinate '{value}' of atom {i} is not a finite number", or "{format} box value '{value}' is not
// a finite number". No reader, this module's among them, takes such a file back.
void check_finite_output(const PackOutput& record, std::string_view format, float scale, float box_margin,
                         bool with_cell);
// Refuses a coordinate (times `scale`) that a fixed-point column of `decimals` decimals and `width`
// characters cannot hold (quor_core::fits_fixed_field): "{format} {axis} coordinate '{value}' exceeds
// fixed-column width". The cell's values likewise ("{format} box value ...") when `with_cell`.
void check_fixed_columns(const PackOutput& record, std::string_view format, float scale, float box_margin,
                         int decimals, int width, bool with_cell);

}  // namespace vorn_structure::textio
