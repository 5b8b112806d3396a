// AMBER NetCDF trajectories and restarts through the netCDF C library.

#include <netcdf.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "format_support.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/cpu_features.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_io/amber.hpp"

namespace quor_io {

namespace {

static_assert(sizeof(Row3) == 3 * sizeof(float));

// kcal mol⁻¹ Å⁻¹ in kJ mol⁻¹ nm⁻¹.
constexpr double kKcalPerAngstromToKjPerNm = 41.84;

// The netCDF library keeps global state and is not safe for concurrent calls: every call into it
// holds this lock.
std::mutex& netcdf_mutex() {
    static std::mutex m;
    return m;
}

std::string nc_text(int status) { return nc_strerror(status); }

// A failure of the library on `path`: errors of the system (positive codes) keep their errno.
TrajError nc_error(int status, const std::string& path, std::string_view what, bool io) {
    std::string message = path + ": " + std::string(what) + ": " + nc_text(status);
    if (status > 0) return TrajError(std::error_code(status, std::generic_category()), std::move(message));
    return io ? TrajError::io(std::move(message)) : TrajError::parse(std::move(message));
}

// A failed nc_open. The library hands on the system's codes of its own I/O layer, which also
// stands for limits of its own (E2BIG for a region of the header larger than it reads, EINVAL):
// the codes an open or a read of the file itself gives are the file system's reason, the rest and
// the library's own statuses its reason, named as such.
TrajError open_failure(int status, const std::string& path) {
    if (status > 0) {
        switch (status) {
            case ENOENT: case EACCES: case EPERM: case EISDIR: case ENOTDIR: case ELOOP: case ENAMETOOLONG:
            case EMFILE: case ENFILE: case EIO: case ENXIO: case ENODEV: case ENOMEM:
                return detail::file_error(status, path);
            default:
                return TrajError::parse(path + ": the netCDF library cannot read the file: its I/O layer failed with status " +
                                        std::to_string(status) + " (" + nc_text(status) + ")");
        }
    }
    if (status == NC_ENOTNC) return TrajError::parse(path + ": not a NetCDF file (" + nc_text(status) + ")");
    return TrajError::parse(path + ": the netCDF library cannot read the file (" + nc_text(status) + ")");
}

std::optional<std::string> text_attribute(int ncid, int var, const char* name) {
    nc_type type{};
    std::size_t len = 0;
    if (nc_inq_att(ncid, var, name, &type, &len) != NC_NOERR || type != NC_CHAR) return std::nullopt;
    std::string text(len, '\0');
    if (len > 0 && nc_get_att_text(ncid, var, name, text.data()) != NC_NOERR) return std::nullopt;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::optional<double> number_attribute(int ncid, int var, const char* name) {
    nc_type type{};
    std::size_t len = 0;
    if (nc_inq_att(ncid, var, name, &type, &len) != NC_NOERR || len != 1 || type == NC_CHAR) return std::nullopt;
    double v = 0;
    if (nc_get_att_double(ncid, var, name, &v) != NC_NOERR) return std::nullopt;
    return v;
}

// Whether the comma- or space-separated list `list` names `token`.
bool lists_token(std::string_view list, std::string_view token) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < list.size() && list[j] != ',' && list[j] != ' ' && list[j] != '\t') ++j;
        if (list.substr(i, j - i) == token) return true;
        i = j;
    }
    return false;
}

// Sizes past 2^64 (of a damaged header's dimensions) stay at 2^64 - 1, more than any file holds.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

// Where the data of the classic layouts (CDF-1, CDF-2 and CDF-5) lie, by the file's header.
struct ClassicVar {
    std::string name;
    std::uint64_t type = 0;   // the netCDF type code
    std::uint64_t begin = 0;  // of its data (of its first record's data for a record variable)
    std::uint64_t bytes = 0;  // of its data (of one record's)
    bool record = false;
};
struct ClassicLayout {
    std::uint64_t numrecs = 0;
    std::uint64_t recsize = 0;  // bytes from one record to the next
    std::vector<ClassicVar> vars;

    // The least size of the file: where the data of its last variable end, its last record
    // counted. The library itself reads the bytes a short file lacks as zeros.
    std::uint64_t data_end() const {
        std::uint64_t end = 0;
        for (const ClassicVar& v : vars) {
            if (!v.record) end = std::max(end, saturating_add(v.begin, v.bytes));
            else if (numrecs > 0)
                end = std::max(end, saturating_add(saturating_add(v.begin, saturating_mul(numrecs - 1, recsize)), v.bytes));
        }
        return end;
    }
    const ClassicVar* find(std::string_view name) const {
        for (const ClassicVar& v : vars)
            if (v.name == name) return &v;
        return nullptr;
    }
};

// The bytes of a file's header, read where they are asked for through a window of the file, so
// that a header of any length is followed to its end.
class HeaderBytes {
public:
    HeaderBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }
    // The `n` bytes at `at` (n at most kWindow), or null where the file ends before them.
    const unsigned char* get(std::uint64_t at, std::size_t n) {
        if (n > kWindow || at > size_ || n > size_ - at) return nullptr;
        if (at < base_ || at - base_ + n > window_.size()) {
            window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - at)));
            std::size_t done = 0;
            while (done < window_.size()) {
                const ssize_t got = ::pread(fd_, window_.data() + done, window_.size() - done,
                                            static_cast<off_t>(at + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            window_.resize(done);
            base_ = at;
            if (n > done) return nullptr;
        }
        return window_.data() + (at - base_);
    }
    static constexpr std::size_t kWindow = std::size_t{1} << 16;

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t base_ = 0;
    std::vector<unsigned char> window_;
};

