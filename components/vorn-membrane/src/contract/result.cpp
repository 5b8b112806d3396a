// Descriptions of the membrane build contract's records on the shared record layer: the result
// records (every key written, null when absent, not closed, no defaults), the progress events,
// and the strict request records of the environment and outputs.

#include "vorn_membrane/contract/result.hpp"

#include <type_traits>

#include "vorn_common/record_policies.hpp"
#include "vorn_common/record.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;
using vc::RecordDescription;
using vc::WriteWhen;

namespace {
// Field codecs of this contract.
using Count = vc::UsizeCodec;
using F32 = vc::F32OrNullCodec;
using F32In = vc::F32SaturatingCodec;
using TripleCodec = vc::FixedArrayCodec<F32, 3>;
using TripleIn = vc::FixedArrayCodec<F32In, 3>;
using CountMap = vc::MapCodec<Count>;

template <class C, class R>
vc::RecordField<R> req(std::string key, typename C::value_type R::*member) {
    return vc::required_field<C, R>(std::move(key), member);
}
template <class C, class R>
vc::RecordField<R> opt(std::string key, std::optional<typename C::value_type> R::*member) {
    return vc::optional_field<C, R>(std::move(key), member, WriteWhen::NullIfAbsent);
}
template <class C, class R>
vc::RecordField<R> dflt(std::string key, typename C::value_type R::*member) {
    // The default is the record's own initial value.
    return vc::defaulted_field<C, R>(std::move(key), member, [member] { return R{}.*member; });
}

template <class R>
RecordDescription<R> result_record(std::string name, std::vector<vc::RecordField<R>> fields) {
    RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = vc::UnknownKeys::Skip;
    d.fields = std::move(fields);
    return d;
}

}  // namespace

// ---- request records -----------------------------------------------------------------------------

const RecordDescription<IonComponent>& describe_record(std::type_identity<IonComponent>) {
    static const auto d = vorn_common::request_record<IonComponent>(
        "IonComponent", {req<vc::JsonCodec<std::string>>("name", &IonComponent::name), dflt<F32In>("ratio", &IonComponent::ratio),
                         dflt<vc::JsonCodec<std::int32_t>>("charge_e", &IonComponent::charge_e)});
    return d;
}

const RecordDescription<IonPolicy>& describe_record(std::type_identity<IonPolicy>) {
    using S = vc::JsonCodec<std::string>;
    using I = vc::JsonCodec<std::int32_t>;
    using L = vc::ListCodec<vc::JsonCodec<IonComponent>>;
    static const auto d = vorn_common::request_record<IonPolicy>(
        "IonPolicy", {dflt<vc::JsonCodec<bool>>("neutralize", &IonPolicy::neutralize), dflt<S>("salt_method", &IonPolicy::salt_method),
                      dflt<F32In>("salt_molarity_mol_l", &IonPolicy::salt_molarity_mol_l),
                      vc::defaulted_field<S, IonPolicy>("cation", &IonPolicy::cation, default_cation),
                      vc::defaulted_field<S, IonPolicy>("anion", &IonPolicy::anion, default_anion),
                      dflt<I>("cation_charge_e", &IonPolicy::cation_charge_e), dflt<I>("anion_charge_e", &IonPolicy::anion_charge_e),
                      dflt<L>("cations", &IonPolicy::cations), dflt<L>("anions", &IonPolicy::anions)});
    return d;
}

const RecordDescription<SolventComponent>& describe_record(std::type_identity<SolventComponent>) {
    using C = SolventComponent;
    static const auto d = vorn_common::request_record<C>(
        "SolventComponent",
        {req<vc::JsonCodec<std::string>>("name", &C::name), dflt<F32In>("ratio", &C::ratio), dflt<F32In>("mapping_ratio", &C::mapping_ratio),
         dflt<F32In>("molar_mass_g_mol", &C::molar_mass_g_mol), dflt<F32In>("density_kg_m3", &C::density_kg_m3),
         dflt<F32In>("charge_e", &C::charge_e)});
    return d;
}

