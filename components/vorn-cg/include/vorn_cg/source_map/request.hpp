#pragma once
// The mapping sections of a coarse-grained agent request: how an all-atom source becomes beads
// (`CgMappingRequest` with its bonded classing section), how bonds are settled, chemistry hints and
// their policy, and the polymer policy. Plain values read by the shared record layer: each record
// refuses keys it does not declare, has the positional array form, and is written back with every
// key (absent values as null). Texts are kept exactly as given; recognised values are checked by
// the request validation and the mapping code, not here.
//
// `SourceRequest` and `SourceHandoff` are what the source mapping reads of a whole agent request and
// of its resolved source files.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn_common {
template <class R>
struct RecordDescription;
}

namespace vorn_cg::agent {

using Pair = std::array<std::uint64_t, 2>;
using Triple = std::array<std::uint64_t, 3>;
using Quad = std::array<std::uint64_t, 4>;

struct ExplicitBondClass {
    std::string label;
    std::vector<Pair> members;
    bool operator==(const ExplicitBondClass&) const = default;
};

struct ExplicitAngleClass {
    std::string label;
    std::vector<Triple> members;
    bool operator==(const ExplicitAngleClass&) const = default;
};

struct ExplicitDihedralClass {
    std::string label;
    std::vector<Quad> members;
    bool operator==(const ExplicitDihedralClass&) const = default;
};

struct BondedClassMerge {
    std::string label;
    std::vector<std::string> from;
    bool operator==(const BondedClassMerge&) const = default;
};

struct BondedClassRename {
    std::string from;
    std::string to;
    bool operator==(const BondedClassRename&) const = default;
};

// Members of any length: the kind of the class being split decides the length.
struct BondedClassSplitTarget {
    std::string label;
    std::vector<std::vector<std::uint64_t>> members;
    bool operator==(const BondedClassSplitTarget&) const = default;
};

struct BondedClassSplit {
    std::string from;
    std::vector<BondedClassSplitTarget> into;
    bool operator==(const BondedClassSplit&) const = default;
};

struct BondedClassingRequest {
    std::string mode = "auto";
    std::optional<std::string> source;
    std::optional<std::string> base;
    std::vector<ExplicitBondClass> bonds;
    std::vector<ExplicitAngleClass> angles;
    std::vector<ExplicitDihedralClass> dihedrals;
    std::optional<std::string> on_unclassified;
    std::optional<std::string> on_duplicate_member;
    std::vector<BondedClassMerge> merge;
    std::vector<BondedClassRename> rename;
    std::vector<BondedClassSplit> split;
    bool operator==(const BondedClassingRequest&) const = default;
};

struct CgMappingRequest {
    std::string mode = "auto";
    std::optional<std::string> strategy;
    std::optional<std::uint64_t> target_bead_size;
    std::optional<bool> preserve_functional_groups;
    std::optional<std::string> template_path;  // key "template"
    std::optional<std::string> template_policy;
    std::map<std::string, std::uint64_t> expected_beads_per_role;
    std::optional<std::string> on_bead_count_mismatch;
    std::optional<std::string> ndx;
    std::optional<std::string> repeat_unit_hint;
    std::optional<bool> terminal_aware;
    std::optional<BondedClassingRequest> bonded_classing;
    bool operator==(const CgMappingRequest&) const = default;
};

struct BondingPolicyRequest {
    std::optional<std::string> source;
    std::optional<bool> infer_bonds;
    std::optional<std::string> on_ambiguous;
    bool operator==(const BondingPolicyRequest&) const = default;
};

struct ChemistryHintRequest {
    std::string kind;
    std::string scope;
    std::optional<std::string> value;
    std::optional<std::string> path;
    bool operator==(const ChemistryHintRequest&) const = default;
};

struct ChemistryPolicyRequest {
    std::optional<std::string> hint_mode;
    std::optional<std::string> on_conflict;
    bool operator==(const ChemistryPolicyRequest&) const = default;
};

struct PolymerPolicyRequest {
    std::optional<bool> enabled;
    std::optional<std::string> role_mode;
    std::optional<bool> terminal_aware;
    std::optional<std::string> end_group_policy;
    bool operator==(const PolymerPolicyRequest&) const = default;
};

// The request's `source` section, as far as the mapping reads it.
struct CgSourceSection {
    std::string kind;
    std::optional<std::string> topology;
    std::optional<std::string> selection;
    std::optional<std::string> target_selection;
};

// What the source mapping reads of an agent request.
struct SourceRequest {
    std::string name;
    std::optional<CgSourceSection> source;
    std::optional<BondingPolicyRequest> bonding;
    std::vector<ChemistryHintRequest> chemistry_hints;
    std::optional<ChemistryPolicyRequest> chemistry_policy;
    std::optional<PolymerPolicyRequest> polymer;
    std::optional<CgMappingRequest> mapping;
    bool mass_weighted = false;  // `trajectory_source.mass_weighted`; false without that section
};

// The resolved source files of a mapping run.
struct SourceHandoff {
    std::string coordinates;
    std::optional<std::string> topology;
    std::optional<std::string> trajectory;
    std::optional<std::string> format;           // of the coordinates file
    std::optional<std::string> topology_format;  // of the topology file
};

vorn_common::RecordDescriber<ExplicitBondClass> describe_record;
vorn_common::RecordDescriber<ExplicitAngleClass> describe_record;
vorn_common::RecordDescriber<ExplicitDihedralClass> describe_record;
vorn_common::RecordDescriber<BondedClassMerge> describe_record;
vorn_common::RecordDescriber<BondedClassRename> describe_record;
vorn_common::RecordDescriber<BondedClassSplitTarget> describe_record;
vorn_common::RecordDescriber<BondedClassSplit> describe_record;
vorn_common::RecordDescriber<BondedClassingRequest> describe_record;
vorn_common::RecordDescriber<CgMappingRequest> describe_record;
vorn_common::RecordDescriber<BondingPolicyRequest> describe_record;
vorn_common::RecordDescriber<ChemistryHintRequest> describe_record;
vorn_common::RecordDescriber<ChemistryPolicyRequest> describe_record;
vorn_common::RecordDescriber<PolymerPolicyRequest> describe_record;

}  // namespace vorn_cg::agent
