// The table of what each plan type is fed, its cross-check against the frame-subset plans' flag
// pairs, and small plans of this test that answer from the table while the executor runs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quor_engine/executor/plan_requirements.hpp"
#include "test_support.hpp"

namespace quor_engine::executor::testing {
namespace executor_plan_requirements_test {
namespace {

// Both lookups work at compile time. For a name the table lacks, find_plan_type_traits gives a
// null pointer, so its result must be tested before use.
static_assert(plan_type_traits("RgPlan").box == BoxRule::Never);
static_assert(find_plan_type_traits("NoSuchPlan") == nullptr);

// The fixed totals tie this test to the table: adding or removing a plan type changes 142, and 121
// too if that type accepts a frame subset.
TEST(PlanTypeTable, NamesAndFrameSubsetPlans) {
    const auto table = plan_type_table();
    EXPECT_EQ(table.size(), 142u);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
    // The sort check alone lets equal neighbours pass, since it compares with <. In a sorted table
    // duplicates stand side by side, so looking at adjacent pairs is enough to prove the names
    // unique.
    EXPECT_EQ(std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
              table.end());
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& t) { return t.accepts_frame_subset; }), 121);
    // The comparison is of addresses: the lookup must return the table's own entry, not an equal
    // copy. The loop variable has to stay a reference, or &t would point at a local copy and never
    // match.
    for (const auto& t : table) EXPECT_EQ(find_plan_type_traits(t.name), &t);
    // The count of 121 would still hold if one plan gained the flag while another lost it, so
    // these four are checked by name.
    for (const char* whole_only : {"PcaPlan", "EndToEndPlan", "PermuteDihedralsPlan", "VolumePlan"})
        EXPECT_FALSE(plan_type_traits(whole_only).accepts_frame_subset) << whole_only;
    // Exactly one entry carries this flag, and the next line shows which, so together they rule it
    // out for the other 141.
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& t) { return t.preferred_n_atoms; }), 1);
    EXPECT_TRUE(plan_type_traits("EndToEndPlan").preferred_n_atoms);
}

