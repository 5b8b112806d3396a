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

const RecordDescription<TopologyGraphInventorySummary>& describe_record(std::type_identity<TopologyGraphInventorySummary>) {
    using R = TopologyGraphInventorySummary;
    static const auto d = [] {
        auto d = summary_record<R>("TopologyGraphInventorySummary");
        d.fields = {FIELD(schema_version), FIELD(build_mode),      FIELD(architecture),      FIELD(motif_count),     FIELD(cycle_count),
                    FIELD(branch_point_count), FIELD(open_port_count), FIELD(applied_cap_count), FIELD(port_class_count)};
        return d;
    }();
    return d;
}

const RecordDescription<ChainInstanceMapping>& describe_record(std::type_identity<ChainInstanceMapping>) {
    using R = ChainInstanceMapping;
    static const auto d = [] {
        auto d = summary_record<R>("ChainInstanceMapping");
        d.fields = {FIELD(copy_index), FIELD(source_chain_indices), FIELD(packed_chain_indices)};
        return d;
    }();
    return d;
}

const RecordDescription<PolymerBuildHandoffSummary>& describe_record(std::type_identity<PolymerBuildHandoffSummary>) {
    using R = PolymerBuildHandoffSummary;
    static const auto d = [] {
        auto d = summary_record<R>("PolymerBuildHandoffSummary");
        d.fields = {FIELD(build_manifest),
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
                    FIELD(chain_instance_mapping)};
        return d;
    }();
    return d;
}

const RecordDescription<ComponentInventoryItem>& describe_record(std::type_identity<ComponentInventoryItem>) {
    using R = ComponentInventoryItem;
    static const auto d = [] {
        auto d = summary_record<R>("ComponentInventoryItem");
        d.fields = {FIELD(name),           FIELD(count),           FIELD(source_kind),       FIELD(kind),
                    FIELD(path),           OPTIONAL(topology),     OPTIONAL(topology_graph), OPTIONAL(topology_graph_summary),
                    OPTIONAL(charge_manifest), OPTIONAL(build_manifest), OPTIONAL(forcefield_ref), OPTIONAL(connectivity_hint),
                    OPTIONAL(parameter_source), OPTIONAL(aligned_euler), OPTIONAL(polymer_md_handoff)};
        return d;
    }();
    return d;
}

const RecordDescription<BuiltSoluteArtifact>& describe_record(std::type_identity<BuiltSoluteArtifact>) {
    using R = BuiltSoluteArtifact;
    static const auto d = [] {
        auto d = summary_record<R>("BuiltSoluteArtifact");
        d.fields = {FIELD(path),          FIELD(build_manifest),         OPTIONAL(build_mode),
                    OPTIONAL(target_n_repeat), OPTIONAL(conformation_mode), OPTIONAL(seed),
                    FIELD(source_bundle), OPTIONAL(forcefield_ref),      OPTIONAL(source_sequence_tokens),
                    OPTIONAL(template_sequence_resnames), OPTIONAL(applied_residue_resnames)};
        return d;
    }();
    return d;
}

const RecordDescription<SourceSoluteManifestArtifact>& describe_record(std::type_identity<SourceSoluteManifestArtifact>) {
    using R = SourceSoluteManifestArtifact;
    static const auto d = [] {
        auto d = summary_record<R>("SourceSoluteManifestArtifact");
        d.fields = {FIELD(kind),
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
                    OPTIONAL(built_solute_artifact)};
        return d;
    }();
    return d;
}

const RecordDescription<PolymerArtifactSummary>& describe_record(std::type_identity<PolymerArtifactSummary>) {
    using R = PolymerArtifactSummary;
    static const auto d = [] {
        auto d = summary_record<R>("PolymerArtifactSummary");
        d.fields = {FIELD(build_manifest), FIELD(source_ref), FIELD(target), FIELD(realization)};
        return d;
    }();
    return d;
}

const RecordDescription<PolymerControlsSummary>& describe_record(std::type_identity<PolymerControlsSummary>) {
    using R = PolymerControlsSummary;
    static const auto d = [] {
        auto d = summary_record<R>("PolymerControlsSummary");
        d.fields = {FIELD(handoff_source), FIELD(target), FIELD(realization)};
        return d;
    }();
    return d;
}

const RecordDescription<ComponentChargeResolution>& describe_record(std::type_identity<ComponentChargeResolution>) {
    using R = ComponentChargeResolution;
    static const auto d = [] {
        auto d = summary_record<R>("ComponentChargeResolution");
        d.fields = {FIELD(name),     FIELD(count),  FIELD(source_kind), OPTIONAL(charge_manifest), OPTIONAL(topology),
                    OPTIONAL(per_instance_net_charge_e), OPTIONAL(total_component_charge_e), OPTIONAL(charge_source),
                    FIELD(charge_source_kinds)};
        return d;
    }();
    return d;
}

const RecordDescription<NeutralizationPreconditions>& describe_record(std::type_identity<NeutralizationPreconditions>) {
    using R = NeutralizationPreconditions;
    static const auto d = [] {
        auto d = summary_record<R>("NeutralizationPreconditions");
        d.fields = {FIELD(requested), FIELD(satisfied), FIELD(missing_charge_components)};
        return d;
    }();
    return d;
}

const RecordDescription<SaltSummary>& describe_record(std::type_identity<SaltSummary>) {
    using R = SaltSummary;
    static const auto d = [] {
        auto d = summary_record<R>("SaltSummary");
        d.fields = {OPTIONAL(name), OPTIONAL(formula), required_field<vorn_common::MapCodec<UsizeCodec>>("species", &R::species),
                    OPTIONAL(molar)};
        return d;
    }();
    return d;
}

const RecordDescription<ResolvedInputsSummary>& describe_record(std::type_identity<ResolvedInputsSummary>) {
    using R = ResolvedInputsSummary;
    static const auto d = [] {
        auto d = summary_record<R>("ResolvedInputsSummary");
        d.fields = {FIELD(morphology_mode),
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
                    OPTIONAL(salt)};
        return d;
    }();
    return d;
}

namespace shared_contract {

const RecordDescription<ValidateSuccessEnvelope>& describe_record(std::type_identity<ValidateSuccessEnvelope>) {
    using R = ValidateSuccessEnvelope;
    static const auto d = [] {
        auto d = summary_record<R>("ValidateSuccessEnvelope");
        d.fields = {FIELD(schema_version), FIELD(status), FIELD(valid), FIELD(normalized_request), FIELD(resolved_inputs),
                    required_field<vorn_common::ListCodec<vorn_common::JsonCodec<ErrorDetail>>>("warnings", &R::warnings)};
        return d;
    }();
    return d;
}

}  // namespace shared_contract

#undef FIELD
#undef OPTIONAL

}  // namespace vorn_pack::agent
