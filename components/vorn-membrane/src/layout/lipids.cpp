// Lipid template library: constant tables of tail letters, tail pairs, head slots and the named
// families, and the few frame rules that turn a filled table row into beads.

#include "vorn_membrane/layout/lipids.hpp"

#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"

#include <algorithm>
#include <set>
#include <span>

namespace vorn_membrane {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables

constexpr std::string_view kDiacylId = "vorn-cg.lipid-template.martini-diacyl.v1";
constexpr std::string_view kEtherId = "vorn-cg.lipid-template.martini-ether.v1";
constexpr std::string_view kInositolId = "vorn-cg.lipid-template.martini-inositol.v1";
constexpr std::string_view kInositolEtherId = "vorn-cg.lipid-template.martini-inositol-ether.v1";
constexpr std::string_view kPlasmalogenId = "vorn-cg.lipid-template.martini-plasmalogen.v1";
constexpr std::string_view kSphingolipidId = "vorn-cg.lipid-template.martini-ltf-sphingolipid.v1";
constexpr std::string_view kGeneratedSmId = "vorn-cg.lipid-template.martini-generated-sphingomyelin.v1";
constexpr std::string_view kSterolId = "vorn-cg.lipid-template.martini-sterol.v1";
constexpr std::string_view kCardiolipinId = "vorn-cg.lipid-template.martini-ltf-cardiolipin.v1";
constexpr std::string_view kBmpId = "vorn-cg.lipid-template.martini-ltf-bmp.v1";
constexpr std::string_view kFattyAcidId = "vorn-cg.lipid-template.martini-ltf-fatty-acid.v1";
constexpr std::string_view kHydrocarbonId = "vorn-cg.lipid-template.martini-ltf-hydrocarbon.v1";
constexpr std::string_view kMonoacylId = "vorn-cg.lipid-template.martini-monoacyl.v1";
constexpr std::string_view kMonoglycerideId = "vorn-cg.lipid-template.martini-ltf-monoglyceride.v1";
constexpr std::string_view kDiglycerideId = "vorn-cg.lipid-template.martini-ltf-diglyceride.v1";
constexpr std::string_view kTriglycerideId = "vorn-cg.lipid-template.martini-ltf-triglyceride.v1";

// Standard 20-slot frame.
constexpr std::array<float, 20> kFrameX{0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
// Slots 0 to 3 hold the head, 5 the phosphate, 6 and 7 the linkers, 8 to 13 chain A at x 0 and 14
// to 19 chain B at x 1. The builders here leave slot 4 empty. Heights run from 10 down to 0, and
// frame_beads shifts them down by 5.
constexpr std::array<float, 20> kFrameZ{10, 9, 9, 8, 8, 7, 6, 6, 5, 4, 3, 2, 1, 0, 5, 4, 3, 2, 1, 0};

// One character of the code stands for one bead, and its position gives the bead number. Letter O
// with "CDCC" becomes C1A D2A C3A C4A when fill_tail_chain writes it as chain A.
struct TailLetter {
    char letter;
    std::string_view code;
};
// D has no row because a leading D in a pair means that both chains follow the second letter. A D
// in second place therefore fails the letter lookup, and a pair such as DD exists only through
// kFixedPairs.
constexpr std::array<TailLetter, 20> kTailLetters{{
    {'A', "DDDDC"}, {'B', "CCCCC"}, {'C', "C"},     {'E', "CCDDC"}, {'F', "CDDD"},
    {'G', "CCDCC"}, {'I', "CDDC"},  {'J', "TCCC"},  {'L', "CCC"},   {'M', "CCC"},
    {'N', "CCCDCC"}, {'O', "CDCC"}, {'P', "CCCC"},  {'Q', "CDDDC"}, {'R', "DDDDDD"},
    {'T', "CC"},    {'U', "DDDDD"}, {'V', "CCDC"},  {'X', "CCCCCC"}, {'Y', "CDC"},
}};

// Rows of tail pairs sharing the same chains; chains are bead names separated by spaces.
struct PairRow {
    // Matched as whole words by word_in, so two pairs in one row need a space between them.
    std::string_view pairs;  // two-character pairs separated by spaces
    std::string_view chain_a;
    std::string_view chain_b;
};

// This table is searched before the letter generator and overrides it. For DL the generator would
// read L as "CCC" and give three C beads per chain, while the row here gives C1 D2 D3 C4.
constexpr std::array<PairRow, 17> kFixedPairs{{
    {"PO SO", "C1A D2A C3A C4A", "C1B C2B C3B C4B"},
    {"CC", "C1A C2A C3A", "C1B C2B C3B"},
    {"DO", "C1A D2A C3A C4A", "C1B D2B C3B C4B"},
    {"DL", "C1A D2A D3A C4A", "C1B D2B D3B C4B"},
    {"DF", "C1A D2A D3A D4A", "C1B D2B D3B D4B"},
    {"DA", "C1A D2A D3A D4A C5A", "C1B D2B D3B D4B C5B"},
    {"DD", "D1A D2A D3A D4A D5A", "D1B D2B D3B D4B D5B"},
    {"PY", "C1A C2A D3A C4A", "C1B C2B C3B C4B"},
    {"PE", "C1A C2A D3A C4A C5A", "C1B C2B C3B C4B"},
    {"PL SL", "C1A D2A D3A C4A", "C1B C2B C3B C4B"},
    {"PI", "C1A C2A D3A D4A C5A", "C1B C2B C3B C4B"},
    {"PF", "C1A D2A D3A D4A", "C1B C2B C3B C4B"},
    {"PQ PA SA", "C1A D2A D3A D4A C5A", "C1B C2B C3B C4B"},
    {"PD SD", "D1A D2A D3A D4A D5A", "C1B C2B C3B C4B"},
    {"OL", "C1A D2A D3A C4A", "C1B D2B C3B C4B"},
    {"OD", "D1A D2A D3A D4A D5A", "C1B D2B C3B C4B"},
    {"LF", "C1A D2A D3A D4A", "C1B D2B D3B C4B"},
}};

// Searched after kFixedPairs but still before the generator, so a row here also wins over the
// letters. DC shows the difference: letter C alone yields a single bead per chain, the row yields
// six. Pairs with S or K, such as DS and DK, need a row because those letters have no tail code.
constexpr std::array<PairRow, 14> kReleasePairs{{
    {"DT DJ", "C1A C2A", "C1B C2B"},
    {"DU DM", "C1A C2A C3A", "C1B C2B C3B"},
    {"MP MS", "C1A C2A C3A C4A", "C1B C2B C3B"},
    {"PM SM", "C1A C2A C3A", "C1B C2B C3B C4B"},
    {"DP DS PS", "C1A C2A C3A C4A", "C1B C2B C3B C4B"},
    {"DK DB", "C1A C2A C3A C4A C5A", "C1B C2B C3B C4B C5B"},
    {"DX", "C1A C2A C3A C4A C5A", "C1B C2B C3B C4B C5B C6B"},
    {"DC", "C1A C2A C3A C4A C5A C6A", "C1B C2B C3B C4B C5B C6B"},
    {"DR", "C1A D2A C3A", "C1B D2B C3B"},
    {"DY DV", "C1A C2A D3A C4A", "C1B C2B D3B C4B"},
    {"YO", "C1A D2A C3A C4A", "C1B C2B D3B C4B"},
    {"OE", "C1A C2A D3A C4A C5A", "C1B D2B C3B C4B"},
    {"DG DE", "C1A C2A D3A C4A C5A", "C1B C2B D3B C4B C5B"},
    {"DN", "C1A C2A C3A D4A C5A C6A", "C1B C2B C3B D4B C5B C6B"},
}};

// Every code is two characters long, so a name can end with at most one of them and the order does
// not affect parsing. It does set the order in which known_lipids lists the heads.
constexpr std::array<std::string_view, 14> kHeadCodes{"PA", "PC", "PE", "PG", "PS", "DG", "PI",
                                                      "P1", "P2", "P3", "P4", "P5", "P6", "P7"};

// Head slots 0 to 3 and 5 of the standard frame; the last row serves every other head.
struct HeadSlotsRow {
    std::string_view head;
    // The fifth entry goes to frame slot 5, not 4; diacyl_bead_names_from_tail makes that jump.
    std::array<std::string_view, 5> slots;  // slots 0, 1, 2, 3 and 5
};
// The row with the empty head must stay last, because the lookup starts from back() and replaces
// it only when a named head matches.
constexpr std::array<HeadSlotsRow, 8> kHeadSlots{{
    {"PA", {"", "", "", "", "PO4"}},
    {"PC", {"", "", "", "NC3", "PO4"}},
    {"PE", {"", "", "", "NH3", "PO4"}},
    {"PG", {"", "", "", "GL0", "PO4"}},
    {"PS", {"", "", "", "CNO", "PO4"}},
    {"DG", {"", "", "", "", "OH"}},
    {"PI", {"C1", "C2", "C3", "C4", "PO4"}},
    {"", {"", "", "", "", "PO4"}},
}};

// The net charge is written by hand and is not summed from the beads, so a changed bead charge
// needs the same change here. For P2 the phosphate gives -1 and the two ring phosphates -1.5 each,
// which makes the -4 of its row.
struct HeadChargeRow {
    std::string_view head;
    float charge;
};
constexpr std::array<HeadChargeRow, 14> kHeadCharges{{
    {"PC", 0}, {"PE", 0}, {"DG", 0}, {"PA", -1}, {"PG", -1}, {"PS", -1}, {"PI", -1},
    {"P1", -3}, {"P4", -3}, {"P5", -3}, {"P2", -4}, {"P6", -4}, {"P7", -4}, {"P3", -5},
}};

// Inositol phosphates: 22-slot frame, phosphate beads of slots 5 to 7 and their charges.
constexpr std::array<float, 22> kInositolX{0.5f, 0.8f, -0.3f, 0.25f, 0, 1, 0.5f, -0.3f, 0, 0.5f, 0,
                                           0,    0,    0,     0,     0, 1, 1,    1,     1, 1,    1};
// Slots 0 to 3 are the ring, 4 the phosphate, 5 to 7 the ring phosphates, 8 and 9 the linkers, 10
// to 15 chain A and 16 to 21 chain B. From the phosphate downwards the heights equal those of the
// standard frame, so both kinds of lipid line up after the shift by 5.
constexpr std::array<float, 22> kInositolZ{8, 9.1f, 8.8f, 8.5f, 7, 10, 10, 10, 6, 6, 5,
                                           4, 3,    2,    1,    0, 5,  4,  3,  2, 1, 0};
struct InositolRow {
    std::string_view head;
    // These are bead names, not head codes, although the two look alike: head P1 carries a bead
    // called P3. An empty entry keeps its slot but makes no bead.
    std::array<std::string_view, 3> beads;  // slots 5, 6, 7
    std::array<float, 3> charges;
};
// PI is absent on purpose of the lookup: a head not found here is built on the standard 20-slot
// frame.
constexpr std::array<InositolRow, 7> kInositolHeads{{
    {"P1", {"P3", "", ""}, {-2.0f, 0, 0}},
    {"P2", {"P3", "P4", ""}, {-1.5f, -1.5f, 0}},
    {"P3", {"P3", "P4", "P5"}, {-1.3f, -1.4f, -1.3f}},
    {"P4", {"", "P4", ""}, {0, -2.0f, 0}},
    {"P5", {"", "", "P5"}, {0, 0, -2.0f}},
    {"P6", {"", "P4", "P5"}, {0, -1.5f, -1.5f}},
    {"P7", {"P3", "", "P5"}, {-1.5f, 0, -1.5f}},
}};

// Cholesterol: ten slots, slot 5 empty.
constexpr std::array<std::string_view, 10> kSterolBeads{"ROH", "R1", "R2", "R3", "R4", "", "R5", "R6", "C1", "C2"};
constexpr std::array<float, 10> kSterolX{0, 1.0f, 0, 0, 1.0f, 0, 0.5f, 0.5f, 0, 0};
// The heights span 5.3 to 0, and sterol_template subtracts 2.65, half of that, to centre the
// molecule. A new top or bottom height needs a new offset there.
constexpr std::array<float, 10> kSterolZ{5.3f, 4.5f, 3.9f, 3.3f, 3.0f, 2.6f, 4.5f, 2.6f, 1.4f, 0};

struct ComplexRow {
    std::string_view name;
    // Order matters, since zigzag_beads places the beads from top to bottom in the order written.
    std::string_view beads;
    std::string_view template_id;
    // Copied into the template as it stands. It has to agree with what ltf_named_lipid_bead_charge
    // gives the beads: DO2B has one PO4 at -1, hence -1 here.
    float net_charge;
};
constexpr std::array<ComplexRow, 4> kComplexLipids{{
    {"TMCL",
     "GLC PO41 GL11 GL21 C1A1 C2A1 C3A1 C1B1 C2B1 C3B1 PO42 GL12 GL22 C1A2 C2A2 C3A2 C1B2 C2B2 C3C2",
     kCardiolipinId, 0.0f},
    {"TOCL",
     "GLC PO41 GL11 GL21 C1A1 C2A1 C3A1 C4A1 C1B1 C2B1 C3B1 C4B1 PO42 GL12 GL22 C1A2 C2A2 C3A2 C4A2 "
     "C1B2 C2B2 C3C2 C4B2",
     kCardiolipinId, 0.0f},
    {"DO2B", "PO4 OH1 GL1 C1A D2A C3A C4A OH2 GL2 C1B D2B C3B C4B", kBmpId, -1.0f},
    {"DO3B", "PO4 GL1 OH1 C1A D2A C3A C4A GL2 OH2 C1B D2B C3B C4B", kBmpId, -1.0f},
}};

struct LetterBeadsRow {
    // The two tables of this type read the field differently. In kSphingoTails each character is a
    // letter of its own, so "BCK" serves three lipids; in kMonoglycerides the field holds whole
    // names separated by spaces.
    std::string_view letters;
    std::string_view beads;
};
constexpr std::array<LetterBeadsRow, 6> kSphingoTails{{
    {"BCK", "T1A C2A C3A C4A C1B C2B C3B C4B C5B"},
    {"MU", "T1A C2A C3A C4A C1B C2B C3B"},
    {"N", "T1A C2A C3A C4A C1B C2B C3B D4B C5B C6B"},
    {"O", "T1A C2A C3A C4A C1B D2B C3B C4B"},
    {"PS", "T1A C2A C3A C4A C1B C2B C3B C4B"},
    {"X", "T1A C2A C3A C4A C1B C2B C3B C4B C5B C6B"},
}};
constexpr std::string_view kCeramideHead = "COH OH1 AM2";
constexpr std::string_view kSphingomyelinHead = "NC3 PO4 OH1 AM2";

struct CodeRow {
    // The sphingoid table is compared by the first character only, while the triglyceride table is
    // matched by whole words.
    std::string_view names;  // names separated by spaces
    std::string_view code;
};
// Sphingoid chain codes of generated sphingomyelins, by the second letter.
constexpr std::array<CodeRow, 3> kSphingoidCodes{{{"B", "TCCC"}, {"P", "TCC"}, {"X", "TCCCC"}}};

struct SingleChainRow {
    std::string_view names;
    // An empty head marks a hydrocarbon; a filled one makes the template a fatty acid with a
    // charge of -1.
    std::string_view head;
    std::string_view code;
};
constexpr std::array<SingleChainRow, 16> kSingleChain{{
    {"OA", "COO", "CDCC"}, {"LA", "COO", "CDDC"}, {"MA", "COO", "CCC"},  {"PA SA", "COO", "CCCC"},
    {"LNA", "COO", "CDDD"}, {"C16", "", "CCCC"},  {"C20", "", "CCCCC"},  {"C24", "", "CCCCCC"},
    {"IC1", "", "CCDCC"},  {"IC2", "", "CCDDC"},  {"IC3", "", "CCDDD"},  {"IC4 IC5", "", "CDDDD"},
    {"IC6", "", "CDCCC"},  {"IC7", "", "CDCDD"},  {"IC8", "", "CDCDC"},  {"IC9", "", "CDCCD"},
}};

constexpr std::array<LetterBeadsRow, 5> kMonoglycerides{{
    {"MO", "C1A D2A C3A C4A"},
    {"ML", "C1A D2A D3A C4A"},
    {"MS MP", "C1A C2A C3A C4A"},
    {"MM MLA", "C1A C2A C3A"},
    {"MLN", "C1A D2A D3A D4A"},
}};

// Diglyceride tail pairs, in the published order of their names.
struct DiglycerideRow {
    // The name without its DG ending. The chains are codes without numbers, which append_chain
    // turns into bead names.
    std::string_view pair;
    std::string_view chain_a;
    std::string_view chain_b;
};
constexpr std::array<DiglycerideRow, 44> kDiglycerides{{
    {"DT", "CC", "CC"},         {"DJ", "CC", "CC"},         {"DU", "CCC", "CCC"},
    {"DM", "CCC", "CCC"},       {"MP", "CCCC", "CCC"},      {"MS", "CCCC", "CCC"},
    {"PM", "CCC", "CCCC"},      {"SM", "CCC", "CCCC"},      {"DP", "CCCC", "CCCC"},
    {"DS", "CCCC", "CCCC"},     {"PS", "CCCC", "CCCC"},     {"DK", "CCCCC", "CCCCC"},
    {"DB", "CCCCC", "CCCCC"},   {"DX", "CCCCC", "CCCCCC"},  {"DC", "CCCCCC", "CCCCCC"},
    {"DR", "CDC", "CDC"},       {"DY", "CCDC", "CCDC"},     {"DO", "CDCC", "CDCC"},
    {"DV", "CCDC", "CCDC"},     {"YO", "CDCC", "CCDC"},     {"OE", "CCDCC", "CDCC"},
    {"DG", "CCDCC", "CCDCC"},   {"DE", "CCDCC", "CCDCC"},   {"DN", "CCCDCC", "CCCDCC"},
    {"DL", "CDDC", "CDDC"},     {"DF", "CDDD", "CDDD"},     {"DA", "CDDDC", "CDDDC"},
    {"DD", "DDDDD", "DDDDD"},   {"PY", "CCDC", "CCCC"},     {"PO", "CDCC", "CCCC"},
    {"SO", "CDCC", "CCCC"},     {"PE", "CCDCC", "CCCC"},    {"PL", "CDDC", "CCCC"},
    {"SL", "CDDC", "CCCC"},     {"PI", "CCDDC", "CCCC"},    {"PF", "CDDD", "CCCC"},
    {"PQ", "CDDDC", "CCCC"},    {"PA", "CDDDC", "CCCC"},    {"SA", "CDDDC", "CCCC"},
    {"PD", "DDDDD", "CCCC"},    {"SD", "DDDDD", "CCCC"},    {"OL", "CDDC", "CDCC"},
    {"OD", "DDDDD", "CDCC"},    {"LF", "CDDD", "CDDC"},
}};

constexpr std::array<CodeRow, 6> kTriglycerides{{
    {"TO", "CDCC"}, {"TL", "CDDC"}, {"TS TP", "CCCC"}, {"TM", "CCC"}, {"TLN", "CDDD"}, {"TLA", "CCC"},
}};

// Groups of the expanded tail-pair set.
constexpr std::array<std::string_view, 24> kNamedTailPairs{
    "CC", "DL", "DF", "DA", "DD", "PY", "PO", "SO", "PE", "PL", "SL", "PI",
    "PF", "PQ", "PA", "SA", "PD", "SD", "OL", "OD", "LF", "DO", "DP", "DS"};
// Holds the same 20 letters as kTailLetters in another order. A letter added only here would be
// listed by known_lipids without a tail code to build it, and one added only there could be built
// but would not be listed.
constexpr std::string_view kGeneratedLetters = "CTLMPBXYOVGNIFEQAURJ";
constexpr std::array<std::string_view, 20> kReleaseTailPairs{
    "DT", "DJ", "DU", "DM", "MP", "MS", "PM", "SM", "DK", "DB",
    "DX", "DC", "DR", "DY", "DV", "YO", "OE", "DG", "DE", "DN"};

// Name groups of the published list that no grammar generates.
constexpr std::array<std::string_view, 4> kComplexNames{"TMCL", "TOCL", "DO2B", "DO3B"};
constexpr std::string_view kSphingoLetters = "BCKMNOPSUX";
constexpr std::string_view kGeneratedSmSecond = "PBX";
constexpr std::array<std::string_view, 8> kMonoacylNames{"GMO", "MO", "ML", "MLN", "MS", "MP", "MM", "MLA"};
constexpr std::array<std::string_view, 7> kTriglycerideNames{"TO", "TL", "TLN", "TS", "TP", "TM", "TLA"};
constexpr std::array<std::string_view, 18> kSingleChainNames{
    "C16", "C20", "C24", "IC1", "IC2", "IC3", "IC4", "IC5", "IC6",
    "IC7", "IC8", "IC9", "OA",  "LA",  "LNA", "MA",  "PA",  "SA"};

// ---------------------------------------------------------------------------------------------
// Helpers

bool word_in(std::string_view words, std::string_view word) {
    std::size_t pos = 0;
    while (pos <= words.size()) {
        // Whole words are compared, so asking for "ML" does not match a row that holds "MLN".
        std::size_t end = words.find(' ', pos);
        // The last word ends at the end of the text. Without this, npos + 1 would wrap to 0 and
        // the scan would start over without end when nothing matches.
        if (end == std::string_view::npos) end = words.size();
        if (words.substr(pos, end - pos) == word) return true;
        pos = end + 1;
    }
    return false;
}

std::vector<std::string> split_words(std::string_view words) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < words.size()) {
        std::size_t end = words.find(' ', pos);
        if (end == std::string_view::npos) end = words.size();
        // Repeated, leading or trailing spaces yield no empty names, which would otherwise take up
        // a slot or a bead position.
        if (end > pos) out.emplace_back(words.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// An unknown letter gives nullopt, and callers pass that on as an unknown tail. D counts as
// unknown, so callers resolve it before they ask.
std::optional<std::string_view> tail_code_of(char letter) {
    for (const auto& row : kTailLetters)
        if (row.letter == letter) return row.code;
    return std::nullopt;
}

// Chain A fills entries 0 to 5 and chain B entries 6 to 11. Shorter chains leave their last
// entries empty, and beads beyond the sixth are dropped. The pairs field is not read, which lets
// callers pass a row made up of chains only.
TailSlots slots_from_row(const PairRow& row) {
    TailSlots slots;
    auto a = split_words(row.chain_a);
    auto b = split_words(row.chain_b);
    for (std::size_t i = 0; i < a.size() && i < 6; ++i) slots[i] = a[i];
    for (std::size_t i = 0; i < b.size() && i < 6; ++i) slots[6 + i] = b[i];
    return slots;
}

template <std::size_t N>
std::optional<TailSlots> pair_table_slots(const std::array<PairRow, N>& table, std::string_view pair) {
    // The first row that lists the pair wins, so a pair repeated further down would have no
    // effect.
    for (const auto& row : table)
        if (word_in(row.pairs, pair)) return slots_from_row(row);
    return std::nullopt;
}

float standard_bead_charge(std::string_view bead) {
    if (bead == "NC3" || bead == "NH3") return 1.0f;
    if (bead == "PO4") return -1.0f;
    return 0.0f;
}

// Turns filled slots into beads in slot order: head, linkers, chain A, chain B. Empty slots leave
// a gap in space, not a shift, because the position comes from the slot index. PO4 in slot 5 lands
// at z 7 - 5 = 2, whatever the head above it holds.
std::vector<TemplateBead> frame_beads(const FrameSlots& slots) {
    std::vector<TemplateBead> beads;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].empty()) continue;
        beads.push_back({slots[i], {kFrameX[i], 0.0f, kFrameZ[i] - 5.0f}, standard_bead_charge(slots[i])});
    }
    return beads;
}

