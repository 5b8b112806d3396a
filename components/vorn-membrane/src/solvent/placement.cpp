// Free positions for solvent and ions in one zone: lattice or seeded random candidates cleared of
// placed beads and of membrane voids that stay dry, densified by squeeze passes and random kicks.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "vorn_membrane/layout/lipid_counts.hpp"
#include "vorn_membrane/solvent/fill.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

std::int32_t placement_saturating_i32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::uint64_t placement_saturating_floor_count(float v) {
    const float f = std::floor(v);
    if (!(f > 0.0f)) return 0;
    if (f >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}


Triple policy_centre(const SolventPolicy& policy) { return policy.center_angstrom.value_or(Triple{0.0f, 0.0f, 0.0f}); }

bool randomised(const PlacementOptions& p) { return p.mode == "seeded" && p.random_seed.has_value(); }

const std::vector<Triple> kSqueezeOffsets = {{0, 0, 0},       {0.5f, 0, 0},       {0, 0.5f, 0},
                                             {0, 0, 0.5f},    {0.5f, 0.5f, 0},    {0.5f, 0, 0.5f},
                                             {0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f}};

// Clash state of one phase: bins of beads and accepted points, plus the points scanned when an
// axis is periodic (beads, then accepted points). The periodic scan goes through a wrapped grid
// of cells no smaller than R, which visits every point that can be closer than R; when the box is
// too short for such a grid every point is scanned.
struct Clearance {
    OccupancyBins bins;
    std::vector<Triple> beads;  // list A, only when periodic
    std::vector<Triple> accepted;
    float r2;
    const SystemDistance& distance;
    std::optional<PeriodicGrid> grid;
    std::vector<Triple> gridded;  // positions of the grid's indices

    Clearance(const std::vector<EmittedBead>& all, float R, const SystemDistance& d)
        : bins(occupied_position_bins(all, R)), r2(R * R), distance(d) {
        if (d.any_periodic()) {
            beads.reserve(all.size());
            for (const auto& b : all) beads.push_back(b.position_angstrom);
            grid = PeriodicGrid::make(d, std::fmax(R, 1.0f));
            if (grid)
                for (const Triple& p : beads) add_to_grid(p);
        }
    }
    void add_to_grid(const Triple& p) {
        grid->insert(gridded.size(), p);
        gridded.push_back(p);
    }
    bool clashes(const Triple& c) const {
        if (!grid) return candidate_overlaps_occupied_for_system(c, bins, beads, accepted, r2, distance);
        bool hit = false;
        grid->for_each_near(c, [&](std::size_t i) {
            if (!hit && distance.squared(c, gridded[i]) < r2) hit = true;
        });
        return hit;
    }
    void accept(const Triple& c) {
        bins.insert(c);
        accepted.push_back(c);
        if (grid) add_to_grid(c);
    }
    void accept_all(const std::vector<Triple>& points) {
        for (const Triple& p : points) {
            bins.insert(p);
            if (grid) add_to_grid(p);
        }
        accepted = points;
    }
};

}  // namespace

OccupancyBins::OccupancyBins(float bin_size) : size_(std::fmax(bin_size, 1.0f)) {}

std::size_t OccupancyBins::KeyHash::operator()(const Key& k) const {
    std::uint64_t h = static_cast<std::uint32_t>(k.x);
    h = h * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint32_t>(k.y);
    h = h * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint32_t>(k.z);
    return static_cast<std::size_t>(stream_mix(h));
}

OccupancyBins::Key OccupancyBins::key_of(const Triple& p) const {
    return {placement_saturating_i32(std::floor(p[0] / size_)), placement_saturating_i32(std::floor(p[1] / size_)),
            placement_saturating_i32(std::floor(p[2] / size_))};
}

void OccupancyBins::insert(const Triple& p) {
    bins_[key_of(p)].push_back(p);
    ++count_;
}

bool OccupancyBins::any_within(const Triple& p, float r2) const {
    poll_.tick();
    if (count_ == 0) return false;
    const Key k = key_of(p);
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
            for (int l = -1; l <= 1; ++l) {
                const auto it = bins_.find({static_cast<std::int32_t>(static_cast<std::int64_t>(k.x) + i),
                                            static_cast<std::int32_t>(static_cast<std::int64_t>(k.y) + j),
                                            static_cast<std::int32_t>(static_cast<std::int64_t>(k.z) + l)});
                if (it == bins_.end()) continue;
                for (const Triple& q : it->second) {
                    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                    if (dx * dx + dy * dy + dz * dz < r2) return true;
                }
            }
    return false;
}

OccupancyBins occupied_position_bins(const std::vector<EmittedBead>& beads, float bin_size) {
    OccupancyBins bins(bin_size);
    for (const auto& b : beads) bins.insert(b.position_angstrom);
    return bins;
}

bool candidate_overlaps_occupied_for_system(const Triple& candidate, const OccupancyBins& bins,
                                            const std::vector<Triple>& list_a, const std::vector<Triple>& list_b,
                                            float r2, const SystemDistance& distance) {
    if (distance.any_periodic()) {
        for (const Triple& q : list_a)
            if (distance.squared(candidate, q) < r2) return true;
        for (const Triple& q : list_b)
            if (distance.squared(candidate, q) < r2) return true;
        return false;
    }
    return bins.any_within(candidate, r2);
}


