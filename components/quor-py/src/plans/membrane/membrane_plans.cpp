// The membrane, voxel-grid, density-profile and free-volume plan classes: lipid
// leaflets, positions, contacts, areas, order and diffusion as lipid matrices, flip-flop events from
// a leaflet matrix, per-voxel counts and densities, density maps and profiles, and free volumes.
// One declaration per class; the shared pattern is plan_class.hpp.
#include "plans/membrane/membrane_plans.hpp"
#include "plans/solvent/solvent_plans.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "run/array_args.hpp"
#include "core/bindings.hpp"
#include "run/converters.hpp"
#include "run/options.hpp"
#include "run/doc_words.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "core/py_core.hpp"
#include "quor_engine/plans/solvent/bondi_ffv.hpp"
#include "quor_engine/plans/solvent/density_map.hpp"
#include "quor_engine/plans/membrane/lipid.hpp"
#include "quor_engine/plans/solvent/voxel.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace an = quor_engine::plans;
namespace lp = quor_engine::plans::lipid;

namespace quor_py::analysis {
namespace {

using namespace plan_class;

// ---- argument conversions -------------------------------------------------------------------------

// A two-dimensional array of leaflet labels, copied in row-major logical order. Labels are int8;
// an array of another integer or float type (the leaflet classes give float32 "values") is taken
// when every element is a whole number within the int8 range, and refused with ValueError naming
// the first element that is not.
struct Leaflets {
    static std::string py_type() { return "numpy.ndarray[dtype=int8] | numpy.ndarray"; }
    // The labels with their row and column counts; copy_as fills it, row after row.
    lp::LeafletMatrix v;
    Leaflets(nb::handle h, const char* name) {
        // The element types are tried in turn and || stops at the first that fits. A label that is
        // not acceptable throws out of copy_as, so no further type is tried after it. The error
        // below is reached when the object is not a two-dimensional array of one of these types.
        if (copy_as<std::int8_t>(h, name) || copy_as<std::int16_t>(h, name) || copy_as<std::int32_t>(h, name) ||
            copy_as<std::int64_t>(h, name) || copy_as<std::uint8_t>(h, name) || copy_as<std::uint16_t>(h, name) ||
            copy_as<std::uint32_t>(h, name) || copy_as<std::uint64_t>(h, name) || copy_as<float>(h, name) ||
            copy_as<double>(h, name))
            return;
        conversion_error(name, h, "PyArray<i8, Ix2>");
    }

private:
    // Text of a refused element for the error message. Floats go through Python's repr, so the
    // user sees the number as Python prints it; a float32 is widened first, and 0.1 reads as
    // 0.10000000149011612.
    template <class T>
    static std::string element_text(T x) {
        if constexpr (std::is_integral_v<T>)
            return std::to_string(x);
        else
            return nb::cast<std::string>(nb::repr(nb::float_(static_cast<double>(x))));
    }

    // Returns false, with v untouched, when h is not a two-dimensional array of T, and true once
    // every element is copied. An element that is not a valid label raises ValueError.
    template <class T>
    bool copy_as(nb::handle h, const char* name) {
        nb::ndarray<const T, nb::numpy, nb::ndim<2>> a;
        // The last argument turns implicit conversion off. With it on, the first attempt could
        // convert a float array to int8, and 0.5 would lose its fraction before the check below
        // sees it.
        if (!nb::try_cast(h, a, false))
            return false;
        v.rows = a.shape(0);
        v.cols = a.shape(1);
        v.data.clear();
        v.data.reserve(v.rows * v.cols);
        for (std::size_t i = 0; i < v.rows; ++i)
            for (std::size_t j = 0; j < v.cols; ++j) {
                // Strides count elements and may be negative, so transposed, sliced and reversed
                // views are read in their logical order. A 3 x 2 column-major array has strides 1
                // and 3, and element (1, 1) lies at offset 4. The signed casts keep a negative
                // stride from wrapping.
                const T x = a.data()[static_cast<std::int64_t>(i) * a.stride(0) + static_cast<std::int64_t>(j) * a.stride(1)];
                if constexpr (std::is_same_v<T, std::int8_t>) {
                    // An int8 element is in range by its type and needs no check.
                    v.data.push_back(x);
                } else {
                    // Very large 64-bit integers are rounded here, but they stay far outside the
                    // label range, so the test below still decides rightly.
                    const double d = static_cast<double>(x);
                    // NaN fails the trunc comparison because it equals nothing, and infinity
                    // passes that one but fails the range. So 1.0 and -1.0 are taken, while 0.5,
                    // 128 and NaN are refused. The test also keeps the narrowing cast below within
                    // what int8 can hold.
                    const bool label = (std::is_integral_v<T> || std::trunc(d) == d) && d >= -128.0 && d <= 127.0;
                    if (!label)
                        throw nb::value_error(("argument '" + std::string(name) +
                                               "': leaflet labels must be whole numbers from -128 to 127; element (" +
                                               std::to_string(i) + ", " + std::to_string(j) + ") is " + element_text(x))
                                                  .c_str());
                    v.data.push_back(static_cast<std::int8_t>(d));
                }
            }
        return true;
    }
};

// An optional three-dimensional float32 array of per-residue normals, copied in logical order.
struct OptNormals {
    static std::string py_type() { return "numpy.ndarray[dtype=float32] | None"; }
    // The flat data with its three extents. The last extent is kept, not checked here, so that the
    // plan that needs three components can refuse another size with its own message.
    struct Value {
        std::vector<float> data;
        std::size_t residues = 0, frames = 0, last = 0;
    };
    // Empty when Python passed None.
    std::optional<Value> v;
    OptNormals(nb::handle h, const char* name) {
        const auto a = array_args::opt_array_arg<float, 3>(h, name, "PyArray<f32, Ix3>");
        if (!a)
            return;
        Value out;
        out.residues = a->dim(0);
        out.frames = a->dim(1);
        out.last = a->dim(2);
        out.data.reserve(out.residues * out.frames * out.last);
        // Residue runs slowest and component fastest, so normal (i, j, k) lies at (i * frames + j)
        // * last + k. With 10 frames and 3 components, residue 2, frame 4, component 1 is at (20 +
        // 4) * 3 + 1 = 73.
        for (std::size_t i = 0; i < out.residues; ++i)
            for (std::size_t j = 0; j < out.frames; ++j)
                for (std::size_t k = 0; k < out.last; ++k)
                    out.data.push_back(a->at(i, j, k));
        v = std::move(out);
    }
};

// A sequence of signed 32-bit integers (a text is refused).
struct OptResidueIds {
    static std::string py_type() { return "collections.abc.Sequence[int] | None"; }
    // None leaves this empty, while an empty sequence gives a list that is present and has no ids;
    // PyLipidFlipFlopPlan treats the two differently.
    std::optional<std::vector<std::int32_t>> v;
    OptResidueIds(nb::handle h, const char* name) {
        if (h.is_none())
            return;
        std::vector<std::int32_t> out;
        // The ids are read as 64-bit numbers and narrowed after a range check, so 3000000000 is
        // reported as out of range and not wrapped to a negative id.
        for (std::int64_t id : signed_list_arg(h, name)) {
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
                argument_error(name, "value out of range for i32");
            out.push_back(static_cast<std::int32_t>(id));
        }
        // Stored after the whole sequence has been read, so v holds a complete list or nothing.
        v = std::move(out);
    }
};

// Carries the three numbers over in x, y, z order to the vector type that the voxel plans take.
an::Vec3d3 vec3(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// max(value, 0), with NaN giving 0.
double non_negative(double value) { return value > 0.0 ? value : 0.0; }

// Sets the length scale where one was given and hands the plan back, so that a builder can end
// with it. With None the plan keeps the scale it was constructed with. The plan is taken by value:
// callers move a finished plan in and get it back by move. It works for plan types with an
// assignable length_scale member.
template <class P>
P scaled(P plan, const OptReal& length_scale) {
    if (length_scale.v)
        plan.length_scale = *length_scale.v;
    return plan;
}

// ---- result conversions ---------------------------------------------------------------------------

nb::object int_list(const auto& values) {
    // Copies any range of integers into a new Python list, one int for each element, in order.
    nb::list out;
    for (auto v : values)
        out.append(v);
    return out;
}

// {"values": (rows, cols) float32, "residue_ids": [int], "frames": [int], "kind": str}.
nb::dict lipid_matrix_to_py(ex::LipidMatrixOutput&& m) {
    // The values are moved into the array, not copied. The row and column counts, ids, frames and
    // kind are separate members and stay readable after that move.
    nb::object values = shaped_array(std::move(m.values), {m.rows, m.cols}, "failed to build lipid matrix");
    nb::dict d;
    d["values"] = values;
    d["residue_ids"] = int_list(m.residue_ids);
    d["frames"] = int_list(m.frames);
    // The length is passed along, so the text does not depend on a terminating null.
    d["kind"] = nb::str(m.kind.c_str(), m.kind.size());
    return d;
}

// Result converter shared by the lipid plans whose output is one matrix. It takes that kind out of
// the general plan output and needs nothing from the plan object, hence the unnamed first
// parameter. py_result is the Python type of what the call returns and must change with the
// dictionary's form.
struct LipidMatrixResult {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return lipid_matrix_to_py(expect_output<ex::LipidMatrixOutput>(std::move(o)));
    }
};

// {"events": (events, 4) int32, "success": [str], "residue_ids": [int]}.
struct FlipFlopResult {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto f = expect_output<ex::LipidFlipFlopOutput>(std::move(o));
        // The events come flat, four integers each, so 12 numbers make 3 events. The count has to
        // be taken before the next line moves the vector away.
        const std::size_t n = f.events.size() / 4;
        nb::object events = shaped_array(std::move(f.events), {n, std::size_t{4}}, "failed to build flip-flop events");
        nb::dict d;
        d["events"] = events;
        // Texts in the order of the events, so success[i] belongs to row i of the events array.
        nb::list success;
        for (const std::string& s : f.success)
            success.append(nb::str(s.c_str(), s.size()));
        d["success"] = success;
        d["residue_ids"] = int_list(f.residue_ids);
        return d;
    }
};

// Shared by the voxel counts, the two number densities and the free volume, whose plans all give a
// GridOutput; one change to the dictionary reaches all four classes.
struct GridResult {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return grid_to_py(expect_output<ex::GridOutput>(std::move(o)));
    }
};

