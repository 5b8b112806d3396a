// Area per lipid from periodic two-dimensional Voronoi cells.

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/geometry/algorithms/area.hpp>
#include <boost/geometry/strategies/cartesian/area.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/ring.hpp>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_engine/plans/membrane/lipid.hpp"

namespace quor_engine::plans::lipid {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

namespace bg = boost::geometry;
using Point = bg::model::d2::point_xy<double>;
using Ring = bg::model::ring<Point, false, false>;  // counter-clockwise, open

// Absolute tolerance used in two places: per axis when deciding that two points coincide, and in
// clip() as the smallest difference it will divide by.
constexpr double kSame = 1e-12;

// Clips `poly` to the points nearer to p than to q (with a small tolerance towards q).
void clip(Ring& poly, Ring& scratch, const Site2& p, const Site2& q) {
    // f is zero on the perpendicular bisector of p and q, negative on p's side and positive on
    // q's. With p = (0,0) and q = (2,0), dx is 2 and c is 2, so f = 2x - 2 and the border is x =
    // 1.
    const double dx = q.x - p.x, dy = q.y - p.y;
    const double c = ((q.x * q.x + q.y * q.y) - (p.x * p.x + p.y * p.y)) / 2.0;
    auto f = [&](const Point& v) { return dx * v.x() + dy * v.y() - c; };
    scratch.clear();
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Adding n before the modulo lets i = 0 pick the last vertex without unsigned underflow,
        // which closes the open ring.
        const Point& a = poly[(i + n - 1) % n];
        const Point& b = poly[i];
        const double fa = f(a), fb = f(b);
        // The tolerance keeps a vertex that rounding has put just past the bisector, so a cut
        // through an existing corner doesn't drop it.
        const bool a_in = fa <= 1e-9, b_in = fb <= 1e-9;
        if (a_in != b_in) {
            // t is the fraction of the edge from a to b where f reaches zero: fa = -2 and fb = 2
            // give 0.5. When the two values nearly agree, the division is skipped and a itself is
            // used.
            const double t = std::fabs(fa - fb) < kSame ? 0.0 : fa / (fa - fb);
            scratch.emplace_back(a.x() + t * (b.x() - a.x()), a.y() + t * (b.y() - a.y()));
        }
        // The crossing goes in before b, which keeps the vertices in ring order.
        if (b_in) scratch.push_back(b);
    }
    // Swapping hands the result back through poly and leaves the old polygon's storage in scratch
    // for reuse by the next call.
    poly.swap(scratch);
}

// Sites this close (an image included) stand at one place: they cut no bisector between them, and
// the cell of that place is shared equally among them.
bool same_place(const Site2& p, const Site2& q) { return std::fabs(q.x - p.x) < kSame && std::fabs(q.y - p.y) < kSame; }

// A cell clipped down to a point or an edge counts as zero area.
double ring_area(const Ring& poly) { return poly.size() < 3 ? 0.0 : std::fabs(bg::area(poly)); }

// One box centred on p, wound counter-clockwise as Ring expects. Its sides are the bisectors
// between p and its own nearest periodic images, which is why both area functions can skip a
// site's own images.
Ring start_rectangle(const Site2& p, double hx, double hy) {
    return Ring{{p.x - hx, p.y - hy}, {p.x + hx, p.y - hy}, {p.x + hx, p.y + hy}, {p.x - hx, p.y + hy}};
}

// Largest distance from p to a vertex of the cell: no bisector of a point at least twice that far
// away can cut the cell.
double reach(const Ring& poly, const Site2& p) {
    double r2 = 0.0;
    for (const Point& v : poly) r2 = std::max(r2, (v.x() - p.x) * (v.x() - p.x) + (v.y() - p.y) * (v.y() - p.y));
    return std::sqrt(r2);
}

// Every other site and its eight images in turn, in site order.
std::vector<double> areas_by_scan(std::span<const Site2> sites, double lx, double ly) {
    std::vector<double> out(sites.size(), 0.0);
    Ring poly, scratch;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const Site2& p = sites[i];
        poly = start_rectangle(p, lx / 2.0, ly / 2.0);
        std::size_t sharing = 1;
        for (std::size_t j = 0; j < sites.size() && !poly.empty(); ++j) {
            if (j == i) continue;
            // Tracked per site j rather than per image, so a neighbour raises the sharing count at
            // most once.
            bool coincident = false;
            for (int a = -1; a <= 1 && !poly.empty(); ++a)
                for (int b = -1; b <= 1 && !poly.empty(); ++b) {
                    const Site2 q{sites[j].x + a * lx, sites[j].y + b * ly};
                    if (same_place(p, q)) {
                        coincident = true;
                        continue;
                    }
                    clip(poly, scratch, p, q);
                }
            sharing += coincident ? 1 : 0;
        }
        // Dividing by the number of sites at this place keeps the total right: three coincident
        // sites each receive a third of the same cell.
        out[i] = ring_area(poly) / static_cast<double>(sharing);
    }
    return out;
}

