// The preflight report and the source hand-off. Every file, reader and selection problem becomes a
// check status, a warning or an error; nothing is written and no process is started (xTB is only
// looked up on the search path).
#include "vorn_cg/agent/validation/source.hpp"
#include "vorn_common/files.hpp"
#include "vorn_structure/coordinate_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "vorn_cg/agent/contract/result.hpp"
#include "quor_core/system.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_cg/agent/execution/execution.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/fitting/bounds.hpp"
#include "vorn_cg/fitting/entry.hpp"
#include "vorn_cg/fitting/extraction.hpp"
#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/model/mapping.hpp"
#include "vorn_cg/model/molecule.hpp"
#include "vorn_cg/model/forcefield.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_common/process.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/projection.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_cg::agent {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Where a manifest names its artefacts: the builder's "artifacts" and "md_ready_handoff", the
// generic "artifact_paths", and last the packer's "outputs" (its written coordinates).
constexpr const char* kArtifactSections[] = {"artifacts", "artifact_paths", "md_ready_handoff", "outputs"};

// The overload with an error code does not throw, so whatever keeps the path from being examined,
// a folder that may not be searched for instance, gives false. The status follows symbolic links,
// so a link is judged by its target.
bool path_exists(const std::string& path) {
    std::error_code ec;
    (void)fs::status(fs::path(path), ec);  // files and directories both count
    return !ec;
}

// The JSON value of a regular file within the JSON document budget, or nothing; a file that cannot
// be read, is empty or holds no JSON leaves the fault, naming the file, in `file_error` when one is
// given.
std::optional<json> read_manifest(const std::string& path, std::string* file_error = nullptr) {
    // Declared outside the first try because the second one parses it, and its handler looks at
    // the text again to tell an empty file from a malformed one.
    std::string text;
    try {
        text = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError& e) {
        // The reason is kept only for a caller that passed a string for it. The return value alone
        // cannot tell an unreadable file from one that is not JSON.
        if (file_error) *file_error = e.what();
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        if (!file_error) return std::nullopt;
        // A file of nothing but ASCII white space counts as empty too, and gets the plain message
        // instead of a parser position that would not help.
        if (quor_core::trim_ascii(text).empty()) {
            *file_error = path + " is empty, not a JSON manifest";
        } else {
            std::string reason = e.what();
            // nlohmann's "[json.exception.parse_error.101] " prefix says nothing to a reader.
            if (const auto close = reason.find("] "); reason.starts_with("[json.exception") && close != std::string::npos)
                reason.erase(0, close + 2);
            *file_error = path + " is not a JSON manifest: " + reason;
        }
    }
    return std::nullopt;
}

// Only the last extension counts, without regard to case: "A.PRMTOP" matches, while "a.prmtop.gz"
// has the extension ".gz" and does not.
bool prmtop_extension(const std::string& path) {
    const std::string ext = quor_core::ascii_lower(fs::path(path).extension().string());
    return ext == ".prmtop";
}

// An absent value becomes a JSON null, so the report entry keeps its "path" key whether or not a
// path was given.
json source_optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The text with invalid UTF-8 replaced by U+FFFD, so that the report can always be written.
std::string display_path(const std::string& bytes) { return vorn_common::text::lossy_utf8(bytes); }

}  // namespace

// The summary of the report lists these terms when the request names no target_terms, even if
// tuning is absent or switched off.
std::vector<std::string> default_target_terms() { return {"bonds", "angles", "dihedrals"}; }

