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
// Returns the file's size in bytes.
std::uint64_t check_tng_blocks(const std::string& path) {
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
    return size;
}

// Opens a handle in mode 'w', or in mode 'r' after checking the file's blocks (`file_size`, when
// given, receives its size) unless the caller has just checked them.
TngHandle open_tng_handle(const std::filesystem::path& path, char mode, std::uint64_t* file_size = nullptr,
                          bool checked = false) {
    const std::string& native = path.native();
    if (!quor_core::valid_utf8(native)) throw TrajError::invalid("TNG path is not valid UTF-8");
    if (native.find('\0') != std::string::npos) throw TrajError::invalid("TNG path contains interior NUL");
    if (mode == 'r' && !checked) {
        const std::uint64_t size = check_tng_blocks(native);
        if (file_size) *file_size = size;
    }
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

// Bytes per value of a value type; other types (the library's character data among them) are
// not supported.
std::size_t value_bytes(char type) {
    switch (type) {
        case TNG_INT_DATA: return sizeof(std::int64_t);
        case TNG_FLOAT_DATA: return sizeof(float);
        case TNG_DOUBLE_DATA: return sizeof(double);
        default:
            throw TrajError::parse("unsupported TNG data type: " +
                                   std::to_string(static_cast<int>(static_cast<std::int8_t>(type))));
    }
}

// n triples of values at `src` converted to 32-bit floats and multiplied by `factor` in single
// precision, written to `dst` DstStride floats apart: 3 for packed triples, 4 for rows whose fourth
// value is set to 1.
template <std::size_t DstStride>
void convert_triples(const void* src, char type, std::size_t n, float factor, float* dst) {
    static_assert(DstStride == 3 || DstStride == 4);
    auto put = [&](const auto* in) {
        for (std::size_t i = 0; i < n; ++i, in += 3, dst += DstStride) {
            dst[0] = static_cast<float>(in[0]) * factor;
            dst[1] = static_cast<float>(in[1]) * factor;
            dst[2] = static_cast<float>(in[2]) * factor;
            if constexpr (DstStride == 4) dst[3] = 1.0f;
        }
    };
    switch (type) {
        case TNG_INT_DATA: put(static_cast<const std::int64_t*>(src)); break;
        case TNG_FLOAT_DATA: put(static_cast<const float*>(src)); break;
        case TNG_DOUBLE_DATA: put(static_cast<const double*>(src)); break;
        default: value_bytes(type);  // throws
    }
}

// n values converted to 32-bit floats and multiplied by `factor` in single precision.
void convert_to_f32(const void* src, char type, std::size_t n, float factor, float* dst) {
    auto put = [&](const auto* in) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(in[i]) * factor;
    };
    switch (type) {
        case TNG_INT_DATA: put(static_cast<const std::int64_t*>(src)); break;
        case TNG_FLOAT_DATA: put(static_cast<const float*>(src)); break;
        case TNG_DOUBLE_DATA: put(static_cast<const double*>(src)); break;
        default: value_bytes(type);  // throws
    }
}

