// Local helix geometry and residue orientation per frame.

#include <cmath>
#include <limits>

#include "host_backend.hpp"
#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/helix_orientation.hpp"

namespace quor_engine::plans {
namespace plans_protein_helix_orientation_test {
namespace {

using namespace plans::testing;

// std::get throws if the plan returned another kind of output, so a wrong type fails the test
// here.
executor::HelixOrientOutput orient_of(const executor::PlanOutput& out) {
    return std::get<executor::HelixOrientOutput>(out);
}

// CA atoms on the ideal helix (2.3 A, 100 degrees, 1.5 A per residue), each residue with a CB,
// rotated by `angle` about x and shifted by `shift`.
Frame ideal_frame(std::size_t n, double angle = 0.0, double shift = 0.0) {
    // Rows alternate CA and CB, residue i owning rows 2i and 2i + 1; ideal_system lists its atoms
    // in the same order and the two must stay in step.
    Frame f;
    const double c = std::cos(angle), s = std::sin(angle);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 100.0 * static_cast<double>(i) * M_PI / 180.0;
        // CA at radius 2.3 and CB at 3.3 share angle and height, so the CA to CB vector is purely
        // radial and exactly 1 A long.
        for (double r : {2.3, 3.3}) {
            const double x = r * std::cos(a), y = r * std::sin(a), z = 1.5 * static_cast<double>(i);
            // The shift runs along x, the rotation axis, and is therefore unaffected by `angle`.
            f.rows.push_back(row(x + shift, c * y - s * z, s * y + c * z));
        }
    }
    return f;
}

// Positions stay empty because the frames supply the coordinates. Residue numbers start at 5,
// which is why the first label is "LEU:5".
System ideal_system(std::size_t n) {
    std::vector<ResidueSpec> residues;
    for (std::size_t i = 0; i < n; ++i)
        residues.push_back({"LEU", static_cast<std::int32_t>(i + 5), "A", {{"CA", {}}, {"CB", {}}}});
    return make_protein(residues).system;
}

// Steps through one atom kind of the alternating layout: first = 0 gives the CA atoms 0, 2, 4 and
// so on, first = 1 the CB atoms 1, 3, 5.
std::vector<std::uint32_t> every_other(std::size_t n, std::uint32_t first) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(first + 2 * static_cast<std::uint32_t>(i));
    return out;
}

TEST(HelixOrientationPlan, IdealHelixLocalGeometry) {
    const std::size_t n = 8;
    const System s = ideal_system(n);
    HelixOrientationPlan plan =
        HelixOrientationPlan(sel(every_other(n, 0)), false).with_sidechain_selection(sel(every_other(n, 1)));
    const auto o = orient_of(run(plan, s, {ideal_frame(n), ideal_frame(n)}));
    ASSERT_EQ(o.frames, 2u);
    EXPECT_EQ(o.labels[0], "LEU:5");
    EXPECT_TRUE(o.use_sidechain);
    // Only inner residues have local geometry, so the loop leaves out the first and the last.
    for (std::size_t k = 1; k + 1 < n; ++k) {
        EXPECT_NEAR(o.radius[k], 2.3f, 1e-4) << k;
        EXPECT_NEAR(o.twist[k], 100.0f, 1e-3) << k;
        EXPECT_NEAR(o.rise[k], 1.5f, 1e-4) << k;
        // Component 2 is z. A value of +1 rather than -1 means that the axis points towards rising
        // residue numbers.
        EXPECT_NEAR(o.axis[3 * k + 2], 1.0f, 1e-5);
        // The axis point lies on the z axis, the residue vector points at the CB (and CA) radially.
        EXPECT_NEAR(std::hypot(o.center[3 * k], o.center[3 * k + 1]), 0.0f, 1e-4);
        const double a = 100.0 * static_cast<double>(k) * M_PI / 180.0;
        EXPECT_NEAR(o.residue_vector[3 * k], std::cos(a), 1e-4);
        EXPECT_NEAR(o.residue_vector[3 * k + 1], std::sin(a), 1e-4);
    }
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(o.bending[k], 0.0f, 1e-3);
    // The end residues hold 0, not NaN, so a reader of the output cannot tell them from data by a
    // NaN test.
    EXPECT_EQ(o.radius[0], 0.0f);
    EXPECT_EQ(o.center[0], 0.0f);
    EXPECT_EQ(o.residue_vector[3 * (n - 1)], 0.0f);
    // Both frames identical: all orientation angles 0.
    for (float v : o.tilt) EXPECT_NEAR(v, 0.0f, 1e-3);
    for (float v : o.theta3) EXPECT_NEAR(v, 0.0f, 1e-3);

    // Exactly four CA atoms: one window shared by residues 1 and 2.
    HelixOrientationPlan four(sel(every_other(4, 0)), false);
    const auto f = orient_of(run(four, ideal_system(4), {ideal_frame(4)}));
    EXPECT_EQ(f.radius[0], 0.0f);
    // Exact equality is intended: both values come from the same window, with no second
    // calculation that could round differently.
    EXPECT_EQ(f.radius[1], f.radius[2]);
    EXPECT_EQ(f.radius[3], 0.0f);
    // Offsets 0-2 and 9-11 are the axis vectors of residues 0 and 3, the two ends.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(f.axis[j], f.axis[9 + j]);
}

// The frames turn the helix about x by 0, 0.2, 0.4 and 0.6 rad. The fixed plan measures each
// against frame 0, so its tilt grows; the incremental one measures against the frame before, so
// the same 0.2 rad step must give the same tilt each time.
TEST(HelixOrientationPlan, RotationsIncrementsAndPeriodicImages) {
    const std::size_t n = 7;
    const System s = ideal_system(n);
    const double step = 0.2;
    std::vector<Frame> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(ideal_frame(n, step * k));
    HelixOrientationPlan fixed(sel(every_other(n, 0)), false);
    HelixOrientationPlan incremental(sel(every_other(n, 0)), true);
    const auto a = orient_of(run(fixed, s, frames));
    const auto b = orient_of(run(incremental, s, frames));
    // Values are stored frame by frame, n residues each, so f * n + k is residue k of frame f.
    // Frame 0 is left out because it is the starting reference and has no rotation to show.
    for (std::size_t f = 1; f < 4; ++f) {
        EXPECT_EQ(a.tilt[f * n], 0.0f);
        EXPECT_EQ(a.tilt[f * n + n - 1], 0.0f);
        EXPECT_GT(a.tilt[f * n + 3], 1.0f);
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(b.tilt[f * n + k], b.tilt[n + k], 1e-3);
    }
    EXPECT_GT(a.tilt[3 * n + 3], a.tilt[n + 3]);  // further from the first frame
    EXPECT_TRUE(b.incremental);

    // Split over an orthorhombic boundary: the same geometry, centres in the image of CA 0.
    Frame split = ideal_frame(n, 0.0, 8.0);
    for (auto& r : split.rows) r[2] -= 10.0f * std::floor(r[2] / 10.0f);
    // CA 6 lies at z = 9, more than half the box height of 10 away from CA 0. Taking the nearest
    // image of each atom to CA 0 would move it to -1 and break the helix, so equal radius and
    // twist require images to be followed from neighbour to neighbour, 1.5 A at a time.
    split.box = FrameBox::orthorhombic(40, 40, 10);
    HelixOrientationPlan whole_plan(sel(every_other(n, 0)), false);
    HelixOrientationPlan split_plan(sel(every_other(n, 0)), false);
    const auto whole = orient_of(run(whole_plan, s, {ideal_frame(n, 0.0, 8.0)}));
    const auto parts = orient_of(run(split_plan, s, {split}));
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(parts.radius[k], whole.radius[k], 1e-4);
        EXPECT_NEAR(parts.twist[k], whole.twist[k], 1e-3);
        EXPECT_NEAR(parts.center[3 * k], whole.center[3 * k], 1e-4);
    }
    EXPECT_TRUE(parts.used_box);

