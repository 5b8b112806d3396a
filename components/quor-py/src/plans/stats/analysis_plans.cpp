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
#include "run/doc_words.hpp"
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

// Serves the bond length and bond angle plans, whose output is a histogram in every case. The
// pair-distance plans have a second form of output and use PairDistOutput instead.
struct HistogramOutput {
    // The centres are 32-bit floats and the counts 64-bit integers. This text and the `.returns`
    // of the plans that use it describe the same tuple and have to change together.
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // The record is taken over as an rvalue, so the helper can move both vectors into the
        // Python arrays.
        return histogram_to_py(expect_output<ex::Histogram>(std::move(o)));
    }
};

// A histogram, or with per-bin statistics (centres, mean, deviation, counts, frames).
struct PairDistOutput {
    // Names both shapes, since the choice is made by a run-time option that a static annotation
    // cannot follow. A caller tells them apart by length: two items or five.
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64]] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64], int]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // The pointer form of get_if answers null instead of throwing when the output holds
        // another record, which makes it a plain test. It has to come first, because the line
        // after it gives `o` away.
        if (auto* h = std::get_if<ex::Histogram>(&o))
            return histogram_to_py(std::move(*h));
        // Reached when the output is not a plain histogram; the per-bin statistics are the one
        // other form this converter knows.
        auto d = expect_output<ex::PairDistributionOutput>(std::move(o));
        // The item order is fixed by the annotation above. `hist` is the per-bin mean as a
        // density, while the deviation is not divided by the width: with bins of 0.1 Å, 3 pairs
        // per frame in a bin read 30 here, and a spread of 1 pair reads 1. The last item is a
        // plain number, not an array.
        return nb::make_tuple(flat_array(std::move(d.bin_centers)), flat_array(std::move(d.hist)),
                              flat_array(std::move(d.std)), flat_array(std::move(d.counts)), d.n_frames);
    }
};

// (r, g(r), counts), with the running integral when the plan filled it.
struct RdfOutput {
    // Both forms start with the same three arrays, so code that reads r, g(r) and counts by
    // position works with either. Unpacking into exactly three names fails once `intrdf` adds the
    // fourth.
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64]] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32], numpy.ndarray[dtype=uint64], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // The record is kept under a name because its `coordination` vector is examined after the
        // other three have been moved out.
        auto rdf = expect_output<ex::RdfOutput>(std::move(o));
        // Held as general Python objects so that both returns below can use them; the vectors in
        // `rdf` are spent after this.
        nb::object r = flat_array(std::move(rdf.r)), gr = flat_array(std::move(rdf.gr));
        nb::object counts = flat_array(std::move(rdf.counts));
        // The converter does not see the options and decides by the data: an empty vector means
        // that the running integral was not asked for. A plan that left it empty in spite of
        // `intrdf` would therefore return three items without an error.
        if (rdf.coordination.empty())
            return nb::make_tuple(r, gr, counts);
        return nb::make_tuple(r, gr, counts, flat_array(std::move(rdf.coordination)));
    }
};

// Used as it is by the hydrogen-bond plan and as the base of EquipartitionOutput, so a change to
// the tuple reaches both.
struct TimeSeriesOutput {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto ts = expect_output<ex::TimeSeries>(std::move(o));
        // The values are stored flat, and rows and columns give them their shape, one row per
        // frame: 50 frames with 3 columns are 150 numbers. Moving the two vectors leaves `rows`
        // and `cols` untouched, so they may be read in the same call.
        return timeseries_to_py(std::move(ts.time), std::move(ts.data), ts.rows, ts.cols);
    }
};

// The time series of an equipartition run, with a RuntimeWarning when frames without velocities
// were left out of it.
struct EquipartitionOutput : TimeSeriesOutput {
    // Hides the base's call operator, while `py_result` is inherited, so the annotation remains
    // that of a plain time series. The plan holder is named here because the counters for the
    // warning are in the plan and not in the output.
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        // The base has to be named in the call; without it this operator would call itself. The
        // series is converted before the warning is raised, so a warning that is only shown does
        // not cost the caller the result.
        nb::object result = TimeSeriesOutput::operator()(self, std::move(o));
        // Zero skipped frames make the condition false, and a run with velocities throughout stays
        // silent.
        if (const std::size_t skipped = self.plan.frames_without_velocities()) {
            // With 40 of 50 frames skipped the text reads "equipartition left out 40 of 50 frames
            // that carry no velocities", which leaves 10 rows in the series.
            const std::string text = "equipartition left out " + std::to_string(skipped) + " of " +
                                     std::to_string(self.plan.frames_seen()) +
                                     " frames that carry no velocities";
            // The call returns nonzero when the user's warning filters turn the warning into an
            // exception. Python's error is then already set, and python_error carries that one to
            // the caller; going on to return a result with an error set would break the rules of
            // the C API.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
                throw nb::python_error();
        }
        return result;
    }
};

