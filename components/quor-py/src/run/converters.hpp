#pragma once
// Plan results as NumPy arrays, tuples and dictionaries. Every converter takes its record by value
// and hands the record's vectors to NumPy without copying them.
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "quor_engine/executor/plan_output.hpp"

namespace quor_py {

nanobind::object series_to_py(quor_engine::executor::Series&& series);
nanobind::object matrix_to_py(std::vector<float>&& values, std::size_t rows, std::size_t cols);
nanobind::tuple timeseries_to_py(std::vector<float>&& time, std::vector<float>&& values, std::size_t rows,
                                 std::size_t cols);
nanobind::tuple hist_to_py(std::vector<float>&& centers, std::vector<std::uint64_t>&& counts);
nanobind::dict grid_to_py(quor_engine::executor::GridOutput&& grid);
nanobind::dict pca_to_py(quor_engine::executor::PcaOutput&& pca);
nanobind::dict clustering_to_py(quor_engine::executor::ClusteringOutput&& clustering);

nanobind::dict helix_to_py(quor_engine::executor::HelixOutput&& helix);
nanobind::dict helix_orientation_to_py(quor_engine::executor::HelixOrientOutput&& orientation);
nanobind::dict bundle_to_py(quor_engine::executor::BundleOutput&& bundle);

// The interleaved (phi, psi) columns of the Ramachandran matrix as two row-major vectors of `pairs`
// columns each. The values are read, not consumed.
struct RamaSplit {
    std::vector<float> phi;
    std::vector<float> psi;
    std::size_t pairs = 0;
};
RamaSplit split_rama_phi_psi(const std::vector<float>& values, std::size_t rows, std::size_t cols);

nanobind::dict current_to_py(quor_engine::executor::CurrentOutput&& current);
nanobind::dict dielectric_to_py(quor_engine::executor::DielectricOutput&& dielectric);
// The van Hove function with the run's optional extras: the integral up to `integral_radius` and
// the rows of chosen lags (`curve_lags`, else every `curve_step`-th).
nanobind::dict vanhove_to_py(quor_engine::executor::VanHoveOutput&& vanhove, std::optional<double> integral_radius,
                             std::optional<std::vector<std::int64_t>> curve_lags, std::optional<std::int64_t> curve_step);
std::vector<std::uint64_t> vanhove_curve_indices(std::size_t n_lags, const std::optional<std::vector<std::int64_t>>& lags,
                                                 std::optional<std::int64_t> step);
std::vector<float> vanhove_integral_profile(const std::vector<float>& matrix, std::size_t n_lags, std::size_t n_bins,
                                            float r_bin, float radius);
nanobind::tuple structure_factor_to_py(quor_engine::executor::StructureFactorOutput&& sf);
nanobind::dict mdmat_to_py(quor_engine::executor::MdmatOutput&& mdmat);

nanobind::dict water_order_to_py(quor_engine::executor::H2OrderOutput&& order);
nanobind::dict hydration_order_to_py(quor_engine::executor::HydOrderOutput&& order);
nanobind::dict solvent_orientation_to_py(quor_engine::executor::SOrientOutput&& orientation);
nanobind::dict solvent_polarization_to_py(quor_engine::executor::SpolOutput&& polarization);
nanobind::dict potential_to_py(quor_engine::executor::PotentialOutput&& potential);
nanobind::dict density_map_to_py(quor_engine::executor::DensityMapOutput&& map);
// The free-volume time series (six columns per frame) with the plan's settings.
nanobind::dict bondi_ffv_to_py(std::vector<float>&& time, const std::vector<float>& data, std::size_t rows,
                               std::size_t cols, std::uint64_t ninsert_per_nm3, double bondi_scale,
                               double molar_mass_dalton, double probe_radius, std::int64_t seed);

}  // namespace quor_py
