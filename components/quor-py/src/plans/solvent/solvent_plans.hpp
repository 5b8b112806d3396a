#pragma once
// The solvent and membrane-interface plan classes, registered in groups at their places among the
// correlation and membrane classes.
#include <nanobind/nanobind.h>

namespace quor_py::solvent {

void register_potential_class(nanobind::module_& m);
void register_water_order_classes(nanobind::module_& m);
void register_solvent_shell_classes(nanobind::module_& m);
void register_hydrophobic_defect_class(nanobind::module_& m);

}  // namespace quor_py::solvent
