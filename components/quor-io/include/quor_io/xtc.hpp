#pragma once
// XTC trajectories (GROMACS, compressed): per frame a step, a time in ps, a 3x3 box and the
// coordinates in nm at a fixed precision. The reader delivers ångström (x10); the writer takes
// ångström and stores nm (x0.1) at precision 1000. Files are opened, written and flushed through
// the xdrfile library.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

class XtcReader final : public TrajReader {
public:
    // Opens `path` and positions the reader at the first frame. Throws TrajError.
    static std::unique_ptr<XtcReader> open(const std::filesystem::path& path);
    ~XtcReader() override;

    std::size_t n_atoms() const override;
    // Always absent: the file would have to be read through to count its frames.
    std::optional<std::size_t> n_frames_hint() const override;
    // The frames left, counted exactly by walking their headers from the reader's position (each
    // gives its frame's size) without decoding them; the reader stays where it was. A pass over a
    // few bytes a frame, so asked only for outputs that make room for every frame.
    std::optional<std::size_t> n_frames_estimate() const override;
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Passes over frames without decoding their coordinates.
    std::size_t skip_frames(std::size_t n) override;
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    FrameChunkBuilder& out) override;

    // Reads up to min(max_frames, out.size() / (3 n_atoms)) frames into `out` as x, y, z (Å) per
    // atom, frame after frame. Returns the frames written.
    std::size_t read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) override;
    // The same with only the listed atoms per frame, in list order.
    std::size_t read_chunk_into_coords3_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                 std::span<float> out) override;
    // Rewinds to the first frame. Throws TrajError (Io).
    void reset() override;

private:
    struct State;
    explicit XtcReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class XtcWriter final : public TrajWriter {
public:
    // Creates (or truncates) `path`. Throws TrajError.
    static std::unique_ptr<XtcWriter> create(const std::filesystem::path& path, std::size_t n_atoms);
    ~XtcWriter();
    XtcWriter(const XtcWriter&) = delete;
    XtcWriter& operator=(const XtcWriter&) = delete;

    // The coordinates, cell, step and time.
    void write_frame(const WriterFrame& f) override { write_frame(f.coords, f.box, f.step, f.time); }
    // Appends one frame; `time` defaults to the step. Throws TrajError; a frame with the wrong
    // number of rows writes nothing.
    void write_frame(std::span<const quor_core::Row3> coords, const FrameBox& box, std::size_t step,
                     std::optional<float> time);
    // Hands the buffered bytes to the file system. Throws TrajError.
    void flush() override;
    std::size_t n_atoms() const;

private:
    struct State;
    explicit XtcWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quor_io
