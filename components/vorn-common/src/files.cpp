#include "vorn_common/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn_common {

namespace fs = std::filesystem;

namespace {

std::string errno_message(const fs::path& path, int error) { return path.string() + ": " + std::strerror(error); }

[[noreturn]] void throw_errno(const fs::path& path, int error) {
    throw FileError(path.string(), errno_message(path, error), std::strerror(error));
}

std::string not_regular(const fs::path& path) { return path.string() + " is not a regular file"; }

std::string over_budget(const fs::path& path, std::uint64_t budget) {
    return path.string() + " is larger than the budget of " + std::to_string(budget) + " bytes";
}

// Closes a descriptor on every path.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The normalised absolute form of a path, links resolved as far as the path exists.
fs::path normalised(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) out = fs::absolute(path, ec).lexically_normal();
    return out;
}

}  // namespace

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
    if (static_cast<std::uint64_t>(st.st_size) > budget) throw FileError(path.string(), over_budget(path, budget));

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
        if (out.size() + static_cast<std::size_t>(n) > budget) throw FileError(path.string(), over_budget(path, budget));
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return normalised(a) == normalised(b);
}

std::optional<std::string> output_overwriting_input(std::span<const NamedFile> outputs,
                                                    std::span<const NamedFile> inputs) {
    for (const NamedFile& output : outputs) {
        if (output.path.empty()) continue;
        for (const NamedFile& input : inputs) {
            if (input.path.empty() || !same_file(output.path, input.path)) continue;
            return "output `" + output.field + "` names the same file as input `" + input.field + "` (" +
                   output.path.string() + "); an output may not overwrite an input";
        }
    }
    return std::nullopt;
}

std::optional<std::string> output_location_problem(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path.string() + " is a directory";
        if (::access(path.c_str(), W_OK) != 0) return errno_message(path, errno);
        return std::nullopt;
    }
    // The nearest existing ancestor: folders below it are made when the output is written.
    fs::path folder = fs::absolute(path).lexically_normal().parent_path();
    while (::stat(folder.c_str(), &st) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || !folder.has_relative_path()) return errno_message(folder, errno);
        folder = folder.parent_path();
    }
    if (!S_ISDIR(st.st_mode)) return path.string() + ": " + folder.string() + " is not a directory";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return path.string() + ": " + folder.string() + " is not writable";
    return std::nullopt;
}

std::optional<FileProblem> request_files_problem(std::span<const NamedFile> inputs, std::span<const NamedFile> outputs) {
    for (const NamedFile& input : inputs)
        if (!input.path.empty())
            if (auto problem = input_file_problem(input.path)) return FileProblem{FileProblem::Kind::Input, input.field, std::move(*problem)};
    for (const NamedFile& output : outputs)
        if (auto problem = output_overwriting_input(std::span(&output, 1), inputs))
            return FileProblem{FileProblem::Kind::OutputNamesInput, output.field, std::move(*problem)};
    for (const NamedFile& output : outputs)
        if (!output.path.empty())
            if (auto problem = output_location_problem(output.path))
                return FileProblem{FileProblem::Kind::OutputLocation, output.field, std::move(*problem)};
    return std::nullopt;
}

void write_output_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) throw FileError(path.string(), path.string() + ": " + ec.message(), ec.message());
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) throw_errno(path, errno);
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(file.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(file.fd) != 0) {
        file.fd = -1;
        throw_errno(path, errno);
    }
    file.fd = -1;
}

void add_existing_input(std::vector<NamedFile>& files, std::string field, const std::optional<std::string>& path) {
    std::error_code ec;
    if (path && !path->empty() && std::filesystem::exists(std::filesystem::symlink_status(*path, ec)))
        files.push_back({std::move(field), *path});
}

}  // namespace vorn_common