// The layout of a classic file; nothing for other layouts and for headers this reading cannot
// follow. The header is big-endian throughout; CDF-2 widens the data offsets to 64 bits, CDF-5
// also every count, length and size (but not the tags and types) and adds five integer types.
// `damage` says what is wrong with a classic header the library must not be given (empty for
// none): one that runs past the end of the file (a cut or damaged file, whose counts the library
// would size its memory by), or a variable of a type no classic layout holds (the library divides
// by its size of 0, a floating-point exception that ends the process).
std::optional<ClassicLayout> classic_layout(const std::string& path, std::string* damage = nullptr) {
    if (damage) damage->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    HeaderBytes head(fd, static_cast<std::uint64_t>(info.st_size));
    const unsigned char* magic = head.get(0, 4);
    if (!magic || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F' ||
        (magic[3] != 1 && magic[3] != 2 && magic[3] != 5))
        return std::nullopt;
    const bool wide_begin = magic[3] != 1, wide_count = magic[3] == 5;
    std::uint64_t at = 4;
    bool ok = true, beyond = false;
    const auto u32 = [&]() -> std::uint64_t {
        const unsigned char* b = ok ? head.get(at, 4) : nullptr;
        if (!b) {
            if (ok) beyond = true;
            ok = false;
            return 0;
        }
        at += 4;
        return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    };
    const auto u64 = [&]() -> std::uint64_t {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    };
    // A count, length or size: 32 bits, 64 in CDF-5.
    const auto count_field = [&]() -> std::uint64_t { return wide_count ? u64() : u32(); };
    const auto skip = [&](std::uint64_t n) {
        if (!ok) return;
        if (n > head.size() - std::min(at, head.size())) ok = false, beyond = true;
        else at += n;
    };
    // A length rounded up to whole 4-byte words, or one past the file for a length beyond it.
    const auto pad4 = [&](std::uint64_t n) { return n > head.size() ? head.size() + 1 : (n + 3) / 4 * 4; };
    const auto type_size = [](std::uint64_t t) -> std::uint64_t {
        switch (t) {
            case 1: case 2: case 7: return 1;
            case 3: case 8: return 2;
            case 4: case 5: case 9: return 4;
            case 6: case 10: case 11: return 8;
            default: return 0;
        }
    };
    // A count of header entries of at least `each` bytes apiece: more than the rest of the file
    // holds is a header past its end (the library allocates by such counts before it reads on).
    const std::uint64_t word = wide_count ? 8 : 4;
    const auto entries = [&](std::uint64_t each) -> std::uint64_t {
        const std::uint64_t n = count_field();
        if (ok && n > (head.size() - std::min(at, head.size())) / each) ok = false, beyond = true;
        return ok ? n : 0;
    };
    std::string bad_type;  // the first variable of a type no classic layout holds
    const auto result = [&](std::optional<ClassicLayout> layout) {
        if (damage && beyond)
            *damage = "truncated or damaged header: it runs past the end of the file (" + std::to_string(head.size()) +
                      " bytes)";
        else if (damage && !bad_type.empty())
            *damage = bad_type;
        return layout;
    };
    const std::uint64_t numrecs = count_field();
    // Streaming: the count is not in the header, which is still followed for its damage.
    const bool streaming = numrecs == (wide_count ? ~std::uint64_t{0} : 0xFFFFFFFFu);
    std::vector<std::uint64_t> dim_len;
    // A dimension takes a name length and a length, an attribute a name length, a type and a
    // value count, a variable at least a name length, a rank, an attribute list, a type, a size
    // and an offset, a variable's dimension a word.
    std::uint64_t tag = u32(), count = entries(2 * word);
    for (std::uint64_t k = 0; ok && tag == 0x0A && k < count; ++k) {
        skip(pad4(count_field()));
        dim_len.push_back(count_field());
    }
    const auto skip_attributes = [&] {
        const std::uint64_t atag = u32(), n = entries(2 * word + 4);
        for (std::uint64_t k = 0; ok && atag == 0x0C && k < n; ++k) {
            skip(pad4(count_field()));
            const std::uint64_t size = type_size(u32());
            if (size == 0) ok = false;
            const std::uint64_t values = count_field();
            if (ok && values > head.size()) ok = false, beyond = true;  // more than the file holds
            else skip(pad4(size * values));
        }
    };
    skip_attributes();
    ClassicLayout layout;
    layout.numrecs = numrecs;
    std::vector<std::uint64_t> vsizes;
    // A variable of a dimension or a type that is not there: a header no layout is taken from.
    bool unfollowed = false;
    tag = u32(), count = entries(3 * word + 12);
    for (std::uint64_t k = 0; ok && tag == 0x0B && k < count; ++k) {
        ClassicVar v;
        const std::uint64_t name_len = count_field();
        if (const unsigned char* b = ok && name_len <= HeaderBytes::kWindow ? head.get(at, name_len) : nullptr)
            v.name.assign(reinterpret_cast<const char*>(b), name_len);
        skip(pad4(name_len));
        const std::uint64_t rank = entries(word);
        std::uint64_t items = 1;
        for (std::uint64_t d = 0; ok && d < rank; ++d) {
            const std::uint64_t id = count_field();
            // The rest of the header is still followed: the library reads it all before it looks
            // at the ids and types.
            if (id >= dim_len.size()) {
                unfollowed = true;
                continue;
            }
            if (d == 0 && dim_len[id] == 0) v.record = true;
            else items = saturating_mul(items, dim_len[id]);
        }
        skip_attributes();
        v.type = u32();
        const std::uint64_t size = type_size(v.type);
        vsizes.push_back(count_field());
        v.begin = wide_begin ? u64() : u32();
        if (ok && size == 0) {
            unfollowed = true;
            // The name as read when it is printable ASCII (the message goes out as text).
            const bool printable = !v.name.empty() && std::all_of(v.name.begin(), v.name.end(), [](char c) {
                return c >= 0x20 && c < 0x7F;
            });
            if (bad_type.empty())
                bad_type = "damaged header: variable " + (printable ? "'" + v.name + "'" : std::to_string(k + 1)) + " is of type " +
                           std::to_string(v.type) + ", which no classic layout holds";
        }
        v.bytes = saturating_mul(items, size);
        layout.vars.push_back(std::move(v));
    }
    if (!ok || unfollowed || streaming) return result(std::nullopt);
    std::uint64_t n_record = 0;
    for (std::size_t k = 0; k < layout.vars.size(); ++k)
        if (layout.vars[k].record) layout.recsize = saturating_add(layout.recsize, vsizes[k]), ++n_record;
    // A file of one record variable packs its records without padding.
    if (n_record == 1)
        for (const ClassicVar& v : layout.vars)
            if (v.record) layout.recsize = v.bytes;
    return result(std::move(layout));
}