// Places beads one unit apart in z, centred on 0, while x cycles through -2.25, -0.75, 0.75 and
// 2.25. Thirteen names give a top of 6 and run from z 6 to -6. The charges start at 0 and callers
// set them afterwards.
std::vector<TemplateBead> zigzag_beads(const std::vector<std::string>& names) {
    std::vector<TemplateBead> beads;
    // For an empty list the subtraction wraps, but the loop then does not run and the result is
    // empty.
    const float top = static_cast<float>(names.size() - 1) * 0.5f;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const float x = (static_cast<float>(i % 4) - 1.5f) * 1.5f;
        beads.push_back({names[i], {x, 0.0f, top - static_cast<float>(i)}, 0.0f});
    }
    return beads;
}

constexpr float kChainStep = 0.47f;

// One chain hanging straight down: k-th bead at -0.47 k (below the head) or -0.47 (k - 1).
void append_chain(std::vector<TemplateBead>& beads, std::string_view code, char chain, float x,
                  bool start_below) {
    // Counts from 1 because k is also the number in the bead name: "CDCC" with chain A gives C1A,
    // D2A, C3A, C4A.
    for (std::size_t k = 1; k <= code.size(); ++k) {
        // With start_below the first bead leaves room for a bead at z 0, so k = 2 sits at -0.94;
        // without it the first bead itself is at 0 and k = 2 at -0.47.
        const float step = static_cast<float>(start_below ? k : k - 1);
        beads.push_back({std::string(1, code[k - 1]) + std::to_string(k) + chain,
                         {x, 0.0f, -kChainStep * step}, 0.0f});
    }
}

