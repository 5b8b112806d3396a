/*
 * Checks that a trajectory becomes whole molecules, then beads, then metrics, by feeding small
 * made-up inputs to the library and comparing with values worked out by hand. The tests build up
 * in that order: unwrapping across box faces and finding the bonds it walks, summaries, radii and
 * surface area, choosing a reader by format, and last the full mapping run that joins them.
 * Trajectories and topologies are written to a temporary folder inside each test that needs them,
 * so tests share no state beyond the helpers. Failures are compared by message text, so rewording
 * an error in the library breaks tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/xtc.hpp"
#include "quor_io/xyz_traj.hpp"
#include "quor_test_support.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_cg/trajectory/metrics.hpp"
#include "vorn_cg/trajectory/whole.hpp"
#include "quor_core/system.hpp"

namespace trajectory_mapping_test {

namespace {

using namespace vorn_cg;
using quor_core::FrameBox;
using quor_core::Row3;

// Turns a thrown CgError into its text so that a message can be compared like a value. Another
// exception type is not caught and fails the test, and a call that throws nothing gives a marker
// that matches none of the expected messages.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgError& e) {
        return e.what();
    }
    return "<no error>";
}

constexpr double kPi = 3.14159265358979323846;

// A trajectory of `frames` frames of `atoms` atoms; atom a of frame f sits at (10 a + f, f, 0),
// in a 30 Å cubic box.
std::filesystem::path write_xtc(const quor_test::TempDir& dir, std::size_t frames, std::size_t atoms,
                                const std::string& name = "in.xtc") {
    const auto path = dir / name;
    auto w = quor_io::XtcWriter::create(path, atoms);
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<Row3> rows(atoms);
        // Atom indices count from 0: atom 1 of frame 2 lies at x = 10 * 1 + 2 = 12. Since x grows
        // by 1 a frame, a test can tell from a coordinate which frame it was given.
        for (std::size_t a = 0; a < atoms; ++a) rows[a] = {10.0f * a + f, static_cast<float>(f), 0.0f};
        // The frame number serves as both step and time.
        w->write_frame(rows, FrameBox::orthorhombic(30.0f, 30.0f, 30.0f), f, static_cast<float>(f));
    }
    // Callers open the path as soon as it is returned, so the frames must have left the writer by
    // then.
    w->flush();
    return path;
}

TEST(CgWhole, WalkAnchorsEachComponentAtItsLowestPoint) {
    const auto box = FrameBox::orthorhombic(10.0f, 10.0f, 10.0f);
    // The raw difference is 9.8 in a box of 10, so the nearest image of atom 1 is at 9.9 - 10 =
    // -0.1. Atom 0 is the anchor and stays, which lets a whole molecule reach outside the box.
    auto out = make_whole_by_bonded_connectivity({{0.1f, 0, 0}, {9.9f, 0, 0}}, {{0, 1}}, box);
    EXPECT_NEAR(out[1][0], -0.1f, 1e-5f);
    EXPECT_NEAR(out[0][0], 0.1f, 1e-6f);

    // A four-ring across the x face; the closing bond is ignored once both ends are placed.
    out = make_whole_by_bonded_connectivity({{9.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, 1, 0}, {9.5f, 1, 0}},
                                            {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, box);
    // Atom 1 is 9 below atom 0, so it moves up one box length to 10.5. Atom 2 has to follow the
    // moved atom 1 and not its stored 0.5, while atom 3 is already beside atom 0 and keeps 9.5.
    EXPECT_NEAR(out[1][0], 10.5f, 1e-5f);
    EXPECT_NEAR(out[2][0], 10.5f, 1e-5f);
    EXPECT_NEAR(out[3][0], 9.5f, 1e-5f);

    // Triclinic boxes go through the box matrix; no box leaves everything alone.
    quor_core::Mat3f m{{{10, 0, 0}, {5, 10, 0}, {0, 0, 10}}};
    out = make_whole_by_bonded_connectivity({{1, 1, 0}, {6, 9, 0}}, {{0, 1}}, FrameBox::triclinic(m));
    // The difference (5, 8, 0) minus the second box vector (5, 10, 0) is (0, -2, 0), which puts
    // atom 1 at (1, -1, 0). Shifting along y alone would leave x wrong, so this checks that the
    // skew is applied.
    EXPECT_NEAR(out[1][0], 1.0f, 1e-5f);
    EXPECT_NEAR(out[1][1], -1.0f, 1e-5f);
    out = make_whole_by_bonded_connectivity({{0.1f, 0, 0}, {9.9f, 0, 0}}, {{0, 1}}, FrameBox::none());
    // Compared exactly, because without a box the coordinate must come back untouched rather than
    // nearly so.
    EXPECT_EQ(out[1][0], 9.9f);

    EXPECT_EQ(error_of([&] { make_whole_by_bonded_connectivity({{0, 0, 0}}, {{0, 3}}, box); }),
              "whole-trajectory connection 0-3 exceeds coordinate count 1");
    // A zero matrix has no inverse, so no image can be computed. The test `rfind(prefix, 0) == 0`
    // means "starts with", which leaves the rest of the message free.
    EXPECT_EQ(error_of([&] {
                  make_whole_by_bonded_connectivity({{0, 0, 0}, {1, 0, 0}}, {{0, 1}},
                                                    FrameBox::triclinic(quor_core::Mat3f{}));
              }).rfind("failed to make trajectory whole: ", 0),
              0u);

    // Four-value rows keep their fourth value.
    const std::vector<quor_core::Row4> rows{{0.1f, 0, 0, 7.0f}, {9.9f, 0, 0, 8.0f}};
    const auto whole = make_source_whole_by_bonded_connectivity(rows, {{0, 1}}, box);
    EXPECT_NEAR(whole[1][0], -0.1f, 1e-5f);
    EXPECT_EQ(whole[1][3], 8.0f);
}

TEST(CgWhole, ConnectionSources) {
    BondedTermSet terms;
    // Bonds come reversed and repeated on purpose: the result has the lower index first, is sorted
    // and holds a pair once.
    terms.bonds = {{"b", {{1, 0}, {0, 1}, {2, 1}}}};
    terms.constraints = {{std::nullopt, {{3, 2}}}};
    // Site 4 is built from atoms 1 and 2 and has no bond of its own, so it is tied to both of
    // them, giving the pairs 1-4 and 2-4. Otherwise it could be left behind when its atoms move to
    // another image.
    terms.virtual_sites = {{"2", {1, 2}, {0.5}, 4, 1}};
    EXPECT_EQ(bonded_whole_connections(terms), (Connections{{0, 1}, {1, 2}, {1, 4}, {2, 3}, {2, 4}}));

    quor_test::TempDir dir;
    NativeTrajectoryOptions o;
    // With neither a topology nor atom indices there is nothing to connect, and that is an empty
    // list rather than an error.
    EXPECT_TRUE(resolve_source_whole_connections(o, 10).empty());

    // A reader that finds no bonds, a format outside the table (a blank keeps ".. PDB" from
    // matching) and a path without extension all fall back to the chain of source atoms.
    const auto pdb = dir.file("a.pdb", "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n");
    o.topology = pdb.string();
    // The chain follows the order given, not the sorted order: 5-3 and 3-9 become {3, 5} and {3,
    // 9}. Sorting first would have given 3-5 and 5-9.
    o.atom_indices = std::vector<std::size_t>{5, 3, 9};
    EXPECT_EQ(resolve_source_whole_connections(o, 10), (Connections{{3, 5}, {3, 9}}));
    o.topology_format = " PDB";
    EXPECT_EQ(resolve_source_whole_connections(o, 10), (Connections{{3, 5}, {3, 9}}));
    o.topology_format.reset();
    o.topology = (dir / "noext").string();
    // Index 12 has to be refused even though the topology path gives no bonds, since the fallback
    // chain would otherwise point past the 10 atoms.
    o.atom_indices = std::vector<std::size_t>{0, 12};
    EXPECT_EQ(error_of([&] { resolve_source_whole_connections(o, 10); }),
              "trajectory_source.atom_indices contains index 12 but trajectory has 10 atoms");

    // CONECT bonds are read (both directions and repeats give one pair) and checked against the count.
    const auto bonded = dir.file("b.pdb",
                                 "ATOM      1  C1  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                                 "ATOM      2  C2  MOL A   1       1.500   0.000   0.000  1.00  0.00           C\n"
                                 "ATOM      3  C3  MOL A   1       3.000   0.000   0.000  1.00  0.00           C\n"
                                 "CONECT    1    2\nCONECT    2    1    3\nCONECT    3    2\nEND\n");
    o.topology = bonded.string();
    o.atom_indices.reset();
    EXPECT_EQ(resolve_source_whole_connections(o, 3), (Connections{{0, 1}, {1, 2}}));
    // The same file now describes more atoms than the trajectory has. Bond 0-1 fits in 2 atoms and
    // 1-2 does not; the message counts from 0, unlike the CONECT records.
    EXPECT_EQ(error_of([&] { resolve_source_whole_connections(o, 2); }), "topology bond 1-2 exceeds trajectory atom count 2");

    // A .top is told by its content: a GROMACS topology gives its bonds, one with AMBER %FLAG
    // sections is read as a prmtop.
    o.topology = dir.file("x.top", "[ moleculetype ]\nM 1\n[ atoms ]\n1 C 1 M A 1 0\n2 C 1 M B 1 0\n3 C 1 M C 1 0\n"
                                   "[ bonds ]\n1 2\n2 3\n[ system ]\ns\n[ molecules ]\nM 1\n").string();
    // Atom numbers in the topology start at 1, so its bonds 1-2 and 2-3 come out as 0-1 and 1-2.
    EXPECT_EQ(resolve_source_whole_connections(o, 3), (Connections{{0, 1}, {1, 2}}));
    // The %VERSION line is enough to send this text to the prmtop reader, and that reader's
    // failure shows which branch was taken.
    o.topology = dir.file("y.top", "%VERSION x\nnot a prmtop\n").string();
    EXPECT_EQ(error_of([&] { resolve_source_whole_connections(o, 3); }).rfind("failed to read prmtop topology bonds: ", 0), 0u);
}

TEST(CgMetrics, SummariesRadiusOfGyrationAndSurface) {
    RunningMetricStats s;
    // No samples means no summary, rather than a mean of 0.
    EXPECT_FALSE(s.finish());
    // NaN must be skipped and not counted, or it would spoil the mean. From 1 and 3 the mean is 2
    // and the deviation is 1, which divides by n; dividing by n - 1 would give about 1.414.
    s.push(NAN);
    s.push(1.0);
    s.push(3.0);
    EXPECT_EQ(s.finish(), (MetricSummary{2.0, 1.0, 2}));

    const std::vector<Row3> two{{0, 0, 0}, {1, 0, 0}};
    EXPECT_DOUBLE_EQ(*radius_of_gyration(two, std::nullopt), 0.5);
    // With weights 3 and 1 the centre is at 0.25, so the squared distances are 0.0625 and 0.5625
    // and the result is sqrt(0.1875), about 0.433.
    EXPECT_NEAR(*radius_of_gyration(two, std::vector<double>{3.0, 1.0}), std::sqrt((3 * 0.0625 + 0.5625) / 4), 1e-12);
    // Weights without a positive sum cannot define a centre, and the result equals the unweighted
    // 0.5.
    EXPECT_DOUBLE_EQ(*radius_of_gyration(two, std::vector<double>{0.0, -1.0}), 0.5);
    EXPECT_FALSE(radius_of_gyration({}, std::nullopt));

    const auto one = unit_sphere_points(1);
    EXPECT_NEAR(one[0][0], 1.0, 1e-15);
    EXPECT_NEAR(one[0][1], 0.0, 1e-15);
    // A lone sphere has all its points open, so its area is exact however few points are used. The
    // probe widens the radius: 0.3 + 0.14 = 0.44.
    for (std::size_t n : {1u, 7u, 100u}) {
        const auto pts = unit_sphere_points(n);
        EXPECT_NEAR(*shrake_rupley_sasa_with_points({{0, 0, 0}}, {0.3}, pts, 0.0), 4 * kPi * 0.09, 1e-12);
        EXPECT_NEAR(*shrake_rupley_sasa_with_points({{0, 0, 0}}, {0.3}, pts, 0.14), 4 * kPi * 0.44 * 0.44, 1e-12);
    }
    const auto pts = unit_sphere_points(200);
    // Touching spheres are not neighbours; overlapping ones bury part of each other.
    EXPECT_NEAR(*shrake_rupley_sasa_with_points({{0, 0, 0}, {0.5f, 0, 0}}, {0.25, 0.25}, pts, 0.0), 2 * 4 * kPi * 0.0625, 1e-9);
    EXPECT_LT(*shrake_rupley_sasa_with_points({{0, 0, 0}, {0.4f, 0, 0}}, {0.25, 0.25}, pts, 0.0), 2 * 4 * kPi * 0.0625);
    // A zero radius contributes nothing and buries nothing.
    EXPECT_NEAR(*shrake_rupley_sasa_with_points({{0, 0, 0}, {0.1f, 0, 0}}, {0.25, 0.0}, pts, 0.0), 4 * kPi * 0.0625, 1e-9);
    // In order: a negative radius, more radii than points, a negative probe, and no sphere points
    // to sample with. These give no value rather than a wrong area.
    for (const auto& [radii, probe, n] : std::vector<std::tuple<std::vector<double>, double, std::size_t>>{
             {{-0.1}, 0.0, 10}, {{0.1, 0.1}, 0.0, 10}, {{0.1}, -0.1, 10}, {{0.1}, 0.0, 0}})
        EXPECT_FALSE(shrake_rupley_sasa_with_points({{0, 0, 0}}, radii, unit_sphere_points(n), probe));


    // The surface equals, to the last bit, a plain scan over all pairs and all neighbours in index
    // order: dense and sparse clouds, mixed and zero radii, coincident and non-finite points.
    auto scan = [](const std::vector<Row3>& points, const std::vector<double>& radii,
                   const std::vector<std::array<double, 3>>& sphere, double probe) {
        const std::size_t n = points.size();
        auto d2 = [](const std::array<double, 3>& a, const Row3& b) {
            double s = 0.0;
            // Coordinates are widened to double before subtracting. Subtracting as floats would
            // round differently and break the bit-for-bit comparison below.
            for (int k = 0; k < 3; ++k) s += (a[k] - double(b[k])) * (a[k] - double(b[k]));
            return s;
        };
        auto wide = [](const Row3& a) { return std::array<double, 3>{double(a[0]), double(a[1]), double(a[2])}; };
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = radii[i] + probe;
            // Written as a negation so that a NaN radius is skipped too.
            if (!(r > 0.0)) continue;
            std::size_t open = 0;
            for (const auto& s : sphere) {
                const auto c = wide(points[i]);
                const std::array<double, 3> q{c[0] + r * s[0], c[1] + r * s[1], c[2] + r * s[2]};
                bool buried = false;
                for (std::size_t k = 0; k < n && !buried; ++k) {
                    const double rk = radii[k] + probe, reach = r + rk;
                    // Both comparisons are strict, so spheres that just touch do not bury each
                    // other. Comparisons with NaN are false, so a point with a NaN coordinate
                    // buries nothing and its own sphere stays open.
                    buried = k != i && reach > 0.0 && reach * reach > d2(c, points[k]) && rk * rk > d2(q, points[k]);
                }
                open += !buried;
            }
            // Areas are summed in index order with the factors multiplied left to right.
            // Regrouping them can change the last bit of the total.
            total += 12.566370614359172 * r * r * double(open) / double(sphere.size());
        }
        return total;
    };
    // A fixed seed keeps the clouds the same from run to run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    // Each row is point count, cloud edge, probe and sphere points. The edges run from 0.5, where
    // nearly everything overlaps, to 10000, where neighbours are rare.
    for (const auto& [count, spread, probe, n_sphere] : std::vector<std::tuple<std::size_t, float, double, std::size_t>>{
             {300, 2.0f, 0.14, 960}, {300, 40.0f, 0.14, 96}, {60, 0.5f, 0.0, 32}, {200, 1e4f, 0.3, 200}}) {
        std::uniform_real_distribution<float> at(0.0f, spread);
        std::uniform_real_distribution<double> radius(0.0, 0.3);
        std::vector<Row3> points;
        std::vector<double> radii;
        for (std::size_t i = 0; i < count; ++i) {
            points.push_back({at(rng), at(rng), at(rng)});
            // Zero radii mean different things by row: with a probe of 0 the point is skipped,
            // while with 0.14 it still has a sphere of radius 0.14.
            radii.push_back(i % 17 == 0 ? 0.0 : radius(rng));
        }
        points[1] = points[0];
        points[2] = {NAN, 0.0f, 0.0f};
        points[3] = {INFINITY, 1.0f, 1.0f};
        // Almost coincident with point 4. Where coordinates are large the offset is below float
        // spacing and the two points become equal, which is also a case worth having.
        points[5] = {points[4][0] + 1e-6f, points[4][1], points[4][2]};
        const auto sphere = unit_sphere_points(n_sphere);
        // Dereferencing requires a value even though the cloud holds non-finite points.
        EXPECT_EQ(*shrake_rupley_sasa_with_points(points, radii, sphere, probe), scan(points, radii, sphere, probe))
            << count << " points over " << spread;
    }

    for (const char* text : {"cl", "Cl", " CL "}) EXPECT_EQ(radius_from_symbol_nm(text), 0.175);
    EXPECT_FALSE(radius_from_symbol_nm("XX"));
    EXPECT_EQ(radius_from_exact_element_name_nm("Na"), 0.227);
    // The exact lookup takes a whole element name, so a name with a digit is not trimmed down to
    // C.
    EXPECT_FALSE(radius_from_exact_element_name_nm("C1"));
}

TEST(CgMetrics, AtomRadiiFromElementsAndNames) {
    // Element texts C, empty, XX, empty; names CA, CA, CB, 1HB.
    quor_core::AtomTable atoms;
    quor_core::StringInterner interner;
    for (const auto& [name, element] : std::vector<std::pair<const char*, const char*>>{
             {"CA", "C"}, {"CA", ""}, {"CB", "XX"}, {"1HB", ""}}) {
        // The columns of the atom table run in parallel, so each pass appends one entry to all of
        // them.
        atoms.atom_name_ids.push_back(interner.intern_upper(name));
        atoms.element_ids.push_back(interner.intern_upper(element));
        atoms.residue_name_ids.push_back(interner.intern_upper("ALA"));
        atoms.residue_numbers.push_back(1);
        atoms.chain_ids.push_back(interner.intern_upper("A"));
        atoms.masses.push_back(0.0f);
    }
    const auto system = quor_core::System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
    EXPECT_EQ(system_atom_vdw_radius_nm(system, 0), 0.17);
    // With no element text, the name CA as a whole gives 0.231, not the 0.17 of carbon that atom 0
    // gets from its element. Atom 2 has an unknown element and falls back to its name CB, and 1HB
    // gives the hydrogen value despite its leading digit.
    EXPECT_EQ(system_atom_vdw_radius_nm(system, 1), 0.231);
    EXPECT_EQ(system_atom_vdw_radius_nm(system, 2), 0.17);
    EXPECT_EQ(system_atom_vdw_radius_nm(system, 3), 0.12);
    EXPECT_FALSE(system_atom_vdw_radius_nm(system, 4));
}

TEST(CgReaderOpening, TokensAndMessages) {
    // A given format wins over the extension, trimmed and in lower case; a blank one counts as not
    // given.
    EXPECT_EQ(format_token("a/b.xyz", std::string(" XTC ")), "xtc");
    EXPECT_EQ(format_token("traj.G96", std::nullopt), "g96");
    EXPECT_EQ(format_token("traj.G96", std::string("   ")), "g96");
    // None of these has an extension: a trailing dot leaves it empty, a leading dot makes the
    // whole a file name, and a dot in a folder does not count.
    for (const char* path : {"traj", "traj.", ".xtc", "dir.d/traj"})
        EXPECT_EQ(error_of([&] { format_token(path, std::nullopt); }), "trajectory format could not be inferred from path") << path;
    EXPECT_EQ(error_of([] { open_reader("x.xtc", std::string("h5"), std::nullopt); }), "unsupported trajectory format: h5");
    // The reader's own failure passes through with its kind prefix.
    const std::string missing = error_of([] { open_reader("/nonexistent/x.xtc", std::nullopt, std::nullopt); });
    EXPECT_NE(missing.find("error: "), std::string::npos) << missing;
    EXPECT_NE(missing.find("/nonexistent/x.xtc"), std::string::npos) << missing;

    quor_test::TempDir dir;
    const auto xtc = write_xtc(dir, 2, 3, "named.dat");
    auto reader = open_reader(xtc, std::string("Xtc"), std::nullopt);
    EXPECT_EQ(reader->n_atoms(), 3u);
    const auto pdb = dir.file("m.pdbqt",
                              "MODEL        1\nATOM      1  C   MOL A   1       1.000   0.000   0.000  1.00  0.00           C\nENDMDL\n"
                              "MODEL        2\nATOM      1  C   MOL A   1       2.000   0.000   0.000  1.00  0.00           C\nENDMDL\n");
    reader = open_reader(pdb, std::nullopt, std::nullopt);
    quor_core::FrameChunkBuilder b(1, 8);
    // Eight frames are asked for and the file has two models, so the return value is the number
    // actually read.
    EXPECT_EQ(reader->read_chunk(8, b), 2u);
}

// Bead a holds atom a alone, so bead coordinates equal atom coordinates and expected values can be
// read off `write_xtc`. Names run from "A" upward, which suits small atom counts.
BeadMapping one_bead_per_atom(std::size_t atoms) {
    BeadMapping m;
    for (std::size_t a = 0; a < atoms; ++a) {
        m.bead_names.push_back(std::string(1, static_cast<char>('A' + a)));
        m.atom_indices.push_back({a});
    }
    return m;
}

TEST(CgTrajectoryMapping, FrameSelectionAndChunkAccounting) {
    quor_test::TempDir dir;
    const auto xtc = write_xtc(dir, 20, 2);
    NativeTrajectoryOptions o;
    o.start = 2;
    o.stop = 9;
    o.stride = 3;
    o.chunk_frames = 4;
    BondedTermSet terms;
    terms.bonds = {{"b", {{0, 1}}}};
    const auto r = map_native_trajectory_with_terms(xtc, dir / "out.xtc", one_bead_per_atom(2), terms, o);
    // Whole chunks are read: frames 0-3, 4-7 and 8-11, the last because frame 8 is still wanted.
    // `stop` is exclusive, so frames 2, 5 and 8 are kept and the read count exceeds the written
    // one.
    EXPECT_EQ(r.frames_read, 12u);
    EXPECT_EQ(r.frames_written, 3u);
    ASSERT_EQ(r.series.bonds.size(), 1u);
    EXPECT_EQ(r.series.bonds[0].values.size(), 3u);
    EXPECT_NEAR((*r.first_frame)[0][0], 2.0f, 1e-3f);
    // Two beads 10 Å apart in every frame: Rg 0.5 nm, no spread.
    EXPECT_NEAR(r.rg->mean, 0.5, 1e-6);
    EXPECT_NEAR(r.rg->std, 0.0, 1e-6);
    EXPECT_FALSE(r.sasa);
    ASSERT_EQ(r.bonded_stats.bonds.size(), 1u);
    // Bond lengths are in Å while the radius of gyration above is in nm.
    EXPECT_NEAR(r.bonded_stats.bonds[0].mean, 10.0, 1e-4);

    auto reader = open_reader(dir / "out.xtc", std::nullopt, std::nullopt);
    quor_core::FrameChunkBuilder b(2, 8);
    EXPECT_EQ(reader->read_chunk(8, b), 3u);
    const auto chunk = b.finish_take();
    // The third frame written is source frame 8, whose atom 0 is at x = 8.
    EXPECT_NEAR(chunk.frame(2)[0][0], 8.0f, 1e-3f);

    // stride 0 and chunk 0 count as 1; no output path writes nothing.
    o = {};
    o.stride = 0;
    o.chunk_frames = 0;
    o.stop = 5;
    const auto all = map_native_trajectory_with_terms(xtc, std::nullopt, one_bead_per_atom(2), terms, o);
    // With chunks of one frame, reading ends exactly at `stop`, unlike the 12 frames above.
    EXPECT_EQ(all.frames_read, 5u);
    EXPECT_EQ(all.frames_written, 0u);
    EXPECT_EQ(all.series.bonds[0].values.size(), 5u);
}

TEST(CgTrajectoryMapping, BeadsWeightsRadiiAndSurface) {
    quor_test::TempDir dir;
    const auto xtc = write_xtc(dir, 1, 3);
    // Atom masses C (12.011), blank -> 0 is counted as 1, O.
    const auto pdb = dir.file("t.pdb",
                              "ATOM      1  C1  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                              "ATOM      2  X2  MOL A   1      10.000   0.000   0.000  1.00  0.00           X\n"
                              "ATOM      3  O3  MOL A   1      20.000   0.000   0.000  1.00  0.00           O\n"
                              "END\n");
    BeadMapping m;
    m.bead_names = {"A", "B", "E"};
    // Atom 1 belongs to two beads. Unweighted, A is at (0 + 10) / 2 = 5 and B at (10 + 20) / 2 =
    // 15, which puts the site built from them at 10.
    m.atom_indices = {{0, 1}, {1, 2}, {}};
    BondedTermSet terms;
    terms.virtual_sites = {{"n", {0, 1}, {}, 4, 1}};
    NativeTrajectoryOptions o;
    o.atom_indices = std::vector<std::size_t>{0, 1, 2};
    o.target_selection = "name C1";  // the indices win; no topology is needed
    o.sasa.n_sphere_points = 50;
    o.sasa.probe_radius_nm = 0.1;
    o.sasa.fallback_radius_nm = -1;
    auto r = map_native_trajectory_with_terms(xtc, std::nullopt, m, terms, o);
    ASSERT_TRUE(r.first_frame);
    ASSERT_EQ(r.first_frame->size(), 5u);  // three beads, an unused slot, the site
    EXPECT_NEAR((*r.first_frame)[0][0], 5.0f, 1e-4f);
    EXPECT_EQ((*r.first_frame)[2], (Row3{0, 0, 0}));  // an empty bead
    EXPECT_NEAR((*r.first_frame)[4][0], 10.0f, 1e-4f);
    ASSERT_TRUE(r.sasa);

    // Mass-weighted: atom 1 is shared (half of its unit mass to each bead).
    o.topology = pdb.string();
    o.mass_weighted = true;
    r = map_native_trajectory_with_terms(xtc, std::nullopt, m, terms, o);
    // Bead A has 12.011 at x = 0 and half of mass 1 at x = 10, so its centre is 5 / 12.511, about
    // 0.4.
    const double c0 = 10.0 * 0.5 / (12.011 + 0.5);
    EXPECT_NEAR((*r.first_frame)[0][0], c0, 1e-3);

    // radii: one per physical bead is extended; other lengths and bad values fail.
    o.mass_weighted = false;
    o.sasa.radii_nm = std::vector<double>{0.2, 0.2, 0.2};
    EXPECT_NO_THROW(map_native_trajectory_with_terms(xtc, std::nullopt, m, terms, o));
    o.sasa.radii_nm = std::vector<double>{0.2, 0.2};
    EXPECT_EQ(error_of([&] { map_native_trajectory_with_terms(xtc, std::nullopt, m, terms, o); }),
              "trajectory_source.sasa.radii_nm length must match mapped coordinate count 5 or physical bead count 3");
    // A full list of five is checked entry by entry, and the zero fails even though slot 3 is
    // unused.
    o.sasa.radii_nm = std::vector<double>{0.2, 0.2, 0.2, 0.0, 0.2};
    EXPECT_EQ(error_of([&] { map_native_trajectory_with_terms(xtc, std::nullopt, m, terms, o); }),
              "trajectory_source.sasa.radii_nm[3] must be finite and greater than zero");
}

TEST(CgTrajectoryMapping, Messages) {
    quor_test::TempDir dir;
    const auto xtc = write_xtc(dir, 2, 3);
    const auto pdb2 = dir.file("two.pdb",
                               "ATOM      1  C1  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                               "ATOM      2  C2  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n");
    const auto pdb3 = dir.file("three.pdb",
                               "ATOM      1  C1  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                               "ATOM      2  C2  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                               "ATOM      3  C3  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n");
    const BeadMapping m = one_bead_per_atom(1);
    // One way to spoil a valid run: `set` changes the options, mapping or output path, and
    // `message` is the whole error expected.
    struct Case {
        std::function<void(NativeTrajectoryOptions&, BeadMapping&, std::optional<std::filesystem::path>&)> set;
        std::string message;
    };
    const std::vector<Case> cases{
        {[](auto& o, auto&, auto&) { o.atom_indices = std::vector<std::size_t>{}; },
         "trajectory_source.atom_indices must not be empty"},
        {[](auto& o, auto&, auto&) { o.atom_indices = std::vector<std::size_t>{0, 3}; },
         "trajectory_source.atom_indices contains index 3 but trajectory has 3 atoms"},
        {[](auto& o, auto&, auto&) { o.target_selection = "all"; }, "trajectory_source.target_selection requires topology"},
        {[&](auto& o, auto&, auto&) {
             o.target_selection = "all";
             o.topology = pdb2.string();
         },
         "topology atom count 2 does not match trajectory atom count 3"},
        {[&](auto& o, auto&, auto&) {
             o.target_selection = "name ZZ";
             o.topology = pdb3.string();
         },
         "trajectory_source.target_selection selected no atoms"},
        {[&](auto& o, auto& map, auto&) {
             // Mapping indices count within the selected atoms, not the trajectory. One atom is
             // selected, so 0 is the only valid index, although the trajectory has an atom 1.
             o.atom_indices = std::vector<std::size_t>{2};
             map.atom_indices = {{1}};
         },
         "mapping atom index 1 is outside selected target atom count 1"},
        {[](auto& o, auto&, auto&) { o.mass_weighted = true; }, "mass-weighted bead centers require topology"},
        {[&](auto& o, auto&, auto&) {
             o.mass_weighted = true;
             o.topology = pdb2.string();
         },
         "topology atom count 2 does not match trajectory atom count 3"},
        {[&](auto&, auto&, auto& out) { out = dir / "noext"; }, "trajectory format could not be inferred from path"},
        {[&](auto&, auto&, auto& out) { out = dir / "x.PDB"; },
         "unsupported mapped trajectory output format: pdb; expected xtc, dcd, gro, g96, cpt, trr, or h5md"},
        {[&](auto&, auto& map, auto& out) {
             map = {};
             // The empty mapping passes the earlier checks, and the error comes from the g96
             // writer with its own prefix.
             out = dir / "x.g96";
         },
         "invalid: Gromos96 trajectory writer requires at least one atom"},
        {[&](auto&, auto&, auto& out) { out = dir / "x.cpt"; },
         "mapped trajectory output format cpt supports exactly one selected frame; use start/stop/stride to select one frame"},
    };
    // Options, mapping and output start fresh for each case, so one change cannot cause the next
    // message.
    for (const auto& c : cases) {
        NativeTrajectoryOptions o;
        BeadMapping map = m;
        std::optional<std::filesystem::path> out;
        c.set(o, map, out);
        EXPECT_EQ(error_of([&] { map_native_trajectory_with_terms(xtc, out, map, {}, o); }), c.message);
    }
    // An invalid selection carries the selection error; one cpt frame is fine.
    NativeTrajectoryOptions o;
    o.target_selection = "name (";
    o.topology = pdb3.string();
    EXPECT_EQ(error_of([&] { map_native_trajectory_with_terms(xtc, std::nullopt, m, {}, o); })
                  .rfind("invalid trajectory_source.target_selection: ", 0),
              0u);
    o = {};
    // One selected frame satisfies the cpt limit that the two-frame run above broke.
    o.stop = 1;
    EXPECT_EQ(map_native_trajectory_with_terms(xtc, dir / "one.cpt", m, {}, o).frames_written, 1u);
    // An unreadable topology only matters for weights.
    o = {};
    o.topology = (dir / "missing.pdb").string();
    // Zero sphere points leaves out the surface without failing the run, and the radius of
    // gyration is still reported.
    o.sasa.n_sphere_points = 0;
    const auto r = map_native_trajectory_with_terms(xtc, std::nullopt, m, {}, o);
    EXPECT_TRUE(r.rg);
    EXPECT_FALSE(r.sasa);
    // Weights need masses from the topology, so the missing file that was tolerated above now
    // stops the run.
    o.mass_weighted = true;
    EXPECT_EQ(error_of([&] { map_native_trajectory_with_terms(xtc, std::nullopt, m, {}, o); })
                  .rfind("failed to read topology for mass-weighted mapping: ", 0),
              0u);
}

}  // namespace

}  // namespace trajectory_mapping_test