const RecordDescription<SolventZone>& describe_record(std::type_identity<SolventZone>) {
    using Z = SolventZone;
    static const auto d = vorn_common::request_record<Z>(
        "SolventZone",
        {vc::nullable_field<vc::OptionalCodec<vc::JsonCodec<std::string>>, Z>("name", &Z::name),
         vc::optional_field<TripleIn, Z>("box_size_angstrom", &Z::box_size_angstrom, WriteWhen::NullIfAbsent),
         vc::optional_field<TripleIn, Z>("center_angstrom", &Z::center_angstrom, WriteWhen::NullIfAbsent),
         vc::optional_field<F32In, Z>("molarity_mol_l", &Z::molarity_mol_l, WriteWhen::NullIfAbsent),
         vc::optional_field<F32In, Z>("salt_molarity_mol_l", &Z::salt_molarity_mol_l, WriteWhen::NullIfAbsent),
         vc::optional_field<F32In, Z>("solvent_per_lipid", &Z::solvent_per_lipid, WriteWhen::NullIfAbsent),
         vc::optional_field<F32In, Z>("solvent_per_lipid_cutoff", &Z::solvent_per_lipid_cutoff, WriteWhen::NullIfAbsent),
         dflt<vc::ListCodec<vc::JsonCodec<SolventComponent>>>("species", &Z::species)});
    return d;
}

const RecordDescription<SolventPolicy>& describe_record(std::type_identity<SolventPolicy>) {
    using P = SolventPolicy;
    static const auto d = vorn_common::request_record<P>(
        "SolventPolicy",
        {dflt<vc::JsonCodec<bool>>("enabled", &P::enabled), dflt<vc::JsonCodec<std::string>>("name", &P::name),
         dflt<F32In>("molarity_mol_l", &P::molarity_mol_l), dflt<F32In>("mapping_ratio", &P::mapping_ratio),
         dflt<F32In>("molar_mass_g_mol", &P::molar_mass_g_mol), dflt<F32In>("density_kg_m3", &P::density_kg_m3),
         vc::optional_field<TripleIn, P>("box_size_angstrom", &P::box_size_angstrom, WriteWhen::NullIfAbsent),
         vc::optional_field<TripleIn, P>("center_angstrom", &P::center_angstrom, WriteWhen::NullIfAbsent),
         dflt<F32In>("excluded_bead_radius_angstrom", &P::excluded_bead_radius_angstrom),
         dflt<F32In>("grid_spacing_angstrom", &P::grid_spacing_angstrom),
         dflt<F32In>("exclusion_buffer_angstrom", &P::exclusion_buffer_angstrom),
         vc::optional_field<F32In, P>("solvent_per_lipid", &P::solvent_per_lipid, WriteWhen::NullIfAbsent),
         dflt<F32In>("solvent_per_lipid_cutoff", &P::solvent_per_lipid_cutoff),
         dflt<vc::ListCodec<vc::JsonCodec<SolventComponent>>>("species", &P::species),
         dflt<vc::ListCodec<vc::JsonCodec<SolventZone>>>("zones", &P::zones)});
    return d;
}

const RecordDescription<BuildEnvironment>& describe_record(std::type_identity<BuildEnvironment>) {
    static const auto d = vorn_common::request_record<BuildEnvironment>(
        "BuildEnvironment", {dflt<vc::JsonCodec<IonPolicy>>("ions", &BuildEnvironment::ions),
                             dflt<vc::JsonCodec<SolventPolicy>>("solvent", &BuildEnvironment::solvent)});
    return d;
}

const RecordDescription<BuildOutputs>& describe_record(std::type_identity<BuildOutputs>) {
    using O = BuildOutputs;
    using S = vc::JsonCodec<std::string>;
    using N = vc::OptionalCodec<S>;
    static const auto d = vorn_common::request_record<O>(
        "BuildOutputs",
        {vc::nullable_field<N, O>("coordinates", &O::coordinates), vc::optional_field<S, O>("gro", &O::gro, WriteWhen::NullIfAbsent),
         vc::optional_field<S, O>("pdb", &O::pdb, WriteWhen::NullIfAbsent), vc::optional_field<S, O>("cif", &O::cif, WriteWhen::NullIfAbsent),
         vc::nullable_field<N, O>("topology", &O::topology), vc::optional_field<S, O>("log", &O::log, WriteWhen::NullIfAbsent),
         vc::optional_field<S, O>("snapshot", &O::snapshot, WriteWhen::NullIfAbsent),
         dflt<vc::JsonCodec<bool>>("overwrite", &O::overwrite), dflt<vc::JsonCodec<bool>>("backup_existing", &O::backup_existing),
         req<S>("manifest", &O::manifest)});
    return d;
}

std::string default_anion() { return "Cl-"; }
std::string default_cation() { return "Na+"; }

