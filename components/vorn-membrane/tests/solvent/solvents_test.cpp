// Solvent and ion libraries: name normalisation, lookup order, fixed molecules, the registry,
// amino acids, tail-code molecules, the ion library and species resolution.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/solvent/solvents.hpp"

namespace solvent_solvents_test {

namespace {
using namespace vorn_membrane;

// The separator goes in only once something has been written, so the result has no leading or
// trailing space and an empty list gives "". Order is kept, which lets one string comparison check
// the names, the count and the sequence of beads.
std::string bead_names(const std::vector<SolventLibraryBead>& beads) {
    std::string out;
    for (const auto& b : beads) out += (out.empty() ? "" : " ") + b.name;
    return out;
}

// Plain float sum, so partial charges that cancel on paper may leave a small remainder. Callers
// that expect zero from several fractional charges therefore compare with EXPECT_NEAR.
float charge(const std::vector<SolventLibraryBead>& beads) {
    float q = 0;
    for (const auto& b : beads) q += b.charge_e;
    return q;
}

TEST(BuildSolvents, NormalisationAndIonFallbackNames) {
    EXPECT_EQ(normalize_library_name("Hexa-2-one"), "HEXA2ONE");
    EXPECT_EQ(normalize_library_name(" W "), "W");
    EXPECT_EQ(normalize_library_name("Na+"), "NA");
    EXPECT_EQ(normalize_library_name("tip3p"), "TIP3P");
    // Letters are upper-cased and everything except ASCII letters and digits is dropped, so a name
    // made of an accented letter and signs ends up empty. Callers have to cope with an empty
    // result.
    EXPECT_EQ(normalize_library_name("é+-"), "");
    EXPECT_EQ(ion_atom_name("Zn2+"), "ZN2");
    // Atom names are cut to five characters after normalising: LITHIUM becomes LITHI. When nothing
    // survives, as with "+-" below, the fallback is ION.
    EXPECT_EQ(ion_atom_name("Lithium"), "LITHI");
    EXPECT_EQ(ion_atom_name("+-"), "ION");
}

TEST(BuildSolvents, NamesResolveToTheirEntries) {
    struct Case {
        const char* input;
        const char* entry;  // nullptr: no entry
        const char* beads;
    };
    // Entry name and bead list are both checked because neither identifies a model alone: TIP3P
    // and CHARMM-TIP3P both give TIP3 but with different beads, while TIP3P and SOL-TIP3P share
    // beads under different entry names. PRO must give the single-bead solvent, not an amino acid
    // with a BB bead. NaW has no entry here although the ion library knows it.
    const Case cases[] = {
        {"hexadecane", "HD", "C1 C2 C3 C4"},
        {"Hexa-decane", "HD", "C1 C2 C3 C4"},
        {"HD", "HD", "C1 C2 C3 C4"},
        {"PRO", "PRO", "PRO"},
        {"PROP", "PRO", "PRO"},
        {"propanol", "PRO", "PRO"},
        {"w", "W", "W"},
        {" W ", "W", "W"},
        {"W-", "W", "W"},
        {"TIP3P", "TIP3", "OW HW1 HW2"},
        {"tip3p", "TIP3", "OW HW1 HW2"},
        {"TIP-3P", "TIP3", "OW HW1 HW2"},
        {"SOL-TIP3P", "SOL", "OW HW1 HW2"},
        {"SOL_TIP4P", "SOL", "OW HW1 HW2 MW"},
        {"TIP5P-SOL", "SOL", "OW HW1 HW2 LP1 LP2"},
        {"CHARMM-TIP3P", "TIP3", "OH2 H1 H2"},
        {"AMBER-TIP3P", "TP3", "O H1 H2"},
        {"OPC", "OPC", "O H1 H2 EPW"},
        {"HOH", nullptr, ""},
        {"WAT", nullptr, ""},
        {"H2O", nullptr, ""},
        {"SPC", nullptr, ""},
        {"TP3P", nullptr, ""},
        {"MIM", "C1", "SI1 SI2 SI3"},
        {"SUCROSE", "SUCR", "A B C VS A B C VS"},
        {"SUCR", "SUCR", "A B C VS A B C VS"},
        {"CARBONTETRACHLORIDE", "TCM", "CX"},
        {"TETRACHLOROMETHANE", "TCM", "CX"},
        {"T-BUTYL-ACETATE", "TBA", "R1 R2"},
        {"TERTBUTYLACETATE", "TBA", "R1 R2"},
        {"DMS", "DMSO", "S1 O2"},
        {"HEPTANONE", "HPN", "C1 R2"},
        {"HEPTA-2-ONE", "HPN", "C1 R2"},
        {"DMA", "DMAD", "CNO"},
        {"wt4", "WT4", "WN1 WN2 WP1 WP2"},
        {"HSP", "HSP", "BB SC1 SC2 SC3"},
        {"GLY", "GLY", "BB"},
        {"TRP", "TRP", "BB SC1 SC2 SC3 SC4 SC5"},
        {"aspp", "ASPP", "BB SC1"},
        {"XYZ", nullptr, ""},
        {"NaW", nullptr, ""},
        {"ARGX", nullptr, ""},
        {"DPDG", "DPDG", "COH GL1 GL2 C1A C2A C3A C4A C1B C2B C3B C4B"},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto e = lookup_solvent_library(c.input);
        // Must come before the comparisons below, since a null entry cannot be compared with a
        // string.
        if (!c.entry) {
            EXPECT_FALSE(e) << c.input;
            continue;
        }
        // An assertion rather than an expectation because the next lines dereference e. The first
        // name that fails to resolve ends the test, so later rows are not checked in that run.
        ASSERT_TRUE(e) << c.input;
        EXPECT_EQ(e->name, c.entry) << c.input;
        EXPECT_EQ(bead_names(e->beads), c.beads) << c.input;
    }
}

TEST(BuildSolvents, NumbersOfFixedAndRegistryEntries) {
    const auto w = *lookup_solvent_library("W");
    EXPECT_FLOAT_EQ(w.mapping_ratio, 4.0f);
    EXPECT_FLOAT_EQ(w.molar_mass_g_mol, 18.01528f);
    EXPECT_FLOAT_EQ(w.density_kg_m3, 996.69f);
    EXPECT_FLOAT_EQ(lookup_solvent_library("SW")->mapping_ratio, 3.0f);
    EXPECT_FLOAT_EQ(lookup_solvent_library("TW")->mapping_ratio, 2.0f);
    const auto pro = *lookup_solvent_library("PRO");
    EXPECT_FLOAT_EQ(pro.molar_mass_g_mol, 60.1f);
    EXPECT_FLOAT_EQ(pro.density_kg_m3, 803.0f);
    EXPECT_FLOAT_EQ(lookup_solvent_library("MEO")->mapping_ratio, 2.0f);
    // MIM resolves to the entry named C1, whose three beads together carry +1, so the charge is
    // checked as a sum and not per bead.
    const auto mim = *lookup_solvent_library("MIM");
    EXPECT_FLOAT_EQ(mim.molar_mass_g_mol, 97.14f);
    EXPECT_FLOAT_EQ(mim.density_kg_m3, 1000.0f);
    EXPECT_FLOAT_EQ(charge(mim.beads), 1.0f);
    const auto tip4 = *lookup_solvent_library("TIP4P");
    EXPECT_FLOAT_EQ(tip4.beads[3].offset_angstrom[1], 0.32f);
    EXPECT_FLOAT_EQ(tip4.beads[3].charge_e, -1.04f);
    // EXPECT_FLOAT_EQ allows only a few representable steps, which is almost nothing around zero,
    // so a rounding remainder would fail it. The absolute tolerance of 1e-6 absorbs that.
    EXPECT_NEAR(charge(lookup_solvent_library("OPC")->beads), 0.0f, 1e-6);
    EXPECT_NEAR(charge(lookup_solvent_library("TIP5")->beads), 0.0f, 1e-6);
    const auto hd = *lookup_solvent_library("HD");
    // Offsets are in ångström, while the bond lengths in the next test are in nanometres.
    EXPECT_FLOAT_EQ(hd.beads[2].offset_angstrom[0], 2.325f);
    EXPECT_FLOAT_EQ(hd.molar_mass_g_mol, 226.44f);
    // HSP splits its +1 evenly over SC2 and SC3, at indices 2 and 3. HIS must stay neutral at
    // index 2, which keeps the two forms apart.
    const auto hsp = *lookup_solvent_library("HSP");
    EXPECT_FLOAT_EQ(hsp.beads[2].charge_e, 0.5f);
    EXPECT_FLOAT_EQ(hsp.beads[3].charge_e, 0.5f);
    EXPECT_FLOAT_EQ(lookup_solvent_library("HIS")->beads[2].charge_e, 0.0f);
    EXPECT_FLOAT_EQ(lookup_solvent_library("ASP")->beads[1].charge_e, -1.0f);
    // GLU reports the same 18.01528 as W, so this field cannot be read as the mass of the residue
    // itself.
    EXPECT_FLOAT_EQ(lookup_solvent_library("GLU")->molar_mass_g_mol, 18.01528f);
    EXPECT_FLOAT_EQ(charge(lookup_solvent_library("DA")->beads), -1.0f);
}

TEST(BuildSolvents, BuiltInBondsAndTheMoleculeTemplateTable) {
    const auto hd = standard_solvent_bonds("HD");
    ASSERT_EQ(hd.size(), 3u);
    const double lengths[] = {0.475, 0.47, 0.475};
    // Bonds form a linear chain in bead order: bond i joins beads i and i + 1, so four beads give
    // the three bonds asserted above.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hd[i].bead_indices[0], i);
        EXPECT_EQ(hd[i].bead_indices[1], i + 1);
        EXPECT_NEAR(*hd[i].length_nm, lengths[i], 1e-6);
        EXPECT_NEAR(*hd[i].force_kj_mol_nm2, 3800.0, 1e-6);
    }
    // Bond lookup neither changes case nor follows aliases, unlike the library lookup.
    // "hexadecane" has to be resolved to HD first, and that entry name passed on; any other
    // spelling silently yields no bonds.
    EXPECT_TRUE(standard_solvent_bonds("hd").empty());
    EXPECT_TRUE(standard_solvent_bonds("HEXADECANE").empty());
    EXPECT_TRUE(standard_solvent_bonds("ACN").empty());
    EXPECT_NEAR(*standard_solvent_bonds("IBA")[0].force_kj_mol_nm2, 3500.0, 1e-6);

