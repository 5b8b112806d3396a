// What every plan run and frame read shares: the chunk-size heuristic, the chunk-size choice with
// its throughput tuning for long files whose reader can return to a position (DCD; the tuning
// leaves the reader where it stood), and rewinding a trajectory.
#include <algorithm>
#include <chrono>
#include <limits>

#include "core/py_core.hpp"
#include "quor_engine/executor/frame_collection.hpp"
#include "core/transform_chain.hpp"
#include "run/run_plan.hpp"

namespace quor_py {

namespace {

// The power of two in [least, 256] nearest the frames whose four-float rows of `n_atoms` atoms fill
// `budget` bytes (the lower one on a tie); 64 without atoms.
std::uint64_t frames_in_budget(std::uint64_t n_atoms, std::uint64_t budget, std::uint64_t least) noexcept {
    constexpr std::uint64_t kBytesPerAtom = 16;
    if (n_atoms == 0)
        return 64;
    const std::uint64_t bytes = n_atoms > std::numeric_limits<std::uint64_t>::max() / kBytesPerAtom
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : n_atoms * kBytesPerAtom;
    const std::uint64_t fit = bytes > budget ? 0 : budget / bytes;
    const std::uint64_t target = std::min<std::uint64_t>(std::max<std::uint64_t>(fit, least), 256);
    std::uint64_t p = least;
    while (p < target)
        p *= 2;
    if (p < 2 * least)
        return least;
    const std::uint64_t lower = p / 2;
    return (target - lower) <= (p - target) ? lower : p;
}

}  // namespace

std::uint64_t chunk_frames_heuristic(std::uint64_t n_atoms) noexcept {
    return frames_in_budget(n_atoms, 8u * 1024u * 1024u, 16);
}

std::uint64_t cpu_chunk_frames_heuristic(std::uint64_t n_atoms) noexcept {
    return frames_in_budget(n_atoms, 1024u * 1024u, 1);
}

void reset_traj(PyTrajectory& traj) {
    traj.source().reset();
    if (traj.chain)
        traj.chain->restart();
}

std::uint64_t frames_left(PyTrajectory& traj, std::uint64_t chunk) {
    const std::uint64_t behind = traj.reader->frames_behind();
    if (const auto hint = traj.base().n_frames_hint())
        return *hint > behind ? *hint - behind : 0;
    const std::uint64_t left = quor_engine::executor::count_frames(traj.source(), chunk);
    reset_traj(traj);
    for (std::uint64_t to_skip = behind; to_skip > 0;) {
        const std::size_t skipped = traj.base().skip_frames(static_cast<std::size_t>(to_skip));
        if (skipped == 0)
            break;
        to_skip -= skipped;
    }
    return left;
}

namespace {

// Frames per second read in chunks of `c` until 128 frames or the end, from where the reader stands.
double time_candidate(quor_io::TrajReader& reader, std::uint64_t c, const std::vector<std::uint32_t>* selection) {
    const std::size_t atoms = selection ? selection->size() : reader.n_atoms();
    quor_core::FrameChunkBuilder builder(atoms, c);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t frames = 0;
    while (frames < 128) {
        const std::size_t got =
            selection ? reader.read_chunk_selected(c, *selection, builder) : reader.read_chunk(c, builder);
        if (got == 0)
            break;
        frames += got;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (frames == 0 || !(elapsed > 0.0))
        return 0.0;
    return static_cast<double>(frames) / elapsed;
}

}  // namespace

std::uint64_t resolve_chunk_frames(PyTrajectory& traj, std::optional<std::uint64_t> chunk_frames,
                                   std::optional<std::uint64_t> atom_hint,
                                   std::optional<std::vector<std::uint32_t>> selection, bool whole_frames_device) {
    if (chunk_frames)
        return std::max<std::uint64_t>(*chunk_frames, 1);
    quor_io::TrajReader& reader = traj.base();
    std::uint64_t atoms = reader.n_atoms();
    // Transforms read and rewrite every atom of a chunk, whatever atoms the plan reads from it.
    if (atom_hint && *atom_hint != 0 && !traj.chain)
        atoms = std::min(atoms, *atom_hint);
    const std::uint64_t v = whole_frames_device ? chunk_frames_heuristic(atoms) : cpu_chunk_frames_heuristic(atoms);
    const std::uint64_t least = whole_frames_device ? 16 : 1;
    const auto hint = reader.n_frames_hint();
    quor_io::TrajReader* file = traj.direct(&quor_io::ReadCaps::position);
    if (file == nullptr || !hint || *hint < 2048)
        return v;

    // The timed reads start where the reader stands, and the reader goes back there after each:
    // the run then reads the frames it would have read without tuning.
    const std::uint64_t start = file->position();
    const std::vector<std::uint32_t>* sel = selection && !selection->empty() ? &*selection : nullptr;
    std::vector<std::uint64_t> candidates;
    for (std::uint64_t c : {std::max<std::uint64_t>(v / 2, least), v, std::min<std::uint64_t>(2 * v, 256)})
        if (candidates.empty() || candidates.back() != c)
            candidates.push_back(c);
    std::uint64_t best = v;
    double best_rate = 0.0;
    for (std::uint64_t c : candidates) {
        c = std::clamp<std::uint64_t>(c, least, 256);
        const double rate = time_candidate(reader, c, sel);
        if (rate > best_rate)
            best = c;
        file->seek_position(start);
        best_rate = std::max(best_rate, rate);
    }
    return best;
}

std::uint64_t resolve_chunk_frames_for_streaming(PyTrajectory& traj) {
    return chunk_frames_heuristic(traj.base().n_atoms());
}

}  // namespace quor_py

namespace quor_py {

bool is_gpu_device_text(std::string_view device) {
    return trim_lower(device).starts_with("cuda");
}

}  // namespace quor_py
