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
    lp::LeafletMatrix v;
    Leaflets(nb::handle h, const char* name) {
        if (copy_as<std::int8_t>(h, name) || copy_as<std::int16_t>(h, name) || copy_as<std::int32_t>(h, name) ||
            copy_as<std::int64_t>(h, name) || copy_as<std::uint8_t>(h, name) || copy_as<std::uint16_t>(h, name) ||
            copy_as<std::uint32_t>(h, name) || copy_as<std::uint64_t>(h, name) || copy_as<float>(h, name) ||
            copy_as<double>(h, name))
            return;
        conversion_error(name, h, "PyArray<i8, Ix2>");
    }

private:
    template <class T>
    static std::string element_text(T x) {
        if constexpr (std::is_integral_v<T>)
            return std::to_string(x);
        else
            return nb::cast<std::string>(nb::repr(nb::float_(static_cast<double>(x))));
    }

    template <class T>
    bool copy_as(nb::handle h, const char* name) {
        nb::ndarray<const T, nb::numpy, nb::ndim<2>> a;
        if (!nb::try_cast(h, a, false))
            return false;
        v.rows = a.shape(0);
        v.cols = a.shape(1);
        v.data.clear();
        v.data.reserve(v.rows * v.cols);
        for (std::size_t i = 0; i < v.rows; ++i)
            for (std::size_t j = 0; j < v.cols; ++j) {
                const T x = a.data()[static_cast<std::int64_t>(i) * a.stride(0) + static_cast<std::int64_t>(j) * a.stride(1)];
                if constexpr (std::is_same_v<T, std::int8_t>) {
                    v.data.push_back(x);
                } else {
                    const double d = static_cast<double>(x);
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
    struct Value {
        std::vector<float> data;
        std::size_t residues = 0, frames = 0, last = 0;
    };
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
    std::optional<std::vector<std::int32_t>> v;
    OptResidueIds(nb::handle h, const char* name) {
        if (h.is_none())
            return;
        std::vector<std::int32_t> out;
        for (std::int64_t id : signed_list_arg(h, name)) {
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
                argument_error(name, "value out of range for i32");
            out.push_back(static_cast<std::int32_t>(id));
        }
        v = std::move(out);
    }
};

struct OptSigned {
    static std::string py_type() { return "int | None"; }
    std::optional<std::int64_t> v;
    OptSigned(nb::handle h, const char* name) {
        if (!h.is_none())
            v = signed_arg(h, name);
    }
};

an::Vec3d3 vec3(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// max(value, 0), with NaN giving 0.
double non_negative(double value) { return value > 0.0 ? value : 0.0; }

template <class P>
P scaled(P plan, const OptReal& length_scale) {
    if (length_scale.v)
        plan.length_scale = *length_scale.v;
    return plan;
}

// ---- result conversions ---------------------------------------------------------------------------

nb::object int_list(const auto& values) {
    nb::list out;
    for (auto v : values)
        out.append(v);
    return out;
}

// {"values": (rows, cols) float32, "residue_ids": [int], "frames": [int], "kind": str}.
nb::dict lipid_matrix_to_py(ex::LipidMatrixOutput&& m) {
    nb::object values = shaped_array(std::move(m.values), {m.rows, m.cols}, "failed to build lipid matrix");
    nb::dict d;
    d["values"] = values;
    d["residue_ids"] = int_list(m.residue_ids);
    d["frames"] = int_list(m.frames);
    d["kind"] = nb::str(m.kind.c_str(), m.kind.size());
    return d;
}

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
        const std::size_t n = f.events.size() / 4;
        nb::object events = shaped_array(std::move(f.events), {n, std::size_t{4}}, "failed to build flip-flop events");
        nb::dict d;
        d["events"] = events;
        nb::list success;
        for (const std::string& s : f.success)
            success.append(nb::str(s.c_str(), s.size()));
        d["success"] = success;
        d["residue_ids"] = int_list(f.residue_ids);
        return d;
    }
};

struct GridResult {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return grid_to_py(expect_output<ex::GridOutput>(std::move(o)));
    }
};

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
        auto ts = expect_output<ex::TimeSeries>(std::move(o));
        const an::BondiFfvPlan& plan = self.plan;
        nb::dict d = bondi_ffv_to_py(std::move(ts.time), ts.data, ts.rows, ts.cols, plan.ninsert_per_nm3(),
                                     plan.bondi_scale, plan.molar_mass(), plan.probe_radius,
                                     static_cast<std::int64_t>(plan.seed));
        d["seed"] = plan.seed;
        return d;
    }
};

