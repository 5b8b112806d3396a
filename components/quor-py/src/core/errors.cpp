// Translates engine errors into Python exceptions: engine, file, format and device failures
// become RuntimeError with the error's display text.
#include <nanobind/nanobind.h>

#include "core/bindings.hpp"
#include "quor_core/error.hpp"
#include "run/interrupt.hpp"
#include "vorn_common/error.hpp"
#include "vorn_structure/error.hpp"

namespace nb = nanobind;

namespace quor_py {

void register_errors(nb::module_&) {
    register_interrupts();
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const quor_core::TrajError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const vorn_structure::StructureError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const vorn_common::ChargeError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });
}

}  // namespace quor_py
