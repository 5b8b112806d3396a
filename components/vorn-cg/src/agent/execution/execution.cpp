/*
 * Carries out one coarse-graining request and turns it into files and a JSON result.
 * execute_request stages the outputs and calls run_request, which hands the work to a source run
 * or an index-file run, or does the SMILES run itself. The SMILES and index-file runs first settle
 * the beads and connections, because loading reference data needs them, then tune with the
 * statistics that the reference gave. ReferenceState carries those data between steps, and one
 * artifact list gathers the written files. The finished RunOutcome is converted by run_result only
 * after the staged files are committed.
 */
#include "vorn_cg/agent/execution/execution.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quor_core/cancel.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/gromacs_topology.hpp"
#include "vorn_common/record.hpp"
#include "vorn_cg/model/gromacs_ndx.hpp"
#include "vorn_cg/model/mapping.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Hydrogens of a plan's reference geometry closer than this (Å) are reported.
constexpr double kCrowdedHydrogens = 1.4;

// The distance of the closest two hydrogens of the plan's reference geometry (infinity with fewer
// than two).
double closest_hydrogens(const backmap::BackmapPlan& plan) {
    // Starting from infinity means that a plan with no pair to measure compares as larger than any
    // limit, so no crowding is reported for it.
    double best = std::numeric_limits<double>::infinity();
    // Templates are measured one at a time: hydrogens of two different templates are not compared
    // with each other.
    for (const auto& t : plan.templates) {
        std::vector<backmap::Vec3> hydrogens;
        for (std::size_t i = 0; i < t.elements.size() && i < t.reference_coords.size(); ++i)
            if (t.elements[i] == "H" || t.elements[i] == "h") hydrogens.push_back(t.reference_coords[i]);
        // Each pair is visited once, as j starts after i. Hydrogens at (0, 0, 0) and (1, 1, 0)
        // give a sum of 2 and a distance of about 1.414, just above kCrowdedHydrogens.
        for (std::size_t i = 0; i < hydrogens.size(); ++i)
            for (std::size_t j = i + 1; j < hydrogens.size(); ++j) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += (hydrogens[i][k] - hydrogens[j][k]) * (hydrogens[i][k] - hydrogens[j][k]);
                best = std::min(best, std::sqrt(sum));
            }
    }
    return best;
}


// The order of the tests decides the label. A source wins over everything else, an ndx mapping
// counts only together with a trajectory source, and a request with both SMILES fields is labelled
// repeat_smiles.
std::string run_input_mode(const CgRequest& r) {
    if (r.source) return r.source->kind;
    if (r.mapping && r.trajectory_source && r.mapping->mode == "ndx") return "trajectory_ndx_reference";
    if (r.repeat_smiles) return "repeat_smiles";
    if (r.smiles) return "smiles";
    return "unknown";
}

// A FileError becomes a CgError with the same text, so callers such as read_xyz_positions raise
// one type of error for unreadable and malformed files alike.
std::string read_file_text(const fs::path& path) {
    try {
        return vorn_common::read_input_file(path, UINT64_MAX);
    } catch (const vorn_common::FileError& e) {
        throw CgError(e.what());
    }
}

// A link to a folder not made yet makes that folder.
void create_output_directory(const fs::path& dir) {
    try {
        vorn_common::make_output_folder(dir);
    } catch (const vorn_common::FileError& e) {
        // The folder goes in front of the reason so that the message tells which path could not be
        // made.
        throw CgError(path_text(dir) + ": " + e.reason());
    }
}

// Whole milliseconds, cut off and not rounded: 1.9 ms is reported as 1.
std::uint64_t elapsed_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Bead types serve as the bead names. Both lists keep their order, so index i means the same bead
// here, in the connections and in the mapping.
vorn_cg::BeadMapping bead_mapping_of(const MappingResult& m) {
    vorn_cg::BeadMapping out;
    out.bead_names = m.bead_types;
    out.atom_indices = m.bead_atoms;
    return out;
}

// Nothing is returned when the reference has no first frame; run_request then takes the bead
// positions from the molecule's own structure.
std::optional<std::vector<std::array<float, 3>>> bead_positions_of(const reference::ReferenceData& data) {
    if (!data.first_frame_coordinates) return std::nullopt;
    return std::vector<std::array<float, 3>>(data.first_frame_coordinates->begin(), data.first_frame_coordinates->end());
}

