// Request validation: every section of a coarse-grained agent request, rule by rule, in the
// order the contract fixes. The first broken rule ends the check.
#include "vorn_cg/agent/validation/validation.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "agent/validation/checks.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/forcefield.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg::agent {

using detail::blank;
using detail::fill_slots;
using detail::one_of;
using detail::positive_finite;
using Error = std::optional<std::string>;


namespace {

using vorn_common::agent::FieldRule;

// Each row pairs a slash-separated path into the generic form of a request with the rule its text
// must meet; a star stands for every element or key at that level. Paths follow the keys of the
// written request, not the C++ members: the member template_path is listed as /mapping/template. A
// field may take several rows, and then each rule applies: /name has to pass both as a file name
// and as input text. A new text field needs its own row here, because the section checks below
// look at meaning and not at this.
constexpr vorn_common::agent::RuledField kRuledFields[] = {
    // The molecule's name is the stem of every file written, and the topology includes its
    // "<name>_martini.itp" in quotes (its molecule name there is made of the name's letters).
    {"/name", FieldRule::FileName},
    {"/name", FieldRule::InputText},
    {"/output/out_dir", FieldRule::Path},
    // Outputs a relative path puts inside `output.out_dir`.
    {"/output/cg_pdb", FieldRule::ResolvedPath},
    {"/output/mapped_trajectory", FieldRule::ResolvedPath},
    {"/topology", FieldRule::Path},
    {"/source/path", FieldRule::Path},
    {"/source/coordinates", FieldRule::Path},
    {"/source/topology", FieldRule::Path},
    {"/source/charge_manifest", FieldRule::Path},
    {"/source/trajectory", FieldRule::Path},
    {"/trajectory_source/path", FieldRule::Path},
    {"/trajectory_source/topology", FieldRule::Path},
    {"/forcefield/path", FieldRule::Path},
    {"/forcefield/dest", FieldRule::Path},
    {"/forcefield/include_files/*", FieldRule::Path},
    // The topology includes the force field's files in quotes, under these names.
    {"/forcefield/dest", FieldRule::InputText},
    {"/forcefield/include_files/*", FieldRule::InputText},
    {"/mapping/ndx", FieldRule::Path},
    {"/mapping/template", FieldRule::Path},
    {"/chemistry_hints/*/path", FieldRule::Path},
    {"/reference_source/bonded_terms/path", FieldRule::Path},
    {"/reference_source/metrics/*/path", FieldRule::Path},
    {"/reference_source/xtb/work_dir", FieldRule::Path},
    {"/optimization/bo/checkpoint_path", FieldRule::Path},
    {"/optimization/pso/checkpoint_path", FieldRule::Path},
    {"/optimization/xtb/work_dir", FieldRule::Path},
    {"/optimization/evaluator/json_file/work_dir", FieldRule::ResolvedPath},
    {"/optimization/evaluator/json_file/request_filename", FieldRule::FileName},
    {"/optimization/evaluator/json_file/result_filename", FieldRule::FileName},
    {"/optimization/evaluator/json_file/candidate_extraction/bonded_terms/path", FieldRule::Path},
    {"/optimization/evaluator/json_file/candidate_extraction/topology", FieldRule::Path},
    {"/optimization/runner/work_dir", FieldRule::ResolvedPath},
    {"/optimization/runner/template_dir", FieldRule::Path},
    {"/optimization/runner/top", FieldRule::Path},
    {"/optimization/runner/gro", FieldRule::Path},
    {"/optimization/runner/python", FieldRule::Path},
    {"/optimization/runner/protocol/prefix", FieldRule::FileName},
    {"/optimization/runner/protocol/defines_file", FieldRule::Path},
    {"/optimization/runner/protocol/defines/*", FieldRule::InputToken},
    {"/optimization/runner/replacements/*/path", FieldRule::Path},
    {"/optimization/runner/candidate_extraction/bonded_terms/path", FieldRule::Path},
    {"/optimization/runner/candidate_extraction/topology", FieldRule::Path},
    {"/optimization/evaluator/json_file/command/program", FieldRule::Path},
    {"/optimization/evaluator/json_file/candidate_extraction/mapped_trajectory_name", FieldRule::Path},
    {"/optimization/runner/candidate_extraction/mapped_trajectory_name", FieldRule::Path},
    // A bonded class's label is written into the topology, on the comment line above its terms.
    {"/mapping/bonded_classing/bonds/*/label", FieldRule::InputText},
    {"/mapping/bonded_classing/angles/*/label", FieldRule::InputText},
    {"/mapping/bonded_classing/dihedrals/*/label", FieldRule::InputText},
    {"/mapping/bonded_classing/merge/*/label", FieldRule::InputText},
    {"/mapping/bonded_classing/rename/*/to", FieldRule::InputText},
    {"/mapping/bonded_classing/split/*/into/*/label", FieldRule::InputText},
    // Text the agent reads or records.
    {"/schema_version", FieldRule::Text},
    {"/smiles", FieldRule::Text},
    {"/repeat_smiles", FieldRule::Text},
    {"/source/kind", FieldRule::Text},
    {"/source/format", FieldRule::Text},
    {"/source/selection", FieldRule::Text},
    {"/source/target_selection", FieldRule::Text},
    {"/source/topology_format", FieldRule::Text},
    {"/trajectory_source/kind", FieldRule::Text},
    {"/trajectory_source/format", FieldRule::Text},
    {"/trajectory_source/topology_format", FieldRule::Text},
    {"/trajectory_source/target_selection", FieldRule::Text},
    {"/trajectory_source/environment_selection", FieldRule::Text},
    {"/bonding/source", FieldRule::Text},
    {"/bonding/on_ambiguous", FieldRule::Text},
    {"/chemistry_policy/hint_mode", FieldRule::Text},
    {"/chemistry_policy/on_conflict", FieldRule::Text},
    {"/chemistry_hints/*/kind", FieldRule::Text},
    {"/chemistry_hints/*/scope", FieldRule::Text},
    {"/chemistry_hints/*/value", FieldRule::Text},
    {"/forcefield/kind", FieldRule::Text},
    {"/forcefield/source", FieldRule::Text},
    {"/forcefield/version", FieldRule::Text},
    {"/forcefield/materialize", FieldRule::Text},
    {"/polymer/role_mode", FieldRule::Text},
    {"/polymer/end_group_policy", FieldRule::Text},
    {"/mapping/mode", FieldRule::Text},
    {"/mapping/strategy", FieldRule::Text},
    {"/mapping/template_policy", FieldRule::Text},
    {"/mapping/on_bead_count_mismatch", FieldRule::Text},
    {"/mapping/repeat_unit_hint", FieldRule::Text},
    {"/mapping/bonded_classing/mode", FieldRule::Text},
    {"/mapping/bonded_classing/source", FieldRule::Text},
    {"/mapping/bonded_classing/base", FieldRule::Text},
    {"/mapping/bonded_classing/on_unclassified", FieldRule::Text},
    {"/mapping/bonded_classing/on_duplicate_member", FieldRule::Text},
    {"/mapping/bonded_classing/merge/*/from/*", FieldRule::Text},
    {"/mapping/bonded_classing/rename/*/from", FieldRule::Text},
    {"/mapping/bonded_classing/split/*/from", FieldRule::Text},
    {"/output/exclusions/mode", FieldRule::Text},
    {"/reference_source/kind", FieldRule::Text},
    {"/reference_source/bonded_terms/kind", FieldRule::Text},
    {"/reference_source/bonded_terms/molecule_type", FieldRule::Text},
    {"/reference_source/metrics/*/kind", FieldRule::Text},
    {"/reference_source/metrics/*/namespace", FieldRule::Text},
    {"/reference_source/metrics/*/artifact_kind", FieldRule::Text},
    {"/reference_source/precomputed/source_kind", FieldRule::Text},
    {"/reference_source/precomputed/target_set", FieldRule::Text},
    {"/reference_source/xtb/gfn", FieldRule::Text},
    {"/reference_source/xtb/mode", FieldRule::Text},
    {"/optimization/source", FieldRule::Text},
    {"/optimization/method", FieldRule::Text},
    {"/optimization/objective", FieldRule::Text},
    {"/optimization/fitting_mode", FieldRule::Text},
    {"/optimization/on_insufficient_samples", FieldRule::Text},
    {"/optimization/target_terms/*", FieldRule::Text},
    {"/optimization/xtb/gfn", FieldRule::Text},
    {"/optimization/xtb/mode", FieldRule::Text},
    {"/optimization/bo/acquisition", FieldRule::Text},
    {"/optimization/bo/algorithm", FieldRule::Text},
    {"/optimization/bo/evaluator_signature", FieldRule::Text},
    {"/optimization/bo/failure_handling", FieldRule::Text},
    {"/optimization/pso/restart_strategy", FieldRule::Text},
    {"/optimization/evaluator/kind", FieldRule::Text},
    {"/optimization/evaluator/json_file/command/args/*", FieldRule::Text},
    {"/optimization/runner/kind", FieldRule::Text},
    {"/optimization/runner/protocol/device", FieldRule::Text},
    {"/optimization/runner/protocol/platform", FieldRule::Text},
    {"/optimization/runner/protocol/precision", FieldRule::Text},
    {"/optimization/runner/protocol/production_ensemble", FieldRule::Text},
    {"/optimization/runner/protocol/trajectory_format", FieldRule::Text},
    {"/optimization/runner/replacements/*/format", FieldRule::Text},
    {"/optimization/runner/replacements/*/parameter", FieldRule::Text},
    {"/optimization/runner/replacements/*/placeholder", FieldRule::Text},
    {"/optimization/evaluator/json_file/candidate_extraction/bonded_terms/kind", FieldRule::Text},
    {"/optimization/evaluator/json_file/candidate_extraction/bonded_terms/molecule_type", FieldRule::Text},
    {"/optimization/evaluator/json_file/candidate_extraction/format", FieldRule::Text},
    {"/optimization/evaluator/json_file/candidate_extraction/mapping/bead_names/*", FieldRule::Text},
    {"/optimization/evaluator/json_file/candidate_extraction/target_selection", FieldRule::Text},
    {"/optimization/evaluator/json_file/candidate_extraction/topology_format", FieldRule::Text},
    {"/optimization/runner/candidate_extraction/bonded_terms/kind", FieldRule::Text},
    {"/optimization/runner/candidate_extraction/bonded_terms/molecule_type", FieldRule::Text},
    {"/optimization/runner/candidate_extraction/format", FieldRule::Text},
    {"/optimization/runner/candidate_extraction/mapping/bead_names/*", FieldRule::Text},
    {"/optimization/runner/candidate_extraction/target_selection", FieldRule::Text},
    {"/optimization/runner/candidate_extraction/topology_format", FieldRule::Text},
};

// Checks the source section in four steps: the kind, blank texts, the two selection spellings,
// then the fields that kind needs. Blank texts go before the needs, so the last step only has to
// ask whether a field is present. With kind structure and coordinates given as an empty string,
// the answer is "source.coordinates must not be empty", not that it is required.
Error validate_source(const CgSource& s) {
    VORN_CG_FAIL_IF(blank(s.kind), std::string("source.kind is required"));
    VORN_CG_FAIL_IF(!one_of(s.kind, {"structure", "polymer_build_manifest", "polymer_pack_manifest", "coordinates_topology",
                                     "coordinates_topology_charge_manifest", "source_manifest"}),
                    std::string("source.kind must be structure, polymer_build_manifest, polymer_pack_manifest, "
                                "coordinates_topology, coordinates_topology_charge_manifest, or source_manifest"));
    // The table holds pointers to the optionals inside s, so no text is copied and it must not
    // outlive s. Its order decides which blank field is reported: with path and topology both
    // blank, path is named.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"source.path", &s.path},
        {"source.coordinates", &s.coordinates},
        {"source.topology", &s.topology},
        {"source.charge_manifest", &s.charge_manifest},
        {"source.trajectory", &s.trajectory},
        {"source.target_selection", &s.target_selection},
        {"source.selection", &s.selection},
    };
    // The first dereference reaches the optional and the second its string, so the presence test
    // has to stay on the left of the &&. An absent field passes here.
    for (const auto& [label, value] : texts)
        VORN_CG_FAIL_IF(*value && blank(**value), fill_slots("{} must not be empty", label));
    // Both names fill the same role, so a request giving the two is ambiguous. As blanks were
    // refused above, presence alone decides.
    VORN_CG_FAIL_IF(s.selection && s.target_selection,
                    std::string("use either source.selection or source.target_selection, not both"));
    // A structure needs only its coordinates; a topology beside them is accepted but not asked
    // for.
    if (s.kind == "structure" && !s.coordinates) return std::string("source.coordinates is required for structure");
    if (s.kind == "coordinates_topology" && !(s.coordinates && s.topology))
        return std::string("source.coordinates and source.topology are required for coordinates_topology");
    // This kind adds the charge manifest to the needs of coordinates_topology. One message names
    // all three fields, whichever of them is absent.
    if (s.kind == "coordinates_topology_charge_manifest" && !(s.coordinates && s.topology && s.charge_manifest))
        return std::string("source.coordinates, source.topology, and source.charge_manifest are required for "
                           "coordinates_topology_charge_manifest");
    // The three manifest kinds are described by a single file, so they share one rule, and the
    // message fills in the kind that was given.
    if (one_of(s.kind, {"source_manifest", "polymer_pack_manifest", "polymer_build_manifest"}) && !s.path)
        return fill_slots("source.path is required for {}", s.kind);
    return std::nullopt;
}

