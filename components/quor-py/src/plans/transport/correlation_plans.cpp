// The correlation and transport plan classes: superposition, mean-square displacement, lag
// correlations, van Hove, torsion and pucker statistics, NMR bond vectors, conductivity, charge
// current, dielectric, dipoles, ion pairs and the structure factor. One declaration per class; the
// shared pattern is plan_class.hpp.
//
// The lag correlations share their option sets: grouping (group_by, group_types), the lag engine
// (lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels), time decimation
// (frame_decimation, dt_decimation, time_binning) and length_scale. Each set is read by one helper
// below.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bindings.hpp"
#include "plans/solvent/solvent_plans.hpp"
#include "plans/transport/correlation_arrays.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "plans/protein/structure_classes.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/transport/conductivity.hpp"
#include "quor_engine/plans/transport/current.hpp"
#include "quor_engine/plans/transport/dielectric.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/ion_pair.hpp"
#include "quor_engine/plans/transport/msd.hpp"
#include "quor_engine/plans/membrane/nematic.hpp"
#include "quor_engine/plans/transport/nmr.hpp"
#include "quor_engine/plans/transport/rotational_autocorrelation.hpp"
#include "quor_engine/plans/transport/torsion.hpp"
#include "quor_engine/plans/transport/vanhove.hpp"
#include "quor_engine/plans/transport/velocity_autocorr.hpp"
#include "quor_engine/plans/transport/wavelet.hpp"
#include "quor_engine/plans/stats/structure_factor.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;

namespace quor_py::correlation {
namespace {

using namespace plan_class;

// ---- shared option sets ---------------------------------------------------------------------------

// lag_mode, max_lag and memory_budget_bytes into an options record with `lag_mode` and `lag`.
template <class Options>
void set_lag(Options& o, const OptText& mode, const OptCount& max_lag, const OptCount& budget) {
    if (mode.v)
        o.lag_mode = static_cast<pl::LagMode>(static_cast<std::uint8_t>(parse_lag_mode(*mode.v)));
    if (max_lag.v)
        o.lag.max_lag = static_cast<std::size_t>(*max_lag.v);
    if (budget.v)
        o.lag.memory_budget_bytes = static_cast<std::size_t>(*budget.v);
}

// frame_decimation, dt_decimation and time_binning.
template <class Options>
void set_decimation(Options& o, const OptCountTuple<2>& frames, const OptCountTuple<4>& dt, const OptTuple<2>& binning) {
    if (frames.v)
        o.frame_decimation = pl::FrameDecimation{(*frames.v)[0], (*frames.v)[1]};
    if (dt.v)
        o.dt_decimation = pl::DtDecimation{(*dt.v)[0], (*dt.v)[1], (*dt.v)[2], (*dt.v)[3]};
    if (binning.v)
        o.time_binning = pl::TimeBinning{(*binning.v)[0], (*binning.v)[1]};
}

// multi_tau_m, then multi_tau_levels, through the plan's own builders.
template <class P>
P with_multi_tau(P plan, const OptCount& m, const OptCount& levels) {
    if (m.v)
        plan = std::move(plan).with_multi_tau_m(static_cast<std::size_t>(*m.v));
    if (levels.v)
        plan = std::move(plan).with_multi_tau_levels(static_cast<std::size_t>(*levels.v));
    return plan;
}

template <class P>
P with_types(P plan, OptCountList& types) {
    if (types.v)
        plan = std::move(plan).with_group_types(std::move(*types.v));
    return plan;
}

pl::CorrelationReference correlation_reference(const std::string& text) {
    return reference_frame0(text) ? pl::CorrelationReference::Frame0 : pl::CorrelationReference::Topology;
}

// ---- result conversions ---------------------------------------------------------------------------

struct TimeSeriesOut {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto t = expect_output<ex::TimeSeries>(std::move(o));
        return timeseries_to_py(std::move(t.time), std::move(t.data), t.rows, t.cols);
    }
};
struct CurrentOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return current_to_py(expect_output<ex::CurrentOutput>(std::move(o)));
    }
};
struct DielectricOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return dielectric_to_py(expect_output<ex::DielectricOutput>(std::move(o)));
    }
};
struct StructureFactorOut {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return structure_factor_to_py(expect_output<ex::StructureFactorOutput>(std::move(o)));
    }
};

