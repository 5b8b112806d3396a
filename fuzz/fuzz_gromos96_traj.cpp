// Fuzz target: Gromos96TrajReader on arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "quor_io/gromos96_traj.hpp"
#include "traj_harness.hpp"

// Each input overwrites one static scratch file, whose path goes to the shared exercise harness
// with a callback that opens the reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".g96");
    const auto& path = file.write(data, size);
    quor_fuzz::exercise(path, true, [](const auto& p) { return quor_io::Gromos96TrajReader::open(p); });
    return 0;
}
