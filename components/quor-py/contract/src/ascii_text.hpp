#pragma once
// ASCII letter case for the contract's texts: only A-Z change, every other byte (non-ASCII
// letters included) stays as it is.

#include <string>
#include <string_view>

#include "quor_core/ascii_text.hpp"

namespace quor_py::contract {

using quor_core::ascii_lower;

}  // namespace quor_py::contract
