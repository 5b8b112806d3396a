#pragma once
// The protein-structure and surface plan classes. They take their places among the correlation
// classes, so each group is registered by its own function, called in the module's order.
#include <nanobind/nanobind.h>

namespace quor_py::correlation {

// PySurfPlan, PyMolSurfPlan.
void register_surface_classes(nanobind::module_& m);
// PyBundlePlan.
void register_bundle_class(nanobind::module_& m);
// PyHelixOrientationPlan.
void register_helix_orientation_class(nanobind::module_& m);
// PySaltBridgePlan.
void register_salt_bridge_class(nanobind::module_& m);
// PyDockingPlan.
void register_docking_class(nanobind::module_& m);
// PyWaterCountPlan.
void register_water_count_class(nanobind::module_& m);
// PyRamaPlan, PyDsspPlan, PyKabschSanderPlan, PyHelixPlan, PyMdmatPlan.
void register_backbone_classes(nanobind::module_& m);
// PyGistGridPlan, PyGistDirectPlan.
void register_gist_classes(nanobind::module_& m);

}  // namespace quor_py::correlation
