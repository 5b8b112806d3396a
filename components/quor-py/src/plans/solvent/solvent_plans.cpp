// The solvent and membrane-interface plan classes: potential profile, water order, hydration
// order, solvent orientation and polarisation, and hydrophobic defects. One declaration per class;
// the shared pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "core/bindings.hpp"
#include "plans/solvent/solvent_plans.hpp"
#include "run/converters.hpp"
#include "run/options.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/solvent/hydration_order.hpp"
#include "quor_engine/plans/membrane/hydrophobic_defect.hpp"
#include "quor_engine/plans/membrane/potential.hpp"
#include "quor_engine/plans/solvent/solvent_orientation.hpp"
#include "quor_engine/plans/solvent/solvent_polarization.hpp"
#include "quor_engine/plans/solvent/water_order.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pa = quor_engine::plans;

namespace quor_py::solvent {
namespace {

using namespace plan_class;

// Converts the plan's result record with `F`.
template <class T, nb::dict (*F)(T&&)>
struct DictOutput {
    // The annotation stays at Any because one dictionary mixes tuples, plain numbers and arrays.
    // The keys, dtypes and shapes are spelled out in each plan's `.returns` text, so a key added
    // to a converter has to be added there as well.
    static std::string py_result() { return "dict[str, typing.Any]"; }
    // The plan holder goes unnamed because the record alone is enough for the conversion. A
    // converter that needs the plan after the run, as EquipartitionOutput does for its frame
    // counters, names this parameter.
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // T has to be the record type that the plan of the same define_plan call produces. F takes
        // the record as an rvalue, so it may move the arrays out instead of copying them.
        return F(expect_output<T>(std::move(o)));
    }
};

// Unpacks the defect record into a dictionary whose keys have to match the `.returns` text of
// PyHydrophobicDefectPlan. Per-voxel and per-frame arrays sit side by side and are told apart by
// length: a 100 x 100 x 20 grid run over 50 frames gives 200,000 values for "mean" and 50 for
// "frame_counts".
nb::dict defects_to_py(ex::HydrophobicDefectOutput&& d) {
    nb::dict out;
    // The voxel arrays below are flat, so a caller needs these three numbers to give them back
    // their grid shape. In a run over no frames the first two are 0 and the lists are empty.
    out["dims"] = nb::make_tuple(d.dims[0], d.dims[1], d.dims[2]);
    out["voxel_size"] = d.voxel_size;
    out["z_bounds"] = nb::make_tuple(d.z_bounds[0], d.z_bounds[1]);
    // One value per voxel from here to "max". Each vector is moved out of the record, so nothing
    // below may read the same field again.
    out["mean"] = flat_array(std::move(d.mean));
    out["first"] = flat_array(std::move(d.first));
    out["last"] = flat_array(std::move(d.last));
    out["min"] = flat_array(std::move(d.min));
    out["max"] = flat_array(std::move(d.max));
    // One value per frame from here to "frame_largest_cluster", in contrast to the voxel arrays
    // above.
    out["frame_counts"] = flat_array(std::move(d.frame_counts));
    out["frame_area"] = flat_array(std::move(d.frame_area));
    out["frame_volume"] = flat_array(std::move(d.frame_volume));
    out["frame_cluster_count"] = flat_array(std::move(d.frame_cluster_count));
    out["frame_largest_cluster"] = flat_array(std::move(d.frame_largest_cluster));
    // Back to one value per voxel: this array has the length of "mean", not that of the frame
    // arrays just above.
    out["max_lifetime"] = flat_array(std::move(d.max_lifetime));
    return out;
}

// Option texts of the defect plan, refused as ValueError.
template <class F>
auto parse_text(F parse, const std::string& text) {
    // The return type follows the parser passed in, so one wrapper serves both the grid mode and
    // the leaflet. Only TrajError is turned into a ValueError; an exception of another type passes
    // through unchanged.
    try {
        return parse(text);
    } catch (const quor_core::TrajError& e) {
        // The pointer has to stay valid only while the exception is being built, because its
        // std::runtime_error base copies the text.
        throw nb::value_error(e.message().c_str());
    }
}

}  // namespace

