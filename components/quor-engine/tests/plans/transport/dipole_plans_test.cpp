// Dipole, dielectric and equipartition plans on hand-built ions and waters, and their device
// paths against the CPU through the host backend.

#include <cmath>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/transport/dielectric.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/equipartition.hpp"
#include "quor_engine/plans/charges.hpp"

namespace quor_engine::plans {
namespace plans_transport_dipole_plans_test {
namespace {

using namespace plans::testing;
using executor::DielectricOutput;
using executor::TimeSeries;
using quor_core::FrameBox;

// Charges of ion_system(): a cation, an anion, then waters (O -0.8, H +0.4 each).
std::vector<double> ion_charges() {
    std::vector<double> q{1.0, -1.0};
    for (int w = 0; w < 8; ++w) q.insert(q.end(), {-0.8, 0.4, 0.4});
    return q;
}

Selection all_atoms(const System& s) {
    std::vector<std::uint32_t> v(s.n_atoms());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint32_t>(i);
    return sel(std::move(v));
}

TimeSeries series_of(const executor::PlanOutput& out) { return std::get<TimeSeries>(out); }

Frame untimed(Frame f) {
    f.time.reset();
    return f;
}

TEST(Dipoles, GroupDipolesPerFrame) {
    const System s = ion_system();
    DipoleMomentPlan plan({all_atoms(s), ion_charges(), GroupBy::Resid, 2.0, std::nullopt});
    const auto out = series_of(run(plan, s, {ion_frame(0), ion_frame(1.5), untimed(ion_frame(2))}, 2));
    ASSERT_EQ(out.rows, 3u);
    ASSERT_EQ(out.cols, 30u);
    for (std::size_t f = 0; f < 3; ++f) {
        const float shift = f == 0 ? 0.0f : f == 1 ? 1.5f : 2.0f;
        // The cation: q r (origin-dependent), scaled by 2; a water: the same whatever its position,
        // 2 * 0.4 * (0.8 + -0.8, 0.6 + 0.6, 0) = (0, 0.96, 0).
        EXPECT_FLOAT_EQ(out.data[30 * f], 2.0f * (1.0f + shift));
        EXPECT_NEAR(out.data[30 * f + 6], 0.0f, 1e-5);
        EXPECT_NEAR(out.data[30 * f + 7], 0.96f, 1e-5);
    }
    EXPECT_EQ(out.time, (std::vector<float>{0, 0, 2}));  // the untimed third frame gets its ordinal

    const auto empty = series_of(run(plan, s, {}));
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 30u);

