#include "quor_io/xtc.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "chunk_reads.hpp"
#include "format_support.hpp"
#include "quor_core/error.hpp"
#include "xdr_support.hpp"
#include "xdrfile.h"
#include "xdrfile_extras.h"
#include "xdrfile_xtc.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quor_io {

namespace {

constexpr int kXtcMagic = 1995;
// Frames of at most this many atoms store their coordinates as plain floats.
constexpr int kMaxUncompressed = 9;
using detail::kAngstromToNm;
using detail::kNmToAngstrom;
constexpr float kWritePrecision = 1000.0f;
// Zero bytes after the compressed data, so that the bit reader never needs a bounds check inside
// one atom; overruns are caught after every atom.
constexpr std::size_t kBlobPadding = 256;

// Sizes of the "small" deltas of the compressed coordinate format, by index.
constexpr int kFirstIdx = 9;
constexpr std::array<int, 73> kMagicInts = {
    0,       0,       0,       0,       0,       0,       0,       0,       0,       8,       10,      12,
    16,      20,      25,      32,      40,      50,      64,      80,      101,     128,     161,     203,
    256,     322,     406,     512,     645,     812,     1024,    1290,    1625,    2048,    2580,    3250,
    4096,    5060,    6501,    8192,    10321,   13003,   16384,   20642,   26007,   32768,   41285,   52015,
    65536,   82570,   104031,  131072,  165140,  208063,  262144,  330280,  416127,  524287,  660561,  832255,
    1048576, 1321122, 1664510, 2097152, 2642245, 3329021, 4194304, 5284491, 6658042, 8388607, 10568983, 13316085,
    16777216};
constexpr int kLastIdx = static_cast<int>(kMagicInts.size());

TrajError xtc_error(const std::string& text) { return TrajError::parse("xtc error: " + text); }

// The frames from the file's current position to its end, counted by walking their headers without
// decoding them: magic, atoms, step, time, box and atoms again (52 bytes), then either the plain
// coordinates or the precision, the integer bounds, the small index and the byte count of the
// packed coordinates (at byte 88 of the frame), padded to four bytes. A frame counts when its
// header reads as one of `n_atoms` atoms and it ends within the file's `size` bytes; the walk stops
// at the first that does not. The file is left where it stood; absent where that position is not
// known.
std::optional<std::size_t> frames_from_here(XDRFILE* f, std::size_t n_atoms, std::uintmax_t size) {
    const std::int64_t start = xdr_tell(f);
    if (start < 0) return std::nullopt;
    const bool plain = n_atoms <= static_cast<std::size_t>(kMaxUncompressed);
    std::uintmax_t at = static_cast<std::uintmax_t>(start);
    std::size_t frames = 0;
    for (;;) {
        std::int32_t head[23];
        const int words = plain ? 2 : 23;
        if (at > size || size - at < 4 * static_cast<std::uintmax_t>(words) ||
            xdr_seek(f, static_cast<std::int64_t>(at), SEEK_SET) != exdrOK ||
            xdrfile_read_int(head, words, f) != words)
            break;
        if (head[0] != kXtcMagic || head[1] < 0 || static_cast<std::size_t>(head[1]) != n_atoms) break;
        std::uintmax_t bytes = 56 + 12 * static_cast<std::uintmax_t>(n_atoms);
        if (!plain) {
            if (head[22] < 0) break;
            bytes = 92 + ((static_cast<std::uintmax_t>(head[22]) + 3) & ~std::uintmax_t{3});
        }
        if (bytes > size - at) break;
        at += bytes;
        ++frames;
    }
    const int rc = xdr_seek(f, start, SEEK_SET);
    if (rc != exdrOK) throw TrajError::io(xdr::call_failed("seeking in trajectory", rc));
    return frames;
}

std::string xtc_library_path(const std::filesystem::path& path) {
    std::string p = path.string();
    if (xdr::check_path(p) != xdr::PathProblem::None) {
        throw xtc_error("path " + xdr::quoted(p) +
                        " cannot be turned into a NUL-terminated UTF-8 text for the C library");
    }
    return p;
}

// Quotient and remainder of a division by a divisor fixed for many divisions. The quotient is
// estimated from a multiplication by m = floor(2^64 / d) (2^64 - 1 for d = 1): since
// v / d - 1 < v * m / 2^64 <= v / d, the estimate is the true quotient or one below it, and one
// comparison of the remainder with d makes it exact.
class Divider {
public:
    constexpr Divider() = default;
    constexpr explicit Divider(std::uint64_t d)
        : d_(d),
          m_(d <= 1 ? std::numeric_limits<std::uint64_t>::max()
                    : static_cast<std::uint64_t>((static_cast<unsigned __int128>(1) << 64) / d)) {}

