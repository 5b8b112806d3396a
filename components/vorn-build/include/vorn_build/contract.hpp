/*
 * Carries a polymer build from the request and source bundle that come in, through the resolved
 * copies a run works with, to the envelopes and manifest that report it. NormalizedBuildRequest
 * and ResolvedInputsSummary hold the resolved values and are embedded in both ValidateEnvelope and
 * BuildManifestSchema, so the same fact can sit in several places and nothing in the types keeps
 * the copies equal. Outcomes go into SuccessEnvelope or ErrorEnvelope. HandoffFacts is the input
 * from which the hand-off level and limitations are derived. The records share no mutable state,
 * and the path rewriting returns a manifest instead of changing the caller's.
 */
#pragma once
// The polymer builder's contract records: the build request "vorn-build.agent.v1" with its target
// and settings, and the source bundle "polymer-param-source.bundle.v1" with its libraries and
// capabilities. They are plain data; enumerated settings stay free text exactly as given, and the
// validation judges them later. Each record is described once (records.cpp) on the shared record
// layer, which drives reading, the three written forms and the JSON Schema.
//
// Reading: object or positional array form; unknown keys skipped; a repeated key refused; errors
// name the path of the failing value ("target.blocks[1].count", "?" for a fault between keys).
// Writing: compact and pretty text with keys in declared order and 32-bit floats in their own
// shortest digits; value trees with keys in byte order and floats widened to 64 bits.

#include "vorn_build/polymer/qc.hpp"
#include "vorn_build/polymer/solver.hpp"
#include "vorn_build/training_source.hpp"
#include "vorn_common/json_reader.hpp"
#include "vorn_pack/agent/shared_contract.hpp"
#include "vorn_topology/graph.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_build::contract {

// These names are pointers to text, not strings. Comparing one with a std::string compares
// characters, but comparing two `const char*` values with == compares addresses, so wrap one side
// in a string or string_view first.
inline constexpr const char* kAgentSchema = "vorn-build.agent.v1";
inline constexpr const char* kSourceBundleSchema = "polymer-param-source.bundle.v1";

using vorn_topology::CapBinding;
using TextPair = std::array<std::string, 2>;
using FloatPair = std::array<float, 2>;

// ------------------------------------------------------------------------------------------
// Request

struct SourceRef {
    // The id and path are plain text, so a reference built in code starts with both empty. The
    // digest is optional: an absent digest and a present but empty one are different values and
    // compare unequal.
    std::string bundle_id;
    std::string bundle_path;
    std::optional<std::string> bundle_digest;
    bool operator==(const SourceRef&) const = default;
};

struct BlockSpec {
    std::string token;
    // Unsigned, so a negative count has no representation here. The initial 0 only gives a block
    // built in code a defined value; the type does not rule zero out.
    std::uint64_t count = 0;
    bool operator==(const BlockSpec&) const = default;
};

// BranchChild and BranchNode contain each other, so one of them has to be named before it is
// defined. This works because std::vector may be a member while its element type is incomplete;
// std::optional needs the complete type, which is why the optional child is held in a vector.
struct BranchNode;

struct BranchChild {
    std::string parent_junction;
    std::string child_junction;
    std::vector<std::string> sequence;
    std::uint64_t repeat_count = 0;
    // The vector can physically hold more than one node, so the limit is a rule for whoever fills
    // it and not something the type enforces.
    std::vector<BranchNode> child;  // none or one node (a recursive optional)
    // Has no body here because comparing `child` compares BranchNode values, and that type is
    // still incomplete at this point. The definition has to come after BranchNode. A new field in
    // BranchChild must be added to a handwritten definition, or two different values would compare
    // equal.
    bool operator==(const BranchChild&) const;
};

struct BranchNode {
    std::string token;
    std::vector<BranchChild> children;
    // Compares the token and then the children in order, which calls the BranchChild comparison
    // and so walks the whole tree. Recursion depth follows tree depth, and the same children in
    // another order make a different node.
    bool operator==(const BranchNode&) const = default;
};

struct GraphTargetNode {
    std::string id;
    std::string token;
    // Stays absent when no residue name was applied, which keeps that case apart from an empty
    // name.
    std::optional<std::string> applied_resname;
    bool operator==(const GraphTargetNode&) const = default;
};

struct GraphTargetEdge {
    // Edges may come without an id. EdgeConformerOverride names its edge by id text, so an edge
    // without one offers nothing in this record to match against.
    std::optional<std::string> id;
    std::string from;
    std::string to;
    std::string from_junction;
    std::string to_junction;
    // An eight-bit integer holds 0 to 255, and streams treat it as a character: sending the value
    // 1 to a std::ostream emits a control character, not the digit. Convert to a wider integer
    // before printing. An edge built in code starts as a single bond.
    std::uint8_t bond_order = 1;
    bool operator==(const GraphTargetEdge&) const = default;
};

// Inside the object the ends default to "default"; a target without the key holds empty texts.
struct TerminiPolicy {
    std::string head;
    std::string tail;
    bool operator==(const TerminiPolicy&) const = default;
};

// Inside the object the mode defaults to "inherit"; a target without the key holds empty text.
struct StereoSpec {
    std::string mode;
    bool operator==(const StereoSpec&) const = default;
};

