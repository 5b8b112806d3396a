// The builder's quality check on an all-trans polyethylene-like chain of 100,000 atoms (33,334
// backbone carbons, two hydrogens each; goal under 50 ms).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "vorn_build/polymer/qc.hpp"

namespace {

using namespace vorn_build::polymer;

// Generates a flat zigzag hydrocarbon chain together with the bond context the quality check
// expects, then times the check alone. The chain is built once and only read in the loop, and the
// rate is given in atoms.
struct Chain {
    vorn_structure::PackOutput structure;
    BuildQcContext context;
};

Chain chain(std::size_t atoms) {
    Chain c;
    // Rounded up: 100,000 atoms need 33,334 carbons, and the last one fills the final slot and
    // gets no hydrogens.
    const std::size_t carbons = (atoms + 2) / 3;
    const auto add = [&](const char* name, float x, float y, float z) {
        vorn_structure::AtomRecord a;
        a.name = name;
        a.position = {x, y, z};
        c.structure.atoms.push_back(a);
        return c.structure.atoms.size() - 1;
    };
    std::size_t previous = 0;
    for (std::size_t i = 0; i < carbons && c.structure.atoms.size() < atoms; ++i) {
        // Neighbouring carbons differ by 1.27 in x and 0.86 in y, which is 1.53 apart, the length
        // recorded in the context.
        const float x = 1.27f * static_cast<float>(i), y = (i % 2) ? 0.43f : -0.43f;
        const std::size_t carbon = add("C", x, y, 0.0f);
        if (i > 0) {
            c.structure.bonds.push_back({previous, carbon});
            // Two carbons form a residue, so only bonds arriving at an even carbon cross residues.
            // Carbon 2 records a bond from residue 1 to 2.
            if (i % 2 == 0)
                c.context.bonds.push_back({std::to_string(i), "C", "C", i / 2, i / 2 + 1, previous, carbon, 1.53f});
        }
        for (float z : {0.89f, -0.89f})
            if (c.structure.atoms.size() < atoms)
                c.structure.bonds.push_back({carbon, add("H", x, y + (y > 0 ? 0.63f : -0.63f), z)});
        previous = carbon;
    }
    c.context.inter_residue_bond_count = c.context.bonds.size();
    return c;
}

void BM_BuildQc100k(benchmark::State& state) {
    const Chain c = chain(100'000);
    for (auto _ : state) benchmark::DoNotOptimize(recompute_build_qc_report(c.structure, c.context));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.structure.atoms.size()));
}
BENCHMARK(BM_BuildQc100k)->Unit(benchmark::kMillisecond);

}  // namespace
