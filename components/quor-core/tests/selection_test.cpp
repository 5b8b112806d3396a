/*
 * Builds small in-memory systems, runs selection texts against them and compares the resulting
 * ascending atom indices with hand-written or brute-force answers. Most tests go through
 * make_system, which interns the texts of each atom, and indices, which turns a selection into a
 * plain vector. A few fill an AtomTable by hand to reach insertion codes or ids that have no text,
 * and the last one skips parsing and evaluates expression trees directly. Expected indices refer
 * to positions in kAtoms, so adding or reordering its rows changes the answers of many tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/selection_expression.hpp"
#include "quor_core/system.hpp"

namespace selection_test {

using quor_core::AtomTable;
using quor_core::compile_selection;
using quor_core::StringInterner;
using quor_core::System;
using quor_core::TrajError;

namespace {

// One row of a test table. The texts may be in any case, since make_system interns them in upper
// case.
struct AtomSpec {
    const char* name;
    const char* resname;
    std::int32_t resid;
    const char* chain;
    const char* element;
};

// Fills the parallel arrays of an AtomTable, one push per atom and field, so index i means the
// same atom in each of them. Insertion codes are left empty, and InsertionCodesOrderAfterTheNumber
// relies on that for its plain system.
System make_system(const std::vector<AtomSpec>& specs) {
    StringInterner interner;
    AtomTable t;
    for (const AtomSpec& a : specs) {
        t.atom_name_ids.push_back(interner.intern_upper(a.name));
        t.residue_name_ids.push_back(interner.intern_upper(a.resname));
        t.residue_numbers.push_back(a.resid);
        t.chain_ids.push_back(interner.intern_upper(a.chain));
        t.element_ids.push_back(interner.intern_upper(a.element));
        t.masses.push_back(1.0f);
    }
    // The interner moves in together with the table, because the ids in the table mean something
    // only with the interner that issued them.
    return System::with_atoms(std::move(t), std::move(interner), std::nullopt);
}

// A dipeptide ALA-GLY (chain A), AMBER's protonated histidine HID and bridged cysteine CYX (chain
// B), one water and a sodium ion.
const std::vector<AtomSpec> kAtoms = {
    {"N", "ALA", 1, "A", "N"},     // 0
    {"CA", "ALA", 1, "A", "C"},    // 1
    {"CB", "ALA", 1, "A", "C"},    // 2
    {"HB1", "ALA", 1, "A", "H"},   // 3
    {"C", "ALA", 1, "A", "C"},     // 4
    {"O", "ALA", 1, "A", "O"},     // 5
    {"N", "GLY", 2, "A", "N"},     // 6
    {"CA", "GLY", 2, "A", "C"},    // 7
    {"HA2", "GLY", 2, "A", "H"},   // 8
    {"C", "GLY", 2, "A", "C"},     // 9
    {"OXT", "GLY", 2, "A", "O"},   // 10
    {"CA", "HID", 3, "B", "C"},    // 11
    {"SG", "CYX", 4, "B", "S"},    // 12
    {"OW", "SOL", 5, "W", "O"},    // 13
    {"HW1", "SOL", 5, "W", "H"},   // 14
    {"HW2", "SOL", 5, "W", "H"},   // 15
    {"NA", "NA", 6, "I", "NA"},    // 16
    {"C*", "LIG", -3, "L", "C"},   // 17
};

// Copies the selected indices into a vector so that tests can compare them by value and print them
// on failure. Takes the system by non-const reference because selecting can add to its interner
// and cache.
std::vector<std::uint32_t> indices(System& s, const std::string& text) {
    const auto v = s.select(text).view();
    return {v.begin(), v.end()};
}

// The expected answer when every atom matches: 0, 1, ..., n-1.
std::vector<std::uint32_t> all_indices(std::size_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
    return v;
}

}  // namespace

// Covers the grammar in one table. Values after a keyword are alternatives, so "resname H?D C*X"
// finds HID and CYX. "and" binds tighter than "or": "resid 10-20 or chain A and name N" is an
// empty range joined with {0, 6}. In "resid -5-0" the first minus is a sign and the second makes
// the range -5 to 0, which holds residue -3.
TEST(Selection, SelectsAtomsByText) {
    System s = make_system(kAtoms);
    using V = std::vector<std::uint32_t>;
    // Brackets make a star literal, so "name C[*]" finds only atom 17, while "name C*" also finds
    // CA, CB and C. "element [!CH]" matches exactly one character, which is why the two-letter
    // element NA of atom 16 is absent from its answer.
    struct Case {
        const char* text;
        V expected;
    } cases[] = {
        {"name CA", {1, 7, 11}},
        {"name ca", {1, 7, 11}},
        {"NAME Ca or name CA", {1, 7, 11}},
        {"name CA CA", {1, 7, 11}},
        {"name CA or name CA", {1, 7, 11}},
        {"name C*", {1, 2, 4, 7, 9, 11, 17}},  // a pattern: CA, CB, C, C*
        {"name C[*]", {17}},
        {"name ?", {0, 4, 5, 6, 9}},
        {"resname H?D C*X", {11, 12}},
        {"element [!CH]", {0, 5, 6, 10, 12, 13}},
        {"chain [a-b]", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"name C", {4, 9}},
        {"name XYZ", {}},
        {"resname ALA and name CA", {1}},
        {"resname sol na", {13, 14, 15, 16}},
        {"chain B or chain I", {11, 12, 16}},
        {"element h", {3, 8, 14, 15}},
        {"element NA", {16}},
        {"resid 2", {6, 7, 8, 9, 10}},
        {"resid 5-10", {13, 14, 15, 16}},
        {"resid 5 - 10", {13, 14, 15, 16}},
        {"resid 5:6", {13, 14, 15, 16}},
        {"resid -3", {17}},
        {"resid -5-0", {17}},
        {"resid 1 4", {0, 1, 2, 3, 4, 5, 12}},
        {"protein", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"backbone", {0, 1, 4, 5, 6, 7, 9, 11}},  // OXT is not backbone
        {"sidechain", {2, 12}},  // HID and CYX are protein; water, ion, ligand and OXT are not
        {"protein and not backbone", {2, 3, 8, 10, 12}},
        {"not all", {}},
        {"all or name CA", all_indices(kAtoms.size())},
        {"not protein and not resname SOL", {16, 17}},
        {"(resname SOL and name OW) or element NA", {13, 16}},
        {"resid 10-20 or chain A and name N", {0, 6}},
        {"not not name OW", {13}},
    };
    // All cases share one system, so later texts run with the interner and cache left by earlier
    // ones. The text is printed on failure to tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(indices(s, c.text), c.expected) << c.text;
}

TEST(Selection, EmptyAndBlankTextsAreRefused) {
    System s = make_system(kAtoms);
    // The last text is an ideographic space and a tab, so blank covers more than ASCII spaces.
    for (const char* text : {"", "   ", "\u3000\t"}) EXPECT_THROW(s.select(text), TrajError) << text;
}

// Residues are ordered by number first and insertion code second, with the blank code before the
// letters: 163 < 163A < 163B < 164 < 164A. Range ends follow that order too.
TEST(Selection, InsertionCodesOrderAfterTheNumber) {
    // 162, 163, 163A, 163B, 164, 164A: one atom each.
    StringInterner interner;
    AtomTable t;
    const std::int32_t numbers[] = {162, 163, 163, 163, 164, 164};
    // A space stands for no insertion code. The array runs parallel to numbers, so entry 2 is
    // residue 163A.
    const char32_t codes[] = {U' ', U' ', U'A', U'B', U' ', U'A'};
    for (int i = 0; i < 6; ++i) {
        t.atom_name_ids.push_back(interner.intern_upper("CA"));
        t.residue_name_ids.push_back(interner.intern_upper("ALA"));
        t.residue_numbers.push_back(numbers[i]);
        t.chain_ids.push_back(interner.intern_upper("A"));
        t.element_ids.push_back(interner.intern_upper("C"));
        // One code per atom is needed here, like the other per-atom arrays.
        t.insertion_codes.push_back(codes[i]);
    }
    System s = System::with_atoms(std::move(t), std::move(interner), std::nullopt);
    using V = std::vector<std::uint32_t>;
    // An end without a letter means the blank code only. So "162:163" stops before 163A and gives
    // {0, 1}, and "163-164" takes in 163A and 163B but leaves out 164A. Letters match in either
    // case, and a coded value also works in a longer list of plain numbers.
    const std::pair<const char*, V> cases[] = {
        {"resid 163", {1}},           {"resid 163A", {2}},          {"resid 163a 164A", {2, 5}},
        {"resid 163-164", {1, 2, 3, 4}}, {"resid 162:163", {0, 1}},    {"resid 163A-164", {2, 3, 4}},
        {"resid 163B-164A", {3, 4, 5}}, {"resid 160-163A", {0, 1, 2}}, {"resid 163C", {}},
        {"resid 1 2 3 4 5 163A", {2}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(indices(s, text), want) << text;
    // Without insertion codes in the system a coded end falls between two numbers.
    System plain = make_system(kAtoms);
    // 1A sorts after the uncoded residue 1, so atoms 0 to 5 fall outside and only residue 2
    // remains.
    EXPECT_EQ(indices(plain, "resid 1A-2"), (V{6, 7, 8, 9, 10}));
    // A single coded value needs an exact match; it does not fall back to the uncoded residue 2.
    EXPECT_EQ(indices(plain, "resid 2A"), V{});
}

TEST(Selection, SidechainSelectsProteinSideChainHeavyAtomsOnly) {
    // A solvated protein: water oxygens, ions and ligand heavy atoms are not side chains.
    System s = make_system({{"N", "HIS", 1, "A", "N"},
                            {"CB", "HIS", 1, "A", "C"},
                            {"NE2", "his", 1, "A", "N"},
                            {"HE2", "HIS", 1, "A", "H"},
                            {"OXT", "HIS", 1, "A", "O"},
                            {"OW", "SOL", 2, "W", "O"},
                            {"HW1", "SOL", 2, "W", "H"},
                            {"NA", "NA", 3, "I", "NA"},
                            {"CL", "CL", 4, "I", "CL"},
                            {"C1", "LIG", 5, "L", "C"},
                            {"CB", "LIG", 5, "L", "C"}});
    // The CB of LIG has a side-chain name but not a protein residue name, so the atom name alone
    // is not enough. The lower-case "his" counts because make_system raises it.
    EXPECT_EQ(indices(s, "sidechain"), (std::vector<std::uint32_t>{1, 2}));
    // Spells the keyword out in terms of others, so the two definitions cannot drift apart
    // unnoticed.
    EXPECT_EQ(indices(s, "protein and not backbone and not name OXT and not element H"), indices(s, "sidechain"));
    // Negation runs over the whole system, not just the protein: 11 atoms less 2 leaves 9.
    EXPECT_EQ(indices(s, "not sidechain").size(), 9u);
}

TEST(Selection, ValueTextsAreInternedEvenWithoutMatches) {
    System s = make_system(kAtoms);
    // Ids are handed out in sequence, so the size before the selection is also the id that the
    // next new text will get.
    const std::size_t before = s.interner().size();
    EXPECT_EQ(s.select("name xyz").size(), 0u);
    EXPECT_EQ(s.interner().size(), before + 1);
    // The value was written in lower case but is stored in upper case, the form in which
    // make_system interns atom names.
    EXPECT_EQ(s.interner().resolve(static_cast<std::uint32_t>(before)), "XYZ");
}

TEST(Selection, NoAtomsGiveEmptySelections) {
    System empty = make_system({});
    for (const char* text : {"all", "name CA", "name C*", "protein", "backbone", "sidechain", "resid 1-9", "not all"}) {
        const auto sel = empty.select(text);
        // An empty result still owns a list. The assertion ends the test before the size is read
        // from a null one.
        ASSERT_NE(sel.indices, nullptr);
        EXPECT_EQ(sel.size(), 0u) << text;
    }
}

TEST(Selection, KeepsTheTextByteForByte) {
    System s = make_system(kAtoms);
    // Calls the compiler directly instead of System::select. The surrounding blanks do not affect
    // the match, which is atoms 1, 7 and 11, yet they stay in the stored text.
    const auto sel = compile_selection("  name CA ", s);
    EXPECT_EQ(sel.expr, "  name CA ");
    EXPECT_EQ(sel.size(), 3u);
}

TEST(Selection, ParseErrorsPassThrough) {
    System s = make_system(kAtoms);
    try {
        compile_selection("name CA and", s);
        // Reached only if nothing was thrown; without it the test would pass when the bad text is
        // accepted.
        FAIL() << "no error";
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::InvalidSelection);
        // Compares the whole message, prefix included, so a change of wording shows up here.
        EXPECT_STREQ(e.what(), "invalid selection: unexpected end of selection");
    }
}

// Only ids 0 and 1 have a text, ALA and CA. An id that cannot be resolved must count as no match
// instead of being used to index a table.
TEST(Selection, IdsWithoutTextAreNeitherProteinNorHydrogen) {
    // A hand-made table whose ids point past the interner (and one far beyond any table size).
    StringInterner interner;
    AtomTable t;
    const std::uint32_t ala = interner.intern("ALA");
    const std::uint32_t ca = interner.intern("CA");
    t.atom_name_ids = {ca, 77, ca, 4000000000u};
    t.residue_name_ids = {ala, ala, 99, 4000000000u};
    t.residue_numbers = {1, 1, 1, 1};
    t.chain_ids = {0, 0, 0, 0};
    // The elements of atoms 0 and 1 have no text. Atom 1 must therefore count as a heavy atom to
    // appear in the side chain below.
    t.element_ids = {123, 4000000000u, 0, 1};
    System s = System::with_atoms(std::move(t), std::move(interner), std::nullopt);
    EXPECT_EQ(indices(s, "protein"), (std::vector<std::uint32_t>{0, 1}));
    // Atom 1 lies in an ALA residue, but its name id 77 has no text, so it is protein without
    // being backbone.
    EXPECT_EQ(indices(s, "backbone"), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(indices(s, "sidechain"), (std::vector<std::uint32_t>{1}));
}

TEST(Selection, LongValueListsAndRangeListsMatchAtomByAtom) {
    // Random atoms; lists long and short, with repeats and overlapping ranges. Each
    // result is checked against a direct per-atom test of the predicate's definition.
    std::mt19937 rng(12345);
    // Together with the fixed seed above, this gives the same atoms and texts on each run with the
    // same library, so a failure can be repeated.
    const int n = 5000;
    StringInterner interner;
    AtomTable t;
    std::uniform_int_distribution<int> name_pick(0, 39), resid_pick(-60, 60);
    for (int i = 0; i < n; ++i) {
        t.atom_name_ids.push_back(interner.intern_upper(std::string("A").append(std::to_string(name_pick(rng)))));
        t.residue_name_ids.push_back(0);
        // Every seventh atom gets a random residue number. The others come in runs of 13 equal
        // numbers that climb from -60 to 60 and start over after 13 * 121 = 1573 atoms, so matches
        // appear both in blocks and scattered.
        t.residue_numbers.push_back(i % 7 == 0 ? resid_pick(rng) : (i / 13) % 121 - 60);
        t.chain_ids.push_back(0);
        t.element_ids.push_back(0);
    }
    // Copied before the move below, because the reference check needs the ids and residue numbers
    // afterwards.
    const AtomTable table = t;
    System s = System::with_atoms(std::move(t), std::move(interner), std::nullopt);

    for (int round = 0; round < 40; ++round) {
        // List lengths cycle through 1 to 12, so short and long lists are both tried several
        // times.
        const int k = 1 + round % 12;
        std::string names_text = "name";
        std::vector<std::string> names;
        std::string resid_text = "resid";
        std::vector<std::pair<int, int>> ranges;
        for (int j = 0; j < k; ++j) {
            // Every fifth value lands in A100 to A139. Atoms only use A0 to A39, so these values
            // match nothing and must not disturb the rest.
            names.push_back(std::string("A").append(std::to_string(name_pick(rng) + (j % 5 == 4 ? 100 : 0))));
            // Values at even positions get a small first letter, for example A17 becomes a17, to
            // check that case is ignored in lists too.
            names_text.append(" ").append(j % 2 ? names.back() : std::string("a").append(names.back(), 1));
            // The end lies 0 to 7 above the start, as 60 / 8 is 7. With a = -3 and a second pick
            // of 20, b is -1 and the text holds "-3:-1" or "-3--1", depending on the separator.
            const int a = resid_pick(rng), b = std::abs(resid_pick(rng)) / 8 + a;
            ranges.emplace_back(a, b);
            resid_text.append(" ").append(std::to_string(a)).append(j % 3 == 0 ? ":" : "-").append(std::to_string(b));
        }
        const auto by_name = s.select(names_text).view();
        const auto by_resid = s.select(resid_text).view();
        std::vector<std::uint32_t> want_name, want_resid;
        for (int i = 0; i < n; ++i) {
            // Resolved through the system's interner, since the local one was moved from. The ids
            // of the copied table stay valid although selecting adds new texts.
            const auto text = *s.interner().resolve(table.atom_name_ids[i]);
            for (const auto& v : names) {
                if (text == v) {
                    want_name.push_back(i);
                    // Stops at the first hit so that repeated names do not list an atom twice; the
                    // range loop below does the same for overlaps.
                    break;
                }
            }
            const int r = table.residue_numbers[i];
            for (auto [a, b] : ranges) {
                if (std::min(a, b) <= r && r <= std::max(a, b)) {
                    want_resid.push_back(i);
                    break;
                }
            }
        }
        EXPECT_EQ(std::vector<std::uint32_t>(by_name.begin(), by_name.end()), want_name) << names_text;
        EXPECT_EQ(std::vector<std::uint32_t>(by_resid.begin(), by_resid.end()), want_resid) << resid_text;
    }
}

TEST(Selection, ExtremeResidueRanges) {
    // The smallest number is written as a difference because 2147483648 does not fit in a 32-bit
    // int before the minus is applied.
    System s = make_system({{"A", "X", -2147483647 - 1, "", ""}, {"A", "X", 0, "", ""}, {"A", "X", 2147483647, "", ""}});
    EXPECT_EQ(indices(s, "resid -2147483648-2147483647"), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(indices(s, "resid -2147483648:2147483647"), (std::vector<std::uint32_t>{0, 1, 2}));
    // A minus with a blank before it and a digit right after it is a sign, so this is two single
    // values and not a range. Residue 0 is left out.
    EXPECT_EQ(indices(s, "resid 2147483647 -2147483648"), (std::vector<std::uint32_t>{0, 2}));
    // The two ranges leave just residue 0 uncovered; the second runs from the lowest number to -1.
    EXPECT_EQ(indices(s, "resid 1-2147483647 -2147483648--1"), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(indices(s, "resid 1 2 3 4 5 6 -1 -2 -3 -4 -5 2147483647"), (std::vector<std::uint32_t>{2}));
}

TEST(Selection, DeepExpressionsEvaluate) {
    System s = make_system(kAtoms);
    std::string chain = "resid 100";
    // Odd terms repeat residue 2, and even terms ask for residues from 100 upwards, which do not
    // exist. The answer stays small while the expression grows to 50001 terms.
    for (int i = 0; i < 50000; ++i) chain += " or resid " + std::to_string(i % 2 ? 2 : 100 + i);
    EXPECT_EQ(indices(s, chain), (std::vector<std::uint32_t>{6, 7, 8, 9, 10}));
    std::string nots;
    // An odd number of negations equals a single one, so the result is every atom except 13.
    // Parsing and evaluating must both cope with this depth.
    for (int i = 0; i < 50001; ++i) nots += "not ";
    EXPECT_EQ(indices(s, nots + "name OW"), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17}));
}

TEST(Selection, EvalOfBuiltTrees) {
    using quor_core::SelectionExpr;
    using quor_core::SelectionPredicate;
    System s = make_system(kAtoms);
    // eval returns one byte per atom, 0 or 1, instead of a list of indices.
    const std::vector<std::uint8_t> none(kAtoms.size(), 0);
    // Predicates built by hand with empty lists match nothing.
    for (auto kind : {SelectionPredicate::Kind::Name, SelectionPredicate::Kind::Resid}) {
        SelectionPredicate p;
        p.kind = kind;
        EXPECT_EQ(quor_core::eval(SelectionExpr::make_predicate(p), s), none);
    }
    SelectionPredicate ow;
    ow.kind = SelectionPredicate::Kind::Name;
    // Lower case on purpose: values of a hand-built predicate match without regard to case, just
    // as parsed ones do.
    ow.values = {"ow"};
    // The left side selects nothing and the right side narrows all atoms to the water oxygen, so
    // the union is atom 13 alone.
    const auto tree = SelectionExpr::make_or(SelectionExpr::make_not(SelectionExpr::all()),
                                             SelectionExpr::make_and(SelectionExpr::all(), SelectionExpr::make_predicate(ow)));
    std::vector<std::uint8_t> want = none;
    want[13] = 1;
    EXPECT_EQ(quor_core::eval(tree, s), want);
}

}  // namespace selection_test
