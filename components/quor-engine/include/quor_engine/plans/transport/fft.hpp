#pragma once
// Correlations of real series through single-precision complex FFTs (FFTW), and the FFT form of
// the mean squared displacement of one series (double precision).

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quor_engine::plans {

// Forward and unnormalised inverse complex FFTs of one power-of-two length at a time; the plans
// are made when a new length is first asked for and reused for later series of that length.
class FftWorkspace {
public:
    FftWorkspace();
    ~FftWorkspace();
    FftWorkspace(FftWorkspace&&) noexcept;
    FftWorkspace& operator=(FftWorkspace&&) noexcept;

    // r[k] = sum_t x(t) y(t + k) for k = 0 .. |x| - 1 (y at least as long as x), through zero-padded
    // transforms of the smallest power-of-two length >= 2|x| - 1 (the result is divided by it).
    // Passing the same span twice computes one transform.
    std::vector<float> xcorr_real(std::span<const float> x, std::span<const float> y);

private:
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

// r[k] = sum_t x(t) x(t + k), k = 0 .. |x| - 1, with a workspace of its own.
std::vector<float> autocorr_real(std::span<const float> x);

// xcorr_real with a workspace of its own.
std::vector<float> xcorr_real(std::span<const float> x, std::span<const float> y);

// The mean squared displacement of one series by FFT, in double precision throughout: the series
// less its mean, zero-padded to a power-of-two length >= 2n - 1, a real forward transform, squared
// moduli, the inverse transform for the autocorrelation, and f64 prefix sums of squares. Agrees
// with summing (x(i + k) - x(i))^2 over origins to about 1e-12 relative, where single-precision
// transforms leave an error of the order of 1e-7 x sum x^2 in every lag. Plans are made when a new
// length is first asked for and reused for later series of that length.
class SeriesMsd {
public:
    SeriesMsd();
    ~SeriesMsd();
    SeriesMsd(SeriesMsd&&) noexcept;
    SeriesMsd& operator=(SeriesMsd&&) noexcept;

    // Mean over the n - k origins of (x(i + k) - x(i))^2 for k = 1 .. n - 1 into out[k - 1]
    // (out holds at least n - 1 values; nothing is written for n <= 1).
    void operator()(std::span<const double> x, std::span<double> out);
    // The same as a new list; empty for n <= 1.
    std::vector<double> operator()(std::span<const double> x);

private:
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

// SeriesMsd of f32 values with a workspace of its own.
std::vector<double> msd_from_series(std::span<const float> x);

}  // namespace quor_engine::plans
