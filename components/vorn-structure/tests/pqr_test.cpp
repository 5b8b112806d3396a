/*
 * Checks read_pqr and write_pqr on small PQR files, where atom lines are split at white space and
 * residue numbers, chains and insertion codes may be glued together. Input text goes through a
 * scratch file into MoleculeData, and output goes from a PackOutput through write_pqr to text that
 * is compared as a whole or read again. The round trips tie the two together: a wider or narrower
 * field in the writer must still leave words that the reader can split.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/pqr.hpp"

namespace pqr_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

class PqrTest : public structure_test::ScratchDir {};

}  // namespace

TEST_F(PqrTest, ReadsBothLayoutsTerAndCell) {
    // Mixes the two layouts, ten words without a chain and eleven with one. The indented ATOM line
    // is not taken as a record, so three atoms remain.
    const auto p = write("a.pqr",
                         "REMARK x\n"
                         "TER\n"
                         "CRYST1   30.000   40.000   50.000  90.00  90.00  90.00 P 1           1\n"
                         "ATOM      1  N   ALA     1      11.104   6.134  -6.504 -0.3000 1.8500\n"
                         "ATOM 2 CA ALA B 1 11.639 6.071 -5.147 0.1 1.9\n"
                         "TER\nTER\n"
                         "HETATM 3 O1 HOH AB -7 1 2 3 0 1.5\n"
                         "  ATOM 4 C X 1 1 1 1 1 1\n"
                         "END\n");
    const MoleculeData m = read_pqr(p);
    ASSERT_EQ(m.atoms.size(), 3u);
    const AtomRecord& n = m.atoms[0];
    // A line without a chain gives chain 'A'.
    EXPECT_EQ(n.chain, U'A');
    EXPECT_EQ(n.resid, 1);
    EXPECT_FLOAT_EQ(n.charge, -0.3f);
    ASSERT_TRUE(n.details);
    // The radius is kept in details, which is why details is set here although the occupancy in it
    // stays empty.
    EXPECT_FLOAT_EQ(*n.details->radius, 1.85f);
    EXPECT_FALSE(n.details->occupancy);
    EXPECT_EQ(n.element, "N");
    EXPECT_EQ(m.atoms[1].chain, U'B');
    // The chain word AB is cut to its first letter.
    EXPECT_EQ(m.atoms[2].chain, U'A');
    EXPECT_EQ(m.atoms[2].resid, -7);
    EXPECT_EQ(m.atoms[2].record_kind, RecordKind::Hetatm);
    EXPECT_EQ(m.atoms[2].element, "O");
    // An entry is the 0-based index of the atom before the TER. The TER ahead of the first atom
    // has none to follow and adds nothing, and the doubled one counts once, so only index 1 is
    // left.
    EXPECT_EQ(m.ter_after, (std::vector<std::uint64_t>{1}));
    ASSERT_TRUE(m.box);
    const Mat3& b = *m.box;
    EXPECT_EQ(b[0][0], 30.0f);
    // Right angles give a rectangular cell, as every structure reader gives it (the single-precision
    // cosine of 90 degrees would leave -2e-6 off the diagonal).
    EXPECT_EQ(b[1][0], 0.0f);
    EXPECT_EQ(b[2][0], 0.0f);
    EXPECT_EQ(b[2][1], 0.0f);
    EXPECT_EQ(b[2][2], 50.0f);

    const auto flat = write("g0.pqr", "CRYST1   30.000   40.000   50.000  90.00  90.00   0.00 P 1\n"
                                      "ATOM 1 N ALA 1 0 0 0 0 0\n");
    // A gamma of 0 spans no volume: no cell, on every route (MDAnalysis's cell vectors are zero).
    EXPECT_FALSE(read_pqr(flat).box);

    // pdb2pqr copies the CRYST1 line of an NMR entry: its 1 Å placeholder cell is no box.
    const auto nmr = write("nmr.pqr", "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1\n"
                                      "ATOM 1 N ALA 1 0 0 0 0 0\n");
    EXPECT_FALSE(read_pqr(nmr).box);
}

TEST_F(PqrTest, Errors) {
    // Nine words are too few and twelve too many. The two ATOM1 rows show the order of the checks:
    // with serial 1 the record type is blamed, with serial 1e5 the serial is, so the serial is
    // read first. A residue number may end in one letter, but 52AB has two and 5A2 has a digit
    // after its letter.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"ATOM 1 N ALA 1 0 0 0 0\n", "invalid pqr atom line: ATOM 1 N ALA 1 0 0 0 0"},
        {"ATOM 1 N ALA A 1 0 0 0 0 0 7\n", "unsupported pqr atom layout: ATOM 1 N ALA A 1 0 0 0 0 0 7"},
        {"ATOM1 1 N ALA 1 0 0 0 0 0\n", "unsupported pqr record type: ATOM1"},
        {"ATOM1 1e5 N ALA 1 0 0 0 0 0\n", "invalid pqr serial '1e5'"},
        {"ATOM 1 N ALA 5A2 0 0 0 0 0\n", "invalid pqr residue id '5A2'"},
        {"ATOM 1 N ALA 52AB 0 0 0 0 0\n", "invalid pqr residue id '52AB'"},
        {"ATOM 1 N ALA A A000 0 0 0 0 0\n", "invalid pqr residue id 'A000'"},
        {"ATOM 1 N ALA 1 0 y 0 0 0\n", "invalid pqr y 'y'"},
        {"ATOM 1 N ALA 1 0 0 0 q 0\n", "invalid pqr charge 'q'"},
        {"ATOM 1 N ALA 1 0 0 0 0 r\n", "invalid pqr radius 'r'"},
        {"CRYST1   30.000   4x.000\n", "invalid CRYST1 b field '4x.000'"},
        {"REMARK only\n", ": no atoms found in pqr"},
        {"", ": no atoms found in pqr"},
    };
    for (const auto& c : cases) {
        const auto p = write("case.pqr", c.text);
        const StructureError e = expect_error([&] { read_pqr(p); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.text;
        // Each message names the file, and the line where there is one.
        const std::string where = c.message[0] == ':' ? p.string() : p.string() + " line 1: ";
        EXPECT_EQ(e.message(), where + c.message) << c.text;
    }
    // A CRYST1 record cut before its angles gives no cell, as MDAnalysis reads it.
    EXPECT_FALSE(read_pqr(write("cut.pqr", "CRYST1   30.000   40.000   50.000  90.00  90.00\nATOM 1 N ALA 1 0 0 0 0 0\n")).box);
    // The byte 0xc3 opens a two-byte UTF-8 character and a blank cannot finish it, so the file
    // fails as Io and not as a bad atom line.
    EXPECT_EQ(expect_error([&] { read_pqr(write("bad.pqr", "ATOM 1 N\xc3 ALA 1 0 0 0 0 0\n")); }).kind(),
              StructureError::Kind::Io);
}

TEST_F(PqrTest, InsertionCodesGluedToTheResidueNumber) {
    // PDB2PQR's layout, with and without a chain; the code is read and written back.
    const auto p = write("icode.pqr",
                         "ATOM    334  O    LYS    36      18.145   -6.810    1.902 -0.5700 1.7000\n"
                         "ATOM    335  N    SER    36A     18.394   -8.624    0.311 -0.4700 1.8500\n"
                         "ATOM    336  N    GLY B -12b     18.394   -8.624    0.311 -0.4700 1.8500\n");
    const MoleculeData m = read_pqr(p);
    ASSERT_EQ(m.atoms.size(), 3u);
    EXPECT_EQ(m.atoms[0].resid, 36);
    // details is set for the sake of the radius; only the insertion code in it is empty.
    EXPECT_FALSE(m.atoms[0].details->insertion_code);
    EXPECT_EQ(m.atoms[1].resid, 36);
    EXPECT_EQ(m.atoms[1].details->insertion_code, U'A');
    EXPECT_EQ(m.atoms[2].resid, -12);
    EXPECT_EQ(m.atoms[2].chain, U'B');
    // The letter keeps its case, and the minus sign in front of the number does not get in its
    // way.
    EXPECT_EQ(m.atoms[2].details->insertion_code, U'b');
    PackOutput rec;
    rec.atoms = m.atoms;
    // The arguments after the path are whether to write the cell, the scale and the margin.
    write_pqr(rec, path("icode_out.pqr"), false, 1.0f, 0.0f);
    const MoleculeData back = read_pqr(path("icode_out.pqr"));
    ASSERT_EQ(back.atoms.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.atoms[i].resid, m.atoms[i].resid) << i;
        // Compares the optional codes themselves, so the first atom must come back without one.
        EXPECT_EQ(back.atoms[i].details->insertion_code, m.atoms[i].details->insertion_code) << i;
    }
}

TEST_F(PqrTest, WritesLinesTerAndCell) {
    PackOutput rec;
    AtomRecord a;
    // Five characters for a field of four: the written name is cut to HG21.
    a.name = "HG21X";
    a.resname = "ALA";
    a.resid = 12345;
    // A blank chain is written as A. A blank in that column would leave the line one word short of
    // the layout with a chain.
    a.chain = U' ';
    a.charge = -0.3f;
    a.position = {1, 2, 3};
    a.details.emplace().radius = 1.85f;
    rec.atoms.push_back(a);
    // The second atom tests the other branches: a number of six characters, which pushes the rest
    // of the line to the right, and no details, which writes the radius as 0.0000.
    a.resid = -12345;
    a.details.reset();
    a.record_kind = RecordKind::Hetatm;
    rec.atoms.push_back(a);
    // Puts a TER after the first atom. It is written with serial 2, and the next atom has serial 2
    // as well, so a TER does not use up a number.
    rec.ter_after = {0};
    rec.box = Mat3{{{10, 0, 0}, {5, 8.660254f, 0}, {0, 0, 7}}};
    // The margin of 3 has no effect here, because the edges come from the matrix: 10, sqrt(25 +
    // 75) = 10 and 7.
    write_pqr(rec, path("o.pqr"), true, 1.0f, 3.0f);
    EXPECT_EQ(slurp(path("o.pqr")),
              "CRYST1   10.000   10.000    7.000  90.00  90.00  60.00 P 1           1\n"
              "ATOM      1 HG21  ALA A 12345    1.000    2.000    3.000  -0.3000  1.8500\n"
              "TER       2       ALA A 12345\n"
              "HETATM    2 HG21  ALA A -12345    1.000    2.000    3.000  -0.3000  0.0000\n"
              "END\n");
    // Read by white space, the residue numbers past their columns come back whole.
    const MoleculeData back = read_pqr(path("o.pqr"));
    ASSERT_EQ(back.atoms.size(), 2u);
    EXPECT_EQ(back.atoms[0].resid, 12345);
    EXPECT_EQ(back.atoms[1].resid, -12345);

    // A scale given for the coordinates holds for the cell's edges too.
    write_pqr(rec, path("half.pqr"), true, 0.5f, 0.0f);
    // The CRYST1 line is 70 characters and its line end makes 71, so the comparison covers exactly
    // that line.
    EXPECT_EQ(slurp(path("half.pqr")).substr(0, 71), "CRYST1    5.000    5.000    3.500  90.00  90.00  60.00 P 1           1\n");
    EXPECT_NE(slurp(path("half.pqr")).find("    0.500    1.000    1.500"), std::string::npos) << slurp(path("half.pqr"));

    // With false no CRYST1 line is written even though the box is still set, so the file begins
    // with its first atom.
    write_pqr(rec, path("n.pqr"), false, 1.0f, 3.0f);
    EXPECT_EQ(slurp(path("n.pqr")).rfind("ATOM", 0), 0u);
    PackOutput empty;
    write_pqr(empty, path("e.pqr"), false, 1.0f, 0.0f);
    EXPECT_EQ(slurp(path("e.pqr")), "END\n");

    // Round trip through the reader.
    rec.box.reset();
    rec.ter_after.clear();
    // Keeps the first atom, the one that has a radius. The name and the number are then set to
    // values that fit their columns, so they can come back unchanged.
    rec.atoms.resize(1);
    rec.atoms[0].name = "N";
    rec.atoms[0].resid = 7;
    write_pqr(rec, path("rt.pqr"), false, 1.0f, 0.0f);
    const MoleculeData m = read_pqr(path("rt.pqr"));
    ASSERT_EQ(m.atoms.size(), 1u);
    EXPECT_EQ(m.atoms[0].name, "N");
    EXPECT_EQ(m.atoms[0].resname, "ALA");
    EXPECT_EQ(m.atoms[0].chain, U'A');
    EXPECT_EQ(m.atoms[0].resid, 7);
    EXPECT_FLOAT_EQ(*m.atoms[0].details->radius, 1.85f);
    EXPECT_FLOAT_EQ(m.atoms[0].charge, -0.3f);
}


TEST_F(PqrTest, WrittenFieldsStayApartAndKeepTheirDigits) {
    // Four-character names and residue names, residue numbers of four digits, and charges that
    // need more than two decimals all read back as written.
    PackOutput rec;
    // The values need up to four decimals, as 1.7683 does. Two decimals would turn -0.834 into
    // -0.83.
    const struct {
        const char* name;
        const char* resname;
        std::int32_t resid;
        float charge;
        float radius;
    } atoms[] = {{"HH11", "ARGN", 1000, 0.41569999f, 1.1f}, {"OW", "SOL", 9999, -0.834f, 1.7683f},
                 {"NA", "NA", 12, 1.0f, 1.868f}};
    // Summed here and below in the same order, so that the two float totals can be compared for
    // equality.
    float total = 0.0f;
    for (const auto& a : atoms) {
        AtomRecord r;
        r.name = a.name;
        r.resname = a.resname;
        r.resid = a.resid;
        r.chain = U'B';
        r.charge = a.charge;
        r.details.emplace().radius = a.radius;
        rec.atoms.push_back(r);
        total += a.charge;
    }
    // A HETATM record with a five-digit serial.
    rec.atoms.insert(rec.atoms.begin(), 12344, AtomRecord{});
    for (std::size_t i = 0; i < 12344; ++i) {
        rec.atoms[i].name.assign(1, 'O');
        rec.atoms[i].resname = "HOH";
        rec.atoms[i].record_kind = RecordKind::Hetatm;
    }
    write_pqr(rec, path("w.pqr"), false, 1.0f, 0.0f);
    MoleculeData m = read_pqr(path("w.pqr"));
    ASSERT_EQ(m.atoms.size(), 12347u);
    EXPECT_EQ(m.atoms[12343].record_kind, RecordKind::Hetatm);
    // Drops the filler so that the indices match the table again.
    m.atoms.erase(m.atoms.begin(), m.atoms.begin() + 12344);
    float read_total = 0.0f;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m.atoms[i].name, atoms[i].name);
        EXPECT_EQ(m.atoms[i].resname, atoms[i].resname);
        EXPECT_EQ(m.atoms[i].chain, U'B');
        EXPECT_EQ(m.atoms[i].resid, atoms[i].resid);
        EXPECT_EQ(m.atoms[i].charge, atoms[i].charge);  // exactly
        EXPECT_EQ(*m.atoms[i].details->radius, atoms[i].radius);
        read_total += m.atoms[i].charge;
    }
    EXPECT_EQ(read_total, total);
    EXPECT_EQ(m.atoms[0].element, "H");
    // An atom NA in residue NA is sodium and gets its symbol in mixed case, while HH11 gives plain
    // H.
    EXPECT_EQ(m.atoms[2].element, "Na");
}

TEST_F(PqrTest, ReadsGromacsLayoutWithTheChainAfterTheResidueName) {
    // As `gmx editconf -mead` writes them: the chain glued to the residue name, and residue
    // numbers of four digits glued to the chain.
    const MoleculeData m = read_pqr(write("g.pqr",
        "REMARK    The B-factors in this file hold atomic radii\n"
        "CRYST1   34.668   34.668   34.668  90.00  90.00  90.00 P 1           1\n"
        "MODEL        1\n"
        "ATOM      1 N    ALAB   1    7.720   16.450   16.660   0.14   1.62\n"
        "ATOM    138 OW   SOLB  14   17.360    8.390    2.570  -0.83   1.58\n"
        "ATOM   5446 NA    NAB1341    3.940    7.440   22.740   1.00   1.66\n"
        "HETATM 5450 CL    CLB1345    1.326    1.903    0.212  -1.00   2.00\n"
        "ATOM      2 H1   ALA    1    8.360   17.190   16.440   0.20   0.53\n"
        "TER\nENDMDL\n"));
    ASSERT_EQ(m.atoms.size(), 5u);
    // ALAB 1 makes ten words, as many as a line without a chain, yet it has to read as ALA, chain
    // B. NAB1341 makes nine and splits into NA, B and 1341. The last line has no chain letter and
    // falls back to 'A'.
    const struct {
        const char* name;
        const char* resname;
        char32_t chain;
        std::int32_t resid;
        const char* element;
        float charge;
    } want[] = {{"N", "ALA", U'B', 1, "N", 0.14f},      {"OW", "SOL", U'B', 14, "O", -0.83f},
                {"NA", "NA", U'B', 1341, "Na", 1.0f},   {"CL", "CL", U'B', 1345, "Cl", -1.0f},
                {"H1", "ALA", U'A', 1, "H", 0.2f}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.atoms[i].name, want[i].name);
        EXPECT_EQ(m.atoms[i].resname, want[i].resname);
        EXPECT_EQ(m.atoms[i].chain, want[i].chain);
        EXPECT_EQ(m.atoms[i].resid, want[i].resid);
        EXPECT_EQ(m.atoms[i].element, want[i].element);
        EXPECT_FLOAT_EQ(m.atoms[i].charge, want[i].charge);
    }
    EXPECT_EQ(m.atoms[3].record_kind, RecordKind::Hetatm);
    // On the nine-word line the coordinates start one word earlier; x and the radius show that
    // nothing slipped.
    EXPECT_FLOAT_EQ(m.atoms[2].position[0], 3.94f);
    EXPECT_FLOAT_EQ(*m.atoms[2].details->radius, 1.66f);
    // A bad number in the GROMACS layout is still named.
    const auto bad = write("b.pqr", "ATOM   5446 NA    NAB1341    3.940    x.440   22.740   1.00   1.66\n");
    const StructureError e = expect_error([&] { read_pqr(bad); });
    EXPECT_EQ(e.message(), bad.string() + " line 1: invalid pqr y 'x.440'");
}

}  // namespace pqr_test
