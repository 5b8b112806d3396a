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
    // Single precision: 12 bytes per atom and frame at the least.
    quor_fuzz::exercise_flat_within(path, size, 12, open);
    return 0;
}
