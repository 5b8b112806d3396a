// Native contacts.

#include "quor_engine/plans/geometry/contacts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/spatial_hash.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

// Reports for each frame the fraction of reference contacts that hold in it. The reference is a
// list of atom pairs within the cut-off, built once, either from the topology positions in init or
// from the first frame that process_chunk sees. build_reference chooses how candidates are found
// (a scan over pairs, ContactCells or a triclinic cell list), but in_contact makes the final
// decision, and the host applies the same test to the frames. With a device the finished pairs are
// uploaded, so upload_pairs must follow build_reference.
struct ContactsGpuState {
    quor_gpu::GpuPairs pairs;
};

// sel_a is copied first and then moved from when there is no second selection, so sel_a_ has to
// stay declared before sel_b_: members are initialised in declaration order.
NativeContactsPlan::NativeContactsPlan(quor_core::Selection sel_a, std::optional<quor_core::Selection> sel_b,
                                       bool reference_frame0, double cutoff, bool pbc,
                                       std::optional<double> min_cutoff)
    : sel_a_(sel_a),
      sel_b_(sel_b ? std::move(*sel_b) : std::move(sel_a)),
      reference_frame0_(reference_frame0),
      cutoff_(cutoff),
      pbc_(pbc) {
    // Negative and NaN minimums become 0, which excludes no distance but still counts as a set
    // minimum and so keeps process_chunk on the host.
    if (min_cutoff) min_cutoff_ = (*min_cutoff >= 0.0) ? *min_cutoff : 0.0;
}
NativeContactsPlan::~NativeContactsPlan() = default;
NativeContactsPlan::NativeContactsPlan(NativeContactsPlan&&) noexcept = default;

bool NativeContactsPlan::in_contact(const Row4& a, const Row4& b, const quor_core::MinimumImage& image) const {
    Vec3d d{};
    for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(b[k] - a[k]);
    const double r = norm(image(d));
    // Both limits are inclusive: with a minimum of 2.0 and a cut-off of 4.5, distances of 2.0 and
    // 4.5 count and 1.9 does not. The negated comparison also turns a NaN distance into no
    // contact.
    if (!(r <= cutoff_)) return false;
    return !(min_cutoff_ && *min_cutoff_ > r);
}

void NativeContactsPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    pairs_.clear();
    reference_built_ = false;
    same_selection_ = sel_a_.indices == sel_b_.indices;
    gpu_state_.reset();
    // Nothing can be built before a frame arrives; process_chunk does it then, and relies on
    // reference_built_ being false until that point.
    if (reference_frame0_) return;
    if (pbc_) throw TrajError::mismatch("native_contacts with topology reference does not support PBC");
    const auto& ref = system.positions0();
    if (!ref) throw TrajError::mismatch("no topology reference coords");
    build_reference(*ref, {});
    upload_pairs(device);
}

namespace {

// Cubic cells at least `reach` wide over the positions of one selection, periodic along the axes
// the box gives a length, so that the candidates of a contact are the items of the 27 cells around
// a position (fewer, distinct, where a periodic axis holds fewer than three cells).
class ContactCells {
public:
    // Rounding the number of cells down keeps them at least reach wide: a length of 30 with reach
    // 4.5 gives 6 cells of width 5. A length below reach gives one cell, which holds everything
    // along that axis. reach must be finite and positive, which build_reference checks before
    // using this class.
    ContactCells(double reach, const std::optional<Vec3d>& lengths) : reach_(reach) {
        for (int k = 0; k < 3; ++k) {
            const double l = lengths ? (*lengths)[k] : 0.0;
            periodic_[k] = std::isfinite(l) && l > 0.0;
            if (periodic_[k]) {
                length_[k] = l;
                count_[k] = static_cast<std::int32_t>(std::clamp(std::floor(l / reach), 1.0, 1e6));
            }
        }
    }

    // A cell is a linked list: heads_ holds the item added last and next_ leads to the one before
    // it. An item may be inserted once, as a second insert would overwrite its link.
    void insert(std::size_t item, const Row4& x) {
        if (item >= next_.size()) next_.resize(item + 1, quor_core::kSpatialNone);
        auto [it, fresh] = heads_.try_emplace(key(x), item);
        next_[item] = fresh ? quor_core::kSpatialNone : it->second;
        it->second = item;
    }

