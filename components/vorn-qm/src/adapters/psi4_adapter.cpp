// The Psi4 adapter: runs Psi4 on an input the caller supplies whole.

#include "vorn_qm/adapters.hpp"

#include "run_support.hpp"
#include "quor_core/cancel.hpp"
#include "vorn_qm/inspection.hpp"

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <set>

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

std::optional<std::string> resolve_psi4_executable(const QmRequest& request) {
    if (request.engine.executable) return request.engine.executable;
    if (auto v = engines::env_text("VORN_QM_PSI4")) return v;
    if (auto v = engines::env_text("PSI4_BINARY")) return v;
    return engines::find_executable("psi4");
}

void collect_expected_outputs(const JsonMap& settings, const std::string& work_dir, std::vector<QmArtifact>& artifacts) {
    for (const auto& name : expected_output_names(settings)) {
        const fs::path path = fs::path(work_dir) / name;
        if (path_exists(path)) artifacts.push_back(contract::artifact(path.string(), expected_output_format(name), "engine_artifact"));
    }
}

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
    std::optional<std::string> reason;
    try {
        if (path_exists(output_path)) reason = parsers::psi4::error_reason(read_text_file(output_path.string()));
    } catch (const QmFailure&) {
    }
    if (!reason) reason = parsers::psi4::error_reason(process.stdout_text);
    if (!reason) reason = parsers::psi4::error_reason(process.stderr_text);
    if (reason) return "Psi4 failed: " + lossy_utf8(*reason);
    if (process.exit_status != 0) return "Psi4 failed with exit status " + std::to_string(process.exit_status);
    if (const auto* error = std::get_if<std::string>(&inspected)) return "Psi4 output could not be inspected: " + *error;
    return "Psi4 output " + lossy_utf8(output_path.filename().string()) + " reports no convergence";
}

// Psi4 keeps its scratch files outside the work folder (PSI_SCRATCH, /tmp by default) and lists
// them in "psi.<pid>.clean" in its working folder, to remove them when it ends. A Psi4 stopped
// early leaves them, hundreds of megabytes for a correlated run: they go with the stopped run. So
// do the files it had not listed yet in the folders of the listed ones, those whose names carry
// its process id (".<pid>.", as the density-fitting files "dfh.*.<pid>.*" do) and that were made
// since the run began.
void remove_scratch(const std::string& work_dir, fs::file_time_type started) noexcept {
    try {
        std::error_code ec;
        for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with("psi.") || !name.ends_with(".clean")) continue;
            const std::string prefix = name.substr(0, name.size() - 5);  // "psi.<pid>."
            const std::string pid_part = prefix.substr(3);                // ".<pid>."
            // Its scratch folder as well: files written there before the first one is listed (the
            // NumPy arrays of a correlated run, say) are found by their names alone.
            std::set<fs::path> folders;
            const char* scratch = std::getenv("PSI_SCRATCH");
            folders.insert(scratch && *scratch ? fs::path(scratch) : fs::path("/tmp"));
            std::ifstream list(it->path());
            for (std::string line; std::getline(list, line);) {
                const fs::path listed(line);
                if (!listed.filename().string().starts_with(prefix)) continue;
                folders.insert(listed.parent_path());
                if (fs::is_regular_file(fs::symlink_status(listed, ec))) fs::remove(listed, ec);
            }
            for (const fs::path& folder : folders) {
                std::vector<fs::path> found;
                for (fs::directory_iterator f(folder, ec), fend; !ec && f != fend; f.increment(ec)) {
                    if (f->path().filename().string().find(pid_part) == std::string::npos) continue;
                    if (!fs::is_regular_file(fs::symlink_status(f->path(), ec))) continue;
                    if (fs::last_write_time(f->path(), ec) >= started && !ec) found.push_back(f->path());
                }
                for (const fs::path& path : found) fs::remove(path, ec);
            }
        }
    } catch (...) {
        // Clean-up on the way out of a stopped run: a failure here must not replace the stop.
    }
}

}  // namespace

AdapterRun run_generic(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create Psi4 work dir: " + *e, 2);

    const std::string basename = setting_text(settings, "basename").value_or("job");
    std::optional<std::string> input_name;
    if (auto n = setting_text(settings, "input_name")) input_name = last_component(*n);
    if (!input_name) input_name = basename + ".dat";
    const fs::path input_path = fs::path(work_dir) / *input_name;
    if (auto failed = place_generic_input(settings, input_path, "Psi4")) return std::move(*failed);

    std::optional<std::string> output_name;
    if (auto n = setting_text(settings, "output_name")) output_name = last_component(*n);
    if (!output_name) output_name = stem_of(*input_name).value_or(basename) + ".out";
    const fs::path output_path = fs::path(work_dir) / *output_name;

    AdapterRun run;
    run.artifacts.push_back(contract::artifact(input_path.string(), "text", "engine_input"));
    const auto executable = resolve_psi4_executable(request);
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
    std::variant<engines::ProcessResult, std::string> started;
    // Scratch files are younger than this (a second earlier, for file systems with coarse times).
    const fs::file_time_type began = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    try {
        started = run_program(*executable, {*input_name, *output_name}, work_dir);
    } catch (const quor_core::Cancelled&) {
        remove_scratch(work_dir, began);
        throw;
    }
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
        if (!path_exists(output_path)) write_quietly(output_path, process.stdout_text);
    }
    const fs::path stderr_path = fs::path(work_dir) / "psi4.err";
    write_quietly(stderr_path, process.stderr_text);
    if (file_not_empty(stderr_path)) run.artifacts.push_back(contract::artifact(stderr_path.string(), "text", "engine_stderr"));
    if (path_exists(output_path)) run.artifacts.push_back(contract::artifact(output_path.string(), "text", "engine_output"));

    collect_expected_outputs(settings, work_dir, run.artifacts);
    const auto missing = missing_expected_outputs(settings, work_dir);
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        run.warnings.push_back("Psi4 completed but expected output artifacts are missing: " + names);
    }

    auto inspected = parsers::inspect_output(output_path.string(), "psi4");
    if (auto* inspection = std::get_if<parsers::OutputInspection>(&inspected)) {
        run.properties["inspection"] = parsers::to_json(*inspection);
        run.energy_hartree = inspection->final_energy_hartree;
        run.converged = inspection->fatal_errors.empty() && inspection->convergence_status.has_value();
    }
    const bool engine_ok = process.exit_status == 0 && run.converged.value_or(false);
    const bool ok = missing.empty() && engine_ok;
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    if (!engine_ok) run.warnings.push_back(failure_message(output_path, process, inspected));
    return run;
}

AdapterRun run(const QmRequest& request) {
    if (request.task.kind != "generic_run")
        return AdapterRun::error("Psi4 adapter currently supports only task.kind generic_run with agent-supplied input", 4);
    return run_generic(request);
}

}  // namespace vorn_qm::adapters::psi4
