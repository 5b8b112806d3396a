#include "quor_io/dcd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chunk_reads.hpp"
#include "format_support.hpp"
#include "mapped_window.hpp"
#include "text_support.hpp"
#include "quor_core/cpu_features.hpp"
#include "quor_core/error.hpp"
#include "quor_core/math.hpp"
#include "quor_core/unit_cell.hpp"

namespace quor_io {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;  // 1 MiB, for writes
// Reads go through 256 KiB, which stays in a core's L2 cache between the kernel's copy into it
// and the decoding out of it (a 1 MiB buffer was measurably slower on 512 KiB L2 cores).
constexpr std::size_t kReadBufferSize = 1 << 18;
constexpr std::uint32_t kCellRecord32 = 24;   // six 32-bit floats
constexpr std::uint32_t kCellRecord64 = 48;   // six 64-bit floats

TrajError unexpected_eof() { return TrajError::io("unexpected end of file"); }

template <class T>
T byteswap_value(T v) {
    if constexpr (sizeof(T) == 4) {
        return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
    } else {
        static_assert(sizeof(T) == 8);
        return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<std::uint64_t>(v)));
    }
}

// A file read through a 1 MiB buffer; reads at least as large as the buffer go straight to the
// caller's memory.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path) : buf_(kReadBufferSize) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw detail::file_error(errno, path.string());
        positioned_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to n bytes; fewer only at the end of the file. Throws TrajError (Io).
    std::size_t read(void* dst, std::size_t n) {
        if (n == 0) return 0;  // `dst` may then be null (an empty buffer), which memcpy must not see
        char* out = static_cast<char*>(dst);
        std::size_t got = std::min(n, end_ - pos_);
        std::memcpy(out, buf_.data() + pos_, got);
        pos_ += got;
        while (got < n) {
            const std::size_t rest = n - got;
            if (rest >= buf_.size()) {
                const std::size_t r = raw_read(out + got, rest);
                if (r == 0) break;
                got += r;
                continue;
            }
            pos_ = end_ = 0;
            const std::size_t r = raw_read(buf_.data(), buf_.size());
            if (r == 0) break;
            end_ = r;
            const std::size_t take = std::min(rest, end_);
            std::memcpy(out + got, buf_.data(), take);
            pos_ = take;
            got += take;
        }
        return got;
    }

    // With nothing buffered, buffers at most n bytes: the small records before a large read, which
    // then goes straight to the caller's memory instead of through a full buffer.
    void buffer_at_most(std::size_t n) {
        if (pos_ != end_) return;
        pos_ = end_ = 0;
        end_ = raw_read(buf_.data(), std::min(n, buf_.size()));
    }

    void read_exact(void* dst, std::size_t n) {
        if (read(dst, n) != n) throw unexpected_eof();
    }

    // The next n bytes, buffered whole and left unread (consume() passes over them), or null when the
    // buffer cannot hold them or the file ends first (what was read stays buffered). What is still
    // buffered moves to the front first, keeping its place within a word.
    const char* contiguous(std::size_t n) {
        if (end_ - pos_ >= n) return buf_.data() + pos_;
        const std::size_t lead = pos_ % 8;
        if (n + lead > buf_.size()) return nullptr;
        const std::size_t rest = end_ - pos_;
        if (rest > 0) std::memmove(buf_.data() + lead, buf_.data() + pos_, rest);
        pos_ = lead;
        end_ = lead + rest;
        while (end_ - pos_ < n) {
            const std::size_t r = raw_read(buf_.data() + end_, buf_.size() - end_);
            if (r == 0) return nullptr;
            end_ += r;
        }
        return buf_.data() + pos_;
    }

    // Passes over n buffered bytes (at most what contiguous() returned).
    void consume(std::size_t n) { pos_ += std::min(n, end_ - pos_); }

    // Takes the n bytes at the read position, read by the caller from the file's mapping, as
    // buffered: the next reads take them without a system call. Nothing may be buffered yet.
    void hold(const unsigned char* bytes, std::size_t n) {
        if (pos_ != end_ || n > buf_.size()) return;
        std::memcpy(buf_.data(), bytes, n);
        pos_ = 0;
        end_ = n;
        file_off_ += n;
    }

    // Reads exactly n bytes at file offset `offset`, leaving the read position and the buffer as
    // they were. Throws TrajError (Io), an unexpected end of file when the file is shorter.
    void read_exact_at(void* dst, std::size_t n, std::uint64_t offset) {
        char* out = static_cast<char*>(dst);
        while (n > 0) {
            const ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw TrajError::io_errno(errno);
            }
            if (r == 0) throw unexpected_eof();
            out += r;
            offset += static_cast<std::uint64_t>(r);
            n -= static_cast<std::size_t>(r);
        }
    }

    int fd() const { return fd_; }

    // Moves the read position forward by n bytes without reading them.
    void skip(std::uint64_t n) {
        if (n <= end_ - pos_) {
            pos_ += static_cast<std::size_t>(n);
            return;
        }
        seek(tell() + n);
    }

    // The logical read position: the file position less what is still buffered.
    std::uint64_t tell() const { return file_off_ - (end_ - pos_); }

    // A file that can be read at any offset is read at file_off_ (positioned reads), so that moving
    // costs no system call: a frame read from the mapping moves once a frame.
    void seek(std::uint64_t offset) {
        if (!positioned_ || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw TrajError::io_errno(errno);
        }
        file_off_ = offset;
        pos_ = end_ = 0;
    }

    std::uint64_t size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw TrajError::io_errno(errno);
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Bytes between the read position and the end of the file (0 when past it).
    std::uint64_t remaining() const {
        const std::uint64_t total = size();
        const std::uint64_t at = tell();
        return total > at ? total - at : 0;
    }

private:
    std::size_t raw_read(char* dst, std::size_t n) {
        for (;;) {
            const ssize_t r = positioned_ ? ::pread(fd_, dst, n, static_cast<off_t>(file_off_)) : ::read(fd_, dst, n);
            if (r >= 0) {
                file_off_ += static_cast<std::uint64_t>(r);
                return static_cast<std::size_t>(r);
            }
            if (errno != EINTR) throw TrajError::io_errno(errno);
        }
    }

    int fd_ = -1;
    bool positioned_ = false;  // read at file_off_ rather than at the descriptor's own offset
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t file_off_ = 0;  // file offset of the byte after the buffered ones
};

