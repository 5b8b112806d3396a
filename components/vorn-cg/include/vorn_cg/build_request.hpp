#pragma once
// Request records of the membrane builder read and written on the shared record layer: the
// system block (force field, box, periodicity, placement options) and the box operations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_cg/build_contract_result.hpp"

namespace vorn_cg {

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

std::string default_pbc();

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

}  // namespace vorn_cg