BuildOutputs default_outputs() {
    BuildOutputs o;
    o.coordinates = "outputs/membrane.gro";
    o.topology = "outputs/topol.top";
    o.manifest = "outputs/membrane_manifest.json";
    return o;
}

BuildEnvironment read_build_environment(std::string_view text) { return vc::read_json_document<BuildEnvironment>(text); }
IonPolicy read_ion_policy(std::string_view text) { return vc::read_json_document<IonPolicy>(text); }
SolventPolicy read_solvent_policy(std::string_view text) { return vc::read_json_document<SolventPolicy>(text); }
SolventZone read_solvent_zone(std::string_view text) { return vc::read_json_document<SolventZone>(text); }
std::optional<SolventZone> read_optional_solvent_zone(std::string_view text) {
    return vc::read_json_document<std::optional<SolventZone>>(text);
}
BuildOutputs read_build_outputs(std::string_view text) { return vc::read_json_document<BuildOutputs>(text); }

nlohmann::json build_environment_value(const BuildEnvironment& env) { return vc::write_generic(env); }
nlohmann::json build_outputs_value(const BuildOutputs& outputs) { return vc::write_generic(outputs); }

// ---- result records ------------------------------------------------------------------------------

const RecordDescription<OptimizerTraceSample>& describe_record(std::type_identity<OptimizerTraceSample>) {
    using T = OptimizerTraceSample;
    static const auto d = result_record<T>(
        "OptimizerTraceSample",
        {req<Count>("step", &T::step), req<F32>("step_multiplier", &T::step_multiplier),
         req<F32>("max_push_angstrom", &T::max_push_angstrom),
         req<F32>("max_total_displacement_angstrom", &T::max_total_displacement_angstrom),
         req<F32>("mean_total_displacement_angstrom", &T::mean_total_displacement_angstrom),
         opt<F32>("min_pair_clearance_angstrom", &T::min_pair_clearance_angstrom),
         req<F32>("max_edge_violation_angstrom", &T::max_edge_violation_angstrom),
         req<F32>("max_exclusion_violation_angstrom", &T::max_exclusion_violation_angstrom)});
    return d;
}

const RecordDescription<PlacementMetrics>& describe_record(std::type_identity<PlacementMetrics>) {
    using M = PlacementMetrics;
    static const auto d = result_record<M>(
        "PlacementMetrics",
        {req<vc::JsonCodec<bool>>("relaxation_enabled", &M::relaxation_enabled), req<Count>("relaxation_steps", &M::relaxation_steps),
         req<F32>("max_push_angstrom", &M::max_push_angstrom), req<Count>("trajectory_frame_count", &M::trajectory_frame_count),
         opt<F32>("optimizer_neighbor_cutoff_angstrom", &M::optimizer_neighbor_cutoff_angstrom),
         req<Count>("neighbor_search_rebuild_count", &M::neighbor_search_rebuild_count),
         req<F32>("max_total_displacement_angstrom", &M::max_total_displacement_angstrom),
         req<F32>("mean_total_displacement_angstrom", &M::mean_total_displacement_angstrom),
         req<vc::ListCodec<vc::JsonCodec<OptimizerTraceSample>>>("optimizer_trace", &M::optimizer_trace),
         opt<F32>("min_pair_clearance_angstrom", &M::min_pair_clearance_angstrom),
         req<F32>("max_edge_violation_angstrom", &M::max_edge_violation_angstrom),
         req<F32>("max_exclusion_violation_angstrom", &M::max_exclusion_violation_angstrom)});
    return d;
}

const RecordDescription<BuildBoxSummary>& describe_record(std::type_identity<BuildBoxSummary>) {
    using B = BuildBoxSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<B>(
        "BuildBoxSummary", {req<S>("box_type", &B::box_type), req<S>("pbc", &B::pbc), req<TripleCodec>("box_size_angstrom", &B::box_size_angstrom),
                            req<vc::FixedArrayCodec<F32, 6>>("unit_cell_angstrom", &B::unit_cell_angstrom),
                            req<vc::FixedArrayCodec<TripleCodec, 3>>("box_vectors_angstrom", &B::box_vectors_angstrom)});
    return d;
}

