#include "quor_io/tng.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tng/md5.h>
#include <tng/tng_io.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/text_scan.hpp"

namespace quor_io {

namespace {

static_assert(sizeof(Row3) == 3 * sizeof(float), "Row3 must be three packed floats");

constexpr std::int64_t kBoxShape = TNG_TRAJ_BOX_SHAPE;
constexpr std::int64_t kPositions = TNG_TRAJ_POSITIONS;
constexpr std::int64_t kVelocities = TNG_TRAJ_VELOCITIES;
constexpr std::int64_t kForces = TNG_TRAJ_FORCES;
// This system's own block: each frame's time in picoseconds ("VRN" in the top three bytes).
constexpr std::int64_t kFrameTimeBlock = 0x56524E0000000001LL;
constexpr const char* kFrameTimeName = "VORN_FRAME_TIME_PS";
constexpr char kNonParticleData = TNG_NON_PARTICLE_BLOCK_DATA;
constexpr char kGzip = TNG_GZIP_COMPRESSION;
constexpr char kUseHash = TNG_USE_HASH;

// The writer's length factor, ångström to nanometres: single-precision 0.1, widened.
constexpr double kAngstromToNm = static_cast<double>(0.1f);

// Status to result: anything but success is a Parse error naming the step.
void tng_ok(tng_function_status status, const std::string& context) {
    if (status == TNG_SUCCESS) return;
    const char* what = status == TNG_FAILURE ? "failure" : status == TNG_CRITICAL ? "critical" : "unknown";
    throw TrajError::parse(std::string("TNG ") + what + ": " + context);
}

// An open library handle; closed when it goes away.
class TngHandle {
public:
    TngHandle() = default;
    explicit TngHandle(tng_trajectory_t h) : h_(h) {}
    ~TngHandle() { close(); }
    TngHandle(TngHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    TngHandle& operator=(TngHandle&& o) noexcept {
        if (this != &o) {
            close();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    tng_trajectory_t get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }
    void close() noexcept {
        if (h_) tng_util_trajectory_close(&h_);
        h_ = nullptr;
    }

private:
    tng_trajectory_t h_ = nullptr;
};

// The library trusts the sizes and counts it reads and can crash on a file cut short inside its
// header blocks or altered inside a block. Before it sees a file, check that the file is a chain of
// complete blocks (header size, contents size, ID, MD5 hash of the contents, name, version) that
// ends at the end of the file, and that every block whose hash is set has contents matching it.
// A file that cannot be opened is reported here too: the library would go on with no file.
void check_tng_blocks(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw TrajError::io_errno(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw TrajError::io_errno(errno);
    if (S_ISDIR(st.st_mode)) throw TrajError::io_errno(EISDIR);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    auto read_at = [&](unsigned char* dst, std::size_t n, std::uint64_t at) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw TrajError::io_errno(got < 0 ? errno : EIO);
            done += static_cast<std::size_t>(got);
        }
    };
    auto corrupt = [](std::uint64_t at) {
        return TrajError::parse("corrupt or truncated TNG block at byte " + std::to_string(at));
    };
    // The first header's size tells the byte order, as the library decides it.
    bool little = true;
    std::vector<unsigned char> buf(1 << 20);
    std::uint64_t pos = 0;
    while (pos < size) {
        constexpr std::size_t kFixed = 40;  // three 64-bit numbers and the 16-byte hash
        if (size - pos < kFixed) throw corrupt(pos);
        unsigned char head[kFixed];
        read_at(head, kFixed, pos);
        if (pos == 0) little = head[0] != 0 && head[7] == 0;
        auto num = [&](int k) {
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i) {
                const unsigned char b = head[8 * k + (little ? 7 - i : i)];
                v = (v << 8) | b;
            }
            return v;
        };
        const std::uint64_t header_size = num(0), contents_size = num(1);
        if (header_size < kFixed || header_size > size - pos || contents_size > size - pos - header_size) {
            throw corrupt(pos);
        }
        const unsigned char* hash = head + 24;
        bool hashed = false;
        for (int i = 0; i < 16; ++i) hashed = hashed || hash[i] != 0;
        const std::uint64_t contents = pos + header_size;
        if (hashed) {
            md5_state_t md5;
            md5_init(&md5);
            for (std::uint64_t done = 0; done < contents_size;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), contents_size - done));
                read_at(buf.data(), n, contents + done);
                md5_append(&md5, buf.data(), static_cast<int>(n));
                done += n;
            }
            md5_byte_t digest[16];
            md5_finish(&md5, digest);
            if (std::memcmp(digest, hash, 16) != 0) throw corrupt(pos);
        }
        pos = contents + contents_size;
    }
}

