// quor_plan_tool: a test-only command-line timer of the engine's plans, for the benchmarks that
// time the executor reading a file and running a plan (bench/geometry_plans_bench.py,
// membrane_plans_bench.py, msd_bench.py and the Python-side benchmarks that compare with them).
//
//   quor_plan_tool <request.json> --time
//       Runs the plan and prints {"seconds": S, "frames": F} (reading included, no output written).
//
// The request names the trajectory ("format", "path"), the System ("n_atoms", optional "masses"
// and "resids"), the plan ("plan" and its "args"; selections are atom index lists) and optionally
// "chunk" (frames per read, 128 without it). The plans are those the benchmarks time, with the
// arguments they send:
//   pair_list_distance {"pairs": [[i, j], ...]}, multi_dihedral {"defs": [[a, b, c, d], ...]},
//   center_of_mass and image_trajectory {"selection"}, msd {"selection", "group_by", "lag_mode"},
//   lipid_leaflets {"selection"}, lipid_area {"selection", "leaflets": {"data", "rows", "cols"}},
//   surf {"selection", "algorithm", "n_sphere_points", "probe_radius", "radii"},
//   density_map {"selection", "bin", "unit"}.
// Every other analysis is timed through its quor_py class.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_engine/executor/executor.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/membrane/lipid.hpp"
#include "quor_engine/plans/solvent/density_map.hpp"
#include "quor_engine/plans/solvent/surf.hpp"
#include "quor_engine/plans/transport/msd.hpp"
#include "tool_requests.hpp"
#include "trajectory_formats.hpp"

namespace {

using nlohmann::json;
using tool_requests::make_system;
using tool_requests::sel;
using namespace quor_engine;
using namespace quor_engine::plans;
namespace an = quor_engine::plans;

an::LagMode lag_mode_of(const std::string& m) {
    if (m == "auto") return an::LagMode::Auto;
    if (m == "multi_tau") return an::LagMode::MultiTau;
    if (m == "ring") return an::LagMode::Ring;
    if (m == "fft") return an::LagMode::Fft;
    throw std::runtime_error("unknown lag_mode: " + m);
}

executor::PlanOutput dispatch(const json& req, const executor::Executor& ex, quor_io::TrajReader& reader) {
    const std::string name = req.at("plan");
    const json& a = req.value("args", json::object());
    auto run = [&](auto&& plan) { return ex.run_plan(plan, reader); };
    if (name == "pair_list_distance") {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (const auto& p : a.at("pairs")) pairs.emplace_back(p[0].get<std::uint32_t>(), p[1].get<std::uint32_t>());
        return run(PairListDistancePlan(std::move(pairs), false));
    }
    if (name == "multi_dihedral") {
        std::vector<DihedralDef> defs;
        for (const auto& d : a.at("defs")) defs.push_back({sel(d[0]), sel(d[1]), sel(d[2]), sel(d[3])});
        return run(MultiDihedralPlan(defs, false, false, true, false));
    }
    if (name == "center_of_mass") return run(CenterOfMassPlan(sel(a.at("selection"))));
    if (name == "image_trajectory") return run(ImageTrajectoryPlan(sel(a.at("selection"))));
    if (name == "msd") {
        an::MsdOptions o;
        o.group_by = an::GroupBy::parse(a.value("group_by", std::string("resid")));
        o.lag_mode = lag_mode_of(a.value("lag_mode", std::string("auto")));
        return run(an::MsdPlan(sel(a.at("selection")), o));
    }
    if (name == "lipid_leaflets") return run(an::lipid::LipidLeafletPlan(sel(a.at("selection"))));
    if (name == "lipid_area") {
        const json& m = a.at("leaflets");
        an::lipid::LeafletMatrix leaflets{m.at("data").get<std::vector<std::int8_t>>(), m.at("rows").get<std::size_t>(),
                                          m.at("cols").get<std::size_t>()};
        return run(an::lipid::LipidAreaPlan(sel(a.at("selection")), std::move(leaflets)));
    }
    if (name == "surf") {
        an::SurfOptions o;
        const std::string algo = a.value("algorithm", std::string("lcpo"));
        o.algorithm = algo == "bbox" ? an::SurfAlgorithm::Bbox : algo == "sasa" ? an::SurfAlgorithm::Sasa
                                                                               : an::SurfAlgorithm::Lcpo;
        o.probe_radius = a.value("probe_radius", 1.4f);
        o.n_sphere_points = a.value("n_sphere_points", std::size_t{64});
        if (a.contains("radii")) o.radii = a["radii"].get<std::vector<float>>();
        return run(an::SurfPlan(sel(a.at("selection")), o));
    }
    if (name == "density_map") {
        an::DensityMapOptions o;
        o.bin = a.value("bin", 0.25);
        o.unit = an::parse_density_unit(a.value("unit", std::string("nm-3")));
        return run(an::DensityMapPlan(sel(a.at("selection")), o));
    }
    throw std::runtime_error("unknown plan: " + name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[2]) != "--time") {
        std::cerr << "usage: quor_plan_tool <request.json> --time\n";
        return 2;
    }
    try {
        const json req = json::parse(std::ifstream(argv[1]));
        auto reader = quor_test::open_trajectory(req.at("format"), req.at("path"));
        const executor::Executor ex =
            executor::Executor(make_system(req)).with_chunk_frames(req.value("chunk", std::size_t{128}));
        const auto t0 = std::chrono::steady_clock::now();
        const executor::PlanOutput out = dispatch(req, ex, *reader);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::size_t frames = 0;
        if (const auto* m = std::get_if<executor::Matrix>(&out)) frames = m->rows;
        if (const auto* t = std::get_if<executor::TrajectoryOutput>(&out)) frames = t->n_frames;
        if (const auto* ts = std::get_if<executor::TimeSeries>(&out)) frames = ts->rows;
        std::cout << json{{"seconds", seconds}, {"frames", frames}}.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
