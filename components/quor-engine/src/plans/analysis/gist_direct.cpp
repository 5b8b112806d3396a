// GIST direct plan: water counts and orientations per voxel as the grid plan gives them, plus the
// direct-space solute-water and water-water energies of the waters found in each voxel.

#include <cmath>
#include <limits>
#include <map>

#include "gist_internal.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"

namespace quor_engine::plans::analysis::gist {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

// 1 / (4 pi eps0) in kJ mol^-1 nm e^-2.
constexpr double kCoulomb = 138.935456;
// Marks a water without a voxel in the device's results, and serves as the upper limit wherever a
// value is narrowed to 32 bits.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Bytes per voxel of the two energy arrays.
constexpr std::size_t kEnergyBytes = 2 * sizeof(double);

// Puts the lower index in the high half, so both orders of a pair give one key: (5, 2) and (2, 5)
// both become 2 * 2^32 + 5. init_gpu_state splits the key the same way.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
    return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

void check_params(std::span<const std::uint32_t> atoms, std::size_t n_params, const char* message) {
    for (const std::uint32_t a : atoms)
        if (a >= n_params) throw TrajError::mismatch(message);
}

// The device works with single-precision parameters, while group_energy on the host uses the
// doubles.
std::vector<float> to_f32(const std::vector<double>& v) { return {v.begin(), v.end()}; }

}  // namespace

// Everything the device path keeps between frames. The atom lists, parameters and exceptions are
// uploaded once by init_gpu_state.
struct GistDirectGpuState {
    // Kept here because finalize receives no device, yet has to fetch the histograms.
    quor_gpu::GpuContext ctx;
    GpuWaters waters;
    quor_gpu::DeviceBuffer<std::uint32_t> water_offsets, water_atoms, solute;
    quor_gpu::GpuBufferF32 charges, sigmas, epsilons;
    // Parallel arrays with n_ex entries each: entry k of all five describes one exception pair.
    quor_gpu::DeviceBuffer<std::uint32_t> ex_i, ex_j;
    quor_gpu::GpuBufferF32 ex_charge, ex_sigma, ex_epsilon;
    std::size_t n_ex = 0;
    GistHistBuffers hist;
};

