// PyTrajectory: opening trajectory files of every readable format against a system, in-memory
// trajectories from NumPy arrays, frame counting and rewinding.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>

#include "core/bindings.hpp"
#include "run/py_convert.hpp"
#include "core/py_core.hpp"
#include "core/transform_chain.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_io/formats.hpp"
#include "quor_engine/executor/executor.hpp"

namespace nb = nanobind;
using quor_core::FrameBox;
using quor_core::FrameChunkBuilder;
using quor_core::TrajError;
using quor_engine::executor::SelectedFrame;

namespace quor_py {

// Hands out the stored frames from cursor_ onward and returns how many were given; 0 means the
// end, and the builder is then left untouched. With 5 frames and max_frames 2, successive calls
// return 2, 2, 1 and 0.
std::size_t MemoryTraj::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    if (cursor_ >= frames_.size())
        return 0;
    // A request for zero frames is raised to one, because loops such as the one in count_frames
    // take a return of 0 as the end of the trajectory.
    const std::size_t n = std::max<std::size_t>(max_frames, 1);
    out.reset(n_atoms_, n);
    std::size_t given = 0;
    while (given < n && cursor_ < frames_.size()) {
        const SelectedFrame& f = frames_[cursor_];
        // The copy below has to fill the whole frame: frames_from gives each frame one coordinate
        // row per atom, and the reset above shaped the builder by n_atoms_.
        auto rows = out.start_frame_overwrite(f.box, f.time);
        std::copy(f.coords.begin(), f.coords.end(), rows.begin());
        // Frames from arrays carry no velocities, forces or lambda: a builder that wishes them
        // gets none, as from a file that stores none.
        out.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
        ++cursor_;
        ++given;
    }
    return given;
}

// Reads that should see transformed frames go through here; source() reaches the reader beneath
// the transforms, whether or not a chain exists.
quor_io::TrajReader& PyTrajectory::base() {
    if (chain)
        return *chain;
    return source();
}

quor_io::TrajReader& PyTrajectory::source() { return *reader; }

// Hands the caller a builder by value, reusing the stored one when there is one. The trajectory
// holds none afterwards, until one is stored in chunk_builder again.
FrameChunkBuilder PyTrajectory::take_chunk_builder(std::size_t atoms, std::size_t frames, bool box, bool time) {
    FrameChunkBuilder builder = chunk_builder ? std::move(*chunk_builder) : FrameChunkBuilder(atoms, frames);
    // Moving out of an optional leaves it engaged with a moved-from value. Without this reset the
    // next call would take that empty shell for a usable builder.
    chunk_builder.reset();
    builder.include_box = box;
    builder.include_time = time;
    builder.include_velocities = false;
    builder.include_forces = false;
    builder.include_lambda = false;
    // A reused builder may still have the shape of an earlier read, so it is reset to the new atom
    // and frame counts, after the include flags are set.
    builder.reset(atoms, frames);
    return builder;
}

// Returns true when a warning was issued, so that the caller can remember it, and false when there
// was nothing to report.
bool warn_cells_read_as_none(std::string_view path, const quor_core::CellsReadAsNone& noted) {
    if (noted.count == 0) return false;
    const std::string text = std::string(path) + ": read as no cell: " + noted.first;
    // PyErr_WarnEx returns nonzero when the warning filters turn the warning into an exception.
    // That exception is already set in Python, so it is carried on as python_error.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw nb::python_error();
    return true;
}

void warn_cells_read_as_none(PyTrajectory& traj) {
    // The notes are taken before the flag is tested, so this happens even when the trajectory has
    // already given its warning. If the warning is raised as an error, the flag stays false.
    const quor_core::CellsReadAsNone noted = traj.source().take_cells_read_as_none();
    if (!traj.cells_read_as_none_said) traj.cells_read_as_none_said = warn_cells_read_as_none(traj.path, noted);
}

