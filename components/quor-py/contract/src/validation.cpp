// The validation report, and validation of run requests, run results and run events, with the
// request normalisation that a valid request is handed back in.

#include "quor_py/contract/catalog.hpp"
#include "quor_py/contract/operations.hpp"
#include "quor_py/contract/records.hpp"

#include <quor_core/text_scan.hpp>
#include <vorn_common/json_reader.hpp>
#include <vorn_common/json_text.hpp>
#include <vorn_common/record.hpp>

#include <charconv>
#include <functional>
#include <map>

namespace quor_py::contract {

using nlohmann::json;

// ---- Report --------------------------------------------------------------------------------

json vorn_md_validation_error(std::string_view code, std::string_view path, std::string message) {
    // The context object is present but empty, so every entry of a report has the same four keys.
    return json{{"code", code}, {"context", json::object()}, {"message", std::move(message)}, {"path", path}};
}

json vorn_md_validation_result_with_key(std::vector<json> errors, std::vector<std::string> warnings, std::string_view key,
                                        std::optional<json> normalized) {
    // Validity depends on errors alone; warnings leave a report valid. It has to be worked out
    // before the errors are moved into the report.
    const bool valid = errors.empty();
    json report = json::object();
    report["schema_version"] = kSchemaVersion;
    report["status"] = valid ? "ok" : "error";
    report["valid"] = valid;
    report["errors"] = json(std::move(errors));
    report["warnings"] = std::move(warnings);
    // The caller names the key of the normalised document, and the key is written as null when
    // there is none, so readers can rely on its presence.
    report[std::string(key)] = normalized ? std::move(*normalized) : json(nullptr);
    return report;
}

// Shortcut for faults that stop validation at once: a single schema error, no warnings and a null
// document.
json vorn_md_invalid_validation_result(std::string_view key, std::string_view path, std::string message) {
    return vorn_md_validation_result_with_key({vorn_md_validation_error(kSchemaValidation, path, std::move(message))}, {},
                                              key, std::nullopt);
}

namespace {

// Where a record reader failed, as a report path.
std::string reader_path(const vorn_common::RecordReadError& e) {
    // A failure of the document as a whole has an empty path, which reports show as root.
    std::string text = e.path_text();
    return text.empty() ? "root" : text;
}

bool blank(std::string_view text) { return quor_core::trim_white_space(text).empty(); }

// Shortest text that reads back as `value`, in plain notation, without a fraction when integral.
// The shortest digits come from the scientific form; they are then placed around the point, with
// zeros padding large and small magnitudes (1e300 is a 1 and 300 zeros, not the double's exact
// expansion).
std::string plain_number(double value) {
    // The scientific form is split into digits and an exponent, and point says where the decimal
    // point falls among the digits. 12.5 prints as 1.25e+01, so the digits are 125, point is 2 and
    // the result is 12.5. The value must be finite, since infinity and NaN have no exponent to
    // find. The shortest scientific text of a double takes at most 24 characters, so the buffer is
    // ample.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = text.front() == '-';
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars does not accept a leading plus sign, so parsing starts after it; a minus sign is
    // left in for from_chars to read.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    const int point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    // 0.0025 prints as 2.5e-03: the digits are 25 and point is -2, so two zeros go between "0."
    // and the digits.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1500 prints as 1.5e+03: the digits are 15 and point is 4, so two zeros follow. Zero also
        // ends here, with one digit and point 1.
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Signed and unsigned integers are separate types in the JSON library but share one name here,
// since the difference means nothing to whoever wrote the request.
const char* json_type_name(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "array";
    default: return "object";
    }
}

// `text`: the text the number was written with, where it was kept (integers are judged on it).
bool type_accepts(const std::string& type, const json& value, const std::string* text) {
    // An integer field may be written with a fraction of zero, as in 64.0, which is why the
    // written text matters. A float field takes integers too. A type without a test of its own
    // here is accepted as it is and left to the choice check.
    if (type == "integer") return vorn_common::json_is_integer(value, text);
    if (type == "float") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    return true;
}

// The list is written like a JSON array; quotes and backslashes within a choice are escaped so
// that its limits stay clear in the message.
std::string quoted_choices(const std::vector<std::string>& choices) {
    std::string out = "[";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (const char c : choices[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// A histogram's bin count past this would not fit in memory (8 bytes a bin); a real one holds
// thousands.
constexpr double kMaxBinCount = 1e8;

// The size of one cell of a grid or histogram: a step of zero gives no cell to count into.
bool grid_step(std::string_view field) {
    // Matches three exact names and any name ending in "spacing", so a new float field with such a
    // name falls under the zero check in check_field without further edits.
    return field == "bin" || field == "delta" || field == "voxel_size" || field.ends_with("spacing");
}

// Type, range and choice checks of one parameter; the first failed step ends them. `field` is
// the parameter's name: bin counts are held to a budget and grid steps above zero.
void check_field(const VornMdFieldSpec& spec, const json& value, const std::string& path, const std::string* text,
                 std::vector<json>& errors, std::string_view field = {}) {
    // A wrong type is the one early return, because the later checks would make no sense of the
    // value. The range, grid step and choice checks do not stop one another, so a single field can
    // add several entries. With the default empty field name, neither the bin budget nor the grid
    // step rule applies.
    if (!type_accepts(spec.type, value, text)) {
        errors.push_back(vorn_md_validation_error("E_FIELD_TYPE", path,
                                                  "Expected " + spec.type + ", got " + json_type_name(value)));
        return;
    }
    if (value.is_number()) {
        // An integer field's number as the integer it reads as (-0 and -0.0 are 0).
        const double number =
            (spec.type == "integer" ? vorn_common::json_integer_canonical(value, text) : value).get<double>();
        // Both limits are inclusive: a value equal to the minimum or the maximum passes.
        if (spec.minimum && number < *spec.minimum)
            errors.push_back(vorn_md_validation_error(
                "E_VALUE_RANGE", path, "Value " + plain_number(number) + " below minimum " + plain_number(*spec.minimum)));
        // A maximum in the spec replaces the bin budget, even when it is larger. Without one,
        // 200000000 bins are refused with "Value 200000000 above maximum 100000000".
        if (spec.maximum && number > *spec.maximum)
            errors.push_back(vorn_md_validation_error(
                "E_VALUE_RANGE", path, "Value " + plain_number(number) + " above maximum " + plain_number(*spec.maximum)));
        else if (!spec.maximum && spec.type == "integer" && field.ends_with("bins") && number > kMaxBinCount)
            errors.push_back(vorn_md_validation_error(
                "E_VALUE_RANGE", path, "Value " + plain_number(number) + " above maximum " + plain_number(kMaxBinCount)));
        // If the spec has a minimum above zero, a 0 has already been reported as below it, so this
        // test stays silent to avoid a second entry for the same value.
        if (spec.type == "float" && grid_step(field) && number == 0.0 && (!spec.minimum || *spec.minimum <= 0.0))
            errors.push_back(vorn_md_validation_error("E_VALUE_RANGE", path,
                                                      "Value 0 must be above 0: a grid step of zero holds no cell"));
    }
    if (spec.choices) {
        const auto& choices = *spec.choices;
        // The is_string test has to come first, because get_ref throws on any other type. A value
        // that is not a string therefore counts as an invalid choice, not as a type error.
        const bool chosen = value.is_string() &&
                            std::find(choices.begin(), choices.end(), value.get_ref<const std::string&>()) != choices.end();
        if (!chosen)
            errors.push_back(vorn_md_validation_error("E_INVALID_CHOICE", path,
                                                      "Invalid choice: " + vorn_common::compact_json_text(value) +
                                                          ". Must be one of " + quoted_choices(choices)));
    }
}

// The path of a structure file named by the request, for the selection lint.
std::optional<std::string> structure_path(const json& request) {
    // system is tried before topology, each as a plain string or as an object with a path. A
    // missing, blank or non-text path moves on to the next key, and if neither helps the
    // selections are linted on their text alone.
    for (const char* key : {"system", "topology"}) {
        const auto it = request.find(key);
        if (it == request.end()) continue;
        const json* path = &*it;
        if (it->is_object()) {
            const auto p = it->find("path");
            if (p == it->end()) continue;
            path = &*p;
        }
        if (path->is_string() && !blank(path->get_ref<const std::string&>()))
            return std::string(quor_core::trim_white_space(path->get_ref<const std::string&>()));
    }
    return std::nullopt;
}

// Expects a request whose analyses key exists, since indexing a const object by a missing key is
// undefined. The validator calls it with the normalised request, where the key has just been set.
void lint_selections(const json& request, std::vector<json>& errors, std::vector<std::string>& warnings) {
    const auto structure = structure_path(request);
    const json& analyses = request["analyses"];
    for (std::size_t i = 0; i < analyses.size(); ++i) {
        const json& element = analyses[i];
        // Entries that can't be matched to the catalog are passed over without an error, because
        // the validator has already reported unknown and empty names.
        if (!element.is_object() || !element.contains("name") || !element["name"].is_string()) continue;
        const auto entry = vorn_md_contract_for_name(element["name"].get_ref<const std::string&>());
        if (!entry) continue;
        for (const auto& [field, spec] : entry->fields) {
            // The other fields are not atom expressions. The semantic type is also passed on, so
            // the lint result can name it.
            if (spec.semantic_type != "selection" && spec.semantic_type != "mask") continue;
            const auto it = element.find(field);
            if (it == element.end() || !it->is_string()) continue;
            const json lint = vorn_md_lint_selection_value(it->get_ref<const std::string&>(), spec.semantic_type, structure);
            const std::string path = "analyses[" + std::to_string(i) + "]." + field;
            // The warnings of a valid expression, such as matching zero atoms or a structure that
            // would not load, are carried into the report with the field's path in front and leave
            // the request valid.
            if (lint["valid"] == true) {
                for (const auto& warning : lint["warnings"])
                    if (warning.is_string()) warnings.push_back(path + ": " + warning.get<std::string>());
            } else {
                const json& error = lint["error"];
                errors.push_back(vorn_md_validation_error("E_SELECTION_INVALID", path,
                                                          error.is_string() ? error.get<std::string>()
                                                                            : std::string("Selection syntax error")));
            }
        }
    }
}

// One of two alternative top-level keys: both present, one present (checked), or neither.
void check_alternatives(const json& payload, const char* first, const char* second, json& normalized,
                        std::vector<json>& errors) {
    // first is the name kept in the normalised request and second is the other accepted spelling.
    // A payload with topology "a.pdb" ends up with system {"path": "a.pdb"} and no topology.
    // Presence is judged by the key alone, so a null value counts as present and is then refused
    // by the coercion.
    const bool has_first = payload.contains(first);
    const bool has_second = payload.contains(second);
    if (has_first && has_second) {
        errors.push_back(vorn_md_validation_error(kSchemaValidation, "root",
                                                  std::string("specify only one of `") + first + "` or `" + second + "`"));
    } else if (has_first || has_second) {
        // Errors name the key the caller used, not the one it will be stored under.
        const char* key = has_first ? first : second;
        auto spec = vorn_md_coerce_io_spec(payload[key], key);
        if (auto* message = std::get_if<std::string>(&spec)) {
            errors.push_back(vorn_md_validation_error(kSchemaValidation, key, std::move(*message)));
        } else {
            normalized[first] = std::move(std::get<json>(spec));
            // Erasing a key that isn't there does nothing, so this line serves both spellings.
            normalized.erase(second);
        }
    } else {
        errors.push_back(vorn_md_validation_error(kSchemaValidation, "root",
                                                  std::string("one of `") + first + "` or `" + second + "` is required"));
    }
}

// The pointer of an analysis entry's field ("/analyses/0/bins"): where its number's text is kept.
using vorn_common::agent::FieldRule;

// The files a run reads and writes (a structure or trajectory given as a path or as an object with
// its path), and the text the run reads or records.
constexpr vorn_common::agent::RuledField kRuledFields[] = {
    {"/output_dir", FieldRule::Path},
    {"/system", FieldRule::Path},
    {"/system/path", FieldRule::Path},
    {"/topology", FieldRule::Path},
    {"/topology/path", FieldRule::Path},
    {"/trajectory", FieldRule::Path},
    {"/trajectory/path", FieldRule::Path},
    {"/traj", FieldRule::Path},
    {"/traj/path", FieldRule::Path},
    {"/inputs/*", FieldRule::Path},
    {"/inputs/*/path", FieldRule::Path},
    // Written by the runner, and read by the plots, under `output_dir` when relative.
    {"/analyses/*/out", FieldRule::ResolvedPath},
    {"/version", FieldRule::Text},
    {"/run_id", FieldRule::Text},
    {"/device", FieldRule::Text},
    {"/stream", FieldRule::Text},
    {"/analyses/*/name", FieldRule::Text},
    {"/analyses/*/device", FieldRule::Text},
};

// Index 2 and field bins give "/analyses/2/bins". This is the form in which number texts are
// looked up, and it differs from the "analyses[2].bins" form shown in reports, so the two can't be
// exchanged.
std::string analysis_field_pointer(std::size_t index, const std::string& field) {
    std::string pointer = "/analyses/" + std::to_string(index);
    vorn_common::append_pointer_token(pointer, field);
    return pointer;
}

}  // namespace

// ---- Requests --------------------------------------------------------------------------------

std::span<const vorn_common::agent::RuledField> vorn_md_request_ruled_fields() { return kRuledFields; }

// The string alternative of the result is an error message and the json alternative is the
// accepted spec. A path string is trimmed and wrapped in an object, so later code meets one shape.
// An object needs to be non-empty and is passed on unchanged; whether it has a path is not checked
// here.
std::variant<json, std::string> vorn_md_coerce_io_spec(const json& value, std::string_view key) {
    if (value.is_string()) {
        const std::string_view path = quor_core::trim_white_space(value.get_ref<const std::string&>());
        if (path.empty()) return std::string(key) + " path cannot be empty";
        return json{{"path", path}};
    }
    if (value.is_object()) {
        if (value.empty()) return std::string(key) + " spec cannot be empty";
        return value;
    }
    return std::string(key) + " must be a path string or object";
}

// The stages run from coarse to fine: the rules for paths and text, then the record reader, then
// the checks against the catalog. Failures in the first two end the validation, while catalog
// checks go on collecting errors so that one report shows them all. The strict flag decides
// whether unknown analysis fields are errors, and check_selections adds the selection lint.
json vorn_md_validate_request_value(json payload, bool strict, bool check_selections, const vorn_common::NumberTexts& texts) {
    static constexpr std::string_view key = "normalized_request";
    if (!payload.is_object()) return vorn_md_invalid_validation_result(key, "root", "request payload must be an object");
    // A value its field's rule refuses is refused as given, before a reader shows it.
    if (const auto faults = vorn_common::agent::ruled_field_problems(payload, kRuledFields); !faults.empty()) {
        // All refused values are reported together, but no other check runs beside them.
        std::vector<json> errors;
        for (const auto& fault : faults)
            errors.push_back(vorn_md_validation_error(kSchemaValidation, vorn_common::agent::dotted_field(fault.pointer), fault.message));
        return vorn_md_validation_result_with_key(std::move(errors), {}, key, std::nullopt);
    }
    try {
        // The record itself is discarded; the call is made for its checks. The code below fetches
        // the version, the analyses and their names as given types without testing them again, so
        // it must not run on a payload that failed here.
        read_run_request(vorn_common::compact_json_text(payload, texts));
    } catch (const vorn_common::RecordReadError& e) {
        return vorn_md_invalid_validation_result(key, reader_path(e), e.what());
    }

    std::vector<json> errors;
    std::vector<std::string> warnings;
    // A request without a version is taken to have the current one, which is then written into the
    // normalised request.
    const std::string version = payload.contains("version") ? payload["version"].get<std::string>() : std::string(kSchemaVersion);
    if (version != kSchemaVersion)
        errors.push_back(vorn_md_validation_error(
            kSchemaValidation, "version",
            "unsupported run config version: " + version + "; expected " + std::string(kSchemaVersion)));

    // Checks read the payload as given and write their changes to this copy, so the order of the
    // checks cannot alter what a later one sees.
    json normalized = payload;
    normalized["version"] = version;
    check_alternatives(payload, "system", "topology", normalized, errors);
    check_alternatives(payload, "trajectory", "traj", normalized, errors);

    const json& analyses = payload["analyses"];
    if (analyses.empty())
        errors.push_back(vorn_md_validation_error(kSchemaValidation, "analyses", "analyses must contain at least one item"));
    // Fields that any analysis may carry. They are passed over in the field loop below, so they
    // are neither unknown in strict mode nor checked against the entry's specs.
    const auto& shared = VORN_MD_AGENT_CONTRACT_CATALOG.get().analysis_shared_fields;
    json normalized_analyses = json::array();
    for (std::size_t i = 0; i < analyses.size(); ++i) {
        const json& element = analyses[i];
        const std::string at = "analyses[" + std::to_string(i) + "]";
        const std::string name(quor_core::trim_white_space(element["name"].get_ref<const std::string&>()));
        if (name.empty()) {
            errors.push_back(vorn_md_validation_error(kSchemaValidation, at + ".name", "analysis name cannot be empty"));
            // A rejected entry is still appended as given. The list must keep one element for each
            // input element, because the selection lint builds its report paths from positions in
            // it.
            normalized_analyses.push_back(element);
            continue;
        }
        const auto entry = vorn_md_contract_for_name(name);
        if (!entry) {
            errors.push_back(vorn_md_validation_error(kSchemaValidation, at + ".name", "unknown analysis: " + name));
            normalized_analyses.push_back(element);
            continue;
        }
        json copy = element;
        // An alias is replaced by the catalog name, so later steps and the caller see one
        // spelling.
        copy["name"] = entry->name;
        // An analysis that is known but can't be run from a request gives a warning, and the
        // request can still be valid.
        if (const auto why = vorn_md_not_runnable_reason(entry->name))
            warnings.push_back(at + ".name: " + entry->name + " is not runnable from the request: " + *why);
        for (const auto& field : entry->required_fields) {
            const auto it = element.find(field);
            // A field that is present but null or blank counts as missing.
            if (it == element.end() || it->is_null() || (it->is_string() && blank(it->get_ref<const std::string&>())))
                errors.push_back(vorn_md_validation_error("E_REQUIRED_FIELD", at + "." + field,
                                                          entry->name + " requires field '" + field + "'"));
        }
        for (const auto& [field, value] : element.items()) {
            if (field == "name" || std::find(shared.begin(), shared.end(), field) != shared.end()) continue;
            const auto spec = entry->fields.find(field);
            if (spec == entry->fields.end()) {
                // Outside strict mode an unknown field is neither reported nor removed: it stays
                // in the copy and is handed back with the request.
                if (strict)
                    errors.push_back(vorn_md_validation_error("E_UNKNOWN_FIELD", at + "." + field,
                                                              "Unknown field for " + entry->name + ": " + field));
                continue;
            }
            // The text is looked up by the position in the given request, where the number was
            // written.
            check_field(spec->second, value, at + "." + field, texts.find(analysis_field_pointer(i, field)), errors, field);
        }
        normalized_analyses.push_back(std::move(copy));
    }
    normalized["analyses"] = std::move(normalized_analyses);

    // Linting has to wait until the alternatives are merged and the analyses replaced, since it
    // reads both from the normalised copy. It also has to come before the test for errors, as a
    // bad selection must hold back the normalised request.
    if (check_selections) lint_selections(normalized, errors, warnings);

    std::optional<json> result;
    // Defaults are filled in only for a request without errors, so an invalid one is reported with
    // a null document. Unknown fields are kept here because strict mode has already dealt with
    // them.
    if (errors.empty()) result = vorn_md_normalize_request_value(std::move(normalized), false, texts);
    return vorn_md_validation_result_with_key(std::move(errors), std::move(warnings), key, std::move(result));
}

// This can be called on a payload that has not been validated: values of an unexpected shape are
// left as they are, and no errors are reported.
json vorn_md_normalize_request_value(json payload, bool strip_unknown, const vorn_common::NumberTexts& texts) {
    if (!payload.is_object()) return payload;
    // The value is moved out before the erase, which invalidates the iterator. If both spellings
    // are present, system or trajectory wins and the alternative is dropped. The value only
    // changes its key here; a plain path string stays a string.
    for (const auto& [alternative, key] : {std::pair{"topology", "system"}, std::pair{"traj", "trajectory"}}) {
        const auto it = payload.find(alternative);
        if (it == payload.end()) continue;
        json value = std::move(*it);
        payload.erase(alternative);
        if (!payload.contains(key)) payload[key] = std::move(value);
    }
    if (strip_unknown) {
        static const std::set<std::string> known = {"version",      "run_id", "system",      "topology",   "trajectory",
                                                    "traj",         "inputs", "device",      "stream",     "chunk_frames",
                                                    "output_dir",   "checkpoint", "fail_fast", "analyses"};
        // erase returns the iterator after the removed key, so the loop steps forward itself only
        // when it keeps one.
        for (auto it = payload.begin(); it != payload.end();) {
            if (known.contains(it.key())) ++it;
            else it = payload.erase(it);
        }
    }
    // Integers written with a fraction (64.0) go on as integers, which the plans' keywords take.
    // The texts kept are those of the request as given: normalising moves no number.
    if (const auto chunk = payload.find("chunk_frames"); chunk != payload.end())
        *chunk = vorn_common::json_integer_canonical(std::move(*chunk), texts.find("/chunk_frames"));
    // checkpoint is searched for its interval only when it is an object; other forms pass through
    // unchanged.
    if (const auto checkpoint = payload.find("checkpoint"); checkpoint != payload.end() && checkpoint->is_object())
        if (const auto interval = checkpoint->find("interval_frames"); interval != checkpoint->end())
            *interval = vorn_common::json_integer_canonical(std::move(*interval), texts.find("/checkpoint/interval_frames"));
    const auto analyses = payload.find("analyses");
    if (analyses == payload.end() || !analyses->is_array()) return payload;
    const auto& shared = VORN_MD_AGENT_CONTRACT_CATALOG.get().analysis_shared_fields;
    // The index doubles as the key to the number texts, so the analyses must still be in the order
    // of the given request.
    for (std::size_t index = 0; index < analyses->size(); ++index) {
        json& element = (*analyses)[index];
        if (!element.is_object()) continue;
        const auto name = element.find("name");
        if (name == element.end() || !name->is_string()) continue;
        const auto entry = vorn_md_contract_for_name(name->get_ref<const std::string&>());
        // With no catalog entry there is nothing to tell known fields from unknown ones, so the
        // element keeps all its fields even when stripping is asked for.
        if (!entry) continue;
        *name = entry->name;
        if (strip_unknown) {
            for (auto it = element.begin(); it != element.end();) {
                // The name is kept explicitly, so stripping does not depend on the catalog listing
                // it as a field.
                const bool keep = it.key() == "name" || entry->fields.contains(it.key()) ||
                                  std::find(shared.begin(), shared.end(), it.key()) != shared.end();
                if (keep) ++it;
                else it = element.erase(it);
            }
        }
        // A default goes in when the key is absent; an explicit null is left standing. Integers
        // that were given are rewritten instead, so 64.0 becomes 64, and catalog defaults are used
        // as they are.
        for (const auto& [field, spec] : entry->fields) {
            if (spec.default_value && !element.contains(field)) element[field] = *spec.default_value;
            else if (spec.type == "integer" && element.contains(field))
                element[field] = vorn_common::json_integer_canonical(std::move(element[field]),
                                                                     texts.find(analysis_field_pointer(index, field)));
        }
        // Handled by name because the loop above visits only the fields of the entry itself, which
        // need not include this one.
        if (const auto chunk = element.find("chunk_frames"); chunk != element.end())
            *chunk = vorn_common::json_integer_canonical(std::move(*chunk), texts.find(analysis_field_pointer(index, "chunk_frames")));
    }
    return payload;
}

// ---- Results and events ----------------------------------------------------------------------

namespace {

using PayloadCheck = std::function<json(std::string_view)>;

// Hides the record type behind one signature: text in, the record's json out. This lets readers of
// different records share a map, with the to_json overload chosen at compile time from the
// reader's return type. The reader's exceptions pass through to the caller.
template <class R>
PayloadCheck payload_check(R (*read)(std::string_view)) {
    return [read](std::string_view text) { return to_json(read(text)); };
}

// Reads the payload's compact text as its record and writes the record back; the one error entry
// otherwise.
std::variant<json, json> vorn_md_validate_serializable_payload(const json& payload, const PayloadCheck& check,
                                                               const vorn_common::NumberTexts& texts) {
    std::string text;
    try {
        // Number texts, when there are any, are written in place of the parsed values, so the
        // reader judges a number as it was written.
        text = texts.empty() ? vorn_common::compact_json_text(payload) : vorn_common::compact_json_text(payload, texts);
    } catch (const std::exception& e) {
        // Both alternatives have the same type, so they are told apart by index: 0 is the
        // normalised payload and 1 is the error entry. Construction and reading both have to go by
        // index, as a lookup by type would not compile.
        return std::variant<json, json>(std::in_place_index<1>, vorn_md_validation_error(kSchemaValidation, "root", e.what()));
    }
    try {
        return std::variant<json, json>(std::in_place_index<0>, check(text));
    } catch (const vorn_common::RecordReadError& e) {
        // The record reader's error is caught ahead of the general handler because it knows which
        // field failed; other exceptions are reported at root.
        return std::variant<json, json>(std::in_place_index<1>,
                                        vorn_md_validation_error(kSchemaValidation, reader_path(e), e.what()));
    } catch (const std::exception& e) {
        return std::variant<json, json>(std::in_place_index<1>, vorn_md_validation_error(kSchemaValidation, "root", e.what()));
    }
}

// The views refer to string literals, and the instances are function-local statics, so nothing
// here owns or copies text.
struct DocumentKind {
    std::string_view key;           // the discriminating key
    std::string_view normalized;    // the report's key of the normalised payload
    std::string_view noun;          // "run result" / "run event"
    std::string_view unsupported;   // prefix of the message for an unknown value
    std::string_view expected;      // its suffix
};

// The discriminating key is examined before any record is read, because its value decides which
// reader applies. Each failed step returns a report with a single error, under the normalised key
// of this kind of document.
json validate_document(const json& payload, const DocumentKind& kind, const std::map<std::string, PayloadCheck>& checks,
                       const vorn_common::NumberTexts& texts) {
    const std::string key(kind.key);
    const std::string noun(kind.noun);
    if (!payload.is_object())
        return vorn_md_invalid_validation_result(kind.normalized, "root", noun + " payload must be an object");
    const auto it = payload.find(key);
    if (it == payload.end())
        return vorn_md_invalid_validation_result(kind.normalized, key,
                                                 noun + " payload missing required `" + key + "` field");
    if (!it->is_string())
        return vorn_md_invalid_validation_result(kind.normalized, key, noun + " `" + key + "` must be a string");
    const auto& value = it->get_ref<const std::string&>();
    // The lookup is exact, so a value in other letter case is unsupported, and the message repeats
    // it as given.
    const auto check = checks.find(value);
    if (check == checks.end())
        return vorn_md_invalid_validation_result(kind.normalized, key,
                                                 std::string(kind.unsupported) + value + std::string(kind.expected));
    auto outcome = vorn_md_validate_serializable_payload(payload, check->second, texts);
    if (outcome.index() == 1) return vorn_md_validation_result_with_key({std::move(std::get<1>(outcome))}, {}, kind.normalized, std::nullopt);
    // The document handed back is what the record wrote, not the payload itself, so it has passed
    // through the record's own field rules.
    return vorn_md_validation_result_with_key({}, {}, kind.normalized, std::move(std::get<0>(outcome)));
}

}  // namespace

json vorn_md_validate_result_value(const json& payload, const vorn_common::NumberTexts& texts) {
    // The list of expected values in the message is written by hand and has to be kept in step
    // with the keys of the map below. ok and dry_run lead to the same reader, since both are
    // outcomes of the success envelope.
    static const DocumentKind kind{"status", "normalized_result", "run result",
                                   "unsupported run result status: ", "; expected one of ok, dry_run, error"};
    static const std::map<std::string, PayloadCheck> checks = {
        {"ok", payload_check(read_run_success_envelope)},
        {"dry_run", payload_check(read_run_success_envelope)},
        {"error", payload_check(read_run_error_envelope)},
    };
    return validate_document(payload, kind, checks, texts);
}

json vorn_md_validate_event_value(const json& payload, const vorn_common::NumberTexts& texts) {
    // As with results, the seven names in the message repeat the keys of the map, so a new event
    // needs an entry in both as well as a reader and a to_json overload for its record.
    static const DocumentKind kind{
        "event", "normalized_event", "run event", "unsupported run event: ",
        "; expected one of run_started, analysis_started, checkpoint, analysis_completed, analysis_failed, run_completed, "
        "run_failed"};
    static const std::map<std::string, PayloadCheck> checks = {
        {"run_started", payload_check(read_run_started_event)},
        {"analysis_started", payload_check(read_analysis_started_event)},
        {"checkpoint", payload_check(read_checkpoint_event)},
        {"analysis_completed", payload_check(read_analysis_completed_event)},
        {"analysis_failed", payload_check(read_analysis_failed_event)},
        {"run_completed", payload_check(read_run_completed_event)},
        {"run_failed", payload_check(read_run_failed_event)},
    };
    return validate_document(payload, kind, checks, texts);
}

}  // namespace quor_py::contract
