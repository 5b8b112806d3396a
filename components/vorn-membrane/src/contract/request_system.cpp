// The system block of the build request on the shared record layer, and the box operations:
// contract checks, resolution into lengths, cell and vectors, and periodic axes.

#include <algorithm>
#include <cmath>

#include "contract/request_fields.hpp"
#include "quor_core/math.hpp"
#include "quor_core/unit_cell.hpp"
#include "vorn_membrane/contract/request.hpp"
#include "vorn_membrane/geometry/math3d.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;

namespace {
namespace vc = vorn_common;
using request_fields::F32,
      request_fields::Str,
      request_fields::TripleCodec,
      request_fields::dflt,
      request_fields::opt,
      request_fields::req;

}  // namespace

// Each entry ties a JSON key to a member. box_size_angstrom is the one key declared with req; the
// seed, the unit cell and the box vectors use opt, and the functions below test whether they are
// set.
VORN_RECORD_DESCRIPTION(vc::request_record, PlacementOptions, dflt<Str>("mode", &R::mode),
                        dflt<Str>("candidate_source", &R::candidate_source),
                        opt<vc::JsonCodec<std::uint64_t>>("random_seed", &R::random_seed),
                        dflt<vc::JsonCodec<bool>>("relaxation", &R::relaxation), dflt<vc::UsizeCodec>("max_steps", &R::max_steps),
                        dflt<F32>("push_tolerance_angstrom", &R::push_tolerance_angstrom),
                        dflt<F32>("lipid_push_multiplier", &R::lipid_push_multiplier),
                        dflt<F32>("edge_push_multiplier", &R::edge_push_multiplier))
VORN_RECORD_DESCRIPTION(vc::request_record, BuildSystem, dflt<Str>("force_field", &R::force_field),
                        dflt<Str>("box_type", &R::box_type), dflt<Str>("pbc", &R::pbc),
                        req<TripleCodec>("box_size_angstrom", &R::box_size_angstrom),
                        opt<vc::FixedArrayCodec<F32, 6>>("unit_cell_angstrom", &R::unit_cell_angstrom),
                        opt<vc::FixedArrayCodec<TripleCodec, 3>>("box_vectors_angstrom", &R::box_vectors_angstrom),
                        dflt<vc::JsonCodec<PlacementOptions>>("placement", &R::placement))

std::string default_pbc() { return "xyz"; }

// Reading and contract checking are separate steps: the readers call neither validate_box_contract
// nor validate_placement_options.
BuildSystem read_build_system(std::string_view text) { return vc::read_json_document<BuildSystem>(text); }
PlacementOptions read_placement_options(std::string_view text) { return vc::read_json_document<PlacementOptions>(text); }
nlohmann::json write_build_system(const BuildSystem& system) { return vc::write_generic(system); }
nlohmann::json write_placement_options(const PlacementOptions& placement) { return vc::write_generic(placement); }

// Looks for each letter on its own, so "xy" gives true, true, false. The accepted spellings are
// enforced in validate_box_contract, not here.
std::array<bool, 3> pbc_axes(std::string_view pbc) {
    if (pbc == "none") return {false, false, false};
    return {pbc.find('x') != std::string_view::npos, pbc.find('y') != std::string_view::npos,
            pbc.find('z') != std::string_view::npos};
}

// Returns the first broken rule as text, or nullopt when all hold. Cheap range checks come before
// the geometry that relies on them.
std::optional<std::string> validate_box_contract(const BuildSystem& s) {
    if (s.box_type != "orthorhombic" && s.box_type != "triclinic")
        return "system.box_type must be orthorhombic or triclinic";
    // Whole strings are compared, so letter order counts: "xy" passes and "yx" is refused.
    static constexpr std::array<std::string_view, 8> kPbc{"x", "y", "z", "xy", "xz", "yz", "xyz", "none"};
    if (std::find(kPbc.begin(), kPbc.end(), s.pbc) == kPbc.end())
        return "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none";
    const bool ortho = s.box_type == "orthorhombic";
    if (s.unit_cell_angstrom) {
        const auto& cell = *s.unit_cell_angstrom;
        // Infinity would pass the > 0 test, hence the separate finite check.
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(cell[i]) || !(cell[i] > 0.0f)) return "system.unit_cell_angstrom lengths must be finite and > 0";
        for (int i = 3; i < 6; ++i)
            if (!std::isfinite(cell[i]) || !(cell[i] > 0.0f) || !(cell[i] < 180.0f))
                return "system.unit_cell_angstrom angles must be finite and between 0 and 180 degrees";
        // Angles that are each in range can still fail to close a cell, such as 30, 30 and 120, so
        // the conversion runs here too and its error text is passed on.
        const auto cells = unit_cell_vectors(cell);
        if (auto* error = std::get_if<std::string>(&cells)) return *error;
        // The tolerance absorbs float rounding: 90.01 is refused, a difference of 0.00005 is not.
        if (ortho)
            for (int i = 3; i < 6; ++i)
                if (std::fabs(cell[i] - 90.0f) > 1e-4f) return "system.unit_cell_angstrom angles must be 90 for orthorhombic boxes";
    }
    if (s.box_vectors_angstrom) {
        const auto& v = *s.box_vectors_angstrom;
        for (const auto& row : v)
            for (const float x : row)
                if (!std::isfinite(x)) return "system.box_vectors_angstrom values must be finite";
        for (const auto& row : v)
            if (quor_core::dot(row, row) == 0.0f) return "system.box_vectors_angstrom vectors must have positive length";
        // The triple product is the signed volume, and fabs admits either handedness. Rows
        // (1,0,0), (0,1,0), (1,1,0) lie in one plane, give 0 and are refused. The negated
        // comparison also refuses a NaN left by overflow.
        if (!(std::fabs(quor_core::dot(v[0], quor_core::cross(v[1], v[2]))) > 1e-6f))
            return "system.box_vectors_angstrom vectors must define a non-zero volume";
        if (ortho) {
            // The six off-diagonal entries; an axis-aligned box has them all near zero.
            const float off[] = {v[0][1], v[0][2], v[1][0], v[1][2], v[2][0], v[2][1]};
            for (const float x : off)
                if (!(std::fabs(x) <= 1e-4f)) return "system.box_vectors_angstrom must be axis-aligned for orthorhombic boxes";
        }
    }
    return std::nullopt;
}

