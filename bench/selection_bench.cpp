// Selection compile + evaluation on a synthetic solvated protein of 1,000,000 atoms.
// Items are atoms: items_per_second is atoms evaluated per second.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"

namespace {

// Times atom selection two ways over one shared in-memory system: compiling each query text from
// scratch, and repeating a select whose result is already cached. The system is built on the first
// call of its accessor, which both benchmarks make ahead of their timed loops, so construction is
// not measured. Query texts sit in a table, and the benchmark argument is the index into it.
constexpr std::size_t kAtoms = 1'000'000;
constexpr std::size_t kProteinAtoms = 150'000;

// Four chains of residues cycling through the standard amino acids (10 atoms each), then water
// (OW, HW1, HW2) with one NA/CL pair every 100 waters.
quor_core::System& synthetic_system() {
    static quor_core::System system = [] {
        static constexpr std::array<std::string_view, 20> kResidues = {
            "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
            "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};
        static constexpr std::array<std::string_view, 10> kNames = {"N", "H", "CA", "HA", "CB", "CG", "CD", "HB1", "C", "O"};
        // Parallel to kNames: entry a is the element of atom name a, so "CA" here is a carbon.
        static constexpr std::array<std::string_view, 10> kElements = {"N", "H", "C", "H", "C", "C", "C", "H", "C", "O"};
        quor_core::StringInterner in;
        quor_core::AtomTable t;
        t.atom_name_ids.reserve(kAtoms);
        t.residue_name_ids.reserve(kAtoms);
        t.residue_numbers.reserve(kAtoms);
        t.chain_ids.reserve(kAtoms);
        t.element_ids.reserve(kAtoms);
        t.masses.reserve(kAtoms);
        // Pushes to all six columns at once, so that one index means the same atom in each of
        // them.
        const auto add = [&](std::string_view name, std::string_view resname, std::int32_t resid, std::string_view chain,
                             std::string_view element) {
            t.atom_name_ids.push_back(in.intern_upper(name));
            t.residue_name_ids.push_back(in.intern_upper(resname));
            t.residue_numbers.push_back(resid);
            t.chain_ids.push_back(in.intern_upper(chain));
            t.element_ids.push_back(in.intern_upper(element));
            t.masses.push_back(1.0f);
        };
        const std::size_t residues = kProteinAtoms / kNames.size();
        for (std::size_t r = 0; r < residues; ++r) {
            // Multiplying before dividing gives equal quarters: of 15,000 residues, r = 3749 gives
            // 14996 / 15000 = 0 (A) and r = 3750 gives 1 (B).
            const std::string_view chain = std::array<std::string_view, 4>{"A", "B", "C", "D"}[r * 4 / residues];
            for (std::size_t a = 0; a < kNames.size(); ++a) {
                // Residue numbers start at 1 and run on across chains, so "resid 10-20" matches in
                // chain A only.
                add(kNames[a], kResidues[r % kResidues.size()], static_cast<std::int32_t>(r + 1), chain, kElements[a]);
            }
        }
        std::int32_t resid = static_cast<std::int32_t>(residues);
        std::size_t waters = 0;
        // The + 3 leaves room for a whole water. The loop can stop one or two atoms short, and the
        // single-atom loop after it fills the table to exactly kAtoms.
        while (t.atom_name_ids.size() + 3 <= kAtoms) {
            ++resid;
            if (++waters % 100 == 0) {
                add(resid % 2 ? "NA" : "CL", resid % 2 ? "NA" : "CL", resid, "I", resid % 2 ? "NA" : "CL");
                continue;
            }
            add("OW", "SOL", resid, "W", "O");
            add("HW1", "SOL", resid, "W", "H");
            add("HW2", "SOL", resid, "W", "H");
        }
        while (t.atom_name_ids.size() < kAtoms) add("NA", "NA", ++resid, "I", "NA");
        // The table stores only ids, which mean nothing without the interner that issued them, so
        // both are handed over together.
        return quor_core::System::with_atoms(std::move(t), std::move(in), std::nullopt);
    }();
    return system;
}

constexpr std::array<const char*, 12> kTexts = {
    "name CA",
    "resname ALA and name CA",
    "protein and not backbone",
    "backbone",
    "sidechain",
    "resid 10-20 or chain B",
    "(resname SOL and name OW) or element NA",
    "not protein and not resname SOL",
    "name N CA C O CB CG",
    "resid 1 5 9 13 17 21 25 29 33 37 41 45 49 53 57 61 65 69 73 77",
    "all",
    "element H and not (resname SOL or protein)",
};

void BM_CompileSelection(benchmark::State& state) {
    quor_core::System& system = synthetic_system();
    const char* text = kTexts[static_cast<std::size_t>(state.range(0))];
    std::size_t selected = 0;
    for (auto _ : state) {
        quor_core::Selection s = quor_core::compile_selection(text, system);
        selected = s.size();
        benchmark::DoNotOptimize(s.indices);
    }
    // Counts the whole system per iteration, not the atoms selected, so rates of different queries
    // compare directly.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * system.n_atoms()));
    state.SetLabel(std::string(text) + " -> " + std::to_string(selected) + " atoms");
}
// DenseRange includes both ends, hence the - 1.
BENCHMARK(BM_CompileSelection)->DenseRange(0, kTexts.size() - 1)->Unit(benchmark::kMillisecond);

// A cache hit: lookup by text and a shared index list, independent of the atom count.
void BM_SelectCached(benchmark::State& state) {
    quor_core::System& system = synthetic_system();
    // Fills the cache before timing, so that even the first timed call is a hit.
    system.select("protein and not backbone");
    for (auto _ : state) benchmark::DoNotOptimize(system.select("protein and not backbone"));
}
BENCHMARK(BM_SelectCached);

}  // namespace
