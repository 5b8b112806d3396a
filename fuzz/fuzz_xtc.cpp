// Fuzz target: XtcReader on arbitrary file contents, including its flat x, y, z read path.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quor_io/xtc.hpp"
#include "traj_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchFile file(".xtc");
    const auto& path = file.write(data, size);
    quor_fuzz::exercise(path, false, [](const auto& p) { return quor_io::XtcReader::open(p); });
    try {
        auto r = quor_io::XtcReader::open(path);
        const std::size_t n = r->n_atoms();
        // Room for kChunk frames when the input could hold a frame of n atoms (compressed frames
        // take well over a bit per atom).
        const std::size_t frames = n != 0 && n / 8 <= size ? quor_fuzz::kChunk : 0;
        std::vector<float> flat(3 * n * frames);
        while (r->read_chunk_into_coords3(quor_fuzz::kChunk, flat) > 0) {
        }
        r->reset();
        const std::vector<std::uint32_t> idx = {0u};
        if (n > 0) (void)r->read_chunk_into_coords3_selected(quor_fuzz::kChunk, idx, flat);
    } catch (const quor_core::TrajError&) {
    }
    return 0;
}
