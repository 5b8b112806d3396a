// Result converters of the solvent-order, potential, density-map and free-volume analyses.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>

#include "run/converters.hpp"
#include "run/py_arrays.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;

namespace quor_py {

namespace {

// Maps 0 to "x" and 1 to "y"; any other index gives "z", so there is no range check and the caller
// must pass 0, 1 or 2.
nb::str axis_name(std::size_t axis) { return nb::str(axis == 0 ? "x" : axis == 1 ? "y" : "z"); }

// A std::array keeps its values inside the record and has no heap buffer to hand over, so they are
// copied into a new vector that to_array can take. The record's array stays readable afterwards.
// The shape must multiply to N: six values go with {3, 2}, four with {2, 2}.
template <std::size_t N>
nb::object fixed_array(const std::array<float, N>& values, std::initializer_list<std::size_t> shape) {
    return to_array(std::vector<float>(values.begin(), values.end()), shape);
}

}  // namespace

nb::dict water_order_to_py(ex::H2OrderOutput&& h) {
    // The count is checked while the vector still holds its values; once it has been moved on the
    // next line its size means nothing.
    require_count({h.dipole_rows, h.dipole_cols}, h.dipole.size(), "h2order dipole shape mismatch");
    nb::object dipole = shaped_array(std::move(h.dipole), {h.dipole_rows, h.dipole_cols}, "invalid h2order dipole shape");
    nb::dict d;
    // These arrays keep their own lengths, and nothing here compares them with the dipole matrix's
    // rows or columns.
    d["coordinate"] = flat_array(std::move(h.coordinate));
    d["order"] = flat_array(std::move(h.order));
    d["dipole"] = dipole;
    d["counts"] = flat_array(std::move(h.counts));
    d["axis"] = axis_name(h.axis);
    d["bounds"] = fixed_array(h.bounds, {2});
    d["slice_width"] = static_cast<double>(h.slice_width);
    d["n_frames"] = h.n_frames;
    d["used_box"] = h.used_box;
    d["length_scale"] = static_cast<double>(h.length_scale);
    d["dipole_unit"] = h.dipole_unit;
    return d;
}

nb::dict hydration_order_to_py(ex::HydOrderOutput&& h) {
    // One set of grid dimensions is used for both order grids and the counts, so the three arrays
    // line up cell by cell. For dims 2, 3, 4 each needs 24 values.
    const auto [d0, d1, d2] = h.dims;
    nb::object sg = shaped_array(std::move(h.sg_grid), {d0, d1, d2}, "invalid hydorder sg grid shape");
    nb::object sk = shaped_array(std::move(h.sk_grid), {d0, d1, d2}, "invalid hydorder sk grid shape");
    nb::object counts = shaped_array(std::move(h.counts), {d0, d1, d2}, "invalid hydorder count grid shape");
    // The six flat bounds become one row per axis. The centres below read element 2 * k as the
    // lower bound of axis k, which is the first entry of row k.
    nb::object bounds = fixed_array(h.bounds, {3, 2});
    // The interfaces have a shape of their own, block first, and the lower and upper surface share
    // it.
    const std::size_t b = h.interface_blocks, p = h.interface_rows, q = h.interface_cols;
    nb::object lower = shaped_array(std::move(h.interface_lower), {b, p, q}, "invalid hydorder lower interface shape");
    nb::object upper = shaped_array(std::move(h.interface_upper), {b, p, q}, "invalid hydorder upper interface shape");
    // Computes the bin centres along axis k from the lower bound and the one bin width used for
    // all three axes. The half moves from the bin's edge to its middle: a lower bound of 1.0 and a
    // width of 0.5 give 1.25, 1.75, 2.25. It reads dims, bounds and bin_width through the
    // reference to h, so these must not be moved from before the last call.
    auto centres = [&](std::size_t k) {
        // The length comes from the grid dimension, so the coordinate array matches the grids
        // along that axis; a dimension of zero gives an empty array.
        std::vector<float> c(h.dims[k]);
        const float lo = h.bounds[2 * k];
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] = (static_cast<float>(i) + 0.5f) * h.bin_width + lo;
        return flat_array(std::move(c));
    };
    nb::dict d;
    d["sg_mean"] = static_cast<double>(h.sg_mean);
    d["sk_mean"] = static_cast<double>(h.sk_mean);
    d["sg_grid"] = sg;
    d["sk_grid"] = sk;
    d["counts"] = counts;
    d["x"] = centres(0);
    d["y"] = centres(1);
    d["z"] = centres(2);
    nb::list dims;
    for (std::size_t v : h.dims)
        dims.append(v);
    d["dims"] = dims;
    d["bounds"] = bounds;
    d["bin_width"] = static_cast<double>(h.bin_width);
    d["axis"] = axis_name(h.axis);
    // The two in-plane axes are returned as letters in the record's order, not as indices.
    nb::list plane;
    plane.append(axis_name(h.plane_axes[0]));
    plane.append(axis_name(h.plane_axes[1]));
    d["plane_axes"] = plane;
    d["n_frames"] = h.n_frames;
    d["used_box"] = h.used_box;
    d["length_scale"] = static_cast<double>(h.length_scale);
    d["interface_lower"] = lower;
    d["interface_upper"] = upper;
    d["interface_blocks"] = b;
    // The threshold is optional and becomes None when unset. The float is wrapped in nb::object
    // because both arms of the conditional need a common type.
    d["interface_threshold"] =
        h.interface_threshold ? nb::object(nb::float_(static_cast<double>(*h.interface_threshold))) : nb::none();
    d["block_size"] = h.block_size;
    return d;
}

