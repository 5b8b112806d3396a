#pragma once
// JSON Schemas (draft-07) of the builder's document kinds.

#include <string>
#include <string_view>

namespace vorn_build::contract {

// The schema document of a document kind ("request", "source_bundle" or its alias "source",
// "topology_graph", ...) as pretty text with keys in byte order, no final line feed. An unknown
// kind throws vorn_pack::PackError (invalid configuration).
std::string schema_json(std::string_view target);

}  // namespace vorn_build::contract
