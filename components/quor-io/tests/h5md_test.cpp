// H5MD reader and writer: round trips, the file layout written, unit handling, box layouts,
// malformed files and the real H5MD files of MDAnalysisTests.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_io/h5md.hpp"
#include "quor_test_support.hpp"

namespace h5md_test {

using namespace quor_io;
using quor_core::Row3;
using quor_core::Row4;
using quor_core::TrajError;
namespace fs = std::filesystem;

namespace {

using quor_test::scratch_file;

template <class F>
TrajError expect_error(F&& f) {
    return quor_test::caught<TrajError>(f).value_or(TrajError::invalid("none"));
}

// The MDAnalysisTests data directory, or an empty path when it is not installed.
fs::path mdanalysis_data_dir() { return quor_test::mdanalysis_data_dir().value_or(fs::path()); }

// Small HDF5 fixture builder over the C API.
class H5File {
public:
    explicit H5File(const fs::path& path) {
        // HDF5 prints its error stack to stderr by default. This turns that off, since many tests
        // here provoke errors on purpose.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        lcpl_ = H5Pcreate(H5P_LINK_CREATE);
        // Missing parent groups are created along with a dataset, so a path such as
        // /particles/system/position/value can be given without making each group first.
        H5Pset_create_intermediate_group(lcpl_, 1);
    }
    // The file is complete on disk once this has run. Tests therefore keep the builder in an inner
    // block and open the reader after that block ends.
    ~H5File() {
        H5Pclose(lcpl_);
        H5Fclose(file_);
    }
    // A float dataset of the given shape (values cycle through `data`, zero when empty).
    void floats(const std::string& path, std::vector<hsize_t> dims, std::vector<float> data = {}) {
        std::size_t n = 1;
        for (hsize_t d : dims) n *= d;
        std::vector<float> values(n, 0.0f);
        // The check for empty data also keeps the modulo from dividing by zero. With dims {1, 2,
        // 3} and data {2.0} all six values become 2.0.
        for (std::size_t i = 0; i < n && !data.empty(); ++i) values[i] = data[i % data.size()];
        dataset(path, dims, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, values.data());
    }
    // Unlike the float version, nothing is repeated or filled in here: data must hold at least as
    // many values as the dims multiply to, or the write reads past its end.
    void doubles(const std::string& path, std::vector<hsize_t> dims, std::vector<double> data) {
        dataset(path, dims, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, data.data());
    }
    void unit(const std::string& path, const std::string& text) {
        // The attribute hangs on an existing dataset, so the dataset has to be created before its
        // unit is set. The other two unit methods need the same order.
        hid_t ds = H5Dopen2(file_, path.c_str(), H5P_DEFAULT);
        hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t attr = H5Acreate2(ds, "unit", type, space, H5P_DEFAULT, H5P_DEFAULT);
        const char* p = text.c_str();
        // For a variable-length string HDF5 expects the address of a char pointer, not the
        // characters themselves, hence &p.
        H5Awrite(attr, type, &p);
        H5Aclose(attr);
        H5Sclose(space);
        H5Tclose(type);
        H5Dclose(ds);
    }
    // The unit is stored as an array of 8-bit integers. With the default signed file type HDF5
    // limits values above 127 to 127 when it converts, so a test that needs such bytes intact has
    // to pass an unsigned type.
    void unit_bytes(const std::string& path, std::vector<std::uint8_t> bytes, hid_t file_type = H5T_STD_I8LE) {
        hid_t ds = H5Dopen2(file_, path.c_str(), H5P_DEFAULT);
        const hsize_t n = bytes.size();
        hid_t space = H5Screate_simple(1, &n, nullptr);
        hid_t attr = H5Acreate2(ds, "unit", file_type, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(attr, H5T_NATIVE_UINT8, bytes.data());
        H5Aclose(attr);
        H5Sclose(space);
        H5Dclose(ds);
    }
    void unit_fixed(const std::string& path, const std::string& text) {
        hid_t ds = H5Dopen2(file_, path.c_str(), H5P_DEFAULT);
        hid_t type = H5Tcopy(H5T_C_S1);
        // The size is exactly the length of the text, with no room for a closing NUL, so the
        // reader must take the length from the type. HDF5 does not accept size 0, so the text must
        // not be empty.
        H5Tset_size(type, text.size());
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t attr = H5Acreate2(ds, "unit", type, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(attr, type, text.data());
        H5Aclose(attr);
        H5Sclose(space);
        H5Tclose(type);
        H5Dclose(ds);
    }

private:
    void dataset(const std::string& path, const std::vector<hsize_t>& dims, hid_t file_type, hid_t mem_type,
                 const void* data) {
        hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        hid_t ds = H5Dcreate2(file_, path.c_str(), file_type, space, lcpl_, H5P_DEFAULT, H5P_DEFAULT);
        std::size_t n = 1;
        for (hsize_t d : dims) n *= d;
        // A shape with a zero in it, such as {0, 2, 3}, gives a dataset that exists but has no
        // values. There is nothing to write then, and the data pointer may be null.
        if (n) H5Dwrite(ds, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
        H5Sclose(space);
        H5Dclose(ds);
    }
    hid_t file_;
    hid_t lcpl_;
};

const std::string kPos = "/particles/system/position/value";
const std::string kTime = "/particles/system/position/time";
const std::string kBox = "/particles/system/box/edges/value";
const std::string kVel = "/particles/system/velocity/value";
const std::string kForce = "/particles/system/force/value";

// Reads from the current cursor to the end and joins the chunks into one, so a caller that wants
// the whole file again must set the cursor back first.
FrameChunk read_all(H5mdReader& r, std::size_t chunk, FrameChunkBuilder& b) {
    FrameChunk all;
    all.n_atoms = r.n_atoms();
    while (r.read_chunk(chunk, b) > 0) {
        FrameChunk c = b.finish_take();
        all.coords.insert(all.coords.end(), c.coords.begin(), c.coords.end());
        all.box.insert(all.box.end(), c.box.begin(), c.box.end());
        if (c.time_ps) {
            if (!all.time_ps) all.time_ps.emplace();
            all.time_ps->insert(all.time_ps->end(), c.time_ps->begin(), c.time_ps->end());
        }
        // A chunk without velocities adds no rows, and the same holds for times and forces.
        // Indexing the joined rows by frame number is thus valid only up to the first chunk that
        // lacks them.
        if (c.velocities) {
            if (!all.velocities) all.velocities.emplace();
            all.velocities->insert(all.velocities->end(), c.velocities->begin(), c.velocities->end());
        }
        if (c.forces) {
            if (!all.forces) all.forces.emplace();
            all.forces->insert(all.forces->end(), c.forces->begin(), c.forces->end());
        }
        all.n_frames += c.n_frames;
    }
    return all;
}

std::vector<Row3> frame_rows(std::size_t n, float base) {
    std::vector<Row3> rows(n);
    // Atoms differ from each other in all three columns, so a mix-up of atoms or axes shows. With
    // base 1, atom 2 is {3, 0, 2.5}; z does not depend on the base.
    for (std::size_t i = 0; i < n; ++i) rows[i] = {base + float(i), base - float(i) * 0.5f, float(i) * 1.25f};
    return rows;
}

}  // namespace

// ---- writer and round trip ----

TEST(H5md, WriterRoundTripThroughReader) {
    const fs::path p = scratch_file("roundtrip.h5md");
    const std::size_t n = 4;
    quor_core::Mat3f tric{{{30.0f, 0.0f, 0.0f}, {5.0f, 40.0f, 0.0f}, {1.0f, 2.0f, 50.0f}}};
    {
        auto w = H5mdWriter::create(p, n);
        const auto v0 = frame_rows(n, 0.5f), f0 = frame_rows(n, -3.0f);
        w->write_frame(frame_rows(n, 1.0f), FrameBox::orthorhombic(30, 40, 50), 0, 0.0f, v0, f0);
        w->write_frame(frame_rows(n, 2.0f), FrameBox::triclinic(tric), 10, 0.5f, v0, f0);
        // This frame leaves out the time and both optional arrays, and its step 7 is lower than
        // the 10 before it: steps are stored as given and need not rise.
        w->write_frame(frame_rows(n, 3.0f), FrameBox::orthorhombic(31, 41, 51), 7, std::nullopt, std::nullopt,
                       std::nullopt);
        EXPECT_EQ(w->frames_written(), 3u);
        w->flush();
    }
    auto r = H5mdReader::open(p);
    EXPECT_EQ(r->n_atoms(), n);
    EXPECT_EQ(r->n_frames_hint(), 3u);
    // The builder is made for 0 atoms, and the chunks still come out with the reader's atom count.
    FrameChunkBuilder b(0, 1);
    b.include_velocities = b.include_forces = true;
    FrameChunk c = read_all(*r, 8, b);
    ASSERT_EQ(c.n_frames, 3u);
    for (std::size_t f = 0; f < 3; ++f) {
        const auto expect = frame_rows(n, float(f + 1));
        for (std::size_t a = 0; a < n; ++a)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.coords[f * n + a][k], expect[a][k], 1e-5f);
        // The fourth component of a coordinate row is 1, not padding of unknown content.
        EXPECT_EQ(c.coords[f * n][3], 1.0f);
    }
    ASSERT_TRUE(c.time_ps);
    // The last time is the step number 7, used because that frame was written without a time.
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 0.5f, 7.0f}));
    ASSERT_EQ(c.box.size(), 3u);
    EXPECT_EQ(c.box[0].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(c.box[0].lengths[1], 40.0f, 1e-4f);
    ASSERT_EQ(c.box[1].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(c.box[1].matrix[1][0], 5.0f, 1e-5f);
    EXPECT_NEAR(c.box[1].matrix[2][1], 2.0f, 1e-5f);
    // Velocities and forces of frames 0 and 1; frame 2 has none and reads as NaN rows.
    ASSERT_TRUE(c.velocities && c.forces);
    const auto v0 = frame_rows(n, 0.5f), f0 = frame_rows(n, -3.0f);
    // Rows run frame by frame, so n + 2 is atom 2 of frame 1. Both frames were given the same
    // velocities, which is why the expected row comes from v0.
    EXPECT_NEAR((*c.velocities)[n + 2][0], v0[2][0], 1e-5f);
    EXPECT_EQ((*c.forces)[3], f0[3]);
    // A frame without velocities inside a chunk that has them is recognised by its NaN rows, so
    // both the query and the raw value are checked.
    EXPECT_FALSE(c.has_velocities(2));
    EXPECT_TRUE(std::isnan((*c.velocities)[2 * n + 1][0]));

    // The layout: shared step/time datasets, units, shapes and metadata, seen through HDF5 itself.
    hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // The result is sized from the dataset itself, so comparing with a list of three also proves
    // that exactly three entries were stored.
    auto read_i64 = [&](const char* path) {
        hid_t ds = H5Dopen2(file, path, H5P_DEFAULT);
        std::vector<std::int64_t> v(8, -1);
        hid_t sp = H5Dget_space(ds);
        v.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(sp)));
        H5Dread(ds, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
        H5Sclose(sp);
        H5Dclose(ds);
        return v;
    };
    EXPECT_EQ(read_i64("/particles/system/position/step"), (std::vector<std::int64_t>{0, 10, 7}));
    // One velocity row per frame once the group exists: NaN rows for frame 2, which has none.
    EXPECT_EQ(read_i64("/particles/system/velocity/step"), (std::vector<std::int64_t>{0, 10, 7}));
    H5O_info_t a{}, bi{};
    H5Oget_info_by_name(file, "/particles/system/position/time", &a, H5P_DEFAULT);
    H5Oget_info_by_name(file, "/particles/system/box/edges/time", &bi, H5P_DEFAULT);
    // Equal object addresses mean that both paths lead to one dataset through hard links. The
    // box's times are therefore the position times themselves and not a copy that could drift
    // apart.
    EXPECT_EQ(a.addr, bi.addr);
    hid_t ds = H5Dopen2(file, kPos.c_str(), H5P_DEFAULT);
    std::vector<float> raw(3 * n * 3);
    H5Dread(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data());
    // Read directly, the file holds nm: the first coordinate of 1 Å is stored as 0.1.
    EXPECT_FLOAT_EQ(raw[0], 1.0f * 0.1f);
    hid_t dcpl = H5Dget_create_plist(ds);
    hsize_t chunk[3];
    EXPECT_EQ(H5Pget_chunk(dcpl, 3, chunk), 3);
    // A chunk of the dataset covers one frame and all atoms, so reading a single frame touches no
    // other frame's data.
    EXPECT_EQ(chunk[0], 1u);
    EXPECT_EQ(chunk[1], n);
    H5Pclose(dcpl);
    H5Dclose(ds);
    H5Fclose(file);
}

TEST(H5md, WriterCreatesOptionalGroupsWithTheirFirstData) {
    // A velocity or force group, or the box's edges, that is present holds a value for every frame
    // to readers such as MDAnalysis; groups no frame supplied are not written.
    const fs::path p = scratch_file("lazy.h5md");
    const std::size_t n = 3;
    {
        auto w = H5mdWriter::create(p, n);
        w->write_frame(frame_rows(n, 1.0f), FrameBox::none(), 0, 0.0f, std::nullopt, std::nullopt);
        // The file is inspected halfway, while the writer is still open, because the frames that
        // follow add the very groups that must be absent now.
        w->flush();
        hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        for (const char* path : {"/particles/system/velocity", "/particles/system/force", "/particles/system/box/edges"})
            EXPECT_EQ(H5Lexists(file, path, H5P_DEFAULT), 0) << path;
        // H5Lexists gives 0 for a missing last link but a negative value if a parent is missing,
        // so the check above also requires the box group to exist. It is there from the start with
        // its boundary attribute, even without edges.
        EXPECT_GT(H5Aexists_by_name(file, "/particles/system/box", "boundary", H5P_DEFAULT), 0);
        H5Fclose(file);
        // Forces first appear in the second frame, so the writer has to fill in a row for the
        // frame before it to keep the rows in step with the positions.
        w->write_frame(frame_rows(n, 2.0f), FrameBox::none(), 5, 0.5f, std::nullopt, frame_rows(n, 9.0f));
        // The first box arrives with frame 2, which brings no forces. This one call must add
        // earlier box rows for frames 0 and 1 and also a NaN force row for itself.
        w->write_frame(frame_rows(n, 3.0f), FrameBox::orthorhombic(30, 40, 50), 9, 1.0f, std::nullopt,
                       std::nullopt);
    }
    hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(H5Lexists(file, "/particles/system/velocity", H5P_DEFAULT), 0);
    const auto rows = [&](const char* path) {
        hid_t ds = H5Dopen2(file, path, H5P_DEFAULT);
        hid_t sp = H5Dget_space(ds);
        // Three slots are enough because the datasets asked about here have at most three axes;
        // the first axis counts the frames.
        hsize_t dims[3] = {0, 0, 0};
        H5Sget_simple_extent_dims(sp, dims, nullptr);
        H5Sclose(sp);
        H5Dclose(ds);
        return dims[0];
    };
    EXPECT_EQ(rows("/particles/system/force/value"), 3u);  // NaN rows for frames 0 and 2
    EXPECT_EQ(rows("/particles/system/box/edges/value"), 3u);
    EXPECT_EQ(rows("/particles/system/box/edges/step"), 3u);
    H5O_info_t a{}, b{};
    H5Oget_info_by_name(file, "/particles/system/position/step", &a, H5P_DEFAULT);
    H5Oget_info_by_name(file, "/particles/system/box/edges/step", &b, H5P_DEFAULT);
    // The step dataset is linked and not copied, even though the box edges were created two frames
    // after the positions.
    EXPECT_EQ(a.addr, b.addr);
    H5Fclose(file);

    auto r = H5mdReader::open(p);
    FrameChunkBuilder builder(0, 1);
    builder.include_velocities = builder.include_forces = true;
    FrameChunk c = read_all(*r, 8, builder);
    ASSERT_EQ(c.n_frames, 3u);
    // Velocities were wanted too, but the file has no such group, so the chunk carries none at
    // all. Forces exist for one frame and so come as an array with NaN rows.
    EXPECT_FALSE(c.velocities);
    ASSERT_TRUE(c.forces);
    EXPECT_FALSE(c.has_forces(0) || c.has_forces(2));
    EXPECT_TRUE(c.has_forces(1));
    EXPECT_EQ(c.box[0], FrameBox::none());  // zero rows before the first box: no box
    EXPECT_NEAR(c.box[2].lengths[1], 40.0f, 1e-4f);
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 0.5f, 1.0f}));
}

