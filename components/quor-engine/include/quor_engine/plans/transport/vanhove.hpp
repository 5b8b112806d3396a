#pragma once
// The self part of the van Hove correlation function G_s(r, t): per lag (or per bin of the square
// root of time) the distribution of the distance an atom of the selection travels, averaged over
// atoms and time origins, as a density per unit distance. CPU only; reads only the selection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

using executor::Device;
using executor::PlanOutput;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;

struct VanHoveOptions {
    double r_bin = 0.1;
    double r_max = 10.0;
    double length_scale = 1.0;
    std::optional<std::size_t> max_lag{};
    std::optional<double> sqrt_time_bin{};
    bool scale_to_average_box = true;
    bool remove_pbc_jumps = true;
    double time_scale = 1.0;
};

class VanHovePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "VanHovePlan", .area = "transport", .atoms = executor::AtomsRule::AlwaysOwn,
        .box = executor::BoxRule::VanHoveOptions, .chunk_atoms = executor::ChunkAtoms::IoSelection};

    explicit VanHovePlan(Selection selection, VanHoveOptions options = {});

    void init(const System& system, const Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    executor::FrameRequirements frame_requirements() const { return {box_processing(), true}; }
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    bool box_processing() const noexcept { return opt_.scale_to_average_box || opt_.remove_pbc_jumps; }
    void correct_boxes(std::vector<quor_core::Vec3d>& p) const;
    // correct_boxes for runs with a triclinic cell: the same rules in fractional coordinates.
    void correct_cells(std::vector<quor_core::Vec3d>& p, bool remove_jumps) const;
    // Whether a stored frame's positions spread beyond its cell as no writer that wraps leaves
    // them (spread_beyond_cell): the trajectory was unwrapped by its writer, its jumps are its own.
    bool written_unwrapped(const std::vector<quor_core::Vec3d>& p) const;

    Selection selection_;
    VanHoveOptions opt_;
    std::size_t n_sel_ = 0;
    std::uint64_t n_frames_ = 0;
    std::vector<quor_core::Vec3d> positions_;
    std::vector<quor_core::FrameBox> boxes_;
    std::optional<double> first_time_, last_time_;
};

}  // namespace quor_engine::plans
