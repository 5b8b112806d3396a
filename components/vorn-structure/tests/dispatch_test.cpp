/*
 * Exercises the entry points that pick a reader or writer from a format name or, without one, from
 * the file extension. The reading tests write a small file and compare the atoms or the complete
 * error message, which has to name the file. The writing tests compare the returned path, format
 * and fallback flag with what is on disk, and often read the result back. A structure that PDB
 * columns cannot hold is written as mmCIF under a changed name, so callers must use the returned
 * path and not the requested one.
 */
#include <gtest/gtest.h>

#include "quor_core/text_scan.hpp"
#include "structure_test_files.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/projection.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

namespace dispatch_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

class DispatchTest : public structure_test::ScratchDir {};

// The models differ by 0.1 A in x, so a test can tell which one was read. The TER and CONECT
// records are in the first model alone.
const char* const kTwoModels =
    "MODEL        1\n"
    "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n"
    "ATOM      2  CA  ALA A   1       2.000   2.000   3.000  1.00  0.00           C\n"
    "TER\n"
    "CONECT    1    2\n"
    "ENDMDL\n"
    "MODEL        2\n"
    "ATOM      1  N   ALA A   1       1.100   2.000   3.000  1.00  0.00           N\n"
    "ATOM      2  CA  ALA A   1       2.100   2.000   3.000  1.00  0.00           C\n"
    "ENDMDL\n"
    "END\n";

// One atom at (10, 0, -1) A in a 20 A cell, chosen so that scaling shows plainly: in nm it is (1,
// 0, -0.1) in a cell of 2. Tests copy it and alter the one field they are about.
PackOutput small_record() {
    PackOutput rec;
    AtomRecord a;
    a.name = "OW";
    a.resname = "SOL";
    a.element = "O";
    a.position = {10, 0, -1};
    rec.atoms.push_back(a);
    rec.box_lengths = {20, 20, 20};
    return rec;
}

}  // namespace