// Common path of the open_* functions: open the reader, compare its atom count with the system's,
// then wrap it. A mismatch throws before any PyTrajectory exists, and the unique_ptr releases the
// reader.
PyTrajectory open_checked(std::string_view format, const std::string& path, const quor_core::System& system,
                          const quor_io::ReaderOptions& options) {
    std::unique_ptr<quor_io::TrajReader> reader = quor_io::open_reader(format, path, options);
    if (reader->n_atoms() != system.n_atoms())
        throw std::runtime_error(path + ": " +
                                 quor_engine::executor::atom_count_mismatch_text(reader->n_atoms(), system.n_atoms()));
    // The initialisers follow the declaration order of the PyTrajectory fields, so a field added
    // in the middle shifts them. The CountingReader takes over ownership of the file's reader, and
    // the path is kept for later warnings.
    PyTrajectory traj{std::make_unique<CountingReader>(std::move(reader)), quor_io::find_format(format)->read,
                      std::nullopt, std::nullopt, std::nullopt, {}, {}, path};
    warn_cells_read_as_none(traj);  // what its opening read (a PDB file's every cell)
    return traj;
}

std::uint64_t count_frames(PyTrajectory& traj, std::optional<std::uint64_t> chunk_frames) {
    // Counting needs no positions: the file's reader is read beneath the transforms, and the
    // rewind after it starts them anew.
    quor_io::TrajReader& reader = traj.source();
    // A chunk size of 0 is raised to 1, so that each read asks for at least one frame.
    const std::uint64_t size =
        chunk_frames ? std::max<std::uint64_t>(*chunk_frames, 1) : chunk_frames_heuristic(reader.n_atoms());
    // When the reader can tell its frame count, no frame is read and reset_traj is not called, so
    // the reading position stays where it was.
    if (auto hint = reader.n_frames_hint())
        return *hint;
    FrameChunkBuilder builder(reader.n_atoms(), size);
    builder.include_box = false;
    builder.include_time = false;
    std::uint64_t total = 0;
    // The loop ends at the first read that returns 0. Ten frames read in chunks of 4 add up as 4 +
    // 4 + 2, and the fourth read stops it.
    while (const std::size_t got = reader.read_chunk(size, builder)) {
        total += got;
        // The finished chunk is taken out and given straight back to the builder, since its
        // contents are not needed for counting.
        builder.reclaim(builder.finish_take());
    }
    reset_traj(traj);
    return total;
}