    // A device run reads full frames and gives the same output.
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    HelixOrientationPlan device_plan(sel(every_other(n, 0)), false);
    // The device run is compared with the fixed plan's result for the same frames, and exactly,
    // with no tolerance.
    const auto d = orient_of(run(device_plan, s, frames, 2, executor::Device::cuda(host.context)));
    EXPECT_FALSE(device_plan.io_selection());
    EXPECT_EQ(d.tilt, a.tilt);
    EXPECT_EQ(d.center, a.center);
}

TEST(HelixOrientationPlan, SelectionErrors) {
    std::vector<ResidueSpec> residues;
    // Each residue has two atoms, so CA atoms are even and CB atoms odd. The jump from 7 to 9 is
    // the numbering gap needed for the consecutive-residue error.
    for (std::int32_t r : {5, 6, 7, 9}) residues.push_back({"ALA", r, "A", {{"CA", {}}, {"CB", {}}}});
    // The lower-case "ca" in chain B is atom 8. It must pass as a Calpha, otherwise the last case
    // would report a wrong atom name instead of the chain break.
    residues.push_back({"ALA", 10, "B", {{"ca", {}}, {"CB", {}}}});
    const System s = make_protein(residues).system;
    const auto fails = [&](HelixOrientationPlan plan, std::string_view message) {
        expect_mismatch([&] { plan.init(s, executor::Device()); }, message);
    };
    // The selection spans the residue gap and is invalid as well, so the Parse error shows that
    // the scale is checked first.
    HelixOrientationPlan scale(sel({0, 2, 4, 6}), false, 0.0);
    quor_test::expect_error<TrajError>([&] { scale.init(s, executor::Device()); }, TrajError::Kind::Parse,
                                       "helixorient length_scale must be finite and > 0");
    fails(HelixOrientationPlan(sel({0, 2, 4}), false), "helixorient requires at least 4 Calpha atoms");
    fails(HelixOrientationPlan(sel({0, 2, 4, 6}), false).with_sidechain_selection(sel({1})),
          "helixorient sidechain selection must match Calpha selection length");
    fails(HelixOrientationPlan(sel({0, 2, 4, 60}), false), "helixorient Calpha atom index out of bounds");
    fails(HelixOrientationPlan(sel({0, 2, 2, 4}), false),
          "helixorient Calpha selection must not contain duplicate atoms");
    // Atom 5 is the CB of residue 7.
    fails(HelixOrientationPlan(sel({0, 2, 4, 5}), false), "helixorient selection must contain only Calpha atoms");
    fails(HelixOrientationPlan(sel({0, 2, 4, 6}), false),
          "helixorient requires Calpha atoms from consecutive residues");
    fails(HelixOrientationPlan(sel({0, 2, 4, 8}), false),
          "helixorient requires Calpha atoms from a single continuous chain");
    const auto cas = sel({0, 2, 4, 6});
    std::vector<ResidueSpec> ok;
    // Residues 5 to 8 have no gap, so the Calpha checks pass and the side-chain checks are
    // reached.
    for (std::int32_t r : {5, 6, 7, 8}) ok.push_back({"ALA", r, "A", {{"CA", {}}, {"CB", {}}}});
    const System t = make_protein(ok).system;
    const auto fails_t = [&](HelixOrientationPlan plan, std::string_view message) {
        expect_mismatch([&] { plan.init(t, executor::Device()); }, message);
    };
    fails_t(HelixOrientationPlan(cas, false).with_sidechain_selection(sel({1, 3, 5, 70})),
            "helixorient sidechain atom index out of bounds");
    fails_t(HelixOrientationPlan(cas, false).with_sidechain_selection(sel({1, 3, 3, 7})),
            "helixorient sidechain selection must not contain duplicate atoms");
    // Side-chain atoms are paired with Calpha atoms by position. Swapping the last two pairs CA 4
    // of residue 7 with CB 7 of residue 8.
    fails_t(HelixOrientationPlan(cas, false).with_sidechain_selection(sel({1, 3, 7, 5})),
            "helixorient sidechain atoms must match Calpha residue identities");
    // The residues match here, so only the test for distinct atoms can reject the selection.
    fails_t(HelixOrientationPlan(cas, false).with_sidechain_selection(sel({0, 2, 4, 6})),
            "helixorient sidechain atoms must be distinct from Calpha atoms");

    HelixOrientationPlan plan(cas, false);
    plan.init(t, executor::Device());
    // The right atoms in the wrong order are refused, because coordinates are read by position.
    // The chunk can stay empty since the selection is compared before any frame is used.
    const std::vector<std::uint32_t> wrong{0, 2, 6, 4};
    quor_core::FrameChunk chunk;
    expect_mismatch([&] { plan.process_chunk_selected(chunk, wrong, t, executor::Device()); },
                    "helixorient selected chunk does not match expected IO selection");
}

}  // namespace
}  // namespace plans_protein_helix_orientation_test
}  // namespace quor_engine::plans