// Covers four top-level sections that only steer choices: bonding, the chemistry hints, the
// chemistry policy and the polymer. An absent section or an unset option passes; no default is
// filled in, so later code still has to handle the unset case.
Error validate_policies(const CgRequest& r) {
    if (r.bonding) {
        const auto& b = *r.bonding;
        VORN_CG_FAIL_IF(b.source && !one_of(*b.source, {"explicit_topology", "infer_from_coordinates", "template"}),
                        std::string("bonding.source must be explicit_topology, infer_from_coordinates, or template"));
        VORN_CG_FAIL_IF(b.on_ambiguous && !one_of(*b.on_ambiguous, {"warn", "error"}),
                        std::string("bonding.on_ambiguous must be warn or error"));
    }
    // Kind and scope are plain strings in a hint, not optionals, so a hint that leaves either
    // empty fails the list test. The messages carry no index: a fault in the third hint reads the
    // same as one in the first.
    for (const auto& hint : r.chemistry_hints) {
        VORN_CG_FAIL_IF(!one_of(hint.kind, {"smiles", "template", "inline_graph"}),
                        std::string("chemistry_hints[].kind must be smiles, template, or inline_graph"));
        VORN_CG_FAIL_IF(!one_of(hint.scope, {"molecule", "repeat_unit", "residue", "residue_role"}),
                        std::string("chemistry_hints[].scope must be molecule, repeat_unit, residue, or residue_role"));
        // A template hint carries its content in a file, the other two kinds carry it inline. Only
        // the carrier that belongs to the kind is demanded: kind smiles with a path but no value
        // fails, while kind smiles with both passes.
        if (hint.kind == "template") {
            VORN_CG_FAIL_IF(!hint.path || blank(*hint.path),
                            std::string("chemistry_hints[] with kind template requires path"));
        } else {
            VORN_CG_FAIL_IF(!hint.value || blank(*hint.value),
                            fill_slots("chemistry_hints[] with kind {} requires value", hint.kind));
        }
    }
    // Both options are independent of the hints: a policy is accepted when chemistry_hints is
    // empty, and hints are accepted with no policy.
    if (r.chemistry_policy) {
        const auto& c = *r.chemistry_policy;
        VORN_CG_FAIL_IF(c.hint_mode && !one_of(*c.hint_mode, {"validate", "fill_missing", "prefer_hint", "prefer_geometry"}),
                        std::string("chemistry_policy.hint_mode must be validate, fill_missing, prefer_hint, or "
                                    "prefer_geometry"));
        VORN_CG_FAIL_IF(c.on_conflict && !one_of(*c.on_conflict, {"warn", "error"}),
                        std::string("chemistry_policy.on_conflict must be warn or error"));
    }
    if (r.polymer) {
        const auto& p = *r.polymer;
        VORN_CG_FAIL_IF(p.role_mode && !one_of(*p.role_mode, {"infer", "explicit"}),
                        std::string("polymer.role_mode must be infer or explicit"));
        VORN_CG_FAIL_IF(p.end_group_policy && !one_of(*p.end_group_policy, {"preserve", "map_as_repeat"}),
                        std::string("polymer.end_group_policy must be preserve or map_as_repeat"));
    }
    return std::nullopt;
}

