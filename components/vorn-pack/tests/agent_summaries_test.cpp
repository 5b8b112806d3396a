/*
 * Checks how the agent summary records turn into JSON, both as compact text and as a parsed value.
 * The text keeps the declared field order, while the value is an nlohmann object that sorts its
 * keys, so the assertions on order differ between the two forms. Absent optionals must appear as
 * null and not be dropped.
 */
#include "vorn_pack/agent/summaries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace agent_summaries_test {

namespace {

using namespace vorn_pack::agent;
using nlohmann::json;

TEST(AgentSummaries, EveryKeyWrittenNullsAndOrder) {
    ComponentInventoryItem item;
    item.name = "dopant";
    item.count = 8;
    item.source_kind = "artifact";
    item.kind = "small_molecule";
    item.path = "dopant.pdb";
    item.aligned_euler = std::array<float, 3>{0.1f, 0.0f, 1.5f};
    // The three floats must come out in their shortest form: 0.1f widened to double would print as
    // 0.10000000149 and break both this text and the comparison with the parsed value.
    const std::string text = shared_contract::to_compact_text(item);
    EXPECT_EQ(text,
              R"({"name":"dopant","count":8,"source_kind":"artifact","kind":"small_molecule","path":"dopant.pdb","topology":null,)"
              R"("topology_graph":null,"topology_graph_summary":null,"charge_manifest":null,"build_manifest":null,"forcefield_ref":null,)"
              R"("connectivity_hint":null,"parameter_source":null,"aligned_euler":[0.1,0.0,1.5],"polymer_md_handoff":null})");
    EXPECT_EQ(shared_contract::to_value(item), json::parse(text));

    PolymerBuildHandoffSummary handoff;
    handoff.build_manifest = "b.json";
    handoff.coordinates = "c.pdb";
    // An unset list is written as an empty array, an unset optional as null.
    EXPECT_EQ(shared_contract::to_value(handoff)["chain_instance_mapping"], json::array());
    EXPECT_TRUE(shared_contract::to_value(handoff)["source_bundle"].is_null());

    ResolvedInputsSummary inputs;
    inputs.morphology_mode = "single_chain_solution";
    // A list of one string stays a list, and a plain string stays a string; neither is turned into
    // the other.
    inputs.polymer_build_manifest_version = shared_contract::OneOrManyStrings{std::vector<std::string>{"v1"}};
    inputs.topology_graph_version = shared_contract::OneOrManyStrings{std::string("vorn-build.topology-graph.v5")};
    inputs.salt = SaltSummary{std::string("nacl"), std::string("NaCl"), {{"Na+", 1}, {"Cl-", 1}}, 0.15f};
    shared_contract::ValidateSuccessEnvelope envelope;
    envelope.normalized_request.outputs = {"a.pdb", "m.json", std::nullopt, std::nullopt, true, true};
    envelope.resolved_inputs = inputs;
    const json value = shared_contract::to_value(envelope);
    // Keys here are in sorted order, so this is the smallest name, not the first one written.
    EXPECT_EQ(value.begin().key(), "normalized_request");
    const json& resolved = value["resolved_inputs"];
    EXPECT_EQ(resolved.begin().key(), "charge_source_kind");
    EXPECT_EQ((--resolved.end()).key(), "write_conect");
    EXPECT_EQ(resolved["polymer_build_manifest_version"], json::parse(R"(["v1"])"));
    EXPECT_EQ(resolved["topology_graph_version"], "vorn-build.topology-graph.v5");
    EXPECT_EQ(resolved["salt"]["species"].begin().key(), "Cl-");
    // A search limited to position 0 tests the prefix, which pins the declared order in the text.
    EXPECT_EQ(shared_contract::to_compact_text(envelope).rfind(R"({"schema_version":"vorn-pack.agent.v1","status":"ok","valid":true,)", 0), 0u);
    EXPECT_NE(shared_contract::to_compact_text(inputs).find(R"("molar":0.15})"), std::string::npos);
}

}  // namespace

}  // namespace agent_summaries_test
