// Value checks of candidate trajectory extraction and surface-area sections.

#include "vorn_cg/agent/execution/candidate_extraction.hpp"

#include "quor_core/text_scan.hpp"

#include <cmath>

namespace vorn_cg::agent::agent_validation::candidate_extraction {

namespace {

// Text made only of white space counts as blank, so a name of three spaces is refused just like an
// empty one.
bool candidate_blank(const std::string& text) { return quor_core::trim_white_space(text).empty(); }
// An absent value is not blank. Only a field that was given and trims to nothing is refused, so a
// request may leave optional fields out.
bool given_blank(const std::optional<std::string>& text) { return text && candidate_blank(*text); }
// The isfinite test is there for infinity, which would pass the comparison with zero; NaN fails
// both.
bool candidate_positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// Stops at the first failed check and returns its message with the field's full path in front;
// nullopt means the section passed. Absent fields are skipped, so a section with nothing set is
// valid.
std::optional<std::string> validate_sasa_request(const SasaRequest& sasa, std::string_view path) {
    const std::string p(path);
    // Zero is accepted here, unlike for the fallback and per-entry radii below.
    if (sasa.probe_radius_nm && !(std::isfinite(*sasa.probe_radius_nm) && *sasa.probe_radius_nm >= 0.0))
        return p + ".probe_radius_nm must be finite and non-negative";
    if (sasa.n_sphere_points && *sasa.n_sphere_points < 8) return p + ".n_sphere_points must be at least 8";
    if (sasa.fallback_radius_nm && !candidate_positive_finite(*sasa.fallback_radius_nm))
        return p + ".fallback_radius_nm must be finite and greater than zero";
    // Leaving the list out is allowed, but a list that is given must hold at least one radius.
    if (sasa.radii_nm) {
        if (sasa.radii_nm->empty()) return p + ".radii_nm must not be empty";
        for (std::size_t i = 0; i < sasa.radii_nm->size(); ++i)
            if (!candidate_positive_finite((*sasa.radii_nm)[i]))
                return p + ".radii_nm[" + std::to_string(i) + "] must be finite and greater than zero";
    }
    return std::nullopt;
}

// The order of the checks matters: the messages name the first problem found, and the connection
// test relies on the bead names having been checked already.
std::optional<std::string> validate_candidate_trajectory_extraction(const CandidateTrajectoryExtractionRequest& section,
                                                                    std::string_view path) {
    const std::string p(path);
    const auto& names = section.mapping.bead_names;
    const auto& groups = section.mapping.atom_indices;
    if (names.empty()) return p + ".mapping.bead_names must not be empty";
    // Names and atom groups are paired by position, so bead i is names[i] with groups[i].
    if (groups.size() != names.size()) return p + ".mapping.atom_indices length must match mapping.bead_names length";
    for (std::size_t i = 0; i < names.size(); ++i)
        if (candidate_blank(names[i])) return p + ".mapping.bead_names[" + std::to_string(i) + "] must not be empty";
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i].empty()) return p + ".mapping.atom_indices[" + std::to_string(i) + "] must not be empty";
    // Bead indices count from zero: with 3 beads the pair (0, 2) passes and (0, 3) is refused.
    for (const auto& [a, b] : section.connections)
        if (a >= names.size() || b >= names.size()) return p + ".connections entries must reference valid bead indices";
    if (section.connections.empty() && !section.bonded_terms)
        return p + " requires connections or bonded_terms for target extraction";
    if (const auto& terms = section.bonded_terms) {
        if (terms->kind != "gromacs_topology" && terms->kind != "gromacs_itp")
            return p + ".bonded_terms.kind must be gromacs_topology or gromacs_itp";
        if (candidate_blank(terms->path)) return p + ".bonded_terms.path is required";
        if (candidate_blank(terms->molecule_type)) return p + ".bonded_terms.molecule_type is required";
    }
    if (given_blank(section.mapped_trajectory_name)) return p + ".mapped_trajectory_name must not be empty";
    // Holds pointers, so the optional texts are not copied, and each key serves as the field name
    // in its message.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {{"format", &section.format},
                                                                               {"topology", &section.topology},
                                                                               {"topology_format", &section.topology_format},
                                                                               {"target_selection", &section.target_selection}};
    for (const auto& [key, value] : texts)
        if (given_blank(*value)) return p + "." + key + " must not be empty";
    if (section.stride && *section.stride == 0) return p + ".stride must be greater than zero";
    if (section.chunk_frames && *section.chunk_frames == 0) return p + ".chunk_frames must be greater than zero";
    if (section.length_scale && !(std::isfinite(*section.length_scale) && *section.length_scale > 0.0f))
        return p + ".length_scale must be finite and positive";
    // Compared only when both ends are given. Equal ends are refused too: start 5 with stop 5
    // fails.
    if (section.start && section.stop && *section.start >= *section.stop) return p + ".start must be less than stop";
    // The nested path gives messages such as "<path>.sasa.probe_radius_nm ...". This result is
    // final, so a check added after it would be skipped whenever sasa is given.
    if (section.sasa) return validate_sasa_request(*section.sasa, p + ".sasa");
    return std::nullopt;
}

}  // namespace vorn_cg::agent::agent_validation::candidate_extraction