// Big-endian words to the host's order, in place.
void swap_words_scalar(std::uint32_t* w, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) w[k] = __builtin_bswap32(w[k]);
}
void swap_words_scalar(std::uint64_t* w, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) w[k] = __builtin_bswap64(w[k]);
}

#if defined(__x86_64__)
// One byte shuffle per 32 bytes (the compiler's own loop of the baseline instruction set takes
// three times as long, and the swap costs as much as the read from the page cache then).
template <std::size_t Width>
__attribute__((target("avx2"))) void swap_words_avx2(unsigned char* bytes, std::size_t n) {
    const __m256i order = Width == 4 ? _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                                        0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                                     : _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                                        4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const std::size_t total = n * Width;
    std::size_t k = 0;
    for (; k + 32 <= total; k += 32) {
        auto* p = reinterpret_cast<__m256i*>(bytes + k);
        _mm256_storeu_si256(p, _mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
    }
    for (; k < total; k += Width) {
        if constexpr (Width == 4) {
            std::uint32_t w;
            std::memcpy(&w, bytes + k, 4);
            w = __builtin_bswap32(w);
            std::memcpy(bytes + k, &w, 4);
        } else {
            std::uint64_t w;
            std::memcpy(&w, bytes + k, 8);
            w = __builtin_bswap64(w);
            std::memcpy(bytes + k, &w, 8);
        }
    }
}
#endif

template <class Word>
void swap_words(Word* w, std::size_t n) {
#if defined(__x86_64__)
    if (quor_core::have_avx2()) return swap_words_avx2<sizeof(Word)>(reinterpret_cast<unsigned char*>(w), n);
#endif
    swap_words_scalar(w, n);
}

}  // namespace

// ---- reader ----

struct AmberNetcdfReader::State {
    std::string path;
    int ncid = -1;
    bool restart = false;
    std::size_t n_atoms = 0;
    std::size_t n_frames = 0;
    std::size_t cursor = 0;
    int coords = -1, time = -1, cell_lengths = -1, cell_angles = -1, velocities = -1, forces = -1;
    float coords_scale = 1.0f;
    double time_scale = 1.0, cell_scale = 1.0, angle_scale = 1.0;
    float velocity_scale = 1.0f, force_scale = 1.0f;
    std::vector<float> xyz;
    std::vector<Row3> vel, frc;
    std::vector<double> lengths, angles, times;
    std::vector<FrameBox> frame_boxes;
    std::vector<std::optional<float>> frame_times;
    quor_core::CellsReadAsNone cells_read_as_none;  // the reads' cells read as no cell, until taken
    // The straight reads of a trajectory in a classic layout: its per-frame variables' values are
    // taken from the file itself, by positioned reads into the caller's memory and a swap of the
    // bytes, where the library would read them into its own buffers and convert them one by one.
    // `fd` is open only when some variable is read so; `recsize` the bytes from one frame to the next.
    struct Straight {
        int var = -1;             // the variable (its id), none when -1
        std::uint64_t begin = 0;  // where its first frame's values lie
        std::uint64_t values = 0; // per frame
        bool is_double = false;   // stored as doubles (as floats otherwise)
    };
    int fd = -1;
    std::uint64_t recsize = 0;
    std::array<Straight, 6> straight{};
    std::vector<float> scratch;

    ~State() {
        if (fd >= 0) ::close(fd);
        if (ncid >= 0) {
            std::lock_guard lock(netcdf_mutex());
            nc_close(ncid);
        }
    }

    [[noreturn]] void fail(std::string_view what) const { throw TrajError::parse(path + ": " + std::string(what)); }

    // Frames [start, start + count) in batches of about kBatchBytes of coordinates, each read by
    // `read(first, n, done)` (`done` the frames before it) under the library's lock; a stop is
    // asked for before each batch, outside the lock.
    static constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
    template <class F>
    void in_batches(std::size_t start, std::size_t count, F&& read) {
        const std::size_t per = std::max<std::size_t>(1, kBatchBytes / (3 * sizeof(float) * n_atoms));
        for (std::size_t done = 0; done < count;) {
            quor_core::poll_cancel();
            const std::size_t n = std::min(per, count - done);
            std::lock_guard lock(netcdf_mutex());
            read(start + done, n, done);
            done += n;
        }
    }
    void check(int status, std::string_view what) const {
        if (status != NC_NOERR) throw nc_error(status, path, what, false);
    }