// Accepts both spellings of a manifest entry: "a.gro" and {"path": "a.gro"} each give a.gro. A
// null, a number, a list, or an object whose "path" is missing or not a string gives nothing,
// which lets the caller go on searching.
std::optional<std::string> manifest_path_value(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        const auto it = value.find("path");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> manifest_artifact_path(const json& manifest, std::string_view name) {
    // The pointers /artifacts/{name}, /artifact_paths/{name}, /md_ready_handoff/{name} and
    // /outputs/{name}, in order.
    if (!manifest.is_object()) return std::nullopt;
    // The first section with a usable value wins, not the first that has the key. With
    // artifacts.topology null and outputs.topology "x.top", the search passes over the null and
    // ends at x.top, provided the two sections between them offer none.
    for (const auto section : kArtifactSections) {
        const auto outer = manifest.find(section);
        if (outer == manifest.end() || !outer->is_object()) continue;
        const auto inner = outer->find(std::string(name));
        if (inner == outer->end()) continue;
        if (auto path = manifest_path_value(*inner)) return path;
    }
    return std::nullopt;
}

// For the manifest "runs/a/m.json", the path "out/x.gro" becomes "runs/a/out/x.gro". Absolute
// paths come back unchanged, and so do relative ones when there is no manifest or its name has no
// folder part, which leaves them relative to the working directory. Parts such as ".." are joined
// as written, not folded.
std::string resolve_relative_manifest_path(const std::optional<std::string>& manifest_path, const std::string& path) {
    const fs::path p(path);
    if (p.is_absolute() || !manifest_path) return path;
    const auto parent = fs::path(*manifest_path).parent_path();
    if (parent.empty()) return path;
    return (parent / p).string();
}

namespace {

// The files a source names: each explicit field first, else the manifest's artefact of that name;
// every relative path, explicit or from the manifest, is taken from the manifest's folder. The run
// and the preflight both see the source through this one resolution.
struct SourcePaths {
    // Each is empty when neither the request nor the manifest names the file. A value says only
    // where to look; whether something exists there is tested by the callers.
    std::optional<std::string> coordinates, topology, trajectory, charge_manifest;
};

// The manifest may be empty here while source.path is set, when its file could not be read or
// parsed. Explicit relative paths are still taken from that file's folder then, so a broken
// manifest does not change where they point.
SourcePaths resolve_source_paths(const CgSource& source, const std::optional<json>& manifest) {
    const auto pick = [&](const std::optional<std::string>& explicit_path,
                          std::string_view artifact) -> std::optional<std::string> {
        // An explicit field hides the manifest's entry completely: if the explicit file turns out
        // to be missing, the manifest's path is not tried instead.
        auto path = explicit_path ? explicit_path : manifest ? manifest_artifact_path(*manifest, artifact) : std::nullopt;
        if (!path) return std::nullopt;
        return resolve_relative_manifest_path(source.path, *path);
    };
    return {pick(source.coordinates, "coordinates"), pick(source.topology, "topology"),
            pick(source.trajectory, "trajectory"), pick(source.charge_manifest, "charge_manifest")};
}

// Why a source has no coordinates to map. A manifest file that could not be read is named, with
// the reason; one read whole that names no coordinates where a manifest names them is named too.
std::string missing_coordinates_message(const CgSource& source, const std::optional<json>& manifest,
                                        const std::string& manifest_error) {
    // The read fault takes precedence, and at most one of the two details is added. The preflight
    // passes an empty fault and calls this only with a parsed manifest, so it gets the second
    // form; the hand-off can produce either one, or the bare sentence when the request has no
    // source.path.
    std::string message = "source coordinates are required for source-driven CG execution";
    if (!manifest_error.empty())
        message += " (source.path: " + display_path(manifest_error) + ")";
    else if (manifest && source.path)
        message += " (source.path: " + display_path(*source.path) +
                   " names no coordinates under artifacts, artifact_paths, md_ready_handoff or outputs)";
    return message;
}

}  // namespace

// Throws CgError when no coordinates can be named; request_files_error catches that and leaves the
// derived inputs out. The files named are not opened or tested here, only the manifest is read.
// The charge manifest is resolved along with the others but has no place in the hand-off.
SourceHandoff resolve_source_handoff(const CgSource& source) {
    std::optional<json> manifest;
    std::string manifest_error;
    // A manifest fault does not end the resolution. It is kept for the message below and matters
    // only when the coordinates are missing; with explicit coordinates the hand-off succeeds and
    // the fault goes unmentioned.
    if (source.path) manifest = read_manifest(*source.path, &manifest_error);
    auto paths = resolve_source_paths(source, manifest);
    if (!paths.coordinates) throw CgError(missing_coordinates_message(source, manifest, manifest_error));
    SourceHandoff handoff;
    // Dereferencing is valid only after the throw above has ruled out missing coordinates.
    // Topology and trajectory are moved as optionals, so their absence carries over.
    handoff.coordinates = std::move(*paths.coordinates);
    handoff.topology = std::move(paths.topology);
    handoff.trajectory = std::move(paths.trajectory);
    // The declared formats come from the request alone; a manifest contributes paths, not formats.
    handoff.format = source.format;
    handoff.topology_format = source.topology_format;
    return handoff;
}

// Returns the first fault found, as a message that starts with the path. source_read_error relies
// on that start to avoid printing the path twice.
std::optional<std::string> unwritable_source_atom(const std::string& path, const std::optional<std::string>& format,
                                                  const vorn_structure::MoleculeData& molecule) {
    // Atoms are numbered from 1 in the message, so index 0 is reported as atom 1. One NaN or
    // infinite component among the three is enough to refuse the atom.
    for (std::size_t i = 0; i < molecule.atoms.size(); ++i) {
        const auto& p = molecule.atoms[i].position;
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) continue;
        return path + ": atom " + std::to_string(i + 1) + " (" + std::string(quor_core::trim_ascii(molecule.atoms[i].name)) +
               ") has a non-finite coordinate";
    }
    // Reached only once every coordinate is known to be finite, so what remains to be tested is
    // whether the values fit the PDB coordinate columns.
    if (auto fault = vorn_structure::coordinate_beyond_columns(path, format, molecule, vorn_structure::kPdbColumns))
        return fault->message(path);
    return std::nullopt;
}

// Puts the path right after the lead, exactly once, wherever the reader placed it in its reason.
// Only the first occurrence is moved; a reason without the path gets it prepended, and one that
// already starts with it is kept whole.
std::string source_read_error(const std::string& path, const std::string& reason) {
    const std::string lead = "failed to read source coordinates: ";
    const std::size_t at = reason.find(path);
    if (at == std::string::npos) return lead + path + ": " + reason;
    if (at == 0) return lead + reason;
    // "parse error: {path} line 3: ..." reads "{path}: parse error: line 3: ...".
    std::string rest = reason.substr(at + path.size());
    if (rest.rfind(": ", 0) == 0) rest.erase(0, 2);
    else if (rest.rfind(' ', 0) == 0) rest.erase(0, 1);
    return lead + path + ": " + reason.substr(0, at) + rest;
}

