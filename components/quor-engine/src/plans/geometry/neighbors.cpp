// Distance searches between atom sets.

#include "quor_engine/plans/geometry/neighbors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/pbc_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// sqrt(dz^2 + (dx^2 + dy^2)) of b - a taken in single precision, after the image `wrap`.
template <class Wrap>
double pair_distance(const Row4& a, const Row4& b, Wrap&& wrap) noexcept {
    Vec3d d{static_cast<double>(b[0] - a[0]), static_cast<double>(b[1] - a[1]), static_cast<double>(b[2] - a[2])};
    d = wrap(d);
    return std::sqrt(d[2] * d[2] + (d[0] * d[0] + d[1] * d[1]));
}

template <class Wrap>
double nearest(std::span<const Row4> rows, const Row4& p, std::span<const std::uint32_t> others, Wrap&& wrap) noexcept {
    double m = kInf;
    for (const std::uint32_t o : others) {
        const double d = pair_distance(p, rows[o], wrap);
        if (d < m) m = d;
    }
    return m;
}

// Nearest-image distances in one frame's cell. A pair whose rounded fractional displacement
// already puts every image at least as far as the best distance so far is passed over without the
// search of neighbouring images: an image's length is at least |f_j| times the cell's height across
// vector j, and no image has a smaller |f_j| than the rounded one.
class NearestInCell {
public:
    explicit NearestInCell(const quor_core::CellPair& cell) : cell_(cell), height_(quor_core::cell_heights(cell)) {}

    double nearest(std::span<const Row4> rows, const Row4& p, std::span<const std::uint32_t> others) const noexcept {
        double m = kInf;
        for (const std::uint32_t o : others) {
            const Row4& q = rows[o];
            const Vec3d d{static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                          static_cast<double>(q[2] - p[2])};
            double bound = 0.0;
            for (int j = 0; j < 3; ++j) {
                double s = d[0] * cell_.inv[0][j] + d[1] * cell_.inv[1][j] + d[2] * cell_.inv[2][j];
                s -= std::round(s);
                bound = std::max(bound, std::fabs(s) * height_[j]);
            }
            if (bound >= m) continue;
            const Vec3d v = quor_core::nearest_image(d, cell_);
            const double r = std::sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]));
            if (r < m) m = r;
        }
        return m;
    }

private:
    quor_core::CellPair cell_;
    Vec3d height_;
};