const RecordDescription<BuildSummary>& describe_record(std::type_identity<BuildSummary>) {
    using B = BuildSummary;
    static const auto d = result_record<B>(
        "BuildSummary", {req<Count>("membrane_count", &B::membrane_count), req<Count>("leaflet_count", &B::leaflet_count),
                         req<CountMap>("lipid_counts", &B::lipid_counts), req<CountMap>("inserted_counts", &B::inserted_counts),
                         req<Count>("bead_count", &B::bead_count), req<CountMap>("solvent_counts", &B::solvent_counts),
                         req<Count>("protein_count", &B::protein_count), req<Count>("solute_count", &B::solute_count)});
    return d;
}

const RecordDescription<ComponentChargeSummary>& describe_record(std::type_identity<ComponentChargeSummary>) {
    using C = ComponentChargeSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<C>(
        "ComponentChargeSummary",
        {req<S>("name", &C::name), req<Count>("count", &C::count), opt<F32>("per_instance_net_charge_e", &C::per_instance_net_charge_e),
         opt<F32>("per_instance_bead_charge_sum_e", &C::per_instance_bead_charge_sum_e),
         opt<F32>("charge_balance_delta_e", &C::charge_balance_delta_e), opt<F32>("total_charge_e", &C::total_charge_e),
         req<S>("source", &C::source)});
    return d;
}

const RecordDescription<NeutralizationSummary>& describe_record(std::type_identity<NeutralizationSummary>) {
    using N = NeutralizationSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<N>(
        "NeutralizationSummary",
        {req<vc::JsonCodec<bool>>("enabled", &N::enabled), req<S>("salt_method", &N::salt_method), opt<S>("counterion", &N::counterion),
         req<Count>("counterion_count", &N::counterion_count),
         opt<vc::JsonCodec<std::int32_t>>("counterion_charge_e", &N::counterion_charge_e),
         req<vc::IsizeCodec>("cation_delta", &N::cation_delta), req<vc::IsizeCodec>("anion_delta", &N::anion_delta),
         opt<F32>("residual_charge_e", &N::residual_charge_e)});
    return d;
}

const RecordDescription<ChargeBuildSummary>& describe_record(std::type_identity<ChargeBuildSummary>) {
    using C = ChargeBuildSummary;
    static const auto d = result_record<C>(
        "ChargeBuildSummary",
        {req<vc::ListCodec<vc::JsonCodec<ComponentChargeSummary>>>("component_charges", &C::component_charges),
         opt<F32>("net_charge_before_neutralization_e", &C::net_charge_before_neutralization_e),
         opt<F32>("solvent_charge_e", &C::solvent_charge_e), opt<F32>("baseline_ion_charge_e", &C::baseline_ion_charge_e),
         opt<F32>("neutralization_input_charge_e", &C::neutralization_input_charge_e),
         req<vc::JsonCodec<NeutralizationSummary>>("neutralization", &C::neutralization),
         req<vc::ListCodec<vc::JsonCodec<std::string>>>("charge_sources", &C::charge_sources)});
    return d;
}

const RecordDescription<BuildOutputPolicy>& describe_record(std::type_identity<BuildOutputPolicy>) {
    static const auto d = result_record<BuildOutputPolicy>(
        "BuildOutputPolicy", {req<vc::JsonCodec<bool>>("overwrite", &BuildOutputPolicy::overwrite),
                              req<vc::JsonCodec<bool>>("backup_existing", &BuildOutputPolicy::backup_existing)});
    return d;
}

const RecordDescription<BuildArtifacts>& describe_record(std::type_identity<BuildArtifacts>) {
    using A = BuildArtifacts;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<A>(
        "BuildArtifacts", {opt<S>("coordinates", &A::coordinates), opt<S>("gro", &A::gro), opt<S>("pdb", &A::pdb), opt<S>("cif", &A::cif),
                           opt<S>("topology", &A::topology), opt<S>("log", &A::log), opt<S>("snapshot", &A::snapshot),
                           req<S>("manifest", &A::manifest), req<vc::JsonCodec<BuildOutputPolicy>>("output_policy", &A::output_policy)});
    return d;
}

const RecordDescription<PlacementPhaseDensitySummary>& describe_record(std::type_identity<PlacementPhaseDensitySummary>) {
    using P = PlacementPhaseDensitySummary;
    static const auto d = result_record<P>(
        "PlacementPhaseDensitySummary",
        {req<Count>("target_count", &P::target_count), req<Count>("placed_count", &P::placed_count),
         req<Count>("initial_candidate_count", &P::initial_candidate_count), req<Count>("final_candidate_count", &P::final_candidate_count),
         opt<F32>("candidate_to_target_ratio", &P::candidate_to_target_ratio),
         opt<F32>("placement_fill_fraction", &P::placement_fill_fraction),
         req<vc::JsonCodec<bool>>("grid_squeeze_required", &P::grid_squeeze_required)});
    return d;
}