// The whole request comes along because two rules depend on where the atoms come from: the
// template rule looks at source, the ndx rule at source and trajectory_source. Only their presence
// is read here, not their content.
Error validate_mapping(const CgMappingRequest& m, const CgRequest& r) {
    VORN_CG_FAIL_IF(blank(m.mode), std::string("mapping.mode must not be empty"));
    VORN_CG_FAIL_IF(!one_of(m.mode, {"auto", "template", "ndx"}), std::string("mapping.mode must be auto, template, or ndx"));
    // The template file is demanded only when the request has a source. A request built from
    // SMILES alone may name mode template without one. A blank path counts as present at this
    // point and is refused further down.
    VORN_CG_FAIL_IF(m.mode == "template" && !m.template_path && r.source,
                    std::string("mapping.mode=template requires mapping.template"));
    VORN_CG_FAIL_IF(m.template_policy && !one_of(*m.template_policy, {"strict_graph", "assignment_only"}),
                    std::string("mapping.template_policy must be strict_graph or assignment_only"));
    VORN_CG_FAIL_IF(m.on_bead_count_mismatch && !one_of(*m.on_bead_count_mismatch, {"warn", "error"}),
                    std::string("mapping.on_bead_count_mismatch must be warn or error"));
    // Keys and counts are tested pair by pair, so the order of the keys picks the message. With
    // foo set to 1 and tail set to 0, foo sorts first and the message is the one about keys; with
    // head set to 0 as the sole entry, it is the one about values.
    for (const auto& [role, count] : m.expected_beads_per_role) {  // std::map: ascending byte order
        VORN_CG_FAIL_IF(!one_of(role, {"head", "middle", "tail", "standalone"}),
                        std::string("mapping.expected_beads_per_role keys must be head, middle, tail, or standalone"));
        VORN_CG_FAIL_IF(count == 0, std::string("mapping.expected_beads_per_role values must be greater than zero"));
    }
    // An index file only groups atoms by number, so it needs a structure or trajectory those
    // numbers refer to. A request with just smiles passes the input rule in
    // request_validation_error but is stopped here.
    if (m.mode == "ndx") {
        VORN_CG_FAIL_IF(!m.ndx, std::string("mapping.mode=ndx requires mapping.ndx"));
        VORN_CG_FAIL_IF(!r.source && !r.trajectory_source,
                        std::string("mapping.mode=ndx requires source or trajectory_source"));
    }
    // The tests from here on hold in every mode: a blank ndx is refused even when the mode is auto
    // and would not ask for one.
    VORN_CG_FAIL_IF(m.template_path && blank(*m.template_path), std::string("mapping.template must not be empty"));
    VORN_CG_FAIL_IF(m.ndx && blank(*m.ndx), std::string("mapping.ndx must not be empty"));
    // Unset means no preference and passes; an explicit 0 is refused, and 1 is the smallest size
    // accepted.
    VORN_CG_FAIL_IF(m.target_bead_size && *m.target_bead_size == 0,
                    std::string("mapping.target_bead_size must be greater than zero"));
    VORN_CG_FAIL_IF(m.repeat_unit_hint && blank(*m.repeat_unit_hint),
                    std::string("mapping.repeat_unit_hint must not be empty"));
    // The classing rules live in their own function with external linkage; an error from it
    // becomes this function's result unchanged, since its messages already hold the full path.
    if (m.bonded_classing) VORN_CG_PASS_ON(validate_bonded_classing(*m.bonded_classing));
    return std::nullopt;
}

