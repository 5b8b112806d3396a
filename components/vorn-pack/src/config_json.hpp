#pragma once
// A small JSON document model for the configuration reader: members keep their order and their
// repeats (so that a repeated key can be reported), numbers keep their text (so that 2 and 2.0
// stay apart), and every value knows the line and column where it starts and ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_pack::detail {

struct JsonPos {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct JsonNode {
    enum class Type { Null, Bool, Integer, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // string contents, or the number as written
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;
    JsonPos begin;
    JsonPos end;  // just after the value
};

// Parses one JSON value (surrounded only by white space). Throws ConfigJsonError.
JsonNode parse_json_document(std::string_view text);

// Throws ConfigJsonError with `message` and the position.
[[noreturn]] void json_fail(const std::string& message, const JsonPos& at);

}  // namespace vorn_pack::detail
