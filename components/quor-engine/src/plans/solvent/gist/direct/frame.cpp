// The box of one frame as the direct energies use it.

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "state.hpp"

namespace quor_engine::plans::gist {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::TrajError;

// The mode set here picks the minimum-image rule in pair_energy: 1 wraps each axis by its length,
// 2 uses the full cell. Without periodicity the frame's box is not even read.
GistBox GistDirectPlan::frame_box(const FrameChunk& chunk, std::size_t frame) const {
    GistBox box;
    if (!periodic_) return box;
    const FrameBox none = FrameBox::none();
    // A frame beyond the end of chunk.box is treated as having no box, which throws below.
    const FrameBox& fb = frame < chunk.box.size() ? chunk.box[frame] : none;
    switch (fb.kind) {
        case FrameBox::Kind::None:
            throw TrajError::mismatch("gist direct with periodic=true requires box vectors");
        case FrameBox::Kind::Orthorhombic:
            box.mode = 1;
            for (int k = 0; k < 3; ++k) box.lengths[k] = static_cast<double>(fb.lengths[k]) * length_scale;
            return box;
        case FrameBox::Kind::Triclinic: {
            // Works on a copy, leaving the chunk as it was. Scaling comes before the inversion so
            // that cell and inverse belong together: an edge of 3 at scale 10 gives 30 and 1/30.
            quor_core::Mat3f m = fb.matrix;
            for (auto& r : m)
                for (float& v : r) v = static_cast<float>(v * length_scale);
            const quor_core::CellPair cp = quor_core::cell_and_inv_from_box(FrameBox::triclinic(m));
            box.mode = 2;
            box.cell = cp.cell;
            box.inverse = cp.inv;
            return box;
        }
    }
    return box;
}

}  // namespace quor_engine::plans::gist
