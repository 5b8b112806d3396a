// The RESP2 workflow: two ORCA stages that leave Molden wavefunctions, then one Multiwfn RESP2 fit.

#include "vorn_qm/adapters.hpp"

#include "run_support.hpp"
#include "vorn_qm/render.hpp"

#include <cmath>

namespace vorn_qm::adapters::workflow {

namespace fs = std::filesystem;
using support::AdapterRun,
      support::QmArtifact,
      support::QmRequest,
      support::create_work_dir,
      support::finite_or_null,
      support::joined,
      support::path_exists,
      support::setting,
      support::setting_text;

namespace {

// Only recorded as text in the manifest and the run's properties; the arithmetic is not done in
// this code. With delta 0.5, a gas charge of -0.40 and a solvent charge of -0.50 give -0.45.
const char* const kFormula = "q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp";

// Unsigned is tested first because nlohmann's is_number_integer() is also true for unsigned
// values, and one above the int64 maximum would not survive the signed read. Booleans and numeric
// strings such as "0.5" give none, so the caller moves on to its next source.
std::optional<double> number_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float()) return value.get<double>();
    return std::nullopt;
}

// Starts from an explicit array so that a stage without artifacts is recorded as [] and not as
// null.
nlohmann::json artifacts_json(const std::vector<QmArtifact>& artifacts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : artifacts) list.push_back({{"format", a.format}, {"kind", a.kind}, {"path", a.path}});
    return list;
}

// Copies instead of moving, because the stage's own artifact list is read again later to find its
// Molden file and to fill the manifest. run() calls it before looking at the stage's status, so
// what a failed stage left behind is still reported.
void gather(const AdapterRun& stage, std::vector<QmArtifact>& artifacts, std::vector<std::string>& warnings) {
    artifacts.insert(artifacts.end(), stage.artifacts.begin(), stage.artifacts.end());
    warnings.insert(warnings.end(), stage.warnings.begin(), stage.warnings.end());
}

}  // namespace

// A nested "resp2": {"delta": ...} wins over a top-level "delta", and 0.5 is the last resort. A
// value that is not a number falls through instead of failing: {"resp2": {"delta": "x"}, "delta":
// 0.3} gives 0.3. The contains() test must stay ahead of the lookup, since operator[] on a const
// JSON object needs the key to exist.
double resp2_delta(const JsonMap& settings) {
    if (const auto* resp2 = setting(settings, "resp2"); resp2 && resp2->is_object() && resp2->contains("delta"))
        if (auto delta = number_of((*resp2)["delta"])) return *delta;
    if (const auto* delta = setting(settings, "delta"))
        if (auto value = number_of(*delta)) return *value;
    return 0.5;
}

// Derives an ORCA request from a copy of the workflow's, so whatever is not overwritten here, such
// as the molecule, is the same for both stages. `stage` doubles as the name of the subdirectory,
// and `stage_settings` may be null, in which case the request's own method and basis apply.
AdapterRun run_orca_leg(const QmRequest& request, const std::string& stage, const nlohmann::json* stage_settings) {
    const auto& settings = request.engine.settings;
    QmRequest derived = request;
    derived.engine.name = "orca";
    derived.engine.mode = "cli";
    derived.engine.executable = setting_text(settings, "orca_executable");
    if (!derived.engine.executable) derived.engine.executable = request.engine.executable;
    JsonMap leg;
    // The stage's keys go in first so that the two fixed settings below override them. A
    // "basename" given by the caller would otherwise change the file name that find_file() looks
    // for, "job.molden.input".
    if (stage_settings && stage_settings->is_object())
        for (const auto& [key, value] : stage_settings->items()) leg[key] = value;
    leg["basename"] = "job";
    leg["export_molden"] = true;
    // ORCA locations given for the whole workflow fill in only where the stage has none of its
    // own.
    for (const char* key : {"orca_2mkl_executable", "orca_directory"})
        if (const auto* value = setting(settings, key); value && !leg.contains(key)) leg[key] = *value;
    // Replaces the copied settings as a whole, so workflow keys such as "delta" or the other
    // stage's block do not reach the ORCA run.
    derived.engine.settings = std::move(leg);
    derived.task.kind = "orca_molden_export";
    // Charges are fitted in the last stage; the ORCA stages are asked for the energy and the
    // exported wavefunction.
    derived.task.charge_model.reset();
    derived.task.properties = {"energy"};
    // A stage may use its own method or basis, for example a larger basis in "solution" alone. A
    // value that is not a string leaves the one copied from the request.
    if (stage_settings && stage_settings->is_object()) {
        if (stage_settings->contains("method") && (*stage_settings)["method"].is_string())
            derived.task.method = (*stage_settings)["method"].get<std::string>();
        if (stage_settings->contains("basis") && (*stage_settings)["basis"].is_string())
            derived.task.basis = (*stage_settings)["basis"].get<std::string>();
    }
    // Each stage needs its own directory: both use the basename "job", so in a shared one the
    // solution run would write over the gas run's files.
    derived.runtime.work_dir = joined(request.runtime.work_dir, stage);
    derived.output.out_dir = derived.runtime.work_dir;
    return orca::run(derived);
}