TEST_F(DispatchTest, ReadChoosesTheReaderByFormatOrExtension) {
    // The extension is in capitals on purpose, as it is matched without regard to case.
    const auto pdb = write("complex.PDB", kTwoModels);
    // A PDB with several models (an NMR entry) is its first model, with that model's CONECT records.
    const MoleculeData model = read_molecule(pdb, std::nullopt, false, false, std::nullopt);
    EXPECT_EQ(model.atoms.size(), 2u);
    // 2.0 is the first model; the second would give 2.1.
    EXPECT_FLOAT_EQ(model.atoms[1].position[0], 2.0f);
    EXPECT_EQ(model.bonds, (std::vector<BondPair>{{0, 1}}));
    // TER follows the second atom, which has index 1.
    EXPECT_EQ(model.ter_after, (std::vector<std::uint64_t>{1}));
    // Setting the third argument leaves out the CONECT bonds.
    EXPECT_TRUE(read_molecule(pdb, std::nullopt, true, false, std::nullopt).bonds.empty());

    // The given format wins over the extension. The same text read as PDBQT yields the atoms but
    // neither bonds nor chain ends.
    const MoleculeData first = read_molecule(pdb, std::string("PDBQT"), false, false, std::nullopt);
    EXPECT_EQ(first.atoms.size(), 2u);
    EXPECT_TRUE(first.bonds.empty());
    EXPECT_TRUE(first.ter_after.empty());

    // XYZ text under a .pdb name reads correctly because the format is given, in mixed case.
    const auto xyz = write("water.pdb", "1\n\nO 0 0 0\n");
    EXPECT_EQ(read_molecule(xyz, std::string("XyZ"), false, false, std::nullopt).atoms[0].element, "O");

    // The message repeats the format in lower case, which also covers letters outside ASCII: É
    // comes back as é. Blanks are not trimmed, so " pdb" is unknown. pdb-strict is a name for
    // writing, not for reading.
    const struct {
        std::filesystem::path path;
        std::optional<std::string> format;
        std::string message;
    } cases[] = {
        {write("noext", kTwoModels), std::nullopt, "unsupported input format: "},
        {pdb, std::string("pdb-strict"), "unsupported input format: pdb-strict"},
        {pdb, std::string(" pdb"), "unsupported input format:  pdb"},
        {pdb, std::string("\xC3\x89X"), "unsupported input format: \xC3\xA9x"},
        {write("model.prmtop", ""), std::nullopt, "unsupported input format: prmtop"},
        // An extension that is not UTF-8 names no format; the message stays readable text.
        {write("model.p\xFF\xFE" "b", kTwoModels), std::nullopt, "unsupported input format: "},
    };
    for (const auto& c : cases) {
        const StructureError e = expect_error([&] { read_molecule(c.path, c.format, false, false, std::nullopt); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
        // The message names the file, readably when its name is not UTF-8.
        EXPECT_EQ(e.message(), quor_core::utf8_lossy(c.path.string()) + ": " + c.message);
    }
}

// Files that declare more atoms than they hold, as a file cut short by a full disk or an
// interrupted copy leaves them, and an empty topology given for AMBER coordinates.
TEST_F(DispatchTest, FilesHoldingFewerAtomsThanDeclaredAreRefused) {
    // Two atom lines without a count or a box, so the same text serves as a file cut short, under
    // a count of 3, and as a complete one, under a count of 2 with a box line added.
    const std::string gro_atoms = "    1SOL     OW    1   0.126   1.624   1.679\n    1SOL    HW1    2   0.190   1.661   1.747\n";
    // The text brings its own ATOM header, so it can follow the MOLECULE block of one molecule and
    // then of another.
    const std::string mol2_atoms =
        "@<TRIPOS>ATOM\n      1 C1  0.0 0.0 0.0 C.3 1 LIG 0.1\n      2 O1  1.4 0.0 0.0 O.3 1 LIG -0.1\n";
    const auto empty_prmtop = write("empty.prmtop", "").string();
    // The declared count is compared with what belongs to the same molecule. In cut2.mol2 the
    // first molecule declares three atoms and holds two; counting on into the second would find
    // four and hide the shortage. For the empty topology the message carries two names, the
    // coordinate file and then the topology, because the fault lies in the latter.
    const struct {
        std::string name, text;
        std::optional<std::string> topology;
        std::string message;
    } cases[] = {
        {"cut.gro", "t\n    3\n" + gro_atoms, std::nullopt, "GRO file ends after 2 of 3 atom lines"},
        {"cut.crd", "* t\n*\n    3  EXT\n  1 1 ALA N 1 2 3 PROA 1 -0.5\n  2 1 ALA CA 1 2 3 PROA 1 0.5\n",
         std::nullopt, "crd declares 3 atoms but holds 2"},
        {"cut.xyz", "3\nwater\nO 0 0 0\nH 0 0 0.96\n", std::nullopt, "xyz declares 3 atoms but holds 2"},
        {"cut.mol2", "@<TRIPOS>MOLECULE\nLIG\n 3 1 1 0 0\nSMALL\nUSER_CHARGES\n" + mol2_atoms, std::nullopt,
         "mol2 declares 3 atoms but holds 2"},
        // The first of two molecules is cut short; the second is complete.
        {"cut2.mol2",
         "@<TRIPOS>MOLECULE\nA\n3 0\n" + mol2_atoms + "@<TRIPOS>MOLECULE\nB\n2 0\n" + mol2_atoms, std::nullopt,
         "mol2 declares 3 atoms but holds 2"},
        {"cut.lmp", "title\n\n3 atoms\n1 atom types\n\nAtoms # full\n\n1 1 1 0.0 0 0 0\n2 1 1 0.0 1 0 0\n",
         std::nullopt, "lammps data declares 3 atoms but holds 2"},
        {"coords.rst7", "title\n    2\n   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n",
         empty_prmtop, empty_prmtop + ": no atoms found in amber prmtop"},
    };
    for (const auto& c : cases) {
        const auto path = write(c.name, c.text);
        const StructureError e = expect_error([&] { read_molecule(path, std::nullopt, false, false, c.topology); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.name;
        // Each message names the file.
        EXPECT_EQ(e.message(), path.string() + ": " + c.message) << c.name;
    }

    // Complete files read whole; a file of several frames or molecules is read as its first.
    const auto whole_gro = write("whole.gro", "t\n    2\n" + gro_atoms + "   1.0 1.0 1.0\n");
    EXPECT_EQ(read_molecule(whole_gro, std::nullopt, false, false, std::nullopt).atoms.size(), 2u);
    const auto two_frames = write("frames.xyz", "1\na\nO 0 0 0\n1\nb\nO 0 0 1\n");
    // One atom and not two: the second frame is neither appended nor counted as a mismatch.
    EXPECT_EQ(read_molecule(two_frames, std::nullopt, false, false, std::nullopt).atoms.size(), 1u);
    const auto two_mol2 = write("two.mol2", "@<TRIPOS>MOLECULE\nA\n2 0\n" + mol2_atoms + "@<TRIPOS>MOLECULE\nB\n2\n" + mol2_atoms);
    EXPECT_EQ(read_molecule(two_mol2, std::nullopt, false, false, std::nullopt).atoms.size(), 2u);
}

TEST_F(DispatchTest, WriteScalesByFormatAndPassesTheMargin) {
    const PackOutput rec = small_record();
    // Without a scale GRO output is converted from A to nm: 10 becomes 1.000 and the 20 A cell
    // 2.00000. The margin of 5 has no effect, because the flag before it that turns it on is
    // false.
    OutputWriteResult r = write_output(rec, {path("box.gro").string(), "", std::nullopt}, false, false, false, 5.0f);
    EXPECT_EQ(r, (OutputWriteResult{path("box.gro").string(), "gro", false}));
    std::string text = slurp(path("box.gro"));
    EXPECT_NE(text.find("   1.000   0.000  -0.100\n2.00000 2.00000 2.00000\n"), std::string::npos);  // no margin

    // A given scale replaces the default of the format. The margin is now on and is added to the
    // cell, 20 + 5 = 25, while the atoms stay where they are.
    write_output(rec, {path("box.gro").string(), "", 1.0f}, true, false, false, 5.0f);
    text = slurp(path("box.gro"));
    EXPECT_NE(text.find("  10.000   0.000  -1.000\n25.00000 25.00000 25.00000\n"), std::string::npos);

    // The extension brk gets the PDB layout in A, with a cell of 20 + 1 = 21. The 33 characters
    // compared are the record name and three edges of nine columns.
    r = write_output(rec, {path("out.brk").string(), "", std::nullopt}, true, false, false, 1.0f);
    EXPECT_EQ(r.format, "brk");
    EXPECT_EQ(slurp(path("out.brk")).substr(0, 33), "CRYST1   21.000   21.000   21.000");

    // The given format wins over .txt, and the result reports it in lower case.
    r = write_output(rec, {path("any.txt").string(), "G96", std::nullopt}, false, false, false, 0.0f);
    EXPECT_EQ(r.format, "g96");
    // The last digit of -0.100000001 comes from single precision, which nine decimals make
    // visible.
    EXPECT_NE(slurp(path("any.txt")).find("    1.000000000    0.000000000   -0.100000001"), std::string::npos);

    // The file o has no extension, so the format must be given both ways. pdb-strict has no reader
    // under that name and is read back as pdb.
    for (const char* f : {"xyz", "pqr", "crd", "pdb-strict"}) {
        r = write_output(rec, {path("o").string(), f, std::nullopt}, false, false, false, 0.0f);
        EXPECT_EQ(r.format, f);
        EXPECT_FALSE(r.fallback_applied);
        EXPECT_EQ(read_molecule(path("o"), std::string(f == std::string("pdb-strict") ? "pdb" : f), false, false,
                                std::nullopt)
                      .atoms.size(),
                  1u);
    }

    // PDBQT can be read but not written, and the refusal comes before a file is made.
    const StructureError e = expect_error(
        [&] { write_output(rec, {path("x.pdbqt").string(), "", std::nullopt}, false, false, false, 0.0f); });
    EXPECT_EQ(e.message(), "unsupported output format: pdbqt");
    EXPECT_FALSE(std::filesystem::exists(path("x.pdbqt")));
}

TEST_F(DispatchTest, CoordinatesBeyondThePdbColumnsFallBackToMmcif) {
    PackOutput rec = small_record();
    // With three decimals this is -1234.500, nine characters for a PDB field of eight.
    rec.atoms[0].position[1] = -1234.5f;
    const OutputWriteResult r = write_output(rec, {path("far.pdb").string(), "", std::nullopt}, false, false, false, 0);
    EXPECT_TRUE(r.fallback_applied);
    EXPECT_EQ(r.path, path("far.cif").string());
    // The attempt that did not fit must leave no file under the requested name.
    EXPECT_FALSE(std::filesystem::exists(path("far.pdb")));
    // Exact equality is possible because -1234.5 has an exact binary value and short decimal
    // digits.
    EXPECT_EQ(read_molecule(path("far.cif"), std::nullopt, false, false, std::nullopt).atoms[0].position[1], -1234.5f);
}

TEST_F(DispatchTest, PdbIoErrorsPassThrough) {
    // Strict hexadecimal output is refused with a "use mmcif" message and so falls back, too.
    const OutputWriteResult r =
        write_output(small_record(), {path("x.pdb").string(), "pdb-strict", std::nullopt}, false, false, true, 0);
    EXPECT_TRUE(r.fallback_applied);
    // The fallback is for structures that do not fit the format. A missing directory is a
    // different failure and has to reach the caller as Io instead of turning into a second attempt
    // as mmCIF.
    const StructureError io = expect_error([&] {
        write_output(small_record(), {path("no/such/dir/x.pdb").string(), "", std::nullopt}, false, false, false, 0);
    });
    EXPECT_EQ(io.kind(), StructureError::Kind::Io);
}

TEST(Dispatch, FallbackPath) {
    EXPECT_EQ(fallback_mmcif_path("model.pdb"), "model.cif");
    EXPECT_EQ(fallback_mmcif_path("model"), "model.cif");
    // The dot in the directory name is not the start of an extension, so .cif is appended to the
    // file name.
    EXPECT_EQ(fallback_mmcif_path("dir.v2/model"), "dir.v2/model.cif");
    EXPECT_EQ(fallback_mmcif_path("out/big.PDB"), "out/big.cif");
    // The path is handed out as text, so a byte that is not UTF-8 becomes the replacement
    // character U+FFFD.
    EXPECT_EQ(fallback_mmcif_path("bad\xff.pdb"), "bad\xEF\xBF\xBD.cif");
}

TEST_F(DispatchTest, PdbThatDoesNotFitIsWrittenAsMmcif) {
    PackOutput big;
    // PDB serial numbers have five columns and end at 99,999; this is one atom more.
    big.atoms.resize(100'000, small_record().atoms[0]);
    const std::string requested = path("big.pdb").string();
    const OutputWriteResult r = write_output(big, {requested, "", std::nullopt}, false, false, false, 0.0f);
    EXPECT_EQ(r, (OutputWriteResult{path("big.cif").string(), "mmcif", true}));
    EXPECT_FALSE(std::filesystem::exists(requested));
    EXPECT_EQ(read_molecule(path("big.cif"), std::nullopt, false, false, std::nullopt).atoms.size(), 100'000u);

    PackOutput wide = small_record();
    // Five digits do not fit the four columns of a PDB residue number.
    wide.atoms[0].resid = 10000;
    const OutputWriteResult fell = write_output(wide, {path("r.ent").string(), "", std::nullopt}, false, false, false, 0);
    EXPECT_EQ(fell, (OutputWriteResult{path("r.cif").string(), "mmcif", true}));
    // With hexadecimal numbering the same structure fits: 10000 is 2710 in base 16, four
    // characters, so the file stays a PDB under the requested name.
    const OutputWriteResult hex = write_output(wide, {path("r.pdb").string(), "", std::nullopt}, false, false, true, 0);
    EXPECT_EQ(hex, (OutputWriteResult{path("r.pdb").string(), "pdb", false}));
    EXPECT_NE(slurp(path("r.pdb")).find(" A2710 "), std::string::npos);

    PackOutput strict = small_record();
    // Eight characters do not fit the four-column PDB atom name. The strict writer refuses the
    // name, and mmCIF keeps it whole.
    strict.atoms[0].name = "LONGNAME";
    const OutputWriteResult s =
        write_output(strict, {path("s.pdb").string(), "pdb-strict", std::nullopt}, false, false, false, 0);
    EXPECT_EQ(s, (OutputWriteResult{path("s.cif").string(), "mmcif", true}));
    EXPECT_EQ(read_molecule(path("s.cif"), std::nullopt, false, false, std::nullopt).atoms[0].name, "LONGNAME");
}

// A device or a FIFO is never read as a structure: the reader would read for ever or block.
TEST(Dispatch, SpecialFilesAreRefusedUnopened) {
    quor_test::TempDir dir;
    const auto fifo = dir / "pipe.pdb";
    // Opening a FIFO for reading normally waits until something opens it for writing, which
    // nothing here does, and /dev/zero never ends. If the check for a regular file came after the
    // open, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string format : {"pdb", "gro", "xyz", "mol2"}) {
        for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), fifo}) {
            try {
                read_molecule(path, format, false, false, std::nullopt);
                ADD_FAILURE() << "no error for " << path << " as " << format;
            } catch (const StructureError& e) {
                EXPECT_EQ(e.kind(), StructureError::Kind::Io);
                EXPECT_EQ(e.message(), path.string() + " is not a regular file") << format;
            }
        }
    }
}

TEST_F(DispatchTest, NonFiniteCoordinatesAreRefusedNamingFileAndLine) {
    // One file per reader, each with a coordinate that is no finite number on a known line.
    const struct {
        const char* name;
        std::string text;
        std::string at;  // "line <n>: <field> '<text>'"
    } cases[] = {
        {"a.pdb", "REMARK x\nATOM      1  N   ALA A   1    1e309    2.000   3.000  1.00  0.00           N\n", "line 2: x '1e309'"},
        {"b.pdb", "ATOM      1  N   ALA A   1       1.000     nan   3.000  1.00  0.00           N\n", "line 1: y 'nan'"},
        {"c.gro", "t\n 1\n    1SOL     OW    1   0.100   0.200     inf\n   1.0 1.0 1.0\n", "line 3: z 'inf'"},
        {"d.gro", "t\n 1\n    1SOL     OW    1   0.100   0.200   0.300\n   1e309 1.0 1.0\n", "line 4: box '1e309'"},
        {"e.xyz", "2\nwater\nO 0 0 0\nH 1e309 0 0\n", "line 4: x '1e309'"},
        {"f.mol2", "@<TRIPOS>MOLECULE\nm\n1 0\n\n@<TRIPOS>ATOM\n1 C1 0.0 -inf 0.0 C.3 1 MOL 0.0\n", "line 6: y '-inf'"},
        {"g.cif", "data_x\nloop_\n_atom_site.group_PDB\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\nATOM 1.0 2.0 NaN\n",
         "line 7: z 'NaN'"},
        {"h.pqr", "ATOM      1  N   ALA     1       1e39   2.000   3.000  0.0 1.5\n", "line 1: x '1e39'"},
        {"i.g96", "TITLE\nt\nEND\nPOSITION\n    1 SOL   OW       1    0.1 0.2 1e309\nEND\n", "line 5: z '1e309'"},
        {"j.crd", "* t\n    1\n    1    1 SOL  OW     nan   0.0   0.0 W    1      0.0\n", "line 3: x 'nan'"},
    };
    for (const auto& c : cases) {
        const auto file = write(c.name, c.text);
        const StructureError e = expect_error([&] { read_molecule(file, std::nullopt, false, false, std::nullopt); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.name;
        EXPECT_EQ(e.message(), file.string() + " " + c.at + " is not a finite number") << c.name;
    }
}

TEST_F(DispatchTest, ValuesThatOverflowOnlyOnceConvertedAreRefusedNamingFileAndLine) {
    // Finite as written, infinite once turned into the unit handed out (nm to Å, Å/fs to Å/ps), or
    // a cell built from finite parts that is not finite.
    const std::string lammps = "t\n\n1 atoms\n1 atom types\n\n";
    const std::string lammps_atoms = "\nMasses\n\n1 16.0\n\nAtoms # full\n\n1 1 1 0.0 0.0 0.0 0.0\n";
    const std::string lammps_box = "0 10 xlo xhi\n0 10 ylo yhi\n0 10 zlo zhi\n";
    // The float limit of about 3.4e38 decides here. 4e37 nm is 4e38 A and overflows, as does 1e36
    // A/fs, which is 1e39 A/ps. In g.lmp both bounds are finite, but the edge between them is
    // 6e38, so the message quotes the pair. The message still shows the text of the file, not the
    // converted value.
    const struct {
        const char* name;
        std::string text;
        std::string at;  // "line <n>: <field> '<text>'"
    } cases[] = {
        {"a.gro", "t\n 1\n    1SOL     OW    1    4e37   0.200   0.300\n   1.0 1.0 1.0\n", "line 3: x '4e37'"},
        {"b.gro", "t\n 1\n    1SOL     OW    1   0.100   0.200   0.300\n   4e37 1.0 1.0\n", "line 4: box '4e37'"},
        {"c.g96", "TITLE\nt\nEND\nPOSITION\n    1 SOL   OW       1    0.1 0.2 4e37\nEND\n", "line 5: z '4e37'"},
        {"d.pqr", "CRYST1      inf   10.000   10.000  90.00  90.00  90.00 P 1           1\n"
                  "ATOM      1  N   ALA     1       1.000   2.000   3.000  0.0 1.5\n", "line 1: a 'inf'"},
        {"e.pqr", "CRYST1   10.000   10.000      nan  90.00  90.00  90.00 P 1           1\n"
                  "ATOM      1  N   ALA     1       1.000   2.000   3.000  0.0 1.5\n", "line 1: c 'nan'"},
        {"f.lmp", lammps + lammps_box + "nan inf 0.0 xy xz yz\n" + lammps_atoms, "line 9: xy 'nan'"},
        {"g.lmp", lammps + "-3e38 3e38 xlo xhi\n0 10 ylo yhi\n0 10 zlo zhi\n" + lammps_atoms,
         "line 6: xlo xhi '-3e38 3e38'"},
        {"h.lmp", lammps + lammps_box + lammps_atoms + "\nVelocities\n\n1 1e36 0 0\n", "line 20: vx '1e36'"},
        {"i.lmp", lammps + lammps_box + lammps_atoms + "\nVelocities\n\n1 0 inf 0\n", "line 20: vy 'inf'"},
    };
    for (const auto& c : cases) {
        const auto file = write(c.name, c.text);
        const StructureError e = expect_error([&] { read_molecule(file, std::nullopt, false, false, std::nullopt); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.name;
        EXPECT_EQ(e.message(), file.string() + " " + c.at + " is not a finite number") << c.name;
    }
    // Just inside the range once converted: read.
    const auto near = write("near.gro", "t\n 1\n    1SOL     OW    1    3e37   0.200   0.300\n   1.0 1.0 1.0\n");
    // 3e37 nm is 3e38 A, below the limit, so large values are not refused merely for their size.
    const MoleculeData m = read_molecule(near, std::nullopt, false, false, std::nullopt);
    EXPECT_FLOAT_EQ(m.atoms[0].position[0], 3e38f);
    EXPECT_FLOAT_EQ((*m.box)[0][0], 10.0f);
}

// Every structure reader that takes a cell by its edges and angles reads one whose numbers make none
// as no cell, and the molecule it returns carries that notice: reads on several threads at once
// each carry their own, none lost and none from another read. The placeholder cell (1 x 1 x 1 Å)
// and a cell that makes one are no notice. A system read from a PDB file carries its read's too.
TEST_F(DispatchTest, EachReadCarriesTheCellsItReadAsNoCell) {
    using Cell = std::array<double, 6>;
    // Three angles enclose a volume only if none exceeds the sum of the other two. In flat 150 is
    // more than 30 + 90 = 120, so no cell exists. The good cell has unequal edges and slanted
    // angles.
    const Cell flat{10, 10, 10, 150, 30, 90}, placeholder{1, 1, 1, 90, 90, 90}, good{31, 37, 43, 70, 80, 100};
    const auto cryst1 = [](const Cell& c) {
        char line[96];
        std::snprintf(line, sizeof line, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f P 1           1\n", c[0], c[1], c[2],
                      c[3], c[4], c[5]);
        return std::string(line);
    };
    const auto numbers = [](const Cell& c) {
        char line[96];
        std::snprintf(line, sizeof line, "%.3f %.3f %.3f %.2f %.2f %.2f", c[0], c[1], c[2], c[3], c[4], c[5]);
        return std::string(line);
    };
    const auto mmcif = [](const Cell& c) {
        char head[256];
        std::snprintf(head, sizeof head,
                      "data_X\n_cell.length_a %.3f\n_cell.length_b %.3f\n_cell.length_c %.3f\n_cell.angle_alpha %.2f\n"
                      "_cell.angle_beta %.2f\n_cell.angle_gamma %.2f\n",
                      c[0], c[1], c[2], c[3], c[4], c[5]);
        return std::string(head) +
               "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n_atom_site.label_atom_id\n"
               "_atom_site.label_comp_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
               "ATOM 1 C C1 MOL 1.0 2.0 3.0\n";
    };
    // The flags are not opposites: the placeholder cell leaves both false, having neither a box
    // nor a notice.
    struct Read {
        std::filesystem::path path;
        bool refused;  // the cell makes none, with a notice
        bool boxed;    // the cell makes one
    };
    std::vector<Read> reads;
    for (const Cell* cell : {&flat, &placeholder, &good}) {
        // Four files are added for a cell, so the tags are 0, 4 and 8 and the names do not
        // collide.
        const std::string tag = std::to_string(reads.size());
        // The comparison is by address, which tells the cells apart without looking at their
        // numbers.
        const bool refused = cell == &flat, boxed = cell == &good;
        reads.push_back({write(tag + ".pdb", cryst1(*cell) + "ATOM      1  N   ALA A   1       1.000   2.000   3.000"
                                                            "  1.00  0.00           N\nEND\n"),
                         refused, boxed});
        reads.push_back({write(tag + ".pqr", cryst1(*cell) + "ATOM 1 N ALA 1 0 0 0 0 0\n"), refused, boxed});
        reads.push_back({write(tag + ".mol2", "@<TRIPOS>MOLECULE\nm\n@<TRIPOS>ATOM\n1 A 0 0 0 C\n@<TRIPOS>CRYSIN\n" +
                                                  numbers(*cell) + " 1 1\n"),
                         refused, boxed});
        reads.push_back({write(tag + ".cif", mmcif(*cell)), refused, boxed});
    }
    // The expected notice is one cell with its reason. The reason comes from the same function and
    // the same numbers, so rewording it does not break this test.
    const quor_core::CellsReadAsNone said{1, quor_core::cell_from_parameters(10, 10, 10, 150, 30, 90).refusal};
    // How the threads overlap differs from run to run, so the reads are repeated to give a mix-up
    // between them more chances to show.
    for (int round = 0; round < 5; ++round) {
        // The results are sized before a thread starts, and thread k writes to element k alone.
        // The vectors are therefore never resized while in use and need no lock.
        std::vector<MoleculeData> molecules(reads.size());
        std::vector<SystemRead> systems(reads.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < reads.size(); ++k)
            threads.emplace_back([&, k] {
                // The index is captured by value because the loop moves on while the thread runs;
                // a reference could pick another file.
                molecules[k] = read_molecule(reads[k].path, std::nullopt, false, false, std::nullopt);
                if (reads[k].path.extension() == ".pdb") systems[k] = read_system_auto(reads[k].path, std::nullopt);
            });
        // The results are looked at after all threads have ended, when no element is still being
        // written.
        for (std::thread& t : threads) t.join();
        for (std::size_t k = 0; k < reads.size(); ++k) {
            // Reads without a refused cell must carry an empty notice. One that leaked over from a
            // parallel read of the flat cell would show up here.
            const quor_core::CellsReadAsNone expected = reads[k].refused ? said : quor_core::CellsReadAsNone{};
            EXPECT_EQ(molecules[k].cells_read_as_none, expected) << reads[k].path;
            EXPECT_EQ(molecules[k].box.has_value(), reads[k].boxed) << reads[k].path;
            if (reads[k].path.extension() == ".pdb") {
                EXPECT_EQ(systems[k].cells_read_as_none, expected);
            }
        }
    }
}

}  // namespace dispatch_test