// The shorter of the two lists stamped into the cells of a grid laid over the frame's cell (over
// the positions' extent along an axis without images): each entry into every cell its reach can
// touch, found as a range of fractional coordinates along each axis, stored with the image of the
// entry that lies next to that cell. Each row of the longer list then meets only the entries
// stamped in its own cell, and passes on those whose stored image lies within the reach of its own
// image in the cell. Below half of every height of the cell a displacement has at most one image
// within the reach, and it is that one. Where the shorter list is a few hundred atoms among many
// thousands this replaces binning every row of the longer list by reading each of them once.
class StampGrid {
public:
    // Lays out the grid and stamps `shorter`; false where it cannot serve this frame (a reach not
    // under half a height of the cell, positions or lengths that are not finite) or where it would
    // not be the cheaper way (more stamps than below).
    bool build(std::span<const Row4> rows, std::span<const std::size_t> shorter, std::span<const std::size_t> longer,
               const quor_core::MinimumImage& image, double cutoff) {
        if (!std::isfinite(cutoff) || longer.size() < kMinLonger || shorter.size() > longer.size() ||
            longer.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
        for (const auto* list : {&shorter, &longer})
            for (const std::size_t r : *list)
                for (int k = 0; k < 3; ++k) {
                    const double x = rows[r][k];
                    lo[k] = std::min(lo[k], x);
                    hi[k] = std::max(hi[k], x);
                }
        double largest = 0.0;
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return false;
            largest = std::max({largest, std::fabs(lo[k]), std::fabs(hi[k])});
        }
        // The axes: a periodic one in fractional coordinates of the cell, an open one across the
        // positions' extent (its length the extent, its origin the lowest position).
        shape_ = {};
        inv_ = {};
        origin_ = {0.0, 0.0, 0.0};
        double extent = 0.0;
        if (image.triclinic()) {
            shape_ = image.cell().cell;
            inv_ = image.cell().inv;
            periodic_ = {true, true, true};
            for (const auto& row : shape_)
                for (const double x : row) extent = std::max(extent, std::fabs(x));
        } else {
            const std::optional<Vec3d> lengths = image.lengths();
            for (int k = 0; k < 3; ++k) {
                const double l = lengths ? (*lengths)[k] : 0.0;
                periodic_[k] = l > 0.0;
                if (periodic_[k] && !std::isfinite(l)) return false;
                const double len = periodic_[k] ? l : std::max(hi[k] - lo[k], 1.0);
                if (!periodic_[k]) origin_[k] = lo[k];
                shape_[k][k] = len;
                inv_[k][k] = 1.0 / len;
                extent = std::max(extent, len);
            }
        }
        if (!std::isfinite(extent) || !(largest < 1e6 * extent)) return false;
        // The callers measure single-precision differences, and the images here are compared in
        // single precision: both within some units in the last place of the coordinates and the cell.
        const double r = cutoff * (1.0 + 1e-5) + 1e-6 + std::ldexp(largest + 3.0 * extent, -18);
        bound_ = std::nextafter(static_cast<float>(r * r), std::numeric_limits<float>::infinity());
        if (!std::isfinite(bound_)) return false;
        std::array<double, 3> frac{};  // the reach in fractional units of each axis
        for (int k = 0; k < 3; ++k) {
            const double column = std::sqrt(inv_[0][k] * inv_[0][k] + inv_[1][k] * inv_[1][k] + inv_[2][k] * inv_[2][k]);
            frac[k] = r * column;
            if (!std::isfinite(frac[k]) || (periodic_[k] && !(frac[k] < 0.5 - 1e-6))) return false;
            // Cells about half a reach across.
            n_[k] = static_cast<std::size_t>(std::clamp(std::floor(2.0 / std::max(frac[k], 1e-9)), 1.0, 1024.0));
        }
        // At most one cell a row of the longer list.
        stats::cap_cells(n_, longer.size(), [](int) { return true; });
        const std::size_t cells = n_[0] * n_[1] * n_[2];
        // Each entry's range of cells along each axis and its image in the cell, and the count of
        // stamps before placing any.
        // The binning of the longer list that the cell lists of a rectangular box do is cheap: there
        // the stamps serve only where they leave most cells empty, the binning's fixed cost then
        // being most of its work. A triclinic cell's binning, which reduces and images the cell, is
        // dearer than a stamp for each row of the longer list.
        const std::size_t most = std::min<std::size_t>(image.triclinic() ? 4 * longer.size() : cells / 4,
                                                       std::numeric_limits<std::uint32_t>::max());
        double each = 1.0;  // the stamps of one entry, about
        for (int k = 0; k < 3; ++k) each *= std::min(2.0 * frac[k] * static_cast<double>(n_[k]) + 1.0, static_cast<double>(n_[k]));
        if (each * static_cast<double>(shorter.size()) > static_cast<double>(most)) return false;
        ranges_.resize(shorter.size());
        placed_.resize(shorter.size());
        std::size_t stamps = 0;
        for (std::size_t a = 0; a < shorter.size(); ++a) {
            std::array<double, 3> u;
            placed_[a] = locate(rows[shorter[a]], u);
            std::size_t count = 1;
            for (int k = 0; k < 3; ++k) {
                const double n = static_cast<double>(n_[k]);
                long first = static_cast<long>(quor_core::floor_in_line((u[k] - frac[k]) * n - 1e-6));
                long last = static_cast<long>(quor_core::floor_in_line((u[k] + frac[k]) * n + 1e-6));
                if (!periodic_[k]) {
                    first = std::max(first, 0L);
                    last = std::min(last, static_cast<long>(n_[k]) - 1);
                }
                ranges_[a][k] = {first, last};
                count *= static_cast<std::size_t>(std::max(last - first + 1, 0L));
            }
            stamps += count;
            if (stamps > most) return false;
        }
        start_.assign(cells + 1, 0);
        occupied_.assign((cells + 63) / 64, 0);
        for_each_stamp([&](std::size_t cell, std::size_t, const double*) {
            ++start_[cell + 1];
            occupied_[cell / 64] |= std::uint64_t{1} << (cell % 64);
        });
        for (std::size_t c = 0; c < cells; ++c) start_[c + 1] += start_[c];
        stamp_.resize(stamps);
        fill_.assign(start_.begin(), start_.end() - 1);
        for_each_stamp([&](std::size_t cell, std::size_t a, const double* x) {
            stamp_[fill_[cell]++] = {static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2]),
                                     static_cast<std::uint32_t>(a)};
        });
        return true;
    }

    // For each position j of the longer list in turn, visit(j, a) for the entries a of the shorter
    // list stamped in its cell whose image there lies within the reach, until visit returns true
    // (nothing more wanted for j).
    template <class Visit>
    void scan(std::span<const Row4> rows, std::span<const std::size_t> longer, Visit&& visit) const {
        quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
        for (std::size_t j = 0; j < longer.size(); ++j) {
            poll.tick(1);
            std::array<double, 3> u;
            const std::array<double, 3> x = locate(rows[longer[j]], u);
            std::size_t cell = 0;
            for (int k = 0; k < 3; ++k)
                cell = cell * n_[k] +
                       std::min(static_cast<std::size_t>(std::max(u[k], 0.0) * static_cast<double>(n_[k])), n_[k] - 1);
            // Most cells hold no stamp where the reach is short: their bits are read, not their ranges.
            if (((occupied_[cell / 64] >> (cell % 64)) & 1u) == 0) continue;
            const float px = static_cast<float>(x[0]), py = static_cast<float>(x[1]), pz = static_cast<float>(x[2]);
            for (std::uint32_t s = start_[cell], end = start_[cell + 1]; s < end; ++s) {
                const Stamp& e = stamp_[s];
                const float dx = px - e.x, dy = py - e.y, dz = pz - e.z;
                if (dx * dx + dy * dy + dz * dz <= bound_ && visit(j, static_cast<std::size_t>(e.entry))) break;
            }
        }
    }

