/*
 * Finds out which quantum-chemistry engines this machine offers and describes each one as an
 * EngineProbe. A probe settles on an executable path, from environment variables or
 * find_executable, asks for a version where the program answers --version, and hands the results
 * to make_probe. adapter_tasks serves the same task lists by engine name without looking at the
 * machine. No result is stored here, so each probe_all call reads the environment and runs the
 * version commands again.
 */
#include "vorn_qm/contract.hpp"
#include "vorn_qm/engines.hpp"

#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vorn_qm::engines {

namespace {

// The error_code overload answers false instead of throwing when the path is missing or cannot be
// examined, so such a path is simply treated as no directory.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool has_alphanumeric(const std::string& line) {
    // The bytes are read as unsigned char because std::isalnum is undefined for negative values
    // other than EOF, and a signed char could never satisfy the 0x80 test.
    for (const unsigned char c : line) {
        if (std::isalnum(c) || c >= 0x80) return true;  // letters and digits beyond ASCII count too
    }
    return false;
}

// These lists feed both the probes and adapter_tasks, so a task added here shows up in both
// answers.
const std::vector<std::string> kOrcaTasks = {"single_point", "optimize", "frequency", "charges", "esp",
                                             "resp_prepare", "resp_postprocess", "generic_run", "orca_molden_export",
                                             "nmr_shielding", "binding_energy", "solvation_energy", "proton_affinity"};
const std::vector<std::string> kPsi4Tasks = {"generic_run"};
const std::vector<std::string> kMultiwfnTasks = {"generic_run", "esp", "resp_fit", "resp_prepare", "resp_postprocess",
                                                 "population", "orbital_cube", "electron_density_cube", "elf_cube",
                                                 "lol_cube", "laplacian_cube"};

EngineProbe make_probe(std::string engine, std::optional<std::string> path, std::optional<std::string> version,
                       std::string license, std::vector<std::string> tasks, std::vector<std::string> warnings) {
    EngineProbe p;
    p.engine = std::move(engine);
    // Whether an engine counts as installed follows from the path alone; the version plays no
    // part, so a failed version command still leaves it installed.
    p.installed = path.has_value();
    p.executable_path = std::move(path);
    p.version = std::move(version);
    p.license_status = std::move(license);
    p.supported_tasks = std::move(tasks);
    p.warnings = std::move(warnings);
    return p;
}

}  // namespace

// Returns nullopt for an unset variable and also for a value that lossy_utf8 would alter, so
// callers fall through to their next source. A variable set to nothing yields an empty string, not
// nullopt.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    const std::string text(value);
    if (lossy_utf8(text) != text) return std::nullopt;
    return text;
}

// Unlike env_text this looks at presence only: an empty value, or one that is not clean text,
// still counts.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// The separator is added only where needed: "/opt/mw" and "Multiwfn" give "/opt/mw/Multiwfn". An
// absolute name would replace dir altogether.
std::string join_path(const std::string& dir, const std::string& name) {
    return lossy_utf8((std::filesystem::path(dir) / name).string());
}

// Standard error is read only when standard output has no bytes at all. The lines are trimmed and
// blank ones dropped, then searched twice: first for "version" in any case, then for anything with
// a letter or digit. From "=====", "Some Program", "Version 1.2" the result is "Version 1.2";
// without the last line it is "Some Program".
std::optional<std::string> pick_version_line(const std::string& stdout_text, const std::string& stderr_text) {
    const std::string text = lossy_utf8(stdout_text.empty() ? stderr_text : stdout_text);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // start may equal the size after a final newline: for "a\n" it becomes 2, the rest is empty
    // and dropped, and the missing newline ends the loop.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = std::string(quor_core::trim_white_space(line));
        if (!line.empty()) lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    for (const auto& line : lines) {
        std::string lower = quor_core::ascii_lower(line);
        if (lower.find("version") != std::string::npos) return line;
    }
    for (const auto& line : lines)
        if (has_alphanumeric(line)) return line;
    return std::nullopt;
}