// The reference data of a run, as the later steps use it.
struct ReferenceState {
    // Stays default-constructed when no reference was loaded, and is still handed to the tuning
    // and the writers in that state.
    BondedStats stats;
    optimize::MetricMap metrics;
    std::optional<std::size_t> frame_count;
    // The part of the reference that goes into the run's result; it is moved out at the end of a
    // run, the other fields are inputs of later steps.
    std::optional<ReferenceOutcome> result;
    std::optional<reference::ReferenceTargetSet> targets;
    std::optional<std::vector<std::array<float, 3>>> bead_positions;
    std::optional<std::vector<double>> sasa_radii_nm;

    // Copies out of the data and leaves them intact, because run_request still searches their
    // artifact list afterwards. The artifacts land both in the run's list and, through the result,
    // in the reference's own list.
    void take(const reference::ReferenceData& data, ArtifactList& artifacts) {
        append_reference_artifacts(artifacts, data.artifacts);
        result = reference_result_from_data(data);
        stats = data.bonded_stats;
        metrics = data.metrics;
        targets = data.target_set;
        bead_positions = bead_positions_of(data);
        sasa_radii_nm = data.sasa_radii_nm;
        // A count of zero leaves frame_count unset, so the tuning is told that the number of
        // frames is not known instead of being given a zero.
        if (data.metadata.frames_read != 0) frame_count = data.metadata.frames_read;
    }
};

// An empty return means that tuning was not asked for or was switched off. Callers use has_value()
// of it as the "tuned" flag for finish_summary. Files written by the tuning are added to the
// artifacts passed in.
std::optional<TuningOutcome> maybe_tune(const CgRequest& request, const ReferenceState& ref, const fs::path& out_dir,
                                        ArtifactList& artifacts) {
    if (!request.optimization || !request.optimization->enabled) return std::nullopt;
    const auto& tuning = *request.optimization;
    auto run = run_optimization(TuningInputs{tuning, ref.stats, ref.targets, ref.frame_count, ref.metrics, out_dir,
                                             request.name, request.forcefield, ref.sasa_radii_nm},
                                artifacts);
    TuningOutcome out;
    out.status = run.report.status;
    out.method = run.method;
    out.source = tuning.source;
    out.objective = tuning.objective;
    out.message = run.report.message;
    // The report is moved last: status and message are read from it above and would be lost if it
    // were moved earlier.
    out.report = std::move(run.report);
    return out;
}

// Fills what can be told from the request and the bead count alone. The atom count and the
// optimized terms are added later by the callers that have them.
RunSummary base_summary(const CgRequest& request, std::uint64_t bead_count) {
    RunSummary s;
    s.input_mode = run_input_mode(request);
    // A request without a mapping section is one whose beads were chosen automatically, and the
    // summary says so.
    s.mapping_mode = request.mapping ? request.mapping->mode : std::string("small_molecule_auto");
    s.cg_bead_count = bead_count;
    if (request.optimization && request.optimization->enabled) s.optimization_source = request.optimization->source;
    return s;
}

// With tuned set, request.optimization must be present, as it is dereferenced without a test.
// maybe_tune ensures this, since it returns a value only for a request that has the section.
void finish_summary(RunSummary& s, const CgRequest& request, bool tuned) {
    if (!tuned) return;
    // Without a list of target terms, the summary names all three kinds of bonded terms.
    s.optimized_terms = request.optimization->target_terms
                            ? *request.optimization->target_terms
                            : std::vector<std::string>{"bonds", "angles", "dihedrals"};
}

// A request named "abc" without a name of its own for the trajectory gives "abc_cg.xtc".
// written_in_place and both run functions use this one function, so the file cleaned up after a
// stop is the file that was asked for.
std::string mapped_trajectory_name(const CgRequest& request) {
    return request.output.mapped_trajectory ? *request.output.mapped_trajectory : request.name + "_cg.xtc";
}

