// quor_stats_tool: a test-only command-line front end to the pair-statistics and polymer plans,
// used by the Python tests that compare them with peer libraries and by their benchmark.
//
//   quor_stats_tool <request.json>            prints the result as JSON on standard output
//   quor_stats_tool <request.json> --time     prints {"seconds": S} (reading included)
//
// The request names the trajectory ("format", "path"), the System ("n_atoms", optional "masses",
// "resids" and "chains" (chain ids as integers)), the plan ("plan" and its "args"; selections are
// atom index lists; a selection given as the string "a" is the same object as sel_a) and
// optionally "chunk" (frames per read).

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "quor_core/interner.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/plans/stats/polymer.hpp"
#include "quor_engine/plans/stats/rdf.hpp"
#include "quor_engine/plans/stats/structure_factor.hpp"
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

json to_json(const executor::PlanOutput& out) {
    if (const auto* r = std::get_if<executor::RdfOutput>(&out))
        return {{"r", r->r}, {"rdf", r->gr}, {"counts", r->counts}, {"intrdf", r->coordination}};
    if (const auto* h = std::get_if<executor::Histogram>(&out)) return {{"centers", h->centers}, {"counts", h->counts}};
    if (const auto* s = std::get_if<executor::StructureFactorOutput>(&out))
        return {{"r", s->r}, {"g_r", s->gr}, {"q", s->q}, {"s_q", s->sq}};
    if (const auto* s = std::get_if<executor::Series>(&out)) return {{"values", s->values}};
    if (const auto* m = std::get_if<executor::Matrix>(&out))
        return {{"data", m->data}, {"rows", m->rows}, {"cols", m->cols}};
    throw std::runtime_error("unexpected output");
}

executor::PlanOutput dispatch(const json& req, const executor::Executor& ex, quor_io::TrajReader& reader) {
    const std::string name = req.at("plan");
    const json& a = req.value("args", json::object());
    const bool pbc = a.value("pbc", true);
    if (name == "rdf" || name == "pairdist") {
        const Selection sa = sel(a.at("sel_a"));
        const Selection sb = a.at("sel_b") == "a" ? sa : sel(a.at("sel_b"));
        const auto bins = a.at("bins").get<std::size_t>();
        const auto r_max = a.at("r_max").get<float>();
        if (name == "pairdist") {
            PairDistPlan plan(sa, sb, bins, pbc, r_max);
            return ex.run_plan(plan, reader);
        }
        RdfPlan plan(sa, sb, bins, pbc, r_max);
        plan.volume = a.value("volume", false);
        plan.intrdf = a.value("intrdf", false);
        return ex.run_plan(plan, reader);
    }
    if (name == "structure_factor") {
        StructureFactorPlan plan(sel(a.at("selection")), a.at("bins"), a.at("q_bins"), pbc, a.at("r_max"),
                                 a.at("q_max"));
        return ex.run_plan(plan, reader);
    }
    if (name == "chain_rg") {
        ChainRgPlan plan(sel(a.at("selection")));
        return ex.run_plan(plan, reader);
    }
    if (name == "end_to_end") {
        EndToEndPlan plan(sel(a.at("selection")));
        return ex.run_plan(plan, reader);
    }
    throw std::runtime_error("unknown plan: " + name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: quor_stats_tool <request.json> [--time]\n";
        return 2;
    }
    try {
        const json req = json::parse(std::ifstream(argv[1]));
        auto reader = quor_test::open_trajectory(req.at("format"), req.at("path"));
        const executor::Executor ex =
            executor::Executor(make_system(req)).with_chunk_frames(req.value("chunk", std::size_t{128}));
        const auto t0 = std::chrono::steady_clock::now();
        const executor::PlanOutput out = dispatch(req, ex, *reader);
        if (argc == 3 && std::string(argv[2]) == "--time") {
            std::cout << json{{"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()}}
                      << "\n";
            return 0;
        }
        std::cout << to_json(out).dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