private:
    static constexpr std::size_t kMinLonger = 4096;
    static constexpr double kBelowOne = 1.0 - 0x1p-53;

    struct Stamp {
        float x, y, z;
        std::uint32_t entry;
    };

    // The fractional coordinates u of p (wrapped into [0, 1) along a periodic axis) and the image
    // of p they give: p moved by the lattice vectors that wrapped it.
    std::array<double, 3> locate(const Row4& p, std::array<double, 3>& u) const noexcept {
        std::array<double, 3> x{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
        const double d[3] = {x[0] - origin_[0], x[1] - origin_[1], x[2] - origin_[2]};
        for (int k = 0; k < 3; ++k) {
            const double f = d[0] * inv_[0][k] + d[1] * inv_[1][k] + d[2] * inv_[2][k];
            if (!periodic_[k]) {
                u[k] = f;
                continue;
            }
            const double whole = quor_core::floor_in_line(f);
            u[k] = std::min(f - whole, kBelowOne);
            if (whole != 0.0)
                for (int i = 0; i < 3; ++i) x[i] -= whole * shape_[k][i];
        }
        return x;
    }

    // visit(cell, a, image) for every cell stamped by every entry a, in entry order, with the image
    // of the entry next to that cell.
    template <class Visit>
    void for_each_stamp(Visit&& visit) const {
        const auto wrap = [&](long c, int k, long& shift) {
            const long n = static_cast<long>(n_[k]);
            shift = c < 0 ? -1 : c >= n ? 1 : 0;
            return static_cast<std::size_t>(c - shift * n);
        };
        for (std::size_t a = 0; a < ranges_.size(); ++a) {
            const auto& g = ranges_[a];
            for (long x = g[0][0]; x <= g[0][1]; ++x) {
                long sx, sy, sz;
                const std::size_t cx = wrap(x, 0, sx) * n_[1];
                for (long y = g[1][0]; y <= g[1][1]; ++y) {
                    const std::size_t cy = (cx + wrap(y, 1, sy)) * n_[2];
                    for (long z = g[2][0]; z <= g[2][1]; ++z) {
                        const std::size_t c = cy + wrap(z, 2, sz);
                        double p[3];
                        for (int i = 0; i < 3; ++i)
                            p[i] = placed_[a][i] - static_cast<double>(sx) * shape_[0][i] -
                                   static_cast<double>(sy) * shape_[1][i] - static_cast<double>(sz) * shape_[2][i];
                        visit(c, a, p);
                    }
                }
            }
        }
    }

    quor_core::Mat3d shape_{}, inv_{};
    Vec3d origin_{};
    std::array<bool, 3> periodic_{};
    std::array<std::size_t, 3> n_{};
    float bound_ = 0.0f;
    std::vector<std::array<std::array<long, 2>, 3>> ranges_;
    std::vector<std::array<double, 3>> placed_;
    std::vector<std::uint32_t> start_, fill_;
    std::vector<std::uint64_t> occupied_;  // one bit a cell: whether any entry is stamped in it
    std::vector<Stamp> stamp_;
};

}  // namespace

