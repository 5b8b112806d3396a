#pragma once
// Frame chunks: the unit in which frames travel from a trajectory reader to its consumer, and
// the reusable builder readers write into. Coordinates are four floats per atom (x, y, z in
// ångström and 1.0), frame-major.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quor_core {

using Row4 = std::array<float, 4>;
using Row3 = std::array<float, 3>;
using Mat3f = std::array<std::array<float, 3>, 3>;

// The periodic box of one frame. For Triclinic, row i of `matrix` is box vector i.
struct FrameBox {
    enum class Kind : std::uint8_t { None = 0, Orthorhombic, Triclinic };

    Kind kind = Kind::None;
    Row3 lengths{0.0f, 0.0f, 0.0f};  // Orthorhombic edge lengths
    Mat3f matrix{};                  // Triclinic box vectors, row by row

    static FrameBox none() { return {}; }
    static FrameBox orthorhombic(float lx, float ly, float lz) {
        FrameBox b;
        b.kind = Kind::Orthorhombic;
        b.lengths = {lx, ly, lz};
        return b;
    }
    static FrameBox triclinic(const Mat3f& m) {
        FrameBox b;
        b.kind = Kind::Triclinic;
        b.matrix = m;
        return b;
    }
    bool operator==(const FrameBox& other) const;
};

struct FrameChunk {
    std::vector<Row4> coords;                        // n_frames * n_atoms rows
    std::vector<FrameBox> box;                       // n_frames entries, or empty when not wanted
    std::optional<std::vector<float>> time_ps;       // per frame
    std::optional<std::vector<Row3>> velocities;     // n_frames * n_atoms rows
    std::optional<std::vector<Row3>> forces;         // n_frames * n_atoms rows
    std::optional<std::vector<float>> lambda_value;  // per frame
    std::optional<std::vector<std::int64_t>> step;   // per frame: the MD step, where the file stores it
    std::size_t n_atoms = 0;
    std::size_t n_frames = 0;

    std::span<const Row4> frame(std::size_t k) const { return {coords.data() + k * n_atoms, n_atoms}; }
    // The box of frame k; no box when the chunk holds none for it.
    FrameBox box_of(std::size_t k) const { return k < box.size() ? box[k] : FrameBox::none(); }
    // Whether frame k carries velocities (forces): the chunk holds them and the frame's rows are
    // not the NaN rows of a frame that had none.
    bool has_velocities(std::size_t k) const { return velocities && !extra_rows_missing(extra_rows(*velocities, k)); }
    bool has_forces(std::size_t k) const { return forces && !extra_rows_missing(extra_rows(*forces, k)); }
    std::span<const Row3> extra_rows(const std::vector<Row3>& rows, std::size_t k) const {
        return {rows.data() + k * n_atoms, n_atoms};
    }
    // The rows a frame without velocities or forces holds in a chunk whose other frames have them:
    // every value NaN.
    static bool extra_rows_missing(std::span<const Row3> rows) {
        return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const Row3& r) {
            return std::isnan(r[0]) && std::isnan(r[1]) && std::isnan(r[2]);
        });
    }
};

class FrameChunkBuilder {
public:
    FrameChunkBuilder(std::size_t n_atoms, std::size_t capacity_frames);

    // Starts a new chunk: buffers emptied (memory kept), wanted buffers grown to capacity.
    void reset(std::size_t n_atoms, std::size_t capacity_frames);
    // Opens the next frame; returns its n_atoms zeroed rows for the reader to fill.
    std::span<Row4> start_frame(const FrameBox& box, std::optional<float> time);
    // As start_frame, for readers that write all four values of every row: the rows are not
    // zeroed first and may hold values of an earlier chunk until the reader overwrites them.
    std::span<Row4> start_frame_overwrite(const FrameBox& box, std::optional<float> time);
    // Adds the extras of the frame opened last. Throws TrajError (Parse).
    void set_frame_extras(std::optional<std::span<const Row3>> velocities,
                          std::optional<std::span<const Row3>> forces, std::optional<float> lambda);
    // Records the MD step of the frame opened last (kept only when include_step is set). A chunk
    // carries steps when every frame of it was given one.
    void set_frame_step(std::int64_t step);
    // Moves the buffers out as a chunk. Throws TrajError (Parse); on failure nothing moves.
    FrameChunk finish_take();
    // Adopts a used chunk's buffers for the next chunk.
    void reclaim(FrameChunk&& chunk);

    std::size_t n_atoms() const noexcept { return n_atoms_; }
    std::size_t n_frames() const noexcept { return n_frames_; }
    // Read access to the rows written so far (for readers that post-process a frame).
    std::span<Row4> coords() noexcept { return {coords_.data(), coords_len_}; }
    std::size_t coords_capacity() const noexcept { return coords_.capacity(); }
    // The boxes of the frames written so far (none unless include_box is set).
    std::span<const FrameBox> boxes() const noexcept { return box_; }

    // What the consumer wants; kept across reset, finish_take and reclaim.
    bool include_box = true;
    bool include_time = true;
    bool include_velocities = false;
    bool include_forces = false;
    bool include_lambda = false;
    bool include_step = false;

private:
    std::span<Row4> open_frame(const FrameBox& box, std::optional<float> time, bool zero);

    // coords_ keeps its size as a high-water mark across chunks, so that reused rows are not
    // value-initialised again; coords_len_ is the number of rows written in this chunk.
    std::vector<Row4> coords_;
    std::size_t coords_len_ = 0;
    std::vector<FrameBox> box_;
    std::vector<float> time_ps_;
    std::vector<Row3> velocities_;
    std::vector<Row3> forces_;
    std::vector<float> lambda_value_;
    std::vector<std::int64_t> step_;
    std::size_t steps_given_ = 0;
    std::size_t n_atoms_ = 0;
    std::size_t n_frames_ = 0;
    bool time_seen_ = false;
    bool velocities_seen_ = false;
    bool forces_seen_ = false;
    bool lambda_seen_ = false;
};

}  // namespace quor_core
