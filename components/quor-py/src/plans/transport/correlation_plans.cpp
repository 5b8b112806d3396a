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
#include "run/doc_words.hpp"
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
    // When the argument is None the options record keeps its own default. The parsed number is
    // cast straight to LagMode, so parse_lag_mode and that enumeration must number the modes
    // alike.
    if (mode.v)
        o.lag_mode = static_cast<pl::LagMode>(static_cast<std::uint8_t>(parse_lag_mode(*mode.v)));
    // Tests whether a value was given, not whether it is nonzero, so an explicit 0 reaches the
    // engine as 0.
    if (max_lag.v)
        o.lag.max_lag = static_cast<std::size_t>(*max_lag.v);
    // The budget is a byte count taken as given, with no rounding or lower bound applied here.
    if (budget.v)
        o.lag.memory_budget_bytes = static_cast<std::size_t>(*budget.v);
}

// frame_decimation, dt_decimation and time_binning.
template <class Options>
void set_decimation(Options& o, const OptCountTuple<2>& frames, const OptCountTuple<4>& dt, const OptTuple<2>& binning) {
    // The two numbers go into the record in the order of the Python tuple. None leaves the
    // engine's setting untouched, as for the other two options below.
    if (frames.v)
        o.frame_decimation = pl::FrameDecimation{(*frames.v)[0], (*frames.v)[1]};
    // Four counts filled by position, so the tuple order in Python must follow the field order of
    // DtDecimation.
    if (dt.v)
        o.dt_decimation = pl::DtDecimation{(*dt.v)[0], (*dt.v)[1], (*dt.v)[2], (*dt.v)[3]};
    // Real numbers here, unlike the two count tuples above.
    if (binning.v)
        o.time_binning = pl::TimeBinning{(*binning.v)[0], (*binning.v)[1]};
}

// multi_tau_m, then multi_tau_levels, through the plan's own builders.
template <class P>
P with_multi_tau(P plan, const OptCount& m, const OptCount& levels) {
    // The builder is called on an rvalue and its return value assigned back, so the plan is moved
    // through the chain. Without the assignment the changed plan would be lost.
    if (m.v)
        plan = std::move(plan).with_multi_tau_m(static_cast<std::size_t>(*m.v));
    // Applied after multi_tau_m. A caller may give either value alone, and the other then keeps
    // the plan's default.
    if (levels.v)
        plan = std::move(plan).with_multi_tau_levels(static_cast<std::size_t>(*levels.v));
    return plan;
}

// Sets the group types when they were given, else returns the plan as it came. `types` is a
// non-const reference because its list is moved into the plan, so the caller must not read it
// afterwards.
template <class P>
P with_types(P plan, OptCountList& types) {
    if (types.v)
        plan = std::move(plan).with_group_types(std::move(*types.v));
    return plan;
}

// The counterpart of the RMSD reference choice for the correlation plans, which have an
// enumeration of their own. PyAtomicCorrelationPlan and PyCrossCorrelationPlan use it, while the
// superposition classes pass the bool itself.
pl::CorrelationReference correlation_reference(const std::string& text) {
    return reference_frame0(text) ? pl::CorrelationReference::Frame0 : pl::CorrelationReference::Topology;
}

// ---- result conversions ---------------------------------------------------------------------------

struct TimeSeriesOut {
    // Names the pair of arrays a caller receives, lags or times first and values second. The type
    // text is fixed and must be kept in step with what timeseries_to_py returns.
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // A named local is needed because four members are read from it: the two buffers are moved
        // on, while rows and cols are passed beside them.
        auto t = expect_output<ex::TimeSeries>(std::move(o));
        // The values are one flat buffer, so rows and columns go along to give the array its
        // shape. Moving the buffers does not touch the two counts.
        return timeseries_to_py(std::move(t.time), std::move(t.data), t.rows, t.cols);
    }
};
// Converts the result of PyCurrentPlan, which mixes lag series, frame series and scalars. That is
// why it is a dictionary and not the pair TimeSeriesOut gives.
struct CurrentOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return current_to_py(expect_output<ex::CurrentOutput>(std::move(o)));
    }
};
// Converts the result of PyDielectricPlan. It is separate from CurrentOut because the engine
// returns another type, though both have the same Python type text.
struct DielectricOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return dielectric_to_py(expect_output<ex::DielectricOutput>(std::move(o)));
    }
};
// Converts a result of four arrays on two grids: r with g(r), then q with S(q). The first two
// share one length and the last two another.
struct StructureFactorOut {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return structure_factor_to_py(expect_output<ex::StructureFactorOutput>(std::move(o)));
    }
};

// The van Hove run's own arguments, which shape its result only.
using VanHoveRunArgs = RunOptions<Arg<"integral_radius", OptReal, "None">, Arg<"curve_lags", OptSignedList, "None">,
                                   Arg<"curve_step", OptSigned, "None">>;
// Takes a third parameter, unlike the other converters here, because the run has arguments of its
// own. They arrive in VanHoveRunArgs, and the plan built by the constructor does not contain them.
struct VanHoveOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o, VanHoveRunArgs& a) const {
        // Looks the run arguments up by name, so the names here must be spelled as in
        // VanHoveRunArgs. Each is passed as an optional, leaving it to vanhove_to_py to see which
        // were given.
        return vanhove_to_py(expect_output<ex::VanHoveOutput>(std::move(o)), a.get<"integral_radius">().v,
                             a.get<"curve_lags">().v, a.get<"curve_step">().v);
    }
};

// The toroidal fraction rows with the transition statistics of the run, and with its state codes.
enum class Transitions : bool { Stats, StatsAndStates };
// One template serves both run methods, since they differ in a single extra array. The choice is
// made at compile time, so each run method has a fixed tuple length.
template <Transitions What>
struct ToroidalOut {
    // The run reads the transitions back, so it counts them.
    template <class H>
    void prepare(H& self) const {
        // Has to take effect before the frames are read, since the call operator reads the counts
        // back from the plan. The flag is true for the variant that returns the state codes and
        // false for the one that returns statistics alone.
        self.plan.count_transitions(What == Transitions::StatsAndStates);
    }
    // The text is assembled from a common start and an ending by variant: the closing bracket
    // alone, or the uint8 state array and then the bracket.
    static std::string py_result() { return std::string("tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], float") + (What == Transitions::Stats ? "]" : ", numpy.ndarray[dtype=uint8]]"); }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        // The fractions come through the output, while the transition results stay inside the
        // plan. They must be read from the plan that was just run, and it is held by reference to
        // avoid a copy.
        const pl::ToroidalDiffusionPlan& plan = self.plan;
        // Sixteen cells, one for each ordered pair of the four torsion states.
        std::vector<float> counts(16);
        const auto& raw = plan.transition_counts();
        // The counts become float32 for Python. That type holds whole numbers exactly up to
        // 16,777,216, so a larger count may be rounded.
        for (std::size_t i = 0; i < 16; ++i)
            counts[i] = static_cast<float>(raw[i]);
        // Returned as a fixed array, which is why it is copied into a vector before to_array takes
        // it below.
        const std::array<float, 16> flat = plan.transition_matrix_flat();
        // transition_rate returns a pair, and its second member is the rate handed to Python. It
        // is kept as a double and becomes a plain float in the tuple.
        const double rate = plan.transition_rate().second;
        std::vector<std::uint8_t> states;
        // `if constexpr` drops the call from the statistics variant, where the state codes are not
        // returned and `states` stays empty.
        if constexpr (What == Transitions::StatsAndStates)
            states = plan.transition_states();
        const std::size_t state_rows = plan.transition_state_frames(), torsions = plan.n_torsions();
        // Checked before the buffer gets its shape, since an array whose shape promises more
        // values than the buffer holds would be read past its end. The test must also precede the
        // move of m.data.
        if (m.data.size() != m.rows * m.cols)
            throw std::runtime_error("invalid toroidal diffusion shape");
        // m.rows and m.cols are plain numbers and remain usable although the data is moved in the
        // same call.
        nb::object fractions = to_array(std::move(m.data), {m.rows, m.cols});
        nb::object count_array = to_array(std::move(counts), {4, 4});
        // The flat array is laid out as four rows of four, so element 6 appears at row 1, column
        // 2.
        nb::object matrix = to_array(std::vector<float>(flat.begin(), flat.end()), {4, 4});
        // The two branches return tuples of different length, four entries or five. The first four
        // are the same in both, so a caller can change from run_full to run_full_with_states
        // without renumbering them.
        if constexpr (What == Transitions::Stats) {
            return nb::make_tuple(fractions, count_array, matrix, rate);
        } else {
            // The same guard as for the fractions, with one state code per stored frame and
            // torsion. 100 frames and 12 torsions need 1200 codes.
            if (states.size() != state_rows * torsions)
                throw std::runtime_error("invalid transition states shape");
            return nb::make_tuple(fractions, count_array, matrix, rate,
                                  to_array(std::move(states), {state_rows, torsions}));
        }
    }
};