namespace {

// One frame per entry of the first dimension (or one frame for (atoms, 3)).
template <class T>
std::vector<SelectedFrame> frames_from(const nb::ndarray<const T, nb::numpy>& a) {
    const bool single = a.ndim() == 2;
    const std::size_t n_frames = single ? 1 : a.shape(0);
    const std::size_t n_atoms = single ? a.shape(0) : a.shape(1);
    // nanobind gives strides in elements, not bytes, so they add directly to a T pointer. They are
    // signed because a reversed NumPy view has negative ones. For a contiguous (2, 5, 3) array sf,
    // sa and sc are 15, 3 and 1, so atom 2 of frame 1 starts at 15 + 6 = 21.
    const std::int64_t sf = single ? 0 : a.stride(0);
    const std::int64_t sa = a.stride(single ? 0 : 1);
    const std::int64_t sc = a.stride(single ? 1 : 2);
    std::vector<SelectedFrame> frames(n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
        frames[f].coords.resize(n_atoms);
        const T* base = a.data() + static_cast<std::int64_t>(f) * sf;
        for (std::size_t i = 0; i < n_atoms; ++i) {
            const T* p = base + static_cast<std::int64_t>(i) * sa;
            // Values are narrowed to float here, so float64 input loses precision beyond that. The
            // fourth component is filled with 1.
            frames[f].coords[i] = {static_cast<float>(p[0]), static_cast<float>(p[sc]), static_cast<float>(p[2 * sc]),
                                   1.0f};
        }
    }
    return frames;
}

// The cell of one frame from `n` values at `v` (stride `s`): three edges of a rectangular box, six
// edges and angles (degrees) as the readers give "box" for a triclinic cell, or nine values, the
// three box vectors as rows ("box_matrix"). All-zero edges or vectors are no cell.
template <class T>
FrameBox box_of_values(const T* v, std::int64_t s, std::size_t n, std::size_t frame) {
    // Reads value k through the signed stride and widens it to double, the one form that the three
    // branches below start from.
    const auto at = [&](std::size_t k) { return static_cast<double>(v[static_cast<std::int64_t>(k) * s]); };
    if (n == 3) return FrameBox::orthorhombic(static_cast<float>(at(0)), static_cast<float>(at(1)), static_cast<float>(at(2)));
    if (n == 6) {
        // There are two ways to get no box: a refusal text throws and names the frame, while an
        // empty box without a refusal becomes FrameBox::none().
        quor_core::CellFromParameters cell = quor_core::cell_from_parameters(at(0), at(1), at(2), at(3), at(4), at(5));
        if (!cell.refusal.empty())
            throw std::runtime_error("box of frame " + std::to_string(frame) + ": " + cell.refusal);
        return cell.box.value_or(FrameBox::none());
    }
    quor_core::Mat3f rows{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) rows[i][j] = static_cast<float>(at(3 * i + j));
    // The test against zero is exact. Rows (30,0,0), (0,40,0), (0,0,50) become an orthorhombic box
    // of 30, 40, 50, while a single off-diagonal 0.001 makes the cell triclinic.
    bool diagonal = true;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            if (i != j && rows[i][j] != 0.0f) diagonal = false;
    if (diagonal) return quor_core::box_or_none(FrameBox::orthorhombic(rows[0][0], rows[1][1], rows[2][2]));
    return quor_core::box_or_none(FrameBox::triclinic(rows));
}

constexpr const char* kBoxShapes = "(3,), (frames, 3), (frames, 6) or (frames, 3, 3)";

// Sets the box of each frame from one shared box or from one entry per frame. The frames must
// already exist, since the first dimension is checked against their number.
template <class T>
void apply_boxes(const nb::ndarray<const T, nb::numpy>& b, std::vector<SelectedFrame>& frames) {
    // A 1D array is one box shared by all frames, and only three edges are taken in this form. A
    // single triclinic cell has to come as (1, 6) or (1, 3, 3) for one frame.
    if (b.ndim() == 1) {
        if (b.shape(0) != 3)
            throw std::runtime_error("box must have length 3");
        const FrameBox box = box_of_values(b.data(), b.stride(0), 3, 0);
        for (auto& f : frames)
            f.box = box;
        return;
    }
    // The shape decides how the values are read. A (3, 3) array is 2D, so it means the edges of
    // three frames and never one box matrix; with any other number of frames it is refused below.
    const bool rows = b.ndim() == 2 && (b.shape(1) == 3 || b.shape(1) == 6);
    const bool vectors = b.ndim() == 3 && b.shape(1) == 3 && b.shape(2) == 3;
    if (b.ndim() != 2 && b.ndim() != 3)
        throw std::runtime_error(std::string("box must have shape ") + kBoxShapes);
    if ((!rows && !vectors) || b.shape(0) != frames.size())
        throw std::runtime_error("box must have shape (frames, 3), (frames, 6) or (frames, 3, 3)");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const T* row = b.data() + static_cast<std::int64_t>(i) * b.stride(0);
        if (rows) {
            frames[i].box = box_of_values(row, b.stride(1), b.shape(1), i);
        } else {
            // Nine values in row order, whatever the strides of the two inner axes.
            T v[9];
            for (std::size_t r = 0; r < 3; ++r)
                for (std::size_t c = 0; c < 3; ++c)
                    v[3 * r + c] = row[static_cast<std::int64_t>(r) * b.stride(1) + static_cast<std::int64_t>(c) * b.stride(2)];
            frames[i].box = box_of_values(v, 1, 9, i);
        }
    }
}

