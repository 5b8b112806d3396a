#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "quor_core/elements.hpp"

using namespace quor_core;

TEST(Elements, MassLookupIsExactAndCaseSensitive) {
    EXPECT_EQ(mass_for_element("Ca"), 40.078f);
    EXPECT_EQ(mass_for_element("H"), 1.008f);
    EXPECT_EQ(mass_for_element("I"), 126.904f);
    for (const char* text : {"CA", "CL", "cl", "c", " C", "", "D", "X", "Cu"}) {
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
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_element(c.text), c.want) << c.text;
        EXPECT_EQ(infer_element_from_atom_name(c.text), c.want) << c.text;
    }
    EXPECT_EQ(infer_element_from_atom_name("HW1"), "Hw");
    EXPECT_EQ(infer_element_from_atom_name("N"), "N");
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
