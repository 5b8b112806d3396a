// The device paths of the pair-histogram, structure-factor and polymer plans against their CPU
// paths, through the test-only host backend of the GPU runtime.

#include <random>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/stats/polymer.hpp"
#include "quor_engine/plans/stats/rdf.hpp"
#include "quor_engine/plans/stats/structure_factor.hpp"

namespace quor_engine::plans {
namespace plans_stats_stats_gpu_paths_test {
namespace {

using namespace testing;

// Shared by frames() and chain_system(), so coordinates and topology always agree in length.
// Several selections below write 48 as their end, and the four chains need a multiple of four, so
// a new value must be carried through those too.
constexpr std::size_t kAtoms = 48;

// The seed is fixed, so each call builds the same frames from the start and frames(2) called twice
// gives equal input. Coordinates run from -2 to 14 while the shortest box edge is 12, which puts
// atoms outside the cell on both sides and makes the periodic cases fold them.
std::vector<Frame> frames(std::size_t n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 14.0f);
    std::vector<Frame> out;
    for (std::size_t f = 0; f < n; ++f) {
        Frame fr;
        for (std::size_t a = 0; a < kAtoms; ++a) fr.rows.push_back({u(rng), u(rng), u(rng), 1.0f});
        // The cell grows with the frame: frame 0 is 12 x 13 x 12 and frame 4 is 13 x 14 x 13, so a
        // box kept from an earlier frame would change the results.
        const float l = 12.0f + 0.25f * static_cast<float>(f);
        fr.box = FrameBox::orthorhombic(l, l + 1.0f, l);
        out.push_back(std::move(fr));
    }
    return out;
}

// Four chains of twelve atoms (chain ids 0 to 3), residues numbered along each chain.
System chain_system() {
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(kAtoms, 0);
    atoms.residue_name_ids.assign(kAtoms, 0);
    atoms.element_ids.assign(kAtoms, 0);
    atoms.masses.assign(kAtoms, 1.0f);
    for (std::size_t a = 0; a < kAtoms; ++a) {
        // Chains are interleaved in the atom order: atom 5 is residue 1 of chain 1, whose atoms
        // are 1, 5, 9 up to 45. Code that took a chain for a contiguous run of atoms would give
        // wrong results here.
        atoms.chain_ids.push_back(static_cast<std::uint32_t>(a % 4));
        atoms.residue_numbers.push_back(static_cast<std::int32_t>(a / 4));
    }
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// Counts, or values, of any of the outputs compared here, widened to double.
std::vector<double> values(const executor::PlanOutput& out) {
    // Counts come first and g(r) after them, so one index means the same quantity in both vectors
    // compared. The bin centres in r are left out.
    if (const auto* r = std::get_if<executor::RdfOutput>(&out)) {
        std::vector<double> v(r->counts.begin(), r->counts.end());
        v.insert(v.end(), r->gr.begin(), r->gr.end());
        return v;
    }
    if (const auto* h = std::get_if<executor::Histogram>(&out)) return {h->counts.begin(), h->counts.end()};
    if (const auto* s = std::get_if<executor::StructureFactorOutput>(&out)) {
        std::vector<double> v(s->gr.begin(), s->gr.end());
        v.insert(v.end(), s->sq.begin(), s->sq.end());
        return v;
    }
    // Any output type not handled above must be a Matrix; std::get throws on another one.
    const auto& m = std::get<executor::Matrix>(out).data;
    return {m.begin(), m.end()};
}

class StatsGpuPaths : public ::testing::Test {
protected:
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    System s = chain_system();

    // Takes a factory rather than a plan, so that neither run starts from state the other left
    // behind. The tolerance is relative above 1 and absolute below: at 1e-6 a count of 500 may
    // differ by 5e-4 and a value of 0.2 by 1e-6. A tolerance of 0 asks for equality, and a NaN on
    // either side fails.
    template <class Make>
    void agree(Make make, double tol) {
        const std::vector<Frame> input = frames(5);
        auto cpu_plan = make();
        auto gpu_plan = make();
        const auto cpu = values(run(cpu_plan, s, input, 2));
        // Cleared after the CPU run, so the total checked below belongs to the device run alone.
        host.backend->clear_log();
        const auto gpu = values(run(gpu_plan, s, input, 2, executor::Device::cuda(host.context)));
        EXPECT_GT(host.backend->log().total(), 0u) << "the device path was not taken";
        // A failed size check leaves only this helper, before the loop could read past the shorter
        // vector; the calling test goes on with its next case.
        ASSERT_EQ(cpu.size(), gpu.size());
        for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(cpu[i], gpu[i], tol * std::max(1.0, std::abs(cpu[i])));
    }
};

TEST_F(StatsGpuPaths, PairHistogramsCountByTheSameRule) {
    const Selection all = sel(range(0, kAtoms));
    for (const bool pbc : {false, true}) {
        agree([&] { return RdfPlan(all, all, 30, pbc, 6.0f); }, 1e-6);
        agree([&] { return RdfPlan(sel(range(0, 30)), sel(range(20, 48)), 17, pbc, 5.5f); }, 1e-6);
        // (Distinct selection objects sharing atoms count self pairs on the CPU only.)
        agree([&] { return PairDistPlan(sel(range(0, 24)), sel(range(24, 48)), 12, pbc, 7.0f); }, 0.0);
        agree([&] { return PairDistPlan(all, all, 12, pbc, 7.0f); }, 0.0);
        // Without images S(q) sums every pair (Debye), which the CPU counts whatever the device.
        if (pbc)
            agree([&] {
                // Kept to the periodic pass because agree() fails when the backend log stays
                // empty, as it would for a sum done on the CPU.
                StructureFactorPlan p(all, 20, 8, pbc, 6.0, 4.0);
                return p;
            }, 1e-5);
    }
    agree([&] {
        RdfPlan p(all, all, 30, true, 6.0f);
        // The five boxes run from 1872 to 2366 in volume, so this case sees a different volume in
        // each frame.
        p.volume = true;
        return p;
    }, 1e-6);
}

TEST_F(StatsGpuPaths, PolymerPlans) {
    const Selection all = sel(range(0, kAtoms));
    // The distributions must match exactly, while the three per-chain quantities below are allowed
    // 1e-5 for rounding.
    agree([&] { return BondLengthDistributionPlan(all, 25, 16.0f); }, 0.0);
    agree([&] { return BondAngleDistributionPlan(all, 18, true); }, 0.0);
    agree([&] { return BondAngleDistributionPlan(all, 10, false); }, 0.0);
    agree([&] { return ChainRgPlan(all); }, 1e-5);
    agree([&] { return ContourLengthPlan(all); }, 1e-5);
    agree([&] { return EndToEndPlan(all); }, 1e-5);
}

TEST_F(StatsGpuPaths, PlanarAndGroupedRdfRunTheirCpuLoopsOnADevice) {
    const Selection all = sel(range(0, kAtoms));
    const std::vector<Frame> input = frames(3);
    // Exactly one of the two flags is set per pass: planar, or byres1 when planar is false.
    auto make = [&](bool planar) {
        RdfPlan p(all, sel(range(10, 40)), 20, true, 6.0f);
        p.planar = planar;
        p.byres1 = !planar;
        return p;
    };
    for (const bool planar : {true, false}) {
        auto cpu = make(planar), gpu = make(planar);
        host.backend->clear_log();
        // Exact equality is asked because both runs go through the same loops. agree() would not
        // do here, since it demands device activity and this test demands none.
        EXPECT_EQ(values(run(cpu, s, input)), values(run(gpu, s, input, 2, executor::Device::cuda(host.context))));
        EXPECT_EQ(host.backend->log().total(), 0u);
    }
}

TEST_F(StatsGpuPaths, ZeroBinsOnADevice) {
    RdfPlan rdf(sel(range(0, kAtoms)), sel(range(0, kAtoms)), 0, true, 6.0f);
    const auto out = std::get<executor::RdfOutput>(run(rdf, s, frames(2), 2, executor::Device::cuda(host.context)));
    EXPECT_TRUE(out.r.empty() && out.gr.empty() && out.counts.empty());
}

TEST_F(StatsGpuPaths, UniquePairsDoNotApplyOnTheDevice) {
    const Selection all = sel(range(0, kAtoms));
    PairDistPlan twice(all, all, 10, false, 8.0f), once(all, all, 10, false, 8.0f);
    // Only the plan run on the device carries the flag. If the device honoured it, a pair met in
    // both orders would count once there and twice on the CPU, and the counts would differ.
    once.unique_pairs = true;
    const auto device = std::get<executor::Histogram>(run(once, s, frames(2), 2, executor::Device::cuda(host.context)));
    const auto cpu = std::get<executor::Histogram>(run(twice, s, frames(2)));
    EXPECT_EQ(device.counts, cpu.counts);
}

TEST_F(StatsGpuPaths, SelectedReadsAreOffOnADevice) {
    RdfPlan rdf(sel({0, 1}), sel({2}), 4, false, 3.0f);
    // No frames are run: init() with a device is enough to settle what the plan reports about its
    // reads.
    rdf.init(s, executor::Device::cuda(host.context));
    EXPECT_FALSE(rdf.io_selection().has_value());
    EndToEndPlan e2e(sel(range(0, kAtoms)));
    e2e.init(s, executor::Device::cuda(host.context));
    EXPECT_FALSE(e2e.preferred_n_atoms_hint(s).has_value());
    EXPECT_FALSE(e2e.io_selection().has_value());
}

}  // namespace
}  // namespace plans_stats_stats_gpu_paths_test
}  // namespace quor_engine::plans
