// Bead layout of one leaflet: the lipid sequence, start candidates (a seeded, jittered lattice or
// deterministic grids), relaxation, confinement to the allowed regions, diagnostics and emission.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vorn_membrane/layout/leaflet.hpp"
#include "vorn_membrane/geometry/math3d.hpp"
#include "vorn_membrane/streams.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

std::uint64_t leaflet_emit_saturating_ceil_count(float v) {
    const float c = std::ceil(v);
    if (!(c > 0.0f)) return 0;
    if (c >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(c);
}

bool seeded_random(const PlacementOptions& p) { return p.mode == "seeded" && p.candidate_source == "random"; }

std::string not_placed(const LeafletRequest& leaflet, std::size_t n) {
    return "leaflet " + leaflet.name + " could not place " + std::to_string(n) + " lipids inside requested regions";
}

bool constrained(const MembraneRequest& membrane, const LeafletRequest& leaflet) {
    if (membrane.protein_boundary) return true;
    return std::any_of(leaflet.regions.begin(), leaflet.regions.end(),
                       [](const LeafletRegion& r) { return r.role == "patch" || r.role == "hole"; });
}

// The leaflet's allowed points: its regions (binned, so a point meets only the regions near it)
// and its protein boundary.
struct Sampler {
    const ProteinBoundaryGeometry* boundary;
    const LayoutRect& rect;
    bool px, py;
    RegionLookup regions;

    Sampler(const std::vector<LeafletRegion>& r, const ProteinBoundaryGeometry* b, const LayoutRect& rc, bool x, bool y,
            const std::optional<LayoutBasis>& basis)
        : boundary(b), rect(rc), px(x), py(y), regions(r, rc, x, y, basis) {}

    bool allows(const LayoutPoint& p, const std::optional<LayoutBasis>&) const {
        return regions.allows({p.x, p.y}) && (!boundary || contains_point_with_margin(*boundary, {p.x, p.y}, p.radius));
    }
    bool domain_and_allows(const LayoutPoint& p, const std::optional<LayoutBasis>& basis) const {
        return point_inside_layout_domain(p, rect, px, py, basis) && allows(p, basis);
    }
};

// Evenly spread lattice candidates for a leaflet with holes, patches or a protein boundary. The
// lattice tiles the whole layout domain with cell-centred points, so a periodic edge sees the same
// spacing as the interior; it is refined until it holds enough allowed points, and the lipids take
// the allowed points at an even stride, so that no part of the leaflet is left empty while another
// is crowded. Nothing when no refinement within reach holds enough points.
//
// With a stream (seeded random candidates) the lattice is shifted by a random part of a cell and
// every point is moved by a random step of up to 5 % of the spacing, where the moved point is still
// allowed. Uniform random draws would start some lipids on top of each other and leave gaps
// elsewhere, which the relaxation cannot even out: its averaged pushes drive a crowded point into
// its neighbours. Larger steps leave the relaxation short of its tolerance more often.
std::optional<std::vector<LayoutPoint>> spread_lattice(const Sampler& s, const std::vector<float>& radii,
                                                       const std::optional<LayoutBasis>& basis,
                                                       const std::vector<ExclusionCircle>& discs = {},
                                                       SeededStream* stream = nullptr) {
    const std::size_t n = radii.size();
    const LayoutRect& R = s.rect;
    const Point o = basis ? basis->origin : Point{R.min_x, R.min_y};
    const Point a = basis ? basis->a : Point{R.max_x - R.min_x, 0.0f};
    const Point b = basis ? basis->b : Point{0.0f, R.max_y - R.min_y};
    const float la = std::hypot(a.x, a.y), lb = std::hypot(b.x, b.y);
    const float area = std::fabs(a.x * b.y - a.y * b.x);
    if (n == 0 || !std::isfinite(area) || !(area > 0.0f) || !(la > 0.0f) || !(lb > 0.0f)) return std::nullopt;
    float r_max = 0.0f;
    for (const float r : radii) r_max = std::fmax(r_max, r);
    const double limit = 64.0 * static_cast<double>(n) + 4096.0;
    // Offset of the lattice inside its cell: the centre, or a seeded point of the middle half.
    double shift_a = 0.5, shift_b = 0.5;
    if (stream) {
        shift_a = 0.25 + 0.5 * stream->unit();
        shift_b = 0.25 + 0.5 * stream->unit();
    }
    const auto free_of_discs = [&](const LayoutPoint& p, float radius) {
        return std::all_of(discs.begin(), discs.end(), [&](const ExclusionCircle& c) {
            const auto [dx, dy] = layout_delta_from_xy({p.x, p.y}, {c.x, c.y}, R, s.px, s.py, basis);
            return std::hypot(dx, dy) >= c.radius + radius;
        });
    };
    const auto allowed_here = [&](const LayoutPoint& p) { return basis ? s.domain_and_allows(p, basis) : s.allows(p, basis); };
    float sp = std::sqrt(area / static_cast<float>(n));
    for (int pass = 0; pass < 400; ++pass, sp *= 0.98f) {
        const double na = std::fmax(std::ceil(static_cast<double>(la) / sp), 1.0);
        const double nb = std::fmax(std::ceil(static_cast<double>(lb) / sp), 1.0);
        if (na * nb < static_cast<double>(n)) continue;
        if (na * nb > limit) break;
        std::vector<LayoutPoint> allowed;
        for (double i = 0; i < nb; ++i)
            for (double j = 0; j < na; ++j) {
                const float fa = static_cast<float>((j + shift_a) / na), fb = static_cast<float>((i + shift_b) / nb);
                const LayoutPoint p{o.x + fa * a.x + fb * b.x, o.y + fa * a.y + fb * b.y, r_max};
                if (allowed_here(p) && free_of_discs(p, r_max)) allowed.push_back(p);
            }
        if (allowed.size() < n) continue;
        // The surplus points are left out at golden-ratio steps through the list: an even stride
        // through the rows drops one point per row in the same column whenever the surplus matches
        // the row count, which leaves an empty strip.
        const std::size_t total = allowed.size();
        std::vector<char> dropped(total, 0);
        for (std::size_t i = 0; i < total - n; ++i) {
            const double f = std::fmod(0.5 + static_cast<double>(i) * 0.6180339887498949, 1.0);
            std::size_t at = std::min(static_cast<std::size_t>(f * static_cast<double>(total)), total - 1);
            while (dropped[at]) at = (at + 1) % total;
            dropped[at] = 1;
        }
        std::vector<LayoutPoint> out;
        out.reserve(n);
        std::size_t next = 0;
        for (std::size_t k = 0; k < n; ++k) {
            while (dropped[next]) ++next;
            LayoutPoint p = allowed[next++];
            p.radius = radii[k];
            if (stream) {
                const float step = 0.05f * sp * static_cast<float>(stream->unit());
                const float angle = (2.0f * quor_core::kPi<float>) * static_cast<float>(stream->unit());
                LayoutPoint moved{p.x + step * std::cos(angle), p.y + step * std::sin(angle), r_max};
                if (allowed_here(moved) && free_of_discs(moved, r_max)) p = {moved.x, moved.y, radii[k]};
            }
            out.push_back(p);
        }
        return out;
    }
    return std::nullopt;
}

// The share of the layout domain open to lipid centres (inside the regions and the boundary,
// outside the discs), from a 128 x 128 cell-centred lattice over the domain.
float allowed_fraction(const Sampler& s, const std::optional<LayoutBasis>& basis, const std::vector<ExclusionCircle>& discs) {
    const LayoutRect& R = s.rect;
    const Point o = basis ? basis->origin : Point{R.min_x, R.min_y};
    const Point a = basis ? basis->a : Point{R.max_x - R.min_x, 0.0f};
    const Point b = basis ? basis->b : Point{0.0f, R.max_y - R.min_y};
    constexpr int kSide = 128;
    int open = 0;
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            const float fa = (static_cast<float>(j) + 0.5f) / kSide, fb = (static_cast<float>(i) + 0.5f) / kSide;
            const LayoutPoint p{o.x + fa * a.x + fb * b.x, o.y + fa * a.y + fb * b.y, 0.0f};
            if (!s.allows(p, basis)) continue;
            const bool free = std::all_of(discs.begin(), discs.end(), [&](const ExclusionCircle& c) {
                const auto [dx, dy] = layout_delta_from_xy({p.x, p.y}, {c.x, c.y}, R, s.px, s.py, basis);
                return std::hypot(dx, dy) >= c.radius;
            });
            open += free;
        }
    return static_cast<float>(open) / static_cast<float>(kSide * kSide);
}

}  // namespace

