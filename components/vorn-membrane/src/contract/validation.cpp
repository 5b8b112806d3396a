// Request validation of the membrane builder: one ordered list of rules, the first broken rule
// ends the check. Predicates follow the wording of the messages: "finite and > 0" refuses NaN,
// infinities and both zeros; "finite and >= 0" lets -0 pass.

#include "vorn_membrane/contract/validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "quor_core/ascii_text.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_membrane/geometry/math3d.hpp"
#include "vorn_membrane/layout/leaflet.hpp"
#include "vorn_membrane/layout/lipids.hpp"
#include "vorn_membrane/solvent/fill.hpp"
#include "vorn_membrane/solvent/solvents.hpp"

namespace vorn_membrane {

namespace {

using Msg = std::optional<std::string>;

// std::isfinite is overloaded, so its bare name cannot be handed to std::all_of. This wrapper
// picks the float version and gives all_finite below one plain function to pass.
bool finite(float v) { return std::isfinite(v); }
bool positive(float v) { return std::isfinite(v) && v > 0.0f; }
bool non_negative(float v) { return std::isfinite(v) && !(v < 0.0f); }
// Built on non_negative, so NaN and the infinities are gone before the upper bound is compared.
// Both ends belong to the interval: 0 and 1 pass.
bool unit_interval(float v) { return non_negative(v) && v <= 1.0f; }
template <std::size_t N>
bool all_finite(const std::array<float, N>& v) {
    return std::all_of(v.begin(), v.end(), finite);
}
template <std::size_t N>
bool all_positive(const std::array<float, N>& v) {
    return std::all_of(v.begin(), v.end(), positive);
}
// Trimming comes first, so a string of whitespace alone is as blank as an empty one. Besides the
// direct calls, the function serves as the predicate of std::none_of over lists of strings.
bool blank(std::string_view s) { return quor_core::trim_ascii(s).empty(); }

std::string whole(double v) {
    // snprintf writes at most 31 characters and the terminator, so a very large value is cut short
    // and cannot run past the buffer. "%.0f" rounds to a whole number: 39999.6 becomes "40000".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Indices are zero-based, as in the request's arrays. Callers join the pieces with dots into a
// full path such as "membranes[0].leaflets[1].composition[2]".
std::string indexed(std::string_view name, std::size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

// The message `{path}{suffix}` when `ok` is false.
Msg require(bool ok, const std::string& path, std::string_view suffix) {
    // The arguments are evaluated before the call, whatever `ok` turns out to be. A caller testing
    // an optional must therefore write `!x || positive(*x)` and rely on the short circuit; a
    // dereference in the path or the suffix would run on an unset value too.
    if (ok) return std::nullopt;
    return path + std::string(suffix);
}

// ---- ranges of the request's numbers beyond the contract's own rules. Each range is far wider
// than any real system needs and narrow enough that what follows from it stays finite and
// within the build's budgets.

std::string figure(double v) {
    // Seven significant digits hide the noise of a float widened to double: 0.1f prints as "0.1",
    // not as 0.1000000015. Numbers from ten million upward switch to the exponent form, such as
    // "1e+07".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);
    return buf;
}

// `{path} must be finite and between {lo} and {hi}` unless lo <= v <= hi.
// The bounds are compared as the single-precision numbers the request holds.
// A lattice shift as it is printed: cell vectors read from lengths and angles carry float noise
// in their zero components, which must not reach the message.
std::string shift_figure(double v) {
    // Rounds to four decimals, then replaces a zero of either sign by plain 0. For example
    // -0.00000437 * 1e4 is -0.0437, which rounds to -0; without the second line the message would
    // read "-0".
    const double r = std::round(v * 1e4) / 1e4;
    return figure(r == 0.0 ? 0.0 : r);
}

// The limits go through float because a float widened to double rarely equals the decimal limit. A
// request value of 0.1f widens to 0.10000000149, above the double 0.1, but equal to 0.1 narrowed
// to float, so a value exactly on the limit passes. NaN and the infinities fail at isfinite.
bool inside(double v, double lo, double hi) {
    return std::isfinite(v) && static_cast<double>(static_cast<float>(lo)) <= v && v <= static_cast<double>(static_cast<float>(hi));
}
Msg between(const std::string& path, double v, double lo, double hi) {
    if (inside(v, lo, hi)) return std::nullopt;
    // The limits are printed as they were passed in, not as the narrowed floats they were compared
    // as, so limits of 0 and 5 give "must be finite and between 0 and 5".
    return path + " must be finite and between " + figure(lo) + " and " + figure(hi);
}
template <std::size_t N>
Msg values_between(const std::string& path, const std::array<float, N>& v, double lo, double hi) {
    // The first value outside ends the loop, and the message names the array as a whole, not the
    // element.
    for (const float x : v)
        if (!inside(x, lo, hi))
            return path + " values must be finite and between " + figure(lo) + " and " + figure(hi);
    return std::nullopt;
}
// Zero lies inside this range. Where a length must be greater than zero, the contract's rule has
// refused zero earlier, and this check only adds the upper limit.
Msg length_range(const std::string& path, float v) { return between(path, v, 0.0, kMaxBoxLengthAngstrom); }
template <std::size_t N>
Msg lengths_range(const std::string& path, const std::array<float, N>& v) {
    return values_between(path, v, 0.0, kMaxBoxLengthAngstrom);
}
template <std::size_t N>
Msg coordinates_range(const std::string& path, const std::array<float, N>& v) {
    // The range is symmetric about zero, because coordinates and offsets may be negative while
    // lengths may not.
    return values_between(path, v, -kMaxBoxLengthAngstrom, kMaxBoxLengthAngstrom);
}
Msg charge_range(const std::string& path, float q) { return between(path, q, -kMaxChargeE, kMaxChargeE); }

// Evaluates a check once and, if it holds a message, returns it from the enclosing function, which
// must itself return Msg. The do-while form makes it one statement, so it can follow an unbraced
// if or for. A comma in the argument must stand inside parentheses, or the preprocessor splits it
// into two arguments.
#define VORN_CHECK(expr)                      \
    do {                                      \
        if (auto vorn_msg_ = (expr)) return vorn_msg_; \
    } while (false)

// The rules of the inserted-component validators, in the order the contract gives them.
Msg validate_inserted_component(std::string_view kind, std::size_t i, const InsertedComponent& c, const BuildRequest& request) {
    const std::string p = indexed(kind, i);
    VORN_CHECK(require(c.count != 0, p, ".count must be > 0"));
    VORN_CHECK(require(!c.coordinates || !blank(*c.coordinates), p, ".coordinates must not be empty"));
    VORN_CHECK(require(!c.format || !blank(*c.format), p, ".format must not be empty"));
    VORN_CHECK(require(!c.definition || !blank(*c.definition), p, ".definition must not be empty"));
    // These helpers take the kind and the index, not the finished prefix, because they build their
    // own paths, for example "proteins[0].beads[2]". The last of the four also needs the whole
    // request, since a random orientation depends on the placement mode of the system.
    VORN_CHECK(validate_inserted_component_topology_fields(kind, i, c));
    VORN_CHECK(validate_inserted_component_beads(kind, i, c));
    VORN_CHECK(validate_inserted_component_placement(kind, i, c));
    VORN_CHECK(validate_inserted_orientation_mode(kind, i, c, request));
    // The contract has footprint rules for proteins only. A footprint on a solute passes here
    // unread and meets its first check in validate_inserted_component_ranges.
    if (kind == "proteins" && c.footprint) {
        const auto& f = *c.footprint;
        VORN_CHECK(require(non_negative(f.buffer_angstrom), p, ".footprint.buffer_angstrom must be finite and >= 0"));
        VORN_CHECK(require(!f.radius_angstrom || positive(*f.radius_angstrom), p, ".footprint.radius_angstrom must be finite and > 0"));
        if (f.center_angstrom) {
            VORN_CHECK(require(all_finite(*f.center_angstrom), p, ".footprint.center_angstrom values must be finite"));
            // With coordinates given, a centre alone is accepted. Without them nothing else in the
            // component gives the footprint a size, so a centre then needs an explicit radius.
            VORN_CHECK(require(c.coordinates || f.radius_angstrom, p,
                               ".footprint.radius_angstrom is required when center_angstrom is provided without coordinates"));
        }
    }
    return std::nullopt;
}

// The ranges, budgets and library and file checks of one inserted component, after the
// contract's rules of every component have passed.
Msg validate_inserted_component_ranges(std::string_view kind, std::size_t i, const InsertedComponent& c) {
    const std::string p = indexed(kind, i);
    VORN_CHECK(require(c.count <= kMaxInsertedCopies, p, ".count must be at most " + std::to_string(kMaxInsertedCopies)));
    // The contract's rules do not look at the net charge, so this is also the place where a NaN or
    // infinite charge is refused.
    if (c.net_charge_e) VORN_CHECK(charge_range(p + ".net_charge_e", *c.net_charge_e));
    for (std::size_t b = 0; b < c.beads.size(); ++b) {
        const std::string bp = p + "." + indexed("beads", b);
        VORN_CHECK(coordinates_range(bp + ".offset_angstrom", c.beads[b].offset_angstrom));
        VORN_CHECK(charge_range(bp + ".charge_e", c.beads[b].charge_e));
    }
    VORN_CHECK(coordinates_range(p + ".placement.center_angstrom", c.placement.center_angstrom));
    // Runs for both kinds of component, so the numbers of a solute's footprint are bounded here
    // even though the contract's footprint rules passed over them.
    if (c.footprint) {
        const auto& f = *c.footprint;
        VORN_CHECK(length_range(p + ".footprint.buffer_angstrom", f.buffer_angstrom));
        if (f.radius_angstrom) VORN_CHECK(length_range(p + ".footprint.radius_angstrom", *f.radius_angstrom));
        if (f.center_angstrom) VORN_CHECK(coordinates_range(p + ".footprint.center_angstrom", *f.center_angstrom));
    }
    // A solute without beads of its own must name a library molecule: otherwise the topology
    // would count molecules that have neither a block nor coordinates.
    if (kind == "solutes" && !c.coordinates && !c.definition && c.beads.empty() && !lookup_molecule_template(c.name) &&
        !lookup_solvent_library(c.name))
        return p + " " + c.name +
               " has no beads to place: give coordinates, definition or beads, or name a molecule of the solute or solvent library";
    if (c.coordinates) {
        // A missing or empty file would only fail, or place nothing, deep inside the build.
        std::error_code ec;
        // The error code overload reports a failure through `ec` and does not throw. A path that
        // exists but whose size cannot be read gives no message here: the first test needs the
        // path to be absent, the second needs a size that was read.
        const auto size = std::filesystem::file_size(*c.coordinates, ec);
        if (ec && !std::filesystem::exists(*c.coordinates)) return p + ".coordinates file " + *c.coordinates + " does not exist";
        if (!ec && size == 0) return p + ".coordinates file " + *c.coordinates + " is empty";
    }
    return std::nullopt;
}

// `m` is the finished path of the membrane, such as "membranes[0]". Unset optional fields pass,
// and the fields are tested whatever geometry or strategy was chosen. The upper limits of the same
// lengths follow in membrane_ranges, after the contract's rules of all membranes have passed.
Msg validate_protein_boundary(const std::string& m, const ProteinBoundaryRequest& b) {
    const std::string p = m + ".protein_boundary";
    VORN_CHECK(require(b.mode == "inside", p, ".mode must be inside"));
    VORN_CHECK(require(b.geometry == "circle" || b.geometry == "convex_hull" || b.geometry == "concave_hull" ||
                           b.geometry == "alpha_shape",
                       p, ".geometry must be circle, convex_hull, concave_hull, or alpha_shape"));
    VORN_CHECK(require(b.radius_strategy == "outer" || b.radius_strategy == "radial_quantile", p,
                       ".radius_strategy must be outer or radial_quantile"));
    // The quantile is looked at even when radius_strategy is "outer", so a bad value left in the
    // request is refused there as well.
    VORN_CHECK(require(!b.radius_quantile || unit_interval(*b.radius_quantile), p,
                       ".radius_quantile must be finite and between 0 and 1"));
    VORN_CHECK(require(!b.protein || !blank(*b.protein), p, ".protein must not be empty"));
    VORN_CHECK(require(!b.center_angstrom || all_finite(*b.center_angstrom), p, ".center_angstrom values must be finite"));
    VORN_CHECK(require(!b.radius_angstrom || positive(*b.radius_angstrom), p, ".radius_angstrom must be finite and > 0"));
    VORN_CHECK(require(!b.alpha_radius_angstrom || positive(*b.alpha_radius_angstrom), p,
                       ".alpha_radius_angstrom must be finite and > 0"));
    VORN_CHECK(require(non_negative(b.buffer_angstrom), p, ".buffer_angstrom must be finite and >= 0"));
    VORN_CHECK(require(non_negative(b.bead_exclusion_radius_angstrom), p,
                       ".bead_exclusion_radius_angstrom must be finite and >= 0"));
    return std::nullopt;
}

// The contract's rules of one leaflet.
Msg validate_leaflet(std::size_t mi, std::size_t li, const LeafletRequest& l) {
    const std::string p = indexed("membranes", mi) + "." + indexed("leaflets", li);
    VORN_CHECK(require(l.side == "upper" || l.side == "lower", p, ".side must be upper or lower"));
    // Only an empty list is refused here. What the entries add up to is judged in leaflet_ranges,
    // through requested_lipids.
    VORN_CHECK(require(!l.composition.empty(), p, ".composition cannot be empty"));
    for (std::size_t e = 0; e < l.exclusions.size(); ++e) {
        const std::string ep = p + "." + indexed("exclusions", e);
        VORN_CHECK(require(positive(l.exclusions[e].radius_angstrom), ep, ".radius_angstrom must be finite and > 0"));
        VORN_CHECK(require(all_finite(l.exclusions[e].center_angstrom), ep, ".center_angstrom values must be finite"));
    }
    // Regions are checked after the exclusions and before the composition. The order decides which
    // message a request with several broken rules receives, so moving this loop changes what
    // callers see.
    for (std::size_t r = 0; r < l.regions.size(); ++r) VORN_CHECK(validate_leaflet_region(mi, li, r, l.regions[r]));
    for (std::size_t c = 0; c < l.composition.size(); ++c) {
        const auto& entry = l.composition[c];
        const std::string cp = p + "." + indexed("composition", c);
        VORN_CHECK(require(!entry.count || *entry.count != 0, cp, ".count must be > 0"));
        // Written as "not below zero", so NaN gets through this rule, in line with its message,
        // which does not mention finite. leaflet_ranges refuses the NaN later, when it tests the
        // fraction against its range.
        VORN_CHECK(require(!entry.fraction || !(*entry.fraction < 0.0f), cp, ".fraction must be >= 0"));
        VORN_CHECK(require(!entry.radius_angstrom || positive(*entry.radius_angstrom), cp, ".radius_angstrom must be finite and > 0"));
        // An entry without beads passes, since none_of is true for an empty list. One blank name
        // refuses the entry, and the message does not say which bead it was.
        const bool names = std::none_of(entry.beads.begin(), entry.beads.end(), [](const BuildBeadTemplate& b) { return blank(b.name); });
        VORN_CHECK(require(names, cp, ".beads names cannot be empty"));
    }
    return std::nullopt;
}

// The contract's rules of one membrane, its protein boundary and its leaflets.
Msg validate_membrane(std::size_t mi, const MembraneRequest& m) {
    const std::string p = indexed("membranes", mi);
    VORN_CHECK(require(!m.leaflets.empty(), p, ".leaflets cannot be empty"));
    // The centre and the size are optional, and an unset one passes. Finite is enough for a
    // centre, which may be negative, while both sides of a size must be above zero.
    VORN_CHECK(require(!m.center_xy_angstrom || all_finite(*m.center_xy_angstrom), p, ".center_xy_angstrom values must be finite"));
    VORN_CHECK(require(!m.size_xy_angstrom || all_positive(*m.size_xy_angstrom), p,
                       ".size_xy_angstrom values must be finite and > 0"));
    VORN_CHECK(require(positive(m.solvent_exclusion_half_thickness_angstrom), p,
                       ".solvent_exclusion_half_thickness_angstrom must be finite and > 0"));
    // The boundary's function gets the membrane's finished path and extends it. The leaflets are
    // given both indices and build their paths themselves.
    if (m.protein_boundary) VORN_CHECK(validate_protein_boundary(p, *m.protein_boundary));
    for (std::size_t li = 0; li < m.leaflets.size(); ++li) VORN_CHECK(validate_leaflet(mi, li, m.leaflets[li]));
    return std::nullopt;
}

// A region reaches at most a few times the membrane's own extent beyond it: a larger one holds
// nothing more for the leaflet, while the layout's work grows with the region's area. The
// coordinates may be measured from the box centre or from the membrane's, so their bound is the
// farther edge of the membrane's rectangle plus twice its extent; lengths are bounded by four
// times its extent.
Msg region_ranges(const std::string& p, const RegionGeometry& g, const LayoutRect& rect) {
    // The longer side of the rectangle sets the scale for both axes. With a factor of 2, a
    // rectangle from -50 to 50 on both axes has an extent of 100, so coordinates may reach 50 + 2
    // * 100 = 250 from the origin and lengths may go up to 2 * 2 * 100 = 400.
    const double extent = std::fmax(rect.max_x - rect.min_x, rect.max_y - rect.min_y);
    const double reach = std::fmax(std::fmax(std::fabs(rect.min_x), std::fabs(rect.max_x)),
                                   std::fmax(std::fabs(rect.min_y), std::fabs(rect.max_y))) +
                         kRegionReach * extent;
    const double longest = 2.0 * kRegionReach * extent;
    // A polygon is bounded through its points further down, so its centre field is not read here.
    // The other shapes are held by their centre and their lengths together.
    if (g.shape != RegionShape::Polygon)
        VORN_CHECK(values_between(p + ".center_angstrom", std::array<float, 2>{g.center.x, g.center.y}, -reach, reach));
    switch (g.shape) {
        case RegionShape::Circle:
            // A circle uses the first radius only. The second one is left out of the test, because
            // a value in it has no meaning for this shape.
            return between(p + ".radius_angstrom", g.radius[0], 0.0, longest);
        case RegionShape::Ellipse:
            return values_between(p + ".radius_angstrom", std::array<float, 2>{g.radius[0], g.radius[1]}, 0.0, longest);
        case RegionShape::Rectangle:
            return values_between(p + ".size_angstrom", std::array<float, 2>{g.size[0], g.size[1]}, 0.0, longest);
        case RegionShape::Polygon: {
            // The first point sets both ends of the span on each axis. Starting from the zeros
            // alone would draw the origin into the polygon: points with x from 30 to 50 span 20,
            // not 50.
            double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
            for (std::size_t i = 0; i < g.points.size(); ++i) {
                const Point q = g.points[i];
                VORN_CHECK(values_between(p + ".points_angstrom", std::array<float, 2>{q.x, q.y}, -reach, reach));
                const double v[2] = {q.x, q.y};
                for (int k = 0; k < 2; ++k) {
                    lo[k] = i == 0 ? v[k] : std::fmin(lo[k], v[k]);
                    hi[k] = i == 0 ? v[k] : std::fmax(hi[k], v[k]);
                }
            }
            // Scaled about the points' centre, the polygon's span may not pass the longest length.
            if (g.scale_xy) {
                // With a longest length of 400, points that span 150 and a scale of 3 give 450 and
                // are refused. An unscaled polygon needs no such test here, as its points have
                // already been held within the reach.
                const double scale[2] = {g.scale_xy->x, g.scale_xy->y};
                for (int k = 0; k < 2; ++k)
                    if (scale[k] * (hi[k] - lo[k]) > longest)
                        return p + ".scale_xy values must keep the polygon within " + figure(longest) + " A on each axis";
            }
            return std::nullopt;
        }
    }
    // Reached only for a shape value that none of the cases names; the cases themselves all
    // return.
    return std::nullopt;
}

// Lipids a leaflet asks for: its explicit counts, else its area over its area per lipid.
vorn_common::WorkCount requested_lipids(const LeafletRequest& l, float area) {
    // Explicit counts take precedence. As soon as their sum is above zero, entries without a count
    // add nothing to the estimate and the area is not used. Otherwise the area decides, at 60 A^2
    // per lipid when the leaflet gives none, rounded to the nearest whole: 100 x 100 A gives 10000
    // / 60 = 166.67, so 167 lipids.
    vorn_common::WorkCount counted;
    for (const auto& e : l.composition)
        if (e.count) counted += *e.count;
    if (counted > vorn_common::WorkCount(0)) return counted;
    return vorn_common::WorkCount::from_double(
        std::floor(static_cast<double>(area) / static_cast<double>(l.apl_angstrom2.value_or(60.0f)) + 0.5));
}

// The ranges and budgets of one leaflet, after the contract's rules of every membrane.
Msg leaflet_ranges(const BuildSystem& system, const MembraneRequest& m, std::size_t mi, std::size_t li, const LeafletRequest& l) {
    const std::string p = indexed("membranes", mi) + "." + indexed("leaflets", li);
    // Must come before the lipid budget below, because requested_lipids divides by this number.
    // The range also keeps NaN out of that division.
    if (l.apl_angstrom2) VORN_CHECK(between(p + ".apl_angstrom2", *l.apl_angstrom2, kMinLipidAreaAngstrom2, kMaxLipidAreaAngstrom2));
    for (std::size_t e = 0; e < l.exclusions.size(); ++e) {
        const std::string ep = p + "." + indexed("exclusions", e);
        VORN_CHECK(length_range(ep + ".radius_angstrom", l.exclusions[e].radius_angstrom));
        VORN_CHECK(coordinates_range(ep + ".center_angstrom", l.exclusions[e].center_angstrom));
    }
    // Derived from the system and the membrane, not from the leaflet, so the regions and the
    // budgets of both leaflets are measured against the same rectangle. membrane_ranges has
    // bounded the membrane's own centre and size before it calls this function.
    const LayoutRect rect = membrane_layout_rect(system, m);
    for (std::size_t r = 0; r < l.regions.size(); ++r)
        VORN_CHECK(region_ranges(p + "." + indexed("regions", r), l.regions[r].geometry, rect));
    for (std::size_t c = 0; c < l.composition.size(); ++c) {
        const auto& entry = l.composition[c];
        const std::string cp = p + "." + indexed("composition", c);
        // This is where a NaN fraction stops, after the contract's rule let it through. The
        // entry's charge on the next line has no contract rule at all and gets its only test here.
        if (entry.fraction) VORN_CHECK(between(cp + ".fraction", *entry.fraction, 0.0, kMaxLipidFraction));
        if (entry.charge_e) VORN_CHECK(charge_range(cp + ".charge_e", *entry.charge_e));
        if (entry.radius_angstrom) VORN_CHECK(between(cp + ".radius_angstrom", *entry.radius_angstrom, 0.0, kMaxLipidRadiusAngstrom));
        for (std::size_t b = 0; b < entry.beads.size(); ++b) {
            const std::string bp = cp + "." + indexed("beads", b);
            VORN_CHECK(coordinates_range(bp + ".offset_angstrom", entry.beads[b].offset_angstrom));
            VORN_CHECK(charge_range(bp + ".charge_e", entry.beads[b].charge_e));
        }
    }
    // The budget: no more lipids than fit the layout area at the closest packing a lipid allows,
    // and no more than one leaflet may hold.
    const float area = (rect.max_x - rect.min_x) * (rect.max_y - rect.min_y);
    // Estimated once and used by the three budgets that follow: the fixed maximum of a leaflet,
    // the closest packing on its area, and the work of the relaxation. An estimate from the area
    // can trip them just as explicit counts can.
    const vorn_common::WorkCount lipids = requested_lipids(l, area);
    if (lipids > vorn_common::WorkCount(kMaxLeafletLipids))
        return p + " asks for " + lipids.text() + " lipids, more than the " + std::to_string(kMaxLeafletLipids) +
               " a leaflet may hold";
    // Compares count times smallest area with the layout area, which avoids a division. The
    // constant is cut to a whole number for the product, as WorkCount is built from an integer
    // here.
    if (lipids * vorn_common::WorkCount(static_cast<std::uint64_t>(kMinLipidAreaAngstrom2)) >
        vorn_common::WorkCount::from_double(area))
        return p + " asks for " + lipids.text() + " lipids in " + whole(area) + " A^2, more than one per " +
               whole(kMinLipidAreaAngstrom2) + " A^2";
    // Relaxation moves every lipid of the leaflet once per step until the tolerance is met, which
    // it may never be: the steps it may take are budgeted with the lipids they move.
    const PlacementOptions& placement = system.placement;
    // For example 1000 steps with 500 lipids make 500000 moves. The budget applies to each leaflet
    // by itself and only with relaxation switched on. Its message begins with
    // system.placement.max_steps, because that is a field the user can lower, and then names the
    // leaflet.
    const vorn_common::WorkCount moves = vorn_common::WorkCount(placement.max_steps) * lipids;
    if (placement.relaxation && moves > vorn_common::WorkCount(kMaxRelaxationMoves))
        return "system.placement.max_steps: " + p + " would relax " + lipids.text() + " lipids for up to " +
               std::to_string(placement.max_steps) + " steps, " + moves.text() + " lipid moves, more than the budget of " +
               std::to_string(kMaxRelaxationMoves);
    return std::nullopt;
}

// The ranges of one membrane's own numbers and of its leaflets.
Msg membrane_ranges(const BuildSystem& system, std::size_t mi, const MembraneRequest& m) {
    const std::string p = indexed("membranes", mi);
    if (m.center_xy_angstrom) VORN_CHECK(coordinates_range(p + ".center_xy_angstrom", *m.center_xy_angstrom));
    if (m.size_xy_angstrom) VORN_CHECK(lengths_range(p + ".size_xy_angstrom", *m.size_xy_angstrom));
    // validate_membrane has no rule for the height of the membrane, so a NaN or infinite value is
    // refused here and not earlier.
    VORN_CHECK(between(p + ".center_z_angstrom", m.center_z_angstrom, -kMaxBoxLengthAngstrom, kMaxBoxLengthAngstrom));
    VORN_CHECK(length_range(p + ".solvent_exclusion_half_thickness_angstrom", m.solvent_exclusion_half_thickness_angstrom));
    if (m.protein_boundary) {
        // Optional lengths are tested when set; the buffer and the bead exclusion radius have
        // plain values and are tested each time. Zero is inside the range, which suits those two,
        // while the contract has already refused a zero radius.
        const auto& b = *m.protein_boundary;
        const std::string bp = p + ".protein_boundary";
        if (b.center_angstrom) VORN_CHECK(coordinates_range(bp + ".center_angstrom", *b.center_angstrom));
        if (b.radius_angstrom) VORN_CHECK(length_range(bp + ".radius_angstrom", *b.radius_angstrom));
        if (b.alpha_radius_angstrom) VORN_CHECK(length_range(bp + ".alpha_radius_angstrom", *b.alpha_radius_angstrom));
        VORN_CHECK(length_range(bp + ".buffer_angstrom", b.buffer_angstrom));
        VORN_CHECK(length_range(bp + ".bead_exclusion_radius_angstrom", b.bead_exclusion_radius_angstrom));
    }
    // The leaflets come last, because their layout rectangle is computed from the membrane's
    // centre and size, which have to be within range by then.
    for (std::size_t li = 0; li < m.leaflets.size(); ++li) VORN_CHECK(leaflet_ranges(system, m, mi, li, m.leaflets[li]));
    return std::nullopt;
}

// The ion's own charge when not 0, else the library's, else 0.
std::int32_t effective_ion_charge(const IonComponent& ion) {
    // Zero stands for "not given", so an ion cannot be declared neutral this way: a charge of 0 on
    // an ion the library knows yields the library's charge.
    if (ion.charge_e != 0) return ion.charge_e;
    if (const auto entry = lookup_ion_library(ion.name)) return entry->charge_e;
    return 0;
}

Msg validate_ions(const IonPolicy& ions) {
    // The charges of the single cation and anion are tested even when the lists are filled and
    // take their place, so both must carry the right sign in any request.
    if (ions.cation_charge_e <= 0) return "environment.ions.cation_charge_e must be positive";
    if (ions.anion_charge_e >= 0) return "environment.ions.anion_charge_e must be negative";
    // One loop body serves both lists: 1 selects the cations and 1 > 0 the positive rule, -1
    // selects the anions and the negative rule. Cations are reported before anions.
    for (int sign : {1, -1}) {
        const auto& list = sign > 0 ? ions.cations : ions.anions;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string p = "environment.ions." + indexed(sign > 0 ? "cations" : "anions", i);
            VORN_CHECK(require(!blank(list[i].name), p, ".name must not be empty"));
            VORN_CHECK(require(positive(list[i].ratio), p, ".ratio must be finite and > 0"));
            // An ion that gives no charge and is not in the library ends up with 0, which fails
            // both signs. The message then speaks of the charge, although the name is what the
            // library does not hold.
            const std::int32_t q = effective_ion_charge(list[i]);
            VORN_CHECK(require(sign > 0 ? q > 0 : q < 0, p, sign > 0 ? ".charge_e must be positive" : ".charge_e must be negative"));
        }
    }
    // The comparison is exact, so "Add" or a value with a trailing blank is refused. The names are
    // matched in lower case only.
    if (ions.salt_method != "add" && ions.salt_method != "remove" && ions.salt_method != "mean")
        return "environment.ions.salt_method must be add, remove, or mean";
    if (!non_negative(ions.salt_molarity_mol_l)) return "environment.ions.salt_molarity_mol_l must be finite and >= 0";
    return std::nullopt;
}

// The fields of a zone are optional, and an unset one passes. `p` is the finished path, such as
// "environment.solvent.zones[0]", and the species of the zone go through the same function as
// those of the policy itself.
Msg validate_zone(const std::string& p, const SolventZone& z) {
    VORN_CHECK(require(!z.name || !blank(*z.name), p, ".name must not be empty"));
    VORN_CHECK(require(!z.box_size_angstrom || all_positive(*z.box_size_angstrom), p, ".box_size_angstrom values must be finite and > 0"));
    VORN_CHECK(require(!z.center_angstrom || all_finite(*z.center_angstrom), p, ".center_angstrom values must be finite"));
    VORN_CHECK(require(!z.molarity_mol_l || non_negative(*z.molarity_mol_l), p, ".molarity_mol_l must be finite and >= 0"));
    VORN_CHECK(require(!z.salt_molarity_mol_l || non_negative(*z.salt_molarity_mol_l), p,
                       ".salt_molarity_mol_l must be finite and >= 0"));
    VORN_CHECK(require(!z.solvent_per_lipid || positive(*z.solvent_per_lipid), p, ".solvent_per_lipid must be finite and > 0"));
    VORN_CHECK(require(!z.solvent_per_lipid_cutoff || unit_interval(*z.solvent_per_lipid_cutoff), p,
                       ".solvent_per_lipid_cutoff must be finite and between 0 and 1"));
    for (std::size_t s = 0; s < z.species.size(); ++s) VORN_CHECK(validate_solvent_component(p + "." + indexed("species", s), z.species[s]));
    return std::nullopt;
}

// Placed ions need the library's molecule type for their topology block.
Msg validate_ion_names(const IonPolicy& ions) {
    for (int sign : {1, -1}) {
        const auto& list = sign > 0 ? ions.cations : ions.anions;
        const std::string kind = sign > 0 ? "cation" : "anion";
        if (list.empty()) {
            // The single name matters only when the list of its sign is empty. With a filled list
            // an unknown name in this field is harmless and is not reported.
            const std::string& name = sign > 0 ? ions.cation : ions.anion;
            if (!lookup_ion_library(name)) return "environment.ions." + kind + " " + name + " is not in the ion library";
        }
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!lookup_ion_library(list[i].name))
                return "environment.ions." + indexed(kind + "s", i) + ".name " + list[i].name + " is not in the ion library";
    }
    return std::nullopt;
}

// The ranges of the ion policy's numbers, after the contract's ion rules.
Msg ion_ranges(const IonPolicy& ions) {
    // The signs were settled by validate_ions, so these two ranges start at 1 and end at -1 and
    // only add a limit on the size of the charge.
    VORN_CHECK(between("environment.ions.cation_charge_e", ions.cation_charge_e, 1, kMaxIonChargeE));
    VORN_CHECK(between("environment.ions.anion_charge_e", ions.anion_charge_e, -kMaxIonChargeE, -1));
    for (int sign : {1, -1}) {
        const auto& list = sign > 0 ? ions.cations : ions.anions;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string p = "environment.ions." + indexed(sign > 0 ? "cations" : "anions", i);
            VORN_CHECK(between(p + ".ratio", list[i].ratio, 0.0, kMaxMixRatio));
            // The charge is tested as the request gives it, not as effective_ion_charge resolves
            // it. Zero must therefore stay inside the range, since it means that the library's
            // charge applies.
            VORN_CHECK(between(p + ".charge_e", list[i].charge_e, -kMaxIonChargeE, kMaxIonChargeE));
        }
    }
    return std::nullopt;
}

// The ranges of one solvent species, and its molecule: a name the solvent library (or its
// generated tail-code molecules) does not hold would be counted in the topology without a block.
Msg solvent_component_ranges(const std::string& p, const SolventComponent& c) {
    // The name comes first, so an unknown species is reported as such before any of its numbers
    // are looked at.
    if (!lookup_solvent_library(c.name)) return p + ".name " + c.name + " is not in the solvent library";
    VORN_CHECK(between(p + ".ratio", c.ratio, 0.0, kMaxMixRatio));
    VORN_CHECK(between(p + ".mapping_ratio", c.mapping_ratio, 0.0, kMaxMappingRatio));
    VORN_CHECK(between(p + ".molar_mass_g_mol", c.molar_mass_g_mol, 0.0, kMaxMolarMass));
    VORN_CHECK(between(p + ".density_kg_m3", c.density_kg_m3, kMinDensity, kMaxDensity));
    return charge_range(p + ".charge_e", c.charge_e);
}

// Used in three places: between two zones, between a zone and the faces of the box, and between a
// zone and its own periodic images. Faces may pass each other by up to this much and still count
// as touching.
constexpr double kZoneContactToleranceAngstrom = 0.01;

// The axis-aligned extent of a zone: its box about its centre, else the placement box about the
// centre (the cell's extent for a triclinic system).
std::array<std::pair<double, double>, 3> zone_bounds(const BuildSystem& system, const SolventPolicy& policy) {
    // An unset size falls back to the placement box and an unset centre to the origin. A zone with
    // neither is the whole placement box, so two such zones overlap completely and are refused in
    // solvent_ranges.
    const Triple size = policy.box_size_angstrom.value_or(placement_box_size_angstrom(system));
    const Triple centre = policy.center_angstrom.value_or(Triple{0.0f, 0.0f, 0.0f});
    std::array<std::pair<double, double>, 3> out{};
    // The centre is widened to double before the subtraction. A centre of 10 with a size of 60
    // gives the bounds -20 and 40.
    for (int k = 0; k < 3; ++k)
        out[k] = {static_cast<double>(centre[k]) - size[k] / 2.0, static_cast<double>(centre[k]) + size[k] / 2.0};
    return out;
}

// A zone that reaches past the system's box would place solvent beyond it, over the periodic
// images of what the box holds. Along an axis that is not periodic the zone lies in the box;
// along a periodic axis it may cross a face (the zones of a stack do) but must not overlap its
// own periodic images, or it would count the volume they share twice. A zone without a box of
// its own is the system's box about the zone's centre; the frame is the cell's for a cell given by
// vectors or a unit cell. In a skewed cell a box may span more than one cell length along a
// periodic vector and still meet its images only at its faces: a 100 x 86.6 A rectangle in a
// hexagonal cell of 100 A covers the cell once.
// The shortest shift by whole cell vectors along the periodic axes that moves an axis-aligned box
// of `size` onto an overlap with itself (more than the contact tolerance on every axis).
std::optional<std::array<double, 3>> box_meets_own_image(const CellVectors& cell, const std::array<bool, 3>& periodic,
                                                         const Triple& size) {
    const auto& [a, b, c] = cell;
    const Triple v[3] = {a, b, c};
    // A shift that overlaps is shorter than the box's diagonal, so its multiple of each vector is
    // at most the diagonal over the distance between the faces the other two vectors span.
    const auto cross = [](const Triple& u, const Triple& w) {
        return std::array<double, 3>{static_cast<double>(u[1]) * w[2] - static_cast<double>(u[2]) * w[1],
                                     static_cast<double>(u[2]) * w[0] - static_cast<double>(u[0]) * w[2],
                                     static_cast<double>(u[0]) * w[1] - static_cast<double>(u[1]) * w[0]};
    };
    // Cross products of pairs of cell vectors, one for each vector left out. The length of rows[k]
    // is the area of the face spanned by the other two vectors, so the volume divided by it is the
    // distance between the two faces that vector k connects.
    const std::array<double, 3> rows[3] = {cross(b, c), cross(c, a), cross(a, b)};
    // The cell's volume, and a divisor below. zone_inside_box returns on a flat cell before it
    // calls this function, so the value is above zero here.
    const double det = std::fabs(a[0] * rows[0][0] + a[1] * rows[0][1] + a[2] * rows[0][2]);
    const double diagonal = std::sqrt(static_cast<double>(size[0]) * size[0] + static_cast<double>(size[1]) * size[1] +
                                      static_cast<double>(size[2]) * size[2]);
    // Stays 0 for an axis that is not periodic, so the loops below take only the multiple 0 of
    // that vector and try no shift along it.
    long long reach[3]{};
    for (int k = 0; k < 3; ++k)
        if (periodic[k]) {
            const double norm = std::sqrt(rows[k][0] * rows[k][0] + rows[k][1] * rows[k][1] + rows[k][2] * rows[k][2]);
            // A cubic cell of 100 A and a box of 120 x 50 x 50 A have a diagonal of 139.3 and face
            // distances of 100, so 1.39 is rounded up to 2. The cap of 32 limits the search to 65
            // multiples per axis, however thin the cell or large the box.
            reach[k] = static_cast<long long>(std::fmin(std::ceil(diagonal * norm / det), 32.0));
        }
    std::optional<std::array<double, 3>> best;
    double best_length = 0.0;
    for (long long i = -reach[0]; i <= reach[0]; ++i)
        for (long long j = -reach[1]; j <= reach[1]; ++j)
            for (long long l = -reach[2]; l <= reach[2]; ++l) {
                // The zero shift is the box itself, which would count as a full overlap and be the
                // shortest of all.
                if (i == 0 && j == 0 && l == 0) continue;
                std::array<double, 3> t{};
                bool overlap = true;
                for (int q = 0; q < 3; ++q) {
                    // Adding 0.0 turns a negative zero into a plain one, which multiples such as
                    // -1 times 0 can produce.
                    t[q] = static_cast<double>(i) * v[0][q] + static_cast<double>(j) * v[1][q] + static_cast<double>(l) * v[2][q] + 0.0;
                    // Two equal axis-aligned boxes overlap when the shift is shorter than the size
                    // on all three axes. For the 100 x 86.6 A rectangle, the hexagonal vector (50,
                    // 86.6, 0) has 50 < 99.99 on x, but 86.6 < 86.59 fails on y, so the boxes only
                    // touch.
                    overlap = overlap && std::fabs(t[q]) < size[q] - kZoneContactToleranceAngstrom;
                }
                const double length = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
                // Lengths are compared squared, which keeps their order without a root. A shift
                // and its opposite overlap alike and are equally long; the strict comparison keeps
                // the one met first. A 120 A box in a cubic cell of 100 A is thus reported with
                // -100, not 100.
                if (overlap && (!best || length < best_length)) best = t, best_length = length;
            }
    return best;
}

Msg zone_inside_box(const BuildSystem& system, const SolventPolicy& policy, const std::string& zone) {
    // Without a size or a centre of its own the zone is the system's box in its place, which fits
    // by definition.
    if (!policy.box_size_angstrom && !policy.center_angstrom) return std::nullopt;
    const Triple centre = policy.center_angstrom.value_or(Triple{0.0f, 0.0f, 0.0f});
    const auto periodic = pbc_axes(system.pbc);
    // Tells the user which of the two fields shaped the zone, and names the default for the one
    // left unset, for example "its box_size_angstrom about the origin".
    const std::string what = std::string(policy.box_size_angstrom ? "its box_size_angstrom" : "the system's box") +
                             (policy.center_angstrom ? " about its center_angstrom" : " about the origin");
    static constexpr const char* kAxis[3] = {"x", "y", "z"};
    // Per axis of the frame: the zone's lowest and highest coordinate, the box's half length and
    // the tolerance, all in that axis' unit (A, or fractions of the cell for a cell).
    std::array<double, 3> lo{}, hi{}, half{}, tolerance{};
    // Decides the frame of everything below: fractions of the cell where the system has cell
    // vectors, plain coordinates in A where it has only a box.
    const auto cell = distance_box_vectors(system);
    if (cell) {
        const auto& [a, b, c] = *cell;
        const auto cross = [](const Triple& u, const Triple& v) {
            return std::array<double, 3>{static_cast<double>(u[1]) * v[2] - static_cast<double>(u[2]) * v[1],
                                         static_cast<double>(u[2]) * v[0] - static_cast<double>(u[0]) * v[2],
                                         static_cast<double>(u[0]) * v[1] - static_cast<double>(u[1]) * v[0]};
        };
        const std::array<double, 3> rows[3] = {cross(b, c), cross(c, a), cross(a, b)};
        const double det = a[0] * rows[0][0] + a[1] * rows[0][1] + a[2] * rows[0][2];
        // Also guards the divisions by `det` below. The test is written with a negation so that a
        // NaN determinant returns here too.
        if (!(std::fabs(det) > 1e-8)) return std::nullopt;  // the cell's own rules refuse it
        for (int k = 0; k < 3; ++k) {
            // The bounds start reversed, at plus and minus infinity, so the first corner replaces
            // both.
            lo[k] = std::numeric_limits<double>::infinity();
            hi[k] = -lo[k];
            half[k] = 0.5;
            // Turns the tolerance from A into fractions of the cell by dividing it by the distance
            // between the faces. In a cubic cell of 100 A the row length is 10000 and the volume
            // 1000000, so 0.01 A becomes 0.0001.
            tolerance[k] = kZoneContactToleranceAngstrom * std::sqrt(rows[k][0] * rows[k][0] + rows[k][1] * rows[k][1] + rows[k][2] * rows[k][2]) /
                           std::fabs(det);
        }
        // Eight corners are enough: the fractions depend linearly on the position, so their
        // extremes lie at corners. The three bits of m choose the signs; m = 5 is binary 101 and
        // takes the plus side on the first and third axis and the minus side on the second.
        for (int m = 0; m < 8; ++m) {
            // A corner of the zone's box, or of the cell moved to the zone's centre, in fractions
            // of the cell about its centre.
            const double sign[3] = {(m & 1) ? 0.5 : -0.5, (m & 2) ? 0.5 : -0.5, (m & 4) ? 0.5 : -0.5};
            std::array<double, 3> q{};
            for (int k = 0; k < 3; ++k)
                q[k] = policy.box_size_angstrom ? static_cast<double>(centre[k]) + sign[k] * (*policy.box_size_angstrom)[k]
                                                : static_cast<double>(centre[k]) + sign[0] * a[k] + sign[1] * b[k] + sign[2] * c[k];
            for (int k = 0; k < 3; ++k) {
                // Each cross product is perpendicular to two of the cell vectors, so the product
                // with it leaves only the share of the third. Divided by the volume, that is the
                // coordinate along this vector, with 1 for one whole cell length. `det` keeps its
                // sign here, so a left-handed cell gives the right fractions too.
                const double f = (rows[k][0] * q[0] + rows[k][1] * q[1] + rows[k][2] * q[2]) / det;
                lo[k] = std::fmin(lo[k], f);
                hi[k] = std::fmax(hi[k], f);
            }
        }
    } else {
        const Triple box = placement_box_size_angstrom(system);
        const Triple size = policy.box_size_angstrom.value_or(box);
        for (int k = 0; k < 3; ++k) {
            lo[k] = static_cast<double>(centre[k]) - size[k] / 2.0;
            hi[k] = static_cast<double>(centre[k]) + size[k] / 2.0;
            half[k] = box[k] / 2.0;
            tolerance[k] = kZoneContactToleranceAngstrom;
        }
    }
    const std::string frame = cell ? "the system cell" : "the system box";
    const std::string unit = cell ? " cell lengths" : " A";
    // Only a zone with a box of its own can overlap its images in a cell. Without one it is the
    // cell moved to another centre, which meets its images at the faces alone.
    if (cell && policy.box_size_angstrom)
        if (const auto shift = box_meets_own_image(*cell, periodic, *policy.box_size_angstrom))
            return zone + " leaves " + frame + ": " + what + " overlaps its own periodic image shifted by (" + shift_figure((*shift)[0]) +
                   ", " + shift_figure((*shift)[1]) + ", " + shift_figure((*shift)[2]) + ") A";
    for (int k = 0; k < 3; ++k) {
        const std::string axis = cell ? std::string("along the cell's ") + "abc"[k] + " vector" : std::string("in ") + kAxis[k];
        if (periodic[k] && cell) continue;  // the images were looked at above
        if (periodic[k]) {
            // Only the span counts along a periodic axis, not the position. In a box of 100 A a
            // zone of 60 A about 40 runs from 10 to 70 and passes, although it crosses the face at
            // 50. Along an axis that is not periodic, the branch below refuses the same zone.
            if (hi[k] - lo[k] > 2.0 * half[k] + tolerance[k])
                return zone + " leaves " + frame + ": " + what + " spans " + figure(hi[k] - lo[k]) + unit + " " + axis +
                       ", more than the " + figure(2.0 * half[k]) + unit + " of one period";
        } else if (lo[k] < -half[k] - tolerance[k] || hi[k] > half[k] + tolerance[k]) {
            return zone + " leaves " + frame + ": " + what + " runs " + axis + " from " + figure(lo[k]) + " to " + figure(hi[k]) + unit +
                   ", " + frame + " from " + figure(-half[k]) + " to " + figure(half[k]) + unit;
        }
    }
    return std::nullopt;
}

// Molecules of a zone's counts estimated from its volume outside the membranes, as the emission
// counts them from that volume less the beads placed in it (so never fewer): the solvent, and the
// salt in the solvent's material volume.
ZoneDemand estimated_demand(const SolventPolicy& policy, const IonPolicy& ions, double open_volume_nm3) {
    // The counts start from the defaults of ZoneDemand, and the early return below hands these
    // back unchanged.
    ZoneDemand d;
    if (policy.solvent_per_lipid) return d;  // bounded by the lipid budget; checked in the build
    const auto species = resolved_solvent_species(policy);
    std::vector<std::pair<float, float>> mix;
    for (const auto& sp : species) mix.emplace_back(sp.ratio, sp.mapping_ratio);
    // The volume is capped at 3.0e38, just below the largest float of about 3.4e38, because
    // converting a larger double to float is undefined. The volume of the material below is capped
    // for the same reason.
    const auto counts = coarse_molarity_counts(mix, static_cast<float>(std::fmin(open_volume_nm3, 3.0e38)), policy.molarity_mol_l);
    for (const auto c : counts) d.solvent += molecule_work_count(c);
    // Needs the solvent counts computed above, so the order is fixed: the salt follows from the
    // volume that the counted solvent takes up, not from the open volume of the zone.
    const float material = static_cast<float>(std::fmin(solvent_material_volume_nm3(species, counts), 3.0e38));
    for (const auto& list : {resolved_ion_species(ions.cations, ions.cation, ions.cation_charge_e),
                             resolved_ion_species(ions.anions, ions.anion, ions.anion_charge_e)})
        for (const auto c : salt_ion_counts(list, material, ions.salt_molarity_mol_l)) d.salt += molecule_work_count(c);
    return d;
}

// The ranges and the room of the solvent, after the contract's solvent rules: species the
// library holds, zones inside the box that do not overlap, grids and counts that the zones can
// hold outside the membranes.
Msg solvent_ranges(const BuildRequest& request) {
    const BuildSystem& system = request.system;
    const SolventPolicy& s = request.environment.solvent;
    const IonPolicy& ions = request.environment.ions;
    const std::string p = "environment.solvent";
    // The number ranges come first, since the zone geometry, the grid and the counts further down
    // are computed from them. The zones' own numbers are tested in the loop below, also ahead of
    // that work.
    VORN_CHECK(between(p + ".molarity_mol_l", s.molarity_mol_l, 0.0, kMaxMolarity));
    VORN_CHECK(between(p + ".mapping_ratio", s.mapping_ratio, 0.0, kMaxMappingRatio));
    VORN_CHECK(between(p + ".molar_mass_g_mol", s.molar_mass_g_mol, 0.0, kMaxMolarMass));
    VORN_CHECK(between(p + ".density_kg_m3", s.density_kg_m3, kMinDensity, kMaxDensity));
    if (s.box_size_angstrom) VORN_CHECK(lengths_range(p + ".box_size_angstrom", *s.box_size_angstrom));
    if (s.center_angstrom) VORN_CHECK(coordinates_range(p + ".center_angstrom", *s.center_angstrom));
    VORN_CHECK(between(p + ".excluded_bead_radius_angstrom", s.excluded_bead_radius_angstrom, 0.0, kMaxSolventRadiusAngstrom));
    // The lower limit matters most here: the number of grid points grows with the inverse cube of
    // the spacing, so half the spacing means about eight times the points.
    VORN_CHECK(between(p + ".grid_spacing_angstrom", s.grid_spacing_angstrom, kMinGridSpacingAngstrom, kMaxBoxLengthAngstrom));
    VORN_CHECK(between(p + ".exclusion_buffer_angstrom", s.exclusion_buffer_angstrom, 0.0, kMaxSolventRadiusAngstrom));
    if (s.solvent_per_lipid) VORN_CHECK(between(p + ".solvent_per_lipid", *s.solvent_per_lipid, 0.0, kMaxSolventPerLipid));
    // The single name is looked up only when no species are listed. With species given, their
    // names are looked up one by one in solvent_component_ranges.
    if (s.species.empty() && !lookup_solvent_library(s.name)) return p + ".name " + s.name + " is not in the solvent library";
    for (std::size_t i = 0; i < s.species.size(); ++i) VORN_CHECK(solvent_component_ranges(p + "." + indexed("species", i), s.species[i]));
    for (std::size_t i = 0; i < s.zones.size(); ++i) {
        const SolventZone& z = s.zones[i];
        const std::string zp = p + "." + indexed("zones", i);
        if (z.box_size_angstrom) VORN_CHECK(lengths_range(zp + ".box_size_angstrom", *z.box_size_angstrom));
        if (z.center_angstrom) VORN_CHECK(coordinates_range(zp + ".center_angstrom", *z.center_angstrom));
        if (z.molarity_mol_l) VORN_CHECK(between(zp + ".molarity_mol_l", *z.molarity_mol_l, 0.0, kMaxMolarity));
        if (z.solvent_per_lipid) VORN_CHECK(between(zp + ".solvent_per_lipid", *z.solvent_per_lipid, 0.0, kMaxSolventPerLipid));
        for (std::size_t j = 0; j < z.species.size(); ++j)
            VORN_CHECK(solvent_component_ranges(zp + "." + indexed("species", j), z.species[j]));
    }
    // Two zones over one region would each count their molecules from the whole of it, and the
    // second could never be placed. Zones that meet at a face (those of stacked membranes meet at
    // the mid-planes) share no volume; the tolerance absorbs the rounding of their bounds.
    std::vector<std::array<std::pair<double, double>, 3>> bounds;
    // Each zone is compared with those before it, so a pair is tested once and the later zone is
    // named first. An overlap needs more than 0.01 A in common on all three axes: zones from 0 to
    // 50 and from 50 to 100 give 50 > 50.01, which is false, so they may touch.
    for (std::size_t i = 0; i < s.zones.size(); ++i) {
        bounds.push_back(zone_bounds(system, solvent_zone_policy(s, i)));
        for (std::size_t j = 0; j < i; ++j) {
            bool overlap = true;
            for (int k = 0; k < 3; ++k)
                overlap = overlap && std::fmin(bounds[i][k].second, bounds[j][k].second) >
                                         std::fmax(bounds[i][k].first, bounds[j][k].first) + kZoneContactToleranceAngstrom;
            if (overlap)
                return p + "." + indexed("zones", i) + " overlaps " + p + "." + indexed("zones", j) +
                       "; solvent zones must not share volume (give each a box_size_angstrom and center_angstrom of its own)";
        }
    }
    // A policy without zones is handled as one zone with no index. The two loops below then run
    // once and pass nullopt, which stands for the policy itself.
    const std::size_t zone_count = std::max<std::size_t>(s.zones.size(), 1);
    for (std::size_t i = 0; i < zone_count; ++i) {
        const std::optional<std::size_t> z = s.zones.empty() ? std::nullopt : std::optional(i);
        VORN_CHECK(zone_inside_box(system, solvent_zone_policy(s, z), solvent_zone_fields(s, z).zone));
    }
    // Taken once, ahead of the loop, because the slabs depend on the request and not on the zone.
    // The loop before this one has already made sure that the zones lie in the box.
    const MembraneSlabs slabs = membrane_solvent_slabs_before_reading(request);
    for (std::size_t i = 0; i < zone_count; ++i) {
        const std::optional<std::size_t> z = s.zones.empty() ? std::nullopt : std::optional(i);
        const SolventPolicy policy = solvent_zone_policy(s, z);
        const auto fields = solvent_zone_fields(s, z);
        // The grid budget is checked before the demand, so a spacing that is too fine is reported
        // as such, with the number of points it would give.
        const vorn_common::WorkCount grid = solvent_zone_grid_points(system, policy);
        if (grid > vorn_common::WorkCount(kMaxSolventGridPoints))
            return p + ".grid_spacing_angstrom: " + fields.zone + " would hold " + grid.text() + " grid points at a spacing of " +
                   figure(policy.grid_spacing_angstrom) + " A, more than the budget of " + std::to_string(kMaxSolventGridPoints);
        // The room left for solvent: the zone's volume less the part that the membranes exclude
        // from it. The same figure feeds the estimate of the molecules and the check that they
        // fit.
        const double open = solvent_zone_volume_nm3(system, policy) - membrane_excluded_volume_nm3(request, slabs, policy);
        VORN_CHECK(zone_demand_problem(system, policy, fields, estimated_demand(policy, solvent_zone_ions(ions, s, z), open), open));
    }
    return std::nullopt;
}

Msg validate_solvent(const SolventPolicy& s) {
    const std::string p = "environment.solvent";
    // The name must hold text even when species are listed and the library lookup later skips it.
    VORN_CHECK(require(!blank(s.name), p, ".name must not be empty"));
    VORN_CHECK(validate_generated_solvent_name(p + ".name", s.name));
    VORN_CHECK(require(non_negative(s.molarity_mol_l), p, ".molarity_mol_l must be finite and >= 0"));
    VORN_CHECK(require(positive(s.mapping_ratio), p, ".mapping_ratio must be finite and > 0"));
    VORN_CHECK(require(positive(s.molar_mass_g_mol), p, ".molar_mass_g_mol must be finite and > 0"));
    VORN_CHECK(require(positive(s.density_kg_m3), p, ".density_kg_m3 must be finite and > 0"));
    VORN_CHECK(require(!s.box_size_angstrom || all_positive(*s.box_size_angstrom), p, ".box_size_angstrom values must be finite and > 0"));
    VORN_CHECK(require(!s.center_angstrom || all_finite(*s.center_angstrom), p, ".center_angstrom values must be finite"));
    VORN_CHECK(require(positive(s.excluded_bead_radius_angstrom), p, ".excluded_bead_radius_angstrom must be finite and > 0"));
    VORN_CHECK(require(positive(s.grid_spacing_angstrom), p, ".grid_spacing_angstrom must be finite and > 0"));
    VORN_CHECK(require(non_negative(s.exclusion_buffer_angstrom), p, ".exclusion_buffer_angstrom must be finite and >= 0"));
    VORN_CHECK(require(!s.solvent_per_lipid || positive(*s.solvent_per_lipid), p, ".solvent_per_lipid must be finite and > 0"));
    VORN_CHECK(require(unit_interval(s.solvent_per_lipid_cutoff), p, ".solvent_per_lipid_cutoff must be finite and between 0 and 1"));
    // The species and zones come after the policy's own fields, so a fault in the policy is
    // reported ahead of one in its parts.
    for (std::size_t i = 0; i < s.species.size(); ++i) VORN_CHECK(validate_solvent_component(p + "." + indexed("species", i), s.species[i]));
    for (std::size_t i = 0; i < s.zones.size(); ++i) VORN_CHECK(validate_zone(p + "." + indexed("zones", i), s.zones[i]));
    return std::nullopt;
}

// Spelled in lower case, because validate_generated_solvent_name lowers the prefix before it
// searches here. A word added in capitals would not be found. The array's size has to grow with
// the list.
constexpr std::array<std::string_view, 22> kFamilyWords{
    "hc",          "fa",           "mg",           "dg",          "tg",            "cl",
    "sm",          "bmp2",         "bmp3",         "fattyacid",   "fatty-acid",    "hydrocarbon",
    "diglyceride", "di-glyceride", "triglyceride", "tri-glyceride", "monoglyceride", "mono-glyceride",
    "cardiolipin", "cardio-lipin", "sphingolipid", "sphingo-lipid"};

}  // namespace

