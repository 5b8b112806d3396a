// The cancellation check of the module and the way its exception gets back to Python.
#include "run/interrupt.hpp"

#include <Python.h>

#include <exception>
#include <utility>

namespace nb = nanobind;

namespace quor_py {

namespace {

// The exception a signal handler raised during a poll, taken from the interpreter at once so that
// no pending error is set while the engine unwinds; owned, guarded by the interpreter lock. The
// translator below gives it back.
class PendingError {
public:
    // Moves the interpreter's pending error here, replacing one kept before.
    void take() {
        clear();
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    // Makes the kept error the interpreter's pending one again; KeyboardInterrupt when none is kept.
    void restore() {
#if PY_VERSION_HEX >= 0x030C0000
        if (value_ != nullptr) PyErr_SetRaisedException(value_);
#else
        if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
#endif
        else PyErr_SetNone(PyExc_KeyboardInterrupt);
        type_ = value_ = traceback_ = nullptr;
    }

private:
    void clear() {
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
    }
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};
PendingError pending;

thread_local bool stop_requested = false;

// Runs the handlers of the signals that arrived. Only the thread holding the interpreter lock asks
// (Python runs handlers on its main thread alone and answers 0 on any other). A stop asked for
// on this thread comes first: its error is kept already.
bool signal_asks_to_stop() {
    if (take_stop_request()) return true;
    if (PyGILState_Check() == 0) return false;
    if (PyErr_CheckSignals() == 0) return false;
    pending.take();
    return true;
}

}  // namespace

void ask_to_stop_at_next_poll() noexcept { stop_requested = true; }

bool take_stop_request() noexcept { return std::exchange(stop_requested, false); }

void stop_with_pending_error() {
    pending.take();
    throw quor_core::Cancelled{};
}

void register_interrupts() {
    quor_core::set_cancel_check(&signal_asks_to_stop);
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const quor_core::Cancelled&) {
            pending.restore();
        }
    });
}

}  // namespace quor_py
