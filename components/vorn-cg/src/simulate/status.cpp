// Run-directory status of the simulate contract.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "vorn_common/files.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/simulate/contract.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_cg::simulate_contract {

namespace fs = std::filesystem;

namespace {

// The path as text with invalid bytes replaced by U+FFFD.
std::string path_text(const fs::path& p) { return vorn_common::text::lossy_utf8(p.string()); }

std::string role_of(const fs::path& relative) {
    const std::string name = relative.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "artifact";
    const std::string ext = name.substr(dot + 1);
    if (ext == "json") return "manifest_or_metadata";
    if (ext == "gro" || ext == "pdb" || ext == "cif") return "structure";
    if (ext == "xtc" || ext == "trr" || ext == "dcd") return "trajectory";
    if (ext == "cpt" || ext == "chk") return "checkpoint";
    if (ext == "edr") return "energy";
    if (ext == "log") return "log";
    if (ext == "tpr") return "run_input";
    if (ext == "top" || ext == "itp" || ext == "xml") return "topology_or_parameter";
    if (ext == "ndx") return "index";
    return "artifact";
}

void walk(const fs::path& base, const fs::path& directory, std::vector<fs::path>& out, std::set<std::pair<dev_t, ino_t>>& entered) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0 && !entered.insert({st.st_dev, st.st_ino}).second) return;  // a link cycle
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_directory()) walk(base, entry.path(), out, entered);
        else out.push_back(entry.path().lexically_relative(base));
    }
}

}  // namespace

void collect_files(const fs::path& base, const fs::path& directory, std::vector<fs::path>& out) {
    std::set<std::pair<dev_t, ino_t>> entered;
    walk(base, directory, out, entered);
}

SimulationStatus inspect_status(const fs::path& run_dir) {
    std::error_code ec;
    const auto status = fs::status(run_dir, ec);
    if (ec || status.type() == fs::file_type::not_found) throw CgError("run_dir does not exist: " + path_text(run_dir));
    if (status.type() != fs::file_type::directory) throw CgError("run_dir is not a directory: " + path_text(run_dir));

    std::vector<fs::path> files;
    try {
        collect_files(run_dir, run_dir, files);
    } catch (const fs::filesystem_error& e) {
        throw CgError(e.what());
    }
    std::sort(files.begin(), files.end());

    SimulationStatus out;
    out.run_dir = path_text(run_dir);
    for (const auto& relative : files) {
        std::string text = path_text(relative);
        std::replace(text.begin(), text.end(), '\\', '/');
        const std::string role = role_of(relative);
        if (role == "log") {
            // Only a regular file is read (a FIFO or a link to a device among the logs would hold
            // the status for ever), and only within the document budget.
            std::optional<std::string> read;
            try {
                read = vorn_common::read_input_file(run_dir / relative);
            } catch (const vorn_common::FileError&) {
            }
            const std::string content = read.value_or(std::string());
            if (read && vorn_common::is_valid_utf8(content)) {
                const std::string stage = relative.stem().string();
                if (content.find("Finished mdrun") != std::string::npos || content.find("completed") != std::string::npos)
                    out.completed_stages.push_back(stage);
                if (content.find("Fatal error") != std::string::npos || content.find("Traceback") != std::string::npos ||
                    content.find("ERROR") != std::string::npos)
                    out.failed_stages.push_back(stage);
            }
        }
        if (role == "checkpoint") out.last_checkpoint = text;
        out.detected_files.push_back({role, std::move(text), false, true});
    }
    out.restart_capable = out.last_checkpoint.has_value();
    out.status = out.failed_stages.empty() ? "ok" : "error";
    return out;
}

nlohmann::json error_value(const std::exception& error) {
    return {{"schema_version", kSchemaVersion}, {"status", "error"}, {"error", error.what()}};
}

std::pair<std::int32_t, nlohmann::json> status_json(const fs::path& run_dir) {
    SimulationStatus status;
    try {
        status = inspect_status(run_dir);
    } catch (const std::exception& e) {
        const auto* cg = dynamic_cast<const CgError*>(&e);
        const std::string message = cg && !cg->context().empty() ? cg->context() : std::string(e.what());
        return {2,
                {{"error", {{"code", "E_SIMULATE_STATUS"}, {"message", message}, {"path", ""}, {"severity", "error"}}},
                 {"schema_version", kSchemaVersion},
                 {"status", "error"}}};
    }
    const std::int32_t code = status.status == "ok" ? 0 : 2;
    try {
        return {code, to_json(status)};
    } catch (const std::exception& e) {
        return {2, error_value(e)};
    }
}

}  // namespace vorn_cg::simulate_contract