double nearest_distance(std::span<const Row4> rows, const Row4& p, std::span<const std::uint32_t> others,
                        const quor_core::MinimumImage& image) noexcept {
    // Without a cell the displacement is taken as it is, as the minimum image would leave it.
    if (!image.periodic()) return nearest(rows, p, others, [](const Vec3d& d) { return d; });
    return nearest(rows, p, others, image);
}

struct SearchGpuState {
    quor_gpu::GpuSelection a, b;
};

// The probe atoms within a cut-off of a target set, frame by frame. The candidate pairs come from
// the stamps of the shorter list where they are the cheaper way (a few hundred atoms among many
// thousands), otherwise from the cell list of the pair walk, built over the longer of the two
// lists and looked up from the other, and each candidate is measured as the exhaustive search measures it (the single-precision
// difference, imaged in double precision, against the cut-off): the cell list decides which pairs
// are measured, never the answer. Its reach is the cut-off with a margin above the rounding of its
// single-precision distances, so every pair within the cut-off is offered. Where the cell list
// cannot serve (few pairs, a box under three reaches across, coordinates, lengths or a cut-off that
// are not finite) every pair is measured.
class CutoffSearch {
public:
    CutoffSearch(std::span<const std::uint32_t> target, std::span<const std::uint32_t> probe, double cutoff)
        : target_(target), probe_(probe), target_rows_(target.begin(), target.end()),
          probe_rows_(probe.begin(), probe.end()), cutoff_(cutoff) {}

    // One flag per probe position: whether that probe lies within the cut-off of a target in this
    // frame, at the frame's minimum image `image` (in an orthorhombic box, axes without a positive
    // length left open).
    std::span<const std::uint8_t> run(std::span<const Row4> rows, const quor_core::MinimumImage& image) {
        within_.assign(probe_.size(), 0);
        if (target_.empty() || probe_.empty() || !(cutoff_ >= 0.0)) return within_;
        if (stamped_search(rows, image)) return within_;
        if (image.triclinic() && build_cells(rows, image, cutoff_)) {
            walk_cells(rows, [&](std::size_t k, std::size_t t) {
                if (within_[k] == 0 && cutoff_ >= pair_distance(rows[probe_rows_[k]], rows[t], image)) within_[k] = 1;
            });
            return within_;
        }
        stats::BoxLengths box;
        float reach = 0.0f;
        const std::optional<Vec3d> lengths = image.lengths();
        if (!image.triclinic() && cell_box(rows, lengths, cutoff_, box, reach)) {
            const bool probes_first = probe_rows_.size() <= target_rows_.size();
            const std::span<const std::size_t> a = probes_first ? probe_rows_ : target_rows_;
            const std::span<const std::size_t> b = probes_first ? target_rows_ : probe_rows_;
            if (grid_.build(rows, a, b, box, false, reach)) {
                quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
                const auto visit = [&](std::size_t i, std::size_t j, float) {
                    const std::size_t k = probes_first ? i : j;
                    if (within_[k] == 0 && near(rows[probe_rows_[k]], rows[probes_first ? b[j] : a[i]], lengths))
                        within_[k] = 1;
                };
                // Each probe's flag does not depend on the order of the lookups.
                grid_.cell_order(rows, a, order_);
                for (const std::uint32_t i : order_) {
                    poll.tick(stats::kPairsPerCellLookup);
                    grid_.visit_near(i, rows[a[i]].data(), box, false, visit);
                }
                return within_;
            }
        }
        quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
        for (std::size_t k = 0; k < probe_.size(); ++k) {
            poll.tick(target_.size());
            if (cutoff_ >= nearest_distance(rows, rows[probe_[k]], target_, image)) within_[k] = 1;
        }
        return within_;
    }

