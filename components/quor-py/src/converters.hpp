#pragma once
// Plan results as NumPy arrays, tuples and dictionaries. Every converter takes its record by value
// and hands the record's vectors to NumPy without copying them.
#include <nanobind/nanobind.h>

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

}  // namespace quor_py