// Checks the output section and the force field, then one rule that spans sections: a mapped
// trajectory can only be written if something supplies frames. That is why it takes the request
// and not just r.output.
Error validate_output_and_forcefield(const CgRequest& r) {
    const auto& o = r.output;
    VORN_CG_FAIL_IF(blank(o.out_dir), std::string("output.out_dir must not be empty"));
    VORN_CG_FAIL_IF(o.mapped_trajectory && blank(*o.mapped_trajectory),
                    std::string("output.mapped_trajectory must not be empty"));
    VORN_CG_FAIL_IF(o.cg_pdb && blank(*o.cg_pdb), std::string("output.cg_pdb must not be empty"));
    // Only one of the four combinations fails: .top on with .itp off. Writing the .itp alone,
    // both, or neither is accepted.
    VORN_CG_FAIL_IF(o.write_topology_top && !o.write_topology_itp,
                    std::string("output.write_topology_top requires output.write_topology_itp because the .top "
                                "includes the generated .itp"));
    if (o.exclusions) VORN_CG_PASS_ON(validate_exclusion_emission(*o.exclusions));
    if (r.forcefield) {
        // The force field check reports by throwing, while every check here returns its message.
        // The catch turns one into the other, so callers of request_validation_error get a
        // returned text. Only CgError is converted; any other exception type passes through to the
        // caller.
        try {
            validate_request_forcefield(*r.forcefield);
        } catch (const CgError& e) {
            return std::string(e.what());
        }
    }
    // Three things count as a supply of frames: a trajectory source, a trajectory inside source,
    // or an xtb reference, which names no trajectory file in this test. The reference kind is read
    // before validate_reference_source has checked it. A misspelt kind therefore counts as no
    // supply, and with mapped_trajectory set the request fails with the message below rather than
    // the one about the kind.
    const bool trajectory_available = r.trajectory_source || (r.source && r.source->trajectory) ||
                                      (r.reference_source && r.reference_source->kind == "xtb");
    VORN_CG_FAIL_IF(o.mapped_trajectory && !trajectory_available,
                    std::string("output.mapped_trajectory requires trajectory_source, source.trajectory, or "
                                "reference_source.kind=xtb"));
    return std::nullopt;
}

