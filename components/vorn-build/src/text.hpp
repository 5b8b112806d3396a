#pragma once
// Small text helpers of the builder.

#include <string>
#include <string_view>

namespace vorn_build {

// `text` without white space at either end.
inline std::string trim(std::string_view text) {
    const char* ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

inline std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace vorn_build