TEST(H5md, WriterRejectsBadFramesWithoutWriting) {
    const fs::path p = scratch_file("reject.h5md");
    EXPECT_EQ(expect_error([&] { H5mdWriter::create(scratch_file("none.h5md"), 0); }).message(),
              "H5MD writer requires at least one atom");
    EXPECT_FALSE(fs::exists(scratch_file("none.h5md")));
    auto w = H5mdWriter::create(p, 3);
    const auto rows = frame_rows(3, 1.0f), short_rows = frame_rows(2, 1.0f);
    struct Case {
        const char* message;
        quor_core::TrajError::Kind kind;
        std::function<void()> call;
    };
    // The first three cases each make one array too short. The last step, 2^63, is one more than
    // the largest signed 64-bit value, and HDF5 steps are stored signed here.
    const std::vector<Case> cases{
        {"coordinate atom count 2 does not match writer atom count 3", TrajError::Kind::Mismatch,
         [&] { w->write_frame(short_rows, FrameBox::none(), 0, std::nullopt, std::nullopt, std::nullopt); }},
        {"velocity atom count 2 does not match writer atom count 3", TrajError::Kind::Mismatch,
         [&] { w->write_frame(rows, FrameBox::none(), 0, std::nullopt, short_rows, std::nullopt); }},
        {"force atom count 2 does not match writer atom count 3", TrajError::Kind::Mismatch,
         [&] { w->write_frame(rows, FrameBox::none(), 0, std::nullopt, std::nullopt, short_rows); }},
        {"H5MD step does not fit in i64", TrajError::Kind::Invalid,
         [&] { w->write_frame(rows, FrameBox::none(), 1ull << 63, std::nullopt, std::nullopt, std::nullopt); }},
    };
    for (const auto& c : cases) {
        const TrajError e = expect_error(c.call);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.kind(), c.kind);
    }
    // The same writer takes all four refusals, so a partly written frame from any of them would
    // show in this count or in the file opened below.
    EXPECT_EQ(w->frames_written(), 0u);
    w->flush();
    // Nothing was written: the file still has no position frame.
    const TrajError e = expect_error([&] { H5mdReader::open(p); });
    // A position dataset without frames is reported as missing, just like one that is not there.
    EXPECT_EQ(e.message(), "missing H5MD position dataset: " + kPos + " (" + p.string() + ")");

    // Creating over an existing file replaces it.
    w.reset();
    {
        auto w2 = H5mdWriter::create(p, 2);
        w2->write_frame(frame_rows(2, 0.0f), FrameBox::none(), 0, 1.0f, std::nullopt, std::nullopt);
    }
    // The old file was made for 3 atoms, so a count of 2 shows that it was replaced and not added
    // to.
    EXPECT_EQ(H5mdReader::open(p)->n_atoms(), 2u);
}

