// Catalog and capabilities documents, single entries, request templates, the contract's JSON
// Schemas, and reading the JSON text of an argument.

#include "quor_py/contract/catalog.hpp"
#include "quor_py/contract/operations.hpp"

#include "ascii_text.hpp"

#include <quor_core/text_scan.hpp>
#include <vorn_common/json_reader.hpp>

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>

namespace quor_py::contract {

using nlohmann::json;

// A failure in the reader, whether at the value or in `finish()`, leaves as a ContractError with
// the same message, so callers have one error type to handle.
nlohmann::json parse_json_argument(std::string_view text) {
    try {
        vorn_common::JsonReader reader(text);
        json value = reader.read_value();
        reader.finish();
        return value;
    } catch (const vorn_common::RecordReadError& e) {
        throw ContractError(e.what());
    }
}

// Works as the overload above, but hands the caller's `texts` to the reader along with the value.
// Keep the error translation of the two the same.
nlohmann::json parse_json_argument(std::string_view text, vorn_common::NumberTexts& texts) {
    try {
        vorn_common::JsonReader reader(text);
        json value = reader.read_value(texts);
        reader.finish();
        return value;
    } catch (const vorn_common::RecordReadError& e) {
        throw ContractError(e.what());
    }
}

json vorn_md_catalog_value() { return to_json(VORN_MD_AGENT_CONTRACT_CATALOG.get()); }

namespace {

// Gives two lower-case digits per byte, the high half first: the byte 0xAF becomes "af". The 32
// bytes of a SHA-256 digest thus give 64 characters.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets `length`, which bounds the loop below; the buffer
    // itself is larger than this digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw ContractError("sha256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// The run error codes an agent may meet, in their documented order.
const std::vector<std::string>& capability_error_codes() {
    static const std::vector<std::string> codes = {
        "E_CONFIG_LOAD",       "E_CONFIG_VALIDATION",     "E_CONFIG_VERSION",        "E_CONFIG_MISSING_FIELD",
        "E_ANALYSIS_UNKNOWN",  "E_ANALYSIS_SPEC",         "E_SELECTION_EMPTY",       "E_SELECTION_INVALID",
        "E_SYSTEM_LOAD",       "E_TRAJECTORY_LOAD",       "E_TRAJECTORY_EOF",        "E_RUNTIME_EXEC",
        "E_OUTPUT_DIR",        "E_OUTPUT_WRITE",          "E_DEVICE_UNAVAILABLE",    "E_INPUT_MISSING",
        "E_UNSUPPORTED_FORMAT", "E_TOPOLOGY_TRAJECTORY_MISMATCH", "E_TOPOLOGY_ATOM_MISSING", "E_NO_FRAMES",
        "E_EXTERNAL_TABLE_LOAD", "E_EXTERNAL_TABLE_COLUMN", "E_PLOT_RENDER",          "E_BUNDLE_PARTIAL",
        "E_INTERNAL"};
    return codes;
}

}  // namespace

// Hashes the declared-order text, so reordering the members of a record description changes the
// hash just as new catalog data does. The bundles and the not-runnable reasons are not part of the
// catalog record, so editing them leaves it unchanged. The 16 digits kept are the first 64 bits of
// the digest.
std::string vorn_md_plan_catalog_hash() {
    return sha256_hex(to_compact_text(VORN_MD_AGENT_CONTRACT_CATALOG.get())).substr(0, 16);
}

json vorn_md_capabilities_value() {
    const auto& catalog = VORN_MD_AGENT_CONTRACT_CATALOG.get();
    json plans = json::array();
    json not_runnable = json::object();
    for (const auto& entry : catalog.analyses) {
        // An analysis that cannot run from a request is still listed among the plans; a reader has
        // to look it up in `not_runnable` as well.
        plans.push_back(entry.name);
        if (const auto why = vorn_md_not_runnable_reason(entry.name)) not_runnable[entry.name] = *why;
    }
    json bundles = json::array();
    for (const auto& bundle : analysis_bundles()) bundles.push_back(to_json(bundle));
    return json{{"analysis_bundles", std::move(bundles)},
                {"available_plans", std::move(plans)},
                {"error_codes", capability_error_codes()},
                {"not_runnable", std::move(not_runnable)},
                {"plan_catalog_hash", vorn_md_plan_catalog_hash()},
                {"schema_version", kSchemaVersion},
                {"supports_selection_linting", true},
                {"supports_streaming", true}};
}

// Aliases and command-line spellings resolve too, and the entry returned carries the analysis name
// rather than the spelling asked for.
json vorn_md_plan_schema_value(std::string_view name) {
    const auto entry = vorn_md_contract_for_name(name);
    if (!entry) throw ContractError("unknown plan: " + std::string(name));
    return to_json(*entry);
}

namespace {

// The semantic type is tested before the plain type, so a mask gets an expression placeholder
// whatever its type: "selection" gives "<selection_expression>". Numbers and booleans prefer the
// field's default; the other branches do not look at it.
json required_placeholder(const std::string& name, const VornMdFieldSpec& spec) {
    if (spec.semantic_type == "mask" || spec.semantic_type == "selection") return "<" + name + "_expression>";
    if (spec.semantic_type == "charges") return "by_resname";
    if (spec.type == "array") return json::array();
    // A number without a default is zero, or the nearest bound when zero lies outside the field's
    // range, so that the template passes request validation as it stands.
    const auto in_range = [&spec](double value) {
        // With a minimum of 0.5, zero becomes 0.5; with no minimum and a maximum of -1, it becomes
        // -1.
        if (spec.minimum && value < *spec.minimum) value = *spec.minimum;
        if (spec.maximum && value > *spec.maximum) value = *spec.maximum;
        return value;
    };
    if (spec.type == "float") return spec.default_value ? *spec.default_value : json(in_range(0.0));
    if (spec.type == "integer") {
        if (spec.default_value) return *spec.default_value;
        // Rounds up so that a fractional minimum still holds: 0.5 gives 1, where truncation would
        // give 0. The cast makes the JSON value an integer, not a float.
        return json(static_cast<std::int64_t>(std::ceil(in_range(0.0))));
    }
    if (spec.type == "boolean") return spec.default_value ? *spec.default_value : json(false);
    return "<" + name + ">";
}

}  // namespace

// The template carries the resolved analysis name even when an alias was passed. A required field
// that has no specification is left out, and `fill_defaults` affects optional fields only, since
// required ones take their defaults through `required_placeholder`.
json vorn_md_generate_template_value(std::string_view analysis_name, bool fill_defaults) {
    const auto entry = vorn_md_contract_for_name(analysis_name);
    if (!entry) throw ContractError("unknown analysis: " + std::string(analysis_name));
    json analysis = {{"name", entry->name}};
    for (const auto& name : entry->required_fields) {
        if (const auto it = entry->fields.find(name); it != entry->fields.end())
            analysis[name] = required_placeholder(name, it->second);
    }
    if (fill_defaults) {
        for (const auto& name : entry->optional_fields) {
            const auto it = entry->fields.find(name);
            // An optional field without a default is left out, because a placeholder would turn an
            // omitted option into a set one.
            if (it != entry->fields.end() && it->second.default_value) analysis[name] = *it->second.default_value;
        }
    }
    return json{{"analyses", json::array({std::move(analysis)})},
                {"system", {{"path", "<topology-path>"}}},
                {"trajectory", {{"path", "<trajectory-path>"}}},
                {"version", kSchemaVersion}};
}

// Works in place and recursively, moving "definitions" to "$defs" and redirecting the references
// to match. Both halves belong together: a reference left on the old path would point at nothing.
void vorn_md_schema_rewrite(json& value) {
    if (value.is_array()) {
        for (auto& element : value) vorn_md_schema_rewrite(element);
        return;
    }
    if (!value.is_object()) return;
    if (const auto it = value.find("definitions"); it != value.end()) {
        // The contents are moved out before the erase destroys them. This happens ahead of the
        // loop, which would otherwise lose its iterator, and it lets the loop visit the
        // definitions under their new key.
        json definitions = std::move(*it);
        value.erase(it);
        value["$defs"] = std::move(definitions);
    }
    static constexpr std::string_view prefix = "#/definitions/";
    for (auto& [key, item] : value.items()) {
        if (key == "$ref") {
            if (item.is_string()) {
                // `ref` points into `item`; the new text is complete before it is assigned, so the
                // old one is still readable. "#/definitions/AnalysisRequest" becomes
                // "#/$defs/AnalysisRequest", and a reference with another prefix stays as it is.
                const auto& ref = item.get_ref<const std::string&>();
                if (ref.size() >= prefix.size() && ref.compare(0, prefix.size(), prefix) == 0)
                    item = "#/$defs/" + ref.substr(prefix.size());
            }
            continue;
        }
        vorn_md_schema_rewrite(item);
    }
}

// The kind is trimmed and lower-cased first, so " Request " works, and the error message shows the
// text in that form.
json vorn_md_schema_value(std::string_view kind) {
    const std::string target = ascii_lower(quor_core::trim_white_space(kind));
    std::function<json()> generate;
    if (target == "request") generate = run_request_schema;
    else if (target == "result") generate = run_result_schema;
    else if (target == "event") generate = run_event_schema;
    else if (target == "plot-manifest" || target == "plot_manifest") generate = plot_manifest_schema;
    else
        throw ContractError("schema target must be 'request', 'result', 'event', or 'plot-manifest', got '" + target + "'");
    json schema = generate();
    // Must run before the lookups below, which search under "$defs".
    vorn_md_schema_rewrite(schema);
    if (target == "request") {
        // Follows the keys from `node` and gives null when one is missing or the end is not an
        // object; the additions below are then skipped without an error.
        const auto object_at = [](json* node, std::initializer_list<const char*> keys) -> json* {
            for (const char* key : keys) {
                if (!node->is_object()) return nullptr;
                const auto it = node->find(key);
                if (it == node->end()) return nullptr;
                node = &*it;
            }
            return node->is_object() ? node : nullptr;
        };
        if (json* name = object_at(&schema, {"$defs", "AnalysisRequest", "properties", "name"})) {
            // The enumeration holds analysis names only, so a request that uses an alias does not
            // match this schema.
            json names = json::array();
            for (const auto& entry : VORN_MD_AGENT_CONTRACT_CATALOG.get().analyses) names.push_back(entry.name);
            (*name)["enum"] = std::move(names);
        }
        // Makes the schema refuse a request with an empty list of analyses.
        if (json* analyses = object_at(&schema, {"properties", "analyses"})) (*analyses)["minItems"] = 1;
    }
    return schema;
}

}  // namespace quor_py::contract