    std::uint64_t divisor() const { return d_; }

    // v / d, with v % d stored in `rem` (d below 2^32); d must not be 0.
    std::uint64_t divide(std::uint64_t v, std::uint32_t& rem) const {
        std::uint64_t q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(v) * m_) >> 64);
        std::uint64_t r = v - q * d_;
        const bool low = r >= d_;
        q += low;
        r -= low ? d_ : 0;
        rem = static_cast<std::uint32_t>(r);
        return q;
    }

    // v / d; d must not be 0.
    std::uint64_t quotient(std::uint64_t v) const {
        const std::uint64_t q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(v) * m_) >> 64);
        return q + (v - q * d_ >= d_);
    }

private:
    std::uint64_t d_ = 1;
    std::uint64_t m_ = std::numeric_limits<std::uint64_t>::max();
};

// The number stored in `nbits` bits (1 <= nbits <= 57) as read from the stream, most significant bit
// first: its whole bytes come least significant first, the last piece (1 to 8 bits) is the most
// significant.
inline std::uint64_t packed_value(std::uint64_t bits, int nbits) {
    const int whole = (nbits - 1) / 8;
    if (whole == 0) return bits;
    const int last = nbits - 8 * whole;
    const std::uint64_t bytes = bits >> last;
    const std::uint64_t top = bits & ((std::uint64_t{1} << last) - 1);
    return __builtin_bswap64(bytes << (64 - 8 * whole)) | (top << (8 * whole));
}

// Splits a number packed in mixed radix (any, size1, size2) into its three digits.
inline void split_packed(std::uint64_t v, const Divider& div1, const Divider& div2, std::uint32_t out[3]) {
    std::uint32_t r = 0;
    v = div2.divide(v, r);
    out[2] = r;
    out[0] = static_cast<std::uint32_t>(div1.divide(v, r));
    out[1] = r;
}

// The same from two independent divisions, v / size2 and v / (size1 * size2) (`div12` divides by
// the product, below 2^48): the same quotients as dividing twice in turn.
inline void split_packed(std::uint64_t v, const Divider& div1, const Divider& div2, const Divider& div12,
                         std::uint32_t out[3]) {
    const std::uint64_t q = div2.quotient(v);
    const std::uint64_t top = div12.quotient(v);
    out[0] = static_cast<std::uint32_t>(top);
    out[1] = static_cast<std::uint32_t>(q - top * div1.divisor());
    out[2] = static_cast<std::uint32_t>(v - q * div2.divisor());
}

// Reads a big-endian bit stream, most significant bit first. The data must be followed by at least
// eight readable bytes past the last bit read.
class BitReader {
public:
    explicit BitReader(const unsigned char* data) : p_(data) {}

    // The next n bits (1 <= n <= 57).
    std::uint64_t get(int n) {
        const std::uint64_t v = (window() >> (64 - n));
        pos_ += static_cast<std::uint64_t>(n);
        return v;
    }

    std::uint64_t consumed() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }

    // The 64 bits from bit `pos` on, the first in the most significant place.
    std::uint64_t window_at(std::uint64_t pos) const {
        std::uint64_t w;
        std::memcpy(&w, p_ + (pos >> 3), sizeof w);
        return __builtin_bswap64(w) << (pos & 7);
    }

    // Three integers packed in mixed radix (any, size1, size2) into `nbits` bits, stored least
    // significant byte first; `size1` and `size2` are the divisors of `div1` and `div2`.
    void get_ints(int nbits, const Divider& div1, const Divider& div2, std::uint32_t out[3]) {
        if (nbits <= 57) {
            split_packed(packed_value(get(nbits), nbits), div1, div2, out);
            return;
        }
        if (nbits <= 64) {
            const std::uint64_t high = get(56);
            split_packed(packed_value(high, 56) | (get(nbits - 56) << 56), div1, div2, out);
            return;
        }
        unsigned __int128 v = 0;
        int shift = 0;
        while (nbits > 8) {
            v |= static_cast<unsigned __int128>(get(8)) << shift;
            shift += 8;
            nbits -= 8;
        }
        v |= static_cast<unsigned __int128>(get(nbits)) << shift;
        unsigned __int128 q = v / div2.divisor();
        out[2] = static_cast<std::uint32_t>(v - q * div2.divisor());
        v = q;
        q = v / div1.divisor();
        out[1] = static_cast<std::uint32_t>(v - q * div1.divisor());
        out[0] = static_cast<std::uint32_t>(q);
    }