// The exit status is not consulted: whatever the program printed is searched, even if it reported
// failure. nullopt means that the run gave no result or that no line qualified.
std::optional<std::string> command_version(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_captured(argv);
    if (!result) return std::nullopt;
    return pick_version_line(result->stdout_text, result->stderr_text);
}

namespace psi4 {
EngineProbe probe() {
    auto path = find_executable("psi4");
    std::optional<std::string> version;
    if (path) version = command_version(*path, {"--version"});
    return make_probe("psi4", std::move(path), std::move(version), "not_required_or_unchecked", kPsi4Tasks,
                      {"Psi4 structured task rendering is not implemented yet; use generic_run with an agent-supplied Psi4 input file"});
}
}  // namespace psi4

namespace orca {
EngineProbe probe() {
    // ORCA_BINARY is read before VORN_QM_ORCA here, unlike the environment report and the run.
    auto path = env_text("ORCA_BINARY");
    if (!path) path = env_text("VORN_QM_ORCA");
    if (!path) path = find_executable("orca");
    return make_probe("orca", std::move(path), std::nullopt, "external_license_required_unchecked", kOrcaTasks,
                      {"ORCA must be installed separately; vorn-qm never bundles it",
                       "ORCA does not expose a stable --version probe; version is recorded from outputs when available"});
}
}  // namespace orca

namespace multiwfn {
EngineProbe probe() {
    std::optional<std::string> path;
    // The first variable that yields text wins and ends the search, and a directory is completed
    // with the program's name. With VORN_QM_MULTIWFN naming the directory /opt/mw, the path is
    // /opt/mw/Multiwfn and MULTIWFN_PATH is not read.
    for (const char* variable : {"VORN_QM_MULTIWFN", "MULTIWFN_PATH"}) {
        if ((path = env_text(variable))) {
            if (is_directory(*path)) path = join_path(*path, "Multiwfn");
            break;
        }
    }
    for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"}) {
        // A path from the environment takes precedence, so the search by name runs only when
        // neither variable gave one.
        if (path) break;
        path = find_executable(name);
    }
    std::vector<std::string> warnings = {
        "Multiwfn must be installed separately; vorn-qm drives it through deterministic stdin scripts",
        "Multiwfn has no noninteractive --version probe; set VORN_QM_MULTIWFN_LIB_DIR when shared libraries are outside the system loader path"};
    // Either variable silences this warning by being present; its value is not examined.
    if (!env_present("VORN_QM_MULTIWFN_LIB_DIR") && !env_present("LD_LIBRARY_PATH"))
        warnings.push_back("Multiwfn shared-library path not configured in environment");
    return make_probe("multiwfn", std::move(path), std::nullopt, "external_license_required_unchecked", kMultiwfnTasks,
                      std::move(warnings));
}
}  // namespace multiwfn

namespace xtb {
EngineProbe probe() {
    auto path = find_executable("xtb");
    std::optional<std::string> version;
    if (path) version = command_version(*path, {"--version"});
    return make_probe("xtb", std::move(path), std::move(version), "not_required_or_unchecked", {},
                      {"xTB execution adapter is not implemented yet"});
}
}  // namespace xtb

// Keeps three answers apart: a filled list, an empty list for an engine that is known but has no
// tasks here, and nullopt for an unknown name. Names must match exactly, in lower case.
std::optional<std::vector<std::string>> adapter_tasks(std::string_view engine) {
    if (engine == "psi4") return kPsi4Tasks;
    if (engine == "orca") return kOrcaTasks;
    if (engine == "multiwfn") return kMultiwfnTasks;
    if (engine == "workflow") return std::vector<std::string>{"resp2_workflow"};
    if (engine == "xtb" || engine == "gaussian") return std::vector<std::string>{};
    return std::nullopt;
}

// Braced initialisation runs the probes from left to right, so the result order is fixed. The call
// waits for the version commands of psi4 and xtb when those are found.
std::vector<EngineProbe> probe_all() { return {psi4::probe(), orca::probe(), multiwfn::probe(), xtb::probe()}; }

}  // namespace vorn_qm::engines
