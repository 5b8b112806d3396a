// Charge-centre distances of charged groups.

#include <cmath>
#include <limits>

#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/salt_bridge.hpp"
#include "quor_engine/plans/charges.hpp"

namespace quor_engine::plans {
namespace plans_protein_salt_bridge_test {
namespace {

using namespace plans::testing;

// ARG 1 (chain A: atoms 0, 1), GLU 2 (A: 2, 3), LYS 3 (B: 4), ASP 2 (B: 5).
Protein four_residues() {
    // Every atom sits at the origin because the tests take only the System from here; positions
    // come from at(), one x per atom.
    const quor_core::Vec3d o{};
    return make_protein({{"ARG", 1, "A", {{"NH1", o}, {"NH2", o}}},
                         {"GLU", 2, "A", {{"OE1", o}, {"OE2", o}}},
                         {"LYS", 3, "B", {{"NZ", o}}},
                         {"ASP", 2, "B", {{"OD1", o}}}});
}

// One x per atom in system order, with y and z zero, so without a box the distance between two
// atoms is the difference of their x values.
Frame at(std::vector<double> xs, FrameBox box = FrameBox::none(), std::optional<float> time = std::nullopt) {
    Frame f;
    for (double x : xs) f.rows.push_back(row(x, 0, 0));
    f.box = box;
    f.time = time;
    return f;
}

// Charges are indexed by system atom, not by place in the selection: a plan over atoms 0 and 2
// still needs all six values.
SaltBridgeOptions options(std::vector<double> charges, GroupBy by = GroupBy::Atom) {
    SaltBridgeOptions o;
    o.charges = std::move(charges);
    o.group_by = by;
    return o;
}

TEST(SaltBridgePlan, GroupsLabelsClassesAndCentres) {
    const Protein p = four_residues();
    // Atom grouping: the 0.000005 atom is neutral, the 0.00002 one is not.
    SaltBridgePlan atoms(sel({0, 1, 2, 3, 4, 5}), options({0.5, 0.000005, -1.0, 0.00002, 1.0, -1.0}));
    const auto t = std::get<executor::TimeSeries>(run(atoms, p.system, {at({0, 1, 3, 7, 10, 20})}));
    // Five of the six atoms stay charged, giving 5 * 4 / 2 = 10 pair columns. Labels number atoms
    // from one, so group 2, which is atom index 3, reads GLU2-4.
    ASSERT_EQ(atoms.groups().size(), 5u);
    EXPECT_EQ(atoms.groups()[0].label, "ARG1-1");
    EXPECT_EQ(atoms.groups()[2].label, "GLU2-4");
    EXPECT_EQ(t.cols, 10u);
    EXPECT_EQ(atoms.pairs()[0].label, "ARG1-1:GLU2-3");
    EXPECT_EQ(atoms.pairs()[0].pair_class, kOpposite);
    EXPECT_EQ(atoms.pairs()[1].pair_class, kBothPositive);  // ARG1-1 : GLU2-4 (+0.00002)
    // Pairs run (0,1), (0,2) and so on, so the last of the ten is groups 3 and 4: LYS at +1 and
    // ASP at -1.
    EXPECT_EQ(atoms.pairs()[9].pair_class, kOpposite);
    EXPECT_EQ(t.data[0], 3.0f);

    // Residue grouping: GLU 2 of chain A and ASP 2 of chain B share a number and are two groups,
    // each labelled from its first atom; centres are charge-weighted and may lie outside the group.
    SaltBridgePlan resid(sel({0, 1, 2, 3, 4, 5}), options({1.0, 0.0, -1.0, 0.5, 1.0, -2.0}, GroupBy::Resid));
    const auto r = std::get<executor::TimeSeries>(run(resid, p.system, {at({0, 0, 4, 6, 10, 1})}));
    ASSERT_EQ(resid.groups().size(), 4u);
    EXPECT_EQ(resid.groups()[1].label, "GLU2");
    EXPECT_DOUBLE_EQ(resid.groups()[1].charge, -0.5);
    EXPECT_EQ(resid.groups()[3].label, "ASP2");
    EXPECT_DOUBLE_EQ(resid.groups()[3].charge, -2.0);
    // Centre of GLU 2: (-4 + 3) / -0.5 = 2, so 2 Å from ARG 1.
    EXPECT_EQ(r.data[0], 2.0f);
    EXPECT_EQ(resid.pairs()[0].pair_class, kOpposite);
    // Pair 1 joins groups 0 and 2, ARG and LYS, both at +1.
    EXPECT_EQ(resid.pairs()[1].pair_class, kBothPositive);

    // Chain A sums to +1 and chain B to -2, which leaves two groups and a single pair. Only the
    // labels are checked, so the atoms may coincide.
    SaltBridgePlan chains(sel({0, 1, 2, 3, 4, 5}), options({1.0, 0.0, 0.0, 0.0, -1.0, -1.0}, GroupBy::Chain));
    run(chains, p.system, {at({0, 0, 0, 0, 0, 0})});
    EXPECT_EQ(chains.pairs()[0].label, "chain:A:chain:B");
    // ARG and GLU both carry -1 here, so the first pair is both negative: the class follows the
    // given charges, not the residue names. The zeros belong to atoms outside the selection.
    SaltBridgePlan rc(sel({0, 2, 4, 5}), options({-1.0, 0.0, -1.0, 0.0, -1.0, 1.0}, GroupBy::ResidChain));
    run(rc, p.system, {at({0, 0, 0, 0, 0, 0})});
    ASSERT_EQ(rc.groups().size(), 4u);
    EXPECT_EQ(rc.groups()[0].label, "ARG1@A");
    EXPECT_EQ(rc.groups()[3].label, "ASP2@B");  // chain B in atom order: LYS 3, then ASP 2
    EXPECT_EQ(rc.pairs()[0].pair_class, kBothNegative);
}

TEST(SaltBridgePlan, TruncationContactsBoxesAndScale) {
    const Protein p = four_residues();
    // Only atoms 0 and 2 are charged, so each plan below has one pair, and its distance is set by
    // the third x.
    const std::vector<double> q{1.0, 0.0, -1.0, 0.0, 0.0, 0.0};
    const auto opts = [&](std::optional<double> truncate, std::optional<double> contact, double scale = 1.0) {
        auto o = options(q);
        o.truncate = truncate;
        o.contact_cutoff = contact;
        o.length_scale = scale;
        return o;
    };
    const std::vector<Frame> closest_4{at({0, 0, 4, 0, 0, 0}, FrameBox::none(), 1.5f), at({0, 0, 6, 0, 0, 0})};
    // The closest approach is exactly 4.0 and the truncation is 4.0: a pair must come strictly
    // nearer to keep its column. Both frames remain as rows without columns, and the untimed
    // second one takes its ordinal, 1, as its time.
    SaltBridgePlan exact(sel({0, 2}), opts(4.0, 4.0));
    const auto e = std::get<executor::TimeSeries>(run(exact, p.system, closest_4, 1));
    EXPECT_EQ(e.cols, 0u);
    EXPECT_EQ(e.rows, 2u);
    EXPECT_EQ(e.time, (std::vector<float>{1.5f, 1.0f}));
    EXPECT_TRUE(exact.pairs().empty());

    // One frame at 3.99 is enough to keep the pair, and its column then covers the 4.0 frame as
    // well.
    SaltBridgePlan near(sel({0, 2}), opts(4.0, 4.0));
    const auto n = std::get<executor::TimeSeries>(run(near, p.system, {at({0, 0, 3.99, 0, 0, 0}), closest_4[0]}));
    ASSERT_EQ(n.cols, 1u);
    EXPECT_EQ(near.pairs()[0].contact_count, 1u);  // 3.99 is a contact, 4.0 is not
    EXPECT_FLOAT_EQ(near.pairs()[0].min_distance, 3.99f);

    // An orthorhombic box and a triclinic cell both give the minimum image; the scale applies to both.
    SaltBridgePlan boxes(sel({0, 2}), opts(std::nullopt, std::nullopt, 0.1));
    const auto b = std::get<executor::TimeSeries>(
        run(boxes, p.system,
            {at({0, 0, 9, 0, 0, 0}, FrameBox::orthorhombic(10, 10, 10)),
             at({0, 0, 9, 0, 0, 0}, FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}))}));
    // From 0 to 9 in a box of 10 the nearest image is 1 away, and 1 * 0.1 = 0.1; without the image
    // it would be 0.9.
    EXPECT_NEAR(b.data[0], 0.1f, 1e-6);
    EXPECT_NEAR(b.data[1], 0.1f, 1e-6);

