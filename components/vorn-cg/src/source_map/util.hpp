#pragma once
// Helpers shared by the source mapping files: case folding, number parsing, Unicode trimming, the
// warning policy rule and member texts of messages.

#include "vorn_cg/error.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cg::detail {

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A decimal number in single precision (the whole text), or nothing.
inline std::optional<float> parse_f32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}


// Appends the warning, or throws it as compact JSON text when the policy is exactly "error".
inline void warn_or_fail(const std::string& policy, nlohmann::json warning, std::vector<nlohmann::json>& warnings) {
    if (policy == "error") throw CgError(warning.dump());
    warnings.push_back(std::move(warning));
}

// "[0, 12]".
template <class Tuple>
std::string member_text(const Tuple& member) {
    std::string out = "[";
    bool first = true;
    for (const auto v : member) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(v);
    }
    return out + "]";
}

}  // namespace vorn_cg::detail
