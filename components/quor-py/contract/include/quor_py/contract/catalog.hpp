#pragma once
// The analysis catalog of the agent contract: its records, the values derived from an entry each
// time it is written (input requirements, default plot recommendations and companions), the
// fixed report bundles, and the process-wide catalog built once on first use.

#include "quor_py/contract/records.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quor_py::contract {

struct VornMdFieldSpec {
    std::string type;           // "string", "integer", "float", "boolean", "array", "path"
    std::string semantic_type;  // "selection", "mask", "string", "charges", "vector", ...
    std::optional<std::string> description;
    std::optional<nlohmann::json> default_value;  // JSON key "default"
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::string> unit;
    std::optional<std::vector<std::string>> choices;
};

struct VornMdArtifactSpec {
    std::string kind;    // "histogram", "table", "timeseries", "profile", "grid", "artifact"
    std::string format;  // "npz", "json", "dx"
    std::vector<std::string> fields;
    std::optional<std::string> description;
    // The unit of each field whose name does not spell it, at the request's defaults ("angstrom",
    // "degree", "dimensionless"); a plot axis takes it over the name's.
    std::map<std::string, std::string> units = {};
};

struct InputRequirements {
    std::vector<std::string> required;
    std::vector<std::string> optional;
    bool requires_box = false;
    bool requires_velocities = false;
    bool requires_charges = false;
    bool requires_selections = false;
    bool supports_no_trajectory = false;
    std::vector<std::string> selection_fields;
};

struct ArtifactCompanionSpec {
    std::string format;
    std::string role;
    std::vector<std::string> columns;
};

struct VornMdAnalysisContract {
    std::string name;
    std::vector<std::string> aliases;
    std::string description;
    std::vector<std::string> required_fields;
    std::vector<std::string> optional_fields;
    std::map<std::string, VornMdFieldSpec> fields;
    std::vector<VornMdArtifactSpec> outputs;
    std::vector<std::string> tags;
    std::vector<nlohmann::json> examples;
};

struct VornMdContractCatalog {
    std::string schema_version;
    std::vector<std::string> analysis_shared_fields;
    std::map<std::string, std::string> cli_to_analysis;
    std::vector<VornMdAnalysisContract> analyses;
};

struct AnalysisBundle {
    std::string name;
    std::string description;
    std::vector<std::string> analyses;
    std::optional<std::vector<std::string>> external_tables;
};

// The four report bundles, in their fixed order.
const std::vector<AnalysisBundle>& analysis_bundles();

// ---- Values derived when an entry is written -----------------------------------------------

InputRequirements vorn_md_input_requirements(const VornMdAnalysisContract& entry);
// What a request for the analysis cannot give the plan that computes it (or that no plan computes
// it); nothing for an analysis that runs from its request.
std::optional<std::string> vorn_md_not_runnable_reason(std::string_view analysis);
std::vector<ArtifactCompanionSpec> vorn_md_default_companion_specs(const VornMdArtifactSpec& artifact);
std::vector<PlotRecommendation> vorn_md_default_plot_recommendations(const VornMdArtifactSpec& artifact);
// The axis of a field, its units inferred from the field name's suffix.
PlotAxisSpec vorn_md_plot_axis(std::string_view field, std::optional<std::string> source = std::nullopt);
// "rg_nm" -> "Rg Nm": underscores become blanks and each word starts upper-case.
std::string vorn_md_title_from_field(std::string_view field);

// ---- Writing -------------------------------------------------------------------------------

// As generic JSON values (keys sorted).
nlohmann::json to_json(const VornMdContractCatalog& value);
nlohmann::json to_json(const VornMdAnalysisContract& value);
nlohmann::json to_json(const VornMdFieldSpec& value);
nlohmann::json to_json(const VornMdArtifactSpec& value);
nlohmann::json to_json(const InputRequirements& value);
nlohmann::json to_json(const ArtifactCompanionSpec& value);
nlohmann::json to_json(const AnalysisBundle& value);

