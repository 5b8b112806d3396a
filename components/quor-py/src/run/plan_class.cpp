// The shared pieces of the plan classes: call matching against a text signature, the argument
// conversions with their errors, the option texts and the trajectory result dictionary.
#include "run/plan_class.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "run/py_arrays.hpp"
#include "core/transform_chain.hpp"
#include "quor_core/error.hpp"
#include "quor_io/reader.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace nb = nanobind;

namespace quor_py::plan_class {

// ---- atoms named by the arguments ------------------------------------------------------------------

void add_atoms(AtomLists& out, std::vector<std::uint32_t> indices) {
    // Empty lists are left out, so the lists added here point to at least one index.
    if (!indices.empty())
        out.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(indices)));
}

void add_atoms(AtomLists& out, const quor_core::Selection& selection) {
    // The selection's own index list is shared, not copied. The pointer is tested first because a
    // selection may carry no list.
    if (selection.indices && !selection.indices->empty())
        out.push_back(selection.indices);
}

// Joins the lists in the order they were added and keeps repeats: {3, 1} and {1, 2} give 3, 1, 1,
// 2.
std::vector<std::uint32_t> all_atoms(const AtomLists& lists) {
    std::vector<std::uint32_t> out;
    for (const auto& list : lists)
        out.insert(out.end(), list->begin(), list->end());
    return out;
}

void check_atoms(const AtomLists& lists, PyTrajectory& traj, const quor_core::System& system) {
    const std::size_t n = traj.base().n_atoms();
    // The indices are checked only when trajectory and system agree on the number of atoms. With
    // differing counts the function returns without raising, so returning is no proof that the
    // indices are in range.
    if (n != system.n_atoms())
        return;
    for (const auto& list : lists)
        quor_io::validate_selection(*list, n);
}

// ---- call matching --------------------------------------------------------------------------------

