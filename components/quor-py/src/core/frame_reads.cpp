// Reading raw frames into Python: read_chunk, read_chunk_into, read_frames and read_frame_range,
// and the conversion of chunks and collected frames into frame dictionaries.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "core/bindings.hpp"
#include "run/py_arrays.hpp"
#include "run/py_convert.hpp"
#include "core/py_core.hpp"
#include "core/transform_chain.hpp"
#include "quor_engine/executor/frame_collection.hpp"
#include "quor_engine/executor/frame_indices.hpp"

#include "quor_core/unit_cell.hpp"

namespace nb = nanobind;
using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::Row4;
using quor_engine::executor::SelectedFrame;

namespace quor_py {

// "box" and "box_matrix" by the box rule; `boxes` is empty when the frames carry none. Each frame
// keeps its own box: a frame without one reads as a row of NaN when another frame has one, so that
// one frame without a cell does not take the boxes of the rest of its chunk.
std::pair<nb::object, nb::object> box_arrays(const std::vector<FrameBox>& boxes, std::size_t frames, bool want_box,
                                             bool want_matrix) {
    // A box list whose length differs from the frame count cannot be matched to frames row by row,
    // so it gives None for both arrays, as when neither is asked for.
    if ((!want_box && !want_matrix) || boxes.size() != frames)
        return {nb::none(), nb::none()};
    // Frames that all lack a cell give None and not an array of NaN; the NaN rows below appear
    // only beside a frame that has a cell.
    const bool any = std::any_of(boxes.begin(), boxes.end(), [](const FrameBox& b) { return b.kind != FrameBox::Kind::None; });
    if (!any)
        return {nb::none(), nb::none()};
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const bool triclinic =
        std::any_of(boxes.begin(), boxes.end(), [](const FrameBox& b) { return b.kind == FrameBox::Kind::Triclinic; });
    // A chunk with a triclinic cell gives each frame's edges and angles (degrees), as MDAnalysis's
    // `dimensions` does; one of orthorhombic cells alone the three edges.
    const std::size_t width = triclinic ? 6 : 3;
    // Both buffers are filled for each frame whichever array is wanted; want_box and want_matrix
    // decide only which of them becomes an array at the end.
    std::vector<float> lengths, matrix;
    for (const FrameBox& b : boxes) {
        if (b.kind == FrameBox::Kind::None) {
            // A frame without a cell still takes a full row in both buffers, which keeps row i
            // belonging to frame i.
            lengths.insert(lengths.end(), width, kNaN);
            matrix.insert(matrix.end(), 9, kNaN);
        } else if (b.kind == FrameBox::Kind::Orthorhombic) {
            lengths.insert(lengths.end(), b.lengths.begin(), b.lengths.end());
            // Beside a triclinic frame the rows are six wide, so an orthorhombic cell of 30, 40,
            // 50 becomes 30, 40, 50, 90, 90, 90.
            if (triclinic)
                lengths.insert(lengths.end(), 3, 90.0f);
            // The matrix of an orthorhombic cell is its three edges on the diagonal and zeros
            // elsewhere.
            const float l[3] = {b.lengths[0], b.lengths[1], b.lengths[2]};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    matrix.push_back(i == j ? l[i] : 0.0f);
        } else {
            // Reaching this branch means the rows are six wide. When no edges and angles can be
            // had from the box, its row in "box" is NaN, while "box_matrix" still receives the
            // matrix as stored.
            const std::optional<std::array<double, 6>> cell = quor_core::cell_of_box(b);
            for (int k = 0; k < 6; ++k)
                lengths.push_back(cell ? static_cast<float>((*cell)[k]) : kNaN);
            for (const auto& row : b.matrix)
                matrix.insert(matrix.end(), row.begin(), row.end());
        }
    }
    nb::object box = nb::none(), box_matrix = nb::none();
    if (want_box) {
        // The array's shape is stated separately from the buffer, so the two must agree before the
        // buffer is handed over; the matrix below is checked the same way.
        if (lengths.size() != frames * width)
            throw std::runtime_error("failed to build box array");
        box = to_array(std::move(lengths), {frames, width});
    }
    if (want_matrix) {
        if (matrix.size() != frames * 9)
            throw std::runtime_error("failed to build box matrix array");
        box_matrix = to_array(std::move(matrix), {frames, 3, 3});
    }
    return {box, box_matrix};
}

namespace {

// What a read should put in its dictionary. The Python bindings fill this by position from a list
// of six bools, so a change in the order of the fields would swap options with no compile error.
// Since they pass all six, the defaults Python sees are those of the bindings and not the
// initializers here.
struct Flags {
    bool box = true;
    bool box_matrix = true;
    bool time = false;
    bool velocities = false;
    bool forces = false;
    bool lambda = false;
};

// (frames, atoms, 3) float32 view over four-float rows: the fourth value is hidden by the strides.
nb::object coords_view(std::vector<Row4>&& rows, std::size_t frames, std::size_t atoms) {
    // The view's shape comes from frames and atoms and not from the vector, so a shorter vector
    // would let Python read past its end.
    if (rows.size() != frames * atoms)
        throw std::runtime_error("failed to build coords array");
    // The rows move to a heap vector that the capsule owns. The array holds the capsule, so the
    // memory lives as long as Python keeps the array or a view of it, and no coordinate is copied.
    auto* holder = new std::vector<Row4>(std::move(rows));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<Row4>*>(p); });
    // Strides count floats, not bytes. With 100 atoms the next frame lies 400 floats on, the next
    // atom 4 and the next axis 1. The result is therefore not C-contiguous as a rule, and code
    // that needs packed xyz has to copy it.
    const std::int64_t strides[3] = {static_cast<std::int64_t>(atoms) * 4, 4, 1};
    const std::size_t shape[3] = {frames, atoms, 3};
    // front() on an empty vector is undefined, so an array without rows gets a null pointer.
    float* data = holder->empty() ? nullptr : holder->front().data();
    return nb::cast(nb::ndarray<nb::numpy, float>(data, 3, shape, owner, strides));
}

