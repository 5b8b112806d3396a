// Run-directory status of the simulate contract.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
std::string path_text(const fs::path& p) { return vorn_common::text::lossy_utf8(p.native()); }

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

// What a log shows: the markers of a finished and of a failed run. The log is read as a stream,
// whatever its size, and only when it is a regular file (a FIFO or a link to a device among the
// logs would hold the status for ever); one whose bytes are not UTF-8 shows nothing.
struct LogMarks {
    bool finished = false;
    bool failed = false;
};

LogMarks read_log_marks(const fs::path& path) {
    static constexpr std::string_view kFinished[] = {"Finished mdrun", "completed"};
    static constexpr std::string_view kFailed[] = {"Fatal error", "Traceback", "ERROR"};
    constexpr std::size_t kOverlap = 13;  // the longest marker less one byte
    LogMarks marks;
    if (vorn_common::input_file_problem(path)) return marks;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return marks;
    struct stat st {};
    std::string window, pending;  // the end of the text read so far; an incomplete UTF-8 sequence
    bool text = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<char> buffer(1 << 20);
    while (text) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            text = n == 0 && pending.empty();
            break;
        }
        std::string chunk = pending + std::string(buffer.data(), static_cast<std::size_t>(n));
        // Bytes of a sequence that the next read completes wait for it.
        std::size_t cut = chunk.size();
        for (std::size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
            const unsigned char c = static_cast<unsigned char>(chunk[chunk.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back) cut = chunk.size() - back;
            break;
        }
        pending = chunk.substr(cut);
        chunk.resize(cut);
        text = vorn_common::is_valid_utf8(chunk);
        window += chunk;
        for (const std::string_view marker : kFinished) marks.finished = marks.finished || window.find(marker) != std::string::npos;
        for (const std::string_view marker : kFailed) marks.failed = marks.failed || window.find(marker) != std::string::npos;
        if (window.size() > kOverlap) window.erase(0, window.size() - kOverlap);
    }
    ::close(fd);
    if (!text) return {};
    return marks;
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
    std::optional<fs::file_time_type> newest_checkpoint;
    for (const auto& relative : files) {
        std::string text = path_text(relative);
        std::replace(text.begin(), text.end(), '\\', '/');
        const std::string role = role_of(relative);
        if (role == "log") {
            const LogMarks marks = read_log_marks(run_dir / relative);
            const std::string stage = path_text(relative.stem());
            if (marks.finished) out.completed_stages.push_back(stage);
            if (marks.failed) out.failed_stages.push_back(stage);
        }
        // The newest checkpoint is the one to restart from (GROMACS keeps the one before it as
        // `_prev.cpt`); of equal times, the last by name.
        if (role == "checkpoint") {
            std::error_code time_error;
            const auto written = fs::last_write_time(run_dir / relative, time_error);
            if (!newest_checkpoint || (!time_error && written >= *newest_checkpoint)) {
                newest_checkpoint = time_error ? fs::file_time_type::min() : written;
                out.last_checkpoint = text;
            }
        }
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