// Each group registers at its place in the module order: the water order and solvent shell classes
// among the correlation classes, the defect and potential classes among the membrane classes.
void register_potential_class(nb::module_& m) {
    // The lambda's parameter list doubles as the Python signature: each Arg holds the argument's
    // name, its kind and, where there is one, its default written as Python text, which is why the
    // axis default carries its own quotes. The lambda returns the finished plan, and the last
    // argument turns that plan's output into a Python object.
    define_plan<"PyPotentialPlan", with_frames>(
        m,
        {.what = "Electrostatic potential profile along an axis, as a dictionary: \"coordinate\" and "
                 "\"bounds\" in Å, \"charge_density\" in e/Å³, \"field\" in V/nm and \"potential\" in V; "
                 "coordinates times `length_scale` are taken as Å (10 for nanometre data).",
         .options = {{"charges", "per-atom charges"},
                     {"axis", "\"x\", \"y\" or \"z\""},
                     {"bin", "slab width"},
                     {"n_slices", "number of slabs"},
                     {"center_selection", "centre the profile on this"},
                     {"symmetrize", "symmetrise"},
                     {"correct", "correct the boundary"},
                     {"discard_start", "slices at the start left out of the integration (their field and "
                                       "potential read 0)"},
                     {"discard_end", "slices at the end left out of the integration"},
                     {"length_scale", "factor that takes coordinates and box lengths to Å (10 for nanometre "
                                      "data)"}},
         .returns = R"~(["dict", {"coordinate": ["float32", "(slices,)"], "charge_density": ["float32", )~"
                    R"~("(slices,)"], "field": ["float32", "(slices,)"], "potential": ["float32", )~"
                    R"~("(slices,)"]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"charges", RealList> charges, Arg<"axis", Text, "\"z\""> axis,
           Arg<"bin", Real, "0.25"> bin, Arg<"n_slices", OptCount, "None"> n_slices,
           Arg<"center_selection", OptSel, "None"> center, Arg<"symmetrize", Flag, "False"> symmetrize,
           Arg<"correct", Flag, "False"> correct, Arg<"discard_start", Count, "0"> discard_start,
           Arg<"discard_end", Count, "0"> discard_end, Arg<"length_scale", OptReal, "None"> length_scale) {
            // Starts from the engine's own defaults; a field that is not assigned below keeps
            // them.
            pa::PotentialOptions o;
            o.axis = parse_axis(axis.v);
            o.bin = bin.v;
            // The test is for presence, not for a nonzero value: None leaves the engine's default
            // in place, while an explicit 0 is passed on as 0.
            if (n_slices.v) o.n_slices = static_cast<std::size_t>(*n_slices.v);
            o.symmetrize = symmetrize.v;
            o.correct = correct.v;
            // Both counts are in slices, not in Å. With `discard_start=2` the first two slices
            // stay out of the integration, and their field and potential read 0.
            o.discard_start = static_cast<std::size_t>(discard_start.v);
            o.discard_end = static_cast<std::size_t>(discard_end.v);
            // The signature shows None, and the real default of 1 is set here. For nanometre data
            // a factor of 10 takes a coordinate of 0.5 to 5 Å. The bin width is handed over as
            // given and is not multiplied here.
            o.length_scale = length_scale.v.value_or(1.0);
            // The selection and the charges are moved into the plan, so neither argument may be
            // read after this line. The options go by value of `o`, which therefore has to be
            // complete by now.
            pa::PotentialPlan plan(std::move(selection.v), std::move(charges.v), o);
            // Adding the centre consumes `plan`, so the result is returned at once and the plain
            // return below is reached only without a centre. Both returns have to deduce the same
            // plan type, or the lambda does not compile; deduction also drops any reference, so
            // the caller gets a value.
            if (center.v) return std::move(plan).with_center_selection(std::move(*center.v));
            return plan;
        },
        DictOutput<ex::PotentialOutput, potential_to_py>{});
}