    DipoleMomentPlan short_charges({all_atoms(s), std::vector<double>(s.n_atoms() - 1, 0.0), GroupBy::Resid, 1.0,
                                    std::nullopt});
    expect_mismatch([&] { run(short_charges, s, {ion_frame(0)}); },
                    charges_refusal("charges length does not match atom count", s.n_atoms() - 1, s.n_atoms()));
    DipoleMomentPlan fresh;
    expect_mismatch([&] { (void)fresh.finalize(); }, "groups not initialized");
    quor_core::FrameChunk chunk;
    expect_mismatch([&] { fresh.process_chunk(chunk, s, executor::Device()); }, "groups not initialized");
}

TEST(Dipoles, AlignmentPerType) {
    const System s = ion_system();
    // Every water points along +y; the ions are single atoms at fixed positions.
    DipoleAlignmentPlan plain({all_atoms(s), ion_charges(), GroupBy::Resid, 1.0, std::nullopt});
    const std::vector<Frame> frames{untimed(ion_frame(0)), untimed(ion_frame(1)), untimed(ion_frame(2))};
    const auto a = series_of(run(plain, s, frames, 2));
    ASSERT_EQ(a.rows, 3u);
    ASSERT_EQ(a.cols, 12u);
    EXPECT_EQ(a.time, (std::vector<float>{0, 1, 2}));
    // Without types the type-0 blocks are the all-groups blocks.
    for (std::size_t r = 0; r < a.rows; ++r)
        for (const std::size_t k : {0, 1, 2, 6, 7, 8}) EXPECT_EQ(a.data[12 * r + k], a.data[12 * r + k + 3]) << r << k;

    // Types: ions 0 and 2, waters 2 -> type 1 has no group.
    std::vector<std::size_t> types{0, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    DipoleAlignmentPlan typed =
        DipoleAlignmentPlan({all_atoms(s), ion_charges(), GroupBy::Resid, 1.0, std::nullopt}).with_group_types(types);
    const auto t = series_of(run(typed, s, {ion_frame(0)}));
    ASSERT_EQ(t.cols, 24u);
    // Means: type 0 is the cation at (1, 1, 1)/sqrt(3); type 1 NaN; type 2 is 8 waters (0, 1, 0)
    // and the anion at (2, 25, 2)/|.| taken negatively.
    const double inv3 = 1.0 / std::sqrt(3.0);
    EXPECT_NEAR(t.data[0], inv3, 1e-6);
    for (std::size_t k = 3; k < 6; ++k) EXPECT_TRUE(std::isnan(t.data[k]));
    const double an = std::sqrt(4.0 + 625.0 + 4.0);
    EXPECT_NEAR(t.data[7], (8.0 - 25.0 / an) / 9.0, 1e-6);
    // All groups: (cation + anion + 8 waters) / 10; squared components sum to 1 per group.
    EXPECT_NEAR(t.data[10], (inv3 - 25.0 / an + 8.0) / 10.0, 1e-6);
    EXPECT_NEAR(t.data[21] + t.data[22] + t.data[23], 1.0, 1e-6);

    // A group whose dipole is zero counts with a zero direction.
    std::vector<double> q = ion_charges();
    q[0] = 0.0;
    DipoleAlignmentPlan zero({all_atoms(s), q, GroupBy::Resid, 1.0, std::nullopt});
    const auto z = series_of(run(zero, s, {ion_frame(0)}));
    EXPECT_NEAR(z.data[0], (-2.0 / an) / 10.0, 1e-6);

    const auto none = series_of(run(plain, s, {}));
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(none.cols, 12u);  // no frames; the columns of the form stay
}

// `f` with atom `atom` moved by the cell vector `by`, as a writer that keeps atoms in the cell moves it.
Frame moved(Frame f, std::size_t atom, const Vec3d& by) {
    for (int k = 0; k < 3; ++k) f.rows[atom][k] += static_cast<float>(by[k]);
    return f;
}

// The series of one plan type over two frame lists, each run by a plan of its own.
template <class Plan>
std::pair<TimeSeries, TimeSeries> on_both(const System& s, const DipoleConfig& c, const std::vector<Frame>& a,
                                          const std::vector<Frame>& b, std::size_t chunk) {
    Plan first(c), second(c);
    return {series_of(run(first, s, a, chunk)), series_of(run(second, s, b, chunk))};
}

TEST(Dipoles, GroupsTheCellCutsAreMadeWholeInEveryFrame) {
    const System s = ion_system();
    const FrameBox tric = FrameBox::triclinic({{{30, 0, 0}, {10, 30, 0}, {-5, 8, 30}}});
    // Whole frames, then the same frames with waters cut: the first water's hydrogen thrown across
    // x in frame 0, the last water's oxygen across y in frame 2 only (a water that crosses a face
    // later in the run), and in a triclinic cell a hydrogen thrown along the slanted b and c.
    const std::vector<Frame> whole{ion_frame(0), ion_frame(1), ion_frame(2), ion_frame(0.5, tric)};
    const std::vector<Frame> cut{moved(whole[0], 3, {-30, 0, 0}), whole[1], moved(whole[2], 23, {0, 30, 0}),
                                 moved(moved(whole[3], 3, {-10, -30, 0}), 24, {5, -8, -30})};
    const DipoleConfig config{all_atoms(s), ion_charges(), GroupBy::Resid, 1.0, std::nullopt};
    DipoleConfig scaled = config;
    scaled.length_scale = 2.0;
    for (const std::size_t chunk : {1, 3}) {
        const auto [w, c] = on_both<DipoleMomentPlan>(s, scaled, whole, cut, chunk);
        ASSERT_EQ(w.data.size(), c.data.size());
        for (std::size_t i = 0; i < w.data.size(); ++i) EXPECT_NEAR(w.data[i], c.data[i], 1e-5) << i;
        // The waters keep 2 * (0, 0.48, 0) (the unit frames' scaled dipole) where they were cut.
        EXPECT_NEAR(c.data[6 + 1], 0.96f, 1e-5);
        EXPECT_NEAR(c.data[2 * 30 + 27 + 1], 0.96f, 1e-5);
        const auto [wa, ca] = on_both<DipoleAlignmentPlan>(s, config, whole, cut, chunk);
        ASSERT_EQ(wa.data.size(), ca.data.size());
        for (std::size_t i = 0; i < wa.data.size(); ++i) EXPECT_NEAR(wa.data[i], ca.data[i], 1e-6) << i;
    }
    // A single ion is no molecule to make whole: its dipole is q r where the frame has it.
    const Frame ion_moved = moved(whole[0], 0, {30, 0, 0});
    DipoleMomentPlan plan(config);
    EXPECT_FLOAT_EQ(series_of(run(plan, s, {ion_moved})).data[0], 31.0f);
    // Without a cell the positions are taken as read.
    Frame open = cut[0];
    open.box = FrameBox::none();
    EXPECT_NEAR(series_of(run(plan, s, {open})).data[6], 0.4f * -30.0f, 1e-5);
}

// ---- Dielectric -------------------------------------------------------------------------------------

DielectricConfig dielectric_config(const System& s, bool make_whole = true) {
    DielectricConfig c;
    c.selection = all_atoms(s);
    c.charges = ion_charges();
    c.temperature = 300.0;
    c.make_whole = make_whole;
    return c;
}

DielectricOutput dielectric_of(const executor::PlanOutput& out) { return std::get<DielectricOutput>(out); }

// Waters rotated about z by an angle that changes per frame, each in place.
Frame rotated_waters(double angle, double shift = 0.0) {
    Frame f = ion_frame(shift);
    for (int w = 0; w < 8; ++w) {
        const Row4 o = f.rows[2 + 3 * w];
        for (int h = 1; h <= 2; ++h) {
            Row4& r = f.rows[2 + 3 * w + h];
            const double dx = r[0] - o[0], dy = r[1] - o[1];
            r[0] = static_cast<float>(o[0] + dx * std::cos(angle) - dy * std::sin(angle));
            r[1] = static_cast<float>(o[1] + dx * std::sin(angle) + dy * std::cos(angle));
        }
    }
    return f;
}

TEST(Dielectric, FluctuationFormulaOnRotatingWaters) {
    const System s = ion_system();
    DielectricPlan plan(dielectric_config(s));
    const std::vector<Frame> frames{rotated_waters(0.0), rotated_waters(0.7, 0.5), rotated_waters(2.0, 1.0),
                                    rotated_waters(-1.2, 0.2)};
    const DielectricOutput out = dielectric_of(run(plan, s, frames, 3));
    ASSERT_EQ(out.rot_sq.size(), 4u);

    // Direct evaluation: rotational total = sum of water dipoles (ions have none about their own
    // centre), translational total = sum of q R over the ions (waters are neutral).
    std::vector<Vec3d> mrot, mtot;
    double mag = 0.0;
    for (const Frame& f : frames) {
        Vec3d rot{}, trans{};
        for (int w = 0; w < 8; ++w) {
            const Row4& o = f.rows[2 + 3 * w];
            Vec3d com{}, d{};
            for (int h = 0; h < 3; ++h) {
                const Row4& r = f.rows[2 + 3 * w + h];
                const double q = h == 0 ? -0.8 : 0.4;
                for (int k = 0; k < 3; ++k) {
                    com[k] += r[k] / 3.0;
                    d[k] += q * r[k];
                }
            }
            (void)o;
            for (int k = 0; k < 3; ++k) rot[k] += d[k];
            mag += std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        }
        for (int k = 0; k < 3; ++k) trans[k] = f.rows[0][k] - f.rows[1][k];
        mrot.push_back(rot);
        mtot.push_back({rot[0] + trans[0], rot[1] + trans[1], rot[2] + trans[2]});
        const std::size_t i = mrot.size() - 1;
        EXPECT_NEAR(out.rot_sq[i], rot[0] * rot[0] + rot[1] * rot[1] + rot[2] * rot[2], 1e-4);
        EXPECT_NEAR(out.trans_sq[i], trans[0] * trans[0] + trans[1] * trans[1] + trans[2] * trans[2], 1e-3);
        EXPECT_NEAR(out.rot_trans[i], rot[0] * trans[0] + rot[1] * trans[1] + rot[2] * trans[2], 1e-3);
    }
    const auto epsilon = [](const std::vector<Vec3d>& m) {
        double var = 0.0;
        for (int k = 0; k < 3; ++k) {
            double sum = 0, sq = 0;
            for (const Vec3d& v : m) {
                sum += v[k];
                sq += v[k] * v[k];
            }
            var += sq / m.size() - (sum / m.size()) * (sum / m.size());
        }
        // (e Å)^2 / (3 eps0 kB T V) with V = 27000 Å^3 and T = 300 K.
        const double e = 1.602176634e-19, eps0 = 8.8541878128e-12, kb = 1.380649e-23;
        return 1.0 + var * e * e * 1e-20 / (3.0 * eps0 * kb * 300.0 * 27000e-30);
    };
    EXPECT_NEAR(out.dielectric_rot, epsilon(mrot), 1e-4 * epsilon(mrot));
    EXPECT_NEAR(out.dielectric_total, epsilon(mtot), 1e-4 * epsilon(mtot));
    // The reference type holds all ten groups; the ions have no rotational dipole.
    EXPECT_NEAR(out.mu_avg, mag / (10.0 * 4.0) * 4.803206083390294, 1e-4);
    EXPECT_EQ(out.time, (std::vector<float>{0, 0, 0, 0}));
}

TEST(Dielectric, EdgeCasesAndErrors) {
    const System s = ion_system();
    DielectricPlan plan(dielectric_config(s));
    DielectricOutput none = dielectric_of(run(plan, s, {}));
    EXPECT_TRUE(none.time.empty());
    EXPECT_EQ(none.dielectric_rot, 0.0f);
    EXPECT_EQ(none.dielectric_total, 0.0f);
    EXPECT_EQ(none.mu_avg, 0.0f);
    const DielectricOutput one = dielectric_of(run(plan, s, {untimed(rotated_waters(0.3))}));
    EXPECT_EQ(one.dielectric_rot, 1.0f);
    EXPECT_EQ(one.dielectric_total, 1.0f);
    EXPECT_EQ(one.time, (std::vector<float>{0}));

    // A water split across the boundary gives the whole molecule's dipole when made whole.
    Frame whole = ion_frame(0.0);
    Frame split = whole;
    split.rows[2 + 1][0] -= 30.0f;  // the first water's first hydrogen is at x = 0.8 -> -29.2
    DielectricPlan wholes(dielectric_config(s, true));
    DielectricPlan raw(dielectric_config(s, false));
    const DielectricOutput a = dielectric_of(run(wholes, s, {whole}));
    const DielectricOutput b = dielectric_of(run(wholes, s, {split}));
    const DielectricOutput wrapped = dielectric_of(run(raw, s, {split}));
    EXPECT_NEAR(a.rot_sq[0], b.rot_sq[0], 1e-4);
    EXPECT_NEAR(a.mu_avg, b.mu_avg, 1e-5);
    EXPECT_GT(std::fabs(wrapped.mu_avg - a.mu_avg), 0.1f);
    // A charged group split by the boundary keeps its rotational and translational parts.
    DielectricConfig charged = dielectric_config(s, true);
    charged.charges[2] = 0.2;
    DielectricPlan charged_plan(charged);
    const DielectricOutput cw = dielectric_of(run(charged_plan, s, {whole}));
    const DielectricOutput cs = dielectric_of(run(charged_plan, s, {split}));
    EXPECT_NEAR(cw.rot_sq[0], cs.rot_sq[0], 1e-3);
    EXPECT_NEAR(cw.trans_sq[0], cs.trans_sq[0], 1e-2);
    EXPECT_NEAR(cw.mu_avg, cs.mu_avg, 1e-5);

    // Triclinic boxes count by their determinant: the same cubic cell gives the same results.
    Frame tric = rotated_waters(0.4);
    tric.box = FrameBox::triclinic({{{30, 0, 0}, {0, 30, 0}, {0, 0, 30}}});
    const std::vector<Frame> cubic{rotated_waters(0.0), rotated_waters(0.4)};
    const DielectricOutput ortho_out = dielectric_of(run(plan, s, cubic));
    const DielectricOutput tric_out = dielectric_of(run(plan, s, {rotated_waters(0.0), tric}));
    EXPECT_FLOAT_EQ(ortho_out.dielectric_total, tric_out.dielectric_total);

    expect_mismatch([&] { run(plan, s, {rotated_waters(0.0), untimed(ion_frame(0, FrameBox::none()))}); },
                    "dielectric requires orthorhombic or triclinic box metadata");
    expect_mismatch([&] { run(plan, s, {ion_frame(0, FrameBox::orthorhombic(30, 0, 30))}); },
                    "dielectric requires a positive periodic box volume");
    for (const double t : {0.0, -1.0, std::nan(""), static_cast<double>(INFINITY)}) {
        DielectricConfig c = dielectric_config(s);
        c.temperature = t;
        DielectricPlan bad(c);
        expect_mismatch([&] { run(bad, s, {ion_frame(0)}); }, "dielectric requires a positive temperature");
    }
    DielectricConfig c = dielectric_config(s);
    c.charges.pop_back();
    DielectricPlan short_charges(c);
    expect_mismatch([&] { run(short_charges, s, {ion_frame(0)}); },
                    charges_refusal("charges length does not match atom count", s.n_atoms() - 1, s.n_atoms()));
    DielectricPlan fresh(dielectric_config(s));
    expect_mismatch([&] { (void)fresh.finalize(); }, "groups not initialized");

    // Only neutral groups: no translational part, and the two constants agree.
    DielectricConfig waters = dielectric_config(s);
    waters.selection = sel([] {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 2; i < 26; ++i) v.push_back(i);
        return v;
    }());
    DielectricPlan neutral(waters);
    const DielectricOutput n = dielectric_of(run(neutral, s, {rotated_waters(0), rotated_waters(1), rotated_waters(2)}));
    EXPECT_EQ(n.trans_sq, std::vector<float>(3, 0.0f));
    EXPECT_FLOAT_EQ(n.dielectric_total, n.dielectric_rot);

    // Type 0 without groups: mu_avg divides by one group per frame.
    DielectricPlan typed = DielectricPlan(dielectric_config(s)).with_group_types({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    const DielectricOutput t = dielectric_of(run(typed, s, {rotated_waters(0)}));
    EXPECT_NEAR(t.mu_avg, 10.0f * one.mu_avg, 1e-4);
}

// ---- Equipartition ----------------------------------------------------------------------------------

TEST(Equipartition, KineticTemperatures) {
    const System s = ion_system();
    Frame v = ion_frame(0);
    for (Row4& r : v.rows) r = {0, 0, 0, 1};
    v.rows[0] = {100, 0, 0, 1};  // the cation
    v.rows[1] = {0, 200, 0, 1};  // the anion
    v.rows[2] = {30, 0, 0, 1};   // one water oxygen
    const double t1 = 2.0 * (0.5 * 1.6605390666e-27 * 1e4) / (3.0 * 1.380648813e-23);
    EquipartitionPlan plan({all_atoms(s), GroupBy::Resid, 1.0, 1.0, std::nullopt, true});
    const auto out = series_of(run(plan, s, {untimed(v), untimed(v)}));
    ASSERT_EQ(out.rows, 2u);
    ASSERT_EQ(out.cols, 2u);
    const double water = t1 * 0.09 / 3.0;  // (30/100)^2 spread over three atoms
    const double mean = (t1 + 4 * t1 + water) / 10.0;
    EXPECT_NEAR(out.data[0], mean, 1e-6 * mean + 1e-9);
    EXPECT_EQ(out.data[0], out.data[1]);
    EXPECT_EQ(out.time, (std::vector<float>{0, 1}));

    // Types {0, 3}: types 1 and 2 have no group and read 0.
    EquipartitionPlan typed =
        EquipartitionPlan({all_atoms(s), GroupBy::Resid, 10.0, 0.1, std::nullopt, true}).with_group_types({0, 3, 3, 3, 3, 3, 3, 3, 3, 3});
    const auto t = series_of(run(typed, s, {v}));
    ASSERT_EQ(t.cols, 5u);
    EXPECT_NEAR(t.data[0], t1, 1e-6);  // the cation alone
    EXPECT_NEAR(t.data[0], 0.4009, 1e-4);
    EXPECT_EQ(t.data[1], 0.0f);
    EXPECT_EQ(t.data[2], 0.0f);
    EXPECT_NEAR(t.data[3], (4 * t1 + water) / 9.0, 1e-6);
    // A rigid first water (three constrained distances) has 6 degrees of freedom, not 9.
    System rigid = ion_system();
    rigid.set_constraints({{2, 3}, {2, 4}, {3, 4}});
    const auto r = series_of(run(plan, rigid, {untimed(v)}));
    EXPECT_NEAR(r.data[0], (t1 + 4 * t1 + water * 1.5) / 10.0, 1e-6 * mean);
    // Frames without velocities are refused unless the frames are the velocities.
    EquipartitionPlan from_trajectory({all_atoms(s), GroupBy::Resid, 1.0, 1.0, std::nullopt});
    EXPECT_TRUE(from_trajectory.frame_requirements().include_velocities);
    EXPECT_FALSE(plan.frame_requirements().include_velocities);
    quor_core::FrameChunk bare;
    bare.coords = v.rows;
    bare.n_atoms = v.rows.size();
    bare.n_frames = 1;
    from_trajectory.init(s, executor::Device());
    from_trajectory.process_chunk(bare, s, executor::Device());
    EXPECT_EQ(from_trajectory.frames_without_velocities(), 1u);
    expect_mismatch([&] { (void)from_trajectory.finalize(); },
                    "equipartition needs velocities and the trajectory's frames carry none (a trajectory of "
                    "velocities written as coordinates is read with frames_are_velocities=True)");
    const auto none = series_of(run(plan, s, {}));
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(none.cols, 2u);  // no frames; the columns of the form stay
    EquipartitionPlan fresh;
    expect_mismatch([&] { (void)fresh.finalize(); }, "groups not initialized");
}

// ---- Device paths -----------------------------------------------------------------------------------

TEST(DipoleGpuPaths, AgreeWithTheCpu) {
    const quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    const System s = ion_system();
    // The last frame cuts the first water, which the alignment makes whole before either path sums it.
    Frame cut = rotated_waters(2.5, -0.4);
    cut.rows[3][0] -= 30.0f;
    const std::vector<Frame> frames{rotated_waters(0.1), rotated_waters(0.9, 0.3), cut};
    const auto both = [&](auto make) {
        auto cpu_plan = make();
        auto gpu_plan = make();
        const auto cpu = run(cpu_plan, s, frames, 2);
        host.backend->clear_log();
        const auto gpu = run(gpu_plan, s, frames, 2, executor::Device::cuda(host.context));
        EXPECT_GT(host.backend->log().total(), 0u) << "the device path was not taken";
        return std::pair{cpu, gpu};
    };
    const auto near = [](const std::vector<float>& a, const std::vector<float>& b, double tol) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * (1.0 + std::fabs(a[i]))) << i;
    };
    {
        auto [cpu, gpu] = both([&] {
            return DipoleAlignmentPlan({all_atoms(s), ion_charges(), GroupBy::Resid, 1.0, std::nullopt});
        });
        near(series_of(cpu).data, series_of(gpu).data, 1e-5);
    }
    {
        auto [cpu, gpu] = both([&] { return EquipartitionPlan({all_atoms(s), GroupBy::Resid, 0.5, 2.0, std::nullopt, true}); });
        near(series_of(cpu).data, series_of(gpu).data, 1e-5);
    }
    {
        auto [cpu, gpu] = both([&] { return DielectricPlan(dielectric_config(s, false)); });
        const DielectricOutput a = dielectric_of(cpu), b = dielectric_of(gpu);
        near(a.rot_sq, b.rot_sq, 1e-4);
        near(a.trans_sq, b.trans_sq, 1e-4);
        near({a.dielectric_rot, a.dielectric_total, a.mu_avg}, {b.dielectric_rot, b.dielectric_total, b.mu_avg}, 1e-4);
    }
}

}  // namespace
}  // namespace plans_transport_dipole_plans_test
}  // namespace quor_engine::plans
