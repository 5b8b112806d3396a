/*
 * Provides the steps that engine adapters share: reading settings, preparing the work folder and
 * the input, writing the manifest and running the program. An adapter creates the folder first,
 * since the input, the manifest and the child process all use it. Expected failures come back as
 * values, an error text or a finished AdapterRun, instead of exceptions. The process environment
 * is read to build a child's own copy and is never changed here.
 */
#include "run_support.hpp"

#include "vorn_qm/render.hpp"

#include <cmath>
#include <cstring>
#include <system_error>

// POSIX leaves the declaration of this variable to the program, and it must stand outside the
// namespace to name the C library's object.
extern char** environ;

namespace vorn_qm::adapters::support {

// The pointer leads into the map and is valid as long as the entry is; null means the key is
// absent.
const nlohmann::json* setting(const JsonMap& settings, const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// A value of the wrong type is treated like an absent one, while an empty string is still returned
// as a value.
std::optional<std::string> setting_text(const JsonMap& settings, const char* key) {
    const auto* value = setting(settings, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only the JSON value true counts: the string "true" and the number 1 both give false.
bool setting_true(const JsonMap& settings, const char* key) {
    const auto* value = setting(settings, key);
    return value && value->is_boolean() && value->get<bool>();
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::string os_error_text(const std::error_code& ec) {
    // For these two categories the value is an operating system error number, which the other
    // overload can word; a number from another category would give an unrelated text.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error_text(ec.value());
    return ec.message();
}

// A path whose status cannot be read counts as absent, which covers a link that points to nothing.
// A folder counts as present, unlike in regular_file.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool file_not_empty(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    // The error is tested before the size, because a failed file_size returns the largest possible
    // number, which would pass as not empty.
    return !ec && size > 0;
}

std::string joined(const fs::path& dir, const std::string& name) { return lossy_utf8((dir / name).string()); }

// Gives the final name of a path: "a/b/" and "a/b/." both give "b", while "/", "." and ".." give
// no value. Callers use it to keep a file name inside the work folder.
std::optional<std::string> last_component(const std::string& path) {
    std::string_view rest(path);
    // Trailing separators and "." components do not name anything.
    while (!rest.empty()) {
        if (rest.back() == '/') {
            rest.remove_suffix(1);
        } else if (rest == "." || (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.")) {
            // Only the dot is removed here; the slash before it goes in the next round. A name
            // such as "job." keeps its dot, as it neither is "." nor ends in "/.".
            rest.remove_suffix(1);
        } else {
            break;
        }
    }
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return std::string(name);
}

std::optional<std::string> stem_of(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name and no extension, so ".profile" stays whole, while
    // "job.tar.gz" loses only ".gz".
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// No value means success, and a folder that already exists is a success too.
std::optional<std::string> create_work_dir(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error_text(ec);
    if (!fs::is_directory(dir, ec)) return os_error_text(ENOTDIR);
    return std::nullopt;
}

// For files whose loss must not end a run: a failed write gives false instead of an exception.
bool write_quietly(const fs::path& path, const std::string& bytes) {
    try {
        write_text_file(path.string(), bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// No value means that the input is in place; otherwise the returned run is the finished error.
// When both settings are given, input_text wins and input_file is not looked at.
std::optional<AdapterRun> place_generic_input(const JsonMap& settings, const fs::path& input_path, const std::string& engine) {
    const std::string missing = "generic_run requires engine.settings.input_file or engine.settings.input_text";
    if (settings.empty()) return AdapterRun::error(missing, 2);
    if (const auto text = setting_text(settings, "input_text")) {
        try {
            write_text_file(input_path.string(), *text);
        } catch (const std::exception& e) {
            return AdapterRun::error("failed to write generic " + engine + " input: " + e.what(), 2);
        }
        return std::nullopt;
    }
    const auto file = setting_text(settings, "input_file");
    if (!file) return AdapterRun::error(missing, 2);
    if (!path_exists(*file)) return AdapterRun::error("generic " + engine + " input file not found: " + *file, 2);
    // Copying a file onto itself would empty it: compare the files, not only their spellings.
    std::error_code ec;
    if (fs::path(*file).lexically_normal() == input_path.lexically_normal()) return std::nullopt;
    // Catches one file under two names, such as a link, which the comparison of spellings misses.
    // If the comparison itself fails it gives false, and the copy below reports its own error.
    if (path_exists(input_path) && fs::equivalent(*file, input_path, ec)) return std::nullopt;
    fs::copy_file(*file, input_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return AdapterRun::error("failed to copy generic " + engine + " input: " + os_error_text(ec), 2);
    return std::nullopt;
}

// The manifest lists the artifacts gathered so far, and its own entry is added only after it has
// been written. A failed write is dropped silently, leaving the list unchanged.
void write_job_manifest(const QmRequest& request, const std::string& work_dir, JsonMap provenance,
                        std::vector<QmArtifact>& artifacts) {
    contract::JobManifest manifest;
    manifest.request_id = request.request_id;
    manifest.engine = request.engine;
    manifest.task = request.task;
    manifest.molecule = request.molecule;
    manifest.artifacts = artifacts;
    manifest.provenance = std::move(provenance);
    const fs::path path = fs::path(work_dir) / "job_manifest.json";
    try {
        write_text_file(path.string(), job_manifest_text(manifest));
    } catch (const std::exception&) {
        return;
    }
    artifacts.push_back(contract::artifact(path.string(), "json", "job_manifest"));
}

namespace {

// The program as the child is started with it: a bare name is looked up on PATH as a shell
// would, and a relative path keeps meaning what it means here although the child starts in the
// work directory.
std::string spawn_path(const std::string& program) {
    if (program.find('/') == std::string::npos) {
        // A bare name that is not found goes back unchanged, which leaves it to the start of the
        // child to fail.
        if (auto found = engines::find_executable(program)) return *found;
        return program;
    }
    if (program.front() == '/') return program;
    std::error_code ec;
    // Resolved here because the parent's current folder is still the one the caller meant.
    const auto absolute = fs::absolute(program, ec);
    return ec ? program : absolute.string();
}

// Builds the child's whole environment: an inherited entry that shares a name with an addition is
// left out, so an old PSI_SCRATCH cannot stand beside the new one.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        // An entry without "=" is taken whole as its name, since the search then gives npos.
        const std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [key, value] : additions) replaced = replaced || name == key;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [key, value] : additions) env.push_back(key + "=" + value);
    return env;
}

}  // namespace

// A string result means that running the program raised a system error; a program that ran and
// returned a failing status is a ProcessResult. Exceptions of other types pass through to the
// caller.
std::variant<engines::ProcessResult, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                                              const std::string& work_dir, const std::string& stdin_text,
                                                              const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> argv{spawn_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    engines::ChildProcess::Options options;
    options.working_directory = work_dir;
    options.stdin_text = stdin_text;
    // With no additions the option is left untouched and no environment is built.
    if (!environment.empty()) options.environment = environment_with(environment);
    try {
        engines::ChildProcess child(argv, options);
        return child.communicate();
    } catch (const std::system_error& e) {
        return os_error_text(e.code());
    }
}

std::string expected_output_format(const std::string& name) {
    const auto ends = [&](std::string_view suffix) {
        // The length is tested first, because for a name shorter than the suffix the subtraction
        // would wrap around and substr would throw.
        return name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix;
    };
    if (ends(".json")) return "json";
    if (ends(".cube") || ends(".cub")) return "cube";
    if (ends(".npy") || ends(".npz")) return "numpy";
    return "text";
}

// Anything but an array gives an empty list, and elements that are not strings are skipped, so a
// caller without expectations needs no special case.
std::vector<std::string> expected_output_names(const JsonMap& settings) {
    std::vector<std::string> names;
    const auto* list = setting(settings, "expected_outputs");
    if (!list || !list->is_array()) return names;
    for (const auto& item : *list)
        if (item.is_string()) names.push_back(item.get<std::string>());
    return names;
}

// JSON has no way to write NaN or infinity, so these become null.
nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

JsonMap error_properties(const std::string& code, const std::string& message) {
    // The array is spelled out so that the nested braces give a list with one error object in it,
    // and readers can always treat "errors" as a list.
    return {{"errors", nlohmann::json::array({{{"code", code}, {"message", message}}})}};
}

}  // namespace vorn_qm::adapters::support