bool point_inside_solvent_zone(const Triple& p, const BuildSystem& system, const SolventPolicy& policy) {
    const Triple centre = policy_centre(policy);
    Triple size{};
    if (policy.box_size_angstrom) {
        size = *policy.box_size_angstrom;
    } else if (const auto cell = distance_box_vectors(system)) {
        return point_inside_vector_cell(p, centre, *cell, 0.0f);
    } else {
        size = placement_box_size_angstrom(system);
    }
    for (int k = 0; k < 3; ++k) {
        const float h = size[k] / 2.0f;
        if (!(centre[k] - h <= p[k] && p[k] <= centre[k] + h)) return false;
    }
    return true;
}

std::variant<MembraneSlabs, std::string> membrane_solvent_slabs(const BuildRequest& request,
                                                                const LeafletProteins& proteins) {
    return membrane_solvent_slabs(request, &proteins);
}

MembraneSlabs membrane_solvent_slabs_before_reading(const BuildRequest& request) {
    return std::get<MembraneSlabs>(membrane_solvent_slabs(request, nullptr));
}

std::variant<MembraneSlabs, std::string> membrane_solvent_slabs(const BuildRequest& request,
                                                                const LeafletProteins* proteins) {
    MembraneSlabs out;
    const LeafletProteins none;
    const auto axes = pbc_axes(request.system.pbc);
    if (axes[2]) {
        const auto cell = distance_box_vectors(request.system);
        out.period_z = cell ? (*cell)[2] : Triple{0.0f, 0.0f, placement_box_size_angstrom(request.system)[2]};
    }
    for (const auto& membrane : request.membranes) {
        std::shared_ptr<const ProteinBoundaryGeometry> boundary;
        if (membrane.protein_boundary) {
            // Before the protein files are read only a boundary given by its own centre and
            // radius is known; a membrane with another counts as holding lipids everywhere.
            auto built = membrane_protein_boundary(membrane, proteins ? *proteins : none);
            if (auto* e = std::get_if<std::string>(&built)) {
                if (proteins) return *e;
            } else if (auto& g = std::get<std::optional<ProteinBoundaryGeometry>>(built)) {
                boundary = std::make_shared<const ProteinBoundaryGeometry>(std::move(*g));
            }
        }
        const LayoutRect rect = membrane_layout_rect(request.system, membrane);
        const auto basis = membrane_layout_basis(request.system, membrane, axes[0], axes[1]);
        const float cz = membrane.center_z_angstrom;
        std::vector<std::shared_ptr<const RegionLookup>> lookups;
        for (const auto& leaflet : membrane.leaflets)
            lookups.push_back(std::make_shared<const RegionLookup>(leaflet.regions, rect, axes[0], axes[1], basis));
        const float half = membrane.solvent_exclusion_half_thickness_angstrom;
        if (!membrane.solvate_voids && half >= 0.0f) out.voids.push_back({cz - half, cz + half, lookups});
        for (std::size_t li = 0; li < membrane.leaflets.size(); ++li) {
            const auto& leaflet = membrane.leaflets[li];
            if (leaflet.side != "upper" && leaflet.side != "lower") continue;
            const float sigma = leaflet.side == "upper" ? 1.0f : -1.0f;
            const float z0 = cz + kLeafletReferenceHeightAngstrom * sigma;
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            for (const auto& entry : leaflet.composition) {
                if (entry.count && *entry.count == 0) continue;
                for (const auto& b : normalized_lipid_beads(entry, request.system.force_field)) {
                    const float z = z0 + sigma * b.offset_angstrom[2];
                    lo = fmin_num(lo, z);
                    hi = fmax_num(hi, z);
                }
            }
            if (!(lo <= hi)) continue;
            LeafletSlab slab;
            slab.upper = sigma > 0.0f;
            slab.z_low = slab.upper ? std::fmin(cz, lo) : lo;
            slab.z_high = slab.upper ? hi : std::fmax(cz, hi);
            slab.regions = leaflet.regions;
            slab.rect = rect;
            slab.basis = basis;
            slab.periodic_x = axes[0];
            slab.periodic_y = axes[1];
            slab.boundary = boundary;
            slab.lookup = lookups[li];
            out.leaflets.push_back(std::move(slab));
        }
    }
    return out;
}

