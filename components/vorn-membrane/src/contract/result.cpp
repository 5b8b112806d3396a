// Descriptions of the membrane build contract's records on the shared record layer: the result
// records (every key written, null when absent, not closed, no defaults), the progress events,
// and the strict request records of the environment and outputs.

#include "vorn_membrane/contract/result.hpp"

#include <type_traits>

#include "vorn_common/record_policies.hpp"
#include "vorn_common/ndjson_emitter.hpp"
#include "vorn_common/record.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;
using vc::RecordDescription;
using vc::WriteWhen;

namespace {
// Field codecs of this contract.
using Count = vc::UsizeCodec;
using ResultF32 = vc::F32OrNullCodec;
using F32In = vc::F32SaturatingCodec;
using ResultTripleCodec = vc::FixedArrayCodec<ResultF32, 3>;
using TripleIn = vc::FixedArrayCodec<F32In, 3>;
using CountMap = vc::MapCodec<Count>;
using Text = vc::JsonCodec<std::string>;
using Flag = vc::JsonCodec<bool>;
using I32 = vc::JsonCodec<std::int32_t>;
using U64 = vc::JsonCodec<std::uint64_t>;
// Marks a member that is itself a described record. The nested record is read and written through
// its own description, so a change to that description reaches each record that holds it.
template <class T>
using RecordOf = vc::JsonCodec<T>;
// The same for a list of described records, one element at a time. Lists of plain strings, such as
// charge_sources, use vc::ListCodec<Text> directly instead.
template <class T>
using ListOf = vc::ListCodec<vc::JsonCodec<T>>;

// The codec C is named at the call and R is deduced from the member pointer. The member's type
// must equal the codec's value_type, so pairing Count with a float member, for example, fails to
// compile instead of converting silently.
template <class C, class R>
vc::RecordField<R> result_req(std::string key, typename C::value_type R::*member) {
    return vc::required_field<C, R>(std::move(key), member);
}
// Takes only std::optional members; the codec describes the value inside. NullIfAbsent keeps the
// key in the output with null when the member is empty. Request records use this helper as well,
// so an unset gro path is written as null by build_outputs_value.
template <class C, class R>
vc::RecordField<R> result_opt(std::string key, std::optional<typename C::value_type> R::*member) {
    return vc::optional_field<C, R>(std::move(key), member, WriteWhen::NullIfAbsent);
}
// The lambda holds just the member pointer and builds a fresh R each time a default is asked for,
// so R must be default constructible. Changing a member's initializer in the struct therefore
// changes what a request that omits the key means.
template <class C, class R>
vc::RecordField<R> result_dflt(std::string key, typename C::value_type R::*member) {
    // The default is the record's own initial value.
    return vc::defaulted_field<C, R>(std::move(key), member, [member] { return R{}.*member; });
}

// The result records: unknown keys skipped, the object form only.
template <class R>
RecordDescription<R> result_record(std::string name, std::vector<vc::RecordField<R>> fields = {}) {
    // The field list may be left out, which gives a description with a name and no fields yet.
    // event_record uses the second parameter to put its two shared fields ahead of those an event
    // adds.
    return vc::plain_record<R>(std::move(name), std::move(fields));
}

}  // namespace

// ---- request records -----------------------------------------------------------------------------

VORN_RECORD_DESCRIPTION(vc::request_record, IonComponent, result_req<Text>("name", &R::name), result_dflt<F32In>("ratio", &R::ratio),
                        result_dflt<I32>("charge_e", &R::charge_e))
VORN_RECORD_DESCRIPTION(vc::request_record, IonPolicy, result_dflt<Flag>("neutralize", &R::neutralize),
                        result_dflt<Text>("salt_method", &R::salt_method),
                        result_dflt<F32In>("salt_molarity_mol_l", &R::salt_molarity_mol_l),
                        vc::defaulted_field<Text, R>("cation", &R::cation, default_cation),
                        vc::defaulted_field<Text, R>("anion", &R::anion, default_anion),
                        result_dflt<I32>("cation_charge_e", &R::cation_charge_e),
                        result_dflt<I32>("anion_charge_e", &R::anion_charge_e),
                        result_dflt<ListOf<IonComponent>>("cations", &R::cations),
                        result_dflt<ListOf<IonComponent>>("anions", &R::anions))
