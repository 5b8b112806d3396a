// Leaflet point constraints: the layout domain, patch and hole regions with periodic images and
// the protein boundary; projections back to allowed positions, the ring search, and the leaflet
// geometry diagnostics.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
// Lengths at or below this count as zero when the projection normalises a direction, which avoids
// dividing by a vanishing length.
constexpr float kEps23 = 1.1920929e-7f;

// A skewed cell needs both axes periodic as well as a basis. With one open axis the basis is
// ignored and the code falls back to the axis-aligned rectangle.
bool skewed(bool px, bool py, const std::optional<LayoutBasis>& b) { return px && py && b.has_value(); }
bool is_patch(const LeafletRegion& r) { return r.role == "patch"; }
bool is_hole(const LeafletRegion& r) { return r.role == "hole"; }

// True as soon as one periodic image of p lies in the region, so a region that crosses a periodic
// edge also claims points on the far side of the cell.
bool image_in_region(const LeafletRegion& r, Point p, const RegionBounds& rect, bool px, bool py, const std::optional<LayoutBasis>& b) {
    for (const Point& q : periodic_region_point_images_basis(r, p, rect, px, py, b))
        if (region_contains_point(r, q)) return true;
    return false;
}

// Smallest boundary distance over the images of p. It stays infinite when there are no images, and
// a NaN distance is passed over because NaN < best is false.
float nearest_image_distance(const LeafletRegion& r, Point p, const RegionBounds& rect, bool px, bool py,
                             const std::optional<LayoutBasis>& b) {
    float best = kInf;
    for (const Point& q : periodic_region_point_images_basis(r, p, rect, px, py, b)) {
        const float d = region_boundary_distance(r, q);
        if (d < best) best = d;
    }
    return best;
}

// Full acceptance test for a proposed position. The radius counts against the protein boundary and
// the open edges, but patches and holes are tested with the lipid's centre alone. A null boundary
// adds no constraint.
bool passes(const LayoutPoint& p, const std::vector<LeafletRegion>& regions, const RegionBounds& rect, bool px,
            bool py, const std::optional<LayoutBasis>& basis, const ProteinBoundaryGeometry* boundary) {
    if (!point_inside_layout_domain(p, rect, px, py, basis)) return false;
    if (!leaflet_allows_point_periodic_basis(regions, {p.x, p.y}, rect, px, py, basis)) return false;
    return !boundary || contains_point_with_margin(*boundary, {p.x, p.y}, p.radius);
}

// A region with its bounds and, for a polygon, its transformed points worked out once: the same
// answers as region_contains_point and region_boundary_distance, without recomputing the polygon
// for every point asked about.
struct PreparedRegion {
    // Points at the caller's region rather than copying it, so the region list must outlive this
    // object and must not be reallocated meanwhile.
    const LeafletRegion* region = nullptr;
    std::optional<RegionBounds> bounds;
    // Filled for polygons and left empty for the other shapes, which is why contains and
    // boundary_distance check polygon() before they use it.
    Ring ring;

    explicit PreparedRegion(const LeafletRegion& r)
        : region(&r), bounds(region_bounds(r)),
          ring(r.geometry.shape == RegionShape::Polygon ? transformed_polygon_points(r) : Ring{}) {}
    bool polygon() const { return region->geometry.shape == RegionShape::Polygon; }
    bool contains(Point q) const { return polygon() ? point_in_polygon_strict(q, ring) : region_contains_point(*region, q); }
    float boundary_distance(Point q) const {
        if (!polygon()) return region_boundary_distance(*region, q);
        // A ring with fewer than two points has no edge to measure, so its distance is reported as
        // zero.
        return ring.size() < 2 ? 0.0f : min_edge_distance(q, ring);
    }
    std::vector<Point> images(Point p, const RegionBounds& rect, bool px, bool py, const std::optional<LayoutBasis>& basis) const {
        return periodic_point_images_near_bounds(bounds, p, rect, px, py, basis);
    }
};

const char* shape_name(RegionShape s) {
    switch (s) {
        case RegionShape::Circle:
            return "circle";
        case RegionShape::Ellipse:
            return "ellipse";
        case RegionShape::Rectangle:
            return "rectangle";
        case RegionShape::Polygon:
            return "polygon";
    }
    return "polygon";
}
}  // namespace

