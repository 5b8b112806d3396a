// Build plan and realisation records of the topology graph: the plan and its termini, the
// connections between residues, rings, alignment paths, conformer choices and the relaxation
// record.

#include "vorn_topology/graph_json.hpp"

namespace vorn_topology {

// Supplies the value for a relaxation record that leaves out overlap_metric. It is built from the
// enumeration member, not from text, so a change of spelling needs no edit here.
RelaxOverlapMetric default_relax_overlap_metric() {
    return RelaxOverlapMetric(KnownRelaxOverlapMetric::VdwOverlapPairsExcluding12And13);
}

namespace json_record {

namespace {

using P = Presence;

// Neither end is marked P::Default, unlike the optional-looking parts of the plan below.
const auto termini_request_desc = record<TerminiRequest>(
    "TerminiRequest", field("head", &TerminiRequest::head), field("tail", &TerminiRequest::tail));

// The P::Default marks cover the root node ids, the root token and the branching and cycle facts.
// The modes, the resolved sequence and the requested termini carry no such mark, so a producer of
// plans has to supply them.
const auto build_plan_desc = record<BuildPlan>(
    "BuildPlan", field("target_mode", &BuildPlan::target_mode),
    field("realization_mode", &BuildPlan::realization_mode),
    field("resolved_sequence", &BuildPlan::resolved_sequence),
    field("request_root_node_id", &BuildPlan::request_root_node_id, P::Default),
    field("expanded_root_node_id", &BuildPlan::expanded_root_node_id, P::Default),
    field("root_token", &BuildPlan::root_token, P::Default), field("arm_count", &BuildPlan::arm_count, P::Default),
    field("max_branch_depth", &BuildPlan::max_branch_depth, P::Default),
    field("graph_has_cycle", &BuildPlan::graph_has_cycle, P::Default),
    field("requested_termini", &BuildPlan::requested_termini));

// Each property of a link comes twice, once for the parent residue and once for the child. The
// quoted name and the member pointer must agree: where both members have one type, a crossed pair
// would still compile and would exchange the two ends on reading and writing alike. Only edge_id
// is marked P::Default.
const auto connection_desc = record<ConnectionDefinition>(
    "ConnectionDefinition", field("edge_id", &ConnectionDefinition::edge_id, P::Default),
    field("parent_resid", &ConnectionDefinition::parent_resid),
    field("child_resid", &ConnectionDefinition::child_resid),
    field("parent_port", &ConnectionDefinition::parent_port), field("child_port", &ConnectionDefinition::child_port),
    field("parent_junction", &ConnectionDefinition::parent_junction),
    field("child_junction", &ConnectionDefinition::child_junction),
    field("parent_attach_atom", &ConnectionDefinition::parent_attach_atom),
    field("child_attach_atom", &ConnectionDefinition::child_attach_atom),
    field("parent_leaving_atoms", &ConnectionDefinition::parent_leaving_atoms),
    field("child_leaving_atoms", &ConnectionDefinition::child_leaving_atoms),
    field("bond_order", &ConnectionDefinition::bond_order));

// Nodes, residues and edges are held as three separate lists; nothing in this description compares
// their lengths.
const auto cycle_desc = record<CycleRecord>(
    "CycleRecord", field("cycle_id", &CycleRecord::cycle_id), field("node_ids", &CycleRecord::node_ids),
    field("residue_ids", &CycleRecord::residue_ids), field("edge_ids", &CycleRecord::edge_ids));

// Unlike a cycle, a path carries a kind in place of an id and has no edge list.
const auto alignment_path_desc = record<AlignmentPath>(
    "AlignmentPath", field("kind", &AlignmentPath::kind), field("residue_ids", &AlignmentPath::residue_ids),
    field("node_ids", &AlignmentPath::node_ids));

// The two modes are unmarked, while the angle, its window and the ring mode are P::Default, so an
// edge can state how it was laid out without giving a torsion value.
const auto conformer_edge_desc = record<ConformerEdge>(
    "ConformerEdge", field("edge_id", &ConformerEdge::edge_id), field("layout_mode", &ConformerEdge::layout_mode),
    field("torsion_mode", &ConformerEdge::torsion_mode),
    field("torsion_deg", &ConformerEdge::torsion_deg, P::Default),
    field("torsion_window_deg", &ConformerEdge::torsion_window_deg, P::Default),
    field("ring_mode", &ConformerEdge::ring_mode, P::Default));

// Clash values and step counts are unmarked, but the overlap pair counts, their metric and
// raw_coordinates are P::Default. The metric is given as a function address, so its default is
// made by a call when needed, not stored in this table.
const auto relax_metadata_desc = record<RelaxMetadata>(
    "RelaxMetadata", field("mode", &RelaxMetadata::mode), field("steps_requested", &RelaxMetadata::steps_requested),
    field("steps_executed", &RelaxMetadata::steps_executed),
    field("initial_max_clash", &RelaxMetadata::initial_max_clash),
    field("final_max_clash", &RelaxMetadata::final_max_clash),
    field("initial_overlap_pairs", &RelaxMetadata::initial_overlap_pairs, P::Default),
    field("final_overlap_pairs", &RelaxMetadata::final_overlap_pairs, P::Default),
    field("overlap_metric", &RelaxMetadata::overlap_metric, P::Default, &default_relax_overlap_metric),
    field("rms_displacement", &RelaxMetadata::rms_displacement),
    field("raw_coordinates", &RelaxMetadata::raw_coordinates, P::Default));

}  // namespace

// The descriptions have to be declared above, since each line here refers to one by name.
VORN_JSON_RECORD_CODEC(TerminiRequest, termini_request_desc)
VORN_JSON_RECORD_CODEC(BuildPlan, build_plan_desc)
VORN_JSON_RECORD_CODEC(ConnectionDefinition, connection_desc)
VORN_JSON_RECORD_CODEC(CycleRecord, cycle_desc)
VORN_JSON_RECORD_CODEC(AlignmentPath, alignment_path_desc)
VORN_JSON_RECORD_CODEC(ConformerEdge, conformer_edge_desc)
VORN_JSON_RECORD_CODEC(RelaxMetadata, relax_metadata_desc)

}  // namespace json_record

}  // namespace vorn_topology