TEST(H5md, BoxWrittenForALaterFrameOnlyReadsAsNoBoxBefore) {
    const fs::path p = scratch_file("boxgap.h5md");
    {
        auto w = H5mdWriter::create(p, 1);
        const auto rows = frame_rows(1, 1.0f);
        // Only step 2 of the four has a box, which leaves gaps on both sides of it.
        for (std::uint64_t s = 0; s < 4; ++s)
            w->write_frame(rows, s == 2 ? FrameBox::orthorhombic(30, 40, 50) : FrameBox::none(), s, std::nullopt,
                           std::nullopt, std::nullopt);
    }
    auto r = H5mdReader::open(p);
    FrameChunkBuilder b(0, 1);
    FrameChunk c = read_all(*r, 4, b);
    ASSERT_EQ(c.box.size(), 4u);
    // The frames before the box are stored as zero rows, which read as no box.
    EXPECT_EQ(c.box[0], FrameBox::none());
    EXPECT_EQ(c.box[1], FrameBox::none());
    EXPECT_EQ(c.box[2].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(c.box[2].lengths[2], 50.0f, 1e-4f);
    // The box of frame 2 is not carried forward: a frame written without one after it also reads
    // as having none.
    EXPECT_EQ(c.box[3].kind, FrameBox::Kind::None);
}

// ---- reader: chunking, skipping, want flags ----

TEST(H5md, ChunksSkipsAndCursor) {
    const fs::path p = scratch_file("chunks.h5md");
    {
        auto w = H5mdWriter::create(p, 3);
        // Coordinates, the first box length and the time all change with the frame number, so a
        // frame delivered in the wrong place cannot go unnoticed.
        for (int f = 0; f < 7; ++f) {
            const auto rows = frame_rows(3, float(f));
            w->write_frame(rows, FrameBox::orthorhombic(10.0f + f, 20, 30), std::uint64_t(f), 0.25f * f, rows,
                           std::nullopt);
        }
    }
    auto r = H5mdReader::open(p);
    FrameChunkBuilder b(0, 1);
    const FrameChunk whole = read_all(*r, 100, b);
    // Of seven frames, chunks of 2, 3 and 6 leave a last chunk of one frame, while chunks of 1
    // come out even. Boxes and times must stay aligned with the coordinates in each split.
    for (std::size_t chunk : {1u, 2u, 3u, 6u}) {
        r->set_cursor(0);
        const FrameChunk c = read_all(*r, chunk, b);
        EXPECT_EQ(c.coords, whole.coords) << chunk;
        EXPECT_EQ(c.box, whole.box) << chunk;
        EXPECT_EQ(c.time_ps, whole.time_ps) << chunk;
    }
    // A request for 0 frames reads one; at the end 0 and an empty builder.
    r->set_cursor(0);
    EXPECT_EQ(r->read_chunk(0, b), 1u);
    // One frame has been read, so skipping 4 puts the cursor at 5. Two frames remain, and the next
    // skip of 10 returns 2 and stops at the end.
    EXPECT_EQ(r->skip_frames(4), 4u);
    EXPECT_EQ(r->cursor(), 5u);
    EXPECT_EQ(r->skip_frames(10), 2u);
    EXPECT_EQ(r->skip_frames(10), 0u);
    EXPECT_EQ(r->read_chunk(5, b), 0u);
    // A read at the end also empties the builder, so the frame it got from the earlier read is not
    // handed out again.
    EXPECT_EQ(b.n_frames(), 0u);

    // Skip then read gives the frame after the skipped ones.
    r->set_cursor(0);
    r->skip_frames(3);
    ASSERT_EQ(r->read_chunk(1, b), 1u);
    FrameChunk one = b.finish_take();
    // Three frames of 3 atoms come first, so row 9 is the first atom of frame 3, whose time is 3 ×
    // 0.25 = 0.75.
    EXPECT_EQ(one.coords[0], whole.coords[3 * 3]);
    EXPECT_FLOAT_EQ((*one.time_ps)[0], 0.75f);

    // What is not wanted is not delivered; velocities are delivered only when wanted.
    r->set_cursor(0);
    // The flags stay set on the builder for the reads that follow, so the selected read at the end
    // still runs without box and time.
    b.include_box = b.include_time = false;
    ASSERT_EQ(r->read_chunk(2, b), 2u);
    FrameChunk bare = b.finish_take();
    EXPECT_TRUE(bare.box.empty());
    EXPECT_FALSE(bare.time_ps);
    EXPECT_FALSE(bare.velocities);
    b.include_velocities = true;
    r->set_cursor(0);
    ASSERT_EQ(r->read_chunk(2, b), 2u);
    FrameChunk with_vel = b.finish_take();
    ASSERT_TRUE(with_vel.velocities);
    // Row 3 is atom 0 of frame 1, whose x equals the frame number, 1.
    EXPECT_NEAR((*with_vel.velocities)[3][0], 1.0f, 1e-5f);

    // The interface's selected read works on top of read_chunk.
    r->set_cursor(0);
    // The order of the indices decides the order of the rows. Each frame gives two rows, atom 2
    // then atom 0, so row 3 of the result is atom 0 of frame 1.
    const std::vector<std::uint32_t> idx{2, 0};
    ASSERT_EQ(r->read_chunk_selected(3, idx, b), 3u);
    FrameChunk sel = b.finish_take();
    EXPECT_EQ(sel.coords[0], whole.coords[2]);
    EXPECT_EQ(sel.coords[3], whole.coords[3]);
}

// ---- reader: units ----

TEST(H5md, PositionUnitsDecideTheFactor) {
    struct Case {
        std::string name;
        std::function<void(H5File&)> unit;
        float expect;  // a stored 2.0 as read
    };
    // No unit at all counts as nm, hence 20. The spelled-out cases cover the Å sign, the word with
    // and without accents, and Unicode blanks around it (an em space). Zero bytes that pad a byte
    // array are dropped, and pm scales by 0.01.
    const std::vector<Case> cases{
        {"none", [](H5File&) {}, 20.0f},
        {"angstrom_sign", [](H5File& f) { f.unit(kPos, "\xC3\x85"); }, 2.0f},
        {"Angstrom", [](H5File& f) { f.unit(kPos, "Angstrom"); }, 2.0f},
        {"angstrom_lower", [](H5File& f) { f.unit(kPos, "\xC3\xA5ngstr\xC3\xB6m"); }, 2.0f},
        {"spaces", [](H5File& f) { f.unit(kPos, " \tangstrom\xE2\x80\x83 "); }, 2.0f},
        {"pm", [](H5File& f) { f.unit(kPos, "pm"); }, 0.02f},
        {"bytes", [](H5File& f) { f.unit_bytes(kPos, {'n', 'm', 0, 0}); }, 20.0f},
        {"fixed_string", [](H5File& f) { f.unit_fixed(kPos, "nm"); }, 20.0f},
    };
    for (const auto& c : cases) {
        const fs::path p = scratch_file("unit_" + c.name + ".h5md");
        {
            H5File f(p);
            f.floats(kPos, {1, 2, 3}, {2.0f});
            // The unit is added after the dataset because it is an attribute of it.
            c.unit(f);
        }
        auto r = H5mdReader::open(p);
        FrameChunkBuilder b(0, 1);
        ASSERT_EQ(r->read_chunk(1, b), 1u);
        EXPECT_FLOAT_EQ(b.finish_take().coords[1][2], c.expect) << c.name;
    }
}

TEST(H5md, UnitTextsAreNormalised) {
    // Blanks at the ends go and runs inside shrink to one, so units can be compared as plain text
    // afterwards.
    EXPECT_EQ(normalize_unit("  nm \t ps-1 "), "nm ps-1");
    EXPECT_EQ(normalize_unit("KJ MOL-1 \xC3\x85-1"), "kj mol-1 a-1");
    EXPECT_EQ(parse_velocity_scale_to_angstrom_per_ps("nm   ps-1"), 10.0f);
    // Written out with a capital Å the word is not recognised and gives no factor, while the same
    // word with a small å is accepted on the next line.
    EXPECT_EQ(parse_force_scale_to_native("kJ mol-1 \xC3\x85ngstr\xC3\xB6m-1"), std::nullopt);
    // 1 kJ/mol/Å equals 10 kJ/mol/nm, so the factor of 10 shows that forces are kept per nm,
    // unlike positions, which are turned into Å.
    EXPECT_EQ(parse_force_scale_to_native("kJ mol-1 \xC3\xA5ngstr\xC3\xB6m-1"), 10.0f);
    EXPECT_EQ(parse_length_scale_to_angstrom("\xC3\x85NGSTR\xC3\x96M"), std::nullopt);
    EXPECT_EQ(parse_time_scale_to_ps("NS"), 1000.0f);
}

TEST(H5md, UnitAndShapeFailuresAtOpen) {
    struct Case {
        std::string name;
        std::function<void(H5File&)> build;
        TrajError::Kind kind;
        std::string message;
    };
    // Each file has a fault that opening alone must find, before a frame is read. The messages
    // leave out the path, which the loop below appends.
    const std::vector<Case> cases{
        {"bad_position_unit",
         [](H5File& f) {
             f.floats(kPos, {1, 2, 3});
             f.unit(kPos, "furlong");
         },
         TrajError::Kind::Unsupported, "unsupported H5MD unit 'furlong' for dataset " + kPos},
        {"unit_not_utf8",
         [](H5File& f) {
             f.floats(kPos, {1, 2, 3});
             // The byte 0xFF occurs in no valid UTF-8 text. It is stored unsigned so that it
             // reaches the reader unchanged.
             f.unit_bytes(kPos, {0xFF, 'm'}, H5T_STD_U8LE);
         },
         TrajError::Kind::Parse, "unsupported H5MD unit attribute representation on " + kPos},
        {"position_missing", [](H5File& f) { f.floats(kTime, {2}); }, TrajError::Kind::Parse,
         "missing H5MD position dataset: " + kPos},
        {"position_empty", [](H5File& f) { f.floats(kPos, {0, 2, 3}); }, TrajError::Kind::Parse,
         "missing H5MD position dataset: " + kPos},
        {"position_shape", [](H5File& f) { f.floats(kPos, {10, 5}); }, TrajError::Kind::Parse,
         "unexpected H5MD position dataset shape: [10, 5]"},
        {"time_shape",
         [](H5File& f) {
             f.floats(kPos, {2, 2, 3});
             // Times must form a plain list. A {2, 1} shape has the right number of values but is
             // refused all the same.
             f.floats(kTime, {2, 1});
         },
         TrajError::Kind::Parse, "unexpected H5MD position/time dataset shape: [2, 1]"},
        {"box_shape",
         [](H5File& f) {
             f.floats(kPos, {2, 2, 3});
             f.floats(kBox, {2, 4});
         },
         TrajError::Kind::Parse, "unexpected H5MD box dataset shape: [2, 4]"},
        {"box_unit_before_shape",
         [](H5File& f) {
             f.floats(kPos, {2, 2, 3});
             f.floats(kBox, {2, 4});
             // This box has a bad shape and a bad unit, and the error must be about the unit. The
             // case pins the order in which the two checks run.
             f.unit(kBox, "parsec");
         },
         TrajError::Kind::Unsupported, "unsupported H5MD unit 'parsec' for dataset " + kBox},
        {"velocity_unit_unwanted",
         [](H5File& f) {
             f.floats(kPos, {2, 2, 3});
             f.floats(kVel, {2, 2, 3});
             // A length unit does not fit a velocity. Nobody has asked for velocities at this
             // point, so the unit is checked whether or not they are wanted.
             f.unit(kVel, "nm");
         },
         TrajError::Kind::Unsupported, "unsupported H5MD unit 'nm' for dataset " + kVel},
        {"velocity_empty_other_atoms",
         [](H5File& f) {
             f.floats(kPos, {2, 2, 3});
             // With 0 frames this dataset would otherwise count as absent. Its atom count of 5 is
             // still compared with the 2 of the positions.
             f.floats(kVel, {0, 5, 3});
         },
         TrajError::Kind::Mismatch, "H5MD velocity atom count 5 does not match expected 2"},
        {"force_longer",
         [](H5File& f) {
             f.floats(kPos, {2, 2, 3});
             // More force frames than position frames is an error, while fewer are accepted and
             // the later frames simply have none.
             f.floats(kForce, {3, 2, 3});
         },
         TrajError::Kind::Mismatch, "H5MD force frame count 3 exceeds position frames 2"},
    };
    for (const auto& c : cases) {
        const fs::path p = scratch_file("fail_" + c.name + ".h5md");
        {
            H5File f(p);
            c.build(f);
        }
        // The fixture has to be closed by now, which is why it was built in a block of its own.
        const TrajError e = expect_error([&] { H5mdReader::open(p); });
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.message(), std::string(c.message) + " (" + p.string() + ")") << c.name;
    }
}

