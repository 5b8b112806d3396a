/*
 * Defines a built polymer as plain value types gathered in one TopologyGraph, with functions that
 * turn it into JSON and back. Records point at each other by number or text id, not by pointer:
 * bonded terms carry atom indices, residues list their atoms, and ports, caps and cycles name
 * nodes and residues. Nothing in the types enforces that such a reference exists, so whoever edits
 * one list must keep the others in step. The bonded terms follow from atoms and bonds through
 * derive_atom_terms, so those two lists are filled first. Equality is defaulted throughout and
 * compares member by member.
 */
#pragma once
// The topology graph of one built polymer, document "vorn-build.topology-graph.v5": atoms with
// their typing, bonded terms, residues with their ports, caps, motifs, rings, the build plan,
// conformer choices and the relaxation record; its JSON reading and writing and its JSON Schema.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_topology/open_enum.hpp"

namespace vorn_topology {

// ----- open string enumerations -----

enum class KnownTargetMode : unsigned char {
    // The enumerators stand in the same order as the spellings below: StarPolymer has value 4, and
    // spellings[4] is "star_polymer". A new mode goes to the same position in both lists, and the
    // array size grows with it.
    LinearHomopolymer, LinearSequencePolymer, BlockCopolymer, RandomCopolymer, StarPolymer, BranchedPolymer,
    PolymerGraph
};
// Supplies OpenEnum with the enumeration, its name and its document spellings; the other traits in
// this header have the same three members. The array size is written out, so too many spellings
// fail to compile, but too few leave empty entries at the end without an error.
struct TargetModeTraits {
    using Known = KnownTargetMode;
    static constexpr std::string_view name = "TargetMode";
    static constexpr std::array<std::string_view, 7> spellings{
        "linear_homopolymer", "linear_sequence_polymer", "block_copolymer", "random_copolymer",
        "star_polymer",       "branched_polymer",        "polymer_graph"};
};
using TargetMode = OpenEnum<TargetModeTraits>;

// Order matches the spellings below, from Extended at 0 to Ensemble at 3.
enum class KnownRealizationMode : unsigned char { Extended, RandomWalk, Aligned, Ensemble };
struct RealizationModeTraits {
    using Known = KnownRealizationMode;
    static constexpr std::string_view name = "RealizationMode";
    static constexpr std::array<std::string_view, 4> spellings{"extended", "random_walk", "aligned", "ensemble"};
};
using RealizationMode = OpenEnum<RealizationModeTraits>;

// LongestResiduePath is 0 and TerminalPath is 1, as in the spellings. AlignmentPath carries this
// kind beside its residues.
enum class KnownAlignmentPathKind : unsigned char { LongestResiduePath, TerminalPath };
struct AlignmentPathKindTraits {
    using Known = KnownAlignmentPathKind;
    static constexpr std::string_view name = "AlignmentPathKind";
    static constexpr std::array<std::string_view, 2> spellings{"longest_residue_path", "terminal_path"};
};
using AlignmentPathKind = OpenEnum<AlignmentPathKindTraits>;

// Auto has value 0 here and in the layout mode below, but the two are separate scoped types, so
// one cannot be passed for the other by mistake.
enum class KnownConformerRingMode : unsigned char { Auto, Planar, Puckered };
struct ConformerRingModeTraits {
    using Known = KnownConformerRingMode;
    static constexpr std::string_view name = "ConformerRingMode";
    static constexpr std::array<std::string_view, 3> spellings{"auto", "planar", "puckered"};
};
using ConformerRingMode = OpenEnum<ConformerRingModeTraits>;

// The spellings follow the enumerators, with CyclePlanar at 2 as "cycle_planar". Renaming an
// enumerator leaves documents unchanged, while altering a spelling changes the text that stands
// for it.
enum class KnownConformerLayoutMode : unsigned char { Auto, TreeRadial, CyclePlanar, Mixed };
struct ConformerLayoutModeTraits {
    using Known = KnownConformerLayoutMode;
    static constexpr std::string_view name = "ConformerLayoutMode";
    static constexpr std::array<std::string_view, 4> spellings{"auto", "tree_radial", "cycle_planar", "mixed"};
};
using ConformerLayoutMode = OpenEnum<ConformerLayoutModeTraits>;

// Six values in the order of the spellings, so FixedDeg at 4 pairs with "fixed_deg" and
// SampleWindow at 5 with "sample_window".
enum class KnownConformerTorsionMode : unsigned char { Trans, Cis, GauchePlus, GaucheMinus, FixedDeg, SampleWindow };
struct ConformerTorsionModeTraits {
    using Known = KnownConformerTorsionMode;
    static constexpr std::string_view name = "ConformerTorsionMode";
    static constexpr std::array<std::string_view, 6> spellings{"trans",        "cis",       "gauche_plus",
                                                               "gauche_minus", "fixed_deg", "sample_window"};
};
using ConformerTorsionMode = OpenEnum<ConformerTorsionModeTraits>;

// GraphSpring is 0 and TargetedSteric is 1, in step with the spellings.
enum class KnownRelaxMode : unsigned char { GraphSpring, TargetedSteric };
struct RelaxModeTraits {
    using Known = KnownRelaxMode;
    static constexpr std::string_view name = "RelaxMode";
    static constexpr std::array<std::string_view, 2> spellings{"graph_spring", "targeted_steric"};
};
using RelaxMode = OpenEnum<RelaxModeTraits>;

// There is one known value so far, but it goes through the same enumeration and traits pair as the
// longer lists, so a second metric needs only one entry in each.
enum class KnownRelaxOverlapMetric : unsigned char { VdwOverlapPairsExcluding12And13 };
struct RelaxOverlapMetricTraits {
    using Known = KnownRelaxOverlapMetric;
    static constexpr std::string_view name = "RelaxOverlapMetric";
    static constexpr std::array<std::string_view, 1> spellings{"vdw_overlap_pairs_excluding_1_2_and_1_3"};
};
using RelaxOverlapMetric = OpenEnum<RelaxOverlapMetricTraits>;

enum class KnownTokenKind : unsigned char { Unit };
struct TokenKindTraits {
    using Known = KnownTokenKind;
    static constexpr std::string_view name = "TokenKind";
    static constexpr std::array<std::string_view, 1> spellings{"unit"};
};
using TokenKind = OpenEnum<TokenKindTraits>;

// The known "vdw_overlap_pairs_excluding_1_2_and_1_3".
RelaxOverlapMetric default_relax_overlap_metric();

// ----- document version -----

class TopologyGraphSchemaVersion {
public:
    // A default-built version has empty text and is not the current version; TopologyGraph gets
    // that through its initializer, which calls default_topology_graph_version().
    TopologyGraphSchemaVersion() = default;
    // Explicit, so a plain string is not turned into a version by accident in a call or a
    // comparison. The text is taken by value and moved into place, and it is not checked here.
    explicit TopologyGraphSchemaVersion(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    bool operator==(const TopologyGraphSchemaVersion&) const = default;

private:
    std::string text_;
};

// Must stay inline, because a header included by several source files would otherwise define the
// function more than once and fail to link.
inline std::ostream& operator<<(std::ostream& os, const TopologyGraphSchemaVersion& v) { return os << v.text(); }

// "vorn-build.topology-graph.v5".
TopologyGraphSchemaVersion default_topology_graph_version();

// ----- atom-level records -----

struct Atom {
    // Since indices start at 1, the initial 0 marks an atom that has not been numbered yet. The
    // bonded terms below likewise start with their atom numbers at 0.
    std::uint64_t index = 0;  // 1-based
    std::string name;
    std::string element;
    std::int32_t resid = 0;
    std::string resname;
    float charge_e = 0.0f;
    // The mass, the three typing fields and the neighbours are results of derive_atom_terms, while
    // the remaining members are its inputs. After an edit to the element or the bonds these values
    // are stale until it runs again.
    float mass = 0.0f;
    std::int32_t atom_type_index = 0;
    std::string amber_atom_type;
    std::string lj_class;
    std::array<float, 3> position{};
    std::vector<std::uint64_t> neighbors;
    // Floats are compared exactly, so a position that differs in its last bit makes two atoms
    // unequal, and an atom holding a NaN is not equal even to itself.
    bool operator==(const Atom&) const = default;
};

// The order of the two numbers counts in the comparison: {1, 2} is not equal to {2, 1}. Code that
// looks for a pair regardless of direction has to try both or sort them first.
struct Pair {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    bool operator==(const Pair&) const = default;
};

// One bond of the structure: its two atoms and its order (1, 2 or 3), as the training file's bonds
// and the junctions give it.
struct Bond {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // The order takes part in equality, so 1-2 as a single bond differs from 1-2 as a double bond.
    // std::uint8_t is a character type for streams: convert the value to int before printing, or
    // order 1 appears as a control character.
    std::uint8_t order = 1;
    bool operator==(const Bond&) const = default;
};

// Compared position by position, so {1, 2, 3} and {3, 2, 1} are unequal although they name the
// same three atoms in reverse.
struct Angle {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    bool operator==(const Angle&) const = default;
};

// Serves both the dihedrals and the impropers of the graph. The record has no marker for which it
// is, so that knowledge is lost once an entry is taken out of its list.
struct Torsion {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::uint64_t d = 0;
    bool operator==(const Torsion&) const = default;
};

// The excluded atoms are a vector, so their order and any repeats matter when two exclusions are
// compared.
struct Exclusion {
    std::uint64_t atom_index = 0;
    std::vector<std::uint64_t> excluded_atoms;
    bool operator==(const Exclusion&) const = default;
};

struct BranchPoint {
    std::uint64_t atom_index = 0;
    std::uint64_t degree = 0;
    // Residue number and atom name may be absent, and an absent number is not the same as residue
    // 0. Test them before use.
    std::optional<std::int32_t> resid;
    std::optional<std::string> atom_name;
    bool operator==(const BranchPoint&) const = default;
};

// Each residue number belongs to the atom with the same letter, so swapping a and b means swapping
// resid_a and resid_b as well.
struct InterResidueBond {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::int32_t resid_a = 0;
    std::int32_t resid_b = 0;
    bool operator==(const InterResidueBond&) const = default;
};

// Keeps the typing as three columns with the same value types as the matching members of Atom. The
// struct does not tie their lengths together, so code that adds to one column must keep the other
// two in step.
struct NonbondedTyping {
    std::vector<std::int32_t> atom_type_indices;
    std::vector<std::string> amber_atom_types;
    std::vector<std::string> lj_classes;
    bool operator==(const NonbondedTyping&) const = default;
};

// ----- residues, ports, caps, motifs -----

struct ResiduePort {
    // The attachment atom and the leaving atoms are given as text, not as indices into the graph's
    // atom list, so they must be looked up before they can be used with bonds.
    std::string name;
    std::optional<std::string> attach_atom;
    std::vector<std::string> leaving_atoms;
    bool operator==(const ResiduePort&) const = default;
};

struct Residue {
    // Unsigned and 64 bits wide here, but a signed 32-bit number in Atom and InterResidueBond. In
    // a direct comparison a negative number is converted first, so -1 becomes 18446744073709551615
    // and matches no ordinary residue.
    std::uint64_t resid = 0;
    std::string resname;
    std::optional<std::string> node_id;
    std::optional<std::string> request_node_id;
    std::optional<std::string> sequence_token;
    std::optional<TokenKind> token_kind;
    std::optional<std::string> source_token;
    std::optional<std::string> motif_instance_id;
    std::optional<std::string> motif_token;
    std::optional<std::uint64_t> branch_depth;
    std::optional<std::string> branch_path;
    std::vector<std::uint64_t> atom_indices;
    std::vector<ResiduePort> ports;
    bool operator==(const Residue&) const = default;
};

// Two bindings are equal when token, port and junction are each equal (absent only to absent).
struct CapBinding {
    std::string token;
    std::optional<std::string> port;
    std::optional<std::string> junction;
    bool operator==(const CapBinding&) const = default;
};

struct OpenPort {
    std::string node_id;
    std::optional<std::string> request_node_id;
    std::uint64_t resid = 0;
    std::string port_name;
    std::string junction;
    std::optional<std::string> port_class;
    bool operator==(const OpenPort&) const = default;
};

struct PortPolicy {
    std::string node_id;
    std::optional<std::string> request_node_id;
    std::uint64_t resid = 0;
    std::string port_name;
    std::string junction;
    std::optional<std::string> port_class;
    // Nothing in the struct makes the default cap a member of allowed_caps, so having a default
    // does not by itself mean that accepts() returns true for it.
    std::optional<CapBinding> default_cap;
    std::vector<CapBinding> allowed_caps;  // empty: any cap
    bool operator==(const PortPolicy&) const = default;