// Neither checks nor sums anything: the net charge is the caller's, so it has to match the bead
// charges the caller has set.
LipidTemplate make_template(std::string name, std::vector<TemplateBead> beads, std::string_view id,
                            float radius, float charge) {
    return {std::move(name), std::move(beads), id, radius, charge};
}

// ---------------------------------------------------------------------------------------------
// Families

std::optional<LipidTemplate> sterol_template(std::string_view name) {
    if (name != "CHOL") return std::nullopt;
    std::vector<TemplateBead> beads;
    for (std::size_t i = 0; i < kSterolBeads.size(); ++i) {
        // Skips the gap in slot 5; the later beads keep their own coordinates because the index
        // still advances.
        if (kSterolBeads[i].empty()) continue;
        beads.push_back({std::string(kSterolBeads[i]), {kSterolX[i], 0.0f, kSterolZ[i] - 2.65f}, 0.0f});
    }
    return make_template("CHOL", std::move(beads), kSterolId, 3.5f, 0.0f);
}

std::optional<LipidTemplate> ltf_complex_lipid_template(std::string_view name) {
    for (const auto& row : kComplexLipids) {
        if (row.name != name) continue;
        auto beads = zigzag_beads(split_words(row.beads));
        // Runs after the placement, since zigzag_beads sets each charge to 0. The lipid name is
        // passed too because the same bead name is charged in some lipids and neutral in others.
        for (auto& b : beads) b.charge_e = ltf_named_lipid_bead_charge(name, b.name);
        return make_template(std::string(name), std::move(beads), row.template_id, 4.5f, row.net_charge);
    }
    return std::nullopt;
}

