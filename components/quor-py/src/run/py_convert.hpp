#pragma once
// Strict conversions of Python arguments that the binding layer's own casters would take too
// loosely: sequences that are not strings, integers within a range, float arrays of one dtype.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quor_py {

// TypeError "<what> must be a sequence, not str" for a str, bytes or non-sequence.
nanobind::object sequence_items(nanobind::handle obj, const char* what);

// An int (or object with __index__) in [lo, hi]; TypeError otherwise, OverflowError when out of range.
long long checked_int(nanobind::handle item, long long lo, long long hi, const char* what);
unsigned long long checked_uint(nanobind::handle item, unsigned long long hi, const char* what);

// A path argument as given: ValueError "<what> cannot name a file: it holds a NUL character ("a\x00b")"
// when it holds one, which the operating system would take as its end (naming another file). The
// value is shown as the contracts' field rules show one.
const std::string& file_path(const std::string& path, const char* what);
inline const std::optional<std::string>& file_path(const std::optional<std::string>& path, const char* what) {
    if (path) file_path(*path, what);
    return path;
}

// A count argument: a non-negative int (OverflowError when negative, TypeError when not an int);
// None gives nothing.
inline std::optional<std::uint64_t> opt_count(nanobind::handle obj, const char* what) {
    if (obj.is_none())
        return std::nullopt;
    return checked_uint(obj, std::numeric_limits<std::uint64_t>::max(), what);
}

template <class T>
std::vector<T> int_sequence(nanobind::handle obj, const char* what) {
    nanobind::object fast = sequence_items(obj, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if constexpr (std::is_signed_v<T>)
            out.push_back(static_cast<T>(checked_int(items[i], std::numeric_limits<T>::min(),
                                                     std::numeric_limits<T>::max(), what)));
        else
            out.push_back(static_cast<T>(checked_uint(items[i], std::numeric_limits<T>::max(), what)));
    }
    return out;
}
std::vector<std::string> str_sequence(nanobind::handle obj, const char* what);
std::vector<float> float_sequence(nanobind::handle obj, const char* what);

// A NumPy array of exactly this dtype (no conversion), any layout; nothing otherwise.
std::optional<nanobind::ndarray<const float, nanobind::numpy>> as_f32_array(nanobind::handle obj);
std::optional<nanobind::ndarray<const double, nanobind::numpy>> as_f64_array(nanobind::handle obj);

}  // namespace quor_py
