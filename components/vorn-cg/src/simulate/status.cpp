// Run-directory status of the simulate contract.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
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

using FileId = std::pair<dev_t, ino_t>;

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

// Paths in path order: component by component, each compared as bytes.
struct PathOrder {
    bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};

// The walk of a run directory. Real directories are walked first, so that a folder which a link
// also names is listed under its own path; links are then followed in path order, and a folder
// reached a second time (through a link, or a link cycle) is not walked again. A link that cannot
// be followed (dangling, or a cycle of file links) is listed as a file.
struct Walk {
    const fs::path& base;
    std::vector<fs::path>& out;
    std::set<FileId> entered;
    std::set<fs::path, PathOrder> links;  // links met and not yet followed, by relative path

    void directory(const fs::path& relative) {
        const fs::path here = relative.empty() ? base : base / relative;
        struct stat st {};
        if (::stat(here.c_str(), &st) == 0 && !entered.insert({st.st_dev, st.st_ino}).second) return;
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(here)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end(), PathOrder{});
        for (const auto& name : names) {
            const fs::path child = relative.empty() ? name : relative / name;
            const fs::path full = base / child;
            struct stat own {};
            if (::lstat(full.c_str(), &own) != 0) {
                if (errno == ENOENT) continue;  // removed while the walk ran
                throw fs::filesystem_error("cannot read directory entry", full, std::error_code(errno, std::generic_category()));
            }
            if (S_ISLNK(own.st_mode)) links.insert(child);
            else if (S_ISDIR(own.st_mode)) directory(child);
            else out.push_back(child);
        }
    }

    void follow_links() {
        // A link found inside a followed folder sorts after the link that led there, so taking
        // the least pending link each time visits them all in path order.
        while (!links.empty()) {
            const fs::path child = *links.begin();
            links.erase(links.begin());
            struct stat target {};
            if (::stat((base / child).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) directory(child);
            else out.push_back(child);
        }
    }
};

// What a log shows. GROMACS writes "Started <integrator>" when the run's steps begin ("Started
// mdrun" for dynamics and reruns, the minimiser's, normal modes' or test particle insertion's own
// name for theirs) and "Finished mdrun" at the end of every one, also after a run cut short by
// -maxh or a signal, which it records before; a run restarted with appending adds its own header
// and start line. So for an mdrun log the part after the last start tells the state; any other log
// shows completion or failure anywhere.
enum class Marker { started, finished, completed, fatal, traceback, error, time_limit, signal, process_id };
constexpr std::pair<Marker, std::string_view> kMarkers[] = {
    {Marker::started, "Started mdrun"},
    {Marker::started, "Started Steepest Descents"},
    {Marker::started, "Started Polak-Ribiere Conjugate Gradients"},
    {Marker::started, "Started Low-Memory BFGS Minimizer"},
    {Marker::started, "Started Normal Mode Analysis"},
    {Marker::started, "Started Test Particle Insertion"},
    {Marker::finished, "Finished mdrun"},
    {Marker::completed, "completed"},       {Marker::fatal, "Fatal error"},
    {Marker::traceback, "Traceback"},       {Marker::error, "ERROR"},
    {Marker::time_limit, "Run time exceeded"}, {Marker::signal, " signal, stopping"},
    {Marker::process_id, "Process ID:"},
};
constexpr std::size_t kOverlap = 64;  // tail kept between reads: longer than any marker and a process id line

// The offset of the last occurrence of `word` in `text`, or npos. memmem skips the long runs of
// numbers that make up most of a log far faster than a byte-by-byte search.
std::size_t last_of(std::string_view text, std::string_view word) {
    std::size_t last = std::string_view::npos;
    for (std::size_t from = 0; from + word.size() <= text.size();) {
        const void* hit = ::memmem(text.data() + from, text.size() - from, word.data(), word.size());
        if (hit == nullptr) break;
        last = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        from = last + 1;
    }
    return last;
}

struct LogMarks {
    std::map<Marker, std::uint64_t> last;  // offset of the last occurrence of each marker
    long process_id = 0;                   // of the last run that wrote its header here
    bool has(Marker m) const { return last.count(m) != 0; }
    bool after(Marker m, Marker from) const { return has(m) && (!has(from) || last.at(m) > last.at(from)); }
};

