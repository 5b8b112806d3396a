#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/pdb.hpp"
#include "vorn_structure/projection.hpp"

namespace pdb_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

AtomRecord atom(std::string name, std::string resname, std::int32_t resid, Vec3 position, std::string element = "") {
    AtomRecord a;
    a.name = std::move(name);
    a.resname = std::move(resname);
    a.resid = resid;
    a.position = position;
    a.element = std::move(element);
    return a;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class PdbTest : public structure_test::ScratchDir {};

}  // namespace

TEST_F(PdbTest, WritesOneAtomLineInFixedColumns) {
    PackOutput rec;
    AtomRecord a = atom("CA", "ALA", 1, {1, 2, 3}, "C");
    a.chain = U' ';
    rec.atoms.push_back(a);
    write_pdb(rec, path("one.pdb"), false, false, 1.0f, 0.0f, false, false);
    // A blank chain stays blank; CA of carbon starts in column 14.
    const std::string expected = std::string("ATOM  ") + "    1" + " " + " CA " + " " + "ALA" + " " + " " + "   1" +
                                 " " + "   " + "   1.000" + "   2.000" + "   3.000" + "  1.00" + "  0.00" + "      " +
                                 "    " + " C" + "  ";
    ASSERT_EQ(expected.size(), 80u);
    EXPECT_EQ(slurp(path("one.pdb")), expected + "\nEND\n");
}

TEST_F(PdbTest, AtomNamesKeepTheirColumns) {
    // Element symbol in columns 13-14: one-letter elements start the name in column 14; names of
    // four characters, names that begin with a digit and two-letter elements start in column 13.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"OW", "O", " OW "},   {" OW ", "O", " OW "}, {"HW1", "H", " HW1"}, {"HH31", "H", "HH31"},
        {"1HB", "H", "1HB "},  {"CL", "Cl", "CL  "},  {"FE", "FE", "FE  "}, {"CA", "C", " CA "},
        {"OW", "Ow", " OW "},  {"N", "", " N  "},     {"CLA", "Cl", "CLA "}, {"C1", "c", " C1 "},
    };
    PackOutput rec;
    for (const auto& [name, element, _] : cases) rec.atoms.push_back(atom(name, "SOL", 1, {0, 0, 0}, element));
    write_pdb(rec, path("names.pdb"), false, false, 1.0f, 0.0f, false, false);
    const auto lines = lines_of(slurp(path("names.pdb")));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i].substr(12, 4), std::get<2>(cases[i])) << i;
}

TEST_F(PdbTest, ResidueNamesOfFourCharactersFillColumn21) {
    // Up to three characters right-aligned in columns 18-20; four fill 18-21 (CHARMM, GROMACS).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ALA", "ALA "}, {"NA", " NA "}, {"POPC", "POPC"}, {" TIP3", "TIP3"}, {"CHOL ", "CHOL"}, {"", "    "}};
    PackOutput rec;
    for (const auto& [name, _] : cases) rec.atoms.push_back(atom("C1", name, 7, {0, 0, 0}, "C"));
    rec.ter_after = {2};
    write_pdb(rec, path("resnames.pdb"), false, false, 1.0f, 0.0f, false, true);
    const auto lines = lines_of(slurp(path("resnames.pdb")));
    ASSERT_EQ(lines.size(), cases.size() + 2);
    // Beside a four-letter name the chain column stays blank (as CHARMM writes it) and the chain
    // goes to the segment columns, so that no reader takes "POPCA" for residue POP of chain CA.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t row = i < 3 ? i : i + 1;
        const bool four = cases[i].second.back() != ' ';
        EXPECT_EQ(lines[row].substr(17, 5), cases[i].second + (four ? " " : "A")) << i;
        EXPECT_EQ(lines[row].substr(22, 4), "   7") << i;
        EXPECT_EQ(lines[row].substr(72, 4), four ? "A   " : "    ") << i;
    }
    EXPECT_EQ(lines[3], "TER       4      POPC    7");
    const MoleculeData m = read_pdb_with_options(path("resnames.pdb"), {});
    EXPECT_EQ(m.atoms[2].resname, "POPC");
    EXPECT_EQ(m.atoms[2].chain, U' ');
    EXPECT_EQ(m.atoms[2].segid, "A");
    EXPECT_EQ(m.atoms[4].resname, "CHOL");
    // An atom's own segment is kept.
    rec.atoms[2].segid = "MEMB";
    write_pdb(rec, path("segid.pdb"), false, false, 1.0f, 0.0f, false, true);
    EXPECT_EQ(lines_of(slurp(path("segid.pdb")))[2].substr(72, 4), "MEMB");
}

