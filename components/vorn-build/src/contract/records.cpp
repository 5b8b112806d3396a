#include "contract/record_forms.hpp"

#include <stdexcept>

namespace vorn_build::contract {

// Spelt out: a defaulted comparison of this recursive record crashes some compilers.
bool BranchChild::operator==(const BranchChild& other) const {
    return parent_junction == other.parent_junction && child_junction == other.child_junction && sequence == other.sequence &&
           repeat_count == other.repeat_count && child == other.child;
}

using namespace record_forms;

// Optional values are written as null when absent, never left out; a "defaulted" field with a
// record or list type takes its default only when its key is absent (null is a type error).

DESCRIBE(SourceRef,
         required_field("bundle_id", &R::bundle_id),
         required_field("bundle_path", &R::bundle_path),
         optional_field("bundle_digest", &R::bundle_digest, kNull))

DESCRIBE(BlockSpec,
         required_field("token", &R::token),
         required_field<UsizeCodec>("count", &R::count))

DESCRIBE(BranchChild,
         required_field("parent_junction", &R::parent_junction),
         required_field("child_junction", &R::child_junction),
         defaulted_field("sequence", &R::sequence, empty<std::vector<std::string>>()),
         required_field<UsizeCodec>("repeat_count", &R::repeat_count),
         vorn_common::detail::member_field<OptionalBoxCodec<BranchNode>, R>(
             "child", &R::child, vorn_common::RecordField<R>::Presence::Optional, {}, kNull))

DESCRIBE(BranchNode,
         required_field("token", &R::token),
         defaulted_field("children", &R::children, empty<std::vector<BranchChild>>()))

DESCRIBE(GraphTargetNode,
         required_field("id", &R::id),
         required_field("token", &R::token),
         optional_field("applied_resname", &R::applied_resname, kNull))

DESCRIBE(GraphTargetEdge,
         optional_field("id", &R::id, kNull),
         required_field("from", &R::from),
         required_field("to", &R::to),
         required_field("from_junction", &R::from_junction),
         required_field("to_junction", &R::to_junction),
         defaulted_field("bond_order", &R::bond_order, value<std::uint8_t>(1)))

DESCRIBE(TerminiPolicy,
         defaulted_field("head", &R::head, value<std::string>("default")),
         defaulted_field("tail", &R::tail, value<std::string>("default")))

DESCRIBE(StereoSpec,
         defaulted_field("mode", &R::mode, value<std::string>("inherit")))

// `termini` and `stereochemistry` left out hold empty texts: the validation then rejects what
// the target needs, while the termini resolution reads an empty end as the default policy.
DESCRIBE(BuildTarget,
         required_field("mode", &R::mode),
         optional_field("repeat_unit", &R::repeat_unit, kNull),
         optional_field<UsizeCodec>("n_repeat", &R::n_repeat, kNull),
         optional_field<TextList>("sequence", &R::sequence, kNull),
         optional_field<UsizeCodec>("repeat_count", &R::repeat_count, kNull),
         optional_field("blocks", &R::blocks, kNull),
         optional_field<MapCodec<UsizeCodec>>("composition", &R::composition, kNull),
         optional_field<UsizeCodec>("total_units", &R::total_units, kNull),
         optional_field<UsizeCodec>("arm_count", &R::arm_count, kNull),
         optional_field<UsizeCodec>("arm_length", &R::arm_length, kNull),
         optional_field("core_token", &R::core_token, kNull),
         optional_field<TextList>("core_junctions", &R::core_junctions, kNull),
         optional_field<TextList>("arm_sequence", &R::arm_sequence, kNull),
         optional_field<UsizeCodec>("arm_repeat_count", &R::arm_repeat_count, kNull),
         vorn_common::detail::member_field<OptionalBoxCodec<BranchNode>, R>(
             "branch_tree", &R::branch_tree, vorn_common::RecordField<R>::Presence::Optional, {}, kNull),
         optional_field("graph_root", &R::graph_root, kNull),
         optional_field("graph_nodes", &R::graph_nodes, kNull),
         optional_field("graph_edges", &R::graph_edges, kNull),
         defaulted_field("termini", &R::termini, empty<TerminiPolicy>()),
         defaulted_field("stereochemistry", &R::stereochemistry, empty<StereoSpec>()))

DESCRIBE(RelaxSpec,
         defaulted_field("mode", &R::mode, value<std::string>("graph_spring")),
         optional_field<UsizeCodec>("steps", &R::steps, kNull),
         optional_field<F32OrNullCodec>("step_scale", &R::step_scale, kNull),
         optional_field<F32OrNullCodec>("clash_scale", &R::clash_scale, kNull))

DESCRIBE(Realization,
         required_field("conformation_mode", &R::conformation_mode),
         optional_field("seed", &R::seed, kNull),
         optional_field("alignment_axis", &R::alignment_axis, kNull),
         optional_field<UsizeCodec>("ensemble_size", &R::ensemble_size, kNull),
         optional_field("relax", &R::relax, kNull),
         defaulted_field("qc_policy", &R::qc_policy, value<std::string>("strict")))

DESCRIBE(EdgeConformerOverride,
         required_field("edge_id", &R::edge_id),
         defaulted_field("torsion_mode", &R::torsion_mode, value<std::string>("trans")),
         optional_field<F32OrNullCodec>("torsion_deg", &R::torsion_deg, kNull),
         optional_field<FloatPairCodec>("torsion_window_deg", &R::torsion_window_deg, kNull),
         optional_field("ring_mode", &R::ring_mode, kNull))

DESCRIBE(ConformerPolicy,
         defaulted_field("layout_mode", &R::layout_mode, value<std::string>("auto")),
         defaulted_field("default_torsion", &R::default_torsion, value<std::string>("trans")),
         optional_field<F32OrNullCodec>("default_torsion_deg", &R::default_torsion_deg, kNull),
         optional_field<FloatPairCodec>("torsion_window_deg", &R::torsion_window_deg, kNull),
         defaulted_field("branch_spread", &R::branch_spread, value<std::string>("even")),
         defaulted_field("ring_mode", &R::ring_mode, value<std::string>("auto")),
         defaulted_field("edge_overrides", &R::edge_overrides, empty<std::vector<EdgeConformerOverride>>()))

DESCRIBE(PortCapOverride,
         required_field("node_id", &R::node_id),
         required_field("port", &R::port),
         required_field<CapCodec>("cap", &R::cap))

DESCRIBE(ValidationSpec,
         defaulted_field("depth", &R::depth, value<std::string>("deep")),
         defaulted_field("cache_mode", &R::cache_mode, value<std::string>("off")),
         optional_field("cache_dir", &R::cache_dir, kNull))

DESCRIBE(ArtifactRequest,
         required_field("coordinates", &R::coordinates),
         optional_field("raw_coordinates", &R::raw_coordinates, kNull),
         required_field("build_manifest", &R::build_manifest),
         required_field("charge_manifest", &R::charge_manifest),
         optional_field("inpcrd", &R::inpcrd, kNull),
         optional_field("topology", &R::topology, kNull),
         optional_field("topology_graph", &R::topology_graph, kNull),
         optional_field("ensemble_manifest", &R::ensemble_manifest, kNull),
         optional_field("forcefield_ref", &R::forcefield_ref, kNull))

DESCRIBE(BuildRequest,
         defaulted_field("schema_version", &R::schema_version, value<std::string>(kAgentSchema)),
         required_field("request_id", &R::request_id),
         required_field("source_ref", &R::source_ref),
         required_field("target", &R::target),
         required_field("realization", &R::realization),
         optional_field("conformer_policy", &R::conformer_policy, kNull),
         defaulted_field("port_cap_overrides", &R::port_cap_overrides, empty<std::vector<PortCapOverride>>()),
         defaulted_field("validation", &R::validation, empty<ValidationSpec>()),
         required_field("artifacts", &R::artifacts))

DESCRIBE(TrainingContext,
         required_field("mode", &R::mode),
         defaulted_field<UsizeCodec>("training_oligomer_n", &R::training_oligomer_n, value<std::uint64_t>(0)),
         optional_field("notes", &R::notes, kNull))

DESCRIBE(UnitEntry,
         optional_field("display_name", &R::display_name, kNull),
         defaulted_field("junctions", &R::junctions, empty<std::map<std::string, std::string>>()),
         optional_field("template_resname", &R::template_resname, kNull))

DESCRIBE(MotifNodeEntry,
         required_field("id", &R::id),
         required_field("token", &R::token),
         optional_field("applied_resname", &R::applied_resname, kNull))

DESCRIBE(MotifEdgeEntry,
         required_field("from", &R::from),
         required_field("to", &R::to),
         required_field("from_junction", &R::from_junction),
         required_field("to_junction", &R::to_junction),
         defaulted_field("bond_order", &R::bond_order, value<std::uint8_t>(1)))

DESCRIBE(ExposedPortSpec,
         required_field("node_id", &R::node_id),
         required_field("junction", &R::junction),
         optional_field("port_class", &R::port_class, kNull),
         optional_field<CapCodec>("default_cap", &R::default_cap, kNull),
         defaulted_field<ListCodec<CapCodec>>("allowed_caps", &R::allowed_caps, empty<std::vector<CapBinding>>()))

DESCRIBE(MotifEntry,
         optional_field("display_name", &R::display_name, kNull),
         optional_field("root_node_id", &R::root_node_id, kNull),
         defaulted_field("nodes", &R::nodes, empty<std::vector<MotifNodeEntry>>()),
         defaulted_field("edges", &R::edges, empty<std::vector<MotifEdgeEntry>>()),
         defaulted_field("exposed_ports", &R::exposed_ports, empty<std::map<std::string, ExposedPortSpec>>()))

DESCRIBE(JunctionSelector,
         required_field("scope", &R::scope),
         required_field("selector", &R::selector))

DESCRIBE(JunctionEntry,
         required_field("attach_atom", &R::attach_atom),
         defaulted_field("leaving_atoms", &R::leaving_atoms, empty<std::vector<JunctionSelector>>()),
         required_field("bond_order", &R::bond_order),
         defaulted_field("anchor_atoms", &R::anchor_atoms, empty<std::vector<JunctionSelector>>()),
         optional_field("notes", &R::notes, kNull))

DESCRIBE(SourceArtifacts,
         required_field("source_coordinates", &R::source_coordinates),
         optional_field("source_topology_ref", &R::source_topology_ref, kNull),
         optional_field("forcefield_ref", &R::forcefield_ref, kNull),
         optional_field("source_charge_manifest", &R::source_charge_manifest, kNull))

DESCRIBE(SequenceTokenSupport,
         defaulted_field("tokens", &R::tokens, empty<std::vector<std::string>>()),
         defaulted_field<ListCodec<TextPairCodec>>("allowed_adjacencies", &R::allowed_adjacencies,
                                                   empty<std::vector<TextPair>>()))

DESCRIBE(SourceCapabilities,
         defaulted_field("supported_target_modes", &R::supported_target_modes, empty<std::vector<std::string>>()),
         defaulted_field("supported_conformation_modes", &R::supported_conformation_modes, empty<std::vector<std::string>>()),
         defaulted_field("supported_tacticity_modes", &R::supported_tacticity_modes, empty<std::vector<std::string>>()),
         defaulted_field("supported_termini_policies", &R::supported_termini_policies, empty<std::vector<std::string>>()),
         optional_field("sequence_token_support", &R::sequence_token_support, kNull),
         defaulted_field("charge_transfer_supported", &R::charge_transfer_supported, value(false)))

DESCRIBE(SourceBundle,
         required_field("schema_version", &R::schema_version),
         required_field("bundle_id", &R::bundle_id),
         required_field("training_context", &R::training_context),
         defaulted_field<vorn_common::AnyJsonCodec>("provenance", &R::provenance, value(nlohmann::json())),
         defaulted_field("unit_library", &R::unit_library, empty<std::map<std::string, UnitEntry>>()),
         defaulted_field("motif_library", &R::motif_library, empty<std::map<std::string, MotifEntry>>()),
         defaulted_field("junction_library", &R::junction_library, empty<std::map<std::string, JunctionEntry>>()),
         required_field("capabilities", &R::capabilities),
         required_field("artifacts", &R::artifacts),
         defaulted_field<vorn_common::AnyJsonCodec>("charge_model", &R::charge_model, value(nlohmann::json())))


// ------------------------------------------------------------------------------------------
// Reading

namespace {

// Messages name numbers by their shortest form; values under skipped keys are only scanned (no
// nesting budget) but their faults name their key; a fault between keys names the place "?".
constexpr vorn_common::ReaderOptions kReaderOptions{.number_text = vorn_common::NumberText::Shortest,
                                                   .budget_skipped_values = false,
                                                   .name_skipped_keys = true,
                                                   .skipped_trailing_comma_as_missing_member = true};

// The text must be one value: anything but white space after it (a second document, a NUL byte)
// fails with "trailing characters" at its place.
template <class R>
R read_document(std::string_view text) {
    JsonReader reader(text, kReaderOptions);
    reader.set_mark_key_faults(true);
    R value = JsonCodec<R>::read(reader);
    reader.finish();
    return value;
}

}  // namespace

BuildRequest read_build_request(std::string_view text) { return read_document<BuildRequest>(text); }

SourceBundle read_source_bundle(std::string_view text) { return read_document<SourceBundle>(text); }

ArtifactRequest read_artifact_request(const nlohmann::json& value) {
    constexpr std::size_t fields = 9;
    if (value.is_array() && value.size() > fields)
        throw std::runtime_error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    // The generic value holds its keys sorted, so faults follow key order.
    const std::string text = vorn_common::compact_json_text(value);
    try {
        return read_document<ArtifactRequest>(text);
    } catch (const RecordReadError& e) {
        throw std::runtime_error(e.message());
    }
}

std::string tree_compact_text(const nlohmann::json& value) { return vorn_common::compact_json_text(value); }

std::string tree_pretty_text(const nlohmann::json& value) {
    std::string out;
    out.reserve(128);
    vorn_common::JsonTextWriter w(out, true, vorn_common::FloatText::Plain);
    w.value(value);
    return out;
}

}  // namespace vorn_build::contract
