// The device paths of the transport plans, through the test-only host backend, against the CPU.

#include <gtest/gtest.h>

#include <cmath>

#include "host_backend.hpp"
#include "quor_engine/plans/transport/conductivity.hpp"
#include "quor_engine/plans/transport/ion_pair.hpp"
#include "quor_engine/plans/transport/msd.hpp"
#include "transport_support.hpp"

namespace quor_engine::plans {
namespace plans_transport_transport_gpu_test {
namespace {

using namespace plans::testing;

// Residues of three atoms with unequal masses (so device centres are mass-weighted) in a 12 Å box.
System three_atom_residues(std::size_t n_res) {
    std::vector<std::int32_t> resids;
    std::vector<float> masses;
    for (std::size_t r = 0; r < n_res; ++r)
        for (int k = 0; k < 3; ++k) {
            resids.push_back(static_cast<std::int32_t>(r + 1));
            // The first atom holds 16 of the residue's 18 mass units, so the centre of mass lies
            // well away from the geometric centre.
            masses.push_back(k == 0 ? 16.0f : 1.0f);
        }
    return residue_system(resids, masses);
}

// Residues moving as rigid bodies: each atom follows its residue's walker with a fixed offset.
std::vector<Frame> residue_frames(std::size_t n_res, std::size_t n_frames) {
    // A box of 0 leaves the walk unwrapped, and the 40 Å box is attached to the frames afterwards.
    // Steps stay within 0.6 Å per axis, far below half the box, so unwrapping cannot mistake a
    // step for a boundary crossing.
    const Walk w = random_walk(n_res, n_frames, 0.6, 0.0, 0.5, 3);
    std::vector<Frame> frames;
    for (std::size_t f = 0; f < n_frames; ++f) {
        Frame fr;
        for (std::size_t r = 0; r < n_res; ++r)
            for (int k = 0; k < 3; ++k) {
                const auto& p = w.positions[f][r];
                // The offset depends only on k, so it cancels in every displacement and a
                // residue's centre moves exactly as its walker does.
                fr.rows.push_back(row(p[0] + 0.4 * k, p[1] - 0.3 * k, p[2] + 0.2 * k));
            }
        fr.box = FrameBox::orthorhombic(40, 40, 40);
        // The spacing repeats the 0.5 passed to the walk as its time step.
        fr.time = static_cast<float>(0.5 * double(f));
        frames.push_back(std::move(fr));
    }
    return frames;
}

class TransportGpu : public ::testing::Test {
protected:
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();

