// Fuzz target: the analysis contract's request, result and event validation on arbitrary JSON
// text; the first byte picks the document kind (0 request, strict; 1 request, lenient; 2 result;
// 3 event; the rest also normalises the text as a request). Findings are reported in the answer
// document, which must render as JSON text; a ContractError is the expected answer to text that is
// not one JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quor_py/contract/operations.hpp"

namespace qc = quor_py::contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned kind = data[0] % 5;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    nlohmann::json value;
    try {
        value = qc::parse_json_argument(text);
    } catch (const qc::ContractError&) {
        return 0;
    }
    nlohmann::json answer;
    switch (kind) {
        case 0: answer = qc::vorn_md_validate_request_value(value, true, false); break;
        case 1: answer = qc::vorn_md_validate_request_value(value, false, false); break;
        case 2: answer = qc::vorn_md_validate_result_value(value); break;
        case 3: answer = qc::vorn_md_validate_event_value(value); break;
        default: {
            answer = qc::vorn_md_normalize_request_value(value, true);
            // Normalising twice changes nothing more.
            if (qc::vorn_md_normalize_request_value(answer, true) != answer) __builtin_trap();
            break;
        }
    }
    (void)answer.dump();
    return 0;
}
