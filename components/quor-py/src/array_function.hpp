#pragma once
// Module functions on NumPy arrays: read-only views of typed arrays and the definition of a
// function by its text signature. Arguments are matched and converted as the plan classes'
// constructors convert theirs (plan_class.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "plan_class.hpp"

namespace quor_py::plan_class {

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

template <class T, std::size_t N>
ArrayView<T, N> array_arg(nanobind::handle value, const char* name, const char* kind) {
    ArrayView<T, N> view;
    if (!nanobind::try_cast(value, view.a, false))
        conversion_error(name, value, kind);
    return view;
}

using ArrayFunction = nanobind::object (*)(const std::vector<nanobind::handle>&);

// Adds `name` to the module: its arguments matched to `text` ("name(a, b=1)") and handed to `fn`
// in signature order.
inline void define_function(nanobind::module_& m, const char* name, const char* text, ArrayFunction fn) {
    // Never destroyed: it holds Python objects that must outlive no interpreter.
    CallShape& shape = *new CallShape(parse_call_shape("", name, text));
    shape.full_name = std::string(name) + "()";
    m.def(name, [fn, &shape](nanobind::args args, nanobind::kwargs kwargs) { return fn(match_call(shape, args, kwargs)); });
    set_text_signature(m, name, text);
}

}  // namespace quor_py::plan_class
