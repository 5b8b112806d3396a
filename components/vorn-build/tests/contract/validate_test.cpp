// Request intake, seed resolution and validation against the example bundle and small bundles:
// every finding (code, pointer, message) at once, in the order of the check groups.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "vorn_build/contract_json.hpp"
#include "vorn_build/discovery.hpp"
#include "vorn_build/validate.hpp"

namespace contract_validate_test {

namespace {

using nlohmann::json;
namespace c = vorn_build::contract;
namespace fs = std::filesystem;

// Holds a private directory per test, with the example bundle written to bundle.json. Tests that
// need a different bundle write another file there and pass its path on, so the example stays as
// it was.
class ValidateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vorn_build_validate_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        bundle_path_ = write("bundle.json", c::tree_pretty_text(c::example_bundle()) + "\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps the bytes on disk equal to the text, which the digest checks depend on.
    // The stream is a temporary and closes at the end of its statement, so the file is complete
    // before its path is returned. An existing file of that name is replaced.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    json example(const std::string& mode) { return c::example_request_for_bundle(mode, bundle_path_); }
    static std::string example_request_id(const std::string& path) {
        return c::example_request_for_bundle("extended", path)["request_id"].get<std::string>();
    }

    // On a load error the message is recorded first; std::get then throws because the outcome
    // holds no bundle, which ends the test.
    c::SourceBundle bundle(const std::string& path) {
        auto loaded = c::load_bundle(path);
        if (auto* e = std::get_if<c::ErrorDetail>(&loaded)) ADD_FAILURE() << e->message;
        return std::get<c::SourceBundle>(loaded);
    }

    // Reads the request from text and validates it as it stands, without the normalization that
    // promotes targets. An unreadable request returns an empty list, the same as a valid one, so
    // the recorded failure is what tells them apart.
    std::vector<c::ErrorDetail> findings(const json& request, const std::string& bundle_path) {
        auto parsed = c::parse_json(request.dump());
        if (auto* e = std::get_if<c::ErrorDetail>(&parsed)) {
            ADD_FAILURE() << e->message;
            return {};
        }
        return c::validate_request(std::get<c::BuildRequest>(parsed), bundle(bundle_path));
    }

    fs::path dir_;
    std::string bundle_path_;
};

using Finding = std::tuple<std::string, std::string, std::string>;

// Reduces an error to code, path and message. A missing path becomes an empty text, so "" in the
// expected lists stands for no path.
std::vector<Finding> flat(const std::vector<c::ErrorDetail>& errors) {
    std::vector<Finding> out;
    for (const auto& e : errors) out.emplace_back(e.code, e.path.value_or(""), e.message);
    return out;
}

TEST_F(ValidateTest, EveryExampleRequestIsValidAgainstTheExampleBundle) {
    for (const std::string mode : {"random_walk", "aligned", "extended", "ensemble", "sequence", "block", "random", "star",
                                   "branched", "graph", "anything"}) {
        json request = example(mode);
        request["validation"]["depth"] = "shallow";
        EXPECT_EQ(flat(findings(request, bundle_path_)), std::vector<Finding>{}) << mode;
    }
    const json d = example("random_walk");
    EXPECT_EQ(d["request_id"], "polymer-build-50mer-001");
    EXPECT_EQ(d["artifacts"]["coordinates"], "polymer_50mer.pdb");
    EXPECT_TRUE(d["conformer_policy"].is_null());
    // The bundle file does not exist, yet an example still comes back: it falls back to the id
    // example_polymer_bundle_v1.
    const json missing = c::example_request_for_bundle("graph", (dir_ / "none.json").string());
    EXPECT_EQ(missing["source_ref"]["bundle_id"], "example_polymer_bundle_v1");
    EXPECT_EQ(missing["conformer_policy"]["edge_overrides"][0]["torsion_deg"], 60.0);
}

TEST_F(ValidateTest, ExampleBaseNamesFollowTheBundleId) {
    // The base name is the id in lower case, with each run of other characters turned into one
    // underscore. "My Lab: PEG Bundle-V1" becomes my_lab_peg_bundle_v1 and then loses _bundle_v1.
    // _param and _fixture before that ending go as well, while _bundle_v2 stays and "_bundle"
    // loses just its leading underscore. The two bytes of the accented letter make one underscore,
    // and an empty id gives polymer.
    const std::pair<std::string, std::string> cases[] = {
        {"My Lab: PEG Bundle-V1", "my_lab_peg_50mer-build-001"}, {"peg_param_bundle_v1", "peg_50mer-build-001"},
        {"nylon6_fixture_bundle_v1", "nylon6_50mer-build-001"},  {"PEG-2000", "peg_2000_50mer-build-001"},
        {"x_bundle_v2", "x_bundle_v2_50mer-build-001"},          {"_bundle", "bundle_50mer-build-001"},
        {"Polym\xC3\xA8re", "polym_re_50mer-build-001"},          {"", "polymer_50mer-build-001"},
    };
    for (const auto& [id, request_id] : cases) {
        json b = c::example_bundle();
        b["bundle_id"] = id;
        const std::string path = write("named.json", b.dump());
        EXPECT_EQ(example_request_id(path), request_id) << id;
    }
}

TEST_F(ValidateTest, BrokenRequestGivesAllFindingsInGroupOrder) {
    json r = example("graph");
    r["schema_version"] = "vorn-build.agent.v2";
    r["source_ref"]["bundle_id"] = "Example_polymer_bundle_v1";
    r["source_ref"]["bundle_digest"] = "sha256:" + std::string(64, '0');
    // One unknown token leads to three findings: when the target is expanded, as an empty
    // sequence, and at the node itself.
    r["target"]["graph_nodes"][2]["token"] = "Q";
    r["target"]["stereochemistry"]["mode"] = "Isotactic";
    r["realization"]["relax"]["step_scale"] = 0;
    r["realization"]["relax"]["steps"] = 0;
    r["realization"]["qc_policy"] = "lenient";
    r["realization"]["conformation_mode"] = "aligned";
    // An axis made of spaces counts as missing, so the aligned mode reports that it needs one.
    r["realization"]["alignment_axis"] = "   ";
    // Record is not a known cache mode, but it is not off either, so the missing cache_dir is
    // reported as well.
    r["validation"] = {{"depth", "Deep"}, {"cache_mode", "Record"}};
    // Appended behind the override that the example brings along, so its finding has index 1. It
    // asks for a window without giving one.
    r["conformer_policy"]["edge_overrides"].push_back({{"edge_id", "nope"}, {"torsion_mode", "sample_window"}});
    r["conformer_policy"]["default_torsion"] = "Fixed_deg";
    // The node n1 exists, but its token is not a motif, so a port cap on it is refused.
    r["port_cap_overrides"] = json::array({{{"node_id", "n1"}, {"port", "head"}, {"cap", {{"token", "H"}}}}});
    r["artifacts"]["topology"] = r["artifacts"]["coordinates"];
    r["artifacts"]["forcefield_ref"] = "out.ffxml";
    // The mismatch message quotes the real digest, so it is taken from the file and not written
    // out here.
    const std::string digest = c::sha256_file(bundle_path_);
    // The order is that of the check groups and not of the fields in the request: the relax and
    // port cap findings come before the one on schema_version.
    const std::vector<Finding> expected = {
        {"E_INVALID_TARGET", "/realization/relax/steps", "relax.steps must be >= 1"},
        {"E_INVALID_TARGET", "/realization/relax/step_scale", "relax.step_scale must be > 0"},
        {"E_INVALID_TARGET", "/port_cap_overrides/0/node_id", "graph node 'n1' does not reference a motif token"},
        {"E_INVALID_REQUEST", "/validation/depth", "unsupported validation depth 'Deep'; expected 'shallow' or 'deep'"},
        {"E_INVALID_REQUEST", "/validation/cache_mode",
         "unsupported validation cache_mode 'Record'; expected 'off', 'record', 'prefer', or 'require'"},
        {"E_INVALID_REQUEST", "/validation/cache_dir", "validation.cache_dir is required when validation.cache_mode is not 'off'"},
        {"E_INVALID_REQUEST", "/realization/qc_policy", "unsupported qc_policy 'lenient'; expected 'strict' or 'salvage'"},
        {"E_CONFIG_VERSION", "/schema_version", "unsupported schema 'vorn-build.agent.v2'; expected vorn-build.agent.v1"},
        {"E_SOURCE_ID", "/source_ref/bundle_id", "source_ref.bundle_id does not match bundle_id"},
        {"E_SOURCE_DIGEST", "/source_ref/bundle_digest",
         "bundle digest mismatch: expected sha256:" + std::string(64, '0') + ", got " + digest},
        {"E_UNKNOWN_TOKEN", "", "sequence token 'Q' not present in source token libraries"},
        {"E_INVALID_TARGET", "/conformer_policy/default_torsion", "unsupported default_torsion 'Fixed_deg'"},
        {"E_INVALID_TARGET", "/conformer_policy/edge_overrides/1/torsion_window_deg",
         "sample_window edge override requires torsion_window_deg"},
        // The graph did not compile, so no residue token is left to build from.
        {"E_INVALID_TARGET", "/target", "target expands to an empty sequence"},
        {"E_UNKNOWN_TOKEN", "/target/graph_nodes/2/token", "graph token 'Q' not present in source token libraries"},
        {"E_INVALID_TARGET", "/realization/alignment_axis", "aligned realization requires alignment_axis"},
        {"E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode",
         "source bundle does not advertise requested stereochemistry mode"},
        {"E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode", "unsupported stereochemistry mode 'Isotactic'"},
        {"E_OUTPUT_COLLISION", "/artifacts", "output artifact paths must differ"},
        {"E_UNSUPPORTED_TARGET", "/artifacts/forcefield_ref",
         "artifacts.forcefield_ref requires a non-placeholder .ffxml: forcefield_ref is an empty <ForceField/> placeholder"},
    };
    // Validation looks at the force field file itself, so it has to be in place before findings
    // runs. The element holds just a line break and still counts as empty.
    write("training.ffxml", "<ForceField>\n</ForceField>\n");
    EXPECT_EQ(flat(findings(r, bundle_path_)), expected);
}

TEST_F(ValidateTest, TargetFindingsTable) {
    struct Case {
        std::string name;
        json target;
        std::vector<Finding> expected;
    };
    const std::string modes =
        "linear_homopolymer, linear_sequence_polymer, block_copolymer, random_copolymer, star_polymer, branched_polymer, polymer_graph";
    // One fault can appear more than once, since separate checks report it: a missing
    // arm_repeat_count comes twice. An n_repeat of 0 is taken as given, and total_units 12 does
    // not step in for it. A termini object without fields passes, because the reader fills in
    // "default", while a missing one leaves an empty text that is refused.
    const Case cases[] = {
        {"capitalised mode",
         {{"mode", "Linear_Homopolymer"}, {"repeat_unit", "A"}, {"n_repeat", 3}, {"termini", {{"head", "default"}, {"tail", "default"}}}, {"stereochemistry", json::object()}},
         {{"E_UNSUPPORTED_TARGET", "/target/mode", "target mode 'Linear_Homopolymer' unsupported; supported: " + modes},
          {"E_UNSUPPORTED_TARGET", "/target/mode", "source bundle does not advertise requested target mode"},
          // The expansion and the compilation both refuse the mode.
          {"E_UNSUPPORTED_TARGET", "/target/mode", "target mode 'Linear_Homopolymer' unsupported; supported: " + modes},
          {"E_UNSUPPORTED_TARGET", "/target/mode", "target mode 'Linear_Homopolymer' unsupported; supported: " + modes},
          {"E_INVALID_TARGET", "/target", "target expands to an empty sequence"}}},
        {"n_repeat 0 decides",
         {{"mode", "linear_homopolymer"}, {"repeat_unit", "A"}, {"n_repeat", 0}, {"total_units", 12}, {"termini", json::object()}, {"stereochemistry", json::object()}},
         {{"E_INVALID_TARGET", "/target/n_repeat", "n_repeat or total_units must be >= 1"},
          {"E_INVALID_TARGET", "/target", "target expands to an empty sequence"}}},
        {"termini and stereochemistry left out", {{"mode", "linear_homopolymer"}, {"repeat_unit", "A"}, {"n_repeat", 3}},
         {{"E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode", "source bundle does not advertise requested stereochemistry mode"},
          {"E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode", "unsupported stereochemistry mode ''"},
          {"E_UNSUPPORTED_TERMINI", "/target/termini/head", "unsupported termini policy ''"},
          {"E_UNSUPPORTED_TERMINI", "/target/termini/tail", "unsupported termini policy ''"}}},
        {"adjacency and capitalised default",
         // Plan edges match a listed pair in either order: T-H and T-A pass, T-T does not.
         {{"mode", "linear_sequence_polymer"}, {"sequence", {"H", "T", "T", "M2"}}, {"termini", {{"head", "Default"}, {"tail", "default"}}}, {"stereochemistry", json::object()}},
         {{"E_INVALID_TARGET", "/target/sequence", "unsupported token adjacency 'T-T'"},
          {"E_UNSUPPORTED_TERMINI", "/target/termini/head", "unsupported termini policy 'Default'"}}},
        {"star without a repeat count",
         {{"mode", "star_polymer"}, {"core_token", "A"}, {"core_junctions", {"head"}}, {"arm_sequence", {"A"}}, {"stereochemistry", json::object()}},
         {{"E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1"},
          {"E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1"},
          {"E_INVALID_TARGET", "/target", "target expands to an empty sequence"}}},
    };
    for (const Case& tc : cases) {
        json r = example("extended");
        // The target is replaced whole, so nothing of the example's own target is left to fill in
        // for a missing field.
        r["target"] = tc.target;
        r["validation"]["depth"] = "shallow";
        EXPECT_EQ(flat(findings(r, bundle_path_)), tc.expected) << tc.name;
    }
}

TEST_F(ValidateTest, BundleLibraryFindings) {
    json b = c::example_bundle();
    // M2 is a motif token already, so adding a unit of the same name makes it collide. The motif
    // library also decides for node b of the ring: M2 is refused there even though a unit M2 now
    // exists.
    b["unit_library"]["M2"] = b["unit_library"]["A"];
    b["unit_library"]["B"]["template_resname"] = "";
    b["unit_library"]["B"]["junctions"] = {{"head", "gone1"}, {"tail", "gone2"}};
    // The ring motif breaks several rules at once. Both ends of its edge are unknown, but the
    // finding names x alone. The node id a is used twice. The default cap is H with tail and the
    // allowed one H with head; they count as different, so a cap is compared by its junction as
    // well as its token.
    b["motif_library"]["ring"] = {{"nodes", json::array({{{"id", "a"}, {"token", "A"}}, {{"id", "b"}, {"token", "M2"}}, {{"id", "a"}, {"token", "A"}}})},
                                  {"edges", json::array({{{"from", "x"}, {"to", "y"}, {"from_junction", "t"}, {"to_junction", "h"}}})},
                                  {"exposed_ports", {{"p", {{"node_id", "a"}, {"junction", "side"}, {"default_cap", {{"token", "H"}, {"junction", "tail"}}},
                                                            {"allowed_caps", json::array({{{"token", "H"}, {"junction", "head"}}, {{"token", "Z"}}})}}}}}};
    const std::string path = write("broken.json", b.dump());
    json r = example("extended");
    r["validation"]["depth"] = "shallow";
    const auto got = flat(findings(r, path));
    const std::vector<Finding> library = {
        {"E_SOURCE_SCHEMA", "/motif_library/M2", "token 'M2' collides across unit_library and motif_library"},
        {"E_SOURCE_SCHEMA", "/motif_library/ring/nodes/1/token", "motif nodes may reference unit_library tokens only"},
        {"E_SOURCE_SCHEMA", "/motif_library/ring/nodes/2/id", "duplicate motif node id 'a'"},
        {"E_SOURCE_SCHEMA", "/motif_library/ring/edges/0/from", "motif edge references unknown node 'x'"},
        {"E_SOURCE_SCHEMA", "/motif_library/ring/edges", "motif graph must be connected"},
        {"E_SOURCE_SCHEMA", "/motif_library/ring/exposed_ports/p/junction",
         "motif exposed port 'p' references unknown junction binding 'side' on token 'A'"},
        {"E_SOURCE_SCHEMA", "/motif_library/ring/exposed_ports/p/default_cap",
         "default_cap must also be present in allowed_caps when allowed_caps is non-empty"},
        {"E_UNKNOWN_TOKEN", "/motif_library/ring/exposed_ports/p/allowed_caps/1", "cap token 'Z' missing from source token libraries"},
    };
    // Makes sure that the range taken below does not run past the end of a shorter list.
    ASSERT_GE(got.size(), library.size());
    EXPECT_EQ(std::vector<Finding>(got.begin(), got.begin() + library.size()), library);
    const std::vector<Finding> units = {
        {"E_SOURCE_SCHEMA", "/unit_library/B/template_resname", "sequence-capable unit definitions must declare template_resname"},
        {"E_SOURCE_SCHEMA", "/unit_library/B/junctions", "junction 'gone1' missing from junction_library"},
        {"E_SOURCE_SCHEMA", "/unit_library/B/junctions", "junction 'gone2' missing from junction_library"},
    };
    // std::search wants the three findings next to each other and in order, but leaves open where
    // they stand and what comes around them.
    EXPECT_NE(std::search(got.begin(), got.end(), units.begin(), units.end()), got.end());
}

TEST_F(ValidateTest, IntakeErrors) {
    auto error = [](const c::Outcome<c::SourceBundle>& o) { return std::get<c::ErrorDetail>(o); };
    const auto missing = error(c::load_bundle((dir_ / "missing.json").string()));
    EXPECT_EQ(missing.code, "E_SOURCE_LOAD");
    EXPECT_FALSE(missing.path.has_value());
    EXPECT_EQ(missing.message.rfind("bundle read error: ", 0), 0u);
    // Naming a directory gives the same code as a missing file.
    EXPECT_EQ(error(c::load_bundle(dir_.string())).code, "E_SOURCE_LOAD");
    json b = c::example_bundle();
    // The schema name must match exactly; one space at the end is enough to refuse it.
    b["schema_version"] = "polymer-param-source.bundle.v1 ";
    const auto wrong = error(c::load_bundle(write("wrong.json", b.dump())));
    EXPECT_EQ(wrong.code, "E_SOURCE_SCHEMA");
    EXPECT_EQ(wrong.path, "/schema_version");
    EXPECT_EQ(wrong.message, "unsupported source bundle schema 'polymer-param-source.bundle.v1 '; expected polymer-param-source.bundle.v1");
    b.erase("capabilities");  // malformed and of the wrong schema: the reading error wins
    EXPECT_EQ(error(c::load_bundle(write("both.json", b.dump()))).code, "E_CONFIG_VALIDATION");

    const auto parsed = std::get<c::ErrorDetail>(c::parse_json(R"({"request_id": "r", "target": {"mode": "x" "n_repeat": 1}})"));
    EXPECT_EQ(parsed.code, "E_CONFIG_VALIDATION");
    // The key after the missing comma is not known yet, so the pointer ends in a question mark.
    // Column 44, checked next, is the opening quote of "n_repeat", where the comma was due.
    EXPECT_EQ(parsed.path, "/target/?");
    EXPECT_EQ(parsed.message, "expected `,` or `}` at line 1 column 44");
    // Text without any value fails at the root, which has no pointer, so the path is unset.
    const auto top = std::get<c::ErrorDetail>(c::parse_json("   "));
    EXPECT_FALSE(top.path.has_value());

    EXPECT_EQ(c::sha256_file(write("empty", "")), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ValidateTest, DefaultSeed) {
    auto seed_of = [](const std::string& text) {
        const auto r = std::get<c::BuildRequest>(c::parse_json(text));
        return std::get<0>(c::resolve_seed(r));
    };
    const std::string a = R"({"request_id":"r1","source_ref":{"bundle_id":"b","bundle_path":"p"},"target":{"mode":"linear_homopolymer"},
        "realization":{"conformation_mode":"extended","relax":{"step_scale":0.5}},"artifacts":{"coordinates":"a","build_manifest":"b","charge_manifest":"c"}})";
    // The same request as above, written differently: other key order and spacing, and 5e-1 for
    // 0.5. It also has other output paths and a validation depth. The seeds must still match,
    // since the digest is taken over the value tree with artifacts and validation removed.
    const std::string b = R"({ "artifacts" : {"charge_manifest":"x","build_manifest":"y","coordinates":"z"}, "validation": {"depth": "shallow"},
        "realization":{"relax":{"step_scale":5e-1},"conformation_mode":"extended"},"target":{"mode":"linear_homopolymer"},
        "source_ref":{"bundle_path":"p","bundle_id":"b"},"request_id":"r1"})";
    const auto first = seed_of(a);
    EXPECT_EQ(first.second, "deterministic_default");
    EXPECT_EQ(seed_of(b), first);
    std::string other = a;
    other.replace(other.find("r1"), 2, "r2");
    EXPECT_NE(seed_of(other).first, first.first);
    // The seed is the first 16 hexadecimal digits of the digest of the request's compact value tree.
    auto tree = c::write_tree(std::get<c::BuildRequest>(c::parse_json(a)));
    tree.erase("artifacts");
    tree.erase("validation");
    // Sixteen hexadecimal digits hold 64 bits, so the number fits an unsigned 64-bit value
    // exactly; a signed one could not hold the upper half.
    EXPECT_EQ(first.first, std::stoull(c::sha256_hex(c::tree_compact_text(tree)).substr(0, 16), nullptr, 16));

    // The seed is the digest's first 64 bits, unsigned: about half of all requests pass 2^63.
    bool beyond = false;
    // At about one chance in two per request, twenty seeds that all stay below 2^63 would be a one
    // in a million event. The seeds depend on the request alone, so the result is the same on
    // every run.
    for (int i = 0; i < 20 && !beyond; ++i) {
        std::string text = a;
        text.replace(text.find("r1"), 2, "id" + std::to_string(i));
        beyond = seed_of(text).first >= (std::uint64_t{1} << 63);
    }
    EXPECT_TRUE(beyond);

    std::string walk = a;
    // An extended request gets a default seed, but random_walk must bring its own, and this
    // request has none.
    walk.replace(walk.find("extended"), 8, "random_walk");
    const auto missing = std::get<c::ErrorDetail>(c::resolve_seed(std::get<c::BuildRequest>(c::parse_json(walk))));
    EXPECT_EQ(missing.code, "E_MISSING_SEED");
    EXPECT_EQ(missing.path, "/realization/seed");
    EXPECT_EQ(missing.message, "random_walk realization requires explicit seed");
}

}  // namespace