TEST_F(PdbTest, WritesDetailsElementsAndHexadecimalIndices) {
    PackOutput rec;
    for (int i = 0; i < 10; ++i) rec.atoms.push_back(atom("C1", "LIG", 255, {0, 0, 0}, "c"));
    rec.atoms[0].element = "CL";
    rec.atoms[1].resid = -5;
    rec.atoms[2].element = "";
    rec.atoms[3].details = AtomDetails{"1+", 0.5f, 12.345f, std::nullopt, U'B', U'#'};
    rec.atoms[4].details = AtomDetails{"-", std::nullopt, std::nullopt, std::nullopt, U' ', U'C'};
    rec.atoms[5].record_kind = RecordKind::Hetatm;
    rec.atoms[5].segid = "SEGMENT";
    write_pdb(rec, path("hex.pdb"), false, false, 1.0f, 0.0f, true, false);
    const auto lines = lines_of(slurp(path("hex.pdb")));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0].substr(76, 2), "Cl");
    EXPECT_EQ(lines[1].substr(22, 4), "  -5");
    EXPECT_EQ(lines[2].substr(76, 2), "  ");
    EXPECT_EQ(lines[3].substr(76, 4), " C1+");
    EXPECT_EQ(lines[3].substr(16, 1), "B");
    EXPECT_EQ(lines[3].substr(26, 1), " ");  // '#' is not a letter or digit
    EXPECT_EQ(lines[3].substr(54, 12), "  0.50 12.35");  // 12.345f lies below 12.345
    EXPECT_EQ(lines[4].substr(78, 2), " -");
    EXPECT_EQ(lines[4].substr(26, 1), "C");
    EXPECT_EQ(lines[5].substr(0, 6), "HETATM");
    EXPECT_EQ(lines[5].substr(72, 4), "SEGM");
    // Numbers within the decimal width stay decimal; hexadecimal begins past them.
    EXPECT_EQ(lines[9].substr(6, 5), "   10");
    EXPECT_EQ(lines[9].substr(22, 4), " 255");
    EXPECT_EQ(lines[10], "END");
}

TEST_F(PdbTest, TerLinesAndConect) {
    PackOutput rec;
    for (int i = 0; i < 5; ++i) rec.atoms.push_back(atom("N", "ALA", 1, {0, 0, 0}));
    rec.ter_after = {2};
    rec.bonds = {{0, 1}, {0, 2}};
    // Bonds are written whether or not CONECT records are asked for.
    write_pdb(rec, path("ter.pdb"), false, false, 1.0f, 0.0f, false, false);
    const auto lines = lines_of(slurp(path("ter.pdb")));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[3], "TER       4      ALA A   1");
    EXPECT_EQ(lines[4].substr(6, 5), "    4");
    EXPECT_EQ(lines[5].substr(6, 5), "    5");
    EXPECT_EQ(lines[6], "CONECT    1    2    3");
    EXPECT_EQ(lines[7], "CONECT    2    1");
    EXPECT_EQ(lines[8], "CONECT    3    1");

    rec.ter_after.clear();
    rec.bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {4, 0}};
    write_pdb(rec, path("conect.pdb"), false, true, 1.0f, 0.0f, false, false);
    const auto more = lines_of(slurp(path("conect.pdb")));
    EXPECT_EQ(more[5], "CONECT    1    2    3    4    5");
    EXPECT_EQ(more[6], "CONECT    1    5");  // the repeated bond repeats the partner

    std::string out;
    const std::uint64_t partners[] = {11, 100000};
    write_conect_line(out, 99999, partners, true);
    EXPECT_EQ(out, "CONECT99999   11186A0\n");
}

