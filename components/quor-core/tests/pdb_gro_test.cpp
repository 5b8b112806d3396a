/*
 * Tests the PDB and GRO readers from the bottom up: number parsing, column slicing, single
 * records, whole texts and finally real files. Most inputs are built in memory and reach the
 * parsers through two small stream wrappers, so exact columns and line ends stay under the test's
 * control. Many checks come in pairs, lenient and strict, because the same defect may yield a
 * default in one mode and an error in the other. Tests on real files skip themselves when the data
 * directory is not found.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/pdb_gro.hpp"
#include "quor_test_support.hpp"

namespace pdb_gro_test {

using namespace quor_core;
namespace fs = std::filesystem;

namespace {

using Kind = TrajError::Kind;

// Fixes the exception type so that the tests name only a kind and a message.
void expect_error(const std::function<void()>& fn, Kind kind, const std::string& message) {
    quor_test::expect_error<TrajError>(fn, kind, message);
}

// With default options the reader is lenient and collects neither bonds nor TER breaks; a test
// switches on what it needs.
PdbParseResult parse_pdb(const std::string& text, PdbParseOptions options = {}) {
    std::istringstream in(text);
    return parse_pdb_reader(in, options);
}

// Takes the text exactly as given, including whether the last line has a line end, which decides
// how a GRO atom line is read.
GroParseResult parse_gro(const std::string& text, bool strict = false) {
    std::istringstream in(text);
    return parse_gro_reader(in, strict);
}

// A PDB atom record with the standard columns filled in.
std::string atom_line(int serial, const std::string& name, char alt, const std::string& resname, char chain, int resid,
                      float x, float y, float z) {
    // The fields add up to 66 characters, ending after the B factor, so element and segment
    // columns are absent. The widths are minimums: a residue name of four letters would push the
    // chain and everything after it one column to the right.
    char buf[128];
    std::snprintf(buf, sizeof buf, "ATOM  %5d %-4s%c%-3s %c%4d    %8.3f%8.3f%8.3f  1.00  0.00", serial, name.c_str(),
                  alt, resname.c_str(), chain, resid, x, y, z);
    return std::string(buf) + "\n";
}

// Has to stand directly in a test body, because GTEST_SKIP returns from the enclosing function.
// The optional is kept as a local of its own since the path is a reference into it. The caller
// supplies the final semicolon.
#define REQUIRE_MDA_DATA(var)                                                    \
    const auto var##_opt = quor_test::mdanalysis_data_dir();                     \
    if (!var##_opt) GTEST_SKIP() << "MDAnalysisTests data files not installed"; \
    const fs::path& var = *var##_opt

}  // namespace

// ---------------------------------------------------------------- numbers

TEST(TextNumbers, Floats) {
    const float inf = std::numeric_limits<float>::infinity();
    // The whole text must be a number: a blank before or after, or a second sign, gives nothing.
    // Values outside the float range are still numbers: too large becomes infinity, too small
    // becomes zero or a denormal.
    const struct {
        const char* text;
        std::optional<float> want;
    } cases[] = {
        {"1.5", 1.5f},        {"-0.25", -0.25f},  {"+2", 2.0f},           {"1.", 1.0f},
        {".5", 0.5f},         {"-.5e1", -5.0f},   {"1E+2", 100.0f},       {"3e-2", 0.03f},
        {"inf", inf},         {"-Infinity", -inf}, {"INF", inf},          {"1e39", inf},
        {"-1e99999999999999999999", -inf},         {"1e-50", 0.0f},       {"0.0000000000000000000000000000000000000000000000001", 0.0f},
        {"123456789012345678901234567890123456789012345", inf},          {"1e-40", 1e-40f},
        {"", std::nullopt},   {".", std::nullopt}, {"e5", std::nullopt},  {"1e", std::nullopt},
        {"1e+", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt}, {"1.2.3", std::nullopt},
        {"1,5", std::nullopt}, {"infinit", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_f32(c.text), c.want) << '"' << c.text << '"';
    // NaN cannot stand in the table because it never equals itself.
    EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
    EXPECT_TRUE(std::isnan(*parse_f32("-nan")));
    // The value underflows to -0.0, which == cannot tell from 0.0, so the sign bit is read.
    EXPECT_TRUE(std::signbit(*parse_f32("-1e-99")));
}

TEST(TextNumbers, Integers) {
    // Out-of-range integers give nothing, unlike floats, which go to infinity. 2147483647 is the
    // last value accepted and 2147483648 the first refused.
    const struct {
        const char* text;
        std::optional<std::int32_t> want;
    } cases[] = {
        {"0", 0},  {"+7", 7}, {"-12", -12}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt},
        {" 1", std::nullopt}, {"1a", std::nullopt}, {"\xd9\xa1", std::nullopt},  // Arabic-Indic one
    };
    for (const auto& c : cases) EXPECT_EQ(parse_i32(c.text), c.want) << '"' << c.text << '"';

    EXPECT_EQ(parse_usize("+42"), 42u);
    // The largest value, 2^64 - 1, has to pass and one more has to give nothing rather than wrap
    // to 0. This expects a 64-bit size_t.
    EXPECT_EQ(parse_usize("18446744073709551615"), std::numeric_limits<std::size_t>::max());
    // "-0" is refused although its value would fit: the minus sign itself is not accepted.
    for (const char* bad : {"-1", "-0", "18446744073709551616", "", "+", "4 2", "0x1"}) {
        EXPECT_EQ(parse_usize(bad), std::nullopt) << bad;
    }
}

// ---------------------------------------------------------------- column helpers

TEST(ColumnHelpers, SlicesAndTrimming) {
    EXPECT_EQ(slice_char("ab\u00e9d", 2), U'\u00e9');  // counted in characters
    EXPECT_EQ(slice_char("ab\u00e9d", 3), U'd');
    EXPECT_EQ(slice_char("abc", 3), std::nullopt);

    // Offsets count bytes from 0 and the end is exclusive. A start beyond the line gives nothing,
    // a start exactly at its end gives an empty text, and an end past the line is cut to it.
    EXPECT_EQ(slice_trim_opt("abc", 4, 6), std::nullopt);
    EXPECT_EQ(slice_trim_opt("abc", 3, 6), "");
    // Offset 1 leaves "b  cd  ". Trimming takes the blanks at the end and keeps those in between.
    EXPECT_EQ(slice_trim_opt("ab  cd  ", 1, 100), "b  cd");
    EXPECT_EQ(slice_trim_opt("x\u00a0yz\u3000\t", 1, 100), "yz");  // Unicode white space
    EXPECT_EQ(slice_trim("  ab  ", 0, 4), "ab");
    // The same range that gives nothing above is an error here, for callers that cannot go on
    // without the field.
    expect_error([] { slice_trim("abc", 4, 6); }, Kind::Parse, "line too short");

    // Strictness matters only when the line ends before the field starts. In the last of these
    // three cases the field starts right at the end of the two-character line and comes back
    // empty, even when strict.
    EXPECT_EQ(slice_required("ab", 5, 8, "name", false), "");
    expect_error([] { slice_required("ab", 5, 8, "name", true); }, Kind::Parse, "missing name field");
    EXPECT_EQ(slice_required("ab", 2, 8, "name", true), "");

    // Blank, malformed and absent fields all give nothing, so a caller that must tell them apart
    // cannot use this helper.
    EXPECT_EQ(slice_int("xx  -42 ", 2, 8), -42);
    EXPECT_EQ(slice_int("xx    ", 2, 8), std::nullopt);
    EXPECT_EQ(slice_int("xx 4a", 2, 8), std::nullopt);
    EXPECT_EQ(slice_int("x", 2, 8), std::nullopt);
}

TEST(ColumnHelpers, NumberFieldsAndMessages) {
    EXPECT_EQ(parse_float(std::string_view("2.5"), "x"), 2.5f);
    // An absent field and an empty one are reported differently: the first as missing, the second
    // as invalid with empty quotes.
    expect_error([] { parse_float(std::nullopt, "x"); }, Kind::Parse, "missing x field");
    expect_error([] { parse_float(std::string_view("1.2.3"), "y"); }, Kind::Parse, "invalid y '1.2.3'");
    expect_error([] { parse_float(std::string_view(""), "z"); }, Kind::Parse, "invalid z ''");

    // Trims by itself and swallows each defect, which suits columns that have a default.
    EXPECT_EQ(parse_float_opt(std::string_view(" 0.5 ")), 0.5f);
    EXPECT_EQ(parse_float_opt(std::string_view("   ")), std::nullopt);
    EXPECT_EQ(parse_float_opt(std::string_view("abc")), std::nullopt);
    EXPECT_EQ(parse_float_opt(std::nullopt), std::nullopt);

    // The last argument is the strictness. When it is off, a text that is no decimal number gives
    // nothing; when it is on, the message says whether the field was missing or invalid.
    EXPECT_EQ(parse_int_opt(std::string_view("+12"), "serial", true), 12);
    EXPECT_EQ(parse_int_opt(std::string_view("A0001"), "serial", false), std::nullopt);
    EXPECT_EQ(parse_int_opt(std::string_view(""), "serial", false), std::nullopt);
    expect_error([] { parse_int_opt(std::string_view(""), "serial", true); }, Kind::Parse, "missing serial field");
    expect_error([] { parse_int_opt(std::nullopt, "resid", true); }, Kind::Parse, "missing resid field");
    expect_error([] { parse_int_opt(std::string_view("A0001"), "resid", true); }, Kind::Parse,
                 "invalid resid 'A0001'");
}

TEST(ColumnHelpers, CutInsideMultiByteCharacterIsParseError) {
    // "é" occupies bytes 2 and 3: a range starting or ending at byte 3 would split it.
    const std::string line = "ab\u00e9def";
    // The error must come from all of these, also from the two that otherwise answer a bad field
    // with an empty result: slice_required when lenient, and slice_int.
    for (auto fn : std::vector<std::function<void()>>{
             [&] { slice_trim_opt(line, 3, 5); },
             [&] { slice_trim_opt(line, 0, 3); },
             [&] { slice_trim(line, 3, 5); },
             [&] { slice_required(line, 1, 3, "name", false); },
             [&] { slice_int(line, 3, 6); },
         }) {
        try {
            fn();
            ADD_FAILURE() << "no error";
        } catch (const TrajError& e) {
            // Only the kind is compared, so the helpers may word this error differently.
            EXPECT_EQ(e.kind(), Kind::Parse) << e.what();
        }
    }
    // Bytes 2 and 3 together hold the whole character, so this range splits nothing and is
    // accepted.
    EXPECT_EQ(slice_trim_opt(line, 2, 4), "\u00e9");
}

TEST(ColumnHelpers, Conect) {
    // Maps serials to atom positions. Serial 10 sits at position 3, so a result that held serials
    // instead of positions would show at once.
    const std::unordered_map<std::int64_t, std::size_t> serials{{1, 0}, {2, 1}, {3, 2}, {10, 3}};
    using Bonds = std::vector<std::pair<std::size_t, std::size_t>>;
    // Each bond comes out once, the lower position first, although both of its atoms list it.
    EXPECT_EQ(parse_conect({"CONECT    1    2    3", "CONECT    2    1"}, serials, false), (Bonds{{0, 1}, {0, 2}}));
    // Unknown serials, self bonds and words that are no numbers are dropped.
    EXPECT_EQ(parse_conect({"CONECT   10    7   10   x3    2", "CONECT   99    1"}, serials, false), (Bonds{{1, 3}}));
    // Fixed columns read fused numbers that words cannot.
    EXPECT_EQ(parse_conect({"CONECT    1    2    3   10"}, serials, true), (Bonds{{0, 1}, {0, 2}, {0, 3}}));
    // The record names 10 before 1, giving positions 3 and 0. The result is sorted all the same:
    // {0, 2} before {2, 3}.
    EXPECT_EQ(parse_conect({"CONECT    3   10    1"}, serials, true), (Bonds{{0, 2}, {2, 3}}));
    // The second record has a partner in its columns but a blank where its own serial belongs, so
    // there is nothing to bond the partner to.
    EXPECT_EQ(parse_conect({"CONECT", "CONECT        2"}, serials, true), Bonds{});
    // Read as words, fields are read by their columns first: five-digit serials run together there.
    const std::unordered_map<std::int64_t, std::size_t> wide{{6090, 0}, {10260, 1}, {100000, 2}, {2, 3}};
    // The fields after the record name are five wide: " 6090" and "10260". Split at blanks, they
    // would be one unknown number.
    EXPECT_EQ(parse_conect({"CONECT 609010260"}, wide, false), (Bonds{{0, 1}}));
    // These serials are not lined up with the five-wide fields, so the words decide. A0000 is
    // 100000 at position 2, bonded to serial 2 at position 3; the second record gives {0, 3}, and
    // sorting puts it first.
    EXPECT_EQ(parse_conect({"CONECT A0000    2", "CONECT 2 6090"}, wide, false), (Bonds{{0, 3}, {2, 3}}));
    // VMD's hexadecimal serials past 99,999, and a serial field looked up as the atom line spells it.
    const std::unordered_map<std::string, std::size_t> texts{{"18871", 1}};
    const std::unordered_map<std::int64_t, std::size_t> hex{{99999, 0}, {100465, 1}, {100000, 2}, {100001, 3}};
    // "186a1" and "186a0" are 100001 and 100000, at positions 3 and 2. "18871" is all digits and
    // would pass as decimal 18871, which no atom has; the text map finds position 1, the atom
    // whose field was spelled that way.
    EXPECT_EQ(parse_conect({"CONECT186a1186a0", "CONECT1887199999"}, hex, false, &texts), (Bonds{{0, 1}, {2, 3}}));
    EXPECT_EQ(parse_conect({"CONECT186a1186a0"}, hex, true), (Bonds{{2, 3}}));
}

TEST(ColumnHelpers, PdbSerials) {
    EXPECT_EQ(parse_pdb_serial("99999"), 99999);
    EXPECT_EQ(parse_pdb_serial("A0000"), 100000);
    EXPECT_EQ(parse_pdb_serial("A0001"), 100001);
    // Upper-case codes cover 26 * 36^4 = 43670016 values, from 100000 for A0000 to 43770015 for
    // ZZZZZ. The lower-case codes carry on at the next number.
    EXPECT_EQ(parse_pdb_serial("ZZZZZ"), 100000 + 26LL * 36 * 36 * 36 * 36 - 1);
    EXPECT_EQ(parse_pdb_serial("a0000"), 100000 + 26LL * 36 * 36 * 36 * 36);
    // 186a0 is refused here because a single field gives no hint that hexadecimal is meant; the
    // reader that remembers earlier fields accepts it. Mixed case and a code shorter than five
    // characters are refused as well.
    for (const char* text : {"*****", "", "186a0", "Ab000", "A00"}) EXPECT_EQ(parse_pdb_serial(text), std::nullopt) << text;
}

TEST(ColumnHelpers, PdbNumberFieldsPastTheirWidth) {
    // Successive residue fields (4 columns) and serials (5) as Chimera, the CCTBX and VMD write
    // them past 9,999 and 99,999; nothing for placeholders.
    struct Case {
        const char* name;
        std::size_t width;
        std::vector<const char*> fields;
        // values[k] is the expected reading of fields[k], nothing where the field holds no number.
        std::vector<std::optional<std::int64_t>> values;
    };
    // The same text can mean different numbers, depending on what came before. "2710" right after
    // 9999 is hexadecimal 10000, but after a count that started again at 1 it is 2710. "A000"
    // after 9999 is 10000, and after 9FFF, which is 40959, it is 40960.
    const std::vector<Case> cases = {
        {"hybrid-36 residues", 4, {"9998", "9999", "A000", "A001", "A004", "Z  Z"},
         {9998, 9999, 10000, 10001, 10004, std::nullopt}},
        {"lower-case hybrid-36", 4, {"a000", "a001"}, {10000 + 26 * 36 * 36 * 36, 10001 + 26 * 36 * 36 * 36}},
        {"VMD hexadecimal residues", 4, {"2709", "9999", "2710", "2711", "2af8"}, {2709, 9999, 10000, 10001, 11000}},
        {"decimal after 9999 stays decimal", 4, {"9999", "   1", "2710"}, {9999, 1, 2710}},
        {"placeholders", 4, {"9999", "****", "XXXX", "", "-12"}, {9999, std::nullopt, std::nullopt, std::nullopt, -12}},
        {"VMD hexadecimal serials", 5, {"99999", "186a0", "186a1", "18871"}, {99999, 100000, 100001, 100465}},
        {"hybrid-36 serials", 5, {"99999", "A0000", "A0001"}, {99999, 100000, 100001}},
        // Upper-case hexadecimal, as this system's writer spells it, through 40,960 (A000).
        {"upper-case hexadecimal residues", 4, {"9999", "2710", "9FFF", "A000", "A001"},
         {9999, 10000, 40959, 40960, 40961}},
        {"upper-case hexadecimal serials", 5, {"99999", "186A0", "9FFFF", "A0000"}, {99999, 100000, 655359, 655360}},
    };
    for (const Case& c : cases) {
        // A new reader for each case, because what it has read so far decides how it takes the
        // next field. For the same reason the fields must be fed in file order.
        PdbNumberReader reader(c.width);
        for (std::size_t k = 0; k < c.fields.size(); ++k) {
            EXPECT_EQ(reader.read(c.fields[k]), c.values[k]) << c.name << ": " << c.fields[k];
        }
    }
}

TEST(ColumnHelpers, GroBoxLine) {
    EXPECT_EQ(parse_gro_box_line("   5.0 5.0 5.0  \n", true), (Mat3f{{{5, 0, 0}, {0, 5, 0}, {0, 0, 5}}}));
    // The three diagonal entries come first, then the others row by row: 4 and 5 fill the first
    // row, 6 and 7 the second, 8 and 9 the third.
    EXPECT_EQ(parse_gro_box_line("1 2 3 4 5 6 7 8 9", true), (Mat3f{{{1, 4, 5}, {6, 2, 7}, {8, 9, 3}}}));
    // A wrong number of values gives no box when lenient and an error when strict.
    EXPECT_EQ(parse_gro_box_line("1 2", false), std::nullopt);
    EXPECT_EQ(parse_gro_box_line("1 2 3 4 5 6 7 8 9 10", false), std::nullopt);
    EXPECT_EQ(parse_gro_box_line("  \n", false), std::nullopt);
    expect_error([] { parse_gro_box_line("1 2", true); }, Kind::Parse, "GRO box line must contain 3 or 9 values");
    expect_error([] { parse_gro_box_line("", true); }, Kind::Parse, "GRO missing box line");
    // A word that is no number is an error even in lenient mode, unlike a wrong count.
    expect_error([] { parse_gro_box_line("1 x 3", false); }, Kind::Parse, "invalid GRO box value 'x'");
}

// ---------------------------------------------------------------- PDB

TEST(PdbParser, ShortRecordsAndDefaults) {
    // 54 characters, blank serial: the serial is the atom's position plus one.
    const std::string blank_serial = "ATOM         N   MET A   1     -11.921  26.307  10.410";
    // The record has to end exactly after the z column, so that occupancy and all later fields are
    // absent and take their defaults.
    ASSERT_EQ(blank_serial.size(), 54u);
    // The other atom carries serial 7, so the 2 expected below shows that a blank serial comes
    // from the position and does not follow on from 7. The carriage return is not part of the
    // record.
    const PdbParseResult r = parse_pdb(atom_line(7, "CA", ' ', "GLY", 'B', 3, 1, 2, 3) + blank_serial + "\r\n");
    ASSERT_EQ(r.atoms.size(), 2u);
    const PdbAtom& a = r.atoms[1];
    EXPECT_EQ(a.serial, 2);
    EXPECT_EQ(a.name, "N");
    EXPECT_EQ(a.resname, "MET");
    EXPECT_EQ(a.chain, U'A');
    EXPECT_EQ(a.resid, 1);
    EXPECT_EQ(a.z, 10.41f);
    EXPECT_EQ(a.occupancy, 1.0f);
    EXPECT_EQ(a.b_factor, 0.0f);
    EXPECT_EQ(a.segid, "");
    EXPECT_EQ(a.charge, "");
    // The line ends before the element columns, so the element is derived from the atom name.
    EXPECT_EQ(a.element, "N");
    EXPECT_EQ(a.insertion_code, U' ');
    EXPECT_EQ(r.atoms[0].serial, 7);
    EXPECT_EQ(r.atoms[0].chain, U'B');

    PdbParseOptions strict;
    strict.strict = true;
    // A serial that is not there, or no number, is no reason to refuse the file even when strict:
    // the atom is known by its position.
    EXPECT_EQ(parse_pdb(blank_serial + "\n", strict).atoms[0].serial, 1);
    // The same bare record fails at different places: lenient parsing accepts the empty name and
    // stops at the first coordinate, while strict parsing stops at the name.
    expect_error([] { parse_pdb("ATOM  \n"); }, Kind::Parse, "line 1: missing x field");
    expect_error([&] { parse_pdb("ATOM  \n", strict); }, Kind::Parse, "line 1: missing name field");
    expect_error([] { parse_pdb("HEADER x\nREMARK y\nEND\n"); }, Kind::Parse, "no atoms found in PDB");
    // A residue field that is no number is read by position, strict or not: the first residue is 1.
    std::string bad_resid = atom_line(1, "CA", ' ', "GLY", 'A', 3, 1, 2, 3);
    // Offset 22 with length 4 is the residue number field, columns 23 to 26. The replacement has
    // the same width, so the coordinates stay in place.
    bad_resid.replace(22, 4, "  3x");
    EXPECT_EQ(parse_pdb(bad_resid).atoms[0].resid, 1);
    EXPECT_EQ(parse_pdb(bad_resid, strict).atoms[0].resid, 1);
}

TEST(PdbParser, ResidueFieldsWithoutANumberAreReadByPosition) {
    // Residue fields left blank or starred past 9,999 (VMD, MDTraj's blank_indexing.pdb): an atom
    // continues the residue before it while the field and residue name repeat and its name is new;
    // serials left blank past 99,999 follow the one before, so that CONECT records find them.
    auto line = [](const char* serial, const char* name, const char* resid) {
        // The arguments must be five, three and four characters wide, or the coordinates leave
        // their columns. That is why blank serials and residue fields are passed as runs of
        // blanks.
        return std::string("HETATM") + serial + "  " + name + " SOL  " + resid +
               "     106.130   2.250 127.640 -0.83  1.58           O\n";
    };
    // Expected step by step: the second OW opens residue 10000 and HW1 and HW2 join it. The
    // changed field opens 10001, and the last OW, whose field repeats, opens 10002 because its
    // name is already taken in that residue.
    const std::string text = line("99999", "OW ", "9999") + line("     ", "OW ", "    ") + line("186a1", "HW1", "    ") +
                             line("186a2", "HW2", "    ") + line("186a3", "OW ", "****") + line("186a4", "OW ", "****") +
                             "CONECT186a1186a0\nCONECT186a2186a0\nEND\n";
    PdbParseOptions options;
    options.read_conect = true;
    options.source_name = "w.pdb";
    const PdbParseResult r = parse_pdb(text, options);
    std::vector<std::int32_t> resids;
    for (const PdbAtom& a : r.atoms) resids.push_back(a.resid);
    EXPECT_EQ(resids, (std::vector<std::int32_t>{9999, 10000, 10000, 10000, 10001, 10002}));
    // The blank serial of the second atom was read as 100000, which is 186a0 in hexadecimal. Both
    // CONECT records name it, so both hydrogens bond to position 1.
    EXPECT_EQ(r.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {1, 3}}));
    // Errors name the file and the line.
    expect_error([&] { parse_pdb(line("    1", "OW ", "   1").replace(30, 8, "  1.0x0 "), options); }, Kind::Parse,
                 "w.pdb line 1: invalid x '1.0x0'");
    // A broken cell record fails the parse although the atom after it is well formed.
    expect_error([&] { parse_pdb("CRYST1   10.000   1x.000\n" + line("    1", "OW ", "   1"), options); },
                 Kind::Parse, "w.pdb line 1: invalid CRYST1 b field '1x.000'");
}

TEST(PdbParser, PdbqtChargesAndTypes) {
    // Columns 71-76 hold the partial charge and 78-79 the AutoDock type (MDAnalysisTests's
    // pdbqt_inputpdbqt.pdbqt): no segment, and NA is nitrogen, not sodium.
    const std::string text =
        "ATOM      1  N   PRO A   2      14.607 -11.551  25.793  1.00  0.00    -0.062 N \n"
        "ATOM      2  HN1 PRO A   2      14.830 -12.090  26.629  1.00  0.00     0.278 HD\n"
        "ATOM      3  N1  LIG A   3      14.830 -12.090  26.629  1.00  0.00    -0.311 NA\n";
    PdbParseOptions options;
    options.pdbqt = true;
    const PdbParseResult r = parse_pdb(text, options);
    ASSERT_EQ(r.atoms.size(), 3u);
    EXPECT_EQ(r.atoms[0].partial_charge, -0.062f);
    EXPECT_EQ(r.atoms[1].partial_charge, 0.278f);
    // The name N1 and the type NA both have to lead to nitrogen here.
    EXPECT_EQ(r.atoms[2].element, "N");
    EXPECT_EQ(r.atoms[1].element, "H");
    for (const PdbAtom& a : r.atoms) EXPECT_EQ(a.segid, "");
    // Read as PDB, the same columns are the segment.
    EXPECT_EQ(parse_pdb(text).atoms[0].segid, ".062");
}

TEST(PdbParser, AlternateLocationsAndFullRecord) {
    const std::string text = atom_line(1, "N", 'A', "SER", 'A', 5, 1, 1, 1) +
                             atom_line(2, "N", 'B', "SER", 'A', 5, 1.1f, 1, 1) +
                             atom_line(3, "OG", 'B', "SER", 'A', 5, 1.2f, 1, 1) +
                             atom_line(3, "CA", 'C', "SER", 'A', 6, 2, 2, 2) +
                             "HETATM   40 FE   HEM X 101A     10.000  -5.500   0.250  0.50 12.25      SEG1FE2+\n" +
                             "HETATM   41  CA  CA  X 102      1.0     2.0     3.0                            \n";
    const PdbParseResult r = parse_pdb(text);
    // Each residue's first conformer: N of A (not OG, of B only), and CA of a residue whose only
    // conformer is C.
    ASSERT_EQ(r.atoms.size(), 4u);
    // N occurs as A and as B at the same residue. The x of 1.0 shows that A was kept, and the 1.1
    // of B is gone.
    EXPECT_EQ(r.atoms[0].alt_loc, U'A');
    EXPECT_EQ(r.atoms[0].x, 1.0f);
    EXPECT_EQ(r.atoms[1].name, "CA");
    EXPECT_EQ(r.atoms[1].alt_loc, U'C');
    const PdbAtom& fe = r.atoms[2];
    EXPECT_TRUE(fe.hetatm);
    EXPECT_EQ(fe.serial, 40);
    EXPECT_EQ(fe.name, "FE");
    EXPECT_EQ(fe.resname, "HEM");
    EXPECT_EQ(fe.chain, U'X');
    EXPECT_EQ(fe.resid, 101);
    EXPECT_EQ(fe.insertion_code, U'A');
    EXPECT_EQ(fe.y, -5.5f);
    EXPECT_EQ(fe.occupancy, 0.5f);
    EXPECT_EQ(fe.b_factor, 12.25f);
    EXPECT_EQ(fe.segid, "SEG1");
    // The columns hold FE2+: two for the element, whose case is put right to "Fe", and two for the
    // charge, which is kept as written.
    EXPECT_EQ(fe.element, "Fe");
    EXPECT_EQ(fe.charge, "2+");
    // Blank element columns fall back to the name; a name without letters gives no element.
    EXPECT_EQ(r.atoms[3].element, "Ca");
    EXPECT_EQ(parse_pdb(atom_line(1, "1", ' ', "UNK", 'A', 1, 0, 0, 0)).atoms[0].element, "");
}

// Element columns that name no element of the table (OpenMM's EP of a virtual site, gemmi's X,
// made-up texts) give no element, and the name is not read in their place.
TEST(PdbParser, ElementColumnsNamingNoElementGiveNone) {
    // Blank columns and unknown ones are treated differently: CA in LIG gives C when the columns
    // are blank, but nothing when they hold QQ. The name alone does not settle the guess either,
    // since the CA in a residue named CA, in the test before, is calcium.
    const struct {
        const char* name;
        const char* resname;
        const char* column;
        const char* want;
    } cases[] = {
        {"M", "HOH", "EP", ""},   {"EPW", "HOH", "EP", ""}, {"C1", "LIG", " X", ""}, {"CA", "LIG", "QQ", ""},
        {"MW", "SOL", " M", ""},  {"C2", "LIG", "Du", ""},  {"D1", "DOD", " D", "D"}, {"T1", "LIG", " T", "T"},
        {"FE", "HEM", "FE", "Fe"}, {"CA", "LIG", "  ", "C"},  // blank columns: the name's guess
    };
    for (const auto& c : cases) {
        std::string line = atom_line(1, c.name, ' ', c.resname, 'A', 1, 0, 0, 0);
        // Takes the line end off so that the record can be extended. It is 66 characters long, and
        // ten blanks bring it to 76, just before the element.
        line.pop_back();
        line += std::string(10, ' ') + c.column + "\n";  // columns 77-78
        EXPECT_EQ(parse_pdb(line).atoms.at(0).element, c.want) << c.name << " / '" << c.column << "'";
    }
}

TEST(PdbParser, FourLetterResidueNamesFillColumn21) {
    // CHARMM writes POPC, TIP3 and CHL1 in columns 18-21, next to the chain (or its blank).
    const PdbParseResult r = parse_pdb(
        "ATOM      2  N   POPCS   9     153.550 183.110  69.140  1.00  0.00      SYST N\n"
        "ATOM      3  OH2 TIP3 2391      67.275  48.893  23.568  1.00  0.00      TIP3\n"
        "HETATM    4  C3  CHL1X  12       1.000   2.000   3.000  1.00  0.00      MEMB\n");
    ASSERT_EQ(r.atoms.size(), 3u);
    // The expected residue name, chain and residue number. With a blank chain next to the name,
    // the fourth letter must not be taken for the chain, nor the chain S in POPCS for part of the
    // name.
    const std::tuple<const char*, char32_t, int> expect[] = {{"POPC", U'S', 9}, {"TIP3", U' ', 2391}, {"CHL1", U'X', 12}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.atoms[i].resname, std::get<0>(expect[i]));
        EXPECT_EQ(r.atoms[i].chain, std::get<1>(expect[i]));
        EXPECT_EQ(r.atoms[i].resid, std::get<2>(expect[i]));
    }
}

TEST(PdbParser, ModelsTerAndConect) {
    // Serials start again at 1 in the second model, so a CONECT record naming 1 and 2 could mean
    // either model.
    std::string model1 = "MODEL        1\n";
    for (int i = 0; i < 3; ++i) model1 += atom_line(i + 1, "C" + std::to_string(i), ' ', "LIG", 'A', 1, i, 0, 0);
    model1 += "TER\nENDMDL\n";
    // An atom and a bond record outside any model. The atom must be dropped, while the bond record
    // counts.
    const std::string between = atom_line(50, "X", ' ', "BAD", 'A', 1, 0, 0, 0) + "CONECT    1    2\n";
    std::string model2 = "MODEL        2\n";
    for (int i = 0; i < 2; ++i) model2 += atom_line(i + 1, "N" + std::to_string(i), ' ', "LIG", 'A', 1, i, 1, 0);
    model2 += "ENDMDL\n";
    const std::string text = model1 + between + model2 + between + "TER\nEND\n";

    PdbParseOptions opts;
    opts.read_conect = true;
    opts.record_ter = true;
    PdbParseResult all = parse_pdb(text, opts);
    // Three atoms of the first model and two of the second; the two strays between and after the
    // models are left out.
    ASSERT_EQ(all.atoms.size(), 5u);
    EXPECT_EQ(all.atoms[3].name, "N0");
    // CONECT records outside the models still count; serials 1 and 2 last belong to model 2.
    EXPECT_EQ(all.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 4}}));
    // A break is the position of the last atom before TER, here 2. The TER at the end of the text
    // adds none, although two more atoms were read by then.
    EXPECT_EQ(all.ter_indices, (std::vector<std::size_t>{2}));

    opts.first_model_only = true;
    PdbParseResult first = parse_pdb(text, opts);
    ASSERT_EQ(first.atoms.size(), 3u);
    EXPECT_EQ(first.atoms[2].name, "C2");
    // The same CONECT records now resolve to the first model, because its atoms are the only ones
    // with serials 1 and 2.
    EXPECT_EQ(first.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
    opts.read_conect = false;
    // The atoms do not depend on whether bonds are wanted as well.
    EXPECT_EQ(parse_pdb(text, opts).atoms.size(), 3u);

    // TER breaks: none before the first atom, repeated TERs note one break.
    std::string ters = "TER\n";
    // Ten atoms in each chain, at positions 0 to 9 and 10 to 19, so the breaks fall at 9 and 19.
    for (int i = 0; i < 10; ++i) ters += atom_line(i + 1, "CA", ' ', "ALA", 'A', i, 0, 0, 0);
    ters += "TER\nTER\n";
    for (int i = 10; i < 20; ++i) ters += atom_line(i + 1, "CA", ' ', "ALA", 'B', i, 0, 0, 0);
    ters += "TER\nCONECT    1    2    3\nCONECT    2    1\nCONECT    3   99\nCONECT   20   11\n";
    PdbParseOptions ter_opts;
    ter_opts.record_ter = true;
    ter_opts.read_conect = true;
    const PdbParseResult t = parse_pdb(ters, ter_opts);
    EXPECT_EQ(t.ter_indices, (std::vector<std::size_t>{9, 19}));
    // Serial 99 belongs to no atom and its partner is dropped without an error. The record of
    // serial 20 names 11 and becomes {10, 19}, lower position first.
    EXPECT_EQ(t.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}, {10, 19}}));
    EXPECT_TRUE(t.bond_orders.empty());  // every bond listed once: all single

    // A partner listed twice or three times by one atom's records (RDKit's C=O, C#N), on one line
    // or over two, is a double or triple bond; a triple listing from one side is enough.
    std::string multiple;
    // Atoms 1 and 2 list each other twice, which is order 2: the listings of the two sides are not
    // added up. Atom 4 lists 5 three times over two records, and the four listings from the other
    // side stay at 3.
    for (int i = 0; i < 5; ++i) multiple += atom_line(i + 1, "C", ' ', "LIG", 'A', 1, i, 0, 0);
    multiple += "CONECT    1    2    2    3\nCONECT    2    1    1\nCONECT    3    1\nCONECT    4    5    5\n"
                "CONECT    4    5\nCONECT    5    4    4    4    4\n";  // four listings: still a triple bond
    const PdbParseResult m = parse_pdb(multiple, ter_opts);
    EXPECT_EQ(m.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}, {3, 4}}));
    // One order for each bond, in the order of the bonds, including the 1 of the single bond.
    EXPECT_EQ(m.bond_orders, (std::vector<std::uint8_t>{2, 1, 3}));
    // A double bond alone gives the orders too.
    std::string one_double;
    for (int i = 0; i < 3; ++i) one_double += atom_line(i + 1, "C", ' ', "LIG", 'A', 1, i, 0, 0);
    one_double += "CONECT    1    2    2    3\n";
    // One multiple bond is enough for the list to be filled; when all bonds are single it stays
    // empty.
    EXPECT_EQ(parse_pdb(one_double, ter_opts).bond_orders, (std::vector<std::uint8_t>{2, 1}));
    ter_opts.record_ter = false;
    ter_opts.read_conect = false;
    // The text is the same as before, so the empty lists come from the options alone.
    const PdbParseResult plain = parse_pdb(ters, ter_opts);
    EXPECT_TRUE(plain.ter_indices.empty());
    EXPECT_TRUE(plain.bonds.empty());

    // A later atom with the same serial takes the serial over for CONECT.
    const std::string dup = atom_line(1, "A", ' ', "X", 'A', 1, 0, 0, 0) + atom_line(2, "B", ' ', "X", 'A', 1, 0, 0, 0) +
                            atom_line(1, "C", ' ', "X", 'A', 1, 0, 0, 0) + "CONECT    2    1\n";
    PdbParseOptions conect_only;
    conect_only.read_conect = true;
    // Serial 1 belongs to positions 0 and 2. The bond goes to the later one, giving {1, 2}.
    EXPECT_EQ(parse_pdb(dup, conect_only).bonds,
              (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}}));
}

// ---------------------------------------------------------------- GRO

TEST(GroParser, AtomLinesAndBox) {
    const std::string text =
        "water\n"
        " +3\n"
        "    1SOL     OW    1   0.126   1.624   1.679\n"
        "    1SOL    HW1    2   0.190   1.661   1.747  0.1 0.2 0.3\n"
        "xxxxxSOL    HW2    3   0.177   1.568   1.613\r\n"
        "   1.82060   1.82060   1.82060\n";
    // Strict mode accepts a signed count with a blank before it, velocities after the coordinates,
    // a residue number that cannot be read and a carriage return.
    const GroParseResult r = parse_gro(text, true);
    ASSERT_EQ(r.atoms.size(), 3u);
    EXPECT_EQ(r.atoms[0].resid, 1);
    EXPECT_EQ(r.atoms[0].resname, "SOL");
    EXPECT_EQ(r.atoms[0].name, "OW");
    EXPECT_EQ(r.atoms[0].element, "O");  // water oxygen, not a made-up "Ow"
    EXPECT_EQ(r.atoms[1].y, 1.661f);
    EXPECT_EQ(r.atoms[2].resid, 1);  // unreadable resid
    EXPECT_EQ(r.atoms[2].z, 1.613f);
    ASSERT_TRUE(r.box);
    // Three box values fill the diagonal and the remaining entries are zero.
    EXPECT_EQ((*r.box)[1][1], 1.8206f);
    EXPECT_EQ((*r.box)[0][1], 0.0f);

    // Short lines split at white space.
    const GroParseResult w = parse_gro("t\n1\n 7 LIG C1 1.0 2.0 3.0\n");
    ASSERT_EQ(w.atoms.size(), 1u);
    // Split into words, the line is residue number, residue name, atom name and three coordinates,
    // with no atom number among them.
    EXPECT_EQ(w.atoms[0].resid, 7);
    EXPECT_EQ(w.atoms[0].name, "C1");
    EXPECT_EQ(w.atoms[0].z, 3.0f);
    // Lenient mode accepts the lack of a box line and leaves the box empty.
    EXPECT_FALSE(w.box);
    expect_error([] { parse_gro("t\n1\n 7 LIG C1 1.0 q 3.0\n"); }, Kind::Parse, "bad gro y");
}

TEST(GroParser, LineLengthIncludesLineEnd) {
    // 43 characters: read by words without a line end, by columns with one.
    const std::string atom = "    1SOL     OW    1   0.126   1.624   1.67";
    // The test depends on this length. Four fields of five and three of eight make 44 characters,
    // so the line is one short and a line end makes up the difference.
    ASSERT_EQ(atom.size(), 43u);
    const GroParseResult words = parse_gro("t\n1\n" + atom);
    // Read as words, "1SOL" stands for the residue number, so each later word moves up one place:
    // "OW" becomes the residue name and the atom number "1" the atom name.
    EXPECT_EQ(words.atoms[0].resname, "OW");
    EXPECT_EQ(words.atoms[0].name, "1");
    const GroParseResult columns = parse_gro("t\n1\n" + atom + "\n");
    EXPECT_EQ(columns.atoms[0].resname, "SOL");
    EXPECT_EQ(columns.atoms[0].name, "OW");
    EXPECT_EQ(columns.atoms[0].z, 1.67f);
}

TEST(GroParser, CountsAndTruncation) {
    const std::string a1 = "    1SOL     OW    1   0.126   1.624   1.679\n";
    const std::string a2 = "    1SOL    HW1    2   0.190   1.661   1.747\n";
    expect_error([] { parse_gro("t\nabc\n"); }, Kind::Parse, "invalid atom count 'abc'");
    // The count is trimmed before it is quoted in the message. An empty input has no count line
    // and is reported as an empty count.
    expect_error([] { parse_gro("t\n  -1 \n"); }, Kind::Parse, "invalid atom count '-1'");
    expect_error([] { parse_gro(""); }, Kind::Parse, "invalid atom count ''");
    // A count of 0 is a valid number; the parse fails because nothing was read.
    expect_error([] { parse_gro("t\n0\n1 1 1\n"); }, Kind::Parse, "no atoms found in GRO");

    // Count larger than the file: a file cut short inside its atom lines fails in both modes.
    expect_error([&] { parse_gro("t\n3\n" + a1 + a2); }, Kind::Parse, "GRO file ends after 2 of 3 atom lines");
    expect_error([&] { parse_gro("t\n1\n"); }, Kind::Parse, "GRO file ends after 0 of 1 atom lines");
    // Strict mode meets the same cut text with another message: the atom line that is not there
    // counts as too short.
    expect_error([&] { parse_gro("t\n3\n" + a1 + a2, true); }, Kind::Parse, "GRO atom line too short");
    // The box line is taken as the third atom line and skipped: the box is lost.
    const GroParseResult lost = parse_gro("t\n3\n" + a1 + a2 + "   1.0 1.0 1.0\n");
    // The count promised three atoms and two come back without an error, so a lenient caller that
    // relies on the count has to compare it.
    EXPECT_EQ(lost.atoms.size(), 2u);
    EXPECT_FALSE(lost.box);
    // Strict mode insists on a box line after the atoms, where lenient mode returns no box.
    expect_error([&] { parse_gro("t\n2\n" + a1 + a2, true); }, Kind::Parse, "GRO missing box line");
    expect_error([&] { parse_gro("t\n2\n" + a1 + "short\n" + "1 1 1\n", true); }, Kind::Parse,
                 "GRO atom line too short");
    expect_error([&] { parse_gro("t\n2\n" + a1 + "a b c d e          \n" + "1 1 1\n", true); }, Kind::Parse,
                 "GRO atom line too short");

    // An absurd count reserves a bounded list and fails at the end of the input.
    expect_error([&] { parse_gro("t\n18446744073709551615\n" + a1 + a2); }, Kind::Parse,
                 "GRO file ends after 2 of 18446744073709551615 atom lines");
}

// ---------------------------------------------------------------- malformed input

TEST(StructureParsers, MalformedInputFailsCleanly) {
    // A well-formed record, so that in the cases built on it only the added bytes can be the
    // reason for failing.
    const std::string pdb_atom = "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\n";
    const std::string gro_head = "title\n1\n";
    struct Case {
        const char* what;
        std::string text;
        // Chooses the parser, since both formats share this table.
        bool gro;
        std::optional<Kind> kind;  // nothing: parses
    };
    // Bytes that are not valid UTF-8 are Io errors, even in a REMARK. Text that is valid but
    // cannot be read as a record is a Parse error. An overflowing coordinate is refused although
    // the number parser turns it into infinity, while an overflowing occupancy is let through.
    const Case cases[] = {
        {"empty pdb", "", false, Kind::Parse},
        {"empty gro", "", true, Kind::Parse},
        {"title only", "t\n", true, Kind::Parse},
        {"pdb invalid utf-8", pdb_atom + "REMARK \xff\xfe\n", false, Kind::Io},
        {"pdb overlong utf-8", "REMARK \xc0\xaf\n" + pdb_atom, false, Kind::Io},
        {"pdb surrogate", "REMARK \xed\xa0\x80\n" + pdb_atom, false, Kind::Io},
        {"gro invalid title", "\xe9t\xe9\n1\n1 A B 1 2 3\n", true, Kind::Io},
        {"gro truncated utf-8", gro_head + "  1 ALA CA 1.0 2.0 3.0\n\xe2\x82", true, Kind::Io},
        {"pdb cut in name", "ATOM      1 \xc3\xa9\xc3\xa9\xc3\xa9 ALA A   1       1.000   2.000   3.000\n", false,
         Kind::Parse},
        {"gro cut in coordinate", gro_head + "    1SOL     OW    1   0.126   1.624      1\xe2\x82\xac\n", true,
         Kind::Parse},
        {"pdb huge coordinate", "ATOM      1  CA  ALA A   1     1e99999  2.000   3.000\n", false, Kind::Parse},
        {"pdb huge occupancy", "ATOM      1  CA  ALA A   1       1.000   2.000   3.000 9e999  0.00\n", false,
         std::nullopt},
        {"pdb junk coordinate", "ATOM      1  CA  ALA A   1       1.0x0   2.000   3.000\n", false, Kind::Parse},
        {"pdb truncated record", "ATOM      1  CA  ALA A   1       1.0", false, Kind::Parse},
        {"pdb lone record names", "ATOM\nHETATM\nTER\nMODEL\nENDMDL\nCONECT\n", false, Kind::Parse},
        {"pdb nul bytes", std::string("ATOM  \0\0\0\0\0", 11) + "\n", false, Kind::Parse},
        {"pdb carriage returns only", "ATOM      1  CA\r\r\r", false, Kind::Parse},
        {"gro huge count", "t\n99999999999999999999999\n", true, Kind::Parse},
        {"gro huge coordinate", gro_head + "    1SOL     OW    19e999999   1.624   1.679\n", true, Kind::Parse},
        {"gro huge resid", gro_head + "99999SOL     OW    1   0.126   1.624   1.679\n", true, std::nullopt},
        {"gro nul line", gro_head + std::string(30, '\0') + "\n", true, Kind::Parse},
        {"gro box garbage", gro_head + "  1 ALA CA 1.0 2.0 3.0\n1 2 nan(3)\n", true, Kind::Parse},
    };
    for (const Case& c : cases) {
        try {
            if (c.gro) {
                parse_gro(c.text);
            } else {
                parse_pdb(c.text);
            }
            // Reached only when nothing was thrown, so it passes just for the cases that list no
            // kind.
            EXPECT_FALSE(c.kind) << c.what << ": parsed";
        } catch (const TrajError& e) {
            // Checked before the kind is read, because a case that should parse has none to
            // compare with. It ends the whole test, so later cases do not run after such a
            // failure.
            ASSERT_TRUE(c.kind) << c.what << ": " << e.what();
            EXPECT_EQ(e.kind(), *c.kind) << c.what << ": " << e.what();
        }
    }
}

// ---------------------------------------------------------------- real files

TEST(StructureParsers, MissingFileIsIoError) {
    try {
        parse_gro_file("/nonexistent/dir/file.gro", false);
        ADD_FAILURE() << "no error";
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), Kind::Io);
        // The error carries the system's code, so a caller can tell a file that is not there from
        // other read failures. For PDB only the exception type is checked.
        EXPECT_EQ(e.io_code().value(), ENOENT);
    }
    EXPECT_THROW(parse_pdb_file("/nonexistent/dir/file.pdb", {}), TrajError);
}

// Expected values below come from MDAnalysis 2.8 reading the same files.
TEST(StructureParsers, RealGroFiles) {
    REQUIRE_MDA_DATA(data);
    // Parsed strictly, so each atom line must have full width and the box line must be present.
    const GroParseResult adk = parse_gro_file(data / "adk_oplsaa.gro", true);
    ASSERT_EQ(adk.atoms.size(), 47681u);
    EXPECT_EQ(adk.atoms[0].resid, 1);
    EXPECT_EQ(adk.atoms[0].resname, "MET");
    EXPECT_EQ(adk.atoms[0].name, "N");
    EXPECT_EQ(adk.atoms[0].x, 5.202f);
    EXPECT_EQ(adk.atoms[0].z, 3.155f);
    const GroAtom& last = adk.atoms.back();
    EXPECT_EQ(last.resid, 11302);
    EXPECT_EQ(last.resname, "NA+");
    EXPECT_EQ(last.name, "NA");
    // The element comes from the names, as GRO has no column for it: NA in residue NA+ is sodium,
    // not nitrogen.
    EXPECT_EQ(last.element, "Na");
    EXPECT_EQ(last.y, 4.724f);
    ASSERT_TRUE(adk.box);
    // A triclinic cell from a nine-value box line. The two values of 4.00085 stand eighth and
    // ninth there and end up in the third row.
    const Mat3f want{{{8.0017f, 0, 0}, {0, 8.0017f, 0}, {4.00085f, 4.00085f, 5.65806f}}};
    EXPECT_EQ(*adk.box, want);

    // Wider than usual box columns and no line end after the box.
    const GroParseResult wide = parse_gro_file(data / "two_water_gro_widebox.gro", true);
    ASSERT_EQ(wide.atoms.size(), 6u);
    EXPECT_EQ(wide.atoms[5].name, "HW2");
    EXPECT_EQ(wide.atoms[5].resid, 2);
    EXPECT_EQ(wide.atoms[5].z, 0.984f);
    EXPECT_EQ(*wide.box, (Mat3f{{{7.64092f, 0, 0}, {0, 7.91768f, 0}, {0, 0, 7.31922f}}}));

    // Velocities in the atom lines are not read.
    const GroParseResult vel = parse_gro_file(data / "sample_velocity_file.gro", true);
    ASSERT_EQ(vel.atoms.size(), 6u);
    EXPECT_EQ(vel.atoms[0].name, "OW1");
    // The name fills all five columns of its field and touches the atom name, so only a read by
    // columns separates the two.
    EXPECT_EQ(vel.atoms[0].resname, "WATER");
    EXPECT_EQ(vel.atoms[0].z, 1.679f);
    EXPECT_EQ(vel.atoms[5].x, 1.326f);
    EXPECT_EQ((*vel.box)[2][2], 1.8206f);
}

TEST(StructureParsers, RealPdbFiles) {
    REQUIRE_MDA_DATA(data);
    const PdbParseResult adk = parse_pdb_file(data / "adk_open.pdb", {});
    ASSERT_EQ(adk.atoms.size(), 3341u);
    const PdbAtom& a = adk.atoms[0];
    EXPECT_EQ(a.serial, 1);
    EXPECT_EQ(a.name, "N");
    EXPECT_EQ(a.resname, "MET");
    EXPECT_EQ(a.chain, U' ');
    EXPECT_EQ(a.resid, 1);
    // The chain column is blank in this file, and the segment is what identifies the protein.
    EXPECT_EQ(a.segid, "4AKE");
    EXPECT_EQ(a.x, -11.921f);
    EXPECT_EQ(a.z, 10.41f);
    EXPECT_EQ(a.b_factor, 38.38f);
    EXPECT_EQ(a.element, "N");
    EXPECT_EQ(adk.atoms.back().name, "OT2");
    EXPECT_EQ(adk.atoms.back().resid, 214);
    EXPECT_EQ(adk.atoms.back().z, 21.494f);

    PdbParseOptions opts;
    // These options are shared by the parses further down that take opts; later steps change only
    // first_model_only.
    opts.read_conect = true;
    opts.record_ter = true;
    // Two chains, ligand bonds from CONECT records.
    const PdbParseResult hvr = parse_pdb_file(data / "1hvr.pdb", opts);
    ASSERT_EQ(hvr.atoms.size(), 1890u);
    EXPECT_EQ(hvr.atoms[0].chain, U'A');
    EXPECT_EQ(hvr.atoms[0].element, "N");
    EXPECT_EQ(hvr.atoms.back().name, "C79");
    EXPECT_EQ(hvr.atoms.back().resname, "XK2");
    EXPECT_EQ(hvr.atoms.back().resid, 263);
    // Each chain holds 922 atoms, at positions 0 to 921 and 922 to 1843. The 46 atoms after the
    // second break, up to 1889, have no TER of their own.
    EXPECT_EQ(hvr.ter_indices, (std::vector<std::size_t>{921, 1843}));
    ASSERT_EQ(hvr.bonds.size(), 72u);
    // Bonds hold atom positions, not the serials written in the file. The TER records take serials
    // too, so the two drift apart along the file.
    EXPECT_EQ(hvr.bonds[0], (std::pair<std::size_t, std::size_t>{623, 630}));
    EXPECT_EQ(hvr.bonds[4], (std::pair<std::size_t, std::size_t>{631, 634}));

    // A CONECT record naming a TER serial: that partner is skipped.
    const PdbParseResult ter = parse_pdb_file(data / "CONECT2TER.pdb", opts);
    ASSERT_EQ(ter.atoms.size(), 3u);
    EXPECT_EQ(ter.bonds, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}}));
    // The break is noted after the last of the three atoms, although the TER serial itself belongs
    // to no atom.
    EXPECT_EQ(ter.ter_indices, (std::vector<std::size_t>{2}));

    // Multi-model NMR file: the first model holds 392 atoms, 24 models in all.
    opts.first_model_only = true;
    const PdbParseResult nmr = parse_pdb_file(data / "nmr_neopetrosiamide.pdb", opts);
    ASSERT_EQ(nmr.atoms.size(), 392u);
    EXPECT_EQ(nmr.atoms[0].name, "N");
    EXPECT_EQ(nmr.atoms[0].resname, "PHE");
    EXPECT_EQ(nmr.atoms[0].x, -8.154f);
    EXPECT_EQ(nmr.atoms.back().name, "HB3");
    EXPECT_EQ(nmr.atoms.back().resid, 28);
    EXPECT_EQ(nmr.atoms.back().z, -1.678f);
    opts.first_model_only = false;
    // Without the limit the atoms of all models follow one another in a single list, 392 * 24 =
    // 9408 of them.
    EXPECT_EQ(parse_pdb_file(data / "nmr_neopetrosiamide.pdb", opts).atoms.size(), 392u * 24);

    // Element columns in mixed case and with junk.
    const PdbParseResult el = parse_pdb_file(data / "elements.pdb", {});
    ASSERT_EQ(el.atoms.size(), 28u);
    EXPECT_EQ(el.atoms[16].element, "Cu");
    EXPECT_EQ(el.atoms[17].element, "Fe");
    EXPECT_EQ(el.atoms[18].element, "Mg");
    EXPECT_EQ(el.atoms[19].element, "Ca");
    // The serial is read from its column: the file has only 28 atoms, so a count by position could
    // not reach 1616.
    EXPECT_EQ(el.atoms.back().serial, 1616);
    EXPECT_EQ(el.atoms.back().x, 22.343f);
}

}  // namespace pdb_gro_test

#undef REQUIRE_MDA_DATA