nb::dict solvent_orientation_to_py(ex::SOrientOutput&& s) {
    nb::dict d;
    // The record mixes arrays over different abscissas, so each is returned flat with its own
    // length and nothing here checks them against one another.
    d["cos_theta1"] = flat_array(std::move(s.cos_theta1));
    d["cos_theta1_distribution"] = flat_array(std::move(s.cos_theta1_distribution));
    d["abs_cos_theta2"] = flat_array(std::move(s.abs_cos_theta2));
    d["abs_cos_theta2_distribution"] = flat_array(std::move(s.abs_cos_theta2_distribution));
    d["r"] = flat_array(std::move(s.r));
    d["mean_cos_theta1"] = flat_array(std::move(s.mean_cos_theta1));
    d["mean_p2_theta2"] = flat_array(std::move(s.mean_p2_theta2));
    d["cumulative_r"] = flat_array(std::move(s.cumulative_r));
    d["cumulative_cos_theta1"] = flat_array(std::move(s.cumulative_cos_theta1));
    d["cumulative_p2_theta2"] = flat_array(std::move(s.cumulative_p2_theta2));
    d["count_density"] = flat_array(std::move(s.count_density));
    d["counts"] = flat_array(std::move(s.counts));
    d["window_count"] = s.window_count;
    d["average_shell_size"] = static_cast<double>(s.average_shell_size);
    d["window_mean_cos_theta1"] = static_cast<double>(s.window_mean_cos_theta1);
    d["window_mean_p2_theta2"] = static_cast<double>(s.window_mean_p2_theta2);
    // The window is a pair of floats copied into a two-element array, so it arrives in NumPy as
    // float32, whereas the scalars around it are widened to Python floats.
    d["r_window"] = fixed_array(s.r_window, {2});
    d["cbin"] = static_cast<double>(s.cbin);
    d["rbin"] = static_cast<double>(s.rbin);
    d["r_profile_max"] = static_cast<double>(s.r_profile_max);
    d["use_vector23"] = s.use_vector23;
    d["use_com"] = s.use_com;
    d["n_frames"] = s.n_frames;
    d["n_reference_positions"] = s.n_reference_positions;
    d["used_box"] = s.used_box;
    d["length_scale"] = static_cast<double>(s.length_scale);
    return d;
}

nb::dict solvent_polarization_to_py(ex::SpolOutput&& s) {
    nb::dict d;
    d["r"] = flat_array(std::move(s.r));
    d["cumulative_count"] = flat_array(std::move(s.cumulative_count));
    // The total and the per-frame counts both come ready from the record. Nothing is divided by
    // n_frames here, so a change of normalisation belongs where the record is filled.
    d["shell_count"] = flat_array(std::move(s.shell_count));
    d["shell_count_per_frame"] = flat_array(std::move(s.shell_count_per_frame));
    d["average_shell_size"] = static_cast<double>(s.average_shell_size);
    d["average_dipole"] = static_cast<double>(s.average_dipole);
    d["dipole_std"] = static_cast<double>(s.dipole_std);
    d["average_radial_dipole"] = static_cast<double>(s.average_radial_dipole);
    d["average_radial_polarization"] = static_cast<double>(s.average_radial_polarization);
    d["window_count"] = s.window_count;
    d["r_window"] = fixed_array(s.r_window, {2});
    d["bin_width"] = static_cast<double>(s.bin_width);
    d["r_hist_max"] = static_cast<double>(s.r_hist_max);
    d["use_com"] = s.use_com;
    d["reference_atom"] = s.reference_atom;
    d["refdip"] = static_cast<double>(s.refdip);
    d["n_frames"] = s.n_frames;
    d["used_box"] = s.used_box;
    d["length_scale"] = static_cast<double>(s.length_scale);
    d["dipole_unit"] = s.dipole_unit;
    return d;
}

nb::dict potential_to_py(ex::PotentialOutput&& p) {
    nb::dict d;
    // The coordinate and the three profiles are passed on as they stand; no integration or unit
    // conversion takes place here.
    d["coordinate"] = flat_array(std::move(p.coordinate));
    d["charge_density"] = flat_array(std::move(p.charge_density));
    d["field"] = flat_array(std::move(p.field));
    d["potential"] = flat_array(std::move(p.potential));
    d["axis"] = axis_name(p.axis);
    d["bounds"] = fixed_array(p.bounds, {2});
    d["slice_width"] = static_cast<double>(p.slice_width);
    d["n_frames"] = p.n_frames;
    d["used_box"] = p.used_box;
    // These flags only report what the record says was done to the profiles. This function neither
    // centres, symmetrises nor corrects anything.
    d["centered"] = p.centered;
    d["symmetrized"] = p.symmetrized;
    d["corrected"] = p.corrected;
    d["length_scale"] = static_cast<double>(p.length_scale);
    d["discard_start"] = p.discard_start;
    d["discard_end"] = p.discard_end;
    return d;
}

