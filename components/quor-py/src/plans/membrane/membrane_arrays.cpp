// Module functions on NumPy arrays alone that the membrane and mode analyses need: two-dimensional
// binned statistics, nearest-neighbour filling of grid holes, the label composition of neighbour
// matrices, per-frame bond order parameters, and principal-mode projections and trajectories.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "run/array_args.hpp"
#include "plans/membrane/membrane_plans.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"

namespace nb = nanobind;

namespace quor_py::analysis {
namespace {

using array_args::array_arg;
using array_args::define_function;
using array_args::opt_array_arg;

// ---- binned statistics ----------------------------------------------------------------------------

enum class Statistic { Mean, Std, Median, Count, Sum, Min, Max };

// Matches the text exactly, case included, so "Mean" is refused with ValueError. A new enumerator
// needs a row in this table as well, or its name stays unknown to Python callers.
Statistic parse_statistic(const std::string& text) {
    // Built once, on the first call, and reused afterwards; the entries point at string literals,
    // which live as long as the program.
    static const std::pair<const char*, Statistic> names[] = {
        {"mean", Statistic::Mean}, {"std", Statistic::Std}, {"median", Statistic::Median},
        {"count", Statistic::Count}, {"sum", Statistic::Sum}, {"min", Statistic::Min}, {"max", Statistic::Max}};
    for (const auto& [name, stat] : names)
        if (text == name)
            return stat;
    throw nb::value_error("statistic must be mean, std, median, count, sum, min, or max");
}

// The bin of `v` among increasing edges (the last bin closed on the right), or -1 outside them.
std::ptrdiff_t bin_of(const double* edges, std::size_t n_edges, double v) {
    // Reads the first and last edge as the bounds, which needs increasing edges and at least two
    // of them; the caller checks the count before it gets here.
    if (v < edges[0] || v > edges[n_edges - 1])
        return -1;
    // The search below is half-open and would put a value on the last edge past the last bin, so
    // that value is placed by hand. With edges 0, 1, 2 the value 2 gives 3 - 2 = bin 1.
    if (v == edges[n_edges - 1])
        return static_cast<std::ptrdiff_t>(n_edges) - 2;
    // Finds the first edge greater than v, so a value on an inner edge belongs to the bin that
    // starts there. With edges 0, 1, 2, v = 1 gives k = 2 and bin 1, and v = 0.5 gives k = 1 and
    // bin 0.
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(edges, edges + n_edges, v) - edges);
    // A NaN passes both range tests above, since comparisons with it are false, and the search
    // then returns the end; k == n_edges turns that into -1 instead of a bin past the last.
    if (k == 0 || k == n_edges)
        return -1;
    return static_cast<std::ptrdiff_t>(k) - 1;
}

// A key whose integer order is the IEEE total order of doubles.
std::int64_t total_order_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    // Negative doubles grow in magnitude as their bits grow, so flipping all bits but the sign
    // puts them in ascending order. -0.0 becomes -1 and sorts just before 0.0, whose key is 0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Works in two passes: the first adds each usable sample to its cell, the second reduces each cell
// to one float32. Returns the pair (statistic, counts), both nx x ny, so a caller can see how many
// samples stand behind a value.
nb::object binned_statistic_2d_array(const std::vector<nb::handle>& v) {
    const auto x = array_arg<double, 1>(v[0], "x", "PyArray<f64, Ix1>");
    const auto y = array_arg<double, 1>(v[1], "y", "PyArray<f64, Ix1>");
    const auto values = array_arg<double, 1>(v[2], "values", "PyArray<f64, Ix1>");
    const auto xe = array_arg<double, 1>(v[3], "x_edges", "PyArray<f64, Ix1>");
    const auto ye = array_arg<double, 1>(v[4], "y_edges", "PyArray<f64, Ix1>");
    const std::string statistic = plan_class::text_arg(v[5], "statistic");
    const std::size_t n = x.dim(0);
    // One index reads all three arrays in the loop below, so their lengths must agree.
    if (y.dim(0) != n || values.dim(0) != n)
        throw nb::value_error("x, y, and values must have the same shape");
    // Must come before nx and ny are formed: with an empty edge array the unsigned subtraction
    // would wrap to a huge size.
    if (xe.dim(0) < 2 || ye.dim(0) < 2)
        throw nb::value_error("bins must define at least one bin per dimension");
    // bin_of searches the edges through a raw pointer, one element after the next, so a view such
    // as edges[::2] would be read wrongly. The samples go through at() and need no such check.
    if (xe.a.stride(0) != 1)
        throw nb::value_error("x_edges must be contiguous");
    if (ye.a.stride(0) != 1)
        throw nb::value_error("y_edges must be contiguous");
    const Statistic stat = parse_statistic(statistic);
    // These three need the samples themselves; the other statistics come from running sums, so
    // their memory depends on the grid and not on the number of samples.
    const bool keep_values = stat == Statistic::Median || stat == Statistic::Min || stat == Statistic::Max;

    const std::size_t nx = xe.dim(0) - 1, ny = ye.dim(0) - 1, cells = nx * ny;
    std::vector<std::int64_t> counts(cells, 0);
    // sum_sq stays empty unless the statistic is Std; the loop writes to it under the same
    // condition, and the two tests must stay in step.
    std::vector<double> sum(cells, 0.0), sum_sq(stat == Statistic::Std ? cells : 0, 0.0);
    std::vector<std::vector<double>> lists(keep_values ? cells : 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double px = x.at(i), py = y.at(i), pv = values.at(i);
        // A sample with NaN or infinity in its position or value is left out altogether, from the
        // counts too, so that one such value cannot spoil the sum of a cell.
        if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(pv))
            continue;
        const std::ptrdiff_t bx = bin_of(xe.a.data(), xe.dim(0), px);
        const std::ptrdiff_t by = bin_of(ye.a.data(), ye.dim(0), py);
        if (bx < 0 || by < 0)
            continue;
        // Row-major with y fastest, to match the {nx, ny} shape of the results: with ny = 3, bx =
        // 1 and by = 2 give cell 5.
        const std::size_t c = static_cast<std::size_t>(bx) * ny + static_cast<std::size_t>(by);
        ++counts[c];
        sum[c] += pv;
        if (stat == Statistic::Std)
            sum_sq[c] += pv * pv;
        if (keep_values)
            lists[c].push_back(pv);
    }