std::vector<ExclusionCircle> exclusion_circles(const std::vector<ExclusionZone>& zones) {
    std::vector<ExclusionCircle> out;
    out.reserve(zones.size());
    for (const auto& z : zones) out.push_back({z.center_angstrom[0], z.center_angstrom[1], z.radius_angstrom});
    return out;
}

ExclusionZone exclusion_zone(const ExclusionZoneOut& zone) {
    return {zone.name, {zone.center_angstrom.x, zone.center_angstrom.y}, zone.radius_angstrom};
}

std::vector<ExclusionZone> combined_leaflet_exclusions(const LeafletRequest& leaflet,
                                                       const std::vector<ExclusionZone>& protein_exclusions) {
    std::vector<ExclusionZone> out = leaflet.exclusions;
    for (const auto& r : leaflet.regions)
        if (r.role == "hole" && r.geometry.shape == RegionShape::Circle)
            out.push_back({r.name, {r.geometry.center.x, r.geometry.center.y}, r.geometry.radius[0]});
    out.insert(out.end(), protein_exclusions.begin(), protein_exclusions.end());
    return out;
}

std::optional<LayoutBasis> membrane_layout_basis(const BuildSystem& system, const MembraneRequest& membrane, bool px,
                                                 bool py) {
    if (!px || !py) return std::nullopt;
    const auto vectors = distance_box_vectors(system);
    if (!vectors) return std::nullopt;
    const Point a{(*vectors)[0][0], (*vectors)[0][1]}, b{(*vectors)[1][0], (*vectors)[1][1]};
    const Triple box = placement_box_size_angstrom(system);
    const auto size = membrane.size_xy_angstrom.value_or(std::array<float, 2>{box[0], box[1]});
    const float sx = box[0] > 0.0f ? size[0] / box[0] : 1.0f;
    const float sy = box[1] > 0.0f ? size[1] / box[1] : 1.0f;
    if (!std::isfinite(sx) || !(sx > 0.0f) || !std::isfinite(sy) || !(sy > 0.0f)) return std::nullopt;
    const Point a2{a.x * sx, a.y * sx}, b2{b.x * sy, b.y * sy};
    if (std::fabs(a2.x * b2.y - a2.y * b2.x) <= 1e-8f) return std::nullopt;
    const auto centre = membrane.center_xy_angstrom.value_or(std::array<float, 2>{0.0f, 0.0f});
    const Point origin{centre[0] - (a2.x + b2.x) / 2.0f, centre[1] - (a2.y + b2.y) / 2.0f};
    for (const float v : {origin.x, origin.y, a2.x, a2.y, b2.x, b2.y})
        if (!std::isfinite(v)) return std::nullopt;
    return LayoutBasis{origin, a2, b2};
}

