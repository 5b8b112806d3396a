#pragma once
// The lipid, voxel-grid, density and free-volume plan classes, registered in the analysis module's
// order between its first entries and the equipartition class.
#include <nanobind/nanobind.h>

namespace quor_py::analysis {

void register_membrane_classes(nanobind::module_& m);

}  // namespace quor_py::analysis