void convert_to_f32(const OwnedTngValues& v, std::size_t n, float factor, float* dst) {
    convert_to_f32(v.values, v.type, n, factor, dst);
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
// second, short-lived handle on the file that the caller has just checked.
std::optional<FrameBox> read_static_box(const std::filesystem::path& path, float scale) {
    TngHandle h = open_tng_handle(path, 'r', nullptr, true);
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

// The most atoms whose coordinates a TNG file of a given size can hold, per byte of file. No codec
// the library reads stores the three values of an atom in one frame in less: raw values take 4 or 8
// bytes each, gzip (deflate) shrinks data at most about 1,032-fold, the stop-bit, triplet and XTC2
// coders spend at least a bit per atom, and the most compact one, BWLZH (also under XTC3), writes at
// least 12 bytes of headers for every 200,000 values, that is at most about 5,600 atoms per byte.
// A particle count above 8,192 per byte of file is therefore not that of a real file; the library
// would size its buffers by it.
constexpr std::uint64_t kMaxAtomsPerFileByte = 8192;

void check_atom_count(std::int64_t atoms, std::uint64_t file_size) {
    if (atoms < 0) throw TrajError::parse("TNG atom count is too large");
    const std::uint64_t limit = file_size > std::numeric_limits<std::uint64_t>::max() / kMaxAtomsPerFileByte
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : file_size * kMaxAtomsPerFileByte;
    if (static_cast<std::uint64_t>(atoms) > limit) throw TrajError::parse("TNG atom count is too large");
}

// One data block (positions, velocities, forces or box) of the frame set the reader is in, fetched
// from the library in one piece: the library decodes a block for its whole frame set whenever any
// frame of it is asked for, so the block is fetched once per frame set and its frames served from here.
struct SetBlock {
    std::int64_t id;
    const char* name;  // in messages: "position", "velocity", "force", "box"
    bool particle;     // per-atom values (3 per atom) rather than 9 box values
    bool loaded = false;   // fetched, or found missing, for the current frame set
    bool present = false;  // the frame set holds the block
    OwnedTngValues v;      // every frame the frame set stores
    std::int64_t first = 0;     // first frame with data
    std::int64_t n_frames = 0;  // frames from `first` to the end of the frame set
    std::int64_t stride = 1;    // frames between stored frames
    std::int64_t stored = 0;    // stored frames in `v`
    std::size_t frame_bytes = 0;

    SetBlock(std::int64_t id_, const char* name_, bool particle_) : id(id_), name(name_), particle(particle_) {}
    const void* frame_data(std::int64_t k) const {
        return static_cast<const char*>(v.values) + static_cast<std::size_t>(k) * frame_bytes;
    }
};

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
    // The next frame to deliver. While `entering`, it is the first frame of a frame set, and the
    // frame set's first frame with positions is delivered.
    std::int64_t next_frame = 0;
    bool entering = true;
    float distance_scale = 10.0f;
    // Whether the first frame holds positions (otherwise the trajectory has no frame).
    bool has_frames = false;
    // The frame set that the blocks below belong to; none while set_last < set_first.
    std::int64_t set_first = 0, set_last = -1;
    SetBlock positions{kPositions, "position", true}, velocities{kVelocities, "velocity", true},
        forces{kForces, "force", true}, box{kBoxShape, "box", false};
    // The stored position frame of the frame found last by next_position_frame.
    std::int64_t position_slot = 0;
    // Buffers reused from frame to frame.
    std::vector<Row3> velocity_rows, force_rows;

    static std::unique_ptr<State> open(const std::filesystem::path& p) {
        auto s = std::make_unique<State>();
        s->path = p;
        std::uint64_t file_size = 0;
        s->handle = open_tng_handle(p, 'r', &file_size);
        const std::int64_t atoms = read_i64_metadata(s->handle, tng_num_particles_get, "number of particles");
        // Before the library reads any frame data, which it sizes by this count.
        check_atom_count(atoms, file_size);
        s->n_atoms = static_cast<std::size_t>(atoms);
        s->library_frames = read_optional_usize_metadata(s->handle, tng_num_frames_get);
        const auto exponent = read_optional_i64_metadata(s->handle, tng_distance_unit_exponential_get);
        if (exponent) {
            const std::int64_t e = std::clamp<std::int64_t>(*exponent, -100000, 100000) + 10;
            s->distance_scale = pow10_f32(e);
        }
        s->static_box = read_static_box(p, s->distance_scale);
        s->explicit_times = read_explicit_time_ps(s->handle);
        s->n_frames_hint = s->library_frames;
        std::int64_t first = 0;
        s->has_frames = (!s->library_frames || *s->library_frames > 0) && s->peek_position_frame(first);
        // Positions stored every n-th frame give one delivered frame per n library frames.
        if (s->has_frames && first == 0 && s->library_frames && *s->library_frames > 1) {
            std::int64_t second = 0;
            if (first < s->set_last) {
                second = first + s->positions.stride;
            } else {
                // The second frame is in the next frame set; look there, then start again. A fault
                // there is reported when that frame is read.
                s->step_past(first);
                try {
                    if (!s->peek_position_frame(second)) second = 0;
                } catch (const TrajError&) {
                    second = 0;
                }
                s->next_frame = 0;
                s->entering = true;
            }
            if (second > 1) {
                const auto n = static_cast<std::size_t>(second);
                s->n_frames_hint = *s->library_frames / n + (*s->library_frames % n != 0 ? 1 : 0);
            }
        }
        return s;
    }

    std::string frame_context(const SetBlock& b) const { return std::string("read TNG ") + b.name + " frame"; }

    // Makes the frame set that holds `frame` the current one; false when no frame set holds it.
    bool enter_set(std::int64_t frame, const SetBlock& b) {
        if (frame >= set_first && frame <= set_last) return true;
        // Whatever the search finds or fails to find, the blocks held belong to no current frame set.
        set_first = 0;
        set_last = -1;
        for (SetBlock* k : {&positions, &velocities, &forces, &box}) k->loaded = false;
        const tng_function_status status = tng_frame_set_of_frame_find(handle.get(), frame);
        if (status == TNG_FAILURE) return false;
        tng_ok(status, frame_context(b));
        tng_trajectory_frame_set_t set = nullptr;
        std::int64_t first = 0, last = -1;
        tng_ok(tng_current_frame_set_get(handle.get(), &set), frame_context(b));
        tng_ok(tng_frame_set_frame_range_get(handle.get(), set, &first, &last), frame_context(b));
        if (frame < first || frame > last) return false;
        set_first = first;
        set_last = last;
        return true;
    }

    // Fetches block `b` of the current frame set, unless it has been.
    void load(SetBlock& b) {
        if (b.loaded) return;
        b.present = false;
        tng_function_status status =
            tng_frame_set_read_current_only_data_from_block_id(handle.get(), kUseHash, b.id);
        if (status != TNG_FAILURE) {
            tng_ok(status, frame_context(b));
            std::int64_t n_frames = 0, stride = 0, n_particles = 0, per_frame = 0;
            tng_trajectory_t h = handle.get();
            status = b.particle ? tng_particle_data_vector_get(h, b.id, &b.v.values, &n_frames, &stride,
                                                               &n_particles, &per_frame, &b.v.type)
                                : tng_data_vector_get(h, b.id, &b.v.values, &n_frames, &stride, &per_frame,
                                                      &b.v.type);
            if (status != TNG_FAILURE) {
                tng_ok(status, frame_context(b));
                const std::string bad = std::string("unexpected TNG ") + b.name + " payload metadata";
                std::uint64_t values = 9;
                if (b.particle) {
                    if (n_atoms > std::numeric_limits<std::size_t>::max() / 3) {
                        throw TrajError::parse(std::string("TNG ") + b.name + " payload is too large");
                    }
                    const auto np = static_cast<std::uint64_t>(n_particles);
                    const auto vpf = static_cast<std::uint64_t>(per_frame);
                    if (n_particles < 0 || per_frame < 0 ||
                        (vpf != 0 && np > std::numeric_limits<std::uint64_t>::max() / vpf) ||
                        np * vpf != 3 * static_cast<std::uint64_t>(n_atoms)) {
                        throw TrajError::parse(bad);
                    }
                    values = np * vpf;
                } else if (per_frame != 9) {
                    throw TrajError::parse(bad);
                }
                if (stride < 1 || n_frames < 1) throw TrajError::parse(bad);
                b.frame_bytes = static_cast<std::size_t>(values) * value_bytes(b.v.type);
                b.n_frames = n_frames;
                b.stride = stride;
                b.stored = (n_frames - 1) / stride + 1;
                b.first = set_last - (n_frames - 1);
                b.present = true;
            }
        }
        b.loaded = true;
    }

    // The stored frame of block `b` (fetched for the current frame set) that holds `frame`, as the
    // library answers a request for that frame alone: a block with data for only the last frame of
    // a longer frame set holds any frame of it (in GROMACS's files the positions of a run's last
    // frame sit one frame after its box and velocities); otherwise the frame must be one that the
    // stride reaches from the first frame with data. For a frame between two stored ones the
    // library hands out the earlier stored frame (or nothing within the first stride): such a frame
    // has no data here.
    std::optional<std::int64_t> stored_frame(const SetBlock& b, std::int64_t frame) const {
        if (!b.present) return std::nullopt;
        if (b.n_frames == 1 && set_last > set_first) return 0;
        if (frame < b.first || (frame - b.first) % b.stride != 0) return std::nullopt;
        const std::int64_t k = (frame - b.first) / b.stride;
        if (k >= b.stored) return std::nullopt;
        return k;
    }

    // The next frame that holds positions, without moving past it; false when there is none.
    bool peek_position_frame(std::int64_t& frame) {
        if (library_frames && next_frame >= 0 && static_cast<std::uint64_t>(next_frame) >= *library_frames) {
            return false;
        }
        if (next_frame < 0) throw TrajError::parse("TNG frame index is too large");
        if (!enter_set(next_frame, positions)) return false;
        load(positions);
        if (entering) {
            entering = false;
            if (positions.present && positions.first > next_frame) {
                next_frame = positions.first;
                if (library_frames && static_cast<std::uint64_t>(next_frame) >= *library_frames) return false;
            }
        }
        const auto slot = stored_frame(positions, next_frame);
        if (!slot) return false;  // the first frame without positions ends the trajectory
        position_slot = *slot;
        frame = next_frame;
        return true;
    }

    // Moves past `frame`: to the next frame with positions by the stride of this frame set, or, from
    // its last frame, into the next frame set.
    void step_past(std::int64_t frame) {
        const std::int64_t max = std::numeric_limits<std::int64_t>::max();
        if (frame < set_last) {
            next_frame = frame > max - positions.stride ? -1 : frame + positions.stride;
            entering = false;
        } else {
            // Past the largest frame number the next read reports the frame index as too large.
            next_frame = frame == max ? -1 : frame + 1;
            entering = true;
        }
    }

    bool next_position_frame(std::int64_t& frame) {
        if (!peek_position_frame(frame)) return false;
        step_past(frame);
        return true;
    }

    FrameBox frame_box(std::int64_t frame) {
        if (static_box) return *static_box;
        load(box);
        const auto slot = stored_frame(box, frame);
        if (!slot) return FrameBox::none();
        float values[9];
        convert_to_f32(box.frame_data(*slot), box.v.type, 9, distance_scale, values);
        return box_from_values(values);
    }

    // Velocities or forces of `frame` into `out`; false when the frame has none.
    bool particle_frame(SetBlock& b, std::int64_t frame, float factor, std::vector<Row3>& out) {
        load(b);
        const auto slot = stored_frame(b, frame);
        if (!slot) return false;
        out.resize(n_atoms);
        convert_triples<3>(b.frame_data(*slot), b.v.type, n_atoms, factor, out.data()->data());
        return true;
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
    // No room is reserved for a trajectory without frames.
    out.reset(s.n_atoms, s.has_frames ? max_frames : 0);
    std::size_t appended = 0;
    while (appended < max_frames) {
        std::int64_t frame = 0;
        if (!s.next_position_frame(frame)) break;
        const FrameBox box = want_box ? s.frame_box(frame) : FrameBox::none();
        std::optional<float> time;
        if (want_time) {
            if (s.explicit_times && static_cast<std::uint64_t>(frame) < s.explicit_times->size()) {
                time = (*s.explicit_times)[static_cast<std::size_t>(frame)];
            } else {
                double t = 0.0;  // 0 when the library has no time for the frame
                if (tng_util_time_of_frame_get(s.handle.get(), frame, &t) != TNG_SUCCESS) t = 0.0;
                time = static_cast<float>(t) * 1e12f;
            }
        }
        auto rows = out.start_frame_overwrite(box, time);
        convert_triples<4>(s.positions.frame_data(s.position_slot), s.positions.v.type, s.n_atoms,
                           s.distance_scale, rows.data()->data());
        std::optional<std::span<const Row3>> vel, frc;
        if (want_vel && s.particle_frame(s.velocities, frame, s.distance_scale, s.velocity_rows)) {
            vel = std::span<const Row3>(s.velocity_rows);
        }
        if (want_frc && s.particle_frame(s.forces, frame, 1.0f, s.force_rows)) {
            frc = std::span<const Row3>(s.force_rows);
        }
        out.set_frame_extras(vel, frc, std::nullopt);
        ++appended;
    }
    return appended;
}

// Skipped frames are found but not converted.
std::size_t TngReader::skip_frames(std::size_t n) {
    State& s = *state_;
    std::size_t skipped = 0;
    std::int64_t frame = 0;
    while (skipped < n && s.next_position_frame(frame)) ++skipped;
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