    // The items of the cells around `x`, each once.
    void candidates(const Row4& x, std::vector<std::size_t>& out) const {
        out.clear();
        const quor_core::CellKey home = key(x);
        std::array<std::vector<std::int32_t>, 3> along;
        for (int k = 0; k < 3; ++k) {
            for (int d = -1; d <= 1; ++d) {
                std::int32_t c = home[k] + d;
                // The added count wraps negative cells: with 6 cells, -1 becomes 5. With two
                // cells, home 0 gives 1, 0, 1, and skipping the repeat below keeps an item from
                // being returned, and its pair counted, twice.
                if (periodic_[k]) c = ((c % count_[k]) + count_[k]) % count_[k];
                if (std::find(along[k].begin(), along[k].end(), c) == along[k].end()) along[k].push_back(c);
            }
        }
        for (const std::int32_t cx : along[0])
            for (const std::int32_t cy : along[1])
                for (const std::int32_t cz : along[2]) {
                    const auto it = heads_.find({cx, cy, cz});
                    if (it == heads_.end()) continue;
                    for (std::size_t m = it->second; m != quor_core::kSpatialNone; m = next_[m]) out.push_back(m);
                }
    }

private:
    quor_core::CellKey key(const Row4& x) const {
        quor_core::CellKey out{};
        for (int k = 0; k < 3; ++k) {
            const double v = static_cast<double>(x[k]);
            if (periodic_[k]) {
                const double u = v / length_[k] - std::floor(v / length_[k]);
                // Rounding can bring u up to exactly 1, as for a tiny negative v, where adding 1
                // swallows the small part; the clamp then picks the last cell instead of one past
                // the end.
                out[k] = std::clamp(static_cast<std::int32_t>(u * count_[k]), 0, count_[k] - 1);
            } else {
                out[k] = quor_core::spatial_cell_coord(static_cast<float>(v), static_cast<float>(reach_));
            }
        }
        return out;
    }

    double reach_;
    std::array<bool, 3> periodic_{};
    Vec3d length_{};
    std::array<std::int32_t, 3> count_{1, 1, 1};
    quor_core::CellMap heads_;
    std::vector<std::size_t> next_;
};

bool finite_row(const Row4& r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

}  // namespace

void NativeContactsPlan::build_reference(std::span<const Row4> coords, const quor_core::MinimumImage& image) {
    pairs_.clear();
    const std::span<const std::uint32_t> a = sel_a_.view(), b = sel_b_.view();
    auto test = [&](std::uint32_t i, std::uint32_t k) {
        // Atoms beyond the given coordinates are passed over without an error, so the indices in
        // pairs_ are valid rows of the reference.
        if (i < coords.size() && k < coords.size() && in_contact(coords[i], coords[k], image)) pairs_.emplace_back(i, k);
    };
    // Set even when no pair results, so that later chunks do not take their first frame as a new
    // reference.
    reference_built_ = true;
    if (a.empty() || b.empty()) return;
    // The pairs come in the order of the selections (a's atoms, then b's), the order a scan over
    // every pair gives; their candidates come from cells of the cut-off's width, periodic along the
    // axes of an orthorhombic box, or from the cell list of a triclinic cell (every pair tried
    // where it cannot serve).
    const bool finite_cutoff = std::isfinite(cutoff_) && cutoff_ > 0.0;
    // A false return comes before pairs_ is touched, so the scan below still starts from an empty
    // list.
    if (finite_cutoff && image.triclinic() && triclinic_reference(coords, image)) return;
    if (!finite_cutoff || image.triclinic()) {
        for (std::size_t p = 0; p < a.size(); ++p) {
            if (p % 256 == 0) quor_core::poll_cancel();
            // Identical selections start at p + 1, which takes a pair once and skips self pairs:
            // {3, 5, 8} gives (3, 5), (3, 8), (5, 8). Different selections are paired in full,
            // except an atom with itself.
            for (std::size_t q = same_selection_ ? p + 1 : 0; q < b.size(); ++q)
                if (same_selection_ || a[p] != b[q]) test(a[p], b[q]);
        }
        return;
    }
    ContactCells cells(cutoff_, image.lengths());
    // Inserting from the last position to the first leaves each cell's chain ascending; the sort
    // below then puts the candidates of several cells into one order. Non-finite positions are
    // kept out, as they have no cell.
    for (std::size_t q = b.size(); q-- > 0;)
        if (b[q] < coords.size() && finite_row(coords[b[q]])) cells.insert(q, coords[b[q]]);
    std::vector<std::size_t> near;
    for (std::size_t p = 0; p < a.size(); ++p) {
        if (p % 1024 == 0) quor_core::poll_cancel();
        if (a[p] >= coords.size() || !finite_row(coords[a[p]])) continue;
        cells.candidates(coords[a[p]], near);
        std::sort(near.begin(), near.end());
        for (const std::size_t q : near) {
            if (same_selection_ ? q <= p : a[p] == b[q]) continue;
            test(a[p], b[q]);
        }
    }
}

bool NativeContactsPlan::triclinic_reference(std::span<const Row4> coords, const quor_core::MinimumImage& image) {
    const std::span<const std::uint32_t> a = sel_a_.view(), b = sel_b_.view();
    // The positions (and rows) of the atoms that can be in contact: in range, at finite positions.
    std::vector<std::size_t> pa, pb, ra, rb;
    for (std::size_t p = 0; p < a.size(); ++p)
        if (a[p] < coords.size() && finite_row(coords[a[p]])) {
            pa.push_back(p);
            ra.push_back(a[p]);
        }
    for (std::size_t q = 0; q < b.size(); ++q)
        if (b[q] < coords.size() && finite_row(coords[b[q]])) {
            pb.push_back(q);
            rb.push_back(b[q]);
        }
    stats::CellGrid cells;
    if (!cells.build(coords, ra, rb, image.cell(), cutoff_)) return false;
    std::vector<std::size_t> near;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        if (i % 1024 == 0) quor_core::poll_cancel();
        const std::size_t p = pa[i];
        near.clear();
        // The grid's item numbers are places in rb, and pb[j] turns them back into positions in
        // the selection, which the sort and the q <= p test work on.
        cells.visit_near(coords[a[p]].data(), [&](std::size_t j, const float*) { near.push_back(pb[j]); });
        std::sort(near.begin(), near.end());
        for (const std::size_t q : near) {
            if (same_selection_ ? q <= p : a[p] == b[q]) continue;
            if (in_contact(coords[a[p]], coords[b[q]], image)) pairs_.emplace_back(a[p], b[q]);
        }
    }
    return true;
}

