/*
 * Checks how a backmap request travels from JSON text to a usable job: it is read into a record,
 * validated against rules that run in a fixed order, and described by published schemas. Reading
 * settles shape and types, while validation settles meaning, so a text can read well and still be
 * refused. The later tests call the pieces used during a run directly: the quality gates, which
 * throw or collect a warning, and the step that moves beads cut by a periodic box next to their
 * bonded neighbours. Expected messages are compared word for word, so rewording an error breaks a
 * test here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "vorn_cg/backmap/contract.hpp"
#include "vorn_common/record.hpp"
#include "quor_test_support.hpp"

namespace backmap_contract_test {

namespace {

using namespace vorn_cg::backmap_contract;
using vorn_cg::backmap::BackmapPlan;
using vorn_cg::backmap::BeadSite;
using vorn_cg::backmap::ResidueTemplate;

// Turns the outcome of a read into text, so that good and bad inputs fit one table. The message
// carries no line or column; those appear where validation reports the same error. An exception of
// another type is not caught and fails the test.
std::string read_error(const std::string& text) {
    try {
        read_request(text);
    } catch (const vorn_common::RecordReadError& e) {
        return e.message();
    }
    return "<no error>";
}

// One template of one atom on bead 0.
const std::string kPlan = R"({"schema_version": "vorn-cg.backmap-plan.v1", "plan": {"templates": [{"name": "T", )"
                          R"("atom_names": ["C1"], "reference_coords": [[0, 0, 0]], "bead_sites": [{"target_bead_index": 0, )"
                          R"("atom_indices": [0]}]}], "fudge_factor": 1}})";

TEST(BackmapRequestReading, DefaultsAndPositionalForm) {
    const BackmapRequest r = read_request(R"({"schema_version": "vorn-cg.backmap.v1"})");
    EXPECT_FALSE(r.plan || r.plan_path || r.trajectory_path || r.trajectory_format || r.chunk_frames || r.box_vectors);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_FALSE(r.include_coordinates || r.make_whole);
    // Comparing with a default-built record would pass whatever the defaults were, so the literal
    // values below pin the numbers themselves. The schema test repeats them, and a changed default
    // has to be changed in both places.
    EXPECT_EQ(r.quality, BackmapQuality{});
    EXPECT_EQ(r.quality.max_bead_error, 0.01);
    EXPECT_EQ(r.quality.max_link_bond_error, 0.25);
    EXPECT_EQ(r.quality.max_internal_bond_error, 1e-6);
    EXPECT_EQ(r.quality.on_violation, "error");
    EXPECT_EQ(r.output, BackmapOutput{});
    // A record may also be written as an array of its fields in order. Fields missing at the end
    // take their defaults, so one element is enough here, whereas the empty array in the message
    // table fails for want of `schema_version`.
    const BackmapRequest p = read_request(R"(["vorn-cg.backmap.v1"])");
    EXPECT_EQ(p.quality, BackmapQuality{});

    // Reading does not judge values: the version "x", the policy "Warn" and a chunk size of 0 all
    // get through and keep their spelling. A null box reads as an absent one. Validation is where
    // "Warn" is refused later.
    const BackmapRequest q = read_request(R"({"schema_version": "x", "quality": {"on_violation": "Warn"}, "chunk_frames": 0,
        "output": {"formats": ["GRO", "pdb"]}, "box_vectors": null, "plan": )" + kPlan + "}");
    EXPECT_EQ(q.quality.on_violation, "Warn");
    EXPECT_EQ(q.quality.max_steric_clashes, 0u);
    // The field is optional, so this also proves that an explicit 0 stays distinct from a chunk
    // size that was not given.
    EXPECT_EQ(q.chunk_frames, 0u);
    EXPECT_EQ(q.output.formats, (std::vector<std::string>{"GRO", "pdb"}));
    EXPECT_TRUE(q.plan.has_value());
}

TEST(BackmapRequestReading, Messages) {
    // Pairs of input and expected message. Keys are case-sensitive, so `Frames` is unknown, and
    // the list of expected names follows the order of the fields. `frames` refuses null although
    // `box_vectors` accepts it, because an absent list is written by leaving the key out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "missing field `schema_version`"},
        {R"({"schema_version": "v", "Frames": []})",
         "unknown field `Frames`, expected one of `schema_version`, `plan_path`, `plan`, `frames`, `trajectory_path`, "
         "`trajectory_format`, `chunk_frames`, `include_coordinates`, `box_vectors`, `make_whole`, `quality`, `output`"},
        {R"({"schema_version": "v", "quality": {"max_clashes": 1}})",
         "unknown field `max_clashes`, expected one of `max_bead_error`, `max_link_bond_error`, `max_internal_bond_error`, "
         "`max_chirality_inversions`, `max_steric_clashes`, `on_violation`"},
        {R"({"schema_version": "v", "output": {"dir": "x"}})",
         "unknown field `dir`, expected one of `out_dir`, `prefix`, `formats`, `minimization_handoff`"},
        {R"({"schema_version": "v", "chunk_frames": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"schema_version": "v", "frames": [[[1, 2]]]})", "invalid length 2, expected an array of length 3"},
        {R"({"schema_version": "v", "box_vectors": [[1, 0, 0], [0, 1, 0]]})", "invalid length 2, expected an array of length 3"},
        {R"({"schema_version": "v", "include_coordinates": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"schema_version": "v", "frames": null})", "invalid type: null, expected a sequence"},
        {R"({"schema_version": "v", "schema_version": "v"})", "duplicate field `schema_version`"},
        {R"([])", "invalid length 0, expected struct BackmapRequest with 12 elements"},
        {R"({"schema_version": "v", "plan": {"schema_version": "x", "plan": {"templates": [], "fudge_factor": 1}, "note": 1}})",
         "unknown field `note`, expected `schema_version` or `plan`"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
    // An extra key inside an inline template is skipped.
    EXPECT_NO_THROW(read_request(
        R"({"schema_version": "v", "plan": {"schema_version": "x", "plan": {"templates": [{"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [], "note": 1}], "fudge_factor": 1}}})"));
}

// Gives the validation error for a request, or an empty string when it is valid. On failure it
// also checks the exit code 2 and the fixed error code, so every failing row in the table covers
// the whole report and not just its message.
std::string validation_message(const std::string& text) {
    const auto [code, report] = validate_request_json(text);
    if (code == 0) return "";
    EXPECT_EQ(code, 2);
    EXPECT_EQ(report["error"]["code"], "vorn_cg.backmap_invalid_request");
    EXPECT_EQ(report["valid"], false);
    return report["error"]["message"].get<std::string>();
}

// Several rows break two rules at once, and the message shows which is looked at first. With
// files, the order is: the plan path must exist, then the trajectory path, then the plan's content
// is read, then the trajectory is opened. An empty plan file beside a missing t.xtc therefore
// reports t.xtc, while an empty plan file beside an empty trajectory reports the plan. Moving a
// check changes these results.
TEST(BackmapRequestValidation, RulesInOrder) {
    // Left without its closing brace, so that a row can append more members before closing it.
    // Closed as it stands, it is a valid request.
    const std::string head = R"({"schema_version": "vorn-cg.backmap.v1", "plan": )" + kPlan + R"(, "frames": [[[0, 0, 0]]])";
    // Validation reads the plan as the run does; the trajectory is only looked at: an empty
    // regular file will do.
    quor_test::TempDir dir("backmap_rules");
    const std::string file = (dir / "empty").string();
    // Opening the stream creates the file, and the temporary closes at the end of the statement,
    // before validation looks at it. The two plan files below rely on the same thing to have their
    // text on disk in time.
    std::ofstream(file).flush();
    const std::string plan_file = (dir / "plan.json").string();
    std::ofstream(plan_file) << kPlan;
    const std::string bare_plan = (dir / "bare.json").string();
    std::ofstream(bare_plan) << R"({"schema_version": "vorn-cg.backmap-plan.v1", "plan": {"templates": [], "fudge_factor": 1}})";
    // Error columns are counted from the end of `head`. The text `, "quality": {` takes 14
    // characters, `"max_bead_error": ` 18 more and `1e400` another 5, which gives 37, the last
    // digit of the number. For the unknown key it is 14 plus the 7 of `"extra"`, which gives 21,
    // the closing quote. Among the boxes, the negative diagonal has volume -27000 and the repeated
    // vector 0, so both are refused; the skewed one has 30 * 28 * 30 = 25200 and passes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "}", ""},
        {"{", "parse backmap request: EOF while parsing an object at line 1 column 1"},
        {R"({"schema_version": "VORN-CG.BACKMAP.V1"})", "schema_version must be vorn-cg.backmap.v1"},
        {R"({"schema_version": "vorn-cg.backmap.v1"})", "provide exactly one of plan or plan_path"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": "p.json", "plan": )" + kPlan + "}",
         "provide exactly one of plan or plan_path"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": "p.json", "frames": []})",
         "provide exactly one of non-empty frames or trajectory_path"},
        // The trajectory is opened as the run opens it: an empty file of no known format is refused.
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": ")" + plan_file + R"(", "frames": [], "trajectory_path": ")" + file + R"("})",
         file + ": trajectory format could not be inferred from path"},
        // A plan that is no plan, or rebuilds nothing; frames that are not the plan's beads.
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": ")" + file + R"(", "frames": [], "trajectory_path": ")" + file + R"("})",
         file + ": invalid backmap artifact: EOF while parsing a value at line 1 column 0"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": ")" + bare_plan + R"(", "frames": [[[0, 0, 0]]]})",
         "plan_path: " + bare_plan + ": the backmap plan has no residue templates, so nothing can be rebuilt"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan": )" + kPlan + R"(, "frames": [[[0, 0, 0]], [[0, 0, 0], [1, 1, 1]]]})",
         "frames[1] has 2 beads but backmap plan requires 1"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": "/dev/null", "frames": [], "trajectory_path": ")" + file + R"("})",
         "plan_path: /dev/null is not a regular file"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": "p.json", "frames": [], "trajectory_path": "t.xtc"})",
         "plan_path: p.json: No such file or directory"},
        {R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": ")" + file + R"(", "frames": [], "trajectory_path": "t.xtc"})",
         "trajectory_path: t.xtc: No such file or directory"},
        {head + R"(, "trajectory_path": "t.xtc"})", "provide exactly one of non-empty frames or trajectory_path"},
        {head + R"(, "quality": {"max_bead_error": -0.0}})", ""},
        {head + R"(, "quality": {"max_bead_error": -1e-300}})", "quality.max_bead_error must be finite and non-negative"},
        {head + R"(, "quality": {"max_bead_error": 1e400}})", "parse backmap request: number out of range at line 1 column " + std::to_string(head.size() + 37)},
        {head + R"(, "quality": {"max_link_bond_error": -1}})", "quality.max_link_bond_error must be finite and non-negative"},
        {head + R"(, "quality": {"max_internal_bond_error": -1}})", "quality.max_internal_bond_error must be finite and non-negative"},
        {head + R"(, "quality": {"on_violation": "Warn"}})", "quality.on_violation must be error or warn"},
        {head + R"(, "quality": {"extra": 1}})",
         "parse backmap request: unknown field `extra`, expected one of `max_bead_error`, `max_link_bond_error`, "
         "`max_internal_bond_error`, `max_chirality_inversions`, `max_steric_clashes`, `on_violation` at line 1 column " +
             std::to_string(head.size() + 21)},
        // Boxes that no cell can have.
        {head + R"(, "box_vectors": [[0, 0, 0], [0, 0, 0], [0, 0, 0]], "make_whole": true})",
         "box_vectors must be finite, non-zero vectors spanning a positive volume"},
        {head + R"(, "box_vectors": [[-30, 0, 0], [0, -30, 0], [0, 0, -30]]})",
         "box_vectors must be finite, non-zero vectors spanning a positive volume"},
        {head + R"(, "box_vectors": [[30, 0, 0], [30, 0, 0], [0, 0, 30]]})",
         "box_vectors must be finite, non-zero vectors spanning a positive volume"},
        {head + R"(, "box_vectors": [[30, 0, 0], [10, 28, 0], [0, 5, 30]], "make_whole": true})", ""},
        {head + R"(, "output": {"formats": ["pdb", "PDB"]}})", "unsupported output format PDB"},
        {head + R"(, "output": {"formats": ["json", "json", "xtc", "dcd", "gro"]}})", ""},
    };
    // An empty expected message means the request must be valid. That includes a limit of -0.0,
    // which is not below zero, while -1e-300 is, however small.
    for (const auto& [text, message] : cases) EXPECT_EQ(validation_message(text), message) << text;
    const auto [code, report] = validate_request_json(head + "}");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(report, (nlohmann::json{{"valid", true}, {"schema_version", "vorn-cg.backmap.v1"}}));
}

TEST(BackmapContractDocuments, SchemasAndCapabilities) {
    const auto request = nlohmann::json::parse(schema_json("request"));
    EXPECT_EQ(request["title"], "BackmapRequest");
    EXPECT_EQ(request["required"], nlohmann::json({"schema_version"}));
    EXPECT_EQ(request["additionalProperties"], false);
    // The JSON library keeps object keys sorted, so the names arrive in alphabetical order
    // whatever order the schema text uses.
    std::vector<std::string> names;
    for (const auto& [name, _] : request["definitions"].items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"BackmapArtifact", "BackmapOutput", "BackmapPlan", "BackmapQuality", "BeadSite",
                                               "BondConstraint", "ChiralConstraint", "Link", "ResidueTemplate"}));
    const auto& props = request["properties"];
    EXPECT_EQ(props["quality"]["allOf"], nlohmann::json::array({{{"$ref", "#/definitions/BackmapQuality"}}}));
    EXPECT_EQ(props["quality"]["default"],
              (nlohmann::json{{"max_bead_error", 0.01}, {"max_chirality_inversions", 0}, {"max_internal_bond_error", 1e-6},
                              {"max_link_bond_error", 0.25}, {"max_steric_clashes", 0}, {"on_violation", "error"}}));
    EXPECT_EQ(props["output"]["default"],
              (nlohmann::json{{"formats", nlohmann::json::array()}, {"minimization_handoff", false}, {"out_dir", nullptr}, {"prefix", nullptr}}));
    EXPECT_EQ(props["plan"]["default"], nullptr);
    EXPECT_EQ(props["plan"]["anyOf"].size(), 2u);
    EXPECT_EQ(props["box_vectors"]["type"], nlohmann::json({"array", "null"}));
    EXPECT_EQ(props["box_vectors"]["minItems"], 3);
    EXPECT_EQ(props["chunk_frames"]["type"], nlohmann::json({"integer", "null"}));
    EXPECT_EQ(props["chunk_frames"]["format"], "uint");
    EXPECT_EQ(props["frames"]["default"], nlohmann::json::array());
    EXPECT_FALSE(request["definitions"]["BackmapQuality"].contains("required"));
    EXPECT_EQ(request["definitions"]["BackmapOutput"]["additionalProperties"], false);
    EXPECT_EQ(request["definitions"]["BeadSite"]["properties"]["weights"]["type"], nlohmann::json({"array", "null"}));

    const auto result = nlohmann::json::parse(schema_json("result"));
    EXPECT_EQ(result["title"], "BackmapResult");
    EXPECT_EQ(result["required"].size(), 9u);
    // Unlike the request, the result schema does not forbid further members.
    EXPECT_FALSE(result.contains("additionalProperties"));
    EXPECT_EQ(result["definitions"].size(), 3u);
    EXPECT_EQ(result["definitions"]["BackmapDiagnostics"]["required"].size(), 9u);
    EXPECT_EQ(result["definitions"]["BackmapDiagnostics"]["properties"]["minimum_nonbonded_distance"]["type"],
              nlohmann::json({"number", "null"}));

    // Schema kinds are matched with their case, so "Request" is not "request". Reaching FAIL means
    // that nothing was thrown.
    try {
        schema_json("Request");
        FAIL();
    } catch (const vorn_cg::CgError& e) {
        EXPECT_STREQ(e.what(), "unknown backmap schema kind: Request");
    }
    const auto caps = capabilities();
    EXPECT_EQ(caps.size(), 7u);
    EXPECT_EQ(caps["deterministic"], true);
    EXPECT_EQ(caps["plan_schema_version"], "vorn-cg.backmap-plan.v1");
}

TEST(BackmapQualityGates, StrictComparisonsAndPolicies) {
    BackmapRequest request;
    vorn_cg::backmap::BackmapDiagnostics d;
    std::vector<std::string> warnings;
    d.mapped_bead_max_error = 0.01;  // equal to the gate: passes
    // A NaN compares false with any limit, so it does not trip the gate. Writing the comparison
    // the other way round, as "not within the limit", would change this.
    d.link_bond_max_error = std::nan("");
    EXPECT_NO_THROW(enforce_quality(request, 0, d, warnings));
    // Now two gates are broken: one clash against a limit of 0, and a link error of 1 against
    // 0.25. The message still lists all the measures, including the bead error of 0.01 that
    // passes.
    d.steric_clash_count = 1;
    d.link_bond_max_error = 1.0;
    d.stretched_bond_count = 1;
    const std::string message =
        "frame 3 quality gate failed: bead_max=0.01 link_bond_max=1 internal_bond_max=0 chirality_inversions=0 steric_clashes=1 "
        "stretched_bonds=1";
    try {
        enforce_quality(request, 3, d, warnings);
        FAIL();
    } catch (const vorn_cg::CgError& e) {
        EXPECT_EQ(e.what(), message);
    }
    // The same violation under "warn" is recorded instead of thrown. Finding exactly one entry
    // also shows that the calls made under "error" left the list untouched.
    request.quality.on_violation = "warn";
    enforce_quality(request, 3, d, warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{message});
    EXPECT_EQ(plain_number(std::nan("")), "NaN");
    EXPECT_EQ(plain_number(0.1), "0.1");
}

TEST(BackmapMakeWhole, LinkedRepresentativesComeTogether) {
    BackmapPlan plan;
    for (std::uint64_t t = 0; t < 2; ++t) {
        ResidueTemplate tpl;
        tpl.name = "T";
        tpl.atom_names = {"A", "B"};
        tpl.reference_coords = {{0, 0, 0}, {1, 0, 0}};
        // Template 0 owns beads 0 and 2, template 1 owns beads 1 and 3. No bond joins the two
        // atoms of a template, so nothing ties its second bead to its first.
        tpl.bead_sites = {BeadSite{t, {0}, std::nullopt}, BeadSite{t + 2, {1}, std::nullopt}};
        plan.templates.push_back(tpl);
    }
    plan.links = {{0, 0, 1, 0, std::nullopt}};
    const std::array<Vec3, 3> box = {Vec3{10, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}};
    // The link joins beads 0 and 1, at x = 1 and x = 9. In a box of edge 10 the image of 9 nearest
    // to 1 is 9 - 10 = -1, so bead 1 moves there. Beads 2 and 3 have no link or bond to follow and
    // must stay, even though their templates span the box.
    const Frame frame = {{1, 5, 5}, {9, 5, 5}, {9.5, 5, 5}, {0.5, 5, 5}};
    const Frame whole = make_whole_cg(frame, plan, box);
    EXPECT_EQ(whole[0], frame[0]);
    EXPECT_NEAR(whole[1][0], -1.0, 1e-6);
    EXPECT_EQ(whole[2], frame[2]);
    EXPECT_EQ(whole[3], frame[3]);

    // Returns the error text, or an empty string when the call succeeds. Where the wording is not
    // part of the contract, the checks below ask just for a non-empty text.
    const auto message = [&](const BackmapPlan& p, const Frame& f, std::optional<std::array<Vec3, 3>> b) {
        try {
            make_whole_cg(f, p, b);
        } catch (const vorn_cg::CgError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(plan, frame, std::nullopt), "make_whole requires box_vectors");
    BackmapPlan bad = plan;
    bad.links = {{0, 0, 5, 0, std::nullopt}};
    EXPECT_FALSE(message(bad, frame, box).empty());
    bad = plan;
    bad.templates[1].bead_sites.clear();
    EXPECT_FALSE(message(bad, frame, box).empty());
    EXPECT_FALSE(message(plan, Frame{{1, 5, 5}}, box).empty());  // representative bead 1 outside the frame
    // The first two vectors are parallel, so the box has no volume and positions cannot be turned
    // into box fractions.
    const std::array<Vec3, 3> flat = {Vec3{10, 0, 0}, Vec3{20, 0, 0}, Vec3{0, 0, 10}};
    EXPECT_EQ(message(plan, frame, flat), "box matrix not invertible");
}

TEST(BackmapMakeWhole, EveryBeadFollowsItsBonds) {
    // One residue of three beads in a chain (the middle joined to the last through an atom of no
    // bead), linked to a one-bead residue; the frame cuts the chain at a face of a 10 Å box.
    BackmapPlan plan;
    ResidueTemplate chain;
    chain.name = "CH";
    chain.atom_names = {"A", "B", "H", "C"};
    chain.reference_coords = {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    chain.bead_sites = {BeadSite{0, {0}, std::nullopt}, BeadSite{1, {1}, std::nullopt}, BeadSite{2, {3}, std::nullopt}};
    chain.bonds = {{0, 1, 2.0}, {1, 2, 1.0}, {2, 3, 1.0}};
    ResidueTemplate end;
    end.name = "E";
    end.atom_names = {"D"};
    end.reference_coords = {{6, 0, 0}};
    end.bead_sites = {BeadSite{3, {0}, std::nullopt}};
    plan.templates = {chain, end};
    plan.links = {{0, 3, 1, 0, std::nullopt}};
    const std::array<Vec3, 3> box = {Vec3{10, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}};
    // The beads are followed along the chain 0, 1, 2, 3, each compared with the already moved one
    // before it. Bead 2 at x = 1 goes to 11, the image nearest to 9, and bead 3 at x = 3 goes to
    // 13, the image nearest to 11. Measured against bead 0 at x = 7, bead 3 would have stayed at
    // 3, so the order of the walk matters.
    const Frame wrapped = {{7, 5, 5}, {9, 5, 5}, {1, 5, 5}, {3, 5, 5}};
    const Frame whole = make_whole_cg(wrapped, plan, box);
    const std::array<double, 4> x = {7, 9, 11, 13};
    for (std::size_t b = 0; b < 4; ++b) EXPECT_NEAR(whole[b][0], x[b], 1e-9) << b;
    BackmapPlan bad = plan;
    // The chain has four atoms, so a link from its atom 9 must be refused and not read past the
    // end.
    bad.links = {{0, 9, 1, 0, std::nullopt}};
    EXPECT_THROW(make_whole_cg(wrapped, bad, box), vorn_cg::CgError);
}

}  // namespace

}  // namespace backmap_contract_test
