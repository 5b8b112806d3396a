// Backmap plan records, their JSON forms, the plan check and the error set.

#include "vorn_cg/backmap/reconstruct.hpp"

#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"

#include <cmath>
#include <unordered_set>

namespace vorn_cg::backmap {

namespace vc = vorn_common;

namespace {

using Index = vc::UsizeCodec;
using IndexList = vc::ListCodec<vc::UsizeCodec>;
using Point = vc::FixedArrayCodec<vc::JsonCodec<double>, 3, vc::ArrayExcess::Trailing>;
using Texts = std::vector<std::string>;

// The plan's records, all readable from the array form: unknown keys skipped, except in the
// artifact that wraps a plan, which refuses them.
template <class R>
vc::RecordDescription<R> plan_record(std::string name) {
    return vc::array_record<R>(std::move(name));
}
// The bead site, the one plan record with a schema description of its own.
template <class R>
vc::RecordDescription<R> bead_site_record(std::string name) {
    vc::RecordDescription<R> d = plan_record<R>(std::move(name));
    d.description =
        "Forward atom-to-bead mapping retained for inverse reconstruction.\n\n`atom_indices` and `weights` use the same "
        "local ordering as vorn-cg trajectory mapping. Omitting `weights` selects center-of-geometry mapping.";
    return d;
}

using vorn_common::field_defaults::empty;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

VORN_RECORD_DESCRIPTION(bead_site_record, BeadSite,
            vc::required_field<Index, R>("target_bead_index", &R::target_bead_index),
            vc::required_field<IndexList, R>("atom_indices", &R::atom_indices),
            vc::optional_field<vc::ListCodec<vc::JsonCodec<double>>, R>("weights", &R::weights))

VORN_RECORD_DESCRIPTION(plan_record, Link,
            vc::required_field<Index, R>("from_template", &R::from_template),
            vc::required_field<Index, R>("from_atom", &R::from_atom),
            vc::required_field<Index, R>("to_template", &R::to_template),
            vc::required_field<Index, R>("to_atom", &R::to_atom),
            vc::optional_field<vc::JsonCodec<double>, R>("target_distance", &R::target_distance))

VORN_RECORD_DESCRIPTION(plan_record, BondConstraint,
            vc::required_field<Index, R>("atom_i", &R::atom_i),
            vc::required_field<Index, R>("atom_j", &R::atom_j),
            vc::required_field("target_distance", &R::target_distance))

VORN_RECORD_DESCRIPTION(plan_record, ChiralConstraint,
            vc::required_field<Index, R>("center", &R::center), vc::required_field<Index, R>("neighbor_a", &R::neighbor_a),
            vc::required_field<Index, R>("neighbor_b", &R::neighbor_b), vc::required_field<Index, R>("neighbor_c", &R::neighbor_c),
            vc::required_field("reference_sign", &R::reference_sign))

VORN_RECORD_DESCRIPTION(plan_record, ResidueTemplate,
            vc::required_field("name", &R::name), vc::required_field("atom_names", &R::atom_names),
            vc::defaulted_field("elements", &R::elements, empty<Texts>()),
            vc::defaulted_field("residue_names", &R::residue_names, empty<Texts>()),
            vc::defaulted_field("residue_ids", &R::residue_ids, empty<std::vector<std::int32_t>>()),
            vc::defaulted_field("chains", &R::chains, empty<Texts>()),
            vc::defaulted_field<IndexList, R>("source_atom_indices", &R::source_atom_indices, empty<std::vector<std::uint64_t>>()),
            vc::required_field<vc::ListCodec<Point>, R>("reference_coords", &R::reference_coords),
            vc::required_field("bead_sites", &R::bead_sites),
            vc::defaulted_field("bonds", &R::bonds, empty<std::vector<BondConstraint>>()),
            vc::defaulted_field("chirality", &R::chirality, empty<std::vector<ChiralConstraint>>()))

VORN_RECORD_DESCRIPTION(plan_record, BackmapPlan,
            vc::required_field("templates", &R::templates),
            vc::defaulted_field("links", &R::links, empty<std::vector<Link>>()),
            vc::described(vc::required_field("fudge_factor", &R::fudge_factor),
            "Contracts atom offsets around each mapped bead center without moving that center. Must be finite and in "
            "`(0, 1]`."))

VORN_RECORD_DESCRIPTION(vc::closed_array_record, BackmapArtifact,
            vc::required_field("schema_version", &R::schema_version), vc::required_field("plan", &R::plan))

VORN_RECORD_DESCRIPTION(plan_record, BackmapAtomMetadata,
            vc::required_field("name", &R::name), vc::required_field("element", &R::element),
            vc::required_field("residue_name", &R::residue_name), vc::required_field("residue_id", &R::residue_id),
            vc::required_field("chain", &R::chain))

VORN_RECORD_DESCRIPTION(plan_record, BackmapDiagnostics,
            vc::required_field("mapped_bead_rmse", &R::mapped_bead_rmse),
            vc::required_field("mapped_bead_max_error", &R::mapped_bead_max_error),
            vc::required_field("link_bond_rmse", &R::link_bond_rmse), vc::required_field("link_bond_max_error", &R::link_bond_max_error),
            vc::required_field<vc::JsonCodec<std::uint64_t>, R>("link_count", &R::link_count),
            vc::required_field("internal_bond_max_error", &R::internal_bond_max_error),
            vc::required_field<vc::JsonCodec<std::uint64_t>, R>("chirality_inversion_count", &R::chirality_inversion_count),
            vc::required_field<vc::JsonCodec<std::uint64_t>, R>("steric_clash_count", &R::steric_clash_count),
            vc::optional_field<vc::JsonCodec<double>, R>("minimum_nonbonded_distance", &R::minimum_nonbonded_distance,
            vc::WriteWhen::NullIfAbsent),
            vc::required_field("finite", &R::finite),
            vc::defaulted_field<vc::JsonCodec<std::uint64_t>, R>("stretched_bond_count", &R::stretched_bond_count,
            [] { return std::uint64_t{0}; }))

// ---- errors -------------------------------------------------------------------------------------

std::string_view BackmapError::kind_name(Kind kind) {
    static constexpr std::string_view names[] = {
        "EmptyTemplate",       "AtomNameCountMismatch",   "SourceAtomIndexCountMismatch", "DuplicateSourceAtomIndex",
        "EmptyMapping",        "MappingCountMismatch",    "EmptyAtomGroup",               "InvalidAtomIndex",
        "DuplicateMappedAtom", "InvalidTargetBeadIndex",  "InvalidMappingWeight",         "InvalidMappingWeights",
        "InvalidFudgeFactor",  "NonFiniteReferenceCoordinate", "NonFiniteCgCoordinate",  "InvalidLinkTemplate",
        "InvalidLinkAtom",     "SelfLink",                "AlignmentFailure",
    };
    return names[static_cast<std::size_t>(kind)];
}

namespace {
std::string display(BackmapError::Kind kind, const std::vector<std::uint64_t>& fields) {
    std::string out(BackmapError::kind_name(kind));
    if (fields.empty()) return out;
    out += '(';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(fields[i]);
    }
    out += ')';
    return out;
}
}  // namespace

BackmapError::BackmapError(Kind kind, std::vector<std::uint64_t> fields)
    : CgError(display(kind, fields)), kind_(kind), fields_(std::move(fields)) {}

// ---- the plan check -----------------------------------------------------------------------------

std::optional<BackmapError> BackmapPlan::validate(const Frame& frame) const {
    using K = BackmapError::Kind;
    if (!(std::isfinite(fudge_factor) && fudge_factor > 0.0 && fudge_factor <= 1.0)) return BackmapError(K::InvalidFudgeFactor, {});
    for (std::size_t i = 0; i < frame.size(); ++i)
        for (const double c : frame[i])
            if (!std::isfinite(c)) return BackmapError(K::NonFiniteCgCoordinate, {i});

    bool any_source = false;
    for (const auto& t : templates) any_source = any_source || !t.source_atom_indices.empty();

    const std::uint64_t bead_count = frame.size();
    std::unordered_set<std::uint64_t> seen_source;
    for (std::size_t t = 0; t < templates.size(); ++t) {
        const ResidueTemplate& tpl = templates[t];
        const std::size_t n = tpl.reference_coords.size();
        if (n == 0) return BackmapError(K::EmptyTemplate, {t});
        const auto mismatched = [n](std::size_t size) { return size != 0 && size != n; };
        if (tpl.atom_names.size() != n || mismatched(tpl.elements.size()) || mismatched(tpl.residue_names.size()) ||
            mismatched(tpl.residue_ids.size()) || mismatched(tpl.chains.size()))
            return BackmapError(K::AtomNameCountMismatch, {t});
        if (any_source && tpl.source_atom_indices.size() != n) return BackmapError(K::SourceAtomIndexCountMismatch, {t});
        for (const std::uint64_t source : tpl.source_atom_indices)
            if (!seen_source.insert(source).second) return BackmapError(K::DuplicateSourceAtomIndex, {source});
        if (tpl.bead_sites.empty()) return BackmapError(K::EmptyMapping, {t});
        for (std::size_t i = 0; i < n; ++i)
            for (const double c : tpl.reference_coords[i])
                if (!std::isfinite(c)) return BackmapError(K::NonFiniteReferenceCoordinate, {t, i});
        std::vector<bool> mapped(n, false);
        for (std::size_t s = 0; s < tpl.bead_sites.size(); ++s) {
            const BeadSite& site = tpl.bead_sites[s];
            if (site.atom_indices.empty()) return BackmapError(K::EmptyAtomGroup, {t, s});
            if (site.target_bead_index >= bead_count) return BackmapError(K::InvalidTargetBeadIndex, {t, site.target_bead_index});
            if (site.weights) {
                if (site.weights->size() != site.atom_indices.size()) return BackmapError(K::InvalidMappingWeights, {t, s});
                for (const double w : *site.weights)
                    if (!finite_positive(w)) return BackmapError(K::InvalidMappingWeight, {t, s});
            }
            for (const std::uint64_t a : site.atom_indices) {
                if (a >= n) return BackmapError(K::InvalidAtomIndex, {t, s, a});
                if (mapped[a]) return BackmapError(K::DuplicateMappedAtom, {t, a});
                mapped[a] = true;
            }
        }
        for (const BondConstraint& b : tpl.bonds)
            if (b.atom_i >= n || b.atom_j >= n || !finite_positive(b.target_distance))
                return BackmapError(K::InvalidAtomIndex, {t, 0, std::max(b.atom_i, b.atom_j)});
        for (const ChiralConstraint& c : tpl.chirality)
            if (c.center >= n || c.neighbor_a >= n || c.neighbor_b >= n || c.neighbor_c >= n ||
                (c.reference_sign != 1 && c.reference_sign != -1))
                return BackmapError(K::InvalidAtomIndex, {t, 0, c.center});
    }
    const std::uint64_t template_count = templates.size();
    for (std::size_t l = 0; l < links.size(); ++l) {
        const Link& link = links[l];
        if (link.from_template >= template_count || link.to_template >= template_count)
            return BackmapError(K::InvalidLinkTemplate, {link.from_template, link.to_template});
        if (link.from_template == link.to_template) return BackmapError(K::SelfLink, {l});
        if (link.from_atom >= templates[link.from_template].reference_coords.size())
            return BackmapError(K::InvalidLinkAtom, {link.from_template, link.from_atom});
        if (link.to_atom >= templates[link.to_template].reference_coords.size())
            return BackmapError(K::InvalidLinkAtom, {link.to_template, link.to_atom});
        if (link.target_distance && !finite_positive(*link.target_distance))
            return BackmapError(K::InvalidLinkAtom, {link.from_template, link.from_atom});
    }
    return std::nullopt;
}

// ---- helpers and the document -------------------------------------------------------------------

Vec3 weighted_center(const std::vector<Vec3>& positions, const BeadSite& site) {
    Vec3 sum{0.0, 0.0, 0.0};
    double total = 0.0;
    for (std::size_t k = 0; k < site.atom_indices.size(); ++k) {
        const double w = site.weights ? (*site.weights)[k] : 1.0;
        const Vec3& p = positions[site.atom_indices[k]];
        for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
        total += w;
    }
    for (int c = 0; c < 3; ++c) sum[c] /= total;
    return sum;
}

std::vector<std::array<float, 3>> to_f32(const std::vector<Vec3>& positions) {
    std::vector<std::array<float, 3>> out(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        for (int c = 0; c < 3; ++c) out[i][c] = static_cast<float>(positions[i][c]);
    return out;
}

BackmapArtifact BackmapArtifact::make(BackmapPlan plan) { return BackmapArtifact{std::string(kPlanSchemaVersion), std::move(plan)}; }

BackmapArtifact BackmapArtifact::read_json(std::string_view text) { return vc::read_json_document<BackmapArtifact>(text); }

BackmapArtifact BackmapArtifact::from_json(std::string_view text) {
    BackmapArtifact artifact;
    try {
        artifact = read_json(text);
    } catch (const vc::RecordReadError& e) {
        throw CgError("invalid backmap artifact: " + std::string(e.what()));
    }
    if (artifact.schema_version != kPlanSchemaVersion)
        throw CgError("unsupported backmap schema_version " + artifact.schema_version + "; expected " + std::string(kPlanSchemaVersion));
    return artifact;
}

std::string BackmapArtifact::to_json() const { return vc::write_json_text(*this, true, vc::FloatText::Shortest); }

std::string plan_schema_json() { return vc::record_schema_document<BackmapArtifact>().dump(2); }

}  // namespace vorn_cg::backmap
