// Mutations, disulfide detection, the build specification, conversion and output.


#include "pep_test_support.hpp"
#include "vorn_structure/dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quor_test_support.hpp"
#include "vorn_pep/builder.hpp"
#include "vorn_pep/convert.hpp"
#include "vorn_pep/edit.hpp"
#include "vorn_pep/json_spec.hpp"
#include "vorn_structure/dispatch.hpp"

namespace edit_test {

namespace {

using namespace vorn_pep;
namespace fs = std::filesystem;

using pep_test::error_of;

// Builds a residue from the given parts and leaves its other fields at their defaults. The atom
// list may stay empty, which several tests below use to get a residue without a backbone.
Residue residue_of(ResName name, std::int32_t resid, std::vector<Atom> atoms = {}) {
    Residue r;
    r.res_name = name;
    r.resid = resid;
    r.atoms = std::move(atoms);
    return r;
}

TEST(PepMutation, ParsesSpecs) {
    // The first letter is the source, the last the target, and what lies between is the position;
    // blanks around the spec do not count.
    const Mutation m = parse_mutation_spec(" A5G ");
    EXPECT_EQ(m.source, ResName::ALA);
    EXPECT_EQ(m.position, 5u);
    EXPECT_EQ(m.target, ResName::GLY);
    EXPECT_EQ(parse_mutation_spec("A+5G").position, 5u);
    EXPECT_EQ(parse_mutation_spec("A05G").position, 5u);
    // Length is judged before the letters: "A1" is reported as too short although '1' is no amino
    // acid either. A minus sign is refused where a plus is taken, and the long run of nines has to
    // fail as an invalid position instead of wrapping round to a small number.
    const std::vector<std::pair<const char*, const char*>> errors = {
        {"A5g", "unknown target amino acid 'g'"},      {"a5G", "unknown source amino acid 'a'"},
        {"AG", "mutation spec too short: 'AG'"},       {"A1", "mutation spec too short: 'A1'"},
        {"A-5G", "invalid position in mutation spec: '-5'"}, {"AXG", "invalid position in mutation spec: 'X'"},
        {"B5G", "unknown source amino acid 'B'"},      {"A+G", "invalid position in mutation spec: '+'"},
        {"A99999999999999999999G", "invalid position in mutation spec: '99999999999999999999'"}};
    // error_of returns "<no error>" when nothing is thrown, so a bad spec that gets accepted fails
    // this comparison as well.
    for (const auto& [text, message] : errors) EXPECT_EQ(error_of([&] { parse_mutation_spec(text); }), message);
}

TEST(PepMutation, RebuildsTheSideChainOnTheKeptBackbone) {
    Structure s = make_extended_structure("AGW");
    // The OXT goes onto the last residue, the tryptophan that is mutated next, so the test also
    // covers a terminal oxygen on the mutated residue.
    add_terminal_oxt(s);
    // This must be a copy: the mutation changes the residue in place, and a reference would show
    // the new atoms on both sides of the comparisons.
    const Residue before = s.chains[0].residues[2];
    mutate_residue_checked(s, ResName::TRP, 3, ResName::ALA);
    const Residue& after = s.chains[0].residues[2];
    ASSERT_EQ(after.atoms.size(), 6u);  // N, CA, C, O, OXT, CB
    for (int k = 0; k < 5; ++k) {
        // N, CA, C and O keep places 0 to 3. The fifth atom is compared with the last atom of the
        // old residue, its OXT, which now stands ahead of the side chain.
        EXPECT_EQ(after.atoms[k].name, before.atoms[k < 4 ? k : before.atoms.size() - 1].name);
        // The comparison is exact, without a tolerance, because kept atoms must hold their old
        // coordinates and not be rebuilt close to them.
        EXPECT_EQ(after.atoms[k].position, before.find(after.atoms[k].name)->position);
    }
    EXPECT_EQ(after.atoms[5].name, "CB");
    EXPECT_EQ(after.resid, 3);

    // Glycine has no side chain, and the first residue carries no OXT, so just the four backbone
    // atoms remain.
    mutate_residue_checked(s, ResName::ALA, 1, ResName::GLY);
    EXPECT_EQ(s.chains[0].residues[0].atoms.size(), 4u);
    // Position 3 became an alanine above, so a spec that expects glycine there must be refused by
    // the check of the source residue.
    EXPECT_EQ(error_of([&] { mutate_residue_checked(s, ResName::GLY, 3, ResName::ALA); }),
              "mutation at position 3: expected GLY but found ALA");

    // Caps do not count; positions run over chains.
    Structure capped;
    // With the two caps left out, ALA 2 is position 1 and GLY 3 is position 2. None of these
    // residues has atoms, which matters for the last two checks on this structure.
    capped.add_chain(Chain{{residue_of(ResName::ACE, 1), residue_of(ResName::ALA, 2), residue_of(ResName::GLY, 3),
                            residue_of(ResName::NME, 4)},
                           U'A'});
    // An empty source skips the check of the residue's name. Position 3 does not exist, but a
    // residue numbered 3 does, so the message adds which position that residue has.
    EXPECT_EQ(error_of([&] { mutate_residue_checked(capped, std::nullopt, 3, ResName::ALA); }),
              "position 3 out of range (1..=2): a mutation's number counts the residues from 1 in file order (caps left out), not residue numbers; residue number 3 (GLY, chain A) is position 2");
    // No residue here is numbered 0, so the message ends without the hint about a residue number.
    EXPECT_EQ(error_of([&] { mutate_residue_checked(capped, std::nullopt, 0, ResName::ALA); }),
              "position 0 out of range (1..=2): a mutation's number counts the residues from 1 in file order (caps left out), not residue numbers");
    // Replacing a residue by its own kind still rebuilds the side chain, and placing CB needs the
    // backbone N that this empty residue lacks.
    EXPECT_EQ(error_of([&] { mutate_residue_checked(capped, ResName::ALA, 1, ResName::ALA); }),
              "missing parent atom 'N' during mutation");
    // Glycine has no side chain to place, so the same empty residue can be mutated without any
    // parent atom.
    EXPECT_NO_THROW(mutate_residue_checked(capped, ResName::ALA, 1, ResName::GLY));

    Structure two = make_multi_chain_structure(
        {ChainSpec{parse_three_letter_sequence("ALA-ALA-ALA"), U'A', std::nullopt},
         ChainSpec{parse_three_letter_sequence("GLY-MSE-GLY-GLY"), U'B', std::nullopt}});
    // Chain A holds positions 1 to 3, so position 5 is the second residue of chain B, the MSE. A
    // source of MET matches it, although its output name differs.
    mutate_residue_checked(two, ResName::MET, 5, ResName::LEU);
    const Residue& leu = two.chains[1].residues[1];
    EXPECT_EQ(leu.output_name(), "LEU");
    // The mark that made the residue an MSE has to go with the mutation, or the new leucine would
    // still be written under the old name.
    EXPECT_FALSE(leu.non_standard_kind);
    // Methionine has no CD2, so finding one shows that the side chain was really replaced and not
    // merely renamed.
    EXPECT_NE(leu.find("CD2"), nullptr);
}

TEST(PepMutation, KeepsCarboxylateOxygensNamedByOtherPrograms) {
    // GROMACS, CHARMM and MDAnalysis name the C-terminal oxygens OC1/OC2, OT1/OT2 and O1/O2.
    const std::pair<const char*, const char*> names_of[] = {{"OC1", "OC2"}, {"OT1", "OT2"}, {"O1", "O2"}, {"O", "OXT"}};
    for (const auto& [first, second] : names_of) {
        SCOPED_TRACE(first);
        Structure s = make_extended_structure("AG");
        add_terminal_oxt(s);
        Residue& gly = s.chains[0].residues[1];
        // find gives access to the stored atom, so the name is changed in the structure itself.
        // The last pair of the list changes nothing and serves as the control case.
        gly.find("O")->name = first;
        gly.find("OXT")->name = second;
        // The copy is taken after the renaming, so that the old positions can be looked up below
        // under the aliases.
        const Residue before = gly;
        mutate_residue_checked(s, ResName::GLY, 2, ResName::ALA);
        const Residue& ala = s.chains[0].residues[1];
        std::vector<std::string> names;
        for (const Atom& a : ala.atoms) names.push_back(a.name);
        // Besides the standard names, this fixes the order: both oxygens come before the rebuilt
        // CB, whatever they were called in the input.
        EXPECT_EQ(names, (std::vector<std::string>{"N", "CA", "C", "O", "OXT", "CB"}));
        // The positions show that the oxygens were not swapped: the first alias of a pair becomes
        // O and the second becomes OXT.
        EXPECT_EQ(ala.find("O")->position, before.find(first)->position);
        EXPECT_EQ(ala.find("OXT")->position, before.find(second)->position);
    }
}

// Only a name not yet taken is given, to the first alias found: an O that stands keeps an alias
// beside it as it is, and a second alias of the same oxygen keeps its name.
TEST(PepMutation, CarboxylateNamesAlreadyTakenAreLeftAlone) {
    // In the first case O exists, so OC1 keeps its name and just OC2 turns into OXT. In the
    // second, OC1 comes first and takes O, O1 then finds that name taken, and OC2 becomes OXT.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"O", "OC1", "OC2"}, {"O", "OC1", "OXT"}},
        {{"OC1", "O1", "OC2"}, {"O", "O1", "OXT"}},
    };
    for (const auto& [given, named] : cases) {
        Residue gly = residue_of(ResName::GLY, 2, {Atom("N", "N", {}), Atom("CA", "C", {}), Atom("C", "C", {})});
        for (std::size_t k = 0; k < given.size(); ++k) gly.atoms.emplace_back(given[k], "O", std::array<double, 3>{double(k), 0, 0});
        name_carboxylate_oxygens(gly);
        std::vector<std::string> names;
        // Entries 0 to 2 are N, CA and C from the line that builds the residue, so the oxygens
        // start at index 3.
        for (std::size_t k = 3; k < gly.atoms.size(); ++k) names.push_back(gly.atoms[k].name);
        EXPECT_EQ(names, named) << given[0];
    }
}

// A residue numbered 0 is named in the hint of a position out of range.
TEST(PepMutation, APositionOutOfRangeNamesTheResidueOfThatNumber) {
    Structure s = make_extended_structure("AG");
    // Numbers 0 and 1 now stand at positions 1 and 2. A residue number of 0 is a valid number here
    // and must not be taken for "none".
    s.chains[0].residues[0].resid = 0;
    s.chains[0].residues[1].resid = 1;
    const std::string message = error_of([&] { mutate_residue_checked(s, std::nullopt, 0, ResName::ALA); });
    EXPECT_NE(message.find("; residue number 0 (ALA, chain A) is position 1"), std::string::npos) << message;
}

TEST(PepMutation, KeepsHandednessAndReportsContacts) {
    // N-C-CA-CB is about +122 degrees at an L centre and -122 at a D centre.
    const auto improper = [](const Residue& r) {
        // The sign of this angle tells the two hands apart. The limits of -100 and 100 below leave
        // about 22 degrees of room around the ideal values.
        return dihedral_deg(r.find("N")->position, r.find("C")->position, r.find("CA")->position,
                            r.find("CB")->position);
    };
    // Lower-case letters ask for D residues, so the valine put in the middle must come out on the
    // D side too, although the target is given without a hand.
    Structure d = make_extended_structure("aaaaa");
    mutate_residue_checked(d, ResName::ALA, 3, ResName::VAL);
    EXPECT_LT(improper(d.chains[0].residues[2]), -100.0);
    Structure l = make_extended_structure("AAAAA");
    mutate_residue_checked(l, ResName::ALA, 3, ResName::VAL);
    EXPECT_GT(improper(l.chains[0].residues[2]), 100.0);
    // The site is a pair of zero-based indices, chain and then residue: position 3 of a single
    // chain gives {0, 2}. Position 6 lies past the five residues and gives an empty result.
    EXPECT_EQ(mutation_site(l, 3), (std::pair<std::size_t, std::size_t>{0, 2}));
    EXPECT_FALSE(mutation_site(l, 6));

    // A regular chain has no contact under the clash distance; a helix's proline puts its CD
    // onto the carbonyl O four residues back.
    EXPECT_FALSE(closest_contact(make_preset_structure("ACDEGHKLMNQRSV", RamaPreset::AlphaHelix)));
    // The twenty letters appear in both cases, so the built geometry of each residue is checked in
    // its L and its D form.
    EXPECT_FALSE(closest_contact(make_extended_structure("ACDEFGHIKLMNPQRSTVWYacdefhiklmnpqrstvwy")));
    // The proline is residue 5, and four residues back is residue 1, whose O is the other end of
    // the contact.
    const auto helix = closest_contact(make_preset_structure("AAAAPA", RamaPreset::AlphaHelix));
    ASSERT_TRUE(helix);
    EXPECT_NEAR(helix->distance, 1.90, 0.02);
    EXPECT_EQ(helix->first, "O ALA 1 (chain A)");
    EXPECT_EQ(helix->second, "CD PRO 5 (chain A)");

    // A proline put where phi is +60 folds its ring onto the previous residue.
    Structure turn = make_structure("AA", {60}, {140}, std::nullopt);
    // Without a contact here, the one found after the mutation must come from the new proline
    // ring.
    EXPECT_FALSE(closest_contact(turn, mutation_site(turn, 2)));
    mutate_residue_checked(turn, ResName::ALA, 2, ResName::PRO);
    const auto ring = closest_contact(turn, mutation_site(turn, 2));
    ASSERT_TRUE(ring);
    // When a site is passed, the atom of that site is named first, even though its partner stands
    // earlier in the chain.
    EXPECT_EQ(ring->first, "CD PRO 2 (chain A)");
    EXPECT_EQ(ring->second, "C ALA 1 (chain A)");
    // A distance under 1.1 Å is shorter than any bond between two carbons, so this is a true
    // overlap and not a borderline contact.
    EXPECT_LT(ring->distance, 1.1);
}

TEST(PepDisulfide, PairsCloseSulfursGreedily) {
    // Each residue holds nothing but its SG, so an atom's index in the packed output equals the
    // residue's place in the file.
    auto cys = [](std::int32_t resid, Vec3d sg) { return residue_of(ResName::CYS, resid, {Atom("SG", "S", sg)}); };
    Structure s;
    // Residue 3 lies 1.41 Å from residue 1 and 1.44 Å from residue 2, closer than the 2.04 Å
    // between those two, and yet 1 and 2 are paired. The shortest distance therefore does not
    // decide, and residue 3 stays free because both partners are taken.
    s.add_chain(Chain{{cys(1, {0, 0, 0}), cys(2, {2.04, 0, 0}), cys(3, {1.0, 1.0, 0}), cys(4, {10, 0, 0})}, U'A'});
    s.add_chain(Chain{{cys(5, {12.5, 0, 0})}, U'B'});
    // Residue 4 is marked as bridged beforehand, to show that detection takes the mark away again
    // from a cysteine that finds no partner.
    s.chains[0].residues[3].variant = AmberVariant::CYX;
    EXPECT_EQ(detect_disulfides(s), 1u);  // 4–5 are exactly 2.5 Å apart: no bridge
    EXPECT_EQ(s.disulfides, (std::vector<DisulfideBond>{{U'A', U'A', 1, 2}}));
    EXPECT_EQ(s.chains[0].residues[0].output_name(), "CYX");
    EXPECT_EQ(s.chains[0].residues[2].output_name(), "CYS");
    EXPECT_EQ(s.chains[0].residues[3].output_name(), "CYS");
    const auto list = s.disulfides;
    // A second run must find the same bridge and replace the list. Appending would leave the bond
    // in it twice.
    EXPECT_EQ(detect_disulfides(s), 1u);
    EXPECT_EQ(s.disulfides, list);

    const auto packed = structure_to_pack_output(s);
    ASSERT_EQ(packed.bonds.size(), 1u);
    // Packed bonds hold zero-based atom indices, not residue numbers, so the bridge between
    // residues 1 and 2 reads 0 and 1.
    EXPECT_EQ(packed.bonds[0], std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
    // Each entry is the index of a chain's last atom: chain A fills 0 to 3 and chain B is atom 4.
    EXPECT_EQ(packed.ter_after, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(packed.atoms[0].resname, "CYX");
    // Without its SG the residue has no atom to bond, so the bond has to be dropped and must not
    // point at another atom.
    s.chains[0].residues[1].atoms.clear();  // a bridged residue that lost its SG
    EXPECT_TRUE(structure_to_pack_output(s).bonds.empty());
}

TEST(PepConvert, FormatsAndRoundTrips) {
    for (const auto& [path, format] : std::vector<std::pair<const char*, const char*>>{
             {"x.PDB", "pdb"}, {"a/b.mmCIF", "pdbx"}, {"b.cif", "pdbx"}, {"c.rst7", "inpcrd"}, {"c.rst", "inpcrd"},
             {"d.lammps", "lammps"}, {"d.lmp", "lammps"}, {"e.mol2", "mol2"}, {"f.txyz", "pdb"}, {"noext", "pdb"},
             {"ab", "pdb"}, {"", "pdb"}, {"g.gro", "gro"}, {"h.g96", "g96"}, {"i.crd", "crd"}, {"j.pqr", "pqr"}})
        EXPECT_EQ(infer_format(path), format) << path;

    quor_test::TempDir dir("vorn_pep");
    Structure s = make_preset_structure("ACDM", RamaPreset::AlphaHelix);
    // The OXT makes the last residue differ from a plain one, so the atom counts compared below
    // also show whether it survives each format.
    add_terminal_oxt(s);
    for (const char* name : {"p.pdb", "p.gro", "p.cif", "p.pqr"}) {
        const std::string path = (dir / name).string();
        write_structure(s, path);
        const Structure back = read_structure(path);
        ASSERT_EQ(back.chains.size(), 1u) << name;
        ASSERT_EQ(back.chains[0].residues.size(), 4u) << name;
        EXPECT_EQ(back.chains[0].residues[3].atoms.size(), s.chains[0].residues[3].atoms.size()) << name;
        // Atom 1 is the CA. The tolerance comes from GRO, which stores nanometres with three
        // decimals: steps of 0.01 Å, hence a rounding error of up to 0.005 Å.
        EXPECT_NEAR(back.chains[0].residues[2].atoms[1].position[0], s.chains[0].residues[2].atoms[1].position[0], 6e-3);
    }
    // An explicit format wins over the name.
    write_structure(s, (dir / "q.gro").string(), "pdb");
    EXPECT_NE(quor_test::read_text(dir / "q.gro").find("ALA A   1"), std::string::npos);

    EXPECT_EQ(error_of([&] { write_structure(s, ""); }),
              "failed to write '': invalid structure data: output path cannot be empty");
    EXPECT_EQ(error_of([&] { write_structure(s, (dir / "x.pdb").string(), "nope"); }),
              "failed to write '" + (dir / "x.pdb").string() + "': invalid structure data: unsupported output format: nope");
    // Only the start of the message is compared, which leaves the stated reason free.
    EXPECT_EQ(error_of([&] { read_structure((dir / "x.unknown").string()); }).rfind("failed to read '", 0), 0u);

    // Standard output: exactly the file text, and no temporary file left behind.
    ::testing::internal::CaptureStdout();
    write_structure_stdout(s, "pdb");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // p.pdb was written from the same structure above, so it is the reference for the printed
    // text.
    EXPECT_EQ(printed, quor_test::read_text(dir / "p.pdb"));
    EXPECT_EQ(error_of([&] { write_structure_stdout(s, "nope"); }),
              "write failed: invalid structure data: unsupported output format: nope");
    // The temporary directory is shared with other programs, so the search goes by the name
    // prefix.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind("vorn_pep_stdout_", 0), 0u) << name;
    }

    const auto hoh = quor_test::read_text(dir / "p.pdb");
    quor_test::TempDir d2("vorn_pep");
    std::string water = hoh;
    // This changes the first match alone, so one atom record becomes a water. The new name has
    // three letters like the old one, which keeps the fixed columns of the PDB record in place.
    water.replace(water.find("ALA"), 3, "HOH");
    const auto wpath = d2.file("w.pdb", water);
    // A file's waters are left out with a note; the molecule record itself still refuses one.
    std::vector<std::string> notes;
    const Structure dried = read_structure(wpath.string(), &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "1 water molecule (HOH) of the input left out: a peptide structure holds no solvent");
    const auto atoms = [](const Structure& st) {
        std::size_t n = 0;
        for (const Chain& c : st.chains)
            for (const Residue& r : c.residues) n += r.atoms.size();
        return n;
    };
    // The one renamed record is the whole difference: the dried structure has one atom less than
    // the untouched file.
    EXPECT_EQ(atoms(dried) + 1, atoms(read_structure((dir / "p.pdb").string())));
    EXPECT_EQ(error_of([&] {
                  // Reading the molecule directly goes past the water filter of read_structure, so
                  // the conversion meets HOH itself and refuses it.
                  auto m = vorn_structure::read_molecule(wpath, std::nullopt, false, false, std::nullopt);
                  (void)molecule_data_to_structure(std::move(m));
              }),
              "unknown residue name 'HOH' at resid 1");
}

TEST(PepConvert, MoleculeToStructureGroupsChainsAndResidues) {
    vorn_structure::MoleculeData m;
    auto rec = [](const char* name, const char* resname, int resid, char32_t chain) {
        vorn_structure::AtomRecord r;
        r.name = name;
        r.resname = resname;
        r.resid = resid;
        r.chain = chain;
        return r;
    };
    // A chain ends where its letter or segment changes and at a TER record; a residue where its
    // number or insertion code changes.
    m.atoms = {rec("N", "ALA", 1, U'A'), rec("CA", "ALA", 1, U'A'), rec("N", "GLY", 2, U'A'), rec("N", "ALA", 1, U'A'),
               rec("N", "mse", 2, U'B'), rec("N", "ALA", 1, U' '), rec("N", "ALA", 1, U' '), rec("N", "SER", 1, U' '),
               rec("N", "ALA", 3, U' '), rec("N", "ALA", 3, U' ')};
    m.atoms[7].details.emplace().insertion_code = U'A';
    m.atoms[9].segid = "PROB";
    // The entry is an atom index: the chain ends after atom 5, although atom 6 has the same
    // letter, number and residue name.
    m.ter_after = {5};
    const Structure s = molecule_data_to_structure(m);
    ASSERT_EQ(s.chains.size(), 5u);
    // The number falling from 2 back to 1 opens a new residue but not a new chain.
    EXPECT_EQ(s.chains[0].residues.size(), 3u);  // residue numbers 1, 2, 1
    EXPECT_EQ(s.chains[0].residues[0].atoms.size(), 2u);
    // The residue name was given in lower case and is still recognised.
    EXPECT_EQ(s.chains[1].residues[0].output_name(), "MSE");
    EXPECT_EQ(s.chains[2].residues.size(), 1u);  // TER after the first blank-lettered atom
    ASSERT_EQ(s.chains[3].residues.size(), 3u);  // 1, 1A, 3
    EXPECT_EQ(s.chains[3].residues[1].insertion_code, U'A');
    EXPECT_EQ(s.chains[4].segid, "PROB");
    const vorn_structure::PackOutput out = structure_to_pack_output(s);
    EXPECT_EQ(out.atoms[7].details->insertion_code, U'A');
    // Atom 5 opens the third chain, and the made-up segment name keeps it apart from the other
    // blank-lettered chains. A segment name that was read, like PROB, is kept, and chain A needs
    // none because its letter is unique.
    EXPECT_EQ(out.atoms[5].segid, "P3");  // two chains share the blank letter
    EXPECT_EQ(out.atoms[9].segid, "PROB");
    EXPECT_EQ(out.atoms[0].segid, "");
    EXPECT_EQ(error_of([] { molecule_data_to_structure({}); }), "no atoms in input file");
}

TEST(PepConvert, BondsBetweenCysteineSulfursAreTheDisulfides) {
    vorn_structure::MoleculeData m;
    auto rec = [](const char* name, const char* resname, int resid, char32_t chain) {
        vorn_structure::AtomRecord r;
        r.name = name;
        r.resname = resname;
        r.resid = resid;
        r.chain = chain;
        return r;
    };
    m.atoms = {rec("CB", "CYS", 3, U'A'), rec("SG", "CYS", 3, U'A'), rec("SG", "CYX", 9, U'A'),
               rec("SD", "MET", 10, U'A'), rec("SG", "CYS", 2, U'B'), rec("SG", "SER", 4, U'B')};
    // CONECT lists each bond from both ends; CB-SG is within a residue, SG-SD and SG-"SER SG" join no
    // two cysteines.
    m.bonds = {{1, 2}, {2, 1}, {0, 1}, {2, 3}, {4, 5}, {4, 1}};
    const Structure s = molecule_data_to_structure(m);
    ASSERT_EQ(s.disulfides.size(), 2u);
    EXPECT_EQ(s.disulfides[0], (DisulfideBond{U'A', U'A', 3, 9, 0, 0}));
    // The bond was given as {4, 1} but is stored with the earlier atom first. The last two numbers
    // are chain indices, 0 for A and 1 for B.
    EXPECT_EQ(s.disulfides[1], (DisulfideBond{U'A', U'B', 3, 2, 0, 1}));
    // The names stay as read, and the bonds are written back between the two SG atoms.
    EXPECT_EQ(s.chains[0].residues[0].output_name(), "CYS");
    const vorn_structure::PackOutput out = structure_to_pack_output(s);
    EXPECT_EQ(out.bonds, (std::vector<vorn_structure::BondPair>{{1, 2}, {1, 4}}));
    EXPECT_TRUE(unbridged_cyx(s).empty());
    Structure lone = s;
    // With the bridges gone, CYX 9 has no partner and is listed. The cysteines read as CYS are
    // not, since their name claims no bridge.
    lone.disulfides.clear();
    EXPECT_EQ(unbridged_cyx(lone), std::vector<std::string>{"CYX 9 (chain A)"});
}

TEST(PepBuildSpec, ReadsAndExecutes) {
    quor_test::TempDir dir("vorn_pep_spec");
    // Each call writes the text to the same s.json and reads it back, so the errors below can be
    // compared with that file's path.
    auto run = [&](const std::string& text) { return BuildSpec::from_file(dir.file("s.json", text).string()).execute(); };
    auto fails = [&](const std::string& text) { return error_of([&] { run(text); }); };

    EXPECT_EQ(fails("{}"), "must provide 'residues' or 'chains'");
    // One string may hold several residues joined by hyphens, here two and then one. The unknown
    // key is skipped together with its nested value.
    const Structure two = run(R"({"residues": ["ALA-GLY", "SER"], "comment": {"x": [1]}})");
    EXPECT_EQ(two.chains[0].residues.size(), 3u);
    // An array at the top level is read as the fields in their order, and the first of them is the
    // residues.
    EXPECT_EQ(run(R"([["ALA", "GLY"]])").chains[0].residues.size(), 2u);
    // A preset takes precedence over the angles, so a phi without psi is accepted here while the
    // next line refuses it.
    EXPECT_EQ(run(R"({"residues": ["ALA", "GLY"], "preset": "helix", "phi": [1]})").chains[0].residues.size(), 2u);
    EXPECT_EQ(fails(R"({"residues": ["ALA", "GLY"], "phi": [-60]})"), "must provide both phi and psi or neither");
    EXPECT_EQ(run(R"({"residues": ["ALA", "GLY"], "phi": [-60], "psi": [-45], "omega": [170]})").chains.size(), 1u);
    EXPECT_EQ(fails(R"({"residues": ["ALA", "GLY"], "preset": "coil"})"), "unknown preset 'coil'");
    EXPECT_EQ(fails(R"({"chains": [{"id": "AB", "residues": ["ALA"]}]})"), "chain id must be one character, got 'AB'");
    EXPECT_EQ(fails(R"({"chains": [{"id": "", "residues": ["ALA"]}]})"), "chain id must be one character, got ''");
    // The letter é looks like one character but takes two bytes in UTF-8, and it is refused like
    // "AB".
    EXPECT_EQ(fails(R"({"chains": [{"id": "é", "residues": ["ALA"]}]})"), "chain id must be one character, got 'é'");
    EXPECT_EQ(fails(R"({"chains": [{"id": "A", "residues": []}]})"), "empty sequence");
    EXPECT_EQ(fails(R"({"chains": [{"id": "B", "residues": ["ALA"], "preset": "x"}]})"),
              "unknown preset 'x' for chain 'B'");
    EXPECT_EQ(fails(R"({"chains": [["A", ["ALA"]], ["A", ["GLY"]]]})"), "duplicate chain ID 'A'");
    // A chain may be an array or an object, and a null preset counts as absent. The residues
    // beside the chains are not built, so no tryptophan appears.
    const Structure chains = run(R"({"chains": [["A", ["ALA"]], {"id": "B", "residues": ["GLY"], "preset": null}],
                                     "residues": ["TRP"], "preset": "alpha"})");
    ASSERT_EQ(chains.chains.size(), 2u);
    // Residue numbers run on over the chains: the alanine of chain A is 1, so the glycine of chain
    // B is 2.
    EXPECT_EQ(chains.chains[1].residues[0].resid, 2);
    // Dihedral lists beside chains would go unused: each is refused, also alone.
    EXPECT_EQ(fails(R"({"chains": [["A", ["ALA", "GLY"]]], "omega": [0]})"), "omega applies to 'residues', not to 'chains'");
    EXPECT_EQ(fails(R"({"chains": [["A", ["ALA", "GLY"]]], "residues": ["TRP"], "phi": [1]})"),
              "phi applies to 'residues', not to 'chains'");
    // The first list found is the one reported, psi ahead of omega.
    EXPECT_EQ(fails(R"({"chains": [["A", ["ALA", "GLY"]]], "psi": [1], "omega": [0]})"),
              "psi applies to 'residues', not to 'chains'");
    // An omega list serves a preset and the default backbone as it serves explicit angles.
    for (const char* preset : {R"("preset": "alpha", )", ""}) {
        // Three residues have two peptide bonds and so need two omega values. The 0 makes the
        // first bond cis, which the dihedral CA-C-N-CA below measures.
        const Structure cis = run(std::string(R"({"residues": ["ALA", "GLY", "SER"], )") + preset + R"("omega": [0, 180]})");
        const auto& r = cis.chains[0].residues;
        EXPECT_NEAR(dihedral_deg(r[0].find("CA")->position, r[0].find("C")->position, r[1].find("N")->position,
                                 r[1].find("CA")->position),
                    0.0, 1e-6);
    }
    // Two residues have one peptide bond, so a list of two values is one too long.
    EXPECT_EQ(fails(R"({"residues": ["ALA", "GLY"], "preset": "alpha", "omega": [0, 0]})"),
              "omega array must have length sequence_len - 1");

    // Mutations come before OXT and disulfide detection.
    const Structure ss = run(R"({"residues": ["CYS", "GLY", "GLY", "ALA"], "preset": "alpha",
                                 "mutations": ["G2A"], "oxt": true, "detect_ss": true})");
    EXPECT_EQ(ss.chains[0].residues[1].output_name(), "ALA");
    EXPECT_NE(ss.chains[0].residues[3].find("OXT"), nullptr);
    // The first mutation passes. The second expects an alanine at position 2, where the glycine
    // still stands.
    EXPECT_EQ(fails(R"({"residues": ["ALA", "GLY"], "mutations": ["A1G", "A2G"]})"),
              "mutation at position 2: expected ALA but found GLY");

