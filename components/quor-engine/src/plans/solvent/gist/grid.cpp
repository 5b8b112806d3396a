// GIST grid plan: water counts and orientation histograms per voxel over the used frames.

#include "internal.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"

namespace quor_engine::plans::gist {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Counts waters per voxel and bins their orientation about the solute, frame by frame, on the
// device when there is one and on the host otherwise. A run goes through init, then process_chunk
// for the chunks in trajectory order, then finalize; the histograms, the frame selection and the
// device state carry over between these calls. A grid given explicitly is allocated when the plan
// is made, while an automatic one is placed around the solute of the first used frame. Within a
// chunk, waters are moved to their image nearest the grid before they are counted. The histograms
// can be taken out afterwards, and init must run again before more frames are counted.
Waters make_waters(std::vector<std::uint32_t> o, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
                   std::vector<bool> valid) {
    Waters w{std::move(o), std::move(h1), std::move(h2), std::move(valid)};
    check_water_lengths(w);
    return w;
}

// The chunk with every water of a framed box at its image nearest the grid's centre, whole about its
// oxygen: the grid stands about the solute, and a frame may hold a water (or one of its atoms) at any
// image of the cell. Nothing when no frame has a box.
std::optional<FrameChunk> waters_at_grid(const FrameChunk& chunk, const Waters& waters, const GistGrid& grid,
                                         double length_scale) {
    bool boxed = false;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) boxed = boxed || chunk.box_of(f).kind != quor_core::FrameBox::Kind::None;
    if (!boxed) return std::nullopt;
    FrameChunk out;
    // The coordinates are copied because the chunk is const and process_chunk still reads the
    // original for the solute's centre.
    out.coords = chunk.coords;
    out.box = chunk.box;
    out.n_atoms = chunk.n_atoms;
    out.n_frames = chunk.n_frames;
    Vec3d centre{};
    // The grid is in scaled units but the rows are not, so the middle is divided by length_scale.
    // With origin 0, 20 cells of 0.5 and a scale of 0.1, the middle is 5 scaled, or 50 in the
    // chunk's own unit.
    for (int k = 0; k < 3; ++k)
        centre[k] = (grid.origin[k] + 0.5 * static_cast<double>(grid.dims[k]) * grid.spacing) / length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::FrameBox box = chunk.box_of(f);
        // Frames without a box have no images to choose from and keep their coordinates, even
        // where other frames of the chunk are moved.
        if (box.kind == quor_core::FrameBox::Kind::None) continue;
        const quor_core::MinimumImage image(box);
        quor_core::Row4* rows = out.coords.data() + f * chunk.n_atoms;
        const auto at = [&](std::uint32_t a) { return Vec3d{rows[a][0], rows[a][1], rows[a][2]}; };
        const auto put = [&](std::uint32_t a, const Vec3d& p) {
            for (int k = 0; k < 3; ++k) rows[a][k] = static_cast<float>(p[k]);
        };
        for (std::size_t w = 0; w < waters.size(); ++w) {
            const std::uint32_t o = waters.oxygen[w];
            // An oxygen index past the atoms is passed over here; count_host throws on it later.
            if (o >= chunk.n_atoms) continue;
            const Vec3d po = at(o);
            // The translation that takes the oxygen to its image nearest the centre. Along one
            // axis of a 30 wide rectangular box with the centre at 5, an oxygen at 29.8 is -5.2
            // away by the nearest image, so it goes to -0.2 and the shift is -30.
            const Vec3d shift = quor_core::sub(quor_core::add(centre, image.delta(centre, po)), po);
            for (const std::uint32_t h : {waters.hydrogen1[w], waters.hydrogen2[w]}) {
                if (h >= chunk.n_atoms) continue;
                const Vec3d ph = at(h);
                // Each hydrogen is set by its nearest-image offset from the old oxygen position,
                // which rejoins a water split across the box. With the oxygen at 29.8 and a
                // hydrogen at 0.5 in a box of 30, the offset is 0.7, and a shift of -30 leaves the
                // hydrogen at 0.5 beside the oxygen at -0.2.
                put(h, quor_core::add(quor_core::add(po, shift), image.delta(po, ph)));
            }
            put(o, quor_core::add(po, shift));
        }
    }
    return out;
}

}  // namespace

GistGridPlan GistGridPlan::make(std::vector<std::uint32_t> oxygen_indices, std::vector<std::uint32_t> hydrogen1_indices,
                                std::vector<std::uint32_t> hydrogen2_indices, std::vector<bool> orientation_valid,
                                quor_core::Selection solute_selection, double spacing, Vec3d origin,
                                std::array<std::size_t, 3> dims, std::uint32_t orientation_bins) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(spacing > 0.0)) throw TrajError::parse("gist spacing must be > 0");
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) throw TrajError::parse("gist dims must be positive");
    GistGridPlan plan;
    plan.waters_ = make_waters(std::move(oxygen_indices), std::move(hydrogen1_indices), std::move(hydrogen2_indices),
                               std::move(orientation_valid));
    plan.solute_ = std::move(solute_selection);
    plan.grid_.spacing = spacing;
    plan.grid_.origin = origin;
    plan.grid_.dims = dims;
    // At least one bin is kept, because orientation_bin uses bins - 1 as its highest index and
    // would wrap at zero.
    plan.grid_.orientation_bins = std::max<std::uint32_t>(orientation_bins, 1);
    // This also checks the memory bound, so a grid that is too large fails here and not during the
    // run.
    plan.grid_.allocate(0);
    return plan;
}

