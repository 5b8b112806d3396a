// The transform and imaging plan classes: imaging, ion placement, neighbour and solvent-shell
// searches, centring, rigid transforms, cell replication, stripping, averaging, centres and
// superposition. One declaration per class; the shared pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <cmath>

#include "core/bindings.hpp"
#include "core/py_core.hpp"
#include "run/options.hpp"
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

pl::CenterTarget parse_center_mode(const std::string& mode, const std::optional<quor_core::Vec3d>& point) {
    std::string folded = mode;
    for (char& ch : folded)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    pl::CenterTarget target;
    if (folded == "box") {
        target.mode = pl::CenterTarget::Mode::Box;
    } else if (folded == "origin") {
        target.mode = pl::CenterTarget::Mode::Origin;
    } else if (folded == "point") {
        if (!point)
            throw std::runtime_error("point required for mode=point");
        target.mode = pl::CenterTarget::Mode::Point;
        target.point = *point;
    } else {
        throw std::runtime_error("mode must be one of: 'box', 'origin', 'point'");
    }
    return target;
}

namespace {

using namespace plan_class;

// The ion placement of both randomising classes, from the converted arguments.
pl::RandomizeIonsPlan randomize_ions(Sel& selection, OptCount& seed, OptSel& around, Real& by, Real& overlap,
                                     Flag& noimage, Count& max_attempts) {
    return pl::RandomizeIonsPlan(std::move(selection.v), seed.v.value_or(0))
        .with_around(std::move(around.v), noimage.v, by.v, overlap.v)
        .with_max_attempts(static_cast<std::size_t>(max_attempts.v));
}

// The per-frame axes (frames, 9) and moments (frames, 3).
struct PrincipalAxesOutput {
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        if (m.cols != 12)
            throw std::runtime_error("unexpected principal axes output shape");
        std::vector<float> axes, moments;
        axes.reserve(m.rows * 9);
        moments.reserve(m.rows * 3);
        for (std::size_t r = 0; r < m.rows; ++r) {
            const float* row = m.data.data() + r * 12;
            axes.insert(axes.end(), row, row + 9);
            moments.insert(moments.end(), row + 9, row + 12);
        }
        nb::object a = matrix_to_py(std::move(axes), m.rows, 9);
        return nb::make_tuple(a, matrix_to_py(std::move(moments), m.rows, 3));
    }
};

// The ranked probe atoms' coordinates, one row of x, y, z triples per frame.
struct ClosestCoordsOutput {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return trajectory_output_to_py(expect_output<ex::TrajectoryOutput>(std::move(o)), CoordsLayout::FrameRows);
    }
};

struct NeighborListToPy {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        auto list = expect_output<ex::NeighborListOutput>(std::move(o));
        nb::dict d;
        const std::size_t n_offsets = list.offsets.size(), n_indices = list.indices.size(),
                          n_counts = list.counts.size();
        d["offsets"] = to_array(std::move(list.offsets), {n_offsets});
        d["indices"] = to_array(std::move(list.indices), {n_indices});
        d["counts"] = to_array(std::move(list.counts), {n_counts});
        d["frames"] = nb::int_(list.frames);
        return d;
    }
};

pl::CenterTarget center_target(const Text& mode, const OptTuple<3>& point) {
    return parse_center_mode(mode.v, point.v);
}

pl::XtalSymmPlan xtal_symm(Sel& selection, CountTuple3& repeats, Text& pbc, OptRealLists& ops) {
    std::optional<std::vector<pl::SymmetryOp>> parsed;
    if (ops.v) {
        try {
            parsed = pl::XtalSymmPlan::parse_symmetry_ops(*ops.v);
        } catch (const quor_core::TrajError& e) {
            throw std::runtime_error(e.message());
        }
    }
    if (pbc.v == "none") {
        if (!parsed)
            throw std::runtime_error("xtalsymm requires pbc='orthorhombic'");
    } else if (pbc.v != "orthorhombic") {
        throw std::runtime_error("pbc must be 'orthorhombic' or 'none'");
    }
    return pl::XtalSymmPlan(std::move(selection.v), repeats.v).with_symmetry_ops(std::move(parsed));
}

