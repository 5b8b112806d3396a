// The Multiwfn adapter: one menu-script recipe on a wavefunction file, or the two RESP fits of a
// RESP2 request mixed into one charge table.

#include "vorn_qm/adapters.hpp"

#include "run_support.hpp"
#include "vorn_qm/render.hpp"

#include <cstdlib>

namespace vorn_qm::adapters::multiwfn {

namespace fs = std::filesystem;
using support::AdapterRun,
      support::QmArtifact,
      support::QmRequest,
      support::create_work_dir,
      support::file_not_empty,
      support::joined,
      support::path_exists,
      support::run_program,
      support::setting_text,
      support::write_quietly;

namespace {

// Serves both as the warning and as the message of the merged error, on the plain route and the
// RESP2 route. The places it lists follow the search order of resolve_multiwfn_executable, so a
// change there must be made here too.
const char* const kMissingExecutable =
    "Multiwfn executable not found; set engine.executable, VORN_QM_MULTIWFN, MULTIWFN_PATH, or PATH";

JsonMap recipe_property_map(const MultiwfnRecipe& recipe) {
    JsonMap properties;
    // The block needs a name of its own: items() refers back to the JSON object, and before C++23
    // a temporary in the loop header would be destroyed before the first pass.
    const nlohmann::json block = recipe_properties(recipe);
    for (const auto& [key, value] : block.items()) properties[key] = value;
    return properties;
}

// The input path as the child, started in another directory, must be given it.
std::string child_input_path(const std::string& input_path) {
    // A relative path such as "mol.fchk" would be looked up in the work directory once the child
    // starts there. With the parent in /data it becomes "/data/mol.fchk"; empty and absolute paths
    // pass through unchanged.
    if (input_path.empty() || input_path.front() == '/') return input_path;
    std::error_code ec;
    const auto absolute = fs::absolute(input_path, ec);
    // If the current directory can't be resolved, the path goes out as given rather than ending
    // the run here.
    return ec ? input_path : absolute.string();
}

// The captured streams stored beside the outputs, then the outputs that exist.
void keep_streams(const fs::path& dir, const engines::ProcessResult& process, const MultiwfnRecipe& recipe,
                  std::vector<QmArtifact>& artifacts) {
    const fs::path out = dir / "multiwfn.out", err = dir / "multiwfn.err";
    write_quietly(out, process.stdout_text);
    write_quietly(err, process.stderr_text);
    // The stdout artifact is listed even when the child printed nothing, while stderr is listed
    // only when its file has content.
    artifacts.push_back(contract::artifact(out.string(), "text", "multiwfn_stdout"));
    if (file_not_empty(err)) artifacts.push_back(contract::artifact(err.string(), "text", "multiwfn_stderr"));
    // Absent outputs are passed over here without a word; missing_outputs is what reports them to
    // the callers.
    collect_outputs(dir.string(), recipe.expected_outputs, artifacts);
}

// Joins the absent names with commas, so "a.cub" and "b.chg" both absent give "a.cub, b.chg". An
// empty result means nothing is missing, which also holds for a recipe that expects no outputs,
// and callers use it as the success test.
std::string missing_outputs(const fs::path& dir, const MultiwfnRecipe& recipe) {
    std::string names;
    for (const auto& name : recipe.expected_outputs)
        if (!path_exists(dir / name)) names += (names.empty() ? "" : ", ") + name;
    return names;
}

// A leg of a RESP2 fit: either the outcome that ends the whole run, or the finished leg.
struct Leg {
    AdapterRun run;
    // True makes run_resp2 return `run` as it stands. A leg that ran but failed keeps this false
    // with status "error", and is then wrapped by resp2_component_error.
    bool final = false;
};

// Runs one standard RESP fit in its own subdirectory of the work directory. Setup failures end the
// run with exit code 2 and a failed start with 4; once a process result exists, the leg is judged
// by its exit status and its outputs.
Leg run_resp_component(const JsonMap& settings, const std::string& executable, const std::string& work_dir, const std::string& leg,
                       const std::string& input_path) {
    // Separate directories keep the two fits apart: the script and stream files have fixed names,
    // and two inputs both called "mol.fchk" would also share the table name "mol.chg".
    // finish_resp2 rebuilds this path, so the leg name is part of the contract.
    const fs::path dir = fs::path(work_dir) / leg;
    if (auto e = create_work_dir(dir.string())) return {AdapterRun::error("failed to create RESP2 " + leg + " work dir: " + *e, 2), true};
    const MultiwfnRecipe recipe = resp_recipe(input_path);
    const fs::path script = dir / "multiwfn_input.txt";
    try {
        // The file is a record for the artifact list. The child is driven by recipe.script itself,
        // handed to run_scripted_command below.
        write_text_file(script.string(), recipe.script);
    } catch (const std::exception& e) {
        return {AdapterRun::error("failed to write RESP2 " + leg + " Multiwfn script: " + e.what(), 2), true};
    }
    AdapterRun run;
    run.artifacts.push_back(contract::artifact(script.string(), "text", "multiwfn_script"));
    // The recorded command shows the input path as the request gave it, while the child receives
    // the absolute form from child_input_path.
    run.command = std::vector<std::string>{lossy_utf8(executable), lossy_utf8(input_path)};
    run.properties = recipe_property_map(recipe);
    auto started = run_scripted_command(executable, input_path, dir.string(), recipe.script, multiwfn_runtime_env(settings, executable));
    // The string alternative means there is no process result at all. A child that ran and exited
    // with a nonzero status comes back as a ProcessResult and is handled further down.
    if (auto* error = std::get_if<std::string>(&started)) {
        const std::string message = "failed to execute RESP2 " + leg + " Multiwfn: " + *error;
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {message};
        merge_error(run.properties, "E_MULTIWFN_PROCESS", message);
        return {std::move(run), true};
    }
    const auto& process = std::get<engines::ProcessResult>(started);
    // Streams and outputs are gathered before the result is judged, so a failed leg still carries
    // what it printed and wrote.
    keep_streams(dir, process, recipe, run.artifacts);
    const std::string missing = missing_outputs(dir, recipe);
    if (!missing.empty()) run.warnings.push_back("RESP2 " + leg + " expected output artifacts are missing: " + missing);
    // Both conditions are needed: an exit status of 0 without the expected .chg table is still an
    // error, because the mixing step reads that table.
    const bool ok = missing.empty() && process.exit_status == 0;
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    return {std::move(run), false};
}

// Taking the object by reference lets a caller pass a temporary, which then lives until the call
// ends and so outlasts the items() loop.
JsonMap as_map(const nlohmann::json& object) {
    JsonMap map;
    for (const auto& [key, value] : object.items()) map[key] = value;
    return map;
}

// Checks the inputs, resolves the executable, runs the gas leg and then the solvent leg, and hands
// over to finish_resp2 when both are "ok". The first leg that fails stops the sequence.
AdapterRun run_resp2(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    // Inputs are checked before the executable, so a request lacking both reports the missing
    // input with exit code 2, not the missing program with 4.
    auto inputs = resp2_inputs(settings);
    if (auto* failed = std::get_if<AdapterRun>(&inputs)) return std::move(*failed);
    const auto [gas, solvent] = std::get<std::pair<std::string, std::string>>(inputs);
    const auto executable = resolve_multiwfn_executable(request);
    if (!executable) {
        AdapterRun run;
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {kMissingExecutable};
        // With nullopt, resp2_properties takes delta from the settings, so even this early error
        // shows the weight that would have been used.
        run.properties = as_map(resp2_properties(settings, std::nullopt));
        merge_error(run.properties, "E_MULTIWFN_EXECUTABLE_MISSING", kMissingExecutable);
        return run;
    }

    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    // The leg names double as directory names, and finish_resp2 looks for the tables under exactly
    // "gas" and "solvent".
    for (const auto& [leg, input] : {std::pair{std::string("gas"), gas}, std::pair{std::string("solvent"), solvent}}) {
        Leg component = run_resp_component(settings, *executable, work_dir, leg, input);
        if (component.final) return std::move(component.run);
        // Merged before the status check, so that the error result lists the failing leg's files
        // and warnings along with those of an earlier leg.
        artifacts.insert(artifacts.end(), component.run.artifacts.begin(), component.run.artifacts.end());
        warnings.insert(warnings.end(), component.run.warnings.begin(), component.run.warnings.end());
        if (component.run.status != "ok")
            return resp2_component_error(settings, std::move(component.run), std::move(artifacts), std::move(warnings));
    }
    return finish_resp2(settings, work_dir, *executable, gas, solvent, std::move(artifacts), std::move(warnings));
}

}  // namespace

// An explicit setting wins over VORN_QM_MULTIWFN, which wins over MULTIWFN_PATH, and PATH is
// searched last. A configured value is returned without an existence check, so a wrong one shows
// up when the process is started, not as a missing executable.
std::optional<std::string> resolve_multiwfn_executable(const QmRequest& request) {
    std::optional<std::string> candidate = request.engine.executable;
    if (!candidate) candidate = engines::env_text("VORN_QM_MULTIWFN");
    if (!candidate) candidate = engines::env_text("MULTIWFN_PATH");
    if (candidate) {
        std::error_code ec;
        // A configured value may name the installation directory: if "/opt/mw" is a directory, the
        // result is "/opt/mw/Multiwfn".
        if (fs::is_directory(*candidate, ec)) return joined(*candidate, "Multiwfn");
        return candidate;
    }
    for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"})
        if (auto found = engines::find_executable(name)) return found;
    return std::nullopt;
}

// Builds just the variables to set for the child. Settings come before the adapter's own
// environment variable or a derived value, and a variable with no source is left out of the list.
std::vector<std::pair<std::string, std::string>> multiwfn_runtime_env(const JsonMap& settings, const std::string& executable) {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> lib_dir = setting_text(settings, "lib_dir");
    if (!lib_dir) lib_dir = engines::env_text("VORN_QM_MULTIWFN_LIB_DIR");
    if (lib_dir) {
        std::string value = *lib_dir;
        // The configured directory goes first so that its libraries are found before those on the
        // inherited path: "/a" with an existing "/b" gives "/a:/b".
        if (auto current = engines::env_text("LD_LIBRARY_PATH")) value += ":" + *current;
        env.emplace_back("LD_LIBRARY_PATH", std::move(value));
    }
    std::optional<std::string> home = setting_text(settings, "multiwfn_path");
    // Without a multiwfn_path setting the home is the executable's directory, so
    // "/opt/mw/Multiwfn" gives "/opt/mw". A path that is empty or made of slashes alone has no
    // such directory and sets nothing.
    if (!home && !executable.empty() && executable.find_first_not_of('/') != std::string::npos)
        home = lossy_utf8(fs::path(executable).parent_path().string());
    if (home) env.emplace_back("Multiwfnpath", *home);
    // Applied only when the parent has no such variable, so a value chosen by the user stays in
    // force, even an empty one.
    if (!std::getenv("OMP_STACKSIZE")) env.emplace_back("OMP_STACKSIZE", "2G");
    return env;
}

// The input file is the single program argument, and the menu answers travel separately as the
// script. The path is made absolute here because the child starts in `work_dir`.
std::variant<engines::ProcessResult, std::string> run_scripted_command(const std::string& executable, const std::string& input_path,
                                                                       const std::string& work_dir, const std::string& script,
                                                                       const std::vector<std::pair<std::string, std::string>>& env) {
    return run_program(executable, {child_input_path(input_path)}, work_dir, script, env);
}

// Appends the outputs that exist, in the recipe's order. The suffix picks the kind: "density.cub"
// becomes a "cube_grid", "mol.chg" a "charge_table", and other names a plain "multiwfn_output".
void collect_outputs(const std::string& dir, const std::vector<std::string>& names, std::vector<QmArtifact>& artifacts) {
    for (const auto& name : names) {
        const fs::path path = fs::path(dir) / name;
        if (!path_exists(path)) continue;
        const bool long_enough = name.size() >= 4;
        if (long_enough && name.ends_with(".cub")) artifacts.push_back(contract::artifact(path.string(), "cube", "cube_grid"));
        else if (long_enough && name.ends_with(".chg")) artifacts.push_back(contract::artifact(path.string(), "text", "charge_table"));
        else artifacts.push_back(contract::artifact(path.string(), "text", "multiwfn_output"));
    }
}

void merge_error(JsonMap& properties, const std::string& code, const std::string& message) {
    // Replaces an earlier "errors" entry and leaves the other properties alone. The nested braces
    // build an array holding one object with the keys code and message.
    properties["errors"] = nlohmann::json::array({{{"code", code}, {"message", message}}});
}

// Entry point of the adapter. On the plain route, failures before the executable is looked up
// (work directory, input, recipe, script file) give exit code 2; a missing executable, a failed
// start or an unsuccessful run gives 4.
AdapterRun run(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create Multiwfn work dir: " + *e, 2);
    // Taken after the work directory exists, since the legs create theirs below it, and before the
    // input checks, since RESP2 names two inputs of its own in the settings.
    if (takes_resp2_path(request)) return run_resp2(request);

    // The engine setting overrides the molecule's source path, so a request can hand Multiwfn a
    // different file from the one the molecule came from.
    std::optional<std::string> input = setting_text(settings, "input_file");
    if (!input) input = request.molecule.source.path;
    if (!input)
        return AdapterRun::error_code("E_MULTIWFN_INPUT_MISSING", "Multiwfn requires molecule.source.path or engine.settings.input_file", 2);
    if (!path_exists(*input)) return AdapterRun::error_code("E_MULTIWFN_INPUT_MISSING", "Multiwfn input file not found: " + *input, 2);
    auto chosen = recipe_for_request(request, *input);
    if (auto* error = std::get_if<std::string>(&chosen)) return AdapterRun::error(*error, 2);
    const MultiwfnRecipe& recipe = std::get<MultiwfnRecipe>(chosen);

    // Script and properties are in place before the executable is looked up, so a result without
    // Multiwfn still shows the recipe and the exact menu answers.
    const fs::path script = fs::path(work_dir) / "multiwfn_input.txt";
    try {
        write_text_file(script.string(), recipe.script);
    } catch (const std::exception& e) {
        return AdapterRun::error(std::string("failed to write Multiwfn script: ") + e.what(), 2);
    }
    AdapterRun run;
    run.artifacts.push_back(contract::artifact(script.string(), "text", "multiwfn_script"));
    run.properties = recipe_property_map(recipe);
    const auto executable = resolve_multiwfn_executable(request);
    if (!executable) {
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {kMissingExecutable};
        merge_error(run.properties, "E_MULTIWFN_EXECUTABLE_MISSING", kMissingExecutable);
        return run;
    }
    run.command = std::vector<std::string>{lossy_utf8(*executable), lossy_utf8(*input)};
    auto started = run_scripted_command(*executable, *input, work_dir, recipe.script, multiwfn_runtime_env(settings, *executable));
    if (auto* error = std::get_if<std::string>(&started)) {
        const std::string message = "failed to execute Multiwfn: " + *error;
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {message};
        merge_error(run.properties, "E_MULTIWFN_PROCESS", message);
        return run;
    }
    const auto& process = std::get<engines::ProcessResult>(started);
    keep_streams(work_dir, process, recipe, run.artifacts);
    // Each writer returns nothing when its kind of output is absent, so they can be called for
    // whatever recipe ran. They also run after a nonzero exit status, and a manifest that isn't
    // written doesn't change the status.
    if (auto a = write_charge_manifest(settings, work_dir, recipe)) run.artifacts.push_back(std::move(*a));
    if (auto a = write_cube_manifest(work_dir, recipe)) run.artifacts.push_back(std::move(*a));
    if (auto a = write_esp_manifest(work_dir, recipe)) run.artifacts.push_back(std::move(*a));
    const std::string missing = missing_outputs(work_dir, recipe);
    if (!missing.empty()) run.warnings.push_back("Multiwfn completed but expected output artifacts are missing: " + missing);
    // A user script that declares no expected outputs has nothing to miss and is judged by the
    // exit status alone.
    const bool ok = missing.empty() && process.exit_status == 0;
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    return run;
}

}  // namespace vorn_qm::adapters::multiwfn