namespace {

// Whether the leaflet holds lipids above (x, y): inside its membrane's rectangle (periodic images
// included), its patches and its protein boundary, outside its holes. A skewed periodic membrane
// repeats with its parallelogram, which a box-shaped zone overhangs: a point outside it is taken
// to its image inside.
bool slab_holds_lipids(const LeafletSlab& slab, Point q) {
    if (slab.periodic_x && slab.periodic_y && slab.basis) {
        const LayoutBasis& b = *slab.basis;
        const float det = b.a.x * b.b.y - b.a.y * b.b.x;
        const float dx = q.x - b.origin.x, dy = q.y - b.origin.y;
        const float u = (dx * b.b.y - dy * b.b.x) / det, v = (dy * b.a.x - dx * b.a.y) / det;
        const float su = std::floor(u), sv = std::floor(v);
        if (std::isfinite(su) && std::isfinite(sv)) q = {q.x - su * b.a.x - sv * b.b.x, q.y - su * b.a.y - sv * b.b.y};
    }
    return point_inside_layout_domain(LayoutPoint{q.x, q.y, 0.0f}, slab.rect, slab.periodic_x, slab.periodic_y, slab.basis) &&
           slab.lookup->allows(q) &&
           (!slab.boundary || contains_point_with_margin(*slab.boundary, q, 0.0f));
}

// Whether a leaflet of the dry void leaves (x, y) or one of its images without lipids: a hole, or
// the outside of its patches.
bool dry_void_at(const DryVoid& v, Point q) {
    for (const auto& leaflet : v.leaflets)
        if (!leaflet->allows(q)) return true;
    return false;
}

// The heights of the slab widened by the margin on its head-group side.
std::pair<float, float> slab_heights(const LeafletSlab& slab, float margin) {
    const float m = margin > 0.0f ? margin : 0.0f;  // NaN counts as 0
    return {slab.z_low - (slab.upper ? 0.0f : m), slab.z_high + (slab.upper ? m : 0.0f)};
}

// The shifts that bring a point onto itself and, with a periodic z, its images one period below
// and above.
struct ImageShifts {
    std::array<Triple, 3> at{};
    std::size_t count = 1;
    const Triple* begin() const { return at.data(); }
    const Triple* end() const { return at.data() + count; }
    std::size_t size() const { return count; }
    const Triple& operator[](std::size_t i) const { return at[i]; }
};

ImageShifts slab_image_shifts(const MembraneSlabs& slabs) {
    ImageShifts out;
    if (slabs.period_z)
        for (const float f : {-1.0f, 1.0f})
            out.at[out.count++] = {f * (*slabs.period_z)[0], f * (*slabs.period_z)[1], f * (*slabs.period_z)[2]};
    return out;
}

}  // namespace

bool candidate_in_unsolvated_membrane_void(const MembraneSlabs& slabs, const Triple& c) {
    if (slabs.voids.empty()) return false;
    for (const Triple& s : slab_image_shifts(slabs)) {
        const Triple p{c[0] + s[0], c[1] + s[1], c[2] + s[2]};
        for (const DryVoid& v : slabs.voids)
            if (v.z_low <= p[2] && p[2] <= v.z_high && dry_void_at(v, Point{p[0], p[1]})) return true;
    }
    return false;
}

bool candidate_in_membrane_slab(const MembraneSlabs& slabs, const Triple& c, float margin) {
    const ImageShifts shifts = slab_image_shifts(slabs);
    for (const LeafletSlab& slab : slabs.leaflets) {
        const auto [lo, hi] = slab_heights(slab, margin);
        for (const Triple& s : shifts) {
            const Triple p{c[0] + s[0], c[1] + s[1], c[2] + s[2]};
            if (lo <= p[2] && p[2] <= hi && slab_holds_lipids(slab, Point{p[0], p[1]})) return true;
        }
    }
    return false;
}

namespace {

// A solvent zone as a convex body: the box about its centre, or the cell's vectors about it.
struct ZoneBody {
    Triple centre{};
    Triple size{};                    // box zones
    std::optional<CellVectors> cell;  // cell zones
    Triple inv[3]{};                  // fractional rows of the cell
    Triple corner{};

    ZoneBody(const BuildSystem& system, const SolventPolicy& policy) {
        centre = policy.center_angstrom.value_or(Triple{0.0f, 0.0f, 0.0f});
        if (policy.box_size_angstrom) {
            size = *policy.box_size_angstrom;
            return;
        }
        cell = distance_box_vectors(system);
        if (cell) {
            const auto& [a, b, c] = *cell;
            const Triple rows[3] = {quor_core::cross(b, c), quor_core::cross(c, a), quor_core::cross(a, b)};
            const float det = quor_core::dot(a, rows[0]);
            if (!(std::fabs(det) > 1e-8f)) {
                cell.reset();
            } else {
                for (int k = 0; k < 3; ++k)
                    for (int q = 0; q < 3; ++q) inv[k][q] = rows[k][q] / det;
                for (int q = 0; q < 3; ++q) corner[q] = centre[q] - (a[q] + b[q] + c[q]) / 2.0f;
                return;
            }
        }
        size = placement_box_size_angstrom(system);
    }

    double volume_angstrom3() const {
        if (cell) {
            const auto& [a, b, c] = *cell;
            return std::fabs(static_cast<double>(quor_core::dot(a, quor_core::cross(b, c))));
        }
        return static_cast<double>(size[0]) * size[1] * size[2];
    }

