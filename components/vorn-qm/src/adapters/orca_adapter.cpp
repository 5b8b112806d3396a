// The ORCA adapter: standard runs rendered from the request, runs on a caller-supplied input, the
// Molden export through orca_2mkl, and the energy differences built from several single points.

#include "vorn_qm/adapters.hpp"
#include "vorn_common/record.hpp"

#include "../parsers/text_scan.hpp"
#include "run_support.hpp"
#include "vorn_qm/inspection.hpp"
#include "vorn_qm/render.hpp"

#include <cmath>
#include <limits>

namespace vorn_qm::adapters::orca {

namespace fs = std::filesystem;
using support::AdapterRun,
      support::QmArtifact,
      support::QmRequest,
      support::create_work_dir,
      support::error_properties,
      support::file_not_empty,
      support::finite_or_null,
      support::joined,
      support::last_component,
      support::path_exists,
      support::place_generic_input,
      support::regular_file,
      support::run_program,
      support::setting,
      support::setting_text,
      support::setting_true,
      support::stem_of,
      support::write_job_manifest,
      support::write_quietly;

namespace {

// Converts the energy differences of derived tasks: a delta of -0.01 hartree is reported as about
// -6.275 kcal/mol. Total energies stay in hartree throughout.
constexpr double kKcalPerHartree = 627.509474;
const char* const kMissingExecutable = "ORCA executable not found; set engine.executable, VORN_QM_ORCA, ORCA_BINARY, or PATH";

// One file ORCA may leave beside its output. The suffix is appended to the whole stem, so stem
// "job" with ".property.json" gives "job.property.json"; format and kind go unchanged into the
// artifact record.
struct SideFile {
    const char* suffix;
    const char* format;
    const char* kind;
};
// Artifacts are listed in the order of this table, whatever order the files were written in. A new
// side file needs only a new row, since collect_orca_sidecars loops over the table.
constexpr SideFile kSideFiles[] = {
    {".property.json", "json", "orca_property_json"}, {".json", "json", "orca_gbw_json"}, {".gbw", "binary", "orca_gbw"},
    {".engrad", "text", "orca_gradient"},             {".hess", "text", "orca_hessian"},  {".xyz", "xyz", "optimized_structure"},
};

// An executable that was not resolved becomes an explicit JSON null, so the job manifest always
// has the key and shows that the lookup found nothing.
nlohmann::json executable_json(const std::optional<std::string>& executable) {
    return executable ? nlohmann::json(lossy_utf8(*executable)) : nlohmann::json(nullptr);
}

// Builds the result for a run that got past its input files and then stopped. The artifacts
// gathered so far are handed over so the caller still sees the input and any output; the message
// becomes the sole warning, while the code goes into the properties. Exit code 4 sets these apart
// from refused requests, which end with 2. Callers fill in n_atoms themselves when they know it.
AdapterRun failed(std::vector<QmArtifact> artifacts, std::optional<std::vector<std::string>> command, std::string message,
                  const std::string& code, const std::string& error_message) {
    AdapterRun run;
    run.status = "error";
    run.exit_code = 4;
    run.artifacts = std::move(artifacts);
    run.command = std::move(command);
    run.warnings = {std::move(message)};
    run.properties = error_properties(code, error_message);
    return run;
}

// The part shared by the standard and the generic run once the input and the job manifest are in
// place: start ORCA, keep its streams and side files, export Molden when asked, inspect and judge.
AdapterRun run_engine(const QmRequest& request, const std::string& executable, const fs::path& input_path,
                      const std::string& stem, bool export_molden, std::vector<QmArtifact> artifacts,
                      std::optional<std::uint64_t> n_atoms, bool write_charges) {
    const std::string& work_dir = request.runtime.work_dir;
    const std::string input_name = input_path.filename().string();
    // The recorded command is a UTF-8 copy meant for the result. The process itself is started
    // with the original strings, so a path with other bytes still reaches the system unchanged.
    std::vector<std::string> command{lossy_utf8(executable), lossy_utf8(input_name)};
    auto started = run_program(executable, {input_name}, work_dir);
    // A string here means the process could not be run at all; a run that ended with a bad exit
    // status arrives as a ProcessResult and is judged further down, after its output has been
    // kept.
    if (auto* error = std::get_if<std::string>(&started)) {
        AdapterRun run = failed(std::move(artifacts), command, "failed to execute ORCA: " + *error, "E_ORCA_PROCESS",
                                "failed to execute ORCA: " + *error);
        run.n_atoms = n_atoms;
        return run;
    }
    const auto& process = std::get<engines::ProcessResult>(started);
    const fs::path out_path = fs::path(work_dir) / (stem + ".out");
    const fs::path err_path = fs::path(work_dir) / (stem + ".err");
    write_quietly(out_path, process.stdout_text);
    write_quietly(err_path, process.stderr_text);
    // The output file is listed even when empty, as long as it exists, whereas the error stream is
    // listed only if ORCA wrote something to it.
    if (path_exists(out_path)) artifacts.push_back(contract::artifact(out_path.string(), "text", "engine_output"));
    if (file_not_empty(err_path)) artifacts.push_back(contract::artifact(err_path.string(), "text", "engine_stderr"));
    collect_orca_sidecars(work_dir, stem, artifacts);

    // The export comes before the exit status is looked at. If ORCA failed and left no .gbw file,
    // the converter step yields an empty optional, nothing is added, and the run goes on to report
    // ORCA's own error. A string from the converter step ends the run here, so the output is then
    // not inspected.
    if (export_molden) {
        auto exported = run_orca_2mkl(request.engine.settings, executable, work_dir, stem);
        if (auto* error = std::get_if<std::string>(&exported)) {
            AdapterRun run = failed(std::move(artifacts), command, *error, "E_ORCA_2MKL_MISSING", "orca_2mkl failed or was not found");
            run.n_atoms = n_atoms;
            return run;
        }
        if (const auto& path = std::get<std::optional<std::string>>(exported))
            artifacts.push_back(contract::artifact(*path, "molden", "molden_input"));
    }

    AdapterRun run;
    run.command = std::move(command);
    run.n_atoms = n_atoms;
    bool converged = false;
    std::optional<std::string> charges_missing;
    // Inspection reads the file written above rather than the captured text. If it cannot be
    // inspected, converged stays false, and a run with exit status 0 then ends as
    // E_ORCA_NONCONVERGENCE, without an inspection entry or an energy.
    auto inspected = parsers::inspect_output(out_path.string(), "orca");
    if (auto* inspection = std::get_if<parsers::OutputInspection>(&inspected)) {
        run.properties["inspection"] = parsers::to_json(*inspection);
        run.energy_hartree = inspection->final_energy_hartree;
        // Both conditions are needed: no fatal error in the output, and a convergence status found
        // by the parser. An output that merely lacks errors does not count as converged.
        converged = inspection->fatal_errors.empty() && inspection->convergence_status.has_value();
        run.converged = converged;
        if (write_charges) {
            if (auto manifest = write_charge_manifest(request, work_dir, stem, inspection->charge_analysis))
                artifacts.push_back(std::move(*manifest));
            else if (const auto model = orca_charge_model(request); model.index() == 0)
                charges_missing = "ORCA output holds no " + std::get<0>(model) + " charges";
        }
    }
    // At most one error is reported, the most basic first: exit status, then convergence, then
    // missing charges. An ORCA run that exits with 1 and did not converge is thus E_ORCA_PROCESS.
    // Only the "errors" member is taken from error_properties, because assigning the whole object
    // would wipe the inspection stored above.
    if (process.exit_status != 0) {
        run.properties["errors"] = error_properties("E_ORCA_PROCESS", "ORCA process returned a non-zero exit status")["errors"];
    } else if (!converged) {
        run.properties["errors"] =
            error_properties("E_ORCA_NONCONVERGENCE", "ORCA completed but convergence was not detected")["errors"];
    } else if (charges_missing) {
        // The charges the task asked for, not another model's in their place.
        run.properties["errors"] = error_properties("E_ORCA_CHARGES_MISSING", *charges_missing)["errors"];
    }
    // Success is read off the presence of an "errors" entry, so a further check added above only
    // has to set that entry for status and exit code to follow.
    const bool ok = !run.properties.contains("errors");
    run.status = ok ? "ok" : "error";
    run.exit_code = ok ? 0 : 4;
    run.artifacts = std::move(artifacts);
    return run;
}

// An integer setting that fits the signed 64-bit range (a whole number such as 2.0 counts).
std::optional<std::int64_t> signed_integer(const nlohmann::json& value) { return vorn_common::json_integer(value); }

// Turns a label into a file name stem, byte by byte: "frag A+1" becomes "frag_A_1". A character
// stored as two UTF-8 bytes gives two underscores. Different labels can end up the same, as "a b"
// and "a+b" both do, so the result is no unique key.
std::string sanitised(const std::string& label) {
    std::string out;
    for (const char c : label) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += keep ? c : '_';
    }
    return out;
}

// A failed sub-run ends a derived task: everything gathered so far, and the sub-run's code.
AdapterRun derived_error(const std::string& property, const AdapterRun& sub, std::vector<QmArtifact> artifacts,
                         std::vector<std::string> warnings) {
    warnings.push_back(property + " sub-job failed");
    AdapterRun run;
    run.status = "error";
    run.exit_code = sub.exit_code;
    run.command = sub.command;
    run.properties = sub.properties;
    run.energy_hartree = sub.energy_hartree;
    run.converged = sub.converged;
    run.n_atoms = sub.n_atoms;
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    return run;
}

// The keywords that the object at `member` of the settings (or, given `index`, its element) adds to
// its own single point, or the refusal naming the field.
std::variant<std::vector<std::string>, std::string> own_keywords(const QmRequest& request, const std::string& member,
                                                                 const nlohmann::json* value,
                                                                 std::optional<std::size_t> index = std::nullopt) {
    // A task kind and member with no leg defined add no keywords, and the value is then not looked
    // at.
    const SettingsLeg* leg = settings_leg("orca", request.task.kind, member);
    if (!leg) return std::vector<std::string>{};
    // The field name is only for the refusal message. The index counts from 0 as in the JSON, so
    // the first fragment is "engine.settings.fragments[0]", although its default label is
    // "fragment_1".
    std::string field = "engine.settings." + member;
    if (index) field += "[" + std::to_string(*index) + "]";
    auto keywords = leg_keywords(*leg, value, field);
    if (auto* fault = std::get_if<SettingsFault>(&keywords)) return std::move(fault->message);
    return std::move(std::get<std::vector<std::string>>(keywords));
}

// Must be called before the sub-run's status is checked; otherwise a failing leg's input, output
// and warnings would be absent from the derived result.
void gather(const AdapterRun& sub, std::vector<QmArtifact>& artifacts, std::vector<std::string>& warnings) {
    artifacts.insert(artifacts.end(), sub.artifacts.begin(), sub.artifacts.end());
    warnings.insert(warnings.end(), sub.warnings.begin(), sub.warnings.end());
}

// Computes E_second - E_first from two single points. The first leg is the reference and falls
// back to the request's molecule when its setting is absent; the second must be given. Both
// molecules and both keyword lists are read before any ORCA process starts, so a mistake in the
// second leg does not cost a finished first calculation.
AdapterRun run_pair_difference(const QmRequest& request, const std::string& property, const std::string& first,
                               const std::string& second) {
    const auto& settings = request.engine.settings;
    contract::QmMoleculeSpec first_molecule = request.molecule;
    const auto* first_value = setting(settings, first.c_str());
    if (first_value) {
        auto read = molecule_from_settings(*first_value, request.molecule);
        if (auto* error = std::get_if<std::string>(&read)) return AdapterRun::error(*error, 2);
        first_molecule = std::get<contract::QmMoleculeSpec>(read);
    }
    const auto* second_value = setting(settings, second.c_str());
    if (!second_value) return AdapterRun::error(request.task.kind + " requires engine.settings." + second, 2);
    auto second_read = molecule_from_settings(*second_value, request.molecule);
    if (auto* error = std::get_if<std::string>(&second_read)) return AdapterRun::error(*error, 2);

    // Each leg adds its own keywords to its input, after the request's.
    auto first_keywords = own_keywords(request, first, first_value);
    if (auto* error = std::get_if<std::string>(&first_keywords)) return AdapterRun::error(*error, 2);
    auto second_keywords = own_keywords(request, second, second_value);
    if (auto* error = std::get_if<std::string>(&second_keywords)) return AdapterRun::error(*error, 2);
    const auto& first_extra = std::get<std::vector<std::string>>(first_keywords);
    // Each leg works on its own copy of the request. Both start from the shared settings, so
    // keywords of one leg cannot leak into the other.
    QmRequest first_request = request, second_request = request;
    first_request.engine.settings = with_keywords(settings, first_extra);
    second_request.engine.settings = with_keywords(settings, std::get<std::vector<std::string>>(second_keywords));

    // A solvation energy's legs differ in the solvent: the solution leg runs the implicit solvent
    // the settings ask for, the gas leg the same input without it.
    if (request.task.kind == "solvation_energy") {
        if (auto fault = solvation_legs_fault(settings, first_extra, std::get<std::vector<std::string>>(second_keywords)))
            return AdapterRun::error(fault->second, 2);
        // Replaces the gas settings built above. The solvent is removed first and the leg's
        // keywords are added afterwards, so these survive the removal. The solution leg keeps its
        // settings as they are.
        first_request.engine.settings = with_keywords(without_solvent(settings), first_extra);
    }

    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    const AdapterRun a = run_named_single_point(first_request, first, first_molecule);
    gather(a, artifacts, warnings);
    // The second leg is not started once the first has failed, as no difference could be formed.
    if (a.status != "ok") return derived_error(property, a, std::move(artifacts), std::move(warnings));
    const AdapterRun b = run_named_single_point(second_request, second, std::get<contract::QmMoleculeSpec>(second_read));
    gather(b, artifacts, warnings);
    if (b.status != "ok") return derived_error(property, b, std::move(artifacts), std::move(warnings));
    if (!a.energy_hartree) return AdapterRun::error(property + " " + first + " energy was not parsed", 4);
    if (!b.energy_hartree) return AdapterRun::error(property + " " + second + " energy was not parsed", 4);

    // Target minus reference: with -76.40 hartree for the gas leg and -76.41 for the solution leg,
    // delta is -0.01 hartree, about -6.275 kcal/mol. A negative value means the second state is
    // lower in energy. Swapping the names in the call from run would flip the sign.
    const double delta = *b.energy_hartree - *a.energy_hartree;
    AdapterRun run;
    run.properties[property] = {{"delta_hartree", finite_or_null(delta)},
                                {"delta_kcal_mol", finite_or_null(kKcalPerHartree * delta)},
                                {"formula", "E_" + second + " - E_" + first},
                                {"reference", first},
                                {"reference_energy_hartree", finite_or_null(*a.energy_hartree)},
                                {"target", second},
                                {"target_energy_hartree", finite_or_null(*b.energy_hartree)}};
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    // For derived tasks this field holds the difference, not a total energy; the two totals are in
    // the properties. The atom count is that of the reference leg.
    run.energy_hartree = delta;
    run.n_atoms = a.n_atoms;
    run.converged = true;
    return run;
}

// Runs the complex first, then the fragments in the order given, and subtracts the fragment sum.
// The first sub-run that does not end "ok" stops the task, and the remaining fragments are not
// started.
AdapterRun run_binding_energy(const QmRequest& request) {
    const std::string property = "binding_energy";
    const auto& settings = request.engine.settings;
    const auto* fragments = setting(settings, "fragments");
    if (!fragments || !fragments->is_array() || fragments->empty())
        return AdapterRun::error(property + " requires engine.settings.fragments as a non-empty array", 2);

    // The complex is the request's molecule unless the settings describe it; every object's keys
    // are judged before the first single point.
    contract::QmMoleculeSpec complex_molecule = request.molecule;
    const auto* complex_value = setting(settings, "complex");
    if (complex_value) {
        auto read = molecule_from_settings(*complex_value, request.molecule);
        if (auto* error = std::get_if<std::string>(&read)) return AdapterRun::error(*error, 2);
        complex_molecule = std::get<contract::QmMoleculeSpec>(read);
    }
    auto complex_keywords = own_keywords(request, "complex", complex_value);
    if (auto* error = std::get_if<std::string>(&complex_keywords)) return AdapterRun::error(*error, 2);
    // Runs parallel to the fragments array: entry i holds the keywords of fragment i, with an
    // empty list for a fragment that adds none. The loop below relies on the two having the same
    // length.
    std::vector<std::vector<std::string>> fragment_keywords;
    for (std::size_t i = 0; i < fragments->size(); ++i) {
        auto keywords = own_keywords(request, "fragments", &(*fragments)[i], i);
        if (auto* error = std::get_if<std::string>(&keywords)) return AdapterRun::error(*error, 2);
        fragment_keywords.push_back(std::move(std::get<std::vector<std::string>>(keywords)));
    }

    std::vector<QmArtifact> artifacts;
    std::vector<std::string> warnings;
    QmRequest complex_request = request;
    complex_request.engine.settings = with_keywords(settings, std::get<std::vector<std::string>>(complex_keywords));
    const AdapterRun complex = run_named_single_point(complex_request, "complex", complex_molecule);
    gather(complex, artifacts, warnings);
    if (complex.status != "ok") return derived_error(property, complex, std::move(artifacts), std::move(warnings));
    if (!complex.energy_hartree) return AdapterRun::error(property + " complex energy was not parsed", 4);

    nlohmann::json energies = nlohmann::json::array();
    double sum = 0.0;
    for (std::size_t i = 0; i < fragments->size(); ++i) {
        const auto& fragment = (*fragments)[i];
        // Default labels count from 1. A "label" is used only if it is a string. The label names
        // the fragment's subdirectory as well as its entry in the result, so fragments need
        // distinct ones to keep their files apart.
        std::string label = "fragment_" + std::to_string(i + 1);
        if (fragment.is_object() && fragment.contains("label") && fragment["label"].is_string())
            label = fragment["label"].get<std::string>();
        // Whatever the fragment leaves out, such as charge or multiplicity, is taken from the
        // request's molecule and not from the "complex" object.
        auto molecule = molecule_from_settings(fragment, request.molecule);
        if (auto* error = std::get_if<std::string>(&molecule)) return AdapterRun::error(*error, 2);
        QmRequest fragment_request = request;
        fragment_request.engine.settings = with_keywords(settings, fragment_keywords[i]);
        const AdapterRun sub = run_named_single_point(fragment_request, label, std::get<contract::QmMoleculeSpec>(molecule));
        gather(sub, artifacts, warnings);
        if (sub.status != "ok") return derived_error(property, sub, std::move(artifacts), std::move(warnings));
        if (!sub.energy_hartree) return AdapterRun::error(property + " fragment '" + label + "' energy was not parsed", 4);
        energies.push_back({{"energy_hartree", finite_or_null(*sub.energy_hartree)}, {"label", label}});
        if (std::isfinite(*sub.energy_hartree)) sum += *sub.energy_hartree;
    }
    // A complex at -152.81 hartree with two fragments at -76.40 each gives -152.81 + 152.80 =
    // -0.01 hartree, about -6.275 kcal/mol. Negative means the complex is bound relative to its
    // separate fragments.
    const double delta = *complex.energy_hartree - sum;
    AdapterRun run;
    run.properties[property] = {{"complex_energy_hartree", finite_or_null(*complex.energy_hartree)},
                                {"delta_hartree", finite_or_null(delta)},
                                {"delta_kcal_mol", finite_or_null(kKcalPerHartree * delta)},
                                {"formula", "E_complex - sum(E_fragments)"},
                                {"fragment_energies", std::move(energies)}};
    run.artifacts = std::move(artifacts);
    run.warnings = std::move(warnings);
    run.energy_hartree = delta;
    run.n_atoms = complex.n_atoms;
    run.converged = true;
    return run;
}

}  // namespace

