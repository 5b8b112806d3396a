#pragma once
// Counts of the work a request implies (atoms, molecules, steps), computed without wrapping, and
// the refusal of a count beyond a budget. Sums and products of counts saturate at a figure far
// above any budget, so a product of two 64-bit counts or a count taken from 1e30 is still "too
// many", never a small number.
//
//     WorkCount atoms = WorkCount(repeat_count) * atoms_per_repeat + cap_atoms;
//     if (auto message = over_budget(atoms, atom_budget, "/polymer/repeat_count", "atoms")) refuse(*message);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_common {

class WorkCount {
public:
    using Value = unsigned __int128;
    static constexpr Value saturated_value = ~Value{0};

    constexpr WorkCount() = default;
    constexpr WorkCount(std::uint64_t n) : value_(n) {}

    // A count given as a number of the request (a molarity times a volume, say): NaN and what
    // lies beyond the range saturate, what lies at or below zero is zero, the rest is truncated.
    static WorkCount from_double(double n);

    constexpr Value value() const noexcept { return value_; }
    constexpr bool saturated() const noexcept { return value_ == saturated_value; }
    // The decimal figure, or "more than 10^38" for a saturated count.
    std::string text() const;

    friend WorkCount operator+(WorkCount a, WorkCount b) {
        Value sum;
        return __builtin_add_overflow(a.value_, b.value_, &sum) ? WorkCount::raw(saturated_value) : WorkCount::raw(sum);
    }
    friend WorkCount operator*(WorkCount a, WorkCount b) {
        Value product;
        return __builtin_mul_overflow(a.value_, b.value_, &product) ? WorkCount::raw(saturated_value)
                                                                    : WorkCount::raw(product);
    }
    WorkCount& operator+=(WorkCount b) { return *this = *this + b; }
    WorkCount& operator*=(WorkCount b) { return *this = *this * b; }
    friend bool operator==(WorkCount, WorkCount) = default;
    friend auto operator<=>(WorkCount a, WorkCount b) { return a.value_ <=> b.value_; }

private:
    static constexpr WorkCount raw(Value v) {
        WorkCount out;
        out.value_ = v;
        return out;
    }
    Value value_ = 0;
};

// Nothing when `count` is at most `budget`; otherwise "<pointer>: the request implies <count>
// <what>, more than the budget of <budget>".
std::optional<std::string> over_budget(WorkCount count, std::uint64_t budget, std::string_view pointer,
                                       std::string_view what);

}  // namespace vorn_common
