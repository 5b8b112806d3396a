// Fuzz target: TngReader on arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "quor_io/tng.hpp"
#include "traj_harness.hpp"

// Runs the shared reader passes on the whole input as one .tng file and holds any frame-count hint
// to the frames a completed full read delivers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".tng");
    const auto& path = file.write(data, size);
    quor_fuzz::exercise(path, true, [](const auto& p) { return quor_io::TngReader::open(p); }, true);
    return 0;
}