const RecordDescription<InsertedFloodPlacementSummary>& describe_record(std::type_identity<InsertedFloodPlacementSummary>) {
    using I = InsertedFloodPlacementSummary;
    static const auto d = result_record<I>(
        "InsertedFloodPlacementSummary",
        {req<Count>("candidate_count", &I::candidate_count), req<Count>("grid_squeeze_pass_count", &I::grid_squeeze_pass_count),
         req<Count>("squeezed_candidate_count", &I::squeezed_candidate_count), opt<F32>("min_spacing_angstrom", &I::min_spacing_angstrom),
         req<Count>("kick_attempt_count", &I::kick_attempt_count), req<Count>("kicked_inserted_count", &I::kicked_inserted_count),
         req<vc::JsonCodec<PlacementPhaseDensitySummary>>("density", &I::density)});
    return d;
}

const RecordDescription<LeafletAreaSummary>& describe_record(std::type_identity<LeafletAreaSummary>) {
    using L = LeafletAreaSummary;
    static const auto d = result_record<L>(
        "LeafletAreaSummary", {opt<F32>("available_area_angstrom2", &L::available_area_angstrom2),
                               req<vc::JsonCodec<std::string>>("method", &L::method), req<vc::JsonCodec<bool>>("is_exact", &L::is_exact),
                               opt<F32>("reported_error_bound_angstrom2", &L::reported_error_bound_angstrom2)});
    return d;
}

const RecordDescription<LeafletGeometryConstraintDiagnostic>& describe_record(
    std::type_identity<LeafletGeometryConstraintDiagnostic>) {
    using L = LeafletGeometryConstraintDiagnostic;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<L>(
        "LeafletGeometryConstraintDiagnostic",
        {req<S>("name", &L::name), req<S>("kind", &L::kind), req<S>("role", &L::role), req<Count>("violation_count", &L::violation_count),
         req<F32>("max_violation_angstrom", &L::max_violation_angstrom)});
    return d;
}

const RecordDescription<LeafletGeometryDiagnostics>& describe_record(std::type_identity<LeafletGeometryDiagnostics>) {
    using L = LeafletGeometryDiagnostics;
    static const auto d = result_record<L>(
        "LeafletGeometryDiagnostics",
        {req<F32>("tolerance_angstrom", &L::tolerance_angstrom), req<Count>("constraint_count", &L::constraint_count),
         req<Count>("violation_count", &L::violation_count), req<F32>("max_violation_angstrom", &L::max_violation_angstrom),
         req<vc::ListCodec<vc::JsonCodec<LeafletGeometryConstraintDiagnostic>>>("constraints", &L::constraints)});
    return d;
}

const RecordDescription<LeafletPlacementSummary>& describe_record(std::type_identity<LeafletPlacementSummary>) {
    using L = LeafletPlacementSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<L>(
        "LeafletPlacementSummary",
        {req<S>("membrane", &L::membrane), req<S>("leaflet", &L::leaflet), req<Count>("lipid_count", &L::lipid_count),
         req<Count>("exclusion_count", &L::exclusion_count), req<vc::JsonCodec<LeafletAreaSummary>>("area", &L::area),
         req<vc::JsonCodec<PlacementMetrics>>("metrics", &L::metrics),
         req<vc::JsonCodec<LeafletGeometryDiagnostics>>("geometry", &L::geometry)});
    return d;
}

const RecordDescription<SolventPlacementSummary>& describe_record(std::type_identity<SolventPlacementSummary>) {
    using P = SolventPlacementSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<P>(
        "SolventPlacementSummary",
        {req<S>("algorithm", &P::algorithm), req<S>("mode", &P::mode), opt<vc::JsonCodec<std::uint64_t>>("random_seed", &P::random_seed),
         req<F32>("box_volume_nm3", &P::box_volume_nm3), req<F32>("excluded_volume_nm3", &P::excluded_volume_nm3),
         req<F32>("free_volume_nm3", &P::free_volume_nm3), req<F32>("solvent_material_volume_nm3", &P::solvent_material_volume_nm3),
         req<Count>("grid_point_count", &P::grid_point_count), req<Count>("inserted_count", &P::inserted_count),
         req<Count>("grid_squeeze_pass_count", &P::grid_squeeze_pass_count),
         req<Count>("squeezed_candidate_count", &P::squeezed_candidate_count),
         opt<F32>("min_grid_spacing_angstrom", &P::min_grid_spacing_angstrom), req<Count>("kick_attempt_count", &P::kick_attempt_count),
         req<Count>("kicked_inserted_count", &P::kicked_inserted_count),
         req<vc::JsonCodec<PlacementPhaseDensitySummary>>("density", &P::density)});
    return d;
}

