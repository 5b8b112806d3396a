// Every device path against its CPU path, through the test-only host backend of the GPU runtime.

#include <random>
#include <utility>

#include "host_backend.hpp"
#include "../plan_test_support.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/cell.hpp"
#include "quor_engine/plans/geometry/closest.hpp"
#include "quor_engine/plans/geometry/contacts.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"
#include "quor_engine/plans/geometry/pucker.hpp"
#include "quor_engine/plans/geometry/rms.hpp"
#include "quor_engine/plans/geometry/randomize.hpp"
#include "quor_engine/plans/geometry/set_dihedral.hpp"
#include "quor_engine/plans/geometry/structure.hpp"
#include "quor_engine/plans/geometry/transform.hpp"

namespace quor_engine::plans {
namespace plans_geometry_gpu_paths_test {
namespace {

using namespace testing;
using quor_core::FrameBox;

// The selections below reach index 39, so a smaller count would put them out of range.
constexpr std::size_t kAtoms = 40;

// Seeded frames: atoms scattered over a 20 Å box with some outside it, the box changing per frame.
std::vector<Frame> frames(std::size_t n, bool triclinic = false) {
    // The generator is built anew with a fixed seed on every call, so equal arguments give equal
    // frames and a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-5.0f, 25.0f);
    std::vector<Frame> out;
    for (std::size_t f = 0; f < n; ++f) {
        Frame fr;
        for (std::size_t a = 0; a < kAtoms; ++a) fr.rows.push_back({u(rng), u(rng), u(rng), 1.0f});
        // The edge grows by 0.5 per frame, from 20 in frame 0 to 22 in frame 4, so a path that
        // kept using the first frame's box would give different distances.
        const float l = 20.0f + 0.5f * static_cast<float>(f);
        fr.box = triclinic ? FrameBox::triclinic({{{l, 0, 0}, {4, l, 0}, {-3, 2, l}}}) : FrameBox::orthorhombic(l, l, l);
        fr.time = static_cast<float>(f);
        out.push_back(std::move(fr));
    }
    return out;
}

System system_with_masses() {
    std::vector<float> masses;
    std::vector<Row4> ref;
    for (std::size_t a = 0; a < kAtoms; ++a) {
        // Masses cycle through 1, 4, 7, 10 and 13, which keeps mass-weighted and plain centres
        // apart.
        masses.push_back(1.0f + static_cast<float>(a % 5) * 3.0f);
        // The three coordinates repeat with different periods, so the reference is neither a line
        // nor a plane: atom 8 sits at (2.4, 0.9, 3.4).
        ref.push_back(row(a * 0.3, (a % 7) * 0.9, (a % 3) * 1.7));
    }
    return make_system(kAtoms, masses, ref);
}

// Reduces a plan's output to one list of numbers for comparison. For a trajectory only the
// coordinates are taken, so its boxes and times are not compared; an output of a further kind
// makes std::get throw.
std::vector<float> flat(const executor::PlanOutput& out) {
    if (const auto* s = std::get_if<executor::Series>(&out)) return s->values;
    if (const auto* m = std::get_if<executor::Matrix>(&out)) return m->data;
    return std::get<executor::TrajectoryOutput>(out).coords;
}

// GoogleTest builds a new fixture for each test, so a test may replace `s` or fill the backend's
// log without touching the others.
class GpuPaths : public ::testing::Test {
protected:
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    System s = system_with_masses();

