#pragma once
// The frame of the tool functions: one template per calling form, fed by the rows of the table in
// tool_functions.cpp. A row names the function, its parameter list and the operation it calls;
// the template converts the arguments by the operation's C++ parameter types, calls it, and
// shapes the result:
//
//   exit_code<Op>  Op returns a pair (exit code, nlohmann::json); Python gets (int, document).
//                  Bad requests are reported in the document and never raise.
//   streamed<Op>   exit_code for a tool whose last parameter is stream_ndjson: the function also
//                  takes the keyword-only verbose=False, and verbose=True shows the tool's
//                  progress events as they come (run/progress.hpp), whatever stream_ndjson says.
//   document<Op>   Op returns nlohmann::json and cannot fail; Python gets the document.
//   fallible<Op>   Op returns nlohmann::json or throws; the exception becomes RuntimeError whose
//                  message is its what() text, nothing added.
//   schema<Op>     Op returns the JSON text of a schema or throws (as fallible); Python gets what
//                  json.loads makes of the text, so the dict keeps the text's key order.
//   plain<Op>      Op converts its own result (a nanobind object, or void for None); its errors
//                  take the module's usual translation.
//   registered_by<Define>  Define adds the function itself (array functions with their own
//                  casters); the row gives its place and text signature.
//
// Every call runs on the caller's thread and holds the interpreter lock from entry to return,
// through long builds and packings too: nothing here releases it or starts a thread.
//
// Argument conversion happens for every parameter before the operation runs. Parameters bind by
// position or keyword in the row's order; defaults come from the row's parameter list. By C++
// parameter type:
//   std::string_view / std::string           str only (UTF-8, borrowed for string_view)
//   std::optional<std::string[_view]>        str, or None (the row's default must be None)
//   bool                                     bool or a NumPy boolean scalar; never an int
//   float / double                           a real number (int and float alike)
//   nanobind::handle                         any object but None
//   std::optional<std::vector<double>>       a sequence of numbers, or None; a str is refused
//   std::optional<std::vector<std::string>>  a sequence of str, or None; a str is refused
// Anything else raises TypeError naming the function and the parameter. None is accepted only
// by the optional types, and a parameter of such a type must default to None.
#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bindings.hpp"
#include "run/progress.hpp"
#include "tools/py_json.hpp"

namespace quor_py::tools {

struct Row;
using AddRow = void (*)(nanobind::module_& m, const Row& row);

// One line of the table: the function's name, its parameter list as Python shows it
// ("(json, stream_ndjson=False)"), and the form template instantiated on its operation.
struct Row {
    const char* name;
    const char* params;
    AddRow add;
};

// A row's parameter list, parsed once at registration and kept for the life of the process.
struct Signature {
    std::string name;
    std::string text;  // "name(params)": the text signature
    std::vector<std::string> params;
    std::vector<PyObject*> defaults;  // per parameter; nullptr when required (owned forever)
};

// What a converter tells the registration about its parameter.
struct ParamKind {
    const char* stub;   // the type as the generated stubs show it
    bool takes_none;    // only an optional type accepts None, and it must default to None
};

// Parses the row's parameters and checks them against the operation's: their count, and None
// defaults exactly on the optional types. Returns the stored signature; `stub` receives the
// stub line ("def name(p: type = default, ...) -> ret"). A mismatch is a programming error of the
// table and fails the import.
const Signature& row_signature(const Row& row, const std::vector<ParamKind>& kinds, const char* returns,
                               std::string& stub);

// Binds a call's arguments to the signature's parameters, defaults filled in: slots[i] is a
// borrowed reference. Raises TypeError for a missing, unknown, repeated or surplus argument.
void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Defines `fn` under the row's name with the stub line, then gives it the row's text signature.
template <class Fn>
void define_row(nanobind::module_& m, const Row& row, const Signature& sig, const std::string& stub, Fn&& fn) {
    m.def(row.name, std::forward<Fn>(fn), nanobind::sig(stub.c_str()));
    set_text_signature(m, row.name, sig.text.c_str());
}

[[noreturn]] void wrong_type(const Signature& sig, std::size_t index, const char* expected, PyObject* value,
                             const char* note = nullptr);
// The UTF-8 text of a str, borrowed from it; the host's encoding error for a lone surrogate.
std::string_view utf8_text(PyObject* str);
bool is_numpy_bool(PyObject* value);
std::vector<double> real_list(const Signature& sig, std::size_t index, PyObject* value);
std::vector<std::string> text_list(const Signature& sig, std::size_t index, PyObject* value);

// ---- converters, chosen by the operation's parameter type ----

template <class T>
struct Arg {
    static_assert(sizeof(T) == 0, "no argument converter for this parameter type");
};

template <>
struct Arg<std::string_view> {
    static constexpr ParamKind kind{"str", false};
    static std::string_view from(const Signature& sig, std::size_t i, PyObject* v) {
        if (!PyUnicode_Check(v)) wrong_type(sig, i, "str", v);
        return utf8_text(v);
    }
};

template <>
struct Arg<std::string> {
    static constexpr ParamKind kind{"str", false};
    static std::string from(const Signature& sig, std::size_t i, PyObject* v) {
        return std::string(Arg<std::string_view>::from(sig, i, v));
    }
};

template <class S>
struct OptionalText {
    static constexpr ParamKind kind{"str | None", true};
    static std::optional<S> from(const Signature& sig, std::size_t i, PyObject* v) {
        if (v == Py_None) return std::nullopt;
        if (!PyUnicode_Check(v)) wrong_type(sig, i, "str or None", v);
        return S(utf8_text(v));
    }
};
template <>
struct Arg<std::optional<std::string_view>> : OptionalText<std::string_view> {};
template <>
struct Arg<std::optional<std::string>> : OptionalText<std::string> {};

template <>
struct Arg<bool> {
    static constexpr ParamKind kind{"bool", false};
    static bool from(const Signature& sig, std::size_t i, PyObject* v) {
        if (v == Py_True) return true;
        if (v == Py_False) return false;
        if (!is_numpy_bool(v)) wrong_type(sig, i, "bool", v);
        const int truth = PyObject_IsTrue(v);
        if (truth < 0) throw nanobind::python_error();
        return truth == 1;
    }
};

template <class Real>
struct RealArg {
    static constexpr ParamKind kind{"float", false};
    static Real from(const Signature& sig, std::size_t i, PyObject* v) {
        if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v)) wrong_type(sig, i, "a real number", v);
        const double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            wrong_type(sig, i, "a real number", v);
        }
        return static_cast<Real>(d);
    }
};
template <>
struct Arg<float> : RealArg<float> {};
template <>
struct Arg<double> : RealArg<double> {};

