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

template <class C, class R>
vc::RecordField<R> result_req(std::string key, typename C::value_type R::*member) {
    return vc::required_field<C, R>(std::move(key), member);
}
template <class C, class R>
vc::RecordField<R> result_opt(std::string key, std::optional<typename C::value_type> R::*member) {
    return vc::optional_field<C, R>(std::move(key), member, WriteWhen::NullIfAbsent);
}
template <class C, class R>
vc::RecordField<R> result_dflt(std::string key, typename C::value_type R::*member) {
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
        "IonComponent", {result_req<vc::JsonCodec<std::string>>("name", &IonComponent::name), result_dflt<F32In>("ratio", &IonComponent::ratio),
                         result_dflt<vc::JsonCodec<std::int32_t>>("charge_e", &IonComponent::charge_e)});
    return d;
}

const RecordDescription<IonPolicy>& describe_record(std::type_identity<IonPolicy>) {
    using S = vc::JsonCodec<std::string>;
    using I = vc::JsonCodec<std::int32_t>;
    using L = vc::ListCodec<vc::JsonCodec<IonComponent>>;
    static const auto d = vorn_common::request_record<IonPolicy>(
        "IonPolicy", {result_dflt<vc::JsonCodec<bool>>("neutralize", &IonPolicy::neutralize), result_dflt<S>("salt_method", &IonPolicy::salt_method),
                      result_dflt<F32In>("salt_molarity_mol_l", &IonPolicy::salt_molarity_mol_l),
                      vc::defaulted_field<S, IonPolicy>("cation", &IonPolicy::cation, default_cation),
                      vc::defaulted_field<S, IonPolicy>("anion", &IonPolicy::anion, default_anion),
                      result_dflt<I>("cation_charge_e", &IonPolicy::cation_charge_e), result_dflt<I>("anion_charge_e", &IonPolicy::anion_charge_e),
                      result_dflt<L>("cations", &IonPolicy::cations), result_dflt<L>("anions", &IonPolicy::anions)});
    return d;
}

const RecordDescription<SolventComponent>& describe_record(std::type_identity<SolventComponent>) {
    using C = SolventComponent;
    static const auto d = vorn_common::request_record<C>(
        "SolventComponent",
        {result_req<vc::JsonCodec<std::string>>("name", &C::name), result_dflt<F32In>("ratio", &C::ratio), result_dflt<F32In>("mapping_ratio", &C::mapping_ratio),
         result_dflt<F32In>("molar_mass_g_mol", &C::molar_mass_g_mol), result_dflt<F32In>("density_kg_m3", &C::density_kg_m3),
         result_dflt<F32In>("charge_e", &C::charge_e)});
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
         result_dflt<vc::ListCodec<vc::JsonCodec<SolventComponent>>>("species", &Z::species)});
    return d;
}

const RecordDescription<SolventPolicy>& describe_record(std::type_identity<SolventPolicy>) {
    using P = SolventPolicy;
    static const auto d = vorn_common::request_record<P>(
        "SolventPolicy",
        {result_dflt<vc::JsonCodec<bool>>("enabled", &P::enabled), result_dflt<vc::JsonCodec<std::string>>("name", &P::name),
         result_dflt<F32In>("molarity_mol_l", &P::molarity_mol_l), result_dflt<F32In>("mapping_ratio", &P::mapping_ratio),
         result_dflt<F32In>("molar_mass_g_mol", &P::molar_mass_g_mol), result_dflt<F32In>("density_kg_m3", &P::density_kg_m3),
         vc::optional_field<TripleIn, P>("box_size_angstrom", &P::box_size_angstrom, WriteWhen::NullIfAbsent),
         vc::optional_field<TripleIn, P>("center_angstrom", &P::center_angstrom, WriteWhen::NullIfAbsent),
         result_dflt<F32In>("excluded_bead_radius_angstrom", &P::excluded_bead_radius_angstrom),
         result_dflt<F32In>("grid_spacing_angstrom", &P::grid_spacing_angstrom),
         result_dflt<F32In>("exclusion_buffer_angstrom", &P::exclusion_buffer_angstrom),
         vc::optional_field<F32In, P>("solvent_per_lipid", &P::solvent_per_lipid, WriteWhen::NullIfAbsent),
         result_dflt<F32In>("solvent_per_lipid_cutoff", &P::solvent_per_lipid_cutoff),
         result_dflt<vc::ListCodec<vc::JsonCodec<SolventComponent>>>("species", &P::species),
         result_dflt<vc::ListCodec<vc::JsonCodec<SolventZone>>>("zones", &P::zones)});
    return d;
}