    // Cells start as NaN, and the mean, standard deviation, median, minimum and maximum of an
    // empty cell stay so. Count and Sum are written before the empty test below and give 0 there.
    std::vector<float> out(cells, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t c = 0; c < cells; ++c) {
        const double count = static_cast<double>(counts[c]);
        if (stat == Statistic::Count) {
            out[c] = static_cast<float>(count);
            continue;
        }
        if (stat == Statistic::Sum) {
            out[c] = static_cast<float>(sum[c]);
            continue;
        }
        // Keeps the division by count, and front() and back() on the sample list, away from empty
        // cells.
        if (counts[c] == 0)
            continue;
        switch (stat) {
            case Statistic::Mean: out[c] = static_cast<float>(sum[c] / count); break;
            case Statistic::Std: {
                const double mean = sum[c] / count;
                // The population form, divided by the count and not by count - 1: samples 1 and 3
                // give 10 / 2 - 2 * 2 = 1 and a deviation of 1. Rounding can leave a tiny negative
                // difference for near-equal samples, and max with 0 keeps the root from giving
                // NaN.
                out[c] = static_cast<float>(std::sqrt(std::max(sum_sq[c] / count - mean * mean, 0.0)));
                break;
            }
            default: {
                std::vector<double>& l = lists[c];
                // Sorting by the key makes the result independent of sample order even for zeros:
                // -0.0 comes before 0.0, where a plain < would call them equal.
                std::sort(l.begin(), l.end(),
                          [](double a, double b) { return total_order_key(a) < total_order_key(b); });
                // At least 1 here, because a list grows together with its count. An even length
                // averages the two middle samples: 1, 2, 4, 9 gives (2 + 4) * 0.5 = 3.
                const std::size_t k = l.size();
                if (stat == Statistic::Min)
                    out[c] = static_cast<float>(l.front());
                else if (stat == Statistic::Max)
                    out[c] = static_cast<float>(l.back());
                else
                    out[c] = static_cast<float>(k % 2 == 1 ? l[k / 2] : (l[k / 2 - 1] + l[k / 2]) * 0.5);
            }
        }
    }
    return nb::make_tuple(to_array(std::move(out), {nx, ny}), to_array(std::move(counts), {nx, ny}));
}