    // Each probe's nearest distance to the target, measured as nearest_distance measures it, where
    // that distance is at most `limit`; above it, +inf or a distance no smaller than the limit.
    // False (and `best` untouched) when the cell list cannot serve this frame.
    bool nearest_within(std::span<const Row4> rows, const quor_core::MinimumImage& image, double limit,
                        std::vector<double>& best) {
        if (target_.empty() || probe_.empty() || !(limit >= 0.0)) return false;
        if (image.triclinic()) {
            if (!build_cells(rows, image, limit)) return false;
            best.assign(probe_.size(), kInf);
            walk_cells(rows, [&](std::size_t k, std::size_t t) {
                const double d = pair_distance(rows[probe_rows_[k]], rows[t], image);
                if (d < best[k]) best[k] = d;
            });
            return true;
        }
        const std::optional<Vec3d> lengths = image.lengths();
        stats::BoxLengths box;
        float reach = 0.0f;
        if (!cell_box(rows, lengths, limit, box, reach)) return false;
        const bool probes_first = probe_rows_.size() <= target_rows_.size();
        const std::span<const std::size_t> a = probes_first ? probe_rows_ : target_rows_;
        const std::span<const std::size_t> b = probes_first ? target_rows_ : probe_rows_;
        if (!grid_.build(rows, a, b, box, false, reach)) return false;
        best.assign(probe_.size(), kInf);
        const auto walk = [&](auto&& wrap) {
            quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
            const auto visit = [&](std::size_t i, std::size_t j, float) {
                const std::size_t k = probes_first ? i : j;
                const double d = pair_distance(rows[probe_rows_[k]], rows[probes_first ? b[j] : a[i]], wrap);
                if (d < best[k]) best[k] = d;
            };
            grid_.cell_order(rows, a, order_);
            for (const std::uint32_t i : order_) {
                poll.tick(stats::kPairsPerCellLookup);
                grid_.visit_near(i, rows[a[i]].data(), box, false, visit);
            }
        };
        if (lengths)
            walk([&](const Vec3d& d) { return quor_core::minimum_image_delta({}, d, lengths); });
        else
            walk([](const Vec3d& d) { return d; });
        return true;
    }

private:
    // The flags through the stamps of the shorter list; false (no flag set) when they cannot serve.
    bool stamped_search(std::span<const Row4> rows, const quor_core::MinimumImage& image) {
        const bool probes_first = probe_rows_.size() <= target_rows_.size();
        const std::span<const std::size_t> shorter = probes_first ? probe_rows_ : target_rows_;
        const std::span<const std::size_t> longer = probes_first ? target_rows_ : probe_rows_;
        if (!stamps_.build(rows, shorter, longer, image, cutoff_)) return false;
        // Each pair measured as the cell lists' walks measure it.
        const std::optional<Vec3d> lengths = image.lengths();
        const bool triclinic = image.triclinic();
        const auto within = [&](std::size_t k, std::size_t t) {
            return triclinic ? cutoff_ >= pair_distance(rows[probe_rows_[k]], rows[t], image)
                             : near(rows[probe_rows_[k]], rows[t], lengths);
        };
        if (probes_first) {
            stamps_.scan(rows, longer, [&](std::size_t j, std::size_t k) {
                if (within_[k] == 0 && within(k, longer[j])) within_[k] = 1;
                return false;
            });
        } else {
            stamps_.scan(rows, longer, [&](std::size_t k, std::size_t a) {
                if (!within(k, shorter[a])) return false;
                within_[k] = 1;
                return true;
            });
        }
        return true;
    }

    // The cell list of a triclinic cell over the longer list, for the pairs with an image within
    // `reach`; false when it cannot serve this frame.
    bool build_cells(std::span<const Row4> rows, const quor_core::MinimumImage& image, double reach) {
        const bool probes_first = probe_rows_.size() <= target_rows_.size();
        return cells_.build(rows, probes_first ? probe_rows_ : target_rows_, probes_first ? target_rows_ : probe_rows_,
                            image.cell(), reach);
    }

    // visit(k, t) for probe position k and target row t over the pairs that the built cell list offers.
    template <class Visit>
    void walk_cells(std::span<const Row4> rows, Visit&& visit) {
        const bool probes_first = probe_rows_.size() <= target_rows_.size();
        const std::span<const std::size_t> a = probes_first ? probe_rows_ : target_rows_;
        const std::span<const std::size_t> b = probes_first ? target_rows_ : probe_rows_;
        quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
        for (std::size_t i = 0; i < a.size(); ++i) {
            poll.tick(stats::kPairsPerCellLookup);
            cells_.visit_near(rows[a[i]].data(), [&](std::size_t j, const float*) {
                if (probes_first)
                    visit(i, b[j]);
                else
                    visit(j, a[i]);
            });
        }
    }

