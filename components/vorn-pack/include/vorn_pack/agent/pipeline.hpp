#pragma once
// Executing a pack request: component resolution (artefacts, a solute, polymer-build hand-offs),
// the packer configuration with its resolution record (box, charges, salt, counter-ions, water,
// structure entries by morphology), the MD-ready package and the manifest, the run driver with its
// NDJSON events, and the validation entry that does all of it but the packing.

#include "vorn_pack/agent/chemistry.hpp"
#include "vorn_pack/agent/manifest.hpp"
#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/agent/shared_contract.hpp"
#include "vorn_pack/agent/summaries.hpp"
#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"

#include <quor_core/constraints.hpp>
#include <quor_core/quaternion.hpp>
#include <vorn_topology/graph.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_pack::agent {

// What one structure file tells about a template.
// A failure tied to one member of the request: its error detail carries that member's JSON pointer.
class RequestFieldError : public PackError {
public:
    RequestFieldError(PackError error, std::string pointer) : PackError(std::move(error)), pointer_(std::move(pointer)) {}
    const std::string& pointer() const noexcept { return pointer_; }

private:
    std::string pointer_;
};

struct SoluteContext {
    std::vector<std::array<float, 3>> positions;
    std::uint64_t atom_count = 0;
    std::uint64_t polymer_chain_count = 1;
    std::map<std::string, std::uint64_t> residue_counts;
    double mass_amu = 0.0;
};

// Mass of an atom by its element text: the listed values, the core element table for the
// others, carbon for what neither knows.
double solute_element_mass(std::string_view element);

SoluteContext load_solute_context(const std::string& path, const std::optional<std::string>& topology);

struct SourceArtifactDetail {
    std::string kind;
    std::string path;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> build_manifest;
    std::optional<std::string> connectivity_hint;
    std::optional<std::string> parameter_source;
    std::optional<std::string> forcefield_ref;
    std::optional<std::string> source_structure_path;
    std::optional<std::string> source_topology_path;
    std::optional<TextList> source_sequence_tokens;
    std::optional<TextList> template_sequence_resnames;
    std::optional<TextList> applied_residue_resnames;
};

struct ResolvedComponent {
    std::string name;
    std::uint64_t count = 1;
    std::string source_kind;  // "artifact" or "polymer_build"
    std::string kind;
    std::string path;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> build_manifest;
    std::optional<std::string> forcefield_ref;
    std::optional<std::string> connectivity_hint;
    std::optional<std::string> parameter_source;
    std::optional<std::array<float, 3>> aligned_euler;
    std::optional<vorn_topology::TopologyGraph> graph;
    SoluteContext solute;
    std::vector<std::string> charge_source_kinds;
    std::optional<std::string> net_charge_source;
    std::optional<float> net_charge_e;
    // The charge manifest's `charge_derivation`, which says why it gives no net charge when it
    // gives none (placeholder charges, for one).
    std::optional<std::string> charge_derivation;
    SourceArtifactDetail source_artifact;
    std::optional<BuiltSoluteArtifact> built_solute_artifact;
    std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
    std::optional<PolymerArtifactSummary> polymer_artifact;
    std::optional<PolymerControlsSummary> polymer_controls;
};

bool is_prmtop_path(std::string_view path);
TopologyGraphInventorySummary topology_graph_inventory_summary(const vorn_topology::TopologyGraph& graph);
// "linear", "branched", "cyclic" or "branched_cyclic".
std::string graph_architecture(const vorn_topology::TopologyGraph& graph);
std::vector<std::string> graph_port_classes(const vorn_topology::TopologyGraph& graph);

// `pointer` is the JSON pointer of the source in the request; failures to read its files carry it.
ResolvedComponent resolve_artifact_component(const std::string& name, std::uint64_t count, const ArtifactRef& source,
                                             const std::string& pointer = "/solute");
ResolvedComponent resolve_polymer_build_component(const std::string& name, std::uint64_t count, const PolymerBuildArtifactRef& source,
                                                  const std::string& pointer = "/polymer_build");
std::vector<ResolvedComponent> resolve_components(const BuildRequest& request);
ComponentInventoryItem inventory_item(const ResolvedComponent& component);

std::optional<std::string> component_warning_path(const BuildRequest& request, std::size_t index, std::string_view suffix);
std::vector<shared_contract::ErrorDetail> collect_warnings(const BuildRequest& request, const std::vector<ResolvedComponent>& components);

// Geometry of alignment.
std::array<float, 3> component_principal_axis(const ResolvedComponent& component);
quor_core::Quaternion quaternion_from_unit_vectors(std::array<float, 3> from, std::array<float, 3> to);

// Packing regions of polymer copies in the bulk morphologies: six numbers, lower corner then upper
// corner, in the box frame whose corner is the origin.
struct Region {
    std::array<float, 3> lo{};
    std::array<float, 3> hi{};
    bool operator==(const Region&) const = default;
};

Region clamp_region_bounds(Region region, const std::array<float, 3>& box);
Region slab_region_for_instance(const std::array<float, 3>& box, int axis, std::uint64_t i, std::uint64_t n, float margin);
Region outer_shell_region_for_instance(const std::array<float, 3>& box, int axis, std::uint64_t i, std::uint64_t n, float shell,
                                       float margin);
Region central_grid_region_for_instance(const std::array<float, 3>& box, std::uint64_t i, std::uint64_t n, float margin);