// Along a periodic axis the domain is one whole period: a lipid near one edge has its neighbours
// across the opposite edge, as in the unconstrained layout, so no margin applies there. Along an
// open axis the lipid keeps its radius from the edge.
bool point_inside_layout_domain(const LayoutPoint& p, const RegionBounds& rect, bool px, bool py,
                                const std::optional<LayoutBasis>& basis) {
    if (skewed(px, py, basis)) {
        const Point a = basis->a;
        const Point b = basis->b;
        const float la = std::hypot(a.x, a.y);
        const float lb = std::hypot(b.x, b.y);
        const float t = quor_core::cross_2d(a, b);
        // A basis with a vanishing edge, or with nearly parallel edges, spans no area and would
        // divide by almost zero below, so no point is accepted in such a cell.
        if (la <= 1e-8f || lb <= 1e-8f || std::fabs(t) <= 1e-8f) return false;
        const float dx = p.x - basis->origin.x;
        const float dy = p.y - basis->origin.y;
        // Solves p - origin = u*a + v*b for the cell fractions. With a = (10, 0), b = (5, 10) and
        // an offset of (10, 5), t is 100, u = (100 - 25) / 100 = 0.75 and v = 50 / 100 = 0.5, so
        // the point is inside. The radius plays no part here, as both axes are periodic.
        const float u = (dx * b.y - dy * b.x) / t;
        const float v = (dy * a.x - dx * a.y) / t;
        return 0.0f <= u && u <= 1.0f && 0.0f <= v && v <= 1.0f;
    }
    const float mx = px ? 0.0f : p.radius, my = py ? 0.0f : p.radius;
    // Both ends are inclusive. On an open axis from 0 to 100 a radius of 4 leaves 4 to 96; on a
    // periodic axis the whole 0 to 100 is allowed. A radius above half the width leaves no valid
    // position on an open axis.
    return rect.min_x + mx <= p.x && p.x <= rect.max_x - mx && rect.min_y + my <= p.y && p.y <= rect.max_y - my;
}

// Holes win over patches: one hole containing the point refuses it at once, whatever the order of
// the list. Patches act as a union, so being in one is enough, and with no patch in the list
// everything outside the holes is allowed. Regions with another role have no effect. Periodic
// images are not considered here.
bool leaflet_allows_point(const std::vector<LeafletRegion>& regions, Point p) {
    bool has_patch = false;
    bool in_patch = false;
    for (const LeafletRegion& r : regions) {
        if (is_hole(r) && region_contains_point(r, p)) return false;
        if (is_patch(r)) {
            has_patch = true;
            if (!in_patch && region_contains_point(r, p)) in_patch = true;
        }
    }
    return !has_patch || in_patch;
}

// Same rule as leaflet_allows_point, with membership decided over the periodic images of p.
// RegionLookup::allows applies this rule too, so a change to the roles here has to be made there
// as well.
bool leaflet_allows_point_periodic_basis(const std::vector<LeafletRegion>& regions, Point p, const RegionBounds& rect,
                                         bool px, bool py, const std::optional<LayoutBasis>& basis) {
    bool has_patch = false;
    bool in_patch = false;
    for (const LeafletRegion& r : regions) {
        if (is_hole(r) && image_in_region(r, p, rect, px, py, basis)) return false;
        if (is_patch(r)) {
            has_patch = true;
            if (!in_patch && image_in_region(r, p, rect, px, py, basis)) in_patch = true;
        }
    }
    return !has_patch || in_patch;
}

namespace {
float wrapped_fraction(float v) {
    const float f = v - std::floor(v);
    // A tiny negative v such as -1e-9 gives a difference that rounds to exactly 1.0f. Returning 0
    // keeps the result in [0, 1), so that multiplying by the bin count cannot land one past the
    // last bin.
    return f >= 1.0f ? 0.0f : f;
}
}  // namespace

