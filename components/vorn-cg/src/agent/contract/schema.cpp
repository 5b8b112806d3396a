// The JSON Schemas of the agent's three documents, generated from the record descriptions.

#include "vorn_cg/agent/contract/documents.hpp"
#include "vorn_cg/agent/contract/result.hpp"
#include "vorn_cg/error.hpp"

#include "vorn_common/record.hpp"

namespace vorn_cg::agent::agent_contract {

namespace {

template <class R>
nlohmann::json document() {
    using Codec = vorn_common::JsonCodec<R>;
    // The title and the definition both come from the record's codec, so a field added to a
    // description shows up in the schema without a change here.
    return vorn_common::schema_document(Codec::description().name,
                                        [](vorn_common::SchemaGenerator& g) { return Codec::definition(g); });
}

}  // namespace

// Kinds are matched exactly, case included. An unknown kind throws before the dump, so a null
// document is not returned as a schema.
std::string schema_json(std::string_view kind) {
    nlohmann::json doc;
    if (kind == "request") doc = document<CgRequest>();
    else if (kind == "result") doc = document<CgResult>();
    else if (kind == "event") doc = document<CgEvent>();
    else throw CgError("unknown vorn-cg schema kind: " + std::string(kind));
    return doc.dump(2);
}

}  // namespace vorn_cg::agent::agent_contract
