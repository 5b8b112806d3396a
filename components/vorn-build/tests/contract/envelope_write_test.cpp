// Envelopes, summaries and the build manifest as written: which keys are left out and which are
// null, key order in each form, and the MD hand-off level and limitation tables.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <unistd.h>

#include "vorn_build/contract_json.hpp"
#include "vorn_build/validate.hpp"

namespace contract_envelope_write_test {

namespace {

using nlohmann::json;
namespace c = vorn_build::contract;

// The default nlohmann::json object keeps its members sorted by name, so the names come back
// alphabetically, whatever order the writer added them in. The lists compared with this result are
// therefore alphabetical and prove which keys exist, not the order they are written in; order is
// checked on the text forms instead.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(EnvelopeWrite, LeftOutAndNullKeys) {
    c::ErrorEnvelope error;
    error.request_id = "r1";
    error.errors.push_back(vorn_pack::agent::shared_contract::to_error("E_X", std::nullopt, "m"));
    // Nothing has set `failure_diagnostics` yet, so the whole key is missing rather than null.
    EXPECT_EQ(keys(c::write_tree(error)), (std::vector<std::string>{"errors", "request_id", "schema_version", "status", "warnings"}));
    // The values are positional. Each `std::nullopt` leaves no key in the text below, while the
    // engaged but empty `AppliedJunctions{}` is written as `{}`.
    error.failure_diagnostics = c::FailureDiagnostics{"build_graph", std::nullopt, c::AppliedJunctions{}, {}, std::nullopt, "raw.pdb"};
    // The compact text keeps the writer's own order, with `phase` ahead of `applied_junctions`; a
    // sorted tree would swap the two.
    EXPECT_EQ(c::write_compact(*error.failure_diagnostics),
              "{\"phase\":\"build_graph\",\"applied_junctions\":{},\"overlap_status\":{\"status\":\"not_evaluated\","
              "\"may_report_no_overlaps\":false,\"metric\":\"vdw_overlap_pairs_excluding_1_2_and_1_3\"},\"raw_coordinates\":\"raw.pdb\"}");
    // Once disengaged, the member loses its key, which separates "no junctions recorded" from "an
    // empty set recorded".
    error.failure_diagnostics->applied_junctions.reset();
    EXPECT_FALSE(c::write_tree(*error.failure_diagnostics).contains("applied_junctions"));

    // The run summary writes absent stages as null; the preflight summary leaves them out.
    c::SuccessEnvelope success;
    success.status = "salvaged";
    const json tree = c::write_tree(success);
    // `tree` has to stay const: on a mutable json, `operator[]` inserts a missing key as null, and
    // this check would then pass for a key that was left out.
    for (const char* key : {"solver", "solver_cleanup", "relax"}) EXPECT_TRUE(tree["summary"][key].is_null()) << key;
    const auto summary_keys = keys(tree["summary"]);
    EXPECT_EQ(std::vector<std::string>(summary_keys.begin(), summary_keys.begin() + 3),
              (std::vector<std::string>{"acceptance_state", "atom_count", "build_mode"}));
    EXPECT_EQ(keys(c::write_tree(c::shallow_preflight_summary())),
              (std::vector<std::string>{"executed", "mode", "overlap_status", "reason", "timings_ms"}));
    // Four members are given and the last is absent, so three keys remain.
    EXPECT_EQ(c::write_tree(c::ValidationDepthSummary{"deep", "deep", "off", std::nullopt}).size(), 3u);

