/*
 * Drives the backmap entry point run_request_json from outside: a small two-residue plan is turned
 * into a JSON request, and the returned exit code, the JSON answer and the files left on disk are
 * checked. Tests start from a valid request and change a few keys, so a failure points at the key
 * just changed. Beads come either inline in the request or from an XTC or DCD file written by the
 * test itself. Because bead positions are computed from the plan's own reference atoms, an
 * undisturbed frame has a known answer: the reference coordinates.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/xtc.hpp"
#include "vorn_cg/backmap/contract.hpp"

namespace backmap_run_test {

namespace {

using namespace vorn_cg::backmap_contract;
using vorn_cg::backmap::BackmapPlan;
using vorn_cg::backmap::ResidueTemplate;
namespace fs = std::filesystem;
using nlohmann::json;

// Scratch folder named after the running test, so it must be created inside a test body:
// current_test_info() is null elsewhere. Two instances in one test would share a path, and the
// second would wipe the first.
struct TempDir {
    fs::path path;
    TempDir() : path(fs::temp_directory_path() / ("backmap_run_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))) {
        // Clears leftovers of an earlier aborted run; otherwise the checks that an output does not
        // exist could fail on stale files.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Reads the file's bytes unchanged. A file that cannot be opened gives an empty string, which then
// shows up as a parse error or a failed search in the caller.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Two linked three-atom residues, one bead each (beads 0 and 1), source indices interleaved.
BackmapPlan two_residues() {
    BackmapPlan plan;
    for (std::uint64_t r = 0; r < 2; ++r) {
        ResidueTemplate t;
        t.name = r == 0 ? "ALA" : "GLY";
        t.atom_names = {"N", "CA", "C"};
        t.elements = {"N", "C", "C"};
        t.residue_ids = {static_cast<std::int32_t>(r + 1), static_cast<std::int32_t>(r + 1), static_cast<std::int32_t>(r + 1)};
        // The second residue is the first one moved 3.8 along x. That leaves ALA C at (2.0, 1.2,
        // 0) and GLY N at (3.8, 0, 0), a link of sqrt(1.8² + 1.2²), about 2.163.
        const double x0 = 3.8 * static_cast<double>(r);
        t.reference_coords = {{x0, 0.0, 0.0}, {x0 + 1.46, 0.0, 0.3}, {x0 + 2.0, 1.2, 0.0}};
        // Residue 0 gets 0, 2, 4 and residue 1 gets 1, 3, 5, so output sorted by source index
        // differs from template order and a mix-up of the two is visible.
        t.source_atom_indices = {r, r + 2, r + 4};
        t.bead_sites = {{r, {0, 1, 2}, std::nullopt}};
        // The bond length is the N to CA distance of the reference coordinates above, so a rigidly
        // placed residue has no internal bond error.
        t.bonds = {{0, 1, std::hypot(1.46, 0.3)}};
        plan.templates.push_back(std::move(t));
    }
    // Joins atom 2 (C) of template 0 to atom 0 (N) of template 1.
    plan.links = {{0, 2, 1, 0, std::nullopt}};
    return plan;
}

// Builds one frame with a bead per template, placed at the centre of its reference atoms; shift
// moves the whole frame along x. Position in the array serves as bead index, which holds because
// template r targets bead r and has a single site.
json beads_json(const BackmapPlan& plan, double shift = 0.0) {
    json frame = json::array();
    for (const auto& t : plan.templates) {
        const auto c = vorn_cg::backmap::weighted_center(t.reference_coords, t.bead_sites[0]);
        frame.push_back({c[0] + shift, c[1], c[2]});
    }
    return frame;
}

// Smallest valid request: no formats, no handoff, no quality section. The plan passes through its
// artifact form so that it carries the schema version that inline plans are checked for.
json request(const BackmapPlan& plan, const fs::path& out, json frames) {
    return {{"schema_version", "vorn-cg.backmap.v1"},
            {"plan", json::parse(vorn_cg::backmap::BackmapArtifact::make(plan).to_json())},
            {"frames", std::move(frames)},
            {"output", {{"out_dir", out.string()}}}};
}

std::pair<int, json> run(const json& r) { return run_request_json(r.dump()); }

// Checks the shape shared by failed answers and hands back the message for the caller to match.
// EXPECT is used because the ASSERT macros need a function returning void.
std::string failure(const std::pair<int, json>& answer) {
    EXPECT_EQ(answer.first, 1);
    EXPECT_EQ(answer.second["status"], "failed");
    EXPECT_EQ(answer.second["error"]["code"], "vorn_cg.backmap_failed");
    return answer.second["error"]["message"].get<std::string>();
}

TEST(BackmapRun, FailuresAreReportedWithTheirMessages) {
    TempDir dir;
    const BackmapPlan plan = two_residues();
    // Bypasses run(), which could not pass on text that is not valid JSON.
    EXPECT_EQ(failure(run_request_json("{")), "parse backmap request: EOF while parsing an object at line 1 column 1");
    json r = request(plan, dir.path / "o", json::array({beads_json(plan)}));
    // Format names are case-sensitive, and a valid entry ahead of the bad one does not rescue the
    // request.
    r["output"]["formats"] = {"pdb", "PDB"};
    EXPECT_EQ(failure(run(r)), "unsupported output format PDB");
    r = request(plan, dir.path / "o", json::array({beads_json(plan)}));
    r["plan"]["schema_version"] = "vorn-cg.backmap-plan.v2";
    EXPECT_EQ(failure(run(r)), "unsupported inline backmap plan schema");
    r = request(plan, dir.path / "o", json::array({beads_json(plan)}));
    r["make_whole"] = true;
    EXPECT_EQ(failure(run(r)), "make_whole requires box_vectors");
    // The second frame has one bead. The index in the message counts from zero, hence frames[1].
    r = request(plan, dir.path / "o", json::array({beads_json(plan), json::array({{0.0, 0.0, 0.0}})}));
    EXPECT_EQ(failure(run(r)), "frames[1] has 1 beads but backmap plan requires 2");
    // The faulty frames stay in the request, so the expected message also shows that the plan is
    // loaded before bead counts are compared.
    r.erase("plan");
    r["plan_path"] = (dir.path / "absent.json").string();
    EXPECT_EQ(failure(run(r)), "plan_path: " + (dir.path / "absent.json").string() + ": No such file or directory");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the run reads it. The plan body is odd as well, but the schema version is what gets
    // reported.
    std::ofstream(dir.path / "plan.json") << R"({"schema_version": "vorn-cg.backmap-plan.v0", "plan": {"templates": [], "fudge_factor": 1}})";
    r["plan_path"] = (dir.path / "plan.json").string();
    EXPECT_EQ(failure(run(r)), (dir.path / "plan.json").string() +
                                   ": unsupported backmap schema_version vorn-cg.backmap-plan.v0; expected vorn-cg.backmap-plan.v1");
    EXPECT_FALSE(fs::exists(dir.path / "o"));
    // Run errors name the file or folder they concern.
    r = request(plan, dir.path / "plan.json" / "out", json::array({beads_json(plan)}));
    // plan.json is a regular file used here as a parent folder, so the output folder cannot be
    // created.
    r["output"]["formats"] = {"pdb"};
    EXPECT_EQ(failure(run(r)), "output.formats: " + (dir.path / "plan.json" / "out" / "backmapped.pdb").string() + ": " +
                                   (dir.path / "plan.json").string() + " is not a directory");
    std::ofstream(dir.path / "empty.xtc").flush();
    r = request(plan, dir.path / "o", json::array());
    r.erase("frames");
    r["trajectory_path"] = (dir.path / "empty.xtc").string();
    // Checks just that the path is named; the rest of the text is left open.
    EXPECT_NE(failure(run(r)).find((dir.path / "empty.xtc").string()), std::string::npos);
}

TEST(BackmapRun, FrameModeOutputsInOrder) {
    TempDir dir;
    const BackmapPlan plan = two_residues();
    const fs::path out = dir.path / "nested" / "out";
    // No outputs asked for: no directory, no artefacts, frames still counted.
    json r = request(plan, out, json::array({beads_json(plan), beads_json(plan, 1.0), beads_json(plan, 2.0)}));
    auto [code, result] = run(r);
    ASSERT_EQ(code, 0) << result.dump();
    EXPECT_EQ(result["frame_count"], 3);
    EXPECT_EQ(result["atom_count"], 6);
    EXPECT_EQ(result["coordinates"], json::array());
    EXPECT_EQ(result["artifacts"], json::array());
    EXPECT_EQ(result["status"], "completed");
    EXPECT_FALSE(fs::exists(out));

    // A repeated format is not merged: json twice yields two artefact entries. Entries follow the
    // request's order, with the handoff last.
    r["output"]["formats"] = {"gro", "json", "json"};
    r["output"]["prefix"] = "model";
    r["output"]["minimization_handoff"] = true;
    r["include_coordinates"] = true;
    std::tie(code, result) = run(r);
    ASSERT_EQ(code, 0) << result.dump();
    const json kinds = json::array({"backmapped_gro", "backmapped_json", "backmapped_json", "minimization_handoff_json"});
    ASSERT_EQ(result["artifacts"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result["artifacts"][i]["kind"], kinds[i]);
    EXPECT_EQ(result["artifacts"][0]["path"], (out / "model.gro").string());
    EXPECT_EQ(result["artifacts"][3]["path"], (out / "model_minimization_handoff.json").string());
    // Output order by source index: ALA N, GLY N, ALA CA, GLY CA, ALA C, GLY C.
    const json& meta = result["atom_metadata"];
    EXPECT_EQ(meta[1]["residue_name"], "GLY");
    EXPECT_EQ(meta[2]["name"], "CA");
    EXPECT_EQ(meta[0]["chain"], "A");
    // The reference frame comes back exactly; the GRO file holds frame 0 only.
    EXPECT_NEAR(result["coordinates"][0][2][0].get<double>(), 1.46, 1e-12);
    // Frame 2 was shifted by 2.0, so the x of ALA CA is 1.46 + 2.0 = 3.46.
    EXPECT_NEAR(result["coordinates"][2][2][0].get<double>(), 3.46, 1e-12);
    const std::string gro = text_of(out / "model.gro");
    // GRO uses nanometres, so 1.46 Å becomes 0.146 and 0.3 Å becomes 0.030. The atom number is 3
    // because GRO counts from one and CA is third in source order.
    EXPECT_NE(gro.find("    1ALA     CA    3   0.146   0.000   0.030\n"), std::string::npos) << gro;
    const json stored = json::parse(text_of(out / "model.json"));
    EXPECT_EQ(stored["coordinates"].size(), 3u);
    EXPECT_EQ(stored["diagnostics"].size(), 3u);
    EXPECT_EQ(stored["atom_metadata"], meta);
    EXPECT_EQ(stored["schema_version"], "vorn-cg.backmap-result.v1");
    const json handoff = json::parse(text_of(out / "model_minimization_handoff.json"));
    EXPECT_EQ(handoff["schema_version"], "vorn-cg.backmap-minimization-handoff.v1");
    EXPECT_EQ(handoff["status"], "required");
    EXPECT_EQ(handoff["recommended_inputs"]["coordinates"], (out / "model.gro").string());
    EXPECT_EQ(handoff["recommended_inputs"]["topology_from_original_aa_model"], true);
    EXPECT_EQ(handoff["quality"].size(), 3u);
    EXPECT_EQ(handoff["quality"][0]["link_count"], 1);
    EXPECT_EQ(handoff["quality"][0]["stretched_bond_count"], 0);
    EXPECT_EQ(handoff["stretched_bonds"], json::array());
    EXPECT_EQ(handoff["stretched_bond_bound_angstrom"], 0.1);
}

TEST(BackmapRun, StretchedBondsAreCountedAndNamed) {
    TempDir dir;
    const BackmapPlan plan = two_residues();
    // The second bead moved 0.5 Å away: the rigid residues keep their own bonds, the link between
    // them (ALA C to GLY N) stretches by about that much.
    json frame = beads_json(plan);
    frame[1][0] = frame[1][0].get<double>() + 0.5;
    json r = request(plan, dir.path / "o", json::array({beads_json(plan), frame}));
    r["output"]["formats"] = {"pdb"};
    r["output"]["minimization_handoff"] = true;
    // Without the warn policy a failed gate ends the run, and there would be no diagnostics to
    // inspect.
    r["quality"] = {{"on_violation", "warn"}};
    const auto [code, result] = run(r);
    ASSERT_EQ(code, 0) << result.dump();
    EXPECT_EQ(result["diagnostics"][0]["stretched_bond_count"], 0);
    EXPECT_EQ(result["diagnostics"][1]["stretched_bond_count"], 1);
    ASSERT_EQ(result["warnings"].size(), 1u);
    const std::string warning = result["warnings"][0];
    EXPECT_TRUE(warning.starts_with("frame 1 quality gate failed: bead_max=0.0000")) << warning;
    // The expected number is formatted from the diagnostics value, so this compares the text with
    // the reported figure instead of a fixed one.
    EXPECT_TRUE(warning.ends_with(" link_bond_max=" + vorn_cg::backmap_contract::plain_number(
                                      result["diagnostics"][1]["link_bond_max_error"].get<double>()) +
                                  " internal_bond_max=0 chirality_inversions=0 steric_clashes=0 stretched_bonds=1"))
        << warning;
    const json handoff = json::parse(text_of(dir.path / "o" / "backmapped_minimization_handoff.json"));
    ASSERT_EQ(handoff["stretched_bonds"].size(), 1u);
    const json& bond = handoff["stretched_bonds"][0];
    EXPECT_EQ(bond["frame"], 1);
    EXPECT_EQ(bond["atom_i"], "ALA/C");
    EXPECT_EQ(bond["atom_j"], "GLY/N");
    // ALA C has source index 0 + 4 and GLY N has 1 + 0, matching the interleaving in
    // two_residues().
    EXPECT_EQ(bond["source_atom_i"], 4);
    EXPECT_EQ(bond["source_atom_j"], 1);
    // Exact comparison: the handoff file has to carry both lengths at full double precision for
    // the difference to match.
    EXPECT_EQ(bond["length_angstrom"].get<double>() - bond["target_angstrom"].get<double>(),
              result["diagnostics"][1]["link_bond_max_error"].get<double>());
    // The gap along x grows from 1.8 to 2.3, so the link goes from about 2.163 to sqrt(2.3² +
    // 1.2²), about 2.594. The stretch is about 0.431, less than the 0.5 shift because the link is
    // not parallel to x.
    EXPECT_GT(result["diagnostics"][1]["link_bond_max_error"].get<double>(), 0.4);
}

TEST(BackmapRun, HandoffPointsAtTheFirstStructureFile) {
    TempDir dir;
    const BackmapPlan plan = two_residues();
    struct Case {
        json formats;
        json coordinates;
    };
    const fs::path out = dir.path / "h";
    // An XTC is no structure file, so the handoff's coordinates are null; with two structure
    // formats the one requested first wins.
    const Case cases[] = {{json::array({"xtc"}), nullptr},
                          {json::array({"gro", "pdb"}), (out / "backmapped.gro").string()},
                          {json::array({"pdb", "gro"}), (out / "backmapped.pdb").string()},
                          {json::array(), nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formats.dump());
        // Removes the previous case's handoff, which would otherwise be read if this run wrote
        // none.
        fs::remove_all(out);
        json r = request(plan, out, json::array({beads_json(plan)}));
        r["output"]["formats"] = c.formats;
        r["output"]["minimization_handoff"] = true;
        const auto [code, result] = run(r);
        ASSERT_EQ(code, 0) << result.dump();
        EXPECT_EQ(result["artifacts"].size(), c.formats.size() + 1);
        EXPECT_EQ(result["artifacts"].back()["kind"], "minimization_handoff_json");
        EXPECT_EQ(json::parse(text_of(out / "backmapped_minimization_handoff.json"))["recommended_inputs"]["coordinates"], c.coordinates);
    }
}

TEST(BackmapRun, QualityGatesUnderBothPolicies) {
    TempDir dir;
    BackmapPlan plan = two_residues();
    plan.links.clear();
    // Put the second residue's bead on top of the first: the unlinked residues overlap atom for
    // atom, three clashes.
    json frame = beads_json(plan);
    // Both residues have the same shape, so equal beads give equal atoms. Of the nine pairs across
    // them, the three coinciding ones count as clashes; the next closest, CA to C, are about 1.35
    // apart.
    frame[1] = frame[0];
    // No quality section here, so the default policy applies and a violation fails the run.
    json r = request(plan, dir.path / "q", json::array({frame}));
    r["output"]["formats"] = {"pdb"};
    const std::string message = failure(run(r));
    EXPECT_EQ(message.rfind("frame 0 quality gate failed: bead_max=", 0), 0u) << message;
    EXPECT_NE(message.find(" link_bond_max=0 internal_bond_max="), std::string::npos) << message;
    EXPECT_NE(message.find(" chirality_inversions=0 steric_clashes=3"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir.path / "q" / "backmapped.pdb"));

    r["quality"] = {{"on_violation", "warn"}};
    const auto [code, result] = run(r);
    ASSERT_EQ(code, 0) << result.dump();
    EXPECT_EQ(result["status"], "completed_with_warnings");
    ASSERT_EQ(result["warnings"].size(), 1u);
    EXPECT_EQ(result["warnings"][0].get<std::string>().rfind("frame 0 quality gate failed:", 0), 0u);
    EXPECT_TRUE(fs::exists(dir.path / "q" / "backmapped.pdb"));
}

// A bead trajectory of the plan's two beads, drifting along x.
void write_beads(const fs::path& path, const BackmapPlan& plan, std::size_t frames, bool dcd) {
    const json start = beads_json(plan);
    std::unique_ptr<quor_io::XtcWriter> xtc;
    std::unique_ptr<quor_io::DcdWriter> d;
    // The DCD writer needs the frame count up front while the XTC writer does not.
    if (dcd) d = quor_io::DcdWriter::create(path, 2, frames);
    else xtc = quor_io::XtcWriter::create(path, 2);
    const auto box = quor_core::FrameBox::orthorhombic(50.0f, 50.0f, 50.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<quor_core::Row3> rows;
        for (const auto& b : start) rows.push_back({b[0].get<float>() + 0.5f * static_cast<float>(f), b[1].get<float>(), b[2].get<float>()});
        if (dcd) d->write_frame(rows, box);
        else xtc->write_frame(rows, box, f, std::nullopt);
    }
    // Finishes the file before a run opens it.
    if (dcd) d->flush();
    else xtc->flush();
}

TEST(BackmapRun, TrajectoryMode) {
    TempDir dir;
    const BackmapPlan plan = two_residues();
    write_beads(dir.path / "cg.xtc", plan, 10, false);
    write_beads(dir.path / "cg.dcd", plan, 3, true);
    write_beads(dir.path / "none.dcd", plan, 0, true);
    json r = request(plan, dir.path / "t", json::array());
    r["trajectory_path"] = (dir.path / "cg.xtc").string();
    // A chunk size of zero is accepted: the run below still counts all ten frames.
    r["chunk_frames"] = 0;
    r["output"]["formats"] = {"dcd"};
    EXPECT_EQ(failure(run(r)), "streaming DCD output requires an input frame-count hint; use XTC output");
    // The rejection comes before the output folder is made.
    EXPECT_FALSE(fs::exists(dir.path / "t"));

    // No output asked for: the directory is still made; every frame is counted.
    r["output"]["formats"] = json::array();
    auto [code, result] = run(r);
    ASSERT_EQ(code, 0) << result.dump();
    EXPECT_EQ(result["frame_count"], 10);
    EXPECT_EQ(result["diagnostics"].size(), 10u);
    EXPECT_EQ(result["coordinates"], json::array());
    EXPECT_TRUE(fs::is_directory(dir.path / "t"));

    r["trajectory_path"] = (dir.path / "cg.dcd").string();
    r.erase("chunk_frames");
    // DCD output works this time because the input is a DCD.
    r["output"]["formats"] = {"xtc", "dcd", "json", "gro"};
    r["include_coordinates"] = true;
    std::tie(code, result) = run(r);
    ASSERT_EQ(code, 0) << result.dump();
    EXPECT_EQ(result["frame_count"], 3);
    EXPECT_EQ(result["coordinates"].size(), 3u);
    EXPECT_EQ(result["artifacts"].size(), 4u);
    const json stored = json::parse(text_of(dir.path / "t" / "backmapped.json"));
    EXPECT_EQ(stored["frame_count"], 3);
    EXPECT_EQ(stored["atom_count"], 6);
    // Unlike frame mode, the stored JSON leaves coordinates out, even though include_coordinates
    // put them in the answer.
    EXPECT_FALSE(stored.contains("coordinates"));

    BackmapPlan short_plan = plan;
    // The required bead count is the highest target index plus one, so index 4 asks for 5 beads
    // although two sites exist.
    short_plan.templates[1].bead_sites[0].target_bead_index = 4;
    json wrong = request(short_plan, dir.path / "t", json::array());
    wrong["trajectory_path"] = (dir.path / "cg.dcd").string();
    EXPECT_EQ(failure(run(wrong)), "trajectory has 2 beads but backmap plan requires 5");

    r["trajectory_path"] = (dir.path / "none.dcd").string();
    r["output"]["formats"] = {"xtc"};
    // Uses a fresh folder, since "t" remains from the earlier runs and could not show that a
    // failed run removes what it created.
    r["output"]["out_dir"] = (dir.path / "empty").string();
    EXPECT_EQ(failure(run(r)), "trajectory contains no frames");
    // A failed run takes back the folder it made and the trajectory it had begun.
    EXPECT_FALSE(fs::exists(dir.path / "empty"));
}

TEST(BackmapRun, TrajectoryFramesAreMadeWholeInTheirOwnBox) {
    // The second bead sits one box length away from its linked partner; with make_whole it is
    // brought back before the rebuild (the file's box is used when the request has none).
    TempDir dir;
    const BackmapPlan plan = two_residues();
    const json start = beads_json(plan);
    {
        auto w = quor_io::XtcWriter::create(dir.path / "wrapped.xtc", 2);
        // 0.4 and 0.1 are the averages of the atoms' y (0, 0, 1.2) and z (0, 0.3, 0); the added 20
        // is one box length.
        std::vector<quor_core::Row3> rows{{start[0][0].get<float>(), 0.4f, 0.1f}, {start[1][0].get<float>() + 20.0f, 0.4f, 0.1f}};
        w->write_frame(rows, quor_core::FrameBox::orthorhombic(20.0f, 20.0f, 20.0f), 0, std::nullopt);
        w->flush();
    }
    json r = request(plan, dir.path / "w", json::array());
    r["trajectory_path"] = (dir.path / "wrapped.xtc").string();
    r["quality"] = {{"on_violation", "warn"}};
    auto [code, result] = run(r);
    ASSERT_EQ(code, 0);
    // Unwrapped, the link spans about 21.8 against 2.16 in the reference, an error near 19.7.
    EXPECT_GT(result["diagnostics"][0]["link_bond_max_error"].get<double>(), 10.0);
    r["make_whole"] = true;
    std::tie(code, result) = run(r);
    ASSERT_EQ(code, 0);
    // Moving the bead back by 20 restores the reference spacing; the bound leaves room for the
    // limited precision of XTC coordinates.
    EXPECT_LT(result["diagnostics"][0]["link_bond_max_error"].get<double>(), 0.25);
}

}  // namespace

}  // namespace backmap_run_test
