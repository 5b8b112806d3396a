#include "quor_io/tng.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tng/md5.h>
#include <tng/tng_io.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "format_support.hpp"
#include "quor_core/cancel.hpp"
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
constexpr char kUseHash = TNG_USE_HASH;

// The writer's length factor, ångström to nanometres: single-precision 0.1, widened.
constexpr double kTngAngstromToNm = static_cast<double>(0.1f);

// The file a writer's call works on (set for the call by `TngFileScope`), which its failures name.
thread_local const std::string* tng_current_file = nullptr;

struct TngFileScope {
    explicit TngFileScope(const std::string& path) : saved(std::exchange(tng_current_file, &path)) { errno = 0; }
    ~TngFileScope() { tng_current_file = saved; }
    TngFileScope(const TngFileScope&) = delete;
    TngFileScope& operator=(const TngFileScope&) = delete;
    const std::string* saved;
};

// Whether the system's reason is one a refused write leaves (a full disk, a limit on file size).
bool write_refused(int err) { return err == ENOSPC || err == EFBIG || err == EDQUOT || err == EIO; }

// Status to result: anything but success is a Parse error naming the step; while a writer's call
// runs, it names the file too, and a write the file system refused is an Io error with the
// system's reason. The library does not look at what its writes and flushes return, so a call
// that succeeded with such a reason left behind failed as well (errno is cleared when the
// writer's call starts).
void tng_ok(tng_function_status status, const std::string& context) {
    const int err = errno;
    if (status == TNG_SUCCESS && !(tng_current_file && write_refused(err))) return;
    if (tng_current_file && write_refused(err))
        throw TrajError::io("TNG write refused: " + context + " in " + *tng_current_file + ": " + std::strerror(err),
                            std::error_code(err, std::generic_category()));
    const char* what = status == TNG_FAILURE ? "failure" : status == TNG_CRITICAL ? "critical" : "unknown";
    std::string message = std::string("TNG ") + what + ": " + context;
    if (tng_current_file) message += " in " + *tng_current_file;
    throw TrajError::parse(std::move(message));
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

// The most atoms whose coordinates a TNG file of a given size can hold, per byte of file. No codec
// the library reads stores the three values of an atom in one frame in less: raw values take 4 or 8
// bytes each, gzip (deflate) shrinks data at most about 1,032-fold, the stop-bit, triplet and XTC2
// coders spend at least a bit per atom, and the most compact one, BWLZH (also under XTC3), writes at
// least 12 bytes of headers for every 200,000 values, that is at most about 5,600 atoms per byte.
// A particle count above 8,192 per byte of file is therefore not that of a real file; the library
// would size its buffers by it.
constexpr std::uint64_t kMaxAtomsPerFileByte = 8192;
// The same bound for the values of one block coded by the library's own codec, per byte of block.
constexpr std::uint64_t kMaxCodedValuesPerByte = 3 * kMaxAtomsPerFileByte;
// Deflate expands one byte into at most 1,032.
constexpr std::uint64_t kMaxGzipExpansion = 1032;

void check_atom_count(std::int64_t atoms, std::uint64_t file_size) {
    if (atoms < 0) throw TrajError::parse("TNG atom count is too large");
    const std::uint64_t limit = file_size > std::numeric_limits<std::uint64_t>::max() / kMaxAtomsPerFileByte
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : file_size * kMaxAtomsPerFileByte;
    if (static_cast<std::uint64_t>(atoms) > limit) throw TrajError::parse("TNG atom count is too large");
}

// The fields of a block's header or contents, in the file's byte order. No read goes past the bytes
// given: the first that would turns ok() false, and every later one reads nothing.
class FieldReader {
public:
    FieldReader(const unsigned char* p, std::size_t n, bool little) : p_(p), n_(n), little_(little) {}
    bool ok() const noexcept { return ok_; }
    std::size_t offset() const noexcept { return at_; }
    std::size_t left() const noexcept { return ok_ ? n_ - at_ : 0; }

    std::int64_t i64() {
        if (!take(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p_[at_ - 8 + (little_ ? 7 - i : i)];
        return static_cast<std::int64_t>(v);
    }
    unsigned char byte() { return take(1) ? p_[at_ - 1] : 0; }
    void skip(std::size_t k) { take(k); }
    // A string as the library reads one: NUL-terminated within its longest string, NUL included.
    void string() {
        const std::size_t limit = std::min<std::size_t>(left(), TNG_MAX_STR_LEN);
        const void* nul = limit ? std::memchr(p_ + at_, 0, limit) : nullptr;
        if (!nul) {
            ok_ = false;
            return;
        }
        at_ = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p_) + 1;
    }

private:
    bool take(std::size_t k) {
        if (!ok_ || n_ - at_ < k) ok_ = false;
        if (ok_) at_ += k;
        return ok_;
    }
    const unsigned char* p_;
    std::size_t n_, at_ = 0;
    bool little_, ok_ = true;
};

// a * b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> mul_u64(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

// A frame set as the file lays it out: its frames, the time of its first frame, and the frames of
// it that hold positions.
struct TngFrameSet {
    std::uint64_t pos = 0;  // byte offset of its block
    std::int64_t first = 0, n_frames = 0;
    // Seconds; none when the block has no time field or holds the library's mark of a time never
    // set (-1), as in a frame set that no frame was written into.
    std::optional<double> time;
    // Stored position frames: the first, the spacing and the count (0: no positions).
    std::int64_t positions_first = 0, positions_stride = 1, positions_stored = 0;
};

// The library's value of a frame set's first-frame time until a frame is written with a time.
constexpr double kTngTimeUnset = -1.0;

// The library trusts the sizes, counts and file positions it reads: a file cut short or altered
// inside a block, or made to mislead it, has it read or write out of bounds, allocate by absurd
// counts, hand out memory it never filled, or follow frame-set links in circles. Before it sees a
// file, TngLayoutCheck walks the file the way the library reads it and refuses, with a Parse error
// naming the block's byte offset, any file in which
//  - the blocks (header size, contents size, ID, MD5 hash of the contents, name, version) do not
//    chain to the end of the file, or a block whose hash is set has contents that do not match it;
//  - the general-information block does not come first, the molecule system is not described
//    once before any data, or a block's fields do not fit inside the block;
//  - the molecule system's chains, residues and atoms do not add up (the library fills arrays
//    sized by the totals from the parts), or the atom count is beyond what the file can hold;
//  - a frame set has a negative frame count, its frames overlap those of the frame set before it,
//    or a link to another frame set does not lead to one, forward or backward as the link says;
//  - a data block's particles fall outside the atom count, the particle blocks of one kind in a
//    frame set do not cover each atom exactly once (the library would hand out what it never
//    filled), or a particle mapping is not a one-to-one renumbering of the atoms;
//  - a data block's first frame and stride do not fit its frame set, or its stored frames hold
//    more values than its bytes can (raw bytes must match; coded bytes are bounded by the codec's
//    best ratio and, for the library's own codec, by the atom and frame counts it records);
//  - one block ID is stored with different value types (the library keeps one buffer per ID).
class TngLayoutCheck {
public:
    TngLayoutCheck(int fd, std::uint64_t size) : fd_(fd), size_(size), chunk_(kChunk) {}

    // The frame sets met by run(), in file order (which is frame order).
    std::vector<TngFrameSet> take_frame_sets() { return std::move(sets_); }

    void run() {
        std::uint64_t pos = 0;
        while (pos < size_) {
            const Block b = header(pos);
            if (pos == 0 && b.id != TNG_GENERAL_INFO) throw corrupt(pos);
            if (b.id == TNG_GENERAL_INFO) {
                if (pos != 0) throw corrupt(pos);
                general_info(b, contents(b));
            } else if (b.id == TNG_MOLECULES) {
                if (have_molecules_ || seen_data_) throw corrupt(pos);
                molecules(b, contents(b));
            } else if (b.id == TNG_TRAJECTORY_FRAME_SET) {
                seen_data_ = true;
                frame_set(b, lead(b));
            } else if (b.id == TNG_PARTICLE_MAPPING) {
                seen_data_ = true;
                mapping(b, contents(b));
            } else if (b.id >= TNG_TRAJ_BOX_SHAPE) {
                seen_data_ = true;
                data_block(b, lead(b));
            }
            if (b.hashed) check_hash(b);
            pos += b.header_size + b.contents_size;
        }
        end_set();
        check_links();
        // With a particle mapping the library copies as many frames out of a block as the frame set
        // spans, not as many as the block stores.
        if (first_mapping_ && first_strided_particles_) {
            throw corrupt(std::max(*first_mapping_, *first_strided_particles_));
        }
    }

private:
    using Bytes = std::span<const unsigned char>;
    struct Block {
        std::uint64_t pos, header_size, contents_size;
        std::int64_t id, version;
        bool hashed;
        unsigned char hash[16];
    };
    // The particle blocks of one ID in the current frame set (or before the first one).
    struct ParticleBlocks {
        std::int64_t id, n_frames, n_values;
        std::uint64_t pos;  // of the first such block
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // first particle, count
    };
    struct Link {
        std::uint64_t from;
        std::int64_t to;
        int direction;  // +1 forward, -1 backward, 0 either
    };

    static TrajError corrupt(std::uint64_t at) {
        return TrajError::parse("corrupt or truncated TNG block at byte " + std::to_string(at));
    }
    static TrajError atoms_mismatch(std::uint64_t at) {
        return TrajError::parse("TNG block at byte " + std::to_string(at) + " does not match the atom count");
    }
    static TrajError outside_frame_set(std::uint64_t at) {
        return TrajError::parse("TNG block at byte " + std::to_string(at) + " does not fit its frame set");
    }
    static TrajError too_many_values(std::uint64_t at) {
        return TrajError::parse("TNG block at byte " + std::to_string(at) +
                                " claims more values than it holds");
    }
    static TrajError unsupported_codec(std::uint64_t at) {
        return TrajError::parse("unsupported TNG compression in the block at byte " + std::to_string(at));
    }

    void read_at(unsigned char* dst, std::size_t n, std::uint64_t at) const {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw TrajError::io_errno(got < 0 ? errno : EIO);
            done += static_cast<std::size_t>(got);
        }
    }
    // The contents of block `b`, from the bytes read with its header when they hold them (as they
    // do for most blocks), otherwise read now and kept for its hash check.
    Bytes contents(const Block& b) {
        if (b.header_size + b.contents_size <= chunk_len_) {
            return Bytes(chunk_.data() + b.header_size, static_cast<std::size_t>(b.contents_size));
        }
        if (!stored_) {
            store_.resize(static_cast<std::size_t>(b.contents_size));
            read_at(store_.data(), store_.size(), b.pos + b.header_size);
            stored_ = true;
        }
        return store_;
    }
    // The first bytes of a block's contents: enough for the fields the walk reads of frame sets and
    // data blocks.
    Bytes lead(const Block& b) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.contents_size, 256));
        if (b.header_size + n <= chunk_len_) return Bytes(chunk_.data() + b.header_size, n);
        lead_.resize(n);
        read_at(lead_.data(), n, b.pos + b.header_size);
        return lead_;
    }

    // The block header at `pos`: sizes that chain inside the file, and a name and version inside the
    // header (the library copies the name with strlen). Reads the first bytes of the block, which
    // hold the contents as well unless the block is large.
    Block header(std::uint64_t pos) {
        constexpr std::size_t kFixed = 40;  // three 64-bit numbers and the 16-byte hash
        static_assert(kChunk >= kFixed + TNG_MAX_STR_LEN + 8, "a header's fixed part, name and version");
        if (size_ - pos < kFixed) throw corrupt(pos);
        stored_ = false;
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos, kChunk));
        read_at(chunk_.data(), got, pos);
        chunk_len_ = got;
        const unsigned char* head = chunk_.data();
        // The first header's size tells the byte order, as the library decides it.
        if (pos == 0) little_ = head[0] != 0 && head[7] == 0;
        FieldReader f(head, got, little_);
        Block b{};
        b.pos = pos;
        b.header_size = static_cast<std::uint64_t>(f.i64());
        b.contents_size = static_cast<std::uint64_t>(f.i64());
        b.id = f.i64();
        if (b.header_size < kFixed || b.header_size > size_ - pos ||
            b.contents_size > size_ - pos - b.header_size) {
            throw corrupt(pos);
        }
        std::memcpy(b.hash, head + 24, 16);
        b.hashed = false;
        for (unsigned char x : b.hash) b.hashed = b.hashed || x != 0;
        const auto header_read = static_cast<std::size_t>(std::min<std::uint64_t>(got, b.header_size));
        FieldReader named(head, header_read, little_);
        named.skip(kFixed);
        named.string();
        b.version = named.i64();
        if (!named.ok()) throw corrupt(pos);
        return b;
    }

    void check_hash(const Block& b) {
        md5_state_t md5;
        md5_init(&md5);
        if (stored_ || b.header_size + b.contents_size <= chunk_len_) {
            const Bytes c = contents(b);
            md5_append(&md5, c.data(), static_cast<int>(c.size()));
        } else {
            if (buf_.empty()) buf_.resize(1 << 20);
            const std::uint64_t contents = b.pos + b.header_size;
            for (std::uint64_t done = 0; done < b.contents_size;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), b.contents_size - done));
                read_at(buf_.data(), n, contents + done);
                md5_append(&md5, buf_.data(), static_cast<int>(n));
                done += n;
            }
        }
        md5_byte_t digest[16];
        md5_finish(&md5, digest);
        if (std::memcmp(digest, b.hash, 16) != 0) throw corrupt(b.pos);
    }

    void general_info(const Block& b, Bytes body) {
        FieldReader f(body.data(), body.size(), little_);
        for (int i = 0; i < 9; ++i) f.string();  // program, user and computer names, signatures, force field
        f.i64();                                 // time
        const unsigned char variable_atoms = f.byte();
        f.i64();  // frames per frame set
        const std::int64_t first_set = f.i64(), last_set = f.i64();
        f.i64();  // medium stride
        f.i64();  // long stride
        if (b.version >= 3) f.i64();  // distance unit
        if (!f.ok()) throw corrupt(b.pos);
        // The library reads such files' molecule blocks through a list it never made.
        if (variable_atoms != 0) {
            throw TrajError::parse("TNG files with a varying atom count are not supported");
        }
        links_.push_back({b.pos, first_set, 0});
        links_.push_back({b.pos, last_set, 0});
    }

    void molecules(const Block& b, Bytes body) {
        FieldReader f(body.data(), body.size(), little_);
        const std::int64_t n_molecules = f.i64();
        if (!f.ok() || n_molecules < 0) throw corrupt(b.pos);
        std::uint64_t atoms = 0;
        for (std::int64_t m = 0; m < n_molecules; ++m) {
            f.i64();  // id
            f.string();
            f.i64();  // quaternary structure
            const std::int64_t count = f.i64(), n_chains = f.i64(), n_residues = f.i64(), n_atoms = f.i64();
            if (!f.ok() || count < 0 || n_chains < 0 || n_residues < 0 || n_atoms < 0) throw corrupt(b.pos);
            // The library reads the atoms of residues outside chains into names it never cleared.
            if (n_chains == 0 && n_residues > 0) throw corrupt(b.pos);
            std::int64_t residues_read = 0, atoms_read = 0;
            auto read_atoms = [&](std::int64_t k) {
                if (k < 0 || k > n_atoms - atoms_read) throw corrupt(b.pos);
                for (std::int64_t a = 0; a < k && f.ok(); ++a) {
                    f.i64();  // id
                    f.string();
                    f.string();  // type
                }
                atoms_read += k;
            };
            if (n_chains > 0) {
                for (std::int64_t c = 0; c < n_chains && f.ok(); ++c) {
                    f.i64();  // id
                    f.string();
                    const std::int64_t k = f.i64();
                    if (!f.ok() || k < 0 || k > n_residues - residues_read) throw corrupt(b.pos);
                    residues_read += k;
                    for (std::int64_t r = 0; r < k && f.ok(); ++r) {
                        f.i64();  // id
                        f.string();
                        read_atoms(f.i64());
                    }
                }
            } else {
                read_atoms(n_atoms);
            }
            if (!f.ok() || residues_read != n_residues || atoms_read != n_atoms) throw corrupt(b.pos);
            const std::int64_t n_bonds = f.i64();
            if (!f.ok() || n_bonds < 0 || static_cast<std::uint64_t>(n_bonds) > f.left() / 16) {
                throw corrupt(b.pos);
            }
            f.skip(16 * static_cast<std::size_t>(n_bonds));
            const auto add = mul_u64(static_cast<std::uint64_t>(n_atoms), static_cast<std::uint64_t>(count));
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (!add || *add > kMax - atoms) throw TrajError::parse("TNG atom count is too large");
            atoms += *add;
        }
        // Before the library sizes any particle data by it.
        check_atom_count(static_cast<std::int64_t>(atoms), size_);
        atoms_ = static_cast<std::int64_t>(atoms);
        have_molecules_ = true;
    }

    void frame_set(const Block& b, Bytes lead) {
        end_set();
        FieldReader f(lead.data(), lead.size(), little_);
        const std::int64_t first = f.i64(), n = f.i64();
        // Links: next, previous, medium-stride next and previous, long-stride next and previous.
        std::int64_t links[6];
        for (std::int64_t& l : links) l = f.i64();
        std::optional<double> time;
        if (b.version >= 3) {
            const double t = std::bit_cast<double>(f.i64());  // time of the first frame
            f.skip(8);                                         // time per frame
            if (t != kTngTimeUnset) time = t;
        }
        if (!f.ok() || first < 0 || n < 0 || first > std::numeric_limits<std::int64_t>::max() - n ||
            (!frame_sets_.empty() && first < set_end_)) {
            throw corrupt(b.pos);
        }
        for (int i = 0; i < 6; ++i) links_.push_back({b.pos, links[i], i % 2 == 0 ? 1 : -1});
        frame_sets_.push_back(b.pos);
        sets_.push_back({b.pos, first, n, time});
        in_set_ = true;
        set_first_ = first;
        set_n_ = n;
        set_end_ = first + n;
    }

    void mapping(const Block& b, Bytes body) {
        FieldReader f(body.data(), body.size(), little_);
        const std::int64_t first = f.i64(), n = f.i64();
        if (!f.ok() || first < 0 || n < 0 || static_cast<std::uint64_t>(n) > f.left() / 8) {
            throw corrupt(b.pos);
        }
        if (first > atoms_ - n) throw atoms_mismatch(b.pos);
        if (mapping_ranges_.empty()) mapped_.assign(static_cast<std::size_t>(atoms_), false);
        mapping_ranges_.push_back({first, n});
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t real = f.i64();
            if (real < 0 || real >= atoms_ || mapped_[static_cast<std::size_t>(real)]) {
                throw atoms_mismatch(b.pos);
            }
            mapped_[static_cast<std::size_t>(real)] = true;
        }
        if (!first_mapping_) first_mapping_ = b.pos;
    }

    void data_block(const Block& b, Bytes lead) {
        FieldReader f(lead.data(), lead.size(), little_);
        const char type = static_cast<char>(f.byte());
        const unsigned char dependency = f.byte();
        const bool per_frame = (dependency & TNG_FRAME_DEPENDENT) != 0;
        const bool per_particle = (dependency & TNG_PARTICLE_DEPENDENT) != 0;
        const unsigned char sparse = per_frame ? f.byte() : 0;
        const std::int64_t n_values = f.i64(), codec = f.i64();
        if (codec != TNG_UNCOMPRESSED) f.skip(8);  // multiplier
        std::int64_t first_frame = 0, stride = 1;
        if (per_frame && sparse) {
            first_frame = f.i64();
            stride = f.i64();
        }
        std::int64_t first_particle = -1, n_particles = 0;
        if (per_particle) {
            first_particle = f.i64();
            n_particles = f.i64();
        }
        if (!f.ok() || n_values < 1) throw corrupt(b.pos);
        const std::size_t meta = f.offset();
        const std::uint64_t data_bytes = b.contents_size - meta;

        // Frames, as the library counts them from the frame set the block belongs to.
        std::int64_t n_frames = 1;
        if (per_frame) {
            if (!in_set_) throw corrupt(b.pos);
            if (!sparse) {
                first_frame = set_first_;
            } else if (stride < 1 || first_frame < set_first_ || first_frame - set_first_ >= set_n_) {
                throw outside_frame_set(b.pos);
            }
            n_frames = set_n_ - (first_frame - set_first_);
            if (n_frames < 1) throw outside_frame_set(b.pos);
        }
        const std::int64_t stored = (n_frames - 1) / stride + 1;

        // The library takes a block for particle data by its particle count, not by its flags.
        const bool particle = n_particles > 0;
        if (per_particle && !particle) throw atoms_mismatch(b.pos);
        if (particle && (first_particle < 0 || first_particle > atoms_ - n_particles)) {
            throw atoms_mismatch(b.pos);
        }
        if (particle && stored != n_frames && !first_strided_particles_) first_strided_particles_ = b.pos;
        if (particle && per_frame && b.id == TNG_TRAJ_POSITIONS) {
            TngFrameSet& set = sets_.back();
            set.positions_first = first_frame;
            set.positions_stride = stride;
            set.positions_stored = stored;
        }

        // Values stored, and their bytes once decoded.
        const std::uint64_t value_size = type == TNG_CHAR_DATA    ? 1
                                         : type == TNG_INT_DATA   ? sizeof(std::int64_t)
                                         : type == TNG_FLOAT_DATA ? sizeof(float)
                                                                  : sizeof(double);
        auto count = mul_u64(static_cast<std::uint64_t>(stored), static_cast<std::uint64_t>(n_values));
        if (count && particle) count = mul_u64(*count, static_cast<std::uint64_t>(n_particles));
        const auto bytes = count ? mul_u64(*count, value_size) : std::nullopt;
        if (!bytes) throw too_many_values(b.pos);

        if (type == TNG_CHAR_DATA) {
            // Strings are read as stored; on reallocation the library walks its string table by the
            // frame count rather than by the stored frames.
            if (codec != TNG_UNCOMPRESSED) throw unsupported_codec(b.pos);
            if (stored != n_frames) throw corrupt(b.pos);
            const Bytes body = contents(b);
            FieldReader s(body.data(), body.size(), little_);
            s.skip(meta);
            for (std::uint64_t i = 0; i < *count && s.ok(); ++i) s.string();
            if (!s.ok()) throw too_many_values(b.pos);
        } else if (codec == TNG_UNCOMPRESSED) {
            if (data_bytes < *bytes) throw too_many_values(b.pos);
            if (data_bytes > *bytes) throw corrupt(b.pos);
        } else if (codec == TNG_GZIP_COMPRESSION) {
            if (*bytes / kMaxGzipExpansion > data_bytes) throw too_many_values(b.pos);
        } else if (codec == TNG_TNG_COMPRESSION) {
            // Decoded only for per-particle positions and velocities of floats or doubles (the library
            // refuses any other block before it allocates); the coded data name their atom and frame
            // counts, and the decoder writes as many values as they say.
            if (particle && (b.id == TNG_TRAJ_POSITIONS || b.id == TNG_TRAJ_VELOCITIES) &&
                (type == TNG_FLOAT_DATA || type == TNG_DOUBLE_DATA)) {
                if (*count / kMaxCodedValuesPerByte > data_bytes ||
                    *count > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                    throw too_many_values(b.pos);
                }
                if (n_values != 3 || lead.size() < meta + 12) throw corrupt(b.pos);
                auto le32 = [&](std::size_t at) {
                    std::uint32_t v = 0;
                    for (int i = 3; i >= 0; --i) v = (v << 8) | lead[at + static_cast<std::size_t>(i)];
                    return static_cast<std::int64_t>(static_cast<std::int32_t>(v));
                };
                if (le32(meta + 4) != n_particles) throw atoms_mismatch(b.pos);
                if (le32(meta + 8) != stored) throw outside_frame_set(b.pos);
            }
        } else {
            // XTC coding is not implemented by the library; other codes are unknown.
            throw unsupported_codec(b.pos);
        }

        // One value type per block ID: the library keeps one buffer per ID and sizes it by the type
        // of the first block it met.
        bool known = false;
        for (const auto& [id, is_particle, t] : types_) {
            if (id == b.id && is_particle == particle) {
                if (t != type) throw corrupt(b.pos);
                known = true;
            }
        }
        if (!known) types_.emplace_back(b.id, particle, type);

        if (particle) {
            ParticleBlocks* blocks = nullptr;
            for (ParticleBlocks& p : particle_blocks_) {
                if (p.id == b.id) blocks = &p;
            }
            if (!blocks) {
                particle_blocks_.push_back({b.id, n_frames, n_values, b.pos, {}});
                blocks = &particle_blocks_.back();
            } else if (blocks->n_frames != n_frames || blocks->n_values != n_values) {
                throw corrupt(b.pos);
            }
            blocks->ranges.emplace_back(first_particle, n_particles);
        }
    }

    // Whether ranges (first, count) cover 0 to n - 1, each number once.
    static bool tiles(std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, std::int64_t n) {
        std::sort(ranges.begin(), ranges.end());
        std::int64_t next = 0;
        for (const auto& [first, count] : ranges) {
            if (first != next) return false;
            next += count;
        }
        return next == n;
    }

    // The end of a frame set (or of the blocks before the first one): each kind of particle data and
    // the particle mapping, if any, cover every atom once.
    void end_set() {
        for (ParticleBlocks& p : particle_blocks_) {
            if (!tiles(p.ranges, atoms_)) throw atoms_mismatch(p.pos);
        }
        particle_blocks_.clear();
        if (!mapping_ranges_.empty() && !tiles(mapping_ranges_, atoms_)) {
            throw atoms_mismatch(frame_sets_.empty() ? 0 : frame_sets_.back());
        }
        mapping_ranges_.clear();
    }

    // Frame-set links lead to frame sets, forward or backward as they say (so the library's walks
    // along them end); 0 and negative positions mean none.
    void check_links() const {
        for (const Link& l : links_) {
            if (l.to <= 0) continue;
            const auto to = static_cast<std::uint64_t>(l.to);
            if (!std::binary_search(frame_sets_.begin(), frame_sets_.end(), to) ||
                (l.direction > 0 && to <= l.from) || (l.direction < 0 && to >= l.from)) {
                throw corrupt(l.from);
            }
        }
    }

    static constexpr std::size_t kChunk = 4096;
    int fd_;
    std::uint64_t size_;
    std::vector<unsigned char> chunk_;  // the first bytes of the current block
    std::size_t chunk_len_ = 0;
    std::vector<unsigned char> store_, lead_;  // contents, or their first bytes, read apart from chunk_
    bool stored_ = false;                      // store_ holds the current block's contents
    std::vector<unsigned char> buf_;           // for hashing large contents
    bool little_ = true;
    bool have_molecules_ = false, seen_data_ = false;
    std::int64_t atoms_ = 0;
    // The current frame set.
    bool in_set_ = false;
    std::int64_t set_first_ = 0, set_n_ = 0, set_end_ = 0;
    std::vector<ParticleBlocks> particle_blocks_;
    std::vector<std::pair<std::int64_t, std::int64_t>> mapping_ranges_;
    std::vector<bool> mapped_;
    // The whole file.
    std::vector<std::uint64_t> frame_sets_;  // positions, ascending
    std::vector<TngFrameSet> sets_;
    std::vector<Link> links_;
    std::vector<std::tuple<std::int64_t, bool, char>> types_;
    std::optional<std::uint64_t> first_mapping_, first_strided_particles_;
};