// A file written through a 1 MiB buffer; large writes go straight to the file.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path) : path_(path.string()) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw detail::file_error(errno, path_);
        buf_.reserve(kBufferSize);
    }
    ~OutputFile() {
        if (fd_ >= 0) {
            try {
                flush();
            } catch (...) {
            }
            ::close(fd_);
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* src, std::size_t n) {
        const char* p = static_cast<const char*>(src);
        if (buf_.size() + n <= kBufferSize) {
            buf_.insert(buf_.end(), p, p + n);
            return;
        }
        flush();
        if (n >= kBufferSize) {
            raw_write(p, n);
        } else {
            buf_.insert(buf_.end(), p, p + n);
        }
    }

    void flush() {
        if (buf_.empty()) return;
        // The buffer is emptied first, so a failed write is reported once and not retried on drop.
        std::vector<char> pending;
        pending.swap(buf_);
        buf_.reserve(kBufferSize);
        raw_write(pending.data(), pending.size());
    }

    // Overwrites `n` bytes at `offset` of what has been written (the buffer is written out first).
    void patch(std::uint64_t offset, const void* src, std::size_t n) {
        flush();
        if (::pwrite(fd_, src, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
            throw TrajError::io_errno(errno);
    }

private:
    void raw_write(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw detail::file_error(errno, path_);  // a full disk, a limit on file size: named
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    std::string path_;
    int fd_ = -1;
    std::vector<char> buf_;
};

// Unit cell values in one of the two layouts as edges (scaled) and angles in degrees: an angle of
// magnitude at most 1 is its cosine (as NAMD and CHARMM c36 write them).
std::array<double, 6> cell_values(const double v[6], bool charmm, double scale) {
    double a, b, c, alpha, beta, gamma;
    if (charmm) {
        a = v[0], gamma = v[1], b = v[2], beta = v[3], alpha = v[4], c = v[5];
    } else {
        a = v[0], b = v[1], c = v[2], alpha = v[3], beta = v[4], gamma = v[5];
    }
    const auto degrees = [](double x) {
        return std::abs(x) <= 1.0 ? std::acos(std::clamp(x, -1.0, 1.0)) * quor_core::kRadToDeg<double> : x;
    };
    return {a * scale, b * scale, c * scale, degrees(alpha), degrees(beta), degrees(gamma)};
}

// The box of unit cell values in one of the two layouts, or none when they describe no box. The
// core's refusing rule, which notes nothing: a layout tried and refused is no cell read as none.
std::optional<FrameBox> box_from_values(const double v[6], bool charmm, double scale) {
    const auto [a, b, c, alpha, beta, gamma] = cell_values(v, charmm, scale);
    return quor_core::cell_from_parameters(a, b, c, alpha, beta, gamma).box;
}

// CHARMM c36 and later store the cell as the lower triangle of its symmetric shape matrix,
// (h11, h21, h22, h31, h32, h33), whose rows are the box vectors. The values are taken as such only
// when the matrix is positive definite, as every such cell is; otherwise there is no box.
std::optional<FrameBox> box_from_shape_matrix(const double v[6], double scale) {
    const double h11 = v[0] * scale, h21 = v[1] * scale, h22 = v[2] * scale;
    const double h31 = v[3] * scale, h32 = v[4] * scale, h33 = v[5] * scale;
    for (double x : {h11, h21, h22, h31, h32, h33})
        if (!std::isfinite(x)) return std::nullopt;
    const double minor2 = h11 * h22 - h21 * h21;
    const double det = h11 * (h22 * h33 - h32 * h32) - h21 * (h21 * h33 - h32 * h31) + h31 * (h21 * h32 - h22 * h31);
    if (!(h11 > 1e-6) || !(minor2 > 0.0) || !(det > 0.0)) return std::nullopt;
    quor_core::Mat3f m{};
    m[0] = {static_cast<float>(h11), static_cast<float>(h21), static_cast<float>(h31)};
    m[1] = {static_cast<float>(h21), static_cast<float>(h22), static_cast<float>(h32)};
    m[2] = {static_cast<float>(h31), static_cast<float>(h32), static_cast<float>(h33)};
    return FrameBox::triclinic(m);
}

// Whether a value in an angle position can be no angle: neither a cosine (magnitude at most 1) nor
// degrees up to 180.
bool not_an_angle(double x) { return x < -1.0 || x > 180.0; }

// One coordinate from its raw file word: byte-swapped and scaled as the file needs.
template <bool Swap, bool Scale>
inline float word_value(std::uint32_t w, float s) noexcept {
    if constexpr (Swap) w = __builtin_bswap32(w);
    float f = std::bit_cast<float>(w);
    if constexpr (Scale) f *= s;
    return f;
}

// A coordinate moved by axis k of `shift` in double and rounded back to float (with `Shift`), else
// as it is.
template <bool Shift>
inline float moved(float v, const double* shift, int k) noexcept {
    if constexpr (Shift) return static_cast<float>(static_cast<double>(v) + shift[k]);
    return v;
}

// Calls store(j, x*s, y*s, z*s) for every atom j from the three per-axis payloads (raw file words).
template <bool Swap, bool Scale, class Store>
void decode_frame(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, std::size_t n, float s,
                  Store&& store) {
    for (std::size_t j = 0; j < n; ++j) {
        store(j, word_value<Swap, Scale>(x[j], s), word_value<Swap, Scale>(y[j], s), word_value<Swap, Scale>(z[j], s));
    }
}

// Calls store(j, x*s, y*s, z*s) for the j-th of the n atoms `atoms` names, from the three per-axis
// payloads (raw file words).
template <bool Swap, bool Scale, class Store>
void decode_atoms(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, const std::size_t* atoms,
                  std::size_t n, float s, Store&& store) {
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t a = atoms[j];
        store(j, word_value<Swap, Scale>(x[a], s), word_value<Swap, Scale>(y[a], s), word_value<Swap, Scale>(z[a], s));
    }
}

#if defined(__SSE2__)
// Atoms [0, 4) of the three per-axis payloads, one register per axis, times `scale` when asked.
template <bool Scale>
inline void load_axes4(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, __m128 scale, __m128& a,
                       __m128& b, __m128& c) {
    a = _mm_loadu_ps(reinterpret_cast<const float*>(x));
    b = _mm_loadu_ps(reinterpret_cast<const float*>(y));
    c = _mm_loadu_ps(reinterpret_cast<const float*>(z));
    if constexpr (Scale) {
        a = _mm_mul_ps(a, scale);
        b = _mm_mul_ps(b, scale);
        c = _mm_mul_ps(c, scale);
    }
}
#endif

// Rows [x*s, y*s, z*s, 1] for atoms [0, n) from the three per-axis payloads, in the file's byte
// order. Four atoms at a time where SSE2 is there: one load per axis, one transpose, four stores.
template <bool Scale>
void rows_from_native_axes(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, std::size_t n,
                           float s, quor_core::Row4* rows) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(s);
    for (; j + 4 <= n; j += 4) {
        __m128 a, b, c;
        load_axes4<Scale>(x + j, y + j, z + j, scale, a, b, c);
        __m128 w = _mm_set1_ps(1.0f);
        _MM_TRANSPOSE4_PS(a, b, c, w);
        _mm_storeu_ps(rows[j].data(), a);
        _mm_storeu_ps(rows[j + 1].data(), b);
        _mm_storeu_ps(rows[j + 2].data(), c);
        _mm_storeu_ps(rows[j + 3].data(), w);
    }
#endif
    for (; j < n; ++j)
        rows[j] = {word_value<false, Scale>(x[j], s), word_value<false, Scale>(y[j], s), word_value<false, Scale>(z[j], s),
                   1.0f};
}

#if defined(__x86_64__) && defined(__GNUC__)
// The triplets of atoms [0, 8k) eight at a time: each axis permuted once so that every output
// vector is a blend of the three, x0 y0 z0 x1 y1 z1 x2 y2 | z2 x3 y3 z3 x4 y4 z4 x5 | y5 z5 x6 ...
// With `Stream`, the first few atoms go one by one until the output is 32-byte aligned, and the
// vectors are then stored past the caches (for a destination too large to stay there, whose lines
// need not be read before they are overwritten). Returns the atoms done.
// Eight floats moved by `shift` in double and rounded back, as float(double(v) + shift) each.
__attribute__((target("avx2"))) inline __m256 moved8(__m256 v, __m256d shift) {
    const __m128 lo = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), shift));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), shift));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

template <bool Scale, bool Stream, bool Shift>
__attribute__((target("avx2"))) std::size_t coords3_from_native_axes_avx2(const std::uint32_t* x, const std::uint32_t* y,
                                                                          const std::uint32_t* z, std::size_t n, float s,
                                                                          const double* shift, float* out) {
    std::size_t j = 0;
    if constexpr (Stream) {
        // Three floats an atom: some j < 8 puts out + 3 j on a 32-byte boundary (out is 4-byte aligned).
        for (; j < n && (reinterpret_cast<std::uintptr_t>(out + 3 * j) & 31) != 0; ++j) {
            out[3 * j] = moved<Shift>(word_value<false, Scale>(x[j], s), shift, 0);
            out[3 * j + 1] = moved<Shift>(word_value<false, Scale>(y[j], s), shift, 1);
            out[3 * j + 2] = moved<Shift>(word_value<false, Scale>(z[j], s), shift, 2);
        }
    }
    __m256d sx{}, sy{}, sz{};
    if constexpr (Shift) {
        sx = _mm256_set1_pd(shift[0]);
        sy = _mm256_set1_pd(shift[1]);
        sz = _mm256_set1_pd(shift[2]);
    }
    const __m256i px = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i py = _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2);
    const __m256i pz = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    const __m256 scale = _mm256_set1_ps(s);
    for (; j + 8 <= n; j += 8) {
        __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(x + j));
        __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(y + j));
        __m256 c = _mm256_loadu_ps(reinterpret_cast<const float*>(z + j));
        if constexpr (Scale) {
            a = _mm256_mul_ps(a, scale);
            b = _mm256_mul_ps(b, scale);
            c = _mm256_mul_ps(c, scale);
        }
        if constexpr (Shift) {
            a = moved8(a, sx);
            b = moved8(b, sy);
            c = moved8(c, sz);
        }
        a = _mm256_permutevar8x32_ps(a, px);  // x0 x3 x6 x1 x4 x7 x2 x5
        b = _mm256_permutevar8x32_ps(b, py);  // y5 y0 y3 y6 y1 y4 y7 y2
        c = _mm256_permutevar8x32_ps(c, pz);  // z2 z5 z0 z3 z6 z1 z4 z7
        float* o = out + 3 * j;
        const __m256 r0 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24);
        const __m256 r1 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49);
        const __m256 r2 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92);
        if constexpr (Stream) {
            _mm256_stream_ps(o, r0);
            _mm256_stream_ps(o + 8, r1);
            _mm256_stream_ps(o + 16, r2);
        } else {
            _mm256_storeu_ps(o, r0);
            _mm256_storeu_ps(o + 8, r1);
            _mm256_storeu_ps(o + 16, r2);
        }
    }
    if constexpr (Stream) _mm_sfence();  // the streamed stores are ordered before whatever follows
    return j;
}
#endif

#if defined(__SSE2__)
// Four floats moved by `shift` in double and rounded back, as float(double(v) + shift) each.
inline __m128 moved4(__m128 v, __m128d shift) {
    const __m128 lo = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(v), shift));
    const __m128 hi = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), shift));
    return _mm_movelh_ps(lo, hi);
}
#endif

