/*
 * Reads text files line by line, writes files through a buffer, and supplies the character, number
 * and cell helpers used around them. LineInput counts lines as it reads, so its errors can name
 * the path and line, and it turns reader errors into StructureError. The append functions add
 * fields to a string, and OutputFile sends its buffer to the system in flush(); close() must be
 * called to learn whether the last bytes were written. Fixed-width fields are padded but never
 * cut, so the checks at the end are meant to run on a record before its values are formatted.
 */
#include "text_io.hpp"

#include "input_stream.hpp"
#include "quor_core/unit_cell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <optional>
#include <locale.h>
#include "quor_core/math.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_core/compressed_input.hpp"

namespace vorn_structure::textio {

namespace {

using quor_core::decode_utf8;
using quor_core::is_utf8_continuation;

constexpr std::size_t kLineBufferSize = std::size_t{1} << 20;

quor_core::LineReader open_lines(const std::filesystem::path& path) {
    // Special files are refused before the reader gets a chance to open them.
    refuse_special_file(path);
    try {
        return quor_core::LineReader(path, kLineBufferSize);
    } catch (const quor_core::TrajError& e) {
        throw from_traj_error(e);
    }
}

}  // namespace

// ---- characters ----

std::size_t char_count(std::string_view s) noexcept {
    // Counts the bytes that start a character, so a two-byte letter adds one. Nothing is decoded.
    std::size_t count = 0;
    for (char c : s) count += is_utf8_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return count;
}

// The limit is in characters, not bytes, and each decode moves i past one of them. The result is a
// view into s and must not outlive its text; a string with fewer than n characters comes back
// whole.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) decode_utf8(s, i);
    return s.substr(0, i);
}

// The limit is in bytes, but a character is never split: the cut moves back while it would land on
// a continuation byte. For the bytes 'a', 0xC3, 0xA9 and n = 2, s[2] is a continuation byte, so
// only "a" is returned.
std::string_view first_bytes(std::string_view s, std::size_t n) noexcept {
    if (s.size() <= n) return s;
    while (n > 0 && is_utf8_continuation(static_cast<unsigned char>(s[n]))) --n;
    return s.substr(0, n);
}

char32_t first_char(std::string_view s) noexcept {
    std::size_t i = 0;
    // Empty text gives U+0000, which cannot be told from text that starts with a NUL.
    return s.empty() ? U'\0' : decode_utf8(s, i);
}



std::string unicode_lower(std::string_view s) {
    // Created once on first use and kept for the life of the process. Naming a locale here keeps
    // the result independent of the global one; if it cannot be created, non-ASCII text is copied
    // unchanged.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = decode_utf8(s, i);
        // When the decoder yields U+FFFD the source bytes are copied as they stand, so they are
        // not replaced by a different character in the output.
        if (utf8_locale != nullptr && c != 0xFFFD) {
            append_utf8_char(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale)));
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

