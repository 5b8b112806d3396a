#pragma once
// What the engine adapters write for their engines: the ORCA input of a request, and the Multiwfn
// menu-script recipes with the helpers that the Multiwfn run and its manifest writers share.

#include "vorn_qm/contract.hpp"
#include "vorn_qm/engines.hpp"
#include "vorn_qm/inspection.hpp"
#include "vorn_qm/molecule.hpp"
#include "vorn_qm/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_qm::adapters {

namespace orca {

// The complete ORCA input: keyword lines, output/maxcore/pal/moinp settings, the blocks of
// `engine.settings.blocks` in key order, then the geometry block.
std::string render_input(const contract::QmRequest& request, const QmMolecule& molecule);

// The charge model of a "charges" task as ORCA names its table ("hirshfeld", "mulliken",
// "loewdin", "chelpg"; "lowdin" is ORCA's "loewdin"), or the refusal naming what ORCA does not
// offer. The default is "hirshfeld".
std::variant<std::string, std::string> orca_charge_model(const contract::QmRequest& request);

// The settings asks ORCA for an implicit solvent: a CPCM, SMD or COSMO keyword among
// "keywords", or a "cpcm" entry of "blocks".
bool asks_for_solvent(const JsonMap& settings);
// The same settings without any implicit solvent: the gas-phase leg of a solvation energy.
JsonMap without_solvent(JsonMap settings);
// The settings with `extra` after their own keywords.
JsonMap with_keywords(JsonMap settings, const std::vector<std::string>& extra);
// Why the legs of a solvation energy do not differ in the solvent, given the request's settings
// and each leg's own keywords: the solution leg asks for no implicit solvent, or the gas leg's
// keywords ask for one (`field` and message), or nothing.
std::optional<std::pair<std::string, std::string>> solvation_legs_fault(const JsonMap& settings, const std::vector<std::string>& gas,
                                                                        const std::vector<std::string>& solution);

}  // namespace orca

namespace multiwfn {

// A menu script to type into Multiwfn, with the files it must leave behind.
struct MultiwfnRecipe {
    std::string name;
    std::string script;
    std::vector<std::string> expected_outputs;  // relative to Multiwfn's working directory
    std::optional<std::string> charge_model;
};

// The recipe of a request for the wavefunction file `input_path`: a user script from the settings
// first, else the built-in recipe of the task kind; the error is a message for the caller.
std::variant<MultiwfnRecipe, std::string> recipe_for_request(const contract::QmRequest& request, const std::string& input_path);

MultiwfnRecipe cube_recipe(const std::string& cube_name, const std::vector<std::string>& menu_prefix, const std::string& grid,
                           const std::string& output_file);
std::variant<MultiwfnRecipe, std::string> orbital_cube_recipe(const JsonMap& settings);
// The standard two-stage RESP fit.
MultiwfnRecipe resp_recipe(const std::string& input_path);

// The text with a final line feed, then the lines "0" and "q".
std::string exit_script(const std::string& text);
// The text with a final line feed (an empty text becomes one line feed).
std::string ensure_trailing_newline(const std::string& text);
// "1" low, "3" high, "4" ultra, otherwise "2".
std::string grid_quality(const JsonMap& settings);
// The name of the charge table Multiwfn writes for `input_path` ("job.molden.input" -> "job.chg").
std::string charge_output_name(const std::string& input_path);
// {"multiwfn_recipe": {"charge_model", "expected_outputs", "name"}}.
nlohmann::json recipe_properties(const MultiwfnRecipe& recipe);
// Grid points of a Gaussian cube file: the product of the absolute axis counts; absent when the
// file cannot be read or its header is malformed.
std::optional<std::uint64_t> cube_point_count(const std::string& path);

// Manifests of what a recipe left in `work_dir`. Each writes its file ("cube_manifest.json",
// "esp_manifest.json", "charge_manifest.json") and returns its artifact, or nothing when there is
// nothing to describe or the file cannot be written.
std::optional<contract::QmArtifact> write_cube_manifest(const std::string& work_dir, const MultiwfnRecipe& recipe);
// Only for the electrostatic-potential recipe "cube_ESP".
std::optional<contract::QmArtifact> write_esp_manifest(const std::string& work_dir, const MultiwfnRecipe& recipe);
// The last column of every line of a ".chg" table that reads as a number; nothing when the file
// cannot be read or holds no charge.
std::optional<std::vector<double>> parse_chg_charges(const std::string& path);
// The charges of the recipe's first ".chg" output, with its labels and the request's projection.
std::optional<contract::QmArtifact> write_charge_manifest(const JsonMap& settings, const std::string& work_dir,
                                                          const MultiwfnRecipe& recipe);

}  // namespace multiwfn

