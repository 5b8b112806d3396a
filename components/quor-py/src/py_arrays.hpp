#pragma once
// NumPy arrays that take over an engine vector's buffer without copying it: the vector moves into
// a heap holder that the array's owner capsule frees.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <initializer_list>
#include <vector>

namespace quor_py {

template <class T>
nanobind::object to_array(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    auto* holder = new std::vector<T>(std::move(values));
    nanobind::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nanobind::cast(
        nanobind::ndarray<nanobind::numpy, T>(holder->data(), shape.size(), shape.begin(), owner));
}

// Booleans have no contiguous storage in std::vector<bool>; they are copied into bytes.
inline nanobind::object to_array(std::vector<bool>&& values, std::initializer_list<std::size_t> shape) {
    auto* bytes = new bool[values.size() ? values.size() : 1];
    for (std::size_t i = 0; i < values.size(); ++i)
        bytes[i] = values[i];
    nanobind::capsule owner(bytes, [](void* p) noexcept { delete[] static_cast<bool*>(p); });
    return nanobind::cast(nanobind::ndarray<nanobind::numpy, bool>(bytes, shape.size(), shape.begin(), owner));
}

}  // namespace quor_py
