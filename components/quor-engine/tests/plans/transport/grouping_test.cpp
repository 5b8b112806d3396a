// Atom grouping, group centres, unwrapping and bin centres.

#include <gtest/gtest.h>

#include <array>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/solvent/binning.hpp"
#include "quor_engine/plans/transport/group_runtime.hpp"
#include "quor_engine/plans/transport/grouping.hpp"

namespace quor_engine::plans {
namespace plans_transport_grouping_test {
namespace {

using namespace quor_engine::plans::testing;
using quor_core::TrajError;

// Atoms 0..5: (chain B, resid 10) twice, (B, -2), (A, 10) twice, (B, 10) again; chain B interned
// first. Residues are the runs 0-1, 2, 3-4 and 5: number 10 comes back in chain A and again in B.
System chained_system() {
    quor_core::StringInterner interner;
    const std::uint32_t b = interner.intern_upper("B"), a = interner.intern_upper("A");
    quor_core::AtomTable atoms;
    atoms.residue_numbers = {10, 10, -2, 10, 10, 10};
    atoms.chain_ids = {b, b, b, a, a, b};
    atoms.atom_name_ids.assign(6, 0);
    atoms.residue_name_ids.assign(6, 0);
    atoms.element_ids.assign(6, 0);
    atoms.masses = {1, 2, 3, 4, 5, 6};
    return System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

TEST(GroupBy, ParsesExactTexts) {
    EXPECT_EQ(GroupBy::parse("atom"), GroupBy::Atom);
    EXPECT_EQ(GroupBy::parse("resid"), GroupBy::Resid);
    EXPECT_EQ(GroupBy::parse("chain"), GroupBy::Chain);
    EXPECT_EQ(GroupBy::parse("resid_chain"), GroupBy::ResidChain);
    EXPECT_EQ(GroupBy::parse("chain_resid"), GroupBy::ResidChain);
    for (const char* bad : {"Resid", " resid", "residue", ""})
        quor_test::expect_error<TrajError>([&] { GroupBy::parse(bad); }, TrajError::Kind::Parse,
                                           std::string("invalid group_by '") + bad +
                                               "' (use atom, resid, chain, resid_chain)");
}

TEST(GroupSpec, GroupsInTheOrderTheyFirstAppear) {
    const System s = chained_system();
    const Selection all = sel({0, 1, 2, 3, 4, 5});
    using G = std::vector<std::vector<std::size_t>>;
    auto build = [&](GroupBy by) { return GroupSpec{all, std::nullopt, by}.build(s).groups; };
    EXPECT_EQ(build(GroupBy::Atom), (G{{0}, {1}, {2}, {3}, {4}, {5}}));
    // One group per run of atoms, in atom order: residue 10 of chain A, and the 10 that comes back
    // in chain B, are residues of their own.
    EXPECT_EQ(build(GroupBy::Resid), (G{{0, 1}, {2}, {3, 4}, {5}}));
    // Chain B's atoms come first; its last atom joins its group wherever it stands.
    EXPECT_EQ(build(GroupBy::Chain), (G{{0, 1, 2, 5}, {3, 4}}));
    EXPECT_EQ(build(GroupBy::ResidChain), (G{{0, 1}, {2}, {3, 4}, {5}}));
    // A selection that meets chain A first makes it the first group, whatever the labels' order.
    EXPECT_EQ((GroupSpec{sel({3, 0, 4, 1}), std::nullopt, GroupBy::Chain}.build(s).groups), (G{{3, 4}, {0, 1}}));
    // A run that changes only its residue name is a new residue as well.
    quor_core::AtomTable named = s.atoms();
    named.residue_name_ids = {0, 1, 1, 1, 1, 1};
    EXPECT_EQ(quor_core::residue_runs(named), (std::vector<std::uint32_t>{0, 1, 2, 3, 3, 4}));
}

TEST(GroupSpec, TypesAndFailures) {
    const System s = chained_system();
    const auto plain = GroupSpec{sel({0, 1, 2}), {}, GroupBy::Atom}.build(s);
    EXPECT_EQ(plain.type_ids(), (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(plain.type_counts(), (std::vector<std::size_t>{3}));
    const auto typed = GroupSpec{sel({1, 3}), std::vector<std::size_t>{0, 5}, GroupBy::Atom}.build(s);
    EXPECT_EQ(typed.type_counts(), (std::vector<std::size_t>{1, 0, 0, 0, 0, 1}));
    expect_mismatch([&] { GroupSpec{sel({0, 1}), std::vector<std::size_t>{0}, GroupBy::Atom}.build(s); },
                    "group_types length does not match group count");
    expect_mismatch([&] { GroupSpec{sel({}), {}, GroupBy::Resid}.build(s); }, "empty selection for grouping");
    expect_mismatch([&] { GroupSpec{sel({0}), std::vector<std::size_t>{65536}, GroupBy::Atom}.build(s); },
                    "group type id 65536 exceeds 65535");
}

TEST(GroupRuntime, CsrAnchorsAndCentres) {
    const std::vector<std::vector<std::size_t>> groups{{0, 2}, {1}, {3}};
    const auto csr = groups_to_csr(groups);
    EXPECT_EQ(csr.offsets, (std::vector<std::uint32_t>{0, 2, 3, 4}));
    EXPECT_EQ(csr.indices, (std::vector<std::uint32_t>{0, 2, 1, 3}));
    EXPECT_EQ(csr.max_len, 2u);
    EXPECT_EQ(groups_to_csr({}).max_len, 0u);
    const std::vector<std::array<std::size_t, 3>> anchors{{1, 2, 3}, {7, 8, 9}};
    EXPECT_EQ(anchors_to_u32(anchors), (std::vector<std::uint32_t>{1, 2, 3, 7, 8, 9}));

    // Masses 1, 3, 0 (group 1 massless, so at the origin); 2.5 frames of rows give 2 frames.
    const std::vector<double> masses{1, 0, 3, 2};
    std::vector<Row4> rows;
    for (int f = 0; f < 2; ++f)
        for (int a = 0; a < 4; ++a) rows.push_back(row(a + 10 * f, 2 * a, -a));
    rows.push_back(row(0, 0, 0));
    rows.push_back(row(0, 0, 0));
    const auto com = compute_group_com(rows, 4, groups, masses, 2.0);
    ASSERT_EQ(com.size(), 6u);
    EXPECT_DOUBLE_EQ(com[0][0], 2.0 * (0 * 1 + 2 * 3) / 4.0);
    EXPECT_EQ(com[1], (Vec3d{0, 0, 0}));
    EXPECT_DOUBLE_EQ(com[3][0], 2.0 * ((10 * 1 + 12 * 3) / 4.0));
    EXPECT_DOUBLE_EQ(com[5][2], -6.0);
}

TEST(GroupRuntime, UnwrapsAcrossPeriodicBoundaries) {
    for (const auto& [box, expected] : std::vector<std::pair<FrameBox, double>>{
             {FrameBox::orthorhombic(10, 10, 10), 9.8 + 0.3},
             {FrameBox::triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}), 9.8 + 0.3},
             {FrameBox::none(), 0.1}}) {
        auto b = alloc_group_unwrap_buffers(1);
        b.current[0] = {9.8, 1, 1};
        advance_group_unwrap(b, true, 1.0, box);
        b.current[0] = {0.1, 1, 1};
        advance_group_unwrap(b, false, 1.0, box);
        EXPECT_NEAR(b.next[0][0], expected, 1e-12);
    }
}

TEST(GroupRuntime, UnwrapsThroughEveryFaceOfARhombicDodecahedron) {
    // GROMACS's rhombic dodecahedron (xy-square) of 50 Å; steps of under half the shortest
    // image distance through each cell vector and their sums come back whole.
    const quor_core::Mat3f m{{{50, 0, 0}, {0, 50, 0}, {25, 25, 35.355339f}}};
    const FrameBox box = FrameBox::triclinic(m);
    const Vec3d step{0.7, -0.4, 0.3};
    for (const auto& [i, j, k] : std::vector<std::array<int, 3>>{{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {-1, 1, -1}, {1, 1, -1}}) {
        auto b = alloc_group_unwrap_buffers(1);
        b.current[0] = {3.0, 4.0, 5.0};
        advance_group_unwrap(b, true, 2.0, box);  // lengths scaled: the cell is 100 Å here
        Vec3d raw = b.current[0];
        for (int a = 0; a < 3; ++a) raw[a] += step[a] - 2.0 * (i * m[0][a] + j * m[1][a] + k * m[2][a]);
        b.current[0] = raw;
        advance_group_unwrap(b, false, 2.0, box);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(b.next[0][a], (a == 0 ? 3.0 : a == 1 ? 4.0 : 5.0) + step[a], 1e-4);
    }
}

TEST(GroupRuntime, AutoTakesATrajectoryItsWriterUnwrappedAsRead) {
    // Three particles in a 10 Å box. Frame 1: particle 0 steps 6 Å (more than half a cell), the
    // others stay in the cell: followed across the faces, it is pulled back to -4. Frame 2: particle
    // 2 lies at 25 Å, the particles spread over more than one and a half cells: from there on the
    // positions are taken as read, each track moved by what it gathered before (particle 0 keeps
    // its -10 Å), whatever each later step is.
    const FrameBox box = FrameBox::orthorhombic(10, 10, 10);
    const std::vector<std::vector<double>> x{{1, 5, 5}, {7, 5, 9}, {8, 5, 25}, {15, 5, 26}};
    const std::vector<std::vector<double>> want{{1, 5, 5}, {-3, 5, 9}, {-2, 5, 25}, {5, 5, 26}};
    for (const TimeUnwrap mode : {TimeUnwrap::Auto, TimeUnwrap::NoJump, TimeUnwrap::AsRead}) {
        auto b = alloc_group_unwrap_buffers(3, mode);
        for (std::size_t f = 0; f < x.size(); ++f) {
            for (std::size_t g = 0; g < 3; ++g) b.current[g] = {x[f][g], 0.0, 0.0};
            advance_group_unwrap(b, f == 0, 1.0, box);
            if (mode == TimeUnwrap::NoJump) continue;
            for (std::size_t g = 0; g < 3; ++g)
                EXPECT_NEAR(b.next[g][0], mode == TimeUnwrap::AsRead ? x[f][g] : want[f][g], 1e-12) << f << " " << g;
        }
        // Followed across the faces all along, the last step of particle 0 (7 Å) is pulled back too.
        if (mode == TimeUnwrap::NoJump) {
            EXPECT_NEAR(b.next[0][0], -5.0, 1e-12);
        }
        EXPECT_EQ(b.track.as_read(), mode != TimeUnwrap::NoJump);
    }
}

TEST(Binning, CentresOfEqualBins) {
    EXPECT_EQ(build_centers(4, 0.0, 2.0), (std::vector<float>{0.25f, 0.75f, 1.25f, 1.75f}));
    EXPECT_TRUE(build_centers(0, 0.0, 2.0).empty());
}

}  // namespace
}  // namespace plans_transport_grouping_test
}  // namespace quor_engine::plans
