// The distribution, hydrogen-bond and polymer plan classes and the analysis array functions: kinetic temperatures
// by group, radial distribution functions, pair-distance histograms and extremes, per-chain sizes
// and bond histograms. One declaration per class; the shared pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "run/array_args.hpp"
#include "core/bindings.hpp"
#include "run/converters.hpp"
#include "plans/membrane/membrane_plans.hpp"
#include "run/options.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/transport/equipartition.hpp"
#include "quor_engine/plans/protein/hbond.hpp"
#include "quor_engine/plans/transport/wavelet.hpp"
#include "quor_engine/plans/stats/polymer.hpp"
#include "quor_engine/plans/stats/rdf.hpp"
#include "quor_core/ascii_text.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;

namespace quor_py::analysis {
namespace {

using namespace plan_class;

// ---- result conversions ---------------------------------------------------------------------------

nb::object histogram_to_py(ex::Histogram&& h) { return hist_to_py(std::move(h.centers), std::move(h.counts)); }

struct HistogramOutput {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return histogram_to_py(expect_output<ex::Histogram>(std::move(o)));
    }
};

// A histogram, or with per-bin statistics (centres, mean, deviation, counts, frames).
struct PairDistOutput {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64]] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64], int]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        if (auto* h = std::get_if<ex::Histogram>(&o))
            return histogram_to_py(std::move(*h));
        auto d = expect_output<ex::PairDistributionOutput>(std::move(o));
        return nb::make_tuple(flat_array(std::move(d.bin_centers)), flat_array(std::move(d.hist)),
                              flat_array(std::move(d.std)), flat_array(std::move(d.counts)), d.n_frames);
    }
};

// (r, g(r), counts), with the running integral when the plan filled it.
struct RdfOutput {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64]] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto rdf = expect_output<ex::RdfOutput>(std::move(o));
        nb::object r = flat_array(std::move(rdf.r)), gr = flat_array(std::move(rdf.gr));
        nb::object counts = flat_array(std::move(rdf.counts));
        if (rdf.coordination.empty())
            return nb::make_tuple(r, gr, counts);
        return nb::make_tuple(r, gr, counts, flat_array(std::move(rdf.coordination)));
    }
};

struct TimeSeriesOutput {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto ts = expect_output<ex::TimeSeries>(std::move(o));
        return timeseries_to_py(std::move(ts.time), std::move(ts.data), ts.rows, ts.cols);
    }
};

// The time series of an equipartition run, with a RuntimeWarning when frames without velocities
// were left out of it.
struct EquipartitionOutput : TimeSeriesOutput {
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        nb::object result = TimeSeriesOutput::operator()(self, std::move(o));
        if (const std::size_t skipped = self.plan.frames_without_velocities()) {
            const std::string text = "equipartition left out " + std::to_string(skipped) + " of " +
                                     std::to_string(self.plan.frames_seen()) +
                                     " frames that carry no velocities";
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
                throw nb::python_error();
        }
        return result;
    }
};

// ---- option checks --------------------------------------------------------------------------------


// "min"/"minimum" false, "max"/"maximum" true, after lower-casing (no trimming).
bool parse_extremum(const std::string& mode) {
    const std::string folded = quor_core::ascii_lower(mode);
    if (folded == "min" || folded == "minimum")
        return false;
    if (folded == "max" || folded == "maximum")
        return true;
    throw nb::value_error("pairdist mode must be 'min' or 'max'");
}

// "3d"/"xyz" false, "xy" true (shells become rings in the xy plane), after lower-casing.
bool parse_rdf_planar(const std::string& dimension) {
    const std::string folded = quor_core::ascii_lower(dimension);
    if (folded == "3d" || folded == "xyz")
        return false;
    if (folded == "xy")
        return true;
    throw nb::value_error("rdf dimension must be '3d' or 'xy'");
}

// "none" false, "orthorhombic" true. The error says that "orthorhombic" is the choice for a
// triclinic cell too (the name asked for most often beside the two).
bool parse_rdf_pbc(const std::string& text) {
    if (text == "none" || text == "orthorhombic")
        return parse_pbc(text);
    throw std::runtime_error(
        "pbc must be 'orthorhombic' or 'none'; 'orthorhombic' takes each frame's cell, rectangular or triclinic");
}

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

