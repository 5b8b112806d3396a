#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "quor_core/element_tables.hpp"
#include "quor_core/elements.hpp"

namespace elements_test {

using namespace quor_core;

TEST(Elements, MassLookupIsExactAndCaseSensitive) {
    EXPECT_EQ(mass_for_element("Ca"), 40.078f);
    EXPECT_EQ(mass_for_element("H"), 1.008f);
    EXPECT_EQ(mass_for_element("I"), 126.904f);
    // Every element has its standard mass, not only the common ones.
    EXPECT_EQ(mass_for_element("Si"), 28.085f);
    EXPECT_EQ(mass_for_element("Se"), 78.971f);
    EXPECT_EQ(mass_for_element("B"), 10.81f);
    EXPECT_EQ(atomic_number_for_element("Si"), 14);
    EXPECT_EQ(atomic_number_for_element("Og"), 118);
    EXPECT_EQ(atomic_number_for_element("SI"), 0);
    for (std::int64_t z = 2; z <= 118; ++z)
        EXPECT_GT(mass_for_element(element_symbol_for_atomic_number(z)),
                  mass_for_element(element_symbol_for_atomic_number(z - 1)) - 1.5f) << z;
    // Deuterium and tritium weigh as the isotopes, not as hydrogen and not nothing.
    EXPECT_EQ(mass_for_element("D"), 2.014f);
    EXPECT_EQ(mass_for_element("T"), 3.016f);
    EXPECT_EQ(atomic_number_for_element("D"), 1);
    EXPECT_EQ(atomic_number_for_element("T"), 1);
    for (const char* text : {"CA", "CL", "cl", "c", " C", "", "d", "X", "Xx", "Ep", "Du"}) {
        EXPECT_EQ(mass_for_element(text), 0.0f) << text;
    }
}

TEST(Elements, NormalizeTakesFirstTwoAsciiLetters) {
    const struct {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"CL", "Cl"},  {" c ", "C"},          {"Ca2+", "Ca"},      {"1HB2", "Hb"},
        {"OW", "Ow"},  {"BR", "Br"},          {"c", "C"},          {"2+", std::nullopt},
        {"", std::nullopt}, {"  ", std::nullopt}, {"12", std::nullopt},
        {"\u00e9Fe", "Fe"},                // non-ASCII letters are skipped
        {"\u3000n\u00a0a\u3000", "Na"},   // Unicode white space around and between
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_element(c.text), c.want) << c.text;
}

TEST(Elements, AtomicNumbersAndSymbols) {
    EXPECT_EQ(element_symbol_for_atomic_number(1), "H");
    EXPECT_EQ(element_symbol_for_atomic_number(17), "Cl");
    EXPECT_EQ(element_symbol_for_atomic_number(118), "Og");
    EXPECT_EQ(element_symbol_for_atomic_number(0), "");
    EXPECT_EQ(element_symbol_for_atomic_number(119), "");
    for (const char* s : {"H", "Ca", "Zn", "Og", "W", "D", "T"}) EXPECT_TRUE(is_element_symbol(s)) << s;
    for (const char* s : {"", "CA", "ca", "Ow", "Hw", "Op", "Du", "X", "Ep"}) EXPECT_FALSE(is_element_symbol(s)) << s;
    // The isotopes are no atomic number's symbol: hydrogen stays H.
    EXPECT_EQ(element_symbol_for_atomic_number(atomic_number_for_element("D")), "H");
}

