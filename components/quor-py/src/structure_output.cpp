// Structure output from Python: PyStructureWriter and the frame editor.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

namespace quor_py::structure {
void register_bindings(nb::module_&) {}
}  // namespace quor_py::structure
