#pragma once
// Register steps of the structural statistics plan classes, called by io::register_bindings.
#include <nanobind/nanobind.h>

namespace quor_py {
// PyRgPlan, PyRadgyrPlan, PyRadgyrTensorPlan, PyShapeDescriptorsPlan.
void register_gyration_plans(nanobind::module_& m);
// PyRmsdPlan, PySymmRmsdPlan, PyDistanceRmsdPlan, PyPairwiseRmsdPlan.
void register_rmsd_plans(nanobind::module_& m);
}  // namespace quor_py
