// The geometry array functions. Inputs are read through their strides and never modified; every
// result is a new array.
#include "plans/geometry/geometry_arrays.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "run/array_args.hpp"
#include "core/bindings.hpp"
#include "run/py_arrays.hpp"

namespace nb = nanobind;

namespace quor_py::geometry {
namespace {

using namespace array_args;

// Implements array functions that share no state and follow one path: read the handles by
// position, check types and then shapes, compute, and return a new array. Bad shapes and values
// leave through value_error, which throws and never returns, so code after a check may rely on it.
// The periodic functions share wrap for the nearest-image step. The registration at the end ties
// each function to its Python name and signature.
[[noreturn]] void value_error(const char* text) { throw nb::value_error(text); }

// Wraps one component into a box length: v - L * rint(v / L), halves to even.
double wrap(double v, double length) { return v - length * std::nearbyint(v / length); }

// Cuts the x range into bins of width step and averages the lowest y values of each bin, at most
// points of them. Row 0 of the result holds the left bin edges, row 1 the averages.
nb::object lowestcurve_array(const std::vector<nb::handle>& v) {
    const auto xy = array_arg<double, 2>(v[0], "xy", "PyArray<f64, Ix2>");
    const std::uint64_t points = plan_class::unsigned_arg(v[1], "points", std::numeric_limits<std::uint64_t>::max());
    const double step = plan_class::real_arg(v[2], "step");
    if (points == 0)
        value_error("points must be positive");
    if (!std::isfinite(step) || !(step > 0.0))
        value_error("step must be positive");
    // The first axis is tested first, so a 2 by 2 array is read as one row of x and one row of y.
    bool rows;
    if (xy.dim(0) == 2)
        rows = true;
    else if (xy.dim(1) == 2)
        rows = false;
    else
        value_error("data must have shape (2, N) or (N, 2)");
    const std::size_t n = rows ? xy.dim(1) : xy.dim(0);
    const auto x = [&](std::size_t i) { return rows ? xy.at(0, i) : xy.at(i, 0); };
    const auto y = [&](std::size_t i) { return rows ? xy.at(1, i) : xy.at(i, 1); };
    // Starting from the opposite infinities means that x values which are all NaN leave lo_x
    // infinite, which the check after the loop catches.
    double lo_x = std::numeric_limits<double>::infinity(), hi_x = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = x(i);
        if (std::isnan(xi))
            continue;
        lo_x = std::min(lo_x, xi);
        hi_x = std::max(hi_x, xi);
    }
    // Without a finite x range of positive width there is nothing to bin, so empty input, all-NaN
    // x, infinite x or a single repeated x gives an empty array of shape (2, 0).
    if (n == 0 || !std::isfinite(lo_x) || !std::isfinite(hi_x) || hi_x <= lo_x)
        return to_array(std::vector<float>{}, {2, 0});
    // Rounded up so that a partial last bin is kept: a range of 1.0 with step 0.4 gives 2.5 and so
    // 3 bins.
    const auto bins = static_cast<std::size_t>(std::ceil((hi_x - lo_x) / step));
    // The first half holds the edges and the second half the averages. A bin without points keeps
    // the initial 0.0 as its average.
    std::vector<float> out(2 * bins, 0.0f);
    std::vector<double> ys;
    for (std::size_t b = 0; b < bins; ++b) {
        // Computed from the bin number rather than by repeated addition, so rounding errors do not
        // build up along the range.
        const double lo = static_cast<double>(b) * step + lo_x;
        const double hi = lo + step;
        out[b] = static_cast<float>(lo);
        ys.clear();
        // Bins are half-open, so an x on an inner edge belongs to the bin on its right. A NaN x
        // fails both comparisons and enters no bin. The whole input is scanned once per bin.
        for (std::size_t i = 0; i < n; ++i)
            if (x(i) >= lo && x(i) < hi)
                ys.push_back(y(i));
        if (ys.empty())
            continue;
        // A plain less-than is no valid sort order once y contains NaN. In this order a NaN with a
        // clear sign bit sorts after the numbers, so it reaches the average only if the bin has
        // too few of them.
        std::stable_sort(ys.begin(), ys.end(), [](double a, double c) {
            // IEEE total order: a sign-magnitude integer comparison.
            auto key = [](double d) {
                std::int64_t k;
                std::memcpy(&k, &d, sizeof k);
                // Negative doubles have bit patterns that grow with magnitude, so they are
                // mirrored: -0.0 maps to -1, just below +0.0 at 0. The order of the subtractions
                // avoids overflow.
                return k < 0 ? std::numeric_limits<std::int64_t>::min() - k - 1 : k;
            };
            return key(a) < key(c);
        });
        // A bin with fewer values than points averages all it has; k is at least 1 here, so the
        // division is defined.
        const std::size_t k = std::min<std::uint64_t>(points, ys.size());
        double sum = 0.0;
        for (std::size_t i = 0; i < k; ++i)
            sum += ys[i];
        out[bins + b] = static_cast<float>(sum / static_cast<double>(k));
    }
    return to_array(std::move(out), {2, bins});
}

// Wraps each frame's vector with that frame's own box lengths, so the two arrays must match row by
// row.
nb::object apply_orthorhombic_pbc_vectors(const std::vector<nb::handle>& v) {
    const auto vectors = array_arg<double, 2>(v[0], "vectors", "PyArray<f64, Ix2>");
    const auto box = array_arg<double, 2>(v[1], "box_lengths", "PyArray<f64, Ix2>");
    if (vectors.dim(1) != 3)
        value_error("vectors must have shape (n_frames, 3)");
    if (box.dim(1) != 3)
        value_error("box must have shape (n_frames, 3)");
    if (vectors.dim(0) != box.dim(0))
        value_error("vectors and box must have the same frame count");
    const std::size_t frames = vectors.dim(0);
    std::vector<double> out(frames * 3);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t k = 0; k < 3; ++k) {
            const double length = box.at(i, k);
            const double value = vectors.at(i, k);
            // A component whose length is zero, negative or NaN is copied unchanged. With length
            // 10, a value of 7 becomes -3, while 5 stays 5 because rint(0.5) is 0.
            out[i * 3 + k] = length > 0.0 ? wrap(value, length) : value;
        }
    return to_array(std::move(out), {frames, 3});
}

