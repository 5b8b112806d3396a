#include "line_tokens.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vorn_structure/error.hpp"

namespace vorn_structure::detail {

namespace {

constexpr std::size_t kReadBuffer = 1 << 16;

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

bool is_ascii_blank(unsigned char b) noexcept { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

bool iequals(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits only, at least one.
bool all_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

template <class T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        // Parse the magnitude as unsigned so that the most negative value fits.
        std::uint64_t magnitude = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
        if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
        const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (negative) {
            if (magnitude > max + 1) return std::nullopt;
            return magnitude == max + 1 ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(magnitude));
        }
        if (magnitude > max) return std::nullopt;
        return static_cast<T>(magnitude);
    } else {
        T value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
        return value;
    }
}

}  // namespace

// ---- line reading ----

LineReader::LineReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw StructureError::io_errno(errno);
    buf_ = std::make_unique<char[]>(kReadBuffer);
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
    if (eof_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.get(), kReadBuffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StructureError::io_errno(errno);
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (n == 0) eof_ = true;
        return n > 0;
    }
}

bool LineReader::next(std::string_view& line, bool check_utf8) {
    carry_.clear();
    bool have_data = false;
    bool terminated = false;
    for (;;) {
        if (pos_ == end_ && !fill()) break;
        const char* begin = buf_.get() + pos_;
        const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
        if (nl) {
            const auto len = static_cast<std::size_t>(nl - begin);
            pos_ += len + 1;
            terminated = true;
            if (!have_data) {
                line = std::string_view(begin, len);
            } else {
                carry_.append(begin, len);
                line = carry_;
            }
            have_data = true;
            break;
        }
        carry_.append(begin, end_ - pos_);
        pos_ = end_;
        have_data = true;
    }
    if (!have_data) return false;
    if (!terminated) line = carry_;
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (check_utf8 && !valid_utf8(line)) {
        throw StructureError::io("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return true;
}

bool valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (!is_continuation(p[k])) return false;
        }
        p += len;
    }
    return true;
}

// ---- tokens ----

std::size_t white_space_length(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return is_ascii_blank(b0) ? 1 : 0;
    const std::size_t left = s.size() - i;
    if (b0 == 0xC2 && left >= 2) {
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    }
    if (left < 3) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;   // U+205F
    if (b0 == 0xE3 && b1 == 0x80) return b2 == 0x80 ? 3 : 0;   // U+3000
    return 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t start = 0;
    std::size_t w;
    while (start < text.size() && (w = white_space_length(text, start)) != 0) start += w;
    text.remove_prefix(start);
    // Trailing: walk back over whole characters.
    for (;;) {
        if (text.empty()) break;
        std::size_t k = text.size() - 1;
        while (k > 0 && is_continuation(static_cast<unsigned char>(text[k]))) --k;
        if (white_space_length(text, k) == text.size() - k) {
            text.remove_suffix(text.size() - k);
        } else {
            break;
        }
    }
    return text;
}

// ---- numbers ----

std::optional<float> parse_real(std::string_view text) noexcept {
    bool negative = false;
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    float value;
    if (!is_digit(rest[0]) && rest[0] != '.') {
        if (iequals(rest, "inf") || iequals(rest, "infinity")) {
            value = std::numeric_limits<float>::infinity();
        } else if (iequals(rest, "nan")) {
            value = std::numeric_limits<float>::quiet_NaN();
        } else {
            return std::nullopt;
        }
        return negative ? -value : value;
    }
    // Mantissa: digits, optional point, digits; at least one digit overall.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < rest.size()) {
        if (rest[i] != 'e' && rest[i] != 'E') return std::nullopt;
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < rest.size() && is_digit(rest[i])) ++i;
        if (i == exp_start || i != rest.size()) return std::nullopt;
    }
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range || p != rest.data() + rest.size()) {
        // Overflow to infinity or underflow towards zero: let the C library round it.
        const std::string copy(rest);
        value = std::strtof(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::uint64_t> parse_count(std::string_view text) noexcept {
    return parse_integer<std::uint64_t>(text, false);
}

std::optional<std::int32_t> parse_int32(std::string_view text) noexcept {
    return parse_integer<std::int32_t>(text, true);
}

std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
    return parse_integer<std::int64_t>(text, true);
}

// ---- formatting ----

namespace {

bool append_non_finite(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

void append_fixed(std::string& out, float v, int decimals) {
    if (append_non_finite(out, v)) return;
    char buf[128];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, ec == std::errc() ? p : buf);
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
    if (text.size() < width) out.append(width - text.size(), ' ');
    out.append(text);
}

void append_amber_real(std::string& out, float v) {
    if (std::isnan(v) || std::isinf(v)) {
        append_right(out, std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf"), 16);
        return;
    }
    // to_chars gives d.dddddddde+XX; the exponent is rewritten without sign or leading zeros.
    char sci[48];
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 8);
    const std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    const std::size_t e = std::min(s.find('e'), s.size());
    int exponent = 0;
    std::string_view exp_text = s.substr(std::min(e + 1, s.size()));
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    char field[64];
    std::size_t len = 0;
    for (char c : s.substr(0, e)) field[len++] = c;
    field[len++] = 'E';
    const auto tail = std::to_chars(field + len, field + sizeof field, exponent);
    len = static_cast<std::size_t>(tail.ptr - field);
    append_right(out, std::string_view(field, len), 16);
}

}  // namespace vorn_structure::detail
