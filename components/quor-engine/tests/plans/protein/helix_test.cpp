// Helix geometry of one helical fragment per frame.

#include <cmath>
#include <limits>

#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/helix.hpp"

namespace quor_engine::plans {
namespace plans_protein_helix_test {
namespace {

using namespace plans::testing;

executor::HelixOutput helix_of(const executor::PlanOutput& out) { return std::get<executor::HelixOutput>(out); }

// CA atoms exactly on the ideal helix (2.3 A, 100 degrees, 1.5 A per residue), rotated and moved.
Protein ideal_ca(std::size_t n) {
    std::vector<ResidueSpec> residues;
    // The helix is turned by 0.7 rad about y and then moved by (30, -7, 4), so results cannot
    // depend on its lying along z or at the origin.
    const double c = std::cos(0.7), s = std::sin(0.7);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 100.0 * static_cast<double>(i) * M_PI / 180.0;
        const double x = 2.3 * std::cos(a), y = 2.3 * std::sin(a), z = 1.5 * static_cast<double>(i);
        const quor_core::Vec3d ca{c * x - s * z + 30, y - 7, s * x + c * z + 4};
        residues.push_back({"ALA", static_cast<std::int32_t>(i + 1), "A", {{"CA", ca}}});
    }
    return make_protein(residues);
}

// Both ends are residue numbers, not indices, and both are included. They have to be set together,
// as a range with one end is rejected in init.
HelixOptions range(std::int32_t first, std::int32_t last, bool check_each_frame = false) {
    HelixOptions o;
    o.residue_start = first;
    o.residue_end = last;
    o.check_each_frame = check_each_frame;
    return o;
}

TEST(HelixPlan, IdealHelixOnAFixedRange) {
    const Protein p = ideal_ca(9);
    // The empty selection stands for the whole system: all nine residues are counted below.
    HelixPlan plan(sel({}), range(1, 9, true));
    const auto h = helix_of(run(plan, p.system, {p.frame, p.frame}));
    ASSERT_EQ(h.frames, 2u);
    EXPECT_EQ(h.residues, 9u);
    EXPECT_NEAR(h.radius[0], 2.3f, 1e-4);
    EXPECT_NEAR(h.twist[0], 100.0f, 1e-3);
    EXPECT_NEAR(h.rise[0], 1.5f, 1e-4);
    EXPECT_NEAR(h.rmsd[0], 0.0f, 1e-4);
    // The length runs from the first CA to the last. Eight steps turn 800 degrees, equal to 80,
    // for a chord of 2.96 A, and rise 12 A, which together give 12.36 A.
    EXPECT_NEAR(h.length[0], std::hypot(2.3 * std::sqrt(2 - 2 * std::cos(800 * M_PI / 180)), 12.0), 1e-3);
    EXPECT_FALSE(std::isnan(h.ca_phi[0]));
    EXPECT_TRUE(std::isnan(h.phi[0]) && std::isnan(h.hb4[0]));  // no N, C or O atoms
    // Unlike the angles, ellipticity is 0 and not NaN when the backbone atoms it needs are absent.
    EXPECT_EQ(h.ellipticity[0], 0.0f);
    EXPECT_EQ(h.fragment_start, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(h.fragment_end, (std::vector<std::int32_t>{9, 9}));
    EXPECT_EQ(h.helicity_fraction, std::vector<float>(9, 1.0f));
    for (float v : h.jca_ha) EXPECT_TRUE(std::isnan(v));
    // Per-residue values are kept for each frame: 2 frames times 9 residues.
    EXPECT_EQ(h.residue_rmsd.size(), 18u);
    EXPECT_NEAR(h.residue_rmsd[4], 0.0f, 1e-4);

    // Lengths scale; angles do not.
    HelixOptions nm = range(1, 9);
    nm.length_scale = 0.1;
    // Dereferencing the temporary pointer gives run an lvalue plan that lives until the end of the
    // statement.
    const auto s = helix_of(run(*std::make_unique<HelixPlan>(sel({}), nm), p.system, {p.frame}));
    EXPECT_NEAR(s.radius[0], 0.23f, 1e-5);
    EXPECT_NEAR(s.rise[0], 0.15f, 1e-5);
    EXPECT_NEAR(s.twist[0], 100.0f, 1e-3);
    EXPECT_EQ(s.length_scale, 0.1f);

    // Three CA atoms: no pseudo-dihedral, the rest defined. One residue: nothing but the mask.
    const auto three = helix_of(run(*std::make_unique<HelixPlan>(sel({}), range(3, 5)), p.system, {p.frame}));
    // A pseudo-dihedral takes four CA atoms, while the fit that gives the rise still works with
    // three.
    EXPECT_TRUE(std::isnan(three.ca_phi[0]));
    EXPECT_NEAR(three.rise[0], 1.5f, 1e-3);
    const auto one = helix_of(run(*std::make_unique<HelixPlan>(sel({}), range(4, 4)), p.system, {p.frame}));
    EXPECT_EQ(one.fragment_start[0], 4);
    EXPECT_EQ(one.fragment_end[0], 4);
    EXPECT_TRUE(std::isnan(one.radius[0]) && std::isnan(one.dipole[0]) && std::isnan(one.rmsd[0]));
    // The mask is indexed from 0 over all residues, so residue number 4 sets entry 3.
    EXPECT_EQ(one.fragment_mask, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(HelixPlan, FragmentSearchAndCache) {
    // Extended, helix of 8, extended, helix of 8, extended: the earlier helix wins.
    std::vector<std::pair<double, double>> angles;
    const std::pair<double, double> strand{-120.0, 130.0};
    for (int k = 0; k < 3; ++k) angles.push_back(strand);
    // The first helix covers residues 4 to 11 and the second 15 to 22. The bounds checked on the
    // fragment therefore also show which of the two was chosen.
    for (int k = 0; k < 8; ++k) angles.push_back({-57.0, -47.0});
    for (int k = 0; k < 3; ++k) angles.push_back(strand);
    for (int k = 0; k < 8; ++k) angles.push_back({-57.0, -47.0});
    for (int k = 0; k < 3; ++k) angles.push_back(strand);
    const Protein helical = make_protein(backbone(angles));
    // Using the same number of residues keeps the atom count equal, so frames of both structures
    // can be run against one system.
    const Protein straight = make_protein(backbone(std::vector<std::pair<double, double>>(angles.size(), strand)));

    HelixPlan search(sel({}), HelixOptions{});
    const auto h = helix_of(run(search, helical.system, {straight.frame, helical.frame, straight.frame}));
    // No helix in frame 0; the fragment found in frame 1 stays for frame 2.
    EXPECT_EQ(h.fragment_start[0], -1);
    EXPECT_TRUE(std::isnan(h.radius[0]));
    EXPECT_EQ(h.fragment_start[1], h.fragment_start[2]);
    EXPECT_GE(h.fragment_start[1], 4);
    EXPECT_LE(h.fragment_end[1], 11);
    EXPECT_NEAR(h.phi[1], -57.0f, 0.01);
    EXPECT_NEAR(h.psi[1], -47.0f, 0.01);
    EXPECT_FALSE(std::isnan(h.hb3[1]) || std::isnan(h.hb4[1]) || std::isnan(h.hb5[1]));
    EXPECT_GT(h.ellipticity[1], 0.0f);
    EXPECT_NEAR(h.radius[1], 2.3f, 0.1);
    EXPECT_NEAR(h.rise[1], 1.5f, 0.1);
    EXPECT_GT(h.dipole[1], 0.0f);
    // Entry 6 is inside the fragment in frames 1 and 2 but not in frame 0, hence 2/3. The kept
    // fragment counts even though frame 2 is extended.
    EXPECT_NEAR(h.helicity_fraction[6], 2.0f / 3.0f, 1e-6);
    EXPECT_TRUE(std::isnan(h.jca_ha[0]));  // the chain start never has phi
    EXPECT_FALSE(std::isnan(h.jca_ha[5]));

    HelixOptions each;
    // Searching anew in each frame drops the earlier fragment: the extended second frame gives -1
    // where the cached search kept the helix.
    each.check_each_frame = true;
    HelixPlan again(sel({}), each);
    const auto a = helix_of(run(again, helical.system, {helical.frame, straight.frame}));
    EXPECT_GE(a.fragment_start[0], 4);
    EXPECT_EQ(a.fragment_start[1], -1);

    HelixPlan none(sel({}), HelixOptions{});
    const auto e = helix_of(run(none, make_system(0), {}));
    // None of the three counts can be negative, so a zero sum means that each is zero.
    EXPECT_EQ(e.frames + e.residues + e.time.size(), 0u);
}

TEST(HelixPlan, OptionErrors) {
    auto residues = backbone(helix_angles(4), 10);
    auto chain_b = backbone(helix_angles(3), 14);
    // Chain A holds residues 10 to 13 and chain B 14 to 16, so the numbering runs on across the
    // chain break.
    for (auto& r : chain_b) r.chain.assign(1, 'B');
    residues.insert(residues.end(), chain_b.begin(), chain_b.end());
    const Protein p = make_protein(residues);
    const auto fails = [&](HelixOptions o, TrajError::Kind kind, std::string_view message) {
        HelixPlan plan(sel({}), std::move(o));
        quor_test::expect_error<TrajError>([&] { plan.init(p.system, executor::Device()); }, kind, message);
    };
    HelixOptions scale;
    scale.length_scale = std::numeric_limits<double>::infinity();
    fails(scale, TrajError::Kind::Parse, "helix length_scale must be finite and > 0");
    fails(range(12, 11), TrajError::Kind::Parse, "helix residue_end must be >= residue_start");
    HelixOptions half;
    // Only the start is set, leaving the range half open.
    half.residue_start = 10;
    fails(half, TrajError::Kind::Parse, "helix residue_start and residue_end must be set together");
    fails(range(1, 12), TrajError::Kind::Mismatch, "helix residue_start 1 not found");
    // Residue 10 exists, so the missing end is what gets reported.
    fails(range(10, 40), TrajError::Kind::Mismatch, "helix residue_end 40 not found");
    // Residue 13 of chain A and 14 of chain B are numbered consecutively but lie in two segments.
    fails(range(12, 15), TrajError::Kind::Mismatch, "helix residue range must be a contiguous single-chain fragment");
}

}  // namespace
}  // namespace plans_protein_helix_test
}  // namespace quor_engine::plans
