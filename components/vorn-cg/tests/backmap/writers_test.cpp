/*
 * Pins the text that write_gro and write_pdb put on disk, down to single columns. The tests build
 * a TempDir, write small frames into it and read them back through lines_of or text_of, so they
 * judge finished files and not the writers' internals. Positions go in as ångström: PDB lines show
 * them unchanged, while GRO lines show a tenth of them, in nanometres. The cases run from plain
 * atom lines through overlong values and box records to empty frames and a path that cannot be
 * created.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_cg/backmap/reconstruct.hpp"

namespace backmap_writers_test {

namespace {

using namespace vorn_cg::backmap;
namespace fs = std::filesystem;

// Must be constructed inside a running test, because current_test_info() is null elsewhere. The
// test name in the path keeps the tests of one run out of each other's folders.
struct TempDir {
    fs::path path;
    TempDir() : path(fs::temp_directory_path() / ("backmap_writers_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        // Leftovers from an interrupted run go first, so that no stale file can satisfy a later
        // read.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// getline drops the line ends, so a missing final newline cannot be seen here; text_of shows it. A
// file that does not open gives an empty list.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const BackmapAtomMetadata kCa{"CA", "C", "ALA", 1, "A"};
const Vec3 kCaPos{1.234, -5.678, 10.0};

TEST(BackmapWriters, AtomLinesColumnByColumn) {
    TempDir dir;
    const std::vector<BackmapAtomMetadata> atoms{{"N", "N", "ALA", 1, "A"}, kCa};
    const std::vector<Vec3> positions{{0.0, 0.0, 0.0}, kCaPos};
    write_gro(dir.path / "a.gro", positions, atoms, std::nullopt);
    write_pdb(dir.path / "a.pdb", positions, atoms, std::nullopt);
    const auto gro = lines_of(dir.path / "a.gro");
    // Title, atom count, two atoms and the box line, which GRO needs even when there is no box.
    ASSERT_EQ(gro.size(), 5u);
    EXPECT_EQ(gro[0], "vorn-cg backmap");
    EXPECT_EQ(gro[1], "2");
    EXPECT_EQ(gro[3], "    1ALA     CA    2   0.123  -0.568   1.000");
    // Four fields of five characters and three coordinates of eight: 20 + 24 = 44.
    EXPECT_EQ(gro[3].size(), 44u);
    EXPECT_EQ(gro[4], "   0.00000   0.00000   0.00000");
    const auto pdb = lines_of(dir.path / "a.pdb");
    ASSERT_EQ(pdb.size(), 3u);  // no CRYST1 without a box
    // A two-letter name starts in column 14, leaving column 13 blank, and the element is
    // right-aligned so that it ends in column 78.
    EXPECT_EQ(pdb[1], "ATOM      2  CA  ALA A   1       1.234  -5.678  10.000  1.00  0.00           C");
    EXPECT_EQ(pdb[1].size(), 78u);
    EXPECT_EQ(pdb[2], "END");
}

TEST(BackmapWriters, WideValuesWrapAndKeepTheirColumns) {
    TempDir dir;
    // GRO: residue −1 stays −1 (as gmx editconf writes it), names are cut to five characters, atom
    // 100000 is numbered 0. PDB, in the structure writer's columns: an empty chain becomes A,
    // residue names of four characters fill columns 18-21 and longer ones keep four, with the
    // chain column blank and the chain in the segment columns beside them; residue numbers past
    // 9999 and serials past 99999 wrap as GROMACS writes them, so no field leaves its columns.
    std::vector<BackmapAtomMetadata> atoms(100000, BackmapAtomMetadata{"C", "C", "RES", 1, "A"});
    atoms.back() = {"CLONG", "C", "ABCDEFGHIJK", -1, ""};
    atoms[99998] = {"CA", "C", "PROX", 7, ""};
    atoms[99997] = {"P", "P", "POPC", 12345, "B"};
    std::vector<Vec3> positions(atoms.size(), Vec3{1.0, 2.0, 3.0});
    write_gro(dir.path / "w.gro", positions, atoms, std::nullopt);
    write_pdb(dir.path / "w.pdb", positions, atoms, std::nullopt);
    const auto gro = lines_of(dir.path / "w.gro");
    EXPECT_EQ(gro[100001], "   -1ABCDECLONG    0   0.100   0.200   0.300");
    const auto pdb = lines_of(dir.path / "w.pdb");
    EXPECT_EQ(pdb[99997], "ATOM  99998  P   POPC 2345       1.000   2.000   3.000  1.00  0.00      B    P");
    EXPECT_EQ(pdb[99998], "ATOM  99999  CA  PROX    7       1.000   2.000   3.000  1.00  0.00      A    C");
    EXPECT_EQ(pdb[99999], "ATOM      0 CLON ABCD   -1       1.000   2.000   3.000  1.00  0.00      A    C");
}

TEST(BackmapWriters, BoxRecords) {
    TempDir dir;
    struct Case {
        const char* name;
        // No box and an all-zero box give the same GRO line but differ in PDB: the zero box still
        // writes a CRYST1 record, with angles of 90 and no NaN from the zero lengths.
        std::optional<Box> box;
        std::string cryst1;  // empty: no CRYST1 line
        std::string gro_box;
    };
    const Box cube{Vec3{30.0, 0.0, 0.0}, Vec3{0.0, 30.0, 0.0}, Vec3{0.0, 0.0, 30.0}};
    Box skewed = cube, at_limit = cube;
    // These two values bracket the GRO limit: an off-diagonal of 1e-12 still counts as rectangular
    // with three numbers, and 2e-12 switches to nine. CRYST1 is the same for both, since the tilt
    // vanishes in two decimals.
    skewed[1][0] = 2e-12;
    at_limit[1][0] = 1e-12;
    const Box zero{};
    // The second vector has length sqrt(20² + 34.641²) = 40 and 20 / 40 is the cosine of 60°,
    // hence the last angle. GRO lists the diagonal first, so its x part, 2.00000, comes sixth.
    const Box tric{Vec3{40.0, 0.0, 0.0}, Vec3{20.0, 34.6410161513775, 0.0}, Vec3{0.0, 0.0, 50.0}};
    const Case cases[] = {
        {"cube", cube, "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1", "   3.00000   3.00000   3.00000"},
        {"skewed", skewed, "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1",
         "   3.00000   3.00000   3.00000   0.00000   0.00000   0.00000   0.00000   0.00000   0.00000"},
        {"at limit", at_limit, "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1", "   3.00000   3.00000   3.00000"},
        {"zero", zero, "CRYST1    0.000    0.000    0.000  90.00  90.00  90.00 P 1           1", "   0.00000   0.00000   0.00000"},
        {"triclinic", tric, "CRYST1   40.000   40.000   50.000  90.00  90.00  60.00 P 1           1",
         "   4.00000   3.46410   5.00000   0.00000   0.00000   2.00000   0.00000   0.00000   0.00000"},
        {"none", std::nullopt, "", "   0.00000   0.00000   0.00000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same two names, so the writers must replace a file and not append
        // to it.
        write_gro(dir.path / "b.gro", {kCaPos}, {kCa}, c.box);
        write_pdb(dir.path / "b.pdb", {kCaPos}, {kCa}, c.box);
        EXPECT_EQ(lines_of(dir.path / "b.gro").back(), c.gro_box);
        const auto pdb = lines_of(dir.path / "b.pdb");
        if (c.cryst1.empty()) {
            EXPECT_EQ(pdb.front().substr(0, 4), "ATOM");
        } else {
            EXPECT_EQ(pdb.front(), c.cryst1);
        }
    }
}

TEST(BackmapWriters, EmptyFrameAndUnwritablePath) {
    TempDir dir;
    write_gro(dir.path / "e.gro", {}, {}, std::nullopt);
    write_pdb(dir.path / "e.pdb", {}, {}, std::nullopt);
    EXPECT_EQ(text_of(dir.path / "e.gro"), "vorn-cg backmap\n0\n   0.00000   0.00000   0.00000\n");
    EXPECT_EQ(text_of(dir.path / "e.pdb"), "END\n");
    // The shorter list decides; non-finite values are written as they are.
    write_gro(dir.path / "n.gro", {Vec3{std::nan(""), 1.0, -0.0}, kCaPos}, {kCa}, std::nullopt);
    // Two positions but one atom give one atom line. Negative zero keeps its sign, and NaN is
    // right-aligned in its eight columns.
    EXPECT_EQ(lines_of(dir.path / "n.gro")[2], "    1ALA     CA    1     NaN   0.100  -0.000");
    // Missing folders are made, as for every output; a file on the way is named.
    write_pdb(dir.path / "missing" / "x.pdb", {}, {}, std::nullopt);
    EXPECT_EQ(text_of(dir.path / "missing" / "x.pdb"), "END\n");
    try {
        // This relies on the e.pdb written above: a regular file now stands where a folder would
        // be needed.
        write_pdb(dir.path / "e.pdb" / "x.pdb", {}, {}, std::nullopt);
        FAIL() << "no error";
    } catch (const vorn_cg::CgError& e) {
        EXPECT_EQ(std::string(e.what()), (dir.path / "e.pdb" / "x.pdb").string() + ": " + (dir.path / "e.pdb").string() + " is not a directory");
    }
}

}  // namespace

}  // namespace backmap_writers_test