std::optional<LipidTemplate> ltf_single_chain_template(std::string_view name) {
    for (const auto& row : kSingleChain) {
        if (!word_in(row.names, name)) continue;
        std::vector<TemplateBead> beads;
        // The acid head sits at the origin and carries the whole charge of the molecule, -1.
        if (!row.head.empty()) beads.push_back({std::string(row.head), {0, 0, 0}, -1.0f});
        // Chains start below the origin with or without a head, so the first bead of C16 is at z
        // -0.47.
        append_chain(beads, row.code, 'A', 0.0f, true);
        const bool acid = !row.head.empty();
        return make_template(std::string(name), std::move(beads), acid ? kFattyAcidId : kHydrocarbonId,
                             3.5f, acid ? -1.0f : 0.0f);
    }
    return std::nullopt;
}

std::optional<LipidTemplate> monoacyl_template(std::string_view name) {
    // GMO alone uses the standard frame, filling the linkers and five beads of chain A. The other
    // names of this family hang straight down from a glycerol bead.
    if (name == "GMO") {
        FrameSlots slots;
        slots[6] = "GL1";
        slots[7] = "GL2";
        slots[8] = "C1A";
        slots[9] = "C2A";
        slots[10] = "D3A";
        slots[11] = "C4A";
        slots[12] = "C5A";
        auto beads = frame_beads(slots);
        return make_template("GMO", std::move(beads), kMonoacylId, 4.0f, 0.0f);
    }
    for (const auto& row : kMonoglycerides) {
        if (!word_in(row.letters, name)) continue;
        std::vector<TemplateBead> beads{{"DOH", {0, 0, 0.3f}, 0.0f}, {"GL1", {0, 0, 0}, 0.0f}};
        const auto tails = split_words(row.beads);
        // Counting from 1 puts the first tail bead one step below GL1 at the origin instead of on
        // top of it.
        for (std::size_t k = 1; k <= tails.size(); ++k)
            beads.push_back({tails[k - 1], {0, 0, -kChainStep * static_cast<float>(k)}, 0.0f});
        return make_template(std::string(name), std::move(beads), kMonoglycerideId, 4.0f, 0.0f);
    }
    return std::nullopt;
}

