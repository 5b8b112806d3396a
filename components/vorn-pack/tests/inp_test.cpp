/*
 * Feeds packmol-style input text to the parser and compares the resulting config, or the text of
 * the error it throws, with fixed expectations. Accepted inputs are checked field by field, which
 * pins how keywords, blocks and derived values such as box size come out. Refused inputs go
 * through one helper that turns the exception into its message, so wording and reported line
 * numbers are part of the contract. The tests share only a constant two-line header and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "vorn_pack/error.hpp"
#include "vorn_pack/inp.hpp"

namespace inp_test {

namespace {

using vorn_pack::PackConfig;
using vorn_pack::PackError;
using vorn_pack::parse_packmol_inp;
namespace sh = quor_core::shape;

const std::string kHead = "tolerance 2.0\noutput out.pdb\n";

// Returns the refusal's message, or "no error" when the text parses, which then fails the caller's
// comparison. An exception of another type is not caught and fails the running test.
std::string parse_error(const std::string& text) {
    try {
        parse_packmol_inp(text);
    } catch (const PackError& e) {
        // A non-fatal check, so a wrong kind is reported and the message still reaches the caller
        // for its own comparison.
        EXPECT_EQ(e.kind(), PackError::Kind::Parse);
        return e.message();
    }
    return "no error";
}

TEST(PackmolInp, KeywordFamiliesAndComments) {
    // The literals join into one text that mixes keyword case, a CRLF line ending, a trailing
    // comment and a comment-only line. The second and third structures have no "end structure":
    // the next structure line or the end of the text closes them.
    const PackConfig c = parse_packmol_inp(
        "TOLERANCE 2.5 ! comment\r\n"
        "# only a comment\n"
        "Output Out.dir/System.PDB\n"
        "seed 7\nmaxit 30\nnloop 11\nnloop0 3\ndiscale 1.5\nprecision 0.02\nmovefrac 0.1\n"
        "avoid_overlap no\nadd_box_sides 1.5\ncheck\nmovebadrandom\ndisable_movebad\nadd_amber_ter\niprint1 4294967297\n"
        "structure Water.PDB\n"
        "  number 5\n  inside box 0. 0. 0. 10. 10. 10.\n  outside sphere 5 5 5 2\n"
        "  over plane 0 0 1 5\n  below plane 0 0 2 10\n  norotate\n  chain B\n  resnumbers 3\n  maxmove 4\n"
        "  nloop 9\n  filetype pdb\n  translate 1 2 3\n"
        "  atoms 5 2\n    radius 1.2\n    radius 1.3 4 7\n    inside sphere 0 0 0 3\n  end atoms\n"
        "end structure\n"
        "structure fixed.pdb\n  fixed 1 2 3 0.1 0.2 0.3\n  center\n"
        "structure third.pdb\n  constrain_rotation x 90 10\n  inside cube 0 0 0 20\n  changechains\n");
    EXPECT_EQ(c.min_distance, 2.5f);
    // Keywords match in any case, but a path keeps its own, since file names may be
    // case-sensitive.
    EXPECT_EQ(c.output->path, "Out.dir/System.PDB");
    // With no explicit type, the format comes from the path's extension in lower case: ".PDB"
    // gives "pdb".
    EXPECT_EQ(c.output->format, "pdb");
    EXPECT_EQ(c.seed, 7u);
    EXPECT_EQ(c.maxit, 30u);
    // The single maxit line sets both iteration limits.
    EXPECT_EQ(c.gencan_maxit, 30u);
    EXPECT_EQ(c.nloop, 11u);
    EXPECT_EQ(c.nloop0, 3u);
    EXPECT_FALSE(c.avoid_overlap);
    EXPECT_TRUE(c.add_box_sides);
    EXPECT_EQ(c.add_box_sides_fix, 1.5f);
    // No line of the input mentions non_standard_conect, so its true value is the one it has
    // without a keyword.
    EXPECT_TRUE(c.check && c.movebadrandom && c.disable_movebad && c.add_amber_ter && c.non_standard_conect);
    // 4294967297 is 2^32 + 1, and only its low 32 bits are kept, leaving 1.
    EXPECT_EQ(c.iprint1, 1);
    ASSERT_EQ(c.structures.size(), 3u);
    const auto& w = c.structures[0];
    EXPECT_EQ(w.path, "Water.PDB");
    EXPECT_EQ(w.count, 5u);
    // Box, sphere and two planes, in input order. The sphere inside the atoms block is not among
    // them; it goes to atom_constraints.
    ASSERT_EQ(w.constraints.size(), 4u);
    EXPECT_EQ(w.constraints[2].mode, quor_core::ConstraintMode::Above);
    // A plane is given as normal n and offset d, and stored as the point n * d / |n|^2. Here
    // (0,0,1) with 5 gives (0,0,5); below, (0,0,2) with 10 gives 2 * 10 / 4 = 5, also (0,0,5),
    // while the normal keeps its length.
    EXPECT_EQ(std::get<sh::Plane>(w.constraints[2].shape).point, (quor_core::Row3{0, 0, 5}));
    EXPECT_EQ(std::get<sh::Plane>(w.constraints[3].shape).point, (quor_core::Row3{0, 0, 5}));
    EXPECT_EQ(std::get<sh::Plane>(w.constraints[3].shape).normal, (quor_core::Row3{0, 0, 2}));
    EXPECT_FALSE(w.rotate);
    EXPECT_EQ(w.chain, "B");
    EXPECT_EQ(w.resnumbers, 3);
    EXPECT_EQ(w.maxmove, 4u);
    EXPECT_EQ(w.nloop, 9u);
    EXPECT_EQ(w.format, "pdb");
    EXPECT_EQ(w.translate, (vorn_pack::Xyz{1, 2, 3}));
    ASSERT_EQ(w.atom_overrides.size(), 2u);
    // Two numbers on an atoms line are the ends of an inclusive range, in either order: "5 2"
    // selects 2 to 5. Numbering starts at one.
    EXPECT_EQ(w.atom_overrides[0].indices, (std::vector<std::size_t>{2, 3, 4, 5}));
    // Indices on the radius line replace the block's selection for that line, and are a plain
    // list: 4 and 7, not 4 to 7.
    EXPECT_EQ(w.atom_overrides[1].indices, (std::vector<std::size_t>{4, 7}));
    ASSERT_EQ(w.atom_constraints.size(), 1u);
    EXPECT_EQ(w.atom_constraints[0].indices.size(), 4u);
    const auto& f = c.structures[1];
    EXPECT_TRUE(f.fixed);
    EXPECT_EQ(f.positions->at(0), (vorn_pack::Xyz{1, 2, 3}));
    // Six values are a position followed by three angles, kept at the same index of two parallel
    // lists.
    EXPECT_EQ(f.fixed_eulers->at(0), (vorn_pack::Xyz{0.1f, 0.2f, 0.3f}));
    const auto& t = c.structures[2];
    // Centre 90 and delta 10 degrees give bounds of 80 and 100 degrees, stored in radians. Axis x
    // lands in slot 2, and the unconstrained slot 0 starts at minus pi.
    EXPECT_EQ((*t.rot_bounds)[2][0], 1.3962635f);
    EXPECT_EQ((*t.rot_bounds)[2][1], 1.7453293f);
    EXPECT_EQ((*t.rot_bounds)[0][0], -3.1415927f);
    EXPECT_TRUE(t.changechains);
    // No pbc line: a closed system; the inside regions (box 0..10 and the cube 0..20, given by
    // its lowest corner) only size the box.
    EXPECT_EQ(std::get<sh::Cube>(t.constraints[0].shape).center, (quor_core::Row3{10, 10, 10}));
    EXPECT_FALSE(c.pbc_min);
    EXPECT_FALSE(c.pbc_max);
    EXPECT_EQ(c.box.size, (vorn_pack::Xyz{20, 20, 20}));
    EXPECT_FALSE(c.pbc);
    // Normalizing must not make a box sized from regions periodic.
    EXPECT_FALSE(c.normalized().pbc);
}

TEST(PackmolInp, PbcForms) {
    auto pbc = [](const std::string& line) { return parse_packmol_inp(kHead + line + "\n"); };
    EXPECT_EQ(pbc("pbc 40 40 40").pbc_max, (vorn_pack::Xyz{40, 40, 40}));
    EXPECT_EQ(pbc("pbc 40 40 40").pbc_min, (vorn_pack::Xyz{0, 0, 0}));
    EXPECT_EQ(pbc("pbc none 40 40 40").pbc_max, (vorn_pack::Xyz{40, 40, 40}));
    // The first six values are the lower and upper corners; the seventh is ignored.
    const PackConfig seven = pbc("pbc 1 2 3 4 5 6 7");
    EXPECT_EQ(seven.pbc_min, (vorn_pack::Xyz{1, 2, 3}));
    EXPECT_EQ(seven.pbc_max, (vorn_pack::Xyz{4, 5, 6}));
    EXPECT_TRUE(seven.pbc);
    EXPECT_EQ(parse_error(kHead + "pbc 1 2 3 4\n"), "pbc requires 3 or 6 values (line 3, keyword pbc)");
    // Without a pbc line the regions size a closed box; with one they are not used.
    const PackConfig regions = parse_packmol_inp(kHead + "structure a\ninside box 0 0 0 10 10 10\nend structure\n"
                                                 "structure b\ninside box 5 5 5 20 20 30\nend structure\n");
    EXPECT_FALSE(regions.pbc_min || regions.pbc_max || regions.pbc);
    // The box spans both regions: on z from the lowest 0 to the highest 30, on x and y from 0 to
    // 20.
    EXPECT_EQ(regions.box.size, (vorn_pack::Xyz{20, 20, 30}));
    const PackConfig given = parse_packmol_inp(kHead + "pbc 30 30 30\nstructure a\ninside box 0 0 0 10 10 10\n");
    EXPECT_EQ(given.pbc_max, (vorn_pack::Xyz{30, 30, 30}));
    EXPECT_TRUE(given.pbc);
    EXPECT_TRUE(given.normalized().pbc);
    EXPECT_EQ(given.normalized().box.size, (vorn_pack::Xyz{30, 30, 30}));
}

TEST(PackmolInp, SeedAndSwitches) {
    // Negative seeds other than -1 become 0.
    EXPECT_EQ(parse_packmol_inp(kHead + "seed -7\n").seed, 0u);
    EXPECT_EQ(parse_packmol_inp(kHead + "seed 0\n").seed, 0u);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Seed -1 takes the clock's seconds. The clock was read just before parsing, so the match
    // allows five seconds.
    EXPECT_NEAR(static_cast<double>(*parse_packmol_inp(kHead + "seed -1\n").seed), static_cast<double>(now), 5.0);
    EXPECT_TRUE(parse_packmol_inp(kHead + "avoid_overlap YES\n").avoid_overlap);
    EXPECT_TRUE(parse_packmol_inp(kHead + "avoid_overlap\n").avoid_overlap);
    EXPECT_EQ(parse_packmol_inp("tolerance 2\noutput sys\n").output->format, "pdb");
    EXPECT_EQ(parse_packmol_inp("tolerance 2\noutput out.dir/system\n").output->format, "dir/system");
    // One number selects that atom and three are a list; only a pair means a range.
    const PackConfig a = parse_packmol_inp(kHead + "structure a\natoms 5\nradius 1\nend atoms\natoms 1 5 9\nfscale 2\n");
    EXPECT_EQ(a.structures[0].atom_overrides[0].indices, (std::vector<std::size_t>{5}));
    EXPECT_EQ(a.structures[0].atom_overrides[1].indices, (std::vector<std::size_t>{1, 5, 9}));
    // Repeated fixed lines add placements rather than replace them. A lone fourth value is not a
    // full set of angles, so the first placement gets zeros.
    const PackConfig f = parse_packmol_inp(kHead + "structure a\nfixed 1 2 3 4\nfixed 1 2 3 4 5 6\n");
    EXPECT_EQ(f.structures[0].fixed_eulers->at(0), (vorn_pack::Xyz{0, 0, 0}));
    EXPECT_EQ(f.structures[0].fixed_eulers->at(1), (vorn_pack::Xyz{4, 5, 6}));
}

TEST(PackmolInp, Errors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Some cases pin the order of checks: "w abc 10" reports the bad number before the bad axis.
    // The last one pins that the index limit counts over all overrides, since radius and fscale
    // each select 3000000 atoms, 6000000 together.
    const Case cases[] = {
        {"", "tolerance not set in input"},
        {"# nothing\n", "tolerance not set in input"},
        {"tolerance 2\nstructure a\nend structure\n", "output not set in input"},
        {kHead + "maxit 0\n", "value must be positive"},
        {kHead + "structure a\natoms 0 3\n", "value must be positive"},
        {kHead + "structure a\natoms\n", "atoms block missing indices"},
        {kHead + "structure a\natoms 1 2\ntolerance 2\n", "unknown atoms keyword tolerance"},
        {kHead + "number 3\n", "unrecognized keyword: number"},
        {kHead + "end\n", "unrecognized keyword: end"},
        {kHead + "structure\n", "structure requires a path"},
        {kHead + "output\n", "output requires path"},
        {kHead + "tolerance x\n", "invalid float: x"},
        {kHead + "tolerance\n", "missing value"},
        {kHead + "seed 1.5\n", "invalid integer: 1.5"},
        {kHead + "structure a\nfixed 1 2\n", "fixed requires x y z"},
        {kHead + "structure a\ntranslate 1 2\n", "translate requires x y z"},
        {kHead + "structure a\nconstrain_rotation x 1\n", "constrain_rotation requires axis center delta"},
        {kHead + "structure a\nconstrain_rotation w 90 10\n", "invalid rotation axis"},
        {kHead + "structure a\nconstrain_rotation w abc 10\n", "invalid float: abc"},
        {kHead + "structure a\ninside\n", "constraint shape missing"},
        {kHead + "structure a\ninside cone 1 2 3\n", "unsupported constraint shape: cone"},
        {kHead + "structure a\ninside sphere 1 2 3\n", "sphere requires center and radius"},
        {kHead + "structure a\ninside ellipsoid 1 2 3 4 5 6\n", "ellipsoid requires center and radii"},
        {kHead + "structure a\ninside box 0 0 0 x 1 1\n", "invalid float: x"},
        {kHead + "structure a\ninside cube 0 0 0\n", "cube requires center x y z side"},
        {kHead + "structure a\ninside cylinder 0 0 0 1 0 0 1\n", "cylinder requires base, axis, radius, height"},
        {kHead + "structure a\nover plane 0 0 1\n", "plane requires nx ny nz d"},
        {kHead + "structure a\nover xygauss 0 0 1 1 1\n", "xygauss requires x y sx sy z0 amp"},
        // Non-finite numbers, spelt out or beyond single precision, are no lengths.
        {kHead + "structure a\ninside box 0 0 0 2 2 inf\n", "value must be finite: inf"},
        {kHead + "structure a\ninside box 0 0 0 2 2 1e39\n", "value must be finite: 1e39"},
        {kHead + "structure a\ninside sphere 0 0 NaN 2\n", "value must be finite: NaN"},
        {kHead + "pbc 0 0 0 -Infinity 10 10\n", "value must be finite: -Infinity"},
        {"tolerance nan\noutput out.pdb\n", "value must be finite: nan"},
        {kHead + "add_box_sides inf\n", "value must be finite: inf"},
        {kHead + "structure a\nfixed 1e39 0 0\n", "value must be finite: 1e39"},
        {kHead + "structure a\natoms 1 2\nradius 1e39\n", "value must be finite: 1e39"},
        // Paths go into JSON text as they stand: the input must be UTF-8.
        {"tolerance 2\noutput out\xCF.pdb\n", "input is not valid UTF-8"},
        // A range is refused before its index list is built.
        {kHead + "structure a\natoms 1 400000000\n", "atoms blocks select more than 4000000 atom indices"},
        {kHead + "structure a\natoms 1 3000000\nradius 1\nfscale 2\n", "atoms blocks select more than 4000000 atom indices"},
    };
    // A refusal of one line names it, its keyword and the structure it belongs to.
    for (const Case& c : cases) {
        const std::string got = parse_error(c.text);
        // Only the start is compared, because errors about the whole input, such as a missing
        // tolerance, carry no location while others append one.
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
        if (got.size() > c.message.size()) {
            EXPECT_EQ(got.substr(c.message.size(), 7), " (line ") << got;
        }
    }
    EXPECT_EQ(parse_error(kHead + "structure water.pdb\n  number 0\nend structure\n"),
              "value must be positive (line 4, keyword number, structure water.pdb)");
    EXPECT_EQ(parse_error(kHead + "maxit 0\n"), "value must be positive (line 3, keyword maxit)");
    // After "end structure" the message no longer names structure a, so the closed block must not
    // linger as context.
    EXPECT_EQ(parse_error(kHead + "structure a\nend structure\nstructure\n"), "structure requires a path (line 5, keyword structure)");
    EXPECT_EQ(parse_error(kHead + "structure a\ninside sphere 1 2 3\n"),
              "sphere requires center and radius (line 4, keyword inside, structure a)");
}

TEST(PackmolInp, ConstraintShapes) {
    const PackConfig c = parse_packmol_inp(kHead +
                                           "structure a\n"
                                           "inside BOX 0 0 0 1 2 3\n"
                                           "inside ellipsoid 1 2 3 4 5 6 notanumber\n"
                                           "inside cylinder 0 0 0 1 0 0 2 10\n"
                                           "above xygauss 1 2 3 4 5 6\n"
                                           "outside plane 0 0 0 7\n");
    const auto& k = c.structures[0].constraints;
    EXPECT_EQ(std::get<sh::Box>(k[0].shape).max, (quor_core::Row3{1, 2, 3}));
    // Six numbers are read and the rest of the line is left alone, so the trailing word raises no
    // error.
    EXPECT_EQ(std::get<sh::Ellipsoid>(k[1].shape).radii, (quor_core::Row3{4, 5, 6}));
    // The values run base, axis, radius, height, so 2 is the radius and 10 the height.
    EXPECT_EQ(std::get<sh::Cylinder>(k[2].shape).height, 10.0f);
    EXPECT_EQ(std::get<sh::XyGauss>(k[3].shape).amplitude, 6.0f);
    // A zero normal would make n * d / |n|^2 divide by zero; the point is instead placed at d
    // along z.
    EXPECT_EQ(std::get<sh::Plane>(k[4].shape).point, (quor_core::Row3{0, 0, 7}));
    EXPECT_EQ(k[4].mode, quor_core::ConstraintMode::Outside);
}

}  // namespace

}  // namespace inp_test