    // The zone's extent in x and y.
    std::array<std::pair<double, double>, 2> plane_bounds() const {
        std::array<std::pair<double, double>, 2> out{};
        if (!cell) {
            for (int k = 0; k < 2; ++k) out[k] = {centre[k] - size[k] / 2.0, centre[k] + size[k] / 2.0};
            return out;
        }
        const auto& [a, b, c] = *cell;
        for (int k = 0; k < 2; ++k) {
            double lo = corner[k], hi = corner[k];
            for (int m = 1; m < 8; ++m) {
                const double v = corner[k] + ((m & 1) ? a[k] : 0.0f) + ((m & 2) ? b[k] : 0.0f) + ((m & 4) ? c[k] : 0.0f);
                lo = std::fmin(lo, v);
                hi = std::fmax(hi, v);
            }
            out[k] = {lo, hi};
        }
        return out;
    }

    // The heights of the zone above (x, y); empty (low above high) when the column misses it.
    std::pair<double, double> column(double x, double y) const {
        if (!cell) {
            if (!(std::fabs(x - centre[0]) <= size[0] / 2.0 && std::fabs(y - centre[1]) <= size[1] / 2.0)) return {1.0, 0.0};
            return {centre[2] - size[2] / 2.0, centre[2] + size[2] / 2.0};
        }
        // Each fractional coordinate is linear in z along the column; all three lie in [0, 1].
        double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 3; ++k) {
            const double base = inv[k][0] * (x - corner[0]) + inv[k][1] * (y - corner[1]) - inv[k][2] * static_cast<double>(corner[2]);
            const double slope = inv[k][2];
            if (slope == 0.0) {
                if (!(base >= 0.0 && base <= 1.0)) return {1.0, 0.0};
                continue;
            }
            double z0 = (0.0 - base) / slope, z1 = (1.0 - base) / slope;
            if (z0 > z1) std::swap(z0, z1);
            lo = std::fmax(lo, z0);
            hi = std::fmin(hi, z1);
        }
        return {lo, hi};
    }
};

// Columns of the sampled plane: at most this many, at most 1 A apart.
constexpr double kMaxMembraneColumns = 200000.0;

}  // namespace

double membrane_excluded_volume_nm3(const BuildRequest& request, const MembraneSlabs& slabs, const SolventPolicy& policy) {
    if (slabs.leaflets.empty() && slabs.voids.empty()) return 0.0;
    const ZoneBody zone(request.system, policy);
    const auto bounds = zone.plane_bounds();
    const double width = bounds[0].second - bounds[0].first, depth = bounds[1].second - bounds[1].first;
    if (!(width > 0.0 && depth > 0.0) || !std::isfinite(width * depth)) return 0.0;
    double step = std::fmax(1.0, std::sqrt(width * depth / kMaxMembraneColumns));
    const auto nx = static_cast<std::uint64_t>(std::fmax(1.0, std::ceil(width / step)));
    const auto ny = static_cast<std::uint64_t>(std::fmax(1.0, std::ceil(depth / step)));
    const double dx = width / static_cast<double>(nx), dy = depth / static_cast<double>(ny);

    const ImageShifts shifts = slab_image_shifts(slabs);
    std::vector<std::pair<float, float>> heights;
    for (const LeafletSlab& slab : slabs.leaflets) heights.push_back(slab_heights(slab, policy.excluded_bead_radius_angstrom));
    std::vector<std::pair<double, double>> spans;
    double excluded = 0.0;
    for (std::uint64_t i = 0; i < nx; ++i) {
        const double x = bounds[0].first + (static_cast<double>(i) + 0.5) * dx;
        for (std::uint64_t j = 0; j < ny; ++j) {
            const double y = bounds[1].first + (static_cast<double>(j) + 0.5) * dy;
            const auto [zlo, zhi] = zone.column(x, y);
            if (!(zhi > zlo)) continue;
            spans.clear();
            // A point (x, y, z) lies in a slab when its image shifted by s does, so the column
            // loses the slab's heights less the shift's z wherever the shifted column holds lipids.
            for (std::size_t l = 0; l < slabs.leaflets.size(); ++l) {
                bool held = false;
                for (std::size_t k = 0; k < shifts.size(); ++k) {
                    const Triple& s = shifts[k];
                    if (k == 0 || s[0] != 0.0f || s[1] != 0.0f)
                        held = slab_holds_lipids(slabs.leaflets[l],
                                                 Point{static_cast<float>(x + s[0]), static_cast<float>(y + s[1])});
                    if (held) spans.emplace_back(heights[l].first - static_cast<double>(s[2]), heights[l].second - static_cast<double>(s[2]));
                }
            }
            for (const DryVoid& v : slabs.voids)
                for (const Triple& s : shifts)
                    if (dry_void_at(v, Point{static_cast<float>(x + s[0]), static_cast<float>(y + s[1])}))
                        spans.emplace_back(v.z_low - static_cast<double>(s[2]), v.z_high - static_cast<double>(s[2]));
            if (spans.empty()) continue;
            std::sort(spans.begin(), spans.end());
            double covered = 0.0, run_lo = 0.0, run_hi = 0.0;
            bool open = false;
            for (const auto& [lo0, hi0] : spans) {
                const double lo = std::fmax(lo0, zlo), hi = std::fmin(hi0, zhi);
                if (!(hi > lo)) continue;
                if (open && lo <= run_hi) {
                    run_hi = std::fmax(run_hi, hi);
                    continue;
                }
                if (open) covered += run_hi - run_lo;
                run_lo = lo;
                run_hi = hi;
                open = true;
            }
            if (open) covered += run_hi - run_lo;
            excluded += covered;
        }
    }
    return excluded * dx * dy * 0.001;
}

