// ORCA-format output inspection on a generated output of about 200 MB: a long optimisation whose
// cycles each print energies, warnings and Mulliken, Loewdin and Hirshfeld tables of 500 atoms,
// then a frequency section and an NMR shielding summary. Bytes processed are the output's bytes;
// the peak resident size is reported beside the file size (the parser reads the file whole).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vorn_qm/inspection.hpp"

namespace {

// Generates one large ORCA-style text and times its inspection twice: from memory, and from a file
// on disk. The text is created on first use and kept until the program ends; the file is written
// from it, so both cases parse the same bytes. Memory is read from the process-wide peak, which
// makes the memory figures depend on what ran earlier in the same process.
constexpr int kAtoms = 500;
constexpr std::size_t kTargetBytes = 200u << 20;

// Elements repeat O, C, H with the atom index, so every table names the same element for a given
// atom.
const char* element(int i) { return i % 3 == 0 ? "O" : (i % 3 == 1 ? "C" : "H"); }

std::string generated_output() {
    std::string out;
    // The spare 4 MiB holds the overshoot of the last cycle and the closing sections, so the
    // string does not have to reallocate and copy some 200 MB while growing.
    out.reserve(kTargetBytes + (4u << 20));
    out += "                                 *****************\n                                 * O   R   C   A *\n";
    out += "                                 *****************\n\n";
    char line[160];
    // The size is tested only between cycles, so the text ends on a complete cycle. One cycle
    // takes roughly 39 KB, which gives more than 5,000 of them.
    for (int cycle = 1; out.size() < kTargetBytes; ++cycle) {
        out += "\n                         *************************************\n";
        std::snprintf(line, sizeof line, "                         *          GEOMETRY OPTIMIZATION CYCLE %4d *\n", cycle);
        out += line;
        out += "                         *************************************\n\n";
        out += "WARNING: Geometry Optimization\n  ===> : Switching off AutoStart\n       ===> : For this calculation a MO guess is used\n";
        out += "  *****************************************************\n  *                     SUCCESS                       *\n";
        out += "  *           SCF CONVERGED AFTER  12 CYCLES          *\n  *****************************************************\n\n";
        // The minus sign sits in the format and the value grows with the cycle, so the energy
        // falls by 1e-6 Eh each time. The final energy line of the cycle uses the same expression,
        // so the two agree.
        std::snprintf(line, sizeof line, "Total Energy       :        -%.8f Eh           -%.5f eV\n", 1520.0 + cycle * 1e-6,
                      41361.0 + cycle * 1e-5);
        out += line;
        out += "\n-----------------------\nMULLIKEN ATOMIC CHARGES\n-----------------------\n";
        for (int i = 0; i < kAtoms; ++i) {
            // Charges repeat every 7 atoms here, every 5 in the Loewdin table and every 9 in the
            // Hirshfeld one, so the tables differ: atom 0 gets -0.037037, -0.046913 and -0.044000.
            std::snprintf(line, sizeof line, "%4d %-2s:   %10.6f\n", i, element(i), (i % 7 - 3) * 0.0123456);
            out += line;
        }
        out += "Sum of atomic charges:   -0.0000000\n\n----------------------\nLOEWDIN ATOMIC CHARGES\n----------------------\n";
        for (int i = 0; i < kAtoms; ++i) {
            std::snprintf(line, sizeof line, "%4d %-2s:   %10.6f\n", i, element(i), (i % 5 - 2) * 0.0234567);
            out += line;
        }
        out += "\n------------------\nHIRSHFELD ANALYSIS\n------------------\n\nTotal integrated alpha density =    200.000000001\n";
        out += "Total integrated beta density  =    200.000000001\n\n  ATOM     CHARGE      SPIN    \n";
        for (int i = 0; i < kAtoms; ++i) {
            std::snprintf(line, sizeof line, "%4d %-2s  %10.6f    0.000000\n", i, element(i), (i % 9 - 4) * 0.011);
            out += line;
        }
        out += "\n  TOTAL        -0.000000    0.000000\n\n";
        std::snprintf(line, sizeof line, "FINAL SINGLE POINT ENERGY     -%.9f\n", 1520.0 + cycle * 1e-6);
        out += line;
    }
    out += "\n                    ***********************HURRAY********************\n";
    out += "-----------------------\nVIBRATIONAL FREQUENCIES\n-----------------------\n\nScaling factor for frequencies =  1.000000000\n\n";
    for (int i = 0; i < 3 * kAtoms; ++i) {
        // Three modes per atom make 1,500. The first six are zero, as for the translations and
        // rotations of a non-linear molecule, and mode 6 is the first real one at 16.00.
        std::snprintf(line, sizeof line, "%6d:   %10.2f cm**-1\n", i, i < 6 ? 0.0 : 10.0 + i);
        out += line;
    }
    out += "\n--------------------------------\nCHEMICAL SHIELDING SUMMARY (ppm)\n--------------------------------\n\n";
    out += "  Nucleus  Element    Isotropic     Anisotropy\n  -------  -------  ------------   ------------\n";
    for (int i = 0; i < kAtoms; ++i) {
        std::snprintf(line, sizeof line, "  %5d      %-2s       %9.3f       %9.3f\n", i, element(i), 30.0 + i * 0.1, 10.0 + i * 0.01);
        out += line;
    }
    out += "\n                             ****ORCA TERMINATED NORMALLY****\n";
    return out;
}

const std::string& output_text() {
    static const std::string text = generated_output();
    return text;
}

// The generated output as a file, removed when the program ends.
struct OutputFile {
    std::string path;
    OutputFile() {
        // The process id in the name keeps benchmarks running at the same time from overwriting
        // each other's file.
        path = (std::filesystem::temp_directory_path() / ("qm_output_parser_bench_" + std::to_string(::getpid()) + ".out")).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anything opens the path.
        std::ofstream(path, std::ios::binary) << output_text();
    }
    ~OutputFile() { std::filesystem::remove(path); }
};

const std::string& output_file() {
    static const OutputFile file;
    return file.path;
}

// Linux gives ru_maxrss in KiB, hence the division to MiB. It is a high-water mark: it does not
// fall when memory is freed.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_OrcaInspectText(benchmark::State& state) {
    const std::string& text = output_text();
    std::size_t tables = 0;
    for (auto _ : state) {
        auto record = vorn_qm::parsers::orca::inspect("/nonexistent/bench.out", text);
        // Taken from the last iteration and shown as a counter, so a parser that stops finding
        // charge tables is visible beside its speed.
        tables = record.charge_analysis.size();
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["file_mb"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["tables"] = static_cast<double>(tables);
}
BENCHMARK(BM_OrcaInspectText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reading the file whole and parsing it, as inspect-output does. Peak resident size minus the
// generated text kept for the other case is what a fresh process would need.
void BM_OrcaInspectFile(benchmark::State& state) {
    const std::string& path = output_file();
    // Read after the text and the file exist, so generating them is not counted as growth. Growth
    // shows only what rises above the earlier peak; if the in-memory case ran first, its peak is
    // already included here.
    const double before = peak_rss_mb();
    for (auto _ : state) {
        auto record = vorn_qm::parsers::inspect_output(path, "orca");
        // The result may hold something other than an inspection; that is reported as an error
        // instead of passing as a fast parse.
        if (!std::holds_alternative<vorn_qm::parsers::OutputInspection>(record)) state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_text().size()));
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["peak_growth_mb"] = peak_rss_mb() - before;
    state.counters["file_mb"] = static_cast<double>(output_text().size()) / (1 << 20);
}
BENCHMARK(BM_OrcaInspectFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
