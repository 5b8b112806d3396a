#pragma once
// The pack agent's request "vorn-pack.agent.v1" and the chemistry records that travel with it or
// stand alone (registry files, chemistry questions). Every record is described once
// (vorn_common/record.hpp) and read on two roads: the request through its parsed document, each
// fault named by the path of the value that failed; chemistry questions and registry files
// straight from their text, each fault with its line and column.

#include "vorn_pack/agent/shared_contract.hpp"

#include <vorn_common/record.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_pack::agent {

using SpeciesMap = std::map<std::string, std::uint64_t>;

struct ArtifactRef {
    std::string path;
    std::optional<std::string> topology;
    std::optional<std::string> kind;
    std::optional<std::string> connectivity_hint;
    std::optional<std::string> parameter_source;
    std::optional<std::string> charge_manifest;

    bool operator==(const ArtifactRef&) const = default;
};

struct PolymerBuildArtifactRef {
    std::string build_manifest;
    std::optional<std::string> coordinates;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;

    bool operator==(const PolymerBuildArtifactRef&) const = default;
};

// Tagged by "kind": {"kind": "artifact", "artifact": {...}} or {"kind": "polymer_build", ...}.
using ComponentSource = std::variant<ArtifactRef, PolymerBuildArtifactRef>;

struct ComponentRequest {
    std::string name;
    std::uint64_t count = 1;
    ComponentSource source;

    bool operator==(const ComponentRequest&) const = default;
};

struct BoxRequest {
    std::string mode;
    std::optional<float> padding_angstrom;
    std::string shape = "cubic";
    std::optional<nlohmann::json> size_angstrom;

    bool operator==(const BoxRequest&) const = default;
};

struct SolventRequest {
    std::string mode;  // "none" when the object is given without it; empty when the object is absent
    std::optional<std::string> model;

    bool operator==(const SolventRequest&) const = default;
};

struct SaltRequest {
    std::optional<std::string> name;
    std::optional<std::string> formula;
    std::optional<SpeciesMap> species;
    std::optional<float> molar;

    bool operator==(const SaltRequest&) const = default;
};

struct NeutralizeConfig {
    bool enabled = true;
    std::optional<std::string> with;

    bool operator==(const NeutralizeConfig&) const = default;
};

// A plain boolean, or the detailed form; written untagged.
using NeutralizeRequest = std::variant<bool, NeutralizeConfig>;

// Whether neutralisation is asked for, and with which species when one is named.
bool neutralize_enabled(const NeutralizeRequest& request);
std::optional<std::string> neutralize_with(const NeutralizeRequest& request);

struct CustomIonSpeciesRequest {
    std::string species;
    std::vector<std::string> aliases;
    std::string template_name;  // key "template"
    std::string formula_symbol;
    std::int32_t charge_e = 0;
    double mass_amu = 0.0;

    bool operator==(const CustomIonSpeciesRequest&) const = default;
};

struct CustomSaltRequest {
    std::string name;
    std::vector<std::string> aliases;
    std::optional<std::string> formula;
    SpeciesMap species;

    bool operator==(const CustomSaltRequest&) const = default;
};

struct CustomChemistryCatalogRequest {
    std::vector<CustomIonSpeciesRequest> ions;
    std::vector<CustomSaltRequest> salts;

    bool operator==(const CustomChemistryCatalogRequest&) const = default;
};

struct IonRequest {
    NeutralizeRequest neutralize = false;
    std::optional<SaltRequest> salt;
    CustomChemistryCatalogRequest catalog;
    std::optional<float> salt_molar;  // the legacy trio: written only when given
    std::optional<std::string> cation;
    std::optional<std::string> anion;

    bool operator==(const IonRequest&) const = default;
};

struct MorphologyRequest {
    std::string mode;  // "single_chain_solution" when the object is given without it; empty when absent
    std::optional<std::string> alignment_axis;
    std::optional<float> target_density_g_cm3;

    bool operator==(const MorphologyRequest&) const = default;
};

struct EnvironmentRequest {
    BoxRequest box;
    SolventRequest solvent;
    IonRequest ions;
    MorphologyRequest morphology;

    bool operator==(const EnvironmentRequest&) const = default;
};

struct OutputRequest {
    std::string coordinates;
    std::string manifest;
    std::optional<std::string> md_package;
    std::optional<std::string> format;
    bool write_conect = true;
    bool preserve_topology_graph = true;

    bool operator==(const OutputRequest&) const = default;
};

struct BuildRequest {
    std::string schema_version = kAgentSchemaVersion;  // also read under "version"
    std::optional<std::string> run_id;
    std::optional<std::vector<ComponentRequest>> components;
    std::optional<ArtifactRef> solute;
    std::optional<PolymerBuildArtifactRef> polymer_build;
    EnvironmentRequest environment;
    OutputRequest outputs;

    bool operator==(const BuildRequest&) const = default;
};

// The registry files and the chemistry question, read straight from text.
struct IonRegistryEntry {
    std::string species;
    std::vector<std::string> aliases;
    std::string template_name;  // key "template"
    std::string formula_symbol;
    std::int32_t charge_e = 0;
    double mass_amu = 0.0;
    std::optional<std::string> topology_kind;
    std::optional<std::uint64_t> atom_count;
};

