// The source run of the coarse-grained agent: an all-atom structure (with optional topology and
// trajectory) mapped onto beads, its mapping documents, reference data from a precomputed file or
// the source's own trajectory, tuning, and the source artefacts.
#include <system_error>

#include "vorn_cg/agent/execution/execution.hpp"
#include "vorn_cg/agent/validation/source.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_common/files.hpp"

namespace vorn_cg::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Narrows the run's request to the fields the mapping builder takes. run_source_request calls it
// twice, once to build the mapping and once for the trajectory options, so both get their
// mass_weighted flag by the same rule.
SourceRequest source_run_source_request(const CgRequest& r) {
    SourceRequest out;
    out.name = r.name;
    if (r.source)
        out.source = CgSourceSection{r.source->kind, r.source->topology, r.source->selection, r.source->target_selection};
    out.bonding = r.bonding;
    out.chemistry_hints = r.chemistry_hints;
    out.chemistry_policy = r.chemistry_policy;
    out.polymer = r.polymer;
    out.mapping = r.mapping;
    // Mass weighting needs a trajectory_source section whose flag is set to true; a missing
    // section and an unset flag both give false.
    out.mass_weighted = r.trajectory_source && r.trajectory_source->mass_weighted.value_or(false);
    return out;
}

// Collects the mapping document from the beads, the bead graph, the template and the provenance.
// Parts a mapping may lack are written as null (an empty array for residue_to_bead_map), so a
// reader finds the same keys in each document.
Json source_mapping_document(const CgRequest& request, const source_map::SourceMapping& m) {
    Json beads = Json::array();
    for (const auto& b : m.beads)
        beads.push_back(Json{{"atom_indices", b.atom_indices},
                             {"atom_names", b.atom_names},
                             {"bead_type", b.bead_type},
                             {"chain", source_map::chain_text(b.chain)},
                             {"coord", {b.center[0], b.center[1], b.center[2]}},
                             {"features", b.features},
                             {"formal_charge", b.formal_charge},
                             {"index", b.index},
                             {"name", b.name},
                             {"resid", b.resid},
                             {"resname", b.resname}});
    Json connections = Json::array();
    for (const auto& [i, j] : m.mapping.connections) connections.push_back(Json::array({i, j}));
    const auto& tpl = m.mapping_document;
    // The plan decides three fields together: the flag, the artifact kind and the reason.
    // run_source_request writes the plan file under the same condition, so the document and the
    // artifact list agree.
    const bool available = m.backmap_plan.has_value();
    // The pointer reaches two levels down in one lookup. The template is const here, so indexing
    // cannot add a missing key; each lookup below is therefore guarded by is_object and contains,
    // and gives null when the path is absent.
    const Json::json_pointer middle("/residue_role_templates/middle");
    return Json{
        {"aa_atom_count", m.atom_count},
        {"backmapping",
         {{"available", available},
          {"artifact_kind", available ? Json("backmap_plan_json") : Json(nullptr)},
          {"unavailable_reason",
           available ? Json(nullptr)
                     : Json("forward mapping contains overlapping atom groups and does not define a unique inverse")}}},
        {"bead_count", m.mapping.bead_types.size()},
        {"beads", std::move(beads)},
        {"connections", std::move(connections)},
        {"generated_mapping_template", tpl},
        {"head_middle_tail_bead_templates",
         tpl.is_object() && tpl.contains("residue_role_templates") ? tpl["residue_role_templates"] : Json(nullptr)},
        {"kind", "martini_source_residue_mapping"},
        {"mapped_residue_count", m.residue_count},
        {"mapping_mode", request.mapping ? request.mapping->mode : std::string("small_molecule_auto")},
        {"name", request.name},
        {"provenance", m.provenance},
        {"repeat_smiles", request.repeat_smiles ? Json(*request.repeat_smiles) : Json(nullptr)},
        {"repeat_unit_bead_template", tpl.is_object() && tpl.contains(middle) ? tpl[middle] : Json(nullptr)},
        {"residue_to_bead_map", m.provenance.is_object() && m.provenance.contains("residue_to_bead_map")
                                    ? m.provenance["residue_to_bead_map"]
                                    : Json::array()},
        {"schema_version", kAgentSchemaVersion},
        {"source", source_json(request.source)}};
}

// The trajectory's atoms against the mapped ones: a trajectory of the whole source has the
// selection's atoms taken from each frame; one cut to the selection is read as it comes.
void scope_source_trajectory(NativeTrajectoryOptions& options, const source_map::SourceMapping& mapping,
                             const std::string& path) {
    // The reader is opened here just to learn the atom count, with the same format and length
    // scale that the options carry for the real read.
    std::size_t atoms = 0;
    try {
        atoms = open_reader(path, options.format, options.length_scale)->n_atoms();
    } catch (const CgError& e) {
        // The reader's error is wrapped so that the message names the request field that has to be
        // corrected.
        throw CgError(std::string("failed to open source.trajectory: ") + e.what());
    }
    // The trajectory's count is checked against both the whole source and the selection; a text
    // coming back ends the run before any frame is used.
    if (auto mismatch = source_map::source_trajectory_atom_mismatch(atoms, mapping.source_atom_count, mapping.atom_count))
        throw CgError(*mismatch);
    // Selections already in the options are dropped, so the atom count alone decides. With a
    // 5000-atom source and 300 atoms selected, a 5000-atom trajectory gets those 300 indices,
    // while a 300-atom one is read with no selection at all.
    options.target_selection.reset();
    options.atom_indices.reset();
    if (atoms == mapping.source_atom_count && !mapping.selected_atoms.empty())
        options.atom_indices.emplace(mapping.selected_atoms.begin(), mapping.selected_atoms.end());
}

}  // namespace

