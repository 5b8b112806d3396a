// The plan classes of the matrix family: PyTrajectoryClusterPlan, PyMatrixPlan, PyPcaPlan and
// PyAnalyzeModesPlan. Each wraps one engine plan, converts its arguments strictly in signature
// order, and runs it through the plan runners.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "converters.hpp"
#include "options.hpp"
#include "py_convert.hpp"
#include "py_core.hpp"
#include "quor_engine/plans/clustering.hpp"
#include "quor_engine/plans/matrix.hpp"
#include "frame_subset_run.hpp"
#include "run_plan.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace plans = quor_engine::plans;

namespace quor_py {

namespace {

// Binds four engine plans as final Python classes. Constructors and run methods take untyped
// Python handles, and the arg_ converters turn them into C++ values one by one, so the first bad
// argument raises an error carrying its own name. A constructor then builds the engine plan inside
// the Python object, and run passes that plan with the trajectory and system to a runner and
// converts the typed output for Python. The cluster class runs through the frame-subset runner,
// the others through run_plan.
[[noreturn]] void wrong_type(nb::handle obj, const char* what, const char* expected) {
    throw nb::type_error((std::string(what) + ": expected " + expected + ", got " +
                          nb::cast<std::string>(nb::type_name(obj.type())))
                             .c_str());
}

// ---- Argument conversions ---------------------------------------------------------------------------

const quor_core::Selection& arg_selection(nb::handle obj, const char* what) {
    if (!nb::isinstance<PySelection>(obj))
        wrong_type(obj, what, "PySelection");
    // The reference points into the Python object, so it is valid only while the caller's handle
    // keeps that object alive. The constructors use it before they return.
    return nb::cast<const PySelection&>(obj).selection;
}

std::string arg_text(nb::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr()))
        wrong_type(obj, what, "str");
    return nb::cast<std::string>(obj);
}

// A Python bool or a NumPy boolean scalar; integers are refused.
bool arg_flag(nb::handle obj, const char* what) {
    // True and False are singletons, so comparing the pointer with Py_True is enough.
    if (PyBool_Check(obj.ptr()))
        return obj.ptr() == Py_True;
    // The NumPy scalar is recognised by the module and name of its type, which needs no NumPy
    // headers. Both names are tested because NumPy 2 calls the type bool and earlier releases call
    // it bool_.
    nb::handle type = obj.type();
    if (nb::hasattr(type, "__module__") && nb::str(type.attr("__module__")).equal(nb::str("numpy"))) {
        const std::string name = nb::cast<std::string>(nb::str(type.attr("__name__")));
        if (name == "bool" || name == "bool_")
            return PyObject_IsTrue(obj.ptr()) == 1;
    }
    wrong_type(obj, what, "bool");
}

// Anything that converts to a Python float except texts, stored as a 32-bit float.
float arg_real(nb::handle obj, const char* what) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()))
        wrong_type(obj, what, "float");
    // Objects with __float__ or __index__ are accepted here, so the integer 2 is stored as 2.0.
    const double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a legal value and the error marker of PyFloat_AsDouble, so only a pending
    // Python exception tells them apart: an argument of -1 passes, a failed conversion does not.
    if (v == -1.0 && PyErr_Occurred()) {
        // The pending exception must be cleared before another is raised. The caller then sees a
        // type error that names the argument, whatever the conversion itself had reported.
        PyErr_Clear();
        wrong_type(obj, what, "float");
    }
    return static_cast<float>(v);
}

// The limit is the largest 64-bit value, so no narrower range is set here for a particular
// argument.
std::uint64_t arg_count(nb::handle obj, const char* what) {
    return checked_uint(obj, std::numeric_limits<std::uint64_t>::max(), what);
}

// None and an empty list differ: None becomes nullopt and means a run over the whole trajectory,
// while an empty list is still a list and selects no frames.
std::optional<std::vector<std::int64_t>> arg_frame_indices(nb::handle obj) {
    if (obj.is_none())
        return std::nullopt;
    return int_sequence<std::int64_t>(obj, "frame_indices");
}

// traj and system are borrowed pointers into the Python arguments, so a RunArgs must not outlive
// the run call that made it. The device text is a copy.
struct RunArgs {
    PyTrajectory* traj;
    const PySystem* system;
    std::optional<std::uint64_t> chunk_frames;
    std::string device;
};

RunArgs run_args(nb::handle traj, nb::handle system, nb::handle chunk_frames, nb::handle device) {
    if (!nb::isinstance<PyTrajectory>(traj))
        wrong_type(traj, "traj", "PyTrajectory");
    if (!nb::isinstance<PySystem>(system))
        wrong_type(system, "system", "PySystem");
    // The trajectory is taken as non-const because a run moves its reader, while the system is
    // only read.
    RunArgs a{&nb::cast<PyTrajectory&>(traj), &nb::cast<const PySystem&>(system), std::nullopt, {}};
    a.chunk_frames = opt_count(chunk_frames, "chunk_frames");
    a.device = arg_text(device, "device");
    return a;
}