// Checks a file before the library opens it (see TngLayoutCheck). A file that cannot be opened is
// reported here too: the library would go on with no file.
struct TngLayout {
    std::uint64_t file_size = 0;
    std::vector<TngFrameSet> frame_sets;
};

TngLayout check_tng_blocks(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw detail::file_error(errno, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw TrajError::io_errno(errno);
    if (S_ISDIR(st.st_mode)) throw detail::file_error(EISDIR, path);
    TngLayout layout;
    layout.file_size = static_cast<std::uint64_t>(st.st_size);
    TngLayoutCheck check(fd, layout.file_size);
    check.run();
    layout.frame_sets = check.take_frame_sets();
    return layout;
}

// Opens a handle in mode 'w', or in mode 'r' after checking the file's blocks (`layout`, when
// given, receives what the check found) unless the caller has just checked them.
TngHandle open_tng_handle(const std::filesystem::path& path, char mode, TngLayout* layout = nullptr,
                          bool checked = false) {
    const std::string& native = path.native();
    if (!quor_core::valid_utf8(native)) throw TrajError::invalid("TNG path is not valid UTF-8");
    if (native.find('\0') != std::string::npos) throw TrajError::invalid("TNG path contains interior NUL");
    if (mode == 'r' && !checked) {
        TngLayout found = check_tng_blocks(native);
        if (layout) *layout = std::move(found);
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
FrameBox tng_box_from_values(const float (&v)[9]) {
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
    return tng_box_from_values(box);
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

// The TNG library's writer (the utility functions GROMACS writes with) keeps a block's first frame at
// the start of its buffer and every later frame where it would lie if the block began with its frame
// set, but stores the block from its first frame: where that frame lies a stride or more into the
// frame set, the stored frames after the first are not the frames they stand for (GROMACS runs that
// start at step 500 hold zeros there). Such frames are refused.
void check_placed(const char* name, std::int64_t frame, std::int64_t slot, std::int64_t set_first,
                  std::int64_t block_first, std::int64_t stride) {
    if (slot > 0 && block_first - set_first >= stride) {
        throw TrajError::parse("TNG " + std::string(name) + " data of frame " + std::to_string(frame) +
                               " cannot be told from unwritten data: its frame set begins at frame " +
                               std::to_string(set_first) + ", a stride or more before its first stored frame " +
                               std::to_string(block_first));
    }
}

struct TngReader::State {
    // The number of frames delivered: the stored position frames of the written frame sets.
    std::optional<std::size_t> n_frames_hint;
    // The library's frame count; frame numbers at or above it do not exist.
    std::optional<std::size_t> library_frames;
    std::filesystem::path path;
    std::optional<std::vector<float>> explicit_times;
    std::optional<FrameBox> static_box;  // absent: boxes are read per frame
    TngHandle handle;
    std::size_t n_atoms = 0;
    // The frame sets that frames were written into, in frame order (see written_frame_sets).
    std::vector<TngFrameSet> written_sets;
    // Where the next frame is looked for. While `entering`, `next` is the first frame of a frame
    // set, and the frame set's first frame with positions is delivered.
    struct Cursor {
        std::int64_t next = 0;
        bool entering = true;
    };
    // A frame with positions: its number, the written frame set that holds it and its stored
    // position frame in that set.
    struct Found {
        std::int64_t frame = 0;
        std::size_t set = 0;
        std::int64_t slot = 0;
    };
    Cursor cursor;
    Found found;  // the frame found last by peek_position_frame
    float distance_scale = 10.0f;
    // Whether any frame holds positions (otherwise the trajectory has no frame).
    bool has_frames = false;
    // The frame set that the blocks below belong to; none while set_last < set_first.
    std::int64_t set_first = 0, set_last = -1;
    SetBlock positions{kPositions, "position", true}, velocities{kVelocities, "velocity", true},
        forces{kForces, "force", true}, box{kBoxShape, "box", false};
    // Buffers reused from frame to frame.
    std::vector<Row3> velocity_rows, force_rows;

    static std::unique_ptr<State> open(const std::filesystem::path& p) {
        auto s = std::make_unique<State>();
        s->path = p;
        TngLayout layout;
        s->handle = open_tng_handle(p, 'r', &layout);
        const std::int64_t atoms = read_i64_metadata(s->handle, tng_num_particles_get, "number of particles");
        // Before the library reads any frame data, which it sizes by this count.
        check_atom_count(atoms, layout.file_size);
        s->n_atoms = static_cast<std::size_t>(atoms);
        s->library_frames = read_optional_usize_metadata(s->handle, tng_num_frames_get);
        const auto exponent = read_optional_i64_metadata(s->handle, tng_distance_unit_exponential_get);
        if (exponent) {
            const std::int64_t e = std::clamp<std::int64_t>(*exponent, -100000, 100000) + 10;
            s->distance_scale = pow10_f32(e);
        }
        s->static_box = read_static_box(p, s->distance_scale);
        s->explicit_times = read_explicit_time_ps(s->handle);
        s->written_sets = written_frame_sets(std::move(layout.frame_sets));
        const std::size_t frames = s->count_frames();
        s->has_frames = frames > 0;
        if (s->library_frames) s->n_frames_hint = frames;
        return s;
    }

    // The frame sets that frames were written into. A writer that stamps its frames with times (as
    // GROMACS and this system's writer do) leaves the time of a frame set it wrote nothing into at
    // the library's mark of none: a GROMACS run that starts at step 2500 has the library write an
    // empty frame set for frames 0 to 999 ahead of the real ones, its positions zeros and its boxes
    // uninitialised memory. Such frame sets ahead of the first timed one are passed over. A frame
    // set without time after a timed one cannot be told from one of frames written without times
    // and fails; in a file without any times every frame set counts.
    static std::vector<TngFrameSet> written_frame_sets(std::vector<TngFrameSet> sets) {
        const auto timed = std::find_if(sets.begin(), sets.end(), [](const TngFrameSet& f) { return f.time; });
        if (timed == sets.end()) return sets;
        for (auto it = timed; it != sets.end(); ++it) {
            if (!it->time) {
                throw TrajError::parse("TNG frame set at byte " + std::to_string(it->pos) +
                                       " has no frame time: its frames cannot be told from unwritten ones");
            }
        }
        sets.erase(sets.begin(), timed);
        return sets;
    }

    bool beyond_library_frames(std::int64_t frame) const {
        return library_frames && frame >= 0 && static_cast<std::uint64_t>(frame) >= *library_frames;
    }

    // The next frame with positions from `c`, found in the layout of the written frame sets, without
    // moving past it (`c` moves past frame sets passed over, frame numbers that no frame set holds and,
    // on entering a frame set, its frames before the first with positions). None when there is no
    // further frame: the first frame without positions ends the trajectory. A stored position frame
    // answers for `frame` as the library answers a request for that frame alone: a block with data
    // for only the last frame of a longer frame set holds any frame of it (in GROMACS's files the
    // positions of a run's last frame sit one frame after its box and velocities); otherwise the
    // frame must be one that the stride reaches from the first frame with data.
    std::optional<Found> peek(Cursor& c) const {
        if (beyond_library_frames(c.next)) return std::nullopt;
        if (c.next < 0) throw TrajError::parse("TNG frame index is too large");
        const auto it = std::partition_point(written_sets.begin(), written_sets.end(), [&](const TngFrameSet& f) {
            return f.first + (f.n_frames - 1) < c.next;
        });
        if (it == written_sets.end()) return std::nullopt;
        if (it->first > c.next) {
            c.next = it->first;
            c.entering = true;
        }
        const TngFrameSet& set = *it;
        if (set.positions_stored == 0) return std::nullopt;
        const std::int64_t last = set.first + (set.n_frames - 1);
        if (c.entering) {
            c.entering = false;
            c.next = std::max(c.next, set.positions_first);
        }
        if (beyond_library_frames(c.next)) return std::nullopt;
        Found f{c.next, static_cast<std::size_t>(it - written_sets.begin()), 0};
        if (set.positions_first == last && last > set.first) return f;
        if (c.next < set.positions_first || (c.next - set.positions_first) % set.positions_stride != 0) {
            return std::nullopt;
        }
        f.slot = (c.next - set.positions_first) / set.positions_stride;
        if (f.slot >= set.positions_stored) return std::nullopt;
        check_placed("position", f.frame, f.slot, set.first, set.positions_first, set.positions_stride);
        return f;
    }

    // Moves `c` past frame `f`: to the next frame with positions by the stride of its frame set, or,
    // from its last frame, into the next frame set.
    void step_past(Cursor& c, const Found& f) const {
        const TngFrameSet& set = written_sets[f.set];
        const std::int64_t max = std::numeric_limits<std::int64_t>::max();
        if (f.frame < set.first + (set.n_frames - 1)) {
            c.next = f.frame > max - set.positions_stride ? -1 : f.frame + set.positions_stride;
            c.entering = false;
        } else {
            // Past the largest frame number the next read reports the frame index as too large.
            c.next = f.frame == max ? -1 : f.frame + 1;
            c.entering = true;
        }
    }

    // The number of frames the reader delivers: the frames peek and step_past walk through, a frame
    // set's run of stored frames counted at once.
    std::size_t count_frames() const {
        Cursor c;
        std::size_t n = 0;
        while (true) {
            std::optional<Found> f;
            try {
                f = peek(c);
            } catch (const TrajError&) {
                break;  // reported when that frame is read
            }
            if (!f) break;
            const TngFrameSet& set = written_sets[f->set];
            const std::int64_t last_stored = set.positions_first + (set.positions_stored - 1) * set.positions_stride;
            if (f->frame < last_stored && set.positions_first != set.first + (set.n_frames - 1) &&
                set.positions_first - set.first < set.positions_stride) {
                n += static_cast<std::size_t>(set.positions_stored - f->slot);
                f->frame = last_stored;
                f->slot = set.positions_stored - 1;
            } else {
                ++n;
            }
            step_past(c, *f);
        }
        return n;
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

    // The stored frame of block `b` (fetched for the current frame set) that holds `frame`, by the
    // same rule as peek for positions. For a frame between two stored ones the library hands out the
    // earlier stored frame (or nothing within the first stride): such a frame has no data here.
    std::optional<std::int64_t> stored_frame(const SetBlock& b, std::int64_t frame) const {
        if (!b.present) return std::nullopt;
        if (b.n_frames == 1 && set_last > set_first) return 0;
        if (frame < b.first || (frame - b.first) % b.stride != 0) return std::nullopt;
        const std::int64_t k = (frame - b.first) / b.stride;
        if (k >= b.stored) return std::nullopt;
        check_placed(b.name, frame, k, set_first, b.first, b.stride);
        return k;
    }

    // The next frame that holds positions, without moving past it, with its frame set's positions
    // fetched; false when there is none.
    bool peek_position_frame(std::int64_t& frame) {
        const std::optional<Found> f = peek(cursor);
        if (!f) return false;
        if (!enter_set(f->frame, positions)) return false;
        load(positions);
        if (!positions.present) return false;
        // The library's block agrees with the layout it was checked against.
        if (f->slot >= positions.stored) throw TrajError::parse("unexpected TNG position payload metadata");
        found = *f;
        frame = f->frame;
        return true;
    }

    // The time of `frame` in ps, from this system's frame-time block where it holds one, else from
    // the library's frame times; 0 when the library has none for the frame.
    float frame_time_ps(std::int64_t frame) const {
        if (explicit_times && static_cast<std::uint64_t>(frame) < explicit_times->size()) {
            return (*explicit_times)[static_cast<std::size_t>(frame)];
        }
        // A frame set whose time was never set would give about -1e12 ps.
        if (!written_sets[found.set].time) return 0.0f;
        double t = 0.0;
        if (tng_util_time_of_frame_get(handle.get(), frame, &t) != TNG_SUCCESS) t = 0.0;
        // Converted in double precision, so that a time a writer stored in seconds comes back as
        // the picoseconds it was given.
        return static_cast<float>(t * 1e12);
    }

    bool next_position_frame(std::int64_t& frame) {
        if (!peek_position_frame(frame)) return false;
        step_past(cursor, found);
        return true;
    }

    FrameBox frame_box(std::int64_t frame) {
        if (static_box) return *static_box;
        load(box);
        std::optional<std::int64_t> slot = stored_frame(box, frame);
        // A box holds until the next one is stored: a frame between stored boxes of its frame set
        // takes the last one before it, as the library hands it to GROMACS (a run's last positions
        // sit a frame after its last box).
        if (!slot && box.present && frame > box.first && box.stored > 0) {
            slot = std::min((frame - box.first) / box.stride, box.stored - 1);
            check_placed(box.name, frame, *slot, set_first, box.first, box.stride);
        }
        if (!slot) return FrameBox::none();
        float values[9];
        convert_to_f32(box.frame_data(*slot), box.v.type, 9, distance_scale, values);
        return tng_box_from_values(values);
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
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    auto state = State::open(path);
    // reset() opens the file again: by the path it had when it was opened, whatever the working
    // directory has become since.
    state->path = detail::absolute_or_given(path);
    return std::unique_ptr<TngReader>(new TngReader(std::move(state)));
    });
}

std::size_t TngReader::n_atoms() const { return state_->n_atoms; }
std::optional<std::size_t> TngReader::n_frames_hint() const { return state_->n_frames_hint; }

std::size_t TngReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    const bool want_box = out.include_box, want_time = out.include_time;
    const bool want_vel = out.include_velocities, want_frc = out.include_forces;
    // No room is reserved for a trajectory without frames.
    out.reset(s.n_atoms, s.has_frames ? max_frames : 0);
    std::size_t appended = 0;
    while (appended < max_frames) {
        // A frame of a large system takes milliseconds to decode: a stop is asked for before each.
        quor_core::poll_cancel();
        std::int64_t frame = 0;
        if (!s.next_position_frame(frame)) break;
        const FrameBox box = want_box ? s.frame_box(frame) : FrameBox::none();
        std::optional<float> time;
        if (want_time) time = s.frame_time_ps(frame);
        auto rows = out.start_frame_overwrite(box, time);
        // A TNG frame is numbered by its MD step (as GROMACS writes them).
        out.set_frame_step(frame);
        convert_triples<4>(s.positions.frame_data(s.found.slot), s.positions.v.type, s.n_atoms,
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
    });
}

// Skipped frames are found but not converted.
std::size_t TngReader::skip_frames(std::size_t n) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    std::size_t skipped = 0;
    std::int64_t frame = 0;
    while (skipped < n && s.next_position_frame(frame)) ++skipped;
    return skipped;
    });
}