// The paths a run with tuning on writes outside the staged outputs: the xTB work folder and the
// mapped trajectory of the reference.
std::vector<fs::path> written_in_place(const CgRequest& request) {
    std::vector<fs::path> out;
    // With tuning off or no reference source there is nothing to list, and execute_request has
    // nothing to take back.
    if (!request.optimization || !request.optimization->enabled || !request.reference_source) return out;
    const fs::path out_dir = output_settings(request.output).out_dir;
    const fs::path mapped(mapped_trajectory_name(request));
    // A relative name is taken from the output folder, an absolute one as it stands.
    out.push_back(mapped.is_absolute() ? mapped : out_dir / mapped);
    if (request.reference_source->kind == "xtb") {
        const auto& xtb = request.reference_source->xtb;
        // Without a work folder of its own the xTB run is expected in the output folder. Only the
        // subfolder named after the request is listed, not the work folder itself, which may hold
        // other files.
        const fs::path work_dir = xtb && xtb->work_dir ? fs::path(*xtb->work_dir) : out_dir;
        out.push_back(work_dir / (request.name + "_xtb_work"));
    }
    return out;
}

}  // namespace

// Uses the request alone, so it can be built before or after the mapping. mapping_mode stays unset
// when the request has no mapping section.
RequestIdentity request_identity(const CgRequest& request) {
    RequestIdentity id;
    id.name = request.name;
    id.smiles = request.smiles;
    id.repeat_smiles = request.repeat_smiles;
    id.source = source_json(request.source);
    if (request.mapping) id.mapping_mode = request.mapping->mode;
    return id;
}

// ---------------------------------------------------------------------------------------------
// Reference data

std::optional<BondedTermSet> resolve_reference_term_set(const CgRequest& request) {
    // No bonded terms is a normal case and returns nullopt; terms that are given but cannot be
    // used throw. run_reference_only_request relies on this difference.
    if (!request.reference_source || !request.reference_source->bonded_terms) return std::nullopt;
    const auto& terms = *request.reference_source->bonded_terms;
    if (terms.kind != "gromacs_topology" && terms.kind != "gromacs_itp")
        throw CgError("reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp");
    // The file is opened only to find out early whether it can be read, and the stream closes with
    // the if statement. errno is read straight after the failed open, before another call can
    // overwrite it.
    if (std::ifstream in(terms.path, std::ios::binary); !in)
        throw CgError("failed to read reference_source.bonded_terms.path '" + terms.path + "'",
                      std::error_code(errno, std::generic_category()).message());
    try {
        // Read as grompp reads it: its includes (a force field's bonded macros), conditional blocks.
        return BondedTermSet::from_gromacs_topology(vorn_common::preprocess_gromacs_topology(terms.path), terms.molecule_type);
    } catch (const std::exception& e) {
        // Whatever the preprocessor or the parser throws is wrapped with the molecule type and the
        // path, and the original text is kept as the detail.
        throw CgError("failed to parse bonded terms for molecule_type '" + terms.molecule_type + "' from '" + terms.path +
                          "'",
                      e.what());
    }
}

// One entry per metric in the order of the request; a request without a reference source gives an
// empty list, not an error.
std::vector<reference::ReferenceMetricSource> resolve_reference_metric_sources(const CgRequest& request) {
    std::vector<reference::ReferenceMetricSource> out;
    if (!request.reference_source) return out;
    for (const auto& m : request.reference_source->metrics)
        out.push_back(reference::ReferenceMetricSource{m.path, m.kind, m.namespace_, m.artifact_kind});
    return out;
}

// Returns nullopt when no transform was asked for, which keeps "no transform" apart from a
// transform whose settings are at their defaults.
std::optional<reference::ReferenceTransformConfig> resolve_reference_transform(const CgRequest& request) {
    if (!request.reference_source || !request.reference_source->transform) return std::nullopt;
    const auto& t = *request.reference_source->transform;
    reference::ReferenceTransformConfig out;
    out.bond_scaling = t.bond_scaling;
    out.min_bond_length_nm = t.min_bond_length_nm;
    out.rg_offset_nm = t.rg_offset_nm;
    out.specific_bond_lengths_nm = t.specific_bond_lengths_nm;
    return out;
}