void NativeContactsPlan::upload_pairs(const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu || pairs_.empty()) return;
    std::vector<std::uint32_t> flat;
    flat.reserve(2 * pairs_.size());
    for (const auto& [i, k] : pairs_) flat.insert(flat.end(), {i, k});
    gpu_state_ = std::make_unique<ContactsGpuState>(ContactsGpuState{gpu->pairs(flat)});
}

void NativeContactsPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (!reference_built_ && reference_frame0_) {
        // An empty chunk has no frame 0, so the reference waits for a later chunk.
        if (chunk.n_frames == 0) return;
        build_reference(chunk.frame(0), frame_minimum_image(chunk, 0, pbc_));
        upload_pairs(device);
    }
    // Also avoids dividing by a pair count of zero below.
    if (pairs_.empty()) {
        values_.insert(values_.end(), chunk.n_frames, 0.0f);
        return;
    }
    // The device call takes one upper cut-off and no lower one, so a set minimum is handled by the
    // host loop.
    if (!min_cutoff_ && gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::vector<std::uint32_t> counts = device.gpu()->native_contacts_counts(
            chunk_float4(chunk), chunk.n_atoms, chunk.n_frames, static_cast<float>(cutoff_), gpu_state_->pairs,
            quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
        const float total = static_cast<float>(pairs_.size());
        for (const std::uint32_t c : counts) values_.push_back(static_cast<float>(c) / total);
        return;
    }
    // Millions of reference pairs in a cell's shortest images take tenths of a second a frame.
    quor_core::CancelPoll poll(std::uint64_t{1} << 15);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        const std::span<const Row4> rows = chunk.frame(f);
        std::size_t count = 0;
        for (const auto& [i, k] : pairs_) {
            poll.tick();
            if (in_contact(rows[i], rows[k], image)) ++count;
        }
        // The divisor is the size of the reference, fixed once it is built: 3 of 4 pairs in
        // contact give 0.75.
        values_.push_back(static_cast<float>(static_cast<double>(count) / static_cast<double>(pairs_.size())));
    }
}

executor::PlanOutput NativeContactsPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
