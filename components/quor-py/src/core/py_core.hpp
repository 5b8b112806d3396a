#pragma once
// The Python handles of systems, selections and trajectories, and the helpers that the trajectory
// reads, the writers, the runners and the frame editor share. Private to the binding component.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/frame_indices.hpp"
#include "quor_engine/executor/selected_frames.hpp"
#include "quor_io/formats.hpp"
#include "quor_io/reader.hpp"

namespace quor_py {

struct PySystem {
    quor_core::System inner;
    // The file the system was read from, for messages that name it; empty for one made from arrays.
    std::string source = {};
};

struct PySelection {
    quor_core::Selection selection;
    // The read-only NumPy array of `indices`, made on the first read and handed out after.
    nanobind::object indices_array = {};
};

// Frames held in memory, handed out through the reader interface.
class MemoryTraj final : public quor_io::TrajReader {
public:
    MemoryTraj(std::vector<quor_engine::executor::SelectedFrame> frames, std::size_t n_atoms)
        : frames_(std::move(frames)), n_atoms_(n_atoms) {}
    std::size_t n_atoms() const override { return n_atoms_; }
    std::optional<std::size_t> n_frames_hint() const override { return frames_.size(); }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override;
    void reset() override { cursor_ = 0; }
    // What the frames carry: a cell and a time where they were given one; the count is known.
    static constexpr quor_io::ReadCaps kCaps = {.box = true, .time = true, .frame_count = true};

private:
    std::vector<quor_engine::executor::SelectedFrame> frames_;
    std::size_t n_atoms_;
    std::size_t cursor_ = 0;
};

// The file's reader (or the frames held in memory), counting the frames read or passed over since
// its first frame. Frame indices count from where the reader stands; the messages about them say
// how many frames lie behind it.
class CountingReader final : public quor_io::TrajReader {
public:
    explicit CountingReader(std::unique_ptr<quor_io::TrajReader> inner) : inner_(std::move(inner)) {}
    // Frames read or passed over since the first frame (0 after opening and after every rewind).
    std::uint64_t frames_behind() const noexcept { return behind_; }

    std::size_t n_atoms() const override { return inner_->n_atoms(); }
    std::optional<std::size_t> n_frames_hint() const override { return inner_->n_frames_hint(); }
    std::optional<std::size_t> n_frames_estimate() const override { return inner_->n_frames_estimate(); }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override {
        return passed(inner_->read_chunk(max_frames, out));
    }
    std::size_t skip_frames(std::size_t n) override { return passed(inner_->skip_frames(n)); }
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    quor_core::FrameChunkBuilder& out) override {
        return passed(inner_->read_chunk_selected(max_frames, indices, out));
    }
    void reset() override {
        inner_->reset();
        behind_ = 0;
    }
    std::size_t read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) override {
        return passed(inner_->read_chunk_into_coords3(max_frames, out));
    }
    std::size_t read_chunk_into_coords3_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                                 std::span<float> out) override {
        return passed(inner_->read_chunk_into_coords3_selected(max_frames, indices, out));
    }
    std::size_t read_chunk_into_coords3_with_cells(std::size_t max_frames, std::span<float> out,
                                                   std::vector<quor_core::FrameBox>* boxes,
                                                   std::vector<std::optional<float>>* times) override {
        return passed(inner_->read_chunk_into_coords3_with_cells(max_frames, out, boxes, times));
    }
    std::optional<std::size_t> read_chunk_into_coords3_shifted(std::size_t max_frames, const quor_io::FrameShift& shift,
                                                               std::span<float> out) override {
        const std::optional<std::size_t> got = inner_->read_chunk_into_coords3_shifted(max_frames, shift, out);
        if (got) passed(*got);
        return got;
    }
    // A position taken is remembered with the count at it, so that a return there restores both.
    std::uint64_t position() const override {
        const std::uint64_t at = inner_->position();
        mark_ = {at, behind_};
        return at;
    }
    void seek_position(std::uint64_t position) override {
        inner_->seek_position(position);
        if (mark_ && mark_->first == position) behind_ = mark_->second;
    }
    quor_core::CellsReadAsNone take_cells_read_as_none() override { return inner_->take_cells_read_as_none(); }

private:
    std::size_t passed(std::size_t n) noexcept {
        behind_ += n;
        return n;
    }
    std::unique_ptr<quor_io::TrajReader> inner_;
    std::uint64_t behind_ = 0;
    mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> mark_;
};

// The chunk choice of a plan run: frames per chunk, and the length of the atom list the plan
// offered for the timed reads (0 when it offered none).
struct ChunkChoice {
    std::uint64_t frames = 0;
    std::size_t listed_atoms = 0;
};

class ChainReader;

