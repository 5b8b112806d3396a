// Test-only command line over the membrane build's layout and fill stages, used by the Python
// peer-measurement tests and the benchmarks. Reads one JSON request on standard input:
//
//   {"op": "build", "request": {...build request...}, "gro": "path.gro"}
//       lipids of every leaflet (no inserted components), neutralisation, solvent and ions when
//       enabled, placement diagnostics; writes a GRO file (nm, the frame shifted into [0, box))
//       and prints counts, areas, charges, diagnostics and the milliseconds of each stage.
//   {"op": "bench_relax", "n": 10000, "apl": 64, "steps": 1}   one relaxation of a square leaflet
//   {"op": "bench_solvent", "edge": 100.0, "target": 25000}     solvent queue of an empty cube

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_membrane/solvent/fill.hpp"
#include "vorn_membrane/layout/leaflet.hpp"

namespace {
using namespace vorn_membrane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void write_gro(const std::string& path, const std::vector<EmittedBead>& beads, const Triple& box) {
    std::ofstream out(path);
    out << "layout tool\n" << beads.size() << "\n";
    char line[96];
    std::size_t atom = 0;
    for (const auto& b : beads) {
        ++atom;
        std::snprintf(line, sizeof line, "%5u%-5.5s%5.5s%5zu%8.3f%8.3f%8.3f\n", b.residue_id % 100000,
                      b.residue_name.c_str(), b.bead_name.c_str(), atom % 100000,
                      (b.position_angstrom[0] + box[0] / 2) / 10.0f, (b.position_angstrom[1] + box[1] / 2) / 10.0f,
                      (b.position_angstrom[2] + box[2] / 2) / 10.0f);
        out << line;
    }
    std::snprintf(line, sizeof line, "%10.5f%10.5f%10.5f\n", box[0] / 10.0f, box[1] / 10.0f, box[2] / 10.0f);
    out << line;
}

json build(const json& req) {
    const BuildRequest request = read_build_request(req.at("request").dump());
    json out;
    std::vector<EmittedBead> beads;
    std::uint32_t next = 1;
    float net = 0.0f;
    const LeafletProteins proteins{};
    auto t = Clock::now();
    for (const auto& m : request.membranes)
        for (const auto& l : m.leaflets) {
            auto c = resolve_leaflet_lipid_counts(request, m, l, proteins);
            if (auto* e = std::get_if<std::string>(&c)) return {{"error", *e}};
            const auto& lipids = std::get<LeafletLipids>(c);
            auto lay = layout_leaflet_beads(request, m, l, proteins, combined_leaflet_exclusions(l, {}), lipids.lipids, next);
            if (auto* e = std::get_if<std::string>(&lay)) return {{"error", *e}};
            const auto& layout = std::get<LeafletLayout>(lay);
            json counts = json::object();
            for (const auto& lip : lipids.lipids) {
                counts[lip.name] = counts.value(lip.name, 0) + lip.count;
                net += lip.net_charge_e * static_cast<float>(lip.count);
            }
            out["leaflets"].push_back({{"membrane", m.name},
                                       {"leaflet", l.name},
                                       {"counts", counts},
                                       {"method", lipids.area.method},
                                       {"available_area", lipids.area.available_area_angstrom2.value_or(-1.0f)},
                                       {"steps", layout.metrics.relaxation_steps},
                                       {"geometry_violations", layout.geometry.violation_count}});
            beads.insert(beads.end(), layout.beads.begin(), layout.beads.end());
        }
    out["ms_leaflets"] = ms_since(t);
    NeutralizationSummary n = resolve_neutralization(request.environment.ions, net);
    out["net_charge_before"] = net;
    if (request.environment.solvent.enabled) {
        t = Clock::now();
        auto s = emit_solvent_and_ions(request, proteins, net, n, beads, next);
        if (auto* e = std::get_if<std::string>(&s)) return {{"error", *e}};
        out["solvent_counts"] = std::get<SolventEmission>(s).solvent_counts;
        out["ms_solvent"] = ms_since(t);
    }
    out["residual"] = n.residual_charge_e.value_or(0.0f);
    out["counterion_count"] = n.counterion_count;
    t = Clock::now();
    const PlacementDiagnostics d = placement_diagnostics(request.system, beads);
    out["ms_diagnostics"] = ms_since(t);
    out["violations"] = d.exclusion_violation_count;
    out["min_margin"] = d.min_exclusion_margin_angstrom.value_or(0.0f);
    out["bead_count"] = d.bead_count;
    out["residue_count"] = d.distinct_residue_count;
    float charge = 0.0f;
    for (const auto& b : beads) charge += b.charge_e;
    out["total_charge"] = charge;
    if (req.contains("gro")) {
        t = Clock::now();
        write_gro(req.at("gro").get<std::string>(), beads, placement_box_size_angstrom(request.system));
        out["ms_write"] = ms_since(t);
    }
    return out;
}

json bench_relax(const json& req) {
    const std::size_t n = req.at("n").get<std::size_t>();
    const float apl = req.value("apl", 64.0f);
    const float side = std::sqrt(static_cast<float>(n) * apl);
    const LayoutRect rect{-side / 2, side / 2, -side / 2, side / 2};
    auto pts = rectangular_leaflet_grid(std::vector<float>(n, 3.6f), n, rect, apl);
    RelaxationSettings s;
    s.max_steps = req.value("steps", 1);
    const auto t = Clock::now();
    const auto m = relax_leaflet_points_periodic(pts, rect, {}, s, true, true);
    return {{"ms", ms_since(t)}, {"steps", m.relaxation_steps}};
}

json bench_solvent(const json& req) {
    BuildRequest r;
    const float edge = req.at("edge").get<float>();
    r.system.box_size_angstrom = {edge, edge, edge};
    r.system.pbc = req.value("pbc", std::string("xyz"));
    r.environment.solvent.enabled = true;
    const auto t = Clock::now();
    const auto q = build_solvent_queue(r, {}, {}, r.environment.solvent, req.at("target").get<std::uint64_t>());
    return {{"ms", ms_since(t)}, {"positions", q.positions.size()}};
}

}  // namespace

int main() {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
        const json req = json::parse(text);
        const std::string op = req.at("op").get<std::string>();
        json out;
        if (op == "build") out = build(req);
        else if (op == "bench_relax") out = bench_relax(req);
        else if (op == "bench_solvent") out = bench_solvent(req);
        else out = {{"error", "unknown op " + op}};
        std::cout << out.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
}
