#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/gro.hpp"
#include "vorn_structure/pdb.hpp"
#include "vorn_structure/projection.hpp"

namespace projection_test {

using namespace vorn_structure;
using structure_test::expect_error;

namespace {

class ProjectionTest : public structure_test::ScratchDir {};

AtomRecord atom(std::string name, std::string resname, std::int32_t resid, std::string element, char32_t chain = U'A') {
    AtomRecord a;
    a.name = std::move(name);
    a.resname = std::move(resname);
    a.resid = resid;
    a.element = std::move(element);
    a.chain = chain;
    return a;
}

std::string text_of(const quor_core::System& s, std::uint32_t id) { return std::string(*s.interner().resolve(id)); }

}  // namespace

TEST(Projection, AtomTableFromMolecule) {
    MoleculeData m;
    m.atoms.push_back(atom(" ca ", "ala", 3, "C"));
    m.atoms.push_back(atom("CL1", "LIG", 4, "CL", U' '));
    m.atoms.push_back(atom("CL2", "LIG", 4, " Cl "));
    m.atoms.push_back(atom("X", "LIG", 4, ""));
    // Texts that name no element (a virtual site's EP, gemmi's X, a MOL2 dummy's Du) are none.
    m.atoms.push_back(atom("M", "HOH", 5, "EP"));
    m.atoms.push_back(atom("C9", "LIG", 4, "X"));
    m.atoms.push_back(atom("DU", "LIG", 4, "Du"));
    m.atoms.push_back(atom("D1", "DOD", 6, "D"));
    m.atoms[1].position = {1, 2, 3};
    const quor_core::System s = system_from_molecule(m);
    ASSERT_EQ(s.n_atoms(), 8u);
    const auto& t = s.atoms();
    EXPECT_EQ(text_of(s, t.atom_name_ids[0]), "CA");
    EXPECT_EQ(text_of(s, t.residue_name_ids[0]), "ALA");
    EXPECT_EQ(t.residue_numbers[0], 3);
    EXPECT_EQ(text_of(s, t.chain_ids[0]), "A");
    EXPECT_EQ(text_of(s, t.chain_ids[1]), "");
    EXPECT_EQ(text_of(s, t.element_ids[1]), "CL");
    // Ids in order of first appearance: name, residue name, chain, element.
    EXPECT_EQ(t.atom_name_ids[0], 0u);
    EXPECT_EQ(t.residue_name_ids[0], 1u);
    EXPECT_EQ(t.chain_ids[0], 2u);
    EXPECT_EQ(t.element_ids[0], 3u);
    EXPECT_FLOAT_EQ(t.masses[0], 12.011f);
    // A reader's element text is taken as an element symbol whatever its case.
    EXPECT_FLOAT_EQ(t.masses[1], 35.45f);
    EXPECT_FLOAT_EQ(t.masses[2], 35.45f);
    EXPECT_EQ(t.masses[3], 0.0f);
    for (std::size_t i : {3u, 4u, 5u, 6u}) {
        EXPECT_EQ(text_of(s, t.element_ids[i]), "") << i;
        EXPECT_EQ(t.masses[i], 0.0f) << i;
    }
    EXPECT_EQ(text_of(s, t.element_ids[7]), "D");
    EXPECT_FLOAT_EQ(t.masses[7], 2.014f);
    ASSERT_TRUE(s.positions0());
    EXPECT_EQ((*s.positions0())[1], (quor_core::Row4{1, 2, 3, 1}));
    EXPECT_TRUE(s.molecule_id().empty());
    EXPECT_TRUE(s.bonds().empty());
}

TEST(Projection, MoleculeIds) {
    MoleculeData m;
    for (int i = 0; i < 6; ++i) m.atoms.push_back(atom("C", "R", 1, "C"));
    m.ter_after = {1, 3};
    EXPECT_EQ(system_from_molecule(m).molecule_id(), (std::vector<std::int32_t>{1, 1, 2, 2, 3, 3}));
    m.bonds = {{0, 1}, {3, 2}, {5, 5}};
    const quor_core::System bonded = system_from_molecule(m);
    EXPECT_EQ(bonded.molecule_id(), (std::vector<std::int32_t>{1, 1, 2, 2, 3, 4}));
    EXPECT_EQ(bonded.bonds().size(), 2u);

    MoleculeData own;
    for (int id : {1, 1, 2}) {
        own.atoms.push_back(atom("C", "R", 1, "C"));
        own.atoms.back().mol_id = id;
    }
    own.bonds = {{0, 2}};
    EXPECT_EQ(system_from_molecule(own).molecule_id(), (std::vector<std::int32_t>{1, 1, 2}));
}

TEST(Projection, Errors) {
    StructureError e = expect_error([] { system_from_molecule(MoleculeData{}); });
    EXPECT_STREQ(e.what(), "invalid structure data: cannot project empty molecule into system");
    MoleculeData m;
    m.atoms.push_back(atom("C", "R", 1, "C"));
    m.bonds = {{0, 3}};
    e = expect_error([&] { system_from_molecule(m); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
    EXPECT_EQ(e.message(), "bond index outside system atom count");
}

TEST_F(ProjectionTest, ReadSystemAutoChoosesByFormat) {
    const std::string good =
        "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n"
        "ATOM      2  CA  ALA A   1       2.000   2.000   3.000  1.00  0.00           C\n"
        "TER\n"
        "HETATM    3  O   HOH B   2       5.000   2.000   3.000  1.00  0.00           O\n";
    quor_core::System s = read_system_auto(write("a.pdb", good), std::nullopt).system;
    EXPECT_EQ(s.n_atoms(), 3u);
    EXPECT_EQ(s.molecule_id(), (std::vector<std::int32_t>{1, 1, 2}));
    EXPECT_EQ(s.select("resname HOH").size(), 1u);
    EXPECT_EQ(s.select("chain A and name CA").size(), 1u);

    const std::string letters =
        "ATOM      1  N   ALA A  AB       1.000   2.000   3.000  1.00  0.00           N\n";
    s = read_system_auto(write("letters.pdb", letters), std::nullopt).system;
    EXPECT_EQ(s.atoms().residue_numbers[0], 1);

    const std::string no_name = "ATOM      1\n";
    StructureError e = expect_error([&] { read_system_auto(write("noname.pdb", no_name), std::nullopt); });
    EXPECT_NE(e.message().find("missing name field"), std::string::npos);

    s = read_system_auto(write("x.dat", good), std::string(" PDBQT ")).system;
    EXPECT_TRUE(s.molecule_id().empty());  // no TER positions read for pdbqt

    const auto gro = write("w.gro", "t\n1\n    1SOL     OW    1   0.126   1.000  -0.500\n");
    e = expect_error([&] { read_system_auto(gro, std::nullopt); });  // strict: missing box line
    EXPECT_EQ(e.message(), gro.string() + ": GRO missing box line");
    s = read_system_auto(write("ok.gro", "t\n1\n    1SOL     OW    1   0.126   1.000  -0.500\n1 1 1\n"), std::nullopt)
            .system;
    EXPECT_FLOAT_EQ((*s.positions0())[0][0], 1.26f);

    for (const char* f : {"xyz", ""}) {
        const auto noext = write("noext", good);
        e = expect_error([&] { read_system_auto(noext, std::string(f)); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
        EXPECT_EQ(e.message(), noext.string() +
                                   ": system.format must be pdb, pdbqt, gro, prmtop, top (.ent and .brk read as pdb, "
                                   ".parm7 as prmtop); got '" + f + "'");
    }
    // A .top file is told by its content: a GROMACS topology gives its molecules in order, each
    // copy its own molecule; an AMBER one is read as a prmtop.
    const auto gromacs = write("model.top", "; water box\n#define QO -0.8\n[ moleculetype ]\nW 2\n[ atoms ]\n"
                                            "1 OW 1 SOL OW 1 QO\n2 HW 1 SOL HW1 1 0.4\n3 HW 1 SOL HW2 1 0.4\n"
                                            "[ bonds ]\n1 2\n1 3\n[ system ]\nw\n[ molecules ]\nW 2\n");
    s = read_system_auto(gromacs, std::nullopt).system;
    ASSERT_EQ(s.n_atoms(), 6u);
    EXPECT_EQ(s.molecule_id(), (std::vector<std::int32_t>{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(s.bonds().size(), 4u);
    EXPECT_EQ(s.bonds()[2], (std::pair<std::uint32_t, std::uint32_t>{3, 4}));
    EXPECT_FALSE(s.positions0());
    e = expect_error([&] { read_system_auto(write("bad.top", "[ molecules ]\nW 1\n"), std::nullopt); });
    EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
    EXPECT_EQ(e.message(), "molecule type 'W' was not found in topology");
    EXPECT_TRUE(is_gromacs_topology_file(gromacs));
    EXPECT_FALSE(is_gromacs_topology_file(write("amber.top", "%VERSION  VERSION_STAMP = V0001.000\n%FLAG TITLE\n")));
}

// Reads `path` both ways and compares the systems column by column, and the errors when both
// refuse it (the system's reading names the file in front of the parser's message). Whether a
// system was made.
bool expect_same_system(const std::filesystem::path& path, const std::function<quor_core::System()>& via_molecule) {
    std::optional<quor_core::System> direct, via;
    std::string direct_error, via_error;
    try {
        direct = read_system_auto(path, std::nullopt).system;
    } catch (const StructureError& e) {
        direct_error = e.what();
    }
    try {
        via = via_molecule();
    } catch (const StructureError& e) {
        via_error = e.what();
    }
    if (!direct_error.empty()) {
        const std::string named = path.string() + ": ";
        const auto at = direct_error.find(named);
        EXPECT_NE(at, std::string::npos) << direct_error;
        if (at != std::string::npos) direct_error.erase(at, named.size());
    }
    EXPECT_EQ(direct_error, via_error);
    if (!direct || !via) return false;
    const auto& a = direct->atoms();
    const auto& b = via->atoms();
    EXPECT_EQ(direct->n_atoms(), via->n_atoms());
    EXPECT_EQ(a.atom_name_ids, b.atom_name_ids);
    EXPECT_EQ(a.residue_name_ids, b.residue_name_ids);
    EXPECT_EQ(a.residue_numbers, b.residue_numbers);
    EXPECT_EQ(a.chain_ids, b.chain_ids);
    EXPECT_EQ(a.element_ids, b.element_ids);
    EXPECT_EQ(a.masses, b.masses);
    EXPECT_EQ(a.insertion_codes, b.insertion_codes);
    for (std::uint32_t id = 0; via->interner().resolve(id); ++id)
        EXPECT_EQ(direct->interner().resolve(id), via->interner().resolve(id));
    EXPECT_FALSE(direct->interner().resolve(static_cast<std::uint32_t>(via->interner().size())));
    EXPECT_EQ(direct->positions0(), via->positions0());
    EXPECT_EQ(direct->bonds(), via->bonds());
    EXPECT_EQ(direct->molecule_id(), via->molecule_id());
    return true;
}

// A GRO file's system is projected from the parsed atoms without the molecule records in between:
// on real files of several kinds (a solvated protein, Martini and vesicle systems, blank and
// missing names, wrapped residue numbers, velocities, a wide box line) it is the system made from
// the file's molecule, column by column, and a file one path refuses the other refuses alike.
TEST(Projection, GroSystemIsTheSystemOfItsMolecule) {
    const auto data = quor_test::mdanalysis_data_dir();
    if (!data) GTEST_SKIP() << "MDAnalysisTests data files not installed";
    std::size_t compared = 0;
    for (const char* name : {"adk_oplsaa.gro", "martini_dppc_chol_bilayer.gro", "dppc_vesicle_hg.gro", "grovels.gro",
                             "missing_atomname.gro", "two_water_gro_nonames.gro", "residwrap.gro",
                             "sameresid_diffresname.gro", "sample_velocity_file.gro", "two_water_gro_widebox.gro",
                             "empty_atom.gro"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = *data / name;
        if (expect_same_system(path, [&] { return system_from_molecule(read_gro_with_strict(path, true)); })) ++compared;
    }
    EXPECT_GE(compared, 9u);
}

// A PDB file's system is built from the atoms as the parser reads them, never holding the
// molecule's records: on files of many writers (the PDB archive with insertion codes, alternate
// locations and models; MDAnalysis, CHARMM, NAMD, GROMACS, VMD's hexadecimal and Chimera's
// hybrid-36 serials, ParmEd, gemmi, OpenMM; CONECT records, TER segments, PDBQT) it is the system
// made from the file's molecule, column by column, and a file one path refuses the other refuses
// alike.
TEST(Projection, PdbSystemIsTheSystemOfItsMolecule) {
    const auto data = quor_test::mdanalysis_data_dir();
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    if (!data || !root) GTEST_SKIP() << "MDAnalysisTests data files not installed";
    const std::filesystem::path repo = std::filesystem::path(root) / "tests" / "data";
    std::vector<std::filesystem::path> files;
    for (const char* name : {"1a28.pdb.gz", "1hvr.pdb", "4E43.pdb", "5a7u.pdb", "5digitResid.pdb", "A6PA6_alpha.pdb",
                             "CONECT2TER.pdb", "SINGLECONECT.pdb", "adk_oplsaa.pdb", "chainIDnewres.pdb.gz",
                             "cobrotoxin.pdb", "conect_parsing.pdb", "cryst_then_model.pdb", "elements.pdb",
                             "fullerene.pdb.gz", "incomplete.pdb", "namd_cgenff.pdb", "nmr_neopetrosiamide.pdb",
                             "pdbqt_inputpdbqt.pdbqt", "sameresid_diffresname.pdb", "unordered_res.pdb",
                             "water_methane_acetic-acid_ammonia.pdb", "xl_serial.pdb", "testENT.ent", "1osm.pdb.gz"})
        files.push_back(*data / name);
    for (const char* name : {"mdtraj/vmd_indexing.pdb", "mdtraj/chimera_indexing.pdb", "mdtraj/overflow_indexing.pdb",
                             "mdtraj/blank_indexing.pdb", "mdtraj/multiframe.pdb", "mdtraj/2waters_baker_hubbard.pdb",
                             "parmed/4lzt.pdb.gz", "pdb_writers/1hvr_gemmi.pdb", "pdb_writers/1vii_openmm.pdb"})
        files.push_back(repo / name);
    std::size_t compared = 0;
    for (const std::filesystem::path& path : files) {
        SCOPED_TRACE(path.string());
        const bool pdbqt = path.extension() == ".pdbqt";
        const auto via = [&] {
            PdbReadOptions options;
            options.first_model_only = true;
            if (pdbqt) {
                options.pdbqt = true;
                return system_from_molecule(read_pdb_with_options(path, options));
            }
            options.read_conect = options.record_ter = options.strict = true;
            try {
                return system_from_molecule(read_pdb_with_options(path, options));
            } catch (const StructureError& e) {
                if (std::string(e.what()).find("invalid resid") == std::string::npos) throw;
            }
            options.strict = false;
            return system_from_molecule(read_pdb_with_options(path, options));
        };
        if (expect_same_system(path, via)) ++compared;
    }
    EXPECT_GE(compared, files.size() - 2);
}

// A GROMACS topology is the system grompp builds from it: molecules of several residues keep
// their residue numbers, every copy of a one-residue molecule is the next residue; masses from
// the mass column, else the atom type, else the element; settled waters bonded O-H and O-H and
// constrained three ways; counts beyond what a system holds refused before anything is built.
TEST_F(ProjectionTest, GromacsTopologyAsGromppBuildsIt) {
    const std::string head =
        "[ atomtypes ]\nOW 8 15.9994 0.0 A 0 0\nHW 1 1.008 0.0 A 0 0\n"
        "[ moleculetype ]\nP 3\n[ atoms ]\n1 CT 7 ALA CA 1 0.0 12.0\n2 CT 7A ALA CB 1 0.0 13.0\n3 CT 8 GLY CA 2 0.0\n"
        "[ bonds ]\n1 2\n2 3\n"
        "[ moleculetype ]\nSOL 2\n[ atoms ]\n1 OW 1 SOL OW 1 -0.8\n2 HW 1 SOL HW1 1 0.4\n3 HW 1 SOL HW2 1 0.4\n"
        "[ settles ]\n1 1 0.1 0.1633\n[ system ]\ns\n[ molecules ]\n";
    quor_core::System s = read_system_auto(write("sys.top", head + "P 2\nsol 2\n"), std::nullopt).system;
    ASSERT_EQ(s.n_atoms(), 12u);
    EXPECT_EQ(s.atoms().residue_numbers, (std::vector<std::int32_t>{7, 7, 8, 7, 7, 8, 9, 9, 9, 10, 10, 10}));
    EXPECT_EQ(s.atoms().insertion_codes,
              (std::vector<char32_t>{U' ', U'A', U' ', U' ', U'A', U' ', U' ', U' ', U' ', U' ', U' ', U' '}));
    EXPECT_EQ(quor_core::residue_runs(s.atoms()).back() + 1, 8u);
    EXPECT_EQ(s.molecule_id(), (std::vector<std::int32_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
    // CT is no atom type here: the third atom's mass comes from its element.
    EXPECT_EQ(s.atoms().masses, (std::vector<float>{12.0f, 13.0f, 12.011f, 12.0f, 13.0f, 12.011f, 15.9994f, 1.008f,
                                                    1.008f, 15.9994f, 1.008f, 1.008f}));
    EXPECT_EQ(s.bonds().size(), 8u);
    EXPECT_EQ(s.constraints(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                   {6, 7}, {6, 8}, {7, 8}, {9, 10}, {9, 11}, {10, 11}}));

    // One molecule alone keeps its numbers.
    s = read_system_auto(write("one.top", head + "SOL 1\n"), std::nullopt).system;
    EXPECT_EQ(s.atoms().residue_numbers, (std::vector<std::int32_t>{1, 1, 1}));

    for (const char* count : {"1000000000000", "715827883"}) {
        SCOPED_TRACE(count);
        const auto path = write("huge.top", head + "P 1\nSOL " + count + "\n");
        const StructureError e = expect_error([&] { read_system_auto(path, std::nullopt); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
        const std::string prefix = "topology molecules line 25 of '" + path.string() + "': " + count + " copies of 'SOL' ";
        EXPECT_EQ(e.message().substr(0, prefix.size()), prefix) << e.message();
    }
}

}  // namespace projection_test