struct PyTrajectory {
    std::unique_ptr<CountingReader> reader;
    // What the reader offers: its format's capabilities in the registry (MemoryTraj's own for
    // frames held in memory).
    quor_io::ReadCaps caps;
    std::optional<std::size_t> default_read_frames;
    std::optional<quor_core::FrameChunkBuilder> chunk_builder;
    // The choice of the last plan run on this trajectory; kept for inspection only.
    std::optional<ChunkChoice> last_chunk_choice;
    // The transforms applied to every chunk read (transform_chain.hpp), and their Python objects;
    // none until add_transforms.
    std::shared_ptr<ChainReader> chain = {};
    std::vector<nanobind::object> transform_objects = {};
    // The file read, for messages that name it; empty for frames held in memory.
    std::string path = {};
    // Whether a read of it has said that it read a cell as no cell (it is said once per file).
    bool cells_read_as_none_said = false;

    // What every read goes through: the transforms when there are any, else the file's reader.
    quor_io::TrajReader& base();
    // The file's own reader, beneath the transforms.
    quor_io::TrajReader& source();
    // Whether the reader hands velocities, forces or lambda to a frame builder that wishes them
    // (its capabilities say so). A builder that wishes an extra from a reader that never hands
    // one over cannot finish its chunk, so no extra is wished from it.
    bool delivers_extras() const { return caps.velocities || caps.forces || caps.lambda; }
    // The file's reader when its capabilities offer `what` and no transform stands between it and
    // the reads; null otherwise.
    quor_io::TrajReader* direct(bool quor_io::ReadCaps::*what) { return !chain && caps.*what ? reader.get() : nullptr; }
    // A builder for one read of up to `frames` frames of `atoms` atoms, reusing the cached one.
    quor_core::FrameChunkBuilder take_chunk_builder(std::size_t atoms, std::size_t frames, bool box, bool time);
    void put_chunk_builder(quor_core::FrameChunkBuilder builder) { chunk_builder.emplace(std::move(builder)); }
};

// ---- cells read as no cell ----------------------------------------------------------------------

// A reader reads a cell whose numbers make none as no cell, as peers do, and what it read carries
// the notice (quor_core::CellsReadAsNone): a trajectory's reader holds its reads' notices, a
// structure's molecule or system those of its read. The module says so once per file read, as a
// UserWarning naming the file and why the first such cell makes none. Tells whether it said so
// (whether `noted` holds any).
bool warn_cells_read_as_none(std::string_view path, const quor_core::CellsReadAsNone& noted);

// What the trajectory's reader noted since the last take, said unless a read before said so.
void warn_cells_read_as_none(PyTrajectory& traj);

// `read()` of the trajectory, saying what it read as no cell unless a read before said so. What the
// reader noted before it (in a plan's run, which says nothing of it) is not this read's.
template <class Read>
decltype(auto) reporting_cells_read_as_none(PyTrajectory& traj, Read&& read) {
    (void)traj.source().take_cells_read_as_none();
    decltype(auto) out = read();
    warn_cells_read_as_none(traj);
    return out;
}

// ---- plan-run support ---------------------------------------------------------------------------

// Frames per read for `n_atoms` atoms: about 8 MiB of four-float rows, a power of two in 16..256;
// 64 without atoms.
std::uint64_t chunk_frames_heuristic(std::uint64_t n_atoms) noexcept;
// Frames per chunk of a plan's run on the CPU for `n_atoms` atoms read per frame: about 1 MiB of
// four-float rows, a core's cache, so that the rows a reader decodes are still cached when the plan
// reads them and a run touches little fresh memory; a power of two in 1..256, 64 without atoms.
std::uint64_t cpu_chunk_frames_heuristic(std::uint64_t n_atoms) noexcept;
// Rewinds the reader to its first frame; the trajectory's caches are left alone. Throws TrajError.
void reset_traj(PyTrajectory& traj);
// The frames left from where the trajectory stands, for frame indices that count from the end: the
// reader's own count less the frames behind it, else counted by reading on (`chunk` frames a read),
// after which the reader is rewound and led back to where it stood.
std::uint64_t frames_left(PyTrajectory& traj, std::uint64_t chunk);
// `run()`; a frame index it refuses is refused saying how many frames lay behind the reader when
// it began, when any did (frame indices count from where the reader stands).
template <class Run>
decltype(auto) naming_frames_behind(const PyTrajectory& traj, Run&& run) {
    const std::uint64_t behind = traj.reader->frames_behind();
    try {
        return run();
    } catch (const quor_engine::executor::FrameOutOfRange& e) {
        if (behind == 0) throw;
        throw quor_core::TrajError::invalid(
            quor_engine::executor::frame_out_of_range_text(e.index(), e.n_frames(), behind));
    }
}
// The frames per chunk of a run: the explicit size, else the heuristic for the (hinted) atom count
// (the CPU's, or with `whole_frames_device` the 8 MiB one of a device that takes chunks whole),
// tuned by timed reads for files announcing 2048 frames or more whose reader can return to a position
// (DCD). Throws TrajError.
std::uint64_t resolve_chunk_frames(PyTrajectory& traj, std::optional<std::uint64_t> chunk_frames,
                                   std::optional<std::uint64_t> atom_hint,
                                   std::optional<std::vector<std::uint32_t>> selection,
                                   bool whole_frames_device = false);