struct BuildTarget {
    // Free text that says which of the optional fields below are meant to matter. The record
    // itself ties no field to a mode, so fields belonging to several modes can be present at once,
    // and code that handles a mode has to test the optionals it needs before using them.
    std::string mode;
    std::optional<std::string> repeat_unit;
    std::optional<std::uint64_t> n_repeat;
    // Absent and empty are separate states: no value means the key carried no sequence, while a
    // present vector of size 0 is a sequence without tokens. Test has_value() for the first and
    // empty() for the second.
    std::optional<std::vector<std::string>> sequence;
    std::optional<std::uint64_t> repeat_count;
    std::optional<std::vector<BlockSpec>> blocks;
    // A map keeps one count per token and sorts by key, so the order in which tokens were given is
    // lost. Entries given as B: 2, A: 3 are visited as A: 3, B: 2, and anything that draws units
    // from this map sees that order.
    std::optional<std::map<std::string, std::uint64_t>> composition;
    std::optional<std::uint64_t> total_units;
    std::optional<std::uint64_t> arm_count;
    std::optional<std::uint64_t> arm_length;
    std::optional<std::string> core_token;
    std::optional<std::vector<std::string>> core_junctions;
    std::optional<std::vector<std::string>> arm_sequence;
    std::optional<std::uint64_t> arm_repeat_count;
    // Held in a vector for the same reason as BranchChild::child, although BranchNode is already
    // complete here. Use branch_root() to read it.
    std::vector<BranchNode> branch_tree;  // none or one node
    std::optional<std::string> graph_root;
    std::optional<std::vector<GraphTargetNode>> graph_nodes;
    std::optional<std::vector<GraphTargetEdge>> graph_edges;
    TerminiPolicy termini;
    StereoSpec stereochemistry;
    bool operator==(const BuildTarget&) const = default;

    // Returns null when there is no tree, so callers must test before dereferencing. The pointer
    // refers to the element inside `branch_tree`: it dangles once the target is destroyed or the
    // vector is reassigned or grown, so do not call this on a temporary and keep the result. Only
    // the first node is looked at.
    const BranchNode* branch_root() const { return branch_tree.empty() ? nullptr : &branch_tree.front(); }
};

struct RelaxSpec {
    // The mode has an initial value but the numbers do not, so a relaxation can be requested
    // without settling its steps or scales. An absent `steps` is therefore not the same as a
    // request for 0 steps.
    std::string mode = "graph_spring";
    std::optional<std::uint64_t> steps;
    // Stored in 32 bits, so decimal input is rounded to the nearest float. A given 0.1 is written
    // back as 0.1 in record text, but appears as 0.10000000149011612 in a value tree, where the
    // same float is widened to a double.
    std::optional<float> step_scale;
    std::optional<float> clash_scale;
    bool operator==(const RelaxSpec&) const = default;
};

struct Realization {
    std::string conformation_mode;
    // Optional so that a request without a seed differs from one asking for seed 0.
    // NormalizedRealization holds the settled value as a plain integer next to the policy text, so
    // code working on the normalized request has no absent case to handle.
    std::optional<std::uint64_t> seed;
    std::optional<std::string> alignment_axis;
    std::optional<std::uint64_t> ensemble_size;
    std::optional<RelaxSpec> relax;
    std::string qc_policy = "strict";
    bool operator==(const Realization&) const = default;
};

struct EdgeConformerOverride {
    // Refers to an edge by text only; the record holds no link to the edge itself, so a name
    // without a matching edge can be stored.
    std::string edge_id;
    std::string torsion_mode = "trans";
    std::optional<float> torsion_deg;
    // Exactly two values, compared by position: {-30, 30} and {30, -30} are different windows to
    // ==. The array does not sort them or check their order.
    std::optional<FloatPair> torsion_window_deg;
    std::optional<std::string> ring_mode;
    bool operator==(const EdgeConformerOverride&) const = default;
};

struct ConformerPolicy {
    std::string layout_mode = "auto";
    std::string default_torsion = "trans";
    // Independent of `default_torsion`: the text always has a value, while the angle may be
    // absent. Setting one does not change the other, so code that fills this record must keep the
    // pair consistent.
    std::optional<float> default_torsion_deg;
    std::optional<FloatPair> torsion_window_deg;
    std::string branch_spread = "even";
    std::string ring_mode = "auto";
    // A list, not a map, so two entries can name the same edge and both are kept. Their order is
    // preserved and counts in the comparison.
    std::vector<EdgeConformerOverride> edge_overrides;
    bool operator==(const ConformerPolicy&) const = default;
};

struct PortCapOverride {
    // Node and port together identify what is overridden. The list in BuildRequest does not make
    // that pair unique, so duplicates survive until some code looks for them.
    std::string node_id;
    std::string port;
    CapBinding cap;
    bool operator==(const PortCapOverride&) const = default;
};

struct ValidationSpec {
    // The same text is repeated as the initial `default_depth` in ValidationDepthSummary. Change
    // both together, or reports will name a default that requests no longer get.
    std::string depth = "deep";
    std::string cache_mode = "off";
    std::optional<std::string> cache_dir;
    bool operator==(const ValidationSpec&) const = default;
};

struct ArtifactRequest {
    // The coordinates and the two manifests are plain strings and the other six paths are
    // optional. An unset plain path is therefore an empty string and has to be tested as such,
    // while an unset optional one has no value.
    std::string coordinates;
    std::optional<std::string> raw_coordinates;
    std::string build_manifest;
    std::string charge_manifest;
    std::optional<std::string> inpcrd;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> ensemble_manifest;
    std::optional<std::string> forcefield_ref;
    bool operator==(const ArtifactRequest&) const = default;
};

