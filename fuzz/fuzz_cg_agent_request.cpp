// Fuzz target: the coarse-grained agent's request validation, as cg_agent_validate runs it, from the
// process's scratch folder (the working directory, where the request's relative paths resolve).
// Refusals are error documents, so any exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract_harness.hpp"
#include "vorn_cg/agent/entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quor_fuzz::enter_scratch_dir();
    const auto [code, document] =
        vorn_cg::agent::validate_request_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (code < 0) __builtin_trap();
    quor_fuzz::render(document);
    return 0;
}