TEST(H5md, TimesBoxesAndShortOptionalDatasets) {
    const fs::path p = scratch_file("layouts.h5md");
    {
        H5File f(p);
        f.floats(kPos, {4, 2, 3}, {1.0f});
        // Only the first two of the four frames get a time. It is stored in double precision and
        // in fs, so 1000 becomes 1 ps.
        f.doubles(kTime, {2}, {1000.0, 2000.0});
        f.unit(kTime, "fs");
        // The nine values repeat for the second matrix, giving frames 0 and 1 the same box. A
        // diagonal matrix of 1 2 3 nm reads as an orthorhombic box of 10 20 30 Å.
        f.floats(kBox, {2, 3, 3}, {1.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 3.0f});
        f.floats(kVel, {1, 2, 3}, {0.5f});
        f.unit(kVel, "nm/ps");
        f.floats(kForce, {0, 2, 3});
    }
    auto r = H5mdReader::open(p);
    FrameChunkBuilder b(0, 1);
    b.include_velocities = b.include_forces = true;
    // Chunks of 3 split the four frames so that the first chunk mixes frames with and without
    // time, box and velocity, and the second holds only a frame past the end of those datasets.
    FrameChunk c = read_all(*r, 3, b);
    ASSERT_EQ(c.n_frames, 4u);
    // Times: two entries in fs, the later frames have none (the chunk keeps 0 in their slots).
    ASSERT_TRUE(c.time_ps);
    EXPECT_FLOAT_EQ((*c.time_ps)[0], 1.0f);
    EXPECT_FLOAT_EQ((*c.time_ps)[1], 2.0f);
    EXPECT_EQ(c.box[1], FrameBox::orthorhombic(10, 20, 30));
    EXPECT_EQ(c.box[2].kind, FrameBox::Kind::None);
    EXPECT_EQ(c.box[3].kind, FrameBox::Kind::None);
    ASSERT_TRUE(c.velocities);
    // Row 1 belongs to frame 0, where 0.5 nm/ps becomes 5 Å/ps. Row 2 is already the first atom of
    // frame 1, beyond the single stored velocity frame.
    EXPECT_EQ((*c.velocities)[1], (Row3{5, 5, 5}));
    EXPECT_TRUE(std::isnan((*c.velocities)[2][0]));  // a frame past the short dataset has none
    EXPECT_FALSE(c.has_velocities(2));
    EXPECT_FALSE(c.forces);  // an empty force dataset counts as absent
}

