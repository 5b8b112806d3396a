// The mapping sections of the agent request on the record layer.

#include "vorn_cg/source_map/request.hpp"

#include "vorn_common/record_policies.hpp"
#include "vorn_common/record.hpp"

namespace vorn_cg::agent {

namespace vc = vorn_common;

namespace {

using Index = vc::UsizeCodec;
// Describes how each mapping section of a request maps to its record, one description per type,
// with the string as the key and the pointer as the member it fills. Each field is declared
// required, defaulted or optional, and the small helpers here keep those declarations short and
// alike. Tuple ties a member list to N indices, so bonds, angles and dihedrals share one codec
// that differs just in N.
template <std::size_t N>
using Tuple = vc::FixedArrayCodec<Index, N, vc::ArrayExcess::Trailing>;
using Text = vc::JsonCodec<std::string>;

using vorn_common::field_defaults::empty;

// R and T are deduced from the member pointer, so a description names just the key and the member.
// An unset option is written as null instead of being left out. The code that uses the record
// picks the fallback, so no default is given here: append_bead_count_mismatch_warnings, for one,
// takes an unset on_bead_count_mismatch as error.
template <class R, class T>
vc::RecordField<R> request_opt(std::string key, std::optional<T> R::*member) {
    return vc::optional_field<R, T>(std::move(key), member, vc::WriteWhen::NullIfAbsent);
}

// C comes before T because callers must name the element codec, while T follows from the member.
// The same helper thus serves the fixed-size tuples of bonds, angles and dihedrals and the index
// lists of a split target. The key is always members and the field is required.
template <class R, class C, class T>
vc::RecordField<R> members_field(std::vector<T> R::*member) {
    return vc::required_field<vc::ListCodec<C>, R>("members", member);
}

}  // namespace

// R stands for the record being described. A bond class takes two indices per member; the angle
// and dihedral classes below take 3 and 4. The quoted keys are the request format, so changing one
// changes what requests must contain, while a member name can differ from its key: template_path
// is stored under template. In the two larger sections mode starts as auto and the lists start
// empty.
VORN_RECORD_DESCRIPTION(vorn_common::request_record, ExplicitBondClass,
            vc::required_field("label", &R::label),
            members_field<R, Tuple<2>>(&R::members))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ExplicitAngleClass,
            vc::required_field("label", &R::label),
            members_field<R, Tuple<3>>(&R::members))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ExplicitDihedralClass,
            vc::required_field("label", &R::label),
            members_field<R, Tuple<4>>(&R::members))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BondedClassMerge,
            vc::required_field("label", &R::label), vc::required_field("from", &R::from))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BondedClassRename,
            vc::required_field("from", &R::from), vc::required_field("to", &R::to))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BondedClassSplitTarget,
            vc::required_field("label", &R::label),
            members_field<R, vc::ListCodec<Index>>(&R::members))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BondedClassSplit,
            vc::required_field("from", &R::from), vc::required_field("into", &R::into))

VORN_RECORD_DESCRIPTION(vorn_common::shown_request_record, BondedClassingRequest,
            vc::defaulted_field("mode", &R::mode, [] { return std::string("auto"); }), request_opt("source", &R::source),
            request_opt("base", &R::base), vc::defaulted_field("bonds", &R::bonds, empty<std::vector<ExplicitBondClass>>()),
            vc::defaulted_field("angles", &R::angles, empty<std::vector<ExplicitAngleClass>>()),
            vc::defaulted_field("dihedrals", &R::dihedrals, empty<std::vector<ExplicitDihedralClass>>()),
            request_opt("on_unclassified", &R::on_unclassified), request_opt("on_duplicate_member", &R::on_duplicate_member),
            vc::defaulted_field("merge", &R::merge, empty<std::vector<BondedClassMerge>>()),
            vc::defaulted_field("rename", &R::rename, empty<std::vector<BondedClassRename>>()),
            vc::defaulted_field("split", &R::split, empty<std::vector<BondedClassSplit>>()))

VORN_RECORD_DESCRIPTION(vorn_common::shown_request_record, CgMappingRequest,
            vc::defaulted_field("mode", &R::mode, [] { return std::string("auto"); }), request_opt("strategy", &R::strategy),
            vc::optional_field<Index, R>("target_bead_size", &R::target_bead_size, vc::WriteWhen::NullIfAbsent),
            request_opt("preserve_functional_groups", &R::preserve_functional_groups), request_opt("template", &R::template_path),
            request_opt("template_policy", &R::template_policy),
            vc::defaulted_field<vc::MapCodec<Index>, R>("expected_beads_per_role", &R::expected_beads_per_role,
                                                        empty<std::map<std::string, std::uint64_t>>()),
            request_opt("on_bead_count_mismatch", &R::on_bead_count_mismatch), request_opt("ndx", &R::ndx),
            request_opt("repeat_unit_hint", &R::repeat_unit_hint), request_opt("terminal_aware", &R::terminal_aware),
            request_opt("bonded_classing", &R::bonded_classing))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, BondingPolicyRequest,
            request_opt("source", &R::source), request_opt("infer_bonds", &R::infer_bonds), request_opt("on_ambiguous", &R::on_ambiguous))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ChemistryHintRequest,
            vc::required_field("kind", &R::kind), vc::required_field("scope", &R::scope),
            request_opt("value", &R::value), request_opt("path", &R::path))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, ChemistryPolicyRequest,
            request_opt("hint_mode", &R::hint_mode), request_opt("on_conflict", &R::on_conflict))

VORN_RECORD_DESCRIPTION(vorn_common::request_record, PolymerPolicyRequest,
            request_opt("enabled", &R::enabled), request_opt("role_mode", &R::role_mode),
            request_opt("terminal_aware", &R::terminal_aware), request_opt("end_group_policy", &R::end_group_policy))

}  // namespace vorn_cg::agent
