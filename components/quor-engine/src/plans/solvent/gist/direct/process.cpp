// GistDirectPlan chunks: grid placement, counting, per-water energies and their accumulation per
// voxel, per frame and in total.

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "plans/stats/pair_walk.hpp"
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

// The rows of `atoms` at the scale of the energies, appended to `scaled`; false for one out of the
// frame or not finite. `largest` takes the largest coordinate.
bool scale_atoms(std::span<const quor_core::Row4> rows, std::span<const std::uint32_t> atoms, double length_scale,
                 std::vector<quor_core::Row4>& scaled, double& largest) {
    for (const std::uint32_t atom : atoms) {
        if (atom >= rows.size()) return false;
        quor_core::Row4 r{};
        for (int c = 0; c < 3; ++c) {
            const double x = static_cast<double>(rows[atom][c]) * length_scale;
            if (!std::isfinite(x)) return false;
            r[c] = static_cast<float>(x);
            largest = std::max(largest, std::fabs(x));
        }
        scaled.push_back(r);
    }
    return true;
}

// The cell of the images; an axis without one gets a length far beyond the atoms' spread, along
// which no pair within the cut-off has a second image.
quor_core::CellPair images_cell(const GistBox& box, double largest, double cutoff) {
    quor_core::CellPair cell;
    const double open = 8.0 * (largest + cutoff) + 1.0;
    if (box.mode == 2) {
        cell.cell = box.cell;
        cell.inv = box.inverse;
    } else {
        for (int k = 0; k < 3; ++k) {
            const double l = box.mode == 1 && box.lengths[k] > 0.0 ? box.lengths[k] : open;
            cell.cell[k][k] = l;
            cell.inv[k][k] = 1.0 / l;
        }
    }
    return cell;
}

// For each water w1, the waters w2 > w1 (ascending, in partners[offsets[w1] .. offsets[w1 + 1]])
// with an atom that has an image within the cut-off of an atom of w1, from a cell list over the
// water atoms: every pair of waters whose energy is not zero is among them. False when the cell
// list cannot serve this frame; then every pair is measured.
bool near_water_pairs(std::span<const quor_core::Row4> rows, std::span<const std::size_t> water_offsets,
                      std::span<const std::uint32_t> water_atoms, const GistBox& box, double cutoff,
                      double length_scale, std::vector<std::size_t>& offsets, std::vector<std::uint32_t>& partners) {
    const std::size_t n_waters = water_offsets.size() - 1;
    if (n_waters < 2 || !(cutoff > 0.0) || !std::isfinite(cutoff)) return false;
    // The water atoms at the scale of the energies, in list order, with their waters.
    std::vector<quor_core::Row4> scaled;
    scaled.reserve(water_atoms.size());
    double largest = 0.0;
    if (!scale_atoms(rows, water_atoms, length_scale, scaled, largest)) return false;
    std::vector<std::uint32_t> water_of(water_atoms.size());
    std::vector<std::size_t> list(water_atoms.size());
    for (std::size_t w = 0; w < n_waters; ++w)
        for (std::size_t k = water_offsets[w]; k < water_offsets[w + 1]; ++k) {
            water_of[k] = static_cast<std::uint32_t>(w);
            list[k] = k;
        }
    const quor_core::CellPair cell = images_cell(box, largest, cutoff);
    stats::CellGrid grid;
    if (!grid.build(scaled, list, list, cell, cutoff * (1.0 + 1e-6))) return false;
    offsets.assign(1, 0);
    partners.clear();
    std::vector<std::uint32_t> near;
    for (std::size_t w = 0; w < n_waters; ++w) {
        if (w % 256 == 0) quor_core::poll_cancel();
        near.clear();
        for (std::size_t k = water_offsets[w]; k < water_offsets[w + 1]; ++k)
            grid.visit_near(scaled[k].data(), [&](std::size_t j, const float*) {
                if (water_of[j] > w) near.push_back(water_of[j]);
            });
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        partners.insert(partners.end(), near.begin(), near.end());
        offsets.push_back(partners.size());
    }
    return true;
}

}  // namespace