// ---- grid filling ---------------------------------------------------------------------------------

nb::object nearest_fill_grid_array(const std::vector<nb::handle>& v) {
    const auto grid = array_arg<float, 2>(v[0], "grid", "PyArray<f32, Ix2>");
    const bool tile = plan_class::flag_arg(v[1], "tile");
    const std::size_t rows = grid.dim(0), cols = grid.dim(1);
    // Works on a row-major copy, so the caller's array is not changed and may have any strides.
    std::vector<float> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            out[r * cols + c] = grid.at(r, c);

    // A finite cell by row, column and value. The coordinates are signed because they are
    // subtracted from each other below.
    struct Source {
        std::int64_t r, c;
        float value;
    };
    std::vector<Source> finite;
    bool any_hole = false;
    // Scans in row-major order, and that order of the finite cells later decides between equally
    // near ones. Infinities count as holes just as NaN does.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isfinite(out[i]))
            finite.push_back({static_cast<std::int64_t>(i / cols), static_cast<std::int64_t>(i % cols), out[i]});
        else
            any_hole = true;
    }
    // Without a finite cell there is nothing to fill from, and without a hole nothing to fill;
    // both return the copy as it is.
    if (finite.empty() || !any_hole)
        return to_array(std::move(out), {rows, cols});

    // With tiling the sources are the 3 x 3 copies of the grid, the holes sit in the centre copy.
    std::vector<Source> sources;
    // Shift of the holes into the centre copy; zero without tiling, where sources and holes share
    // the grid's own coordinates.
    std::int64_t off_r = 0, off_c = 0;
    if (tile) {
        // Makes distances wrap round the grid. With 4 columns, a hole in column 0 sits at column 4
        // of the tiled grid, and the finite cell in column 3 has a copy at column 3, so they are 1
        // apart and not 3.
        const auto R = static_cast<std::int64_t>(rows), C = static_cast<std::int64_t>(cols);
        off_r = R;
        off_c = C;
        // Copy row i, then cell row, then copy column j, then cell column.
        for (std::int64_t i = 0; i < 3; ++i)
            for (std::int64_t r = 0; r < R; ++r)
                for (std::int64_t j = 0; j < 3; ++j)
                    for (const Source& s : finite)
                        if (s.r == r)
                            sources.push_back({s.r + i * R, s.c + j * C, s.value});
    } else {
        sources = finite;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Tests the input and not the copy being filled. The sources were collected beforehand, so
        // a filled value never feeds another hole.
        if (std::isfinite(grid.at(i / cols, i % cols)))
            continue;
        const std::int64_t r = static_cast<std::int64_t>(i / cols) + off_r;
        const std::int64_t c = static_cast<std::int64_t>(i % cols) + off_c;
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        float value = out[i];
        for (const Source& s : sources) {
            // Squared distance in whole numbers orders cells as the true distance does, and makes
            // ties exact instead of subject to rounding.
            const std::int64_t d = (r - s.r) * (r - s.r) + (c - s.c) * (c - s.c);
            // The strict comparison keeps the first of equally near sources, so the result depends
            // on the order in which they were listed. A hole at (1, 1) with finite cells at (0, 1)
            // and (1, 0) takes the value of (0, 1).
            if (d < best) {
                best = d;
                value = s.value;
            }
        }
        out[i] = value;
    }
    return to_array(std::move(out), {rows, cols});
}

// ---- lipid helpers --------------------------------------------------------------------------------

