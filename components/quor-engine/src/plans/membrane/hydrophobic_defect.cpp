// Membrane packing defects on a grid: occupancy, defect columns, clusters and per-point statistics.

#include "quor_engine/plans/membrane/hydrophobic_defect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Upper limit of 2^27, or 134,217,728, grid points. It bounds the per-point arrays and also keeps
// 32-bit point counts from overflowing.
constexpr std::size_t kMaxPoints = std::size_t{1} << 27;
// Starting value of the per-point minimum, larger than any mask value, so that the first frame
// replaces it.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A double index bound as a signed integer, saturating (NaN as 0).
std::int64_t to_index(double v) {
    // Converting a NaN or an out-of-range double to an integer is undefined, so both are dealt
    // with before the cast. The limit of 4e18 also leaves room for the callers to add two such
    // indices or double one: 8e18 still fits in 64 bits.
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::clamp(v, -4.0e18, 4.0e18));
}

// In C++ the remainder of a negative number is not positive, so m is added and the remainder taken
// again: with n = 10, index -2 becomes 8 and 12 becomes 2. n must not be 0.
std::size_t wrap(std::int64_t i, std::size_t n) {
    const auto m = static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(((i % m) + m) % m);
}

// Index range [lo, hi] of lattice nodes within `reach` of `x` along an axis of `n` nodes.
std::pair<std::size_t, std::size_t> node_range(double x, double reach, double step, std::size_t n) {
    // The range has at least one node even when the interval misses the axis: hi is clamped first
    // and lo is then held at or below it. With 11 nodes at step 1, x = 5 and reach 2 give 3 to 7,
    // while x = 20 gives 10 to 10. Truncation can also include a node just out of reach.
    const std::int64_t top = static_cast<std::int64_t>(n) - 1;
    const std::int64_t hi = std::max<std::int64_t>(std::min(to_index(std::trunc((x + reach) / step)), top), 0);
    const std::int64_t lo = std::min(std::max<std::int64_t>(to_index(std::trunc((x - reach) / step)), 0), hi);
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

}  // namespace

// Each mode has several accepted spellings, compared exactly; anything else is a parse error that
// quotes the text.
DefectGridMode parse_defect_grid_mode(std::string_view text) {
    if (text == "voxel_centers" || text == "voxel-centers" || text == "centers") return DefectGridMode::VoxelCenters;
    if (text == "lattice_nodes" || text == "lattice-nodes" || text == "nodes") return DefectGridMode::LatticeNodes;
    throw TrajError::parse("unknown hydrophobic_defects grid_mode '" + std::string(text) + "'");
}

// Matching is exact here too, and an empty text is rejected rather than read as both leaflets.
DefectLeaflet parse_defect_leaflet(std::string_view text) {
    if (text == "both" || text == "all") return DefectLeaflet::Both;
    if (text == "upper") return DefectLeaflet::Upper;
    if (text == "lower") return DefectLeaflet::Lower;
    throw TrajError::parse("unknown hydrophobic_defects leaflet '" + std::string(text) + "'");
}

// The XY cell of one frame: its two vectors, their lengths and the inverse for fractional coordinates.
struct HydrophobicDefectPlan::Cell {
    double ax, ay, bx, by, la, lb;
    double i00, i01, i10, i11;

    // Wrapped fractional coordinates of a Cartesian XY point.
    std::pair<double, double> fractional(double x, double y) const {
        // fmod keeps the sign of its argument, hence the corrections below: 1.25 becomes 0.25, and
        // -0.25 becomes 0.75. A tiny negative value can round up to exactly 1.0, which code
        // turning a fraction into a bin has to allow for.
        double u = std::fmod(i00 * x + i01 * y, 1.0), v = std::fmod(i10 * x + i11 * y, 1.0);
        if (u < 0.0) u += 1.0;
        if (v < 0.0) v += 1.0;
        return {u, v};
    }
    // Also used for differences of fractional coordinates, which is valid because the mapping is
    // linear and has no offset.
    std::pair<double, double> cartesian(double u, double v) const { return {u * ax + v * bx, u * ay + v * by}; }
};