std::optional<LipidTemplate> ltf_diglyceride_template(std::string_view name) {
    // Only the bare four-character form is taken here. A name with a linker suffix is longer and
    // goes on to linked_diacyl_template.
    if (name.size() != 4 || !name.ends_with("DG")) return std::nullopt;
    for (const auto& row : kDiglycerides) {
        // A pair without a row, such as CC in CCDG, returns nullopt at the end, and the lookup
        // then builds it as a diacyl lipid with the DG head.
        if (row.pair != name.substr(0, 2)) continue;
        std::vector<TemplateBead> beads{
            {"OH", {0, 0, 2.0f}, 0.0f}, {"GL1", {0, 0, 1.0f}, 0.0f}, {"GL2", {0.5f, 0, 1.0f}, 0.0f}};
        // Both chains start at z 0, because the glycerol beads already stand one unit above. Chain
        // B is set off to x 1 so that the two do not overlap.
        append_chain(beads, row.chain_a, 'A', 0.0f, false);
        append_chain(beads, row.chain_b, 'B', 1.0f, false);
        return make_template(std::string(name), std::move(beads), kDiglycerideId, 4.0f, 0.0f);
    }
    return std::nullopt;
}

std::optional<LipidTemplate> triglyceride_template(std::string_view name) {
    for (const auto& row : kTriglycerides) {
        if (!word_in(row.names, name)) continue;
        std::vector<TemplateBead> beads;
        constexpr std::array<char, 3> chains{'A', 'B', 'C'};
        // Three equal chains, each under its own glycerol bead at x 0, 1 and 2. TO gives three GL
        // beads and three chains of four, 15 beads in all.
        for (std::size_t c = 0; c < 3; ++c) {
            const float x = static_cast<float>(c);
            beads.push_back({"GL" + std::to_string(c + 1), {x, 0, 0}, 0.0f});
            append_chain(beads, row.code, chains[c], x, true);
        }
        return make_template(std::string(name), std::move(beads), kTriglycerideId, 5.0f, 0.0f);
    }
    return std::nullopt;
}

