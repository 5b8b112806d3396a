#include <algorithm>
#include <string>

#include "quor_core/error.hpp"
#include "quor_io/reader.hpp"

namespace quor_io {

std::size_t TrajReader::skip_frames(std::size_t n) { return default_skip_frames(n); }

std::size_t TrajReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                            FrameChunkBuilder& out) {
    return default_read_chunk_selected(max_frames, indices, out);
}

namespace {

[[noreturn]] void not_offered(const char* what) {
    throw TrajError::unsupported(std::string("this trajectory's reader offers no ") + what);
}

}  // namespace

void TrajReader::reset() { not_offered("rewind"); }

std::size_t TrajReader::read_chunk_into_coords3(std::size_t, std::span<float>) { not_offered("flat reads"); }

std::size_t TrajReader::read_chunk_into_coords3_selected(std::size_t, std::span<const std::uint32_t>,
                                                         std::span<float>) {
    not_offered("flat reads");
}

std::size_t TrajReader::read_chunk_into_coords3_with_cells(std::size_t, std::span<float>, std::vector<FrameBox>*,
                                                           std::vector<std::optional<float>>*) {
    not_offered("flat reads with cells");
}

std::uint64_t TrajReader::position() const { not_offered("read position"); }

void TrajReader::seek_position(std::uint64_t) { not_offered("read position"); }

quor_core::CellsReadAsNone TrajReader::take_cells_read_as_none() { return {}; }

std::size_t TrajReader::default_skip_frames(std::size_t n) {
    if (n == 0) return 0;
    const std::size_t batch = std::min<std::size_t>(std::max<std::size_t>(n, 1), 256);
    FrameChunkBuilder scratch(n_atoms(), batch);
    scratch.include_box = false;
    scratch.include_time = false;
    std::size_t skipped = 0;
    while (skipped < n) {
        const std::size_t got = read_chunk(std::min(batch, n - skipped), scratch);
        if (got == 0) break;
        skipped += got;
    }
    return skipped;
}

std::size_t TrajReader::default_read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                    FrameChunkBuilder& out) {
    const std::size_t n = n_atoms();
    const std::vector<std::size_t> sel = validate_and_materialize_selection(indices, n);
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    FrameChunkBuilder scratch(n, m);
    scratch.include_box = out.include_box;
    scratch.include_time = out.include_time;
    scratch.include_velocities = out.include_velocities;
    scratch.include_forces = out.include_forces;
    scratch.include_lambda = out.include_lambda;
    const std::size_t got = read_chunk(m, scratch);
    if (got == 0) {
        out.reset(sel.size(), m);
        return 0;
    }
    FrameChunk chunk = scratch.finish_take();
    out.reset(sel.size(), m);
    std::vector<quor_core::Row3> vel, frc;
    for (std::size_t i = 0; i < chunk.n_frames; ++i) {
        std::optional<float> time;
        if (chunk.time_ps) time = (*chunk.time_ps)[i];
        std::optional<float> lambda;
        if (chunk.lambda_value) lambda = (*chunk.lambda_value)[i];
        const FrameBox box = chunk.box_of(i);
        auto rows = out.start_frame(box, time);
        const std::size_t base = i * n;
        for (std::size_t j = 0; j < sel.size(); ++j) rows[j] = chunk.coords[base + sel[j]];
        std::optional<std::span<const quor_core::Row3>> v, f;
        if (chunk.velocities) {
            vel.resize(sel.size());
            for (std::size_t j = 0; j < sel.size(); ++j) vel[j] = (*chunk.velocities)[base + sel[j]];
            v = std::span<const quor_core::Row3>(vel);
        }
        if (chunk.forces) {
            frc.resize(sel.size());
            for (std::size_t j = 0; j < sel.size(); ++j) frc[j] = (*chunk.forces)[base + sel[j]];
            f = std::span<const quor_core::Row3>(frc);
        }
        out.set_frame_extras(v, f, lambda);
    }
    return chunk.n_frames;
}

void validate_selection(std::span<const std::uint32_t> indices, std::size_t n_atoms) {
    for (std::uint32_t idx : indices) {
        if (idx >= n_atoms) {
            throw TrajError::mismatch("selection index " + std::to_string(idx) + " out of bounds for trajectory with " +
                                      std::to_string(n_atoms) + " atoms");
        }
    }
}

std::vector<std::size_t> validate_and_materialize_selection(std::span<const std::uint32_t> indices,
                                                            std::size_t n_atoms) {
    validate_selection(indices, n_atoms);
    return std::vector<std::size_t>(indices.begin(), indices.end());
}

}  // namespace quor_io