TEST(H5md, BoxLayouts) {
    struct Case {
        std::string name;
        std::vector<hsize_t> dims;
        std::vector<float> data;
        std::vector<FrameBox> expect;  // for frames 0..2
        // An empty unit means that no attribute is written, and the lengths then count as nm.
        std::string unit = "";
    };
    // The single off-diagonal equals the limit exactly, so this matrix must stay triclinic while
    // 0.99e-5 in the frame before it does not.
    quor_core::Mat3f tric{{{1.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, {0.0f, 1e-5f, 3.0f}}};
    const std::vector<Case> cases{
        {"fixed_edges", {3}, {1, 2, 3}, {FrameBox::orthorhombic(10, 20, 30), FrameBox::orthorhombic(10, 20, 30),
                                         FrameBox::orthorhombic(10, 20, 30)}},
        // A (3, 3) dataset is one fixed matrix, also in a file of three frames.
        {"fixed_matrix", {3, 3}, {1, 0, 0, 0, 2, 0, 0, 0, 3},
         {FrameBox::orthorhombic(10, 20, 30), FrameBox::orthorhombic(10, 20, 30),
          FrameBox::orthorhombic(10, 20, 30)}},
        {"edges_per_frame", {2, 3}, {1, 2, 3, 4, 5, 6},
         {FrameBox::orthorhombic(10, 20, 30), FrameBox::orthorhombic(40, 50, 60), FrameBox::none()}},
        {"empty_edges", {0, 3}, {}, {FrameBox::none(), FrameBox::none(), FrameBox::none()}},
        {"empty_matrices", {0, 3, 3}, {}, {FrameBox::none(), FrameBox::none(), FrameBox::none()}},
        // Off-diagonals below 1e-5 Å after scaling are orthorhombic; 1e-5 itself is triclinic.
        {"threshold", {2, 3, 3}, {1, 0, 0, 0, 2, 0, 0, 0.99e-5f, 3, 1, 0, 0, 0, 2, 0, 0, 1e-5f, 3},
         {FrameBox::orthorhombic(1, 2, 3), FrameBox::triclinic(tric), FrameBox::none()}, "A"},
    };
    for (const auto& c : cases) {
        const fs::path p = scratch_file("box_" + c.name + ".h5md");
        {
            H5File f(p);
            f.floats(kPos, {3, 1, 3});
            f.floats(kBox, c.dims, c.data);
            if (!c.unit.empty()) f.unit(kBox, c.unit);
        }
        auto r = H5mdReader::open(p);
        FrameChunkBuilder b(0, 1);
        // Three frames read two at a time give a second chunk, so a fixed box has to be delivered
        // again there and a short dataset has to run out at the right frame.
        FrameChunk ch = read_all(*r, 2, b);
        ASSERT_EQ(ch.box.size(), 3u) << c.name;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(ch.box[i].kind, c.expect[i].kind) << c.name << " frame " << i;
            if (c.expect[i].kind == FrameBox::Kind::Orthorhombic) {
                for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(ch.box[i].lengths[k], c.expect[i].lengths[k]) << c.name;
            }
            if (c.expect[i].kind == FrameBox::Kind::Triclinic) {
                // The [2][1] element is the one that decides the kind in the threshold case, so it
                // is the one compared.
                EXPECT_FLOAT_EQ(ch.box[i].matrix[2][1], c.expect[i].matrix[2][1]) << c.name;
            }
        }
    }
}