TngHandle open_tng_handle(const std::filesystem::path& path, char mode) {
    const std::string& native = path.native();
    if (!quor_core::valid_utf8(native)) throw TrajError::invalid("TNG path is not valid UTF-8");
    if (native.find('\0') != std::string::npos) throw TrajError::invalid("TNG path contains interior NUL");
    if (mode == 'r') check_tng_blocks(native);
    tng_trajectory_t h = nullptr;
    const tng_function_status status = tng_util_trajectory_open(native.c_str(), mode, &h);
    TngHandle handle(h);  // released on failure too
    tng_ok(status, "open TNG trajectory: " + native);
    return handle;
}

// A value array handed out by the library, released with free() on every path.
struct OwnedTngValues {
    void* values = nullptr;
    char type = 0;
    OwnedTngValues() = default;
    OwnedTngValues(const OwnedTngValues&) = delete;
    OwnedTngValues& operator=(const OwnedTngValues&) = delete;
    ~OwnedTngValues() { std::free(values); }
};

// n values converted to 32-bit floats and multiplied by `factor` in single precision.
void convert_to_f32(const OwnedTngValues& v, std::size_t n, float factor, float* dst) {
    if (v.type != TNG_INT_DATA && v.type != TNG_FLOAT_DATA && v.type != TNG_DOUBLE_DATA) {
        throw TrajError::parse("unsupported TNG data type: " +
                               std::to_string(static_cast<int>(static_cast<std::int8_t>(v.type))));
    }
    if (n == 0) return;
    switch (v.type) {
        case TNG_INT_DATA: {
            const auto* src = static_cast<const std::int64_t*>(v.values);
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * factor;
            break;
        }
        case TNG_FLOAT_DATA: {
            const auto* src = static_cast<const float*>(v.values);
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * factor;
            break;
        }
        default: {
            const auto* src = static_cast<const double*>(v.values);
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * factor;
            break;
        }
    }
}

using I64Getter = tng_function_status (*)(tng_trajectory_t, std::int64_t*);

std::int64_t read_i64_metadata(const TngHandle& h, I64Getter getter, const char* name) {
    std::int64_t v = 0;
    tng_ok(getter(h.get(), &v), std::string("read TNG ") + name);
    return v;
}

std::optional<std::int64_t> read_optional_i64_metadata(const TngHandle& h, I64Getter getter) {
    std::int64_t v = 0;
    if (getter(h.get(), &v) != TNG_SUCCESS) return std::nullopt;
    return v;
}