VORN_RECORD_DESCRIPTION(vc::request_record, SolventComponent, result_req<Text>("name", &R::name),
                        result_dflt<F32In>("ratio", &R::ratio), result_dflt<F32In>("mapping_ratio", &R::mapping_ratio),
                        result_dflt<F32In>("molar_mass_g_mol", &R::molar_mass_g_mol),
                        result_dflt<F32In>("density_kg_m3", &R::density_kg_m3), result_dflt<F32In>("charge_e", &R::charge_e))
VORN_RECORD_DESCRIPTION(vc::request_record, SolventZone, vc::nullable_field<vc::OptionalCodec<Text>, R>("name", &R::name),
                        result_opt<TripleIn>("box_size_angstrom", &R::box_size_angstrom),
                        result_opt<TripleIn>("center_angstrom", &R::center_angstrom),
                        result_opt<F32In>("molarity_mol_l", &R::molarity_mol_l),
                        result_opt<F32In>("salt_molarity_mol_l", &R::salt_molarity_mol_l),
                        result_opt<F32In>("solvent_per_lipid", &R::solvent_per_lipid),
                        result_opt<F32In>("solvent_per_lipid_cutoff", &R::solvent_per_lipid_cutoff),
                        result_dflt<ListOf<SolventComponent>>("species", &R::species))
VORN_RECORD_DESCRIPTION(vc::request_record, SolventPolicy, result_dflt<Flag>("enabled", &R::enabled),
                        result_dflt<Text>("name", &R::name), result_dflt<F32In>("molarity_mol_l", &R::molarity_mol_l),
                        result_dflt<F32In>("mapping_ratio", &R::mapping_ratio),
                        result_dflt<F32In>("molar_mass_g_mol", &R::molar_mass_g_mol),
                        result_dflt<F32In>("density_kg_m3", &R::density_kg_m3),
                        result_opt<TripleIn>("box_size_angstrom", &R::box_size_angstrom),
                        result_opt<TripleIn>("center_angstrom", &R::center_angstrom),
                        result_dflt<F32In>("excluded_bead_radius_angstrom", &R::excluded_bead_radius_angstrom),
                        result_dflt<F32In>("grid_spacing_angstrom", &R::grid_spacing_angstrom),
                        result_dflt<F32In>("exclusion_buffer_angstrom", &R::exclusion_buffer_angstrom),
                        result_opt<F32In>("solvent_per_lipid", &R::solvent_per_lipid),
                        result_dflt<F32In>("solvent_per_lipid_cutoff", &R::solvent_per_lipid_cutoff),
                        result_dflt<ListOf<SolventComponent>>("species", &R::species),
                        result_dflt<ListOf<SolventZone>>("zones", &R::zones))
VORN_RECORD_DESCRIPTION(vc::request_record, BuildEnvironment, result_dflt<RecordOf<IonPolicy>>("ions", &R::ions),
                        result_dflt<RecordOf<SolventPolicy>>("solvent", &R::solvent))
VORN_RECORD_DESCRIPTION(vc::request_record, BuildOutputs, vc::nullable_field<vc::OptionalCodec<Text>, R>("coordinates", &R::coordinates),
                        result_opt<Text>("gro", &R::gro), result_opt<Text>("pdb", &R::pdb), result_opt<Text>("cif", &R::cif),
                        vc::nullable_field<vc::OptionalCodec<Text>, R>("topology", &R::topology),
                        result_opt<Text>("log", &R::log), result_opt<Text>("snapshot", &R::snapshot),
                        result_dflt<Flag>("overwrite", &R::overwrite), result_dflt<Flag>("backup_existing", &R::backup_existing),
                        result_req<Text>("manifest", &R::manifest))

