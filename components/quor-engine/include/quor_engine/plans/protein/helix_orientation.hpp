#pragma once
// Local geometry of a helix given as consecutive CA atoms, per frame and residue (PlanOutput
// HelixOrient): local axis and axis point from every four consecutive CA atoms, radius, rise,
// twist and bending, the unit vector from the axis to the residue (its CA or a side-chain atom)
// and the normal to both, and how each residue's frame of those three vectors has tilted and
// rotated since the first frame (or the previous one). CPU; on the CPU device only the CA and
// side-chain atoms are read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/geometry.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// The per-residue axis, residue vector and normal of one frame.
struct FrameBasis {
    std::vector<quor_core::Vec3d> axis;
    std::vector<quor_core::Vec3d> residue_vector;
    std::vector<quor_core::Vec3d> normal;
};

class HelixOrientationPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "HelixOrientationPlan", .area = "protein", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::ReadList, .chunk_list = true, .cell = executor::CellRule::AnyOptions};

    HelixOrientationPlan(quor_core::Selection ca_selection, bool incremental,
                         std::optional<double> length_scale = std::nullopt)
        : ca_(std::move(ca_selection)), incremental_(incremental), length_scale_(length_scale) {}

    HelixOrientationPlan& with_sidechain_selection(quor_core::Selection sidechains) &;
    HelixOrientationPlan&& with_sidechain_selection(quor_core::Selection sidechains) &&;

    // Throws TrajError: Parse "helixorient length_scale must be finite and > 0"; Mismatch for a CA
    // or side-chain list that is not one helix (see the messages in the source).
    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    // The atoms the last init listed for reading: the CA atoms, then the side-chain atoms.
    std::span<const std::uint32_t> read_list() const noexcept { return io_selection_; }

private:
    void process(const quor_core::FrameChunk& chunk, std::span<const std::size_t> ca,
                 std::span<const std::size_t> sidechains);

    quor_core::Selection ca_;
    std::optional<quor_core::Selection> sidechains_;
    bool incremental_;
    std::optional<double> length_scale_;
    double scale_ = 1.0;
    std::vector<std::size_t> ca_atoms_;
    std::vector<std::size_t> sc_atoms_;
    std::vector<std::uint32_t> io_selection_;
    bool selected_input_ = false;
    executor::HelixOrientOutput out_;
    std::optional<FrameBasis> first_;
    std::optional<FrameBasis> previous_;
};

}  // namespace quor_engine::plans