// The map has its own output kind, with axes and bounds, so it cannot use GridResult.
struct DensityMapResult {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return density_map_to_py(expect_output<ex::DensityMapOutput>(std::move(o)));
    }
};

// The free-volume series with the plan's settings; the seed as the unsigned value of its bits.
struct BondiFfvResult {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        // Unlike the other converters this one reads the plan as well, because the dictionary
        // reports the settings next to the series. They are read back from the plan, not from the
        // Python arguments, so defaults appear with the values that were used.
        auto ts = expect_output<ex::TimeSeries>(std::move(o));
        const an::BondiFfvPlan& plan = self.plan;
        // The helper takes the seed as a signed number, hence the cast; a seed above the signed
        // range becomes negative here.
        nb::dict d = bondi_ffv_to_py(std::move(ts.time), ts.data, ts.rows, ts.cols, plan.ninsert_per_nm3(),
                                     plan.bondi_scale, plan.molar_mass(), plan.probe_radius,
                                     static_cast<std::int64_t>(plan.seed));
        // Puts the unsigned value under "seed" after the helper has built the dictionary. A plan
        // made with seed -1 holds 18446744073709551615, and that is the number reported.
        d["seed"] = plan.seed;
        return d;
    }
};

// ---- option checks --------------------------------------------------------------------------------

an::DensityWeight parse_weight(const std::string& text) {
    // Blanks around the word and its case are ignored, so " Mass " is taken as mass. "number" and
    // "count" are two names for the same weight, and an unknown word raises ValueError.
    const std::string t = trim_lower(text);
    if (t == "number" || t == "count")
        return an::DensityWeight::Number;
    if (t == "mass")
        return an::DensityWeight::Mass;
    if (t == "charge")
        return an::DensityWeight::Charge;
    throw nb::value_error("lineardensity weight must be one of number, mass, charge");
}

// Normalised as in parse_weight. "raw" is another name for "count" and "volume" for "density"; the
// message names just the main two.
an::DensityNorm parse_norm(const std::string& text) {
    const std::string t = trim_lower(text);
    if (t == "count" || t == "raw")
        return an::DensityNorm::Count;
    if (t == "density" || t == "volume")
        return an::DensityNorm::Density;
    throw nb::value_error("lineardensity norm must be one of count, density");
}

// Translates the unit parsed from Python into the engine's own enumeration. There is no default
// case, so a compiler can warn when an enumerator is added; until it gets a case of its own, a new
// one would come out as Count.
an::DensityUnit density_unit(DensityMapUnit unit) {
    switch (unit) {
        case DensityMapUnit::PerVolume: return an::DensityUnit::NumberDensity;
        case DensityMapUnit::PerArea: return an::DensityUnit::AreaDensity;
        case DensityMapUnit::Count: break;
    }
    return an::DensityUnit::Count;
}

// ---- classes --------------------------------------------------------------------------------------

