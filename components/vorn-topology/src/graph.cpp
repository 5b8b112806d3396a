// The topology graph document: its description, reading, writing, rendering and JSON Schema.

#include <fstream>
#include <system_error>

#include "vorn_topology/graph_json.hpp"

namespace vorn_topology {

// This is the version given to a graph whose text does not state one. A change here therefore also
// changes how unmarked documents are labelled, not only new ones.
TopologyGraphSchemaVersion default_topology_graph_version() {
    return TopologyGraphSchemaVersion("vorn-build.topology-graph.v5");
}

namespace json_record {

namespace {

using P = Presence;
using G = TopologyGraph;

// The core lists, from atoms to applied_residue_resnames, carry no P::Default, while those from
// motif_instances on do. A list added later needs that mark if documents written before it are
// still to be read.
const auto graph_desc = record<G>(
    "TopologyGraph",
    field("schema_version", &G::schema_version, P::Default, &default_topology_graph_version, "version"),
    field("request_id", &G::request_id), field("bundle_id", &G::bundle_id), field("build_plan", &G::build_plan),
    field("atoms", &G::atoms), field("bonds", &G::bonds), field("angles", &G::angles),
    field("dihedrals", &G::dihedrals), field("impropers", &G::impropers), field("exclusions", &G::exclusions),
    field("branch_points", &G::branch_points), field("residue_connections", &G::residue_connections),
    field("inter_residue_bonds", &G::inter_residue_bonds),
    field("connection_definitions", &G::connection_definitions), field("nonbonded_typing", &G::nonbonded_typing),
    field("residues", &G::residues), field("sequence", &G::sequence),
    field("template_sequence_resnames", &G::template_sequence_resnames),
    field("applied_residue_resnames", &G::applied_residue_resnames),
    field("motif_instances", &G::motif_instances, P::Default), field("cycle_basis", &G::cycle_basis, P::Default),
    field("open_ports", &G::open_ports, P::Default), field("port_policies", &G::port_policies, P::Default),
    field("applied_caps", &G::applied_caps, P::Default), field("conformer_edges", &G::conformer_edges, P::Default),
    field("alignment_paths", &G::alignment_paths, P::Default),
    field("relax_metadata", &G::relax_metadata, P::Default), field("metadata", &G::metadata, P::Default));

}  // namespace

VORN_JSON_RECORD_CODEC(TopologyGraph, graph_desc)

}  // namespace json_record

TopologyGraph read_topology_graph(std::string_view text) {
    return json_record::read_document<TopologyGraph>(text);
}

// Builds a whole JSON tree, which suits callers that want to inspect or edit the document before
// it is rendered.
nlohmann::json write_topology_graph(const TopologyGraph& graph) {
    return vorn_common::write_json_tree<TopologyGraph, json_record::Codec<TopologyGraph>>(graph);
}

// The members come out sorted by key, because nlohmann::json keeps its objects in a sorted map.
std::string render_topology_graph(const nlohmann::json& document) {
    std::string text = render_pretty_json(document);
    text.push_back('\n');
    return text;
}

// Goes from the graph to text without a JSON tree in between, and ends with one newline like the
// overload above.
std::string render_topology_graph(const TopologyGraph& graph) {
    std::string text = vorn_common::write_json_text<TopologyGraph, json_record::Codec<TopologyGraph>>(
        graph, true, json_record::float_text, graph.atoms.size() * 1024);
    text.push_back('\n');
    return text;
}

void write_topology_graph_file(const TopologyGraph& graph, const std::string& path) {
    // The text is complete before the file is opened, so an exception during rendering leaves an
    // existing file as it was; opening truncates it.
    const std::string text = render_topology_graph(graph);
    // Binary mode keeps the newlines as single bytes on Windows too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the disk only at close, so the stream is tested after it; the
    // destructor would hide such a failure.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

nlohmann::json topology_graph_json_schema() {
    return json_record::root_schema<TopologyGraph>("TopologyGraph");
}

// This and the next two functions differ only in the type given to Codec: one binding, a list, or
// a binding that may be absent.
nlohmann::json cap_binding_to_json(const CapBinding& binding) {
    return vorn_common::write_json_tree<CapBinding, json_record::Codec<CapBinding>>(binding);
}

nlohmann::json cap_bindings_to_json(const std::vector<CapBinding>& bindings) {
    return vorn_common::write_json_tree<std::vector<CapBinding>, json_record::Codec<std::vector<CapBinding>>>(bindings);
}

nlohmann::json optional_cap_binding_to_json(const std::optional<CapBinding>& binding) {
    return vorn_common::write_json_tree<std::optional<CapBinding>, json_record::Codec<std::optional<CapBinding>>>(binding);
}

CapBinding read_cap_binding(std::string_view text) {
    return json_record::read_document<CapBinding>(text);
}

}  // namespace vorn_topology