// Adds a file_exists check in either case and an error only when the path is missing, so the
// checks also show what was looked at and found. The label serves both as the request field and as
// the start of the message. A folder passes this test; readers of the content have to find that
// out themselves.
void validate_path_exists(std::string_view label, const std::string& path, ReportLists& lists) {
    const bool exists = path_exists(path);
    lists.checks.push_back(
        {{"name", "file_exists"}, {"field", label}, {"path", display_path(path)}, {"status", exists ? "ok" : "error"}});
    if (!exists)
        lists.errors.push_back({{"code", "vorn_cg.source_missing"},
                                {"field", label},
                                {"path", display_path(path)},
                                {"message", std::string(label) + " does not exist"}});
}

namespace {

// A source structure beyond the atom budget: the run refuses it before mapping.
void check_atom_budget(std::string_view field, const std::string& path, std::uint64_t atoms, ReportLists& lists) {
    // The message is present only when the count is over the budget. Nothing is recorded for a
    // count within it, not even a passed check.
    const auto over = source_map::source_atom_budget_error(field, path, atoms);
    if (!over) return;
    lists.errors.push_back({{"code", "vorn_cg.source_atom_budget_exceeded"},
                            {"field", field},
                            {"path", display_path(path)},
                            {"atom_count", atoms},
                            {"atom_budget", source_map::kMaxSourceAtoms},
                            {"message", display_path(*over)}});
}

// Residues of the coordinates, within the source selection, that no bead can hold: the automatic
// mapping would make no bead of them, so the run refuses them; the error names each and a
// selection that leaves them out. A selection that cannot be evaluated is reported by its own check.
void check_source_residues(const CgSource& source, const std::string& coordinates,
                           const vorn_structure::MoleculeData& molecule, ReportLists& lists) {
    // The same precedence as in validate_target_selection: selection first, target_selection only
    // in its absence. The two must agree, or this check would judge other atoms than those the
    // selection check counted.
    const auto& selection = source.selection ? source.selection : source.target_selection;
    std::vector<vorn_structure::AtomRecord> atoms;
    if (selection) {
        try {
            auto system = source_map::source_selection_system(coordinates, source.format, molecule);
            const auto chosen = system.select(*selection);
            // The indices are sorted and made unique so that each atom is taken once, in the order
            // of the coordinates: 7, 3, 3 becomes 3, 7. The residues below are then built from
            // that ordered list.
            std::vector<std::uint64_t> indices(chosen.view().begin(), chosen.view().end());
            std::sort(indices.begin(), indices.end());
            indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
            // An index past the end of the molecule is skipped, not read, so the copy stays within
            // the atoms that were loaded.
            for (const auto i : indices)
                if (i < molecule.atoms.size()) atoms.push_back(molecule.atoms[i]);
        } catch (const std::exception&) {
            // Leaves without adding a check, since a passed or failed residue check would claim a
            // result for atoms that could not be determined.
            return;
        }
        if (atoms.empty()) return;  // the selection's own check reports it
    } else {
        // Without a selection, every atom of the coordinates takes part.
        atoms = molecule.atoms;
    }
    const auto residues = source_map::source_residues(atoms);
    const auto beadless = source_map::beadless_residues(atoms, residues);
    // Recorded before the early return, so that a source whose residues all hold beads also shows
    // up in the report, with a count of 0 residues without them.
    lists.checks.push_back({{"name", "source_residues_hold_beads"},
                            {"status", beadless.empty() ? "ok" : "error"},
                            {"residue_count", residues.size()},
                            {"residues_without_beads", beadless.size()}});
    if (beadless.empty()) return;
    auto report = source_map::beadless_residue_report(atoms, residues, beadless, selection);
    // The residue list is moved out of the report, while its selection and message are separate
    // members and can still be read in the later entries.
    lists.errors.push_back({{"code", "vorn_cg.source_residues_without_beads"},
                            {"field", "source.coordinates"},
                            {"path", display_path(coordinates)},
                            {"residues", std::move(report.residues)},
                            {"suggested_selection", display_path(report.selection)},
                            {"message", display_path(report.message)}});
}

// The source trajectory's atoms, as the run reads them: the whole source's or the selection's.
void check_source_trajectory_atoms(const std::string& path, std::uint64_t source_atoms, std::uint64_t mapped_atoms,
                                   ReportLists& lists) {
    // A missing file already has its error from validate_path_exists; opening it here would only
    // add a warning about the same cause.
    if (!path_exists(path)) return;  // reported by the file check
    std::uint64_t atoms = 0;
    try {
        // Neither optional argument is given. The reader is a temporary that is gone at the end of
        // this statement, so only the count outlives it.
        atoms = open_reader(path, std::nullopt, std::nullopt)->n_atoms();
    } catch (const std::exception& e) {
        // A trajectory that cannot be opened gives a warning and no check entry: its atom count is
        // unknown, which is different from a mismatch.
        lists.warnings.push_back({{"code", "vorn_cg.source_trajectory_atom_count_unavailable"},
                                  {"path", display_path(path)},
                                  {"message", display_path(e.what())}});
        return;
    }
    // With no selection declared, the caller passes the coordinate count for both the source and
    // the mapped atoms.
    const auto mismatch = source_map::source_trajectory_atom_mismatch(atoms, source_atoms, mapped_atoms);
    lists.checks.push_back({{"name", "source_trajectory_atom_count"},
                            {"status", mismatch ? "error" : "ok"},
                            {"path", display_path(path)},
                            {"trajectory_atoms", atoms},
                            {"source_atoms", source_atoms},
                            {"selected_atoms", mapped_atoms}});
    if (mismatch)
        lists.errors.push_back({{"code", "vorn_cg.source_trajectory_atom_mismatch"},
                                {"field", "source.trajectory"},
                                {"path", display_path(path)},
                                {"message", display_path(*mismatch)}});
}

}  // namespace