// ---- reader: broken files ----

TEST(H5md, BrokenFilesFailCleanly) {
    const fs::path missing = scratch_file("does_not_exist.h5md");
    TrajError e = expect_error([&] { H5mdReader::open(missing); });
    EXPECT_EQ(e.kind(), TrajError::Kind::Parse);
    // Only the start of the message is checked, because rfind with position 0 matches nothing but
    // a prefix. The text after it may differ.
    EXPECT_EQ(e.message().rfind("H5MD error: ", 0), 0u) << e.message();

    const fs::path empty = scratch_file("empty.h5md");
    // Opening and closing the stream creates a file of zero bytes.
    std::ofstream(empty).close();
    EXPECT_EQ(expect_error([&] { H5mdReader::open(empty); }).kind(), TrajError::Kind::Parse);

    const fs::path garbage = scratch_file("garbage.h5md");
    std::ofstream(garbage) << std::string(4096, 'x');
    EXPECT_EQ(expect_error([&] { H5mdReader::open(garbage); }).kind(), TrajError::Kind::Parse);

    // The length 13 is given so that the NUL stays inside the name: 3 + 1 + 9 characters. Passed
    // on as a C string the path would end at "bad", so the reader has to refuse it before calling
    // HDF5.
    const fs::path nul = fs::path(std::string("bad\0name.h5md", 13));
    e = expect_error([&] { H5mdReader::open(nul); });
    EXPECT_EQ(e.kind(), TrajError::Kind::Invalid);

    // A dataset declaring far more atoms than the file holds is refused before anything is sized.
    const fs::path huge = scratch_file("huge.h5md");
    {
        hid_t file = H5Fcreate(huge.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
        H5Pset_create_intermediate_group(lcpl, 1);
        // 2^36 atoms are 68719476736, and one frame of them would need 12 bytes each, about 825
        // GB. The dataset is created without writing any values, and its chunked storage takes no
        // space for them, so the fixture itself stays small.
        const hsize_t dims[3] = {2, hsize_t(1) << 36, 3};
        const hsize_t chunk[3] = {1, 1024, 3};
        hid_t space = H5Screate_simple(3, dims, nullptr);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 3, chunk);
        hid_t ds = H5Dcreate2(file, kPos.c_str(), H5T_IEEE_F32LE, space, lcpl, dcpl, H5P_DEFAULT);
        H5Dclose(ds);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Pclose(lcpl);
        H5Fclose(file);
    }
    e = expect_error([&] { H5mdReader::open(huge); });
    // Had the reader sized a buffer from the declared shape first, this would end in a failed
    // allocation and not in a readable error.
    EXPECT_EQ(e.message(), "H5MD position frame of 68719476736 atoms exceeds the file size (" + huge.string() + ")");

    // A real file cut short at several places.
    const fs::path data = mdanalysis_data_dir();
    if (data.empty()) GTEST_SKIP() << "MDAnalysisTests data not installed";
    const std::string bytes = quor_test::read_text(data / "cobrotoxin.h5md");
    // The cuts keep just the first 100 bytes, a third of the file, and all but the last 1000
    // bytes, so the damage ranges from a broken start to a missing tail.
    for (std::size_t keep : {std::size_t(100), bytes.size() / 3, bytes.size() - 1000}) {
        const fs::path cut = scratch_file("cut.h5md");
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, keep);
        // Either outcome is accepted, a TrajError or a read that runs to its end. What fails the
        // test is a crash, a loop that does not stop or an exception of another type.
        try {
            auto r = H5mdReader::open(cut);
            FrameChunkBuilder b(0, 1);
            while (r->read_chunk(1, b) > 0) {
            }
        } catch (const TrajError&) {
        }
    }
}