// Row3 rows are already packed, so this array needs no strides of its own; ownership passes to a
// capsule as in coords_view. The error text is the caller's, to name the array that failed.
nb::object rows3_array(std::vector<Row3>&& rows, std::size_t frames, std::size_t atoms, const char* error) {
    if (rows.size() != frames * atoms)
        throw std::runtime_error(error);
    auto* holder = new std::vector<Row3>(std::move(rows));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<Row3>*>(p); });
    float* data = holder->empty() ? nullptr : holder->front().data();
    return nb::cast(nb::ndarray<nb::numpy, float, nb::ndim<3>>(data, {frames, atoms, 3}, owner));
}

// Uses up the chunk: its vectors are moved into the arrays. Each key is set in every case, with
// None for a value that was not asked for or that the chunk does not carry, so Python code can
// index the dictionary without testing for keys.
nb::dict chunk_to_py(FrameChunk&& chunk, const Flags& f) {
    const std::size_t frames = chunk.n_frames, atoms = chunk.n_atoms;
    nb::dict d;
    d["coords"] = coords_view(std::move(chunk.coords), frames, atoms);
    auto [box, box_matrix] = box_arrays(chunk.box, frames, f.box, f.box_matrix);
    d["box"] = box;
    d["box_matrix"] = box_matrix;
    d["time_ps"] = f.time && chunk.time_ps ? to_array(std::move(*chunk.time_ps), {chunk.time_ps->size()}) : nb::none();
    d["velocities"] = f.velocities && chunk.velocities
                          ? rows3_array(std::move(*chunk.velocities), frames, atoms, "failed to build velocities array")
                          : nb::none();
    d["forces"] = f.forces && chunk.forces
                      ? rows3_array(std::move(*chunk.forces), frames, atoms, "failed to build forces array")
                      : nb::none();
    d["lambda_value"] = f.lambda && chunk.lambda_value
                            ? to_array(std::move(*chunk.lambda_value), {chunk.lambda_value->size()})
                            : nb::none();
    d["frames"] = frames;
    return d;
}

nb::list index_list(const std::vector<std::uint64_t>& indices) {
    nb::list out;
    for (auto i : indices)
        out.append(nb::int_(i));
    return out;
}