// ---- option checks --------------------------------------------------------------------------------


// "min"/"minimum" false, "max"/"maximum" true, after lower-casing (no trimming).
bool parse_extremum(const std::string& mode) {
    // The result is handed to the plan as its `maximum` flag, so false stands for the minimum. "
    // min" with a leading blank is refused, while "MIN" is accepted.
    const std::string folded = quor_core::ascii_lower(mode);
    if (folded == "min" || folded == "minimum")
        return false;
    if (folded == "max" || folded == "maximum")
        return true;
    // Any other text ends here, the empty one included, so a misspelt mode cannot fall back to the
    // minimum unnoticed.
    throw nb::value_error("pairdist mode must be 'min' or 'max'");
}

// "3d"/"xyz" false, "xy" true (shells become rings in the xy plane), after lower-casing.
bool parse_rdf_planar(const std::string& dimension) {
    // The result is stored in the plan's `planar` field. "XY" works as well as "xy", and "xyz" is
    // a second name for "3d".
    const std::string folded = quor_core::ascii_lower(dimension);
    if (folded == "3d" || folded == "xyz")
        return false;
    if (folded == "xy")
        return true;
    // Raised while the plan is being built, before any frame is read.
    throw nb::value_error("rdf dimension must be '3d' or 'xy'");
}

// "none" false, "orthorhombic" true. The error says that "orthorhombic" is the choice for a
// triclinic cell too (the name asked for most often beside the two).
bool parse_rdf_pbc(const std::string& text) {
    // Compared exactly, without lower-casing, so "Orthorhombic" is refused although "XY" is
    // accepted for the dimension. parse_pbc sees only the two words let through here; the
    // pair-distance plans call it directly.
    if (text == "none" || text == "orthorhombic")
        return parse_pbc(text);
    // Reaches Python as a RuntimeError, unlike the mode and dimension errors, which are
    // ValueErrors. Code that catches the one does not catch the other.
    throw std::runtime_error(
        "pbc must be 'orthorhombic' or 'none'; 'orthorhombic' takes each frame's cell, rectangular or triclinic");
}

// Both tests are needed: infinity passes the comparison with 0 and fails isfinite, while 0 and
// negative numbers do the reverse. NaN fails both.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// Works for any plan type with these three public fields, which lets the fixed-range and the
// fixed-width histogram share it. The plan is taken and returned by value, so a freshly built
// temporary can be passed straight in.
template <class P>
P with_pair_flags(P plan, bool output_distribution, bool unique_pairs, bool compact_output) {
    // Decides the form of the result: PairDistOutput returns two items for a plain histogram and
    // five with per-bin statistics. The three arguments are all bool, so a swapped pair would
    // compile.
    plan.output_distribution = output_distribution;
    plan.unique_pairs = unique_pairs;
    plan.compact_output = compact_output;
    // A by-value parameter is moved on return, so the selections held by the plan are not copied
    // again here.
    return plan;
}