reference::ReferenceData load_precomputed_reference(const CgRequest& request, const reference::ReferenceLoadContext& context) {
    // Naming the kind is not enough: the matching section must be there too, since it is
    // dereferenced next.
    if (!request.reference_source || !request.reference_source->precomputed)
        throw CgError("reference_source.kind=precomputed requires reference_source.precomputed");
    const auto& p = *request.reference_source->precomputed;
    reference::PrecomputedStatsReferenceProvider provider;
    provider.source_kind = p.source_kind.value_or("precomputed_reference");
    // The provider is local and not used again, so it is moved into the call that sets the target
    // set's path.
    return std::move(provider).with_target_set_path(p.target_set).load_reference(context);
}

void append_reference_artifacts(ArtifactList& artifacts, const std::vector<reference::ReferenceArtifact>& from) {
    for (const auto& a : from) append_artifact(artifacts, a.path, a.kind);
}

// Flattens the loaded data into the form reported to the caller, with paths as text. The mapped
// trajectory and source path stay unset when the data have none. Of the target set only its
// presence is recorded; the set itself travels in ReferenceState.
ReferenceOutcome reference_result_from_data(const reference::ReferenceData& data) {
    ReferenceOutcome out;
    out.source_kind = data.source_kind;
    out.target_set_available = data.target_set.has_value();
    if (data.mapped_trajectory) out.mapped_trajectory = path_text(*data.mapped_trajectory);
    out.metrics = data.metrics;
    out.frames_read = data.metadata.frames_read;
    out.frames_written = data.metadata.frames_written;
    if (data.metadata.source_path) out.source_path = path_text(*data.metadata.source_path);
    out.mapped_by = data.metadata.mapped_by;
    append_reference_artifacts(out.artifacts, data.artifacts);
    return out;
}

// Reads the first frame of an XYZ file: an atom count, a comment line, then one line per atom with
// a symbol and three numbers. Coordinates are returned in the file's own unit and order, and the
// symbols are dropped.
std::vector<std::array<double, 3>> read_xyz_positions(const fs::path& path) {
    // The lines below are views into this string, so it must outlive them.
    const auto text = read_file_text(path);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        // Without a further newline, substr takes the whole rest and the loop ends after it. A
        // newline at the end of the file adds no empty line, because the rest is then empty.
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // Files with CRLF line ends are read like others: "2\r\n" gives the line "2".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.empty()) throw CgError("XYZ missing atom count");
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto first = lines[0];
    while (!first.empty() && is_space(first.front())) first.remove_prefix(1);
    while (!first.empty() && is_space(first.back())) first.remove_suffix(1);
    // from_chars does not accept a leading plus, so it is removed here: "+12" reads as 12. The
    // coordinates below get the same treatment.
    if (first.starts_with('+')) first.remove_prefix(1);
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), count);
    // Tested before the parse result so that a blank count line gets its own message. Parsing an
    // empty range is harmless and leaves count at 0.
    if (first.empty()) throw CgError("cannot parse integer from empty string");
    // The number must fill the whole line: "12 atoms" stops at the space, leaves end short of the
    // line's end and is refused.
    if (ec != std::errc() || end != first.data() + first.size()) throw CgError("invalid digit found in string");
    std::vector<std::array<double, 3>> out;
    for (std::size_t i = 2; i < lines.size() && out.size() < count; ++i) {
        std::vector<std::string> fields;
        std::istringstream stream{std::string(lines[i])};
        for (std::string f; stream >> f;) fields.push_back(f);
        // Further columns after the third coordinate are allowed. A blank line among the atoms has
        // no fields and is refused.
        if (fields.size() < 4) throw CgError("invalid XYZ atom line");
        std::array<double, 3> p{};
        for (int k = 0; k < 3; ++k) {
            // Field 0 is the element symbol, so coordinate k is field k + 1.
            const auto& f = fields[static_cast<std::size_t>(k + 1)];
            const char* b = f.data();
            if (*b == '+') ++b;
            const auto [e, err] = std::from_chars(b, f.data() + f.size(), p[static_cast<std::size_t>(k)]);
            if (err != std::errc() || e != f.data() + f.size()) throw CgError("invalid float literal");
        }
        out.push_back(p);
    }
    // A file that ends early is an error, so the caller gets exactly count positions. A count of 0
    // passes and gives an empty list.
    if (out.size() < count) throw CgError("XYZ atom count mismatch");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Runs