    // A cap is accepted when `allowed_caps` is empty or holds a binding equal to it.
    bool accepts(const CapBinding& cap) const;
};

// Holds two locations: node_id and resid go with the capped port, cap_node_id and cap_resid with
// the cap. Both pairs have the same types, so the compiler will not notice if they are swapped.
struct AppliedCap {
    std::string node_id;
    std::optional<std::string> request_node_id;
    std::uint64_t resid = 0;
    std::string port_name;
    std::string junction;
    CapBinding cap;
    std::string application_source;
    std::string cap_node_id;
    std::uint64_t cap_resid = 0;
    bool operator==(const AppliedCap&) const = default;
};

struct MotifPortBinding {
    std::string port_name;
    std::string node_id;
    std::string junction;
    bool operator==(const MotifPortBinding&) const = default;
};

struct MotifInstance {
    std::string motif_instance_id;
    std::string motif_token;
    std::string request_node_id;
    // Nodes and residues of the instance are kept in two separate lists, and the struct does not
    // check that they have equal length.
    std::vector<std::string> expanded_node_ids;
    std::vector<std::uint64_t> expanded_resids;
    std::vector<MotifPortBinding> exposed_ports;
    bool operator==(const MotifInstance&) const = default;
};

// ----- build plan and realisation records -----

struct TerminiRequest {
    std::string head;
    std::string tail;
    bool operator==(const TerminiRequest&) const = default;
};

struct BuildPlan {
    TargetMode target_mode;
    RealizationMode realization_mode;
    std::vector<std::string> resolved_sequence;
    std::optional<std::string> request_root_node_id;
    std::optional<std::string> expanded_root_node_id;
    std::optional<std::string> root_token;
    std::optional<std::uint64_t> arm_count;
    std::optional<std::uint64_t> max_branch_depth;
    // Has three states: unknown, false and true. A plain if on the member asks whether it is
    // known, not whether there is a cycle, so a known false passes such a test; read the value
    // with value_or or a dereference.
    std::optional<bool> graph_has_cycle;
    TerminiRequest requested_termini;
    bool operator==(const BuildPlan&) const = default;
};

// The record has a direction: each parent member has a child counterpart of the same type. Turning
// a connection round means swapping all five pairs, from residue numbers to leaving atoms, while
// edge_id and bond_order stay.
struct ConnectionDefinition {
    std::optional<std::string> edge_id;
    std::uint64_t parent_resid = 0;
    std::uint64_t child_resid = 0;
    std::string parent_port;
    std::string child_port;
    std::string parent_junction;
    std::string child_junction;
    std::string parent_attach_atom;
    std::string child_attach_atom;
    std::vector<std::string> parent_leaving_atoms;
    std::vector<std::string> child_leaving_atoms;
    std::uint8_t bond_order = 1;
    bool operator==(const ConnectionDefinition&) const = default;
};

struct CycleRecord {
    std::string cycle_id;
    std::vector<std::string> node_ids;
    std::vector<std::uint64_t> residue_ids;
    std::vector<std::string> edge_ids;
    bool operator==(const CycleRecord&) const = default;
};

// The lists are ordered, and equality respects that, so the same path walked from its other end
// compares unequal.
struct AlignmentPath {
    AlignmentPathKind kind;
    std::vector<std::uint64_t> residue_ids;
    std::vector<std::string> node_ids;
    bool operator==(const AlignmentPath&) const = default;
};

struct ConformerEdge {
    std::string edge_id;
    ConformerLayoutMode layout_mode;
    ConformerTorsionMode torsion_mode;
    // The angle and the window are both optional, and the struct does not bind them to
    // torsion_mode. A reader has to test for the value it needs instead of concluding from the
    // mode that it is there.
    std::optional<float> torsion_deg;
    std::optional<std::array<float, 2>> torsion_window_deg;
    std::optional<ConformerRingMode> ring_mode;
    bool operator==(const ConformerEdge&) const = default;
};

struct RelaxMetadata {
    RelaxMode mode;
    // Requested and executed steps are stored apart, so a run that stopped early can be
    // recognised: 200 requested and 50 executed are both kept.
    std::uint64_t steps_requested = 0;
    std::uint64_t steps_executed = 0;
    float initial_max_clash = 0.0f;
    float final_max_clash = 0.0f;
    std::uint64_t initial_overlap_pairs = 0;
    std::uint64_t final_overlap_pairs = 0;
    // Filled by a function call when the record is built, so a new record names its metric without
    // the caller setting it.
    RelaxOverlapMetric overlap_metric = default_relax_overlap_metric();
    float rms_displacement = 0.0f;
    std::optional<std::string> raw_coordinates;
    bool operator==(const RelaxMetadata&) const = default;
};

// ----- the document -----

struct TopologyGraph {
    // A newly built graph already carries the current version text, whereas request_id, bundle_id
    // and the lists start empty.
    TopologyGraphSchemaVersion schema_version = default_topology_graph_version();
    std::string request_id;
    std::string bundle_id;
    BuildPlan build_plan;
    std::vector<Atom> atoms;
    std::vector<Bond> bonds;
    std::vector<Angle> angles;
    std::vector<Torsion> dihedrals;
    std::vector<Torsion> impropers;
    std::vector<Exclusion> exclusions;
    std::vector<BranchPoint> branch_points;
    std::vector<Pair> residue_connections;
    std::vector<InterResidueBond> inter_residue_bonds;
    std::vector<ConnectionDefinition> connection_definitions;
    NonbondedTyping nonbonded_typing;
    std::vector<Residue> residues;
    std::vector<std::string> sequence;
    std::vector<std::string> template_sequence_resnames;
    std::vector<std::string> applied_residue_resnames;
    std::vector<MotifInstance> motif_instances;
    std::vector<CycleRecord> cycle_basis;
    std::vector<OpenPort> open_ports;
    std::vector<PortPolicy> port_policies;
    std::vector<AppliedCap> applied_caps;
    std::vector<ConformerEdge> conformer_edges;
    std::vector<AlignmentPath> alignment_paths;
    // Absent means that there is no relaxation record. That differs from a record full of zeros,
    // which would describe a relaxation of zero steps.
    std::optional<RelaxMetadata> relax_metadata;
    // Uses the sorted JSON type, so objects with the same keys compare equal whatever order the
    // keys were added in.
    nlohmann::json metadata;  // free value, null by default
    // Covers the whole document, including metadata, and takes list order into account: two graphs
    // with the same bonds in a different order are not equal.
    bool operator==(const TopologyGraph&) const = default;
};

// Reads one document (object or array form) from text. Throws RecordReadError
// (json_reader.hpp) with "{} at line {} column {}"; nothing of a partly read document survives.
TopologyGraph read_topology_graph(std::string_view text);
// The document as a JSON value tree (every key, sorted at every depth). Never fails.
nlohmann::json write_topology_graph(const TopologyGraph& graph);
// Pretty text of a written document: two blanks per level, with a final line feed.
std::string render_topology_graph(const nlohmann::json& document);
// The same text straight from the graph, without the intermediate tree.
std::string render_topology_graph(const TopologyGraph& graph);
// Writes the rendered document to a file, creating or replacing it; throws std::system_error.
void write_topology_graph_file(const TopologyGraph& graph, const std::string& path);

// The draft-07 JSON Schema of the document; the same value on every call.
nlohmann::json topology_graph_json_schema();

// Cap bindings embedded in other documents: the same writer as inside the graph.
nlohmann::json cap_binding_to_json(const CapBinding& binding);
// Takes the whole list, as in PortPolicy::allowed_caps, where an empty list has the meaning "any
// cap". A caller that embeds the result should keep that meaning apart from "no cap allowed".
nlohmann::json cap_bindings_to_json(const std::vector<CapBinding>& bindings);
nlohmann::json optional_cap_binding_to_json(const std::optional<CapBinding>& binding);
// One cap binding from JSON text (object or array form), by the graph's reading rules.
CapBinding read_cap_binding(std::string_view text);

}  // namespace vorn_topology
