#pragma once
// NumPy arrays that take over an engine vector's buffer without copying it: the vector moves into
// a heap holder that the array's owner capsule frees.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace quor_py {

template <class T>
nanobind::object to_array(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    auto* holder = new std::vector<T>(std::move(values));
    nanobind::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nanobind::cast(
        nanobind::ndarray<nanobind::numpy, T>(holder->data(), shape.size(), shape.begin(), owner));
}

// RuntimeError `message` unless the shape's element count fits 64 bits and equals `length`.
inline void require_count(std::initializer_list<std::size_t> shape, std::size_t length, const char* message) {
    std::size_t count = 1;
    for (std::size_t d : shape)
        if (__builtin_mul_overflow(count, d, &count))
            throw std::runtime_error(message);
    if (count != length)
        throw std::runtime_error(message);
}

// A row-major vector as an array of the given shape, after require_count.
template <class T>
nanobind::object shaped_array(std::vector<T>&& values, std::initializer_list<std::size_t> shape, const char* message) {
    require_count(shape, values.size(), message);
    return to_array(std::move(values), shape);
}

// 0/1 bytes adopted as a NumPy bool array (same one-byte layout).
inline nanobind::object bool_array(std::vector<std::uint8_t>&& values, std::initializer_list<std::size_t> shape,
                                   const char* message) {
    require_count(shape, values.size(), message);
    auto* holder = new std::vector<std::uint8_t>(std::move(values));
    nanobind::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
    return nanobind::cast(nanobind::ndarray<nanobind::numpy, bool>(reinterpret_cast<bool*>(holder->data()),
                                                                   shape.size(), shape.begin(), owner));
}

template <class T>
nanobind::object flat_array(std::vector<T>&& values) {
    const std::size_t n = values.size();
    return to_array(std::move(values), {n});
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
