// Lipid counts of a leaflet and the resolution of its composition entries.

#include "vorn_membrane/layout/lipid_counts.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "vorn_membrane/layout/leaflet.hpp"
#include "vorn_membrane/layout/lipids.hpp"
#include "vorn_membrane/geometry/math3d.hpp"
#include "vorn_common/charge.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Every comparison is written so that NaN and negative values fall into the first branch and give
// 0. The literal rounds to 2^64 as a float, so whatever passes the second test fits in 64 bits;
// casting a larger float would be undefined behaviour.
std::uint64_t lipid_counts_saturating_count(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// The shortest text that reads back as the same 32-bit value (1.0 as 1).
std::string shortest(float v) {
    char buf[32];
    // to_chars writes no terminating null, so the string is built from the end pointer it returns.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

}  // namespace

// Rounds area over area per lipid to the nearest whole number, halves upward: 100 at 60 per lipid
// is 1.67, plus 0.5 is 2.17, so 2 lipids. A negative or NaN area counts as 0. The divisor must be
// positive, which resolve_leaflet_lipid_counts checks before calling.
std::uint64_t area_lipid_total(float available_area_angstrom2, float apl_angstrom2) {
    const float area = available_area_angstrom2 > 0.0f ? available_area_angstrom2 : 0.0f;
    return lipid_counts_saturating_count(std::floor(area / apl_angstrom2 + 0.5f));
}

// Returns one count per composition entry, in the same order. Entries with an explicit count keep
// it unchanged; the others, gathered in open, share what is left of the total.
std::vector<std::uint64_t> distribute_lipid_counts(const std::vector<LipidComponent>& composition, std::uint64_t total) {
    std::vector<std::uint64_t> counts(composition.size(), 0);
    std::uint64_t explicit_sum = 0;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < composition.size(); ++i) {
        if (composition[i].count) {
            counts[i] = *composition[i].count;
            explicit_sum += *composition[i].count;
        } else {
            open.push_back(i);
        }
    }
    // The total is raised to at least the number of entries, so a total of 0 with three entries
    // that have neither count nor fraction still gives 1, 1, 1.
    const std::uint64_t target = std::max<std::uint64_t>(total, composition.size());
    // The test comes before the subtraction because these are unsigned: explicit counts above the
    // target would otherwise wrap round to a huge remainder.
    const std::uint64_t remainder = target > explicit_sum ? target - explicit_sum : 0;
    if (remainder == 0 || open.empty()) return counts;

    float all_fractions = 0.0f;
    // The fractions of entries with explicit counts are summed here too. The even split below
    // therefore applies only when no positive fraction sum exists anywhere; if only counted
    // entries carry fractions, the open ones stay at 0.
    for (const auto& c : composition) all_fractions += c.fraction.value_or(0.0f);
    if (!(all_fractions > 0.0f)) {
        const std::uint64_t q = remainder / open.size();
        const std::uint64_t r = remainder % open.size();
        // The first r entries take one lipid more, so 7 over three entries becomes 3, 2, 2.
        for (std::size_t j = 0; j < open.size(); ++j) counts[open[j]] = q + (j < r ? 1 : 0);
        return counts;
    }
    float open_fractions = 0.0f;
    for (const auto i : open) open_fractions += composition[i].fraction.value_or(0.0f);
    if (!(open_fractions > 0.0f)) return counts;
    const float r_f = static_cast<float>(remainder);
    std::uint64_t assigned = 0;
    for (const auto i : open) {
        // Each share is rounded down, and the fractions are normalised by the open entries alone,
        // so they need not add up to 1. Fractions 0.5, 0.3 and 0.2 of 7 give 3, 2 and 1, leaving
        // one lipid for the loop below.
        counts[i] = lipid_counts_saturating_count(std::floor(composition[i].fraction.value_or(0.0f) * r_f / open_fractions));
        assigned += counts[i];
    }
    // Hands out the lipids lost to rounding one at a time, each to the entry furthest below its
    // wanted fraction.
    while (assigned < remainder) {
        // At least 1, so that the key does not divide by zero when every share was rounded down to
        // 0.
        const float g = static_cast<float>(std::max<std::uint64_t>(assigned, 1));
        std::size_t best = open[0];
        float best_key = -std::numeric_limits<float>::infinity();
        bool have = false;
        for (const auto i : open) {
            // The key is the wanted fraction minus the share reached so far, on the same scale.
            // For 3, 2, 1 of 6 assigned, the keys are 0, -0.033 and 0.033, so the third entry gets
            // the last lipid and the result is 3, 2, 2. On a tie the earlier entry wins, which
            // keeps the result deterministic.
            const float key = composition[i].fraction.value_or(0.0f) - static_cast<float>(counts[i]) / (g / open_fractions);
            if (!have || key > best_key) {
                best = i;
                best_key = key;
                have = true;
            }
        }
        ++counts[best];
        ++assigned;
    }
    return counts;
}

