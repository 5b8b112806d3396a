#pragma once
// Line-oriented text input and unbuffered output shared by the token-based readers and the writers
// of AMBER topology/coordinate files and LAMMPS data files: a large-buffer line reader with UTF-8
// checks, a white-space tokenizer, strict number conversions and the fixed decimal formats.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_structure/direct_file.hpp"

namespace vorn_structure::detail {

using vorn_structure::DirectFile;

// Reads a file one line at a time. A line ends at LF; a CR right before the LF is not part of it.
// The last line needs no LF. Open, read and decoding failures throw StructureError (Io).
class LineReader {
public:
    explicit LineReader(const std::string& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, valid until the following call; false at the end of the file. With
    // `check_utf8` a line that is not valid UTF-8 throws StructureError (Io).
    bool next(std::string_view& line, bool check_utf8 = true);

private:
    bool fill();

    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::string carry_;
};

bool valid_utf8(std::string_view text) noexcept;

// The white space that separates tokens: ASCII blanks (space, \t \n \v \f \r) and the Unicode
// White_Space characters. Returns the byte length of the white-space character at `i`, 0 if none.
std::size_t white_space_length(std::string_view text, std::size_t i) noexcept;

// Calls f(token) for every maximal run of non-white-space characters, in order.
template <class F>
void for_each_token(std::string_view text, F&& f) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t w;
        while (i < n && (w = white_space_length(text, i)) != 0) i += w;
        if (i >= n) break;
        const std::size_t start = i;
        while (i < n && white_space_length(text, i) == 0) ++i;
        f(text.substr(start, i - start));
    }
}

std::string_view trim_white_space(std::string_view text) noexcept;

// Decimal real: optional sign, digits with an optional point, optional E/e exponent; inf, infinity
// and nan in any case with an optional sign. Rounded to the nearest float. The whole text must match.
std::optional<float> parse_real(std::string_view text) noexcept;
// Optional "+" and decimal digits, fitting in 64 unsigned bits.
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept;
// Optional "+" or "-" and decimal digits, fitting in the signed width.
std::optional<std::int32_t> parse_int32(std::string_view text) noexcept;
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

// Appends the exact value of `v` rounded to `decimals` fixed decimals ("NaN", "inf", "-inf" for
// non-finite values).
void append_fixed(std::string& out, float v, int decimals);
// Appends `v` as d.ddddddddE<exp> (8 decimals, plain exponent), right-aligned in 16 characters.
void append_amber_real(std::string& out, float v);
// Appends `text` right-aligned in `width` characters (never cut).
void append_right(std::string& out, std::string_view text, std::size_t width);

// Collects text and hands it to a DirectFile in large pieces; `flush` must be called at the end.
class ChunkedOutput {
public:
    explicit ChunkedOutput(DirectFile& file) : file_(file) { text_.reserve(kChunk + 256); }
    std::string& text() { return text_; }
    // Writes the collected text once it has grown past one chunk.
    void maybe_flush() {
        if (text_.size() >= kChunk) flush();
    }
    void flush() {
        if (!text_.empty()) file_.write(text_);
        text_.clear();
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    DirectFile& file_;
    std::string text_;
};

}  // namespace vorn_structure::detail