namespace {

TEST_F(ValidateTest, TerminalAutoPromotion) {
    const c::SourceBundle b = bundle(bundle_path_);
    // update() replaces whole members of the target, so a changed termini has to name both ends.
    // Members that are not named keep the example's values.
    auto request = [&](const json& target_changes) {
        json r = example("extended");
        r["target"].update(target_changes);
        return std::get<c::BuildRequest>(c::parse_json(r.dump()));
    };
    auto normalized = [&](const c::BuildRequest& r) { return c::normalize_request_for_execution(r, b); };

    // Normalization trims the words and ignores their case, and takes an empty one as default.
    // Validation is stricter: there "Default" and an empty text are refused.
    const auto promoted = std::get<c::NormalizedRequest>(normalized(request({{"n_repeat", 10}, {"repeat_unit", " A "}, {"termini", {{"head", " Default"}, {"tail", ""}}}})));
    const std::vector<std::string> expected = {"H", "A", "A", "A", "A", "A", "A", "A", "A", "T"};
    EXPECT_EQ(promoted.request.target.mode, "linear_sequence_polymer");
    EXPECT_EQ(promoted.request.target.sequence, expected);
    // The sequence already holds all 10 residues, H, eight times A and T, so it must be used once.
    // n_repeat is cleared, since the length now comes from the sequence.
    EXPECT_EQ(promoted.request.target.repeat_count, 1u);
    EXPECT_FALSE(promoted.request.target.n_repeat.has_value());
    ASSERT_TRUE(promoted.summary.has_value());
    EXPECT_EQ(promoted.summary->resolved_repeat_units, 8u);
    // The summary keeps the text of the request with its spaces, while the sequence has the
    // trimmed token.
    EXPECT_EQ(promoted.summary->requested_repeat_unit, " A ");
    ASSERT_EQ(promoted.warnings.size(), 1u);
    EXPECT_EQ(promoted.warnings[0].code, "W_TERMINAL_SEQUENCE_AUTOPROMOTED");
    EXPECT_EQ(promoted.warnings[0].severity, "warning");
    EXPECT_EQ(promoted.warnings[0].message,
              "terminal-aware source bundle auto-promoted linear_homopolymer to linear_sequence_polymer with explicit termini "
              "sequence [H, ..., T]");
    // total_units is read as the same total, so it gives the same ten residues once n_repeat is
    // null.
    EXPECT_EQ(std::get<c::NormalizedRequest>(normalized(request({{"n_repeat", nullptr}, {"total_units", 10}}))).request.target.sequence,
              expected);
    // A promoted request is valid against the bundle (the exact termini words of validation kept).
    const auto plain = std::get<c::NormalizedRequest>(normalized(request({{"n_repeat", 10}})));
    EXPECT_EQ(flat(c::validate_request(plain.request, b)), std::vector<Finding>{});

    struct Case {
        json changes;
        std::string code, path, message;
    };
    // The two ends need 2 residues. A count of 2 leaves 2 - 2 = 0 repeat units, a count of 1 does
    // not even cover the ends, and each has its own message. Two counts that differ are refused,
    // and neither takes precedence.
    const Case cases[] = {
        {{{"n_repeat", 10}, {"total_units", 12}}, "E_INVALID_TARGET", "/target/n_repeat",
         "target.n_repeat (10) conflicts with target.total_units (12); terminal-aware homopolymers treat both as total final residues"},
        {{{"n_repeat", 2}}, "E_INVALID_TARGET", "/target/n_repeat",
         "terminal-aware target residue count must leave at least one repeat unit after termini"},
        {{{"n_repeat", 1}}, "E_INVALID_TARGET", "/target/n_repeat", "terminal-aware target residue count (1) must be greater than terminal count (2)"},
    };
    for (const Case& tc : cases) {
        const auto e = std::get<c::ErrorDetail>(normalized(request(tc.changes)));
        EXPECT_EQ(Finding(e.code, e.path.value_or(""), e.message), Finding(tc.code, tc.path, tc.message));
    }
    // An explicit head token, or a repeat unit the table does not constrain, leaves the request alone.
    EXPECT_FALSE(std::get<c::NormalizedRequest>(normalized(request({{"termini", {{"head", "H"}, {"tail", "default"}}}}))).summary);
    // Two head candidates: the example sequence starts with the smaller one.
    json two = c::example_bundle();
    // Z may now stand before A just as H may, so the head is no longer unique. The count of 2 used
    // below would be an error too, but the ambiguity is reported first.
    two["capabilities"]["sequence_token_support"]["allowed_adjacencies"].push_back({"Z", "A"});
    const c::SourceBundle b2 = bundle(write("two.json", two.dump()));
    const auto e = std::get<c::ErrorDetail>(c::normalize_request_for_execution(request({{"n_repeat", 2}}), b2));
    EXPECT_EQ(e.code, "E_TERMINAL_SEQUENCE_REQUIRED");
    EXPECT_EQ(e.path, "/target");
    EXPECT_EQ(e.message,
              "terminal-aware source bundle requires explicit sequence mode for repeat token 'A'; use linear_sequence_polymer with "
              "sequence like [\"H\", \"A\", \"A\", \"T\"]");
}

}  // namespace

