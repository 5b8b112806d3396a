#include "vorn_pack/agent/shared_contract.hpp"

#include <vorn_common/agent/unknown_keys.hpp>

#include <utility>


namespace vorn_pack::agent::shared_contract {

using vorn_common::ListCodec;
using vorn_common::MapCodec;
using vorn_common::RecordDescription;
using vorn_common::UsizeCodec;
using vorn_common::JsonCodec;

namespace {

ErrorDetail make_detail(std::string code, std::optional<std::string> path, std::string message, const char* severity) {
    return vorn_common::agent::pointer_problem<ErrorDetail>(std::move(code), path, message, severity);
}

template <class R>
RecordDescription<R> open_record(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = vorn_common::UnknownKeys::Skip;
    return d;
}

using ErrorList = ListCodec<JsonCodec<ErrorDetail>>;

}  // namespace

ErrorDetail to_error(std::string code, std::optional<std::string> path, std::string message) {
    return make_detail(std::move(code), std::move(path), std::move(message), "error");
}

ErrorDetail to_warning(std::string code, std::optional<std::string> path, std::string message) {
    return make_detail(std::move(code), std::move(path), std::move(message), "warning");
}

std::vector<ErrorDetail> unknown_key_warnings(std::string_view text, const nlohmann::json& schema) {
    std::vector<ErrorDetail> out;
    try {
        for (const auto& key : vorn_common::agent::unknown_keys(vorn_common::parse_json_document(text), schema))
            out.push_back(to_warning("W_UNKNOWN_KEY", key.pointer, vorn_common::agent::unknown_key_message(key)));
    } catch (const std::exception&) {
        // Text that is not JSON is refused by the request's own reading, which names the fault.
    }
    return out;
}

RunErrorEnvelope error_to_envelope(std::optional<std::string> run_id, PackError error) {
    const char* code = "E_CONFIG_VALIDATION";
    std::int32_t exit_code = 2;
    switch (error.kind()) {
    case PackError::Kind::Io:
        code = "E_OUTPUT_WRITE";
        exit_code = 4;
        break;
    case PackError::Kind::Parse:
    case PackError::Kind::InvalidConfig: break;
    case PackError::Kind::Placement:
        code = "E_RUNTIME_EXEC";
        exit_code = 4;
        break;
    }
    RunErrorEnvelope envelope;
    envelope.run_id = std::move(run_id);
    envelope.exit_code = exit_code;
    envelope.error = to_error(code, std::nullopt, error.what());
    envelope.errors = {envelope.error};
    return envelope;
}

nlohmann::json to_value(const OneOrManyStrings& value) {
    if (const auto* one = std::get_if<std::string>(&value)) return *one;
    return std::get<std::vector<std::string>>(value);
}

VORN_RECORD_DESCRIPTION(vorn_common::agent::problem_description, ErrorDetail)

VORN_RECORD_DESCRIPTION(open_record, RunSummary,
            vorn_common::required_field<UsizeCodec>("component_count", &R::component_count),
            vorn_common::required_field<UsizeCodec>("total_atoms", &R::total_atoms),
            vorn_common::required_field<UsizeCodec>("water_count", &R::water_count),
            vorn_common::required_field<MapCodec<UsizeCodec>>("ion_counts", &R::ion_counts))

VORN_RECORD_DESCRIPTION(open_record, ArtifactEnvelope,
            vorn_common::required_field("coordinates", &R::coordinates),
            vorn_common::required_field("manifest", &R::manifest),
            vorn_common::optional_field("md_package", &R::md_package))

VORN_RECORD_DESCRIPTION(open_record, RunSuccessEnvelope,
            vorn_common::required_field("schema_version", &R::schema_version),
            vorn_common::required_field("status", &R::status),
            vorn_common::optional_field("run_id", &R::run_id),
            vorn_common::required_field("output_dir", &R::output_dir),
            vorn_common::required_field("artifacts", &R::artifacts),
            vorn_common::required_field("summary", &R::summary),
            vorn_common::required_field("manifest_path", &R::manifest_path),
            vorn_common::required_field<ErrorList>("warnings", &R::warnings))

VORN_RECORD_DESCRIPTION(open_record, RunErrorEnvelope,
            vorn_common::required_field("schema_version", &R::schema_version),
            vorn_common::required_field("status", &R::status),
            vorn_common::optional_field("run_id", &R::run_id),
            vorn_common::required_field("exit_code", &R::exit_code),
            vorn_common::required_field("error", &R::error),
            vorn_common::required_field<ErrorList>("errors", &R::errors),
            vorn_common::required_field<ErrorList>("warnings", &R::warnings))

}  // namespace vorn_pack::agent::shared_contract
