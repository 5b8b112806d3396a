#pragma once
// What the coarse-grained agent publishes about itself: the JSON Schemas of its request, result
// and event documents, the capabilities document, and the example requests. Each is built anew
// on every call from constants and the record descriptions; none reads a file or the environment.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn_cg::agent::agent_contract {

// The pretty-printed draft-07 schema of "request", "result" or "event" (compared exactly); any
// other kind throws CgError "unknown vorn-cg schema kind: {}".
std::string schema_json(std::string_view kind);

// The capabilities document (keys sorted at every level).
nlohmann::json capabilities();

// The single example request, and the set of fourteen named examples.
nlohmann::json example_request();
nlohmann::json example_requests();

}  // namespace vorn_cg::agent::agent_contract
