#pragma once
// The agent-facing operations over the analysis catalog: catalog and capabilities documents, entry
// look-up and request templates, the contract's JSON Schemas, the validation report with request,
// result and event validation, request normalisation, selection linting, SVG plots drawn from CSV
// companions, and analysis suggestions from goal text. Every operation takes and returns generic
// JSON values (keys sorted); the Python layer only converts arguments and results.

#include <nlohmann/json.hpp>
#include <vorn_common/agent/field_rules.hpp>
#include <vorn_common/json_reader.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quor_py::contract {

// A failure of a contract operation itself (never a finding about a payload, which is reported in
// the answer document). what() is the message the caller sees.
class ContractError : public std::runtime_error {
public:
    explicit ContractError(const std::string& message) : std::runtime_error(message) {}
};

// One JSON value from an argument text: white space around it allowed, nesting up to 127 levels.
// Unreadable text throws ContractError "<description> at line <l> column <c>".
nlohmann::json parse_json_argument(std::string_view text);
// The same, keeping the texts of the numbers written as floats, by which the operations below
// judge whether such a number is whole (on its text as written: 64.0 is, 64.000000000000001 is not).
nlohmann::json parse_json_argument(std::string_view text, vorn_common::NumberTexts& texts);

// ---- Catalog access, templates, schemas ------------------------------------------------------

// The whole catalog, each entry with its derived blocks.
nlohmann::json vorn_md_catalog_value();
// First 16 hexadecimal digits of the SHA-256 of the catalog's compact declared-order text.
std::string vorn_md_plan_catalog_hash();
nlohmann::json vorn_md_capabilities_value();
// The catalog entry a name, alias or command-line spelling resolves to; ContractError
// "unknown plan: {}" otherwise.
nlohmann::json vorn_md_plan_schema_value(std::string_view name);
// A one-analysis run request with placeholders for the required fields; ContractError
// "unknown analysis: {}" for a name that resolves to nothing.
nlohmann::json vorn_md_generate_template_value(std::string_view analysis_name, bool fill_defaults);
// The JSON Schema of "request", "result", "event" or "plot-manifest" ("plot_manifest"), in the
// "$defs" layout; the kind is trimmed and ASCII lower-cased first.
nlohmann::json vorn_md_schema_value(std::string_view kind);
// Moves every "definitions" to "$defs" and rewrites "#/definitions/" references, at every depth.
void vorn_md_schema_rewrite(nlohmann::json& value);

// ---- Validation report -----------------------------------------------------------------------

inline constexpr std::string_view kSchemaValidation = "E_SCHEMA_VALIDATION";

nlohmann::json vorn_md_validation_error(std::string_view code, std::string_view path, std::string message);
nlohmann::json vorn_md_validation_result_with_key(std::vector<nlohmann::json> errors, std::vector<std::string> warnings,
                                                  std::string_view key, std::optional<nlohmann::json> normalized);
nlohmann::json vorn_md_invalid_validation_result(std::string_view key, std::string_view path, std::string message);

// ---- Requests, results, events ---------------------------------------------------------------

// A `system`/`topology`/`trajectory`/`traj` value in normal form ({"path": ...} or the object), or
// the message that rejects it.
std::variant<nlohmann::json, std::string> vorn_md_coerce_io_spec(const nlohmann::json& value, std::string_view key);
// The run request's text fields and their rules; validation refuses a value that breaks its
// field's rule, naming the field. An analysis's own parameters are checked by its contract entry.
std::span<const vorn_common::agent::RuledField> vorn_md_request_ruled_fields();
// The validation report of a run request (key `normalized_request`).
nlohmann::json vorn_md_validate_request_value(nlohmann::json payload, bool strict, bool check_selections,
                                              const vorn_common::NumberTexts& texts = {});
// The request in canonical shape: alternative keys folded, canonical analysis names, parameter
// defaults filled in, unknown keys dropped when asked. A non-object comes back unchanged.
nlohmann::json vorn_md_normalize_request_value(nlohmann::json payload, bool strip_unknown,
                                               const vorn_common::NumberTexts& texts = {});
// Validation reports of a final run envelope (`normalized_result`) and of one run event
// (`normalized_event`).
nlohmann::json vorn_md_validate_result_value(const nlohmann::json& payload, const vorn_common::NumberTexts& texts = {});
nlohmann::json vorn_md_validate_event_value(const nlohmann::json& payload, const vorn_common::NumberTexts& texts = {});

// ---- Selection linting -----------------------------------------------------------------------

nlohmann::json vorn_md_lint_result(bool valid, std::string_view expression, std::string_view field_type,
                                   std::optional<std::uint64_t> matched, std::optional<std::uint64_t> total,
                                   std::optional<std::string> error, std::vector<std::string> warnings);
// Text checks of a selection expression and, with a structure file, its atom count.
nlohmann::json vorn_md_lint_selection_value(std::string_view expression, std::string_view field_type,
                                            const std::optional<std::string>& system_path);

// ---- Plots -----------------------------------------------------------------------------------

// The values of one field from an artefact's CSV companions, or nothing when none serves.
std::optional<std::vector<double>> vorn_md_read_companion_series(const nlohmann::json& artifact, std::string_view field);
// Writes one SVG per drawable plot recommendation of a run envelope into `out_dir` (default
// "plots") and returns the plot manifest. ContractError for a non-object envelope and for
// directory or file failures.
nlohmann::json vorn_md_render_plots_value(const nlohmann::json& envelope, const std::optional<std::string>& out_dir);

// ---- Suggestions -----------------------------------------------------------------------------

// The words of a (lower-cased) text, with plural forms of long words also in their singular.
std::set<std::string> vorn_md_expand_goal_words(std::string_view text);
// Catalog analyses ranked against a goal text: {"candidates", "goal", "total_analyses"}.
nlohmann::json vorn_md_suggest_analyses_value(std::string_view goal, const std::vector<std::string>& provided_fields,
                                              std::uint64_t top_n);

}  // namespace quor_py::contract
