// Lipid counts of a leaflet: area totals, distribution of the remainder, bead normalisation,
// charges and radii of resolved entries.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/layout/lipid_counts.hpp"

namespace layout_lipid_counts_test {

namespace {
using namespace vorn_membrane;

LipidComponent entry(std::string lipid, std::optional<std::uint64_t> count = std::nullopt,
                     std::optional<float> fraction = std::nullopt) {
    LipidComponent c;
    c.lipid = std::move(lipid);
    c.count = count;
    c.fraction = fraction;
    return c;
}

ResolvedLipid resolve(const LipidComponent& e, std::optional<float> apl = std::nullopt) {
    auto r = resolve_lipid_entry(e, "martini3", apl, 1);
    if (auto* m = std::get_if<std::string>(&r)) ADD_FAILURE() << *m;
    return std::get<ResolvedLipid>(r);
}

TEST(BuildLipidCounts, AreaTotals) {
    EXPECT_EQ(area_lipid_total(1000.0f, 60.0f), 17u);
    EXPECT_EQ(area_lipid_total(990.0f, 60.0f), 17u);
    EXPECT_EQ(area_lipid_total(989.0f, 60.0f), 16u);
    EXPECT_EQ(area_lipid_total(-5.0f, 60.0f), 0u);
    EXPECT_EQ(area_lipid_total(std::nanf(""), 60.0f), 0u);
    // The example membrane: 120 x 120 at 64 per lipid.
    EXPECT_EQ(area_lipid_total(14400.0f, 64.0f), 225u);
}

TEST(BuildLipidCounts, Distribution) {
    using V = std::vector<std::uint64_t>;
    // Target is at least the number of entries.
    EXPECT_EQ(distribute_lipid_counts({entry("A", 1), entry("B"), entry("C")}, 1), (V{1, 1, 1}));
    // All explicit zeros: nothing open, all stay 0.
    EXPECT_EQ(distribute_lipid_counts({entry("A", 0), entry("B", 0)}, 17), (V{0, 0}));
    // Equal split with a remainder to the earlier entries.
    EXPECT_EQ(distribute_lipid_counts({entry("A"), entry("B"), entry("C")}, 11), (V{4, 4, 3}));
    // Fractions: equal keys go to the earlier entry; exact splits need no extra copies.
    EXPECT_EQ(distribute_lipid_counts({entry("A", std::nullopt, 0.5f), entry("B", std::nullopt, 0.5f)}, 3), (V{2, 1}));
    EXPECT_EQ(distribute_lipid_counts({entry("A", std::nullopt, 0.7f), entry("B", std::nullopt, 0.3f)}, 10), (V{7, 3}));
    // Fractions only on entries with counts: the open entries keep 0.
    EXPECT_EQ(distribute_lipid_counts({entry("A", 2, 0.5f), entry("B")}, 10), (V{2, 0}));
    // Asymmetric leaflet by fractions: POPC 0.5, POPS 0.2, CHOL 0.3 of 225.
    const auto c = distribute_lipid_counts(
        {entry("POPC", std::nullopt, 0.5f), entry("POPS", std::nullopt, 0.2f), entry("CHOL", std::nullopt, 0.3f)}, 225);
    EXPECT_EQ(c[0] + c[1] + c[2], 225u);
    EXPECT_EQ(c, (V{112, 45, 68}));  // floors 112, 45, 67; the largest key (CHOL) takes the last copy
}

TEST(BuildLipidCounts, EntryResolution) {
    const auto popc = resolve(entry("popc"));
    EXPECT_EQ(popc.name, "popc");
    EXPECT_EQ(popc.beads.size(), 12u);
    EXPECT_EQ(popc.template_id, "vorn-cg.lipid-template.martini-diacyl.v1");
    EXPECT_EQ(popc.charge_source, "lipid_template.net_charge_e");
    EXPECT_EQ(popc.radius_angstrom, 4.0f);

    const auto fallback = resolve(entry("POPC-x"));
    ASSERT_EQ(fallback.beads.size(), 1u);
    EXPECT_EQ(fallback.beads[0].name, "POPCX");
    EXPECT_EQ(fallback.template_id, "single_bead_fallback");
    EXPECT_EQ(fallback.charge_source, "single_bead_fallback.charge_e");
    EXPECT_FLOAT_EQ(fallback.radius_angstrom, 3.6793342f);
    EXPECT_EQ(resolve(entry("12")).beads[0].name, "12");
    EXPECT_EQ(resolve(entry("+-")).beads[0].name, "B");
    EXPECT_FLOAT_EQ(resolve(entry("ZZZZ"), 1.0f).radius_angstrom, 1.0f);

    auto charged = entry("CHOL");
    charged.charge_e = 1.0f;
    const auto chol = resolve(charged);
    EXPECT_EQ(chol.charge_source, "request_lipid.charge_e");
    for (const auto& b : chol.beads) EXPECT_FLOAT_EQ(b.charge_e, 1.0f / 9.0f);
    EXPECT_EQ(chol.net_charge_e, 1.0f);

    auto own = entry("X");
    own.beads = {{"A", {0, 0, 1}, 0.5f}, {"B", {0, 0, 0}, 0.5f}};
    const auto o = resolve(own);
    EXPECT_EQ(o.charge_source, "request_lipid.beads.charge_e");
    EXPECT_FLOAT_EQ(o.net_charge_e, 1.0f);
    own.charge_e = 2.0f;
    EXPECT_EQ(std::get<std::string>(resolve_lipid_entry(own, "martini3", std::nullopt, 1)),
              "lipid X charge_e (2) does not match explicit bead charge sum (1)");
    own.charge_e = std::numeric_limits<float>::infinity();
    EXPECT_EQ(std::get<std::string>(resolve_lipid_entry(own, "martini3", std::nullopt, 1)), "lipid X charge_e must be finite");
}

}  // namespace

}  // namespace layout_lipid_counts_test