// The keys common to both kinds of collected frames: coords, box, box_matrix and time_ps.
template <class Record>
void common_keys(nb::dict& d, std::vector<Record>& records, const Flags& f) {
    // Needs at least one record, since the atom count is taken from the first. coords_view then
    // checks the total number of rows against it.
    const std::size_t frames = records.size();
    const std::size_t atoms = records.front().coords.size();
    std::vector<Row4> rows;
    rows.reserve(frames * atoms);
    std::vector<FrameBox> boxes;
    std::vector<float> times;
    for (auto& r : records) {
        rows.insert(rows.end(), r.coords.begin(), r.coords.end());
        boxes.push_back(r.box);
        // A record without a time counts as 0.0, so "time_ps" is an array whenever times are asked
        // for. In chunk_to_py it is None when the chunk carries no times.
        times.push_back(r.time.value_or(0.0f));
    }
    d["coords"] = coords_view(std::move(rows), frames, atoms);
    auto [box, box_matrix] = box_arrays(boxes, frames, f.box, f.box_matrix);
    d["box"] = box;
    d["box_matrix"] = box_matrix;
    d["time_ps"] = f.time ? to_array(std::move(times), {frames}) : nb::none();
}

// The frames' velocities or forces as one (frames, atoms, 3) array: NaN rows for a frame that
// carries none, None when no frame carries any (the rule of read_chunk's dictionary).
nb::object extra_array(std::vector<SelectedFrame>& records, std::optional<std::vector<Row3>> SelectedFrame::*member,
                       std::size_t atoms, const char* error) {
    // The member pointer picks velocities or forces, so one body serves both.
    if (std::none_of(records.begin(), records.end(), [&](const SelectedFrame& r) { return (r.*member).has_value(); }))
        return nb::none();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Frames are laid end to end in record order, and a frame without values still adds its full
    // count of atoms. Without that filler the later frames would slide into its place.
    std::vector<Row3> rows;
    rows.reserve(records.size() * atoms);
    for (auto& r : records) {
        if (const auto& v = r.*member)
            rows.insert(rows.end(), v->begin(), v->end());
        else
            rows.insert(rows.end(), atoms, Row3{nan, nan, nan});
    }
    return rows3_array(std::move(rows), records.size(), atoms, error);
}

// Builds the dictionary for frames picked by number. The records must not be empty, which both
// callers make sure of by returning None first, and source has to run parallel to them, as it
// becomes "source_indices".
nb::dict selected_frames_to_py(std::vector<SelectedFrame>& records, const std::vector<std::uint64_t>& source,
                               const Flags& f) {
    nb::dict d;
    common_keys(d, records, f);
    const std::size_t frames = records.size();
    const std::size_t atoms = records.front().coords.size();
    d["velocities"] = f.velocities ? extra_array(records, &SelectedFrame::velocities, atoms,
                                                 "failed to build velocities array")
                                   : nb::none();
    d["forces"] = f.forces ? extra_array(records, &SelectedFrame::forces, atoms, "failed to build forces array")
                           : nb::none();
    nb::object lambda = nb::none();
    // None when no frame carries a lambda value. When some do, the others read as 0.0 and not as
    // NaN, unlike missing velocities and forces, so a 0.0 here may mean either.
    if (f.lambda && std::any_of(records.begin(), records.end(), [](const SelectedFrame& r) { return r.lambda; })) {
        std::vector<float> lambdas;
        for (auto& r : records)
            lambdas.push_back(r.lambda.value_or(0.0f));
        lambda = to_array(std::move(lambdas), {frames});
    }
    d["lambda_value"] = lambda;
    d["frames"] = frames;
    d["source_indices"] = index_list(source);
    return d;
}

// An explicit 0 is raised to 1, so a chunk size taken from here never asks for empty reads as long
// as the fallback is positive.
std::uint64_t explicit_or(std::optional<std::uint64_t> n, std::uint64_t fallback) {
    return n ? std::max<std::uint64_t>(*n, 1) : fallback;
}