// Both classes here return a dictionary, but they take their atoms differently: the water order
// needs three separate index lists, since it has to know which atom plays which part, while the
// hydration order takes one selection.
void register_water_order_classes(nb::module_& m) {
    define_plan<"PyWaterOrderPlan", with_frames>(
        m,
        {.what = "Water orientational order profile along an axis, as a dictionary; mean dipoles per slice in "
                 "debye (whatever `length_scale`).",
         .options = {{"oxygen_indices", "water oxygens"},
                     {"hydrogen1_indices", "first hydrogens"},
                     {"hydrogen2_indices", "second hydrogens"},
                     {"charges", "per-atom charges"},
                     {"axis", "\"x\", \"y\" or \"z\""},
                     {"bin", "slab width"},
                     {"n_slices", "number of slabs"}},
         .returns = R"~(["dict", {"coordinate": ["float32", "(slices,)"], "order": ["float32", "(slices,)"], )~"
                    R"~("dipole": ["float32", "(slices, 3)"], "counts": ["uint64", "(slices,)"], "bounds": )~"
                    R"~(["float32", "(2,)"], "n_frames": ["int", "frames"], "dipole_unit": ["str", null]}])~"},
        [](Arg<"oxygen_indices", IndexList> o, Arg<"hydrogen1_indices", IndexList> h1,
           Arg<"hydrogen2_indices", IndexList> h2, Arg<"charges", RealList> charges, Arg<"axis", Text, "\"z\""> axis,
           Arg<"bin", Real, "0.25"> bin, Arg<"n_slices", OptCount, "None"> n_slices,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // Named `opt` because `o` is already the list of oxygens in this lambda.
            pa::WaterOrderOptions opt;
            opt.axis = parse_axis(axis.v);
            opt.bin = bin.v;
            // As in the potential plan, None keeps the engine's default and a given number is
            // passed on whatever its value.
            if (n_slices.v) opt.n_slices = static_cast<std::size_t>(*n_slices.v);
            // Scales lengths only; the dipoles come out in debye for any factor, as the class text
            // promises.
            opt.length_scale = length_scale.v.value_or(1.0);
            // The three index lists have the same type, so swapping two of them would still
            // compile and would silently change which atom is taken as the oxygen. Keep the order
            // oxygen, first hydrogen, second hydrogen.
            return pa::WaterOrderPlan(std::move(o.v), std::move(h1.v), std::move(h2.v), std::move(charges.v), opt);
        },
        DictOutput<ex::H2OrderOutput, water_order_to_py>{});
    define_plan<"PyHydrationOrderPlan", with_frames>(
        m,
        {.what = "Hydration order parameters on a grid (`bin` Å cells; the axis gives the interface "
                 "direction), as a dictionary: \"sg_mean\" and \"sk_mean\" (Chau and Hardwick's orientational "
                 "and translational tetrahedral order over the four nearest neighbours, no unit), per cell "
                 "\"sg_grid\", \"sk_grid\" and \"counts\", the cell centres \"x\", \"y\" and \"z\" and "
                 "\"bounds\" (Å times `length_scale`).",
         .options = {{"axis", "\"x\", \"y\" or \"z\""},
                     {"bin", "slab width"},
                     {"tblock", "frames per block"},
                     {"sgang1", "angle group 1"},
                     {"sgang2", "angle group 2"}},
         .returns = R"~(["dict", {"sg_mean": ["float", null], "sk_mean": ["float", null], "sg_grid": )~"
                    R"~(["float32", "(nx, ny, nz)"], "sk_grid": ["float32", "(nx, ny, nz)"], "counts": )~"
                    R"~(["uint64", "(nx, ny, nz)"], "x": ["float32", "(nx,)"], "y": ["float32", "(ny,)"], )~"
                    R"~("z": ["float32", "(nz,)"], "bounds": ["float32", "(3, 2)"], "n_frames": ["int", )~"
                    R"~("frames"]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"axis", Text, "\"z\""> axis, Arg<"bin", Real, "1.0"> bin,
           Arg<"tblock", Count, "1"> tblock, Arg<"sgang1", OptReal, "None"> sgang1,
           Arg<"sgang2", OptReal, "None"> sgang2, Arg<"length_scale", OptReal, "None"> length_scale) {
            // The default cell here is 1 Å, four times the 0.25 Å slab of the two profile plans.
            // The grid is three-dimensional, so halving the bin makes eight times as many cells
            // and leaves each with about an eighth of the counts.
            pa::HydrationOrderOptions o;
            o.axis = parse_axis(axis.v);
            o.bin = bin.v;
            // Counts frames; the default of 1 makes each frame a block of its own.
            o.tblock = static_cast<std::size_t>(tblock.v);
            // Both angle groups stay optional all the way into the plan. Unlike `length_scale`
            // below, None is not replaced by a number here, so the plan can tell an omitted value
            // from a given one.
            o.sgang1 = sgang1.v;
            o.sgang2 = sgang2.v;
            o.length_scale = length_scale.v.value_or(1.0);
            return pa::HydrationOrderPlan(std::move(selection.v), o);
        },
        DictOutput<ex::HydOrderOutput, hydration_order_to_py>{});
}