double solvent_zone_volume_nm3(const BuildSystem& system, const SolventPolicy& policy) {
    return ZoneBody(system, policy).volume_angstrom3() * 0.001;
}

bool outside_membranes(const MembraneSlabs& slabs, const SolventPolicy& policy,
                       const Triple& candidate) {
    return !candidate_in_unsolvated_membrane_void(slabs, candidate) &&
           !candidate_in_membrane_slab(slabs, candidate, policy.excluded_bead_radius_angstrom);
}

bool solvent_candidate_allowed(const BuildRequest& request, const MembraneSlabs& slabs, const SolventPolicy& policy,
                               const Triple& candidate) {
    return point_inside_solvent_zone(candidate, request.system, policy) && outside_membranes(slabs, policy, candidate);
}

namespace {

// Lattice points of spacing d in the zone, one set per offset: the box's points half a spacing
// in from its faces, or the cell's (see cell_center_candidates); plane by plane, x fastest.
// `dims` receives the points per axis, `steps` the step between neighbours along each.
std::vector<Triple> zone_lattice(const BuildRequest& request, const SolventPolicy& policy, const std::vector<Triple>& offsets,
                                 float d, std::array<std::uint64_t, 3>& dims, std::array<Triple, 3>& steps) {
    std::vector<Triple> raw;
    dims = {0, 0, 0};
    steps = {Triple{d, 0, 0}, Triple{0, d, 0}, Triple{0, 0, d}};
    const Triple centre = policy_centre(policy);
    const auto cell = policy.box_size_angstrom ? std::nullopt : distance_box_vectors(request.system);
    if (cell) {
        raw = cell_center_candidates(centre, *cell, offsets, 0.5f * d, d);
        if (const auto m = fractional_margin_for_radius(*cell, 0.5f * d))
            for (int k = 0; k < 3; ++k) {
                const Triple& v = (*cell)[k];
                dims[k] = placement_saturating_floor_count(quor_core::norm(v) / d);
                const float f = dims[k] ? (1.0f - 2.0f * (*m)[k]) / static_cast<float>(dims[k]) : 0.0f;
                steps[k] = Triple{v[0] * f, v[1] * f, v[2] * f};
            }
        return raw;
    }
    const Triple size = policy.box_size_angstrom.value_or(placement_box_size_angstrom(request.system));
    std::uint64_t* n = dims.data();
    Triple start{}, end{};
    for (int k = 0; k < 3; ++k) {
        n[k] = placement_saturating_floor_count(size[k] / d);
        start[k] = centre[k] - size[k] / 2.0f + d / 2.0f;
        end[k] = size[k] / 2.0f + centre[k] - d / 2.0f;
    }
    if (n[0] && n[1] && n[2]) {
        for (const Triple& o : offsets)
            for (std::uint64_t kz = 0; kz < n[2]; ++kz) {
                const float z = static_cast<float>(kz) * d + start[2] + o[2] * d;
                if (z > end[2]) continue;
                for (std::uint64_t ky = 0; ky < n[1]; ++ky) {
                    const float y = static_cast<float>(ky) * d + start[1] + o[1] * d;
                    if (y > end[1]) continue;
                    for (std::uint64_t kx = 0; kx < n[0]; ++kx) {
                        const float x = static_cast<float>(kx) * d + start[0] + o[0] * d;
                        if (x > end[0]) continue;
                        raw.push_back({x, y, z});
                    }
                }
            }
    }
    return raw;
}

// Indices of the points clear of the beads and outside the membranes.
std::vector<std::size_t> cleared_points(const BuildRequest& request, const MembraneSlabs& slabs,
                                        const std::vector<EmittedBead>& beads, const SolventPolicy& policy,
                                        const std::vector<Triple>& raw) {
    const SystemDistance distance(request.system);
    const float R = policy.excluded_bead_radius_angstrom + policy.exclusion_buffer_angstrom;
    const Clearance clear(beads, R, distance);
    std::vector<std::size_t> out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (outside_membranes(slabs, policy, raw[i]) && !clear.clashes(raw[i])) out.push_back(i);
    return out;
}

}  // namespace

std::vector<Triple> solvent_candidates(const BuildRequest& request, const MembraneSlabs& slabs,
                                       const std::vector<EmittedBead>& beads, const SolventPolicy& policy,
                                       const std::vector<Triple>& offsets, float d) {
    std::array<std::uint64_t, 3> dims{};
    std::array<Triple, 3> steps{};
    const std::vector<Triple> raw = zone_lattice(request, policy, offsets, d, dims, steps);
    std::vector<Triple> out;
    for (const std::size_t i : cleared_points(request, slabs, beads, policy, raw)) out.push_back(raw[i]);
    return out;
}