// The projection of `engine.settings.charge_projection` applied to freshly computed charges: sources
// redistributed onto their targets over the whole molecule and within each deployable set. Nothing
// when the settings hold no projection, the "error" policy finds a retained source, or a rule
// names a target beyond the charges.
std::optional<contract::ChargeProjectionManifest> charge_projection_from_request(const JsonMap& settings, std::vector<double> charges);

// ---- the engine adapters: each returns one outcome and never throws ------------------------------

namespace orca {

// By task kind: "generic_run", the energy differences "binding_energy", "proton_affinity" and
// "solvation_energy", else the standard run.
contract::AdapterRun run(const contract::QmRequest& request);
// One calculation on the input rendered from the request.
contract::AdapterRun run_standard(const contract::QmRequest& request);
// One calculation on an input the caller supplies whole ("input_text" or "input_file").
contract::AdapterRun run_generic(const contract::QmRequest& request);
// engine.executable, settings "orca_directory", VORN_QM_ORCA, ORCA_BINARY, then PATH.
std::optional<std::string> resolve_orca_executable(const contract::QmRequest& request);
// The Molden file orca_2mkl made from "{basename}.gbw" (none when there is no .gbw), or the error.
std::variant<std::optional<std::string>, std::string> run_orca_2mkl(const JsonMap& settings, const std::string& orca_executable,
                                                                    const std::string& work_dir, const std::string& basename);
// The files ORCA leaves beside its input, in a fixed order.
void collect_orca_sidecars(const std::string& work_dir, const std::string& basename, std::vector<contract::QmArtifact>& artifacts);
// "charge_manifest.json" from the first analysis of the task's charge model (default Hirshfeld);
// nothing when the output holds none of that model (no other model stands in for it) or the file
// cannot be written.
std::optional<contract::QmArtifact> write_charge_manifest(const contract::QmRequest& request, const std::string& work_dir,
                                                          const std::string& basename,
                                                          const std::vector<parsers::ParsedChargeAnalysis>& analyses);
// A derived molecule block {"path", "format", "units", "charge", "multiplicity"} over the request's.
std::variant<contract::QmMoleculeSpec, std::string> molecule_from_settings(const nlohmann::json& value,
                                                                           const contract::QmMoleculeSpec& base);
// A standard single point of `molecule` in the subdirectory `label` of the work directory.
contract::AdapterRun run_named_single_point(const contract::QmRequest& request, const std::string& label,
                                            const contract::QmMoleculeSpec& molecule);

}  // namespace orca

namespace psi4 {

// Only the task kind "generic_run": Psi4 on the caller's input.
contract::AdapterRun run(const contract::QmRequest& request);
contract::AdapterRun run_generic(const contract::QmRequest& request);
// engine.executable, VORN_QM_PSI4, PSI4_BINARY, then PATH.
std::optional<std::string> resolve_psi4_executable(const contract::QmRequest& request);
// The charge model task.charge_model asks of a Psi4 run ("lowdin" read as "loewdin"), lower case;
// none when no model is asked.
std::optional<std::string> psi4_charge_model(const contract::QmRequest& request);

}  // namespace psi4