// Returns rows of (id, value): one per atom for byatom, one mean per residue for byres, and a
// single overall mean with id 0 for bymask.
nb::object fluct_aggregate_array(const std::vector<nb::handle>& v) {
    const auto values = array_arg<float, 1>(v[0], "values", "PyArray<f32, Ix1>");
    const auto indices = array_arg<std::int64_t, 1>(v[1], "indices", "PyArray<i64, Ix1>");
    const auto resids = opt_array_arg<std::int64_t, 1>(v[2], "resids", "PyArray<i64, Ix1>");
    const std::string mode = plan_class::text_arg(v[3], "mode");
    const std::size_t n = values.dim(0);
    if (indices.dim(0) != n)
        value_error("values and indices must have the same length");
    // resids matter only in this mode; in the others their length is not checked and they are
    // ignored.
    if (mode == "byres") {
        if (!resids)
            value_error("resids are required for byres mode");
        if (resids->dim(0) != n)
            value_error("resids and values must have the same length");
    }
    std::vector<float> out;
    if (mode == "byatom") {
        out.reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i)
            out.insert(out.end(), {static_cast<float>(indices.at(i)), values.at(i)});
    } else if (mode == "byres") {
        // Three parallel vectors with one entry per distinct residue, in order of first
        // appearance; equal ids need not be adjacent. Resids 5, 3, 5 with values 1, 2, 3 give the
        // rows (5, 2) and (3, 2).
        std::vector<std::int64_t> ids;
        std::vector<double> sums;
        std::vector<std::size_t> counts;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t id = resids->at(i);
            const auto it = std::find(ids.begin(), ids.end(), id);
            // Taken before the push_back calls, which may invalidate the iterator. For a new id it
            // equals the old size, which is the index of the entry about to be added.
            const auto r = static_cast<std::size_t>(it - ids.begin());
            if (it == ids.end()) {
                ids.push_back(id);
                sums.push_back(0.0);
                counts.push_back(0);
            }
            sums[r] += values.at(i);
            ++counts[r];
        }
        for (std::size_t r = 0; r < ids.size(); ++r)
            out.insert(out.end(), {static_cast<float>(ids[r]), static_cast<float>(sums[r] / static_cast<double>(counts[r]))});
    } else if (mode == "bymask") {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            sum += values.at(i);
        // Empty input yields 0.0 instead of a division by zero.
        out = {0.0f, n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n))};
    } else {
        value_error("mode must be byatom, byres, or bymask");
    }
    // Read before out is moved into the call that needs both.
    const std::size_t rows = out.size() / 2;
    return to_array(std::move(out), {rows, 2});
}