// Builds a two-axis grid of bins, each listing the regions whose bounds reach it. The order
// matters: the spans come first, then the origin and extent of the open axes, then the bin count,
// and the cells last, because they start as copies of the finished always_ list.
RegionLookup::RegionLookup(const std::vector<LeafletRegion>& regions, const RegionBounds& rect, bool px, bool py,
                           const std::optional<LayoutBasis>& basis)
    : regions_(regions), rect_(rect), px_(px), py_(py), basis_(basis) {
    skewed_ = skewed(px, py, basis);
    if (skewed_) {
        wraps_ = {true, true};
    } else {
        const float lx = rect.max_x - rect.min_x, ly = rect.max_y - rect.min_y;
        // A periodic axis wraps only if its length is finite and positive, since frame divides by
        // that length. Otherwise the axis is binned by raw coordinate, like an open one.
        wraps_ = {px && std::isfinite(lx) && lx > 0.0f, py && std::isfinite(ly) && ly > 0.0f};
    }
    // Each region's bounds in the frame: the fractions of the corners for a skewed cell.
    std::vector<std::array<float, 4>> spans;  // lo0, hi0, lo1, hi1
    std::vector<bool> bounded;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        // Recorded over the whole list, because a point far from the patches gets no patch among
        // its candidates and allows must still know that one exists.
        has_patch_ = has_patch_ || is_patch(regions[i]);
        const auto rb = region_bounds(regions[i]);
        region_bounds_.push_back(rb);
        rings_.push_back(regions[i].geometry.shape == RegionShape::Polygon ? transformed_polygon_points(regions[i]) : Ring{});
        // Starts as an empty interval. A region without bounds keeps these infinities, fails the
        // finite test below and goes to always_.
        std::array<float, 4> span{kInf, -kInf, kInf, -kInf};
        if (rb)
            for (const Point c : {Point{rb->min_x, rb->min_y}, Point{rb->max_x, rb->min_y}, Point{rb->max_x, rb->max_y},
                                  Point{rb->min_x, rb->max_y}}) {
                // All four corners are needed because in a skewed cell the extreme fractions can
                // fall on any corner of the box, not just on its minimum and maximum.
                const auto f = frame(c);
                span = {fmin_num(span[0], f[0]), fmax_num(span[1], f[0]), fmin_num(span[2], f[1]), fmax_num(span[3], f[1])};
            }
        const bool ok = rb && std::isfinite(span[0]) && std::isfinite(span[1]) && std::isfinite(span[2]) && std::isfinite(span[3]);
        bounded.push_back(ok);
        spans.push_back(span);
        // A region that cannot be placed in the grid is put in each cell, so it is tested for each
        // query instead of being missed.
        if (!ok) always_.push_back(static_cast<std::uint32_t>(i));
    }
    for (int k = 0; k < 2; ++k) {
        if (wraps_[k]) continue;
        float lo = kInf, hi = -kInf;
        for (std::size_t i = 0; i < spans.size(); ++i)
            if (bounded[i]) lo = std::fmin(lo, spans[i][2 * k]), hi = std::fmax(hi, spans[i][2 * k + 1]);
        origin_[k] = lo;
        extent_[k] = hi - lo;
    }
    const std::size_t n = regions.size() - always_.size();
    // About four bins per axis for each unit of the square root of the region count. Ten regions
    // give ceil(3.16) = 4 and so 16 bins per axis; the cap of 128 limits the grid to 16384 cells.
    bins_ = n == 0 ? 1 : std::min<std::size_t>(128, 4 * static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n)))));
    cells_.assign(bins_ * bins_, always_);
    // Fallback list for points whose bin cannot be computed.
    for (std::size_t i = 0; i < regions.size(); ++i) everything_.push_back(static_cast<std::uint32_t>(i));
    const float nb = static_cast<float>(bins_);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (!bounded[i]) continue;
        // The bins each axis of the region covers, padded by a little so that a point on its
        // boundary, or an image of it rounded across a bin's edge, still finds it.
        std::array<std::vector<std::size_t>, 2> axis_bins;
        for (int k = 0; k < 2; ++k) {
            float lo = spans[i][2 * k], hi = spans[i][2 * k + 1];
            auto& out = axis_bins[k];
            if (wraps_[k]) {
                // The padding is in fractions of a period here, whereas on an open axis it is in
                // coordinate units.
                lo -= 1e-4f;
                hi += 1e-4f;
                // A span of a full period touches all the bins, so they are listed once and the
                // wrapping arithmetic is skipped.
                if (hi - lo >= 1.0f) {
                    for (std::size_t b = 0; b < bins_; ++b) out.push_back(b);
                    continue;
                }
                const float start = wrapped_fraction(lo) * nb;
                const auto first = static_cast<std::size_t>(std::min(std::floor(start), nb - 1.0f));
                // Counted from the unwrapped start, so a span may run past the last bin. With 8
                // bins and a padded span of 0.8999 to 1.1001, start is 7.2, first is 7 and the end
                // is 8.8, so count is 8 - 7 + 1 = 2 and the modulo below gives bins 7 and 0.
                const auto count = static_cast<std::size_t>(std::floor(start + (hi - lo) * nb)) - first + 1;
                // The count can exceed the number of bins when a nearly full span starts late in a
                // bin. Capping it keeps a region from entering the same cell twice.
                for (std::size_t b = 0; b < std::min(count, bins_); ++b) out.push_back((first + b) % bins_);
            } else {
                // The same padding is used in candidates to decide that a point lies past the
                // span. The two must stay equal, or points near the outer boundary could be sent
                // to always_ although a region was binned for them.
                const float pad = 1e-3f * std::fmax(1.0f, extent_[k]);
                const auto bin = [&](float v) {
                    // With zero extent, when the bounds collapse to one coordinate, everything
                    // goes into bin 0; candidates makes the same choice.
                    const float t = extent_[k] > 0.0f ? (v - origin_[k]) / extent_[k] * nb : 0.0f;
                    return static_cast<std::size_t>(std::clamp(std::floor(t), 0.0f, nb - 1.0f));
                };
                for (std::size_t b = bin(lo - pad); b <= bin(hi + pad); ++b) out.push_back(b);
            }
        }
        for (const std::size_t b1 : axis_bins[1])
            for (const std::size_t b0 : axis_bins[0]) cells_[b1 * bins_ + b0].push_back(static_cast<std::uint32_t>(i));
    }
}

// Maps a point to the coordinates the grid is built in: cell fractions for a skewed cell, periods
// along a wrapping axis, raw coordinates along an open one. The rectangle's minimum is not
// subtracted, which does no harm because region spans and queried points carry the same shift and
// whole periods are removed later.
std::array<float, 2> RegionLookup::frame(Point p) const {
    if (skewed_) {
        const Point O = basis_->origin, a = basis_->a, b = basis_->b;
        const float det = quor_core::cross_2d(a, b);
        return {((p.x - O.x) * b.y - (p.y - O.y) * b.x) / det, ((p.y - O.y) * a.x - (p.x - O.x) * a.y) / det};
    }
    return {wraps_[0] ? p.x / (rect_.max_x - rect_.min_x) : p.x, wraps_[1] ? p.y / (rect_.max_y - rect_.min_y) : p.y};
}

