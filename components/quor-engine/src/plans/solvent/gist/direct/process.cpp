// GistDirectPlan chunks: grid placement, counting, per-water energies and their accumulation per
// voxel, per frame and in total.

#include <map>
#include "quor_core/cancel.hpp"

#include "quor_core/error.hpp"
#include "state.hpp"

namespace quor_engine::plans::gist {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Bytes per voxel of the two energy arrays.
constexpr std::size_t kEnergyBytes = 2 * sizeof(double);

}  // namespace

void GistDirectPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (charges_.size() < chunk.n_atoms || sigmas_.size() < chunk.n_atoms || epsilons_.size() < chunk.n_atoms)
        throw TrajError::mismatch("gist nonbonded parameter arrays shorter than trajectory atom count");
    const std::size_t n_voxels = grid_.shape_ok() ? grid_.counts.size() : 0;
    if (!grid_.shape_ok() || energy_sw_.size() != n_voxels || energy_ww_.size() != n_voxels)
        throw TrajError::mismatch("gist direct buffer shape mismatch");
    frames_.max_frames = max_frames;
    const std::size_t n_waters = waters_.size();
    const quor_gpu::GpuContext* ctx = device.gpu();
    std::optional<quor_gpu::GpuCoords> coords;
    if (gpu_ && ctx) {
        // The device reads coordinates by these indices: refuse any beyond the frame up front.
        for (const auto* list : {&water_atoms_, &solute_})
            for (const std::uint32_t a : *list)
                if (a >= chunk.n_atoms) throw TrajError::mismatch("gist atom index out of bounds for frame");
        coords = ctx->upload_coords(quor_gpu::convert_coords(chunk.coords));
    }
    std::vector<std::optional<std::size_t>> inside(n_waters);
    std::vector<double> sw(n_waters), ww(n_waters);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        if (!frames_.use(f)) continue;
        if (grid_.counts.empty()) {
            grid_.place(chunk, f, solute_, length_scale, kEnergyBytes);
            energy_sw_.assign(grid_.counts.size(), 0.0);
            energy_ww_.assign(grid_.counts.size(), 0.0);
        }
        const GistBox box = frame_box(chunk, f);
        const Vec3d centre = grid_support::mean_center_indices(chunk, f, solute_, length_scale);
        std::fill(inside.begin(), inside.end(), std::nullopt);
        std::fill(sw.begin(), sw.end(), 0.0);
        std::fill(ww.begin(), ww.end(), 0.0);
        if (coords) {
            const auto voxels =
                device_count_frame(*ctx, gpu_->hist, grid_, *coords, chunk, f, gpu_->waters, centre, length_scale, true);
            for (std::size_t w = 0; w < voxels.size(); ++w)
                if (voxels[w] != kNone && voxels[w] < grid_.counts.size()) inside[w] = voxels[w];
            quor_gpu::GistPeriodic pbc;
            pbc.mode = box.mode;
            for (int k = 0; k < 3; ++k) pbc.lengths[k] = static_cast<float>(box.lengths[k]);
            if (box.mode == 2) {
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) {
                        pbc.cell[3 * r + c] = static_cast<float>(box.cell[r][c]);
                        pbc.inverse[3 * r + c] = static_cast<float>(box.inverse[r][c]);
                    }
            }
            const quor_gpu::GistEnergies e = ctx->gist_direct_energy_frame(
                *coords, chunk.n_atoms, f, gpu_->water_offsets, gpu_->water_atoms, n_waters, gpu_->solute,
                solute_.size(), gpu_->charges, gpu_->sigmas, gpu_->epsilons, gpu_->ex_i, gpu_->ex_j, gpu_->ex_charge,
                gpu_->ex_sigma, gpu_->ex_epsilon, gpu_->n_ex, pbc, static_cast<float>(cutoff_),
                static_cast<float>(length_scale));
            for (std::size_t w = 0; w < n_waters && w < e.e_sw.size(); ++w) {
                sw[w] = e.e_sw[w];
                ww[w] = e.e_ww[w];
            }
        } else {
            grid_.count_host(chunk, f, waters_, centre, length_scale, &inside);
            const bool all = record_pme_frame_totals;
            if (n_waters > 0 && !solute_.empty())
                for (std::size_t w = 0; w < n_waters; ++w)
                    if (all || inside[w]) sw[w] = group_energy(chunk, f, water(w), solute_, box);
            for (std::size_t w1 = 0; w1 < n_waters; ++w1)
                for (std::size_t w2 = w1 + 1; w2 < n_waters; ++w2) {
                    if (!all && !inside[w1] && !inside[w2]) continue;
                    const double e = group_energy(chunk, f, water(w1), water(w2), box);
                    if (e != 0.0) {
                        ww[w1] += e / 2;
                        ww[w2] += e / 2;
                    }
                }
        }
        double frame_sw = 0.0, frame_ww = 0.0;
        std::map<std::size_t, std::pair<double, double>> entries;
        for (std::size_t w = 0; w < n_waters; ++w) {
            if (!inside[w]) continue;
            const std::size_t v = *inside[w];
            if (sw[w] != 0.0) {
                energy_sw_[v] += sw[w];
                sw_total_ += sw[w];
                frame_sw += sw[w];
                if (record_frame_energies) entries[v].first += sw[w];
            }
            if (ww[w] != 0.0) {
                energy_ww_[v] += ww[w];
                ww_total_ += ww[w];
                frame_ww += ww[w];
                if (record_frame_energies) entries[v].second += ww[w];
            }
        }
        if (record_frame_energies) {
            sw_frame_.push_back(frame_sw);
            ww_frame_.push_back(frame_ww);
            for (const auto& [v, e] : entries) {
                if (v > kNone) throw TrajError::mismatch("gist cell index exceeds u32 range");
                frame_cells_.push_back(static_cast<std::uint32_t>(v));
                frame_sw_.push_back(e.first);
                frame_ww_.push_back(e.second);
            }
            frame_offsets_.push_back(frame_cells_.size());
        }
        if (record_pme_frame_totals) {
            double native_sw = 0.0, native_ww = 0.0;
            for (std::size_t w = 0; w < n_waters; ++w) {
                native_sw += sw[w];
                native_ww += ww[w];
            }
            native_sw_frame_.push_back(native_sw);
            native_ww_frame_.push_back(native_ww);
        }
        ++frames_.n_frames;
    }
    frames_.frames_seen += chunk.n_frames;
}

}  // namespace quor_engine::plans::gist
