// Numeric module functions on NumPy arrays: the rotational diffusion fit, wrapped differences and
// the PME rescaling of GIST energy grids.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>

#include "core/bindings.hpp"
#include "run/py_arrays.hpp"
#include "core/py_core.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace {

using F64 = nb::ndarray<const double, nb::numpy>;
using U64 = nb::ndarray<const std::uint64_t, nb::numpy>;
using U32 = nb::ndarray<const std::uint32_t, nb::numpy>;

// Extents are listed from the outermost axis inwards, and a zero-dimensional array gives an empty
// vector. Callers compare two such vectors for equality, so shapes (6,) and (2, 3) differ although
// both hold six values.
std::vector<std::size_t> shape_of(const F64& a) {
    std::vector<std::size_t> s(a.ndim());
    for (std::size_t i = 0; i < a.ndim(); ++i)
        s[i] = a.shape(i);
    return s;
}

// The values in row-major logical order, whatever the strides.
template <class A>
auto logical_values(const A& a) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(a.data())>>;
    std::vector<T> out;
    out.reserve(a.size());
    std::vector<std::size_t> idx(a.ndim(), 0);
    // idx works as an odometer over the logical index, so transposed, sliced or reversed views
    // come out in the order a C-contiguous copy would have. An array with a zero extent has size 0
    // and skips the loop.
    for (std::size_t n = 0; n < a.size(); ++n) {
        // Strides count elements, not bytes, and can be negative for a reversed view, so the
        // offset is signed.
        std::int64_t off = 0;
        for (std::size_t d = 0; d < a.ndim(); ++d)
            off += static_cast<std::int64_t>(idx[d]) * a.stride(d);
        out.push_back(a.data()[off]);
        // The last axis turns fastest: for shape (2, 3) the index runs (0,0), (0,1), (0,2), then
        // the last digit resets and carries to (1,0).
        for (std::size_t d = a.ndim(); d-- > 0;) {
            if (++idx[d] < a.shape(d))
                break;
            idx[d] = 0;
        }
    }
    return out;
}

// The vector moves to the heap and the capsule deletes it once the last NumPy reference is gone,
// so the array uses the values without copying them. The shape's product must equal the number of
// values; nothing here checks it.
nb::object shaped(std::vector<double>&& values, const std::vector<std::size_t>& shape) {
    auto* holder = new std::vector<double>(std::move(values));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, double>(holder->data(), shape.size(), shape.data(), owner));
}

// Least-squares line through (t, ln c), where c is column 0 for p1 and column 1 for p2. Returns
// (d, tau, slope, intercept, points used).
nb::tuple rotdif_fit(const F64& time, const F64& data, const std::string& component,
                     std::optional<std::pair<double, double>> window) {
    if (time.ndim() != 1)
        throw std::runtime_error("time must be a 1D array");
    if (data.ndim() != 2)
        throw std::runtime_error("data must be a 2D array");
    if (time.shape(0) != data.shape(0))
        throw std::runtime_error("time and data row counts must match");
    if (component != "p1" && component != "p2")
        throw std::runtime_error("fit_component must be 'p1' or 'p2'");
    const std::size_t column = component == "p1" ? 0 : 1;
    // The negated slope is divided by k to give d, so a slope of -0.06 means 0.03 for p1 and 0.01
    // for p2.
    const double k = component == "p1" ? 2.0 : 6.0;
    if (data.shape(1) < column + 1)
        throw std::runtime_error("data must have at least " + std::to_string(column + 1) + " columns");
    std::optional<std::pair<double, double>> w;
    // The bounds may come in either order; sorted here, both ends are inclusive in the loop.
    if (window)
        w = std::pair{std::min(window->first, window->second), std::max(window->first, window->second)};
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < time.shape(0); ++i) {
        const double t = time.data()[static_cast<std::int64_t>(i) * time.stride(0)];
        const double c = data.data()[static_cast<std::int64_t>(i) * data.stride(0) +
                                     static_cast<std::int64_t>(column) * data.stride(1)];
        // The logarithm needs a positive value, and points at t = 0 are left out too. Written as
        // !(x > 0), the tests reject zero and negative numbers alike. Skipped rows do not count
        // towards n.
        if (!std::isfinite(t) || !(t > 0) || !std::isfinite(c) || !(c > 0))
            continue;
        if (w && (t < w->first || t > w->second))
            continue;
        const double y = std::log(c);
        sx += t;
        sy += y;
        sxx += t * t;
        sxy += t * y;
        ++n;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // One point fixes no line, so the result is a zero slope with an infinite tau, and n tells the
    // caller how many points were usable.
    if (n <= 1)
        return nb::make_tuple(0.0, inf, 0.0, 0.0, n);
    const double dn = static_cast<double>(n);
    // Zero when all times coincide: times 1 and 2 give 2 * 5 - 9 = 1, times 2 and 2 give 2 * 8 -
    // 16 = 0. The check below keeps the division for the slope away from that case.
    const double den = dn * sxx - sx * sx;
    if (std::fabs(den) <= std::numeric_limits<double>::epsilon())
        return nb::make_tuple(0.0, inf, 0.0, 0.0, n);
    const double slope = (dn * sxy - sy * sx) / den;
    const double intercept = (sy - sx * slope) / dn;
    // Only a falling line has a finite decay time. A flat or rising one reports tau as infinity
    // and, through the clamp on the next line, d as 0, while slope and intercept are still
    // returned as fitted.
    const double tau = slope < 0 ? -1.0 / slope : inf;
    const double d = std::max(-slope / k, 0.0);
    return nb::make_tuple(d, tau, slope, intercept, n);
}

