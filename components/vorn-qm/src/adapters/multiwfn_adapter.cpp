// The Multiwfn adapter: one menu-script recipe on a wavefunction file, or the two RESP fits of a
// RESP2 request mixed into one charge table.

#include "vorn_qm/adapters.hpp"

#include "../parsers/text_scan.hpp"
#include "run_support.hpp"
#include "vorn_qm/render.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorn_qm::adapters::multiwfn {

using namespace support;

namespace {

const char* const kMissingExecutable =
    "Multiwfn executable not found; set engine.executable, VORN_QM_MULTIWFN, MULTIWFN_PATH, or PATH";
const char* const kResp2Formula = "q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp";

JsonMap recipe_property_map(const MultiwfnRecipe& recipe) {
    JsonMap properties;
    const nlohmann::json block = recipe_properties(recipe);
    for (const auto& [key, value] : block.items()) properties[key] = value;
    return properties;
}

std::optional<std::string> first_text(const JsonMap& settings, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (auto value = setting_text(settings, key)) return value;
    return std::nullopt;
}

std::optional<std::string> gas_input(const JsonMap& settings) { return first_text(settings, {"gas_input_file", "gas_file", "gas"}); }
std::optional<std::string> solvent_input(const JsonMap& settings) {
    return first_text(settings, {"solvent_input_file", "solv_input_file", "solvent_file", "solv"});
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(nullptr); }
// The input path as the child, started in another directory, must be given it.
std::string child_input_path(const std::string& input_path) {
    if (input_path.empty() || input_path.front() == '/') return input_path;
    std::error_code ec;
    const auto absolute = fs::absolute(input_path, ec);
    return ec ? input_path : absolute.string();
}

// The captured streams stored beside the outputs, then the outputs that exist.
void keep_streams(const fs::path& dir, const engines::ProcessResult& process, const MultiwfnRecipe& recipe,
                  std::vector<QmArtifact>& artifacts) {
    const fs::path out = dir / "multiwfn.out", err = dir / "multiwfn.err";
    write_quietly(out, process.stdout_text);
    write_quietly(err, process.stderr_text);
    artifacts.push_back(contract::artifact(out.string(), "text", "multiwfn_stdout"));
    if (file_not_empty(err)) artifacts.push_back(contract::artifact(err.string(), "text", "multiwfn_stderr"));
    collect_outputs(dir.string(), recipe.expected_outputs, artifacts);
}

std::string missing_outputs(const fs::path& dir, const MultiwfnRecipe& recipe) {
    std::string names;
    for (const auto& name : recipe.expected_outputs)
        if (!path_exists(dir / name)) names += (names.empty() ? "" : ", ") + name;
    return names;
}

// Shortest decimal that reads back to the same value, never with an exponent.
std::string plain_decimal(double value) {
    char buffer[512];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// A leg of a RESP2 fit: either the outcome that ends the whole run, or the finished leg.
struct Leg {
    AdapterRun run;
    bool final = false;
};

Leg run_resp_component(const JsonMap& settings, const std::string& executable, const std::string& work_dir, const std::string& leg,
                       const std::string& input_path) {
    const fs::path dir = fs::path(work_dir) / leg;
    if (auto e = create_work_dir(dir.string())) return {AdapterRun::error("failed to create RESP2 " + leg + " work dir: " + *e, 2), true};
    const MultiwfnRecipe recipe = resp_recipe(input_path);
    const fs::path script = dir / "multiwfn_input.txt";
    try {
        write_text_file(script.string(), recipe.script);
    } catch (const std::exception& e) {
        return {AdapterRun::error("failed to write RESP2 " + leg + " Multiwfn script: " + e.what(), 2), true};
    }
    AdapterRun run;
    run.artifacts.push_back(contract::artifact(script.string(), "text", "multiwfn_script"));
    run.command = std::vector<std::string>{lossy_utf8(executable), lossy_utf8(input_path)};
    run.properties = recipe_property_map(recipe);
    auto started = run_scripted_command(executable, input_path, dir.string(), recipe.script, multiwfn_runtime_env(settings, executable));
    if (auto* error = std::get_if<std::string>(&started)) {
        const std::string message = "failed to execute RESP2 " + leg + " Multiwfn: " + *error;
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {message};
        merge_error(run.properties, "E_MULTIWFN_PROCESS", message);
        return {std::move(run), true};
    }
    const auto& process = std::get<engines::ProcessResult>(started);
    keep_streams(dir, process, recipe, run.artifacts);
    const std::string missing = missing_outputs(dir, recipe);
    if (!missing.empty()) run.warnings.push_back("RESP2 " + leg + " expected output artifacts are missing: " + missing);
    const bool ok = missing.empty() && process.exit_status == 0;
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    return {std::move(run), false};
}

AdapterRun run_resp2(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    const auto gas = gas_input(settings), solvent = solvent_input(settings);
    if (!gas || !solvent)
        return AdapterRun::error_code("E_RESP2_INPUT_MISSING",
                                      "RESP2 requires engine.settings.gas_input_file and engine.settings.solvent_input_file", 2);
    if (!path_exists(*gas)) return AdapterRun::error_code("E_RESP2_INPUT_MISSING", "RESP2 gas input file not found: " + *gas, 2);
    if (!path_exists(*solvent))
        return AdapterRun::error_code("E_RESP2_INPUT_MISSING", "RESP2 solvent input file not found: " + *solvent, 2);
    const auto executable = resolve_multiwfn_executable(request);
    if (!executable) {
        AdapterRun run;
        run.status = "error";
        run.exit_code = 4;
        run.warnings = {kMissingExecutable};
        run.properties = resp2_properties(settings, std::nullopt);
        merge_error(run.properties, "E_MULTIWFN_EXECUTABLE_MISSING", kMissingExecutable);
        return run;
    }

    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    for (const auto& [leg, input] : {std::pair{std::string("gas"), *gas}, std::pair{std::string("solvent"), *solvent}}) {
        Leg component = run_resp_component(settings, *executable, work_dir, leg, input);
        if (component.final) return std::move(component.run);
        artifacts.insert(artifacts.end(), component.run.artifacts.begin(), component.run.artifacts.end());
        warnings.insert(warnings.end(), component.run.warnings.begin(), component.run.warnings.end());
        if (component.run.status != "ok") return resp2_component_error(settings, component.run, std::move(artifacts), std::move(warnings));
    }

    const std::string gas_table = joined(fs::path(work_dir) / "gas", charge_output_name(*gas));
    const std::string solvent_table = joined(fs::path(work_dir) / "solvent", charge_output_name(*solvent));
    const auto gas_rows = parse_chg_rows(gas_table);
    if (!gas_rows) return AdapterRun::error_code("E_RESP2_CHARGE_PARSE", "failed to parse RESP2 gas charge table", 4);
    const auto solvent_rows = parse_chg_rows(solvent_table);
    if (!solvent_rows) return AdapterRun::error_code("E_RESP2_CHARGE_PARSE", "failed to parse RESP2 solvent charge table", 4);
    if (gas_rows->size() != solvent_rows->size())
        return AdapterRun::error_code("E_RESP2_ATOM_COUNT_MISMATCH", "RESP2 gas/solvent atom count mismatch: " +
                                                                         std::to_string(gas_rows->size()) + " vs " +
                                                                         std::to_string(solvent_rows->size()),
                                      4);
    const double delta = resp2_delta(settings);
    const std::vector<ChgRow> mixed = mix_resp2(*gas_rows, *solvent_rows, delta);
    const fs::path table = fs::path(work_dir) / "RESP2.chg";
    if (auto error = write_chg_rows(table.string(), mixed))
        return AdapterRun::error_code("E_RESP2_WRITE", "failed to write RESP2 charge table: " + *error, 4);
    artifacts.push_back(contract::artifact(table.string(), "text", "charge_table"));
    if (auto manifest = write_resp2_charge_manifest(settings, work_dir, mixed, delta, *gas, *solvent, gas_table, solvent_table))
        artifacts.push_back(std::move(*manifest));

    AdapterRun run;
    run.command = std::vector<std::string>{lossy_utf8(*executable), lossy_utf8(*gas), lossy_utf8(*solvent), "delta=" + plain_decimal(delta)};
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    run.properties = resp2_properties(settings, delta);
    return run;
}

bool is_resp2_request(const QmRequest& request) {
    const std::string& kind = request.task.kind;
    if (kind != "resp_fit" && kind != "resp_prepare" && kind != "resp_postprocess") return false;
    if (!request.task.charge_model) return false;
    std::string model = *request.task.charge_model;
    for (char& c : model)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return model == "resp2";
}

}  // namespace

std::optional<std::string> resolve_multiwfn_executable(const QmRequest& request) {
    std::optional<std::string> candidate = request.engine.executable;
    if (!candidate) candidate = engines::env_text("VORN_QM_MULTIWFN");
    if (!candidate) candidate = engines::env_text("MULTIWFN_PATH");
    if (candidate) {
        std::error_code ec;
        if (fs::is_directory(*candidate, ec)) return joined(*candidate, "Multiwfn");
        return candidate;
    }
    for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"})
        if (auto found = engines::find_executable(name)) return found;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> multiwfn_runtime_env(const JsonMap& settings, const std::string& executable) {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> lib_dir = setting_text(settings, "lib_dir");
    if (!lib_dir) lib_dir = engines::env_text("VORN_QM_MULTIWFN_LIB_DIR");
    if (lib_dir) {
        std::string value = *lib_dir;
        if (auto current = engines::env_text("LD_LIBRARY_PATH")) value += ":" + *current;
        env.emplace_back("LD_LIBRARY_PATH", std::move(value));
    }
    std::optional<std::string> home = setting_text(settings, "multiwfn_path");
    if (!home && !executable.empty() && executable.find_first_not_of('/') != std::string::npos)
        home = lossy_utf8(fs::path(executable).parent_path().string());
    if (home) env.emplace_back("Multiwfnpath", *home);
    if (!std::getenv("OMP_STACKSIZE")) env.emplace_back("OMP_STACKSIZE", "2G");
    return env;
}

std::variant<engines::ProcessResult, std::string> run_scripted_command(const std::string& executable, const std::string& input_path,
                                                                       const std::string& work_dir, const std::string& script,
                                                                       const std::vector<std::pair<std::string, std::string>>& env) {
    return run_program(executable, {child_input_path(input_path)}, work_dir, script, env);
}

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
    properties["errors"] = nlohmann::json::array({{{"code", code}, {"message", message}}});
}

double resp2_delta(const JsonMap& settings) {
    const auto* value = setting(settings, "delta");
    if (!value || !value->is_number()) return 0.5;
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    return value->get<double>();
}

std::optional<std::vector<ChgRow>> parse_chg_rows(const std::string& path) {
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure&) {
        return std::nullopt;
    }
    std::vector<ChgRow> rows;
    for (const std::string_view line : text_scan::split_lines(text)) {
        const auto pieces = text_scan::split_ws_first<5>(line);
        if (pieces.size() < 5) continue;
        const auto x = text_scan::parse_float(pieces[1]), y = text_scan::parse_float(pieces[2]);
        const auto z = text_scan::parse_float(pieces[3]), q = text_scan::parse_float(pieces[4]);
        if (!x || !y || !z || !q) continue;
        rows.push_back({std::string(pieces[0]), *x, *y, *z, *q});
    }
    if (rows.empty()) return std::nullopt;
    return rows;
}

