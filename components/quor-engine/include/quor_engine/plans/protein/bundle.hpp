#pragma once
// A bundle of helices frame by frame (PlanOutput Bundle): each helix is the centre of a top and of
// a bottom atom group (and optionally of a kink group); from them per helix the end points,
// midpoint, direction, length, distance from the bundle centre, vertical shift, tilt with its
// radial and lateral parts, and the kink angle with its parts, measured in a frame whose z axis is
// the bundle's own axis, or the laboratory z axis on request. CPU; on the CPU device only the group
// atoms are read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct AxisGroups {
    std::vector<std::size_t> top;
    std::vector<std::size_t> bottom;
    std::optional<std::vector<std::size_t>> kink;
};

class BundlePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "BundlePlan", .area = "protein", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true, .merge = executor::MergeRule::Rows,
        .cell = executor::CellRule::AnyOptions};

    BundlePlan(quor_core::Selection top, quor_core::Selection bottom, std::size_t n_axes, bool use_z_reference = false,
               bool mass_weighted = true, std::optional<double> length_scale = std::nullopt)
        : top_(std::move(top)),
          bottom_(std::move(bottom)),
          n_axes_(n_axes),
          use_z_reference_(use_z_reference),
          mass_weighted_(mass_weighted),
          length_scale_(length_scale) {}

    BundlePlan& with_kink_selection(quor_core::Selection kink) &;
    BundlePlan&& with_kink_selection(quor_core::Selection kink) &&;

    // Throws TrajError: Parse "bundle n_axes must be > 0", "bundle length_scale must be finite and
    // > 0"; Mismatch "bundle top and bottom selections must be non-empty", "bundle selection sizes
    // must be divisible by n_axes", "bundle kink selection size must be divisible by n_axes".
    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    // The atoms the last init listed for reading: top, then bottom, then kink (empty before).
    std::span<const std::uint32_t> read_list() const noexcept { return io_selection_; }

private:
    void process(const quor_core::FrameChunk& chunk, const std::vector<AxisGroups>& groups,
                 std::span<const float> masses);

    quor_core::Selection top_;
    quor_core::Selection bottom_;
    std::optional<quor_core::Selection> kink_;
    std::size_t n_axes_;
    bool use_z_reference_;
    bool mass_weighted_;
    std::optional<double> length_scale_;
    double scale_ = 1.0;
    std::vector<std::string> labels_;
    std::vector<AxisGroups> groups_;
    std::vector<AxisGroups> local_groups_;
    std::vector<std::uint32_t> io_selection_;
    std::vector<float> io_weights_;
    bool selected_input_ = false;
    executor::BundleOutput out_;
};

}  // namespace quor_engine::plans