GistDirectPlan GistDirectPlan::make_auto(std::vector<std::uint32_t> oxygen_indices,
                                         std::vector<std::uint32_t> hydrogen1_indices,
                                         std::vector<std::uint32_t> hydrogen2_indices,
                                         std::vector<bool> orientation_valid, std::vector<std::uint32_t> water_offsets,
                                         double spacing, double padding, double cutoff,
                                         std::vector<std::uint32_t> water_atoms,
                                         std::vector<std::uint32_t> solute_indices, std::vector<double> charges,
                                         std::vector<double> sigmas, std::vector<double> epsilons,
                                         const std::vector<GistException>& exceptions,
                                         std::uint32_t orientation_bins, bool periodic) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(spacing > 0.0)) throw TrajError::parse("gist spacing must be > 0");
    if (padding < 0.0) throw TrajError::parse("gist padding must be non-negative");
    if (!(cutoff > 0.0)) throw TrajError::parse("gist cutoff must be > 0");
    GistDirectPlan plan;
    plan.waters_ = Waters{std::move(oxygen_indices), std::move(hydrogen1_indices), std::move(hydrogen2_indices),
                          std::move(orientation_valid)};
    check_water_lengths(plan.waters_);
    // Both sizes are taken before the parameter vectors are moved into the plan further down.
    const std::size_t n_waters = plan.waters_.size(), n_params = charges.size();
    if (charges.empty() || sigmas.size() != n_params || epsilons.size() != n_params)
        throw TrajError::mismatch("gist nonbonded vectors must be non-empty and match in length");
    // Entries w and w + 1 bound the atoms of water w, hence one more offset than waters. Offsets
    // {0, 3, 6} give water 1 the entries 3 to 5 of water_atoms. The checks below ensure that the
    // ranges stay in bounds and leave no entry of the list over.
    if (water_offsets.size() != n_waters + 1) throw TrajError::mismatch("gist water_offsets must be n_waters + 1");
    if (water_offsets[0] != 0) throw TrajError::mismatch("gist water_offsets[0] must be 0");
    for (std::size_t w = 1; w < water_offsets.size(); ++w)
        if (water_offsets[w] < water_offsets[w - 1] || water_offsets[w] > water_atoms.size())
            throw TrajError::mismatch("gist water_offsets must be non-decreasing within bounds");
    if (water_offsets.back() != water_atoms.size())
        throw TrajError::mismatch("gist water_offsets end must equal water_atoms length");
    // Every index that is later used to look up a charge, sigma or epsilon is checked here against
    // the one common length.
    check_params(plan.waters_.oxygen, n_params, "gist oxygen index exceeds nonbonded parameter length");
    check_params(plan.waters_.hydrogen1, n_params, "gist hydrogen1 index exceeds nonbonded parameter length");
    check_params(plan.waters_.hydrogen2, n_params, "gist hydrogen2 index exceeds nonbonded parameter length");
    check_params(water_atoms, n_params, "gist water atom index exceeds nonbonded parameter length");
    check_params(solute_indices, n_params, "gist solute atom index exceeds nonbonded parameter length");
    for (const GistException& e : exceptions) {
        if (e.atom_i >= n_params || e.atom_j >= n_params)
            throw TrajError::mismatch("gist exception index exceeds nonbonded parameter length");
        // The key ignores the order of the atoms, and a repeated pair overwrites the earlier
        // entry, so the last exception given for a pair wins.
        plan.exceptions_[pair_key(e.atom_i, e.atom_j)] = PairParams{e.charge_product, e.sigma, e.epsilon};
    }
    plan.water_offsets_.assign(water_offsets.begin(), water_offsets.end());
    plan.water_atoms_ = std::move(water_atoms);
    plan.solute_ = std::move(solute_indices);
    plan.charges_ = std::move(charges);
    plan.sigmas_ = std::move(sigmas);
    plan.epsilons_ = std::move(epsilons);
    plan.cutoff_ = cutoff;
    plan.periodic_ = periodic;
    plan.grid_.spacing = spacing;
    plan.grid_.padding = padding;
    // A request for 0 bins is raised to 1.
    plan.grid_.orientation_bins = std::max<std::uint32_t>(orientation_bins, 1);
    return plan;
}

GistDirectPlan::~GistDirectPlan() = default;
GistDirectPlan::GistDirectPlan(GistDirectPlan&&) noexcept = default;
GistDirectPlan& GistDirectPlan::operator=(GistDirectPlan&&) noexcept = default;

// Passing nullopt removes an earlier choice of frames.
GistDirectPlan& GistDirectPlan::with_frame_indices(std::optional<std::vector<std::uint64_t>> indices) {
    frames_.frame_indices.reset();
    if (indices) frames_.frame_indices = grid_support::sorted_unique_indices(std::move(*indices));
    return *this;
}

