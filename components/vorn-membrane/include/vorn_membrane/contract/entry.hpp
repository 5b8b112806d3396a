#pragma once
// The front of the membrane builder: its JSON Schemas, capabilities and example request, and the
// two entry points that read, expand, validate and (for a run) build a request. Every failure of
// the entry points is exit code 2 with one "E_BUILD_REQUEST" issue; nothing is raised.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane::contract {

// Pretty JSON text of the "request", "result" or "event" schema; any other kind throws
// std::runtime_error "unknown vorn-cg build schema kind: {kind}".
std::string schema_json(std::string_view kind);
nlohmann::json capabilities();
nlohmann::json example_request();

// (0, result) or (2, error document). With `stream_ndjson` the progress events go to standard
// error, one compact line each.
std::pair<int, nlohmann::json> run_request_json(std::string_view text, bool stream_ndjson);
// (0, report with the normalised request) or (2, report with one error).
std::pair<int, nlohmann::json> validate_request_json(std::string_view text);
// (2, the error document of `message`).
std::pair<int, nlohmann::json> error_result(const std::string& message);

// The build pipeline on an expanded, validated request; throws std::runtime_error with the
// failing service's message.
BuildResult run_request(BuildRequest request, std::chrono::steady_clock::time_point started);

}  // namespace vorn_membrane::contract
