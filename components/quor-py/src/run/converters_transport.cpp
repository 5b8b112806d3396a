// Result converters of the transport and correlation analyses: current, dielectric, van Hove with
// its integral and curve extras, structure factor and the residue contact map.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>

#include "run/converters.hpp"
#include "run/py_arrays.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;

namespace quor_py {

nb::dict current_to_py(ex::CurrentOutput&& c) {
    // The check reads the vector's size, so it has to stand before the conversion that moves the
    // vector away.
    require_count({c.conductivity_rows, c.conductivity_cols}, c.conductivity.size(),
                  "current conductivity shape mismatch");
    nb::object conductivity = shaped_array(std::move(c.conductivity), {c.conductivity_rows, c.conductivity_cols},
                                           "invalid current conductivity shape");
    nb::dict d;
    // The conductivity has a time axis of its own, separate from "time" below, and the two may
    // differ in length.
    d["conductivity_time"] = flat_array(std::move(c.conductivity_time));
    d["conductivity"] = conductivity;
    d["time"] = flat_array(std::move(c.time));
    d["md_sq"] = flat_array(std::move(c.md_sq));
    d["mj_sq"] = flat_array(std::move(c.mj_sq));
    d["md_mj"] = flat_array(std::move(c.md_mj));
    d["dielectric_rot"] = static_cast<double>(c.dielectric_rot);
    d["dielectric_total"] = static_cast<double>(c.dielectric_total);
    d["mu_avg"] = static_cast<double>(c.mu_avg);
    // The static conductivity is optional; when absent the key is still present and holds None.
    d["conductivity_static"] =
        c.conductivity_static ? nb::object(nb::float_(static_cast<double>(*c.conductivity_static))) : nb::none();
    return d;
}

nb::dict dielectric_to_py(ex::DielectricOutput&& o) {
    nb::dict d;
    // The four series are returned flat with the lengths they have in the record and are not
    // compared with each other.
    d["time"] = flat_array(std::move(o.time));
    d["rot_sq"] = flat_array(std::move(o.rot_sq));
    d["trans_sq"] = flat_array(std::move(o.trans_sq));
    d["rot_trans"] = flat_array(std::move(o.rot_trans));
    d["dielectric_rot"] = static_cast<double>(o.dielectric_rot);
    d["dielectric_total"] = static_cast<double>(o.dielectric_total);
    d["mu_avg"] = static_cast<double>(o.mu_avg);
    return d;
}

// Turns the caller's choice of lags into row indices below n_lags. An explicit list wins when both
// are given, keeping its order and its duplicates; with neither, the result is empty. For n_lags =
// 5 the list -1, 2, 7, 2, -6 gives 4, 2, 2.
std::vector<std::uint64_t> vanhove_curve_indices(std::size_t n_lags, const std::optional<std::vector<std::int64_t>>& lags,
                                                 std::optional<std::int64_t> step) {
    std::vector<std::uint64_t> out;
    const auto n = static_cast<std::int64_t>(n_lags);
    if (lags) {
        for (std::int64_t l : *lags) {
            // Negative lags count from the end as in Python: with five lags -1 becomes 4. Those
            // still negative, such as -6, are dropped along with those at or past the end, without
            // an error.
            if (l < 0)
                l += n;
            if (l >= 0 && l < n)
                out.push_back(static_cast<std::uint64_t>(l));
        }
    } else if (step) {
        // The step must be positive, or the loop would not advance as intended; vanhove_to_py
        // checks this before calling. Five lags with a step of 2 give 0, 2, 4.
        for (std::uint64_t i = 0; i < n_lags; i += static_cast<std::uint64_t>(*step))
            out.push_back(i);
    }
    return out;
}

std::vector<float> vanhove_integral_profile(const std::vector<float>& matrix, std::size_t n_lags, std::size_t n_bins,
                                            float r_bin, float radius) {
    // G(r, t) of row t is a density over bins [j w, (j + 1) w) whose sum times w is 1, so its
    // integral up to R is the fraction of displacements below R: the bins below R whole and the
    // part of the bin holding R that lies below it (taken uniform within the bin).
    std::vector<float> profile(n_lags, 0.0f);
    // Without bins there is nothing to sum, so each lag keeps its zero; without lags the profile
    // is empty.
    if (n_lags == 0 || n_bins == 0)
        return profile;
    // The arithmetic runs in double to keep rounding small while many float bins are added up. The
    // bin width must be above zero, as the radius is divided by it.
    const double w = r_bin, r = radius;
    const double q = std::floor(r / w);
    // The quotient is compared with the bin count while still a double, because converting a
    // double too large for size_t is undefined. A radius beyond the last bin therefore takes all
    // bins whole.
    const std::size_t whole = q >= static_cast<double>(n_bins) ? n_bins : static_cast<std::size_t>(std::max(q, 0.0));
    // With w = 0.5, r = 1.25 and ten bins, whole is 2 and part is 0.25, so the integral is 0.5 *
    // (row[0] + row[1]) + 0.25 * row[2].
    const double part = whole < n_bins ? (r - static_cast<double>(whole) * w) : 0.0;
    for (std::size_t j = 0; j < n_lags; ++j) {
        const float* row = matrix.data() + j * n_bins;
        double sum = 0.0;
        for (std::size_t b = 0; b < whole; ++b)
            sum += row[b];
        // The test on part also guards the index: when all bins are whole, part is 0 and
        // row[whole], which would lie past the row, is not read.
        profile[j] = static_cast<float>(w * sum + (part > 0.0 ? part * row[whole] : 0.0));
    }
    return profile;
}

nb::dict vanhove_to_py(ex::VanHoveOutput&& v, std::optional<double> integral_radius,
                       std::optional<std::vector<std::int64_t>> curve_lags, std::optional<std::int64_t> curve_step) {
    const std::size_t lags = v.rows, bins = v.cols;
    // The axes and the matrix are checked up front because the curve extraction below indexes time
    // and matrix without bounds checks.
    if (v.time.size() != lags || v.time_sqrt.size() != lags)
        throw std::runtime_error("invalid vanhove time axis shape");
    if (v.r.size() != bins)
        throw std::runtime_error("invalid vanhove matrix shape");
    require_count({lags, bins}, v.matrix.size(), "invalid vanhove matrix shape");
    std::optional<float> radius;
    if (integral_radius) {
        // Infinity and NaN are refused along with negative values, and the caller sees a
        // ValueError. Zero is allowed and gives an integral of zero for each lag.
        if (!std::isfinite(*integral_radius) || *integral_radius < 0.0)
            throw nb::value_error("integral_radius must be finite and >= 0");
        radius = static_cast<float>(*integral_radius);
    }
    // The step is checked even when a list of lags is given and the step would go unused.
    if (curve_step && *curve_step <= 0)
        throw nb::value_error("curve_step must be positive");
    std::optional<std::vector<float>> integral;
    // The integral, like the curves below, reads the matrix and must be computed before the
    // dictionary takes that vector over.
    if (radius)
        integral = vanhove_integral_profile(v.matrix, lags, bins, v.r_bin, *radius);
    nb::object curve_indices, curve_time, curve_matrix;
    // Asking is what counts, not finding: an empty list or one with no lag in range still adds the
    // curve entries, with a matrix of 0 by bins.
    const bool curve = curve_lags.has_value() || curve_step.has_value();
    if (curve) {
        std::vector<std::uint64_t> idx = vanhove_curve_indices(lags, curve_lags, curve_step);
        std::vector<float> times, rows;
        rows.reserve(idx.size() * bins);
        for (std::uint64_t i : idx) {
            times.push_back(v.time[i]);
            // The indices are below lags, so each copied range lies inside the matrix. With four
            // bins, lag 2 copies elements 8 up to but not including 12.
            rows.insert(rows.end(), v.matrix.begin() + i * bins, v.matrix.begin() + (i + 1) * bins);
        }
        // The indices are handed out as signed 64-bit integers, the type the caller's lags came
        // in.
        std::vector<std::int64_t> signed_idx(idx.begin(), idx.end());
        const std::size_t k = idx.size();
        curve_matrix = shaped_array(std::move(rows), {k, bins}, "invalid vanhove curve matrix shape");
        curve_indices = flat_array(std::move(signed_idx));
        curve_time = flat_array(std::move(times));
    }
    nb::dict d;
    d["time"] = flat_array(std::move(v.time));
    d["time_sqrt"] = flat_array(std::move(v.time_sqrt));
    d["r"] = flat_array(std::move(v.r));
    // The shape was verified above and uses the copied counts, so only the move is left to do
    // here.
    d["matrix"] = to_array(std::move(v.matrix), {lags, bins});
    d["counts"] = flat_array(std::move(v.counts));
    d["r_bin"] = static_cast<double>(v.r_bin);
    d["r_max"] = static_cast<double>(v.r_max);
    // Unlike entries that hold None, these keys are absent unless requested, so callers must test
    // for them.
    if (radius) {
        // This reports the radius as narrowed to float, the value really used: a request for 0.3
        // comes back as 0.30000001192092896.
        d["integral_radius"] = static_cast<double>(*radius);
        d["integral"] = flat_array(std::move(*integral));
    }
    if (curve) {
        d["curve_indices"] = curve_indices;
        d["curve_time"] = curve_time;
        d["curve_matrix"] = curve_matrix;
    }
    return d;
}

nb::tuple structure_factor_to_py(ex::StructureFactorOutput&& s) {
    // The order r, gr, q, sq is the interface, since a tuple has no keys. Each argument moves a
    // different vector, so the unspecified order in which C++ evaluates arguments does no harm.
    return nb::make_tuple(flat_array(std::move(s.r)), flat_array(std::move(s.gr)), flat_array(std::move(s.q)),
                          flat_array(std::move(s.sq)));
}

nb::dict mdmat_to_py(ex::MdmatOutput&& m) {
    const std::size_t R = m.residues, F = m.frames;
    nb::object mean = shaped_array(std::move(m.mean_matrix), {R, R}, "invalid mdmat mean-matrix shape");
    nb::dict d;
    nb::list labels;
    for (const auto& l : m.labels)
        labels.append(nb::str(l.c_str(), l.size()));
    d["labels"] = labels;
    d["mean_matrix"] = mean;
    // This must be decided before the matrices are moved, as it asks whether they are empty. The
    // flag alone suffices, so a run with frames requested but F = 0 gives a 0 by R by R array, not
    // None.
    const bool per_frame = m.with_frames || !m.frame_matrices.empty();
    nb::object frames = nb::none();
    if (per_frame)
        frames = shaped_array(std::move(m.frame_matrices), {F, R, R}, "invalid mdmat frame-matrix shape");
    // The time axis is returned only together with the per-frame matrices; for a mean alone it is
    // None, even though "frames" still gives the count.
    d["time"] = per_frame ? flat_array(std::move(m.time)) : nb::none();
    d["frame_matrices"] = frames;
    d["frames"] = F;
    d["residues"] = R;
    d["truncate"] = static_cast<double>(m.truncate);
    d["used_box"] = m.used_box;
    d["length_scale"] = static_cast<double>(m.length_scale);
    // The first contact vector decides for all five entries. The answer is stored because that
    // vector is moved on the next line and could not be asked again for the other four.
    const bool contacts = !m.distinct_contact_atoms.empty();
    d["distinct_contact_atoms"] = contacts ? flat_array(std::move(m.distinct_contact_atoms)) : nb::none();
    d["mean_contact_atoms"] = contacts ? flat_array(std::move(m.mean_contact_atoms)) : nb::none();
    d["contact_ratio"] = contacts ? flat_array(std::move(m.contact_ratio)) : nb::none();
    d["residue_atom_counts"] = contacts ? flat_array(std::move(m.residue_atom_counts)) : nb::none();
    d["mean_contact_atoms_per_residue_atom"] =
        contacts ? flat_array(std::move(m.mean_contact_atoms_per_residue_atom)) : nb::none();
    return d;
}

}  // namespace quor_py
