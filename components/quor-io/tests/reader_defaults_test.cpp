// The interface's default skip and selected-atom read, over a small in-memory reader.
#include <gtest/gtest.h>

#include <vector>

#include "quor_core/error.hpp"
#include "quor_io/reader.hpp"

namespace reader_defaults_test {

using namespace quor_io;
using quor_core::Row3;
using quor_core::Row4;

namespace {

// Frame f, atom a has coordinates (f, a, f*100+a); frames carry a box and a time.
class FakeReader : public TrajReader {
public:
    FakeReader(std::size_t atoms, std::size_t frames, bool extras = false)
        : atoms_(atoms), frames_(frames), extras_(extras) {}
    std::size_t n_atoms() const override { return atoms_; }
    std::optional<std::size_t> n_frames_hint() const override { return frames_; }
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override {
        requests.push_back(max_frames);
        out.reset(atoms_, max_frames);
        std::size_t n = 0;
        while (n < max_frames && pos_ < frames_) {
            auto rows = out.start_frame(FrameBox::orthorhombic(10, 10, 10), float(pos_) * 2.0f);
            for (std::size_t a = 0; a < atoms_; ++a) rows[a] = {float(pos_), float(a), float(pos_ * 100 + a), 1.0f};
            if (extras_) out.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
            ++pos_;
            ++n;
        }
        return n;
    }
    std::vector<std::size_t> requests;

private:
    std::size_t atoms_, frames_, pos_ = 0;
    bool extras_;
};

}  // namespace

TEST(ReaderDefaults, SkipWorksInBatchesAndStopsAtTheEnd) {
    FakeReader r(2, 300);
    EXPECT_EQ(r.skip_frames(0), 0u);
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(r.skip_frames(1000), 300u);
    EXPECT_EQ(r.requests, (std::vector<std::size_t>{256, 256, 256}));
}

TEST(ReaderDefaults, SelectedReadKeepsListOrderAndRepeats) {
    FakeReader r(6, 3);
    FrameChunkBuilder out(0, 2);
    const std::vector<std::uint32_t> idx{5, 2, 2};
    ASSERT_EQ(r.read_chunk_selected(2, idx, out), 2u);
    auto c = out.finish_take();
    ASSERT_EQ(c.n_atoms, 3u);
    EXPECT_EQ(c.coords[0], (Row4{0, 5, 5, 1}));
    EXPECT_EQ(c.coords[1], (Row4{0, 2, 2, 1}));
    EXPECT_EQ(c.coords[5], (Row4{1, 2, 102, 1}));
    EXPECT_EQ(c.box.size(), 2u);
    ASSERT_TRUE(c.time_ps);
    EXPECT_EQ((*c.time_ps)[1], 2.0f);
    out.reclaim(std::move(c));
    // max_frames 0 reads one frame; at the end the output is reset to the list's length and empty.
    EXPECT_EQ(r.read_chunk_selected(0, idx, out), 1u);
    EXPECT_EQ(r.read_chunk_selected(4, idx, out), 0u);
    EXPECT_EQ(out.n_atoms(), 3u);
    EXPECT_EQ(out.n_frames(), 0u);
}

TEST(ReaderDefaults, SelectedReadRejectsOutOfRangeIndexBeforeReading) {
    FakeReader r(4, 2);
    FrameChunkBuilder out(0, 1);
    const std::vector<std::uint32_t> idx{1, 4};
    try {
        r.read_chunk_selected(1, idx, out);
        FAIL();
    } catch (const TrajError& e) {
        EXPECT_STREQ(e.what(), "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
    }
    EXPECT_TRUE(r.requests.empty());
    FrameChunkBuilder b(4, 1);
    ASSERT_EQ(r.read_chunk(1, b), 1u);
    EXPECT_EQ(b.finish_take().coords[0][0], 0.0f);  // still the first frame
}

TEST(ReaderDefaults, EmptySelectionGivesZeroAtomFrames) {
    FakeReader r(4, 2);
    FrameChunkBuilder out(0, 2);
    EXPECT_EQ(r.read_chunk_selected(2, {}, out), 2u);
    auto c = out.finish_take();
    EXPECT_EQ(c.n_frames, 2u);
    EXPECT_EQ(c.n_atoms, 0u);
}

TEST(ReaderDefaults, VelocitiesWantedButAbsent) {
    {
        FakeReader r(3, 1, /*extras=*/true);
        FrameChunkBuilder out(0, 1);
        out.include_velocities = true;
        const std::vector<std::uint32_t> idx{0};
        ASSERT_EQ(r.read_chunk_selected(1, idx, out), 1u);
        EXPECT_FALSE(out.finish_take().velocities.has_value());
    }
    {
        FakeReader r(3, 1, /*extras=*/false);
        FrameChunkBuilder out(0, 1);
        out.include_velocities = true;
        const std::vector<std::uint32_t> idx{0};
        try {
            r.read_chunk_selected(1, idx, out);
            FAIL();
        } catch (const TrajError& e) {
            EXPECT_STREQ(e.what(), "parse error: frame chunk velocity buffer size mismatch");
        }
    }
}

TEST(SelectionSupport, ValidateAndMaterialize) {
    EXPECT_NO_THROW(validate_selection({}, 0));
    const std::vector<std::uint32_t> idx{3, 1, 3};
    EXPECT_EQ(validate_and_materialize_selection(idx, 4), (std::vector<std::size_t>{3, 1, 3}));
    EXPECT_THROW(validate_selection(idx, 3), TrajError);
}

}  // namespace reader_defaults_test
