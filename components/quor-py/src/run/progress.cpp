// The progress display of a call: tqdm where it is installed, else a line on standard error.
#include "run/progress.hpp"

#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "run/interrupt.hpp"
#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace {

// The two members of a streamed event that name it on the display; the event's other members are
// skipped.
struct EventName {
    std::optional<std::string> event;
    std::optional<std::string> phase;
};

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, EventName, vorn_common::optional_field("event", &R::event),
                        vorn_common::optional_field("phase", &R::phase))

// "event phase", either alone where the other is absent; "" for a line that names neither.
std::string event_label(std::string_view line) {
    EventName named;
    try {
        named = vorn_common::read_json_document<EventName>(line);
    } catch (const std::exception&) {
        return {};
    }
    std::string name = named.event.value_or("");
    if (named.phase) name += (name.empty() ? "" : " ") + *named.phase;
    return name;
}

thread_local ProgressDisplay* running = nullptr;

// The tqdm class, or none when tqdm cannot be imported (a module already imported is taken from
// sys.modules, so this costs a dictionary look-up after the first call).
nb::object tqdm_class() {
    PyObject* module = PyImport_ImportModule("tqdm");
    nb::object found = nb::none();
    if (module != nullptr) {
        PyObject* cls = PyObject_GetAttrString(module, "tqdm");
        Py_DECREF(module);
        if (cls != nullptr) found = nb::steal(cls);
    }
    if (PyErr_Occurred() != nullptr) {
        // An interrupt that arrived during the import is the caller's; any other failure means
        // there is no tqdm to use.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) stop_with_pending_error();
        PyErr_Clear();
    }
    return found;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::string label, std::optional<std::uint64_t> total, std::string unit)
    : label_(std::move(label)), total_(total), unit_(std::move(unit)), outer_(running) {
    // Made current only once made: a constructor that throws leaves no destructor to undo it.
    const nb::object cls = tqdm_class();
    if (cls.is_none()) {
        write_line(false);
        running = this;
        return;
    }
    nb::object total_arg = total_ ? nb::object(nb::int_(*total_)) : nb::object(nb::none());
    PyObject* kwargs = PyDict_New();
    PyObject* args = PyTuple_New(0);
    if (kwargs == nullptr || args == nullptr) {
        Py_XDECREF(kwargs);
        Py_XDECREF(args);
        PyErr_Clear();
        on_ = false;
        running = this;
        return;
    }
    const nb::object desc = nb::str(label_.c_str()), unit_name = nb::str(unit_.c_str());
    PyDict_SetItemString(kwargs, "total", total_arg.ptr());
    PyDict_SetItemString(kwargs, "desc", desc.ptr());
    PyDict_SetItemString(kwargs, "unit", unit_name.ptr());
    PyObject* bar = PyObject_Call(cls.ptr(), args, kwargs);
    Py_DECREF(args);
    Py_DECREF(kwargs);
    if (bar == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) stop_with_pending_error();
        PyErr_Clear();
        on_ = false;
    } else {
        bar_ = nb::steal(bar);
    }
    running = this;
}

ProgressDisplay::~ProgressDisplay() {
    running = outer_;
    if (closed_ || !on_ || !bar_.is_valid() || bar_.is_none()) return;
    // On the way out of a failed call: the call's own error is what the caller sees. A pending
    // error (the caller's exception) is set aside while the bar closes.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* kept = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyObject* out = PyObject_CallMethod(bar_.ptr(), "close", nullptr);
    Py_XDECREF(out);
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    if (kept != nullptr) PyErr_SetRaisedException(kept);
#else
    PyErr_Restore(type, value, traceback);
#endif
}

bool ProgressDisplay::call(PyObject* target, const char* method, PyObject* args) {
    PyObject* callable = PyObject_GetAttrString(target, method);
    PyObject* out = callable != nullptr ? PyObject_CallObject(callable, args) : nullptr;
    Py_XDECREF(callable);
    if (out != nullptr) {
        Py_DECREF(out);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) stop_with_pending_error();
    PyErr_Clear();
    on_ = false;
    return false;
}

