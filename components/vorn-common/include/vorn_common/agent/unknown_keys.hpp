#pragma once
// Keys of a request that its schema does not know. Requests ignore such keys, so a misspelt one
// (`padding_nm` for `padding_angstrom`) changes nothing; an agent is told through a warning at the
// key's JSON pointer that names the nearest key the schema knows there.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_common::agent {

struct UnknownKey {
    std::string pointer;  // of the key itself, e.g. "/environment/box/padding_nm"
    std::string key;
    std::string nearest;  // the known key of that object with the fewest edits from it; "" when it has none
};

// The unknown keys of `document` under the draft-07 `schema` (its "properties", local "$ref"s into
// "definitions", "oneOf"/"anyOf" branches, "items" and "additionalProperties"), in document
// order. An object whose schema gives no properties (a free map) has no unknown keys.
std::vector<UnknownKey> unknown_keys(const nlohmann::json& document, const nlohmann::json& schema);

// "unknown key `k` is ignored (the nearest known key: `n`)".
std::string unknown_key_message(const UnknownKey& key);

}  // namespace vorn_common::agent
