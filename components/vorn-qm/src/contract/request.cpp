/*
 * Reads a request's JSON text, judges it and answers with a coded report: 0 with the normalized
 * request, or 2 with the errors. validate_request_json runs the chain: parse_request fills both
 * the request and the number texts, validate_request looks those texts up by JSON pointer, and the
 * result becomes a report. A reading fault ends the chain with a single error, while validation
 * goes on after a fault and gathers the rest. with_validation_depth works one step earlier, on the
 * text itself, so its result can go through the same chain.
 */
#include "vorn_qm/contract.hpp"
#include "vorn_qm/adapters.hpp"
#include "vorn_qm/engines.hpp"
#include "vorn_qm/molecule.hpp"

#include "vorn_common/agent/field_rules.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/record.hpp"
#include "quor_core/ascii_text.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vorn_qm::contract {

using vorn_common::JsonReader;
using vorn_common::RecordReadError;

namespace {

// Names are compared exactly, case included. The E_ENGINE_UNKNOWN message in validate_request
// spells this list out again, so a new engine has to be added in both places.
const std::vector<std::string> kEngineNames = {"psi4", "orca", "gaussian", "xtb", "multiwfn", "workflow"};

// A count or index of the settings, judged on its text as written where that was kept.
struct SettingsIntegers {
    // Held by reference: the texts must outlive this object, and must come from reading the same
    // document as the values passed in.
    const vorn_common::NumberTexts& texts;
    // `pointer` is the value's JSON pointer, with slashes, not the dotted path used in error
    // reports. The callers take an empty result to mean that the value is not a usable index.
    std::optional<std::uint64_t> unsigned_at(const nlohmann::json& v, const std::string& pointer) const {
        return vorn_common::json_unsigned(v, texts.find(pointer));
    }
};

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The faults of `engine.settings.charge_projection`, in the order its checks run.
std::vector<nlohmann::json> charge_projection_faults(const nlohmann::json& projection, const SettingsIntegers& integers) {
    // The same place is spelled in two ways: dotted with brackets for the reader of an error, and
    // as a JSON pointer for finding a number's text. The first rule is redistribution[0] in one
    // and /redistribution/0 in the other.
    const std::string base = "engine.settings.charge_projection";
    const std::string pointer = "/engine/settings/charge_projection";
    std::vector<nlohmann::json> out;
    auto fault = [&](const std::string& path, const std::string& message) {
        out.push_back(error("E_CHARGE_PROJECTION_INVALID", path, message));
    };
    // A value of another type gives this one fault and ends the checks, as it has no members to
    // judge.
    if (!projection.is_object()) {
        fault(base, "charge_projection must be an object");
        return out;
    }
    const auto policy = projection.find("retained_source_policy");
    // Only the exact string "error" turns on the retained-atom check further down. With
    // "preserve", or with no policy given, a source atom may stay in a deployable set.
    const bool policy_is_error = policy != projection.end() && policy->is_string() && *policy == "error";
    if (policy != projection.end() && policy->is_string() && *policy != "preserve" && *policy != "error")
        fault(base + ".retained_source_policy", "retained_source_policy must be preserve or error");

    // Filled while the redistribution rules are walked and read when the deployable sets are
    // compared, so the rules have to be handled first.
    std::vector<std::uint64_t> sources;
    const auto rules = projection.find("redistribution");
    if (rules != projection.end() && rules->is_array()) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            const nlohmann::json& rule = (*rules)[i];
            const std::string at = base + ".redistribution[" + std::to_string(i) + "]";
            // The value is const, and nlohmann's const operator[] must not be used with a key that
            // is absent, so contains() is asked first. A null pointer then stands for "absent" in
            // the tests below.
            const nlohmann::json* source = rule.is_object() && rule.contains("source_atom") ? &rule["source_atom"] : nullptr;
            const nlohmann::json* targets = rule.is_object() && rule.contains("target_atoms") ? &rule["target_atoms"] : nullptr;
            const auto source_index =
                source ? integers.unsigned_at(*source, pointer + "/redistribution/" + std::to_string(i) + "/source_atom")
                       : std::nullopt;
            // The index is kept even when the rule is faulted for its targets, so a conflict with
            // a deployable set is still reported in the same pass.
            if (source_index) sources.push_back(*source_index);
            if (!source_index || !targets || !targets->is_array() || targets->empty())
                fault(at, "redistribution rules require source_atom and non-empty target_atoms");
            const nlohmann::json* weights = rule.is_object() && rule.contains("weights") ? &rule["weights"] : nullptr;
            // Weights are optional, and an empty array passes both tests. The tests are
            // independent: weights [1, "x"] against three targets give a length fault and a
            // numeric fault on the same path.
            if (weights && weights->is_array()) {
                if (targets && targets->is_array() && !weights->empty() && weights->size() != targets->size())
                    fault(at + ".weights", "weights length must match target_atoms length");
                // True, false, null and strings such as "0.5" all count as non-numeric.
                if (std::any_of(weights->begin(), weights->end(), [](const auto& w) { return !w.is_number(); }))
                    fault(at + ".weights", "weights must be numeric");
            }
        }
    }
    const auto sets = projection.find("deployable_sets");
    if (sets != projection.end() && sets->is_array()) {
        for (std::size_t i = 0; i < sets->size(); ++i) {
            const nlohmann::json& set = (*sets)[i];
            const nlohmann::json* name = set.is_object() && set.contains("name") ? &set["name"] : nullptr;
            const nlohmann::json* atoms = set.is_object() && set.contains("atom_indices") ? &set["atom_indices"] : nullptr;
            const std::string at = pointer + "/deployable_sets/" + std::to_string(i) + "/atom_indices/";
            // atoms_ok is also the loop's condition, so the walk stops at the first entry that is
            // not an index. A missing or empty atom_indices never enters the loop, and the set
            // gets one fault however many of its parts are wrong.
            bool atoms_ok = atoms && atoms->is_array() && !atoms->empty();
            for (std::size_t k = 0; atoms_ok && k < atoms->size(); ++k)
                atoms_ok = integers.unsigned_at((*atoms)[k], at + std::to_string(k)).has_value();
            if (!name || !name->is_string() || !atoms_ok)
                fault(base + ".deployable_sets[" + std::to_string(i) + "]",
                      "deployable sets require name and non-empty zero-based atom_indices");
        }
        // A second walk over the sets, so that conflicts are listed after the shape faults of
        // every set. With a rule whose source_atom is 4 and a first set holding [3, 4, 5], the
        // entry 4 gives a fault at deployable_sets[0].atom_indices. Each matching entry gives its
        // own fault, so an index listed twice in a set is reported twice.
        if (policy_is_error) {
            for (std::size_t i = 0; i < sets->size(); ++i) {
                const nlohmann::json& set = (*sets)[i];
                // Sets of this shape were already faulted in the walk above, so they are passed
                // over here without a second report.
                if (!set.is_object() || !set.contains("atom_indices") || !set["atom_indices"].is_array()) continue;
                const auto& atoms = set["atom_indices"];
                for (std::size_t k = 0; k < atoms.size(); ++k) {
                    const auto found = integers.unsigned_at(
                        atoms[k], pointer + "/deployable_sets/" + std::to_string(i) + "/atom_indices/" + std::to_string(k));
                    // An entry that is not an index has already made its set fail above.
                    if (!found) continue;
                    const auto index = *found;
                    if (std::find(sources.begin(), sources.end(), index) == sources.end()) continue;
                    fault(base + ".deployable_sets[" + std::to_string(i) + "].atom_indices",
                          "redistribution source_atom " + std::to_string(index) +
                              " is retained in this deployable set; use retained_source_policy='preserve' or remove it from the set");
                }
            }
        }
    }
    return out;
}

