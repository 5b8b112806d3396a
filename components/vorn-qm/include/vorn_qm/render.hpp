#pragma once
// Rendering of documents: pretty JSON (two-space indentation, shortest round-trip floats) and
// YAML in block style. Object keys come out in the value's own order, which for generic values is
// ascending byte order.

#include <nlohmann/json.hpp>

#include <string>

namespace vorn_qm {

// No trailing line feed.
std::string pretty_json_text(const nlohmann::json& value);
// Throws QmFailure with the writer's message.
std::string yaml_text(const nlohmann::json& value);
// YAML when `yaml` is set, else pretty JSON.
std::string render_value(const nlohmann::json& value, bool yaml);

}  // namespace vorn_qm
