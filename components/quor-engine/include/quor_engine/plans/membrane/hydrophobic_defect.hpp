#pragma once
// Packing defects of a membrane on a 3-D grid spanning each frame's XY cell and a fixed Z slab:
// grid points inside the probe-inflated van der Waals spheres of the lipid atoms are occupied;
// free points in the vertical column under a reference atom (XY radius defect_radius) are defects.
// Per frame the defect count, area, volume and connected clusters (periodic in X and Y); per grid
// point the mean, first, last, minimum, maximum and longest run of defect frames. Points sit at
// cell centres (wrapping in X and Y) or on lattice nodes (no wrap). Atoms may be filtered to the
// upper or lower leaflet about a global or binned midplane. CPU only; whole frames, boxes only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

enum class DefectGridMode : std::uint8_t { VoxelCenters, LatticeNodes };
enum class DefectLeaflet : std::uint8_t { Both, Upper, Lower };
// Exact texts; Parse "unknown hydrophobic_defects grid_mode '{}'" / "... leaflet '{}'" otherwise.
DefectGridMode parse_defect_grid_mode(std::string_view text);
DefectLeaflet parse_defect_leaflet(std::string_view text);

struct HydrophobicDefectOptions {
    double voxel_size = 1.0;
    std::optional<std::pair<double, double>> z_bounds;
    double probe_radius = 1.4;
    double defect_radius = 7.3;
    double length_scale = 1.0;
    DefectGridMode grid_mode = DefectGridMode::VoxelCenters;
    DefectLeaflet leaflet = DefectLeaflet::Both;
};

class HydrophobicDefectPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "HydrophobicDefectPlan", .area = "membrane",
        .cell = executor::CellRule::AnyOptions};

    HydrophobicDefectPlan(quor_core::Selection lipids, quor_core::Selection references,
                          HydrophobicDefectOptions options = {})
        : lipids_(std::move(lipids)), references_(std::move(references)), opt_(options) {}
    HydrophobicDefectPlan with_midplane_selection(quor_core::Selection midplane) && {
        midplane_ = std::move(midplane);
        return std::move(*this);
    }
    HydrophobicDefectPlan with_leaflet_bins(std::size_t bins) && {
        leaflet_bins_ = bins == 0 ? 1 : bins;
        return std::move(*this);
    }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    struct Cell;
    void process_frame(std::span<const quor_core::Row4> frame, const quor_core::FrameBox& box);

    quor_core::Selection lipids_, references_;
    std::optional<quor_core::Selection> midplane_;
    std::size_t leaflet_bins_ = 1;
    HydrophobicDefectOptions opt_;

    std::vector<double> radius_;
    double zl_ = 0, zu_ = 0;
    std::size_t nx_ = 1, ny_ = 1, nz_ = 1;
    bool shaped_ = false;
    std::size_t n_frames_ = 0;
    std::vector<double> sum_;
    std::vector<std::uint32_t> first_, last_, min_, max_, run_, longest_;
    std::vector<std::uint32_t> counts_, clusters_, largest_;
    std::vector<std::uint8_t> occupied_, mask_, visited_;
};

}  // namespace quor_engine::plans