// Appends to the lists without stopping at the first fault, so one report can hold several. The
// order matters: the manifest gives the paths, the paths give the atom counts, and the counts
// decide whether the comparison, selection and trajectory checks can run. A step whose input could
// not be obtained is skipped, not failed.
void validate_source_files(const CgSource& source, ReportLists& lists, std::optional<std::uint64_t>& aa_atom_count,
                           bool auto_mapping) {
    std::optional<json> manifest;
    // A missing manifest is left to the file_exists check further down; trying to parse it as well
    // would report one fault under two codes.
    if (source.path && path_exists(*source.path)) {
        manifest = read_manifest(*source.path);
        if (manifest) {
            lists.checks.push_back({{"name", "source_manifest_parse"}, {"status", "ok"}, {"path", display_path(*source.path)}});
        } else {
            // The read is made without asking for the reason, so this error carries a fixed
            // message. The empty manifest also keeps the missing-coordinates error below from
            // being added for the same file.
            lists.errors.push_back({{"code", "vorn_cg.source_manifest_parse_failed"},
                                    {"path", display_path(*source.path)},
                                    {"message", "source.path exists but is not readable JSON"}});
        }
    }
    // The files exactly as the run will look for them.
    const auto resolved = resolve_source_paths(source, manifest);
    // These are references into the resolved paths, which live until the function returns; the
    // table and the lambda below use them without copying.
    const auto& coordinates = resolved.coordinates;
    const auto& topology = resolved.topology;

    // Pointers to the optionals keep absent files in the table without copying any path. The entry
    // for source.path is the request's own value, since the manifest's location is the base for
    // the others and is not resolved itself.
    const std::pair<const char*, const std::optional<std::string>*> paths[] = {
        {"source.path", &source.path},
        {"source.coordinates", &coordinates},
        {"source.topology", &topology},
        {"source.charge_manifest", &resolved.charge_manifest},
        {"source.trajectory", &resolved.trajectory},
    };
    // The single dereference asks whether a path was named at all, and the double one reads it.
    // Files nobody named are therefore not reported as missing.
    for (const auto& [label, path] : paths)
        if (*path) validate_path_exists(label, **path, lists);
    // A manifest read whole that names no coordinates is refused here with the run's own message
    // (one that cannot be read is refused above).
    if (manifest && !coordinates)
        lists.errors.push_back({{"code", "vorn_cg.source_coordinates_missing"},
                                {"field", "source.coordinates"},
                                {"message", display_path(missing_coordinates_message(source, manifest, {}))}});

    // Each count stays empty when its file is absent or could not be read. Emptiness is what
    // switches off the later comparisons, whereas a file read with zero atoms has the count 0 and
    // is compared.
    std::optional<std::uint64_t> coordinate_atoms, topology_atoms;
    std::optional<vorn_structure::MoleculeData> read;  // the coordinates, kept for the selection and residue checks
    if (coordinates) {
        // A source the run cannot read (non-finite coordinates among them) makes the request
        // invalid: the run reads the same file, with its topology, and would stop right there.
        const auto unreadable = [&](const std::string& message) {
            // Called only where coordinates are present. It turns either an atom that cannot be
            // written or a failed read into the same error code, with the message brought into one
            // form by source_read_error.
            lists.errors.push_back({{"code", "vorn_cg.source_coordinates_unreadable"},
                                    {"field", "source.coordinates"},
                                    {"path", display_path(*coordinates)},
                                    {"message", display_path(source_read_error(*coordinates, message))}});
        };
        try {
            auto molecule = vorn_structure::read_molecule(*coordinates, source.format, false, false, std::nullopt);
            // The count is stored as its own value before the molecule is moved away further down,
            // and stays valid when the molecule is not kept.
            coordinate_atoms = molecule.atoms.size();
            lists.checks.push_back({{"name", "coordinate_atom_count"},
                                    {"status", "ok"},
                                    {"path", display_path(*coordinates)},
                                    {"atom_count", *coordinate_atoms}});
            // An unwritable atom adds an error but does not end the block: the count, the budget
            // and the later checks still apply to the molecule that was read.
            if (auto bad = unwritable_source_atom(*coordinates, source.format, molecule)) unreadable(*bad);
            check_atom_budget("source.coordinates", *coordinates, *coordinate_atoms, lists);
            // Beyond the budget the molecule is dropped here. The residue check is then skipped,
            // and a selection without a topology is evaluated by reading the coordinate file
            // again. A count equal to the budget is still kept.
            if (*coordinate_atoms <= source_map::kMaxSourceAtoms) read = std::move(molecule);
        } catch (const std::exception& e) {
            lists.warnings.push_back({{"code", "vorn_cg.coordinate_atom_count_unavailable"},
                                      {"path", display_path(*coordinates)},
                                      {"message", display_path(e.what())}});
            // A first failure is only a warning, because this read was made without the topology.
            // The second read, made with it for a regular file, decides whether the request is
            // invalid: if it succeeds, the warning stands alone and the coordinate count stays
            // unknown.
            if (!vorn_common::input_file_problem(*coordinates)) {
                try {
                    // Left empty when the source has no topology, in which case the second read
                    // gets none either.
                    std::optional<fs::path> run_topology;
                    if (topology) run_topology = *topology;
                    (void)vorn_structure::read_molecule(*coordinates, source.format, false, true, run_topology);
                } catch (const std::exception& run_error) {
                    unreadable(run_error.what());
                }
            }
        }
    }
    if (topology) {
        // A topology that cannot be read costs only its count, so it gives a warning, and the
        // count comparison below is skipped.
        try {
            std::uint64_t count = 0;
            if (prmtop_extension(*topology))
                count = vorn_structure::read_prmtop_topology(*topology).atom_names.size();
            else
                count = vorn_structure::read_molecule(*topology, source.topology_format, false, false, std::nullopt).atoms.size();
            // Set only after the read has succeeded, so an exception from either reader leaves the
            // optional empty.
            topology_atoms = count;
            check_atom_budget("source.topology", *topology, count, lists);
            lists.checks.push_back(
                {{"name", "topology_atom_count"}, {"status", "ok"}, {"path", display_path(*topology)}, {"atom_count", count}});
        } catch (const std::exception& e) {
            lists.warnings.push_back({{"code", "vorn_cg.topology_atom_count_unavailable"},
                                      {"path", display_path(*topology)},
                                      {"message", display_path(e.what())}});
        }
    }
    // A count the caller already has is kept. Otherwise the coordinates come before the topology:
    // if the coordinates fail and the topology holds 5000 atoms, the summary shows 5000.
    if (!aa_atom_count) aa_atom_count = coordinate_atoms ? coordinate_atoms : topology_atoms;
    // Compared only when both files gave a count; with one of them unknown there is no entry at
    // all, not a failed one.
    if (coordinate_atoms && topology_atoms) {
        const bool match = *coordinate_atoms == *topology_atoms;
        lists.checks.push_back({{"name", "coordinate_topology_atom_count_match"},
                                {"status", match ? "ok" : "error"},
                                {"coordinate_atoms", *coordinate_atoms},
                                {"topology_atoms", *topology_atoms}});
        if (!match)
            lists.errors.push_back({{"code", "vorn_cg.atom_count_mismatch"},
                                    {"message", "source coordinate and topology atom counts differ"},
                                    {"coordinate_atoms", *coordinate_atoms},
                                    {"topology_atoms", *topology_atoms}});
    }
    // The selection is evaluated on the topology when there is one, else on the coordinates. The
    // molecule already in memory may stand in for the file only in the second case, since with a
    // topology it would describe a different file than the path passed beside it.
    const auto selected = validate_target_selection(source, topology ? topology : coordinates, coordinate_atoms.has_value(),
                                                    coordinate_atoms.value_or(0), lists,
                                                    topology || !read ? nullptr : &*read);
    const bool selection_declared = source.selection || source.target_selection;
    // A declared selection that could not be evaluated leaves the expected atom count unknown, so
    // the trajectory is not judged. A selection of zero atoms was evaluated, however, and passes 0
    // on.
    if (resolved.trajectory && coordinate_atoms && (selected || !selection_declared))
        check_source_trajectory_atoms(*resolved.trajectory, *coordinate_atoms, selected.value_or(*coordinate_atoms), lists);
    // Only automatic mapping is tested for residues without beads; template and ndx modes skip it.
    // A kept molecule implies that the coordinates were named, so the dereference holds.
    if (read && auto_mapping) check_source_residues(source, *coordinates, *read, lists);
    static constexpr std::string_view kTemplateKinds[] = {"structure",
                                                          "source_manifest",
                                                          "coordinates_topology",
                                                          "polymer_pack_manifest",
                                                          "polymer_build_manifest",
                                                          "coordinates_topology_charge_manifest"};
    // The kind must match one of the words exactly. The result only informs: another kind sets the
    // status to not_available and adds neither a warning nor an error.
    const bool available = std::find(std::begin(kTemplateKinds), std::end(kTemplateKinds), source.kind) != std::end(kTemplateKinds);
    lists.checks.push_back({{"name", "template_match_preconditions"},
                            {"status", available ? "available" : "not_available"},
                            {"message", "template mode can replay vorn-cg.mapping_template.v1 files against source residue "
                                        "atom names; auto mode emits a reusable generated template"}});
}