// Reads the log as a stream, whatever its size, and only when it is a regular file (a FIFO or a
// link to a device among the logs would hold the status for ever); a log whose bytes are not
// UTF-8 shows nothing.
std::optional<LogMarks> read_log_marks(const fs::path& path) {
    if (vorn_common::input_file_problem(path)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    LogMarks marks;
    std::string window, pending;  // the end of the text read so far; an incomplete UTF-8 sequence
    std::uint64_t window_start = 0;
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
        for (const auto& [marker, word] : kMarkers) {
            const std::size_t at = last_of(window, word);
            if (at == std::string::npos) continue;
            if (marker == Marker::process_id) {
                // "Process ID:", blanks, digits; a line cut by the end of what was read so far is
                // taken up again by the next read, which still holds it.
                std::size_t i = at + word.size();
                while (i < window.size() && (window[i] == ' ' || window[i] == '\t')) ++i;
                std::size_t j = i;
                while (j < window.size() && window[j] >= '0' && window[j] <= '9') ++j;
                if (j == window.size()) continue;
                long id = 0;
                if (std::from_chars(window.data() + i, window.data() + j, id).ec != std::errc{}) id = 0;
                marks.process_id = id;
            }
            // Several words mark a start: the last of any of them counts.
            const auto [kept, fresh] = marks.last.emplace(marker, window_start + at);
            if (!fresh) kept->second = std::max<std::uint64_t>(kept->second, window_start + at);
        }
        if (window.size() > kOverlap) {
            window_start += window.size() - kOverlap;
            window.erase(0, window.size() - kOverlap);
        }
    }
    ::close(fd);
    if (!text) return std::nullopt;
    return marks;
}

// Whether the process `pid` of this machine holds the file open.
bool held_by(long pid, const struct stat& file) {
    if (pid <= 0) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] == '.') continue;
        if (::stat((fds + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
            held = true;
            break;
        }
    }
    ::closedir(dir);
    return held;
}

// A run on another machine cannot be seen holding its log; mdrun writes its log at least at every
// checkpoint (by default every 15 minutes), so a log written within this time may still grow.
constexpr std::time_t kQuietSeconds = 20 * 60;

// Whether the process `pid` that wrote the log is known to be gone. Only a log on a local file
// system tells: its writer ran on this machine, where /proc lists every live process (a cluster
// job writing to a shared file system runs under a process id of another machine).
bool writer_gone(long pid, const fs::path& log) {
    if (pid <= 0) return false;
    struct statfs fsinfo {};
    if (::statfs(log.c_str(), &fsinfo) != 0) return false;
    static constexpr unsigned long kShared[] = {
        0x6969UL,      // NFS
        0x517BUL,      // SMB
        0xFF534D42UL,  // CIFS
        0xFE534D42UL,  // SMB2
        0x0BD00BD0UL,  // Lustre
        0x47504653UL,  // GPFS
        0x00C36400UL,  // Ceph
        0x65735546UL,  // FUSE (sshfs and other remote mounts)
        0x5346414FUL,  // AFS
        0x20030528UL,  // OrangeFS
        0x19830326UL,  // BeeGFS
        0x01021997UL,  // 9P
    };
    const auto type = static_cast<unsigned long>(fsinfo.f_type) & 0xFFFFFFFFUL;
    for (const unsigned long shared : kShared)
        if (type == shared) return false;
    struct stat st {};
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::stat(proc.c_str(), &st) == 0) return false;  // alive (or the id reused): the quiet rule decides
    return errno == ENOENT && ::stat("/proc/self", &st) == 0;
}

enum class StageState { none, completed, failed, completed_and_failed, stopped, running, interrupted };

StageState stage_state(const LogMarks& marks, const struct stat& file, const fs::path& log) {
    const bool failed = marks.has(Marker::fatal) || marks.has(Marker::traceback) || marks.has(Marker::error);
    if (!marks.has(Marker::started)) {
        const bool done = marks.has(Marker::finished) || marks.has(Marker::completed);
        if (done || failed || !marks.has(Marker::process_id))
            return done && failed ? StageState::completed_and_failed : done ? StageState::completed : failed ? StageState::failed : StageState::none;
        // mdrun's header and no start yet: the minimisers hold their log lines in a buffer, the
        // start line too, for as long as they run, so whether its writer lives tells.
    }
    const bool ended = marks.after(Marker::finished, Marker::started);
    const bool cut_short = marks.after(Marker::time_limit, Marker::started) || marks.after(Marker::signal, Marker::started);
    if (ended) return failed ? StageState::completed_and_failed : cut_short ? StageState::stopped : StageState::completed;
    if (failed) return StageState::failed;
    if (held_by(marks.process_id, file)) return StageState::running;
    if (writer_gone(marks.process_id, log)) return StageState::interrupted;
    return std::time(nullptr) - file.st_mtime < kQuietSeconds ? StageState::running : StageState::interrupted;
}

// Whether `relative` is a `<name>_prev<.ext>` backup with its `<name><.ext>` beside it.
bool superseded_backup(const fs::path& relative, const std::set<fs::path, PathOrder>& listed) {
    constexpr std::string_view kSuffix = "_prev";
    const std::string stem = relative.stem().native();
    if (stem.size() <= kSuffix.size() || !stem.ends_with(kSuffix)) return false;
    const fs::path current = relative.parent_path() / (stem.substr(0, stem.size() - kSuffix.size()) + relative.extension().native());
    return listed.count(current) != 0;
}

// The stage a log belongs to and its part: mdrun continued with -noappend writes
// `md.part0002.log`, `md.part0003.log`, ... beside the first part's `md.log`.
std::pair<std::string, long> stage_part(const std::string& stem) {
    const std::size_t at = stem.rfind(".part");
    if (at == std::string::npos || at == 0) return {stem, 1};
    const std::string_view digits = std::string_view(stem).substr(at + 5);
    if (digits.size() < 4 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {stem, 1};
    long part = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), part).ec != std::errc{}) return {stem, 1};
    return {stem.substr(0, at), part};
}

}  // namespace

