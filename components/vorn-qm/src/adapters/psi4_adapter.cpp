// The Psi4 adapter: runs Psi4 on an input the caller supplies whole.

#include "vorn_qm/adapters.hpp"

#include "run_support.hpp"
#include "vorn_qm/inspection.hpp"
#include "quor_core/ascii_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>

namespace vorn_qm::adapters::psi4 {

namespace fs = std::filesystem;
using support::AdapterRun,
      support::QmArtifact,
      support::QmRequest,
      support::create_work_dir,
      support::expected_output_format,
      support::expected_output_names,
      support::file_not_empty,
      support::last_component,
      support::path_exists,
      support::place_generic_input,
      support::run_program,
      support::setting_text,
      support::stem_of,
      support::write_job_manifest,
      support::write_quietly;

// No value means that the request named no model, and run_generic then skips its check for
// charges. Both spellings of Loewdin become "loewdin", the form compared with the models found in
// the output; another name passes through in lower case without being refused.
std::optional<std::string> psi4_charge_model(const QmRequest& request) {
    if (!request.task.charge_model) return std::nullopt;
    const std::string lower = quor_core::ascii_lower(*request.task.charge_model);
    if (lower == "lowdin" || lower == "loewdin") return std::string("loewdin");
    return lower;
}

// The first source that gives a value wins. A path from the request is returned without a look at
// the disk, so a wrong one shows up when run_program tries to start it.
std::optional<std::string> resolve_psi4_executable(const QmRequest& request) {
    if (request.engine.executable) return request.engine.executable;
    if (auto v = engines::env_text("VORN_QM_PSI4")) return v;
    if (auto v = engines::env_text("PSI4_BINARY")) return v;
    return engines::find_executable("psi4");
}

// Names that are not there are passed over here; missing_expected_outputs reports them with the
// same test, so a name lands in one result or the other.
void collect_expected_outputs(const JsonMap& settings, const std::string& work_dir, std::vector<QmArtifact>& artifacts) {
    for (const auto& name : expected_output_names(settings)) {
        const fs::path path = fs::path(work_dir) / name;
        if (path_exists(path)) artifacts.push_back(contract::artifact(path.string(), expected_output_format(name), "engine_artifact"));
    }
}

// Meaningful once the program has ended, as it looks at the work folder at the moment of the call.
std::vector<std::string> missing_expected_outputs(const JsonMap& settings, const std::string& work_dir) {
    std::vector<std::string> missing;
    for (const auto& name : expected_output_names(settings))
        if (!path_exists(fs::path(work_dir) / name)) missing.push_back(name);
    return missing;
}

namespace {

// Why a Psi4 run failed, in Psi4's own words where its output (or its console) gives them.
std::string failure_message(const fs::path& output_path, const engines::ProcessResult& process,
                            const std::variant<parsers::OutputInspection, std::string>& inspected) {
    // The sources are tried from the most telling to the least: output file, standard output,
    // standard error, exit status, then the result of the inspection.
    std::optional<std::string> reason;
    try {
        // A file that cannot be read raises QmFailure, which is swallowed so that the console
        // texts still get their turn.
        if (path_exists(output_path)) reason = parsers::psi4::error_reason(read_text_file(output_path.string()));
    } catch (const QmFailure&) {
    }
    if (!reason) reason = parsers::psi4::error_reason(process.stdout_text);
    if (!reason) reason = parsers::psi4::error_reason(process.stderr_text);
    if (reason) return "Psi4 failed: " + lossy_utf8(*reason);
    if (process.exit_status != 0) return "Psi4 failed with exit status " + std::to_string(process.exit_status);
    if (const auto* error = std::get_if<std::string>(&inspected)) return "Psi4 output could not be inspected: " + *error;
    // Reached when the exit status is 0, no error text was found and the inspection succeeded,
    // which leaves a run not counted as converged.
    return "Psi4 output " + lossy_utf8(output_path.filename().string()) + " reports no convergence";
}

// Psi4 keeps its scratch files in PSI_SCRATCH (/tmp by default) and removes them when it ends; a
// Psi4 stopped early leaves them, hundreds of megabytes for a correlated run. Each run is given a
// scratch folder of its own, made fresh inside the folder the caller's PSI_SCRATCH names (the work
// folder when none is set), so that the files a stopped run leaves go with its folder and nothing
// else there is touched.
class ScratchFolder {
public:
    // Does not throw when the folder cannot be made: path() then stays empty and error() holds the
    // reason, so the caller must test path() before it uses the folder.
    explicit ScratchFolder(const std::string& work_dir) {
        const char* parent = std::getenv("PSI_SCRATCH");
        // Absolute: Psi4 runs in the work folder, where a relative path would name another place.
        std::error_code ec;
        // An empty PSI_SCRATCH counts as unset.
        const fs::path base = fs::absolute((parent && *parent) ? fs::path(parent) : fs::path(work_dir), ec);
        // mkdtemp needs the six X at the end and overwrites them in place with a unique suffix, so
        // the pattern must be a writable string; afterwards it holds the real path.
        std::string pattern = (base / "vorn-psi4-scratch-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
        else error_ = std::strerror(errno);
    }
    ~ScratchFolder() {
        // path_ is set only once mkdtemp has succeeded, so what is removed below is a folder this
        // object made.
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code form is used because a filesystem exception must not leave a destructor;
        // a folder that cannot be removed stays behind.
        fs::remove_all(path_, ec);
    }
    // A copy would hold the same path, and the first of the two to end would remove the folder
    // under the other.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

}  // namespace

// Prepares the work folder and the input, writes the manifest, runs Psi4 and judges what it left.
// Failures while preparing the folder or the input give exit code 2; those from the search for the
// executable onwards give 4.
AdapterRun run_generic(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create Psi4 work dir: " + *e, 2);

    const std::string basename = setting_text(settings, "basename").value_or("job");
    std::optional<std::string> input_name;
    // Just the last component is kept, so "inputs/water.in" becomes "water.in" inside the work
    // folder. A value that names nothing, such as "..", falls back to the basename with ".dat".
    if (auto n = setting_text(settings, "input_name")) input_name = last_component(*n);
    if (!input_name) input_name = basename + ".dat";
    const fs::path input_path = fs::path(work_dir) / *input_name;
    if (auto failed = place_generic_input(settings, input_path, "Psi4")) return std::move(*failed);

    std::optional<std::string> output_name;
    if (auto n = setting_text(settings, "output_name")) output_name = last_component(*n);
    // The output follows the input's name: "water.in" gives "water.out".
    if (!output_name) output_name = stem_of(*input_name).value_or(basename) + ".out";
    const fs::path output_path = fs::path(work_dir) / *output_name;

    AdapterRun run;
    // Recorded before the manifest is written, because the manifest lists the artifacts known at
    // that moment.
    run.artifacts.push_back(contract::artifact(input_path.string(), "text", "engine_input"));
    const auto executable = resolve_psi4_executable(request);
    // Written before the executable is tested, so a run that finds no Psi4 still leaves a
    // manifest, with null as its executable.
    write_job_manifest(request, work_dir,
                       {{"input_mode", "generic_engine_input"},
                        {"psi4_executable", executable ? nlohmann::json(lossy_utf8(*executable)) : nlohmann::json(nullptr)},
                        {"schema_version", kAgentSchema},
                        {"tool", "vorn-qm"}},
                       run.artifacts);
    if (!executable) {
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {"Psi4 executable not found; set engine.executable, VORN_QM_PSI4, PSI4_BINARY, or PATH"};
        return run;
    }

    const std::string input_arg = lossy_utf8(*input_name), output_arg = lossy_utf8(*output_name);
    run.command = std::vector<std::string>{lossy_utf8(*executable), input_arg, output_arg};
    // Lives until the function returns, so the folder is also removed on the early returns below,
    // after the outputs have been collected.
    const ScratchFolder scratch(work_dir);
    if (scratch.path().empty()) {
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {"failed to create a Psi4 scratch folder: " + scratch.error()};
        return run;
    }
    // A cancelled run unwinds through the scratch folder, which goes with everything in it.
    auto started = run_program(*executable, {*input_name, *output_name}, work_dir, {}, {{"PSI_SCRATCH", scratch.path()}});
    // A string means that the program could not be run at all. A Psi4 that ran and failed arrives
    // as a ProcessResult and is judged further down.
    if (auto* error = std::get_if<std::string>(&started)) {
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {"failed to execute Psi4: " + *error};
        return run;
    }
    auto& process = std::get<engines::ProcessResult>(started);

    if (!process.stdout_text.empty()) {
        const fs::path stdout_path = fs::path(work_dir) / "psi4.stdout";
        write_quietly(stdout_path, process.stdout_text);
        run.artifacts.push_back(contract::artifact(stdout_path.string(), "text", "engine_stdout"));
        // When Psi4 wrote no output file, its console text takes that place, so that the
        // inspection and the version lookup have something to read.
        if (!path_exists(output_path)) write_quietly(output_path, process.stdout_text);
    }
    const fs::path stderr_path = fs::path(work_dir) / "psi4.err";
    write_quietly(stderr_path, process.stderr_text);
    // The file is written even when there was no error text, but it is listed as an artifact only
    // if it holds something.
    if (file_not_empty(stderr_path)) run.artifacts.push_back(contract::artifact(stderr_path.string(), "text", "engine_stderr"));
    if (path_exists(output_path)) run.artifacts.push_back(contract::artifact(output_path.string(), "text", "engine_output"));

    collect_expected_outputs(settings, work_dir, run.artifacts);
    const auto missing = missing_expected_outputs(settings, work_dir);
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        run.warnings.push_back("Psi4 completed but expected output artifacts are missing: " + names);
    }