    // Reads `var` for frames [start, start + count) into `dest`, `per_frame` values each: 1 (time),
    // 3 (a cell row) or 3 per atom.
    template <class T>
    void read_frames(int var, std::size_t start, std::size_t count, std::size_t per_frame, T* dest) {
        std::size_t st[3] = {}, cn[3] = {};
        std::size_t k = 0;
        if (!restart) st[k] = start, cn[k++] = count;
        if (per_frame == 3) {
            cn[k++] = 3;
        } else if (per_frame > 1) {
            cn[k++] = n_atoms;
            cn[k++] = 3;
        }
        if (const Straight* sv = straight_of(var, per_frame)) {
            // Values the library would convert from doubles to floats stay with it (it refuses
            // those out of range); every other pairing converts exactly.
            if (sv->is_double == std::is_same_v<T, double>) {
                read_straight(*sv, start, count, reinterpret_cast<unsigned char*>(dest), sizeof(T));
                return;
            }
            if constexpr (std::is_same_v<T, double>) {
                scratch.resize(count * per_frame);
                read_straight(*sv, start, count, reinterpret_cast<unsigned char*>(scratch.data()), sizeof(float));
                for (std::size_t k = 0; k < count * per_frame; ++k) dest[k] = scratch[k];
                return;
            }
        }
        int status;
        if constexpr (std::is_same_v<T, float>)
            status = nc_get_vara_float(ncid, var, st, cn, dest);
        else
            status = nc_get_vara_double(ncid, var, st, cn, dest);
        // A classic file shorter than its header says was refused at opening, and a cut NetCDF-4
        // file by the library's own opening: a failure here is the library's, named as such.
        if (status != NC_NOERR)
            fail("the netCDF library cannot read frames " + std::to_string(start) + " to " +
                 std::to_string(start + count - 1) + " (" + nc_text(status) + ")");
    }

    // The straight read of `var` with `per_frame` values a frame, or null.
    const Straight* straight_of(int var, std::size_t per_frame) const {
        if (fd < 0 || var < 0) return nullptr;
        for (const Straight& sv : straight)
            if (sv.var == var) return sv.values == per_frame ? &sv : nullptr;
        return nullptr;
    }

