// FFT correlations on FFTW's single-precision complex transforms, and the series MSD on its
// double-precision real transforms.
#include "quor_engine/plans/transport/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <mutex>
#include <new>

namespace quor_engine::plans {

namespace {
// FFTW's planners (single and double precision) are not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
    // A single lock serves both workspaces in this namespace. It is not recursive, so ensure()
    // must call release() before taking it.
    static std::mutex m;
    return m;
}

// Smallest power of two that holds a linear correlation of n values: n = 5 needs 9 points and gets
// 16. Zero is handled first because 2 * n - 1 would wrap around and the loop would never end.
std::size_t fft_length(std::size_t n) {
    if (n == 0) return 1;
    std::size_t l = 1;
    while (l < 2 * n - 1) l <<= 1;
    return l;
}

// The shortest length of at least 2n - 1 (a linear correlation of n values) that has no prime
// factor above 7, for which FFTW's real transforms are about as fast per point as at a power of
// two; a power of two can be nearly twice as long.
std::size_t smooth_fft_length(std::size_t n) {
    const std::size_t need = n == 0 ? 1 : 2 * n - 1;
    // The power of two is the starting upper bound, so the search always has a valid answer. For n
    // = 33 at least 65 points are needed: the bound is 128, and 5 * 7 doubled once brings it to
    // 70.
    std::size_t best = fft_length(n);
    // Walks the odd products of 7, 5 and 3, each starting from the outer product so that exponent
    // zero is included, and doubles each until it is long enough. A smaller best also shortens the
    // remaining loops.
    for (std::size_t p7 = 1; p7 < best; p7 *= 7)
        for (std::size_t p5 = p7; p5 < best; p5 *= 5)
            for (std::size_t p3 = p5; p3 < best; p3 *= 3) {
                std::size_t l = p3;
                while (l < need) l *= 2;
                best = std::min(best, l);
            }
    return best;
}
}  // namespace

// Buffers and in-place plans for one transform length, kept between calls so that equal lengths
// plan only once. n == 0 means no usable set is held.
struct FftWorkspace::Plans {
    std::size_t n = 0;
    fftwf_complex* a = nullptr;
    fftwf_complex* b = nullptr;
    fftwf_plan fwd_a = nullptr, fwd_b = nullptr, inv_a = nullptr;

    ~Plans() { release(); }
    // Copes with a half-built set through the null checks and leaves everything null, so it can
    // run again. Destroying plans touches planner state, hence the lock.
    void release() {
        std::lock_guard lock(planner_mutex());
        if (fwd_a) fftwf_destroy_plan(fwd_a);
        if (fwd_b) fftwf_destroy_plan(fwd_b);
        if (inv_a) fftwf_destroy_plan(inv_a);
        if (a) fftwf_free(a);
        if (b) fftwf_free(b);
        fwd_a = fwd_b = inv_a = nullptr;
        a = b = nullptr;
        n = 0;
    }
    // Rebuilds only when the length changes. n is set last: if an allocation or a plan fails, it
    // stays 0 and the next call frees the remains and starts afresh.
    void ensure(std::size_t len) {
        if (len == n) return;
        release();
        std::lock_guard lock(planner_mutex());
        a = fftwf_alloc_complex(len);
        b = fftwf_alloc_complex(len);
        if (!a || !b) throw std::bad_alloc();
        const int l = static_cast<int>(len);
        fwd_a = fftwf_plan_dft_1d(l, a, a, FFTW_FORWARD, FFTW_ESTIMATE);
        fwd_b = fftwf_plan_dft_1d(l, b, b, FFTW_FORWARD, FFTW_ESTIMATE);
        inv_a = fftwf_plan_dft_1d(l, a, a, FFTW_BACKWARD, FFTW_ESTIMATE);
        if (!fwd_a || !fwd_b || !inv_a) throw std::bad_alloc();
        n = len;
    }
};

