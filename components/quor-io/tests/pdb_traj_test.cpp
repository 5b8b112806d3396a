// Multi-model PDB/PDBQT trajectories: model splitting, alternate locations, CRYST1 boxes, cursor
// moves, selected reads and malformed files.
#include "quor_io/pdb_traj.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "quor_core/unit_cell.hpp"
#include "text_traj_fixtures.hpp"

namespace pdb_traj_test {

using namespace quor_io;
using namespace traj_fixtures;
using Kind = TrajError::Kind;

namespace {

// A fixed-column atom record; `alt` is the alternate-location character.
std::string atom(float x, float y, float z, char alt = ' ', const char* record = "ATOM  ") {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-6s%5d %-4s%c%-3s %c%4d    %8.3f%8.3f%8.3f  1.00  0.00\n", record, 1,
                  "CA", alt, "ALA", 'A', 1, x, y, z);
    return buf;
}

std::string cryst1(double a, double b, double c, double al, double be, double ga) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f P 1           1\n", a, b, c, al, be,
                  ga);
    return buf;
}

std::unique_ptr<PdbTrajReader> open_text(const TempDir& dir, const std::string& content) {
    return PdbTrajReader::open(dir.file("t.pdb", content));
}

}  // namespace

TEST(PdbTraj, SingleModelWithoutRecords) {
    TempDir dir;
    auto r = open_text(dir, "REMARK x\n" + atom(1, 2, 3) + atom(4, 5, 6, ' ', "HETATM") + "TER\nEND\n");
    EXPECT_EQ(r->n_atoms(), 2u);
    EXPECT_EQ(r->n_frames_hint(), 1u);
    const auto frames = read_all(*r);
    ASSERT_EQ(frames.size(), 1u);
    expect_row(frames[0].coords[1], 4, 5, 6);
    EXPECT_EQ(frames[0].box[0].kind, FrameBox::Kind::None);
    EXPECT_FALSE(frames[0].time_ps.has_value());
}

TEST(PdbTraj, ModelSplitting) {
    TempDir dir;
    const std::string a = atom(1, 1, 1), b = atom(2, 2, 2);
    // With and without ENDMDL; atoms between ENDMDL and MODEL are dropped.
    EXPECT_EQ(open_text(dir, "MODEL 1\n" + a + "ENDMDL\nMODEL 2\n" + b + "ENDMDL\n")->n_frames_hint(), 2u);
    EXPECT_EQ(open_text(dir, "MODEL 1\n" + a + "MODEL 2\n" + b)->n_frames_hint(), 2u);
    auto r = open_text(
        dir, "MODEL 1\n" + a + "ENDMDL\n" + atom(9, 9, 9) + "MODEL 2\n" + b + "ENDMDL\n" + atom(9, 9, 9));
    const auto frames = read_all(*r);
    ASSERT_EQ(frames.size(), 2u);
    expect_row(frames[1].coords[0], 2, 2, 2);
    // Without MODEL records, END or ENDMDL alone ends each frame.
    for (const char* end : {"ENDMDL\n", "END\n", "END   \n"}) {
        auto frames_of = open_text(dir, a + end + b + end + "END\n");
        EXPECT_EQ(frames_of->n_frames_hint(), 2u) << end;
        EXPECT_EQ(frames_of->n_atoms(), 1u);
        expect_row(read_all(*frames_of)[1].coords[0], 2, 2, 2);
    }
    // Lower-case record names are not records.
    EXPECT_EQ(open_text(dir, a + "model 2\n" + b)->n_atoms(), 2u);
}

TEST(PdbTraj, AlternateLocationsAndPdbqtColumns) {
    TempDir dir;
    std::string pdbqt = "ATOM      1  N   PRO A   2      14.607 -11.551  25.793  1.00  0.00    -0.062 N \r\n";
    // CA of ALA 1 in conformers A and B and again without a letter: one atom, its first conformer.
    auto r = open_text(dir, atom(1, 1, 1, 'A') + atom(2, 2, 2, 'B') + atom(3, 3, 3, ' ') + pdbqt);
    ASSERT_EQ(r->n_atoms(), 2u);
    const auto f = read_all(*r);
    expect_row(f[0].coords[0], 1, 1, 1);
    expect_row(f[0].coords[1], 14.607f, -11.551f, 25.793f);
}