// Returns the indices of the regions worth testing for p. This is a superset chosen by bounds, so
// callers still confirm each with holds. The reference points into this lookup and lives no longer
// than it does.
const std::vector<std::uint32_t>& RegionLookup::candidates(Point p) const {
    const auto f = frame(p);
    const float nb = static_cast<float>(bins_);
    std::size_t b[2];
    for (int k = 0; k < 2; ++k) {
        float t = 0.0f;
        if (wraps_[k]) {
            t = wrapped_fraction(f[k]) * nb;
        } else {
            // Past the span of every region's bounds along an open axis only the regions
            // without bounds can hold the point.
            const float pad = 1e-3f * std::fmax(1.0f, extent_[k]);
            // Written as a negated range test so that a NaN coordinate also takes this branch.
            if (!(f[k] >= origin_[k] - pad && f[k] <= origin_[k] + extent_[k] + pad)) return always_;
            t = extent_[k] > 0.0f ? (f[k] - origin_[k]) / extent_[k] * nb : 0.0f;
        }
        // On a wrapping axis a NaN or infinite coordinate has no bin, and converting it to an
        // integer would be undefined, so the whole region list is returned.
        if (!std::isfinite(t)) return everything_;
        b[k] = static_cast<std::size_t>(std::clamp(std::floor(t), 0.0f, nb - 1.0f));
    }
    // Axis 1 selects the row and axis 0 the column, matching the order in which the constructor
    // filled the cells.
    return cells_[b[1] * bins_ + b[0]];
}

// The test of image_in_region with the region's bounds and polygon points worked out once.
bool RegionLookup::holds(std::uint32_t region, Point p) const {
    // The callbacks take a plain pointer and capture nothing, so what they need travels in this
    // local struct, which has to live until the search returns.
    struct Test {
        const LeafletRegion& r;
        const Ring& ring;
        const std::optional<RegionBounds>& bounds;
    } test{regions_[region], rings_[region], region_bounds_[region]};
    if (test.r.geometry.shape != RegionShape::Polygon)
        return any_periodic_image_near_bounds(test.bounds, p, rect_, px_, py_, basis_,
                                              [](Point q, void* t) { return region_contains_point(static_cast<Test*>(t)->r, q); },
                                              &test);
    // A polygon holds no point outside the box of its points: most images are ruled out by it.
    return any_periodic_image_near_bounds(test.bounds, p, rect_, px_, py_, basis_, [](Point q, void* t) {
        const Test& x = *static_cast<Test*>(t);
        if (x.bounds && (q.x < x.bounds->min_x || q.x > x.bounds->max_x || q.y < x.bounds->min_y || q.y > x.bounds->max_y))
            return false;
        return point_in_polygon_strict(q, x.ring);
    }, &test);
}

// Applies the rule of leaflet_allows_point_periodic_basis to the nearby candidates. The order of
// the candidates does not affect the answer, because a hole refuses the point even after a patch
// has been found.
bool RegionLookup::allows(Point p) const {
    bool in_patch = false;
    for (const std::uint32_t i : candidates(p)) {
        const LeafletRegion& r = regions_[i];
        if (is_hole(r) && holds(i, p)) return false;
        if (!in_patch && is_patch(r) && holds(i, p)) in_patch = true;
    }
    // Uses the flag for the whole list, not the candidates: a point with no patch nearby must be
    // refused when a patch exists elsewhere.
    return !has_patch_ || in_patch;
}

bool RegionLookup::any_holds(Point p, std::string_view role) const {
    for (const std::uint32_t i : candidates(p))
        if (regions_[i].role == role && holds(i, p)) return true;
    return false;
}

// Checks regions and protein boundary but not the layout domain, so a point outside the rectangle
// can pass. Callers that need the domain as well must test it separately.
bool membrane_allows_layout_point(const std::vector<LeafletRegion>& regions, const ProteinBoundaryGeometry* boundary,
                                  const LayoutPoint& p, const RegionBounds& rect, bool px, bool py,
                                  const std::optional<LayoutBasis>& basis) {
    if (!leaflet_allows_point_periodic_basis(regions, {p.x, p.y}, rect, px, py, basis)) return false;
    return !boundary || contains_point_with_margin(*boundary, {p.x, p.y}, p.radius);
}

// Moves the offending points in place and leaves radii, order and the points that already fit
// untouched. Regions and the layout domain are not consulted, so a moved point may still break
// those.
void confine_points_to_protein_boundary(std::vector<LayoutPoint>& points, const ProteinBoundaryGeometry* boundary) {
    if (!boundary) return;
    for (LayoutPoint& p : points) {
        if (contains_point_with_margin(*boundary, {p.x, p.y}, p.radius)) continue;
        const Point q = project_point(*boundary, {p.x, p.y}, p.radius);
        p.x = q.x;
        p.y = q.y;
    }
}