// Sums Lennard-Jones and Coulomb energy over every atom pair between the two groups. Coordinates
// are multiplied by length_scale first, so the cutoff, the sigmas and the box must all be in the
// scaled unit, which is nm given the Coulomb constant. The result is in kJ/mol.
double GistDirectPlan::group_energy(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> a,
                                    std::span<const std::uint32_t> b, const GistBox& box) const {
    const auto rows = chunk.frame(frame);
    double total = 0.0;
    for (const std::uint32_t i : a) {
        for (const std::uint32_t j : b) {
            if (i == j) continue;
            // Checked for each pair because the parameter arrays may be longer than the frame, so
            // an index that passed make_auto can still lie beyond the atoms of this chunk.
            if (i >= chunk.n_atoms || j >= chunk.n_atoms)
                throw TrajError::mismatch("gist atom index out of bounds for frame");
            if (i >= charges_.size() || j >= charges_.size())
                throw TrajError::mismatch("gist atom index out of nonbonded parameter bounds");
            Vec3d d;
            for (int k = 0; k < 3; ++k)
                d[k] = (static_cast<double>(rows[i][k]) - static_cast<double>(rows[j][k])) * length_scale;
            if (box.mode == 1) {
                for (int k = 0; k < 3; ++k)
                    if (box.lengths[k] > 0.0) d[k] -= std::round(d[k] / box.lengths[k]) * box.lengths[k];
            } else if (box.mode == 2) {
                // For a triclinic cell the difference is turned into fractional coordinates, the
                // whole cells are rounded away, and the rest is turned back. The vectors multiply
                // from the left, so the rows of cell are the box vectors.
                Vec3d s;
                for (int c = 0; c < 3; ++c) {
                    s[c] = d[0] * box.inverse[0][c] + d[1] * box.inverse[1][c] + d[2] * box.inverse[2][c];
                    s[c] -= std::round(s[c]);
                }
                for (int k = 0; k < 3; ++k) d[k] = s[0] * box.cell[0][k] + s[1] * box.cell[1][k] + s[2] * box.cell[2][k];
            }
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // Skips atoms at the same point, which would divide by zero, and distances that are
            // NaN.
            if (!(r2 > 0.0)) continue;
            const double r = std::sqrt(r2);
            // A plain cutoff without shift or switching; a pair at exactly the cutoff still
            // counts.
            if (r > cutoff_) continue;
            PairParams p;
            // An exception replaces the combined parameters altogether. One with zero charge
            // product and zero epsilon therefore switches the pair off.
            if (const auto it = exceptions_.find(pair_key(i, j)); it != exceptions_.end()) {
                p = it->second;
            } else {
                // Combination rule for ordinary pairs: product of charges, arithmetic mean of
                // sigmas, geometric mean of epsilons.
                p = {charges_[i] * charges_[j], (sigmas_[i] + sigmas_[j]) * 0.5, std::sqrt(epsilons_[i] * epsilons_[j])};
            }
            double e = 0.0;
            if (p.sigma != 0.0 && p.epsilon != 0.0) {
                const double x = p.sigma / r, x2 = x * x, x6 = x2 * x2 * x2;
                // The factored form of 4 epsilon (x^12 - x^6). At the minimum x6 is 0.5, so the
                // bracket is -0.25 and the energy is -epsilon.
                e = (x6 * x6 - x6) * (4.0 * p.epsilon);
            }
            if (p.charge_product != 0.0) e += kCoulomb * p.charge_product / r;
            total += e;
        }
    }
    return total;
}

// Without a GPU in the device, gpu_ stays null and process_chunk takes the host path.
void GistDirectPlan::init_gpu_state(const executor::Device& device) {
    gpu_.reset();
    const quor_gpu::GpuContext* ctx = device.gpu();
    if (ctx == nullptr) return;
    std::vector<std::uint32_t> offsets(water_offsets_.size());
    for (std::size_t w = 0; w < offsets.size(); ++w) {
        if (water_offsets_[w] > kNone) throw TrajError::mismatch("gist water offset exceeds u32 range");
        offsets[w] = static_cast<std::uint32_t>(water_offsets_[w]);
    }
    std::vector<std::uint32_t> ex_i, ex_j;
    std::vector<float> ex_q, ex_s, ex_e;
    for (const auto& [key, p] : exceptions_) {
        // Undoes pair_key: the high half is the lower atom index, the low half the higher one.
        ex_i.push_back(static_cast<std::uint32_t>(key >> 32));
        ex_j.push_back(static_cast<std::uint32_t>(key & 0xFFFFFFFFu));
        ex_q.push_back(static_cast<float>(p.charge_product));
        ex_s.push_back(static_cast<float>(p.sigma));
        ex_e.push_back(static_cast<float>(p.epsilon));
    }
    auto state = std::make_unique<GistDirectGpuState>(GistDirectGpuState{*ctx, upload_waters(*ctx, waters_)});
    state->water_offsets = ctx->upload_u32(offsets);
    state->water_atoms = ctx->upload_u32(water_atoms_);
    state->solute = ctx->upload_u32(solute_);
    state->charges = ctx->upload_f32(to_f32(charges_));
    state->sigmas = ctx->upload_f32(to_f32(sigmas_));
    state->epsilons = ctx->upload_f32(to_f32(epsilons_));
    state->ex_i = ctx->upload_u32(ex_i);
    state->ex_j = ctx->upload_u32(ex_j);
    state->ex_charge = ctx->upload_f32(ex_q);
    state->ex_sigma = ctx->upload_f32(ex_s);
    state->ex_epsilon = ctx->upload_f32(ex_e);
    state->n_ex = ex_i.size();
    // Handed over only after all uploads have succeeded, so an exception on the way leaves gpu_
    // null and not half filled.
    gpu_ = std::move(state);
}

