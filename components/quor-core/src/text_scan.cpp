/*
 * Reads text files line by line and turns their bytes into checked UTF-8, words and numbers.
 * LineReader keeps one buffer that fill() tops up from a file descriptor or a decompression
 * stream; next_raw() cuts lines out of it, and next() strips the line end and checks the encoding.
 * The lines are views into that buffer, so a caller must use or copy one before asking for the
 * next. The number parsers take the whole text or return nullopt, and build on std::from_chars,
 * which ignores the locale. valid_utf8() and utf8_lossy() share one sequence decoder, so they
 * agree on what is ill-formed.
 */
#include "quor_core/text_scan.hpp"

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "quor_core/ascii_text.hpp"
#include "quor_core/compressed_input.hpp"
#include "quor_core/error.hpp"

namespace quor_core {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the well-formed sequence starting at s[i] (a non-ASCII byte), or 0 when it is
// ill-formed; `bad` then receives the length of its maximal ill-formed part (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong two-byte forms and F5 to FF lie beyond U+10FFFF, so
    // these lead bytes fall to the last branch, together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end of the text is bad as one piece: E2 82 at the end gives
        // bad = 2, and utf8_lossy() writes a single replacement for it.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has a narrowed range. The offending byte is not counted in `bad`,
        // since it may itself start a character: E2 41 gives bad = 1, and the "A" is looked at
        // again.
        if (k == 1 ? (b < lo || b > hi) : !is_utf8_continuation(b)) {
            bad = k;
            return 0;
        }
    }
    return len;
}

// Integers: an optional "+" (followed by a digit) or, for signed types, "-", then digits.
template <class T>
std::optional<T> parse_integer(std::string_view text) noexcept {
    // std::from_chars takes no leading plus, so it is removed here. The digit check after it keeps
    // "+-5" from passing as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty() || !is_digit(text[0])) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    T value = 0;
    // from_chars stops at the first foreign character and reports overflow in ec, so "12x" fails
    // on ptr and "3000000000" fails on ec for 32 signed bits. It accepts a minus sign for signed
    // types only, which makes "-1" fail for uint64_t.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The Io error of a file that could not be opened: "{path}: {the system's text for errnum}".
TrajError text_scan_file_error(int errnum, const std::filesystem::path& path) {
    return TrajError(std::error_code(errnum, std::generic_category()), path.string() + ": " + std::strerror(errnum));
}

}  // namespace

// ---- UTF-8 ----

