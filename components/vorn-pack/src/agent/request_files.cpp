/*
 * Checks the files a build request names, inputs against outputs, and returns at most one error.
 * files_error gathers the input paths of the solute, the polymer build and each component, each
 * tagged with its JSON pointer, and hands them with the output paths to request_files_problem. The
 * two public functions differ only in whether a fallback coordinates path joins the outputs.
 */
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/agent/validation.hpp"

#include <vorn_common/files.hpp>

namespace vorn_pack::agent {

namespace {

using vorn_common::NamedFile;

// Skips an unset or empty path, so optional files can be passed without a test at the call.
void add(std::vector<NamedFile>& files, std::string field, const std::optional<std::string>& path) {
    if (path && !path->empty()) files.push_back({std::move(field), *path});
}

void add_artifact(std::vector<NamedFile>& files, const std::string& base, const ArtifactRef& a) {
    add(files, base + "/path", a.path);
    add(files, base + "/topology", a.topology);
    add(files, base + "/charge_manifest", a.charge_manifest);
}

// The build manifest, then the files it hands off (the request's own paths where it gives them).
void add_polymer_build(std::vector<NamedFile>& files, const std::string& base, const PolymerBuildArtifactRef& ref) {
    add(files, base + "/build_manifest", ref.build_manifest);
    // The handoff is loaded from the manifest, so an unusable manifest ends the gathering here. It
    // is already in the list, where the later check can report it.
    if (vorn_common::input_file_problem(ref.build_manifest)) return;
    const auto loaded = load_polymer_build_handoff(ref);
    const auto* h = std::get_if<LoadedPolymerBuildHandoff>(&loaded);
    // A handoff that does not load adds nothing beyond the manifest and raises no error here.
    if (h == nullptr) return;
    add(files, base + "/coordinates", h->coordinates);
    add(files, base + "/charge_manifest", h->charge_manifest);
    add(files, base + "/topology", h->topology);
    add(files, base + "/topology_graph", h->topology_graph);
}

}  // namespace

namespace {

std::optional<shared_contract::ErrorDetail> files_error(const BuildRequest& request, const std::optional<std::string>& fallback) {
    std::vector<NamedFile> inputs;
    if (request.solute) add_artifact(inputs, "/solute", *request.solute);
    if (request.polymer_build) add_polymer_build(inputs, "/polymer_build", *request.polymer_build);
    if (request.components) {
        for (std::size_t i = 0; i < request.components->size(); ++i) {
            const ComponentRequest& c = (*request.components)[i];
            const std::string base = "/components/" + std::to_string(i) + "/source";
            if (const auto* build = std::get_if<PolymerBuildArtifactRef>(&c.source))
                add_polymer_build(inputs, base + "/polymer_build", *build);
            else
                add_artifact(inputs, base + "/artifact", std::get<ArtifactRef>(c.source));
        }
    }
    std::vector<NamedFile> outputs = {{"/outputs/coordinates", request.outputs.coordinates},
                                      {"/outputs/manifest", request.outputs.manifest},
                                      {"/outputs/md_package", resolved_md_package_path(request.outputs)}};
    // The fallback is checked in addition to the requested coordinates path, and a problem with it
    // is reported against the same field.
    add(outputs, "/outputs/coordinates", fallback);
    const auto problem = vorn_common::request_files_problem(inputs, outputs);
    if (!problem) return std::nullopt;
    // Only a problem with an output's location counts as a write error; the other kinds are
    // reported as faults in the request.
    const bool write = problem->kind == vorn_common::FileProblem::Kind::OutputLocation;
    return shared_contract::to_error(write ? "E_OUTPUT_WRITE" : "E_CONFIG_VALIDATION", problem->field, problem->message);
}

}  // namespace

std::optional<shared_contract::ErrorDetail> request_files_error(const BuildRequest& request) {
    return files_error(request, std::nullopt);
}

std::optional<shared_contract::ErrorDetail> coordinates_fallback_error(const BuildRequest& request, const std::string& path) {
    return files_error(request, path);
}

}  // namespace vorn_pack::agent
