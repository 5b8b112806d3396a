/*
 * Writes run events as JSON and computes SHA-256 digests of requests, configurations and files.
 * The record descriptions define how each event type is laid out; event_text and emit_event both
 * visit the RunEvent variant and write through them, one to a string and the other to an NDJSON
 * stream. The hash functions are separate from the events and share sha256_hex.
 */
#include "vorn_pack/agent/events.hpp"

#include <openssl/evp.h>

#include "quor_core/ascii_text.hpp"
#include "vorn_common/ndjson_emitter.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vorn_pack::agent {

namespace vc = vorn_common;

namespace {

// Every event opens with its kind, the schema version, then its run. The kind is the record's name
// with its words in lower case joined by "_" (RunStarted: "run_started").
template <class R>
vc::RecordDescription<R> event_record(const char* name) {
    std::string kind;
    for (const char* c = name; *c != '\0'; ++c) {
        // The empty check keeps the first capital from producing a leading "_". Each later capital
        // starts a new word, so a name such as RunID would become "run_i_d".
        if (quor_core::is_ascii_upper(*c) && !kind.empty()) kind += '_';
        kind += quor_core::ascii_lower(*c);
    }
    vc::RecordDescription<R> d;
    d.name = name;
    // The lambda captures kind by value because it outlives this function; a reference would
    // dangle.
    d.fields = {vc::computed_field<R, std::string>("event", [kind](const R&) { return kind; }),
                vc::computed_field<R, std::string>("schema_version", [](const R&) { return std::string(kAgentSchemaVersion); }),
                vc::required_field("run_id", &R::run_id)};
    return d;
}

// All six events use this field, so each R needs an elapsed_ms member.
template <class R>
vc::RecordField<R> elapsed() {
    return vc::required_field("elapsed_ms", &R::elapsed_ms);
}

}  // namespace

// The kinds and field names that result are spelled again in event_schema, so a field added,
// renamed or made optional here needs the same change there.
VORN_RECORD_DESCRIPTION(event_record, RunStarted, elapsed<R>())
VORN_RECORD_DESCRIPTION(event_record, PhaseStarted, vc::required_field("phase", &R::phase), elapsed<R>())
VORN_RECORD_DESCRIPTION(event_record, PhaseProgress, vc::required_field("phase", &R::phase),
                        vc::required_field<vc::F32OrNullCodec>("progress_pct", &R::progress_pct), elapsed<R>(),
                        vc::optional_field("eta_ms", &R::eta_ms), vc::optional_field("artifact", &R::artifact))
VORN_RECORD_DESCRIPTION(event_record, PhaseCompleted, vc::required_field("phase", &R::phase), elapsed<R>(),
                        vc::optional_field("artifact", &R::artifact))
VORN_RECORD_DESCRIPTION(event_record, RunCompleted, elapsed<R>(), vc::required_field("final_envelope", &R::final_envelope))
VORN_RECORD_DESCRIPTION(event_record, RunFailed, elapsed<R>(), vc::required_field("final_envelope", &R::final_envelope))

std::string event_text(const RunEvent& event) {
    // A failed write gives "{}" instead of an exception, so callers cannot learn the cause from
    // the result.
    try {
        return std::visit([](const auto& e) { return vc::write_json_text(e, false, vc::FloatText::PlainF32); }, event);
    } catch (const std::exception&) {
        return "{}";
    }
}

void emit_event(const RunEvent& event, bool stream) {
    if (!stream) return;
    const vc::NdjsonEmitter emitter{true};
    const bool written = std::visit([&](const auto& e) { return emitter.emit_record(e, vc::FloatText::PlainF32); }, event);
    // Falls back to the same "{}" as event_text when the record was not written.
    if (!written) emitter.emit_line("{}");
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest sets length to 32 for SHA-256, less than the buffer holds, so the loop below
    // stops at length and the result has 64 characters.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw PackError::io("sha256 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xAF gives "af".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// The digest covers the compact text, so any change in how that text is written changes the hash.
// The result has no "sha256:" prefix, unlike that of file_digest.
std::string hash_value(const BuildRequest& request) {
    std::string text;
    try {
        text = request_compact_text(request);
    } catch (const std::exception& e) {
        throw PackError::parse(e.what());
    }
    return sha256_hex(text);
}

std::string hash_value(const PackConfig& config) {
    std::string text;
    try {
        text = pack_config_to_json(config);
    } catch (const std::exception& e) {
        throw PackError::parse(e.what());
    }
    // Outside the try, so a digest failure keeps its io error and is not turned into a parse
    // error.
    return sha256_hex(text);
}

std::optional<std::string> file_digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file inserts no characters, and the result is then the digest of zero bytes.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return "sha256:" + sha256_hex(ss.str());
}

}  // namespace vorn_pack::agent
