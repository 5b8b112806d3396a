/*
 * Holds the plain data that enters and leaves a membrane build, with the functions that turn it
 * from and into JSON. The environment and output records travel inside BuildRequest through
 * validate_request to run_request, which gives back a BuildResult assembled from the smaller
 * summaries here. The structs enforce nothing themselves: ranges and cross-field rules sit with
 * the validation functions, so a request filled in code needs the same check as one read from
 * text. Field names and their order are part of the format, so a change to a record has to be
 * carried through its reader, its writers and its schema document together.
 */
#pragma once
// Records of the membrane build contract ("vorn-cg.build.v1"): the build result with its
// summaries and placement diagnostics, the progress events and issues, and the request's
// environment (ion and solvent policies) and output records.
//
// Result records write every key (null when absent). They render as indented JSON text with keys
// in declared order and 32-bit floats in their shortest single-precision digits (the manifest), or
// as a generic JSON value with sorted keys and floats widened to double (the returned result and
// the snapshot). Request records are read strictly: unknown and repeated keys are errors, and
// each may also be given as an array of its values in declared order.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/agent/problem.hpp"
#include "vorn_membrane/geometry/region.hpp"

namespace vorn_membrane {

// BuildRequest spells the same text as its own default instead of using this constant, so a
// version change has to be made in both places.
inline constexpr const char* kBuildSchemaVersion = "vorn-cg.build.v1";

using Triple = std::array<float, 3>;

// ---- request: environment and outputs ----------------------------------------------------------

struct IonComponent {
    // The order of the fields matters because of the array form: ["K+", 1.0, 1] sets name, ratio
    // and charge_e. A field inserted in the middle would shift the meaning of the values after it.
    std::string name;
    float ratio = 1.0f;
    // Zero when left out, whereas the single cation and anion of IonPolicy start at +1 and -1.
    std::int32_t charge_e = 0;
};

struct IonPolicy {
    bool neutralize = false;
    std::string salt_method = "add";
    // In mol/L; 0.15 corresponds to about 90 ion pairs in 1000 nm³ (0.15 × 0.6022 × 1000).
    float salt_molarity_mol_l = 0.15f;
    std::string cation = "Na+";
    std::string anion = "Cl-";
    std::int32_t cation_charge_e = 1;
    std::int32_t anion_charge_e = -1;
    std::vector<IonComponent> cations;
    std::vector<IonComponent> anions;
};

struct SolventComponent {
    std::string name;
    float ratio = 1.0f;
    // Molecules represented by one solvent bead, so bead numbers are the molecule numbers divided
    // by this.
    float mapping_ratio = 4.0f;
    float molar_mass_g_mol = 18.01528f;
    float density_kg_m3 = 996.69f;
    float charge_e = 0.0f;
};

// Empty optionals record that the zone gave no value of its own, which a plain default such as the
// 0.5 cutoff of SolventPolicy could not show. The same record describes the solvent of a stacked
// membrane layer.
struct SolventZone {
    std::optional<std::string> name;
    std::optional<Triple> box_size_angstrom;
    std::optional<Triple> center_angstrom;
    std::optional<float> molarity_mol_l;
    std::optional<float> salt_molarity_mol_l;
    std::optional<float> solvent_per_lipid;
    std::optional<float> solvent_per_lipid_cutoff;
    std::vector<SolventComponent> species;
};

struct SolventPolicy {
    bool enabled = false;
    std::string name = "W";
    // Set independently of the mass and density below: 996.69 g/L over 18.01528 g/mol gives 55.32
    // mol/L, not 55.56. Changing one of them does not move the others. With four molecules per
    // bead, 55.56 mol/L is about 8.4 beads per nm³.
    float molarity_mol_l = 55.56f;
    float mapping_ratio = 4.0f;
    float molar_mass_g_mol = 18.01528f;
    float density_kg_m3 = 996.69f;
    std::optional<Triple> box_size_angstrom;
    std::optional<Triple> center_angstrom;
    float excluded_bead_radius_angstrom = 2.64f;
    // Cost grows with the inverse cube of the spacing. On a cubic lattice 2.64 Å gives about
    // 54,000 points in a cube of 100 Å, and half that spacing gives eight times as many;
    // kMaxSolventGridPoints caps one zone at 100 million.
    float grid_spacing_angstrom = 2.64f;
    float exclusion_buffer_angstrom = 2.0f;
    std::optional<float> solvent_per_lipid;
    float solvent_per_lipid_cutoff = 0.5f;
    std::vector<SolventComponent> species;
    // expand_stacked_membranes appends the zones of its slabs, so after expansion this list can be
    // longer than the one in the request text.
    std::vector<SolventZone> zones;
};

struct BuildEnvironment {
    IonPolicy ions;
    SolventPolicy solvent;
};

// A default-constructed record has an empty manifest path; BuildRequest starts from
// default_outputs() instead. The manifest is the one path that is not optional.
struct BuildOutputs {
    std::optional<std::string> coordinates;
    std::optional<std::string> gro;
    std::optional<std::string> pdb;
    std::optional<std::string> cif;
    std::optional<std::string> topology;
    std::optional<std::string> log;
    std::optional<std::string> snapshot;
    // When false, request_files_error refuses a request whose output already exists, before
    // anything is read or written.
    bool overwrite = true;
    bool backup_existing = false;
    std::string manifest;
};

std::string default_anion();
std::string default_cation();
BuildOutputs default_outputs();

// Readers of the request records from JSON text; a failure throws vorn_common::RecordReadError
// whose message ends " at line {} column {}".
BuildEnvironment read_build_environment(std::string_view text);
IonPolicy read_ion_policy(std::string_view text);
SolventPolicy read_solvent_policy(std::string_view text);
SolventZone read_solvent_zone(std::string_view text);
std::optional<SolventZone> read_optional_solvent_zone(std::string_view text);
BuildOutputs read_build_outputs(std::string_view text);

nlohmann::json build_environment_value(const BuildEnvironment& env);
nlohmann::json build_outputs_value(const BuildOutputs& outputs);

// ---- result ------------------------------------------------------------------------------------

struct OptimizerTraceSample {
    std::uint64_t step = 0;
    float step_multiplier = 0.0f;
    float max_push_angstrom = 0.0f;
    float max_total_displacement_angstrom = 0.0f;
    float mean_total_displacement_angstrom = 0.0f;
    // Null means that there is no clearance to report, which must stay distinct from 0, a real
    // distance.
    std::optional<float> min_pair_clearance_angstrom;
    float max_edge_violation_angstrom = 0.0f;
    float max_exclusion_violation_angstrom = 0.0f;
};

struct PlacementMetrics {
    bool relaxation_enabled = false;
    std::uint64_t relaxation_steps = 0;
    float max_push_angstrom = 0.0f;
    std::uint64_t trajectory_frame_count = 0;
    std::optional<float> optimizer_neighbor_cutoff_angstrom;
    std::uint64_t neighbor_search_rebuild_count = 0;
    float max_total_displacement_angstrom = 0.0f;
    float mean_total_displacement_angstrom = 0.0f;
    std::vector<OptimizerTraceSample> optimizer_trace;
    std::optional<float> min_pair_clearance_angstrom;
    float max_edge_violation_angstrom = 0.0f;
    float max_exclusion_violation_angstrom = 0.0f;
};

// The same box in three forms, which have to agree. resolved_box_metadata fills them together from
// a BuildSystem, where the cell and the vectors are optional; here they are plain values, so
// changing one form alone leaves the others stale.
struct BuildBoxSummary {
    std::string box_type;
    std::string pbc;
    Triple box_size_angstrom{};
    std::array<float, 6> unit_cell_angstrom{};
    std::array<Triple, 3> box_vectors_angstrom{};
};

struct BuildSummary {
    std::uint64_t membrane_count = 0;
    std::uint64_t leaflet_count = 0;
    // Keyed by name, so a lipid found in several leaflets has a single entry; the maps also
    // iterate in name order, which keeps the output independent of insertion order.
    std::map<std::string, std::uint64_t> lipid_counts;
    std::map<std::string, std::uint64_t> inserted_counts;
    std::uint64_t bead_count = 0;
    std::map<std::string, std::uint64_t> solvent_counts;
    std::uint64_t protein_count = 0;
    std::uint64_t solute_count = 0;
};

// The charges are optional so that an undetermined charge is written as null and is not mistaken
// for a neutral component.
struct ComponentChargeSummary {
    std::string name;
    std::uint64_t count = 0;
    std::optional<float> per_instance_net_charge_e;
    std::optional<float> per_instance_bead_charge_sum_e;
    std::optional<float> charge_balance_delta_e;
    std::optional<float> total_charge_e;
    std::string source;
};

struct NeutralizationSummary {
    bool enabled = false;
    std::string salt_method;
    std::optional<std::string> counterion;
    std::uint64_t counterion_count = 0;
    std::optional<std::int32_t> counterion_charge_e;
    // Signed, unlike counterion_count, so that a change in the number of ions can also be a
    // removal.
    std::int64_t cation_delta = 0;
    std::int64_t anion_delta = 0;
    std::optional<float> residual_charge_e;
};

struct ChargeBuildSummary {
    std::vector<ComponentChargeSummary> component_charges;
    std::optional<float> net_charge_before_neutralization_e;
    std::optional<float> solvent_charge_e;
    std::optional<float> baseline_ion_charge_e;
    std::optional<float> neutralization_input_charge_e;
    NeutralizationSummary neutralization;
    std::vector<std::string> charge_sources;
};

struct BuildOutputPolicy {
    bool overwrite = true;
    bool backup_existing = false;
};

// Mirrors the paths of BuildOutputs, with the two file-handling flags moved into output_policy.
struct BuildArtifacts {
    std::optional<std::string> coordinates;
    std::optional<std::string> gro;
    std::optional<std::string> pdb;
    std::optional<std::string> cif;
    std::optional<std::string> topology;
    std::optional<std::string> log;
    std::optional<std::string> snapshot;
    std::string manifest;
    BuildOutputPolicy output_policy;
};

struct PlacementPhaseDensitySummary {
    std::uint64_t target_count = 0;
    std::uint64_t placed_count = 0;
    std::uint64_t initial_candidate_count = 0;
    std::uint64_t final_candidate_count = 0;
    // Optional, since a quotient over target_count has no value when the target is 0.
    std::optional<float> candidate_to_target_ratio;
    std::optional<float> placement_fill_fraction;
    bool grid_squeeze_required = false;
};

struct InsertedFloodPlacementSummary {
    std::uint64_t candidate_count = 0;
    std::uint64_t grid_squeeze_pass_count = 0;
    std::uint64_t squeezed_candidate_count = 0;
    std::optional<float> min_spacing_angstrom;
    std::uint64_t kick_attempt_count = 0;
    std::uint64_t kicked_inserted_count = 0;
    PlacementPhaseDensitySummary density;
};

struct LeafletAreaSummary {
    std::optional<float> available_area_angstrom2;
    std::string method;
    bool is_exact = false;
    std::optional<float> reported_error_bound_angstrom2;
};

struct LeafletPlacementSummary {
    std::string membrane;
    std::string leaflet;
    std::uint64_t lipid_count = 0;
    std::uint64_t exclusion_count = 0;
    LeafletAreaSummary area;
    PlacementMetrics metrics;
    LeafletGeometryDiagnostics geometry;
};

struct SolventPlacementSummary {
    std::string algorithm;
    std::string mode;
    std::optional<std::uint64_t> random_seed;
    // Volumes are in nm³ while lengths are in Å: a box of 100 × 100 × 80 Å is 800 nm³, a factor of
    // 1000 from Å³.
    float box_volume_nm3 = 0.0f;
    float excluded_volume_nm3 = 0.0f;
    float free_volume_nm3 = 0.0f;
    float solvent_material_volume_nm3 = 0.0f;
    std::uint64_t grid_point_count = 0;
    std::uint64_t inserted_count = 0;
    std::uint64_t grid_squeeze_pass_count = 0;
    std::uint64_t squeezed_candidate_count = 0;
    std::optional<float> min_grid_spacing_angstrom;
    std::uint64_t kick_attempt_count = 0;
    std::uint64_t kicked_inserted_count = 0;
    PlacementPhaseDensitySummary density;
};

struct PlacementExclusionViolation {
    std::int32_t left_residue_id = 0;
    std::string left_residue_name;
    std::string left_atom_name;
    Triple left_position_angstrom{};
    std::int32_t right_residue_id = 0;
    std::string right_residue_name;
    std::string right_atom_name;
    Triple right_position_angstrom{};
    float distance_angstrom = 0.0f;
    float exclusion_distance_angstrom = 0.0f;
    float margin_angstrom = 0.0f;
};

struct PlacementDiagnostics {
    std::uint64_t bead_count = 0;
    std::uint64_t distinct_residue_count = 0;
    std::uint64_t excluded_bead_count = 0;
    std::array<bool, 3> pbc_axes{};
    // Needed to interpret the distances: with the minimum image along x, beads at x = 1 and x = 99
    // in a 100 Å box are 2 Å apart along that axis, not 98.
    bool uses_minimum_image = false;
    // Prints as 0.001 in the manifest but as 0.0010000000474974513 in the generic value, since
    // widening exposes the single-precision digits. Compare the two outputs as numbers with a
    // tolerance, not as text.
    float tolerance_angstrom = 0.001f;
    std::optional<Triple> bounds_min_angstrom;
    std::optional<Triple> bounds_max_angstrom;
    std::optional<float> min_inter_residue_distance_angstrom;
    std::optional<float> min_exclusion_margin_angstrom;
    // Take the total from here and not from the length of the examples list.
    std::uint64_t exclusion_violation_count = 0;
    std::vector<PlacementExclusionViolation> exclusion_violation_examples;
};

struct PlacementBuildSummary {
    std::string algorithm;
    std::string mode;
    std::string candidate_source;
    std::optional<std::uint64_t> random_seed;
    InsertedFloodPlacementSummary inserted_flood;
    std::vector<LeafletPlacementSummary> leaflet_metrics;
    std::optional<SolventPlacementSummary> solvent;
    PlacementDiagnostics diagnostics;
};

// Can stay an incomplete type: it is only a template argument, which makes BuildIssue a type
// distinct from a Problem with another tag.
struct BuildIssueTag;
// One warning or refusal; `path` is the request's dotted field path ("" when none).
using BuildIssue = vorn_common::agent::Problem<vorn_common::agent::DottedPath, BuildIssueTag>;

struct BuildResult {
    std::string schema_version = kBuildSchemaVersion;
    // run_request reports failure by throwing, and the entry points turn that into an error
    // document, so a failed build does not come back as a BuildResult.
    std::string status = "ok";
    std::optional<std::string> run_id;
    std::string mode;
    BuildBoxSummary box_meta;
    BuildSummary summary;
    ChargeBuildSummary charge;
    PlacementBuildSummary placement;
    BuildArtifacts artifacts;
    std::vector<BuildIssue> warnings;
    std::uint64_t elapsed_ms = 0;
};

// The manifest text: indented, keys in declared order, no final line feed.
std::string build_result_manifest_text(const BuildResult& result);
// The returned value and the snapshot's "result": keys sorted, floats widened to double.
nlohmann::json build_result_value(const BuildResult& result);
nlohmann::json build_issue_value(const BuildIssue& issue);

// ---- progress events ---------------------------------------------------------------------------

struct BuildStarted {
    // Comes first in positional initialisation, so BuildStarted{id} with a string would overwrite
    // the version and leave run_id empty; set run_id by name.
    std::string schema_version = kBuildSchemaVersion;
    std::optional<std::string> run_id;
};
struct ChargeResolved {
    std::string schema_version = kBuildSchemaVersion;
    std::optional<float> net_charge_e;
};
struct BuildComplete {
    std::string schema_version = kBuildSchemaVersion;
    std::string status = "ok";
};
using BuildEvent = std::variant<BuildStarted, ChargeResolved, BuildComplete>;

// One compact JSON line without its line feed; `event` first.
std::string build_event_line(const BuildEvent& event);
// The same line sent through the event emitter.
void emit_build_event(const BuildEvent& event);

// ---- schemas -----------------------------------------------------------------------------------

// The schema documents of kind "result" and "event" as generic values; the documents of the
// request records BuildEnvironment and BuildOutputs (rooted at each, for the request schema's
// definitions and for tests).
nlohmann::json build_result_schema_document();
nlohmann::json build_event_schema_document();
nlohmann::json build_environment_schema_document();
nlohmann::json build_outputs_schema_document();

}  // namespace vorn_membrane
