// Expansion of quoted #include lines of GROMACS topologies, relative to the including file.
// There is no search path and no preprocessor: other directives are copied through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text_support.hpp"
#include "topology_expansion.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace vorn_common {

namespace {

namespace fs = std::filesystem;

// Reads the whole regular file at `path`, at most `limit` bytes; false with `error` set on
// failure. Devices, pipes and other special files are refused before anything is read from them.
bool read_regular_file(const fs::path& path, std::size_t limit, std::string& out, std::string& error,
                       bool& too_large) {
    too_large = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > limit - out.size()) {
                too_large = true;
                return false;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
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

// What one expansion has used of its limits so far.
struct ExpansionBudget {
    const detail::TopologyExpansionLimits& limits;
    std::size_t files = 0;

    [[noreturn]] void too_large(const fs::path& path) const {
        throw ChargeError("expanded topology exceeds " + std::to_string(limits.max_bytes) + " bytes at '" +
                          path.string() + "'");
    }
};

// Appends the expanded text of the file at `path` to `result`.
void expand_into(const fs::path& path, TopologyOpenPaths& open_paths, std::string& result, ExpansionBudget& budget) {
    if (open_paths.size() >= budget.limits.max_depth) {
        throw ChargeError("topology includes nest deeper than " + std::to_string(budget.limits.max_depth) +
                          " files at '" + path.string() + "'");
    }
    if (budget.files >= budget.limits.max_files) {
        throw ChargeError("topology includes read more than " + std::to_string(budget.limits.max_files) +
                          " files at '" + path.string() + "'");
    }
    ++budget.files;
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) throw ChargeError("failed to resolve topology '" + path.string() + "': " + ec.message());

    const auto [it, inserted] = open_paths.insert(canonical);
    if (!inserted) throw ChargeError("topology include cycle detected at '" + path.string() + "'");
    const OpenPathGuard guard{open_paths, it};

    std::string text;
    std::string error;
    bool too_large = false;
    // The text read can only grow the result (line ends are normalised, never added beyond one).
    const std::size_t room = budget.limits.max_bytes - std::min(result.size(), budget.limits.max_bytes);
    if (!read_regular_file(canonical, room, text, error, too_large)) {
        if (too_large) budget.too_large(path);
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
            expand_into(base / fs::path(std::string(*name)), open_paths, result, budget);
        } else {
            result.append(line);
        }
        result += '\n';
        if (result.size() > budget.limits.max_bytes) budget.too_large(path);
    }
}

}  // namespace

std::string detail::expand_topology(const fs::path& path, TopologyOpenPaths& open_paths,
                                    const detail::TopologyExpansionLimits& limits) {
    std::string result;
    ExpansionBudget budget{limits};
    expand_into(path, open_paths, result, budget);
    return result;
}

std::string read_gromacs_topology_with_local_includes(const fs::path& path, TopologyOpenPaths& open_paths) {
    return detail::expand_topology(path, open_paths, detail::TopologyExpansionLimits{});
}

GromacsMoleculeTopology read_gromacs_molecule_topology(const fs::path& path, std::string_view molecule_name) {
    TopologyOpenPaths open_paths;
    const std::string text = read_gromacs_topology_with_local_includes(path, open_paths);
    return parse_gromacs_molecule_topology(text, molecule_name);
}

}  // namespace vorn_common
