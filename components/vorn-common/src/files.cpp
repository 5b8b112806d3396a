#include "vorn_common/files.hpp"

#include "vorn_common/text_util.hpp"
#include "quor_core/text_scan.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <variant>

namespace vorn_common {

namespace fs = std::filesystem;

namespace {

std::string errno_message(const fs::path& path, int error) { return shown_path(path) + ": " + std::strerror(error); }

[[noreturn]] void throw_errno(const fs::path& path, int error) {
    throw FileError(path.string(), errno_message(path, error), std::strerror(error));
}

std::string not_regular(const fs::path& path) { return shown_path(path) + " is not a regular file"; }

std::string files_over_budget(const fs::path& path, std::uint64_t budget) {
    return shown_path(path) + " is larger than the budget of " + std::to_string(budget) + " bytes";
}

// Closes a descriptor on every path.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The most links followed from one output path, as the system's own limit for one lookup.
constexpr int kMaxLinkHops = 40;

// Whether a part of `path` is longer than any folder holds: such a file can never be made, even
// where the folders above it are still to be made (so the system has not yet said so).
bool name_too_long(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part.native().size() > NAME_MAX; });
}

}  // namespace

std::string shown_path(const fs::path& path) { return text::escaped_utf8(path.native()); }

std::string staged_write_message(std::string message, const fs::path& scratch, const fs::path& target) {
    const std::string shown = shown_path(target);
    const std::string staged = scratch.empty() ? std::string() : shown_path(scratch);
    if (!staged.empty() && staged != shown)
        for (std::size_t at = message.find(staged); at != std::string::npos; at = message.find(staged, at + shown.size()))
            message.replace(at, staged.size(), shown);
    if (message.find(shown) == std::string::npos) message = shown + ": " + message;
    return message;
}

