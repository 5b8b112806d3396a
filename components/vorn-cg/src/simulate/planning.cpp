// Validation and planning of simulate requests, and the two JSON entry points.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "vorn_cg/simulate/contract.hpp"

#include "vorn_common/files.hpp"

namespace vorn_cg::simulate_contract {

namespace {

// Unicode white space (the White_Space property) of one code point.
bool is_white_space(char32_t c) {
    // The ranges do not depend on the locale. U+200B, the zero width space, lies just past the
    // 0x2000 to 0x200A range and does not count, so a text made of it is not blank.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty once leading and trailing Unicode white space is removed. Texts reach here as valid UTF-8.
bool is_blank(std::string_view text) {
    // Decodes one code point per round and stops at the first that is not white space, so a normal
    // text costs a single round.
    std::size_t i = 0;
    while (i < text.size()) {
        // Without the cast a byte from 0x80 up could be negative where char is signed, and would
        // pass for ASCII in the next test.
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: 0x20 gives 1, 0xC2 gives 2, 0xE3 gives
        // 3.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Each further byte adds six bits. The no-break space C2 A0 starts as 0x02 and becomes
        // 0x80 | 0x20 = 0xA0. The bound on i + k keeps a sequence cut off at the end from being
        // read past the text.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_white_space(c)) return false;
        i += len;
    }
    // An empty text gets here without a round of the loop and counts as blank.
    return true;
}

// A file the stage does not name comes back as an empty text, which plan_request and
// defines_macros take as "not given".
std::string file_of(const SimulationStage& stage, const char* key) {
    const auto it = stage.files.find(key);
    return it == stage.files.end() ? std::string() : it->second;
}

// Nothing is put between the parts, so the suffix brings its own dot or underscore: "nvt" gives
// "nvt.tpr" with ".tpr" and "nvt_final.pdb" with "_final.pdb".
std::string named(const std::string& stage, const char* suffix) { return stage + suffix; }

// Whether the run-parameter file `mdp` (relative to the folder the commands run in) defines a
// preprocessor macro ("define = -DPOSRES"): the switch by which a topology turns on position
// restraints, whose reference coordinates grompp then needs. A file that cannot be read is left
// to grompp.
bool defines_macros(const std::string& mdp, const std::optional<std::string>& work_dir) {
    // Joined to the folder, an empty name would give the folder itself as the path to read.
    if (mdp.empty()) return false;
    // An absolute `mdp` replaces the folder, as operator/ of std::filesystem::path does. Without a
    // work_dir the path is taken as it stands.
    const std::filesystem::path path = work_dir ? std::filesystem::path(*work_dir) / mdp : std::filesystem::path(mdp);
    std::string text;
    try {
        text = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError&) {
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A semicolon starts a comment in an mdp file, so "; define = -DPOSRES" is cut to nothing
        // and does not count. Without a semicolon find gives npos and the whole line stays.
        line = line.substr(0, line.find(';'));
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        // Blanks around the key go, and so does any tab, so "  define  = -DPOSRES" still yields
        // "define".
        key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c) != 0; }), key.end());
        // The search starts at the equals sign, so the value has to hold the "-D"; "define ="
        // alone does not count. Any macro will do, -DFLEXIBLE as well as -DPOSRES, since the
        // topology is not read to see what the macro switches on.
        if (key == "define" && line.find("-D", equals) != std::string::npos) return true;
    }
    return false;
}

// Ranks and threads a stage may ask for: one at least, and no more than any machine has.
constexpr std::int64_t kMaxResourceCount = 65536;

