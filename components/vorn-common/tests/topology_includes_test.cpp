#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>

#include "common_fixtures.hpp"
#include "topology_expansion.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace topology_includes_test {

namespace {

using namespace vorn_common;
using common_fixtures::TempDir;
namespace fs = std::filesystem;

std::string expand(const fs::path& p) {
    TopologyOpenPaths open;
    std::string text = read_gromacs_topology_with_local_includes(p, open);
    EXPECT_TRUE(open.empty());
    return text;
}

TEST(TopologyIncludes, SplicesQuotedIncludesRelativeToTheIncludingFile) {
    TempDir dir;
    dir.file("shared/ff.itp", "[ atomtypes ]\r\nOW 16.0");  // CRLF, no final line break
    dir.file("d/mol.itp", "; molecule\n#include \"../shared/ff.itp\" ; water\n[ moleculetype ]\nMOL 1\n");
    // The working directory's and the top file's folders must not be consulted for mol.itp's include.
    dir.file("shared.itp", "wrong\n");
    const fs::path top = dir.file("topol.top",
                                  "#include <ions.itp>\n"
                                  "#include \"d/mol.itp\"\n"
                                  "#include \"d/mol.itp\"\n"
                                  "#include \"unclosed.itp\n"
                                  "#define X\n"
                                  "[ system ]\n");
    const std::string mol = "; molecule\n[ atomtypes ]\nOW 16.0\n\n[ moleculetype ]\nMOL 1\n\n";
    EXPECT_EQ(expand(top), "#include <ions.itp>\n" + mol + mol + "#include \"unclosed.itp\n#define X\n[ system ]\n");

    // An absolute include name replaces the base folder.
    const fs::path abs = dir.file("abs.top", "#include \"" + (dir / "shared/ff.itp").string() + "\"\n");
    EXPECT_EQ(expand(abs), "[ atomtypes ]\nOW 16.0\n\n");
    EXPECT_EQ(expand(dir.file("empty.top", "")), "");
}

TEST(TopologyIncludes, MissingFilesCyclesAndUnreadableText) {
    TempDir dir;
    const fs::path missing = dir / "nope.top";
    EXPECT_CHARGE_ERROR(expand(missing),
                        "failed to resolve topology '" + missing.string() + "': No such file or directory");

    // No fallback search: ions.itp exists beside the top file, not beside the including file.
    dir.file("ions.itp", "[ moleculetype ]\n");
    const fs::path nested = dir.file("ff/forcefield.itp", "#include \"ions.itp\"\n");
    dir.file("uses_ff.top", "#include \"ff/forcefield.itp\"\n");
    const std::string nested_missing = (fs::canonical(nested).parent_path() / "ions.itp").string();
    EXPECT_CHARGE_ERROR(expand(dir / "uses_ff.top"),
                        "failed to resolve topology '" + nested_missing + "': No such file or directory");

    // Self include: the message names the joined path of the inner include.
    const fs::path self = dir.file("self.itp", "[ a ]\n#include \"self.itp\"\n");
    const std::string base = fs::canonical(self).parent_path().string();
    EXPECT_CHARGE_ERROR(expand(self), "topology include cycle detected at '" + base + "/self.itp'");

    // a -> b -> a fails at the second visit of a, reached through b's include.
    dir.file("loop/a.itp", "#include \"b.itp\"\n");
    dir.file("loop/b.itp", "#include \"./a.itp\"\n");
    EXPECT_CHARGE_ERROR(expand(dir / "loop/a.itp"),
                        "topology include cycle detected at '" + base + "/loop/./a.itp'");

    const fs::path bad = dir.file("bad.itp", "[ atoms ]\n\xff\xfe\n");
    EXPECT_CHARGE_ERROR(expand(bad), "failed to read topology '" + fs::canonical(bad).string() +
                                         "', line 2: stream did not contain valid UTF-8");
    fs::create_directory(dir / "folder.itp");
    EXPECT_CHARGE_ERROR(expand(dir / "folder.itp"),
                        "failed to read topology '" + fs::canonical(dir / "folder.itp").string() + "': not a regular file");
}

TEST(TopologyIncludes, OnlyRegularFilesAreRead) {
    TempDir dir;
    // A device would be read until memory runs out, a pipe would block: both are refused unread.
    EXPECT_CHARGE_ERROR(expand(dir.file("zero.top", "#include \"/dev/zero\"\n")),
                        "failed to read topology '/dev/zero': not a regular file");
    const fs::path fifo = dir / "pipe.itp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_CHARGE_ERROR(expand(dir.file("pipe.top", "#include \"pipe.itp\"\n")),
                        "failed to read topology '" + fs::canonical(fifo).string() + "': not a regular file");
}

