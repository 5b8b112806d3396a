// Builds the built-in analysis catalog from its entry tables.
//
// An entry table is a JSON array of entries in catalog order. An entry is either spelled out
// field by field (name, aliases, description, required_fields, optional_fields, fields as objects
// with the eight specification members, output, tags, examples), or handed to one of the two
// entry builders ("builder": "lipid_matrix" or "native_matrix") as its builder arguments, with its
// fields as tuples [name, type, semantic type, description, default, minimum, unit] (null for an
// absent part).

#include "quor_py/contract/catalog.hpp"

#include "catalog/catalog_data.hpp"

#include <algorithm>
#include <stdexcept>

namespace quor_py::contract::catalog {

namespace {

using nlohmann::json;

// An empty array gives an empty list, but null or an array with a non-text element throws a json
// type error, so a table must write [] for "none".
std::vector<std::string> builder_texts(const json& value) { return value.get<std::vector<std::string>>(); }

// Treats a missing member and a null one alike, as nullopt. A present value of the wrong type
// still throws instead of counting as absent.
template <class T>
std::optional<T> optional_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// Reads by position with at(), so all seven places must exist: a field with no default, minimum or
// unit still ends in null, null, null, and a shorter tuple throws. The tuple form has no place for
// a maximum or choices; a field that needs them must be spelled out.
std::vector<FieldTuple> field_tuples(const json& tuples) {
    std::vector<FieldTuple> out;
    for (const auto& t : tuples) {
        out.emplace_back(t.at(0).get<std::string>(), t.at(1).get<std::string>(), t.at(2).get<std::string>(),
                         t.at(3).get<std::string>(), t.at(4).is_null() ? std::nullopt : std::optional<json>(t.at(4)),
                         t.at(5).is_null() ? std::nullopt : std::optional<double>(t.at(5).get<double>()),
                         t.at(6).is_null() ? std::nullopt : std::optional<std::string>(t.at(6).get<std::string>()));
    }
    return out;
}

VornMdFieldSpec field_spec(const json& f) {
    VornMdFieldSpec spec;
    spec.type = f.at("type").get<std::string>();
    spec.semantic_type = f.at("semantic_type").get<std::string>();
    spec.description = optional_member<std::string>(f, "description");
    // Copies the default whenever the key exists, so an explicit null is stored as a JSON null. In
    // the tuple form, null means that there is no default.
    if (f.contains("default")) spec.default_value = f.at("default");
    spec.minimum = optional_member<double>(f, "minimum");
    spec.maximum = optional_member<double>(f, "maximum");
    spec.unit = optional_member<std::string>(f, "unit");
    spec.choices = optional_member<std::vector<std::string>>(f, "choices");
    return spec;
}

VornMdAnalysisContract spelled_out_entry(const json& e) {
    VornMdAnalysisContract entry;
    entry.name = e.at("name").get<std::string>();
    entry.aliases = builder_texts(e.at("aliases"));
    entry.description = e.at("description").get<std::string>();
    entry.required_fields = builder_texts(e.at("required_fields"));
    entry.optional_fields = builder_texts(e.at("optional_fields"));
    // Fields are keyed by name, and a later field with the same name replaces the earlier one.
    for (const auto& f : e.at("fields")) entry.fields.insert_or_assign(f.at("name").get<std::string>(), field_spec(f));
    const json& output = e.at("output");
    // A spelled-out entry yields exactly one output. Its units are not read here; entry_from_table
    // adds them once the entry is built.
    entry.outputs.push_back(VornMdArtifactSpec{output.at("kind").get<std::string>(), output.at("format").get<std::string>(),
                                               builder_texts(output.at("fields")),
                                               optional_member<std::string>(output, "description")});
    entry.tags = builder_texts(e.at("tags"));
    for (const auto& example : e.at("examples")) entry.examples.push_back(example);
    return entry;
}

VornMdAnalysisContract entry_from_table_fields(const json& e);

// The units an entry table gives its output's fields: "output_units" of a builder entry, the
// output's "units" of a spelled-out one.
std::map<std::string, std::string> output_units(const json& units) {
    std::map<std::string, std::string> out;
    if (units.is_object())
        for (const auto& [field, unit] : units.items()) out.emplace(field, unit.get<std::string>());
    return out;
}

// Applies units after the entry is built, so one check covers both builder entries and spelled-out
// ones.
VornMdAnalysisContract entry_from_table(const json& e) {
    VornMdAnalysisContract entry = entry_from_table_fields(e);
    // A top-level "output_units" wins over units inside "output". With neither present the pointer
    // stays null and the outputs keep whatever units they already had.
    const json* units = e.contains("output_units") ? &e.at("output_units")
                        : e.contains("output") && e.at("output").contains("units") ? &e.at("output").at("units") : nullptr;
    if (units) {
        // Every output gets the same map, replacing its earlier units, so each unit key must be a
        // field of each output. With output fields ["time"] and units {"area": "nm2"}, the search
        // for "area" reaches the end and the logic_error stops the whole catalog build.
        for (auto& output : entry.outputs) {
            output.units = output_units(*units);
            for (const auto& [field, unit] : output.units)
                if (std::find(output.fields.begin(), output.fields.end(), field) == output.fields.end())
                    throw std::logic_error("catalog table: " + entry.name + " gives a unit to " + field + ", no field of its output");
        }
    }
    return entry;
}

// An entry without "builder" reads as an empty text and falls through both tests to the
// spelled-out form. So does any other builder name, which then needs all the spelled-out members.
VornMdAnalysisContract entry_from_table_fields(const json& e) {
    const std::string builder = e.value("builder", "");
    if (builder == "lipid_matrix") {
        return lipid_matrix_contract(e.at("name").get<std::string>(), builder_texts(e.at("aliases")),
                                     e.at("description").get<std::string>(), builder_texts(e.at("required_fields")),
                                     builder_texts(e.at("optional_fields")), field_tuples(e.at("field_tuples")),
                                     e.at("output_kind").get<std::string>(), builder_texts(e.at("output_fields")), e.at("example"));
    }
    if (builder == "native_matrix") {
        const auto tags = builder_texts(e.at("tags"));
        // The count is checked before tags[0] to tags[2] are read, because operator[] on a vector
        // does no bounds check.
        if (tags.size() != 3) throw std::logic_error("catalog table: native_matrix entries take three tags");
        return native_matrix_contract(e.at("name").get<std::string>(), builder_texts(e.at("aliases")),
                                      e.at("description").get<std::string>(), builder_texts(e.at("optional_fields")),
                                      field_tuples(e.at("field_tuples")), e.at("output_kind").get<std::string>(),
                                      builder_texts(e.at("output_fields")), {tags[0], tags[1], tags[2]}, e.at("example"));
    }
    return spelled_out_entry(e);
}

// Command-line spellings beyond the names and their hyphenated forms.
const std::vector<std::pair<std::string, std::string>>& extra_cli_names() {
    // Built once, on the first call, and then shared. "linear-density" has to be listed because
    // "lineardensity" contains no underscore, so the hyphenation step cannot produce it.
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"ffv", "bondi_ffv"},
        {"fractional-free-volume", "bondi_ffv"},
        {"free-volume-grid", "free_volume"},
        {"voxel-free-volume", "free_volume"},
        {"membrane-packing-defects", "hydrophobic_defects"},
        {"linear-density", "lineardensity"},
    };
    return names;
}

}  // namespace

