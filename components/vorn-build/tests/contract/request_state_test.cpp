// Request state resolution, the preflight cache identity and the validation entry, driven by the
// written example bundle and small edits of its example requests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "vorn_build/contract_json.hpp"
#include "vorn_build/discovery.hpp"
#include "vorn_build/validate.hpp"

namespace contract_request_state_test {

namespace {

using nlohmann::json;
namespace c = vorn_build::contract;
namespace fs = std::filesystem;

// Gives a test its own directory with a fresh example bundle in it. The name joins the process id
// and the test name, so tests that run at the same time do not share files.
class RequestStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vorn_build_state_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        bundle_path_ = (dir_ / "bundle.json").string();
        c::write_example_bundle(bundle_path_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replacing the whole artifacts record leaves the optional output paths unset, so resolution
    // has to derive them. Depth is shallow and relax is null, so a test that needs either to
    // differ sets it itself.
    json example(const std::string& mode) {
        json r = c::example_request_for_bundle(mode, bundle_path_);
        r["validation"] = {{"depth", "shallow"}};
        r["realization"]["relax"] = nullptr;
        r["artifacts"] = {{"coordinates", "out/chain.pdb"}, {"build_manifest", "out/m.json"}, {"charge_manifest", "out/c.json"}};
        return r;
    }

    // Sends the request through text and the reader, so fields left out get the reader's defaults.
    // The bundle is loaded anew on every call. std::get throws if the bundle or the request cannot
    // be read, which fails the test.
    std::variant<c::ResolvedBuildRequest, std::vector<c::ErrorDetail>> resolve(const json& request) {
        const auto bundle = std::get<c::SourceBundle>(c::load_bundle(bundle_path_));
        auto parsed = c::parse_json(request.dump());
        return c::resolve_request_state(std::get<c::BuildRequest>(parsed), bundle, {}, std::nullopt);
    }
    c::ResolvedBuildRequest resolved(const json& request) {
        auto state = resolve(request);
        // A function that returns a value cannot use ASSERT, so an unexpected error is recorded
        // here and an empty state is returned.
        if (auto* errors = std::get_if<std::vector<c::ErrorDetail>>(&state)) {
            ADD_FAILURE() << errors->front().message;
            return {};
        }
        return std::get<c::ResolvedBuildRequest>(state);
    }

    fs::path dir_;
    std::string bundle_path_;
};

using Paths = std::vector<std::optional<std::string>>;
// The expected lists follow this order: raw coordinates, inpcrd, topology, topology graph,
// ensemble manifest, force field.
Paths paths_of(const c::ResolvedArtifactSummary& a) {
    return {a.raw_coordinates, a.inpcrd, a.topology, a.topology_graph, a.ensemble_manifest, a.forcefield_ref};
}

TEST_F(RequestStateTest, DefaultOutputPathsBesideTheCoordinates) {
    json r = example("extended");
    EXPECT_EQ(paths_of(resolved(r).artifacts),
              (Paths{std::nullopt, "out/chain.inpcrd", "out/chain.prmtop", "out/chain.topology.json", std::nullopt, std::nullopt}));
    // Giving a relax record is what brings in the raw coordinates path; with relax null there was
    // none.
    r["realization"]["relax"] = json::object();
    EXPECT_EQ(resolved(r).artifacts.raw_coordinates, "out/chain.raw.pdb");
    r = example("ensemble");
    EXPECT_EQ(paths_of(resolved(r).artifacts), (Paths{std::nullopt, "out/chain.inpcrd", "out/chain.prmtop", "out/chain.topology.json",
                                                      "out/chain.ensemble.json", std::nullopt}));
    // A bare file name gives derived names without a directory. The inpcrd path from the request
    // wins over the derived chain.inpcrd.
    r["artifacts"]["coordinates"] = "chain.pdb";
    r["artifacts"]["inpcrd"] = "given.crd";
    EXPECT_EQ(paths_of(resolved(r).artifacts),
              (Paths{std::nullopt, "given.crd", "chain.prmtop", "chain.topology.json", "chain.ensemble.json", std::nullopt}));
}

TEST_F(RequestStateTest, PlaceholderForceFieldTerminiAndDigest) {
    json r = example("extended");
    // Two spellings end in the same policy: default is resolved to source_default with a warning
    // for its path, while source_default passes without one.
    r["target"]["termini"] = {{"head", "default"}, {"tail", "source_default"}};
    const auto s = resolved(r);
    // The example bundle's force field is an empty placeholder: no output path, one warning.
    EXPECT_FALSE(s.artifacts.forcefield_ref);
    ASSERT_EQ(s.warnings.size(), 2u);
    EXPECT_EQ(s.warnings[0].code, "W_DEFAULT_TERMINI_RESOLVED");
    EXPECT_EQ(s.warnings[0].path, "/target/termini/head");
    EXPECT_EQ(s.warnings[1].code, "W_PLACEHOLDER_FORCEFIELD");
    EXPECT_EQ(s.warnings[1].message.rfind("forcefield_ref is an empty <ForceField/> placeholder", 0), 0u) << s.warnings[1].message;
    EXPECT_EQ(s.resolved_inputs.resolved_termini_policy, (c::ResolvedTerminiPolicy{"source_default", "source_default"}));
    // The normalized request keeps the word the caller wrote; the resolved word stands in
    // resolved_inputs.
    EXPECT_EQ(s.normalized_request.target.termini.head, "default");
    // Without a digest in the request, the normalised reference carries the bundle file's.
    EXPECT_EQ(s.normalized_request.source_ref.bundle_digest, c::sha256_file(bundle_path_));
    EXPECT_EQ(s.resolved_inputs.source_bundle_digest, s.normalized_request.source_ref.bundle_digest);
    EXPECT_EQ(s.resolved_inputs.resolved_source_artifacts.coordinates, (dir_ / "training.pdb").string());
    EXPECT_TRUE(s.resolved_inputs.topology_transfer.supported);
    EXPECT_EQ(s.resolved_inputs.topology_transfer.requested_outputs, (c::TopologyTransferRequestedOutputs{false, false}));

    // A usable force field gets its output path beside the coordinates.
    std::ofstream(dir_ / "training.ffxml") << "<ForceField><AtomTypes><Type name=\"a\"/></AtomTypes><Residues><Residue name=\"R\">"
                                              "<Atom name=\"C\"/></Residue></Residues><NonbondedForce/></ForceField>\n";
    // Resolving again finds the file that is now there, so the placeholder warning is gone and the
    // termini warning is left.
    const auto usable = resolved(r);
    EXPECT_EQ(usable.artifacts.forcefield_ref, "out/chain.ffxml");
    EXPECT_EQ(usable.warnings.size(), 1u);
}

TEST_F(RequestStateTest, FieldErrorsEndResolutionBeforeTheSeed) {
    // The field checks report the missing seed themselves; resolution adds no second one.
    json r = example("random_walk");
    r["realization"].erase("seed");
    r["target"]["mode"] = "nonsense";
    const auto state = resolve(r);
    ASSERT_TRUE(std::holds_alternative<std::vector<c::ErrorDetail>>(state));
    std::size_t seeds = 0;
    // The comparison adds 1 for a match and 0 otherwise. The size check below makes sure that
    // something else is reported next to the seed.
    for (const auto& e : std::get<1>(state)) seeds += e.code == "E_MISSING_SEED";
    EXPECT_EQ(seeds, 1u);
    EXPECT_GT(std::get<1>(state).size(), 1u);
}

TEST_F(RequestStateTest, CacheKeyIgnoresOutputPathsAndCacheSettings) {
    json r = example("extended");
    const auto base = resolved(r);
    auto summary = [](const c::ResolvedBuildRequest& s, std::optional<std::string> dir = std::nullopt) {
        return c::preflight_cache_summary(s.normalized_request, s.resolved_inputs, "off", dir, false, "disabled",
                                          "shallow_validation");
    };
    const auto a = summary(base);
    json moved = r;
    moved["artifacts"]["coordinates"] = "elsewhere/x.pdb";
    // Depth has to stay shallow here, because it is part of the key, as the edit to deep further
    // down shows.
    moved["validation"] = {{"depth", "shallow"}, {"cache_mode", "record"}, {"cache_dir", "/tmp/c"}};
    const auto b = summary(resolved(moved));
    EXPECT_EQ(a.input_digest, b.input_digest);
    EXPECT_EQ(a.cache_key, b.cache_key);
    // The request digest does cover the moved paths and cache settings, so it tells the two
    // requests apart.
    EXPECT_NE(a.request_digest, b.request_digest);
    // The digest reads as sha256: followed by hexadecimal digits; dropping those 7 characters
    // leaves the digits for the key.
    EXPECT_EQ(a.cache_key, "vorn-build-preflight-v1:" + a.input_digest.substr(7));
    EXPECT_EQ(a.input_digest, c::sha256_json_value(c::preflight_cache_payload(base.normalized_request, base.resolved_inputs, false)));

    // The unary plus turns the lambdas into plain function pointers, since the braced list needs
    // elements of one type.
    for (auto edit : {+[](json& j) { j["realization"]["seed"] = 1; }, +[](json& j) { j["validation"]["depth"] = "deep"; },
                      +[](json& j) { j["artifacts"]["raw_coordinates"] = "x"; j["realization"]["relax"] = json::object(); }}) {
        json changed = r;
        edit(changed);
        EXPECT_NE(summary(resolved(changed)).cache_key, a.cache_key) << changed.dump();
    }

    EXPECT_FALSE(c::write_tree(a).contains("record_path"));
    EXPECT_FALSE(c::write_tree(a).contains("artifact_paths"));
    c::ResolvedBuildRequest bare = base;
    // Without a resolved topology path the cache entry has no topology file either: its paths
    // mirror the outputs of the build. The entry's directory is the cache key with its colon
    // replaced by an underscore.
    bare.resolved_inputs.resolved_artifacts.topology.reset();
    const auto entry = summary(bare, "cache");
    const std::string name = "vorn-build-preflight-v1_" + entry.input_digest.substr(7);
    EXPECT_EQ(entry.record_path, "cache/" + name + "/record.json");
    const json paths = c::write_tree(*entry.artifact_paths);
    std::vector<std::string> present;
    // items() runs through the keys in sorted order, which is the order of the expected list.
    for (const auto& [key, value] : paths.items())
        if (!value.is_null()) present.push_back(key);
    EXPECT_EQ(present, (std::vector<std::string>{"build_manifest", "charge_manifest", "coordinates", "inpcrd", "topology_graph"}));
    EXPECT_EQ(paths["inpcrd"], "cache/" + name + "/artifacts/coordinates.inpcrd");
}

TEST_F(RequestStateTest, ValidationEntryAnswers) {
    // Not JSON, and a missing bundle: exit code 2, one error, no warnings.
    for (const std::string& text : {std::string("{"), [&] {
                                       json r = example("extended");
                                       r["source_ref"]["bundle_path"] = (dir_ / "missing.json").string();
                                       return r.dump();
                                   }()}) {
        const auto [code, doc] = c::validate_request_json(text);
        EXPECT_EQ(code, 2);
        // Both failures give a document of the same size, with warnings present as an empty list
        // and not left out.
        EXPECT_EQ(doc.size(), 5u);
        EXPECT_EQ(doc["valid"], false);
        EXPECT_EQ(doc["errors"].size(), 1u);
        EXPECT_EQ(doc["warnings"], json::array());
    }

    json r = example("extended");
    // Recording is asked for but the depth is shallow, so nothing is recorded: the state says
    // not_recorded and the cache directory is not even created.
    r["validation"] = {{"depth", "shallow"}, {"cache_mode", "record"}, {"cache_dir", (dir_ / "cache").string()}};
    const auto [code, doc] = c::validate_request_json(r.dump());
    ASSERT_EQ(code, 0) << doc.dump();
    EXPECT_EQ(doc["preflight"], json::parse(R"({"executed":false,"mode":"shallow","overlap_status":{"may_report_no_overlaps":false,
        "metric":"vdw_overlap_pairs_excluding_1_2_and_1_3","status":"not_evaluated"},
        "reason":"geometry/QC preflight skipped because validation.depth=shallow; default validation is deep",
        "timings_ms":{"artifact_write":0,"build_graph":0,"compile_plan":0,"prepare_graph_specs":0,"resolve_junctions":0,
        "solver_cleanup":0,"user_relax":0}})"));
    EXPECT_EQ(doc["preflight_cache"]["state"], "not_recorded");
    EXPECT_EQ(doc["preflight_cache"]["reusable"], false);
    EXPECT_EQ(doc["preflight_cache"]["reason"], "shallow_validation");
    EXPECT_FALSE(fs::exists(dir_ / "cache"));
    // The validation settings are taken out of the normalized request and reported under
    // resolved_inputs.
    EXPECT_FALSE(doc["normalized_request"].contains("validation"));
    EXPECT_EQ(doc["resolved_inputs"]["validation"]["cache_mode"], "record");
}

TEST_F(RequestStateTest, ValidationReportsThePromotedTarget) {
    // A bundle whose head and tail tokens may stand only at the ends of a repeat "A".
    json bundle = c::example_bundle();
    bundle["capabilities"]["sequence_token_support"] = {{"tokens", {"A", "H", "T"}},
                                                         {"allowed_adjacencies", json::parse(R"([["H", "A"], ["A", "A"], ["A", "T"]])")}};
    const std::string path = (dir_ / "terminal.json").string();
    std::ofstream(path) << bundle.dump();
    json r = example("extended");
    r["source_ref"] = {{"bundle_id", bundle["bundle_id"]}, {"bundle_path", path}};
    // n_repeat counts final residues, the two ends included. Of the 5, H and T take one each and 3
    // stay for the repeat, which is the resolved_repeat_units checked below.
    r["target"] = {{"mode", "linear_homopolymer"}, {"repeat_unit", "A"}, {"n_repeat", 5},
                   {"termini", {{"head", "default"}, {"tail", "default"}}}, {"stereochemistry", {{"mode", "atactic"}}}};
    auto [code, doc] = c::validate_request_json(r.dump());
    ASSERT_EQ(code, 0) << doc.dump();
    EXPECT_EQ(doc["normalized_request"]["target"]["sequence"], json({"H", "A", "A", "A", "T"}));
    EXPECT_EQ(doc["resolved_inputs"]["target_normalization"]["resolved_repeat_units"], 3);
    EXPECT_EQ(doc["warnings"][0]["code"], "W_TERMINAL_SEQUENCE_AUTOPROMOTED");

    // Policy words are matched with their case. The failed validation answers with no warnings,
    // though the target is the same one that gave the promotion warning before.
    r["realization"]["qc_policy"] = "STRICT";
    std::tie(code, doc) = c::validate_request_json(r.dump());
    EXPECT_EQ(code, 2);
    EXPECT_EQ(doc["errors"][0]["path"], "/realization/qc_policy");
    EXPECT_EQ(doc["warnings"], json::array());
}

}  // namespace

}  // namespace contract_request_state_test
