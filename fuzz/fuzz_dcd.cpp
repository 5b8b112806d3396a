// Fuzz target: DcdReader on arbitrary file contents, including its flat x, y, z reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quor_io/dcd.hpp"
#include "traj_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".dcd");
    const auto& path = file.write(data, size);
    const auto open = [](const auto& p) { return quor_io::DcdReader::open(p); };
    quor_fuzz::exercise(path, true, open);
    // Single precision: 12 bytes per atom and frame at the least.
    quor_fuzz::exercise_flat_within(path, size, 12, open);
    return 0;
}