std::string default_anion() { return "Cl-"; }
// This and default_anion are handed to defaulted_field as functions, so the ion names do not come
// from the struct's initializers. The matching charges do, through result_dflt: changing a name
// here leaves cation_charge_e or anion_charge_e at its old default, and the two must be kept in
// step by hand.
std::string default_cation() { return "Na+"; }

// Starts from the struct's own initial values and sets three paths, so the other output paths and
// the overwrite and backup flags stay as the struct defines them. The paths are relative and share
// one directory.
BuildOutputs default_outputs() {
    BuildOutputs o;
    o.coordinates = "outputs/membrane.gro";
    o.topology = "outputs/topol.top";
    // The description of BuildOutputs declares manifest as required, so this path serves callers
    // of default_outputs and does not stand in for a manifest key left out of a request.
    o.manifest = "outputs/membrane_manifest.json";
    return o;
}

// The type argument selects the description, and nested records follow from it: one call covers
// the ions with their cation and anion lists, and the solvent with its species and its zones,
// which have species of their own.
BuildEnvironment read_build_environment(std::string_view text) { return vc::read_json_document<BuildEnvironment>(text); }
// This reader and the next two take one part of the environment as a document of its own. They use
// the same descriptions as the full read, so a part has the same keys and defaults either way.
IonPolicy read_ion_policy(std::string_view text) { return vc::read_json_document<IonPolicy>(text); }
SolventPolicy read_solvent_policy(std::string_view text) { return vc::read_json_document<SolventPolicy>(text); }
SolventZone read_solvent_zone(std::string_view text) { return vc::read_json_document<SolventZone>(text); }
// Here the document as a whole is optional, so "no zone" is a result distinct from a zone whose
// fields are all unset. Use read_solvent_zone where a zone has to be present.
std::optional<SolventZone> read_optional_solvent_zone(std::string_view text) {
    return vc::read_json_document<std::optional<SolventZone>>(text);
}
// Reading handles the record's shape only: nothing in this function touches the file system or
// compares the paths with each other.
BuildOutputs read_build_outputs(std::string_view text) { return vc::read_json_document<BuildOutputs>(text); }

// Uses the description that read_build_environment uses, so the key names agree in both
// directions. Members declared with result_opt, such as a zone's center_angstrom, appear as null
// when they are empty.
nlohmann::json build_environment_value(const BuildEnvironment& env) { return vc::write_generic(env); }
// Writes the flags and all paths, including those that took a default, so the value shows the
// settings in effect and not just the keys the request contained.
nlohmann::json build_outputs_value(const BuildOutputs& outputs) { return vc::write_generic(outputs); }

// ---- result records ------------------------------------------------------------------------------

VORN_RECORD_DESCRIPTION(result_record, OptimizerTraceSample, result_req<Count>("step", &R::step),
                        result_req<ResultF32>("step_multiplier", &R::step_multiplier),
                        result_req<ResultF32>("max_push_angstrom", &R::max_push_angstrom),
                        result_req<ResultF32>("max_total_displacement_angstrom", &R::max_total_displacement_angstrom),
                        result_req<ResultF32>("mean_total_displacement_angstrom", &R::mean_total_displacement_angstrom),
                        result_opt<ResultF32>("min_pair_clearance_angstrom", &R::min_pair_clearance_angstrom),
                        result_req<ResultF32>("max_edge_violation_angstrom", &R::max_edge_violation_angstrom),
                        result_req<ResultF32>("max_exclusion_violation_angstrom", &R::max_exclusion_violation_angstrom))
