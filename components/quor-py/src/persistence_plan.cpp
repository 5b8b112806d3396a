// PyPersistenceLengthPlan: the persistence length of equal-length polymer chains, from Python.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "py_arrays.hpp"
#include "py_convert.hpp"
#include "py_core.hpp"
#include "quor_engine/plans/polymer.hpp"
#include "run_plan.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace {

// Exposes one engine plan as a final Python class that is built from a selection and run over a
// trajectory. Unlike handle-based bindings, it lets nanobind check most argument types through
// typed parameters; only chunk_frames arrives as a handle and goes through opt_count. A run goes
// through run_plan, and its typed output becomes a Python dict.
struct PyPersistenceLengthPlan {
    quor_engine::plans::PersistenceLengthPlan plan;
};

// Takes the output as an rvalue because both arrays are moved out of it, so it must not be read
// afterwards. The scalars are widened to double, the precision of a Python float.
nb::dict persistence_to_py(quor_engine::executor::PersistenceOutput&& out) {
    nb::dict d;
    d["bond_autocorrelation"] = flat_array(std::move(out.bond_autocorrelation));
    d["lb"] = static_cast<double>(out.lb);
    d["lp"] = static_cast<double>(out.lp);
    d["fit"] = flat_array(std::move(out.fit));
    d["kuhn_length"] = static_cast<double>(out.kuhn_length);
    return d;
}

}  // namespace

void register_persistence_length(nb::module_& m) {
    nb::class_<PyPersistenceLengthPlan> cls(m, "PyPersistenceLengthPlan", nb::is_final());
    cls.def(
        "__init__",
        [](PyPersistenceLengthPlan* self, const PySelection& selection) {
            // Placement new fills the storage nanobind has already allocated for the Python
            // object.
            new (self) PyPersistenceLengthPlan{quor_engine::plans::PersistenceLengthPlan(selection.selection)};
        },
        nb::arg("selection"));
    cls.def(
        "run",
        [](PyPersistenceLengthPlan& self, PyTrajectory& traj, const PySystem& system, nb::handle chunk_frames,
           const std::string& device) {
            return persistence_to_py(expect_output<quor_engine::executor::PersistenceOutput>(
                run_plan(self.plan, traj, system.inner, opt_count(chunk_frames, "chunk_frames"), device)));
        },
        nb::arg("traj"), nb::arg("system"), nb::arg("chunk_frames") = nb::none(), nb::arg("device") = "auto");
    set_constructor_signature(cls, "PyPersistenceLengthPlan(selection)");
    set_text_signature(cls, "run", "run($self, traj, system, chunk_frames=None, device=\"auto\")");
}

}  // namespace quor_py