bool is_ascii_alnum(char32_t c) noexcept {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Works on the path as text. Unlike a filesystem path's filename, it looks past trailing slashes,
// so "dir/a.pdb/" still gives "pdb". The case of the extension is kept.
std::optional<std::string> path_extension(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // An extension that is not valid UTF-8 names no format.
    const std::string_view ext = name.substr(dot + 1);
    if (!quor_core::valid_utf8(ext)) return std::nullopt;
    return std::string(ext);
}

// Looks under a compression suffix for the real format: if "gz" is such a suffix, "a.pdb.gz" gives
// "pdb". "a.gz" has nothing underneath, so it gives "gz" itself.
std::optional<std::string> input_format_extension(std::string_view path) {
    const auto ext = path_extension(path);
    if (ext && quor_core::is_compression_extension(ascii_lower(*ext))) {
        // The extra one removes the dot in front of the extension.
        const std::string_view stem = path.substr(0, path.size() - ext->size() - 1);
        if (const auto inner = path_extension(stem)) return inner;
    }
    return ext;
}

void check_declared_atoms(std::string_view format, std::uint64_t declared, std::uint64_t held) {
    // Only a shortfall is an error; holding more atoms than declared passes here.
    if (held >= declared) return;
    throw StructureError::parse(std::string(format) + " declares " + std::to_string(declared) + " atoms but holds " +
                                std::to_string(held));
}

// The system error code is carried over for I/O errors, so callers can still test it. Kinds other
// than Io and Parse become invalid.
StructureError from_traj_error(const quor_core::TrajError& error) {
    using K = quor_core::TrajError::Kind;
    switch (error.kind()) {
        case K::Io: return StructureError::io(error.message(), error.io_code());
        case K::Parse: return StructureError::parse(error.message());
        default: return StructureError::invalid(error.message());
    }
}

// ---- input ----

LineInput::LineInput(const std::filesystem::path& path) : reader_(open_lines(path)), path_(path.string()) {}

namespace {

// The compression a file's first bytes show ("gzip", "bzip2", "xz"), or nothing.
std::optional<std::string> compression_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[6] = {};
    in.read(magic, sizeof magic);
    // A file shorter than six bytes gives a shorter view, so the zero filling of magic is never
    // compared. A file that cannot be opened gives an empty view.
    const std::string_view head(magic, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (head.substr(0, 2) == "\x1f\x8b") return "gzip";
    if (head.substr(0, 3) == "BZh") return "bzip2";
    if (head.substr(0, 6) == "\xfd" "7zXZ\x00") return "xz";
    return std::nullopt;
}

}  // namespace

bool LineInput::next(std::string_view& line) {
    try {
        // Counted before the read, so an error thrown by the read names the line that failed. The
        // call that finds the end of the file is counted as well.
        ++line_number_;
        return reader_.next(line);
    } catch (const quor_core::TrajError& e) {
        // The file is opened a second time to look at its first bytes only after decoding has
        // failed, so ordinary reading does not pay for it.
        if (e.kind() == quor_core::TrajError::Kind::Io && e.io_code() == std::errc::illegal_byte_sequence) {
            // Text that is not UTF-8: say where, and say so when the file is compressed.
            if (const auto compression = compression_of(path_)) {
                throw StructureError::io(path_ + ": the file is " + *compression +
                                             "-compressed, not text; decompress it first",
                                         e.io_code());
            }
            throw StructureError::io(at_line(e.message()), e.io_code());
        }
        throw from_traj_error(e);
    }
}

// Reads the raw line and strips its line end here. Errors are translated without the line number
// or the hint about compression that next() adds.
bool LineInput::next_unchecked(std::string_view& line) {
    try {
        ++line_number_;
        if (!reader_.next_raw(line)) return false;
    } catch (const quor_core::TrajError& e) {
        throw from_traj_error(e);
    }
    line = quor_core::strip_line_end(line);
    return true;
}

// Applies the unit scale and refuses a result that is not finite. The text is passed along only so
// that the message can quote the number as the file wrote it.
float LineInput::finite(float value, std::string_view text, std::string_view field, float scale) const {
    const auto converted = quor_core::finite_after_conversion(value, scale);
    if (!converted)
        throw StructureError::parse(quor_core::non_finite_number_message(path_, line_number_, field, quor_core::trim_white_space(text)));
    return *converted;
}

std::string LineInput::at_line(const std::string& message) const {
    const std::string place = path_ + " line " + std::to_string(line_number_);
    // A message that already begins with this place is left alone, so an error that passes through
    // here twice is not prefixed twice.
    if (message.rfind(place, 0) == 0) return message;
    return place + ": " + message;
}

// Must be called from inside a catch block: the bare throw raises the current exception again so
// that it can be sorted by type, and with none active it ends the program. Parse errors come out
// as StructureError with the line added; other kinds pass through with their type unchanged.
void LineInput::rethrow_at_line() const {
    try {
        throw;
    } catch (const StructureError& e) {
        if (e.kind() != StructureError::Kind::Parse) throw;
        throw StructureError::parse(at_line(e.message()));
    } catch (const quor_core::TrajError& e) {
        if (e.kind() != quor_core::TrajError::Kind::Parse) throw;
        throw StructureError::parse(at_line(e.message()));
    }
}

// ---- output ----

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path.string()) {
    // Cleared first so that a stale code from an earlier call is not reported; EIO stands in when
    // the system sets none.
    errno = 0;
    // An existing file is emptied at this point, before anything has been written. The mode is
    // further limited by the process umask.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw StructureError::io_errno(errno != 0 ? errno : EIO, path.string());
    // The extra 4096 bytes let text run past kFlushSize before a flush without the buffer growing.
    buffer_.reserve(kFlushSize + 4096);
}

OutputFile::~OutputFile() {
    // After close() the descriptor is -1 and nothing is left to do. Otherwise this is a last
    // attempt whose errors are dropped, since a destructor must not throw.
    if (fd_ >= 0) {
        try {
            flush();
        } catch (...) {
        }
        ::close(fd_);
    }
}

void OutputFile::flush() {
    std::size_t done = 0;
    // write() may take only part of the data, so the loop goes on from the first unwritten byte. A
    // call interrupted by a signal is simply repeated.
    while (done < buffer_.size()) {
        const ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            // Emptied before throwing, so the destructor does not try to write the same bytes
            // again.
            buffer_.clear();
            fail();
        }
        done += static_cast<std::size_t>(put);
    }
    buffer_.clear();
}

void OutputFile::close() {
    flush();
    const int fd = fd_;
    // Given up before the system call, so a failed close is not followed by a second one in the
    // destructor. If flush() throws first, the descriptor is still held and the destructor closes
    // it.
    fd_ = -1;
    if (::close(fd) != 0) fail();
}

