/*
 * Turns floats into text for fixed-column files, appending to the caller's string without touching
 * what it already holds. NaN and infinities are spelled out before any digits are made, and
 * padding to a width goes through one right-aligning helper that lets longer text overflow its
 * width.
 */
#include "line_tokens.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vorn_structure::detail {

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
    // If the digits do not fit the buffer, the range is empty and nothing is appended.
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
    // For 0.5 this gives "5.00000000e-01"; the mantissa is copied and the exponent rewritten, so
    // the field is "5.00000000E-1", 13 characters behind three spaces.
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 8);
    const std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    const std::size_t e = std::min(s.find('e'), s.size());
    int exponent = 0;
    std::string_view exp_text = s.substr(std::min(e + 1, s.size()));
    // std::from_chars takes a minus sign but no plus; with the plus left in, the exponent would
    // stay 0.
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