nb::object lipid_neighbour_composition_array(const std::vector<nb::handle>& v) {
    // For each frame and residue i, adds up the matrix entries of the residues j that carry each
    // label. Entries are used as weights, so a matrix with values other than 0 and 1 gives
    // weighted sums.
    const auto matrix = array_arg<std::int64_t, 3>(v[0], "matrix", "PyArray<i64, Ix3>");
    const auto labels = array_arg<std::int64_t, 2>(v[1], "labels", "PyArray<i64, Ix2>");
    const auto label_values = array_arg<std::int64_t, 1>(v[2], "label_values", "PyArray<i64, Ix1>");
    const std::size_t frames = matrix.dim(0), n = matrix.dim(1), n_labels = label_values.dim(0);
    if (matrix.dim(2) != n)
        throw nb::value_error("neighbour_matrix must have shape (n_frames, n_residues, n_residues)");
    // The labels run residues first and frames second, the reverse of the matrix, which is why
    // they are read as (j, f) below.
    if (labels.dim(0) != n || labels.dim(1) != frames)
        throw nb::value_error("labels must have shape (n_residues, n_frames)");
    std::vector<std::uint32_t> counts(frames * n * n_labels, 0);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                const std::int64_t w = matrix.at(f, i, j);
                if (w == 0)
                    continue;
                const std::int64_t label = labels.at(j, f);
                // Stops at the first match: when label_values repeats a label, the later column
                // stays 0. A neighbour whose label is not listed is counted nowhere.
                for (std::size_t m = 0; m < n_labels; ++m)
                    if (label_values.at(m) == label) {
                        // Unsigned addition wraps instead of overflowing. The flat index runs
                        // frame, residue, label: f = 1, n = 3, i = 2, two labels and m = 1 give (3
                        // + 2) * 2 + 1 = 11.
                        counts[(f * n + i) * n_labels + m] += static_cast<std::uint32_t>(w);
                        break;
                    }
            }
    // Reinterpreting the bits as signed restores negative totals: a single weight of -1 is stored
    // as 4294967295 and comes out as -1.
    std::vector<std::int32_t> out(counts.size());
    std::transform(counts.begin(), counts.end(), out.begin(), [](std::uint32_t c) { return std::bit_cast<std::int32_t>(c); });
    return to_array(std::move(out), {frames, n, n_labels});
}

