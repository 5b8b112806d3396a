// Fuzz target: the simulation planner's request reader. The first byte picks the entry point:
// cg_simulate_validate (0), or cg_simulate_plan with the request's own engine (1), "gromacs" (2) or
// "openmm" (3); the rest is the request text. Both write nothing; refusals are error documents, so
// any exception is a fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract_harness.hpp"
#include "vorn_cg/simulate/contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    quor_fuzz::enter_scratch_dir();
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace sc = vorn_cg::simulate_contract;
    const unsigned pick = data[0] % 4;
    std::optional<std::string> engine;
    if (pick == 2) engine = "gromacs";
    if (pick == 3) engine = "openmm";
    const auto [code, document] = pick == 0 ? sc::validate_request_json(text) : sc::plan_request_json(text, engine);
    if (code != 0 && code != 2) __builtin_trap();
    quor_fuzz::render(document);
    return 0;
}
