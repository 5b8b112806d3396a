// Test and benchmark helper: packs a packmol-style input file (or a JSON configuration with
// --json) and writes the result to the input's output file. Progress events go to standard error
// with --events. A packing that is not solved is written too, and the exit status is 1.
//
// Agent requests: --agent-load N file... loads (reads and validates) each request N times and
// prints one JSON line per file with the seconds taken and the answer (the rejection envelope, or
// "ok"). --agent-samples prints sample envelopes and run events, one per line. --empty-graph PATH
// writes a topology graph of the current version with nothing in it (a hand-off's graph in place).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "vorn_pack/agent/events.hpp"
#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_pack/inp.hpp"
#include "vorn_pack/pack.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_topology/graph.hpp"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int agent_load(int argc, char** argv) {
    using namespace vorn_pack::agent;
    const long repeats = std::strtol(argv[2], nullptr, 10);
    for (int i = 3; i < argc; ++i) {
        const std::string text = read_text(argv[i]);
        const auto start = std::chrono::steady_clock::now();
        std::variant<BuildRequest, shared_contract::RunErrorEnvelope> last;
        for (long k = 0; k < repeats; ++k) last = load_agent_request(text);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto* rejected = std::get_if<shared_contract::RunErrorEnvelope>(&last);
        std::cout << "{\"file\":" << nlohmann::json(argv[i]).dump() << ",\"seconds\":" << seconds << ",\"answer\":"
                  << (rejected ? shared_contract::to_compact_text(*rejected) : std::string("\"ok\"")) << "}\n";
    }
    return 0;
}

int agent_samples() {
    using namespace vorn_pack::agent;
    using namespace vorn_pack::agent::shared_contract;
    RunSuccessEnvelope ok;
    ok.run_id = "r1";
    ok.output_dir = "out";
    ok.artifacts = {"out/system.pdb", "out/manifest.json", "out/manifest.md-ready.json"};
    ok.summary = {3, 1200, 380, {{"Cl-", 2}, {"Na+", 3}}};
    ok.manifest_path = "out/manifest.json";
    ok.warnings = {to_warning("W_TOPOLOGY_GRAPH_MISSING", std::string("components[0].topology_graph"), "no graph")};
    const RunErrorEnvelope failed = error_to_envelope(std::nullopt, vorn_pack::PackError::placement("no room"));
    std::cout << to_compact_text(ok) << "\n" << to_compact_text(failed) << "\n";
    const RunEvent events[] = {RunStarted{"r1", 0},
                               PhaseStarted{"r1", "packing", 1},
                               PhaseProgress{"r1", "packing", 50.0f, 2, 10, std::nullopt},
                               PhaseProgress{"r1", "packing", 75.0f, 3, std::nullopt, std::nullopt},
                               PhaseCompleted{"r1", "manifest", 4, std::string("out/manifest.json")},
                               RunCompleted{"r1", 5, ok},
                               RunFailed{"vorn-pack-run", 6, failed}};
    for (const auto& e : events) std::cout << event_text(e) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--agent-load") return agent_load(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "--agent-samples") return agent_samples();
    if (argc == 3 && std::string(argv[1]) == "--empty-graph") {
        vorn_topology::write_topology_graph_file(vorn_topology::TopologyGraph{}, argv[2]);
        return 0;
    }
    bool json = false;
    bool events = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--events") {
            events = true;
        } else {
            path = a;
        }
    }
    if (path.empty()) {
        std::cerr << "usage: vorn_pack_tool [--json] [--events] input\n";
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const vorn_pack::PackConfig config =
            json ? vorn_pack::pack_config_from_json(text.str()) : vorn_pack::parse_packmol_inp(text.str());
        vorn_pack::StreamEmitter emitter;
        emitter.ndjson.enabled = events;
        vorn_pack::PackSummary summary;
        const auto out = vorn_pack::run_with_stream(config, emitter, &summary);
        const vorn_pack::PackConfig n = config.normalized();
        if (n.output) {
            vorn_structure::write_output(out, *n.output, n.pbc || n.add_box_sides, !n.ignore_conect,
                                         n.hexadecimal_indices, n.add_box_sides_fix.value_or(0.0f));
        }
        // Written all the same, for a look at the best packing reached; the status says it failed.
        if (!summary.solved) {
            std::cerr << summary.describe() << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
