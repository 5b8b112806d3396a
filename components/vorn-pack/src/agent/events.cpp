#include "vorn_pack/agent/events.hpp"

#include <openssl/evp.h>

#include "vorn_common/ndjson_emitter.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vorn_pack::agent {

namespace {

using vorn_common::FloatText;
using vorn_common::JsonCodec;
using vorn_common::JsonTextWriter;

void write_event(JsonTextWriter& w, const char* kind, const std::string& run_id, const auto& body) {
    w.begin_object();
    w.key("event");
    w.string(kind);
    w.key("schema_version");
    w.string(kAgentSchemaVersion);
    w.key("run_id");
    w.string(run_id);
    body();
    w.end_object();
}

}  // namespace

std::string event_text(const RunEvent& event) {
    std::string out;
    try {
        JsonTextWriter w(out, false, FloatText::PlainF32);
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                auto elapsed = [&] {
                    w.key("elapsed_ms");
                    w.unsigned_integer(e.elapsed_ms);
                };
                if constexpr (std::is_same_v<E, RunStarted>) {
                    write_event(w, "run_started", e.run_id, elapsed);
                } else if constexpr (std::is_same_v<E, PhaseStarted>) {
                    write_event(w, "phase_started", e.run_id, [&] {
                        w.key("phase");
                        w.string(e.phase);
                        elapsed();
                    });
                } else if constexpr (std::is_same_v<E, PhaseProgress>) {
                    write_event(w, "phase_progress", e.run_id, [&] {
                        w.key("phase");
                        w.string(e.phase);
                        w.key("progress_pct");
                        if (std::isfinite(e.progress_pct)) w.f32(e.progress_pct);
                        else w.null();
                        elapsed();
                        if (e.eta_ms) {
                            w.key("eta_ms");
                            w.unsigned_integer(*e.eta_ms);
                        }
                        if (e.artifact) {
                            w.key("artifact");
                            w.string(*e.artifact);
                        }
                    });
                } else if constexpr (std::is_same_v<E, PhaseCompleted>) {
                    write_event(w, "phase_completed", e.run_id, [&] {
                        w.key("phase");
                        w.string(e.phase);
                        elapsed();
                        if (e.artifact) {
                            w.key("artifact");
                            w.string(*e.artifact);
                        }
                    });
                } else {
                    write_event(w, std::is_same_v<E, RunCompleted> ? "run_completed" : "run_failed", e.run_id, [&] {
                        elapsed();
                        w.key("final_envelope");
                        JsonCodec<std::decay_t<decltype(e.final_envelope)>>::emit(w, e.final_envelope);
                    });
                }
            },
            event);
    } catch (const std::exception&) {
        return "{}";
    }
    return out;
}

void emit_event(const RunEvent& event, bool stream) {
    if (!stream) return;
    vorn_common::NdjsonEmitter{true}.emit_line(event_text(event));
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw PackError::io("sha256 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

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
    return sha256_hex(text);
}

std::optional<std::string> file_digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return "sha256:" + sha256_hex(ss.str());
}

}  // namespace vorn_pack::agent
