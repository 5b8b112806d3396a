// Residue-level records of the topology graph: residues, ports, port policies, open ports,
// applied caps, cap bindings and motif instances.

#include <algorithm>

#include "vorn_topology/graph_json.hpp"

namespace vorn_topology {

// Binds the residue-level structs to JSON through tables of field descriptions and decides whether
// a port policy admits a cap. Each table pairs JSON keys with struct members, and the codec lines
// at the end attach it to its type. The order of the fields is also the order of values when a
// record is read from an array, so moving a field changes which documents are readable. A field
// marked Default may be left out in either form. An empty allowed_caps admits any cap; otherwise
// the cap must equal a listed entry in token, port and junction alike.
bool PortPolicy::accepts(const CapBinding& cap) const {
    return allowed_caps.empty() || std::find(allowed_caps.begin(), allowed_caps.end(), cap) != allowed_caps.end();
}

namespace json_record {

namespace {

using P = Presence;

// Optional differs from Default in the array form: the key attach_atom may be missing from an
// object, but an array must hold its position, if only with null. ["head"] is refused with length
// 1, while ["tail", null, []] is read.
const auto residue_port_desc = record<ResiduePort>(
    "ResiduePort", field("name", &ResiduePort::name), field("attach_atom", &ResiduePort::attach_atom, P::Optional),
    field("leaving_atoms", &ResiduePort::leaving_atoms));

// Only resid, resname and atom_indices are required. As atom_indices is the twelfth field, an
// array has to reach that far even when the nine before it are null.
const auto residue_desc = record<Residue>(
    "Residue", field("resid", &Residue::resid), field("resname", &Residue::resname),
    field("node_id", &Residue::node_id, P::Default), field("request_node_id", &Residue::request_node_id, P::Default),
    field("sequence_token", &Residue::sequence_token, P::Default),
    field("token_kind", &Residue::token_kind, P::Default), field("source_token", &Residue::source_token, P::Default),
    field("motif_instance_id", &Residue::motif_instance_id, P::Default),
    field("motif_token", &Residue::motif_token, P::Default),
    field("branch_depth", &Residue::branch_depth, P::Default),
    field("branch_path", &Residue::branch_path, P::Default), field("atom_indices", &Residue::atom_indices),
    field("ports", &Residue::ports, P::Default));

// The required token comes first, so ["ME"] is already a whole binding.
const auto cap_binding_desc =
    record<CapBinding>("CapBinding", field("token", &CapBinding::token), field("port", &CapBinding::port, P::Default),
                       field("junction", &CapBinding::junction, P::Default));

const auto open_port_desc = record<OpenPort>(
    "OpenPort", field("node_id", &OpenPort::node_id), field("request_node_id", &OpenPort::request_node_id, P::Default),
    field("resid", &OpenPort::resid), field("port_name", &OpenPort::port_name),
    field("junction", &OpenPort::junction), field("port_class", &OpenPort::port_class, P::Default));

// A document without allowed_caps yields an empty list, which accepts() takes as no restriction.
const auto port_policy_desc = record<PortPolicy>(
    "PortPolicy", field("node_id", &PortPolicy::node_id),
    field("request_node_id", &PortPolicy::request_node_id, P::Default), field("resid", &PortPolicy::resid),
    field("port_name", &PortPolicy::port_name), field("junction", &PortPolicy::junction),
    field("port_class", &PortPolicy::port_class, P::Default),
    field("default_cap", &PortPolicy::default_cap, P::Default),
    field("allowed_caps", &PortPolicy::allowed_caps, P::Default));

// The cap is required here, unlike the default_cap of a policy.
const auto applied_cap_desc = record<AppliedCap>(
    "AppliedCap", field("node_id", &AppliedCap::node_id),
    field("request_node_id", &AppliedCap::request_node_id, P::Default), field("resid", &AppliedCap::resid),
    field("port_name", &AppliedCap::port_name), field("junction", &AppliedCap::junction),
    field("cap", &AppliedCap::cap), field("application_source", &AppliedCap::application_source),
    field("cap_node_id", &AppliedCap::cap_node_id), field("cap_resid", &AppliedCap::cap_resid));

const auto motif_port_binding_desc = record<MotifPortBinding>(
    "MotifPortBinding", field("port_name", &MotifPortBinding::port_name),
    field("node_id", &MotifPortBinding::node_id), field("junction", &MotifPortBinding::junction));

// No field has a default, so a motif without exposed ports still has to carry an empty list.
const auto motif_instance_desc = record<MotifInstance>(
    "MotifInstance", field("motif_instance_id", &MotifInstance::motif_instance_id),
    field("motif_token", &MotifInstance::motif_token), field("request_node_id", &MotifInstance::request_node_id),
    field("expanded_node_ids", &MotifInstance::expanded_node_ids),
    field("expanded_resids", &MotifInstance::expanded_resids),
    field("exposed_ports", &MotifInstance::exposed_ports));

}  // namespace

// These lines name the tables, which therefore have to be defined above them.
VORN_JSON_RECORD_CODEC(ResiduePort, residue_port_desc)
VORN_JSON_RECORD_CODEC(Residue, residue_desc)
VORN_JSON_RECORD_CODEC(CapBinding, cap_binding_desc)
VORN_JSON_RECORD_CODEC(OpenPort, open_port_desc)
VORN_JSON_RECORD_CODEC(PortPolicy, port_policy_desc)
VORN_JSON_RECORD_CODEC(AppliedCap, applied_cap_desc)
VORN_JSON_RECORD_CODEC(MotifPortBinding, motif_port_binding_desc)
VORN_JSON_RECORD_CODEC(MotifInstance, motif_instance_desc)

}  // namespace json_record

}  // namespace vorn_topology