const RecordDescription<BuildEnvironment>& describe_record(std::type_identity<BuildEnvironment>) {
    static const auto d = vorn_common::request_record<BuildEnvironment>(
        "BuildEnvironment", {result_dflt<vc::JsonCodec<IonPolicy>>("ions", &BuildEnvironment::ions),
                             result_dflt<vc::JsonCodec<SolventPolicy>>("solvent", &BuildEnvironment::solvent)});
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
         result_dflt<vc::JsonCodec<bool>>("overwrite", &O::overwrite), result_dflt<vc::JsonCodec<bool>>("backup_existing", &O::backup_existing),
         result_req<S>("manifest", &O::manifest)});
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
        {result_req<Count>("step", &T::step), result_req<ResultF32>("step_multiplier", &T::step_multiplier),
         result_req<ResultF32>("max_push_angstrom", &T::max_push_angstrom),
         result_req<ResultF32>("max_total_displacement_angstrom", &T::max_total_displacement_angstrom),
         result_req<ResultF32>("mean_total_displacement_angstrom", &T::mean_total_displacement_angstrom),
         result_opt<ResultF32>("min_pair_clearance_angstrom", &T::min_pair_clearance_angstrom),
         result_req<ResultF32>("max_edge_violation_angstrom", &T::max_edge_violation_angstrom),
         result_req<ResultF32>("max_exclusion_violation_angstrom", &T::max_exclusion_violation_angstrom)});
    return d;
}

const RecordDescription<PlacementMetrics>& describe_record(std::type_identity<PlacementMetrics>) {
    using M = PlacementMetrics;
    static const auto d = result_record<M>(
        "PlacementMetrics",
        {result_req<vc::JsonCodec<bool>>("relaxation_enabled", &M::relaxation_enabled), result_req<Count>("relaxation_steps", &M::relaxation_steps),
         result_req<ResultF32>("max_push_angstrom", &M::max_push_angstrom), result_req<Count>("trajectory_frame_count", &M::trajectory_frame_count),
         result_opt<ResultF32>("optimizer_neighbor_cutoff_angstrom", &M::optimizer_neighbor_cutoff_angstrom),
         result_req<Count>("neighbor_search_rebuild_count", &M::neighbor_search_rebuild_count),
         result_req<ResultF32>("max_total_displacement_angstrom", &M::max_total_displacement_angstrom),
         result_req<ResultF32>("mean_total_displacement_angstrom", &M::mean_total_displacement_angstrom),
         result_req<vc::ListCodec<vc::JsonCodec<OptimizerTraceSample>>>("optimizer_trace", &M::optimizer_trace),
         result_opt<ResultF32>("min_pair_clearance_angstrom", &M::min_pair_clearance_angstrom),
         result_req<ResultF32>("max_edge_violation_angstrom", &M::max_edge_violation_angstrom),
         result_req<ResultF32>("max_exclusion_violation_angstrom", &M::max_exclusion_violation_angstrom)});
    return d;
}

const RecordDescription<BuildBoxSummary>& describe_record(std::type_identity<BuildBoxSummary>) {
    using B = BuildBoxSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<B>(
        "BuildBoxSummary", {result_req<S>("box_type", &B::box_type), result_req<S>("pbc", &B::pbc), result_req<ResultTripleCodec>("box_size_angstrom", &B::box_size_angstrom),
                            result_req<vc::FixedArrayCodec<ResultF32, 6>>("unit_cell_angstrom", &B::unit_cell_angstrom),
                            result_req<vc::FixedArrayCodec<ResultTripleCodec, 3>>("box_vectors_angstrom", &B::box_vectors_angstrom)});
    return d;
}

const RecordDescription<BuildSummary>& describe_record(std::type_identity<BuildSummary>) {
    using B = BuildSummary;
    static const auto d = result_record<B>(
        "BuildSummary", {result_req<Count>("membrane_count", &B::membrane_count), result_req<Count>("leaflet_count", &B::leaflet_count),
                         result_req<CountMap>("lipid_counts", &B::lipid_counts), result_req<CountMap>("inserted_counts", &B::inserted_counts),
                         result_req<Count>("bead_count", &B::bead_count), result_req<CountMap>("solvent_counts", &B::solvent_counts),
                         result_req<Count>("protein_count", &B::protein_count), result_req<Count>("solute_count", &B::solute_count)});
    return d;
}

