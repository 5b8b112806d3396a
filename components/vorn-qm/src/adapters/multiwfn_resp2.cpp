// RESP2 inside the Multiwfn adapter: the gas-phase and solvent RESP tables mixed row by row into
// RESP2.chg, its charge manifest and the run's properties.

#include "vorn_qm/adapters.hpp"

#include "multiwfn_files.hpp"
#include "../parsers/text_scan.hpp"
#include "vorn_qm/render.hpp"
#include "quor_core/ascii_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace vorn_qm::adapters::multiwfn {

namespace {

namespace fs = std::filesystem;

// The order of the keys is their priority. A key holding something other than a string is passed
// over, so a later alias can still supply the value.
std::optional<std::string> first_string(const JsonMap& settings, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = settings.find(key);
        if (it != settings.end() && it->second.is_string()) return it->second.get<std::string>();
    }
    return std::nullopt;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(nullptr); }

// Plain decimal, fewest digits that read back, never an exponent (1.0 -> "1").
std::string plain_decimal(double value) {
    // Fixed notation can be long, with over 300 digits near either end of the double range, which
    // is why the buffer is this large.
    char buffer[512];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buffer, end);
}

}  // namespace

// Needs one of the three RESP kinds and an explicit charge model equal to "resp2" in whatever
// letter case. A "population" task with that model stays on the plain route, where
// recipe_for_request refuses it unless the settings supply a script. run() asks this first, so
// RESP2 also takes precedence over a menu script.
bool takes_resp2_path(const contract::QmRequest& request) {
    const auto& kind = request.task.kind;
    if (kind != "resp_fit" && kind != "resp_prepare" && kind != "resp_postprocess") return false;
    if (!request.task.charge_model) return false;
    std::string model = quor_core::ascii_lower(*request.task.charge_model);
    return model == "resp2";
}

std::optional<std::string> resp2_gas_input(const JsonMap& settings) { return first_string(settings, {"gas_input_file", "gas_file", "gas"}); }

std::optional<std::string> resp2_solvent_input(const JsonMap& settings) {
    return first_string(settings, {"solvent_input_file", "solv_input_file", "solvent_file", "solv"});
}

// Returns the gas path first and the solvent path second, or a finished error with exit code 2.
// Both settings must be present before either file is looked for, so naming just one gives the
// general message.
std::variant<std::pair<std::string, std::string>, contract::AdapterRun> resp2_inputs(const JsonMap& settings) {
    using contract::AdapterRun;
    const auto gas = resp2_gas_input(settings);
    const auto solvent = resp2_solvent_input(settings);
    if (!gas || !solvent) {
        return AdapterRun::error_code("E_RESP2_INPUT_MISSING",
                                      "RESP2 requires engine.settings.gas_input_file and engine.settings.solvent_input_file", 2);
    }
    std::error_code ec;
    // The error_code form keeps a filesystem failure from throwing; it ends in the same "not
    // found" result.
    if (!fs::exists(fs::status(*gas, ec))) return AdapterRun::error_code("E_RESP2_INPUT_MISSING", "RESP2 gas input file not found: " + *gas, 2);
    if (!fs::exists(fs::status(*solvent, ec))) {
        return AdapterRun::error_code("E_RESP2_INPUT_MISSING", "RESP2 solvent input file not found: " + *solvent, 2);
    }
    return std::make_pair(*gas, *solvent);
}

// The weight of the solvent charges in mix_resp2: 0 gives the pure gas charges, 1 the pure solvent
// ones. An absent or non-numeric setting means an even mix, and a number is used as given, without
// clamping.
double resp2_delta(const JsonMap& settings) {
    const auto it = settings.find("delta");
    if (it == settings.end() || !it->second.is_number()) return 0.5;
    return it->second.get<double>();
}

// Keeps lines with a label followed by four numbers, as in "O 0.0 0.0 0.11 -0.80", and skips the
// rest. A table without one such line gives nothing, which finish_resp2 reports as a parse error.
// The row count serves as the atom count there.
std::optional<std::vector<ChgRow>> parse_chg_rows(const std::string& path) {
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure&) {
        return std::nullopt;
    }
    std::vector<ChgRow> rows;
    for (const std::string_view line : text_scan::split_lines(text)) {
        const auto t = text_scan::split_ws_first<5>(line);
        if (t.size() < 5) continue;
        const auto x = text_scan::parse_float(t[1]), y = text_scan::parse_float(t[2]), z = text_scan::parse_float(t[3]),
                   q = text_scan::parse_float(t[4]);
        if (!x || !y || !z || !q) continue;
        rows.push_back({std::string(t[0]), *x, *y, *z, *q});
    }
    if (rows.empty()) return std::nullopt;
    return rows;
}

