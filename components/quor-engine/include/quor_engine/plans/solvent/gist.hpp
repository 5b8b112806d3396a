#pragma once
// Grid inhomogeneous solvation theory. GistGridPlan counts, per voxel of a grid around a solute,
// the water oxygens found there and how the water dipoles point relative to the solute centre;
// GistDirectPlan counts the same way and adds per voxel the direct-space solute-water and
// water-water energies (12-6 Lennard-Jones plus plain Coulomb with an atom-pair cut-off) of the
// waters it finds, in kJ/mol from charges in e, epsilons in kJ/mol and sigmas and cut-off in the
// scaled length unit (Å with length_scale 1, nm with 0.1). Waters are described by the caller: oxygen, two hydrogens and whether the
// orientation is histogrammed. Voxel order x fastest: ix + nx (iy + ny iz). Both plans return a
// matrix with one row per voxel: the count, then the orientation bins, raw sums over used frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_gpu {
class GpuContext;
}  // namespace quor_gpu

namespace quor_engine::plans::gist {

using quor_core::Vec3d;

namespace grid_support {

// Bin of the angle between a and b: floor(bins (cos + 1) / 2), limited to bins - 1; none when
// either vector has zero length.
std::optional<std::uint32_t> orientation_bin(const Vec3d& a, const Vec3d& b, std::uint32_t bins);
// Plain mean of the scaled positions of `indices` in frame `frame` of the chunk (all atoms when
// empty). Mismatch "gist solute selection index out of bounds" / "gist requires at least one atom".
Vec3d mean_center_indices(const quor_core::FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> indices,
                          double length_scale);
Vec3d mean_center_all_atoms(const quor_core::FrameChunk& chunk, std::size_t frame, double length_scale);
std::vector<std::uint64_t> sorted_unique_indices(std::vector<std::uint64_t> list);

}  // namespace grid_support

namespace scaling {

// The count-and-orientation matrix of both plans; Mismatch "gist output buffer shape mismatch".
executor::PlanOutput finalize_counts_orientation(const std::vector<std::uint32_t>& counts,
                                                 const std::vector<std::uint32_t>& orientation,
                                                 const std::array<std::size_t, 3>& dims, std::uint32_t bins);

}  // namespace scaling

// The water description.
struct Waters {
    std::vector<std::uint32_t> oxygen, hydrogen1, hydrogen2;
    std::vector<bool> orientation_valid;
    std::size_t size() const { return oxygen.size(); }
};

// The voxel grid and its accumulators.
struct GistGrid {
    Vec3d origin{0, 0, 0};
    std::array<std::size_t, 3> dims{0, 0, 0};
    double spacing = 1.0;
    double padding = 0.0;
    std::uint32_t orientation_bins = 1;
    // Voxels numbered (ix ny + iy) nz + iz, z fastest, in place of the flat voxel number.
    bool z_fastest = false;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> orientation;

    // nx ny nz; Mismatch "gist grid is too large" when the grid's histograms cannot be held.
    std::size_t n_voxels() const;
    // Places the grid around the solute (every atom when empty) of one frame and allocates zeroed
    // accumulators; `extra_per_voxel` bytes per voxel more are reserved by the caller.
    void place(const quor_core::FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> solute,
               double length_scale, std::size_t extra_per_voxel);
    // Voxel of a scaled position in the grid's numbering, none outside the grid.
    std::optional<std::size_t> voxel_of(const Vec3d& p) const;
    bool shape_ok() const;
    // Mismatch "gist grid is too large" when the histograms and `extra_per_voxel` bytes per voxel
    // exceed what the plan will allocate.
    void check_memory(std::size_t extra_per_voxel) const;
    // Zeroed accumulators for the current dims.
    void allocate(std::size_t extra_per_voxel);
    // Counts and bins every water of one frame on the host; `found`, when given, receives the
    // voxel of each water found in the grid. Mismatch "gist oxygen index out of bounds".
    void count_host(const quor_core::FrameChunk& chunk, std::size_t frame, const Waters& waters,
                    const Vec3d& centre, double length_scale, std::vector<std::optional<std::size_t>>* found);
};

// Which frames count: at most max_frames, and only the listed global indices when a list is set.
struct FrameSelection {
    std::optional<std::size_t> max_frames;
    std::optional<std::vector<std::uint64_t>> frame_indices;
    std::size_t frame_cursor = 0;
    std::size_t n_frames = 0;
    std::size_t frames_seen = 0;