void TngReader::reset() { state_ = State::open(state_->path); }

// ---------------------------------------------------------------------------------------------

struct TngWriter::State {
    // A frame kept until the next one tells the file's step interval.
    struct Frame {
        std::vector<Row3> positions;
        FrameBox box;
        std::uint64_t step = 0;
        std::optional<float> time;
        std::optional<std::vector<Row3>> velocities, forces;
    };

    std::optional<std::int64_t> previous_frame;
    std::optional<double> previous_time_s;
    TngHandle handle;
    std::string path;  // named by the failures of the writer's calls
    std::size_t n_atoms = 0;
    std::vector<float> scratch;
    bool box_declared = false, velocities_declared = false, forces_declared = false;
    // TNG frames are the MD steps; each frame set spans `interval` steps and stores one frame at
    // its first step, as GROMACS lays out frames written every `interval` steps. 0 until known.
    std::int64_t interval = 0;
    std::optional<Frame> pending;
    // Whether the current frame set was written out by a flush.
    bool set_written = false;

    // The stride the data blocks are declared with: the step interval; frames one step apart
    // (a source without steps numbered 0, 1, 2 ...) are one frame per frame set declared with a
    // stride past any step, as `gmx trjconv` declares them, since MDAnalysis (pytng) counts the
    // frames of a block as its steps over its stride and reads one frame too many at stride 1.
    // A file begun by a flush after its first frame keeps stride 1, which MDAnalysis reads when
    // the file holds that frame alone.
    std::int64_t block_stride() const { return interval > 1 || begun_alone ? interval : kLoneFrameStride; }
    static constexpr std::int64_t kLoneFrameStride = std::int64_t{1} << 40;
    bool begun_alone = false;