// The van Hove run's own arguments, which shape its result only.
struct VanHoveRunArgs {
    static std::vector<std::string> py_types() {
        return {"float | None", "collections.abc.Sequence[int] | None", "int | None"};
    }
    std::optional<double> integral_radius;
    std::optional<std::vector<std::int64_t>> curve_lags;
    std::optional<std::int64_t> curve_step;
    explicit VanHoveRunArgs(const std::vector<nb::handle>& rest) {
        if (!rest[0].is_none())
            integral_radius = real_arg(rest[0], "integral_radius");
        if (!rest[1].is_none())
            curve_lags = signed_list_arg(rest[1], "curve_lags");
        if (!rest[2].is_none())
            curve_step = signed_arg(rest[2], "curve_step");
    }
};
struct VanHoveOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o, VanHoveRunArgs& a) const {
        return vanhove_to_py(expect_output<ex::VanHoveOutput>(std::move(o)), a.integral_radius,
                             std::move(a.curve_lags), a.curve_step);
    }
};

// The toroidal fraction rows with the transition statistics of the run, and with its state codes.
enum class Transitions : bool { Stats, StatsAndStates };
template <Transitions What>
struct ToroidalOut {
    // The run reads the transitions back, so it counts them.
    template <class H>
    void prepare(H& self) const {
        self.plan.count_transitions(What == Transitions::StatsAndStates);
    }
    static std::string py_result() { return std::string("tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], float") + (What == Transitions::Stats ? "]" : ", numpy.ndarray[dtype=uint8]]"); }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const pl::ToroidalDiffusionPlan& plan = self.plan;
        std::vector<float> counts(16);
        const auto& raw = plan.transition_counts();
        for (std::size_t i = 0; i < 16; ++i)
            counts[i] = static_cast<float>(raw[i]);
        const std::array<float, 16> flat = plan.transition_matrix_flat();
        const double rate = plan.transition_rate().second;
        std::vector<std::uint8_t> states;
        if constexpr (What == Transitions::StatsAndStates)
            states = plan.transition_states();
        const std::size_t state_rows = plan.transition_state_frames(), torsions = plan.n_torsions();
        if (m.data.size() != m.rows * m.cols)
            throw std::runtime_error("invalid toroidal diffusion shape");
        nb::object fractions = to_array(std::move(m.data), {m.rows, m.cols});
        nb::object count_array = to_array(std::move(counts), {4, 4});
        nb::object matrix = to_array(std::vector<float>(flat.begin(), flat.end()), {4, 4});
        if constexpr (What == Transitions::Stats) {
            return nb::make_tuple(fractions, count_array, matrix, rate);
        } else {
            if (states.size() != state_rows * torsions)
                throw std::runtime_error("invalid transition states shape");
            return nb::make_tuple(fractions, count_array, matrix, rate,
                                  to_array(std::move(states), {state_rows, torsions}));
        }
    }
};

// What the NMR class keeps beside its plan for its correlation.
struct NmrSettings {
    std::size_t pairs = 0;
    unsigned order = 2;
    bool timecorr = false;
    bool return_corr = true;
};