// The flag pairs that the frame-subset plans hand to the frame collector, listed plan by plan; the
// table must give the same pair for each.
TEST(PlanTypeTable, AgreesWithTheFrameSubsetFlagPairs) {
    // These plans get boxes and times with no option set. In FrameRequirements the first value is
    // the box and the second the time, as the one-sided pairs of GetVelocityPlan and MdmatPlan
    // show below.
    const std::vector<std::string_view> both{
        "AnglePlan", "AtomicAdpPlan", "AtomicFluctPlan", "AutoImageTrajectoryPlan", "BfactorsPlan", "BundlePlan",
        "CenterOfGeometryPlan", "CenterOfMassPlan", "CenterTrajectoryOutputPlan", "CheckChiralityPlan",
        "ClosestCoordsPlan", "CountInVoxelPlan", "CurrentPlan", "DensityMapPlan", "DensityPlan", "DihedralPlan",
        "DipoleMomentPlan", "DistanceCenterToPointPlan", "DistanceCenterToReferencePlan", "DistancePlan",
        "DistanceVectorPlan", "DockingAnalysisPlan", "DridPlan", "DsspPlan", "FixImageBondsPlan",
        "FixImageBondsTrajectoryPlan", "HausdorffPlan", "HbondPlan", "HelixOrientationPlan", "HelixPlan",
        "HydrationOrderPlan", "ImageTrajectoryPlan", "KabschSanderPlan", "LinearDensityPlan", "LipidAreaPlan",
        "LipidCurvedLeafletPlan", "LipidLargestClusterPlan", "LipidLeafletPlan", "LipidMembraneThicknessPlan",
        "LipidMsdPlan", "LipidNeighbourMatrixPlan", "LipidNeighbourPlan", "LipidSccPlan", "LipidZAnglePlan",
        "LipidZPositionPlan", "LipidZThicknessPlan", "LowestCurvePlan", "MindistPlan", "MsdPlan", "MultiDistancePlan",
        "MultiPuckerPlan", "NativeContactsPlan", "NematicOrderPlan", "NmrIredPlan", "PairDistDynamicPlan",
        "PairDistPlan", "PairDistanceExtremaPlan", "PairListDistancePlan", "PotentialPlan", "ProjectionPlan",
        "PuckerPlan", "RadgyrPlan", "RadgyrTensorPlan", "RamaPlan", "RandomizeIonsPlan", "RdfPlan", "RmsfPlan",
        "RotAcfPlan", "RotateDihedralPlan", "RotateDihedralTrajectoryPlan", "RotationMatrixPlan",
        "RunningAverageTrajectoryPlan", "SaltBridgePlan", "SearchNeighborsPlan", "SetDihedralPlan",
        "SetDihedralTrajectoryPlan", "SetVelocityPlan", "ShapeDescriptorsPlan", "SolventOrientationPlan",
        "SolventPolarizationPlan", "StripTrajectoryPlan", "SuperposePlan", "SuperposeTrajectoryPlan",
        "TransformTrajectoryPlan", "VolmapPlan", "WaterOrderPlan", "WatershellPlan", "XtalSymmPlan"};
    const std::vector<std::string_view> neither{"AverageFramePlan", "RgPlan", "RmsdPlan", "RotatePlan",
                                                "RunningAveragePlan", "ScalePlan", "TrajectoryClusterPlan",
                                                "TransformPlan", "TranslatePlan"};
    // No option flags are passed here, so the answers rest on the defaults. A plan whose needs
    // vary with an option belongs in the checks further down, where each is resolved once per
    // setting.
    for (auto name : both) EXPECT_EQ(resolve_frame_requirements(plan_type_traits(name)), (FrameRequirements{true, true})) << name;
    for (auto name : neither) EXPECT_EQ(resolve_frame_requirements(plan_type_traits(name)), (FrameRequirements{false, false})) << name;
    EXPECT_EQ(resolve_frame_requirements(plan_type_traits("GetVelocityPlan")), (FrameRequirements{false, true}));
    EXPECT_EQ(resolve_frame_requirements(plan_type_traits("MdmatPlan")), (FrameRequirements{true, false}));

    // These four are resolved twice, without and with the option. Only the box answer may change;
    // times stay off both times.
    const PlanOptionFlags pbc{.pbc_orthorhombic = true};
    for (auto name : {"VectorPlan", "MultiAnglePlan", "MultiDihedralPlan", "ClosestPlan"}) {
        EXPECT_EQ(resolve_frame_requirements(plan_type_traits(name)), (FrameRequirements{false, false})) << name;
        EXPECT_EQ(resolve_frame_requirements(plan_type_traits(name), pbc), (FrameRequirements{true, false})) << name;
    }
    const auto& multi = plan_type_traits("MultiVectorPlan");
    // The flag set here is any_command_pbc, not the pbc_orthorhombic that the four plans above
    // answer to.
    EXPECT_EQ(resolve_frame_requirements(multi, {.any_command_pbc = true}), (FrameRequirements{true, false}));
    EXPECT_EQ(resolve_frame_requirements(multi), (FrameRequirements{false, false}));
    // Pairwise RMSD keeps boxes only for "dme" with orthorhombic pbc; "rms" never, whatever pbc says.
    const auto& pairwise = plan_type_traits("PairwiseRmsdPlan");
    // Both flags are needed together: each of the two lines after this one drops one flag and must
    // lose the box.
    EXPECT_TRUE(resolve_frame_requirements(pairwise, {.pbc_orthorhombic = true, .metric_dme = true}).include_box);
    EXPECT_FALSE(resolve_frame_requirements(pairwise, {.pbc_orthorhombic = true}).include_box);
    EXPECT_FALSE(resolve_frame_requirements(pairwise, {.metric_dme = true}).include_box);
    // Van Hove: times always, boxes with either option.
    const auto& vanhove = plan_type_traits("VanHovePlan");
    EXPECT_EQ(resolve_frame_requirements(vanhove), (FrameRequirements{false, true}));
    EXPECT_EQ(resolve_frame_requirements(vanhove, {.remove_pbc_jumps = true}), (FrameRequirements{true, true}));
    EXPECT_EQ(resolve_frame_requirements(vanhove, {.scale_to_average_box = true}), (FrameRequirements{true, true}));
}

