#pragma once
// The axis-aligned periodic box of the molecule packer.

#include "quor_core/frame.hpp"

namespace quor_core {

struct PbcBox {
    Row3 min{0.0f, 0.0f, 0.0f};     // lower corner
    Row3 max{0.0f, 0.0f, 0.0f};     // upper corner
    Row3 length{0.0f, 0.0f, 0.0f};  // max - min per axis, every component > 0

    // Throws TrajError (Invalid) "pbc bounds must have max > min".
    static PbcBox from_bounds(const Row3& min, const Row3& max);
    // Box from the origin to `size`. Throws TrajError (Invalid) "pbc box size must be positive".
    static PbcBox from_size(const Row3& size);
};

}  // namespace quor_core
