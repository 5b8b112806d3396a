// The search-path lookup and the child processes: which file a search takes (directories in order,
// names in order within one, what an empty PATH entry means, what a caller's test turns down), the
// GROMACS library found beside the first fitting program on PATH, a child that shares this
// process's streams, and a stop asked for while a child runs.

#include "vorn_common/gromacs_topology.hpp"
#include "vorn_common/process.hpp"

#include "quor_core/cancel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common_fixtures.hpp"

namespace process_runner_test {

namespace fs = std::filesystem;
using common_fixtures::TempDir;
using namespace vorn_common::process;

namespace {

// Environment variables and the working directory set for the lifetime of the object.
class ScopedEnvironment {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    void enter(const fs::path& dir) {
        if (!cwd_) cwd_ = fs::current_path();
        fs::current_path(dir);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        if (cwd_) fs::current_path(*cwd_);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::optional<fs::path> cwd_;
};

fs::path program(const TempDir& dir, const std::string& name) {
    const fs::path p = dir.file(name, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

}  // namespace

TEST(SearchPath, TakesTheFirstRegularFileInPathOrder) {
    TempDir dir;
    fs::create_directories(dir / "a/xtb");  // a folder of that name is no program
    fs::create_directories(dir / "b");
    fs::create_symlink(dir / "missing", dir / "b/xtb");
    const fs::path real = program(dir, "c/xtb");
    program(dir, "d/xtb");
    fs::create_directories(dir / "e");
    fs::create_symlink(real, dir / "e/psi4");
    ScopedEnvironment env;
    const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                             (dir / "d").string() + ":" + (dir / "e").string();
    env.set("PATH", path);
    EXPECT_EQ(find_executable("xtb"), real.string());  // past a folder and a dangling link
    EXPECT_EQ(find_executable("psi4"), (dir / "e/psi4").string());  // the link itself, not its target
    EXPECT_EQ(find_executable("orca"), std::nullopt);
    EXPECT_EQ(find_executable(real.string()), real.string());  // an absolute name replaces the folder
    env.set("PATH", std::nullopt);
    EXPECT_EQ(find_executable("xtb"), std::nullopt);
}

TEST(SearchPath, EmptyEntryIsTheWorkingDirectoryOrSkipped) {
    TempDir dir;
    program(dir, "here/tool");
    ScopedEnvironment env;
    env.enter(dir / "here");
    for (const std::string path : {":/nonexistent", "/nonexistent:", "/nonexistent::/nonexistent", ""}) {
        env.set("PATH", path);
        EXPECT_EQ(find_executable("tool"), "tool") << path;
        EXPECT_EQ(search_path({"tool"}, EmptyPathEntry::skipped), std::nullopt) << path;
        EXPECT_EQ(search_path({"tool"}, EmptyPathEntry::working_directory), fs::path("tool")) << path;
    }
}

TEST(SearchPath, NamesInOrderWithinAFolderAndTurnedDownCandidatesPassed) {
    TempDir dir;
    program(dir, "a/gmx_mpi");
    program(dir, "a/gmx_d");
    program(dir, "b/gmx");
    ScopedEnvironment env;
    env.set("PATH", (dir / "a").string() + ":" + (dir / "b").string());
    EXPECT_EQ(search_path({"gmx", "gmx_d", "gmx_mpi"}, EmptyPathEntry::skipped), dir / "a/gmx_d");
    std::vector<fs::path> seen;
    const auto found = search_path({"gmx", "gmx_d", "gmx_mpi"}, EmptyPathEntry::skipped, [&](const fs::path& p) {
        seen.push_back(p);
        return p.parent_path() == dir / "b";
    });
    EXPECT_EQ(found, dir / "b/gmx");
    EXPECT_EQ(seen, (std::vector<fs::path>{dir / "a/gmx_d", dir / "a/gmx_mpi", dir / "b/gmx"}));
}

// An angle-bracket include is found in the share/gromacs/top folder of the first GROMACS program
// on PATH that has one, the folder taken beside the file its links lead to; an empty PATH entry is
// never the working directory here.
TEST(SearchPath, GromacsLibraryBesideTheFirstProgramThatHasOne) {
    TempDir dir;
    program(dir, "bare/bin/gmx");  // no library beside it
    program(dir, "install/bin/gmx_mpi");
    dir.file("install/share/gromacs/top/lib.itp", "; from the install\n");
    fs::create_directories(dir / "links");
    fs::create_symlink(dir / "install/bin/gmx_mpi", dir / "links/gmx_mpi");
    program(dir, "cwd/gmx");
    dir.file("share/gromacs/top/lib.itp", "; beside the working directory\n");
    const fs::path top = dir.file("run/topol.top", "#include <lib.itp>\n");
    ScopedEnvironment env;
    env.set("GMXLIB", std::nullopt);
    env.set("GMXDATA", std::nullopt);
    env.enter(dir / "cwd");
    env.set("PATH", ":" + (dir / "bare/bin").string() + ":" + (dir / "links").string());
    const vorn_common::PreprocessedTopology pre = vorn_common::preprocess_gromacs_topology(top);
    EXPECT_EQ(pre.files, (std::vector<std::string>{top.string(), (fs::canonical(dir.path()) / "install/share/gromacs/top/lib.itp").string()}));
}

TEST(ChildRuns, InheritingChildKeepsFolderEnvironmentAndStatus) {
    TempDir dir;
    fs::create_directories(dir / "work");
    const int status = run_inheriting({"/bin/sh", "-c", "pwd > seen; printf '%s' \"$ONLY\" >> seen; exit 7"},
                                      (dir / "work").string(), {"ONLY=this", "PATH=/usr/bin:/bin"});
    EXPECT_EQ(status, 7);
    EXPECT_EQ(common_fixtures::read_text(dir / "work/seen"), fs::canonical(dir / "work").string() + "\nthis");
    EXPECT_EQ(run_inheriting({"/bin/sh", "-c", "kill -9 $$"}, std::nullopt, {}), 128 + 9);
    try {
        run_inheriting({"/nonexistent/xtb", "--version"}, std::nullopt, {});
        ADD_FAILURE() << "a missing program started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/xtb: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(run_inheriting({}, std::nullopt, {}), std::system_error);
    EXPECT_THROW(ChildProcess({}, {}), std::system_error);
}

namespace {

fs::path pid_file;

bool stop_once_child_is_ready() { return fs::exists(pid_file); }

// Starts a child that writes its process id and then sleeps far longer than any test; a stop is
// asked for as soon as the id is written. The child must be gone (reaped) when Cancelled arrives.
template <class Run>
void expect_stopped_and_reaped(Run run, const char* what) {
    TempDir dir;
    pid_file = dir / "pid";
    const std::string script = "echo $$ > '" + (dir / "pid.tmp").string() + "'; mv '" + (dir / "pid.tmp").string() + "' '" +
                               pid_file.string() + "'; exec sleep 600";
    const quor_core::CancelCheck previous = quor_core::set_cancel_check(&stop_once_child_is_ready);
    bool cancelled = false;
    try {
        run(std::vector<std::string>{"/bin/sh", "-c", script});
    } catch (const quor_core::Cancelled&) {
        cancelled = true;
    }
    quor_core::set_cancel_check(previous);
    EXPECT_TRUE(cancelled) << what;
    const pid_t pid = static_cast<pid_t>(std::stol(common_fixtures::read_text(pid_file)));
    EXPECT_EQ(::kill(pid, 0), -1) << what;
    EXPECT_EQ(errno, ESRCH) << what;
}

}  // namespace

TEST(ChildRuns, StopAskedWhileAChildRunsEndsAndReapsIt) {
    expect_stopped_and_reaped([](const std::vector<std::string>& argv) { run_inheriting(argv, std::nullopt, {}); },
                              "sharing streams");
    expect_stopped_and_reaped([](const std::vector<std::string>& argv) { ChildProcess(argv, {}).communicate(); },
                              "captured");
}

TEST(ChildRuns, HeartbeatBeatsWhileAChildRunsAndAThrowingBeatStopsIt) {
    // Period 0: every pass of the wait beats, and every wait makes at least one pass.
    for (const bool captured : {true, false}) {
        int beats = 0;
        {
            const WaitHeartbeat heartbeat(std::chrono::milliseconds(0), [&](std::chrono::milliseconds) { ++beats; });
            const std::vector<std::string> argv{"/bin/sh", "-c", "exit 0"};
            const int status = captured ? ChildProcess(argv, {}).communicate().exit_status : run_inheriting(argv, std::nullopt, {});
            EXPECT_EQ(status, 0);
        }
        EXPECT_GE(beats, 1) << (captured ? "captured" : "sharing streams");
    }
    // No guard: nothing beats; a guard ended stops beating.
    int after = 0;
    { const WaitHeartbeat heartbeat(std::chrono::milliseconds(0), [&](std::chrono::milliseconds) { ++after; }); }
    EXPECT_EQ(ChildProcess({"/bin/sh", "-c", "exit 0"}, {}).communicate().exit_status, 0);
    EXPECT_EQ(after, 0);
    // A beat that throws ends the wait as a stop does: the child is ended and reaped.
    const WaitHeartbeat heartbeat(std::chrono::milliseconds(0), [](std::chrono::milliseconds) { throw quor_core::Cancelled{}; });
    EXPECT_THROW(ChildProcess({"/bin/sh", "-c", "sleep 30"}, {}).communicate(), quor_core::Cancelled);
}

}  // namespace process_runner_test