// The first source that yields a value wins, from the request's own fields through the environment
// to the search for "orca". A path from the request or the environment is returned without a check
// that it exists, and a later source is not tried in its place.
std::optional<std::string> resolve_orca_executable(const QmRequest& request) {
    if (request.engine.executable) return request.engine.executable;
    if (auto dir = setting_text(request.engine.settings, "orca_directory")) return joined(*dir, "orca");
    if (auto v = engines::env_text("VORN_QM_ORCA")) return v;
    if (auto v = engines::env_text("ORCA_BINARY")) return v;
    return engines::find_executable("orca");
}

// Has three outcomes. A string is an error message; an empty optional means there was no .gbw file
// to convert, which is no error; a filled optional is the path of the Molden file. Callers must
// therefore test for the string first and then for the empty optional.
std::variant<std::optional<std::string>, std::string> run_orca_2mkl(const JsonMap& settings, const std::string& orca_executable,
                                                                    const std::string& work_dir, const std::string& basename) {
    std::string converter;
    if (auto path = setting_text(settings, "orca_2mkl_executable")) converter = *path;
    else if (auto v = engines::env_text("VORN_QM_ORCA_2MKL")) converter = *v;
    else if (auto dir = setting_text(settings, "orca_directory")) converter = joined(*dir, "orca_2mkl");
    else {
        // Last resort is the directory of the ORCA program: "bin/orca" leads to "bin/orca_2mkl". A
        // bare name such as "orca" has no parent directory, so there is nothing to derive the
        // converter from.
        const fs::path parent = fs::path(orca_executable).parent_path();
        if (parent.empty()) return std::string("failed to resolve ORCA executable parent directory");
        converter = joined(parent, "orca_2mkl");
    }
    // The converter is checked before the .gbw file, so asking for an export without a converter
    // is an error even when ORCA left nothing to convert.
    if (!regular_file(converter))
        return "orca_2mkl not found; set engine.settings.orca_2mkl_executable, VORN_QM_ORCA_2MKL, engine.settings.orca_directory, "
               "or install it beside ORCA: " +
               converter;
    if (!path_exists(fs::path(work_dir) / (basename + ".gbw"))) return std::optional<std::string>{};
    // The converter gets the stem without ".gbw" and runs inside the work directory, where it
    // finds that file and leaves "<stem>.molden.input".
    auto started = run_program(converter, {basename, "-molden"}, work_dir);
    if (auto* error = std::get_if<std::string>(&started)) return "failed to execute orca_2mkl: " + *error;
    const auto& process = std::get<engines::ProcessResult>(started);
    if (process.exit_status != 0) return "orca_2mkl failed: " + lossy_utf8(process.stderr_text);
    const fs::path molden = fs::path(work_dir) / (basename + ".molden.input");
    // Exit status 0 alone is not taken as success; the file has to be there, since its path is
    // what the caller will list as an artifact.
    if (!path_exists(molden)) return std::string("orca_2mkl completed but Molden output was not produced");
    // The explicit optional matters: a plain std::string would select the variant's other
    // alternative and be read as an error message.
    return std::optional<std::string>(lossy_utf8(molden.string()));
}