// Unlike the ORCA stages this starts from an empty request, so a field of the workflow request
// reaches the fit only if it is copied here. A new request field that matters to the fit has to be
// added by hand.
AdapterRun run_multiwfn_fit(const QmRequest& request, const std::string& work_dir, const std::string& gas_molden,
                            const std::string& solution_molden) {
    const auto& settings = request.engine.settings;
    QmRequest derived;
    derived.schema_version = kAgentSchema;
    derived.request_id = request.request_id;
    derived.engine.name = "multiwfn";
    derived.engine.mode = "cli";
    // There is no fallback to the request's own executable, because run_orca_leg() already takes
    // that one to be ORCA.
    derived.engine.executable = setting_text(settings, "multiwfn_executable");
    derived.engine.version_policy = request.engine.version_policy;
    // The delta is resolved to a number here, so the fit gets the same value that the manifest and
    // the properties report, including the 0.5 default.
    derived.engine.settings = {{"gas_input_file", gas_molden}, {"solvent_input_file", solution_molden}, {"delta", resp2_delta(settings)}};
    for (const char* key : {"charge_projection", "lib_dir", "multiwfn_path"})
        if (const auto* value = setting(settings, key)) derived.engine.settings[key] = *value;
    derived.molecule.source.kind = "file";
    derived.molecule.source.path = request.molecule.source.path ? request.molecule.source.path : std::optional<std::string>(gas_molden);
    derived.molecule.source.format = "molden";
    derived.molecule.charge = request.molecule.charge;
    derived.molecule.multiplicity = request.molecule.multiplicity;
    derived.molecule.units = request.molecule.units;
    derived.task.kind = "resp_fit";
    derived.task.method = "multiwfn";
    derived.task.charge_model = "resp2";
    derived.task.properties = {"charges"};
    derived.task.convergence = request.task.convergence;
    // The whole block is copied before its directory is replaced; the other way round the copy
    // would undo the change. The same holds for the output block below.
    derived.runtime = request.runtime;
    derived.runtime.work_dir = joined(work_dir, "fit");
    derived.output = request.output;
    derived.output.out_dir = derived.runtime.work_dir;
    derived.validation.depth = "shallow";
    return multiwfn::run(derived);
}

// Keeps the failed stage's remaining fields, but replaces its artifacts and warnings with the
// lists collected over the workflow. gather() must therefore have run for that stage first, or its
// own artifacts and warnings would be lost.
AdapterRun workflow_error(const std::string& stage, AdapterRun failed, std::vector<QmArtifact> artifacts, std::vector<std::string> warnings) {
    warnings.push_back("RESP2 workflow " + stage + " stage failed");
    failed.status = "error";
    failed.artifacts = std::move(artifacts);
    failed.warnings = std::move(warnings);
    return failed;
}

// The first match in list order wins if a stage reports several.
std::optional<std::string> find_artifact_path(const std::vector<QmArtifact>& artifacts) {
    for (const auto& a : artifacts)
        if (a.kind == "molden_input") return a.path;
    return std::nullopt;
}

// Fallback for a stage that succeeded without listing its wavefunction. It tests that the path
// exists and does not look at the size or content.
std::optional<std::string> find_file(const std::string& dir) {
    const fs::path path = fs::path(dir) / "job.molden.input";
    if (!path_exists(path)) return std::nullopt;
    return lossy_utf8(path.string());
}

