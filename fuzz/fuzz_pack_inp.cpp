// Fuzz target: the packmol-style input reader on arbitrary text. A configuration that was read is
// written as JSON and read back (it must come back the same), then normalised and written again.
// A PackError is the expected answer to damaged input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_pack/inp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const vorn_pack::PackConfig config = vorn_pack::parse_packmol_inp(text);
        // A ConfigJsonError escapes: the JSON form of a read input must be readable.
        if (!(vorn_pack::pack_config_from_json(vorn_pack::pack_config_to_json(config)) == config)) __builtin_trap();
        const vorn_pack::PackConfig normalized = config.normalized();
        if (!(vorn_pack::pack_config_from_json(vorn_pack::pack_config_to_json(normalized)) == normalized)) {
            __builtin_trap();
        }
    } catch (const vorn_pack::PackError&) {
    }
    return 0;
}
