// The files of a packing, checked before anything is read or written.
#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"

#include <vorn_common/files.hpp>

#include <filesystem>

namespace vorn_pack {

namespace {

namespace fs = std::filesystem;
using vorn_common::NamedFile;

void add_output(std::vector<NamedFile>& files, std::string field, const std::optional<std::string>& path) {
    if (path && !path->empty()) files.push_back({std::move(field), *path});
}

}  // namespace

void check_pack_files(const PackConfig& config) {
    std::vector<NamedFile> inputs, outputs;
    vorn_common::add_existing_input(inputs, "restart_from", config.restart_from);
    for (std::size_t i = 0; i < config.structures.size(); ++i) {
        const StructureSpec& s = config.structures[i];
        const std::string base = "structures[" + std::to_string(i) + "].";
        vorn_common::add_existing_input(inputs, base + "path", s.path);
        vorn_common::add_existing_input(inputs, base + "topology", s.topology);
        vorn_common::add_existing_input(inputs, base + "restart_from", s.restart_from);
        add_output(outputs, base + "restart_to", s.restart_to);
    }
    if (config.output) add_output(outputs, "output", config.output->path);
    add_output(outputs, "restart_to", config.restart_to);
    add_output(outputs, "writecrd", config.write_crd);
    const auto problem = vorn_common::request_files_problem(inputs, outputs);
    if (!problem) return;
    if (problem->names_fields()) throw PackError::invalid(problem->message);
    throw PackError::io(problem->field + ": " + problem->message);
}

}  // namespace vorn_pack
