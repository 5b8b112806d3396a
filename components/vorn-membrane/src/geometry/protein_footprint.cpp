// The protein boundary of a membrane built from its inserted proteins, protein footprints, the
// per-atom boundary exclusions of a leaflet and the areas they take from it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "vorn_membrane/geometry/region.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {
// Turns inserted proteins into the areas a leaflet loses to them. Atoms are first moved to their
// placed positions, and everything else works on those: the boundary shape, one disc per declared
// footprint, and one disc per boundary atom near the leaflet. Proteins selected by the boundary
// request and the remaining ones are measured by two separate area functions, so that none is
// counted in both. Errors kept from reading a coordinate file are thrown only when a calculation
// needs the atoms.
constexpr float kProteinFootprintInf = std::numeric_limits<float>::infinity();

// A request that names no protein selects all of them. Without a request none is selected, so each
// protein then counts towards the footprint area instead.
bool is_boundary_protein(const ProteinBoundaryRequestInput* request, const InsertedProteinInput& p) {
    return request && (!request->protein || *request->protein == p.name);
}

// Converting a float outside the integer range is undefined in C++, so such values are clamped and
// NaN becomes 0. The literal 2147483647.0f rounds up to 2^31, which makes >= the right test: the
// next smaller float still fits.
std::int32_t protein_footprint_saturating_cell(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::uint64_t saturating_count(float v) {
    // The negated comparison sends NaN to 0 along with zero and negative values.
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// An empty list leaves the infinities inverted, and the midpoint of such a rectangle is NaN;
// callers must rule that out before taking a centre from it.
RegionBounds atom_xy_bounds(const std::vector<Vec3>& atoms) {
    RegionBounds b{kProteinFootprintInf, -kProteinFootprintInf, kProteinFootprintInf, -kProteinFootprintInf};
    for (const Vec3& a : atoms) {
        b.min_x = fmin_num(b.min_x, a.x);
        b.max_x = fmax_num(b.max_x, a.x);
        b.min_y = fmin_num(b.min_y, a.y);
        b.max_y = fmax_num(b.max_y, a.y);
    }
    return b;
}

float farthest_xy(const std::vector<Vec3>& atoms, Point c) {
    float r = 0.0f;
    for (const Vec3& a : atoms) r = fmax_num(r, std::sqrt((a.x - c.x) * (a.x - c.x) + (a.y - c.y) * (a.y - c.y)));
    return r;
}
}  // namespace

// Shifts the atoms so the reference point is at the origin, rotates them, then moves them to the
// placement centre. The order matters, since the rotation turns about the origin. With "cog",
// atoms at x = 2 and 4 have reference 3 and, unrotated with centre 10, end at 9 and 11. With
// "none" the reference stays zero and the file's own origin is the pivot.
std::vector<Vec3> placed_protein_atoms(const InsertedProteinInput& protein, const BodyRotation& rotate) {
    std::vector<Vec3> out;
    if (!protein.atoms || protein.atoms->empty()) return out;
    const std::vector<Vec3>& atoms = *protein.atoms;
    Vec3 ref{};
    if (protein.placement.center_method == "cog") {
        Vec3 sum{};
        for (const Vec3& a : atoms) {
            sum.x += a.x;
            sum.y += a.y;
            sum.z += a.z;
        }
        const float inv = 1.0f / static_cast<float>(atoms.size());
        ref = {sum.x * inv, sum.y * inv, sum.z * inv};
    } else if (protein.placement.center_method != "none") {
        throw std::runtime_error("protein " + protein.name + " placement center_method must be cog or none, got " +
                                 protein.placement.center_method);
    }
    const Vec3 c = protein.placement.center_angstrom;
    out.reserve(atoms.size());
    for (const Vec3& a : atoms) {
        const Vec3 r = rotate({a.x - ref.x, a.y - ref.y, a.z - ref.z}, protein.placement.rotate_degrees_xyz);
        out.push_back({r.x + c.x, r.y + c.y, r.z + c.z});
    }
    return out;
}

std::optional<ProteinBoundaryGeometry> protein_boundary_geometry(const std::string& membrane_name,
                                                                 const ProteinBoundaryRequestInput* request,
                                                                 const std::vector<InsertedProteinInput>& proteins,
                                                                 const BodyRotation& rotate) {
    if (!request) return std::nullopt;
    // A request giving both centre and radius is complete by itself: proteins are not looked at,
    // so neither a missing match nor a read error can stop it. Radius 20 with buffer 3 gives a
    // circle of 17.
    if (request->center_angstrom && request->radius_angstrom)
        return BoundaryCircle{*request->center_angstrom, fmax_num(*request->radius_angstrom - request->buffer_angstrom, 0.0f)};
    std::vector<const InsertedProteinInput*> selected;
    for (const InsertedProteinInput& p : proteins)
        if (is_boundary_protein(request, p)) selected.push_back(&p);
    if (selected.empty())
        throw std::runtime_error("membrane " + membrane_name + " protein_boundary did not match any inserted protein");
    std::vector<Point> points;
    for (const InsertedProteinInput* p : selected) {
        // The read error is thrown before the atoms are looked at, so the caller sees the real
        // cause instead of the general message about missing coordinates.
        if (p->read_error) throw std::runtime_error(*p->read_error);
        // One selected protein without atoms is tolerated as long as another supplies points; the
        // call fails below only when none does.
        if (!p->atoms) continue;
        for (const Vec3& a : placed_protein_atoms(*p, rotate)) points.push_back({a.x, a.y});
    }
    if (points.empty())
        throw std::runtime_error("membrane " + membrane_name + " protein_boundary matched proteins without coordinates");
    return boundary_geometry_from_points(*request, points);
}

// Both ends are exclusive. With cz = 0 the upper window runs from -1.32 to 19.32 and the lower
// from -19.32 to 1.32, so an atom within 1.32 of cz belongs to both. Any other side name matches
// nothing.
bool atom_in_leaflet_window(const std::string& side, float cz, float z) {
    if (side == "upper") return cz - 1.32f < z && z < cz + 18.0f + 1.32f;
    if (side == "lower") return cz - 18.0f - 1.32f < z && z < cz + 1.32f;
    return false;
}

namespace {

// The atoms of a protein that has a coordinate file, or its reader's error.
void require_readable(const InsertedProteinInput& p) {
    if (p.read_error) throw std::runtime_error(*p.read_error);
}

// The exclusion disc of protein i's footprint, or nothing when it declares none (or has no
// coordinates to centre one on). The disc follows the protein to where the build places it: a
// centre and a radius taken from the atoms are taken from the placed atoms, not from the
// coordinates as the file stores them.
std::optional<ExclusionZoneOut> footprint_zone(std::size_t i, const InsertedProteinInput& p, const BodyRotation& rotate) {
    if (!p.footprint) return std::nullopt;
    const ComponentFootprintInput& f = *p.footprint;
    Point centre;
    float radius = 0.0f;
    if (f.center_angstrom) {
        centre = *f.center_angstrom;
        // With centre and radius both given, no atoms are needed at all. With the centre alone,
        // the radius reaches out to the placed atom farthest from it.
        if (f.radius_angstrom) {
            radius = *f.radius_angstrom;
        } else {
            if (!p.atoms) throw std::runtime_error("proteins[" + std::to_string(i) + "] footprint radius could not be resolved");
            radius = farthest_xy(placed_protein_atoms(p, rotate), centre);
        }
    } else {
        require_readable(p);
        if (!p.atoms) return std::nullopt;
        // Without atoms the bounding rectangle, and so the centre, is undefined: refuse rather
        // than place a zone at a centre that is not a number.
        if (p.atoms->empty())
            throw std::runtime_error("proteins[" + std::to_string(i) + "] footprint center could not be resolved: protein " +
                                     p.name + " has no atoms");
        const std::vector<Vec3> placed = placed_protein_atoms(p, rotate);
        const RegionBounds b = atom_xy_bounds(placed);
        // The centre is the middle of the bounding rectangle, not the mean of the atoms: x values
        // from 2 to 10 give 6 however the atoms crowd between them.
        centre = {(b.min_x + b.max_x) * 0.5f, (b.min_y + b.max_y) * 0.5f};
        radius = f.radius_angstrom ? *f.radius_angstrom : farthest_xy(placed, centre);
    }
    // Here the buffer enlarges the disc, while for the protein boundary it shrinks the allowed
    // region. Users of the zone must not add it again.
    return ExclusionZoneOut{"protein:" + p.name + ":footprint", centre, radius + f.buffer_angstrom};
}

}  // namespace

std::vector<ExclusionZoneOut> protein_component_exclusions(const std::vector<InsertedProteinInput>& proteins,
                                                           const BodyRotation& rotate) {
    std::vector<ExclusionZoneOut> out;
    // The index is passed along for the error messages; proteins without a zone are skipped, so
    // positions in the result need not match positions in the input.
    for (std::size_t i = 0; i < proteins.size(); ++i)
        if (auto zone = footprint_zone(i, proteins[i], rotate)) out.push_back(std::move(*zone));
    return out;
}

std::vector<ExclusionZoneOut> boundary_protein_exclusions_for_leaflet(const ProteinBoundaryRequestInput* request, float cz,
                                                                      const std::string& side,
                                                                      const std::vector<InsertedProteinInput>& proteins,
                                                                      const BodyRotation& rotate) {
    std::vector<ExclusionZoneOut> out;
    // A zero radius ends the call before any protein is examined, so unreadable files raise no
    // error in that case.
    if (!request || request->bead_exclusion_radius_angstrom == 0.0f) return out;
    for (const InsertedProteinInput& p : proteins) {
        if (!is_boundary_protein(request, p)) continue;
        require_readable(p);
        if (!p.atoms) continue;
        // Each atom in the window gets its own disc, overlaps included, and all share one radius.
        // The area function below relies on that when it reads the radius from the first zone.
        for (const Vec3& a : placed_protein_atoms(p, rotate))
            if (atom_in_leaflet_window(side, cz, a.z))
                out.push_back({"protein-boundary:" + p.name + ":bead", {a.x, a.y}, request->bead_exclusion_radius_angstrom});
    }
    return out;
}

float protein_footprint_area_for_leaflet(const ProteinBoundaryRequestInput* request, float cz, const std::string& side,
                                         const std::vector<LeafletRegion>& regions,
                                         const std::vector<InsertedProteinInput>& proteins, const BodyRotation& rotate) {
    bool has_regions = false;
    // Only the roles "patch" and "hole" switch on filtering by region; other regions leave the
    // calculation on the buffered hull.
    for (const LeafletRegion& r : regions) has_regions = has_regions || r.role == "patch" || r.role == "hole";
    float total = 0.0f;
    for (std::size_t i = 0; i < proteins.size(); ++i) {
        const InsertedProteinInput& p = proteins[i];
        // Boundary proteins are left to boundary_protein_exclusion_area_for_leaflet; adding them
        // here would count them twice.
        if (is_boundary_protein(request, p)) continue;
        // A footprint disc keeps lipids out of its whole area in every leaflet, so that area,
        // not the hull of the atoms inside it, is what the lipids cannot use.
        if (const auto zone = footprint_zone(i, p, rotate)) {
            total += quor_core::kPi<float> * zone->radius_angstrom * zone->radius_angstrom;
            continue;
        }
        require_readable(p);
        if (!p.atoms || p.atoms->empty()) continue;
        std::vector<Point> pts;
        for (const Vec3& a : placed_protein_atoms(p, rotate))
            if (atom_in_leaflet_window(side, cz, a.z)) pts.push_back({a.x, a.y});
        float area = 0.0f;
        // With regions, only atoms at allowed points count and the plain hull is used, so fewer
        // than three distinct points add nothing. Otherwise the 0.2 buffer gives even a single
        // atom an area, π · 0.04 or about 0.126.
        if (has_regions) {
            std::vector<Point> kept;
            for (const Point& q : pts)
                if (leaflet_allows_point(regions, q)) kept.push_back(q);
            area = convex_hull_area(kept);
        } else {
            area = buffered_convex_hull_area(pts, 0.2f);
        }
        // The hull covers one copy, so it is scaled by the count: an area of 250 with count 3 adds
        // 750.
        total += area * static_cast<float>(p.count);
    }
    return total;
}

// Estimates the area covered by atom discs inside both the boundary and rectangle R by testing the
// centres of unit squares. A square hit by several discs counts once, which summing disc areas
// would not achieve.
float boundary_protein_exclusion_area_for_leaflet(const RegionBounds& R, const std::string& membrane_name,
                                                  const ProteinBoundaryRequestInput* request, float cz,
                                                  const std::string& side,
                                                  const std::vector<InsertedProteinInput>& proteins,
                                                  const BodyRotation& rotate) {
    // The geometry is built first, so a request that matches no protein throws here even if its
    // exclusion radius is zero.
    const auto G = protein_boundary_geometry(membrane_name, request, proteins, rotate);
    if (!G) return 0.0f;
    const std::vector<ExclusionZoneOut> zones = boundary_protein_exclusions_for_leaflet(request, cz, side, proteins, rotate);
    if (zones.empty()) return 0.0f;
    const float r = zones.front().radius_angstrom;
    const RegionBounds B = bounds(*G);
    auto pick = [](float v, float fallback) { return std::isnan(v) ? fallback : v; };
    // The scan is limited to the overlap of R and the boundary's rectangle; a side that comes out
    // as NaN falls back to R's own side.
    const Point lo{pick(fmax_num(R.min_x, B.min_x), R.min_x), pick(fmax_num(R.min_y, B.min_y), R.min_y)};
    const Point hi{pick(fmin_num(R.max_x, B.max_x), R.max_x), pick(fmin_num(R.max_y, B.max_y), R.max_y)};
    // Written as negations so that NaN also ends the call, as does the inverted rectangle of a
    // boundary without points.
    if (!(hi.x > lo.x) || !(hi.y > lo.y)) return 0.0f;
    // Cells are at least one disc diameter wide, so a disc covering a sample has its centre in the
    // sample's cell or one of the eight around it. Radius 1.5 gives cells of 3; the minimum of 1
    // prevents division by zero for tiny radii.
    const float s = fmax_num(2.0f * r, 1.0f);
    auto key = [](std::int32_t a, std::int32_t b) {
        // Going through unsigned 32-bit values keeps a negative second coordinate from spreading
        // sign bits over the first, so different cells get different keys.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
    };
    std::unordered_map<std::uint64_t, std::vector<Point>> cells;
    for (const ExclusionZoneOut& z : zones)
        cells[key(protein_footprint_saturating_cell(std::floor(z.center_angstrom.x / s)), protein_footprint_saturating_cell(std::floor(z.center_angstrom.y / s)))].push_back(
            z.center_angstrom);
    // A partial last column counts as a full one: a width of 10.4 gives 11 columns, sampled at
    // offsets 0.5 to 10.5.
    const std::uint64_t nx = saturating_count(std::ceil(hi.x - lo.x));
    const std::uint64_t ny = saturating_count(std::ceil(hi.y - lo.y));
    std::uint64_t count = 0;
    for (std::uint64_t ix = 0; ix < nx; ++ix) {
        for (std::uint64_t iy = 0; iy < ny; ++iy) {
            const Point q{lo.x + (static_cast<float>(ix) + 0.5f), lo.y + (static_cast<float>(iy) + 0.5f)};
            // The margin is zero, but a buffer stored in a polygonal shape still applies.
            if (!contains_point_with_margin(*G, q, 0.0f)) continue;
            const std::int32_t cx = protein_footprint_saturating_cell(std::floor(q.x / s));
            const std::int32_t cy = protein_footprint_saturating_cell(std::floor(q.y / s));
            bool hit = false;
            for (int dx = -1; dx <= 1 && !hit; ++dx)
                for (int dy = -1; dy <= 1 && !hit; ++dy) {
                    const auto it = cells.find(key(cx + dx, cy + dy));
                    if (it == cells.end()) continue;
                    for (const Point& c : it->second)
                        if ((c.x - q.x) * (c.x - q.x) + (c.y - q.y) * (c.y - q.y) <= r * r) {
                            hit = true;
                            break;
                        }
                }
            if (hit) ++count;
        }
    }
    // Each counted sample stands for a square of side 1, so the count is already the area.
    return static_cast<float>(count);
}

}  // namespace vorn_membrane
