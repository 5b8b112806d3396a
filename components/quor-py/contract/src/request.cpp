// The run request: its records, their reader and the request schema.

#include "codecs.hpp"

namespace quor_py::contract {

using vorn_common::EnumDescription,
      vorn_common::JsonCodec,
      vorn_common::JsonReader,
      vorn_common::NonZeroU64Codec,
      vorn_common::OrderedJson,
      vorn_common::RecordDescription,
      vorn_common::SchemaGenerator,
      vorn_common::UnknownKeys,
      vorn_common::defaulted_field,
      vorn_common::optional_field,
      vorn_common::read_json_document,
      vorn_common::record_schema_document,
      vorn_common::required_field;

std::string default_run_request_version() { return std::string(kSchemaVersion); }
std::string default_device_auto() { return "auto"; }
std::string default_output_dir() { return "."; }

const EnumDescription<StreamMode>& describe_enum(std::type_identity<StreamMode>) {
    static const EnumDescription<StreamMode> d{"StreamMode", {{StreamMode::None, "none"}, {StreamMode::Ndjson, "ndjson"}}};
    return d;
}

const RecordDescription<CheckpointConfig>& describe_record(std::type_identity<CheckpointConfig>) {
    using R = CheckpointConfig;
    static const RecordDescription<R> d{"CheckpointConfig", UnknownKeys::Refuse, true, nullptr,
                                        {
                                            defaulted_field("enabled", &R::enabled, [] { return false; }),
                                            defaulted_field<NonZeroU64Codec>("interval_frames", &R::interval_frames,
                                                                             [] { return std::uint64_t{1000}; }),
                                        }};
    return d;
}

const RecordDescription<AnalysisRequest>& describe_record(std::type_identity<AnalysisRequest>) {
    using R = AnalysisRequest;
    static const RecordDescription<R> d{"AnalysisRequest", UnknownKeys::Keep, false, &R::extra,
                                        {
                                            required_field("name", &R::name),
                                            optional_field("out", &R::out),
                                            optional_field("device", &R::device),
                                            optional_field<NonZeroU64Codec>("chunk_frames", &R::chunk_frames),
                                        }};
    return d;
}

const RecordDescription<RunRequest>& describe_record(std::type_identity<RunRequest>) {
    using R = RunRequest;
    static const RecordDescription<R> d{"RunRequest", UnknownKeys::Refuse, true, nullptr,
                                        {
                                            defaulted_field("version", &R::version, default_run_request_version),
                                            optional_field("run_id", &R::run_id),
                                            optional_field("system", &R::system),
                                            optional_field("topology", &R::topology),
                                            optional_field("trajectory", &R::trajectory),
                                            optional_field("traj", &R::traj),
                                            optional_field("inputs", &R::inputs),
                                            defaulted_field("device", &R::device, default_device_auto),
                                            defaulted_field("stream", &R::stream, [] { return StreamMode::None; }),
                                            optional_field<NonZeroU64Codec>("chunk_frames", &R::chunk_frames),
                                            defaulted_field("output_dir", &R::output_dir, default_output_dir),
                                            optional_field("checkpoint", &R::checkpoint),
                                            defaulted_field("fail_fast", &R::fail_fast, [] { return true; }),
                                            required_field("analyses", &R::analyses),
                                        }};
    return d;
}

RunRequest read_run_request(std::string_view text) { return read_json_document<RunRequest>(text); }

nlohmann::json run_request_schema() { return record_schema_document<RunRequest>(); }

}  // namespace quor_py::contract

namespace vorn_common {

using quor_py::contract::IoSpec;

// The value is read whole first; a text is the path form, an object the object form.
IoSpec JsonCodec<IoSpec>::read(JsonReader& r) {
    nlohmann::json value = r.read_value();
    if (value.is_string()) return IoSpec{value.get<std::string>()};
    if (value.is_object()) {
        quor_py::contract::JsonMap object;
        for (auto& [key, item] : value.items()) object.emplace(key, std::move(item));
        return IoSpec{std::move(object)};
    }
    r.fail("data did not match any variant of untagged enum IoSpec");
}

OrderedJson JsonCodec<IoSpec>::write(const IoSpec& value) {
    if (const auto* path = std::get_if<std::string>(&value.value)) return *path;
    return JsonCodec<quor_py::contract::JsonMap>::write(std::get<quor_py::contract::JsonMap>(value.value));
}

OrderedJson JsonCodec<IoSpec>::schema(SchemaGenerator& g) {
    return g.reference("IoSpec", [](SchemaGenerator&) {
        return OrderedJson{{"anyOf", OrderedJson::array({OrderedJson{{"type", "string"}},
                                                          OrderedJson{{"type", "object"}, {"additionalProperties", true}}})}};
    });
}

}  // namespace vorn_common