void register_classes(nb::module_& m) {
    define_plan<"PyFixImageBondsPlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::FixImageBondsPlan(std::move(selection.v)); }, out::series);
    define_plan<"PyFixImageBondsTrajectoryPlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::FixImageBondsTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    define_plan<"PyRandomizeIonsPlan", with_frames>(
        m, "(selection, seed=None, around=None, by=0.0, overlap=0.0, noimage=False, max_attempts=1000)",
        [](Sel selection, OptCount seed, OptSel around, Real by, Real overlap, Flag noimage, Count max_attempts) {
            return randomize_ions(selection, seed, around, by, overlap, noimage, max_attempts);
        },
        out::series);
    define_plan<"PyRandomizeIonsTrajectoryPlan", with_frames>(
        m, "(selection, seed=None, around=None, by=0.0, overlap=0.0, noimage=False, max_attempts=1000)",
        [](Sel selection, OptCount seed, OptSel around, Real by, Real overlap, Flag noimage, Count max_attempts) {
            return pl::RandomizeIonsTrajectoryPlan(
                randomize_ions(selection, seed, around, by, overlap, noimage, max_attempts));
        },
        out::trajectory);
    define_plan<"PyClosestAtomPlan", with_frames>(
        m, "(selection, point, pbc=\"none\")",
        [](Sel selection, Tuple<3> point, Text pbc) {
            return pl::ClosestAtomPlan(std::move(selection.v), point.v, parse_pbc(pbc.v));
        },
        out::series);
    define_plan<"PySearchNeighborsPlan", with_frames>(
        m, "(target, probe, cutoff, pbc=\"none\")",
        [](Sel target, Sel probe, Real cutoff, Text pbc) {
            return pl::SearchNeighborsPlan(std::move(target.v), std::move(probe.v), cutoff.v, parse_pbc(pbc.v));
        },
        out::series);
    define_plan<"PySearchNeighborListPlan", with_frames>(
        m, "(target, probe, cutoff, pbc=\"none\")",
        [](Sel target, Sel probe, Real cutoff, Text pbc) {
            return pl::SearchNeighborListPlan(std::move(target.v), std::move(probe.v), cutoff.v, parse_pbc(pbc.v));
        },
        NeighborListToPy{});
    define_plan<"PyWatershellPlan", with_frames>(
        m, "(target, probe, cutoff, pbc=\"none\")",
        [](Sel target, Sel probe, Real cutoff, Text pbc) {
            return pl::WatershellPlan(std::move(target.v), std::move(probe.v), cutoff.v, parse_pbc(pbc.v));
        },
        out::series);
    define_plan<"PyClosestPlan", with_frames>(
        m, "(target, probe, n_solvents, pbc=\"none\")",
        [](Sel target, Sel probe, Count n_solvents, Text pbc) {
            return pl::ClosestPlan(std::move(target.v), std::move(probe.v), static_cast<std::size_t>(n_solvents.v),
                                   parse_pbc(pbc.v));
        },
        out::matrix);
    define_plan<"PyClosestCoordsPlan", with_frames>(
        m, "(target, probe, n_solvents, pbc=\"none\")",
        [](Sel target, Sel probe, Count n_solvents, Text pbc) {
            return pl::ClosestCoordsPlan(std::move(target.v), std::move(probe.v),
                                         static_cast<std::size_t>(n_solvents.v), parse_pbc(pbc.v));
        },
        ClosestCoordsOutput{});
    define_plan<"PyNativeContactsPlan", with_frames>(
        m, "(sel_a, sel_b=None, reference=\"frame0\", cutoff=7.0, pbc=\"none\", min_cutoff=None)",
        [](Sel a, OptSel b, Text reference, Real cutoff, Text pbc, OptReal min_cutoff) {
            const bool frame0 = reference_frame0(reference.v);
            const bool flag = parse_pbc(pbc.v);
            // One selection passed twice means contacts within it, as when the second is omitted.
            if (b.v && b.v->indices == a.v.indices)
                b.v.reset();
            std::optional<double> floor;
            if (min_cutoff.v)
                floor = std::isnan(*min_cutoff.v) ? 0.0 : std::max(*min_cutoff.v, 0.0);
            return pl::NativeContactsPlan(std::move(a.v), std::move(b.v), frame0, cutoff.v, flag, floor);
        },
        out::series);
    define_plan<"PyCenterTrajectoryPlan", with_frames>(
        m, "(selection, mode=\"box\", point=None, mass_weighted=False)",
        [](Sel selection, Text mode, OptTuple<3> point, Flag mass_weighted) {
            return pl::CenterTrajectoryPlan(std::move(selection.v), center_target(mode, point), mass_weighted.v);
        },
        out::series);
    define_plan<"PyCenterTrajectoryOutputPlan", with_frames>(
        m, "(selection, mode=\"box\", point=None, mass_weighted=False)",
        [](Sel selection, Text mode, OptTuple<3> point, Flag mass_weighted) {
            return pl::CenterTrajectoryOutputPlan(std::move(selection.v), center_target(mode, point), mass_weighted.v);
        },
        out::trajectory);
    define_plan<"PyTranslatePlan", with_frames>(
        m, "(delta)", [](Tuple<3> delta) { return pl::TranslatePlan(delta.as<float>()); }, out::series);
    define_plan<"PyTransformPlan", with_frames>(
        m, "(rotation, translation)",
        [](Tuple<9> rotation, Tuple<3> translation) {
            return pl::TransformPlan(rotation.as<float>(), translation.as<float>());
        },
        out::series);
    define_plan<"PyTransformTrajectoryPlan", with_frames>(
        m, "(rotation, translation)",
        [](Tuple<9> rotation, Tuple<3> translation) {
            return pl::TransformTrajectoryPlan(rotation.as<float>(), translation.as<float>());
        },
        out::trajectory);
    define_plan<"PyRotatePlan", with_frames>(
        m, "(rotation)", [](Tuple<9> rotation) { return pl::RotatePlan(rotation.as<float>()); }, out::series);
    define_plan<"PyScalePlan", with_frames>(
        m, "(scale)", [](Real scale) { return pl::ScalePlan(static_cast<float>(scale.v)); }, out::series);
    define_plan<"PyImagePlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::ImagePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyImageTrajectoryPlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::ImageTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    define_plan<"PyAutoImagePlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::AutoImagePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyAutoImageTrajectoryPlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::AutoImageTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    define_plan<"PyReplicateCellPlan", without_frames>(
        m, "(selection, repeats, pbc=\"orthorhombic\")",
        [](Sel selection, CountTuple3 repeats, Text pbc) {
            if (pbc.v == "none")
                throw std::runtime_error("replicate_cell requires pbc='orthorhombic'");
            if (pbc.v != "orthorhombic")
                throw std::runtime_error("pbc must be 'orthorhombic' or 'none'");
            return pl::ReplicateCellPlan(std::move(selection.v), repeats.v);
        },
        out::series);
    define_plan<"PyVolumePlan", without_frames>(m, "()", [] { return pl::VolumePlan(); }, out::series);
    define_plan<"PyXtalSymmPlan", with_frames>(
        m, "(selection, repeats, pbc=\"orthorhombic\", symmetry_ops=None)",
        [](Sel selection, CountTuple3 repeats, Text pbc, OptRealLists ops) {
            return xtal_symm(selection, repeats, pbc, ops);
        },
        out::series);
    define_plan<"PyStripPlan", without_frames>(
        m, "(selection)", [](Sel selection) { return pl::StripPlan(std::move(selection.v)); }, out::series);
    define_plan<"PyStripTrajectoryPlan", with_frames>(
        m, "(selection)", [](SelOrNone selection) { return pl::StripTrajectoryPlan(std::move(selection.v)); },
        out::trajectory);
    define_plan<"PyMeanStructurePlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::MeanStructurePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyAverageFramePlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::AverageFramePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyMakeStructurePlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::AverageFramePlan(std::move(selection.v)); }, out::series);
    define_plan<"PyCenterOfMassPlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::CenterOfMassPlan(std::move(selection.v)); }, out::matrix);
    define_plan<"PyCenterOfGeometryPlan", with_frames>(
        m, "(selection)", [](Sel selection) { return pl::CenterOfGeometryPlan(std::move(selection.v)); },
        out::matrix);
    define_plan<"PyDistanceToPointPlan", without_frames>(
        m, "(selection, point, pbc=\"none\")",
        [](Sel selection, Tuple<3> point, Text pbc) {
            return pl::DistanceToPointPlan(std::move(selection.v), point.v, parse_pbc(pbc.v));
        },
        out::matrix);
    define_plan<"PyDistanceToReferencePlan", without_frames>(
        m, "(selection, reference=\"topology\", pbc=\"none\")",
        [](Sel selection, Text reference, Text pbc) {
            const bool frame0 = reference_frame0(reference.v);
            return pl::DistanceToReferencePlan(std::move(selection.v), frame0, parse_pbc(pbc.v));
        },
        out::matrix);
    define_plan<"PyPrincipalAxesPlan", without_frames>(
        m, "(selection, mass_weighted=True)",
        [](Sel selection, Flag mass_weighted) { return pl::PrincipalAxesPlan(std::move(selection.v), mass_weighted.v); },
        PrincipalAxesOutput{});
    define_plan<"PyAlignPlan", without_frames>(
        m, "(selection, reference=\"topology\", mass=False, norotate=False)",
        [](Sel selection, Text reference, Flag mass, Flag norotate) {
            return pl::AlignPlan(std::move(selection.v), reference_frame0(reference.v), mass.v, norotate.v);
        },
        out::matrix);
    define_plan<"PySuperposeTrajectoryPlan", with_frames>(
        m, "(selection, reference=\"topology\", mass=False, norotate=False)",
        [](Sel selection, Text reference, Flag mass, Flag norotate) {
            return pl::SuperposeTrajectoryPlan(std::move(selection.v), reference_frame0(reference.v), mass.v,
                                               norotate.v);
        },
        out::trajectory);
}

}  // namespace

void register_bindings(nb::module_& m) {
    register_classes(m);
    register_transforms(m);
}

}  // namespace quor_py::transform