namespace {

// The beads that lie inside the membranes (in a slab or a dry void): the lipids.
std::vector<EmittedBead> membrane_beads(const MembraneSlabs& slabs, const SolventPolicy& policy,
                                        const std::vector<EmittedBead>& beads) {
    std::vector<EmittedBead> out;
    for (const auto& b : beads)
        if (!outside_membranes(slabs, policy, b.position_angstrom)) out.push_back(b);
    return out;
}

}  // namespace

namespace {

// What became of a point of the first lattice: outside the room (in a slab, a dry void), kept,
// or dropped for a bead too close: a membrane's bead (inside its slab), or another.
enum class LatticeState : std::uint8_t { closed, kept, near_membrane, near_other };

std::vector<LatticeState> lattice_states(const BuildRequest& request, const MembraneSlabs& slabs,
                                         const std::vector<EmittedBead>& beads, const SolventPolicy& policy,
                                         const std::vector<Triple>& raw) {
    const SystemDistance distance(request.system);
    const float R = policy.excluded_bead_radius_angstrom + policy.exclusion_buffer_angstrom;
    const Clearance all(beads, R, distance), membranes(membrane_beads(slabs, policy, beads), R, distance);
    std::vector<LatticeState> out(raw.size(), LatticeState::closed);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!outside_membranes(slabs, policy, raw[i])) continue;
        if (!all.clashes(raw[i])) out[i] = LatticeState::kept;
        else out[i] = membranes.clashes(raw[i]) ? LatticeState::near_membrane : LatticeState::near_other;
    }
    return out;
}

// The share of the solvent's room that a point of the first lattice stands for: one for a point
// with lattice points in the room all round. Along each lattice step the point owns half the way
// to its neighbour when that neighbour lies in the room (kept, or dropped for a bead too close),
// and the whole way to the room's edge (a slab's face, a hole's rim, the zone's face) when it does
// not or when there is none. The product over the three steps. Unweighted, the lattice cuts the
// room in whole planes and columns and stops short of the zone's faces, so a pore, the column
// above it and the open water would get more or fewer points than their volumes.
std::vector<double> lattice_room_weights(const BuildRequest& request, const MembraneSlabs& slabs,
                                         const SolventPolicy& policy, const std::vector<Triple>& raw,
                                         const std::vector<LatticeState>& states, const std::vector<std::size_t>& points,
                                         const std::array<std::uint64_t, 3>& dims, const std::array<Triple, 3>& steps,
                                         std::vector<std::array<float, 6>>* reaches = nullptr) {
    const auto open = [&](const Triple& p) { return solvent_candidate_allowed(request, slabs, policy, p); };
    const auto at = [](const Triple& p, const Triple& s, float t) {
        return Triple{p[0] + t * s[0], p[1] + t * s[1], p[2] + t * s[2]};
    };
    // The room's edge along s, looked for up to `limit` steps.
    const auto edge = [&](const Triple& p, const Triple& s, float limit) {
        float lo = 0.0f, hi = 0.0f;
        for (float t = 0.25f; t <= limit + 1e-3f; t += 0.25f) {
            if (!open(at(p, s, t))) {
                hi = t;
                break;
            }
            lo = t;
        }
        if (!(hi > 0.0f)) return static_cast<double>(lo);
        for (int i = 0; i < 10; ++i) {
            const float mid = 0.5f * (lo + hi);
            (open(at(p, s, mid)) ? lo : hi) = mid;
        }
        return static_cast<double>(0.5f * (lo + hi));
    };
    const std::uint64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    std::vector<double> out(points.size(), 1.0);
    if (reaches) reaches->assign(points.size(), {});
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::size_t r = points[i];
        const Triple& p = raw[r];
        const std::uint64_t index[3] = {r % dims[0], r / dims[0] % dims[1], r / dims[0] / dims[1]};
        double w = 1.0;
        for (int k = 0; k < 3; ++k) {
            double span = 0.0;
            for (const int dir : {1, -1}) {
                const Triple s = dir > 0 ? steps[k] : Triple{-steps[k][0], -steps[k][1], -steps[k][2]};
                const bool exists = dir > 0 ? index[k] + 1 < dims[k] : index[k] >= 1;
                double reach = 0.5;
                if (!exists) reach = edge(p, s, 4.0f);
                else if (states[dir > 0 ? r + stride[k] : r - stride[k]] == LatticeState::closed) reach = edge(p, s, 1.0f);
                if (reaches) (*reaches)[i][2 * k + (dir > 0 ? 1 : 0)] = static_cast<float>(dir * reach);
                span += reach;
            }
            w *= span;
        }
        out[i] = std::fmax(w, 1e-3);
    }
    return out;
}