// ---- option checks --------------------------------------------------------------------------------

an::DensityWeight parse_weight(const std::string& text) {
    const std::string t = trim_lower(text);
    if (t == "number" || t == "count")
        return an::DensityWeight::Number;
    if (t == "mass")
        return an::DensityWeight::Mass;
    if (t == "charge")
        return an::DensityWeight::Charge;
    throw nb::value_error("lineardensity weight must be one of number, mass, charge");
}

an::DensityNorm parse_norm(const std::string& text) {
    const std::string t = trim_lower(text);
    if (t == "count" || t == "raw")
        return an::DensityNorm::Count;
    if (t == "density" || t == "volume")
        return an::DensityNorm::Density;
    throw nb::value_error("lineardensity norm must be one of count, density");
}

an::DensityUnit density_unit(DensityMapUnit unit) {
    switch (unit) {
        case DensityMapUnit::PerVolume: return an::DensityUnit::NumberDensity;
        case DensityMapUnit::PerArea: return an::DensityUnit::AreaDensity;
        case DensityMapUnit::Count: break;
    }
    return an::DensityUnit::Count;
}

// ---- classes --------------------------------------------------------------------------------------

constexpr const char* kContactSignature = "(selection, cutoff=10.0, length_scale=None)";
constexpr const char* kVoxelSignature =
    "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)";

template <class P>
auto contact_plan() {
    return [](Sel selection, Real cutoff, OptReal length_scale) {
        return scaled(P(std::move(selection.v), cutoff.v), length_scale);
    };
}

template <class P>
auto voxel_plan() {
    return [](Sel selection, Sel center, Tuple<3> box_unit, Tuple<3> region_size, OptTuple<3> shift,
              OptReal length_scale) {
        P plan(std::move(selection.v), std::move(center.v), vec3(box_unit.v), vec3(region_size.v));
        auto& counts = [&]() -> an::WaterCountPlan& {
            if constexpr (std::is_same_v<P, an::WaterCountPlan>)
                return plan;
            else
                return plan.counts();
        }();
        if (shift.v)
            counts.shift = vec3(*shift.v);
        if (length_scale.v)
            counts.length_scale = *length_scale.v;
        return plan;
    };
}

