// The run request: its records, their reader and the request schema.

#include "codecs.hpp"

#include <vorn_common/record_policies.hpp>

namespace quor_py::contract {

using vorn_common::JsonCodec,
      vorn_common::JsonReader,
      vorn_common::NonZeroU64Codec,
      vorn_common::OrderedJson,
      vorn_common::SchemaGenerator,
      vorn_common::closed_array_record,
      vorn_common::defaulted_field,
      vorn_common::kept_record,
      vorn_common::optional_field,
      vorn_common::read_json_document,
      vorn_common::record_schema_document,
      vorn_common::required_field;

// Passed by name to defaulted_field for version, so it must stay callable without arguments; the
// same holds for the two functions below.
std::string default_run_request_version() { return std::string(kSchemaVersion); }
// Only the run-level device gets this default. The device of an AnalysisRequest is an optional
// field, so its absence there stays visible.
std::string default_device_auto() { return "auto"; }
// A relative path, so it resolves against the working directory of the process.
std::string default_output_dir() { return "."; }

// These texts are the JSON spellings of the modes; renaming one changes the accepted input.
// RunRequest falls back to None for stream.
VORN_ENUM_DESCRIPTION(StreamMode, {StreamMode::None, "none"}, {StreamMode::Ndjson, "ndjson"})

VORN_RECORD_DESCRIPTION(closed_array_record, CheckpointConfig, defaulted_field("enabled", &R::enabled, [] { return false; }),
                        defaulted_field<NonZeroU64Codec>("interval_frames", &R::interval_frames,
                                                         [] { return std::uint64_t{1000}; }))
VORN_RECORD_DESCRIPTION(kept_record, AnalysisRequest, required_field("name", &R::name), optional_field("out", &R::out),
                        optional_field("device", &R::device),
                        optional_field<NonZeroU64Codec>("chunk_frames", &R::chunk_frames))
VORN_RECORD_DESCRIPTION(closed_array_record, RunRequest,
                        defaulted_field("version", &R::version, default_run_request_version),
                        optional_field("run_id", &R::run_id), optional_field("system", &R::system),
                        optional_field("topology", &R::topology), optional_field("trajectory", &R::trajectory),
                        optional_field("traj", &R::traj), optional_field("inputs", &R::inputs),
                        defaulted_field("device", &R::device, default_device_auto),
                        defaulted_field("stream", &R::stream, [] { return StreamMode::None; }),
                        optional_field<NonZeroU64Codec>("chunk_frames", &R::chunk_frames),
                        defaulted_field("output_dir", &R::output_dir, default_output_dir),
                        optional_field("checkpoint", &R::checkpoint),
                        defaulted_field("fail_fast", &R::fail_fast, [] { return true; }),
                        required_field("analyses", &R::analyses))

RunRequest read_run_request(std::string_view text) { return read_json_document<RunRequest>(text); }

// Built from the same RunRequest description that the reader uses, so a field changed there
// changes both. nlohmann::json sorts object keys, so declaration order is not kept in the result.
nlohmann::json run_request_schema() { return record_schema_document<RunRequest>(); }

}  // namespace quor_py::contract

namespace vorn_common {

using quor_py::contract::IoSpec;

// The value is read whole first; a text is the path form, an object the object form.
IoSpec JsonCodec<IoSpec>::read(JsonReader& r) {
    nlohmann::json value = r.read_value();
    // Any string is taken as a path, even an empty one; nothing is checked here.
    if (value.is_string()) return IoSpec{value.get<std::string>()};
    if (value.is_object()) {
        quor_py::contract::JsonMap object;
        // Items are moved out of the local value, which must not be read after this loop. Keys are
        // copied.
        for (auto& [key, item] : value.items()) object.emplace(key, std::move(item));
        return IoSpec{std::move(object)};
    }
    // Reached for null, booleans, numbers and arrays, for example 5 or ["a"]. No return follows,
    // so fail must not come back.
    r.fail("data did not match any variant of untagged enum IoSpec");
}

OrderedJson JsonCodec<IoSpec>::write(const IoSpec& value) {
    // get_if yields null when the variant holds the map, which leads on to the object form.
    if (const auto* path = std::get_if<std::string>(&value.value)) return *path;
    return JsonCodec<quor_py::contract::JsonMap>::write(std::get<quor_py::contract::JsonMap>(value.value));
}

OrderedJson JsonCodec<IoSpec>::schema(SchemaGenerator& g) {
    return g.reference("IoSpec", [](SchemaGenerator&) {
        // Mirrors read: a string, or an object with arbitrary members. No value is both, so at
        // most one branch matches.
        return OrderedJson{{"anyOf", OrderedJson::array({OrderedJson{{"type", "string"}},
                                                          OrderedJson{{"type", "object"}, {"additionalProperties", true}}})}};
    });
}

}  // namespace vorn_common
