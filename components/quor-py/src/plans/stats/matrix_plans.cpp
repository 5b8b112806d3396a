// The plan classes of the matrix family: PyTrajectoryClusterPlan, PyMatrixPlan, PyPcaPlan and
// PyAnalyzeModesPlan. Each wraps one engine plan, converts its arguments strictly in signature
// order, and runs it through the plan runners. The shared pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "run/converters.hpp"
#include "run/options.hpp"
#include "run/plan_class.hpp"
#include "quor_engine/plans/stats/clustering.hpp"
#include "quor_engine/plans/stats/matrix.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace plans = quor_engine::plans;

namespace quor_py {

namespace {

using namespace plan_class;

struct PcaOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return pca_to_py(expect_output<ex::PcaOutput>(std::move(o)));
    }
};

struct ClusteringOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return clustering_to_py(expect_output<ex::ClusteringOutput>(std::move(o)));
    }
};

// PyPcaPlan and PyAnalyzeModesPlan: one constructor and run, two engine plan types.
template <ClassName Name, class EnginePlan>
void register_pca_like(nb::module_& m) {
    define_plan<Name, without_frames>(
        m, "(selection, n_components, mass_weighted=False)",
        [](Sel selection, Count n_components, Flag mass_weighted) {
            return EnginePlan(std::move(selection.v), n_components.v, mass_weighted.v);
        },
        PcaOut{});
}

}  // namespace

void register_matrix_plans(nb::module_& m) {
    define_plan<"PyTrajectoryClusterPlan", with_frames>(
        m,
        "(selection, method=\"dbscan\", eps=2.0, min_samples=5, n_clusters=8, max_iter=100, tol=1.0e-4, seed=0, "
        "memory_budget_bytes=None)",
        [](Sel selection, Text method, Single eps, Count min_samples, Count n_clusters, Count max_iter, Single tol,
           Count seed, OptCount memory_budget_bytes) {
            const std::string word = trim_lower(method.v);
            plans::ClusterMethod chosen;
            if (word == "dbscan")
                chosen = plans::Dbscan{eps.v, min_samples.v};
            else if (word == "kmeans")
                chosen = plans::KMeans{n_clusters.v, tol.v};
            else
                throw std::runtime_error("method must be 'dbscan' or 'kmeans'");
            return plans::TrajectoryClusterPlan(std::move(selection.v), chosen, max_iter.v, seed.v,
                                                memory_budget_bytes.v);
        },
        ClusteringOut{});
    define_plan<"PyMatrixPlan", without_frames>(
        m, "(selection, mode, pbc=\"none\")",
        [](Sel selection, Text mode, Text pbc) {
            const auto chosen = static_cast<plans::MatrixMode>(parse_matrix_mode(mode.v));
            return plans::MatrixPlan(std::move(selection.v), chosen, parse_pbc(pbc.v));
        },
        out::matrix);
    register_pca_like<"PyPcaPlan", plans::PcaPlan>(m);
    register_pca_like<"PyAnalyzeModesPlan", plans::AnalyzeModesPlan>(m);
}

}  // namespace quor_py