TEST_F(PdbTest, Cryst1FromBoxOrLengths) {
    PackOutput rec;
    rec.atoms.push_back(atom("O", "HOH", 1, {0, 0, 0}));
    // No cell: no CRYST1 unless asked for.
    write_pdb(rec, path("c0.pdb"), false, false, 1.0f, 0.0f, false, false);
    EXPECT_EQ(lines_of(slurp(path("c0.pdb")))[0].substr(0, 4), "ATOM");
    // A record with a cell writes it without being asked: box lengths, or a triclinic matrix.
    rec.box_lengths = {10, 20, 30};
    write_pdb(rec, path("c3.pdb"), false, false, 1.0f, 0.0f, false, false);
    EXPECT_EQ(lines_of(slurp(path("c3.pdb")))[0], "CRYST1   10.000   20.000   30.000  90.00  90.00  90.00 P 1           1");
    rec.box = Mat3{{{10, 0, 0}, {5, 8.660254f, 0}, {0, 0, 7}}};
    write_pdb(rec, path("c4.pdb"), false, false, 1.0f, 0.0f, false, false);
    EXPECT_EQ(lines_of(slurp(path("c4.pdb")))[0], "CRYST1   10.000   10.000    7.000  90.00  90.00  60.00 P 1           1");
    rec.box.reset();
    rec.box_lengths = {10, 20, 30};
    write_pdb(rec, path("c1.pdb"), true, false, 1.0f, 2.0f, false, false);
    EXPECT_EQ(lines_of(slurp(path("c1.pdb")))[0], "CRYST1   12.000   22.000   32.000  90.00  90.00  90.00 P 1           1");
    rec.box = Mat3{{{10, 0, 0}, {5, 8.660254f, 0}, {0, 0, 7}}};
    write_pdb(rec, path("c2.pdb"), true, false, 0.5f, 2.0f, false, false);
    EXPECT_EQ(lines_of(slurp(path("c2.pdb")))[0], "CRYST1    5.000    5.000    3.500  90.00  90.00  60.00 P 1           1");
}

