#pragma once
// The small decisions of a build run around its artefacts: member paths and seeds, path maps and
// path rewriting for cached results, digests, the MD hand-off level with its limitations, failure
// diagnostics and QC warnings, output alignment and the force-field copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_build/contract.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::run {

using contract::AppliedJunctions;
using contract::ArtifactRequest;
using contract::ErrorDetail;
using contract::FailureDiagnostics;
using contract::OverlapStatusSummary;

// Artefact key -> path, one entry per artefact that has a path; iterates in sorted key order.
std::map<std::string, std::string> artifact_path_map(const ArtifactRequest& artifacts);

// out/chain.pdb, member 0 -> out/chain.member_001.pdb.
std::string derived_member_path(const std::string& base, std::size_t index);
// out/chain.pdb -> out/chain.ensemble.json.
std::string default_ensemble_manifest_path(const std::string& base);
// Every JSON string equal to a key of `map` becomes the mapped text; object keys stay.
void replace_json_path_strings(nlohmann::json& value, const std::map<std::string, std::string>& map);

// Seed of ensemble member `index`: seed + 7919 x index, wrapping.
constexpr std::uint64_t member_seed(std::uint64_t seed, std::size_t index) {
    return seed + 7919u * static_cast<std::uint64_t>(index);
}
// The requested path itself for a single member, else the member's derived path.
std::string member_path(std::size_t count, std::size_t index, const std::string& requested);

// Digest texts ("sha256:..." or null) of the eight artefacts other than the build manifest.
nlohmann::json artifact_digests_value(const ArtifactRequest& artifacts);
// Replaces the path of every present artefact key of an object by "<artifact:KEY>".
void canonicalize_artifact_summary(nlohmann::json& value);

// Topology routes of the parameter stage.
enum class TopologyRoute : int { none = 0, transfer = 1, forcefield = 2, synthetic = 3 };

struct Handoff {
    std::string level;
    std::vector<std::string> limitations;
};
Handoff handoff_level_and_limitations(TopologyRoute route, bool forcefield_ref_requested, bool net_charge_known,
                                      bool salvaged, const std::string& quality, const std::string& conformation_mode,
                                      const std::string& target_mode, const polymer::BuildQcReport& qc,
                                      std::size_t straight_bond_angles = 0, std::size_t bonds_through_rings = 0);

// The warning for a built structure with bonds through rings (their count, and the first such bond
// and ring named by atom), or nothing when none passes through a ring.
std::optional<ErrorDetail> ring_piercing_warning(const vorn_structure::PackOutput& structure,
                                                  const std::vector<polymer::RingPiercing>& found);

inline std::string acceptance_state(bool salvaged) { return salvaged ? "salvaged" : "accepted"; }

FailureDiagnostics failure_diagnostics(const std::string& phase, const polymer::BuildQcReport* qc,
                                       const AppliedJunctions& junctions, OverlapStatusSummary overlap,
                                       std::optional<std::string> debug_coordinates,
                                       std::optional<std::string> raw_coordinates);
std::vector<ErrorDetail> qc_failure_warnings(const std::string& staged_path, const std::optional<std::string>& raw_path);
ErrorDetail source_fallback_qc_warning(const std::string& parameter_source, const std::string& failure);
ErrorDetail salvage_warning(const std::string& failure);

// Turns the atoms about their mean so that the first-to-last atom direction points along the
// axis text ("x", "-y", "+z", ...; anything else means +z).
void rotate_output_along_axis(std::vector<vorn_structure::AtomRecord>& atoms, const std::string& axis);
// Copies the force-field file to `destination`, creating its directory; the failure as one error.
std::optional<ErrorDetail> copy_forcefield_artifact(const std::string& source, const std::string& destination);

}  // namespace vorn_build::run