// A temperature: a positive finite number, or (one per coupling group) a list or a blank-separated
// text of them.
bool positive_temperatures(const nlohmann::json& v) {
    // Infinity is greater than zero, so the finite test is needed beside the comparison.
    const auto positive = [](double t) { return std::isfinite(t) && t > 0.0; };
    if (v.is_number()) return positive(v.get<double>());
    if (v.is_array()) {
        // An empty list has to be refused here, since the loop below would find nothing wrong with
        // it.
        if (v.empty()) return false;
        for (const auto& x : v)
            if (!x.is_number() || !positive(x.get<double>())) return false;
        return true;
    }
    if (v.is_string()) {
        std::istringstream in(v.get<std::string>());
        std::string token;
        std::size_t count = 0;
        while (in >> token) {
            char* end = nullptr;
            const double t = std::strtod(token.c_str(), &end);
            // strtod stops at the first character it cannot use, so the whole token has to be
            // consumed: "300K" ends after three of its four characters and is refused. It also
            // accepts "inf" and "nan", which `positive` turns away.
            if (end != token.c_str() + token.size() || !positive(t)) return false;
            ++count;
        }
        // "300 310" counts two tokens and passes; a text of blanks counts none and is refused.
        return count > 0;
    }
    // Booleans, null and objects end here.
    return false;
}

// A broken rule: the request field it concerns and the message, which names that field.
SimulationIssue fault(std::string path, std::string message) {
    // The order is code, path, message, severity, the same as in the warning that plan_request
    // adds.
    return {"E_SIMULATE_REQUEST", std::move(path), std::move(message), "error"};
}

// A broken rule whose message begins with the field it concerns.
SimulationIssue fault_at(const std::string& path, const std::string& rest) { return fault(path, path + rest); }

// The first parameter of a stage that no engine can run.
// `texts` and `pointer`: the kept number texts of the request, and the pointer of the stage.
std::optional<SimulationIssue> stage_parameter_error(const std::string& prefix, const ValueMap& parameters,
                                                     const vorn_common::NumberTexts& texts, const std::string& pointer) {
    // Looks only at parameters whose meaning is known here; a name not listed below passes
    // unchecked. Testing the type before get<double>() matters, since nlohmann::json throws when a
    // text is asked for as a number.
    for (const auto& [key, value] : parameters) {
        const std::string path = prefix + ".parameters." + key;
        if (key == "dt_ps" || key == "dt") {
            if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0.0)
                return fault_at(path, " must be a finite number greater than zero");
        } else if (key == "nsteps") {
            if (!vorn_common::json_unsigned(value, texts.find(pointer + "/parameters/nsteps")))
                return fault_at(path, " must be a whole number of steps, zero or more");
        } else if (key == "ref_t" || key == "ref-t") {
            // GROMACS takes a dash and an underscore in option names as the same, hence both
            // spellings.
            if (!positive_temperatures(value)) return fault_at(path, " must be one or more temperatures in kelvin greater than zero");
        }
    }
    return std::nullopt;
}

// Checks the two counts and leaves other resources, such as "gpu", alone. A count that is absent
// is no error.
std::optional<SimulationIssue> resource_error(const ValueMap& resources, const vorn_common::NumberTexts& texts) {
    for (const char* key : {"mpi_ranks", "omp_threads"}) {
        const auto it = resources.find(key);
        if (it == resources.end()) continue;
        const auto& v = it->second;
        const auto count = vorn_common::json_integer(v, texts.find(std::string("/execution/resources/") + key));
        // `count` is tested before it is dereferenced, as it is empty when the value is no whole
        // number. Both ends are allowed: 1 and 65536 pass, 0 and 65537 do not.
        const bool fits = count && *count >= 1 && *count <= kMaxResourceCount;
        if (!fits)
            return fault_at(std::string("execution.resources.") + key, " must be a whole number from 1 to " + std::to_string(kMaxResourceCount));
    }
    return std::nullopt;
}

// A request that could not be read: the path of the value at fault, empty for the document.
SimulationIssue read_fault(const vorn_common::RecordReadError& e) { return fault(e.names_place() ? e.path_text() : "", e.what()); }

using vorn_common::agent::FieldRule;