// Triplets x*s, y*s, z*s for atoms [0, n) from the three per-axis payloads, in the file's byte
// order: eight atoms at a time where the processor has AVX2, then four at a time where SSE2 is
// there (one load per axis, three stores), then one by one. `Stream` asks for stores past the
// caches, which the AVX2 loop gives. With `Shift`, every value is moved by its axis of `shift`
// (see moved()).
template <bool Scale, bool Stream = false, bool Shift = false>
void coords3_from_native_axes(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, std::size_t n,
                              float s, float* out, const double* shift = nullptr) {
    std::size_t j = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (quor_core::have_avx2()) j = coords3_from_native_axes_avx2<Scale, Stream, Shift>(x, y, z, n, s, shift, out);
#endif
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(s);
    __m128d sx{}, sy{}, sz{};
    if constexpr (Shift) {
        sx = _mm_set1_pd(shift[0]);
        sy = _mm_set1_pd(shift[1]);
        sz = _mm_set1_pd(shift[2]);
    }
    for (; j + 4 <= n; j += 4) {
        __m128 a, b, c;
        load_axes4<Scale>(x + j, y + j, z + j, scale, a, b, c);
        if constexpr (Shift) {
            a = moved4(a, sx);
            b = moved4(b, sy);
            c = moved4(c, sz);
        }
        const __m128 xy_lo = _mm_unpacklo_ps(a, b);  // x0 y0 x1 y1
        const __m128 xy_hi = _mm_unpackhi_ps(a, b);  // x2 y2 x3 y3
        const __m128 z0x1 = _mm_shuffle_ps(c, xy_lo, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 y1z1 = _mm_shuffle_ps(xy_lo, c, _MM_SHUFFLE(1, 1, 3, 3));
        const __m128 z2x3 = _mm_shuffle_ps(c, xy_hi, _MM_SHUFFLE(2, 2, 2, 2));
        const __m128 y3z3 = _mm_shuffle_ps(xy_hi, c, _MM_SHUFFLE(3, 3, 3, 3));
        float* o = out + 3 * j;
        const __m128 r0 = _mm_shuffle_ps(xy_lo, z0x1, _MM_SHUFFLE(2, 0, 1, 0));
        const __m128 r1 = _mm_shuffle_ps(y1z1, xy_hi, _MM_SHUFFLE(1, 0, 2, 0));
        const __m128 r2 = _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0));
        _mm_storeu_ps(o, r0);
        _mm_storeu_ps(o + 4, r1);
        _mm_storeu_ps(o + 8, r2);
    }
#endif
    for (; j < n; ++j) {
        out[3 * j] = moved<Shift>(word_value<false, Scale>(x[j], s), shift, 0);
        out[3 * j + 1] = moved<Shift>(word_value<false, Scale>(y[j], s), shift, 1);
        out[3 * j + 2] = moved<Shift>(word_value<false, Scale>(z[j], s), shift, 2);
    }
}

// x, y, z triplets for atoms [0, n) from the three per-axis payloads as the file stores them (in
// either byte order), times `s`, and moved by `shift` where one is given; `stream` as for
// coords3_from_native_axes.
void coords3_from_axes(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, std::size_t n,
                       bool byte_swapped, float s, bool stream, float* out, const double* shift = nullptr) {
    const bool scale = s != 1.0f;
    if (byte_swapped) {
        const auto store = [out, shift](std::size_t j, float a, float b, float c) {
            out[3 * j] = shift ? moved<true>(a, shift, 0) : a;
            out[3 * j + 1] = shift ? moved<true>(b, shift, 1) : b;
            out[3 * j + 2] = shift ? moved<true>(c, shift, 2) : c;
        };
        scale ? decode_frame<true, true>(x, y, z, n, s, store) : decode_frame<true, false>(x, y, z, n, s, store);
    } else if (shift) {
        if (stream) {
            scale ? coords3_from_native_axes<true, true, true>(x, y, z, n, s, out, shift)
                  : coords3_from_native_axes<false, true, true>(x, y, z, n, s, out, shift);
        } else {
            scale ? coords3_from_native_axes<true, false, true>(x, y, z, n, s, out, shift)
                  : coords3_from_native_axes<false, false, true>(x, y, z, n, s, out, shift);
        }
    } else if (stream) {
        scale ? coords3_from_native_axes<true, true>(x, y, z, n, s, out)
              : coords3_from_native_axes<false, true>(x, y, z, n, s, out);
    } else {
        scale ? coords3_from_native_axes<true>(x, y, z, n, s, out) : coords3_from_native_axes<false>(x, y, z, n, s, out);
    }
}

// Atoms per block of the direct decode: the three per-axis blocks (192 KiB) stay in the core's
// cache from their read to their interleaving.
constexpr std::size_t kPlaneBlock = 16384;

// Atoms from which a frame is decoded straight from the file's mapping rather than read through the
// buffer (which takes many small frames a read). Measured on 100-200 frames cut from the solvated
// systems, read whole and centred, from disk and freshly written: the same at 10,240 atoms, the
// mapping 10-25% faster at 12,288 and 14,336, up to 15% slower at 6,144 and 8,192, and 1.5x the
// buffer's time at 3,341 (each frame costs the mapping two system calls, where the buffer takes a
// read every few frames).
constexpr std::size_t kMappedAtoms = 12288;

// Flat reads that write at least this much in one call store past the caches into memory that is
// already in place (see read_chunk_into_coords3). Measured on 1.2 MB frames into a reused buffer:
// the same speed either way up to 4 frames, streaming stores faster from 8 frames on.
constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;

// Whether a flat read's frames are stored past the caches. A call that writes more than the caches
// hold stores past them into memory that is in place (a reused array), where ordinary stores would
// first read every line they overwrite. Memory not in place yet (a fresh array) is zeroed by the
// kernel at its first touch, through the cache, and ordinary stores are then the faster. Whether
// the call's room is in place is asked once for all of it, and frame by frame where some is not.
class StreamChoice {
public:
    StreamChoice(std::span<float> out, std::size_t stride, std::size_t max_frames)
        : frame_bytes_(stride * sizeof(float)) {
        const std::size_t room = std::min(out.size() / stride, max_frames) * frame_bytes_;
        large_ = room >= kStreamingBytes;
        in_place_ = large_ && detail::pages_resident(out.data(), room);
    }
    // For the frame written at `dst`.
    bool operator()(const float* dst) const {
        return large_ && (in_place_ || detail::pages_resident(dst, frame_bytes_));
    }

private:
    std::size_t frame_bytes_;
    bool large_ = false;
    bool in_place_ = false;
};