namespace {

// Strips spaces only, not tabs or line breaks. A text of spaces alone has no first non-space
// character and gives an empty string.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The parameter texts of "(a, b=(1, 2), c=\"x, y\")", split at top-level commas.
std::vector<std::string> split_parameters(const std::string& inner) {
    std::vector<std::string> out;
    std::string cur;
    // Counts open round and square brackets together, so the comma inside a default such as (1, 2)
    // does not end the parameter.
    int depth = 0;
    char quote = 0;
    for (char c : inner) {
        // Inside a quoted text brackets and commas are ordinary characters, and only the mark that
        // opened it closes it. Escapes are not interpreted, so a default must not contain an
        // escaped quote.
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last parameter has no comma after it and is added here. An empty list or a trailing
    // comma leaves only blanks, which add nothing.
    if (!trim(cur).empty())
        out.push_back(trim(cur));
    return out;
}

// Joins names as Python's own messages do: 'a' and 'b' for two, 'a', 'b', and 'c' for three.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& text) { throw nb::type_error(text.c_str()); }

// An error's text; a Python exception's as "Type: message", without its traceback.
std::string error_text(const std::exception& e) {
    if (const auto* py = dynamic_cast<const nb::python_error*>(&e))
        return nb::cast<std::string>(nb::handle(py->type()).attr("__name__")) + ": " +
               nb::cast<std::string>(nb::str(py->value()));
    return e.what();
}

}  // namespace

// Turns a text signature into parallel lists of names and defaults, which match_call fills by
// index. Faults in the text are reported as std::logic_error because they lie in the class's
// declaration and not in a user's call.
CallShape parse_call_shape(const std::string& owner, const char* method, const char* text) {
    CallShape shape;
    shape.full_name = owner + "." + method + "()";
    std::string inner(text);
    // Takes the first opening and the last closing parenthesis, since defaults may hold
    // parentheses of their own. The text must contain both.
    const auto open = inner.find('(');
    const auto close = inner.rfind(')');
    inner = inner.substr(open + 1, close - open - 1);
    // literal_eval builds numbers, texts, tuples, None and the like but evaluates no names or
    // calls, so a default has to be a plain literal.
    nb::object literal_eval = nb::module_::import_("ast").attr("literal_eval");
    for (const std::string& param : split_parameters(inner)) {
        // The self placeholder is not counted as a parameter, so the tuple later given to
        // match_call must not contain the instance either.
        if (param == "$self")
            continue;
        // Only the first equals sign separates name and default; later ones belong to the default.
        // Without one, the whole text is the name.
        const auto eq = param.find('=');
        const std::string name = trim(param.substr(0, eq));
        if (std::find(shape.names.begin(), shape.names.end(), name) != shape.names.end())
            throw std::logic_error(shape.full_name + ": two parameters are named '" + name + "'");
        shape.names.push_back(name);
        if (eq == std::string::npos) {
            // An object holding nothing marks a required parameter and keeps defaults aligned with
            // names. A default of None is a valid object and so stays distinct from it.
            shape.defaults.emplace_back();
            continue;
        }
        const std::string text = trim(param.substr(eq + 1));
        try {
            shape.defaults.push_back(literal_eval(nb::str(text.c_str())));
        } catch (const nb::python_error& e) {
            throw std::logic_error(shape.full_name + ": the default of parameter '" + name + "', " + text +
                                   ", is not a Python literal: " + error_text(e));
        }
    }
    return shape;
}

// Reports a default that is a proper literal but that the parameter's own conversion rejected,
// showing its repr and the conversion's error.
void refused_default(const std::string& owner, const CallShape& shape, std::size_t index, const std::exception& e) {
    throw std::logic_error(owner + ": the default of parameter '" + shape.names[index] + "', " +
                           nb::cast<std::string>(nb::repr(shape.defaults[index])) +
                           ", is not a value the parameter takes: " + error_text(e));
}

// Binds arguments by Python's rules and returns one handle per parameter in signature order,
// whichever way each was passed. The handles own nothing: args, kwargs and shape must outlive the
// result.
std::vector<nb::handle> match_call(const CallShape& shape, nb::handle args, nb::handle kwargs) {
    const std::size_t n = shape.names.size();
    std::vector<nb::handle> values(n);
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (static_cast<std::size_t>(given) > n) {
        // Required parameters are those without a default. For (a, b=1) called with three
        // positional values, the message says "takes from 1 to 2 positional arguments but 3 were
        // given".
        const std::size_t required = static_cast<std::size_t>(
            std::count_if(shape.defaults.begin(), shape.defaults.end(), [](const nb::object& d) { return !d.is_valid(); }));
        const std::string was = given == 1 ? "was" : "were";
        if (required == n)
            type_error(shape.full_name + " takes " + std::to_string(n) + " positional arguments but " +
                       std::to_string(given) + " " + was + " given");
        type_error(shape.full_name + " takes from " + std::to_string(required) + " to " + std::to_string(n) +
                   " positional arguments but " + std::to_string(given) + " " + was + " given");
    }
    for (Py_ssize_t i = 0; i < given; ++i)
        values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args.ptr(), i);
    // A call without keywords may arrive as a null handle or as None; PyDict_Next needs a real
    // dictionary.
    if (kwargs.is_valid() && !kwargs.is_none()) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            Py_ssize_t len = 0;
            const char* k = PyUnicode_AsUTF8AndSize(key, &len);
            // The conversion has already set the Python error, for example for a name that cannot
            // be encoded as UTF-8, and python_error carries it on.
            if (k == nullptr)
                throw nb::python_error();
            const std::string_view name(k, static_cast<std::size_t>(len));
            const auto it = std::find(shape.names.begin(), shape.names.end(), name);
            if (it == shape.names.end())
                type_error(shape.full_name + " got an unexpected keyword argument '" + std::string(name) + "'");
            const std::size_t idx = static_cast<std::size_t>(it - shape.names.begin());
            // Keys in a dictionary are distinct, so a slot that is already filled was filled by a
            // positional argument.
            if (values[idx].is_valid())
                type_error(shape.full_name + " got multiple values for argument '" + std::string(name) + "'");
            values[idx] = value;
        }
    }
    // Missing names are gathered before anything is raised, so one error lists them all.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n; ++i) {
        // An explicit None is a valid handle and counts as given; the default goes only into slots
        // nobody filled.
        if (values[i].is_valid())
            continue;
        if (shape.defaults[i].is_valid())
            values[i] = shape.defaults[i];
        else
            missing.push_back(shape.names[i]);
    }
    if (!missing.empty())
        type_error(shape.full_name + " missing " + std::to_string(missing.size()) + " required positional " +
                   (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    return values;
}

// ---- argument conversions -------------------------------------------------------------------------

void argument_error(const char* name, const std::string& reason) {
    type_error(std::string("argument '") + name + "': " + reason);
}

// For an integer passed as device the message reads: argument 'device': 'int' object cannot be
// converted to 'str'.
void conversion_error(const char* name, nb::handle value, const char* kind) {
    argument_error(name, std::string("'") + Py_TYPE(value.ptr())->tp_name + "' object cannot be converted to '" +
                             kind + "'");
}

namespace {

// Re-raises a pending TypeError as "argument '{name}': {message}"; other errors pass unchanged.
[[noreturn]] void raise_pending(const char* name) {
    // Must be called with a Python error pending. Constructing python_error takes that error out
    // of the interpreter, so the new TypeError is not thrown while the old one is still set.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        nb::python_error err;
        argument_error(name, nb::cast<std::string>(nb::str(err.value())));
    }
    throw nb::python_error();
}

}  // namespace

