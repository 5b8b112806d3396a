#pragma once
// In-memory records handed between the stages of a membrane build: resolved lipids, emitted
// beads, what the solvent emission hands back, and the small 2-D records of the leaflet layout
// and its relaxation. None of them is serialised by itself.
//
// Lengths in ångström, charges in elementary charges, reals single precision.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorn_membrane/geometry/region.hpp"
#include "vorn_membrane/contract/result.hpp"
#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

// Reference bead radius: a bead's clash and excluded radius is its exclusion scale times this.
inline constexpr float kReferenceBeadRadiusAngstrom = 2.64f;

// Exclusion scales of emitted beads by kind.
inline constexpr float kLipidExclusionScale = 1.0f;
inline constexpr float kProteinExclusionScale = 2.0f;
inline constexpr float kSoluteExclusionScale = 0.0f;
inline constexpr float kSolventExclusionScale = 0.0f;

// One composition entry of one leaflet, resolved (also for entries that end with no copies).
struct ResolvedLipid {
    std::string name;
    std::vector<BuildBeadTemplate> beads;
    std::string template_id;
    std::string charge_source;
    std::uint64_t count = 0;
    float net_charge_e = 0.0f;
    float radius_angstrom = 0.0f;

    // Sum of the bead charges (may differ from the net charge when a template's net charge is used).
    float bead_charge_sum_e() const;
};

// One bead ready to be written. Residue numbers come from one build-wide counter starting at 1:
// lipids leaflet by leaflet, then proteins, solutes, solvent and ions.
struct EmittedBead {
    std::string residue_name;
    std::string bead_name;
    std::uint32_t residue_id = 0;
    float charge_e = 0.0f;
    Triple position_angstrom{0.0f, 0.0f, 0.0f};
    float exclusion_scale = 0.0f;
};

// What the solvent and ion emission hands back besides its beads.
struct SolventEmission {
    SolventPlacementSummary summary;
    std::map<std::string, std::uint64_t> solvent_counts;
    float solvent_charge_e = 0.0f;
    float baseline_ion_charge_e = 0.0f;
    float neutralization_input_charge_e = 0.0f;
    // The charge of the solvent and ions as placed: counts a removal took below zero are placed
    // as none, so this can differ from what the neutralisation asked for.
    float placed_charge_e = 0.0f;
};

// An exclusion zone flattened for the relaxation.
struct ExclusionCircle {
    float x = 0.0f;
    float y = 0.0f;
    float radius = 0.0f;
};

struct RelaxationSettings {
    std::uint64_t max_steps = 100;
    float push_tolerance_angstrom = 0.01f;
    float lipid_push_multiplier = 0.25f;
    float edge_push_multiplier = 0.5f;
    float spread_factor = 0.0f;
    bool enabled = true;
};

// Exclusion zones of the request and of the footprint code as circles, in order.
std::vector<ExclusionCircle> exclusion_circles(const std::vector<ExclusionZone>& zones);
ExclusionZone exclusion_zone(const ExclusionZoneOut& zone);

}  // namespace vorn_membrane