// Both plans look at solvent molecules within a window of distances around a solute and share the
// names of the solute, atom, radius and scale arguments. Their default windows differ: 5 Å for the
// orientation and 3.2 Å for the polarisation.
void register_solvent_shell_classes(nb::module_& m) {
    define_plan<"PySolventOrientationPlan", with_frames>(
        m,
        {.what = "Solvent orientation distribution around a solute, as a dictionary. Lengths in Å times "
                 "`length_scale`. The two distributions are probability densities over the pairs in the window "
                 "(`r_min` to `r_max`): `cos_theta1_distribution` is count / (`window_count` × bin width) over "
                 "cos θ1 in [-1, 1], so it integrates to 1 and an isotropic solvent reads 0.5, where `gmx "
                 "sorient` scales its cos θ1 distribution (sori.xvg) to integrate to 2 (isotropic 1): multiply "
                 "by 2 for its number; `abs_cos_theta2_distribution` is the density of |cos θ2| over [0, 1], "
                 "integrating to 1 (isotropic 1).",
         .options = {{"r_min", "inner radius of the window (Å)"},
                     {"r_max", "outer radius of the window (Å); the default 5 Å holds the first hydration shell"},
                     {"cbin", "cosine bin"},
                     {"rbin", "radial bin (Å)"},
                     {"use_com", "measure from the solute's centre of mass instead of every solute atom"},
                     {"r_profile_max", "extent of the radial profile (Å); by default 0.495 x the smallest box "
                                       "edge, or 10 x `r_max` without a box"},
                     {"length_scale", "factor on coordinates and lengths (0.1 works in nanometres; then give "
                                      "the radii in nm)"},
                     {"solute_selection", "the solute around which distances are measured"},
                     {"atom1_indices", "first atom of each solvent molecule (the distance and vector origin)"},
                     {"atom2_indices", "second atom of each solvent molecule"},
                     {"atom3_indices", "third atom of each solvent molecule"},
                     {"use_vector23", "take the second angle with the vector from atom 2 to atom 3 instead of "
                                      "the normal of the molecule's plane"}},
         .returns = R"~(["dict", {"cos_theta1": ["float32", "(cosines,)"], "cos_theta1_distribution": )~"
                    R"~(["float32", "(cosines,)"], "abs_cos_theta2": ["float32", "(half_cosines,)"], )~"
                    R"~("abs_cos_theta2_distribution": ["float32", "(half_cosines,)"], "r": ["float32", )~"
                    R"~("(radii,)"], "mean_cos_theta1": ["float32", "(radii,)"], "mean_p2_theta2": )~"
                    R"~(["float32", "(radii,)"], "cumulative_r": ["float32", "(radii,)"], "count_density": )~"
                    R"~(["float32", "(radii,)"], "counts": ["uint64", "(radii,)"], "window_count": ["int", )~"
                    R"~(null], "average_shell_size": ["float", null], "r_window": ["float32", "(2,)"]}])~"},
        [](Arg<"solute_selection", Sel> solute, Arg<"atom1_indices", IndexList> a1, Arg<"atom2_indices", IndexList> a2,
           Arg<"atom3_indices", IndexList> a3, Arg<"r_min", Real, "0.0"> r_min, Arg<"r_max", Real, "5.0"> r_max,
           Arg<"cbin", Real, "0.02"> cbin, Arg<"rbin", Real, "0.2"> rbin, Arg<"use_com", Flag, "False"> use_com,
           Arg<"use_vector23", Flag, "False"> use_vector23, Arg<"r_profile_max", OptReal, "None"> r_profile_max,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // All settings of the orientation plan travel in this options record, whereas the
            // polarisation plan below takes some in its constructor and the rest as fields.
            pa::SolventOrientationOptions o;
            o.r_min = r_min.v;
            o.r_max = r_max.v;
            // A width of 0.02 splits the range of cos θ1, from -1 to 1, into 100 bins and that of
            // |cos θ2|, from 0 to 1, into 50, hence the two lengths in `.returns`. For 1000
            // isotropic pairs each of the 100 bins holds about 10, and 10 / (1000 x 0.02) is the
            // 0.5 quoted in the class text.
            o.cbin = cbin.v;
            o.rbin = rbin.v;
            o.use_com = use_com.v;
            // Changes only what the second angle is measured against; θ1 does not depend on it.
            // The third atom is needed either way, for the vector or for the plane's normal.
            o.use_vector23 = use_vector23.v;
            // Passed on as an optional because the default depends on the box, which is not known
            // when the plan is built. With a smallest edge of 60 Å the profile reaches 0.495 x 60
            // = 29.7 Å; without a box and with `r_max` 5 it reaches 50 Å.
            o.r_profile_max = r_profile_max.v;
            // The radii and bins above are not rescaled to match. With a factor of 0.1 the default
            // `r_max` still reads 5, now in nanometres, so a caller who wants 5 Å has to pass 0.5.
            o.length_scale = length_scale.v.value_or(1.0);
            // The three atom lists share one type, so their order is not checked by the compiler.
            // The first atom is the one distances are measured to and the origin of the vectors.
            return pa::SolventOrientationPlan(std::move(solute.v), std::move(a1.v), std::move(a2.v), std::move(a3.v), o);
        },
        DictOutput<ex::SOrientOutput, solvent_orientation_to_py>{});
    define_plan<"PySolventPolarizationPlan", with_frames>(
        m,
        {.what = "Solvent polarisation around a solute, as a dictionary; dipoles in debye (whatever "
                 "`length_scale`), from the charges of each molecule's atoms: give four-site waters as "
                 "`molecule_atoms` and `molecule_offsets`. Lengths in Å times `length_scale`.",
         .options = {{"charges", "per-atom charges"},
                     {"r_min", "inner radius of the window (Å)"},
                     {"r_max", "outer radius of the window (Å); the default 3.2 Å holds the first hydration "
                               "shell"},
                     {"bin", "radial bin (Å)"},
                     {"use_com", "measure from the solute's centre of mass instead of every solute atom"},
                     {"r_hist_max", "extent of the shell histogram (Å); by default 0.495 x the smallest box "
                                    "edge, or 10 x `r_max` without a box"},
                     {"length_scale", "factor on coordinates and lengths (0.1 works in nanometres; then give "
                                      "the radii in nm)"},
                     {"solute_selection", "the solute around which distances are measured"},
                     {"atom1_indices", "first atom of each solvent molecule"},
                     {"atom2_indices", "second atom of each solvent molecule"},
                     {"atom3_indices", "third atom of each solvent molecule"},
                     {"reference_atom", "position, within each molecule, of the atom whose distance from the "
                                        "solute is binned"},
                     {"direction_atoms", "positions, within each molecule, of the atoms that give its "
                                         "direction (None: the default three)"},
                     {"refdip", "reference dipole moment (debye)"},
                     {"molecule_atoms", "the atoms of every molecule, molecule after molecule (for four-site "
                                        "waters)"},
                     {"molecule_offsets", "where each molecule starts in `molecule_atoms`, with the total last"}},
         .returns = R"~(["dict", {"r": ["float32", "(radii,)"], "cumulative_count": ["float32", "(radii,)"], )~"
                    R"~("shell_count": ["uint64", "(radii,)"], "shell_count_per_frame": ["float32", )~"
                    R"~("(radii,)"], "average_dipole": ["float", null], "average_radial_dipole": ["float", )~"
                    R"~(null], "window_count": ["int", null], "r_window": ["float32", "(2,)"], "dipole_unit": )~"
                    R"~(["str", null]}])~"},
        [](Arg<"solute_selection", Sel> solute, Arg<"atom1_indices", IndexList> a1, Arg<"atom2_indices", IndexList> a2,
           Arg<"atom3_indices", IndexList> a3, Arg<"charges", RealList> charges, Arg<"r_min", Real, "0.0"> r_min,
           Arg<"r_max", Real, "3.2"> r_max, Arg<"bin", Real, "0.1"> bin, Arg<"use_com", Flag, "False"> use_com,
           Arg<"reference_atom", Count, "0"> reference_atom,
           Arg<"direction_atoms", OptCountList, "None"> direction_atoms, Arg<"refdip", Real, "0.0"> refdip,
           Arg<"r_hist_max", OptReal, "None"> r_hist_max, Arg<"length_scale", OptReal, "None"> length_scale,
           Arg<"molecule_atoms", OptCountList, "None"> molecule_atoms,
           Arg<"molecule_offsets", OptCountList, "None"> molecule_offsets) {
            // Stays empty when no direction is given; the default (0, 1, 2) is filled in further
            // down, where explicit molecules are set.
            std::optional<std::array<std::size_t, 3>> direction;
            if (direction_atoms.v) {
                // The length has to be checked before the three elements are read, since indexing
                // past the end of a shorter list is undefined. The check runs even without
                // explicit molecules, so a list of two is refused although the three-atom form
                // would not use it.
                if (direction_atoms.v->size() != 3)
                    throw nb::value_error("direction_atoms must contain exactly 3 local offsets");
                // These are positions within a molecule, not atom indices of the system: (0, 1, 2)
                // means the first three atoms of each molecule.
                direction = std::array<std::size_t, 3>{(*direction_atoms.v)[0], (*direction_atoms.v)[1],
                                                       (*direction_atoms.v)[2]};
            }
            // The window and the bin width go into the constructor, and the other settings are
            // assigned as fields afterwards. `r_min`, `r_max` and `bin` are all plain numbers, so
            // their order matters and a swap would compile.
            pa::SolventPolarizationPlan plan(std::move(solute.v), a1.v, a2.v, a3.v, std::move(charges.v), r_min.v,
                                             r_max.v, bin.v);
            // The fields are set before the molecules are attached, because that step consumes the
            // plan; set here, they hold for both ways out of the lambda.
            plan.use_com = use_com.v;
            // A position within the molecule, so the default 0 bins each molecule by its first
            // atom.
            plan.reference_atom = static_cast<std::size_t>(reference_atom.v);
            plan.refdip = refdip.v;
            // Kept optional for the same reason as the orientation plan's profile extent: its
            // default needs the box.
            plan.r_hist_max = r_hist_max.v;
            plan.length_scale = length_scale.v.value_or(1.0);
            // True when exactly one of the two is given. Neither and both pass; an empty list
            // counts as given, since the test is for None and not for length.
            if (molecule_atoms.v.has_value() != molecule_offsets.v.has_value())
                throw nb::value_error("molecule_atoms and molecule_offsets must be provided together");
            // After the check above, testing one list is enough, and the offsets may be
            // dereferenced inside without a test of their own.
            if (molecule_atoms.v) {
                // The indices arrive as std::size_t and the plan takes 32-bit ones, so they are
                // converted one at a time. The offsets keep their type and are moved as they are.
                std::vector<std::uint32_t> atoms;
                // An index too large for 32 bits is held at the largest value instead of being
                // cut. A plain cast would turn 4294967296 into 0 and so name the first atom of the
                // system.
                for (const std::size_t a : *molecule_atoms.v)
                    atoms.push_back(a > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(a));
                // For two four-site waters stored one after the other, the atoms are eight indices
                // and the offsets are 0, 4, 8: each start, then the total.
                return std::move(plan).with_molecules(std::move(atoms), std::move(*molecule_offsets.v),
                                                      direction.value_or(std::array<std::size_t, 3>{0, 1, 2}));
            }
            // Direction atoms choose atoms within explicit molecules; the three-atom molecules keep (0, 1, 2).
            return plan;
        },
        DictOutput<ex::SpolOutput, solvent_polarization_to_py>{});
}

