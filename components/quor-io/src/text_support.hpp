#pragma once
// Line-oriented reading and writing shared by the text trajectory formats (GRO, GROMOS96,
// multi-model PDB and XYZ): a buffered line reader that insists on UTF-8, white-space splitting
// with Unicode white space, the number and count grammar of text files, and a buffered writer
// that formats fixed-point numbers straight into its buffer.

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

namespace quor_io::text {

// Reads a file line by line through an 8192-byte buffer. Owns the file descriptor.
class LineReader {
public:
    // Opens `path` for reading. Throws TrajError (Io).
    explicit LineReader(const std::filesystem::path& path);
    ~LineReader();
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&& other) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Replaces `line` with the bytes up to and including the next line feed (or up to the end of
    // the file). Returns false when nothing at all was left. Throws TrajError (Io) on a read
    // failure or when the line is not valid UTF-8.
    bool read_line(std::string& line);

private:
    bool refill();

    int fd_ = -1;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::array<char, 8192> buf_{};
};

// Removes every carriage return and line feed at the end.
void strip_all_eol(std::string& line);
// Removes one trailing line feed and a carriage return just before it.
void strip_one_eol(std::string& line);

bool is_valid_utf8(std::string_view s) noexcept;
// Length in bytes of the Unicode white-space character starting at s[i], or 0.
std::size_t whitespace_len(std::string_view s, std::size_t i) noexcept;
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
// True when i is the start of a UTF-8 character (or the end of the text).
inline bool is_char_boundary(std::string_view s, std::size_t i) noexcept {
    return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

// The pieces of a text separated by runs of white space, front to back.
class Fields {
public:
    explicit Fields(std::string_view s) noexcept : s_(s) {}
    bool next(std::string_view& field) noexcept;

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// A 32-bit float in standard decimal text: optional sign, then inf, infinity or nan in any letter
// case, or digits with an optional fraction and exponent. Out-of-range values round to infinity
// or zero. Nothing else (no white space, no hexadecimal) is accepted.
std::optional<float> parse_f32(std::string_view s) noexcept;
// An unsigned decimal count with an optional leading '+', without overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) noexcept;
// The time of a title: the text after the first "t=", past leading white space, up to the next
// white space, read as a float. Absent when either is missing.
std::optional<float> time_after_t_equals(std::string_view title) noexcept;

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