// The same cells, visiting the images in rings of grid cells outward from each site and stopping
// once no farther image can cut the cell: each site costs about its neighbourhood instead of all
// sites. The cell is the same intersection of half-planes; only the clipping order differs.
std::vector<double> areas_by_grid(std::span<const Site2> sites, double lx, double ly) {
    const std::size_t n = sites.size();
    struct Image {
        Site2 at;
        std::size_t site;
    };
    // Cells of about two sites each over the 3 x 3 tiling of the box.
    const double h = std::max(std::sqrt(2.0 * lx * ly / static_cast<double>(n)), 1e-9 * std::max(lx, ly));
    // For a 10 x 10 box with 50 sites, h is 2, giving 15 cells of width 2 per axis: 225 cells for
    // 450 images. The upper limit bounds the memory taken by the grid for very elongated boxes.
    const long gx = std::clamp(static_cast<long>(std::ceil(3.0 * lx / h)), 1L, 2048L);
    const long gy = std::clamp(static_cast<long>(std::ceil(3.0 * ly / h)), 1L, 2048L);
    const double cw = 3.0 * lx / static_cast<double>(gx), ch = 3.0 * ly / static_cast<double>(gy);
    // The tiling runs from -lx to 2 lx, hence the shift by lx: x = 3.5 in that example lands in
    // cell 6. Clamping puts points on or beyond the outer border into the edge cells.
    auto cell_of = [&](double x, double y) {
        const long cx = std::clamp(static_cast<long>(std::floor((x + lx) / cw)), 0L, gx - 1);
        const long cy = std::clamp(static_cast<long>(std::floor((y + ly) / ch)), 0L, gy - 1);
        return std::pair{cx, cy};
    };
    // Counting sort of the images by cell. Counts are stored one slot up, so the running sum turns
    // counts 2, 0, 3 into 0, 2, 2, 5, and cell c occupies sorted[start[c]] up to but excluding
    // sorted[start[c + 1]].
    std::vector<std::size_t> start(static_cast<std::size_t>(gx * gy) + 1, 0);
    std::vector<Image> images;
    images.reserve(9 * n);
    for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
            for (std::size_t j = 0; j < n; ++j) images.push_back({{sites[j].x + a * lx, sites[j].y + b * ly}, j});
    std::vector<std::size_t> cell_index(images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
        const auto [cx, cy] = cell_of(images[k].at.x, images[k].at.y);
        cell_index[k] = static_cast<std::size_t>(cx * gy + cy);
        ++start[cell_index[k] + 1];
    }
    for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    std::vector<Image> sorted(images.size());
    // Write positions advance in this copy, because start must stay intact for the lookups below.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < images.size(); ++k) sorted[fill[cell_index[k]]++] = images[k];

    std::vector<double> out(n, 0.0);
    Ring poly, scratch;
    std::vector<std::size_t> coincident;
    // The smaller cell side, so that the ring distance bound holds along both axes.
    const double step = std::min(cw, ch);
    for (std::size_t i = 0; i < n; ++i) {
        const Site2& p = sites[i];
        poly = start_rectangle(p, lx / 2.0, ly / 2.0);
        const auto [px, py] = cell_of(p.x, p.y);
        double r = reach(poly, p);
        coincident.clear();
        // Rings 0 and 1 both pass the distance test whatever r is, so a coincident site that
        // rounding placed in the adjacent cell is still found.
        for (long ring = 0; !poly.empty(); ++ring) {
            // Every point of ring k lies at least (k - 1) cell widths from p.
            if (static_cast<double>(ring - 1) * step > 2.0 * r) break;
            // From here on the square frame lies wholly outside the grid on all four sides, so no
            // images remain.
            if (px - ring < 0 && py - ring < 0 && px + ring >= gx && py + ring >= gy) break;
            for (long cx = px - ring; cx <= px + ring && !poly.empty(); ++cx) {
                if (cx < 0 || cx >= gx) continue;
                const bool edge_x = cx == px - ring || cx == px + ring;
                for (long cy = py - ring; cy <= py + ring && !poly.empty(); ++cy) {
                    if (cy < 0 || cy >= gy) continue;
                    // Only the border of the square belongs to this ring; its interior was visited
                    // by the earlier rings.
                    if (!edge_x && cy != py - ring && cy != py + ring) continue;
                    const std::size_t c = static_cast<std::size_t>(cx * gy + cy);
                    for (std::size_t k = start[c]; k < start[c + 1] && !poly.empty(); ++k) {
                        const Image& q = sorted[k];
                        if (q.site == i) continue;
                        if (same_place(p, q.at)) {
                            coincident.push_back(q.site);
                            continue;
                        }
                        const double ddx = q.at.x - p.x, ddy = q.at.y - p.y;
                        // The bisector lies halfway to q, so with r = 1.5 an image 3 or more away
                        // can't cut the cell. r may be stale within a ring, but clipping only
                        // shrinks the cell, so an old value merely lets extra images through.
                        if (ddx * ddx + ddy * ddy >= 4.0 * r * r) continue;
                        clip(poly, scratch, p, q.at);
                    }
                }
            }
            // Shrinking r after each ring is what lets the search end early.
            r = reach(poly, p);
        }
        // Images of one site in several grid cells count once.
        std::sort(coincident.begin(), coincident.end());
        const auto sharing = 1 + static_cast<std::size_t>(
                                     std::unique(coincident.begin(), coincident.end()) - coincident.begin());
        out[i] = ring_area(poly) / static_cast<double>(sharing);
    }
    return out;
}

}  // namespace