void ProgressDisplay::write_line(bool last) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && done_ != 0 && now - last_line_ < std::chrono::milliseconds(100)) return;
    last_line_ = now;
    std::string text = "\r" + label_ + ": " + std::to_string(done_);
    if (total_) text += "/" + std::to_string(*total_);
    text += " " + unit_ + "s";
    if (!note_.empty()) text += " (" + note_ + ")";
    if (last) text += "\n";
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err == nullptr || err == Py_None) return;
    const nb::object line = nb::str(text.c_str());
    const nb::object args = nb::make_tuple(line);
    if (call(err, "write", args.ptr())) {
        const nb::object none = nb::make_tuple();
        call(err, "flush", none.ptr());
    }
}

void ProgressDisplay::advance(std::uint64_t n) {
    done_ += n;
    if (!on_ || n == 0) return;
    if (bar_.is_valid() && !bar_.is_none()) {
        const nb::object args = nb::make_tuple(nb::int_(n));
        call(bar_.ptr(), "update", args.ptr());
    } else {
        write_line(false);
    }
}

void ProgressDisplay::note(std::string text) {
    if (!on_ || text == note_) return;
    note_ = std::move(text);
    if (bar_.is_valid() && !bar_.is_none() && PyObject_HasAttrString(bar_.ptr(), "set_postfix_str") == 1) {
        // Shown with the next update, which follows at once.
        const nb::object args = nb::make_tuple(nb::str(note_.c_str()), false);
        call(bar_.ptr(), "set_postfix_str", args.ptr());
    }
}

void ProgressDisplay::finish() {
    if (closed_) return;
    closed_ = true;
    if (!on_) return;
    if (bar_.is_valid() && !bar_.is_none()) {
        const nb::object none = nb::make_tuple();
        call(bar_.ptr(), "close", none.ptr());
    } else {
        write_line(true);
    }
}

ProgressDisplay* ProgressDisplay::current() noexcept { return running; }

EventDisplay::EventDisplay(std::string label, bool echo)
    : display_(std::move(label), std::nullopt, "event"), listener_(&EventDisplay::hear, this, echo) {}

EventDisplay::~EventDisplay() {
    // A stop the tool did not reach (it failed first) is not left for the next call.
    if (stopped_) take_stop_request();
}

void EventDisplay::hear(void* self, std::string_view line) noexcept {
    auto& me = *static_cast<EventDisplay*>(self);
    if (me.stopped_) return;
    try {
        me.display_.note(event_label(line));
        me.display_.advance(1);
    } catch (const quor_core::Cancelled&) {
        // The handler's error is kept; the tool stops where it next asks.
        me.stopped_ = true;
        ask_to_stop_at_next_poll();
    } catch (...) {
        // The display shows nothing more; the tool goes on.
    }
}

void EventDisplay::finish() {
    if (stopped_) {
        if (take_stop_request()) throw quor_core::Cancelled{};
        return;  // the tool's poll took it, and threw
    }
    display_.finish();
}

VerboseArg take_verbose(nb::handle kwargs) {
    VerboseArg out{false, nb::borrow(kwargs)};
    if (!kwargs.is_valid() || kwargs.is_none() || !PyDict_Check(kwargs.ptr())) return out;
    PyObject* value = PyDict_GetItemString(kwargs.ptr(), "verbose");  // borrowed
    if (value == nullptr) return out;
    if (value != Py_None && !PyBool_Check(value))
        throw nb::type_error(("argument 'verbose': expected bool, got " + std::string(Py_TYPE(value)->tp_name)).c_str());
    out.on = value == Py_True;
    PyObject* rest = PyDict_Copy(kwargs.ptr());
    if (rest == nullptr) throw nb::python_error();
    out.kwargs = nb::steal(rest);
    if (PyDict_DelItemString(rest, "verbose") != 0) throw nb::python_error();
    return out;
}

}  // namespace quor_py
