// Expansion of quoted #include lines of GROMACS topologies, relative to the including file.
// There is no search path and no preprocessor: other directives are copied through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text_support.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace vorn_common {

namespace {

namespace fs = std::filesystem;

// Reads the whole file; false with `error` set to the system's text on failure.
bool read_whole_file(const fs::path& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The include name of a "#include "name"" line (comment already cut), if it is one to follow.
std::optional<std::string_view> quoted_include(std::string_view content) {
    constexpr std::string_view kDirective = "#include";
    if (content.substr(0, kDirective.size()) != kDirective) return std::nullopt;
    const std::string_view rest = detail::trim(content.substr(kDirective.size()));
    if (rest.size() < 2 || rest.front() != '"') return std::nullopt;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(1, close - 1);
}

// Removes the path from the open set when the expansion of its file ends, on every path out.
struct OpenPathGuard {
    TopologyOpenPaths& set;
    TopologyOpenPaths::iterator it;
    ~OpenPathGuard() { set.erase(it); }
};

// Appends the expanded text of the file at `path` to `result`.
void expand_into(const fs::path& path, TopologyOpenPaths& open_paths, std::string& result) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) throw ChargeError("failed to resolve topology '" + path.string() + "': " + ec.message());

    const auto [it, inserted] = open_paths.insert(canonical);
    if (!inserted) throw ChargeError("topology include cycle detected at '" + path.string() + "'");
    const OpenPathGuard guard{open_paths, it};

    std::string text;
    std::string error;
    if (!read_whole_file(canonical, text, error)) {
        throw ChargeError("failed to read topology '" + canonical.string() + "': " + error);
    }
    if (!quor_core::valid_utf8(text)) {
        throw ChargeError("failed to read topology '" + canonical.string() +
                          "': stream did not contain valid UTF-8");
    }

    fs::path base = canonical.parent_path();
    if (base.empty()) base = ".";

    result.reserve(result.size() + text.size() + 64);
    detail::LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line)) {
        if (const auto name = quoted_include(detail::strip_comment(line))) {
            expand_into(base / fs::path(std::string(*name)), open_paths, result);
            result += '\n';
            continue;
        }
        result.append(line);
        result += '\n';
    }
}

}  // namespace

std::string read_gromacs_topology_with_local_includes(const fs::path& path, TopologyOpenPaths& open_paths) {
    std::string result;
    expand_into(path, open_paths, result);
    return result;
}

GromacsMoleculeTopology read_gromacs_molecule_topology(const fs::path& path, std::string_view molecule_name) {
    TopologyOpenPaths open_paths;
    const std::string text = read_gromacs_topology_with_local_includes(path, open_paths);
    return parse_gromacs_molecule_topology(text, molecule_name);
}

}  // namespace vorn_common