struct BuildRequest {
    // A request built in code starts with the right schema text, so only a value set afterwards
    // can differ from kAgentSchema.
    std::string schema_version = kAgentSchema;
    std::string request_id;
    SourceRef source_ref;
    BuildTarget target;
    Realization realization;
    // Absence is kept apart from a policy filled with defaults. A default ConformerPolicy already
    // says "auto", "trans" and "even", so creating one merely to avoid the empty case changes the
    // value and makes it unequal to the original request.
    std::optional<ConformerPolicy> conformer_policy;
    std::vector<PortCapOverride> port_cap_overrides;
    ValidationSpec validation;
    ArtifactRequest artifacts;
    bool operator==(const BuildRequest&) const = default;
};

// ------------------------------------------------------------------------------------------
// Source bundle

struct TrainingContext {
    std::string mode;
    // Starts at 0 in a context built in code. There is no optional here, so 0 is also what an
    // unset length looks like.
    std::uint64_t training_oligomer_n = 0;
    std::optional<std::string> notes;
    bool operator==(const TrainingContext&) const = default;
};

struct UnitEntry {
    std::optional<std::string> display_name;
    // Keys are unique and sorted by bytes, so iterating the junctions gives the same order
    // whatever order they were supplied in.
    std::map<std::string, std::string> junctions;
    std::optional<std::string> template_resname;
    bool operator==(const UnitEntry&) const = default;
};

struct MotifNodeEntry {
    std::string id;
    std::string token;
    std::optional<std::string> applied_resname;
    bool operator==(const MotifNodeEntry&) const = default;
};

struct MotifEdgeEntry {
    // Both ends are named by node id text and both junctions by name. Nothing in MotifEntry ties
    // these to its `nodes`, so look an id up and handle the miss instead of assuming it exists.
    // Direction counts in the comparison: A to B is not equal to B to A.
    std::string from;
    std::string to;
    std::string from_junction;
    std::string to_junction;
    std::uint8_t bond_order = 1;
    bool operator==(const MotifEdgeEntry&) const = default;
};

struct ExposedPortSpec {
    std::string node_id;
    std::string junction;
    std::optional<std::string> port_class;
    // Separate from `allowed_caps`, and the type does not require the default to appear in that
    // list. An absent default and an empty list are independent conditions.
    std::optional<CapBinding> default_cap;
    std::vector<CapBinding> allowed_caps;
    bool operator==(const ExposedPortSpec&) const = default;
};

struct MotifEntry {
    std::optional<std::string> display_name;
    std::optional<std::string> root_node_id;
    std::vector<MotifNodeEntry> nodes;
    std::vector<MotifEdgeEntry> edges;
    // Keyed by port name, while the value names the node and junction behind it. Two port names
    // can therefore lead to the same node and junction without clashing in the map.
    std::map<std::string, ExposedPortSpec> exposed_ports;
    bool operator==(const MotifEntry&) const = default;
};

struct JunctionSelector {
    // Scope and selector are kept as uninterpreted text, and both take part in equality, so the
    // same selector under another scope is a different one.
    std::string scope;
    std::string selector;
    bool operator==(const JunctionSelector&) const = default;
};

struct JunctionEntry {
    // One selector is always held for the attachment atom, whereas leaving and anchor atoms are
    // lists that may be empty. An unset attachment shows as a selector with two empty texts, not
    // as a missing value.
    JunctionSelector attach_atom;
    std::vector<JunctionSelector> leaving_atoms;
    // Starts at 0, unlike the 1 used by GraphTargetEdge and MotifEdgeEntry. A junction built in
    // code has to set it explicitly to get the single bond those edges start with.
    std::uint8_t bond_order = 0;
    std::vector<JunctionSelector> anchor_atoms;
    std::optional<std::string> notes;
    bool operator==(const JunctionEntry&) const = default;
};

struct SourceArtifacts {
    std::string source_coordinates;
    std::optional<std::string> source_topology_ref;
    std::optional<std::string> forcefield_ref;
    std::optional<std::string> source_charge_manifest;
    bool operator==(const SourceArtifacts&) const = default;
};

struct SequenceTokenSupport {
    std::vector<std::string> tokens;
    // Each pair is ordered when compared: an entry {"A", "B"} does not match a search for {"B",
    // "A"}. Code that wants an adjacency to hold both ways has to look for both orders.
    std::vector<TextPair> allowed_adjacencies;
    bool operator==(const SequenceTokenSupport&) const = default;
};

struct SourceCapabilities {
    std::vector<std::string> supported_target_modes;
    std::vector<std::string> supported_conformation_modes;
    std::vector<std::string> supported_tacticity_modes;
    std::vector<std::string> supported_termini_policies;
    // Absence says nothing about tokens, which differs from a present record with empty lists.
    // Keep the two apart when deciding whether a sequence can be checked.
    std::optional<SequenceTokenSupport> sequence_token_support;
    bool charge_transfer_supported = false;
    bool operator==(const SourceCapabilities&) const = default;
};