namespace {

// Whether `folder` lies on /proc, whose links name a process's open files by texts that are no
// path ("pipe:[123]"), or name a file that a new file put at that name would cut off from the
// process that writes to it.
bool on_process_file_system(const fs::path& folder) {
    struct statfs fs_info {};
    return ::statfs(folder.c_str(), &fs_info) == 0 && fs_info.f_type == PROC_SUPER_MAGIC;
}

// What writing to a path meets on its way, as the kernel will take the path once the missing
// folders on it are made.
struct OutputWalk {
    fs::path file;  // the file reached, absolute and free of links
    // Folders on the way that are not there yet, in the order met (one followed by ".." too),
    // and the existing folders they, or the file, are to be made in.
    std::vector<fs::path> missing_folders;
    std::vector<fs::path> receiving_folders;
    std::optional<fs::path> not_directory;  // the first thing on the way that is no folder
    std::optional<std::pair<fs::path, int>> fault;  // a part the system refused to look at, and why
    bool through_process_link = false;  // an open-file link of /proc on the way
    // The walk ends in a folder name ("", "." or ".."): the text that ends so, and the link it
    // comes from (empty for the path itself).
    std::optional<std::string> folder_ending;
    fs::path ending_link;
};

OutputWalk walk_output(const fs::path& path) {
    // The parts still to walk, the next one last, each with the link whose text it comes from
    // (0 for the path itself); `done` is the path walked so far, free of links. A part that is
    // missing is a folder still to be made (or the file itself): ".." after it comes back to
    // `done` as it will once the folder exists, and a link's ".." leads out of the folder the
    // link names, as the kernel takes them.
    OutputWalk walk;
    std::error_code ec;
    const fs::path start = fs::absolute(path, ec);
    if (ec) {
        walk.file = path.lexically_normal();
        return walk;
    }
    std::vector<fs::path> links = {fs::path()};
    std::vector<std::string> texts = {path.native()};
    struct Part {
        fs::path name;
        std::size_t from;
    };
    std::vector<Part> parts;
    const auto push_parts = [&parts](const fs::path& p, std::size_t from) {
        const std::size_t at = parts.size();
        for (const fs::path& part : p.relative_path()) parts.push_back({part, from});
        std::reverse(parts.begin() + static_cast<std::ptrdiff_t>(at), parts.end());
    };
    push_parts(start, 0);
    fs::path done = start.root_path();
    bool done_there = true;
    std::size_t ending = 0;
    bool folder_name = start.relative_path().empty();
    int hops = 0;
    while (!parts.empty()) {
        Part part = std::move(parts.back());
        parts.pop_back();
        ending = part.from;
        folder_name = part.name.empty() || part.name == "." || part.name == "..";
        if (part.name.empty() || part.name == ".") continue;
        struct stat st {};
        if (part.name == "..") {
            done = done.parent_path();
            done_there = ::lstat(done.c_str(), &st) == 0;
            continue;
        }
        fs::path next = done / part.name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR && !walk.fault) walk.fault = {next, errno};
            if (done_there) walk.receiving_folders.push_back(done);
            if (!parts.empty()) walk.missing_folders.push_back(next);
            done = std::move(next);
            done_there = false;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = hops < kMaxLinkHops ? ::readlink(next.c_str(), target, sizeof target) : -1;
            if (n < 0) {
                if (!walk.fault) walk.fault = {path, hops < kMaxLinkHops ? errno : ELOOP};
                done = std::move(next);
                break;
            }
            ++hops;
            if (on_process_file_system(done)) {
                struct stat reached {};
                if (::stat(next.c_str(), &reached) != 0 || !S_ISDIR(reached.st_mode)) walk.through_process_link = true;
            }
            const fs::path link(std::string(target, static_cast<std::size_t>(n)));
            if (link.is_absolute()) {
                done = link.root_path();
                done_there = true;
            }
            links.push_back(next);
            texts.push_back(link.native());
            push_parts(link, links.size() - 1);
            ending = links.size() - 1;
            folder_name = link.relative_path().empty();
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !parts.empty() && !walk.not_directory) walk.not_directory = next;
        done = std::move(next);
        done_there = true;
    }
    walk.file = std::move(done);
    if (done_there && walk.file.has_parent_path()) walk.receiving_folders.push_back(walk.file.parent_path());
    if (folder_name) {
        walk.folder_ending = texts[ending];
        walk.ending_link = links[ending];
    }
    return walk;
}

}  // namespace

fs::path output_target(const fs::path& path) { return walk_output(path).file; }

std::optional<std::string> input_file_problem(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_message(path, errno);
    if (S_ISDIR(st.st_mode)) return errno_message(path, EISDIR);
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    if (::access(path.c_str(), R_OK) != 0) return errno_message(path, errno);
    return std::nullopt;
}

std::string read_input_file(const fs::path& path, std::uint64_t budget) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path, errno);
    if (S_ISDIR(st.st_mode)) throw_errno(path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw FileError(path.string(), not_regular(path));
    // Non-blocking, so that a FIFO put in the file's place since the check cannot hold the open.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw_errno(path, errno);
    if (::fstat(file.fd, &st) != 0) throw_errno(path, errno);
    if (!S_ISREG(st.st_mode)) throw FileError(path.string(), not_regular(path));
    if (static_cast<std::uint64_t>(st.st_size) > budget) throw FileError(path.string(), files_over_budget(path, budget));

    // The size is a hint only (a file may grow while it is read, and some report none): the
    // budget holds for what is actually read.
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path, errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > budget) throw FileError(path.string(), files_over_budget(path, budget));
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

// What `same_file` compares, taken once per path: the identity of the file that writing to the
// path reaches where that file exists (so that hard links count), the file's path otherwise.
using FileKey = std::variant<std::pair<dev_t, ino_t>, fs::path>;

FileKey file_key(const fs::path& path) {
    fs::path target = output_target(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) return std::pair(st.st_dev, st.st_ino);
    return target;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) { return file_key(a) == file_key(b); }

