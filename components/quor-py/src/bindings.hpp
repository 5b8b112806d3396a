#pragma once
// One register function per binding area; module.cpp calls them in registration order.
#include <nanobind/nanobind.h>

namespace quor_py {
void register_errors(nanobind::module_& m);
void register_core(nanobind::module_& m);
namespace agent {
// The twelve analysis-contract functions vorn_md_agent_..., in their fixed order.
void register_bindings(nanobind::module_& m);
}  // namespace agent
}  // namespace quor_py
