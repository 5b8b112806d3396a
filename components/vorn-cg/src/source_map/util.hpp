#pragma once
// Helpers shared by the source mapping files: case folding, number parsing, Unicode trimming, the
// warning policy rule and member texts of messages.

#include "vorn_cg/error.hpp"
#include "quor_core/ascii_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cg::detail {

// For each of `count` items, the smallest item of its connected part under `pairs` (pairs that
// name an item at or beyond `count` are ignored).
template <class Pairs>
std::vector<std::size_t> part_roots(std::size_t count, const Pairs& pairs) {
    std::vector<std::size_t> parent(count);
    for (std::size_t i = 0; i < count; ++i) parent[i] = i;
    const auto find = [&](std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    for (const auto& [a, b] : pairs) {
        if (a >= count || b >= count) continue;
        const auto ra = find(a), rb = find(b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    for (std::size_t i = 0; i < count; ++i) parent[i] = find(i);
    return parent;
}

using quor_core::ascii_upper;
using quor_core::ascii_lower;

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