struct SourceBundle {
    // Has no initial value, unlike the version in BuildRequest, so a bundle built in code starts
    // with empty text and must be given kSourceBundleSchema.
    std::string schema_version;
    std::string bundle_id;
    TrainingContext training_context;
    // Kept as a free tree, so its contents are not bound to a record type. Equality of such trees
    // compares numbers by value: an integer 1 and a floating 1.0 count as equal. Test is_null()
    // before looking up members.
    nlohmann::json provenance;  // null when absent
    std::map<std::string, UnitEntry> unit_library;
    std::map<std::string, MotifEntry> motif_library;
    std::map<std::string, JunctionEntry> junction_library;
    SourceCapabilities capabilities;
    SourceArtifacts artifacts;
    nlohmann::json charge_model;  // null when absent
    bool operator==(const SourceBundle&) const = default;
};

// ------------------------------------------------------------------------------------------
// Summaries of a validated request

// How a terminal-aware bundle rewrote the target.
struct TargetNormalizationSummary {
    std::string applied;
    std::string reason;
    std::string head_token;
    std::string tail_token;
    std::vector<std::string> sequence;
    // The requested values are kept beside the rewritten ones so that a report can show both. The
    // optional ones mirror optionals in BuildTarget and stay absent when the target did not carry
    // them.
    std::string requested_mode;
    std::optional<std::string> requested_repeat_unit;
    std::optional<std::uint64_t> requested_n_repeat;
    std::optional<std::uint64_t> requested_total_units;
    std::uint64_t resolved_repeat_units = 0;
    bool operator==(const TargetNormalizationSummary&) const = default;
};

// ------------------------------------------------------------------------------------------
// Build report records (written only). Optional members marked "left out" are not written at all
// when absent; every other absent optional member is written as null.

struct RelaxReport {
    std::string mode;
    // Requested and executed steps are separate because a relaxation can end before using its
    // budget; compare the two instead of taking the request as the work done.
    std::uint64_t steps_requested = 0;
    std::uint64_t steps_executed = 0;
    float initial_max_clash = 0.0f;
    float final_max_clash = 0.0f;
    float rms_displacement = 0.0f;
    std::uint64_t initial_overlap_pairs = 0;
    std::uint64_t final_overlap_pairs = 0;
    std::optional<std::uint64_t> movable_atom_count;  // left out
    float max_atom_displacement_angstrom = 0.0f;
    // The fallback members are independent optionals. The type does not force them to be present
    // or absent together, so code filling one should fill the ones that belong with it, and
    // readers should test each.
    std::optional<std::string> fallback_mode;                  // left out
    std::optional<std::uint64_t> fallback_steps_requested;     // left out
    std::optional<std::uint64_t> fallback_steps_executed;      // left out
    std::optional<float> pre_fallback_max_clash;               // left out
    std::optional<std::uint64_t> pre_fallback_overlap_pairs;   // left out
    std::optional<float> initial_energy_kcal_mol;              // left out
    std::optional<float> final_energy_kcal_mol;                // left out
    std::optional<float> initial_max_force;                    // left out
    std::optional<float> final_max_force;                      // left out
    std::optional<std::uint64_t> accepted_line_search_steps;   // left out
    std::optional<std::uint64_t> rejected_line_search_steps;   // left out
    std::optional<std::string> termination_reason;             // left out
    // The only optional in this record without the "left out" mark, so its key stays in the output
    // with null when there is no such file.
    std::optional<std::string> raw_coordinates;
    bool operator==(const RelaxReport&) const = default;
};

inline constexpr const char* kOverlapMetric = "vdw_overlap_pairs_excluding_1_2_and_1_3";

struct OverlapStatusSummary {
    // Starts in the cautious state: nothing evaluated and no permission to claim a structure free
    // of overlaps. Code must set the status, the flag and the count together, because the type
    // does not derive one from another. An absent `overlap_pairs` means no count is known, which
    // must not be read as a count of 0.
    std::string status = "not_evaluated";
    bool may_report_no_overlaps = false;
    std::string metric = kOverlapMetric;
    std::optional<std::string> report_source;   // left out
    std::optional<std::uint64_t> overlap_pairs;  // left out
    std::optional<float> max_overlap_angstrom;   // left out
    bool operator==(const OverlapStatusSummary&) const = default;
};

struct BuildPhaseTimingsMs {
    // Plain counters starting at 0, so a phase that was never timed looks the same as one recorded
    // as 0. Use the surrounding record, not this one, to tell whether a phase ran.
    std::uint64_t compile_plan = 0;
    std::uint64_t resolve_junctions = 0;
    std::uint64_t prepare_graph_specs = 0;
    std::uint64_t build_graph = 0;
    std::uint64_t solver_cleanup = 0;
    std::uint64_t user_relax = 0;
    std::uint64_t artifact_write = 0;
    bool operator==(const BuildPhaseTimingsMs&) const = default;
};

struct AppliedJunctionSummary {
    // The head and tail atoms can be absent separately, so a junction applied at one end only can
    // be described. For leaving atoms an empty list covers both "none" and "unknown".
    std::optional<std::string> head_attach_atom;
    std::vector<std::string> head_leaving_atoms;
    std::optional<std::string> tail_attach_atom;
    std::vector<std::string> tail_leaving_atoms;
    bool operator==(const AppliedJunctionSummary&) const = default;
};

// Applied junctions by junction name, written in byte order of the names.
using AppliedJunctions = std::map<std::string, AppliedJunctionSummary>;

// ------------------------------------------------------------------------------------------
// Envelopes and summaries (written only). Optional members marked "left out" are not written
// when absent; every other absent optional member is written as null.

using vorn_pack::agent::shared_contract::ErrorDetail;
using polymer::BuildQcReport;
using polymer::BuildSolverReport;
using polymer::TrainingSourceAssessment;

