/*
 * Reads and writes TRR trajectories through the xdrfile library, scaling coordinates and
 * velocities between nanometres in the file and ångströms in the program, while forces pass
 * unscaled. When reading, the file position is the only cursor: chunk reads, single reads and
 * skips all advance it, and reset rewinds it. They share one header walk that passes over frames
 * without coordinates, so frame counts and positions refer to coordinate frames. Each decoded
 * frame lands in buffers held by the reader's State, which the next read overwrites. The writer
 * scales into scratch rows of its own and hands each frame to the library in one call.
 */
#include "quor_io/trr.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "format_support.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "xdr_support.hpp"
#include "xdrfile.h"
#include "xdrfile_extras.h"
#include "xdrfile_trr.h"

namespace quor_io {

namespace {

using detail::kAngstromToNm;
using detail::kNmToAngstrom;

using quor_core::Row3;
using quor_core::Row4;

[[noreturn]] void fail(const char* task, int code) {
    throw TrajError::parse("trr error: " + xdr::call_failed(task, code));
}

// The library takes a C string, which would end at an interior NUL and name a different file, so
// such a path is refused before anything is opened.
std::string library_path(const std::filesystem::path& path) {
    std::string p = path.string();
    switch (xdr::check_path(p)) {
        case xdr::PathProblem::NotUtf8: throw TrajError::invalid("TRR path is not valid UTF-8");
        case xdr::PathProblem::InteriorNul: throw TrajError::invalid("TRR path contains interior NUL");
        case xdr::PathProblem::None: break;
    }
    return p;
}

// Relies on Row3 being laid out as three contiguous floats, like the library's rvec. The pointer
// is valid only until the vector is resized.
rvec* as_rvec(std::vector<Row3>& v) { return reinterpret_cast<rvec*>(v.data()); }

}  // namespace

// Everything that changes while reading. After open() the row buffers hold exactly n_atoms rows
// and are never resized, because the library writes that many rows through raw pointers.
struct TrrReader::State {
    xdr::FileHandle xd;
    std::filesystem::path path;
    std::size_t n_atoms = 0;
    // Number of frames that store coordinates; left empty when the count fails, which does not
    // stop the file from being opened.
    std::optional<std::size_t> n_frames;
    std::uintmax_t file_size = 0;
    // The library fills these for every frame read; velocities and forces only when wanted.
    std::vector<Row3> x, v, f;
    // Velocities in ångströms, kept apart from v so that converting does not alter what the
    // library read.
    std::vector<Row3> v_scaled;
    // What the last frame read stores (HASX, HASV, HASF).
    int has_prop = 0;
    // The last frame read.
    int step = 0;
    float time = 0.0f;
    float lambda = 0.0f;
    float box[3][3] = {};

    // Checks the next frame's header (atom count, data within the file) and leaves the position
    // after it. Returns false at the end of the file.
    bool check_header(t_trnheader& sh, std::int64_t& data) {
        XDRFILE* h = xd.get();
        const int rc = quor_trr_read_header(h, &sh, &data);
        if (rc == exdrENDOFFILE) return false;
        if (rc != exdrOK) fail("reading trajectory", rc);
        // The buffers were sized from the first frame's atom count, so a frame with another count
        // must stop here, before anything is decoded into them. The sign is tested first because a
        // negative count would turn into a huge unsigned one.
        if (sh.natoms < 0 || static_cast<std::size_t>(sh.natoms) != n_atoms) fail("reading trajectory", exdrHEADER);
        // Seeking past the end of a file can succeed, so without this test a cut-off last frame
        // could be skipped and counted as whole. With the position at 500, 1200 bytes of data and
        // a file of 1500 bytes, 1700 > 1500 and the frame is rejected.
        const std::int64_t at = xdr_tell(h);
        if (at < 0 || static_cast<std::uintmax_t>(at) + static_cast<std::uintmax_t>(data) > file_size) {
            // The file may have grown since it was opened.
            std::error_code ec;
            const std::uintmax_t now = std::filesystem::file_size(path, ec);
            if (!ec) file_size = now;
            if (at < 0 || static_cast<std::uintmax_t>(at) + static_cast<std::uintmax_t>(data) > file_size)
                fail("reading trajectory", sh.bDouble ? exdrDOUBLE : exdrFLOAT);
        }
        return true;
    }

