// The plan classes of the gyration and RMSD family: PyRgPlan, PyRadgyrPlan, PyRadgyrTensorPlan,
// PyShapeDescriptorsPlan, PyRmsdPlan, PySymmRmsdPlan, PyDistanceRmsdPlan, PyPairwiseRmsdPlan.
// Each holds its engine plan only; run() hands it to a runner and converts the result. The shared
// pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/options.hpp"
#include "run/plan_class.hpp"
#include "quor_engine/plans/stats/rg.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "plans/stats/stats_plans.hpp"

namespace nb = nanobind;
namespace plans = quor_engine::plans;

namespace quor_py {

namespace {

using namespace plan_class;

plans::RmsdReference parse_reference(const std::string& text) {
    return reference_frame0(text) ? plans::RmsdReference::Frame0 : plans::RmsdReference::Topology;
}

// A flag, or None for unweighted.
struct OptFlag {
    bool v = false;
    OptFlag(nb::handle h, const char* name) : v(!h.is_none() && flag_arg(h, name)) {}
};

// None, or a sequence of sequences of positions within the selection.
struct OptGroups {
    std::optional<std::vector<std::vector<std::size_t>>> v;
    OptGroups(nb::handle h, const char* name) {
        if (h.is_none())
            return;
        v.emplace();
        for_each_item(h, name, [&](nb::handle group) { v->push_back(count_list_arg(group, name)); });
    }
};

}  // namespace

void register_gyration_plans(nb::module_& m) {
    define_plan<"PyRgPlan", with_frames>(
        m, "(selection, mass_weighted=None)",
        [](Sel selection, OptFlag mass_weighted) { return plans::RgPlan(std::move(selection.v), mass_weighted.v); },
        out::series);
    define_plan<"PyRadgyrPlan", with_frames>(
        m, "(selection, mass_weighted=True, include_max=False, include_axes=False, include_tensor=False)",
        [](Sel selection, Flag mass_weighted, Flag include_max, Flag include_axes, Flag include_tensor) {
            return plans::RadgyrPlan(std::move(selection.v), mass_weighted.v, include_max.v, include_axes.v,
                                     include_tensor.v);
        },
        out::matrix);
    define_plan<"PyRadgyrTensorPlan", with_frames>(
        m, "(selection, mass_weighted=False)",
        [](Sel selection, Flag mass_weighted) {
            return plans::RadgyrTensorPlan(std::move(selection.v), mass_weighted.v);
        },
        out::matrix);
    define_plan<"PyShapeDescriptorsPlan", with_frames>(
        m, "(selection, mass_weighted=False)",
        [](Sel selection, Flag mass_weighted) {
            return plans::ShapeDescriptorsPlan(std::move(selection.v), mass_weighted.v);
        },
        out::matrix);
}

void register_rmsd_plans(nb::module_& m) {
    define_plan<"PyRmsdPlan", with_frames>(
        m, "(selection, reference=\"topology\", align=True)",
        [](Sel selection, Text reference, Flag align) {
            return plans::RmsdPlan(std::move(selection.v), parse_reference(reference.v), align.v);
        },
        out::series);
    define_plan<"PySymmRmsdPlan", with_frames>(
        m, "(selection, reference=\"topology\", align=True, symmetry_groups=None, max_permutations=4096)",
        [](Sel selection, Text reference, Flag align, OptGroups symmetry_groups, Count max_permutations) {
            plans::SymmRmsdPlan plan(std::move(selection.v), parse_reference(reference.v), align.v);
            if (symmetry_groups.v)
                plan = plans::SymmRmsdPlan::with_symmetry_groups(std::move(plan), *symmetry_groups.v,
                                                                 max_permutations.v);
            return plan;
        },
        out::series);
    define_plan<"PyDistanceRmsdPlan", without_frames>(
        m, "(selection, reference=\"topology\", pbc=\"none\")",
        [](Sel selection, Text reference, Text pbc) {
            const plans::RmsdReference ref = parse_reference(reference.v);
            return plans::DistanceRmsdPlan(std::move(selection.v), ref, parse_pbc(pbc.v));
        },
        out::series);
    define_plan<"PyPairwiseRmsdPlan", with_frames>(
        m, "(selection, metric=\"rms\", pbc=\"none\")",
        [](Sel selection, Text metric, Text pbc) {
            const auto kind = static_cast<plans::PairwiseMetric>(parse_pairwise_metric(metric.v));
            return plans::PairwiseRmsdPlan(std::move(selection.v), kind, parse_pbc(pbc.v));
        },
        out::matrix);
}

}  // namespace quor_py