// Checks the options and selections, then fixes what does not depend on the box: z range, layer
// count and atom radii. The XY grid has to wait for the first frame.
void HydrophobicDefectPlan::init(const System& system, const executor::Device&) {
    if (lipids_.size() == 0) throw TrajError::mismatch("hydrophobic_defects lipid selection is empty");
    if (references_.size() == 0) throw TrajError::mismatch("hydrophobic_defects reference selection is empty");
    if (midplane_ && midplane_->size() == 0) throw TrajError::mismatch("hydrophobic_defects midplane selection is empty");
    // These values are used as divisors, scales or radii later. The name is kept beside the value
    // so that the error can say which one failed.
    const std::pair<const char*, double> positives[] = {{"voxel_size", opt_.voxel_size},
                                                         {"length_scale", opt_.length_scale},
                                                         {"probe_radius", opt_.probe_radius},
                                                         {"defect_radius", opt_.defect_radius}};
    for (const auto& [name, value] : positives)
        if (!std::isfinite(value) || !(value > 0.0))
            throw TrajError::mismatch(std::string("hydrophobic_defects ") + name + " must be finite and > 0");
    // process_frame() indexes frames and radius_ by these atom numbers without checking, so
    // out-of-range ones are refused here.
    const std::size_t n_atoms = system.n_atoms();
    for (const auto* s : {&lipids_, &references_})
        for (const std::uint32_t a : s->view())
            if (a >= n_atoms) throw TrajError::mismatch("hydrophobic_defects selection index out of bounds");
    if (midplane_)
        for (const std::uint32_t a : midplane_->view())
            if (a >= n_atoms) throw TrajError::mismatch("hydrophobic_defects selection index out of bounds");

    if (opt_.z_bounds) {
        // Given bounds are used as they are, without length_scale, so they must be in the units
        // that positions have after scaling.
        zl_ = opt_.z_bounds->first;
        zu_ = opt_.z_bounds->second;
    } else {
        const auto& ref = system.positions0();
        if (!ref) throw TrajError::mismatch("hydrophobic_defects requires z_bounds when topology has no initial coordinates");
        // Reversed infinities let the first finite height set both ends. A NaN height changes
        // neither, and if no finite height turns up the test below throws.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const auto* s : {&lipids_, &references_})
            for (const std::uint32_t a : s->view()) {
                if (a >= ref->size()) throw TrajError::mismatch("hydrophobic_defects selection index out of bounds");
                const double z = static_cast<double>((*ref)[a][2]) * opt_.length_scale;
                lo = std::min(lo, z);
                hi = std::max(hi, z);
            }
        if (!std::isfinite(lo) || !std::isfinite(hi)) throw TrajError::mismatch("hydrophobic_defects selections are empty");
        // The margin leaves space for the probe and one voxel beyond the outermost atom centres.
        // Heights from -20 to 20 with probe 1.4 and voxel 1 give -22.4 to 22.4.
        const double pad = opt_.probe_radius + opt_.voxel_size;
        zl_ = lo - pad;
        zu_ = hi + pad;
    }
    if (!std::isfinite(zl_) || !std::isfinite(zu_) || !(zl_ < zu_))
        throw TrajError::mismatch("hydrophobic_defects z_bounds must be finite and increasing");
    // Rounding up covers the whole range: a height of 44.8 at voxel 1 gives 45 layers. Lattice
    // mode needs one node more, 46, to close the last interval. Very large values are capped
    // before the cast to an integer.
    const double nz = std::max(std::ceil((zu_ - zl_) / opt_.voxel_size), 1.0);
    nz_ = nz >= static_cast<double>(kMaxPoints) ? kMaxPoints : static_cast<std::size_t>(nz);
    if (opt_.grid_mode == DefectGridMode::LatticeNodes) ++nz_;
    nx_ = ny_ = 1;

    // One radius per topology atom, 1.7 unless something better is found below. Radii are not
    // multiplied by length_scale, so they share the unit of the scaled positions.
    radius_.assign(n_atoms, 1.7);
    const auto& vdw = system.vdw_radius();
    for (std::size_t a = 0; a < n_atoms; ++a) {
        // A finite, positive radius from the topology wins; the element table is only the
        // fallback. Elements not listed there, carbon among them, keep 1.7.
        if (a < vdw.size() && std::isfinite(vdw[a]) && vdw[a] > 0.0f) {
            radius_[a] = vdw[a];
            continue;
        }
        const std::string symbol = system.atom_symbol(a);
        if (symbol == "H") radius_[a] = 1.2;
        else if (symbol == "N") radius_[a] = 1.55;
        else if (symbol == "O") radius_[a] = 1.52;
        else if (symbol == "P" || symbol == "S") radius_[a] = 1.8;
    }
    // Makes the next frame size and reset the per-point arrays, so a plan can be run again with
    // another box.
    shaped_ = false;
    n_frames_ = 0;
    for (auto* v : {&first_, &last_, &min_, &max_, &run_, &longest_, &counts_, &clusters_, &largest_}) v->clear();
    sum_.clear();
}

void HydrophobicDefectPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    // Checked for the whole chunk at once, because the loop below reads a box for each frame.
    if (chunk.box.size() < chunk.n_frames) throw TrajError::mismatch("hydrophobic_defects requires box metadata for every frame");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Polled before a frame starts and not inside it, so the accumulated statistics always
        // cover whole frames.
        quor_core::poll_cancel();
        process_frame(chunk.frame(f), chunk.box[f]);
    }
}

// Marks the points covered by lipids, then the free points under the reference atoms, then groups
// and counts those. `frame` must have a row for every topology atom, as it is indexed by atom
// number. The mismatch errors are all thrown before the accumulation step, so a rejected frame
// adds nothing to the statistics.
void HydrophobicDefectPlan::process_frame(std::span<const Row4> frame, const FrameBox& box) {
    const double s = opt_.length_scale, vox = opt_.voxel_size;
    const bool nodes = opt_.grid_mode == DefectGridMode::LatticeNodes;
    const char* positive = "hydrophobic_defects requires positive XY box lengths";

    // 1. The XY cell.
    Cell cell{};
    // The off-diagonal terms stay 0 from the initialisation of `cell`, so the general formulas
    // below serve rectangular cells too.
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        const double lx = box.lengths[0] * s, ly = box.lengths[1] * s;
        if (!(lx > 0.0) || !(ly > 0.0)) throw TrajError::mismatch(positive);
        cell.ax = lx;
        cell.by = ly;
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        cell.ax = box.matrix[0][0] * s;
        cell.ay = box.matrix[0][1] * s;
        cell.bx = box.matrix[1][0] * s;
        cell.by = box.matrix[1][1] * s;
        // The two vectors must span an area, because the inverse below divides by it.
        if (std::fabs(cell.ax * cell.by - cell.ay * cell.bx) < 1e-12)
            throw TrajError::mismatch("hydrophobic_defects triclinic XY cell is singular");
        if (cell.ax * cell.ax + cell.ay * cell.ay == 0.0 || cell.bx * cell.bx + cell.by * cell.by == 0.0)
            throw TrajError::mismatch(positive);
    } else {
        throw TrajError::mismatch("hydrophobic_defects requires box metadata");
    }
    // With a = (10, 0) and b = (5, 8) the determinant is 80, and the point (7.5, 4) has the
    // fractions u = 0.75 - 0.25 = 0.5 and v = 0.5.
    const double det = cell.ax * cell.by - cell.ay * cell.bx;
    cell.i00 = cell.by / det;
    cell.i01 = -cell.bx / det;
    cell.i10 = -cell.ay / det;
    cell.i11 = cell.ax / det;
    cell.la = std::hypot(cell.ax, cell.ay);
    cell.lb = std::hypot(cell.bx, cell.by);

    // 2. Grid shape.
    const auto points_along = [&](double length) {
        // A length of 10.7 at voxel 1 gives 10 cells, or 11 nodes in lattice mode; an axis shorter
        // than a voxel still gets one cell. The negated comparison below also turns away NaN
        // before the cast.
        const double n = std::max(std::floor(length / vox), 1.0) + (nodes ? 1.0 : 0.0);
        if (!(n <= static_cast<double>(kMaxPoints))) throw TrajError::mismatch("hydrophobic_defects grid too large");
        return static_cast<std::size_t>(n);
    };
    const std::size_t nx = points_along(cell.la), ny = points_along(cell.lb);
    // Multiplied as doubles because three counts near the limit would overflow a 64-bit integer
    // and could slip past the test.
    if (static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz_) > static_cast<double>(kMaxPoints))
        throw TrajError::mismatch("hydrophobic_defects grid too large");
    const std::size_t n = nx * ny * nz_;
    // The first frame fixes the grid shape. Statistics are kept per flat index, so a later frame
    // with other counts cannot be added to them. The box may still fluctuate within a voxel: 100.2
    // and 100.7 both give 100 cells.
    if (!shaped_) {
        nx_ = nx;
        ny_ = ny;
        sum_.assign(n, 0.0);
        first_.assign(n, 0);
        last_.assign(n, 0);
        min_.assign(n, kNone);
        max_.assign(n, 0);
        run_.assign(n, 0);
        longest_.assign(n, 0);
        shaped_ = true;
    } else if (nx != nx_ || ny != ny_) {
        throw TrajError::mismatch("hydrophobic_defects box dimensions changed grid shape across frames");
    }

    // 3-4. Working grids and wrapped positions.
    occupied_.assign(n, 0);
    // Both grids hold only 0 or 1 and are cleared for each frame; nothing carries over between
    // frames except the statistics.
    mask_.assign(n, 0);
    struct Placed {
        double u, v, x, y, z;
    };
    // Heights are read at the image nearest the middle of the z range (a step along the box's third
    // vector, which may lean in x and y), so that a membrane split across the z faces reads as one.
    double cx = 0.0, cy = 0.0, cz = 0.0;
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        cz = box.lengths[2] * s;
    } else {
        cx = box.matrix[2][0] * s;
        cy = box.matrix[2][1] * s;
        cz = box.matrix[2][2] * s;
    }
    // Without a finite, positive height for the third vector, atoms keep the z they came with.
    const bool z_period = std::isfinite(cz) && cz > 0.0 && std::isfinite(cx) && std::isfinite(cy);
    const double z_middle = 0.5 * (zl_ + zu_);
    const auto place = [&](std::uint32_t a) {
        double px = frame[a][0] * s, py = frame[a][1] * s, pz = frame[a][2] * s;
        if (z_period && std::isfinite(pz)) {
            // With the middle at 0 and a period of 80, an atom at z = 75 gives k = 1 and is read
            // at -5. The x and y shifts belong to the same step and must come before the XY
            // wrapping below.
            const double k = std::round((pz - z_middle) / cz);
            px -= k * cx;
            py -= k * cy;
            pz -= k * cz;
        }
        const auto [u, v] = cell.fractional(px, py);
        const auto [x, y] = cell.cartesian(u, v);
        return Placed{u, v, x, y, pz};
    };

    // 5. Midplane and leaflet filter.
    const std::size_t bins = leaflet_bins_;
    std::vector<double> mid_sum, mid_count;
    double mid_all = 0.0;
    if (opt_.leaflet != DefectLeaflet::Both) {
        // Without a separate midplane selection the lipids themselves define the middle.
        const auto idx = midplane_ ? midplane_->view() : lipids_.view();
        // Fewer than two bins means one global midplane; otherwise the cell is split into bins by
        // bins patches, each with its own mean height.
        const std::size_t nb = bins < 2 ? 1 : bins * bins;
        mid_sum.assign(nb, 0.0);
        mid_count.assign(nb, 0.0);
        double total = 0.0;
        for (const std::uint32_t a : idx) {
            const Placed p = place(a);
            // Bins follow the fractional coordinates and so the shape of the cell. With 4 bins, u
            // = 0.6 and v = 0.1 give 2 * 4 + 0 = 8. The clamp catches a fraction rounded up to
            // 1.0, which would otherwise land in bin 4.
            const std::size_t b = bins < 2 ? 0
                                            : std::min(static_cast<std::size_t>(p.u * bins), bins - 1) * bins +
                                                  std::min(static_cast<std::size_t>(p.v * bins), bins - 1);
            mid_sum[b] += p.z;
            mid_count[b] += 1.0;
            total += p.z;
        }
        if (idx.empty()) throw TrajError::mismatch("hydrophobic_defects midplane selection is empty");
        mid_all = total / static_cast<double>(idx.size());
        // From here on mid_sum holds mean heights, no longer sums. A patch without atoms takes the
        // overall mean, so every patch has a height to compare with.
        for (std::size_t b = 0; b < nb; ++b) mid_sum[b] = mid_count[b] > 0.0 ? mid_sum[b] / mid_count[b] : mid_all;
    }
    const auto passes = [&](const Placed& p) {
        if (opt_.leaflet == DefectLeaflet::Both) return true;
        // The bin has to be computed exactly as in the accumulation above, or an atom would be
        // compared with another patch's height.
        const std::size_t b = bins < 2 ? 0
                                        : std::min(static_cast<std::size_t>(p.u * bins), bins - 1) * bins +
                                              std::min(static_cast<std::size_t>(p.v * bins), bins - 1);
        // An atom exactly at the midplane passes for either leaflet.
        return opt_.leaflet == DefectLeaflet::Upper ? p.z >= mid_sum[b] : p.z <= mid_sum[b];
    };
    // x runs fastest, then y, then z. On a 10 by 8 layer, (3, 2, 1) maps to 3 + 10 * (2 + 8) =
    // 103; the cluster search inverts this formula, so the two must change together.
    const auto flat = [&](std::size_t ix, std::size_t iy, std::size_t iz) { return ix + nx * (iy + ny * iz); };

    // Visits the grid columns (ix, iy) around an atom with their squared XY distance. In cell-centre
    // mode the neighbourhood wraps in X and Y (a neighbourhood wider than the grid visits each
    // column once); in lattice-node mode it is the clipped index range.
    const auto for_columns = [&](const Placed& p, double reach, auto&& visit) {
        if (nodes) {
            const auto [x0, x1] = node_range(p.x, reach, vox, nx);
            const auto [y0, y1] = node_range(p.y, reach, vox, ny);
            for (std::size_t iy = y0; iy <= y1; ++iy)
                for (std::size_t ix = x0; ix <= x1; ++ix) {
                    const double dx = static_cast<double>(ix) * vox - p.x, dy = static_cast<double>(iy) * vox - p.y;
                    visit(ix, iy, dx * dx + dy * dy);
                }
            return;
        }
        // Rounded up, so the window can hold columns that are out of reach; the visitors test the
        // distance themselves.
        const auto reach_cells = to_index(std::ceil(reach / vox));
        const auto span = [&](double frac, double length, std::size_t count) {
            const std::int64_t centre = to_index(std::round(frac * length / vox - 0.5));
            // A window as wide as the axis would wrap onto itself and visit columns twice. A reach
            // of 4 cells spans 9, so on 8 cells the range becomes 0 to 7.
            if (2 * reach_cells + 1 >= static_cast<std::int64_t>(count))
                return std::pair<std::int64_t, std::int64_t>{0, static_cast<std::int64_t>(count) - 1};
            return std::pair<std::int64_t, std::int64_t>{centre - reach_cells, centre + reach_cells};
        };
        const auto [a0, a1] = span(p.u, cell.la, nx);
        const auto [b0, b1] = span(p.v, cell.lb, ny);
        for (std::int64_t j = b0; j <= b1; ++j)
            for (std::int64_t i = a0; i <= a1; ++i) {
                const std::size_t ix = wrap(i, nx), iy = wrap(j, ny);
                // Voxel centre minus atom, in fractions of the cell. Subtracting the rounded value
                // takes the shift across the boundary: a centre at 0.95 and an atom at 0.05 differ
                // by 0.9, which becomes -0.1.
                double du = (static_cast<double>(ix) + 0.5) * vox / cell.la - p.u;
                double dv = (static_cast<double>(iy) + 0.5) * vox / cell.lb - p.v;
                du -= std::round(du);
                dv -= std::round(dv);
                const auto [dx, dy] = cell.cartesian(du, dv);
                visit(ix, iy, dx * dx + dy * dy);
            }
    };
    const auto point_z = [&](std::size_t iz) {
        // Layer 0 is at zl_ itself in lattice mode and half a voxel above it in voxel mode.
        return nodes ? zl_ + static_cast<double>(iz) * vox : zl_ + (static_cast<double>(iz) + 0.5) * vox;
    };

    // 6. Occupancy.
    for (const std::uint32_t a : lipids_.view()) {
        const Placed p = place(a);
        // The leaflet filter applies to the lipids too, so with one leaflet chosen the other does
        // not fill any points.
        if (!passes(p)) continue;
        // The sphere is widened by the probe, so a free point is one where the probe's centre
        // fits. Radius 1.7 with probe 1.4 gives r = 3.1 and r2 = 9.61.
        const double r = radius_[a] + opt_.probe_radius, r2 = r * r;
        std::size_t z0, z1;
        if (nodes) {
            std::tie(z0, z1) = node_range(p.z - zl_, r, vox, nz_);
        } else {
            const std::int64_t kz = to_index(std::floor((p.z - zl_) / vox)), reach = to_index(std::ceil(r / vox));
            const std::int64_t lo = std::max<std::int64_t>(kz - reach, 0);
            const std::int64_t hi = std::min<std::int64_t>(kz + reach, static_cast<std::int64_t>(nz_) - 1);
            // The sphere lies wholly above or below the grid. This must be tested while the bounds
            // are signed, before the casts.
            if (lo > hi) continue;
            z0 = static_cast<std::size_t>(lo);
            z1 = static_cast<std::size_t>(hi);
        }
        for_columns(p, r, [&](std::size_t ix, std::size_t iy, double xy2) {
            if (xy2 > r2) return;
            for (std::size_t iz = z0; iz <= z1; ++iz) {
                const double dz = point_z(iz) - p.z;
                // With r2 = 9.61 and xy2 = 4, a layer 2 away is covered (8) and one 3 away is not
                // (13).
                if (xy2 + dz * dz <= r2) occupied_[flat(ix, iy, iz)] = 1;
            }
        });
    }

    // 7. Defect columns below the reference atoms.
    const double rd = opt_.defect_radius, rd2 = rd * rd;
    // Must follow the occupancy step for all lipids, because a point is marked only if no lipid
    // covers it.
    for (const std::uint32_t a : references_.view()) {
        const Placed p = place(a);
        if (!passes(p)) continue;
        std::size_t z0 = 0, z1 = 0;
        if (nodes) {
            // In lattice mode the column is limited to nodes around the atom's height within the
            // defect radius; in voxel mode it runs from the bottom layer up to the atom's own.
            std::tie(z0, z1) = node_range(p.z - zl_, rd, vox, nz_);
        } else {
            const std::int64_t kz = to_index(std::floor((p.z - zl_) / vox));
            // An atom below the grid has no layers under it. One above the grid is held to the top
            // layer instead.
            if (kz < 0) continue;
            z1 = std::min(static_cast<std::size_t>(kz), nz_ - 1);
        }
        for_columns(p, rd, [&](std::size_t ix, std::size_t iy, double xy2) {
            if (xy2 >= rd2) return;
            for (std::size_t iz = z0; iz <= z1; ++iz) {
                const std::size_t k = flat(ix, iy, iz);
                // Only points strictly below the atom count. Setting 1 again where the discs of
                // two atoms overlap changes nothing, so shared points are counted once.
                if (point_z(iz) < p.z && !occupied_[k]) mask_[k] = 1;
            }
        });
    }

    // 8-9. Count and clusters (six face neighbours, periodic in X and Y, clamped in Z).
    std::uint32_t count = 0, n_clusters = 0, largest = 0;
    for (const std::uint8_t m : mask_) count += m;
    visited_.assign(n, 0);
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < n; ++start) {
        if (!mask_[start] || visited_[start]) continue;
        ++n_clusters;
        std::uint32_t size = 0;
        // Points are marked when pushed, not when popped; otherwise a point with several marked
        // neighbours could enter the stack more than once and inflate the size.
        visited_[start] = 1;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            ++size;
            const std::size_t ix = k % nx, iy = (k / nx) % ny, iz = k / (nx * ny);
            // Adding nx - 1 instead of subtracting 1 avoids unsigned wrap-around at ix = 0. At the
            // lowest and highest layer the z neighbour is the point itself, which is already
            // visited and so ignored.
            const std::size_t around[6] = {flat((ix + nx - 1) % nx, iy, iz), flat((ix + 1) % nx, iy, iz),
                                           flat(ix, (iy + ny - 1) % ny, iz), flat(ix, (iy + 1) % ny, iz),
                                           flat(ix, iy, iz == 0 ? 0 : iz - 1),
                                           flat(ix, iy, iz + 1 < nz_ ? iz + 1 : iz)};
            for (const std::size_t q : around)
                if (mask_[q] && !visited_[q]) {
                    visited_[q] = 1;
                    stack.push_back(q);
                }
        }
        largest = std::max(largest, size);
    }

    // 10. Accumulate.
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t m = mask_[k];
        sum_[k] += m;
        min_[k] = std::min(min_[k], m);
        max_[k] = std::max(max_[k], m);
        // A run counts consecutive frames in which the point is marked. The sequence 1, 1, 0, 1
        // ends with a longest run of 2, a current run of 1 and a sum of 3.
        if (m) {
            ++run_[k];
            longest_[k] = std::max(longest_[k], run_[k]);
        } else {
            run_[k] = 0;
        }
        // n_frames_ is raised only after this loop, so 0 identifies the first frame.
        if (n_frames_ == 0) first_[k] = m;
        last_[k] = m;
    }
    counts_.push_back(count);
    clusters_.push_back(n_clusters);
    largest_.push_back(largest);
    ++n_frames_;
}