// Orders the points so that the first `target` of them are a sample in which each point is
// included about in proportion to its weight (Pareto order sampling: each point's key is the odds
// of a uniform draw over the odds of its inclusion share; smallest keys first).
std::vector<std::size_t> weighted_sample_order(std::vector<Triple>& points, const std::vector<double>& weights,
                                               std::uint64_t target, std::uint64_t seed) {
    const std::size_t n = points.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (n < 2) return order;
    double total = 0.0;
    for (const double w : weights) total += w;
    const double share = std::clamp(static_cast<double>(target), 1.0, static_cast<double>(n)) / total;
    SeededStream stream(seed);
    std::vector<std::pair<double, std::size_t>> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double lambda = std::clamp(share * weights[i], 1e-12, 1.0 - 1e-9);
        const double u = stream.unit();
        keys[i] = {u / (1.0 - u) * ((1.0 - lambda) / lambda), i};
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Triple> ordered;
    ordered.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        ordered.push_back(points[keys[i].second]);
        order[i] = keys[i].second;
    }
    points = std::move(ordered);
    return order;
}

// Moves each of the first `count` queue positions to a point drawn evenly in the room its lattice
// point stands for, so that the water fills its room at one density rather than in the lattice's
// planes, whose place against the head groups and the box faces changes with the box height. A
// drawn point must lie in the room, clear of the beads and at least a lattice spacing from the
// positions taken before it. After eight draws that miss, the lattice point itself is taken when it
// keeps that spacing too; otherwise the position goes to the end of the queue and the next one is
// tried, so the positions taken keep the spacing of the lattice between each other.
void spread_in_rooms(std::vector<Triple>& positions, const std::vector<std::size_t>& order, std::uint64_t count,
                     const SolventLattice& lattice, const BuildRequest& request, const MembraneSlabs& slabs,
                     const std::vector<EmittedBead>& beads, const SolventPolicy& policy, std::uint64_t seed) {
    const SystemDistance distance(request.system);
    const float R = policy.excluded_bead_radius_angstrom + policy.exclusion_buffer_angstrom;
    const Clearance clear(beads, R, distance);
    Clearance taken({}, policy.grid_spacing_angstrom, distance);
    SeededStream stream(seed);
    std::vector<Triple> front, back;
    std::size_t i = 0;
    for (; i < positions.size() && front.size() < count; ++i) {
        const Triple& p = positions[i];
        const auto& reach = lattice.kept_reach[order[i]];
        std::optional<Triple> chosen;
        for (int attempt = 0; attempt < 8 && !chosen; ++attempt) {
            Triple c = p;
            for (int k = 0; k < 3; ++k) {
                const float t = reach[2 * k] + (reach[2 * k + 1] - reach[2 * k]) * static_cast<float>(stream.unit());
                for (int q = 0; q < 3; ++q) c[q] += t * lattice.steps[k][q];
            }
            if (solvent_candidate_allowed(request, slabs, policy, c) && !clear.clashes(c) && !taken.clashes(c)) chosen = c;
        }
        if (!chosen && !taken.clashes(p)) chosen = p;
        if (!chosen) {
            back.push_back(p);
            continue;
        }
        taken.accept(*chosen);
        front.push_back(*chosen);
    }
    front.insert(front.end(), positions.begin() + static_cast<std::ptrdiff_t>(i), positions.end());
    front.insert(front.end(), back.begin(), back.end());
    positions = std::move(front);
}

}  // namespace

SolventLattice solvent_lattice(const BuildRequest& request, const MembraneSlabs& slabs, const std::vector<EmittedBead>& beads,
                               const SolventPolicy& policy) {
    SolventLattice out;
    std::array<std::uint64_t, 3> dims{};
    std::array<Triple, 3> steps{};
    const std::vector<Triple> raw =
        zone_lattice(request, policy, {Triple{0.0f, 0.0f, 0.0f}}, policy.grid_spacing_angstrom, dims, steps);
    const std::vector<LatticeState> states = lattice_states(request, slabs, beads, policy, raw);
    std::vector<std::size_t> kept, blocked;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (states[i] == LatticeState::kept) kept.push_back(i);
        if (states[i] == LatticeState::near_membrane) blocked.push_back(i);
    }
    for (const std::size_t i : kept) out.kept.push_back(raw[i]);
    out.weighted = raw.size() == dims[0] * dims[1] * dims[2] && !raw.empty();
    if (!out.weighted) return out;
    out.kept_room = lattice_room_weights(request, slabs, policy, raw, states, kept, dims, steps, &out.kept_reach);
    out.steps = steps;
    const auto& [a, b, c] = steps;
    const double cell = std::fabs(static_cast<double>(quor_core::dot(a, quor_core::cross(b, c))));
    double room = 0.0;
    for (const double w : lattice_room_weights(request, slabs, policy, raw, states, blocked, dims, steps)) room += w;
    out.membrane_clearance_volume_nm3 = room * cell * 1e-3;
    return out;
}

