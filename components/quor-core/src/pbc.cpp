/*
 * Builds periodic boxes from two corners, or from a size with the lower corner at the origin,
 * throwing unless each length is positive.
 */
#include "quor_core/pbc.hpp"

#include "quor_core/error.hpp"

namespace quor_core {

PbcBox PbcBox::from_bounds(const Row3& min, const Row3& max) {
    PbcBox box{min, max, {}};
    for (int axis = 0; axis < 3; ++axis) {
        const float len = max[axis] - min[axis];
        // Written as a negation so that a NaN length is refused too.
        if (!(len > 0.0f)) throw TrajError::invalid("pbc bounds must have max > min");
        box.length[axis] = len;
    }
    return box;
}

PbcBox PbcBox::from_size(const Row3& size) {
    for (float len : size) {
        if (!(len > 0.0f)) throw TrajError::invalid("pbc box size must be positive");
    }
    return PbcBox{{0.0f, 0.0f, 0.0f}, size, size};
}

}  // namespace quor_core
