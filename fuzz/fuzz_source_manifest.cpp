// Fuzz target: the manifests that tools read as their sources. The first byte picks the reader, the
// rest is the file, written in the process's scratch folder (the working directory, where the
// paths a manifest records resolve):
//   0  the pack agent's polymer build hand-off (a build manifest, as build.json)
//   1  the pack agent's charge manifest reader (charge.json)
//   2  the polymer builder's charge manifest reader (charge.json)
//   3  the coarse-grained agent's validation of a request whose source is manifest.json of kind
//      "polymer_build_manifest" (3), "polymer_pack_manifest" (4) or "source_manifest" (5)
// The loaders answer damaged files with a PackError or an error record, the agent with an error
// document; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "contract_harness.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_cg/agent/contract/documents.hpp"
#include "vorn_cg/agent/entry.hpp"
#include "vorn_common/charge.hpp"
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/error.hpp"

namespace {

// The agent's example request with its source replaced by manifest.json of `kind`.
std::string cg_request(const char* kind) {
    nlohmann::json request = vorn_cg::agent::agent_contract::example_request();
    request["source"] = {{"kind", kind}, {"path", "manifest.json"}};
    return request.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    quor_fuzz::enter_scratch_dir();
    const char* text = reinterpret_cast<const char*>(data) + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 6) {
        case 0: {
            quor_fuzz::write_bytes("build.json", text, length);
            vorn_pack::agent::PolymerBuildArtifactRef ref;
            ref.build_manifest = "build.json";
            const auto loaded = vorn_pack::agent::load_polymer_build_handoff(ref);
            if (const auto* handoff = std::get_if<vorn_pack::agent::LoadedPolymerBuildHandoff>(&loaded))
                quor_fuzz::render(handoff->manifest);
            break;
        }
        case 1:
        case 2: {
            quor_fuzz::write_bytes("charge.json", text, length);
            try {
                const vorn_common::ChargeManifest manifest = data[0] % 6 == 1
                                                                 ? vorn_pack::agent::load_charge_manifest("charge.json")
                                                                 : vorn_build::contract::load_charge_manifest("charge.json");
                (void)vorn_common::compute_solute_net_charge(manifest);
            } catch (const vorn_pack::PackError&) {
            } catch (const vorn_common::ChargeError&) {
            }
            break;
        }
        default: {
            static const std::string requests[3] = {cg_request("polymer_build_manifest"),
                                                    cg_request("polymer_pack_manifest"), cg_request("source_manifest")};
            quor_fuzz::write_bytes("manifest.json", text, length);
            const auto [code, document] = vorn_cg::agent::validate_request_json(requests[data[0] % 6 - 3]);
            if (code < 0) __builtin_trap();
            quor_fuzz::render(document);
            break;
        }
    }
    return 0;
}