const RecordDescription<PlacementExclusionViolation>& describe_record(std::type_identity<PlacementExclusionViolation>) {
    using P = PlacementExclusionViolation;
    using S = vc::JsonCodec<std::string>;
    using I = vc::JsonCodec<std::int32_t>;
    static const auto d = result_record<P>(
        "PlacementExclusionViolation",
        {req<I>("left_residue_id", &P::left_residue_id), req<S>("left_residue_name", &P::left_residue_name),
         req<S>("left_atom_name", &P::left_atom_name), req<TripleCodec>("left_position_angstrom", &P::left_position_angstrom),
         req<I>("right_residue_id", &P::right_residue_id), req<S>("right_residue_name", &P::right_residue_name),
         req<S>("right_atom_name", &P::right_atom_name), req<TripleCodec>("right_position_angstrom", &P::right_position_angstrom),
         req<F32>("distance_angstrom", &P::distance_angstrom), req<F32>("exclusion_distance_angstrom", &P::exclusion_distance_angstrom),
         req<F32>("margin_angstrom", &P::margin_angstrom)});
    return d;
}

const RecordDescription<PlacementDiagnostics>& describe_record(std::type_identity<PlacementDiagnostics>) {
    using P = PlacementDiagnostics;
    static const auto d = result_record<P>(
        "PlacementDiagnostics",
        {req<Count>("bead_count", &P::bead_count), req<Count>("distinct_residue_count", &P::distinct_residue_count),
         req<Count>("excluded_bead_count", &P::excluded_bead_count),
         req<vc::FixedArrayCodec<vc::JsonCodec<bool>, 3>>("pbc_axes", &P::pbc_axes),
         req<vc::JsonCodec<bool>>("uses_minimum_image", &P::uses_minimum_image), req<F32>("tolerance_angstrom", &P::tolerance_angstrom),
         opt<TripleCodec>("bounds_min_angstrom", &P::bounds_min_angstrom), opt<TripleCodec>("bounds_max_angstrom", &P::bounds_max_angstrom),
         opt<F32>("min_inter_residue_distance_angstrom", &P::min_inter_residue_distance_angstrom),
         opt<F32>("min_exclusion_margin_angstrom", &P::min_exclusion_margin_angstrom),
         req<Count>("exclusion_violation_count", &P::exclusion_violation_count),
         req<vc::ListCodec<vc::JsonCodec<PlacementExclusionViolation>>>("exclusion_violation_examples", &P::exclusion_violation_examples)});
    return d;
}

const RecordDescription<PlacementBuildSummary>& describe_record(std::type_identity<PlacementBuildSummary>) {
    using P = PlacementBuildSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<P>(
        "PlacementBuildSummary",
        {req<S>("algorithm", &P::algorithm), req<S>("mode", &P::mode), req<S>("candidate_source", &P::candidate_source),
         opt<vc::JsonCodec<std::uint64_t>>("random_seed", &P::random_seed),
         req<vc::JsonCodec<InsertedFloodPlacementSummary>>("inserted_flood", &P::inserted_flood),
         req<vc::ListCodec<vc::JsonCodec<LeafletPlacementSummary>>>("leaflet_metrics", &P::leaflet_metrics),
         opt<vc::JsonCodec<SolventPlacementSummary>>("solvent", &P::solvent),
         req<vc::JsonCodec<PlacementDiagnostics>>("diagnostics", &P::diagnostics)});
    return d;
}

const RecordDescription<BuildIssue>& describe_record(std::type_identity<BuildIssue>) {
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<BuildIssue>(
        "BuildIssue", {req<S>("code", &BuildIssue::code), req<S>("path", &BuildIssue::path), req<S>("message", &BuildIssue::message),
                       req<S>("severity", &BuildIssue::severity)});
    return d;
}