// Called once all three stages have succeeded, which is why the status is a constant "ok". Nothing
// is returned when the file cannot be written.
std::optional<QmArtifact> write_workflow_manifest(const QmRequest& request, const std::string& work_dir, const AdapterRun& gas,
                                                  const AdapterRun& solution, const AdapterRun& fit, const std::string& gas_molden,
                                                  const std::string& solution_molden) {
    // A missing request id is written as null, so the key is present either way. The
    // "charge_manifest" path is put together from its expected name and is not checked on disk.
    const nlohmann::json manifest = {
        {"delta", finite_or_null(resp2_delta(request.engine.settings))},
        {"fit",
         {{"artifacts", artifacts_json(fit.artifacts)},
          {"charge_manifest", joined(fs::path(work_dir) / "fit", "charge_manifest.json")},
          {"work_dir", joined(work_dir, "fit")}}},
        {"fit_engine", "multiwfn"},
        {"formula", kFormula},
        {"gas", {{"artifacts", artifacts_json(gas.artifacts)}, {"molden_input", gas_molden}, {"work_dir", joined(work_dir, "gas")}}},
        {"qm_engine", "orca"},
        {"request_id", request.request_id ? nlohmann::json(*request.request_id) : nlohmann::json(nullptr)},
        {"schema_contract", kAgentSchema},
        {"schema_version", "vorn-qm.resp2-workflow-manifest.v1"},
        {"solution",
         {{"artifacts", artifacts_json(solution.artifacts)},
          {"molden_input", solution_molden},
          {"work_dir", joined(work_dir, "solution")}}},
        {"status", "ok"},
        {"task", "resp2_workflow"}};
    const fs::path path = fs::path(work_dir) / "workflow_manifest.json";
    try {
        write_text_file(path.string(), pretty_json_text(manifest));
    } catch (const std::exception&) {
        // A failed write does not fail the workflow: the fit is already done, and the caller
        // merely adds no manifest artifact.
        return std::nullopt;
    }
    return contract::artifact(path.string(), "json", "workflow_manifest");
}

// Refuses bad requests with exit code 2 before any program starts, then runs gas, solution and fit
// strictly in that order, stopping at the first failure. A stage that reports success but leaves
// no wavefunction ends the run with exit code 4.
AdapterRun run(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (request.task.kind != "resp2_workflow")
        return AdapterRun::error_code("E_TASK_UNKNOWN", "workflow engine currently supports task.kind=resp2_workflow", 2);
    // An engine setting that is absent or not a string counts as the default, so only a different
    // name given as text is refused.
    if (setting_text(settings, "qm_engine").value_or("orca") != "orca" ||
        setting_text(settings, "fit_engine").value_or("multiwfn") != "multiwfn")
        return AdapterRun::error_code("E_RESP2_WORKFLOW_ENGINE", "resp2_workflow currently supports qm_engine=orca and fit_engine=multiwfn", 2);
    // A stage's keys are ORCA settings of its run; one that no stage reads is refused before any runs.
    for (const char* stage : {"gas", "solution"}) {
        const SettingsLeg* leg = settings_leg("workflow", request.task.kind, stage);
        if (!leg) continue;
        auto keywords = leg_keywords(*leg, setting(settings, stage), std::string("engine.settings.") + stage);
        if (auto* fault = std::get_if<SettingsFault>(&keywords))
            return AdapterRun::error_code("E_RESP2_WORKFLOW_SETTINGS", fault->message, 2);
    }
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create RESP2 workflow work dir: " + *e, 2);

    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    AdapterRun gas = run_orca_leg(request, "gas", setting(settings, "gas"));
    gather(gas, artifacts, warnings);
    if (gas.status != "ok") return workflow_error("gas", std::move(gas), std::move(artifacts), std::move(warnings));
    AdapterRun solution = run_orca_leg(request, "solution", setting(settings, "solution"));
    gather(solution, artifacts, warnings);
    // By now the lists also hold the gas stage's results, so a failure here still hands those
    // back.
    if (solution.status != "ok") return workflow_error("solution", std::move(solution), std::move(artifacts), std::move(warnings));

    // The path the stage reported is preferred; the conventional file name is tried only when
    // there is none.
    auto gas_molden = find_artifact_path(gas.artifacts);
    if (!gas_molden) gas_molden = find_file(joined(work_dir, "gas"));
    if (!gas_molden)
        return AdapterRun::error_code("E_ORCA_MOLDEN_MISSING", "RESP2 workflow gas ORCA job did not produce job.molden.input", 4);
    auto solution_molden = find_artifact_path(solution.artifacts);
    if (!solution_molden) solution_molden = find_file(joined(work_dir, "solution"));
    if (!solution_molden)
        return AdapterRun::error_code("E_ORCA_MOLDEN_MISSING", "RESP2 workflow solution ORCA job did not produce job.molden.input", 4);

    AdapterRun fit = run_multiwfn_fit(request, work_dir, *gas_molden, *solution_molden);
    gather(fit, artifacts, warnings);
    if (fit.status != "ok") return workflow_error("fit", std::move(fit), std::move(artifacts), std::move(warnings));
    if (auto manifest = write_workflow_manifest(request, work_dir, gas, solution, fit, *gas_molden, *solution_molden))
        artifacts.push_back(std::move(*manifest));

    AdapterRun run;
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    run.properties["resp2_workflow"] = {{"delta", finite_or_null(resp2_delta(settings))},
                                        {"fit_engine", "multiwfn"},
                                        {"formula", kFormula},
                                        {"gas_molden_input", *gas_molden},
                                        {"qm_engine", "orca"},
                                        {"solution_molden_input", *solution_molden}};
    return run;
}

}  // namespace vorn_qm::adapters::workflow
