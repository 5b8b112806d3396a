// The small constructors of catalog entries: field specifications, the field map from field
// tuples, text lists, and the two entry builders shared by families of entries.

#include "quor_py/contract/catalog.hpp"

#include <algorithm>

namespace quor_py::contract::catalog {

// `maximum` and `choices` have no parameter here, so they keep the record's own initial values,
// and a caller that needs them sets them on the returned spec. An empty `default_value` means the
// field has no default, which is not the same as a default of JSON null.
VornMdFieldSpec field(std::string type, std::string semantic_type, std::string description,
                      std::optional<nlohmann::json> default_value, std::optional<double> minimum,
                      std::optional<std::string> unit) {
    VornMdFieldSpec spec;
    spec.type = std::move(type);
    spec.semantic_type = std::move(semantic_type);
    spec.description = std::move(description);
    spec.default_value = std::move(default_value);
    spec.minimum = minimum;
    spec.unit = std::move(unit);
    return spec;
}

std::map<std::string, VornMdFieldSpec> field_map(const std::vector<FieldTuple>& tuples) {
    std::vector<std::pair<std::string, VornMdFieldSpec>> pairs;
    pairs.reserve(tuples.size());
    for (const auto& [name, type, semantic_type, description, default_value, minimum, unit] : tuples) {
        pairs.emplace_back(name, field(type, semantic_type, description, default_value, minimum, unit));
    }
    // The map would order the names by itself; what the stable sort settles is duplicates. Tuples
    // with equal names keep their given order, so `insert_or_assign` lets the last one win: with
    // two tuples named "cutoff", the second one's spec ends up in the map.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::string, VornMdFieldSpec> out;
    for (auto& [name, spec] : pairs) out.insert_or_assign(std::move(name), std::move(spec));
    return out;
}

std::vector<std::string> text_list(const std::vector<std::string_view>& texts) {
    // Copies the characters, so the result does not depend on how long the viewed texts live.
    return std::vector<std::string>(texts.begin(), texts.end());
}

// Entries built here require exactly one field, "selection"; everything else the analysis accepts
// goes into `optional_fields`. The names in both lists need a tuple in `field_tuples` to get a
// specification.
VornMdAnalysisContract native_matrix_contract(std::string name, std::vector<std::string> aliases, std::string description,
                                              std::vector<std::string> optional_fields,
                                              const std::vector<FieldTuple>& field_tuples, std::string artifact_kind,
                                              std::vector<std::string> artifact_fields, std::array<std::string, 3> tags,
                                              nlohmann::json example) {
    VornMdAnalysisContract entry;
    entry.name = std::move(name);
    entry.aliases = std::move(aliases);
    entry.description = std::move(description);
    entry.required_fields = {"selection"};
    entry.optional_fields = std::move(optional_fields);
    entry.fields = field_map(field_tuples);
    // Reads `entry.description`, not the parameter, which was moved from above; the assignment
    // must therefore stay ahead of this line. The format "npz" also gives the output its json and
    // csv companions when the entry is written.
    entry.outputs = {VornMdArtifactSpec{std::move(artifact_kind), "npz", std::move(artifact_fields), entry.description}};
    entry.tags.assign(tags.begin(), tags.end());
    entry.examples.push_back(std::move(example));
    return entry;
}

// Differs from `native_matrix_contract` in that the caller chooses the required fields, while the
// tags are fixed.
VornMdAnalysisContract lipid_matrix_contract(std::string name, std::vector<std::string> aliases, std::string description,
                                             std::vector<std::string> required_fields,
                                             std::vector<std::string> optional_fields,
                                             const std::vector<FieldTuple>& field_tuples, std::string output_kind,
                                             std::vector<std::string> output_fields, nlohmann::json example) {
    VornMdAnalysisContract entry;
    entry.name = std::move(name);
    entry.aliases = std::move(aliases);
    entry.description = std::move(description);
    entry.required_fields = std::move(required_fields);
    entry.optional_fields = std::move(optional_fields);
    entry.fields = field_map(field_tuples);
    entry.outputs = {VornMdArtifactSpec{std::move(output_kind), "npz", std::move(output_fields), entry.description}};
    entry.tags = {"membrane", "lipid"};
    entry.examples.push_back(std::move(example));
    return entry;
}

}  // namespace quor_py::contract::catalog