executor::PlanOutput HydrophobicDefectPlan::finalize() {
    executor::HydrophobicDefectOutput out;
    if (n_frames_ == 0) {
        // A run over no frames (a reader already at its end): the XY grid follows the first frame's
        // box, so there is none; the z layers and every list empty.
        out.dims = {0, 0, nz_};
        out.voxel_size = static_cast<float>(opt_.voxel_size);
        out.z_bounds = {static_cast<float>(zl_), static_cast<float>(zu_)};
        return out;
    }
    out.mean.reserve(sum_.size());
    // The sum of 0 and 1 values over the frames gives the fraction of frames in which the point
    // was a defect, 0.75 for three frames out of four.
    for (const double v : sum_) out.mean.push_back(static_cast<float>(v / static_cast<double>(n_frames_)));
    out.first = first_;
    out.last = last_;
    out.min = min_;
    out.max = max_;
    out.frame_counts = counts_;
    // Turns point counts into sizes in scaled units: 200 points at voxel 0.5 give an area of 50
    // and a volume of 25.
    const double v = opt_.voxel_size;
    for (const std::uint32_t c : counts_) {
        out.frame_area.push_back(static_cast<float>(c * v * v));
        out.frame_volume.push_back(static_cast<float>(c * v * v * v));
    }
    out.frame_cluster_count = clusters_;
    out.frame_largest_cluster = largest_;
    // Longest runs are given in frames, not in time.
    out.max_lifetime = longest_;
    out.dims = {nx_, ny_, nz_};
    out.voxel_size = static_cast<float>(v);
    out.z_bounds = {static_cast<float>(zl_), static_cast<float>(zu_)};
    return out;
}

}  // namespace quor_engine::plans
