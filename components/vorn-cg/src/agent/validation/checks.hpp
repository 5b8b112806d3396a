#pragma once
// The comparisons shared by the request checks: blankness after trimming Unicode white space,
// exact word membership, and the three number tests.

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "quor_core/text_scan.hpp"

namespace vorn_cg::agent::detail {

inline bool blank(std::string_view text) { return quor_core::trim_white_space(text).empty(); }

// Exact, case-sensitive, untrimmed membership.
inline bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words)
        if (text == word) return true;
    return false;
}

// The pattern with each "{}" replaced by the next argument (texts as written, integers in decimal).
template <class... Args>
std::string fill_slots(std::string_view pattern, const Args&... args) {
    const auto text = [](const auto& value) {
        if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>)
            return std::to_string(value);
        else
            return std::string(std::string_view(value));
    };
    const std::string parts[sizeof...(Args) + 1] = {text(args)..., std::string()};
    std::string out;
    out.reserve(pattern.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
            out += parts[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

inline bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }
inline bool non_negative_finite(double value) { return std::isfinite(value) && !(value < 0.0); }
// A plain comparison: NaN is not below zero.
inline bool below_zero(double value) { return value < 0.0; }

}  // namespace vorn_cg::agent::detail

// Early returns of the rule lists: the message is only built when its rule is broken.
#define VORN_CG_FAIL_IF(condition, message) \
    do {                                    \
        if (condition) return (message);    \
    } while (false)
#define VORN_CG_PASS_ON(expression)                        \
    do {                                                   \
        if (auto failure_ = (expression)) return failure_; \
    } while (false)