template <class P>
auto contact_plan() {
    // Returns the builder that define_plan calls with the Python arguments. Each parameter type
    // carries the argument's name, its conversion and, where there is one, its default as Python
    // source text, which is why numbers and None stand in quotes. The neighbour, matrix and
    // largest-cluster plans share it, so their signatures cannot drift apart.
    return [](Arg<"selection", Sel> selection, Arg<"cutoff", Real, "10.0"> cutoff,
              Arg<"length_scale", OptReal, "None"> length_scale) {
        // P must be constructible from a selection and a cutoff, in that order.
        return scaled(P(std::move(selection.v), cutoff.v), length_scale);
    };
}

// Builder shared by PyCountInVoxelPlan, PyDensityPlan and PyVolmapPlan, which differ in the engine
// plan P alone. The selections, voxel edges and region size have no default and must be given;
// shift and length_scale may be left out.
template <class P>
auto voxel_plan() {
    return [](Arg<"selection", Sel> selection, Arg<"center_selection", Sel> center, Arg<"box_unit", Tuple<3>> box_unit,
              Arg<"region_size", Tuple<3>> region_size, Arg<"shift", OptTuple<3>, "None"> shift,
              Arg<"length_scale", OptReal, "None"> length_scale) {
        // The two vectors have the same type, so the compiler would not notice them swapped: voxel
        // edges first, region size second.
        P plan(std::move(selection.v), std::move(center.v), vec3(box_unit.v), vec3(region_size.v));
        // Shift and length scale live in a WaterCountPlan, which is either P itself or the part
        // that P exposes through counts(). The written reference return type matters: without it
        // the lambda would return a copy, and the settings below would never reach the plan. if
        // constexpr keeps counts() from being required of WaterCountPlan.
        auto& counts = [&]() -> an::WaterCountPlan& {
            if constexpr (std::is_same_v<P, an::WaterCountPlan>)
                return plan;
            else
                return plan.counts();
        }();
        // None leaves the plan's own shift in place; likewise for the length scale below.
        if (shift.v)
            counts.shift = vec3(*shift.v);
        if (length_scale.v)
            counts.length_scale = *length_scale.v;
        // The settings were written through a reference into this object, so it carries them when
        // it is returned.
        return plan;
    };
}

