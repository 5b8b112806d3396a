// Module initialiser: builds the one flat module `quor_py`. The order of the steps below is the
// module's registration order; a later binding area is added as one call at its place.
#include <nanobind/nanobind.h>

#include "core/bindings.hpp"

namespace nb = nanobind;

NB_MODULE(quor_py, m) {
    m.doc() = "";
    // Results come back as NumPy arrays. Importing NumPy now, not at the first result, keeps a
    // Ctrl-C that arrives during a run from firing inside that import (where it would surface as
    // a failed array export instead of KeyboardInterrupt).
    nb::module_::import_("numpy");
    m.attr("__version__") = QUOR_VERSION;
    // Build profile and whether GPU support (run-time compiled kernels) is built in.
    m.attr("build_profile") = "release";
    m.attr("gpu_support") = true;
    quor_py::register_errors(m);
    quor_py::io::register_bindings(m);
    quor_py::structure::register_bindings(m);
    quor_py::geometry::register_bindings(m);
    quor_py::transform::register_bindings(m);
    quor_py::correlation::register_bindings(m);
    quor_py::analysis::register_bindings(m);
    quor_py::pack::register_bindings(m);
    quor_py::agent::register_bindings(m);
    quor_py::qm::register_bindings(m);
    quor_py::finish_module(m);
}
