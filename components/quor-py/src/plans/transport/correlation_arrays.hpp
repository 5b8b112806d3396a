#pragma once
// The correlation functions that work on NumPy arrays alone.
#include <nanobind/nanobind.h>

namespace quor_py::correlation {
// array_autocorrelation, array_cross_correlation, array_time_correlation, transition_stats_array,
// velocity_differences_array, in that order.
void register_array_functions(nanobind::module_& m);
}  // namespace quor_py::correlation
