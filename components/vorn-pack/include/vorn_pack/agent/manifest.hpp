/*
 * Plain records that are filled in memory and then written out as JSON. build_manifest and
 * build_md_ready_package fill the two top-level records from the request and the pack resolution,
 * and the with_paths_relative_to_* functions then return copies with their relative paths
 * rewritten. The manifest takes digests of the coordinates and of the package as input, so both
 * must be known before it is built. Each record has a describe_record declaration, and the variant
 * of inventory entries has its own codec at the end.
 */
#pragma once
// The two documents a pack run writes beside its coordinates: the MD-ready package
// ("vorn-md.md-ready-package.v1") and the pack manifest. Both are written only as pretty text, keys
// in declared order, every key present (absent values as null); a 32-bit float takes its shortest
// text and a non-finite one is written as null.

#include "vorn_pack/agent/shared_contract.hpp"
#include "vorn_pack/agent/summaries.hpp"

#include <vorn_common/record.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_pack::agent {

inline constexpr const char* kMdReadyPackageSchemaVersion = "vorn-md.md-ready-package.v1";
// Fills both cli_version and binary_version in the provenance, so the two change together.
inline constexpr const char* kPackToolVersion = "0.1.0";

// The manifest holds the box in three forms: a size array, three vectors and these named edges. A
// change to how the box is computed must reach all three.
struct FinalBoxDimensions {
    float lx = 0.0f;
    float ly = 0.0f;
    float lz = 0.0f;
};

struct SolventInventoryItem {
    std::string name = "solvent";
    std::string kind = "water";
    std::optional<std::string> model;
    std::uint64_t molecule_count = 0;
};

// Has no model member, so an ion entry lacks that key, whereas a solvent entry without a model
// still writes it as null.
struct IonInventoryItem {
    std::string name;
    std::string kind = "ion";
    std::uint64_t molecule_count = 0;
};

// One run of molecules of one inventory entry, consecutive in the coordinates.
struct WrittenMoleculeRun {
    std::string name;
    std::string kind;
    // Counts neighbours only, not the entry's total. Molecules in the order A A B A give three
    // runs: A with 2, B with 1, A with 1.
    std::uint64_t molecule_count = 0;
};

// Written without a tag, as the object of its shape.
using ManifestInventoryItem = std::variant<ComponentInventoryItem, SolventInventoryItem, IonInventoryItem>;

struct MorphologySummary {
    std::string mode;
    std::optional<std::string> alignment_axis;
    std::optional<float> target_density_g_cm3;
};

// Used by both the manifest and the MD-ready package, so a change here alters both documents.
struct CoordinatesOutputMetadata {
    std::string path;
    std::string format;
    bool write_conect = true;
};

struct PathFormatMetadata {
    std::string path;
    std::string format = "json";
};

struct MdPackageOutputMetadata {
    std::string path;
    std::string format = "json";
    bool preserve_topology_graph = true;
};

struct OutputMetadata {
    CoordinatesOutputMetadata coordinates;
    PathFormatMetadata manifest;
    MdPackageOutputMetadata md_package;
};

// File digests: "sha256:" and 64 lower-case hexadecimal digits, null when the file is absent or
// unreadable.
struct ComponentInputDigest {
    std::string name;
    std::optional<std::string> coordinates;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> build_manifest;
};

// The manifest's own digest has no place here, because writing it into the file would change the
// bytes it covers.
struct PackArtifactDigests {
    std::optional<std::string> coordinates;
    std::optional<std::string> md_package;
    std::vector<ComponentInputDigest> component_inputs;
};

struct PackEngineDecisions {
    std::string normalized_pack_config_hash;
    std::vector<std::string> request_charge_sources;
    // Free-form JSON, null until assigned rather than an empty object. Its object keys come out
    // sorted by name, unlike those of the records around it.
    nlohmann::json details;
};

// Flat counterpart of OutputMetadata, repeating its paths and flags. Both must be kept in
// agreement, and a path added to either also has to be handled by with_paths_relative_to_manifest.
struct OutputSummary {
    std::string coordinates;
    std::string manifest;
    std::string md_package;
    std::string format;
    bool write_conect = true;
    bool preserve_topology_graph = true;
};

struct PackBuildMetadata {
    std::optional<std::string> git_commit;
    std::optional<std::string> build_timestamp;
    std::optional<std::string> target_triple;
};

// Value hashes: 64 lower-case hexadecimal digits, no prefix.
struct PackProvenance {
    std::string cli_version = kPackToolVersion;
    std::string binary_version = kPackToolVersion;
    std::string schema_version = kAgentSchemaVersion;
    // hash_value digests a request's compact JSON as written from the record, not the text
    // received, so spacing in the input does not alter such a digest.
    std::string request_hash;
    std::string engine_config_hash;
    PackBuildMetadata build_metadata;
};