// Returns one area per site, in site order, and an empty vector for no sites. The grid divides by
// cell widths and converts coordinates to integers, so it requires a positive finite box and
// finite sites; other input, and sets of up to eight sites, go to the scan. A NaN box length fails
// the comparison and takes that route too.
std::vector<double> periodic_voronoi_areas(std::span<const Site2> sites, double lx, double ly) {
    bool regular = lx > 0.0 && ly > 0.0 && std::isfinite(lx) && std::isfinite(ly) && sites.size() > 8;
    for (const Site2& s : sites) regular = regular && std::isfinite(s.x) && std::isfinite(s.y);
    return regular ? areas_by_grid(sites, lx, ly) : areas_by_scan(sites, lx, ly);
}

// Checks the leaflet rows against the lipid count before any frame indexes them, and resets the
// accumulated state so that a run starts from frame zero.
void LipidAreaPlan::init(const System& system, const executor::Device&) {
    lipids_ = groups_for_selection(system, selection_);
    check_leaflet_rows(leaflets_, lipids_.size(), "lipid_area");
    values_.clear();
    n_frames_ = 0;
}

// Each leaflet is tessellated separately, so lipids of one never cut cells of the other. A lipid's
// area is the sum over its selected atoms' cells, in squared scaled length units.
void LipidAreaPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const double s = length_scale;
    // Wraps a coordinate into the box, which the single layer of images around it relies on: -1 in
    // a box of 10 becomes 9. A length that isn't positive and finite leaves the coordinate
    // unchanged.
    auto reduce = [](double u, double l) {
        if (!(l > 0.0) || !std::isfinite(l)) return u;
        u = std::fmod(u, l);
        return u < 0.0 ? u + l : u;
    };
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // A single column applies to all frames. Otherwise the column follows n_frames_, which
        // keeps counting across chunks: after a chunk of 100 frames, the next one starts at column
        // 100.
        const std::size_t col = leaflets_.cols == 1 ? 0 : n_frames_;
        if (col >= leaflets_.cols) throw TrajError::mismatch("lipid_area processed more frames than provided in leaflets");
        const Lengths3 box = box_lengths(chunk.box, f);
        const double lx = box.x * s, ly = box.y * s;
        std::vector<float> area(lipids_.size(), 0.0f);
        std::vector<char> touched(lipids_.size(), 0);
        for (const int code : {-1, 1}) {
            std::vector<Site2> sites;
            // Runs parallel to sites, mapping each returned cell back to its lipid.
            std::vector<std::size_t> owner;
            for (std::size_t j = 0; j < lipids_.size(); ++j) {
                if (leaflets_.data[j * leaflets_.cols + col] != code) continue;
                for (const std::size_t a : lipids_[j].atoms) {
                    const auto& r = chunk.coords[f * chunk.n_atoms + a];
                    sites.push_back({reduce(static_cast<double>(r[0]) * s, lx), reduce(static_cast<double>(r[1]) * s, ly)});
                    owner.push_back(j);
                }
            }
            const std::vector<double> cells = periodic_voronoi_areas(sites, lx, ly);
            for (std::size_t k = 0; k < cells.size(); ++k) {
                area[owner[k]] += static_cast<float>(cells[k]);
                touched[owner[k]] = 1;
            }
        }
        // Appends one row per frame in lipid order. A lipid that contributed no site, for instance
        // because its leaflet code is neither -1 nor 1, gets NaN, which keeps it distinct from a
        // computed area of zero.
        for (std::size_t j = 0; j < lipids_.size(); ++j)
            values_.push_back(touched[j] ? area[j] : std::numeric_limits<float>::quiet_NaN());
        ++n_frames_;
    }
}

executor::PlanOutput LipidAreaPlan::finalize() {
    auto out = matrix_output("area_per_lipid", values_, lipids_.size(), n_frames_, lipids_);
    values_.clear();
    return out;
}

}  // namespace quor_engine::plans::lipid