FftWorkspace::FftWorkspace() : plans_(std::make_unique<Plans>()) {}
FftWorkspace::~FftWorkspace() = default;
// Moving hands over the plans, so a moved-from workspace must be assigned a new one before it is
// used again.
FftWorkspace::FftWorkspace(FftWorkspace&&) noexcept = default;
FftWorkspace& FftWorkspace::operator=(FftWorkspace&&) noexcept = default;

// Returns out[k] = sum of x[i] * y[i + k] for k = 0 .. n - 1, as the inverse transform of conj(X)
// * Y. The sums are not divided by the number of terms: {1, 2, 3} with itself gives 14, 8, 3. y
// must hold at least as many values as x.
std::vector<float> FftWorkspace::xcorr_real(std::span<const float> x, std::span<const float> y) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    const std::size_t len = fft_length(n);
    plans_->ensure(len);
    Plans& p = *plans_;
    // Equal start addresses mean an autocorrelation: the product is then |X|^2, which needs
    // neither the second buffer nor its transform.
    const bool same = x.data() == y.data();
    for (std::size_t i = 0; i < len; ++i) {
        p.a[i][0] = i < n ? x[i] : 0.0f;
        p.a[i][1] = 0.0f;
        if (!same) {
            p.b[i][0] = i < n ? y[i] : 0.0f;
            p.b[i][1] = 0.0f;
        }
    }
    fftwf_execute(p.fwd_a);
    if (same) {
        for (std::size_t i = 0; i < len; ++i) {
            const float re = p.a[i][0], im = p.a[i][1];
            p.a[i][0] = re * re + im * im;
            p.a[i][1] = 0.0f;
        }
    } else {
        fftwf_execute(p.fwd_b);
        for (std::size_t i = 0; i < len; ++i) {
            const std::complex<float> xa(p.a[i][0], p.a[i][1]), yb(p.b[i][0], p.b[i][1]);
            const std::complex<float> prod = std::conj(xa) * yb;
            p.a[i][0] = prod.real();
            p.a[i][1] = prod.imag();
        }
    }
    fftwf_execute(p.inv_a);
    std::vector<float> out(n);
    const float scale = static_cast<float>(len);
    // FFTW's backward transform is unnormalised and returns len times the result. Entries from n
    // on hold padding and negative lags and are dropped.
    for (std::size_t k = 0; k < n; ++k) out[k] = p.a[k][0] / scale;
    return out;
}

// Plans afresh on each call; callers with many series of one length save that by keeping an
// FftWorkspace.
std::vector<float> xcorr_real(std::span<const float> x, std::span<const float> y) {
    FftWorkspace ws;
    return ws.xcorr_real(x, y);
}

// Passing the same span twice selects the one-transform path.
std::vector<float> autocorr_real(std::span<const float> x) {
    FftWorkspace ws;
    return ws.xcorr_real(x, x);
}

// As above in double precision, with a real buffer and its half spectrum. The two vectors follow
// the series length rather than the transform length, so release() leaves them alone.
struct SeriesMsd::Plans {
    std::size_t n = 0;
    double* real = nullptr;
    fftw_complex* bins = nullptr;
    fftw_plan forward = nullptr, inverse = nullptr;
    std::vector<double> squares;  // prefix sums of squares
    std::vector<double> inv_origins;  // 1 / (n - k) for k = 1 .. n - 1 of the last series length n