const RecordDescription<BuildResult>& describe_record(std::type_identity<BuildResult>) {
    using R = BuildResult;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<R>(
        "BuildResult",
        {req<S>("schema_version", &R::schema_version), req<S>("status", &R::status), opt<S>("run_id", &R::run_id), req<S>("mode", &R::mode),
         req<vc::JsonCodec<BuildBoxSummary>>("box_meta", &R::box_meta), req<vc::JsonCodec<BuildSummary>>("summary", &R::summary),
         req<vc::JsonCodec<ChargeBuildSummary>>("charge", &R::charge),
         req<vc::JsonCodec<PlacementBuildSummary>>("placement", &R::placement),
         req<vc::JsonCodec<BuildArtifacts>>("artifacts", &R::artifacts),
         req<vc::ListCodec<vc::JsonCodec<BuildIssue>>>("warnings", &R::warnings), req<vc::U128Codec>("elapsed_ms", &R::elapsed_ms)});
    return d;
}

std::string build_result_manifest_text(const BuildResult& result) {
    return vc::write_json_text(result, true, vc::FloatText::PlainF32);
}

nlohmann::json build_result_value(const BuildResult& result) { return vc::write_generic(result); }

nlohmann::json build_issue_value(const BuildIssue& issue) { return vc::write_generic(issue); }

// ---- progress events -----------------------------------------------------------------------------

namespace {
const RecordDescription<BuildStarted>& started_fields() {
    static const auto d = result_record<BuildStarted>(
        "BuildStarted", {req<vc::JsonCodec<std::string>>("schema_version", &BuildStarted::schema_version),
                         opt<vc::JsonCodec<std::string>>("run_id", &BuildStarted::run_id)});
    return d;
}
const RecordDescription<ChargeResolved>& resolved_fields() {
    static const auto d = result_record<ChargeResolved>(
        "ChargeResolved", {req<vc::JsonCodec<std::string>>("schema_version", &ChargeResolved::schema_version),
                           opt<F32>("net_charge_e", &ChargeResolved::net_charge_e)});
    return d;
}
const RecordDescription<BuildComplete>& complete_fields() {
    static const auto d = result_record<BuildComplete>(
        "BuildComplete", {req<vc::JsonCodec<std::string>>("schema_version", &BuildComplete::schema_version),
                          req<vc::JsonCodec<std::string>>("status", &BuildComplete::status)});
    return d;
}

template <class V>
void emit_variant(vc::JsonTextWriter& w, const RecordDescription<V>& d, const V& v) {
    w.begin_object();
    w.key("event");
    w.string(d.name);
    for (const auto& f : d.fields) f.emit(w, v);
    w.end_object();
}

template <class V>
vc::OrderedJson variant_schema(vc::SchemaGenerator& g, const RecordDescription<V>& d) {
    vc::OrderedJson properties = vc::OrderedJson::object();
    properties["event"] = {{"type", "string"}, {"enum", vc::OrderedJson::array({d.name})}};
    std::vector<std::string> required{"event"};
    for (const auto& f : d.fields) {
        properties[f.key] = f.schema(g);
        if (f.presence == vc::RecordField<V>::Presence::Required) required.push_back(f.key);
    }
    std::sort(required.begin(), required.end());
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}
}  // namespace

std::string build_event_line(const BuildEvent& event) {
    std::string out;
    vc::JsonTextWriter w(out, false, vc::FloatText::PlainF32);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, BuildStarted>) emit_variant(w, started_fields(), v);
            else if constexpr (std::is_same_v<V, ChargeResolved>) emit_variant(w, resolved_fields(), v);
            else emit_variant(w, complete_fields(), v);
        },
        event);
    return out;
}

// ---- schemas -------------------------------------------------------------------------------------

nlohmann::json build_result_schema_document() { return vc::record_schema_document<BuildResult>(); }

nlohmann::json build_event_schema_document() {
    return vc::schema_document("BuildEvent", [](vc::SchemaGenerator& g) {
        return vc::OrderedJson{{"oneOf", vc::OrderedJson::array({variant_schema(g, started_fields()), variant_schema(g, resolved_fields()),
                                                                  variant_schema(g, complete_fields())})}};
    });
}

nlohmann::json build_environment_schema_document() { return vc::record_schema_document<BuildEnvironment>(); }
nlohmann::json build_outputs_schema_document() { return vc::record_schema_document<BuildOutputs>(); }

}  // namespace vorn_membrane
