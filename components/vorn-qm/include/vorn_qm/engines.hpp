#pragma once
// Finding and probing the outside QM programs: the search-path lookup, the child-process helper
// that runs a program with an argument vector (no shell), and one probe per engine.

#include "vorn_qm/records.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn_qm::engines {

// The first regular file called `name` in the directories of PATH (symbolic links followed, no
// execute-permission test); an empty PATH entry stands for the working directory. Absent when
// PATH is unset or nothing qualifies.
std::optional<std::string> find_executable(const std::string& name);

// What a finished child process left behind.
struct ProcessResult {
    int exit_status = -1;  // the exit code, or 128 + the signal number
    std::string stdout_text;
    std::string stderr_text;
};

// Ends a child process whose caller was asked to stop: SIGINT first (what Ctrl-C at a terminal
// would have sent it), SIGTERM when it is still running after a grace period, SIGKILL after
// another; then reaps it.
void stop_child(pid_t pid) noexcept;

// Waits for a child process to end, polling the cancellation check (quor_core/cancel.hpp) a few
// times a second meanwhile. When the check asks to stop, the child is stopped as `stop_child` does
// and quor_core::Cancelled is thrown. Returns the exit code, or 128 + the signal number; -1 when
// the process cannot be waited for.
int wait_child(pid_t pid);

// What a cancelled run added to its work folder goes again: entries found in the folder when the
// guard is made are left alone; a folder that did not exist yet goes with everything in it, and so
// do the missing parents that were made for it.
class CancelledRunCleanup {
public:
    explicit CancelledRunCleanup(const std::filesystem::path& folder);
    // Removes what was added since the guard was made. Errors are ignored.
    void remove_added() const noexcept;

private:
    std::filesystem::path folder_;
    std::filesystem::path first_missing_;  // the top-most folder that did not exist; empty if none
    std::set<std::filesystem::path> present_;
};

// One child process: started from an argument vector (argv[0] is the program path, no shell,
// no search), standard input fed from `stdin_text` (empty: nothing), standard output and error
// captured through pipes. The process is always waited for, also when the object is dropped early.
// While it runs the caller's cancellation check is polled; a stop it asks for ends the child
// (see `stop_child`) and reaches the caller as quor_core::Cancelled.
class ChildProcess {
public:
    struct Options {
        std::optional<std::string> working_directory;
        std::string stdin_text;
        // The whole environment of the child as "NAME=value" entries; empty: the inherited one.
        std::vector<std::string> environment;
    };

    // Throws std::system_error when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Feeds standard input, collects both outputs until they close, and waits for the exit.
    ProcessResult communicate();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string input_;
    bool waited_ = false;
    int wait_for_exit();
};

// Runs the program and captures its output; absent when it cannot be started. Runs in a fresh
// temporary working directory unless one is given, so that programs which drop files into their
// working directory leave nothing behind.
std::optional<ProcessResult> run_captured(const std::vector<std::string>& argv,
                                          std::optional<std::string> working_directory = std::nullopt);

// The version line a program prints for `args`: the first non-blank line that mentions
// "version" (any case), else the first line with a letter or digit.
std::optional<std::string> command_version(const std::string& program, const std::vector<std::string>& args);
// The same choice made on captured text.
std::optional<std::string> pick_version_line(const std::string& stdout_text, const std::string& stderr_text);

namespace psi4 {
EngineProbe probe();
}
namespace orca {
EngineProbe probe();
}
namespace multiwfn {
EngineProbe probe();
}
namespace xtb {
EngineProbe probe();
}

// psi4, orca, multiwfn, xtb.
std::vector<EngineProbe> probe_all();

// The task kinds the adapter of an engine runs, as the capabilities document reports them (the
// workflow engine runs resp2_workflow; gaussian and xtb have no adapter yet); none for a name
// that is no engine.
std::optional<std::vector<std::string>> adapter_tasks(std::string_view engine);

// An environment variable's value when it is set and valid text.
std::optional<std::string> env_text(const char* name);
bool env_present(const char* name);
// `dir` joined with `name`, as text.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace vorn_qm::engines