private:
    // The 64 bits from the current position on, the first in the most significant place.
    std::uint64_t window() const { return window_at(pos_); }

    const unsigned char* p_;
    std::uint64_t pos_ = 0;
};

// Dividers by the sizes of the small deltas, by index (unused below kFirstIdx).
constexpr auto kSmallDividers = [] {
    std::array<Divider, kMagicInts.size()> out{};
    for (std::size_t i = 0; i < kMagicInts.size(); ++i) out[i] = Divider(static_cast<std::uint32_t>(kMagicInts[i]));
    return out;
}();

// Bits needed for `size` (its bit length), at most 32.
int bits_for(std::uint64_t size) {
    int bits = 0;
    while (bits < 32 && (std::uint64_t{1} << bits) <= size) ++bits;
    return bits;
}

// Bit length of the product of three sizes.
int bits_for_product(const std::uint32_t sizes[3]) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(sizes[0]) * sizes[1] * static_cast<unsigned __int128>(sizes[2]);
    int bits = 0;
    while (bits < 128 && (static_cast<unsigned __int128>(1) << bits) <= product) ++bits;
    return bits;
}

std::int32_t wrap_add(std::uint32_t a, std::int32_t b, std::int32_t c = 0) {
    return static_cast<std::int32_t>(a + static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(c));
}

// Writes the atoms of a run of `run` / 3 small deltas at small index `idx` (kFirstIdx <= idx <
// kLastIdx) after the full atom `cur`, reading from bit `pos` of `data`, into `dst`: the first delta's
// atom, then `cur` (the two are stored swapped: water molecules compress better with the oxygen
// second), then one atom a delta. Each delta is three integers in mixed radix of the index's size,
// offset by half that size, added to the atom before. Returns the bit position after the run.
std::uint64_t run_at_index(int idx, const unsigned char* data, std::uint64_t pos, const std::int32_t cur[3], int run,
                           std::int32_t* dst) {
    const Divider& div = kSmallDividers[static_cast<std::size_t>(idx)];
    const std::int32_t smallnum = kMagicInts[static_cast<std::size_t>(idx)] / 2;
    BitReader bits(data);
    bits.seek(pos);
    std::int32_t p0 = cur[0], p1 = cur[1], p2 = cur[2];
    for (int k = 0; k < run; k += 3) {
        std::uint32_t t[3];
        bits.get_ints(idx, div, div, t);
        p0 = wrap_add(t[0], p0, smallnum);
        p1 = wrap_add(t[1], p1, smallnum);
        p2 = wrap_add(t[2], p2, smallnum);
        dst[0] = p0;
        dst[1] = p1;
        dst[2] = p2;
        dst += 3;
        if (k == 0) {
            std::copy(cur, cur + 3, dst);
            dst += 3;
        }
    }
    return bits.consumed();
}

// The same for a small index fixed at compile time: a delta of at most 57 bits is one read, and its
// three digits come from two independent divisions by constants (v / size and v / size^2, the
// same quotients as dividing twice in turn).
template <int Idx>
std::uint64_t run_at(const unsigned char* data, std::uint64_t pos, const std::int32_t cur[3], int run,
                     std::int32_t* dst) {
    if constexpr (Idx < kFirstIdx || Idx > 57) {
        return run_at_index(Idx, data, pos, cur, run, dst);
    } else {
        constexpr std::uint64_t size = static_cast<std::uint64_t>(kMagicInts[Idx]);
        constexpr std::int32_t smallnum = kMagicInts[Idx] / 2;
        const BitReader bits(data);
        const std::int32_t c0 = cur[0], c1 = cur[1], c2 = cur[2];
        std::int32_t p0 = c0, p1 = c1, p2 = c2;
        const auto next = [&] {
            const std::uint64_t v = packed_value(bits.window_at(pos) >> (64 - Idx), Idx);
            pos += Idx;
            const std::uint64_t q = v / size;
            const std::uint64_t top = v / (size * size);
            p0 = wrap_add(static_cast<std::uint32_t>(top), p0, smallnum);
            p1 = wrap_add(static_cast<std::uint32_t>(q - top * size), p1, smallnum);
            p2 = wrap_add(static_cast<std::uint32_t>(v - q * size), p2, smallnum);
            dst[0] = p0;
            dst[1] = p1;
            dst[2] = p2;
        };
        next();
        dst[3] = c0;
        dst[4] = c1;
        dst[5] = c2;
        dst += 6;
        for (int k = 3; k < run; k += 3) {
            next();
            dst += 3;
        }
        return pos;
    }
}