// ---- The classes ----------------------------------------------------------------------------------

struct PyTrajectoryClusterPlan {
    // Built once by the constructor and passed by non-const reference to each run, so any state
    // the engine plan keeps carries over to the next run of the same Python object.
    plans::TrajectoryClusterPlan plan;
};
// Mode and periodic wrapping are fixed at construction; another choice needs a new object.
struct PyMatrixPlan {
    plans::MatrixPlan plan;
};
// register_pca_like relies on this shape: an aggregate whose single member is called plan and can
// be brace-initialised from the engine plan.
struct PyPcaPlan {
    plans::PcaPlan plan;
};
// Has the same shape as PyPcaPlan but must be a type of its own, because nanobind ties one C++
// type to one Python class.
struct PyAnalyzeModesPlan {
    plans::AnalyzeModesPlan plan;
};

// Written in CPython's text-signature form, where $self marks the receiver. This is separate text
// from the nb::arg defaults, so a changed default has to be edited in both places.
constexpr const char* kRunSignature = "run($self, traj, system, chunk_frames=None, device=\"auto\")";
constexpr const char* kRunSubsetSignature =
    "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None)";

void register_cluster_plan(nb::module_& m) {
    nb::class_<PyTrajectoryClusterPlan> cls(m, "PyTrajectoryClusterPlan", nb::is_final());
    cls.def(
        "__init__",
        [](PyTrajectoryClusterPlan* self, nb::handle selection, nb::handle method, nb::handle eps,
           nb::handle min_samples, nb::handle n_clusters, nb::handle max_iter, nb::handle tol, nb::handle seed,
           nb::handle memory_budget_bytes) {
            // All nine arguments are converted before the method is looked at, so a malformed
            // n_clusters raises even for "dbscan", which does not use it.
            const quor_core::Selection& sel = arg_selection(selection, "selection");
            const std::string method_text = arg_text(method, "method");
            const float eps_value = arg_real(eps, "eps");
            const std::uint64_t min_samples_value = arg_count(min_samples, "min_samples");
            const std::uint64_t n_clusters_value = arg_count(n_clusters, "n_clusters");
            const std::uint64_t max_iter_value = arg_count(max_iter, "max_iter");
            const float tol_value = arg_real(tol, "tol");
            const std::uint64_t seed_value = arg_count(seed, "seed");
            const std::optional<std::uint64_t> budget = opt_count(memory_budget_bytes, "memory_budget_bytes");
            const std::string word = trim_lower(method_text);
            // Only the chosen algorithm's settings are kept: eps and min_samples for Dbscan,
            // n_clusters and tol for KMeans. The iteration limit, seed and memory budget go to the
            // plan in both cases.
            plans::ClusterMethod chosen;
            if (word == "dbscan")
                chosen = plans::Dbscan{eps_value, min_samples_value};
            else if (word == "kmeans")
                chosen = plans::KMeans{n_clusters_value, tol_value};
            else
                throw std::runtime_error("method must be 'dbscan' or 'kmeans'");
            // nanobind hands over raw storage, so the object is created with placement new. This
            // comes after the conversions, so a rejected argument leaves no half-built plan
            // behind.
            new (self) PyTrajectoryClusterPlan{plans::TrajectoryClusterPlan(sel, chosen, max_iter_value, seed_value, budget)};
        },
        nb::arg("selection"), nb::arg("method") = "dbscan", nb::arg("eps") = 2.0, nb::arg("min_samples") = 5,
        nb::arg("n_clusters") = 8, nb::arg("max_iter") = 100, nb::arg("tol") = 1.0e-4, nb::arg("seed") = 0,
        nb::arg("memory_budget_bytes") = nb::none());
    cls.def(
        "run",
        [](PyTrajectoryClusterPlan& self, nb::handle traj, nb::handle system, nb::handle chunk_frames,
           nb::handle device, nb::handle frame_indices) {
            RunArgs a = run_args(traj, system, chunk_frames, device);
            // Converted before the runner starts, so a bad list raises before a frame is read.
            const auto indices = arg_frame_indices(frame_indices);
            // Works from the inside out: the runner returns the general PlanOutput, expect_output
            // takes the clustering result out of it, and clustering_to_py builds the Python value.
            return clustering_to_py(expect_output<ex::ClusteringOutput>(run_plan_with_frame_subset(
                self.plan, *a.traj, a.system->inner, a.chunk_frames, a.device, indices)));
        },
        nb::arg("traj"), nb::arg("system"), nb::arg("chunk_frames") = nb::none(), nb::arg("device") = "auto",
        nb::arg("frame_indices") = nb::none());
    set_constructor_signature(cls,
                              "PyTrajectoryClusterPlan(selection, method=\"dbscan\", eps=2.0, min_samples=5, "
                              "n_clusters=8, max_iter=100, tol=1.0e-4, seed=0, memory_budget_bytes=None)");
    set_text_signature(cls, "run", kRunSubsetSignature);
}

