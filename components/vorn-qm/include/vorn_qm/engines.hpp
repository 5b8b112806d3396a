#pragma once
// Finding and probing the outside QM programs: the search-path lookup and the child-process helper
// of the common layer, a captured run in a scratch folder, and one probe per engine.

#include "vorn_common/process.hpp"
#include "vorn_qm/records.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace vorn_qm::engines {

// The search-path lookup and the child-process helper are the common layer's (vorn_common/process.hpp).
using vorn_common::process::CancelledRunCleanup;
using vorn_common::process::ChildProcess;
using vorn_common::process::find_executable;
using vorn_common::process::ProcessResult;
using vorn_common::process::stop_child;
using vorn_common::process::wait_child;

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
