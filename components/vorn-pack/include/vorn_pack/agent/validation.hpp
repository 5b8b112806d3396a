#pragma once
// Rule-by-rule validation of a pack request: every problem at once, in rule order, each with its
// code, JSON pointer and message.

#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/agent/shared_contract.hpp"

#include "vorn_common/agent/field_rules.hpp"

#include <array>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_pack::agent {

std::vector<shared_contract::ErrorDetail> validate_request(const BuildRequest& request);

// Limits a request must stay within, so that what validation accepts the run can hold. They lie far
// above any real system: the packed atom total is the packer's own limit (kMaxPackedAtoms), a box
// edge the reach of its coordinates (kMaxCoordinateAngstrom).
inline constexpr double kMaxDensityGcm3 = 30.0;
inline constexpr double kMaxSaltMolar = 20.0;

// The request's fields that name files or are written into the package's topology, with the rule
// each obeys; a request holding a value that breaks its rule is refused as it is read.
std::span<const vorn_common::agent::RuledField> ruled_fields();

// The first fault of the request's files, checked before anything is read or written: an input
// that is not a readable regular file, an output that names an input (by any spelling or link),
// an output that cannot be written (code "E_OUTPUT_WRITE", the others "E_CONFIG_VALIDATION").
std::optional<shared_contract::ErrorDetail> request_files_error(const BuildRequest& request);
// The same check with `path` as one more output under "/outputs/coordinates": the mmCIF file a run
// writes in place of a PDB that cannot hold the system, whose name is known only then.
std::optional<shared_contract::ErrorDetail> coordinates_fallback_error(const BuildRequest& request, const std::string& path);

// `md_package` when given, else <manifest folder>/<manifest stem>.md-ready.json.
std::string resolved_md_package_path(const OutputRequest& outputs);

// "x", "+y", "-z" (trimmed, any case) as a unit vector; anything else as the error.
std::variant<std::array<float, 3>, shared_contract::ErrorDetail> parse_alignment_axis(std::string_view axis);

}  // namespace vorn_pack::agent