std::optional<LipidTemplate> one_letter_sphingolipid_template(std::string_view name) {
    if (name.size() < 3) return std::nullopt;
    std::string_view head;
    std::string_view prefix;
    if (name.ends_with("CER")) {
        head = kCeramideHead;
        prefix = name.substr(0, name.size() - 3);
    } else if (name.ends_with("SM")) {
        head = kSphingomyelinHead;
        prefix = name.substr(0, name.size() - 2);
    } else {
        return std::nullopt;
    }
    // Exactly one letter may stand before the ending. PSM is built here, while DPSM has two
    // letters and falls through to generated_sphingomyelin_template.
    if (prefix.size() != 1) return std::nullopt;
    for (const auto& row : kSphingoTails) {
        if (row.letters.find(prefix[0]) == std::string_view::npos) continue;
        // The head names come first so that the zigzag puts them at the top.
        auto names = split_words(head);
        for (auto& t : split_words(row.beads)) names.push_back(std::move(t));
        auto beads = zigzag_beads(names);
        // Needs the full name, not the prefix: NC3 and PO4 are charged only when the name ends in
        // SM. Their +1 and -1 cancel, which agrees with the net charge of 0 below.
        for (auto& b : beads) b.charge_e = ltf_named_lipid_bead_charge(name, b.name);
        return make_template(std::string(name), std::move(beads), kSphingolipidId, 4.5f, 0.0f);
    }
    return std::nullopt;
}

std::optional<LipidTemplate> generated_sphingomyelin_template(std::string_view name) {
    if (!name.ends_with("SM") || name.size() != 4) return std::nullopt;
    const auto tails = generated_sphingomyelin_tail_bead_names(name.substr(0, 2));
    if (!tails) return std::nullopt;
    // Same frame as the diacyl lipids with a PC head, but with AM1 and AM2 in the linker slots.
    FrameSlots slots;
    slots[3] = "NC3";
    slots[5] = "PO4";
    slots[6] = "AM1";
    slots[7] = "AM2";
    for (std::size_t i = 0; i < 12; ++i) slots[8 + i] = (*tails)[i];
    return make_template(std::string(name), frame_beads(slots), kGeneratedSmId, 4.0f, 0.0f);
}

// Parses the name and then takes one of two routes: heads found in kInositolHeads get the 22-slot
// frame, all others the 20-slot frame. The template keeps the name as it was asked for, with any
// .GL or .ET suffix.
std::optional<LipidTemplate> linked_diacyl_template(std::string_view name) {
    const auto parsed = parse_linked_diacyl_name(name);
    if (!parsed) return std::nullopt;
    const bool ether = parsed->linker == LinkerKind::Ether;
    const float charge = head_group_charge(parsed->head);
    const auto inositol = std::find_if(kInositolHeads.begin(), kInositolHeads.end(),
                                       [&](const InositolRow& r) { return r.head == parsed->head; });
    if (inositol == kInositolHeads.end()) {
        const auto slots = diacyl_bead_names_with_linker(parsed->head, parsed->tail_pair, parsed->linker);
        return make_template(std::string(name), frame_beads(slots), ether ? kEtherId : kDiacylId, 4.0f, charge);
    }
    // Only the tails, entries 8 to 19, are used from this result. The PC head and the glycerol
    // linker are placeholders, and the real linker is set below.
    const auto pc = diacyl_bead_names_with_linker("PC", parsed->tail_pair, LinkerKind::Glycerol);
    std::array<std::string, 22> slots;
    slots[0] = "C1";
    slots[1] = "C2";
    slots[2] = "C3";
    slots[3] = "C4";
    slots[4] = "PO4";
    for (std::size_t i = 0; i < 3; ++i) slots[5 + i] = inositol->beads[i];
    slots[8] = ether ? "ET1" : "GL1";
    slots[9] = ether ? "ET2" : "GL2";
    // Chain entries move from 8 in the standard frame to 10 here, as the three ring phosphates
    // less the free slot 4 take two more places.
    for (std::size_t i = 0; i < 12; ++i) slots[10 + i] = pc[8 + i];
    std::vector<TemplateBead> beads;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].empty()) continue;
        float q = 0.0f;
        if (slots[i] == "PO4") q = -1.0f;
        // Ring phosphates take their charge by slot, not by name, because the same bead differs
        // between heads: P3 has -2.0 in head P1 but -1.5 in P2.
        if (i >= 5 && i <= 7) q = inositol->charges[i - 5];
        beads.push_back({slots[i], {kInositolX[i], 0.0f, kInositolZ[i] - 5.0f}, q});
    }
    return make_template(std::string(name), std::move(beads), ether ? kInositolEtherId : kInositolId, 4.0f,
                         charge);
}

