#pragma once
// Correlations of real series through single-precision complex FFTs (FFTW), and the FFT form of
// the mean squared displacement of one series.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quor_engine::plans::analysis {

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

// Mean over origins of (x(i + k) - x(i))^2 for k = 1 .. n - 1 (element k - 1); empty for n <= 1.
std::vector<double> msd_from_series(std::span<const float> x, FftWorkspace& fft);
std::vector<double> msd_from_series(std::span<const float> x);

}  // namespace quor_engine::plans::analysis
