// qm_cli: hands an argument list to the vorn-qm command line and returns its exit status.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "core/bindings.hpp"
#include "run/py_convert.hpp"
#include "vorn_qm/adapters.hpp"
#include "vorn_qm/cli.hpp"
#include "vorn_qm/contract.hpp"
#include "vorn_qm/inspection.hpp"

namespace nb = nanobind;

namespace quor_py::qm {

void register_bindings(nb::module_& m) {
    vorn_qm::parsers::register_output_parsers();
    vorn_qm::adapters::register_engine_adapters();
    m.def(
        "qm_cli",
        [](nb::handle argv) -> int {
            // Any sequence of str; a str as a whole, another object or a non-str item is a TypeError
            // naming the argument.
            const std::vector<std::string> args = str_sequence(argv, "argv");
            try {
                return vorn_qm::cli::run_from_args(args);
            } catch (const vorn_qm::QmFailure& e) {
                throw nb::builtin_exception(nb::exception_type::runtime_error, e.what());
            }
        },
        nb::arg("argv"),
        "Runs the vorn-qm command line on `argv` (the first element is the program name); prints on the "
        "process's own streams and returns the exit status.");
    set_text_signature(m, "qm_cli", "qm_cli(argv)");
}

}  // namespace quor_py::qm