std::optional<std::size_t> read_optional_usize_metadata(const TngHandle& h, I64Getter getter) {
    const auto v = read_optional_i64_metadata(h, getter);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

// Nine values, the box matrix row by row, as a box: orthorhombic when every off-diagonal value is
// below 1e-5 in magnitude.
FrameBox box_from_values(const float (&v)[9]) {
    const float off[6] = {v[1], v[2], v[3], v[5], v[6], v[7]};
    bool diagonal = true;
    for (float x : off) {
        if (!(std::fabs(x) < 1e-5f)) diagonal = false;
    }
    if (diagonal) return FrameBox::orthorhombic(v[0], v[4], v[8]);
    return FrameBox::triclinic({{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}});
}

// The box that holds for every frame, or nothing when boxes are to be read per frame. Uses a
// second, short-lived handle.
std::optional<FrameBox> read_static_box(const std::filesystem::path& path, float scale) {
    TngHandle h = open_tng_handle(path, 'r');
    OwnedTngValues v;
    std::int64_t n_frames = 0, stride = 0, per_frame = 0;
    const tng_function_status status =
        tng_data_vector_get(h.get(), kBoxShape, &v.values, &n_frames, &stride, &per_frame, &v.type);
    if (status == TNG_FAILURE) return std::nullopt;
    tng_ok(status, "read static TNG box");
    if (n_frames != 1 || per_frame != 9) return std::nullopt;
    float box[9];
    convert_to_f32(v, 9, scale, box);
    return box_from_values(box);
}

std::optional<std::vector<float>> read_explicit_time_ps(const TngHandle& h) {
    OwnedTngValues v;
    std::int64_t n_frames = 0, stride = 0, per_frame = 0;
    const tng_function_status status =
        tng_data_vector_get(h.get(), kFrameTimeBlock, &v.values, &n_frames, &stride, &per_frame, &v.type);
    if (status == TNG_FAILURE) return std::nullopt;
    tng_ok(status, "read TNG frame-time vector");
    if (per_frame != 1 || stride != 1 || n_frames < 0) return std::nullopt;
    std::vector<float> times(static_cast<std::size_t>(n_frames));
    convert_to_f32(v, times.size(), 1.0f, times.data());
    return times;
}

// 10^e in single precision, by repeated squaring.
float pow10_f32(std::int64_t e) {
    const bool negative = e < 0;
    std::uint64_t n = negative ? static_cast<std::uint64_t>(-(e + 1)) + 1 : static_cast<std::uint64_t>(e);
    float base = 10.0f, r = 1.0f;
    while (n) {
        if (n & 1) r *= base;
        n >>= 1;
        if (n) base *= base;
        if (std::isinf(base) && n) {
            r = std::numeric_limits<float>::infinity();
            break;
        }
    }
    return negative ? 1.0f / r : r;
}

// One particle block (positions, velocities or forces) of one frame into `out` (3 values per atom).
// False when the block has no data for that frame.
bool read_particle_frame(const TngHandle& h, std::int64_t block, std::int64_t frame, std::size_t n_atoms,
                         const char* name, float factor, std::vector<Row3>& out) {
    OwnedTngValues v;
    std::int64_t n_particles = 0, stride = 0, per_frame = 0;
    const tng_function_status status = tng_particle_data_vector_interval_get(
        h.get(), block, frame, frame, kUseHash, &v.values, &n_particles, &stride, &per_frame, &v.type);
    if (status == TNG_FAILURE) return false;
    tng_ok(status, std::string("read TNG ") + name + " frame");
    if (n_atoms > std::numeric_limits<std::size_t>::max() / 3) {
        throw TrajError::parse(std::string("TNG ") + name + " payload is too large");
    }
    const std::size_t want = 3 * n_atoms;
    bool shape_ok = n_particles >= 0 && per_frame >= 0 && stride >= 1;
    if (shape_ok) {
        const auto np = static_cast<std::uint64_t>(n_particles), vpf = static_cast<std::uint64_t>(per_frame);
        shape_ok = (vpf == 0 || np <= std::numeric_limits<std::uint64_t>::max() / vpf) && np * vpf == want;
    }
    if (!shape_ok) throw TrajError::parse(std::string("unexpected TNG ") + name + " payload metadata");
    out.resize(n_atoms);
    convert_to_f32(v, want, factor, reinterpret_cast<float*>(out.data()));
    return true;
}

// The first frame after `frame` that holds position data, as the library finds it. Files that
// store positions only every n-th frame (GROMACS writes them every nstxout-compressed steps) are
// read frame by stored frame this way.
std::optional<std::int64_t> next_frame_with_positions(const TngHandle& h, std::int64_t frame) {
    std::int64_t wanted = kPositions, next = 0, n_blocks = 0;
    std::int64_t* blocks = nullptr;
    const tng_function_status status = tng_util_trajectory_next_frame_present_data_blocks_find(
        h.get(), frame, 1, &wanted, &next, &n_blocks, &blocks);
    std::free(blocks);
    if (status != TNG_SUCCESS || next <= frame) return std::nullopt;
    return next;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct TngReader::State {
    // The number of frames delivered: the library's frame count divided by the spacing of the
    // frames that hold positions.
    std::optional<std::size_t> n_frames_hint;
    // The library's frame count; frame numbers at or above it do not exist.
    std::optional<std::size_t> library_frames;
    std::filesystem::path path;
    std::optional<std::vector<float>> explicit_times;
    std::optional<FrameBox> static_box;  // absent: boxes are read per frame
    TngHandle handle;
    std::size_t n_atoms = 0;
    std::int64_t next_frame = 0;
    float distance_scale = 10.0f;
    // Whether frame 0 holds positions (otherwise the trajectory has no frame).
    bool has_frames = false;
    // Buffers reused from frame to frame.
    std::vector<Row3> positions, velocities, forces;

    static std::unique_ptr<State> open(const std::filesystem::path& p) {
        auto s = std::make_unique<State>();
        s->path = p;
        s->handle = open_tng_handle(p, 'r');
        const std::int64_t atoms = read_i64_metadata(s->handle, tng_num_particles_get, "number of particles");
        s->library_frames = read_optional_usize_metadata(s->handle, tng_num_frames_get);
        const auto exponent = read_optional_i64_metadata(s->handle, tng_distance_unit_exponential_get);
        if (exponent) {
            const std::int64_t e = std::clamp<std::int64_t>(*exponent, -100000, 100000) + 10;
            s->distance_scale = pow10_f32(e);
        }
        s->static_box = read_static_box(p, s->distance_scale);
        s->explicit_times = read_explicit_time_ps(s->handle);
        if (atoms < 0) throw TrajError::parse("TNG atom count is too large");
        s->n_atoms = static_cast<std::size_t>(atoms);
        s->next_frame = 0;
        // The atom count sizes every buffer: check it against the first frame's positions, which
        // the library has already read in full, before a chunk is sized by it.
        s->has_frames = (!s->library_frames || *s->library_frames > 0) &&
                        read_particle_frame(s->handle, kPositions, 0, s->n_atoms, "position", s->distance_scale,
                                            s->positions);
        s->n_frames_hint = s->library_frames;
        // Positions stored every n-th frame give one delivered frame per n library frames.
        if (s->library_frames && *s->library_frames > 1) {
            // The search needs the library positioned on a frame: find the first frame, then the second.
            const auto first = next_frame_with_positions(s->handle, -1);
            const auto second = first ? next_frame_with_positions(s->handle, *first) : std::nullopt;
            if (first && *first == 0 && second && *second > 1) {
                const auto n = static_cast<std::size_t>(*second);
                s->n_frames_hint = *s->library_frames / n + (*s->library_frames % n != 0 ? 1 : 0);
            }
        }
        return s;
    }

    // The next frame's number and library time (seconds), its positions in `positions`.
    // False when there is no further frame. After a frame, the next one is the next frame that
    // holds positions (the following frame when the library finds none).
    bool next_position_frame(std::int64_t& frame, double& time_s) {
        if (library_frames && next_frame >= 0 && static_cast<std::uint64_t>(next_frame) >= *library_frames) {
            return false;
        }
        if (next_frame < 0) throw TrajError::parse("TNG frame index is too large");
        if (!read_particle_frame(handle, kPositions, next_frame, n_atoms, "position", distance_scale,
                                 positions)) {
            return false;
        }
        time_s = 0.0;
        double t = 0.0;
        if (tng_util_time_of_frame_get(handle.get(), next_frame, &t) == TNG_SUCCESS) time_s = t;
        frame = next_frame;
        if (const auto next = next_frame_with_positions(handle, frame)) {
            next_frame = *next;
        } else {
            // Past the largest frame number the next read reports the frame index as too large.
            next_frame = frame == std::numeric_limits<std::int64_t>::max() ? -1 : frame + 1;
        }
        return true;
    }

    FrameBox frame_box(std::int64_t frame) {
        if (static_box) return *static_box;
        OwnedTngValues v;
        std::int64_t stride = 0, per_frame = 0;
        const tng_function_status status = tng_data_vector_interval_get(
            handle.get(), kBoxShape, frame, frame, kUseHash, &v.values, &stride, &per_frame, &v.type);
        if (status == TNG_FAILURE) return FrameBox::none();
        tng_ok(status, "read TNG box frame");
        if (stride < 1 || per_frame != 9) throw TrajError::parse("unexpected TNG box payload metadata");
        float box[9];
        convert_to_f32(v, 9, distance_scale, box);
        return box_from_values(box);
    }
};

TngReader::TngReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TngReader::~TngReader() = default;

std::unique_ptr<TngReader> TngReader::open(const std::filesystem::path& path) {
    return std::unique_ptr<TngReader>(new TngReader(State::open(path)));
}

std::size_t TngReader::n_atoms() const { return state_->n_atoms; }
std::optional<std::size_t> TngReader::n_frames_hint() const { return state_->n_frames_hint; }

std::size_t TngReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    State& s = *state_;
    const bool want_box = out.include_box, want_time = out.include_time;
    const bool want_vel = out.include_velocities, want_frc = out.include_forces;
    // No room is reserved for a trajectory without frames: its atom count was never checked.
    out.reset(s.n_atoms, s.has_frames ? max_frames : 0);
    std::size_t appended = 0;
    while (appended < max_frames) {
        std::int64_t frame = 0;
        double time_s = 0.0;
        if (!s.next_position_frame(frame, time_s)) break;
        const FrameBox box = want_box ? s.frame_box(frame) : FrameBox::none();
        std::optional<float> time;
        if (want_time) {
            if (s.explicit_times && static_cast<std::uint64_t>(frame) < s.explicit_times->size()) {
                time = (*s.explicit_times)[static_cast<std::size_t>(frame)];
            } else {
                time = static_cast<float>(time_s) * 1e12f;
            }
        }
        auto rows = out.start_frame(box, time);
        for (std::size_t i = 0; i < s.n_atoms; ++i) {
            const Row3& p = s.positions[i];
            rows[i] = {p[0], p[1], p[2], 1.0f};
        }
        std::optional<std::span<const Row3>> vel, frc;
        if (want_vel && read_particle_frame(s.handle, kVelocities, frame, s.n_atoms, "velocity",
                                            s.distance_scale, s.velocities)) {
            vel = std::span<const Row3>(s.velocities);
        }
        if (want_frc && read_particle_frame(s.handle, kForces, frame, s.n_atoms, "force", 1.0f, s.forces)) {
            frc = std::span<const Row3>(s.forces);
        }
        out.set_frame_extras(vel, frc, std::nullopt);
        ++appended;
    }
    return appended;
}

std::size_t TngReader::skip_frames(std::size_t n) {
    State& s = *state_;
    std::size_t skipped = 0;
    std::int64_t frame = 0;
    double time_s = 0.0;
    while (skipped < n && s.next_position_frame(frame, time_s)) ++skipped;
    return skipped;
}

void TngReader::reset() { state_ = State::open(state_->path); }

// ---------------------------------------------------------------------------------------------

struct TngWriter::State {
    std::optional<std::int64_t> previous_frame;
    std::optional<double> previous_time_s;
    TngHandle handle;
    std::size_t n_atoms = 0;
    std::vector<double> scratch;
    bool box_declared = false, velocities_declared = false, forces_declared = false;

    // Declares a block at interval 1 before its first frame.
    void declare(bool& declared, tng_function_status (*set)(tng_trajectory_t, std::int64_t), const char* context) {
        if (declared) return;
        tng_ok(set(handle.get(), 1), context);
        declared = true;
    }
};

TngWriter::TngWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TngWriter::~TngWriter() = default;

std::unique_ptr<TngWriter> TngWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    if (n_atoms == 0) throw TrajError::invalid("TNG writer requires at least one atom");
    auto s = std::make_unique<State>();
    s->handle = open_tng_handle(path, 'w');
    if (n_atoms > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
        throw TrajError::invalid("TNG atom count does not fit in i64");
    }
    s->n_atoms = n_atoms;
    tng_trajectory_t h = s->handle.get();
    tng_ok(tng_implicit_num_particles_set(h, static_cast<std::int64_t>(n_atoms)),
           "set implicit TNG particle count");
    tng_ok(tng_distance_unit_exponential_set(h, -9), "set TNG distance unit");
    tng_ok(tng_compression_precision_set(h, 1000.0), "set TNG compression precision");
    tng_ok(tng_num_frames_per_frame_set_set(h, 1), "set TNG frames per frame set");
    tng_ok(tng_util_pos_write_interval_double_set(h, 1), "set TNG position interval");
    // Velocity, force and box blocks are declared when a frame first carries them: the library
    // writes a declared block of the first frame set even when no frame filled it, with whatever
    // its buffer held.
    tng_ok(tng_util_generic_write_interval_double_set(h, 1, 1, kFrameTimeBlock, kFrameTimeName,
                                                      kNonParticleData, kGzip),
           "set TNG frame-time interval");
    return std::unique_ptr<TngWriter>(new TngWriter(std::move(s)));
}