void collect_files(const fs::path& base, const fs::path& directory, std::vector<fs::path>& out) {
    const fs::path start = directory.lexically_relative(base);
    Walk walk{base, out, {}, {}};
    walk.directory(start == "." ? fs::path() : start);
    walk.follow_links();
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
    std::sort(files.begin(), files.end(), PathOrder{});

    // A file reached under several paths (a link beside it, or a linked folder) gives its evidence
    // once, under the path that is no link when there is one, else the first in path order.
    std::map<FileId, std::size_t> evidence_from;
    std::vector<struct stat> stats(files.size());
    std::vector<bool> statted(files.size(), false);
    const auto through_link = [&](const fs::path& relative) {
        fs::path at = run_dir;
        for (const auto& part : relative) {
            at /= part;
            struct stat own {};
            if (::lstat(at.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string role = role_of(files[i]);
        if (role != "log" && role != "checkpoint") continue;
        if (::stat((run_dir / files[i]).c_str(), &stats[i]) != 0) continue;
        statted[i] = true;
        const auto [it, fresh] = evidence_from.emplace(FileId{stats[i].st_dev, stats[i].st_ino}, i);
        if (!fresh && through_link(files[it->second]) && !through_link(files[i])) it->second = i;
    }
    const auto gives_evidence = [&](std::size_t i) {
        if (!statted[i]) return true;
        return evidence_from.at({stats[i].st_dev, stats[i].st_ino}) == i;
    };

    const std::set<fs::path, PathOrder> listed(files.begin(), files.end());
    SimulationStatus out;
    out.run_dir = path_text(run_dir);
    std::optional<std::pair<std::time_t, long>> newest_checkpoint;
    // The state of each stage is that of its last part that shows one; stages are listed in the
    // order their first log comes in the walk.
    struct StageParts {
        std::string name;
        long part = 0;
        StageState state = StageState::none;
    };
    std::vector<StageParts> stages;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path& relative = files[i];
        std::string text = path_text(relative);
        std::replace(text.begin(), text.end(), '\\', '/');
        const std::string role = role_of(relative);
        if (role == "log" && statted[i] && gives_evidence(i)) {
            const std::pair<std::string, long> named = stage_part(path_text(relative.parent_path() / relative.stem()));
            const std::string& stage = named.first;
            const long part = named.second;
            if (const auto marks = read_log_marks(run_dir / relative)) {
                const StageState state = stage_state(*marks, stats[i], run_dir / relative);
                auto it = std::find_if(stages.begin(), stages.end(), [&](const StageParts& s) { return s.name == stage; });
                if (it == stages.end()) it = stages.insert(stages.end(), StageParts{stage, 0, StageState::none});
                if (state != StageState::none && part >= it->part) {
                    it->part = part;
                    it->state = state;
                }
            }
        }
        // The newest checkpoint is the one to restart from; of equal times, the last by name. One
        // whose time cannot be read counts as the oldest. GROMACS keeps the one before the current
        // as `_prev` beside it and writes that copy last, so a backup beside its current one is
        // never taken.
        if (role == "checkpoint" && gives_evidence(i) && !superseded_backup(relative, listed)) {
            const std::pair<std::time_t, long> written =
                statted[i] ? std::pair<std::time_t, long>{stats[i].st_mtim.tv_sec, stats[i].st_mtim.tv_nsec}
                           : std::pair<std::time_t, long>{std::numeric_limits<std::time_t>::min(), 0};
            if (!newest_checkpoint || written >= *newest_checkpoint) {
                newest_checkpoint = written;
                out.last_checkpoint = text;
            }
        }
        out.detected_files.push_back({role, std::move(text), false, true});
    }
    for (const StageParts& stage : stages) {
        // A stage is named as its logs' stems are: the stem within its folder.
        const std::string name = path_text(fs::path(stage.name).filename());
        switch (stage.state) {
            case StageState::completed: out.completed_stages.push_back(name); break;
            case StageState::failed: out.failed_stages.push_back(name); break;
            case StageState::completed_and_failed:
                out.completed_stages.push_back(name);
                out.failed_stages.push_back(name);
                break;
            case StageState::stopped: out.stopped_stages.push_back(name); break;
            case StageState::running: out.running_stages.push_back(name); break;
            case StageState::interrupted: out.interrupted_stages.push_back(name); break;
            case StageState::none: break;
        }
    }
    out.restart_capable = out.last_checkpoint.has_value();
    // The most pressing state names the whole: a failed or interrupted stage needs a person, a
    // running one needs waiting, a stopped one a restart.
    if (!out.failed_stages.empty() || !out.interrupted_stages.empty()) out.status = "error";
    else if (!out.running_stages.empty()) out.status = "running";
    else if (!out.stopped_stages.empty()) out.status = "stopped";
    else out.status = "ok";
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