VORN_RECORD_DESCRIPTION(result_record, PlacementMetrics, result_req<Flag>("relaxation_enabled", &R::relaxation_enabled),
                        result_req<Count>("relaxation_steps", &R::relaxation_steps),
                        result_req<ResultF32>("max_push_angstrom", &R::max_push_angstrom),
                        result_req<Count>("trajectory_frame_count", &R::trajectory_frame_count),
                        result_opt<ResultF32>("optimizer_neighbor_cutoff_angstrom", &R::optimizer_neighbor_cutoff_angstrom),
                        result_req<Count>("neighbor_search_rebuild_count", &R::neighbor_search_rebuild_count),
                        result_req<ResultF32>("max_total_displacement_angstrom", &R::max_total_displacement_angstrom),
                        result_req<ResultF32>("mean_total_displacement_angstrom", &R::mean_total_displacement_angstrom),
                        result_req<ListOf<OptimizerTraceSample>>("optimizer_trace", &R::optimizer_trace),
                        result_opt<ResultF32>("min_pair_clearance_angstrom", &R::min_pair_clearance_angstrom),
                        result_req<ResultF32>("max_edge_violation_angstrom", &R::max_edge_violation_angstrom),
                        result_req<ResultF32>("max_exclusion_violation_angstrom", &R::max_exclusion_violation_angstrom))
VORN_RECORD_DESCRIPTION(result_record, BuildBoxSummary, result_req<Text>("box_type", &R::box_type), result_req<Text>("pbc", &R::pbc),
                        result_req<ResultTripleCodec>("box_size_angstrom", &R::box_size_angstrom),
                        result_req<vc::FixedArrayCodec<ResultF32, 6>>("unit_cell_angstrom", &R::unit_cell_angstrom),
                        result_req<vc::FixedArrayCodec<ResultTripleCodec, 3>>("box_vectors_angstrom", &R::box_vectors_angstrom))
VORN_RECORD_DESCRIPTION(result_record, BuildSummary, result_req<Count>("membrane_count", &R::membrane_count),
                        result_req<Count>("leaflet_count", &R::leaflet_count), result_req<CountMap>("lipid_counts", &R::lipid_counts),
                        result_req<CountMap>("inserted_counts", &R::inserted_counts), result_req<Count>("bead_count", &R::bead_count),
                        result_req<CountMap>("solvent_counts", &R::solvent_counts),
                        result_req<Count>("protein_count", &R::protein_count), result_req<Count>("solute_count", &R::solute_count))
VORN_RECORD_DESCRIPTION(result_record, ComponentChargeSummary, result_req<Text>("name", &R::name), result_req<Count>("count", &R::count),
                        result_opt<ResultF32>("per_instance_net_charge_e", &R::per_instance_net_charge_e),
                        result_opt<ResultF32>("per_instance_bead_charge_sum_e", &R::per_instance_bead_charge_sum_e),
                        result_opt<ResultF32>("charge_balance_delta_e", &R::charge_balance_delta_e),
                        result_opt<ResultF32>("total_charge_e", &R::total_charge_e), result_req<Text>("source", &R::source))
VORN_RECORD_DESCRIPTION(result_record, NeutralizationSummary, result_req<Flag>("enabled", &R::enabled),
                        result_req<Text>("salt_method", &R::salt_method), result_opt<Text>("counterion", &R::counterion),
                        result_req<Count>("counterion_count", &R::counterion_count),
                        result_opt<I32>("counterion_charge_e", &R::counterion_charge_e),
                        result_req<vc::IsizeCodec>("cation_delta", &R::cation_delta),
                        result_req<vc::IsizeCodec>("anion_delta", &R::anion_delta),
                        result_opt<ResultF32>("residual_charge_e", &R::residual_charge_e))
VORN_RECORD_DESCRIPTION(result_record, ChargeBuildSummary,
                        result_req<ListOf<ComponentChargeSummary>>("component_charges", &R::component_charges),
                        result_opt<ResultF32>("net_charge_before_neutralization_e", &R::net_charge_before_neutralization_e),
                        result_opt<ResultF32>("solvent_charge_e", &R::solvent_charge_e),
                        result_opt<ResultF32>("baseline_ion_charge_e", &R::baseline_ion_charge_e),
                        result_opt<ResultF32>("neutralization_input_charge_e", &R::neutralization_input_charge_e),
                        result_req<RecordOf<NeutralizationSummary>>("neutralization", &R::neutralization),
                        result_req<vc::ListCodec<Text>>("charge_sources", &R::charge_sources))
