#pragma once
// Text helpers of the agent contract: Unicode white space, the normalised keys of names, and
// whole files read as text.

#include <string>
#include <string_view>

namespace vorn_pack::agent::text {

// The text without leading and trailing white space (ASCII and the Unicode White_Space code
// points).
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// Trimmed, then ASCII letters lower-cased.
std::string normalized_name(std::string_view text);
// Every white-space character removed, then ASCII letters lower-cased.
std::string normalized_formula_key(std::string_view text);
// Every white-space character removed (case kept).
std::string without_space(std::string_view text);

// Reads the whole file into `out`; returns 0, or the system's error number when the file cannot be
// opened or read (a directory gives EISDIR).
int read_whole_file(const char* path, std::string& out);

}  // namespace vorn_pack::agent::text
