#pragma once
// ASCII letter case for the contract's texts: only A-Z change, every other byte (non-ASCII
// letters included) stays as it is.

#include <string>
#include <string_view>

namespace quor_py::contract {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace quor_py::contract
