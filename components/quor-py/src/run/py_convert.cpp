// Strict argument conversions shared by the binding areas.
#include "run/py_convert.hpp"

#include "vorn_common/agent/field_rules.hpp"

namespace nb = nanobind;

namespace quor_py {

// Turns Python arguments into C++ values and raises where a loose conversion would otherwise pass
// unnoticed. The list readers start with sequence_items, which refuses str and bytes because they
// too are sequences, and then walk borrowed item pointers that stay valid through the object it
// returned. The integer readers go through as_index before checking the range. The array readers
// give an empty optional instead of raising. `what` names the argument in the error texts, and
// everything that touches a Python object needs the GIL.
nb::object sequence_items(nb::handle obj, const char* what) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
        throw nb::type_error((std::string(what) + " must be a sequence, not " +
                              nb::cast<std::string>(nb::type_name(obj.type())))
                                 .c_str());
    // A list or tuple comes back as itself with a new reference; any other sequence is copied into
    // a list.
    PyObject* fast = PySequence_Fast(obj.ptr(), what);
    if (fast == nullptr)
        throw nb::python_error();
    return nb::steal(fast);
}

namespace {
// The float test also turns away float subclasses that define __index__. A bool passes, True as 1.
nb::object as_index(nb::handle item, const char* what) {
    if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
        throw nb::type_error((std::string(what) + ": expected an integer, got " +
                              nb::cast<std::string>(nb::type_name(item.type())))
                                 .c_str());
    PyObject* index = PyNumber_Index(item.ptr());
    if (index == nullptr)
        throw nb::python_error();
    return nb::steal(index);
}
// The Python error must be set first, since python_error takes over the pending one.
[[noreturn]] void overflow(const char* what) {
    PyErr_Format(PyExc_OverflowError, "%s: integer out of range", what);
    throw nb::python_error();
}
}  // namespace

long long checked_int(nb::handle item, long long lo, long long hi, const char* what) {
    nb::object index = as_index(item, what);
    int over = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &over);
    // -1 is also a valid value, so only a pending error means failure; an int too wide for long
    // long sets `over` instead.
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (over != 0 || v < lo || v > hi)
        overflow(what);
    return v;
}

// Returns the reference it was given, so the result lives no longer than the caller's string.
const std::string& file_path(const std::string& path, const char* what) {
    if (path.find('\0') == std::string::npos) return path;
    throw nb::value_error(
        (std::string(what) + " cannot name a file: it holds a NUL character (" + vorn_common::agent::shown_value(path) + ")")
            .c_str());
}

// Reads as signed first, to tell negatives from large values. 2^63 sets `over` to 1 and is read
// again as unsigned; 2^64 fails there too.
unsigned long long checked_uint(nb::handle item, unsigned long long hi, const char* what) {
    nb::object index = as_index(item, what);
    int over = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &over);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (over < 0 || (over == 0 && v < 0))
        overflow(what);
    if (over > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
        if (PyErr_Occurred()) {
            // Python's own error is dropped for one that names the argument.
            PyErr_Clear();
            overflow(what);
        }
        if (u > hi)
            overflow(what);
        return u;
    }
    // Negatives are gone by here; the cast would turn -1 into 2^64-1.
    if (static_cast<unsigned long long>(v) > hi)
        overflow(what);
    return static_cast<unsigned long long>(v);
}

std::vector<std::string> str_sequence(nb::handle obj, const char* what) {
    nb::object fast = sequence_items(obj, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(items[i]))
            throw nb::type_error((std::string(what) + ": expected str items").c_str());
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(items[i], &len);
        if (s == nullptr)
            throw nb::python_error();
        // Copied by length, so an embedded NUL is kept.
        out.emplace_back(s, static_cast<std::size_t>(len));
    }
    return out;
}

std::vector<float> float_sequence(nb::handle obj, const char* what) {
    nb::object fast = sequence_items(obj, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_Check(items[i]) && !PyIndex_Check(items[i]) && !PyNumber_Check(items[i]))
            throw nb::type_error((std::string(what) + ": expected numbers").c_str());
        const double v = PyFloat_AsDouble(items[i]);
        // -1.0 may be a real item, hence the second test.
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw nb::type_error((std::string(what) + ": expected numbers").c_str());
        }
        out.push_back(static_cast<float>(v));
    }
    return out;
}

std::optional<nb::ndarray<const float, nb::numpy>> as_f32_array(nb::handle obj) {
    nb::ndarray<const float, nb::numpy> out;
    // With conversion allowed, a float64 array could be accepted as a float32 copy, hiding its
    // dtype from the caller.
    if (!nb::try_cast(obj, out, /*convert=*/false))
        return std::nullopt;
    return out;
}

std::optional<nb::ndarray<const double, nb::numpy>> as_f64_array(nb::handle obj) {
    nb::ndarray<const double, nb::numpy> out;
    if (!nb::try_cast(obj, out, /*convert=*/false))
        return std::nullopt;
    return out;
}

}  // namespace quor_py