TEST(PlanTypeTable, AtomChoices) {
    // With every flag left at its default this stands for a CPU run with no special options. The
    // cases below set one flag at a time, so a changed answer can be traced to that flag.
    const AtomChoiceInputs cpu{};
    const AtomChoiceInputs cuda{.cuda = true};
    EXPECT_TRUE(resolve_reads_own_atoms(plan_type_traits("DistancePlan"), cpu));
    // The device matters for DistancePlan, which reads its own atoms on the CPU but whole frames
    // under CUDA. RgPlan on the next line keeps its own atoms under CUDA, so the switch belongs to
    // the plan and is no general rule.
    EXPECT_FALSE(resolve_reads_own_atoms(plan_type_traits("DistancePlan"), cuda));
    EXPECT_TRUE(resolve_reads_own_atoms(plan_type_traits("RgPlan"), cuda));
    EXPECT_FALSE(resolve_reads_own_atoms(plan_type_traits("AnglePlan"), cpu));
    EXPECT_TRUE(resolve_reads_own_atoms(plan_type_traits("RdfPlan"), cpu));
    EXPECT_FALSE(resolve_reads_own_atoms(plan_type_traits("RdfPlan"), {.rdf_options = true}));
    EXPECT_TRUE(resolve_reads_own_atoms(plan_type_traits("SurfPlan"), cpu));
    EXPECT_FALSE(resolve_reads_own_atoms(plan_type_traits("SurfPlan"), {.surf_lcpo = true}));
    EXPECT_FALSE(resolve_reads_own_atoms(plan_type_traits("MolSurfPlan"), {.solute_selection = true}));
    EXPECT_FALSE(resolve_reads_own_atoms(plan_type_traits("VectorPlan"), cpu));
    // A plan of this rule may narrow its reads only once its atom list is filled. TableVectorPlan
    // below passes !atoms.empty() for this flag.
    EXPECT_TRUE(resolve_reads_own_atoms(plan_type_traits("VectorPlan"), {.list_ready = true}));
    // These lines compare the stored rules themselves, not an answer resolved from them, so they
    // hold whatever options a run has.
    EXPECT_EQ(plan_type_traits("VanHovePlan").atoms, AtomsRule::AlwaysOwn);
    EXPECT_EQ(plan_type_traits("TransformPlan").frames_hint, FramesHintRule::Keep);
    EXPECT_EQ(plan_type_traits("MultiVectorPlan").frames_hint, FramesHintRule::ReserveVectors);
    EXPECT_EQ(plan_type_traits("AnglePlan").frames_hint, FramesHintRule::Ignore);
}

// A vector plan of this test: its atoms are those of two selections, its boxes follow `pbc`, and
// its estimate reserves one 3-vector per frame, as the table says for "VectorPlan" and
// "MultiVectorPlan".
struct TableVectorPlan {
    // A constexpr reference can bind only to an object of static storage, so this names the
    // table's entry itself and the plan cannot drift from the table.
    static constexpr const PlanTypeTraits& kTraits = plan_type_traits("VectorPlan");
    bool pbc = false;
    // The plan expects one atom in each selection: process_chunk uses only element 0 of both, and
    // process_chunk_selected takes row 0 as the first atom and row 1 as the second.
    std::vector<std::uint32_t> sel_a, sel_b;
    std::vector<std::uint32_t> atoms;
    std::vector<float> out;
    std::size_t boxes_seen = 0;
    bool cuda = false;

    // Three floats are kept per frame, so a hint of 5 frames asks for room for 15 floats. Without
    // a hint nothing is reserved and the vector grows as frames arrive.
    void set_frames_hint(std::optional<std::size_t> n) { reserve_for_frames(out, n, 3); }
    // The combined list is assigned afresh before the second selection is appended, so running
    // init again does not double it. Selections {1} and {4} give {1, 4}, and this order fixes
    // which row is which in process_chunk_selected.
    void init(const System&, const Device& device) {
        cuda = device.is_cuda();
        atoms = sel_a;
        atoms.insert(atoms.end(), sel_b.begin(), sel_b.end());
        boxes_seen = 0;
    }
    // This relies on init having set both cuda and atoms. The answer picks the road: nullopt leads
    // to process_chunk with whole frames, a list to process_chunk_selected with just those atoms.
    std::optional<AtomList> io_selection() const {
        if (!resolve_reads_own_atoms(kTraits, {.cuda = cuda, .list_ready = !atoms.empty()})) return std::nullopt;
        return AtomList(atoms);
    }
    FrameRequirements frame_requirements() const {
        return resolve_frame_requirements(kTraits, {.pbc_orthorhombic = pbc});
    }
    // Frames are whole here, so the selections' atom numbers index the rows directly. The result
    // is the second atom minus the first, with the same sign as on the selected road.
    void process_chunk(const FrameChunk& c, const System&, const Device&) {
        boxes_seen += c.box.size();
        for (std::size_t f = 0; f < c.n_frames; ++f) {
            const auto rows = c.frame(f);
            const Row4 a = rows[sel_a[0]], b = rows[sel_b[0]];
            out.insert(out.end(), {b[0] - a[0], b[1] - a[1], b[2] - a[2]});
        }
    }
    // Rows follow the combined list, not the system's numbering: with {1, 4}, row 0 is atom 1 and
    // row 1 is atom 4. Indexing by atom number would run past the two rows.
    void process_chunk_selected(const FrameChunk& c, AtomList, const System&, const Device&) {
        boxes_seen += c.box.size();
        for (std::size_t f = 0; f < c.n_frames; ++f) {
            const auto rows = c.frame(f);
            out.insert(out.end(), {rows[1][0] - rows[0][0], rows[1][1] - rows[0][1], rows[1][2] - rows[0][2]});
        }
    }
    // The row count is taken from m.data after the move, because out no longer holds the values:
    // 15 floats give 5 rows. Assigning an empty vector afterwards puts out into a known state for
    // another run.
    PlanOutput finalize() {
        Matrix m{std::move(out), 0, 3};
        m.rows = m.data.size() / 3;
        out = {};
        return m;
    }
};

