/*
 * Checks how reference distributions for bonded terms are built from samples, compared with a
 * candidate, filtered by name, written to JSON and read back, and turned into parameter bounds.
 * Two builders feed most cases: one goes through from_samples and so exercises binning and
 * statistics, the other fills in probabilities and edges by hand so that distances can be worked
 * out on paper. The JSON cases write a set, read it again and then feed in damaged documents,
 * comparing error text by substring. The bounds cases at the end take either measured bonded
 * statistics or reference targets and check names and ranges in the order they are returned. The
 * cases share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/fitting/bounds.hpp"

namespace fitting_reference_test {

namespace {

using namespace vorn_cg::reference;
using vorn_cg::optimize::ParameterBound;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The label is absent and the unit stays "nm" even when a dihedral in degrees is built; the cases
// that pass angles check only the numbers. Samples go last into the histogram range lo to hi,
// which is separate from the domain that from_samples reports.
ReferenceDistributionTarget target(ReferenceTermKind kind, std::vector<double> values, double lo, double hi, double width,
                                   bool periodic = false, std::vector<BeadList> members = {{0, 1}}) {
    return ReferenceDistributionTarget::from_samples(kind, std::nullopt, {0, 1}, std::move(members), values, lo, hi, width,
                                                     "nm", periodic);
}

// Bypasses from_samples, so nothing is normalised or checked. There is one more edge than there
// are bins, and an empty list still gets the single edge 0. The distance takes its bin width from
// these edges, which is why width scales them. Kind, members and the statistics keep their
// defaults unless a test sets them.
ReferenceDistributionTarget histogram(std::vector<double> p, bool periodic = false, double width = 1.0) {
    ReferenceDistributionTarget t;
    t.periodic = periodic;
    t.probabilities = std::move(p);
    for (std::size_t i = 0; i <= t.probabilities.size(); ++i) t.bin_edges.push_back(static_cast<double>(i) * width);
    return t;
}

TEST(FitReference, HistogramBinsEdgesAndDomain) {
    // Without samples the range itself becomes the domain and the mean is 0, not NaN. Three units
    // at 0.01 make 300 bins and so 301 edges, and the last edge must be exactly 3.0 with no
    // rounding drift.
    const auto empty = target(ReferenceTermKind::Bond, {}, 0.0, 3.0, 0.01);
    EXPECT_EQ(empty.bin_edges.size(), 301u);
    EXPECT_EQ(empty.bin_edges.back(), 3.0);
    EXPECT_EQ(empty.samples, 0u);
    EXPECT_EQ(empty.mean, 0.0);
    EXPECT_EQ(empty.domain, (std::array<double, 2>{0.0, 3.0}));
    for (double p : empty.probabilities) EXPECT_EQ(p, 0.0);

    // The sample count covers all four values, even the NaN and the one beyond the range. The
    // domain skips the NaN but keeps 3.0001, while the histogram is normalised over the two values
    // that fell in a bin, giving 0.5 each. The mean takes in the NaN and so becomes NaN.
    const auto t = target(ReferenceTermKind::Bond, {3.0, 3.0001, 1.0, kNan}, 0.0, 3.0, 0.01);
    EXPECT_EQ(t.samples, 4u);
    EXPECT_EQ(t.domain, (std::array<double, 2>{1.0, 3.0001}));
    EXPECT_DOUBLE_EQ(t.probabilities.back(), 0.5);  // the last edge falls in the last bin
    EXPECT_DOUBLE_EQ(t.probabilities[100], 0.5);    // an interior edge opens its bin
    EXPECT_TRUE(std::isnan(t.mean));

    // A width that is zero, negative or not finite does not fail: the range 0 to 3 gets four
    // edges, as a width of 1 would give.
    for (double w : {0.0, -1.0, kNan, kInf}) {
        const auto u = target(ReferenceTermKind::Bond, {}, 0.0, 3.0, w);
        EXPECT_EQ(u.bin_edges.size(), 4u) << w;
    }
    // A range whose end lies before its start still yields one bin, opened at the lower argument:
    // 2.0 to 2.5.
    const auto reversed = target(ReferenceTermKind::Bond, {}, 2.0, 1.0, 0.5);
    EXPECT_EQ(reversed.bin_edges, (std::vector<double>{2.0, 2.5}));
    // This would need about 1e18 bins, so the request has to be refused before memory is reserved
    // for them.
    EXPECT_THROW(target(ReferenceTermKind::Bond, {}, 0.0, 1e12, 1e-6), std::invalid_argument);
}

TEST(FitReference, LinearAndCircularStatistics) {
    // The deviation divides by the number of samples: 1 and 3 lie 1 away from the mean 2, giving
    // sqrt(2/2) = 1, where dividing by n - 1 would give 1.414.
    const auto lin = target(ReferenceTermKind::Bond, {1.0, 3.0}, 0.0, 3.0, 0.1);
    EXPECT_DOUBLE_EQ(lin.mean, 2.0);
    EXPECT_DOUBLE_EQ(lin.std, 1.0);
    // The periodic deviation is sqrt(-2 ln R) in degrees, with R the length of the mean unit
    // vector. One sample has R = 1 up to rounding, hence the tolerance in place of an exact zero.
    const auto one = target(ReferenceTermKind::Dihedral, {42.0}, -180, 180, 1, true);
    EXPECT_NEAR(one.std, 0.0, 1e-6);
    // Averaging the raw numbers would give 0, the wrong side of the circle. The mean may come out
    // as 180 or -180, so its magnitude is compared. R is cos 10° = 0.98481, and sqrt(-2 ln R) =
    // 0.17498 rad = 10.0256°.
    const auto wrap = target(ReferenceTermKind::Dihedral, {170.0, -170.0}, -180, 180, 1, true);
    EXPECT_NEAR(std::abs(wrap.mean), 180.0, 1e-9);
    EXPECT_NEAR(wrap.std, 10.0256, 1e-4);
    // Opposite directions cancel and R is practically zero, where the logarithm would run away.
    // The expected value corresponds to a floor of 1e-12 on R: sqrt(-2 ln 1e-12) = 7.4339 rad =
    // 425.928°. Changing that floor changes this number.
    const auto opposite = target(ReferenceTermKind::Dihedral, {0.0, 180.0}, -180, 180, 1, true);
    EXPECT_NEAR(opposite.std, 425.928, 1e-3);
}

TEST(FitReference, EarthMoverDistance) {
    // The linear distance is the sum of the absolute differences of the running totals, times the
    // bin width. For all mass in the first bin against all in the last, the differences are 1, 1,
    // 0, so the distance is 2.
    EXPECT_EQ(histogram({0.2, 0.8}).earth_mover_distance(histogram({0.2, 0.8})), 0.0);
    EXPECT_DOUBLE_EQ(histogram({1, 0, 0}).earth_mover_distance(histogram({0, 0, 1})), 2.0);
    // On a circle the mass moves the short way round: from the first bin to the last is one bin,
    // and a distribution half a turn away is as far as any can be.
    EXPECT_DOUBLE_EQ(histogram({1, 0, 0}, true).earth_mover_distance(histogram({0, 0, 1})), 1.0);
    // The left-hand histogram decides whether the circle is used; the argument is not marked
    // periodic in these cases. On a circle the running differences may be shifted by a constant:
    // here they are 1, 1, 0, 0, and a shift between 0 and 1 leaves the sum at 2.
    EXPECT_DOUBLE_EQ(histogram({1, 0, 0, 0}, true).earth_mover_distance(histogram({0, 0, 1, 0})), 2.0);
    // The running differences are 0.5, 0.5, 0, 0. They add up to 1, and shifting them by 0.25
    // gives four times 0.25, the same result.
    EXPECT_DOUBLE_EQ(histogram({0.5, 0.5, 0, 0}, true).earth_mover_distance(histogram({0, 0.5, 0.5, 0})), 1.0);
    EXPECT_EQ(histogram({0.2, 0.8}, true).earth_mover_distance(histogram({0.2, 0.8})), 0.0);
    // Compared over the common bins only, with the reference's width.
    EXPECT_DOUBLE_EQ(histogram({1, 0, 0}, false, 0.5).earth_mover_distance(histogram({0, 1, 0, 0, 0})), 0.5);
    // With no bins in common the sum would be 0 and look like a perfect match, so an empty side
    // has to score infinity.
    EXPECT_EQ(histogram({}).earth_mover_distance(histogram({1})), kInf);
    EXPECT_EQ(histogram({1}).earth_mover_distance(histogram({})), kInf);
}

// Builds a candidate as a copy of the reference, then changes it so that one bond is off by 1 and
// the angle by 2. The other bond stays equal, which lets the group norm be told from a mean:
// sqrt(1² + 0²) = 1, not 0.5.
TEST(FitReference, ComparisonPairsByMembersAndCombinesGroupNorms) {
    ReferenceTargetSet ref;
    ref.bonds = {histogram({1, 0, 0}), histogram({0, 1, 0})};
    ref.bonds[0].members = {{0, 1}};
    ref.bonds[1].members = {{1, 2}};
    ref.angles = {histogram({1, 0, 0})};
    ref.angles[0].kind = ReferenceTermKind::Angle;
    ReferenceTargetSet cand = ref;
    cand.bonds[0].probabilities = {0, 1, 0};  // EMD 1
    cand.angles[0].probabilities = {0, 0, 1};  // EMD 2
    std::swap(cand.bonds[0], cand.bonds[1]);  // pairing is by members, not position
    // The default options weigh bonds by 500, so the raw 1 becomes 500, and the angle's 2 is added
    // unweighted for a total of 502. There are no constraints, so the joint value for constraints
    // and bonds equals that of the bonds.
    const auto s = ref.compare_with_config(cand, {});
    EXPECT_EQ(s.terms.size(), 3u);
    EXPECT_DOUBLE_EQ(s.raw_bonds_emd, 1.0);
    EXPECT_DOUBLE_EQ(s.bonds_emd, 500.0);
    EXPECT_DOUBLE_EQ(s.constraints_bonds_emd, 500.0);
    EXPECT_DOUBLE_EQ(s.angles_emd, 2.0);
    EXPECT_DOUBLE_EQ(s.total, 502.0);
    // With 2.0 in place of the default factor the bonds count 2 × 1, and the angle's 2 brings the
    // total to 4.
    const auto plain = ref.compare_with_config(cand, {2.0, false});
    EXPECT_DOUBLE_EQ(plain.total, 4.0);

    // After the swap this entry is the partner of the first reference bond. Reversing its beads
    // leaves that bond without a partner; it still appears as a term, scored infinity, and that
    // carries into the total.
    cand.bonds[1].members = {{1, 0}};  // order matters
    const auto missing = ref.compare_with_config(cand, {});
    EXPECT_EQ(missing.terms[0].score, kInf);
    EXPECT_EQ(missing.total, kInf);
}

TEST(FitReference, FilterTermsAndBondScales) {
    ReferenceTargetSet set;
    set.bonds = {histogram({1})};
    set.angles = {histogram({1})};
    // An empty list of names means no filtering, not an empty result.
    EXPECT_EQ(set.filter_terms({}), set);
    // Group names are matched by case, and a name that matches nothing is ignored without an
    // error, so a misspelt filter empties the set.
    const std::vector<std::string> bonds_cap{"Bonds"};
    const auto none = set.filter_terms(bonds_cap);
    EXPECT_TRUE(none.bonds.empty() && none.angles.empty());
    const std::vector<std::string> angles{"angles"};
    EXPECT_EQ(set.filter_terms(angles).angles.size(), 1u);

    const std::vector<double> v{0.25, 0.25};
    const std::map<std::string, double> specific{{"B3", 0.5}, {"CA", 1.0}};
    // The scale is a target length divided by the mean of the values, here 0.25. A usable explicit
    // scale wins over this and is returned as it is.
    EXPECT_EQ(bond_group_scale(v, std::nullopt, 0, "B", 1.1, 0.5, specific), 1.1);
    // An explicit scale of 0 counts as not given. Position 0 would be called "B1", which the map
    // lacks, so the general length is used: 0.5 / 0.25 = 2.
    EXPECT_DOUBLE_EQ(bond_group_scale(v, std::nullopt, 0, "B", 0.0, 0.5, specific), 2.0);
    // Position 2 gives the name "B3", prefix plus a number counted from 1. Its own length 0.5
    // beats the general 0.2, which would have given 0.8.
    EXPECT_DOUBLE_EQ(bond_group_scale(v, std::nullopt, 2, "B", std::nullopt, 0.2, specific), 2.0);
    // "C1" is not in the map, so the label is tried next: 1.0 / 0.25 = 4.
    EXPECT_DOUBLE_EQ(bond_group_scale(v, std::string("CA"), 0, "C", std::nullopt, std::nullopt, specific), 4.0);
    // A mean that is not finite gives the neutral scale 1, even though a length was found.
    EXPECT_EQ(bond_group_scale(std::vector<double>{kNan}, std::string("CA"), 0, "C", std::nullopt, 0.5, specific), 1.0);
    // The numbered name is looked up ahead of the label, and an unusable length there ends the
    // search. Going on to "x" would have given 1.0 / 0.25 = 4 and not 1.
    const std::map<std::string, double> bad_first{{"B1", -1.0}, {"x", 1.0}};
    EXPECT_EQ(bond_group_scale(v, std::string("x"), 0, "B", std::nullopt, std::nullopt, bad_first), 1.0);
}

// Catches just the record reader's own error; another exception type escapes and fails the test.
// The placeholder text contains none of the expected messages, so a document that is wrongly
// accepted shows up as a mismatch.
std::string read_error(std::string_view text) {
    try {
        read_target_set_json(text);
    } catch (const vorn_common::RecordReadError& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(FitReferenceDocument, RoundTripsExactlyAndRejectsMalformedDocuments) {
    ReferenceTargetSet set;
    // 0.1 + 0.2 is 0.30000000000000004 and needs 17 significant digits, so a writer that rounds
    // would break the equality below.
    set.bonds.push_back(target(ReferenceTermKind::Bond, {0.47, 0.4712345678901234, 0.1 + 0.2}, 0.0, 3.0, 0.01));
    set.dihedrals.push_back(ReferenceDistributionTarget::from_samples(ReferenceTermKind::Dihedral, std::string("phi"), {0, 1, 2, 3},
                                                                      {{0, 1, 2, 3}}, std::vector<double>{-60.1, 59.3}, -180,
                                                                      180, 1.0, "deg", true));
    const std::string text = write_target_set_json(set);
    EXPECT_EQ(read_target_set_json(text), set);
    EXPECT_EQ(write_target_set_json(read_target_set_json(text)), text);
    EXPECT_NE(text.find("\"label\": null"), std::string::npos);
    EXPECT_NE(text.find("\"angle_bin_width_deg\": 1.0,"), std::string::npos) << "whole floats keep a decimal point";
    EXPECT_NE(text.find("\"version\": 1,"), std::string::npos);

    // Whole numbers are used for some of the floating-point fields on purpose: the reader has to
    // take 1 and 3 where the writer would put 1.0 and 3.0.
    const std::string bin = R"("bin_config": {"bond_bin_width_nm": 0.01, "angle_bin_width_deg": 1, "dihedral_bin_width_deg": 1, "bonded_max_range_nm": 3})";
    const auto doc = [&](const std::string& bond) {
        return R"({"version": 1, )" + bin + R"(, "constraints": [], "bonds": [)" + bond + R"(], "angles": [], "dihedrals": []})";
    };
    // Holds the fields of a term except kind and domain, which each case supplies. The label is
    // left out too, so these documents also show that it is optional in object form.
    const std::string good = R"("beads": [0, 1], "members": [[0, 1]], "units": "nm", "periodic": false, "mean": 1, "std": 0.1, "samples": 3, "bin_edges": [0, 1], "probabilities": [1])";
    // The extra text goes in last, after the domain, so it can repeat a field already present or
    // add an unknown one.
    const auto with = [&](const std::string& kind, const std::string& domain, const std::string& extra = "") {
        return doc(R"({"kind": )" + kind + ", " + good + R"(, "domain": )" + domain + extra + "}");
    };
    // A kind may also be written as an object with a null value. It is taken as written and not
    // checked against the list it stands in: a dihedral is read here from "bonds".
    EXPECT_EQ(read_target_set_json(with(R"({"dihedral": null})", "[0, 1]")).bonds[0].kind, ReferenceTermKind::Dihedral);
    EXPECT_EQ(read_target_set_json(with(R"("bond")", "[0, 1]", R"(, "future": {"x": [1]})")).bonds[0].mean, 1.0);
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {with(R"("Bond")", "[0, 1]"), "unknown variant `Bond`, expected one of `constraint`, `bond`, `angle`, `dihedral`"},
        {with(R"("bond")", "[0]"), "invalid length 1"},
        {with(R"("bond")", "[0, 1, 2]"), "trailing"},
        {with(R"("bond")", "[0, 1]", R"(, "samples": 1)"), "duplicate field `samples`"},
        {doc(R"({"kind": "bond", "beads": [0, 1], "members": [], "units": "nm", "periodic": false, "mean": 1, "std": 0.1, "samples": 1.5, "domain": [0, 1], "bin_edges": [], "probabilities": []})"),
         "invalid"},
        {doc(R"({"kind": "bond", "beads": [0, 1], "members": [], "units": "nm", "periodic": false, "mean": null, "std": 0.1, "samples": 1, "domain": [0, 1], "bin_edges": [], "probabilities": []})"),
         "invalid type: null"},
        {R"({"version": 1, )" + bin + R"(, "constraints": [], "angles": [], "dihedrals": []})", "missing field `bonds`"},
    };
    // Looks for part of the message, so that a position or other context added around it does not
    // matter.
    for (const auto& c : cases) EXPECT_NE(read_error(c.text).find(c.error), std::string::npos) << c.text << "\n-> " << read_error(c.text);

    // Array forms of every object.
    const auto arr = read_target_set_json(
        R"([2, [0.01, 1, 1, 3], [], [["bond", null, [0, 1], [[0, 1]], "nm", false, 1, 0, 1, [1, 1], [0, 1], [1]]], [], []])");
    // In array form the values are matched by position, so the null label must be there to hold
    // its place. The version is returned as found: 2 is read without complaint although the writer
    // puts 1.
    EXPECT_EQ(arr.version, 2u);
    EXPECT_EQ(arr.bonds.at(0).probabilities, std::vector<double>{1.0});

    // JSON has no infinity, so the writer puts null, and the reader refuses null for a mean. A set
    // with a non-finite statistic can therefore be written but not read back.
    set.bonds[0].mean = kInf;
    const std::string inf = write_target_set_json(set);
    EXPECT_NE(inf.find("\"mean\": null"), std::string::npos);
    EXPECT_NE(read_error(inf), "<no error>");
}

using vorn_cg::optimize::default_bounds;
using vorn_cg::optimize::parameter_safe_label;
using vorn_cg::optimize::reference_target_bounds;
using vorn_cg::optimize::reference_target_force_name;
using vorn_cg::optimize::reference_target_length_suffix;
using vorn_cg::optimize::term_value_bound;

// The tolerance must stay well under 1e-6, because one of the expected ranges is just that wide.
void expect_bound(const ParameterBound& b, const std::string& name, double lo, double hi) {
    EXPECT_EQ(b.name, name);
    EXPECT_NEAR(b.min, lo, 1e-9) << name;
    EXPECT_NEAR(b.max, hi, 1e-9) << name;
}

TEST(OptBounds, FromBondedStatistics) {
    EXPECT_TRUE(default_bounds({}).empty());
    // Five terms give two bounds each, value then force, in input order: bond 3-4 stays ahead of
    // bond 0-1. Bond lengths reach four deviations either way, 4.7 ± 0.4, and the lower end stops
    // at 0.01, as 0.1 - 0.8 would be negative.
    vorn_cg::BondedStats stats;
    stats.bonds = {{3, 4, 4.7, 0.1, 10}, {0, 1, 0.1, 0.2, 10}};
    stats.angles = {{0, 1, 2, 178.0, 3.0, 10}, {0, 1, 2, 250.0, 3.0, 10}};
    stats.dihedrals = {{0, 1, 2, 3, -170.0, 2.0, 10}};
    const auto b = default_bounds(stats);
    ASSERT_EQ(b.size(), 10u);
    expect_bound(b[0], "bond_3_4_length_angstrom", 4.3, 5.1);
    expect_bound(b[1], "bond_3_4_force", 1, 5000);
    expect_bound(b[2], "bond_0_1_length_angstrom", 0.01, 0.9);
    expect_bound(b[4], "angle_0_1_2_angle_deg", 158, 180);
    expect_bound(b[5], "angle_0_1_2_force", 1, 500);
    // A mean of 250 pushes both ends past 180. The lower end is cut to 180 and the upper is kept a
    // hair above it, so the range never becomes empty or reversed.
    expect_bound(b[6], "angle_0_1_2_angle_deg", 180, 180.000001);
    // The reach here is 40 degrees: -170 + 40 = -130, while -210 is cut at -180 and not wrapped
    // round to 150.
    expect_bound(b[8], "dihedral_0_1_2_3_phase_deg", -180, -130);
    expect_bound(b[9], "dihedral_0_1_2_3_force", 0.1, 100);
}

TEST(OptBounds, FromReferenceTargetsWithNames) {
    ReferenceTargetSet set;
    EXPECT_TRUE(reference_target_bounds(set).empty());
    ReferenceDistributionTarget c;
    c.kind = ReferenceTermKind::Constraint;
    c.label = "ring";
    c.beads = {5, 6};
    c.units = "nm";
    c.mean = 0.3;
    c.std = 0.01;
    ReferenceDistributionTarget b = c;
    b.kind = ReferenceTermKind::Bond;
    b.label.reset();
    b.beads = {0, 1};
    b.mean = 0.47;
    set.constraints = {c};
    set.bonds = {b};
    const auto bounds = reference_target_bounds(set);
    // Three bounds come from two terms, because a constraint has a length to fit but no force.
    // Constraints come before bonds.
    ASSERT_EQ(bounds.size(), 3u);
    // Four deviations would be just 0.04, so a minimum reach of 0.08 nm applies: 0.3 ± 0.08.
    expect_bound(bounds[0], "ring_length_nm", 0.22, 0.38);
    expect_bound(bounds[1], "bond_0_1_length_nm", 0.39, 0.55);
    expect_bound(bounds[2], "bond_0_1_force", 1, 5000);
    EXPECT_FALSE(reference_target_force_name(c).has_value());

    ReferenceDistributionTarget a;
    a.kind = ReferenceTermKind::Angle;
    // The beads differ from the members to show which one names the parameter: the first member
    // wins. The bond above has no members and is named after its beads.
    a.beads = {9, 9, 9};
    a.members = {{1, 2, 3}, {4, 5, 6}};
    a.mean = 120;
    a.std = 0.2;
    expect_bound(term_value_bound(a), "angle_1_2_3_angle_deg", 116, 124);

    ReferenceDistributionTarget l = b;
    // The dash takes three bytes in UTF-8 yet becomes one underscore, so replacement works by
    // character, not by byte. Blanks at the ends are trimmed before that and leave no underscores
    // behind.
    l.label = "  C1\u2013C2 ring#3 ";
    l.units = " NM ";
    EXPECT_EQ(term_value_bound(l).name, "C1_C2_ring_3_length_nm");
    EXPECT_EQ(reference_target_force_name(l), "C1_C2_ring_3_force");

    // A label with nothing left but underscores gets a stock name. Runs of underscores are kept,
    // so "a _b" and "a__b" end up with the same name.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"__", "bonded_class"}, {"***", "bonded_class"}, {"a__b", "a__b"}, {"a _b", "a__b"}, {"x.y-z", "x.y-z"}})
        EXPECT_EQ(parameter_safe_label(in), out) << in;
    // An unknown unit, or none, counts as ångström without an error. Matching is on the whole
    // word, so "nm2" is not nanometres, and trimming covers the no-break space as well as the tab.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"Nanometers", "length_nm"},
                                                                                 {"nanometer", "length_nm"},
                                                                                 {"", "length_angstrom"},
                                                                                 {"A", "length_angstrom"},
                                                                                 {"angstrom", "length_angstrom"},
                                                                                 {"nm2", "length_angstrom"},
                                                                                 {"\u00a0nm\t", "length_nm"}})
        EXPECT_EQ(reference_target_length_suffix(in), out) << in;
}

}  // namespace

}  // namespace fitting_reference_test