std::size_t TngWriter::n_atoms() const noexcept { return state_->n_atoms; }

namespace {

// Triples flattened to doubles, each multiplied by `factor` in double precision.
void flatten_triplets_f64(std::span<const Row3> rows, double factor, std::vector<double>& out) {
    out.resize(rows.size() * 3);
    double* d = out.data();
    for (const Row3& r : rows) {
        *d++ = static_cast<double>(r[0]) * factor;
        *d++ = static_cast<double>(r[1]) * factor;
        *d++ = static_cast<double>(r[2]) * factor;
    }
}

void box_to_tng_f64(const FrameBox& box, double (&out)[9]) {
    for (double& x : out) x = 0.0;
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        out[0] = static_cast<double>(box.lengths[0]) * kAngstromToNm;
        out[4] = static_cast<double>(box.lengths[1]) * kAngstromToNm;
        out[8] = static_cast<double>(box.lengths[2]) * kAngstromToNm;
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                out[3 * r + c] = static_cast<double>(box.matrix[r][c]) * kAngstromToNm;
        }
    }
}

void check_count(const char* what, std::size_t got, std::size_t want) {
    if (got != want) {
        throw TrajError::mismatch(std::string(what) + " atom count " + std::to_string(got) +
                                  " does not match writer atom count " + std::to_string(want));
    }
}

}  // namespace

