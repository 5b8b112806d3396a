/*
 * Defines a register step that leaves the given module unchanged.
 */
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

namespace quor_py {

void register_core(nb::module_&) {}

}  // namespace quor_py
