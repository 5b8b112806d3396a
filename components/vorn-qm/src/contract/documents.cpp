/*
 * Reports whether the external programs for a RESP2 run can be found, lists what the engines
 * offer, and builds sample requests. The readiness report settles each program by trying its
 * sources in a fixed order, turns the outcome into a check, and combines the checks into one
 * status and exit code. The capability document can carry that report as an extra member. Nothing
 * here launches a calculation itself.
 */
#include "vorn_qm/contract.hpp"
#include "vorn_qm/engines.hpp"

#include <filesystem>
#include <system_error>

namespace vorn_qm::contract {

using engines::env_text;
using engines::find_executable;
using engines::join_path;

namespace {

// The error code overload makes a missing or unreadable path answer false instead of throwing.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The directory part of `path` joined with `name`; absent for a path without a parent ("", "/").
std::optional<std::string> beside(const std::string& path, const std::string& name) {
    const std::filesystem::path p(path);
    // A path such as "/" names no file to stand beside. For "/opt/orca/orca" the result lies in
    // "/opt/orca".
    if (!p.has_relative_path()) return std::nullopt;
    return join_path(p.parent_path().string(), name);
}

}  // namespace

// The first source that gives a value wins, even if the check then rejects it: a wrong explicit
// path is reported, not replaced by a later source. The ORCA result is settled first because the
// search for orca_2mkl uses it.
CodedDocument doctor_json(QmDoctorConfig config) {
    // ORCA: explicit path, directory, VORN_QM_ORCA, ORCA_BINARY, search path.
    std::optional<std::string> orca = config.orca_executable;
    if (!orca && config.orca_directory) orca = join_path(*config.orca_directory, "orca");
    if (!orca) orca = env_text("VORN_QM_ORCA");
    if (!orca) orca = env_text("ORCA_BINARY");
    if (!orca) orca = find_executable("orca");
    nlohmann::json orca_check = executable_check(
        "orca_executable", orca, "ORCA executable found",
        "ORCA executable not found; configure --orca-executable, --orca-directory, VORN_QM_ORCA, ORCA_BINARY, or PATH");

    std::optional<std::string> orca_2mkl = config.orca_2mkl_executable;
    // Here the environment variable comes before the configured directory, the reverse of the
    // order used for ORCA itself.
    if (!orca_2mkl) orca_2mkl = env_text("VORN_QM_ORCA_2MKL");
    if (!orca_2mkl && config.orca_directory) orca_2mkl = join_path(*config.orca_directory, "orca_2mkl");
    // The last resort is the folder of the ORCA path settled above, whichever source it came from.
    if (!orca_2mkl && orca) orca_2mkl = beside(*orca, "orca_2mkl");
    nlohmann::json orca_2mkl_check = executable_check(
        "orca_2mkl_executable", orca_2mkl, "orca_2mkl executable found",
        "orca_2mkl not found; configure --orca-2mkl-executable, --orca-directory, VORN_QM_ORCA_2MKL, or install it beside ORCA");

    std::optional<std::string> multiwfn = config.multiwfn_executable;
    if (!multiwfn) multiwfn = env_text("VORN_QM_MULTIWFN");
    if (!multiwfn) multiwfn = env_text("MULTIWFN_PATH");
    // An explicit setting or a variable may name the installation folder, so the program name is
    // added. This must precede the loop, whose results are already programs.
    if (multiwfn && is_directory(*multiwfn)) multiwfn = join_path(*multiwfn, "Multiwfn");
    for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"}) {
        // Testing at the top of the loop keeps a configured value from being overwritten and stops
        // at the first name found.
        if (multiwfn) break;
        multiwfn = find_executable(name);
    }
    nlohmann::json multiwfn_check = executable_check(
        "multiwfn_executable", multiwfn, "Multiwfn executable found",
        "Multiwfn executable not found; configure --multiwfn-executable, VORN_QM_MULTIWFN, MULTIWFN_PATH, or PATH");

    // An absent count and a count of 0 both become 1, so neither asks for an MPI launcher.
    const std::uint32_t threads = std::max<std::uint32_t>(config.threads.value_or(1), 1);
    nlohmann::json mpi_check = {{"name", "mpi_threads"}, {"threads", threads}};
    if (threads == 1) {
        mpi_check["ok"] = true;
        mpi_check["severity"] = "info";
        mpi_check["message"] = "threads=1 uses single-process ORCA; no MPI preflight required";
    } else {
        auto launcher = find_executable("mpirun");
        // The second launcher name is tried only if the first is not found. Either is enough for
        // the check to pass.
        if (!launcher) launcher = find_executable("mpiexec");
        mpi_check["ok"] = launcher.has_value();
        mpi_check["severity"] = launcher ? "info" : "error";
        mpi_check["launcher"] = launcher ? nlohmann::json(*launcher) : nlohmann::json(nullptr);
        mpi_check["message"] = launcher ? "MPI launcher found for multi-process ORCA runs"
                                        : "threads>1 requested but mpirun/mpiexec was not found; use threads=1 for no-MPI deployments";
    }

