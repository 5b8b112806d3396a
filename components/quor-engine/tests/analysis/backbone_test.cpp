// The backbone model and the per-frame secondary-structure engine.

#include <cmath>
#include <limits>
#include <random>

#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans::analysis {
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
    // The placed hydrogen lies 1 A from N on the bisector.
    const Vec3d nh = quor_core::sub(*f.h[4], *f.n[4]);
    EXPECT_NEAR(std::sqrt(quor_core::dot(nh, nh)), 1.0, 1e-12);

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
        EXPECT_EQ(reused.hbond, bonds.hbond);
        EXPECT_EQ(reused.codes, bonds.codes);
        EXPECT_EQ(reused.turn4, bonds.turn4);
        const auto& expected = detail == BackboneDetail::AllEnergies ? all : bonds;
        for (std::size_t k = 0; k < expected.energy.size(); ++k)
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

// A model of n linked residues with a CA each; classes are assigned from hydrogen-bond flags set
// directly.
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
    void bond(std::size_t acceptor, std::size_t donor) { frame.hbond[acceptor * residues.size() + donor] = 1; }
    std::vector<std::uint8_t> codes() {
        assign_secondary_structure(residues, frame);
        return frame.codes;
    }
};

TEST(SecondaryStructure, HelicesBridgesLaddersAndPriority) {
    Pattern alpha(10);
    for (std::size_t i = 0; i <= 5; ++i) alpha.bond(i, i + 4);
    EXPECT_EQ(alpha.codes(), (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 1, 1, 1, 1, 6}));
    EXPECT_EQ(alpha.frame.turn4, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));

    // Alpha residues keep their class whatever else they take part in.
    alpha.bond(1, 8);
    alpha.bond(8, 1);
    alpha.bond(2, 5);
    alpha.bond(3, 6);
    EXPECT_EQ(alpha.codes()[1], kSsAlpha);
    EXPECT_EQ(alpha.codes()[8], kSsAlpha);

    // A 3-10 helix fills only what nothing else has set.
    Pattern g(8);
    g.bond(1, 4);
    g.bond(2, 5);
    EXPECT_EQ(g.codes(), (std::vector<std::uint8_t>{0, 0, 4, 4, 4, 6, 0, 0}));
    // A pi helix.
    Pattern pi(10);
    pi.bond(1, 6);
    pi.bond(2, 7);
    EXPECT_EQ(pi.codes(), (std::vector<std::uint8_t>{0, 0, 5, 5, 5, 5, 5, 6, 0, 0}));
    // A break inside the span stops the helix: turns need residues linked along the chain.
    pi.residues[5].prev.reset();
    pi.residues[4].next.reset();
    for (std::size_t i = 5; i < 10; ++i) pi.residues[i].segment = 1;
    EXPECT_EQ(pi.codes(), (std::vector<std::uint8_t>(10, 0)));

    // Two antiparallel bridges (i, j), (i + 1, j - 1): a ladder, four strand residues.
    Pattern sheet(14);
    sheet.bond(2, 11);
    sheet.bond(11, 2);
    sheet.bond(3, 10);
    sheet.bond(10, 3);
    EXPECT_EQ(sheet.codes(), (std::vector<std::uint8_t>{0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0}));
    // One bridge alone is isolated; a bridge whose residue has no CA is dropped.
    Pattern single(14);
    single.bond(2, 11);
    single.bond(11, 2);
    EXPECT_EQ(single.codes(), (std::vector<std::uint8_t>{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
    single.residues[11].ca.reset();
    EXPECT_EQ(single.codes(), (std::vector<std::uint8_t>(14, 0)));
    // A parallel ladder: bridges (3, 9) and (4, 10) from hb(i-1, j) and hb(j, i+1).
    Pattern para(14);
    para.bond(2, 9);
    para.bond(9, 4);
    para.bond(3, 10);
    para.bond(10, 5);
    const auto pc = para.codes();
    EXPECT_EQ(pc[3], kSsStrand);
    EXPECT_EQ(pc[4], kSsStrand);
    EXPECT_EQ(pc[9], kSsStrand);
    EXPECT_EQ(pc[10], kSsStrand);

    // Bends: a straight chain has none, a sharp fold at residue 4 is one.
    Pattern bend(9);
    EXPECT_EQ(bend.codes(), (std::vector<std::uint8_t>(9, 0)));
    for (std::size_t i = 5; i < 9; ++i)
        bend.frame.ca[i] = Vec3d{3.8 * 4 - 3.0 * static_cast<double>(i - 4), 3.0 * static_cast<double>(i - 4), 0};
    const auto bc = bend.codes();
    EXPECT_EQ(bc[4], kSsBend);
    EXPECT_EQ(bc[1], kSsNone);

    Pattern none(0);
    EXPECT_TRUE(none.codes().empty());
}

}  // namespace
}  // namespace quor_engine::plans::analysis
