#include "vorn_common/record.hpp"

namespace vorn_common {

namespace detail {

std::uint64_t read_unsigned(JsonReader& r, std::uint64_t min, std::uint64_t max, std::string_view expected) {
    const JsonNumber n = r.read_number(expected);
    if (n.kind == JsonNumber::Kind::Float) r.fail("invalid type: " + describe_json_number(n) + ", expected " + std::string(expected));
    if (n.kind == JsonNumber::Kind::Negative || n.u < min || n.u > max)
        r.fail("invalid value: " + describe_json_number(n) + ", expected " + std::string(expected));
    return n.u;
}

std::int64_t read_signed(JsonReader& r, std::int64_t min, std::int64_t max, std::string_view expected) {
    const JsonNumber n = r.read_number(expected);
    if (n.kind == JsonNumber::Kind::Float) r.fail("invalid type: " + describe_json_number(n) + ", expected " + std::string(expected));
    const bool in_range = n.kind == JsonNumber::Kind::Negative ? (n.i >= min && n.i <= max)
                                                                : n.u <= static_cast<std::uint64_t>(max);
    if (!in_range) r.fail("invalid value: " + describe_json_number(n) + ", expected " + std::string(expected));
    return n.kind == JsonNumber::Kind::Negative ? n.i : static_cast<std::int64_t>(n.u);
}

}  // namespace detail

OrderedJson open_schema_to_null(OrderedJson schema) {
    if (schema.is_boolean()) return schema;
    if (schema.is_object() && schema.contains("type") && schema["type"].is_string()) {
        schema["type"] = OrderedJson::array({schema["type"], "null"});
        return schema;
    }
    return OrderedJson{{"anyOf", OrderedJson::array({std::move(schema), OrderedJson{{"type", "null"}}})}};
}

namespace {

// A reference with sibling keywords becomes {"allOf": [{"$ref": ...}], <siblings>}.
void wrap_references(OrderedJson& value) {
    if (value.is_array()) {
        for (auto& item : value) wrap_references(item);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, item] : value.items()) wrap_references(item);
    if (value.contains("$ref") && value.size() > 1) {
        OrderedJson ref{{"$ref", value["$ref"]}};
        value.erase("$ref");
        value["allOf"] = OrderedJson::array({std::move(ref)});
    }
}

}  // namespace

nlohmann::json schema_document(const std::string& title, const std::function<OrderedJson(SchemaGenerator&)>& root) {
    SchemaGenerator generator;
    const OrderedJson root_schema = root(generator);
    OrderedJson doc{{"$schema", "http://json-schema.org/draft-07/schema#"}};
    if (!root_schema.contains("title")) doc["title"] = title;
    for (const auto& [key, item] : root_schema.items()) doc[key] = item;
    if (!generator.definitions().empty()) doc["definitions"] = generator.definitions();
    wrap_references(doc);
    return to_generic_json(doc);
}

}  // namespace vorn_common
