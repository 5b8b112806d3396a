// The transform and imaging plan classes: imaging, ion placement, neighbour and solvent-shell
// searches, centring, rigid transforms, cell replication, stripping, averaging, centres and
// superposition. One declaration per class; the shared pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <cmath>

#include "core/bindings.hpp"
#include "core/py_core.hpp"
#include "run/options.hpp"
#include "run/doc_words.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/cell.hpp"
#include "quor_engine/plans/geometry/closest.hpp"
#include "quor_engine/plans/geometry/contacts.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"
#include "quor_engine/plans/geometry/randomize.hpp"
#include "quor_engine/plans/geometry/structure.hpp"
#include "quor_engine/plans/geometry/transform.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;

namespace quor_py::transform {

// Turns the mode word and optional point into the centring target that the centring plans take. It
// has external linkage and uses plain standard types, unlike the helpers in the unnamed namespace
// below, so code that does not use the argument wrappers can call it too. An unknown word, or
// "point" without a point, throws before any plan exists.
pl::CenterTarget parse_center_mode(const std::string& mode, const std::optional<quor_core::Vec3d>& point) {
    std::string folded = mode;
    // Folds ASCII letters only and does not depend on the locale, so "Box" and "BOX" both match
    // "box". Other bytes pass through unchanged and then fail the comparisons below.
    for (char& ch : folded)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    // The point is written only in the "point" branch. For "box" and "origin" a point given by the
    // caller is ignored without an error, and the mode alone decides the target.
    pl::CenterTarget target;
    if (folded == "box") {
        target.mode = pl::CenterTarget::Mode::Box;
    } else if (folded == "origin") {
        target.mode = pl::CenterTarget::Mode::Origin;
    } else if (folded == "point") {
        // The check must come before the dereference further down, because reading an empty
        // optional is undefined behaviour. This is the one mode that cannot do without the second
        // argument.
        if (!point)
            throw std::runtime_error("point required for mode=point");
        target.mode = pl::CenterTarget::Mode::Point;
        target.point = *point;
    } else {
        // The message lists every accepted word, so a mode added to the branches above has to be
        // added here and to the option texts of both centring classes.
        throw std::runtime_error("mode must be one of: 'box', 'origin', 'point'");
    }
    return target;
}

namespace {

using namespace plan_class;

// The ion placement of both randomising classes, from the converted arguments.
pl::RandomizeIonsPlan randomize_ions(Sel& selection, OptCount& seed, OptSel& around, Real& by, Real& overlap,
                                     Flag& noimage, Count& max_attempts) {
    // A seed left out becomes 0, a fixed value, so leaving it out does not ask for a different
    // seed on each run. The selections are moved out of the caller's wrappers, which is why the
    // parameters are non-const references and why a caller must not read them afterwards.
    // with_around takes noimage before the two distances, unlike this function's own parameter
    // list; by and overlap have the same type, so swapping them would still compile.
    return pl::RandomizeIonsPlan(std::move(selection.v), seed.v.value_or(0))
        .with_around(std::move(around.v), noimage.v, by.v, overlap.v)
        .with_max_attempts(static_cast<std::size_t>(max_attempts.v));
}

// The per-frame axes (frames, 9) and moments (frames, 3).
struct PrincipalAxesOutput {
    // The Python return type as text. It has to stay in step with the tuple built in operator()
    // below: two float32 arrays, axes first and moments second.
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // The engine hands over one matrix with both results side by side in each row. Taking it
        // by move avoids copying the data before it is split.
        auto m = expect_output<ex::Matrix>(std::move(o));
        // The loop below steps through the raw buffer 12 floats at a time, 9 for the axes and 3
        // for the moments. Any other width would mix values of neighbouring frames or read past
        // the end, so it is refused first.
        if (m.cols != 12)
            throw std::runtime_error("unexpected principal axes output shape");
        std::vector<float> axes, moments;
        // The final sizes are known, so each vector allocates once: 200 frames reserve 1800 floats
        // for the axes and 600 for the moments.
        axes.reserve(m.rows * 9);
        moments.reserve(m.rows * 3);
        for (std::size_t r = 0; r < m.rows; ++r) {
            // Rows lie one after another without gaps. For r = 2 the row starts at offset 24, so
            // offsets 24 to 32 go to the axes and 33 to 35 to the moments. With no frames the loop
            // body does not run and both vectors stay empty.
            const float* row = m.data.data() + r * 12;
            axes.insert(axes.end(), row, row + 9);
            moments.insert(moments.end(), row + 9, row + 12);
        }
        // Only the two new vectors are moved away. m itself is left intact, so m.rows can still be
        // read for both shapes.
        nb::object a = matrix_to_py(std::move(axes), m.rows, 9);
        return nb::make_tuple(a, matrix_to_py(std::move(moments), m.rows, 3));
    }
};

// The ranked probe atoms' coordinates, one row of x, y, z triples per frame.
struct ClosestCoordsOutput {
    // The dictionary mixes arrays with entries that may be None, so the annotation names no value
    // type. The exact shapes are in the returns text of the class that uses this converter.
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // FrameRows asks for coordinates with one row per frame, which matches the (frames, 3 *
        // n_solvents) shape documented for PyClosestCoordsPlan. The cell and time entries come
        // from the same shared helper.
        return trajectory_output_to_py(expect_output<ex::TrajectoryOutput>(std::move(o)), CoordsLayout::FrameRows);
    }
};