// Projects p to just inside or just outside one region: pick the image nearest the boundary, find
// a boundary point q for it, step off q by the radius, then wrap back into the cell. The result is
// not checked against other regions or the domain; the caller does that with passes. It is empty
// only for a polygon without points.
std::optional<LayoutPoint> project_to_region_legal_side_periodic(const LayoutPoint& p, const LeafletRegion& region,
                                                                 bool inside, const RegionBounds& rect, bool px,
                                                                 bool py, const std::optional<LayoutBasis>& basis) {
    Point f{p.x, p.y};
    float best = kInf;
    bool first = true;
    for (const Point& q : periodic_region_point_images_basis(region, {p.x, p.y}, rect, px, py, basis)) {
        const float d = region_boundary_distance(region, q);
        // The first image is taken unconditionally, so f is one of the images whenever the list is
        // not empty.
        if (first || d < best) {
            f = q;
            best = d;
            first = false;
        }
    }
    const RegionGeometry& g = region.geometry;
    const float th = g.rotate_degrees * quor_core::kDegToRad<float>;
    const float sn = std::sin(th);
    const float co = std::cos(th);
    auto to_world = [&](float lx, float ly) {
        return Point{g.center.x + lx * co - ly * sn, g.center.y + lx * sn + ly * co};
    };
    const float dxw = f.x - g.center.x;
    const float dyw = f.y - g.center.y;
    // Rotates by the negative angle into the region's own axes, so the ellipse and rectangle can
    // be handled as if unrotated. to_world is the inverse.
    const float lx = dxw * co + dyw * sn;
    const float ly = -dxw * sn + dyw * co;
    Point q;
    Point centre = g.center;
    std::optional<Point> normal;  // the rectangle's inward face normal at q, when q lies on a face
    switch (g.shape) {
        case RegionShape::Circle: {
            const float len = std::sqrt(dxw * dxw + dyw * dyw);
            const float rho = g.radius[0];
            // A point at the centre has no direction, so the boundary point on the positive x side
            // is used. Otherwise the offset is rescaled: radius 10 and offset (3, 4) have length 5
            // and give (6, 8).
            q = len <= kEps23 ? Point{g.center.x + rho, g.center.y}
                              : Point{g.center.x + rho * dxw / len, g.center.y + rho * dyw / len};
            break;
        }
        case RegionShape::Ellipse: {
            const float A = g.radius[0];
            const float B = g.radius[1];
            // G is 1 on the ellipse, so dividing by it slides the point along the ray from the
            // centre onto the boundary. With radii 20 and 10, local (6, 4) gives G = sqrt(0.09 +
            // 0.16) = 0.5 and lands on (12, 8). That is the radial boundary point, generally not
            // the nearest one.
            const float G = std::sqrt((lx / A) * (lx / A) + (ly / B) * (ly / B));
            q = G > kEps23 ? to_world(lx / G, ly / G) : to_world(A, 0.0f);
            break;
        }
        case RegionShape::Rectangle: {
            const float hx = g.size[0] / 2.0f;
            const float hy = g.size[1] / 2.0f;
            float x = lx;
            float y = ly;
            if (std::fabs(x) <= hx && std::fabs(y) <= hy) {
                // Inside the rectangle the nearer face is chosen, with ties going to the x face.
                // With half sizes 10 and 5, local (7, 1) is 3 from the x face and 4 from the y
                // face, so it moves to (10, 1).
                if (hy - std::fabs(y) >= hx - std::fabs(x)) {
                    x = std::copysign(hx, x);
                } else {
                    y = std::copysign(hy, y);
                }
            } else {
                // Outside, clamping gives the nearest boundary point; a point diagonal to a corner
                // lands on the corner itself.
                x = std::clamp(x, -hx, hx);
                y = std::clamp(y, -hy, hy);
            }
            q = to_world(x, y);
            // Off the face along its normal, not towards the centre: towards the centre would
            // slide every point leaving a long rectangle near its ends along the face, and pile
            // them up at the corners.
            const float nx = std::fabs(x) == hx ? -std::copysign(1.0f, x) : 0.0f;
            const float ny = std::fabs(y) == hy ? -std::copysign(1.0f, y) : 0.0f;
            if (nx != 0.0f || ny != 0.0f) normal = Point{nx * co - ny * sn, nx * sn + ny * co};
            break;
        }
        case RegionShape::Polygon: {
            const Ring verts = transformed_polygon_points(region);
            if (verts.empty()) return std::nullopt;
            q = nearest_point_on_polygon_boundary(f, verts);
            // For a polygon the step direction is taken from the middle of its bounding box. For a
            // concave shape this may not lead to the wanted side, which is one reason the caller
            // tests the result.
            const RegionBounds vb = rect_ring_bounds(verts);
            centre = {(vb.min_x + vb.max_x) / 2.0f, (vb.min_y + vb.max_y) / 2.0f};
            break;
        }
    }
    Point d = inside ? Point{centre.x - q.x, centre.y - q.y} : Point{q.x - centre.x, q.y - centre.y};
    if (normal) d = inside ? *normal : Point{-normal->x, -normal->y};
    const float len = std::sqrt(d.x * d.x + d.y * d.y);
    // When q coincides with the centre there is no direction to follow, so the step goes along
    // positive x.
    d = len > kEps23 ? Point{d.x / len, d.y / len} : Point{1.0f, 0.0f};
    // The extra 0.001 keeps rounding from leaving the lipid a hair short of its full radius. For a
    // circle of radius 10 at the origin, q = (6, 8), a lipid radius of 2 and the inside wanted,
    // the result is about (4.799, 6.399).
    Point c{q.x + d.x * (p.radius + 0.001f), q.y + d.y * (p.radius + 0.001f)};
    if (skewed(px, py, basis)) {
        const Point a = basis->a;
        const Point b = basis->b;
        const float t = quor_core::cross_2d(a, b);
        const float wx = c.x - basis->origin.x;
        const float wy = c.y - basis->origin.y;
        // The chosen image and the step can both leave the cell, so the fractions are reduced to
        // one period. fmod keeps the sign of its argument, hence the correction below: -0.25
        // becomes 0.75.
        float u = std::fmod((wx * b.y - wy * b.x) / t, 1.0f);
        float v = std::fmod((a.x * wy - a.y * wx) / t, 1.0f);
        if (u < 0.0f) u += 1.0f;
        if (v < 0.0f) v += 1.0f;
        c = {basis->origin.x + u * a.x + v * b.x, basis->origin.y + u * a.y + v * b.y};
    } else {
        auto wrap = [](float x, float lo, float hi) {
            float r = std::fmod(x - lo, hi - lo);
            if (r < 0.0f) r += std::fabs(hi - lo);
            return lo + r;
        };
        // Wrapping is skipped for a non-finite coordinate or an empty extent, where fmod would
        // yield NaN. Open axes are not wrapped, so a result beyond an open edge is left for the
        // domain test to refuse.
        if (px && std::isfinite(c.x) && !(rect.min_x >= rect.max_x)) c.x = wrap(c.x, rect.min_x, rect.max_x);
        if (py && std::isfinite(c.y) && !(rect.min_y >= rect.max_y)) c.y = wrap(c.y, rect.min_y, rect.max_y);
    }
    return LayoutPoint{c.x, c.y, p.radius};
}

