/*
 * Pins the selection language from text to tree: splitting into tokens, parsing, error wording,
 * residue numbers, built-in name classes and wildcard matching. Most tests are tables of input and
 * expected result. Parsed trees are flattened to a compact string, so structure, order and
 * normalised values are compared in one step, and failures are compared by their full message. The
 * last test feeds very long and very deep input, where it looks mainly at the root node because
 * the flattening helper itself recurses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/selection_expression.hpp"

namespace selection_expression_test {

using quor_core::parse_selection_expression;
using quor_core::SelectionExpr;
using quor_core::SelectionPredicate;
using quor_core::TrajError;

namespace {

// Compact text form of a tree, e.g. Or(And(Not(Name[H]),Chain[A]),Resid[5:5]).
std::string show(const SelectionExpr& e) {
    using K = SelectionExpr::Kind;
    using P = SelectionPredicate::Kind;
    // Recurses once per tree level, so it suits only shallow trees. Operators return from here; a
    // predicate leaves the switch and is printed below.
    switch (e.kind) {
        case K::All: return "All";
        case K::Not: return "Not(" + show(*e.left) + ")";
        case K::And: return "And(" + show(*e.left) + "," + show(*e.right) + ")";
        case K::Or: return "Or(" + show(*e.left) + "," + show(*e.right) + ")";
        case K::Predicate: break;
    }
    const SelectionPredicate& p = e.predicate;
    // Keeps the values in stored order and prints repeats, so a parser that sorted or merged them
    // would fail the comparison.
    const auto list = [&](const char* head) {
        std::string out = std::string(head) + "[";
        for (std::size_t i = 0; i < p.values.size(); ++i) out += (i ? "," : "") + p.values[i];
        return out + "]";
    };
    // Only Resid leaves this switch, because it carries number ranges instead of text values.
    switch (p.kind) {
        case P::Name: return list("Name");
        case P::Resname: return list("Resname");
        case P::Chain: return list("Chain");
        case P::Element: return list("Element");
        case P::Protein: return "Protein";
        case P::Backbone: return "Backbone";
        case P::Sidechain: return "Sidechain";
        case P::Resid: break;
    }
    std::string out = "Resid[";
    // Yields the letter attached to one end of a range, or nothing. range_codes may be shorter
    // than ranges; a missing entry counts as a blank, and a blank prints as no letter.
    const auto code = [&](std::size_t i, bool last) {
        const char32_t c = i < p.range_codes.size() ? (last ? p.range_codes[i].second : p.range_codes[i].first) : U' ';
        return c == U' ' ? std::string() : std::string(1, static_cast<char>(c));
    };
    // Both ends are printed even when equal, so "resid 5" appears as 5:5. Numbers 163 and 163 with
    // codes B and D print as 163B:163D.
    for (std::size_t i = 0; i < p.ranges.size(); ++i) {
        out += (i ? "," : "") + std::to_string(p.ranges[i].first) + code(i, false) + ":" +
               std::to_string(p.ranges[i].second) + code(i, true);
    }
    return out + "]";
}

// Returns the message so tables can compare it. Text that parses without error yields a marker
// that matches no expected message, and an exception of another type escapes and fails the test.
std::string parse_error(const std::string& text) {
    try {
        parse_selection_expression(text);
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::InvalidSelection) << text;
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(SelectionTokens, WhiteSpaceAndSingleCharacterTokens) {
    // A colon is a token of its own but a hyphen is not: "10:20" gives three tokens and "10-20"
    // one, which leaves the parser to tell a range from a minus sign. Several non-ASCII cases
    // differ from white space only in their last UTF-8 byte: U+200A ends in 8A and U+200B in 8B.
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"name CA", {"name", "CA"}},
        {"(name", {"(", "name"}},
        {"name(CA)", {"name", "(", "CA", ")"}},
        {"10:20", {"10", ":", "20"}},
        {"10-20", {"10-20"}},
        {"a\u00a0b\u0085c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
        // Characters close to white space are ordinary: U+200B (zero-width space), U+00A1, U+2030.
        {"a\u200bb \u00a1 \u2030", {"a\u200bb", "\u00a1", "\u2030"}},
        {"\u00e9l\u00e9ment", {"\u00e9l\u00e9ment"}},
    };
    for (const auto& c : cases) EXPECT_EQ(quor_core::tokenize_selection(c.text), c.tokens) << c.text;
}

// Only the ends are trimmed, inner blanks stay, and text made of nothing but white space becomes
// empty.
TEST(SelectionTokens, TrimWhiteSpace) {
    EXPECT_EQ(quor_core::trim_white_space(" \u3000cl\u00a0\t"), "cl");
    EXPECT_EQ(quor_core::trim_white_space("\u2028"), "");
    EXPECT_EQ(quor_core::trim_white_space("a b"), "a b");
    EXPECT_EQ(quor_core::trim_white_space("\u00e9"), "\u00e9");
}

TEST(SelectionParser, Trees) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"all", "All"},
        {"NAME ca", "Name[CA]"},
        {"name CA", "Name[CA]"},
        {"name CA CB and resname ALA", "And(Name[CA,CB],Resname[ALA])"},
        {"not name H and chain A or resid 5", "Or(And(Not(Name[H]),Chain[A]),Resid[5:5])"},
        {"name a or name b or name c", "Or(Or(Name[A],Name[B]),Name[C])"},
        {"name a and name b and name c", "And(And(Name[A],Name[B]),Name[C])"},
        {"name a or name b and name c", "Or(Name[A],And(Name[B],Name[C]))"},
        {"not not protein", "Not(Not(Protein))"},
        {"NOT Backbone AND SideChain", "And(Not(Backbone),Sidechain)"},
        {"(resname SOL and name OW) or element NA", "Or(And(Resname[SOL],Name[OW]),Element[NA])"},
        {"((all))", "All"},
        {"resid 1 3-5 7:9 -2", "Resid[1:1,3:5,7:9,-2:-2]"},
        {"resid 10 : 20", "Resid[10:20]"},
        // A hyphen standing apart, or ending its token, still makes a range; "1 -10" is two numbers.
        {"resid 1- 10 1 - 10 1 -10", "Resid[1:10,1:10,1:1,-10:-10]"},
        {"resid -5-3 -5--3 -5- -3 +4", "Resid[-5:3,-5:-3,-5:-3,4:4]"},
        {"resid 163A 163 163b-163D 160-163G 163B:165", "Resid[163A:163A,163:163,163B:163D,160:163G,163B:165]"},
        {"resid -2147483648 2147483647", "Resid[-2147483648:-2147483648,2147483647:2147483647]"},
        {"name C* ?x [!a]b ca ca", "Name[C*,?X,[!A]B,CA,CA]"},
        {"name \u00e9a", "Name[\u00e9A]"},
        {"chain a b", "Chain[A,B]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(parse_selection_expression(c.text)), c.tree) << c.text;
    }
}

TEST(SelectionParser, ErrorMessages) {
    // Quoted tokens keep the spelling that was typed, as in 'Protein'. Value lists end at a
    // boundary token, so "name CA : CB" fails on the colon and "name(CA)" has no value at all.
    // Ranges compare the number first and then the letter, with no letter sorting before A; that
    // is why "163A:163" runs backwards. A range split over tokens is reported joined: "5- 1"
    // becomes '5-1'.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "empty selection (write 'all' for every atom)"},
        {" \t\u3000", "empty selection (write 'all' for every atom)"},
        {"name CA and", "unexpected end of selection"},
        {"not", "unexpected end of selection"},
        {"(", "unexpected end of selection"},
        {"CA", "unexpected token 'CA'"},
        {"water", "unexpected token 'water'"},
        {"and name CA", "unexpected token 'and'"},
        {")", "unexpected token ')'"},
        {":", "unexpected token ':'"},
        {"()", "unexpected token ')'"},
        {"name CA )", "unexpected token ')'"},
        {"name CA : CB", "unexpected token ':'"},
        {"all all", "unexpected token 'all'"},
        {"protein Protein", "unexpected token 'Protein'"},
        {"(name CA", "expected ')'"},
        {"(name CA name CB)", "expected ')'"},
        {"(all :", "expected ')'"},
        {"name", "expected value after keyword"},
        {"name and resid 1", "expected value after keyword"},
        {"name(CA)", "expected value after keyword"},
        {"resname", "expected value after keyword"},
        {"chain OR", "expected value after keyword"},
        {"element ALL", "expected value after keyword"},
        {"resid", "expected resid value"},
        {"resid : 5", "expected resid value"},
        {"resid and name CA", "expected resid value"},
        {"resid 5 :", "expected resid after ':'"},
        {"resid 5 : and name CA", "expected resid after ':'"},
        {"resid 5 : : 6", "expected resid after ':'"},
        {"resid 5-", "invalid residue id '5-'"},
        {"resid 5- and name CA", "invalid residue id '5-'"},
        {"resid 5 -", "expected resid after '-'"},
        {"resid 5:1", "residue range '5:1' runs backwards"},
        {"resid 9-3", "residue range '9-3' runs backwards"},
        {"resid 5--3", "residue range '5--3' runs backwards"},
        {"resid 5- 1", "residue range '5-1' runs backwards"},
        {"resid 163B-163A", "residue range '163B-163A' runs backwards"},
        {"resid 163A:163", "residue range '163A:163' runs backwards"},
        {"resid 163AB", "invalid residue id '163AB'"},
        {"resid A", "invalid residue id 'A'"},
        {"resid 5-x", "invalid residue id 'x'"},
        {"resid x-5", "invalid residue id 'x'"},
        {"resid 3000000000", "invalid residue id '3000000000'"},
        {"resid 2147483648", "invalid residue id '2147483648'"},
        {"resid -2147483649", "invalid residue id '-2147483649'"},
        {"resid 5:x", "invalid residue id 'x'"},
        {"resid -", "invalid residue id '-'"},
        {"resid 1.5", "invalid residue id '1.5'"},
        {"resid 1 2 ten", "invalid residue id 'ten'"},
    };
    for (const auto& c : cases) {
        // Every message shares this prefix, so the table lists only the part after it.
        EXPECT_EQ(parse_error(c.text), std::string("invalid selection: ") + c.message) << c.text;
    }
}

TEST(SelectionParser, ResidNumbers) {
    // The lowest value is written as a subtraction because 2147483648 does not fit a 32-bit int
    // before the minus applies. Leading zeros are legal at any length shown here, so overflow has
    // to be judged by value and not by digit count.
    struct Case {
        const char* text;
        std::int32_t value;
    } ok[] = {{"0", 0}, {"+7", 7}, {"-0", 0}, {"0010", 10}, {"2147483647", 2147483647},
              {"-2147483648", -2147483647 - 1}, {"00000000000000000000042", 42}};
    for (const auto& c : ok) EXPECT_EQ(quor_core::parse_resid_int(c.text), c.value) << c.text;
    // The whole text must be one optional sign followed by decimal digits; surrounding blanks, a
    // second sign, exponents and hex prefixes are refused.
    for (const char* bad : {"", "+", "-", "+-1", "1e3", " 1", "1 ", "0x10", "99999999999999999999"}) {
        EXPECT_THROW(quor_core::parse_resid_int(bad), TrajError) << bad;
    }
}

TEST(SelectionParser, BuiltInClasses) {
    // The protonation, disulfide and naming variants of AMBER, CHARMM and GROMOS/OPLS, the caps,
    // and terminal residues, are protein too.
    for (const char* r : {"ALA", "ala", "Hsp", "MSE", "VAL", "TYR", "HID", "HIE", "HIP", "CYX", "CYM", "ASH", "GLH", "LYN",
                          "HSD", "HSE", "HISA", "HISH", "CYS2", "LYSH", "NALA", "CGLY", "NHIE", "CCYX", "ACE", "nme",
                          "HYP", "ORN", "PGLU", "CASF", "ALAD"})
        EXPECT_TRUE(quor_core::is_protein_resname(r)) << r;
    // A terminal N or C prefix is not accepted everywhere: NALA and CASF count as protein, but
    // NASF and the prefixed cap NACE do not. ALAA shows that starting with a known name is not
    // enough.
    for (const char* r : {"SOL", "AL", "ALAA", "", "HOH", "NASF", "NACE", "POPC", "TIP3", "NA", "CL"})
        EXPECT_FALSE(quor_core::is_protein_resname(r)) << r;
    // Case is ignored but blanks are not, so "ca" matches and " CA" does not. Terminal oxygens
    // such as OXT fall outside the backbone.
    for (const char* a : {"N", "ca", "C", "o"}) EXPECT_TRUE(quor_core::is_backbone_atom(a)) << a;
    for (const char* a : {"CB", "H", "O1", " CA", "OT1", "OXT", ""}) EXPECT_FALSE(quor_core::is_backbone_atom(a)) << a;
    // These words and signs end a list of values, so none of them can serve as a bare atom or
    // residue name.
    for (const char* t : {"(", ")", ":", "or", "AND", "Not", "all", "NAME", "resid", "chain", "resname", "element",
                          "protein", "backbone", "SIDECHAIN"}) {
        EXPECT_TRUE(quor_core::is_boundary_token(t)) << t;
    }
    for (const char* t : {"CA", "-", "((", "ors", "index", "water"}) EXPECT_FALSE(quor_core::is_boundary_token(t)) << t;
}

TEST(SelectionParser, PatternsMatchLikeShellGlobs) {
    // A star may have to give back characters: for "A*B*C" on "AXBYBC" the second star must cover
    // "YB" before C can match. A closing bracket placed first in a set is a member of it, a hyphen
    // at either end is literal, and a bracket that is never closed matches itself. A question mark
    // takes one whole character, even one that spans two bytes in UTF-8, and never matches empty
    // text.
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"C*", "CA", true},      {"C*", "C", true},       {"C*", "NC", false},    {"*N", "ASN", true},
        {"T?R", "THR", true},    {"T?R", "TR", false},    {"L**", "LYS", true},   {"*M*", "MET", true},
        {"*S?", "HSD", true},    {"*S?", "ASN", true},    {"*S?", "SER", false},   {"GL[NY]", "GLY", true}, {"GL[!NY]", "GLU", true},
        {"GL[!NY]", "GLN", false}, {"[A-C]1", "B1", true}, {"[A-C]1", "D1", false}, {"[]A]", "]", true},
        {"[!]]", "]", false},    {"C[", "C[", true},      {"C[A", "CA", false},   {"?", "\u00c5", true},
        {"H*", "HW1", true},     {"*", "", true},         {"?", "", false},       {"A*B*C", "AXBYBC", true},
        {"A*B*C", "AXBYBD", false}, {"[-A]", "-", true},  {"[A-]", "-", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quor_core::selection_pattern_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
    EXPECT_TRUE(quor_core::is_selection_pattern("C*") && quor_core::is_selection_pattern("[AB]"));
    EXPECT_FALSE(quor_core::is_selection_pattern("C1'"));
}

TEST(SelectionParser, ParserStepsThroughTokens) {
    // parse_values expects the keyword to be consumed already. It stops in front of "resid"
    // without taking it, so the position is 3 and the following call still returns that token;
    // past the end, next() gives no value.
    quor_core::Parser parser({"name", "CA", "CB", "resid"});
    EXPECT_EQ(parser.next(), "name");
    EXPECT_EQ(parser.parse_values(), (std::vector<std::string>{"CA", "CB"}));
    EXPECT_EQ(parser.position(), 3u);
    EXPECT_EQ(parser.next(), "resid");
    EXPECT_EQ(parser.next(), std::nullopt);
}

TEST(SelectionParser, DeepTextsDoNotExhaustTheStack) {
    // Long chains and runs of "not" are built and released without recursion.
    std::string chain = "name A0";
    for (int i = 1; i < 200000; ++i) chain += " or name A" + std::to_string(i);
    // Left grouping makes this tree about 200000 levels deep, so only the root is inspected; show
    // would recurse through all of it.
    EXPECT_EQ(parse_selection_expression(chain).kind, SelectionExpr::Kind::Or);

    std::string nots;
    for (int i = 0; i < 200000; ++i) nots += "not ";
    EXPECT_EQ(parse_selection_expression(nots + "all").kind, SelectionExpr::Kind::Not);

    // Parenthesised groups nest through the parser; very deep nesting is refused.
    const auto nested = [](int depth) { return std::string(depth, '(') + "all" + std::string(depth, ')'); };
    // Redundant parentheses add no nodes, so 256 pairs still flatten to "All". The limit lies
    // between 256 and 257, and the far deeper text must end in the same error instead of using up
    // the stack.
    EXPECT_EQ(show(parse_selection_expression(nested(256))), "All");
    EXPECT_EQ(parse_error(nested(257)), "invalid selection: selection nesting too deep");
    EXPECT_EQ(parse_error(nested(100000)), "invalid selection: selection nesting too deep");
}

}  // namespace selection_expression_test