    // Frames [start, start + count) of `sv` by positioned reads, which name the file when it no
    // longer holds a frame: one read a frame (a frame's values are apart from the next frame's
    // by the record's other variables), one for all when they are the record's only variable.
    // The bytes of each frame are swapped while they are still in the cache.
    void read_straight(const Straight& sv, std::size_t start, std::size_t count, unsigned char* dest,
                       std::size_t width) const {
        const std::size_t frame_bytes = sv.values * width;
        const bool packed = recsize == frame_bytes;
        for (std::size_t f = 0; f < count; f += packed ? count : 1) {
            const std::size_t frames = packed ? count : 1;
            unsigned char* out = dest + f * frame_bytes;
            const std::uint64_t offset = sv.begin + (start + f) * recsize;
            const std::size_t want = frames * frame_bytes;
            std::size_t done = 0;
            while (done < want) {
                const ssize_t got = ::pread(fd, out + done, want - done, static_cast<off_t>(offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw TrajError(std::error_code(errno, std::generic_category()), path + ": " + std::strerror(errno));
                if (got == 0)
                    fail("truncated file: frame " + std::to_string(start + f + done / frame_bytes) + " cannot be read");
                done += static_cast<std::size_t>(got);
            }
            if (width == 4) swap_words(reinterpret_cast<std::uint32_t*>(out), frames * sv.values);
            else swap_words(reinterpret_cast<std::uint64_t*>(out), frames * sv.values);
        }
    }

    // The boxes of frames [start, start + count), appended (none for a file without a cell).
    void read_boxes(std::size_t start, std::size_t count, std::vector<FrameBox>& out) {
        if (cell_lengths < 0) {
            out.insert(out.end(), count, FrameBox::none());
            return;
        }
        lengths.resize(count * 3);
        angles.resize(count * 3);
        read_frames(cell_lengths, start, count, 3, lengths.data());
        read_frames(cell_angles, start, count, 3, angles.data());
        for (std::size_t f = 0; f < count; ++f) {
            double cell[6];
            for (int k = 0; k < 3; ++k) {
                cell[k] = lengths[3 * f + k] * cell_scale;
                cell[3 + k] = angles[3 * f + k] * angle_scale;
            }
            // A cell of NaN or infinity is no box this reader can hand out, nor a frame without one.
            for (int k = 0; k < 6; ++k)
                if (!std::isfinite(cell[k]))
                    fail("frame " + std::to_string(start + f) + ": " + (k < 3 ? "cell_lengths" : "cell_angles") +
                         " value '" + std::to_string(cell[k]) + "' is not a finite number");
            out.push_back(quor_core::cell_read_from_parameters(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5],
                                                               cells_read_as_none)
                              .value_or(FrameBox::none()));
        }
    }

    // The times of frames [start, start + count), appended (absent for a file without times).
    void read_times(std::size_t start, std::size_t count, std::vector<std::optional<float>>& out) {
        if (time < 0) {
            out.insert(out.end(), count, std::nullopt);
            return;
        }
        times.resize(count);
        if (restart)
            check(nc_get_var_double(ncid, time, times.data()), "reading time");
        else
            read_frames(time, start, count, 1, times.data());
        for (std::size_t f = 0; f < count; ++f) out.push_back(static_cast<float>(times[f] * time_scale));
    }

    // The variable `name` with the dimensions `dims` (frame first for trajectories), or -1 when
    // the file has none; a variable of that name with other dimensions is a Parse error.
    int find_var(const char* name, std::initializer_list<const char*> dims, bool required) const {
        int var = -1;
        if (nc_inq_varid(ncid, name, &var) != NC_NOERR) {
            if (required) fail(std::string("no '") + name + "' variable");
            return -1;
        }
        int ndims = 0;
        check(nc_inq_varndims(ncid, var, &ndims), "reading variable rank");
        std::vector<int> ids(static_cast<std::size_t>(std::max(ndims, 0)));
        if (ndims > 0) check(nc_inq_vardimid(ncid, var, ids.data()), "reading variable dimensions");
        std::vector<std::string> want;
        if (!restart) want.emplace_back("frame");
        for (const char* d : dims) want.emplace_back(d);
        bool ok = ids.size() == want.size();
        for (std::size_t k = 0; ok && k < ids.size(); ++k) {
            char dname[NC_MAX_NAME + 1] = {};
            check(nc_inq_dimname(ncid, ids[k], dname), "reading dimension name");
            ok = want[k] == dname;
        }
        if (!ok) {
            std::string shape;
            for (const auto& w : want) shape += (shape.empty() ? "" : ", ") + w;
            fail(std::string("variable '") + name + "' does not have the dimensions (" + shape + ")");
        }
        return var;
    }

    double scale_of(int var) const { return number_attribute(ncid, var, "scale_factor").value_or(1.0); }

    // The units of `var` must be one of `accepted` (when it states any).
    void check_units(int var, const char* name, std::initializer_list<std::string_view> accepted) const {
        const auto units = text_attribute(ncid, var, "units");
        if (!units) return;
        const std::string u = quor_core::ascii_lower(quor_core::trim_ascii(*units));
        for (auto a : accepted)
            if (u == a) return;
        throw TrajError::unsupported(path + ": variable '" + name + "' is in units '" + *units + "', expected '" +
                                     std::string(*accepted.begin()) + "'");
    }
};

AmberNetcdfReader::AmberNetcdfReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AmberNetcdfReader::~AmberNetcdfReader() = default;

std::unique_ptr<AmberNetcdfReader> AmberNetcdfReader::open(const std::filesystem::path& path) {
    auto st = std::make_unique<State>();
    st->path = path.string();
    std::lock_guard lock(netcdf_mutex());
    {
        struct stat info {};
        if (::stat(st->path.c_str(), &info) != 0) throw detail::file_error(errno, st->path);
        if (S_ISDIR(info.st_mode)) throw detail::file_error(EISDIR, st->path);
    }
    // A classic header is followed here first: one that runs past the end of the file, or holds a
    // variable of a type no classic layout has, is refused before the library opens it.
    std::string damage;
    const std::optional<ClassicLayout> layout = classic_layout(st->path, &damage);
    if (!damage.empty()) st->fail(damage);
    int ncid = -1;
    const int status = nc_open(st->path.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) throw open_failure(status, st->path);
    st->ncid = ncid;

    const auto conventions = text_attribute(ncid, NC_GLOBAL, "Conventions");
    if (conventions && lists_token(*conventions, "AMBERRESTART"))
        st->restart = true;
    else if (!conventions || !lists_token(*conventions, "AMBER"))
        st->fail("not an AMBER NetCDF file (Conventions '" + conventions.value_or("") +
                 "', expected 'AMBER' or 'AMBERRESTART')");

    const auto dim_length = [&](const char* name, bool required) -> std::optional<std::size_t> {
        int dim = -1;
        if (nc_inq_dimid(ncid, name, &dim) != NC_NOERR) {
            if (required) st->fail(std::string("no '") + name + "' dimension");
            return std::nullopt;
        }
        std::size_t len = 0;
        st->check(nc_inq_dimlen(ncid, dim, &len), "reading dimension length");
        return len;
    };
    st->n_atoms = *dim_length("atom", true);
    if (st->n_atoms == 0) st->fail("no atoms");
    if (*dim_length("spatial", true) != 3) st->fail("the 'spatial' dimension is not 3");
    st->n_frames = st->restart ? 1 : *dim_length("frame", true);

    st->coords = st->find_var("coordinates", {"atom", "spatial"}, true);
    st->check_units(st->coords, "coordinates", {"angstrom", "angstroms"});
    st->coords_scale = static_cast<float>(st->scale_of(st->coords));
    if (nc_inq_varid(ncid, "time", &st->time) == NC_NOERR) {
        int ndims = 0;
        st->check(nc_inq_varndims(ncid, st->time, &ndims), "reading variable rank");
        // A restart's time is a scalar, or a single value (ParmEd gives it a dimension of length 1).
        bool single = false;
        if (st->restart && ndims == 1) {
            int dim = -1;
            std::size_t len = 0;
            st->check(nc_inq_vardimid(ncid, st->time, &dim), "reading variable dimensions");
            st->check(nc_inq_dimlen(ncid, dim, &len), "reading dimension length");
            single = len == 1;
        }
        if (ndims != (st->restart ? 0 : 1) && !single) st->time = -1;
        else {
            st->check_units(st->time, "time", {"picosecond", "picoseconds", "ps"});
            st->time_scale = st->scale_of(st->time);
        }
    } else {
        st->time = -1;
    }
    st->cell_lengths = st->find_var("cell_lengths", {"cell_spatial"}, false);
    st->cell_angles = st->find_var("cell_angles", {"cell_angular"}, false);
    if ((st->cell_lengths < 0) != (st->cell_angles < 0)) st->fail("cell_lengths and cell_angles must come together");
    if (st->cell_lengths >= 0) {
        if (dim_length("cell_spatial", true) != 3u || dim_length("cell_angular", true) != 3u)
            st->fail("the cell dimensions are not 3");
        st->check_units(st->cell_lengths, "cell_lengths", {"angstrom", "angstroms"});
        st->check_units(st->cell_angles, "cell_angles", {"degree", "degrees"});
        st->cell_scale = st->scale_of(st->cell_lengths);
        st->angle_scale = st->scale_of(st->cell_angles);
    }
    st->velocities = st->find_var("velocities", {"atom", "spatial"}, false);
    if (st->velocities >= 0) {
        st->check_units(st->velocities, "velocities", {"angstrom/picosecond", "angstroms/picosecond"});
        st->velocity_scale = static_cast<float>(st->scale_of(st->velocities));
    }
    st->forces = st->find_var("forces", {"atom", "spatial"}, false);
    if (st->forces >= 0) {
        st->check_units(st->forces, "forces", {"kilocalorie/mole/angstrom", "kilocalories/mole/angstrom"});
        st->force_scale = static_cast<float>(st->scale_of(st->forces) * kKcalPerAngstromToKjPerNm);
    }

    // A file cut short still announces its frames.
    if (layout) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(path, ec);
        const std::uint64_t end = layout->data_end();
        if (!ec && size < end)
            st->fail("truncated file: " + std::to_string(size) + " bytes where the header's " +
                     std::to_string(st->n_frames) + " frames need " + std::to_string(end));
        // The per-frame variables of a trajectory in floats or doubles are read straight from the file.
        if (std::endian::native == std::endian::little && !st->restart) {
            const std::pair<const char*, int> wanted[] = {{"coordinates", st->coords},     {"velocities", st->velocities},
                                                          {"forces", st->forces},           {"time", st->time},
                                                          {"cell_lengths", st->cell_lengths}, {"cell_angles", st->cell_angles}};
            bool any = false;
            for (std::size_t k = 0; k < std::size(wanted); ++k) {
                const auto [name, var] = wanted[k];
                const ClassicVar* v = var >= 0 ? layout->find(name) : nullptr;
                if (!v || !v->record || (v->type != NC_FLOAT && v->type != NC_DOUBLE)) continue;
                const std::uint64_t width = v->type == NC_DOUBLE ? 8 : 4;
                st->straight[k] = {var, v->begin, v->bytes / width, v->type == NC_DOUBLE};
                any = true;
            }
            if (any) st->fd = ::open(st->path.c_str(), O_RDONLY | O_CLOEXEC);
            st->recsize = layout->recsize;
        }
    }
    return std::unique_ptr<AmberNetcdfReader>(new AmberNetcdfReader(std::move(st)));
}

