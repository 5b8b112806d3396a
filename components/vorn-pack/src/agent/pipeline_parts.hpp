#pragma once
// What the pack pipeline's sources share: the namespace aliases and the helpers more than one of
// them uses (components, packer configuration, documents, run).

#include "vorn_pack/agent/pipeline.hpp"

#include "text.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace vorn_pack::agent {

namespace fs = std::filesystem;
using shared_contract::ErrorDetail;
using Vec3f = std::array<float, 3>;

// `v` rounded to a whole count: 0 for a value not above 0 (or NaN), the largest count beyond it.
inline std::uint64_t pipeline_saturating_round(double v) {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Whether the request asks for its net charge to be neutralised.
inline bool neutralize_requested(const BuildRequest& request) { return neutralize_enabled(request.environment.ions.neutralize); }

}  // namespace vorn_pack::agent