// Needs the request only for its top-level topology, which can stand in for the trajectory's own
// one. The path is tested as text; nothing is opened here.
Error validate_trajectory_source(const TrajectorySource& t, const CgRequest& r) {
    VORN_CG_FAIL_IF(blank(t.path), std::string("trajectory_source.path is required"));
    VORN_CG_FAIL_IF(t.topology && blank(*t.topology), std::string("trajectory_source.topology must not be empty"));
    VORN_CG_FAIL_IF(t.kind != "external", std::string("trajectory_source.kind must be external"));
    // A stride of 0 would never advance through the frames; unset is accepted.
    VORN_CG_FAIL_IF(t.stride && *t.stride == 0, std::string("trajectory_source.stride must be greater than zero"));
    // The two bounds are compared only when both are given. With start 10, a stop of 10 is refused
    // because it leaves an empty range, and 11 passes. A start without a stop, or the reverse, is
    // left open.
    VORN_CG_FAIL_IF(t.start && t.stop && *t.stop <= *t.start,
                    std::string("trajectory_source.stop must be greater than start"));
    // Atoms are picked either by index or by selection text. When indices are given, the mere
    // presence of target_selection is a conflict, so a blank selection gets the "not both" message
    // here and the "must not be empty" message only in the other branch.
    if (t.atom_indices) {
        VORN_CG_FAIL_IF(t.atom_indices->empty(), std::string("trajectory_source.atom_indices must not be empty"));
        VORN_CG_FAIL_IF(t.target_selection.has_value(),
                        std::string("use either trajectory_source.target_selection or atom_indices, not both"));
    } else {
        VORN_CG_FAIL_IF(t.target_selection && blank(*t.target_selection),
                        std::string("trajectory_source.target_selection must not be empty"));
    }
    VORN_CG_FAIL_IF(t.environment_selection && blank(*t.environment_selection),
                    std::string("trajectory_source.environment_selection must not be empty"));
    // Weighting by mass needs a topology, either the one beside the trajectory or the top-level
    // one. An unset flag counts as false. Presence is enough for both, because blank texts were
    // refused earlier: t.topology at the start of this function, r.topology by
    // request_validation_error before it calls this.
    VORN_CG_FAIL_IF(t.mass_weighted.value_or(false) && !t.topology && !r.topology,
                    std::string("trajectory_source.mass_weighted requires trajectory_source.topology or top-level "
                                "topology"));
    if (t.sasa) VORN_CG_PASS_ON(validate_sasa_request(*t.sasa, "trajectory_source.sasa"));
    return std::nullopt;
}