// Every call parses the tables again and returns a new catalog, so a caller that needs it often
// should keep the result. Malformed table text or a failed entry check throws, and no partial
// catalog is returned.
VornMdContractCatalog vorn_md_agent_contract_catalog_native() {
    VornMdContractCatalog catalog;
    catalog.schema_version = std::string(kSchemaVersion);
    catalog.analysis_shared_fields = {"out", "device", "chunk_frames"};
    // Only a capacity hint: a different number of entries still works, at the cost of a
    // reallocation or some spare space.
    catalog.analyses.reserve(58);
    for (const auto& table : catalog_tables()) {
        for (const auto& e : json::parse(table.json)) catalog.analyses.push_back(entry_from_table(e));
    }
    // Runs once all entries are in place. Only names are registered here, not aliases. A name such
    // as "free_volume" maps from itself and from "free-volume", with every underscore replaced.
    for (const auto& entry : catalog.analyses) {
        catalog.cli_to_analysis.emplace(entry.name, entry.name);
        if (entry.name.find('_') != std::string::npos) {
            std::string hyphenated = entry.name;
            std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
            catalog.cli_to_analysis.emplace(std::move(hyphenated), entry.name);
        }
    }
    // Added last, and emplace does not overwrite, so a spelling already derived from an entry name
    // keeps its target. Targets are inserted as written, so renaming an analysis means updating
    // extra_cli_names() too.
    for (const auto& [cli, name] : extra_cli_names()) catalog.cli_to_analysis.emplace(cli, name);
    return catalog;
}

}  // namespace quor_py::contract::catalog
