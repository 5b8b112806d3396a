// Fuzz target: XyzTrajReader on arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "quor_io/xyz_traj.hpp"
#include "traj_harness.hpp"

// Runs the shared reader passes on the whole input as one .xyz file; exact_hint stays false, so a
// frame-count hint is not compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".xyz");
    const auto& path = file.write(data, size);
    quor_fuzz::exercise(path, true, [](const auto& p) { return quor_io::XyzTrajReader::open(p); });
    return 0;
}
