#pragma once
// Run events of the pack agent (one compact JSON object per line on standard error) and the
// SHA-256 digests of a request, a packer configuration and a file.

#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/agent/shared_contract.hpp"
#include "vorn_pack/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorn_pack::agent {

struct RunStarted {
    std::string run_id;
    std::uint64_t elapsed_ms = 0;
};
struct PhaseStarted {
    std::string run_id;
    std::string phase;
    std::uint64_t elapsed_ms = 0;
};
struct PhaseProgress {
    std::string run_id;
    std::string phase;
    float progress_pct = 0.0f;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::uint64_t> eta_ms;     // left out when absent
    std::optional<std::string> artifact;     // left out when absent
};
struct PhaseCompleted {
    std::string run_id;
    std::string phase;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> artifact;     // left out when absent
};
struct RunCompleted {
    std::string run_id;
    std::uint64_t elapsed_ms = 0;
    shared_contract::RunSuccessEnvelope final_envelope;
};
struct RunFailed {
    std::string run_id;
    std::uint64_t elapsed_ms = 0;
    shared_contract::RunErrorEnvelope final_envelope;
};

vorn_common::RecordDescriber<RunStarted> describe_record;
vorn_common::RecordDescriber<PhaseStarted> describe_record;
vorn_common::RecordDescriber<PhaseProgress> describe_record;
vorn_common::RecordDescriber<PhaseCompleted> describe_record;
vorn_common::RecordDescriber<RunCompleted> describe_record;
vorn_common::RecordDescriber<RunFailed> describe_record;

using RunEvent = std::variant<RunStarted, PhaseStarted, PhaseProgress, PhaseCompleted, RunCompleted, RunFailed>;

// The event as one line of compact JSON ("event" first, then "schema_version", the run and the
// kind's fields, as each kind's description lists them); "{}" when it cannot be written.
std::string event_text(const RunEvent& event);
// Writes the event line to standard error when `stream` is on.
void emit_event(const RunEvent& event, bool stream);

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a record's compact JSON text; PackError (parse) when it cannot be written.
std::string hash_value(const BuildRequest& request);
std::string hash_value(const PackConfig& config);
// "sha256:" and the digest of a file's bytes; nothing when it cannot be read.
std::optional<std::string> file_digest(const std::string& path);

}  // namespace vorn_pack::agent
