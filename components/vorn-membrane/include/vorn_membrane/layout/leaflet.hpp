#pragma once
// One leaflet of a membrane build: its lipid counts and resolved lipids, its combined exclusion
// zones, the skewed periodic layout basis of its membrane, and the bead layout (candidates,
// relaxation, confinement, diagnostics, emission).
//
// Inserted proteins are passed as the footprint code takes them (coordinates read by the caller)
// together with the body rotation of inserted components.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_membrane/layout/layout.hpp"
#include "vorn_membrane/runtime.hpp"

namespace vorn_membrane {

// The proteins of a build as the boundary and footprint code reads them.
struct LeafletProteins {
    std::vector<InsertedProteinInput> proteins;
    BodyRotation rotate;
};

struct LeafletLipids {
    std::vector<ResolvedLipid> lipids;
    LeafletAreaSummary area;
};

struct LeafletLayout {
    std::vector<EmittedBead> beads;
    PlacementMetrics metrics;
    LeafletGeometryDiagnostics geometry;
};

// The membrane's protein boundary request in the form the boundary code takes.
ProteinBoundaryRequestInput protein_boundary_request_input(const ProteinBoundaryRequest& request);

// The membrane's protein boundary (nothing without a request); the error is a message.
std::variant<std::optional<ProteinBoundaryGeometry>, std::string> membrane_protein_boundary(
    const MembraneRequest& membrane, const LeafletProteins& proteins);

// Centre plus and minus half the membrane size (default: the placement box size).
LayoutRect membrane_layout_rect(const BuildSystem& system, const MembraneRequest& membrane);

std::variant<LeafletLipids, std::string> resolve_leaflet_lipid_counts(const BuildRequest& request,
                                                                      const MembraneRequest& membrane,
                                                                      const LeafletRequest& leaflet,
                                                                      const LeafletProteins& proteins);

// The leaflet's own zones, then circular hole regions, then the given protein zones.
std::vector<ExclusionZone> combined_leaflet_exclusions(const LeafletRequest& leaflet,
                                                       const std::vector<ExclusionZone>& protein_exclusions);

std::optional<LayoutBasis> membrane_layout_basis(const BuildSystem& system, const MembraneRequest& membrane,
                                                 bool periodic_x, bool periodic_y);

// Height of a leaflet's reference plane above (upper) or below (lower) its membrane's mid-plane;
// a lipid bead's z offset is measured outward from it.
inline constexpr float kLeafletReferenceHeightAngstrom = 15.0f;

// Lays the leaflet out; `next_residue` advances by one per lipid copy, and only on success.
std::variant<LeafletLayout, std::string> layout_leaflet_beads(const BuildRequest& request,
                                                              const MembraneRequest& membrane,
                                                              const LeafletRequest& leaflet,
                                                              const LeafletProteins& proteins,
                                                              const std::vector<ExclusionZone>& exclusions,
                                                              const std::vector<ResolvedLipid>& lipids,
                                                              std::uint32_t& next_residue);

}  // namespace vorn_membrane
