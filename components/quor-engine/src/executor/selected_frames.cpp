/*
 * Copies single frames out of chunks into records that own their data, and plays such records back
 * through the reader interface. SelectedFramesReader checks the row counts once at construction,
 * so its read methods can copy rows without testing them again. Both read methods advance the same
 * cursor, so mixing them continues through the list and does not start over.
 */
#include "quor_engine/executor/selected_frames.hpp"

#include <algorithm>
#include <string>

#include "quor_core/error.hpp"

namespace quor_engine::executor {

// Optional parts are filled only when the chunk carries them for position p; otherwise the record
// keeps its default box or an empty optional. The copies let the record outlive the chunk, whose
// buffers callers hand back to their builder.
SelectedFrame extract_chunk_frame(const quor_core::FrameChunk& chunk, std::size_t p) {
    if (p >= chunk.n_frames) {
        throw quor_core::TrajError::invalid("frame position " + std::to_string(p) + " is beyond the chunk's " +
                                            std::to_string(chunk.n_frames) + " frames");
    }
    SelectedFrame frame;
    const auto rows = chunk.frame(p);
    frame.coords.assign(rows.begin(), rows.end());
    if (p < chunk.box.size()) frame.box = chunk.box[p];
    if (chunk.time_ps && p < chunk.time_ps->size()) frame.time = (*chunk.time_ps)[p];
    if (chunk.has_velocities(p)) {
        const auto v = chunk.extra_rows(*chunk.velocities, p);
        frame.velocities.emplace(v.begin(), v.end());
    }
    if (chunk.has_forces(p)) {
        const auto f = chunk.extra_rows(*chunk.forces, p);
        frame.forces.emplace(f.begin(), f.end());
    }
    if (chunk.lambda_value && p < chunk.lambda_value->size()) frame.lambda = (*chunk.lambda_value)[p];
    return frame;
}

SelectedFramesReader::SelectedFramesReader(std::vector<SelectedFrame> frames, std::size_t n_atoms)
    : frames_(std::move(frames)), n_atoms_(n_atoms) {
    for (std::size_t k = 0; k < frames_.size(); ++k) {
        if (frames_[k].coords.size() != n_atoms_) {
            throw quor_core::TrajError::mismatch("selected frame " + std::to_string(k) + " holds " +
                                                 std::to_string(frames_[k].coords.size()) + " rows for " +
                                                 std::to_string(n_atoms_) + " atoms");
        }
    }
}

std::size_t SelectedFramesReader::read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) {
    if (cursor_ >= frames_.size()) return 0;
    // A request for 0 frames is treated as 1, because a return of 0 is what marks the end.
    const std::size_t q = std::max<std::size_t>(max_frames, 1);
    out.reset(n_atoms_, q);
    const std::size_t n = std::min(q, frames_.size() - cursor_);
    for (std::size_t k = 0; k < n; ++k) {
        const SelectedFrame& frame = frames_[cursor_];
        auto rows = out.start_frame(frame.box, frame.time);
        std::copy(frame.coords.begin(), frame.coords.end(), rows.begin());
        // The spans point into the stored record, which stays in frames_, so nothing is copied
        // before the call.
        out.set_frame_extras(frame.velocities ? std::optional<std::span<const quor_core::Row3>>(*frame.velocities)
                                              : std::nullopt,
                             frame.forces ? std::optional<std::span<const quor_core::Row3>>(*frame.forces)
                                          : std::nullopt,
                             frame.lambda);
        ++cursor_;
    }
    return n;
}

std::size_t SelectedFramesReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                      quor_core::FrameChunkBuilder& out) {
    // Checked before any row is read, since the indices address the stored coordinates directly
    // below.
    quor_io::validate_selection(indices, n_atoms_);
    const std::size_t q = std::max<std::size_t>(max_frames, 1);
    out.reset(indices.size(), q);
    if (cursor_ >= frames_.size()) return 0;
    const std::size_t n = std::min(q, frames_.size() - cursor_);
    for (std::size_t k = 0; k < n; ++k) {
        const SelectedFrame& frame = frames_[cursor_];
        auto rows = out.start_frame(frame.box, frame.time);
        // Output row j takes atom indices[j], so the rows follow the order of the selection:
        // indices 5, 2 put atom 5 first.
        for (std::size_t j = 0; j < indices.size(); ++j) rows[j] = frame.coords[indices[j]];
        auto gather = [&](const std::optional<std::vector<quor_core::Row3>>& all,
                          std::vector<quor_core::Row3>& picked) -> std::optional<std::span<const quor_core::Row3>> {
            if (!all) return std::nullopt;
            picked.clear();
            for (const std::uint32_t i : indices) picked.push_back((*all)[i]);
            return std::span<const quor_core::Row3>(picked);
        };
        // These buffers back the spans that gather returns, so they must live until
        // set_frame_extras has returned. Velocities and forces need one each, as both spans are in
        // use in the same call.
        std::vector<quor_core::Row3> v, f;
        out.set_frame_extras(gather(frame.velocities, v), gather(frame.forces, f), frame.lambda);
        ++cursor_;
    }
    return n;
}

}  // namespace quor_engine::executor