// ---- real files ----

TEST(H5md, RealFilesOfOtherParticleGroupsAreRead) {
    const fs::path data = mdanalysis_data_dir();
    if (data.empty()) GTEST_SKIP() << "MDAnalysisTests data not installed";
    // These files keep their particles in groups named "trajectory" (MDAnalysis's writer) and
    // "atoms": the one group is read whatever its name.
    for (const auto& [name, atoms] :
         {std::pair<const char*, std::size_t>{"cobrotoxin.h5md", 19385}, {"cu.h5md", 108}}) {
        auto r = H5mdReader::open(data / name);
        EXPECT_EQ(r->n_atoms(), atoms) << name;
        FrameChunkBuilder b(0, 1);
        // The frames are actually read, so finding the group at open is not enough: its data must
        // be readable as well.
        EXPECT_GT(read_all(*r, 2, b).n_frames, 0u) << name;
    }
    // Of several groups the first in name order that holds positions; none: the missing dataset
    // of the one group there is, naming the file.
    const fs::path two = scratch_file("two_groups.h5md");
    {
        H5File f(two);
        // The solvent group is created first and has 3 atoms, yet protein comes first by name. The
        // expected count of 2 shows that creation order plays no part.
        f.floats("/particles/solvent/position/value", {1, 3, 3}, {1.0f});
        f.floats("/particles/protein/position/value", {1, 2, 3}, {2.0f});
    }
    EXPECT_EQ(H5mdReader::open(two)->n_atoms(), 2u);
    const fs::path none = scratch_file("no_positions.h5md");
    {
        H5File f(none);
        f.floats("/particles/ions/velocity/value", {1, 2, 3}, {1.0f});
    }
    // With no positions anywhere, the message still builds the path from the group that does
    // exist, ions, so the user sees where they were looked for.
    EXPECT_EQ(expect_error([&] { H5mdReader::open(none); }).message(),
              "missing H5MD position dataset: /particles/ions/position/value (" + none.string() + ")");
}