template <>
struct Arg<nanobind::handle> {
    static constexpr ParamKind kind{"object", false};
    static nanobind::handle from(const Signature& sig, std::size_t i, PyObject* v) {
        if (v == Py_None) wrong_type(sig, i, "an object other than None", v);
        return nanobind::handle(v);
    }
};

template <>
struct Arg<std::optional<std::vector<double>>> {
    static constexpr ParamKind kind{"collections.abc.Sequence[float] | None", true};
    static std::optional<std::vector<double>> from(const Signature& sig, std::size_t i, PyObject* v) {
        if (v == Py_None) return std::nullopt;
        return real_list(sig, i, v);
    }
};

template <>
struct Arg<std::optional<std::vector<std::string>>> {
    static constexpr ParamKind kind{"collections.abc.Sequence[str] | None", true};
    static std::optional<std::vector<std::string>> from(const Signature& sig, std::size_t i, PyObject* v) {
        if (v == Py_None) return std::nullopt;
        return text_list(sig, i, v);
    }
};

// ---- forms ----

template <class F>
struct Operation;
template <class R, class... A>
struct Operation<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct Operation<R (*)(A...) noexcept> : Operation<R (*)(A...)> {};

template <auto Op>
using OpArgs = typename Operation<decltype(Op)>::Args;

template <auto Op, std::size_t... I>
std::vector<ParamKind> param_kinds(std::index_sequence<I...>) {
    return {Arg<std::tuple_element_t<I, OpArgs<Op>>>::kind...};
}

// All arguments converted, left to right, before the operation runs.
template <auto Op, std::size_t... I>
auto convert_arguments(const Signature& sig, PyObject* const* slots, std::index_sequence<I...>) {
    return std::tuple<std::tuple_element_t<I, OpArgs<Op>>...>{
        Arg<std::tuple_element_t<I, OpArgs<Op>>>::from(sig, I, slots[I])...};
}

// Calls the operation with its error mapped to RuntimeError carrying the error's text.
template <auto Op, class Tuple>
auto call_fallible(Tuple& args) {
    try {
        return std::apply(Op, std::move(args));
    } catch (const nanobind::python_error&) {
        throw;
    } catch (const nanobind::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        throw nanobind::builtin_exception(nanobind::exception_type::runtime_error, e.what());
    }
}

enum class Form { exit_code, document, fallible, schema, plain };