bool GistDirectPlan::solute_energies(const FrameChunk& chunk, std::size_t frame, const GistBox& box,
                                     const std::vector<std::optional<std::size_t>>& inside, bool all,
                                     std::vector<double>& sw) const {
    if (!(cutoff_ > 0.0) || !std::isfinite(cutoff_)) return false;
    // An index out of bounds is left to the walk over every pair, which names it.
    for (const auto* list : {&water_atoms_, &solute_})
        for (const std::uint32_t a : *list)
            if (a >= chunk.n_atoms || a >= charges_.size()) return false;
    const auto rows = chunk.frame(frame);
    // The water atoms, then the solute, at the scale of the energies.
    std::vector<quor_core::Row4> scaled;
    scaled.reserve(water_atoms_.size() + solute_.size());
    double largest = 0.0;
    if (!scale_atoms(rows, water_atoms_, length_scale, scaled, largest) ||
        !scale_atoms(rows, solute_, length_scale, scaled, largest))
        return false;
    std::vector<std::size_t> waters(water_atoms_.size()), solute(solute_.size());
    std::iota(waters.begin(), waters.end(), std::size_t{0});
    std::iota(solute.begin(), solute.end(), water_atoms_.size());
    stats::CellGrid grid;
    if (!grid.build(scaled, waters, solute, images_cell(box, largest, cutoff_), cutoff_ * (1.0 + 1e-6))) return false;
    // Each water atom's solute atoms with an image within the cut-off, in the solute's order: the
    // terms of the walk over every pair that are not zero, summed in its order.
    const double coulomb = coulomb_factor(length_scale);
    std::vector<std::uint32_t> near;
    for (std::size_t w = 0; w < waters_.size(); ++w) {
        if (w % 256 == 0) quor_core::poll_cancel();
        if (!all && !inside[w]) continue;
        double total = 0.0;
        for (std::size_t k = water_offsets_[w]; k < water_offsets_[w + 1]; ++k) {
            near.clear();
            grid.visit_near(scaled[k].data(), [&](std::size_t j, const float*) { near.push_back(static_cast<std::uint32_t>(j)); });
            std::sort(near.begin(), near.end());
            const std::uint32_t i = water_atoms_[k];
            for (const std::uint32_t j : near) {
                const std::uint32_t s = solute_[j];
                if (i == s) continue;
                if (const auto e = pair_energy(rows, i, s, box, coulomb)) total += *e;
            }
        }
        sw[w] = total;
    }
    return true;
}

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
            if (n_waters > 0 && !solute_.empty() && !solute_energies(chunk, f, box, inside, all, sw))
                for (std::size_t w = 0; w < n_waters; ++w)
                    if (all || inside[w]) sw[w] = group_energy(chunk, f, water(w), solute_, box);
            // The pairs of waters in the order of the walk over every pair, so that each water's
            // sum takes the same terms in the same order; a pair with no atoms within the cut-off
            // adds nothing and is passed over.
            const auto add_pair = [&](std::size_t w1, std::size_t w2) {
                if (!all && !inside[w1] && !inside[w2]) return;
                const double e = group_energy(chunk, f, water(w1), water(w2), box);
                if (e != 0.0) {
                    ww[w1] += e / 2;
                    ww[w2] += e / 2;
                }
            };
            if (near_water_pairs(chunk.frame(f), water_offsets_, water_atoms_, box, cutoff_, length_scale,
                                 pair_offsets_, partners_)) {
                for (std::size_t w1 = 0; w1 < n_waters; ++w1)
                    for (std::size_t p = pair_offsets_[w1]; p < pair_offsets_[w1 + 1]; ++p) add_pair(w1, partners_[p]);
            } else {
                for (std::size_t w1 = 0; w1 < n_waters; ++w1)
                    for (std::size_t w2 = w1 + 1; w2 < n_waters; ++w2) add_pair(w1, w2);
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