// Atoms from which a selected read takes the selection's atoms alone from each frame (through the
// file's mapping) rather than the whole frame through the read buffer. Each frame read so costs a
// few system calls, which a copy of a smaller frame costs less than: measured with 2-4 stretches of
// residues selected, the mapping took 1.5x the buffer's time at 3,341 atoms, 1.1-1.35x at 5,000,
// 0.8-0.95x at 6,000 to 7,000, 0.65-0.8x at 8,000 and 0.5x at 12,000.
constexpr std::size_t kSelectedAloneAtoms = 6144;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct DcdReader::State {
    explicit State(const std::filesystem::path& path) : file(path), path(path.string()) {}

    InputFile file;
    std::string path;  // named by the reader's errors
    std::size_t n_atoms = 0;
    std::optional<std::size_t> n_frames;
    std::size_t marker_width = 4;
    bool byte_swapped = false;
    bool charmm_cell_layout = false;
    bool shape_matrix_cells = false;  // CHARMM c36 or later: cells that no layout reads are shape matrices
    bool header_says_cells = false;
    quor_core::CellsReadAsNone cells_read_as_none;  // the reads' cells read as no cell, until taken
    std::uint64_t first_frame_offset = 0;
    float length_scale = 1.0f;
    // One frame as it follows the x record's opening marker: x payload, closing marker, then the y
    // and z records with their markers. Sized at the first frame, within what the file holds.
    std::vector<std::uint32_t> frame;
    std::vector<std::uint32_t> planes;  // one block of each axis for the direct decode
    std::vector<quor_core::Row4> gathered;  // the rows a frame's shift is taken from
    std::exception_ptr shift_error;  // what the last shifted read's shift threw
    detail::MappedWindow window{file.fd()};  // the file mapped, for the direct decode of large frames
    std::array<unsigned char, 4 * 8 + kCellRecord64> next_head{};  // a frame's head, copied from the window
    detail::SelectionCache selection;
    // The frames of a CHARMM file with fixed atoms or of 4D dynamics, whose frames are not all
    // alike: read whole when it is opened and handed out from memory.
    struct Stored {
        std::vector<quor_core::Row3> coords;  // frames of n_atoms rows back to back
        std::vector<FrameBox> boxes;
        std::size_t cursor = 0;
    };
    std::optional<Stored> stored;

    // One coordinate record of `count` atoms into axis `axis` of `rows`, row free[j] for atom j
    // when `free` is given.
    void read_axis(std::size_t count, int axis, const std::vector<std::uint32_t>* free, std::vector<quor_core::Row3>& rows) {
        std::uint64_t marker;
        read_marker_or_eof(marker);
        if (marker != 4 * static_cast<std::uint64_t>(count)) throw TrajError::parse("unexpected DCD coordinate record length");
        planes.resize(count);
        file.read_exact(planes.data(), 4 * count);
        std::uint64_t closing;
        read_marker_or_eof(closing);
        if (closing != marker) throw TrajError::parse("float record length mismatch");
        for (std::size_t j = 0; j < count; ++j) rows[free ? (*free)[j] : j][axis] = value(planes.data(), j);
    }

    // Reads every frame of a CHARMM file with `fixed` fixed atoms (their indices follow the atom
    // count: the free atoms' record; the first frame holds every atom, later frames the free ones
    // alone) or of 4D dynamics (a fourth coordinate record ends every frame).
    void read_charmm_frames(std::int32_t fixed, bool four_dimensional) {
        std::vector<std::uint32_t> free;
        if (fixed > 0) {
            if (static_cast<std::size_t>(fixed) >= n_atoms)
                throw TrajError::parse("a CHARMM DCD of " + std::to_string(n_atoms) + " atoms with " +
                                       std::to_string(fixed) + " fixed atoms");
            const std::size_t n_free = n_atoms - static_cast<std::size_t>(fixed);
            std::uint64_t marker;
            read_marker_or_eof(marker);
            if (marker != 4 * static_cast<std::uint64_t>(n_free)) throw TrajError::parse("unexpected free atom record length");
            check_fits(marker, "free atom record");
            free.resize(n_free);
            file.read_exact(free.data(), 4 * n_free);
            for (std::uint32_t& k : free) {
                if (byte_swapped) k = __builtin_bswap32(k);
                if (k < 1 || k > n_atoms) throw TrajError::parse("free atom index " + std::to_string(k) + " out of range");
                --k;
            }
            std::uint64_t closing;
            read_marker_or_eof(closing);
            if (closing != marker) throw TrajError::parse("free atom record length mismatch");
        }
        Stored out;
        std::vector<quor_core::Row3> rows;
        for (std::size_t k = 0;; ++k) {
            std::uint64_t marker;
            if (!read_marker(marker)) break;
            if (k == 0) {
                // The first frame holds every atom: the header's count is taken only when the rest of
                // the file holds its three coordinate records.
                check_fits(3 * (coord_record() + 2 * marker_width) - marker_width, "first frame");
                rows.resize(n_atoms);
            }
            FrameBox box = FrameBox::none();
            if (header_says_cells) {
                if (marker != kCellRecord32 && marker != kCellRecord64) throw TrajError::parse("unexpected DCD cell record length");
                if (auto b = read_unitcell(marker)) box = *b;
            } else {
                file.seek(file.tell() - marker_width);
            }
            const bool all = k == 0 || free.empty();
            for (int axis = 0; axis < 3; ++axis) read_axis(all ? n_atoms : free.size(), axis, all ? nullptr : &free, rows);
            if (four_dimensional) {
                read_marker_or_eof(marker);
                if (marker != 4 * static_cast<std::uint64_t>(all ? n_atoms : free.size()))
                    throw TrajError::parse("unexpected DCD fourth coordinate record length");
                pass_over(marker);
            }
            out.coords.insert(out.coords.end(), rows.begin(), rows.end());
            out.boxes.push_back(box);
        }
        n_frames = out.boxes.size();
        stored = std::move(out);
    }

    // Stored frames as x, y, z triplets into `out`, of the atoms `sel` names (every atom when null).
    std::size_t copy_stored_flat(std::size_t max_frames, const std::vector<std::size_t>* sel, std::span<float> out) {
        Stored& st = *stored;
        const std::size_t width = sel ? sel->size() : n_atoms;
        const quor_core::Row3* frame_rows = nullptr;
        return detail::read_flat_chunk(
            out, 3 * width, max_frames,
            [&] {
                if (st.cursor >= st.boxes.size()) return false;
                frame_rows = st.coords.data() + st.cursor++ * n_atoms;
                return true;
            },
            [&](float* dst) {
                for (std::size_t j = 0; j < width; ++j) {
                    const quor_core::Row3& r = frame_rows[sel ? (*sel)[j] : j];
                    dst[3 * j] = r[0], dst[3 * j + 1] = r[1], dst[3 * j + 2] = r[2];
                }
            });
    }

    // Reads one record marker. Returns false when the file ends before or inside it.
    bool read_marker(std::uint64_t& value) {
        unsigned char raw[8];
        if (file.read(raw, marker_width) != marker_width) return false;
        value = decode_marker(raw);
        return true;
    }

    void read_marker_or_eof(std::uint64_t& value) {
        if (!read_marker(value)) throw unexpected_eof();
    }

    std::uint64_t decode_marker(const void* raw) const {
        if (marker_width == 8) {
            std::uint64_t v;
            std::memcpy(&v, raw, 8);
            return byte_swapped ? __builtin_bswap64(v) : v;
        }
        std::uint32_t v;
        std::memcpy(&v, raw, 4);
        return byte_swapped ? __builtin_bswap32(v) : v;
    }

    // Passes over a payload and checks its closing marker.
    void pass_over(std::uint64_t length) {
        file.skip(length);
        std::uint64_t closing;
        read_marker_or_eof(closing);
        if (closing != length) throw TrajError::parse("record length mismatch");
    }

    std::uint64_t coord_record() const { return 4 * static_cast<std::uint64_t>(n_atoms); }

    // Refuses a record of `length` bytes (the header's counts make it) that the rest of the file
    // cannot hold, before anything is sized by it.
    void check_fits(std::uint64_t length, const char* what) const {
        if (length > file.remaining())
            throw TrajError::parse("DCD " + std::string(what) + " of " + std::to_string(length) + " bytes for the header's " +
                                   std::to_string(n_atoms) + " atoms runs past the end of the file (" +
                                   std::to_string(file.remaining()) + " bytes left)");
    }

    bool is_cell_record(std::uint64_t marker) const {
        if (marker != kCellRecord32 && marker != kCellRecord64) return false;
        // With 6 or 12 atoms a cell record is as long as a coordinate record; the header's cell flag
        // then tells them apart.
        return marker != coord_record() || header_says_cells;
    }

    std::optional<FrameBox> read_unitcell(std::uint64_t length) {
        double values[6];
        if (length == kCellRecord32) {
            float raw[6];
            file.read_exact(raw, sizeof raw);
            for (int i = 0; i < 6; ++i) values[i] = byte_swapped ? byteswap_value(raw[i]) : raw[i];
        } else {
            file.read_exact(values, sizeof values);
            if (byte_swapped)
                for (double& v : values) v = byteswap_value(v);
        }
        std::uint64_t closing;
        read_marker_or_eof(closing);
        if (closing != length) throw TrajError::parse("unitcell record length mismatch");
        return box_from_cell(values);
    }

    std::optional<FrameBox> box_from_cell(const double values[6]) {
        const double s = length_scale;
        // In the CHARMM layout, positions 2, 4 and 5 hold angles; a value there that no angle can
        // have marks a shape matrix.
        if (charmm_cell_layout && (not_an_angle(values[1]) || not_an_angle(values[3]) || not_an_angle(values[4]))) {
            if (auto box = box_from_shape_matrix(values, s)) return box;
        }
        if (auto box = box_from_values(values, charmm_cell_layout, s)) return box;
        if (auto box = box_from_values(values, !charmm_cell_layout, s)) return box;
        if (shape_matrix_cells) return box_from_shape_matrix(values, s);
        // No layout makes a cell of them: no cell, noted as the file's layout reads them.
        const auto [a, b, c, alpha, beta, gamma] = cell_values(values, charmm_cell_layout, s);
        return quor_core::cell_read_from_parameters(a, b, c, alpha, beta, gamma, cells_read_as_none);
    }

    // The frame count the file's size allows: frames are all alike, a unit cell (when the first frame
    // has one) and three coordinate records. Leaves the reader at the first frame.
    std::size_t frames_in_file() {
        std::uint64_t marker = 0;
        std::uint64_t frame_bytes = 3 * (coord_record() + 2 * marker_width);
        if (read_marker(marker) && is_cell_record(marker)) frame_bytes += marker + 2 * marker_width;
        file.seek(first_frame_offset);
        const std::uint64_t rest = file.size() > first_frame_offset ? file.size() - first_frame_offset : 0;
        return static_cast<std::size_t>(rest / frame_bytes);
    }

    // Reads the next frame's coordinates into `frame`. Returns false at the end of the trajectory.
    // When `box` is given, a unit cell is decoded into it (none when the frame has none).
    bool read_frame(FrameBox* box) {
        if (!read_frame_head(box, !frame.empty())) return false;
        read_coordinates();
        return true;
    }

    // Reads a frame up to the x record's opening marker. Returns false at the end of the trajectory.
    // With `head_only`, the cell and the first marker are buffered alone, so that the coordinates
    // that follow are read once rather than through the buffer.
    bool read_frame_head(FrameBox* box, bool head_only) {
        if (box) *box = FrameBox::none();
        if (head_only) file.buffer_at_most(4 * marker_width + kCellRecord64);
        std::uint64_t marker;
        if (!read_marker(marker)) return false;
        if (is_cell_record(marker)) {
            if (box) {
                if (auto b = read_unitcell(marker)) *box = *b;
            } else {
                pass_over(marker);
            }
            if (!read_marker(marker)) return false;
        }
        if (marker != coord_record()) throw TrajError::parse("unexpected DCD coordinate record length");
        return true;
    }

    // Word offsets of the three payloads in `frame`.
    std::size_t words_per_marker() const { return marker_width / 4; }
    std::size_t y_offset() const { return n_atoms + 2 * words_per_marker(); }
    std::size_t z_offset() const { return 2 * n_atoms + 4 * words_per_marker(); }

    // Reads the rest of a frame after the x record's opening marker, in the read buffer when it
    // holds the frame whole, else with one large read into `frame`, then checks its markers in file
    // order.
    void read_coordinates() {
        const std::size_t m = marker_width;
        const std::uint64_t payload = coord_record();
        const std::uint64_t need = 3 * payload + 5 * m;
        // A frame the read buffer holds whole is decoded where the file's bytes landed.
        if (need <= kReadBufferSize) {
            const char* view = file.contiguous(static_cast<std::size_t>(need));
            if (view != nullptr && reinterpret_cast<std::uintptr_t>(view) % alignof(std::uint32_t) == 0) {
                file.consume(static_cast<std::size_t>(need));
                check_markers(view, static_cast<std::size_t>(need));
                set_words(reinterpret_cast<const std::uint32_t*>(view));
                return;
            }
        }
        if (frame.size() * 4 < need) {
            // Never allocate more than the file can still deliver.
            const std::uint64_t bytes = std::min<std::uint64_t>(need, file.remaining());
            if (bytes > frame.size() * 4) frame.resize(static_cast<std::size_t>((bytes + 3) / 4));
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(need, frame.size() * 4));
        const std::size_t got = file.read(frame.data(), want);
        check_markers(reinterpret_cast<const char*>(frame.data()), got);
        set_words(frame.data());
    }

    // Checks the markers of the `got` bytes of a frame after its x record's opening marker, in file
    // order: an unexpected end of file where they stop short.
    void check_markers(const char* bytes, std::size_t got) const {
        const std::size_t m = marker_width;
        const std::uint64_t payload = coord_record();
        std::size_t at = 0;
        const auto marker_at = [&](std::size_t offset) {
            if (got < offset + m) throw unexpected_eof();
            return decode_marker(bytes + offset);
        };
        for (int axis = 0; axis < 3; ++axis) {
            if (axis > 0) {
                if (marker_at(at) != payload) throw TrajError::parse("unexpected float record length");
                at += m;
            }
            if (got < at + payload) throw unexpected_eof();
            at += static_cast<std::size_t>(payload);
            if (marker_at(at) != payload) throw TrajError::parse("float record length mismatch");
            at += m;
        }
    }

    // The rest of a frame after the x record's opening marker, decoded as x, y, z triplets straight
    // into `out`, through the file's mapping where it can be mapped, else through positioned reads of
    // a block of atoms per axis at a time. The markers are checked first, in file order and with the
    // errors of read_coordinates; nothing is written to `out` for a frame that the file does not hold
    // whole or whose markers are wrong. `stream` asks for stores past the caches.
    void read_coordinates_into(float* out, bool stream) {
        const std::uint64_t base = file.tell();
        if (read_mapped_coordinates_into(base, out, stream)) return;
        read_coordinates_at(base, out, stream);
    }

    // The `need` bytes of the frame at `base` in the mapped file, word-aligned; null where the file
    // does not hold them or they cannot be mapped. `left`: the file's bytes from `base` on.
    const unsigned char* mapped_frame(std::uint64_t base, std::uint64_t need, std::uint64_t& left) {
        left = file.remaining();
        if (left < need) return nullptr;
        const unsigned char* p = window.view(base, need);
        if (p == nullptr || reinterpret_cast<std::uintptr_t>(p) % alignof(std::uint32_t) != 0) return nullptr;
        return p;
    }

    // The frame at `base` (after the x record's opening marker) from the mapped file, every marker
    // read before anything is written, the reader left at the next frame. False when the frame has
    // to go through positioned reads, which then give the error: the file does not hold the frame
    // (now: a window mapped earlier may reach past a file cut short since) or cannot be mapped, a
    // marker is wrong, or the file lost pages under the mapping while they were read.
    bool read_mapped_coordinates_into(std::uint64_t base, float* out, bool stream) {
        return on_mapped_frame(base, [&](const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z) {
            coords3_from_axes(x, y, z, n_atoms, byte_swapped, length_scale, stream, out);
        });
    }

    // The frame at `base` from the mapped file, its x, y and z records handed to `body` under the
    // fault guard once its five markers read right (`body`: plain loads and stores, nothing that
    // throws or owns memory); then the reader is left at the next frame, whose head (its cell and
    // first marker) the same run copies from the window where it holds them, so that the next
    // frame's head is read without a system call. False as for read_mapped_coordinates_into, the
    // read position left at `base`.
    template <class Body>
    bool on_mapped_frame(std::uint64_t base, const Body& body) {
        const std::uint64_t need = 3 * coord_record() + 5 * marker_width;
        std::uint64_t left = 0;
        const unsigned char* p = mapped_frame(base, need, left);
        if (p == nullptr) return false;
        struct Call {
            const State* state;
            const unsigned char* frame;
            const Body* body;
            const unsigned char* next;  // the next frame's head in the window, or null
            std::size_t next_bytes;
            unsigned char* head;
            bool done;
        } call{this, p, &body, nullptr, 0, next_head.data(), false};
        if (left - need >= next_head.size() && window.mapped_after(base + need) >= next_head.size()) {
            call.next = p + need;
            call.next_bytes = next_head.size();
        }
        const auto run = [](void* ctx) {
            Call& c = *static_cast<Call*>(ctx);
            const State& st = *c.state;
            const std::size_t m = st.marker_width;
            const std::size_t payload = static_cast<std::size_t>(st.coord_record());
            for (std::size_t at : {payload, payload + m, 2 * payload + 2 * m, 2 * payload + 3 * m, 3 * payload + 4 * m})
                if (st.decode_marker(c.frame + at) != payload) return;
            (*c.body)(reinterpret_cast<const std::uint32_t*>(c.frame),
                      reinterpret_cast<const std::uint32_t*>(c.frame + payload + 2 * m),
                      reinterpret_cast<const std::uint32_t*>(c.frame + 2 * payload + 4 * m));
            if (c.next != nullptr) std::memcpy(c.head, c.next, c.next_bytes);
            c.done = true;
        };
        switch (detail::run_guarded(p, p + need + call.next_bytes, run, &call)) {
            case detail::GuardedRun::Done:
                if (!call.done) return false;
                file.seek(base + need);
                file.hold(next_head.data(), call.next_bytes);
                return true;
            case detail::GuardedRun::Fault:
#if defined(__SSE2__)
                _mm_sfence();  // streamed stores the fault cut short are ordered before the reads that follow
#endif
                window.release();
                return false;
            case detail::GuardedRun::Busy:
                break;
        }
        return false;
    }

    // The frame whose payloads lie at x, y, z, moved by its shift into `out`: the listed atoms' rows
    // gathered as read_chunk decodes them, the shift taken from them, then every atom written. It
    // runs under the mapping's fault guard, which nothing may leave by an exception: a shift that
    // fails is kept in shift_error, for the caller to throw as it stands, and nothing is written.
    void write_shifted(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z, const FrameShift& shift,
                       const FrameBox& box, bool stream, float* out) noexcept {
        quor_core::Row4* rows = gathered.data();
        for (std::size_t k = 0; k < shift.atoms.size(); ++k) {
            const std::uint32_t a = shift.atoms[k];
            rows[k] = {value(x, a), value(y, a), value(z, a), 1.0f};
        }
        std::array<double, 3> by;
        try {
            by = shift.of(std::span<const quor_core::Row4>(rows, shift.atoms.size()), box);
        } catch (...) {
            shift_error = std::current_exception();
            return;
        }
        coords3_from_axes(x, y, z, n_atoms, byte_swapped, length_scale, stream, out, by.data());
    }

    // The rest of the frame after the x record's opening marker, moved by its shift into `out`: from
    // the file's mapping, else read whole through the buffer (with read_coordinates's errors).
    void read_shifted_into(const FrameShift& shift, const FrameBox& box, bool stream, float* out) {
        const std::uint64_t base = file.tell();
        const bool mapped =
            on_mapped_frame(base, [&](const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z) {
                write_shifted(x, y, z, shift, box, stream, out);
            });
        if (mapped) return;
        read_coordinates();
        write_shifted(x_words(), y_words(), z_words(), shift, box, stream, out);
    }

    // Checks the markers of the frame at `base` (after the x record's opening marker) through
    // positioned reads, in file order and with the errors of read_coordinates; the read position is
    // left past what the file holds of the frame when one is wrong or missing.
    void check_markers_at(std::uint64_t base) {
        const std::size_t m = marker_width;
        const std::uint64_t payload = coord_record();
        const std::uint64_t need = 3 * payload + 5 * m;
        const std::uint64_t got = std::min(need, file.remaining());
        unsigned char raw[16];
        std::uint64_t at = 0;
        const auto marker_at = [&](std::uint64_t offset) {
            if (got < offset + m) {
                file.seek(base + got);
                throw unexpected_eof();
            }
            file.read_exact_at(raw, m, base + offset);
            return decode_marker(raw);
        };
        for (int axis = 0; axis < 3; ++axis) {
            if (axis > 0) {
                if (marker_at(at) != payload) {
                    file.seek(base + got);
                    throw TrajError::parse("unexpected float record length");
                }
                at += m;
            }
            at += payload;
            if (marker_at(at) != payload) {
                file.seek(base + got);
                throw TrajError::parse("float record length mismatch");
            }
            at += m;
        }
    }

    // The frame at `base` through positioned reads, a block of atoms per axis at a time.
    void read_coordinates_at(std::uint64_t base, float* out, bool stream) {
        const std::size_t m = marker_width;
        const std::uint64_t payload = coord_record();
        const std::uint64_t need = 3 * payload + 5 * m;
        check_markers_at(base);
        const std::size_t n = n_atoms;
        const std::size_t block = std::min(n, kPlaneBlock);
        if (planes.size() < 3 * block) planes.resize(3 * block);
        std::uint32_t* px = planes.data();
        std::uint32_t* py = px + block;
        std::uint32_t* pz = py + block;
        const std::uint64_t y_at = base + payload + 2 * m;
        const std::uint64_t z_at = base + 2 * payload + 4 * m;
        for (std::size_t j0 = 0; j0 < n; j0 += block) {
            const std::size_t count = std::min(block, n - j0);
            file.read_exact_at(px, 4 * count, base + 4 * j0);
            file.read_exact_at(py, 4 * count, y_at + 4 * j0);
            file.read_exact_at(pz, 4 * count, z_at + 4 * j0);
            coords3_from_axes(px, py, pz, count, byte_swapped, length_scale, stream, out + 3 * j0);
        }
        file.seek(base + need);
    }

    // The atoms `sel` names (lying in [lo, hi]) of the frame after the x record's opening marker,
    // through put(j, x, y, z) for the j-th of them: from the file's mapping, where only their pages
    // are touched, else through positioned reads of the span [lo, hi] of each record. The markers
    // are checked first, as read_coordinates_into checks them. Leaves the reader at the next frame.
    // An empty `sel` reads the markers alone and passes over the coordinates.
    template <class Put>
    void read_selected_into(const std::vector<std::size_t>& sel, std::size_t lo, std::size_t hi, Put&& put) {
        const std::size_t m = marker_width;
        const std::uint64_t payload = coord_record();
        const std::uint64_t base = file.tell();
        const std::uint64_t need = 3 * payload + 5 * m;
        if (!read_mapped_selected(base, sel, put)) {
            check_markers_at(base);
            if (sel.empty()) {
                file.seek(base + need);
                return;
            }
            const std::size_t span = hi - lo + 1;
            if (planes.size() < 3 * span) planes.resize(3 * span);
            std::uint32_t* axes[3] = {planes.data(), planes.data() + span, planes.data() + 2 * span};
            for (int axis = 0; axis < 3; ++axis)
                file.read_exact_at(axes[axis], 4 * span, base + axis * (payload + 2 * m) + 4 * lo);
            for (std::size_t j = 0; j < sel.size(); ++j) {
                const std::size_t a = sel[j] - lo;
                put(j, value(axes[0], a), value(axes[1], a), value(axes[2], a));
            }
            file.seek(base + need);
        }
    }

    // The selected atoms of the frame at `base` from the mapped file, every marker read before
    // anything is put, the reader left at the next frame; false as for read_mapped_coordinates_into.
    template <class Put>
    bool read_mapped_selected(std::uint64_t base, const std::vector<std::size_t>& sel, Put& put) {
        return on_mapped_frame(base, [&](const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z) {
            decode_selected(x, y, z, sel, put);
        });
    }

    // Whether a selected read takes the atoms alone from each frame (read_selected_into) rather
    // than the whole frame: frames past the read buffer, of which the selection leaves some atoms,
    // and every frame of an empty selection (the cells and times alone).
    bool reads_selected_alone(const std::vector<std::size_t>& sel, std::size_t& lo, std::size_t& hi) const {
        if (sel.empty()) {
            lo = hi = 0;
            return true;
        }
        if (n_atoms < kSelectedAloneAtoms || sel.size() >= n_atoms) return false;
        const auto [mn, mx] = std::minmax_element(sel.begin(), sel.end());
        lo = *mn, hi = *mx;
        return true;
    }

    // The three payloads of the frame read last, where its bytes lie (the read buffer or `frame`):
    // valid until the next read.
    void set_words(const std::uint32_t* words) {
        xw = words;
        yw = words + y_offset();
        zw = words + z_offset();
    }
    const std::uint32_t* x_words() const { return xw; }
    const std::uint32_t* y_words() const { return yw; }
    const std::uint32_t* z_words() const { return zw; }
    const std::uint32_t *xw = nullptr, *yw = nullptr, *zw = nullptr;

    // The frame's coordinates through store(j, x, y, z), with the decoding picked once per frame.
    template <class Store>
    void decode(Store&& store) const {
        const std::size_t n = n_atoms;
        const float s = length_scale;
        const bool scale = s != 1.0f;
        if (byte_swapped) {
            scale ? decode_frame<true, true>(x_words(), y_words(), z_words(), n, s, store)
                  : decode_frame<true, false>(x_words(), y_words(), z_words(), n, s, store);
        } else {
            scale ? decode_frame<false, true>(x_words(), y_words(), z_words(), n, s, store)
                  : decode_frame<false, false>(x_words(), y_words(), z_words(), n, s, store);
        }
    }

    // The atoms `sel` names of the three payloads at x, y, z through store(j, x, y, z) for the j-th of
    // them, with the decoding picked once for them all.
    template <class Store>
    void decode_selected(const std::uint32_t* x, const std::uint32_t* y, const std::uint32_t* z,
                         const std::vector<std::size_t>& sel, Store&& store) const {
        const float s = length_scale;
        const bool scale = s != 1.0f;
        if (byte_swapped) {
            scale ? decode_atoms<true, true>(x, y, z, sel.data(), sel.size(), s, store)
                  : decode_atoms<true, false>(x, y, z, sel.data(), sel.size(), s, store);
        } else {
            scale ? decode_atoms<false, true>(x, y, z, sel.data(), sel.size(), s, store)
                  : decode_atoms<false, false>(x, y, z, sel.data(), sel.size(), s, store);
        }
    }

    // Rows [x, y, z, 1].
    void fill(quor_core::Row4* rows) const {
        if (!byte_swapped) {
            length_scale != 1.0f ? rows_from_native_axes<true>(x_words(), y_words(), z_words(), n_atoms, length_scale, rows)
                                 : rows_from_native_axes<false>(x_words(), y_words(), z_words(), n_atoms, 1.0f, rows);
            return;
        }
        decode([rows](std::size_t j, float x, float y, float z) { rows[j] = {x, y, z, 1.0f}; });
    }

    // x, y, z triplets.
    void fill_coords(float* out) const {
        if (!byte_swapped) {
            length_scale != 1.0f ? coords3_from_native_axes<true>(x_words(), y_words(), z_words(), n_atoms, length_scale, out)
                                 : coords3_from_native_axes<false>(x_words(), y_words(), z_words(), n_atoms, 1.0f, out);
            return;
        }
        decode([out](std::size_t j, float x, float y, float z) {
            out[3 * j] = x;
            out[3 * j + 1] = y;
            out[3 * j + 2] = z;
        });
    }

    float value(const std::uint32_t* axis, std::size_t j) const {
        std::uint32_t w = axis[j];
        if (byte_swapped) w = __builtin_bswap32(w);
        const float f = std::bit_cast<float>(w);
        return length_scale == 1.0f ? f : f * length_scale;
    }

    // Frames to reserve room for: no more than the rest of the file can hold, so that a corrupt atom
    // count never turns into a huge allocation. The builder grows past it if the file grows.
    std::size_t capacity(std::size_t max_frames) const {
        const std::uint64_t frame_bytes = 3 * (coord_record() + 2 * marker_width);
        return static_cast<std::size_t>(std::min<std::uint64_t>(max_frames, file.remaining() / frame_bytes));
    }

};