    ~Plans() { release(); }
    void release() {
        std::lock_guard lock(planner_mutex());
        if (forward) fftw_destroy_plan(forward);
        if (inverse) fftw_destroy_plan(inverse);
        if (real) fftw_free(real);
        if (bins) fftw_free(bins);
        forward = inverse = nullptr;
        real = nullptr;
        bins = nullptr;
        n = 0;
    }
    void ensure(std::size_t len) {
        if (len == n) return;
        release();
        std::lock_guard lock(planner_mutex());
        real = fftw_alloc_real(len);
        // The spectrum of real input is conjugate-symmetric, so len / 2 + 1 bins carry all of it.
        bins = fftw_alloc_complex(len / 2 + 1);
        if (!real || !bins) throw std::bad_alloc();
        const int l = static_cast<int>(len);
        forward = fftw_plan_dft_r2c_1d(l, real, bins, FFTW_ESTIMATE);
        inverse = fftw_plan_dft_c2r_1d(l, bins, real, FFTW_ESTIMATE);
        if (!forward || !inverse) throw std::bad_alloc();
        n = len;
    }
};

SeriesMsd::SeriesMsd() : plans_(std::make_unique<Plans>()) {}
SeriesMsd::~SeriesMsd() = default;
SeriesMsd::SeriesMsd(SeriesMsd&&) noexcept = default;
SeriesMsd& SeriesMsd::operator=(SeriesMsd&&) noexcept = default;

// Writes the mean squared displacement at lag k to out[k - 1], which needs room for n - 1 values;
// a series of one value or none leaves out untouched. The squared difference is expanded into two
// sums of squares, read from prefix sums, and a cross term taken from one FFT autocorrelation.
void SeriesMsd::operator()(std::span<const double> x, std::span<double> out) {
    const std::size_t n = x.size();
    if (n <= 1) return;
    // Displacements do not change under a shift; centring keeps the sums small, so the
    // autocorrelation term cancels against the sums of squares without losing digits.
    double mean = 0.0;
    for (const double v : x) mean += v;
    mean /= static_cast<double>(n);
    const std::size_t len = smooth_fft_length(n);
    plans_->ensure(len);
    Plans& p = *plans_;
    p.squares.resize(n + 1);
    double* s = p.squares.data();
    double running = 0.0;  // a local sum: the stores into `real` could alias `s` for the compiler
    s[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double y = x[i] - mean;
        p.real[i] = y;
        running += y * y;
        s[i + 1] = running;
    }
    // The previous call's inverse transform overwrote this buffer, so the padding must be zeroed
    // every time or old values would enter the correlation.
    for (std::size_t i = n; i < len; ++i) p.real[i] = 0.0;
    fftw_execute(p.forward);
    for (std::size_t i = 0; i < len / 2 + 1; ++i) {
        const double re = p.bins[i][0], im = p.bins[i][1];
        p.bins[i][0] = re * re + im * im;
        p.bins[i][1] = 0.0;
    }
    fftw_execute(p.inverse);
    // The size doubles as the cache key: the table holds n - 1 entries, so an equal size means an
    // equal n.
    if (p.inv_origins.size() != n - 1) {
        p.inv_origins.resize(n - 1);
        for (std::size_t k = 1; k < n; ++k) p.inv_origins[k - 1] = 1.0 / static_cast<double>(n - k);
    }
    const double inv_len = 1.0 / static_cast<double>(len);
    // s[n] - s[k] sums the squares of the later points and s[n - k] those of the earlier ones. For
    // {0, 1, 3} at lag 2 the centred values give 25/9 + 16/9 + 40/9 = 9 over one origin, which is
    // 3 squared.
    for (std::size_t k = 1; k < n; ++k)
        out[k - 1] = (s[n] - s[k] + s[n - k] - 2.0 * p.real[k] * inv_len) * p.inv_origins[k - 1];
}

// Lag 0 is not part of the result, so n values give n - 1 entries and a single value gives none.
std::vector<double> SeriesMsd::operator()(std::span<const double> x) {
    if (x.size() <= 1) return {};
    std::vector<double> out(x.size() - 1);
    (*this)(x, out);
    return out;
}

// Widens to double first, so that centring and the prefix sums run at full precision.
std::vector<double> msd_from_series(std::span<const float> x) {
    const std::vector<double> wide(x.begin(), x.end());
    SeriesMsd msd;
    return msd(wide);
}

}  // namespace quor_engine::plans