namespace {

// Start points of the leaflet's n lipids, in sequence order: with `random_start` in seeded random
// mode a seeded, jittered lattice clear of the exclusion discs, else grids.
std::variant<std::vector<LayoutPoint>, std::string> layout_candidates(
    const BuildRequest& request, const MembraneRequest& membrane, const LeafletRequest& leaflet,
    const std::vector<float>& radii, const LayoutRect& rect, const std::optional<LayoutBasis>& basis,
    const ProteinBoundaryGeometry* boundary, const std::vector<ExclusionCircle>& discs, bool random_start) {
    const std::size_t n = radii.size();
    if (n == 0) return std::vector<LayoutPoint>{};
    const PlacementOptions& placement = request.system.placement;
    const auto axes = pbc_axes(request.system.pbc);
    const bool px = axes[0], py = axes[1];
    const Sampler s(leaflet.regions, boundary, rect, px, py, basis);
    if (random_start && seeded_random(placement) && placement.random_seed) {
        SeededStream stream(*placement.random_seed, "leaflet_random_candidates", membrane.name + ":" + leaflet.name, n);
        if (auto pts = spread_lattice(s, radii, basis, discs, &stream)) return std::move(*pts);
    }
    const float apl = leaflet.apl_angstrom2.value_or(60.0f);
    const bool is_constrained = constrained(membrane, leaflet);
    const float A = basis ? std::fmax(std::hypot(basis->a.x, basis->a.y), 1.0f) : 1.0f;
    const float B = basis ? std::fmax(std::hypot(basis->b.x, basis->b.y), 1.0f) : 1.0f;
    if (is_constrained) {
        if (auto spread = spread_lattice(s, radii, basis)) return std::move(*spread);
        const float s0 = std::fmax(std::sqrt(apl), 0.5f);
        if (basis) {
            float sp = s0;
            for (int pass = 1; pass <= 12; ++pass, sp *= 0.85f) {
                const std::uint64_t na = std::max<std::uint64_t>(leaflet_emit_saturating_ceil_count(A / sp), 1);
                const std::uint64_t nb = std::max<std::uint64_t>(leaflet_emit_saturating_ceil_count(B / sp), 1);
                std::vector<LayoutPoint> out;
                for (std::uint64_t i = 0; i < nb && out.size() < n; ++i) {
                    for (std::uint64_t jj = na; jj-- > 0 && out.size() < n;) {
                        const float fa = (static_cast<float>(jj) + 0.5f) / static_cast<float>(na);
                        const float fb = (static_cast<float>(i) + 0.5f) / static_cast<float>(nb);
                        const LayoutPoint p{basis->origin.x + fa * basis->a.x + fb * basis->b.x,
                                            basis->origin.y + fa * basis->a.y + fb * basis->b.y, radii[out.size()]};
                        if (s.domain_and_allows(p, basis)) out.push_back(p);
                    }
                }
                if (out.size() == n) return out;
            }
        }
        float sp = s0;
        for (int pass = 1; pass <= 12; ++pass, sp *= 0.85f) {
            std::vector<LayoutPoint> out;
            for (std::uint64_t i = 0; out.size() < n; ++i) {
                const float y = rect.min_y + sp / 2.0f + static_cast<float>(i) * sp;
                if (!(y <= rect.max_y)) break;
                for (std::uint64_t j = 0; out.size() < n; ++j) {
                    const float x = rect.max_x - sp / 2.0f - static_cast<float>(j) * sp;
                    if (!(x >= rect.min_x)) break;
                    const LayoutPoint p{x, y, radii[out.size()]};
                    if (s.allows(p, basis)) out.push_back(p);
                }
            }
            if (out.size() == n) return out;
        }
        return not_placed(leaflet, n);
    }
    if (basis) {
        const std::uint64_t cols = std::max<std::uint64_t>(
            leaflet_emit_saturating_ceil_count(std::sqrt(static_cast<float>(n) * std::fmax(A / B, 0.1f))), 1);
        const std::uint64_t rows =
            std::max<std::uint64_t>(leaflet_emit_saturating_ceil_count(static_cast<float>(n) / static_cast<float>(cols)), 1);
        std::vector<LayoutPoint> out;
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const float fa = (static_cast<float>(k % cols) + 0.5f) / static_cast<float>(cols);
            const float fb = (static_cast<float>(k / cols) + 0.5f) / static_cast<float>(rows);
            out.push_back({basis->origin.x + fa * basis->a.x + fb * basis->b.x,
                           basis->origin.y + fa * basis->a.y + fb * basis->b.y, radii[k]});
        }
        return out;
    }
    return rectangular_leaflet_grid(radii, n, rect, apl);
}

