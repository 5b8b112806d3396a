#pragma once
// The documents an agent reads before it writes a request: the JSON Schemas of the request, the
// result and the run events, the capabilities document and the example requests.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn_pack::agent {

// "request", "result" or "event": the draft-07 schema as pretty text (keys sorted, two blanks per
// level, no final line feed). PackError (invalid config) for any other target.
std::string schema_json(std::string_view target);

// What the contract accepts: constants and the names of the process-wide registries (empty lists
// when a registry failed to build). Keys sorted.
nlohmann::json capabilities();

// The example request of a build mode; PackError (invalid config) for an unknown mode.
nlohmann::json example_request(std::string_view mode);

}  // namespace vorn_pack::agent