// Reads the next chunk from where the reader stands and turns it into a dictionary. The frame
// count comes from max_frames if given, else from the number of selected atoms, else from a size
// kept on the trajectory.
nb::object read_chunk(PyTrajectory& self, std::optional<std::uint64_t> max_frames, const Flags& f,
                      std::optional<std::vector<std::uint32_t>> atom_indices) {
    // All atoms are asked for by leaving atom_indices out; an empty list is an error and not
    // another way to say it.
    if (atom_indices && atom_indices->empty())
        throw std::runtime_error("atom_indices must not be empty");
    quor_io::TrajReader& reader = self.base();
    std::uint64_t size;
    if (max_frames) {
        size = std::max<std::uint64_t>(*max_frames, 1);
    } else if (atom_indices) {
        // Sized by the selected atoms alone. The size kept on the trajectory is for whole frames,
        // so a selection neither uses nor changes it.
        size = chunk_frames_heuristic(atom_indices->size());
    } else {
        // Worked out at the first whole-frame read without max_frames and reused by later ones,
        // until something resets it.
        if (!self.default_read_frames)
            self.default_read_frames = chunk_frames_heuristic(reader.n_atoms());
        size = *self.default_read_frames;
    }
    // The builder has to be laid out for the atoms that will be delivered, not for those in the
    // file.
    const std::size_t atoms = atom_indices ? atom_indices->size() : reader.n_atoms();
    FrameChunkBuilder builder(atoms, size);
    // "box" and "box_matrix" are both made from the same per-frame boxes, so either one needs them
    // collected.
    builder.include_box = f.box || f.box_matrix;
    builder.include_time = f.time;
    // Velocities, forces and lambda values are requested only if the trajectory delivers them;
    // otherwise the request is dropped here without an error.
    const bool extras = self.delivers_extras();
    builder.include_velocities = f.velocities && extras;
    builder.include_forces = f.forces && extras;
    builder.include_lambda = f.lambda && extras;
    const std::size_t got =
        atom_indices ? reader.read_chunk_selected(size, *atom_indices, builder) : reader.read_chunk(size, builder);
    // None tells Python that no frame was left, so a loop can read until it gets None.
    if (got == 0)
        return nb::none();
    return chunk_to_py(builder.finish_take(), f);
}

// Strides count elements. Going from the last axis to the first, each must equal the product of
// the lengths after it: shape (2, 5, 3) needs 1, then 3, then 15. The coords array that read_chunk
// returns has an atom stride of 4 and fails this test when it holds more than one atom.
bool c_contiguous(const nb::ndarray<float, nb::numpy>& a) {
    for (std::size_t i = 0; i < a.ndim(); ++i)
        if (a.shape(i) == 0)
            return true;  // an empty array is contiguous whatever its strides
    std::int64_t expected = 1;
    for (std::size_t i = a.ndim(); i-- > 0;) {
        // An axis of length 1 is never stepped along, so its stride does not matter and may hold
        // anything.
        if (a.shape(i) != 1 && a.stride(i) != expected)
            return false;
        expected *= static_cast<std::int64_t>(a.shape(i));
    }
    return true;
}

using Coords3 = nb::ndarray<float, nb::numpy, nb::ndim<3>>;
using Box2 = nb::ndarray<float, nb::numpy, nb::ndim<2>>;
using Time1 = nb::ndarray<float, nb::numpy, nb::ndim<1>>;

// The row of box_out for a frame's box: an orthorhombic box's lengths, a triclinic box's diagonal,
// zeros for no box.
Row3 box_row(const FrameBox& fb) {
    if (fb.kind == FrameBox::Kind::Orthorhombic)
        return fb.lengths;
    if (fb.kind == FrameBox::Kind::Triclinic)
        return {fb.matrix[0][0], fb.matrix[1][1], fb.matrix[2][2]};
    // Zeros mark a missing cell here, where box_arrays uses NaN; code that handles both kinds of
    // result has to test for both.
    return {0.0f, 0.0f, 0.0f};
}

// Rows of four floats as rows of three, bit for bit: every row but the last stored four wide, its
// fourth value landing where the next row is stored after it.
void rows_into_xyz(const Row4* rows, std::size_t n, float* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Stops one row short, because storing four floats for the last row would write one float past
    // the end. With n = 2, row 0 fills floats 0 to 3 and row 1 then overwrites float 3 with its
    // own x. Rows must go in ascending order, or the stray fourth value would destroy an x already
    // written.
    for (; i + 1 < n; ++i) _mm_storeu_ps(out + 3 * i, _mm_loadu_ps(rows[i].data()));
#endif
    // Copies the last row after the wide stores, or all rows where SSE2 is not available. With n =
    // 0 neither loop runs.
    for (; i < n; ++i) std::memcpy(out + 3 * i, rows[i].data(), 3 * sizeof(float));
}

