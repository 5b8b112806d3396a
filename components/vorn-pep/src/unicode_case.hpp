#pragma once
// Case mapping of UTF-8 text. ASCII, Latin-1, Greek and Cyrillic letters are mapped, and the
// non-ASCII letters whose case mapping is an ASCII letter (dotless i, long s, Kelvin sign); other
// characters are kept. So a comparison of the result with an ASCII name is that of full Unicode
// case mapping.

#include <string>
#include <string_view>

namespace vorn_pep {

std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// Unicode white space removed from both ends.
std::string_view unicode_trim(std::string_view text);
// The characters (code points) of UTF-8 text; invalid bytes become U+FFFD.
std::u32string utf8_chars(std::string_view text);

}  // namespace vorn_pep
