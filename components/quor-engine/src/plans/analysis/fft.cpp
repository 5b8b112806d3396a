// FFT correlations on FFTW's single-precision complex transforms.
#include "quor_engine/plans/analysis/fft.hpp"

#include <fftw3.h>

#include <complex>
#include <mutex>
#include <new>

namespace quor_engine::plans::analysis {

namespace {
// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Smallest power of two that holds 2n - 1 values, so that zero padding keeps the circular
// transform from wrapping high lags onto low ones. For n = 5 it needs 9 and returns 16.
std::size_t fft_length(std::size_t n) {
    if (n == 0) return 1;
    std::size_t l = 1;
    while (l < 2 * n - 1) l <<= 1;
    return l;
}
}  // namespace

struct FftWorkspace::Plans {
    std::size_t n = 0;
    fftwf_complex* a = nullptr;
    fftwf_complex* b = nullptr;
    fftwf_plan fwd_a = nullptr, fwd_b = nullptr, inv_a = nullptr;

    ~Plans() { release(); }
    // Destroying plans also needs the planner lock. Each pointer is tested, so this also cleans up
    // after an ensure that failed halfway.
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
    void ensure(std::size_t len) {
        if (len == n) return;
        // Must come before the lock below: release takes the same mutex, which is not recursive.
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
        // Set last, so a failure above leaves n at 0 and the next call builds everything again.
        n = len;
    }
};

FftWorkspace::FftWorkspace() : plans_(std::make_unique<Plans>()) {}
FftWorkspace::~FftWorkspace() = default;
FftWorkspace::FftWorkspace(FftWorkspace&&) noexcept = default;
FftWorkspace& FftWorkspace::operator=(FftWorkspace&&) noexcept = default;

// Returns the raw sums of x[i] * y[i + k] for lags k = 0 to n - 1, not divided by the number of
// pairs. For x = y = {1, 2, 3} that is 14, 8, 3. y must hold at least as many values as x.
std::vector<float> FftWorkspace::xcorr_real(std::span<const float> x, std::span<const float> y) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    const std::size_t len = fft_length(n);
    plans_->ensure(len);
    Plans& p = *plans_;
    // The same start address means an autocorrelation, which saves the second transform and uses
    // the squared magnitude instead.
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
            // The conjugate goes on x, which makes positive lags shift y forward.
            const std::complex<float> prod = std::conj(xa) * yb;
            p.a[i][0] = prod.real();
            p.a[i][1] = prod.imag();
        }
    }
    fftwf_execute(p.inv_a);
    std::vector<float> out(n);
    const float scale = static_cast<float>(len);
    // FFTW's backward transform is unnormalized, so the length is divided out here.
    for (std::size_t k = 0; k < n; ++k) out[k] = p.a[k][0] / scale;
    return out;
}

std::vector<float> xcorr_real(std::span<const float> x, std::span<const float> y) {
    FftWorkspace ws;
    return ws.xcorr_real(x, y);
}

std::vector<float> autocorr_real(std::span<const float> x) {
    FftWorkspace ws;
    return ws.xcorr_real(x, x);
}

// Expands the squared difference into two sums of squares, read from prefix sums, minus twice the
// autocorrelation. Entry k - 1 holds lag k, so lag 0 is left out. For x = {1, 2, 4} and lag 1: (21
// - 1 + 5 - 2 * 10) / 2 = 2.5.
std::vector<double> msd_from_series(std::span<const float> x, FftWorkspace& fft) {
    const std::size_t n = x.size();
    if (n <= 1) return {};
    std::vector<double> s(n + 1, 0.0);
    for (std::size_t i = 1; i <= n; ++i) s[i] = s[i - 1] + static_cast<double>(x[i - 1]) * static_cast<double>(x[i - 1]);
    const auto a = fft.xcorr_real(x, x);
    std::vector<double> out(n - 1);
    for (std::size_t k = 1; k < n; ++k)
        out[k - 1] = (s[n] - s[k] + s[n - k] - 2.0 * static_cast<double>(a[k])) / static_cast<double>(n - k);
    return out;
}

std::vector<double> msd_from_series(std::span<const float> x) {
    FftWorkspace ws;
    return msd_from_series(x, ws);
}

}  // namespace quor_engine::plans::analysis