// Returns the number of selected atoms once the selection has been evaluated, zero included.
// Nothing comes back when it was not declared, had no file to be evaluated on, or failed. Callers
// must therefore test for presence and not for a non-zero value. The path may be that of the
// coordinates when the source has no topology.
std::optional<std::uint64_t> validate_target_selection(const CgSource& source, const std::optional<std::string>& topology_path,
                                                       bool coordinate_count_known, std::uint64_t coordinate_count,
                                                       ReportLists& lists, const vorn_structure::MoleculeData* coordinates) {
    const auto& selection = source.selection ? source.selection : source.target_selection;
    if (!selection) {
        lists.checks.push_back({{"name", "target_selection_declared"}, {"status", "not_declared"}});
        return std::nullopt;
    }
    const auto& text = *selection;
    lists.checks.push_back({{"name", "target_selection_declared"}, {"status", "declared"}, {"target_selection", text}});
    // Shared by the two exits where no system could be built, so that a declared selection still
    // gets its selects_atoms entry in the checks.
    const auto not_available = [&] {
        lists.checks.push_back(
            {{"name", "target_selection_selects_atoms"}, {"status", "not_available"}, {"target_selection", text}});
    };
    if (!topology_path) {
        lists.warnings.push_back({{"code", "vorn_cg.selection_validation_unavailable"},
                                  {"message", "source.target_selection was declared but no readable topology path was "
                                              "available for selection evaluation"}});
        not_available();
        return std::nullopt;
    }
    // Optional so that the system can be built inside the try and still be used after it, where
    // the selection has error handling of its own.
    std::optional<quor_core::System> system;
    try {
        // With the molecule supplied, the system is built from it using the coordinate format;
        // without it, the file is read using the topology format.
        system.emplace(coordinates ? source_map::source_selection_system(*topology_path, source.format, *coordinates)
                                   : vorn_structure::read_system_auto(*topology_path, source.topology_format).system);
    } catch (const std::exception& e) {
        lists.warnings.push_back({{"code", "vorn_cg.selection_validation_unavailable"},
                                  {"message", "failed to read topology for source.target_selection: " + display_path(e.what())}});
        not_available();
        return std::nullopt;
    }
    std::size_t selected = 0;
    // A selection that fails on a system that was read is the request's fault, hence an error. The
    // failure to read a file above is only a warning, as it says nothing about the selection text.
    try {
        selected = system->select(text).view().size();
    } catch (const std::exception& e) {
        lists.errors.push_back(
            {{"code", "vorn_cg.selection_invalid"}, {"message", display_path(e.what())}, {"target_selection", text}});
        lists.checks.push_back({{"name", "target_selection_selects_atoms"}, {"status", "error"}, {"target_selection", text}});
        return std::nullopt;
    }
    // An empty selection is marked as failed here and also gets its own error below, but the
    // function still goes on to return 0.
    lists.checks.push_back({{"name", "target_selection_selects_atoms"},
                            {"status", selected > 0 ? "ok" : "error"},
                            {"target_selection", text},
                            {"selected_atoms", selected}});
    if (selected == 0)
        lists.errors.push_back({{"code", "vorn_cg.selection_empty"},
                                {"message", "source.target_selection selected no atoms"},
                                {"target_selection", text}});
    if (coordinate_count_known) {
        const auto atoms = static_cast<std::uint64_t>(system->n_atoms());
        // Counts that differ are only marked as a warning in the check. No error is added here,
        // because validate_source_files reports a mismatch between coordinates and topology
        // itself.
        lists.checks.push_back({{"name", "selection_topology_atom_count_context"},
                                {"status", atoms == coordinate_count ? "ok" : "warning"},
                                {"topology_atoms", atoms},
                                {"coordinate_atoms", coordinate_count}});
    }
    return selected;
}

