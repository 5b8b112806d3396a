/*
 * Trims, splits and parses text as UTF-8 without allocating for the pieces: the returned views
 * point into the caller's string, which must outlive them. One white-space test serves both
 * trimming and splitting, and the number readers accept a token only if all of it fits.
 */
#include "text_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vorn_pack::detail {

// Gives the byte length of the white-space character that s starts with, or 0. The lead byte
// selects a two- or three-byte sequence, whose payload bits are joined: C2 A0 becomes 0xA0 and E3
// 80 80 becomes 0x3000.
std::size_t white_space_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 < 0x80) return 0;
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) {
        cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
        len = 2;
    } else if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) {
        cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(s[2]) & 0x3Fu);
        len = 3;
    } else {
        // Continuation bytes, cut-off sequences and four-byte characters end here; no code point
        // in the list below needs four bytes.
        return 0;
    }
    const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                    cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return ws ? len : 0;
}

namespace {

// Byte length of the white-space character that ends `s`, 0 when there is none.
std::size_t trailing_white_space_length(std::string_view s) noexcept {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        // The match must fill the whole tail, so a space followed by a letter is not taken for
        // trailing white space.
        if (white_space_length(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) noexcept {
    while (std::size_t n = white_space_length(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_white_space_length(s)) s.remove_suffix(n);
    return s;
}

// Runs of white space yield no empty tokens. Stepping by single bytes is fine, since a
// continuation byte never counts as white space.
std::vector<std::string_view> split_unicode_ws(std::string_view s) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t n = white_space_length(s.substr(i))) {
            i += n;
            continue;
        }
        const std::size_t start = i;
        while (i < s.size() && white_space_length(s.substr(i)) == 0) ++i;
        tokens.push_back(s.substr(start, i - start));
    }
    return tokens;
}


// Checks the grammar by hand before calling strtof, which would also take forms refused here, such
// as hexadecimal or trailing text.
std::optional<float> read_f32(std::string_view token) {
    std::string_view body = token;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const std::string word = ascii_lower(body);
    if (word == "inf" || word == "infinity") {
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (word == "nan") return std::numeric_limits<float>::quiet_NaN();
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // strtof needs a terminating null, which a view does not promise. A value too large for a
    // float comes back as infinity, not as a failure.
    const std::string text(token);
    return std::strtof(text.c_str(), nullptr);
}

std::optional<std::int64_t> read_i64(std::string_view token) {
    std::string_view body = token;
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        // from_chars takes no plus sign, so it is stripped first; requiring a digit next refuses
        // "+-5".
        if (body.empty() || body.front() < '0' || body.front() > '9') return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    // Refuses values outside 64 bits and tokens with anything left over, such as "12x".
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    if (body.front() == '-' && body.size() == 1) return std::nullopt;
    return value;
}

}  // namespace vorn_pack::detail