// Fills arrays the caller owns and returns the number of frames read. Several routes lead there,
// tried from the most direct to the most general: a reader that decodes into the array, one that
// also gives cells and times, a chain that writes moved frames itself, and last a loop through a
// chunk builder. All arguments are checked before a frame is read, so a refused call consumes no
// frames.
std::uint64_t read_chunk_into(PyTrajectory& self, Coords3 coords, std::optional<Box2> box_out,
                              std::optional<Time1> time_out, std::optional<std::uint64_t> max_frames,
                              std::optional<std::vector<std::uint32_t>> atom_indices) {
    // The writes below go through a raw pointer with offsets of 3 floats per atom, which is right
    // only for a packed array.
    if (!c_contiguous(nb::ndarray<float, nb::numpy>(coords)))
        throw std::runtime_error("coords must be a C-contiguous float32 array");
    if (coords.shape(2) != 3)
        throw std::runtime_error("coords must have shape (frames, atoms, 3)");
    if (coords.shape(1) == 0)
        throw std::runtime_error("coords atom dimension must be > 0");
    if (coords.shape(0) == 0)
        throw std::runtime_error("coords frame dimension must be > 0");
    // The array's own length is the upper limit: with room for 10 frames, max_frames 4 reads up to
    // 4, 50 reads up to 10, and 0 is taken as 1.
    std::uint64_t n = coords.shape(0);
    if (max_frames)
        n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(*max_frames, 1));
    // box_out and time_out need a row for each of the n frames that may be read, not for each
    // frame coords has room for, so they may be shorter than coords when max_frames is small.
    if (box_out) {
        if (!c_contiguous(nb::ndarray<float, nb::numpy>(*box_out)))
            throw std::runtime_error("box_out must be a C-contiguous float32 array");
        if (box_out->shape(1) != 3 || box_out->shape(0) < n)
            throw std::runtime_error("box_out must have shape (frames, 3) with frames >= max_frames");
    }
    if (time_out) {
        if (!c_contiguous(nb::ndarray<float, nb::numpy>(*time_out)))
            throw std::runtime_error("time_out must be a C-contiguous float32 array");
        if (time_out->shape(0) < n)
            throw std::runtime_error("time_out must have shape (frames,) with frames >= max_frames");
    }
    if (atom_indices && atom_indices->empty())
        throw std::runtime_error("atom_indices must not be empty");
    quor_io::TrajReader& reader = self.base();
    const std::size_t atoms = atom_indices ? atom_indices->size() : reader.n_atoms();
    // Compared with the number of atoms that will be delivered, so with atom_indices the array is
    // as wide as the selection and not as the system.
    if (coords.shape(1) != atoms)
        throw std::runtime_error("coords atom dimension does not match requested trajectory atom count");
    float* out = coords.data();
    // The length of the whole array, which may be more than n frames need; n is what limits the
    // read.
    const std::size_t out_len = coords.shape(0) * coords.shape(1) * 3;

    // Readers that decode straight into the array: the coordinates alone, or with the cells and
    // times beside them.
    const std::span<float> flat(out, out_len);
    // This route returns only a frame count, so it is open only when neither cells nor times are
    // wanted. It serves atom selections too, which the next one does not.
    if (quor_io::TrajReader* r = self.direct(&quor_io::ReadCaps::flat); r && !box_out && !time_out)
        return atom_indices ? r->read_chunk_into_coords3_selected(n, *atom_indices, flat)
                            : r->read_chunk_into_coords3(n, flat);
    // Takes whole frames only. A null pointer is passed for whichever of cells and times the
    // caller left out.
    if (quor_io::TrajReader* r = self.direct(&quor_io::ReadCaps::flat_with_cells); r && !atom_indices) {
        std::vector<FrameBox> boxes;
        std::vector<std::optional<float>> times;
        const std::size_t k =
            r->read_chunk_into_coords3_with_cells(n, flat, box_out ? &boxes : nullptr, time_out ? &times : nullptr);
        // box_out stands in the loop condition because boxes stays empty when no cells were asked
        // for; the loop over times is guarded in the same way.
        for (std::size_t i = 0; box_out && i < k; ++i)
            std::memcpy(box_out->data() + i * 3, box_row(boxes[i]).data(), 3 * sizeof(float));
        // A frame that has no time is written as 0.0, since the float array has no other mark for
        // it.
        for (std::size_t i = 0; time_out && i < k; ++i)
            time_out->data()[i] = times[i].value_or(0.0f);
        return k;
    }

    // A chain that moves each frame by one shift, on a reader that moves the frames as it writes
    // them: straight into the array.
    if (self.chain && !atom_indices && !box_out && !time_out)
        if (const std::optional<std::size_t> got = self.chain->read_moved_xyz(n, flat)) return *got;

    // Through transforms the frames are read a piece at a time, each piece as many frames as a
    // plan's run on the CPU reads at once, and the last transform writes each straight into the
    // array where it can: the chunk the transforms rewrite stays small, in cache from the read to
    // the array, and is not made afresh at the array's size.
    const std::uint64_t piece = self.chain && !atom_indices ? std::min(n, cpu_chunk_frames_heuristic(atoms)) : n;
    // Counts the frames already in the array, and so serves as the offset for the next piece in
    // coords, box_out and time_out alike.
    std::uint64_t done = 0;
    while (done < n) {
        // The last piece takes what is left: with n = 100 and pieces of 32 the loop asks for 32,
        // 32, 32 and 4.
        const std::uint64_t want = std::min(piece, n - done);
        float* at = out + done * atoms * 3;
        // The builder belongs to the trajectory and is borrowed for one piece. Both ways out of
        // this body, the break on an empty read and the normal end, hand it back so the next piece
        // or call can use its buffers.
        FrameChunkBuilder builder = self.take_chunk_builder(atoms, want, box_out.has_value(), time_out.has_value());
        // The chain sets this when its last transform has already put the coordinates at their
        // place in the array; copying the chunk's rows as well is then skipped.
        bool written = false;
        const std::size_t got = atom_indices  ? reader.read_chunk_selected(want, *atom_indices, builder)
                                : self.chain ? self.chain->read_chunk_xyz(want, builder, at, written)
                                             : reader.read_chunk(want, builder);
        // The trajectory ended exactly at a piece boundary, or had no frame left at all. What
        // earlier pieces delivered still counts in the return value.
        if (got == 0) {
            self.put_chunk_builder(std::move(builder));
            break;
        }
        FrameChunk chunk = builder.finish_take();
        const std::size_t k = chunk.n_frames;
        if (!written) rows_into_xyz(chunk.coords.data(), k * atoms, at);
        for (std::size_t i = 0; box_out && i < k; ++i)
            std::memcpy(box_out->data() + (done + i) * 3, box_row(chunk.box_of(i)).data(), 3 * sizeof(float));
        // Covers a chunk with no times and one whose times stop early; both give 0.0 for the
        // frame.
        for (std::size_t i = 0; time_out && i < k; ++i)
            time_out->data()[done + i] = chunk.time_ps && i < chunk.time_ps->size() ? (*chunk.time_ps)[i] : 0.0f;
        // The order matters: the chunk's buffers go back into the builder first, and the builder
        // then goes back to the trajectory. The other way round the builder would be moved from
        // before it could take them.
        builder.reclaim(std::move(chunk));
        self.put_chunk_builder(std::move(builder));
        done += k;
        if (k < want) break;  // a short read ends the call, as a single read would
    }
    return done;
}