using RunDecoder = std::uint64_t (*)(const unsigned char*, std::uint64_t, const std::int32_t*, int, std::int32_t*);

template <std::size_t... I>
constexpr std::array<RunDecoder, sizeof...(I)> run_decoders(std::index_sequence<I...>) {
    return {&run_at<static_cast<int>(I)>...};
}

// The run decoder of each small index (those below kFirstIdx are never called).
constexpr auto kRunDecoders = run_decoders(std::make_index_sequence<kMagicInts.size()>{});

// Decodes the compressed integer coordinates of `n` atoms from `nbytes` bytes of `data` (followed by
// kBlobPadding zero bytes) into `out` (3n values). Returns false when the data do not describe
// exactly n atoms. Kept out of line: inlined into the frame reader, its loop state no longer fits
// in registers.
[[gnu::noinline]] bool decode_coords(const unsigned char* data, std::size_t nbytes, std::size_t n,
                                     const std::int32_t minint[3], const std::int32_t maxint[3], std::int32_t smallidx,
                                     std::int32_t* out) {
    std::uint32_t sizeint[3];
    bool large = false;
    for (int k = 0; k < 3; ++k) {
        if (maxint[k] < minint[k]) return false;
        const std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxint[k]) - minint[k]) + 1;
        if (size > 0xffffff) large = true;
        sizeint[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xffffffffu));
    }
    int bitsizeint[3] = {0, 0, 0};
    int bitsize = 0;
    if (large) {
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxint[k]) - minint[k]) + 1;
            bitsizeint[k] = bits_for(size);
        }
    } else {
        bitsize = bits_for_product(sizeint);
    }
    if (smallidx < 0 || smallidx >= kLastIdx) return false;

    const Divider div1(sizeint[1]), div2(sizeint[2]);
    // By the product of the two sizes where the atoms are packed whole (each size below 2^24).
    const Divider div12(large ? 1 : std::uint64_t{sizeint[1]} * sizeint[2]);

    BitReader bits(data);
    const std::uint64_t total_bits = 8 * static_cast<std::uint64_t>(nbytes);
    std::size_t i = 0;
    int run = 0;
    // Atoms packed in at most 56 bits with no run pending and none announced take a short loop of
    // their own: one read for the atom and its flag.
    const bool short_atoms = !large && bitsize <= 56;
    const int atom_bits = bitsize + 1;
    while (i < n) {
        std::int32_t cur[3];
        bool flag = false;
        // Set when the short loop stopped at an atom that announces a run: that atom is then
        // decoded from the word the loop read, and its run follows.
        bool announced = false;
        if (short_atoms && run == 0) {
            std::uint64_t pos = bits.consumed();
            std::int32_t* dst = out + 3 * i;
            while (i < n) {
                const std::uint64_t word = bits.window_at(pos) >> (64 - atom_bits);
                std::uint32_t t[3];
                split_packed(packed_value(word >> 1, bitsize), div1, div2, div12, t);
                if (word & 1) {
                    for (int k = 0; k < 3; ++k) cur[k] = wrap_add(t[k], minint[k]);
                    flag = announced = true;
                    pos += static_cast<std::uint64_t>(atom_bits);
                    break;
                }
                dst[0] = wrap_add(t[0], minint[0]);
                dst[1] = wrap_add(t[1], minint[1]);
                dst[2] = wrap_add(t[2], minint[2]);
                dst += 3;
                ++i;
                pos += static_cast<std::uint64_t>(atom_bits);
                if (pos > total_bits) return false;
            }
            bits.seek(pos);
            if (i == n) break;
        }
        if (!announced) {
            if (large) {
                for (int k = 0; k < 3; ++k)
                    cur[k] = wrap_add(static_cast<std::uint32_t>(bits.get(bitsizeint[k])), minint[k]);
                flag = bits.get(1) != 0;
            } else if (bitsize <= 56) {
                // The atom and the flag of a following run in one read.
                const std::uint64_t word = bits.get(bitsize + 1);
                std::uint32_t t[3];
                split_packed(packed_value(word >> 1, bitsize), div1, div2, div12, t);
                for (int k = 0; k < 3; ++k) cur[k] = wrap_add(t[k], minint[k]);
                flag = (word & 1) != 0;
            } else {
                std::uint32_t t[3];
                bits.get_ints(bitsize, div1, div2, t);
                for (int k = 0; k < 3; ++k) cur[k] = wrap_add(t[k], minint[k]);
                flag = bits.get(1) != 0;
            }
        }
        int is_smaller = 0;
        if (flag) {
            run = static_cast<int>(bits.get(5));
            is_smaller = run % 3;
            run -= is_smaller;
            --is_smaller;
        }
        if (run > 0) {
            if (i + 1 + static_cast<std::size_t>(run / 3) > n) return false;
            if (smallidx < kFirstIdx || smallidx >= kLastIdx) return false;
            bits.seek(kRunDecoders[static_cast<std::size_t>(smallidx)](data, bits.consumed(), cur, run, out + 3 * i));
            i += static_cast<std::size_t>(run / 3) + 1;
        } else {
            std::copy(cur, cur + 3, out + 3 * i);
            ++i;
        }
        smallidx += is_smaller;
        if (bits.consumed() > total_bits) return false;
    }
    return true;
}