std::optional<std::string> write_chg_rows(const std::string& path, const std::vector<ChgRow>& rows) {
    std::string text;
    char line[512];
    for (const auto& row : rows) {
        std::snprintf(line, sizeof line, "%-2s %12.6f %12.6f %12.6f %16.10f\n", row.element.c_str(), row.x, row.y, row.z, row.charge);
        text += line;
    }
    try {
        write_text_file(path, text);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::vector<ChgRow> mix_resp2(const std::vector<ChgRow>& gas, const std::vector<ChgRow>& solvent, double delta) {
    std::vector<ChgRow> mixed = gas;
    const double keep = 1.0 - delta;
    for (std::size_t i = 0; i < mixed.size() && i < solvent.size(); ++i) mixed[i].charge = solvent[i].charge * delta + keep * gas[i].charge;
    return mixed;
}

JsonMap resp2_properties(const JsonMap& settings, std::optional<double> delta) {
    return {{"resp2",
             {{"charge_model", "resp2"},
              {"component_recipe", "resp_standard_two_stage"},
              {"delta", finite_or_null(delta.value_or(resp2_delta(settings)))},
              {"formula", kResp2Formula},
              {"gas_input_file", text_or_null(gas_input(settings))},
              {"solvent_input_file", text_or_null(solvent_input(settings))}}}};
}

std::optional<QmArtifact> write_resp2_charge_manifest(const JsonMap& settings, const std::string& work_dir, const std::vector<ChgRow>& rows,
                                                      double delta, const std::string& gas_input_file,
                                                      const std::string& solvent_input_file, const std::string& gas_table,
                                                      const std::string& solvent_table) {
    contract::ChargeManifest m;
    m.model = "resp2";
    m.charge_unit = "elementary_charge";
    std::vector<std::string> labels;
    double total = 0.0;
    for (const auto& row : rows) {
        m.atom_charges_e.push_back(row.charge);
        labels.push_back(row.element);
        total += row.charge;
    }
    m.total_charge_e = total;
    m.atom_labels = std::move(labels);
    m.projection = charge_projection_from_request(settings, m.atom_charges_e);
    m.provenance = {{"delta", finite_or_null(delta)},
                    {"formula", kResp2Formula},
                    {"gas_charge_table", lossy_utf8(gas_table)},
                    {"gas_input_file", gas_input_file},
                    {"recipe", "resp2_gas_solvent_mixing"},
                    {"solvent_charge_table", lossy_utf8(solvent_table)},
                    {"solvent_input_file", solvent_input_file},
                    {"tool", "Multiwfn"}};
    const fs::path path = fs::path(work_dir) / "charge_manifest.json";
    try {
        write_text_file(path.string(), charge_manifest_text(m));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return contract::artifact(path.string(), "json", "charge_manifest");
}

AdapterRun resp2_component_error(const JsonMap& settings, const AdapterRun& component, std::vector<QmArtifact> artifacts,
                                 std::vector<std::string> warnings) {
    AdapterRun run;
    run.status = "error";
    run.exit_code = 4;
    run.command = component.command;
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    run.properties = resp2_properties(settings, resp2_delta(settings));
    run.properties["component_error"] = {
        {"exit_code", component.exit_code}, {"status", component.status}, {"warnings", component.warnings}};
    return run;
}

AdapterRun run(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create Multiwfn work dir: " + *e, 2);
    if (is_resp2_request(request)) return run_resp2(request);

    std::optional<std::string> input = setting_text(settings, "input_file");
    if (!input) input = request.molecule.source.path;
    if (!input)
        return AdapterRun::error_code("E_MULTIWFN_INPUT_MISSING", "Multiwfn requires molecule.source.path or engine.settings.input_file", 2);
    if (!path_exists(*input)) return AdapterRun::error_code("E_MULTIWFN_INPUT_MISSING", "Multiwfn input file not found: " + *input, 2);
    auto chosen = recipe_for_request(request, *input);
    if (auto* error = std::get_if<std::string>(&chosen)) return AdapterRun::error(*error, 2);
    const MultiwfnRecipe& recipe = std::get<MultiwfnRecipe>(chosen);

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
    if (auto a = write_charge_manifest(settings, work_dir, recipe)) run.artifacts.push_back(std::move(*a));
    if (auto a = write_cube_manifest(work_dir, recipe)) run.artifacts.push_back(std::move(*a));
    if (auto a = write_esp_manifest(work_dir, recipe)) run.artifacts.push_back(std::move(*a));
    const std::string missing = missing_outputs(work_dir, recipe);
    if (!missing.empty()) run.warnings.push_back("Multiwfn completed but expected output artifacts are missing: " + missing);
    const bool ok = missing.empty() && process.exit_status == 0;
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    return run;
}

}  // namespace vorn_qm::adapters::multiwfn