// Turns the neighbour list into a dictionary of three flat arrays and a frame count. Frames have
// different numbers of neighbours, so a rectangular matrix would not fit them. With counts 2, 0
// and 3 the offsets are 0, 2, 2, 5 and indices holds 5 entries; frame f owns
// indices[offsets[f]:offsets[f + 1]], which is empty for the middle frame.
struct NeighborListToPy {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto list = expect_output<ex::NeighborListOutput>(std::move(o));
        nb::dict d;
        // The lengths are read before the vectors are moved. Inside one call the order in which
        // arguments are evaluated is not fixed, and a moved-from vector can no longer be relied on
        // for its size.
        const std::size_t n_offsets = list.offsets.size(), n_indices = list.indices.size(),
                          n_counts = list.counts.size();
        d["offsets"] = to_array(std::move(list.offsets), {n_offsets});
        d["indices"] = to_array(std::move(list.indices), {n_indices});
        d["counts"] = to_array(std::move(list.counts), {n_counts});
        // Stored as a plain Python integer, so a caller gets the number of frames without deriving
        // it from the length of offsets, which is one larger.
        d["frames"] = nb::int_(list.frames);
        return d;
    }
};

// Unwraps the binding's argument types for parse_center_mode. Both centring classes go through it,
// so they accept the same words and fail with the same messages.
pl::CenterTarget center_target(const Text& mode, const OptTuple<3>& point) {
    return parse_center_mode(mode.v, point.v);
}

// Checks the arguments and builds the crystal symmetry plan. The operators are parsed before pbc
// is looked at, so when both are wrong the caller hears about the operators first.
pl::XtalSymmPlan xtal_symm(Sel& selection, CountTuple3& repeats, Text& pbc, OptRealLists& ops) {
    // Stays empty when the caller gives no operators. That state matters twice: the pbc check
    // below tests for it, and the plan receives it as an empty optional and not as an empty list.
    std::optional<std::vector<pl::SymmetryOp>> parsed;
    if (ops.v) {
        try {
            // The parser belongs to the engine and reports malformed operators with the engine's
            // own exception type, hence the surrounding try block.
            parsed = pl::XtalSymmPlan::parse_symmetry_ops(*ops.v);
        } catch (const quor_core::TrajError& e) {
            // Passes the engine's text on in a std::runtime_error, which nanobind turns into a
            // Python RuntimeError. The caller thus sees the same kind of exception as for the pbc
            // errors below.
            throw std::runtime_error(e.message());
        }
    }
    // "none" is accepted only together with explicit operators; without them the call fails and
    // asks for "orthorhombic". With "orthorhombic" the operators are optional. The comparison is
    // exact, so "None" or "Orthorhombic" ends in the last branch, unlike the centring mode, which
    // ignores case.
    if (pbc.v == "none") {
        if (!parsed)
            throw std::runtime_error("xtalsymm requires pbc='orthorhombic'");
    } else if (pbc.v != "orthorhombic") {
        throw std::runtime_error("pbc must be 'orthorhombic' or 'none'");
    }
    // pbc is only checked here and is not handed to the plan. The plan gets the selection, the
    // repeats and the parsed operators, and the repeats are passed on under "none" as well.
    return pl::XtalSymmPlan(std::move(selection.v), repeats.v).with_symmetry_ops(std::move(parsed));
}