// Whether `sel` lists every one of `n` atoms in order: a selected read is then a whole one.
bool every_atom_in_order(const std::vector<std::size_t>& sel, std::size_t n) {
    if (sel.size() != n) return false;
    for (std::size_t j = 0; j < n; ++j)
        if (sel[j] != j) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct XtcReader::State {
    xdr::FileHandle xd;
    std::size_t n_atoms = 0;
    // The last frame read: step, time, box (nm) and its coordinates, either as plain floats (nm,
    // small frames) or as integers to be multiplied by inv_precision.
    std::int32_t step = 0;
    float time = 0.0f;
    float box[3][3] = {};
    bool plain = false;
    float inv_precision = 0.0f;
    std::vector<std::int32_t> ints;
    std::vector<float> plain_coords;
    std::vector<unsigned char> blob;
    detail::SelectionCache selection;

    [[noreturn]] static void fail(int code) { throw xtc_error(xdr::call_failed("reading trajectory", code)); }

    // Reads the next frame; decodes its coordinates only when `decode` is set. Returns false at
    // the end of the file.
    bool next_frame(bool decode) {
        XDRFILE* f = xd.get();
        int magic = 0;
        if (xdrfile_read_int(&magic, 1, f) != 1) return false;
        if (magic != kXtcMagic) fail(exdrMAGIC);
        int natoms = 0;
        if (xdrfile_read_int(&natoms, 1, f) != 1) fail(exdrINT);
        if (xdrfile_read_int(&step, 1, f) != 1) fail(exdrINT);
        if (xdrfile_read_float(&time, 1, f) != 1) fail(exdrFLOAT);
        if (xdrfile_read_float(&box[0][0], 9, f) != 9) fail(exdrFLOAT);
        int lsize = 0;
        if (xdrfile_read_int(&lsize, 1, f) != 1) fail(exdr3DX);
        const std::size_t n = n_atoms;
        if (natoms < 0 || lsize < 0 || static_cast<std::size_t>(natoms) != n || static_cast<std::size_t>(lsize) != n)
            fail(exdr3DX);
        if (lsize <= kMaxUncompressed) {
            plain = true;
            if (xdrfile_read_float(plain_coords.data(), 3 * lsize, f) != 3 * lsize) fail(exdr3DX);
        } else {
            plain = false;
            float precision = 0.0f;
            std::int32_t minint[3], maxint[3], smallidx = 0, nbytes = 0;
            if (xdrfile_read_float(&precision, 1, f) != 1) fail(exdr3DX);
            if (xdrfile_read_int(minint, 3, f) != 3) fail(exdr3DX);
            if (xdrfile_read_int(maxint, 3, f) != 3) fail(exdr3DX);
            if (xdrfile_read_int(&smallidx, 1, f) != 1) fail(exdr3DX);
            if (xdrfile_read_int(&nbytes, 1, f) != 1) fail(exdr3DX);
            // Every atom takes at least two bits, and no writer uses more than 16 bytes per atom.
            const std::uint64_t count = static_cast<std::uint32_t>(nbytes);
            if (nbytes < 0 || 4 * count < n || count > 16 * static_cast<std::uint64_t>(n) + 1024) fail(exdr3DX);
            const std::size_t need = static_cast<std::size_t>(count) + kBlobPadding;
            if (blob.size() < need) blob.resize(need);
            if (count > 0 &&
                xdrfile_read_opaque(reinterpret_cast<char*>(blob.data()), static_cast<int>(count), f) !=
                    static_cast<int>(count))
                fail(exdr3DX);
            std::fill(blob.begin() + static_cast<std::ptrdiff_t>(count), blob.begin() + static_cast<std::ptrdiff_t>(need),
                      static_cast<unsigned char>(0));
            inv_precision = static_cast<float>(1.0 / static_cast<double>(precision));
            if (decode && !decode_coords(blob.data(), static_cast<std::size_t>(count), n, minint, maxint, smallidx,
                                         ints.data()))
                fail(exdr3DX);
        }
        if (step < 0) {
            throw xtc_error(xdr::conversion_failed("step", "reading trajectory", step, "unsigned 64-bit integer"));
        }
        return true;
    }

    // Decodes the next frame and gives its head: the cell and time where `out` wishes them, and its
    // step. False at the end. With `decode` false the coordinates are passed over, not decoded (a
    // read of no atoms: the cells and times alone).
    bool next_head(const FrameChunkBuilder& out, detail::FrameHead& head, bool decode = true) {
        if (!next_frame(decode)) return false;
        head.box = out.include_box ? xdr::box_from_nm_matrix(box) : FrameBox::none();
        head.time = out.include_time ? std::optional<float>(time) : std::nullopt;
        head.step = step;
        return true;
    }

    // Coordinate k (0..2) of atom j of the last decoded frame, in Å.
    float coord(std::size_t j, int k) const {
        const std::size_t idx = 3 * j + static_cast<std::size_t>(k);
        if (plain) return kNmToAngstrom * plain_coords[idx];
        return kNmToAngstrom * (static_cast<float>(ints[idx]) * inv_precision);
    }

    // Row j of `rows` from atom at(j) of the last decoded frame, for j below `count`.
    template <class At>
    void fill_rows_of(quor_core::Row4* rows, std::size_t count, At&& at) const {
        if (plain) {
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t a = at(j);
                rows[j] = {coord(a, 0), coord(a, 1), coord(a, 2), 1.0f};
            }
            return;
        }
        const std::int32_t* in = ints.data();
#if defined(__SSE2__)
        // An atom a vector: its three integers and the next value (the next atom's first, or the
        // zero that ends the array), the fourth lane then set to 1.
        const __m128 scale = _mm_set1_ps(inv_precision), to_angstrom = _mm_set1_ps(kNmToAngstrom);
        const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
        const __m128 w = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
        for (std::size_t j = 0; j < count; ++j) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * at(j)));
            const __m128 r = _mm_mul_ps(to_angstrom, _mm_mul_ps(_mm_cvtepi32_ps(v), scale));
            _mm_storeu_ps(rows[j].data(), _mm_or_ps(_mm_and_ps(r, xyz), w));
        }
