#pragma once
// The plan classes of the bindings, each defined by one call beside its words.
//
// A class holds one engine plan. Its constructor is a function whose parameter types say, each
// for one parameter, its Python name, its default and how it is converted; its run() drives the
// plan through a runner and converts the result:
//
//   define_plan<"PyDistancePlan", with_frames>(
//       m,
//       {.what = "Distance between the centres of two selections per frame (Å).",
//        .returns = R"~(["float32", "(frames,)"])~"},
//       [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mass_weighted", Flag, "True"> mw,
//          Arg<"pbc", Text, "\"none\""> pbc) { return DistancePlan(a.v, b.v, mw.v, parse_pbc(pbc.v)); },
//       out::series);
//
// The class's text signature, "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")", is composed from
// those types: a name is written once, on the converter that takes its value. A run method's own
// options are Args too, listed in a RunOptions type and shown after the common run parameters.
//
// A class is said once, here and in its plan's declaration: the ClassDoc beside the call holds what
// the reference says of it, the plan type's `declaration` how it is run; both reach Python as the
// class's `_declaration`.
//
// Arguments are matched to the signature as Python matches them (positional or keyword, defaults
// from the signature text), converted left to right, and the first failure is raised:
// TypeError "argument 'name': ..." for a value of the wrong kind, ValueError for a tuple of the
// wrong length, OverflowError for an integer out of range. Option checks run afterwards, in the
// body of the construction function.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bindings.hpp"
#include "run/converters.hpp"
#include "run/frame_subset_run.hpp"
#include "run/options.hpp"
#include "run/progress.hpp"
#include "run/py_literal.hpp"
#include "core/py_core.hpp"
#include "quor_core/error.hpp"
#include "quor_core/selection.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "run/run_plan.hpp"
#include "run/whole_check.hpp"