// Each define_plan call ties together a Python class name, its documentation, a factory lambda and
// an output converter. The Arg types of the lambda give the keyword names, the conversions and the
// defaults. A default is written as Python source text, so a string needs its own quotes inside
// the literal, as in "\"none\"", while None and 0.0 do not. The converter must fit what the engine
// plan produces, and the returns text must describe what the converter hands back, so the three
// are changed together.
void register_classes(nb::module_& m) {
    // Like several operations here, this one comes as two classes over two engine plans: this one
    // returns a flat array through out::series, the next a dictionary through out::trajectory. The
    // flat form covers every atom, not just the selection: 2 frames of 5 atoms give 30 values,
    // ordered by frame, then atom, then x, y, z.
    define_plan<"PyFixImageBondsPlan", with_frames>(
        m,
        {.what = "Makes each molecule of the selection whole across the periodic boundary (every bonded atom "
                 "at the nearest image of its partner) and moves it by cell vectors so that its centre of mass "
                 "lies in the cell spanned from the origin. cpptraj's `fiximagedbonds` makes the molecules "
                 "whole alike but leaves each where its first atom lies, so its positions differ from these by "
                 "one lattice vector per molecule: (0, 1, -2) cells for the protein of its MET.pdb test, none "
                 "for the peptide of its truncated octahedron. Molecules are the bonded fragments where bonds "
                 "name the atoms; an atom no bond names belongs to its molecule id (where the ids tell at "
                 "least as many molecules apart as there are residues: ids of PDB TER segments do not), else "
                 "to its residue, and consecutive residues of one chain are joined where their backbone atoms "
                 "meet (C to N, O3' to P, Martini BB beads) whatever bonds name their atoms (bond records, "
                 "such as the CONECT lines OpenMM writes for disulfides or a deposited entry for a modified "
                 "residue, add to these joins and never take one away), so a protein without bonds, or with "
                 "bonds for a few of its atoms, is one molecule per chain; a system without residues has its "
                 "bonds guessed from covalent radii in the first frame. Atoms outside the selection keep their "
                 "coordinates. Returns frames x all atoms x 3 values (Å), flat.",
         .options = {{"selection", "the atoms to image"}},
         .returns = words::kFlatAllForm},
        [](Arg<"selection", Sel> selection) { return pl::FixImageBondsPlan(std::move(selection.v)); }, out::series);
    // Takes the same argument as the flat class but needs its own engine plan, because
    // out::trajectory expects a trajectory output and not a series.
    define_plan<"PyFixImageBondsTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyFixImageBondsPlan, returning a trajectory dictionary.",
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"selection", Sel> selection) { return pl::FixImageBondsTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    // The option defaults are spelled out both here and in the trajectory class below. A default
    // changed in only one of them would make the two classes behave differently for the same call.
    define_plan<"PyRandomizeIonsPlan", with_frames>(
        m,
        {.what = "Swaps ions with random solvent positions.",
         .options = {{"seed", "random seed"},
                     {"around", "keep ions away from this selection"},
                     {"by", "minimum distance from `around`"},
                     {"overlap", "minimum ion-ion distance"},
                     {"noimage", "ignore periodic images"},
                     {"max_attempts", "placement attempts"}},
         .returns = words::kFlatAllForm},
        [](Arg<"selection", Sel> selection, Arg<"seed", OptCount, "None"> seed, Arg<"around", OptSel, "None"> around,
           Arg<"by", Real, "0.0"> by, Arg<"overlap", Real, "0.0"> overlap, Arg<"noimage", Flag, "False"> noimage,
           Arg<"max_attempts", Count, "1000"> max_attempts) {
            // The arguments are named parameters of the lambda and so lvalues, as the helper's
            // reference parameters need. The helper empties the selections, which does no harm
            // because the wrappers end with this call.
            return randomize_ions(selection, seed, around, by, overlap, noimage, max_attempts);
        },
        out::series);
    define_plan<"PyRandomizeIonsTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyRandomizeIonsPlan, returning a trajectory dictionary.",
         .options = {{"seed", "random seed"},
                     {"around", "keep ions away from this selection"},
                     {"by", "minimum distance"},
                     {"overlap", "minimum ion-ion distance"},
                     {"noimage", "ignore periodic images"},
                     {"max_attempts", "placement attempts"}},
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"selection", Sel> selection, Arg<"seed", OptCount, "None"> seed, Arg<"around", OptSel, "None"> around,
           Arg<"by", Real, "0.0"> by, Arg<"overlap", Real, "0.0"> overlap, Arg<"noimage", Flag, "False"> noimage,
           Arg<"max_attempts", Count, "1000"> max_attempts) {
            // Wraps the very plan that the flat class uses, so seed, distances and attempts are
            // interpreted in one place and only the form of the result differs.
            return pl::RandomizeIonsTrajectoryPlan(
                randomize_ions(selection, seed, around, by, overlap, noimage, max_attempts));
        },
        out::trajectory);
    // The answer is an atom index, yet it arrives as float32 like the other per-frame series, so
    // Python code has to convert it to an integer before indexing with it.
    define_plan<"PyClosestAtomPlan", with_frames>(
        m,
        {.what = "Index of the selection's atom closest to a point per frame.",
         .options = {{"point", "(x, y, z)"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"point", Tuple<3>> point, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::ClosestAtomPlan(std::move(selection.v), point.v, parse_pbc(pbc.v));
        },
        out::series);
    // Gives a single number per frame. The atoms themselves come from PySearchNeighborListPlan,
    // which takes the same four arguments.
    define_plan<"PySearchNeighborsPlan", with_frames>(
        m,
        {.what = "Per frame, probe atoms within `cutoff` of the target selection.",
         .options = {{"cutoff", "distance"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"target", Sel> target, Arg<"probe", Sel> probe, Arg<"cutoff", Real> cutoff,
           Arg<"pbc", Text, "\"none\""> pbc) {
            // Target and probe have the same type, so exchanging them compiles and silently
            // changes which atoms are searched. parse_pbc reduces the pbc word to the flag that
            // the engine takes.
            return pl::SearchNeighborsPlan(std::move(target.v), std::move(probe.v), cutoff.v, parse_pbc(pbc.v));
        },
        out::series);
    // Needs a converter of its own because its three arrays differ in length and type.
    // NeighborListToPy supplies exactly the keys that the returns text promises, so a key renamed
    // there must be renamed here.
    define_plan<"PySearchNeighborListPlan", with_frames>(
        m,
        {.what = "Neighbour lists in compressed-row form: offsets, indices and counts.",
         .options = {{"cutoff", "distance"},
                     {"probe", "the atoms whose neighbours within `cutoff` are listed"}},
         .returns = R"~(["dict", {"offsets": ["uint64", "(frames + 1,)"], "indices": ["uint32", "(offsets[-1],)"], )~"
                    R"~("counts": ["uint32", "(frames,)"], "frames": ["int", "frames"]}])~"},
        [](Arg<"target", Sel> target, Arg<"probe", Sel> probe, Arg<"cutoff", Real> cutoff,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::SearchNeighborListPlan(std::move(target.v), std::move(probe.v), cutoff.v, parse_pbc(pbc.v));
        },
        NeighborListToPy{});
    // Takes the same arguments in the same order as PySearchNeighborsPlan but builds a separate
    // engine plan and also carries an analysis name. With all three atoms of each water as probe,
    // one water wholly inside the shell adds 3; with oxygens only it adds 1.
    define_plan<"PyWatershellPlan", with_frames>(
        m,
        {.what = "Number of probe (solvent) atoms within `cutoff` of the target per frame: atoms, not "
                 "molecules (with every water atom as probe a water in the shell counts once per atom within "
                 "`cutoff`; give the water oxygens to count waters by their oxygen; cpptraj's `watershell` "
                 "counts the molecules with any atom in the shell).",
         .options = {{"cutoff", "shell radius"},
                     {"probe", "the solvent atoms counted"}},
         .returns = R"~(["float32", "(frames,)"])~",
         .analysis = "watershell"},
        [](Arg<"target", Sel> target, Arg<"probe", Sel> probe, Arg<"cutoff", Real> cutoff,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::WatershellPlan(std::move(target.v), std::move(probe.v), cutoff.v, parse_pbc(pbc.v));
        },
        out::series);
    // The width of the result is fixed by n_solvents, whatever the number of probe atoms: with
    // n_solvents = 5 and 3 probe atoms, a row holds 3 indices followed by -1, -1. Drop the
    // negative entries before using a row as indices. The values are float32, which represents
    // whole numbers exactly up to 16,777,216.
    define_plan<"PyClosestPlan", with_frames>(
        m,
        {.what = "Per frame, the atom indices of the `n_solvents` probe atoms (atoms, not molecules) nearest "
                 "to any target atom, nearest first, padded with -1. cpptraj's `closest` ranks solvent "
                 "molecules by their nearest atom: they are the distinct molecules of this ranking in its "
                 "order (ask for up to three times as many atoms as molecules wanted for a three-site water), "
                 "and its `center` option, the distance from a selection's centre, is this plan run with an "
                 "atom added at that centre as the target.",
         .options = {{"n_solvents", "how many to keep"},
                     {"probe", "the solvent atoms ranked by distance"}},
         .returns = R"~(["float32", "(frames, n_solvents)"])~"},
        [](Arg<"target", Sel> target, Arg<"probe", Sel> probe, Arg<"n_solvents", Count> n_solvents,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::ClosestPlan(std::move(target.v), std::move(probe.v), static_cast<std::size_t>(n_solvents.v),
                                   parse_pbc(pbc.v));
        },
        out::matrix);
    // Padding here is 0, 0, 0, which is also a possible position. The -1 entries of PyClosestPlan,
    // run with the same arguments, show which slots are really filled. For n_solvents = 2 a row
    // has 6 values, the nearest atom's x, y, z first.
    define_plan<"PyClosestCoordsPlan", with_frames>(
        m,
        {.what = "Per frame, the coordinates of the `n_solvents` probe atoms (atoms, not molecules) nearest to "
                 "any target atom, as a trajectory dictionary whose \"coords\" rows hold 3 x `n_solvents` "
                 "values, padded with zeros. Beside them each frame's cell as the trajectory's frames "
                 "give it: \"box\" the three edges, or, with a triclinic cell among the frames, the edges "
                 "and angles (a, b, c, alpha, beta, gamma in degrees), \"box_matrix\" the box vectors (a "
                 "row of NaN for a frame without a cell, both None where no frame has one), and "
                 "\"time_ps\" the frames' times (None where the frames carry none).",
         .options = {{"n_solvents", "how many to keep"},
                     {"probe", "the solvent atoms ranked by distance"}},
         .returns = R"~(["dict", {"coords": ["float32", "(frames, 3 * n_solvents)"], "box": ["optional", )~"
                    R"~(["float32", "(frames, cell_values)"]], "box_matrix": ["optional", ["float32", )~"
                    R"~("(frames, 3, 3)"]], "time_ps": ["optional", ["float32", "(frames,)"]]}])~"},
        [](Arg<"target", Sel> target, Arg<"probe", Sel> probe, Arg<"n_solvents", Count> n_solvents,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::ClosestCoordsPlan(std::move(target.v), std::move(probe.v),
                                         static_cast<std::size_t>(n_solvents.v), parse_pbc(pbc.v));
        },
        ClosestCoordsOutput{});
    // If 10 pairs are native and 7 of them are within the cutoff in a frame, that frame reads 0.7.
    // Pairs that come together only later do not count, since the native set is fixed by the
    // reference. The reference defaults to the first frame, while the fitting and distance classes
    // below default to the topology's coordinates.
    define_plan<"PyNativeContactsPlan", with_frames>(
        m,
        {.what = "Fraction of native contacts per frame: of the atom pairs i < j within `cutoff` in the "
                 "reference (the native pairs), the share within `cutoff` in the frame. Each pair counts once "
                 "and no atom pairs with itself; MDAnalysis's q1q2 counts every pair twice and each atom's "
                 "pair with itself, (2n + N) / (2n0 + N) for n of n0 native pairs and N atoms, so it reads "
                 "higher than this; cpptraj's `nativecontacts` prints the number n, this fraction times n0 "
                 "(its older `contacts` counts each pair twice, once in each order).",
         .options = {{"reference", words::kRef},
                     {"cutoff", "contact distance"},
                     {"min_cutoff", "ignore pairs closer than this in the reference"}},
         .returns = R"~(["float32", "(frames,)"])~",
         .analysis = "native_contacts"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", OptSel, "None"> b, Arg<"reference", Text, "\"frame0\""> reference,
           Arg<"cutoff", Real, "7.0"> cutoff, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"min_cutoff", OptReal, "None"> min_cutoff) {
            // Both words are parsed before anything is moved, so a bad value throws before the
            // plan is built.
            const bool frame0 = reference_frame0(reference.v);
            const bool flag = parse_pbc(pbc.v);
            // One selection passed twice means contacts within it, as when the second is omitted.
            if (b.v && b.v->indices == a.v.indices)
                b.v.reset();
            // Stays empty when min_cutoff is not given, so the engine can tell "no lower limit"
            // from a limit of zero.
            std::optional<double> floor;
            // NaN has to be caught by itself: std::max(NaN, 0.0) returns its first argument when
            // the comparison is false, so NaN would get through. The result is never negative:
            // -2.0 becomes 0.0, 3.5 stays 3.5 and NaN becomes 0.0.
            if (min_cutoff.v)
                floor = std::isnan(*min_cutoff.v) ? 0.0 : std::max(*min_cutoff.v, 0.0);
            // The moves come last because the comparison above still reads the indices of both
            // selections.
            return pl::NativeContactsPlan(std::move(a.v), std::move(b.v), frame0, cutoff.v, flag, floor);
        },
        out::series);
    // The selection only defines the centre; the shift applies to the whole frame, and the result
    // covers all atoms. With mass_weighted off, as by default, the centre is the plain mean of the
    // positions.
    define_plan<"PyCenterTrajectoryPlan", with_frames>(
        m,
        {.what = "Translates frames so the selection's centre sits at the box centre, origin or a point.",
         .options = {{"mode", "\"box\", \"origin\" or \"point\""},
                     {"point", "(x, y, z) for mode \"point\""}},
         .returns = words::kFlatAllForm},
        [](Arg<"selection", Sel> selection, Arg<"mode", Text, "\"box\""> mode, Arg<"point", OptTuple<3>, "None"> point,
           Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            // center_target throws for an unknown mode or a missing point, so such a call fails
            // while the plan is being built and not in the middle of a run.
            return pl::CenterTrajectoryPlan(std::move(selection.v), center_target(mode, point), mass_weighted.v);
        },
        out::series);
    define_plan<"PyCenterTrajectoryOutputPlan", with_frames>(
        m,
        {.what = "As PyCenterTrajectoryPlan, returning a trajectory dictionary.",
         .options = {{"mode", "\"box\", \"origin\" or \"point\""},
                     {"point", "(x, y, z)"}},
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"selection", Sel> selection, Arg<"mode", Text, "\"box\""> mode, Arg<"point", OptTuple<3>, "None"> point,
           Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            // Uses the same target conversion as the flat class, so only the engine plan and the
            // converter differ between the two.
            return pl::CenterTrajectoryOutputPlan(std::move(selection.v), center_target(mode, point), mass_weighted.v);
        },
        out::trajectory);
    // The shift is handed over in single precision, so a step such as 0.1 is applied as the
    // nearest float, about 0.100000001. The points of the distance classes are passed without this
    // conversion.
    define_plan<"PyTranslatePlan", with_frames>(
        m,
        {.what = "Translates all coordinates by `delta`.",
         .options = {{"delta", "(dx, dy, dz)"}},
         .returns = words::kFlatAllForm},
        [](Arg<"delta", Tuple<3>> delta) { return pl::TranslatePlan(delta.as<float>()); }, out::series);
    // The nine numbers are read row by row: the first three are the top row of the matrix. Passing
    // a matrix flattened by columns gives its transpose, which for a rotation is the inverse turn.
    // The numbers go to the engine as given, without a check here that they form a rotation.
    define_plan<"PyTransformPlan", with_frames>(
        m,
        {.what = "Applies a rotation matrix and a translation to all coordinates.",
         .options = {{"rotation", "9 numbers, row-major"},
                     {"translation", "(dx, dy, dz)"}},
         .returns = words::kFlatAllForm},
        [](Arg<"rotation", Tuple<9>> rotation, Arg<"translation", Tuple<3>> translation) {
            return pl::TransformPlan(rotation.as<float>(), translation.as<float>());
        },
        out::series);
    define_plan<"PyTransformTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyTransformPlan, returning a trajectory dictionary.",
         .options = {{"rotation", "9 numbers, row-major"},
                     {"translation", "(dx, dy, dz)"}},
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"rotation", Tuple<9>> rotation, Arg<"translation", Tuple<3>> translation) {
            // Keeps the argument order of the flat class, rotation first. The two arrays differ in
            // length, so exchanging them would be unlikely to compile.
            return pl::TransformTrajectoryPlan(rotation.as<float>(), translation.as<float>());
        },
        out::trajectory);
    define_plan<"PyRotatePlan", with_frames>(
        m,
        {.what = "Rotates all coordinates by a rotation matrix.",
         .options = {{"rotation", "9 numbers, row-major"}},
         .returns = words::kFlatAllForm},
        [](Arg<"rotation", Tuple<9>> rotation) { return pl::RotatePlan(rotation.as<float>()); }, out::series);
    // The factor multiplies the coordinates themselves, so distances from the origin change with
    // it and not only the size of the molecule: with 2.0 an atom at (1, 2, 3) moves to (2, 4, 6).
    define_plan<"PyScalePlan", with_frames>(
        m,
        {.what = "Scales all coordinates by a factor.",
         .options = {{"scale", "factor"}},
         .returns = words::kFlatAllForm},
        [](Arg<"scale", Real> scale) { return pl::ScalePlan(static_cast<float>(scale.v)); }, out::series);
    // Works atom by atom, so a molecule that crosses a face ends up cut; PyFixImageBondsPlan and
    // PyAutoImagePlan keep molecules whole. With L = 30, -0.5 becomes 29.5 and 30.0 becomes 0.0. A
    // value of -1e-9 shows why the rounding rule is needed: floats near 30 are about 2e-6 apart,
    // so -1e-9 + 30 rounds to 30.0, which lies outside [0, 30), and the result is 0 instead.
    define_plan<"PyImagePlan", without_frames>(
        m,
        {.what = "Wraps atoms into the primary unit cell: every wrapped coordinate lies in [0, L) of an "
                 "orthorhombic cell, every fractional coordinate in [0, 1) of a triclinic one (a value that "
                 "single-precision rounding would put on the upper face, a tiny negative one, is its image at "
                 "0).",
         .returns = words::kFlatAllForm},
        [](Arg<"selection", Sel> selection) { return pl::ImagePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyImageTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyImagePlan, returning a trajectory dictionary.",
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"selection", Sel> selection) { return pl::ImageTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    // The selection is the anchor and not a limit on what is moved: every molecule is placed
    // relative to it and the result covers all atoms. In a 30 x 40 x 50 Å orthorhombic cell the
    // anchor's centre of mass ends at (15, 20, 25). The membership rules in the text are those of
    // PyFixImageBondsPlan, so a change to them has to be made in both descriptions.
    define_plan<"PyAutoImagePlan", without_frames>(
        m,
        {.what = "Images molecules around the selection (autoimage), as `gmx trjconv -pbc mol -center -ur "
                 "compact` does: every molecule of the system is made whole (the anchor along its chain) and "
                 "placed at the image whose centre of mass lies nearest the selection's centre of mass, and "
                 "the frame is moved so that the selection's centre of mass sits at the centre of the cell, (a "
                 "+ b + c) / 2; in a triclinic cell the image is the shortest one, as `-ur compact` gives. "
                 "cpptraj's `autoimage` follows another convention: it places each molecule by its geometric "
                 "centre (not its centre of mass) and, in a triclinic cell, inside the cell's parallelepiped "
                 "centred on the anchor (fractional coordinates within half a cell vector of the anchor's; its "
                 "`familiar` option gives the truncated octahedron's shape), not at the shortest image. So in "
                 "a 30 Å rhombic dodecahedron of 884 waters anchored on one, 237 waters sit a cell vector away "
                 "from these, up to 28.0 Å from the anchor where these lie within 20.2 Å; in a cubic box 17 "
                 "waters whose two centres lie on either side of a half-box plane differ, and the frames "
                 "differ by the 0.3 Å between the anchor's two centres. trjconv's `-center` puts the centre of "
                 "the group's bounding box there instead, so its frames differ from these by a translation of "
                 "a few Å and, near the faces of the compact cell, by the image some molecules take. Molecules "
                 "are the bonded fragments where bonds name the atoms; an atom no bond names belongs to its "
                 "molecule id (where the ids tell at least as many molecules apart as there are residues: ids "
                 "of PDB TER segments do not), else to its residue, and consecutive residues of one chain are "
                 "joined where their backbone atoms meet (C to N, O3' to P, Martini BB beads) whatever bonds "
                 "name their atoms (bond records, such as the CONECT lines OpenMM writes for disulfides or a "
                 "deposited entry for a modified residue, add to these joins and never take one away), so a "
                 "protein without bonds, or with bonds for a few of its atoms, is one molecule per chain; a "
                 "system without residues has its bonds guessed from covalent radii in the first frame. "
                 "Returns frames x all atoms x 3 values (Å), flat.",
         .options = {{"selection", "the anchor"}},
         .returns = words::kFlatAllForm},
        [](Arg<"selection", Sel> selection) { return pl::AutoImagePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyAutoImageTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyAutoImagePlan (the compact convention of `gmx trjconv -ur compact`, not cpptraj's "
                 "parallelepiped around the anchor in triclinic cells: PyAutoImagePlan says how they differ), "
                 "returning a trajectory dictionary. Where only frames are wanted, PyAutoImageTransform gives "
                 "the same frames as they are read, with no result array.",
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"selection", Sel> selection) { return pl::AutoImageTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    // Within a frame, copy (i, j, k) comes at position (i * ny + j) * nz + k. For repeats (2, 1,
    // 3) copy (1, 0, 2) is number 5, the last of 6. With 4 frames and 10 selected atoms the result
    // has 4 * 6 * 10 * 3 = 720 values.
    define_plan<"PyReplicateCellPlan", without_frames>(
        m,
        {.what = "Replicates the selection over neighbouring cells: the copies i a + j b + k c of its atoms "
                 "for 0 <= i < nx, 0 <= j < ny, 0 <= k < nz, in that order (k fastest), the first the atoms as "
                 "they are. cpptraj's `replicatecell` takes a list of directions instead (`dir 100 dir 0-10 "
                 "dir 001`), each one such copy: a direction with a negative step is a copy of the frame moved "
                 "back by that cell vector first.",
         .options = {{"repeats", "(nx, ny, nz)"}},
         .returns = R"~(["float32", "(frames * prod(repeats) * n(selection) * 3,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"repeats", CountTuple3> repeats,
           Arg<"pbc", Text, "\"orthorhombic\""> pbc) {
            // "none" is a known word but makes no sense here, since the copies are shifted by cell
            // vectors, so it gets a message of its own; any other word is reported as unknown.
            // Only "orthorhombic" passes, and the word is not handed on to the plan.
            if (pbc.v == "none")
                throw std::runtime_error("replicate_cell requires pbc='orthorhombic'");
            if (pbc.v != "orthorhombic")
                throw std::runtime_error("pbc must be 'orthorhombic' or 'none'");
            return pl::ReplicateCellPlan(std::move(selection.v), repeats.v);
        },
        out::series);
    // Takes no arguments because the value comes from each frame's cell and not from any atoms.
    define_plan<"PyVolumePlan", without_frames>(
        m,
        {.what = "Box volume per frame.",
         .returns = R"~(["float32", "(frames,)"])~"},
        [] { return pl::VolumePlan(); }, out::series);
    define_plan<"PyXtalSymmPlan", with_frames>(
        m,
        {.what = "Applies crystal symmetry operations and cell repeats.",
         .options = {{"repeats", "(nx, ny, nz)"},
                     {"symmetry_ops", "list of 12-number operators"}},
         .returns = R"~(["float32", "(frames * prod(repeats) * n(selection) * 3,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"repeats", CountTuple3> repeats,
           Arg<"pbc", Text, "\"orthorhombic\""> pbc, Arg<"symmetry_ops", OptRealLists, "None"> ops) {
            // The checks on pbc and the operators are in xtal_symm, because here "none" can be
            // valid, unlike in PyReplicateCellPlan, where it is refused outright.
            return xtal_symm(selection, repeats, pbc, ops);
        },
        out::series);
    // The result shrinks to the selection, unlike the imaging and transform classes, which return
    // all atoms. Values must therefore be matched to atoms by their place in the selection and not
    // by their index in the system.
    define_plan<"PyStripPlan", without_frames>(
        m,
        {.what = "Keeps only the selection's coordinates.",
         .returns = R"~(["float32", "(frames * n(selection) * 3,)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::StripPlan(std::move(selection.v)); }, out::series);
    // Accepts None as the selection through SelOrNone, where the flat class takes Sel. Its
    // dictionary holds n(selection) atoms, while the other trajectory classes here keep the full
    // number of atoms.
    define_plan<"PyStripTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyStripPlan, returning a trajectory dictionary.",
         .returns = R"~(["trajectory", "n(selection)"])~"},
        [](Arg<"selection", SelOrNone> selection) { return pl::StripTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    // The length depends only on the selection: 100 atoms give 300 values whether 1 or 1000 frames
    // were read. The positions are averaged as they come, so frames that differ by an overall
    // rotation should be superposed first.
    define_plan<"PyMeanStructurePlan", with_frames>(
        m,
        {.what = "Average structure of the selection over the frames: x, y, z of each selected atom, flat (3 x "
                 "atoms of the selection values).",
         .returns = R"~(["float32", "(3 * n(selection),)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::MeanStructurePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyAverageFramePlan", with_frames>(
        m,
        {.what = "Average frame of the selected atoms over the trajectory: x, y, z of each selected atom, flat.",
         .returns = R"~(["float32", "(3 * n(selection),)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::AverageFramePlan(std::move(selection.v)); }, out::series);
    // Builds the same engine plan as PyAverageFramePlan, so the two names give the same numbers,
    // and a change to that plan shows in both.
    define_plan<"PyMakeStructurePlan", with_frames>(
        m,
        {.what = "Builds a structure from the selection's frames.",
         .returns = R"~(["float32", "(3 * n(selection),)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::AverageFramePlan(std::move(selection.v)); }, out::series);
    // Dividing by a total mass of zero would give no usable centre, hence the fallback. For masses
    // 12 and 1 at x = 0 and x = 3 the centre lies at 3 / 13, about 0.23.
    define_plan<"PyCenterOfMassPlan", with_frames>(
        m,
        {.what = "Centre of mass per frame (frames x 3). A selection whose masses sum to zero (beads the "
                 "element table cannot name) has no centre of mass and takes its geometric centre instead. "
                 "Positions are taken as read: frames whose molecules the cell cuts (a GROMACS XTC, `trjconv "
                 "-pbc atom`) must be made whole first, as `gmx traj -com` makes them from the run input; the "
                 "guide's recipe (Analyses on periodic frames) runs `PyFixImageBondsTrajectoryPlan` and reads "
                 "its frames on. (The whole protein's centre then lies at the image that transform places it "
                 "at, which can differ from gmx's by a cell vector.)",
         .returns = R"~(["float32", "(frames, 3)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::CenterOfMassPlan(std::move(selection.v)); }, out::matrix);
    // Masses play no part: two atoms at x = 0 and x = 3 have their centre at 1.5 whatever they
    // weigh.
    define_plan<"PyCenterOfGeometryPlan", with_frames>(
        m,
        {.what = "Centre of geometry per frame (frames x 3).",
         .returns = R"~(["float32", "(frames, 3)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::CenterOfGeometryPlan(std::move(selection.v)); },
        out::matrix);
    define_plan<"PyDistanceToPointPlan", without_frames>(
        m,
        {.what = "Distance of each atom from a point per frame (frames x atoms).",
         .options = {{"point", "(x, y, z)"}},
         .returns = R"~(["float32", "(frames, n(selection))"])~"},
        [](Arg<"selection", Sel> selection, Arg<"point", Tuple<3>> point, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::DistanceToPointPlan(std::move(selection.v), point.v, parse_pbc(pbc.v));
        },
        out::matrix);
    // Each atom is compared with its own reference position and no fit is made first, so an
    // overall drift or rotation of the molecule shows up in every distance. Run the frames through
    // a superposition when only internal change is wanted.
    define_plan<"PyDistanceToReferencePlan", without_frames>(
        m,
        {.what = "Distance of each atom from its reference position per frame.",
         .options = {{"reference", words::kRef}},
         .returns = R"~(["float32", "(frames, n(selection))"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"pbc", Text, "\"none\""> pbc) {
            // Reduces the reference word to a flag: true takes the first frame, false the
            // topology's coordinates, which is the default here.
            const bool frame0 = reference_frame0(reference.v);
            return pl::DistanceToReferencePlan(std::move(selection.v), frame0, parse_pbc(pbc.v));
        },
        out::matrix);
    define_plan<"PyPrincipalAxesPlan", without_frames>(
        m,
        {.what = "Principal axes of the inertia tensor per frame; returns (axes frames x 9, moments frames x "
                 "3). Positions are taken as read: frames whose molecules the cell cuts (a GROMACS XTC, "
                 "`trjconv -pbc atom`) must be made whole first, as `gmx principal` makes them from the run "
                 "input; the guide's recipe (Analyses on periodic frames) runs `PyFixImageBondsTrajectoryPlan` "
                 "and reads its frames on. Each row of axes is a 3 x 3 matrix written row by row whose columns "
                 "are the unit axes, in ascending order of moment (smallest first, as the moments): "
                 "`axes.reshape(-1, 3, 3)[f][:, k]` is axis k. MDAnalysis's `principal_axes()` returns the "
                 "axes as rows, largest moment first: `axes.reshape(-1, 3, 3)[f].T[::-1]` is that form (up to "
                 "each axis's sign).",
         .returns = R"~(["tuple", [["float32", "(frames, 9)"], ["float32", "(frames, 3)"]]])~"},
        [](Arg<"selection", Sel> selection, Arg<"mass_weighted", Flag, "True"> mass_weighted) {
            // Mass weighting is on by default here, while the centring and fitting classes have it
            // off. The plan's 12 columns are what PrincipalAxesOutput checks for and splits.
            return pl::PrincipalAxesPlan(std::move(selection.v), mass_weighted.v);
        },
        PrincipalAxesOutput{});
    // Also 12 values per row, but with a different meaning from the principal axes, and returned
    // unsplit. For the row 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3 the rotation is the identity and t
    // is (1, 2, 3), so p = (5, 5, 5) goes to (6, 7, 8). The selection determines the fit, and the
    // same R and t can then be applied to any atom of that frame.
    define_plan<"PyAlignPlan", without_frames>(
        m,
        {.what = "Fits every frame on the reference (Kabsch) and returns the transform, not coordinates: 12 "
                 "values per frame, the rotation R row by row then the translation t, so that R p + t is the "
                 "fitted position of p.",
         .options = {{"reference", words::kRef},
                     {"mass", "mass-weighted fit"},
                     {"norotate", "translate only"}},
         .returns = R"~(["float32", "(frames, 12)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"mass", Flag, "False"> mass, Arg<"norotate", Flag, "False"> norotate) {
            return pl::AlignPlan(std::move(selection.v), reference_frame0(reference.v), mass.v, norotate.v);
        },
        out::matrix);
    // Takes the same options and defaults as PyAlignPlan but returns the moved coordinates of all
    // atoms and not the transform. The defaults are repeated here, so change them in both classes.
    define_plan<"PySuperposeTrajectoryPlan", with_frames>(
        m,
        {.what = "Superposed frames as a trajectory dictionary.",
         .options = {{"reference", words::kRef},
                     {"mass", "mass-weighted fit"},
                     {"norotate", "translate only"}},
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"mass", Flag, "False"> mass, Arg<"norotate", Flag, "False"> norotate) {
            return pl::SuperposeTrajectoryPlan(std::move(selection.v), reference_frame0(reference.v), mass.v,
                                               norotate.v);
        },
        out::trajectory);
}

}  // namespace

// The entry point for this group of bindings, outside the unnamed namespace so that the module's
// setup code can call it. It adds the plan classes first and then calls register_transforms on the
// same module.
void register_bindings(nb::module_& m) {
    register_classes(m);
    register_transforms(m);
}

}  // namespace quor_py::transform