VORN_RECORD_DESCRIPTION(result_record, BuildOutputPolicy, result_req<Flag>("overwrite", &R::overwrite),
                        result_req<Flag>("backup_existing", &R::backup_existing))
VORN_RECORD_DESCRIPTION(result_record, BuildArtifacts, result_opt<Text>("coordinates", &R::coordinates), result_opt<Text>("gro", &R::gro),
                        result_opt<Text>("pdb", &R::pdb), result_opt<Text>("cif", &R::cif),
                        result_opt<Text>("topology", &R::topology), result_opt<Text>("log", &R::log),
                        result_opt<Text>("snapshot", &R::snapshot), result_req<Text>("manifest", &R::manifest),
                        result_req<RecordOf<BuildOutputPolicy>>("output_policy", &R::output_policy))
VORN_RECORD_DESCRIPTION(result_record, PlacementPhaseDensitySummary, result_req<Count>("target_count", &R::target_count),
                        result_req<Count>("placed_count", &R::placed_count),
                        result_req<Count>("initial_candidate_count", &R::initial_candidate_count),
                        result_req<Count>("final_candidate_count", &R::final_candidate_count),
                        result_opt<ResultF32>("candidate_to_target_ratio", &R::candidate_to_target_ratio),
                        result_opt<ResultF32>("placement_fill_fraction", &R::placement_fill_fraction),
                        result_req<Flag>("grid_squeeze_required", &R::grid_squeeze_required))
VORN_RECORD_DESCRIPTION(result_record, InsertedFloodPlacementSummary, result_req<Count>("candidate_count", &R::candidate_count),
                        result_req<Count>("grid_squeeze_pass_count", &R::grid_squeeze_pass_count),
                        result_req<Count>("squeezed_candidate_count", &R::squeezed_candidate_count),
                        result_opt<ResultF32>("min_spacing_angstrom", &R::min_spacing_angstrom),
                        result_req<Count>("kick_attempt_count", &R::kick_attempt_count),
                        result_req<Count>("kicked_inserted_count", &R::kicked_inserted_count),
                        result_req<RecordOf<PlacementPhaseDensitySummary>>("density", &R::density))
VORN_RECORD_DESCRIPTION(result_record, LeafletAreaSummary,
                        result_opt<ResultF32>("available_area_angstrom2", &R::available_area_angstrom2),
                        result_req<Text>("method", &R::method), result_req<Flag>("is_exact", &R::is_exact),
                        result_opt<ResultF32>("reported_error_bound_angstrom2", &R::reported_error_bound_angstrom2))
VORN_RECORD_DESCRIPTION(result_record, LeafletGeometryConstraintDiagnostic, result_req<Text>("name", &R::name),
                        result_req<Text>("kind", &R::kind), result_req<Text>("role", &R::role),
                        result_req<Count>("violation_count", &R::violation_count),
                        result_req<ResultF32>("max_violation_angstrom", &R::max_violation_angstrom))
VORN_RECORD_DESCRIPTION(result_record, LeafletGeometryDiagnostics, result_req<ResultF32>("tolerance_angstrom", &R::tolerance_angstrom),
                        result_req<Count>("constraint_count", &R::constraint_count),
                        result_req<Count>("violation_count", &R::violation_count),
                        result_req<ResultF32>("max_violation_angstrom", &R::max_violation_angstrom),
                        result_req<ListOf<LeafletGeometryConstraintDiagnostic>>("constraints", &R::constraints))