// Kind is tested against its list, but it does not choose which subsections are looked at: each
// one that is present is checked. A faulty precomputed section therefore fails the request even
// when kind is external.
Error validate_reference_source(const ReferenceSource& s) {
    VORN_CG_FAIL_IF(!one_of(s.kind, {"external", "xtb", "precomputed"}),
                    std::string("reference_source.kind must be external, xtb, or precomputed"));
    if (s.xtb) VORN_CG_PASS_ON(validate_xtb_request(*s.xtb, "reference_source.xtb"));
    if (s.precomputed) VORN_CG_PASS_ON(validate_precomputed_reference(*s.precomputed));
    if (s.bonded_terms) VORN_CG_PASS_ON(validate_bonded_term_source(*s.bonded_terms));
    // Metrics are checked in the order given and the first bad one ends the loop; an empty list
    // passes.
    for (const auto& metric : s.metrics) VORN_CG_PASS_ON(validate_reference_metric_source(metric));
    if (s.transform) VORN_CG_PASS_ON(validate_reference_transform(*s.transform));
    return std::nullopt;
}

// "{} must not be empty" for a blank label, then "{path}.members must not be empty".
template <class Entry>
Error validate_classes(const std::vector<Entry>& entries, std::string_view list) {
    // Serves bonds, angles and dihedrals alike, as it needs only a label and a members container
    // from Entry. An empty list passes; a class without members does not.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The index counts from zero. A blank label on the second angle class gives
        // "mapping.bonded_classing.angles[1].label must not be empty".
        const auto path = fill_slots("mapping.bonded_classing.{}[{}]", list, i);
        VORN_CG_FAIL_IF(blank(entries[i].label), fill_slots("{}.label must not be empty", path));
        VORN_CG_FAIL_IF(entries[i].members.empty(), fill_slots("{}.members must not be empty", path));
    }
    return std::nullopt;
}

}  // namespace

// Called by validate_mapping above, so its declaration has to come from an included header. It
// first checks the options, then the class lists, then the merge, rename and split edits. The mode
// does not switch any part off: an edit with a blank label fails under auto as it does under
// patch.
Error validate_bonded_classing(const BondedClassingRequest& c) {
    VORN_CG_FAIL_IF(!one_of(c.mode, {"auto", "explicit", "patch"}),
                    std::string("mapping.bonded_classing.mode must be auto, explicit, or patch"));
    VORN_CG_FAIL_IF(c.source && blank(*c.source), std::string("mapping.bonded_classing.source must not be empty"));
    // The field is optional but has a single legal value, so leaving it out and writing auto are
    // the two accepted forms; a blank text fails the comparison as well.
    VORN_CG_FAIL_IF(c.base && *c.base != "auto", std::string("mapping.bonded_classing.base must be auto"));
    VORN_CG_FAIL_IF(c.on_unclassified && !one_of(*c.on_unclassified, {"auto", "singleton", "drop", "error"}),
                    std::string("mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error"));
    VORN_CG_FAIL_IF(c.on_duplicate_member && !one_of(*c.on_duplicate_member, {"error", "allow"}),
                    std::string("mapping.bonded_classing.on_duplicate_member must be error or allow"));
    // The order of these calls is the order of reporting: with a faulty bond class and a faulty
    // dihedral class, the bond class is named.
    VORN_CG_PASS_ON(validate_classes(c.bonds, "bonds"));
    VORN_CG_PASS_ON(validate_classes(c.angles, "angles"));
    VORN_CG_PASS_ON(validate_classes(c.dihedrals, "dihedrals"));
    // A merge gives one label to the classes listed in from. One listed class is enough to pass;
    // an empty list leaves nothing to merge and is refused.
    for (std::size_t i = 0; i < c.merge.size(); ++i) {
        const auto path = fill_slots("mapping.bonded_classing.merge[{}]", i);
        VORN_CG_FAIL_IF(blank(c.merge[i].label), fill_slots("{}.label must not be empty", path));
        VORN_CG_FAIL_IF(c.merge[i].from.empty(), fill_slots("{}.from must not be empty", path));
    }
    // Both ends of a rename are required, and from is tested first, so an entry with both blank is
    // reported for from.
    for (std::size_t i = 0; i < c.rename.size(); ++i) {
        const auto path = fill_slots("mapping.bonded_classing.rename[{}]", i);
        VORN_CG_FAIL_IF(blank(c.rename[i].from), fill_slots("{}.from must not be empty", path));
        VORN_CG_FAIL_IF(blank(c.rename[i].to), fill_slots("{}.to must not be empty", path));
    }
    // A split is the reverse of a merge: one class named in from is divided among the targets in
    // into, so at least one target is needed.
    for (std::size_t i = 0; i < c.split.size(); ++i) {
        const auto path = fill_slots("mapping.bonded_classing.split[{}]", i);
        VORN_CG_FAIL_IF(blank(c.split[i].from), fill_slots("{}.from must not be empty", path));
        VORN_CG_FAIL_IF(c.split[i].into.empty(), fill_slots("{}.into must not be empty", path));
        // Both indices go into the message. A blank label in the second target of the first split
        // reads "mapping.bonded_classing.split[0].into[1].label must not be empty".
        for (std::size_t j = 0; j < c.split[i].into.size(); ++j) {
            const auto& target = c.split[i].into[j];
            VORN_CG_FAIL_IF(blank(target.label), fill_slots("{}.into[{}].label must not be empty", path, j));
            VORN_CG_FAIL_IF(target.members.empty(), fill_slots("{}.into[{}].members must not be empty", path, j));
        }
    }
    return std::nullopt;
}