#else
        const float inv = inv_precision;
        for (std::size_t j = 0; j < count; ++j) {
            const std::int32_t* p = in + 3 * at(j);
            rows[j] = {kNmToAngstrom * (static_cast<float>(p[0]) * inv),
                       kNmToAngstrom * (static_cast<float>(p[1]) * inv),
                       kNmToAngstrom * (static_cast<float>(p[2]) * inv), 1.0f};
        }
#endif
    }

    void fill_rows(quor_core::Row4* rows) const {
        fill_rows_of(rows, n_atoms, [](std::size_t j) { return j; });
    }

    void fill_coords3(float* out) const {
        const std::size_t n3 = 3 * n_atoms;
        if (plain) {
            for (std::size_t i = 0; i < n3; ++i) out[i] = kNmToAngstrom * plain_coords[i];
            return;
        }
        const std::int32_t* in = ints.data();
        const float inv = inv_precision;
        for (std::size_t i = 0; i < n3; ++i) out[i] = kNmToAngstrom * (static_cast<float>(in[i]) * inv);
    }

    std::filesystem::path path;

    // Frames to reserve room for: no more than the rest of the file can hold (a frame takes at
    // least its header and two bits per atom), so that a corrupt atom count never turns into a
    // huge allocation. The builder grows past it if the file grows.
    std::size_t capacity(std::size_t max_frames) const {
        const std::optional<std::uintmax_t> rest = bytes_left();
        if (!rest) return std::min<std::size_t>(max_frames, 1);
        return static_cast<std::size_t>(std::min<std::uintmax_t>(max_frames, *rest / least_frame_bytes()));
    }

    // Bytes from the reader's position to the end of the file; absent where either is unknown.
    std::optional<std::uintmax_t> bytes_left() const {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        const std::int64_t at = xdr_tell(xd.get());
        if (ec || at < 0) return std::nullopt;
        return size > static_cast<std::uintmax_t>(at) ? size - static_cast<std::uintmax_t>(at) : 0;
    }

    std::uintmax_t least_frame_bytes() const { return 52 + n_atoms / 4; }
};

