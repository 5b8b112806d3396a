// The plan classes of the gyration and RMSD family: PyRgPlan, PyRadgyrPlan, PyRadgyrTensorPlan,
// PyShapeDescriptorsPlan, PyRmsdPlan, PySymmRmsdPlan, PyDistanceRmsdPlan, PyPairwiseRmsdPlan.
// Each holds its engine plan only; run() hands it to a runner and converts the result.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "converters.hpp"
#include "frame_subset_run.hpp"
#include "options.hpp"
#include "py_convert.hpp"
#include "py_core.hpp"
#include "quor_engine/plans/rg.hpp"
#include "quor_engine/plans/rmsd.hpp"
#include "stats_plans.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace plans = quor_engine::plans;

namespace quor_py {

namespace {

// Keeps the engine plan by value inside the Python object, so the runners, which take the plan by
// reference, work on this very instance and a second run() on the same object meets the same plan
// again. Each P gives a distinct C++ type, which is what lets nanobind bind each plan as its own
// class.
template <class P>
struct PlanObject {
    P plan;
};

// A Python bool (or NumPy's boolean scalar); TypeError naming the argument otherwise.
bool flag_arg(nb::handle obj, const char* what) {
    // True and False are singletons, so comparing pointers settles the common case without any
    // conversion. An int such as 1 is a different object and falls through to the TypeError.
    if (obj.ptr() == Py_True)
        return true;
    if (obj.ptr() == Py_False)
        return false;
    // The type name can arrive with or without its module in front, and NumPy has named its scalar
    // both bool_ and bool, hence the four spellings accepted below.
    const std::string type = nb::cast<std::string>(nb::type_name(obj.type()));
    // The None default covers a type without __module__, and the str test then guards the cast.
    // Asking for the numpy module keeps out an unrelated class that merely happens to be called
    // bool.
    nb::object module = nb::getattr(obj.type(), "__module__", nb::none());
    if (nb::isinstance<nb::str>(module) && nb::cast<std::string>(module) == "numpy" &&
        (type == "bool" || type == "bool_" || type == "numpy.bool" || type == "numpy.bool_"))
        return PyObject_IsTrue(obj.ptr()) == 1;
    // For example, passing 1 as mass_weighted gives "mass_weighted must be a bool, not int". None
    // is refused in the same way, so a caller that allows None has to test for it first.
    throw nb::type_error((std::string(what) + " must be a bool, not " + type).c_str());
}

// The match is exact and case-sensitive: "Frame0" is refused. The std::runtime_error reaches
// Python as RuntimeError, whereas a bad flag raises TypeError.
plans::RmsdReference parse_reference(const std::string& text) {
    if (text == "topology")
        return plans::RmsdReference::Topology;
    if (text == "frame0")
        return plans::RmsdReference::Frame0;
    throw std::runtime_error("reference must be 'topology' or 'frame0'");
}

// None and an empty sequence stay distinct: None gives nullopt, meaning no list was given, while a
// sequence gives an engaged optional even when it holds nothing.
std::optional<std::vector<std::int64_t>> frame_list(nb::handle obj) {
    if (obj.is_none())
        return std::nullopt;
    return int_sequence<std::int64_t>(obj, "frame_indices");
}

// run() of a class with frame subsets, converting the expected output with `convert`.
template <class P, class Out, class Convert>
void def_run_with_frames(nb::class_<PlanObject<P>>& cls, Convert convert) {
    // Out cannot be deduced and is named by each caller. It must be the alternative the plan's
    // finalize() returns: another alternative of the variant would still compile, and then fail in
    // expect_output with "unexpected output" after the whole run. The lambda captures `convert` by
    // value because it outlives this function.
    cls.def(
        "run",
        [convert](PlanObject<P>& self, PyTrajectory& traj, const PySystem& system, nb::handle chunk_frames,
                  const std::string& device, nb::handle frame_indices) {
            // Both Python arguments are converted before the runner is called, so a bad value
            // raises before any frame is read.
            const std::optional<std::uint64_t> chunk = opt_count(chunk_frames, "chunk_frames");
            std::optional<std::vector<std::int64_t>> frames = frame_list(frame_indices);
            return convert(expect_output<Out>(run_plan_with_frame_subset(
                self.plan, traj, system.inner, chunk, device, std::move(frames))));
        },
        nb::arg("traj"), nb::arg("system"), nb::arg("chunk_frames") = nb::none(), nb::arg("device") = "auto",
        nb::arg("frame_indices") = nb::none());
    // This text is written by hand, not derived from the nb::arg list above; names and defaults
    // must be changed in both places.
    set_text_signature(cls, "run", "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None)");
}

// run() of a class without frame subsets.
template <class P, class Out, class Convert>
void def_run(nb::class_<PlanObject<P>>& cls, Convert convert) {
    // With no frame_indices parameter here, a caller who passes one gets a TypeError from argument
    // matching instead of having it ignored.
    cls.def(
        "run",
        [convert](PlanObject<P>& self, PyTrajectory& traj, const PySystem& system, nb::handle chunk_frames,
                  const std::string& device) {
            const std::optional<std::uint64_t> chunk = opt_count(chunk_frames, "chunk_frames");
            return convert(expect_output<Out>(run_plan(self.plan, traj, system.inner, chunk, device)));
        },
        nb::arg("traj"), nb::arg("system"), nb::arg("chunk_frames") = nb::none(), nb::arg("device") = "auto");
    set_text_signature(cls, "run", "run($self, traj, system, chunk_frames=None, device=\"auto\")");
}

const auto kSeries = [](ex::Series&& s) { return series_to_py(std::move(s)); };
// Moving m.data leaves m.rows and m.cols untouched, so the shape can be read in the same call.
const auto kMatrix = [](ex::Matrix&& m) { return matrix_to_py(std::move(m.data), m.rows, m.cols); };

template <class P>
nb::class_<PlanObject<P>> plan_class(nb::module_& m, const char* name) {
    // is_final stops Python code from subclassing a plan.
    return nb::class_<PlanObject<P>>(m, name, nb::is_final());
}

}  // namespace

void register_gyration_plans(nb::module_& m) {
    auto rg = plan_class<plans::RgPlan>(m, "PyRgPlan");
    // nanobind hands __init__ storage that is allocated but not constructed, so the object is
    // built there with placement new, never assigned. If an argument is refused first, nothing has
    // been constructed and nothing needs destroying.
    rg.def(
        "__init__",
        [](PlanObject<plans::RgPlan>* self, const PySelection& selection, nb::handle mass_weighted) {
            // The None test must come first, as flag_arg would refuse None. Here None, the
            // default, means unweighted; the other classes below pass their flags straight to
            // flag_arg and so reject None.
            const bool weighted = !mass_weighted.is_none() && flag_arg(mass_weighted, "mass_weighted");
            new (self) PlanObject<plans::RgPlan>{plans::RgPlan(selection.selection, weighted)};
        },
        nb::arg("selection"), nb::arg("mass_weighted") = nb::none());
    set_constructor_signature(rg, "PyRgPlan(selection, mass_weighted=None)");
    def_run_with_frames<plans::RgPlan, ex::Series>(rg, kSeries);

    auto radgyr = plan_class<plans::RadgyrPlan>(m, "PyRadgyrPlan");
    radgyr.def(
        "__init__",
        [](PlanObject<plans::RadgyrPlan>* self, const PySelection& selection, nb::handle mass_weighted,
           nb::handle include_max, nb::handle include_axes, nb::handle include_tensor) {
            // The flags are checked one by one in signature order, so with several bad ones the
            // error names the first.
            const bool w = flag_arg(mass_weighted, "mass_weighted");
            const bool mx = flag_arg(include_max, "include_max");
            const bool ax = flag_arg(include_axes, "include_axes");
            const bool t = flag_arg(include_tensor, "include_tensor");
            // Four adjacent bools: swapping two would compile silently, so their order must follow
            // the RadgyrPlan constructor.
            new (self) PlanObject<plans::RadgyrPlan>{plans::RadgyrPlan(selection.selection, w, mx, ax, t)};
        },
        nb::arg("selection"), nb::arg("mass_weighted") = true, nb::arg("include_max") = false,
        nb::arg("include_axes") = false, nb::arg("include_tensor") = false);
    set_constructor_signature(
        radgyr, "PyRadgyrPlan(selection, mass_weighted=True, include_max=False, include_axes=False, include_tensor=False)");
    def_run_with_frames<plans::RadgyrPlan, ex::Matrix>(radgyr, kMatrix);

    auto tensor = plan_class<plans::RadgyrTensorPlan>(m, "PyRadgyrTensorPlan");
    tensor.def(
        "__init__",
        [](PlanObject<plans::RadgyrTensorPlan>* self, const PySelection& selection, nb::handle mass_weighted) {
            const bool w = flag_arg(mass_weighted, "mass_weighted");
            new (self) PlanObject<plans::RadgyrTensorPlan>{plans::RadgyrTensorPlan(selection.selection, w)};
        },
        nb::arg("selection"), nb::arg("mass_weighted") = false);
    set_constructor_signature(tensor, "PyRadgyrTensorPlan(selection, mass_weighted=False)");
    def_run_with_frames<plans::RadgyrTensorPlan, ex::Matrix>(tensor, kMatrix);

    auto shape = plan_class<plans::ShapeDescriptorsPlan>(m, "PyShapeDescriptorsPlan");
    shape.def(
        "__init__",
        [](PlanObject<plans::ShapeDescriptorsPlan>* self, const PySelection& selection, nb::handle mass_weighted) {
            const bool w = flag_arg(mass_weighted, "mass_weighted");
            new (self) PlanObject<plans::ShapeDescriptorsPlan>{plans::ShapeDescriptorsPlan(selection.selection, w)};
        },
        nb::arg("selection"), nb::arg("mass_weighted") = false);
    set_constructor_signature(shape, "PyShapeDescriptorsPlan(selection, mass_weighted=False)");
    def_run_with_frames<plans::ShapeDescriptorsPlan, ex::Matrix>(shape, kMatrix);
}

void register_rmsd_plans(nb::module_& m) {
    auto rmsd = plan_class<plans::RmsdPlan>(m, "PyRmsdPlan");
    rmsd.def(
        "__init__",
        [](PlanObject<plans::RmsdPlan>* self, const PySelection& selection, const std::string& reference,
           nb::handle align) {
            // Checked in its own statement, so a bad align is reported before a bad reference.
            const bool fit = flag_arg(align, "align");
            new (self) PlanObject<plans::RmsdPlan>{plans::RmsdPlan(selection.selection, parse_reference(reference), fit)};
        },
        nb::arg("selection"), nb::arg("reference") = "topology", nb::arg("align") = true);
    set_constructor_signature(rmsd, "PyRmsdPlan(selection, reference=\"topology\", align=True)");
    def_run_with_frames<plans::RmsdPlan, ex::Series>(rmsd, kSeries);

    auto symm = plan_class<plans::SymmRmsdPlan>(m, "PySymmRmsdPlan");
    symm.def(
        "__init__",
        [](PlanObject<plans::SymmRmsdPlan>* self, const PySelection& selection, const std::string& reference,
           nb::handle align, nb::handle symmetry_groups, nb::handle max_permutations) {
            const bool fit = flag_arg(align, "align");
            // Left empty when symmetry_groups is None, and the plan then stays as first
            // constructed. An empty outer sequence still engages it, so with_symmetry_groups is
            // called with zero groups.
            std::optional<std::vector<std::vector<std::size_t>>> groups;
            if (!symmetry_groups.is_none()) {
                nb::object outer = sequence_items(symmetry_groups, "symmetry_groups");
                groups.emplace();
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.ptr());
                // The items are borrowed pointers into `outer`, which must stay alive until the
                // loop ends. [[0, 1], [4, 5, 6]] gives two groups, of two and three indices.
                PyObject** items = PySequence_Fast_ITEMS(outer.ptr());
                for (Py_ssize_t i = 0; i < n; ++i)
                    groups->push_back(int_sequence<std::size_t>(items[i], "symmetry_groups"));
            }
            // The bound is that of size_t, so the value also fits where size_t is narrower than 64
            // bits. The argument is converted even when no groups are given.
            const std::uint64_t limit =
                checked_uint(max_permutations, std::numeric_limits<std::size_t>::max(), "max_permutations");
            plans::SymmRmsdPlan plan(selection.selection, parse_reference(reference), fit);
            // The plan is moved into with_symmetry_groups and the result assigned back, so the
            // moved-from plan is replaced before it is used again.
            if (groups)
                plan = plans::SymmRmsdPlan::with_symmetry_groups(std::move(plan), *groups, limit);
            new (self) PlanObject<plans::SymmRmsdPlan>{std::move(plan)};
        },
        nb::arg("selection"), nb::arg("reference") = "topology", nb::arg("align") = true,
        nb::arg("symmetry_groups") = nb::none(), nb::arg("max_permutations") = 4096);
    set_constructor_signature(symm, "PySymmRmsdPlan(selection, reference=\"topology\", align=True, "
                                    "symmetry_groups=None, max_permutations=4096)");
    def_run_with_frames<plans::SymmRmsdPlan, ex::Series>(symm, kSeries);

