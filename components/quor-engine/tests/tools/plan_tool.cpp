// quor_plan_tool: a test-only command-line front end to the geometry plans, used by the Python
// tests that compare plan results with peer libraries.
//
//   quor_plan_tool <request.json> <out-prefix>
//   quor_plan_tool <request.json> --time
//       Runs the plan and prints {"seconds": S, "frames": F} (reading included, no output written);
//       used by the plan benchmark.
//
// The request names the trajectory ("format", "path"), the System ("n_atoms", optional "masses"
// and "reference" rows x, y, z), the plan ("plan" and its "args"; selections are atom index lists)
// and optionally "chunk" (frames per read) and "frames" (frame indices for a selected-frame run).
// With "write": {"format": "dcd" | "xtc", "path": ...} a Trajectory result is also written out.
//
// Output: <out-prefix>.json with {"kind", "rows", "cols", "n_frames", "n_atoms", "box", "time_ps"}
// as the result has them, and <out-prefix>.bin with the float32 values (Series values, Matrix data
// or Trajectory coords), little-endian.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_core/error.hpp"
#include "quor_core/interner.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/transport/conductivity.hpp"
#include "quor_engine/plans/transport/msd.hpp"
#include "quor_engine/plans/transport/rotational_autocorrelation.hpp"
#include "quor_engine/plans/transport/velocity_autocorr.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/cell.hpp"
#include "quor_engine/plans/geometry/closest.hpp"
#include "quor_engine/plans/geometry/contacts.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/drid.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"
#include "quor_engine/plans/geometry/rms.hpp"
#include "quor_engine/plans/geometry/structure.hpp"
#include "quor_engine/plans/geometry/transform.hpp"
#include "quor_io/formats.hpp"
#include "membrane_requests.hpp"
#include "series_plans_dispatch.hpp"
#include "tool_requests.hpp"
#include "trajectory_formats.hpp"