    // Gives an inspection or an error text. With an error text run.converged stays unset, which
    // counts as not converged below.
    auto inspected = parsers::inspect_output(output_path.string(), "psi4");
    std::optional<std::string> charges_missing;
    if (auto* inspection = std::get_if<parsers::OutputInspection>(&inspected)) {
        run.properties["inspection"] = parsers::to_json(*inspection);
        run.energy_hartree = inspection->final_energy_hartree;
        run.converged = inspection->fatal_errors.empty() && inspection->convergence_status.has_value();
        // Charges are looked for only when the request names a model. The input is the caller's
        // own and is not changed to ask for them, so a lack can only be reported.
        if (const auto model = psi4_charge_model(request)) {
            bool found = false;
            for (const auto& analysis : inspection->charge_analysis) found = found || analysis.model == *model;
            if (!found)
                charges_missing = "Psi4 output holds no " + *model + " charges; the input must ask for them, as oeprop(wfn, '" +
                                  (*model == "mulliken" ? "MULLIKEN_CHARGES" : "LOWDIN_CHARGES") + "') does";
        }
    }
    try {
        // The version is extra information: if the file cannot be read it stays unset and the
        // status is not affected.
        if (path_exists(output_path)) run.engine_version = parsers::psi4::version(read_text_file(output_path.string()));
    } catch (const QmFailure&) {
    }
    const bool engine_ok = process.exit_status == 0 && run.converged.value_or(false);
    // Success needs the expected files, a clean exit with convergence, and the charges if they
    // were asked for.
    const bool ok = missing.empty() && engine_ok && !charges_missing;
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    // An engine failure hides the message about missing charges, since a failed run explains their
    // absence. Missing files have already been reported above.
    if (!engine_ok) run.warnings.push_back(failure_message(output_path, process, inspected));
    else if (charges_missing) run.warnings.push_back(*charges_missing);
    return run;
}

AdapterRun run(const QmRequest& request) {
    // Other task kinds are refused before anything is written to disk.
    if (request.task.kind != "generic_run")
        return AdapterRun::error("Psi4 adapter currently supports only task.kind generic_run with agent-supplied input", 4);
    return run_generic(request);
}

}  // namespace vorn_qm::adapters::psi4
