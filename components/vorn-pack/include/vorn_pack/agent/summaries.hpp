#pragma once
// The records that describe a pack run's inputs in the manifest, the MD-ready package and the
// validation answer: component inventory, solute and polymer-build hand-off summaries, charge
// resolution, the resolved-inputs summary and the validation answer itself. Every key is always
// written (absent values as null), in declared order in text and in byte order in generic values.

#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/agent/shared_contract.hpp"

#include <vorn_common/record.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_pack::agent {

using TextList = std::vector<std::string>;

struct TopologyGraphInventorySummary {
    std::string schema_version;
    std::string build_mode;
    std::string architecture;
    std::uint64_t motif_count = 0;
    std::uint64_t cycle_count = 0;
    std::uint64_t branch_point_count = 0;
    std::uint64_t open_port_count = 0;
    std::uint64_t applied_cap_count = 0;
    std::uint64_t port_class_count = 0;
};

struct ChainInstanceMapping {
    std::uint64_t copy_index = 0;
    std::vector<std::uint64_t> source_chain_indices;
    std::vector<std::uint64_t> packed_chain_indices;
};

struct PolymerBuildHandoffSummary {
    std::string build_manifest;
    std::optional<std::string> manifest_version;
    std::string coordinates;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> forcefield_ref;
    nlohmann::json source_bundle;
    nlohmann::json summary;
    std::optional<std::string> source_structure_path;
    std::optional<std::string> source_topology_path;
    std::optional<TextList> source_sequence_tokens;
    std::optional<TextList> template_sequence_resnames;
    std::optional<TextList> applied_residue_resnames;
    std::uint64_t copy_count = 0;
    std::uint64_t source_chain_count_per_copy = 0;
    std::vector<ChainInstanceMapping> chain_instance_mapping;
};

struct ComponentInventoryItem {
    std::string name;
    std::uint64_t count = 0;
    std::string source_kind;
    std::string kind;
    std::string path;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<TopologyGraphInventorySummary> topology_graph_summary;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> build_manifest;
    std::optional<std::string> forcefield_ref;
    std::optional<std::string> connectivity_hint;
    std::optional<std::string> parameter_source;
    std::optional<std::array<float, 3>> aligned_euler;
    std::optional<PolymerBuildHandoffSummary> polymer_md_handoff;
};

struct BuiltSoluteArtifact {
    std::string path;
    std::string build_manifest;
    std::optional<std::string> build_mode;
    std::optional<std::uint64_t> target_n_repeat;
    std::optional<std::string> conformation_mode;
    std::optional<std::uint64_t> seed;
    nlohmann::json source_bundle;
    std::optional<std::string> forcefield_ref;
    std::optional<TextList> source_sequence_tokens;
    std::optional<TextList> template_sequence_resnames;
    std::optional<TextList> applied_residue_resnames;
};

struct SourceSoluteManifestArtifact {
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
    std::uint64_t atom_count = 0;
    std::optional<BuiltSoluteArtifact> built_solute_artifact;
};

struct PolymerArtifactSummary {
    std::string build_manifest;
    nlohmann::json source_ref;
    nlohmann::json target;
    nlohmann::json realization;
};

struct PolymerControlsSummary {
    std::string handoff_source;
    nlohmann::json target;
    nlohmann::json realization;
};

struct ComponentChargeResolution {
    std::string name;
    std::uint64_t count = 0;
    std::string source_kind;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> topology;
    std::optional<float> per_instance_net_charge_e;
    std::optional<float> total_component_charge_e;
    std::optional<std::string> charge_source;
    TextList charge_source_kinds;
};

struct NeutralizationPreconditions {
    bool requested = false;
    bool satisfied = false;
    TextList missing_charge_components;
};

struct SaltSummary {
    std::optional<std::string> name;
    std::optional<std::string> formula;
    SpeciesMap species;
    std::optional<float> molar;
};

struct ResolvedInputsSummary {
    std::string morphology_mode;
    std::uint64_t component_inventory_count = 0;
    std::uint64_t component_instance_count = 0;
    bool polymer_build_handoff_present = false;
    std::optional<shared_contract::OneOrManyStrings> polymer_build_manifest_version;
    bool topology_graph_present = false;
    std::optional<shared_contract::OneOrManyStrings> topology_graph_version;
    std::string output_format;
    std::string md_package;
    bool write_conect = true;
    bool preserve_topology_graph = true;
    std::optional<std::string> charge_source_kind;
    TextList charge_source_kinds;
    NeutralizationPreconditions neutralization_preconditions;
    std::optional<SaltSummary> salt;
};

namespace shared_contract {

struct ValidateSuccessEnvelope {
    std::string schema_version = kAgentSchemaVersion;
    std::string status = "ok";
    bool valid = true;
    BuildRequest normalized_request;
    ResolvedInputsSummary resolved_inputs;
    std::vector<ErrorDetail> warnings;
};

vorn_common::RecordDescriber<ValidateSuccessEnvelope> describe_record;

}  // namespace shared_contract

vorn_common::RecordDescriber<TopologyGraphInventorySummary> describe_record;
vorn_common::RecordDescriber<ChainInstanceMapping> describe_record;
vorn_common::RecordDescriber<PolymerBuildHandoffSummary> describe_record;
vorn_common::RecordDescriber<ComponentInventoryItem> describe_record;
vorn_common::RecordDescriber<BuiltSoluteArtifact> describe_record;
vorn_common::RecordDescriber<SourceSoluteManifestArtifact> describe_record;
vorn_common::RecordDescriber<PolymerArtifactSummary> describe_record;
vorn_common::RecordDescriber<PolymerControlsSummary> describe_record;
vorn_common::RecordDescriber<ComponentChargeResolution> describe_record;
vorn_common::RecordDescriber<NeutralizationPreconditions> describe_record;
vorn_common::RecordDescriber<SaltSummary> describe_record;
vorn_common::RecordDescriber<ResolvedInputsSummary> describe_record;

}  // namespace vorn_pack::agent

namespace vorn_common {

// One text as a string, a list as an array of strings (one element too).
template <>
struct JsonCodec<vorn_pack::agent::shared_contract::OneOrManyStrings> {
    using value_type = vorn_pack::agent::shared_contract::OneOrManyStrings;
    static value_type read(JsonReader& r) {
        if (r.peek() == JsonReader::Next::String) return r.read_string("a string");
        return JsonCodec<std::vector<std::string>>::read(r);
    }
    static OrderedJson write(const value_type& v) {
        if (const auto* one = std::get_if<std::string>(&v)) return JsonCodec<std::string>::write(*one);
        return JsonCodec<std::vector<std::string>>::write(std::get<std::vector<std::string>>(v));
    }
    template <class W>
    static void emit(W& w, const value_type& v) {
        if (const auto* one = std::get_if<std::string>(&v)) w.string(*one);
        else JsonCodec<std::vector<std::string>>::emit(w, std::get<std::vector<std::string>>(v));
    }
};

}  // namespace vorn_common
