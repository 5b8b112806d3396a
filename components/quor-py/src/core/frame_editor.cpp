// PyFrameEditor: cuts one frame or a strided range of frames out of a trajectory into a new
// trajectory file or into PDB/GRO structure files, and reports what it wrote.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "core/bindings.hpp"
#include "run/interrupt.hpp"
#include "run/py_convert.hpp"
#include "core/py_core.hpp"
#include "core/staged_writer.hpp"
#include "core/structure_output.hpp"
#include "core/transform_chain.hpp"
#include "quor_io/formats.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/projection.hpp"

namespace nb = nanobind;
using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::TrajError;

namespace quor_py {

namespace {

// The output extensions taken: two structure formats, the rest trajectories.
constexpr std::string_view kOutputFormats[] = {"pdb", "gro", "dcd", "xtc", "h5md", "tng", "trr", "netcdf", "nc", "ncdf"};

bool is_structure(std::string_view f) { return f == "pdb" || f == "gro"; }

struct EditFrame {
    std::vector<Row3> coords;
    std::optional<std::vector<Row3>> velocities;
    std::optional<std::vector<Row3>> forces;
    std::optional<float> time;
    std::optional<float> lambda;
    FrameBox box;
    std::uint64_t source = 0;
    // The MD step the source stores for the frame; without one, frames are numbered by position.
    std::optional<std::int64_t> md_step;
    std::uint64_t out_step() const { return md_step && *md_step >= 0 ? static_cast<std::uint64_t>(*md_step) : source; }
};

// A frame's cell written beside positions that a fit in the chain has rotated would image them
// wrongly in every program that reads the file: such a copy is refused, naming the fit.
void refuse_cell_after_fit(const PyTrajectory& traj, const FrameChunk& chunk) {
    const TransformSpec* fit = rotating_transform(traj.chain.get());
    if (fit == nullptr || chunk.box.empty() || chunk.box.front().kind == quor_core::FrameBox::Kind::None)
        return;
    throw quor_core::TrajError::mismatch(
        "PyFrameEditor.run writes each frame's cell, but " + fit->name + " in the transforms rotates each frame "
        "and not its cell, so the written cell would no longer image the coordinates; fit with norotate=True, or "
        "write the fitted frames without a cell (read_chunk of the chained trajectory, then "
        "PyTrajectoryWriter.write_frame with no box)");
}

EditFrame extract_frame(const PyTrajectory& traj, const FrameChunk& chunk, std::size_t p, std::uint64_t source) {
    refuse_cell_after_fit(traj, chunk);
    EditFrame f;
    const auto rows = chunk.frame(p);
    f.coords.reserve(rows.size());
    for (const auto& r : rows)
        f.coords.push_back({r[0], r[1], r[2]});
    if (p < chunk.box.size())
        f.box = chunk.box[p];
    if (chunk.time_ps && p < chunk.time_ps->size())
        f.time = (*chunk.time_ps)[p];
    // Only what this frame carries: a frame without velocities or forces is written without them.
    if (chunk.has_velocities(p)) {
        const auto v = chunk.extra_rows(*chunk.velocities, p);
        f.velocities.emplace(v.begin(), v.end());
    }
    if (chunk.has_forces(p)) {
        const auto v = chunk.extra_rows(*chunk.forces, p);
        f.forces.emplace(v.begin(), v.end());
    }
    if (chunk.lambda_value && p < chunk.lambda_value->size())
        f.lambda = (*chunk.lambda_value)[p];
    f.source = source;
    if (chunk.step && p < chunk.step->size())
        f.md_step = (*chunk.step)[p];
    return f;
}

// A trajectory output is filled beside its target and put in place when the copy is complete.
using EditWriter = std::unique_ptr<StagedTrajWriter>;

EditWriter open_edit_writer(const std::string& path, const std::string& f, std::size_t atoms, std::uint64_t expected) {
    return std::make_unique<StagedTrajWriter>(f, path, atoms, quor_io::WriterOptions{.dcd_frames = expected});
}

void write_edit_frame(EditWriter& writer, const EditFrame& f) {
    quor_io::WriterFrame frame;
    frame.coords = f.coords;
    frame.box = f.box;
    frame.step = f.out_step();
    frame.time = f.time;
    frame.lambda = f.lambda;
    if (f.velocities)
        frame.velocities = std::span<const Row3>(*f.velocities);
    if (f.forces)
        frame.forces = std::span<const Row3>(*f.forces);
    frame.dcd_noted_step = f.md_step;
    writer->write_frame(frame);
}

// Structure outputs are staged in `outputs` and put in place together once the last is written.
std::string write_edit_structure(const std::string& path, const std::string& f, const StructureTemplate& tmpl,
                                 const EditFrame& frame, vorn_common::StagedOutputs& outputs) {
    if (!is_structure(f))
        throw TrajError::invalid("trajectory output requested from structure writer");
    try {
        return write_structure_output(path, tmpl, frame.coords, frame.time.value_or(0.0f), frame.box, f == "gro",
                                      frame.source, frame.time.has_value(), &outputs);
    } catch (const TrajError&) {
        // Its coordinates' column check too: a frame of a series names its file.
        rethrow_naming_output(path);
    }
}

FrameChunkBuilder edit_builder(std::size_t atoms, std::size_t frames, bool extras) {
    FrameChunkBuilder b(atoms, frames);
    b.include_box = true;
    b.include_time = true;
    b.include_velocities = b.include_forces = b.include_lambda = extras;
    b.include_step = true;
    return b;
}

// Ctrl-C stops a copy at the next chunk read or skip (the readers ask within a chunk too) and at
// the next frame written: a TNG frame takes milliseconds to compress.
EditFrame read_single(PyTrajectory& traj, std::uint64_t index, bool extras) {
    InterruptibleReader reader(traj.base());
    if (index > 0 && reader.skip_frames(index) < index)
        throw nb::value_error(("frame index " + std::to_string(index) + " is out of range").c_str());
    FrameChunkBuilder b = edit_builder(reader.n_atoms(), 1, extras);
    if (reader.read_chunk(1, b) == 0)
        throw nb::value_error(("frame index " + std::to_string(index) + " is out of range").c_str());
    return extract_frame(traj, b.finish_take(), 0, index);
}

std::string series_path(const std::string& out_path, std::uint64_t source) {
    const std::filesystem::path p(out_path);
    std::string stem = p.stem().string();
    if (stem.empty())
        stem = "frame";
    return (p.parent_path() / (stem + "_" + std::to_string(source) + "." + path_extension_lower(out_path))).string();
}

struct Stream {
    std::uint64_t begin, end, step, chunk;
    bool extras;
    std::string out_path;
    std::string format;
    const StructureTemplate* tmpl;
    std::size_t atoms;
    std::uint64_t expected;
};

std::uint64_t stream_range(PyTrajectory& traj, const Stream& s, std::vector<std::string>& outputs,
                           vorn_common::StagedOutputs& staged) {
    InterruptibleReader reader(traj.base());
    if (s.begin > 0 && reader.skip_frames(s.begin) < s.begin)
        return 0;
    const std::uint64_t chunk = std::max<std::uint64_t>(s.chunk, 1);
    std::optional<EditWriter> writer;
    if (!is_structure(s.format)) {
        writer = open_edit_writer(s.out_path, s.format, s.atoms, s.expected);
        outputs.push_back(s.out_path);
    }
    std::uint64_t written = 0;
    // TNG numbers its frames by their steps, which must grow: a source whose first two frames do
    // not (a writer that leaves every step at 0) is copied with its frames numbered by position,
    // as it was before steps were kept. The first frame waits for the second to tell.
    std::optional<EditFrame> held;
    bool by_position = false;
    auto put = [&](EditFrame f) {
        if (by_position)
            f.md_step.reset();
        write_edit_frame(*writer, f);
    };
    auto emit = [&](const EditFrame& f) {
        quor_core::poll_cancel();
        if (writer && s.format == "tng" && written < 2) {
            if (written == 0) {
                held = f;
            } else {
                by_position = !(held->md_step && f.md_step && *f.md_step > *held->md_step);
                put(std::move(*held));
                held.reset();
                put(f);
            }
        } else if (writer) {
            put(f);
        } else {
            const std::string path = s.expected == 1 ? s.out_path : series_path(s.out_path, f.source);
            outputs.push_back(write_edit_structure(path, s.format, *s.tmpl, f, staged));
        }
        ++written;
    };
    std::uint64_t current = s.begin;
    if (s.step == 1) {
        FrameChunkBuilder b = edit_builder(reader.n_atoms(), chunk, s.extras);
        while (current < s.end) {
            const std::uint64_t want = std::min(chunk, s.end - current);
            const std::size_t got = reader.read_chunk(want, b);
            if (got == 0)
                break;
            FrameChunk c = b.finish_take();
            for (std::size_t p = 0; p < got; ++p)
                emit(extract_frame(traj, c, p, current + p));
            current += got;
            b.reclaim(std::move(c));
            if (got < want)
                break;
        }
    } else {
        FrameChunkBuilder b = edit_builder(reader.n_atoms(), 1, s.extras);
        while (current < s.end) {
            if (reader.read_chunk(1, b) == 0)
                break;
            FrameChunk c = b.finish_take();
            emit(extract_frame(traj, c, 0, current));
            b.reclaim(std::move(c));
            ++current;
            if (current < s.end) {
                const std::uint64_t gap = std::min(s.step - 1, s.end - current);
                const std::size_t skipped = reader.skip_frames(gap);
                if (skipped < gap)
                    break;
                current += skipped;
            }
        }
    }
    if (held)
        put(std::move(*held));
    if (writer)
        (*writer)->close();
    return written;
}

// A count taken from the file's size (a DCD's) stops at the last whole frame: of a file cut inside
// a frame, which every read refuses when it comes to it, a copy to the end holds the whole frames
// before the cut. The copy stands, and a UserWarning says what it left out.
void say_a_cut_frame_left_out(PyTrajectory& traj, const std::string& traj_path, std::uint64_t count) {
    std::string cut;
    try {
        (void)traj.source().skip_frames(1);
        return;
    } catch (const TrajError& e) {
        cut = e.what();
    }
    const std::string text = traj_path + ": the file ends inside frame " + std::to_string(count) + " (" + cut +
                             "): the copy holds the " + std::to_string(count) + " whole frames before it";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0)
        throw nb::python_error();
}

nb::dict run(const std::string& topology_path, const std::string& traj_path, const std::string& out_path,
             std::uint64_t begin, std::optional<std::uint64_t> end, std::uint64_t step,
             std::optional<std::uint64_t> index, std::optional<std::string> topology_format,
             std::optional<std::string> traj_format, std::optional<double> traj_length_scale,
             std::optional<std::uint64_t> chunk_frames, nb::handle transforms) {
    std::string system_token;
    try {
        system_token = resolve_system_format_token(topology_path, topology_format);
    } catch (const nb::builtin_exception&) {
        std::string text = "topology format must be pdb, pdbqt, or gro";
        // A topology without coordinates (AMBER's prmtop, GROMACS's .top) gives no template to
        // write frames on: say the ways that need none or bring one.
        const std::string token = path_format_token(topology_path, topology_format);
        if (token == "prmtop" || token == "parm7" || token == "top")
            text += ": a " + token + " topology holds no coordinates to lay the frames on; give a PDB or GRO "
                    "file of the same atoms, or write the frames with PyTrajectoryWriter, which needs no "
                    "topology (open_trajectory_auto(trajectory, PySystem.from_file(topology)), then "
                    "read_chunk and write_frame)";
        throw nb::value_error(text.c_str());
    }
    const std::string traj_token = resolve_trajectory_format_token(traj_path, traj_format);
    const std::string ext = trim_lower(path_extension_lower(out_path));
    std::optional<std::string> format;
    if (std::find(std::begin(kOutputFormats), std::end(kOutputFormats), ext) != std::end(kOutputFormats))
        format = std::string(quor_io::format_by_extension(ext)->name);
    if (!format)
        throw nb::value_error(("unsupported output extension: ." + ext).c_str());

    quor_core::System system;
    try {
        vorn_structure::SystemRead read = vorn_structure::read_system_auto(topology_path, system_token);
        warn_cells_read_as_none(topology_path, read.cells_read_as_none);
        system = std::move(read.system);
    } catch (const vorn_structure::StructureError&) {
        rethrow_structure_error(std::current_exception());
    }
    std::optional<StructureTemplate> tmpl;
    if (is_structure(*format)) {
        // The file's cells read as no cell were said when the system was read from it.
        tmpl = load_structure_template(topology_path, system_token, system.n_atoms());
    }
    std::optional<float> scale;
    if (traj_length_scale)
        scale = static_cast<float>(*traj_length_scale);
    PyTrajectory traj = open_trajectory_auto(traj_path, system, traj_token, scale);
    // The chain a trajectory takes rewrites the frames before they are cut out and written.
    if (!transforms.is_none())
        add_transforms(traj, transforms, PySystem{system});
    const std::uint64_t chunk =
        chunk_frames ? std::max<std::uint64_t>(*chunk_frames, 1) : resolve_chunk_frames_for_streaming(traj);
    // The trajectory formats that hold velocities and forces receive them.
    const quor_io::Format* output = quor_io::find_format(*format);
    const bool extras = output && output->create && output->write.velocities && output->write.forces &&
                        traj.delivers_extras();
    std::vector<std::string> outputs;
    vorn_common::StagedOutputs staged;
    nb::dict selection;
    nb::object total = nb::none();
    std::uint64_t written = 0;
    std::string mode;

    if (index) {
        EditFrame f = read_single(traj, *index, extras);
        if (is_structure(*format)) {
            outputs.push_back(write_edit_structure(out_path, *format, *tmpl, f, staged));
        } else {
            EditWriter w = open_edit_writer(out_path, *format, system.n_atoms(), 1);
            outputs.push_back(out_path);
            write_edit_frame(w, f);
            w->close();
        }
        selection["mode"] = "single";
        selection["index"] = *index;
        written = 1;
        mode = is_structure(*format) ? "single_structure" : "trajectory";
    } else if (end) {
        if (step == 0)
            throw nb::value_error("step must be >= 1");
        if (begin >= *end)
            throw nb::value_error("begin frame is greater than or equal to end frame");
        const std::uint64_t expected = (*end - begin - 1) / step + 1;
        written = stream_range(traj, {begin, *end, step, chunk, extras, out_path, *format, tmpl ? &*tmpl : nullptr,
                                      system.n_atoms(), expected},
                               outputs, staged);
        if (written == 0)
            throw nb::value_error("begin frame is greater than or equal to end frame");
        selection["mode"] = "range";
        selection["begin"] = begin;
        selection["end"] = *end;
        selection["step"] = step;
        mode = !is_structure(*format) ? "trajectory"
               : step > *end - begin - 1 ? "single_structure"
                                         : "structure_series";
    } else {
        const std::uint64_t count = count_frames(traj, chunk);
        reset_traj(traj);
        traj.default_read_frames.reset();
        traj.chunk_builder.reset();
        if (count == 0)
            throw nb::value_error("trajectory has no frames");
        if (step == 0)
            throw nb::value_error("step must be >= 1");
        if (begin >= count)
            throw nb::value_error("begin frame is greater than or equal to end frame");
        const std::uint64_t expected = (count - begin - 1) / step + 1;
        written = stream_range(traj, {begin, count, step, chunk, extras, out_path, *format, tmpl ? &*tmpl : nullptr,
                                      system.n_atoms(), expected},
                               outputs, staged);
        if (written != expected)
            throw nb::value_error(("expected to write " + std::to_string(expected) + " frames but wrote " +
                                   std::to_string(written))
                                      .c_str());
        say_a_cut_frame_left_out(traj, traj_path, count);
        selection["mode"] = "range";
        selection["begin"] = begin;
        selection["end"] = count;
        selection["step"] = step;
        total = nb::int_(count);
        mode = !is_structure(*format) ? "trajectory" : expected == 1 ? "single_structure" : "structure_series";
    }

    try {
        staged.commit();
    } catch (const std::exception&) {
        rethrow_write_error({}, out_path);
    }
    warn_cells_read_as_none(traj);  // what the reads after its opening read as no cell
    nb::dict result;
    result["status"] = "ok";
    result["command"] = "frames";
    nb::dict topology;
    topology["path"] = topology_path;
    topology["format"] = system_token;
    result["topology"] = topology;
    nb::dict trajectory;
    trajectory["path"] = traj_path;
    trajectory["format"] = traj_token;
    trajectory["length_scale"] = traj_length_scale ? nb::object(nb::float_(*traj_length_scale)) : nb::none();
    trajectory["total_frames"] = total;
    result["trajectory"] = trajectory;
    result["selection"] = selection;
    result["written_frames"] = written;
    result["output_mode"] = mode;
    nb::list out;
    for (const auto& p : outputs)
        out.append(nb::str(p.c_str()));
    result["outputs"] = out;
    return result;
}

struct PyFrameEditor {};

}  // namespace