using vorn_common::agent::FieldRule;
using vorn_common::agent::RuledField;

// The request's fields that name files and that are written into an engine's input, with their
// rules. The ORCA legs of a workflow take the keys of `gas` and `solution` as their own settings;
// the molecules of an energy difference (its legs, its complex and fragments) name their files and
// add keywords to their own inputs, and a fragment's label names the folder it runs in.
constexpr RuledField kRuledFields[] = {
    {"/molecule/source/path", FieldRule::Path},
    {"/molecule/source/topology", FieldRule::Path},
    {"/runtime/scratch_dir", FieldRule::Path},
    {"/runtime/work_dir", FieldRule::Path},
    {"/output/out_dir", FieldRule::Path},
    {"/engine/executable", FieldRule::Path},
    {"/engine/settings/basename", FieldRule::FileName},
    {"/engine/settings/input_name", FieldRule::LastComponentName},
    {"/engine/settings/output_name", FieldRule::LastComponentName},
    {"/engine/settings/expected_outputs/*", FieldRule::InnerPath},
    {"/engine/settings/input_file", FieldRule::Path},
    {"/engine/settings/gas_input_file", FieldRule::Path},
    {"/engine/settings/solvent_input_file", FieldRule::Path},
    {"/engine/settings/menu_script_file", FieldRule::Path},
    {"/task/method", FieldRule::InputText},
    {"/task/basis", FieldRule::InputText},
    {"/engine/settings/keywords/*", FieldRule::InputText},
    {"/engine/settings/opt", FieldRule::InputText},
    {"/engine/settings/moinp", FieldRule::InputText},
    {"/engine/settings/gas/method", FieldRule::InputText},
    {"/engine/settings/gas/basis", FieldRule::InputText},
    {"/engine/settings/gas/keywords/*", FieldRule::InputText},
    {"/engine/settings/gas/opt", FieldRule::InputText},
    {"/engine/settings/gas/moinp", FieldRule::InputText},
    {"/engine/settings/solution/method", FieldRule::InputText},
    {"/engine/settings/solution/basis", FieldRule::InputText},
    {"/engine/settings/solution/keywords/*", FieldRule::InputText},
    {"/engine/settings/solution/opt", FieldRule::InputText},
    {"/engine/settings/solution/moinp", FieldRule::InputText},
    {"/engine/settings/gas/path", FieldRule::Path},
    {"/engine/settings/solution/path", FieldRule::Path},
    {"/engine/settings/protonated/path", FieldRule::Path},
    {"/engine/settings/protonated/keywords/*", FieldRule::InputText},
    {"/engine/settings/deprotonated/path", FieldRule::Path},
    {"/engine/settings/deprotonated/keywords/*", FieldRule::InputText},
    {"/engine/settings/complex/path", FieldRule::Path},
    {"/engine/settings/complex/keywords/*", FieldRule::InputText},
    {"/engine/settings/fragments/*/path", FieldRule::Path},
    {"/engine/settings/fragments/*/keywords/*", FieldRule::InputText},
    {"/engine/settings/fragments/*/label", FieldRule::FileName},
    {"/molecule/source/trajectory", FieldRule::Path},
    {"/engine/settings/orca_2mkl_executable", FieldRule::Path},
    {"/engine/settings/gas/orca_2mkl_executable", FieldRule::Path},
    {"/engine/settings/solution/orca_2mkl_executable", FieldRule::Path},
    {"/engine/settings/orca_directory", FieldRule::Path},
    {"/engine/settings/gas/orca_directory", FieldRule::Path},
    {"/engine/settings/solution/orca_directory", FieldRule::Path},
    {"/engine/settings/gas/basename", FieldRule::FileName},
    {"/engine/settings/solution/basename", FieldRule::FileName},
    // An ORCA block's name, a body of lines, and the names and values of an object-valued block
    // (one "name value" line each); the same for the blocks of a workflow's ORCA stages.
    {"/engine/settings/blocks", FieldRule::InputToken, 0, true},
    {"/engine/settings/blocks/*", FieldRule::InputLines},
    {"/engine/settings/blocks/*", FieldRule::InputToken, 0, true},
    {"/engine/settings/blocks/*/*", FieldRule::InputLine},
    {"/engine/settings/gas/blocks", FieldRule::InputToken, 0, true},
    {"/engine/settings/gas/blocks/*", FieldRule::InputLines},
    {"/engine/settings/gas/blocks/*", FieldRule::InputToken, 0, true},
    {"/engine/settings/gas/blocks/*/*", FieldRule::InputLine},
    {"/engine/settings/solution/blocks", FieldRule::InputToken, 0, true},
    {"/engine/settings/solution/blocks/*", FieldRule::InputLines},
    {"/engine/settings/solution/blocks/*", FieldRule::InputToken, 0, true},
    {"/engine/settings/solution/blocks/*/*", FieldRule::InputLine},
    {"/engine/settings/orca_executable", FieldRule::Path},
    {"/engine/settings/multiwfn_executable", FieldRule::Path},
    {"/engine/settings/multiwfn_path", FieldRule::Path},
    {"/engine/settings/lib_dir", FieldRule::Path},
    // Text the tool reads or records; a whole engine input or Multiwfn menu script the caller
    // writes is its own, of many lines.
    {"/engine/settings/input_text", FieldRule::Text},
    {"/engine/settings/menu_script", FieldRule::Text},
    {"/engine/settings/grid_quality", FieldRule::Text},
    {"/engine/settings/qm_engine", FieldRule::Text},
    {"/engine/settings/fit_engine", FieldRule::Text},
    {"/engine/settings/charge_projection/policy", FieldRule::Text},
    {"/engine/settings/charge_projection/retained_source_policy", FieldRule::Text},
    {"/engine/settings/gas/format", FieldRule::Text},
    {"/engine/settings/gas/units", FieldRule::Text},
    {"/engine/settings/solution/format", FieldRule::Text},
    {"/engine/settings/solution/units", FieldRule::Text},
    {"/engine/settings/protonated/format", FieldRule::Text},
    {"/engine/settings/protonated/units", FieldRule::Text},
    {"/engine/settings/deprotonated/format", FieldRule::Text},
    {"/engine/settings/deprotonated/units", FieldRule::Text},
    {"/engine/settings/complex/format", FieldRule::Text},
    {"/engine/settings/complex/units", FieldRule::Text},
    {"/engine/settings/fragments/*/format", FieldRule::Text},
    {"/engine/settings/fragments/*/units", FieldRule::Text},
    {"/schema_version", FieldRule::Text},
    {"/request_id", FieldRule::Text},
    {"/engine/name", FieldRule::Text},
    {"/engine/mode", FieldRule::Text},
    {"/engine/version_policy", FieldRule::Text},
    {"/molecule/source/kind", FieldRule::Text},
    {"/molecule/source/format", FieldRule::Text},
    {"/molecule/source/selection", FieldRule::Text},
    {"/molecule/source/environment_selection", FieldRule::Text},
    {"/molecule/units", FieldRule::Text},
    {"/task/kind", FieldRule::Text},
    {"/task/charge_model", FieldRule::Text},
    {"/task/properties/*", FieldRule::Text},
    {"/validation/depth", FieldRule::Text},
};

