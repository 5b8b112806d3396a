/*
 * Loads the artifacts of a finished polymer build so that packing can start from them.
 * load_polymer_build_handoff reads the build manifest, lets paths given in the reference override
 * the manifest's own, and checks the topology graph against the manifest. It reports the faults it
 * detects as an ErrorDetail in the returned variant, whereas load_charge_manifest throws
 * PackError. Of the artifacts, the handoff opens only the topology graph; the others are passed on
 * as resolved paths.
 */
#include "vorn_pack/agent/handoff.hpp"

#include "text.hpp"

#include <vorn_common/files.hpp>
#include <vorn_common/json_reader.hpp>
#include <vorn_common/record.hpp>
#include <vorn_common/relative_path.hpp>

#include <cerrno>
#include <cstring>

namespace vorn_pack::agent {

namespace {

constexpr const char* kBuildManifestVersion = "vorn-build.manifest.v1";

// Reads a regular file within the JSON document budget; the error is the system's text, or one
// that names the file (not a regular file, beyond the budget).
bool read_file(const std::string& path, std::string& out, std::string& error) {
    try {
        out = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError& e) {
        error = e.reason();
        return false;
    }
    return true;
}

// The string at the first of the pointers that resolves to a string.
std::optional<std::string> string_at(const nlohmann::json& doc, std::initializer_list<const char*> pointers) {
    for (const char* p : pointers) {
        const nlohmann::json::json_pointer pointer(p);
        // The contains test comes first because at throws for a missing path. A value that is not
        // a string is passed over, so a null at the first pointer still lets the second one
        // answer.
        if (doc.contains(pointer) && doc.at(pointer).is_string()) return doc.at(pointer).get<std::string>();
    }
    return std::nullopt;
}

// Every handoff fault carries the same code. The path is a JSON pointer into the request, not into
// the manifest, so it shows which request field led to the fault.
shared_contract::ErrorDetail fault(const char* path, std::string message) {
    return shared_contract::to_error("E_CONFIG_VALIDATION", std::string(path), std::move(message));
}

}  // namespace

// Checks run in a fixed order and the first fault ends the load: manifest path, reading, parsing,
// version, coordinates, then the graph. The version is tested before any artifact is looked up
// because the pointers used below assume that layout.
std::variant<LoadedPolymerBuildHandoff, shared_contract::ErrorDetail> load_polymer_build_handoff(const PolymerBuildArtifactRef& ref) {
    constexpr const char* kManifest = "/polymer_build/build_manifest";
    constexpr const char* kGraph = "/polymer_build/topology_graph";
    if (text::is_blank(ref.build_manifest)) return fault(kManifest, "polymer_build.build_manifest cannot be empty");
    std::string content;
    std::string error;
    if (!read_file(ref.build_manifest, content, error)) return fault(kManifest, "failed to read build manifest: " + error);
    LoadedPolymerBuildHandoff out;
    out.manifest_path = ref.build_manifest;
    try {
        out.manifest = vorn_common::parse_json_document(content, vorn_common::kValueFaultsNamePath, out.manifest_texts);
    } catch (const vorn_common::RecordReadError& e) {
        return fault(kManifest, std::string("failed to parse build manifest: ") + e.what());
    }
    const nlohmann::json& m = out.manifest;
    std::string version;
    if (m.is_object()) {
        // The const operator[] must not be used on a missing key, hence the contains tests.
        // "version" is consulted only when "schema_version" is absent: a numeric "schema_version"
        // leaves version empty and is rejected, even beside a valid "version". A manifest that is
        // not an object ends the same way.
        const nlohmann::json* v = m.contains("schema_version") ? &m["schema_version"] : m.contains("version") ? &m["version"] : nullptr;
        if (v != nullptr && v->is_string()) version = v->get<std::string>();
    }
    if (version != kBuildManifestVersion)
        return fault(kManifest, "unsupported polymer build manifest version '" + version + "'; expected " + kBuildManifestVersion);
    // Coordinates are the one required artifact, and they have a single fallback in the manifest.
    const auto coordinates = ref.coordinates ? ref.coordinates : string_at(m, {"/artifacts/coordinates"});
    if (!coordinates)
        return fault("/polymer_build/coordinates", "polymer_build handoff requires coordinates or artifacts.coordinates in build manifest");
    // The request's path wins, then "artifacts", then "md_ready_handoff". Only an absent value
    // falls through; an empty string in the request counts as given.
    auto pick = [&](const std::optional<std::string>& given, const char* a, const char* b) {
        return given ? given : string_at(m, {a, b});
    };
    const auto charge = pick(ref.charge_manifest, "/artifacts/charge_manifest", "/md_ready_handoff/charge_manifest");
    const auto topology = pick(ref.topology, "/artifacts/topology", "/md_ready_handoff/topology");
    const auto graph_path = pick(ref.topology_graph, "/artifacts/topology_graph", "/md_ready_handoff/topology_graph");
    // The reference is not consulted for this one, so it comes from the manifest alone.
    const auto forcefield = string_at(m, {"/artifacts/forcefield_ref", "/md_ready_handoff/forcefield_ref"});
    // Keeps an absent path absent. With the manifest at outputs/polymer_50mer.build.json, the path
    // polymer_50mer.topology.json becomes outputs/polymer_50mer.topology.json.
    auto resolve = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return vorn_common::resolve_relative_path(ref.build_manifest, *p);
    };
    // Without a graph path this whole block is skipped, and out.graph stays unset with no fault.
    if (graph_path) {
        out.topology_graph = resolve(graph_path);
        std::string graph_text;
        // Resolved against the manifest's folder: the messages show the file actually read.
        if (!read_file(*out.topology_graph, graph_text, error))
            return fault(kGraph, "failed to read topology_graph " + *out.topology_graph + ": " + error);
        try {
            out.graph = vorn_topology::read_topology_graph(graph_text);
        } catch (const std::exception& e) {
            return fault(kGraph, "failed to parse topology_graph " + *out.topology_graph + ": " + e.what());
        }
        const std::string& graph_version = out.graph->schema_version.text();
        // Only the library's default version is accepted, so a change of that default also changes
        // which graphs load here.
        if (graph_version != vorn_topology::default_topology_graph_version().text())
            return fault(kGraph, "unsupported topology_graph version '" + graph_version + "' in " + *out.topology_graph);
        // The ids tie the graph to the build that made the manifest. Each is compared only when
        // the manifest holds it as a string; if it is missing, that check is skipped.
        if (const auto request_id = string_at(m, {"/request_id"}); request_id && *request_id != out.graph->request_id)
            return fault(kGraph, "topology_graph " + *out.topology_graph + ": request_id does not match build manifest");
        if (const auto bundle_id = string_at(m, {"/source_bundle/bundle_id"}); bundle_id && *bundle_id != out.graph->bundle_id)
            return fault(kGraph, "topology_graph " + *out.topology_graph + ": bundle_id does not match build manifest");
    }
    // The dereference is valid because missing coordinates returned a fault above. The three paths
    // after it may stay empty.
    out.coordinates = *resolve(coordinates);
    out.charge_manifest = resolve(charge);
    out.topology = resolve(topology);
    out.forcefield_ref = resolve(forcefield);
    return out;
}

// The error kind tells the stages apart: io for reading, parse for the content, invalid for the
// version. The path is used as given, so a relative one must be resolved by the caller beforehand.
vorn_common::ChargeManifest load_charge_manifest(const std::string& path) {
    std::string content;
    try {
        content = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError& e) {
        throw PackError::io(e.what());
    }
    vorn_common::ChargeManifest manifest;
    try {
        manifest = vorn_common::charge_manifest_from_json_text(content);
    } catch (const std::exception& e) {
        throw PackError::parse(e.what());
    }
    // Two version strings are accepted, one with the vorn-build prefix and one with vorn-pack, and
    // both are read by the same parser.
    if (manifest.schema_version != "vorn-build.charge-manifest.v1" && manifest.schema_version != "vorn-pack.charge-manifest.v1")
        throw PackError::invalid("unsupported charge manifest version '" + manifest.schema_version + "'");
    return manifest;
}

}  // namespace vorn_pack::agent
