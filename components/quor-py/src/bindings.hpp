#pragma once
// Register steps of the binding areas. module.cpp calls them in the module's registration order;
// each adds its classes and functions to the module in its own fixed order.
#include <nanobind/nanobind.h>

#include <string>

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
// The plan-run support's own class and the tool and numeric functions, in their fixed order.
void register_bindings(nanobind::module_& m);
// pack_from_json, pack_from_inp, pack_config_from_inp, pack_config_normalize_json.
void register_pack_functions(nanobind::module_& m);
// pack_write_output.
void register_pack_write_output(nanobind::module_& m);
// What the host's json.loads makes of a JSON text.
nanobind::object json_string_to_py(const std::string& text);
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
