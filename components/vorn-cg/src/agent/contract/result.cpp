// The result and event documents of the coarse-grained agent on the shared record layer.

#include "vorn_cg/agent/contract/result.hpp"

#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"

#include <algorithm>

namespace vorn_cg::agent {

namespace vc = vorn_common;

namespace {

using Usize = vc::UsizeCodec;

// Two bead indices as a two-element array; its schema lists one item schema per position.
struct IndexPairCodec {
    using value_type = std::pair<std::uint64_t, std::uint64_t>;
    // Reading defers to the two-element fixed array codec, so both indices pass through the same
    // Usize reader as the bead counts and no separate length check is written here.
    static value_type read(vc::JsonReader& r) {
        const auto both = vc::FixedArrayCodec<Usize, 2>::read(r);
        return {both[0], both[1]};
    }
    // Builds the pair as a JSON tree, while emit sends the same pair straight to a writer. Both
    // must give the same shape: the pair (3, 7) is [3,7] either way.
    static vc::OrderedJson write(const value_type& v) { return vc::OrderedJson::array({v.first, v.second}); }
    template <class W>
    static void emit(W& w, const value_type& v) {
        // element() comes before each value because it opens the next array position; the order
        // first, then second, must match what read puts into both[0] and both[1].
        w.begin_array();
        w.element();
        w.unsigned_integer(v.first);
        w.element();
        w.unsigned_integer(v.second);
        w.end_array();
    }
    static vc::OrderedJson schema(vc::SchemaGenerator& g) {
        // The outer braces become a JSON object because every inner pair begins with a string key.
        // "items" holds a positional list, and the equal minimum and maximum of 2 pin the length,
        // so a lone index or a triple does not fit the schema.
        return {{"type", "array"}, {"items", vc::OrderedJson::array({Usize::schema(g), Usize::schema(g)})}, {"maxItems", 2}, {"minItems", 2}};
    }
};

// Written-only records: keys in declared order, optional members left out when absent; the event
// also publishes "default": null for its optional member.
using vorn_common::plain_nulls_record;
using vorn_common::plain_record;

// The member's own type T is deduced from the pointer and picks the codec, so this form suits
// members whose default JSON form is the wanted one.
template <class R, class T>
vc::RecordField<R> req(std::string key, T R::*member) {
    return vc::required_field<R, T>(std::move(key), member);
}

// Here the codec C is named by the caller. The member must have exactly C::value_type, so pairing
// a codec with a member of another type fails to compile instead of converting silently.
template <class C, class R>
vc::RecordField<R> req_as(std::string key, typename C::value_type R::*member) {
    return vc::required_field<C, R>(std::move(key), member);
}

}  // namespace

// Inside the macro R stands for the record being described. The quoted strings are the published
// keys and the pointers say where the values live, so a member can be renamed freely, while
// changing a string changes the written document and its generated schema together.
VORN_RECORD_DESCRIPTION(plain_record, CgSummary,
            req("input_mode", &R::input_mode), req("mapping_mode", &R::mapping_mode),
            vc::optional_field<Usize, R>("aa_atom_count", &R::aa_atom_count), req_as<Usize>("cg_bead_count", &R::cg_bead_count),
            vc::optional_field<Usize, R>("mapped_residue_count", &R::mapped_residue_count),
            req("optimized_terms", &R::optimized_terms), vc::optional_field("optimization_source", &R::optimization_source))

VORN_RECORD_DESCRIPTION(plain_record, CgBead,
            req_as<Usize>("index", &R::index), req("name", &R::name),
            req_as<vc::ListCodec<Usize>>("atom_indices", &R::atom_indices), req("features", &R::features),
            req("formal_charge", &R::formal_charge))

VORN_RECORD_DESCRIPTION(plain_record, CgArtifact,
            req("path", &R::path), req("kind", &R::kind))

VORN_RECORD_DESCRIPTION(plain_record, CgReferenceMetadata,
            req_as<Usize>("frames_read", &R::frames_read), req_as<Usize>("frames_written", &R::frames_written),
            vc::optional_field("source_path", &R::source_path), req("mapped_by", &R::mapped_by))

VORN_RECORD_DESCRIPTION(plain_record, CgReferenceResult,
            req("source_kind", &R::source_kind), req("target_set_available", &R::target_set_available),
            vc::optional_field("mapped_trajectory", &R::mapped_trajectory),
            req_as<vc::MapCodec<vc::NullWrittenF64Codec>>("metrics", &R::metrics), req("metadata", &R::metadata),
            req("artifacts", &R::artifacts))

VORN_RECORD_DESCRIPTION(plain_record, ParameterTuningResult,
            req("status", &R::status), req("method", &R::method), req("source", &R::source),
            req("objective", &R::objective), req("message", &R::message),
            vc::optional_field("report", &R::report))

VORN_RECORD_DESCRIPTION(plain_record, CgResult,
            req("schema_version", &R::schema_version), req("status", &R::status), req("exit_code", &R::exit_code),
            req("name", &R::name), req("summary", &R::summary), req_as<Usize>("bead_count", &R::bead_count),
            req("beads", &R::beads), req_as<vc::ListCodec<IndexPairCodec>>("connections", &R::connections),
            vc::defaulted_field<R, std::vector<nlohmann::json>>("warnings", &R::warnings, [] { return std::vector<nlohmann::json>{}; },
            vc::WriteWhen::NotEmpty),
            vc::optional_field("mapping_summary", &R::mapping_summary), req("artifacts", &R::artifacts),
            req("artifact_paths", &R::artifact_paths), vc::optional_field("reference", &R::reference),
            vc::optional_field("optimization", &R::optimization), req_as<vc::U128Codec>("elapsed_ms", &R::elapsed_ms))

VORN_RECORD_DESCRIPTION(plain_nulls_record, CgEvent,
            req("schema_version", &R::schema_version), req("event", &R::event), req("message", &R::message),
            vc::optional_field("name", &R::name, vc::WriteWhen::NullIfAbsent))

std::map<std::string, std::string> artifact_paths(const std::vector<CgArtifact>& artifacts) {
    // The list is copied into pairs first, so that sorting and moving leave the caller's artifacts
    // and their order untouched.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(artifacts.size());
    for (const auto& a : artifacts) pairs.emplace_back(a.kind, a.path);
    // The sort must be stable: artifacts of one kind keep the order in which they were added, and
    // that order decides which path survives below.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::string, std::string> out;
    // A later path replaces an earlier one of the same kind. The entries (pdb, a), (itp, b), (pdb,
    // c) sort to (itp, b), (pdb, a), (pdb, c) and end as itp = b, pdb = c.
    for (auto& [kind, path] : pairs) out.insert_or_assign(std::move(kind), std::move(path));
    return out;
}

// The tests run in order of precedence, and the first match wins: a request carrying both a source
// and a SMILES reports the source's kind.
std::string input_mode(const CgRequest& request) {
    if (request.source) return request.source->kind;
    // A trajectory source counts here just with a mapping in "ndx" mode; with another mode, or no
    // mapping, the request falls through to the SMILES tests and may end as "unknown".
    if (request.trajectory_source && request.mapping && request.mapping->mode == "ndx") return "trajectory_ndx_reference";
    if (request.repeat_smiles) return "repeat_smiles";
    if (request.smiles) return "smiles";
    return "unknown";
}

// The CgResult description drives the output, so an empty warnings list is left out and
// connections appear as two-element arrays.
nlohmann::json result_json(const CgResult& result) { return vc::write_generic(result); }

nlohmann::json tuning_result_json(const ParameterTuningResult& result) { return vc::write_generic(result); }

// Unlike the two functions above, this returns finished text rather than a JSON value. An event
// without a name still carries the key, with null as its value.
std::string event_line(const CgEvent& event) { return vc::write_json_text(event, false, vc::FloatText::Plain); }

}  // namespace vorn_cg::agent
