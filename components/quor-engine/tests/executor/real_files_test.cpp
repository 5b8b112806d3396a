// The executor over every reader type, on real files: MDAnalysisTests data where the set has the
// format, otherwise files written by our own writers. Every run's frames are checked against a
// plain read of the same file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>

#include "quor_engine/executor/frame_collection.hpp"
#include "quor_io/cpt.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/gro_traj.hpp"
#include "quor_io/gromos96_traj.hpp"
#include "quor_io/h5md.hpp"
#include "quor_io/pdb_traj.hpp"
#include "quor_io/tng.hpp"
#include "quor_io/trr.hpp"
#include "quor_io/xtc.hpp"
#include "quor_io/xyz_traj.hpp"
#include "test_support.hpp"

// Unlike the other test files, this one keeps no namespace of its own: the typed tests' names
// carry their types' namespaces, and the names CTest lists stay as they are.
namespace quor_engine::executor::testing {
namespace {

namespace fs = std::filesystem;
using quor_core::Row3;

// A directory of files written for one test, removed afterwards.
class Scratch {
public:
    // The random number keeps apart the directories of tests that run at the same time in separate
    // processes, which would otherwise write files of the same names.
    Scratch() : path_(fs::temp_directory_path() / ("quor_engine_" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path_);
    }
    // The error_code form reports a failed removal through ec instead of throwing. An exception
    // leaving a destructor would end the whole test program, so a directory that cannot be removed
    // is simply left behind.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Coordinates change with the frame, so a frame served in the wrong place shows up. Atom 2 of
// frame 4 is at x = 3 + 1 = 4, y = 2 + 2 = 4, z = 6 - 0.5 = 5.5. Rounding by a file format does no
// harm, because the tests compare with a read of the file and not with these numbers.
std::vector<Row3> moving_coords(std::size_t n_atoms, std::size_t frame) {
    std::vector<Row3> c(n_atoms);
    for (std::size_t a = 0; a < n_atoms; ++a)
        c[a] = {1.5f * a + 0.25f * frame, 2.0f + 0.5f * frame, 3.0f * a - 0.125f * frame};
    return c;
}

// Each case type offers the same three things to the fixture: a Reader type, file() to find or
// write the file, and open(). The file name is a template argument so that each data file makes a
// type of its own.
template <class R, const char* Name>
struct DataFile {
    using Reader = R;
    // The scratch directory is unused because the data file is read where it lies. An empty result
    // makes the fixture skip the test.
    static std::optional<fs::path> file(const Scratch&) { return mdanalysis_data(Name); }
    static std::unique_ptr<R> open(const fs::path& p) { return R::open(p); }
};

// These are named arrays because a string literal cannot itself be a template argument, while an
// array with static storage can.
constexpr char kDcd[] = "adk_dims.dcd";
constexpr char kXtc[] = "xtc_test_only_10_frame_10_atoms.xtc";
constexpr char kTrr[] = "trr_test_only_10_frame_10_atoms.trr";
constexpr char kGro[] = "two_water_gro_multiframe.gro";
constexpr char kPdb[] = "nmr_neopetrosiamide.pdb";
constexpr char kTng[] = "argon_npt_compressed_uneven.tng";
constexpr char kXyz[] = "2r9r-1b.xyz";

// Seven frames of five atoms are written with one box edge growing by 1 per frame, so frame 3 has
// 33 where frame 0 has 30. A box paired with the wrong frame therefore fails the comparison.
struct Gromos96File {
    using Reader = quor_io::Gromos96TrajReader;
    static std::optional<fs::path> file(const Scratch& dir) {
        const fs::path p = dir / "moving.g96";
        auto w = quor_io::Gromos96TrajWriter::create(p, 5);
        for (std::size_t f = 0; f < 7; ++f)
            w->write_frame(moving_coords(5, f), FrameBox::orthorhombic(30.0f + f, 31.0f, 32.0f), f * 10, 0.5f * f,
                           std::nullopt);
        // The frames have to be in the file before its path is returned, since SetUp opens it
        // straight away.
        w->flush();
        return p;
    }
    static std::unique_ptr<Reader> open(const fs::path& p) { return Reader::open(p); }
};

// The H5MD files of the data set keep their particles under other group names than ours.
struct H5mdFile {
    using Reader = quor_io::H5mdReader;
    // Nine frames of six atoms are written, and the second box edge grows with the frame. The
    // velocities go into the file too, but the fixture compares only coordinates, boxes and times.
    static std::optional<fs::path> file(const Scratch& dir) {
        const fs::path p = dir / "moving.h5md";
        auto w = quor_io::H5mdWriter::create(p, 6);
        const std::vector<Row3> vel(6, Row3{0.5f, 0.0f, -0.5f});
        for (std::size_t f = 0; f < 9; ++f)
            w->write_frame(moving_coords(6, f), FrameBox::orthorhombic(40.0f, 40.0f + f, 41.0f), f, 0.2f * f,
                           std::span<const Row3>(vel), std::nullopt);
        w->flush();
        return p;
    }
    static std::unique_ptr<Reader> open(const fs::path& p) { return Reader::open(p); }
};

// This case has a single frame, which makes it the edge case for the frame lists: n is 1, so {0,
// 1, 2} already runs past the end and n - 2 is negative.
struct CptFile {
    using Reader = quor_io::CptReader;
    static std::optional<fs::path> file(const Scratch& dir) {
        const fs::path p = dir / "state.cpt";
        auto w = quor_io::CptWriter::create(p, 4);
        const std::vector<Row3> vel(4, Row3{0.1f, 0.2f, 0.3f});
        w->write_frame(moving_coords(4, 3), FrameBox::orthorhombic(20.0f, 21.0f, 22.0f), 300, 12.0f,
                       std::span<const Row3>(vel), 0.25f);
        w->flush();
        return p;
    }
    static std::unique_ptr<Reader> open(const fs::path& p) { return Reader::open(p); }
};

using ReaderCases =
    ::testing::Types<DataFile<quor_io::DcdReader, kDcd>, DataFile<quor_io::XtcReader, kXtc>,
                     DataFile<quor_io::TrrReader, kTrr>, DataFile<quor_io::GroTrajReader, kGro>,
                     DataFile<quor_io::PdbTrajReader, kPdb>, H5mdFile,
                     DataFile<quor_io::TngReader, kTng>, DataFile<quor_io::XyzTrajReader, kXyz>, Gromos96File,
                     CptFile>;

// The fixture holds one plain read of the case's file as the reference, and each test runs the
// executor on freshly opened readers of the same file and compares.
template <class Case>
class ExecutorOnReader : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = Case::file(scratch_);
        // Skipping in SetUp also keeps the test body from running, so the bodies may use path_ and
        // reference_ without checking them.
        if (!path_) GTEST_SKIP() << "test data missing";
        auto reader = open();
        reference_ = read_reference(*reader);
        // This must stop SetUp, because the next line takes the atom count from the first frame.
        ASSERT_FALSE(reference_.empty());
        n_atoms_ = reference_[0].coords.size();
    }
    // Each call gives a new reader at the start of the file. A run uses up its reader, so every
    // run and every reference read needs its own.
    std::unique_ptr<typename Case::Reader> open() const { return Case::open(*path_); }