std::optional<std::string> output_overwriting_input(std::span<const NamedFile> outputs,
                                                    std::span<const NamedFile> inputs) {
    for (const NamedFile& output : outputs) {
        if (output.path.empty()) continue;
        for (const NamedFile& input : inputs) {
            if (input.path.empty() || !same_file(output.path, input.path)) continue;
            return "output `" + output.field + "` names the same file as input `" + input.field + "` (" +
                   shown_path(output.path) + "); an output may not overwrite an input";
        }
    }
    return std::nullopt;
}

namespace {

// The first output (by position) naming the same file as an earlier one, under its own field.
// Each path is looked at once, so that a run with thousands of derived files is checked quickly.
std::optional<FileProblem> output_naming_output_problem(std::span<const NamedFile> outputs) {
    std::map<FileKey, std::size_t> seen;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& later = outputs[i];
        if (later.path.empty()) continue;
        const auto [at, fresh] = seen.emplace(file_key(later.path), i);
        if (fresh) continue;
        const NamedFile& earlier = outputs[at->second];
        return FileProblem{FileProblem::Kind::OutputNamesOutput, later.field,
                           "output `" + later.field + "` names the same file as output `" + earlier.field + "` (" +
                               shown_path(later.path) + "); every output must be a file of its own"};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> output_naming_output(std::span<const NamedFile> outputs) {
    if (auto problem = output_naming_output_problem(outputs)) return std::move(problem->message);
    return std::nullopt;
}

std::optional<std::string> directory_problem(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return shown_path(path) + " is not a directory";
    }
    if (errno != ENOTDIR) return std::nullopt;
    // Below something that is not a folder: name the nearest part that is there.
    fs::path folder = fs::absolute(path).lexically_normal().parent_path();
    while (::stat(folder.c_str(), &st) != 0 && folder.has_relative_path()) folder = folder.parent_path();
    return shown_path(path) + ": " + shown_path(folder) + " is not a directory";
}

namespace {

const char* const kNotAFolder = "; an output names a file, not a folder";

// Why `path`, walked as `walk`, names a folder: it ends in "/", or the walk ends in a folder name
// (the path's own last part, or a link's text).
std::optional<std::string> folder_name_problem(const fs::path& path, const OutputWalk& walk) {
    if (!path.native().empty() && path.native().back() == '/') return shown_path(path) + " ends in \"/\"" + kNotAFolder;
    if (!walk.folder_ending) return std::nullopt;
    if (walk.ending_link.empty()) {
        // The path's own last part is "." or "..".
        std::string last = path.has_parent_path() ? "/" : "";
        last += path.filename().native();
        return shown_path(path) + " ends in \"" + last + "\"" + kNotAFolder;
    }
    return shown_path(path) + ": the link " + shown_path(walk.ending_link) + " names a folder (\"" +
           text::escaped_utf8(*walk.folder_ending) + "\")" + kNotAFolder;
}

}  // namespace

std::optional<std::string> output_name_problem(const fs::path& path) { return folder_name_problem(path, walk_output(path)); }

bool reaches_open_file(const fs::path& path) { return walk_output(path).through_process_link; }

std::optional<std::string> output_location_problem(const fs::path& path) {
    // The file writing reaches (where a link points, for a link), and the existing folders that
    // take a new entry: an output is staged beside the file it replaces, so its folder must take
    // a new file even where the file is there already; folders missing on the way are made when
    // the output is written.
    const OutputWalk walk = walk_output(path);
    // A path naming a folder would be written as a file of another name, or as none.
    if (auto problem = folder_name_problem(path, walk)) return problem;
    if (name_too_long(path)) return errno_message(path, ENAMETOOLONG);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ELOOP || errno == ENAMETOOLONG)) return errno_message(path, errno);
    // A process's open file (/dev/stdout, /proc/self/fd/1) is written in place by no output.
    if (walk.through_process_link) return not_regular(path);
    if (walk.fault) return errno_message(walk.fault->first, walk.fault->second);
    if (walk.not_directory) return shown_path(path) + ": " + shown_path(*walk.not_directory) + " is not a directory";
    const fs::path& file = walk.file;
    if (name_too_long(file)) return errno_message(path, ENAMETOOLONG);
    if (::stat(file.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return shown_path(path) + " is a directory";
        // A device, a FIFO or a socket is never written into nor replaced.
        if (!S_ISREG(st.st_mode)) return not_regular(path);
        if (::access(file.c_str(), W_OK) != 0) return errno_message(path, errno);
    }
    for (const fs::path& folder : walk.receiving_folders) {
        if (::stat(folder.c_str(), &st) != 0) return errno_message(folder, errno);
        if (!S_ISDIR(st.st_mode)) return shown_path(path) + ": " + shown_path(folder) + " is not a directory";
        if (::access(folder.c_str(), W_OK | X_OK) != 0) return shown_path(path) + ": " + shown_path(folder) + " is not writable";
    }
    return std::nullopt;
}

