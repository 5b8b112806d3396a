#pragma once
// Shape metrics of bead frames (radius of gyration, Shrake–Rupley surface), their running summary
// over a trajectory, and van der Waals radii in nanometres.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"

namespace quor_core {
class System;
}

namespace vorn_cg {

struct MetricSummary {
    double mean = 0.0;
    double std = 0.0;  // population standard deviation
    std::size_t samples = 0;

    bool operator==(const MetricSummary&) const = default;
};

class RunningMetricStats {
public:
    // NaN and infinite values are ignored.
    void push(double value);
    // Nothing when no value was accepted. Consumes the samples.
    std::optional<MetricSummary> finish();

private:
    std::vector<double> values_;
};

// Weights that are missing or not finite and positive count as 1. Nothing for no points.
std::optional<double> radius_of_gyration(const std::vector<quor_core::Row3>& points,
                                         const std::optional<std::vector<double>>& weights);

// n points spiralling from the north pole to the south pole by the golden angle.
std::vector<std::array<double, 3>> unit_sphere_points(std::size_t n);

// Total accessible area of spheres of radius r + probe, from the fraction of each sphere's test
// points not buried in a neighbour. Nothing unless the inputs are usable (non-empty, radii one per
// point, finite and not negative, probe likewise, at least one sphere point).
std::optional<double> shrake_rupley_sasa_with_points(const std::vector<quor_core::Row3>& points,
                                                     const std::vector<double>& radii,
                                                     const std::vector<std::array<double, 3>>& sphere_points,
                                                     double probe_radius);

// Radius of a one- or two-letter element symbol (case and surrounding blanks ignored).
std::optional<double> radius_from_symbol_nm(std::string_view symbol);
// From the atom's element, else from the letters of its name (first two, then the first).
std::optional<double> system_atom_vdw_radius_nm(const quor_core::System& system, std::size_t atom);
// Only a name made of letters alone is looked up.
std::optional<double> radius_from_exact_element_name_nm(std::string_view name);

}  // namespace vorn_cg