// Tries direct projections in a fixed order: protein boundary, patch, then holes. Each starts from
// the original p and is returned only if it passes all constraints together, so a fix for one that
// breaks another is dropped. An empty result tells the caller to search instead.
std::optional<LayoutPoint> analytic_allowed_leaflet_projection_with_boundary(
    const LayoutPoint& p, const std::vector<LeafletRegion>& regions, const RegionBounds& rect, bool px, bool py,
    const std::optional<LayoutBasis>& basis, const ProteinBoundaryGeometry* boundary) {
    if (boundary && !contains_point_with_margin(*boundary, {p.x, p.y}, p.radius)) {
        const Point q = project_point(*boundary, {p.x, p.y}, p.radius);
        const LayoutPoint moved{q.x, q.y, p.radius};
        if (passes(moved, regions, rect, px, py, basis, boundary)) return moved;
    }
    std::vector<const LeafletRegion*> patches;
    for (const LeafletRegion& r : regions)
        if (is_patch(r)) patches.push_back(&r);
    if (!patches.empty()) {
        bool in_any = false;
        for (const LeafletRegion* r : patches)
            if (image_in_region(*r, {p.x, p.y}, rect, px, py, basis)) {
                in_any = true;
                break;
            }
        // Needed only when the point is outside all patches. The patch with the nearest boundary
        // is the sole one tried, and with equal distances the earlier one in the list is kept.
        if (!in_any) {
            const LeafletRegion* chosen = patches[0];
            if (patches.size() > 1) {
                float best = kInf;
                bool have = false;
                for (const LeafletRegion* r : patches) {
                    const float d = nearest_image_distance(*r, {p.x, p.y}, rect, px, py, basis);
                    if (std::isnan(d)) continue;
                    if (!have || d < best) {
                        best = d;
                        chosen = r;
                        have = true;
                    }
                }
            }
            const auto q = project_to_region_legal_side_periodic(p, *chosen, true, rect, px, py, basis);
            if (q && passes(*q, regions, rect, px, py, basis, boundary)) return q;
        }
    }
    if (regions.empty()) return std::nullopt;
    // Holes are tried in list order, and the first one containing the point whose exit passes
    // every test wins. If the exit from one hole falls into an overlapping one, passes refuses it
    // and the loop goes on.
    for (const LeafletRegion& r : regions) {
        if (!is_hole(r) || !image_in_region(r, {p.x, p.y}, rect, px, py, basis)) continue;
        const auto q = project_to_region_legal_side_periodic(p, r, false, rect, px, py, basis);
        if (q && passes(*q, regions, rect, px, py, basis, boundary)) return q;
    }
    return std::nullopt;
}