// Fills both the cell and the vectors whichever form the request used. Explicit vectors or a unit
// cell take precedence over box_size_angstrom, which is still copied into the summary.
std::variant<BuildBoxSummary, std::string> resolved_box_metadata(const BuildSystem& s) {
    BuildBoxSummary out;
    out.box_type = s.box_type;
    out.pbc = s.pbc;
    out.box_size_angstrom = s.box_size_angstrom;
    // Writes the cell straight into out. The length check must come first, because an angle to a
    // zero-length vector is undefined.
    const auto cell_from_vectors = [&](const std::array<Triple, 3>& v) -> std::optional<std::string> {
        for (const auto& row : v)
            if (quor_core::dot(row, row) == 0.0f) return std::string("box vectors must have positive length");
        out.unit_cell_angstrom = quor_core::cell_of_vectors(v);
        return std::nullopt;
    };
    // With both forms present, each is copied as sent and nothing is derived.
    if (s.box_vectors_angstrom && s.unit_cell_angstrom) {
        out.box_vectors_angstrom = *s.box_vectors_angstrom;
        out.unit_cell_angstrom = *s.unit_cell_angstrom;
    } else if (s.box_vectors_angstrom) {
        out.box_vectors_angstrom = *s.box_vectors_angstrom;
        if (auto e = cell_from_vectors(out.box_vectors_angstrom)) return *e;
    } else if (s.unit_cell_angstrom) {
        const auto& cell = *s.unit_cell_angstrom;
        out.unit_cell_angstrom = cell;
        auto vectors = unit_cell_vectors(cell);
        if (auto* error = std::get_if<std::string>(&vectors)) return *error;
        out.box_vectors_angstrom = std::get<CellVectors>(vectors);
    } else {
        // Sizes 100, 80, 60 become rows (100,0,0), (0,80,0), (0,0,60), and the cell then follows
        // from those rows. A zero size is caught by the length check.
        const auto& b = s.box_size_angstrom;
        out.box_vectors_angstrom = {Triple{b[0], 0, 0}, Triple{0, b[1], 0}, Triple{0, 0, b[2]}};
        if (auto e = cell_from_vectors(out.box_vectors_angstrom)) return *e;
    }
    return out;
}

std::optional<std::string> validate_placement_options(const PlacementOptions& p) {
    if (p.mode != "deterministic" && p.mode != "seeded") return "system.placement.mode must be deterministic or seeded";
    if (p.candidate_source != "grid" && p.candidate_source != "random")
        return "system.placement.candidate_source must be grid or random";
    // Together with the next rule, this means random candidates always come with a seed.
    if (p.mode == "seeded" && !p.random_seed)
        return "system.placement.random_seed is required when system.placement.mode is seeded";
    if (p.candidate_source == "random" && p.mode != "seeded")
        return "system.placement.candidate_source random requires system.placement.mode seeded";
    // Zero steps are accepted while relaxation is off.
    if (p.relaxation && p.max_steps == 0) return "system.placement.max_steps must be > 0 when relaxation is enabled";
    if (p.push_tolerance_angstrom <= 0.0f) return "system.placement.push_tolerance_angstrom must be > 0";
    // Unlike the tolerance above, the two multipliers may be zero.
    if (p.lipid_push_multiplier < 0.0f) return "system.placement.lipid_push_multiplier must be >= 0";
    if (p.edge_push_multiplier < 0.0f) return "system.placement.edge_push_multiplier must be >= 0";
    return std::nullopt;
}

// Only seeded mode with random candidates gets the first name; seeded mode on the grid reports the
// grid name.
std::string placement_algorithm_name(const PlacementOptions& p) {
    if (p.mode == "seeded" && p.candidate_source == "random")
        return "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation";
    return "rectangular_grid_pair_edge_exclusion_relaxation";
}

}  // namespace vorn_membrane