    // Reads the header of the next frame that stores coordinates, passing over the frames that
    // store only velocities or forces (GROMACS writes one wherever those fall due without
    // coordinates); leaves the position after that header and `start` at the frame's first byte.
    // Returns false at the end of the file.
    bool next_coordinate_frame(t_trnheader& sh, std::int64_t& data, std::int64_t& start) {
        XDRFILE* h = xd.get();
        for (;;) {
            // Taken before the header is read, since read_raw has to come back to this byte.
            start = xdr_tell(h);
            if (!check_header(sh, data)) return false;
            if (sh.x_size > 0) return true;
            const int rc = xdr_seek(h, data, SEEK_CUR);
            if (rc != exdrOK) fail("reading trajectory", rc);
        }
    }

    // Reads the next frame that stores coordinates into the arrays. Returns false at the end of the
    // file.
    bool read_raw(bool want_v, bool want_f) {
        XDRFILE* h = xd.get();
        t_trnheader sh;
        std::int64_t data = 0, start = 0;
        if (!next_coordinate_frame(sh, data, start)) return false;
        // Back to the frame's first byte: read_trr parses the header again itself, so it cannot
        // start from the position the header walk leaves.
        int rc = xdr_seek(h, start, SEEK_SET);
        if (rc != exdrOK) fail("reading trajectory", rc);
        // The box and the property flags are cleared so that nothing from the previous frame can
        // show through if this one does not set them.
        for (auto& row : box) std::fill(std::begin(row), std::end(row), 0.0f);
        has_prop = 0;
        rc = read_trr(h, static_cast<int>(n_atoms), &step, &time, &lambda, box, as_rvec(x), want_v ? as_rvec(v) : nullptr,
                      want_f ? as_rvec(f) : nullptr, &has_prop);
        if (rc != exdrOK) fail("reading trajectory", rc);
        return true;
    }

    // Callers test their own want flag as well: when velocities are not wanted, v is not passed to
    // the library and still holds older rows. The same goes for forces and f.
    bool has_velocities() const noexcept { return (has_prop & HASV) != 0; }
    bool has_forces() const noexcept { return (has_prop & HASF) != 0; }

    // Frames to reserve room for: no more than the rest of the file can hold at 12 bytes per atom.
    // The builder grows past it when frames are smaller (no coordinates) or the file grows.
    std::size_t capacity(std::size_t max_frames) const {
        const std::int64_t at = xdr_tell(xd.get());
        const std::uintmax_t rest =
            at >= 0 && file_size > static_cast<std::uintmax_t>(at) ? file_size - static_cast<std::uintmax_t>(at) : 0;
        // With 1000 atoms a frame takes at least 12000 bytes, so 120000 remaining bytes give
        // 120000 / 12000 + 1 = 11 frames at most. The division relies on open() having refused a
        // file with no atoms.
        return static_cast<std::size_t>(std::min<std::uintmax_t>(max_frames, rest / (12 * n_atoms) + 1));
    }

    // Expects room for n_atoms rows; the fourth component of each is set to 1.
    void fill_rows(Row4* rows) const {
        for (std::size_t j = 0; j < n_atoms; ++j)
            rows[j] = {kNmToAngstrom * x[j][0], kNmToAngstrom * x[j][1], kNmToAngstrom * x[j][2], 1.0f};
    }