quor_core::Selection selection_arg(nb::handle value, const char* name) {
    PySelection* sel = nullptr;
    // nanobind casts None to a null pointer and reports success, so the pointer is tested as well;
    // without that, None would be dereferenced below.
    if (!nb::try_cast<PySelection*>(value, sel) || sel == nullptr)
        conversion_error(name, value, "PySelection");
    return quor_core::Selection{sel->selection.expr, sel->selection.indices};
}

// Refuses an empty selection. The expression "__indices__" marks one made from an index list, and
// an empty one of that sort is let through when explicit_none is set; an expression that matches
// no atom is refused either way.
void require_atoms(const quor_core::Selection& selection, const char* name, bool explicit_none) {
    if (selection.size() != 0)
        return;
    const bool indices = selection.expr == "__indices__";
    if (indices && explicit_none)
        return;
    throw quor_core::TrajError::mismatch(indices ? "empty selection: " + std::string(name) + " holds no atom index"
                                                 : "empty selection: " + std::string(name) + " '" + selection.expr +
                                                       "' matches no atom");
}

// The overload for bare index lists. Several converters below pass it an empty vector on purpose,
// to raise this same message for an empty argument.
void require_atoms(const std::vector<std::uint32_t>& indices, const char* name) {
    if (indices.empty())
        throw quor_core::TrajError::mismatch("empty selection: " + std::string(name) + " holds no atom index");
}

bool flag_arg(nb::handle value, const char* name) {
    // Integers are not taken as flags: 0 and 1 are refused, so a number put in the wrong position
    // is reported instead of being read as true or false.
    if (PyBool_Check(value.ptr()))
        return value.ptr() == Py_True;
    const char* type = Py_TYPE(value.ptr())->tp_name;
    // numpy's boolean is not a subclass of Python's bool, and its type name differs between numpy
    // versions. Comparing names accepts both.
    if (std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0) {
        const int truth = PyObject_IsTrue(value.ptr());
        if (truth < 0)
            throw nb::python_error();
        return truth == 1;
    }
    conversion_error(name, value, "bool");
}

std::string text_arg(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr()))
        conversion_error(name, value, "str");
    // The length is taken along with the data, so a text with an embedded null character is kept
    // whole.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr)
        throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

double real_arg(nb::handle value, const char* name) {
    const double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal value and the error marker, so the pending error decides. NaN and
    // infinity pass; a caller that needs a finite number must test for it.
    if (v == -1.0 && PyErr_Occurred())
        raise_pending(name);
    return v;
}

std::uint64_t unsigned_arg(nb::handle value, const char* name, std::uint64_t max) {
    // Floats are refused even when whole, so 3.0 is not taken as 3. PyNumber_Index then accepts
    // anything with an integer index, numpy integers included.
    if (PyFloat_Check(value.ptr()))
        argument_error(name, "'float' object cannot be interpreted as an integer");
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr)
        raise_pending(name);
    // Takes ownership of the new reference at once, so it is released on the throwing paths too.
    nb::object owned = nb::steal(index);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw nb::python_error();  // OverflowError: negative or too large
    // Catches values that fit 64 bits but not the target type: with a max of 4294967295,
    // 4294967296 raises OverflowError here instead of wrapping to 0 in the caller's cast.
    if (v > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw nb::python_error();
    }
    return v;
}

// A list of the right length is still refused. The wrong type raises TypeError, the wrong length
// ValueError.
void require_tuple(nb::handle value, const char* name, std::size_t n) {
    if (!PyTuple_Check(value.ptr()))
        conversion_error(name, value, "tuple");
    const auto len = static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr()));
    if (len != n)
        throw nb::value_error(("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                               std::to_string(len))
                                  .c_str());
}

std::vector<double> real_tuple_arg(nb::handle value, const char* name, std::size_t n) {
    require_tuple(value, name, n);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = real_arg(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)), name);
    return out;
}