inline constexpr const char* kManifestSchema = "vorn-build.manifest.v1";
inline constexpr const char* kHandoffVersion = "vorn-md.polymer-md-handoff.v1";
inline constexpr const char* kTopologyGraphVersion = "vorn-build.topology-graph.v5";

struct NormalizedSourceRef {
    // Has the same fields as SourceRef but is a distinct type, so the two neither convert nor
    // compare with each other. Copy field by field, and carry a new field across in both.
    std::string bundle_id;
    std::string bundle_path;
    std::optional<std::string> bundle_digest;
    bool operator==(const NormalizedSourceRef&) const = default;
};

struct NormalizedRealization {
    std::string conformation_mode;
    // Plain values replace the optional seed of Realization, and `qc_policy` loses its initial
    // "strict". Whoever normalizes a request has to fill both along with `seed_policy`; otherwise
    // the record shows seed 0 and empty texts that look like real results.
    std::uint64_t seed = 0;
    std::string seed_policy;
    std::optional<std::string> alignment_axis;
    std::optional<std::uint64_t> ensemble_size;
    std::optional<RelaxSpec> relax;
    std::string qc_policy;
    bool operator==(const NormalizedRealization&) const = default;
};

// The nine output paths after resolution.
struct ResolvedArtifactSummary {
    std::string coordinates;
    std::optional<std::string> raw_coordinates;
    std::string build_manifest;
    std::string charge_manifest;
    // This path and `topology_graph` are optional in ArtifactRequest but plain here, so they must
    // have been decided by the time this record is filled. `topology` stays optional and still
    // needs a test.
    std::string inpcrd;
    std::optional<std::string> topology;
    std::string topology_graph;
    std::optional<std::string> ensemble_manifest;
    std::optional<std::string> forcefield_ref;
    bool operator==(const ResolvedArtifactSummary&) const = default;
};

// The request as the run sees it: no `validation` section, seed and paths resolved.
struct NormalizedBuildRequest {
    std::string schema_version = kAgentSchema;
    std::string request_id;
    NormalizedSourceRef source_ref;
    // The target has the same type as in the request, so any rewriting of it is not visible from
    // the type. TargetNormalizationSummary is where such a change is described.
    BuildTarget target;
    NormalizedRealization realization;
    std::optional<ConformerPolicy> conformer_policy;
    std::vector<PortCapOverride> port_cap_overrides;
    ResolvedArtifactSummary artifacts;
    bool operator==(const NormalizedBuildRequest&) const = default;
};

struct ValidationDepthSummary {
    // Because the normalized request drops the validation section, this is where the requested
    // depth and cache settings remain visible in the output.
    std::string requested_depth;
    std::string default_depth = "deep";
    std::string cache_mode;
    std::optional<std::string> cache_dir;  // left out
    bool operator==(const ValidationDepthSummary&) const = default;
};

struct ResolvedTerminiPolicy {
    std::string head;
    std::string tail;
    bool operator==(const ResolvedTerminiPolicy&) const = default;
};

struct ResolvedSourceArtifacts {
    // The names drop the "source_" prefix used in SourceArtifacts, so `coordinates` here is an
    // input file. Do not confuse it with the output path of the same name in
    // ResolvedArtifactSummary.
    std::string coordinates;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> topology;
    std::optional<std::string> forcefield_ref;
    bool operator==(const ResolvedSourceArtifacts&) const = default;
};

struct TopologyTransferRequestedOutputs {
    bool inpcrd = false;
    bool topology = false;
    bool operator==(const TopologyTransferRequestedOutputs&) const = default;
};

// This text ends up in written output through TopologyTransferRequirements. The adjacent literals
// are joined without a separator, so the space after "take" is needed; without it the result would
// read "takeprecedence".
inline constexpr const char* kTopologyRequirement =
    "artifacts.topology auto-derives a .prmtop output; transferable source .prmtop and validated ffxml fallback take "
    "precedence when the training source is unreliable, otherwise vorn-build emits a synthetic UFF-like minimizer topology";
inline constexpr const char* kInpcrdRequirement = "artifacts.inpcrd is coordinate-only and does not transfer bonded terms by itself";

struct TopologyTransferRequirements {
    // Each instance copies the constant text into its own string, so changing a member affects
    // that instance only.
    std::string topology = kTopologyRequirement;
    std::string inpcrd = kInpcrdRequirement;
    bool operator==(const TopologyTransferRequirements&) const = default;
};

struct TopologyTransferSummary {
    // Starts as unsupported with no outputs requested. The requested flags and the support flag
    // are independent, so an output can be recorded as requested while `supported` is false.
    bool supported = false;
    TopologyTransferRequestedOutputs requested_outputs;
    TopologyTransferRequirements requirements;
    bool operator==(const TopologyTransferSummary&) const = default;
};

struct ResolvedInputsSummary {
    std::string source_bundle_id;
    std::string source_bundle_path;
    std::optional<std::string> source_bundle_digest;
    std::string target_mode;
    std::string realization_mode;
    ValidationDepthSummary validation;
    ResolvedTerminiPolicy resolved_termini_policy;
    // Repeats the seed of NormalizedRealization, just as the artifact paths repeat those of
    // NormalizedBuildRequest. Fill both from the same resolved value, since a reader may consult
    // either one.
    std::uint64_t resolved_seed = 0;
    std::string seed_policy;
    std::optional<TargetNormalizationSummary> target_normalization;
    ResolvedArtifactSummary resolved_artifacts;
    ResolvedSourceArtifacts resolved_source_artifacts;
    TopologyTransferSummary topology_transfer;
    bool operator==(const ResolvedInputsSummary&) const = default;
};

