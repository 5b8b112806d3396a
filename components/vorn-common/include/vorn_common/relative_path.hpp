#pragma once
// Paths written inside a JSON document are relative to the folder of that document.

#include <string>
#include <string_view>

namespace vorn_common {

// An absolute `reference` comes back unchanged; a relative one is joined onto the folder of
// `document_path` (nothing is prepended when the document path has no folder part, "." when it
// has no parent at all, as for a root). ".." is kept as written. Invalid UTF-8 in the result is
// replaced by U+FFFD. Never fails.
std::string resolve_relative_path(std::string_view document_path, std::string_view reference);

}  // namespace vorn_common
