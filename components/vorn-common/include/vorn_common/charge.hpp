#pragma once
// Small charge operations shared by the system-building tools. All charges are 32-bit floats in
// elementary charges, and every sum adds its terms one at a time in list order in single
// precision, so results are reproducible bit for bit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_common/charge_manifest.hpp"
#include "vorn_common/error.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace vorn_common {

struct ComponentCharge {
    std::string name;
    std::optional<float> net_charge_e;  // of one copy
    std::uint64_t count = 0;

    bool operator==(const ComponentCharge&) const = default;
};

// A net charge and where it came from; both present or both absent.
struct ResolvedNetCharge {
    std::optional<std::string> source;
    std::optional<float> net_charge_e;

    bool operator==(const ResolvedNetCharge&) const = default;
};

// Whether the charges add up to `expected` within `tolerance`. False for a non-finite expected
// total, a negative or NaN tolerance, or any non-finite charge.
bool charges_match(std::span<const float> charges, float expected, float tolerance) noexcept;

// The plain sum, starting from -0.0 (so an empty list gives -0.0).
float sum_bead_charges(std::span<const float> charges) noexcept;

// `count` copies of total / count; nothing for a zero count or a non-finite total.
std::optional<std::vector<float>> spread_total_charge(std::uint64_t count, float total);

// Sum of count * net charge over the components (0.0 for none); nothing when any charge is unknown.
std::optional<float> sum_component_charges(std::span<const ComponentCharge> components) noexcept;

// The manifest's `net_charge_e` with the source "charge_manifest.net_charge_e", or both absent.
// Per-atom and repeat charges are not summed.
ResolvedNetCharge compute_solute_net_charge(const ChargeManifest& manifest);

// Sum of the charge column of the molecule type's `[ atoms ]` lines. Only that column is
// converted, so a topology whose bonded sections are malformed still gives its charge.
// Throws ChargeError.
float sum_gromacs_molecule_atom_charges(std::string_view text, std::string_view molecule_name);
float sum_gromacs_molecule_atom_charges(const PreprocessedTopology& topology, std::string_view molecule_name);

// Preprocesses the topology file as grompp does (includes, conditionals, macros) and sums the molecule type's atom charges; the
// source is "gromacs_topology:{path as passed}:{molecule}". Throws ChargeError.
ResolvedNetCharge compute_gromacs_molecule_net_charge(const std::filesystem::path& path,
                                                      std::string_view molecule_name);

}  // namespace vorn_common