// All three fields are mandatory: a topology file can define several molecule types, so the file
// alone does not say whose bonded terms are meant.
Error validate_bonded_term_source(const BondedTermSource& t) {
    VORN_CG_FAIL_IF(!one_of(t.kind, {"gromacs_topology", "gromacs_itp"}),
                    std::string("reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp"));
    VORN_CG_FAIL_IF(blank(t.path), std::string("reference_source.bonded_terms.path is required"));
    VORN_CG_FAIL_IF(blank(t.molecule_type), std::string("reference_source.bonded_terms.molecule_type is required"));
    return std::nullopt;
}

Error validate_exclusion_emission(const ExclusionEmissionRequest& e) {
    VORN_CG_FAIL_IF(!one_of(e.mode, {"none", "nrexcl", "explicit_nhop", "explicit_all_intra"}),
                    std::string("output.exclusions.mode must be none, nrexcl, explicit_nhop, or explicit_all_intra"));
    // A hop count, when given, must be at least 1 in every mode, not just in explicit_nhop.
    // Leaving it out passes.
    VORN_CG_FAIL_IF(e.n_hops && *e.n_hops == 0, std::string("output.exclusions.n_hops must be greater than zero"));
    return std::nullopt;
}

// Checks numbers that alter the reference targets. Scalings and lengths must be finite and above
// zero, so 0, a negative value, infinity and NaN are all refused; the radius offset follows a
// looser rule. Unset values and an empty length map pass.
Error validate_reference_transform(const ReferenceTransformRequest& t) {
    // Shared message pattern whose slot takes the field's full path, which keeps the wording the
    // same for all three uses.
    constexpr auto positive = "{} must be finite and greater than zero";
    VORN_CG_FAIL_IF(t.bond_scaling && !positive_finite(*t.bond_scaling),
                    fill_slots(positive, "reference_source.transform.bond_scaling"));
    VORN_CG_FAIL_IF(t.min_bond_length_nm && !positive_finite(*t.min_bond_length_nm),
                    fill_slots(positive, "reference_source.transform.min_bond_length_nm"));
    // The messages name the map as a whole, not the entry, so a bad length among several does not
    // show which key it belongs to.
    for (const auto& [key, value] : t.specific_bond_lengths_nm) {
        VORN_CG_FAIL_IF(blank(key), std::string("reference_source.transform.specific_bond_lengths_nm keys must not be empty"));
        VORN_CG_FAIL_IF(!positive_finite(value),
                        fill_slots(positive, "reference_source.transform.specific_bond_lengths_nm values"));
    }
    // An offset may shift either way, so only infinity and NaN are refused: -0.05 and 0 both pass.
    VORN_CG_FAIL_IF(t.rg_offset_nm && !std::isfinite(*t.rg_offset_nm),
                    std::string("reference_source.transform.rg_offset_nm must be finite"));
    return std::nullopt;
}

// The target set must be named. The source kind is free text, held to no list of names, and is
// only refused when given but blank.
Error validate_precomputed_reference(const PrecomputedReferenceRequest& p) {
    VORN_CG_FAIL_IF(blank(p.target_set), std::string("reference_source.precomputed.target_set is required"));
    VORN_CG_FAIL_IF(p.source_kind && blank(*p.source_kind),
                    std::string("reference_source.precomputed.source_kind must not be empty"));
    return std::nullopt;
}

// Checks one entry of the metrics list; validate_reference_source calls it for each. The messages
// have no index, as the position is not passed in.
Error validate_reference_metric_source(const ReferenceMetricSourceRequest& m) {
    VORN_CG_FAIL_IF(m.kind != "json", std::string("reference_source.metrics.kind must be json"));
    VORN_CG_FAIL_IF(blank(m.path), std::string("reference_source.metrics.path is required"));
    return std::nullopt;
}

// The span views the constant table above, which lives as long as the program, so callers may keep
// it. request_validation_error applies this same table, so both stay in step when a row changes.
std::span<const vorn_common::agent::RuledField> ruled_fields() { return kRuledFields; }