struct IonRegistryFile {
    std::vector<IonRegistryEntry> ions;
};

struct SaltRegistryEntry {
    std::string name;
    std::vector<std::string> aliases;
    std::string formula;
    SpeciesMap species;
};

struct SaltRegistryFile {
    std::vector<SaltRegistryEntry> salts;
};

struct ChemistryResolveRequest {
    nlohmann::json box_size_angstrom;
    std::string solvent_model = "tip3p";
    std::optional<SaltRequest> salt;
    std::optional<std::uint64_t> water_count;
    std::optional<float> occupied_volume_angstrom3;
    CustomChemistryCatalogRequest catalog;
    NeutralizeRequest neutralize = false;
    std::optional<float> solute_net_charge_e;
};

// One reading fault of a request: the path of the value that failed ("." for the root) and the
// reader's message.
struct RequestReadFault {
    std::string path;
    std::string message;
};

// The request read from its parsed document (keys in byte order, the later of repeated keys).
// `texts`: those the document was parsed with, if any (integers are then whole as written).
std::variant<BuildRequest, RequestReadFault> read_build_request(const nlohmann::json& document,
                                                                const vorn_common::NumberTexts& texts = {});

// Straight from text; std::runtime_error with the message, " at line L column C" appended.
ChemistryResolveRequest read_chemistry_request(std::string_view text);
IonRegistryFile read_ion_registry_file(std::string_view text);
SaltRegistryFile read_salt_registry_file(std::string_view text);

// Reads, then validates the request: the record, or the rejection envelope (exit code 2).
std::variant<BuildRequest, shared_contract::RunErrorEnvelope> load_agent_request(std::string_view text);

// A box edge given as one number (a cube) or three numbers.
std::array<float, 3> value_to_triplet(const nlohmann::json& value);

// Absent for none, the text for one, the sorted list for more.
std::optional<shared_contract::OneOrManyStrings> one_or_many_strings(std::set<std::string> texts);

// Written forms: compact text (the digest's input) and the generic value.
std::string request_compact_text(const BuildRequest& request);
nlohmann::json request_value(const BuildRequest& request);

vorn_common::RecordDescriber<ArtifactRef> describe_record;
vorn_common::RecordDescriber<PolymerBuildArtifactRef> describe_record;
vorn_common::RecordDescriber<ComponentRequest> describe_record;
vorn_common::RecordDescriber<BoxRequest> describe_record;
vorn_common::RecordDescriber<SolventRequest> describe_record;
vorn_common::RecordDescriber<SaltRequest> describe_record;
vorn_common::RecordDescriber<NeutralizeConfig> describe_record;
vorn_common::RecordDescriber<CustomIonSpeciesRequest> describe_record;
vorn_common::RecordDescriber<CustomSaltRequest> describe_record;
vorn_common::RecordDescriber<CustomChemistryCatalogRequest> describe_record;
vorn_common::RecordDescriber<IonRequest> describe_record;
vorn_common::RecordDescriber<MorphologyRequest> describe_record;
vorn_common::RecordDescriber<EnvironmentRequest> describe_record;
vorn_common::RecordDescriber<OutputRequest> describe_record;
vorn_common::RecordDescriber<BuildRequest> describe_record;
vorn_common::RecordDescriber<IonRegistryEntry> describe_record;
vorn_common::RecordDescriber<IonRegistryFile> describe_record;
vorn_common::RecordDescriber<SaltRegistryEntry> describe_record;
vorn_common::RecordDescriber<SaltRegistryFile> describe_record;
vorn_common::RecordDescriber<ChemistryResolveRequest> describe_record;

}  // namespace vorn_pack::agent

namespace vorn_common {

template <>
struct JsonCodec<vorn_pack::agent::ComponentSource> {
    using value_type = vorn_pack::agent::ComponentSource;
    static value_type read(JsonReader& r);
    static OrderedJson write(const value_type& v);
    template <class W>
    static void emit(W& w, const value_type& v) {
        w.begin_object();
        w.key("kind");
        if (const auto* artifact = std::get_if<vorn_pack::agent::ArtifactRef>(&v)) {
            w.string("artifact");
            w.key("artifact");
            JsonCodec<vorn_pack::agent::ArtifactRef>::emit(w, *artifact);
        } else {
            w.string("polymer_build");
            w.key("polymer_build");
            JsonCodec<vorn_pack::agent::PolymerBuildArtifactRef>::emit(w, std::get<vorn_pack::agent::PolymerBuildArtifactRef>(v));
        }
        w.end_object();
    }
    static OrderedJson schema(SchemaGenerator& g);
};

template <>
struct JsonCodec<vorn_pack::agent::NeutralizeRequest> {
    using value_type = vorn_pack::agent::NeutralizeRequest;
    static value_type read(JsonReader& r);
    static OrderedJson write(const value_type& v);
    template <class W>
    static void emit(W& w, const value_type& v) {
        if (const bool* plain = std::get_if<bool>(&v)) w.boolean(*plain);
        else JsonCodec<vorn_pack::agent::NeutralizeConfig>::emit(w, std::get<vorn_pack::agent::NeutralizeConfig>(v));
    }
    static OrderedJson schema(SchemaGenerator& g);
};

}  // namespace vorn_common
