// PyTrajectoryWriter: writing trajectory files frame by frame from NumPy arrays, in the formats the
// module offers with a writer.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "quor_core/unit_cell.hpp"
#include "core/bindings.hpp"
#include "core/staged_writer.hpp"
#include "quor_io/formats.hpp"
#include "plans/stats/stats_plans.hpp"
#include "run/py_convert.hpp"
#include "core/py_core.hpp"

namespace nb = nanobind;
using quor_core::FrameBox;
using quor_core::Row3;

namespace quor_py {

// Copies an (n_atoms, 3) array into contiguous rows, whatever its memory layout. The shape is
// checked first, since the loop reads n_atoms rows without further tests. Velocities and forces
// pass through here as well.
std::vector<Row3> coords_to_vec(const F32Array2& coords, std::size_t n_atoms) {
    if (coords.shape(0) != n_atoms || coords.shape(1) != 3)
        throw nb::value_error(("coords must have shape (" + std::to_string(n_atoms) + ", 3)").c_str());
    std::vector<Row3> rows(n_atoms);
    const auto s0 = coords.stride(0), s1 = coords.stride(1);
    for (std::size_t i = 0; i < n_atoms; ++i) {
        // Strides count elements, so Fortran-ordered arrays and slices work too. For 4 atoms in
        // Fortran order s0 is 1 and s1 is 4, so atom 2 is read from offsets 2, 6 and 10.
        const float* p = coords.data() + static_cast<std::int64_t>(i) * s0;
        rows[i] = {p[0], p[s1], p[2 * s1]};
    }
    return rows;
}

// Turns the two optional box arguments into one box. The matrix wins when both are given, and the
// lengths are then not even checked; with neither, the frame has no cell.
FrameBox py_box_to_box3(const std::optional<F32Array1>& lengths, const std::optional<F32Array2>& matrix) {
    if (matrix) {
        if (matrix->shape(0) != 3 || matrix->shape(1) != 3)
            throw std::runtime_error("box_matrix must have shape (3, 3)");
        quor_core::Mat3f m{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = matrix->data()[i * matrix->stride(0) + j * matrix->stride(1)];
        // A matrix is passed on as triclinic even when it is diagonal, unlike in from_numpy, where
        // a diagonal one becomes orthorhombic.
        return FrameBox::triclinic(m);
    }
    if (lengths) {
        const auto s = lengths->stride(0);
        const auto at = [&](std::size_t k) { return lengths->data()[static_cast<std::int64_t>(k) * s]; };
        if (lengths->shape(0) == 6) {
            // Edges and angles (degrees), as a frame dictionary's "box" gives a triclinic cell.
            quor_core::CellFromParameters cell = quor_core::cell_from_parameters(at(0), at(1), at(2), at(3), at(4), at(5));
            // A refusal becomes an exception, while parameters that yield neither a box nor a
            // refusal are written as no cell.
            if (!cell.refusal.empty()) throw std::runtime_error("box_lengths: " + cell.refusal);
            return cell.box.value_or(FrameBox::none());
        }
        if (lengths->shape(0) != 3)
            throw std::runtime_error("box_lengths must have shape (3,) or (6,)");
        return FrameBox::orthorhombic(at(0), at(1), at(2));
    }
    return FrameBox::none();
}

namespace {

// State behind one Python writer. The writer pointer is null once close() has succeeded or the
// object has been moved from, and live() turns that into an error.
struct PyTrajectoryWriter {
    std::unique_ptr<StagedTrajWriter> writer;
    // Borrowed from the format lookup and not freed here; write_checked_frame reads its write
    // capabilities for every frame.
    const quor_io::Format* format;
    // Counts frames that were written successfully, and serves as the step number of a frame that
    // is given none.
    std::uint64_t frames_written = 0;
    std::size_t n_atoms = 0;

    PyTrajectoryWriter(std::unique_ptr<StagedTrajWriter> w, const quor_io::Format* f, std::size_t n)
        : writer(std::move(w)), format(f), n_atoms(n) {}
    // The destructor declared below suppresses the implicit moves, so they are requested here;
    // open_writer's result is moved into its Python object. A moved-from writer is null, so its
    // destructor does nothing.
    PyTrajectoryWriter(PyTrajectoryWriter&&) noexcept = default;
    PyTrajectoryWriter& operator=(PyTrajectoryWriter&&) noexcept = default;
    // A writer dropped without close() still puts its file in place; where that fails, the frames
    // are lost and a RuntimeWarning naming the file says so (an exception cannot leave here).
    ~PyTrajectoryWriter() {
        // Nothing is left to finish when the writer was closed or moved from, and one that has
        // failed is not closed again.
        if (!writer || !writer->is_open() || writer->failed())
            return;
        try {
            writer->close();
        } catch (const std::exception& e) {
            const std::string text = std::string("PyTrajectoryWriter dropped without close(): ") + e.what();
            // If the warning filters turn this warning into an exception, it cannot be thrown from
            // a destructor, so Python reports it as unraisable and clears it.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
                PyErr_WriteUnraisable(nullptr);
        }
    }
};

StagedTrajWriter& live(PyTrajectoryWriter& self) {
    if (!self.writer)
        throw std::runtime_error("the trajectory writer is closed");
    return *self.writer;
}

// Checks the arguments before the StagedTrajWriter is made, so a bad format or option is refused
// before any writer exists.
PyTrajectoryWriter open_writer(const std::string& path, const std::string& format, std::size_t n_atoms,
                               std::optional<std::size_t> n_frames, bool netcdf_double, bool netcdf_hdf5) {
    if (n_atoms == 0)
        throw std::runtime_error("n_atoms must be > 0");
    const std::string given = trim_lower(format);
    const quor_io::Format* f = offered_format(given);
    // A format may be offered for reading alone; it then has no create function and is refused
    // like an unknown one.
    if (!f || !f->create)
        throw nb::value_error(("unsupported trajectory writer format: " + given).c_str());
    // The table entry's own name, not the text the caller gave, is compared with "netcdf" and
    // passed to the writer.
    const std::string token(f->name);
    if ((netcdf_double || netcdf_hdf5) && token != "netcdf")
        throw nb::value_error("netcdf_double and netcdf_hdf5 apply to the NetCDF writer only");
    return PyTrajectoryWriter(
        std::make_unique<StagedTrajWriter>(token, path, n_atoms,
                                           quor_io::WriterOptions{.dcd_frames = n_frames.value_or(0),
                                                                  .netcdf_double = netcdf_double,
                                                                  .netcdf_hdf5 = netcdf_hdf5}),
        f, n_atoms);
}

// The frame's arrays checked and handed to `writer`; any refusal throws.
void write_checked_frame(PyTrajectoryWriter& self, StagedTrajWriter& writer, const F32Array2& coords,
                         const std::optional<F32Array1>& box_lengths, const std::optional<F32Array2>& box_matrix,
                         nb::handle step_arg, std::optional<double> time_ps, const std::optional<F32Array2>& velocities,
                         const std::optional<F32Array2>& forces, std::optional<double> lambda_value) {
    // The conversions and checks run before write_frame is called on the writer, so a wrong shape
    // or an unsupported extra in this frame is found before its data is handed over.
    const std::optional<std::uint64_t> step = opt_count(step_arg, "step");
    const std::vector<Row3> xyz = coords_to_vec(coords, self.n_atoms);
    // These vectors own the data that the spans in `frame` point to, so they must live until
    // writer.write_frame returns.
    std::optional<std::vector<Row3>> vel, frc;
    if (velocities)
        vel = coords_to_vec(*velocities, self.n_atoms);
    if (forces)
        frc = coords_to_vec(*forces, self.n_atoms);
    const FrameBox box = py_box_to_box3(box_lengths, box_matrix);
    const quor_io::WriteCaps& holds = self.format->write;
    if ((velocities && !holds.velocities) || (forces && !holds.forces) || (lambda_value && !holds.lambda))
        throw std::runtime_error("selected trajectory writer does not support the requested extras");
    quor_io::WriterFrame frame;
    frame.coords = xyz;
    frame.box = box;
    // Without a step the frame gets the number of frames written so far. If the first frame is
    // given step 500 and the second none, the second gets 1, not 501.
    frame.step = step.value_or(self.frames_written);
    // Set only for a step the caller gave and that fits a signed 64-bit integer. A step of 2^63
    // still goes into frame.step but leaves this field unset.
    if (step && *step <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        frame.dcd_noted_step = static_cast<std::int64_t>(*step);
    if (time_ps)
        frame.time = static_cast<float>(*time_ps);
    if (lambda_value)
        frame.lambda = static_cast<float>(*lambda_value);
    if (vel)
        frame.velocities = std::span<const Row3>(*vel);
    if (frc)
        frame.forces = std::span<const Row3>(*frc);
    writer.write_frame(frame);
}

// A frame refused by any check leaves the earlier file as it was at close().
void write_frame(PyTrajectoryWriter& self, const F32Array2& coords, const std::optional<F32Array1>& box_lengths,
                 const std::optional<F32Array2>& box_matrix, nb::handle step_arg,
                 std::optional<double> time_ps, const std::optional<F32Array2>& velocities,
                 const std::optional<F32Array2>& forces, std::optional<double> lambda_value) {
    // Fetched outside the try block, so a closed writer throws before there is anything on which
    // to call refuse_frame.
    StagedTrajWriter& writer = live(self);
    try {
        write_checked_frame(self, writer, coords, box_lengths, box_matrix, step_arg, time_ps, velocities, forces,
                            lambda_value);
    } catch (...) {
        // Tells the staged writer that a frame was refused, then rethrows, so Python sees the
        // original error. This covers failures inside the writer as well as the checks.
        writer.refuse_frame();
        throw;
    }
    // Reached only after a successful write, so a refused frame does not use up a default step
    // number.
    ++self.frames_written;
}

}  // namespace

// The returned span points into the static vector, which is filled once on the first call and
// lives until the program ends. A plain local vector would leave the span dangling.
std::span<const std::string_view> trajectory_writer_tokens() {
    static const std::vector<std::string_view> tokens = offered_tokens(true);
    return tokens;
}

void register_trajectory_writer(nb::module_& m) {
    nb::class_<PyTrajectoryWriter> cls(m, "PyTrajectoryWriter");
    refuse_constructor(cls);
    cls.def_static(
        "open",
        [](const std::string& path, const std::string& format, nb::handle n_atoms, nb::handle n_frames,
           bool netcdf_double, bool netcdf_hdf5) {
            // The bound ~0ull admits the full unsigned 64-bit range; zero is turned away later, in
            // open_writer.
            return open_writer(file_path(path, "path"), format, checked_uint(n_atoms, ~0ull, "n_atoms"),
                               opt_count(n_frames, "n_frames"),
                               netcdf_double, netcdf_hdf5);
        },
        nb::arg("path"), nb::arg("format"), nb::arg("n_atoms"), nb::arg("n_frames") = nb::none(),
        nb::arg("netcdf_double") = false, nb::arg("netcdf_hdf5") = false);
    // With noconvert nanobind refuses an array of another element type instead of silently making
    // a converted copy, so float64 coordinates must be cast by the caller.
    cls.def("write_frame", &write_frame, nb::arg("coords").noconvert(), nb::arg("box_lengths").noconvert() = nb::none(),
            nb::arg("box_matrix").noconvert() = nb::none(), nb::arg("step") = nb::none(),
            nb::arg("time_ps") = nb::none(), nb::arg("velocities").noconvert() = nb::none(),
            nb::arg("forces").noconvert() = nb::none(), nb::arg("lambda_value") = nb::none());
    cls.def("flush", [](PyTrajectoryWriter& self) { live(self).flush(); });
    // A second close() does nothing, since the pointer is null by then. If closing throws, the
    // reset is skipped and the writer is still held, so the destructor's checks on it apply later.
    cls.def("close", [](PyTrajectoryWriter& self) {
        if (self.writer) {
            self.writer->close();
            self.writer.reset();
        }
    });
    set_text_signature(cls, "open",
                       "open(path, format, n_atoms, n_frames=None, netcdf_double=False, netcdf_hdf5=False)");
    set_text_signature(cls, "write_frame",
                       "write_frame($self, coords, box_lengths=None, box_matrix=None, step=None, time_ps=None, "
                       "velocities=None, forces=None, lambda_value=None)");
    set_text_signature(cls, "flush", "flush($self)");
    set_text_signature(cls, "close", "close($self)");
}

namespace io {
// Each call adds its classes and functions to the same module object `m`.
void register_bindings(nb::module_& m) {
    register_system(m);
    register_trajectory(m);
    register_trajectory_writer(m);
    register_formats(m);
    // The structural statistics plan classes.
    register_gyration_plans(m);
    register_rmsd_plans(m);
    register_matrix_plans(m);
}
}  // namespace io

}  // namespace quor_py