namespace multiwfn {

// One recipe on a wavefunction file; a RESP fit with the charge model "resp2" fits the gas and the
// solvent wavefunction and mixes the two charge sets.
contract::AdapterRun run(const contract::QmRequest& request);
// engine.executable, VORN_QM_MULTIWFN, MULTIWFN_PATH (a directory stands for its "Multiwfn"),
// then "Multiwfn", "Multiwfn_noGUI" and "multiwfn" on PATH.
std::optional<std::string> resolve_multiwfn_executable(const contract::QmRequest& request);
// What Multiwfn gets on top of the inherited environment: LD_LIBRARY_PATH, Multiwfnpath and
// OMP_STACKSIZE, in that order.
std::vector<std::pair<std::string, std::string>> multiwfn_runtime_env(const JsonMap& settings, const std::string& executable);
// Multiwfn on `input_path` in `work_dir` with the script on its standard input; the system's
// error text when it cannot be started.
std::variant<engines::ProcessResult, std::string> run_scripted_command(const std::string& executable, const std::string& input_path,
                                                                       const std::string& work_dir, const std::string& script,
                                                                       const std::vector<std::pair<std::string, std::string>>& env);
// One artifact per expected output that exists, in recipe order.
void collect_outputs(const std::string& dir, const std::vector<std::string>& names, std::vector<contract::QmArtifact>& artifacts);
// Replaces properties["errors"] with the one error.
void merge_error(JsonMap& properties, const std::string& code, const std::string& message);


// ---- RESP2: two RESP fits (gas phase, solvent) mixed row by row ----------------------------------

inline constexpr const char* kResp2Formula = "q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp";

// One atom row of a Multiwfn charge table: element, coordinates (as written), charge in e.
struct ChgRow {
    std::string element;
    double x = 0.0, y = 0.0, z = 0.0;
    double charge = 0.0;
};

// The request takes the two-fit RESP2 path: a RESP task kind with the charge model "resp2" (any case).
bool takes_resp2_path(const contract::QmRequest& request);
// The gas-phase and solvated wavefunction files named in the settings (the first string among the
// accepted keys of each).
std::optional<std::string> resp2_gas_input(const JsonMap& settings);
std::optional<std::string> resp2_solvent_input(const JsonMap& settings);
// Both inputs named and present on disk, or the coded outcome (exit code 2) that ends the run.
std::variant<std::pair<std::string, std::string>, contract::AdapterRun> resp2_inputs(const JsonMap& settings);
// The top-level "delta" when it is a number, else 0.5.
double resp2_delta(const JsonMap& settings);

// Rows of at least five columns whose columns two to five read as numbers; nothing when the file
// cannot be read or has no such row.
std::optional<std::vector<ChgRow>> parse_chg_rows(const std::string& path);
// The rows in Multiwfn's fixed layout, no header; the error text when the write fails.
std::optional<std::string> write_chg_rows(const std::string& path, const std::vector<ChgRow>& rows);
// Row by row: the gas row's label and coordinates, charge (1 - delta) * gas + delta * solvent.
// The tables must have the same length.
std::vector<ChgRow> mix_resp2(const std::vector<ChgRow>& gas, const std::vector<ChgRow>& solvent, double delta);

// {"resp2": {charge_model, component_recipe, delta, formula, gas_input_file, solvent_input_file}}.
nlohmann::json resp2_properties(const JsonMap& settings, std::optional<double> delta);
std::optional<contract::QmArtifact> write_resp2_charge_manifest(const JsonMap& settings, const std::string& work_dir,
                                                                const std::vector<ChgRow>& mixed, double delta,
                                                                const std::string& gas_input, const std::string& solvent_input,
                                                                const std::string& gas_table, const std::string& solvent_table);
// The outcome that ends a RESP2 run whose component `component` did not succeed.
contract::AdapterRun resp2_component_error(const JsonMap& settings, contract::AdapterRun component,
                                           std::vector<contract::QmArtifact> artifacts, std::vector<std::string> warnings);

// What the two component runs (in `work_dir`/gas and `work_dir`/solvent) left, mixed into
// `work_dir`/RESP2.chg with its charge manifest: the run's outcome. `artifacts` and `warnings` are
// those of the two components, in order.
contract::AdapterRun finish_resp2(const JsonMap& settings, const std::string& work_dir, const std::string& executable,
                                  const std::string& gas_input, const std::string& solvent_input,
                                  std::vector<contract::QmArtifact> artifacts, std::vector<std::string> warnings);

}  // namespace multiwfn