std::size_t AmberNetcdfReader::n_atoms() const { return state_->n_atoms; }
std::optional<std::size_t> AmberNetcdfReader::n_frames_hint() const { return state_->n_frames; }
bool AmberNetcdfReader::is_restart() const { return state_->restart; }
void AmberNetcdfReader::reset() { state_->cursor = 0; }
quor_core::CellsReadAsNone AmberNetcdfReader::take_cells_read_as_none() {
    return std::exchange(state_->cells_read_as_none, {});
}

std::size_t AmberNetcdfReader::skip_frames(std::size_t n) {
    State& st = *state_;
    const std::size_t skipped = std::min(n, st.n_frames - std::min(st.cursor, st.n_frames));
    st.cursor += skipped;
    return skipped;
}

std::size_t AmberNetcdfReader::read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) {
    return read_chunk_into_coords3(max_frames, out, nullptr, nullptr);
}

std::size_t AmberNetcdfReader::read_chunk_into_coords3(std::size_t max_frames, std::span<float> out,
                                                       std::vector<FrameBox>* boxes,
                                                       std::vector<std::optional<float>>* times) {
    State& st = *state_;
    const std::size_t per_frame = 3 * st.n_atoms;
    const std::size_t remaining = st.n_frames - std::min(st.cursor, st.n_frames);
    const std::size_t count = std::min({std::max<std::size_t>(max_frames, 1), out.size() / per_frame, remaining});
    if (count == 0) return 0;
    st.in_batches(st.cursor, count, [&](std::size_t first, std::size_t n, std::size_t done) {
        st.read_frames(st.coords, first, n, per_frame, out.data() + done * per_frame);
        if (boxes) st.read_boxes(first, n, *boxes);
        if (times) st.read_times(first, n, *times);
    });
    if (st.coords_scale != 1.0f)
        for (float& v : out.first(count * per_frame)) v *= st.coords_scale;
    st.cursor += count;
    return count;
}

std::size_t AmberNetcdfReader::read_chunk_into_coords3_selected(std::size_t max_frames,
                                                                std::span<const std::uint32_t> indices,
                                                                std::span<float> out) {
    State& st = *state_;
    validate_selection(indices, st.n_atoms);
    if (indices.empty()) return 0;
    const std::size_t per_frame = 3 * st.n_atoms;
    const std::size_t remaining = st.n_frames - std::min(st.cursor, st.n_frames);
    const std::size_t count =
        std::min({std::max<std::size_t>(max_frames, 1), out.size() / (3 * indices.size()), remaining});
    if (count == 0) return 0;
    st.xyz.resize(count * per_frame);
    st.in_batches(st.cursor, count, [&](std::size_t first, std::size_t n, std::size_t done) {
        st.read_frames(st.coords, first, n, per_frame, st.xyz.data() + done * per_frame);
    });
    float* dst = out.data();
    for (std::size_t f = 0; f < count; ++f) {
        const float* src = st.xyz.data() + f * per_frame;
        for (const std::uint32_t a : indices)
            for (int d = 0; d < 3; ++d) *dst++ = src[3 * a + d];
    }
    // Values are scaled only by a factor other than 1, on every route alike (a product would quiet
    // a signalling NaN on one of them).
    if (st.coords_scale != 1.0f)
        for (float& v : out.first(count * 3 * indices.size())) v *= st.coords_scale;
    st.cursor += count;
    return count;
}

