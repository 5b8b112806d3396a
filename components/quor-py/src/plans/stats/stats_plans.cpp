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
#include "run/doc_words.hpp"
#include "run/plan_class.hpp"
#include "quor_engine/plans/stats/rg.hpp"
#include "quor_engine/plans/stats/rmsd.hpp"
#include "plans/stats/stats_plans.hpp"

namespace nb = nanobind;
namespace plans = quor_engine::plans;

namespace quor_py {

namespace {

using namespace plan_class;

// Maps the Python word for the reference onto the engine's enumeration. The RMSD, symmetric RMSD
// and distance RMSD classes share it, so they accept the same words. Reading the text is left to
// reference_frame0, and its yes or no picks the first frame or the topology's coordinates.
plans::RmsdReference parse_reference(const std::string& text) {
    return reference_frame0(text) ? plans::RmsdReference::Frame0 : plans::RmsdReference::Topology;
}

// A flag, or None for unweighted.
struct OptFlag {
    // False covers both None and an explicit False, so the plan cannot tell an omitted flag from
    // one that was switched off.
    bool v = false;
    // The test for None comes first and short-circuits, so flag_arg is not called for None.
    // Another value goes through flag_arg, which gets the argument's name along with it.
    OptFlag(nb::handle h, const char* name) : v(!h.is_none() && flag_arg(h, name)) {}
};

// None, or a sequence of sequences of positions within the selection.
struct OptGroups {
    // Empty for None. A sequence, even one without groups, makes it hold a value, and
    // register_rmsd_plans branches on that difference.
    std::optional<std::vector<std::vector<std::size_t>>> v;
    OptGroups(nb::handle h, const char* name) {
        // Returning here leaves `v` without a value, which later keeps the plan free of symmetry
        // groups.
        if (h.is_none())
            return;
        // Creates the outer list before the loop, because the lambda appends through `v->`, which
        // needs a value to be present. An empty Python sequence therefore ends as an empty list
        // and not as None.
        v.emplace();
        // Reads one inner sequence at a time and keeps the order given: [[3, 4], [7, 8]] becomes
        // two groups of two positions. No check for repeated positions or for positions beyond the
        // selection is made here.
        for_each_item(h, name, [&](nb::handle group) { v->push_back(count_list_arg(group, name)); });
    }
};

}  // namespace

// Registers the four gyration classes on the module. They differ in their default weighting:
// PyRgPlan, PyRadgyrTensorPlan and PyShapeDescriptorsPlan are geometric unless asked, while
// PyRadgyrPlan is mass-weighted by default, so the first two columns of thought must not be shared
// between them when results are compared.
void register_gyration_plans(nb::module_& m) {
    // The one gyration class whose `mass_weighted` may be None, hence OptFlag in place of Flag.
    // Its result is a plain series with one value per frame.
    define_plan<"PyRgPlan", with_frames>(
        m,
        {.what = "Radius of gyration of the selection per frame (Å): geometric by default (every atom weighs "
                 "alike), mass-weighted with `mass_weighted=True` (MDAnalysis's `radius_of_gyration`), where a "
                 "selection whose masses sum to zero weighs its atoms alike. Positions are taken "
                 "as read: frames whose molecules the cell cuts (a GROMACS XTC, `trjconv -pbc atom`) must be "
                 "made whole first, as `gmx gyrate` makes them from the run input; the guide's recipe "
                 "(Analyses on periodic frames) runs `PyFixImageBondsTrajectoryPlan` and reads its frames on.",
         .options = {{"mass_weighted", "True: mass-weighted; None or False: geometric"}},
         .returns = R"~(["float32", "(frames,)"])~",
         .analysis = "rg"},
        [](Arg<"selection", Sel> selection, Arg<"mass_weighted", OptFlag, "None"> mass_weighted) {
            // None has already become false in OptFlag, so the engine plan receives an ordinary
            // bool.
            return plans::RgPlan(std::move(selection.v), mass_weighted.v);
        },
        out::series);
    // The width of the result depends on the options, so column positions shift. With include_max
    // and include_tensor but no axes there are 1 + 1 + 0 + 6 = 8 columns: rg in 0, max in 1 and
    // the tensor from 2. With the axes as well, the tensor starts at column 5.
    define_plan<"PyRadgyrPlan", with_frames>(
        m,
        {.what = "Radius of gyration per frame with optional extra columns: float32 (frames, columns), the "
                 "columns rg, then with the options max, then rx, ry, rz (radii about the lab axes), then the "
                 "tensor xx, yy, zz, xy, xz, yz (Å, Å²).",
         .options = {{"include_max", "add the largest atom distance from the centre (the centre of mass with "
                                     "`mass_weighted`; cpptraj's `radgyr mass` prints another maximum)"},
                     {"include_axes", "add the radii of gyration about the lab x, y and z axes through the "
                                      "centre (not principal axes)"},
                     {"include_tensor", "add the gyration tensor"}},
         .returns = R"~(["float32", "(frames, 1 + include_max + 3 * include_axes + 6 * include_tensor)"])~",
         .analysis = "rg"},
        [](Arg<"selection", Sel> selection, Arg<"mass_weighted", Flag, "True"> mass_weighted,
           Arg<"include_max", Flag, "False"> include_max, Arg<"include_axes", Flag, "False"> include_axes,
           Arg<"include_tensor", Flag, "False"> include_tensor) {
            // Four bools in a row follow the selection, so swapped arguments would still compile.
            // The order is weighting, max, axes, tensor, the last three matching the column order
            // of the result.
            return plans::RadgyrPlan(std::move(selection.v), mass_weighted.v, include_max.v, include_axes.v,
                                     include_tensor.v);
        },
        out::matrix);
    // Has a fixed width of seven, so a caller need not work out column positions as for
    // PyRadgyrPlan; the tensor starts at column 1.
    define_plan<"PyRadgyrTensorPlan", with_frames>(
        m,
        {.what = "Radius of gyration and gyration tensor per frame: frames x 7, columns Rg (Å), then the "
                 "tensor's xx, yy, zz, xy, xz, yz (Å²).",
         .options = {{"mass_weighted", "True: mass-weighted; False: geometric"}},
         .returns = R"~(["float32", "(frames, 7)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            return plans::RadgyrTensorPlan(std::move(selection.v), mass_weighted.v);
        },
        out::matrix);
    // As a worked case of the documented formulas, principal moments 1, 2 and 6 Å² give an
    // asphericity of 6 - (1 + 2)/2 = 4.5 and an acylindricity of 2 - 1 = 1. Their sum 9 is the
    // squared radius of gyration, so column 0 reads 3 Å.
    define_plan<"PyShapeDescriptorsPlan", with_frames>(
        m,
        {.what = "Gyration-tensor shape descriptors per frame: frames x 7, the columns Rg (Å), the three "
                 "principal moments of the gyration tensor in ascending order (Å²), asphericity λ3 − (λ1 + "
                 "λ2)/2 and acylindricity λ2 − λ1 (Å²), and the relative shape anisotropy (no unit, 0 to 1).",
         .returns = R"~(["float32", "(frames, 7)"])~",
         .analysis = "shape_descriptors"},
        [](Arg<"selection", Sel> selection, Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            return plans::ShapeDescriptorsPlan(std::move(selection.v), mass_weighted.v);
        },
        out::matrix);
}

// Registers the four RMSD classes. Three compare frames with a reference and read it through
// parse_reference; the pairwise class compares frames with each other and has no reference
// argument.
void register_rmsd_plans(nb::module_& m) {
    // Superposition is on by default. With `align=False` the value also contains the translation
    // and rotation between a frame and the reference.
    define_plan<"PyRmsdPlan", with_frames>(
        m,
        {.what = "RMSD (Å) of the selection from a reference, per frame, after optional least-squares "
                 "superposition. Fit and RMSD are unweighted (every atom weighs alike): this equals `gmx rms "
                 "-mw no` and MDAnalysis's RMSD without weights, while `gmx rms` weighs by mass by default (up "
                 "to 6.4 % apart on the protein of MDAnalysisTests' solvated adenylate kinase, where `-mw no` "
                 "agrees to 2e-6 nm); for the mass-weighted value superpose with `PySuperposePlan(mass=True)` "
                 "and take the mass-weighted RMS deviation of its coordinates in numpy. Positions are taken as "
                 "read: frames whose molecules the cell cuts (a GROMACS XTC, `trjconv -pbc atom`) must be made "
                 "whole first, as `gmx rms` makes them from the run input; the guide's recipe (Analyses on "
                 "periodic frames) runs `PyFixImageBondsTrajectoryPlan` and reads its frames on. With "
                 "`reference=\"topology\"` the reference is the system's own coordinates as its file holds "
                 "them, which a GROMACS GRO may cut too (MDAnalysisTests' adk_oplsaa.gro cuts its protein, and "
                 "the RMSD against it reads over 10 Å where `gmx rms` gives 0.005): give `\"frame0\"`, the "
                 "first frame read, whole after the recipe.",
         .options = {{"reference", words::kRef},
                     {"align", "superpose each frame on the reference first"}},
         .returns = R"~(["float32", "(frames,)"])~",
         .analysis = "rmsd"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"align", Flag, "True"> align) {
            // The reference text becomes an enumeration value here, so the engine plan does not
            // handle the Python string.
            return plans::RmsdPlan(std::move(selection.v), parse_reference(reference.v), align.v);
        },
        out::series);
    // Groups permute independently, so the number of relabellings is the product of the factorials
    // of the group sizes: three pairs and one group of three give 2 * 2 * 2 * 6 = 48. Twelve pairs
    // already give 2^12 = 4096, the default of `max_permutations`.
    define_plan<"PySymmRmsdPlan", with_frames>(
        m,
        {.what = "RMSD (Å) per frame, the smallest over the relabellings that `symmetry_groups` allows. No "
                 "symmetry is found on its own: without `symmetry_groups` nothing is permuted and the value is "
                 "PyRmsdPlan's, so an aspartate whose OD1 and OD2 traded places reads its plain RMSD where "
                 "cpptraj's `symmrmsd`, which finds equivalent atoms from the topology, reads 0. For cpptraj's "
                 "number name every set of equivalent atoms as a group of positions within the selection (0 = "
                 "its first atom): OD1 and OD2 of ASP, OE1 and OE2 of GLU, NH1 and NH2 of ARG, and the "
                 "hydrogens of a CH2 or CH3 where the selection holds them. Each group permutes on its own; a "
                 "ring flip of PHE or TYR moves CD1/CD2 and CE1/CE2 together, so give the ring's pairs as two "
                 "groups, which also lets one pair swap alone.",
         .options = {{"reference", words::kRef},
                     {"symmetry_groups", "lists of interchangeable positions within the selection (0 = the "
                                         "selection's first atom); None (the default) permutes nothing"},
                     {"max_permutations", "cap on the permutations tried"},
                     {"align", "superpose each frame on the reference first"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"align", Flag, "True"> align, Arg<"symmetry_groups", OptGroups, "None"> symmetry_groups,
           Arg<"max_permutations", Count, "4096"> max_permutations) {
            // Starts as a plan without groups, which is the complete plan when `symmetry_groups`
            // is None.
            plans::SymmRmsdPlan plan(std::move(selection.v), parse_reference(reference.v), align.v);
            // Tests whether a list was given, not whether it has entries, so an empty list also
            // passes through with_symmetry_groups. The plan is moved in and the returned one takes
            // its place. `max_permutations` has no effect when no list is given, since this is the
            // one place that uses it.
            if (symmetry_groups.v)
                plan = plans::SymmRmsdPlan::with_symmetry_groups(std::move(plan), *symmetry_groups.v,
                                                                 max_permutations.v);
            return plan;
        },
        out::series);
    // Compares distances inside the selection, which do not change when the molecule moves or
    // turns as a whole. That is why there is no `align` argument here.
    define_plan<"PyDistanceRmsdPlan", without_frames>(
        m,
        {.what = "Distance RMSD (Å: the RMS difference of all intra-selection distances) from the reference, "
                 "per frame. Distances are taken as read with the default `pbc=\"none\"`: frames whose "
                 "molecules the cell cuts must be made whole first (the guide's recipe, Analyses on periodic "
                 "frames), and so must the reference: `\"frame0\"` after the recipe is whole, the system's own "
                 "coordinates are as its file holds them.",
         .options = {{"reference", words::kRef}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"pbc", Text, "\"none\""> pbc) {
            // Read into a local before the return statement, so the reference is settled before
            // the selection is moved away.
            const plans::RmsdReference ref = parse_reference(reference.v);
            // parse_pbc turns the text into the argument the engine takes for periodic distances;
            // the default "none" takes distances as read.
            return plans::DistanceRmsdPlan(std::move(selection.v), ref, parse_pbc(pbc.v));
        },
        out::series);
    // The matrix has one row and one column per frame, so its size grows with the square of the
    // run: 10,000 frames make 10^8 float32 values, 400 MB.
    define_plan<"PyPairwiseRmsdPlan", with_frames>(
        m,
        {.what = "Frame-by-frame matrix (frames x frames, Å) of the fitted RMSD (\"rms\"), the RMSD without "
                 "fitting (\"nofit\") or the distance-matrix error (\"dme\").",
         .options = {{"metric", "\"rms\" (RMSD after a best fit), \"nofit\" (RMSD without one) or \"dme\" (the RMS difference of the atoms' pair distances)"}},
         .returns = R"~(["float32", "(frames, frames)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"metric", Text, "\"rms\""> metric, Arg<"pbc", Text, "\"none\""> pbc) {
            // The parsed code is cast straight to PairwiseMetric, so parse_pairwise_metric and
            // that enumeration must number the metrics alike. A new metric has to be added to
            // both.
            const auto kind = static_cast<plans::PairwiseMetric>(parse_pairwise_metric(metric.v));
            // `pbc` is passed on whichever metric was chosen; no combination is refused at this
            // point.
            return plans::PairwiseRmsdPlan(std::move(selection.v), kind, parse_pbc(pbc.v));
        },
        out::matrix);
}

}  // namespace quor_py
