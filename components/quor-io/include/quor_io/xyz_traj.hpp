#pragma once
// Multi-frame XYZ files as trajectories: blocks of an atom-count line, a comment line and one
// "element x y z" line per atom. The file is parsed completely when it is opened. Coordinates are
// ångström; there are no boxes, times or velocities. There is no XYZ trajectory writer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"

namespace quor_io {

using quor_core::Row3;

class XyzTrajReader final : public TrajReader {
public:
    // Reads and checks the whole file. Throws TrajError.
    static std::unique_ptr<XyzTrajReader> open(const std::filesystem::path& path);

    std::size_t n_atoms() const override { return n_atoms_; }
    // The number of frames.
    std::optional<std::size_t> n_frames_hint() const override { return n_frames_; }
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Moves the cursor; reads nothing.
    std::size_t skip_frames(std::size_t n) override;
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    FrameChunkBuilder& out) override;
    // Back to the first frame.
    void reset() override { cursor_ = 0; }

private:
    XyzTrajReader() = default;

    std::vector<Row3> coords_;  // all frames back to back, n_atoms_ rows each
    std::size_t n_frames_ = 0;
    std::size_t cursor_ = 0;
    std::size_t n_atoms_ = 0;
};

}  // namespace quor_io
