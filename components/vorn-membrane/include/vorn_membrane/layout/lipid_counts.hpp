#pragma once
// Lipid counts of one leaflet: the copy total from explicit counts or from the free area and the
// area per lipid, its distribution over the composition entries, and the resolution of every
// entry into beads, net charge, charge source and lateral radius.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_membrane/contract/request.hpp"
#include "vorn_membrane/runtime.hpp"

namespace vorn_membrane {

// Copies per composition entry for a leaflet total (the sum of explicit counts when above 0,
// else the area-based total): entries with a count keep it; the remainder up to the larger of the
// total and the entry count goes to the open entries by fraction (largest key first) or equally.
std::vector<std::uint64_t> distribute_lipid_counts(const std::vector<LipidComponent>& composition, std::uint64_t total);

// floor(area / apl + 0.5) with saturation; a negative or NaN area counts as 0.
std::uint64_t area_lipid_total(float available_area_angstrom2, float apl_angstrom2);

// The entry's own beads, else its template's, else one bead named from the lipid name.
std::vector<BuildBeadTemplate> normalized_lipid_beads(const LipidComponent& entry, const std::string& force_field);

// Beads, charge, template and radius of one entry; the error is a message.
std::variant<ResolvedLipid, std::string> resolve_lipid_entry(const LipidComponent& entry, const std::string& force_field,
                                                             std::optional<float> leaflet_apl_angstrom2, std::uint64_t count);

}  // namespace vorn_membrane