TEST(TopologyIncludes, ExpansionIsBounded) {
    TempDir dir;
    const std::string base = fs::canonical(dir.path()).string();
    // Four levels of files that each include the next 200 times: 12 KB of text that would expand
    // to 8 million file reads.
    std::string hundreds;
    for (int level = 3; level >= 0; --level) {
        std::string text = "[ level ]\n";
        for (int k = 0; k < 200; ++k) text += "#include \"l" + std::to_string(level + 1) + ".itp\"\n";
        dir.file("l" + std::to_string(level) + ".itp", level == 3 ? "[ leaf ]\n" : text);
    }
    EXPECT_CHARGE_ERROR(expand(dir / "l0.itp"), "topology includes read more than 10000 files at '" + base + "/l3.itp'");

    // A chain of 70 nested files stops at the 65th.
    for (int k = 0; k < 70; ++k) dir.file(std::string("c").append(std::to_string(k)).append(".itp"), std::string("#include \"c").append(std::to_string(k + 1)).append(".itp\"\n"));
    dir.file("c70.itp", "[ end ]\n");
    EXPECT_CHARGE_ERROR(expand(dir / "c0.itp"), "topology includes nest deeper than 64 files at '" + base + "/c64.itp'");
    TopologyOpenPaths open;
    EXPECT_EQ(detail::expand_topology(dir / "c0.itp", open, {.max_depth = 71}).size(), 8u + 70u);
    EXPECT_TRUE(open.empty());

    // The expanded text is bounded as well, the included file's text counted before it is kept.
    dir.file("block.itp", std::string(599, 'x') + "\n");
    const fs::path twice = dir.file("twice.top", "#include \"block.itp\"\n#include \"block.itp\"\n");
    EXPECT_EQ(detail::expand_topology(twice, open, {.max_bytes = 1202}).size(), 1202u);
    EXPECT_CHARGE_ERROR(detail::expand_topology(twice, open, {.max_bytes = 1201}),
                        "expanded topology exceeds 1201 bytes at '" + twice.string() + "'");
    EXPECT_CHARGE_ERROR(detail::expand_topology(twice, open, {.max_bytes = 900}),
                        "expanded topology exceeds 900 bytes at '" + base + "/block.itp'");
    EXPECT_TRUE(open.empty());
}

TEST(TopologyIncludes, MoleculeTopologyFromFileNamesTheLineAsWritten) {
    TempDir dir;
    dir.file("mol.itp", "[ moleculetype ]\nMOL 1\n[ atoms ]\n1 C 1 MOL C1 1 0.0\n");
    const fs::path top = dir.file("t.top", "; header\r\n#include \"mol.itp\"\r\n[ atoms ]\r\n2 C 1 MOL C2 1 x\r\n");
    EXPECT_CHARGE_ERROR(read_gromacs_molecule_topology(top, "MOL"),
                        "topology line 4 of '" + top.string() + "' for molecule 'MOL' has invalid charge 'x': invalid float literal");
    // A macro's line is the line it stands on, in the file it stands in.
    dir.file("ff.itp", "#define gb_9 0.1 oops\n");
    const fs::path macro = dir.file("m.top", "#include \"ff.itp\"\n#include \"mol.itp\"\n[ bonds ]\n1 2 2 gb_9\n");
    EXPECT_CHARGE_ERROR(read_gromacs_molecule_topology(macro, "MOL"),
                        "topology line 4 of '" + macro.string() + "' for molecule 'MOL' has invalid bond force 'oops': invalid float literal");
    EXPECT_CHARGE_ERROR(read_gromacs_molecule_topology(dir / "gone.top", "MOL"),
                        "failed to resolve topology '" + (dir / "gone.top").string() + "': No such file or directory");
    EXPECT_CHARGE_ERROR(read_gromacs_molecule_topology(dir / "mol.itp", "SOL"),
                        "molecule type 'SOL' was not found in topology");
}

