/*
 * Gathers frames one after another into flat buffers and hands them over as a chunk. Opening a
 * frame appends its box, time and a step placeholder and returns the coordinate rows for the
 * caller to fill; extras and the step then attach to that latest frame. finish_take checks that
 * the buffers agree with the frame count, then moves them out. reclaim takes a used chunk's
 * storage back, and reset prepares for a new atom count, so memory is reused between chunks.
 */
#include "quor_core/frame.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/huge_pages.hpp"
#include "quor_core/unit_cell.hpp"

namespace quor_core {

// Only the member that belongs to the kind is compared, so leftover lengths or matrix values in a
// None box don't matter. The comparison has no tolerance.
bool FrameBox::operator==(const FrameBox& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::None: return true;
        case Kind::Orthorhombic: return lengths == other.lengths;
        case Kind::Triclinic: return matrix == other.matrix;
    }
    return false;
}

namespace {

// Rows reserved up front at most (64 MiB of coordinates): a frame limit is a limit, not a size, so
// that a limit far past the frames a file holds allocates nothing for them. Longer chunks grow.
constexpr std::size_t kReservedRowsCap = std::size_t{1} << 22;

// Turns the frame limit into a reservation. With 100,000 atoms, 4,194,304 / 100,000 gives at most
// 41 frames; with 5 million atoms the quotient is 0 and is raised to 1, so one whole frame still
// fits. The zero-atom case is split off to avoid dividing by zero.
std::size_t reserved_frames(std::size_t n_atoms, std::size_t capacity_frames) {
    if (n_atoms == 0) return std::min<std::size_t>(capacity_frames, kReservedRowsCap);
    return std::min(capacity_frames, std::max<std::size_t>(1, kReservedRowsCap / n_atoms));
}

}  // namespace

FrameChunkBuilder::FrameChunkBuilder(std::size_t n_atoms, std::size_t capacity_frames) : n_atoms_(n_atoms) {
    const std::size_t frames = reserved_frames(n_atoms, capacity_frames);
    const std::size_t rows = n_atoms * frames;
    reserve_advised(coords_, rows);
    box_.reserve(frames);
    time_ps_.reserve(frames);
}

// coords_ is deliberately not cleared: its size marks how many rows have been initialised so far,
// and coords_len_ alone says how many belong to the current chunk. Clearing it would make the next
// chunk initialise all its rows again.
void FrameChunkBuilder::reset(std::size_t n_atoms, std::size_t capacity_frames) {
    n_atoms_ = n_atoms;
    coords_len_ = 0;
    box_.clear();
    time_ps_.clear();
    velocities_.clear();
    forces_.clear();
    lambda_value_.clear();
    step_.clear();
    steps_given_ = 0;
    n_frames_ = 0;
    time_seen_ = velocities_seen_ = forces_seen_ = lambda_seen_ = false;
    capacity_frames = reserved_frames(n_atoms, capacity_frames);
    const std::size_t rows = n_atoms * capacity_frames;
    reserve_advised(coords_, rows);
    if (include_box) box_.reserve(capacity_frames);
    if (include_time) time_ps_.reserve(capacity_frames);
    if (include_velocities) velocities_.reserve(rows);
    if (include_forces) forces_.reserve(rows);
    if (include_lambda) lambda_value_.reserve(capacity_frames);
    if (include_step) step_.reserve(capacity_frames);
}

std::span<Row4> FrameChunkBuilder::start_frame(const FrameBox& box, std::optional<float> time) {
    return open_frame(box, time, true);
}

// The rows may still hold coordinates from an earlier chunk, so the caller has to write every one
// of them.
std::span<Row4> FrameChunkBuilder::start_frame_overwrite(const FrameBox& box, std::optional<float> time) {
    return open_frame(box, time, false);
}

std::span<Row4> FrameChunkBuilder::open_frame(const FrameBox& box, std::optional<float> time, bool zero) {
    const std::size_t k = n_frames_++;
    if (include_step) step_.push_back(0);
    // Every reader's zero box ends here as no box, so the plans that need one refuse it.
    if (include_box) box_.push_back(box_or_none(box));
    if (include_time) {
        if (time) {
            time_ps_.push_back(*time);
            time_seen_ = true;
        } else {
            // The filler keeps time_ps_ in step with the frame index; time_seen_ stays unchanged,
            // so a chunk with no times at all delivers no list.
            time_ps_.push_back(0.0f);
        }
    }
    const std::size_t begin = k * n_atoms_;
    const std::size_t end = begin + n_atoms_;
    std::span<Row4> rows;
    if (coords_.size() < end) {
        // Rows beyond the high-water mark are fresh; they come value-initialised (zero).
        const std::size_t old_size = coords_.size();
        // Growing may move the buffer, so the span is taken afterwards, and spans of earlier
        // frames must not be used once another frame is opened.
        coords_.resize(end);
        rows = std::span<Row4>(coords_.data() + begin, n_atoms_);
        // Only rows that existed before the resize can be stale. After a change of atom count,
        // with 250 old rows and 100 atoms, frame 2 covers rows 200 to 299 and just the first 50
        // need zeroing.
        if (zero && old_size > begin) std::fill(rows.begin(), rows.begin() + (old_size - begin), Row4{});
    } else {
        rows = std::span<Row4>(coords_.data() + begin, n_atoms_);
        if (zero) std::fill(rows.begin(), rows.end(), Row4{});
    }
    coords_len_ = end;
    return rows;
}

