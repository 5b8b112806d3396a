// The files of a request, checked before anything is read or written.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "vorn_cg/agent/execution/artifacts.hpp"
#include "vorn_cg/agent/validation/source.hpp"
#include "vorn_cg/agent/validation/validation.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/forcefield.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_common/files.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_cg::agent {

namespace {

namespace fs = std::filesystem;
using vorn_common::NamedFile;

// A source is budgeted in atoms (`source_map::kMaxSourceAtoms`), counted once it is read. A file
// larger than any format needs for that many atoms (1 KiB per atom; a CHARMM PSF takes about 280
// bytes, a PDB about 80) is refused before it is read at all.
constexpr std::uintmax_t kMaxSourceStructureBytes = std::uintmax_t{source_map::kMaxSourceAtoms} << 10;

// The first source structure file beyond that size, as the refusal naming its field and path.
std::optional<std::string> source_size_error(const std::vector<NamedFile>& inputs) {
    for (const NamedFile& file : inputs) {
        if (file.field != "source.coordinates" && file.field != "source.topology") continue;
        std::error_code ec;
        const auto size = fs::file_size(file.path, ec);
        if (ec || size <= kMaxSourceStructureBytes) continue;
        return file.field + ": " + file.path.string() + " holds " + std::to_string(size) + " bytes, more than " +
               std::to_string(kMaxSourceStructureBytes) + " bytes, the most a source structure within the budget of " +
               std::to_string(source_map::kMaxSourceAtoms) + " atoms needs";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> request_files_error(const CgRequest& request) {
    std::vector<NamedFile> inputs;
    if (request.source) {
        const CgSource& source = *request.source;
        vorn_common::add_existing_input(inputs, "source.path", source.path);
        // Only a manifest that is a regular file is read for the paths it names.
        if (!source.path || !vorn_common::input_file_problem(*source.path)) {
            try {
                const SourceHandoff handoff = resolve_source_handoff(source);
                vorn_common::add_existing_input(inputs, "source.coordinates", handoff.coordinates);
                vorn_common::add_existing_input(inputs, "source.topology", handoff.topology);
                vorn_common::add_existing_input(inputs, "source.trajectory", handoff.trajectory);
            } catch (const CgError&) {
            }
        }
        vorn_common::add_existing_input(inputs, "source.charge_manifest", source.charge_manifest);
    }
    vorn_common::add_existing_input(inputs, "topology", request.topology);
    if (request.mapping) {
        vorn_common::add_existing_input(inputs, "mapping.template", request.mapping->template_path);
        vorn_common::add_existing_input(inputs, "mapping.ndx", request.mapping->ndx);
    }
    if (request.trajectory_source) {
        vorn_common::add_existing_input(inputs, "trajectory_source.path", request.trajectory_source->path);
        vorn_common::add_existing_input(inputs, "trajectory_source.topology", request.trajectory_source->topology);
    }

    // The force field a run copies from, file by file.
    if (request.forcefield && request.forcefield->source == "path" && request.forcefield->path)
        for (const char* name : kMartini3Files)
            vorn_common::add_existing_input(inputs, "forcefield.path", (fs::path(*request.forcefield->path) / name).string());

    const CgOutputRequest& output = request.output;
    const fs::path dir(output.out_dir);
    std::vector<NamedFile> outputs;
    // The files whose names the run derives come first, so that a path the request names for one
    // of its own outputs is the one reported when the two meet.
    if (output.write_mapping_json) outputs.push_back({"output.write_mapping_json", dir / (request.name + "_martini_mapping.json")});
    if (output.write_topology_itp) outputs.push_back({"output.write_topology_itp", dir / (request.name + "_martini.itp")});
    if (output.write_topology_top) outputs.push_back({"output.write_topology_top", dir / (request.name + "_martini.top")});
    if (output.write_bonded_parameter_map)
        outputs.push_back({"output.write_bonded_parameter_map", dir / (request.name + "_bonded_parameter_map.json")});
    // The documents every run writes beside them.
    for (const char* suffix : {"_backmap_plan.json", "_aa_to_cg_provenance.json", "_mapping_template.json",
                               "_simulation_readiness.json", "_bond_stats.json", "_bonded_stats.json"})
        outputs.push_back({"output.out_dir", dir / (request.name + suffix)});
    const ParameterTuningRequest* tuning = request.optimization && request.optimization->enabled ? &*request.optimization : nullptr;
    if (tuning) {
        outputs.push_back({"optimization.enabled", dir / (request.name + "_tuning_report.json")});
        if (tuning->runner)
            outputs.push_back({"optimization.runner.work_dir",
                               resolve_output_path(dir, tuning->runner->work_dir.value_or("martini_openmm_evaluations")) /
                                   "martini_openmm_runner_spec.json"});
    }
    // The force field, copied beside the topology (and for a simulation runner).
    if (request.forcefield && (output.write_topology_top || (tuning && tuning->runner)))
        for (const fs::path& file : materialized_forcefield_files(*request.forcefield, dir))
            outputs.push_back({"forcefield.dest", file});
    if (output.write_cg_pdb)
        outputs.push_back({"output.cg_pdb", output.cg_pdb ? resolve_output_path(dir, *output.cg_pdb) : dir / (request.name + "_cg.pdb")});
    if (request.trajectory_source)
        outputs.push_back({"output.mapped_trajectory",
                           resolve_output_path(dir, output.mapped_trajectory.value_or(request.name + "_cg.xtc"))});

    const auto problem = vorn_common::request_files_problem(inputs, outputs);
    if (problem) return problem->names_fields() ? problem->message : problem->field + ": " + problem->message;
    // The mapped trajectory's name names its format, exactly ("x.xtc " ends in "xtc ", which is
    // no format); the PDB's name does not say one it does not spell.
    constexpr std::string_view kTrajectoryFormats[] = {"xtc", "dcd", "gro", "g96", "cpt", "trr", "h5md"};
    if (output.cg_pdb && output.write_cg_pdb)
        if (auto name = vorn_structure::output_name_format_problem(*output.cg_pdb, vorn_structure::output_formats(), false))
            return "output.cg_pdb: " + *name;
    if (output.mapped_trajectory)
        if (auto name = vorn_structure::output_name_format_problem(*output.mapped_trajectory, kTrajectoryFormats))
            return "output.mapped_trajectory: " + *name;
    return source_size_error(inputs);
}

}  // namespace vorn_cg::agent