void register_matrix_plan(nb::module_& m) {
    nb::class_<PyMatrixPlan> cls(m, "PyMatrixPlan", nb::is_final());
    cls.def(
        "__init__",
        [](PyMatrixPlan* self, nb::handle selection, nb::handle mode, nb::handle pbc) {
            const quor_core::Selection& sel = arg_selection(selection, "selection");
            const std::string mode_text = arg_text(mode, "mode");
            const std::string pbc_text = arg_text(pbc, "pbc");
            // The cast checks nothing, so the values returned by parse_matrix_mode must keep the
            // numbering of plans::MatrixMode. Both texts are type-checked before either is parsed.
            const auto chosen = static_cast<plans::MatrixMode>(parse_matrix_mode(mode_text));
            const bool wrap = parse_pbc(pbc_text);
            new (self) PyMatrixPlan{plans::MatrixPlan(sel, chosen, wrap)};
        },
        nb::arg("selection"), nb::arg("mode"), nb::arg("pbc") = "none");
    cls.def(
        "run",
        [](PyMatrixPlan& self, nb::handle traj, nb::handle system, nb::handle chunk_frames, nb::handle device) {
            RunArgs a = run_args(traj, system, chunk_frames, device);
            ex::Matrix out =
                expect_output<ex::Matrix>(run_plan(self.plan, *a.traj, a.system->inner, a.chunk_frames, a.device));
            // Only the data buffer is moved; rows and cols are separate members and remain
            // readable in the same call.
            return matrix_to_py(std::move(out.data), out.rows, out.cols);
        },
        nb::arg("traj"), nb::arg("system"), nb::arg("chunk_frames") = nb::none(), nb::arg("device") = "auto");
    set_constructor_signature(cls, "PyMatrixPlan(selection, mode, pbc=\"none\")");
    set_text_signature(cls, "run", kRunSignature);
}

// PyPcaPlan and PyAnalyzeModesPlan: one constructor and run, two engine plan types.
template <class Cls, class EnginePlan>
void register_pca_like(nb::module_& m, const char* name, const char* signature) {
    // Cls is the bound wrapper and EnginePlan the type it holds. The lambdas below use only
    // self.plan and a constructor taking selection, count and flag, so a further plan with that
    // shape could be registered the same way.
    nb::class_<Cls> cls(m, name, nb::is_final());
    cls.def(
        "__init__",
        [](Cls* self, nb::handle selection, nb::handle n_components, nb::handle mass_weighted) {
            const quor_core::Selection& sel = arg_selection(selection, "selection");
            const std::uint64_t k = arg_count(n_components, "n_components");
            const bool weighted = arg_flag(mass_weighted, "mass_weighted");
            new (self) Cls{EnginePlan(sel, k, weighted)};
        },
        nb::arg("selection"), nb::arg("n_components"), nb::arg("mass_weighted") = false);
    cls.def(
        "run",
        [](Cls& self, nb::handle traj, nb::handle system, nb::handle chunk_frames, nb::handle device) {
            RunArgs a = run_args(traj, system, chunk_frames, device);
            // Both engine plans deliver a PcaOutput, which is why one converter serves the two
            // classes.
            return pca_to_py(
                expect_output<ex::PcaOutput>(run_plan(self.plan, *a.traj, a.system->inner, a.chunk_frames, a.device)));
        },
        nb::arg("traj"), nb::arg("system"), nb::arg("chunk_frames") = nb::none(), nb::arg("device") = "auto");
    set_constructor_signature(cls, signature);
    set_text_signature(cls, "run", kRunSignature);
}

}  // namespace

// The only function here with external linkage; the helpers above stay in the unnamed namespace.
void register_matrix_plans(nb::module_& m) {
    register_cluster_plan(m);
    register_matrix_plan(m);
    register_pca_like<PyPcaPlan, plans::PcaPlan>(m, "PyPcaPlan", "PyPcaPlan(selection, n_components, mass_weighted=False)");
    register_pca_like<PyAnalyzeModesPlan, plans::AnalyzeModesPlan>(
        m, "PyAnalyzeModesPlan", "PyAnalyzeModesPlan(selection, n_components, mass_weighted=False)");
}

}  // namespace quor_py
