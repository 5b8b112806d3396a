// Fuzz target: the backmap readers. The first byte picks the document: a request, through
// cg_backmap_validate (even), or a plan document written as plan.json in the process's scratch
// folder (odd), read as a run reads a plan_path, then written and read again (it must read, and
// write the same text), run on a frame of as many beads as its sites name (at most 256), once
// directly and twice prepared (all three must give the same atoms), and validated inside a
// request that names it. Refusals are CgError or error documents; anything else is a fault.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "contract_harness.hpp"
#include "vorn_cg/backmap/contract.hpp"
#include "vorn_cg/error.hpp"

namespace {

namespace bm = vorn_cg::backmap;

// Equal coordinates, NaN equal to NaN.
bool same(const std::vector<bm::Vec3>& a, const std::vector<bm::Vec3>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k)
            if (!(a[i][k] == b[i][k] || (std::isnan(a[i][k]) && std::isnan(b[i][k])))) return false;
    return true;
}

void run_plan(const bm::BackmapPlan& plan) {
    std::uint64_t beads = 0;
    for (const auto& t : plan.templates)
        for (const auto& site : t.bead_sites) beads = std::max(beads, site.target_bead_index + 1);
    if (beads > 256) return;
    bm::Frame frame;
    for (std::uint64_t i = 0; i < beads; ++i)
        frame.push_back({3.0 * static_cast<double>(i), static_cast<double>(i % 2), 0.5 * static_cast<double>(i % 3)});
    std::vector<bm::Vec3> direct;
    try {
        direct = plan.execute_frame(frame).coordinates;
    } catch (const vorn_cg::CgError&) {
        return;
    }
    bm::PreparedPlan prepared(plan);
    for (int pass = 0; pass < 2; ++pass)
        if (!same(prepared.execute_frame(frame).coordinates, direct)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    quor_fuzz::enter_scratch_dir();
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace bc = vorn_cg::backmap_contract;
    if (data[0] % 2 == 0) {
        const auto [code, document] = bc::validate_request_json(text);
        if (code != 0 && code != 2) __builtin_trap();
        quor_fuzz::render(document);
        return 0;
    }
    quor_fuzz::write_bytes("plan.json", text.data(), text.size());
    try {
        const auto artifact = vorn_cg::backmap::BackmapArtifact::from_json(text);
        const std::string written = artifact.to_json();
        if (vorn_cg::backmap::BackmapArtifact::from_json(written).to_json() != written) __builtin_trap();
        run_plan(artifact.plan);
    } catch (const vorn_cg::CgError&) {
    }
    const auto [code, document] = bc::validate_request_json(
        R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": "plan.json", "frames": [[[0, 0, 0]]]})");
    if (code != 0 && code != 2) __builtin_trap();
    quor_fuzz::render(document);
    return 0;
}