// Reads errno, so it must come right after the failed call, with nothing between them that could
// change it.
void OutputFile::fail() const { throw StructureError::io_errno(errno != 0 ? errno : EIO, path_); }

// ---- formatting ----

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

// Columns are counted in bytes, as the programs reading fixed-column files count them.
void append_right(std::string& out, std::string_view text, std::size_t width) {
    // Text wider than the field is written whole and shifts the columns after it. Callers that
    // need fixed columns must check the width beforehand.
    if (text.size() < width) out.append(width - text.size(), ' ');
    out.append(text);
}

void append_left(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_int(std::string& out, std::int64_t value, std::size_t width) {
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
    // of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

void append_uint(std::string& out, std::uint64_t value, std::size_t width) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

void append_hex(std::string& out, std::uint64_t value, std::size_t width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
    // to_chars writes lower-case hexadecimal digits, so they are raised to upper case here.
    for (char* p = buf; p < r.ptr; ++p) {
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

void append_fixed(std::string& out, float value, int decimals, std::size_t width) {
    if (std::isnan(value)) {
        append_right(out, "NaN", width);
        return;
    }
    if (std::isinf(value)) {
        append_right(out, value < 0 ? "-inf" : "inf", width);
        return;
    }
    // The largest float has 39 digits before the point; with sign and point that leaves room for
    // 87 decimals.
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, decimals);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

// Uses the fewest decimals, from min_decimals up to 12, that read back as the same float. With a
// minimum of 3, 0.1f stays "0.100", while 1.2345f needs a fourth decimal. If none of them matches,
// the 12-decimal text is written. min_decimals must not exceed 12, or the loop never fills the
// text.
void append_fixed_exact(std::string& out, float value, int min_decimals, std::size_t width) {
    if (!std::isfinite(value)) {
        append_fixed(out, value, min_decimals, width);
        return;
    }
    char buf[128];
    std::string_view text;
    for (int decimals = min_decimals; decimals <= 12; ++decimals) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed,
                                     decimals);
        text = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
        float back = 0.0f;
        std::from_chars(text.data(), text.data() + text.size(), back);
        if (back == value) break;
    }
    append_right(out, text, width);
}

std::string shortest_decimal(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[128];
    // The float overload is used on purpose: widened to double, 0.1f would print as
    // 0.10000000149011612. The fixed style keeps exponents out.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ---- cells ----

CellParameters cell_parameters(const Mat3& rows) {
    const auto cell = quor_core::cell_of_vectors(rows);
    return {cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]};
}

std::optional<Mat3> cell_read_unless_placeholder(float a, float b, float c, float alpha_deg, float beta_deg,
                                                 float gamma_deg, quor_core::CellsReadAsNone& noted) {
    // Placeholders are sorted out before the parameters are interpreted, so they never reach
    // noted.
    if (quor_core::is_placeholder_cell(a, b, c, alpha_deg, beta_deg, gamma_deg)) return std::nullopt;
    const auto box = quor_core::cell_read_from_parameters(a, b, c, alpha_deg, beta_deg, gamma_deg, noted);
    if (!box) return std::nullopt;
    return quor_core::box_rows(*box);
}

std::optional<Mat3> cryst1_cell(std::string_view line, quor_core::CellsReadAsNone& noted) {
    std::optional<std::array<float, 6>> v;
    try {
        v = quor_core::cryst1_parameters(line);
    } catch (const quor_core::TrajError&) {
        // A record that cannot be parsed counts as no cell, so reading goes on without one.
        return std::nullopt;
    }
    if (!v) return std::nullopt;
    return cell_read_unless_placeholder((*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5], noted);
}

// A box given in the record is used as it is. The margin is added only when the cell is built from
// box_lengths: a length of 10 with margin 1 gives 11 on the diagonal.
Mat3 cryst1_rows(const PackOutput& record, float margin) {
    if (record.box) return *record.box;
    Mat3 m{};
    for (int k = 0; k < 3; ++k) m[k][k] = record.box_lengths[k] + margin;
    return m;
}

std::string cryst1_record(const PackOutput& record, float margin, float scale, std::string_view format,
                          const std::filesystem::path& path) {
    const Mat3 rows = cryst1_rows(record, margin);
    static constexpr const char* kEdges[3] = {"a", "b", "c"};
    const auto refuse = [&](const char* field, float v) {
        throw StructureError::invalid(quor_core::utf8_lossy(path.string()) + ": " + std::string(format) + " CRYST1 " +
                                      field + " '" + shortest_decimal(v) + "' " +
                                      (std::isfinite(v) ? "exceeds fixed-column width" : "is not a finite number"));
    };
    // An edge is at least as long as each entry of its vector: one past the columns is refused as
    // it is given, before the lengths are taken (and could overflow).
    for (int k = 0; k < 3; ++k)
        for (const float v : rows[k])
            if (!quor_core::fits_fixed_field(std::fabs(v * scale), 3, 9)) refuse(kEdges[k], v * scale);
    // Taken from the unscaled rows. The scale is then applied to the three edges only, since
    // angles do not change with the unit.
    const CellParameters cell = cell_parameters(rows);
    struct Field {
        const char* name;
        float value;
        int decimals, width;
    };
    const Field fields[6] = {{kEdges[0], cell.a * scale, 3, 9}, {kEdges[1], cell.b * scale, 3, 9},
                             {kEdges[2], cell.c * scale, 3, 9},
                             {"alpha", cell.alpha, 2, 7}, {"beta", cell.beta, 2, 7}, {"gamma", cell.gamma, 2, 7}};
    std::string out = "CRYST1";
    for (const Field& f : fields) {
        // The earlier check on single entries is not enough, because an edge can be longer than
        // each of them: (80000, 80000, 0) has entries that fit, but its length of 113137.085 takes
        // ten characters.
        if (!quor_core::fits_fixed_field(f.value, f.decimals, f.width)) refuse(f.name, f.value);
        append_fixed(out, f.value, f.decimals, static_cast<std::size_t>(f.width));
    }
    // The name and six fields fill 54 columns, so the space group starts in column 56.
    return out + " P 1           1\n";
}

bool has_off_diagonal(const Mat3& m, float tolerance) noexcept {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // An entry equal to the tolerance still counts as zero, and both triangles of the
            // matrix are examined.
            if (r != c && std::fabs(m[r][c]) > tolerance) return true;
        }
    }
    return false;
}