// As compact JSON text with every record's keys in declared order (the text behind the catalog
// digest).
std::string to_compact_text(const VornMdContractCatalog& value);
std::string to_compact_text(const VornMdAnalysisContract& value);
std::string to_compact_text(const VornMdFieldSpec& value);
std::string to_compact_text(const VornMdArtifactSpec& value);
std::string to_compact_text(const InputRequirements& value);
std::string to_compact_text(const ArtifactCompanionSpec& value);

// ---- The process-wide catalog --------------------------------------------------------------

// Holds the built-in catalog once built: the first `get()` runs the builder (concurrent first
// callers wait for it; a build that throws leaves the cell empty for the next caller), and every
// later `get()` returns the same record.
class CatalogCell {
public:
    constexpr CatalogCell() = default;
    CatalogCell(const CatalogCell&) = delete;
    CatalogCell& operator=(const CatalogCell&) = delete;

    const VornMdContractCatalog& get();

private:
    std::once_flag once_;
    std::optional<VornMdContractCatalog> catalog_;
};

extern CatalogCell VORN_MD_AGENT_CONTRACT_CATALOG;

// ---- Name lookup and suggestions -----------------------------------------------------------

// A copy of the entry that `text` names (trimmed of white space at both ends, then matched
// exactly against the analysis names, aliases and command-line names), or nothing.
std::optional<VornMdAnalysisContract> vorn_md_contract_for_name(std::string_view text);

// The entry's required fields, in order, that are not among `provided`.
std::vector<std::string> missing_required_fields(const VornMdAnalysisContract& entry,
                                                 const std::set<std::string>& provided);

// One ranked analysis candidate of a goal-text suggestion.
struct SuggestionCandidate {
    std::string name;
    double score = 0.0;
    std::string reason;
};

// Suggestion objects {"missing_fields", "name", "reason", "score"} for the first `top_n`
// candidates, in rank order; a candidate whose name the lookup does not know counts against the
// limit but yields nothing.
nlohmann::json suggestion_entries(const std::vector<SuggestionCandidate>& ranked, std::size_t top_n,
                                  const std::set<std::string>& provided_fields);

namespace catalog {

// One field of an entry in compact form: name, type, semantic type, description, default,
// minimum, unit.
using FieldTuple = std::tuple<std::string, std::string, std::string, std::string, std::optional<nlohmann::json>,
                              std::optional<double>, std::optional<std::string>>;

// A field specification with the description always present and no maximum or choices.
VornMdFieldSpec field(std::string type, std::string semantic_type, std::string description,
                      std::optional<nlohmann::json> default_value, std::optional<double> minimum,
                      std::optional<std::string> unit);

// The `fields` map of an entry from its tuples; of two tuples with one name the later wins.
std::map<std::string, VornMdFieldSpec> field_map(const std::vector<FieldTuple>& tuples);

// A list of texts from constant texts, order and repeats kept.
std::vector<std::string> text_list(const std::vector<std::string_view>& texts);

// One entry with `selection` as its only required field, one "npz" artefact described like the
// entry, the three tags and the one example.
VornMdAnalysisContract native_matrix_contract(std::string name, std::vector<std::string> aliases, std::string description,
                                              std::vector<std::string> optional_fields,
                                              const std::vector<FieldTuple>& field_tuples, std::string artifact_kind,
                                              std::vector<std::string> artifact_fields, std::array<std::string, 3> tags,
                                              nlohmann::json example);

// One lipid entry: an "npz" artefact described like the entry, tags "membrane", "lipid", the one
// example.
VornMdAnalysisContract lipid_matrix_contract(std::string name, std::vector<std::string> aliases, std::string description,
                                             std::vector<std::string> required_fields,
                                             std::vector<std::string> optional_fields,
                                             const std::vector<FieldTuple>& field_tuples, std::string output_kind,
                                             std::vector<std::string> output_fields, nlohmann::json example);

// Builds the complete built-in catalog (58 analyses). Callers go through the catalog cell.
VornMdContractCatalog vorn_md_agent_contract_catalog_native();

}  // namespace catalog

}  // namespace quor_py::contract
