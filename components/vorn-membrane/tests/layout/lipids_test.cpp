// Lipid template library: name normalisation and the force-field gate, family order, the beads of
// each family, the published name list and the solute bonds.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/layout/lipids.hpp"

namespace layout_lipids_test {

namespace {
using namespace vorn_membrane;

// An unknown name is recorded as a failure and yields an empty template, so the test runs on and
// reports its other mismatches. A fatal ASSERT cannot be used here because the function returns a
// value.
LipidTemplate get(std::string_view name, std::string_view ff = "martini3") {
    auto t = lookup_lipid_template(name, ff);
    if (!t) ADD_FAILURE() << "no template for " << name;
    return t.value_or(LipidTemplate{});
}

// Joins the names in stored order with single spaces, so one string comparison checks the count,
// the names and the order of the beads together. An empty template gives an empty string.
std::string bead_names(const LipidTemplate& t) {
    std::string out;
    for (const auto& b : t.beads) out += (out.empty() ? "" : " ") + b.name;
    return out;
}

// Adds the charges bead by bead, independently of net_charge_e, so the tests can hold the two
// against each other.
float charge_sum(const LipidTemplate& t) {
    float q = 0.0f;
    for (const auto& b : t.beads) q += b.charge_e;
    return q;
}

// Also requires y to be 0, which is why callers pass only x and z. The bounds check must come
// before the index. When it fails it leaves this helper only, and the calling test goes on.
void expect_bead(const LipidTemplate& t, std::size_t i, std::string_view name, float x, float z, float q) {
    ASSERT_LT(i, t.beads.size()) << t.name;
    const auto& b = t.beads[i];
    EXPECT_EQ(b.name, name) << t.name << " bead " << i;
    EXPECT_FLOAT_EQ(b.offset_angstrom[0], x) << t.name << " " << name;
    EXPECT_FLOAT_EQ(b.offset_angstrom[1], 0.0f);
    EXPECT_FLOAT_EQ(b.offset_angstrom[2], z) << t.name << " " << name;
    EXPECT_FLOAT_EQ(b.charge_e, q) << t.name << " " << name;
}

TEST(BuildLipids, NormalisationAndForceFieldGate) {
    EXPECT_EQ(get(" \tpopc  ", "Martini3").name, "POPC");
    // A no-break space and an ideographic space are trimmed too, so trimming is not limited to
    // ASCII blanks.
    EXPECT_EQ(get("\u00a0popc\u3000", "Martini3").name, "POPC");
    EXPECT_EQ(get("popc", "DEFAULT").template_id, "vorn-cg.lipid-template.martini-diacyl.v1");
    // POPC is a known name, so this result comes from the force-field gate alone.
    EXPECT_FALSE(lookup_lipid_template("POPC", "charmm36"));
    EXPECT_FALSE(lookup_lipid_template("POPC", ""));
    EXPECT_FALSE(lookup_lipid_template("CHOL", " default"));  // the force-field name is not trimmed
    // Only the ends are trimmed: a blank inside the name stays and prevents a match.
    EXPECT_FALSE(lookup_lipid_template("PO PC", "martini"));
    EXPECT_FALSE(lookup_lipid_template("", "martini"));
    EXPECT_FALSE(lookup_lipid_template("   ", "martini"));
    // Aliases apply to four-character names only.
    const auto dmpc = get("dmpc");
    // The template carries the name the alias leads to, not the requested one.
    EXPECT_EQ(dmpc.name, "DLPC");
    EXPECT_EQ(bead_names(dmpc), "NC3 PO4 GL1 GL2 C1A D2A D3A C4A C1B D2B D3B C4B");
    EXPECT_EQ(get("DMPE").name, "DLPE");
    // With its suffix the name has seven characters and escapes the alias, so its own tails are
    // built: three beads each instead of the four of DLPC.
    const auto dmpc_gl = get("DMPC.GL");
    EXPECT_EQ(dmpc_gl.name, "DMPC.GL");
    EXPECT_EQ(bead_names(dmpc_gl), "NC3 PO4 GL1 GL2 C1A C2A C3A C1B C2B C3B");
}

TEST(BuildLipids, FamilyOrderSettlesAmbiguousNames) {
    struct Case {
        const char* name;
        const char* id;  // nullptr: no template
    };
    // Near-identical names are paired to pin which family wins. DPDG is taken by the diglyceride
    // family, while DPDG.GL and ABDG fall through to the diacyl one. Trying the families in
    // another order could change such ids without any lookup failing.
    const Case cases[] = {
        {"CHOL", "vorn-cg.lipid-template.martini-sterol.v1"},
        {"CHOL ", "vorn-cg.lipid-template.martini-sterol.v1"},
        {"CHOLE", nullptr},
        {"DPDG", "vorn-cg.lipid-template.martini-ltf-diglyceride.v1"},
        {"DPDG.GL", "vorn-cg.lipid-template.martini-diacyl.v1"},
        {"DPDG.ET", nullptr},
        {"ABDG", "vorn-cg.lipid-template.martini-diacyl.v1"},
        {"ABDG.ET", nullptr},
        {"PA", "vorn-cg.lipid-template.martini-ltf-fatty-acid.v1"},
        {"PSM", "vorn-cg.lipid-template.martini-ltf-sphingolipid.v1"},
        {"PCER", "vorn-cg.lipid-template.martini-ltf-sphingolipid.v1"},
        {"ASM", nullptr},
        {"ACER", nullptr},
        {"DPSM", "vorn-cg.lipid-template.martini-generated-sphingomyelin.v1"},
        {"PPSM", "vorn-cg.lipid-template.martini-generated-sphingomyelin.v1"},
        {"CXSM", "vorn-cg.lipid-template.martini-generated-sphingomyelin.v1"},
        {"POSM", nullptr},
        {"HPSM", nullptr},
        {"PSPC", "vorn-cg.lipid-template.martini-diacyl.v1"},
        {"DPPC.ET", "vorn-cg.lipid-template.martini-ether.v1"},
        {"POP2.ET", "vorn-cg.lipid-template.martini-inositol-ether.v1"},
        {"POP3", "vorn-cg.lipid-template.martini-inositol.v1"},
        {"OPLE", "vorn-cg.lipid-template.martini-plasmalogen.v1"},
        {"OPLS", nullptr},
        {"PC", nullptr},
        {"XPC", nullptr},
        {"POPX", nullptr},
        {"HHPC", nullptr},
        {"TMCL", "vorn-cg.lipid-template.martini-ltf-cardiolipin.v1"},
        {"DO3B", "vorn-cg.lipid-template.martini-ltf-bmp.v1"},
        {"C24", "vorn-cg.lipid-template.martini-ltf-hydrocarbon.v1"},
        {"GMO", "vorn-cg.lipid-template.martini-monoacyl.v1"},
        {"MLA", "vorn-cg.lipid-template.martini-ltf-monoglyceride.v1"},
        {"TLN", "vorn-cg.lipid-template.martini-ltf-triglyceride.v1"},
    };
    for (const auto& c : cases) {
        const auto t = lookup_lipid_template(c.name, "martini");
        if (!c.id) {
            EXPECT_FALSE(t) << c.name;
        } else {
            // Must be fatal, since the next line dereferences the result. A miss therefore also
            // ends the run through the remaining cases.
            ASSERT_TRUE(t) << c.name;
            EXPECT_EQ(t->template_id, c.id) << c.name;
        }
    }
}

TEST(BuildLipids, Glycerophospholipids) {
    const auto popc = get("POPC");
    // Columns are x, z and charge. The first tail stands at x = 0 and the second at x = 1, both
    // going down one unit per bead from z = 0 to -3, with the head group stacked above.
    const float expect[][3] = {{0, 3, 1},  {0, 2, -1}, {0, 1, 0},  {0.5f, 1, 0}, {0, 0, 0},  {0, -1, 0},
                               {0, -2, 0}, {0, -3, 0}, {1, 0, 0},  {1, -1, 0},   {1, -2, 0}, {1, -3, 0}};
    const char* names[] = {"NC3", "PO4", "GL1", "GL2", "C1A", "D2A", "C3A", "C4A", "C1B", "C2B", "C3B", "C4B"};
    ASSERT_EQ(popc.beads.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) expect_bead(popc, i, names[i], expect[i][0], expect[i][1], expect[i][2]);
    EXPECT_FLOAT_EQ(popc.radius_angstrom, 4.0f);
    EXPECT_FLOAT_EQ(popc.net_charge_e, 0.0f);

    // The first two letters choose the tails. In POPC the second letter gives the A tail (O: D2A)
    // and the first the B tail (P: four C beads). A leading D, as here, doubles the letter after
    // it.
    EXPECT_EQ(bead_names(get("DPPC")), "NC3 PO4 GL1 GL2 C1A C2A C3A C4A C1B C2B C3B C4B");
    EXPECT_EQ(bead_names(get("dppc.gl")), bead_names(get("DPPC")));
    // The suffix .GL leads to the same beads as no suffix, but it is kept in the template's name.
    EXPECT_EQ(get("DPPC.GL").name, "DPPC.GL");
    EXPECT_EQ(bead_names(get("DPPC.ET")), "NC3 PO4 ET1 ET2 C1A C2A C3A C4A C1B C2B C3B C4B");
    EXPECT_EQ(bead_names(get("ABPC")), "NC3 PO4 GL1 GL2 C1A C2A C3A C4A C5A D1B D2B D3B D4B C5B");
    EXPECT_EQ(bead_names(get("DCPC")),
              "NC3 PO4 GL1 GL2 C1A C2A C3A C4A C5A C6A C1B C2B C3B C4B C5B C6B");
    // The letter C gives a tail of one bead here, yet DCPC above has two tails of six, so a tail's
    // length cannot be read from its letter alone.
    EXPECT_EQ(bead_names(get("CPPC")), "NC3 PO4 GL1 GL2 C1A C2A C3A C4A C1B");
    EXPECT_EQ(bead_names(get("POPS")), "CNO PO4 GL1 GL2 C1A D2A C3A C4A C1B C2B C3B C4B");
    EXPECT_FLOAT_EQ(get("POPS").net_charge_e, -1.0f);
    EXPECT_FLOAT_EQ(get("POPG").net_charge_e, -1.0f);

    const auto popi = get("POPI");
    EXPECT_EQ(bead_names(popi), "C1 C2 C3 C4 PO4 GL1 GL2 C1A D2A C3A C4A C1B C2B C3B C4B");
    expect_bead(popi, 0, "C1", 0, 5, 0);
    expect_bead(popi, 1, "C2", 0.5f, 4, 0);
    EXPECT_FLOAT_EQ(popi.net_charge_e, -1.0f);
    const auto abdg = get("ABDG");
    expect_bead(abdg, 0, "OH", 0, 2, 0);
    EXPECT_FLOAT_EQ(abdg.net_charge_e, 0.0f);

    const auto pop3 = get("POP3");
    // The three extra P beads sit between PO4 and GL1 and shift all later indices: 4 + 1 + 3 head
    // beads, 2 linkers and 8 tail beads make 18, so C4B is bead 17.
    EXPECT_EQ(bead_names(pop3), "C1 C2 C3 C4 PO4 P3 P4 P5 GL1 GL2 C1A D2A C3A C4A C1B C2B C3B C4B");
    // The sum runs over fractional charges such as -1.3, so it is compared with a tolerance.
    EXPECT_NEAR(charge_sum(pop3), -5.0f, 1e-5);
    EXPECT_FLOAT_EQ(pop3.net_charge_e, -5.0f);
    expect_bead(pop3, 1, "C2", 0.8f, 9.1f - 5.0f, 0);
    expect_bead(pop3, 5, "P3", 1, 5, -1.3f);
    expect_bead(pop3, 17, "C4B", 1, -3, 0);
    const auto pop2 = get("POP2.ET");
    EXPECT_EQ(bead_names(pop2), "C1 C2 C3 C4 PO4 P3 P4 ET1 ET2 C1A D2A C3A C4A C1B C2B C3B C4B");

    // Here the tail letters work the other way round from POPC: the first letter gives the A tail
    // and the second the B tail. In DPLC below, D is a tail of its own with five D beads, not a
    // doubling.
    const auto ople = get("OPLE");
    EXPECT_EQ(bead_names(ople), "NH3 PO4 GL1 PL2 C1A D2A C3A C4A C1B C2B C3B C4B");
    EXPECT_EQ(bead_names(get("DPLC")), "NC3 PO4 GL1 PL2 D1A D2A D3A D4A D5A C1B C2B C3B C4B");
}

TEST(BuildLipids, HeadGroupCharges) {
    // The unknown heads XX and PCX give 0 just like the neutral PC, so a zero does not show that a
    // head is known.
    const std::pair<const char*, float> cases[] = {
        {"PC", 0}, {"PE", 0}, {"DG", 0}, {"PA", -1}, {"PG", -1}, {"PS", -1}, {"PI", -1}, {"P1", -3},
        {"P4", -3}, {"P5", -3}, {"P2", -4}, {"P6", -4}, {"P7", -4}, {"P3", -5}, {"XX", 0}, {"PCX", 0}};
    for (const auto& [head, q] : cases) EXPECT_FLOAT_EQ(head_group_charge(head), q) << head;
    // Every inositol head's bead charges add up to its head charge.
    for (const char* name : {"POP1", "POP2", "POP3", "POP4", "POP5", "POP6", "POP7"}) {
        const auto t = get(name);
        EXPECT_NEAR(charge_sum(t), t.net_charge_e, 1e-5) << name;
    }
}

TEST(BuildLipids, SterolComplexAndSphingolipids) {
    const auto chol = get("CHOL");
    EXPECT_EQ(bead_names(chol), "ROH R1 R2 R3 R4 R5 R6 C1 C2");
    expect_bead(chol, 0, "ROH", 0, 2.65f, 0);
    expect_bead(chol, 8, "C2", 0, -2.65f, 0);
    EXPECT_FLOAT_EQ(chol.radius_angstrom, 3.5f);

    const auto tocl = get("TOCL");
    ASSERT_EQ(tocl.beads.size(), 23u);
    // Beads go round four columns, x = -2.25, -0.75, 0.75 and 2.25, each one unit lower than the
    // last and centred on z = 0. Bead 21 of 23 is in column 21 % 4 = 1, so x = -0.75, and z = 22 /
    // 2 - 21 = -10.
    expect_bead(tocl, 21, "C3C2", -0.75f, -10.0f, 0);
    EXPECT_EQ(charge_sum(tocl), 0.0f);
    EXPECT_EQ(get("TMCL").beads.size(), 19u);
    // Four beads fewer than TOCL, so the same bead name moves from index 21 to 18.
    EXPECT_EQ(get("TMCL").beads[18].name, "C3C2");
    const auto do2b = get("DO2B");
    expect_bead(do2b, 0, "PO4", -2.25f, 6.0f, -1.0f);
    EXPECT_FLOAT_EQ(charge_sum(do2b), -1.0f);
    EXPECT_FLOAT_EQ(do2b.net_charge_e, -1.0f);
    EXPECT_FLOAT_EQ(do2b.radius_angstrom, 4.5f);

    const auto psm = get("PSM");
    ASSERT_EQ(psm.beads.size(), 12u);
    expect_bead(psm, 0, "NC3", -2.25f, 5.5f, 1);
    expect_bead(psm, 1, "PO4", -0.75f, 4.5f, -1);
    expect_bead(psm, 2, "OH1", 0.75f, 3.5f, 0);
    expect_bead(psm, 3, "AM2", 2.25f, 2.5f, 0);
    // The fifth bead starts the next round of columns, back at x = -2.25 and z = 5.5 - 4 = 1.5.
    expect_bead(psm, 4, "T1A", -2.25f, 1.5f, 0);
    expect_bead(psm, 11, "C4B", 2.25f, -5.5f, 0);
    EXPECT_EQ(bead_names(get("NCER")), "COH OH1 AM2 T1A C2A C3A C4A C1B C2B C3B D4B C5B C6B");
    EXPECT_EQ(charge_sum(get("NCER")), 0.0f);

    const auto dpsm = get("DPSM");
    EXPECT_EQ(bead_names(dpsm), "NC3 PO4 AM1 AM2 T1A C2A C3A C1B C2B C3B C4B");
    // This family is laid out like the diacyl lipids, with the head above x = 0 and the second
    // tail at x = 1, not in the four columns of PSM.
    expect_bead(dpsm, 0, "NC3", 0, 3, 1);
    expect_bead(dpsm, 3, "AM2", 0.5f, 1, 0);
    expect_bead(dpsm, 10, "C4B", 1, -3, 0);
    EXPECT_EQ(bead_names(get("CXSM")), "NC3 PO4 AM1 AM2 T1A C2A C3A C4A C5A C1B");
    // A bead's name does not settle its charge: PO4 carries -1 in PSM but 0 with this first
    // argument.
    EXPECT_FLOAT_EQ(ltf_named_lipid_bead_charge("S", "PO4"), 0.0f);
}

TEST(BuildLipids, GlyceridesFattyAcidsAndHydrocarbons) {
    const auto oa = get("OA");
    EXPECT_EQ(bead_names(oa), "COO C1A D2A C3A C4A");
    expect_bead(oa, 0, "COO", 0, 0, -1);
    // Beads are 0.47 apart below the head, so bead 2 lies at -0.94 and bead 4 at -1.88.
    expect_bead(oa, 2, "D2A", 0, -0.94f, 0);
    expect_bead(oa, 4, "C4A", 0, -1.88f, 0);
    EXPECT_FLOAT_EQ(oa.net_charge_e, -1.0f);
    const auto c16 = get("C16");
    EXPECT_EQ(bead_names(c16), "C1A C2A C3A C4A");
    // There is no head bead, yet the chain still starts one step down at -0.47 instead of at 0.
    expect_bead(c16, 0, "C1A", 0, -0.47f, 0);
    EXPECT_FLOAT_EQ(c16.net_charge_e, 0.0f);
    EXPECT_EQ(bead_names(get("IC4")), bead_names(get("IC5")));

    const auto dpdg = get("DPDG");
    EXPECT_EQ(bead_names(dpdg), "OH GL1 GL2 C1A C2A C3A C4A C1B C2B C3B C4B");
    expect_bead(dpdg, 3, "C1A", 0, 0, 0);
    // Tails start at z = 0 here, so the fourth bead is three steps down: 3 x 0.47 = 1.41.
    expect_bead(dpdg, 6, "C4A", 0, -1.41f, 0);
    expect_bead(dpdg, 10, "C4B", 1, -1.41f, 0);
    // The letter A gives C1A D2A D3A D4A C5A here but D1B to D4B and C5B in ABPC, so tail letters
    // are read per family.
    EXPECT_EQ(bead_names(get("PADG")), "OH GL1 GL2 C1A D2A D3A D4A C5A C1B C2B C3B C4B");

    EXPECT_EQ(bead_names(get("TO")), "GL1 C1A D2A C3A C4A GL2 C1B D2B C3B C4B GL3 C1C D2C C3C C4C");
    // Each chain is a GL bead followed by four tail beads, so the third chain starts at index 10
    // and its first tail bead is 11.
    expect_bead(get("TO"), 11, "C1C", 2, -0.47f, 0);
    EXPECT_FLOAT_EQ(get("TO").radius_angstrom, 5.0f);

    const auto gmo = get("GMO");
    EXPECT_EQ(bead_names(gmo), "GL1 GL2 C1A C2A D3A C4A C5A");
    expect_bead(gmo, 6, "C5A", 0, -4, 0);
    const auto mo = get("MO");
    EXPECT_EQ(bead_names(mo), "DOH GL1 C1A D2A C3A C4A");
    expect_bead(mo, 0, "DOH", 0, 0.3f, 0);
}

TEST(BuildLipids, KnownLipidsInFull) {
    const auto names = known_lipids();
    // Fatal, because the checks below index far into the list. The count includes repeated names.
    ASSERT_EQ(names.size(), 16648u);
    EXPECT_EQ(names[0], "ABPA");
    EXPECT_EQ(names[1], "ABPA.GL");
    EXPECT_EQ(names[2], "ABPA.ET");
    EXPECT_EQ(names[3], "ABPC");
    EXPECT_EQ(names[names.size() - 2], "SA");
    EXPECT_EQ(names.back(), "CHOL");
    EXPECT_EQ(expanded_diacyl_tail_names().size(), 412u);
    // Repeats are part of the published list, so it must not be deduplicated.
    EXPECT_EQ(std::count(names.begin(), names.end(), "DPDG"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "PSDG"), 1);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Counts surplus copies on a sorted copy, since unique drops only adjacent repeats and the
    // published order is still needed below. With 43 of them, 16648 entries hold 16605 distinct
    // names.
    EXPECT_EQ(sorted.size() - static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin()),
              43u);
    // Group boundaries of the published order.
    EXPECT_EQ(names[16480], "OPLC");
    EXPECT_EQ(names[16486], "TMCL");
    EXPECT_EQ(names[16490], "BCER");
    EXPECT_EQ(names[16510], "CPSM");
    EXPECT_EQ(names[16514], "DPSM");
    EXPECT_EQ(names[16570], "GMO");
    EXPECT_EQ(names[16578], "DTDG");
    EXPECT_EQ(names[16622], "TO");
    EXPECT_EQ(names[16629], "C16");
    // These two positions and LFDG lie inside the stretch from DTDG at 16578 to the entry before
    // TO at 16622, and pin its inner order.
    EXPECT_EQ(names[16594], "DYDG");
    EXPECT_EQ(names[16595], "DODG");
    EXPECT_EQ(names[16621], "LFDG");
    // Every published name resolves under an accepted force-field name.
    for (const auto& n : names) ASSERT_TRUE(lookup_lipid_template(n, "martini3")) << n;
}

TEST(BuildLipids, ChargesAddUpForEveryPublishedLipid) {
    for (const auto& n : known_lipids()) {
        const auto t = lookup_lipid_template(n, "default");
        ASSERT_TRUE(t);
        // An empty template would sum to 0 and pass the next check for a neutral lipid.
        ASSERT_FALSE(t->beads.empty()) << n;
        EXPECT_NEAR(charge_sum(*t), t->net_charge_e, 1e-5) << n;
    }
}

TEST(BuildLipids, SoluteTemplateBonds) {
    const auto wt4 = lookup_solute_template_bonds("wt4");
    ASSERT_EQ(wt4.size(), 6u);
    // Four beads bonded each to each give 4 x 3 / 2 = 6 pairs, with the lower index first and in
    // ascending order.
    const std::uint32_t pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(wt4[i].first, pairs[i][0]);
        EXPECT_EQ(wt4[i].second, pairs[i][1]);
        EXPECT_FLOAT_EQ(wt4[i].length_nm, 0.45f);
        EXPECT_FLOAT_EQ(wt4[i].force_constant, 4184.0f);
    }
    // W and an unknown name both give an empty list, so a caller cannot tell them apart by this
    // result.
    EXPECT_TRUE(lookup_solute_template_bonds("W").empty());
    EXPECT_TRUE(lookup_solute_template_bonds("NOPE").empty());
}

}  // namespace

}  // namespace layout_lipids_test