const RecordDescription<ComponentChargeSummary>& describe_record(std::type_identity<ComponentChargeSummary>) {
    using C = ComponentChargeSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<C>(
        "ComponentChargeSummary",
        {result_req<S>("name", &C::name), result_req<Count>("count", &C::count), result_opt<ResultF32>("per_instance_net_charge_e", &C::per_instance_net_charge_e),
         result_opt<ResultF32>("per_instance_bead_charge_sum_e", &C::per_instance_bead_charge_sum_e),
         result_opt<ResultF32>("charge_balance_delta_e", &C::charge_balance_delta_e), result_opt<ResultF32>("total_charge_e", &C::total_charge_e),
         result_req<S>("source", &C::source)});
    return d;
}

const RecordDescription<NeutralizationSummary>& describe_record(std::type_identity<NeutralizationSummary>) {
    using N = NeutralizationSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<N>(
        "NeutralizationSummary",
        {result_req<vc::JsonCodec<bool>>("enabled", &N::enabled), result_req<S>("salt_method", &N::salt_method), result_opt<S>("counterion", &N::counterion),
         result_req<Count>("counterion_count", &N::counterion_count),
         result_opt<vc::JsonCodec<std::int32_t>>("counterion_charge_e", &N::counterion_charge_e),
         result_req<vc::IsizeCodec>("cation_delta", &N::cation_delta), result_req<vc::IsizeCodec>("anion_delta", &N::anion_delta),
         result_opt<ResultF32>("residual_charge_e", &N::residual_charge_e)});
    return d;
}

const RecordDescription<ChargeBuildSummary>& describe_record(std::type_identity<ChargeBuildSummary>) {
    using C = ChargeBuildSummary;
    static const auto d = result_record<C>(
        "ChargeBuildSummary",
        {result_req<vc::ListCodec<vc::JsonCodec<ComponentChargeSummary>>>("component_charges", &C::component_charges),
         result_opt<ResultF32>("net_charge_before_neutralization_e", &C::net_charge_before_neutralization_e),
         result_opt<ResultF32>("solvent_charge_e", &C::solvent_charge_e), result_opt<ResultF32>("baseline_ion_charge_e", &C::baseline_ion_charge_e),
         result_opt<ResultF32>("neutralization_input_charge_e", &C::neutralization_input_charge_e),
         result_req<vc::JsonCodec<NeutralizationSummary>>("neutralization", &C::neutralization),
         result_req<vc::ListCodec<vc::JsonCodec<std::string>>>("charge_sources", &C::charge_sources)});
    return d;
}

const RecordDescription<BuildOutputPolicy>& describe_record(std::type_identity<BuildOutputPolicy>) {
    static const auto d = result_record<BuildOutputPolicy>(
        "BuildOutputPolicy", {result_req<vc::JsonCodec<bool>>("overwrite", &BuildOutputPolicy::overwrite),
                              result_req<vc::JsonCodec<bool>>("backup_existing", &BuildOutputPolicy::backup_existing)});
    return d;
}

const RecordDescription<BuildArtifacts>& describe_record(std::type_identity<BuildArtifacts>) {
    using A = BuildArtifacts;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<A>(
        "BuildArtifacts", {result_opt<S>("coordinates", &A::coordinates), result_opt<S>("gro", &A::gro), result_opt<S>("pdb", &A::pdb), result_opt<S>("cif", &A::cif),
                           result_opt<S>("topology", &A::topology), result_opt<S>("log", &A::log), result_opt<S>("snapshot", &A::snapshot),
                           result_req<S>("manifest", &A::manifest), result_req<vc::JsonCodec<BuildOutputPolicy>>("output_policy", &A::output_policy)});
    return d;
}

const RecordDescription<PlacementPhaseDensitySummary>& describe_record(std::type_identity<PlacementPhaseDensitySummary>) {
    using P = PlacementPhaseDensitySummary;
    static const auto d = result_record<P>(
        "PlacementPhaseDensitySummary",
        {result_req<Count>("target_count", &P::target_count), result_req<Count>("placed_count", &P::placed_count),
         result_req<Count>("initial_candidate_count", &P::initial_candidate_count), result_req<Count>("final_candidate_count", &P::final_candidate_count),
         result_opt<ResultF32>("candidate_to_target_ratio", &P::candidate_to_target_ratio),
         result_opt<ResultF32>("placement_fill_fraction", &P::placement_fill_fraction),
         result_req<vc::JsonCodec<bool>>("grid_squeeze_required", &P::grid_squeeze_required)});
    return d;
}