nb::object lipid_scd_chunk_array(const std::vector<nb::handle>& v) {
    // Gives (3 cos² - 1) / 2 for each bond a to b and frame, together with a mask of the entries
    // that were computed. A bond along the axis gives 1, one at right angles to it -0.5.
    const auto coords = array_arg<double, 3>(v[0], "coords", "PyArray<f64, Ix3>");
    const auto idx_a = array_arg<std::int64_t, 1>(v[1], "idx_a", "PyArray<i64, Ix1>");
    const auto idx_b = array_arg<std::int64_t, 1>(v[2], "idx_b", "PyArray<i64, Ix1>");
    const auto axis = array_arg<double, 1>(v[3], "axis", "PyArray<f64, Ix1>");
    const std::string pbc = plan_class::text_arg(v[4], "pbc");
    const auto box = opt_array_arg<double, 2>(v[5], "box_lengths", "PyArray<f64, Ix2>");
    if (coords.dim(2) != 3)
        throw nb::value_error("coords must have shape (n_frames, n_atoms, 3)");
    if (idx_a.dim(0) != idx_b.dim(0))
        throw nb::value_error("idx_a and idx_b must have the same length");
    if (axis.dim(0) != 3)
        throw nb::value_error("axis must have length 3");
    const std::size_t frames = coords.dim(0), atoms = coords.dim(1), bonds = idx_a.dim(0);
    bool periodic = false;
    // The box is required and checked in this mode alone; with "none" a box that was passed is not
    // used.
    if (pbc == "orthorhombic") {
        if (!box)
            throw nb::value_error("pbc='orthorhombic' requires box");
        if (box->dim(0) != frames || box->dim(1) != 3)
            throw nb::value_error("box must have shape (n_frames, 3)");
        periodic = true;
    } else if (pbc != "none") {
        throw nb::value_error("pbc must be 'none' or 'orthorhombic'");
    }
    // Used as given, without normalising, so the value below is a true cosine for an axis of
    // length 1.
    const double ax[3] = {axis.at(0), axis.at(1), axis.at(2)};
    std::vector<float> values(frames * bonds, 0.0f);
    // 1 where a value was computed. It separates an order parameter that really is 0 from the 0
    // left for a bond without direction.
    std::vector<std::int64_t> valid(frames * bonds, 0);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t k = 0; k < bonds; ++k) {
            const std::int64_t a = idx_a.at(k), b = idx_b.at(k);
            // The sign is tested before the casts, so a negative index is refused and does not
            // count from the end as in Python. One bad index raises for the whole call.
            if (a < 0 || b < 0 || static_cast<std::uint64_t>(a) >= atoms || static_cast<std::uint64_t>(b) >= atoms)
                throw nb::value_error("bond index contains out-of-range atom index");
            double d[3];
            for (std::size_t c = 0; c < 3; ++c)
                d[c] = coords.at(f, static_cast<std::size_t>(b), c) - coords.at(f, static_cast<std::size_t>(a), c);
            if (periodic) {
                // The lengths are divisors in the next loop, so zeros are refused first.
                for (std::size_t c = 0; c < 3; ++c) {
                    const double L = box->at(f, c);
                    if (L == 0.0)
                        throw nb::value_error("box lengths must be non-zero for pbc");
                }
                for (std::size_t c = 0; c < 3; ++c) {
                    const double L = box->at(f, c);
                    // Takes the nearest periodic image along each axis on its own: with L = 10 a
                    // difference of 9 becomes 9 - 1 * 10 = -1.
                    d[c] -= std::nearbyint(d[c] / L) * L;
                }
            }
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // Two atoms at the same point have no direction; value and mask stay 0 and the
            // division is avoided.
            if (r2 == 0.0)
                continue;
            const double cosine = (d[0] * ax[0] + d[1] * ax[1] + d[2] * ax[2]) / std::sqrt(r2);
            values[f * bonds + k] = static_cast<float>((3.0 * cosine * cosine - 1.0) * 0.5);
            valid[f * bonds + k] = 1;
        }
    return nb::make_tuple(to_array(std::move(values), {frames, bonds}), to_array(std::move(valid), {frames, bonds}));
}

// ---- principal modes ------------------------------------------------------------------------------

nb::object mode_corr_array(const std::vector<nb::handle>& v) {
    // For each pair and mode, projects the difference of the two atoms' mode displacements onto
    // the unit vector between their average positions. Positive means that the mode moves the
    // atoms apart, negative together.
    const auto vecs = array_arg<double, 2>(v[0], "vecs", "PyArray<f64, Ix2>");
    const auto avg = array_arg<double, 2>(v[1], "average_coords", "PyArray<f64, Ix2>");
    const auto pairs = array_arg<std::int64_t, 2>(v[2], "pairs", "PyArray<i64, Ix2>");
    if (avg.dim(1) != 3)
        throw nb::value_error("average_coords must be (n_atoms, 3)");
    if (pairs.dim(1) != 2)
        throw nb::value_error("pairs must have shape (n_pairs, 2)");
    const std::size_t atoms = avg.dim(0), modes = vecs.dim(0), n_pairs = pairs.dim(0);
    // Each mode row holds x, y, z of atom 0, then of atom 1 and so on, so atom i starts at column
    // 3 * i.
    if (vecs.dim(1) != 3 * atoms)
        throw nb::value_error("eigenvector feature size must match average_coords");
    std::vector<float> out(n_pairs * modes, 0.0f);
    for (std::size_t p = 0; p < n_pairs; ++p) {
        const std::int64_t u = pairs.at(p, 0), s = pairs.at(p, 1);
        // A pair with an index outside the atoms is skipped and keeps a row of zeros; unlike
        // lipid_scd_chunk_array, this raises no error.
        if (u < 0 || s < 0 || static_cast<std::uint64_t>(u) >= atoms || static_cast<std::uint64_t>(s) >= atoms)
            continue;
        const auto iu = static_cast<std::size_t>(u), is = static_cast<std::size_t>(s);
        double d[3];
        for (std::size_t c = 0; c < 3; ++c)
            d[c] = avg.at(is, c) - avg.at(iu, c);
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // Atoms with the same average position have no direction between them, so their row stays
        // 0 too.
        if (r2 == 0.0)
            continue;
        const double r = std::sqrt(r2);
        for (std::size_t m = 0; m < modes; ++m) {
            double dot = 0.0;
            for (std::size_t c = 0; c < 3; ++c)
                dot += (vecs.at(m, 3 * is + c) - vecs.at(m, 3 * iu + c)) * (d[c] / r);
            out[p * modes + m] = static_cast<float>(dot);
        }
    }
    return to_array(std::move(out), {n_pairs, modes});
}