nb::object crank_delta(const F64& data0, const F64& data1, const std::string& mode_text) {
    if (shape_of(data0) != shape_of(data1))
        throw std::runtime_error("crank requires data0 and data1 with the same shape");
    std::string mode = mode_text;
    for (char& c : mode)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    mode = trim_lower(mode);
    if (mode != "distance" && mode != "angle")
        throw std::runtime_error("crank mode must be 'distance' or 'angle'");
    // Both arrays are flattened in logical order, so element i is the same position in each even
    // when their memory layouts differ. a is then overwritten with the result and handed to the
    // returned array.
    std::vector<double> a = logical_values(data0), b = logical_values(data1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double diff = b[i] - a[i];
        if (mode == "distance") {
            a[i] = diff;
        } else {
            // Wraps the change to the shortest turn. From 170 to -170 the difference is -340;
            // adding 180 gives -160, fmod keeps the sign, adding 360 gives 200, and taking 180 off
            // leaves 20. A change of exactly 180 comes out as -180.
            double x = std::fmod(diff + 180.0, 360.0);
            if (x < 0)
                x += 360.0;
            a[i] = x - 180.0;
        }
    }
    return shaped(std::move(a), shape_of(data0));
}

// Rescales direct-space energies by the ratio of PME to direct energy, per frame when sparse
// per-frame data is given and by run totals otherwise. Both results have the shape of
// energy_sw_direct.
nb::tuple gist_apply_pme_scaling(const F64& esw, const F64& eww, double direct_sw_total, double direct_ww_total,
                                 const F64& dsw, const F64& dww, const F64& psw, const F64& pww, const U64& offsets,
                                 const U32& cells, const F64& fsw, const F64& fww) {
    if (shape_of(esw) != shape_of(eww))
        throw std::runtime_error("energy_sw_direct and energy_ww_direct must have identical shape");
    const std::pair<std::size_t, const char*> dims[] = {
        {dsw.ndim(), "direct_sw_frame"}, {dww.ndim(), "direct_ww_frame"}, {psw.ndim(), "pme_sw_frame"},
        {pww.ndim(), "pme_ww_frame"},    {offsets.ndim(), "frame_offsets"}, {cells.ndim(), "frame_cells"},
        {fsw.ndim(), "frame_sw"},        {fww.ndim(), "frame_ww"}};
    for (const auto& [nd, name] : dims)
        if (nd != 1)
            throw std::runtime_error(std::string(name) + " must be a 1D array");
    if (dsw.shape(0) != dww.shape(0))
        throw std::runtime_error("direct_sw_frame and direct_ww_frame must have identical lengths");
    if (psw.shape(0) != pww.shape(0))
        throw std::runtime_error("pme_sw_frame and pme_ww_frame must have identical lengths");
    const std::size_t frames = psw.shape(0);
    const std::vector<std::size_t> shape = shape_of(esw);
    const std::vector<double> pme_sw = logical_values(psw), pme_ww = logical_values(pww);
    std::vector<double> sw, ww;
    // The length of frame_offsets picks the branch: one entry more than there are PME frames means
    // sparse data, any other length falls back to the totals.
    if (offsets.shape(0) == frames + 1) {
        if (dsw.shape(0) != frames)
            throw std::runtime_error("sparse scaling requires direct and pme frame arrays with identical lengths");
        const std::vector<std::uint64_t> off = logical_values(offsets);
        const std::uint64_t last = off[frames];
        if (last != cells.shape(0) || last != fsw.shape(0) || last != fww.shape(0))
            throw std::runtime_error("frame sparse arrays must match frame_offsets end");
        // On this branch the energy grids supply only their shape and size; the result is summed
        // afresh from the sparse entries.
        const std::size_t n_cells = esw.size();
        sw.assign(n_cells, 0.0);
        ww.assign(n_cells, 0.0);
        const std::vector<double> dir_sw = logical_values(dsw), dir_ww = logical_values(dww);
        const std::vector<std::uint32_t> cell = logical_values(cells);
        const std::vector<double> vsw = logical_values(fsw), vww = logical_values(fww);
        for (std::size_t j = 0; j < frames; ++j) {
            const std::uint64_t start = off[j], end = off[j + 1];
            // Frame j owns entries off[j] up to but not including off[j + 1]. Offsets 0, 2, 3 give
            // frame 0 entries 0 and 1 and frame 1 entry 2. An end no greater than last keeps k
            // inside the three sparse arrays, whose lengths were matched to last above.
            if (end < start || end > last)
                throw std::runtime_error("frame_offsets must be non-decreasing and within sparse range");
            // A direct energy of -2 with a PME energy of -3 scales the frame's entries by 1.5. A
            // direct energy of zero has no ratio, so that frame adds nothing.
            const double f_sw = dir_sw[j] == 0.0 ? 0.0 : pme_sw[j] / dir_sw[j];
            const double f_ww = dir_ww[j] == 0.0 ? 0.0 : pme_ww[j] / dir_ww[j];
            for (std::uint64_t k = start; k < end; ++k) {
                const std::uint32_t c = cell[k];
                if (c >= n_cells)
                    throw std::runtime_error("frame cell index exceeds grid size");
                // Adding rather than assigning lets a cell occur in several frames, or more than
                // once in one. The cell number is the row-major position in the grid.
                sw[c] += vsw[k] * f_sw;
                ww[c] += vww[k] * f_ww;
            }
        }
    } else {
        double sum_sw = 0, sum_ww = 0;
        for (double v : pme_sw)
            sum_sw += v;
        for (double v : pme_ww)
            sum_ww += v;
        // One factor for the whole grid: the PME energy summed over frames, divided by the given
        // direct total. A zero total gives an all-zero grid instead of a division by zero.
        const double scale_sw = direct_sw_total == 0.0 ? 0.0 : sum_sw / direct_sw_total;
        const double scale_ww = direct_ww_total == 0.0 ? 0.0 : sum_ww / direct_ww_total;
        sw = logical_values(esw);
        ww = logical_values(eww);
        for (double& v : sw)
            v *= scale_sw;
        for (double& v : ww)
            v *= scale_ww;
    }
    return nb::make_tuple(shaped(std::move(sw), shape), shaped(std::move(ww), shape));
}

}  // namespace