std::size_t AmberNetcdfReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    State& st = *state_;
    const std::size_t n = st.n_atoms;
    out.reset(n, max_frames);
    const std::size_t start = st.cursor;
    const std::size_t count = detail::chunk_frame_count(start, st.n_frames, max_frames);
    if (count == 0) return 0;
    const bool want_time = out.include_time && st.time >= 0;
    const bool want_box = out.include_box && st.cell_lengths >= 0;
    const bool want_vel = out.include_velocities && st.velocities >= 0;
    const bool want_frc = out.include_forces && st.forces >= 0;
    st.frame_boxes.clear();
    st.frame_times.clear();
    st.xyz.resize(count * n * 3);
    if (want_vel) st.vel.resize(count * n);
    if (want_frc) st.frc.resize(count * n);
    st.in_batches(start, count, [&](std::size_t first, std::size_t k, std::size_t done) {
        st.read_frames(st.coords, first, k, n * 3, st.xyz.data() + done * n * 3);
        if (want_time) st.read_times(first, k, st.frame_times);
        if (want_box) st.read_boxes(first, k, st.frame_boxes);
        if (want_vel) st.read_frames(st.velocities, first, k, n * 3, st.vel[done * n].data());
        if (want_frc) st.read_frames(st.forces, first, k, n * 3, st.frc[done * n].data());
    });
    const auto scale_rows = [](std::vector<Row3>& rows, float s) {
        if (s == 1.0f) return;
        for (auto& r : rows) r = {r[0] * s, r[1] * s, r[2] * s};
    };
    if (want_vel) scale_rows(st.vel, st.velocity_scale);
    if (want_frc) scale_rows(st.frc, st.force_scale);

    const float s = st.coords_scale;
    for (std::size_t f = 0; f < count; ++f) {
        const FrameBox box = want_box ? st.frame_boxes[f] : FrameBox::none();
        const std::optional<float> time = want_time ? st.frame_times[f] : std::nullopt;
        std::span<quor_core::Row4> rows = out.start_frame_overwrite(box, time);
        const float* src = st.xyz.data() + f * n * 3;
        if (s == 1.0f)
            for (std::size_t a = 0; a < n; ++a) rows[a] = {src[3 * a], src[3 * a + 1], src[3 * a + 2], 1.0f};
        else
            for (std::size_t a = 0; a < n; ++a) rows[a] = {src[3 * a] * s, src[3 * a + 1] * s, src[3 * a + 2] * s, 1.0f};
        if (out.include_velocities || out.include_forces || out.include_lambda) {
            std::optional<std::span<const Row3>> v, fr;
            if (want_vel) v = std::span<const Row3>(st.vel).subspan(f * n, n);
            if (want_frc) fr = std::span<const Row3>(st.frc).subspan(f * n, n);
            out.set_frame_extras(v, fr, std::nullopt);
        }
    }
    st.cursor = start + count;
    return count;
}

// ---- writer ----

struct AmberNetcdfWriter::State {
    std::filesystem::path path;     // where the file goes
    std::filesystem::path staging;  // where it is written until it is put in place
    std::string name;               // `path` as errors name it
    int ncid = -1;
    std::size_t n_atoms = 0;
    AmberNetcdfOptions options;
    bool defined = false, placed = false, failed = false;
    bool has_cell = false, has_vel = false, has_frc = false;
    int coords = -1, time = -1, cell_lengths = -1, cell_angles = -1, velocities = -1, forces = -1;
    std::size_t frames = 0;
    std::vector<double> wide;
    std::vector<Row3> scaled, nan_rows;

    ~State() {
        std::lock_guard lock(netcdf_mutex());
        if (ncid >= 0 && !defined && !failed) {
            // No frame came: the file holds none, in the layout of a file without extras.
            try {
                define(false, false, false);
            } catch (const TrajError&) {
            }
        }
        if (ncid >= 0 && nc_close(ncid) != NC_NOERR) failed = true;
        std::error_code ec;
        if (!placed && !failed) std::filesystem::rename(staging, path, ec);
        if ((!placed && failed) || ec) std::filesystem::remove(staging, ec);
    }

    void check(int status, std::string_view what) {
        if (status != NC_NOERR) {
            failed = true;
            throw nc_error(status, name, what, true);
        }
    }

    int def_var(const char* var_name, nc_type type, std::initializer_list<int> dims, const char* units) {
        int id = -1;
        const std::vector<int> d(dims);
        check(nc_def_var(ncid, var_name, type, static_cast<int>(d.size()), d.data(), &id), "defining variables");
        if (units) check(nc_put_att_text(ncid, id, "units", std::char_traits<char>::length(units), units), "defining variables");
        return id;
    }

    void put_text(const char* att, std::string_view text) {
        check(nc_put_att_text(ncid, NC_GLOBAL, att, text.size(), text.data()), "writing the header");
    }

    // The variables of the file, from what its first frame holds.
    void define(bool cell, bool vel, bool frc) {
        put_text("Conventions", "AMBER");
        put_text("ConventionVersion", "1.0");
        put_text("program", "vorn-md");
        put_text("programVersion", "0.1.0");
        int frame = -1, spatial = -1, atom = -1, cell_spatial = -1, cell_angular = -1, label = -1;
        check(nc_def_dim(ncid, "frame", NC_UNLIMITED, &frame), "defining dimensions");
        check(nc_def_dim(ncid, "spatial", 3, &spatial), "defining dimensions");
        check(nc_def_dim(ncid, "atom", n_atoms, &atom), "defining dimensions");
        check(nc_def_dim(ncid, "cell_spatial", 3, &cell_spatial), "defining dimensions");
        check(nc_def_dim(ncid, "cell_angular", 3, &cell_angular), "defining dimensions");
        check(nc_def_dim(ncid, "label", 5, &label), "defining dimensions");
        const int spatial_var = def_var("spatial", NC_CHAR, {spatial}, nullptr);
        const int cell_spatial_var = def_var("cell_spatial", NC_CHAR, {cell_spatial}, nullptr);
        const int cell_angular_var = def_var("cell_angular", NC_CHAR, {cell_angular, label}, nullptr);
        const nc_type real = options.double_precision ? NC_DOUBLE : NC_FLOAT;
        time = def_var("time", NC_FLOAT, {frame}, "picosecond");
        coords = def_var("coordinates", real, {frame, atom, spatial}, "angstrom");
        if (cell) {
            cell_lengths = def_var("cell_lengths", NC_DOUBLE, {frame, cell_spatial}, "angstrom");
            cell_angles = def_var("cell_angles", NC_DOUBLE, {frame, cell_angular}, "degree");
        }
        if (vel) velocities = def_var("velocities", real, {frame, atom, spatial}, "angstrom/picosecond");
        if (frc) forces = def_var("forces", real, {frame, atom, spatial}, "kilocalorie/mole/angstrom");
        int old_fill = 0;
        check(nc_set_fill(ncid, NC_NOFILL, &old_fill), "defining variables");
        check(nc_enddef(ncid), "writing the header");
        check(nc_put_var_text(ncid, spatial_var, "xyz"), "writing the header");
        check(nc_put_var_text(ncid, cell_spatial_var, "abc"), "writing the header");
        check(nc_put_var_text(ncid, cell_angular_var, "alphabeta gamma"), "writing the header");
        has_cell = cell;
        has_vel = vel;
        has_frc = frc;
        defined = true;
    }