// Applies the rule of read_chunk to the collectors: an extra is collected only if it was asked for
// and the trajectory delivers it. The values are given by position, in the order velocities,
// forces, lambda.
quor_engine::executor::FrameExtras frame_extras(const PyTrajectory& self, const Flags& f) {
    const bool extras = self.delivers_extras();
    return {f.velocities && extras, f.forces && extras, f.lambda && extras};
}

// Collects the frames named by index, where a negative index counts back from the end. An index
// the trajectory does not hold raises an error, either before the read when the frame count is
// known or after it when the frames ran out.
nb::object read_frames(PyTrajectory& self, const std::vector<std::int64_t>& frame_indices,
                       std::optional<std::uint64_t> chunk_frames, const Flags& f) {
    namespace ex = quor_engine::executor;
    // Nothing requested gives None before the reader is touched.
    if (frame_indices.empty())
        return nb::none();
    quor_io::TrajReader& reader = self.base();
    const std::uint64_t size = explicit_or(chunk_frames, chunk_frames_heuristic(reader.n_atoms()));
    // Declared outside the callback that fills it, because "source_indices" reports these
    // resolved, non-negative numbers and not the ones the caller passed.
    std::vector<std::uint64_t> indices;
    // Only a negative index needs the number of frames, so a list without one avoids the cost of
    // finding it.
    const bool negative = std::any_of(frame_indices.begin(), frame_indices.end(), [](auto i) { return i < 0; });
    const bool want_box = f.box || f.box_matrix;
    auto records = naming_frames_behind(self, [&] {
        if (negative) {
            // The check below turns a negative i into -(i + 1), its distance from the last frame.
            // With n = 10, -10 gives 9 and passes, while -11 gives 10 and is refused. Adding 1
            // before negating keeps even the smallest 64-bit value from overflowing.
            const std::uint64_t n = frames_left(self, size);
            // An index that names no frame is refused, as the plan runs refuse it.
            for (const std::int64_t i : frame_indices)
                if (i >= 0 ? static_cast<std::uint64_t>(i) >= n : static_cast<std::uint64_t>(-(i + 1)) >= n)
                    ex::throw_frame_out_of_range(i, n);
            // Runs after the check, so each index it resolves is known to name a frame.
            indices = ex::normalize_frame_indices(frame_indices, n);
        } else {
            // No index is negative here, so the conversion to unsigned keeps each value. Whether
            // they lie within the trajectory shows only once it has been read.
            indices.assign(frame_indices.begin(), frame_indices.end());
        }
        // Receives from the collector how many frames it came across, which serves as the
        // trajectory's length in the error below.
        std::uint64_t seen = 0;
        auto collected = ex::collect_selected_frames_with_requirements(reader, indices, size, want_box, f.time, &seen,
                                                                       frame_extras(self, f));
        // Relies on one record for each request, repeats included, so a shortfall means the frames
        // ran out. With requests 2 and 12 on 10 frames, one record comes back and 12 is named,
        // being the first index not below 10.
        if (collected.size() < indices.size()) {
            // The trajectory ended before the last request: name the first index it does not hold.
            for (auto i : indices)
                if (i >= seen)
                    ex::throw_frame_out_of_range(static_cast<std::int64_t>(i), seen);
        }
        return collected;
    });
    if (records.empty())
        return nb::none();
    return selected_frames_to_py(records, indices, f);
}