XtcReader::XtcReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
XtcReader::~XtcReader() = default;

std::unique_ptr<XtcReader> XtcReader::open(const std::filesystem::path& path) {
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    std::string p = xtc_library_path(path);
    auto s = std::make_unique<State>();
    s->path = path;
    s->xd.reset(xdrfile_open(p.c_str(), "r"));
    if (!s->xd) throw xtc_error("Could not open file at " + xdr::quoted(p) + " in mode Read");
    int natoms = 0;
    const int rc = read_xtc_natoms(p.data(), &natoms);
    const char* task = "reading atom number from trajectory";
    if (rc == exdrMAGIC) throw xtc_error(xdr::call_failed(task, rc) + ": " + xdr::quoted(p) + " is not an XTC file");
    if (rc != exdrOK) throw xtc_error(xdr::call_failed(task, rc) + " in " + xdr::quoted(p));
    // An atom takes at least two bits of a frame: a count beyond what the file could hold is not
    // allocated for.
    std::error_code ec;
    const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (natoms < 0 || (!ec && static_cast<std::uintmax_t>(natoms) > 4 * file_size + kMaxUncompressed))
        throw xtc_error(xdr::call_failed(task, exdrHEADER) + " in " + xdr::quoted(p));
    s->n_atoms = static_cast<std::size_t>(natoms);
    if (natoms <= kMaxUncompressed) {
        s->plain_coords.resize(3 * s->n_atoms);
    } else {
        // One value past the last atom's, left 0, so that a row is read as four values for every atom.
        s->ints.resize(3 * s->n_atoms + 1);
    }
    return std::unique_ptr<XtcReader>(new XtcReader(std::move(s)));
    });
}

std::size_t XtcReader::n_atoms() const { return state_->n_atoms; }

std::optional<std::size_t> XtcReader::n_frames_hint() const { return std::nullopt; }

std::optional<std::size_t> XtcReader::n_frames_estimate() const {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::optional<std::size_t> {
    const State& s = *state_;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(s.path, ec);
    if (ec) return std::nullopt;
    return frames_from_here(s.xd.get(), s.n_atoms, size);
    });
}

std::size_t XtcReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    return detail::read_rows_chunk(
        out, s.n_atoms, s.capacity(max_frames), max_frames,
        [&](detail::FrameHead& head) { return s.next_head(out, head); },
        [&](std::span<quor_core::Row4> rows) { s.fill_rows(rows.data()); });
    });
}

std::size_t XtcReader::skip_frames(std::size_t n) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    std::size_t skipped = 0;
    while (skipped < n && s.next_frame(false)) ++skipped;
    return skipped;
    });
}

std::size_t XtcReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                           FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    const std::vector<std::size_t>& sel = s.selection.indices(indices, s.n_atoms);
    const bool every = every_atom_in_order(sel, s.n_atoms);
    return detail::read_rows_chunk(
        out, sel.size(), s.capacity(max_frames), max_frames,
        [&](detail::FrameHead& head) { return s.next_head(out, head, !sel.empty()); },
        [&](std::span<quor_core::Row4> rows) {
            if (every) {
                s.fill_rows(rows.data());
            } else {
                s.fill_rows_of(rows.data(), sel.size(), [&](std::size_t j) { return sel[j]; });
            }
        });
    });
}

std::size_t XtcReader::read_chunk_into_coords3(std::size_t max_frames, std::span<float> out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    return detail::read_flat_chunk(
        out, 3 * s.n_atoms, max_frames, [&] { return s.next_frame(true); }, [&](float* dst) { s.fill_coords3(dst); });
    });
}

std::size_t XtcReader::read_chunk_into_coords3_selected(std::size_t max_frames,
                                                        std::span<const std::uint32_t> indices,
                                                        std::span<float> out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& s = *state_;
    const std::vector<std::size_t>& sel = s.selection.indices(indices, s.n_atoms);
    const bool every = every_atom_in_order(sel, s.n_atoms);
    return detail::read_flat_chunk(
        out, 3 * sel.size(), max_frames, [&] { return s.next_frame(true); },
        [&](float* dst) {
            if (every) {
                s.fill_coords3(dst);
                return;
            }
            for (std::size_t j = 0; j < sel.size(); ++j) {
                const std::size_t a = sel[j];
                dst[3 * j] = s.coord(a, 0);
                dst[3 * j + 1] = s.coord(a, 1);
                dst[3 * j + 2] = s.coord(a, 2);
            }
        });
    });
}