namespace {
void append_extra(std::vector<Row3>& dst, std::optional<std::span<const Row3>> src, std::size_t n_atoms,
                  bool& seen, const char* message) {
    if (src) {
        if (src->size() != n_atoms) throw TrajError::parse(message);
        dst.insert(dst.end(), src->begin(), src->end());
        seen = true;
    } else {
        // A frame without them holds NaN rows, never values that could pass for measured ones.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        dst.resize(dst.size() + n_atoms, Row3{nan, nan, nan});
    }
}
}  // namespace

// Call this exactly once per frame when velocities, forces or lambda are included, even with
// nothing to pass: finish_take throws if those lists don't match the frame count.
void FrameChunkBuilder::set_frame_extras(std::optional<std::span<const Row3>> velocities,
                                         std::optional<std::span<const Row3>> forces,
                                         std::optional<float> lambda) {
    if (n_frames_ == 0) throw TrajError::parse("frame extras require an active frame in the chunk builder");
    if (include_velocities)
        append_extra(velocities_, velocities, n_atoms_, velocities_seen_, "frame chunk velocity buffer size mismatch");
    if (include_forces)
        append_extra(forces_, forces, n_atoms_, forces_seen_, "frame chunk force buffer size mismatch");
    if (include_lambda) {
        lambda_value_.push_back(lambda.value_or(0.0f));
        if (lambda) lambda_seen_ = true;
    }
}

// Call at most once per frame, because steps_given_ counts calls. If only two of three frames get
// a step, the chunk carries no steps.
void FrameChunkBuilder::set_frame_step(std::int64_t step) {
    if (n_frames_ == 0) throw TrajError::parse("frame step requires an active frame in the chunk builder");
    if (!include_step || step_.size() != n_frames_) return;
    step_.back() = step;
    ++steps_given_;
}

// All size checks come before the first move, so a throw leaves the collected buffers in the
// builder.
FrameChunk FrameChunkBuilder::finish_take() {
    const std::size_t rows = n_frames_ * n_atoms_;
    if (coords_len_ != rows) throw TrajError::parse("frame chunk buffer size mismatch");
    if (include_box && box_.size() != n_frames_) throw TrajError::parse("frame chunk box buffer size mismatch");
    if (include_time && time_seen_ && time_ps_.size() != n_frames_)
        throw TrajError::parse("frame chunk time buffer size mismatch");
    if (include_velocities && velocities_.size() != rows)
        throw TrajError::parse("frame chunk velocity buffer size mismatch");
    if (include_forces && forces_.size() != rows)
        throw TrajError::parse("frame chunk force buffer size mismatch");
    if (include_lambda && lambda_value_.size() != n_frames_)
        throw TrajError::parse("frame chunk lambda buffer size mismatch");

    FrameChunk chunk;
    coords_.resize(rows);  // drop rows above the high-water mark of this chunk (no reallocation)
    chunk.coords = std::move(coords_);
    // A moved-from container has unspecified contents, so it is explicitly made empty.
    coords_ = {};
    coords_len_ = 0;
    if (include_box) {
        chunk.box = std::move(box_);
        box_ = {};
    }
    if (include_time && time_seen_) {
        chunk.time_ps = std::move(time_ps_);
        time_ps_ = {};
    }
    if (include_velocities && velocities_seen_) {
        chunk.velocities = std::move(velocities_);
        velocities_ = {};
    }
    if (include_forces && forces_seen_) {
        chunk.forces = std::move(forces_);
        forces_ = {};
    }
    if (include_lambda && lambda_seen_) {
        chunk.lambda_value = std::move(lambda_value_);
        lambda_value_ = {};
    }
    // Steps only where every frame has its own: a partial list would number frames by guesswork.
    if (include_step && steps_given_ == n_frames_ && n_frames_ > 0 && step_.size() == n_frames_) {
        chunk.step = std::move(step_);
        step_ = {};
    }
    step_.clear();
    steps_given_ = 0;
    chunk.n_atoms = n_atoms_;
    chunk.n_frames = n_frames_;
    n_frames_ = 0;
    // Lists that were held back, such as velocities no frame supplied, still contain their filler
    // here; reset and reclaim clear them before the next chunk.
    time_seen_ = velocities_seen_ = forces_seen_ = lambda_seen_ = false;
    return chunk;
}

void FrameChunkBuilder::reclaim(FrameChunk&& chunk) {
    n_atoms_ = chunk.n_atoms;
    coords_ = std::move(chunk.coords);  // its rows stay as the high-water mark for the next chunk
    coords_len_ = 0;
    // Lists the chunk doesn't carry are skipped, so the builder keeps whatever storage it already
    // has for them.
    if (!chunk.box.empty()) box_ = std::move(chunk.box);
    if (chunk.time_ps) time_ps_ = std::move(*chunk.time_ps);
    if (chunk.velocities) velocities_ = std::move(*chunk.velocities);
    if (chunk.forces) forces_ = std::move(*chunk.forces);
    if (chunk.lambda_value) lambda_value_ = std::move(*chunk.lambda_value);
    if (chunk.step) step_ = std::move(*chunk.step);
    step_.clear();
    steps_given_ = 0;
    box_.clear();
    // Clearing a vector drops its entries but keeps its capacity, which is what makes the returned
    // storage worth having.
    time_ps_.clear();
    velocities_.clear();
    forces_.clear();
    lambda_value_.clear();
    n_frames_ = 0;
    time_seen_ = velocities_seen_ = forces_seen_ = lambda_seen_ = false;
}

}  // namespace quor_core