TEST_F(PdbTest, RefusesWhatDoesNotFitBeforeCreatingTheFile) {
    struct Case {
        const char* label;
        bool strict, hex;
        std::function<void(PackOutput&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"strict hex", true, true, [](PackOutput&) {},
         "pdb-strict does not support hexadecimal atom or residue indices; use mmcif for larger systems"},
        {"resid", false, false, [](PackOutput& r) { r.atoms[0].resid = 10000; },
         "pdb residue id '10000' exceeds fixed-column width; use mmcif"},
        {"negative resid", false, false, [](PackOutput& r) { r.atoms[0].resid = -1000; },
         "pdb residue id '-1000' exceeds fixed-column width; use mmcif"},
        {"resname", true, false, [](PackOutput& r) { r.atoms[0].resname = " POPC2 "; },
         "pdb-strict residue name 'POPC2' exceeds 4 characters; preserve residue templates or use mmcif"},
        {"name", true, false, [](PackOutput& r) { r.atoms[0].name = "HG21X"; },
         "pdb-strict atom name 'HG21X' exceeds 4 characters; use mmcif"},
        {"element", true, false, [](PackOutput& r) { r.atoms[0].element = "Xyz"; },
         "pdb-strict element 'Xyz' exceeds 2 characters; use mmcif"},
        {"segid", true, false, [](PackOutput& r) { r.atoms[0].segid = "SEG01"; },
         "pdb-strict segid 'SEG01' exceeds 4 characters; use mmcif"},
        {"charge", true, false, [](PackOutput& r) { r.atoms[0].details.emplace().formal_charge = "10+"; },
         "pdb-strict formal charge exceeds 2 characters; use mmcif"},
        {"y", true, false, [](PackOutput& r) { r.atoms[0].position[1] = 10000.5f; },
         "pdb-strict y coordinate '10000.5' exceeds fixed-column width; use mmcif"},
        {"x", true, false, [](PackOutput& r) { r.atoms[0].position[0] = -1000.0f; },
         "pdb-strict x coordinate '-1000' exceeds fixed-column width; use mmcif"},
        // The lenient writer refuses coordinates that its columns cannot hold, too.
        {"lenient x", false, false, [](PackOutput& r) { r.atoms[0].position[0] = -1000.0f; },
         "pdb x coordinate '-1000' exceeds fixed-column width; use mmcif"},
        {"lenient z", false, true, [](PackOutput& r) { r.atoms[0].position[2] = 12345.6f; },
         "pdb z coordinate '12345.6' exceeds fixed-column width; use mmcif"},
    };
    for (const Case& c : cases) {
        PackOutput rec;
        rec.atoms.push_back(atom("CA", "ALA", 1, {0, 0, 0}, "C"));
        c.edit(rec);
        const auto p = path("refused.pdb");
        const StructureError e = expect_error([&] { write_pdb(rec, p, true, true, 1.0f, 0.0f, c.hex, c.strict); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Invalid) << c.label;
        EXPECT_EQ(e.message(), c.message) << c.label;
        EXPECT_FALSE(std::filesystem::exists(p)) << c.label;
    }

    // A cell edge whose vector holds an entry past the columns is refused by that entry, before
    // the edge's length is taken: for each of the three edges.
    for (int k = 0; k < 3; ++k) {
        PackOutput boxed;
        boxed.atoms.push_back(atom("CA", "ALA", 1, {0, 0, 0}, "C"));
        Mat3 box{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};
        box[k] = {2e6f, 2e6f, 0.0f};
        boxed.box = box;
        const auto p = path("big_cell.pdb");
        const StructureError e = expect_error([&] { write_pdb(boxed, p, true, true, 1.0f, 0.0f, false, false); });
        EXPECT_EQ(e.message(), p.string() + ": pdb CRYST1 " + std::string(1, "abc"[k]) + " '2000000' exceeds fixed-column width") << k;
        // Scaled, the entries are judged as they are written: 20000 fits.
        EXPECT_NO_THROW(write_pdb(boxed, p, true, true, 0.01f, 0.0f, false, false)) << k;
    }
    // Entries that fit their columns with a length that does not: the length is refused.
    PackOutput long_edge;
    long_edge.atoms.push_back(atom("CA", "ALA", 1, {0, 0, 0}, "C"));
    long_edge.box = Mat3{{{90000, 90000, 0}, {0, 10, 0}, {0, 0, 10}}};
    const StructureError edge = expect_error([&] { write_pdb(long_edge, path("long_edge.pdb"), true, true, 1.0f, 0.0f, false, false); });
    EXPECT_EQ(edge.message(), path("long_edge.pdb").string() + ": pdb CRYST1 a '127279.22' exceeds fixed-column width");
    // A length that is no number is told so.
    long_edge.box = Mat3{{{1e30f, 1e30f, 0}, {0, 10, 0}, {0, 0, 10}}};
    const StructureError infinite = expect_error([&] { write_pdb(long_edge, path("long_edge.pdb"), true, true, 1e-30f, 0.0f, false, false); });
    EXPECT_NE(infinite.message().find("is not a finite number"), std::string::npos) << infinite.message();

    // Lenient mode cuts long names; a NaN coordinate passes the strict check.
    PackOutput rec;
    rec.atoms.push_back(atom("HG21X", "POPC2", 9999, {std::nanf(""), 0, 0}, "C"));
    write_pdb(rec, path("lenient.pdb"), false, false, 1.0f, 0.0f, false, false);
    const auto line = lines_of(slurp(path("lenient.pdb")))[0];
    EXPECT_EQ(line.substr(12, 4), "HG21");
    EXPECT_EQ(line.substr(17, 5), "POPC ");
    rec.atoms[0].name = "HG2";
    rec.atoms[0].resname = "HOH";
    EXPECT_NO_THROW(write_pdb(rec, path("strict.pdb"), false, false, 1.0f, 0.0f, false, true));

    // The check is on the value written, after scaling.
    rec.atoms[0].position = {500.0f, -99.0f, 0.0f};
    for (bool strict : {false, true}) {
        const StructureError scaled =
            expect_error([&] { write_pdb(rec, path("scaled.pdb"), false, false, 100.0f, 0.0f, false, strict); });
        EXPECT_EQ(scaled.message(), std::string(strict ? "pdb-strict" : "pdb") +
                                        " x coordinate '50000' exceeds fixed-column width; use mmcif");
    }
    EXPECT_NO_THROW(write_pdb(rec, path("scaled.pdb"), false, false, 10.0f, 0.0f, false, false));
    EXPECT_EQ(lines_of(slurp(path("scaled.pdb")))[0].substr(30, 16), "5000.000-990.000");

    PackOutput many;
    many.atoms.resize(100'000);
    const StructureError e = expect_error([&] { write_pdb(many, path("big.pdb"), false, false, 1, 0, false, false); });
    EXPECT_EQ(e.message(), "pdb atom count exceeds fixed-column width; use mmcif");
    EXPECT_FALSE(std::filesystem::exists(path("big.pdb")));
}

TEST_F(PdbTest, ReadsAtomsDetailsModelsAndConect) {
    const std::string text =
        "CRYST1   10.000   10.000   10.000  90.00  90.00  90.00 P 1           1\n"
        "CONECT    1    2\n"
        "MODEL        1\n"
        "ATOM      1  N   ALA A   1      11.104   6.134  -6.504  0.50 12.00      PROA N1+\n"
        "ATOM      2  CA AALA A   1B     11.639   6.071  -5.147  1.00  0.00           C\n"
        "ATOM      3  CA BALA A   1B     11.639   6.071  -5.147  1.00  0.00           C\n"
        "TER       4      ALA A   1\n"
        "HETATM    5  O       B   2       1.000   2.000   3.000\n"
        "ENDMDL\n"
        "MODEL        2\n"
        "ATOM      1  N   ALA     1       0.000   0.000   0.000  1.00  0.00\n"
        "ENDMDL\n"
        "CONECT    5    1\n"
        "END\n";
    const auto p = write("models.pdb", text);
    PdbReadOptions all{.read_conect = true, .record_ter = true};
    const MoleculeData m = read_pdb_with_options(p, all);
    ASSERT_EQ(m.atoms.size(), 4u);
    const AtomRecord& n = m.atoms[0];
    EXPECT_EQ(n.name, "N");
    EXPECT_EQ(n.element, "N");
    EXPECT_EQ(n.segid, "PROA");
    EXPECT_EQ(n.chain, U'A');
    EXPECT_EQ(n.mol_id, 1);
    EXPECT_EQ(n.charge, 0.0f);
    ASSERT_TRUE(n.details);
    EXPECT_EQ(n.details->formal_charge, "1+");
    EXPECT_EQ(n.details->occupancy, 0.5f);
    EXPECT_EQ(n.details->b_factor, 12.0f);
    EXPECT_EQ(n.details->alt_loc, U' ');
    EXPECT_EQ(n.details->insertion_code, U' ');
    EXPECT_FALSE(n.details->radius);
    EXPECT_EQ(m.atoms[1].details->alt_loc, U'A');
    EXPECT_EQ(m.atoms[1].details->insertion_code, U'B');
    EXPECT_EQ(m.atoms[2].record_kind, RecordKind::Hetatm);
    EXPECT_EQ(m.atoms[2].resname, "MOL");
    EXPECT_EQ(m.atoms[2].chain, U'B');
    EXPECT_EQ(m.atoms[2].position, (Vec3{1, 2, 3}));
    EXPECT_EQ(m.atoms[3].chain, U' ');  // a blank chain stays blank
    ASSERT_TRUE(m.box);  // the CRYST1 record
    EXPECT_EQ(*m.box, (Mat3{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}));
    EXPECT_EQ(m.ter_after, (std::vector<std::uint64_t>{1}));
    // CONECT records count wherever they stand, after the last ENDMDL too. Serials refer to the
    // last atom read with them.
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{1, 3}, {2, 3}}));

    const MoleculeData first = read_pdb_with_options(p, {.first_model_only = true});
    EXPECT_EQ(first.atoms.size(), 3u);
    EXPECT_TRUE(first.bonds.empty());
    EXPECT_TRUE(first.ter_after.empty());
    // First model only, with CONECT records: those after the model still give its bonds.
    const MoleculeData first_bonded = read_pdb_with_options(p, {.read_conect = true, .first_model_only = true});
    EXPECT_EQ(first_bonded.atoms.size(), 3u);
    EXPECT_EQ(first_bonded.bonds, (std::vector<BondPair>{{0, 1}, {0, 2}}));
}

