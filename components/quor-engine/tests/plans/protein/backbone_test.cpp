// The backbone model and the per-frame secondary-structure engine.

#include <cmath>
#include <limits>
#include <random>

#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans {
namespace plans_protein_backbone_test {
namespace {

using namespace plans::testing;
using quor_core::Vec3d;

quor_core::FrameChunk chunk_of(const std::vector<Frame>& frames) {
    quor_core::FrameChunk c;
    c.n_atoms = frames.empty() ? 0 : frames[0].rows.size();
    c.n_frames = frames.size();
    for (const auto& f : frames) {
        c.coords.insert(c.coords.end(), f.rows.begin(), f.rows.end());
        c.box.push_back(f.box);
    }
    return c;
}

BackboneFrame frame_of(const Protein& p, const Selection& s = sel({})) {
    return compute_backbone_frame(build_backbone_model(p.system, s), chunk_of({p.frame}), 0);
}

TEST(BackboneModel, ResiduesSlotsLabelsAndSegments) {
    EXPECT_TRUE(build_backbone_model(make_system(0), sel({})).residues.empty());

    const Vec3d o{};
    const Protein p = make_protein({
        {"ala", 10, "A", {{"N", o}, {"HN", o}, {"ca", o}, {"CA", o}, {"C", o}, {"OT1", o}, {"O", o}, {"OXT", o}}},
        {"pro", 11, "A", {{"N", o}, {"CA", o}, {"CB", o}, {"C", o}, {"O", o}, {"H1", o}, {"H", o}}},
        {"GLY", 13, "A", {{"N", o}, {"CA", o}, {"C", o}, {"O", o}, {"HA", o}}},
        {"GLY", 14, "B", {{"N", o}, {"CA", o}, {"C", o}, {"O", o}}},
        {"HOH", -5, "W", {{"OW", o}, {"HW1", o}}},
    });
    const auto m = build_backbone_model(p.system, sel({}));
    ASSERT_EQ(m.residues.size(), 5u);
    EXPECT_EQ(m.labels, (std::vector<std::string>{"ALA:10", "PRO:11", "GLY:13", "GLY:14", "HOH:-5"}));
    const auto& a = m.residues[0];
    EXPECT_EQ(a.n, 0u);
    EXPECT_EQ(a.h, 1u);
    EXPECT_EQ(a.ca, 3u);  // the later CA (names compared upper-cased)
    EXPECT_EQ(a.o, 5u);   // the first of OT1 and O
    EXPECT_FALSE(a.is_proline);
    EXPECT_TRUE(m.residues[1].is_proline);
    EXPECT_EQ(m.residues[1].h, 13u);
    EXPECT_FALSE(m.residues[2].h);  // HA fills nothing
    EXPECT_FALSE(m.residues[4].n || m.residues[4].ca || m.residues[4].o || m.residues[4].h);
    std::vector<std::size_t> segments;
    for (const auto& r : m.residues) segments.push_back(r.segment);
    EXPECT_EQ(segments, (std::vector<std::size_t>{0, 0, 1, 2, 3}));
    EXPECT_EQ(m.residues[1].prev, 0u);
    EXPECT_EQ(m.residues[0].next, 1u);
    EXPECT_FALSE(m.residues[2].prev);

    // One selected side-chain atom brings its whole residue, backbone included; the atom list
    // keeps the slot order N, CA, C, O, H.
    const auto one = build_backbone_model(p.system, sel({10}));
    ASSERT_EQ(one.residues.size(), 1u);
    EXPECT_EQ(one.labels[0], "PRO:11");
    EXPECT_EQ(build_backbone_io_selection(one), (std::vector<std::uint32_t>{8, 9, 11, 12, 13}));
    const auto io = build_backbone_io_selection(m);
    EXPECT_EQ(std::vector<std::uint32_t>(io.begin(), io.begin() + 5), (std::vector<std::uint32_t>{0, 3, 4, 5, 1}));

    const std::vector<std::uint32_t> partial{9, 8, 12};
    const auto re = remap_backbone_model(one, partial);
    EXPECT_EQ(re.residues[0].n, 1u);
    EXPECT_EQ(re.residues[0].ca, 0u);
    EXPECT_EQ(re.residues[0].o, 2u);
    EXPECT_FALSE(re.residues[0].c || re.residues[0].h);
    EXPECT_EQ(re.labels, one.labels);
    EXPECT_TRUE(re.residues[0].is_proline);
}

TEST(BackboneFrame, IdealHelixAnglesBondsAndClasses) {
    const Protein p = make_protein(backbone(helix_angles(10)));
    const auto f = frame_of(p);
    for (std::size_t i = 1; i < 9; ++i) {
        EXPECT_NEAR(*f.phi[i], -57.0, 1e-3);
        EXPECT_NEAR(*f.psi[i], -47.0, 1e-3);
        EXPECT_TRUE(f.h[i]);
    }
    EXPECT_FALSE(f.phi[0] || f.h[0] || f.psi[9]);
    for (std::size_t i = 0; i + 4 < 10; ++i) EXPECT_TRUE(f.hbond[i * 10 + i + 4]) << i;
    EXPECT_EQ(f.codes[0], kSsNone);
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(f.codes[i], kSsAlpha) << i;
    // Never evaluated: the diagonal and the first off-diagonals.
    EXPECT_TRUE(std::isnan(f.energy[0]) && std::isnan(f.energy[1]) && std::isnan(f.energy[10]));

    const auto flags = helix_flags(build_backbone_model(p.system, sel({})).residues, f);
    EXPECT_FALSE(flags[0]);
    for (std::size_t i = 1; i < 9; ++i) EXPECT_TRUE(flags[i]) << i;
    EXPECT_FALSE(flags[9]);
}

TEST(BackboneFrame, HydrogensProlineAndDegenerateGeometry) {
    auto residues = backbone(helix_angles(6), 1, {"ALA", "PRO"});
    residues[2].atoms.push_back({"HN", {50, 50, 50}});
    const auto f = frame_of(make_protein(residues));
    EXPECT_FALSE(f.h[1] || f.h[3]);  // prolines get no hydrogen and never donate
    EXPECT_TRUE(std::isnan(f.energy[5 * 6 + 3]));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((*f.h[2])[k], 50.0, 1e-9);  // a topology hydrogen stays put
    // The placed hydrogen lies 1 A from N on the bisector, or, as DSSP places it, along the previous
    // residue's O -> C.
    const Vec3d nh = quor_core::sub(*f.h[4], *f.n[4]);
    EXPECT_NEAR(std::sqrt(quor_core::dot(nh, nh)), 1.0, 1e-12);
    const Protein chain = make_protein(residues);
    const auto along = compute_backbone_frame(build_backbone_model(chain.system, sel({})), chunk_of({chain.frame}), 0,
                                              BackboneDetail::AllEnergies, AmideHydrogens::Carbonyl);
    const Vec3d co = quor_core::sub(*along.c[3], *along.o[3]);
    const Vec3d placed = quor_core::sub(*along.h[4], *along.n[4]);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(placed[k], co[k] / std::sqrt(quor_core::dot(co, co)), 1e-12);
    EXPECT_FALSE(along.h[0] || along.h[1]);  // no previous residue; a proline
    // A residue whose N lies beyond a peptide bond from the previous C starts a new chain.
    auto gap = backbone(helix_angles(4));
    for (std::size_t r = 2; r < 4; ++r)
        for (auto& a : gap[r].atoms) a.pos = vadd(a.pos, {2.0, 2.0, 2.0});
    const Protein split = make_protein(gap);
    const auto g = compute_backbone_frame(build_backbone_model(split.system, sel({})), chunk_of({split.frame}), 0,
                                          BackboneDetail::AllEnergies, AmideHydrogens::Carbonyl);
    EXPECT_EQ(g.chain_break, (std::vector<std::uint8_t>{0, 0, 1, 0}));
    EXPECT_FALSE(g.h[2]);
    EXPECT_TRUE(g.h[3]);

    // Acceptor 0 and donor 2 on top of each other: an infinite energy, never a bond.
    const Vec3d o{1, 1, 1};
    const Protein same = make_protein({{"GLY", 1, "A", {{"N", {5, 0, 0}}, {"CA", {6, 0, 0}}, {"C", o}, {"O", o}}},
                                       {"GLY", 2, "A", {{"N", {9, 9, 9}}}},
                                       {"GLY", 3, "A", {{"N", o}, {"H", o}, {"CA", {2, 2, 2}}}}});
    const auto s = frame_of(same);
    EXPECT_EQ(s.energy[0 * 3 + 2], std::numeric_limits<double>::infinity());
    EXPECT_FALSE(s.hbond[2]);

    EXPECT_FALSE(dihedral({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}));
    EXPECT_NEAR(*dihedral({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, -1, 0}), 180.0, 1e-12);
    EXPECT_NEAR(*dihedral({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}), 0.0, 1e-12);
    EXPECT_NEAR(*dihedral({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}), 90.0, 1e-12);

    EXPECT_EQ(average_phi_psi_weights(-67, -44), 0.31);
    EXPECT_EQ(average_phi_psi_weights(-48, -57), 1.0);
    EXPECT_FALSE(average_phi_psi_weights(-120, 130));
}

TEST(BackboneFrame, PeriodicImagesAreMadeWholePerSegment) {
    const Protein p = make_protein(backbone(helix_angles(8)));
    const float l = 9.0f;
    const auto whole = frame_of(p);
    Frame wrapped = p.frame;
    for (auto& r : wrapped.rows)
        for (int k = 0; k < 3; ++k) r[k] -= l * std::floor(r[k] / l);
    const FrameBox cube = FrameBox::triclinic({{{l, 0, 0}, {0, l, 0}, {0, 0, l}}});
    for (const auto& box : {FrameBox::orthorhombic(l, l, l), cube}) {
        wrapped.box = box;
        const auto f = compute_backbone_frame(build_backbone_model(p.system, sel({})), chunk_of({wrapped}), 0);
        for (std::size_t k = 0; k < whole.energy.size(); ++k) {
            if (std::isnan(whole.energy[k])) {
                EXPECT_TRUE(std::isnan(f.energy[k]));
            } else {
                EXPECT_NEAR(f.energy[k], whole.energy[k], 1e-4) << k;
            }
        }
        EXPECT_EQ(f.codes, whole.codes);
    }
    // A zero edge wraps nothing along its axis: the other two still wrap.
    Frame shifted = p.frame;
    for (auto& r : shifted.rows) r[0] += 100.0f;
    shifted.rows[0][1] += 40.0f;  // the first N one box length away along y
    shifted.box = FrameBox::orthorhombic(0.0f, 40.0f, 40.0f);
    const auto f = compute_backbone_frame(build_backbone_model(p.system, sel({})), chunk_of({shifted}), 0);
    EXPECT_NEAR((*f.n[0])[1], (*whole.n[0])[1], 1e-4);
    EXPECT_NEAR((*f.n[0])[0], (*whole.n[0])[0] + 100.0, 1e-4);
}

TEST(BackboneFrame, BondsOnlyKeepsEveryBond) {
    // A helix, a strand folded back onto it and seeded noise: the pairs skipped as too far apart
    // never bond, and every energy computed is the full computation's.
    auto angles = helix_angles(14);
    for (int k = 0; k < 8; ++k) angles.push_back({-120.0, 130.0});
    angles[14] = {60.0, 40.0};
    const Protein p = make_protein(backbone(angles));
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.4f);
    const auto model = build_backbone_model(p.system, sel({}));
    // One frame reused across trials and detail levels, as the plans do, must hold nothing over.
    BackboneFrame reused;
    const BackboneDetail details[] = {BackboneDetail::ClassesOnly, BackboneDetail::BondsOnly,
                                      BackboneDetail::AllEnergies};
    for (int trial = 0; trial < 5; ++trial) {
        Frame f = p.frame;
        for (auto& r : f.rows)
            for (int k = 0; k < 3; ++k) r[k] += noise(rng);
        const auto all = compute_backbone_frame(model, chunk_of({f}), 0);
        const auto bonds = compute_backbone_frame(model, chunk_of({f}), 0, BackboneDetail::BondsOnly);
        EXPECT_EQ(all.hbond, bonds.hbond);
        EXPECT_EQ(all.codes, bonds.codes);
        const BackboneDetail detail = details[trial % 3];
        compute_backbone_frame_into(model, chunk_of({f}), 0, reused, detail);
        // The classes alone come from the CA cells, without the pair matrices, on the same bonds.
        if (detail == BackboneDetail::ClassesOnly) {
            EXPECT_TRUE(reused.hbond.empty() && reused.energy.empty());
        } else {
            EXPECT_EQ(reused.hbond, bonds.hbond);
        }
        EXPECT_EQ(reused.accepted, bonds.accepted);
        EXPECT_EQ(reused.codes, bonds.codes);
        EXPECT_EQ(reused.turn4, bonds.turn4);
        const auto& expected = detail == BackboneDetail::AllEnergies ? all : bonds;
        for (std::size_t k = 0; k < reused.energy.size(); ++k)
            EXPECT_TRUE(std::isnan(expected.energy[k]) ? std::isnan(reused.energy[k])
                                                       : reused.energy[k] == expected.energy[k])
                << k;
        EXPECT_EQ(reused.phi.front().has_value() || reused.phi[1].has_value(),
                  detail != BackboneDetail::ClassesOnly);
        std::size_t skipped = 0;
        for (std::size_t k = 0; k < all.energy.size(); ++k) {
            if (std::isnan(bonds.energy[k])) {
                if (std::isnan(all.energy[k])) continue;
                ++skipped;
                EXPECT_GE(all.energy[k], -0.5);
            } else {
                EXPECT_EQ(bonds.energy[k], all.energy[k]);
            }
        }
        EXPECT_GT(skipped, 0u);
    }
}

TEST(BackboneFrame, LongWeakBondsAreFoundWithoutTheMatrix) {
    // C=O ... H-N on one line, the arrangement that bonds farthest: at O-N 5.0 A the energy is
    // -0.538 kcal/mol, at 5.3 A -0.451. The classes' bond search must find exactly the bonds the
    // full energy matrix holds, however close to the threshold.
    for (const double r : {4.0, 4.9, 5.0, 5.1, 5.2, 5.3, 6.0, 7.0}) {
        std::vector<ResidueSpec> residues;
        const auto residue = [&](std::int32_t resid, std::vector<NamedAtom> atoms) {
            residues.push_back({"ALA", resid, "A", std::move(atoms)});
        };
        residue(1, {{"N", {-1.4, 2.5, 0.0}}, {"CA", {-1.9, 1.2, 0.0}}, {"C", {-1.23, 0.0, 0.0}}, {"O", {0.0, 0.0, 0.0}}});
        // Two residues far away, bonded to neither.
        for (std::int32_t k = 2; k <= 3; ++k) {
            const double x = 60.0 * k;
            residue(k, {{"N", {x, 0.0, 0.0}}, {"H", {x, -1.0, 0.0}}, {"CA", {x + 1.5, 0.0, 0.0}},
                        {"C", {x + 2.2, 1.3, 0.0}}, {"O", {x + 1.6, 2.4, 0.0}}});
        }
        residue(4, {{"N", {r, 0.0, 0.0}}, {"H", {r - 1.0, 0.0, 0.0}}, {"CA", {r + 0.7, 1.2, 0.0}},
                    {"C", {r + 2.1, 1.0, 0.0}}, {"O", {r + 2.8, 2.0, 0.0}}});
        const Protein p = make_protein(residues);
        const auto model = build_backbone_model(p.system, sel({}));
        const auto all = compute_backbone_frame(model, chunk_of({p.frame}), 0, BackboneDetail::AllEnergies);
        const auto classes = compute_backbone_frame(model, chunk_of({p.frame}), 0, BackboneDetail::ClassesOnly);
        const double energy = all.energy[0 * 4 + 3];
        EXPECT_EQ(classes.accepted, all.accepted) << r;
        EXPECT_EQ(classes.accepted[3][0] == 0, energy < -0.5) << r << " " << energy;
        if (r == 5.0) {
            EXPECT_NEAR(energy, -0.5385, 5e-4);
        }
        if (r == 5.3) {
            EXPECT_GT(energy, -0.5);
        }
    }
}

// A model of n linked residues with a CA each, on a straight line; classes are assigned from DSSP
// bonds set directly.
struct Pattern {
    std::vector<BackboneResidue> residues;
    BackboneFrame frame;
    explicit Pattern(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            BackboneResidue r;
            r.ca = i;
            if (i > 0) r.prev = i - 1;
            if (i + 1 < n) r.next = i + 1;
            residues.push_back(r);
        }
        reset_backbone_frame(frame, n);
        for (std::size_t i = 0; i < n; ++i) frame.ca[i] = Vec3d{3.8 * static_cast<double>(i), 0, 0};
    }
    // The C=O of `acceptor` bonds the N-H of `donor`.
    void bond(std::size_t acceptor, std::size_t donor) {
        auto& slots = frame.accepted[donor];
        (slots[0] == BackboneFrame::kNoResidue ? slots[0] : slots[1]) = acceptor;
    }
    // An antiparallel bridge (i, j): both bonds between i and j.
    void anti(std::size_t i, std::size_t j) {
        bond(i, j);
        bond(j, i);
    }
    std::vector<std::uint8_t> codes() {
        assign_secondary_structure(residues, frame);
        return frame.codes;
    }
};

