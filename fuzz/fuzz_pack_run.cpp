// Fuzz target: whole packing runs on small packmol-style inputs. The structures may name the two
// templates this target writes into its scratch folder (w.pdb, a three-atom water; u.pdb, an
// eight-atom urea); inputs naming anything else, or more than 24 molecules, are skipped. Loop
// counts and attempts are capped and file outputs (snapshots, restart files) switched off so that
// one input runs in milliseconds. A PackError is the expected answer; the summary of a finished
// run must agree with the returned atoms.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "scratch_file.hpp"
#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_pack/inp.hpp"
#include "vorn_pack/pack.hpp"

namespace {

constexpr const char* kWater =
    "HETATM    1  OW  SOL     1       0.000   0.000   0.000  1.00  0.00           O\n"
    "HETATM    2  HW1 SOL     1       0.957   0.000   0.000  1.00  0.00           H\n"
    "HETATM    3  HW2 SOL     1      -0.240   0.927   0.000  1.00  0.00           H\n"
    "END\n";
constexpr const char* kUrea =
    "HETATM    1  C   URE     1       0.000   0.000   0.000  1.00  0.00           C\n"
    "HETATM    2  O   URE     1       0.000   1.230   0.000  1.00  0.00           O\n"
    "HETATM    3  N1  URE     1       1.160  -0.700   0.000  1.00  0.00           N\n"
    "HETATM    4  N2  URE     1      -1.160  -0.700   0.000  1.00  0.00           N\n"
    "HETATM    5  H11 URE     1       2.020  -0.180   0.000  1.00  0.00           H\n"
    "HETATM    6  H12 URE     1       1.160  -1.710   0.000  1.00  0.00           H\n"
    "HETATM    7  H21 URE     1      -2.020  -0.180   0.000  1.00  0.00           H\n"
    "HETATM    8  H22 URE     1      -1.160  -1.710   0.000  1.00  0.00           H\n"
    "END\n";

bool prepare() {
    const std::filesystem::path dir = quor_fuzz::scratch_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "w.pdb") << kWater;
    std::ofstream(dir / "u.pdb") << kUrea;
    std::filesystem::current_path(dir);
    return true;
}

template <class T>
void cap(std::optional<T>& v, T limit) {
    if (!v || *v > limit) v = limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = prepare();
    (void)ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vorn_pack::PackConfig c;
    try {
        c = vorn_pack::parse_packmol_inp(text);
    } catch (const vorn_pack::PackError&) {
        return 0;
    }
    std::size_t total = 0;
    for (auto& s : c.structures) {
        if (s.path != "w.pdb" && s.path != "u.pdb") return 0;
        if (s.format && *s.format != "pdb") return 0;
        if (s.topology || s.restart_from || s.restart_to) return 0;
        total += s.count;
        cap<std::size_t>(s.nloop, 3);
        cap<std::size_t>(s.nloop0, 2);
        if (s.maxmove) cap<std::size_t>(s.maxmove, 4);
    }
    if (total > 24) return 0;
    c.filetype.reset();
    c.restart_from.reset();
    c.restart_to.reset();
    c.writeout.reset();
    c.writebad = false;
    c.write_crd.reset();
    cap<std::size_t>(c.nloop, 3);
    cap<std::size_t>(c.nloop0, 2);
    cap<std::size_t>(c.maxit, 10);
    cap<std::size_t>(c.gencan_maxit, 10);
    cap<std::size_t>(c.max_attempts, 300);
    if (c.relax_steps) cap<std::size_t>(c.relax_steps, 3);
    try {
        vorn_pack::PackSummary summary;
        const auto out = vorn_pack::run_with_stream(c, vorn_pack::StreamEmitter{}, &summary);
        if (out.atoms.empty() != (total == 0)) __builtin_trap();
        // The smallest distance reported is below the cutoff (its square is; the root may round up
        // to the cutoff itself), or infinity when no pair is that close.
        if (!std::isinf(summary.min_distance) && !(summary.min_distance <= summary.tolerance)) __builtin_trap();
    } catch (const vorn_pack::PackError&) {
    }
    return 0;
}