// Pairs of beads of different lipids of one leaflet closer than the placement diagnostics' clash
// distance, found through the layout's neighbour pairs.
std::uint64_t leaflet_bead_clashes(const std::vector<LayoutPoint>& points, const std::vector<const ResolvedLipid*>& lipid_of,
                                   const LayoutRect& rect, bool px, bool py, const std::optional<LayoutBasis>& basis) {
    const float clash = 2.0f * kReferenceBeadRadiusAngstrom * kLipidExclusionScale - 0.001f;
    float extent = 0.0f;  // the farthest bead from its lipid's axis
    for (const ResolvedLipid* l : lipid_of)
        for (const auto& b : l->beads) extent = fmax_num(extent, std::hypot(b.offset_angstrom[0], b.offset_angstrom[1]));
    const float reach = clash + 2.0f * extent;
    std::uint64_t count = 0;
    for (const auto& [i, j] : neighbor_pairs_with_periodicity_basis(points, rect, px, py, basis)) {
        const auto [dx, dy] = layout_delta_from_xy({points[j].x, points[j].y}, {points[i].x, points[i].y}, rect, px, py, basis);
        if (!(dx * dx + dy * dy < reach * reach)) continue;
        for (const auto& a : lipid_of[i]->beads)
            for (const auto& b : lipid_of[j]->beads) {
                const float ex = dx + b.offset_angstrom[0] - a.offset_angstrom[0];
                const float ey = dy + b.offset_angstrom[1] - a.offset_angstrom[1];
                const float ez = b.offset_angstrom[2] - a.offset_angstrom[2];
                if (ex * ex + ey * ey + ez * ez < clash * clash) ++count;
            }
    }
    return count;
}

}  // namespace