using Codes = std::vector<std::uint8_t>;

TEST(SecondaryStructure, HelicesAndTurnsFollowDssp) {
    // Bonds i -> i + 4 for i = 0 .. 5: turns at 0 .. 5, helix on 1 .. 8 (not on 0, nor on 9).
    Pattern alpha(10);
    for (std::size_t i = 0; i <= 5; ++i) alpha.bond(i, i + 4);
    EXPECT_EQ(alpha.codes(), (Codes{0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(alpha.frame.turn4, (Codes{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));

    // A lone n-turn at i covers i + 1 .. i + n - 1, not the closing residue i + n.
    for (std::size_t k = 3; k <= 5; ++k) {
        Pattern t(10);
        t.bond(2, 2 + k);
        Codes want(10, 0);
        for (std::size_t r = 3; r < 2 + k; ++r) want[r] = kSsTurn;
        EXPECT_EQ(t.codes(), want) << k;
    }

    // A 3-10 helix on 2 .. 4; a pi helix on 2 .. 6.
    Pattern g(8);
    g.bond(1, 4);
    g.bond(2, 5);
    EXPECT_EQ(g.codes(), (Codes{0, 0, 4, 4, 4, 0, 0, 0}));
    Pattern pi(10);
    pi.bond(1, 6);
    pi.bond(2, 7);
    EXPECT_EQ(pi.codes(), (Codes{0, 0, 5, 5, 5, 5, 5, 0, 0, 0}));
    // A break inside the span stops the turns, and so the helix.
    pi.frame.chain_break[5] = 1;
    EXPECT_EQ(pi.codes(), Codes(10, 0));

    // Priorities: alpha takes every residue; a pi helix takes alpha residues; a 3-10 helix is set
    // only where all three of its residues are free.
    Pattern mixed(16);
    for (std::size_t i = 0; i <= 3; ++i) mixed.bond(i, i + 4);  // alpha on 1 .. 6
    mixed.bond(3, 8);
    mixed.bond(4, 9);  // pi on 4 .. 8
    mixed.bond(9, 12);
    mixed.bond(10, 13);  // 3-10 on 10 .. 12
    EXPECT_EQ(mixed.codes(), (Codes{0, 1, 1, 1, 5, 5, 5, 5, 5, 0, 4, 4, 4, 0, 0, 0}));
    Pattern blocked(12);
    blocked.anti(3, 10);
    blocked.anti(4, 9);  // strand 3, 4 and 9, 10
    blocked.bond(1, 4);
    blocked.bond(2, 5);  // a 3-10 helix on 2 .. 4 would take strand residue 3
    // (the hairpin's bond 9 -> 4 is also a 5-turn: turn residues 5 .. 8)
    EXPECT_EQ(blocked.codes(), (Codes{0, 0, 6, 3, 3, 6, 6, 6, 6, 3, 3, 0}));
    // Alpha overrides strands.
    for (std::size_t i = 1; i <= 2; ++i) blocked.bond(i, i + 4);
    EXPECT_EQ(blocked.codes()[3], kSsAlpha);
    EXPECT_EQ(blocked.codes()[9], kSsStrand);
}

TEST(SecondaryStructure, BridgesLaddersAndBulges) {
    // Two antiparallel bridges (i, j), (i + 1, j - 1): a ladder, four strand residues.
    Pattern sheet(14);
    sheet.anti(2, 11);
    sheet.anti(3, 10);
    EXPECT_EQ(sheet.codes(), (Codes{0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0}));
    // One bridge alone is isolated; a bridge whose residue has no CA is dropped.
    Pattern single(14);
    single.anti(2, 11);
    EXPECT_EQ(single.codes(), (Codes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
    single.residues[11].ca.reset();
    EXPECT_EQ(single.codes(), Codes(14, 0));
    // No bridge at a chain end, next to a break, or between residues fewer than three apart.
    for (const auto& [i, j] : {std::pair{0, 8}, std::pair{3, 13}, std::pair{4, 6}}) {
        Pattern end(14);
        end.anti(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
        EXPECT_EQ(end.codes(), Codes(14, 0)) << i << " " << j;
    }
    Pattern broken(14);
    broken.anti(2, 11);
    broken.frame.chain_break[12] = 1;
    EXPECT_EQ(broken.codes(), Codes(14, 0));
    // A parallel ladder: bridges (3, 9) and (4, 10) from N-H(i + 1) -> O(j) and N-H(j) -> O(i - 1).
    Pattern para(14);
    para.bond(2, 9);
    para.bond(9, 4);
    para.bond(3, 10);
    para.bond(10, 5);
    EXPECT_EQ(para.codes(), (Codes{0, 0, 0, 3, 3, 0, 0, 0, 0, 3, 3, 0, 0, 0}));
    // Antiparallel ladders (2-3, 19-20) and (6-7, 16-17): a gap of two residues on one strand and
    // one on the other is a bulge, so one ladder, strand from end to end.
    Pattern bulge(23);
    bulge.anti(2, 20);
    bulge.anti(3, 19);
    bulge.anti(6, 17);
    bulge.anti(7, 16);
    Codes want(23, 0);
    for (std::size_t r : {2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20}) want[r] = kSsStrand;
    EXPECT_EQ(bulge.codes(), want);
    // Two lone bridges linked by a bulge make a strand too; a wider gap leaves two bridges.
    Pattern pair_bulge(23);
    pair_bulge.anti(2, 20);
    pair_bulge.anti(4, 19);
    EXPECT_EQ(pair_bulge.codes()[3], kSsStrand);
    // A second ladder whose other strand lies beyond the first ladder's (3-4 with 10-11, then 8-9
    // with 19-20) is no bulge: residues 5 .. 7 stay out of the strand.
    Pattern crossing(23);
    crossing.anti(3, 11);
    crossing.anti(4, 10);
    crossing.anti(8, 20);
    crossing.anti(9, 19);
    const auto cc = crossing.codes();
    EXPECT_EQ(cc[4], kSsStrand);
    EXPECT_EQ(cc[8], kSsStrand);
    EXPECT_NE(cc[6], kSsStrand);
    Pattern apart(23);
    apart.anti(2, 20);
    apart.anti(9, 13);
    EXPECT_EQ(apart.codes()[2], kSsBridge);
    EXPECT_EQ(apart.codes()[13], kSsBridge);

    // Bends: a straight chain has none, a sharp fold at residue 4 is one.
    Pattern bend(9);
    EXPECT_EQ(bend.codes(), Codes(9, 0));
    for (std::size_t i = 5; i < 9; ++i)
        bend.frame.ca[i] = Vec3d{3.8 * 4 - 3.0 * static_cast<double>(i - 4), 3.0 * static_cast<double>(i - 4), 0};
    const auto bc = bend.codes();
    EXPECT_EQ(bc[4], kSsBend);
    EXPECT_EQ(bc[1], kSsNone);

    Pattern none(0);
    EXPECT_TRUE(none.codes().empty());
}

TEST(SecondaryStructure, DsspBondsAreEachDonorsTwoLowest) {
    // Donor 6 with four acceptors below -0.5; donor 2 with one just below -0.5 and one whose CA
    // lies 9 A away; donor 8 with two below the floor of -9.9, equal there.
    Pattern p(12);
    for (std::size_t i = 0; i < 12; ++i) p.frame.ca[i] = Vec3d{static_cast<double>(i), 0, 0};
    p.frame.ca[10] = Vec3d{11.0, 0, 0};
    const auto set = [&](std::size_t a, std::size_t d, double e) {
        p.frame.energy[a * 12 + d] = e;
        p.frame.hbond[a * 12 + d] = e < -0.5;
    };
    set(0, 6, -1.0);
    set(2, 6, -2.0);
    set(3, 6, -1.0);
    set(9, 6, -0.7);
    set(5, 2, -0.5004);
    set(10, 2, -3.0);
    set(4, 8, -12.0);
    set(3, 8, -10.0);
    set(5, 8, -11.0);
    select_dssp_bonds(p.residues, p.frame);
    EXPECT_EQ(p.frame.accepted[6][0], 2u);
    EXPECT_EQ(p.frame.accepted[6][1], 0u);  // -1.0 at acceptors 0 and 3: the lower index
    EXPECT_EQ(p.frame.accepted[2][0], 5u);
    EXPECT_EQ(p.frame.accepted[2][1], BackboneFrame::kNoResidue);
    EXPECT_EQ(p.frame.accepted[8][0], 3u);
    EXPECT_EQ(p.frame.accepted[8][1], 4u);
    EXPECT_EQ(p.frame.accepted[11][0], BackboneFrame::kNoResidue);
}

}  // namespace
}  // namespace plans_protein_backbone_test
}  // namespace quor_engine::plans
