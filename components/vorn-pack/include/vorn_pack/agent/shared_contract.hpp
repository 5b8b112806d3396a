#pragma once
// The records every agent answer is made of, shared by the packer's and the polymer builder's
// contracts: the problem record `ErrorDetail` (the agent kit's problem located by JSON pointer)
// with its two constructors, the run summary and artefact paths, and the run envelopes. Each
// record is described once (vorn_common/record.hpp): the same description writes it as compact
// text, as pretty text and as a generic value, and gives its JSON Schema definition.

#include "vorn_pack/error.hpp"

#include <vorn_common/agent/problem.hpp>
#include <vorn_common/record.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_pack::agent {

inline constexpr const char* kAgentSchemaVersion = "vorn-pack.agent.v1";

namespace shared_contract {

struct ErrorDetailTag;
// One error or warning. `path` is an RFC 6901 pointer into the request, absent when the problem
// has no location.
using ErrorDetail = vorn_common::agent::Problem<vorn_common::agent::PointerPath, ErrorDetailTag>;

struct RunSummary {
    std::uint64_t component_count = 0;
    std::uint64_t total_atoms = 0;
    std::uint64_t water_count = 0;
    std::map<std::string, std::uint64_t> ion_counts;

    bool operator==(const RunSummary&) const = default;
};

struct ArtifactEnvelope {
    std::string coordinates;
    std::string manifest;
    std::optional<std::string> md_package;

    bool operator==(const ArtifactEnvelope&) const = default;
};

struct RunSuccessEnvelope {
    std::string schema_version = kAgentSchemaVersion;
    std::string status = "ok";
    std::optional<std::string> run_id;
    std::string output_dir;
    ArtifactEnvelope artifacts;
    RunSummary summary;
    std::string manifest_path;
    std::vector<ErrorDetail> warnings;

    bool operator==(const RunSuccessEnvelope&) const = default;
};

struct RunErrorEnvelope {
    std::string schema_version = kAgentSchemaVersion;
    std::string status = "error";
    std::optional<std::string> run_id;
    std::int32_t exit_code = 2;
    ErrorDetail error;
    std::vector<ErrorDetail> errors;
    std::vector<ErrorDetail> warnings;

    bool operator==(const RunErrorEnvelope&) const = default;
};

// One text or a list of texts, written untagged.
using OneOrManyStrings = std::variant<std::string, std::vector<std::string>>;

using vorn_common::agent::json_pointer;

// The location goes through `json_pointer`.
ErrorDetail to_error(std::string code, std::optional<std::string> path, std::string message);
ErrorDetail to_warning(std::string code, std::optional<std::string> path, std::string message);

// The keys of request `text` that `schema` does not know, each a "W_UNKNOWN_KEY" warning at its
// pointer naming the nearest known key (requests ignore such keys); none for text that is not JSON.
std::vector<ErrorDetail> unknown_key_warnings(std::string_view text, const nlohmann::json& schema);

// The same against the schema of record `Request`, made once.
template <class Request>
std::vector<ErrorDetail> unknown_key_warnings(std::string_view text) {
    static const nlohmann::json schema = vorn_common::record_schema_document<Request>();
    return unknown_key_warnings(text, schema);
}

// A packer failure as an error envelope: code and exit code by the failure's kind, the display
// text as message.
RunErrorEnvelope error_to_envelope(std::optional<std::string> run_id, PackError error);

// The three written forms of a record (compact and pretty text in declared key order, the value
// in byte order; 32-bit floats in their shortest text).
using vorn_common::agent::to_compact_text;
using vorn_common::agent::to_pretty_text;
using vorn_common::agent::to_value;

nlohmann::json to_value(const OneOrManyStrings& value);

vorn_common::RecordDescriber<ErrorDetail> describe_record;
vorn_common::RecordDescriber<RunSummary> describe_record;
vorn_common::RecordDescriber<ArtifactEnvelope> describe_record;
vorn_common::RecordDescriber<RunSuccessEnvelope> describe_record;
vorn_common::RecordDescriber<RunErrorEnvelope> describe_record;

}  // namespace shared_contract
}  // namespace vorn_pack::agent