void register_lipid_classes(nb::module_& m) {
    define_plan<"PyLipidLeafletPlan", with_frames>(
        m, "(selection, midplane_selection=None, midplane_cutoff=0.0, bins=1, length_scale=None)",
        [](Sel selection, OptSel midplane, Real midplane_cutoff, Count bins, OptReal length_scale) {
            lp::LipidLeafletPlan plan =
                lp::LipidLeafletPlan(std::move(selection.v)).with_bins(static_cast<std::size_t>(bins.v));
            if (midplane.v)
                plan = std::move(plan).with_midplane(std::move(*midplane.v), midplane_cutoff.v);
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidCurvedLeafletPlan", with_frames>(
        m, "(selection, cutoff=15.0, midplane_selection=None, midplane_cutoff=0.0, length_scale=None)",
        [](Sel selection, Real cutoff, OptSel midplane, Real midplane_cutoff, OptReal length_scale) {
            lp::LipidCurvedLeafletPlan plan(std::move(selection.v), cutoff.v);
            if (midplane.v)
                plan = std::move(plan).with_midplane(std::move(*midplane.v), midplane_cutoff.v);
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidZPositionPlan", with_frames>(
        m, "(membrane_selection, height_selection, bins=1, length_scale=None)",
        [](Sel membrane, Sel height, Count bins, OptReal length_scale) {
            return scaled(lp::LipidZPositionPlan(std::move(membrane.v), std::move(height.v))
                              .with_bins(static_cast<std::size_t>(bins.v)),
                          length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidZThicknessPlan", with_frames>(
        m, "(selection, length_scale=None)",
        [](Sel selection, OptReal length_scale) {
            return scaled(lp::LipidZThicknessPlan(std::move(selection.v)), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidZAnglePlan", with_frames>(
        m, "(atom_a, atom_b, degrees=True, length_scale=None)",
        [](Sel a, Sel b, Flag degrees, OptReal length_scale) {
            return scaled(lp::LipidZAnglePlan(std::move(a.v), std::move(b.v), degrees.v), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidAreaPlan", with_frames>(
        m, "(selection, leaflets, length_scale=None)",
        [](Sel selection, Leaflets leaflets, OptReal length_scale) {
            return scaled(lp::LipidAreaPlan(std::move(selection.v), std::move(leaflets.v)), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidFlipFlopPlan", without_frames>(
        m, "(leaflets, residue_ids=None, frame_cutoff=1)",
        [](Leaflets leaflets, OptResidueIds residue_ids, Count frame_cutoff) {
            lp::LeafletMatrix& l = leaflets.v;
            std::vector<std::int32_t> ids;
            if (residue_ids.v) {
                if (residue_ids.v->size() != l.rows)
                    throw nb::value_error("residue_ids length must match leaflets rows");
                ids = std::move(*residue_ids.v);
            } else {
                for (std::size_t r = 0; r < l.rows; ++r)
                    ids.push_back(static_cast<std::int32_t>(r));
            }
            const std::size_t cutoff = frame_cutoff.v == 0 ? 1 : static_cast<std::size_t>(frame_cutoff.v);
            return lp::LipidFlipFlopPlan(std::move(l.data), l.rows, l.cols, std::move(ids), cutoff);
        },
        FlipFlopResult{});
    define_plan<"PyLipidNeighbourPlan", with_frames>(m, kContactSignature, contact_plan<lp::LipidNeighbourPlan>(),
                                                     LipidMatrixResult{});
    define_plan<"PyLipidNeighbourMatrixPlan", with_frames>(
        m, kContactSignature, contact_plan<lp::LipidNeighbourMatrixPlan>(), LipidMatrixResult{});
    define_plan<"PyLipidLargestClusterPlan", with_frames>(
        m, kContactSignature, contact_plan<lp::LipidLargestClusterPlan>(), LipidMatrixResult{});
    define_plan<"PyLipidMembraneThicknessPlan", with_frames>(
        m, "(selection, leaflets, bins=1, length_scale=None)",
        [](Sel selection, Leaflets leaflets, Count bins, OptReal length_scale) {
            return scaled(lp::LipidMembraneThicknessPlan(std::move(selection.v), std::move(leaflets.v))
                              .with_bins(static_cast<std::size_t>(bins.v)),
                          length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidRegistrationPlan", with_frames>(
        m, "(upper_selection, lower_selection, leaflets, bins=1, gaussian_sd=0.0, length_scale=None)",
        [](Sel upper, Sel lower, Leaflets leaflets, Count bins, Real gaussian_sd, OptReal length_scale) {
            return scaled(lp::LipidRegistrationPlan(std::move(upper.v), std::move(lower.v), std::move(leaflets.v),
                                                    non_negative(gaussian_sd.v))
                              .with_bins(static_cast<std::size_t>(bins.v)),
                          length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidMsdPlan", with_frames>(
        m, "(selection, com_removal_selection=None, length_scale=None)",
        [](Sel selection, OptSel com_removal, OptReal length_scale) {
            lp::LipidMsdPlan plan(std::move(selection.v));
            if (com_removal.v)
                plan = std::move(plan).with_com_removal(std::move(*com_removal.v));
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
    define_plan<"PyLipidSccPlan", with_frames>(
        m, "(selection, normals=None, length_scale=None)",
        [](Sel selection, OptNormals normals, OptReal length_scale) {
            lp::LipidSccPlan plan(std::move(selection.v));
            if (normals.v) {
                if (normals.v->last != 3)
                    throw nb::value_error("normals must have shape (n_residues, n_frames, 3)");
                plan = std::move(plan).with_normals(std::move(normals.v->data), normals.v->residues,
                                                    normals.v->frames);
            }
            return scaled(std::move(plan), length_scale);
        },
        LipidMatrixResult{});
}

void register_volume_classes(nb::module_& m) {
    define_plan<"PyCountInVoxelPlan", with_frames>(m, kVoxelSignature, voxel_plan<an::CountInVoxelPlan>(),
                                                   GridResult{});
    define_plan<"PyDensityPlan", with_frames>(m, kVoxelSignature, voxel_plan<an::DensityPlan>(), GridResult{});
    define_plan<"PyVolmapPlan", with_frames>(m, kVoxelSignature, voxel_plan<an::VolmapPlan>(), GridResult{});
    define_plan<"PyDensityMapPlan", with_frames>(
        m, "(selection, average=\"z\", bin=2.5, n1=None, n2=None, xmin=None, xmax=None, unit=\"nm-3\", "
           "length_scale=None)",
        [](Sel selection, Text average, Real bin, OptCount n1, OptCount n2, OptReal xmin, OptReal xmax, Text unit,
           OptReal length_scale) {
            an::DensityMapOptions o;
            o.average = parse_axis(average.v);
            o.unit = density_unit(parse_density_map_unit(unit.v));
            o.bin = bin.v;
            if (n1.v)
                o.n1 = static_cast<std::size_t>(*n1.v);
            if (n2.v)
                o.n2 = static_cast<std::size_t>(*n2.v);
            o.xmin = xmin.v;
            o.xmax = xmax.v;
            o.length_scale = length_scale.v.value_or(1.0);
            return an::DensityMapPlan(std::move(selection.v), o);
        },
        DensityMapResult{});
    define_plan<"PyLinearDensityPlan", with_frames>(
        m, "(selection, axis=\"z\", bin=1.0, range=None, weight=\"number\", norm=\"count\", charges=None, "
           "cross_section_area=None, length_scale=None)",
        [](Sel selection, Text axis, Real bin, OptTuple<2> range, Text weight, Text norm, OptRealList charges,
           OptReal cross_section_area, OptReal length_scale) {
            an::LinearDensityOptions o;
            o.axis = parse_axis(axis.v);
            o.weight = parse_weight(weight.v);
            o.norm = parse_norm(norm.v);
            o.bin = bin.v;
            if (range.v)
                o.range = std::pair((*range.v)[0], (*range.v)[1]);
            o.cross_section_area = cross_section_area.v;
            o.length_scale = length_scale.v.value_or(1.0);
            an::LinearDensityPlan plan(std::move(selection.v), o);
            if (charges.v)
                return std::move(plan).with_charges(std::move(*charges.v));
            return plan;
        },
        out::matrix);
    solvent::register_potential_class(m);
    define_plan<"PyFreeVolumePlan", without_frames>(
        m,
        "(selection, center_selection, box_unit=None, region_size=None, probe_radius=None, shift=None, "
        "length_scale=None)",
        [](Sel selection, Sel center, OptTuple<3> box_unit, OptTuple<3> region_size, OptReal probe_radius,
           OptTuple<3> shift, OptReal length_scale) {
            std::optional<an::Vec3d3> unit, region;
            if (box_unit.v)
                unit = vec3(*box_unit.v);
            if (region_size.v)
                region = vec3(*region_size.v);
            an::FreeVolumePlan plan(std::move(selection.v), std::move(center.v), unit, region);
            if (probe_radius.v)
                plan.probe_radius = non_negative(*probe_radius.v);
            if (shift.v)
                plan.shift = vec3(*shift.v);
            return scaled(std::move(plan), length_scale);
        },
        GridResult{});
    define_plan<"PyBondiFfvPlan", without_frames>(
        m, "(selection, bondi_scale=None, probe_radius=None, seed=None, ninsert_per_nm3=None, length_scale=None)",
        [](Sel selection, OptReal bondi_scale, OptReal probe_radius, OptSigned seed, OptCount ninsert,
           OptReal length_scale) {
            an::BondiFfvPlan plan(std::move(selection.v));
            if (bondi_scale.v)
                plan.bondi_scale = *bondi_scale.v;
            if (probe_radius.v)
                plan.probe_radius = non_negative(*probe_radius.v);
            if (seed.v)
                plan.seed = static_cast<std::uint64_t>(*seed.v);
            if (ninsert.v)
                plan = std::move(plan).with_ninsert_per_nm3(*ninsert.v);
            return scaled(std::move(plan), length_scale);
        },
        BondiFfvResult{});
}

}  // namespace

void register_membrane_classes(nb::module_& m) {
    solvent::register_hydrophobic_defect_class(m);
    register_lipid_classes(m);
    register_volume_classes(m);
}

}  // namespace quor_py::analysis
