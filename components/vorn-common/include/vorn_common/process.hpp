#pragma once
// Running outside programs: the search-path lookup, and child processes started from an argument
// vector (argv[0] is the program path; no shell, no search), waited for while the caller's
// cancellation check (quor_core/cancel.hpp) is polled. A stop the check asks for ends the child
// (see `stop_child`) and reaches the caller as quor_core::Cancelled. There is no wall-clock limit
// on a child: the only timed waits are the grace periods of `stop_child`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorn_common::process {

// What an empty entry of PATH stands for in a search.
enum class EmptyPathEntry {
    working_directory,  // the bare name, relative to the working directory (the platform's rule)
    skipped,
};

// The first candidate `directory / name` over the directories of PATH in order and, in each, the
// `names` in order, that is a regular file (symbolic links followed; no execute-permission test)
// and that `accept` takes (no `accept`: every such file). A name that is an absolute path replaces
// the directory. Absent when PATH is unset or nothing qualifies. PATH is read as raw bytes.
std::optional<std::filesystem::path> search_path(std::initializer_list<std::string_view> names, EmptyPathEntry empty,
                                                 const std::function<bool(const std::filesystem::path&)>& accept = {});

// The first regular file called `name` in the directories of PATH (symbolic links followed, no
// execute-permission test); an empty PATH entry stands for the working directory. The path as
// text, bytes that are not valid UTF-8 replaced by U+FFFD. Absent when PATH is unset or nothing
// qualifies.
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

// A beat that the waits for a child process give while the child runs, on the waiting thread, at
// most once per `period` (the first after one period): a caller that reports that the work goes on
// installs one for as long as it waits. The callback gets the time since the guard was made; it
// may throw (a stop), which ends the wait as a stop of the cancellation check does.
class WaitHeartbeat {
public:
    WaitHeartbeat(std::chrono::milliseconds period, std::function<void(std::chrono::milliseconds)> beat);
    ~WaitHeartbeat();
    WaitHeartbeat(const WaitHeartbeat&) = delete;
    WaitHeartbeat& operator=(const WaitHeartbeat&) = delete;
    // Gives the beat of the guard installed on this thread when its period has passed.
    static void tick();

private:
    std::chrono::milliseconds period_;
    std::function<void(std::chrono::milliseconds)> beat_;
    std::chrono::steady_clock::time_point start_, next_;
    WaitHeartbeat* outer_ = nullptr;
};

// Waits for a child process to end, polling the cancellation check a few times a second
// meanwhile. When the check asks to stop, the child is stopped as `stop_child` does and
// quor_core::Cancelled is thrown. Returns the exit code, or 128 + the signal number; -1 when the
// process cannot be waited for.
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

// One child process with its standard input fed from `stdin_text` (empty: nothing) and its
// standard output and error captured through pipes. The process is always waited for, also when
// the object is dropped early.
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

// Runs a program that shares this process's standard input, output and error, in
// `working_directory` when one is given and with `environment` ("NAME=value" entries; empty: the
// inherited one), and waits for it as `wait_child` does. This process's buffered output is flushed
// first, so that the two stay in order. The exit code, or 128 + the signal number. A program that
// cannot be started throws std::system_error whose text begins with argv[0].
int run_inheriting(const std::vector<std::string>& argv, const std::optional<std::string>& working_directory,
                   const std::vector<std::string>& environment);

}  // namespace vorn_common::process