    void reset() { frame_cursor = n_frames = frames_seen = 0; }
    // Replaces the list of frames to use (kept sorted, without duplicates); none uses every frame.
    void select(std::optional<std::vector<std::uint64_t>> indices);
    bool use(std::size_t frame_in_chunk);
    // After a run: Invalid "frame index {i} is out of range: the trajectory has {n} frames" when a
    // listed frame lies beyond the frames the run saw.
    void check_listed_frames_seen() const;
};

struct GistGridGpuState;
struct GistDirectGpuState;
struct GistHistBuffers;

// Makes sure the device histograms exist for a grid of n_voxels voxels.
void ensure_gist_gpu_hist_buffers(const quor_gpu::GpuContext& ctx, GistHistBuffers& hist, std::size_t n_voxels,
                                  std::uint32_t bins);

// A grid plan's histograms handed over whole: the counts and the orientation bins (`bins` per
// voxel, contiguous), voxels in flat voxel order as finalize() puts them in its matrix, or z
// fastest ((ix ny + iy) nz + iz) where the plan could count them so.
struct GistHistograms {
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> orientation;
    bool z_fastest = false;
};

class GistGridPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "GistGridPlan", .area = "solvent", .whole = executor::WholeRule::OwnAtoms,
        .cell = executor::CellRule::AnyOptions};

    // A given grid. Parse "gist spacing must be > 0", "gist dims must be positive"; Mismatch "gist
    // water index vectors must have identical length", "gist grid is too large".
    static GistGridPlan make(std::vector<std::uint32_t> oxygen_indices, std::vector<std::uint32_t> hydrogen1_indices,
                             std::vector<std::uint32_t> hydrogen2_indices, std::vector<bool> orientation_valid,
                             quor_core::Selection solute_selection, double spacing, Vec3d origin,
                             std::array<std::size_t, 3> dims, std::uint32_t orientation_bins);
    // A grid placed around the solute on the first used frame. Parse "gist spacing must be > 0",
    // "gist padding must be non-negative"; Mismatch for unequal water lists.
    static GistGridPlan make_auto(std::vector<std::uint32_t> oxygen_indices,
                                  std::vector<std::uint32_t> hydrogen1_indices,
                                  std::vector<std::uint32_t> hydrogen2_indices, std::vector<bool> orientation_valid,
                                  quor_core::Selection solute_selection, double spacing, double padding,
                                  std::uint32_t orientation_bins);
    ~GistGridPlan();
    GistGridPlan(GistGridPlan&&) noexcept;
    GistGridPlan& operator=(GistGridPlan&&) noexcept;

    double length_scale = 1.0;
    std::optional<std::size_t> max_frames;
    // Set by a caller that takes the histograms with take_histograms() after the run: finalize()
    // then returns an empty matrix of bins + 1 columns instead of a copy of them, and a run on
    // the host counts the voxels z fastest.
    bool keep_histograms = false;
    GistGridPlan& with_frame_indices(std::optional<std::vector<std::uint64_t>> indices);
    // The histograms of the last run, moved out of the plan (empty when no grid was placed); the
    // next run allocates its own.
    GistHistograms take_histograms();

    const Vec3d& origin() const { return grid_.origin; }
    const std::array<std::size_t, 3>& dims() const { return grid_.dims; }
    std::uint32_t orientation_bins() const { return grid_.orientation_bins; }
    std::size_t n_frames() const { return frames_.n_frames; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    GistGridPlan() = default;

    Waters waters_;
    quor_core::Selection solute_;
    bool auto_grid_ = false;
    GistGrid grid_;
    FrameSelection frames_;
    std::unique_ptr<GistGridGpuState> gpu_;
};

// One pair-parameter exception.
struct GistException {
    std::uint32_t atom_i = 0, atom_j = 0;
    double charge_product = 0, sigma = 0, epsilon = 0;
};

struct PairParams {
    double charge_product = 0, sigma = 0, epsilon = 0;
};

// Box of one frame for the energies: mode 0 none, 1 orthorhombic lengths, 2 triclinic cell.
struct GistBox {
    int mode = 0;
    Vec3d lengths{0, 0, 0};
    quor_core::Mat3d cell{}, inverse{};
};

class GistDirectPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "GistDirectPlan", .area = "solvent",
                                                           .whole = executor::WholeRule::OwnAtoms};

    // Checks in the documented order (Parse for spacing, padding and cutoff, Mismatch otherwise).
    static GistDirectPlan make_auto(std::vector<std::uint32_t> oxygen_indices,
                                    std::vector<std::uint32_t> hydrogen1_indices,
                                    std::vector<std::uint32_t> hydrogen2_indices, std::vector<bool> orientation_valid,
                                    std::vector<std::uint32_t> water_offsets, double spacing, double padding,
                                    double cutoff, std::vector<std::uint32_t> water_atoms,
                                    std::vector<std::uint32_t> solute_indices, std::vector<double> charges,
                                    std::vector<double> sigmas, std::vector<double> epsilons,
                                    const std::vector<GistException>& exceptions, std::uint32_t orientation_bins,
                                    bool periodic);
    ~GistDirectPlan();
    GistDirectPlan(GistDirectPlan&&) noexcept;
    GistDirectPlan& operator=(GistDirectPlan&&) noexcept;

    double length_scale = 1.0;
    std::optional<std::size_t> max_frames;
    bool record_frame_energies = false;
    bool record_pme_frame_totals = false;
    GistDirectPlan& with_frame_indices(std::optional<std::vector<std::uint64_t>> indices);

    const Vec3d& origin() const { return grid_.origin; }
    const std::array<std::size_t, 3>& dims() const { return grid_.dims; }
    std::uint32_t orientation_bins() const { return grid_.orientation_bins; }
    std::size_t n_frames() const { return frames_.n_frames; }
    const std::vector<double>& energy_sw_direct() const { return energy_sw_; }
    const std::vector<double>& energy_ww_direct() const { return energy_ww_; }
    double direct_sw_total() const { return sw_total_; }
    double direct_ww_total() const { return ww_total_; }
    const std::vector<double>& direct_sw_frame() const { return sw_frame_; }
    const std::vector<double>& direct_ww_frame() const { return ww_frame_; }
    const std::vector<std::uint64_t>& frame_offsets() const { return frame_offsets_; }
    const std::vector<std::uint32_t>& frame_cells() const { return frame_cells_; }
    const std::vector<double>& frame_sw() const { return frame_sw_; }
    const std::vector<double>& frame_ww() const { return frame_ww_; }
    const std::vector<double>& native_pme_sw_frame() const { return native_sw_frame_; }
    const std::vector<double>& native_pme_ww_frame() const { return native_ww_frame_; }

    // Sum of the pair energies between every atom of a and every atom of b (a != b) in frame
    // `frame` of the chunk. Mismatch "gist atom index out of bounds for frame", "gist atom index
    // out of nonbonded parameter bounds".
    double group_energy(const quor_core::FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> a,
                        std::span<const std::uint32_t> b, const GistBox& box) const;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    GistDirectPlan() = default;
    // The energy of atoms i and j of one frame's rows (both in bounds) at their minimum image;
    // nothing where they coincide or lie beyond the cut-off.
    std::optional<double> pair_energy(std::span<const quor_core::Row4> rows, std::uint32_t i, std::uint32_t j,
                                      const GistBox& box, double coulomb) const;
    // The solute-water energy of each water `wanted` (sw, as group_energy of the water and the
    // solute sums it, term by term) from a cell list over the solute; false when it cannot serve.
    bool solute_energies(const quor_core::FrameChunk& chunk, std::size_t frame, const GistBox& box,
                         const std::vector<std::optional<std::size_t>>& inside, bool all, std::vector<double>& sw) const;
    void init_gpu_state(const executor::Device& device);
    GistBox frame_box(const quor_core::FrameChunk& chunk, std::size_t frame) const;
    std::span<const std::uint32_t> water(std::size_t w) const {
        return {water_atoms_.data() + water_offsets_[w], water_offsets_[w + 1] - water_offsets_[w]};
    }

    Waters waters_;
    std::vector<std::size_t> water_offsets_;
    std::vector<std::uint32_t> water_atoms_, solute_;
    std::vector<std::size_t> pair_offsets_;  // a frame's near pairs of waters (see process_chunk)
    std::vector<std::uint32_t> partners_;
    std::vector<double> charges_, sigmas_, epsilons_;
    std::unordered_map<std::uint64_t, PairParams> exceptions_;
    double cutoff_ = 0;
    bool periodic_ = false;

    GistGrid grid_;
    FrameSelection frames_;
    std::vector<double> energy_sw_, energy_ww_;
    double sw_total_ = 0, ww_total_ = 0;
    std::vector<double> sw_frame_, ww_frame_, frame_sw_, frame_ww_, native_sw_frame_, native_ww_frame_;
    std::vector<std::uint64_t> frame_offsets_;
    std::vector<std::uint32_t> frame_cells_;
    std::unique_ptr<GistDirectGpuState> gpu_;
};

}  // namespace quor_engine::plans::gist