    bool near(const Row4& p, const Row4& t, const std::optional<Vec3d>& lengths) const noexcept {
        return cutoff_ >= pair_distance(p, t, [&](const Vec3d& d) { return quor_core::minimum_image_delta({}, d, lengths); });
    }

    // The box and reach of the cell list for this frame; false when it cannot serve. An axis that
    // the minimum image leaves open is given a length far beyond the coordinates' spread, so that
    // no pair is imaged along it.
    bool cell_box(std::span<const Row4> rows, const std::optional<Vec3d>& lengths, double cutoff,
                  stats::BoxLengths& box, float& reach) const {
        if (!std::isfinite(cutoff)) return false;
        double largest = 0.0;
        for (const auto* list : {&target_rows_, &probe_rows_})
            for (const std::size_t r : *list)
                for (int k = 0; k < 3; ++k) {
                    const double x = rows[r][k];
                    if (!std::isfinite(x)) return false;
                    largest = std::max(largest, std::fabs(x));
                }
        const double spread = 2.0 * largest;
        if (lengths)
            for (int k = 0; k < 3; ++k) {
                const double l = (*lengths)[k];
                if (!(l > 0.0)) continue;
                if (!std::isfinite(l)) return false;
                largest = std::max(largest, l);
            }
        // The single-precision distances differ from the measured ones by a few units in the last
        // place of the coordinates and lengths.
        const double r = cutoff * (1.0 + 1e-5) + 1e-6 + std::ldexp(largest, -18);
        reach = static_cast<float>(r);
        if (!std::isfinite(reach)) return false;
        if (lengths) {
            std::array<float, 3> l{};
            for (int k = 0; k < 3; ++k) {
                const double len = (*lengths)[k];
                l[k] = static_cast<float>(len > 0.0 ? len : 4.0 * (spread + r) + 1.0);
                if (!std::isfinite(l[k])) return false;
            }
            box = l;
        }
        return true;
    }

    std::span<const std::uint32_t> target_, probe_;  // the plan's shared index lists
    std::vector<std::size_t> target_rows_, probe_rows_;
    double cutoff_;
    stats::PairGrid grid_;
    stats::CellGrid cells_;
    StampGrid stamps_;
    std::vector<std::uint32_t> order_;
    std::vector<std::uint8_t> within_;
};

NearestSearch::NearestSearch(std::span<const std::uint32_t> target, std::span<const std::uint32_t> probe)
    : search_(std::make_unique<CutoffSearch>(target, probe, 0.0)) {}
NearestSearch::~NearestSearch() = default;
NearestSearch::NearestSearch(NearestSearch&&) noexcept = default;

bool NearestSearch::within(std::span<const Row4> rows, const quor_core::MinimumImage& image, double limit,
                           std::vector<double>& best) {
    return search_->nearest_within(rows, image, limit, best);
}

TwoSetSearch::TwoSetSearch(Kind kind, quor_core::Selection a, quor_core::Selection b, double cutoff, bool pbc)
    : kind_(kind), a_(std::move(a)), b_(std::move(b)), cutoff_(cutoff), pbc_(pbc) {}
TwoSetSearch::~TwoSetSearch() = default;
TwoSetSearch::TwoSetSearch(TwoSetSearch&&) noexcept = default;

void TwoSetSearch::init(const System&, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    search_.reset();
    if (kind_ == Kind::Neighbors) search_ = std::make_unique<CutoffSearch>(a_.view(), b_.view(), cutoff_);
    nearest_.reset();
    reverse_.reset();
    last_ = kInf;
    if (kind_ == Kind::Mindist || kind_ == Kind::Hausdorff) nearest_ = std::make_unique<NearestSearch>(b_.view(), a_.view());
    if (kind_ == Kind::Hausdorff) reverse_ = std::make_unique<NearestSearch>(a_.view(), b_.view());
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<SearchGpuState>(SearchGpuState{gpu->selection(a_.view()), gpu->selection(b_.view())});
}