void make_output_folders(const fs::path& path) {
    const OutputWalk walk = walk_output(path);
    std::vector<fs::path> folders = walk.missing_folders;
    if (walk.file.has_parent_path()) folders.push_back(walk.file.parent_path());
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw FileError(path.string(), shown_path(path) + ": " + ec.message(), ec.message());
    }
}

void make_output_folder(const fs::path& folder) {
    make_output_folders(folder);
    std::error_code ec;
    fs::create_directories(output_target(folder), ec);
    if (ec) throw FileError(folder.string(), shown_path(folder) + ": " + ec.message(), ec.message());
}

std::optional<FileProblem> request_files_problem(std::span<const NamedFile> inputs, std::span<const NamedFile> outputs) {
    for (const NamedFile& input : inputs)
        if (!input.path.empty())
            if (auto problem = input_file_problem(input.path)) return FileProblem{FileProblem::Kind::Input, input.field, std::move(*problem)};
    for (const NamedFile& output : outputs)
        if (auto problem = output_overwriting_input(std::span(&output, 1), inputs))
            return FileProblem{FileProblem::Kind::OutputNamesInput, output.field, std::move(*problem)};
    if (auto problem = output_naming_output_problem(outputs)) return problem;
    for (const NamedFile& output : outputs)
        if (!output.path.empty())
            if (auto problem = output_location_problem(output.path))
                return FileProblem{FileProblem::Kind::OutputLocation, output.field, std::move(*problem)};
    return std::nullopt;
}