namespace workflow {

// The task "resp2_workflow": ORCA gas and solution stages with Molden export, then the Multiwfn
// RESP2 fit, then "workflow_manifest.json".
contract::AdapterRun run(const contract::QmRequest& request);
// `resp2.delta`, else a top-level "delta", else 0.5.
double resp2_delta(const JsonMap& settings);
contract::AdapterRun run_orca_leg(const contract::QmRequest& request, const std::string& stage, const nlohmann::json* stage_settings);
contract::AdapterRun run_multiwfn_fit(const contract::QmRequest& request, const std::string& work_dir, const std::string& gas_molden,
                                      const std::string& solution_molden);
contract::AdapterRun workflow_error(const std::string& stage, contract::AdapterRun failed, std::vector<contract::QmArtifact> artifacts,
                                    std::vector<std::string> warnings);
// The first "molden_input" artifact's path.
std::optional<std::string> find_artifact_path(const std::vector<contract::QmArtifact>& artifacts);
// `dir`/job.molden.input when it exists.
std::optional<std::string> find_file(const std::string& dir);
std::optional<contract::QmArtifact> write_workflow_manifest(const contract::QmRequest& request, const std::string& work_dir,
                                                            const contract::AdapterRun& gas, const contract::AdapterRun& solution,
                                                            const contract::AdapterRun& fit, const std::string& gas_molden,
                                                            const std::string& solution_molden);

}  // namespace workflow

// Plugs the ORCA, Psi4, Multiwfn and workflow adapters into the run dispatch (idempotent).
void register_engine_adapters();

// ---- the objects inside engine.settings that a task runs apart: legs, fragments, stages ---------

// A member of `engine.settings` that a task of an engine reads as one run of its own (the legs of
// an energy difference, the fragments of a binding energy, the stages of a workflow), and the keys
// such an object takes. Any other key is refused, naming the field, before an engine runs.
struct SettingsLeg {
    std::string_view engine;
    std::string_view task;
    std::string_view member;
    bool list;                               // an array of such objects, one run each
    std::string_view noun;                   // what the refusals call one: "leg", "fragment", "stage"
    std::span<const std::string_view> keys;  // in the order the refusals list them
    std::string_view runs;                   // what the run takes from elsewhere, for the refusals
};

// Every such member, by engine and task.
std::span<const SettingsLeg> settings_legs();
// The member `member` of the task, or none when the task runs no such object there.
const SettingsLeg* settings_leg(std::string_view engine, std::string_view task, std::string_view member);
// A refusal of the engine settings: the dotted path of the field at fault and the message.
struct SettingsFault {
    std::string field;
    std::string message;
};

// The keywords the object `value` adds to its own run's input, after the request's: none for an
// absent object or one that is no JSON object; the refusal, naming the field by `field` (its
// dotted path, "engine.settings.fragments[0]"), for a key the leg does not take (at the key's
// path) or keywords that are no array of strings.
std::variant<std::vector<std::string>, SettingsFault> leg_keywords(const SettingsLeg& leg, const nlohmann::json* value,
                                                                  const std::string& field);

// What the run refuses in the settings of the request's legs, fragments and stages before its
// first engine starts: a member the task cannot run without, an ORCA molecule without its path, a
// key the member does not take, keywords that are no array of strings, and a solvation energy
// whose solution leg asks for no implicit solvent or whose gas leg asks for one. Deep validation
// refuses the same, at the same fields.
std::vector<SettingsFault> settings_faults(const contract::QmRequest& request);

}  // namespace vorn_qm::adapters
