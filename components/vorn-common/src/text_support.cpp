#include "text_support.hpp"

#include <charconv>
#include <cstdlib>
#include <locale.h>

namespace vorn_common::detail {

UintStatus parse_u64(std::string_view s, std::uint64_t& value) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return UintStatus::InvalidDigit;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return UintStatus::InvalidDigit;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return UintStatus::TooLarge;
        v = v * 10 + d;
    }
    value = v;
    return UintStatus::Ok;
}

namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Decimal syntax check: digits, optional point, digits (one side non-empty), optional exponent.
bool decimal_syntax(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    std::size_t digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == n;
}

// Correctly rounded conversion in the "C" locale, used when from_chars reports a value out of
// the float range (overflow gives infinity, underflow zero or a subnormal).
float strtof_c(std::string_view s) noexcept {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    char small[64];
    std::string big;
    const char* p = nullptr;
    if (s.size() < sizeof small) {
        s.copy(small, s.size());
        small[s.size()] = '\0';
        p = small;
    } else {
        try {
            big.assign(s);
        } catch (...) {
            return 0.0f;
        }
        p = big.c_str();
    }
    return strtof_l(p, nullptr, c_locale);
}

}  // namespace

bool parse_f32(std::string_view s, float& value) noexcept {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        value = negative ? -__builtin_inff() : __builtin_inff();
        return true;
    }
    if (iequals(body, "nan")) {
        value = negative ? -__builtin_nanf("") : __builtin_nanf("");
        return true;
    }
    if (!decimal_syntax(body)) return false;
    // from_chars takes a leading '-' but not '+'.
    const std::string_view num = negative ? s : body;
    float v = 0.0f;
    const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        v = strtof_c(num);
    } else if (ec != std::errc() || ptr != num.data() + num.size()) {
        return false;
    }
    value = v;
    return true;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is ill-formed; `bad` then receives
// the length of the maximal ill-formed subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto d = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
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
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(s, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace vorn_common::detail
