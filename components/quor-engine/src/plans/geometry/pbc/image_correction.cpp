// Imaging of selected atoms into the primary cell.

#include <cmath>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry_math.hpp"
#include "quor_engine/plans/image.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

struct ImageGpuState {
    quor_gpu::DeviceBuffer<std::uint32_t> mask;
};

ImagePlan::ImagePlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
ImagePlan::~ImagePlan() = default;
ImagePlan::ImagePlan(ImagePlan&&) noexcept = default;

void ImagePlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    mask_.assign(system.n_atoms(), 0);
    for (const std::uint32_t a : selection_.view())
        if (a < mask_.size()) mask_[a] = 1;
    gpu_state_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        const std::vector<std::uint32_t> flags(mask_.begin(), mask_.end());
        gpu_state_ = std::make_unique<ImageGpuState>(ImageGpuState{gpu->upload_u32(flags)});
    }
}

void ImagePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (gpu_state_ && device.gpu()) {
        const CellRows cells = chunk_cell_mats(chunk);
        const std::vector<float> out =
            device.gpu()->image_coords(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames,
                                       quor_gpu::convert_coords(cells.cell), quor_gpu::convert_coords(cells.inv),
                                       gpu_state_->mask);
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    // Each frame is written straight into the output; a failing frame leaves the earlier ones.
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const FrameBox box = f < chunk.box.size() ? chunk.box[f] : FrameBox::none();
        if (box.kind == FrameBox::Kind::None) throw TrajError::mismatch("image requires box vectors");
        std::optional<quor_core::CellPair> cell;
        if (box.kind == FrameBox::Kind::Triclinic) cell = quor_core::cell_and_inv_from_box(box);
        const std::span<const Row4> rows = chunk.frame(f);
        const std::size_t start = values_.size();
        values_.resize(start + rows.size() * 3);
        float* out = values_.data() + start;
        const std::size_t n_mask = std::min(mask_.size(), rows.size());
        if (box.kind == FrameBox::Kind::Orthorhombic) {
            const quor_core::Vec3d len = quor_core::box_lengths(box);
            for (std::size_t i = 0; i < rows.size(); ++i, out += 3) {
                const bool selected = i < n_mask && mask_[i] != 0;
                for (int k = 0; k < 3; ++k) {
                    const double v = rows[i][k];
                    // Inside [0, L) the rule gives v itself: skip the division.
                    const bool wrap = selected && len[k] > 0.0 && !(v >= 0.0 && v < len[k]);
                    out[k] = wrap ? static_cast<float>(v - std::floor(v / len[k]) * len[k]) : rows[i][k];
                }
            }
        } else {
            const quor_core::CellPair& m = *cell;
            for (std::size_t i = 0; i < rows.size(); ++i, out += 3) {
                if (!(i < n_mask && mask_[i] != 0)) {
                    for (int k = 0; k < 3; ++k) out[k] = rows[i][k];
                    continue;
                }
                double s[3];
                for (int k = 0; k < 3; ++k) {
                    s[k] = rows[i][0] * m.inv[0][k] + rows[i][1] * m.inv[1][k] + rows[i][2] * m.inv[2][k];
                    s[k] -= std::floor(s[k]);
                }
                for (int k = 0; k < 3; ++k)
                    out[k] = static_cast<float>(s[0] * m.cell[0][k] + s[1] * m.cell[1][k] + s[2] * m.cell[2][k]);
            }
        }
    }
}

executor::PlanOutput ImagePlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