namespace pack {
// Added at their places among the tool functions (tool_functions.cpp), which also give them their
// text signatures.
void define_crank_delta(nb::module_& m) {
    // noconvert makes the binding refuse arrays of another dtype instead of casting them to a
    // float64 copy.
    m.def("crank_delta", &crank_delta, nb::arg("data0").noconvert(), nb::arg("data1").noconvert(),
          nb::arg("mode") = "distance");
}

void define_rotdif_fit(nb::module_& m) {
    m.def("rotdif_fit", &rotdif_fit, nb::arg("time").noconvert(), nb::arg("data").noconvert(),
          nb::arg("fit_component") = "p2", nb::arg("fit_window") = nb::none());
}

void define_gist_apply_pme_scaling(nb::module_& m) {
    m.def("gist_apply_pme_scaling", &gist_apply_pme_scaling, nb::arg("energy_sw_direct").noconvert(),
          nb::arg("energy_ww_direct").noconvert(), nb::arg("direct_sw_total"), nb::arg("direct_ww_total"),
          nb::arg("direct_sw_frame").noconvert(), nb::arg("direct_ww_frame").noconvert(),
          nb::arg("pme_sw_frame").noconvert(), nb::arg("pme_ww_frame").noconvert(),
          nb::arg("frame_offsets").noconvert(), nb::arg("frame_cells").noconvert(), nb::arg("frame_sw").noconvert(),
          nb::arg("frame_ww").noconvert());
}
}  // namespace pack

}  // namespace quor_py