    // No frames: without truncation every pair is a column, with it none is.
    SaltBridgePlan all(sel({0, 2}), opts(std::nullopt, std::nullopt));
    const auto z = std::get<executor::TimeSeries>(run(all, p.system, {}));
    EXPECT_EQ(z.rows, 0u);
    EXPECT_EQ(z.cols, 1u);
    // The minimum stays at infinity when no frame has supplied a distance.
    EXPECT_EQ(all.pairs()[0].min_distance, std::numeric_limits<float>::infinity());
    SaltBridgePlan none(sel({0, 2}), opts(4.0, std::nullopt));
    EXPECT_EQ(std::get<executor::TimeSeries>(run(none, p.system, {})).cols, 0u);
}

TEST(SaltBridgePlan, OptionErrors) {
    const Protein p = four_residues();
    const double inf = std::numeric_limits<double>::infinity();
    // The plan is built outside the expectation, so the constructor must accept bad options and
    // init must refuse them, before any frame is read.
    const auto parse = [&](SaltBridgeOptions o, std::string_view message) {
        SaltBridgePlan plan(sel({0, 2}), std::move(o));
        quor_test::expect_error<TrajError>([&] { plan.init(p.system, executor::Device()); },
                                           TrajError::Kind::Parse, message);
    };
    const std::vector<double> q{1.0, 0.0, -1.0, 0.0, 0.0, 0.0};
    // The NaN belongs to atom 1, which is not selected: the whole charge list is checked, not just
    // the selected part.
    auto o = options({1.0, std::nan(""), -1.0, 0, 0, 0});
    parse(o, "saltbr charges must contain only finite values");
    // Starting again from valid options leaves one bad field per case, so each message can come
    // only from that field.
    o = options(q);
    o.truncate = 0.0;
    parse(o, "saltbr truncate must be finite and > 0");
    o = options(q);
    o.contact_cutoff = inf;
    parse(o, "saltbr contact_cutoff must be finite and > 0");
    o = options(q);
    o.length_scale = -1.0;
    parse(o, "saltbr length_scale must be finite and > 0");

    // Two charges for two selected atoms are still refused, since the length must equal the
    // system's six atoms.
    SaltBridgePlan short_q(sel({0, 2}), options({1.0, -1.0}));
    expect_mismatch([&] { short_q.init(p.system, executor::Device()); },
                    charges_refusal("charges length does not match atom count", 2, p.system.n_atoms()));
    // Atom 1 has zero charge, so only one group is left and no pair can form.
    SaltBridgePlan one(sel({0, 1}), options(q));
    expect_mismatch([&] { one.init(p.system, executor::Device()); },
                    "saltbr requires at least two non-neutral charged groups");
    // An empty selection gets its own message, not the one about too few charged groups.
    SaltBridgePlan empty(sel({}), options(q));
    expect_mismatch([&] { empty.init(p.system, executor::Device()); }, "empty selection for grouping");
}

}  // namespace
}  // namespace plans_protein_salt_bridge_test
}  // namespace quor_engine::plans