    // The rows of a frame without velocities (forces) in a file that holds them: NaN, as frame
    // chunks mark them.
    std::span<const Row3> missing_rows() {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        if (nan_rows.size() != n_atoms) nan_rows.assign(n_atoms, Row3{nan, nan, nan});
        return nan_rows;
    }

    void put_rows(int var, std::span<const Row3> rows, float scale) {
        const std::size_t start[3] = {frames, 0, 0}, count[3] = {1, n_atoms, 3};
        const float* src = rows.data()->data();
        if (scale != 1.0f) {
            scaled.resize(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i)
                scaled[i] = {rows[i][0] * scale, rows[i][1] * scale, rows[i][2] * scale};
            src = scaled.data()->data();
        }
        if (options.double_precision) {
            wide.assign(src, src + 3 * n_atoms);
            check(nc_put_vara_double(ncid, var, start, count, wide.data()), "writing frame " + std::to_string(frames));
        } else {
            check(nc_put_vara_float(ncid, var, start, count, src), "writing frame " + std::to_string(frames));
        }
    }
};

AmberNetcdfWriter::AmberNetcdfWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
AmberNetcdfWriter::~AmberNetcdfWriter() = default;

std::unique_ptr<AmberNetcdfWriter> AmberNetcdfWriter::create(const std::filesystem::path& path, std::size_t n_atoms,
                                                             const AmberNetcdfOptions& options) {
    static std::atomic<unsigned> serial{0};
    auto st = std::make_unique<State>();
    st->path = path;
    st->name = path.string();
    st->n_atoms = n_atoms;
    st->options = options;
    if (n_atoms == 0) throw TrajError::invalid(st->name + ": a NetCDF trajectory needs at least one atom");
    std::string staging_name = ".";
    staging_name += path.filename().string();
    staging_name += ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    st->staging = path;
    st->staging.replace_filename(staging_name);
    std::lock_guard lock(netcdf_mutex());
    int ncid = -1;
    const int mode = NC_CLOBBER | (options.hdf5 ? NC_NETCDF4 : NC_64BIT_OFFSET);
    const int status = nc_create(st->staging.string().c_str(), mode, &ncid);
    if (status != NC_NOERR) {
        st->failed = true;
        if (status > 0) throw detail::file_error(status, st->name);
        throw nc_error(status, st->name, "cannot create the file", true);
    }
    st->ncid = ncid;
    return std::unique_ptr<AmberNetcdfWriter>(new AmberNetcdfWriter(std::move(st)));
}

void AmberNetcdfWriter::write_frame(std::span<const Row3> coords, const FrameBox& box, std::uint64_t step,
                                    std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                                    std::optional<std::span<const Row3>> forces) {
    State& st = *state_;
    detail::check_writer_atom_counts("frame", coords, velocities, forces, st.n_atoms);
    const auto cell = quor_core::cell_of_box(box);
    // A cell of NaN or infinity is refused before any of the frame is written: the reader would
    // refuse the file.
    // Lengths and angles that make no cell (vectors so long that an angle rounds to 0) likewise: the
    // reader would take the frame for one without a cell.
    if (cell) {
        detail::check_finite_cell(st.name, st.frames, "cell_lengths", std::span(cell->data(), 3));
        detail::check_finite_cell(st.name, st.frames, "cell_angles", std::span(cell->data() + 3, 3));
        const auto& c = *cell;
        const std::string refusal = quor_core::cell_from_parameters(c[0], c[1], c[2], c[3], c[4], c[5]).refusal;
        if (!refusal.empty()) throw TrajError::invalid(st.name + ": frame " + std::to_string(st.frames) + ": " + refusal);
    }
    if (st.defined && cell && !st.has_cell)
        throw TrajError::mismatch(st.name + ": frame " + std::to_string(st.frames) +
                                  " brings a box, and the first frame had none");
    std::lock_guard lock(netcdf_mutex());
    if (st.failed) throw TrajError::io(st.name + ": an earlier write failed");
    if (!st.defined) st.define(cell.has_value(), velocities.has_value(), forces.has_value());
    st.put_rows(st.coords, coords, 1.0f);
    const float t = time.value_or(static_cast<float>(step));
    const std::size_t at[1] = {st.frames};
    st.check(nc_put_var1_float(st.ncid, st.time, at, &t), "writing frame " + std::to_string(st.frames));
    if (st.has_cell) {
        const std::array<double, 6> c = cell.value_or(std::array<double, 6>{0, 0, 0, 0, 0, 0});
        const std::size_t start[2] = {st.frames, 0}, count[2] = {1, 3};
        st.check(nc_put_vara_double(st.ncid, st.cell_lengths, start, count, c.data()),
                 "writing frame " + std::to_string(st.frames));
        st.check(nc_put_vara_double(st.ncid, st.cell_angles, start, count, c.data() + 3),
                 "writing frame " + std::to_string(st.frames));
    }
    if (st.has_vel) st.put_rows(st.velocities, velocities.value_or(st.missing_rows()), 1.0f);
    if (st.has_frc)
        st.put_rows(st.forces, forces.value_or(st.missing_rows()), static_cast<float>(1.0 / kKcalPerAngstromToKjPerNm));
    ++st.frames;
}

void AmberNetcdfWriter::flush() {
    State& st = *state_;
    std::lock_guard lock(netcdf_mutex());
    if (st.failed) throw TrajError::io(st.name + ": an earlier write failed");
    if (!st.defined) return;
    st.check(nc_sync(st.ncid), "writing the file");
    if (!st.placed) {
        std::error_code ec;
        std::filesystem::rename(st.staging, st.path, ec);
        if (ec) {
            st.failed = true;
            throw TrajError(ec, st.name + ": cannot put the file in place: " + ec.message());
        }
        st.placed = true;
    }
}

}  // namespace quor_io