void TwoSetSearch::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    // An empty set answers 0 for every frame on every device, before any frame's box is looked at.
    const std::span<const std::uint32_t> a = a_.view(), b = b_.view();
    if (a.empty() || b.empty()) {
        values_.insert(values_.end(), chunk.n_frames, 0.0f);
        return;
    }
    // The device launchers of the smallest distance and the counts image per axis: a triclinic cell
    // is measured on the CPU.
    if (gpu_state_ && device.gpu() && (kind_ == Kind::Hausdorff || device_images(chunk, pbc_))) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::size_t n = chunk.n_atoms, f = chunk.n_frames;
        std::vector<float> out;
        switch (kind_) {
            case Kind::Mindist:
                out = gpu.mindist_pairs(coords, n, f, gpu_state_->a, gpu_state_->b,
                                        quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
                break;
            case Kind::Hausdorff:
                if (pbc_) {
                    const CellRows cells = chunk_cell_mats(chunk);
                    out = gpu.hausdorff_pairs_triclinic(coords, n, f, gpu_state_->a, gpu_state_->b,
                                                        quor_gpu::convert_coords(cells.cell),
                                                        quor_gpu::convert_coords(cells.inv));
                } else {
                    out = gpu.hausdorff_pairs(coords, n, f, gpu_state_->a, gpu_state_->b,
                                              quor_gpu::convert_coords(chunk_boxes(chunk, false)));
                }
                break;
            case Kind::Neighbors:
                for (const std::uint32_t c :
                     gpu.search_neighbors(coords, n, f, static_cast<float>(cutoff_), gpu_state_->a, gpu_state_->b,
                                          quor_gpu::convert_coords(chunk_boxes(chunk, pbc_))))
                    out.push_back(static_cast<float>(c));
                break;
        }
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }

    // The searches over every pair poll within the frame: one frame of thousands of atoms in a
    // triclinic cell takes seconds.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const std::span<const Row4> rows = chunk.frame(f);
        if (kind_ == Kind::Hausdorff) {
            double h = 0.0;
            if (pbc_ && chunk.box_of(f).kind == quor_core::FrameBox::Kind::Triclinic && hausdorff_in_cells(rows, chunk, f, h)) {
            } else if (pbc_) {
                const NearestInCell cell(quor_core::cell_and_inv_from_box(chunk.box_of(f)));
                for (const std::uint32_t i : a) {
                    poll.tick(b.size());
                    h = std::max(h, cell.nearest(rows, rows[i], b));
                }
                for (const std::uint32_t i : b) {
                    poll.tick(a.size());
                    h = std::max(h, cell.nearest(rows, rows[i], a));
                }
            } else {
                const auto plain = [](const Vec3d& d) { return d; };
                for (const std::uint32_t i : a) {
                    poll.tick(b.size());
                    h = std::max(h, nearest(rows, rows[i], b, plain));
                }
                for (const std::uint32_t i : b) {
                    poll.tick(a.size());
                    h = std::max(h, nearest(rows, rows[i], a, plain));
                }
            }
            values_.push_back(static_cast<float>(h));
            continue;
        }
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        if (kind_ == Kind::Mindist) {
            // The cell list over pairs within a limit, from a little beyond the last frame's answer,
            // widened until a pair lies within it: the smallest pair distance is then among those
            // measured, and measured as the walk over every pair measures it.
            double m = kInf;
            bool found = false;
            double limit = std::isfinite(last_) ? last_ * 1.05 + 0.25 : 4.0;
            for (int tries = 0; tries < 8 && nearest_; ++tries, limit *= 2.0) {
                if (!nearest_->within(rows, image, limit, best_)) break;
                const double least = *std::min_element(best_.begin(), best_.end());
                if (least <= limit) {
                    m = least;
                    found = true;
                    break;
                }
            }
            if (!found && image.triclinic()) {
                const NearestInCell cell(quor_core::cell_and_inv_from_box(chunk.box_of(f)));
                for (const std::uint32_t i : a) {
                    poll.tick(b.size());
                    m = std::min(m, cell.nearest(rows, rows[i], b));
                }
            } else if (!found) {
                for (const std::uint32_t i : a) {
                    poll.tick(b.size());
                    const double d = nearest_distance(rows, rows[i], b, image);
                    if (d < m) m = d;
                }
            }
            last_ = m;
            values_.push_back(std::isfinite(m) ? static_cast<float>(m) : 0.0f);
        } else {
            std::size_t count = 0;
            for (const std::uint8_t in : search_->run(rows, image)) count += in;
            values_.push_back(static_cast<float>(count));
        }
    }
}