    // Runs two plans made by `make` over the same frames, one per device, and compares.
    template <class Make>
    void agree(Make make, double tol, std::vector<Frame> input = frames(5)) {
        // `make` is called once per device, so nothing the CPU run leaves inside a plan can reach
        // the device run.
        auto cpu_plan = make();
        auto gpu_plan = make();
        const auto cpu = flat(run(cpu_plan, s, input, 2));
        // Cleared right before the device run: the count checked below then belongs to this run
        // alone, and a plan that quietly fell back to the CPU fails instead of agreeing with
        // itself.
        host.backend->clear_log();
        const auto gpu = flat(run(gpu_plan, s, input, 2, executor::Device::cuda(host.context)));
        EXPECT_GT(host.backend->log().total(), 0u) << "the device path was not taken";
        // The sizes must match before the loop indexes both lists. A NaN fails the comparison even
        // when both paths give it, and a tolerance of 0.0 asks for equal values.
        ASSERT_EQ(cpu.size(), gpu.size());
        for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(cpu[i], gpu[i], tol) << "value " << i;
    }
};

// The four lists share no atom, so distances between them do not come from an atom paired with
// itself. Their sizes differ (5, 6, 2 and 3), which shows up swapped or mixed lengths.
const std::vector<std::uint32_t> kA{1, 4, 9, 16, 25}, kB{2, 3, 5, 7, 11, 13}, kC{30, 31}, kD{0, 38, 39};

TEST_F(GpuPaths, DistancesAndCentres) {
    for (const bool pbc : {false, true}) {
        agree([&] { return DistancePlan(sel(kA), sel(kB), true, pbc); }, 1e-4);
        agree([&] { return LowestCurvePlan(sel(kA), sel(kB), false, pbc); }, 1e-4);
        agree([&] { return PairwiseDistancePlan(sel(kA), sel(kB), pbc); }, 1e-4);
    }
    // The point lies at z = 40, outside boxes of edge 20 to 22, so the minimum image has to bring
    // it back.
    agree([&] { return DistanceToPointPlan(sel(kB), {3, -2, 40}, true); }, 1e-4);
    agree([&] { return DistanceToReferencePlan(sel(kB), false, true); }, 1e-4);
    agree([&] { return DistanceToReferencePlan(sel(kA), true, false); }, 1e-4);
    // The result is a fraction of at most 6 * 5 = 30 pairs, so one contact judged differently
    // changes it by at least 1/30: a tolerance of 1e-6 means the same contacts on both paths.
    for (const bool pbc : {false, true})
        agree([&] { return NativeContactsPlan(sel(kB), sel(kA), true, 12.0, pbc, std::nullopt); }, 1e-6);
    agree([&] { return CenterOfMassPlan(sel(kB)); }, 1e-4);
    agree([&] { return CenterOfGeometryPlan(sel(kB)); }, 1e-4);
    agree([&] { return CenterOfMassPlan(sel({})); }, 0.0);
}

TEST_F(GpuPaths, NeighbourSearches) {
    for (const bool pbc : {false, true}) {
        agree([&] { return MindistPlan(sel(kA), sel(kB), pbc); }, 1e-4);
        agree([&] { return HausdorffPlan(sel(kA), sel(kB), pbc); }, 1e-4);
        agree([&] { return HausdorffPlan(sel(kA), sel(kD), pbc); }, 1e-4, frames(3, true));
        // The answer is an atom index, and for the neighbour search below a count, so rounding is
        // no excuse and the tolerance is zero.
        agree([&] { return ClosestAtomPlan(sel(kB), {3, 40, -2}, pbc); }, 0.0);
        agree([&] { return SearchNeighborsPlan(sel(kC), sel(kB), 9.0, pbc); }, 0.0);
    }
    agree([&] { return MindistPlan(sel({}), sel(kB), false); }, 0.0);
    // An empty set answers 0 per frame on both paths, also with pbc over frames that hold no box.
    std::vector<Frame> boxless = frames(3);
    for (Frame& f : boxless) f.box = FrameBox::none();
    for (const bool device : {false, true}) {
        const auto on = [&] { return device ? executor::Device::cuda(host.context) : executor::Device(); };
        // Each side is left empty in turn. The zeros are expected for pbc plans over frames
        // without a box, so the empty set has to be noticed before a box is asked for.
        for (const auto& [a, b] : {std::pair(kA, std::vector<std::uint32_t>{}), std::pair(std::vector<std::uint32_t>{}, kB)}) {
            MindistPlan mindist(sel(a), sel(b), true);
            HausdorffPlan hausdorff(sel(a), sel(b), true);
            EXPECT_EQ(series(run(mindist, s, boxless, 2, on())), std::vector<float>(3, 0.0f)) << "device " << device;
            EXPECT_EQ(series(run(hausdorff, s, boxless, 2, on())), std::vector<float>(3, 0.0f)) << "device " << device;
        }
    }
    for (const bool pbc : {false, true}) agree([&] { return ClosestPlan(sel(kC), sel(kB), 4, pbc); }, 0.0);
    // Nine places for six candidates: the three left over must be padded alike on both paths.
    agree([&] { return ClosestPlan(sel(kC), sel(kB), 9, false); }, 0.0);
}

TEST_F(GpuPaths, AnglesAndDihedrals) {
    for (const bool pbc : {false, true}) {
        agree([&] { return AnglePlan(sel(kA), sel(kB), sel(kC), true, pbc, true); }, 2e-3);
        // This run is in radians, hence the tighter tolerance: 2e-3 degrees is about 3.5e-5
        // radians. The empty middle selection puts the vertex at the origin.
        agree([&] { return AnglePlan(sel(kA), sel({}), sel(kC), false, pbc, false); }, 2e-5);
        agree([&] { return DihedralPlan(sel(kA), sel(kB), sel(kC), sel(kD), true, pbc, true, true); }, 2e-3);
    }
    // Triclinic cells with pbc: the device run takes the cell's shortest images as the CPU does.
    agree([&] { return DihedralPlan(sel(kA), sel(kB), sel(kC), sel(kD), false, true, true, false); }, 2e-3,
          frames(2, true));
    agree([&] { return AnglePlan(sel(kA), sel(kB), sel(kC), true, true, true); }, 2e-3, frames(2, true));
}

TEST_F(GpuPaths, SuperpositionAndPrincipalAxes) {
    // The reference is either the first frame or the coordinates stored in the system, and the two
    // reach the device by different routes, so both are run.
    for (const bool frame0 : {false, true}) {
        agree([&] { return AlignPlan(sel(kB), frame0, true, false); }, 1e-4);
        agree([&] { return AlignPlan(sel(kB), frame0, false, true); }, 1e-4);
        agree([&] { return SuperposePlan(sel(kA), frame0, false, false); }, 1e-3);
    }
    agree([&] { return SuperposeTrajectoryPlan(sel(kB), true, true, false); }, 1e-3);
    agree([&] { return AlignPrincipalAxisPlan(sel(kB), true); }, 1e-3, frames(3));
    // The moments only: the axes' signs are the solver's own.
    auto moments = [](const std::vector<float>& v) {
        std::vector<float> m;
        // Each frame gives 12 values, nine axis components and then three moments: frame 0 has its
        // moments at 9 to 11, frame 1 at 21 to 23.
        for (std::size_t i = 0; i < v.size(); i += 12) m.insert(m.end(), v.begin() + i + 9, v.begin() + i + 12);
        return m;
    };
    PrincipalAxesPlan cpu_plan(sel(kB), true), gpu_plan(sel(kB), true);
    const auto cpu = moments(flat(run(cpu_plan, s, frames(3))));
    const auto gpu = moments(flat(run(gpu_plan, s, frames(3), 2, executor::Device::cuda(host.context))));
    // The tolerance grows with the value: a moment of 5000 may differ by 5, while one below 1 is
    // held to 1e-3.
    for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(cpu[i], gpu[i], 1e-3 * std::max(1.0f, cpu[i]));
}

TEST_F(GpuPaths, CoordinateRewriting) {
    agree([&] { return ImageTrajectoryPlan(sel(kB)); }, 1e-4);
    agree([&] { return ImagePlan(sel(kA)); }, 1e-4, frames(3, true));
    // A quarter turn about z followed by a shift, so an error in the order of the two steps would
    // show.
    agree([&] { return TransformTrajectoryPlan(std::array<float, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1},
                                               std::array<float, 3>{1, 2, 3}); }, 1e-5);
    agree([&] { return TranslatePlan({1, -2, 0.5}); }, 1e-5);
    agree([&] { return ScalePlan(0.1f); }, 1e-6);
    agree([&] { return CenterTrajectoryOutputPlan(sel(kB), center_target_from_text("box", std::nullopt), true); }, 1e-4);
    agree([&] { return CenterTrajectoryPlan(sel(kB), center_target_from_text("point", Vec3d{1, 2, 3}), false); }, 1e-4);