    // Returns the shared buffer, which the next call overwrites; read_next_frame therefore copies
    // it into the frame it returns.
    const std::vector<Row3>& scaled_velocities() {
        for (std::size_t j = 0; j < n_atoms; ++j)
            v_scaled[j] = {kNmToAngstrom * v[j][0], kNmToAngstrom * v[j][1], kNmToAngstrom * v[j][2]};
        return v_scaled;
    }
};

TrrReader::TrrReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, because the unique_ptr needs the full definition
// to delete it.
TrrReader::~TrrReader() = default;

std::unique_ptr<TrrReader> TrrReader::open(const std::filesystem::path& path) {
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    std::string p = library_path(path);
    auto s = std::make_unique<State>();
    s->path = path;
    s->xd.reset(xdrfile_open(p.c_str(), "r"));
    if (!s->xd) throw TrajError::io("failed to open TRR for read: " + p);
    std::error_code ec;
    s->file_size = std::filesystem::file_size(path, ec);
    if (ec) s->file_size = 0;

    // The atom count of the first frame, from its checked header.
    t_trnheader sh;
    std::int64_t data = 0;
    int rc = quor_trr_read_header(s->xd.get(), &sh, &data);
    if (rc != exdrOK) fail("reading trajectory", rc);
    if (sh.natoms <= 0) fail("reading trajectory", exdrOK);
    // Every atom of a frame takes at least 12 bytes: no allocation for counts the file cannot hold.
    if (12 * static_cast<std::uintmax_t>(sh.natoms) > s->file_size) fail("reading trajectory", exdrHEADER);
    // Rewinds after the peek at the header, so that the first read or skip starts with the first
    // frame.
    rc = xdr_seek(s->xd.get(), 0, SEEK_SET);
    if (rc != exdrOK) fail("reading trajectory", rc);
    s->n_atoms = static_cast<std::size_t>(sh.natoms);

    // Frames count, and are delivered, only where they store coordinates.
    unsigned long frames = 0, with_x = 0;
    if (quor_read_trr_nframes(p.c_str(), &frames, &with_x) == exdrOK) {
        // Such a file would otherwise open normally and then look empty, since every frame in it
        // would be passed over.
        if (frames > 0 && with_x == 0) throw TrajError::parse("TRR file stores no coordinates: " + p);
        s->n_frames = static_cast<std::size_t>(with_x);
    }

    const Row3 zero{0.0f, 0.0f, 0.0f};
    s->x.assign(s->n_atoms, zero);
    s->v.assign(s->n_atoms, zero);
    s->f.assign(s->n_atoms, zero);
    s->v_scaled.assign(s->n_atoms, zero);
    return std::unique_ptr<TrrReader>(new TrrReader(std::move(s)));
    });
}

std::size_t TrrReader::n_atoms() const { return state_->n_atoms; }

std::optional<std::size_t> TrrReader::n_frames_hint() const { return state_->n_frames; }

std::size_t TrrReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    // Must come before the first read, because the capacity is worked out from the bytes left
    // after the current position.
    out.reset(s.n_atoms, s.capacity(max_frames));
    const bool want_v = out.include_velocities, want_f = out.include_forces;
    std::size_t read = 0;
    while (read < max_frames) {
        // A frame of a large system takes milliseconds to decode: a stop is asked for before each.
        quor_core::poll_cancel();
        // The end of the file ends the chunk early, so a result below max_frames means that no
        // coordinate frames are left.
        if (!s.read_raw(want_v, want_f)) break;
        const FrameBox box = out.include_box ? xdr::box_from_nm_matrix(s.box) : FrameBox::none();
        const std::optional<float> time = out.include_time ? std::optional<float>(s.time) : std::nullopt;
        auto rows = out.start_frame(box, time);
        s.fill_rows(rows.data());
        out.set_frame_step(s.step);
        std::optional<std::span<const Row3>> vel, frc;
        if (want_v && s.has_velocities()) vel = std::span<const Row3>(s.scaled_velocities());
        if (want_f && s.has_forces()) frc = std::span<const Row3>(s.f);
        const std::optional<float> lambda = out.include_lambda ? std::optional<float>(s.lambda) : std::nullopt;
        out.set_frame_extras(vel, frc, lambda);
        ++read;
    }
    return read;
    });
}