TEST(PdbTraj, Cryst1Boxes) {
    quor_core::CellsReadAsNone noted;
    const auto parse_cryst1_box = [&](std::string_view line) { return quor_io::parse_cryst1_box(line, noted); };
    EXPECT_EQ(parse_cryst1_box(cryst1(10, 10, 10, 90, 90, 90)), FrameBox::orthorhombic(10, 10, 10));
    EXPECT_EQ(parse_cryst1_box(cryst1(1, 1, 1, 90, 90, 90)).kind, FrameBox::Kind::None);  // the placeholder
    EXPECT_EQ(parse_cryst1_box(cryst1(1, 1, 1, 90, 90, 120)).kind, FrameBox::Kind::Triclinic);
    const FrameBox hex = parse_cryst1_box(cryst1(10, 10, 10, 90, 90, 120));
    ASSERT_EQ(hex.kind, FrameBox::Kind::Triclinic);
    EXPECT_EQ(hex.matrix[0], (Row3{10, 0, 0}));
    EXPECT_NEAR(hex.matrix[1][0], -5.0f, 1e-5f);
    EXPECT_NEAR(hex.matrix[1][1], 8.660254f, 1e-5f);
    EXPECT_NEAR(hex.matrix[2][0], 0.0f, 1e-5f);
    EXPECT_NEAR(hex.matrix[2][1], 0.0f, 1e-5f);
    EXPECT_NEAR(hex.matrix[2][2], 10.0f, 1e-5f);
    // Angles that span no volume (a gamma of 0 or 180 degrees, an alpha and beta no cell has): no
    // cell, each noted, as MDAnalysis reads them (its box vectors are then zero).
    for (const auto& angles : {std::array<double, 3>{90, 90, 0}, {90, 90, 180}, {10, 170, 90}, {150, 30, 90}})
        EXPECT_EQ(parse_cryst1_box(cryst1(10, 10, 10, angles[0], angles[1], angles[2])).kind, FrameBox::Kind::None);
    EXPECT_EQ(noted.count, 4u);
    EXPECT_EQ(noted.first, "the cell (a, b, c, alpha, beta, gamma) = (10, 10, 10, 90, 90, 0) makes no cell: "
                           "gamma puts a and b on one line");
    // The zero cell says "no cell" and is not noted; nor are the cells above that make one.
    EXPECT_EQ(parse_cryst1_box(cryst1(0, 0, 0, 90, 90, 90)).kind, FrameBox::Kind::None);
    EXPECT_EQ(noted.count, 4u);
    // A record with a field blank or cut off gives no cell (MDAnalysis, gemmi and GROMACS read no
    // cell there); a field that holds something else is refused, naming it.
    for (const char* record : {"CRYST1", "CRYST1                                                ",
                               "CRYST1   10.000   10.000   10.000  90.00  90.00",
                               "CRYST1   10.000" "                  " "  90.00  90.00  90.00 P 1           1"}) {
        EXPECT_EQ(parse_cryst1_box(record).kind, FrameBox::Kind::None) << record;
    }
    // Shorter than 54 columns with every field there (MDAnalysisTests's test_topology.pdb).
    EXPECT_EQ(parse_cryst1_box("CRYST1 80.000   80.000   80.000  60.00  60.00  90.00").kind, FrameBox::Kind::Triclinic);
    expect_traj_error([&] { parse_cryst1_box("CRYST1   10.000   1x.000"); }, Kind::Parse,
                      "invalid CRYST1 b field '1x.000'");
}