std::vector<RequestWarning> request_warnings(const BuildRequest& r) {
    std::vector<RequestWarning> out;
    for (std::size_t mi = 0; mi < r.membranes.size(); ++mi)
        for (std::size_t li = 0; li < r.membranes[mi].leaflets.size(); ++li) {
            const auto& composition = r.membranes[mi].leaflets[li].composition;
            for (std::size_t c = 0; c < composition.size(); ++c) {
                const auto& entry = composition[c];
                // Entries with beads of their own need no template, so the library is asked only
                // about those without. The lookup depends on the force field: the same lipid name
                // may be known to one and give a warning with another.
                if (!entry.beads.empty() || lookup_lipid_template(entry.lipid, r.system.force_field)) continue;
                out.push_back({"W_LIPID_FALLBACK",
                               indexed("membranes", mi) + "." + indexed("leaflets", li) + "." + indexed("composition", c) + ".lipid",
                               "lipid " + entry.lipid + " is not in the " + r.system.force_field +
                                   " lipid library and has no beads; it is built as a one-bead placeholder molecule"});
            }
        }
    return out;
}

std::vector<std::string> inserted_molecule_types(const InsertedComponent& c) {
    // An explicit list wins over the single charge type, and the component's own name is the last
    // resort, so the result holds at least one entry. validate_inserted_component_topology_fields
    // compares its length with the number of charge topologies.
    if (!c.molecule_types.empty()) return c.molecule_types;
    if (c.charge_molecule_type) return {*c.charge_molecule_type};
    return {c.name};
}

