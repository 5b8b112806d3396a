// Fuzz target: MdcrdReader on arbitrary text. The first byte picks the atom count the reader is
// told (1 to 32, from its five low bits) and whether the topology gives cell angles (bit 5); the
// rest is the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quor_io/amber.hpp"
#include "traj_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static quor_fuzz::ScratchFile file(".mdcrd");
    const std::size_t atoms = 1 + (data[0] & 31u);
    std::optional<std::array<float, 3>> angles;
    if (data[0] & 32u) angles = std::array<float, 3>{109.4712206f, 109.4712206f, 109.4712206f};
    const auto& path = file.write(data + 1, size - 1);
    quor_fuzz::exercise(path, false, [&](const auto& p) { return quor_io::MdcrdReader::open(p, atoms, angles); });
    return 0;
}
