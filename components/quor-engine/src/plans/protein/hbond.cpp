// Hydrogen-bond counts per frame, on the CPU or in one device launch over all frames.

#include "quor_engine/plans/protein/hbond.hpp"
#include "quor_core/growth.hpp"
#include "quor_core/cancel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "quor_core/error.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_core/spatial_hash.hpp"
#include "quor_core/math.hpp"
#include "plans/frame_kernels.hpp"

namespace quor_engine::plans {

using quor_core::Vec3d;

struct HbondGpuState {
    quor_gpu::GpuContext context;
    quor_gpu::GpuSelection donors;
    quor_gpu::GpuSelection acceptors;
    std::optional<quor_gpu::GpuSelection> hydrogens;
};

HbondPlan::HbondPlan(quor_core::Selection donors, quor_core::Selection acceptors, double dist_cutoff)
    : donors_(std::move(donors)), acceptors_(std::move(acceptors)), dist_cutoff_(dist_cutoff) {}
HbondPlan::~HbondPlan() = default;
HbondPlan::HbondPlan(HbondPlan&&) noexcept = default;
HbondPlan& HbondPlan::operator=(HbondPlan&&) noexcept = default;

HbondPlan& HbondPlan::with_hydrogens(quor_core::Selection hydrogens, double angle_cutoff_deg) & {
    hydrogens_ = std::move(hydrogens);
    angle_cutoff_ = angle_cutoff_deg;
    return *this;
}

HbondPlan&& HbondPlan::with_hydrogens(quor_core::Selection hydrogens, double angle_cutoff_deg) && {
    with_hydrogens(std::move(hydrogens), angle_cutoff_deg);
    return std::move(*this);
}

void HbondPlan::init(const quor_core::System&, const executor::Device& device) {
    coords_.clear();
    boxes_.clear();
    times_.clear();
    if (hydrogens_ && hydrogens_->size() != donors_.size())
        throw quor_core::TrajError::mismatch(
            "hydrogen selection must match donor selection length (" + std::to_string(hydrogens_->size()) +
            " hydrogens for " + std::to_string(donors_.size()) +
            " donors): the k-th hydrogen belongs to the k-th donor, so repeat a donor once per hydrogen; a GRO or "
            "PDB without CONECT records holds no bonds to pair them by, so take the donor-hydrogen bonds from the "
            "run's topology (PySystem.from_file(\"topol.top\"), ParmEd or the TPR) and pass both lists with "
            "select_indices in that order");
    // Only the atoms that the three lists name are stored, each once; the lists are kept as
    // positions in that store.
    stored_.clear();
    for (auto list : {donors_.view(), acceptors_.view()}) stored_.insert(stored_.end(), list.begin(), list.end());
    if (hydrogens_) stored_.insert(stored_.end(), hydrogens_->view().begin(), hydrogens_->view().end());
    std::sort(stored_.begin(), stored_.end());
    stored_.erase(std::unique(stored_.begin(), stored_.end()), stored_.end());
    const auto local = [&](std::span<const std::uint32_t> list) {
        std::vector<std::uint32_t> out;
        out.reserve(list.size());
        for (std::uint32_t a : list)
            out.push_back(
                static_cast<std::uint32_t>(std::lower_bound(stored_.begin(), stored_.end(), a) - stored_.begin()));
        return out;
    };
    local_donors_ = local(donors_.view());
    local_acceptors_ = local(acceptors_.view());
    local_hydrogens_ = hydrogens_ ? local(hydrogens_->view()) : std::vector<std::uint32_t>{};
    gpu_.reset();
    if (const auto* ctx = device.gpu()) {
        auto state = std::make_unique<HbondGpuState>(
            HbondGpuState{*ctx, ctx->selection(local_donors_), ctx->selection(local_acceptors_), std::nullopt});
        if (hydrogens_) state->hydrogens = ctx->selection(local_hydrogens_);
        gpu_ = std::move(state);
    }
}

std::optional<std::span<const std::uint32_t>> HbondPlan::io_selection() const {
    if (stored_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(stored_);
}

void HbondPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const executor::Device&) {
    quor_core::reserve_more_of(coords_, chunk.n_frames * stored_.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto rows = chunk.frame(f);
        for (std::uint32_t a : stored_) coords_.push_back(rows[a]);
    }
    keep_boxes_and_times(chunk);
}

void HbondPlan::process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t>,
                                       const quor_core::System&, const executor::Device&) {
    // The chunk holds the kept atoms alone, in their order.
    if (chunk.n_atoms != stored_.size())
        throw quor_core::TrajError::mismatch("hbond chunk of " + std::to_string(chunk.n_atoms) + " atoms for " +
                                             std::to_string(stored_.size()) + " listed");
    quor_core::reserve_more_of(coords_, chunk.n_frames * stored_.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto rows = chunk.frame(f);
        coords_.insert(coords_.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(stored_.size()));
    }
    keep_boxes_and_times(chunk);
}