Msg validate_outputs(const BuildOutputs& o) {
    // The table holds pointers to the fields of `o`, so no strings are copied, and its order is
    // the order in which blank paths are reported.
    const std::array<std::pair<const std::optional<std::string>*, const char*>, 7> paths{{
        {&o.coordinates, "outputs.coordinates"},
        {&o.gro, "outputs.gro"},
        {&o.pdb, "outputs.pdb"},
        {&o.cif, "outputs.cif"},
        {&o.topology, "outputs.topology"},
        {&o.log, "outputs.log"},
        {&o.snapshot, "outputs.snapshot"},
    }};
    for (const auto& [value, path] : paths)
        if (*value && blank(**value)) return std::string(path) + " must not be empty";
    // The manifest is a plain string, not an optional one, so a path for it is required, while the
    // outputs above may be left unset.
    if (blank(o.manifest)) return "outputs.manifest must not be empty";
    if (o.backup_existing && !o.overwrite) return "outputs.backup_existing requires outputs.overwrite to be true";
    return std::nullopt;
}

Msg validate_leaflet_region(std::size_t mi, std::size_t li, std::size_t ri, const LeafletRegion& region) {
    const std::string p = indexed("membranes", mi) + "." + indexed("leaflets", li) + "." + indexed("regions", ri);
    VORN_CHECK(require(region.role == "hole" || region.role == "patch", p, ".role must be hole or patch"));
    const auto& g = region.geometry;
    // Worked out once for the three shapes that have a centre. A polygon ignores it, so a centre
    // that is not finite does not refuse one.
    const bool centre = finite(g.center.x) && finite(g.center.y);
    switch (g.shape) {
        case RegionShape::Circle:
            VORN_CHECK(require(centre, p, ".center_angstrom values must be finite"));
            VORN_CHECK(require(positive(g.radius[0]), p, ".radius_angstrom must be finite and > 0"));
            break;
        case RegionShape::Ellipse:
            VORN_CHECK(require(centre, p, ".center_angstrom values must be finite"));
            VORN_CHECK(require(positive(g.radius[0]) && positive(g.radius[1]), p, ".radius_angstrom values must be finite and > 0"));
            VORN_CHECK(require(finite(g.rotate_degrees), p, ".rotate_degrees must be finite"));
            break;
        case RegionShape::Rectangle:
            VORN_CHECK(require(centre, p, ".center_angstrom values must be finite"));
            VORN_CHECK(require(positive(g.size[0]) && positive(g.size[1]), p, ".size_angstrom values must be finite and > 0"));
            VORN_CHECK(require(finite(g.rotate_degrees), p, ".rotate_degrees must be finite"));
            break;
        case RegionShape::Polygon: {
            // The count is tested before the values, since all_of is true for an empty list and
            // would let a polygon without points through.
            VORN_CHECK(require(g.points.size() > 2, p, ".points_angstrom must contain at least three points"));
            const bool pts = std::all_of(g.points.begin(), g.points.end(), [](Point q) { return finite(q.x) && finite(q.y); });
            VORN_CHECK(require(pts, p, ".points_angstrom values must be finite"));
            VORN_CHECK(require(!g.scale_xy || (positive(g.scale_xy->x) && positive(g.scale_xy->y)), p,
                               ".scale_xy values must be finite and > 0"));
            VORN_CHECK(require(finite(g.rotate_degrees), p, ".rotate_degrees must be finite"));
            break;
        }
    }
    return std::nullopt;
}

