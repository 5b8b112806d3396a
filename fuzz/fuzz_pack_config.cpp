// Fuzz target: the packer configuration's JSON reader on arbitrary text. A configuration that was
// read is written back and read again, and so is its normalised copy: the reader must accept what
// the writer wrote and give the same configuration. A ConfigJsonError (reading) or a PackError
// (normalisation) is the expected answer to damaged input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"

namespace {

void round_trip(const vorn_pack::PackConfig& config) {
    const std::string text = vorn_pack::pack_config_to_json(config);
    // A ConfigJsonError here escapes: the writer wrote a document its own reader refuses.
    if (!(vorn_pack::pack_config_from_json(text) == config)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vorn_pack::PackConfig config;
    try {
        config = vorn_pack::pack_config_from_json(text);
    } catch (const vorn_pack::ConfigJsonError&) {
        return 0;
    }
    round_trip(config);
    try {
        const vorn_pack::PackConfig normalized = config.normalized();
        round_trip(normalized);
        if (!(normalized.normalized() == normalized) && !normalized.short_tol_dist) __builtin_trap();
    } catch (const vorn_pack::PackError&) {
    }
    return 0;
}