DcdReader::DcdReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
DcdReader::~DcdReader() = default;

std::unique_ptr<DcdReader> DcdReader::open(const std::filesystem::path& path, float length_scale) {
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    auto s = std::make_unique<State>(path);
    s->length_scale = length_scale;

    // Marker width and byte order from the header record's opening marker (84 or 164).
    const auto header_length = [](std::uint64_t v) { return v == 84 || v == 164; };
    unsigned char first[8];
    if (s->file.read(first, 8) != 8) throw unexpected_eof();
    std::uint64_t m64;
    std::memcpy(&m64, first, 8);
    std::uint64_t header_len = 0;
    if (header_length(m64)) {
        s->marker_width = 8;
        header_len = m64;
    } else if (header_length(__builtin_bswap64(m64))) {
        s->marker_width = 8;
        s->byte_swapped = true;
        header_len = __builtin_bswap64(m64);
    } else {
        s->file.seek(0);
        std::uint32_t m32;
        s->file.read_exact(&m32, 4);
        if (header_length(m32)) {
            header_len = m32;
        } else if (header_length(__builtin_bswap32(m32))) {
            s->byte_swapped = true;
            header_len = __builtin_bswap32(m32);
        } else {
            throw TrajError::unsupported("unsupported DCD record marker");
        }
    }

    unsigned char header[164];
    s->file.read_exact(header, static_cast<std::size_t>(header_len));
    std::uint64_t closing;
    s->read_marker_or_eof(closing);
    if (closing != header_len) throw TrajError::parse("DCD header record length mismatch");
    const auto header_int = [&](std::size_t offset) {
        std::int32_t v;
        std::memcpy(&v, header + offset, 4);
        return s->byte_swapped ? byteswap_value(v) : v;
    };
    if (std::memcmp(header, "CORD", 4) == 0) {
        const std::int32_t count = header_int(4);
        if (count > 0) s->n_frames = static_cast<std::size_t>(count);
    }
    s->header_says_cells = header_int(44) != 0;
    // CHARMM's fixed atoms (stored in the first frame only) and 4D dynamics (a fourth coordinate
    // record per frame) lay frames out otherwise: such a file is read whole when it is opened.
    const std::int32_t fixed_atoms = header_int(36);
    const bool four_dimensional = header_int(48) != 0;
    s->charmm_cell_layout = header_int(80) > 0;
    s->shape_matrix_cells = header_int(80) >= 36;

    std::uint64_t title_len;
    s->read_marker_or_eof(title_len);
    s->pass_over(title_len);

    std::uint64_t natoms_len;
    s->read_marker_or_eof(natoms_len);
    if (natoms_len != 4) throw TrajError::parse("unexpected natoms record length");
    std::int32_t natoms;
    s->file.read_exact(&natoms, 4);
    if (s->byte_swapped) natoms = byteswap_value(natoms);
    s->read_marker_or_eof(closing);
    if (closing != 4) throw TrajError::parse("natoms record length mismatch");
    if (natoms < 1) throw TrajError::parse("invalid natoms");
    if (fixed_atoms < 0) throw TrajError::parse("invalid fixed atom count " + std::to_string(fixed_atoms));
    s->n_atoms = static_cast<std::size_t>(natoms);
    if (fixed_atoms != 0 || four_dimensional) {
        s->read_charmm_frames(fixed_atoms, four_dimensional);
        return std::unique_ptr<DcdReader>(new DcdReader(std::move(s)));
    }
    s->first_frame_offset = s->file.tell();
    // Writers that stop early leave the header's count standing (CHARMM announces the frames it
    // meant to write); the file's size tells how many it holds.
    if (s->n_frames) s->n_frames = s->frames_in_file();
    return std::unique_ptr<DcdReader>(new DcdReader(std::move(s)));
    });
}