    std::optional<std::string> lib_dir = config.multiwfn_lib_dir;
    if (!lib_dir) lib_dir = env_text("VORN_QM_MULTIWFN_LIB_DIR");
    nlohmann::json lib_check = {{"name", "multiwfn_lib_dir"}};
    if (lib_dir) {
        const bool ok = is_directory(*lib_dir);
        lib_check["ok"] = ok;
        lib_check["severity"] = ok ? "info" : "warning";
        lib_check["path"] = *lib_dir;
        lib_check["message"] = ok ? "Multiwfn shared-library directory exists" : "Configured Multiwfn shared-library directory was not found";
    } else {
        // With no folder set the check passes but carries a warning, because the system loader may
        // find the libraries unaided.
        lib_check["ok"] = true;
        lib_check["severity"] = "warning";
        lib_check["path"] = nullptr;
        lib_check["message"] =
            "No Multiwfn library directory configured; acceptable when the system loader already finds Multiwfn shared libraries";
    }

    // The library folder check is left out on purpose of readiness: even a configured folder that
    // does not exist only warns. One failure among the other four makes the whole report an error.
    const bool ready = orca_check["ok"].get<bool>() && orca_2mkl_check["ok"].get<bool>() && multiwfn_check["ok"].get<bool>() &&
                       mpi_check["ok"].get<bool>();
    nlohmann::json report = {
        {"schema_version", "vorn-qm.doctor.v1"},
        {"status", ready ? "ok" : "error"},
        {"ready", {{"resp2_workflow", ready}}},
        {"checks", nlohmann::json::array({orca_check, orca_2mkl_check, multiwfn_check, lib_check, mpi_check})},
        {"recommendations",
         nlohmann::json::array({"Use explicit ORCA and Multiwfn executable paths in TELV jobs.",
                                "Use threads=1 on no-MPI deployments, or install mpirun/mpiexec before requesting threads>1.",
                                "Set orca_2mkl_executable explicitly when ORCA sidecar tools are not beside the ORCA binary."})},
    };
    // The exit code follows the same flag as the status, 0 when ready and 4 otherwise.
    return {ready ? 0 : 4, std::move(report)};
}

nlohmann::json capabilities() {
    engines::EngineCapabilities caps;
    caps.engines = engines::probe_all();
    caps.supported_tasks = task_kinds();
    return vorn_common::write_generic(caps);
}

nlohmann::json capabilities_with_config(QmDoctorConfig config) {
    // Only the report is kept. Its exit code is dropped, so a caller has to look inside
    // configured_readiness to learn of a failure.
    nlohmann::json readiness = doctor_json(std::move(config)).second;
    nlohmann::json doc = capabilities();
    doc["configured_readiness"] = std::move(readiness);
    return doc;
}

// Neither name is checked, so an unknown engine gets the command line mode with b3lyp and
// def2-svp. For xtb the method is gfn2 and the basis is null.
nlohmann::json example_request(const std::string& engine, const std::string& task) {
    const bool psi4 = engine == "psi4";
    const bool xtb = engine == "xtb";
    // The work and output folders share this value; engine orca with task energy gives
    // "results/qm/orca_energy".
    const std::string dir = "results/qm/" + engine + "_" + task;
    return {
        {"schema_version", kAgentSchema},
        {"request_id", "example-" + engine + "-" + task},
        {"engine", {{"name", engine}, {"mode", psi4 ? "python" : "cli"}, {"version_policy", "record"}, {"settings", nlohmann::json::object()}}},
        {"molecule",
         {{"source", {{"kind", "file"}, {"path", "molecule.xyz"}, {"format", "xyz"}}}, {"charge", 0}, {"multiplicity", 1}, {"units", "angstrom"}}},
        {"task",
         {{"kind", task},
          {"method", xtb ? "gfn2" : "b3lyp"},
          {"basis", xtb ? nlohmann::json(nullptr) : nlohmann::json("def2-svp")},
          {"properties", {"energy", "gradient", "dipole", "charges"}}}},
        {"runtime", {{"work_dir", dir}, {"threads", 4}, {"memory_mb", 8000}, {"keep_raw", true}}},
        {"output", {{"out_dir", dir}, {"write_json", true}, {"write_npz", true}, {"write_xyz", true}}},
    };
}

}  // namespace vorn_qm::contract