SolventQueue build_solvent_queue(const BuildRequest& request, const MembraneSlabs& slabs,
                                 const std::vector<EmittedBead>& beads, const SolventPolicy& policy,
                                 std::uint64_t target, const SolventLattice* lattice) {
    SolventQueue q;
    const PlacementOptions& placement = request.system.placement;
    const float spacing = policy.grid_spacing_angstrom;
    q.min_grid_spacing_angstrom = spacing;
    const float R = policy.excluded_bead_radius_angstrom + policy.exclusion_buffer_angstrom;
    const SystemDistance distance(request.system);
    const bool seeded = randomised(placement);
    // The lattice comes out plane by plane from the bottom of the zone; the queue is put in a
    // seeded weighted order in every mode so that any count spreads over the whole zone, each
    // region holding its volume's share.
    const std::uint64_t queue_seed = order_seed(placement.mode, placement.random_seed);
    const std::uint64_t bead_count = beads.size();

    if (placement.mode == "seeded" && placement.candidate_source == "random") {
        if (!placement.random_seed) throw std::logic_error("validated seeded random candidate source");
        if (target == 0) return q;
        Clearance clear(beads, R, distance);
        SeededStream stream(*placement.random_seed, "solvent_random_candidates", "candidate_queue", bead_count);
        const std::uint64_t limit = std::min<std::uint64_t>(std::max<std::uint64_t>(target > 500000 / 512 ? 500000 : target * 512, 4096), 500000);
        const auto cell = policy.box_size_angstrom ? std::nullopt : distance_box_vectors(request.system);
        const Triple centre = policy_centre(policy);
        const Triple size = policy.box_size_angstrom.value_or(placement_box_size_angstrom(request.system));
        for (std::uint64_t a = 0; a < limit && clear.accepted.size() < target; ++a) {
            Triple p{};
            if (cell) {
                p = random_cell_center(centre, *cell, stream, 0.0f);
            } else {
                for (int k = 0; k < 3; ++k) p[k] = (static_cast<float>(stream.unit()) - 0.5f) * size[k] + centre[k];
            }
            if (solvent_candidate_allowed(request, slabs, policy, p) && !clear.clashes(p)) clear.accept(p);
        }
        if (clear.accepted.size() == target) {
            q.positions = std::move(clear.accepted);
            q.initial_candidate_count = target;
            return q;
        }
    }

    {
        const SolventLattice own = lattice ? SolventLattice{} : solvent_lattice(request, slabs, beads, policy);
        const SolventLattice& first = lattice ? *lattice : own;
        q.positions = first.kept;
        if (q.positions.size() >= 2 && first.weighted) {
            const auto order = weighted_sample_order(q.positions, first.kept_room, target,
                                                     stream_seed(queue_seed, "solvent", "candidate_queue", bead_count));
            spread_in_rooms(q.positions, order, target, first, request, slabs, beads, policy,
                            stream_seed(queue_seed, "solvent_spread", "candidate_queue", bead_count));
        }
        else if (q.positions.size() >= 2)
            chained_shuffle(q.positions, stream_seed(queue_seed, "solvent", "candidate_queue", bead_count));
    }
    q.initial_candidate_count = q.positions.size();

    float d = spacing;
    for (std::uint64_t pass = 1; pass <= 8 && q.positions.size() < target; ++pass) {
        d *= 0.85f;
        q.min_grid_spacing_angstrom = fmin_num(q.min_grid_spacing_angstrom, d);
        ++q.squeeze_pass_count;
        Clearance clear(beads, R, distance);
        clear.accept_all(q.positions);
        std::vector<Triple> fresh = solvent_candidates(request, slabs, beads, policy, kSqueezeOffsets, d);
        if (fresh.size() >= 2)
            chained_shuffle(fresh, stream_seed(queue_seed, "solvent_squeeze", "candidate_queue", pass));
        for (const Triple& c : fresh) {
            if (clear.clashes(c)) continue;
            clear.accept(c);
            q.positions.push_back(c);
            ++q.squeezed_candidate_count;
        }
    }

    if (seeded && !q.positions.empty() && q.positions.size() < target) {
        Clearance clear(beads, R, distance);
        clear.accept_all(q.positions);
        const std::vector<Triple> anchors = q.positions;
        SeededStream stream(*placement.random_seed, "solvent_kick", "candidate_retry", bead_count);
        const std::uint64_t missing = target - q.positions.size();
        const std::uint64_t limit =
            std::min<std::uint64_t>(std::max<std::uint64_t>(missing > 200000 / 64 ? 200000 : missing * 64,
                                                            anchors.size() > 200000 / 8 ? 200000 : anchors.size() * 8),
                                    200000);
        for (std::uint64_t a = 0; a < limit && q.positions.size() < target; ++a) {
            ++q.kick_attempt_count;
            const Triple& anchor = anchors[stream.next() % anchors.size()];
            const float r = (static_cast<float>(stream.unit()) * 0.6f + 0.2f) * spacing;
            const float phi = static_cast<float>(stream.unit()) * (2.0f * quor_core::kPi<float>);
            const float c = 2.0f * static_cast<float>(stream.unit()) - 1.0f;
            const float s = std::sqrt(std::fmax(1.0f - c * c, 0.0f)) * r;
            const Triple p{anchor[0] + s * std::cos(phi), anchor[1] + s * std::sin(phi), anchor[2] + c * r};
            if (!solvent_candidate_allowed(request, slabs, policy, p) || clear.clashes(p)) continue;
            clear.accept(p);
            q.positions.push_back(p);
            ++q.kicked_inserted_count;
        }
    }
    return q;
}

}  // namespace vorn_membrane