struct PreflightCacheSummary {
    std::string cache_key;
    std::string request_digest;
    std::string input_digest;
    std::string cache_mode;
    // False until set, so a summary that was only partly filled does not invite reuse of a cached
    // result.
    bool reusable = false;
    std::string state;
    std::optional<std::string> record_path;        // left out
    std::optional<ArtifactRequest> artifact_paths;  // left out
    std::optional<std::string> reason;             // left out
    bool operator==(const PreflightCacheSummary&) const = default;
};

// Every optional member is left out when absent.
struct PreflightSummary {
    // Read this first: while it is false, the timings and overlap status still exist but hold only
    // their initial zeros and "not_evaluated". Unlike RunSummary, the quality report is optional
    // here because there may have been no structure to measure.
    bool executed = false;
    std::optional<std::string> mode;
    std::optional<std::string> reason;
    std::optional<std::string> base_conformation_mode;
    std::optional<std::uint64_t> target_residue_count;
    std::optional<AppliedJunctions> applied_junctions;
    BuildPhaseTimingsMs timings_ms;
    std::optional<BuildQcReport> qc;
    std::optional<BuildSolverReport> solver;
    std::optional<RelaxReport> solver_cleanup;
    std::optional<RelaxReport> relax;
    OverlapStatusSummary overlap_status;
    std::optional<TrainingSourceAssessment> parameter_source_decision;
    bool operator==(const PreflightSummary&) const = default;
};

struct ValidateEnvelope {
    std::string schema_version = kAgentSchema;
    // A default envelope already says "ok" and valid, so fill it only on the path where validation
    // has succeeded. It has room for warnings but none for errors; those belong in ErrorEnvelope.
    std::string status = "ok";
    bool valid = true;
    NormalizedBuildRequest normalized_request;
    ResolvedInputsSummary resolved_inputs;
    PreflightCacheSummary preflight_cache;
    PreflightSummary preflight;
    std::vector<ErrorDetail> warnings;
    bool operator==(const ValidateEnvelope&) const = default;
};

struct RunSummary {
    std::string build_mode;
    std::uint64_t n_repeat = 0;
    // The requested count is kept apart from `n_repeat` and is null when the target gave none, so
    // the output never has to present a derived number as a request.
    std::optional<std::uint64_t> n_repeat_requested;
    std::uint64_t requested_total_residues = 0;
    std::uint64_t atom_count = 0;
    std::uint64_t middle_repeat_units = 0;
    std::uint64_t terminal_units = 0;
    std::uint64_t total_repeat_units = 0;
    std::uint64_t total_residues = 0;
    std::string conformation_mode;
    std::uint64_t seed = 0;
    // Starts at 1 because a plain run yields one structure; the optional size in the request has
    // no such initial value and needs resolving before it is copied here.
    std::uint64_t ensemble_size = 1;
    std::string topology_graph_version = kTopologyGraphVersion;
    BuildQcReport qc;
    std::optional<BuildSolverReport> solver;
    BuildPhaseTimingsMs timings_ms;
    std::optional<RelaxReport> solver_cleanup;
    std::optional<RelaxReport> relax;
    OverlapStatusSummary overlap_status;
    // Begins as "accepted", so a run that ends in another state has to overwrite it. HandoffFacts
    // carries the same text, and the two must agree for the level and limitations to describe this
    // run.
    std::string acceptance_state = "accepted";
    std::string handoff_level;
    std::vector<std::string> limitations;
    TrainingSourceAssessment parameter_source_decision;
    bool operator==(const RunSummary&) const = default;
};

// What a failed run knew; every absent optional member is left out.
struct FailureDiagnostics {
    std::string phase;
    std::optional<BuildQcReport> qc;
    std::optional<AppliedJunctions> applied_junctions;
    // Not optional, so it is present even for a failure before any geometry existed, and then
    // shows "not_evaluated". The quality report and junctions are absent in that case instead of
    // empty.
    OverlapStatusSummary overlap_status;
    std::optional<std::string> debug_coordinates;
    std::optional<std::string> raw_coordinates;
    bool operator==(const FailureDiagnostics&) const = default;
};

struct SuccessEnvelope {
    std::string schema_version = kAgentSchema;
    std::string status = "ok";
    std::string request_id;
    // Uses the request's path type, not the resolved one, so `inpcrd` and `topology_graph` are
    // optional here and need to be filled from the resolved paths if they are to be reported.
    ArtifactRequest artifacts;
    RunSummary summary;
    std::vector<ErrorDetail> warnings;
    bool operator==(const SuccessEnvelope&) const = default;
};

struct ErrorEnvelope {
    std::string schema_version = kAgentSchema;
    std::string status = "error";
    std::string request_id;
    // A list, so one envelope can report several faults. Nothing prevents it from being empty
    // while the status says "error", so the code building the envelope has to add at least one.
    std::vector<ErrorDetail> errors;
    std::vector<ErrorDetail> warnings;
    std::optional<FailureDiagnostics> failure_diagnostics;  // left out
    bool operator==(const ErrorEnvelope&) const = default;
};

// ------------------------------------------------------------------------------------------
// Build manifest "vorn-build.manifest.v1" and its MD hand-off block