// Element texts as files write them: a text that names no element of the table is none.
TEST(Elements, ElementNamedByAFileText) {
    const struct {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"FE", "Fe"}, {" c ", "C"}, {"D", "D"}, {"T", "T"}, {"Cl", "Cl"}, {"h", "H"},
        {"EP", std::nullopt},  // OpenMM's virtual sites
        {"X", std::nullopt},   // gemmi's unknown element
        {"QQ", std::nullopt}, {"M", std::nullopt}, {"Du", std::nullopt}, {"LP", std::nullopt},
        {"", std::nullopt}, {"12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(element_named_by(c.text), c.want) << c.text;
}

TEST(Elements, GuessFromAtomAndResidueNames) {
    const struct {
        const char* name;
        const char* resname;
        std::optional<std::string> want;
    } cases[] = {
        // Standard residues: the first letter, whatever follows it.
        {"CA", "ALA", "C"},   {"HE", "ARG", "H"},    {"HE21", "GLN", "H"}, {"1HB", "ALA", "H"},
        {"NE2", "HIE", "N"},  {"SD", "MET", "S"},    {"OXT", "CLYS", "O"}, {"HN", "HSD", "H"},
        {"CH3", "ACE", "C"},  {"HH31", "NME", "H"},  {"OP1", "DA", "O"},   {"H5''", "RU", "H"},
        {"P", "DG5", "P"},    {"OW", "SOL", "O"},    {"HW1", "SOL", "H"},  {"OH2", "TIP3", "O"},
        {"HW2", "HOH", "H"},  {"HW2", "wat", "H"},
        {"MW", "SOL", std::nullopt},                  // a virtual site is no element
        {"EP1", "TIP5", std::nullopt},
        // Ions keep their two letters, under every naming convention.
        {"NA", "NA", "Na"},   {"CL", "CL", "Cl"},    {"K", "K", "K"},      {"CA", "CA", "Ca"},
        {"ZN", "ZN2", "Zn"},  {"MG", "MG", "Mg"},    {"NA+", "NA+", "Na"}, {"Cl-", "Cl-", "Cl"},
        {"SOD", "SOD", "Na"}, {"CLA", "CLA", "Cl"},  {"POT", "POT", "K"},  {"CAL", "CAL", "Ca"},
        // Elsewhere: symbol case, halogens, organic first letters, then two and one letters.
        {"Cl1", "LIG", "Cl"}, {"CL3", "LIG", "Cl"},  {"BR", "LIG", "Br"},  {"CA", "LIG", "C"},
        {"NA", "HEM", "N"},   {"FE", "HEM", "Fe"},   {"MG", "CHL", "Mg"},  {"HG1", "LIG", "H"},
        {"F1", "LIG", "F"},   {"I", "LIG", "I"},     {"OW", "", "O"},      {"HW1", "", "H"},
        {"C12", "POPC", "C"}, {"N", "", "N"},
        {"123", "ALA", std::nullopt}, {"", "", std::nullopt}, {"XX", "LIG", std::nullopt},
        {"LP1", "LIG", std::nullopt},
        // The dummy masses of virtual-site hydrogens (pdb2gmx -vsite hydrogens) are no atoms of
        // manganese or moscovium; a name spelling only an element no molecule holds gives none.
        {"MN1", "LYS", std::nullopt}, {"MNZ1", "LYS", std::nullopt}, {"MCB1", "ALA", std::nullopt},
        {"MCG1", "NTHR", std::nullopt}, {"MCD2", "LEU", std::nullopt}, {"MN2", "NLEU", std::nullopt},
        {"MCB1", "LIG", std::nullopt}, {"MC", "MC", std::nullopt},    {"TS1", "LIG", std::nullopt},
        {"Og", "LIG", "O"},           {"MN", "MN", "Mn"},             {"U", "URA", std::nullopt},
        {"U1", "UO2", "U"},
        // A name's D or T is no isotope: DUM is a dummy, TS1 no tritium.
        {"D", "LIG", std::nullopt},   {"DUM", "DUM", std::nullopt},   {"T1", "LIG", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infer_element_from_atom_name(c.name, c.resname), c.want) << c.name << " in " << c.resname;
        // Whatever the names, a guess is a real element.
        if (auto e = infer_element_from_atom_name(c.name, c.resname)) { EXPECT_TRUE(is_element_symbol(*e)) << *e; }
    }
}

TEST(Elements, InferFromMass) {
    const struct {
        float mass;
        std::optional<std::string> want;
    } cases[] = {
        {12.0f, "C"},          {1.0f, "H"},           {2.0f, "H"},  {0.0f, std::nullopt}, {24.0f, "Mg"},
        {23.5f, "Na"},         {39.5f, "K"},          {15.999f, "O"}, {32.06f, "S"},      {35.45f, "Cl"},
        {18.998f, std::nullopt},                    // fluorine is never guessed
        {4.0026f, std::nullopt},                    // nor helium
        {55.845f, std::nullopt},
        {13.009f, "C"},                              // tie with N in single precision: C is tested first
        {13.01f, "N"},
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<float>::infinity(), std::nullopt},
        {-12.0f, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_element_from_mass(c.mass), c.want) << c.mass;
    // The tie above is exact, not a near miss.
    EXPECT_EQ(std::fabs(13.009f - 12.011f), std::fabs(13.009f - 14.007f));
}

// The tables keep their own spellings: the lookup compares bytes, so an upper-case table answers
// the element_key of a text and a standard-spelling table answers only the standard spelling.
TEST(ElementTables, LookupIsExactAndEachTableKeepsItsFallback) {
    using namespace quor_core::element_tables;
    EXPECT_EQ(quor_core::element_key(" cl\t"), "CL");
    EXPECT_EQ(quor_core::element_key("\xc2\xa0Na"), "NA");
    EXPECT_EQ(quor_core::element_value_or(kBondGuessCovalentRadii, quor_core::element_key("Cl"), 1.5), 1.02);
    EXPECT_EQ(quor_core::element_value_or(kBondGuessCovalentRadii, "Cl", 1.5), 1.5);
    EXPECT_EQ(quor_core::element_value_or(kTopologyTypedElements, "Cl", 0), 17);
    EXPECT_EQ(quor_core::element_value_or(kTopologyTypedElements, "CL", 0), 0);
    EXPECT_EQ(quor_core::find_element_row(kSourceMapElements, "BR")->mass, 79.904);
    EXPECT_EQ(quor_core::find_element_row(kSurfaceVdwRadiiNm, "XX"), nullptr);
    EXPECT_EQ(kSymbols[16], "Cl");
    EXPECT_EQ(kStandardMasses[16], quor_core::mass_for_element("Cl"));
}

// The packer's solute masses are the standard weights in double: each row rounds to its element's
// single-precision weight, and is not that float widened (the reason the table exists).
TEST(ElementTables, PackSoluteMassesAreTheStandardWeightsInDouble) {
    using namespace quor_core::element_tables;
    for (const auto& row : kPackSoluteMasses) {
        std::size_t z = 0;
        while (z < kSymbols.size() && quor_core::element_key(kSymbols[z]) != row.symbol) ++z;
        ASSERT_LT(z, kSymbols.size()) << row.symbol;
        EXPECT_EQ(static_cast<float>(row.value), kStandardMasses[z]) << row.symbol;
    }
    EXPECT_NE(quor_core::find_element_row(kPackSoluteMasses, "H")->value, static_cast<double>(kStandardMasses[0]));
}

}  // namespace elements_test