// Every class below is declared in the same way: the Python name, the texts for its documentation,
// a builder that turns converted arguments into an engine plan, and a converter for the output.
// The names under `options` must match the argument names of the builder. Setters such as
// with_bins and with_midplane are called on a moved plan and return it, so their result has to be
// assigned or returned.
void register_lipid_classes(nb::module_& m) {
    define_plan<"PyLipidLeafletPlan", with_frames>(
        m,
        {.what = "Leaflet of each lipid per frame: values (residues x frames, float32: 1 upper, -1 lower, 0 "
                 "unassigned), residue_ids, frames. Each lipid is made whole first, and heights are taken in "
                 "the cell shifted along z so that the membrane's centre (the circular mean of its atoms' z) "
                 "lies in the middle: a bilayer split across the z faces reads as one. The values go as they "
                 "are to the classes that take `leaflets` (PyLipidAreaPlan, PyLipidFlipFlopPlan, "
                 "PyLipidMembraneThicknessPlan, PyLipidRegistrationPlan).",
         .options = {{"midplane_selection", "lipids near the midplane"},
                     {"midplane_cutoff", "midplane distance"},
                     {"bins", "lateral bins"}},
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_leaflets"},
        [](Arg<"selection", Sel> selection, Arg<"midplane_selection", OptSel, "None"> midplane,
           Arg<"midplane_cutoff", Real, "0.0"> midplane_cutoff, Arg<"bins", Count, "1"> bins,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // Braces of settings start from the selection and bins, which always have a value; the
            // optional parts follow.
            lp::LipidLeafletPlan plan =
                lp::LipidLeafletPlan(std::move(selection.v)).with_bins(static_cast<std::size_t>(bins.v));
            // The cutoff goes in together with the midplane selection, so a midplane_cutoff given
            // alone has no effect.
            if (midplane.v)
                plan = std::move(plan).with_midplane(std::move(*midplane.v), midplane_cutoff.v);
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidCurvedLeafletPlan", with_frames>(
        m,
        {.what = "Leaflets of curved membranes by graph connectivity, same layout as PyLipidLeafletPlan. Each "
                 "lipid is made whole first, and heights are taken with the membrane's centre along z (the "
                 "circular mean of the two largest clusters' heights, each weighing alike; of every lipid's "
                 "with one cluster) moved to the middle of the box, about whose centre radii are taken: a "
                 "bilayer split across the z faces reads as one. Residues of `midplane_selection` are left out "
                 "of the clusters and, with `midplane_cutoff` above 0, classified by the nearest distance from "
                 "their selected atoms to the atoms of the two largest clusters (smaller clusters attached "
                 "later do not count): within the cut-off of one leaflet only gives that leaflet, of both or "
                 "of neither gives 0, the rule lipyphilic's AssignCurvedLeaflets states. lipyphilic's runs do "
                 "not always follow it (on MDAnalysisTests' Martini DPPC/CHOL bilayer, heads `name PO4 ROH`, "
                 "sterol `ROH`, 12 Å for both cut-offs, it puts 3 sterols in the midplane where this plan puts "
                 "2: the third lies 5.9 Å from the lower leaflet's heads and 30 Å from the upper one's), so "
                 "the counts can differ.",
         .options = {{"cutoff", "neighbour distance"},
                     {"midplane_selection", "lipids near the midplane"},
                     {"midplane_cutoff", "midplane distance"}},
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_curved_leaflets"},
        [](Arg<"selection", Sel> selection, Arg<"cutoff", Real, "15.0"> cutoff,
           Arg<"midplane_selection", OptSel, "None"> midplane, Arg<"midplane_cutoff", Real, "0.0"> midplane_cutoff,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The neighbour cutoff belongs to the constructor here, since the clusters cannot be
            // formed without it; 15.0 applies when none is given.
            lp::LipidCurvedLeafletPlan plan(std::move(selection.v), cutoff.v);
            // As in PyLipidLeafletPlan, midplane_cutoff is passed on just when a midplane
            // selection is there.
            if (midplane.v)
                plan = std::move(plan).with_midplane(std::move(*midplane.v), midplane_cutoff.v);
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidZPositionPlan", with_frames>(
        m,
        {.what = "Height (Å times `length_scale`) of each lipid relative to the membrane centre per frame: "
                 "values (residues x frames). Each lipid is made whole first, and heights are taken in the "
                 "cell shifted along z so that the membrane's centre (the circular mean of its atoms' z) lies "
                 "in the middle: a bilayer split across the z faces reads as one. Lipids split by the x or y "
                 "edges are whole, each counted in the grid cell of its own centre.",
         .options = {{"membrane_selection", "membrane atoms"},
                     {"height_selection", "atoms whose height is measured"},
                     {"bins", "lateral bins"}},
         .returns = words::lipid_result_form("(residues(height_selection), frames)", "residues(height_selection)"),
         .analysis = "lipid_z_positions"},
        [](Arg<"membrane_selection", Sel> membrane, Arg<"height_selection", Sel> height, Arg<"bins", Count, "1"> bins,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The membrane selection, which gives the reference height, comes first and the
            // measured atoms second. Both have the same type, so a swap would compile and would
            // give the rows to the wrong residues: the rows follow height_selection.
            return scaled(lp::LipidZPositionPlan(std::move(membrane.v), std::move(height.v))
                              .with_bins(static_cast<std::size_t>(bins.v)),
                          length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidZThicknessPlan", with_frames>(
        m,
        {.what = "Extent along z (Å times `length_scale`) of each lipid per frame: values (residues x frames), "
                 "each lipid made whole first.",
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_z_thickness"},
        [](Arg<"selection", Sel> selection, Arg<"length_scale", OptReal, "None"> length_scale) {
            // No options beyond the selection, so the plan goes straight from its constructor to
            // the length scale.
            return scaled(lp::LipidZThicknessPlan(std::move(selection.v)), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidZAnglePlan", with_frames>(
        m,
        {.what = "Angle between an atom_a-atom_b vector of each lipid and z per frame (degrees, radians "
                 "without `degrees`): values (residues x frames). The vector is taken at its nearest image in "
                 "x and y, and in z in the cell centred on the membrane (as PyLipidLeafletPlan reads heights).",
         .options = {{"atom_a", "first atom per lipid"},
                     {"atom_b", "second atom per lipid"},
                     {"degrees", "degrees"}},
         .returns = words::lipid_result_form("(residues(atom_a), frames)", "residues(atom_a)"),
         .analysis = "lipid_z_angles"},
        [](Arg<"atom_a", Sel> a, Arg<"atom_b", Sel> b, Arg<"degrees", Flag, "True"> degrees,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The order of the atoms gives the vector its direction: exchanging atom_a and atom_b
            // turns an angle of 30 degrees into 150. The rows of the result follow the residues of
            // atom_a.
            return scaled(lp::LipidZAnglePlan(std::move(a.v), std::move(b.v), degrees.v), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidAreaPlan", with_frames>(
        m,
        {.what = "Area per lipid from a 2-D Voronoi tessellation of each leaflet per frame (Å²).",
         .options = {{"leaflets", "leaflet labels (residues x frames): PyLipidLeafletPlan's values as they "
                                  "come, or any integer or float array of whole numbers from -128 to 127 "
                                  "(ValueError otherwise)"}},
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_area"},
        [](Arg<"selection", Sel> selection, Arg<"leaflets", Leaflets> leaflets,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The labels were checked and copied to int8 when the argument was converted, so the
            // plan owns its matrix, and later changes to the caller's array do not reach it. A
            // labelling that changed needs a new plan.
            return scaled(lp::LipidAreaPlan(std::move(selection.v), std::move(leaflets.v)), length_scale);
        },
        LipidMatrixResult{});
    // Works from the labels alone and takes no atom selection, which is why the residue ids have
    // to come in as an argument. The `returns` text is split over two raw string literals that the
    // compiler joins, so the break within the entry list adds no character.
    define_plan<"PyLipidFlipFlopPlan", without_frames>(
        m,
        {.what = "Flip-flop events from leaflet assignments: events (n x 4), success, residue_ids.",
         .options = {{"leaflets", "leaflet labels (lipids x frames): PyLipidLeafletPlan's values as they come, "
                                  "or any integer or float array of whole numbers from -128 to 127 (ValueError "
                                  "otherwise)"},
                     {"residue_ids", "residue ids of the rows"},
                     {"frame_cutoff", "frames a new leaflet must hold"}},
         .returns = R"~(["dict", {"events": ["int32", "(events, 4)"], "success": ["list[str]", "events"], )~"
                    R"~("residue_ids": ["list[int]", "n(leaflets)"]}])~",
         .analysis = "lipid_flip_flop"},
        [](Arg<"leaflets", Leaflets> leaflets, Arg<"residue_ids", OptResidueIds, "None"> residue_ids,
           Arg<"frame_cutoff", Count, "1"> frame_cutoff) {
            // A reference, so the moves below take the data out of the argument instead of copying
            // it.
            lp::LeafletMatrix& l = leaflets.v;
            std::vector<std::int32_t> ids;
            if (residue_ids.v) {
                // One id is needed for each row. An empty sequence counts as given and so is
                // refused unless the matrix has no rows; None takes the branch below.
                if (residue_ids.v->size() != l.rows)
                    throw nb::value_error("residue_ids length must match leaflets rows");
                ids = std::move(*residue_ids.v);
            } else {
                // Without ids the rows are numbered from 0, so a matrix of 3 lipids gets the ids
                // 0, 1 and 2.
                for (std::size_t r = 0; r < l.rows; ++r)
                    ids.push_back(static_cast<std::int32_t>(r));
            }
            // A cutoff of 0 is read as 1, so a new leaflet has to hold for at least one frame.
            const std::size_t cutoff = frame_cutoff.v == 0 ? 1 : static_cast<std::size_t>(frame_cutoff.v);
            // Moving l.data leaves l.rows and l.cols as they were, so it does not matter in which
            // order the arguments are evaluated.
            return lp::LipidFlipFlopPlan(std::move(l.data), l.rows, l.cols, std::move(ids), cutoff);
        },
        FlipFlopResult{});
    // Uses the shared contact builder, with 10.0 as the default cutoff; so do the adjacency matrix
    // and the largest cluster below. Runs with equal arguments therefore rest on the same
    // selection and distance.
    define_plan<"PyLipidNeighbourPlan", with_frames>(
        m,
        {.what = "Neighbour count of each lipid within `cutoff` per frame: values (residues x frames).",
         .options = {{"cutoff", "neighbour distance"}},
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_neighbours"},
        contact_plan<lp::LipidNeighbourPlan>(), LipidMatrixResult{});
    // The result grows with the square of the number of lipids: 500 lipids over 1000 frames give
    // 250,000 rows and 250 million float32 values, about 1 GB. One column reshaped to (residues,
    // residues) is the matrix of one frame, and the residue ids name both of its sides.
    define_plan<"PyLipidNeighbourMatrixPlan", with_frames>(
        m,
        {.what = "Lipid adjacency matrices per frame: values (residues² x frames), column f the flat residues "
                 "x residues matrix of frame f (1 for neighbours within `cutoff`).",
         .options = {{"cutoff", "neighbour distance"}},
         .returns = words::lipid_result_form("(residues(selection) ** 2, frames)", "residues(selection)"),
         .analysis = "lipid_neighbour_matrix"},
        contact_plan<lp::LipidNeighbourMatrixPlan>(), LipidMatrixResult{});
    // One row for the whole selection, so the row does not stand for a lipid as it does in the
    // other contact classes.
    define_plan<"PyLipidLargestClusterPlan", with_frames>(
        m,
        {.what = "Size (lipids) of the largest neighbour-connected lipid cluster per frame: values (1 x "
                 "frames).",
         .options = {{"cutoff", "neighbour distance"}},
         .returns = words::lipid_result_form("(1, frames)", "1"),
         .analysis = "lipid_largest_cluster"},
        contact_plan<lp::LipidLargestClusterPlan>(), LipidMatrixResult{});
    define_plan<"PyLipidMembraneThicknessPlan", with_frames>(
        m,
        {.what = "Local membrane thickness from the two leaflets per frame (Å times `length_scale`): values (1 "
                 "x frames). The box's xy face is cut into `bins` x `bins` equal cells from the origin (cell "
                 "ix * bins + iy, positions wrapped into the box); every selected atom of a lipid with leaflet "
                 "+1 or -1 counts in the cell it falls in; a cell's thickness is the mean height of its upper "
                 "atoms less that of its lower atoms, and the value is the mean over the cells that hold atoms "
                 "of both leaflets. A cell without atoms of one leaflet is left out of the mean (lipyphilic's "
                 "MembThickness gives NaN for the frame as soon as one cell is empty, at 200 bins say); NaN "
                 "only when no cell holds both. Lipids are made whole and heights taken about the membrane's "
                 "centre as in PyLipidLeafletPlan.",
         .options = {{"leaflets", "leaflet labels (residues x frames): PyLipidLeafletPlan's values as they "
                                  "come, or any integer or float array of whole numbers from -128 to 127 "
                                  "(ValueError otherwise)"},
                     {"bins", "lateral bins"}},
         .returns = words::lipid_result_form("(1, frames)", "1"),
         .analysis = "lipid_membrane_thickness"},
        [](Arg<"selection", Sel> selection, Arg<"leaflets", Leaflets> leaflets, Arg<"bins", Count, "1"> bins,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The bins apply to both lateral directions, so the number of cells grows with their
            // square: 10 bins make 100 cells. More bins leave fewer atoms in each cell and so more
            // cells that lack one leaflet. The default of 1 takes the whole face as one cell.
            return scaled(lp::LipidMembraneThicknessPlan(std::move(selection.v), std::move(leaflets.v))
                              .with_bins(static_cast<std::size_t>(bins.v)),
                          length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidRegistrationPlan", with_frames>(
        m,
        {.what = "Registration between the leaflets on an xy grid per frame: the Pearson correlation of the "
                 "two leaflets' counts over `bins` x `bins` cells that tile the box, each lipid counted once "
                 "at the centroid of its selected atoms, the lipid made whole across the box edges first, the "
                 "grids smoothed periodically with the box. lipyphilic's `Registration` counts every selected "
                 "atom and tiles [0, ceil(box x)) on both axes instead, and cuts its kernel at 4 widths where "
                 "this plan cuts at 3. On a bilayer without domains the correlation is weak and that shift of "
                 "the cell edges alone can turn its sign (MDAnalysisTests' Martini DPPC/CHOL, DPPC PO4, 10 "
                 "bins, width 2 of lipyphilic's cells, 23 Å: lipyphilic 0.258, this plan -0.253 on the box and "
                 "0.258 on lipyphilic's grid). To reproduce lipyphilic, run on a trajectory whose box is "
                 "square with side ceil(box x) and give the width in Å as below.",
         .options = {{"upper_selection", "upper-leaflet atoms"},
                     {"lower_selection", "lower-leaflet atoms"},
                     {"leaflets", "leaflet labels (residues x frames): PyLipidLeafletPlan's values as they "
                                  "come, or any integer or float array of whole numbers from -128 to 127 "
                                  "(ValueError otherwise)"},
                     {"bins", "grid bins"},
                     {"gaussian_sd", "width of the Gaussian smoothing in Å (after `length_scale`), not in grid "
                                     "cells; 0 leaves the grids unsmoothed. lipyphilic's `gaussian_sd` counts "
                                     "its own cells, ceil(box x) / `n_bins` wide (1 Å with its default "
                                     "`n_bins`, ceil(box x)): the same width here is that count times ceil(box "
                                     "x) / `n_bins`"}},
         .returns = words::lipid_result_form("(1, frames)", "1"),
         .analysis = "lipid_registration"},
        [](Arg<"upper_selection", Sel> upper, Arg<"lower_selection", Sel> lower, Arg<"leaflets", Leaflets> leaflets,
           Arg<"bins", Count, "1"> bins, Arg<"gaussian_sd", Real, "0.0"> gaussian_sd,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // A negative or NaN width becomes 0, which means no smoothing, so such a value raises
            // no error. The upper selection comes before the lower one, and both have the same
            // type, so the compiler would not catch a swap. With the default of one bin there is a
            // single cell and nothing to correlate across; a useful run sets `bins`.
            return scaled(lp::LipidRegistrationPlan(std::move(upper.v), std::move(lower.v), std::move(leaflets.v),
                                                    non_negative(gaussian_sd.v))
                              .with_bins(static_cast<std::size_t>(bins.v)),
                          length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidMsdPlan", with_frames>(
        m,
        {.what = "Lateral (x-y) mean-square displacement of each lipid's centroid (Å² times `length_scale`²) "
                 "against the lag: values (residues x lags, lags 0 to frames - 1 in frames; \"frames\" lists "
                 "the lags). Each lipid is made whole in every frame and its centre (the plain mean of its "
                 "selected atoms) followed in time as `unwrap` says, as are the `com_removal_selection` atoms. "
                 "With \"nojump\" (and \"auto\" on a trajectory stored wrapped) they are followed across the "
                 "periodic faces as MDAnalysis's NoJump follows positions, also under a box that changes "
                 "(pressure coupling): in each frame's own cell (any shape), by whole cell vectors, to within "
                 "half a cell of the last unwrapped centre (without a box, as read). So with \"nojump\" the MSD does not "
                 "depend on which image later frames store, and equals MDAnalysis's NoJump followed by the "
                 "same centres (lipyphilic's MSD takes centres of mass). A trajectory that its writer unwrapped "
                 "(`trjconv -pbc nojump`, MDAnalysis's NoJump) is read as it is stored: \"auto\" recognises "
                 "one by a frame whose centres spread over more than one and a half cell lengths and then "
                 "takes every frame of the run as read, the frames before that one too, so a lipid that moved "
                 "more than half a cell between kept frames of a thinned trajectory keeps its step, as "
                 "lipyphilic reads it.",
         .options = {{"com_removal_selection", "atoms whose centre motion is removed"},
                     {"unwrap", words::kTimeUnwrap}},
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_msd"},
        [](Arg<"selection", Sel> selection, Arg<"com_removal_selection", OptSel, "None"> com_removal,
           Arg<"length_scale", OptReal, "None"> length_scale, Arg<"unwrap", Text, "\"auto\""> unwrap) {
            lp::LipidMsdPlan plan(std::move(selection.v));
            // The word is turned into the plan's own setting here, while the plan is being built,
            // so the engine never handles the text.
            plan.unwrap = parse_time_unwrap(unwrap.v);
            // Without this selection no centre motion is taken out, and a drift of the whole
            // membrane stays in every lipid's displacement.
            if (com_removal.v)
                plan = std::move(plan).with_com_removal(std::move(*com_removal.v));
            // The scale acts on lengths and the result is a squared length: 0.1 turns Å² into nm²,
            // a factor of 0.01.
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidSccPlan", with_frames>(
        m,
        {.what = "Tail order parameter S_CC per lipid and frame (one value per lipid: the mean over the bonds "
                 "of its chain). Within each lipid the selected atoms, in index order, form one bond chain, so "
                 "select one tail (say `resname DPPC and name C1A C2A C3A C4A` in a Martini bilayer, and a "
                 "second run for the B tail): a selection holding both tails joins the end of one tail to the "
                 "start of the other and averages that bond in.",
         .options = {{"normals", "float32 normals (residues x frames x 3)"}},
         .returns = words::lipid_result_form("(residues(selection), frames)", "residues(selection)"),
         .analysis = "lipid_scc"},
        [](Arg<"selection", Sel> selection, Arg<"normals", OptNormals, "None"> normals,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // Starts without normals; the block below adds them when the argument was given.
            lp::LipidSccPlan plan(std::move(selection.v));
            if (normals.v) {
                // OptNormals takes any last extent, so the three components are checked here,
                // before the data reach the plan.
                if (normals.v->last != 3)
                    throw nb::value_error("normals must have shape (n_residues, n_frames, 3)");
                // The plan is given residues and frames but no component count, because 3 is
                // settled by the check above. The extents are members of their own and stay valid
                // while the data are moved. Normals are expected residue by residue, then frame by
                // frame, which is the order OptNormals copies them in.
                plan = std::move(plan).with_normals(std::move(normals.v->data), normals.v->residues,
                                                    normals.v->frames);
            }
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
}

// Registers the classes that work on voxels, cells or slices and the free-volume ones. The three
// voxel classes share one builder, and with PyFreeVolumePlan they share GridResult, so a change to
// either helper reaches several Python classes at once.
void register_volume_classes(nb::module_& m) {
    define_plan<"PyCountInVoxelPlan", with_frames>(
        m,
        {.what = "Atoms of `selection` counted per voxel of a region, summarised over the run as a dictionary: "
                 "\"dims\" (nx, ny, nz), each ceil(region_size / box_unit) (the voxels that cover the region; "
                 "voxel i of an axis holds i box_unit <= p < (i + 1) box_unit, the edges 0, box_unit, ..., n "
                 "box_unit that numpy's histogramdd takes, which also counts a point exactly on the last "
                 "edge), and per voxel (flat, x fastest: ix + nx (iy + ny iz)) the \"mean\", \"std\", "
                 "\"first\", \"last\", \"min\" and \"max\" over the frames; no per-frame values. The region's "
                 "lower corner is the mean position of `center_selection` minus `shift` (0 by default), so by "
                 "default the centre selection sits at the region's corner: give shift = region_size / 2 to "
                 "centre the region on it.",
         .options = {{"center_selection", words::kCornerCenterSelection},
                     {"shift", words::kCornerShift},
                     {"box_unit", "(ux, uy, uz) voxel edges"},
                     {"region_size", "(sx, sy, sz)"}},
         .returns = words::kVoxelsForm},
        voxel_plan<an::CountInVoxelPlan>(), GridResult{});
    // PyDensityPlan and PyVolmapPlan compute one number density (cpptraj's two names for it); the
    // second is the catalog's volmap.
    const ClassDoc number_density_words{
        .what = "Number density of `selection` per voxel of a region (\"mean\" and \"std\" are counts over "
                "the voxel volume; \"first\", \"last\", \"min\" and \"max\" stay counts), summarised over the "
                "run as a dictionary: \"dims\" (nx, ny, nz), each ceil(region_size / box_unit) (the voxels "
                "that cover the region; voxel i of an axis holds i box_unit <= p < (i + 1) box_unit, the "
                "edges 0, box_unit, ..., n box_unit that numpy's histogramdd takes, which also counts a point "
                "exactly on the last edge), and per voxel (flat, x fastest: ix + nx (iy + ny iz)) the "
                "\"mean\", \"std\", \"first\", \"last\", \"min\" and \"max\" over the frames; no per-frame "
                "values. The region's lower corner is the mean position of `center_selection` minus `shift` "
                "(0 by default), so by default the centre selection sits at the region's corner: give shift = "
                "region_size / 2 to centre the region on it.",
        .options = {{"center_selection", words::kCornerCenterSelection},
                    {"shift", words::kCornerShift},
                    {"box_unit", "(ux, uy, uz) voxel edges"},
                    {"region_size", "(sx, sy, sz)"}},
        .returns = words::kVoxelsForm};
    // A copy of the words that differs in the `analysis` entry alone, so the two classes keep the
    // same text when it is edited above. The original is const and is used unchanged for
    // PyDensityPlan.
    ClassDoc volmap_words = number_density_words;
    volmap_words.analysis = "volmap";
    // The builder is made anew for each engine type, but its arguments and defaults are the same,
    // so a script can change from one class name to the other without touching its call.
    define_plan<"PyDensityPlan", with_frames>(
        m,
        number_density_words,
        voxel_plan<an::DensityPlan>(), GridResult{});
    define_plan<"PyVolmapPlan", with_frames>(
        m,
        volmap_words,
        voxel_plan<an::VolmapPlan>(), GridResult{});
    define_plan<"PyDensityMapPlan", with_frames>(
        m,
        {.what = "2-D density map averaged along one axis, as a dictionary: \"matrix\" (n1 x n2, the first "
                 "plane axis as rows) in the unit \"unit\" names, cell centres \"axis1\" and \"axis2\", "
                 "\"bounds\" and \"bin_width\" in Å times `length_scale`. The plane axes are the other two in "
                 "order (average z: x then y). With an orthorhombic box on the first frame the grid spans the "
                 "box and positions are wrapped; otherwise it spans the selection on the first frame. A run "
                 "over no frames has no grid to place: cells given by `n1` and `n2` keep their number, with "
                 "NaN centres, bounds, widths and densities; a side sized by `bin` has no cells.",
         .options = {{"average", "\"x\", \"y\" or \"z\": the axis averaged over"},
                     {"bin", "target cell size (Å)"},
                     {"n1", "cells along the first plane axis (instead of `bin`)"},
                     {"n2", "cells along the second plane axis"},
                     {"xmin", "atoms below this averaging-axis coordinate are not counted (Å)"},
                     {"xmax", "atoms above it are not counted (Å)"},
                     {"unit", "\"nm-3\": atoms per nm³ (cell area times the box or selection span along the "
                              "averaged axis); \"nm-2\": atoms per nm² of the plane; \"count\": atoms per cell "
                              "and frame"},
                     {"length_scale", "factor on coordinates for the layout (bin, bounds, centres, xmin, "
                                      "xmax): 0.1 lays the map out in nm. The densities stay per nm³ and nm² "
                                      "of the trajectory"}},
         .returns = R"~(["dict", {"axis1": ["float32", "(n1,)"], "axis2": ["float32", "(n2,)"], "matrix": )~"
                    R"~(["float32", "(n1, n2)"], "bounds": ["float32", "(2, 2)"], "bin_width": ["float32", )~"
                    R"~("(2,)"], "unit": ["str", null], "n_frames": ["int", "frames"]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"average", Text, "\"z\""> average, Arg<"bin", Real, "2.5"> bin,
           Arg<"n1", OptCount, "None"> n1, Arg<"n2", OptCount, "None"> n2, Arg<"xmin", OptReal, "None"> xmin,
           Arg<"xmax", OptReal, "None"> xmax, Arg<"unit", Text, "\"nm-3\""> unit,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The options are gathered in one structure, and the plan is made from it at the end.
            an::DensityMapOptions o;
            o.average = parse_axis(average.v);
            // Goes through two enumerations: the text becomes the Python layer's DensityMapUnit,
            // and density_unit turns that into the engine's. A new unit needs an entry at both
            // steps.
            o.unit = density_unit(parse_density_map_unit(unit.v));
            o.bin = bin.v;
            // n1 and n2 are independent: with one of them given, the other side is still sized by
            // `bin`. Left out, the field keeps the value the options start with.
            if (n1.v)
                o.n1 = static_cast<std::size_t>(*n1.v);
            if (n2.v)
                o.n2 = static_cast<std::size_t>(*n2.v);
            // Passed on as optional values, so "no limit" stays distinct from a limit of 0.
            o.xmin = xmin.v;
            o.xmax = xmax.v;
            // The scale sits in the options here and not on the plan, so scaled() is not used;
            // None is written out as 1.0, which leaves coordinates in Å.
            o.length_scale = length_scale.v.value_or(1.0);
            return an::DensityMapPlan(std::move(selection.v), o);
        },
        DensityMapResult{});
    define_plan<"PyLinearDensityPlan", with_frames>(
        m,
        {.what = "Density profile along an axis; returns an (n, 3) array, one row per slice: the slice centre, "
                 "the value `norm` asks for, and the weighted count, each a mean over the frames. With `norm` "
                 "\"count\" the second column equals the third (atoms, mass in amu or charge in e per slice); "
                 "with \"density\" each frame's slice counts are divided by a slice volume (per Å³): `bin` "
                 "times `cross_section_area`, or, without it, `bin` times the frame's own box cross-section. "
                 "Along z a triclinic cell as GROMACS writes it counts as its height c_z (the slices follow "
                 "it, positions wrapped along the cell's third vector) over its a-b face a_x b_y, as `gmx "
                 "density` takes it; along x or y a triclinic cell gives no slab, so the slices span the "
                 "atoms' extent or `range`, with `cross_section_area` for densities. When the slices follow "
                 "the box (no `range`), `bin` in that volume is scaled by L_f/L_0, the frame's box length "
                 "along the axis over the first frame's, so under pressure coupling each slice keeps its share "
                 "of the box. The slices themselves are L_f/n wide, with n = round(L_0/`bin`): with a box "
                 "length that is not a multiple of `bin`, the densities are L_0/(n·`bin`) times N/V (for "
                 "L_0/`bin` = 29.7, 1 % below), and with `range` the divisor is `bin` while the slices are (hi "
                 "− lo)/n wide.",
         .options = {{"axis", "\"x\", \"y\" or \"z\""},
                     {"bin", "slab width"},
                     {"range", "(lo, hi)"},
                     {"weight", "\"number\", \"mass\" or \"charge\""},
                     {"norm", "\"count\" or \"density\""},
                     {"charges", "per-atom charges for weight \"charge\""},
                     {"cross_section_area", "area for density"}},
         .returns = R"~(["float32", "(slices, 3)"])~",
         .analysis = "lineardensity"},
        [](Arg<"selection", Sel> selection, Arg<"axis", Text, "\"z\""> axis, Arg<"bin", Real, "1.0"> bin,
           Arg<"range", OptTuple<2>, "None"> range, Arg<"weight", Text, "\"number\""> weight,
           Arg<"norm", Text, "\"count\""> norm, Arg<"charges", OptRealList, "None"> charges,
           Arg<"cross_section_area", OptReal, "None"> cross_section_area,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // Follows the pattern of PyDensityMapPlan: the words are parsed first, then the
            // numbers are filled in, and the plan is built from the whole.
            an::LinearDensityOptions o;
            o.axis = parse_axis(axis.v);
            // Weight and norm are independent choices: "mass" with "density" gives mass per
            // volume, "number" with "count" plain atoms for each slice.
            o.weight = parse_weight(weight.v);
            o.norm = parse_norm(norm.v);
            o.bin = bin.v;
            // Given as (lo, hi) and handed on in that order. Without it the field stays empty, and
            // the plan finds the extent of the slices itself.
            if (range.v)
                o.range = std::pair((*range.v)[0], (*range.v)[1]);
            // Passed on as an optional, because leaving it out has a meaning of its own: the
            // frame's box cross-section is then used.
            o.cross_section_area = cross_section_area.v;
            o.length_scale = length_scale.v.value_or(1.0);
            an::LinearDensityPlan plan(std::move(selection.v), o);
            // Charges are attached whenever they are given, whatever the weight. with_charges
            // takes the plan over, so it is returned at once. The lambda has no written return
            // type, so both returns must deduce the same plan type.
            if (charges.v)
                return std::move(plan).with_charges(std::move(*charges.v));
            return plan;
        },
        out::matrix);
    // This class is declared with the solvent plans; the call here adds it to the same module,
    // between the density and the free-volume classes.
    solvent::register_potential_class(m);
    // Has its own builder instead of voxel_plan, because the voxel edges and the region size may
    // be left out here and a probe radius is added.
    define_plan<"PyFreeVolumePlan", without_frames>(
        m,
        {.what = "Which voxels of a region are free of the selection's atoms (a voxel is occupied when its "
                 "centre lies within `probe_radius` of an atom, an atom just outside the region included, or "
                 "with probe 0 when an atom lies in it; the region is centred on the centre atoms' mean unless "
                 "`shift` says otherwise), as the voxel dictionary of PyCountInVoxelPlan: \"mean\" is the "
                 "fraction of frames in which the voxel was free, \"std\" its deviation, \"first\", \"last\", "
                 "\"min\" and \"max\" are 0 or 1. The region's centre and its atoms are taken as read: frames "
                 "whose molecules the cell cuts must be made whole first (the guide's recipe, Analyses on "
                 "periodic frames).",
         .options = {{"center_selection", "grid centre"},
                     {"box_unit", "(ux, uy, uz)"},
                     {"region_size", "(sx, sy, sz)"},
                     {"probe_radius", "probe radius"},
                     {"shift", "grid shift"}},
         .returns = words::kVoxelsForm,
         .analysis = "free_volume"},
        [](Arg<"selection", Sel> selection, Arg<"center_selection", Sel> center,
           Arg<"box_unit", OptTuple<3>, "None"> box_unit, Arg<"region_size", OptTuple<3>, "None"> region_size,
           Arg<"probe_radius", OptReal, "None"> probe_radius, Arg<"shift", OptTuple<3>, "None"> shift,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // An empty optional tells the plan that no size was given. Substituting numbers here
            // would hide that from it and would fix a default in two places.
            std::optional<an::Vec3d3> unit, region;
            if (box_unit.v)
                unit = vec3(*box_unit.v);
            if (region_size.v)
                region = vec3(*region_size.v);
            an::FreeVolumePlan plan(std::move(selection.v), std::move(center.v), unit, region);
            // A negative or NaN radius becomes 0, which is the mode where a voxel counts as
            // occupied when an atom lies inside it. None is different: it keeps the radius the
            // plan starts with.
            if (probe_radius.v)
                plan.probe_radius = non_negative(*probe_radius.v);
            // Set after construction, and just when given, so that without it the plan's own
            // placement of the region holds.
            if (shift.v)
                plan.shift = vec3(*shift.v);
            return scaled(std::move(plan), length_scale);
        },
        GridResult{});
    // The `returns` text is one JSON value spread over several raw strings that the compiler joins
    // without a separator. Its keys describe the dictionary that BondiFfvResult returns, so a key
    // added or renamed there has to be changed here too.
    define_plan<"PyBondiFfvPlan", without_frames>(
        m,
        {.what = "Fractional free volume by probe insertion with Bondi radii, per frame, as a dictionary of "
                 "per-frame arrays, each named with its unit (\"total_volume_a3\", \"vdw_volume_nm3\", "
                 "\"fractional_free_volume\" as a fraction, \"fractional_free_volume_percent\", "
                 "\"density_g_cm3\", ...) and the settings used (\"bondi_scale\", \"molar_mass_dalton\", "
                 "\"probe_radius\", \"seed\", ...).",
         .options = {{"bondi_scale", "FFV scale factor"},
                     {"probe_radius", "probe radius"},
                     {"seed", "random seed"},
                     {"ninsert_per_nm3", "insertions per nm³"}},
         .returns = R"~(["dict", {"time": ["float32", "(frames,)"], "total_volume_a3": ["float32", )~"
                    R"~("(frames,)"], "total_volume_nm3": ["float32", "(frames,)"], "vdw_volume_a3": )~"
                    R"~(["float32", "(frames,)"], "vdw_volume_nm3": ["float32", "(frames,)"], )~"
                    R"~("raw_free_volume_a3": ["float32", "(frames,)"], "raw_free_volume_fraction": )~"
                    R"~(["float32", "(frames,)"], "fractional_free_volume": ["float32", "(frames,)"], )~"
                    R"~("density_g_cm3": ["float32", "(frames,)"], "bondi_scale": ["float", null], )~"
                    R"~("molar_mass_dalton": ["float", null], "probe_radius": ["float", null], )~"
                    R"~("ninsert_per_nm3": ["int", null], "seed": ["int", null]}])~",
         .analysis = "bondi_ffv"},
        [](Arg<"selection", Sel> selection, Arg<"bondi_scale", OptReal, "None"> bondi_scale,
           Arg<"probe_radius", OptReal, "None"> probe_radius, Arg<"seed", OptSigned, "None"> seed,
           Arg<"ninsert_per_nm3", OptCount, "None"> ninsert, Arg<"length_scale", OptReal, "None"> length_scale) {
            // The plan starts with its own defaults, and each setting below replaces one of them
            // when it was given. BondiFfvResult later reads the final values from this same plan.
            an::BondiFfvPlan plan(std::move(selection.v));
            if (bondi_scale.v)
                plan.bondi_scale = *bondi_scale.v;
            // Clamped as in PyFreeVolumePlan: -1.4 is taken as 0, not as 1.4.
            if (probe_radius.v)
                plan.probe_radius = non_negative(*probe_radius.v);
            // Python may pass a negative seed. The cast wraps it modulo 2^64, which is well
            // defined, and different seeds stay different: -1 becomes 18446744073709551615.
            if (seed.v)
                plan.seed = static_cast<std::uint64_t>(*seed.v);
            // Set through a method that takes the plan over and returns it, not by assigning a
            // field, so the result must be stored back or the moved-from plan would go on to be
            // used.
            if (ninsert.v)
                plan = std::move(plan).with_ninsert_per_nm3(*ninsert.v);
            return scaled(std::move(plan), length_scale);
        },
        BondiFfvResult{});
}

}  // namespace

// The entry point for this group, outside the unnamed namespace so that other source files can
// call it. The hydrophobic defect class is declared with the solvent plans but is registered with
// the membrane classes. Each class name may be registered once in a module, so the calls here
// should not be repeated elsewhere.
void register_membrane_classes(nb::module_& m) {
    solvent::register_hydrophobic_defect_class(m);
    register_lipid_classes(m);
    register_volume_classes(m);
}

}  // namespace quor_py::analysis