void XtcReader::reset() {
    // Errors name the file.
    detail::naming_errors(state_->path.string(), [&] {
    const int rc = xdr_seek(state_->xd.get(), 0, SEEK_SET);
    if (rc != exdrOK) throw TrajError::io(xdr::call_failed("seeking in trajectory", rc));
    });
}

// ---------------------------------------------------------------------------------------------
// Writer

struct XtcWriter::State {
    xdr::FileHandle xd;
    std::string path;
    std::size_t n_atoms = 0;
    std::vector<float> coords;  // n_atoms rows of x, y, z in nm
    float box[3][3] = {};

    [[noreturn]] static void fail(const char* task, int code) { throw xtc_error(xdr::call_failed(task, code)); }
    // A write the file system refused (a full disk, a limit on file size): named with its file.
    [[noreturn]] void write_failed(const char* task, int code, int err) const {
        throw xtc_error(xdr::write_failed(task, code, path, err));
    }
};

XtcWriter::XtcWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
XtcWriter::~XtcWriter() = default;

std::unique_ptr<XtcWriter> XtcWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    std::string p = xtc_library_path(path);
    auto s = std::make_unique<State>();
    s->xd.reset(xdrfile_open(p.c_str(), "w"));
    if (!s->xd) throw xtc_error("Could not open file at " + xdr::quoted(p) + " in mode Write");
    s->path = path.string();
    s->n_atoms = n_atoms;
    return std::unique_ptr<XtcWriter>(new XtcWriter(std::move(s)));
}

void XtcWriter::write_frame(std::span<const quor_core::Row3> coords, const FrameBox& box, std::size_t step,
                            std::optional<float> time) {
    State& s = *state_;
    const std::size_t n = s.n_atoms;
    detail::check_writer_atom_count("frame", coords.size(), n);
    constexpr std::size_t kMaxInt = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const char* task = "writing trajectory";
    if (n > kMaxInt) {
        throw xtc_error(
            xdr::conversion_failed("atom count", task, static_cast<std::int64_t>(n), "signed 32-bit integer"));
    }
    if (step > kMaxInt) {
        throw xtc_error(xdr::conversion_failed("step", task, static_cast<std::int64_t>(std::min<std::size_t>(
                                                                   step, std::numeric_limits<std::int64_t>::max())),
                                               "signed 32-bit integer"));
    }
    const float t = time ? *time : static_cast<float>(step);

    float m[3][3];
    xdr::box_to_nm_matrix(box, m);

    s.coords.resize(3 * n);
    // Compressed frames store each value as round(value * precision) in a 32-bit integer; a value
    // outside that range (or not a number) cannot be stored.
    constexpr double kMaxScaled = static_cast<double>(std::numeric_limits<std::int32_t>::max() - 2);
    const bool compressed = n > static_cast<std::size_t>(kMaxUncompressed);
    for (std::size_t j = 0; j < n; ++j) {
        for (int k = 0; k < 3; ++k) {
            const float v = kAngstromToNm * coords[j][k];
            if (compressed && !(std::abs(static_cast<double>(v * kWritePrecision)) + 0.5 <= kMaxScaled)) {
                // Refused before any of the frame is written, naming the value.
                static constexpr const char* kAxes[3] = {"x", "y", "z"};
                throw TrajError::invalid(std::string("xtc ") + kAxes[k] + " coordinate '" + std::to_string(v) +
                                         "' of atom " + std::to_string(j + 1) +
                                         " cannot be compressed: XTC keeps the positions of more than " +
                                         std::to_string(kMaxUncompressed) + " atoms as integers of 0.001 nm");
            }
            s.coords[3 * j + static_cast<std::size_t>(k)] = v;
        }
    }
    errno = 0;
    const int rc = write_xtc(s.xd.get(), static_cast<int>(n), static_cast<int>(step), t, m,
                             reinterpret_cast<rvec*>(s.coords.data()), kWritePrecision);
    if (rc != exdrOK) s.write_failed(task, rc, errno);
}

void XtcWriter::flush() {
    errno = 0;
    const int rc = quor_xdr_flush(state_->xd.get());
    if (rc != exdrOK) state_->write_failed("flushing trajectory", rc, errno);
}

std::size_t XtcWriter::n_atoms() const { return state_->n_atoms; }

}  // namespace quor_io