// The longest suffix the engines add to `engine.settings.basename` (ORCA's ".molden.input").
constexpr std::size_t kLongestBasenameSuffix = 13;
constexpr std::size_t kLongestFileName = 255;

}  // namespace

// A view of the same table that validate_request applies, so callers and the validation work from
// one list. The table has static storage, so the view stays valid for the whole run.
std::span<const vorn_common::agent::RuledField> ruled_fields() { return kRuledFields; }

// Built on the first call and then shared, so the returned reference stays valid. This is the list
// of task kinds the contract knows; which of them a given engine can run is decided by its adapter
// list in the deep checks.
const std::vector<std::string>& task_kinds() {
    static const std::vector<std::string> kinds = {
        "single_point", "generic_run", "optimize", "frequency", "charges", "esp", "resp_fit",
        "resp_prepare", "resp_postprocess", "orca_molden_export", "population", "orbital_cube",
        "electron_density_cube", "elf_cube", "lol_cube", "laplacian_cube", "nmr_shielding",
        "binding_energy", "solvation_energy", "proton_affinity", "resp2_workflow"};
    return kinds;
}

std::variant<QmRequest, nlohmann::json> parse_request(std::string_view text, vorn_common::NumberTexts* texts) {
    // The reader's options are set before the read starts, because the number texts are gathered
    // during that single pass.
    JsonReader reader(text);
    reader.set_mark_key_faults(true);
    reader.keep_number_texts(texts);
    try {
        // Reading ends with the request's own closing bracket: what follows is not looked at.
        return vorn_common::JsonCodec<QmRequest>::read(reader);
    } catch (const RecordReadError& e) {
        // Only a reading error becomes a document here; other exceptions go on to the caller. The
        // error carries the path at which reading stopped, so the report can point at the field.
        return error("E_CONFIG_PARSE", e.path_text(), e.with_path());
    }
}

