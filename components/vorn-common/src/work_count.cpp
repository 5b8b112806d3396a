/*
 * Turns a floating-point estimate into a bounded integer count, prints it in decimal, and words
 * the refusal when a count exceeds its budget.
 */
#include "vorn_common/work_count.hpp"

#include <cmath>

namespace vorn_common {

WorkCount WorkCount::from_double(double n) {
    // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
    if (std::isnan(n)) return raw(saturated_value);
    if (n <= 0.0) return {};
    // 2^127: below the saturated figure and exactly representable.
    if (n >= std::ldexp(1.0, 127)) return raw(saturated_value);
    return raw(static_cast<Value>(n));
}

std::string WorkCount::text() const {
    if (saturated()) return "more than 10^38";
    if (value_ == 0) return "0";
    std::string digits;
    // Digits come out lowest first, so each goes in front: 120 grows as "0", "20", "120".
    for (Value v = value_; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    return digits;
}

std::optional<std::string> over_budget(WorkCount count, std::uint64_t budget, std::string_view pointer,
                                       std::string_view what) {
    if (count <= WorkCount(budget)) return std::nullopt;
    return std::string(pointer) + ": the request implies " + count.text() + " " + std::string(what) +
           ", more than the budget of " + std::to_string(budget);
}

}  // namespace vorn_common
