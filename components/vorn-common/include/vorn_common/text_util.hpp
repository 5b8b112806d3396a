#pragma once
// Small text helpers shared by the readers of the coarse-grained contracts.

#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/ascii_text.hpp"

namespace vorn_common::text {

// The text with every byte that does not begin a well-formed UTF-8 character handed to
// `replace(out, byte)` in its place (overlong forms, surrogates and code points above U+10FFFF
// count as ill-formed).
template <class Replace>
std::string repaired_utf8(std::string_view in, Replace replace) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            const auto d = static_cast<unsigned char>(in[i + 1]);
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        } else if (ok && len == 4) {
            const auto d = static_cast<unsigned char>(in[i + 1]);
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            replace(out, c);
            ++i;
        }
    }
    return out;
}

// The text with every byte that does not begin a well-formed UTF-8 character replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view in) {
    return repaired_utf8(in, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

// The text with every byte that does not begin a well-formed UTF-8 character written as "\xNN"
// (two upper-case hex digits), so that a message can name any file path and stay text.
inline std::string escaped_utf8(std::string_view in) {
    return repaired_utf8(in, [](std::string& out, unsigned char c) {
        constexpr char digits[] = "0123456789ABCDEF";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 0xF];
    });
}

inline std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && quor_core::is_ascii_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !quor_core::is_ascii_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Lines split at "\n", a "\r" before it dropped. Calls f(line) for each; a final line without a
// terminator counts, an empty trailing piece after the last "\n" does not.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        pos = end + 1;
    }
}

// An optional "+" then one or more ASCII digits, within std::size_t.
inline std::optional<std::size_t> parse_unsigned(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace vorn_common::text