Msg validate_solvent_component(const std::string& p, const SolventComponent& c) {
    VORN_CHECK(require(!blank(c.name), p, ".name must not be empty"));
    VORN_CHECK(validate_generated_solvent_name(p + ".name", c.name));
    VORN_CHECK(require(positive(c.ratio), p, ".ratio must be finite and > 0"));
    VORN_CHECK(require(positive(c.mapping_ratio), p, ".mapping_ratio must be finite and > 0"));
    VORN_CHECK(require(positive(c.molar_mass_g_mol), p, ".molar_mass_g_mol must be finite and > 0"));
    VORN_CHECK(require(positive(c.density_kg_m3), p, ".density_kg_m3 must be finite and > 0"));
    VORN_CHECK(require(finite(c.charge_e), p, ".charge_e must be finite"));
    return std::nullopt;
}

Msg validate_generated_solvent_name(const std::string& path, std::string_view name) {
    // Refuses a name only when three things hold: it splits into a prefix and a tail code, the
    // prefix is a known family word, and the library cannot build the molecule. An ordinary name,
    // an empty prefix or an unknown prefix passes here; names the solvent library does not hold
    // are refused later, in solvent_ranges.
    const auto split = split_tailcode_solvent_name(name);
    if (!split) return std::nullopt;
    const std::string_view prefix = quor_core::trim_ascii(split->first);
    if (prefix.empty()) return std::nullopt;
    const std::string lower = quor_core::ascii_lower(prefix);
    if (std::find(kFamilyWords.begin(), kFamilyWords.end(), lower) == kFamilyWords.end()) return std::nullopt;
    if (lookup_tailcode_solvent_library(name)) return std::nullopt;
    return path +
           " has an invalid generated solvent tail code; expected hydrocarbon:<tailcode>, fattyacid:<tailcode>, "
           "monoglyceride:<tailcode>, diglyceride:<tailcode>,<tailcode>, triglyceride:<tailcode>,<tailcode>,<tailcode>, "
           "bmp2:<tailcode>,<tailcode>, bmp3:<tailcode>,<tailcode>, cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>, "
           "or sphingolipid:<head>,<tailcode>,<tailcode> with C/c/D/T/t/F codes";
}