VORN_RECORD_DESCRIPTION(result_record, LeafletPlacementSummary, result_req<Text>("membrane", &R::membrane),
                        result_req<Text>("leaflet", &R::leaflet), result_req<Count>("lipid_count", &R::lipid_count),
                        result_req<Count>("exclusion_count", &R::exclusion_count),
                        result_req<RecordOf<LeafletAreaSummary>>("area", &R::area),
                        result_req<RecordOf<PlacementMetrics>>("metrics", &R::metrics),
                        result_req<RecordOf<LeafletGeometryDiagnostics>>("geometry", &R::geometry))
VORN_RECORD_DESCRIPTION(result_record, SolventPlacementSummary, result_req<Text>("algorithm", &R::algorithm),
                        result_req<Text>("mode", &R::mode), result_opt<U64>("random_seed", &R::random_seed),
                        result_req<ResultF32>("box_volume_nm3", &R::box_volume_nm3),
                        result_req<ResultF32>("excluded_volume_nm3", &R::excluded_volume_nm3),
                        result_req<ResultF32>("free_volume_nm3", &R::free_volume_nm3),
                        result_req<ResultF32>("solvent_material_volume_nm3", &R::solvent_material_volume_nm3),
                        result_req<Count>("grid_point_count", &R::grid_point_count),
                        result_req<Count>("inserted_count", &R::inserted_count),
                        result_req<Count>("grid_squeeze_pass_count", &R::grid_squeeze_pass_count),
                        result_req<Count>("squeezed_candidate_count", &R::squeezed_candidate_count),
                        result_opt<ResultF32>("min_grid_spacing_angstrom", &R::min_grid_spacing_angstrom),
                        result_req<Count>("kick_attempt_count", &R::kick_attempt_count),
                        result_req<Count>("kicked_inserted_count", &R::kicked_inserted_count),
                        result_req<RecordOf<PlacementPhaseDensitySummary>>("density", &R::density))
VORN_RECORD_DESCRIPTION(result_record, PlacementExclusionViolation, result_req<I32>("left_residue_id", &R::left_residue_id),
                        result_req<Text>("left_residue_name", &R::left_residue_name),
                        result_req<Text>("left_atom_name", &R::left_atom_name),
                        result_req<ResultTripleCodec>("left_position_angstrom", &R::left_position_angstrom),
                        result_req<I32>("right_residue_id", &R::right_residue_id),
                        result_req<Text>("right_residue_name", &R::right_residue_name),
                        result_req<Text>("right_atom_name", &R::right_atom_name),
                        result_req<ResultTripleCodec>("right_position_angstrom", &R::right_position_angstrom),
                        result_req<ResultF32>("distance_angstrom", &R::distance_angstrom),
                        result_req<ResultF32>("exclusion_distance_angstrom", &R::exclusion_distance_angstrom),
                        result_req<ResultF32>("margin_angstrom", &R::margin_angstrom))
VORN_RECORD_DESCRIPTION(result_record, PlacementDiagnostics, result_req<Count>("bead_count", &R::bead_count),
                        result_req<Count>("distinct_residue_count", &R::distinct_residue_count),
                        result_req<Count>("excluded_bead_count", &R::excluded_bead_count),
                        result_req<vc::FixedArrayCodec<Flag, 3>>("pbc_axes", &R::pbc_axes),
                        result_req<Flag>("uses_minimum_image", &R::uses_minimum_image),
                        result_req<ResultF32>("tolerance_angstrom", &R::tolerance_angstrom),
                        result_opt<ResultTripleCodec>("bounds_min_angstrom", &R::bounds_min_angstrom),
                        result_opt<ResultTripleCodec>("bounds_max_angstrom", &R::bounds_max_angstrom),
                        result_opt<ResultF32>("min_inter_residue_distance_angstrom", &R::min_inter_residue_distance_angstrom),
                        result_opt<ResultF32>("min_exclusion_margin_angstrom", &R::min_exclusion_margin_angstrom),
                        result_req<Count>("exclusion_violation_count", &R::exclusion_violation_count),
                        result_req<ListOf<PlacementExclusionViolation>>("exclusion_violation_examples",
                                                                        &R::exclusion_violation_examples))
