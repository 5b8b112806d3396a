// The files of a membrane build request, checked before anything is read or written.
#include <filesystem>

#include "vorn_common/files.hpp"
#include "vorn_membrane/contract/validation.hpp"

namespace vorn_membrane {

namespace {

namespace fs = std::filesystem;
using vorn_common::NamedFile;

void add_components(std::vector<NamedFile>& files, const char* kind, const std::vector<InsertedComponent>& components) {
    for (std::size_t i = 0; i < components.size(); ++i) {
        const InsertedComponent& c = components[i];
        const std::string base = std::string(kind) + "[" + std::to_string(i) + "].";
        vorn_common::add_existing_input(files, base + "coordinates", c.coordinates);
        vorn_common::add_existing_input(files, base + "definition", c.definition);
        vorn_common::add_existing_input(files, base + "charge_topology", c.charge_topology);
        for (std::size_t j = 0; j < c.charge_topologies.size(); ++j)
            vorn_common::add_existing_input(files, base + "charge_topologies[" + std::to_string(j) + "]", c.charge_topologies[j]);
    }
}

}  // namespace

std::vector<NamedFile> request_input_files(const BuildRequest& request) {
    std::vector<NamedFile> inputs;
    add_components(inputs, "proteins", request.proteins);
    add_components(inputs, "solutes", request.solutes);
    return inputs;
}

std::vector<NamedFile> request_output_files(const BuildRequest& request) {
    const BuildOutputs& o = request.outputs;
    std::vector<NamedFile> outputs;
    const std::pair<const char*, const std::optional<std::string>*> optional_outputs[] = {
        {"outputs.coordinates", &o.coordinates}, {"outputs.gro", &o.gro}, {"outputs.pdb", &o.pdb},
        {"outputs.cif", &o.cif}, {"outputs.topology", &o.topology}, {"outputs.log", &o.log}, {"outputs.snapshot", &o.snapshot}};
    for (const auto& [field, path] : optional_outputs)
        if (*path && !(*path)->empty()) outputs.push_back({field, **path});
    if (!o.manifest.empty()) outputs.push_back({"outputs.manifest", o.manifest});
    return outputs;
}

std::optional<RequestFault> request_files_error(const BuildRequest& request) {
    const std::vector<NamedFile> inputs = request_input_files(request);
    const std::vector<NamedFile> outputs = request_output_files(request);
    if (const auto problem = vorn_common::request_files_problem(inputs, outputs)) {
        if (problem->names_fields()) return RequestFault{problem->field, problem->message};
        return RequestFault{problem->field, problem->field + ": " + problem->message};
    }
    // Refused here rather than at the write, which would leave the earlier outputs behind.
    if (!request.outputs.overwrite)
        for (const NamedFile& output : outputs)
            if (std::error_code ec; fs::exists(fs::symlink_status(output.path, ec)))
                return RequestFault{output.field,
                                    "output path " + output.path.string() + " already exists and outputs.overwrite is false"};
    return std::nullopt;
}

}  // namespace vorn_membrane