nb::dict density_map_to_py(ex::DensityMapOutput&& m) {
    // The matrix size is tested against rows times cols before the move, as its size cannot be
    // relied on afterwards.
    require_count({m.rows, m.cols}, m.matrix.size(), "density map shape mismatch");
    nb::object matrix = shaped_array(std::move(m.matrix), {m.rows, m.cols}, "invalid density map shape");
    // Four flat bounds become a 2 by 2 array, two values to a row.
    nb::object bounds = fixed_array(m.bounds, {2, 2});
    nb::dict d;
    d["axis1"] = flat_array(std::move(m.axis1));
    d["axis2"] = flat_array(std::move(m.axis2));
    d["matrix"] = matrix;
    nb::list plane;
    plane.append(axis_name(m.plane_axes[0]));
    plane.append(axis_name(m.plane_axes[1]));
    d["plane_axes"] = plane;
    d["average_axis"] = axis_name(m.average_axis);
    d["unit"] = m.unit;
    d["n_frames"] = m.n_frames;
    d["bounds"] = bounds;
    // This record has two bin widths, so the entry is a two-element array, not a single number.
    d["bin_width"] = fixed_array(m.bin_width, {2});
    d["used_box"] = m.used_box;
    d["length_scale"] = static_cast<double>(m.length_scale);
    return d;
}

nb::dict bondi_ffv_to_py(std::vector<float>&& time, const std::vector<float>& data, std::size_t rows, std::size_t cols,
                         std::uint64_t ninsert_per_nm3, double bondi_scale, double molar_mass_dalton,
                         double probe_radius, std::int64_t seed) {
    // The unpacking below uses a fixed stride of 6 and an array of six columns, so any other width
    // has to be refused first. The count check then guarantees that 6 * j + k stays inside data
    // for every row.
    if (cols != 6)
        throw std::runtime_error("invalid bondi_ffv shape");
    require_count({rows, cols}, data.size(), "invalid bondi_ffv shape");
    std::array<std::vector<float>, 6> c;
    for (auto& col : c)
        col.resize(rows);
    // Transposes the row-per-frame table into one vector per column, since each column becomes an
    // array of its own. Row 1, column 3 is read from data[9] and lands in c[3][1]. The input is
    // const, so the values are copied.
    for (std::size_t j = 0; j < rows; ++j)
        for (std::size_t k = 0; k < 6; ++k)
            c[k][j] = data[6 * j + k];
    // Returns a new vector and leaves its source untouched, so the unscaled column can still be
    // handed to NumPy below.
    auto scaled = [](const std::vector<float>& v, float f, bool divide) {
        std::vector<float> out(v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            out[i] = divide ? v[i] / f : v[i] * f;
        return out;
    };
    // The scaled copies must be made before the columns are moved into the dictionary. A cubic
    // nanometre is 1000 cubic angstroms, so 27000 becomes 27. Dividing keeps the factor exact,
    // because 1000 has an exact float value and 0.001 does not.
    std::vector<float> total_nm3 = scaled(c[0], 1000.0f, true), vdw_nm3 = scaled(c[1], 1000.0f, true);
    // Fractions become percentages, so 0.25 is returned as 25 next to the fraction itself.
    std::vector<float> raw_pct = scaled(c[3], 100.0f, false), ffv_pct = scaled(c[4], 100.0f, false);
    nb::dict d;
    d["time"] = flat_array(std::move(time));
    d["total_volume_a3"] = flat_array(std::move(c[0]));
    d["total_volume_nm3"] = flat_array(std::move(total_nm3));
    d["vdw_volume_a3"] = flat_array(std::move(c[1]));
    d["vdw_volume_nm3"] = flat_array(std::move(vdw_nm3));
    d["raw_free_volume_a3"] = flat_array(std::move(c[2]));
    d["raw_free_volume_fraction"] = flat_array(std::move(c[3]));
    d["raw_free_volume_percent"] = flat_array(std::move(raw_pct));
    d["fractional_free_volume"] = flat_array(std::move(c[4]));
    d["fractional_free_volume_percent"] = flat_array(std::move(ffv_pct));
    d["density_g_cm3"] = flat_array(std::move(c[5]));
    // The settings are echoed as passed in; no value above is computed from them in this function.
    d["bondi_scale"] = bondi_scale;
    d["molar_mass_dalton"] = molar_mass_dalton;
    d["probe_radius"] = probe_radius;
    d["ninsert_per_nm3"] = ninsert_per_nm3;
    d["seed"] = seed;
    d["reference"] = "Bondi 1964; Alvarez et al., 2013";
    return d;
}

}  // namespace quor_py