nb::object sequence_arg(nb::handle value, const char* name) {
    // A str is itself a sequence, so without this test "abc" would be taken apart into characters.
    if (PyUnicode_Check(value.ptr()))
        argument_error(name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(value.ptr()))
        conversion_error(name, value, "Sequence");
    // Gives back the object itself when it is a list or tuple and otherwise a new list. Callers
    // read its items through a bare pointer, so they must keep the returned object alive while
    // they do.
    PyObject* fast = PySequence_Fast(value.ptr(), "expected a sequence");
    if (fast == nullptr)
        raise_pending(name);
    return nb::steal(fast);
}

std::vector<std::size_t> count_tuple_values(nb::handle value, const char* name, std::size_t n) {
    require_tuple(value, name, n);
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::size_t>(
            unsigned_arg(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)), name, SIZE_MAX));
    return out;
}

namespace {
// Declared ahead of its definition further down because count_list_arg already uses it.
template <class T>
std::vector<T> unsigned_list_arg(nb::handle value, const char* name, std::uint64_t max);
}  // namespace

std::vector<std::size_t> count_list_arg(nb::handle value, const char* name) {
    return unsigned_list_arg<std::size_t>(value, name, SIZE_MAX);
}

std::int64_t signed_arg(nb::handle value, const char* name) {
    if (PyFloat_Check(value.ptr()))
        argument_error(name, "'float' object cannot be interpreted as an integer");
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr)
        raise_pending(name);
    nb::object owned = nb::steal(index);
    const long long v = PyLong_AsLongLong(index);
    // -1 is a legal value here, for instance a frame index counted from the end, so only a pending
    // error makes it a failure.
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