// A box with off-diagonal entries is kept whole and gets no margin. Otherwise only the diagonal is
// used and the margin is added to it. Scaling comes last, so the margin is in the record's own
// unit: length 50, margin 2 and scale 0.1 give 5.2.
Mat3 gromacs_box(const PackOutput& record, float scale, float margin) {
    Mat3 m{};
    if (record.box && has_off_diagonal(*record.box)) {
        m = *record.box;
    } else if (record.box) {
        for (int k = 0; k < 3; ++k) m[k][k] = (*record.box)[k][k] + margin;
    } else {
        for (int k = 0; k < 3; ++k) m[k][k] = record.box_lengths[k] + margin;
    }
    for (auto& row : m) {
        for (float& v : row) v *= scale;
    }
    return m;
}

namespace {

// Calls refuse(what, value, whose) for the first coordinate (times `scale`), then cell value, that
// `fits` refuses.
template <class Fits>
void check_output_values(const PackOutput& record, std::string_view format, float scale, float box_margin,
                         bool with_cell, Fits&& fits, std::string_view refusal) {
    static constexpr std::string_view kAxes[3] = {"x", "y", "z"};
    auto refuse = [&](std::string_view what, float v, const std::string& whose) {
        throw StructureError::invalid(std::string(format) + " " + std::string(what) + " '" + shortest_decimal(v) + "'" +
                                      whose + " " + std::string(refusal));
    };
    for (std::size_t i = 0; i < record.atoms.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            // Tested after scaling, because that is the number to be written: a coordinate can fit
            // in one unit and not in another. Atoms are numbered from 1 in the message.
            const float v = record.atoms[i].position[k] * scale;
            if (!fits(v)) refuse(std::string(kAxes[k]) + " coordinate", v, " of atom " + std::to_string(i + 1));
        }
    if (!with_cell) return;
    // Goes through gromacs_box so that the margin and scale are included in the values tested.
    for (const auto& row : gromacs_box(record, scale, box_margin))
        for (const float v : row)
            if (!fits(v)) refuse("box value", v, "");
    // Every entry of the record's box: one that is not a number is no off-diagonal entry above and
    // would be left out of the file, or written where its reader refuses it.
    if (record.box)
        for (const auto& row : *record.box)
            for (const float v : row)
                if (!std::isfinite(v)) refuse("box value", v, "");
}

}  // namespace

// For output without column limits: the values only have to be finite.
void check_finite_output(const PackOutput& record, std::string_view format, float scale, float box_margin,
                         bool with_cell) {
    check_output_values(record, format, scale, box_margin, with_cell, [](float v) { return std::isfinite(v); },
                        "is not a finite number");
}

// For fixed columns the scaled value must fit as text. With 3 decimals and width 8, 9999.999 fits
// and 10000.000 does not.
void check_fixed_columns(const PackOutput& record, std::string_view format, float scale, float box_margin,
                         int decimals, int width, bool with_cell) {
    check_output_values(record, format, scale, box_margin, with_cell,
                        [&](float v) { return quor_core::fits_fixed_field(v, decimals, width); },
                        "exceeds fixed-column width");
}

}  // namespace vorn_structure::textio