namespace {

// The classes a run tunes over these bonded terms: one per group that has members, named as the
// run names them (values and spreads play no part in a name).
reference::ReferenceTargetSet named_classes(const BondedTermSet& terms) {
    using reference::ReferenceTermKind;
    // Four separate lists, filled in the order of the terms passed in. Within a list the groups
    // keep their order, apart from empty ones, which are left out.
    reference::ReferenceTargetSet set;
    const auto add = [](std::vector<reference::ReferenceDistributionTarget>& list, ReferenceTermKind kind,
                        const std::optional<std::string>& label, std::vector<reference::BeadList> members, const char* units) {
        // This return also protects the call to front() below, which is undefined on an empty
        // vector.
        if (members.empty()) return;
        reference::ReferenceDistributionTarget t;
        t.kind = kind;
        t.label = label;
        // The first member represents the class. It has to be copied before the next statement
        // moves the list away.
        t.beads = members.front();
        t.members = std::move(members);
        t.units = units;
        list.push_back(std::move(t));
    };
    const auto tuples = [](const auto& members) {
        // Copies each member's bead indices into a BeadList of the same length, so that terms of
        // two, three or four beads all pass through the one add function.
        std::vector<reference::BeadList> out;
        for (const auto& m : members) out.emplace_back(m.begin(), m.end());
        return out;
    };
    // Constraints and bonds are distances in nm; angles and dihedrals are in degrees.
    for (const auto& g : terms.constraints) add(set.constraints, ReferenceTermKind::Constraint, g.label, tuples(g.members), "nm");
    for (const auto& g : terms.bonds) add(set.bonds, ReferenceTermKind::Bond, g.label, tuples(g.members), "nm");
    for (const auto& g : terms.angles) add(set.angles, ReferenceTermKind::Angle, g.label, tuples(g.members), "deg");
    for (const auto& g : terms.dihedrals) add(set.dihedrals, ReferenceTermKind::Dihedral, g.label, tuples(g.members), "deg");
    return set;
}

// The classes the run of a molecule (not a source) would tune, when they can be known without
// running it: those of the reference's bonded-term file, of the precomputed targets, or of the
// mapped SMILES. Nothing when they cannot.
std::optional<reference::ReferenceTargetSet> classes_the_run_tunes(const CgRequest& request) {
    // The sources are tried in a fixed order: a precomputed reference settles the answer at once,
    // then a bonded-term file is preferred to the classes mapped from SMILES. An empty result
    // means unknown, and the caller then checks no names at all.
    const auto& ref = request.reference_source;
    try {
        if (ref && ref->kind == "precomputed") {
            if (!ref->precomputed) return std::nullopt;
            return reference::read_precomputed_target_set(ref->precomputed->target_set);
        }
        // Past the precomputed case, the classes are worked out only if there is a trajectory
        // source or an xTB reference.
        if (!request.trajectory_source && !(ref && ref->kind == "xtb")) return std::nullopt;
        if (auto terms = resolve_reference_term_set(request)) return named_classes(*terms);
        if (!request.smiles && !request.repeat_smiles) return std::nullopt;
        // When both are given, smiles is used and repeat_smiles is ignored. The condition above
        // guarantees that one of them is present.
        const auto molecule = Molecule::parse_smiles(request.smiles ? *request.smiles : *request.repeat_smiles);
        MappingOptions options;
        // Without a requested bead size the mapping keeps its default. The size shapes the beads
        // and their connections, and through them the classes named below.
        if (request.mapping && request.mapping->target_bead_size)
            options.target_bead_size = static_cast<std::size_t>(*request.mapping->target_bead_size);
        const auto mapping = map_molecule_with_options(molecule.molecule, options);
        return named_classes(BondedTermSet::from_connections(mapping.bead_types.size(), mapping.connections));
    } catch (const std::exception&) {
        return std::nullopt;  // the file checks and the run report what cannot be read
    }
}

// Starting values must name parameters the run tunes: the run refuses any other name.
void check_initial_parameter_names(const CgRequest& request, ReportLists& lists) {
    // Applies only to enabled tuning with starting values and no source; in the other cases there
    // is nothing to compare or the classes are not known here. The direct_statistics mode is
    // exempt as well.
    const auto& tuning = request.optimization;
    if (!tuning || !tuning->enabled || tuning->initial_parameters.empty() || request.source) return;
    if (tuning->fitting_mode && *tuning->fitting_mode == "direct_statistics") return;
    auto classes = classes_the_run_tunes(request);
    if (!classes) return;
    // The filter comes before the bounds, so the names are compared only with parameters of the
    // classes that target_terms leaves.
    if (tuning->target_terms) classes = classes->filter_terms(*tuning->target_terms);
    const auto bounds = optimize::reference_target_bounds(*classes);
    const auto guess = optimize::named_initial_guess(tuning->initial_parameters, bounds);
    // The guess is a variant whose string alternative is the refusal itself, so a null pointer
    // here means that the names were accepted.
    const auto* failure = std::get_if<std::string>(&guess);
    lists.checks.push_back({{"name", "initial_parameter_names"}, {"status", failure ? "error" : "ok"}});
    if (failure)
        lists.errors.push_back({{"code", "vorn_cg.initial_parameters_unknown"},
                                {"field", "optimization.initial_parameters"},
                                {"message", *failure}});
}

// A mapping template is read as the run reads it: a template the run would refuse (unreadable,
// not JSON, of another schema) is an error here too. Only a regular file is opened.
void check_mapping_template(const std::string& path, ReportLists& lists) {
    // Existence is recorded first, and a missing template ends the check there. For one that
    // exists, a second check tells whether it can be used, so a folder passes the first and fails
    // the second.
    validate_path_exists("mapping.template", path, lists);
    if (!path_exists(path)) return;
    std::optional<std::string> problem = vorn_common::input_file_problem(path);
    if (!problem) {
        // Loaded only to see whether it is accepted; the template itself is discarded. This is not
        // tried on a path that input_file_problem has already refused, whose reason is then the
        // one reported.
        try {
            source_map::load_mapping_template(path);
        } catch (const CgError& e) {
            problem = e.what();
        }
    }
    lists.checks.push_back({{"name", "mapping_template_read"}, {"path", display_path(path)}, {"status", problem ? "error" : "ok"}});
    if (problem)
        lists.errors.push_back({{"code", "vorn_cg.mapping_template_invalid"},
                                {"field", "mapping.template"},
                                {"path", display_path(path)},
                                {"message", *problem}});
}

}  // namespace