// Success is the empty optional, and a returned string is the failure message. The text is built
// in full first, so the file is written by a single call.
std::optional<std::string> write_chg_rows(const std::string& path, const std::vector<ChgRow>& rows) {
    std::string text;
    // A usual row takes 59 characters, so 128 bytes normally do. The buffer is kept between rows,
    // and once grown it stays grown.
    std::vector<char> line(128);
    for (const auto& r : rows) {
        for (;;) {
            const int n = std::snprintf(line.data(), line.size(), "%-2s %12.6f %12.6f %12.6f %16.10f\n", r.element.c_str(), r.x, r.y, r.z,
                                        r.charge);
            // snprintf returns the length the full row needs without its terminator, so a result
            // equal to the buffer size already means the row was cut.
            if (n >= 0 && static_cast<std::size_t>(n) < line.size()) {
                text.append(line.data(), static_cast<std::size_t>(n));
                break;
            }
            // A row of 200 characters returns 200, the buffer grows to 201, and the loop formats
            // the same row again. A negative result gives no length, so the size is doubled
            // instead.
            line.resize(n >= 0 ? static_cast<std::size_t>(n) + 1 : line.size() * 2);
        }
    }
    try {
        write_text_file(path, text);
    } catch (const QmFailure& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Pairs atoms by position and keeps the gas row's label and coordinates. With delta 0.25, a gas
// charge of -0.80 and a solvent charge of -0.90, the result is 0.25 * -0.90 + 0.75 * -0.80 =
// -0.825.
std::vector<ChgRow> mix_resp2(const std::vector<ChgRow>& gas, const std::vector<ChgRow>& solvent, double delta) {
    std::vector<ChgRow> mixed;
    mixed.reserve(gas.size());
    const double keep = 1.0 - delta;
    // The double bound keeps the indexing in range by stopping at the shorter table. finish_resp2
    // has already turned unequal lengths into an error.
    for (std::size_t i = 0; i < gas.size() && i < solvent.size(); ++i) {
        ChgRow row = gas[i];
        row.charge = solvent[i].charge * delta + keep * gas[i].charge;
        mixed.push_back(std::move(row));
    }
    return mixed;
}

// A caller that has already worked out delta passes it in; otherwise it is read from the settings.
// The input entries are null when no path was given, so the block can be built for early errors
// too.
nlohmann::json resp2_properties(const JsonMap& settings, std::optional<double> delta) {
    const double d = delta.value_or(resp2_delta(settings));
    return {{"resp2",
             {{"charge_model", "resp2"},
              {"component_recipe", "resp_standard_two_stage"},
              {"delta", std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr)},
              {"formula", kResp2Formula},
              {"gas_input_file", text_or_null(resp2_gas_input(settings))},
              {"solvent_input_file", text_or_null(resp2_solvent_input(settings))}}}};
}

// Builds the manifest from the mixed rows in memory rather than from RESP2.chg, so the charges
// don't carry that file's rounding to ten decimals. Both source tables and inputs go into the
// provenance.
std::optional<contract::QmArtifact> write_resp2_charge_manifest(const JsonMap& settings, const std::string& work_dir,
                                                                const std::vector<ChgRow>& mixed, double delta,
                                                                const std::string& gas_input, const std::string& solvent_input,
                                                                const std::string& gas_table, const std::string& solvent_table) {
    contract::ChargeManifest m;
    m.model = "resp2";
    m.charge_unit = "elementary_charge";
    std::vector<std::string> labels;
    // Starts from negative zero for the same reason as in write_charge_manifest: it leaves the
    // sign of a zero sum intact.
    double total = -0.0;
    for (const auto& row : mixed) {
        m.atom_charges_e.push_back(row.charge);
        labels.push_back(row.element);
        total += row.charge;
    }
    m.total_charge_e = total;
    m.atom_labels = std::move(labels);
    // Has to follow the loop, since it projects the charges collected there.
    m.projection = charge_projection_from_request(settings, m.atom_charges_e);
    m.provenance = {{"delta", std::isfinite(delta) ? nlohmann::json(delta) : nlohmann::json(nullptr)},
                    {"formula", kResp2Formula},
                    {"gas_charge_table", lossy_utf8(gas_table)},
                    {"gas_input_file", gas_input},
                    {"recipe", "resp2_gas_solvent_mixing"},
                    {"solvent_charge_table", lossy_utf8(solvent_table)},
                    {"solvent_input_file", solvent_input},
                    {"tool", "Multiwfn"}};
    return write_manifest(work_dir, "charge_manifest.json", charge_manifest_text(m), "charge_manifest");
}

// Wraps a leg that ran but failed into the result of the whole request. `artifacts` and `warnings`
// are the lists gathered so far, with the failing leg's own already in them. The leg's recipe
// properties are not carried over; the RESP2 block takes their place.
contract::AdapterRun resp2_component_error(const JsonMap& settings, contract::AdapterRun component,
                                           std::vector<contract::QmArtifact> artifacts, std::vector<std::string> warnings) {
    const double delta = resp2_delta(settings);
    contract::AdapterRun run;
    run.status = "error";
    run.exit_code = 4;
    run.command = std::move(component.command);
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    const nlohmann::json properties = resp2_properties(settings, delta);
    for (const auto& [key, value] : properties.items()) run.properties[key] = value;
    // Keeps the leg's own outcome apart from that of the whole run. The command has been moved out
    // of `component` by now, but these three fields are untouched.
    run.properties["component_error"] = {
        {"exit_code", component.exit_code}, {"status", component.status}, {"warnings", component.warnings}};
    return run;
}

contract::AdapterRun finish_resp2(const JsonMap& settings, const std::string& work_dir, const std::string& executable,
                                  const std::string& gas_input, const std::string& solvent_input,
                                  std::vector<contract::QmArtifact> artifacts, std::vector<std::string> warnings) {
    using contract::AdapterRun;
    // Must agree with the directory and table name used by run_resp_component. For the input
    // "/data/mol.fchk" this is the file "gas/mol.chg" in the work directory.
    const std::string gas_table = (fs::path(work_dir) / "gas" / charge_output_name(gas_input)).string();
    const std::string solvent_table = (fs::path(work_dir) / "solvent" / charge_output_name(solvent_input)).string();
    const auto gas = parse_chg_rows(gas_table);
    if (!gas) return AdapterRun::error_code("E_RESP2_CHARGE_PARSE", "failed to parse RESP2 gas charge table", 4);
    const auto solvent = parse_chg_rows(solvent_table);
    if (!solvent) return AdapterRun::error_code("E_RESP2_CHARGE_PARSE", "failed to parse RESP2 solvent charge table", 4);
    // Rows are matched by position, so unequal counts would pair wrong atoms or drop some. Only
    // the counts are compared; labels and coordinates are not.
    if (gas->size() != solvent->size()) {
        return AdapterRun::error_code("E_RESP2_ATOM_COUNT_MISMATCH", "RESP2 gas/solvent atom count mismatch: " + std::to_string(gas->size()) +
                                                                         " vs " + std::to_string(solvent->size()),
                                      4);
    }
    const double delta = resp2_delta(settings);
    const auto mixed = mix_resp2(*gas, *solvent, delta);
    const std::string resp2_path = (fs::path(work_dir) / "RESP2.chg").string();
    if (const auto failure = write_chg_rows(resp2_path, mixed)) {
        return AdapterRun::error_code("E_RESP2_WRITE", "failed to write RESP2 charge table: " + *failure, 4);
    }
    artifacts.push_back(contract::artifact(resp2_path, "text", "charge_table"));
    // The manifest is optional: if it can't be written, the run stays "ok" with the mixed table as
    // its result. A failure to write the table itself is an error.
    if (auto manifest = write_resp2_charge_manifest(settings, work_dir, mixed, delta, gas_input, solvent_input, gas_table, solvent_table)) {
        artifacts.push_back(std::move(*manifest));
    }
    AdapterRun run;
    run.status = "ok";
    run.exit_code = 0;
    // A summary of the whole request, not a command line that was run: it names both inputs and
    // the weight, for example "delta=0.5".
    run.command = std::vector<std::string>{executable, gas_input, solvent_input, "delta=" + plain_decimal(delta)};
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    const nlohmann::json properties = resp2_properties(settings, delta);
    for (const auto& [key, value] : properties.items()) run.properties[key] = value;
    return run;
}

}  // namespace vorn_qm::adapters::multiwfn