    // Pins the table size, so adding or removing a template means updating this number.
    EXPECT_EQ(molecule_template_count(), 66u);
    const auto arg = *lookup_molecule_template("arg");
    EXPECT_EQ(arg.source_key, "martini3_amino_acid_library.ARG");
    EXPECT_EQ(bead_names(arg.beads), "BB SC1 SC2");
    // Templates are a separate table from the solvent library: PRO here has BB and SC1, whereas
    // lookup_solvent_library("PRO") gives one bead named PRO.
    EXPECT_EQ(bead_names(lookup_molecule_template("PRO")->beads), "BB SC1");
    EXPECT_EQ(lookup_molecule_template("SUCROSE")->source_key, "martini3_sugar_library.SUCR");
    EXPECT_EQ(lookup_molecule_template("nawx"), std::nullopt);
    EXPECT_FLOAT_EQ(lookup_molecule_template("CLW")->beads[0].charge_e, -1.0f);
    EXPECT_FLOAT_EQ(charge(lookup_molecule_template("DIM")->beads), 1.0f);
}

TEST(BuildSolvents, TailCodeMolecules) {
    struct Case {
        const char* input;
        const char* entry;  // nullptr: no entry
        std::size_t beads;
        float charge;
    };
    // Bead counts are head beads plus one per tail letter: dg:CC+CD is 3 + 2 + 2 = 7, and the
    // cardiolipin row is 7 + 4 + 3 + 3 + 3 = 20. Most names append the whole tails, but
    // cardiolipin and sphingolipid names take only each tail's first letter, so CDCC,CCC,TCC,DCC
    // becomes LCCTD. The prefix ignores case but the tail does not: c is accepted, d is not. A
    // wrong number of tails or an empty tail gives no entry.
    const Case cases[] = {
        {"hydrocarbon:cccc", "HCcccc", 4, 0},
        {"hc:C", "HCC", 1, 0},
        {"hc:CCCCCCCCCCCC", "HCCCCCCCCCCCCC", 12, 0},
        {"HYDROCARBON:CC", "HCCC", 2, 0},
        {"Hydrocarbon:CC", "HCCC", 2, 0},
        {"hydrocarbon::CC", nullptr, 0, 0},
        {"HYDRO-CARBON:CC", nullptr, 0, 0},
        {"fatty-acid:CDCC", "FACDCC", 5, -1},
        {"fatty-acid-CDCC", nullptr, 0, 0},
        {"dg:CC+CD", "DGCCCD", 7, 0},
        {"dg:CC,CD,CC", nullptr, 0, 0},
        {"dg:,CC", nullptr, 0, 0},
        {"diglyceride: CC , CD", "DGCCCD", 7, 0},
        {"diglyceride:CCCC,CDCC", "DGCCCCCDCC", 11, 0},
        {"fa:CC,CC", nullptr, 0, 0},
        {"hc:CdC", nullptr, 0, 0},
        {"hc:", nullptr, 0, 0},
        {"bmp2:CDCC,CDCC", "B2CDCCCDCC", 13, -1},
        {"bmp3:CDCC,CDCC", "B3CDCCCDCC", 13, -1},
        {"cl:C,C,C,C", "LCCCC", 11, 0},
        {"cardiolipin:CDCC,CCC,TCC,DCC", "LCCTD", 20, 0},
        {"sphingolipid:PC,TCCC,CCCC", "SPCTC", 12, 0},
        {"sphingolipid:CER,TCCC,CCCC", "SCTC", 11, 0},
        {"sphingolipid:SM,TCCC,CCCC", nullptr, 0, 0},
        {"sm:P3,TCCC,CCCC", "SP3TC", 18, -5},
        {"XSM", "XSM", 14, 0},
        {"TOCL", "TOCL", 23, 0},
        {"DO3B", "DO3B", 13, -1},
        {"IC3", "IC3", 5, 0},
        {"TO", "TO", 15, 0},
        {"OA", "OA", 5, -1},
    };
    for (const auto& c : cases) {
        const auto e = lookup_tailcode_solvent_library(c.input);
        if (!c.entry) {
            EXPECT_FALSE(e) << c.input;
            continue;
        }
        ASSERT_TRUE(e) << c.input;
        EXPECT_EQ(e->name, c.entry) << c.input;
        EXPECT_EQ(e->beads.size(), c.beads) << c.input;
        EXPECT_NEAR(charge(e->beads), c.charge, 1e-5) << c.input;
        // Each resolved row must report one molecule per unit and the same density as W, whatever
        // its size.
        EXPECT_FLOAT_EQ(e->mapping_ratio, 1.0f);
        EXPECT_FLOAT_EQ(e->density_kg_m3, 996.69f);
    }
    const auto hc = *lookup_tailcode_solvent_library("hydrocarbon:cccc");
    EXPECT_EQ(bead_names(hc.beads), "C1A C2A C3A C4A");
    // Tail beads step down z by 3 Å from zero: index 3 sits at -9 and index 11 at -33.
    EXPECT_FLOAT_EQ(hc.beads[3].offset_angstrom[2], -9.0f);
    EXPECT_EQ(lookup_tailcode_solvent_library("hc:CCCCCCCCCCCC")->beads[11].name, "C12A");
    EXPECT_FLOAT_EQ(lookup_tailcode_solvent_library("hc:CCCCCCCCCCCC")->beads[11].offset_angstrom[2], -33.0f);
    // A bead name is the tail letter with its case kept, the position counted from 1, then the
    // tail's letter, so D in fourth place becomes D4A.
    EXPECT_EQ(bead_names(lookup_tailcode_solvent_library("hc:ctFD")->beads), "C1A t2A F3A D4A");
    // The two bmp forms have equal counts and charge in the table, so only the order of the GL and
    // OH beads tells them apart.
    EXPECT_EQ(bead_names(lookup_tailcode_solvent_library("bmp3:C,C")->beads), "PO4 GL1 OH1 C1A GL2 OH2 C1B");
    EXPECT_EQ(bead_names(lookup_tailcode_solvent_library("bmp2:C,C")->beads), "PO4 OH1 GL1 C1A OH2 GL2 C1B");
    // Each half lists its head beads and then its own tails, with the half's number as the last
    // digit. With four-letter tails, as in TOCL below, the first tail therefore fills indices 4 to
    // 7.
    EXPECT_EQ(bead_names(lookup_tailcode_solvent_library("cl:C,C,C,C")->beads),
              "GLC PO41 GL11 GL21 C1A1 C1B1 PO42 GL12 GL22 C1A2 C1B2");
    const auto tocl = *lookup_tailcode_solvent_library("TOCL");
    EXPECT_EQ(tocl.beads[4].name, "C1A1");
    EXPECT_EQ(tocl.beads[7].name, "C4A1");
    EXPECT_EQ(bead_names(lookup_tailcode_solvent_library("IC4")->beads),
              bead_names(lookup_tailcode_solvent_library("IC5")->beads));
    const auto xsm = *lookup_tailcode_solvent_library("XSM");
    EXPECT_EQ(bead_names(xsm.beads), "NC3 PO4 OH1 AM2 T1A C2A C3A C4A C1B C2B C3B C4B C5B C6B");
    const auto p3 = *lookup_tailcode_solvent_library("sm:P3,TCCC,CCCC");
    EXPECT_EQ(p3.beads[0].name, "C1");
    EXPECT_FLOAT_EQ(p3.beads[0].offset_angstrom[2], 6.333333f);
    EXPECT_EQ(p3.beads[4].name, "PO4");
    EXPECT_EQ(p3.beads[7].name, "P5");
    EXPECT_FLOAT_EQ(p3.beads[7].offset_angstrom[2], 12.166667f);
    // Outer blanks are trimmed and only the first separator splits, so later ones stay in the
    // second part. Without a separator there is no result.
    EXPECT_EQ(split_tailcode_solvent_name(" a_b-c "), (std::pair<std::string, std::string>{"a", "b-c"}));
    EXPECT_EQ(split_tailcode_solvent_name("abc"), std::nullopt);
}

TEST(BuildSolvents, IonLibrary) {
    struct Case {
        const char* input;
        const char* molecule;  // nullptr: no entry
        const char* atom;
        int charge;
        int default_charge;
    };
    // A name stored with its sign wins over the stripped one: "ca+" finds CA+ with charge 1, while
    // "Ca" and "CA++" find CA with charge 2. Otherwise the sign is ignored, so "Na-" is still +1.
    // The default request charge is separate from the ion's charge and is 1 for CA and MG.
    const Case cases[] = {
        {"Na", "NA", "NA", 1, 1},       {" Na ", "NA", "NA", 1, 1},   {"Na+", "NA", "NA", 1, 1},
        {"Cl-", "CL", "CL", -1, -1},   {"NA", "NA", "NA", 1, 1},     {"Na-", "NA", "NA", 1, 1},
        {"CL", "CL", "CL", -1, -1},     {"nc3", "NC3+", "NC3", 1, 1}, {"NC3+", "NC3+", "NC3", 1, 1},
        {"ca+", "CA+", "CA+", 1, 1},    {"Ca", "CA", "CA", 2, 1},     {"CA++", "CA", "CA", 2, 1},
        {"Mg", "MG", "MG", 2, 1},       {"ACE", "ACE", "CL", -1, -1}, {"ID", "IOD", "ID", -1, -1},
        {"IOD", "IOD", "ID", -1, -1},   {"naw", "NaW", "NaW", 1, 1},  {"ClW", "ClW", "ClW", -1, -1},
        {"CLO4-", "CLO4", "CLO", -1, -1}, {"Ca2+", nullptr, "", 0, 0}, {"Mg2+", nullptr, "", 0, 0},
        {"", nullptr, "", 0, 0},        {"Zn", nullptr, "", 0, 0},
    };
    for (const auto& c : cases) {
        const auto e = lookup_ion_library(c.input);
        if (!c.molecule) {
            EXPECT_FALSE(e) << c.input;
            continue;
        }
        ASSERT_TRUE(e) << c.input;
        EXPECT_EQ(e->molecule_name, c.molecule) << c.input;
        EXPECT_EQ(e->atom_name, c.atom) << c.input;
        EXPECT_EQ(e->charge_e, c.charge) << c.input;
        EXPECT_EQ(e->default_request_charge, c.default_charge) << c.input;
    }
    // The digit survives normalising, giving CA2 and not CA, which is consistent with "Ca2+"
    // having no entry above.
    EXPECT_EQ(ion_atom_name("Ca2+"), "CA2");
}

TEST(BuildSolvents, SpeciesResolution) {
    // XYZ is in no library, so the policy's own numbers must come through unchanged, with one
    // neutral bead named after the solvent.
    SolventPolicy xyz;
    xyz.name = "XYZ";
    xyz.mapping_ratio = 3.0f;
    xyz.molar_mass_g_mol = 50.0f;
    xyz.density_kg_m3 = 900.0f;
    auto s = resolved_solvent_species(xyz);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].name, "XYZ");
    EXPECT_EQ(s[0].charge_e, 0.0f);
    ASSERT_EQ(s[0].beads.size(), 1u);
    EXPECT_EQ(s[0].beads[0].name, "XYZ");
    EXPECT_FLOAT_EQ(s[0].mapping_ratio, 3.0f);
    EXPECT_FLOAT_EQ(s[0].molar_mass_g_mol, 50.0f);
    EXPECT_FLOAT_EQ(s[0].density_kg_m3, 900.0f);
    EXPECT_FLOAT_EQ(s[0].ratio, 1.0f);

    SolventPolicy dflt;  // W with the default numbers
    s = resolved_solvent_species(dflt);
    EXPECT_EQ(s[0].name, "W");
    EXPECT_FLOAT_EQ(s[0].mapping_ratio, 4.0f);

    SolventPolicy mix;
    // Fields run name, ratio, mapping ratio, molar mass, density, charge. A number left at its
    // default (4, 18.01528, 996.69, 0) counts as not set and gives way to the library; any other
    // value overrides it. So the first MEO gets mapping ratio 2 and the second keeps 3.
    mix.species = {{"MEO", 0.5f, 4.0f, 18.01528f, 996.69f, 0.0f},
                   {"MEO", 0.5f, 3.0f, 18.01528f, 996.69f, 0.0f},
                   {"BF4", 1.0f, 4.0f, 18.01528f, 996.69f, 0.0f},
                   {"BF4", 1.0f, 4.0f, 18.01528f, 996.69f, -2.0f},
                   {"methanol", 1.0f, std::numeric_limits<float>::quiet_NaN(), 18.01528f, 996.69f, 0.0f},
                   {"--", 1.0f, 4.0f, 18.01528f, 996.69f, 0.5f}};
    s = resolved_solvent_species(mix);
    // Repeated names are neither merged nor reordered, so each input row keeps its own index and
    // ratio.
    ASSERT_EQ(s.size(), 6u);
    EXPECT_FLOAT_EQ(s[0].mapping_ratio, 2.0f);
    EXPECT_FLOAT_EQ(s[0].molar_mass_g_mol, 32.04f);
    EXPECT_FLOAT_EQ(s[0].density_kg_m3, 792.0f);
    EXPECT_FLOAT_EQ(s[0].ratio, 0.5f);
    EXPECT_FLOAT_EQ(s[1].mapping_ratio, 3.0f);
    EXPECT_FLOAT_EQ(s[2].charge_e, -1.0f);
    EXPECT_FLOAT_EQ(s[3].charge_e, -2.0f);
    // The override changes the species charge only; the bead keeps the library's -1, so the two
    // can differ.
    EXPECT_FLOAT_EQ(s[3].beads[0].charge_e, -1.0f);
    EXPECT_EQ(s[4].name, "MEO");
    // NaN differs from the default and so counts as an explicit value. It also equals nothing,
    // itself included, hence isnan.
    EXPECT_TRUE(std::isnan(s[4].mapping_ratio));
    EXPECT_EQ(s[5].name, "--");
    // The name "--" normalises to nothing, so the species keeps it as given while its bead falls
    // back to SOL and takes the policy's charge.
    EXPECT_EQ(s[5].beads[0].name, "SOL");
    EXPECT_FLOAT_EQ(s[5].beads[0].charge_e, 0.5f);
}