template <Form F, auto Op>
nanobind::object finish_call(auto&& args) {
    using R = typename Operation<decltype(Op)>::Result;
    if constexpr (F == Form::exit_code) {
        auto result = std::apply(Op, std::move(args));
        auto& [code, document] = result;
        const auto exit_code = static_cast<std::int32_t>(code);
        nanobind::object py = json_value_to_py(document);
        return nanobind::make_tuple(exit_code, py);
    } else if constexpr (F == Form::document) {
        return json_value_to_py(std::apply(Op, std::move(args)));
    } else if constexpr (F == Form::fallible) {
        return json_value_to_py(call_fallible<Op>(args));
    } else if constexpr (F == Form::schema) {
        return json_string_to_py(std::string(call_fallible<Op>(args)));
    } else if constexpr (std::is_void_v<R>) {
        std::apply(Op, std::move(args));
        return nanobind::none();
    } else {
        return nanobind::cast(std::apply(Op, std::move(args)));
    }
}

template <Form F, auto Op>
constexpr const char* stub_return() {
    using R = typename Operation<decltype(Op)>::Result;
    if constexpr (F == Form::exit_code) return "tuple[int, typing.Any]";
    else if constexpr (F != Form::plain) return "typing.Any";
    else if constexpr (std::is_void_v<R>) return "None";
    else if constexpr (std::is_same_v<R, nanobind::dict>) return "dict";
    else return "typing.Any";
}

template <Form F, auto Op>
void add_row(nanobind::module_& m, const Row& row) {
    constexpr std::size_t n = Operation<decltype(Op)>::arity;
    std::string stub;
    const Signature& sig = row_signature(row, param_kinds<Op>(std::make_index_sequence<n>{}),
                                         stub_return<F, Op>(), stub);
    const Signature* s = &sig;
    define_row(m, row, sig, stub, [s](nanobind::args args, nanobind::kwargs kwargs) -> nanobind::object {
        PyObject* slots[n + 1] = {};
        bind_arguments(*s, args.ptr(), kwargs.ptr(), slots);
        auto converted = convert_arguments<Op>(*s, slots, std::make_index_sequence<n>{});
        return finish_call<F, Op>(converted);
    });
}

// A streamed row: `verbose` taken out of the keywords first, then the row's own parameters. With
// the display on, the tool emits its events (stream_ndjson on) and the display hears them; they
// reach standard error only when the caller asked for them.
template <auto Op>
void add_streamed_row(nanobind::module_& m, const Row& row) {
    constexpr std::size_t n = Operation<decltype(Op)>::arity;
    static_assert(n > 0 && std::is_same_v<std::tuple_element_t<n - 1, OpArgs<Op>>, bool>,
                  "a streamed tool's last parameter is stream_ndjson");
    std::string stub;
    const Signature& sig = row_signature(row, param_kinds<Op>(std::make_index_sequence<n>{}),
                                         stub_return<Form::exit_code, Op>(), stub);
    stub.insert(stub.rfind(") -> "), ", *, verbose: bool = False");
    auto* text = new std::string(sig.text);
    text->insert(text->rfind(')'), ", *, verbose=False");
    const Signature* s = &sig;
    m.def(row.name, [s](nanobind::args args, nanobind::kwargs kwargs) -> nanobind::object {
        const VerboseArg verbose = take_verbose(kwargs);
        PyObject* slots[n + 1] = {};
        bind_arguments(*s, args.ptr(), verbose.kwargs.ptr(), slots);
        auto converted = convert_arguments<Op>(*s, slots, std::make_index_sequence<n>{});
        if (!verbose.on) return finish_call<Form::exit_code, Op>(converted);
        bool& stream = std::get<n - 1>(converted);
        EventDisplay display(s->name, stream);
        stream = true;
        nanobind::object out = finish_call<Form::exit_code, Op>(converted);
        display.finish();
        return out;
    }, nanobind::sig(stub.c_str()));
    set_text_signature(m, row.name, text->c_str());
}

template <auto Op>
inline constexpr AddRow exit_code = &add_row<Form::exit_code, Op>;
template <auto Op>
inline constexpr AddRow streamed = &add_streamed_row<Op>;
template <auto Op>
inline constexpr AddRow document = &add_row<Form::document, Op>;
template <auto Op>
inline constexpr AddRow fallible = &add_row<Form::fallible, Op>;
template <auto Op>
inline constexpr AddRow schema = &add_row<Form::schema, Op>;
template <auto Op>
inline constexpr AddRow plain = &add_row<Form::plain, Op>;

template <void (*Define)(nanobind::module_&)>
void add_registered(nanobind::module_& m, const Row& row) {
    Define(m);
    set_text_signature(m, row.name, (std::string(row.name) + row.params).c_str());
}
template <void (*Define)(nanobind::module_&)>
inline constexpr AddRow registered_by = &add_registered<Define>;

}  // namespace quor_py::tools