TEST(H5md, RealFileThroughASystemLink) {
    const fs::path data = mdanalysis_data_dir();
    if (data.empty()) GTEST_SKIP() << "MDAnalysisTests data not installed";
    const fs::path p = scratch_file("cobrotoxin_linked.h5md");
    // The link is added to a copy, because the installed test data must not be changed.
    fs::copy_file(data / "cobrotoxin.h5md", p, fs::copy_options::overwrite_existing);
    {
        hid_t file = H5Fopen(p.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        // A hard link gives the same group a second name, /particles/system, without copying data.
        // Both names now lead to positions, and the file must read as before.
        ASSERT_GE(H5Lcreate_hard(file, "/particles/trajectory", file, "/particles/system", H5P_DEFAULT, H5P_DEFAULT),
                  0);
        H5Fclose(file);
    }
    auto r = H5mdReader::open(p);
    EXPECT_EQ(r->n_atoms(), 19385u);
    EXPECT_EQ(r->n_frames_hint(), 3u);
    FrameChunkBuilder b(0, 1);
    b.include_velocities = b.include_forces = true;
    // Two frames at a time over three also covers a short last chunk on real data.
    FrameChunk c = read_all(*r, 2, b);
    ASSERT_EQ(c.n_frames, 3u);
    ASSERT_TRUE(c.time_ps);
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 50.0f, 100.0f}));
    ASSERT_EQ(c.box.size(), 3u);
    EXPECT_EQ(c.box[0].kind, FrameBox::Kind::Orthorhombic);
    // The expected length is written as the stored nm value times 10, the same scaling the reader
    // applies, so float rounding agrees.
    EXPECT_FLOAT_EQ(c.box[0].lengths[0], 5.2763f * 10.0f);
    EXPECT_TRUE(c.velocities && c.forces);
    for (const Row4& row : c.coords) ASSERT_TRUE(std::isfinite(row[0]) && row[3] == 1.0f);
}

}  // namespace h5md_test