namespace quor_py::plan_class {

// A text given as a template argument: a class's name, a parameter's name or default.
template <std::size_t N>
struct ClassName {
    char s[N];
    constexpr ClassName(const char (&text)[N]) { std::copy_n(text, N, s); }
};

// ---- atoms named by the arguments ------------------------------------------------------------------

// The atom index lists a plan object was built from (selections shared, other lists copied), in
// argument order. Checked against the trajectory when a run starts: a selection compiled on another
// system, or an index list reaching past the trajectory, must fail before any plan reads a frame.
using AtomLists = std::vector<std::shared_ptr<const std::vector<std::uint32_t>>>;

// Adds `indices` when not empty.
void add_atoms(AtomLists& out, std::vector<std::uint32_t> indices);
void add_atoms(AtomLists& out, const quor_core::Selection& selection);

// Fails with the reader's selection error ("selection index {} out of bounds for trajectory with {}
// atoms") at the first index, list by list, not below the trajectory's atom count. When the
// trajectory and the system differ in atom count nothing is checked: the executor refuses that
// pair with its own error first.
void check_atoms(const AtomLists& lists, PyTrajectory& traj, const quor_core::System& system);

// Every atom of the lists, in order (repeats kept).
std::vector<std::uint32_t> all_atoms(const AtomLists& lists);

// A converted argument adds the atoms it names through its member atoms(AtomLists&).
template <class T>
void collect_atoms(const T& value, AtomLists& out) {
    if constexpr (requires { value.atoms(out); })
        value.atoms(out);
}

template <class Tuple>
AtomLists collect_all_atoms(const Tuple& values) {
    AtomLists out;
    std::apply([&](const auto&... v) { (collect_atoms(v, out), ...); }, values);
    return out;
}

// ---- call matching --------------------------------------------------------------------------------

// A callable's parameters, parsed from its text signature once: names and default values.
struct CallShape {
    std::string full_name;                // "PyDistancePlan.__new__()"
    std::vector<std::string> names;
    std::vector<nanobind::object> defaults;  // invalid where the parameter is required
};

// Parses "(a, b, c=True, d=\"none\")" (a leading "$self, " is skipped); defaults are read as
// Python literals. A default that is not one, or a name given twice, fails naming the callable
// and the parameter.
CallShape parse_call_shape(const std::string& owner, const char* method, const char* text);

// The value of every parameter, in signature order: the given argument or the default. Raises the
// interpreter's TypeError texts for too many, missing, repeated or unknown arguments.
std::vector<nanobind::handle> match_call(const CallShape& shape, nanobind::handle args, nanobind::handle kwargs);

// ---- argument conversions -------------------------------------------------------------------------

// TypeError "argument '{name}': {reason}".
[[noreturn]] void argument_error(const char* name, const std::string& reason);
// TypeError "argument '{name}': '{type}' object cannot be converted to '{kind}'".
[[noreturn]] void conversion_error(const char* name, nanobind::handle value, const char* kind);

quor_core::Selection selection_arg(nanobind::handle value, const char* name);
// A selection argument names atoms: one that matches nothing (a typo in a residue range, a chain
// the system lacks) fails with Mismatch "empty selection: {name} '{text}' matches no atom", or
// "empty selection: {name} holds no atom index" for an empty index list, before a frame is read.
// With `explicit_none` the empty index list (PySystem.select_indices([])) is accepted as the stated
// "no atoms" form of a parameter that has one; a text that matches nothing is still refused.
void require_atoms(const quor_core::Selection& selection, const char* name, bool explicit_none = false);
// The same for a list of atom indices: Mismatch "empty selection: {name} holds no atom index".
void require_atoms(const std::vector<std::uint32_t>& indices, const char* name);
bool flag_arg(nanobind::handle value, const char* name);
std::string text_arg(nanobind::handle value, const char* name);
double real_arg(nanobind::handle value, const char* name);
// Unsigned integer of at most `max`; OverflowError beyond, TypeError when not an integer.
std::uint64_t unsigned_arg(nanobind::handle value, const char* name, std::uint64_t max);
// TypeError naming the argument unless `value` is a tuple; ValueError unless it has `n` items.
void require_tuple(nanobind::handle value, const char* name, std::size_t n);
// A tuple of exactly `n` real numbers.
std::vector<double> real_tuple_arg(nanobind::handle value, const char* name, std::size_t n);
// A sequence that is not a text.
nanobind::object sequence_arg(nanobind::handle value, const char* name);
// Calls f(item) for every item of a sequence that is not a text, in order.
template <class F>
void for_each_item(nanobind::handle value, const char* name, F&& f) {
    nanobind::object fast = sequence_arg(value, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        f(nanobind::handle(items[i]));
}
// A tuple of exactly `n` non-negative integers.
std::vector<std::size_t> count_tuple_values(nanobind::handle value, const char* name, std::size_t n);
template <std::size_t N>
std::array<std::size_t, N> count_tuple_arg(nanobind::handle value, const char* name) {
    const std::vector<std::size_t> values = count_tuple_values(value, name, N);
    std::array<std::size_t, N> out;
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}
std::vector<std::size_t> count_list_arg(nanobind::handle value, const char* name);
// A signed integer, and a list of them.
std::int64_t signed_arg(nanobind::handle value, const char* name);
std::vector<std::int64_t> signed_list_arg(nanobind::handle value, const char* name);
std::vector<std::uint32_t> index_list_arg(nanobind::handle value, const char* name);
std::vector<double> real_list_arg(nanobind::handle value, const char* name);
// A sequence of tuples of `n` PySelection objects.
std::vector<std::vector<quor_core::Selection>> selection_tuples_arg(nanobind::handle value, const char* name,
                                                                    std::size_t n);

// "tuple[kind, kind, ...]" with `n` items: the annotation of a fixed-length tuple argument.
std::string tuple_type(const std::string& kind, std::size_t n);

// The converted forms, by parameter type of a construction function. Each holds its value in `v`.
// Each also names, in py_type(), the Python type it accepts; the generated stubs carry it.
struct Sel {
    static std::string py_type() { return "quor_py.PySelection"; }
    quor_core::Selection v;
    Sel(nanobind::handle h, const char* name) : v(selection_arg(h, name)) { require_atoms(v, name); }
    void atoms(AtomLists& out) const { add_atoms(out, v); }
};
// A selection whose empty index list has a stated meaning (whole frames, no solute).
struct SelOrNone {
    static std::string py_type() { return "quor_py.PySelection"; }
    quor_core::Selection v;
    SelOrNone(nanobind::handle h, const char* name) : v(selection_arg(h, name)) { require_atoms(v, name, true); }
    void atoms(AtomLists& out) const { add_atoms(out, v); }
};
// A PySelection, or a sequence of them measured side by side (`many`).
struct SelOrSels {
    static std::string py_type() { return "quor_py.PySelection | collections.abc.Sequence[quor_py.PySelection]"; }
    std::vector<quor_core::Selection> v;
    bool many = false;
    SelOrSels(nanobind::handle h, const char* name);
    void atoms(AtomLists& out) const {
        for (const auto& selection : v)
            add_atoms(out, selection);
    }
};
struct OptSel {
    static std::string py_type() { return "quor_py.PySelection | None"; }
    std::optional<quor_core::Selection> v;
    OptSel(nanobind::handle h, const char* name) {
        if (!h.is_none()) {
            v = selection_arg(h, name);
            require_atoms(*v, name);
        }
    }
    void atoms(AtomLists& out) const {
        if (v)
            add_atoms(out, *v);
    }
};
struct Flag {
    static std::string py_type() { return "bool"; }
    bool v;
    Flag(nanobind::handle h, const char* name) : v(flag_arg(h, name)) {}
};
struct Text {
    static std::string py_type() { return "str"; }
    std::string v;
    Text(nanobind::handle h, const char* name) : v(text_arg(h, name)) {}
};
struct Real {
    static std::string py_type() { return "float"; }
    double v;
    Real(nanobind::handle h, const char* name) : v(real_arg(h, name)) {}
};
struct OptText {
    static std::string py_type() { return "str | None"; }
    std::optional<std::string> v;
    OptText(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = text_arg(h, name);
    }
};
struct OptReal {
    static std::string py_type() { return "float | None"; }
    std::optional<double> v;
    OptReal(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = real_arg(h, name);
    }
};
struct Count {
    static std::string py_type() { return "int"; }
    std::uint64_t v;
    Count(nanobind::handle h, const char* name) : v(unsigned_arg(h, name, UINT64_MAX)) {}
};
struct OptCount {
    static std::string py_type() { return "int | None"; }
    std::optional<std::uint64_t> v;
    OptCount(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = unsigned_arg(h, name, UINT64_MAX);
    }
};
template <std::size_t N>
struct Tuple {
    static std::string py_type() { return tuple_type("float", N); }
    std::array<double, N> v;
    Tuple(nanobind::handle h, const char* name) {
        const std::vector<double> values = real_tuple_arg(h, name, N);
        std::copy(values.begin(), values.end(), v.begin());
    }
    template <class T>
    std::array<T, N> as() const {
        std::array<T, N> out;
        std::transform(v.begin(), v.end(), out.begin(), [](double x) { return static_cast<T>(x); });
        return out;
    }
};
template <std::size_t N>
struct OptTuple {
    static std::string py_type() { return tuple_type("float", N) + " | None"; }
    std::optional<std::array<double, N>> v;
    OptTuple(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = Tuple<N>(h, name).v;
    }
};
// A tuple of `N` non-negative integers.
template <std::size_t N>
struct OptCountTuple {
    static std::string py_type() { return tuple_type("int", N) + " | None"; }
    std::optional<std::array<std::size_t, N>> v;
    OptCountTuple(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = count_tuple_arg<N>(h, name);
    }
};
struct OptSigned {
    static std::string py_type() { return "int | None"; }
    std::optional<std::int64_t> v;
    OptSigned(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = signed_arg(h, name);
    }
};
struct OptSignedList {
    static std::string py_type() { return "collections.abc.Sequence[int] | None"; }
    std::optional<std::vector<std::int64_t>> v;
    OptSignedList(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = signed_list_arg(h, name);
    }
};
// A list of non-negative integers (counts, type ids, positions).
struct CountList {
    static std::string py_type() { return "collections.abc.Sequence[int]"; }
    std::vector<std::size_t> v;
    CountList(nanobind::handle h, const char* name) : v(count_list_arg(h, name)) {}
};
struct OptCountList {
    static std::string py_type() { return "collections.abc.Sequence[int] | None"; }
    std::optional<std::vector<std::size_t>> v;
    OptCountList(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = count_list_arg(h, name);
    }
};
// A list of 2-tuples of atom indices, each kept to its low 32 bits.
struct IndexPairs {
    static std::string py_type() { return "collections.abc.Sequence[tuple[int, int]]"; }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
    IndexPairs(nanobind::handle h, const char* name);
    void atoms(AtomLists& out) const;
};
// A tuple of three non-negative integers.
struct CountTuple3 {
    static std::string py_type() { return "tuple[int, int, int]"; }
    std::array<std::size_t, 3> v;
    CountTuple3(nanobind::handle h, const char* name);
};
// A list of atom indices, each fitting 32 unsigned bits (OverflowError beyond).
struct IndexList {
    static std::string py_type() { return "collections.abc.Sequence[int]"; }
    std::vector<std::uint32_t> v;
    IndexList(nanobind::handle h, const char* name) : v(index_list_arg(h, name)) { require_atoms(v, name); }
    void atoms(AtomLists& out) const { add_atoms(out, v); }
};
// A list of atom-index lists.
struct IndexLists {
    static std::string py_type() { return "collections.abc.Sequence[collections.abc.Sequence[int]]"; }
    std::vector<std::vector<std::uint32_t>> v;
    IndexLists(nanobind::handle h, const char* name);
    void atoms(AtomLists& out) const {
        for (const auto& list : v)
            add_atoms(out, list);
    }
};
// A list of 4-tuples of PySelection.
struct Groups4 {
    static std::string py_type() { return "collections.abc.Sequence[" + tuple_type("quor_py.PySelection", 4) + "]"; }
    std::vector<std::array<quor_core::Selection, 4>> v;
    Groups4(nanobind::handle h, const char* name);
    void atoms(AtomLists& out) const {
        for (const auto& group : v)
            for (const auto& selection : group)
                add_atoms(out, selection);
    }
};
struct RealList {
    static std::string py_type() { return "collections.abc.Sequence[float]"; }
    std::vector<double> v;
    RealList(nanobind::handle h, const char* name) : v(real_list_arg(h, name)) {}
};
// A sequence of flat sequences of reals.
struct RealLists {
    static std::string py_type() { return "collections.abc.Sequence[collections.abc.Sequence[float]]"; }
    std::vector<std::vector<double>> v;
    RealLists(nanobind::handle h, const char* name);
};
struct OptRealLists {
    static std::string py_type() { return "collections.abc.Sequence[collections.abc.Sequence[float]] | None"; }
    std::optional<std::vector<std::vector<double>>> v;
    OptRealLists(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = RealLists(h, name).v;
    }
};
struct OptRealList {
    static std::string py_type() { return "collections.abc.Sequence[float] | None"; }
    std::optional<std::vector<double>> v;
    OptRealList(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = real_list_arg(h, name);
    }
};
// A real number taken in single precision.
struct Single {
    static std::string py_type() { return "float"; }
    float v;
    Single(nanobind::handle h, const char* name) : v(static_cast<float>(real_arg(h, name))) {}
};
struct OptSingle {
    static std::string py_type() { return "float | None"; }
    std::optional<float> v;
    OptSingle(nanobind::handle h, const char* name) {
        if (!h.is_none())
            v = static_cast<float>(real_arg(h, name));
    }
};
// A sequence of vector commands, each a 5-tuple (index list, index list, bool, str, bool): the
// first list alone when the last item is true, else the vector from the first list to the second.
struct VectorCommand {
    std::vector<std::uint32_t> first, second;
    bool mass_weighted = false;
    std::string pbc;
    bool single = false;
};
struct VectorCommands {
    static std::string py_type() { return "collections.abc.Sequence[tuple[collections.abc.Sequence[int], collections.abc.Sequence[int], bool, str, bool]]"; }
    std::vector<VectorCommand> v;
    VectorCommands(nanobind::handle h, const char* name);
    void atoms(AtomLists& out) const {
        for (const auto& command : v) {
            add_atoms(out, command.first);
            if (!command.single)  // a single-list command never reads its second list
                add_atoms(out, command.second);
        }
    }
};
// A two-dimensional NumPy int64 array of index pairs (any strides).
struct PairArray {
    static std::string py_type() { return "numpy.ndarray[dtype=int64]"; }
    std::size_t rows = 0, cols = 0;
    std::vector<std::int64_t> v;  // row-major
    PairArray(nanobind::handle h, const char* name);
    // The non-negative entries, each kept to at most 32 bits (a larger one names no atom either).
    void atoms(AtomLists& out) const;
};

// The text of a default: empty (a required parameter) or one Python literal of the forms
// python_literal reads.
template <ClassName Default>
concept DefaultText = Default.s[0] == '\0' || python_literal(Default.s);

// A parameter of a construction function: its Python name, the converted form `C` that takes its
// value and the text of its default, a Python literal ("None", "True", "\"none\"", "1.0e-4"),
// empty for a required parameter. The value is `C`'s (`v` and any members). A default that is no
// literal of the forms python_literal reads does not compile (None, True, False, a number, a quoted
// text without backslashes, a tuple or list of these); one that `C` refuses fails the class's
// definition at import (check_defaults), naming the class and the parameter.
template <ClassName Name, class C, ClassName Default = "">
    requires DefaultText<Default>
struct Arg : C {
    static constexpr const char* name = Name.s;
    static constexpr const char* default_text = Default.s;
    explicit Arg(nanobind::handle h) : C(h, Name.s) {}
};

// Whether no two of the Args `A` share a name.
template <class... A>
consteval bool distinct_names() {
    constexpr std::string_view names[] = {std::string_view(A::name)..., std::string_view()};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
        for (std::size_t j = i + 1; j < sizeof...(A); ++j)
            if (names[i] == names[j])
                return false;
    return true;
}
template <class Tuple>
struct DistinctNames;
template <class... A>
struct DistinctNames<std::tuple<A...>> : std::bool_constant<distinct_names<A...>()> {};

// Fails, naming `owner` (a class or a method) and the parameter, where a default of `shape` from
// index `first` on is one the Arg of `Tuple` at that place refuses: each is converted as a call that
// leaves it out would convert it.
[[noreturn]] void refused_default(const std::string& owner, const CallShape& shape, std::size_t index,
                                  const std::exception& e);
template <class Tuple, std::size_t... I>
void check_defaults(const std::string& owner, const CallShape& shape, std::size_t first, std::index_sequence<I...>) {
    [[maybe_unused]] const auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        const nanobind::object& value = shape.defaults[first + K];
        if (!value.is_valid())
            return;
        try {
            std::tuple_element_t<K, Tuple> probe(value);
            static_cast<void>(probe);
        } catch (const std::exception& e) {
            refused_default(owner, shape, first + K, e);
        }
    };
    (check(std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple>
void check_defaults(const std::string& owner, const CallShape& shape, std::size_t first = 0) {
    check_defaults<Tuple>(owner, shape, first, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// The parameters of Arg types as a signature lists them, "a, b, c=True".
template <class... A>
std::string arg_list() {
    std::string text;
    // Unused where A is empty (a constructor without parameters).
    [[maybe_unused]] const auto add = [&](const char* name, const char* default_text) {
        if (!text.empty())
            text += ", ";
        text += name;
        if (*default_text)
            text += std::string("=") + default_text;
    };
    (add(A::name, A::default_text), ...);
    return text;
}

// The text signature of a construction function's parameters, "(a, b, c=True)".
template <class... A>
std::string arg_signature(std::type_identity<std::tuple<A...>>) {
    return "(" + arg_list<A...>() + ")";
}

// The position of the Arg named `Name` among `A`; no such Arg does not compile.
template <ClassName Name, class... A>
consteval std::size_t arg_index() {
    constexpr std::string_view names[] = {std::string_view(A::name)..., std::string_view()};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
        if (names[i] == std::string_view(Name.s))
            return i;
    throw "no parameter of that name";
}

// An engine selection over a caller's index list, kept as given.
quor_core::Selection indices_selection(std::vector<std::uint32_t> indices, std::string expr);

// "frame0" true, "topology" false; RuntimeError "reference must be 'topology' or 'frame0'" otherwise.
bool reference_frame0(const std::string& text);

// ---- result conversions ---------------------------------------------------------------------------

// How a frame's coordinates are shaped: (frames, atoms, 3), or one row of x, y, z triples per frame.
enum class CoordsLayout : bool { Atoms, FrameRows };
// The coordinates, boxes and times of rewritten frames: {"coords", "box", "box_matrix", "time_ps"}.
nanobind::object trajectory_output_to_py(quor_engine::executor::TrajectoryOutput&& out,
                                         CoordsLayout layout = CoordsLayout::Atoms);

namespace out {
struct Series {
    static std::string py_result() { return "numpy.ndarray[dtype=float32]"; }
    template <class H>
    nanobind::object operator()(H&, quor_engine::executor::PlanOutput&& o) const {
        return series_to_py(expect_output<quor_engine::executor::Series>(std::move(o)));
    }
};
struct Matrix {
    static std::string py_result() { return "numpy.ndarray[dtype=float32]"; }
    template <class H>
    nanobind::object operator()(H&, quor_engine::executor::PlanOutput&& o) const {
        auto m = expect_output<quor_engine::executor::Matrix>(std::move(o));
        return matrix_to_py(std::move(m.data), m.rows, m.cols);
    }
};
struct Trajectory {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nanobind::object operator()(H&, quor_engine::executor::PlanOutput&& o) const {
        return trajectory_output_to_py(expect_output<quor_engine::executor::TrajectoryOutput>(std::move(o)));
    }
};
inline constexpr Series series{};
inline constexpr Matrix matrix{};
inline constexpr Trajectory trajectory{};
}  // namespace out

// ---- stub annotations -----------------------------------------------------------------------------

// The Python type a converted form accepts and the type a result conversion returns, for the
// generated stubs; "object" where a form does not name one.
template <class T>
std::string py_type_of() {
    if constexpr (requires { T::py_type(); })
        return T::py_type();
    else
        return "object";
}
template <class C>
std::string py_result_of() {
    if constexpr (requires { C::py_result(); })
        return C::py_result();
    else
        return "object";
}
template <class Tuple, std::size_t... I>
std::vector<std::string> py_types_of(std::index_sequence<I...>) {
    return {py_type_of<std::tuple_element_t<I, Tuple>>()...};
}

// The annotated signature the stub generator renders: "def name(self, a: T, b: U = default) -> R",
// with the names and defaults of `shape` and one type per parameter.
std::string typed_signature(const char* name, bool method, const CallShape& shape,
                            const std::vector<std::string>& types, const std::string& result);

// ---- the class template ---------------------------------------------------------------------------

// A plan with values kept beside it for converting its result.
template <class P, class Extra>
struct WithExtra {
    P plan;
    Extra extra;
};

struct NoExtra {};

template <ClassName Name, class P, class Extra>
struct PlanObject {
    P plan;
    Extra extra;
    AtomLists atoms;  // what the arguments named, checked at each run
    // What has the plan work by each frame's cell (periodic_option); empty when nothing does.
    std::string periodic = {};
};

template <class P>
struct made_traits {
    using plan = P;
    using extra = NoExtra;
};
template <class P, class E>
struct made_traits<WithExtra<P, E>> {
    using plan = P;
    using extra = E;
};

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
    using result = R;
};

enum class Frames : bool { no, yes };
inline constexpr Frames with_frames = Frames::yes;
inline constexpr Frames without_frames = Frames::no;

// The parameters of run(), converted.
struct RunArgs {
    PyTrajectory* traj;
    const PySystem* system;
    std::optional<std::uint64_t> chunk_frames;
    std::string device;
    std::optional<std::vector<std::int64_t>> frame_indices;
    std::vector<nanobind::handle> rest;  // arguments after the common ones, unconverted
};
RunArgs run_args(const CallShape& shape, nanobind::handle args, nanobind::handle kwargs, bool frames);
// What has a plan work by each frame's cell, by its declaration's cell rule: " (an imaging plan)",
// " (at any options)", or where its options say so the first that does, as " with pbc='orthorhombic'"
// (`pbc` other than "none" or False, `periodic` or `remove_pbc_jumps` True); empty for none.
std::string periodic_option(const CallShape& shape, const std::vector<nanobind::handle>& values,
                            quor_engine::executor::CellRule cell);
// Refuses a periodic run of class `name` on a trajectory whose chain rotates the frames and not
// their cells, naming the option and the way.
void refuse_rotated_cells(PyTrajectory& traj, const char* name, const std::string& option);
// The refusal of a topology reference on a system without coordinates, naming its file and the ways.
std::string no_reference_text(const PySystem& system);
// Rethrows `e`; where it says a plan's reference="topology" found no coordinates in the system,
// as the same error naming the file the system was read from and the ways to a reference.
[[noreturn]] void rethrow_without_reference(const quor_core::TrajError& e, const PySystem& system);
const char* run_signature(bool frames);
// `signature` with `params` ("a=None, b=None") added after its last parameter; unchanged when empty.
std::string with_params(const char* signature, const std::string& params);
// The types of the common run() parameters, in order.
std::vector<std::string> run_types(bool frames);

template <class Tuple, std::size_t... I>
Tuple convert_all(const std::vector<nanobind::handle>& values, std::index_sequence<I...>) {
    // Braced initialisation converts left to right.
    return Tuple{std::tuple_element_t<I, Tuple>(values[I])...};
}

// The parameters a run method takes beyond the common ones, each an Arg whose name and default
// the method's signature shows after the common ones, converted before the plan runs. A result
// conversion reads one by its name: get<"simplified">().v.
template <class... A>
struct RunOptions {
    static_assert(distinct_names<A...>(), "two options of one run method share a name");
    using Args = std::tuple<A...>;
    std::tuple<A...> values;
    explicit RunOptions(const std::vector<nanobind::handle>& rest)
        : values(convert_all<std::tuple<A...>>(rest, std::index_sequence_for<A...>{})) {}
    static std::string params() { return arg_list<A...>(); }
    static std::vector<std::string> py_types() { return {py_type_of<A>()...}; }
    template <ClassName Name>
    const auto& get() const {
        return std::get<arg_index<Name, A...>()>(values);
    }
};

// What the reference says of a plan class beyond its signature and types: what the class computes,
// what its options mean where the shared words of scripts/guide_entries.py (COMMON_OPTIONS) do not
// say it, the form of its result and the analysis of the contract's catalog it computes, if any.
// `returns` is a JSON text of the reference's form of a result: [dtype, shape], ["trajectory",
// atoms], ["tuple", [forms]], ["dict", {key: form}], ["when", [[condition, form], ..., [null, form]]],
// ["optional", form] (None where the frames carry no such part: no cell, no times)
// (scripts/gen_guide.py).
struct OptionDoc {
    const char* name;
    const char* meaning;
};
struct ClassDoc {
    const char* what;
    std::vector<OptionDoc> options = {};
    std::string returns = {};  // empty: no Returns line
    const char* analysis = nullptr;
};

// The plan's declaration and the class's words as the class's `_declaration`, a dictionary, for the
// reference generator and the tests that go over every class.
void set_declaration(nanobind::handle cls, const quor_engine::executor::PlanDeclaration& declaration,
                     const ClassDoc& doc);

// The class of a plan and its constructor, whose signature `make`'s Arg parameters give; run
// methods are added with def_run.
template <ClassName Name, class Make>
auto plan_type(nanobind::module_& m, const ClassDoc& doc, Make make) {
    namespace nb = nanobind;
    using Args = typename fn_traits<Make>::args;
    using Made = typename fn_traits<Make>::result;
    using P = typename made_traits<Made>::plan;
    using Extra = typename made_traits<Made>::extra;
    using Object = PlanObject<Name, P, Extra>;

    // Kept for the life of the process and never destroyed: it holds Python objects that must not
    // be released after the interpreter has finished.
    static const std::string& ctor_signature = *new std::string(arg_signature(std::type_identity<Args>{}));
    static const CallShape& ctor = *new CallShape(parse_call_shape(Name.s, "__new__", ctor_signature.c_str()));
    static_assert(DistinctNames<Args>::value, "two parameters of one plan class share a name");
    check_defaults<Args>(Name.s, ctor);

    nb::class_<Object> cls(m, Name.s, nb::is_final());
    set_declaration(cls, P::declaration, doc);
    cls.def("__init__", [make](Object* self, nb::args args, nb::kwargs kwargs) {
        const std::vector<nb::handle> values = match_call(ctor, args, kwargs);
        Args converted = convert_all<Args>(values, std::make_index_sequence<std::tuple_size_v<Args>>{});
        AtomLists atoms = collect_all_atoms(converted);
        Made made = std::apply(make, std::move(converted));
        std::string periodic = periodic_option(ctor, values, P::declaration.cell);
        if constexpr (std::is_same_v<Made, P>)
            new (self) Object{std::move(made), NoExtra{}, std::move(atoms), std::move(periodic)};
        else
            new (self) Object{std::move(made.plan), std::move(made.extra), std::move(atoms), std::move(periodic)};
    });
    const std::string text = Name.s + ctor_signature;
    set_constructor_signature(
        cls, text.c_str(),
        typed_signature("__init__", true, ctor, py_types_of<Args>(std::make_index_sequence<std::tuple_size_v<Args>>{}),
                        "None"));
    return cls;
}

// A run method `method`: the common arguments, with frame_indices when F says so, then those of
// the RunOptions type, which the signature composes from its Args. `convert` turns the plan's
// output into the result: convert(self, output), or convert(self, output, options); a converter
// with prepare(self) readies the plan for what it reads back before the run.
template <Frames F, class Options = RunOptions<>, class Object, class Convert>
void def_run(nanobind::class_<Object>& cls, const char* method, Convert convert) {
    namespace nb = nanobind;
    constexpr bool frames = F == Frames::yes;
    const char* class_name = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name;
    // Kept for the life of the process, as the constructor's shape is.
    const std::string& signature = *new std::string(with_params(run_signature(frames), Options::params()));
    const CallShape& shape = *new CallShape(parse_call_shape(class_name, method, signature.c_str()));
    using OptionArgs = typename Options::Args;
    check_defaults<OptionArgs>(std::string(class_name) + "." + method, shape,
                               shape.names.size() - std::tuple_size_v<OptionArgs>);
    // Plans that take positions as read where their result needs whole molecules look at the first frame.
    using Plan = decltype(std::declval<Object&>().plan);
    constexpr quor_engine::executor::WholeRule whole_rule = Plan::declaration.whole;
    constexpr bool whole = whole_rule != quor_engine::executor::WholeRule::NotNeeded;
    const std::string label = std::string(class_name) + "." + method;
    cls.def(method, [&shape, convert, class_name, label](Object& self, nb::args args, nb::kwargs kwargs) {
        // verbose=True shows the frames as they pass; it is a keyword of every run method.
        const VerboseArg verbose = take_verbose(kwargs);
        RunArgs a = run_args(shape, args, verbose.kwargs, frames);
        Options options(a.rest);
        check_atoms(self.atoms, *a.traj, a.system->inner);
        if (!self.periodic.empty())
            refuse_rotated_cells(*a.traj, class_name, self.periodic);
        std::optional<WholeCheck> check;
        bool periodic = false;
        if constexpr (whole_rule == quor_engine::executor::WholeRule::OwnAtomsWithoutImages)
            periodic = self.plan.periodic();
        if (whole && !periodic)
            check.emplace(class_name, a.system->inner, all_atoms(self.atoms),
                          whole_rule == quor_engine::executor::WholeRule::EveryAtom);
        if constexpr (requires { convert.prepare(self); })
            convert.prepare(self);
        std::optional<ProgressDisplay> progress;
        if (verbose.on)
            progress.emplace(label, a.frame_indices ? std::optional<std::uint64_t>(a.frame_indices->size())
                                                    : std::optional<std::uint64_t>(a.traj->base().n_frames_hint()));
        quor_engine::executor::PlanOutput output = [&] {
            try {
                if constexpr (frames)
                    return run_plan_with_frame_subset(self.plan, *a.traj, a.system->inner, a.chunk_frames, a.device,
                                                      std::move(a.frame_indices));
                else
                    return run_plan(self.plan, *a.traj, a.system->inner, a.chunk_frames, a.device);
            } catch (const quor_core::TrajError& e) {
                rethrow_without_reference(e, *a.system);
            }
        }();
        if (progress)
            progress->finish();
        if constexpr (std::is_invocable_v<const Convert&, Object&, quor_engine::executor::PlanOutput&&, Options&>)
            return convert(self, std::move(output), options);
        else
            return convert(self, std::move(output));
    });
    std::vector<std::string> types = run_types(frames);
    const std::vector<std::string> extra = Options::py_types();
    types.insert(types.end(), extra.begin(), extra.end());
    types.push_back("bool");
    // verbose=False, the keyword every run takes, is shown last.
    const std::string& shown = *new std::string(with_params(signature.c_str(), "verbose=False"));
    const CallShape& shown_shape = *new CallShape(parse_call_shape(class_name, method, shown.c_str()));
    set_text_signature(cls, method, shown.c_str(),
                       typed_signature(method, true, shown_shape, types, py_result_of<Convert>()));
}

template <ClassName Name, Frames F, class Make, class Convert>
void define_plan(nanobind::module_& m, const ClassDoc& doc, Make make, Convert convert) {
    auto cls = plan_type<Name>(m, doc, make);
    def_run<F>(cls, "run", convert);
}

}  // namespace quor_py::plan_class
