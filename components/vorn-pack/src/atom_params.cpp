#include "atom_params.hpp"

#include <cmath>
#include <string>

#include "vorn_pack/error.hpp"

namespace vorn_pack {

std::vector<AtomParams> build_atom_params(const PackConfig& config, const StructureSpec& s, std::size_t atom_count) {
    AtomParams d;
    if (s.radius) {
        d.radius = std::fabs(*s.radius);
    } else if (s.min_distance) {
        d.radius = std::fabs(*s.min_distance) / 2.0f;
    } else if (config.min_distance) {
        d.radius = std::fabs(*config.min_distance) / 2.0f;
    }
    d.fscale = s.fscale.value_or(1.0f);
    if (s.short_radius) {
        d.short_radius = std::fabs(*s.short_radius);
    } else if (config.short_tol_dist) {
        d.short_radius = std::fabs(*config.short_tol_dist) / 2.0f;
    }
    if (s.short_radius_scale) {
        d.short_radius_scale = std::fabs(*s.short_radius_scale);
    } else if (config.short_tol_scale) {
        d.short_radius_scale = *config.short_tol_scale;
    }
    d.use_short = config.use_short_tol || s.short_radius || s.short_radius_scale;

    std::vector<AtomParams> params(atom_count, d);
    for (const AtomOverride& o : s.atom_overrides) {
        for (std::size_t index : o.indices) {
            if (index == 0 || index > atom_count) {
                throw PackError::invalid("atom override index " + std::to_string(index) + " out of range");
            }
            AtomParams& p = params[index - 1];
            if (o.radius) p.radius = std::fabs(*o.radius);
            if (o.fscale) p.fscale = *o.fscale;
            if (o.short_radius) {
                p.short_radius = std::fabs(*o.short_radius);
                p.use_short = true;
            }
            if (o.short_radius_scale) {
                p.short_radius_scale = std::fabs(*o.short_radius_scale);
                p.use_short = true;
            }
        }
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        AtomParams& p = params[i];
        const std::string n = std::to_string(i + 1);
        if (p.radius <= 0.0f) throw PackError::invalid("atom radius must be positive (index " + n + ")");
        if (p.use_short) {
            if (p.short_radius <= 0.0f) throw PackError::invalid("short radius must be positive (index " + n + ")");
            if (p.radius <= p.short_radius) {
                throw PackError::invalid("short radius must be smaller than radius (index " + n + ")");
            }
        }
        if (p.fscale <= 0.0f) throw PackError::invalid("fscale must be positive (index " + n + ")");
        if (p.short_radius_scale <= 0.0f) p.short_radius_scale = 1.0f;
    }
    return params;
}

std::vector<AtomParams> scale_atom_params(const std::vector<AtomParams>& params, float scale) {
    std::vector<AtomParams> out = params;
    if (std::fabs(scale - 1.0f) < 1.1920929e-7f) return out;
    for (AtomParams& p : out) {
        p.radius *= scale;
        p.short_radius *= scale;
    }
    return out;
}

}  // namespace vorn_pack