// Returns the message of the first broken rule, or nothing when the request passes. The order of
// the steps matters for more than the choice of message: later checks test only for presence where
// an earlier one has refused blanks. The parsed argument may be null; it is written only on
// success, so after a failure the caller's object is unchanged.
Error request_validation_error(const CgRequest& r, std::optional<SmilesMolecule>* parsed) {
    // Comes first because every rule below assumes this one layout of the request. The match is
    // exact: neither an older nor a newer version is accepted.
    VORN_CG_FAIL_IF(r.schema_version != kAgentSchemaVersion,
                    fill_slots("schema_version must be {}, got {}", kAgentSchemaVersion, r.schema_version));
    // Tested before the table of field rules, so a blank name gets this plain message and not one
    // from the file name rule.
    VORN_CG_FAIL_IF(blank(r.name), std::string("name is required"));
    // The name stems every file written under output.out_dir, and names the molecule in its topology.
    if (const auto faults = vorn_common::agent::ruled_field_problems(vorn_common::write_generic(r), kRuledFields); !faults.empty())
        return faults.front().message;
    // Blank texts are refused before the loop below, so it never hands one to the parser.
    VORN_CG_FAIL_IF(r.smiles && blank(*r.smiles), std::string("smiles must not be empty"));
    VORN_CG_FAIL_IF(r.repeat_smiles && blank(*r.repeat_smiles), std::string("repeat_smiles must not be empty"));
    // Keeps the molecule of the first SMILES present, so the caller need not parse it again. If
    // both fields are given, smiles wins by its place in the list, and repeat_smiles is still
    // parsed but only to prove that it can be.
    std::optional<SmilesMolecule> run_molecule;
    const std::pair<const char*, const std::optional<std::string>*> smiles_fields[] = {{"smiles", &r.smiles},
                                                                                      {"repeat_smiles", &r.repeat_smiles}};
    for (const auto& [field, smiles] : smiles_fields) {
        if (!*smiles) continue;
        // The length is tested before parsing, so an oversized text costs no parsing work. A text
        // exactly as long as the budget passes. size() counts bytes, so a character outside ASCII
        // counts more than once.
        VORN_CG_FAIL_IF((*smiles)->size() > kMaxSmilesLength,
                        fill_slots("{}: the SMILES holds {} characters, more than the budget of {}", field,
                                   (*smiles)->size(), kMaxSmilesLength));
        // The run maps it first thing: a text that does not parse is refused here, naming its field.
        try {
            auto molecule = Molecule::parse_smiles(**smiles);
            if (!run_molecule) run_molecule = std::move(molecule);
        } catch (const std::exception& e) {
            // The field name goes in front of the parser's own text, giving "repeat_smiles: " and
            // then the reason. Catching std::exception also covers library failures during the
            // parse, which come back as a message in the same way.
            return std::string(field) + ": " + e.what();
        }
    }
    // A trajectory can be the only input when an index file says which atoms form each bead. The
    // mode is compared here before validate_mapping has checked it; an unknown mode simply does
    // not match.
    const bool ndx_trajectory = r.trajectory_source && r.mapping && r.mapping->mode == "ndx";
    // At least one input is needed, and several may be combined. A trajectory source with mode
    // auto and nothing else is refused; with mode ndx it passes here and validate_mapping then
    // asks for the index file.
    VORN_CG_FAIL_IF(!r.smiles && !r.repeat_smiles && !r.source && !ndx_trajectory,
                    std::string("request requires one of smiles, repeat_smiles, source, or trajectory_source with "
                                "mapping.mode=ndx"));
    if (r.source) VORN_CG_PASS_ON(validate_source(*r.source));
    VORN_CG_PASS_ON(validate_policies(r));
    if (r.mapping) VORN_CG_PASS_ON(validate_mapping(*r.mapping, r));
    // Has to stay ahead of validate_trajectory_source, whose mass weighting rule accepts a
    // top-level topology on presence alone; after it, a blank text would count as a topology
    // there.
    VORN_CG_FAIL_IF(r.topology && blank(*r.topology), std::string("topology must not be empty"));
    VORN_CG_PASS_ON(validate_output_and_forcefield(r));
    if (r.trajectory_source) VORN_CG_PASS_ON(validate_trajectory_source(*r.trajectory_source, r));
    if (r.reference_source) VORN_CG_PASS_ON(validate_reference_source(*r.reference_source));
    // Runs last, so by then all other sections of r have passed their checks.
    if (r.optimization) VORN_CG_PASS_ON(validate_tuning_request(*r.optimization, r));
    // Handed over only once every rule has passed. A request without any SMILES sets the caller's
    // object to empty, which also clears a molecule left from an earlier call.
    if (parsed) *parsed = std::move(run_molecule);
    return std::nullopt;
}

// Throwing form of the same check, for callers that want a checked request or an exception. The
// request is taken by value and handed back unchanged, so a caller can move it through without a
// copy. The parsed molecule is not asked for here and is dropped.
CgRequest validate_request(CgRequest request) {
    if (auto failure = request_validation_error(request)) throw CgError(*failure);
    return request;
}

}  // namespace vorn_cg::agent
