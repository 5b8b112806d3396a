// Fuzz target: the QM request reader and validator on arbitrary JSON text. A request that was read
// is validated, written back with every default and read again (it must read, and write the same
// document); the validation document of the text is rendered. Reading faults come back as error
// records, so any exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vorn_qm/contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = vorn_qm::contract::parse_request(text);
    if (const auto* request = std::get_if<vorn_qm::contract::QmRequest>(&read)) {
        (void)vorn_qm::contract::validate_request(*request);
        const nlohmann::json written = vorn_qm::contract::write_request(*request);
        const std::string again = written.dump();
        const auto reread = vorn_qm::contract::parse_request(again);
        const auto* back = std::get_if<vorn_qm::contract::QmRequest>(&reread);
        if (!back || vorn_qm::contract::write_request(*back) != written) __builtin_trap();
    } else {
        (void)std::get<nlohmann::json>(read).dump();
    }
    (void)vorn_qm::contract::validate_request_json(text).second.dump();
    return 0;
}