std::size_t TrrReader::skip_frames(std::size_t n) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    std::size_t skipped = 0;
    while (skipped < n) {
        t_trnheader sh;
        std::int64_t data = 0, start = 0;
        if (!s.next_coordinate_frame(sh, data, start)) break;
        // The header walk stops just after the header, so moving on by the size of the data lands
        // on the next frame without decoding anything.
        const int rc = xdr_seek(s.xd.get(), data, SEEK_CUR);
        if (rc != exdrOK) fail("reading trajectory", rc);
        ++skipped;
    }
    return skipped;
    });
}

// Returns a frame that owns its rows, so it stays valid after later reads. An item that is wanted
// but not stored in the frame is left unset, and nullopt marks the end of the file.
std::optional<TrrFrameData> TrrReader::read_next_frame(const TrrWants& wants) {
    State& s = *state_;
    if (!s.read_raw(wants.velocities, wants.forces)) return std::nullopt;
    TrrFrameData frame;
    frame.coords.resize(s.n_atoms);
    s.fill_rows(frame.coords.data());
    if (wants.velocities && s.has_velocities()) frame.velocities = s.scaled_velocities();
    if (wants.forces && s.has_forces()) frame.forces = s.f;
    if (wants.time) frame.time = s.time;
    if (wants.lambda) frame.lambda = s.lambda;
    frame.box = wants.box ? xdr::box_from_nm_matrix(s.box) : FrameBox::none();
    return frame;
}

// Collects every step-th frame of [begin, end), counted from the current position, with the
// position of each. For begin 2, end 9 and step 3 it skips two frames, reads 2, skips 3 and 4,
// reads 5, skips 6 and 7, reads 8 and stops. A file that ends early gives a shorter result.
std::pair<std::vector<TrrFrameData>, std::vector<std::size_t>> TrrReader::collect_strided_frames(
    std::size_t begin, std::size_t end, std::size_t step, const TrrWants& wants) {
    std::vector<TrrFrameData> frames;
    std::vector<std::size_t> positions;
    // Tested before the step, so an empty range returns nothing even with a step of 0.
    if (begin >= end) return {};
    if (step == 0) throw TrajError::parse("step must be >= 1");
    if (begin > 0 && skip_frames(begin) < begin) return {};
    std::size_t pos = begin;
    for (;;) {
        std::optional<TrrFrameData> frame = read_next_frame(wants);
        if (!frame) break;
        frames.push_back(std::move(*frame));
        positions.push_back(pos);
        ++pos;
        if (pos >= end) break;
        // Capped by end so that no frame beyond the range is touched; with step 1 the gap is 0 and
        // the skip does nothing.
        const std::size_t gap = std::min(end - pos, step - 1);
        const std::size_t skipped = skip_frames(gap);
        pos += skipped;
        if (skipped < gap || pos >= end) break;
    }
    return {std::move(frames), std::move(positions)};
}

// Returns frames in the order requested although the file is read forward once. Positions count
// from where the reader stands, so they are file positions only right after open() or reset().
// Those past the end are dropped, which makes the result shorter than the request and shifts later
// entries.
std::vector<TrrFrameData> TrrReader::collect_selected_frames(std::span<const std::uint64_t> positions,
                                                             const TrrWants& wants) {
    if (positions.empty()) return {};
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(positions.size());
    // Each position keeps its index in the request. For {5, 2, 5} the sorted pairs are (2,1),
    // (5,0), (5,2): frame 2 fills slot 1, then a single read of frame 5 fills slots 0 and 2.
    for (std::size_t i = 0; i < positions.size(); ++i) order.emplace_back(positions[i], i);
    std::sort(order.begin(), order.end());
    std::vector<std::optional<TrrFrameData>> found(positions.size());
    std::uint64_t cursor = 0;
    std::size_t k = 0;
    while (k < order.size()) {
        const std::uint64_t want = order[k].first;
        if (want > cursor) {
            const std::uint64_t gap = want - cursor;
            const std::size_t skipped = skip_frames(static_cast<std::size_t>(gap));
            cursor += skipped;
            if (skipped < gap) break;
        }
        std::optional<TrrFrameData> frame = read_next_frame(wants);
        if (!frame) break;
        while (k < order.size() && order[k].first == want) found[order[k++].second] = *frame;
        // The read moved the file on by one frame, however many slots it filled.
        ++cursor;
    }
    std::vector<TrrFrameData> result;
    for (auto& f : found)
        if (f) result.push_back(std::move(*f));
    return result;
}