TEST_F(PdbTest, GromacsConectAfterEndmdlGivesBonds) {
    // `gmx editconf -conect` writes one model and its CONECT records after ENDMDL.
    const auto p = write("gmx.pdb",
                         "TITLE     Protein in water\n"
                         "MODEL        1\n"
                         "ATOM      1  OW  SOL     1       1.260  16.240  16.790  1.00  0.00            \n"
                         "ATOM      2  HW1 SOL     1       1.900  16.610  17.470  1.00  0.00            \n"
                         "ATOM      3  HW2 SOL     1       1.770  15.680  16.130  1.00  0.00            \n"
                         "TER\nENDMDL\n"
                         "CONECT    1    2    3\n");
    const MoleculeData m = read_pdb_with_options(p, {.read_conect = true, .record_ter = true});
    EXPECT_EQ(m.bonds, (std::vector<BondPair>{{0, 1}, {0, 2}}));
    EXPECT_EQ(m.atoms[0].element, "O");
    EXPECT_EQ(m.atoms[1].element, "H");
    const quor_core::System system = read_pdb_system(p, true).system;
    EXPECT_EQ(system.bonds().size(), 2u);
}

TEST_F(PdbTest, ReadErrors) {
    const auto missing_name = write("noname.pdb", "ATOM      1");
    StructureError e = expect_error([&] { read_pdb_with_options(missing_name, {.strict = true}); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
    // The prefix appears once; the file and the line are named.
    EXPECT_EQ(e.what(), "parse error: " + missing_name.string() + " line 1: missing name field");

    const auto empty = write("empty.pdb", "");
    e = expect_error([&] { read_pdb_with_options(empty, {}); });
    EXPECT_EQ(e.what(), "parse error: " + empty.string() + ": no atoms found in PDB");

    e = expect_error([&] {
        read_pdb_with_options(write("badx.pdb", "ATOM      1  N   ALA A   1      11.1x4   6.134  -6.504\n"), {});
    });
    EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
    EXPECT_NE(e.message().find("invalid x"), std::string::npos);

    e = expect_error([&] {
        read_pdb_with_options(write("latin1.pdb", "ATOM      1  N\xE9  ALA A   1       1.000   2.000   3.000\n"), {});
    });
    EXPECT_EQ(e.kind(), StructureError::Kind::Io);

    e = expect_error([&] { read_pdb_with_options(path("missing.pdb"), {}); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Io);
    EXPECT_EQ(e.cause(), std::error_code(ENOENT, std::generic_category()));
    e = expect_error([&] { read_pdb_with_options(dir_, {}); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Io);
}

TEST_F(PdbTest, RoundTripKeepsTheRecord) {
    PackOutput rec;
    for (int i = 0; i < 6; ++i) {
        AtomRecord a = atom(i % 2 ? "CA" : "N", "GLY", i / 2 + 1, {1.5f * i, -2.25f, 3.125f}, i % 2 ? "C" : "N");
        a.chain = i < 4 ? U'A' : U'B';
        a.details = AtomDetails{std::nullopt, 1.0f, 0.0f, std::nullopt, U' ', U' '};
        rec.atoms.push_back(a);
    }
    rec.ter_after = {3, 5};
    rec.bonds = {{0, 1}, {2, 3}};
    write_pdb(rec, path("rt.pdb"), false, true, 1.0f, 0.0f, false, false);
    const MoleculeData m = read_pdb_with_options(path("rt.pdb"), {.read_conect = true, .record_ter = true});
    EXPECT_EQ(m.atoms, rec.atoms);
    EXPECT_EQ(m.ter_after, rec.ter_after);
    EXPECT_EQ(m.bonds, rec.bonds);
    EXPECT_TRUE(m.bond_types.empty());  // single bonds only: no orders

    // A double bond names its partner twice, and is read back as one.
    rec.bond_types = {"1", "2"};
    write_pdb(rec, path("orders.pdb"), false, true, 1.0f, 0.0f, false, false);
    EXPECT_NE(slurp(path("orders.pdb")).find("CONECT    3    4    4\n"), std::string::npos);
    const MoleculeData ordered = read_pdb_with_options(path("orders.pdb"), {.read_conect = true, .record_ter = true});
    EXPECT_EQ(ordered.bonds, rec.bonds);
    EXPECT_EQ(ordered.bond_types, rec.bond_types);
}

}  // namespace pdb_test

namespace pdb_test {

// The lines of one record are those that open with its name, their Windows line end dropped; a
// folder is no file to read.
TEST_F(PdbTest, RecordLinesAreThoseOfTheRecordAlone) {
    {
        std::ofstream out(path("records.pdb"), std::ios::binary);
        out << "HEADER    SSBOND IN THE TITLE\r\nSSBOND   1 CYS A    6    CYS A  127\r\nREMARK SSBOND\r\n"
               "ATOM      1  SG  CYS A   6       0.000   0.000   0.000  1.00  0.00           S\r\n"
               "SSBOND   2 CYS A   30    CYS A  115                          1555   1555  2.03\n";
    }
    EXPECT_EQ(read_pdb_record_lines(path("records.pdb"), "SSBOND"),
              (std::vector<std::string>{"SSBOND   1 CYS A    6    CYS A  127",
                                        "SSBOND   2 CYS A   30    CYS A  115                          1555   1555  2.03"}));
    EXPECT_TRUE(read_pdb_record_lines(path("records.pdb"), "LINK  ").empty());
    std::filesystem::create_directory(path("folder.pdb"));
    EXPECT_THROW(read_pdb_record_lines(path("folder.pdb"), "SSBOND"), StructureError);
}

// Outside the strict form a segment or a charge longer than its columns is cut to them, so that
// the columns after it stay in place: segment 73-76, element 77-78, charge 79-80.
TEST_F(PdbTest, LongSegmentsAndChargesAreCutToTheirColumns) {
    PackOutput rec;
    AtomRecord a = atom("NA", "NA", 1, {0.0f, 0.0f, 0.0f}, "Na");
    a.segid = "IONS12";
    a.details = AtomDetails{std::string("+12"), 1.0f, 0.0f, std::nullopt, U' ', U' '};
    rec.atoms.push_back(a);
    write_pdb(rec, path("cut.pdb"), false, false, 1.0f, 0.0f, false, false);
    const auto lines = lines_of(slurp(path("cut.pdb")));
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ATOM") || l.starts_with("HETATM"); });
    ASSERT_NE(line, lines.end());
    ASSERT_EQ(line->size(), 80u) << *line;
    EXPECT_EQ(line->substr(72), "IONSNa+1");
}

// A bond of type "2" or "3" names its partner two or three times (four to a CONECT line), any
// other type once; a record whose types do not go with its bonds one for one writes each bond once.
TEST_F(PdbTest, BondOrdersNameTheirPartnerOnceTwiceOrThrice) {
    PackOutput rec;
    for (int i = 0; i < 3; ++i) rec.atoms.push_back(atom(i ? "C" + std::to_string(i) : "N1", "LIG", 1, {1.2f * i, 0.0f, 0.0f}));
    rec.bonds = {{0, 1}, {1, 2}};
    rec.bond_types = {" 3 ", "2"};
    write_pdb(rec, path("triple.pdb"), false, true, 1.0f, 0.0f, false, false);
    const std::string triple = slurp(path("triple.pdb"));
    EXPECT_NE(triple.find("CONECT    1    2    2    2\n"), std::string::npos) << triple;
    EXPECT_NE(triple.find("CONECT    2    1    1    1    3\nCONECT    2    3\n"), std::string::npos) << triple;
    // MOL2's aromatic and amide bonds are written once, as single bonds.
    rec.bond_types = {"ar", "am"};
    write_pdb(rec, path("aromatic.pdb"), false, true, 1.0f, 0.0f, false, false);
    EXPECT_NE(slurp(path("aromatic.pdb")).find("CONECT    2    1    3\n"), std::string::npos) << slurp(path("aromatic.pdb"));
    rec.bond_types = {"2"};
    write_pdb(rec, path("untyped.pdb"), false, true, 1.0f, 0.0f, false, false);
    EXPECT_NE(slurp(path("untyped.pdb")).find("CONECT    2    1    3\n"), std::string::npos) << slurp(path("untyped.pdb"));
}

// An element longer than its two columns keeps to them: the line stays 78 bytes long.
TEST_F(PdbTest, AnAtomLineKeepsItsElementToItsTwoColumns) {
    std::string out;
    append_pdb_atom_line(out, 1, "CL1", "LIG", "A", 1, {0.0, 0.0, 0.0}, "Cl1");
    ASSERT_EQ(out.size(), 79u) << out;
    EXPECT_EQ(out.substr(76), "Cl\n");
}

}  // namespace pdb_test
