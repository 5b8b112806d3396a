#pragma once
// The per-element tables of every component, side by side. Each stays its own table, with the
// values, units, symbol spelling and fallback its callers were written for; only the lookup is
// shared. A symbol is found by exact byte comparison with the table's spelling, so each caller
// normalises its text first (element_key for the upper-case tables, or its own rule where the
// callers documented one).

#include <array>
#include <string>
#include <string_view>

#include "quor_core/ascii_text.hpp"
#include "quor_core/text_scan.hpp"

namespace quor_core {

template <class T>
struct ElementValue {
    std::string_view symbol;
    T value;
};

// The text with its Unicode white space trimmed and its ASCII letters upper-cased ("cl " -> "CL"),
// the spelling of the upper-case tables below.
inline std::string element_key(std::string_view text) { return ascii_upper(trim_white_space(text)); }

// The first row of `table` (an array of rows with a `symbol`) whose symbol equals `key` byte for
// byte, or nullptr.
template <class Table>
constexpr const typename Table::value_type* find_element_row(const Table& table, std::string_view key) noexcept {
    for (const auto& row : table)
        if (row.symbol == key) return &row;
    return nullptr;
}

// The value of `key` in a table of ElementValue rows, or `fallback` when the table does not hold it.
template <class Table, class T>
constexpr T element_value_or(const Table& table, std::string_view key, T fallback) noexcept {
    const auto* row = find_element_row(table, key);
    return row ? row->value : fallback;
}

namespace element_tables {

// Standard atomic weights in g/mol, indexed by atomic number - 1 (conventional values for the
// elements with a range; the mass number of the longest-lived isotope for those with no stable
// one). The core's element functions (elements.hpp) read it.
inline constexpr std::array<float, 118> kStandardMasses = {
    1.008f,   4.0026f,  6.94f,    9.0122f,  10.81f,   12.011f,  14.007f,  15.999f,  18.998f,  20.180f,
    22.99f,   24.305f,  26.982f,  28.085f,  30.974f,  32.06f,   35.45f,   39.95f,   39.098f,  40.078f,
    44.956f,  47.867f,  50.942f,  51.996f,  54.938f,  55.845f,  58.933f,  58.693f,  63.546f,  65.38f,
    69.723f,  72.630f,  74.922f,  78.971f,  79.904f,  83.798f,  85.468f,  87.62f,   88.906f,  91.224f,
    92.906f,  95.95f,   98.0f,    101.07f,  102.91f,  106.42f,  107.87f,  112.41f,  114.82f,  118.71f,
    121.76f,  127.60f,  126.904f, 131.29f,  132.91f,  137.33f,  138.91f,  140.12f,  140.91f,  144.24f,
    145.0f,   150.36f,  151.96f,  157.25f,  158.93f,  162.50f,  164.93f,  167.26f,  168.93f,  173.05f,
    174.97f,  178.49f,  180.95f,  183.84f,  186.21f,  190.23f,  192.22f,  195.08f,  196.97f,  200.59f,
    204.38f,  207.2f,   208.98f,  209.0f,   210.0f,   222.0f,   223.0f,   226.0f,   227.0f,   232.04f,
    231.04f,  238.03f,  237.0f,   244.0f,   243.0f,   247.0f,   247.0f,   251.0f,   252.0f,   257.0f,
    258.0f,   259.0f,   266.0f,   267.0f,   268.0f,   269.0f,   270.0f,   269.0f,   278.0f,   281.0f,
    282.0f,   285.0f,   286.0f,   289.0f,   290.0f,   293.0f,   294.0f,   294.0f};

// The 118 chemical symbols in the standard spelling, indexed by atomic number - 1.
inline constexpr std::array<std::string_view, 118> kSymbols = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl", "Ar",
    "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr",
    "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe",
    "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf",
    "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs",
    "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

// The hydrogen isotopes that structures name by their own symbols (deuterated and tritiated
// samples): atomic number 1, with the mass of the isotope rather than hydrogen's standard weight.
struct IsotopeSymbol {
    std::string_view symbol;
    float mass;
};
inline constexpr std::array<IsotopeSymbol, 2> kHydrogenIsotopes{{{"D", 2.014f}, {"T", 3.016f}}};

// Single-bond covalent radii in Å of the elements molecular systems hold, upper-case symbols:
// the engine's bond guess (two atoms closer than the sum of their radii and a slack are bonded;
// an element not listed counts as 1.5 Å).
inline constexpr std::array<ElementValue<double>, 30> kBondGuessCovalentRadii{{
    {"H", 0.31},  {"HE", 0.28}, {"LI", 1.28}, {"BE", 0.96}, {"B", 0.84},  {"C", 0.76},  {"N", 0.71},
    {"O", 0.66},  {"F", 0.57},  {"NE", 0.58}, {"NA", 1.66}, {"MG", 1.41}, {"AL", 1.21}, {"SI", 1.11},
    {"P", 1.07},  {"S", 1.05},  {"CL", 1.02}, {"AR", 1.06}, {"K", 2.03},  {"CA", 1.76}, {"MN", 1.39},
    {"FE", 1.32}, {"CO", 1.26}, {"NI", 1.24}, {"CU", 1.32}, {"ZN", 1.22}, {"SE", 1.20}, {"BR", 1.20},
    {"I", 1.39},  {"CS", 2.44}}};

// van der Waals radii in nm, upper-case symbols: the CG tools' solvent-accessible surface of a
// source structure.
inline constexpr std::array<ElementValue<double>, 16> kSurfaceVdwRadiiNm{{
    {"H", 0.12},   {"C", 0.17},   {"N", 0.155},  {"O", 0.152}, {"F", 0.147},  {"P", 0.18},
    {"S", 0.18},   {"FE", 0.194}, {"CL", 0.175}, {"BR", 0.185}, {"I", 0.198}, {"NA", 0.227},
    {"K", 0.275},  {"MG", 0.173}, {"CA", 0.231}, {"ZN", 0.139},
}};

// Masses (g/mol) and covalent radii (Å) of the organic elements and halogens, upper-case
// symbols: the CG source map's atoms.
struct MassAndRadius {
    std::string_view symbol;
    double mass;
    float radius;
};
inline constexpr std::array<MassAndRadius, 10> kSourceMapElements{{
    {"H", 1.008, 0.31f},  {"C", 12.011, 0.76f}, {"N", 14.007, 0.71f},  {"O", 15.999, 0.66f},  {"F", 18.998, 0.57f},
    {"P", 30.974, 1.07f}, {"S", 32.06, 1.05f},  {"CL", 35.45, 1.02f}, {"BR", 79.904, 1.20f}, {"I", 126.904, 1.39f},
}};

// Covalent radii in Å of the metals that bind within their own residue (low-spin values where
// the spin state changes them), upper-case symbols: the CG source map's metal bonds.
inline constexpr std::array<ElementValue<float>, 29> kSourceMapMetalRadii{{
    {"LI", 1.28f}, {"NA", 1.66f}, {"K", 2.03f},  {"MG", 1.41f}, {"CA", 1.76f}, {"SR", 1.95f}, {"BA", 2.15f},
    {"AL", 1.21f}, {"GA", 1.22f}, {"V", 1.53f},  {"CR", 1.39f}, {"MN", 1.39f}, {"FE", 1.32f}, {"CO", 1.26f},
    {"NI", 1.24f}, {"CU", 1.32f}, {"ZN", 1.22f}, {"MO", 1.54f}, {"RU", 1.46f}, {"RH", 1.42f}, {"PD", 1.39f},
    {"AG", 1.45f}, {"CD", 1.44f}, {"W", 1.62f},  {"OS", 1.44f}, {"IR", 1.41f}, {"PT", 1.36f}, {"AU", 1.36f},
    {"HG", 1.32f},
}};

// Covalent radii in Å of the elements polymer templates hold, lower-case symbols: the polymer
// builder's bonds inferred inside a template (any other element counts as 0.80 Å).
inline constexpr std::array<ElementValue<float>, 12> kBuilderCovalentRadii{{
    {"h", 0.31f}, {"b", 0.85f}, {"c", 0.76f}, {"n", 0.71f}, {"o", 0.66f},  {"f", 0.57f},
    {"p", 1.07f}, {"s", 1.05f}, {"i", 1.39f}, {"cl", 1.02f}, {"br", 1.20f}, {"si", 1.11f},
}};

// Masses in g/mol of the elements a packed solute most often holds, upper-case symbols: the
// packer's solute mass. The standard atomic weights of kStandardMasses, kept in double (the float
// table widened would give other bits); an element not listed takes its kStandardMasses value,
// and a symbol that is no element counts as carbon, 12.011.
inline constexpr std::array<ElementValue<double>, 12> kPackSoluteMasses{{
    {"H", 1.008},  {"N", 14.007}, {"O", 15.999},  {"F", 18.998}, {"P", 30.974},  {"S", 32.06},
    {"K", 39.098}, {"NA", 22.99}, {"MG", 24.305}, {"CL", 35.45}, {"CA", 40.078}, {"ZN", 65.38},
}};

// Atomic numbers of the elements the topology builder types, in the standard spelling ("Cl"):
// any other symbol has the type index 0.
inline constexpr std::array<ElementValue<int>, 12> kTopologyTypedElements{{
    {"H", 1}, {"B", 5}, {"C", 6}, {"N", 7}, {"O", 8}, {"F", 9}, {"Si", 14}, {"P", 15}, {"S", 16}, {"Cl", 17},
    {"Br", 35}, {"I", 53},
}};

// Radii in Å of the surface plans (Shrake-Rupley and LCPO), upper-case symbols as the plans
// resolve them (the element, else the "CL" / "MG" prefix or the first letter of the atom name):
// the generalised-Born radii, any other symbol taking carbon's 1.7 Å; the PARSE radii, any other
// symbol 0 (no surface); and the covalent radii of the LCPO bond count, any other symbol 0.77 Å.
// The covalent table's symbols are also the elements the plans take from a system as they are.
inline constexpr std::array<ElementValue<double>, 9> kSurfaceGbRadii{{
    {"C", 1.7}, {"H", 1.2}, {"N", 1.55}, {"O", 1.52}, {"F", 1.47}, {"P", 1.8}, {"S", 1.8}, {"CL", 1.75}, {"MG", 1.18},
}};
inline constexpr double kSurfaceGbRadiusOther = 1.7;
inline constexpr std::array<ElementValue<double>, 6> kSurfaceParseRadii{{
    {"C", 1.7}, {"H", 1.0}, {"N", 1.5}, {"O", 1.4}, {"P", 2.0}, {"S", 1.85},
}};
inline constexpr double kSurfaceParseRadiusOther = 0.0;
inline constexpr std::array<ElementValue<double>, 9> kSurfaceCovalentRadii{{
    {"C", 0.76}, {"F", 0.57}, {"H", 0.31}, {"N", 0.71}, {"O", 0.66}, {"P", 1.07}, {"S", 1.05}, {"CL", 1.02}, {"MG", 1.3},
}};
inline constexpr double kSurfaceCovalentRadiusOther = 0.77;

}  // namespace element_tables

}  // namespace quor_core