// The correlation of the unit bond vectors u_p(t), frame-major with 3 values per pair: over lag
// (rows τ, columns p) or the normalised second-moment tensor of all components.
std::vector<float> nmr_correlation(const std::vector<float>& v, std::size_t frames, const NmrSettings& s) {
    const std::size_t n = s.pairs, w = 3 * n;
    const auto g = [&](double x) { return s.order == 2 ? 1.5 * x * x - 0.5 : x; };
    std::vector<float> out;
    if (n == 0 || (frames == 0 && s.timecorr))
        return out;
    // No frames (a reader already at its end): the tensor's shape, no moment to average.
    if (frames == 0) {
        out.assign(w * w, std::numeric_limits<float>::quiet_NaN());
        return out;
    }
    if (s.timecorr) {
        out.resize(frames * n);
        for (std::size_t tau = 0; tau < frames; ++tau)
            for (std::size_t p = 0; p < n; ++p) {
                double sum = 0.0;
                for (std::size_t t = 0; t + tau < frames; ++t) {
                    const float* a = &v[t * w + 3 * p];
                    const float* b = &v[(t + tau) * w + 3 * p];
                    const double dot = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                                       static_cast<double>(a[2]) * b[2];
                    sum += g(dot);
                }
                out[tau * n + p] = static_cast<float>(sum / static_cast<double>(frames - tau));
            }
        return out;
    }
    std::vector<double> m(w * w, 0.0);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = &v[t * w];
        for (std::size_t i = 0; i < w; ++i)
            for (std::size_t j = 0; j < w; ++j)
                m[i * w + j] += static_cast<double>(row[i]) * row[j];
    }
    const double inv = 1.0 / static_cast<double>(frames);
    for (double& x : m)
        x *= inv;
    if (s.order == 2 && m[0] != 0.0) {
        const double first = m[0];
        for (double& x : m)
            x /= first;
    }
    out.assign(m.begin(), m.end());
    return out;
}

struct NmrOut {
    static std::string py_result() { return "numpy.ndarray[dtype=float32] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const NmrSettings& s = self.extra;
        if (m.cols != 3 * s.pairs)
            throw std::runtime_error("nmr vector shape mismatch");
        if (m.data.size() != m.rows * m.cols)
            throw std::runtime_error("invalid nmr vector shape");
        std::vector<float> corr;
        if (s.return_corr)
            corr = nmr_correlation(m.data, m.rows, s);
        nb::object vectors = to_array(std::move(m.data), {m.rows, s.pairs, 3});
        if (!s.return_corr)
            return vectors;
        const std::size_t rows = s.timecorr ? m.rows : 3 * s.pairs;
        const std::size_t cols = s.timecorr ? s.pairs : 3 * s.pairs;
        if (corr.size() != rows * cols)
            throw std::runtime_error("invalid nmr correlation shape");
        return nb::make_tuple(vectors, to_array(std::move(corr), {rows, cols}));
    }
};

// ---- the classes ----------------------------------------------------------------------------------

