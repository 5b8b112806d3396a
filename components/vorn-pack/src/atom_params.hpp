#pragma once
// Per-atom overlap parameters of a structure: hard radius, penalty weight and the optional
// short-distance term, from the structure's and the configuration's settings and overrides.

#include <cstddef>
#include <vector>

#include "vorn_pack/config.hpp"

namespace vorn_pack {

struct AtomParams {
    float radius = 1.0f;
    float fscale = 1.0f;
    float short_radius = 0.0f;
    float short_radius_scale = 1.0f;
    bool use_short = false;

    bool operator==(const AtomParams&) const = default;
};

// Throws PackError (InvalidConfig) for an override index out of range or a non-positive radius,
// short radius or weight.
std::vector<AtomParams> build_atom_params(const PackConfig& config, const StructureSpec& structure,
                                          std::size_t atom_count);
// Radii and short radii times `scale`; an exact copy when the scale is 1 within f32 epsilon.
std::vector<AtomParams> scale_atom_params(const std::vector<AtomParams>& params, float scale);

}  // namespace vorn_pack
