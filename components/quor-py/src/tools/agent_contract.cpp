// The twelve analysis-contract functions (vorn_md_agent_...): argument conversion with errors that
// name the argument, JSON text arguments read once, and every answer document handed back through
// Python's json module.
#include <nanobind/nanobind.h>

#include <quor_py/contract/catalog.hpp>
#include <quor_py/contract/operations.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/py_convert.hpp"
#include "core/bindings.hpp"
#include "tools/py_json.hpp"

namespace nb = nanobind;
namespace contract = quor_py::contract;

namespace quor_py::agent {
namespace {

// Each exposed function takes raw `nb::handle` arguments, so the helpers here, not nanobind's own
// casters, decide what is accepted and word the refusal. A call runs one way: the helpers turn
// handles into owned C++ values, JSON text goes through `contract::parse_json_argument`, a
// `contract::` function computes a JSON value, and `json_value_to_py` returns it as Python
// objects. No state is kept between calls. `register_bindings` ties these pieces to Python names
// and then attaches the text signatures.
[[noreturn]] void argument_error(const char* name, const std::string& reason) {
    throw nb::type_error((std::string("argument '") + name + "': " + reason).c_str());
}

// For a static extension type `tp_name` holds the dotted name, while a class defined in Python
// gives its bare name. `bool_argument` relies on the dotted form to recognise NumPy's scalar.
std::string python_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Accepts str and its subclasses only; bytes, paths and None are refused by name. The result is a
// copy, so it stays valid whatever happens to the Python object.
std::string text_argument(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr()))
        argument_error(name, "'" + python_type_name(value) + "' object cannot be converted to 'str'");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // A str holding a lone surrogate has no UTF-8 form: Python has already set its encoding error,
    // which is passed on as it is.
    if (data == nullptr) throw nb::python_error();
    // The explicit size keeps embedded NUL characters, where a plain C string would stop at the
    // first one.
    return std::string(data, static_cast<std::size_t>(size));
}

// None and "" stay distinct: None gives an empty optional, "" an optional holding an empty string.
std::optional<std::string> optional_text_argument(nb::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return text_argument(value, name);
}

// A Python bool, or a NumPy boolean scalar by its truth value; integers are refused.
bool bool_argument(nb::handle value, const char* name) {
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    const std::string type = python_type_name(value);
    // Comparing the type's name avoids any dependency on NumPy. Both spellings are needed because
    // NumPy 2 renamed the scalar from `numpy.bool_` to `numpy.bool`.
    if (type == "numpy.bool_" || type == "numpy.bool") {
        const int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0) throw nb::python_error();
        return truth == 1;
    }
    // For example, passing 1 as `strict` ends here with "argument 'strict': 'int' object cannot be
    // converted to 'bool'".
    argument_error(name, "'" + python_type_name(value) + "' object cannot be converted to 'bool'");
}

// None, or a sequence of str (a single str is not a list of texts).
std::vector<std::string> text_list_argument(nb::handle value, const char* name) {
    std::vector<std::string> out;
    // None and an empty sequence both give an empty vector, so the callee cannot tell them apart.
    if (value.is_none()) return out;
    // This has to come before the sequence test: a str is itself a sequence, and "abc" would
    // otherwise be read as the three texts "a", "b" and "c".
    if (PyUnicode_Check(value.ptr())) argument_error(name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(value.ptr()))
        argument_error(name, "'" + python_type_name(value) + "' object cannot be converted to 'Sequence'");
    const Py_ssize_t n = PySequence_Size(value.ptr());
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        // An item that is not a str is reported under the name of the whole argument, without its
        // position.
        out.push_back(text_argument(item, name));
    }
    return out;
}

// An int, or an object that converts itself to one, within the unsigned 64-bit range; the host's
// OverflowError otherwise.
std::uint64_t count_argument(nb::handle value, const char* name) {
    // Only objects with `__index__` pass, so 5 is taken and 5.0 is refused instead of being
    // truncated.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        argument_error(name, "'" + python_type_name(value) + "' object cannot be interpreted as an integer");
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
    // The error marker is also a legal value: 18446744073709551615 converts to the same bits as
    // -1. Only a pending Python error tells the two apart; both -1 and 2**64 set one.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// A validating function of one JSON text argument.
template <nlohmann::json (*Validate)(const nlohmann::json&, const vorn_common::NumberTexts&)>
nb::object validate_text(nb::handle json) {
    // The same `texts` object goes to the parse and then to `Validate`, so the two calls must stay
    // in this order and share it.
    vorn_common::NumberTexts texts;
    const nlohmann::json payload = contract::parse_json_argument(text_argument(json, "json"), texts);
    return json_value_to_py(Validate(payload, texts));
}

}  // namespace

