// The result, event and plot-manifest schema documents (the request schema is with the request).

#include "codecs.hpp"

namespace quor_py::contract {

using vorn_common::JsonCodec,
      vorn_common::OrderedJson,
      vorn_common::SchemaGenerator,
      vorn_common::record_schema_document,
      vorn_common::schema_document;

namespace {

// {"anyOf": [references to each alternative, in order]}.
template <class... Alternatives>
OrderedJson any_of_references(SchemaGenerator& g) {
    return OrderedJson{{"anyOf", OrderedJson::array({JsonCodec<Alternatives>::schema(g)...})}};
}

}  // namespace

nlohmann::json run_result_schema() {
    return schema_document("RunEnvelope", any_of_references<RunSuccessEnvelope, RunErrorEnvelope>);
}

nlohmann::json run_event_schema() {
    return schema_document("RunEventSchema",
                           any_of_references<RunStartedEvent, AnalysisStartedEvent, CheckpointEvent, AnalysisCompletedEvent,
                                             AnalysisFailedEvent, RunCompletedEvent, RunFailedEvent>);
}

nlohmann::json plot_manifest_schema() { return record_schema_document<PlotManifest>(); }

}  // namespace quor_py::contract