// Beads given in the request come first, then those of the template for this force field, and last
// a single bead at the lipid's origin, so the result always has at least one bead.
std::vector<BuildBeadTemplate> normalized_lipid_beads(const LipidComponent& entry, const std::string& force_field) {
    if (!entry.beads.empty()) return entry.beads;
    if (const auto t = lookup_lipid_template(entry.lipid, force_field)) {
        std::vector<BuildBeadTemplate> beads;
        for (const auto& b : t->beads) beads.push_back({b.name, b.offset_angstrom, b.charge_e});
        return beads;
    }
    std::string name;
    for (const char c : entry.lipid) {
        // The fallback bead is named after the first five ASCII letters or digits of the lipid
        // name, in upper case: "my-lipid_2" becomes "MYLIP". A name with none of these gives "B".
        if (name.size() == 5) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return {{name.empty() ? "B" : name, {0.0f, 0.0f, 0.0f}, entry.charge_e.value_or(0.0f)}};
}

// Turns one composition entry into beads, charge and radius, and records where the charge came
// from. The template is looked up even when the request brings its own beads, because the template
// id and the default radius still depend on it.
std::variant<ResolvedLipid, std::string> resolve_lipid_entry(const LipidComponent& entry, const std::string& force_field,
                                                             std::optional<float> leaflet_apl_angstrom2, std::uint64_t count) {
    const auto tmpl = lookup_lipid_template(entry.lipid, force_field);
    ResolvedLipid out;
    out.name = entry.lipid;
    out.count = count;
    out.beads = normalized_lipid_beads(entry, force_field);
    if (out.beads.empty()) return "lipid " + entry.lipid + " resolved to zero beads; provide at least one bead";
    std::vector<float> charges;
    for (const auto& b : out.beads) charges.push_back(b.charge_e);
    const float sum = vorn_common::sum_bead_charges(charges);
    if (entry.charge_e) {
        const float q = *entry.charge_e;
        if (!std::isfinite(q)) return "lipid " + entry.lipid + " charge_e must be finite";
        if (!entry.beads.empty()) {
            // Explicit beads are never rescaled: a stated total must agree with their sum within
            // the tolerance, or the request is rejected.
            if (!vorn_common::charges_match(charges, q, 1e-5f))
                return "lipid " + entry.lipid + " charge_e (" + shortest(q) + ") does not match explicit bead charge sum (" +
                       shortest(sum) + ")";
        } else {
            // Without explicit beads the requested total wins: it is spread over the beads and
            // replaces the charges they took from the template.
            const auto spread = vorn_common::spread_total_charge(out.beads.size(), q);
            if (!spread) return "lipid " + entry.lipid + " charge_e could not be spread over beads";
            for (std::size_t i = 0; i < out.beads.size(); ++i) out.beads[i].charge_e = (*spread)[i];
        }
        out.net_charge_e = q;
        out.charge_source = "request_lipid.charge_e";
    } else if (!entry.beads.empty()) {
        out.net_charge_e = sum;
        out.charge_source = "request_lipid.beads.charge_e";
    } else if (tmpl) {
        out.net_charge_e = tmpl->net_charge_e;
        out.charge_source = "lipid_template.net_charge_e";
    } else {
        // No total was requested on this path, so the fallback bead carries a charge of 0.
        out.net_charge_e = sum;
        out.charge_source = "single_bead_fallback.charge_e";
    }
    out.template_id = tmpl ? std::string(tmpl->template_id) : "single_bead_fallback";
    // The requested radius wins over the template's. Failing both, it is 95 % of half the side of
    // a square holding one lipid: an area of 60 gives 7.75 * 0.5 * 0.95, about 3.68. The floor of
    // 1 also replaces the NaN that a negative area would produce, since fmax ignores NaN.
    if (entry.radius_angstrom) out.radius_angstrom = *entry.radius_angstrom;
    else if (tmpl) out.radius_angstrom = tmpl->radius_angstrom;
    else out.radius_angstrom = std::fmax(std::sqrt(leaflet_apl_angstrom2.value_or(60.0f)) * 0.5f * 0.95f, 1.0f);
    return out;
}

}  // namespace vorn_membrane

// ---- the leaflet's counts and resolved lipids -----------------------------------------------------

