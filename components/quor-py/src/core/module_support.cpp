// Module-building helpers: text signatures that Python's introspection understands, classes that
// refuse construction from Python, and the module's __all__.
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>

#include <nanobind/stl/string.h>

#include "core/bindings.hpp"

namespace nb = nanobind;

namespace quor_py {
namespace {

// A thin callable in front of a bound function. It forwards every call unchanged and exposes
// __text_signature__ the way CPython's own builtins do, which inspect.signature reads.
struct SignedFunction {
    PyObject_HEAD
    PyObject* func;        // the wrapped callable
    PyObject* name;        // str
    PyObject* qualname;    // str
    PyObject* module;      // str or None
    PyObject* text_sig;    // str: "(arguments)"
    PyObject* doc;         // str: "name(arguments)"
    PyObject* stub_sig;    // the stub generator's signature tuple, or null to ask the wrapped callable
    int binds_self;        // instance method: bind to the instance on attribute access
    vectorcallfunc vectorcall;
};

PyObject* signed_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<SignedFunction*>(self);
    return PyObject_Vectorcall(f->func, args, nargsf, kwnames);
}

void signed_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<SignedFunction*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(f->func);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->text_sig);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->stub_sig);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* signed_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    auto* f = reinterpret_cast<SignedFunction*>(self);
    if (!f->binds_self || obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* get_field(PyObject* value) {
    Py_INCREF(value);
    return value;
}
PyObject* get_text_sig(PyObject* self, void*) { return get_field(reinterpret_cast<SignedFunction*>(self)->text_sig); }
PyObject* get_doc(PyObject* self, void*) { return get_field(reinterpret_cast<SignedFunction*>(self)->doc); }
PyObject* get_name(PyObject* self, void*) { return get_field(reinterpret_cast<SignedFunction*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return get_field(reinterpret_cast<SignedFunction*>(self)->qualname); }
PyObject* get_stub_sig(PyObject* self, void*) {
    auto* f = reinterpret_cast<SignedFunction*>(self);
    return f->stub_sig != nullptr ? get_field(f->stub_sig) : PyObject_GetAttrString(f->func, "__nb_signature__");
}

// Attributes this object does not define itself come from the wrapped function. The stub
// generator reads __nb_signature__: the typed signature given at signing, else the wrapped one's.
PyObject* signed_getattro(PyObject* self, PyObject* name) {
    auto* f = reinterpret_cast<SignedFunction*>(self);
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return get_field(f->module);
    if (PyObject* v = PyObject_GenericGetAttr(self, name))
        return v;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return nullptr;
    PyErr_Clear();
    return PyObject_GetAttr(f->func, name);
}

PyGetSetDef signed_getset[] = {
    {"__text_signature__", get_text_sig, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__nb_signature__", get_stub_sig, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef signed_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(SignedFunction, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot signed_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(signed_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(signed_descr_get)},
    {Py_tp_getset, signed_getset},
    {Py_tp_getattro, reinterpret_cast<void*>(signed_getattro)},
    {Py_tp_members, signed_members},
    {0, nullptr},
};

// Named like the binding layer's own function and method types, so that its stub generator renders
// these callables from the wrapped function's signature.
PyType_Spec function_spec = {
    "nanobind.nb_func", static_cast<int>(sizeof(SignedFunction)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION, signed_slots};
PyType_Spec method_spec = {
    "nanobind.nb_method", static_cast<int>(sizeof(SignedFunction)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION, signed_slots};

PyTypeObject* signed_type(bool method) {
    static PyTypeObject* types[2] = {nullptr, nullptr};
    PyTypeObject*& type = types[method ? 1 : 0];
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(method ? &method_spec : &function_spec));
        if (type == nullptr)
            throw nb::python_error();
    }
    return type;
}

int refuse_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return -1;
}

}  // namespace

void set_text_signature(nb::handle scope, const char* name, const char* text, const std::string& typed) {
    const bool is_type = PyType_Check(scope.ptr());
    nb::object raw = is_type ? nb::borrow(PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(scope.ptr())->tp_dict, name))
                             : nb::object(scope.attr(name));
    if (!raw.is_valid())
        throw std::runtime_error(std::string("no attribute to sign: ") + name);
    if (PyObject_IsInstance(raw.ptr(), reinterpret_cast<PyObject*>(&PyStaticMethod_Type)) == 1)
        raw = raw.attr("__func__");

    const char* paren = std::strchr(text, '(');
    if (paren == nullptr)
        throw std::runtime_error(std::string("malformed text signature: ") + text);
    const bool binds_self = std::strncmp(paren, "($self", 6) == 0;

    PyTypeObject* tp = signed_type(binds_self);
    auto* f = PyObject_New(SignedFunction, tp);
    if (f == nullptr)
        throw nb::python_error();
    Py_INCREF(tp);  // heap-type instances own a reference to their type
    f->func = raw.release().ptr();
    f->name = PyUnicode_FromString(name);
    std::string qualname = name;
    if (is_type)
        qualname = nb::cast<std::string>(scope.attr("__name__")) + "." + name;
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = PyUnicode_FromString("quor_py");
    f->text_sig = PyUnicode_FromString(paren);
    f->doc = PyUnicode_FromString(text);
    f->stub_sig = nullptr;
    if (!typed.empty())
        f->stub_sig = Py_BuildValue("((sOO))", typed.c_str(), Py_None, Py_None);
    f->binds_self = binds_self ? 1 : 0;
    f->vectorcall = signed_vectorcall;
    nb::object wrapper = nb::steal(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->module || !f->text_sig || !f->doc || (!typed.empty() && !f->stub_sig))
        throw nb::python_error();

    if (is_type) {
        nb::object value = wrapper;
        if (!binds_self)
            value = nb::steal(PyStaticMethod_New(wrapper.ptr()));
        if (PyObject_SetAttrString(scope.ptr(), name, value.ptr()) != 0)
            throw nb::python_error();
    } else {
        scope.attr(name) = wrapper;
    }
}

void set_constructor_signature(nb::handle type, const char* text, const std::string& typed) {
    const char* paren = std::strchr(text, '(');
    if (paren == nullptr)
        throw std::runtime_error(std::string("malformed text signature: ") + text);
    const std::string args(paren + 1);
    const std::string init = std::string("__init__($self") + (args == ")" ? ")" : ", " + args);
    set_text_signature(type, "__init__", init.c_str(), typed);
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    const std::string doc = std::string(text) + "\n--\n\n";
    auto* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
    if (copy == nullptr)
        throw std::bad_alloc();
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    PyObject_Free(const_cast<char*>(tp->tp_doc));
    tp->tp_doc = copy;
    if (PyDict_SetItemString(tp->tp_dict, "__doc__", nb::str("").ptr()) != 0)
        throw nb::python_error();
    PyType_Modified(tp);
}

void refuse_constructor(nb::handle type) {
    // Calling the class runs tp_new and then tp_init; the objects of these classes come only from
    // their factories, which never call tp_init.
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    tp->tp_init = refuse_init;
    // Calls of the type otherwise take the binding layer's own fast path, which answers itself.
    tp->tp_vectorcall = nullptr;
    PyType_Modified(tp);
}

void finish_module(nb::module_& m) {
    nb::list names;
    nb::dict d = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    for (auto [key, value] : d) {
        const std::string name = nb::cast<std::string>(key);
        if (!name.empty() && name[0] == '_')
            continue;
        names.append(key);
    }
    m.attr("__all__") = names;
}

}  // namespace quor_py