namespace {

using nlohmann::json;
using tool_requests::make_system;
using tool_requests::sel;
using quor_core::Selection;
using quor_core::System;
using namespace quor_engine;
using namespace quor_engine::plans;

template <class P>
executor::PlanOutput run(P&& plan, const executor::Executor& ex, quor_io::TrajReader& reader, const json& req) {
    if (req.contains("frames")) {
        const auto frames = req["frames"].get<std::vector<std::uint64_t>>();
        return ex.run_plan_on_selected_frames(plan, reader, frames);
    }
    return ex.run_plan(plan, reader);
}

#include "transport_requests.hpp"

executor::PlanOutput dispatch(const json& req, const executor::Executor& ex, quor_io::TrajReader& reader) {
    const std::string name = req.at("plan");
    const json& a = req.value("args", json::object());
    if (auto out = dispatch_transport(name, a, ex, reader, req)) return std::move(*out);
    const bool mw = a.value("mass_weighted", false);
    const bool pbc = a.value("pbc", false);
    const bool frame0 = a.value("reference", std::string("topology")) == "frame0";
    if (name == "distance") return run(DistancePlan(sel(a["sel_a"]), sel(a["sel_b"]), mw, pbc), ex, reader, req);
    if (name == "distance_vector")
        return run(DistanceVectorPlan(sel(a["sel_a"]), sel(a["sel_b"]), mw, pbc), ex, reader, req);
    if (name == "pairwise_distance")
        return run(PairwiseDistancePlan(sel(a["sel_a"]), sel(a["sel_b"]), pbc), ex, reader, req);
    if (name == "pair_list_distance") {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (const auto& p : a["pairs"]) pairs.emplace_back(p[0].get<std::uint32_t>(), p[1].get<std::uint32_t>());
        return run(PairListDistancePlan(std::move(pairs), pbc), ex, reader, req);
    }
    if (name == "center_of_mass") return run(CenterOfMassPlan(sel(a["selection"])), ex, reader, req);
    if (name == "center_of_geometry") return run(CenterOfGeometryPlan(sel(a["selection"])), ex, reader, req);
    if (name == "angle")
        return run(AnglePlan(sel(a["sel_a"]), sel(a["sel_b"]), sel(a["sel_c"]), mw, pbc, a.value("degrees", true)), ex,
                   reader, req);
    if (name == "dihedral")
        return run(DihedralPlan(sel(a["sel_a"]), sel(a["sel_b"]), sel(a["sel_c"]), sel(a["sel_d"]), mw, pbc,
                                a.value("degrees", true), a.value("range360", false)),
                   ex, reader, req);
    if (name == "align")
        return run(AlignPlan(sel(a["selection"]), frame0, a.value("mass", false), a.value("norotate", false)), ex,
                   reader, req);
    if (name == "superpose_trajectory")
        return run(SuperposeTrajectoryPlan(sel(a["selection"]), frame0, a.value("mass", false),
                                           a.value("norotate", false)),
                   ex, reader, req);
    if (name == "image_trajectory") return run(ImageTrajectoryPlan(sel(a["selection"])), ex, reader, req);
    if (name == "distance_to_point")
        return run(DistanceToPointPlan(sel(a["selection"]), a["point"].get<Vec3d>(), pbc), ex, reader, req);
    if (name == "distance_to_reference")
        return run(DistanceToReferencePlan(sel(a["selection"]), frame0, pbc), ex, reader, req);
    if (name == "multi_angle") {
        std::vector<AngleDef> defs;
        for (const auto& d : a["defs"]) defs.push_back({sel(d[0]), sel(d[1]), sel(d[2])});
        return run(MultiAnglePlan(defs, mw, pbc, a.value("degrees", true)), ex, reader, req);
    }
    if (name == "multi_dihedral" || name == "dihedral_rms") {
        std::vector<DihedralDef> defs;
        for (const auto& d : a["defs"]) defs.push_back({sel(d[0]), sel(d[1]), sel(d[2]), sel(d[3])});
        if (name == "dihedral_rms")
            return run(DihedralRmsPlan(defs, frame0, mw, pbc, a.value("degrees", true), a.value("range360", false)), ex,
                       reader, req);
        return run(MultiDihedralPlan(defs, mw, pbc, a.value("degrees", true), a.value("range360", false)), ex, reader,
                   req);
    }
    if (name == "native_contacts") {
        std::optional<Selection> b;
        if (a.contains("sel_b")) b = sel(a["sel_b"]);
        std::optional<double> min_cutoff;
        if (a.contains("min_cutoff")) min_cutoff = a["min_cutoff"].get<double>();
        return run(NativeContactsPlan(sel(a["sel_a"]), b, a.value("reference", std::string("frame0")) == "frame0",
                                      a.value("cutoff", 7.0), pbc, min_cutoff),
                   ex, reader, req);
    }
    if (name == "mindist") return run(MindistPlan(sel(a["sel_a"]), sel(a["sel_b"]), pbc), ex, reader, req);
    if (name == "hausdorff") return run(HausdorffPlan(sel(a["sel_a"]), sel(a["sel_b"]), pbc), ex, reader, req);
    if (name == "closest_atom")
        return run(ClosestAtomPlan(sel(a["selection"]), a["point"].get<Vec3d>(), pbc), ex, reader, req);
    if (name == "search_neighbors")
        return run(SearchNeighborsPlan(sel(a["target"]), sel(a["probe"]), a["cutoff"].get<double>(), pbc), ex, reader,
                   req);
    if (name == "principal_axes")
        return run(PrincipalAxesPlan(sel(a["selection"]), a.value("mass_weighted", true)), ex, reader, req);
    if (name == "align_principal_axis")
        return run(AlignPrincipalAxisPlan(sel(a["selection"]), a.value("mass", false)), ex, reader, req);
    if (name == "rmsf") return run(RmsfPlan(sel(a["selection"])), ex, reader, req);
    if (name == "atomic_fluct") return run(AtomicFluctPlan(sel(a["selection"])), ex, reader, req);
    if (name == "bfactors") return run(BfactorsPlan(sel(a["selection"])), ex, reader, req);
    if (name == "rmsd_per_res")
        return run(RmsdPerResPlan(sel(a["selection"]), frame0, a.value("align", true)), ex, reader, req);
    if (name == "drid") return run(DridPlan(sel(a["selection"]), a.value("exclude_bonds", true)), ex, reader, req);
    if (name == "atom_map") return run(AtomMapPlan(sel(a["sel_a"]), sel(a["sel_b"]), pbc), ex, reader, req);
    if (name == "strip_trajectory") return run(StripTrajectoryPlan(sel(a["selection"])), ex, reader, req);
    if (name == "closest")
        return run(ClosestPlan(sel(a["target"]), sel(a["probe"]), a["n"].get<std::size_t>(), pbc), ex, reader, req);
    if (name == "closest_coords")
        return run(ClosestCoordsPlan(sel(a["target"]), sel(a["probe"]), a["n"].get<std::size_t>(), pbc), ex, reader,
                   req);
    if (name == "volume") return run(VolumePlan(), ex, reader, req);
    if (name == "xtal_symm") {
        XtalSymmPlan plan(sel(a["selection"]), a.value("repeats", std::array<std::size_t, 3>{1, 1, 1}));
        std::optional<std::vector<SymmetryOp>> ops;
        if (a.contains("symmetry_ops"))
            ops = XtalSymmPlan::parse_symmetry_ops(a["symmetry_ops"].get<std::vector<std::vector<double>>>());
        return run(std::move(plan).with_symmetry_ops(std::move(ops)), ex, reader, req);
    }
    if (name == "atomic_adp") return run(AtomicAdpPlan(sel(a["selection"])), ex, reader, req);
    if (name == "mean_structure") return run(MeanStructurePlan(sel(a["selection"])), ex, reader, req);
    if (name == "running_average_trajectory")
        return run(RunningAverageTrajectoryPlan(sel(a["selection"]), a.value("window", std::size_t{0})), ex, reader,
                   req);
    if (name == "center_trajectory_output") {
        std::optional<Vec3d> point;
        if (a.contains("point")) point = a["point"].get<Vec3d>();
        return run(CenterTrajectoryOutputPlan(sel(a["selection"]),
                                              center_target_from_text(a.value("mode", std::string("box")), point), mw),
                   ex, reader, req);
    }
    if (name == "transform_trajectory")
        return run(TransformTrajectoryPlan(a["rotation"].get<std::array<float, 9>>(),
                                           a["translation"].get<std::array<float, 3>>()),
                   ex, reader, req);
    if (auto out = membrane_tool::dispatch(name, a, sel, [&](auto&& plan) { return run(plan, ex, reader, req); }))
        return std::move(*out);
    if (auto out = quor_tool::run_series_plan(name, a, [&](auto&& plan) { return run(plan, ex, reader, req); }, sel))
        return std::move(*out);
    throw std::runtime_error("unknown plan: " + name);
}

json box_json(const quor_core::FrameBox& b) {
    switch (b.kind) {
        case quor_core::FrameBox::Kind::Orthorhombic: return {b.lengths[0], b.lengths[1], b.lengths[2]};
        case quor_core::FrameBox::Kind::Triclinic: return b.matrix;
        default: return nullptr;
    }
}

void write_trajectory(const executor::TrajectoryOutput& t, const json& spec) {
    const std::string format = spec.at("format");
    const std::string path = spec.at("path");
    std::vector<quor_core::Row3> rows(t.n_atoms);
    auto frame_rows = [&](std::size_t f) {
        for (std::size_t a = 0; a < t.n_atoms; ++a)
            for (int k = 0; k < 3; ++k) rows[a][k] = t.coords[(f * t.n_atoms + a) * 3 + k];
        return std::span<const quor_core::Row3>(rows);
    };
    auto box = [&](std::size_t f) { return f < t.box.size() ? t.box[f] : quor_core::FrameBox::none(); };
    if (format != "dcd" && format != "xtc") throw std::runtime_error("unknown writer format: " + format);
    auto w = quor_io::create_writer(format, path, t.n_atoms, {.dcd_frames = t.n_frames});
    for (std::size_t f = 0; f < t.n_frames; ++f) {
        quor_io::WriterFrame frame;
        frame.coords = frame_rows(f);
        frame.box = box(f);
        frame.step = f;
        frame.time = f < t.time_ps.size() ? t.time_ps[f] : static_cast<float>(f);
        w->write_frame(frame);
    }
    w->flush();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quor_plan_tool <request.json> <out-prefix>\n";
        return 2;
    }
    try {
        const json req = json::parse(std::ifstream(argv[1]));
        auto reader = quor_test::open_trajectory(req.at("format"), req.at("path"));
        const executor::Executor ex =
            executor::Executor(make_system(req)).with_chunk_frames(req.value("chunk", std::size_t{128}));
        const auto t0 = std::chrono::steady_clock::now();
        const executor::PlanOutput out = dispatch(req, ex, *reader);
        if (std::string(argv[2]) == "--time") {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::size_t frames = 0;
            if (const auto* m = std::get_if<executor::Matrix>(&out)) frames = m->rows;
            if (const auto* t = std::get_if<executor::TrajectoryOutput>(&out)) frames = t->n_frames;
            if (const auto* ts = std::get_if<executor::TimeSeries>(&out)) frames = ts->rows;
            std::cout << json{{"seconds", seconds}, {"frames", frames}}.dump() << "\n";
            return 0;
        }

        json meta;
        const std::vector<float>* values = nullptr;
        if (const auto* s = std::get_if<executor::Series>(&out)) {
            meta["kind"] = "Series";
            values = &s->values;
        } else if (const auto* m = std::get_if<executor::Matrix>(&out)) {
            meta = {{"kind", "Matrix"}, {"rows", m->rows}, {"cols", m->cols}};
            values = &m->data;
        } else if (const auto* ts = std::get_if<executor::TimeSeries>(&out)) {
            meta = {{"kind", "TimeSeries"}, {"rows", ts->rows}, {"cols", ts->cols}, {"time", ts->time}};
            values = &ts->data;
        } else if (const auto* t = std::get_if<executor::TrajectoryOutput>(&out)) {
            meta = {{"kind", "Trajectory"}, {"n_frames", t->n_frames}, {"n_atoms", t->n_atoms}, {"time_ps", t->time_ps}};
            meta["box"] = json::array();
            for (const auto& b : t->box) meta["box"].push_back(box_json(b));
            values = &t->coords;
            if (req.contains("write")) write_trajectory(*t, req["write"]);
        } else if (const auto* d = std::get_if<executor::DielectricOutput>(&out)) {
            meta = {{"kind", "Dielectric"},         {"time", d->time},
                    {"rot_sq", d->rot_sq},          {"trans_sq", d->trans_sq},
                    {"rot_trans", d->rot_trans},    {"dielectric_rot", d->dielectric_rot},
                    {"dielectric_total", d->dielectric_total}, {"mu_avg", d->mu_avg}};
            values = &d->time;
        } else if (!membrane_tool::describe(out, meta, values)) {
            throw std::runtime_error("unexpected output");
        }
        std::ofstream(std::string(argv[2]) + ".json") << meta.dump();
        std::ofstream bin(std::string(argv[2]) + ".bin", std::ios::binary);
        bin.write(reinterpret_cast<const char*>(values->data()), static_cast<std::streamsize>(values->size() * 4));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