    template <class Make>
    void agree(Make make, const System& s, const std::vector<Frame>& frames, double rel) {
        // Each path needs its own plan because a run leaves its accumulated state behind.
        auto cpu_plan = make();
        auto gpu_plan = make();
        const auto cpu = time_series(run(cpu_plan, s, frames, 4));
        // Emptied here so that the total checked below counts the device run alone.
        host.backend->clear_log();
        const auto gpu = time_series(run(gpu_plan, s, frames, 4, executor::Device::cuda(host.context)));
        EXPECT_GT(host.backend->log().total(), 0u) << "the device path was not taken";
        ASSERT_EQ(cpu.rows, gpu.rows);
        ASSERT_EQ(cpu.cols, gpu.cols);
        EXPECT_EQ(cpu.time, gpu.time);
        double scale = 0.0;
        // The tolerance is relative to the largest CPU value, so small entries are not held to
        // their own size. The argument order matters: std::max(scale, NaN) returns scale, so lags
        // without data leave it untouched.
        for (const float v : cpu.data) scale = std::max(scale, double(std::abs(v)));
        for (std::size_t i = 0; i < cpu.data.size(); ++i) {
            // A NaN never passes EXPECT_NEAR, so these entries are compared by kind: the device
            // has to give NaN at the same places.
            if (std::isnan(cpu.data[i])) {  // a lag no pair reached, on both paths
                EXPECT_TRUE(std::isnan(gpu.data[i])) << "value " << i;
                continue;
            }
            // The fixed 1e-6 keeps the tolerance above zero when every CPU value is 0.
            EXPECT_NEAR(cpu.data[i], gpu.data[i], rel * scale + 1e-6) << "value " << i;
        }
    }
};

TEST_F(TransportGpu, MsdEveryMode) {
    const System s = three_atom_residues(5);
    const auto frames = residue_frames(5, 24);
    for (const LagMode mode : {LagMode::Fft, LagMode::MultiTau, LagMode::Ring})
        for (const bool axis : {false, true})
            agree(
                [&] {
                    MsdOptions o;
                    o.lag_mode = mode;
                    // 24 frames reach a lag of 23 at most, so this limit asks for more than the
                    // series holds.
                    o.lag.max_lag = 30;
                    // The axis is deliberately not of unit length, so both paths have to treat its
                    // scale alike.
                    if (axis) o.axis = std::array<double, 3>{1, 1, 0};
                    if (mode == LagMode::Fft) o.dt_decimation = DtDecimation{4, 2, 12, 4};
                    // 15 atoms make 5 residues, and the group types are given per residue, not per
                    // atom. The two types have unequal sizes, 2 and 3, so swapped groups or
                    // divisors would show.
                    return MsdPlan(sel({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), o)
                        .with_group_types({1, 0, 1, 1, 0});
                },
                s, frames, 2e-4);
}

TEST_F(TransportGpu, ConductivityEveryMode) {
    const System s = three_atom_residues(6);
    const auto frames = residue_frames(6, 20);
    std::vector<double> charges(18, 0.0);
    // Only the first atom of each residue is charged, +1 on even and -1 on odd residues, so the
    // system is neutral. The alternating group types below follow the same split by sign.
    for (std::size_t r = 0; r < 6; ++r) charges[3 * r] = r % 2 ? -1.0 : 1.0;
    std::vector<std::uint32_t> all(18);
    for (std::uint32_t i = 0; i < 18; ++i) all[i] = i;
    for (const LagMode mode : {LagMode::Fft, LagMode::MultiTau})
        for (const bool transference : {false, true})
            agree(
                [&] {
                    ConductivityOptions o;
                    o.lag_mode = mode;
                    o.transference = transference;
                    return ConductivityPlan(sel(all), charges, 300.0, o).with_group_types({0, 1, 0, 1, 0, 1});
                },
                s, frames, 2e-4);
}

TEST_F(TransportGpu, IonPairWholeSeriesMatchesTheExactRing) {
    // Unlike the residue walks, this one is wrapped into a 10 Å box, so pairs also meet across the
    // boundary.
    const Walk w = random_walk(8, 12, 0.8, 10.0, 1.0, 9);
    const System s = make_system(8);
    // The reference is another algorithm, not the same plan on the CPU, which is why the shared
    // `agree` helper does not fit: it builds both plans from one set of options.
    auto make = [](LagMode mode) {
        IonPairOptions o;
        o.group_by = GroupBy::Atom;
        o.lag_mode = mode;
        // No cluster holds more than the four counter-ions, so an absurd bound is the same as 4.
        o.max_cluster = mode == LagMode::Ring ? 1000000000000 : 4;
        // Alternating types give four atoms of each kind, the four counter-ions that the cluster
        // bound relies on.
        return IonPairCorrelationPlan(sel({0, 1, 2, 3, 4, 5, 6, 7}), 4.0, 3.5, o)
            .with_group_types({0, 1, 0, 1, 0, 1, 0, 1});
    };
    auto ring = make(LagMode::Ring);
    const auto cpu = time_series(run(ring, s, w.frames, 5));
    auto fft = make(LagMode::Fft);
    const auto gpu = time_series(run(fft, s, w.frames, 5, executor::Device::cuda(host.context)));
    ASSERT_EQ(cpu.rows, gpu.rows);
    EXPECT_EQ(cpu.time, gpu.time);
    // The tolerance is absolute and there is no branch for NaN, so a NaN on either path fails the
    // test.
    for (std::size_t i = 0; i < cpu.data.size(); ++i) EXPECT_NEAR(cpu.data[i], gpu.data[i], 1e-6) << i;
}

}  // namespace
}  // namespace plans_transport_transport_gpu_test
}  // namespace quor_engine::plans