namespace {

// The default seed digests the value tree; the one-pass tree it is built from must equal the
// written value tree for every example request and for edge values of numbers and texts.
TEST_F(ValidateTest, SeedTreeEqualsTheWrittenValueTree) {
    std::vector<json> docs;
    for (const char* mode : {"random_walk", "aligned", "extended", "ensemble", "sequence", "block", "random", "star", "branched", "graph"})
        docs.push_back(example(mode));
    json edge = example("graph");
    // Mixes characters that JSON text must escape, a control character among them, with a slash
    // and a letter of two bytes in UTF-8.
    edge["request_id"] = "tab\there \"q\" \\ \u001f /\xc3\xa9";
    // The largest unsigned 64-bit value, 2^64 - 1; going through a double or a signed integer
    // would change it.
    edge["realization"]["seed"] = 18446744073709551615ull;
    edge["realization"]["relax"] = {{"step_scale", 0.1}, {"clash_scale", 1e13}, {"steps", 0}};
    edge["conformer_policy"]["default_torsion_deg"] = -0.0;
    edge["conformer_policy"]["torsion_window_deg"] = {1.5e-7, 3.4e38};
    // In byte order B comes before _x and _x before b, so sorting without regard to case would
    // give another text.
    edge["target"]["composition"] = {{"b", 1}, {"B", 2}, {"_x", 3}};
    docs.push_back(edge);
    for (const json& doc : docs) {
        const auto r = std::get<c::BuildRequest>(c::parse_json(doc.dump()));
        const json fast = vorn_common::write_json_tree(r, vorn_common::FloatText::Plain);
        EXPECT_EQ(fast, c::write_tree(r)) << doc.dump();
        // Equal json values can still print differently: 0.0 and -0.0 compare equal, and so do 1
        // and 1.0. The seed digests the text, so the texts are compared as well.
        EXPECT_EQ(c::tree_compact_text(fast), c::tree_compact_text(c::write_tree(r)));
    }
}

}  // namespace

}  // namespace contract_validate_test