    // Every frame with its box and time, read plainly.
    static std::vector<SelectedFrame> read_reference(quor_io::TrajReader& reader) {
        std::vector<SelectedFrame> out;
        // The chunk size of 7 differs from the 2, 3 and 4 used in the tests, so chunk borders fall
        // elsewhere and a mistake tied to them is less likely to hide in both reads.
        FrameChunkBuilder b(reader.n_atoms(), 7);
        while (reader.read_chunk(7, b) > 0) {
            const FrameChunk chunk = b.finish_take();
            for (std::size_t i = 0; i < chunk.n_frames; ++i) out.push_back(extract_chunk_frame(chunk, i));
        }
        return out;
    }

    // The plan saw exactly the listed reference frames, in order, with box and time as it asked.
    void expect_frames(const RecordingPlan& plan, const std::vector<std::uint64_t>& frames,
                       const std::vector<std::uint32_t>* atoms = nullptr) const {
        // Order and repeats are kept: {2, 2, 0} must give three seen frames. An index past the end
        // is left out of the expectation.
        std::vector<std::uint64_t> served;
        for (std::uint64_t f : frames)
            if (f < reference_.size()) served.push_back(f);
        // The loop indexes plan.frames by position, so a wrong count has to end the check here.
        ASSERT_EQ(plan.frames.size(), served.size());
        for (std::size_t i = 0; i < served.size(); ++i) {
            const SelectedFrame& ref = reference_[served[i]];
            const SeenFrame& seen = plan.frames[i];
            if (atoms) {
                ASSERT_EQ(seen.rows.size(), atoms->size());
                // Seen row j belongs to the j-th listed atom, not to atom j, so the check also
                // covers the order of the list.
                for (std::size_t j = 0; j < atoms->size(); ++j) EXPECT_EQ(seen.rows[j], ref.coords[(*atoms)[j]]);
            } else {
                EXPECT_EQ(seen.rows, ref.coords) << "frame " << served[i];
            }
            if (plan.requirements.include_box) {
                EXPECT_EQ(seen.box, std::optional<FrameBox>(ref.box));
            } else {
                EXPECT_FALSE(seen.box.has_value());
            }
            // Some files carry no times. When the plan asked for them and the reference has none,
            // neither branch applies and the seen time is not compared.
            if (plan.requirements.include_time && ref.time) {
                EXPECT_EQ(seen.time, ref.time);
            } else if (!plan.requirements.include_time) {
                EXPECT_FALSE(seen.time.has_value());
            }
        }
    }

