#pragma once
// Request records of the membrane builder read and written on the shared record layer: the
// system block (force field, box, periodicity, placement options) and the box operations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_membrane/geometry/region.hpp"
#include "vorn_membrane/contract/result.hpp"

namespace vorn_membrane {

struct PlacementOptions {
    std::string mode = "deterministic";
    std::string candidate_source = "grid";
    std::optional<std::uint64_t> random_seed;
    bool relaxation = true;
    std::uint64_t max_steps = 100;
    float push_tolerance_angstrom = 0.01f;
    float lipid_push_multiplier = 0.25f;
    float edge_push_multiplier = 0.5f;
};

struct BuildSystem {
    std::string force_field = "martini3";
    std::string box_type = "orthorhombic";
    std::string pbc = "xyz";
    Triple box_size_angstrom{};
    std::optional<std::array<float, 6>> unit_cell_angstrom;
    std::optional<std::array<Triple, 3>> box_vectors_angstrom;
    PlacementOptions placement;
};

// One bead of a lipid, inserted-component or molecule-definition template.
struct BuildBeadTemplate {
    std::string name;
    Triple offset_angstrom{0.0f, 0.0f, 0.0f};
    float charge_e = 0.0f;
};

struct LipidComponent {
    std::string lipid;
    std::optional<std::uint64_t> count;
    std::optional<float> fraction;
    std::optional<float> charge_e;
    std::optional<float> radius_angstrom;
    std::vector<BuildBeadTemplate> beads;
};

struct ExclusionZone {
    std::optional<std::string> name;
    std::array<float, 2> center_angstrom{0.0f, 0.0f};
    float radius_angstrom = 0.0f;
};

struct LeafletRequest {
    std::string name;
    std::string side;
    std::optional<float> apl_angstrom2;
    std::vector<ExclusionZone> exclusions;
    std::vector<LeafletRegion> regions;
    std::vector<LipidComponent> composition;
};

struct ProteinBoundaryRequest {
    std::string mode = "inside";
    std::string geometry = "circle";
    std::string radius_strategy = "outer";
    std::optional<float> radius_quantile;
    std::optional<std::string> protein;
    std::optional<std::array<float, 2>> center_angstrom;
    std::optional<float> radius_angstrom;
    std::optional<float> alpha_radius_angstrom;
    float buffer_angstrom = 0.0f;
    float bead_exclusion_radius_angstrom = 1.32f;
};

struct MembraneRequest {
    std::string name;
    std::optional<std::array<float, 2>> center_xy_angstrom;
    std::optional<std::array<float, 2>> size_xy_angstrom;
    float center_z_angstrom = 0.0f;
    bool solvate_voids = true;
    float solvent_exclusion_half_thickness_angstrom = 20.0f;
    std::optional<ProteinBoundaryRequest> protein_boundary;
    std::vector<LeafletRequest> leaflets;
};

struct InsertedPlacement {
    Triple center_angstrom{0.0f, 0.0f, 0.0f};
    std::string center_method = "cog";
    std::string orientation = "fixed";
    Triple rotate_degrees_xyz{0.0f, 0.0f, 0.0f};
};

struct ComponentFootprint {
    std::optional<std::array<float, 2>> center_angstrom;
    std::optional<float> radius_angstrom;
    float buffer_angstrom = 5.0f;
};

// One entry of `proteins` or `solutes`.
struct InsertedComponent {
    std::string name;
    std::uint64_t count = 1;
    std::optional<float> net_charge_e;
    std::optional<std::string> charge_source;
    std::optional<std::string> charge_topology;
    std::vector<std::string> charge_topologies;
    std::optional<std::string> charge_molecule_type;
    std::vector<std::string> molecule_types;
    std::optional<std::string> coordinates;
    std::optional<std::string> format;
    std::optional<std::string> definition;
    std::vector<BuildBeadTemplate> beads;
    InsertedPlacement placement;
    std::optional<ComponentFootprint> footprint;
};

struct StackedMembraneLayer {
    MembraneRequest membrane;
    std::optional<SolventZone> solvent;
};

struct StackedMembranesRequest {
    std::optional<std::string> name;
    std::string pbc = "split";
    std::vector<float> distance_angstrom{50.0f};
    std::vector<std::string> distance_type{"surface"};
    std::vector<StackedMembraneLayer> layers;
};

struct BuildRequest {
    std::string schema_version = "vorn-cg.build.v1";
    std::optional<std::string> run_id;
    std::string mode = "membrane";
    BuildSystem system;
    std::vector<MembraneRequest> membranes;
    std::vector<StackedMembranesRequest> stacked_membranes;
    std::vector<InsertedComponent> proteins;
    std::vector<InsertedComponent> solutes;
    BuildEnvironment environment;
    BuildOutputs outputs = default_outputs();
};

std::string default_mode();
std::string default_inserted_orientation();
std::vector<float> default_stacked_membranes_distance();
std::vector<std::string> default_stacked_membranes_distance_type();
std::string default_pbc();
std::string default_protein_boundary_radius_strategy();

// The whole request document: strict reading (messages end with the fault's line and column)
// and writing with every key, as a generic value.
BuildRequest read_build_request(std::string_view text);
nlohmann::json write_build_request(const BuildRequest& request);
InsertedComponent read_inserted_component(std::string_view text);
nlohmann::json write_inserted_component(const InsertedComponent& component);
StackedMembranesRequest read_stacked_membranes_request(std::string_view text);

// Upper and lower half-thickness of a stacked layer's membrane (at least 1.32 Å each).
std::pair<float, float> stacked_membrane_layer_extents(const BuildSystem& system, const StackedMembraneLayer& layer);
// Appends every stack's membranes with their computed centres, the solvent zones of their slabs
// and the box height to the request; the stacks stay in place. The error is a message.
std::variant<BuildRequest, std::string> expand_stacked_membranes(BuildRequest request);

MembraneRequest read_membrane_request(std::string_view text);
nlohmann::json write_membrane_request(const MembraneRequest& membrane);
// A region shape: an object tagged by "shape", or an array led by the shape name.
RegionGeometry read_region_geometry(std::string_view text);
nlohmann::json write_region_geometry(const RegionGeometry& geometry);

// Strict readers (unknown, duplicate and missing keys refused; array form accepted) and writers
// of generic values with every key.
BuildSystem read_build_system(std::string_view text);
PlacementOptions read_placement_options(std::string_view text);
nlohmann::json write_build_system(const BuildSystem& system);
nlohmann::json write_placement_options(const PlacementOptions& placement);

// Periodic axes x, y, z of a pbc text: "none" gives none; otherwise the axes whose letter occurs.
std::array<bool, 3> pbc_axes(std::string_view pbc);

// The message of the first broken rule of the box description, or nothing.
std::optional<std::string> validate_box_contract(const BuildSystem& system);

// Lengths, unit cell and box vectors together; an error message when the box cannot be resolved.
std::variant<BuildBoxSummary, std::string> resolved_box_metadata(const BuildSystem& system);

// The message of the first broken placement option rule, or nothing.
std::optional<std::string> validate_placement_options(const PlacementOptions& placement);

// Name of the placement algorithm reported in the result.
std::string placement_algorithm_name(const PlacementOptions& placement);

}  // namespace vorn_membrane