TEST(BuildSolvents, KnownNamesInFull) {
    const auto names = known_solvent_library_names();
    // Asserted because the fixed indices below reach 293. They pin the order too: inserting a name
    // early shifts each later position.
    ASSERT_EQ(names.size(), 294u);
    EXPECT_EQ(names[0], "W");
    EXPECT_EQ(names[3], "WF");
    EXPECT_EQ(names[152], "hydrocarbon:<tailcode>");
    EXPECT_EQ(names[160], "sphingolipid:<head>,<tailcode>,<tailcode>");
    EXPECT_EQ(names[161], "C16");
    EXPECT_EQ(names[260], "XSM");
    EXPECT_EQ(names[261], "GLY");
    EXPECT_EQ(names[292], "TYR");
    EXPECT_EQ(names[293], "TRP");
    // The list is not free of duplicates, so it cannot be treated as a set of unique keys.
    EXPECT_EQ(std::count(names.begin(), names.end(), "PRO"), 2);
    // Every advertised name except the patterns resolves.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Indices 152 to 160 hold the nine patterns with placeholders such as <tailcode>, which
        // must not resolve as literal names. The bounds have to move if names are added before
        // them or patterns are added.
        if (i >= 152 && i < 161) {
            EXPECT_FALSE(lookup_solvent_library(names[i])) << names[i];
            continue;
        }
        EXPECT_TRUE(lookup_solvent_library(names[i])) << names[i];
    }
    // Matches the tail of the full list, where GLY at 261 to TRP at 293 makes 33 names.
    EXPECT_EQ(known_amino_acid_solvent_names().size(), 33u);
}

}  // namespace

}  // namespace solvent_solvents_test
