#include "vorn_build/schema.hpp"

#include "vorn_build/contract_json.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_topology/graph.hpp"

#include <stdexcept>

namespace vorn_build::contract {

namespace {

constexpr const char* kUnknownTarget =
    "schema target must be source_bundle, request, result, event, build_manifest, charge_manifest, or topology_graph";

}  // namespace

std::string schema_json(std::string_view target) {
    nlohmann::json document;
    if (target == "request") {
        document = vorn_common::record_schema_document<BuildRequest>();
    } else if (target == "source_bundle" || target == "source") {
        document = vorn_common::record_schema_document<SourceBundle>();
    } else if (target == "topology_graph") {
        document = vorn_topology::topology_graph_json_schema();
    } else if (target == "result" || target == "event" || target == "build_manifest" || target == "charge_manifest") {
        throw vorn_pack::PackError::invalid("schema target '" + std::string(target) + "' is not available in this build");
    } else {
        throw vorn_pack::PackError::invalid(kUnknownTarget);
    }
    try {
        return tree_pretty_text(document);
    } catch (const std::exception& e) {
        throw vorn_pack::PackError::parse(e.what());
    }
}

}  // namespace vorn_build::contract