    // The normalised request has no validation section, whatever the request held.
    EXPECT_EQ(keys(c::write_tree(c::NormalizedBuildRequest{})),
              (std::vector<std::string>{"artifacts", "conformer_policy", "port_cap_overrides", "realization", "request_id",
                                        "schema_version", "source_ref", "target"}));
}

TEST(EnvelopeWrite, ManifestInPrettyTextAndStored) {
    c::BuildManifestSchema m;
    // The tab and the quotes must come out escaped, as the expected opening of the text shows.
    m.request_id = "r\t\"1\"";
    // JSON has no infinity, so this value is expected back as null.
    m.summary.net_charge_e = std::numeric_limits<float>::infinity();
    m.summary.qc.min_nonbonded_distance_angstrom = 0.1f;
    const std::string pretty = c::write_pretty(m);
    // `rfind` with position 0 matches only at the start, so this pins the first two members and
    // their order.
    EXPECT_EQ(pretty.rfind("{\n  \"schema_version\": \"vorn-build.manifest.v1\",\n  \"request_id\": \"r\\t\\\"1\\\"\",", 0), 0u)
        << pretty.substr(0, 200);
    // A line break and exactly two spaces match only a top-level member; deeper ones are indented
    // further.
    EXPECT_EQ(pretty.find("\n  \"version\""), std::string::npos);  // only the hand-off's own
    EXPECT_NE(pretty.find("\"net_charge_e\": null,"), std::string::npos);
    EXPECT_NE(pretty.find("\"min_nonbonded_distance_angstrom\": 0.1,"), std::string::npos);
    EXPECT_NE(pretty.find("\"applied_junctions\": {},"), std::string::npos);
    EXPECT_NE(pretty.find("\"applied_caps\": [],"), std::string::npos);
    EXPECT_NE(pretty.find("\"provenance\": {\n    \"schema_version\": \"vorn-build.manifest.v1\","), std::string::npos);
    // Nothing here fills the mapping, so a default manifest already carries an entry for copy 1
    // with source chain 1.
    EXPECT_NE(pretty.find("\"chain_instance_mapping\": [\n      {\n        \"copy_index\": 1,\n        \"source_chain_indices\": [\n"
                          "          1\n        ],"),
              std::string::npos);
    // Value trees widen single-precision values to double.
    EXPECT_EQ(c::write_tree(m)["summary"]["qc"]["min_nonbonded_distance_angstrom"].get<double>(), 0.10000000149011612);

    // The process id keeps test processes running at the same time from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("vorn_manifest_" + std::to_string(::getpid()) + ".json");
    c::write_build_manifest(path.string(), m);
    std::ostringstream stored;
    // The temporary stream closes at the end of this statement, before the file is removed.
    stored << std::ifstream(path).rdbuf();
    std::filesystem::remove(path);
    // The stored form is the pretty text plus one final newline.
    EXPECT_EQ(stored.str(), pretty + "\n");
    EXPECT_THROW(c::write_build_manifest("/nonexistent-dir/m.json", m), vorn_pack::PackError);
}

TEST(EnvelopeWrite, HandoffLevelsAndLimitations) {
    struct Case {
        c::HandoffFacts facts;
        std::string level;
        std::vector<std::string> limitations;
    };
    // In the fourth place, false yields `charge_unavailable` and, in the fourth row, costs the
    // `md_ready` level that the third row gets. For synthetic topology, the fifth flag must be
    // true to rise above `graph_bonded_only`; the sixth then lifts `minimizable_synthetic` to
    // `openmm_ffxml_ready`, but does not help alone, as the sixth row shows.
    const std::vector<Case> cases = {
        {{"accepted", "none", "trusted", true, false, false}, "graph_bonded_only", {"topology_unavailable"}},
        {{"salvaged", "residue_filtered_with_bonds", "trusted", true, true, false}, "graph_bonded_only", {"salvaged_qc_failure"}},
        {{"accepted", "residue_filtered_with_bonds", "trusted", true, false, false}, "md_ready", {}},
        {{"accepted", "residue_filtered_with_bonds", "trusted", false, true, false}, "graph_bonded_only", {"charge_unavailable"}},
        {{"accepted", "forcefield_ref", "unreliable", true, false, false}, "forcefield_backed", {"training_source_unreliable"}},
        {{"accepted", "synthetic_uff_like", "trusted", true, false, true},
         "graph_bonded_only",
         {"synthetic_topology", "conformer_not_production_minimized"}},
        {{"accepted", "synthetic_uff_like", "trusted", true, true, false}, "minimizable_synthetic", {"synthetic_topology"}},
        {{"accepted", "synthetic_uff_like", "risky", false, true, true},
         "openmm_ffxml_ready",
         {"synthetic_topology", "training_source_risky", "charge_unavailable"}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c::handoff_level(k.facts), k.level) << k.level;
        // Vectors compare in order, so the limitations must come out as listed: topology, then
        // training source, then charge.
        EXPECT_EQ(c::handoff_limitations(k.facts), k.limitations) << k.level;
    }

    c::BuildQcReport qc;
    // The limit is inclusive: 1.19 is refused and 1.2 accepted with all else equal.
    qc.min_nonbonded_distance_angstrom = 1.19f;
    EXPECT_FALSE(c::structure_is_minimizable(qc, "extended", "linear_homopolymer"));
    qc.min_nonbonded_distance_angstrom = 1.2f;
    EXPECT_TRUE(c::structure_is_minimizable(qc, "extended", "linear_homopolymer"));
    // The same report that has just passed is refused when only the mode changes to `folded`.
    EXPECT_FALSE(c::structure_is_minimizable(qc, "folded", "linear_homopolymer"));
    // An absent distance does not count as too short.
    qc.min_nonbonded_distance_angstrom.reset();
    EXPECT_TRUE(c::structure_is_minimizable(qc, "ensemble", "polymer_graph"));
    // One severe clash is enough to refuse, even with no distance recorded.
    qc.severe_nonbonded_clash_count = 1;
    EXPECT_FALSE(c::structure_is_minimizable(qc, "ensemble", "polymer_graph"));
}

}  // namespace

}  // namespace contract_envelope_write_test