Msg validate_inserted_component_topology_fields(std::string_view kind, std::size_t i, const InsertedComponent& c) {
    const std::string p = indexed(kind, i);
    // An unset optional or an empty list passes; only a value that is given but blank is refused.
    VORN_CHECK(require(!c.charge_topology || !blank(*c.charge_topology), p, ".charge_topology must not be empty"));
    VORN_CHECK(require(std::none_of(c.charge_topologies.begin(), c.charge_topologies.end(), blank), p,
                       ".charge_topologies entries must not be empty"));
    VORN_CHECK(require(!c.charge_molecule_type || !blank(*c.charge_molecule_type), p, ".charge_molecule_type must not be empty"));
    VORN_CHECK(require(std::none_of(c.molecule_types.begin(), c.molecule_types.end(), blank), p,
                       ".molecule_types entries must not be empty"));
    // One topology belongs to one resolved molecule type. Two topologies without molecule_types
    // are refused, because the types then resolve to a single name, the charge type or the
    // component's own. An empty list of topologies needs no match.
    VORN_CHECK(require(c.charge_topologies.empty() || c.charge_topologies.size() == inserted_molecule_types(c).size(), p,
                       ".charge_topologies length must match resolved molecule_types length"));
    return std::nullopt;
}

Msg validate_inserted_component_beads(std::string_view kind, std::size_t i, const InsertedComponent& c) {
    for (std::size_t b = 0; b < c.beads.size(); ++b) {
        const std::string p = indexed(kind, i) + "." + indexed("beads", b);
        VORN_CHECK(require(!blank(c.beads[b].name), p, ".name must not be empty"));
        VORN_CHECK(require(all_finite(c.beads[b].offset_angstrom), p, ".offset_angstrom values must be finite"));
        VORN_CHECK(require(finite(c.beads[b].charge_e), p, ".charge_e must be finite"));
    }
    return std::nullopt;
}