// Psi4 writes Mulliken and Loewdin tables, and only where its input asks for them: a charge model
// that the run could not give is refused before the engine is started.
static std::optional<nlohmann::json> psi4_charge_fault(const QmRequest& request) {
    // Without a charge model there is nothing to compare with the input.
    if (!request.task.charge_model) return std::nullopt;
    const std::string model = quor_core::ascii_lower(*request.task.charge_model);
    // Both spellings of Loewdin are accepted, in upper or lower case, since the model's name was
    // lowered first.
    const bool mulliken = model == "mulliken", loewdin = model == "loewdin" || model == "lowdin";
    if (!mulliken && !loewdin)
        return error("E_TASK_UNSUPPORTED", "task.charge_model",
                     "Psi4 does not give the charge model '" + *request.task.charge_model +
                         "'; its output holds mulliken and loewdin (lowdin) charges");
    std::optional<std::string> input;
    const auto& settings = request.engine.settings;
    // A string input_text wins over input_file, in the same order as generic_input_fault, so the
    // file is read only when there is no such text.
    if (const auto text = settings.find("input_text"); text != settings.end() && text->second.is_string()) {
        input = text->second.get<std::string>();
    } else if (const auto file = settings.find("input_file"); file != settings.end() && file->second.is_string()) {
        // A file that has a problem or fails to read leaves `input` empty and adds no charge
        // fault.
        try {
            if (!vorn_common::input_file_problem(file->second.get<std::string>()))
                input = read_text_file(file->second.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    // With no input to search, the model's name is all that can be judged, and it has passed.
    if (!input) return std::nullopt;
    // Psi4's own keyword is spelled "lowdin", so a request for "loewdin" is looked up as
    // lowdin_charges. The input is lowered before the search, so oeprop(wfn, 'MULLIKEN_CHARGES')
    // is found as mulliken_charges.
    const std::string wanted = mulliken ? "mulliken_charges" : "lowdin_charges";
    if (quor_core::ascii_lower(*input).find(wanted) != std::string::npos) return std::nullopt;
    return error("E_TASK_UNSUPPORTED", "task.charge_model",
                 "task.charge_model asks for " + std::string(mulliken ? "mulliken" : "loewdin") +
                     " charges, which Psi4 prints only when its input asks for them: add oeprop(wfn, '" +
                     (mulliken ? "MULLIKEN_CHARGES" : "LOWDIN_CHARGES") + "') after energy(..., return_wfn=True)");
}
// A generic run's input, as the engine's run takes it: ORCA and Psi4 write `input_text` or copy
// `input_file` (which must be there), Multiwfn plays `menu_script` or reads `menu_script_file`.
static std::optional<nlohmann::json> generic_input_fault(const QmRequest& request) {
    const auto& settings = request.engine.settings;
    // Gives a pointer into the request's settings, valid as long as the request is. A setting of
    // another type counts as absent, so "input_text": 5 does not satisfy the check.
    const auto text_setting = [&](const char* key) -> const std::string* {
        const auto it = settings.find(key);
        return it != settings.end() && it->second.is_string() ? &it->second.get_ref<const std::string&>() : nullptr;
    };
    const std::string& engine = request.engine.name;
    // Either setting is enough here, and a menu script file is not looked for on disk at this
    // point.
    if (engine == "multiwfn") {
        if (text_setting("menu_script") || text_setting("menu_script_file")) return std::nullopt;
        return error("E_TASK_INPUT", "engine.settings",
                     "Multiwfn generic_run requires engine.settings.menu_script or engine.settings.menu_script_file");
    }
    // The remaining engines have no rule about generic input here, so they pass.
    if (engine != "orca" && engine != "psi4") return std::nullopt;
    // When the text is given, input_file is not looked at, so a path to a missing file beside it
    // raises no fault.
    if (text_setting("input_text")) return std::nullopt;
    const std::string* file = text_setting("input_file");
    if (!file)
        return error("E_TASK_INPUT", "engine.settings", "generic_run requires engine.settings.input_file or engine.settings.input_text");
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // is also reported as not found. The code itself is not needed.
    if (!std::filesystem::exists(*file, ec))
        return error("E_TASK_INPUT", "engine.settings.input_file",
                     "generic " + std::string(engine == "orca" ? "ORCA" : "Psi4") + " input file not found: " + *file);
    return std::nullopt;
}


// Returns all the faults it finds, in a fixed order: contract names, settings, molecule, deep
// checks, then the field rules and the base name. An empty list means the request is accepted.
// `texts` must come from parsing this same request, as the charge projection's integers are looked
// up in it by pointer.
std::vector<nlohmann::json> validate_request(const QmRequest& request, const vorn_common::NumberTexts& texts) {
    std::vector<nlohmann::json> errors;
    // A wrong schema version is reported like any other fault, and the checks below still run.
    if (request.schema_version != kAgentSchema)
        errors.push_back(error("E_CONFIG_VERSION", "schema_version",
                               "unsupported schema '" + request.schema_version + "'; expected " + kAgentSchema));
    if (!contains(kEngineNames, request.engine.name))
        errors.push_back(error("E_ENGINE_UNKNOWN", "engine.name", "engine must be psi4, orca, gaussian, xtb, multiwfn, or workflow"));
    if (!contains(task_kinds(), request.task.kind)) errors.push_back(error("E_TASK_UNKNOWN", "task.kind", "unsupported QM task kind"));
    const auto& settings = request.engine.settings;
    // Only the presence of the two legs is tested here, each with its own error. Faults inside
    // them come later, from the adapters' settings checks and the field rules.
    if (request.engine.name == "workflow" && request.task.kind == "resp2_workflow") {
        if (!settings.contains("gas"))
            errors.push_back(error("E_RESP2_WORKFLOW_SETTINGS", "engine.settings.gas", "resp2_workflow requires engine.settings.gas"));
        if (!settings.contains("solution"))
            errors.push_back(
                error("E_RESP2_WORKFLOW_SETTINGS", "engine.settings.solution", "resp2_workflow requires engine.settings.solution"));
    }
    // The faults keep the order in which charge_projection_faults found them.
    if (const auto projection = settings.find("charge_projection"); projection != settings.end()) {
        for (auto& fault : charge_projection_faults(projection->second, SettingsIntegers{texts})) errors.push_back(std::move(fault));
    }
    if (request.molecule.multiplicity == 0)
        errors.push_back(error("E_MOLECULE_MULTIPLICITY", "molecule.multiplicity", "multiplicity must be >= 1"));
    const auto& source = request.molecule.source;
    // A path of blanks alone counts as missing, since it is trimmed before the test.
    if (source.kind == "file" && (!source.path || quor_core::trim_ascii(*source.path).empty()))
        errors.push_back(error("E_MOLECULE_SOURCE", "molecule.source.path", "file molecule source requires path"));
    if (source.kind == "trajectory_frames" && source.frames.empty())
        errors.push_back(error("E_MOLECULE_FRAMES", "molecule.source.frames", "trajectory_frames source requires at least one frame"));
    const auto& depth = request.validation.depth;
    // An unknown depth is reported and then treated like "shallow": neither the file checks nor
    // the adapter checks run.
    if (depth != "shallow" && depth != "deep") {
        errors.push_back(error("E_VALIDATION_DEPTH", "validation.depth", "validation depth must be shallow or deep"));
    } else if (depth == "deep" && source.path) {
        // The source must be there; a file must be one that can be read (a device or a FIFO is
        // refused without being opened). A directory passes: some engines take a folder.
        std::error_code ec;
        // One status call answers both questions below, whether the path exists and whether it is
        // a directory. Links are followed, so a link is judged by its target and a dangling one
        // counts as missing. A status that cannot be obtained is reported as missing too.
        const auto status = std::filesystem::status(*source.path, ec);
        if (ec || !std::filesystem::exists(status))
            errors.push_back(error("E_MOLECULE_SOURCE_MISSING", "molecule.source.path", "molecule source path does not exist"));
        else if (!std::filesystem::is_directory(status)) {
            // The general file test comes first, and the molecule test runs only if it finds
            // nothing, so one path gives at most one of these two errors.
            if (auto problem = vorn_common::input_file_problem(*source.path))
                errors.push_back(error("E_MOLECULE_SOURCE", "molecule.source.path", *problem));
            else if (auto unusable = molecule_file_problem(*source.path, source.format))
                errors.push_back(error("E_MOLECULE_SOURCE", "molecule.source.path", *unusable));
        }
    }
    // Kept apart from the path checks above, so that a deep request without a source path still
    // has its task and settings judged.
    if (depth == "deep") {
        // The engine's adapter must run the task, as the capabilities document lists it.
        const auto& kind = request.task.kind;
        const auto runs = engines::adapter_tasks(request.engine.name);
        // An engine without an adapter list is skipped, and so is an unknown task kind, which
        // already has its E_TASK_UNKNOWN error. An adapter list that is present but empty does get
        // the error, with the "no execution adapter yet" wording.
        if (runs && contains(task_kinds(), kind) && !contains(*runs, kind)) {
            std::string list;
            for (const auto& task : *runs) list += (list.empty() ? "" : ", ") + task;
            errors.push_back(error("E_TASK_UNSUPPORTED", "task.kind",
                                   "engine " + request.engine.name + " cannot run task.kind " + kind + "; " +
                                       (list.empty() ? "it has no execution adapter yet" : "its adapter runs " + list)));
        }
        // This depends on the engine and not on the task kind, so any deep Psi4 request that names
        // a charge model goes through it.
        if (request.engine.name == "psi4") {
            if (auto fault = psi4_charge_fault(request)) errors.push_back(std::move(*fault));
        }
        if (kind == "generic_run") {
            if (auto fault = generic_input_fault(request)) errors.push_back(std::move(*fault));
        }
        // What the run refuses in the settings of its legs, fragments and stages.
        for (auto& fault : adapters::settings_faults(request))
            errors.push_back(error(request.engine.name == "workflow" ? "E_RESP2_WORKFLOW_SETTINGS" : "E_FIELD_VALUE", fault.field,
                                   std::move(fault.message)));
    }
    // After the contract's own rules: a name leaving the work folder, a value adding a line to
    // the engine's input, a base name too long for the files named after it.
    for (const auto& fault : vorn_common::agent::ruled_field_problems(write_request(request), kRuledFields))
        errors.push_back(error("E_FIELD_VALUE", vorn_common::agent::dotted_field(fault.pointer), fault.message));
    // The size is counted in bytes, not characters. 242 bytes pass, since 242 + 13 is exactly 255,
    // and 243 bytes are refused. A base name that is not a string is left out here, as it has no
    // length to test.
    if (const auto basename = request.engine.settings.find("basename");
        basename != request.engine.settings.end() && basename->second.is_string() &&
        basename->second.get_ref<const std::string&>().size() + kLongestBasenameSuffix > kLongestFileName)
        errors.push_back(error("E_FIELD_VALUE", "engine.settings.basename",
                               "engine.settings.basename holds " + std::to_string(basename->second.get_ref<const std::string&>().size()) +
                                   " bytes; with the engines' suffixes a file name may hold at most " +
                                   std::to_string(kLongestFileName) + ", so it may hold at most " +
                                   std::to_string(kLongestFileName - kLongestBasenameSuffix)));
    return errors;
}

// Builds the one error report used for reading faults and validation faults alike, so callers see
// the same members in both cases. The list is taken by value and moved into the report. `warnings`
// is an explicit empty array, so it is written as [] and not as null.
CodedDocument validation_error(std::vector<nlohmann::json> errors) {
    nlohmann::json report = {{"schema_version", kAgentSchema}, {"status", "error"}, {"valid", false},
                             {"errors", std::move(errors)}, {"warnings", nlohmann::json::array()}};
    return {2, std::move(report)};
}

// The generic JSON form of a request. Both the field rules and the report's normalized_request use
// it, so the pointers in kRuledFields have to match the member names written here.
nlohmann::json write_request(const QmRequest& request) { return vorn_common::write_generic(request); }

CodedDocument validate_request_json(std::string_view text) {
    // Declared before parsing because parse_request fills it and validate_request reads it
    // afterwards; the two calls must share this object.
    vorn_common::NumberTexts texts;
    auto parsed = parse_request(text, &texts);
    // The variant holds either a request or one error document. The error is wrapped in a list of
    // one, so a text that cannot be read gives the same report shape as a request that fails
    // validation.
    if (auto* fault = std::get_if<nlohmann::json>(&parsed)) return validation_error({std::move(*fault)});
    const QmRequest& request = std::get<QmRequest>(parsed);
    auto errors = validate_request(request, texts);
    if (!errors.empty()) return validation_error(std::move(errors));
    nlohmann::json report = {{"schema_version", kAgentSchema}, {"status", "ok"}, {"valid", true},
                             {"normalized_request", write_request(request)}, {"warnings", nlohmann::json::array()}};
    return {0, std::move(report)};
}

// Sets validation.depth in a request's text and returns the document as compact JSON, replacing a
// depth that was already there and keeping the other members of `validation`. It works on the
// plain JSON value, so fields are not checked against the request's record. The depth is not
// checked either; validate_request reports an unknown one. Text that cannot be read, or that has
// the wrong shape, throws QmFailure.
std::string with_validation_depth(std::string_view text, const std::string& depth) {
    nlohmann::json document;
    vorn_common::NumberTexts texts;  // numbers go on as written, so integers are judged on their own text
    try {
        JsonReader reader(text);
        document = reader.read_value(texts);
        // The reader is also asked to finish the text here, whereas parse_request stops at the
        // request's closing bracket.
        reader.finish();
    } catch (const RecordReadError& e) {
        throw QmFailure(e.what());
    }
    if (!document.is_object()) throw QmFailure("request must decode to a JSON object");
    // Only an absent member is filled in. An explicit null is present and is not an object, so it
    // is refused below.
    if (!document.contains("validation")) document["validation"] = nlohmann::json::object();
    auto& validation = document["validation"];
    if (!validation.is_object()) throw QmFailure("request.validation must decode to a JSON object");
    validation["depth"] = depth;
    return vorn_common::compact_json_text(document, texts);
}

// Builds one entry of a check report. A missing path gives ok false and a null `path`, and a path
// that is given is shown even when the check fails. `ok` means that the path names a regular file,
// directly or through a link; a directory fails.
nlohmann::json executable_check(const std::string& name, const std::optional<std::string>& path,
                                const std::string& found_text, const std::string& missing_text) {
    std::error_code ec;
    // The optional is tested before it is dereferenced. With the error_code overload a failed
    // lookup gives false instead of an exception, so it ends in the missing text.
    const bool ok = path && std::filesystem::is_regular_file(*path, ec);
    return {{"name", name},
            {"ok", ok},
            {"severity", ok ? "info" : "error"},
            {"path", path ? nlohmann::json(*path) : nlohmann::json(nullptr)},
            {"message", ok ? found_text : missing_text}};
}

}  // namespace vorn_qm::contract