// Moves each disallowed point to an allowed position, by direct projection if possible and
// otherwise by a search over growing square rings. Points are treated independently, so two may
// end up close together. On failure it throws, and points handled before that keep their new
// positions.
void confine_points_to_allowed_leaflet_regions(std::vector<LayoutPoint>& points, const std::string& leaflet_name,
                                               const std::vector<LeafletRegion>& regions,
                                               const ProteinBoundaryGeometry* boundary, const RegionBounds& rect,
                                               bool px, bool py, const std::optional<LayoutBasis>& basis) {
    // Without a boundary, patch or hole the function returns early, so points outside the layout
    // domain are then left where they are.
    bool constrained = boundary != nullptr;
    for (const LeafletRegion& r : regions)
        if (is_patch(r) || is_hole(r)) constrained = true;
    if (!constrained) return;
    const float L = std::hypot(rect.max_x - rect.min_x, rect.max_y - rect.min_y);
    // The regions binned once: each test looks only at the regions near the point.
    const RegionLookup lookup(regions, rect, px, py, basis);
    // Same conditions as passes, but with the regions tested through the binned lookup.
    auto ok = [&](const LayoutPoint& q) {
        return point_inside_layout_domain(q, rect, px, py, basis) && lookup.allows({q.x, q.y}) &&
               (!boundary || contains_point_with_margin(*boundary, {q.x, q.y}, q.radius));
    };
    for (LayoutPoint& p : points) {
        if (ok(p)) continue;
        if (const auto q = analytic_allowed_leaflet_projection_with_boundary(p, regions, rect, px, py, basis, boundary)) {
            p.x = q->x;
            p.y = q->y;
            continue;
        }
        const float x0 = p.x;
        const float y0 = p.y;
        const float r = p.radius;
        // The grid step is a quarter of the radius, but at least 0.5, so that small or zero radii
        // do not make the search endless.
        const float s = fmax_num(0.25f * r, 0.5f);
        // Enough rings to cross the layout's diagonal plus one radius. For a 100 by 100 layout and
        // radius 4, the step is 1 and n = ceil(141.4 + 4) = 146.
        const float nf = std::ceil((L + r) / s);
        std::int32_t n = 0;
        // Converting a float outside the int32 range is undefined, so large counts are capped. A
        // NaN fails both comparisons and leaves n at 0, which tests the starting point alone.
        if (nf >= 2147483647.0f) {
            n = std::numeric_limits<std::int32_t>::max();
        } else if (nf > 0.0f) {
            n = static_cast<std::int32_t>(nf);
        }
        bool placed = false;
        // Ring k holds the grid points whose larger index offset is k. The search stops at the
        // first ring with an allowed candidate and takes the closest one in it; on equal distances
        // the first visited stays, which keeps the result repeatable.
        for (std::int32_t k = 0; k <= n && !placed; ++k) {
            float best_d = kInf;
            LayoutPoint best{};
            bool found = false;
            for (std::int32_t i = -k; i <= k; ++i) {
                for (std::int32_t j = -k; j <= k; ++j) {
                    // Skips the interior of the square, already tested with smaller k. For k = 2
                    // this leaves 16 of the 25 offsets.
                    if (std::max(std::abs(i), std::abs(j)) != k) continue;
                    // Candidates are not wrapped, so one beyond the rectangle or cell is refused
                    // by the domain test even along a periodic axis.
                    const LayoutPoint c{x0 + static_cast<float>(i) * s, y0 + static_cast<float>(j) * s, r};
                    if (!ok(c)) continue;
                    const float d = (c.x - x0) * (c.x - x0) + (c.y - y0) * (c.y - y0);
                    if (!found || d < best_d) {
                        best_d = d;
                        best = c;
                        found = true;
                    }
                }
            }
            if (found) {
                p.x = best.x;
                p.y = best.y;
                placed = true;
            }
        }
        if (!placed)
            throw std::runtime_error("leaflet " + leaflet_name + " could not keep relaxed lipid point inside requested regions");
    }
}

