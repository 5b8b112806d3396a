// Fuzz target: the polymer builder's request validation, as build_agent_validate runs it. The
// input is cut at its first line "@@": the request text before it, and the source bundle after it,
// written as source.bundle.json in the process's scratch folder (the working directory), where
// the request's relative paths resolve, beside the example bundle's artefact files (training.pdb,
// training.prmtop, training_charge.json, training.ffxml). Requests that ask for deep validation (the default) are
// skipped: deep validation is a whole build. Refusals are error documents, so any exception is a
// fault.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "contract_harness.hpp"
#include "vorn_build/discovery.hpp"
#include "vorn_build/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quor_fuzz::enter_scratch_dir();
    static const bool examples = (vorn_build::contract::write_example_bundle("example.bundle.json"), true);
    (void)examples;
    const auto [request, bundle] =
        quor_fuzz::split_at_marker(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto parsed = vorn_build::contract::parse_json(request);
    if (const auto* read = std::get_if<vorn_build::contract::BuildRequest>(&parsed); read && read->validation.depth == "deep")
        return 0;
    quor_fuzz::write_bytes("source.bundle.json", bundle.data(), bundle.size());
    const auto [code, document] = vorn_build::contract::validate_request_json(request);
    if (code != 0 && code != 2) __builtin_trap();
    quor_fuzz::render(document);
    return 0;
}