VORN_RECORD_DESCRIPTION(result_record, PlacementBuildSummary, result_req<Text>("algorithm", &R::algorithm),
                        result_req<Text>("mode", &R::mode), result_req<Text>("candidate_source", &R::candidate_source),
                        result_opt<U64>("random_seed", &R::random_seed),
                        result_req<RecordOf<InsertedFloodPlacementSummary>>("inserted_flood", &R::inserted_flood),
                        result_req<ListOf<LeafletPlacementSummary>>("leaflet_metrics", &R::leaflet_metrics),
                        result_opt<RecordOf<SolventPlacementSummary>>("solvent", &R::solvent),
                        result_req<RecordOf<PlacementDiagnostics>>("diagnostics", &R::diagnostics))
VORN_RECORD_DESCRIPTION(vc::agent::problem_description, BuildIssue)
VORN_RECORD_DESCRIPTION(result_record, BuildResult, result_req<Text>("schema_version", &R::schema_version),
                        result_req<Text>("status", &R::status), result_opt<Text>("run_id", &R::run_id),
                        result_req<Text>("mode", &R::mode), result_req<RecordOf<BuildBoxSummary>>("box_meta", &R::box_meta),
                        result_req<RecordOf<BuildSummary>>("summary", &R::summary),
                        result_req<RecordOf<ChargeBuildSummary>>("charge", &R::charge),
                        result_req<RecordOf<PlacementBuildSummary>>("placement", &R::placement),
                        result_req<RecordOf<BuildArtifacts>>("artifacts", &R::artifacts),
                        result_req<ListOf<BuildIssue>>("warnings", &R::warnings),
                        result_req<vc::U128Codec>("elapsed_ms", &R::elapsed_ms))

std::string build_result_manifest_text(const BuildResult& result) { return vc::agent::to_pretty_text(result); }

// The same record as the manifest text, as a JSON value for callers that go on working with it.
// Both come from the BuildResult description, so a field added there shows up in both.
// nlohmann::json sorts object keys, so the order of the description is not kept in this value.
nlohmann::json build_result_value(const BuildResult& result) { return vc::agent::to_generic(result); }

// Converts a single issue by the description that also serves the warnings list of BuildResult, so
// an issue has the same form alone and inside a result.
nlohmann::json build_issue_value(const BuildIssue& issue) { return vc::agent::to_generic(issue); }

// ---- progress events -----------------------------------------------------------------------------

// Each event opens with its kind, the record's name, which is no member and no key of its schema,
// then the schema version.
template <class R>
RecordDescription<R> event_record(std::string name) {
    // The copy is needed because name is moved from in the call below. The order in which
    // arguments are evaluated is not fixed, so a lambda capturing name there could pick up an
    // already emptied string.
    const std::string kind = name;
    // The event field is computed: its lambda ignores the record and returns the captured kind, so
    // no instance can carry a wrong one. schema_version is an ordinary required member, which
    // means that each event type must have a member of that name and of string type.
    return result_record<R>(std::move(name), {vc::computed_field<R, std::string>("event", [kind](const R&) { return kind; }),
                                              result_req<Text>("schema_version", &R::schema_version)});
}

// Each description adds one field to the two shared ones; BuildComplete, for example, has event,
// schema_version and status. A new event needs a description here, a place in the BuildEvent
// variant and an entry in build_event_schema_document. The visitors below are generic and take a
// new alternative without change.
VORN_RECORD_DESCRIPTION(event_record, BuildStarted, result_opt<Text>("run_id", &R::run_id))
VORN_RECORD_DESCRIPTION(event_record, ChargeResolved, result_opt<ResultF32>("net_charge_e", &R::net_charge_e))
VORN_RECORD_DESCRIPTION(event_record, BuildComplete, result_req<Text>("status", &R::status))