TEST(PlanTypeTable, TablePlansAreFedWhatTheTableSays) {
    const Executor ex = Executor(make_system(6)).with_chunk_frames(4);
    for (bool pbc : {false, true}) {
        // The first list is the leading run of frames, the second jumps backwards. The plan must
        // get the same kind of data for both, so the checks below do not depend on the list's
        // shape.
        for (const auto& frames : {std::vector<std::uint64_t>{0, 1, 2, 3, 4}, std::vector<std::uint64_t>{4, 0}}) {
            TableVectorPlan plan;
            plan.pbc = pbc;
            plan.sel_a = {1};
            plan.sel_b = {4};
            MemTraj reader(6, 5, true, 5);
            const Matrix m = std::get<Matrix>(ex.run_plan_on_selected_frames(plan, reader, frames));
            EXPECT_EQ(m.rows, frames.size());
            EXPECT_EQ(m.data[0], 3.0f);  // x of atom 4 minus x of atom 1
            // The box count shows what the executor really fed: with pbc one box per listed frame,
            // so 5 or 2, and otherwise none, although the reader has boxes to give.
            EXPECT_EQ(plan.boxes_seen, pbc ? frames.size() : 0u);
        }
    }
    // An empty combined list means whole frames.
    struct WholeFramePlan : TableVectorPlan {
        // The base init fills the list first and the clear follows, so io_selection finds it empty
        // and returns nullopt. This init hides the base one and is not virtual, so the plan must
        // be run under its own type for it to take effect.
        void init(const System& s, const Device& d) {
            TableVectorPlan::init(s, d);
            atoms.clear();
        }
    };
    WholeFramePlan whole;
    whole.sel_a = {0};
    whole.sel_b = {5};
    MemTraj reader(6, 3);
    // Only process_chunk can give this value: it reads rows 0 and 5 of the six-atom frame, and
    // their x values differ by 5.
    EXPECT_EQ(std::get<Matrix>(ex.run_plan(whole, reader)).data[0], 5.0f);
}

TEST(FramesHint, ReservationsNeverFail) {
    std::vector<float> v;
    reserve_for_frames(v, std::nullopt, 3);
    EXPECT_EQ(v.capacity(), 0u);
    reserve_for_frames(v, 100, 3);
    // reserve may allocate more than was asked for, so only a lower bound can be checked.
    EXPECT_GE(v.capacity(), 300u);
    std::vector<float> w;
    // With a 64-bit size the product (2^63 - 1) * 3 wraps round to 2^63 - 3, so multiplying first
    // and looking at the result would not reveal the overflow.
    reserve_for_frames(w, std::numeric_limits<std::size_t>::max() / 2, 3);  // the size overflows
    EXPECT_EQ(w.capacity(), 0u);
    // Here the element count itself fits in a 64-bit size, but 2^62 floats take 2^64 bytes. A
    // plain reserve would throw std::length_error; the hint is only an optimisation, so it must
    // leave the vector as it was.
    reserve_for_frames(w, std::size_t{1} << 62, 1);  // more than the vector can hold
    EXPECT_EQ(w.capacity(), 0u);
}

TEST(PreferredAtoms, ChainEnds) {
    quor_core::AtomTable atoms;
    // Six name entries meet five chain entries, so index 5 has a name but no chain. The hint must
    // cope with a chain column shorter than the atom list.
    atoms.atom_name_ids.assign(6, 0);
    atoms.chain_ids = {1, 1, 2, 2, 3};  // atom 5 lies beyond the chain column
    const System system = System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
    // Atoms 0 and 1 share chain 1, atom 2 is in chain 2 and atom 5 has no chain entry.
    const std::vector<std::uint32_t> two_chains{0, 1, 2, 5};
    EXPECT_EQ(chain_ends_atom_hint(system, two_chains), 4u);
    const std::vector<std::uint32_t> none{5};
    // A selection made up only of an atom without a chain entry still gives 1, not 0.
    EXPECT_EQ(chain_ends_atom_hint(system, none), 1u);
}

}  // namespace
}  // namespace executor_plan_requirements_test
}  // namespace quor_engine::executor::testing