    // Declares a block at the file's interval before its first frame.
    void declare(bool& declared, tng_function_status (*set)(tng_trajectory_t, std::int64_t), const char* context) {
        if (declared) return;
        tng_ok(set(handle.get(), block_stride()), context);
        declared = true;
    }

    // Fixes the step interval and declares the positions before the first frame, at `first`.
    void start(std::int64_t first, std::int64_t step_interval) {
        interval = step_interval;
        tng_trajectory_t h = handle.get();
        tng_ok(tng_num_frames_per_frame_set_set(h, interval), "set TNG frames per frame set");
        tng_ok(tng_frame_set_new(h, first, interval), "start TNG frame set");
        // Values are stored as 32-bit floats, as GROMACS stores them: MDAnalysis reads TNG blocks
        // of that type only. Positions and velocities are compressed to 0.001 nm either way.
        tng_ok(tng_util_pos_write_interval_set(h, block_stride()), "set TNG position interval");
    }

    void emit(const Frame& f) {
        const std::optional<std::span<const Row3>> v =
            f.velocities ? std::optional<std::span<const Row3>>(*f.velocities) : std::nullopt;
        const std::optional<std::span<const Row3>> frc =
            f.forces ? std::optional<std::span<const Row3>>(*f.forces) : std::nullopt;
        emit(f.positions, f.box, f.step, f.time, v, frc);
    }
    void emit(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step, std::optional<float> time,
              std::optional<std::span<const Row3>> velocities, std::optional<std::span<const Row3>> forces);
};

