#pragma once
// Small text helpers of the builder.

#include <string>
#include <string_view>

#include "vorn_common/text_util.hpp"

namespace vorn_build {

// `text` without white space at either end, ASCII and Unicode (a no-break space included).
inline std::string trim(std::string_view text) { return std::string(vorn_common::text::trim_unicode(text)); }

inline std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace vorn_build
