#pragma once
// The simulate contract "vorn-cg.simulate.v1": coarse-grained GROMACS and OpenMM runs are
// validated and planned, never executed; a run directory left by whoever ran them is inspected.
// Requests, plans and status reports are typed records of the shared record layer: the request
// records refuse unknown keys, the output records skip them; every document leaves the tool as a
// generic JSON value (keys in byte order) with absent optional values written as null.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/agent/field_rules.hpp"
#include "vorn_common/agent/problem.hpp"
#include "vorn_common/record.hpp"

namespace vorn_cg::simulate_contract {

inline constexpr const char* kSchemaVersion = "vorn-cg.simulate.v1";

using TextMap = std::map<std::string, std::string>;
using ValueMap = std::map<std::string, nlohmann::json>;

struct SimulationSystem {
    std::string coordinates;
    std::string topology;
    std::optional<std::string> index;
    std::vector<std::string> parameters;
    std::optional<std::string> build_manifest;
    std::optional<std::string> fitting_report;
};

struct SimulationStage {
    std::string name;
    std::string type;
    std::optional<std::string> ensemble;
    TextMap files;        // "mdp" (GROMACS), "runner" (OpenMM), others carried along
    ValueMap parameters;  // explicit protocol parameters, never supplied or interpreted here
};

struct SimulationProtocol {
    std::vector<SimulationStage> stages;
};

struct SimulationExecution {
    std::string mode = "external";
    std::optional<std::string> work_dir;
    ValueMap resources;
};

struct SimulationOutputs {
    std::string manifest = "simulation_manifest.json";
    std::string plan = "simulation_plan.json";
};

struct SimulateRequest {
    std::string schema_version = kSchemaVersion;
    std::optional<std::string> run_id;
    std::string engine;
    SimulationSystem system;
    SimulationProtocol protocol;
    SimulationExecution execution;
    SimulationOutputs outputs;
};

struct SimulationArtifact {
    std::string role;
    std::string path;
    bool required = false;
    std::optional<bool> exists;
};

struct SimulationCommand {
    std::string stage;
    std::string label;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::string> produces;
};

struct SimulationIssueTag;
// One warning or refusal; `path` is the request's dotted field path ("" when none).
using SimulationIssue = vorn_common::agent::Problem<vorn_common::agent::DottedPath, SimulationIssueTag>;

struct SimulationEnvironment {
    std::string engine;
    std::vector<std::string> required_programs;
    std::string gpu;
    std::string cpu;
    std::vector<std::string> notes;
};

struct SimulationPlan {
    std::string schema_version = kSchemaVersion;
    std::string status = "ok";
    std::optional<std::string> run_id;
    std::string engine;
    std::string execution_mode;
    std::optional<std::string> work_dir;
    std::vector<SimulationArtifact> required_inputs;
    std::vector<SimulationCommand> commands;
    std::vector<SimulationArtifact> expected_outputs;
    std::vector<SimulationArtifact> checkpoints;
    SimulationEnvironment environment;
    std::vector<SimulationIssue> warnings;
};

struct SimulationStatus {
    std::string schema_version = kSchemaVersion;
    std::string status = "ok";
    std::string run_dir;
    std::vector<SimulationArtifact> detected_files;
    std::vector<std::string> completed_stages;
    std::vector<std::string> failed_stages;
    std::vector<std::string> stopped_stages;      // ended early (time limit or signal), restartable
    std::vector<std::string> running_stages;      // started, no end yet, still written to
    std::vector<std::string> interrupted_stages;  // started, no end, no longer written to
    std::optional<std::string> last_checkpoint;
    std::optional<SimulationCommand> next_command;
    bool restart_capable = false;
    std::vector<SimulationIssue> warnings;
};

vorn_common::RecordDescriber<SimulationSystem> describe_record;
vorn_common::RecordDescriber<SimulationStage> describe_record;
vorn_common::RecordDescriber<SimulationProtocol> describe_record;
vorn_common::RecordDescriber<SimulationExecution> describe_record;
vorn_common::RecordDescriber<SimulationOutputs> describe_record;
vorn_common::RecordDescriber<SimulateRequest> describe_record;
vorn_common::RecordDescriber<SimulationArtifact> describe_record;
vorn_common::RecordDescriber<SimulationCommand> describe_record;
vorn_common::RecordDescriber<SimulationIssue> describe_record;
vorn_common::RecordDescriber<SimulationEnvironment> describe_record;
vorn_common::RecordDescriber<SimulationPlan> describe_record;
vorn_common::RecordDescriber<SimulationStatus> describe_record;

// Reads a request; throws vorn_common::RecordReadError ("{} at line {} column {}").
SimulateRequest read_request(std::string_view text);
// The same, keeping the texts of the numbers of its open values (stage parameters, resources)
// written as floats, on which `validate_request` judges their integers.
SimulateRequest read_request(std::string_view text, vorn_common::NumberTexts& texts);

// The record as a generic JSON value (keys in byte order, absent optional values as null).
template <class R>
nlohmann::json to_json(const R& record) {
    return vorn_common::agent::to_generic(record);
}

// The request unchanged, or the first broken rule: code "E_SIMULATE_REQUEST", the request field
// it concerns as `path`, and its message.
// Counts are whole as their text is written where `texts` kept it (64.000000000000001 steps are
// refused), as their value is otherwise.
std::variant<SimulateRequest, SimulationIssue> validate_request(SimulateRequest request,
                                                                const vorn_common::NumberTexts& texts = {});
// The request's fields that name files, with the rule each obeys; `validate_request` refuses a
// value that breaks its rule (a stage name is the stem of the files the stage writes in the work
// folder, and an argument of `gmx mdrun -deffnm`).
std::span<const vorn_common::agent::RuledField> ruled_fields();
// A plan of a validated request; never fails.
SimulationPlan plan_request(SimulateRequest request);
SimulationArtifact artifact(std::string role, std::string path, bool required);
SimulationCommand command(const SimulationStage& stage, std::string label, std::string program, std::vector<std::string> args,
                          std::vector<std::string> produces);

// Exit code (0 success, 2 unreadable or invalid request) and document.
std::pair<std::int32_t, nlohmann::json> plan_request_json(std::string_view text, const std::optional<std::string>& engine);
std::pair<std::int32_t, nlohmann::json> validate_request_json(std::string_view text);

// Run-directory status. Throws CgError ("run_dir does not exist: {}", "run_dir is not a
// directory: {}", or a file-system error of the walk).
SimulationStatus inspect_status(const std::filesystem::path& run_dir);
// Appends every non-directory entry under `directory` (symbolic links to directories followed,
// each directory entered once) to `out`, relative to `base`.
void collect_files(const std::filesystem::path& base, const std::filesystem::path& directory,
                   std::vector<std::filesystem::path>& out);
// Exit code 0 when the status is "ok", else 2 (failures of the inspection included).
std::pair<std::int32_t, nlohmann::json> status_json(const std::filesystem::path& run_dir);
nlohmann::json error_value(const std::exception& error);

nlohmann::json capabilities();
// Throws CgError "unsupported simulate example engine: {}".
nlohmann::json example_request(const std::string& engine);
// Pretty-printed draft-07 schema of "request", "plan", "result", "manifest" or "status". Throws
// CgError "unknown vorn-cg simulate schema kind: {}".
std::string schema_json(const std::string& kind);

}  // namespace vorn_cg::simulate_contract