// Gives each frame its time. The length must match exactly: a single time is not spread over
// several frames.
template <class T>
void apply_times(const nb::ndarray<const T, nb::numpy>& t, std::vector<SelectedFrame>& frames) {
    if (t.ndim() != 1)
        throw std::runtime_error("time_ps must be a 1D numpy array");
    if (t.shape(0) != frames.size())
        throw std::runtime_error("time_ps must have length equal to frames");
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i].time = static_cast<float>(t.data()[static_cast<std::int64_t>(i) * t.stride(0)]);
}

// Builds a trajectory that owns copies of the input, so later changes to the NumPy arrays do not
// reach it. Coordinates come first because the box and time arrays are checked against the number
// of frames they produce.
PyTrajectory from_numpy(nb::handle coords, nb::handle box, nb::handle time_ps) {
    std::vector<SelectedFrame> frames;
    std::size_t n_atoms = 0;
    auto build = [&](const auto& a) {
        if (a.ndim() != 2 && a.ndim() != 3)
            throw std::runtime_error("coords must have shape (frames, atoms, 3) or (atoms, 3)");
        if (a.shape(a.ndim() - 1) != 3)
            throw std::runtime_error("coords must have final dimension 3");
        frames = frames_from(a);
        // From the shape, so that an array of no frames still tells its atom count.
        n_atoms = a.shape(a.ndim() - 2);
    };
    // float32 is tried before float64, and the generic lambda is compiled for both element types.
    // An object that fits neither is refused.
    if (auto a = as_f32_array(coords))
        build(*a);
    else if (auto d = as_f64_array(coords))
        build(*d);
    else
        throw std::runtime_error("coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)");

    // A null handle and Python's None both mean that no box was given; the frames then keep their
    // default box. The times below follow the same rule.
    if (box.is_valid() && !box.is_none()) {
        if (auto a = as_f32_array(box))
            apply_boxes(*a, frames);
        else if (auto d = as_f64_array(box))
            apply_boxes(*d, frames);
        else
            throw std::runtime_error(std::string("box must be a numpy array with shape ") + kBoxShapes);
    }
    if (time_ps.is_valid() && !time_ps.is_none()) {
        if (auto a = as_f32_array(time_ps))
            apply_times(*a, frames);
        else if (auto d = as_f64_array(time_ps))
            apply_times(*d, frames);
        else
            throw std::runtime_error("time_ps must be a 1D numpy array");
    }
    // The in-memory reader gets the same CountingReader wrapper as a file, so later reads treat
    // both alike. Its capabilities come from MemoryTraj, and the path stays empty because there is
    // no file.
    return PyTrajectory{std::make_unique<CountingReader>(std::make_unique<MemoryTraj>(std::move(frames), n_atoms)),
                        MemoryTraj::kCaps, std::nullopt,
                        std::nullopt, std::nullopt, {}, {}};
}

}  // namespace

// The one opener that passes reader options: a missing scale becomes 1.0.
PyTrajectory open_dcd(const std::string& path, const quor_core::System& system, std::optional<float> scale) {
    return open_checked("dcd", path, system, {.dcd_length_scale = scale.value_or(1.0f)});
}
PyTrajectory open_xtc(const std::string& path, const quor_core::System& system) {
    return open_checked("xtc", path, system);
}
PyTrajectory open_gro(const std::string& path, const quor_core::System& system) {
    return open_checked("gro", path, system);
}
PyTrajectory open_g96(const std::string& path, const quor_core::System& system) {
    return open_checked("g96", path, system);
}
PyTrajectory open_tng(const std::string& path, const quor_core::System& system) {
    return open_checked("tng", path, system);
}
PyTrajectory open_h5md(const std::string& path, const quor_core::System& system) {
    return open_checked("h5md", path, system);
}
PyTrajectory open_cpt(const std::string& path, const quor_core::System& system) {
    return open_checked("cpt", path, system);
}
PyTrajectory open_trr(const std::string& path, const quor_core::System& system) {
    return open_checked("trr", path, system);
}
PyTrajectory open_pdb(const std::string& path, const quor_core::System& system) {
    return open_checked("pdb", path, system);
}