struct BuildManifestSourceBundle {
    std::string bundle_id;
    std::string bundle_path;
    std::optional<std::string> bundle_digest;
    TrainingContext training_context;
    bool operator==(const BuildManifestSourceBundle&) const = default;
};

struct BuildManifestRealization {
    std::string conformation_mode;
    std::uint64_t seed = 0;
    std::string seed_policy;
    std::optional<RelaxSpec> relax;
    std::string qc_policy;
    bool operator==(const BuildManifestRealization&) const = default;
};

struct BuildManifestArtifacts {
    // Lists eight of the nine resolved paths: the manifest's own path is missing, since this
    // record is stored inside that file. A new artifact path needs a matching member in
    // BuildArtifactDigests.
    std::string coordinates;
    std::optional<std::string> raw_coordinates;
    std::string charge_manifest;
    std::string inpcrd;
    std::optional<std::string> topology;
    std::string topology_graph;
    std::optional<std::string> ensemble_manifest;
    std::optional<std::string> forcefield_ref;
    bool operator==(const BuildManifestArtifacts&) const = default;
};

// "sha256:" digests of the written artefacts, null when absent or unreadable.
struct BuildArtifactDigests {
    // The member names match BuildManifestArtifacts one for one. Compute these after the files
    // have their final content, because a later write would leave a digest that no longer fits.
    // The manifest has no digest here, as storing one inside the file would change what it
    // describes.
    std::optional<std::string> coordinates;
    std::optional<std::string> raw_coordinates;
    std::optional<std::string> charge_manifest;
    std::optional<std::string> inpcrd;
    std::optional<std::string> topology;
    std::optional<std::string> topology_graph;
    std::optional<std::string> ensemble_manifest;
    std::optional<std::string> forcefield_ref;
    bool operator==(const BuildArtifactDigests&) const = default;
};

struct HandoffCoordinates {
    std::string path;
    // The initial values describe a PDB file with strict columns and CONECT bond records but no
    // CRYST1 unit cell record. They are statements about the file, not switches, so change them
    // whenever the written file differs.
    std::string format = "pdb-strict";
    bool strict_columns = true;
    bool write_conect = true;
    bool has_cryst1 = false;
    bool operator==(const HandoffCoordinates&) const = default;
};

struct HandoffChainInstanceMapping {
    std::uint64_t copy_index = 1;
    // The braces make a list holding the single number 1. With parentheses, a vector of one
    // element with value 0 would result, which breaks the counting from 1 used here.
    std::vector<std::uint64_t> source_chain_indices{1};
    std::vector<std::uint64_t> packed_chain_indices{1};
    bool operator==(const HandoffChainInstanceMapping&) const = default;
};

struct MdReadyHandoff {
    std::string version = kHandoffVersion;
    HandoffCoordinates coordinates;
    std::string topology_graph;
    std::optional<std::string> topology;
    std::string charge_manifest;
    std::string acceptance_state = "accepted";
    std::string handoff_level;
    std::vector<std::string> limitations;
    std::string source_structure_path;
    std::optional<std::string> source_topology_path;
    std::optional<std::string> source_charge_manifest_path;
    std::vector<std::string> sequence_tokens;
    std::vector<std::string> template_sequence_resnames;
    std::vector<std::string> applied_residue_resnames;
    std::uint64_t copy_count = 1;
    // Starts with one default mapping, so copy 1 takes source chain 1 to packed chain 1, in line
    // with `copy_count` being 1. An empty pair of braces would give no mapping at all. When the
    // copy count changes, this list has to change with it.
    std::vector<HandoffChainInstanceMapping> chain_instance_mapping{HandoffChainInstanceMapping{}};
    std::optional<std::string> forcefield_ref;
    bool operator==(const MdReadyHandoff&) const = default;
};

struct AppliedTerminusSummary {
    std::string requested_policy;
    // The policy text always has a place, while the token and residue names may be missing, so a
    // requested terminus can be reported even when it led to no residue.
    std::optional<std::string> resolved_token;
    std::optional<std::string> template_resname;
    std::optional<std::string> applied_resname;
    bool operator==(const AppliedTerminusSummary&) const = default;
};

struct AppliedTerminiSummary {
    AppliedTerminusSummary head;
    AppliedTerminusSummary tail;
    bool operator==(const AppliedTerminiSummary&) const = default;
};

struct AppliedCapSummary {
    std::string node_id;
    std::string request_node_id;
    std::string port_name;
    CapBinding cap;
    std::string application_source;
    std::string cap_node_id;
    bool operator==(const AppliedCapSummary&) const = default;
};

struct BuildManifestSummary {
    std::uint64_t atom_count = 0;
    std::optional<std::uint64_t> n_repeat_requested;
    std::uint64_t requested_total_residues = 0;
    std::uint64_t middle_repeat_units = 0;
    std::uint64_t terminal_units = 0;
    std::uint64_t total_repeat_units = 0;
    std::uint64_t total_residues = 0;
    // Optional so that an unknown charge is written as null and not mistaken for a neutral chain,
    // whose value is a present 0.0.
    std::optional<float> net_charge_e;
    std::vector<std::string> resolved_sequence;
    // The template names and applied names are separate lists beside the sequence, and the
    // hand-off block holds lists of the same names. Nothing checks their lengths, so test the size
    // before indexing one list with a position from another.
    std::vector<std::string> template_sequence_resnames;
    std::vector<std::string> applied_residue_resnames;
    std::string request_root_node_id;
    std::string expanded_root_node_id;
    bool graph_has_cycle = false;
    AppliedTerminiSummary applied_termini;
    std::vector<AppliedCapSummary> applied_caps;
    std::uint64_t bond_count = 0;
    std::string realization_mode;
    std::uint64_t ensemble_size = 1;
    std::optional<RelaxReport> relax;
    std::optional<RelaxReport> solver_cleanup;
    std::optional<BuildSolverReport> solver;
    AppliedJunctions applied_junctions;
    BuildPhaseTimingsMs timings_ms;
    BuildQcReport qc;
    OverlapStatusSummary overlap_status;
    std::string acceptance_state = "accepted";
    std::string handoff_level;
    std::vector<std::string> limitations;
    TrainingSourceAssessment parameter_source_decision;
    bool operator==(const BuildManifestSummary&) const = default;
};