nb::object mode_trajout_array(const std::vector<nb::handle>& v) {
    // Moves the average structure along one mode in equal steps, from pcmin to pcmax, and returns
    // the positions as (frames, atoms, 3).
    const auto avg = array_arg<double, 2>(v[0], "average_coords", "PyArray<f64, Ix2>");
    const auto mode = array_arg<double, 1>(v[1], "mode_vec", "PyArray<f64, Ix1>");
    const double pcmin = plan_class::real_arg(v[2], "pcmin");
    const double pcmax = plan_class::real_arg(v[3], "pcmax");
    const std::uint64_t nframes = plan_class::unsigned_arg(v[4], "nframes", UINT64_MAX);
    const double factor = plan_class::real_arg(v[5], "factor");
    if (avg.dim(1) != 3)
        throw nb::value_error("average_coords must be (n_atoms, 3)");
    const std::size_t atoms = avg.dim(0);
    if (mode.dim(0) != 3 * atoms)
        throw nb::value_error("mode vector length must match average_coords");
    // At least two frames, so both ends are present and the division by frames - 1 below is never
    // by zero. Asking for 0 or 1 frames therefore returns 2.
    const std::size_t frames = std::max<std::uint64_t>(nframes, 2);
    std::vector<double> out(frames * atoms * 3, 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
        // The factor scales the whole amplitude, pcmin included. With pcmin -10, pcmax 10, five
        // frames and factor 1, the amplitudes are -10, -5, 0, 5 and 10.
        const double m = (static_cast<double>(i) * (pcmax - pcmin) / static_cast<double>(frames - 1) + pcmin) * factor;
        for (std::size_t a = 0; a < atoms; ++a)
            for (std::size_t k = 0; k < 3; ++k)
                out[(i * atoms + a) * 3 + k] = mode.at(3 * a + k) * m + avg.at(a, k);
    }
    return to_array(std::move(out), {frames, atoms, std::size_t{3}});
}

}  // namespace

// The functions read their arguments by position (v[0], v[1], ...), in the order of the names in
// the signature text given here. A change to one needs the same change to the other, defaults
// included.
void register_membrane_array_functions(nb::module_& m) {
    define_function(m, "binned_statistic_2d_array",
                    "binned_statistic_2d_array(x, y, values, x_edges, y_edges, statistic)", binned_statistic_2d_array);
    define_function(m, "nearest_fill_grid_array", "nearest_fill_grid_array(grid, tile)", nearest_fill_grid_array);
    define_function(m, "lipid_neighbour_composition_array",
                    "lipid_neighbour_composition_array(matrix, labels, label_values)",
                    lipid_neighbour_composition_array);
    define_function(m, "lipid_scd_chunk_array",
                    "lipid_scd_chunk_array(coords, idx_a, idx_b, axis, pbc=\"none\", box_lengths=None)",
                    lipid_scd_chunk_array);
}

// Kept apart from the membrane functions so that the mode functions can be registered on their
// own; the same rule on argument order holds.
void register_mode_array_functions(nb::module_& m) {
    define_function(m, "mode_corr_array", "mode_corr_array(vecs, average_coords, pairs)", mode_corr_array);
    define_function(m, "mode_trajout_array",
                    "mode_trajout_array(average_coords, mode_vec, pcmin, pcmax, nframes, factor)", mode_trajout_array);
}

}  // namespace quor_py::analysis