void register_classes(nb::module_& m) {
    define_plan<"PySuperposePlan", with_frames>(
        m, "(selection, reference=\"topology\", mass=False, norotate=False)",
        [](Sel selection, Text reference, Flag mass, Flag norotate) {
            const bool frame0 = reference_frame0(reference.v);
            return pl::SuperposePlan(std::move(selection.v), frame0, mass.v, norotate.v);
        },
        out::series);
    define_plan<"PyRotationMatrixPlan", with_frames>(
        m, "(selection, reference=\"topology\", mass=False)",
        [](Sel selection, Text reference, Flag mass) {
            const bool frame0 = reference_frame0(reference.v);
            return pl::RotationMatrixPlan(std::move(selection.v), frame0, mass.v);
        },
        out::matrix);
    define_plan<"PyAlignPrincipalAxisPlan", without_frames>(
        m, "(selection, mass=False)",
        [](Sel selection, Flag mass) { return pl::AlignPrincipalAxisPlan(std::move(selection.v), mass.v); },
        out::matrix);

    // run returns (time, data): one row per lag, blocks x, y, z, [axis], r^2 of T type columns and
    // the all-groups column. "ring" and "multi_tau" rows follow the engine's lags (max_lag rows,
    // or every level's lags); a lag no pair of frames reached reads NaN in every column.
    define_plan<"PyMsdPlan", with_frames>(
        m,
        "(selection, group_by=\"resid\", axis=None, length_scale=None, frame_decimation=None, dt_decimation=None, "
        "time_binning=None, group_types=None, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
        "multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, Text group_by, OptTuple<3> axis, OptReal length_scale, OptCountTuple<2> frame_decimation,
           OptCountTuple<4> dt_decimation, OptTuple<2> time_binning, OptCountList group_types, OptText lag_mode,
           OptCount max_lag, OptCount budget, OptCount tau_m, OptCount tau_levels) {
            pl::MsdOptions o;
            o.group_by = parse_group_by(group_by.v);
            o.axis = axis.v;
            o.length_scale = length_scale.v.value_or(1.0);
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            pl::MsdPlan plan = with_types(pl::MsdPlan(std::move(selection.v), o), group_types);
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    define_plan<"PyAtomicCorrelationPlan", with_frames>(
        m,
        "(selection, reference=\"topology\", lag_mode=None, max_lag=None, memory_budget_bytes=None, "
        "multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, Text reference, OptText lag_mode, OptCount max_lag, OptCount budget, OptCount tau_m,
           OptCount tau_levels) {
            const pl::CorrelationReference ref = correlation_reference(reference.v);
            pl::SeriesCorrelationOptions o;
            set_lag(o, lag_mode, max_lag, budget);
            return with_multi_tau(pl::AtomicCorrelationPlan(std::move(selection.v), ref, o), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    define_plan<"PyVelocityAutoCorrPlan", without_frames>(
        m,
        "(selection, normalize=False, include_zero=False, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
        "multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, Flag normalize, Flag include_zero, OptText lag_mode, OptCount max_lag, OptCount budget,
           OptCount tau_m, OptCount tau_levels) {
            pl::SeriesCorrelationOptions o;
            set_lag(o, lag_mode, max_lag, budget);
            return with_multi_tau(pl::VelocityAutoCorrPlan(std::move(selection.v), normalize.v, include_zero.v, o),
                                  tau_m, tau_levels);
        },
        TimeSeriesOut{});
    {
        auto cls = plan_type<"PyVanHovePlan">(
            m,
            "(selection, r_bin=0.1, r_max=10.0, length_scale=None, max_lag=None, sqrt_time_bin=None, "
            "scale_to_average_box=True, remove_pbc_jumps=True, time_scale=None)",
            [](Sel selection, Real r_bin, Real r_max, OptReal length_scale, OptCount max_lag, OptReal sqrt_time_bin,
               Flag scale_to_average_box, Flag remove_pbc_jumps, OptReal time_scale) {
                pl::VanHoveOptions o;
                o.r_bin = r_bin.v;
                o.r_max = r_max.v;
                o.length_scale = length_scale.v.value_or(1.0);
                if (max_lag.v)
                    o.max_lag = static_cast<std::size_t>(*max_lag.v);
                o.sqrt_time_bin = sqrt_time_bin.v;
                o.scale_to_average_box = scale_to_average_box.v;
                o.remove_pbc_jumps = remove_pbc_jumps.v;
                o.time_scale = time_scale.v.value_or(1.0);
                return pl::VanHovePlan(std::move(selection.v), o);
            });
        def_run<with_frames, VanHoveRunArgs>(
            cls, "run",
            "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None, integral_radius=None, "
            "curve_lags=None, curve_step=None)",
            VanHoveOut{});
    }
    define_plan<"PyCrossCorrelationPlan", without_frames>(
        m,
        "(sel_a, sel_b, reference=\"topology\", mass_weighted=False, lag_mode=None, max_lag=None, "
        "memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)",
        [](Sel a, Sel b, Text reference, Flag mass_weighted, OptText lag_mode, OptCount max_lag, OptCount budget,
           OptCount tau_m, OptCount tau_levels) {
            const pl::CorrelationReference ref = correlation_reference(reference.v);
            pl::SeriesCorrelationOptions o;
            set_lag(o, lag_mode, max_lag, budget);
            return with_multi_tau(pl::CrossCorrelationPlan(std::move(a.v), std::move(b.v), ref, mass_weighted.v, o),
                                  tau_m, tau_levels);
        },
        TimeSeriesOut{});
    define_plan<"PyWaveletPlan", without_frames>(
        m, "(sel_a, sel_b, mass_weighted=False, pbc=\"none\")",
        [](Sel a, Sel b, Flag mass_weighted, Text pbc) {
            return pl::WaveletPlan(std::move(a.v), std::move(b.v), mass_weighted.v, parse_pbc(pbc.v));
        },
        out::matrix);
    register_surface_classes(m);

    define_plan<"PyTorsionDiffusionPlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::TorsionDiffusionPlan(std::move(selection.v)); },
        out::matrix);
    {
        auto cls = plan_type<"PyToroidalDiffusionPlan">(
            m, "(selection, mass_weighted=False, transition_lag=1, emit_transitions=False, store_transition_states=False)",
            [](Sel selection, Flag mass_weighted, Count transition_lag, Flag emit, Flag store) {
                return pl::ToroidalDiffusionPlan(std::move(selection.v), mass_weighted.v, emit.v, store.v)
                    .with_transition_lag(static_cast<std::size_t>(transition_lag.v));
            });
        const char* signature = run_signature(true);
        def_run<with_frames>(cls, "run", signature, out::matrix);
        def_run<with_frames>(cls, "run_full", signature, ToroidalOut<Transitions::Stats>{});
        def_run<with_frames>(cls, "run_full_with_states", signature, ToroidalOut<Transitions::StatsAndStates>{});
    }
    define_plan<"PyMultiPuckerPlan", with_frames>(
        m, "(selection, bins=10, mode=\"legacy\", range_max=None, normalize=True)",
        [](Sel selection, Count bins, Text mode, OptReal range_max, Flag normalize) {
            bool histogram = false;
            if (mode.v == "histogram")
                histogram = true;
            else if (mode.v != "legacy")
                throw std::runtime_error("mode must be 'legacy' or 'histogram'");
            pl::MultiPuckerPlan plan(std::move(selection.v), static_cast<std::size_t>(bins.v));
            plan.histogram_mode = histogram;
            if (range_max.v)
                plan.range_max = static_cast<float>(*range_max.v);
            plan.normalize = normalize.v;
            return plan;
        },
        out::matrix);
    define_plan<"PyNmrIredPlan", with_frames>(
        m, "(pairs, order=2, length_scale=0.1, pbc=\"none\", corr_mode=\"tensor\", return_corr=True)",
        [](IndexPairs pairs, Count order, Real length_scale, Text pbc, Text corr_mode, Flag return_corr) {
            if (order.v != 1 && order.v != 2)
                throw std::runtime_error("order must be 1 or 2");
            if (corr_mode.v != "tensor" && corr_mode.v != "timecorr")
                throw std::runtime_error("corr_mode must be 'tensor' or 'timecorr'");
            const bool periodic = parse_pbc(pbc.v);
            NmrSettings s{pairs.v.size(), static_cast<unsigned>(order.v), corr_mode.v == "timecorr", return_corr.v};
            return WithExtra<pl::NmrIredPlan, NmrSettings>{
                pl::NmrIredPlan(std::move(pairs.v), length_scale.v, periodic), s};
        },
        NmrOut{});
    define_plan<"PyRotAcfPlan", with_frames>(
        m,
        "(selection, group_by=\"resid\", orientation=None, p2_legendre=True, length_scale=None, "
        "frame_decimation=None, dt_decimation=None, time_binning=None, group_types=None, lag_mode=None, "
        "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, Text group_by, OptCountList orientation, Flag p2_legendre, OptReal length_scale,
           OptCountTuple<2> frame_decimation, OptCountTuple<4> dt_decimation, OptTuple<2> time_binning,
           OptCountList group_types, OptText lag_mode, OptCount max_lag, OptCount budget, OptCount tau_m,
           OptCount tau_levels) {
            const pl::GroupBy key = parse_group_by(group_by.v);
            if (!orientation.v)
                throw std::runtime_error("orientation indices required for rotacf plan");
            const std::vector<std::size_t>& at = *orientation.v;
            const bool positive = std::find(at.begin(), at.end(), std::size_t{0}) == at.end();
            if (!positive)
                throw std::runtime_error("orientation indices are 1-based and must be >= 1");
            pl::OrientationSpec spec;
            if (at.size() == 2)
                spec = pl::VectorIndices{at[0], at[1]};
            else if (at.size() == 3)
                spec = pl::PlaneIndices{at[0], at[1], at[2]};
            else
                throw std::runtime_error("orientation must be length-2 (vector) or length-3 (plane) indices");
            pl::RotAcfOptions o;
            o.p2_legendre = p2_legendre.v;
            o.length_scale = length_scale.v.value_or(1.0);
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            pl::RotAcfPlan plan = with_types(pl::RotAcfPlan(std::move(selection.v), key, std::move(spec), o), group_types);
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    define_plan<"PyConductivityPlan", without_frames>(
        m,
        "(selection, charges, temperature, group_by=\"resid\", transference=False, length_scale=None, "
        "frame_decimation=None, dt_decimation=None, time_binning=None, group_types=None, lag_mode=None, "
        "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, RealList charges, Real temperature, Text group_by, Flag transference, OptReal length_scale,
           OptCountTuple<2> frame_decimation, OptCountTuple<4> dt_decimation, OptTuple<2> time_binning,
           OptCountList group_types, OptText lag_mode, OptCount max_lag, OptCount budget, OptCount tau_m,
           OptCount tau_levels) {
            pl::ConductivityOptions o;
            o.group_by = parse_group_by(group_by.v);
            o.transference = transference.v;
            o.length_scale = length_scale.v.value_or(1.0);
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            pl::ConductivityPlan plan = with_types(
                pl::ConductivityPlan(std::move(selection.v), std::move(charges.v), temperature.v, o), group_types);
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    define_plan<"PyCurrentPlan", with_frames>(
        m,
        "(selection, charges, temperature=300.0, group_by=\"resid\", length_scale=None, group_types=None, "
        "make_whole=True, frame_decimation=None, dt_decimation=None, time_binning=None, lag_mode=None, "
        "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, RealList charges, Real temperature, Text group_by, OptReal length_scale,
           OptCountList group_types, Flag make_whole, OptCountTuple<2> frame_decimation,
           OptCountTuple<4> dt_decimation, OptTuple<2> time_binning, OptText lag_mode, OptCount max_lag,
           OptCount budget, OptCount tau_m, OptCount tau_levels) {
            const pl::GroupBy key = parse_group_by(group_by.v);
            pl::CurrentOptions o;
            o.length_scale = length_scale.v.value_or(1.0);
            o.make_whole = make_whole.v;
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            pl::CurrentPlan plan = with_types(
                pl::CurrentPlan(std::move(selection.v), key, std::move(charges.v), temperature.v, o), group_types);
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        CurrentOut{});
    define_plan<"PyDielectricPlan", without_frames>(
        m, "(selection, charges, group_by=\"resid\", length_scale=None, group_types=None, temperature=300.0, "
           "make_whole=True)",
        [](Sel selection, RealList charges, Text group_by, OptReal length_scale, OptCountList group_types,
           Real temperature, Flag make_whole) {
            pl::DielectricConfig c;
            c.group_by = parse_group_by(group_by.v);
            c.selection = std::move(selection.v);
            c.charges = std::move(charges.v);
            c.temperature = temperature.v;
            c.length_scale = length_scale.v.value_or(1.0);
            c.make_whole = make_whole.v;
            return with_types(pl::DielectricPlan(std::move(c)), group_types);
        },
        DielectricOut{});
    register_bundle_class(m);
    solvent::register_water_order_classes(m);
    register_helix_orientation_class(m);
    solvent::register_solvent_shell_classes(m);
    define_plan<"PyNematicOrderPlan", with_frames>(
        m, "(tail_indices, head_indices, reference_axis=None, pbc=False, length_scale=None)",
        [](IndexList tails, IndexList heads, OptTuple<3> reference_axis, Flag pbc, OptReal length_scale) {
            pl::NematicOrderPlan plan(std::move(tails.v), std::move(heads.v), pbc.v);
            if (reference_axis.v)
                plan = std::move(plan).with_reference_axis(*reference_axis.v);
            plan.length_scale = length_scale.v.value_or(1.0);
            return plan;
        },
        TimeSeriesOut{});

    // The dipole classes share their constructor.
    constexpr const char* dipole_signature = "(selection, charges, group_by=\"resid\", length_scale=None, group_types=None)";
    const auto dipole_config = [](Sel& selection, RealList& charges, Text& group_by, OptReal& length_scale) {
        pl::DipoleConfig c;
        c.group_by = parse_group_by(group_by.v);
        c.selection = std::move(selection.v);
        c.charges = std::move(charges.v);
        c.length_scale = length_scale.v.value_or(1.0);
        return c;
    };
    define_plan<"PyDipoleMomentPlan", with_frames>(
        m, dipole_signature,
        [dipole_config](Sel selection, RealList charges, Text group_by, OptReal length_scale, OptCountList group_types) {
            return with_types(pl::DipoleMomentPlan(dipole_config(selection, charges, group_by, length_scale)),
                              group_types);
        },
        TimeSeriesOut{});
    define_plan<"PyDipoleAlignmentPlan", without_frames>(
        m, dipole_signature,
        [dipole_config](Sel selection, RealList charges, Text group_by, OptReal length_scale, OptCountList group_types) {
            return with_types(pl::DipoleAlignmentPlan(dipole_config(selection, charges, group_by, length_scale)),
                              group_types);
        },
        TimeSeriesOut{});
    define_plan<"PyIonPairCorrelationPlan", without_frames>(
        m,
        "(selection, rclust_cat, rclust_ani, group_by=\"resid\", cation_type=0, anion_type=1, max_cluster=10, "
        "length_scale=None, group_types=None, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
        "multi_tau_m=None, multi_tau_levels=None)",
        [](Sel selection, Real rclust_cat, Real rclust_ani, Text group_by, Count cation_type, Count anion_type,
           Count max_cluster, OptReal length_scale, OptCountList group_types, OptText lag_mode, OptCount max_lag,
           OptCount budget, OptCount tau_m, OptCount tau_levels) {
            pl::IonPairOptions o;
            o.group_by = parse_group_by(group_by.v);
            o.cation_type = static_cast<std::size_t>(cation_type.v);
            o.anion_type = static_cast<std::size_t>(anion_type.v);
            o.length_scale = length_scale.v.value_or(1.0);
            set_lag(o, lag_mode, max_lag, budget);
            pl::IonPairCorrelationPlan plan =
                pl::IonPairCorrelationPlan(std::move(selection.v), rclust_cat.v, rclust_ani.v, o)
                    .with_max_cluster(static_cast<std::size_t>(max_cluster.v));
            return with_multi_tau(with_types(std::move(plan), group_types), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    register_salt_bridge_class(m);
    define_plan<"PyStructureFactorPlan", without_frames>(
        m, "(selection, bins, r_max, q_bins, q_max, pbc=\"orthorhombic\", length_scale=None)",
        [](Sel selection, Count bins, Real r_max, Count q_bins, Real q_max, Text pbc, OptReal length_scale) {
            const bool periodic = parse_pbc(pbc.v);
            pl::StructureFactorPlan plan(std::move(selection.v), static_cast<std::size_t>(bins.v),
                                         static_cast<std::size_t>(q_bins.v), periodic, r_max.v, q_max.v);
            if (length_scale.v)
                plan.length_scale = *length_scale.v;
            return plan;
        },
        StructureFactorOut{});
    register_docking_class(m);
    register_water_count_class(m);
    register_backbone_classes(m);
    register_gist_classes(m);
}

}  // namespace

void register_bindings(nb::module_& m) {
    register_array_functions(m);
    register_classes(m);
}

}  // namespace quor_py::correlation