nb::object read_frame_range(PyTrajectory& self, std::uint64_t begin, std::uint64_t end, std::uint64_t step,
                            std::optional<std::uint64_t> chunk_frames, const Flags& f) {
    // Tested before the step, so an empty range gives None even with a step of 0.
    if (begin >= end)
        return nb::none();
    // A stride of 0 would stay on the same frame and never reach the end.
    if (step == 0)
        throw std::runtime_error("step must be >= 1");
    quor_io::TrajReader& reader = self.base();
    const std::uint64_t size = explicit_or(chunk_frames, chunk_frames_heuristic(reader.n_atoms()));
    const bool want_box = f.box || f.box_matrix;
    // The collector returns the frames together with their numbers, which become "source_indices".
    // Unlike read_frames, this function does not compare the number of frames received with the
    // number the range spans.
    auto strided = quor_engine::executor::collect_strided_frames_with_requirements(reader, begin, end, step, size,
                                                                                   want_box, f.time,
                                                                                   frame_extras(self, f));
    // The dictionary is built from the first record, so a range that yields no frame has to leave
    // here.
    if (strided.frames.empty())
        return nb::none();
    return selected_frames_to_py(strided.frames, strided.frame_numbers, f);
}

// None becomes an empty optional, meaning all atoms. An empty sequence is not folded into that
// case, and the read functions refuse an empty list.
std::optional<std::vector<std::uint32_t>> optional_atoms(nb::handle obj) {
    if (obj.is_none())
        return std::nullopt;
    return int_sequence<std::uint32_t>(obj, "atom_indices");
}

}  // namespace

