#pragma once
// The preflight report of a validated coarse-grained agent request (named checks on its files and
// tools, warnings and errors, and a summary of what a run would do), and the resolution of a
// source hand-off: the files that a build or pack manifest, or the source section itself, names.
// Nothing here writes a file or starts a process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/agent/contract/request.hpp"
#include "vorn_cg/source_map/request.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_cg::agent {

// The three term kinds tuned when a tuning section names none.
std::vector<std::string> default_target_terms();

// {"checks", "errors", "summary", "warnings"} of a request that passed validation. Never fails.
nlohmann::json validation_report(const CgRequest& request);

// The source's files: explicit fields first, else the manifest at `source.path` (an unreadable
// manifest counts as none); relative paths are taken from the manifest's directory. Throws
// CgError when no coordinates can be found.
SourceHandoff resolve_source_handoff(const CgSource& source);

// A path from a manifest value: the text itself, or the text member "path" of an object.
std::optional<std::string> manifest_path_value(const nlohmann::json& value);
// The named artefact ("coordinates", "topology", "charge_manifest", "trajectory") looked up under
// /artifacts, /artifact_paths, /md_ready_handoff and /outputs (a pack manifest's written files), in
// that order.
std::optional<std::string> manifest_artifact_path(const nlohmann::json& manifest, std::string_view name);
// `path` joined onto the manifest's directory unless it is absolute or there is no such directory.
std::string resolve_relative_manifest_path(const std::optional<std::string>& manifest_path, const std::string& path);

// The first atom of a source read from `path` (with `format`) that the CG PDB cannot carry, or
// nothing: "<path>: atom <n> (<name>) has a non-finite coordinate", or "<path> line <l>: atom <n>
// (<name>) has x coordinate <v> A, which the PDB columns cannot hold (...)" (a bead sits among its
// atoms, so a source whose atoms fit gives beads that fit). The run refuses such a source before
// it maps anything.
std::optional<std::string> unwritable_source_atom(const std::string& path, const std::optional<std::string>& format,
                                                  const vorn_structure::MoleculeData& molecule);

// "failed to read source coordinates: <reason>", the reason naming `path` where the reader's own
// text does not (an empty file, bytes that are not UTF-8).
std::string source_read_error(const std::string& path, const std::string& reason);

// The report's lists, appended to in check order.
struct ReportLists {
    nlohmann::json checks = nlohmann::json::array();
    nlohmann::json warnings = nlohmann::json::array();
    nlohmann::json errors = nlohmann::json::array();
};

void validate_path_exists(std::string_view label, const std::string& path, ReportLists& lists);
// With `auto_mapping`, the residues of the coordinates (within the source selection) are checked for
// atoms a bead can hold, as the automatic mapping needs.
void validate_source_files(const CgSource& source, ReportLists& lists, std::optional<std::uint64_t>& aa_atom_count,
                           bool auto_mapping = false);
// `coordinates`, when given, is the structure read from the coordinates file: a selection on that
// file (no topology) whose format the analysis-system reader does not take is evaluated on it, as
// the run evaluates it. Returns the number of atoms the selection takes, when it was evaluated.
std::optional<std::uint64_t> validate_target_selection(const CgSource& source, const std::optional<std::string>& topology_path,
                               bool coordinate_count_known, std::uint64_t coordinate_count, ReportLists& lists,
                               const vorn_structure::MoleculeData* coordinates = nullptr);

}  // namespace vorn_cg::agent