    // Kept atoms are copied and not computed, so both paths must give identical numbers.
    agree([&] { return StripPlan(sel(kB)); }, 0.0);

    agree([&] { return ReplicateCellPlan(sel(kC), {2, 3, 1}); }, 1e-4);
    agree([&] { return ReplicateCellPlan(sel(kA), {1, 2, 2}); }, 1e-4, frames(2, true));
    // Volumes run from 20^3 = 8000 to 22^3 = 10648, so 0.1 is a relative error of roughly 1e-5.
    agree([&] { return VolumePlan(); }, 1e-1);
    agree([&] { return VolumePlan(); }, 1e-1, frames(2, true));
    for (const bool pbc : {false, true})
        agree([&] { return SetDihedralTrajectoryPlan(sel(kA), sel(kB), sel(kC), sel(kD), sel(kB), 75.0, true, pbc, true, false); },
              2e-3);
    agree([&] { return RotateDihedralPlan(sel(kA), sel(kB), sel(kC), sel(kD), sel(kA), 1.2, false, false); }, 2e-4);
    for (const bool pbc : {false, true}) agree([&] { return AtomMapPlan(sel(kA), sel(kB), pbc); }, 0.0);
    agree([&] { return CheckChiralityPlan({{sel(kA), sel(kB), sel(kC), sel(kD)}, {sel(kD), sel({}), sel(kC), sel(kA)}}, true); },
          0.5);

