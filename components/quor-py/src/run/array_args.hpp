#pragma once
// The argument side of the module functions that work on NumPy arrays alone: typed read-only views
// of arrays of one exact element type and dimension count (any strides), and the registration of a
// function from its text signature.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bindings.hpp"
#include "run/plan_class.hpp"

namespace quor_py::array_args {

// A read-only view of a NumPy array of exactly this element type and dimension count.
template <class T, std::size_t N>
struct ArrayView {
    nanobind::ndarray<const T, nanobind::numpy, nanobind::ndim<N>> a;
    std::size_t dim(std::size_t i) const { return a.shape(i); }
    T at(std::size_t i) const { return a.data()[static_cast<std::int64_t>(i) * a.stride(0)]; }
    T at(std::size_t i, std::size_t j) const {
        return a.data()[static_cast<std::int64_t>(i) * a.stride(0) + static_cast<std::int64_t>(j) * a.stride(1)];
    }
    T at(std::size_t i, std::size_t j, std::size_t k) const {
        return a.data()[static_cast<std::int64_t>(i) * a.stride(0) + static_cast<std::int64_t>(j) * a.stride(1) +
                        static_cast<std::int64_t>(k) * a.stride(2)];
    }
};

// TypeError naming the argument when the value is not such an array; `kind` is the type's name in
// the message.
template <class T, std::size_t N>
ArrayView<T, N> array_arg(nanobind::handle value, const char* name, const char* kind) {
    ArrayView<T, N> view;
    if (!nanobind::try_cast(value, view.a, false))
        plan_class::conversion_error(name, value, kind);
    return view;
}

template <class T, std::size_t N>
std::optional<ArrayView<T, N>> opt_array_arg(nanobind::handle value, const char* name, const char* kind) {
    if (value.is_none())
        return std::nullopt;
    return array_arg<T, N>(value, name, kind);
}

using ArrayFunction = nanobind::object (*)(const std::vector<nanobind::handle>&);

// Adds `name` to the module: its arguments are matched to `text` ("name(a, b=1)") as Python matches
// them and handed to `fn` in signature order.
inline void define_function(nanobind::module_& m, const char* name, const char* text, ArrayFunction fn) {
    // Never destroyed: it holds Python objects that must outlive no interpreter.
    plan_class::CallShape& shape = *new plan_class::CallShape(plan_class::parse_call_shape("", name, text));
    shape.full_name = std::string(name) + "()";
    m.def(name, [fn, &shape](nanobind::args args, nanobind::kwargs kwargs) {
        return fn(plan_class::match_call(shape, args, kwargs));
    });
    set_text_signature(m, name, text);
}

}  // namespace quor_py::array_args