// What the NMR class keeps beside its plan for its correlation.
struct NmrSettings {
    // The number of atom pairs, copied from the argument before the pair list is moved into the
    // plan. NmrOut checks the engine's column count against it.
    std::size_t pairs = 0;
    // 1 or 2 by the time it is stored, as the constructor of PyNmrIredPlan refuses other values.
    // nmr_correlation relies on this and treats whatever is not 2 as first order.
    unsigned order = 2;
    // True selects the correlation over lag, false the second-moment tensor.
    bool timecorr = false;
    // When false the run returns the vectors alone and not a tuple, and the correlation is not
    // computed.
    bool return_corr = true;
};

// The correlation of the unit bond vectors u_p(t), frame-major with 3 values per pair: over lag
// (rows τ, columns p) or the normalised second-moment tensor of all components.
std::vector<float> nmr_correlation(const std::vector<float>& v, std::size_t frames, const NmrSettings& s) {
    // `w` is the length of one frame's row. With 3 pairs it is 9, and the z component of pair 2 is
    // in column 8.
    const std::size_t n = s.pairs, w = 3 * n;
    // The second Legendre polynomial for order 2, else the cosine itself. Parallel vectors give 1
    // in both cases; perpendicular ones give -0.5 for order 2 and 0 for order 1.
    const auto g = [&](double x) { return s.order == 2 ? 1.5 * x * x - 0.5 : x; };
    std::vector<float> out;
    // An empty vector is right in both cases, because the shape NmrOut expects then has a zero
    // side: no pairs, or no lags. A tensor without frames is excluded here, since its shape does
    // not depend on the frame count.
    if (n == 0 || (frames == 0 && s.timecorr))
        return out;
    // No frames (a reader already at its end): the tensor's shape, no moment to average.
    if (frames == 0) {
        // NaN marks the mean of nothing and cannot be mistaken for a measured moment of 0. The
        // size must still be w * w, or the size check in NmrOut would fail.
        out.assign(w * w, std::numeric_limits<float>::quiet_NaN());
        return out;
    }
    if (s.timecorr) {
        // One value per lag and pair, with as many lags as frames. Each element is assigned once
        // in the loops below.
        out.resize(frames * n);
        // Sums directly over every start frame, so the work grows with the square of the frame
        // count times the number of pairs.
        for (std::size_t tau = 0; tau < frames; ++tau)
            for (std::size_t p = 0; p < n; ++p) {
                double sum = 0.0;
                for (std::size_t t = 0; t + tau < frames; ++t) {
                    // `a` is the vector at the start frame and `b` the same pair's vector tau
                    // frames later. The first factor picks the frame's row, and 3 * p the pair
                    // inside it.
                    const float* a = &v[t * w + 3 * p];
                    const float* b = &v[(t + tau) * w + 3 * p];
                    // Each product is formed in double from float inputs. The vectors are taken as
                    // unit length, so the dot product is used as a cosine without dividing by
                    // lengths.
                    const double dot = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                                       static_cast<double>(a[2]) * b[2];
                    sum += g(dot);
                }
                // Averages over the frames - tau starts available at this lag. With 5 frames, lag
                // 4 rests on one pair of frames, so the last rows are the noisiest.
                out[tau * n + p] = static_cast<float>(sum / static_cast<double>(frames - tau));
            }
        return out;
    }
    // Accumulates in double and is narrowed to float at the end. Its size grows with the square of
    // the pairs: 100 pairs give w = 300 and 90,000 elements.
    std::vector<double> m(w * w, 0.0);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = &v[t * w];
        // Fills the full square, not just one triangle, so the result can be read at (i, j) or (j,
        // i). Element i * w + j couples component i % 3 of pair i / 3 with component j % 3 of pair
        // j / 3.
        for (std::size_t i = 0; i < w; ++i)
            for (std::size_t j = 0; j < w; ++j)
                m[i * w + j] += static_cast<double>(row[i]) * row[j];
    }
    // The mean over frames; `frames` is not zero here because that case has returned above.
    const double inv = 1.0 / static_cast<double>(frames);
    for (double& x : m)
        x *= inv;
    // Scaling applies to order 2 alone, so an order 1 tensor keeps the plain moments. A first
    // element of zero, where the first pair has no x component in any frame, leaves the matrix
    // unscaled instead of dividing by zero.
    if (s.order == 2 && m[0] != 0.0) {
        // Copied before the loop, because m[0] is the first element the loop changes. Reading it
        // through a reference would divide the rest by 1.
        const double first = m[0];
        for (double& x : m)
            x /= first;
    }
    // Narrows the doubles to float32 after averaging and scaling, so rounding happens once per
    // element.
    out.assign(m.begin(), m.end());
    return out;
}

// Turns the flat vector matrix into a 3-D array and adds the correlation when asked. The engine
// supplies the vectors alone; the correlation is worked out here from them and from the
// NmrSettings kept in `self.extra`.
struct NmrOut {
    // A union, because `return_corr` decides at run time whether one array or a pair comes back.
    static std::string py_result() { return "numpy.ndarray[dtype=float32] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const NmrSettings& s = self.extra;
        // Ensures that the engine used as many pairs as the settings recorded. The strides in
        // nmr_correlation are built from s.pairs, so a mismatch would read the wrong components.
        if (m.cols != 3 * s.pairs)
            throw std::runtime_error("nmr vector shape mismatch");
        // Protects the pointer arithmetic in nmr_correlation, which reads rows * cols values
        // without checking bounds.
        if (m.data.size() != m.rows * m.cols)
            throw std::runtime_error("invalid nmr vector shape");
        std::vector<float> corr;
        // Must run before m.data is moved into the NumPy array below, since it reads the same
        // buffer.
        if (s.return_corr)
            corr = nmr_correlation(m.data, m.rows, s);
        // Splits each row of 3 * pairs values into pairs of three, without reordering: column 7 of
        // a row becomes pair 2, component 1.
        nb::object vectors = to_array(std::move(m.data), {m.rows, s.pairs, 3});
        if (!s.return_corr)
            return vectors;
        // The expected shape by mode. For 50 frames and 4 pairs, "timecorr" gives 50 x 4 and
        // "tensor" gives 12 x 12. Both must match what nmr_correlation fills.
        const std::size_t rows = s.timecorr ? m.rows : 3 * s.pairs;
        const std::size_t cols = s.timecorr ? s.pairs : 3 * s.pairs;
        // Catches a change made to nmr_correlation but not to the shapes above, before an array
        // with the wrong extent is built.
        if (corr.size() != rows * cols)
            throw std::runtime_error("invalid nmr correlation shape");
        return nb::make_tuple(vectors, to_array(std::move(corr), {rows, cols}));
    }
};

// ---- the classes ----------------------------------------------------------------------------------

// The construction function of the dipole classes, which share their parameters.
template <class P>
auto dipole_plan() {
    // Returns the construction function itself, so two classes with different engine plans have
    // one parameter list, with the same names and defaults. Adding a parameter here changes both
    // Python constructors.
    return [](Arg<"selection", Sel> selection, Arg<"charges", RealList> charges,
              Arg<"group_by", Text, "\"resid\""> group_by, Arg<"length_scale", OptReal, "None"> length_scale,
              Arg<"group_types", OptCountList, "None"> group_types) {
        // The settings are assigned by field name into the config, which avoids a long positional
        // argument list.
        pl::DipoleConfig c;
        c.group_by = parse_group_by(group_by.v);
        c.selection = std::move(selection.v);
        // The charges are passed on as given. Their number is not compared with the atom count
        // here.
        c.charges = std::move(charges.v);
        // None means a factor of 1, which leaves lengths in Å, the unit the dipole documentation
        // is written in.
        c.length_scale = length_scale.v.value_or(1.0);
        // The plan type P is the one point where the two dipole classes differ. The group types
        // are applied after construction, through the plan's builder.
        return with_types(P(std::move(c)), group_types);
    };
}