    // The device path of imaging refuses what the CPU path lets through.
    std::vector<Frame> flat_box = frames(1);
    // One zero edge is enough to be refused. The same plan then runs again over a frame without a
    // box, so a failed run must not keep it from being started anew.
    flat_box[0].box = FrameBox::orthorhombic(20, 20, 0);
    ImagePlan image(sel(kA));
    expect_mismatch([&] { run(image, s, flat_box, 2, executor::Device::cuda(host.context)); },
                    "image requires nonzero box lengths");
    flat_box[0].box = FrameBox::none();
    expect_mismatch([&] { run(image, s, flat_box, 2, executor::Device::cuda(host.context)); }, "box vectors required");
}

TEST_F(GpuPaths, IonRandomisationFiltersSolventOnTheDevice) {
    // Replaces the fixture's system before `agree` reads it; the selections and frames below
    // belong to this smaller system.
    s = ion_system();
    const std::vector<Frame> input{ion_frame(0), ion_frame(0.7), ion_frame(-2)};
    for (const bool noimage : {false, true})
        agree([&] { return RandomizeIonsPlan(sel({0, 1}), 11).with_around(sel({0, 1, 2}), noimage, 6.5, 2.0); }, 1e-5,
              input);
}

TEST_F(GpuPaths, FluctuationsAndAverages) {
    // These plans give one result for the whole run, so the device path has to carry its sums
    // across all five frames.
    agree([&] { return RmsfPlan(sel(kB)); }, 1e-3);
    agree([&] { return AtomicFluctPlan(sel(kB)); }, 1e-3);
    // B-factors are mean square fluctuations times 8 pi^2 / 3, about 26, which enlarges rounding
    // differences and explains the wider tolerance.
    agree([&] { return BfactorsPlan(sel(kB)); }, 2e-2);
    agree([&] { return MeanStructurePlan(sel(kC)); }, 1e-4);
    for (const bool frame0 : {false, true})
        for (const bool fit : {false, true}) agree([&] { return RmsdPerResPlan(sel(kB), frame0, fit); }, 1e-3);
    agree([&] { return PuckerPlan(sel(kB), PuckerPlan::Metric::MaxRadius, false); }, 1e-4);
}

}  // namespace
}  // namespace plans_geometry_gpu_paths_test
}  // namespace quor_engine::plans
