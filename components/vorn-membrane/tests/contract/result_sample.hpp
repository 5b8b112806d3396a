/*
 * Fills one build result from constants, without running a build, and returns it by value so that
 * each caller can change its own copy. The values bring together cases that are awkward to write
 * out: unset optionals, a NaN and a float just off a whole number. Totals are typed in, not
 * computed, so a changed entry does not update the counts that go with it.
 */
#pragma once
// A hand-made membrane build result shared by the record tests and the test tool.

#include <cmath>
#include <limits>

#include "vorn_membrane/contract/result.hpp"

namespace vorn_membrane::samples {

inline BuildResult sample_build_result() {
    BuildResult r;
    r.mode = "deterministic";
    r.box_meta.box_type = "orthorhombic";
    r.box_meta.pbc = "xy";
    r.box_meta.box_size_angstrom = {100.0f, 80.5f, 120.0f};
    r.box_meta.unit_cell_angstrom = {100.0f, 80.5f, 120.0f, 90.0f, 90.0f, 90.0f};
    r.box_meta.box_vectors_angstrom = {Triple{100.0f, 0.0f, 0.0f}, Triple{0.0f, 80.5f, 0.0f}, Triple{0.0f, 0.0f, 120.0f}};
    r.summary.membrane_count = 1;
    r.summary.leaflet_count = 2;
    r.summary.lipid_counts = {{"POPE", 40}, {"POPC", 60}, {"CHOL", 10}};
    r.summary.bead_count = 1320;
    // 30 lipids at 0.1 make 3, but the total is the next float above 3, so rounding in a writer
    // would show. The braces fill members by position and depend on their declared order.
    r.charge.component_charges.push_back(
        {"membrane:m:upper:POPC", 30, 0.1f, 0.1f, 0.0f, 3.0000002f, "lipid_template.net_charge_e"});
    // A component whose charge is unknown: its four charge values are unset, not zero, and the net
    // charge below is unset as well.
    r.charge.component_charges.push_back({"prot", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "inserted_component.net_charge_e"});
    r.charge.net_charge_before_neutralization_e = std::nullopt;
    // The last value is NaN, which is unequal even to itself, so comparing this field with ==
    // fails.
    r.charge.neutralization = {true, "add", std::string("NA"), 3, 1, 3, 0, std::numeric_limits<float>::quiet_NaN()};
    r.charge.charge_sources = {"inserted_component.net_charge_e", "lipid_template.net_charge_e"};
    r.placement.algorithm = "rectangular_grid_pair_edge_exclusion_relaxation";
    r.placement.mode = "deterministic";
    r.placement.candidate_source = "grid";
    r.placement.inserted_flood.density.grid_squeeze_required = false;
    LeafletPlacementSummary leaflet;
    leaflet.membrane = "m";
    leaflet.leaflet = "upper";
    leaflet.lipid_count = 50;
    leaflet.area = {6400.0f, "patch:exact_circle_union", true, 0.0f};
    leaflet.metrics.optimizer_trace.push_back({1, 0.5f, 0.25f, 0.1f, 0.05f, std::nullopt, 0.0f, 0.0f});
    leaflet.geometry.constraint_count = 1;
    leaflet.geometry.constraints.push_back({"patch_union", "leaflet_region_union", "patch", 0, 0.0f});
    // The leaflet is copied into the list, so its fields have to be set before this line.
    r.placement.leaflet_metrics.push_back(leaflet);
    r.placement.diagnostics.bead_count = 1320;
    r.placement.diagnostics.pbc_axes = {true, true, false};
    r.placement.diagnostics.uses_minimum_image = true;
    r.placement.diagnostics.bounds_min_angstrom = Triple{-50.0f, -40.25f, 0.0f};
    r.placement.diagnostics.bounds_max_angstrom = Triple{50.0f, 40.25f, 60.0f};
    // The numbers agree with each other: the beads differ by 0.5 in x, and 0.5 - 5.28 gives the
    // margin of -4.78.
    r.placement.diagnostics.exclusion_violation_examples.push_back(
        {7, "POPC", "PO4", Triple{1.0f, 2.0f, 3.0f}, 9, "POPE", "NH3", Triple{1.5f, 2.0f, 3.0f}, 0.5f, 5.28f, -4.78f});
    r.placement.diagnostics.exclusion_violation_count = 1;
    r.artifacts.coordinates = "outputs/membrane.gro";
    r.artifacts.manifest = "outputs/membrane_manifest.json";
    r.artifacts.output_policy = {true, false};
    r.elapsed_ms = 1234;
    return r;
}

}  // namespace vorn_membrane::samples
