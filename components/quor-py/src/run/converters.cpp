// The result converters shared by the plan classes: series, matrices, time series, histograms,
// voxel grids, principal components and clusterings.
#include "run/converters.hpp"

#include <nanobind/stl/string.h>

#include "run/py_arrays.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;

namespace quor_py {

namespace {
// rows x cols as the engine's size arithmetic wraps it, and whether the true product fits.
std::pair<std::size_t, bool> wrapped_product(std::size_t rows, std::size_t cols) {
    // The builtin stores the product reduced modulo the range of size_t and returns true when the
    // true product does not fit, so the flag is negated on return. With a 64-bit size_t, 2^32 by
    // 2^32 gives {0, false}, while 3 by 4 gives {12, true}.
    std::size_t product = 0;
    const bool overflow = __builtin_mul_overflow(rows, cols, &product);
    return {product, !overflow};
}
}  // namespace

nb::object series_to_py(ex::Series&& series) {
    // The length is read before the move, because a moved-from vector no longer has a size to rely
    // on.
    const std::size_t n = series.values.size();
    return to_array(std::move(series.values), {n});
}

nb::object matrix_to_py(std::vector<float>&& values, std::size_t rows, std::size_t cols) {
    // Two checks are needed: an overflowing shape can wrap to exactly the number of values held.
    // 2^32 by 2^32 wraps to 0 and matches an empty vector, so only the second check stops it.
    const auto [product, fits] = wrapped_product(rows, cols);
    if (product != values.size())
        throw std::runtime_error("matrix shape mismatch");
    if (!fits)
        throw std::runtime_error("invalid matrix shape");
    return to_array(std::move(values), {rows, cols});
}

nb::tuple timeseries_to_py(std::vector<float>&& time, std::vector<float>&& values, std::size_t rows,
                           std::size_t cols) {
    const auto [product, fits] = wrapped_product(rows, cols);
    if (product != values.size())
        throw std::runtime_error("timeseries shape mismatch");
    // The time axis takes its own length and becomes an array before the overflow check, so that
    // error leaves the caller's time vector already consumed.
    const std::size_t n = time.size();
    nb::object t = to_array(std::move(time), {n});
    if (!fits)
        throw std::runtime_error("invalid timeseries shape");
    return nb::make_tuple(t, to_array(std::move(values), {rows, cols}));
}

nb::tuple hist_to_py(std::vector<float>&& centers, std::vector<std::uint64_t>&& counts) {
    // The two lengths are kept apart, so centers and counts need not be equally long to be
    // returned.
    const std::size_t n = centers.size(), m = counts.size();
    return nb::make_tuple(to_array(std::move(centers), {n}), to_array(std::move(counts), {m}));
}

nb::dict grid_to_py(ex::GridOutput&& grid) {
    nb::dict d;
    nb::list dims;
    for (std::size_t v : grid.dims)
        dims.append(v);
    d["dims"] = dims;
    // The generic lambda takes each vector whatever its element type and reads its size before
    // moving it. The fields stay one-dimensional here, and the shape travels separately under
    // "dims".
    auto flat = [](auto&& v) {
        const std::size_t n = v.size();
        return to_array(std::move(v), {n});
    };
    d["mean"] = flat(std::move(grid.mean));
    d["std"] = flat(std::move(grid.std));
    d["first"] = flat(std::move(grid.first));
    d["last"] = flat(std::move(grid.last));
    d["min"] = flat(std::move(grid.min));
    d["max"] = flat(std::move(grid.max));
    return d;
}

nb::dict pca_to_py(ex::PcaOutput&& pca) {
    nb::dict d;
    const std::size_t k = pca.eigenvalues.size();
    d["eigenvalues"] = to_array(std::move(pca.eigenvalues), {k});
    // The sizes come from the record's own component and feature counts, not from k. Both
    // conditions must hold, since a wrapped product could equal the vector's size by chance.
    const auto [product, fits] = wrapped_product(pca.n_components, pca.n_features);
    if (!fits || product != pca.eigenvectors.size())
        throw std::runtime_error("invalid pca eigenvector shape");
    d["eigenvectors"] = to_array(std::move(pca.eigenvectors), {pca.n_components, pca.n_features});
    return d;
}

nb::dict clustering_to_py(ex::ClusteringOutput&& c) {
    nb::dict d;
    // All three sizes are taken before the first move below, each from its own vector, as labels,
    // centroids and sizes may differ in length.
    const std::size_t n = c.labels.size(), k = c.centroids.size(), s = c.sizes.size();
    d["labels"] = to_array(std::move(c.labels), {n});
    d["centroids"] = to_array(std::move(c.centroids), {k});
    d["sizes"] = to_array(std::move(c.sizes), {s});
    d["method"] = c.method;
    d["n_frames"] = c.n_frames;
    return d;
}

}  // namespace quor_py
