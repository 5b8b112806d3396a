// Numeric module functions on NumPy arrays.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

namespace quor_py::pack {
void register_bindings(nb::module_&) {}
}  // namespace quor_py::pack
