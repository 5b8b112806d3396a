// Fuzz target: AmberNetcdfReader on arbitrary file contents (classic CDF-1, CDF-2 and CDF-5 and
// HDF5-based layouts, all parsed by the netCDF library after the reader's own look at a classic
// header), including its flat x, y, z reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quor_io/amber.hpp"
#include "traj_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".nc");
    const auto& path = file.write(data, size);
    const auto open = [](const auto& p) { return quor_io::AmberNetcdfReader::open(p); };
    // The frame count is the header's, which a file shorter than it says does not open with.
    quor_fuzz::exercise(path, true, open, true);
    // Flat buffers for up to kChunk frames, but never more than the input could hold (12 bytes per
    // atom per frame at the least, in single precision); the atom count comes from the header.
    std::size_t room = 0;
    try {
        const std::size_t n = open(path)->n_atoms();
        room = n == 0 ? 0 : std::min(quor_fuzz::kChunk, size / (12 * n));
    } catch (const quor_core::TrajError&) {
        return 0;
    }
    quor_fuzz::exercise_flat(path, room, open);
    return 0;
}
