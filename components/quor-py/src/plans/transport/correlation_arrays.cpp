// The correlation array functions: lag correlations of series and of orientation vectors,
// transition tables of state codes and finite-difference velocities. Inputs are read through their
// strides and never modified; every result is a new array.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "run/array_args.hpp"
#include "plans/transport/correlation_arrays.hpp"
#include "run/py_arrays.hpp"

namespace nb = nanobind;

namespace quor_py::correlation {
namespace {

using array_args::array_arg;
using array_args::define_function;

// A float32 array of any dimension count, read through its strides.
struct AnyF32 {
    // The const element type keeps the code below from writing to the caller's data. The handle
    // also keeps the array alive while the view exists.
    nb::ndarray<const float, nb::numpy> a;
    // Accepts 1-D and 2-D arrays alike. For a 1-D array `j` is ignored, which fits matrix_shape
    // giving it a single column. Indices are not checked against the shape.
    float at(std::size_t i, std::size_t j) const {
        // nanobind counts strides in elements, not bytes. Signed arithmetic is needed because a
        // reversed NumPy view such as a[::-1] has a negative stride.
        std::int64_t offset = static_cast<std::int64_t>(i) * a.stride(0);
        if (a.ndim() > 1)
            offset += static_cast<std::int64_t>(j) * a.stride(1);
        return a.data()[offset];
    }
    // Needs a 3-D array, since it reads stride(2); array_time_correlation calls it after checking
    // ndim.
    float at(std::size_t i, std::size_t j, std::size_t k) const {
        return a.data()[static_cast<std::int64_t>(i) * a.stride(0) + static_cast<std::int64_t>(j) * a.stride(1) +
                        static_cast<std::int64_t>(k) * a.stride(2)];
    }
};

AnyF32 f32_arg(nb::handle value, const char* name) {
    AnyF32 view;
    // The false turns implicit conversion off, so a float64 array or a list is refused instead of
    // being copied to float32 unnoticed.
    if (!nb::try_cast(value, view.a, false))
        plan_class::conversion_error(name, value, "PyArrayDyn<f32>");
    return view;
}

struct Shape {
    std::size_t rows, cols;
};

// A 1-D array is rows of one column, a 2-D array rows of its columns.
Shape matrix_shape(const AnyF32& s, const char* label) {
    // A series of n numbers becomes n rows by 1 column, so lag_correlation needs no separate path
    // for it.
    if (s.a.ndim() == 1)
        return {s.a.shape(0), 1};
    if (s.a.ndim() == 2)
        return {s.a.shape(0), s.a.shape(1)};
    throw nb::value_error((std::string(label) + " must be a 1D or 2D array").c_str());
}

// Every value over the lag-0 value, unless that is zero.
void normalise(std::vector<float>& values) {
    // An empty series has no lag-0 value to read, and a zero one would turn the curve into NaN or
    // infinity. In both cases the values stay as they are.
    if (values.empty() || values[0] == 0.0f)
        return;
    // Must be a copy. The loop overwrites values[0] with 1 first, so a reference would divide the
    // remaining values by 1.
    const float z = values[0];
    for (float& v : values)
        v /= z;
}

// C(τ) = mean over j and k of a(j + τ, k) b(j, k), by direct sums.
nb::object lag_correlation(const AnyF32& a, const AnyF32& b, bool normalize) {
    const Shape sa = matrix_shape(a, "series_a");
    const Shape sb = matrix_shape(b, "series_b");
    // Compares the shapes after the 1-D rule, so an array of shape (n,) may be paired with one of
    // shape (n, 1).
    if (sa.rows != sb.rows || sa.cols != sb.cols)
        throw nb::value_error("input shapes must match");
    const std::size_t n = sa.rows, d = sa.cols;
    std::vector<float> out(n, 0.0f);
    // Runs every lag from 0 to n - 1 over every start, so the work grows as n² d. Long series are
    // costly here.
    for (std::size_t tau = 0; tau < n; ++tau) {
        // Summed in double, since adding many float32 products in single precision would lose
        // digits.
        double acc = 0.0;
        for (std::size_t j = 0; j + tau < n; ++j)
            for (std::size_t k = 0; k < d; ++k)
                acc += static_cast<double>(a.at(j + tau, k)) * static_cast<double>(b.at(j, k));
        // Divides by the n - tau pairs of this lag, then by the columns; max keeps an array
        // without columns from giving 0 / 0. The series 1, 2, 3 gives (1 + 4 + 9) / 3 = 4.667, (2
        // + 6) / 2 = 4 and 3 / 1 = 3. Normalised, that is 1, 0.857 and 0.643.
        out[tau] = static_cast<float>(acc / static_cast<double>(n - tau) / static_cast<double>(std::max<std::size_t>(d, 1)));
    }
    if (normalize)
        normalise(out);
    return to_array(std::move(out), {n});
}

// The arguments arrive in `v` in the order of the signature text given at registration. The series
// is correlated with itself, so its lag-0 value is its mean square; the mean is not subtracted.
nb::object array_autocorrelation(const std::vector<nb::handle>& v) {
    const AnyF32 series = f32_arg(v[0], "series");
    const bool normalize = plan_class::flag_arg(v[1], "normalize");
    return lag_correlation(series, series, normalize);
}

// The first series is the later one in each product: lag tau pairs series_a at j + tau with
// series_b at j. Swapping the arguments therefore changes the result.
nb::object array_cross_correlation(const std::vector<nb::handle>& v) {
    const AnyF32 a = f32_arg(v[0], "series_a");
    const AnyF32 b = f32_arg(v[1], "series_b");
    const bool normalize = plan_class::flag_arg(v[2], "normalize");
    return lag_correlation(a, b, normalize);
}

nb::object array_time_correlation(const std::vector<nb::handle>& v) {
    const AnyF32 vectors = f32_arg(v[0], "vectors");
    // The limit passed is the largest possible value, so the choice between 1 and 2 is enforced
    // below with its own message.
    const std::uint64_t order = plan_class::unsigned_arg(v[1], "order", UINT64_MAX);
    const bool normalize = plan_class::flag_arg(v[2], "normalize");
    if (order != 1 && order != 2)
        throw nb::value_error("order must be 1 or 2");
    const std::size_t ndim = vectors.a.ndim();
    // ndim is tested first, so shape(ndim - 1) is not evaluated for an array without dimensions.
    if (!((ndim == 3 || ndim == 2) && vectors.a.shape(ndim - 1) == 3))
        throw nb::value_error("vectors must have shape (n_frames, 3) or (n_frames, n_items, 3)");
    const std::size_t frames = vectors.a.shape(0), items = ndim == 3 ? vectors.a.shape(1) : 1;
    // Treats a (frames, 3) array as one item per frame, so the loops below have a single form.
    const auto component = [&](std::size_t t, std::size_t i, std::size_t c) {
        return ndim == 3 ? vectors.at(t, i, c) : vectors.at(t, c);
    };
    std::vector<float> lengths(frames * items);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t i = 0; i < items; ++i) {
            const float x = component(t, i, 0), y = component(t, i, 1), z = component(t, i, 2);
            const float s = (x * x + y * y) + z * z;
            // A zero vector gets length 1, so its products divide to 0 and not to NaN. With order
            // 2 such a pair then contributes 1.5 * 0 - 0.5 = -0.5 to the mean.
            lengths[t * items + i] = s == 0.0f ? 1.0f : std::sqrt(s);
        }
    std::vector<float> out(frames, 0.0f);
    for (std::size_t tau = 0; tau < frames; ++tau) {
        double acc = 0.0;
        for (std::size_t t = 0; t + tau < frames; ++t)
            for (std::size_t i = 0; i < items; ++i) {
                const float q = lengths[(t + tau) * items + i] * lengths[t * items + i];
                const float c = (component(t + tau, i, 0) * component(t, i, 0)) / q +
                                (component(t + tau, i, 1) * component(t, i, 1)) / q +
                                (component(t + tau, i, 2) * component(t, i, 2)) / q;
                // The first or second Legendre polynomial of the cosine: for c = 0.5 the term is
                // 0.5 with order 1 and 1.5 * 0.25 - 0.5 = -0.125 with order 2.
                const float term = order == 1 ? c : (1.5f * c) * c - 0.5f;
                acc += static_cast<double>(term);
            }
        out[tau] = static_cast<float>(acc / static_cast<double>(frames - tau) /
                                      static_cast<double>(std::max<std::size_t>(items, 1)));
    }
    if (normalize)
        normalise(out);
    return to_array(std::move(out), {frames});
}

nb::object transition_stats_array(const std::vector<nb::handle>& v) {
    const auto codes = array_arg<std::int64_t, 2>(v[0], "codes", "PyArray<i64, Ix2>");
    // A lag of 0 is raised to 1, so a frame is not compared with itself.
    const std::uint64_t lag = std::max<std::uint64_t>(plan_class::unsigned_arg(v[1], "lag", UINT64_MAX), 1);
    const std::size_t frames = codes.dim(0), items = codes.dim(1);
    std::vector<double> counts(16, 0.0);
    // Leaves the counts at zero when no pair of frames is that far apart. It also bounds `lag` by
    // the frame count, so t + lag cannot wrap around for a huge lag.
    if (frames > lag && items > 0)
        for (std::size_t t = 0; t + lag < frames; ++t)
            for (std::size_t i = 0; i < items; ++i) {
                const std::int64_t a = codes.at(t, i), b = codes.at(t + lag, i);
                // A pair with a code outside 0 to 3 at either end is skipped. The index has the
                // earlier state as row and the later as column: going from 2 to 1 counts in
                // element 2 * 4 + 1 = 9.
                if (a >= 0 && a <= 3 && b >= 0 && b <= 3)
                    counts[static_cast<std::size_t>(a * 4 + b)] += 1.0;
            }
    std::vector<double> probabilities = counts;
    for (std::size_t r = 0; r < 4; ++r) {
        // Taken from `counts`, which stays unchanged while `probabilities` is divided. A row 3, 1,
        // 0, 0 becomes 0.75, 0.25, 0, 0; the row of a state that was not left in the data stays
        // zero instead of NaN.
        const double s = counts[r * 4] + counts[r * 4 + 1] + counts[r * 4 + 2] + counts[r * 4 + 3];
        if (s > 0.0)
            for (std::size_t c = 0; c < 4; ++c)
                probabilities[r * 4 + c] /= s;
    }
    return nb::make_tuple(to_array(std::move(counts), {4, 4}), to_array(std::move(probabilities), {4, 4}));
}

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

nb::object velocity_differences_array(const std::vector<nb::handle>& v) {
    const auto coords = array_arg<double, 3>(v[0], "coords", "PyArray<f64, Ix3>");
    const auto dt_steps = array_arg<double, 1>(v[1], "dt_steps", "PyArray<f64, Ix1>");
    const double fallback = plan_class::real_arg(v[2], "fallback_dt");
    if (coords.dim(2) != 3)
        throw nb::value_error("coords must have shape (n_frames, n_atoms, 3)");
    if (!positive_finite(fallback))
        throw nb::value_error("fallback_dt must be positive");
    const std::size_t frames = coords.dim(0), atoms = coords.dim(1);
    // The test keeps the unsigned subtraction from wrapping for an array without frames. One frame
    // also gives zero steps and an empty result.
    const std::size_t steps = frames > 1 ? frames - 1 : 0;
    std::vector<double> out(steps * atoms * 3, 0.0);
    for (std::size_t t = 0; t < steps; ++t) {
        // `dt_steps` may be shorter than the number of steps. Missing entries read 0, which
        // positive_finite refuses, so they take the fallback just as zero, negative, NaN or
        // infinite entries do.
        const double given = t < dt_steps.dim(0) ? dt_steps.at(t) : 0.0;
        const double dt = positive_finite(given) ? given : fallback;
        for (std::size_t j = 0; j < atoms; ++j)
            for (std::size_t c = 0; c < 3; ++c)
                out[(t * atoms + j) * 3 + c] = (coords.at(t + 1, j, c) - coords.at(t, j, c)) / dt;
    }
    return to_array(std::move(out), {steps, atoms, 3});
}

}  // namespace

// The signature texts give the argument order that the functions read by index from `v`, so both
// must change together.
void register_array_functions(nb::module_& m) {
    define_function(m, "array_autocorrelation", "array_autocorrelation(series, normalize)", array_autocorrelation);
    define_function(m, "array_cross_correlation", "array_cross_correlation(series_a, series_b, normalize)",
                    array_cross_correlation);
    define_function(m, "array_time_correlation", "array_time_correlation(vectors, order, normalize)",
                    array_time_correlation);
    define_function(m, "transition_stats_array", "transition_stats_array(codes, lag)", transition_stats_array);
    define_function(m, "velocity_differences_array", "velocity_differences_array(coords, dt_steps, fallback_dt)",
                    velocity_differences_array);
}

}  // namespace quor_py::correlation
