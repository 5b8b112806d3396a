#pragma once
// Rendering of documents: pretty JSON (two-space indentation, shortest round-trip floats) and
// YAML in block style. Object keys come out in the value's own order, which for generic values is
// ascending byte order.

#include "vorn_qm/records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace vorn_qm {

// No trailing line feed.
std::string pretty_json_text(const nlohmann::json& value);
// Members in the value's own (declared) order.
std::string pretty_json_text(const nlohmann::ordered_json& value);
// Pretty JSON text of the generic `object` with one more member, `key`, in its place in key order;
// `write_value` appends the member's value, given the indentation of the member's line.
std::string pretty_json_text_with_member(const nlohmann::json& object, const std::string& key,
                                         const std::function<void(std::string& out, std::size_t indent)>& write_value);

// The job manifest "vorn-qm.job-manifest.v1" and the QM charge manifest "vorn-qm.charge-manifest.v1"
// as the adapters write them: pretty, members in declared order, no trailing line feed.
std::string job_manifest_text(const contract::JobManifest& manifest);
std::string charge_manifest_text(const contract::ChargeManifest& manifest);
// Throws QmFailure with the writer's message.
std::string yaml_text(const nlohmann::json& value);
// YAML when `yaml` is set, else pretty JSON.
std::string render_value(const nlohmann::json& value, bool yaml);

}  // namespace vorn_qm