namespace vorn_membrane {

// Summed afresh from the beads, so it can be compared with net_charge_e, which may instead come
// from the request or the template.
float ResolvedLipid::bead_charge_sum_e() const {
    std::vector<float> charges;
    charges.reserve(beads.size());
    for (const auto& b : beads) charges.push_back(b.charge_e);
    return vorn_common::sum_bead_charges(charges);
}

ProteinBoundaryRequestInput protein_boundary_request_input(const ProteinBoundaryRequest& r) {
    ProteinBoundaryRequestInput in;
    in.geometry = r.geometry;
    in.radius_strategy = r.radius_strategy;
    in.radius_quantile = r.radius_quantile;
    if (r.center_angstrom) in.center_angstrom = Point{(*r.center_angstrom)[0], (*r.center_angstrom)[1]};
    in.radius_angstrom = r.radius_angstrom;
    in.alpha_radius_angstrom = r.alpha_radius_angstrom;
    in.buffer_angstrom = r.buffer_angstrom;
    in.protein = r.protein;
    in.bead_exclusion_radius_angstrom = r.bead_exclusion_radius_angstrom;
    return in;
}

// Three outcomes: an empty optional when the membrane asks for no boundary, the geometry, or an
// error message. Exceptions from the geometry code stop here and become that message.
std::variant<std::optional<ProteinBoundaryGeometry>, std::string> membrane_protein_boundary(
    const MembraneRequest& membrane, const LeafletProteins& proteins) {
    if (!membrane.protein_boundary) return std::optional<ProteinBoundaryGeometry>{};
    const ProteinBoundaryRequestInput in = protein_boundary_request_input(*membrane.protein_boundary);
    try {
        return protein_boundary_geometry(membrane.name, &in, proteins.proteins, proteins.rotate);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// The centre defaults to the origin and the size to the placement box. The result is filled in the
// order min x, max x, min y, max y: centre (10, 0) with size 100 by 80 gives -40, 60, -40, 40.
LayoutRect membrane_layout_rect(const BuildSystem& system, const MembraneRequest& membrane) {
    const auto centre = membrane.center_xy_angstrom.value_or(std::array<float, 2>{0.0f, 0.0f});
    std::array<float, 2> size{};
    if (membrane.size_xy_angstrom) {
        size = *membrane.size_xy_angstrom;
    } else {
        const Triple box = placement_box_size_angstrom(system);
        size = {box[0], box[1]};
    }
    return {centre[0] - size[0] / 2.0f, centre[0] + size[0] / 2.0f, centre[1] - size[1] / 2.0f,
            centre[1] + size[1] / 2.0f};
}

namespace {

// An empty list is an exact area of 0 under the caller's label. Several regions are measured as a
// union rather than summed, so that an overlap is not counted twice.
RegionAreaEstimate region_list_area(const std::vector<const LeafletRegion*>& regions, const LayoutRect& rect,
                                    const char* empty_method) {
    if (regions.empty()) return {empty_method, std::nullopt, 0.0f, true};
    if (regions.size() == 1) return region_area_estimate(*regions.front());
    return region_union_area_angstrom2(regions, rect);
}

}  // namespace

// Explicit counts take precedence: one non-zero count is enough to skip the area calculation, and
// with it the check on the area per lipid. Otherwise the free area of the leaflet sets the total.
// Counts that are all 0 also take the area path.
std::variant<LeafletLipids, std::string> resolve_leaflet_lipid_counts(const BuildRequest& request,
                                                                      const MembraneRequest& membrane,
                                                                      const LeafletRequest& leaflet,
                                                                      const LeafletProteins& proteins) {
    LeafletLipids out;
    std::uint64_t explicit_total = 0;
    for (const auto& c : leaflet.composition)
        if (c.count) explicit_total += *c.count;
    std::uint64_t total = explicit_total;
    if (explicit_total > 0) {
        out.area = {std::nullopt, "explicit_counts", true, std::nullopt};
    } else {
        const float apl = leaflet.apl_angstrom2.value_or(60.0f);
        if (!(apl > 0.0f)) return "leaflet " + leaflet.name + " apl_angstrom2 must be > 0";
        const LayoutRect rect = membrane_layout_rect(request.system, membrane);
        // A skewed periodic cell lays the lipids out over its in-plane parallelogram, not over
        // the bounding rectangle, so that parallelogram is the base area; for an axis-aligned
        // cell the two are the same.
        float rect_area = (rect.max_y - rect.min_y) * (rect.max_x - rect.min_x);
        const auto axes = pbc_axes(request.system.pbc);
        const auto basis = membrane_layout_basis(request.system, membrane, axes[0], axes[1]);
        if (basis && (basis->a.y != 0.0f || basis->b.x != 0.0f))
            rect_area = std::fabs(basis->a.x * basis->b.y - basis->a.y * basis->b.x);
        auto boundary = membrane_protein_boundary(membrane, proteins);
        if (auto* e = std::get_if<std::string>(&boundary)) return *e;
        std::optional<BoundaryArea> boundary_area;
        if (const auto& g = std::get<std::optional<ProteinBoundaryGeometry>>(boundary)) boundary_area = area_estimate(*g);
        std::vector<const LeafletRegion*> patches, holes;
        for (const auto& r : leaflet.regions) {
            if (r.role == "patch") patches.push_back(&r);
            if (r.role == "hole") holes.push_back(&r);
        }
        const RegionAreaEstimate patch = region_list_area(patches, rect, "base_layout_area");
        const RegionAreaEstimate hole = region_list_area(holes, rect, "no_region_holes");
        float available = rect_area;
        // A patch area of 0, which is also what an empty list gives, leaves the whole layout area
        // available.
        if (patch.area_angstrom2 > 0.0f) {
            const bool smaller = patch.area_angstrom2 < rect_area;
            // Patches can only narrow the area: one of 9000 in a layout of 6400 still gives 6400.
            available = std::isnan(patch.area_angstrom2) || std::isnan(rect_area) || smaller ? patch.area_angstrom2 : rect_area;
        }
        // The boundary encloses the lipids, so its area is an upper limit and not something to
        // subtract.
        if (boundary_area) available = fmin_num(available, boundary_area->area);
        float exclusion_area = 0.0f;
        for (const auto& z : leaflet.exclusions) exclusion_area += quor_core::kPi<float> * z.radius_angstrom * z.radius_angstrom;
        float footprint = 0.0f, boundary_exclusion = 0.0f;
        try {
            std::optional<ProteinBoundaryRequestInput> in;
            if (membrane.protein_boundary) in = protein_boundary_request_input(*membrane.protein_boundary);
            // Points into the optional above, which must therefore outlive both calls; it is null
            // when the membrane has no protein boundary.
            const ProteinBoundaryRequestInput* req = in ? &*in : nullptr;
            footprint = protein_footprint_area_for_leaflet(req, membrane.center_z_angstrom, leaflet.side, leaflet.regions,
                                                           proteins.proteins, proteins.rotate);
            boundary_exclusion = boundary_protein_exclusion_area_for_leaflet(
                rect, membrane.name, req, membrane.center_z_angstrom, leaflet.side, proteins.proteins, proteins.rotate);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        available = available - exclusion_area;
        available = available - hole.area_angstrom2;
        available = available - footprint;
        available = available - boundary_exclusion;
        std::string method;
        // The label names the regions first; the boundary appears in it only when there are
        // neither patches nor holes, though it limits the area in every case.
        if (patches.empty() && holes.empty()) method = boundary_area ? "protein_boundary_area" : "base_layout_area";
        else if (patches.empty()) method = "hole:" + hole.method;
        else if (holes.empty()) method = "patch:" + patch.method;
        else method = "patch:" + patch.method + ";hole:" + hole.method;
        std::optional<float> bound;
        // The bounds of patches and holes add up, since both errors can push the available area
        // the same way. A missing bound counts as 0 beside a present one.
        if (patch.error_bound_angstrom2 || hole.error_bound_angstrom2)
            bound = patch.error_bound_angstrom2.value_or(0.0f) + hole.error_bound_angstrom2.value_or(0.0f);
        const bool exact = patch.exact && hole.exact && (!boundary_area || boundary_area->exact) && (!bound || *bound == 0.0f);
        // Written as a negated test so that NaN becomes 0 as well as a negative remainder. The
        // total is then 0, which distribute_lipid_counts raises to the number of entries.
        if (!(available >= 0.0f)) available = 0.0f;
        out.area = {available, method, exact, bound};
        total = area_lipid_total(available, apl);
    }
    const std::vector<std::uint64_t> counts = distribute_lipid_counts(leaflet.composition, total);
    out.lipids.reserve(leaflet.composition.size());
    for (std::size_t i = 0; i < leaflet.composition.size(); ++i) {
        // Counts and composition are matched by index. Entries with a count of 0 are resolved too,
        // so a faulty entry fails the whole leaflet even if it would place no lipid.
        auto r = resolve_lipid_entry(leaflet.composition[i], request.system.force_field, leaflet.apl_angstrom2, counts[i]);
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        out.lipids.push_back(std::move(std::get<ResolvedLipid>(r)));
    }
    return out;
}

}  // namespace vorn_membrane