struct BuildMetadataSummary {
    std::optional<std::string> git_commit;
    std::optional<std::string> build_timestamp;
    std::optional<std::string> target_triple;
    bool operator==(const BuildMetadataSummary&) const = default;
};

struct BuildManifestProvenance {
    // Initialised from the same constant as the version at the top of BuildManifestSchema. The
    // embedded normalized request instead carries kAgentSchema, so one manifest contains two
    // different schema texts on purpose.
    std::string schema_version = kManifestSchema;
    std::string builder_version = "0.1.0";
    std::string binary_version = "0.1.0";
    std::string algorithm_version;
    // HandoffFacts starts with the same "none". Set both from the transfer that took place, or the
    // hand-off level will be worked out from a different fact than the one recorded here.
    std::string topology_transfer_mode = "none";
    std::string source_bundle_path;
    std::optional<std::string> source_bundle_digest;
    std::optional<TargetNormalizationSummary> target_normalization;
    TrainingSourceAssessment parameter_source_decision;
    BuildMetadataSummary build_metadata;
    bool operator==(const BuildManifestProvenance&) const = default;
};

struct BuildManifestSchema {
    std::string schema_version = kManifestSchema;
    std::optional<std::string> version;  // left out
    std::string request_id;
    NormalizedBuildRequest normalized_request;
    // The target normalization is stored here and again in `provenance`, and the parameter source
    // decision in both `summary` and `provenance`. Update such pairs together when the manifest is
    // changed after being filled.
    ResolvedInputsSummary resolved_inputs;
    BuildManifestSourceBundle source_bundle;
    BuildTarget target;
    BuildManifestRealization realization;
    BuildManifestArtifacts artifacts;
    BuildArtifactDigests artifact_digests;
    MdReadyHandoff md_ready_handoff;
    BuildManifestSummary summary;
    BuildManifestProvenance provenance;
    std::vector<ErrorDetail> warnings;
    bool operator==(const BuildManifestSchema&) const = default;
};

// The facts that decide how far an MD hand-off can be used.
struct HandoffFacts {
    std::string acceptance_state = "accepted";  // or "salvaged"
    std::string topology_transfer_mode = "none";
    // The texts start at their favourable values while the flags below start false. A caller that
    // forgets to set this one therefore claims a trusted source, whereas a forgotten flag claims
    // too little.
    std::string training_source_quality = "trusted";
    bool charge_source_found = false;
    bool minimizable = false;
    bool forcefield_ref_artifact = false;
};

// Whether a built structure may be minimised: no severe bond violation or clash, a minimum
// non-bonded distance absent or at least 1.2 Å, and a known conformation and target mode.
bool structure_is_minimizable(const BuildQcReport& qc, const std::string& conformation_mode, const std::string& target_mode);
// The hand-off level: the first row of the level table whose condition holds.
std::string handoff_level(const HandoffFacts& facts);
// The hand-off limitations, in the fixed order of their table.
std::vector<std::string> handoff_limitations(const HandoffFacts& facts);

// The manifest with every relative path it records (artefacts, hand-off, source bundle and
// source files, the request's artefact paths) rewritten relative to the folder of the manifest
// file at `manifest_path`, where readers resolve them; absolute paths stay as given.
BuildManifestSchema with_paths_relative_to_manifest(BuildManifestSchema manifest, const std::string& manifest_path);

// Stores the manifest in pretty text and one line feed; throws vorn_pack::PackError (I/O).
void write_build_manifest(const std::string& path, const BuildManifestSchema& manifest);

// ------------------------------------------------------------------------------------------
// Reading and writing

using vorn_common::RecordReadError;

// Reads the first JSON value of `text` as the record; text after it is not examined. Throws
// `RecordReadError` (message with its position suffix in what(), path as text).
BuildRequest read_build_request(std::string_view text);
// Follows the same rules and throws the same exception as the request reader. The returned bundle
// owns its strings and trees, so `text` has to stay alive only during the call.
SourceBundle read_source_bundle(std::string_view text);
// Reads an artefact section from a parsed value: keys in byte order, no path, no position. Throws
// std::runtime_error with the reader's message.
ArtifactRequest read_artifact_request(const nlohmann::json& value);

// A value tree as text: compact, or pretty; numbers in the 64-bit form (plain for decimal
// exponents -5 to 15).
std::string tree_compact_text(const nlohmann::json& value);
// Differs from the compact form in layout only. Object keys come out in byte order because the
// tree sorts them, so a record turned into a tree first does not keep its declared field order.
std::string tree_pretty_text(const nlohmann::json& value);

}  // namespace vorn_build::contract
