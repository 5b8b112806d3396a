#pragma once
// What every engine adapter does around its child process: reading settings, preparing the work
// directory and a caller-supplied input, writing the job manifest, starting the engine and
// keeping what it left behind.

#include "vorn_qm/contract.hpp"
#include "vorn_qm/engines.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_qm::adapters::support {

namespace fs = std::filesystem;
using contract::AdapterRun;
using contract::QmArtifact;
using contract::QmRequest;

const nlohmann::json* setting(const JsonMap& settings, const char* key);
// The setting when it is a JSON string.
std::optional<std::string> setting_text(const JsonMap& settings, const char* key);
// The setting is the JSON value true.
bool setting_true(const JsonMap& settings, const char* key);

// The system's text for an error, with " (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

// The file system entry's metadata can be read (symbolic links followed).
bool path_exists(const fs::path& path);
// A regular file holding at least one byte.
bool file_not_empty(const fs::path& path);
bool regular_file(const fs::path& path);
// `dir` joined with `name`, as text (invalid UTF-8 replaced).
std::string joined(const fs::path& dir, const std::string& name);

// The last normal component of a path ("calc/run.in" -> "run.in"); none for "", "/", "." or "..".
std::optional<std::string> last_component(const std::string& path);
// The name without its last extension ("job.inp" -> "job"); none when the name has no stem.
std::optional<std::string> stem_of(const std::string& name);

// Creates the directory and its missing parents; the system's error text on failure.
std::optional<std::string> create_work_dir(const std::string& dir);

// Writes the bytes, ignoring failures; whether the file now holds them.
bool write_quietly(const fs::path& path, const std::string& bytes);

// Puts a caller-supplied input at `input_path`: "input_text" written, else "input_file" copied
// (never onto itself, however the two paths are spelled). `engine` names the program in the
// messages ("ORCA", "Psi4"). The failed outcome (exit code 2) when the input cannot be placed.
std::optional<AdapterRun> place_generic_input(const JsonMap& settings, const fs::path& input_path, const std::string& engine);

// Writes "job_manifest.json" in the work directory with the artifacts so far and appends its
// artifact; a manifest that cannot be written is skipped silently.
void write_job_manifest(const QmRequest& request, const std::string& work_dir, JsonMap provenance,
                        std::vector<QmArtifact>& artifacts);

// Starts `program` with `args` in `work_dir`, feeds `stdin_text`, and waits. `environment`
// entries ("NAME=value") replace or extend the inherited environment. The system's error text
// when the program cannot be started.
std::variant<engines::ProcessResult, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                                              const std::string& work_dir, const std::string& stdin_text = {},
                                                              const std::vector<std::pair<std::string, std::string>>& environment = {});

// The format an expected output is recorded with, from the end of its name.
std::string expected_output_format(const std::string& name);
// The names of the JSON array "expected_outputs" (non-strings ignored).
std::vector<std::string> expected_output_names(const JsonMap& settings);

// The number, or null when it is not finite.
nlohmann::json finite_or_null(double value);

// Error list of a coded failure: {"errors": [{"code", "message"}]}.
JsonMap error_properties(const std::string& code, const std::string& message);

}  // namespace vorn_qm::adapters::support
