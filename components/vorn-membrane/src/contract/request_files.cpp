// The files of a membrane build request, checked before anything is read or written.
#include <climits>
#include <filesystem>

#include "vorn_common/files.hpp"
#include "vorn_membrane/contract/validation.hpp"
#include "vorn_membrane/output/writers.hpp"
#include "vorn_structure/dispatch.hpp"

namespace vorn_membrane {

namespace {

namespace fs = std::filesystem;
using vorn_common::NamedFile;

// Appends to the list it is given, so the caller's order of calls is the order of the inputs. The
// kind must be the request's own key, because it becomes part of the field name shown in messages.
void add_components(std::vector<NamedFile>& files, const char* kind, const std::vector<InsertedComponent>& components) {
    for (std::size_t i = 0; i < components.size(); ++i) {
        const InsertedComponent& c = components[i];
        // The index counts from zero: the second protein gives the base "proteins[1].", and its
        // coordinates are reported as "proteins[1].coordinates".
        const std::string base = std::string(kind) + "[" + std::to_string(i) + "].";
        vorn_common::add_existing_input(files, base + "coordinates", c.coordinates);
        vorn_common::add_existing_input(files, base + "definition", c.definition);
        vorn_common::add_existing_input(files, base + "charge_topology", c.charge_topology);
        // Each entry keeps its own index, as in "solutes[0].charge_topologies[2]", so that a
        // message points at one file of the list.
        for (std::size_t j = 0; j < c.charge_topologies.size(); ++j)
            vorn_common::add_existing_input(files, base + "charge_topologies[" + std::to_string(j) + "]", c.charge_topologies[j]);
    }
}

}  // namespace

// Proteins come before solutes, and a request that inserts neither gives an empty list. Membranes
// add nothing here, as their files are not part of the request.
std::vector<NamedFile> request_input_files(const BuildRequest& request) {
    std::vector<NamedFile> inputs;
    add_components(inputs, "proteins", request.proteins);
    add_components(inputs, "solutes", request.solutes);
    return inputs;
}

// The field names given here are compared as text by coordinate_field and fallback_error, so a
// renamed or added output must be changed there as well. Checks that walk the list report the
// first fault, which makes this order the order of reporting.
std::vector<NamedFile> request_output_files(const BuildRequest& request) {
    const BuildOutputs& o = request.outputs;
    std::vector<NamedFile> outputs;
    // Holds pointers to the request's own optionals, so no path is copied until it is known to be
    // set.
    const std::pair<const char*, const std::optional<std::string>*> optional_outputs[] = {
        {"outputs.coordinates", &o.coordinates}, {"outputs.gro", &o.gro}, {"outputs.pdb", &o.pdb},
        {"outputs.cif", &o.cif}, {"outputs.topology", &o.topology}, {"outputs.log", &o.log}, {"outputs.snapshot", &o.snapshot}};
    // The first test asks whether the optional holds a value, the second whether its text is
    // non-empty; an output given as an empty text counts as not asked for.
    for (const auto& [field, path] : optional_outputs)
        if (*path && !(*path)->empty()) outputs.push_back({field, **path});
    // The manifest is a plain string and not an optional, so emptiness alone says that there is
    // none.
    if (!o.manifest.empty()) outputs.push_back({"outputs.manifest", o.manifest});
    return outputs;
}

namespace {

// Matches the exact names that request_output_files gives. Topology, log, snapshot and manifest
// are left out, so their names are not held to a coordinate format.
bool coordinate_field(const std::string& field) {
    return field == "outputs.coordinates" || field == "outputs.gro" || field == "outputs.pdb" || field == "outputs.cif";
}

// The mmCIF file a PDB output falls back to when its columns cannot hold the build: held to the
// rules of every output before any work, as the write will be.
std::optional<RequestFault> fallback_error(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    // Inputs, other outputs and the location are tried in that order for each output, and the
    // first problem ends the search.
    for (const NamedFile& output : outputs) {
        if (!coordinate_field(output.field)) continue;
        // Three cases share one pointer: outputs.pdb asks for pdb outright, outputs.coordinates
        // leaves the format to be resolved, and null marks gro and cif, which have no fallback and
        // are passed over.
        const char* token = output.field == "outputs.pdb" ? "pdb" : output.field == "outputs.coordinates" ? "" : nullptr;
        if (token == nullptr) continue;
        const vorn_structure::OutputSpec spec{output.path.string(), token, std::nullopt};
        const std::string format = spec.resolved_format();
        // An outputs.coordinates that resolves to a format outside the PDB family, such as gro,
        // stops here because the fallback does not concern it.
        if (format != "pdb" && format != "brk" && format != "ent" && format != "pdb-strict") continue;
        // The fallback carries the field of the output it stands in for, so a fault names a key
        // that the user really wrote.
        const NamedFile fallback{output.field, vorn_structure::fallback_mmcif_path(output.path.string())};
        // When the fallback has the output's own path there is no second file to check.
        if (fallback.path == output.path) continue;
        // The span views the single local fallback as a list of one, which is the form this check
        // takes.
        if (auto problem = vorn_common::output_overwriting_input(std::span(&fallback, 1), inputs)) return RequestFault{output.field, *problem};
        for (const NamedFile& other : outputs) {
            // Compared with the non-coordinate outputs alone: an outputs.log that names the same
            // file as the fallback is refused, while an outputs.cif that does so is let through.
            if (coordinate_field(other.field) || !vorn_common::same_file(other.path, fallback.path)) continue;
            const NamedFile pair[] = {other, fallback};
            if (auto problem = vorn_common::output_naming_output(pair)) return RequestFault{output.field, *problem};
        }
        if (auto problem = vorn_common::output_location_problem(fallback.path))
            return RequestFault{output.field, output.field + ": " + *problem};
    }
    return std::nullopt;
}

// A backup name longer than a folder holds would fail when the outputs are put in place, after
// earlier backups were made.
std::optional<RequestFault> backup_name_error(const BuildRequest& request, const std::vector<NamedFile>& outputs) {
    // Backups matter only if existing files may be replaced and are to be kept, so both flags must
    // be set before any path is looked at.
    if (!request.outputs.overwrite || !request.outputs.backup_existing) return std::nullopt;
    for (const NamedFile& output : outputs) {
        std::error_code ec;
        // The error_code form does not throw; it returns false if the path cannot be examined, and
        // the output is then skipped.
        if (!fs::exists(output.path, ec)) continue;  // nothing there to back up
        const fs::path backup = output_backup_path(output.path, 1);
        // The limit holds for the last path component, not the whole path, and native().size()
        // counts bytes, so accented letters in UTF-8 count more than once. With a NAME_MAX of 255,
        // a backup name of 255 bytes passes and one of 256 is refused.
        if (backup.filename().native().size() > NAME_MAX)
            return RequestFault{output.field, output.field + ": the backup name for " + vorn_common::shown_path(output.path) +
                                                  " is longer than a file name may be (" + std::to_string(NAME_MAX) + " bytes)"};
    }
    return std::nullopt;
}

}  // namespace

namespace {

using vorn_common::agent::FieldRule;

constexpr vorn_common::agent::RuledField kRuledFields[] = {
    {"/outputs/coordinates", FieldRule::Path},
    {"/outputs/pdb", FieldRule::Path},
    {"/outputs/gro", FieldRule::Path},
    {"/outputs/cif", FieldRule::Path},
    {"/outputs/topology", FieldRule::Path},
    {"/outputs/manifest", FieldRule::Path},
    {"/outputs/log", FieldRule::Path},
    {"/outputs/snapshot", FieldRule::Path},
    {"/proteins/*/coordinates", FieldRule::Path},
    {"/proteins/*/definition", FieldRule::Path},
    {"/proteins/*/charge_topology", FieldRule::Path},
    {"/proteins/*/charge_topologies/*", FieldRule::Path},
    {"/solutes/*/coordinates", FieldRule::Path},
    {"/solutes/*/definition", FieldRule::Path},
    {"/solutes/*/charge_topology", FieldRule::Path},
    {"/solutes/*/charge_topologies/*", FieldRule::Path},
    // Names the topology and the coordinate files carry (as tokens of their letters).
    {"/proteins/*/name", FieldRule::InputText},
    {"/proteins/*/molecule_types/*", FieldRule::InputText},
    {"/proteins/*/charge_molecule_type", FieldRule::InputText},
    {"/solutes/*/name", FieldRule::InputText},
    {"/solutes/*/molecule_types/*", FieldRule::InputText},
    {"/solutes/*/charge_molecule_type", FieldRule::InputText},
    // A lipid names its residues in the coordinate files and its molecule type in the topology
    // (a protein or solute whose residues the builder names: `component_residue_name_fault`).
    {"/membranes/*/leaflets/*/composition/*/lipid", FieldRule::StructureName, 5},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/composition/*/lipid", FieldRule::StructureName, 5},
    {"/environment/ions/cation", FieldRule::InputText},
    {"/environment/ions/anion", FieldRule::InputText},
    {"/environment/ions/cations/*/name", FieldRule::InputText},
    {"/environment/ions/anions/*/name", FieldRule::InputText},
    {"/environment/solvent/name", FieldRule::InputText},
    {"/environment/solvent/species/*/name", FieldRule::InputText},
    {"/environment/solvent/zones/*/species/*/name", FieldRule::InputText},
    {"/stacked_membranes/*/layers/*/solvent/name", FieldRule::InputText},
    {"/stacked_membranes/*/layers/*/solvent/species/*/name", FieldRule::InputText},
    // Bead names are written into the atom-name columns of the coordinate files and into the
    // topology.
    {"/proteins/*/beads/*/name", FieldRule::StructureName, 5},
    {"/solutes/*/beads/*/name", FieldRule::StructureName, 5},
    {"/membranes/*/leaflets/*/composition/*/beads/*/name", FieldRule::StructureName, 5},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/composition/*/beads/*/name", FieldRule::StructureName, 5},
    // Text the builder reads or records.
    {"/schema_version", FieldRule::Text},
    {"/run_id", FieldRule::Text},
    {"/mode", FieldRule::Text},
    {"/system/box_type", FieldRule::Text},
    {"/system/force_field", FieldRule::Text},
    {"/system/pbc", FieldRule::Text},
    {"/system/placement/candidate_source", FieldRule::Text},
    {"/system/placement/mode", FieldRule::Text},
    {"/environment/ions/salt_method", FieldRule::Text},
    {"/environment/solvent/zones/*/name", FieldRule::Text},
    {"/proteins/*/format", FieldRule::Text},
    {"/proteins/*/charge_source", FieldRule::Text},
    {"/proteins/*/placement/center_method", FieldRule::Text},
    {"/proteins/*/placement/orientation", FieldRule::Text},
    {"/solutes/*/format", FieldRule::Text},
    {"/solutes/*/charge_source", FieldRule::Text},
    {"/solutes/*/placement/center_method", FieldRule::Text},
    {"/solutes/*/placement/orientation", FieldRule::Text},
    {"/membranes/*/name", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/name", FieldRule::Text},
    {"/membranes/*/leaflets/*/name", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/name", FieldRule::Text},
    {"/membranes/*/leaflets/*/side", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/side", FieldRule::Text},
    {"/membranes/*/leaflets/*/exclusions/*/name", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/exclusions/*/name", FieldRule::Text},
    {"/membranes/*/leaflets/*/regions/*/name", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/regions/*/name", FieldRule::Text},
    {"/membranes/*/leaflets/*/regions/*/role", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/regions/*/role", FieldRule::Text},
    {"/membranes/*/leaflets/*/regions/*/geometry/shape", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/leaflets/*/regions/*/geometry/shape", FieldRule::Text},
    {"/membranes/*/protein_boundary/geometry", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/protein_boundary/geometry", FieldRule::Text},
    {"/membranes/*/protein_boundary/mode", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/protein_boundary/mode", FieldRule::Text},
    {"/membranes/*/protein_boundary/protein", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/protein_boundary/protein", FieldRule::Text},
    {"/membranes/*/protein_boundary/radius_strategy", FieldRule::Text},
    {"/stacked_membranes/*/layers/*/membrane/protein_boundary/radius_strategy", FieldRule::Text},
    {"/stacked_membranes/*/name", FieldRule::Text},
    {"/stacked_membranes/*/pbc", FieldRule::Text},
    {"/stacked_membranes/*/distance_type/*", FieldRule::Text},
};

}  // namespace

// The table has static storage, so the span copies nothing and stays valid for the whole run.
std::span<const vorn_common::agent::RuledField> ruled_fields() { return kRuledFields; }

// Covers what the table cannot express, a rule that depends on other fields of the same component.
// It returns the first fault, with proteins before solutes, and request_files_error does not call
// it, so a caller that wants both checks has to call both.
std::optional<RequestFault> component_residue_name_fault(const BuildRequest& request) {
    // The pairs hold pointers so that the component lists are not copied; both pairs must have the
    // same type for the loop's list to be deduced.
    for (const auto& [kind, list] : {std::pair{"proteins", &request.proteins}, std::pair{"solutes", &request.solutes}}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const InsertedComponent& c = (*list)[i];
            // Coordinates carry their own residue names and a charge topology its own molecule
            // type; beads, or a definition, written under the builder's own block, take the name.
            if (c.coordinates || (c.beads.empty() && !c.definition) || c.charge_topology || !c.charge_topologies.empty()) continue;
            // A component with just a name and beads is checked here. The same component with
            // coordinates, or with a charge topology, has already been skipped, as has one with
            // neither beads nor a definition. The 5 is the value the StructureName rows of the
            // table carry.
            if (auto problem = vorn_common::agent::field_rule_problem(FieldRule::StructureName, c.name, 5)) {
                const std::string field = std::string(kind) + "[" + std::to_string(i) + "].name";
                return RequestFault{field, field + " " + *problem};
            }
        }
    }
    return std::nullopt;
}

// Returns the first fault found, or nothing if the request may go ahead. Clashes between the named
// files come first, then coordinate name formats, the PDB fallback, backup names, and last the
// outputs that already exist.
std::optional<RequestFault> request_files_error(const BuildRequest& request) {
    const std::vector<NamedFile> inputs = request_input_files(request);
    const std::vector<NamedFile> outputs = request_output_files(request);
    if (const auto problem = vorn_common::request_files_problem(inputs, outputs)) {
        // A message that already names its fields is passed on as it is; any other gets the field
        // put in front, so the user sees the field once in either case.
        if (problem->names_fields()) return RequestFault{problem->field, problem->message};
        return RequestFault{problem->field, problem->field + ": " + problem->message};
    }
    // A coordinate file's name names its format, exactly: the run would refuse the name after
    // the whole build otherwise (or write a file whose name says another format).
    for (const NamedFile& output : outputs)
        if (coordinate_field(output.field))
            if (auto problem = vorn_structure::output_name_format_problem(output.path.string(), vorn_structure::output_formats(),
                                                                          output.field == "outputs.coordinates"))
                return RequestFault{output.field, output.field + ": " + *problem};
    // Placed after the name check, so the formats resolved in it come from names that have already
    // been accepted.
    if (auto fault = fallback_error(inputs, outputs)) return fault;
    // Returns at once when overwrite is false, and the loop below runs only in that case, so at
    // most one of these two checks does any work for a request.
    if (auto fault = backup_name_error(request, outputs)) return fault;
    // Refused here rather than at the write, which would leave the earlier outputs behind.
    if (!request.outputs.overwrite)
        for (const NamedFile& output : outputs)
            if (std::error_code ec; fs::exists(fs::symlink_status(output.path, ec)))
                return RequestFault{output.field, "output path " + vorn_common::shown_path(output.path) +
                                                      " already exists and outputs.overwrite is false"};
    // The loop above uses symlink_status, which does not follow links, so a dangling link at an
    // output path also counts as an existing file and is refused.
    return std::nullopt;
}

}  // namespace vorn_membrane
