/*
 * Checks the packer from end to end on small water and urea systems, along with its capacity
 * estimate, overlap check, profile line and restart files. Most tests start from one water
 * configuration, change a few fields and run it, then compare atoms, summary, captured stderr or
 * the thrown PackError with exact expectations. Within a test the same configuration object is
 * often changed and run again, so the order of the steps matters. Expected error texts contain the
 * structure path, which is why paths on both sides come from one helper. Files that tests write go
 * into temporary directories.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <array>
#include <string>
#include <vector>

#include "quor_test_support.hpp"
#include "quor_core/pbc.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_pack/pack.hpp"
#include "vorn_pack/restart.hpp"

namespace run_test {

namespace {

using vorn_pack::PackConfig;
using vorn_pack::PackError;
using K = PackError::Kind;

// Falls back to the current directory when QUOR_SOURCE_DIR is unset, so the tests then have to be
// started from the source root. The returned string also appears word for word in expected
// messages and events.
std::string data(const std::string& name) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/data/pack/" + name;
}

// Gives a cubic box of the given edge and one structure, with no constraints, seed or periodic
// setting. Tests index structures[0] straight away, relying on that single entry. A caller that
// adds a closed region can pass a token edge such as 1.
PackConfig waters(std::size_t count, float edge) {
    PackConfig c;
    c.box.size = {edge, edge, edge};
    vorn_pack::StructureSpec s;
    s.path = data("water.pdb");
    s.count = count;
    c.structures.push_back(s);
    return c;
}

// Compares the whole message, so rewording an error in the packer breaks the callers. Where the
// text is not fixed, tests use expect_error_kind instead.
void expect_pack_error(const PackConfig& c, K kind, const std::string& message) {
    quor_test::expect_error<PackError>([&] { vorn_pack::run(c); }, kind, message);
}

TEST(PackRun, SolvesAndIsDeterministic) {
    quor_test::TempDir dir;
    PackConfig c = waters(60, 14.0f);
    c.structures[0].constraints.push_back(
        {quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {14, 14, 14}}});
    // Both runs below write to this same path, so the first run's text has to be read into memory
    // before the second run replaces it.
    c.restart_to = (dir / "all.rst").string();
    c.check = true;
    const auto a = vorn_pack::run(c);
    const std::string restart_a = quor_test::read_text(dir / "all.rst");
    // The first run left the seed unset. Equal results here pin the default seed to this value, so
    // changing the default would change the output of configurations that name none.
    c.seed = 1234567;
    const auto b = vorn_pack::run(c);
    EXPECT_EQ(a, b);  // no seed packs as 1234567
    EXPECT_EQ(quor_test::read_text(dir / "all.rst"), restart_a);
    // 60 waters of 3 atoms make 180. Molecule ids count from 1, so the last atom carries 60.
    ASSERT_EQ(a.atoms.size(), 180u);
    EXPECT_EQ(a.atoms.back().mol_id, 60);
    EXPECT_EQ(a.box_lengths, (vorn_structure::Vec3{14, 14, 14}));
    // The distance limit is lowered by 0.01, because a solved packing may miss the 2.0 tolerance
    // by that much. The wall checks below allow the same slack.
    EXPECT_FALSE(vorn_pack::has_overlaps(a.atoms, 2.0f - 0.01f, std::nullopt));
    for (const auto& atom : a.atoms) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(atom.position[k], -0.01f);
            EXPECT_LE(atom.position[k], 14.01f);
        }
    }
    // The restart file reads back onto the same poses.
    EXPECT_EQ(vorn_pack::read_restart((dir / "all.rst").string()).size(), 60u);
    // A different seed has to move the atoms; without this, a packer that ignored the seed would
    // pass the comparison above.
    c.seed = 99;
    EXPECT_NE(vorn_pack::run(c).atoms, a.atoms);
}

TEST(PackRun, GradientCheckPassesOnAnInputThatSolves) {
    // Dense enough that the optimiser runs, and its first call checks the gradient.
    PackConfig c = waters(260, 20.0f);
    c.structures[0].constraints.push_back(
        {quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {20, 20, 20}}});
    c.chkgrad = true;
    vorn_pack::PackSummary summary;
    vorn_pack::run_with_stream(c, vorn_pack::StreamEmitter{}, &summary);
    EXPECT_TRUE(summary.solved);
}

TEST(PackRun, SummaryTellsAnUnsolvedPackingFromASolvedOne) {
    PackConfig c = waters(30, 12.0f);
    c.structures[0].constraints.push_back(
        {quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {12, 12, 12}}});
    vorn_pack::PackSummary summary;
    const auto solved = vorn_pack::run_with_stream(c, vorn_pack::StreamEmitter{}, &summary);
    EXPECT_TRUE(summary.solved);
    // Infinity stands for "no pair closer than the tolerance", so a solved summary holds no real
    // distance here. Code that prints or averages this field has to expect it.
    EXPECT_EQ(summary.min_distance, std::numeric_limits<float>::infinity());
    EXPECT_FALSE(vorn_pack::has_overlaps(solved.atoms, 2.0f - 0.01f, std::nullopt));
    // Too many molecules for three loops (though not beyond the room of the box): the engine still
    // returns its best packing, and the summary says so.
    c.structures[0].count = 36;
    // The region shrinks together with the box. At about 14.1 A^3 per water, 36 need some 508 A^3,
    // while a 6 A cube widened by 0.995 on each side holds 7.99^3, about 510. The capacity check
    // therefore just lets it through, and a few more molecules would give an error in place of an
    // unsolved packing.
    c.structures[0].constraints[0].shape = quor_core::shape::Box{{0, 0, 0}, {6, 6, 6}};
    c.box.size = {6, 6, 6};
    c.nloop = 3;
    c.nloop0 = 2;
    const auto best = vorn_pack::run_with_stream(c, vorn_pack::StreamEmitter{}, &summary);
    EXPECT_EQ(best.atoms.size(), 108u);
    EXPECT_FALSE(summary.solved);
    EXPECT_LT(summary.min_distance, 2.0f);
    // The summary has to agree with a fresh measurement of the returned atoms, so it describes the
    // packing handed back and not some earlier state of the optimiser. No periodic box is passed,
    // as the configuration sets none.
    EXPECT_EQ(summary.min_distance, vorn_pack::smallest_distance(best.atoms, 2.0f, std::nullopt));
    EXPECT_GT(summary.max_overlap, 0.01f);
    EXPECT_NE(summary.describe().find("packing not solved: minimum distance between molecules"), std::string::npos);
}

TEST(PackRun, ClosedRegionsAwayFromTheOriginAndHugeBoxes) {
    // No periodic box: the molecules are placed over their regions, wherever these lie.
    PackConfig c = waters(20, 1.0f);
    c.structures[0].constraints.push_back(
        {quor_core::ConstraintMode::Inside, quor_core::shape::Sphere{{-40, 30, -50}, 7}});
    vorn_pack::PackSummary summary;
    const auto out = vorn_pack::run_with_stream(c, vorn_pack::StreamEmitter{}, &summary);
    EXPECT_TRUE(summary.solved);
    for (const auto& a : out.atoms) {
        // Subtracts the sphere's centre (-40, 30, -50), giving the offset whose length is held to
        // the radius 7 plus a 0.1 margin.
        const float dx = a.position[0] + 40, dy = a.position[1] - 30, dz = a.position[2] + 50;
        EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), 7.1f);
    }
    // Boxes beyond the reach of the cell grid's keys, or not finite, are refused before packing.
    PackConfig huge = waters(2, 1.0f);
    // 2e22 is a finite float, so a plain finiteness test would accept it. This case reaches the
    // limit through a region, the next one through the periodic box itself.
    huge.structures[0].constraints.push_back(
        {quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {2, 2, 2e22f}}});
    quor_test::expect_error_kind<PackError>([&] { vorn_pack::run(huge); }, K::InvalidConfig);
    PackConfig periodic = waters(2, 1.0f);
    periodic.box.size = {2, 2, 2e22f};
    periodic.pbc = true;
    quor_test::expect_error_kind<PackError>([&] { vorn_pack::run(periodic); }, K::InvalidConfig);
    periodic.box.size = {2, 2, std::numeric_limits<float>::infinity()};
    expect_pack_error(periodic, K::InvalidConfig, "box size must be finite");
    PackConfig corners = waters(2, 1.0f);
    // Each corner is finite, but the span is 3e38 - (-3e38) = 6e38, above the float maximum of
    // about 3.4e38, so it overflows to infinity. The difference has to be tested as well as the
    // corners.
    corners.pbc_min = vorn_pack::Xyz{0, 0, -3e38f};
    corners.pbc_max = vorn_pack::Xyz{10, 10, 3e38f};
    expect_pack_error(corners, K::InvalidConfig, "pbc_min and pbc_max must be finite");
}

TEST(PackRun, EventStreamIsDeterministic) {
    PackConfig c = waters(20, 12.0f);
    vorn_pack::StreamEmitter emitter;
    emitter.ndjson.enabled = true;
    auto capture = [&] {
        testing::internal::CaptureStderr();
        vorn_pack::run_with_stream(c, emitter);
        return testing::internal::GetCapturedStderr();
    };
    const std::string first = capture();
    // rfind with position 0 can match only at the start, so this tests that the stream begins with
    // pack_started. The expected text fixes the key order and the ".0" on whole numbers.
    EXPECT_EQ(first.rfind("{\"box_origin\":[0.0,0.0,0.0],\"box_size\":[12.0,12.0,12.0],\"event\":\"pack_started\","
                          "\"output_path\":null,\"total_molecules\":20}\n",
                          0),
              0u);
    // The index counts from 1, so the twentieth of 20 molecules is the one reported at 100
    // percent.
    EXPECT_NE(first.find("\"event\":\"molecule_placed\",\"molecule_index\":20,\"molecule_name\":\"" + data("water.pdb") +
                         "\",\"progress_pct\":100.0,\"successful\":true,\"total_molecules\":20}"),
              std::string::npos);
    // Times aside, the stream repeats.
    auto strip = [](std::string s) {
        // Replaces each timing value with a single 0, taking it to run up to the next comma or
        // closing brace. For example, "elapsed_ms":1234, becomes "elapsed_ms":0, whatever the
        // number's length. The search resumes one character past the key just handled, so the loop
        // moves on.
        for (const char* key : {"\"elapsed_ms\":", "\"eta_ms\":"}) {
            for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
                const std::size_t v = at + std::string(key).size();
                const std::size_t end = s.find_first_of(",}", v);
                s.replace(v, end - v, 1, '0');
            }
        }
        return s;
    };
    EXPECT_EQ(strip(capture()), strip(first));
    emitter.ndjson.enabled = false;
    testing::internal::CaptureStderr();
    vorn_pack::run_with_stream(c, emitter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What a listener hears while the optimiser runs loop after loop (a packing too dense for its
// three loops): the loop shares and the placement shares never fall, and every loop's steps and
// evaluations are told (steps and ticks) before the loop's own share, so a listener on a clock
// hears from the optimiser throughout.
TEST(PackRun, ProgressHooksAreToldWithinEveryLoop) {
    PackConfig c = waters(36, 6.0f);
    c.structures[0].constraints.push_back(
        {quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {6, 6, 6}}});
    c.nloop = 3;
    c.nloop0 = 2;
    struct Heard {
        char kind;
        double fraction;
    };
    std::vector<Heard> heard;
    vorn_pack::StreamEmitter emitter;
    emitter.progress = [&](vorn_pack::PackPhase phase, double f) {
        // Any phase other than Gencan is recorded as placement. Steps and ticks go into the same
        // list, which keeps the order between the hooks for the checks below.
        heard.push_back({phase == vorn_pack::PackPhase::Gencan ? 'L' : 'P', f});
    };
    emitter.step = [&](float, float) { heard.push_back({'S', 0.0}); };
    emitter.tick = [&] { heard.push_back({'T', 0.0}); };
    vorn_pack::PackSummary summary;
    vorn_pack::run_with_stream(c, emitter, &summary);
    // The loop count at the end holds for a packing that stays unsolved, so a solved one stops the
    // test here.
    ASSERT_FALSE(summary.solved);
    double last_loop = 0.0, last_placed = 0.0;
    std::size_t loops = 0, steps = 0, ticks = 0;
    bool placing = true;
    for (const Heard& h : heard) {
        if (h.kind == 'P') {
            EXPECT_TRUE(placing);
            EXPECT_GE(h.fraction, last_placed);
            last_placed = h.fraction;
        } else if (h.kind == 'L') {
            // From the first loop share on, a further placement share fails the test: placement
            // has to be over before the optimiser reports a loop.
            placing = false;
            EXPECT_GE(h.fraction, last_loop);
            EXPECT_LE(h.fraction, 1.0);
            last_loop = h.fraction;
            EXPECT_GT(steps, 0u) << "loop " << loops;
            // Both counters cover the stretch since the previous loop share. Ticks have to
            // outnumber steps strictly, so equal counts fail too.
            EXPECT_GT(ticks, steps) << "loop " << loops;
            ++loops;
            steps = ticks = 0;
        } else {
            ++(h.kind == 'S' ? steps : ticks);
        }
    }
    EXPECT_EQ(last_placed, 1.0);
    EXPECT_EQ(loops, 6u);  // three loops of the structure, three of all molecules together
}

TEST(PackRun, ProfileLine) {
    vorn_pack::PackProfile p;
    p.templates = std::chrono::milliseconds(1500);
    // 2.0004 s prints as 2.000, and the total is the sum of the parts: 1.5 + 2.0004 = 3.5004,
    // shown as 3.500.
    p.gencan = std::chrono::nanoseconds(2'000'400'000);
    EXPECT_EQ(p.line(), "vorn-pack profile (s): total=3.500 templates=1.500 place_core=0.000 movebad=0.000 gencan=2.000 relax=0.000");
}

TEST(PackRun, Failures) {
    quor_test::TempDir dir;
    expect_pack_error(waters(1, 1.5f), K::InvalidConfig, "structure radius exceeds box size");
    PackConfig missing = waters(1, 10.0f);
    missing.structures[0].path = (dir / "absent.pdb").string();
    // An absent structure file is an Io error, whereas an absent restart file is InvalidConfig
    // (see the Restart test).
    quor_test::expect_error_kind<PackError>([&] { vorn_pack::run(missing); }, K::Io);
    PackConfig fixed = waters(1, 10.0f);
    fixed.structures[0].fixed = true;
    expect_pack_error(fixed, K::InvalidConfig, "fixed structure missing positions and restart_from");
    PackConfig counts = waters(3, 10.0f);
    counts.restart_from = quor_test::TempDir().path().string() + "/none";
    vorn_pack::write_restart((dir / "two.rst").string(), {{1, 1, 1, 0, 0, 0}, {2, 2, 2, 0, 0, 0}});
    counts.restart_from = (dir / "two.rst").string();
    // The count mismatch, two entries for three molecules, has to be found before anything is
    // written, hence the check that this file does not exist.
    counts.restart_to = (dir / "never.rst").string();
    expect_pack_error(counts, K::InvalidConfig, "restart_from entry count does not match total molecule count");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.rst"));
    // Clears the restart for the whole packing so that the structure's own restart, with its
    // different message, is the one examined.
    counts.restart_from.reset();
    counts.structures[0].restart_from = (dir / "two.rst").string();
    expect_pack_error(counts, K::InvalidConfig,
                      "restart_from entry count does not match count for structure " + data("water.pdb"));
    PackConfig bad = waters(0, 10.0f);
    expect_pack_error(bad, K::InvalidConfig, "structure count must be > 0 (structures[0]: " + data("water.pdb") + ")");
}

TEST(PackCapacity, RoomFollowsWhatPackmolSolves) {
    // Balls of 0.995 A (half the 2 A tolerance, less half the precision) around the atoms. Packmol,
    // given these packings with tolerance 2.0 and atoms inside the box, solves the first three and
    // gives up on the other two (710 waters in 20 A, 2.65 g/cm^3, solve; 300 waters in 14 A and
    // 3,000 benzene in 45 A do not).
    const std::vector<std::array<float, 3>> water = {{0, 0, 0}, {0.957f, 0, 0}, {-0.240f, 0.927f, 0}};
    std::vector<std::array<float, 3>> benzene;
    for (int k = 0; k < 6; ++k) {
        // Steps of 60 degrees in radians: six carbons at 1.396 A from the centre and six hydrogens
        // at 2.479 A on the same rays, a flat ring of 12 atoms.
        const float t = static_cast<float>(k) * 1.0471976f;
        benzene.push_back({1.396f * std::cos(t), 1.396f * std::sin(t), 0});
        benzene.push_back({2.479f * std::cos(t), 2.479f * std::sin(t), 0});
    }
    const float r = 0.995f;
    const auto measure = [&](const std::vector<std::array<float, 3>>& atoms, std::uint64_t count) {
        return vorn_pack::measure_molecules("m", count, atoms, std::vector<float>(atoms.size(), r));
    };
    EXPECT_NEAR(measure(water, 1).volume_each, 14.1, 0.3);
    EXPECT_NEAR(measure(benzene, 1).volume_each, 58.2, 1.0);
    const struct {
        std::vector<std::array<float, 3>> atoms;
        std::uint64_t count;
        float edge;
        bool periodic;
        bool fits;
    } cases[] = {
        {water, 650, 20.0f, false, true},
        {water, 710, 20.0f, false, true},
        {benzene, 300, 30.0f, false, true},
        {water, 1000, 31.0f, true, true},
        {benzene, 500, 45.0f, true, true},
        // A lone molecule needs only its own body's room (9.6 A^3 of balls for a water).
        {water, 1, 0.2f, false, true},
        {water, 2, 0.2f, false, false},
        {water, 300, 14.0f, false, false},
        {benzene, 3000, 45.0f, true, false},
    };
    for (const auto& c : cases) {
        const std::vector<vorn_pack::PackedMolecules> kinds{measure(c.atoms, c.count)};
        // An empty shortfall means the molecules fit. For the lone water, an edge of 0.2 widened
        // by 0.995 on each side gives 2.19^3, about 10.5 A^3: enough for its 9.6 A^3 of balls,
        // though not for the 14.1 A^3 charged per water when there are several.
        EXPECT_EQ(!vorn_pack::capacity_shortfall(kinds, {c.edge, c.edge, c.edge}, c.periodic, r), c.fits)
            << c.count << " in " << c.edge;
    }

    // Through the packer: the whole box, then each structure's region, named with its figures.
    quor_test::expect_error_kind<PackError>([&] { vorn_pack::run(waters(300, 14.0f)); }, K::InvalidConfig);
    // 1000 waters need about 14,100 A^3, which the 31 A box has (29,791 A^3), so the error has to
    // come from the region. Its 4088 A^3 is (14 + 2 * 0.995)^3.
    PackConfig held = waters(1000, 31.0f);
    held.structures[0].constraints.push_back({quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {14, 14, 14}}});
    const auto e = quor_test::caught<PackError>([&] { vorn_pack::run(held); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message().rfind("1000 molecules need at least 1.41", 0), 0u) << e->message();
    EXPECT_NE(e->message().find("(1000 copies of structures[0] (" + data("water.pdb") + ") at 14.1"), std::string::npos) << e->message();
    EXPECT_NE(e->message().find("more than the region inside box 0 0 0 14 14 14 of structures[0] holds (4088 A^3)"), std::string::npos)
        << e->message();
    // Two structures in one region share it; in regions of their own each fits.
    PackConfig shared = waters(60, 31.0f);
    shared.structures.push_back(shared.structures[0]);
    // Widened by 0.995, the radius 6 sphere holds about 1434 A^3. Sixty waters need about 846 and
    // fit, but both structures together need about 1692, so the shortfall shows only if their
    // demands are added up.
    const quor_core::ConstraintSpec sphere{quor_core::ConstraintMode::Inside, quor_core::shape::Sphere{{15, 15, 15}, 6}};
    for (auto& s : shared.structures) s.constraints.push_back(sphere);
    const auto both = quor_test::caught<PackError>([&] { vorn_pack::run(shared); });
    ASSERT_TRUE(both);
    EXPECT_NE(both->message().find("the region inside sphere 15 15 15 6 of structures[0], structures[1] holds"), std::string::npos)
        << both->message();
}

TEST(PackRun, FixedCopiesAndRestartInput) {
    quor_test::TempDir dir;
    PackConfig c = waters(2, 20.0f);
    c.structures[0].fixed = true;
    c.structures[0].positions = std::vector<vorn_pack::Xyz>{{5, 5, 5}, {15, 15, 15}};
    vorn_pack::StructureSpec free;
    free.path = data("urea.pdb");
    free.count = 3;
    c.structures.push_back(free);
    c.add_amber_ter = true;
    c.amber_ter_preserve = true;
    const auto out = vorn_pack::run(c);
    // Two waters of 3 atoms and three ureas of 8. Output follows the order of the structures, so
    // ids 1 and 2 are the fixed waters and atom 6 opens the first urea, id 3.
    ASSERT_EQ(out.atoms.size(), 6u + 24u);
    EXPECT_EQ(out.atoms[0].mol_id, 1);
    EXPECT_EQ(out.atoms[3].mol_id, 2);
    EXPECT_EQ(out.atoms[6].mol_id, 3);
    EXPECT_EQ(out.atoms.back().mol_id, 5);
    // A fixed position places the molecule's centre, the plain mean of its atoms, not its first
    // atom. The oxygen at x = 0 therefore lands at 5 - 0.717 / 3 = 4.761.
    EXPECT_FLOAT_EQ(out.atoms[0].position[0], 5.0f + (0.0f - (0.957f - 0.240f) / 3.0f));
    EXPECT_TRUE(std::is_sorted(out.ter_after.begin(), out.ter_after.end()));
    // One TER for each of the five molecules, in ascending atom order.
    EXPECT_EQ(out.ter_after.size(), 5u);
    EXPECT_EQ(out.bonds.size(), 3u * 7u);  // urea CONECT bonds, per copy
    // A restart entry with no overlap is taken as it is.
    vorn_pack::write_restart((dir / "u.rst").string(), {{3, 3, 3, 0, 0, 0}, {10, 10, 10, 0, 0, 0}, {17, 3, 3, 0, 0, 0}});
    c.structures[1].restart_from = (dir / "u.rst").string();
    c.structures[1].rotate = false;
    const auto restarted = vorn_pack::run(c);
    EXPECT_NEAR(restarted.atoms[6].position[0], 3.0f, 1e-5f);
}

TEST(PackRun, CheckSeesOverlapsAcrossPeriodicFaces) {
    std::vector<vorn_structure::AtomRecord> atoms(2);
    atoms[0].mol_id = 1;
    atoms[1].mol_id = 2;
    atoms[0].position = {0.5f, 5, 5};
    // The atoms are 9 apart directly but 1 apart through the face of the 10 A box, so the answer
    // depends on the box being passed.
    atoms[1].position = {9.5f, 5, 5};
    EXPECT_FALSE(vorn_pack::has_overlaps(atoms, 2.0f, std::nullopt));
    EXPECT_TRUE(vorn_pack::has_overlaps(atoms, 2.0f, quor_core::PbcBox::from_size({10, 10, 10})));
    // The comparison is strict: a distance of exactly 2.0 is no overlap.
    atoms[1].position = {2.5f, 5, 5};  // exactly the tolerance apart
    EXPECT_FALSE(vorn_pack::has_overlaps(atoms, 2.0f, quor_core::PbcBox::from_size({10, 10, 10})));
    // Atoms 0.1 apart in the same molecule are not an overlap, since pairs sharing a mol_id are
    // left out.
    atoms[1].mol_id = 1;
    atoms[1].position = {0.6f, 5, 5};
    EXPECT_FALSE(vorn_pack::has_overlaps(atoms, 2.0f, std::nullopt));
}

TEST(Restart, WrittenFormAndReading) {
    // Values are right-aligned to 23 characters with 16 decimals and an unpadded exponent. The
    // float is widened to double first, so 0.1f shows its stored value, 0.10000000149011612.
    EXPECT_EQ(vorn_pack::format_restart_value(1.5f), "   1.5000000000000000e0");
    EXPECT_EQ(vorn_pack::format_restart_value(-2.0f), "  -2.0000000000000000e0");
    EXPECT_EQ(vorn_pack::format_restart_value(0.1f), "  1.0000000149011612e-1");
    quor_test::TempDir dir;
    const std::vector<vorn_pack::RestartEntry> entries{{0.1f, -2, 1e-30f, 3.3e30f, 1.0f / 3.0f, 7}};
    vorn_pack::write_restart((dir / "r").string(), entries);
    // Exact equality, over very small, very large and non-terminating values: writing and reading
    // back may not change a single float.
    EXPECT_EQ(vorn_pack::read_restart((dir / "r").string()), entries);
    // Two entries come out of five lines: comments and the blank line are skipped, even with a
    // space before the semicolon, a seventh value does not spoil a line, and a tab or no-break
    // space (U+00A0) separates values like a blank.
    const auto p = dir.file("c", "# comment\n\n ; other\n1 2 3 4 5 6 7\n\t1\u00a02 3 4 5 6\n");
    EXPECT_EQ(vorn_pack::read_restart(p.string()).size(), 2u);
    quor_test::expect_error<PackError>([&] { vorn_pack::read_restart(dir.file("b", "# c\n1 2 3 4 5 x\n").string()); },
                                       K::InvalidConfig, "invalid number in restart file " + (dir / "b").string() + " on line 2");
    quor_test::expect_error<PackError>([&] { vorn_pack::read_restart(dir.file("f", "1 2 3 4 5\n").string()); },
                                       K::InvalidConfig, "restart file " + (dir / "f").string() + " line 1 must have 6 values");
    quor_test::expect_error_kind<PackError>([&] { vorn_pack::read_restart((dir / "none").string()); }, K::InvalidConfig);
    // A file without entries reads as an empty list and not as an error; a wrong number of entries
    // is reported later, by the packer.
    EXPECT_TRUE(vorn_pack::read_restart(dir.file("e", "# only\n").string()).empty());
}

}  // namespace

}  // namespace run_test