const RecordDescription<InsertedFloodPlacementSummary>& describe_record(std::type_identity<InsertedFloodPlacementSummary>) {
    using I = InsertedFloodPlacementSummary;
    static const auto d = result_record<I>(
        "InsertedFloodPlacementSummary",
        {result_req<Count>("candidate_count", &I::candidate_count), result_req<Count>("grid_squeeze_pass_count", &I::grid_squeeze_pass_count),
         result_req<Count>("squeezed_candidate_count", &I::squeezed_candidate_count), result_opt<ResultF32>("min_spacing_angstrom", &I::min_spacing_angstrom),
         result_req<Count>("kick_attempt_count", &I::kick_attempt_count), result_req<Count>("kicked_inserted_count", &I::kicked_inserted_count),
         result_req<vc::JsonCodec<PlacementPhaseDensitySummary>>("density", &I::density)});
    return d;
}

const RecordDescription<LeafletAreaSummary>& describe_record(std::type_identity<LeafletAreaSummary>) {
    using L = LeafletAreaSummary;
    static const auto d = result_record<L>(
        "LeafletAreaSummary", {result_opt<ResultF32>("available_area_angstrom2", &L::available_area_angstrom2),
                               result_req<vc::JsonCodec<std::string>>("method", &L::method), result_req<vc::JsonCodec<bool>>("is_exact", &L::is_exact),
                               result_opt<ResultF32>("reported_error_bound_angstrom2", &L::reported_error_bound_angstrom2)});
    return d;
}

const RecordDescription<LeafletGeometryConstraintDiagnostic>& describe_record(
    std::type_identity<LeafletGeometryConstraintDiagnostic>) {
    using L = LeafletGeometryConstraintDiagnostic;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<L>(
        "LeafletGeometryConstraintDiagnostic",
        {result_req<S>("name", &L::name), result_req<S>("kind", &L::kind), result_req<S>("role", &L::role), result_req<Count>("violation_count", &L::violation_count),
         result_req<ResultF32>("max_violation_angstrom", &L::max_violation_angstrom)});
    return d;
}

const RecordDescription<LeafletGeometryDiagnostics>& describe_record(std::type_identity<LeafletGeometryDiagnostics>) {
    using L = LeafletGeometryDiagnostics;
    static const auto d = result_record<L>(
        "LeafletGeometryDiagnostics",
        {result_req<ResultF32>("tolerance_angstrom", &L::tolerance_angstrom), result_req<Count>("constraint_count", &L::constraint_count),
         result_req<Count>("violation_count", &L::violation_count), result_req<ResultF32>("max_violation_angstrom", &L::max_violation_angstrom),
         result_req<vc::ListCodec<vc::JsonCodec<LeafletGeometryConstraintDiagnostic>>>("constraints", &L::constraints)});
    return d;
}

const RecordDescription<LeafletPlacementSummary>& describe_record(std::type_identity<LeafletPlacementSummary>) {
    using L = LeafletPlacementSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<L>(
        "LeafletPlacementSummary",
        {result_req<S>("membrane", &L::membrane), result_req<S>("leaflet", &L::leaflet), result_req<Count>("lipid_count", &L::lipid_count),
         result_req<Count>("exclusion_count", &L::exclusion_count), result_req<vc::JsonCodec<LeafletAreaSummary>>("area", &L::area),
         result_req<vc::JsonCodec<PlacementMetrics>>("metrics", &L::metrics),
         result_req<vc::JsonCodec<LeafletGeometryDiagnostics>>("geometry", &L::geometry)});
    return d;
}