std::optional<LipidTemplate> plasmalogen_template(std::string_view name) {
    const auto parsed = parse_plasmalogen_name(name);
    if (!parsed) return std::nullopt;
    const std::string head = parsed->head_letter == 'C' ? "PC" : "PE";
    const auto slots =
        diacyl_bead_names_from_tail(head, plasmalogen_tail_bead_names(parsed->tail_letter), LinkerKind::Plasmalogen);
    // The parser accepts only four characters with PL in the middle, so this yields the name that
    // came in, such as OPLC.
    std::string rebuilt = std::string(1, parsed->tail_letter) + "PL" + parsed->head_letter;
    return make_template(std::move(rebuilt), frame_beads(slots), kPlasmalogenId, 4.0f, head_group_charge(head));
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Tail vocabulary and glycerophospholipid grammar

void fill_tail_chain(TailSlots& slots, std::size_t first, std::string_view tail_code, char chain) {
    for (std::size_t k = 1; k <= tail_code.size() && k <= 6; ++k) {
        const char c = tail_code[k - 1];
        // Any other character leaves its slot empty, but the count goes on, so later beads keep
        // their number and height.
        if (c != 'C' && c != 'D' && c != 'T') continue;
        if (first + k - 1 < slots.size()) slots[first + k - 1] = std::string(1, c) + std::to_string(k) + chain;
    }
}

// The second letter sets chain A and the first sets chain B. PO gives chain A from O, C1A D2A C3A
// C4A, and chain B from P, C1B C2B C3B C4B. With D in front, both chains follow the second letter.
// Any other length or an unknown letter gives nullopt.
std::optional<TailSlots> generated_tail_bead_names(std::string_view pair) {
    if (pair.size() != 2) return std::nullopt;
    const auto second = tail_code_of(pair[1]);
    if (!second) return std::nullopt;
    const auto first = pair[0] == 'D' ? second : tail_code_of(pair[0]);
    if (!first) return std::nullopt;
    TailSlots slots;
    fill_tail_chain(slots, 0, *second, 'A');
    fill_tail_chain(slots, 6, *first, 'B');
    return slots;
}

std::optional<TailSlots> ltf_release_tail_bead_names(std::string_view pair) {
    return pair_table_slots(kReleasePairs, pair);
}

TailSlots plasmalogen_tail_bead_names(char tail_letter) {
    TailSlots slots;
    if (tail_letter == 'A') {
        slots = slots_from_row({"", "C1A D2A D3A D4A C5A", "C1B C2B C3B C4B"});
    } else if (tail_letter == 'D') {
        slots = slots_from_row({"", "D1A D2A D3A D4A D5A", "C1B C2B C3B C4B"});
    } else {
        // Taken for O and for any letter other than A and D. The optional is read without a check,
        // so PO must stay in kFixedPairs.
        slots = *pair_table_slots(kFixedPairs, "PO");
    }
    return slots;
}

std::optional<TailSlots> generated_sphingomyelin_tail_bead_names(std::string_view prefix) {
    if (prefix.size() != 2) return std::nullopt;
    // The second letter alone decides the sphingoid chain A, and only B, P and X have one. Without
    // a match the whole name is refused.
    const auto sphingoid = std::find_if(kSphingoidCodes.begin(), kSphingoidCodes.end(),
                                        [&](const CodeRow& r) { return r.names[0] == prefix[1]; });
    if (sphingoid == kSphingoidCodes.end()) return std::nullopt;
    // A leading D means that the acyl chain uses the second letter as well, so DPSM gets "CCCC"
    // for P in chain B beside "TCC" in chain A.
    const auto acyl = prefix[0] == 'D' ? tail_code_of(prefix[1]) : tail_code_of(prefix[0]);
    if (!acyl) return std::nullopt;
    TailSlots slots;
    fill_tail_chain(slots, 0, sphingoid->code, 'A');
    fill_tail_chain(slots, 6, *acyl, 'B');
    return slots;
}

// Joins head, linkers and 12 tail entries into one frame. A head without a row gets only PO4 and
// no error, so callers that must refuse unknown heads have to check first, as
// parse_linked_diacyl_name does.
FrameSlots diacyl_bead_names_from_tail(std::string_view head, const TailSlots& tails, LinkerKind linker) {
    const HeadSlotsRow* row = &kHeadSlots.back();
    for (const auto& r : kHeadSlots)
        if (!r.head.empty() && r.head == head) row = &r;
    FrameSlots slots;
    for (std::size_t i = 0; i < 4; ++i) slots[i] = row->slots[i];
    slots[5] = row->slots[4];
    switch (linker) {
        case LinkerKind::Glycerol: slots[6] = "GL1"; slots[7] = "GL2"; break;
        case LinkerKind::Ether: slots[6] = "ET1"; slots[7] = "ET2"; break;
        case LinkerKind::Plasmalogen: slots[6] = "GL1"; slots[7] = "PL2"; break;
    }
    for (std::size_t i = 0; i < 12; ++i) slots[8 + i] = tails[i];
    return slots;
}

FrameSlots diacyl_bead_names_with_linker(std::string_view head, std::string_view pair, LinkerKind linker) {
    // The order decides the result for pairs known to more than one source: the fixed table first,
    // then the release table, then the letters. CC must be found in the fixed table to get three
    // beads per chain; the generator would give one.
    std::optional<TailSlots> tails = pair_table_slots(kFixedPairs, pair);
    if (!tails) tails = ltf_release_tail_bead_names(pair);
    if (!tails) tails = generated_tail_bead_names(pair);
    // An unknown pair still gets two plain chains of four. Names that passed
    // parse_linked_diacyl_name do not come this far, because each pair it accepts is found by one
    // of the three sources above.
    if (!tails) tails = slots_from_row({"", "C1A C2A C3A C4A", "C1B C2B C3B C4B"});
    return diacyl_bead_names_from_tail(head, *tails, linker);
}

// Splits a name into pair, head and linker. DPPC.ET gives base DPPC, head PC, pair DP and the
// ether linker; no suffix means glycerol, the same as .GL. The match is case-sensitive, and
// lookup_lipid_template passes upper case.
std::optional<LinkedDiacylName> parse_linked_diacyl_name(std::string_view name) {
    LinkerKind linker = LinkerKind::Glycerol;
    std::string_view base = name;
    if (name.size() >= 3 && name.ends_with(".GL")) {
        base.remove_suffix(3);
    } else if (name.ends_with(".ET")) {
        base.remove_suffix(3);
        linker = LinkerKind::Ether;
    }
    for (const auto head : kHeadCodes) {
        if (!base.ends_with(head)) continue;
        const auto pair = base.substr(0, base.size() - head.size());
        // Exactly two characters must remain before the head, so longer or shorter names are
        // refused.
        if (pair.size() != 2) continue;
        const bool accepted =
            std::find(kNamedTailPairs.begin(), kNamedTailPairs.end(), pair) != kNamedTailPairs.end() ||
            ltf_release_tail_bead_names(pair) || generated_tail_bead_names(pair);
        if (!accepted) continue;
        // There is no ether form of the DG head, and known_lipids leaves out its suffixed names.
        if (linker == LinkerKind::Ether && head == "DG") return std::nullopt;
        return LinkedDiacylName{std::string(base), std::string(head), std::string(pair), linker};
    }
    return std::nullopt;
}

// Accepts O, A or D, then PL, then C or E, which makes six names in all, the same six that
// known_lipids lists.
std::optional<PlasmalogenName> parse_plasmalogen_name(std::string_view name) {
    if (name.size() != 4 || name.substr(1, 2) != "PL") return std::nullopt;
    if (name[0] != 'O' && name[0] != 'A' && name[0] != 'D') return std::nullopt;
    if (name[3] != 'C' && name[3] != 'E') return std::nullopt;
    // The head letter comes first in the result although it is last in the name: OPLC gives C,
    // then O.
    return PlasmalogenName{name[3], name[0]};
}

float head_group_charge(std::string_view head) {
    for (const auto& row : kHeadCharges)
        if (row.head == head) return row.charge;
    // Unknown heads count as neutral, so a new charged head needs a row in the table.
    return 0.0f;
}

float ltf_named_lipid_bead_charge(std::string_view lipid_name, std::string_view bead_name) {
    if (lipid_name.size() < 2) return 0.0f;
    const bool sm = lipid_name.ends_with("SM");
    // The bead name must match exactly; a numbered name such as PO41 is not PO4 and stays at 0.
    if (bead_name == "PO4") return (lipid_name == "DO2B" || lipid_name == "DO3B" || sm) ? -1.0f : 0.0f;
    if (bead_name == "NC3") return sm ? 1.0f : 0.0f;
    return 0.0f;
}

std::vector<std::string> expanded_diacyl_tail_names() {
    // The set removes pairs that occur in several groups and returns the rest sorted, so the order
    // of the three inserts does not matter.
    std::set<std::string> pairs;
    for (const auto p : kNamedTailPairs) pairs.emplace(p);
    // The outer letter comes second in the pair. Equal letters are written with D, so O with O
    // becomes DO, not OO. As D is not a generated letter, the 400 combinations are all different.
    for (const char a : kGeneratedLetters)
        for (const char c : kGeneratedLetters) pairs.insert(std::string{c == a ? 'D' : c, a});
    for (const auto p : kReleaseTailPairs) pairs.emplace(p);
    return {pairs.begin(), pairs.end()};
}

// ---------------------------------------------------------------------------------------------
// Lookup

std::optional<LipidTemplate> lookup_lipid_template(std::string_view lipid_name, std::string_view force_field) {
    std::string ff = quor_core::ascii_lower(force_field);
    // Any force field whose name contains "martini", in any case, is accepted, but "default" must
    // be the whole name. An empty name gives nullopt.
    if (ff.find("martini") == std::string::npos && ff != "default") return std::nullopt;

    // Trimming and upper case come before all builders, which compare exactly. The name in the
    // template is therefore the upper-case one, not the caller's spelling.
    std::string name = quor_core::ascii_upper(quor_core::trim_white_space(lipid_name));
    if (name == "DMPC") name = "DLPC";
    if (name == "DMPE") name = "DLPE";

    using Builder = std::optional<LipidTemplate> (*)(std::string_view);
    // The first builder that returns a template wins, so the order is part of the result. DPDG
    // fits both the diglyceride and the diacyl builder and gets the diglyceride template only
    // because that one is tried first.
    constexpr std::array<Builder, 10> families{
        sterol_template,          ltf_complex_lipid_template,       ltf_single_chain_template,
        monoacyl_template,        ltf_diglyceride_template,         triglyceride_template,
        one_letter_sphingolipid_template, generated_sphingomyelin_template, linked_diacyl_template,
        plasmalogen_template};
    for (const auto build : families)
        if (auto t = build(name)) return t;
    return std::nullopt;
}

std::vector<std::string> known_lipids() {
    std::vector<std::string> out;
    for (const auto& pair : expanded_diacyl_tail_names()) {
        for (const auto head : kHeadCodes) {
            const std::string base = pair + std::string(head);
            out.push_back(base);
            // The parser rejects DG with an ether linker, so only the bare name is listed.
            if (head == "DG") continue;
            out.push_back(base + ".GL");
            out.push_back(base + ".ET");
        }
    }
    for (const char letter : std::string_view("OAD")) {
        out.push_back(std::string(1, letter) + "PLC");
        out.push_back(std::string(1, letter) + "PLE");
    }
    for (const auto n : kComplexNames) out.emplace_back(n);
    for (const char letter : kSphingoLetters) {
        out.push_back(std::string(1, letter) + "CER");
        out.push_back(std::string(1, letter) + "SM");
    }
    // Follows the same D rule as the diacyl pairs: P with P is listed as DPSM. Three second
    // letters and 20 tails give 60 names.
    for (const char second : kGeneratedSmSecond)
        for (const char tail : kGeneratedLetters)
            out.push_back(std::string{tail == second ? 'D' : tail, second} + "SM");
    for (const auto n : kMonoacylNames) out.emplace_back(n);
    // Pairs such as DO already came out of the first loop with the DG head, and the vector is not
    // made unique, so a caller that needs distinct names has to remove repeats.
    for (const auto& row : kDiglycerides) out.push_back(std::string(row.pair) + "DG");
    for (const auto n : kTriglycerideNames) out.emplace_back(n);
    for (const auto n : kSingleChainNames) out.emplace_back(n);
    out.emplace_back("CHOL");
    return out;
}

std::vector<SoluteBond> lookup_solute_template_bonds(std::string_view molecule_name) {
    // Of the built-in molecule templates only the four-bead water carries bonds.
    if (molecule_name.size() != 3) return {};
    // The comparison ignores case, so "wt4" gets the bonds too; any other name gives an empty
    // list.
    if (!quor_core::iequals_ascii(molecule_name, "WT4")) return {};
    std::vector<SoluteBond> bonds;
    // Each pair of the four beads appears once with the lower index first, 4 * 3 / 2 = 6 bonds.
    // The indices count from 0 within one molecule, so a caller with several waters must add its
    // own offset.
    constexpr std::array<std::array<std::uint32_t, 2>, 6> pairs{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
    for (const auto& p : pairs) bonds.push_back({p[0], p[1], 0.45f, 4184.0f});
    return bonds;
}

}  // namespace vorn_membrane