RunOutcome run_request(const CgRequest& request, Clock::time_point start, const SmilesMolecule* parsed) {
    // A source takes the whole request: its mapping and SMILES fields do not choose the path any
    // more.
    if (request.source) return run_source_request(request, start);
    // Only an index-file request without SMILES goes this way. The test on trajectory_source is
    // also a precondition of the function called, which dereferences it unchecked.
    if (request.mapping && request.mapping->mode == "ndx" && request.trajectory_source && !request.smiles &&
        !request.repeat_smiles)
        return run_reference_only_request(request, start);
    // Guarantees that one of the two strings is there for the dereference below.
    if (!request.smiles && !request.repeat_smiles)
        throw CgError("vorn-cg execution requires smiles, repeat_smiles, or an executable source handoff");

    // When both strings are given, smiles is the one that is run.
    const std::string smiles = request.smiles ? *request.smiles : *request.repeat_smiles;
    // Holds the molecule when the caller passed none. parsed then points into it, so it has to
    // live until the function returns.
    std::optional<SmilesMolecule> own;
    if (!parsed) parsed = &own.emplace(Molecule::parse_smiles(smiles));
    const Molecule& molecule = parsed->molecule;
    MappingOptions options;
    if (request.mapping && request.mapping->target_bead_size)
        options.target_bead_size = static_cast<std::size_t>(*request.mapping->target_bead_size);
    const auto mapping = map_molecule_with_options(molecule, options);
    const auto output = output_settings(request.output);
    const auto identity = request_identity(request);
    // Checked before the output folder is made, so a system too large for the requested topology
    // fails without leaving a trace.
    if (auto failure = topology_budget_error(output, mapping.bead_types.size(), mapping.connections)) throw CgError(*failure);
    // Read before anything is written: a reference file that cannot be read leaves no output.
    const auto term_set = resolve_reference_term_set(request);
    create_output_directory(output.out_dir);

    RunOutcome out;
    out.name = request.name;
    auto& artifacts = out.artifacts;
    if (output.write_mapping_json) {
        const auto path = output.out_dir / (request.name + "_martini_mapping.json");
        write_json_file(path, mapping_json(identity, mapping));
        append_artifact(artifacts, path, "martini_mapping_json");
    }

    // Reference extraction.
    const auto mapped_name = std::optional<std::string>(mapped_trajectory_name(request));
    // The fallback matches neither "precomputed" nor "xtb", so without a reference source only a
    // trajectory source can supply reference data.
    const std::string kind = request.reference_source ? request.reference_source->kind : std::string("external");
    const auto metric_sources = resolve_reference_metric_sources(request);
    const auto transform = resolve_reference_transform(request);
    const auto bead_mapping = bead_mapping_of(mapping);
    const reference::ReferenceLoadContext context{request.name,   output.out_dir, bead_mapping, mapping.connections,
                                                  mapped_name,    term_set,       transform,    metric_sources};
    std::optional<reference::ReferenceData> data;
    // A tuning's evaluations run in child processes that may read the reference's files (its
    // mapped trajectory above all): with tuning on, those are written in place.
    std::optional<vorn_common::OutputRunScope::Pause> in_place;
    // Holding the pause suspends the staging of outputs; resetting it resumes it. If loading
    // throws, leaving the function destroys the optional and ends the pause as well.
    if (request.optimization && request.optimization->enabled) in_place.emplace();
    // The kind is tested before the trajectory source, so a request with a precomputed or xTB
    // reference does not read its trajectory as the reference. If nothing matches, data stays
    // empty and the run goes on without a reference.
    if (kind == "precomputed") {
        data = load_precomputed_reference(request, context);
    } else if (kind == "xtb") {
        const auto& xtb = request.reference_source->xtb;
        // An xTB reference without settings runs with the default configuration and without a work
        // folder being named.
        const auto config = xtb ? xtb_run_config(*xtb) : XtbRunConfig{};
        std::optional<fs::path> work_dir;
        if (xtb && xtb->work_dir) work_dir = *xtb->work_dir;
        const reference::XtbReferenceProvider provider(smiles, config, work_dir, native_options(request, std::nullopt));
        data = provider.load_reference(context);
    } else if (request.trajectory_source) {
        const auto source = normalized_trajectory_source(request, request.trajectory_source->path);
        const reference::TrajectoryReferenceProvider provider("external_trajectory", request.trajectory_source->path,
                                                              native_options(request, source));
        data = provider.load_reference(context);
    }
    // Ends the pause as soon as the reference is loaded, so the backmap plan and the topology
    // files written below are staged.
    in_place.reset();

    ReferenceState ref;
    std::optional<std::vector<std::array<double, 3>>> xyz;
    if (data) {
        // The xTB reference falls back on the optimised structure when its dynamics ended early or
        // wrote nothing; the result says so.
        for (const auto& warning : data->warnings)
            out.warnings.push_back(nlohmann::json{{"code", "vorn_cg.xtb_dynamics_failed"}, {"severity", "warning"}, {"message", warning}});
        ref.take(*data, artifacts);
        // The first optimized structure is used, both for the backmap plan and for the bead
        // positions. Without one, xyz stays empty and both calls are told so.
        for (const auto& a : data->artifacts) {
            if (a.kind == "xtb_optimized_xyz") {
                xyz = read_xyz_positions(a.path);
                break;
            }
        }
    }

    if (output.write_mapping_json) {
        // Beads are centred by mass only if a trajectory source asks for it; otherwise the plan
        // gets false.
        const bool mass_weighted = request.trajectory_source && request.trajectory_source->mass_weighted.value_or(false);
        if (auto plan = small_molecule_backmap_plan(*parsed, mapping.bead_atoms, xyz, mass_weighted)) {
            // A geometry whose hydrogens could not be set apart is written all the same, and the
            // result says how close they stand.
            if (const double closest = closest_hydrogens(*plan); closest < kCrowdedHydrogens)
                out.warnings.push_back(nlohmann::json{
                    {"code", "vorn_cg.backmap_plan_crowded"},
                    {"severity", "warning"},
                    {"closest_hydrogens_angstrom", std::round(closest * 1000.0) / 1000.0},
                    {"message", "the backmap plan's reference geometry has hydrogens closer than 1.4 A to each other: a "
                                "structure rebuilt from it needs an energy minimisation before use"}});
            const auto path = output.out_dir / (request.name + "_backmap_plan.json");
            // The plan is moved away here, so the hydrogen distance has to be measured before this
            // point.
            write_text_file(path, backmap::BackmapArtifact::make(std::move(*plan)).to_json());
            append_artifact(artifacts, path, "backmap_plan_json");
        } else {
            // A missing plan does not stop the run: the remaining files are still written, and the
            // warning is how the caller learns of it.
            out.warnings.push_back(nlohmann::json{
                {"code", "vorn_cg.backmap_plan_unavailable"},
                {"severity", "warning"},
                {"message", "no backmap plan was written: no 3-D conformer of the SMILES molecule was found to take the "
                            "atoms' reference geometry from"}});
        }
    }

    // Runs after the reference is loaded and before the topology is written, because the writer
    // below takes the tuning report.
    out.optimization = maybe_tune(request, ref, output.out_dir, artifacts);
    // Points into out.optimization, which therefore must not be reset or reassigned before the
    // writer below has returned.
    const auto* report = out.optimization ? &out.optimization->report : nullptr;
    // Without a mapped frame the beads stand where their atoms stand in the molecule's 3-D
    // structure, so the written beads keep the shape the topology gives them.
    const auto bead_positions =
        ref.bead_positions ? ref.bead_positions : small_molecule_bead_positions(*parsed, mapping.bead_atoms, xyz);
    // A null target set means that no reference supplied one, and a null report that no tuning
    // ran.
    write_small_molecule_artifacts(SmallMoleculeOutputs{identity, output, request.forcefield, mapping, ref.stats,
                                                        bead_positions, ref.targets ? &*ref.targets : nullptr, report},
                                   artifacts);

    out.summary = base_summary(request, mapping.bead_types.size());
    out.summary.aa_atom_count = molecule.atom_count();
    finish_summary(out.summary, request, out.optimization.has_value());
    out.beads = bead_records(mapping);
    out.connections = mapping.connections;
    // Moved, not copied, as ref is not read after this.
    out.reference = std::move(ref.result);
    // Measured last so that it covers the mapping, reference, tuning and writing. Putting the
    // staged files in place happens later and is not included.
    out.elapsed_ms = elapsed_since(start);
    return out;
}

