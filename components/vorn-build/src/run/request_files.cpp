#include "vorn_build/validate.hpp"

#include <algorithm>

#include "vorn_build/polymer/build.hpp"
#include "vorn_build/run/artifacts.hpp"
#include "vorn_common/files.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::contract {

namespace {

using vorn_common::NamedFile;

void add(std::vector<NamedFile>& files, std::string field, const std::optional<std::string>& path) {
    if (path && !path->empty()) files.push_back({std::move(field), *path});
}

}  // namespace

std::optional<ErrorDetail> request_files_error(const BuildRequest& request, const ResolvedBuildRequest& resolved) {
    std::vector<NamedFile> inputs;
    add(inputs, "/source_ref/bundle_path", request.source_ref.bundle_path);
    add(inputs, "source bundle artifacts.source_coordinates", resolved.source_coordinates);
    add(inputs, "source bundle artifacts.source_topology_ref", resolved.source_topology);
    add(inputs, "source bundle artifacts.source_charge_manifest", resolved.source_charge_manifest);
    add(inputs, "source bundle artifacts.forcefield_ref", resolved.source_forcefield_ref);
    const ResolvedArtifactSummary& a = resolved.artifacts;
    std::vector<NamedFile> outputs;
    // The files whose names the run derives come first, so that a path the request names is the
    // one reported when the two meet: each member of an ensemble, with its raw coordinates, and
    // the built solute staged beside each member's coordinates.
    const auto& realization = request.realization;
    const std::size_t count =
        realization.conformation_mode == "ensemble" ? std::max<std::uint64_t>(1, realization.ensemble_size.value_or(4)) : 1;
    for (std::size_t i = 0; i < count && !a.coordinates.empty(); ++i) {
        const std::string member = run::member_path(count, i, a.coordinates);
        if (count > 1) add(outputs, "/artifacts/coordinates", member);
        if (count > 1 && a.raw_coordinates) add(outputs, "/artifacts/raw_coordinates", run::member_path(count, i, *a.raw_coordinates));
        add(outputs, "/artifacts/coordinates", polymer::stage_polymer_output_path(member).string());
    }
    add(outputs, "/artifacts/coordinates", a.coordinates);
    add(outputs, "/artifacts/raw_coordinates", a.raw_coordinates);
    add(outputs, "/artifacts/build_manifest", a.build_manifest);
    add(outputs, "/artifacts/charge_manifest", a.charge_manifest);
    add(outputs, "/artifacts/inpcrd", a.inpcrd);
    add(outputs, "/artifacts/topology", a.topology);
    add(outputs, "/artifacts/topology_graph", a.topology_graph);
    add(outputs, "/artifacts/ensemble_manifest", a.ensemble_manifest);
    add(outputs, "/artifacts/forcefield_ref", a.forcefield_ref);
    const auto problem = vorn_common::request_files_problem(inputs, outputs);
    if (!problem) {
        // A coordinate or topology file's name does not say a format it does not spell ("x.pdb ").
        constexpr std::string_view kAmberCoordinates[] = {"inpcrd", "rst7", "rst", "crd", "restrt"};
        constexpr std::string_view kAmberTopology[] = {"prmtop", "parm7", "top", "parm"};
        const auto name_error = [](const char* field, const std::string& path, std::span<const std::string_view> formats)
            -> std::optional<ErrorDetail> {
            if (path.empty()) return std::nullopt;
            if (auto problem = vorn_structure::output_name_format_problem(path, formats, false))  // formats of their own
                return vorn_pack::agent::shared_contract::to_error("E_OUTPUT_WRITE", field, vorn_common::shown_path(path) + ": " + *problem);
            return std::nullopt;
        };
        if (auto e = name_error("/artifacts/coordinates", a.coordinates, vorn_structure::output_formats())) return e;
        if (auto e = name_error("/artifacts/raw_coordinates", a.raw_coordinates.value_or(""), vorn_structure::output_formats())) return e;
        if (auto e = name_error("/artifacts/inpcrd", a.inpcrd, kAmberCoordinates)) return e;
        if (auto e = name_error("/artifacts/topology", a.topology.value_or(""), kAmberTopology)) return e;
        return std::nullopt;
    }
    using Kind = vorn_common::FileProblem::Kind;
    const char* code = problem->kind == Kind::Input ? "E_SOURCE_LOAD"
                       : problem->names_fields() ? "E_OUTPUT_COLLISION"
                                                 : "E_OUTPUT_WRITE";
    // A training file is a field of the bundle, not of the request: the request's pointer is the
    // bundle's, and the message names the bundle's key.
    if (problem->kind == Kind::Input && problem->field.rfind("source bundle ", 0) == 0)
        return vorn_pack::agent::shared_contract::to_error(code, "/source_ref/bundle_path", problem->field + ": " + problem->message);
    return vorn_pack::agent::shared_contract::to_error(code, problem->field, problem->message);
}

}  // namespace vorn_build::contract