std::uint64_t resolve_chunk_frames_for_streaming(PyTrajectory& traj);
// The frame count: the reader's hint, else the frames from its position on, counted in reads of
// `chunk_frames` (0 counts as 1; the heuristic when absent), after which it is rewound.
std::uint64_t count_frames(PyTrajectory& traj, std::optional<std::uint64_t> chunk_frames);

// ---- openers and format tokens ------------------------------------------------------------------

// Opens `path` with the registry's reader of `format` and wraps it when its atom count matches
// `system`'s; throws std::runtime_error otherwise (and what open_reader throws).
PyTrajectory open_checked(std::string_view format, const std::string& path, const quor_core::System& system,
                          const quor_io::ReaderOptions& options = {});
PyTrajectory open_dcd(const std::string& path, const quor_core::System& system, std::optional<float> scale);
PyTrajectory open_xtc(const std::string& path, const quor_core::System& system);
PyTrajectory open_gro(const std::string& path, const quor_core::System& system);
PyTrajectory open_g96(const std::string& path, const quor_core::System& system);
PyTrajectory open_tng(const std::string& path, const quor_core::System& system);
PyTrajectory open_h5md(const std::string& path, const quor_core::System& system);
PyTrajectory open_cpt(const std::string& path, const quor_core::System& system);
PyTrajectory open_trr(const std::string& path, const quor_core::System& system);
PyTrajectory open_pdb(const std::string& path, const quor_core::System& system);
PyTrajectory open_trajectory_auto(const std::string& path, const quor_core::System& system,
                                  const std::optional<std::string>& format, std::optional<float> length_scale);

// The lower-cased format token of an explicit format text or, failing that, of the path's extension.
std::string path_format_token(const std::string& path, const std::optional<std::string>& format);
// The extension of the path's last component, ASCII lower-cased ("" when there is none).
std::string path_extension_lower(const std::string& path);
// The listed extensions of the formats the module offers with a reader (with a writer), in the
// registry's order: the format tokens its faces take.
std::vector<std::string_view> offered_tokens(bool writers);
// The registry's format that a token names as a file extension and the module offers; null for none.
const quor_io::Format* offered_format(std::string_view token);
// The format name of the path's token (path_format_token): the registry's format whose extension
// it is ("netcdf" for "nc"). Throws ValueError when no trajectory format the module offers has it.
std::string resolve_trajectory_format_token(const std::string& path, const std::optional<std::string>& format);
// The format names each Python face takes: `open_trajectory_auto`'s readers, `PyTrajectoryWriter`'s
// writers and `PyFrameEditor`'s outputs (for the tests that try every member).
std::span<const std::string_view> trajectory_reader_tokens();
std::span<const std::string_view> trajectory_writer_tokens();
std::span<const std::string_view> frame_editor_output_formats();
std::string resolve_system_format_token(const std::string& path, const std::optional<std::string>& format);
// Trims white space at both ends and lower-cases ASCII letters.
std::string trim_lower(std::string_view text);

// ---- array conversions shared by the writers ----------------------------------------------------

using F32Array2 = nanobind::ndarray<const float, nanobind::numpy, nanobind::ndim<2>>;
using F32Array1 = nanobind::ndarray<const float, nanobind::numpy, nanobind::ndim<1>>;
// "box" (edge lengths, (frames, 3); with a triclinic cell among them edges and angles in degrees,
// (frames, 6)) and "box_matrix" (box vectors, (frames, 3, 3)) of frames that carry a box; None for
// what is not wanted, and a row of NaN for a frame without a box beside frames with one.
std::pair<nanobind::object, nanobind::object> box_arrays(const std::vector<quor_core::FrameBox>& boxes,
                                                         std::size_t frames, bool want_box, bool want_matrix);

std::vector<quor_core::Row3> coords_to_vec(const F32Array2& coords, std::size_t n_atoms);
quor_core::FrameBox py_box_to_box3(const std::optional<F32Array1>& lengths, const std::optional<F32Array2>& matrix);

// A StructureError rethrown as the TrajError of the same kind.
[[noreturn]] void rethrow_structure_error(const std::exception_ptr& error);

void register_system(nanobind::module_& m);
void register_trajectory(nanobind::module_& m);
void register_frame_reads(nanobind::class_<PyTrajectory>& cls);
// PyTrajectory.add_transforms and transforms (transform_chain.cpp).
void register_trajectory_transforms(nanobind::class_<PyTrajectory>& cls);
// The transform classes (PySuperposeTransform, ...).
void register_transforms(nanobind::module_& m);
// Appends the transform objects of the sequence `transforms` to the trajectory's chain
// (PyTrajectory.add_transforms); TypeError for anything else.
void add_transforms(PyTrajectory& traj, nanobind::handle transforms, const PySystem& system);
void register_trajectory_writer(nanobind::module_& m);
void register_formats(nanobind::module_& m);
// PyTrajectoryClusterPlan, PyMatrixPlan, PyPcaPlan, PyAnalyzeModesPlan.
void register_matrix_plans(nanobind::module_& m);

}  // namespace quor_py
