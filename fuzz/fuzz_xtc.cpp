// Fuzz target: XtcReader on arbitrary file contents, including its flat x, y, z reads.
#include <cstddef>
#include <cstdint>

#include "quor_io/xtc.hpp"
#include "traj_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".xtc");
    const auto& path = file.write(data, size);
    const auto open = [](const auto& p) { return quor_io::XtcReader::open(p); };
    quor_fuzz::exercise(path, true, open);
    // Flat buffers for kChunk frames when the input could hold a frame of the file's atom count
    // (compressed frames take well over a bit per atom).
    std::size_t room = 0;
    try {
        const std::size_t n = open(path)->n_atoms();
        room = n != 0 && n / 8 <= size ? quor_fuzz::kChunk : 0;
    } catch (const quor_core::TrajError&) {
        return 0;
    }
    quor_fuzz::exercise_flat(path, room, open);
    return 0;
}