TngWriter::TngWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TngWriter::~TngWriter() {
    // A frame still waiting for its successor is written before the file is closed.
    if (state_ && state_->handle && state_->pending) {
        try {
            flush();
        } catch (const TrajError&) {
        }
    }
}

std::unique_ptr<TngWriter> TngWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    if (n_atoms == 0) throw TrajError::invalid("TNG writer requires at least one atom");
    auto s = std::make_unique<State>();
    s->path = path.string();
    const TngFileScope file(s->path);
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
    // The frame-set size and the position interval follow from the steps of the first two frames
    // (State::start). Velocity, force and box blocks are declared when a frame first carries them:
    // the library writes a declared block of the first frame set even when no frame filled it,
    // with whatever its buffer held.
    // Frame times are kept as each frame set's time (one frame per set), in seconds; no block of
    // this system's own is written, since peers (pytng) refuse files with block IDs they do not know.
    return std::unique_ptr<TngWriter>(new TngWriter(std::move(s)));
}

std::size_t TngWriter::n_atoms() const noexcept { return state_->n_atoms; }

namespace {

// A value times `factor` in double precision, rounded to the file's 32-bit float.
float scaled(float v, double factor) { return static_cast<float>(static_cast<double>(v) * factor); }

// Triples flattened, each value multiplied by `factor`.
void flatten_triplets(std::span<const Row3> rows, double factor, std::vector<float>& out) {
    out.resize(rows.size() * 3);
    float* d = out.data();
    for (const Row3& r : rows) {
        *d++ = scaled(r[0], factor);
        *d++ = scaled(r[1], factor);
        *d++ = scaled(r[2], factor);
    }
}

void box_to_tng(const FrameBox& box, float (&out)[9]) {
    for (float& x : out) x = 0.0f;
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        out[0] = scaled(box.lengths[0], kTngAngstromToNm);
        out[4] = scaled(box.lengths[1], kTngAngstromToNm);
        out[8] = scaled(box.lengths[2], kTngAngstromToNm);
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) out[3 * r + c] = scaled(box.matrix[r][c], kTngAngstromToNm);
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

namespace {
// The TNG compression stores positions and velocities as integers of value x 1000 (nm); values
// beyond what those integers hold, and non-finite ones, make the compressor fail inside the library
// (it crashes), so they are refused before anything is written. Its coders also take the spread of
// a frame's integers along each axis (the largest less the smallest): from 2^30 on (1,073,741.8 nm)
// the library's packing of them never ends, so a wider spread is refused as well.
void check_compressible(std::span<const Row3> rows, const char* what, std::uint64_t step) {
    constexpr double kLimitNm = 1073741.0;  // 2^30 / 1000, rounded down
    const auto refused = [&](const std::string& why) {
        return TrajError::invalid(std::string("TNG ") + what + " " + why + " (the frame of step " +
                                  std::to_string(step) + " is refused)");
    };
    std::array<double, 3> low{}, high{};
    low.fill(std::numeric_limits<double>::infinity());
    high.fill(-std::numeric_limits<double>::infinity());
    for (const Row3& r : rows)
        for (int d = 0; d < 3; ++d) {
            const double nm = static_cast<double>(r[d]) * kTngAngstromToNm;
            if (!std::isfinite(nm) || std::fabs(nm) > kLimitNm)
                throw refused("must be finite and within +-1073741 nm to be compressed");
            low[d] = std::min(low[d], nm);
            high[d] = std::max(high[d], nm);
        }
    for (int d = 0; d < 3; ++d)
        if (high[d] - low[d] > kLimitNm) {
            char spread[32];
            std::snprintf(spread, sizeof spread, "%.3f", high[d] - low[d]);
            throw refused(std::string("spread over ") + spread + " nm along " + "xyz"[d] +
                          ", more than the compressor packs (1073741 nm)");
        }
}
}  // namespace

void TngWriter::write_frame(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                            std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                            std::optional<std::span<const Row3>> forces) {
    State& s = *state_;
    if (!s.handle) throw TrajError::invalid("TNG writer is closed");
    const TngFileScope file(s.path);
    check_count("frame", positions.size(), s.n_atoms);
    if (velocities) check_count("velocity", velocities->size(), s.n_atoms);
    if (forces) check_count("force", forces->size(), s.n_atoms);
    check_compressible(positions, "positions", step);
    if (velocities) check_compressible(*velocities, "velocities", step);
    if (step > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw TrajError::invalid("TNG step " + std::to_string(step) + " does not fit in i64");
    // Frames are numbered by their steps, which must grow by at least the file's interval.
    const std::optional<std::int64_t> previous = s.pending ? std::optional<std::int64_t>(s.pending->step)
                                                           : s.previous_frame;
    const auto frame = static_cast<std::int64_t>(step);
    if (previous && (frame <= *previous || (s.interval > 0 && frame - *previous < s.interval))) {
        throw TrajError::invalid("TNG frame step " + std::to_string(step) + " does not follow step " +
                                 std::to_string(*previous) +
                                 (s.interval > 0 ? " by the file's step interval " + std::to_string(s.interval)
                                                 : std::string()));
    }
    if (s.interval == 0 && !s.pending) {
        State::Frame f{{positions.begin(), positions.end()}, box, step, time, std::nullopt, std::nullopt};
        if (velocities) f.velocities.emplace(velocities->begin(), velocities->end());
        if (forces) f.forces.emplace(forces->begin(), forces->end());
        s.pending = std::move(f);
        return;
    }
    if (s.pending) {
        State::Frame first = std::move(*s.pending);
        s.pending.reset();
        s.start(static_cast<std::int64_t>(first.step), frame - static_cast<std::int64_t>(first.step));
        s.emit(first);
    }
    s.emit(positions, box, step, time, velocities, forces);
}

void TngWriter::State::emit(std::span<const Row3> positions, const FrameBox& box, std::uint64_t step,
                            std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                            std::optional<std::span<const Row3>> forces) {
    tng_trajectory_t h = handle.get();
    const auto frame = static_cast<std::int64_t>(step);
    // A frame past the next set's first step, or after a flush wrote the current set short, opens
    // a frame set of its own at its step, so that every set begins at the frame it stores.
    if (previous_frame && (set_written || frame != *previous_frame + interval)) {
        if (!set_written) tng_ok(tng_frame_set_write(h, kUseHash), "write TNG frame set");
        tng_ok(tng_frame_set_new(h, frame, interval), "start TNG frame set");
    }
    const double time_ps = static_cast<double>(time ? *time : static_cast<float>(step));
    const double time_s = time_ps * 1e-12;
    // The time per frame is the time of one MD step.
    double per_frame = 1e-12;
    if (previous_time_s && previous_frame) {
        const double diff = (time_s - *previous_time_s) / static_cast<double>(frame - *previous_frame);
        if (diff > 0.0) per_frame = diff;
    }
    tng_ok(tng_time_per_frame_set(h, per_frame), "set TNG time per frame");

    flatten_triplets(positions, kTngAngstromToNm, scratch);
    tng_ok(tng_util_pos_with_time_write(h, frame, time_s, scratch.data()), "write TNG positions");
    {
        // Every frame stores a box, nine zeros for a frame without one (as GROMACS writes a run
        // without periodic boundaries): readers that expect the block find it, and read zeros as
        // no box.
        float b[9];
        box_to_tng(box, b);
        declare(box_declared, tng_util_box_shape_write_interval_set, "set TNG box interval");
        tng_ok(tng_util_box_shape_with_time_write(h, frame, time_s, b), "write TNG box");
    }
    if (velocities) {
        flatten_triplets(*velocities, kTngAngstromToNm, scratch);
        declare(velocities_declared, tng_util_vel_write_interval_set, "set TNG velocity interval");
        tng_ok(tng_util_vel_with_time_write(h, frame, time_s, scratch.data()), "write TNG velocities");
    }
    if (forces) {
        flatten_triplets(*forces, 1.0, scratch);
        declare(forces_declared, tng_util_force_write_interval_set, "set TNG force interval");
        tng_ok(tng_util_force_with_time_write(h, frame, time_s, scratch.data()), "write TNG forces");
    }
    previous_frame = frame;
    previous_time_s = time_s;
    set_written = false;
}

// Writes the frame set still held by the library, so that every frame written so far is in the file
// and the file is complete; later frames go on into new frame sets.
void TngWriter::flush() {
    State& s = *state_;
    if (!s.handle) return;
    const TngFileScope file(s.path);
    if (s.pending) {
        // A single frame so far: its set spans one step.
        State::Frame first = std::move(*s.pending);
        s.pending.reset();
        s.begun_alone = true;
        s.start(static_cast<std::int64_t>(first.step), 1);
        s.emit(first);
    }
    if (!s.previous_frame) return;
    tng_ok(tng_frame_set_premature_write(s.handle.get(), kUseHash), "flush TNG frame set");
    s.set_written = true;
}

}  // namespace quor_io