std::size_t DcdReader::n_atoms() const { return state_->n_atoms; }

std::optional<std::size_t> DcdReader::n_frames_hint() const { return state_->n_frames; }

std::size_t DcdReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path, [&]() -> std::size_t {
    State& s = *state_;
    if (auto& st = s.stored)
        return text::copy_stored_frames(st->coords, s.n_atoms, st->boxes.size(), st->boxes, nullptr, max_frames,
                                        st->cursor, out);
    return detail::read_rows_chunk(
        out, s.n_atoms, s.capacity(max_frames), max_frames,
        [&](detail::FrameHead& head) { return s.read_frame(out.include_box ? &head.box : nullptr); },
        [&](std::span<quor_core::Row4> rows) { s.fill(rows.data()); });
    });
}

std::size_t DcdReader::skip_frames(std::size_t n) {
    // Errors name the file.
    return detail::naming_errors(state_->path, [&]() -> std::size_t {
    State& s = *state_;
    if (auto& st = s.stored) {
        const std::size_t skipped = std::min(n, st->boxes.size() - st->cursor);
        st->cursor += skipped;
        return skipped;
    }
    const std::uint64_t payload = s.coord_record();
    std::size_t skipped = 0;
    while (skipped < n) {
        std::uint64_t marker;
        if (!s.read_marker(marker)) break;
        if (s.is_cell_record(marker)) {
            s.pass_over(marker);
            if (!s.read_marker(marker)) break;
        }
        for (int axis = 0; axis < 3; ++axis) {
            if (axis > 0) s.read_marker_or_eof(marker);
            if (marker != payload) throw TrajError::parse("unexpected DCD coordinate record length");
            s.pass_over(marker);
        }
        ++skipped;
    }
    return skipped;
    });
}