TEST(PdbTraj, Cryst1AppliesToLaterModels) {
    TempDir dir;
    const std::string a = atom(1, 1, 1);
    auto r = open_text(dir, "MODEL 1\n" + a + cryst1(5, 5, 5, 90, 90, 90) + "ENDMDL\n" +
                                cryst1(7, 7, 7, 90, 90, 90) + "MODEL 2\n" + a + "ENDMDL\nMODEL 3\n" + a +
                                "ENDMDL\n");
    const auto f = read_all(*r);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].box[0], FrameBox::orthorhombic(5, 5, 5));  // CRYST1 inside the model
    EXPECT_EQ(f[1].box[0], FrameBox::orthorhombic(7, 7, 7));
    EXPECT_EQ(f[2].box[0], FrameBox::orthorhombic(7, 7, 7));
}

TEST(PdbTraj, Cryst1BeforeOrAfterEachModel) {
    // A file that opens with a cell gives each model the record before it; one whose first cell
    // follows a model gives each model the record after it.
    TempDir dir;
    const std::string a = atom(1, 1, 1);
    std::string leading, trailing;
    for (int k = 0; k < 3; ++k) {
        const std::string model = "MODEL " + std::to_string(k + 1) + "\n" + a + "ENDMDL\n";
        leading += cryst1(80 - 10 * k, 80, 80, 90, 90, 90) + model;
        trailing += model + cryst1(80 - 10 * k, 80, 80, 90, 90, 90);
    }
    for (const std::string& text : {leading, trailing}) {
        const auto f = read_all(*open_text(dir, text));
        ASSERT_EQ(f.size(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(f[k].box[0], FrameBox::orthorhombic(80 - 10 * k, 80, 80)) << k;
    }
}

TEST(PdbTraj, PlaceholderCellIsNoBox) {
    // NMR and cryo-EM entries carry CRYST1 1 1 1 90 90 90: no unit cell, not a 1 Å periodic box.
    // Vacuum runs write zero edges, with right or zero angles.
    TempDir dir;
    const std::string a = atom(1, 1, 1);
    auto r = open_text(dir, cryst1(1, 1, 1, 90, 90, 90) + "MODEL 1\n" + a + "ENDMDL\n" + cryst1(1, 1, 2, 90, 90, 90) +
                                "MODEL 2\n" + a + "ENDMDL\n" + cryst1(0, 0, 0, 90, 90, 90) + "MODEL 3\n" + a +
                                "ENDMDL\n" + cryst1(0, 0, 0, 0, 0, 0) + "MODEL 4\n" + a + "ENDMDL\n");
    const auto f = read_all(*r);
    ASSERT_EQ(f.size(), 4u);
    const FrameBox expect[] = {FrameBox::none(), FrameBox::orthorhombic(1, 1, 2), FrameBox::none(), FrameBox::none()};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(f[k].box[0], expect[k]) << k;
}

TEST(PdbTraj, CursorSkipAndSelectedReads) {
    TempDir dir;
    std::string content;
    for (int m = 0; m < 4; ++m) {
        content += "MODEL\n";
        for (int i = 0; i < 3; ++i) content += atom(float(m), float(i), 0);
        content += "ENDMDL\n";
    }
    auto r = open_text(dir, content);
    FrameChunkBuilder b(3, 2);
    b.include_velocities = true;  // wanted but absent: the chunk simply has none
    ASSERT_EQ(r->read_chunk(0, b), 1u);
    FrameChunk c = b.finish_take();
    EXPECT_FALSE(c.velocities.has_value());
    b.reclaim(std::move(c));

    const std::vector<std::uint32_t> bad{0, 3};
    expect_traj_error([&] { r->read_chunk_selected(2, bad, b); }, Kind::Mismatch,
                      "selection index 3 out of bounds for trajectory with 3 atoms");
    const std::vector<std::uint32_t> sel{2, 0, 2};
    ASSERT_EQ(r->read_chunk_selected(1, sel, b), 1u);  // the cursor did not move on the failure
    c = b.finish_take();
    ASSERT_EQ(c.n_atoms, 3u);
    expect_row(c.coords[0], 1, 2, 0);
    expect_row(c.coords[1], 1, 0, 0);
    expect_row(c.coords[2], 1, 2, 0);
    b.reclaim(std::move(c));

    ASSERT_EQ(r->read_chunk_selected(1, {}, b), 1u);  // an empty selection still advances
    EXPECT_EQ(r->skip_frames(10), 1u);
    EXPECT_EQ(r->skip_frames(10), 0u);
    EXPECT_EQ(r->read_chunk(5, b), 0u);
}

TEST(PdbTraj, MalformedFilesFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const std::string a = atom(1, 1, 1);
    const Case cases[] = {
        {"empty", "", "%no atoms found in PDB/PDBQT"},
        {"no atoms", "REMARK\nMODEL 1\nENDMDL\nEND\n", "%no atoms found in PDB/PDBQT"},
        {"only dropped atoms", "MODEL 1\nENDMDL\n" + a, "%no atoms found in PDB/PDBQT"},
        {"short atom line", "ATOM      1  CA  ALA A   1       1.000   2.000   3.0\n",
         "@invalid z coordinate: "},
        {"atom record only", "ATOM\n", "@invalid x coordinate: "},
        {"bad x", "ATOM      1  CA  ALA A   1       1.0x0   2.000   3.000\n", "@invalid x coordinate: 1.0x0"},
        {"fewer atoms later", "MODEL\n" + a + a + "ENDMDL\nMODEL\n" + a + "ENDMDL\n",
         "%frame 1 atom count mismatch in PDB/PDBQT"},
        // The x field ends inside a two-byte character.
        {"cut character", std::string("ATOM      1  CA  ALA A   1    ") + "    1.0\xc3\xa9  2.000   3.000\n",
         "@invalid x coordinate: "},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "@" stands for the file and the line the message names, "%" for the file.
        const std::string file = (dir / "t.pdb").string();
        const std::string message = c.message[0] == '@'   ? file + " line 1: " + (c.message + 1)
                                    : c.message[0] == '%' ? file + ": " + (c.message + 1)
                                                          : std::string(c.message);
        expect_traj_error([&] { open_text(dir, c.content); }, Kind::Parse, message);
    }
    expect_traj_error_kind([&] { open_text(dir, a + "REMARK \xff\n"); }, Kind::Io);
    expect_traj_error_kind([&] { PdbTrajReader::open(dir / "missing.pdb"); }, Kind::Io);
}

TEST(PdbTraj, SliceTrimOpt) {
    EXPECT_EQ(slice_trim_opt("abc  12.5  xyz", 3, 10), "12.5");
    EXPECT_EQ(slice_trim_opt("abc", 2, 5), "");
    EXPECT_EQ(slice_trim_opt("abc", 2, 1), "");
    EXPECT_EQ(slice_trim_opt("a\xc3\xa9z", 0, 2), "");
    EXPECT_EQ(parse_float("1e1", "x"), 10.0f);
    expect_traj_error([] { parse_float(" 1", "y"); }, Kind::Parse, "invalid y coordinate:  1");
}

TEST(PdbTraj, RealFiles) {
    const auto data = mdanalysis_data_dir();
    if (!data) GTEST_SKIP() << "MDAnalysisTests data not installed";
    auto nmr = PdbTrajReader::open(*data / "nmr_neopetrosiamide.pdb");
    EXPECT_EQ(nmr->n_frames_hint(), 24u);
    EXPECT_EQ(read_all(*nmr, 7).size(), 24u);

    auto cryst = PdbTrajReader::open(*data / "cryst_then_model.pdb");
    const auto f = read_all(*cryst);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(cryst->n_atoms(), 4u);
    expect_row(f[2].coords[0], 30.0f, 44.891f, 14.267f);
    EXPECT_EQ(f[1].box[0], FrameBox::orthorhombic(70.0f, 80.017f, 80.017f));

    auto qt = PdbTrajReader::open(*data / "pdbqt_inputpdbqt.pdbqt");
    EXPECT_EQ(qt->n_atoms(), 1805u);
}

}  // namespace pdb_traj_test