void HbondPlan::keep_boxes_and_times(const quor_core::FrameChunk& chunk) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        boxes_.push_back(chunk.box_of(f));
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        times_.push_back(has_time ? static_cast<double>((*chunk.time_ps)[f]) : static_cast<double>(times_.size()));
    }
}

namespace {

bool finite3(const quor_core::Row4& r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

// Acceptor entries of one frame in a cell grid whose cells are at least the distance cut-off on
// every axis, as float cell coordinates compute them: a donor then finds every acceptor within the
// cut-off among the 27 cells around its own. Entries with a coordinate that is not finite stay out
// of the grid and are listed apart. One grid serves every frame of a count: build() refills it in
// the room the earlier frames left.
class AcceptorCells {
public:
    void build(const quor_core::Row4* rows, std::span<const std::uint32_t> acceptors, double cutoff) {
        rows_ = rows;
        acceptors_ = acceptors;
        gridded_ = false;
        loose_.clear();
        std::array<float, 3> lo{}, hi{};
        bool any = false;
        for (std::size_t j = 0; j < acceptors.size(); ++j) {
            const auto& r = rows[acceptors[j]];
            if (!finite3(r)) {
                loose_.push_back(j);
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                lo[k] = any ? std::min(lo[k], r[k]) : r[k];
                hi[k] = any ? std::max(hi[k], r[k]) : r[k];
            }
            any = true;
        }
        if (!any) return;
        // floor(x / size) in float is off by at most a few ulp of x / size; a cell wider than the
        // cut-off by more than that keeps every pair within the cut-off in neighbouring cells.
        double magnitude = 0.0;
        for (int k = 0; k < 3; ++k)
            magnitude = std::max({magnitude, std::fabs(static_cast<double>(lo[k])),
                                  std::fabs(static_cast<double>(hi[k]))});
        double size = std::fabs(cutoff) * (1.0 + 1e-5) + magnitude * 1e-6 + 1e-6;
        // Not many more cells than entries: wider cells only add candidates. (A compact protein
        // fills a fraction of its bounding box, so cells of the cut-off itself need several times
        // as many cells as entries.) The cells span the entries' own cell coordinates, so no entry
        // is clamped into another's cell.
        const double limit = 16.0 * static_cast<double>(acceptors.size()) + 4096.0;
        const auto layout = [&](double c) {
            size_ = std::max(static_cast<float>(c), 1e-6f);
            origin_ = quor_core::spatial_cell_key(lo, size_);
            const quor_core::CellKey top = quor_core::spatial_cell_key(hi, size_);
            double n = 1.0;
            for (int k = 0; k < 3; ++k) {
                dims_[k] = static_cast<std::int64_t>(top[k]) - origin_[k] + 1;
                n *= static_cast<double>(dims_[k]);
            }
            return n;
        };
        while (layout(size) > limit) size *= 1.5;
        gridded_ = true;
        // The entries sorted by cell (counting sort): the three z cells of one (x, y) are then one
        // contiguous run of entries.
        const auto n_cells = static_cast<std::size_t>(dims_[0] * dims_[1] * dims_[2]);
        cell_.resize(acceptors.size());
        start_.assign(n_cells + 1, 0);
        for (std::size_t j = 0; j < acceptors.size(); ++j) {
            const auto& r = rows[acceptors[j]];
            if (!finite3(r)) continue;
            cell_[j] = static_cast<std::uint32_t>(flat_cell({r[0], r[1], r[2]}));
            ++start_[cell_[j] + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        // Each entry's atom and position copied in cell order: a donor's candidates are then read
        // one after another.
        const std::size_t n = start_.back();
        atom_.resize(n);
        for (auto* axis : {&x_, &y_, &z_}) axis->resize(n);
        fill_.assign(start_.begin(), start_.end() - 1);
        for (std::size_t j = 0; j < acceptors.size(); ++j) {
            const auto& r = rows[acceptors[j]];
            if (!finite3(r)) continue;
            const std::uint32_t e = fill_[cell_[j]]++;
            atom_[e] = acceptors[j];
            x_[e] = r[0];
            y_[e] = r[1];
            z_[e] = r[2];
        }
    }

    // Calls `visit` with the atom and the position of every gridded entry in the 27 cells around
    // `p` (a finite position) and of every entry left out of the grid.
    template <class Visit>
    void around(const std::array<float, 3>& p, Visit&& visit) const {
        for (const std::size_t j : loose_) visit(acceptors_[j], rows_[acceptors_[j]]);
        runs(p, [&](std::size_t begin, std::size_t end) {
            for (std::size_t e = begin; e < end; ++e) visit(atom_[e], quor_core::Row4{x_[e], y_[e], z_[e], 0.0f});
        });
    }

    // The number of entries other than atom `skip` within sqrt(cut2) of `pd` (the finite position
    // `p` in double), over the same entries around() visits.
    std::size_t count_around(const std::array<float, 3>& p, const double pd[3], double cut2, std::uint32_t skip) const {
        std::size_t count = 0;
        for (const std::size_t j : loose_) {
            const auto& r = rows_[acceptors_[j]];
            const double dx = static_cast<double>(r[0]) - pd[0];
            const double dy = static_cast<double>(r[1]) - pd[1];
            const double dz = static_cast<double>(r[2]) - pd[2];
            if (acceptors_[j] != skip && dx * dx + dy * dy + dz * dz <= cut2) ++count;
        }
        runs(p, [&](std::size_t begin, std::size_t end) {
            // A short run costs less in line than through the kernel's call.
            if (end - begin < 16) {
                for (std::size_t e = begin; e < end; ++e) {
                    const double dx = static_cast<double>(x_[e]) - pd[0];
                    const double dy = static_cast<double>(y_[e]) - pd[1];
                    const double dz = static_cast<double>(z_[e]) - pd[2];
                    count += atom_[e] != skip && dx * dx + dy * dy + dz * dz <= cut2 ? 1 : 0;
                }
                return;
            }
            count += detail::count_within(x_.data() + begin, y_.data() + begin, z_.data() + begin, atom_.data() + begin,
                                          end - begin, pd, cut2, skip);
        });
        return count;
    }

private:
    // The cell of `p`, clamped into the grid on each axis.
    std::array<std::int64_t, 3> cell_of(const std::array<float, 3>& p) const {
        const quor_core::CellKey key = quor_core::spatial_cell_key(p, size_);
        std::array<std::int64_t, 3> c{};
        for (int k = 0; k < 3; ++k)
            c[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(key[k]) - origin_[k], 0, dims_[k] - 1);
        return c;
    }
    std::size_t flat_cell(const std::array<float, 3>& p) const {
        const auto c = cell_of(p);
        return static_cast<std::size_t>((c[0] * dims_[1] + c[1]) * dims_[2] + c[2]);
    }

    // Calls run(begin, end) for each of the nine runs of entries (three z cells of one x, y column)
    // around `p`; nothing without a grid.
    template <class Run>
    void runs(const std::array<float, 3>& p, Run&& run) const {
        if (!gridded_) return;
        const auto c = cell_of(p);
        const auto first = [&](int k) { return std::max<std::int64_t>(c[k] - 1, 0); };
        const auto last = [&](int k) { return std::min<std::int64_t>(c[k] + 1, dims_[k] - 1); };
        // Cells are numbered with z fastest: the three z cells of one (x, y) are contiguous.
        const auto z0 = static_cast<std::size_t>(first(2));
        const auto z1 = static_cast<std::size_t>(last(2)) + 1;
        for (std::int64_t x = first(0); x <= last(0); ++x)
            for (std::int64_t y = first(1); y <= last(1); ++y) {
                const auto column = static_cast<std::size_t>((x * dims_[1] + y) * dims_[2]);
                run(start_[column + z0], start_[column + z1]);
            }
    }

    const quor_core::Row4* rows_ = nullptr;
    std::span<const std::uint32_t> acceptors_;
    bool gridded_ = false;
    std::vector<std::size_t> loose_;
    // The grid: cubic cells of size_, cell (0, 0, 0) at cell coordinates origin_, dims_ cells per
    // axis. The entries by cell, those of cell c at [start_[c], start_[c + 1]) of atom_ and the
    // coordinates x_, y_, z_; cell_ and fill_ are the sort's room.
    float size_ = 1.0f;
    quor_core::CellKey origin_{0, 0, 0};
    std::array<std::int64_t, 3> dims_{1, 1, 1};
    std::vector<std::uint32_t> cell_, start_, fill_;
    std::vector<std::uint32_t> atom_;
    std::vector<float> x_, y_, z_;
};

// Few acceptor entries of one frame in slabs at least the reach wide across the axis they spread
// furthest along, as float slab coordinates compute them (see AcceptorCells): a donor finds every
// entry within the reach in the one run of its own slab and its two neighbours, and measures the
// run eight or four entries at a time in single precision. Entries with a coordinate that is not
// finite are left out: no pair with one counts. One serves every frame of a count.
class AcceptorSlabs {
public:
    void build(const quor_core::Row4* rows, std::span<const std::uint32_t> acceptors, double reach) {
        std::array<float, 3> low{}, high{};
        bool any = false;
        for (const std::uint32_t a : acceptors) {
            const auto& r = rows[a];
            if (!finite3(r)) continue;
            for (int k = 0; k < 3; ++k) {
                low[k] = any ? std::min(low[k], r[k]) : r[k];
                high[k] = any ? std::max(high[k], r[k]) : r[k];
            }
            any = true;
        }
        start_.assign(2, 0);
        n_ = 1;
        size_ = 1.0f;
        origin_ = 0;
        axis_ = 0;
        if (!any) return;
        // Across the axis the entries spread furthest along: the most slabs, the fewest entries in each.
        for (int k = 1; k < 3; ++k)
            if (static_cast<double>(high[k]) - low[k] > static_cast<double>(high[axis_]) - low[axis_]) axis_ = k;
        const float lo = low[axis_], hi = high[axis_];
        const double magnitude = std::max(std::fabs(static_cast<double>(lo)), std::fabs(static_cast<double>(hi)));
        double size = std::fabs(reach) * (1.0 + 1e-5) + magnitude * 1e-6 + 1e-6;
        // Not many more slabs than entries (far outliers would make most of them empty).
        const double limit = 4.0 * static_cast<double>(acceptors.size()) + 16.0;
        const auto layout = [&](double w) {
            size_ = std::max(static_cast<float>(w), 1e-6f);
            origin_ = quor_core::spatial_cell_coord(lo, size_);
            n_ = static_cast<std::int64_t>(quor_core::spatial_cell_coord(hi, size_)) - origin_ + 1;
            return static_cast<double>(n_);
        };
        while (layout(size) > limit) size *= 1.5;
        slab_.resize(acceptors.size());
        start_.assign(static_cast<std::size_t>(n_) + 1, 0);
        for (std::size_t j = 0; j < acceptors.size(); ++j) {
            const auto& r = rows[acceptors[j]];
            if (!finite3(r)) continue;
            slab_[j] = static_cast<std::uint32_t>(slab_of(r[axis_]));
            ++start_[slab_[j] + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        // Runs are measured in whole groups of eight from a multiple of eight: entries beyond a run
        // are more candidates, and the room past the last entry holds positions that are no number.
        const std::size_t n = start_.back();
        const std::size_t room = (n + 7) / 8 * 8;
        entry_.resize(room);
        hits_.resize(room);
        for (auto* axis : {&x_, &y_, &z_}) axis->assign(room, std::numeric_limits<float>::quiet_NaN());
        fill_.assign(start_.begin(), start_.end() - 1);
        for (std::size_t j = 0; j < acceptors.size(); ++j) {
            const auto& r = rows[acceptors[j]];
            if (!finite3(r)) continue;
            const std::uint32_t e = fill_[slab_[j]]++;
            entry_[e] = acceptors[j];
            x_[e] = r[0];
            y_[e] = r[1];
            z_[e] = r[2];
        }
    }

    // Calls visit(entry) for every entry within sqrt(reach2) of `p` in single precision among
    // those of the slabs around p's (all of them when p is finite and reach2 is at least the
    // square of the reach built for).
    template <class Visit>
    void near(const quor_core::Row4& p, float reach2, Visit&& visit) {
        const std::int64_t s = slab_of(p[axis_]);
        const std::size_t begin = start_[static_cast<std::size_t>(std::max<std::int64_t>(s - 1, 0))] / 8 * 8;
        const std::size_t end =
            (std::size_t{start_[static_cast<std::size_t>(std::min<std::int64_t>(s + 1, n_ - 1)) + 1]} + 7) / 8 * 8;
        const float at[3] = {p[0], p[1], p[2]};
        const std::size_t found = detail::list_near(x_.data() + begin, y_.data() + begin, z_.data() + begin,
                                                    end - begin, at, reach2, hits_.data());
        for (std::size_t i = 0; i < found; ++i) visit(entry_[begin + hits_[i]]);
    }

private:
    // The slab of x, clamped into the slabs.
    std::int64_t slab_of(float x) const {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(quor_core::spatial_cell_coord(x, size_)) - origin_,
                                        0, n_ - 1);
    }

    // Slabs across axis_, slab 0 at slab coordinate origin_, n_ slabs of size_; the entries by slab, those of slab c at
    // [start_[c], start_[c + 1]) of entry_ and the coordinates x_, y_, z_; slab_, fill_ and hits_
    // are working room.
    int axis_ = 0;
    float size_ = 1.0f;
    std::int32_t origin_ = 0;
    std::int64_t n_ = 1;
    std::vector<std::uint32_t> slab_, start_, fill_, entry_, hits_;
    std::vector<float> x_, y_, z_;
};

// The shortest image of the steps of one frame in its cell, as MinimumImage gives it: in a
// skewed cell through the lattice vectors NearestImage lists once for the frame, bit for bit.
class FrameImage {
public:
    explicit FrameImage(const quor_core::FrameBox& box) : image_(box) {
        if (image_.triclinic()) skewed_.emplace(image_.cell());
    }
    // The image of b - a.
    Vec3d delta(const Vec3d& a, const Vec3d& b) const {
        const Vec3d d = quor_core::sub(b, a);
        return skewed_ ? (*skewed_)(d) : image_(d);
    }

private:
    quor_core::MinimumImage image_;
    std::optional<quor_core::NearestImage> skewed_;
};

bool has_cell(const quor_core::FrameBox& box) {
    return box.kind != quor_core::FrameBox::Kind::None && !quor_core::is_flat_box(box);
}

// One frame's stored positions in its cell, to find the pairs at their shortest images: every
// position moved into the cell (fractional coordinates in [0, 1)), and behind them the images of each
// acceptor that lie within `reach` of the cell, so that a donor in the cell finds every acceptor
// within the cut-off at one of them. The moved positions are rounded to single precision, so the
// reach is the cut-off and a little more; a pair found is then measured from the positions as stored.
// Like the grid, one serves every frame of a count.
struct CellFrame {
    std::vector<quor_core::Row4> rows;
    std::vector<std::uint32_t> acceptors;  // the acceptors' own entries and their images'
    std::vector<std::uint32_t> origin;     // per entry: the stored atom it places
    double reach = 0.0;

    void build(const quor_core::Row4* stored, std::size_t width, std::span<const std::uint32_t> acceptor_entries,
               const quor_core::FrameBox& box, double cutoff) {
        const quor_core::CellPair cell = quor_core::cell_and_inv_from_box(box);
        const Vec3d height = quor_core::cell_heights(cell);
        const double half = 0.5 * std::min({height[0], height[1], height[2]});
        if (cutoff > half)
            throw quor_core::TrajError::mismatch(
                "hbond dist_cutoff " + std::to_string(cutoff) +
                " exceeds half the shortest distance between opposite faces of this frame's cell (" +
                std::to_string(half) + "), where a donor-acceptor pair could lie within it at two images: take "
                "dist_cutoff at most " + std::to_string(half));
        double extent = 0.0;
        for (const auto& v : cell.cell) extent += std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        reach = cutoff + 1e-3 + 1e-6 * extent;
        // A cell with its edges along the axes (a box of lengths) takes one product per axis: the
        // products of the zeros beside the diagonal change at most the sign of a zero, which the
        // wrap into [0, 1) and the distances do not see.
        bool along_axes = true;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (i != j) along_axes = along_axes && cell.cell[i][j] == 0.0 && cell.inv[i][j] == 0.0;
        const auto fractional = [&](const quor_core::Row4& r) {
            if (along_axes)
                return Vec3d{static_cast<double>(r[0]) * cell.inv[0][0], static_cast<double>(r[1]) * cell.inv[1][1],
                             static_cast<double>(r[2]) * cell.inv[2][2]};
            Vec3d s{};
            for (int k = 0; k < 3; ++k)
                s[k] = static_cast<double>(r[0]) * cell.inv[0][k] + static_cast<double>(r[1]) * cell.inv[1][k] +
                       static_cast<double>(r[2]) * cell.inv[2][k];
            return s;
        };
        const auto place = [&](const Vec3d& s) {
            quor_core::Row4 out{0.0f, 0.0f, 0.0f, 0.0f};
            if (along_axes) {
                for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(s[k] * cell.cell[k][k]);
                return out;
            }
            for (int k = 0; k < 3; ++k)
                out[k] = static_cast<float>(s[0] * cell.cell[0][k] + s[1] * cell.cell[1][k] + s[2] * cell.cell[2][k]);
            return out;
        };
        rows.resize(width);
        origin.resize(width);
        wrapped_.resize(width);
        for (std::size_t i = 0; i < width; ++i) {
            origin[i] = static_cast<std::uint32_t>(i);
            if (!finite3(stored[i])) {
                rows[i] = stored[i];
                continue;
            }
            Vec3d s = fractional(stored[i]);
            for (double& v : s) v -= std::floor(v);
            wrapped_[i] = s;
            rows[i] = place(s);
        }
        // Along axis k a point within the reach of the cell lies within reach / height_k of it in
        // fractional terms. An image lies within the reach when it does on each axis, so the shifts
        // are taken per axis and only the images of positions near a face are placed.
        Vec3d margin{};
        for (int k = 0; k < 3; ++k) margin[k] = reach / height[k];
        acceptors.assign(acceptor_entries.begin(), acceptor_entries.end());
        for (const std::uint32_t a : acceptor_entries) {
            if (!finite3(stored[a])) continue;
            const Vec3d& s = wrapped_[a];
            std::array<std::array<int, 3>, 3> shifts{};
            std::array<int, 3> n_shifts{};
            bool beside = false;
            for (int k = 0; k < 3; ++k)
                for (int n = -1; n <= 1; ++n) {
                    const double t = s[k] + n;
                    if (t >= -margin[k] && t <= 1.0 + margin[k]) {
                        shifts[k][n_shifts[k]++] = n;
                        beside = beside || n != 0;
                    }
                }
            if (!beside) continue;
            for (int ix = 0; ix < n_shifts[0]; ++ix)
                for (int iy = 0; iy < n_shifts[1]; ++iy)
                    for (int iz = 0; iz < n_shifts[2]; ++iz) {
                        const int nx = shifts[0][ix], ny = shifts[1][iy], nz = shifts[2][iz];
                        if (nx == 0 && ny == 0 && nz == 0) continue;
                        acceptors.push_back(static_cast<std::uint32_t>(rows.size()));
                        origin.push_back(a);
                        rows.push_back(place({s[0] + nx, s[1] + ny, s[2] + nz}));
                    }
        }
    }

private:
    std::vector<Vec3d> wrapped_;  // per stored atom: its fractional coordinates in the cell
};

}  // namespace

std::vector<float> HbondPlan::count_on_cpu(std::size_t n_frames) const {
    std::vector<float> counts(n_frames, 0.0f);
    const double cut2 = dist_cutoff_ * dist_cutoff_;
    const bool angle_mode = angle_cutoff_ && hydrogens_;
    const double cosmin = angle_mode ? std::cos(*angle_cutoff_ * quor_core::kDegToRad<double>) : 0.0;
    const auto& donors = local_donors_;
    const auto& hydrogens = local_hydrogens_;
    const std::size_t width = stored_.size();
    // Candidates through cell lists unless the cut-off leaves nothing to prune (it is not finite).
    const bool cells = std::isfinite(cut2) && !donors.empty() && !local_acceptors_.empty();
    CellFrame cell_frame;
    AcceptorCells grid;
    // Few acceptor entries go in slabs rather than cells: one run of them a donor, measured several
    // at a time, costs less than a grid's nine runs of cells. The entries either finds take the
    // same tests, below.
    AcceptorSlabs slabs;
    constexpr std::size_t kSlabEntries = 1024;  // where the two cost about the same
    for (std::size_t f = 0; f < n_frames; ++f) {
        quor_core::poll_cancel();
        const quor_core::Row4* stored = coords_.data() + f * width;
        const quor_core::Row4* rows = stored;
        std::span<const std::uint32_t> acceptors(local_acceptors_);
        // In a cell the candidates come from the positions moved into it and the acceptors' images
        // around it; each pair is measured at its shortest image, its hydrogen at the donor's.
        const bool in_cell = cells && f < boxes_.size() && has_cell(boxes_[f]);
        std::optional<FrameImage> image;
        double near2 = cut2;
        if (in_cell) {
            cell_frame.build(stored, width, acceptors, boxes_[f], dist_cutoff_);
            rows = cell_frame.rows.data();
            acceptors = cell_frame.acceptors;
            image.emplace(boxes_[f]);
            near2 = cell_frame.reach * cell_frame.reach;
        }
        const std::uint32_t* origin = in_cell ? cell_frame.origin.data() : nullptr;
        const auto at = [&](std::uint32_t i) -> Vec3d {
            return {static_cast<double>(rows[i][0]), static_cast<double>(rows[i][1]), static_cast<double>(rows[i][2])};
        };
        const auto stored_at = [&](std::uint32_t i) -> Vec3d {
            return {static_cast<double>(stored[i][0]), static_cast<double>(stored[i][1]),
                    static_cast<double>(stored[i][2])};
        };
        const bool scan = cells && acceptors.size() <= kSlabEntries;
        // pair() first takes the entries within the reach in a cell, within the cut-off otherwise, in
        // double; single precision with this margin passes on every one of them (its squared
        // distance is within a few parts in 10^7 of that in double) and some more.
        const auto scan_reach2 = static_cast<float>(near2 * (1.0 + 1e-5));
        if (scan) {
            slabs.build(rows, acceptors, std::sqrt(near2));
        } else if (cells) {
            grid.build(rows, acceptors, in_cell ? cell_frame.reach : dist_cutoff_);
        }
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < donors.size(); ++k) {
            // A long cut-off reaches thousands of acceptors from each donor.
            if (k % 64 == 63) quor_core::poll_cancel();
            const std::uint32_t d = donors[k];
            const Vec3d pd = at(d);
            Vec3d ph{};
            Vec3d u{};
            double uu = 0.0;
            if (angle_mode) {
                // In a cell u (D - H) is the shortest image of the stored step.
                ph = at(hydrogens[k]);
                u = image ? image->delta(stored_at(hydrogens[k]), stored_at(d)) : quor_core::sub(pd, ph);
                uu = quor_core::dot(u, u);
                if (uu == 0.0) continue;
            }
            const auto pair = [&](std::uint32_t entry, const quor_core::Row4& row) {
                const std::uint32_t a = in_cell ? origin[entry] : entry;
                if (a == d) return;
                const Vec3d pa{static_cast<double>(row[0]), static_cast<double>(row[1]), static_cast<double>(row[2])};
                Vec3d r = quor_core::sub(pa, pd);
                if (in_cell) {
                    // The image of the acceptor this entry places is the one beside the donor.
                    if (!(quor_core::dot(r, r) <= near2)) return;
                    r = image->delta(stored_at(d), stored_at(a));
                }
                // Not "> cut2": a distance that is not a number (a position that is not finite) is no bond.
                if (!(quor_core::dot(r, r) <= cut2)) return;
                if (!angle_mode) {
                    ++count;
                    return;
                }
                // A - H: in a cell (A - D) + (D - H) at their shortest images.
                const Vec3d w = in_cell ? quor_core::add(r, u) : quor_core::sub(pa, ph);
                const double ww = quor_core::dot(w, w);
                if (ww == 0.0) return;
                if (quor_core::dot(u, w) / (std::sqrt(uu) * std::sqrt(ww)) >= cosmin) ++count;
            };
            if (scan) {
                slabs.near(rows[d], scan_reach2, [&](std::uint32_t entry) { pair(entry, rows[entry]); });
            } else if (cells && finite3(rows[d]) && !angle_mode && !in_cell) {
                const double at_d[3] = {pd[0], pd[1], pd[2]};
                count += grid.count_around({rows[d][0], rows[d][1], rows[d][2]}, at_d, cut2, d);
            } else if (cells && finite3(rows[d])) {
                grid.around({rows[d][0], rows[d][1], rows[d][2]}, pair);
            } else {
                for (const std::uint32_t a : acceptors) pair(a, rows[a]);
            }
        }
        counts[f] = static_cast<float>(count);
    }
    return counts;
}

executor::PlanOutput HbondPlan::finalize() {
    const std::size_t n_frames = times_.size();
    executor::TimeSeries out;
    out.cols = 1;
    if (n_frames == 0) return out;
    std::vector<float> counts;
    // The device measures the pairs as stored: frames with a cell are counted on the CPU.
    const bool any_cell = std::any_of(boxes_.begin(), boxes_.end(), has_cell);
    if (gpu_ && !any_cell) {
        const float cut2 = static_cast<float>(dist_cutoff_ * dist_cutoff_);
        const auto coords = quor_gpu::convert_coords(coords_);
        std::vector<std::uint32_t> device_counts;
        if (angle_cutoff_ && hydrogens_) {
            if (!gpu_->hydrogens) throw quor_core::TrajError::mismatch("hydrogen selection missing on GPU");
            const auto cosmin = static_cast<float>(std::cos(*angle_cutoff_ * quor_core::kDegToRad<double>));
            device_counts = gpu_->context.hbond_counts_angle(coords, stored_.size(), n_frames, cut2, cosmin,
                                                             gpu_->donors, *gpu_->hydrogens, gpu_->acceptors);
        } else {
            device_counts =
                gpu_->context.hbond_counts(coords, stored_.size(), n_frames, cut2, gpu_->donors, gpu_->acceptors);
        }
        counts.assign(n_frames, 0.0f);
        for (std::size_t f = 0; f < std::min(n_frames, device_counts.size()); ++f)
            counts[f] = static_cast<float>(device_counts[f]);
    } else {
        counts = count_on_cpu(n_frames);
    }
    out.time.reserve(n_frames);
    for (double t : times_) out.time.push_back(static_cast<float>(t));
    out.data = std::move(counts);
    out.rows = n_frames;
    out.cols = 1;
    coords_.clear();
    boxes_.clear();
    times_.clear();
    return out;
}

}  // namespace quor_engine::plans