void register_trajectory(nb::module_& m) {
    nb::class_<PyTrajectory> cls(m, "PyTrajectory");
    refuse_constructor(cls);
    cls.def_static(
        "from_numpy", [](nb::handle coords, nb::handle box, nb::handle time_ps) { return from_numpy(coords, box, time_ps); },
        nb::arg("coords"), nb::arg("box") = nb::none(), nb::arg("time_ps") = nb::none());
    cls.def_static(
        "open_dcd",
        [](const std::string& path, const PySystem& system, std::optional<double> length_scale) {
            std::optional<float> scale;
            // Python floats are doubles, so the scale is narrowed here; None stays an empty
            // optional and gets its default in open_dcd.
            if (length_scale)
                scale = static_cast<float>(*length_scale);
            return open_dcd(file_path(path, "path"), system.inner, scale);
        },
        nb::arg("path"), nb::arg("system"), nb::arg("length_scale") = nb::none());
    using Opener = PyTrajectory (*)(const std::string&, const quor_core::System&);
    // Openers that share the (path, system) signature. open_pdbqt is bound to open_pdb, so it
    // opens its file under the "pdb" format token. The same table drives the signature texts
    // below, which keeps the names in step.
    const std::pair<const char*, Opener> openers[] = {
        {"open_xtc", open_xtc}, {"open_gro", open_gro}, {"open_g96", open_g96}, {"open_tng", open_tng},
        {"open_h5md", open_h5md}, {"open_cpt", open_cpt}, {"open_trr", open_trr}, {"open_pdb", open_pdb},
        {"open_pdbqt", open_pdb},
    };
    for (const auto& [name, opener] : openers) {
        // The lambda captures the function pointer by value. The table is local to this function,
        // so a reference into it would dangle once registration returns.
        cls.def_static(
            name, [opener](const std::string& path, const PySystem& system) {
                return opener(file_path(path, "path"), system.inner);
            },
            nb::arg("path"), nb::arg("system"));
    }
    // Asks base(), so with transforms the count is the one the chain reports, whereas count_frames
    // sizes its chunks by the source.
    cls.def("n_atoms", [](PyTrajectory& self) { return self.base().n_atoms(); });
    cls.def(
        "count_frames",
        [](PyTrajectory& self, nb::handle chunk_frames) {
            return count_frames(self, opt_count(chunk_frames, "chunk_frames"));
        },
        nb::arg("chunk_frames") = nb::none());
    // Goes further than the rewind after counting: it also drops the remembered default read size
    // and the kept builder, so the next read sets both up afresh.
    cls.def("reset", [](PyTrajectory& self) {
        reset_traj(self);
        self.default_read_frames.reset();
        self.chunk_builder.reset();
    });
    register_frame_reads(cls);
    register_trajectory_transforms(cls);

    set_text_signature(cls, "from_numpy", "from_numpy(coords, box=None, time_ps=None)");
    set_text_signature(cls, "open_dcd", "open_dcd(path, system, length_scale=None)");
    for (const auto& [name, opener] : openers) {
        (void)opener;
        const std::string text = std::string(name) + "(path, system)";
        set_text_signature(cls, name, text.c_str());
    }
    set_text_signature(cls, "n_atoms", "n_atoms($self)");
    set_text_signature(cls, "count_frames", "count_frames($self, chunk_frames=None)");
    set_text_signature(cls, "reset", "reset($self)");
}

}  // namespace quor_py