void register_hydrophobic_defect_class(nb::module_& m) {
    define_plan<"PyHydrophobicDefectPlan", with_frames>(
        m,
        {.what = "Membrane hydrophobic packing defects on a voxel grid, as a dictionary: \"dims\" and "
                 "\"voxel_size\" (Å) of the grid between \"z_bounds\"; per voxel (flat) \"mean\" (the fraction "
                 "of frames in which it was a defect), \"first\", \"last\", \"min\", \"max\" and "
                 "\"max_lifetime\" (the longest run of defect frames); per frame the defect voxel count "
                 "\"frame_counts\", \"frame_area\" (Å²), \"frame_volume\" (Å³), \"frame_cluster_count\" and "
                 "\"frame_largest_cluster\" (voxels). The XY grid is laid out on the first frame's box: a run "
                 "over no frames gives \"dims\" (0, 0, z layers) and empty lists.",
         .options = {{"lipid_selection", "lipid atoms"},
                     {"reference_selection", "membrane reference"},
                     {"voxel_size", "voxel edge"},
                     {"z_bounds", "(zmin, zmax)"},
                     {"probe_radius", "probe radius"},
                     {"defect_radius", "defect radius"},
                     {"grid_mode", "\"voxel_centers\" (each voxel tested at its centre) or \"lattice_nodes\" "
                                   "(at the grid's nodes)"},
                     {"leaflet", "\"both\" (or \"all\"), \"upper\" or \"lower\""},
                     {"midplane_selection", "atoms whose mean height splits the two leaflets"},
                     {"leaflet_bins", "bins per leaflet"}},
         .returns = R"~(["dict", {"dims": ["tuple[int]", "3"], "voxel_size": ["float", null], "z_bounds": )~"
                    R"~(["tuple[float]", "2"], "mean": ["float32", "(voxels,)"], "first": ["uint32", )~"
                    R"~("(voxels,)"], "last": ["uint32", "(voxels,)"], "min": ["uint32", "(voxels,)"], "max": )~"
                    R"~(["uint32", "(voxels,)"], "max_lifetime": ["uint32", "(voxels,)"], "frame_counts": )~"
                    R"~(["uint32", "(frames,)"], "frame_cluster_count": ["uint32", "(frames,)"], )~"
                    R"~("frame_largest_cluster": ["uint32", "(frames,)"], "frame_area": ["float32", )~"
                    R"~("(frames,)"], "frame_volume": ["float32", "(frames,)"]}])~",
         .analysis = "hydrophobic_defects"},
        [](Arg<"lipid_selection", Sel> lipids, Arg<"reference_selection", Sel> references,
           Arg<"voxel_size", Real, "1.0"> voxel_size, Arg<"z_bounds", OptTuple<2>, "None"> z_bounds,
           Arg<"probe_radius", OptReal, "None"> probe_radius, Arg<"defect_radius", OptReal, "None"> defect_radius,
           Arg<"length_scale", OptReal, "None"> length_scale, Arg<"grid_mode", Text, "\"voxel_centers\""> grid_mode,
           Arg<"leaflet", Text, "\"both\""> leaflet, Arg<"midplane_selection", OptSel, "None"> midplane,
           Arg<"leaflet_bins", Count, "1"> leaflet_bins) {
            // As in the plans above, what is not assigned below keeps the engine's default; here
            // that can be `z_bounds`.
            pa::HydrophobicDefectOptions o;
            o.voxel_size = voxel_size.v;
            // None leaves the bounds to the plan. A given tuple has exactly two values, lower
            // bound first, which become the pair the options expect.
            if (z_bounds.v) o.z_bounds = std::pair{(*z_bounds.v)[0], (*z_bounds.v)[1]};
            // The signature shows None for both radii, so the numbers that apply by default are
            // the ones on this line and the next. A change here does not show in the Python
            // signature.
            o.probe_radius = probe_radius.v.value_or(1.4);
            o.defect_radius = defect_radius.v.value_or(7.3);
            o.length_scale = length_scale.v.value_or(1.0);
            // The text is parsed by the engine and the wrapper turns its refusal into a
            // ValueError. Both texts are parsed before the selections are moved into the plan.
            o.grid_mode = parse_text(pa::parse_defect_grid_mode, grid_mode.v);
            o.leaflet = parse_text(pa::parse_defect_leaflet, leaflet.v);
            // The bins are set on the fresh temporary and the result is kept under a name, since
            // the midplane below is optional and may still have to be added.
            pa::HydrophobicDefectPlan plan =
                pa::HydrophobicDefectPlan(std::move(lipids.v), std::move(references.v), o)
                    .with_leaflet_bins(static_cast<std::size_t>(leaflet_bins.v));
            // As with the potential's centre, this consumes the plan and has to return at once;
            // the line below serves the case without a midplane selection.
            if (midplane.v) return std::move(plan).with_midplane_selection(std::move(*midplane.v));
            return plan;
        },
        DictOutput<ex::HydrophobicDefectOutput, defects_to_py>{});
}

}  // namespace quor_py::solvent
