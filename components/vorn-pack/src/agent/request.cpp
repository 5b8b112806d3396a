/*
 * Turns the text of a build request into a typed BuildRequest or an error envelope, and reads the
 * chemistry request and the ion and salt registries from their own texts. The record descriptions
 * tie JSON members to struct fields, and the two hand-written codecs at the end handle values that
 * can take more than one shape. load_agent_request keeps a fixed order: parse, refuse inline
 * polymer, check the ruled fields of the raw document, read the record, check those fields again
 * on the typed request, validate. The first step that fails ends the load. The chemistry and
 * registry readers go straight from text to record and throw.
 */
#include "vorn_pack/agent/request.hpp"

#include "vorn_pack/agent/validation.hpp"
#include "vorn_common/record_policies.hpp"

#include <stdexcept>
#include <utility>

namespace vorn_pack::agent {

using vorn_common::ExcessElements;
using vorn_common::JsonCodec;
using vorn_common::ListCodec;
using vorn_common::MapCodec;
using vorn_common::OptionalCodec;
using vorn_common::ReaderOptions;
using vorn_common::RecordDescription;
using vorn_common::RecordReadError;
using vorn_common::UsizeCodec;
using vorn_common::WriteWhen;
using vorn_common::defaulted_field;
using vorn_common::optional_field;
using vorn_common::required_field;

namespace {

// Makes an unset optional member appear as null when written, instead of being left out. The
// unlisted ion fields salt_molar, cation and anion do not pass it, so they keep the default of
// optional_field.
constexpr WriteWhen kRequestNull = WriteWhen::NullIfAbsent;
using SpeciesCodec = MapCodec<UsizeCodec>;

// Holds the settings shared by the records described below, so that they all treat unknown members
// and array input alike. A change here reaches the build request, the chemistry request and both
// registries at once.
template <class R>
RecordDescription<R> request_record(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    // A member that no description names is passed over, not refused. That is why
    // load_agent_request looks for polymer itself: the typed read would drop it silently.
    d.unknown_keys = vorn_common::UnknownKeys::Skip;
    // A record may be given as an array of its values as well as an object. The order of the
    // fields in a description is therefore part of the input format, and moving a field changes
    // what an array means.
    d.array_form = true;
    d.array_excess = vorn_common::ArrayExcess::Trailing;
    d.optional_default_null = true;
    return d;
}

using vorn_common::field_defaults::value;

// The request's own road: through the parsed document.
ReaderOptions document_road() {
    ReaderOptions options;
    options.excess_elements = ExcessElements::FewerElements;
    // A fault can then be reported under the spelling the document used, which is why
    // load_agent_request compares the path with both schema_version and version.
    options.paths_name_aliases = true;
    return options;
}

// The single message for a neutralize value that fits neither form. The codec near the end of the
// file raises it, so the detail of what was wrong inside the value is not passed on.
constexpr const char* kUntagged = "data did not match any variant of untagged enum NeutralizeRequest";

// Reads text straight into a record and turns the reader's own exception into a runtime_error.
// Only the what() text survives, so a caller that needs the path as a separate value has to go
// through read_build_request instead.
template <class T>
T read_direct(std::string_view text, const ReaderOptions& options = {}) {
    try {
        return vorn_common::read_json_document<T>(text, options);
    } catch (const RecordReadError& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

// Gives one answer for both forms of the setting. A plain true or false is the answer itself; for
// the detailed form it is the enabled member, which the description defaults to true, so {"with":
// "X"} counts as enabled.
bool neutralize_enabled(const NeutralizeRequest& request) {
    if (const bool* plain = std::get_if<bool>(&request)) return *plain;
    return std::get<NeutralizeConfig>(request).enabled;
}

// Returns the same empty result for a plain boolean and for a detailed form without a with member.
// The name is returned even when enabled is false, so callers have to ask neutralize_enabled
// separately.
std::optional<std::string> neutralize_with(const NeutralizeRequest& request) {
    if (const auto* config = std::get_if<NeutralizeConfig>(&request)) return config->with;
    return std::nullopt;
}

// In the descriptions from here on, a required field must be present, a defaulted one falls back
// to the value given, and an optional one stays unset. Defaults such as SolventRequest{} are built
// by C++, so an absent solvent takes the struct's own initial values, while an empty object takes
// the defaults in the SolventRequest description; the two have to agree for both inputs to mean
// the same. Counts go through UsizeCodec, including the numbers inside a species map. The JSON
// name template maps to template_name because template is a C++ keyword.
VORN_RECORD_DESCRIPTION(request_record, ArtifactRef,
            required_field("path", &R::path),
            optional_field("topology", &R::topology, kRequestNull),
            optional_field("kind", &R::kind, kRequestNull),
            optional_field("connectivity_hint", &R::connectivity_hint, kRequestNull),
            optional_field("parameter_source", &R::parameter_source, kRequestNull),
            optional_field("charge_manifest", &R::charge_manifest, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, PolymerBuildArtifactRef,
            required_field("build_manifest", &R::build_manifest),
            optional_field("coordinates", &R::coordinates, kRequestNull),
            optional_field("charge_manifest", &R::charge_manifest, kRequestNull),
            optional_field("topology", &R::topology, kRequestNull),
            optional_field("topology_graph", &R::topology_graph, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, ComponentRequest,
            required_field("name", &R::name),
            defaulted_field<UsizeCodec>("count", &R::count, value<std::uint64_t>(1)),
            required_field("source", &R::source))

VORN_RECORD_DESCRIPTION(request_record, BoxRequest,
            required_field("mode", &R::mode),
            optional_field("padding_angstrom", &R::padding_angstrom, kRequestNull),
            defaulted_field("shape", &R::shape, value<std::string>("cubic")),
            optional_field("size_angstrom", &R::size_angstrom, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, SolventRequest,
            defaulted_field("mode", &R::mode, value<std::string>("none")),
            optional_field("model", &R::model, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, SaltRequest,
            optional_field("name", &R::name, kRequestNull),
            optional_field("formula", &R::formula, kRequestNull),
            optional_field<SpeciesCodec>("species", &R::species, kRequestNull),
            optional_field("molar", &R::molar, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, NeutralizeConfig,
            defaulted_field("enabled", &R::enabled, value(true)),
            optional_field("with", &R::with, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, CustomIonSpeciesRequest,
            required_field("species", &R::species),
            defaulted_field("aliases", &R::aliases, value(std::vector<std::string>{})),
            required_field("template", &R::template_name),
            required_field("formula_symbol", &R::formula_symbol),
            required_field("charge_e", &R::charge_e),
            required_field("mass_amu", &R::mass_amu))

VORN_RECORD_DESCRIPTION(request_record, CustomSaltRequest,
            required_field("name", &R::name),
            defaulted_field("aliases", &R::aliases, value(std::vector<std::string>{})),
            optional_field("formula", &R::formula, kRequestNull),
            required_field<SpeciesCodec>("species", &R::species))

VORN_RECORD_DESCRIPTION(request_record, CustomChemistryCatalogRequest,
            defaulted_field("ions", &R::ions, value(std::vector<CustomIonSpeciesRequest>{})),
            defaulted_field("salts", &R::salts, value(std::vector<CustomSaltRequest>{})))

VORN_RECORD_DESCRIPTION(request_record, IonRequest,
            defaulted_field("neutralize", &R::neutralize, value(NeutralizeRequest{false})),
            optional_field("salt", &R::salt, kRequestNull),
            defaulted_field("catalog", &R::catalog, value(CustomChemistryCatalogRequest{})),
            vorn_common::unlisted(optional_field("salt_molar", &R::salt_molar)),
            vorn_common::unlisted(optional_field("cation", &R::cation)),
            vorn_common::unlisted(optional_field("anion", &R::anion)))

VORN_RECORD_DESCRIPTION(request_record, MorphologyRequest,
            defaulted_field("mode", &R::mode, value<std::string>("single_chain_solution")),
            optional_field("alignment_axis", &R::alignment_axis, kRequestNull),
            optional_field("target_density_g_cm3", &R::target_density_g_cm3, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, EnvironmentRequest,
            required_field("box", &R::box),
            defaulted_field("solvent", &R::solvent, value(SolventRequest{})),
            defaulted_field("ions", &R::ions, value(IonRequest{})),
            defaulted_field("morphology", &R::morphology, value(MorphologyRequest{})))

VORN_RECORD_DESCRIPTION(request_record, OutputRequest,
            required_field("coordinates", &R::coordinates),
            required_field("manifest", &R::manifest),
            optional_field("md_package", &R::md_package, kRequestNull),
            optional_field("format", &R::format, kRequestNull),
            defaulted_field("write_conect", &R::write_conect, value(true)),
            defaulted_field("preserve_topology_graph", &R::preserve_topology_graph, value(true)))

VORN_RECORD_DESCRIPTION(request_record, BuildRequest,
            vorn_common::also_named(defaulted_field("schema_version", &R::schema_version, value<std::string>(kAgentSchemaVersion)),
            "version"),
            optional_field("run_id", &R::run_id, kRequestNull),
            optional_field("components", &R::components, kRequestNull),
            optional_field("solute", &R::solute, kRequestNull),
            optional_field("polymer_build", &R::polymer_build, kRequestNull),
            required_field("environment", &R::environment),
            required_field("outputs", &R::outputs))

VORN_RECORD_DESCRIPTION(request_record, IonRegistryEntry,
            required_field("species", &R::species),
            defaulted_field("aliases", &R::aliases, value(std::vector<std::string>{})),
            required_field("template", &R::template_name),
            required_field("formula_symbol", &R::formula_symbol),
            required_field("charge_e", &R::charge_e),
            required_field("mass_amu", &R::mass_amu),
            optional_field("topology_kind", &R::topology_kind, kRequestNull),
            optional_field("atom_count", &R::atom_count, kRequestNull))

VORN_RECORD_DESCRIPTION(request_record, IonRegistryFile,
            required_field("ions", &R::ions))

VORN_RECORD_DESCRIPTION(request_record, SaltRegistryEntry,
            required_field("name", &R::name),
            defaulted_field("aliases", &R::aliases, value(std::vector<std::string>{})),
            required_field("formula", &R::formula),
            required_field<SpeciesCodec>("species", &R::species))

VORN_RECORD_DESCRIPTION(request_record, SaltRegistryFile,
            required_field("salts", &R::salts))

VORN_RECORD_DESCRIPTION(request_record, ChemistryResolveRequest,
            required_field("box_size_angstrom", &R::box_size_angstrom),
            defaulted_field("solvent_model", &R::solvent_model, value<std::string>("tip3p")),
            optional_field("salt", &R::salt, kRequestNull),
            optional_field<UsizeCodec>("water_count", &R::water_count, kRequestNull),
            optional_field("occupied_volume_angstrom3", &R::occupied_volume_angstrom3, kRequestNull),
            defaulted_field("catalog", &R::catalog, value(CustomChemistryCatalogRequest{})),
            defaulted_field("neutralize", &R::neutralize, value(NeutralizeRequest{false})),
            optional_field("solute_net_charge_e", &R::solute_net_charge_e, kRequestNull))

std::variant<BuildRequest, RequestReadFault> read_build_request(const nlohmann::json& document,
                                                                const vorn_common::NumberTexts& texts) {
    // Returns the fault as data, with path and message kept apart, because load_agent_request
    // picks the error code from the path. Only RecordReadError is caught; other exceptions pass
    // through.
    try {
        return vorn_common::read_json_value<BuildRequest>(document, document_road(), texts);
    } catch (const RecordReadError& e) {
        return RequestReadFault{e.path_text(), e.message()};
    }
}

// Uses the default reader options, so unlike the registry readers below it does not ask for value
// faults to name their path.
ChemistryResolveRequest read_chemistry_request(std::string_view text) { return read_direct<ChemistryResolveRequest>(text); }
// Registry files name the value at fault in the message, which is all their callers report.
IonRegistryFile read_ion_registry_file(std::string_view text) {
    return read_direct<IonRegistryFile>(text, vorn_common::kValueFaultsNamePath);
}
SaltRegistryFile read_salt_registry_file(std::string_view text) {
    return read_direct<SaltRegistryFile>(text, vorn_common::kValueFaultsNamePath);
}

namespace {

using vorn_common::agent::FieldRule;

// Rules for text fields, keyed by JSON pointer, where * stands for any array index.
// load_agent_request applies the table to the raw document and again to the request written back
// out. The pointers must follow the member names in the descriptions and the layout that the
// ComponentSource codec writes, for instance /components/0/source/artifact/path. A renamed member
// or a new path field needs its row changed or added here, or the rule no longer reaches it.
constexpr vorn_common::agent::RuledField kRuledFields[] = {
    {"/outputs/coordinates", FieldRule::Path},
    {"/outputs/manifest", FieldRule::Path},
    {"/outputs/md_package", FieldRule::Path},
    {"/solute/path", FieldRule::Path},
    {"/solute/topology", FieldRule::Path},
    {"/solute/charge_manifest", FieldRule::Path},
    {"/polymer_build/build_manifest", FieldRule::Path},
    {"/polymer_build/coordinates", FieldRule::Path},
    {"/polymer_build/topology", FieldRule::Path},
    {"/polymer_build/charge_manifest", FieldRule::Path},
    {"/polymer_build/topology_graph", FieldRule::Path},
    // A component's name is written into the manifest and the package's files.
    {"/components/*/name", FieldRule::InputText},
    {"/components/*/source/artifact/path", FieldRule::Path},
    {"/components/*/source/artifact/topology", FieldRule::Path},
    {"/components/*/source/artifact/charge_manifest", FieldRule::Path},
    {"/components/*/source/polymer_build/build_manifest", FieldRule::Path},
    {"/components/*/source/polymer_build/coordinates", FieldRule::Path},
    {"/components/*/source/polymer_build/topology", FieldRule::Path},
    {"/components/*/source/polymer_build/charge_manifest", FieldRule::Path},
    {"/components/*/source/polymer_build/topology_graph", FieldRule::Path},
    // A custom ion names the structure file it is placed from, and its species names the ion in
    // the manifest and the package, as a component's name does.
    {"/environment/ions/catalog/ions/*/template", FieldRule::Path},
    {"/environment/ions/catalog/ions/*/species", FieldRule::InputText},
    // Text the agent reads or records.
    {"/schema_version", FieldRule::Text},
    {"/run_id", FieldRule::Text},
    {"/outputs/format", FieldRule::Text},
    {"/solute/kind", FieldRule::Text},
    {"/solute/connectivity_hint", FieldRule::Text},
    {"/solute/parameter_source", FieldRule::Text},
    {"/components/*/source/kind", FieldRule::Text},
    {"/components/*/source/artifact/kind", FieldRule::Text},
    {"/components/*/source/artifact/connectivity_hint", FieldRule::Text},
    {"/components/*/source/artifact/parameter_source", FieldRule::Text},
    {"/environment/box/mode", FieldRule::Text},
    {"/environment/box/shape", FieldRule::Text},
    {"/environment/ions/catalog/ions/*/aliases/*", FieldRule::Text},
    {"/environment/ions/catalog/ions/*/formula_symbol", FieldRule::Text},
    {"/environment/ions/catalog/salts/*/aliases/*", FieldRule::Text},
    {"/environment/ions/catalog/salts/*/formula", FieldRule::Text},
    {"/environment/ions/catalog/salts/*/name", FieldRule::Text},
    {"/environment/ions/neutralize/with", FieldRule::Text},
    {"/environment/ions/salt/formula", FieldRule::Text},
    {"/environment/ions/salt/name", FieldRule::Text},
    {"/environment/morphology/alignment_axis", FieldRule::Text},
    {"/environment/morphology/mode", FieldRule::Text},
    {"/environment/solvent/mode", FieldRule::Text},
    {"/environment/solvent/model", FieldRule::Text},
};

}  // namespace

// The span refers to the constant table above, which lives as long as the program, so callers may
// keep it.
std::span<const vorn_common::agent::RuledField> ruled_fields() { return kRuledFields; }

// Returns either the finished request or an envelope, and reports a refused input as a value, not
// as an exception. Steps before validation report a single error; validate_request may report
// several at once.
std::variant<BuildRequest, shared_contract::RunErrorEnvelope> load_agent_request(std::string_view text) {
    using shared_contract::to_error;
    // Needs at least one error, since it takes front() of the list. The run id is empty for
    // failures before the typed request exists, and is taken from the request afterwards.
    auto reject = [](std::vector<shared_contract::ErrorDetail> errors, std::optional<std::string> run_id) {
        shared_contract::RunErrorEnvelope envelope;
        envelope.run_id = std::move(run_id);
        envelope.exit_code = 2;
        // The first error is copied before the list is moved into the envelope; swapping these two
        // lines would read from a moved-from vector.
        envelope.error = errors.front();
        envelope.errors = std::move(errors);
        return envelope;
    };
    nlohmann::json document;
    vorn_common::NumberTexts texts;  // so that counts are whole as written, not as their doubles
    try {
        ReaderOptions pointers;
        // Asks for pointer paths, the same form the ruled field checks report. The typed read
        // further down does not set this.
        pointers.path_form = vorn_common::PathForm::Pointer;
        document = vorn_common::parse_json_document(text, pointers, texts);
    } catch (const RecordReadError& e) {
        // A value the reader refused is named by the error's path, as a pointer; the message is the reader's.
        std::optional<std::string> path;
        // The path stays unset unless the fault concerns a value and has a place, so a plain
        // syntax error is reported with its message alone.
        if (vorn_common::is_value_fault(e.message()) && e.names_place()) path = e.path_text_in_form();
        return reject({to_error("E_CONFIG_VALIDATION", std::move(path), e.what())}, std::nullopt);
    }
    // Only the presence of the key counts, so "polymer": null is refused too. It has to come
    // before the typed read, which skips unknown members.
    if (document.is_object() && document.contains("polymer")) {
        return reject({to_error("E_UNSUPPORTED_FEATURE", "polymer",
                                "inline polymer build was removed from vorn-pack; build polymers with vorn-build and pass "
                                "polymer_build or components")},
                      std::nullopt);
    }
    // A value its field's rule refuses is refused as given, before a reader shows it.
    if (const auto faults = vorn_common::agent::ruled_field_problems(document, kRuledFields); !faults.empty())
        return reject({to_error("E_CONFIG_VALIDATION", faults.front().pointer, faults.front().message)}, std::nullopt);
    // The number texts from the parse travel with the document, so both must come from the same
    // call to parse_json_document.
    auto read = read_build_request(document, texts);
    if (auto* fault = std::get_if<RequestReadFault>(&read)) {
        // The path comes from path_text() and has no leading slash, hence the bare names. Either
        // spelling of the version member gives E_CONFIG_VERSION, and a fault at any other path
        // gives E_CONFIG_VALIDATION.
        const bool version = fault->path == "schema_version" || fault->path == "version";
        return reject({to_error(version ? "E_CONFIG_VERSION" : "E_CONFIG_VALIDATION", fault->path, fault->message)}, std::nullopt);
    }
    // The second check below works on this typed request because writing it back gives each field
    // its listed name. Text supplied under version, or inside a record given as an array, does not
    // sit at the table's pointer in the raw document, but does afterwards.
    BuildRequest request = std::move(std::get<BuildRequest>(read));
    // Before any file is read: a path cut at a NUL would name another file, a name with a line
    // break would add a line to the package's topology.
    if (const auto faults = vorn_common::agent::ruled_field_problems(vorn_common::write_generic(request), kRuledFields);
        !faults.empty())
        return reject({to_error("E_CONFIG_VALIDATION", faults.front().pointer, faults.front().message)}, request.run_id);
    // Runs last, on a request whose fields have already passed their rules. Its whole list goes
    // into the envelope, with the first entry doubling as the main error.
    std::vector<shared_contract::ErrorDetail> errors = validate_request(request);
    if (!errors.empty()) return reject(std::move(errors), request.run_id);
    return request;
}

// Accepts one number for a cube or three numbers for separate edges: 40 becomes {40, 40, 40}, and
// [40, 50, 60] is kept in order. Null, strings and arrays of another length reach the final throw.
// Neither sign nor size is checked here.
std::array<float, 3> value_to_triplet(const nlohmann::json& value) {
    // Reads as double and then narrows, so integers and fractions are both accepted and the result
    // has float precision.
    auto as_f32 = [](const nlohmann::json& v) { return static_cast<float>(v.get<double>()); };
    if (value.is_number()) {
        const float x = as_f32(value);
        return {x, x, x};
    }
    if (value.is_array() && value.size() == 3) {
        std::array<float, 3> out{};
        for (std::size_t k = 0; k < 3; ++k) {
            // Names the zero-based element at fault: [10, "a", 12] fails with size_angstrom[1].
            if (!value[k].is_number()) throw PackError::invalid("size_angstrom[" + std::to_string(k) + "] must be numeric");
            out[k] = as_f32(value[k]);
        }
        return out;
    }
    throw PackError::invalid("environment.box.size_angstrom must be a number or 3-vector");
}

// The set has already removed duplicates and sorted the texts, so the result does not depend on
// the order in which they were gathered. No text gives nullopt, {"a"} gives the bare string a, and
// {"b", "a"} gives the list a, b.
std::optional<shared_contract::OneOrManyStrings> one_or_many_strings(std::set<std::string> texts) {
    if (texts.empty()) return std::nullopt;
    if (texts.size() == 1) return shared_contract::OneOrManyStrings{*texts.begin()};
    return shared_contract::OneOrManyStrings{std::vector<std::string>(texts.begin(), texts.end())};
}

std::string request_compact_text(const BuildRequest& request) { return shared_contract::to_compact_text(request); }
nlohmann::json request_value(const BuildRequest& request) { return shared_contract::to_value(request); }

}  // namespace vorn_pack::agent

namespace vorn_common {

using vorn_pack::agent::ArtifactRef;
using vorn_pack::agent::ComponentSource;
using vorn_pack::agent::NeutralizeConfig;
using vorn_pack::agent::NeutralizeRequest;
using vorn_pack::agent::PolymerBuildArtifactRef;

namespace {

// Reads a buffered record; every fault is reported where the buffered value was taken.
template <class R>
R read_buffered(JsonReader& r, const nlohmann::json& body) {
    // Works on a copy, so the changed excess_elements setting applies to the nested record only
    // and the outer reader carries on with its own.
    ReaderOptions options = r.options();
    options.excess_elements = ExcessElements::InSequence;
    try {
        return read_json_value<R>(body, options);
    } catch (const RecordReadError& e) {
        r.fail(e.message());
    }
}

}  // namespace

// The tag is found first and the rest buffered; the variant's record is then read from the
// buffered value, so its faults name the source itself.
ComponentSource JsonCodec<ComponentSource>::read(JsonReader& r) {
    // Two shapes are accepted: {"kind": "artifact", "artifact": {...}} and ["artifact", {...}].
    // Anything else is refused before it is buffered.
    const auto next = r.peek();
    if (next != JsonReader::Next::Object && next != JsonReader::Next::Array)
        r.fail_invalid_type("internally tagged enum ComponentSource");
    const nlohmann::json source = r.read_value();
    const bool array = source.is_array();
    // An empty array has no tag either, so it gets the same message as an object without kind. The
    // check also protects source[0] and the subtraction further down.
    if (array ? source.empty() : !source.contains("kind")) r.fail("missing field `kind`");
    const nlohmann::json& tag = array ? source[0] : source["kind"];
    // Moves the error path onto the tag while it is checked, so a bad tag is reported at index 0
    // or at kind. The matching pop() must come before the payload is read, or payload faults would
    // be placed at the tag.
    if (array) r.push(std::size_t{0});
    else r.push_key("kind");
    if (!tag.is_string()) r.fail("invalid type: " + describe_json_value(tag) + ", expected variant identifier");
    const std::string kind = tag.get<std::string>();
    if (kind != "artifact" && kind != "polymer_build")
        r.fail("unknown variant `" + kind + "`, expected `artifact` or `polymer_build`");
    r.pop();
    const bool artifact = kind == "artifact";
    nlohmann::json body;
    if (array) {
        // Counts the elements after the tag, and the messages use that count: ["artifact"] is
        // reported as length 0, and an array of three as length 2. The subtraction cannot wrap
        // because an empty array was refused above.
        const std::size_t rest = source.size() - 1;
        if (rest == 0)
            r.fail(std::string("invalid length 0, expected struct variant ComponentSource::") + (artifact ? "Artifact" : "PolymerBuild") +
                   " with 1 element");
        if (rest > 1) r.fail("invalid length " + std::to_string(rest) + ", expected 1 element in sequence");
        body = source[1];
    } else {
        // The payload sits under a member named after the tag. With kind set to artifact, a
        // polymer_build member beside it is not looked at.
        if (!source.contains(kind)) r.fail("missing field `" + kind + "`");
        body = source[kind];
    }
    if (artifact) return read_buffered<ArtifactRef>(r, body);
    return read_buffered<PolymerBuildArtifactRef>(r, body);
}

// Writes the object form whichever form was read, so ["artifact", {...}] comes back with named
// members. The ruled field pointers for component sources rely on this layout.
OrderedJson JsonCodec<ComponentSource>::write(const ComponentSource& v) {
    OrderedJson out = OrderedJson::object();
    if (const auto* artifact = std::get_if<ArtifactRef>(&v)) {
        out["kind"] = "artifact";
        out["artifact"] = JsonCodec<ArtifactRef>::write(*artifact);
    } else {
        out["kind"] = "polymer_build";
        out["polymer_build"] = JsonCodec<PolymerBuildArtifactRef>::write(std::get<PolymerBuildArtifactRef>(v));
    }
    return out;
}

// Describes the object form only, with one alternative for each tag; the array form that read()
// also takes does not appear.
OrderedJson JsonCodec<ComponentSource>::schema(SchemaGenerator& g) {
    return g.reference("ComponentSource", [](SchemaGenerator& gen) {
        auto variant = [&](const char* kind, OrderedJson record) {
            std::vector<std::string> required{kind, "kind"};
            // Puts the names in alphabetical order whichever tag is used: artifact, kind for the
            // first variant and kind, polymer_build for the second.
            std::sort(required.begin(), required.end());
            return OrderedJson{{"type", "object"},
                               {"properties", {{"kind", {{"type", "string"}, {"enum", {kind}}}}, {kind, std::move(record)}}},
                               {"required", required}};
        };
        return OrderedJson{{"oneOf",
                            {variant("artifact", JsonCodec<ArtifactRef>::schema(gen)),
                             variant("polymer_build", JsonCodec<PolymerBuildArtifactRef>::schema(gen))}}};
    });
}

// A boolean, or else the detailed form; whatever else fails with one message.
NeutralizeRequest JsonCodec<NeutralizeRequest>::read(JsonReader& r) {
    const auto next = r.peek();
    if (next == JsonReader::Next::True || next == JsonReader::Next::False) return r.read_bool("a boolean");
    if (next != JsonReader::Next::Object && next != JsonReader::Next::Array) {
        // The value is consumed before the failure is raised, so if skip_value() itself throws,
        // that error is the one reported.
        r.skip_value();
        r.fail(vorn_pack::agent::kUntagged);
    }
    nlohmann::json captured;
    try {
        // Buffers the value with a check for repeated keys, which has to happen here because a
        // parsed JSON object can no longer show that a key came twice.
        captured = r.read_value_unique_keys();
    } catch (const RecordReadError& e) {
        // Only a message that begins with duplicate field becomes the untagged one. Other faults
        // from buffering are rethrown with their own message and place.
        if (e.message().rfind("duplicate field", 0) != 0) throw;
        r.fail(vorn_pack::agent::kUntagged);
    }
    // A fault inside the detailed form, such as "enabled": "yes", is replaced by the untagged
    // message, because the value then matches neither form.
    try {
        return read_json_value<NeutralizeConfig>(captured, r.options());
    } catch (const RecordReadError&) {
        r.fail(vorn_pack::agent::kUntagged);
    }
}

// Keeps the form that was read: a plain true stays true, and a detailed value stays an object even
// when it says no more than the boolean would.
OrderedJson JsonCodec<NeutralizeRequest>::write(const NeutralizeRequest& v) {
    if (const bool* plain = std::get_if<bool>(&v)) return *plain;
    return JsonCodec<NeutralizeConfig>::write(std::get<NeutralizeConfig>(v));
}

OrderedJson JsonCodec<NeutralizeRequest>::schema(SchemaGenerator& g) {
    return g.reference("NeutralizeRequest", [](SchemaGenerator& gen) {
        return OrderedJson{{"anyOf", {{{"type", "boolean"}}, JsonCodec<NeutralizeConfig>::schema(gen)}}};
    });
}

}  // namespace vorn_common