// Adds the four read methods to the trajectory class. Counts arrive as plain Python handles and
// are converted by the shared helpers, which are given the argument's name. Each read runs inside
// reporting_cells_read_as_none, so a new read method should be wrapped the same way.
void register_frame_reads(nb::class_<PyTrajectory>& cls) {
    cls.def(
        "read_frames",
        [](PyTrajectory& self, nb::handle frame_indices, nb::handle chunk_frames, bool include_box,
           bool include_box_matrix, bool include_time, bool include_velocities, bool include_forces,
           bool include_lambda) {
            // Signed, because negative indices are allowed here; the counts of the other methods
            // are converted as unsigned.
            const auto indices = int_sequence<std::int64_t>(frame_indices, "frame_indices");
            return reporting_cells_read_as_none(self, [&] {
                return read_frames(self, indices, opt_count(chunk_frames, "chunk_frames"),
                                   {include_box, include_box_matrix, include_time, include_velocities, include_forces,
                                    include_lambda});
            });
        },
        nb::arg("frame_indices"), nb::arg("chunk_frames") = nb::none(), nb::arg("include_box") = true,
        nb::arg("include_box_matrix") = true, nb::arg("include_time") = false, nb::arg("include_velocities") = false,
        nb::arg("include_forces") = false, nb::arg("include_lambda") = false);
    cls.def(
        "read_frame_range",
        [](PyTrajectory& self, nb::handle begin, nb::handle end, nb::handle step, nb::handle chunk_frames,
           bool include_box, bool include_box_matrix, bool include_time,
           bool include_velocities, bool include_forces, bool include_lambda) {
            // The bound ~0ull is the largest 64-bit value, so begin, end and step may use the full
            // unsigned range.
            return reporting_cells_read_as_none(self, [&] {
                return read_frame_range(self, checked_uint(begin, ~0ull, "begin"), checked_uint(end, ~0ull, "end"),
                                        checked_uint(step, ~0ull, "step"), opt_count(chunk_frames, "chunk_frames"),
                                        {include_box, include_box_matrix, include_time, include_velocities,
                                         include_forces, include_lambda});
            });
        },
        nb::arg("begin"), nb::arg("end"), nb::arg("step"), nb::arg("chunk_frames") = nb::none(),
        nb::arg("include_box") = true, nb::arg("include_box_matrix") = true, nb::arg("include_time") = false,
        nb::arg("include_velocities") = false, nb::arg("include_forces") = false, nb::arg("include_lambda") = false);
    // Times are included by default here, while read_frames and read_frame_range leave them out
    // unless asked.
    cls.def(
        "read_chunk",
        [](PyTrajectory& self, nb::handle max_frames, bool include_box, bool include_box_matrix,
           bool include_time, nb::handle atom_indices, bool include_velocities, bool include_forces,
           bool include_lambda) {
            return reporting_cells_read_as_none(self, [&] {
                return read_chunk(self, opt_count(max_frames, "max_frames"),
                                  {include_box, include_box_matrix, include_time, include_velocities, include_forces,
                                   include_lambda},
                                  optional_atoms(atom_indices));
            });
        },
        nb::arg("max_frames") = nb::none(), nb::arg("include_box") = true, nb::arg("include_box_matrix") = true,
        nb::arg("include_time") = true, nb::arg("atom_indices") = nb::none(), nb::arg("include_velocities") = false,
        nb::arg("include_forces") = false, nb::arg("include_lambda") = false);
    // The three arrays are bound with noconvert. Otherwise nanobind could accept an array of
    // another type by converting it to a temporary copy, and the frames would be written into that
    // copy and lost to the caller.
    cls.def(
        "read_chunk_into",
        [](PyTrajectory& self, Coords3 coords, std::optional<Box2> box_out, std::optional<Time1> time_out,
           nb::handle max_frames, nb::handle atom_indices) {
            return reporting_cells_read_as_none(self, [&] {
                return read_chunk_into(self, coords, box_out, time_out, opt_count(max_frames, "max_frames"),
                                       optional_atoms(atom_indices));
            });
        },
        nb::arg("coords").noconvert(), nb::arg("box_out").noconvert() = nb::none(),
        nb::arg("time_out").noconvert() = nb::none(), nb::arg("max_frames") = nb::none(),
        nb::arg("atom_indices") = nb::none());

    // These texts repeat the argument names and defaults of the bindings above by hand, so a
    // changed default has to be changed in both places.
    set_text_signature(cls, "read_frames",
                       "read_frames($self, frame_indices, chunk_frames=None, include_box=True, "
                       "include_box_matrix=True, include_time=False, include_velocities=False, include_forces=False, "
                       "include_lambda=False)");
    set_text_signature(cls, "read_frame_range",
                       "read_frame_range($self, begin, end, step, chunk_frames=None, include_box=True, "
                       "include_box_matrix=True, include_time=False, include_velocities=False, include_forces=False, "
                       "include_lambda=False)");
    set_text_signature(cls, "read_chunk",
                       "read_chunk($self, max_frames=None, include_box=True, include_box_matrix=True, "
                       "include_time=True, atom_indices=None, include_velocities=False, include_forces=False, "
                       "include_lambda=False)");
    set_text_signature(cls, "read_chunk_into",
                       "read_chunk_into($self, coords, box_out=None, time_out=None, max_frames=None, "
                       "atom_indices=None)");
}

}  // namespace quor_py
