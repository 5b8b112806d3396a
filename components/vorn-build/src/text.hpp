#pragma once
// Small text helpers of the builder.

#include <string>
#include <string_view>

#include "quor_core/ascii_text.hpp"
#include "quor_core/text_scan.hpp"

namespace vorn_build {

// `text` without white space at either end, ASCII and Unicode (a no-break space included).
inline std::string trim(std::string_view text) { return std::string(quor_core::trim_white_space(text)); }

using quor_core::ascii_lower;

}  // namespace vorn_build
