/*
 * Describes, record by record, how the pack manifest and the MD-ready package map to JSON: which
 * key each member has, which codec carries it and whether it may be absent. The short macros turn
 * a member name into both the key text and the member pointer, and RECORD hands the resulting list
 * to the shared description macro with manifest_record as the factory. Nested records such as
 * OutputMetadata are described on their own and appear here as plain fields. The macros are
 * undefined again at the end, so they stay local to these descriptions.
 */
#include "vorn_pack/agent/manifest.hpp"

namespace vorn_pack::agent {

using vorn_common::F32OrNullCodec;
using vorn_common::FixedArrayCodec;
using vorn_common::JsonCodec;
using vorn_common::ListCodec;
using vorn_common::MapCodec;
using vorn_common::RecordDescription;
using vorn_common::WriteWhen;
using vorn_common::optional_field;
using vorn_common::required_field;

namespace {

// Passed to each OPTIONAL field below, so an absent value keeps its key in the document with null
// as the value, and a reader can tell "not known" from a misspelt or unsupported key.
constexpr WriteWhen kNull = WriteWhen::NullIfAbsent;
using Counts = MapCodec<JsonCodec<std::uint64_t>>;
using Box = FixedArrayCodec<F32OrNullCodec, 3>;
using BoxMatrix = FixedArrayCodec<Box, 3>;

// Starts an empty description that carries just the record's name; RECORD passes this function on
// by name, and the fields are added from the macro's argument list.
template <class R>
RecordDescription<R> manifest_record(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    return d;
}

}  // namespace

// The member name is also the JSON key, because #key turns the same token into text: FIELD(kind)
// becomes required_field("kind", &R::kind). Renaming a member therefore changes the document
// format. R is the record type within the expansion of RECORD, which is why the fields written out
// by hand below use it too.
#define FIELD(key) required_field(#key, &R::key)
#define FLOAT(key) required_field<F32OrNullCodec>(#key, &R::key)
#define OPTIONAL(key) optional_field(#key, &R::key, kNull)
#define OPTIONAL_FLOAT(key) optional_field<F32OrNullCodec>(#key, &R::key, kNull)
#define RECORD(Type, ...) VORN_RECORD_DESCRIPTION(manifest_record, Type, __VA_ARGS__)

// Floating-point members name F32OrNullCodec through FLOAT, while counts and texts leave the codec
// to be chosen from the member's type. A float added with plain FIELD would not go through that
// codec.
RECORD(FinalBoxDimensions, FLOAT(lx), FLOAT(ly), FLOAT(lz))
RECORD(SolventInventoryItem, FIELD(name), FIELD(kind), OPTIONAL(model), FIELD(molecule_count))
RECORD(IonInventoryItem, FIELD(name), FIELD(kind), FIELD(molecule_count))
RECORD(WrittenMoleculeRun, FIELD(name), FIELD(kind), FIELD(molecule_count))
RECORD(MorphologySummary, FIELD(mode), OPTIONAL(alignment_axis), OPTIONAL_FLOAT(target_density_g_cm3))
RECORD(CoordinatesOutputMetadata, FIELD(path), FIELD(format), FIELD(write_conect))
RECORD(PathFormatMetadata, FIELD(path), FIELD(format))
RECORD(MdPackageOutputMetadata, FIELD(path), FIELD(format), FIELD(preserve_topology_graph))
RECORD(OutputMetadata, FIELD(coordinates), FIELD(manifest), FIELD(md_package))
RECORD(ComponentInputDigest, FIELD(name), OPTIONAL(coordinates), OPTIONAL(topology), OPTIONAL(topology_graph),
       OPTIONAL(charge_manifest), OPTIONAL(build_manifest))
RECORD(PackArtifactDigests, OPTIONAL(coordinates), OPTIONAL(md_package), FIELD(component_inputs))
RECORD(PackEngineDecisions, FIELD(normalized_pack_config_hash), FIELD(request_charge_sources), FIELD(details))
RECORD(OutputSummary, FIELD(coordinates), FIELD(manifest), FIELD(md_package), FIELD(format), FIELD(write_conect),
       FIELD(preserve_topology_graph))
RECORD(PackBuildMetadata, OPTIONAL(git_commit), OPTIONAL(build_timestamp), OPTIONAL(target_triple))
RECORD(PackProvenance, FIELD(cli_version), FIELD(binary_version), FIELD(schema_version), FIELD(request_hash),
       FIELD(engine_config_hash), FIELD(build_metadata))
RECORD(PackManifestSchema, FIELD(schema_version), OPTIONAL(run_id), FIELD(source_solute_artifact),
       OPTIONAL(built_solute_artifact), OPTIONAL(polymer_build_handoff), OPTIONAL(md_ready_polymer_handoff),
       OPTIONAL(polymer_artifact), OPTIONAL(polymer_controls), OPTIONAL(charge_manifest_path), FIELD(charge_manifest_paths),
       FIELD(charge_source_kinds), FIELD(component_charge_resolution),
       required_field<Box>("final_box_size_angstrom", &R::final_box_size_angstrom),
       required_field<BoxMatrix>("final_box_vectors_angstrom", &R::final_box_vectors_angstrom),
       FIELD(final_box_dimensions_angstrom), FIELD(component_inventory), FIELD(molecule_order),
       required_field<ListCodec<JsonCodec<shared_contract::ErrorDetail>>>("warnings", &R::warnings),
       FIELD(polymer_chain_count), required_field<Counts>("residue_counts", &R::residue_counts), FIELD(water_count),
       required_field<Counts>("ion_counts", &R::ion_counts), OPTIONAL_FLOAT(net_charge_before_neutralization),
       FIELD(neutralization_policy_applied), OPTIONAL(target_salt_name), OPTIONAL_FLOAT(target_salt_concentration_molar),
       OPTIONAL(target_salt_formula), FIELD(achieved_salt_count),
       required_field<Counts>("achieved_salt_counts_by_species", &R::achieved_salt_counts_by_species),
       FIELD(morphology_mode), FIELD(morphology), FIELD(output_metadata), FIELD(artifact_digests),
       FIELD(engine_decisions), FIELD(outputs), FIELD(provenance), FIELD(summary))
RECORD(PackManifestPath, FIELD(path))
RECORD(OpenMmHelpers, FIELD(coordinates), FIELD(pack_manifest), OPTIONAL(polymer_build_handoff))
RECORD(MdEngineHelpers, FIELD(openmm))
RECORD(MdReadyPackageSchema, FIELD(schema_version), OPTIONAL(run_id), FIELD(coordinates), FIELD(pack_manifest),
       FIELD(md_package_path), FIELD(preserve_topology_graph), FIELD(topology_graphs), OPTIONAL(polymer_build_handoff),
       FIELD(component_inventory), FIELD(md_engine_helpers))

#undef RECORD
#undef FIELD
#undef FLOAT
#undef OPTIONAL
#undef OPTIONAL_FLOAT

}  // namespace vorn_pack::agent