// The classes appear in the module in the order of these calls. Each define_plan stands on its
// own, so a new class can be added without touching its neighbours.
void register_classes(nb::module_& m) {
    // The membrane classes come first and are defined elsewhere; the ones below follow them in the
    // module.
    register_membrane_classes(m);
    // The degrees of freedom in the class text explain its factors. A three-site water has 3 x 3 =
    // 9, less 3 for its rigid distances, which makes 6; a system without known constraints divides
    // by 9 instead and reads 6/9 = 2/3 of the temperature. The correction 3N / (3N − n_H − 3)
    // works the same way: 1000 atoms with 500 bonds to hydrogen give 3000 / 2497, about 1.20.
    define_plan<"PyEquipartitionPlan", without_frames>(
        m,
        {.what = "Kinetic temperature per group type (kelvin) from the trajectory's velocities; returns "
                 "(times, values): one column per group type, then one over all groups. A group's temperature "
                 "is 2 KE / (f k): f is 3 per atom with mass (massless virtual sites count none), less one per "
                 "distance the system's topology constrains between two atoms of the group (a GROMACS "
                 "topology's `[ constraints ]`, and three per `[ settles ]` water); a system read from a file "
                 "without constraints (PDB, GRO, prmtop) counts 3 per atom, so a rigid-water run reads 2/3 of "
                 "its temperature there. The constraints of the run are not read: a GROMACS run with "
                 "`constraints = h-bonds` (or `all-bonds`) in its .mdp constrains bonds its topology lists "
                 "under `[ bonds ]`, which count 3 per atom here, so an all-atom protein reads about 0.83 of "
                 "the temperature GROMACS reports. The column over all groups is the mean of the groups' "
                 "temperatures; with `group_by=\"atom\"` it is 2 KE / (f k) of the whole selection. The "
                 "centre-of-mass motion GROMACS also removes is not subtracted. For `gmx energy`'s Temperature "
                 "of a system without topology constraints run with `constraints = h-bonds` and `comm-mode = "
                 "linear`, take `group_by=\"atom\"` over every atom and multiply by 3N / (3N − n_H − 3), n_H "
                 "the bonds with a hydrogen (from `atom_table()[\"bonds\"]` and `[\"element\"]`) and 3 for the "
                 "centre of mass: on an AKAEWA peptide run with md-vv this equals gmx energy's value to 0.01 K "
                 "(leap-frog writes half-step velocities, while its reported temperature averages two half "
                 "steps). A trajectory without velocities is refused unless its frames hold velocities as "
                 "coordinates (`frames_are_velocities`); frames without velocities among frames that have them "
                 "(a TRR written with `nstvout` larger than `nstxout`) are left out of the series with a "
                 "RuntimeWarning naming how many.",
         .options = {{"group_by", words::kGroupBy},
                     {"velocity_scale", "factor on velocities"},
                     {"frames_are_velocities", "read each coordinate row as a velocity (then velocity_scale x "
                                               "length_scale must give m/s)"}},
         .returns = R"~(["tuple", [["float32", "(frames,)"], ["float32", "(frames, types(group_types) + 1)"]]])~",
         .analysis = "equipartition"},
        [](Arg<"selection", Sel> selection, Arg<"group_by", Text, "\"resid\""> group_by,
           Arg<"velocity_scale", OptReal, "None"> velocity_scale, Arg<"length_scale", OptReal, "None"> length_scale,
           Arg<"group_types", OptCountList, "None"> group_types,
           Arg<"frames_are_velocities", Flag, "False"> frames_are_velocities) {
            // Everything but the group types goes into this record, which is then moved into the
            // plan. It has to be filled completely before that move.
            pl::EquipartitionConfig config;
            // The text decides how atoms are gathered into groups, by default one group per
            // residue. "atom" also changes the meaning of the last column, which is then the
            // temperature of the whole selection.
            config.group_by = parse_group_by(group_by.v);
            config.selection = std::move(selection.v);
            // None means a factor of 1 for this scale and the next. When coordinate rows are read
            // as velocities, the product of the two has to give m/s: rows in Å/ps need 100, since
            // 1 Å/ps is 100 m/s, so a component of 2 becomes 200 m/s.
            config.velocity_scale = velocity_scale.v.value_or(1.0);
            config.length_scale = length_scale.v.value_or(1.0);
            // Lets a trajectory whose coordinate rows are really velocities be used; without the
            // flag, a trajectory that has no velocities is refused.
            config.frames_are_velocities = frames_are_velocities.v;
            pl::EquipartitionPlan plan(std::move(config));
            // The number of columns depends on these types, plus one for the mean over all groups:
            // two types give three columns. The call consumes the plan, so it returns at once.
            if (group_types.v)
                return std::move(plan).with_group_types(std::move(*group_types.v));
            return plan;
        },
        EquipartitionOutput{});
    // The angle limit is an upper one, so the pairs it counts are the bent ones. Straight bonds
    // follow by subtraction: with 10 pairs within the distance and 7 of them at 150° or less, 3
    // remain above 150°. Both runs must repeat the donors in the same way, or the difference mixes
    // two kinds of count.
    define_plan<"PyHbondPlan", with_frames>(
        m,
        {.what = "Hydrogen bonds between donors and acceptors; returns (times, counts per frame). Without "
                 "`hydrogens` a pair counts by the donor-acceptor distance alone. With them, a pair also needs "
                 "its D-H···A angle at the hydrogen to be at most `angle_cutoff` (a straight bond is 180°): "
                 "MDAnalysis's HydrogenBondAnalysis count with its cut of 150° (angles of at least 150°) is "
                 "the distance-only count minus the count with `angle_cutoff=150`, both with each donor "
                 "repeated once per hydrogen; cpptraj's `hbond` count (D-H···A at least 135°) is likewise the "
                 "distance-only count minus the count with `angle_cutoff=135`. In a frame with a cell (any "
                 "shape, a GROMACS rhombic dodecahedron too) every pair is measured at its shortest image, "
                 "as MDAnalysis applies the box, so a pair the cell's faces split is counted whichever images "
                 "the frame stores (a `dist_cutoff` beyond half the cell's smallest height, where a pair could "
                 "count at two images, is refused); a frame without a cell takes the positions as stored.",
         .options = {{"donors", "donor heavy atoms"},
                     {"acceptors", "acceptor atoms"},
                     {"dist_cutoff", "largest donor-acceptor distance (Å)"},
                     {"hydrogens", "one hydrogen per donor, matched by position (the k-th hydrogen belongs to "
                                   "the k-th donor; repeat a donor once per hydrogen)"},
                     {"angle_cutoff", "largest D-H···A angle counted, in degrees (required with `hydrogens`)"}},
         .returns = R"~(["tuple", [["float32", "(frames,)"], ["float32", "(frames, 1)"]]])~",
         .analysis = "hbond"},
        [](Arg<"donors", Sel> donors, Arg<"acceptors", Sel> acceptors, Arg<"dist_cutoff", Real> dist_cutoff,
           Arg<"hydrogens", OptSel, "None"> hydrogens, Arg<"angle_cutoff", OptReal, "None"> angle_cutoff) {
            // The cutoff has no default in the signature and has to be given. At this point the
            // plan counts by distance alone; the hydrogens below add the angle.
            pl::HbondPlan plan(std::move(donors.v), std::move(acceptors.v), dist_cutoff.v);
            if (hydrogens.v) {
                // The two optional arguments depend on each other in one direction only: hydrogens
                // need an angle, while an angle without hydrogens is not read. The test comes
                // before the dereference, which would be undefined for an empty optional.
                if (!angle_cutoff.v)
                    throw std::runtime_error("angle_cutoff required when hydrogens are provided");
                // Called on the named plan with its result unused, so it changes the plan in
                // place, unlike the with_ calls elsewhere that consume the plan and hand back a
                // new one. The k-th hydrogen goes with the k-th donor, so the order of both
                // selections matters.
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
        {.what = "Radial distribution function g(r) between two selections; returns (r in Å, g(r), pair "
                 "counts), with the running coordination number as a fourth item when the plan computes it. "
                 "g(r) is each shell's pair count over an ideal gas's: the pairs the plan counts (n_a x n_b, "
                 "less an atom's pair with itself where the selections share atoms and, with `no_intramol`, "
                 "the pairs within one molecule) spread evenly at `density`, the number density of the second "
                 "selection (default 0.033456 per Å³, liquid water's), or with `volume=True` over the mean box "
                 "volume: for a second selection that is not bulk water give `volume=True` or its own density, "
                 "or the plateau is not 1 (liquid argon reads 0.64). So for one selection of N atoms against "
                 "itself with `volume=True` the ideal count is N (N - 1) / V per unit volume, an ideal gas of N "
                 "atoms, and g(r) tends to 1; MDAnalysis's InterRDF divides by N² / V by default (it pairs "
                 "every atom of the two groups, each atom with itself at r = 0 in the first bin), 5 % lower "
                 "at 20 atoms: this plan's g(r) times (N - 1) / N is InterRDF's default beyond the first bin, "
                 "and InterRDF with `exclusion_block=(1, 1)` gives this plan's. cpptraj's `radial mask1 "
                 "mask2` takes the density as mask1's: its g(r) is this plan's with the two selections "
                 "swapped. With `center1` g(r) is that of the second selection around the first one's centre, "
                 "normalised by `density` alone (it tends to 1 in bulk): cpptraj's `radial` takes its density "
                 "as that of its first mask, so this is cpptraj's `radial <second> <first> center2` to the "
                 "bin, while cpptraj's `center1` divides by `density` times the number of atoms of its second "
                 "mask as well and reads that many times lower (11,084 for the water oxygens around a residue "
                 "of the solvated adenylate kinase). The centre of a group is that of its atoms made whole in "
                 "the frame's cell, where cpptraj takes the coordinates as stored: for a protein the "
                 "trajectory stores broken across the cell (the solvated adenylate kinase's XTC) the two "
                 "centres differ.",
         .options = {{"bins", "number of bins"},
                     {"r_max", "largest distance"},
                     {"pbc", "\"orthorhombic\" or \"none\": the minimum image, per axis in a rectangular box "
                             "and the shortest image in a triclinic cell (a GROMACS rhombic dodecahedron or "
                             "truncated octahedron, as MDAnalysis's InterRDF with the box takes it), where "
                             "`r_max` may be at most half the cell's smallest height (the distance between "
                             "opposite faces): beyond it a pair could count at two images, and the run is "
                             "refused. With `dimension=\"xy\"` the cell must be rectangular (a triclinic one "
                             "is refused, saying the way)"},
                     {"center1", "use the centre of the first selection"},
                     {"center2", "use the centre of the second selection"},
                     {"byres1", "group the first selection by residue, each residue's centre that of its atoms "
                                "made whole in the frame's cell (as `gmx rdf -seltype res_com` takes it from "
                                "the run input)"},
                     {"byres2", "group the second selection by residue (centres as `byres1`)"},
                     {"bymol1", "group the first selection by molecule: the molecules the imaging plans make "
                                "whole (bonded fragments, molecule ids, residues, residues joined along a "
                                "chain's backbone), each centre that of the molecule made whole"},
                     {"bymol2", "group the second selection by molecule (as `bymol1`)"},
                     {"no_intramol", "skip pairs within one molecule"},
                     {"density", "number density (per Å³) of the second selection, which normalises g(r) when "
                                 "`volume` is False; default 0.033456, liquid water's"},
                     {"volume", "normalise by the mean box volume instead of `density`: the ideal count is the "
                                "pairs counted over it (N (N - 1) / V for one selection against itself); a "
                                "triclinic cell's volume is the determinant of its vectors"},
                     {"raw_rdf", "return the pair counts per bin, unnormalised and summed over the frames "
                                 "read, as g(r); MDAnalysis's norm=\"none\" divides them by the number of "
                                 "frames (equal for one frame)"},
                     {"intrdf", "add a fourth item, the running sum over the bins: with `number_density` the "
                                "cumulative pair count per reference atom and frame (the coordination number), "
                                "else the cumulative pair count per frame divided by the size of the second "
                                "selection"},
                     {"dimension", "\"3d\" (or \"xyz\": spherical shells, distances in 3-D) or \"xy\" "
                                   "(distances and rings in the xy plane, the box area normalising, for a "
                                   "membrane)"},
                     {"number_density", "return count / (N1 x shell volume) per bin, the local number density "
                                        "of the second selection around one reference atom (Å⁻³, per frame); "
                                        "MDAnalysis's norm=\"density\" divides by the shell volume and the "
                                        "frames only, not by N1"}},
         .returns = R"~(["when", [["intrdf", ["tuple", [["float32", "(bins,)"], ["float32", "(bins,)"], )~"
                    R"~(["uint64", "(bins,)"], ["float32", "(bins,)"]]]], [null, ["tuple", [["float32", )~"
                    R"~("(bins,)"], ["float32", "(bins,)"], ["uint64", "(bins,)"]]]]]])~",
         .analysis = "rdf"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"bins", Count> bins, Arg<"r_max", Single> r_max,
           Arg<"pbc", Text, "\"orthorhombic\""> pbc, Arg<"center1", Flag, "False"> center1,
           Arg<"center2", Flag, "False"> center2, Arg<"byres1", Flag, "False"> byres1,
           Arg<"byres2", Flag, "False"> byres2, Arg<"bymol1", Flag, "False"> bymol1,
           Arg<"bymol2", Flag, "False"> bymol2, Arg<"no_intramol", Flag, "False"> no_intramol,
           Arg<"mass_weighted", Flag, "True"> mass_weighted, Arg<"density", Real, "0.033456"> density,
           Arg<"volume", Flag, "False"> volume, Arg<"raw_rdf", Flag, "False"> raw_rdf,
           Arg<"intrdf", Flag, "False"> intrdf, Arg<"dimension", Text, "\"3d\""> dimension,
           Arg<"number_density", Flag, "False"> number_density) {
            // Both texts are checked before the selections are moved, so a bad word raises its
            // error before any plan exists.
            const bool periodic = parse_rdf_pbc(pbc.v);
            // Only the text is checked here. That "xy" needs a rectangular cell can be seen only
            // from the frames, so that refusal comes during the run.
            const bool planar = parse_rdf_planar(dimension.v);
            // The constructor takes what has to be given, along with the image choice; the
            // remaining settings are public fields assigned below. The bin width follows from two
            // of these values: `r_max` 10 with 100 bins gives 0.1 Å.
            pl::RdfPlan plan(std::move(a.v), std::move(b.v), static_cast<std::size_t>(bins.v), periodic, r_max.v);
            // Matters for the scale of g(r) and not for its shape: a density twice too large
            // halves every value, and the plateau then reads 0.5. With `volume` the mean box
            // volume is used in its place.
            plan.density = density.v;
            // The flags for the two selections are set separately, so one side can be reduced to
            // centres while the other keeps its atoms. With `center1` the second selection is seen
            // around a single point.
            plan.center1 = center1.v;
            plan.center2 = center2.v;
            plan.byres1 = byres1.v;
            plan.byres2 = byres2.v;
            plan.bymol1 = bymol1.v;
            plan.bymol2 = bymol2.v;
            // The skipped pairs also leave the ideal count, so that g(r) still tends to 1 when
            // normalised by volume.
            plan.no_intramol = no_intramol.v;
            // The one flag of this plan that is on by default, so an unweighted run has to ask for
            // it with False.
            plan.mass_weighted = mass_weighted.v;
            // For 20 atoms against themselves the ideal count rests on 20 x 19 = 380 ordered
            // pairs. A normalisation by 20 x 20 = 400 gives 380 / 400 = 0.95 of the value, the 5 %
            // quoted in the class text.
            plan.volume = volume.v;
            plan.raw_rdf = raw_rdf.v;
            // Besides the values per bin, this changes what the running sum means: per reference
            // atom with the flag, per atom of the second selection without it.
            plan.number_density = number_density.v;
            // Makes the plan fill `coordination`, which is what RdfOutput looks at to add the
            // fourth item. The tuple's length thus follows from this flag.
            plan.intrdf = intrdf.v;
            // The value parsed from `dimension`; true replaces spherical shells by rings and the
            // box volume by the box area.
            plan.planar = planar;
            return plan;
        },
        RdfOutput{});
    // To get pairs per frame back from the density form, multiply by the width: `r_max` 10 with
    // 100 bins is 0.1 Å wide, so a mean of 30 stands for 3 pairs per frame.
    define_plan<"PyPairDistPlan", with_frames>(
        m,
        {.what = "Histogram of pair distances between two selections; returns (bin centres in Å, counts), or "
                 "with output_distribution (centres, per-bin mean, standard deviation, counts, frame count). "
                 "The per-bin mean is a density: the bin's pairs per frame divided by the bin width (per Å), "
                 "so multiply it by the width (`r_max / bins`) for pairs per frame; the standard deviation is "
                 "that of the pairs per frame (not divided by the width), and counts are summed over the "
                 "frames.",
         .options = {{"bins", "number of bins"},
                     {"r_max", "largest distance"},
                     {"pbc", words::kPbcRmax},
                     {"output_distribution", words::kOutputDistribution},
                     {"unique_pairs", words::kUniquePairs},
                     {"compact_output", words::kCompactOutput}},
         .returns = words::pair_histogram_form("bins"),
         .analysis = "pairdist"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"bins", Count> bins, Arg<"r_max", Single> r_max,
           Arg<"pbc", Text, "\"orthorhombic\""> pbc, Arg<"output_distribution", Flag, "False"> output_distribution,
           Arg<"unique_pairs", Flag, "False"> unique_pairs, Arg<"compact_output", Flag, "False"> compact_output) {
            // Calls the shared parser directly, so the longer message of parse_rdf_pbc does not
            // appear for this plan.
            const bool periodic = parse_pbc(pbc.v);
            // The plan is built in place as the first argument and passes through the helper,
            // which sets the flags and returns the same type.
            return with_pair_flags(
                pl::PairDistPlan(std::move(a.v), std::move(b.v), static_cast<std::size_t>(bins.v), periodic, r_max.v),
                output_distribution.v, unique_pairs.v, compact_output.v);
        },
        PairDistOutput{});
    // Takes a bin width in place of a bin count and a largest distance. The length of the result
    // is therefore known only after the run, and the shape text speaks of slots instead of bins.
    define_plan<"PyPairDistDynamicPlan", with_frames>(
        m,
        {.what = "Pair-distance histogram with a fixed bin width `delta` (Å) and a range that follows the "
                 "data; the same forms as PyPairDistPlan (the per-bin mean is pairs per frame divided by "
                 "`delta`).",
         .options = {{"delta", "bin width"},
                     {"output_distribution", words::kOutputDistribution},
                     {"unique_pairs", words::kUniquePairs},
                     {"compact_output", words::kCompactOutput}},
         .returns = words::pair_histogram_form("slots"),
         .analysis = "pairdist"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"delta", Single> delta,
           Arg<"pbc", Text, "\"orthorhombic\""> pbc, Arg<"output_distribution", Flag, "False"> output_distribution,
           Arg<"unique_pairs", Flag, "False"> unique_pairs, Arg<"compact_output", Flag, "False"> compact_output) {
            // The width divides distances and counts, and the range grows with the data, so zero,
            // a negative number, NaN or infinity would leave no usable bins. The check precedes
            // the construction of the plan.
            if (!finite_positive(delta.v))
                throw nb::value_error("pairdist delta must be finite and positive");
            const bool periodic = parse_pbc(pbc.v);
            // The image flag comes before the width here, while PairDistPlan has the bin count
            // first. A bool and a float convert into each other silently, so a swap would compile
            // and give a width of 1 or 0.
            return with_pair_flags(pl::PairDistDynamicPlan(std::move(a.v), std::move(b.v), periodic, delta.v),
                                   output_distribution.v, unique_pairs.v, compact_output.v);
        },
        PairDistOutput{});
    // Returns one number per frame and no histogram. Its image choice defaults to "none", unlike
    // the two histogram plans above, so a periodic system needs `pbc` given to find pairs across a
    // face.
    define_plan<"PyPairDistanceExtremaPlan", with_frames>(
        m,
        {.what = "Per-frame minimum or maximum pair distance between two selections (Å).",
         .options = {{"mode", "\"min\" or \"max\""},
                     {"unique_pairs", words::kUniquePairs},
                     {"cutoff", "ignore pairs beyond this distance"},
                     {"empty_value", "value for frames with no pair"}},
         .returns = R"~(["float32", "(frames,)"])~",
         .analysis = "pairdist"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mode", Text, "\"min\""> mode,
           Arg<"pbc", Text, "\"none\""> pbc, Arg<"unique_pairs", Flag, "False"> unique_pairs,
           Arg<"cutoff", OptSingle, "None"> cutoff, Arg<"empty_value", OptSingle, "None"> empty_value) {
            // All texts and numbers are checked before the selections are moved into the plan.
            const bool maximum = parse_extremum(mode.v);
            const bool periodic = parse_pbc(pbc.v);
            // None means no limit and skips the check; the value is examined only when there is
            // one. A cutoff of 0 is refused, since it could leave no pairs but coincident ones.
            if (cutoff.v && !finite_positive(*cutoff.v))
                throw nb::value_error("pairdist cutoff must be finite and positive");
            // Only finiteness is asked for, so a negative marker such as -1, which no real
            // distance can equal, is allowed. NaN is refused.
            if (empty_value.v && !std::isfinite(*empty_value.v))
                throw nb::value_error("pairdist empty value must be finite");
            // The last two arguments are both bool: first whether the maximum is wanted, then
            // whether images are taken. Swapping them would compile.
            pl::PairDistanceExtremaPlan plan(std::move(a.v), std::move(b.v), maximum, periodic);
            plan.unique_pairs = unique_pairs.v;
            // Passed on as an optional, so the plan can tell no cutoff from a given one. A small
            // cutoff makes frames without a pair more likely, and those are the frames
            // `empty_value` is for.
            plan.cutoff = cutoff.v;
            plan.empty_value = empty_value.v;
            return plan;
        },
        out::series);
    // The rule for what counts as a chain is repeated word for word in the four classes below, so
    // a change to it has to be made in all five texts. The plan takes nothing but the selection;
    // the number of columns comes from the chains found in it.
    define_plan<"PyEndToEndPlan", without_frames>(
        m,
        {.what = "End-to-end distance (Å) of each chain per frame (frames x chains). A chain is the selected "
                 "atoms of one bonded molecule where the system knows bonds (PDB CONECT, MOL2, prmtop, GROMACS "
                 "topology); without bonds, the selected atoms of one chain identifier; and without bonds and "
                 "with a single chain identifier among the selected atoms (a GRO file), each residue holding "
                 "several selected atoms that is no amino-acid or nucleotide residue is a molecule of its own, "
                 "as in a file whose residues are its molecules (plength.gro: 24 chains). Along a chain, atoms "
                 "follow their bonds, else residue number and atom index. Chains come in the order they first "
                 "appear in the selection. A chain whose selected atoms branch or close a ring has no ends: "
                 "the run is refused, naming its molecule.",
         .returns = R"~(["float32", "(frames, chains)"])~",
         .analysis = "end_to_end"},
        [](Arg<"selection", Sel> selection) { return pl::EndToEndPlan(std::move(selection.v)); }, out::matrix);
    // Sums the steps along the chain where the plan above measures straight across. For atoms at
    // (0, 0), (1.5, 0) and (1.5, 1.5) the contour is 3.0 Å and the end-to-end distance about 2.12
    // Å. The atom order matters for both, which is why a branched or closed chain is refused.
    define_plan<"PyContourLengthPlan", without_frames>(
        m,
        {.what = "Contour length (Å: the sum of bond lengths along the chain) of each chain per frame (frames "
                 "x chains). A chain is the selected atoms of one bonded molecule where the system knows bonds "
                 "(PDB CONECT, MOL2, prmtop, GROMACS topology); without bonds, the selected atoms of one chain "
                 "identifier; and without bonds and with a single chain identifier among the selected atoms (a "
                 "GRO file), each residue holding several selected atoms that is no amino-acid or nucleotide "
                 "residue is a molecule of its own, as in a file whose residues are its molecules "
                 "(plength.gro: 24 chains). Along a chain, atoms follow their bonds, else residue number and "
                 "atom index. Chains come in the order they first appear in the selection. A chain whose "
                 "selected atoms branch or close a ring is refused, naming its molecule.",
         .returns = R"~(["float32", "(frames, chains)"])~",
         .analysis = "contour_length"},
        [](Arg<"selection", Sel> selection) { return pl::ContourLengthPlan(std::move(selection.v)); }, out::matrix);
    // The radius of gyration does not depend on the order of the atoms and needs no ends, so the
    // text names no refusal of branched or ring-shaped chains, unlike the two classes above.
    define_plan<"PyChainRgPlan", without_frames>(
        m,
        {.what = "Radius of gyration (Å) of each chain per frame, columns in chain order. A chain is the "
                 "selected atoms of one bonded molecule where the system knows bonds (PDB CONECT, MOL2, "
                 "prmtop, GROMACS topology); without bonds, the selected atoms of one chain identifier; and "
                 "without bonds and with a single chain identifier among the selected atoms (a GRO file), each "
                 "residue holding several selected atoms that is no amino-acid or nucleotide residue is a "
                 "molecule of its own, as in a file whose residues are its molecules (plength.gro: 24 chains). "
                 "Along a chain, atoms follow their bonds, else residue number and atom index. Chains come in "
                 "the order they first appear in the selection.",
         .returns = R"~(["float32", "(frames, chains)"])~",
         .analysis = "chain_rg"},
        [](Arg<"selection", Sel> selection) { return pl::ChainRgPlan(std::move(selection.v)); }, out::matrix);
    // The fallback to consecutive atoms applies chain by chain. For a CA trace the lengths are
    // then distances between neighbouring CA atoms, about 3.8 Å, so `r_max` has to be chosen for
    // those and not for covalent bonds.
    define_plan<"PyBondLengthDistributionPlan", without_frames>(
        m,
        {.what = "Histogram of bond lengths within the selection; returns (centres in Å, counts). The bonds "
                 "are the system's bonds between selected atoms; a chain without any (no bonds known, or a CA "
                 "trace) takes consecutive atoms. A chain is the selected atoms of one bonded molecule where "
                 "the system knows bonds (PDB CONECT, MOL2, prmtop, GROMACS topology); without bonds, the "
                 "selected atoms of one chain identifier; and without bonds and with a single chain identifier "
                 "among the selected atoms (a GRO file), each residue holding several selected atoms that is "
                 "no amino-acid or nucleotide residue is a molecule of its own, as in a file whose residues "
                 "are its molecules (plength.gro: 24 chains). Along a chain, atoms follow their bonds, else "
                 "residue number and atom index. Chains come in the order they first appear in the selection.",
         .options = {{"bins", "number of bins"},
                     {"r_max", "largest length"}},
         .returns = R"~(["tuple", [["float32", "(bins,)"], ["uint64", "(bins,)"]]])~",
         .analysis = "bond_length_distribution"},
        [](Arg<"selection", Sel> selection, Arg<"bins", Count> bins, Arg<"r_max", Single> r_max) {
            // The bin count and the largest length have no defaults and must both be given. All
            // chains go into one histogram, so the result has no column per chain.
            return pl::BondLengthDistributionPlan(std::move(selection.v), static_cast<std::size_t>(bins.v), r_max.v);
        },
        HistogramOutput{});
    // Needs no largest value as the length histogram does, because an angle cannot exceed 180°.
    define_plan<"PyBondAngleDistributionPlan", without_frames>(
        m,
        {.what = "Histogram of bond angles within the selection; returns (centres in degrees, or radians "
                 "without `degrees`, counts). The angles are bonded triples, or consecutive triples where a "
                 "chain has no known bond. A chain is the selected atoms of one bonded molecule where the "
                 "system knows bonds (PDB CONECT, MOL2, prmtop, GROMACS topology); without bonds, the selected "
                 "atoms of one chain identifier; and without bonds and with a single chain identifier among "
                 "the selected atoms (a GRO file), each residue holding several selected atoms that is no "
                 "amino-acid or nucleotide residue is a molecule of its own, as in a file whose residues are "
                 "its molecules (plength.gro: 24 chains). Along a chain, atoms follow their bonds, else "
                 "residue number and atom index. Chains come in the order they first appear in the selection.",
         .options = {{"bins", "number of bins"},
                     {"degrees", "centres in degrees (else radians)"}},
         .returns = R"~(["tuple", [["float32", "(bins,)"], ["uint64", "(bins,)"]]])~",
         .analysis = "bond_angle_distribution"},
        [](Arg<"selection", Sel> selection, Arg<"bins", Count> bins, Arg<"degrees", Flag, "True"> degrees) {
            // `degrees` sets the unit of the centres, not the counts: a centre of 90 reads about
            // 1.571 without it.
            return pl::BondAngleDistributionPlan(std::move(selection.v), static_cast<std::size_t>(bins.v), degrees.v);
        },
        HistogramOutput{});
}

// ---- array functions ------------------------------------------------------------------------------

nb::object haar_details_array(const std::vector<nb::handle>& v) {
    // The arguments arrive as a plain list in the order of the signature text, so `v[0]` is
    // `series`. The element type is float and the array has one dimension.
    const auto series = array_args::array_arg<float, 1>(v[0], "series", "PyArray<f32, Ix1>");
    // The transform reads a std::vector, so the values are copied element by element instead of
    // taking the array's memory as it is. An empty series gives an empty vector, and the loop does
    // not run.
    std::vector<float> values(series.dim(0));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = series.at(i);
    ex::Matrix levels = pl::haar_detail_levels(values);
    // The levels come back as one flat block with its shape beside it. Only the block is moved, so
    // the row and column numbers may still be read.
    return matrix_to_py(std::move(levels.data), levels.rows, levels.cols);
}

// Plain functions on arrays, which need no plan and no trajectory. The three calls set their order
// in the module.
void register_array_functions(nb::module_& m) {
    register_membrane_array_functions(m);
    // The name, the signature text and the function belong together: an argument added to the text
    // also needs its own index in the function's argument list.
    array_args::define_function(m, "haar_details_array", "haar_details_array(series)", haar_details_array);
    register_mode_array_functions(m);
}

}  // namespace

// The one function here that is visible to the rest of the program, since everything above it is
// in the unnamed namespace. It registers the array functions first and the plan classes after
// them.
void register_bindings(nb::module_& m) {
    register_array_functions(m);
    register_classes(m);
}

}  // namespace quor_py::analysis
