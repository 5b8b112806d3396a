#pragma once
// TRR trajectories (GROMACS, uncompressed): per frame a step, a time, lambda, a 3x3 box and,
// each optional, coordinates, velocities and forces. Coordinates, boxes and velocities are nm
// (nm/ps) in the file and ångström (Å/ps) here; forces are kJ mol^-1 nm^-1 on both sides. Files
// are read and written through the xdrfile library. Frames that store no coordinates (GROMACS
// writes one at every step where only velocities or forces fall due) are passed over by every read,
// skip and count, as GROMACS's own tools pass over them: frame positions and the frame-count hint
// count the frames that store coordinates.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

// One TRR frame kept in memory.
struct TrrFrameData {
    std::vector<quor_core::Row4> coords;                   // Å, [x, y, z, 1]
    // Only when wanted and stored by the frame.
    std::optional<std::vector<quor_core::Row3>> velocities;  // Å/ps
    std::optional<std::vector<quor_core::Row3>> forces;      // as stored
    std::optional<float> time;                             // ps
    std::optional<float> lambda;
    FrameBox box;
};

// What a frame read delivers besides the coordinates.
struct TrrWants {
    bool box = true;
    bool time = true;
    bool velocities = false;
    bool forces = false;
    bool lambda = false;
};

class TrrReader final : public TrajReader {
public:
    // Opens `path`, counts its frames and positions the reader at the first frame. Throws TrajError
    // (Parse "TRR file stores no coordinates: <path>" when no frame of the file stores any).
    static std::unique_ptr<TrrReader> open(const std::filesystem::path& path);
    ~TrrReader() override;

    std::size_t n_atoms() const override;
    std::optional<std::size_t> n_frames_hint() const override;
    // Velocities and forces, when wanted, come only from frames that store them: a chunk whose
    // frames store none carries none.
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Passes over frames by their headers without reading their data.
    std::size_t skip_frames(std::size_t n) override;

    // The next frame, or none at the end of the file.
    std::optional<TrrFrameData> read_next_frame(const TrrWants& wants);
    // Frames at positions begin, begin + step, ... below end (counted from the current position),
    // with their positions. Throws TrajError (Parse "step must be >= 1" for step 0).
    std::pair<std::vector<TrrFrameData>, std::vector<std::size_t>> collect_strided_frames(std::size_t begin,
                                                                                          std::size_t end,
                                                                                          std::size_t step,
                                                                                          const TrrWants& wants);
    // The frames at the listed positions, in list order; positions past the end are left out.
    std::vector<TrrFrameData> collect_selected_frames(std::span<const std::uint64_t> positions,
                                                      const TrrWants& wants);
    // Rewinds to the first frame. Throws TrajError.
    void reset() override;

private:
    struct State;
    explicit TrrReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class TrrWriter final : public TrajWriter {
public:
    // Creates (or truncates) `path`. Throws TrajError.
    static std::unique_ptr<TrrWriter> create(const std::filesystem::path& path, std::size_t n_atoms);
    ~TrrWriter();
    TrrWriter(const TrrWriter&) = delete;
    TrrWriter& operator=(const TrrWriter&) = delete;

    // Every field of the frame.
    void write_frame(const WriterFrame& f) override {
        write_frame(f.coords, f.box, f.step, f.time, f.lambda, f.velocities, f.forces);
    }
    // Appends one frame; `time` defaults to the step, `lambda` to 0. Throws TrajError; a frame
    // whose coordinate, velocity or force row count differs from n_atoms writes nothing.
    void write_frame(std::span<const quor_core::Row3> coords, const FrameBox& box, std::size_t step,
                     std::optional<float> time, std::optional<float> lambda,
                     std::optional<std::span<const quor_core::Row3>> velocities,
                     std::optional<std::span<const quor_core::Row3>> forces);
    // Hands the buffered bytes to the file system. Throws TrajError.
    void flush() override;
    std::size_t n_atoms() const;

private:
    struct State;
    explicit TrrWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quor_io
