// Fuzz target: the polymer builder's source bundle reader, as build_agent_inspect_source runs it on
// the input written as source.bundle.json in the process's scratch folder (the working directory,
// where the artefact paths of the bundle resolve), beside the example bundle's artefact files.
// Refusals are error documents, so any exception is a fault.
#include <cstddef>
#include <cstdint>

#include "contract_harness.hpp"
#include "vorn_build/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quor_fuzz::enter_scratch_dir();
    static const bool examples = (vorn_build::contract::write_example_bundle("example.bundle.json"), true);
    (void)examples;
    quor_fuzz::write_bytes("source.bundle.json", reinterpret_cast<const char*>(data), size);
    const auto [code, document] = vorn_build::contract::inspect_source_json("source.bundle.json");
    if (code != 0 && code != 2) __builtin_trap();
    quor_fuzz::render(document);
    return 0;
}