// Runs the stages in a fixed order: mapping, budget check, output folder, mapping documents,
// reference data, tuning, artefacts, summary. Each stage uses what the earlier ones left in the
// locals, and a CgError thrown here or passed on ends the run.
RunOutcome run_source_request(const CgRequest& request, Clock::time_point start) {
    if (!request.source) throw CgError("source is required");
    const auto handoff = resolve_source_handoff(*request.source);
    // Reference bonded terms are read before anything else, as validation checks them, whether or
    // not this run has a trajectory to take targets from them.
    const auto reference_terms = resolve_reference_term_set(request);
    const auto mapping = source_map::build_source_mapping(source_run_source_request(request), handoff);
    const auto output = output_settings(request.output);
    // The budget is checked on the bead graph before the output folder is made, so a system that
    // is too large is refused before this function writes a file.
    if (auto failure = topology_budget_error(output, mapping.mapping.bead_types.size(), mapping.mapping.connections))
        throw CgError(*failure);
    try {
        vorn_common::make_output_folder(output.out_dir);
    } catch (const vorn_common::FileError& e) {
        throw CgError(path_text(output.out_dir) + ": " + e.reason());
    }
    RunOutcome out;
    out.name = request.name;
    // This refers into the outcome itself: each stage appends to it, so the list follows the order
    // in which files were written.
    auto& artifacts = out.artifacts;
    const auto& dir = output.out_dir;
    const auto& name = request.name;
    // The provenance and the template are also embedded in the mapping document; the separate
    // files carry the same values on their own.
    if (output.write_mapping_json) {
        const auto doc_path = dir / (name + "_martini_mapping.json");
        write_json_file(doc_path, source_mapping_document(request, mapping));
        append_artifact(artifacts, doc_path, "martini_mapping_json");
        const auto provenance_path = dir / (name + "_aa_to_cg_provenance.json");
        write_json_file(provenance_path, mapping.provenance);
        append_artifact(artifacts, provenance_path, "aa_to_cg_mapping_provenance");
        const auto template_path = dir / (name + "_mapping_template.json");
        write_json_file(template_path, mapping.mapping_document);
        append_artifact(artifacts, template_path, "mapping_template_json");
        if (mapping.backmap_plan) {
            const auto plan_path = dir / (name + "_backmap_plan.json");
            write_text_file(plan_path, backmap::BackmapArtifact::make(*mapping.backmap_plan).to_json());
            append_artifact(artifacts, plan_path, "backmap_plan_json");
        }
    }

    // The beads start at the mapping's centres. The trajectory branch below may replace them with
    // its first frame.
    std::vector<std::array<float, 3>> positions;
    for (const auto& b : mapping.beads) positions.push_back(b.center);
    const BeadMapping bead_mapping{mapping.mapping.bead_types, mapping.mapping.bead_atoms};
    const auto metric_sources = resolve_reference_metric_sources(request);

    std::optional<reference::ReferenceData> data;
    // A precomputed reference wins over a trajectory in the source: the trajectory branch is not
    // entered then, even if the handoff has one.
    if (request.reference_source && request.reference_source->kind == "precomputed") {
        // The three empty values fill the places that the trajectory branch fills with a mapped
        // trajectory name, bonded terms and a transform.
        const std::optional<std::string> no_name;
        const std::optional<BondedTermSet> no_terms;
        const std::optional<reference::ReferenceTransformConfig> no_transform;
        const reference::ReferenceLoadContext context{name,    dir,      bead_mapping, mapping.mapping.connections,
                                                      no_name, no_terms, no_transform, metric_sources};
        data = load_precomputed_reference(request, context);
    } else if (handoff.trajectory) {
        // The name has a value in both cases: a request named "peo" without its own file name gets
        // "peo_cg.xtc".
        const std::optional<std::string> mapped_name =
            request.output.mapped_trajectory ? *request.output.mapped_trajectory : name + "_cg.xtc";
        auto options = source_native_options(request.source, handoff);
        // This must follow the building of the options, because it overwrites the selection they
        // came with.
        scope_source_trajectory(options, mapping, *handoff.trajectory);
        // Frames store atoms wrapped into their box: molecules are made whole along the source's
        // settled bonds before beads are formed, unless asked not to. Each frame's own box decides
        // (a frame without one is left as it is), whatever cell the source structure carries.
        const auto& trajectory_source = request.trajectory_source;
        // Only an explicit false turns this off; a missing section or an unset flag means true.
        options.make_whole = trajectory_source && trajectory_source->make_whole ? *trajectory_source->make_whole : true;
        if (options.make_whole)
            options.whole_bonds.emplace(mapping.bonds.begin(), mapping.bonds.end());
        // Beads are centred as the mapping centred them: by mass when the request asks, so the
        // statistics, the mapped trajectory and the CG structure agree with the mapping document.
        options.mass_weighted = source_run_source_request(request).mass_weighted;
        // The options are moved into the provider, so each setting has to be in place before this
        // line.
        const reference::TrajectoryReferenceProvider provider("source_trajectory", *handoff.trajectory, std::move(options));
        // Terms named by the request come before the mapping's own terms. If neither exists, the
        // context carries none.
        auto terms = reference_terms;
        if (!terms) terms = mapping.bonded_terms;
        const auto transform = resolve_reference_transform(request);
        const reference::ReferenceLoadContext context{name,        dir,   bead_mapping, mapping.mapping.connections,
                                                      mapped_name, terms, transform,    metric_sources};
        {
            // A tuning's evaluations run in child processes that may read the reference's files
            // (its mapped trajectory above all): with tuning on, those are written in place.
            std::optional<vorn_common::OutputRunScope::Pause> in_place;
            if (request.optimization && request.optimization->enabled) in_place.emplace();
            // The pause ends with this block, right after the load returns or throws, so the later
            // outputs are not affected by it.
            data = provider.load_reference(context);
        }
        // From here on the written CG structure shows the first trajectory frame instead of the
        // source structure's bead centres.
        if (data->first_frame_coordinates)
            positions.assign(data->first_frame_coordinates->begin(), data->first_frame_coordinates->end());
    }

    BondedStats stats;
    optimize::MetricMap metrics;
    std::optional<std::size_t> frames;
    std::optional<reference::ReferenceTargetSet> targets;
    // Without reference data the statistics, metrics, targets and frame count stay empty, and the
    // tuning and artefact stages below still run with them.
    if (data) {
        append_reference_artifacts(artifacts, data->artifacts);
        out.reference = reference_result_from_data(*data);
        stats = data->bonded_stats;
        metrics = data->metrics;
        targets = data->target_set;
        // A count of zero is passed on as "not known" rather than as a number of frames.
        if (data->metadata.frames_read != 0) frames = data->metadata.frames_read;
    }
    if (request.optimization && request.optimization->enabled) {
        const auto& tuning = *request.optimization;
        auto run = run_optimization(TuningInputs{tuning, stats, targets, frames, metrics, dir, name, request.forcefield,
                                                 data ? data->sasa_radii_nm : std::nullopt},
                                    artifacts);
        // The members of a braced list are evaluated from left to right, so the status and the
        // message are read before the report is moved away. The move has to stay last.
        out.optimization = TuningOutcome{run.report.status, run.method,        tuning.source,
                                         tuning.objective,  run.report.message, std::move(run.report)};
    }
    const std::optional<std::vector<std::array<float, 3>>> bead_positions(positions);
    // This comes after tuning so that the tuned report can be handed over. Targets and report are
    // passed as pointers to objects owned here, null when there are none.
    write_source_artifacts(SourceOutputs{request_identity(request), output, request.forcefield, mapping, stats, bead_positions,
                                         targets ? &*targets : nullptr, out.optimization ? &out.optimization->report : nullptr},
                           artifacts);

    out.summary.input_mode = request.source->kind;
    out.summary.mapping_mode = request.mapping ? request.mapping->mode : std::string("small_molecule_auto");
    out.summary.aa_atom_count = mapping.atom_count;
    out.summary.cg_bead_count = mapping.mapping.bead_types.size();
    out.summary.mapped_residue_count = mapping.residue_count;
    // A tuning without its own list of terms is reported with the three kinds below.
    if (out.optimization) {
        out.summary.optimized_terms = request.optimization->target_terms
                                          ? *request.optimization->target_terms
                                          : std::vector<std::string>{"bonds", "angles", "dihedrals"};
    }
    if (request.optimization && request.optimization->enabled) out.summary.optimization_source = request.optimization->source;
    out.beads = bead_records(mapping.mapping);
    out.connections = mapping.mapping.connections;
    out.warnings = mapping.warnings;
    // This repeats the branch choice made above: the request's terms reach a loader only in the
    // trajectory branch, so a precomputed reference leaves them unused. The two conditions must
    // change together.
    const bool terms_used = handoff.trajectory && !(request.reference_source && request.reference_source->kind == "precomputed");
    if (reference_terms && !terms_used)
        out.warnings.push_back(Json{{"code", "vorn_cg.reference_terms_unused"},
                                    {"severity", "warning"},
                                    {"message", "reference_source.bonded_terms was read but gives no targets: this run has no "
                                                "source trajectory to measure its terms on"},
                                    {"path", request.reference_source->bonded_terms->path}});
    out.mapping_summary = mapping.mapping_summary;
    // Time is counted from the caller's start point, so work done before this function was entered
    // is included.
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return out;
}

}  // namespace vorn_cg::agent