void TngWriter::write_frame(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                            std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                            std::optional<std::span<const Row3>> forces) {
    State& s = *state_;
    if (!s.handle) throw TrajError::invalid("TNG writer is closed");
    check_count("frame", positions.size(), s.n_atoms);
    if (velocities) check_count("velocity", velocities->size(), s.n_atoms);
    if (forces) check_count("force", forces->size(), s.n_atoms);

    tng_trajectory_t h = s.handle.get();
    const std::int64_t frame = s.previous_frame ? *s.previous_frame + 1 : 0;
    const double time_ps = static_cast<double>(time ? *time : static_cast<float>(step));
    const double time_s = time_ps * 1e-12;
    double per_frame = 1e-12;
    if (s.previous_time_s) {
        const double diff = time_s - *s.previous_time_s;
        if (diff > 0.0) per_frame = diff;
    }
    tng_ok(tng_time_per_frame_set(h, per_frame), "set TNG time per frame");

    flatten_triplets_f64(positions, kAngstromToNm, s.scratch);
    tng_ok(tng_util_pos_with_time_double_write(h, frame, time_s, s.scratch.data()), "write TNG positions");
    tng_ok(tng_util_generic_with_time_double_write(h, frame, time_s, &time_ps, 1, kFrameTimeBlock,
                                                   kFrameTimeName, kNonParticleData, kGzip),
           "write TNG frame time block");
    if (box.kind != FrameBox::Kind::None) {
        double b[9];
        box_to_tng_f64(box, b);
        s.declare(s.box_declared, tng_util_box_shape_write_interval_double_set, "set TNG box interval");
        tng_ok(tng_util_box_shape_with_time_double_write(h, frame, time_s, b), "write TNG box");
    }
    if (velocities) {
        flatten_triplets_f64(*velocities, kAngstromToNm, s.scratch);
        s.declare(s.velocities_declared, tng_util_vel_write_interval_double_set, "set TNG velocity interval");
        tng_ok(tng_util_vel_with_time_double_write(h, frame, time_s, s.scratch.data()),
               "write TNG velocities");
    }
    if (forces) {
        flatten_triplets_f64(*forces, 1.0, s.scratch);
        s.declare(s.forces_declared, tng_util_force_write_interval_double_set, "set TNG force interval");
        tng_ok(tng_util_force_with_time_double_write(h, frame, time_s, s.scratch.data()), "write TNG forces");
    }
    s.previous_frame = frame;
    s.previous_time_s = time_s;
}

void TngWriter::flush() { state_->handle.close(); }

}  // namespace quor_io