// Runs a request whose beads come from a GROMACS index file and not from a molecule. Without a
// molecule there is no backmap plan, atom count or small-molecule topology; the run yields the
// mapping, the reference data, the bonded statistics and any tuning. The caller must have checked
// that trajectory_source is present.
RunOutcome run_reference_only_request(const CgRequest& request, Clock::time_point start) {
    if (!request.mapping || !request.mapping->ndx) throw CgError("mapping.mode=ndx requires mapping.ndx");
    const auto ndx = read_gromacs_ndx_mapping(*request.mapping->ndx);
    // An index file names groups of atoms but no bonds between them, so the connections have to
    // come from bonded terms. The check also makes sure that term_set holds a value when it is
    // dereferenced below.
    if (!request.reference_source || !request.reference_source->bonded_terms)
        throw CgError("reference-only NDX mapping requires reference_source.bonded_terms with Gromacs ITP/TOP terms");
    const auto term_set = resolve_reference_term_set(request);

    MappingResult mapping;
    mapping.bead_types = ndx.bead_names;
    mapping.bead_atoms = ndx.atom_groups;
    // Each bond in the terms becomes one connection between its two beads: bonds 0-1 and 1-2 give
    // the pairs (0, 1) and (1, 2). The indices are those of the beads, in the order of the index
    // file's groups.
    for (const auto& group : term_set->bonds)
        for (const auto& m : group.members) mapping.connections.emplace_back(m[0], m[1]);
    // There is no chemistry to derive features or charges from, so each bead gets a marker and a
    // charge of zero, which keeps both lists as long as the bead list.
    mapping.bead_features.assign(ndx.bead_names.size(), {"gromacs_ndx_mapping"});
    mapping.bead_formal_charges.assign(ndx.bead_names.size(), 0);

    const auto output = output_settings(request.output);
    // Comes after the index file and the bonded terms are read, so input that cannot be read
    // creates no folder.
    create_output_directory(output.out_dir);
    RunOutcome out;
    out.name = request.name;
    auto& artifacts = out.artifacts;
    if (output.write_mapping_json) {
        const auto path = output.out_dir / (request.name + "_martini_mapping.json");
        write_json_file(path, mapping_json(request_identity(request), mapping));
        append_artifact(artifacts, path, "martini_mapping_json");
    }

    const auto mapped_name = std::optional<std::string>(mapped_trajectory_name(request));
    const auto source = normalized_trajectory_source(request, request.trajectory_source->path);
    const auto metric_sources = resolve_reference_metric_sources(request);
    const auto transform = resolve_reference_transform(request);
    const vorn_cg::BeadMapping bead_mapping{ndx.bead_names, ndx.atom_groups};
    const reference::ReferenceLoadContext context{request.name,   output.out_dir, bead_mapping, mapping.connections,
                                                  mapped_name,    term_set,       transform,    metric_sources};
    const reference::TrajectoryReferenceProvider provider("aa_trajectory_ndx", request.trajectory_source->path,
                                                          native_options(request, source));
    std::optional<vorn_common::OutputRunScope::Pause> in_place;  // as above, for a tuning's evaluations
    if (request.optimization && request.optimization->enabled) in_place.emplace();
    const auto data = provider.load_reference(context);
    in_place.reset();

    ReferenceState ref;
    // Must come before the tuning and the statistics below, which read what it fills in.
    ref.take(data, artifacts);
    out.optimization = maybe_tune(request, ref, output.out_dir, artifacts);
    // Written after the tuning, but from the reference's statistics, which maybe_tune takes as
    // constant.
    write_bonded_stats(request.name, output.out_dir, artifacts, ref.stats);

    out.summary = base_summary(request, ndx.bead_names.size());
    finish_summary(out.summary, request, out.optimization.has_value());
    out.beads = bead_records(mapping);
    out.connections = mapping.connections;
    out.reference = std::move(ref.result);
    out.elapsed_ms = elapsed_since(start);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The result document

namespace {

// Converts the internal entries one for one, keeping order and duplicates; it serves both the
// run's list and the reference's.
std::vector<CgArtifact> result_artifacts(const ArtifactList& artifacts) {
    std::vector<CgArtifact> out;
    out.reserve(artifacts.size());
    for (const auto& a : artifacts) out.push_back({a.path, a.kind});
    return out;
}

}  // namespace

// Builds the result by copying, so the outcome stays usable. The reference and optimization
// sections stay unset when the run had none, which tells a step that did not run from one that
// gave empty values.
CgResult run_result(const RunOutcome& o) {
    CgResult r;
    r.name = o.name;
    r.summary = o.summary;
    r.bead_count = o.beads.size();
    r.beads.reserve(o.beads.size());
    for (const auto& b : o.beads) r.beads.push_back({b.index, b.name, b.atom_indices, b.features, b.formal_charge});
    for (const auto& [i, j] : o.connections) r.connections.emplace_back(i, j);
    r.warnings = o.warnings;
    r.mapping_summary = o.mapping_summary;
    r.artifacts = result_artifacts(o.artifacts);
    // Derived from the list just filled, so it has to follow it.
    r.artifact_paths = artifact_paths(r.artifacts);
    if (const auto& ref = o.reference) {
        CgReferenceResult out;
        out.source_kind = ref->source_kind;
        out.target_set_available = ref->target_set_available;
        out.mapped_trajectory = ref->mapped_trajectory;
        out.metrics = ref->metrics;
        out.metadata = {ref->frames_read, ref->frames_written, ref->source_path, ref->mapped_by};
        out.artifacts = result_artifacts(ref->artifacts);
        r.reference = std::move(out);
    }
    if (const auto& t = o.optimization)
        r.optimization = ParameterTuningResult{t->status, t->method, t->source, t->objective, t->message, t->report};
    r.elapsed_ms = o.elapsed_ms;
    return r;
}

// The result is written as text and parsed back, so the document holds the same fields and
// shortest float forms as the text writer gives. The ordered type keeps the fields in the order in
// which they were written.
OrderedJson result_json(const RunOutcome& o) {
    return OrderedJson::parse(vorn_common::write_json_text(run_result(o), false, vorn_common::FloatText::Shortest));
}

// Every file of the run is staged and put in place once the last one is whole: a run that fails
// part-way leaves the files of an earlier run as they were and none of its own.
nlohmann::json execute_request(const CgRequest& request, Clock::time_point started, const SmilesMolecule* parsed) {
    vorn_common::OutputRunScope outputs;
    // The files a tuning's child processes read are written in place (see run_request): a run the
    // caller stops takes back those it added, wherever the stop finds it.
    std::vector<fs::path> added_in_place;
    // Has to happen before the run: afterwards, files that the run added could not be told from
    // those of an earlier one.
    for (const auto& path : written_in_place(request)) {
        std::error_code ec;
        // symlink_status looks at a link itself and not at its target, so a link that points
        // nowhere counts as existing and is not removed after a stop.
        if (!fs::exists(fs::symlink_status(path, ec))) added_in_place.push_back(path);
    }
    RunOutcome outcome;
    try {
        outcome = run_request(request, started, parsed);
    } catch (const quor_core::Cancelled&) {
        // Errors of the removal are dropped, so the caller still receives the cancellation and not
        // a failure to clean up. remove_all also handles the xTB work folder, and a path that was
        // never made is no error.
        for (const auto& path : added_in_place) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
        throw;
    } catch (const std::exception& e) {
        // A writer that failed names the scratch file it filled: the user named the output.
        const std::string message = outputs.named(e.what());
        // If no scratch name was replaced, the original exception goes on with its own type and
        // detail. Only a changed message needs a new CgError.
        if (message == e.what()) throw;
        throw CgError(message);
    }
    try {
        // Reached only when the run returned normally, so a failed run puts none of its staged
        // files in place. The result is built after this, and a commit that fails therefore
        // reports an error and no result.
        outputs.commit();
    } catch (const vorn_common::FileError& e) {
        throw CgError(e.what());
    }
    return result_json(run_result(outcome));
}

}  // namespace vorn_cg::agent