    auto drms = plan_class<plans::DistanceRmsdPlan>(m, "PyDistanceRmsdPlan");
    drms.def(
        "__init__",
        [](PlanObject<plans::DistanceRmsdPlan>* self, const PySelection& selection, const std::string& reference,
           const std::string& pbc) {
            // Parsed ahead of the constructor call because C++ leaves the order of argument
            // evaluation open: a bad reference is thus reported before a bad pbc.
            const plans::RmsdReference ref = parse_reference(reference);
            new (self) PlanObject<plans::DistanceRmsdPlan>{plans::DistanceRmsdPlan(selection.selection, ref, parse_pbc(pbc))};
        },
        nb::arg("selection"), nb::arg("reference") = "topology", nb::arg("pbc") = "none");
    set_constructor_signature(drms, "PyDistanceRmsdPlan(selection, reference=\"topology\", pbc=\"none\")");
    def_run<plans::DistanceRmsdPlan, ex::Series>(drms, kSeries);

    auto pairwise = plan_class<plans::PairwiseRmsdPlan>(m, "PyPairwiseRmsdPlan");
    pairwise.def(
        "__init__",
        [](PlanObject<plans::PairwiseRmsdPlan>* self, const PySelection& selection, const std::string& metric,
           const std::string& pbc) {
            // The cast checks no range, so the values parse_pairwise_metric returns must agree
            // with the enumerators of PairwiseMetric.
            const auto kind = static_cast<plans::PairwiseMetric>(parse_pairwise_metric(metric));
            new (self) PlanObject<plans::PairwiseRmsdPlan>{plans::PairwiseRmsdPlan(selection.selection, kind, parse_pbc(pbc))};
        },
        nb::arg("selection"), nb::arg("metric") = "rms", nb::arg("pbc") = "none");
    set_constructor_signature(pairwise, "PyPairwiseRmsdPlan(selection, metric=\"rms\", pbc=\"none\")");
    def_run_with_frames<plans::PairwiseRmsdPlan, ex::Matrix>(pairwise, kMatrix);
}

}  // namespace quor_py
