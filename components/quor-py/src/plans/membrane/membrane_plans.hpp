#pragma once
// The lipid, voxel-grid, density and free-volume plan classes and the membrane and mode array
// functions, registered at their places in the analysis module's order.
#include <nanobind/nanobind.h>

namespace quor_py::analysis {

void register_membrane_classes(nanobind::module_& m);

// The array functions before and after the wavelet function, in the module's order.
void register_membrane_array_functions(nanobind::module_& m);
void register_mode_array_functions(nanobind::module_& m);

}  // namespace quor_py::analysis
