/*
 * Checks the CHARMM CRD reader on loosely spaced text and the writer on its exact extended
 * columns, then reads the written file back to show which fields survive.
 */
#include <gtest/gtest.h>

#include "structure_test_files.hpp"
#include "vorn_structure/crd.hpp"
#include "vorn_structure/error.hpp"

namespace crd_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

class CrdTest : public structure_test::ScratchDir {};

}  // namespace

TEST_F(CrdTest, ReadsStandardAndShortLines) {
    // Atoms start after the count line, so the junk before it is passed over. The starred line and
    // the last one, which breaks off after the residue name, add no atoms, leaving the three that
    // are declared.
    const auto p = write("a.crd",
                         "* title\n*\n"
                         "junk before the count\n"
                         "    3  EXT\n"
                         "  1 1 ALA N 1.5 2.0 -3.25 PROA 1 -0.5\n"
                         "  2 12A ALA CA 1 1 1\n"
                         "  * not an atom\n"
                         "  3 2 GLY 123 0 0 0 SEGB 2\n"
                         "  4 2 GLY\n");
    const MoleculeData m = read_crd(p);
    ASSERT_EQ(m.atoms.size(), 3u);
    const AtomRecord& n = m.atoms[0];
    EXPECT_EQ(n.name, "N");
    EXPECT_EQ(n.resname, "ALA");
    EXPECT_EQ(n.resid, 1);
    EXPECT_EQ(n.segid, "PROA");
    EXPECT_FLOAT_EQ(n.charge, -0.5f);
    EXPECT_EQ(n.element, "N");
    EXPECT_EQ(n.chain, U'A');
    EXPECT_EQ(n.position, (Vec3{1.5f, 2.0f, -3.25f}));
    // The residue field 12A is no whole number and is read as 1, not as 12.
    EXPECT_EQ(m.atoms[1].resid, 1);
    EXPECT_EQ(m.atoms[1].segid, "");
    EXPECT_EQ(m.atoms[1].charge, 0.0f);
    // The name 123 has no letter to take an element from.
    EXPECT_EQ(m.atoms[2].element, "X");
    EXPECT_EQ(m.atoms[2].segid, "SEGB");

    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"* t\n1\n1 1 ALA N 1.5 abc 0\n", "bad crd y"},
        {"* t\n1\n1 1 ALA N x 0 0\n", "bad crd x"},
        {"* t\n1 EXT\n", "no atoms found in crd"},
        {"1 1 ALA N 1 1 1\n", "no atoms found in crd"},  // this line is the count line
    };
    for (const auto& c : cases) {
        const auto f = write("case.crd", c.text);
        const StructureError e = expect_error([&] { read_crd(f); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse) << c.text;
        EXPECT_EQ(e.message(), c.message) << c.text;
    }
}

TEST_F(CrdTest, WritesExtendedLayout) {
    PackOutput rec;
    AtomRecord a;
    a.name = "N";
    a.resname = "ALA";
    a.resid = 1;
    a.position = {1.5f, 2.0f, -3.25f};
    a.charge = -0.5f;
    rec.atoms.push_back(a);
    // The name is cut to eight characters, LONGRESN. The nine-digit residue number fits its first
    // column but is cut to 12345678 in the later one.
    a.resname = "LONGRESNAME";
    a.resid = 123456789;
    a.segid = "SEG";
    a.position = {1.1f, 0, 0};
    rec.atoms.push_back(a);
    write_crd(rec, path("o.crd"), 1.0f);
    EXPECT_EQ(slurp(path("o.crd")),
              "* TITLE vorn-pack\n* Packmol-style CHARMM CRD export\n*\n"
              "         2 EXT\n"
              "         1         1  ALA       N               1.5000000000        2.0000000000       -3.2500000000"
              "  A         1              -0.5000000000\n"
              "         2 123456789  LONGRESN  N               1.1000000238        0.0000000000        0.0000000000"
              "  SEG       12345678       -0.5000000000\n");
    // Five two-byte characters make ten bytes. The result keeps four, which are eight bytes, and
    // no character is split.
    EXPECT_EQ(trim_len("  \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 "), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");

    const MoleculeData m = read_crd(path("o.crd"));
    ASSERT_EQ(m.atoms.size(), 2u);
    EXPECT_EQ(m.atoms[0].segid, "A");  // the chain stands in for an empty segment id
    EXPECT_FLOAT_EQ(m.atoms[0].charge, -0.5f);
    // The full number comes back, so the reader takes it from the second column and not from the
    // shortened copy.
    EXPECT_EQ(m.atoms[1].resid, 123456789);
}

}  // namespace crd_test