namespace {
// Builds the object schema of one event from its description, so the fields are not listed a
// second time. Only the event key is written by hand, because it has no member from which a type
// could be taken.
template <class V>
vc::OrderedJson variant_schema(vc::SchemaGenerator& g) {
    // The type_identity argument is an empty tag that selects the overload for V, so no event has
    // to be constructed just to reach its description.
    const RecordDescription<V>& d = describe_record(std::type_identity<V>{});
    vc::OrderedJson properties = vc::OrderedJson::object();
    // An enum with a single value ties each alternative to its own event name. The oneOf in
    // build_event_schema_document needs this: it demands exactly one match, and events with
    // otherwise similar fields would be hard to tell apart without it.
    properties["event"] = {{"type", "string"}, {"enum", vc::OrderedJson::array({d.name})}};
    // Seeded by hand, since the loop below passes over computed fields and would never add event.
    std::vector<std::string> required{"event"};
    for (const auto& f : d.fields) {
        // The computed event field already has its entry above; letting it through would replace
        // the fixed enum with the field's own schema.
        if (f.presence == vc::RecordField<V>::Presence::Computed) continue;
        // Optional fields are listed here too, so run_id and net_charge_e are described even
        // though they are not added to the required list.
        properties[f.key] = f.schema(g);
        // For BuildStarted this leaves event and schema_version, as run_id is optional; for
        // BuildComplete status is added as a third.
        if (f.presence == vc::RecordField<V>::Presence::Required) required.push_back(f.key);
    }
    // Makes the array independent of the order in which fields are declared, so reordering a
    // description does not alter the schema document.
    std::sort(required.begin(), required.end());
    // No additionalProperties entry is set, so by JSON Schema rules an event with extra keys still
    // validates, and a reader using this schema tolerates fields added later.
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}
}  // namespace

// Returns the text of one event and leaves its delivery to the caller; emit_build_event is the
// counterpart that sends it out itself. The variant must hold a value, since std::visit throws
// std::bad_variant_access on a valueless one.
std::string build_event_line(const BuildEvent& event) {
    // The generic lambda is instantiated once per event type, and each instance picks up that
    // type's description. The float form is the one emit_build_event passes; change both together,
    // or the same net_charge_e could be printed differently on the two routes.
    return std::visit([](const auto& v) { return vc::write_json_text(v, false, vc::FloatText::PlainF32); }, event);
}

void emit_build_event(const BuildEvent& event) {
    // The emitter lives for this call only, so nothing is carried from one event to the next here.
    const vc::NdjsonEmitter emitter{true};
    // Passes the concrete event and not the variant, so the record is written with its own fields
    // and without a wrapper around it.
    std::visit([&](const auto& v) { emitter.emit_record(v, vc::FloatText::PlainF32); }, event);
}

// ---- schemas -------------------------------------------------------------------------------------

nlohmann::json build_result_schema_document() { return vc::record_schema_document<BuildResult>(); }

// Describes the event stream as a choice between the three event types. The list is kept by hand
// and is not derived from BuildEvent, so the compiler gives no warning when a type added to the
// variant is left out here.
nlohmann::json build_event_schema_document() {
    // The three variant_schema calls share the one generator that schema_document passes in, so
    // field schemas for all the events are made in the same context.
    return vc::schema_document("BuildEvent", [](vc::SchemaGenerator& g) {
        return vc::OrderedJson{{"oneOf", vc::OrderedJson::array({variant_schema<BuildStarted>(g), variant_schema<ChargeResolved>(g),
                                                                  variant_schema<BuildComplete>(g)})}};
    });
}

// Generated from the descriptions that read_build_environment uses, so a key added to a request
// record reaches the reader and the published schema in one edit.
nlohmann::json build_environment_schema_document() { return vc::record_schema_document<BuildEnvironment>(); }
// The same holds for the outputs record: its required manifest key is declared once, in the
// description, and serves reader, writer and schema.
nlohmann::json build_outputs_schema_document() { return vc::record_schema_document<BuildOutputs>(); }

}  // namespace vorn_membrane
