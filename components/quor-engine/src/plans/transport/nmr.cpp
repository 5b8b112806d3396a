// Bond-vector series for NMR relaxation analysis.

#include "quor_engine/plans/transport/nmr.hpp"

#include <cmath>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::TrajError;

// Collects the unit vector of each atom pair in every frame and returns them as a matrix with one
// row per frame. process_chunk appends to vectors_ in frame, then pair order, either from the
// device or from the host loop, and counts frames alongside; finalize relies on the two staying in
// step. init clears both and uploads the pairs when there is a device.
NmrIredPlan::NmrIredPlan(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, double length_scale, bool pbc)
    : pairs_(std::move(pairs)), length_scale_(length_scale), pbc_(pbc) {}

void NmrIredPlan::init(const quor_core::System&, const executor::Device& device) {
    vectors_.clear();
    frame_count_ = 0;
    anchors_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu(); gpu && !pairs_.empty()) {
        std::vector<std::uint32_t> triples;
        triples.reserve(3 * pairs_.size());
        // The device anchors have three slots, while a bond needs two atoms; the first atom is
        // repeated to fill the third.
        for (const auto& [first, second] : pairs_) triples.insert(triples.end(), {first, second, first});
        anchors_ = gpu->anchors(triples);
    }
}

void NmrIredPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&,
                                const executor::Device& device) {
    const std::size_t n_frames = chunk.n_frames;
    // Without pairs the frames are still counted, so the result keeps its row count with zero
    // columns.
    if (pairs_.empty()) {
        frame_count_ += n_frames;
        return;
    }
    // The minimum image of each frame's box, scaled (pbc only); a frame without a box fails here.
    std::vector<quor_core::MinimumImage> images;
    if (pbc_) {
        images.reserve(n_frames);
        for (std::size_t f = 0; f < n_frames; ++f) {
            // Called for its check alone; the result is dropped.
            frame_minimum_image(chunk, f, true);
            images.emplace_back(chunk.box_of(f), length_scale_);
        }
    }
    // Indices are checked once per chunk, ahead of both paths, since neither checks them again.
    if (n_frames > 0)
        for (const auto& [first, second] : pairs_)
            if (first >= chunk.n_atoms || second >= chunk.n_atoms)
                throw TrajError::parse("nmr pair index out of bounds for frame chunk");

    // When device_images turns the chunk down, the host loop below does the work even though a
    // device is present.
    if (anchors_ && device.gpu() && device_images(chunk, pbc_)) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const float scale = static_cast<float>(length_scale_);
        std::vector<quor_gpu::Float4> out;
        if (pbc_) {
            std::vector<quor_gpu::Float4> boxes;
            for (const quor_core::MinimumImage& image : images) {
                const Vec3d l = *image.lengths();
                boxes.push_back({static_cast<float>(l[0]), static_cast<float>(l[1]), static_cast<float>(l[2]), 0.0f});
            }
            out = gpu.orientation_vector_pbc(coords, chunk.n_atoms, n_frames, scale, *anchors_, boxes);
        } else {
            out = gpu.orientation_vector(coords, chunk.n_atoms, n_frames, scale, *anchors_);
        }
        for (const quor_gpu::Float4& v : out) vectors_.insert(vectors_.end(), {v.x, v.y, v.z});
        frame_count_ += n_frames;
        return;
    }

    for (std::size_t f = 0; f < n_frames; ++f) {
        for (const auto& [first, second] : pairs_) {
            const quor_core::Row4& a = chunk.coords[f * chunk.n_atoms + first];
            const quor_core::Row4& b = chunk.coords[f * chunk.n_atoms + second];
            Vec3d v;
            for (int k = 0; k < 3; ++k) v[k] = length_scale_ * static_cast<double>(b[k] - a[k]);
            // The difference is scaled before imaging because the images were built with the same
            // scale. In a rectangular box with edge 10, a difference of 9.5 becomes -0.5.
            if (pbc_) v = images[f](v);
            const double len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            // A vector (3, 0, 4) is stored as (0.6, 0, 0.8). Coinciding atoms have no direction
            // and store three zeros, which keeps later pairs in their columns.
            if (len2 > 0.0) {
                const double inv = 1.0 / std::sqrt(len2);
                for (const double x : v) vectors_.push_back(static_cast<float>(x * inv));
            } else {
                vectors_.insert(vectors_.end(), 3, 0.0f);
            }
        }
    }
    frame_count_ += n_frames;
}

executor::PlanOutput NmrIredPlan::finalize() {
    // Moves the vectors out and leaves the member empty. Two pairs give 6 columns per row.
    return executor::Matrix{std::exchange(vectors_, {}), frame_count_, 3 * pairs_.size()};
}

}  // namespace quor_engine::plans