// Every parameter is marked `.none()` so that None reaches the helpers. Without it nanobind would
// reject None itself with its general overload message, and the error would no longer name the
// argument.
void register_bindings(nb::module_& m) {
    m.def("vorn_md_agent_contract_catalog", [] { return json_value_to_py(contract::vorn_md_catalog_value()); });
    m.def(
        "vorn_md_agent_plan_schema",
        [](nb::handle name) { return json_value_to_py(contract::vorn_md_plan_schema_value(text_argument(name, "name"))); },
        nb::arg("name").none());
    m.def("vorn_md_agent_capabilities", [] { return json_value_to_py(contract::vorn_md_capabilities_value()); });
    m.def(
        "vorn_md_agent_generate_template",
        [](nb::handle analysis_name, nb::handle fill_defaults) {
            return json_value_to_py(contract::vorn_md_generate_template_value(
                text_argument(analysis_name, "analysis_name"), bool_argument(fill_defaults, "fill_defaults")));
        },
        nb::arg("analysis_name").none(), nb::arg("fill_defaults").none() = false);
    m.def(
        "vorn_md_agent_normalize_request",
        [](nb::handle json, nb::handle strip_unknown) {
            // Both arguments are converted into locals before the parse, which fixes the order of
            // errors: a wrong `json` type first, then a wrong `strip_unknown`, and malformed JSON
            // last.
            const std::string text = text_argument(json, "json");
            const bool strip = bool_argument(strip_unknown, "strip_unknown");
            vorn_common::NumberTexts texts;
            nlohmann::json payload = contract::parse_json_argument(text, texts);
            return json_value_to_py(contract::vorn_md_normalize_request_value(std::move(payload), strip, texts));
        },
        nb::arg("json").none(), nb::arg("strip_unknown").none() = false);
    m.def(
        "vorn_md_agent_validate_request",
        [](nb::handle json, nb::handle strict, nb::handle check_selections) {
            const std::string text = text_argument(json, "json");
            const bool strict_flag = bool_argument(strict, "strict");
            const bool check = bool_argument(check_selections, "check_selections");
            vorn_common::NumberTexts texts;
            nlohmann::json payload = contract::parse_json_argument(text, texts);
            return json_value_to_py(contract::vorn_md_validate_request_value(std::move(payload), strict_flag, check, texts));
        },
        nb::arg("json").none(), nb::arg("strict").none() = false, nb::arg("check_selections").none() = false);
    m.def(
        "vorn_md_agent_schema",
        [](nb::handle kind) { return json_value_to_py(contract::vorn_md_schema_value(text_argument(kind, "kind"))); },
        nb::arg("kind").none() = "request");
    m.def("vorn_md_agent_validate_result", &validate_text<contract::vorn_md_validate_result_value>, nb::arg("json").none());
    m.def("vorn_md_agent_validate_event", &validate_text<contract::vorn_md_validate_event_value>, nb::arg("json").none());
    m.def(
        "vorn_md_agent_render_plots",
        [](nb::handle json, nb::handle out_dir) {
            const std::string text = text_argument(json, "json");
            // `out_dir` is converted ahead of the JSON parse, so a wrong type there is reported
            // even when the JSON text is malformed too.
            const auto directory = file_path(optional_text_argument(out_dir, "out_dir"), "out_dir");
            return json_value_to_py(contract::vorn_md_render_plots_value(contract::parse_json_argument(text), directory));
        },
        nb::arg("json").none(), nb::arg("out_dir").none() = nb::none());
    m.def(
        "vorn_md_agent_lint_selection",
        [](nb::handle expr, nb::handle field_type, nb::handle system_path) {
            const std::string expression = text_argument(expr, "expr");
            const std::string type = text_argument(field_type, "field_type");
            const auto path = file_path(optional_text_argument(system_path, "system_path"), "system_path");
            return json_value_to_py(contract::vorn_md_lint_selection_value(expression, type, path));
        },
        nb::arg("expr").none(), nb::arg("field_type").none() = "selection", nb::arg("system_path").none() = nb::none());
    m.def(
        "vorn_md_agent_suggest_analyses",
        [](nb::handle goal, nb::handle provided_fields, nb::handle top_n) {
            const std::string text = text_argument(goal, "goal");
            const auto provided = text_list_argument(provided_fields, "provided_fields");
            // The default 5 takes the same path as a caller's value. An explicit None does not
            // select the default: it fails in `count_argument` as 'NoneType'.
            const std::uint64_t count = count_argument(top_n, "top_n");
            return json_value_to_py(contract::vorn_md_suggest_analyses_value(text, provided, count));
        },
        nb::arg("goal").none(), nb::arg("provided_fields").none() = nb::none(), nb::arg("top_n").none() = 5);

    // These rows repeat by hand the names, parameter order and defaults given to `m.def` above, in
    // Python spelling (`False`, `None`). A changed default or a new parameter has to be edited in
    // both places.
    static constexpr const char* signatures[][2] = {
        {"vorn_md_agent_contract_catalog", "vorn_md_agent_contract_catalog()"},
        {"vorn_md_agent_plan_schema", "vorn_md_agent_plan_schema(name)"},
        {"vorn_md_agent_capabilities", "vorn_md_agent_capabilities()"},
        {"vorn_md_agent_generate_template", "vorn_md_agent_generate_template(analysis_name, fill_defaults=False)"},
        {"vorn_md_agent_normalize_request", "vorn_md_agent_normalize_request(json, strip_unknown=False)"},
        {"vorn_md_agent_validate_request", "vorn_md_agent_validate_request(json, strict=False, check_selections=False)"},
        {"vorn_md_agent_schema", "vorn_md_agent_schema(kind=\"request\")"},
        {"vorn_md_agent_validate_result", "vorn_md_agent_validate_result(json)"},
        {"vorn_md_agent_validate_event", "vorn_md_agent_validate_event(json)"},
        {"vorn_md_agent_render_plots", "vorn_md_agent_render_plots(json, out_dir=None)"},
        {"vorn_md_agent_lint_selection", "vorn_md_agent_lint_selection(expr, field_type=\"selection\", system_path=None)"},
        {"vorn_md_agent_suggest_analyses", "vorn_md_agent_suggest_analyses(goal, provided_fields=None, top_n=5)"},
    };
    for (const auto& [name, signature] : signatures) set_text_signature(m, name, signature);
}

}  // namespace quor_py::agent