    const std::string path = (dir / "s.json").string();
    // Column 18 is the closing quote of "ALA": the position given is the end of the offending
    // value.
    EXPECT_EQ(fails(R"({"residues": "ALA"})"),
              "invalid JSON in '" + path + "': invalid type: string \"ALA\", expected a sequence at line 1 column 18");
    // A null is refused for this flag, unlike the null preset of a chain above.
    EXPECT_EQ(fails(R"({"oxt": null})").rfind("invalid JSON in '" + path + "': invalid type: null, expected a boolean", 0), 0u);
    EXPECT_EQ(fails(R"({"oxt": true, "oxt": false})").find("duplicate field `oxt`") != std::string::npos, true);
    EXPECT_EQ(fails(R"({"chains": [{"residues": []}]})").find("missing field `id`") != std::string::npos, true);
    // An array for a chain may leave out the preset at its end, as ["A", ["ALA"]] does above, but
    // not the residues.
    EXPECT_EQ(fails(R"({"chains": [["A"]]})").find("invalid length 1, expected struct ChainDef with 3 elements") !=
                  std::string::npos,
              true);
    EXPECT_EQ(fails("5").find("expected struct BuildSpec") != std::string::npos, true);
    EXPECT_EQ(error_of([&] { BuildSpec::from_file((dir / "missing.json").string()); }),
              "failed to read '" + (dir / "missing.json").string() + "': No such file or directory");
}

}  // namespace

}  // namespace edit_test
