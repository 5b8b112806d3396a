// Discovery documents of the simulate contract: capabilities, example requests, JSON Schemas.

#include "vorn_cg/error.hpp"
#include "vorn_cg/simulate/contract.hpp"

namespace vorn_cg::simulate_contract {

using nlohmann::json;

// Builds a fixed document from constants without looking at the disk or at installed engines, so
// its "engines" and "execution_modes" have to be kept in step by hand with the names
// validate_request accepts. nlohmann::json turns a braced list into an object when every item is a
// pair starting with a string, and into an array otherwise: "integration" becomes an object,
// "engines" the array ["gromacs", "openmm"].
json capabilities() {
    return {{"schema_version", kSchemaVersion},
            {"tool", "vorn-cg simulate"},
            {"scope", "planning_manifest_status_only"},
            {"does_not_own", {"simulation execution", "scheduler submission", "scientific protocol defaults"}},
            {"commands", {"schema", "example", "validate", "plan", "status", "capabilities"}},
            {"engines", {"gromacs", "openmm"}},
            {"execution_modes", {"external", "local", "slurm"}},
            {"outputs",
             {"required input artifact list", "engine command or runner plan", "expected output artifact list",
              "checkpoint/restart artifact list", "environment requirements", "static validation warnings",
              "run directory status inspection"}},
            {"integration",
             {{"uses_existing_vorn_cg_build_artifacts", true},
              {"uses_existing_vorn_cg_fitting_artifacts", true},
              {"analysis_should_use_vorn_md_capabilities", true}}}};
}

// Each sample follows the rules of validate_request: every stage has a non-empty "parameters" and
// names the file its engine needs, "mdp" for gromacs and "runner" for openmm. A change to those
// rules has to be carried into both samples. The paths are plain text and are not looked up here.
json example_request(const std::string& engine) {
    if (engine == "gromacs") {
        // The nvt stage covers 50000 steps of 0.02 ps, that is 1000 ps. The u suffix stores a
        // count as an unsigned JSON integer, the type the parser also gives to a whole number
        // without a sign.
        return {{"schema_version", kSchemaVersion},
                {"run_id", "cg-gromacs-001"},
                {"engine", "gromacs"},
                {"system",
                 {{"coordinates", "outputs/membrane.gro"},
                  {"topology", "outputs/topol.top"},
                  {"index", "outputs/index.ndx"},
                  {"parameters", {"martini_v3.0.0.itp"}},
                  {"build_manifest", "outputs/membrane_manifest.json"},
                  {"fitting_report", "outputs/tuning_report.json"}}},
                {"protocol",
                 {{"stages",
                   {{{"name", "minimize"},
                     {"type", "energy_minimization"},
                     {"files", {{"mdp", "protocol/minimize.mdp"}}},
                     {"parameters", {{"integrator", "steep"}}}},
                    {{"name", "nvt"},
                     {"type", "md"},
                     {"ensemble", "nvt"},
                     {"files", {{"mdp", "protocol/nvt.mdp"}}},
                     {"parameters", {{"integrator", "md"}, {"dt_ps", 0.02}, {"nsteps", 50000u}}}}}}}},
                {"execution",
                 {{"mode", "external"},
                  {"work_dir", "runs/cg-gromacs-001"},
                  {"resources", {{"gpu", true}, {"mpi_ranks", 1u}, {"omp_threads", 8u}}}}}};
    }
    if (engine == "openmm") {
        // "timestep_ps" and "steps" are not among the names whose values stage_parameter_error
        // checks. The production stage covers 500000 steps of 0.02 ps, that is 10000 ps.
        return {{"schema_version", kSchemaVersion},
                {"run_id", "cg-openmm-001"},
                {"engine", "openmm"},
                {"system",
                 {{"coordinates", "outputs/membrane.pdb"},
                  {"topology", "outputs/topol.top"},
                  {"parameters", {"martini_v3_openmm.xml"}},
                  {"build_manifest", "outputs/membrane_manifest.json"}}},
                {"protocol",
                 {{"stages",
                   {{{"name", "minimize"},
                     {"type", "energy_minimization"},
                     {"files", {{"runner", "protocol/run_openmm.py"}}},
                     {"parameters", {{"max_iterations", 1000u}}}},
                    {{"name", "production"},
                     {"type", "md"},
                     {"ensemble", "npt"},
                     {"files", {{"runner", "protocol/run_openmm.py"}}},
                     {"parameters", {{"timestep_ps", 0.02}, {"steps", 500000u}, {"platform", "CUDA"}}}}}}}},
                {"execution", {{"mode", "external"}, {"work_dir", "runs/cg-openmm-001"}, {"resources", {{"gpu", true}}}}}};
    }
    // Names are compared exactly, so "GROMACS" or an empty text ends here too.
    throw CgError("unsupported simulate example engine: " + engine);
}

// The names "plan", "result" and "manifest" share one schema, because all three stand for a
// SimulationPlan.
std::string schema_json(const std::string& kind) {
    json schema;
    if (kind == "request") schema = vorn_common::record_schema_document<SimulateRequest>();
    else if (kind == "plan" || kind == "result" || kind == "manifest") schema = vorn_common::record_schema_document<SimulationPlan>();
    else if (kind == "status") schema = vorn_common::record_schema_document<SimulationStatus>();
    else throw CgError("unknown vorn-cg simulate schema kind: " + kind);
    // The objects of nlohmann::json keep their keys sorted, so properties come out in alphabetical
    // order, not in the order of the record's fields.
    return schema.dump(2);
}

}  // namespace vorn_cg::simulate_contract