// Drops all results of an earlier run. The grid is left empty on purpose: process_chunk places it
// at the first frame it uses, since the placement needs coordinates.
void GistDirectPlan::init(const System&, const executor::Device& device) {
    grid_.counts.clear();
    grid_.orientation.clear();
    grid_.origin = {0, 0, 0};
    grid_.dims = {0, 0, 0};
    energy_sw_.clear();
    energy_ww_.clear();
    sw_total_ = ww_total_ = 0.0;
    for (auto* v : {&sw_frame_, &ww_frame_, &frame_sw_, &frame_ww_, &native_sw_frame_, &native_ww_frame_}) v->clear();
    frame_cells_.clear();
    frame_offsets_.clear();
    // The leading 0 makes n recorded frames give n + 1 offsets. record_frame_energies must
    // therefore be set before init, or the length check in finalize fails.
    if (record_frame_energies) frame_offsets_.push_back(0);
    frames_.reset();
    gpu_.reset();
    init_gpu_state(device);
}

// Mode 1 fills only the lengths, mode 2 the cell and its inverse. When the plan is not periodic,
// the frame's box is not looked at.
GistBox GistDirectPlan::frame_box(const FrameChunk& chunk, std::size_t frame) const {
    GistBox box;
    if (!periodic_) return box;
    const FrameBox none = FrameBox::none();
    // A frame beyond the end of the chunk's box list is treated as having no box, which is an
    // error for a periodic plan.
    const FrameBox& fb = frame < chunk.box.size() ? chunk.box[frame] : none;
    switch (fb.kind) {
        case FrameBox::Kind::None:
            throw TrajError::mismatch("gist direct with periodic=true requires box vectors");
        case FrameBox::Kind::Orthorhombic:
            box.mode = 1;
            for (int k = 0; k < 3; ++k) box.lengths[k] = static_cast<double>(fb.lengths[k]) * length_scale;
            return box;
        case FrameBox::Kind::Triclinic: {
            // The matrix is scaled before it is inverted, so that cell and inverse both fit the
            // scaled differences in group_energy.
            quor_core::Mat3f m = fb.matrix;
            for (auto& r : m)
                for (float& v : r) v = static_cast<float>(v * length_scale);
            const quor_core::CellPair cp = quor_core::cell_and_inv_from_box(FrameBox::triclinic(m));
            box.mode = 2;
            box.cell = cp.cell;
            box.inverse = cp.inv;
            return box;
        }
    }
    return box;
}

void GistDirectPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (charges_.size() < chunk.n_atoms || sigmas_.size() < chunk.n_atoms || epsilons_.size() < chunk.n_atoms)
        throw TrajError::mismatch("gist nonbonded parameter arrays shorter than trajectory atom count");
    const std::size_t n_voxels = grid_.shape_ok() ? grid_.counts.size() : 0;
    // The energy arrays are indexed by the grid's voxels, so their sizes must agree. Before the
    // first used frame all of them are empty.
    if (!grid_.shape_ok() || energy_sw_.size() != n_voxels || energy_ww_.size() != n_voxels)
        throw TrajError::mismatch("gist direct buffer shape mismatch");
    frames_.max_frames = max_frames;
    const std::size_t n_waters = waters_.size();
    const quor_gpu::GpuContext* ctx = device.gpu();
    std::optional<quor_gpu::GpuCoords> coords;
    // The device path needs both the state built by init and a GPU in the device passed now;
    // otherwise the frames are worked out on the host.
    if (gpu_ && ctx) {
        // The device reads coordinates by these indices: refuse any beyond the frame up front.
        for (const auto* list : {&water_atoms_, &solute_})
            for (const std::uint32_t a : *list)
                if (a >= chunk.n_atoms) throw TrajError::mismatch("gist atom index out of bounds for frame");
        coords = ctx->upload_coords(quor_gpu::convert_coords(chunk.coords));
    }
    // These three are allocated once per chunk and cleared for each used frame, so no water keeps
    // a voxel or an energy from the frame before.
    std::vector<std::optional<std::size_t>> inside(n_waters);
    std::vector<double> sw(n_waters), ww(n_waters);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (!frames_.use(f)) continue;
        // Happens once per run. Later frames and chunks keep the shape found here, because the
        // sums of all frames share the same voxels.
        if (grid_.counts.empty()) {
            grid_.place(chunk, f, solute_, length_scale, kEnergyBytes);
            energy_sw_.assign(grid_.counts.size(), 0.0);
            energy_ww_.assign(grid_.counts.size(), 0.0);
        }
        const GistBox box = frame_box(chunk, f);
        // Taken anew for each used frame, so the counting follows the solute while the grid's
        // shape stays fixed.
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
                        // Matrices are flattened row by row: row 1, column 2 goes to entry 5.
                        pbc.cell[3 * r + c] = static_cast<float>(box.cell[r][c]);
                        pbc.inverse[3 * r + c] = static_cast<float>(box.inverse[r][c]);
                    }
            }
            const quor_gpu::GistEnergies e = ctx->gist_direct_energy_frame(
                *coords, chunk.n_atoms, f, gpu_->water_offsets, gpu_->water_atoms, n_waters, gpu_->solute,
                solute_.size(), gpu_->charges, gpu_->sigmas, gpu_->epsilons, gpu_->ex_i, gpu_->ex_j, gpu_->ex_charge,
                gpu_->ex_sigma, gpu_->ex_epsilon, gpu_->n_ex, pbc, static_cast<float>(cutoff_),
                static_cast<float>(length_scale));
            // The device call is given no voxels, so it yields energies for waters outside the
            // grid too. Those are left out of the voxel sums below but enter the native totals.
            for (std::size_t w = 0; w < n_waters && w < e.e_sw.size(); ++w) {
                sw[w] = e.e_sw[w];
                ww[w] = e.e_ww[w];
            }
        } else {
            grid_.count_host(chunk, f, waters_, centre, length_scale, &inside);
            // The native totals need the energy of every water; without them, the host skips
            // waters that lie outside the grid to save pair sums.
            const bool all = record_pme_frame_totals;
            if (n_waters > 0 && !solute_.empty())
                for (std::size_t w = 0; w < n_waters; ++w)
                    if (all || inside[w]) sw[w] = group_energy(chunk, f, water(w), solute_, box);
            // Visits each pair of waters once, so the work grows with the square of their number.
            for (std::size_t w1 = 0; w1 < n_waters; ++w1)
                for (std::size_t w2 = w1 + 1; w2 < n_waters; ++w2) {
                    // A pair with just one water inside is still needed, since that water receives
                    // its half.
                    if (!all && !inside[w1] && !inside[w2]) continue;
                    const double e = group_energy(chunk, f, water(w1), water(w2), box);
                    if (e != 0.0) {
                        // Each water gets half, so a sum over all waters counts the pair once. A
                        // pair at -20 adds -10 to each; if only one of them is inside, the voxels
                        // receive -10 in total.
                        ww[w1] += e / 2;
                        ww[w2] += e / 2;
                    }
                }
        }
        double frame_sw = 0.0, frame_ww = 0.0;
        // Merges waters that share a voxel, and being ordered it yields the cells of a frame in
        // ascending order.
        std::map<std::size_t, std::pair<double, double>> entries;
        for (std::size_t w = 0; w < n_waters; ++w) {
            // Waters outside the grid add nothing to the voxel arrays, the running totals or the
            // frame totals.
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
            // Closes the frame's slice of the sparse arrays, even when it has no entries. Two
            // frames with 3 and 2 voxels give offsets 0, 3, 5, so frame 1 owns entries 3 and 4.
            frame_offsets_.push_back(frame_cells_.size());
        }
        // Unlike frame_sw and frame_ww, these totals run over all waters, whether or not they are
        // in a voxel.
        if (record_pme_frame_totals) {
            double native_sw = 0.0, native_ww = 0.0;
            for (std::size_t w = 0; w < n_waters; ++w) {
                native_sw += sw[w];
                native_ww += ww[w];
            }
            native_sw_frame_.push_back(native_sw);
            native_ww_frame_.push_back(native_ww);
        }
        // Counts only used frames, and finalize compares the per-frame vectors with it, so it must
        // go up exactly once for each set of pushes above.
        ++frames_.n_frames;
    }
    // Includes the frames that were skipped, unlike n_frames.
    frames_.frames_seen += chunk.n_frames;
}