const RecordDescription<SolventPlacementSummary>& describe_record(std::type_identity<SolventPlacementSummary>) {
    using P = SolventPlacementSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<P>(
        "SolventPlacementSummary",
        {result_req<S>("algorithm", &P::algorithm), result_req<S>("mode", &P::mode), result_opt<vc::JsonCodec<std::uint64_t>>("random_seed", &P::random_seed),
         result_req<ResultF32>("box_volume_nm3", &P::box_volume_nm3), result_req<ResultF32>("excluded_volume_nm3", &P::excluded_volume_nm3),
         result_req<ResultF32>("free_volume_nm3", &P::free_volume_nm3), result_req<ResultF32>("solvent_material_volume_nm3", &P::solvent_material_volume_nm3),
         result_req<Count>("grid_point_count", &P::grid_point_count), result_req<Count>("inserted_count", &P::inserted_count),
         result_req<Count>("grid_squeeze_pass_count", &P::grid_squeeze_pass_count),
         result_req<Count>("squeezed_candidate_count", &P::squeezed_candidate_count),
         result_opt<ResultF32>("min_grid_spacing_angstrom", &P::min_grid_spacing_angstrom), result_req<Count>("kick_attempt_count", &P::kick_attempt_count),
         result_req<Count>("kicked_inserted_count", &P::kicked_inserted_count),
         result_req<vc::JsonCodec<PlacementPhaseDensitySummary>>("density", &P::density)});
    return d;
}

const RecordDescription<PlacementExclusionViolation>& describe_record(std::type_identity<PlacementExclusionViolation>) {
    using P = PlacementExclusionViolation;
    using S = vc::JsonCodec<std::string>;
    using I = vc::JsonCodec<std::int32_t>;
    static const auto d = result_record<P>(
        "PlacementExclusionViolation",
        {result_req<I>("left_residue_id", &P::left_residue_id), result_req<S>("left_residue_name", &P::left_residue_name),
         result_req<S>("left_atom_name", &P::left_atom_name), result_req<ResultTripleCodec>("left_position_angstrom", &P::left_position_angstrom),
         result_req<I>("right_residue_id", &P::right_residue_id), result_req<S>("right_residue_name", &P::right_residue_name),
         result_req<S>("right_atom_name", &P::right_atom_name), result_req<ResultTripleCodec>("right_position_angstrom", &P::right_position_angstrom),
         result_req<ResultF32>("distance_angstrom", &P::distance_angstrom), result_req<ResultF32>("exclusion_distance_angstrom", &P::exclusion_distance_angstrom),
         result_req<ResultF32>("margin_angstrom", &P::margin_angstrom)});
    return d;
}

const RecordDescription<PlacementDiagnostics>& describe_record(std::type_identity<PlacementDiagnostics>) {
    using P = PlacementDiagnostics;
    static const auto d = result_record<P>(
        "PlacementDiagnostics",
        {result_req<Count>("bead_count", &P::bead_count), result_req<Count>("distinct_residue_count", &P::distinct_residue_count),
         result_req<Count>("excluded_bead_count", &P::excluded_bead_count),
         result_req<vc::FixedArrayCodec<vc::JsonCodec<bool>, 3>>("pbc_axes", &P::pbc_axes),
         result_req<vc::JsonCodec<bool>>("uses_minimum_image", &P::uses_minimum_image), result_req<ResultF32>("tolerance_angstrom", &P::tolerance_angstrom),
         result_opt<ResultTripleCodec>("bounds_min_angstrom", &P::bounds_min_angstrom), result_opt<ResultTripleCodec>("bounds_max_angstrom", &P::bounds_max_angstrom),
         result_opt<ResultF32>("min_inter_residue_distance_angstrom", &P::min_inter_residue_distance_angstrom),
         result_opt<ResultF32>("min_exclusion_margin_angstrom", &P::min_exclusion_margin_angstrom),
         result_req<Count>("exclusion_violation_count", &P::exclusion_violation_count),
         result_req<vc::ListCodec<vc::JsonCodec<PlacementExclusionViolation>>>("exclusion_violation_examples", &P::exclusion_violation_examples)});
    return d;
}

const RecordDescription<PlacementBuildSummary>& describe_record(std::type_identity<PlacementBuildSummary>) {
    using P = PlacementBuildSummary;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<P>(
        "PlacementBuildSummary",
        {result_req<S>("algorithm", &P::algorithm), result_req<S>("mode", &P::mode), result_req<S>("candidate_source", &P::candidate_source),
         result_opt<vc::JsonCodec<std::uint64_t>>("random_seed", &P::random_seed),
         result_req<vc::JsonCodec<InsertedFloodPlacementSummary>>("inserted_flood", &P::inserted_flood),
         result_req<vc::ListCodec<vc::JsonCodec<LeafletPlacementSummary>>>("leaflet_metrics", &P::leaflet_metrics),
         result_opt<vc::JsonCodec<SolventPlacementSummary>>("solvent", &P::solvent),
         result_req<vc::JsonCodec<PlacementDiagnostics>>("diagnostics", &P::diagnostics)});
    return d;
}

