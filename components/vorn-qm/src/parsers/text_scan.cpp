#include "text_scan.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace vorn_qm::text_scan {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    const std::size_t left = s.size() - pos;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                      // U+1680
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                                                // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                      // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                      // U+3000
    return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
        if (end >= len && space_at(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

MarkerFilter::MarkerFilter(std::initializer_list<std::string_view> markers) {
    for (const auto m : markers) {
        const unsigned pair = (static_cast<unsigned char>(m[0]) << 8) | static_cast<unsigned char>(m[1]);
        bits_[pair >> 6] |= std::uint64_t{1} << (pair & 63);
    }
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    // ASCII white space first; other characters only when a non-ASCII byte is met.
    while (begin < end && ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
    while (begin < end) {
        const std::size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

namespace {

// The next piece from `i` on, or an empty view at the end; `i` moves past it.
inline std::size_t space_len(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    return c < 0x80 ? (ascii_space(c) ? 1 : 0) : space_at(text, i);
}

std::string_view next_piece(std::string_view text, std::size_t& i) {
    const std::size_t size = text.size();
    std::size_t w;
    while (i < size && (w = space_len(text, i)) != 0) i += w;
    const std::size_t start = i;
    while (i < size && space_len(text, i) == 0) ++i;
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
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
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
