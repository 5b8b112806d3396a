#pragma once
// Helpers the chain build driver (build.cpp) and the chain build itself (graph_build.cpp) share:
// a residue template's atoms by name, and a unit direction that falls back to x.

#include <cstddef>
#include <map>
#include <string>

#include "text.hpp"
#include "vec3_ops.hpp"
#include "vorn_build/polymer/templates.hpp"

namespace vorn_build::polymer {

// Trimmed atom name -> index; the last atom of a repeated name wins.
inline std::map<std::string, std::size_t> name_map(const ResidueTemplate& t) {
    std::map<std::string, std::size_t> m;
    for (std::size_t i = 0; i < t.atoms.size(); ++i) m[trim(t.atoms[i].name)] = i;
    return m;
}

inline Vec3 unit_or_x(const Vec3& v) noexcept {
    const float l = vec3::norm(v);
    return l > 1e-12f ? vec3::scale(v, 1.0f / l) : Vec3{1, 0, 0};
}

}  // namespace vorn_build::polymer
