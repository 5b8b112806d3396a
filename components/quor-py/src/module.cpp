// Module initialiser: builds the one flat module `quor_py`, registering each binding area in order.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

NB_MODULE(quor_py, m) {
    m.doc() = "Fast molecular-dynamics trajectory analysis and system-preparation tools.";
    m.attr("__version__") = QUOR_VERSION;
    // Build profile and whether CUDA support (run-time compiled kernels) is built in.
    m.attr("build_profile") = "release";
    m.attr("gpu_support") = true;
    quor_py::register_errors(m);
    quor_py::register_core(m);
    quor_py::agent::register_bindings(m);
}