Msg validate_inserted_component_placement(std::string_view kind, std::size_t i, const InsertedComponent& c) {
    const std::string p = indexed(kind, i) + ".placement";
    const auto& pl = c.placement;
    VORN_CHECK(require(all_finite(pl.center_angstrom), p, ".center_angstrom values must be finite"));
    VORN_CHECK(require(pl.center_method == "cog" || pl.center_method == "none", p, ".center_method must be cog or none"));
    VORN_CHECK(require(pl.orientation == "fixed" || pl.orientation == "seeded_random", p, ".orientation must be fixed or seeded_random"));
    VORN_CHECK(require(all_finite(pl.rotate_degrees_xyz), p, ".rotate_degrees_xyz values must be finite"));
    return std::nullopt;
}

Msg validate_inserted_orientation_mode(std::string_view kind, std::size_t i, const InsertedComponent& c, const BuildRequest& request) {
    // Refuses one combination only: a seeded_random orientation in a system whose placement mode
    // is not "seeded". A fixed orientation passes in any mode.
    return require(c.placement.orientation != "seeded_random" || request.system.placement.mode == "seeded", indexed(kind, i),
                   ".placement.orientation seeded_random requires system.placement.mode seeded");
}

// The ranges of the system block, after the contract's box and placement rules.
Msg system_ranges(const BuildSystem& system) {
    // Only the upper limit is tested, with a message of its own, because validate_request has
    // already refused sizes that are not finite or not above zero.
    VORN_CHECK(require(std::all_of(system.box_size_angstrom.begin(), system.box_size_angstrom.end(),
                                   [](float v) { return v <= kMaxBoxLengthAngstrom; }),
                       "system.box_size_angstrom", " values must be at most " + whole(kMaxBoxLengthAngstrom)));
    // Takes only the first three numbers of the unit cell, which are the lengths; the remaining
    // ones are not compared with a length limit.
    if (const auto& cell = system.unit_cell_angstrom)
        VORN_CHECK(lengths_range("system.unit_cell_angstrom", std::array<float, 3>{(*cell)[0], (*cell)[1], (*cell)[2]}));
    // The components of cell vectors may be negative in a skewed cell, so they get the symmetric
    // range of coordinates and not that of lengths.
    if (const auto& vectors = system.box_vectors_angstrom)
        for (const Triple& v : *vectors) VORN_CHECK(coordinates_range("system.box_vectors_angstrom", v));
    const PlacementOptions& o = system.placement;
    const std::string p = "system.placement";
    // Caps the steps on their own. leaflet_ranges later multiplies them by the number of lipids,
    // so a value that passes here may still be too much for a large leaflet.
    VORN_CHECK(require(o.max_steps <= kMaxRelaxationSteps, p, ".max_steps must be at most " + std::to_string(kMaxRelaxationSteps)));
    VORN_CHECK(between(p + ".push_tolerance_angstrom", o.push_tolerance_angstrom, kMinPushToleranceAngstrom, kMaxBoxLengthAngstrom));
    VORN_CHECK(between(p + ".lipid_push_multiplier", o.lipid_push_multiplier, 0.0, kMaxPushMultiplier));
    VORN_CHECK(between(p + ".edge_push_multiplier", o.edge_push_multiplier, 0.0, kMaxPushMultiplier));
    return std::nullopt;
}