    // The directory lives as long as the fixture, so it outlasts the readers that the test bodies
    // open as local variables.
    Scratch scratch_;
    std::optional<fs::path> path_;
    std::vector<SelectedFrame> reference_;
    std::size_t n_atoms_ = 0;
};
TYPED_TEST_SUITE(ExecutorOnReader, ReaderCases);

// The members are reached through this-> because the fixture is a base class that depends on the
// type parameter, where plain names would not be looked up.
TYPED_TEST(ExecutorOnReader, WholeRunMatchesPlainRead) {
    const Executor ex = Executor(make_system(this->n_atoms_)).with_chunk_frames(3);
    auto reader = this->open();
    RecordingPlan plan;
    ex.run_plan(plan, *reader);
    std::vector<std::uint64_t> all(this->reference_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    this->expect_frames(plan, all);
    EXPECT_EQ(plan.log.back(), "finalize");

    // The first reader is at its end by now, so counting needs a fresh one.
    auto again = this->open();
    EXPECT_EQ(count_frames(*again, 4), this->reference_.size());
}

TYPED_TEST(ExecutorOnReader, FrameListsOnBothRoads) {
    // The count is made signed because the requests below subtract from it and hold negative
    // indexes; with one frame, n - 2 is -1.
    const std::int64_t n = static_cast<std::int64_t>(this->reference_.size());
    std::vector<std::vector<std::int64_t>> requests{
        {},  {0},          {0, 1, 2},     {0, 1, 2, n + 3},  // prefixes, one running past the end
        {-1, 0},       {2, 2, 0},    {1, n + 5, 0},    {n - 1, n - 1}, {n + 2}, {-1, -n},
        {1, 2},        {n - 2, n - 1, n},  {n + 1, n + 2}};  // blocks further on, two running past the end
    requests.emplace_back(static_cast<std::size_t>(n + 1));  // the whole trajectory and one frame more
    // The vector starts as n + 1 zeros and becomes 0 to n. Its last index is one past the end, so
    // this request must be refused even though all the frames before it exist.
    std::iota(requests.back().begin(), requests.back().end(), std::int64_t{0});
    for (const FrameRequirements req : {FrameRequirements{true, true}, FrameRequirements{false, false}}) {
        for (const auto& request : requests) {
            const bool negative = std::any_of(request.begin(), request.end(), [](std::int64_t i) { return i < 0; });
            std::vector<std::uint64_t> frames;
            // The executor takes unsigned indexes, so a list with a negative entry is first
            // converted against the frame count. Other lists go in unchanged, which leaves it to
            // the executor to find indexes that are too large.
            if (negative) {
                frames = normalize_frame_indices(request, static_cast<std::uint64_t>(n));
            } else {
                frames.assign(request.begin(), request.end());
            }
            const Executor ex = Executor(make_system(this->n_atoms_)).with_chunk_frames(2);
            auto reader = this->open();
            RecordingPlan plan;
            plan.requirements = req;
            SCOPED_TRACE(::testing::PrintToString(request));
            // A frame the trajectory does not have is refused, naming it and the frame count.
            const auto missing = std::find_if(frames.begin(), frames.end(), [&](std::uint64_t f) { return f >= std::uint64_t(n); });
            if (missing != frames.end()) {
                // Which index the error names depends on the list. For a list 0, 1, 2, ... it is
                // the last one: {0, 1, 2} on a one-frame file names 2, though 1 is missing too.
                // For other lists it is the first missing one, so {1, n + 5, 0} on a longer file
                // names n + 5.
                const std::uint64_t named = is_contiguous_prefix(frames) ? frames.size() - 1 : *missing;
                expect_error([&] { ex.run_plan_on_selected_frames(plan, *reader, frames); }, TrajError::Kind::Invalid,
                             "frame index " + std::to_string(named) + " is out of range: the trajectory has " +
                                 std::to_string(n) + " frames");
                continue;
            }
            ex.run_plan_on_selected_frames(plan, *reader, frames);
            this->expect_frames(plan, frames);
            EXPECT_EQ(plan.log.back(), "finalize");
        }
    }
}

TYPED_TEST(ExecutorOnReader, OwnAtomsOnBothRoads) {
    // The last atom comes before the first, so rows returned in file order instead of list order
    // would fail the comparison.
    const std::vector<std::uint32_t> atoms{static_cast<std::uint32_t>(this->n_atoms_ - 1), 0};
    const std::size_t n = this->reference_.size();
    // The first list is a leading run of frames, shortened to {0, 0} on a one-frame file so that
    // it stays in range. The second goes back and repeats a frame.
    for (const std::vector<std::uint64_t>& frames :
         {std::vector<std::uint64_t>{0, std::min<std::uint64_t>(1, n - 1)}, std::vector<std::uint64_t>{n - 1, 0, n - 1}}) {
        const Executor ex = Executor(make_system(this->n_atoms_)).with_chunk_frames(2);
        auto reader = this->open();
        RecordingPlan plan;
        plan.selection = atoms;
        ex.run_plan_on_selected_frames(plan, *reader, frames);
        this->expect_frames(plan, frames, &atoms);
    }
}

TYPED_TEST(ExecutorOnReader, AtomCountMismatch) {
    const Executor ex(make_system(this->n_atoms_ + 1));
    // One list is a leading run and the other repeats a frame, so the atom count is checked
    // however the frames are reached. The empty log shows that the check comes before the plan's
    // first operation.
    for (const std::vector<std::uint64_t>& frames : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0, 0}}) {
        auto reader = this->open();
        RecordingPlan plan;
        expect_error([&] { ex.run_plan_on_selected_frames(plan, *reader, frames); }, TrajError::Kind::Mismatch,
                     "trajectory atom count does not match system (trajectory " + std::to_string(this->n_atoms_) +
                         " atoms, system " + std::to_string(this->n_atoms_ + 1) + " atoms)");
        EXPECT_TRUE(plan.log.empty());
    }
}

}  // namespace
}  // namespace quor_engine::executor::testing
