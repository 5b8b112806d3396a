#pragma once
// Line and token handling shared by the packmol-style input reader and the restart-file reader:
// trimming and splitting at Unicode white space, and strict number reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/ascii_text.hpp"

namespace vorn_pack::detail {

// Byte length of the Unicode white-space character at the start of `s`, 0 when there is none.
// Unlike quor_core::white_space_length it decodes two- and three-byte forms without checking their
// continuation bytes, so some ill-formed sequences (an overlong U+0085, a lead byte 0xC2 before a
// non-continuation byte) count as white space. The restart-file reader takes its lines unchecked,
// and its lines are trimmed and split by this rule, so it stays apart from the core's trim.
std::size_t white_space_length(std::string_view s) noexcept;
std::string_view trim_unicode(std::string_view s) noexcept;
std::vector<std::string_view> split_unicode_ws(std::string_view s);
using quor_core::ascii_lower;

// A decimal floating-point number (sign, digits, optional fraction and exponent, or inf,
// infinity, nan in any case), nothing else.
std::optional<float> read_f32(std::string_view token);
// An optional sign followed by decimal digits, within the 64-bit signed range.
std::optional<std::int64_t> read_i64(std::string_view token);

}  // namespace vorn_pack::detail