// No frame counter is kept besides the file position, so seeking to the start is enough to begin
// again.
void TrrReader::reset() {
    // Errors name the file.
    detail::naming_errors(state_->path.string(), [&] {
    const int rc = xdr_seek(state_->xd.get(), 0, SEEK_SET);
    if (rc != exdrOK) fail("seeking in trajectory", rc);
    });
}

// ---------------------------------------------------------------------------------------------
// Writer

struct TrrWriter::State {
    xdr::FileHandle xd;
    std::string path;
    std::size_t n_atoms = 0;
    std::vector<Row3> x, v;

    // A write the file system refused (a full disk, a limit on file size): named with its file.
    [[noreturn]] void write_failed(const char* task, int code, int err) const {
        throw TrajError::parse("trr error: " + xdr::write_failed(task, code, path, err));
    }
};

TrrWriter::TrrWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrrWriter::~TrrWriter() = default;

// The atom count given here holds for the whole file: write_frame checks every frame against it.
// Opening with "w" discards the contents of an existing file.
std::unique_ptr<TrrWriter> TrrWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    std::string p = library_path(path);
    auto s = std::make_unique<State>();
    s->xd.reset(xdrfile_open(p.c_str(), "w"));
    if (!s->xd) throw TrajError::io("failed to open TRR for write: " + p);
    s->path = path.string();
    s->n_atoms = n_atoms;
    return std::unique_ptr<TrrWriter>(new TrrWriter(std::move(s)));
}

void TrrWriter::write_frame(std::span<const Row3> coords, const FrameBox& box, std::size_t step,
                            std::optional<float> time, std::optional<float> lambda,
                            std::optional<std::span<const Row3>> velocities,
                            std::optional<std::span<const Row3>> forces) {
    State& s = *state_;
    const std::size_t n = s.n_atoms;
    // Comes first, because the loops below index n rows of the coordinates and velocities without
    // further checks.
    detail::check_writer_atom_counts("frame", coords, velocities, forces, n);

    float m[3][3];
    xdr::box_to_nm_matrix(box, m);
    s.x.resize(n);
    for (std::size_t j = 0; j < n; ++j)
        s.x[j] = {kAngstromToNm * coords[j][0], kAngstromToNm * coords[j][1], kAngstromToNm * coords[j][2]};
    rvec* vp = nullptr;
    if (velocities) {
        s.v.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const Row3& r = (*velocities)[j];
            s.v[j] = {kAngstromToNm * r[0], kAngstromToNm * r[1], kAngstromToNm * r[2]};
        }
        vp = as_rvec(s.v);
    }
    // The library only reads the force rows it is given.
    rvec* fp = forces ? reinterpret_cast<rvec*>(const_cast<Row3*>(forces->data())) : nullptr;
    // Without a time the step number stands in for it, so step 250 is written with time 250.0.
    const float t = time ? *time : static_cast<float>(step);
    // Cleared just before the call so that a value left by some earlier failure is not reported as
    // the cause of this one.
    errno = 0;
    const int rc = write_trr(s.xd.get(), static_cast<int>(static_cast<std::uint32_t>(n)),
                             static_cast<int>(static_cast<std::uint32_t>(step)), t, lambda.value_or(0.0f), m,
                             as_rvec(s.x), vp, fp);
    if (rc != exdrOK) s.write_failed("writing trajectory", rc, errno);
}

void TrrWriter::flush() {
    errno = 0;
    const int rc = quor_xdr_flush(state_->xd.get());
    if (rc != exdrOK) state_->write_failed("flushing trajectory", rc, errno);
}

std::size_t TrrWriter::n_atoms() const { return state_->n_atoms; }

}  // namespace quor_io