std::variant<LeafletLayout, std::string> layout_leaflet_beads(const BuildRequest& request,
                                                              const MembraneRequest& membrane,
                                                              const LeafletRequest& leaflet,
                                                              const LeafletProteins& proteins,
                                                              const std::vector<ExclusionZone>& exclusions,
                                                              const std::vector<ResolvedLipid>& lipids,
                                                              std::uint32_t& next_residue) {
    LeafletLayout out;
    std::uint64_t n = 0;
    for (const auto& l : lipids) n += l.count;
    if (n == 0) return out;
    const float apl = leaflet.apl_angstrom2.value_or(60.0f);
    if (!(apl > 0.0f)) return "leaflet " + leaflet.name + " apl_angstrom2 must be > 0";
    if (leaflet.side != "upper" && leaflet.side != "lower")
        return "leaflet " + leaflet.name + " side must be upper or lower";
    const PlacementOptions& placement = request.system.placement;

    std::vector<std::size_t> sequence;
    sequence.reserve(n);
    for (std::size_t i = 0; i < lipids.size(); ++i) sequence.insert(sequence.end(), lipids[i].count, i);
    // The candidates come row by row; the sequence is shuffled in every mode so that each part of
    // the leaflet holds the composition rather than one band per species.
    chained_shuffle(sequence, stream_seed(order_seed(placement.mode, placement.random_seed), "leaflet_lipid_sequence",
                                          membrane.name + ":" + leaflet.name, n));
    std::vector<float> radii(n);
    for (std::size_t k = 0; k < n; ++k) radii[k] = lipids[sequence[k]].radius_angstrom;
    const auto axes = pbc_axes(request.system.pbc);
    const bool px = axes[0], py = axes[1];
    const LayoutRect rect = membrane_layout_rect(request.system, membrane);
    const std::optional<LayoutBasis> basis = membrane_layout_basis(request.system, membrane, px, py);

    auto built = membrane_protein_boundary(membrane, proteins);
    if (auto* e = std::get_if<std::string>(&built)) return *e;
    const auto& boundary_opt = std::get<std::optional<ProteinBoundaryGeometry>>(built);
    const ProteinBoundaryGeometry* boundary = boundary_opt ? &*boundary_opt : nullptr;

    const std::vector<ExclusionCircle> circles = exclusion_circles(exclusions);
    // The room the lipids have: with holes, patches, a boundary or exclusion discs that is the
    // allowed part of the layout area, measured on a fine lattice.
    float area = (rect.max_x - rect.min_x) * (rect.max_y - rect.min_y);
    if (area > 0.0f && (constrained(membrane, leaflet) || !circles.empty()))
        area *= allowed_fraction(Sampler(leaflet.regions, boundary, rect, px, py, basis), basis, circles);
    RelaxationSettings settings;
    settings.max_steps = placement.max_steps;
    settings.push_tolerance_angstrom = placement.push_tolerance_angstrom;
    settings.lipid_push_multiplier = placement.lipid_push_multiplier;
    settings.edge_push_multiplier = placement.edge_push_multiplier;
    settings.enabled = placement.relaxation;
    // The push reach follows the room the lipids have; the whole rectangle would make the lipids
    // push as if they were sparse and crowd them into the walls of the allowed part.
    if (area > 0.0f) {
        float occupied = 0.0f;
        for (const float r : radii) occupied += (2.0f * r) * (2.0f * r);
        settings.spread_factor = std::fmax((area - occupied) / (2.0f * area), 0.0f);
    }

    struct Placed {
        std::vector<LayoutPoint> points;
        PlacementMetrics metrics;
        LeafletGeometryDiagnostics geometry;
    };
    const auto place = [&](bool random_start) -> std::variant<Placed, std::string> {
        Placed result;
        std::vector<LayoutPoint>& points = result.points;
        // Exclusion discs in a leaflet without regions: the lattice leaves them out from the start,
        // so the relaxation need not squeeze the lipids that would start inside them into a ring.
        if (!constrained(membrane, leaflet) && !circles.empty() && !(random_start && seeded_random(placement)))
            if (auto spread = spread_lattice(Sampler(leaflet.regions, boundary, rect, px, py, basis), radii, basis, circles))
                points = std::move(*spread);
        if (points.empty()) {
            auto candidates =
                layout_candidates(request, membrane, leaflet, radii, rect, basis, boundary, circles, random_start);
            if (auto* e = std::get_if<std::string>(&candidates)) return *e;
            points = std::move(std::get<std::vector<LayoutPoint>>(candidates));
        }
        if (points.size() != n) return not_placed(leaflet, n);
        if (!constrained(membrane, leaflet)) {
            result.metrics = basis ? relax_leaflet_points_with_projector_basis(points, rect, circles, settings, px, py, basis, {})
                                : relax_leaflet_points_periodic(points, rect, circles, settings, px, py);
        } else {
            const Sampler allowed(leaflet.regions, boundary, rect, px, py, basis);
            const LayoutProjection project = [&](const LayoutPoint& p) -> std::optional<LayoutPoint> {
                const bool ok = allowed.domain_and_allows(p, basis);
                if (ok) return std::nullopt;
                return analytic_allowed_leaflet_projection_with_boundary(p, leaflet.regions, rect, px, py, basis, boundary);
            };
            result.metrics = relax_leaflet_points_with_projector_basis(points, rect, circles, settings, px, py, basis, project);
        }
        try {
            confine_points_to_protein_boundary(points, boundary);
            confine_points_to_allowed_leaflet_regions(points, leaflet.name, leaflet.regions, boundary, rect, px, py, basis);
            result.geometry = leaflet_geometry_diagnostics(leaflet.regions, boundary, points, rect, px, py, basis);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return result;
    };

    auto placed = place(true);
    if (auto* e = std::get_if<std::string>(&placed)) return *e;
    // A seeded random start that the relaxation left with clashing beads gives way to the grid
    // start, which reaches the layout the deterministic modes build (the better of the two is kept).
    if (seeded_random(placement) && placement.random_seed) {
        std::vector<const ResolvedLipid*> lipid_of(n);
        for (std::size_t k = 0; k < n; ++k) lipid_of[k] = &lipids[sequence[k]];
        const auto& first = std::get<Placed>(placed);
        const std::uint64_t clashes = leaflet_bead_clashes(first.points, lipid_of, rect, px, py, basis);
        if (clashes > 0) {
            auto grid = place(false);
            if (auto* g = std::get_if<Placed>(&grid))
                if (leaflet_bead_clashes(g->points, lipid_of, rect, px, py, basis) < clashes) placed = std::move(grid);
        }
    }
    Placed& chosen = std::get<Placed>(placed);
    const std::vector<LayoutPoint>& points = chosen.points;
    out.metrics = std::move(chosen.metrics);
    out.geometry = std::move(chosen.geometry);

    const float sigma = leaflet.side == "upper" ? 1.0f : -1.0f;
    const float z0 = membrane.center_z_angstrom + kLeafletReferenceHeightAngstrom * sigma;
    std::uint32_t residue = next_residue;
    for (std::size_t k = 0; k < n; ++k) {
        const ResolvedLipid& lipid = lipids[sequence[k]];
        for (const auto& b : lipid.beads)
            out.beads.push_back({lipid.name, b.name, residue, b.charge_e,
                                 Triple{points[k].x + b.offset_angstrom[0], points[k].y + b.offset_angstrom[1],
                                        z0 + sigma * b.offset_angstrom[2]},
                                 kLipidExclusionScale});
        ++residue;
    }
    next_residue = residue;
    return out;
}

}  // namespace vorn_membrane