GistGridPlan GistGridPlan::make_auto(std::vector<std::uint32_t> oxygen_indices,
                                     std::vector<std::uint32_t> hydrogen1_indices,
                                     std::vector<std::uint32_t> hydrogen2_indices, std::vector<bool> orientation_valid,
                                     quor_core::Selection solute_selection, double spacing, double padding,
                                     std::uint32_t orientation_bins) {
    if (!(spacing > 0.0)) throw TrajError::parse("gist spacing must be > 0");
    GistGridPlan plan;
    plan.waters_ = make_waters(std::move(oxygen_indices), std::move(hydrogen1_indices), std::move(hydrogen2_indices),
                               std::move(orientation_valid));
    if (padding < 0.0) throw TrajError::parse("gist padding must be non-negative");
    plan.solute_ = std::move(solute_selection);
    // The histograms stay empty for now; process_chunk takes empty counts as the sign that the
    // grid still has to be placed.
    plan.auto_grid_ = true;
    plan.grid_.spacing = spacing;
    plan.grid_.padding = padding;
    plan.grid_.orientation_bins = std::max<std::uint32_t>(orientation_bins, 1);
    return plan;
}

GistGridPlan::~GistGridPlan() = default;
GistGridPlan::GistGridPlan(GistGridPlan&&) noexcept = default;
GistGridPlan& GistGridPlan::operator=(GistGridPlan&&) noexcept = default;

GistGridPlan& GistGridPlan::with_frame_indices(std::optional<std::vector<std::uint64_t>> indices) {
    frames_.select(std::move(indices));
    return *this;
}

void GistGridPlan::init(const System&, const executor::Device& device) {
    // An automatic grid is emptied so that the first used frame of this run places it anew. Its
    // zero dims agree with its empty histograms, which lets it pass shape_ok until then.
    if (auto_grid_) {
        grid_.counts.clear();
        grid_.orientation.clear();
        grid_.origin = {0, 0, 0};
        grid_.dims = {0, 0, 0};
    } else {
        // Zeroed, or allocated anew where a caller took the last run's histograms.
        grid_.allocate(0);
    }
    frames_.max_frames = max_frames;
    frames_.reset();
    // The old device state goes first, so sums of an earlier run cannot leak into this one, and a
    // run without a device falls back to the host path.
    gpu_.reset();
    if (const quor_gpu::GpuContext* ctx = device.gpu())
        gpu_ = std::make_unique<GistGridGpuState>(GistGridGpuState{*ctx, upload_waters(*ctx, waters_), {}});
    // The device numbers its voxels in flat voxel order, as does the matrix.
    grid_.z_fastest = keep_histograms && !gpu_;
}

void GistGridPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (!grid_.shape_ok()) throw TrajError::mismatch("gist grid buffer shape mismatch");
    frames_.max_frames = max_frames;
    const quor_gpu::GpuContext* ctx = device.gpu();
    std::optional<quor_gpu::GpuCoords> coords;
    std::optional<FrameChunk> placed;
    bool prepared = false;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // use() moves a cursor through the listed frames, so it must be asked once per frame and
        // in order.
        if (!frames_.use(f)) continue;
        // A placed grid has at least one voxel, so this holds only until the first used frame. The
        // following frames share that frame's grid.
        if (auto_grid_ && grid_.counts.empty()) grid_.place(chunk, f, solute_.view(), length_scale, 0);
        // Done at the first used frame of the chunk, so a chunk with no used frame costs neither a
        // copy nor an upload.
        if (!prepared) {
            // Once the grid stands: the waters moved to it, then sent to the device.
            prepared = true;
            placed = waters_at_grid(chunk, waters_, grid_, length_scale);
            if (gpu_ && ctx) coords = ctx->upload_coords(quor_gpu::convert_coords((placed ? *placed : chunk).coords));
        }
        const FrameChunk& frames = placed ? *placed : chunk;
        // The centre is taken from the original chunk. With an empty selection it is the mean of
        // all atoms, which the moved waters would change.
        const Vec3d centre = grid_support::mean_center_indices(chunk, f, solute_.view(), length_scale);
        if (coords) {
            device_count_frame(*ctx, gpu_->hist, grid_, *coords, frames, f, gpu_->waters, centre, length_scale, false);
        } else {
            grid_.count_host(frames, f, waters_, centre, length_scale, nullptr);
        }
        // Raised only after the frame is counted; use() compares it with max_frames to decide on
        // the next one.
        ++frames_.n_frames;
    }
    // Skipped frames count too, because listed indices refer to positions in the whole trajectory.
    frames_.frames_seen += chunk.n_frames;
}

executor::PlanOutput GistGridPlan::finalize() {
    // Checked first, so a listed frame past the end of the trajectory throws before any result is
    // built.
    frames_.check_listed_frames_seen();
    if (gpu_) download_hist(gpu_->ctx, gpu_->hist, grid_);
    if (keep_histograms) {
        executor::Matrix m;
        // Only the column count is set here: one water count plus the orientation bins, so 37 for
        // 36 bins. The values themselves leave through take_histograms.
        m.cols = static_cast<std::size_t>(grid_.orientation_bins) + 1;
        return m;
    }
    return scaling::finalize_counts_orientation(grid_.counts, grid_.orientation, grid_.dims, grid_.orientation_bins);
}

GistHistograms GistGridPlan::take_histograms() {
    GistHistograms out{std::move(grid_.counts), std::move(grid_.orientation), grid_.z_fastest};
    // A moved-from vector has no guaranteed contents, so both are cleared explicitly. The dims
    // remain, so shape_ok fails for this grid until init prepares it again.
    grid_.counts.clear();
    grid_.orientation.clear();
    return out;
}

}  // namespace quor_engine::plans::gist