template <class P>
P with_pair_flags(P plan, bool output_distribution, bool unique_pairs, bool compact_output) {
    plan.output_distribution = output_distribution;
    plan.unique_pairs = unique_pairs;
    plan.compact_output = compact_output;
    return plan;
}

void register_classes(nb::module_& m) {
    register_membrane_classes(m);
    define_plan<"PyEquipartitionPlan", without_frames>(
        m,
        "(selection, group_by=\"resid\", velocity_scale=None, length_scale=None, group_types=None, "
        "frames_are_velocities=False)",
        [](Sel selection, Text group_by, OptReal velocity_scale, OptReal length_scale, OptCountList group_types,
           Flag frames_are_velocities) {
            pl::EquipartitionConfig config;
            config.group_by = parse_group_by(group_by.v);
            config.selection = std::move(selection.v);
            config.velocity_scale = velocity_scale.v.value_or(1.0);
            config.length_scale = length_scale.v.value_or(1.0);
            config.frames_are_velocities = frames_are_velocities.v;
            pl::EquipartitionPlan plan(std::move(config));
            if (group_types.v)
                return std::move(plan).with_group_types(std::move(*group_types.v));
            return plan;
        },
        EquipartitionOutput{});
    define_plan<"PyHbondPlan", with_frames>(
        m, "(donors, acceptors, dist_cutoff, hydrogens=None, angle_cutoff=None)",
        [](Sel donors, Sel acceptors, Real dist_cutoff, OptSel hydrogens, OptReal angle_cutoff) {
            pl::HbondPlan plan(std::move(donors.v), std::move(acceptors.v), dist_cutoff.v);
            if (hydrogens.v) {
                if (!angle_cutoff.v)
                    throw std::runtime_error("angle_cutoff required when hydrogens are provided");
                plan.with_hydrogens(std::move(*hydrogens.v), *angle_cutoff.v);
            }
            return plan;
        },
        TimeSeriesOutput{});
    // PyRdfPlan: g(r) between two selections. With pbc "orthorhombic" distances take the minimum image
    // of each frame's cell (per axis in a rectangular box, the shortest image in a triclinic cell, with
    // r_max at most half its smallest height); "pbc" is "orthorhombic" or "none".
    define_plan<"PyRdfPlan", with_frames>(
        m,
        "(sel_a, sel_b, bins, r_max, pbc=\"orthorhombic\", center1=False, center2=False, byres1=False, "
        "byres2=False, bymol1=False, bymol2=False, no_intramol=False, mass_weighted=True, density=0.033456, "
        "volume=False, raw_rdf=False, intrdf=False, dimension=\"3d\", number_density=False)",
        [](Sel a, Sel b, Count bins, Single r_max, Text pbc, Flag center1, Flag center2, Flag byres1, Flag byres2,
           Flag bymol1, Flag bymol2, Flag no_intramol, Flag mass_weighted, Real density, Flag volume, Flag raw_rdf,
           Flag intrdf, Text dimension, Flag number_density) {
            const bool periodic = parse_rdf_pbc(pbc.v);
            const bool planar = parse_rdf_planar(dimension.v);
            pl::RdfPlan plan(std::move(a.v), std::move(b.v), static_cast<std::size_t>(bins.v), periodic, r_max.v);
            plan.density = density.v;
            plan.center1 = center1.v;
            plan.center2 = center2.v;
            plan.byres1 = byres1.v;
            plan.byres2 = byres2.v;
            plan.bymol1 = bymol1.v;
            plan.bymol2 = bymol2.v;
            plan.no_intramol = no_intramol.v;
            plan.mass_weighted = mass_weighted.v;
            plan.volume = volume.v;
            plan.raw_rdf = raw_rdf.v;
            plan.number_density = number_density.v;
            plan.intrdf = intrdf.v;
            plan.planar = planar;
            return plan;
        },
        RdfOutput{});
    define_plan<"PyPairDistPlan", with_frames>(
        m,
        "(sel_a, sel_b, bins, r_max, pbc=\"orthorhombic\", output_distribution=False, unique_pairs=False, "
        "compact_output=False)",
        [](Sel a, Sel b, Count bins, Single r_max, Text pbc, Flag output_distribution, Flag unique_pairs,
           Flag compact_output) {
            const bool periodic = parse_pbc(pbc.v);
            return with_pair_flags(
                pl::PairDistPlan(std::move(a.v), std::move(b.v), static_cast<std::size_t>(bins.v), periodic, r_max.v),
                output_distribution.v, unique_pairs.v, compact_output.v);
        },
        PairDistOutput{});
    define_plan<"PyPairDistDynamicPlan", with_frames>(
        m,
        "(sel_a, sel_b, delta, pbc=\"orthorhombic\", output_distribution=False, unique_pairs=False, "
        "compact_output=False)",
        [](Sel a, Sel b, Single delta, Text pbc, Flag output_distribution, Flag unique_pairs, Flag compact_output) {
            if (!finite_positive(delta.v))
                throw nb::value_error("pairdist delta must be finite and positive");
            const bool periodic = parse_pbc(pbc.v);
            return with_pair_flags(pl::PairDistDynamicPlan(std::move(a.v), std::move(b.v), periodic, delta.v),
                                   output_distribution.v, unique_pairs.v, compact_output.v);
        },
        PairDistOutput{});
    define_plan<"PyPairDistanceExtremaPlan", with_frames>(
        m, "(sel_a, sel_b, mode=\"min\", pbc=\"none\", unique_pairs=False, cutoff=None, empty_value=None)",
        [](Sel a, Sel b, Text mode, Text pbc, Flag unique_pairs, OptSingle cutoff, OptSingle empty_value) {
            const bool maximum = parse_extremum(mode.v);
            const bool periodic = parse_pbc(pbc.v);
            if (cutoff.v && !finite_positive(*cutoff.v))
                throw nb::value_error("pairdist cutoff must be finite and positive");
            if (empty_value.v && !std::isfinite(*empty_value.v))
                throw nb::value_error("pairdist empty value must be finite");
            pl::PairDistanceExtremaPlan plan(std::move(a.v), std::move(b.v), maximum, periodic);
            plan.unique_pairs = unique_pairs.v;
            plan.cutoff = cutoff.v;
            plan.empty_value = empty_value.v;
            return plan;
        },
        out::series);
    define_plan<"PyEndToEndPlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::EndToEndPlan(std::move(selection.v)); }, out::matrix);
    define_plan<"PyContourLengthPlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::ContourLengthPlan(std::move(selection.v)); }, out::matrix);
    define_plan<"PyChainRgPlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::ChainRgPlan(std::move(selection.v)); }, out::matrix);
    define_plan<"PyBondLengthDistributionPlan", without_frames>(
        m, "(selection, bins, r_max)",
        [](Sel selection, Count bins, Single r_max) {
            return pl::BondLengthDistributionPlan(std::move(selection.v), static_cast<std::size_t>(bins.v), r_max.v);
        },
        HistogramOutput{});
    define_plan<"PyBondAngleDistributionPlan", without_frames>(
        m, "(selection, bins, degrees=True)",
        [](Sel selection, Count bins, Flag degrees) {
            return pl::BondAngleDistributionPlan(std::move(selection.v), static_cast<std::size_t>(bins.v), degrees.v);
        },
        HistogramOutput{});
}

// ---- array functions ------------------------------------------------------------------------------

nb::object haar_details_array(const std::vector<nb::handle>& v) {
    const auto series = array_args::array_arg<float, 1>(v[0], "series", "PyArray<f32, Ix1>");
    std::vector<float> values(series.dim(0));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = series.at(i);
    ex::Matrix levels = pl::haar_detail_levels(values);
    return matrix_to_py(std::move(levels.data), levels.rows, levels.cols);
}

void register_array_functions(nb::module_& m) {
    register_membrane_array_functions(m);
    array_args::define_function(m, "haar_details_array", "haar_details_array(series)", haar_details_array);
    register_mode_array_functions(m);
}

}  // namespace

void register_bindings(nb::module_& m) {
    register_array_functions(m);
    register_classes(m);
}

}  // namespace quor_py::analysis