// Checks that the recorded vectors fit together before building the output, so a recording flag
// changed in the middle of a run ends in an error and not in misaligned data.
executor::PlanOutput GistDirectPlan::finalize() {
    // On the device path the histograms have to be brought into grid_ first, as the output is
    // built from there. The energies were already summed on the host frame by frame.
    if (gpu_) download_hist(gpu_->ctx, gpu_->hist, grid_);
    const std::size_t n = frames_.n_frames;
    if (record_frame_energies) {
        if (frame_offsets_.size() != n + 1)
            throw TrajError::mismatch("gist frame_offsets length must equal n_frames + 1");
        if (frame_offsets_[0] != 0) throw TrajError::mismatch("gist frame_offsets must start at 0");
        for (std::size_t k = 1; k < frame_offsets_.size(); ++k)
            if (frame_offsets_[k] < frame_offsets_[k - 1])
                throw TrajError::mismatch("gist frame_offsets must be non-decreasing");
        if (sw_frame_.size() != n || ww_frame_.size() != n)
            throw TrajError::mismatch("gist frame direct totals length must equal n_frames");
        if (frame_sw_.size() != frame_cells_.size() || frame_ww_.size() != frame_cells_.size())
            throw TrajError::mismatch("gist sparse frame vectors must have identical length");
        if (frame_offsets_.back() != frame_cells_.size())
            throw TrajError::mismatch("gist frame_offsets end must equal sparse vector length");
    } else if (!frame_offsets_.empty() || !sw_frame_.empty() || !ww_frame_.empty() || !frame_cells_.empty() ||
               !frame_sw_.empty() || !frame_ww_.empty()) {
        throw TrajError::mismatch("gist frame vectors present but frame energy tracking disabled");
    }
    if (record_pme_frame_totals) {
        if (native_sw_frame_.size() != n || native_ww_frame_.size() != n)
            throw TrajError::mismatch("gist native PME frame totals length must equal n_frames");
    } else if (!native_sw_frame_.empty() || !native_ww_frame_.empty()) {
        throw TrajError::mismatch("gist PME frame totals present but PME tracking disabled");
    }
    // Only counts and orientations go into the returned output; the energy sums stay in the plan's
    // own members.
    return scaling::finalize_counts_orientation(grid_.counts, grid_.orientation, grid_.dims, grid_.orientation_bins);
}

}  // namespace quor_engine::plans::analysis::gist
