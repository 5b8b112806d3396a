// Fuzz target: the builder charge manifest reader on arbitrary JSON text, followed by the field
// kinds and the net charge of a manifest that was read. A ChargeError is the expected answer to
// damaged input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_common/charge.hpp"
#include "vorn_common/charge_manifest.hpp"
#include "vorn_common/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const vorn_common::ChargeManifest manifest = vorn_common::charge_manifest_from_json_text(text);
        (void)vorn_common::charge_manifest_field_kinds(manifest);
        (void)vorn_common::compute_solute_net_charge(manifest);
    } catch (const vorn_common::ChargeError&) {
    }
    return 0;
}