// One table serves two checks: text_field_issue applies it to the text of the request,
// validate_request to the record read from it. A "*" stands for any list item or key at that
// level. A field added to the request is covered by these checks only once it has a row here.
constexpr vorn_common::agent::RuledField kRuledFields[] = {
    {"/system/coordinates", FieldRule::Path},
    {"/system/topology", FieldRule::Path},
    {"/system/index", FieldRule::Path},
    {"/system/parameters/*", FieldRule::Path},
    {"/system/build_manifest", FieldRule::Path},
    {"/system/fitting_report", FieldRule::Path},
    {"/protocol/stages/*/name", FieldRule::FileName},
    {"/protocol/stages/*/files/*", FieldRule::Path},
    {"/execution/work_dir", FieldRule::Path},
    {"/outputs/manifest", FieldRule::Path},
    {"/outputs/plan", FieldRule::Path},
    // A stage's parameters are written into the engine's run input as "name = value" lines.
    {"/protocol/stages/*/parameters", FieldRule::InputToken, 0, true},
    {"/protocol/stages/*/parameters/*", FieldRule::InputText},
    // Text the planner reads or records.
    {"/schema_version", FieldRule::Text},
    {"/run_id", FieldRule::Text},
    {"/engine", FieldRule::Text},
    {"/execution/mode", FieldRule::Text},
    {"/execution/resources/*", FieldRule::Text},
    {"/protocol/stages/*/type", FieldRule::Text},
    {"/protocol/stages/*/ensemble", FieldRule::Text},
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const vorn_common::agent::RuledField> ruled_fields() { return kRuledFields; }

// Returns either the first broken rule or the request with its whole counts normalized. `texts`
// must come from the same reading as `request`, because number texts are looked up by their place
// in the document, such as "/protocol/stages/0/parameters/nsteps".
std::variant<SimulateRequest, SimulationIssue> validate_request(SimulateRequest request, const vorn_common::NumberTexts& texts) {
    if (request.schema_version != kSchemaVersion)
        return fault_at("schema_version", std::string(" must be ") + kSchemaVersion + ", got " + request.schema_version);
    // Must come before the stage loop, whose file rules compare against exactly these two names.
    if (request.engine != "gromacs" && request.engine != "openmm") return fault_at("engine", " must be gromacs or openmm");
    // The record is turned back into JSON because the rules address fields by JSON pointer.
    // Running them here too covers a request that did not come through the JSON entry points
    // below. Only the first problem is reported.
    if (const auto faults = vorn_common::agent::ruled_field_problems(to_json(request), kRuledFields); !faults.empty())
        return fault(vorn_common::agent::dotted_field(faults.front().pointer), faults.front().message);
    if (is_blank(request.system.coordinates)) return fault_at("system.coordinates", " must not be empty");
    if (is_blank(request.system.topology)) return fault_at("system.topology", " must not be empty");
    // Without a stage the plan would hold no command.
    if (request.protocol.stages.empty()) return fault_at("protocol.stages", " must contain at least one stage");
    // Messages and pointers both count stages from zero: the first is "protocol.stages[0]" in one
    // and "/protocol/stages/0" in the other.
    for (std::size_t i = 0; i < request.protocol.stages.size(); ++i) {
        const auto& stage = request.protocol.stages[i];
        const std::string prefix = "protocol.stages[" + std::to_string(i) + "]";
        if (is_blank(stage.name)) return fault_at(prefix + ".name", " must not be empty");
        if (is_blank(stage.type)) return fault_at(prefix + ".type", " must not be empty");
        // Any single entry satisfies this rule; which parameters a stage needs is not judged.
        if (stage.parameters.empty())
            return fault_at(prefix + ".parameters", " must be explicit; vorn-cg simulate does not provide scientific protocol defaults");
        if (request.engine == "openmm" && !stage.files.contains("runner"))
            return fault_at(prefix + ".files.runner", " is required for openmm plans");
        if (request.engine == "gromacs" && !stage.files.contains("mdp")) return fault_at(prefix + ".files.mdp", " is required for gromacs plans");
        if (auto error = stage_parameter_error(prefix, stage.parameters, texts, "/protocol/stages/" + std::to_string(i)))
            return *error;
    }
    if (auto error = resource_error(request.execution.resources, texts)) return *error;
    // A whole count written as 50000.0 goes on as the integer 50000.
    for (std::size_t i = 0; i < request.protocol.stages.size(); ++i) {
        // This pass runs after the checks, so it meets only counts that were accepted. The
        // reference is needed, as the value is replaced in place.
        auto& parameters = request.protocol.stages[i].parameters;
        if (const auto it = parameters.find("nsteps"); it != parameters.end())
            it->second = vorn_common::json_integer_canonical(
                it->second, texts.find("/protocol/stages/" + std::to_string(i) + "/parameters/nsteps"));
    }
    // The same for the resource counts, where 8.0 goes on as 8.
    for (const char* key : {"mpi_ranks", "omp_threads"})
        if (const auto it = request.execution.resources.find(key); it != request.execution.resources.end())
            it->second = vorn_common::json_integer_canonical(it->second, texts.find(std::string("/execution/resources/") + key));
    const auto& mode = request.execution.mode;
    // Checked last, so a request with a bad "nsteps" and a bad mode reports "nsteps".
    if (mode != "external" && mode != "local" && mode != "slurm") return fault_at("execution.mode", " must be external, local, or slurm");
    return request;
}

// Records whether the path exists now, without failing on one that does not. A folder counts as
// existing. Links are followed, so a dangling link counts as missing.
SimulationArtifact artifact(std::string role, std::string path, bool required) {
    bool exists = false;
    if (!path.empty()) {
        // With an error code status() does not throw; a path that cannot be examined is recorded
        // as not existing, and the plan is still made.
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        exists = !ec && status.type() != std::filesystem::file_type::not_found;
    }
    return {std::move(role), std::move(path), required, exists};
}

SimulationCommand command(const SimulationStage& stage, std::string label, std::string program, std::vector<std::string> args,
                          std::vector<std::string> produces) {
    // The std::nullopt is the command's "cwd", left open; the run folder is given once for the
    // whole plan, in its "work_dir".
    return {stage.name, std::move(label), std::move(program), std::move(args), std::nullopt, std::move(produces)};
}

// Turns a request accepted by validate_request into lists of inputs, commands and outputs, in
// stage order. It runs nothing; it looks at the disk only to see which paths exist and to search
// mdp files for macros. The plan's "schema_version" and "status" are not set here and keep the
// initial values of SimulationPlan.
SimulationPlan plan_request(SimulateRequest request) {
    SimulationPlan plan;
    const auto& system = request.system;
    // The last argument says whether the run needs the file: structure, topology and parameter
    // files are required, while the index and the two reports are marked as not required.
    plan.required_inputs.push_back(artifact("coordinates", system.coordinates, true));
    plan.required_inputs.push_back(artifact("topology", system.topology, true));
    if (system.index) plan.required_inputs.push_back(artifact("index", *system.index, false));
    for (const auto& parameter : system.parameters) plan.required_inputs.push_back(artifact("parameter", parameter, true));
    if (system.build_manifest) plan.required_inputs.push_back(artifact("build_manifest", *system.build_manifest, false));
    if (system.fitting_report) plan.required_inputs.push_back(artifact("fitting_report", *system.fitting_report, false));

    if (request.engine == "gromacs") {
        // Carries the structure from stage to stage. With the stages "minimize" and "nvt", the
        // first grompp gets "-c outputs/membrane.gro" and the second "-c minimize.gro".
        std::string structure = system.coordinates;
        for (const auto& stage : request.protocol.stages) {
            const std::string& n = stage.name;
            // Each argument is an element of its own, not part of a shell line, so a path with
            // blanks stays whole. The "mdp" entry exists because validate_request demands it for
            // gromacs.
            std::vector<std::string> grompp{"grompp", "-f", file_of(stage, "mdp"), "-c", structure, "-p", system.topology, "-o",
                                            named(n, ".tpr")};
            if (system.index) grompp.insert(grompp.end(), {"-n", *system.index});
            // Position restraints take their reference from the stage's restraint file, else
            // from the structure the stage starts from, as is usual for equilibration.
            if (const std::string restraint = file_of(stage, "restraint"); !restraint.empty())
                grompp.insert(grompp.end(), {"-r", restraint});
            else if (defines_macros(file_of(stage, "mdp"), request.execution.work_dir))
                grompp.insert(grompp.end(), {"-r", structure});
            plan.commands.push_back(command(stage, "prepare_tpr", "gmx", std::move(grompp), {named(n, ".tpr")}));
            // With -deffnm, mdrun takes the stage name as the stem of its input and output files,
            // so it finds the .tpr that grompp wrote under the same name.
            plan.commands.push_back(command(stage, "run_stage", "gmx", {"mdrun", "-deffnm", n},
                                            {named(n, ".gro"), named(n, ".xtc"), named(n, ".edr"), named(n, ".log"), named(n, ".cpt")}));
            // Set after both commands are built, since this stage still starts from the previous
            // structure.
            structure = named(n, ".gro");
            for (const auto& [role, suffix] : std::vector<std::pair<const char*, const char*>>{
                     {"stage_tpr", ".tpr"}, {"trajectory", ".xtc"}, {"energy", ".edr"}, {"log", ".log"}, {"final_structure", ".gro"}})
                plan.expected_outputs.push_back(artifact(role, named(n, suffix), true));
            plan.checkpoints.push_back(artifact("checkpoint", named(n, ".cpt"), false));
        }
        plan.environment = {"gromacs", {"gmx"}, "requested by execution.resources.gpu; not enforced by vorn-cg",
                            "requested by execution.resources; not enforced by vorn-cg",
                            {"Gromacs version/module selection is owned by the runner"}};
    } else if (request.engine == "openmm") {
        // No structure is handed on between stages here, unlike in the gromacs branch; the runner
        // is told the stage by name.
        for (const auto& stage : request.protocol.stages) {
            const std::string& n = stage.name;
            plan.commands.push_back(command(stage, "run_stage", "python",
                                            {file_of(stage, "runner"), "--stage", n, "--request", named(n, "_stage_request.json")},
                                            {named(n, ".dcd"), named(n, ".log"), named(n, ".chk"), named(n, "_final.pdb")}));
            for (const auto& [role, suffix] : std::vector<std::pair<const char*, const char*>>{
                     {"trajectory", ".dcd"}, {"log", ".log"}, {"final_structure", "_final.pdb"}})
                plan.expected_outputs.push_back(artifact(role, named(n, suffix), true));
            plan.checkpoints.push_back(artifact("checkpoint", named(n, ".chk"), false));
        }
        plan.environment = {"openmm", {"python"}, "OpenMM platform is provided in stage parameters or runner config", "runner-owned",
                            {"OpenMM execution is script/API driven; vorn-cg emits a runner command plan"}};
    } else {
        // validate_request lets just two engines through, so this serves a request planned without
        // it; the plan then has inputs but no commands.
        plan.environment = {request.engine, {}, "unknown", "unknown", {}};
    }
    // Added to every plan, whatever the engine, so the list of warnings is not empty even when
    // nothing is amiss.
    plan.warnings.push_back({"W_EXECUTION_NOT_OWNED", "execution",
                             "vorn-cg simulate emits a plan only; another runner owns execution, scheduling, monitoring, and retries",
                             "warning"});
    // These moves come last because the code above still reads the engine and the work_dir.
    plan.run_id = std::move(request.run_id);
    plan.engine = std::move(request.engine);
    plan.execution_mode = std::move(request.execution.mode);
    plan.work_dir = std::move(request.execution.work_dir);
    return plan;
}

namespace {

// The planner and the validator look at the disk alike: a run directory named by something other
// than a folder cannot hold the run.
std::optional<SimulationIssue> work_dir_issue(const SimulateRequest& request) {
    // No work_dir means nothing to check. Otherwise the message reads "execution.work_dir: "
    // followed by the problem found.
    const auto& work_dir = request.execution.work_dir;
    if (work_dir)
        if (auto problem = vorn_common::directory_problem(*work_dir)) return fault_at("execution.work_dir", ": " + *problem);
    return std::nullopt;
}

}  // namespace

namespace {

// A value its field's rule refuses, found in the request as given, before a reader shows it.
std::optional<SimulationIssue> text_field_issue(std::string_view text) {
    // Works on the raw text, so both entry points call it ahead of read_request.
    const auto faults = vorn_common::agent::ruled_field_problems_in_text(text, kRuledFields);
    if (faults.empty()) return std::nullopt;
    return fault(vorn_common::agent::dotted_field(faults.front().pointer), faults.front().message);
}

}  // namespace

// Checks the text, reads it, applies the engine given by the caller, validates, looks at the run
// folder and then plans. The first failure ends it with code 2 and one "error" object; success
// gives code 0 and the plan.
std::pair<std::int32_t, nlohmann::json> plan_request_json(std::string_view text, const std::optional<std::string>& engine) {
    auto fail = [](const SimulationIssue& issue) {
        return std::pair<std::int32_t, nlohmann::json>{
            2, {{"schema_version", kSchemaVersion}, {"status", "error"}, {"error", to_json(issue)}}};
    };
    SimulateRequest request;
    vorn_common::NumberTexts texts;
    if (auto issue = text_field_issue(text)) return fail(*issue);
    try {
        request = read_request(text, texts);
    } catch (const vorn_common::RecordReadError& e) {
        return fail(read_fault(e));
    }
    // Replaced before validation, so the stages are judged by the new engine: a request with only
    // "mdp" files fails for openmm because "files.runner" is missing. The request must still name
    // an engine itself, since reading requires that field.
    if (engine) request.engine = *engine;
    auto validated = validate_request(std::move(request), texts);
    if (auto* issue = std::get_if<SimulationIssue>(&validated)) return fail(*issue);
    if (auto issue = work_dir_issue(std::get<SimulateRequest>(validated))) return fail(*issue);
    return {0, to_json(plan_request(std::move(std::get<SimulateRequest>(validated))))};
}

// Takes the same steps as plan_request_json, but without an engine override and without planning.
// Checking stops at the first broken rule, so "errors" holds one entry at most.
std::pair<std::int32_t, nlohmann::json> validate_request_json(std::string_view text) {
    auto fail = [](const SimulationIssue& issue) {
        return std::pair<std::int32_t, nlohmann::json>{2,
                                                       {{"schema_version", kSchemaVersion},
                                                        {"status", "error"},
                                                        {"valid", false},
                                                        {"errors", nlohmann::json::array({to_json(issue)})},
                                                        {"warnings", nlohmann::json::array()}}};
    };
    SimulateRequest request;
    vorn_common::NumberTexts texts;
    if (auto issue = text_field_issue(text)) return fail(*issue);
    try {
        request = read_request(text, texts);
    } catch (const vorn_common::RecordReadError& e) {
        return fail(read_fault(e));
    }
    auto validated = validate_request(std::move(request), texts);
    if (auto* issue = std::get_if<SimulationIssue>(&validated)) return fail(*issue);
    if (auto issue = work_dir_issue(std::get<SimulateRequest>(validated))) return fail(*issue);
    // The request shown is the one after validation, so an "nsteps" given as 50000.0 appears as
    // 50000. The empty lists are spelled json::array() because a bare {} would not become an
    // array.
    return {0,
            {{"schema_version", kSchemaVersion},
             {"status", "ok"},
             {"valid", true},
             {"normalized_request", to_json(std::get<SimulateRequest>(validated))},
             {"errors", nlohmann::json::array()},
             {"warnings", nlohmann::json::array()}}};
}

}  // namespace vorn_cg::simulate_contract