// Each group of rules runs the contract's rules first, in the contract's order, then the ranges
// and budgets added to them, so that a request breaking both reports the contract's rule.
Msg validate_request(const BuildRequest& r) {
    // The version comes before everything else, as the other fields can only be judged by the
    // rules of the schema they were written for.
    if (r.schema_version != kBuildSchemaVersion)
        return std::string("schema_version must be ") + kBuildSchemaVersion + ", got " + r.schema_version;
    if (r.mode != "membrane") return "build mode must be membrane";
    if (!all_positive(r.system.box_size_angstrom)) return "system.box_size_angstrom values must be finite and > 0";
    VORN_CHECK(validate_box_contract(r.system));
    VORN_CHECK(validate_placement_options(r.system.placement));
    // Stands before the membranes and the solvent because their checks compute rectangles, zones
    // and grids from the system's box, which must be within its limits by then.
    VORN_CHECK(system_ranges(r.system));
    if (r.membranes.empty() && r.proteins.empty() && r.solutes.empty() && !r.environment.solvent.enabled)
        return "build request must contain membranes, inserted components, or enabled solvent";
    VORN_CHECK(validate_outputs(r.outputs));
    // The two passes are separate on purpose: the contract's rules run over all proteins and
    // solutes before the first range is tested. Merged into one loop, a range broken by the first
    // protein would hide a contract rule broken by the second. The membranes below follow the same
    // pattern.
    for (std::size_t i = 0; i < r.proteins.size(); ++i) VORN_CHECK(validate_inserted_component("proteins", i, r.proteins[i], r));
    for (std::size_t i = 0; i < r.solutes.size(); ++i) VORN_CHECK(validate_inserted_component("solutes", i, r.solutes[i], r));
    for (std::size_t i = 0; i < r.proteins.size(); ++i) VORN_CHECK(validate_inserted_component_ranges("proteins", i, r.proteins[i]));
    for (std::size_t i = 0; i < r.solutes.size(); ++i) VORN_CHECK(validate_inserted_component_ranges("solutes", i, r.solutes[i]));
    for (std::size_t i = 0; i < r.membranes.size(); ++i) VORN_CHECK(validate_membrane(i, r.membranes[i]));
    for (std::size_t i = 0; i < r.membranes.size(); ++i) VORN_CHECK(membrane_ranges(r.system, i, r.membranes[i]));
    VORN_CHECK(validate_ions(r.environment.ions));
    VORN_CHECK(ion_ranges(r.environment.ions));
    // With the solvent disabled the request is accepted at this point. The ion rules above have
    // still been applied, but the ion names are not looked up, so a name outside the library
    // passes when the ion brings its own charge.
    if (!r.environment.solvent.enabled) return std::nullopt;
    VORN_CHECK(validate_solvent(r.environment.solvent));
    VORN_CHECK(solvent_ranges(r));
    // The last check, so its result is also the verdict on the request: nullopt means that no rule
    // was broken.
    return validate_ion_names(r.environment.ions);
}

#undef VORN_CHECK

}  // namespace vorn_membrane
