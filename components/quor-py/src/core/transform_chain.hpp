#pragma once
// A trajectory's transforms: rewrites of every frame's positions applied to each chunk as it is
// read, before any plan, frame read or writer sees it. Each transform is the in-place form of a
// transform plan (superposition, molecules made whole, centring, imaging) or the unwrapping that
// follows positions across the periodic faces from frame to frame.
//
// A chain is started anew by the first read after it is given or after a rewind: a reference taken
// from the first frame, the unwrapped positions and the molecule layout all come from the frame
// the pass starts with. A chain holding a stateful transform reads the frames it is asked to skip
// through its transforms, so that a listed frame comes out as a read of every frame before it
// gives it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/system.hpp"
#include "quor_io/reader.hpp"

namespace quor_py {

// One pass's working form of a transform.
class FrameTransform {
public:
    virtual ~FrameTransform() = default;
    // Rewrites the positions of every frame of `chunk` (all atoms of `system`) in place. The first
    // call of a pass sees its first frame.
    virtual void apply(quor_core::FrameChunk& chunk, const quor_core::System& system) = 0;
    // Where the transform can, writes the frames as apply would leave them as x, y, z rows into
    // `out` (n_frames * n_atoms * 3 floats) and leaves `chunk` as read; false, with nothing done,
    // where it cannot.
    virtual bool apply_into(const quor_core::FrameChunk&, const quor_core::System&, float*) { return false; }
    // Where the transform moves each frame by one shift taken from some of its atoms, that shift,
    // for readers that move each frame as they write it (the values apply would leave); else null.
    virtual const quor_io::FrameShift* frame_shift() const { return nullptr; }
};

// What a Python transform object holds: its class name, whether a frame's result depends on the
// frames before it, the atoms it names (checked against the trajectory), and how to start a pass.
struct TransformSpec {
    std::string name;
    bool stateful = false;
    // Fits to the system's own coordinates, which the system must hold.
    bool topology_reference = false;
    // Rotates the frames and not their cells, after which a cell no longer images the coordinates.
    bool rotates = false;
    // Reads the frames' cells (imaging, unwrapping, centring in the box).
    bool uses_cell = false;
    std::vector<std::uint32_t> atoms;
    std::function<std::unique_ptr<FrameTransform>(const quor_core::System&)> start;
};

class ChainReader;
// The first transform of the chain that rotates the frames and not their cells, or null.
const TransformSpec* rotating_transform(const ChainReader* chain);

class ChainReader final : public quor_io::TrajReader {
public:
    ChainReader(quor_io::TrajReader& inner, quor_core::System system);

    // Appends transforms, applied after those already held. Each starts at the next frame read.
    void add(std::vector<std::shared_ptr<const TransformSpec>> specs);
    const std::vector<std::shared_ptr<const TransformSpec>>& specs() const noexcept { return specs_; }
    bool stateful() const noexcept;
    // Drops every transform's pass: the next read starts them all anew (after a rewind).
    void restart() noexcept;

    std::size_t n_atoms() const override { return inner_.n_atoms(); }
    std::optional<std::size_t> n_frames_hint() const override { return inner_.n_frames_hint(); }
    std::optional<std::size_t> n_frames_estimate() const override { return inner_.n_frames_estimate(); }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override;
    std::size_t skip_frames(std::size_t n) override;
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    quor_core::FrameChunkBuilder& out) override;
    // read_chunk, the last transform writing its frames as x, y, z rows into `xyz` (room for
    // max_frames frames of every atom) where it can: `written` tells whether it did. With extras
    // wished, the frames are read as read_chunk reads them and not written.
    std::size_t read_chunk_xyz(std::size_t max_frames, quor_core::FrameChunkBuilder& out, float* xyz, bool& written);
    // Where the chain is one transform that moves each frame by a shift and the file's reader moves
    // the frames as it writes them, the flat read of every atom through it (the frames read_chunk_xyz
    // writes); nothing, with nothing read, otherwise.
    std::optional<std::size_t> read_moved_xyz(std::size_t max_frames, std::span<float> out);
    quor_core::CellsReadAsNone take_cells_read_as_none() override { return inner_.take_cells_read_as_none(); }

private:
    // Reads up to `max_frames` frames of every atom into chunk_ and transforms them; the extras
    // `out` wishes are read too.
    std::size_t fill(std::size_t max_frames, const quor_core::FrameChunkBuilder& out);
    // Every transform over `chunk`, each started at its first chunk; with `xyz`, the last one
    // writes its frames there where it can (true), leaving `chunk` as the one before left it.
    bool transform(quor_core::FrameChunk& chunk, float* xyz = nullptr);
    std::size_t read_in_place(std::size_t max_frames, quor_core::FrameChunkBuilder& out, float* xyz, bool& written);
    // Hands the transformed chunk to `out`: all atoms, or those of `indices` in list order.
    void emit(quor_core::FrameChunkBuilder& out, std::span<const std::uint32_t> indices, bool all) const;

    quor_io::TrajReader& inner_;
    quor_core::System system_;
    std::vector<std::shared_ptr<const TransformSpec>> specs_;
    std::vector<std::unique_ptr<FrameTransform>> live_;  // per spec; empty until its pass starts
    quor_core::FrameChunkBuilder builder_;
    quor_core::FrameChunk chunk_;
};

}  // namespace quor_py
