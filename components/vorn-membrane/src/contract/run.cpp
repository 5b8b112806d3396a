// The membrane builder's entry points: read, expand stacks, validate, announce, build, answer.
// The build walks every leaflet of every membrane, then proteins and solutes, charges,
// neutralisation, solvent and ions, and writes the files named by the request's outputs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "vorn_common/json_reader.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/ndjson_emitter.hpp"
#include "vorn_membrane/contract/entry.hpp"
#include "vorn_membrane/contract/validation.hpp"
#include "vorn_membrane/solvent/fill.hpp"
#include "vorn_membrane/layout/inserted.hpp"
#include "vorn_membrane/layout/leaflet.hpp"
#include "vorn_membrane/output/writers.hpp"
#include "vorn_structure/coordinate_columns.hpp"
#include "vorn_structure/dispatch.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_membrane::contract {

namespace {

using Json = nlohmann::json;

template <class T>
T take(std::variant<T, std::string> value) {
    if (auto* error = std::get_if<std::string>(&value)) throw std::runtime_error(*error);
    return std::get<T>(std::move(value));
}

// A refusal with the request field it is about, where the failure knows it.
class RequestError : public std::runtime_error {
public:
    RequestError(std::string path, const std::string& message) : std::runtime_error(message), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// A build output that could not be written (a full disk, a file-size limit): a failure of the
// run, not of the request, reported as the output error with the run's exit code.
class OutputWriteError : public RequestError {
public:
    using RequestError::RequestError;
};

// A lipid bead closer than this to a protein atom stands inside the protein.
constexpr float kLipidInsideProteinAngstrom = 2.0f;

bool field_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The field path that leads a message ("membranes[0].leaflets[1].side must be ..." gives
// "membranes[0].leaflets[1].side"; "proteins[0].count: ..." gives "proteins[0].count"): a key of
// the request followed by keys and indices, up to a blank or a colon. Messages that lead with no
// field (a reader's syntax error, "build request must contain ...") give "".
std::string leading_field_path(std::string_view message) {
    static constexpr std::string_view kTopLevel[] = {"schema_version", "run_id",     "mode",        "system",     "membranes",
                                                     "stacked_membranes", "proteins", "solutes",    "environment", "outputs"};
    if (message.starts_with("build mode ")) return "mode";
    const std::size_t end = std::min(message.find(' '), message.find(':'));
    const std::string_view token = message.substr(0, end);
    std::size_t i = 0;
    bool key = true;  // a key is expected next
    while (i < token.size()) {
        if (key) {
            const std::size_t start = i;
            while (i < token.size() && field_char(token[i])) ++i;
            if (i == start) return "";
            key = false;
        } else if (token[i] == '.') {
            ++i;
            key = true;
        } else if (token[i] == '[') {
            const std::size_t start = ++i;
            while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
            if (i == start || i >= token.size() || token[i] != ']') return "";
            ++i;
        } else {
            return "";
        }
    }
    if (key) return "";
    const std::string_view first = token.substr(0, std::min(token.find('.'), token.find('[')));
    for (const auto top : kTopLevel)
        if (first == top) return std::string(token);
    return "";
}

Json issue(const std::exception& e) {
    std::string path;
    if (const auto* request_error = dynamic_cast<const RequestError*>(&e)) path = request_error->path();
    else if (const auto* read_error = dynamic_cast<const vorn_common::RecordReadError*>(&e))
        // A value the reader refused is named by the record's path, not by its message.
        path = vorn_common::is_value_fault(read_error->message()) ? leading_field_path(read_error->path_text() + ":") : "";
    else path = leading_field_path(e.what());
    const bool output = dynamic_cast<const OutputWriteError*>(&e) != nullptr;
    return build_issue_value(BuildIssue{output ? "E_OUTPUT_WRITE" : "E_BUILD_REQUEST", path, e.what(), "error"});
}

std::pair<int, Json> error_document(const std::exception& error) {
    const int exit_code = dynamic_cast<const OutputWriteError*>(&error) != nullptr ? 4 : 2;
    return {exit_code, Json{{"error", issue(error)}, {"schema_version", kBuildSchemaVersion}, {"status", "error"}}};
}

std::vector<BuildIssue> warning_issues(const BuildRequest& request) {
    std::vector<BuildIssue> out;
    for (auto& w : request_warnings(request)) out.push_back({std::move(w.code), std::move(w.path), std::move(w.message), "warning"});
    return out;
}

// What the written system holds that the request did not ask for: a charge neutralisation could
// not take away, and components whose topology block the user must supply.
void append_written_charge_warnings(const BuildRequest& request, BuildResult& result) {
    const NeutralizationSummary& n = result.charge.neutralization;
    if (n.enabled && n.residual_charge_e && std::fabs(*n.residual_charge_e) > 1e-4f) {
        result.warnings.push_back({"W_RESIDUAL_CHARGE", "environment.ions",
                                   "neutralisation leaves the written system with a net charge of " + display_f32(*n.residual_charge_e) +
                                       " e (salt_method " + n.salt_method +
                                       (request.environment.solvent.enabled ? ")" : "; no ions are placed without solvent)"),
                                   "warning"});
    }
    if (!request.outputs.topology) return;
    for (const bool solute : {false, true}) {
        const auto& list = solute ? request.solutes : request.proteins;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto reason = withheld_structure_topology(list[i]);
            if (!reason) continue;
            const std::string field = std::string(solute ? "solutes[" : "proteins[") + std::to_string(i) + "]";
            result.warnings.push_back({"W_TOPOLOGY_NOT_WRITTEN", field + ".coordinates",
                                       "the written topology has no [ moleculetype ] for " + list[i].name + ": " + *reason, "warning"});
        }
    }
}

// Lipid beads of different molecules closer than their clash distance are written as they stand,
// but the result says so. (The leaflet layout's footprint discs overlap at usual areas per lipid:
// a negative pair clearance of the layout is no clash of beads.)
void append_lipid_clash_warning(const PlacementDiagnostics& d, BuildResult& result) {
    if (d.exclusion_violation_count == 0) return;
    std::string message = std::to_string(d.exclusion_violation_count) +
                          " bead pair(s) of different lipids lie closer than their clash distance";
    if (d.min_exclusion_margin_angstrom)
        message += " (the closest by " + display_f32(-*d.min_exclusion_margin_angstrom) + " angstrom)";
    if (!d.exclusion_violation_examples.empty()) {
        const auto& e = d.exclusion_violation_examples.front();
        message += ", for example " + e.left_residue_name + " " + std::to_string(e.left_residue_id) + " " + e.left_atom_name +
                   " and " + e.right_residue_name + " " + std::to_string(e.right_residue_id) + " " + e.right_atom_name;
    }
    message += "; minimise the system before dynamics";
    result.warnings.push_back({"W_LIPID_CLASH", "membranes", std::move(message), "warning"});
}

// Reading, stack expansion and validation; throws with the first failure's message.
BuildRequest checked_request(std::string_view text) {
    // Before any file is read: a path cut at a NUL would name another file, a name with a line
    // break or a comment mark would add a line to the topology. The request is looked at as given
    // and as read (with its defaults).
    auto refuse = [](const std::vector<vorn_common::agent::RuledFieldProblem>& faults) {
        if (!faults.empty()) throw RequestError(vorn_common::agent::dotted_field(faults.front().pointer), faults.front().message);
    };
    refuse(vorn_common::agent::ruled_field_problems_in_text(text, ruled_fields()));
    BuildRequest request = read_build_request(text);
    refuse(vorn_common::agent::ruled_field_problems(write_build_request(request), ruled_fields()));
    if (auto fault = component_residue_name_fault(request)) throw RequestError(fault->field, fault->message);
    request = take(expand_stacked_membranes(std::move(request)));
    if (auto message = validate_request(request)) throw std::runtime_error(*message);
    if (auto fault = request_files_error(request)) throw RequestError(fault->field, fault->message);
    return request;
}

template <class P>
bool finite_xyz(const P& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}
bool not_finite(const EmittedBead& b) { return !finite_xyz(b.position_angstrom); }

Vec3 rotate_body(Vec3 offset, const std::array<float, 3>& degrees) {
    const Triple r = rotate_xyz_reference_order({offset.x, offset.y, offset.z}, degrees);
    return {r[0], r[1], r[2]};
}

// A component whose coordinates the build cannot place and write: a coordinate that is not a
// finite number, or one no GRO line can hold (the placed beads keep the shape of the file's
// atoms), refused naming the field, the file and where it stands.
void refuse_unwritable_atoms(const std::string& field, const std::string& path, const std::optional<std::string>& format,
                             const vorn_structure::MoleculeData& molecule) {
    const auto bad = std::find_if(molecule.atoms.begin(), molecule.atoms.end(), [](const auto& a) { return !finite_xyz(a.position); });
    if (bad != molecule.atoms.end())
        throw RequestError(field + ".coordinates", field + ".coordinates: " + vorn_common::shown_path(path) + ": atom " +
                                                       std::to_string(bad - molecule.atoms.begin() + 1) + " (" + bad->name +
                                                       ") has a coordinate that is not a finite number");
    if (auto fault = vorn_structure::coordinate_beyond_columns(path, format, molecule, vorn_structure::kGroColumns))
        throw RequestError(field + ".coordinates", field + ".coordinates: " + fault->message(vorn_common::shown_path(path)));
}

std::optional<std::string> lower_format(const std::optional<std::string>& format) {
    std::optional<std::string> out = format;
    if (out)
        *out = quor_core::ascii_lower(*out);
    return out;
}

// Validation reads the solute coordinate files the run reads, so that what the run would refuse in
// them is refused here; a file that cannot be read is left to the run, whose step that needs it
// says so. The protein files are read as the run reads them (`leaflet_proteins`).
void check_solute_coordinates(const BuildRequest& request) {
    for (std::size_t i = 0; i < request.solutes.size(); ++i) {
        const InsertedComponent& c = request.solutes[i];
        if (!c.coordinates) continue;
        const std::optional<std::string> format = lower_format(c.format);
        vorn_structure::MoleculeData molecule;
        try {
            molecule = vorn_structure::read_molecule(*c.coordinates, format, true, false, std::nullopt);
        } catch (const std::exception&) {
            continue;
        }
        refuse_unwritable_atoms("solutes[" + std::to_string(i) + "]", *c.coordinates, format, molecule);
    }
}

// A protein none of whose membranes takes it as its boundary and whose placed atoms reach into
// one of their leaflets: laid out as they stand, the lipids would fill the protein.
bool crosses_a_membrane(const BuildRequest& request, const InsertedProteinInput& protein, const BodyRotation& rotate) {
    for (const auto& membrane : request.membranes) {
        const auto& boundary = membrane.protein_boundary;
        if (boundary && (!boundary->protein || *boundary->protein == protein.name)) return false;
    }
    const std::vector<Vec3> placed = placed_protein_atoms(protein, rotate);
    for (const auto& membrane : request.membranes)
        for (const Vec3& a : placed)
            if (atom_in_leaflet_window("upper", membrane.center_z_angstrom, a.z) ||
                atom_in_leaflet_window("lower", membrane.center_z_angstrom, a.z))
                return true;
    return false;
}

// The proteins as the footprint and boundary code take them, coordinate files read here.
LeafletProteins leaflet_proteins(const BuildRequest& request) {
    LeafletProteins out;
    out.rotate = rotate_body;
    for (std::size_t index = 0; index < request.proteins.size(); ++index) {
        const InsertedComponent& p = request.proteins[index];
        const std::string field = "proteins[" + std::to_string(index) + "]";
        InsertedProteinInput in;
        in.name = p.name;
        in.count = p.count;
        in.placement.center_method = p.placement.center_method;
        in.placement.center_angstrom = {p.placement.center_angstrom[0], p.placement.center_angstrom[1], p.placement.center_angstrom[2]};
        in.placement.rotate_degrees_xyz = p.placement.rotate_degrees_xyz;
        if (p.footprint) {
            ComponentFootprintInput f;
            if (p.footprint->center_angstrom) f.center_angstrom = Point{(*p.footprint->center_angstrom)[0], (*p.footprint->center_angstrom)[1]};
            f.radius_angstrom = p.footprint->radius_angstrom;
            f.buffer_angstrom = p.footprint->buffer_angstrom;
            in.footprint = f;
        }
        if (p.coordinates) {
            const std::optional<std::string> format = lower_format(p.format);
            // Read once here; a failure is kept and reported by the first step that needs the
            // atoms, so the checks the build makes before it keep their turn.
            try {
                const auto molecule = vorn_structure::read_molecule(*p.coordinates, format, true, false, std::nullopt);
                std::vector<Vec3> atoms;
                atoms.reserve(molecule.atoms.size());
                for (const auto& a : molecule.atoms) atoms.push_back({a.position[0], a.position[1], a.position[2]});
                refuse_unwritable_atoms(field, *p.coordinates, format, molecule);
                in.atoms = std::move(atoms);
            } catch (const RequestError&) {
                throw;
            } catch (const std::exception& e) {
                in.read_error = e.what();
            }
        }
        if (!p.footprint && in.atoms && crosses_a_membrane(request, in, out.rotate)) in.footprint = ComponentFootprintInput{};
        out.proteins.push_back(std::move(in));
    }
    return out;
}

// The proteins that take their own footprint (the disc of their placed atoms plus the default
// buffer): those that cross a membrane and give neither a footprint nor a boundary role.
void append_own_footprint_warnings(const BuildRequest& request, const LeafletProteins& proteins, std::vector<BuildIssue>& warnings) {
    for (std::size_t i = 0; i < request.proteins.size(); ++i) {
        if (request.proteins[i].footprint || !proteins.proteins[i].footprint) continue;
        const std::string field = "proteins[" + std::to_string(i) + "]";
        warnings.push_back({"W_PROTEIN_OWN_FOOTPRINT", field + ".footprint",
                                   field + " " + request.proteins[i].name +
                                       " crosses a membrane without a footprint: its own footprint (the disc of its placed atoms plus " +
                                       display_f32(ComponentFootprintInput{}.buffer_angstrom) +
                                       " angstrom) keeps the lipids out; give a footprint or a protein_boundary to say otherwise",
                                   "warning"});
    }
}

// The inserted proteins and solutes may hold at most one bead per kMinBoxVolumePerInsertedBead
// of the box: the build measures every pair of nearby beads, and beads packed past the density
// of real matter would make that work grow with their square. `what` says where the count stands.
void check_inserted_beads(const BuildSystem& system, vorn_common::WorkCount beads, const std::string& field,
                          const std::string& what) {
    const double volume = solvent_zone_volume_nm3(system, SolventPolicy{}) * 1000.0;
    const auto limit = vorn_common::WorkCount::from_double(std::floor(volume / kMinBoxVolumePerInsertedBead));
    if (beads <= limit) return;
    char box[64];
    std::snprintf(box, sizeof box, "%.0f", volume);
    char per[32];
    std::snprintf(per, sizeof per, "%g", kMinBoxVolumePerInsertedBead);
    throw RequestError(field, field + ": " + what + "the inserted proteins and solutes would place " + beads.text() + " beads in the " +
                                  box + " A^3 box, more than the " + limit.text() + " it holds at one bead per " + per + " A^3");
}

// Before anything is built: the atoms of the protein files read, times their copies.
void check_protein_atoms(const BuildRequest& request, const LeafletProteins& proteins) {
    vorn_common::WorkCount total;
    for (std::size_t i = 0; i < proteins.proteins.size(); ++i) {
        const InsertedProteinInput& p = proteins.proteins[i];
        if (!p.atoms) continue;
        total += vorn_common::WorkCount(p.atoms->size()) * vorn_common::WorkCount(p.count);
        const std::string copies = p.count == 1 ? "1 copy" : std::to_string(p.count) + " copies";
        check_inserted_beads(request.system, total, "proteins[" + std::to_string(i) + "].coordinates",
                             *request.proteins[i].coordinates + " holds " + std::to_string(p.atoms->size()) + " atoms; with " +
                                 copies + " ");
    }
}

// Lipid beads among a protein's atoms make a system no minimisation can mend, whatever footprint
// or boundary the request gave: the build is refused, naming the first such protein.
void refuse_lipids_inside_proteins(const BuildRequest& request, const std::vector<EmittedBead>& beads, std::size_t lipid_beads,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& protein_beads) {
    const SystemDistance distance(request.system);
    auto grid = PeriodicGrid::make(distance, kLipidInsideProteinAngstrom, true);
    if (!grid || lipid_beads == 0) return;
    for (std::size_t i = 0; i < lipid_beads; ++i)
        if (finite_xyz(beads[i].position_angstrom)) grid->insert(i, beads[i].position_angstrom);
    constexpr float kReach2 = kLipidInsideProteinAngstrom * kLipidInsideProteinAngstrom;
    for (std::size_t index = 0; index < protein_beads.size(); ++index) {
        std::uint64_t atoms = 0;
        float closest2 = std::numeric_limits<float>::infinity();
        std::pair<std::size_t, std::size_t> example{0, 0};
        for (std::size_t a = protein_beads[index].first; a < protein_beads[index].second; ++a) {
            const Triple& p = beads[a].position_angstrom;
            if (!finite_xyz(p)) continue;
            bool near = false;
            grid->for_each_near_cell(p, [&](const std::vector<std::size_t>& cell) {
                for (const std::size_t l : cell) {
                    const float d2 = distance.squared(p, beads[l].position_angstrom);
                    if (!(d2 < kReach2)) continue;
                    near = true;
                    if (d2 < closest2) {
                        closest2 = d2;
                        example = {a, l};
                    }
                }
            });
            if (near) ++atoms;
        }
        if (atoms == 0) continue;
        const std::string field = "proteins[" + std::to_string(index) + "]";
        const EmittedBead& atom = beads[example.first];
        const EmittedBead& lipid = beads[example.second];
        throw RequestError(field + ".footprint",
                           field + " " + request.proteins[index].name + ": " + std::to_string(atoms) + " of its atoms lie within " +
                               display_f32(kLipidInsideProteinAngstrom) + " angstrom of a lipid bead (the closest " +
                               display_f32(std::sqrt(closest2)) + " angstrom, " + atom.residue_name + " " +
                               std::to_string(atom.residue_id) + " " + atom.bead_name + " and " + lipid.residue_name + " " +
                               std::to_string(lipid.residue_id) + " " + lipid.bead_name +
                               "); give a footprint that covers the protein where it is placed, or make it the membrane's "
                               "protein_boundary; no file was written");
    }
}

// One run entry per molecule of the beads from `first` on: a molecule is one residue number.
void append_residue_runs(std::vector<MoleculeRun>& runs, const std::vector<EmittedBead>& beads, std::size_t first) {
    for (std::size_t i = first; i < beads.size(); ++i)
        if (i == first || beads[i].residue_id != beads[i - 1].residue_id) append_molecule_run(runs, beads[i].residue_name, 1);
}

}  // namespace

std::pair<int, Json> error_result(const std::string& message) { return error_document(std::runtime_error(message)); }

std::pair<int, Json> validate_request_json(std::string_view text) {
    try {
        const BuildRequest request = checked_request(text);
        // The checks the run makes first, on the files it reads: the protein atoms, written and
        // counted against the box, then the solutes.
        const LeafletProteins proteins = leaflet_proteins(request);
        check_protein_atoms(request, proteins);
        check_solute_coordinates(request);
        std::vector<BuildIssue> issues = warning_issues(request);
        append_own_footprint_warnings(request, proteins, issues);
        Json warnings = Json::array();
        for (const auto& w : issues) warnings.push_back(build_issue_value(w));
        return {0, Json{{"errors", Json::array()},
                        {"normalized_request", write_build_request(request)},
                        {"schema_version", kBuildSchemaVersion},
                        {"status", "ok"},
                        {"valid", true},
                        {"warnings", std::move(warnings)}}};
    } catch (const std::exception& e) {
        return {2, Json{{"errors", Json::array({issue(e)})},
                        {"schema_version", kBuildSchemaVersion},
                        {"status", "error"},
                        {"valid", false},
                        {"warnings", Json::array()}}};
    }
}

std::pair<int, Json> run_request_json(std::string_view text, bool stream_ndjson) {
    const auto started = std::chrono::steady_clock::now();
    try {
        BuildRequest request = checked_request(text);
        if (stream_ndjson) emit_build_event(BuildStarted{kBuildSchemaVersion, request.run_id});
        const BuildResult result = run_request(std::move(request), started);
        if (stream_ndjson) {
            emit_build_event(ChargeResolved{kBuildSchemaVersion, result.charge.net_charge_before_neutralization_e});
            emit_build_event(BuildComplete{kBuildSchemaVersion, result.status});
        }
        return {0, build_result_value(result)};
    } catch (const std::exception& e) {
        return error_document(e);
    }
}

BuildResult run_request(BuildRequest request, std::chrono::steady_clock::time_point started) {
    const LeafletProteins proteins = leaflet_proteins(request);
    check_protein_atoms(request, proteins);
    std::vector<ExclusionZone> protein_exclusions;
    for (const auto& z : protein_component_exclusions(proteins.proteins, proteins.rotate)) protein_exclusions.push_back(exclusion_zone(z));

    std::vector<EmittedBead> beads;
    BuildSummary summary;
    ChargeBuildSummary charge;
    std::vector<vorn_common::ComponentCharge> charges;
    std::vector<std::string> sources;
    std::vector<LeafletPlacementSummary> leaflet_metrics;
    InsertedFloodPlacementSummary flood;
    std::vector<MoleculeRun> molecule_runs;
    std::uint32_t next_residue = 1;

    for (const auto& membrane : request.membranes) {
        const auto boundary_input =
            membrane.protein_boundary ? std::optional(protein_boundary_request_input(*membrane.protein_boundary)) : std::nullopt;
        for (const auto& leaflet : membrane.leaflets) {
            auto exclusions = combined_leaflet_exclusions(leaflet, protein_exclusions);
            for (const auto& z : boundary_protein_exclusions_for_leaflet(boundary_input ? &*boundary_input : nullptr, membrane.center_z_angstrom,
                                                                          leaflet.side, proteins.proteins, proteins.rotate))
                exclusions.push_back(exclusion_zone(z));
            LeafletLipids lipids = take(resolve_leaflet_lipid_counts(request, membrane, leaflet, proteins));
            LeafletLayout layout =
                take(layout_leaflet_beads(request, membrane, leaflet, proteins, exclusions, lipids.lipids, next_residue));
            LeafletPlacementSummary metrics;
            metrics.membrane = membrane.name;
            metrics.leaflet = leaflet.name;
            for (const auto& l : lipids.lipids) metrics.lipid_count += l.count;
            metrics.exclusion_count = exclusions.size();
            metrics.area = lipids.area;
            metrics.metrics = std::move(layout.metrics);
            metrics.geometry = std::move(layout.geometry);
            leaflet_metrics.push_back(std::move(metrics));
            append_residue_runs(molecule_runs, layout.beads, 0);
            beads.insert(beads.end(), std::make_move_iterator(layout.beads.begin()), std::make_move_iterator(layout.beads.end()));
            for (const auto& l : lipids.lipids) {
                summary.lipid_counts[l.name] += l.count;
                const float bead_sum = l.bead_charge_sum_e();
                ComponentChargeSummary c;
                c.name = "membrane:" + membrane.name + ":" + leaflet.name + ":" + l.name;
                c.count = l.count;
                c.per_instance_net_charge_e = l.net_charge_e;
                c.per_instance_bead_charge_sum_e = bead_sum;
                c.charge_balance_delta_e = bead_sum - l.net_charge_e;
                c.total_charge_e = static_cast<float>(l.count) * l.net_charge_e;
                c.source = l.charge_source;
                charge.component_charges.push_back(std::move(c));
                charges.push_back({l.name, l.net_charge_e, l.count});
                sources.push_back(l.charge_source);
                sources.push_back(l.template_id);
            }
        }
    }
    // Lipids of one leaflet, or of two facing leaflets, that the layout left closer than their
    // clash distance (a protein's own atoms stand closer by nature, so only the lipids are judged).
    const PlacementDiagnostics lipid_clashes =
        placement_diagnostics(request.system, beads);

    const std::size_t lipid_beads = beads.size();
    std::vector<std::pair<std::size_t, std::size_t>> protein_beads;  // [first, last) of each protein
    vorn_common::WorkCount inserted_beads;
    for (const bool solute : {false, true})
        for (std::size_t index = 0; index < (solute ? request.solutes : request.proteins).size(); ++index) {
            const auto& component = (solute ? request.solutes : request.proteins)[index];
            const std::string field = std::string(solute ? "solutes[" : "proteins[") + std::to_string(index) + "]";
            std::vector<EmittedBead> placed;
            try {
                placed = emit_inserted_component(component, solute, request, beads, flood, next_residue);
            } catch (const std::exception& e) {
                // A failure placing a component (its file unreadable, say) is about that component.
                const std::string path = leading_field_path(e.what());
                throw RequestError(path.empty() ? field : path, e.what());
            }
            if (const auto bad = std::find_if(placed.begin(), placed.end(), not_finite); bad != placed.end()) {
                const std::string file = component.coordinates ? " (" + *component.coordinates + ")" : "";
                throw RequestError(field, field + " " + component.name + file + ": bead " + bad->bead_name +
                                              " was placed at a position that is not a finite number; no file was written");
            }
            inserted_beads += vorn_common::WorkCount(placed.size());
            check_inserted_beads(request.system, inserted_beads, field + (component.coordinates ? ".coordinates" : ".count"), "");
            const bool any_placed = !placed.empty();
            if (!solute) protein_beads.emplace_back(beads.size(), beads.size() + placed.size());
            beads.insert(beads.end(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
            append_inserted_counts(component, summary.inserted_counts);
            // A copy holds one molecule of each of the component's types, in their order; a
            // component with nothing to place (a protein given by its footprint) has no molecules.
            const auto types = any_placed ? inserted_molecule_types(component) : std::vector<std::string>{};
            if (types.size() == 1)
                append_molecule_run(molecule_runs, types[0], component.count);
            else
                for (std::uint64_t copy = 0; copy < component.count; ++copy)
                    for (const auto& type : types) append_molecule_run(molecule_runs, type, 1);
            append_inserted_charge(component, charge.component_charges, charges, sources);
        }

    refuse_lipids_inside_proteins(request, beads, lipid_beads, protein_beads);

    std::stable_sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    charge.charge_sources = std::move(sources);
    charge.net_charge_before_neutralization_e = vorn_common::sum_component_charges(charges);
    charge.neutralization = resolve_neutralization(request.environment.ions, charge.net_charge_before_neutralization_e);

    std::optional<SolventPlacementSummary> solvent_summary;
    // Without solvent no ion is placed: what is written keeps the components' charge.
    if (!request.environment.solvent.enabled && charge.neutralization.enabled && charge.net_charge_before_neutralization_e)
        charge.neutralization.residual_charge_e = charge.net_charge_before_neutralization_e;
    if (request.environment.solvent.enabled) {
        const std::size_t first_solvent = beads.size();
        SolventEmission emission = take(emit_solvent_and_ions(request, proteins, charge.net_charge_before_neutralization_e, charge.neutralization,
                                                              beads, next_residue));
        summary.solvent_counts = std::move(emission.solvent_counts);
        charge.solvent_charge_e = emission.solvent_charge_e;
        charge.baseline_ion_charge_e = emission.baseline_ion_charge_e;
        charge.neutralization_input_charge_e = emission.neutralization_input_charge_e;
        solvent_summary = std::move(emission.summary);
        append_residue_runs(molecule_runs, beads, first_solvent);
    }

    summary.membrane_count = request.membranes.size();
    for (const auto& m : request.membranes) summary.leaflet_count += m.leaflets.size();
    for (const auto& p : request.proteins) summary.protein_count += p.count;
    for (const auto& s : request.solutes) summary.solute_count += s.count;
    summary.bead_count = beads.size();

    BuildResult result;
    result.run_id = request.run_id;
    result.mode = request.mode;
    result.warnings = warning_issues(request);
    result.box_meta = take(resolved_box_metadata(request.system));
    result.summary = std::move(summary);
    result.charge = std::move(charge);
    const auto& options = request.system.placement;
    result.placement.algorithm = placement_algorithm_name(options);
    result.placement.mode = options.mode;
    result.placement.candidate_source = options.candidate_source;
    result.placement.random_seed = options.random_seed;
    result.placement.inserted_flood = flood;
    result.placement.leaflet_metrics = std::move(leaflet_metrics);
    result.placement.solvent = std::move(solvent_summary);
    result.placement.diagnostics = placement_diagnostics(request.system, beads);
    append_lipid_clash_warning(lipid_clashes, result);
    append_own_footprint_warnings(request, proteins, result.warnings);
    append_written_charge_warnings(request, result);
    const auto& o = request.outputs;
    result.artifacts = BuildArtifacts{o.coordinates, o.gro, o.pdb, o.cif, o.topology, o.log, o.snapshot, o.manifest,
                                      BuildOutputPolicy{o.overwrite, o.backup_existing}};
    result.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    // A coordinate that is not a finite number would be written as NaN: the build fails instead.
    for (const auto& b : beads)
        if (not_finite(b))
            throw std::runtime_error("bead " + b.bead_name + " of molecule " + b.residue_name + " " + std::to_string(b.residue_id) +
                                     " was placed at a position that is not a finite number; no file was written");
    try {
        write_build_outputs(request, result, beads, molecule_runs);
    } catch (const OutputFileError& e) {
        throw OutputWriteError(e.field(), e.what());
    } catch (const vorn_common::FileError& e) {
        // A write that fails names its file; the error record names the output's field.
        for (const auto& output : request_output_files(request))
            if (vorn_common::same_file(output.path, e.path())) throw OutputWriteError(output.field, e.what());
        throw OutputWriteError("outputs", e.what());
    }
    return result;
}

}  // namespace vorn_membrane::contract