bool TwoSetSearch::hausdorff_in_cells(std::span<const Row4> rows, const FrameChunk& chunk, std::size_t f, double& h) {
    // Each atom's nearest distance to the other set through the cell lists, within a limit from a
    // little beyond the last frame's answer, widened until every atom of both sets has its nearest
    // within it: the largest of them is then the walk over every pair's, measured as it measures.
    if (!nearest_ || !reverse_) return false;
    const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
    double limit = std::isfinite(last_) && last_ > 0.0 ? last_ * 1.05 + 0.25 : 4.0;
    for (int tries = 0; tries < 8; ++tries, limit *= 2.0) {
        if (!nearest_->within(rows, image, limit, best_) || !reverse_->within(rows, image, limit, reverse_best_))
            return false;
        const double most = std::max(*std::max_element(best_.begin(), best_.end()),
                                     *std::max_element(reverse_best_.begin(), reverse_best_.end()));
        if (most <= limit) {
            h = most;
            last_ = most;
            return true;
        }
    }
    return false;
}

executor::PlanOutput TwoSetSearch::finalize() { return executor::Series{std::exchange(values_, {})}; }

ClosestAtomPlan::ClosestAtomPlan(quor_core::Selection selection, Vec3d point, bool pbc)
    : selection_(std::move(selection)), point_(point), pbc_(pbc) {}
ClosestAtomPlan::~ClosestAtomPlan() = default;
ClosestAtomPlan::ClosestAtomPlan(ClosestAtomPlan&&) noexcept = default;

void ClosestAtomPlan::init(const System&, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        gpu_state_ = std::make_unique<SearchGpuState>(SearchGpuState{gpu->selection(selection_.view()), {}});
}

void ClosestAtomPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (gpu_state_ && device.gpu() && device_images(chunk, pbc_)) {
        const std::array<float, 3> p{static_cast<float>(point_[0]), static_cast<float>(point_[1]),
                                     static_cast<float>(point_[2])};
        const std::vector<float> out = device.gpu()->closest_atom(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames,
                                                                  gpu_state_->a, p,
                                                                  quor_gpu::convert_coords(chunk_boxes(chunk, pbc_)));
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (selection_.size() == 0) {
            values_.push_back(-1.0f);
            continue;
        }
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        double best = kInf;
        long best_atom = -1;
        for (const std::uint32_t a : selection_.view()) {
            const Vec3d d = image(quor_core::sub(chunk_point(chunk, f, a), point_));
            const double r = std::sqrt(d[2] * d[2] + (d[0] * d[0] + d[1] * d[1]));
            if (r < best) {
                best = r;
                best_atom = a;
            }
        }
        values_.push_back(static_cast<float>(best_atom));
    }
}

executor::PlanOutput ClosestAtomPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

SearchNeighborListPlan::SearchNeighborListPlan(quor_core::Selection target, quor_core::Selection probe, double cutoff,
                                               bool pbc)
    : target_(std::move(target)), probe_(std::move(probe)), cutoff_(cutoff), pbc_(pbc) {}
SearchNeighborListPlan::~SearchNeighborListPlan() = default;
SearchNeighborListPlan::SearchNeighborListPlan(SearchNeighborListPlan&&) noexcept = default;

void SearchNeighborListPlan::init(const System&, const executor::Device&) {
    out_ = executor::NeighborListOutput{};
    out_.offsets.push_back(0);
    search_ = std::make_unique<CutoffSearch>(target_.view(), probe_.view(), cutoff_);
}

void SearchNeighborListPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::size_t start = out_.indices.size();
        if (!target_.view().empty() && !probe_.view().empty()) {
            const std::span<const std::uint8_t> within = search_->run(chunk.frame(f), frame_minimum_image(chunk, f, pbc_));
            const std::span<const std::uint32_t> probe = probe_.view();
            for (std::size_t k = 0; k < probe.size(); ++k)
                if (within[k] != 0) out_.indices.push_back(probe[k]);
        }
        out_.counts.push_back(static_cast<std::uint32_t>(out_.indices.size() - start));
        out_.offsets.push_back(out_.indices.size());
        ++out_.frames;
    }
}

executor::PlanOutput SearchNeighborListPlan::finalize() { return std::exchange(out_, {}); }

}  // namespace quor_engine::plans
