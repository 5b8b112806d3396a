// Module initialiser: builds the one flat module `quor_py`. The order of the steps below is the
// module's registration order; a later binding area is added as one call at its place.
#include <nanobind/nanobind.h>

#include "core/bindings.hpp"

namespace nb = nanobind;

NB_MODULE(quor_py, m) {
    m.doc() = "";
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