std::vector<std::int64_t> signed_list_arg(nb::handle value, const char* name) {
    nb::object fast = sequence_arg(value, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(signed_arg(items[i], name));
    return out;
}

IndexPairs::IndexPairs(nb::handle h, const char* name) {
    nb::object fast = sequence_arg(h, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    v.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::vector<std::size_t> pair = count_tuple_values(items[i], name, 2);
        v.emplace_back(static_cast<std::uint32_t>(pair[0]), static_cast<std::uint32_t>(pair[1]));
    }
    // An empty list of pairs is refused with the same wording as an empty index list.
    if (v.empty())
        require_atoms(std::vector<std::uint32_t>{}, name);
}

// Flattens the pairs for the atom check, so (0, 5) and (5, 7) become 0, 5, 5, 7; an atom in
// several pairs appears several times.
void IndexPairs::atoms(AtomLists& out) const {
    std::vector<std::uint32_t> flat;
    flat.reserve(2 * v.size());
    for (const auto& [i, j] : v)
        flat.insert(flat.end(), {i, j});
    add_atoms(out, std::move(flat));
}

namespace {

// A sequence (not a text) of integers in 0 ... max.
template <class T>
std::vector<T> unsigned_list_arg(nb::handle value, const char* name, std::uint64_t max) {
    // max must fit T: the cast below narrows without a test of its own and relies on unsigned_arg
    // having refused anything larger. An empty sequence gives an empty vector, and refusing it is
    // left to the caller.
    nb::object fast = sequence_arg(value, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(static_cast<T>(unsigned_arg(items[i], name, max)));
    return out;
}

}  // namespace

std::vector<std::uint32_t> index_list_arg(nb::handle value, const char* name) {
    return unsigned_list_arg<std::uint32_t>(value, name, UINT32_MAX);
}

std::vector<double> real_list_arg(nb::handle value, const char* name) {
    nb::object fast = sequence_arg(value, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(real_arg(items[i], name));
    return out;
}

// Each item must be a tuple of exactly n selections, each with at least one atom. An empty outer
// sequence is accepted and gives no groups.
std::vector<std::vector<quor_core::Selection>> selection_tuples_arg(nb::handle value, const char* name,
                                                                    std::size_t n) {
    nb::object fast = sequence_arg(value, name);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::vector<quor_core::Selection>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item = items[i];
        require_tuple(item, name, n);
        std::vector<quor_core::Selection> group;
        group.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            group.push_back(selection_arg(PyTuple_GET_ITEM(item.ptr(), static_cast<Py_ssize_t>(k)), name));
            require_atoms(group.back(), name);
        }
        out.push_back(std::move(group));
    }
    return out;
}

SelOrSels::SelOrSels(nb::handle h, const char* name) {
    PySelection* one = nullptr;
    // A single selection is tried first and leaves `many` unset. A list holding one selection sets
    // it, so the two spellings stay distinguishable.
    if (nb::try_cast<PySelection*>(h, one) && one != nullptr) {
        v.push_back(selection_arg(h, name));
        require_atoms(v.back(), name);
        return;
    }
    many = true;
    for_each_item(h, name, [&](nb::handle item) {
        v.push_back(selection_arg(item, name));
        require_atoms(v.back(), name);
    });
    if (v.empty())
        throw quor_core::TrajError::mismatch("empty selection list: " + std::string(name) + " names no selection");
}

CountTuple3::CountTuple3(nb::handle h, const char* name) : v(count_tuple_arg<3>(h, name)) {}

IndexLists::IndexLists(nb::handle h, const char* name) {
    nb::object fast = sequence_arg(h, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    v.reserve(static_cast<std::size_t>(n));
    // Both levels are checked: a list without lists is refused here, and an empty inner list in
    // the loop.
    if (n == 0)
        require_atoms(std::vector<std::uint32_t>{}, name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        v.push_back(index_list_arg(items[i], name));
        require_atoms(v.back(), name);
    }
}

Groups4::Groups4(nb::handle h, const char* name) {
    // selection_tuples_arg has made sure that each group has exactly four members, so the fixed
    // indices are in range. The groups are temporaries, which is why their selections can be moved
    // out.
    for (auto& g : selection_tuples_arg(h, name, 4))
        v.push_back({std::move(g[0]), std::move(g[1]), std::move(g[2]), std::move(g[3])});
}

// Unlike IndexLists this accepts an empty outer list and empty inner lists; it converts the
// numbers and leaves their count to the user of the class.
RealLists::RealLists(nb::handle h, const char* name) {
    nb::object fast = sequence_arg(h, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        v.push_back(real_list_arg(items[i], name));
}

VectorCommands::VectorCommands(nb::handle h, const char* name) {
    for_each_item(h, name, [&](nb::handle item) {
        // A command is a tuple in fixed order: first atoms, second atoms, mass weighting, the
        // periodic text and the single flag. The periodic text is only checked to be a str here.
        require_tuple(item, name, 5);
        const auto at = [&](Py_ssize_t k) { return nb::handle(PyTuple_GET_ITEM(item.ptr(), k)); };
        VectorCommand c;
        c.first = index_list_arg(at(0), name);
        c.second = index_list_arg(at(1), name);
        c.mass_weighted = flag_arg(at(2), name);
        c.pbc = text_arg(at(3), name);
        c.single = flag_arg(at(4), name);
        require_atoms(c.first, name);
        // With `single` set the second list may be empty, but it must still be present as a
        // sequence of indices because it is converted either way.
        if (!c.single)
            require_atoms(c.second, name);
        v.push_back(std::move(c));
    });
    if (v.empty())
        require_atoms(std::vector<std::uint32_t>{}, name);
}

PairArray::PairArray(nb::handle h, const char* name) {
    nb::ndarray<const std::int64_t, nb::numpy, nb::ndim<2>> a;
    // The false turns implicit conversion off: a nested list or an int32 array is refused rather
    // than converted behind the caller's back.
    if (!nb::try_cast(h, a, false))
        conversion_error(name, h, "PyArray<i64, Ix2>");
    rows = a.shape(0);
    cols = a.shape(1);
    v.resize(rows * cols);
    const std::int64_t* data = a.data();
    // Strides count elements, not bytes, and are followed for both axes, so slices and transposed
    // arrays read correctly. For a packed array of two columns, row 1 and column 1 is element 1 *
    // 2 + 1 = 3. The copy is row by row whatever the source layout.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            v[r * cols + c] = data[static_cast<std::int64_t>(r) * a.stride(0) + static_cast<std::int64_t>(c) * a.stride(1)];
    if (rows == 0)
        require_atoms(std::vector<std::uint32_t>{}, name);
}

// Collects the atoms for the range check. Negative entries are left out, so they are not judged
// there.
void PairArray::atoms(AtomLists& out) const {
    std::vector<std::uint32_t> flat;
    flat.reserve(v.size());
    for (const std::int64_t x : v)
        if (x >= 0)
            flat.push_back(x > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(x));
    add_atoms(out, std::move(flat));
}

// Wraps a plain index list as a selection that owns it. The expression is what require_atoms looks
// at when it words its error.
quor_core::Selection indices_selection(std::vector<std::uint32_t> indices, std::string expr) {
    return quor_core::Selection{std::move(expr), std::make_shared<const std::vector<std::uint32_t>>(std::move(indices))};
}

bool reference_frame0(const std::string& text) {
    if (text == "frame0")
        return true;
    if (text == "topology")
        return false;
    throw std::runtime_error("reference must be 'topology' or 'frame0'");
}

// ---- run ------------------------------------------------------------------------------------------

std::vector<std::string> run_types(bool frames) {
    // The order follows run_signature: trajectory, system, chunk size, device and, when asked for,
    // the frame indices. A change to one needs the same change in the other.
    std::vector<std::string> types = {"quor_py.PyTrajectory", "quor_py.PySystem", "int | None", "str"};
    if (frames)
        types.push_back("collections.abc.Sequence[int] | numpy.ndarray[dtype=int64] | None");
    return types;
}

// "float" with n = 3 gives "tuple[float, float, float]".
std::string tuple_type(const std::string& kind, std::size_t n) {
    std::string out = "tuple[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i == 0 ? "" : ", ") + kind;
    return out + "]";
}

// Writes a signature with types, pairing types with parameter names by index. A parameter beyond
// the end of the types list is shown as "object", so a short list is allowed but a shifted one
// would mislabel parameters.
std::string typed_signature(const char* name, bool method, const CallShape& shape,
                            const std::vector<std::string>& types, const std::string& result) {
    std::string out = std::string("def ") + name + "(";
    bool first = true;
    if (method) {
        out += "self";
        first = false;
    }
    for (std::size_t i = 0; i < shape.names.size(); ++i) {
        out += first ? "" : ", ";
        first = false;
        out += shape.names[i] + ": " + (i < types.size() ? types[i] : std::string("object"));
        // Only parameters with a default get the equals part; a default of None is valid and is
        // printed as "= None".
        if (shape.defaults[i].is_valid())
            out += " = " + nb::cast<std::string>(nb::repr(shape.defaults[i]));
    }
    return out + ") -> " + result;
}

namespace {

namespace ex = quor_engine::executor;

// The texts of each rule, in the order of its enumerators.
constexpr std::array<const char*, 11> kAtomsRules{
    "all", "always_own", "own_after_init", "own_from_construction", "own_on_cpu", "rdf_options", "surf_options",
    "init_list_non_empty", "backbone_residues", "init_prepared", "selection_non_empty"};
constexpr std::array<const char*, 6> kBoxRules{"always", "never", "pbc_option", "any_command_pbc", "dme_with_pbc",
                                               "van_hove_options"};
constexpr std::array<const char*, 2> kVelocityRules{"never", "unless_frames_are_velocities"};
constexpr std::array<const char*, 5> kFramesHintRules{"ignore", "reserve_vectors", "reserve_coords",
                                                      "reserve_running_average", "keep"};
constexpr std::array<const char*, 5> kChunkAtoms{"none", "selection", "io_selection", "read_list", "plan"};
constexpr std::array<const char*, 4> kWholeRules{"not_needed", "own_atoms", "every_atom", "own_atoms_without_images"};
constexpr std::array<const char*, 11> kMergeRules{
    "whole",       "rows",        "reference_option", "sum",      "frame_mean",           "voxel_stats",
    "rdf_options", "fluctuations", "bfactors",        "displacement_tensors", "pairdist_options"};
// These checks tie each table's length to the last enumerator of its rule. They do not see the
// order: two swapped texts still compile and publish the wrong rule, so a table and its
// enumerators must be changed together.
static_assert(static_cast<std::size_t>(ex::AtomsRule::SelectionNonEmpty) + 1 == kAtomsRules.size());
static_assert(static_cast<std::size_t>(ex::BoxRule::VanHoveOptions) + 1 == kBoxRules.size());
static_assert(static_cast<std::size_t>(ex::VelocityRule::UnlessFramesAreVelocities) + 1 == kVelocityRules.size());
static_assert(static_cast<std::size_t>(ex::FramesHintRule::Keep) + 1 == kFramesHintRules.size());
static_assert(static_cast<std::size_t>(ex::ChunkAtoms::Plan) + 1 == kChunkAtoms.size());
static_assert(static_cast<std::size_t>(ex::WholeRule::OwnAtomsWithoutImages) + 1 == kWholeRules.size());
static_assert(static_cast<std::size_t>(ex::MergeRule::PairDistOptions) + 1 == kMergeRules.size());
constexpr std::array<const char*, 3> kCellRules{"options", "any_options", "images"};
static_assert(static_cast<std::size_t>(ex::CellRule::Images) + 1 == kCellRules.size());

template <class E, std::size_t N>
const char* text_of(E rule, const std::array<const char*, N>& texts) {
    // at() throws std::out_of_range for an enumerator beyond the table instead of reading past its
    // end.
    return texts.at(static_cast<std::size_t>(rule));
}

// Passes the length along because a string_view need not end in a null character.
nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

}  // namespace

// Publishes a plan's declared rules and its documentation as one dictionary in the class attribute
// `_declaration`, with the rules as texts, so that Python code can read them without knowing the
// engine's enumerators.
void set_declaration(nb::handle cls, const ex::PlanDeclaration& d, const ClassDoc& doc) {
    nb::dict out;
    out["name"] = text(d.name);
    out["area"] = text(d.area);
    out["atoms"] = text_of(d.atoms, kAtomsRules);
    out["box"] = text_of(d.box, kBoxRules);
    out["time"] = d.time;
    out["velocities"] = text_of(d.velocities, kVelocityRules);
    out["frames_hint"] = text_of(d.frames_hint, kFramesHintRules);
    out["frames_room"] = d.frames_room;
    out["chunk_atoms"] = text_of(d.chunk_atoms, kChunkAtoms);
    out["chunk_list"] = d.chunk_list;
    out["preferred_n_atoms"] = d.preferred_n_atoms;
    out["whole"] = text_of(d.whole, kWholeRules);
    out["merge"] = text_of(d.merge, kMergeRules);
    out["cell"] = text_of(d.cell, kCellRules);
    out["what"] = doc.what;
    nb::dict options;
    // Options are keyed by name, so a name listed twice keeps its last meaning.
    for (const OptionDoc& o : doc.options) options[o.name] = o.meaning;
    out["options"] = options;
    // A result or analysis that was not documented becomes None, not an empty text.
    out["returns"] = doc.returns.empty() ? nb::none() : nb::object(nb::str(doc.returns.c_str()));
    out["analysis"] = doc.analysis != nullptr ? nb::object(nb::str(doc.analysis)) : nb::none();
    nb::setattr(cls, "_declaration", out);
}

// run_args reads these parameters by position, so their order is fixed and further ones may only
// follow at the end, where with_params puts them.
const char* run_signature(bool frames) {
    return frames ? "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None)"
                  : "run($self, traj, system, chunk_frames=None, device=\"auto\")";
}

std::string with_params(const char* signature, const std::string& params) {
    std::string text = signature;
    if (params.empty())
        return text;
    // The last closing parenthesis ends the parameter list. Adding "top=3" to "run($self, traj)"
    // gives "run($self, traj, top=3)"; the comma put in front assumes the signature already has a
    // parameter.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) throw std::logic_error(std::string("malformed run signature: ") + signature);
    text.insert(close, ", " + params);
    return text;
}

// `frames` must be the value the shape's signature was made with. Otherwise position 4 would be
// one of the plan's own parameters read as frame indices, or the frame indices would land in
// `rest`.
RunArgs run_args(const CallShape& shape, nb::handle args, nb::handle kwargs, bool frames) {
    const std::vector<nb::handle> v = match_call(shape, args, kwargs);
    RunArgs out{};
    if (!nb::try_cast<PyTrajectory*>(v[0], out.traj) || out.traj == nullptr)
        conversion_error("traj", v[0], "PyTrajectory");
    PySystem* system = nullptr;
    if (!nb::try_cast<PySystem*>(v[1], system) || system == nullptr)
        conversion_error("system", v[1], "PySystem");
    out.system = system;
    // None leaves the chunk size unset, which stays distinct from an explicit 0.
    if (!v[2].is_none())
        out.chunk_frames = unsigned_arg(v[2], "chunk_frames", UINT64_MAX);
    out.device = text_arg(v[3], "device");
    if (frames && !v[4].is_none())
        out.frame_indices = signed_list_arg(v[4], "frame_indices");
    // What follows the common parameters is passed on unconverted for the plan's own handling.
    // These are borrowed handles, valid only while args, kwargs and shape live.
    out.rest.assign(v.begin() + (frames ? 5 : 4), v.end());
    return out;
}

// Says in words why a call works by the cell, for use in an error message, and gives an empty text
// when no option makes it periodic. Two of the cell rules settle this without looking at the
// options.
std::string periodic_option(const CallShape& shape, const std::vector<nb::handle>& values, ex::CellRule cell) {
    if (cell == ex::CellRule::Images)
        return " (an imaging plan)";
    if (cell == ex::CellRule::AnyOptions)
        return " (at any options)";
    // The first option in signature order that is switched on is the one named, for example " with
    // pbc='orthorhombic'".
    for (std::size_t i = 0; i < shape.names.size() && i < values.size(); ++i) {
        const std::string& name = shape.names[i];
        const nb::handle v = values[i];
        bool on = false;
        // `pbc` is a text in some signatures and a flag in others. As a text, anything but "none"
        // counts as periodic, after trimming and lower-casing.
        if (name == "pbc" && PyUnicode_Check(v.ptr()))
            on = trim_lower(nb::cast<std::string>(v)) != "none";
        else if (name == "pbc" || name == "periodic" || name == "remove_pbc_jumps")
            on = PyBool_Check(v.ptr()) && v.ptr() == Py_True;
        if (on)
            return " with " + name + "=" + nb::cast<std::string>(nb::repr(v));
    }
    return {};
}

void refuse_rotated_cells(PyTrajectory& traj, const char* name, const std::string& option) {
    const TransformSpec* fit = rotating_transform(traj.chain.get());
    // Without a rotating transform in the chain there is nothing to refuse. Whether the plan is
    // periodic at all is not tested here, so the caller has to decide that before calling.
    if (fit == nullptr)
        return;
    throw quor_core::TrajError::mismatch(
        std::string(name) + option + " works by each frame's cell, but " + fit->name +
        " in the trajectory's transforms rotates each frame and not its cell, so the cell no longer images the "
        "coordinates; run the periodic analysis on a trajectory whose transforms leave the fit out (a fit "
        "changes no distance between atoms), or fit with norotate=True");
}

std::string no_reference_text(const PySystem& system) {
    // The file is named only when the system records a source.
    const std::string whose = system.source.empty() ? "the system" : "the system read from " + system.source;
    return "no topology reference coords: " + whose +
           " holds no coordinates (a topology such as an AMBER prmtop or a GROMACS .top has none); give "
           "reference=\"frame0\" (the first frame read), or for reference=\"topology\" read the system from a "
           "file with coordinates of the same atoms (PDB or GRO), or give it a restart's frame: "
           "PySystem.from_arrays(system.atom_table(), positions0=open_trajectory_auto(\"x.ncrst\", "
           "system).read_chunk(1)[\"coords\"][0])";
}

void rethrow_without_reference(const quor_core::TrajError& e, const PySystem& system) {
    // The plans' own text for a topology reference the system does not hold.
    if (e.kind() == quor_core::TrajError::Kind::Mismatch && e.message() == "no topology reference coords" &&
        !system.inner.positions0())
        throw quor_core::TrajError::mismatch(no_reference_text(system));
    // Any other error goes on with its own text. The replacement above depends on the engine's
    // exact message, so rewording it there would bring callers here instead.
    throw e;
}

// ---- trajectory results ---------------------------------------------------------------------------

nb::object trajectory_output_to_py(quor_engine::executor::TrajectoryOutput&& out, CoordsLayout layout) {
    const bool rows = layout == CoordsLayout::FrameRows;
    const std::size_t frames = out.n_frames;
    const std::size_t atoms = out.n_atoms;
    // Checked before the buffer is handed over, because the array shapes below come from these
    // counts and not from its size: 2 frames of 5 atoms need 30 values.
    if (out.coords.size() != frames * atoms * 3)
        throw std::runtime_error(rows ? "failed to build closest coords" : "failed to build trajectory coords");
    nb::dict result;
    // The same values in two shapes: for 2 frames of 5 atoms the row layout is (2, 15), the other
    // (2, 5, 3).
    result["coords"] = rows ? to_array(std::move(out.coords), {frames, atoms * 3})
                            : to_array(std::move(out.coords), {frames, atoms, 3});
    // Every frame's cell goes back, triclinic ones as box vectors, in the form the writers take.
    auto [box, box_matrix] = frames > 0 ? box_arrays(out.box, frames, true, true)
                                         : std::pair<nb::object, nb::object>(nb::none(), nb::none());
    // With no frames both box entries are None, but the keys are present all the same.
    result["box"] = box;
    result["box_matrix"] = box_matrix;
    // Times are given only when there is one for each frame; otherwise the entry is None, so a
    // partial list is never paired with the wrong frames.
    result["time_ps"] = out.time_ps.size() == frames ? to_array(std::move(out.time_ps), {frames}) : nb::none();
    return result;
}

}  // namespace quor_py::plan_class
