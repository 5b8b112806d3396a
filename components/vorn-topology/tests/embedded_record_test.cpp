// A record of another document that embeds cap bindings through the shared record descriptions:
// path-aware reading, writing and the schema hook of the cap binding.

#include <gtest/gtest.h>

#include "vorn_topology/graph_json.hpp"

namespace embedded_test {

using namespace vorn_topology;

// Shows that a foreign document can embed CapBinding through the shared record machinery and still
// get exact error paths, canonical output and a schema. A Request holds a list of overrides, each
// with a cap, and an optional default cap. The codecs and tables below make both types readable,
// and the test sends good and broken texts through them.
struct Override {
    std::string node_id;
    std::string port;
    CapBinding cap;
};

struct Request {
    std::vector<Override> port_cap_overrides;
    std::optional<CapBinding> default_cap;
};

}  // namespace embedded_test

using embedded_test::Override;
using embedded_test::Request;

namespace vorn_topology::json_record {

// The JSON name is PortCapOverride, not the C++ name Override; the schema test looks for it among
// the definitions.
VORN_JSON_NAMED_CODEC(Override, "PortCapOverride");
VORN_JSON_NAMED_CODEC(Request, "Request");

namespace {
const auto override_desc = record<Override>("PortCapOverride", field("node_id", &Override::node_id),
                                            field("port", &Override::port), field("cap", &Override::cap));
// Both fields have defaults, so the failure cases below can give just the one key they are about.
const auto request_desc =
    record<Request>("Request", field("port_cap_overrides", &Request::port_cap_overrides, Presence::Default),
                    field("default_cap", &Request::default_cap, Presence::Default));
}  // namespace

VORN_JSON_RECORD_CODEC(Override, override_desc)
VORN_JSON_RECORD_CODEC(Request, request_desc)

}  // namespace vorn_topology::json_record

namespace embedded_record_test {
namespace {

using namespace vorn_topology;

// Returns the message and path of the reading error. A text that reads without error gives two
// empty strings, so an unexpected success shows up as a mismatch in the caller's comparison.
std::pair<std::string, std::string> failure(std::string_view text) {
    try {
        vorn_topology::json_record::read_document<Request>(text);
    } catch (const RecordReadError& e) {
        return {e.message(), e.path()};
    }
    return {};
}

TEST(EmbeddedCapBindings, PathAwareReadingWritingAndSchema) {
    using vorn_topology::json_record::Codec;
    // The cap is given as an array in field order token, port, junction; the null in the middle
    // leaves the port absent.
    const Request r = vorn_topology::json_record::read_document<Request>(
        R"({"port_cap_overrides": [{"node_id": "n", "port": "p", "cap": ["ME", null, "head"]}]})");
    EXPECT_EQ(r.port_cap_overrides[0].cap, (CapBinding{"ME", std::nullopt, std::string("head")}));
    // Whatever form was read, the cap is written as an object with sorted keys, and absent values
    // appear as null.
    EXPECT_EQ(Codec<Request>::write(r).dump(),
              R"({"default_cap":null,"port_cap_overrides":[{"cap":{"junction":"head","port":null,"token":"ME"},)"
              R"("node_id":"n","port":"p"}]})");

    // This cap also lacks its token, but the wrong type of port is met first, before the end of
    // the object shows what is missing.
    EXPECT_EQ(failure(R"({"port_cap_overrides": [{"node_id": "n", "port": "p", "cap": {"port": 1}}]})"),
              std::make_pair(std::string("invalid type: integer `1`, expected a string"),
                             std::string("port_cap_overrides[0].cap.port")));
    // A missing field has no place of its own, so the path stops at the record that should hold
    // it.
    EXPECT_EQ(failure(R"({"port_cap_overrides": [{"node_id": "n", "port": "p", "cap": {}}]})"),
              std::make_pair(std::string("missing field `token`"), std::string("port_cap_overrides[0].cap")));
    EXPECT_EQ(failure(R"({"default_cap": "ME"})"),
              std::make_pair(std::string("invalid type: string \"ME\", expected struct CapBinding"),
                             std::string("default_cap")));
    // A malformed value under a key the record does not know fails at that key.
    EXPECT_EQ(failure(R"({"extra": [1, }, "default_cap": null})").second, "extra");

    // The optional cap becomes a choice between a reference and null, and both embedded types must
    // be listed under definitions for such references to resolve.
    const nlohmann::json schema = vorn_topology::json_record::root_schema<Request>("Request");
    EXPECT_EQ(schema["properties"]["default_cap"],
              nlohmann::json::parse(R"({"anyOf":[{"$ref":"#/definitions/CapBinding"},{"type":"null"}],"default":null})"));
    EXPECT_TRUE(schema["definitions"].contains("CapBinding"));
    EXPECT_TRUE(schema["definitions"].contains("PortCapOverride"));
}

}  // namespace
}  // namespace embedded_record_test
