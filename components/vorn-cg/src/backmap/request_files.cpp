// The files of a backmap request, checked before anything is read or written.
#include "vorn_cg/backmap/contract.hpp"
#include "vorn_common/files.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>

namespace vorn_cg::backmap_contract {

std::optional<std::string> request_files_error(const BackmapRequest& request) {
    namespace fs = std::filesystem;
    // Inputs that exist: a missing one is the run's I/O error.
    std::vector<vorn_common::NamedFile> inputs;
    const auto add = [&](const char* field, const std::optional<std::string>& path) {
        std::error_code ec;
        if (path && fs::exists(fs::symlink_status(*path, ec))) inputs.push_back({field, *path});
    };
    add("plan_path", request.plan_path);
    add("trajectory_path", request.trajectory_path);
    const BackmapOutput& output = request.output;
    const fs::path dir = output.out_dir ? fs::path(*output.out_dir) : fs::path(".");
    const std::string stem = output.prefix.value_or("backmapped");
    std::vector<vorn_common::NamedFile> outputs;
    // A format named twice is one file written twice, as the contract allows, not two outputs.
    for (std::size_t i = 0; i < output.formats.size(); ++i) {
        const auto& format = output.formats[i];
        if (std::find(output.formats.begin(), output.formats.begin() + static_cast<std::ptrdiff_t>(i), format) ==
            output.formats.begin() + static_cast<std::ptrdiff_t>(i))
            outputs.push_back({"output.formats", dir / (stem + "." + format)});
    }
    if (output.minimization_handoff)
        outputs.push_back({"output.minimization_handoff", dir / (stem + "_minimization_handoff.json")});
    const auto problem = vorn_common::request_files_problem(inputs, outputs);
    if (!problem) return std::nullopt;
    if (problem->names_fields()) return problem->message;
    return problem->field + ": " + problem->message;
}

}  // namespace vorn_cg::backmap_contract