std::size_t DcdReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                           FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path, [&]() -> std::size_t {
    State& s = *state_;
    const std::vector<std::size_t>& sel = s.selection.indices(indices, s.n_atoms);
    if (auto& st = s.stored)
        return text::copy_stored_frames(st->coords, s.n_atoms, st->boxes.size(), st->boxes, &sel, max_frames,
                                        st->cursor, out);
    std::size_t lo = 0, hi = 0;
    if (s.reads_selected_alone(sel, lo, hi))
        return detail::read_rows_chunk(
            out, sel.size(), s.capacity(max_frames), max_frames,
            [&](detail::FrameHead& head) { return s.read_frame_head(out.include_box ? &head.box : nullptr, true); },
            [&](std::span<quor_core::Row4> rows) {
                s.read_selected_into(sel, lo, hi, [&rows](std::size_t j, float x, float y, float z) {
                    rows[j] = {x, y, z, 1.0f};
                });
            });
    // Every atom in file order: the rows of the whole frame, decoded as read_chunk decodes them.
    bool every_atom = sel.size() == s.n_atoms;
    for (std::size_t j = 0; every_atom && j < sel.size(); ++j) every_atom = sel[j] == j;
    return detail::read_rows_chunk(
        out, sel.size(), s.capacity(max_frames), max_frames,
        [&](detail::FrameHead& head) { return s.read_frame(out.include_box ? &head.box : nullptr); },
        [&](std::span<quor_core::Row4> rows) {
            if (every_atom) {
                s.fill(rows.data());
                return;
            }
            quor_core::Row4* out = rows.data();
            s.decode_selected(s.x_words(), s.y_words(), s.z_words(), sel,
                              [out](std::size_t j, float x, float y, float z) { out[j] = {x, y, z, 1.0f}; });
        });
    });
}

std::size_t DcdReader::read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) {
    // Errors name the file.
    return detail::naming_errors(state_->path, [&]() -> std::size_t {
    State& s = *state_;
    const std::size_t stride = 3 * s.n_atoms;
    if (s.stored) return s.copy_stored_flat(max_frames, nullptr, out);
    // Frames of many atoms are decoded straight into `out`; small ones through the buffer, many
    // frames a read.
    const bool blocks = s.n_atoms >= kMappedAtoms;
    const StreamChoice stream(out, stride, max_frames);
    return detail::read_flat_chunk(
        out, stride, max_frames, [&] { return blocks ? s.read_frame_head(nullptr, true) : s.read_frame(nullptr); },
        [&](float* dst) {
            if (blocks)
                s.read_coordinates_into(dst, stream(dst));
            else
                s.fill_coords(dst);
        });
    });
}

std::optional<std::size_t> DcdReader::read_chunk_into_coords3_shifted(std::size_t max_frames, const FrameShift& shift,
                                                                      std::span<float> out) {
    // Errors of the file name it.
    const std::optional<std::size_t> got = detail::naming_errors(state_->path, [&]() -> std::optional<std::size_t> {
    State& s = *state_;
    if (s.stored) return std::nullopt;
    for (const std::uint32_t a : shift.atoms)
        if (a >= s.n_atoms) return std::nullopt;
    s.gathered.resize(shift.atoms.size());
    const std::size_t stride = 3 * s.n_atoms;
    // As the flat read: frames of many atoms from the mapping, stored past the caches into memory
    // in place when the call writes more than the caches hold; small ones through the buffer.
    const bool blocks = s.n_atoms >= kMappedAtoms;
    const StreamChoice stream(out, stride, max_frames);
    FrameBox box = FrameBox::none();
    s.shift_error = nullptr;
    return detail::read_flat_chunk(
        out, stride, max_frames,
        [&] { return !s.shift_error && (blocks ? s.read_frame_head(&box, true) : s.read_frame(&box)); },
        [&](float* dst) {
            if (blocks)
                s.read_shifted_into(shift, box, stream(dst), dst);
            else
                s.write_shifted(s.x_words(), s.y_words(), s.z_words(), shift, box, false, dst);
        });
    });
    // The shift's own error, as the transform gives it (not as the file's).
    if (state_->shift_error) std::rethrow_exception(std::exchange(state_->shift_error, nullptr));
    return got;
}

std::size_t DcdReader::read_chunk_into_coords3_selected(std::size_t max_frames,
                                                        std::span<const std::uint32_t> indices,
                                                        std::span<float> out) {
    // Errors name the file.
    return detail::naming_errors(state_->path, [&]() -> std::size_t {
    State& s = *state_;
    const std::vector<std::size_t>& sel = s.selection.indices(indices, s.n_atoms);
    if (s.stored) return s.copy_stored_flat(max_frames, &sel, out);
    std::size_t lo = 0, hi = 0;
    if (s.reads_selected_alone(sel, lo, hi))
        return detail::read_flat_chunk(
            out, 3 * sel.size(), max_frames, [&] { return s.read_frame_head(nullptr, true); },
            [&](float* dst) {
                s.read_selected_into(sel, lo, hi, [dst](std::size_t j, float x, float y, float z) {
                    dst[3 * j] = x, dst[3 * j + 1] = y, dst[3 * j + 2] = z;
                });
            });
    return detail::read_flat_chunk(
        out, 3 * sel.size(), max_frames, [&] { return s.read_frame(nullptr); },
        [&](float* dst) {
            s.decode_selected(s.x_words(), s.y_words(), s.z_words(), sel,
                              [dst](std::size_t j, float x, float y, float z) {
                                  dst[3 * j] = x, dst[3 * j + 1] = y, dst[3 * j + 2] = z;
                              });
        });
    });
}

void DcdReader::reset() {
    if (state_->stored) state_->stored->cursor = 0;
    else state_->file.seek(state_->first_frame_offset);
}

quor_core::CellsReadAsNone DcdReader::take_cells_read_as_none() {
    return std::exchange(state_->cells_read_as_none, {});
}

std::uint64_t DcdReader::position() const {
    return state_->stored ? state_->stored->cursor : state_->file.tell();
}

void DcdReader::seek_position(std::uint64_t position) {
    if (state_->stored) state_->stored->cursor = static_cast<std::size_t>(position);
    else state_->file.seek(position);
}

// ---------------------------------------------------------------------------------------------
// Writer

struct DcdWriter::State {
    explicit State(const std::filesystem::path& path) : file(path), name(path.string()) {}

    OutputFile file;
    std::string name;  // the file, as errors name it
    std::size_t n_atoms = 0;
    std::vector<float> axis;  // one axis of a frame, reused
    // The MD steps noted so far: the first, the interval between the first two, and whether every
    // later step kept that interval (the header can tell only evenly spaced steps).
    std::size_t steps_noted = 0, frames_written = 0;
    std::int64_t first_step = 0, last_step = 0, step_interval = 0;
    bool steps_even = true;
    // The frame times noted (ps), for the header's time step: the first, the last, and whether
    // each grew from the one before by the first interval.
    std::size_t times_noted = 0;
    double first_time = 0, last_time = 0, time_interval = 0;
    bool times_even = true;

    void write_record(const void* payload, std::uint64_t length) {
        if (length >= (std::uint64_t{1} << 32)) throw TrajError::invalid("DCD record payload too large");
        const std::uint32_t marker = to_le(static_cast<std::uint32_t>(length));
        file.write(&marker, 4);
        file.write(payload, static_cast<std::size_t>(length));
        file.write(&marker, 4);
    }

    template <class T>
    static T to_le(T v) {
        if constexpr (std::endian::native == std::endian::little) return v;
        return byteswap_value(v);
    }
};

DcdWriter::DcdWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
DcdWriter::~DcdWriter() = default;