std::span<const std::string_view> frame_editor_output_formats() { return kOutputFormats; }

void register_frame_editor(nb::module_& m) {
    nb::class_<PyFrameEditor> cls(m, "PyFrameEditor");
    refuse_constructor(cls);
    // The counts are converted here, not by the binding layer's casters, so that a negative one
    // raises OverflowError as every count of the module does.
    cls.def_static(
        "run",
        [](const std::string& topology_path, const std::string& traj_path, const std::string& out_path,
           nb::handle begin, nb::handle end, nb::handle step, nb::handle index,
           std::optional<std::string> topology_format, std::optional<std::string> traj_format,
           std::optional<double> traj_length_scale, nb::handle chunk_frames, nb::handle transforms) {
            const std::uint64_t first = checked_uint(begin, UINT64_MAX, "begin");
            const std::optional<std::uint64_t> last = opt_count(end, "end");
            const std::uint64_t stride = checked_uint(step, UINT64_MAX, "step");
            const std::optional<std::uint64_t> single = opt_count(index, "index");
            const std::optional<std::uint64_t> chunk = opt_count(chunk_frames, "chunk_frames");
            const std::string trajectory = file_path(traj_path, "traj_path");
            return run(file_path(topology_path, "topology_path"), trajectory, file_path(out_path, "out_path"), first,
                       last, stride, single, std::move(topology_format), std::move(traj_format), traj_length_scale,
                       chunk, transforms);
        },
        nb::arg("topology_path"), nb::arg("traj_path"), nb::arg("out_path"),
                   nb::arg("begin") = 0, nb::arg("end") = nb::none(), nb::arg("step") = 1,
                   nb::arg("index") = nb::none(), nb::arg("topology_format") = nb::none(),
                   nb::arg("traj_format") = nb::none(), nb::arg("traj_length_scale") = nb::none(),
                   nb::arg("chunk_frames") = nb::none(), nb::arg("transforms") = nb::none());
    set_text_signature(cls, "run",
                       "run(topology_path, traj_path, out_path, begin=0, end=None, step=1, index=None, "
                       "topology_format=None, traj_format=None, traj_length_scale=None, chunk_frames=None, "
                       "transforms=None)");
}

}  // namespace quor_py
