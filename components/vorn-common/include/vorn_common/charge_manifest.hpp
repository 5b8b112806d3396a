#pragma once
// The builder charge manifest ("vorn-build.charge-manifest.v1"): the JSON document that hands
// per-molecule charges between the system-building tools. This is its one reader; writers
// elsewhere produce the same keys. The schema id is not checked here: consumers decide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/error.hpp"

namespace vorn_common {

struct ChargeAtom {
    std::uint64_t index = 0;
    float charge_e = 0.0f;

    bool operator==(const ChargeAtom&) const = default;
};

// "vorn-build.charge-manifest.v1"
std::string default_charge_manifest_version();

// Members in declaration order, which is also the element order of the array form.
struct ChargeManifest {
    std::string schema_version = default_charge_manifest_version();  // also read from "version"
    std::optional<std::string> solute_path;
    std::optional<std::string> topology_ref;
    std::optional<std::string> source_topology_ref;
    std::optional<std::string> target_topology_ref;
    std::optional<std::string> forcefield_ref;
    std::optional<std::string> charge_derivation;
    std::optional<float> net_charge_e;
    std::optional<std::uint64_t> atom_count;
    std::optional<nlohmann::json> partial_charges;  // kept as read, not interpreted
    std::optional<std::vector<ChargeAtom>> atom_charges;
    std::optional<float> head_charge_e;
    std::optional<float> repeat_charge_e;
    std::optional<float> tail_charge_e;

    bool operator==(const ChargeManifest&) const = default;
};

// Reads a manifest from JSON text: an object (unknown keys skipped, a repeated key refused, null
// meaning absent) or an array of the members in order (missing trailing members take their
// defaults). Atom entries are objects or two-element arrays. Throws ChargeError whose text ends
// with " at line {} column {}".
ChargeManifest charge_manifest_from_json_text(std::string_view text);

// The charge descriptions the manifest carries, in this order and each at most once:
// "net_charge_e", "atom_charges" (also for an empty list), "repeat_scalars" (any of head, repeat
// or tail charge).
std::vector<std::string> charge_manifest_field_kinds(const ChargeManifest& manifest);

}  // namespace vorn_common