// 1-based number of the first "    1     2     2    gb_2" bond line of the expanded text.
std::size_t protein_bond_line(const std::string& text) {
    const std::size_t at = text.find("    1     2     2    gb_2");
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

// The MDAnalysis alanine decapeptide topology with its force-field folder laid out beside it,
// so that the nested includes (forcefield.itp -> ffbonded.itp -> ff_dum.itp) resolve locally.
TEST(TopologyIncludes, ReadsRealTopologyWithNestedForceFieldIncludes) {
    const auto data = common_fixtures::mdanalysis_data_dir();
    if (!data) GTEST_SKIP() << "MDAnalysisTests not installed";
    TempDir dir;
    fs::copy(*data / "gromacs_ala10.top", dir / "gromacs_ala10.top");
    fs::copy(*data / "gromacs_ala10.itp", dir / "gromacs_ala10.itp");
    fs::copy(*data / "gromacs" / "gromos54a7_edited.ff", dir / "gromos54a7_edited.ff", fs::copy_options::recursive);

    const std::string text = expand(dir / "gromacs_ala10.top");
    EXPECT_EQ(text.find("#include \""), std::string::npos);
    EXPECT_NE(text.find("[ dihedraltypes ]"), std::string::npos);  // from ffbonded.itp
    EXPECT_GT(protein_bond_line(text), 0u);

    // Bonded parameters given as force-field macros (gb_2) are replaced by their definitions.
    const GromacsMoleculeTopology protein = read_gromacs_molecule_topology(dir / "gromacs_ala10.top", "Protein");
    ASSERT_FALSE(protein.bonds.empty());
    EXPECT_EQ(protein.bonds[0], (GromacsBondTopology{1, 2, 2, 0.1f, 1.87e7f}));
    const GromacsMoleculeTopology sol = read_gromacs_molecule_topology(dir / "gromacs_ala10.top", "SOL");
    ASSERT_EQ(sol.atoms.size(), 3u);  // the #ifndef HEAVY_H branch
    EXPECT_EQ(sol.atoms[0], (GromacsAtomTopology{1, "OW", 1, "SOL", "OW", 1, -0.82f, 15.9994f, ' ', 8}));
    EXPECT_EQ(sol.settles.size(), 1u);
    EXPECT_TRUE(sol.bonds.empty());  // FLEXIBLE is not defined: settles
    EXPECT_TRUE(sol.angles.empty());

    // In its own folder the force field is found nowhere grompp looks; the message names the
    // including file and line.
    const fs::path in_place = *data / "gromacs_ala10.top";
    const std::string text_in_place = common_fixtures::read_text(in_place);
    const auto include_line = std::count(text_in_place.begin(),
                                         text_in_place.begin() + static_cast<std::ptrdiff_t>(text_in_place.find("#include")), '\n') + 1;
    EXPECT_CHARGE_ERROR(read_gromacs_molecule_topology(in_place, "Protein"),
                        "failed to resolve topology include 'gromos54a7_edited.ff/forcefield.itp' at line " +
                            std::to_string(include_line) + " of '" + in_place.string() +
                            "': found neither beside it nor in GMXLIB or the installed GROMACS library");
}

// Includes not beside the including file are looked up where grompp looks: GMXLIB's folders,
// then the installed GROMACS library; includes in inactive branches are never looked up.
TEST(TopologyIncludes, IncludesFoundInGmxlibAndTheInstalledLibrary) {
    TempDir dir;
    dir.file("lib/ff.ff/forcefield.itp", "#define QW 0.25\n");
    dir.file("lib/ff.ff/mol.itp", "[ moleculetype ]\nW 1\n[ atoms ]\n1 P 1 W W 1 QW\n");
    const fs::path top = dir.file("run/topol.top",
                                  "#include \"ff.ff/forcefield.itp\"\n#ifdef POSRES\n#include \"posre.itp\"\n#endif\n"
                                  "#include <ff.ff/mol.itp>\n");
    struct EnvGuard {
        std::optional<std::string> old;
        EnvGuard() {
            if (const char* v = std::getenv("GMXLIB")) old = v;
        }
        ~EnvGuard() {
            if (old) ::setenv("GMXLIB", old->c_str(), 1);
            else ::unsetenv("GMXLIB");
        }
    } guard;
    ::setenv("GMXLIB", ("/nonexistent:" + (dir / "lib").string()).c_str(), 1);
    const GromacsMoleculeTopology w = read_gromacs_molecule_topology(top, "W");
    EXPECT_EQ(w.atoms.at(0).charge, 0.25f);
    const PreprocessedTopology pre = preprocess_gromacs_topology(top);
    EXPECT_EQ(pre.files.at(0), top.string());
    EXPECT_EQ(pre.place(4), "line 4 of '" + (dir / "lib/ff.ff/mol.itp").string() + "'");
    ::unsetenv("GMXLIB");
    EXPECT_THROW(read_gromacs_molecule_topology(top, "W"), ChargeError);

    // With GROMACS installed, its force fields resolve as in a pdb2gmx topology.
    const fs::path ions = dir.file("ions.top", "#include \"amber99sb-ildn.ff/forcefield.itp\"\n"
                                               "#include \"amber99sb-ildn.ff/ions.itp\"\n");
    try {
        EXPECT_EQ(read_gromacs_molecule_topology(ions, "NA").atoms.at(0).charge, 1.0f);
    } catch (const ChargeError& e) {
        if (std::string(e.what()).find("failed to resolve topology include") == std::string::npos) throw;
        GTEST_SKIP() << "GROMACS is not installed: " << e.what();
    }
}

}  // namespace

}  // namespace topology_includes_test
