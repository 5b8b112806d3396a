// Fuzz target: the pack agent's request validation, as pack_agent_validate runs it. The input is
// cut at its first line "@@": the request text before it, and a structure file after it, written as
// solute.pdb in the process's scratch folder (the working directory, where the request's relative
// paths resolve). Validation never throws and writes nothing; any exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract_harness.hpp"
#include "vorn_pack/agent/pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quor_fuzz::enter_scratch_dir();
    const auto [request, structure] =
        quor_fuzz::split_at_marker(std::string_view(reinterpret_cast<const char*>(data), size));
    quor_fuzz::write_bytes("solute.pdb", structure.data(), structure.size());
    const auto answer = vorn_pack::agent::validate_request_json(request);
    if (answer.exit_code < 0) __builtin_trap();
    quor_fuzz::render(answer.document);
    return 0;
}