std::unique_ptr<DcdWriter> DcdWriter::create(const std::filesystem::path& path, std::size_t n_atoms,
                                             std::size_t n_frames) {
    auto s = std::make_unique<State>(path);
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (n_frames > kMax) throw TrajError::invalid("too many frames for DCD header");

    std::int32_t header[21] = {};
    std::memcpy(&header[0], "CORD", 4);
    header[1] = State::to_le(static_cast<std::int32_t>(n_frames));
    // One step between saved frames: readers derive frame times by dividing by this interval.
    header[3] = State::to_le(std::int32_t{1});
    header[11] = State::to_le(std::int32_t{1});   // frames carry a unit cell
    header[20] = State::to_le(std::int32_t{24});  // format version
    s->write_record(header, sizeof header);

    char title[84];
    const std::int32_t one = State::to_le(std::int32_t{1});
    std::memcpy(title, &one, 4);
    std::memset(title + 4, ' ', 80);
    std::memcpy(title + 4, "VORN_MD_DCD", 11);
    s->write_record(title, sizeof title);

    if (n_atoms > kMax) throw TrajError::invalid("too many atoms for DCD header");
    const std::int32_t natoms = State::to_le(static_cast<std::int32_t>(n_atoms));
    s->write_record(&natoms, 4);
    s->n_atoms = n_atoms;
    return std::unique_ptr<DcdWriter>(new DcdWriter(std::move(s)));
}

void DcdWriter::write_frame(std::span<const quor_core::Row3> coords, const FrameBox& box) {
    State& s = *state_;
    const std::size_t n = s.n_atoms;
    detail::check_writer_atom_count("frame", coords.size(), n);
    if (4 * static_cast<std::uint64_t>(n) >= (std::uint64_t{1} << 32))
        throw TrajError::invalid("DCD record payload too large");

    // A cell of NaN or infinity is refused before any of the frame is written: the reader would take
    // it for a frame without a cell.
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        const double lengths[3] = {box.lengths[0], box.lengths[1], box.lengths[2]};
        detail::check_finite_cell(s.name, s.frames_written, "box", lengths);
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        double rows[9];
        for (int i = 0; i < 9; ++i) rows[i] = box.matrix[i / 3][i % 3];
        detail::check_finite_cell(s.name, s.frames_written, "box", rows);
    }

    // Unit cell in the CHARMM layout (A, cos gamma, B, cos beta, cos alpha, C), computed in 32-bit.
    const float cos90 = std::cos(90.0f * quor_core::kDegToRad<float>);
    float a = 0, b = 0, c = 0, cos_a = 0, cos_b = 0, cos_g = 0;
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        a = box.lengths[0], b = box.lengths[1], c = box.lengths[2];
        cos_a = cos_b = cos_g = cos90;
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        const auto cell = quor_core::cell_of_vectors(box.matrix);
        a = cell[0], b = cell[1], c = cell[2];
        cos_a = std::cos(cell[3] * quor_core::kDegToRad<float>);
        cos_b = std::cos(cell[4] * quor_core::kDegToRad<float>);
        cos_g = std::cos(cell[5] * quor_core::kDegToRad<float>);
    }
    // Vectors too long for their lengths in single precision (past 1.8e19 Å) leave none to write.
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(cos_a) ||
        !std::isfinite(cos_b) || !std::isfinite(cos_g))
        throw TrajError::invalid(s.name + ": frame " + std::to_string(s.frames_written) +
                                 ": the box vectors are too long for their lengths and angles in single precision");
    if (a <= 0.0f || b <= 0.0f || c <= 0.0f) a = b = c = cos_a = cos_b = cos_g = 0.0f;
    double cell[6] = {a, cos_g, b, cos_b, cos_a, c};
    for (double& v : cell) v = State::to_le(v);
    s.write_record(cell, sizeof cell);

    s.axis.resize(n);
    for (int k = 0; k < 3; ++k) {
        for (std::size_t j = 0; j < n; ++j) s.axis[j] = State::to_le(coords[j][k]);
        s.write_record(s.axis.data(), 4 * static_cast<std::uint64_t>(n));
    }
    ++s.frames_written;
}

void DcdWriter::write_frame(const WriterFrame& f) {
    if (f.dcd_noted_step) note_step(*f.dcd_noted_step);
    if (f.time) note_time(*f.time);
    write_frame(f.coords, f.box);
}

void DcdWriter::note_step(std::int64_t step) {
    State& s = *state_;
    if (s.steps_noted == 0) {
        s.first_step = step;
    } else if (s.steps_noted == 1) {
        s.step_interval = step - s.last_step;
    } else if (step - s.last_step != s.step_interval) {
        s.steps_even = false;
    }
    s.last_step = step;
    ++s.steps_noted;
}

namespace {

// How far two spacings of single-precision times may differ by the rounding of the three times
// they come from: each time is within half a unit of its last place, so the difference of two
// spacings within two units of the larger time's place (times near 2,000 ps, 0.2 ps apart, are
// even at 2.4e-4 ps).
double stored_time_slack(double t, double previous) {
    return 4.0 * std::numeric_limits<float>::epsilon() * std::max(std::abs(t), std::abs(previous));
}

}  // namespace

void DcdWriter::note_time(float time_ps) {
    State& s = *state_;
    const double t = time_ps;
    if (s.times_noted == 0) {
        s.first_time = t;
    } else if (s.times_noted == 1) {
        s.time_interval = t - s.last_time;
    } else if (std::abs((t - s.last_time) - s.time_interval) >
               std::max(1e-4 * std::max(1.0, std::abs(s.time_interval)), stored_time_slack(t, s.last_time))) {
        s.times_even = false;
    }
    s.last_time = t;
    ++s.times_noted;
}

namespace {

// CHARMM's time unit (AKMA) in picoseconds: the header's DELTA is written in it.
constexpr double kAkmaPs = 0.0488882129;

// The time of one MD step (ps): the time between the first and the last frame over the steps
// between them (or over the frames when no steps were noted), when that is a positive number.
std::optional<double> step_time(double first, double last, std::int64_t steps) {
    if (steps <= 0) return std::nullopt;
    const double per_step = (last - first) / static_cast<double>(steps);
    if (!(per_step > 0) || !std::isfinite(per_step)) return std::nullopt;
    return per_step;
}

}  // namespace

void DcdWriter::flush() {
    State& s = *state_;
    s.file.flush();
    // The header's start step and interval (ISTART, NSAVC), where the noted steps are evenly
    // spaced and fit; otherwise NSAVC stays 1 and ISTART 0 unless the frames' times give it (below).
    const std::int64_t interval = s.steps_noted == 1 ? 1 : s.step_interval;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const bool stepped = s.steps_noted > 0 && s.steps_noted == s.frames_written && s.steps_even && interval > 0 &&
                         interval <= kMax && s.first_step >= 0 && s.first_step <= kMax;
    if (stepped) {
        const std::int32_t values[2] = {State::to_le(static_cast<std::int32_t>(s.first_step)),
                                        State::to_le(static_cast<std::int32_t>(interval))};
        s.file.patch(12, values, sizeof values);  // after the record marker, "CORD" and the frame count
    }
    // The time of one step (DELTA), so that readers give each frame its time: MDAnalysis reads
    // frame k at (ISTART + k NSAVC) DELTA.
    if (s.times_noted != s.frames_written || !s.times_even || s.times_noted == 0) return;
    const std::int64_t start_step = stepped ? s.first_step : 0;
    std::optional<double> dt;
    if (s.times_noted == 1) {
        // One frame: its time over its step, or, at step 0, the time itself as one step's.
        if (s.first_time > 0 && std::isfinite(s.first_time))
            dt = s.first_time / static_cast<double>(std::max<std::int64_t>(start_step, 1));
        if (dt && start_step == 0) {
            const std::int32_t first = State::to_le(std::int32_t{1});
            s.file.patch(12, &first, sizeof first);
        }
    } else {
        const std::int64_t steps =
            stepped ? s.last_step - s.first_step : static_cast<std::int64_t>(s.frames_written - 1);
        dt = step_time(s.first_time, s.last_time, steps);
        // A first time that is not the start step's (frames without steps, whose start step is 0,
        // or a run whose times were shifted, as `gmx trjconv -t0` does) moves the start step to the
        // one the first time gives, when the frames keep their times so at the precision they were
        // stored in: a copy of frames at 2000.2, 2000.4, ... ps, or at 5000, 5100, ... ps from step
        // 0, reads so again. The steps then start elsewhere; the times are the run's.
        const double frame_time = s.time_interval;
        if (dt && std::abs(s.first_time - static_cast<double>(start_step) * *dt) > 1e-3 * std::abs(frame_time)) {
            const double start = std::round(s.first_time / *dt);
            if (start >= 1 && start <= static_cast<double>(kMax)) {
                const double spacing = s.first_time / start;
                if (std::abs(spacing - *dt) * static_cast<double>(std::max<std::int64_t>(1, steps)) <=
                    std::max(1e-4, stored_time_slack(s.first_time, s.last_time))) {
                    dt = spacing;
                    const std::int32_t first = State::to_le(static_cast<std::int32_t>(start));
                    s.file.patch(12, &first, sizeof first);
                }
            }
        }
    }
    if (dt) {
        const float delta = State::to_le(static_cast<float>(*dt / kAkmaPs));
        s.file.patch(4 + 40, &delta, sizeof delta);  // header word 10, after the record marker
    }
}

std::size_t DcdWriter::n_atoms() const { return state_->n_atoms; }

}  // namespace quor_io