// Measures how far the given points break each constraint, without moving them. One entry is made
// per constraint, each point is scored against each entry, and the totals are summed at the end.
// The layout domain is not among the constraints.
LeafletGeometryDiagnostics leaflet_geometry_diagnostics(const std::vector<LeafletRegion>& regions,
                                                        const ProteinBoundaryGeometry* boundary,
                                                        const std::vector<LayoutPoint>& points,
                                                        const RegionBounds& rect, bool px, bool py,
                                                        const std::optional<LayoutBasis>& basis) {
    LeafletGeometryDiagnostics out;
    struct Pending {
        LeafletGeometryConstraintDiagnostic diag;
        const LeafletRegion* hole = nullptr;
        int kind = 0;  // 0 boundary, 1 patch union, 2 hole
    };
    std::vector<Pending> cons;
    std::vector<PreparedRegion> prepared;
    prepared.reserve(regions.size());
    for (const LeafletRegion& r : regions) prepared.emplace_back(r);
    const auto prepared_of = [&](const LeafletRegion* r) -> const PreparedRegion& {
        // The prepared regions keep the order of the input list, so the offset of a region pointer
        // within that list is also its index here. The pointer must therefore come from regions
        // itself.
        return prepared[static_cast<std::size_t>(r - regions.data())];
    };
    if (boundary) cons.push_back({{"protein_boundary", "protein_boundary", "inside", 0, 0.0f}, nullptr, 0});
    bool any_patch = false;
    for (const LeafletRegion& r : regions) any_patch = any_patch || is_patch(r);
    // Patches share a single entry because a point has to be in just one of them. Holes get an
    // entry each, since each must be avoided.
    if (any_patch) cons.push_back({{"patch_union", "leaflet_region_union", "patch", 0, 0.0f}, nullptr, 1});
    for (const LeafletRegion& r : regions)
        if (is_hole(r)) cons.push_back({{r.name.value_or("").empty() ? std::string("hole") : *r.name, shape_name(r.geometry.shape), "hole", 0, 0.0f}, &r, 2});

    // Returns how far the lipid falls short of the protein boundary, or nothing if it fits. It
    // dereferences the boundary, which holds because entries of kind 0 are added only when there
    // is one.
    auto boundary_violation = [&](const LayoutPoint& lp) -> std::optional<float> {
        const Point p{lp.x, lp.y};
        const float r = lp.radius;
        if (contains_point_with_margin(*boundary, p, r)) return std::nullopt;
        if (const auto* c = std::get_if<BoundaryCircle>(boundary)) {
            const float d = std::sqrt((p.x - c->center.x) * (p.x - c->center.x) + (p.y - c->center.y) * (p.y - c->center.y));
            // The centre may go as far as the circle's radius less the lipid's. With radius 50,
            // lipid radius 4 and distance 48, the violation is 48 - 46 = 2. A lipid larger than
            // the circle has an allowed radius of zero.
            return fmax_num(d - fmax_num(c->radius - r, 0.0f), 0.0f);
        }
        if (const auto* g = std::get_if<BoundaryPolygon>(boundary))
            return polygon_boundary_margin_violation_distance(g->ring, p, g->buffer, r);
        if (const auto* cs = std::get_if<BoundaryComponents>(boundary)) {
            float v = kInf;
            for (const Ring& ring : cs->components) {
                // Fitting into one component is enough; otherwise the smallest violation counts,
                // as that component is the easiest to reach.
                if (polygon_boundary_contains_point(ring, p, cs->buffer, r)) return std::nullopt;
                v = fmin_num(v, polygon_boundary_margin_violation_distance(ring, p, cs->buffer, r));
            }
            return v;
        }
        if (const auto* n = std::get_if<BoundaryNestedPolygon>(boundary)) {
            // The outer ring is judged first, and its violation is returned without looking at the
            // holes.
            if (!polygon_boundary_contains_point(n->outer, p, n->buffer, r))
                return polygon_boundary_margin_violation_distance(n->outer, p, n->buffer, r);
            float v = 0.0f;
            const float L = fmax_num(r, 0.0f) + n->buffer;
            for (const Ring& hole : n->holes) {
                // Fewer than three points enclose no area, so such a hole constrains nothing.
                if (hole.size() < 3) continue;
                const float D = min_edge_distance(p, hole);
                // A centre inside a hole is scored by its distance to the hole's edge, and one
                // outside but too close by the missing clearance: with L = 5 and D = 3 that is 2.
                // The worst hole decides.
                if (point_in_polygon_or_boundary(p, hole)) {
                    v = fmax_num(v, D);
                } else if (L > 1e-6f && D < L - 1e-5f) {
                    v = fmax_num(v, fmax_num(L - D, 0.0f));
                }
            }
            return v;
        }
        const auto& f = std::get<BoundaryNestedPolygonForest>(*boundary);
        const float L = fmax_num(r, 0.0f) + fmax_num(f.buffer, 0.0f);
        float M = kInf;
        for (const Ring& ring : f.rings) M = fmin_num(M, ring.size() < 2 ? 0.0f : min_edge_distance(p, ring));
        // If the centre itself is in allowed ground, the shortfall is the clearance still missing
        // to the nearest edge. Otherwise the distance to that edge is reported.
        if (nested_polygon_forest_contains_point(f.rings, p, f.buffer, 0.0f) && L > 1e-6f) return fmax_num(L - M, 0.0f);
        return M;
    };

    for (const LayoutPoint& lp : points) {
        const Point p{lp.x, lp.y};
        for (Pending& c : cons) {
            std::optional<float> v;
            if (c.kind == 0) {
                v = boundary_violation(lp);
            } else if (c.kind == 1) {
                bool inside = false;
                float best = kInf;
                // Distances are gathered over all patches and images, but count only if none of
                // them contains the point. The radius is not used, as in the placement tests.
                for (const PreparedRegion& r : prepared) {
                    if (!is_patch(*r.region)) continue;
                    for (const Point& q : r.images(p, rect, px, py, basis)) {
                        if (r.contains(q)) inside = true;
                        best = fmin_num(best, r.boundary_distance(q));
                    }
                }
                if (!inside) v = best;
            } else {
                // Only a point inside the hole (or an image of it) violates it: the distances to
                // the boundary are measured once that is known.
                const PreparedRegion& hole = prepared_of(c.hole);
                const auto images = hole.images(p, rect, px, py, basis);
                bool inside = false;
                for (const Point& q : images) inside = inside || hole.contains(q);
                if (inside) {
                    float best = kInf;
                    for (const Point& q : images) best = fmin_num(best, hole.boundary_distance(q));
                    v = best;
                }
            }
            // Violations up to 0.001 are treated as rounding and not counted. An empty v means the
            // point meets the constraint.
            if (v && *v > 0.001f) {
                ++c.diag.violation_count;
                c.diag.max_violation_angstrom = fmax_num(c.diag.max_violation_angstrom, *v);
            }
        }
    }
    for (Pending& c : cons) {
        // The total counts pairs of point and constraint, so a lipid inside two overlapping holes
        // adds two. The figures are read before the entry is moved into the result.
        out.violation_count += c.diag.violation_count;
        out.max_violation_angstrom = fmax_num(out.max_violation_angstrom, c.diag.max_violation_angstrom);
        out.constraints.push_back(std::move(c.diag));
    }
    out.constraint_count = out.constraints.size();
    return out;
}

}  // namespace vorn_membrane
