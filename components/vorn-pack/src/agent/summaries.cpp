#include "vorn_pack/agent/summaries.hpp"

namespace vorn_pack::agent {

using vorn_common::RecordDescription;
using vorn_common::UsizeCodec;
using vorn_common::WriteWhen;
using vorn_common::optional_field;
using vorn_common::required_field;

namespace {

constexpr WriteWhen kSummariesNull = WriteWhen::NullIfAbsent;

template <class R>
RecordDescription<R> summary_record(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    return d;
}

}  // namespace

#define FIELD(key) required_field(#key, &R::key)
#define OPTIONAL(key) optional_field(#key, &R::key, kSummariesNull)

VORN_RECORD_DESCRIPTION(summary_record, TopologyGraphInventorySummary,
            FIELD(schema_version), FIELD(build_mode),      FIELD(architecture),      FIELD(motif_count),     FIELD(cycle_count),
            FIELD(branch_point_count), FIELD(open_port_count), FIELD(applied_cap_count), FIELD(port_class_count))

VORN_RECORD_DESCRIPTION(summary_record, ChainInstanceMapping,
            FIELD(copy_index), FIELD(source_chain_indices), FIELD(packed_chain_indices))

VORN_RECORD_DESCRIPTION(summary_record, PolymerBuildHandoffSummary,
            FIELD(build_manifest),
            OPTIONAL(manifest_version),
            FIELD(coordinates),
            OPTIONAL(charge_manifest),
            OPTIONAL(topology),
            OPTIONAL(topology_graph),
            OPTIONAL(forcefield_ref),
            FIELD(source_bundle),
            FIELD(summary),
            OPTIONAL(source_structure_path),
            OPTIONAL(source_topology_path),
            OPTIONAL(source_sequence_tokens),
            OPTIONAL(template_sequence_resnames),
            OPTIONAL(applied_residue_resnames),
            FIELD(copy_count),
            FIELD(source_chain_count_per_copy),
            FIELD(chain_instance_mapping))

VORN_RECORD_DESCRIPTION(summary_record, ComponentInventoryItem,
            FIELD(name),           FIELD(count),           FIELD(source_kind),       FIELD(kind),
            FIELD(path),           OPTIONAL(topology),     OPTIONAL(topology_graph), OPTIONAL(topology_graph_summary),
            OPTIONAL(charge_manifest), OPTIONAL(build_manifest), OPTIONAL(forcefield_ref), OPTIONAL(connectivity_hint),
            OPTIONAL(parameter_source), OPTIONAL(aligned_euler), OPTIONAL(polymer_md_handoff))

VORN_RECORD_DESCRIPTION(summary_record, BuiltSoluteArtifact,
            FIELD(path),          FIELD(build_manifest),         OPTIONAL(build_mode),
            OPTIONAL(target_n_repeat), OPTIONAL(conformation_mode), OPTIONAL(seed),
            FIELD(source_bundle), OPTIONAL(forcefield_ref),      OPTIONAL(source_sequence_tokens),
            OPTIONAL(template_sequence_resnames), OPTIONAL(applied_residue_resnames))

VORN_RECORD_DESCRIPTION(summary_record, SourceSoluteManifestArtifact,
            FIELD(kind),
            FIELD(path),
            OPTIONAL(topology),
            OPTIONAL(topology_graph),
            OPTIONAL(charge_manifest),
            OPTIONAL(build_manifest),
            OPTIONAL(connectivity_hint),
            OPTIONAL(parameter_source),
            OPTIONAL(forcefield_ref),
            OPTIONAL(source_structure_path),
            OPTIONAL(source_topology_path),
            OPTIONAL(source_sequence_tokens),
            OPTIONAL(template_sequence_resnames),
            OPTIONAL(applied_residue_resnames),
            FIELD(atom_count),
            OPTIONAL(built_solute_artifact))

VORN_RECORD_DESCRIPTION(summary_record, PolymerArtifactSummary,
            FIELD(build_manifest), FIELD(source_ref), FIELD(target), FIELD(realization))

VORN_RECORD_DESCRIPTION(summary_record, PolymerControlsSummary,
            FIELD(handoff_source), FIELD(target), FIELD(realization))

VORN_RECORD_DESCRIPTION(summary_record, ComponentChargeResolution,
            FIELD(name),     FIELD(count),  FIELD(source_kind), OPTIONAL(charge_manifest), OPTIONAL(topology),
            OPTIONAL(per_instance_net_charge_e), OPTIONAL(total_component_charge_e), OPTIONAL(charge_source),
            FIELD(charge_source_kinds))

VORN_RECORD_DESCRIPTION(summary_record, NeutralizationPreconditions,
            FIELD(requested), FIELD(satisfied), FIELD(missing_charge_components))

VORN_RECORD_DESCRIPTION(summary_record, SaltSummary,
            OPTIONAL(name), OPTIONAL(formula), required_field<vorn_common::MapCodec<UsizeCodec>>("species", &R::species),
            OPTIONAL(molar))

VORN_RECORD_DESCRIPTION(summary_record, ResolvedInputsSummary,
            FIELD(morphology_mode),
            FIELD(component_inventory_count),
            FIELD(component_instance_count),
            FIELD(polymer_build_handoff_present),
            OPTIONAL(polymer_build_manifest_version),
            FIELD(topology_graph_present),
            OPTIONAL(topology_graph_version),
            FIELD(output_format),
            FIELD(md_package),
            FIELD(write_conect),
            FIELD(preserve_topology_graph),
            OPTIONAL(charge_source_kind),
            FIELD(charge_source_kinds),
            FIELD(neutralization_preconditions),
            OPTIONAL(salt))

namespace shared_contract {

VORN_RECORD_DESCRIPTION(summary_record, ValidateSuccessEnvelope,
            FIELD(schema_version), FIELD(status), FIELD(valid), FIELD(normalized_request), FIELD(resolved_inputs),
            required_field<vorn_common::ListCodec<vorn_common::JsonCodec<ErrorDetail>>>("warnings", &R::warnings))

}  // namespace shared_contract

#undef FIELD
#undef OPTIONAL

}  // namespace vorn_pack::agent