// Collects the findings in one set of lists and returns a single JSON object. Findings do not end
// the report early; a caller learns whether the request is usable from the errors array.
json validation_report(const CgRequest& request) {
    ReportLists lists;
    std::optional<std::uint64_t> aa_atom_count;
    // A request without a mapping counts as automatic, and so does any mode other than template
    // and ndx.
    const bool auto_mapping = !request.mapping || (request.mapping->mode != "template" && request.mapping->mode != "ndx");
    if (request.source) validate_source_files(*request.source, lists, aa_atom_count, auto_mapping);

    // An ndx file is tested for existence whatever the mode, while a template is looked at only in
    // template mode.
    if (request.mapping && request.mapping->ndx) validate_path_exists("mapping.ndx", *request.mapping->ndx, lists);
    if (request.mapping && request.mapping->mode == "template" && request.mapping->template_path)
        check_mapping_template(*request.mapping->template_path, lists);
    if (request.trajectory_source) {
        validate_path_exists("trajectory_source.path", request.trajectory_source->path, lists);
        if (request.trajectory_source->topology)
            validate_path_exists("trajectory_source.topology", *request.trajectory_source->topology, lists);
    }
    // Both reference files are only tested for existence here. Their contents may still be read
    // later by check_initial_parameter_names, which stays silent if that read fails.
    if (request.reference_source) {
        const auto& ref = *request.reference_source;
        if (ref.bonded_terms) validate_path_exists("reference_source.bonded_terms.path", ref.bonded_terms->path, lists);
        if (ref.precomputed)
            validate_path_exists("reference_source.precomputed.target_set", ref.precomputed->target_set, lists);
    }

    if (request.forcefield) {
        const auto& ff = *request.forcefield;
        const bool available = forcefield_path_exists(ff);
        // The kind, source and path are repeated in the check and the error, so either entry can
        // be understood without the request. A force field given without a path shows null.
        lists.checks.push_back({{"name", "forcefield_available"},
                                {"field", "forcefield"},
                                {"kind", ff.kind},
                                {"source", ff.source},
                                {"path", source_optional_text(ff.path)},
                                {"status", available ? "ok" : "error"}});
        if (!available)
            lists.errors.push_back({{"code", "vorn_cg.forcefield_missing"},
                                    {"field", "forcefield"},
                                    {"kind", ff.kind},
                                    {"source", ff.source},
                                    {"path", source_optional_text(ff.path)},
                                    {"message", "forcefield files are not available"}});
    }

    const auto& tuning = request.optimization;
    const bool tuning_active = tuning && tuning->enabled;
    // Either the reference or an enabled tuning can ask for xTB. A tuning that is switched off
    // does not count, even when its source says xtb.
    const bool xtb_requested =
        (request.reference_source && request.reference_source->kind == "xtb") || (tuning_active && tuning->source == "xtb");
    if (xtb_requested) {
        // A missing program is a warning with the status "missing", not an error, so the request
        // can still pass the preflight on a machine without xTB.
        const auto found = vorn_common::process::find_executable("xtb");
        lists.checks.push_back({{"name", "xtb_executable"},
                                {"status", found ? "ok" : "missing"},
                                {"path", found ? json(display_path(*found)) : json(nullptr)}});
        if (!found)
            lists.warnings.push_back({{"code", "vorn_cg.xtb_missing"},
                                      {"message", "xTB was requested but no xtb executable was found on PATH"}});
    }

    if (tuning_active) {
        const bool xtb = tuning->source == "xtb";
        // Nothing is measured for this entry: the cost class follows from the tuning source alone,
        // high for xtb and medium otherwise. The evaluations shown are the requested number, or 32
        // when none was given.
        lists.checks.push_back(
            {{"name", "optimization_runtime_estimate"},
             {"status", "estimated"},
             {"source", tuning->source},
             {"method", tuning->method},
             {"max_evaluations", tuning->max_evaluations.value_or(32)},
             {"cost_class", xtb ? "high" : "medium"},
             {"message", xtb ? "xTB optimization/MD plus parameter tuning can be minutes to hours depending on system size"
                             : "AA trajectory bonded-stat tuning cost scales with trajectory frames and bead count"}});
    }

    // Runs after the existence checks, since it may open the same reference files and leaves their
    // faults to those entries.
    check_initial_parameter_names(request, lists);

    const auto& ref = request.reference_source;
    // One of these sources is enough. The check adds no error when there is none, because a
    // request without bonded statistics can still be valid.
    const bool stats = request.trajectory_source || (request.source && request.source->trajectory) ||
                       (ref && (ref->kind == "precomputed" || ref->kind == "xtb"));
    lists.checks.push_back({{"name", "bonded_stats_preconditions"},
                            {"status", stats ? "ok" : "not_available"},
                            {"message", "bonded stats require trajectory_source, source.trajectory, xTB reference "
                                        "trajectory, or precomputed reference targets"}});

    // Unknown values are written as null, so the keys are the same in every report. The atom count
    // is null when there is no source or when neither of its files could be counted.
    json summary = {
        {"input_mode", input_mode(request)},
        {"mapping_mode", request.mapping ? request.mapping->mode : std::string("small_molecule_auto")},
        {"aa_atom_count", aa_atom_count ? json(*aa_atom_count) : json(nullptr)},
        {"optimization_source", tuning_active ? json(tuning->source) : json(nullptr)},
        {"optimized_terms", tuning && tuning->target_terms ? *tuning->target_terms : default_target_terms()},
    };
    // The lists are moved, so nothing may be added to them after this point. Each inner pair
    // starts with a string, which makes nlohmann build an object here and not an array.
    return {{"summary", std::move(summary)},
            {"checks", std::move(lists.checks)},
            {"warnings", std::move(lists.warnings)},
            {"errors", std::move(lists.errors)}};
}

}  // namespace vorn_cg::agent
