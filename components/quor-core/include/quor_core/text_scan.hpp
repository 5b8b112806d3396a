#pragma once
// Scanning of text input, shared by every text reader of the system: UTF-8 checks and decoding,
// Unicode white space (classification, trimming, splitting into words), line input with its
// UTF-8 check and line-end handling, and the number rules of text files.
//
// White space is the Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. The small helpers are defined here so
// that the readers' per-character loops can inline them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_core {

// ---- UTF-8 ----

constexpr bool is_utf8_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// True when `i` is the start of a UTF-8 character of `s` (or its end).
inline bool is_char_boundary(std::string_view s, std::size_t i) noexcept {
    return i == s.size() || (i < s.size() && !is_utf8_continuation(static_cast<unsigned char>(s[i])));
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool valid_utf8(std::string_view s) noexcept;

// `s` with every maximal ill-formed part replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

// Decodes the character starting at byte i (advancing i). Bytes that do not start a complete
// sequence decode one at a time as U+FFFD.
inline char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_utf8_continuation(b)) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// ---- white space ----

namespace text_scan_detail {
std::size_t non_ascii_white_space_length(std::string_view text, std::size_t pos) noexcept;
}  // namespace text_scan_detail

// Byte length of the white-space character whose UTF-8 encoding starts at `pos`; 0 when there is
// none there (or `pos` is past the end).
inline std::size_t white_space_length(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
    return text_scan_detail::non_ascii_white_space_length(text, pos);
}

// `text` without its leading white space.
inline std::string_view trim_white_space_start(std::string_view text) noexcept {
    std::size_t i = 0;
    while (std::size_t w = white_space_length(text, i)) i += w;
    return text.substr(i);
}

// `text` without leading and trailing white space.
std::string_view trim_white_space(std::string_view text) noexcept;

// The words of a text: the runs of characters between runs of white space, front to back.
class WordCursor {
public:
    explicit WordCursor(std::string_view text) noexcept : text_(text) {}

    // The next word; false when none is left.
    bool next(std::string_view& word) noexcept {
        const std::size_t n = text_.size();
        while (std::size_t w = white_space_length(text_, pos_)) pos_ += w;
        if (pos_ >= n) return false;
        const std::size_t start = pos_;
        while (pos_ < n && white_space_length(text_, pos_) == 0) ++pos_;
        word = text_.substr(start, pos_ - start);
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Calls fn(word) for every word of `text`, in order.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
    WordCursor words(text);
    std::string_view word;
    while (words.next(word)) fn(word);
}

// The words of `text` into `words` (cleared first); the views point into `text`.
void split_words(std::string_view text, std::vector<std::string_view>& words);

// ---- lines ----

// `line` without one trailing "\n" and a "\r" just before it.
inline std::string_view strip_line_end(std::string_view line) noexcept {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}
inline void strip_line_end(std::string& line) { line.resize(strip_line_end(std::string_view(line)).size()); }

// `line` without any "\r" and "\n" at its end.
inline std::string_view strip_line_ends(std::string_view line) noexcept {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// The Io error of text that is not UTF-8: "stream did not contain valid UTF-8".
[[noreturn]] void throw_invalid_utf8();

// Reads the next line of `in` into `line`, with its "\n" when it had one; false at the end of the
// input. A read failure is the Io error "failed to read line", a line that is not UTF-8 the Io
// error "stream did not contain valid UTF-8" (both TrajError). The stream is read no further than
// the line.
bool read_line(std::istream& in, std::string& line);

class DecompressedInput;

// Reads a file line by line through one buffer, grown when a line does not fit. Lines are handed
// out as views into the buffer, valid until the next call. Owns the file descriptor. Failures are
// TrajError of kind Io carrying the operating system's error. A gzip- or bzip2-compressed file is
// read as the text it holds; an xz-compressed one is refused when opened, by name ("<path>: the
// file is xz-compressed, not text; decompress it first").
class LineReader {
public:
    static constexpr std::size_t kDefaultBufferSize = std::size_t{1} << 16;

    // Opens `path` for reading; a path that cannot be opened or is a directory is an Io error.
    explicit LineReader(const std::filesystem::path& path, std::size_t buffer_size = kDefaultBufferSize);
    ~LineReader();
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&& other) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line with its terminator ("\n", "\r\n", or nothing for a last line without one),
    // unchecked; false when nothing is left.
    bool next_raw(std::string_view& line);
    // The next line without "\n" or "\r\n", checked to be valid UTF-8: other text is the Io error
    // "{path} line {n}: stream did not contain valid UTF-8".
    bool next(std::string_view& line);

private:
    bool fill();

    int fd_ = -1;
    std::string path_;
    std::uint64_t lines_ = 0;  // returned so far
    std::unique_ptr<DecompressedInput> packed_;  // a compressed file's bytes
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// ---- numbers ----
// The number rules of text files. No surrounding white space is accepted.

// An optional sign and ASCII decimal digits, within the signed range.
std::optional<std::int32_t> parse_i32(std::string_view text) noexcept;
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;
// An optional "+" and ASCII decimal digits, within the unsigned range.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;
inline std::optional<std::size_t> parse_usize(std::string_view text) noexcept {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    const auto v = parse_u64(text);
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(*v);
}
// A decimal float rounded to single precision: optional sign, then inf, infinity or nan in any
// letter case, or digits with an optional fraction (digits on at least one side of the point) and
// an optional exponent. Values beyond the float range become infinity or zero (signed).
std::optional<float> parse_f32(std::string_view text) noexcept;

// How a structure or trajectory reader refuses a number that is not finite (a NaN, an infinity,
// or a value beyond the float range such as 1e309) where a coordinate or a cell length belongs:
// "<file> line <n>: <field> '<text>' is not a finite number", or "line <n>: ..." when the reader
// was given no file name.
std::string non_finite_number_message(std::string_view file, std::uint64_t line, std::string_view field,
                                      std::string_view text);

// A number read in a file's unit, converted by `scale` to the unit the reader hands out (10 for nm
// to ångström, 1000 for ångström per femtosecond to per picosecond, 1 where the unit is kept): the
// product when it is a finite number, nothing otherwise. Readers check every coordinate, cell value
// and velocity after its conversion, so a value that overflows only once converted is refused too
// (with `non_finite_number_message`).
std::optional<float> finite_after_conversion(float value, float scale = 1.0f) noexcept;

// Whether `value`, a finite number written fixed-point with `decimals` decimals (rounded), fits a
// field of `width` characters, its sign included: a wider number would run into the next field.
// False for a NaN or an infinity, which no reader of such a file takes.
bool fits_fixed_field(double value, int decimals, int width) noexcept;

}  // namespace quor_core