// Returns each pair once as a flat list with the first index varying slowest: for three atoms
// (0,1), (0,2), (1,2).
nb::object pair_distances_array(const std::vector<nb::handle>& v) {
    const auto coords = array_arg<double, 2>(v[0], "coords", "PyArray<f64, Ix2>");
    const std::string pbc = plan_class::text_arg(v[1], "pbc");
    const auto box = opt_array_arg<double, 1>(v[2], "box_lengths", "PyArray<f64, Ix1>");
    if (coords.dim(1) != 3)
        value_error("coords must have shape (n_atoms, 3)");
    if (pbc != "none" && pbc != "orthorhombic")
        value_error("pbc must be 'none' or 'orthorhombic'");
    const bool periodic = pbc == "orthorhombic";
    double lengths[3] = {0.0, 0.0, 0.0};
    if (periodic) {
        if (!box)
            value_error("pbc='orthorhombic' requires box lengths");
        // Zero is refused because wrap divides by the length. The sign does not matter there,
        // since it cancels between the quotient and the product.
        if (box->dim(0) != 3 || box->at(0) == 0.0 || box->at(1) == 0.0 || box->at(2) == 0.0)
            value_error("pbc='orthorhombic' requires nonzero box lengths");
        for (std::size_t k = 0; k < 3; ++k)
            lengths[k] = box->at(k);
    }
    const std::size_t n = coords.dim(0);
    std::vector<double> out;
    out.reserve(n < 2 ? 0 : n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double sq = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                double d = coords.at(j, k) - coords.at(i, k);
                // Each axis is wrapped on its own: a difference of 9 in a box of 10 becomes -1 and
                // adds 1 to the squared distance.
                if (periodic)
                    d = wrap(d, lengths[k]);
                sq += d * d;
            }
            out.push_back(std::sqrt(sq));
        }
    const std::size_t count = out.size();
    return to_array(std::move(out), {count});
}

// Copies the chosen atoms of each frame in the order keep_idx lists them; a repeated index is
// copied again.
nb::object closest_gather_array(const std::vector<nb::handle>& v) {
    const auto coords = array_arg<float, 3>(v[0], "coords", "PyArray<f32, Ix3>");
    const auto keep = array_arg<std::int64_t, 2>(v[1], "keep_idx", "PyArray<i64, Ix2>");
    if (coords.dim(2) != 3)
        value_error("coords must have shape (n_frames, n_atoms, 3)");
    if (keep.dim(0) != coords.dim(0))
        value_error("keep_idx frame count must match coords");
    const std::size_t frames = keep.dim(0), kept = keep.dim(1), atoms = coords.dim(1);
    std::vector<float> out(frames * kept * 3, 0.0f);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t k = 0; k < kept; ++k) {
            const std::int64_t a = keep.at(f, k);
            // The sign is tested before the cast, which would turn -1 into a huge number. Negative
            // indices do not count from the end, and one bad index fails the whole call.
            if (a < 0 || static_cast<std::uint64_t>(a) >= atoms)
                value_error("keep_idx contains out-of-range atom index");
            // The output is laid out by frame, then kept atom, then component: with two kept
            // atoms, frame 1, atom 0, component 2 lands at (1 * 2 + 0) * 3 + 2 = 8.
            for (std::size_t c = 0; c < 3; ++c)
                out[(f * kept + k) * 3 + c] = coords.at(f, static_cast<std::size_t>(a), c);
        }
    return to_array(std::move(out), {frames, kept, 3});
}

}  // namespace

// The functions index their handles without checking how many there are, so each signature must
// list its parameters in the order in which the function reads v[0], v[1] and so on.
void register_array_functions(nb::module_& m) {
    define_function(m, "lowestcurve_array", "lowestcurve_array(xy, points, step)", lowestcurve_array);
    define_function(m, "apply_orthorhombic_pbc_vectors", "apply_orthorhombic_pbc_vectors(vectors, box_lengths)",
                    apply_orthorhombic_pbc_vectors);
    define_function(m, "fluct_aggregate_array", "fluct_aggregate_array(values, indices, resids=None, mode=\"byatom\")",
                    fluct_aggregate_array);
    define_function(m, "pair_distances_array", "pair_distances_array(coords, pbc=\"none\", box_lengths=None)",
                    pair_distances_array);
    define_function(m, "closest_gather_array", "closest_gather_array(coords, keep_idx)", closest_gather_array);
}

}  // namespace quor_py::geometry