namespace {

// Writes all of `content` to the open descriptor, naming `path` on failure.
void write_all(int fd, const fs::path& path, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Closes the descriptor, naming `path` when closing reports a failure (a write the system had
// deferred).
void close_checked(Descriptor& file, const fs::path& path) {
    if (::close(std::exchange(file.fd, -1)) != 0) throw_errno(path, errno);
}

// A scratch file and its open descriptor.
struct Scratch {
    fs::path path;
    Descriptor file;
};

// The file a staged write to `target` replaces: the target itself, or the file it links to.
// Whatever the output rule refuses is refused here too, naming the target: a rename onto such a
// name would fail after other outputs are in place.
fs::path staged_file(const fs::path& target) {
    if (auto problem = output_location_problem(target)) throw FileError(target.string(), *problem);
    return output_target(target);
}

// A new, empty scratch file beside `file` (the file `target` reaches), open for writing; missing
// parent folders are made. Failures name the target.
Scratch create_scratch(const fs::path& target, const fs::path& file) {
    make_output_folders(target);
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // O_EXCL: a scratch name is never one that exists, so no user file can be replaced by it.
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string suffix = ".";
        suffix += std::to_string(::getpid());
        suffix += '-';
        suffix += std::to_string(++counter);
        suffix += ".partial";
        // A target whose name is near the longest a folder holds keeps only the start of it.
        std::string name(1, '.');
        name += file.filename().string();
        if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
        name += suffix;
        fs::path scratch = folder / name;
        const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return Scratch{std::move(scratch), Descriptor{fd}};
        if (errno != EEXIST) throw_errno(target, errno);
    }
    throw FileError(target.string(), shown_path(target) + ": no free scratch name beside it");
}

}  // namespace

Utf8FileName::Utf8FileName(const fs::path& file) : path_(file) {
    if (quor_core::valid_utf8(file.native())) return;
    fd_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw_errno(file, errno);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

Utf8FileName::~Utf8FileName() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
thread_local OutputRunScope* open_scope = nullptr;
}

OutputRunScope::OutputRunScope() : previous_(open_scope) { open_scope = this; }

OutputRunScope::~OutputRunScope() { open_scope = previous_; }

void OutputRunScope::commit() { staged_.commit(); }

OutputRunScope::Pause::Pause() : paused_(open_scope) { open_scope = nullptr; }

OutputRunScope::Pause::~Pause() { open_scope = paused_; }

StagedOutputs* scoped_outputs() noexcept { return open_scope ? &open_scope->staged_ : nullptr; }

void write_output_file(const fs::path& path, std::string_view content) {
    if (StagedOutputs* run = scoped_outputs()) return run->write(path, content);
    StagedOutputs output;
    output.write(path, content);
    output.commit();
}

StagedOutputs::~StagedOutputs() {
    std::error_code ec;
    for (const Entry& entry : entries_) fs::remove(entry.scratch, ec);
}

fs::path StagedOutputs::stage(const fs::path& target) {
    const fs::path file = staged_file(target);
    Scratch scratch = create_scratch(target, file);
    entries_.push_back({scratch.path, target, file});
    return scratch.path;
}

void StagedOutputs::write(const fs::path& target, std::string_view content) {
    const fs::path file = staged_file(target);
    Scratch scratch = create_scratch(target, file);
    entries_.push_back({scratch.path, target, file});
    write_all(scratch.file.fd, target, content);
    close_checked(scratch.file, target);
}

fs::path StagedOutputs::retarget(const fs::path& scratch, const fs::path& written, const fs::path& target) {
    std::error_code ec;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->scratch != scratch) continue;
        if (scratch != written) fs::remove(scratch, ec);
        entries_.erase(it);
        break;
    }
    fs::path moved;
    try {
        moved = stage(target);
    } catch (...) {
        fs::remove(written, ec);
        throw;
    }
    if (::rename(written.c_str(), moved.c_str()) != 0) {
        const int error = errno;
        fs::remove(written, ec);
        throw_errno(target, error);
    }
    return moved;
}

std::string StagedOutputs::named(std::string message) const {
    for (const Entry& e : entries_) {
        const std::string scratch = shown_path(e.scratch), target = shown_path(e.target);
        for (std::size_t at = message.find(scratch); at != std::string::npos; at = message.find(scratch, at + target.size()))
            message.replace(at, scratch.size(), target);
    }
    return message;
}

void StagedOutputs::commit() {
    // Every target is looked at again before the first is replaced: something other than a
    // regular file put there since it was staged (a link too) stops the commit with nothing moved.
    for (const Entry& entry : entries_) {
        struct stat st {};
        if (::lstat(entry.resolved.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) throw FileError(entry.target.string(), shown_path(entry.target) + " is a directory");
        if (!S_ISREG(st.st_mode)) throw FileError(entry.target.string(), not_regular(entry.target));
    }
    for (const Entry& entry : entries_) {
        // A scratch file keeps the creation mode; the target's own mode is kept where it exists.
        struct stat st {};
        if (::stat(entry.resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(entry.scratch.c_str(), st.st_mode & 07777);
        if (::rename(entry.scratch.c_str(), entry.resolved.c_str()) != 0) throw_errno(entry.target, errno);
    }
    entries_.clear();
}

void add_existing_input(std::vector<NamedFile>& files, std::string field, const std::optional<std::string>& path) {
    std::error_code ec;
    if (path && !path->empty() && std::filesystem::exists(std::filesystem::symlink_status(*path, ec)))
        files.push_back({std::move(field), *path});
}

}  // namespace vorn_common
