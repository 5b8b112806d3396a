#include "vorn_qm/engines.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vorn_qm::engines {

namespace {

// A temporary directory removed with everything in it when dropped.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-qm-probe-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDirectory() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

std::optional<ProcessResult> run_captured(const std::vector<std::string>& argv, std::optional<std::string> working_directory) {
    std::optional<TempDirectory> scratch;
    if (!working_directory) {
        scratch.emplace();
        if (!scratch->path().empty()) working_directory = scratch->path();
    }
    std::vector<std::string> args = argv;
    // The child changes directory before the program is looked up: keep a relative path meaning
    // what it means here.
    if (!args.empty() && !args[0].empty() && args[0].front() != '/') {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(args[0], ec);
        if (!ec) args[0] = absolute.string();
    }
    try {
        ChildProcess child(args, {working_directory, {}, {}});
        return child.communicate();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace vorn_qm::engines
