#pragma once
// Register steps of the binding areas. module.cpp calls them in the module's registration order;
// each adds its classes and functions to the module in its own fixed order.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace quor_py {
void register_errors(nanobind::module_& m);
// Replaces `scope.name` by a callable that carries `text` ("name(arguments)") as its text
// signature and documentation, so that inspect.signature and help() show it. A text whose first
// argument is "$self" makes an instance method; any other text a static method or a function.
// `typed`, when given, is the annotated form the stub generator renders ("def name(a: int) -> R");
// it changes nothing that the interpreter shows.
void set_text_signature(nanobind::handle scope, const char* name, const char* text, const std::string& typed = {});
// Gives a class with a constructor its text signature ("Name(arguments)"): the class
// documentation "Name(arguments)\n--\n\n" and an __init__ that introspection reads.
void set_constructor_signature(nanobind::handle type, const char* text, const std::string& typed = {});
// Makes calling the class raise TypeError "No constructor defined" (factory-only classes).
void refuse_constructor(nanobind::handle type);
// Fills the module's __all__ with its public names in registration order.
void finish_module(nanobind::module_& m);

namespace io {
// PySystem, PySelection, PyTrajectory, PyTrajectoryWriter, open_trajectory_auto,
// resolve_trajectory_format, then the structural statistics plan classes.
void register_bindings(nanobind::module_& m);
}  // namespace io
namespace structure {
// PyStructureWriter, PyFrameEditor.
void register_bindings(nanobind::module_& m);
}  // namespace structure
namespace geometry {
// The geometry array functions, then the geometry plan classes, in their fixed order.
void register_bindings(nanobind::module_& m);
}  // namespace geometry
namespace transform {
// The transform and imaging plan classes, in their fixed order.
void register_bindings(nanobind::module_& m);
}  // namespace transform
namespace correlation {
// The correlation array functions, then the correlation and transport plan classes, in their
// fixed order.
void register_bindings(nanobind::module_& m);
}  // namespace correlation
namespace analysis {
// The membrane, density and distribution array functions, then their plan classes, in their fixed
// order.
void register_bindings(nanobind::module_& m);
}  // namespace analysis
// PyPersistenceLengthPlan, the plan-run support's own plan class.
void register_persistence_length(nanobind::module_& m);
namespace pack {
// PyPersistenceLengthPlan, then the tool functions (the packer, builder, coarse-grained and
// peptide tools, and three numeric array functions) in their fixed order: the table of
// tool_functions.cpp.
void register_bindings(nanobind::module_& m);
// The numeric array functions, each defined with its own array casters.
void define_crank_delta(nanobind::module_& m);
void define_rotdif_fit(nanobind::module_& m);
void define_gist_apply_pme_scaling(nanobind::module_& m);
// The packer's operations (packer.cpp).
nanobind::dict pack_from_json(std::string_view json);
nanobind::dict pack_from_inp(const std::string& path);
nanobind::object pack_config_from_inp(const std::string& path);
nanobind::object pack_config_normalize_json(std::string_view json);
nanobind::dict pack_write_output(nanobind::handle result, const std::string& format, const std::string& path,
                                 float scale, bool add_box_sides, float box_sides_fix, bool write_conect,
                                 bool hexadecimal_indices);
}  // namespace pack
namespace agent {
// The twelve analysis-contract functions vorn_md_agent_..., in their fixed order.
void register_bindings(nanobind::module_& m);
}  // namespace agent
namespace qm {
// qm_cli: the vorn-qm command line.
void register_bindings(nanobind::module_& m);
}  // namespace qm
}  // namespace quor_py
