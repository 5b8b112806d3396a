/*
 * Cuts text into words and lines and turns words into numbers. The pieces are views into the
 * caller's text, which must outlive them. Both white-space splitters pull their pieces from one
 * helper that advances a shared index, so they agree on what separates words. The number parsers
 * accept a text only when it is consumed to its end, and report failure as an empty optional. The
 * marker filter fills its bit table once, at construction, for the inline line test to read.
 */
#include "text_scan.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace vorn_qm::text_scan {

MarkerFilter::MarkerFilter(std::initializer_list<std::string_view> markers) {
    for (const auto m : markers) {
        const unsigned pair = (static_cast<unsigned char>(m[0]) << 8) | static_cast<unsigned char>(m[1]);
        // The byte pair is a 16-bit number: the upper ten bits pick one of 1024 words, the lower
        // six the bit in it. "ab" is 0x6162 or 24930, so it sets bit 34 of word 389.
        bits_[pair >> 6] |= std::uint64_t{1} << (pair & 63);
    }
}

namespace {

// The next piece from `i` on, or an empty view at the end; `i` moves past it.
std::string_view next_piece(std::string_view text, std::size_t& i) {
    const std::size_t size = text.size();
    std::size_t w;
    while (i < size && (w = quor_core::white_space_length(text, i)) != 0) i += w;
    const std::size_t start = i;
    while (i < size && quor_core::white_space_length(text, i) == 0) ++i;
    return text.substr(start, i - start);
}

}  // namespace

std::size_t split_ws_into(std::string_view text, std::string_view* out, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (count < n) {
        const std::string_view piece = next_piece(text, i);
        if (piece.empty()) break;
        out[count++] = piece;
    }
    return count;
}

std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    for (std::string_view piece = next_piece(text, i); !piece.empty(); piece = next_piece(text, i)) pieces.push_back(piece);
    return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(text.size() / 40 + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        // The first test keeps the look-back inside the current line when that line is empty. One
        // carriage return goes at most: "a\r\r\n" gives "a\r".
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::optional<double> parse_float(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars reads a minus sign itself, so without this test "+-1" would parse as -1.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Tested before the error code: from_chars consumes an out-of-range number to its end, so
    // "1e999" passes here and reaches strtod below.
    if (ptr != body.data() + body.size()) return std::nullopt;
    // The grammar has no "nan(...)" payloads (hexadecimal floats already stop the parse).
    if (body.back() == ')') return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero (strtod gives both).
        const std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vorn_qm::text_scan