// The architecture counts of a request's typed components (those with a topology graph).
struct ArchitectureCohort {
    std::uint64_t typed_component_count = 0;
    std::uint64_t typed_instance_count = 0;
    std::uint64_t linear_instances = 0;
    std::uint64_t branched_instances = 0;
    std::uint64_t cyclic_instances = 0;
    std::uint64_t branched_cyclic_instances = 0;
    std::uint64_t distinct_architecture_count() const;
    nlohmann::json value() const;
};

ArchitectureCohort architecture_cohort(const std::vector<ResolvedComponent>& components);
// Largest distance of a point from the points' centroid: the radius the packer gives a template.
float centroid_radius(const std::vector<std::array<float, 3>>& positions);
// The points' extent along their second principal axis: how wide a molecule is across its length.
float principal_width(const std::vector<std::array<float, 3>>& positions);
std::optional<std::array<float, 3>> graph_alignment_axis(const ResolvedComponent& component);

// The region (one inside-box constraint) and the hint of instance `i` of `n` of a typed component
// in a bulk morphology; nothing without a graph or in another mode. `orientation` is the fixed
// rotation (the packer's Euler angles) an aligned copy is placed with; the region is sized to the
// copy as it stands in that orientation.
std::optional<std::pair<std::vector<quor_core::ConstraintSpec>, nlohmann::json>> graph_packing_helper(
    const ResolvedComponent& component, const ArchitectureCohort& cohort, std::string_view mode, const std::array<float, 3>& box,
    const std::optional<std::array<float, 3>>& axis, std::uint64_t i, std::uint64_t n,
    const std::optional<std::array<float, 3>>& orientation = std::nullopt);

struct PackResolution {
    std::optional<BuiltSoluteArtifact> built_solute_artifact;
    SoluteContext solute;
    std::vector<ComponentInventoryItem> component_inventory;
    std::vector<ComponentChargeResolution> component_charge_resolution;
    SourceArtifactDetail source_solute_artifact;
    std::vector<std::string> charge_manifest_paths;
    std::vector<std::string> charge_source_kinds;
    std::string neutralization_policy_applied;
    std::vector<shared_contract::ErrorDetail> warnings;
    std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
    std::optional<PolymerArtifactSummary> polymer_artifact;
    std::optional<PolymerControlsSummary> polymer_controls;
    std::optional<std::string> charge_manifest_path;
    std::optional<float> net_charge_before_neutralization;
    nlohmann::json decisions = nlohmann::json::object();
    std::uint64_t water_count = 0;
    std::map<std::string, std::uint64_t> ion_counts;
    std::uint64_t achieved_salt_count = 0;
    std::array<float, 3> final_box_size_angstrom{};
    // The widest freely placed component of a bulk box (name and twice its centroid radius), for
    // the check that each fits the box; absent in a single-solute run.
    std::optional<std::pair<std::string, float>> widest_free_component;
    // The thickest freely placed component (name and its principal width), for the same check.
    std::optional<std::pair<std::string, float>> thickest_free_component;
    // The configuration's structures from this index on are the solvent and the ions.
    std::size_t solvent_structures_begin = 0;
    // The component of each structure before the solvent's, by index into the components.
    std::vector<std::size_t> structure_components;
    // The structure of every packed molecule, in the order written (filled once packed).
    std::vector<std::size_t> molecule_structures;
};

std::string water_template_path(std::string_view model);
std::string resolved_output_format(const OutputRequest& outputs);
std::pair<PackConfig, PackResolution> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog);
// Refuses, at the pointer of the member that sized the box, a bulk box narrower than one of the
// molecules placed freely in it: the packer draws each centre at least its radius from every face.
void check_components_fit_box(const BuildRequest& request, const PackResolution& resolution);

MdReadyPackageSchema build_md_ready_package(const BuildRequest& request, const PackResolution& resolution,
                                            const std::string& coordinates_path, const std::string& coordinates_format,
                                            const std::string& package_path);
PackManifestSchema build_manifest(const BuildRequest& request, const ChemistryCatalog& catalog, const PackConfig& config,
                                  const PackResolution& resolution, std::uint64_t atom_count, const std::string& coordinates_path,
                                  const std::string& coordinates_format, const std::string& package_path,
                                  const std::optional<std::string>& package_digest,
                                  const std::optional<std::string>& coordinates_digest);
// The manifest with every relative path it records rewritten relative to the folder of the
// manifest file at `manifest_path`, where readers resolve them; absolute paths stay as given.
PackManifestSchema with_paths_relative_to_manifest(PackManifestSchema manifest, const std::string& manifest_path);
// The MD-ready package follows the same rule as the manifest: every path it records is relative to
// the package's own folder (absolute paths stay absolute).
MdReadyPackageSchema with_paths_relative_to_package(MdReadyPackageSchema package, const std::string& package_path);

// Remaining milliseconds at `progress_pct` after `elapsed_ms`.
std::optional<std::uint64_t> eta_ms(std::uint64_t elapsed_ms, float progress_pct);
std::string common_output_dir(const std::string& coordinates, const std::string& manifest);

struct AgentAnswer {
    std::int32_t exit_code = 0;
    nlohmann::json document;
};

// The whole run: events on standard error when `stream` is on; never throws.
AgentAnswer run_request_json(std::string_view text, bool stream);
// Everything a run does before packing; writes nothing, emits nothing; never throws.
AgentAnswer validate_request_json(std::string_view text);

}  // namespace vorn_pack::agent
