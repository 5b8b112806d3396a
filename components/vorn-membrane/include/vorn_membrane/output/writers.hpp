#pragma once
// The written system of a membrane build: the self-contained bookkeeping topology (one
// moleculetype block per placed molecule type and the molecule counts; no force-field sections),
// the coordinate files, the build log, the snapshot and the manifest, each behind one output-path
// rule (parent folders created, an existing file refused or backed up). Failures throw
// std::runtime_error with the message the build reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_common/files.hpp"
#include "vorn_membrane/layout/inserted.hpp"
#include "vorn_membrane/runtime.hpp"

namespace vorn_membrane {

// A coordinate output the file system refused (a full disk, a limit on file size): the message
// names the file, `field` the request's output it was written for (the mmCIF a PDB falls back to
// is the PDB output's).
class OutputFileError : public vorn_common::FileError {
public:
    OutputFileError(std::string field, std::string path, const std::string& message, std::string reason)
        : vorn_common::FileError(std::move(path), message, std::move(reason)), field_(std::move(field)) {}
    const std::string& field() const noexcept { return field_; }

private:
    std::string field_;
};

// Letters, digits, '-', '_' and '+' of the name, at most 16; "MOL" when none remain.
std::string topology_token(std::string_view name);

std::string molecule_definition_topology_block(std::string_view name, const std::vector<BuildBeadTemplate>& beads,
                                               const std::vector<MoleculeDefinitionBond>& bonds,
                                               const std::vector<MoleculeDefinitionAngle>& angles,
                                               const std::vector<MoleculeDefinitionDihedral>& dihedrals);
std::string solvent_library_topology_block(const SolventLibraryEntry& entry);

// One line of the molecules section: a molecule type and how many molecules of it follow one
// another in the coordinates. The lines in coordinate order are what lets a reader pair each
// molecule of the topology with its beads.
struct MoleculeRun {
    std::string name;
    std::uint64_t count = 0;
    bool operator==(const MoleculeRun&) const = default;
};
// Extends the last run when it has the same name, else starts a new one; a count of 0 adds nothing.
void append_molecule_run(std::vector<MoleculeRun>& runs, const std::string& name, std::uint64_t count);

// For a component placed from a structure file with a declared net charge that its atoms do not
// carry: why its block is left out of the written topology (the user supplies it). Nothing when
// the block is written.
std::optional<std::string> withheld_structure_topology(const InsertedComponent& c);

// The charge of one copy of a component placed from its structure file: the sum of the charges
// its atoms carry (a PQR's, say), which are the charges the placed beads and the written block hold.
float structure_file_charge(const InsertedComponent& c);

// The whole topology text of a build; `runs` are the molecules in coordinate order.
std::string build_topology_text(const BuildRequest& request, const BuildResult& result, const std::vector<MoleculeRun>& runs);

// The `n`-th backup name of an output: "<name>.<ext>.bakN", or "<name>.bakN" without an extension.
std::filesystem::path output_backup_path(const std::filesystem::path& path, std::uint64_t n);

// Creates missing parent folders; with an existing file fails unless `overwrite`, and with
// `backup_existing` copies it to the first free `output_backup_path` first.
void prepare_output_path(const std::string& path, bool overwrite, bool backup_existing);

std::string build_log_text(const BuildRequest& request, const BuildResult& result);
nlohmann::json build_snapshot_value(const BuildRequest& request, const BuildResult& result);

// Coordinates (by extension, then GRO, PDB, mmCIF), topology, log and snapshot named by `outputs`.
// A PDB output that had to be written as mmCIF is renamed in the result's artefacts to the file
// actually written, before the log and snapshot record them.
void write_coordinates_and_topology(const BuildRequest& request, BuildResult& result,
                                    const std::vector<EmittedBead>& beads, const std::vector<MoleculeRun>& runs);
// The result in declared key order at the manifest path of its artefacts.
void write_manifest(const BuildResult& result);
// Every output of a build, the manifest last: all are written first and put in place together, so
// a file that cannot be written (the manifest too) leaves no output of the build behind and no
// earlier file replaced.
void write_build_outputs(const BuildRequest& request, BuildResult& result, const std::vector<EmittedBead>& beads,
                         const std::vector<MoleculeRun>& runs);

}  // namespace vorn_membrane
