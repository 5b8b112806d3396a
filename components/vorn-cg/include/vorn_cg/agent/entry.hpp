#pragma once
// The front door of the coarse-grained agent: run and validate take request text and return an
// exit code (0 success, 1 run failed, 2 request rejected) with a JSON document whose objects list
// their keys in byte order. No failure leaves these functions as an exception.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn_cg/agent/contract/request.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg::agent {

// Reads the request text; throws CgError "invalid JSON request: {}" with the reader's message.
CgRequest parse_request(std::string_view text);

// One event line on standard error when `stream_ndjson` is set (compact JSON in declared key
// order, one write per line); nothing otherwise.
void emit_event(bool stream_ndjson, std::string_view event, std::string_view message, std::string_view name);

// Executes a validated request: maps, gathers references, tunes and writes the artefacts under the
// output directory, and answers the `CgResult` as a generic JSON value (keys in byte order, absent
// optional values left out), its `elapsed_ms` counted from `started`. Throws on failure; the
// exception's message is the run's failure message. `parsed` is the request's SMILES as validation
// parsed it, when it did. Defined by the execution module.
nlohmann::json execute_request(const CgRequest& request, std::chrono::steady_clock::time_point started,
                               const SmilesMolecule* parsed = nullptr);

std::pair<std::int32_t, nlohmann::json> run_request_json(std::string_view text, bool stream_ndjson);
std::pair<std::int32_t, nlohmann::json> validate_request_json(std::string_view text);

}  // namespace vorn_cg::agent
