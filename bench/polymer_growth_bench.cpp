// Chain growth of the polymer builder alone: a 1,000-unit polyethylene (head HEA, repeat REP, tail
// TAI from the builder's trimer test data, about 6,000 atoms) built by build_polymer_graph in
// "random_walk" (layout, placement, junctions, rotatable-edge solver, staged file and quality
// check; goal under 0.5 s), a 200-unit chain in "random_walk", and the 1,000-unit chain in
// "extended" (no solver) for comparison.
//
//     build/dev/bench/polymer_growth_bench [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn_build/polymer/build.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn_build::polymer;

fs::path trimer() {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    const fs::path base = root ? fs::path(root) : fs::path(QUOR_SOURCE_ROOT);
    return base / "components/vorn-build/tests/data/polyethylene_trimer.pdb";
}

struct Chain {
    std::vector<GraphNodeSpec> nodes;
    std::vector<GraphEdgeSpec> edges;
};

// HEA - REP x (units - 2) - TAI, tail carbon C2 to head carbon C1, "trans" as the run compiles it.
Chain linear(std::size_t units) {
    Chain g;
    for (std::size_t i = 0; i < units; ++i) {
        const std::string name = i == 0 ? "HEA" : (i + 1 == units ? "TAI" : "REP");
        std::string token = "t";
        token += std::to_string(i);
        g.nodes.push_back({token, name, name});
    }
    for (std::size_t i = 0; i + 1 < units; ++i) {
        GraphEdgeSpec e;
        e.edge_id = "e";
        e.edge_id += std::to_string(i);
        e.parent_attach_atom = "C2";
        e.child_attach_atom = "C1";
        e.branch_spread = "even";
        e.torsion_mode = "trans";
        e.parent = i;
        e.child = i + 1;
        g.edges.push_back(e);
    }
    return g;
}

void grow(benchmark::State& state, const char* mode) {
    const Chain g = linear(static_cast<std::size_t>(state.range(0)));
    const fs::path dir = fs::temp_directory_path() / "quor_polymer_growth_bench";
    const std::string out = (dir / "chain.pdb").string();
    std::size_t atoms = 0;
    for (auto _ : state) {
        const PolymerBuiltArtifact a =
            build_polymer_graph(trimer().string(), 3, g.nodes, g.edges, 0, mode, "training", 11, false, out);
        atoms = a.output.atoms.size();
        benchmark::DoNotOptimize(a.qc_report.severe_nonbonded_clash_count);
    }
    state.counters["atoms"] = static_cast<double>(atoms);
    fs::remove_all(dir);
}

void BM_GrowRandomWalk(benchmark::State& state) { grow(state, "random_walk"); }
void BM_GrowExtended(benchmark::State& state) { grow(state, "extended"); }

BENCHMARK(BM_GrowRandomWalk)->Arg(1000)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowExtended)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