const RecordDescription<BuildIssue>& describe_record(std::type_identity<BuildIssue>) {
    static const auto d = vc::agent::problem_description<BuildIssue>("BuildIssue");
    return d;
}

const RecordDescription<BuildResult>& describe_record(std::type_identity<BuildResult>) {
    using R = BuildResult;
    using S = vc::JsonCodec<std::string>;
    static const auto d = result_record<R>(
        "BuildResult",
        {result_req<S>("schema_version", &R::schema_version), result_req<S>("status", &R::status), result_opt<S>("run_id", &R::run_id), result_req<S>("mode", &R::mode),
         result_req<vc::JsonCodec<BuildBoxSummary>>("box_meta", &R::box_meta), result_req<vc::JsonCodec<BuildSummary>>("summary", &R::summary),
         result_req<vc::JsonCodec<ChargeBuildSummary>>("charge", &R::charge),
         result_req<vc::JsonCodec<PlacementBuildSummary>>("placement", &R::placement),
         result_req<vc::JsonCodec<BuildArtifacts>>("artifacts", &R::artifacts),
         result_req<vc::ListCodec<vc::JsonCodec<BuildIssue>>>("warnings", &R::warnings), result_req<vc::U128Codec>("elapsed_ms", &R::elapsed_ms)});
    return d;
}

std::string build_result_manifest_text(const BuildResult& result) { return vc::agent::to_pretty_text(result); }

nlohmann::json build_result_value(const BuildResult& result) { return vc::agent::to_generic(result); }

nlohmann::json build_issue_value(const BuildIssue& issue) { return vc::agent::to_generic(issue); }

// ---- progress events -----------------------------------------------------------------------------

// Each event opens with its kind, the record's name, which is no member and no key of its schema,
// then the schema version.
template <class R>
RecordDescription<R> event_record(std::string name) {
    const std::string kind = name;
    return result_record<R>(std::move(name), {vc::computed_field<R, std::string>("event", [kind](const R&) { return kind; }),
                                              result_req<vc::JsonCodec<std::string>>("schema_version", &R::schema_version)});
}

VORN_RECORD_DESCRIPTION(event_record, BuildStarted, result_opt<vc::JsonCodec<std::string>>("run_id", &R::run_id))
VORN_RECORD_DESCRIPTION(event_record, ChargeResolved, result_opt<ResultF32>("net_charge_e", &R::net_charge_e))
VORN_RECORD_DESCRIPTION(event_record, BuildComplete, result_req<vc::JsonCodec<std::string>>("status", &R::status))

namespace {
template <class V>
vc::OrderedJson variant_schema(vc::SchemaGenerator& g) {
    const RecordDescription<V>& d = describe_record(std::type_identity<V>{});
    vc::OrderedJson properties = vc::OrderedJson::object();
    properties["event"] = {{"type", "string"}, {"enum", vc::OrderedJson::array({d.name})}};
    std::vector<std::string> required{"event"};
    for (const auto& f : d.fields) {
        if (f.presence == vc::RecordField<V>::Presence::Computed) continue;
        properties[f.key] = f.schema(g);
        if (f.presence == vc::RecordField<V>::Presence::Required) required.push_back(f.key);
    }
    std::sort(required.begin(), required.end());
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}
}  // namespace

std::string build_event_line(const BuildEvent& event) {
    return std::visit([](const auto& v) { return vc::write_json_text(v, false, vc::FloatText::PlainF32); }, event);
}

void emit_build_event(const BuildEvent& event) {
    const vc::NdjsonEmitter emitter{true};
    std::visit([&](const auto& v) { emitter.emit_record(v, vc::FloatText::PlainF32); }, event);
}

// ---- schemas -------------------------------------------------------------------------------------

nlohmann::json build_result_schema_document() { return vc::record_schema_document<BuildResult>(); }

nlohmann::json build_event_schema_document() {
    return vc::schema_document("BuildEvent", [](vc::SchemaGenerator& g) {
        return vc::OrderedJson{{"oneOf", vc::OrderedJson::array({variant_schema<BuildStarted>(g), variant_schema<ChargeResolved>(g),
                                                                  variant_schema<BuildComplete>(g)})}};
    });
}

nlohmann::json build_environment_schema_document() { return vc::record_schema_document<BuildEnvironment>(); }
nlohmann::json build_outputs_schema_document() { return vc::record_schema_document<BuildOutputs>(); }

}  // namespace vorn_membrane
