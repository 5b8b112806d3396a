#pragma once
// ASCII case and ASCII white space, byte by byte: letters outside A-Z / a-z and every byte of a
// multi-byte UTF-8 character pass through unchanged, whatever the C locale says. Unicode white
// space (trim_white_space) is in text_scan.hpp.

#include <string>
#include <string_view>

namespace quor_core {

constexpr bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_letter(char c) noexcept { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr char ascii_upper(char c) noexcept { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) noexcept { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// a and b of the same length and equal once both are lower-cased (ASCII letters only).
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// text begins with prefix once both are lower-cased (ASCII letters only).
constexpr bool istarts_with_ascii(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// The six ASCII white-space bytes: space, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// s without the ASCII white space at its start, at its end, or at both ends.
constexpr std::string_view trim_ascii_start(std::string_view s) noexcept {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    return s;
}
constexpr std::string_view trim_ascii_end(std::string_view s) noexcept {
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}
constexpr std::string_view trim_ascii(std::string_view s) noexcept { return trim_ascii_end(trim_ascii_start(s)); }

}  // namespace quor_core