bool valid_utf8(std::string_view s) noexcept {
    const char* data = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            // The mask holds the top bit of each byte, so the byte order of the machine does not
            // matter. A hit only says that one of the eight bytes is non-ASCII, not which one.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        // The fast loop may stop exactly at n, where data[i] would lie past the end.
        if (i == n) break;
        // Either fewer than eight bytes are left or a non-ASCII byte is among the next eight;
        // single steps lead up to it.
        if (static_cast<unsigned char>(data[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    // Well-formed text is copied whole, so the loop below runs only when at least one replacement
    // is due.
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    // A replaced byte can grow from one to three, so the spare room covers a few replacements and
    // the string may still reallocate after that.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s, i, bad);
        if (len == 0) {
            // This is U+FFFD in UTF-8, written once per maximal ill-formed part. Since `bad` is at
            // least 1, the loop advances in this branch too.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// ---- white space ----

namespace text_scan_detail {

// Gives the byte length of the white space character that starts at pos, or 0 when there is none.
// Positions past the end read as 0, which matches no case, so a character cut off by the end of
// the text is not taken for white space.
std::size_t non_ascii_white_space_length(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t k) -> unsigned {
        return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0u;
    };
    switch (byte(0)) {
        case 0xC2:  // U+0085, U+00A0
            return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
        case 0xE1:  // U+1680
            return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;
        case 0xE2: {
            const unsigned b1 = byte(1);
            const unsigned b2 = byte(2);
            if (b1 == 0x80) {
                // U+2000..U+200A, U+2028, U+2029, U+202F
                return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
            }
            return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
        }
        case 0xE3:  // U+3000
            return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

}  // namespace text_scan_detail

namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return. Unlike
// std::isspace, the test does not depend on the locale.
constexpr bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// trim_white_space for text that starts or ends with a non-ASCII byte (kept apart, so that the
// plain-text path stays a leaf).
[[gnu::noinline]] std::string_view trim_mixed_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (std::size_t w = white_space_length(text, begin)) begin += w;
    // Going backwards, the length of a character is not known from its last byte. The loop
    // therefore steps back over at most three continuation bytes to find the lead byte, and never
    // before `begin`.
    while (end > begin) {
        const auto c = static_cast<unsigned char>(text[end - 1]);
        if (c < 0x80) {
            if (!is_ascii_space(c)) break;
            --end;
            continue;
        }
        // Start of the last character.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_utf8_continuation(static_cast<unsigned char>(text[start]))) --start;
        // The character must be white space and end exactly at `end`. Cutting the text there keeps
        // bytes already trimmed out of the test, and a stray continuation byte fails the
        // comparison and ends the trimming.
        if (white_space_length(text.substr(0, end), start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// Returns a view into the same characters, empty when the text is all white space.
std::string_view trim_white_space(std::string_view text) noexcept {
    // ASCII white space first, on the fast path of plain text.
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && is_ascii_space(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && is_ascii_space(static_cast<unsigned char>(end[-1]))) --end;
    const std::string_view rest(begin, static_cast<std::size_t>(end - begin));
    // Neither end is ASCII white space now, so more can be trimmed only where an end byte is
    // non-ASCII. The test begin < end must come first, because an empty rest has no byte to look
    // at.
    if (begin < end && (static_cast<unsigned char>(*begin) >= 0x80 || static_cast<unsigned char>(end[-1]) >= 0x80)) {
        return trim_mixed_white_space(rest);
    }
    return rest;
}

// Clearing keeps the vector's capacity, so a caller that passes the same vector for line after
// line saves allocations. Only views are stored, so the characters must outlive `words`.
void split_words(std::string_view text, std::vector<std::string_view>& words) {
    words.clear();
    for_each_word(text, [&](std::string_view word) { words.push_back(word); });
}

// ---- lines ----

void throw_invalid_utf8() {
    throw TrajError::io("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence));
}

// Reads one line and keeps its "\n", which lets the caller tell whether the last line was
// terminated. False means the end of the input; a read failure or ill-formed UTF-8 throws.
bool read_line(std::istream& in, std::string& line) {
    line.clear();
    // A call after the end arrives here with eofbit set and gets false again, while badbit is
    // reported as an error.
    if (!in.good()) {
        if (in.bad()) throw TrajError::io("failed to read line");
        return false;
    }
    std::getline(in, line);
    if (in.bad()) throw TrajError::io("failed to read line");
    // getline sets failbit when it extracts nothing, but only eofbit for a last line without a
    // newline. So "a\nb" gives "a\n", then "b", then false.
    if (in.fail()) {  // nothing extracted: end of input
        line.clear();
        return false;
    }
    // getline drops the newline it found. Without eofbit there was one, so it is put back.
    if (!in.eof()) line.push_back('\n');
    if (!valid_utf8(line)) throw_invalid_utf8();
    return true;
}

// Opens the file, refuses directories and looks for compression before a line is read. No
// destructor runs for a constructor that throws, which is why the branches below close fd_ before
// throwing. The minimum of 16 bytes matters to fill(), which doubles the buffer: doubling an empty
// one would never make room.
LineReader::LineReader(const std::filesystem::path& path, std::size_t buffer_size)
    : path_(path.string()), buffer_(std::max<std::size_t>(buffer_size, 16)) {
    // A signal can interrupt open() before it finishes; the call is then simply repeated.
    do {
        errno = 0;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw text_scan_file_error(errno != 0 ? errno : EIO, path);
    struct stat st {};
    // On Linux and other POSIX systems a directory opens read-only without complaint and fails
    // only when read. Testing here reports it at once, with its path.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw text_scan_file_error(EISDIR, path);
    }
    if (const auto compression = compression_of(fd_)) {
        // The stream takes a copy of the descriptor over; fd_ stays as the mark of an open reader.
        try {
            // Xz is not handed to a decompressor; its null stream leads to the error below, as a
            // null result of open_decompressed() does.
            packed_ = *compression == Compression::Xz ? nullptr : open_decompressed(::dup(fd_), path.string(), *compression);
        } catch (...) {
            ::close(fd_);
            fd_ = -1;
            throw;
        }
        if (!packed_) {
            ::close(fd_);
            fd_ = -1;
            throw TrajError::io(compressed_file_message(path, *compression),
                                std::make_error_code(std::errc::illegal_byte_sequence));
        }
    }
}

LineReader::~LineReader() {
    // A moved-from reader holds -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with fd_ = -1 and an empty range, so its fill() returns false and its
// next_raw() reports the end without touching the buffer that was moved away.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      lines_(other.lines_),
      packed_(std::move(other.packed_)),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      eof_(other.eof_) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were just overwritten. On self-assignment
        // this would close the very descriptor to be kept, hence the test above.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        lines_ = other.lines_;
        packed_ = std::move(other.packed_);
        buffer_ = std::move(other.buffer_);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        eof_ = other.eof_;
    }
    return *this;
}

// Moves the unread bytes to the front, grows a full buffer, and reads more. False at the end.
bool LineReader::fill() {
    // Once the end was seen, no further read is tried, even if the file grows later.
    if (eof_ || fd_ < 0) return false;
    if (begin_ > 0) {
        // This moves bytes under the views handed out earlier, and shifts offsets into the buffer.
        // next_raw() therefore keeps its search position relative to begin_.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // After the move above, the buffer is full only when unread bytes fill all of it, as with a
    // very long line. Room is needed before reading, because a read of zero bytes returns 0 and
    // would pass for the end of the file.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    if (packed_) {
        const std::size_t got = packed_->read(buffer_.data() + end_, buffer_.size() - end_);
        if (got == 0) {
            eof_ = true;
            return false;
        }
        end_ += got;
        return true;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw TrajError::io_errno(errno);
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        // A short read is enough, since next_raw() calls again until it finds a newline or the
        // end.
        end_ += static_cast<std::size_t>(got);
        return true;
    }
}

// Hands out the next line with its terminator and without an encoding check. The view holds until
// the next call, which may move or reallocate the buffer.
bool LineReader::next_raw(std::string_view& line) {
    std::size_t scan = begin_;
    for (;;) {
        const void* nl = scan < end_ ? std::memchr(buffer_.data() + scan, '\n', end_ - scan) : nullptr;
        if (nl != nullptr) {
            const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1;
            line = std::string_view(buffer_.data() + begin_, stop - begin_);
            begin_ = stop;
            ++lines_;
            return true;
        }
        // The searched length is kept as a distance from begin_, because fill() shifts the bytes.
        // With begin_ = 10 and end_ = 16 it is 6; after the shift begin_ is 0 and the search goes
        // on at 6, so no byte is searched twice.
        const std::size_t scanned = end_ - begin_;
        if (!fill()) {
            // Nothing is left over when the text ended in a newline, so no extra empty line is
            // reported.
            if (begin_ == end_) return false;
            // The last line, without a terminator.
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);
            begin_ = end_;
            ++lines_;
            return true;
        }
        scan = begin_ + scanned;
    }
}

bool LineReader::next(std::string_view& line) {
    if (!next_raw(line)) return false;
    line = strip_line_end(line);
    // next_raw() has already raised lines_, so the message counts the present line.
    if (!valid_utf8(line))
        throw TrajError::io(path_ + " line " + std::to_string(lines_) + ": stream did not contain valid UTF-8",
                            std::make_error_code(std::errc::illegal_byte_sequence));
    return true;
}

// ---- numbers ----

std::optional<std::int32_t> parse_i32(std::string_view text) noexcept { return parse_integer<std::int32_t>(text); }
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept { return parse_integer<std::int64_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept { return parse_integer<std::uint64_t>(text); }

std::string non_finite_number_message(std::string_view file, std::uint64_t line, std::string_view field,
                                      std::string_view text) {
    std::string out(file);
    if (!out.empty()) out += ' ';
    out += "line " + std::to_string(line) + ": " + std::string(field) + " '" + std::string(text) + "' is not a finite number";
    return out;
}

std::optional<float> finite_after_conversion(float value, float scale) noexcept {
    // A finite value can overflow here: 1e38 times 10 passes the float maximum of about 3.4e38 and
    // yields nullopt instead of infinity.
    const float converted = value * scale;
    if (!std::isfinite(converted)) return std::nullopt;
    return converted;
}

// Tells whether value, printed with `decimals` places, stays within `width` columns. For width 8
// and 3 decimals the limits are 10^4 - 0.0005 = 9999.9995 and -(10^3 - 0.0005) = -999.9995, both
// excluded: rounding would turn them into 10000.000 and -1000.000, nine characters each. The minus
// sign costs negative values one digit.
bool fits_fixed_field(double value, int decimals, int width) noexcept {
    if (!std::isfinite(value)) return false;
    const double half_unit = 0.5 * std::pow(10.0, -decimals);
    const double upper = std::pow(10.0, width - decimals - 1) - half_unit;
    const double lower = -(std::pow(10.0, width - decimals - 2) - half_unit);
    return value < upper && value > lower;
}

// Checks the grammar by hand, then lets from_chars convert. Numbers beyond the float range give
// infinity or zero rather than nullopt, and "inf" and "nan" are accepted in upper or lower case,
// so a caller that needs a finite value has to test for it.
std::optional<float> parse_f32(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        // The sign is set aside and applied at the end, since from_chars refuses a plus. A second
        // sign, as in "+-1", fails for want of a mantissa digit.
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity")) return negative ? -inf : inf;
    if (iequals_ascii(text, "nan")) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return negative ? -nan : nan;
    }
    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0;
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "e5"
    // fail.
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exp_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    float value = 0.0f;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars uses this one code for numbers too large and too small and leaves `value`
    // unchanged, so the result must be worked out from the text.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range: decide between overflow and underflow from the decimal
        // magnitude (position of the first non-zero digit plus the exponent).
        std::int64_t magnitude = 0;
        bool found = false;
        std::int64_t int_digits = 0;
        std::size_t k = 0;
        for (; k < mantissa_end && text[k] != '.'; ++k) {
            if (!found && text[k] != '0') found = true;
            if (found) ++int_digits;
        }
        if (found) {
            // This is the power of ten of the leading digit: "123.4" has three integer digits and
            // magnitude 2.
            magnitude = int_digits - 1;
        } else {
            // With only zeros before the point, k stands on the point and the loop starts behind
            // it. "0.001" counts down to -3.
            std::int64_t pos = 0;
            for (++k; k < mantissa_end; ++k) {
                --pos;
                if (text[k] != '0') break;
            }
            magnitude = pos;
        }
        std::int64_t exponent = 0;
        bool exp_negative = false;
        // Without an exponent this index lies past the end, so neither the sign nor the digits
        // below are read.
        std::size_t e = mantissa_end + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) exp_negative = text[e++] == '-';
        // The cap keeps an exponent of many digits from overflowing the integer, and is far beyond
        // what a float can hold.
        for (; e < text.size(); ++e) exponent = std::min<std::int64_t>(exponent * 10 + (text[e] - '0'), 1'000'000'000);
        magnitude += exp_negative ? -exponent : exponent;
        // Floats reach from about 1e-45 to 3.4e38, so an out-of-range number lies far from
        // magnitude 0 and the sign alone decides. "1e39" has magnitude 39 and becomes infinity;
        // "0.001e-50" has -53 and becomes 0.
        value = magnitude >= 0 ? inf : 0.0f;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace quor_core