struct PackManifestSchema {
    // The manifest carries the agent contract's version, as its provenance does; only the MD-ready
    // package has a version string of its own.
    std::string schema_version = kAgentSchemaVersion;
    std::optional<std::string> run_id;
    SourceSoluteManifestArtifact source_solute_artifact;
    std::optional<BuiltSoluteArtifact> built_solute_artifact;
    std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
    std::optional<PolymerBuildHandoffSummary> md_ready_polymer_handoff;
    std::optional<PolymerArtifactSummary> polymer_artifact;
    std::optional<PolymerControlsSummary> polymer_controls;
    std::optional<std::string> charge_manifest_path;
    std::vector<std::string> charge_manifest_paths;
    std::vector<std::string> charge_source_kinds;
    std::vector<ComponentChargeResolution> component_charge_resolution;
    // The empty braces zero the floats. Without them a default-initialised manifest would hold
    // indeterminate values here and in the vectors below.
    std::array<float, 3> final_box_size_angstrom{};
    std::array<std::array<float, 3>, 3> final_box_vectors_angstrom{};
    FinalBoxDimensions final_box_dimensions_angstrom;
    std::vector<ManifestInventoryItem> component_inventory;
    // The molecules as the coordinates hold them, run after run: what a topology's molecule list
    // follows.
    std::vector<WrittenMoleculeRun> molecule_order;
    std::vector<shared_contract::ErrorDetail> warnings;
    std::uint64_t polymer_chain_count = 0;
    // An ordered map, so the keys are written in the same sorted order whatever the order of
    // insertion.
    std::map<std::string, std::uint64_t> residue_counts;
    std::uint64_t water_count = 0;
    std::map<std::string, std::uint64_t> ion_counts;
    // Null when absent and also when not finite, so a reader cannot tell these apart; 0 is a real
    // value and must not stand in for an unknown charge.
    std::optional<float> net_charge_before_neutralization;
    std::string neutralization_policy_applied;
    std::optional<std::string> target_salt_name;
    std::optional<float> target_salt_concentration_molar;
    std::optional<std::string> target_salt_formula;
    std::uint64_t achieved_salt_count = 0;
    std::map<std::string, std::uint64_t> achieved_salt_counts_by_species;
    // The mode also has a place in morphology.mode below; set both alike.
    std::string morphology_mode;
    MorphologySummary morphology;
    OutputMetadata output_metadata;
    PackArtifactDigests artifact_digests;
    PackEngineDecisions engine_decisions;
    OutputSummary outputs;
    PackProvenance provenance;
    shared_contract::RunSummary summary;
};

// Wraps a single string so that the package writes an object with a path member instead of bare
// text.
struct PackManifestPath {
    std::string path;
};

// Repeats paths and the hand-off that the package also holds at its top level, so a path rewrite
// has to cover these copies too.
struct OpenMmHelpers {
    std::string coordinates;
    std::string pack_manifest;
    std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
};

struct MdEngineHelpers {
    OpenMmHelpers openmm;
};

// Its paths are relative to its own folder, not the manifest's. With the manifest in out/ and the
// package in out/md/, the file out/a.pdb is a.pdb in the first and ../a.pdb in the second.
struct MdReadyPackageSchema {
    std::string schema_version = kMdReadyPackageSchemaVersion;
    std::optional<std::string> run_id;
    CoordinatesOutputMetadata coordinates;
    PackManifestPath pack_manifest;
    std::string md_package_path;
    bool preserve_topology_graph = true;
    std::vector<std::string> topology_graphs;
    std::optional<PolymerBuildHandoffSummary> polymer_build_handoff;
    // Holds components only: the element type has no room for solvent or ion entries, which the
    // manifest's inventory variant accepts.
    std::vector<ComponentInventoryItem> component_inventory;
    MdEngineHelpers md_engine_helpers;
};

// The same name can be declared repeatedly because RecordDescriber names a function type: each
// line declares an overload, not a variable. A new record needs its own line here and a matching
// definition.
vorn_common::RecordDescriber<FinalBoxDimensions> describe_record;
vorn_common::RecordDescriber<SolventInventoryItem> describe_record;
vorn_common::RecordDescriber<IonInventoryItem> describe_record;
vorn_common::RecordDescriber<MorphologySummary> describe_record;
vorn_common::RecordDescriber<CoordinatesOutputMetadata> describe_record;
vorn_common::RecordDescriber<PathFormatMetadata> describe_record;
vorn_common::RecordDescriber<MdPackageOutputMetadata> describe_record;
vorn_common::RecordDescriber<OutputMetadata> describe_record;
vorn_common::RecordDescriber<ComponentInputDigest> describe_record;
vorn_common::RecordDescriber<PackArtifactDigests> describe_record;
vorn_common::RecordDescriber<PackEngineDecisions> describe_record;
vorn_common::RecordDescriber<OutputSummary> describe_record;
vorn_common::RecordDescriber<PackBuildMetadata> describe_record;
vorn_common::RecordDescriber<PackProvenance> describe_record;
vorn_common::RecordDescriber<PackManifestSchema> describe_record;
vorn_common::RecordDescriber<PackManifestPath> describe_record;
vorn_common::RecordDescriber<OpenMmHelpers> describe_record;
vorn_common::RecordDescriber<MdEngineHelpers> describe_record;
vorn_common::RecordDescriber<MdReadyPackageSchema> describe_record;

}  // namespace vorn_pack::agent

namespace vorn_common {

// An inventory entry as the object of its shape, without a tag.
template <>
struct JsonCodec<vorn_pack::agent::ManifestInventoryItem> {
    using value_type = vorn_pack::agent::ManifestInventoryItem;
    // Written only: a manifest is never read back through its records.
    static value_type read(JsonReader& r) { r.fail("a manifest inventory entry is not read"); }
    template <class W>
    static void emit(W& w, const value_type& v) {
        // Visits the alternative the variant holds and passes it to that type's codec. decay_t
        // strips the const reference from the deduced type, since the codecs are specialised on
        // the plain record types.
        std::visit([&](const auto& item) { JsonCodec<std::decay_t<decltype(item)>>::emit(w, item); }, v);
    }
};

}  // namespace vorn_common