// Adds those side files that exist and passes over the others silently, because which ones appear
// depends on the kind of calculation. The basename must be the stem of the input file, as ORCA
// names its files after it.
void collect_orca_sidecars(const std::string& work_dir, const std::string& basename, std::vector<QmArtifact>& artifacts) {
    for (const auto& side : kSideFiles) {
        const fs::path path = fs::path(work_dir) / (basename + side.suffix);
        if (path_exists(path)) artifacts.push_back(contract::artifact(path.string(), side.format, side.kind));
    }
}

// Writes the charges of the model the request asks for, and of no other. The result is empty if
// the model is refused, the output has no analysis for it, or the file could not be written. If
// the output holds several analyses of that model, the first in the list is used.
std::optional<QmArtifact> write_charge_manifest(const QmRequest& request, const std::string& work_dir, const std::string& basename,
                                                const std::vector<parsers::ParsedChargeAnalysis>& analyses) {
    const auto model = orca_charge_model(request);
    if (model.index() != 0) return std::nullopt;
    const parsers::ParsedChargeAnalysis* chosen = nullptr;
    for (const auto& analysis : analyses) {
        if (analysis.model == std::get<0>(model)) {
            chosen = &analysis;
            break;
        }
    }
    if (!chosen) return std::nullopt;
    contract::ChargeManifest manifest;
    manifest.model = chosen->model;
    manifest.charge_unit = "elementary_charge";
    double sum = 0.0;
    for (const double q : chosen->atom_charges_e) sum += q;
    // A total printed in the output takes precedence. Otherwise the atom charges are added up:
    // -0.8, 0.4 and 0.4 give a total of 0, up to rounding.
    manifest.total_charge_e = chosen->total_charge_e.value_or(sum);
    manifest.atom_charges_e = chosen->atom_charges_e;
    manifest.provenance = {{"source", joined(work_dir, basename + ".out")}, {"tool", "ORCA"}};
    const fs::path path = fs::path(work_dir) / "charge_manifest.json";
    try {
        write_text_file(path.string(), charge_manifest_text(manifest));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return contract::artifact(path.string(), "json", "charge_manifest");
}

// Checks the work directory, the molecule and the charge model before writing anything, and ends
// with exit code 2 if one fails. Then it writes the input and the job manifest, and only after
// that insists on an executable. Without ORCA installed, the caller thus still gets a rendered
// input to inspect or run elsewhere.
AdapterRun run_standard(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create ORCA work dir: " + *e, 2);
    auto built = QmMolecule::from_spec(request.molecule);
    if (auto* error = std::get_if<std::string>(&built)) return AdapterRun::error(*error, 2);
    const QmMolecule& molecule = std::get<QmMolecule>(built);
    const std::uint64_t n_atoms = molecule.atoms.size();
    if (request.task.kind == "charges") {
        // Index 1 holds the refusal text. Stopping here saves a full ORCA run whose charges could
        // not be delivered afterwards.
        if (const auto model = orca_charge_model(request); model.index() == 1) return AdapterRun::error(std::get<1>(model), 2);
    }

    const std::string basename = setting_text(settings, "basename").value_or("job");
    const fs::path input_path = fs::path(work_dir) / (basename + ".inp");
    try {
        write_text_file(input_path.string(), render_input(request, molecule));
    } catch (const std::exception& e) {
        return AdapterRun::error(std::string("failed to write ORCA input: ") + e.what(), 2);
    }
    std::vector<QmArtifact> artifacts{contract::artifact(input_path.string(), "text", "engine_input")};
    write_job_manifest(request, work_dir,
                       {{"molecule", molecule.provenance()},
                        {"orca_executable", executable_json(resolve_orca_executable(request))},
                        {"schema_version", kAgentSchema},
                        {"tool", "vorn-qm"}},
                       artifacts);
    const auto executable = resolve_orca_executable(request);
    if (!executable) {
        AdapterRun run = failed(std::move(artifacts), std::nullopt, kMissingExecutable, "E_ORCA_EXECUTABLE_MISSING", kMissingExecutable);
        run.n_atoms = n_atoms;
        return run;
    }
    // The export task always asks for Molden; other tasks do so through the setting. Derived tasks
    // copy the settings into their single points, so there the export runs once per leg.
    const bool export_molden = request.task.kind == "orca_molden_export" || setting_true(settings, "export_molden");
    return run_engine(request, *executable, input_path, basename, export_molden, std::move(artifacts), n_atoms,
                      request.task.kind == "charges");
}

// Runs an input supplied by the caller. No molecule is built from the request, so the atom count
// stays unset, and the charge manifest is switched off in the call to run_engine.
AdapterRun run_generic(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    const std::string& work_dir = request.runtime.work_dir;
    if (auto e = create_work_dir(work_dir)) return AdapterRun::error("failed to create ORCA work dir: " + *e, 2);
    const std::string basename = setting_text(settings, "basename").value_or("job");
    std::optional<std::string> input_name;
    // Only the last path component is kept, so "inputs/opt.inp" is placed as "opt.inp" directly in
    // the work directory, where ORCA is started with the bare file name.
    if (auto n = setting_text(settings, "input_name")) input_name = last_component(*n);
    if (!input_name) input_name = basename + ".inp";
    const fs::path input_path = fs::path(work_dir) / *input_name;
    if (auto failure = place_generic_input(settings, input_path, "ORCA")) return std::move(*failure);
    // The stem follows the input's actual name and not the "basename" setting: "opt.inp" gives
    // "opt", so the output is "opt.out" and the side files are looked up as "opt.gbw" and so on.
    // The basename serves only if no stem can be taken from the name.
    const std::string stem = lossy_utf8(stem_of(*input_name).value_or(basename));

    std::vector<QmArtifact> artifacts{contract::artifact(input_path.string(), "text", "engine_input")};
    write_job_manifest(request, work_dir,
                       {{"input_mode", "generic_engine_input"},
                        {"orca_executable", executable_json(resolve_orca_executable(request))},
                        {"schema_version", kAgentSchema},
                        {"tool", "vorn-qm"}},
                       artifacts);
    const auto executable = resolve_orca_executable(request);
    if (!executable) return failed(std::move(artifacts), std::nullopt, kMissingExecutable, "E_ORCA_EXECUTABLE_MISSING", kMissingExecutable);
    return run_engine(request, *executable, input_path, stem, setting_true(settings, "export_molden"), std::move(artifacts),
                      std::nullopt, false);
}

// Reads one leg's molecule, which always comes from a file, so "path" is required and not
// inherited. Format, units, charge and multiplicity default to those of base, and a value of the
// wrong type counts as absent. With base charge 0 and multiplicity 1, an object giving a path and
// charge 1 yields charge 1 and multiplicity 1.
std::variant<contract::QmMoleculeSpec, std::string> molecule_from_settings(const nlohmann::json& value,
                                                                           const contract::QmMoleculeSpec& base) {
    if (!value.is_object() || !value.contains("path") || !value["path"].is_string())
        return std::string("derived ORCA molecule settings require path");
    contract::QmMoleculeSpec molecule;
    molecule.source.kind = "file";
    molecule.source.path = value["path"].get<std::string>();
    molecule.source.format = base.source.format;
    if (value.contains("format") && value["format"].is_string()) molecule.source.format = value["format"].get<std::string>();
    molecule.units = base.units;
    if (value.contains("units") && value["units"].is_string()) molecule.units = value["units"].get<std::string>();
    molecule.charge = base.charge;
    if (value.contains("charge"))
        if (auto c = signed_integer(value["charge"])) molecule.charge = static_cast<std::int32_t>(*c);
    molecule.multiplicity = base.multiplicity;
    if (value.contains("multiplicity"))
        if (auto m = vorn_common::json_unsigned(value["multiplicity"])) molecule.multiplicity = static_cast<std::uint32_t>(*m);
    return molecule;
}

// Each sub-run gets its own directory below the request's, named after the label, so that legs do
// not overwrite each other's input and output. Changing the kind to "single_point" makes the copy
// an ordinary standard run, whatever derived task it came from.
AdapterRun run_named_single_point(const QmRequest& request, const std::string& label, const contract::QmMoleculeSpec& molecule) {
    QmRequest derived = request;
    derived.task.kind = "single_point";
    derived.molecule = molecule;
    derived.runtime.work_dir = joined(request.runtime.work_dir, label);
    // Overrides any basename from the request, so the files of a leg labelled "gas" are "gas.inp",
    // "gas.out" and so on.
    derived.engine.settings["basename"] = sanitised(label);
    return run_standard(derived);
}

// Kinds not named here fall through to the standard run, where the kind still steers the charge
// manifest and the Molden export. For the two pair tasks the argument order fixes the sign: the
// reference comes first, the target second.
AdapterRun run(const QmRequest& request) {
    const std::string& kind = request.task.kind;
    if (kind == "generic_run") return run_generic(request);
    if (kind == "binding_energy") return run_binding_energy(request);
    if (kind == "proton_affinity") return run_pair_difference(request, "proton_affinity", "deprotonated", "protonated");
    if (kind == "solvation_energy") return run_pair_difference(request, "solvation_energy", "gas", "solution");
    return run_standard(request);
}

}  // namespace vorn_qm::adapters::orca