// Declares the classes of this module in one sequence. Some families are registered by functions
// from other headers, called at their place between the declarations. A typical constructor fills
// an options record, builds the engine plan from it and passes it through with_types and
// with_multi_tau.
void register_classes(nb::module_& m) {
    // The result is one flat series, not a 3-D array. With N atoms, component c of atom a in frame
    // f sits at (f * N + a) * 3 + c, so for N = 100 the y of atom 2 in frame 1 is element 307. The
    // fit uses the selection, while the output covers the whole system.
    define_plan<"PySuperposePlan", with_frames>(
        m,
        {.what = "Superposes frames on the reference; returns the fitted coordinates of all atoms, frames x "
                 "all atoms x 3 values (Å), flat.",
         .options = {{"reference", words::kRef},
                     {"mass", "mass-weighted fit"},
                     {"norotate", "translate only"}},
         .returns = words::kFlatAllForm},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"mass", Flag, "False"> mass, Arg<"norotate", Flag, "False"> norotate) {
            // The superposition plans take the reference as a bool, true for the first frame, so
            // no enumeration is involved here.
            const bool frame0 = reference_frame0(reference.v);
            // Three bools follow the selection: reference, mass, norotate. Swapping two of them
            // would still compile.
            return pl::SuperposePlan(std::move(selection.v), frame0, mass.v, norotate.v);
        },
        out::series);
    // Row i and column j of the rotation are in output column 3 * i + j, so column 5 holds row 1,
    // column 2. Reshaping a frame's nine values to 3 x 3 gives the matrix.
    define_plan<"PyRotationMatrixPlan", with_frames>(
        m,
        {.what = "Best-fit rotation matrix onto the reference per frame (frames x 9, row by row; cpptraj's "
                 "`rms ... savematrices` prints the transpose, its rows this matrix's columns).",
         .options = {{"reference", words::kRef},
                     {"mass", "mass-weighted fit"}},
         .returns = R"~(["float32", "(frames, 9)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"mass", Flag, "False"> mass) {
            const bool frame0 = reference_frame0(reference.v);
            // Built like the superposition plan but without a translate-only choice, as a rotation
            // is the whole result here.
            return pl::RotationMatrixPlan(std::move(selection.v), frame0, mass.v);
        },
        out::matrix);
    // The offset t = -R c takes the centre c to the origin, since R c + t = 0. The rotation has to
    // be applied before the translation; adding t first would give another position.
    define_plan<"PyAlignPrincipalAxisPlan", without_frames>(
        m,
        {.what = "The transform that moves the selection's centre to the origin and its principal axes onto x, "
                 "y, z (smallest moment on x), per frame: 12 values, the rotation R row by row then t = -R c; "
                 "apply R p + t. R is always a proper rotation (det R = +1): its rows are the axes of the "
                 "smallest and the middle moment and their cross product, so the third axis may point against "
                 "the eigenvector `PyPrincipalAxesPlan` reports, and R p + t never mirrors the molecule. The "
                 "axes' signs are otherwise those of the eigen-decomposition (either way along an axis). No "
                 "coordinates are written.",
         .options = {{"mass", "mass-weighted axes"}},
         .returns = R"~(["float32", "(frames, 12)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"mass", Flag, "False"> mass) {
            // The mass flag is the sole option, and there is no reference argument: the target is
            // the lab frame.
            return pl::AlignPrincipalAxisPlan(std::move(selection.v), mass.v);
        },
        out::matrix);

    // run returns (time, data): one row per lag, blocks x, y, z, [axis], r^2 of T type columns and
    // the all-groups column. "ring" and "multi_tau" rows follow the engine's lags (max_lag rows,
    // or every level's lags); a lag no pair of frames reached reads NaN in every column.
    define_plan<"PyMsdPlan", with_frames>(
        m,
        {.what = "Mean-square displacement (Å²) of group centres against lag time; returns (lags, data). Lags "
                 "are in ps where the frames carry times; DCD frames carry none, so lags of DCD runs count "
                 "frames. The columns of data come in blocks x, y, z, the `axis` projection (only with `axis`) "
                 "and the total, each block one column per group type and then one over all groups: without "
                 "`group_types` and `axis` there are 8 columns, column 0 is the x component and column 6 "
                 "(equal to column 7) the total MSD. With the default `group_by=\"resid\"` a particle is a "
                 "residue's mass-weighted centre (a residue whose masses sum to zero, beads no element names, "
                 "takes its geometric centre), so column 6 is the MSD of residue centres (0.1191 Å² at lag 1 "
                 "for residues 1-3 of MDAnalysisTests' adenylate kinase); it is the total MSD that "
                 "MDAnalysis's EinsteinMSD reports only with `group_by=\"atom\"` (0.4061 Å² there). Residue "
                 "and chain centres are those of the positions as read: frames whose molecules the cell cuts "
                 "(a GROMACS XTC, `trjconv -pbc atom`) must be made whole first (the guide's recipe, Analyses "
                 "on periodic frames). Centres are followed in time as `unwrap` says: with \"nojump\" (and "
                 "\"auto\" on a trajectory stored wrapped) through the periodic faces as MDAnalysis's NoJump "
                 "follows positions (in each frame's own cell, by whole cell vectors, to within half a cell of "
                 "the last unwrapped position), so under pressure coupling the MSD equals MDAnalysis's "
                 "EinsteinMSD after NoJump and, with \"nojump\", does not depend on which image later frames "
                 "store; `gmx msd` "
                 "counts box crossings its own way, which differs under pressure coupling: for gmx msd's "
                 "numbers unwrap its way in numpy and pass the unwrapped coordinates without a box "
                 "(`PyTrajectory.from_numpy(coords)`), which this plan takes as they are, or with "
                 "`unwrap=\"none\"`. A trajectory its writer unwrapped (`trjconv -pbc nojump`) is taken as "
                 "read from the first frame \"auto\" recognises as one on (a lag that spans that frame keeps "
                 "the steps that were followed before it). Every lag is "
                 "averaged over every time origin; cpptraj's `diffusion` measures each lag from one origin, "
                 "the first frame (the two agree at the longest lag): for the CA atoms of MDAnalysisTests' "
                 "adenylate kinase (adk_dims.dcd) at lag 1 it reads 0.1812 Å² (its column R) where this plan "
                 "with `group_by=\"atom\"` reads 0.1534 Å²; an MSD from the first frame alone is |x(t) - "
                 "x(0)|² averaged over the atoms in numpy. cpptraj's `calcdiffusion` runs its lags to half the "
                 "frames and averages each over the same first n - n/2 + 1 origins (6 of 10 frames), so it "
                 "agrees with this plan only at its longest lag: for the water oxygens of cpptraj's tz2.ortho "
                 "over 10 frames it reads 2.2094 Å² at lag 1 where this plan reads 2.2156 Å², and both read "
                 "7.7254 Å² at lag 4.",
         .options = {{"frame_decimation", words::kTimeFrameDecimation},
                     {"time_binning", words::kTimeTimeBinning},
                     {"group_by", words::kTimeGroupBy},
                     {"unwrap", words::kTimeUnwrap},
                     {"axis", "project on this direction"},
                     {"lag_mode", "\"auto\" (FFT when the trajectory tells its frame count ahead of the run, "
                                  "as DCD, TRR, H5MD, TNG and in-memory trajectories do, and the series fits "
                                  "`memory_budget_bytes`; else multi-tau, which XTC, GRO and PDB trajectories "
                                  "always get: exact up to lag 16 frames, some 3-4 % low from about lag 18 "
                                  "on), \"multi_tau\", \"ring\" (every lag up to `max_lag`) or \"fft\"; the "
                                  "catalog's \"linear\" is \"fft\", its \"log\" is \"multi_tau\" and its "
                                  "\"ring\" is \"ring\""}},
         .returns = R"~(["tuple", [["float32", "(lags,)"], ["float32", "(lags, (4 + (axis is not None)) * )~"
                    R"~((types(group_types) + 1))"]]])~",
         .analysis = "msd"},
        [](Arg<"selection", Sel> selection, Arg<"group_by", Text, "\"resid\""> group_by,
           Arg<"axis", OptTuple<3>, "None"> axis, Arg<"length_scale", OptReal, "None"> length_scale,
           Arg<"frame_decimation", OptCountTuple<2>, "None"> frame_decimation,
           Arg<"dt_decimation", OptCountTuple<4>, "None"> dt_decimation,
           Arg<"time_binning", OptTuple<2>, "None"> time_binning, Arg<"group_types", OptCountList, "None"> group_types,
           Arg<"lag_mode", OptText, "None"> lag_mode, Arg<"max_lag", OptCount, "None"> max_lag,
           Arg<"memory_budget_bytes", OptCount, "None"> budget, Arg<"multi_tau_m", OptCount, "None"> tau_m,
           Arg<"multi_tau_levels", OptCount, "None"> tau_levels, Arg<"unwrap", Text, "\"auto\""> unwrap) {
            // Options that shape the calculation are collected in a record first. The group types
            // and multi-tau settings are not part of it and are applied to the finished plan
            // below.
            pl::MsdOptions o;
            o.group_by = parse_group_by(group_by.v);
            // Unlike the optional lag mode, `unwrap` has a text default, so "auto" is parsed here
            // when the caller says nothing.
            o.unwrap = parse_time_unwrap(unwrap.v);
            // Copied as an optional. Whether it holds a value also decides the result's width,
            // since an axis adds one block of columns.
            o.axis = axis.v;
            o.length_scale = length_scale.v.value_or(1.0);
            // Shared with PyRotAcfPlan, PyConductivityPlan and PyCurrentPlan, so a change to how
            // these tuples are read reaches those classes too.
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            // The group types set the width of each block. With two types there are 2 + 1 = 3
            // columns per block, and with an axis 5 blocks, so 15 columns: the projection fills 9
            // to 11 and the total 12 to 14, the last over all groups.
            pl::MsdPlan plan = with_types(pl::MsdPlan(std::move(selection.v), o), group_types);
            // The plan is moved into the helper because with_multi_tau takes and returns it by
            // value.
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    // Each atom is correlated with itself, as displacement from the reference, and the atoms are
    // then averaged into a single value column. The choice of reference therefore changes the
    // result.
    define_plan<"PyAtomicCorrelationPlan", with_frames>(
        m,
        {.what = "Correlation of atomic displacements from the reference, ⟨Δr(t)·Δr(t+τ)⟩ over atoms and time "
                 "origins; returns (lags in frames, values lags x 1 in Å²).",
         .options = {{"reference", words::kRef},
                     {"memory_budget_bytes", "memory cap"}},
         .returns = words::kLaggedForm},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"lag_mode", OptText, "None"> lag_mode, Arg<"max_lag", OptCount, "None"> max_lag,
           Arg<"memory_budget_bytes", OptCount, "None"> budget, Arg<"multi_tau_m", OptCount, "None"> tau_m,
           Arg<"multi_tau_levels", OptCount, "None"> tau_levels) {
            // Resolved before the plan is built and passed beside the options, since the reference
            // is not part of SeriesCorrelationOptions.
            const pl::CorrelationReference ref = correlation_reference(reference.v);
            pl::SeriesCorrelationOptions o;
            // Grouping and decimation are not offered by this class, so the lag settings are the
            // record's only entries set here.
            set_lag(o, lag_mode, max_lag, budget);
            return with_multi_tau(pl::AtomicCorrelationPlan(std::move(selection.v), ref, o), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    // Each velocity needs two consecutive frames, so a run of n frames has n - 1 velocities. By
    // default the result is not normalised and leaves out lag 0.
    define_plan<"PyVelocityAutoCorrPlan", without_frames>(
        m,
        {.what = "Velocity autocorrelation function; returns (lags, values): lags in frames, values (lags x 1) "
                 "in Å²/ps² (Å² per frame² without frame times). Velocities are finite differences of "
                 "consecutive positions over the frame times, taken in single precision (normalised values "
                 "within some 2e-5 of those of double-precision differences, which cpptraj's `velocityautocorr "
                 "usecoords` gives); velocities stored in a TRR are not used, and no periodic image is "
                 "applied. A lag that no pair of velocity frames reached (the lag engine keeps rows beyond the "
                 "run) reads NaN.",
         .options = {{"normalize", "divide by the zero-lag value"},
                     {"include_zero", "include lag 0"},
                     {"memory_budget_bytes", "memory cap"}},
         .returns = words::kLaggedForm},
        [](Arg<"selection", Sel> selection, Arg<"normalize", Flag, "False"> normalize,
           Arg<"include_zero", Flag, "False"> include_zero, Arg<"lag_mode", OptText, "None"> lag_mode,
           Arg<"max_lag", OptCount, "None"> max_lag, Arg<"memory_budget_bytes", OptCount, "None"> budget,
           Arg<"multi_tau_m", OptCount, "None"> tau_m, Arg<"multi_tau_levels", OptCount, "None"> tau_levels) {
            pl::SeriesCorrelationOptions o;
            set_lag(o, lag_mode, max_lag, budget);
            // `normalize` and `include_zero` are separate arguments and not part of the options
            // record. Both are bools side by side, so their order matters.
            return with_multi_tau(pl::VelocityAutoCorrPlan(std::move(selection.v), normalize.v, include_zero.v, o),
                                  tau_m, tau_levels);
        },
        TimeSeriesOut{});
    {
        // Built with plan_type and a separate def_run, where most classes use define_plan, because
        // run takes arguments of its own. The constructor holds what affects the calculation; the
        // run arguments affect the returned dictionary.
        auto cls = plan_type<"PyVanHovePlan">(
            m,
            {.what = "Self van Hove function G_s(r, t) as a dictionary: \"time\" (one lag per row, ps times "
                     "`time_scale`) and \"time_sqrt\", \"r\" (bin distances, Å times `length_scale`), "
                     "\"matrix\" (lags x bins), \"counts\" per lag, \"r_bin\" and \"r_max\".",
             .options = {{"r_bin", "radial bin width"},
                         {"r_max", "largest displacement"},
                         {"max_lag", "largest lag"},
                         {"sqrt_time_bin", "bin lags on sqrt(t)"},
                         {"scale_to_average_box", "rescale to the average box"},
                         {"remove_pbc_jumps", "follow positions across the periodic faces, each step moved by "
                                              "whole cell vectors to within half a cell, unless a frame's "
                                              "positions spread over more than one and a half cell lengths "
                                              "along a periodic axis: a writer that wraps keeps them within "
                                              "one cell, so such a trajectory was unwrapped by its writer "
                                              "(`trjconv -pbc nojump`) and is read as stored; False reads "
                                              "every trajectory as stored"},
                         {"time_scale", "factor on times"}},
             .returns = R"~(["dict", {"time": ["float32", "(lags,)"], "time_sqrt": ["float32", "(lags,)"], )~"
                        R"~("r": ["float32", "(radii,)"], "matrix": ["float32", "(lags, radii)"], "counts": )~"
                        R"~(["uint64", "(lags,)"], "r_bin": ["float", null], "r_max": ["float", null]}])~"},
            [](Arg<"selection", Sel> selection, Arg<"r_bin", Real, "0.1"> r_bin, Arg<"r_max", Real, "10.0"> r_max,
               Arg<"length_scale", OptReal, "None"> length_scale, Arg<"max_lag", OptCount, "None"> max_lag,
               Arg<"sqrt_time_bin", OptReal, "None"> sqrt_time_bin,
               Arg<"scale_to_average_box", Flag, "True"> scale_to_average_box,
               Arg<"remove_pbc_jumps", Flag, "True"> remove_pbc_jumps, Arg<"time_scale", OptReal, "None"> time_scale) {
                // The options with a plain default are assigned directly. With the default width
                // of 0.1 and range of 10.0, the radial grid divides into 100 bins.
                pl::VanHoveOptions o;
                o.r_bin = r_bin.v;
                o.r_max = r_max.v;
                o.length_scale = length_scale.v.value_or(1.0);
                // Left unset when None, so the engine's own default limit applies instead of a
                // number chosen here.
                if (max_lag.v)
                    o.max_lag = static_cast<std::size_t>(*max_lag.v);
                o.sqrt_time_bin = sqrt_time_bin.v;
                o.scale_to_average_box = scale_to_average_box.v;
                o.remove_pbc_jumps = remove_pbc_jumps.v;
                // The factors on time and on length are independent, and each is 1 when omitted.
                o.time_scale = time_scale.v.value_or(1.0);
                return pl::VanHovePlan(std::move(selection.v), o);
            });
        // The template argument VanHoveRunArgs adds integral_radius, curve_lags and curve_step to
        // `run`; they reach VanHoveOut as its third parameter.
        def_run<with_frames, VanHoveRunArgs>(cls, "run", VanHoveOut{});
    }
    // The lag applies to the first selection: `sel_a` is taken at t + τ and `sel_b` at t.
    // Exchanging the selections gives the correlation in the other time direction.
    define_plan<"PyCrossCorrelationPlan", without_frames>(
        m,
        {.what = "Cross-correlation of two selections' centre displacements from their reference centres, "
                 "⟨d_a(t+τ)·d_b(t)⟩; returns (lags in frames, values lags x 1 in Å²).",
         .options = {{"reference", words::kRef},
                     {"memory_budget_bytes", "memory cap"}},
         .returns = words::kLaggedForm},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"lag_mode", OptText, "None"> lag_mode,
           Arg<"max_lag", OptCount, "None"> max_lag, Arg<"memory_budget_bytes", OptCount, "None"> budget,
           Arg<"multi_tau_m", OptCount, "None"> tau_m, Arg<"multi_tau_levels", OptCount, "None"> tau_levels) {
            const pl::CorrelationReference ref = correlation_reference(reference.v);
            pl::SeriesCorrelationOptions o;
            set_lag(o, lag_mode, max_lag, budget);
            // Both selections are moved into the plan. They have the same type, so the compiler
            // would not notice if their order were changed, though the result would differ.
            return with_multi_tau(pl::CrossCorrelationPlan(std::move(a.v), std::move(b.v), ref, mass_weighted.v, o),
                                  tau_m, tau_levels);
        },
        TimeSeriesOut{});
    // Each level halves the number of coefficients. Eight frames give levels of 4, 2 and 1 values
    // in rows 0, 1 and 2 of a matrix 4 columns wide; row 1 thus ends in two zeros that are padding
    // and not coefficients.
    define_plan<"PyWaveletPlan", without_frames>(
        m,
        {.what = "Haar wavelet details of the distance between two selections' centres: levels x (frames / 2) "
                 "detail coefficients (Å), level k in row k - 1, left-aligned and padded with zeros; empty "
                 "with fewer than two frames.",
         .returns = R"~(["float32", "(levels, frames // 2)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mass_weighted", Flag, "False"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc) {
            // `pbc` bears on the distance between the two centres; the wavelet steps then work on
            // that one number per frame.
            return pl::WaveletPlan(std::move(a.v), std::move(b.v), mass_weighted.v, parse_pbc(pbc.v));
        },
        out::matrix);
    // Declared by another module of the package but registered at this point, between the wavelet
    // and the torsion classes.
    register_surface_classes(m);

    // The order of the atoms decides the torsions. A selection of 10 atoms gives atoms 0 to 3 and
    // 4 to 7, and atoms 8 and 9 are ignored. With two torsions each fraction is 0, 0.5 or 1, and a
    // row sums to 1 as each torsion is in one state.
    define_plan<"PyTorsionDiffusionPlan", without_frames>(
        m,
        {.what = "Per frame, the fraction of the selection's torsions in each of four states (frames x 4): 0 "
                 "trans (|φ| > 150°), 1 cis (|φ| < 30°), 2 gauche+ (30° to 150°), 3 gauche- (-150° to -30°). "
                 "The torsions are the selected atoms taken four at a time in index order (atoms 4k to 4k + "
                 "3); atoms left over are ignored.",
         .returns = R"~(["float32", "(frames, 4)"])~",
         .analysis = "tordiff"},
        [](Arg<"selection", Sel> selection) { return pl::TorsionDiffusionPlan(std::move(selection.v)); },
        out::matrix);
    {
        // Needs plan_type because one class offers three run methods. They run the same plan and
        // differ in the converter, so the caller picks the amount of output by the method and not
        // by an argument.
        auto cls = plan_type<"PyToroidalDiffusionPlan">(
            m,
            {.what = "Torsion-state fractions per frame as PyTorsionDiffusionPlan (frames x 4, optionally "
                     "mass-weighted); `run_full` returns (fractions, transition counts 4 x 4, transition "
                     "matrix 4 x 4, rate per frame) and `run_full_with_states` adds the per-frame state codes.",
             .options = {{"transition_lag", "lag in frames"},
                         {"emit_transitions", "collect transitions"},
                         {"store_transition_states", "keep the state codes"}},
             .returns = R"~(["float32", "(frames, 4)"])~",
             .analysis = "tordiff"},
            [](Arg<"selection", Sel> selection, Arg<"mass_weighted", Flag, "False"> mass_weighted,
               Arg<"transition_lag", Count, "1"> transition_lag, Arg<"emit_transitions", Flag, "False"> emit,
               Arg<"store_transition_states", Flag, "False"> store) {
                // The three bools are, in order, weighting, emit and store. The lag is set
                // afterwards through the builder, called on the temporary plan, whose result is
                // returned.
                return pl::ToroidalDiffusionPlan(std::move(selection.v), mass_weighted.v, emit.v, store.v)
                    .with_transition_lag(static_cast<std::size_t>(transition_lag.v));
            });
        // Plain `run` returns the fractions alone and uses the common matrix converter, so it does
        // not have ToroidalOut's step that switches transition counting on.
        def_run<with_frames>(cls, "run", out::matrix);
        // run_full works without `emit_transitions` in the constructor, because
        // ToroidalOut::prepare turns the counting on for this run.
        def_run<with_frames>(cls, "run_full", ToroidalOut<Transitions::Stats>{});
        // Likewise asks for the state codes itself, so the caller need not have set
        // `store_transition_states`.
        def_run<with_frames>(cls, "run_full_with_states", ToroidalOut<Transitions::StatsAndStates>{});
    }
    // The two modes give the rows different meanings: "legacy" marks a single bin, while
    // "histogram" spreads the atoms over the bins. The width is `bins` in both, so the shape does
    // not tell which mode was used.
    define_plan<"PyMultiPuckerPlan", with_frames>(
        m,
        {.what = "Per frame one row of `bins` values about the distances of the selected atoms from their "
                 "geometric centre: in mode \"legacy\" a one-hot row (1 in the last bin, or in bin 0 when all "
                 "atoms sit on the centre); in mode \"histogram\" the histogram of the distances up to "
                 "`range_max` (Å; without it the largest distance of the run), each row summing to 1 with "
                 "`normalize`.",
         .options = {{"bins", "histogram bins"},
                     {"mode", "\"legacy\" or \"histogram\""},
                     {"range_max", "histogram range"},
                     {"normalize", "normalise the histogram"}},
         .returns = R"~(["float32", "(frames, bins)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"bins", Count, "10"> bins, Arg<"mode", Text, "\"legacy\""> mode,
           Arg<"range_max", OptReal, "None"> range_max, Arg<"normalize", Flag, "True"> normalize) {
            // The text is resolved to a bool before the plan is built. A word other than the two
            // accepted ones raises RuntimeError in Python, since nanobind maps std::runtime_error
            // to it.
            bool histogram = false;
            if (mode.v == "histogram")
                histogram = true;
            else if (mode.v != "legacy")
                throw std::runtime_error("mode must be 'legacy' or 'histogram'");
            pl::MultiPuckerPlan plan(std::move(selection.v), static_cast<std::size_t>(bins.v));
            // This plan is configured through public fields after construction, not through an
            // options record or builders.
            plan.histogram_mode = histogram;
            // Without a value the field keeps its default, which stands for taking the range from
            // the largest distance of the run. A given value is narrowed from double to float.
            if (range_max.v)
                plan.range_max = static_cast<float>(*range_max.v);
            plan.normalize = normalize.v;
            return plan;
        },
        out::matrix);
    // The plan yields vectors only. Order, mode and `return_corr` act after the run, in NmrOut, so
    // they are stored beside the plan and do not enter the engine.
    define_plan<"PyNmrIredPlan", with_frames>(
        m,
        {.what = "Unit bond vectors of the atom pairs per frame (frames x pairs x 3, no unit) and, with "
                 "`return_corr`, their correlation: in \"tensor\" mode the frame-averaged (3 pairs) x (3 "
                 "pairs) second-moment matrix (scaled so its first element is 1 for order 2), in \"timecorr\" "
                 "mode the Legendre-order autocorrelation per lag (frames) and pair.",
         .options = {{"pairs", "int64 array of (N, H) atom pairs"},
                     {"order", "Legendre order"},
                     {"corr_mode", "\"tensor\" or \"timecorr\""},
                     {"return_corr", "also return the correlation"}},
         .returns = R"~(["when", [["not return_corr", ["float32", "(frames, n(pairs), 3)"]], ["corr_mode == )~"
                    R"~('timecorr'", ["tuple", [["float32", "(frames, n(pairs), 3)"], ["float32", "(frames, )~"
                    R"~(n(pairs))"]]]], [null, ["tuple", [["float32", "(frames, n(pairs), 3)"], ["float32", )~"
                    R"~("(3 * n(pairs), 3 * n(pairs))"]]]]]])~",
         .analysis = "nmr"},
        [](Arg<"pairs", IndexPairs> pairs, Arg<"order", Count, "2"> order,
           Arg<"length_scale", Real, "0.1"> length_scale, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"corr_mode", Text, "\"tensor\""> corr_mode, Arg<"return_corr", Flag, "True"> return_corr) {
            // Checked on the wide integer before the cast to unsigned below. After the cast, a
            // number such as 4294967298 would be cut to 2 on platforms with 32-bit unsigned and
            // slip through.
            if (order.v != 1 && order.v != 2)
                throw std::runtime_error("order must be 1 or 2");
            // The later comparison with "timecorr" treats other words as the tensor mode, so a
            // misspelt word has to be refused here.
            if (corr_mode.v != "tensor" && corr_mode.v != "timecorr")
                throw std::runtime_error("corr_mode must be 'tensor' or 'timecorr'");
            const bool periodic = parse_pbc(pbc.v);
            // The pair count must be taken before `pairs.v` is moved into the plan in the next
            // statement. The values fill NmrSettings in field order: pairs, order, timecorr,
            // return_corr.
            NmrSettings s{pairs.v.size(), static_cast<unsigned>(order.v), corr_mode.v == "timecorr", return_corr.v};
            // WithExtra bundles the engine plan with the settings, which NmrOut reads back as
            // `self.extra`.
            return WithExtra<pl::NmrIredPlan, NmrSettings>{
                pl::NmrIredPlan(std::move(pairs.v), length_scale.v, periodic), s};
        },
        NmrOut{});
    define_plan<"PyRotAcfPlan", with_frames>(
        m,
        {.what = "Rotational autocorrelation of molecular orientation vectors; returns (lags, values): lag "
                 "times in ps (in frames without frame times), and as columns the first-order correlation of "
                 "each group type and of all groups, then the second order likewise; row 0 (lag 0) is all 1. "
                 "Vectors are taken from the coordinates as read, with no periodic image, so frames whose "
                 "molecules the cell cuts must be made whole first (the guide's recipe, Analyses on periodic "
                 "frames, or `gmx trjconv -pbc mol`). A lag that no pair of frames reached (the lag engine "
                 "keeps rows beyond the run) or that `dt_decimation` leaves out reads NaN; FFT mode leaves "
                 "such lags out.",
         .options = {{"frame_decimation", words::kTimeFrameDecimation},
                     {"time_binning", words::kTimeTimeBinning},
                     {"group_by", words::kTimeGroupBy},
                     {"orientation", "1-based atom positions within each group: two for the vector from the "
                                     "first to the second, three for the normal of their plane"},
                     {"p2_legendre", "second Legendre polynomial"}},
         .returns = R"~(["tuple", [["float32", "(lags,)"], ["float32", "(lags, 2 * (types(group_types) + )~"
                    R"~(1))"]]])~",
         .analysis = "rotacf"},
        [](Arg<"selection", Sel> selection, Arg<"group_by", Text, "\"resid\""> group_by,
           Arg<"orientation", OptCountList, "None"> orientation, Arg<"p2_legendre", Flag, "True"> p2_legendre,
           Arg<"length_scale", OptReal, "None"> length_scale,
           Arg<"frame_decimation", OptCountTuple<2>, "None"> frame_decimation,
           Arg<"dt_decimation", OptCountTuple<4>, "None"> dt_decimation,
           Arg<"time_binning", OptTuple<2>, "None"> time_binning, Arg<"group_types", OptCountList, "None"> group_types,
           Arg<"lag_mode", OptText, "None"> lag_mode, Arg<"max_lag", OptCount, "None"> max_lag,
           Arg<"memory_budget_bytes", OptCount, "None"> budget, Arg<"multi_tau_m", OptCount, "None"> tau_m,
           Arg<"multi_tau_levels", OptCount, "None"> tau_levels) {
            // The grouping is passed to the plan as its own argument, where the MSD and
            // conductivity plans take it inside their options.
            const pl::GroupBy key = parse_group_by(group_by.v);
            // The argument has None as its default but is needed in fact: there is no orientation
            // that would fit every molecule. Omitting it ends in this error and not in a guess.
            if (!orientation.v)
                throw std::runtime_error("orientation indices required for rotacf plan");
            const std::vector<std::size_t>& at = *orientation.v;
            // A zero shows that the caller counted from 0. Catching it here matters because the
            // positions go on 1-based, and taking 1 from an unsigned 0 would wrap to a huge index.
            const bool positive = std::find(at.begin(), at.end(), std::size_t{0}) == at.end();
            if (!positive)
                throw std::runtime_error("orientation indices are 1-based and must be >= 1");
            // Holds one of two forms, and the length of the list decides which. [1, 2] becomes the
            // vector from the first to the second atom of each group, [1, 2, 3] the normal of the
            // plane through three atoms.
            pl::OrientationSpec spec;
            if (at.size() == 2)
                spec = pl::VectorIndices{at[0], at[1]};
            else if (at.size() == 3)
                spec = pl::PlaneIndices{at[0], at[1], at[2]};
            else
                throw std::runtime_error("orientation must be length-2 (vector) or length-3 (plane) indices");
            pl::RotAcfOptions o;
            // Stored with the options, as it bears on how the second-order columns are formed.
            o.p2_legendre = p2_legendre.v;
            o.length_scale = length_scale.v.value_or(1.0);
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            // Group types widen both halves of the result. Two types give 2 * (2 + 1) = 6 columns:
            // first order in 0 to 2 and second order in 3 to 5, with the value over all groups
            // last in each half.
            pl::RotAcfPlan plan = with_types(pl::RotAcfPlan(std::move(selection.v), key, std::move(spec), o), group_types);
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    // Temperature has no default here, unlike in PyCurrentPlan and PyDielectricPlan, so the caller
    // must state it. As an example of the documented units, a slope of 2.0e5 per ps corresponds to
    // 1e-7 * 2.0e5 = 0.02 S/cm.
    define_plan<"PyConductivityPlan", without_frames>(
        m,
        {.what = "Conductivity from the Einstein relation of the charge displacement; returns (lags, values). "
                 "Lags are in ps where the frames carry times; DCD frames carry none, so lags of DCD runs "
                 "count frames (divide by the frame interval in ps for the S/cm rule). The values are e^2 "
                 "<|dM|^2> / (6 kB T <V>) at each lag, dM the charge-weighted displacement of the groups in e "
                 "Å and <V> the mean box volume in Å^3 (times 1e-27): they grow with the lag and are no "
                 "conductivity themselves; 1e-7 times their slope per ps is the conductivity in S/cm, and 1e-7 "
                 "times a value over its lag in ps the running conductivity the catalog's "
                 "`conductivity_S_per_cm` names. A lag that no pair of frames reached (multi-tau levels past "
                 "the run, ring lags past the last frame) reads NaN, not 0: the static value is that of the "
                 "last row that is a number.",
         .options = {{"frame_decimation", words::kTimeFrameDecimation},
                     {"time_binning", words::kTimeTimeBinning},
                     {"group_by", words::kTimeGroupBy},
                     {"charges", "per-atom charges (e)"},
                     {"temperature", "kelvin"},
                     {"transference", "also transference terms"},
                     {"unwrap", words::kTimeUnwrap}},
         .returns = R"~(["when", [["transference", ["tuple", [["float32", "(lags,)"], ["float32", "(lags, )~"
                    R"~(types(group_types) ** 2 + 1)"]]]], [null, ["tuple", [["float32", "(lags,)"], )~"
                    R"~(["float32", "(lags, 1)"]]]]]])~",
         .analysis = "conductivity"},
        [](Arg<"selection", Sel> selection, Arg<"charges", RealList> charges, Arg<"temperature", Real> temperature,
           Arg<"group_by", Text, "\"resid\""> group_by, Arg<"transference", Flag, "False"> transference,
           Arg<"length_scale", OptReal, "None"> length_scale,
           Arg<"frame_decimation", OptCountTuple<2>, "None"> frame_decimation,
           Arg<"dt_decimation", OptCountTuple<4>, "None"> dt_decimation,
           Arg<"time_binning", OptTuple<2>, "None"> time_binning, Arg<"group_types", OptCountList, "None"> group_types,
           Arg<"lag_mode", OptText, "None"> lag_mode, Arg<"max_lag", OptCount, "None"> max_lag,
           Arg<"memory_budget_bytes", OptCount, "None"> budget, Arg<"multi_tau_m", OptCount, "None"> tau_m,
           Arg<"multi_tau_levels", OptCount, "None"> tau_levels, Arg<"unwrap", Text, "\"auto\""> unwrap) {
            pl::ConductivityOptions o;
            o.group_by = parse_group_by(group_by.v);
            o.unwrap = parse_time_unwrap(unwrap.v);
            // Changes the width of the result. With two group types the documented shape is 2² + 1
            // = 5 columns, against a single column without transference.
            o.transference = transference.v;
            o.length_scale = length_scale.v.value_or(1.0);
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            // The charges are moved in after the selection and before the temperature; the options
            // record is copied. The group types are then applied to the finished plan.
            pl::ConductivityPlan plan = with_types(
                pl::ConductivityPlan(std::move(selection.v), std::move(charges.v), temperature.v, o), group_types);
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    // Joins two analyses in one pass: a conductivity over lag times and dipole products per frame.
    // The dictionary thus has two time axes, and \"conductivity_time\" must not be paired with the
    // frame series.
    define_plan<"PyCurrentPlan", with_frames>(
        m,
        {.what = "Charge current as a dictionary: the conductivity series (\"conductivity_time\" lags and "
                 "\"conductivity\" lags x 1, as PyConductivityPlan's total), the dipole series per frame "
                 "(\"time\", \"md_sq\", \"mj_sq\", \"md_mj\", in (e·Å times `length_scale`)²), the dielectric "
                 "constants \"dielectric_rot\" and \"dielectric_total\" (no unit), \"mu_avg\" (debye) and "
                 "\"conductivity_static\" (the last conductivity value).",
         .options = {{"frame_decimation", words::kTimeFrameDecimation},
                     {"time_binning", words::kTimeTimeBinning},
                     {"group_by", words::kTimeGroupBy},
                     {"charges", "per-atom charges (e)"},
                     {"temperature", "kelvin"},
                     {"make_whole", "unwrap molecules"}},
         .returns = R"~(["dict", {"conductivity_time": ["float32", "(lags,)"], "conductivity": ["float32", )~"
                    R"~("(lags, 1)"], "time": ["float32", "(frames,)"], "md_sq": ["float32", "(frames,)"], )~"
                    R"~("mj_sq": ["float32", "(frames,)"], "md_mj": ["float32", "(frames,)"], )~"
                    R"~("dielectric_rot": ["float", null], "dielectric_total": ["float", null], "mu_avg": )~"
                    R"~(["float", null]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"charges", RealList> charges,
           Arg<"temperature", Real, "300.0"> temperature, Arg<"group_by", Text, "\"resid\""> group_by,
           Arg<"length_scale", OptReal, "None"> length_scale, Arg<"group_types", OptCountList, "None"> group_types,
           Arg<"make_whole", Flag, "True"> make_whole,
           Arg<"frame_decimation", OptCountTuple<2>, "None"> frame_decimation,
           Arg<"dt_decimation", OptCountTuple<4>, "None"> dt_decimation,
           Arg<"time_binning", OptTuple<2>, "None"> time_binning, Arg<"lag_mode", OptText, "None"> lag_mode,
           Arg<"max_lag", OptCount, "None"> max_lag, Arg<"memory_budget_bytes", OptCount, "None"> budget,
           Arg<"multi_tau_m", OptCount, "None"> tau_m, Arg<"multi_tau_levels", OptCount, "None"> tau_levels) {
            // Kept apart from the options because CurrentPlan takes the grouping as a constructor
            // argument.
            const pl::GroupBy key = parse_group_by(group_by.v);
            pl::CurrentOptions o;
            o.length_scale = length_scale.v.value_or(1.0);
            // On by default, so molecules cut by the cell are joined before their dipoles are
            // formed. Turning it off leaves the coordinates as read, which suits frames that hold
            // whole molecules.
            o.make_whole = make_whole.v;
            set_decimation(o, frame_decimation, dt_decimation, time_binning);
            set_lag(o, lag_mode, max_lag, budget);
            // The constructor order here is selection, grouping, charges, temperature, options;
            // ConductivityPlan has no grouping argument in that list.
            pl::CurrentPlan plan = with_types(
                pl::CurrentPlan(std::move(selection.v), key, std::move(charges.v), temperature.v, o), group_types);
            // The multi-tau settings concern the lag series, since the dipole products have one
            // value per frame and no lag.
            return with_multi_tau(std::move(plan), tau_m, tau_levels);
        },
        CurrentOut{});
    // Works on the fluctuation of the dipoles over the run and returns no lag series, so the lag
    // options of the neighbouring classes are absent.
    define_plan<"PyDielectricPlan", without_frames>(
        m,
        {.what = "Dielectric constant from dipole fluctuations, as a dictionary: per frame \"time\" and the "
                 "squared total rotational and translational dipoles \"rot_sq\", \"trans_sq\" and their "
                 "product \"rot_trans\" ((e·Å times `length_scale`)²); \"dielectric_rot\" and "
                 "\"dielectric_total\" (relative permittivities, no unit) and \"mu_avg\" (mean group dipole, "
                 "debye). Each group's dipole splits into a rotational part, about the group's centre of mass, "
                 "and a translational part, its net charge times that centre: \"dielectric_rot\" comes from "
                 "the rotational parts alone and \"dielectric_total\" from their sum with the translational "
                 "ones, so for neutral groups the two are equal. Charged groups (ions, or a selection that "
                 "cuts a molecule) are taken, not refused as MDAnalysis's DielectricConstant refuses them; "
                 "their translational term follows the group centres as the frames give them.",
         .options = {{"charges", "per-atom charges (e)"},
                     {"group_by", words::kGroupBy},
                     {"temperature", "kelvin"},
                     {"make_whole", "unwrap molecules"}},
         .returns = R"~(["dict", {"time": ["float32", "(frames,)"], "rot_sq": ["float32", "(frames,)"], )~"
                    R"~("trans_sq": ["float32", "(frames,)"], "rot_trans": ["float32", "(frames,)"], )~"
                    R"~("dielectric_rot": ["float", null], "dielectric_total": ["float", null], "mu_avg": )~"
                    R"~(["float", null]}])~",
         .analysis = "dielectric"},
        [](Arg<"selection", Sel> selection, Arg<"charges", RealList> charges,
           Arg<"group_by", Text, "\"resid\""> group_by, Arg<"length_scale", OptReal, "None"> length_scale,
           Arg<"group_types", OptCountList, "None"> group_types, Arg<"temperature", Real, "300.0"> temperature,
           Arg<"make_whole", Flag, "True"> make_whole) {
            // Filled by field name like the dipole config, with temperature and make_whole added.
            // It cannot share dipole_plan, which has neither parameter.
            pl::DielectricConfig c;
            c.group_by = parse_group_by(group_by.v);
            c.selection = std::move(selection.v);
            c.charges = std::move(charges.v);
            c.temperature = temperature.v;
            // The scale is in the returned dipole products as a square: a factor of 0.1, for nm,
            // makes \"rot_sq\" 100 times smaller.
            c.length_scale = length_scale.v.value_or(1.0);
            c.make_whole = make_whole.v;
            // The config is moved, which carries the selection and the charges along without
            // copying them.
            return with_types(pl::DielectricPlan(std::move(c)), group_types);
        },
        DielectricOut{});
    // This call and the next three add the bundle, water order, helix orientation and solvent
    // shell classes, before the nematic class is declared.
    register_bundle_class(m);
    solvent::register_water_order_classes(m);
    register_helix_orientation_class(m);
    solvent::register_solvent_shell_classes(m);
    // Takes index lists in place of a selection, because each vector needs a tail atom and its
    // matching head atom. The order within the lists carries that pairing.
    define_plan<"PyNematicOrderPlan", with_frames>(
        m,
        {.what = "Nematic order parameter, director and Q tensor per frame; returns (times, frames x 12): "
                 "column 0 the order parameter S (the largest eigenvalue of Q), 1-3 the director x, y, z, 4-9 "
                 "Q as xx, yy, zz, xy, xz, yz, 10 the mean P2 of the vectors against `reference_axis` (NaN "
                 "without one), 11 the number of vectors used.",
         .options = {{"tail_indices", "tail atoms"},
                     {"head_indices", "head atoms"},
                     {"reference_axis", "axis for the axial order"},
                     {"pbc", "minimum image on vectors"}},
         .returns = R"~(["tuple", [["float32", "(frames,)"], ["float32", "(frames, 12)"]]])~",
         .analysis = "nematic_order"},
        [](Arg<"tail_indices", IndexList> tails, Arg<"head_indices", IndexList> heads,
           Arg<"reference_axis", OptTuple<3>, "None"> reference_axis, Arg<"pbc", Flag, "False"> pbc,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // `pbc` is a flag in this class, not the text "none" or "orthorhombic" that parse_pbc
            // reads elsewhere in this function.
            pl::NematicOrderPlan plan(std::move(tails.v), std::move(heads.v), pbc.v);
            // Without an axis the builder is not called, and column 10 then reads NaN as
            // documented. The width stays at 12, so the column positions do not depend on this
            // option.
            if (reference_axis.v)
                plan = std::move(plan).with_reference_axis(*reference_axis.v);
            // Set on the plan's public field after the builder step, so that it acts on the plan
            // finally returned.
            plan.length_scale = length_scale.v.value_or(1.0);
            return plan;
        },
        TimeSeriesOut{});

    // Columns run group by group: group g has x, y, z in 3 * g to 3 * g + 2, so group 4 starts at
    // column 12. Summing every third column gives one component of the total dipole.
    define_plan<"PyDipoleMomentPlan", with_frames>(
        m,
        {.what = "Dipole of every group per frame (e·Å times `length_scale`, the sum of q r over the group's "
                 "atoms, not about a centre); returns (times, values) with values of shape (frames, 3 x groups), "
                 "x, y, z per group. Each group is made whole in each frame's cell first, every atom at the "
                 "nearest image of the atom its molecule reaches it from (along bonds, or atom by atom through "
                 "a residue without them), so frames that cut molecules, as the XTC that `gmx mdrun` or "
                 "`trjconv -pbc atom` writes, give the dipoles of whole frames. Sum the groups for the total "
                 "dipole.",
         .options = {{"charges", "per-atom charges (e)"},
                     {"group_by", words::kGroupBy}},
         .returns = R"~(["tuple", [["float32", "(frames,)"], ["float32", "(frames, 3 * groups)"]]])~"},
        dipole_plan<pl::DipoleMomentPlan>(),
        TimeSeriesOut{});
    // Two group types give 6 * (2 + 1) = 18 columns. The mean unit dipoles fill 0 to 8, with all
    // groups in 6 to 8, and the squared components fill 9 to 17 in the same order.
    define_plan<"PyDipoleAlignmentPlan", without_frames>(
        m,
        {.what = "Dipole alignment of groups per frame; returns (times, values): 6 x (types + 1) columns, "
                 "first the mean unit dipole (x, y, z) of each group type and then of all groups, then the "
                 "means of the squared components likewise (no unit). Each group's dipole is "
                 "PyDipoleMomentPlan's, the group made whole in each frame's cell first, so frames that cut "
                 "molecules (an XTC that GROMACS writes keeps atoms, not molecules, in the box) give the "
                 "alignment of whole frames.",
         .options = {{"charges", "per-atom charges (e)"},
                     {"group_by", words::kGroupBy}},
         .returns = R"~(["tuple", [["float32", "(frames,)"], ["float32", "(frames, 6 * (types(group_types) + )~"
                    R"~(1))"]]])~",
         .analysis = "dipole_alignment"},
        dipole_plan<pl::DipoleAlignmentPlan>(),
        TimeSeriesOut{});
    // The type ids default to 0 for cations and 1 for anions, so the ids in `group_types` must
    // follow that order unless both arguments are given.
    define_plan<"PyIonPairCorrelationPlan", without_frames>(
        m,
        {.what = "Ion-pair lifetime correlation; returns (lag times, values lags x 6): the pair correlation of "
                 "all ions, of cations, of anions, then the cluster correlation of all ions, of cations, of "
                 "anions (no unit; row 0 is all 1).",
         .options = {{"rclust_cat", "cation cluster radius"},
                     {"rclust_ani", "anion cluster radius"},
                     {"group_by", words::kGroupBy},
                     {"cation_type", "type id of cations"},
                     {"anion_type", "type id of anions"},
                     {"max_cluster", "largest cluster size"}},
         .returns = R"~(["tuple", [["float32", "(lags,)"], ["float32", "(lags, 6)"]]])~",
         .analysis = "ion_pair_correlation"},
        [](Arg<"selection", Sel> selection, Arg<"rclust_cat", Real> rclust_cat, Arg<"rclust_ani", Real> rclust_ani,
           Arg<"group_by", Text, "\"resid\""> group_by, Arg<"cation_type", Count, "0"> cation_type,
           Arg<"anion_type", Count, "1"> anion_type, Arg<"max_cluster", Count, "10"> max_cluster,
           Arg<"length_scale", OptReal, "None"> length_scale, Arg<"group_types", OptCountList, "None"> group_types,
           Arg<"lag_mode", OptText, "None"> lag_mode, Arg<"max_lag", OptCount, "None"> max_lag,
           Arg<"memory_budget_bytes", OptCount, "None"> budget, Arg<"multi_tau_m", OptCount, "None"> tau_m,
           Arg<"multi_tau_levels", OptCount, "None"> tau_levels) {
            pl::IonPairOptions o;
            o.group_by = parse_group_by(group_by.v);
            // The ids are compared with group types inside the engine. No check here prevents the
            // same id from being given for both ions.
            o.cation_type = static_cast<std::size_t>(cation_type.v);
            o.anion_type = static_cast<std::size_t>(anion_type.v);
            o.length_scale = length_scale.v.value_or(1.0);
            set_lag(o, lag_mode, max_lag, budget);
            // The two radii stand side by side as plain numbers, cation first. The cluster limit
            // is set through a builder, while the ion types travel in the options.
            pl::IonPairCorrelationPlan plan =
                pl::IonPairCorrelationPlan(std::move(selection.v), rclust_cat.v, rclust_ani.v, o)
                    .with_max_cluster(static_cast<std::size_t>(max_cluster.v));
            // The helpers are nested, so the group types are set before the multi-tau values. Each
            // takes the plan by value and hands it back.
            return with_multi_tau(with_types(std::move(plan), group_types), tau_m, tau_levels);
        },
        TimeSeriesOut{});
    // The salt bridge class comes from another module and is registered between the ion pair and
    // structure factor classes.
    register_salt_bridge_class(m);
    // Periodic by default, unlike most classes here with a `pbc` argument. The choice does more
    // than set the distance rule: it also decides whether S(q) is a transform of g(r) or the
    // direct sum over pairs.
    define_plan<"PyStructureFactorPlan", without_frames>(
        m,
        {.what = "Static structure factor S(q) through g(r); returns (r in Å, g(r), q in 1/Å, S(q)). With pbc "
                 "\"orthorhombic\" S(q) is the sine transform of g(r) - 1 up to `r_max` (the cell's volume "
                 "normalising g(r), a triclinic cell's the determinant of its vectors). With pbc \"none\" the "
                 "sample is finite and that transform of its truncated g(r) would go negative; S(q) is then "
                 "|rho(q)|^2 / N averaged over directions (Debye's exact sum over every pair at its own distance, "
                 "those beyond `r_max` too): never negative, N at q = 0, with the sample's own shape in it at q "
                 "below 2 pi over its size. g(r) still takes its density from each frame's cell: the ordered pairs of "
                 "distinct atoms over the N (N - 1) / V an ideal gas gives (as `PyRdfPlan`), so that it tends to 1.",
         .options = {{"bins", "real-space bins"},
                     {"r_max", "largest distance"},
                     {"q_bins", "q bins"},
                     {"q_max", "largest q (1/Å)"},
                     {"pbc", words::kPbcRmax}},
         .returns = R"~(["tuple", [["float32", "(bins,)"], ["float32", "(bins,)"], ["float32", "(q_bins,)"], )~"
                    R"~(["float32", "(q_bins,)"]]])~",
         .analysis = "structure_factor"},
        [](Arg<"selection", Sel> selection, Arg<"bins", Count> bins, Arg<"r_max", Real> r_max,
           Arg<"q_bins", Count> q_bins, Arg<"q_max", Real> q_max, Arg<"pbc", Text, "\"orthorhombic\""> pbc,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // Parsed to a bool before the constructor call, where it sits between the two bin
            // counts and the two ranges.
            const bool periodic = parse_pbc(pbc.v);
            // The argument order differs from the Python signature: both bin counts come first,
            // then the periodic flag, then r_max and q_max. Bins and ranges each have one type, so
            // a mix-up would compile.
            pl::StructureFactorPlan plan(std::move(selection.v), static_cast<std::size_t>(bins.v),
                                         static_cast<std::size_t>(q_bins.v), periodic, r_max.v, q_max.v);
            // Overwrites the field when a value was given and otherwise keeps the plan's own
            // default, where the other constructors write 1.0 themselves.
            if (length_scale.v)
                plan.length_scale = *length_scale.v;
            return plan;
        },
        StructureFactorOut{});
    // The last four calls add the docking, water count, backbone and GIST classes, which are
    // declared in other modules.
    register_docking_class(m);
    register_water_count_class(m);
    register_backbone_classes(m);
    register_gist_classes(m);
}

}  // namespace

// The one entry point of this namespace for both groups: first the functions that work on NumPy
// arrays alone, then the plan classes that run over trajectories.
void register_bindings(nb::module_& m) {
    register_array_functions(m);
    register_classes(m);
}

}  // namespace quor_py::correlation
