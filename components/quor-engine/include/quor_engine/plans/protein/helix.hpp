#pragma once
// One alpha-helical stretch of a protein per frame (PlanOutput Helix): the fragment (a fixed
// residue range, or the longest run of helical residues), its CA atoms superposed onto an ideal
// helix, and radius, twist, rise, length, backbone dipole, deviation, CA pseudo-dihedral, mean
// phi / psi, mean O-N distances and a helical (phi, psi) weight; per residue over the run the
// fraction of frames in the fragment and the mean CA-HA coupling constant. CPU under every device.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans {

struct HelixOptions {
    bool fit = true;
    bool check_each_frame = false;
    std::optional<std::int32_t> residue_start;
    std::optional<std::int32_t> residue_end;
    std::optional<double> length_scale;  // 1.0 when absent
};

// The superposition of one frame's fragment CA atoms onto the ideal helix.
struct FitResult {
    std::vector<quor_core::Vec3d> fitted;
    std::vector<double> deviations;
    double rmsd = 0.0;
};

class HelixPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "HelixPlan", .area = "protein",
        .cell = executor::CellRule::AnyOptions};

    HelixPlan(quor_core::Selection selection, HelixOptions options)
        : selection_(std::move(selection)), options_(std::move(options)) {}

    // Throws TrajError: Parse "helix length_scale must be finite and > 0", "helix residue_end must be
    // >= residue_start", "helix residue_start and residue_end must be set together"; Mismatch "helix
    // residue_start {} not found", "helix residue_end {} not found", "helix residue range must be a
    // contiguous single-chain fragment".
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    using Fragment = std::pair<std::size_t, std::size_t>;

    std::optional<Fragment> search(const BackboneFrame& frame) const;
    void record(const BackboneFrame& frame, const std::optional<Fragment>& fragment);

    quor_core::Selection selection_;
    HelixOptions options_;
    double scale_ = 1.0;
    BackboneModel model_;
    std::optional<Fragment> fixed_;
    std::optional<Fragment> cached_;
    executor::HelixOutput out_;
    std::vector<std::uint64_t> helix_counts_;
    std::vector<double> coupling_sums_;
    std::vector<std::uint64_t> coupling_counts_;
};

}  // namespace quor_engine::plans
