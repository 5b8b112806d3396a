// AMBER trajectories: NetCDF written and read back in both precisions and layouts, the writer's
// staging of its file, refusals of short and foreign files, and mdcrd frames with and without box
// lines.
#include "quor_io/amber.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>

#include "quor_core/unit_cell.hpp"
#include "text_traj_fixtures.hpp"

namespace amber_test {

using namespace quor_io;
using namespace traj_fixtures;
using Kind = TrajError::Kind;

namespace {

// The shift tells frames apart in x and y; z depends on the atom alone. For n = 2 and shift 1 the
// rows are {1, -2.5, 1000} and {1.125, -2.5, 1000.001}, the last rounded to float.
std::vector<Row3> rows_for(std::size_t n, float shift) {
    std::vector<Row3> r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = {0.125f * static_cast<float>(i) + shift, -3.5f + shift, 1e3f + 0.001f * static_cast<float>(i)};
    return r;
}

// The string is cut to the bytes really read, so a file shorter than n gives a shorter string and
// not one padded with NULs, which could not be told from stored zeros.
std::string head_bytes(const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// Overwriting is allowed because the tests cut several copies to the same name in turn.
void truncate_copy(const fs::path& from, const fs::path& to, std::uintmax_t size) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::resize_file(to, size);
}

// A directory is listed in no fixed order, so the names are sorted before a test compares them.
// The tests use this to see that a writer left no second file behind.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Writes three frames that differ in box, time and velocities, then reads them back and compares.
// Each case reuses one path, so from the second case on the writer also replaces a finished file.
TEST(AmberNetcdf, RoundTripsInBothPrecisionsAndLayouts) {
    struct Case {
        const char* name;
        AmberNetcdfOptions options;
        std::string_view magic;
    };
    // The leading bytes show which layout was really written. The escape in "\x89HDF" ends before
    // the H, which is no hex digit, so this magic is four bytes long as well.
    const Case cases[] = {
        {"single, 64-bit offset", {false, false}, std::string_view("CDF\x02", 4)},
        {"double, 64-bit offset", {true, false}, std::string_view("CDF\x02", 4)},
        {"single, HDF5", {false, true}, "\x89HDF"},
        {"double, HDF5", {true, true}, "\x89HDF"},
    };
    TempDir dir;
    const std::size_t n = 7;
    quor_core::Mat3f tri{};
    // Each row has length 30, as in sqrt(100 + 800) for the second, and each pair has the dot
    // product -300. The three angles are therefore arccos(-300 / 900), about 109.47 degrees.
    tri[0] = {30.0f, 0.0f, 0.0f};
    tri[1] = {-10.0f, 28.2842712f, 0.0f};
    tri[2] = {-10.0f, -14.1421356f, 24.4948974f};  // a truncated octahedron's cell
    // The first frame has to carry a box, because the writer refuses one later in a file that
    // began without. The gap in the middle must come back as no box, not as a repeat of the first.
    const FrameBox boxes[3] = {FrameBox::triclinic(tri), FrameBox::none(), FrameBox::orthorhombic(40, 41, 42)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "t.nc";
        std::vector<std::vector<Row3>> x, v, f;
        {
            // The writer lives in its own block: its destruction finishes the file, and the checks
            // below read the path only after that. The rows are kept outside for the comparison.
            auto w = AmberNetcdfWriter::create(path, n, c.options);
            for (int k = 0; k < 3; ++k) {
                x.push_back(rows_for(n, 0.3f * static_cast<float>(k)));
                v.push_back(rows_for(n, -2.0f * static_cast<float>(k)));
                f.push_back(rows_for(n, 5.0f + static_cast<float>(k)));
                // The second frame has no velocities: the file holds NaN rows for them.
                const auto vel = k == 1 ? std::nullopt : std::optional<std::span<const Row3>>(v.back());
                // Steps run 100, 200, 300 and only the last frame has a time of its own, so the
                // times expected back are 100, 200 and 2.5.
                w->write_frame(x.back(), boxes[k], 100 * (k + 1), k == 2 ? std::optional<float>(2.5f) : std::nullopt,
                               vel, f.back());
            }
        }
        EXPECT_EQ(head_bytes(path, 4), c.magic);
        auto r = AmberNetcdfReader::open(path);
        EXPECT_FALSE(r->is_restart());
        EXPECT_EQ(r->n_atoms(), n);
        EXPECT_EQ(r->n_frames_hint(), 3u);
        // Chunks of two over three frames leave a last chunk with a single frame.
        const auto frames = read_all(*r, 2, true, true);
        ASSERT_EQ(frames.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            const FrameChunk& fr = frames[k];
            for (std::size_t i = 0; i < n; ++i) {
                for (int d = 0; d < 3; ++d) {
                    // Coordinates and velocities must match exactly, even in the double files.
                    // Forces are scaled on the way, so they get a small tolerance, relative for
                    // large values and absolute near 0.
                    EXPECT_EQ(fr.coords[i][d], x[k][i][d]);
                    EXPECT_NEAR((*fr.forces)[i][d], f[k][i][d], 1e-6f * std::abs(f[k][i][d]) + 1e-6f);
                    if (k != 1) {
                        EXPECT_EQ((*fr.velocities)[i][d], v[k][i][d]);
                    }
                }
            }
            EXPECT_EQ(fr.has_velocities(0), k != 1);
            // Without a time the step stands for it.
            EXPECT_FLOAT_EQ((*fr.time_ps)[0], k == 2 ? 2.5f : 100.0f * static_cast<float>(k + 1));
        }
        // The file keeps a cell as lengths and angles, so the matrix is rebuilt through
        // trigonometry and matches only within rounding. The rectangular box further down must
        // match exactly.
        ASSERT_EQ(frames[0].box[0].kind, FrameBox::Kind::Triclinic);
        for (int i = 0; i < 3; ++i)
            for (int d = 0; d < 3; ++d) EXPECT_NEAR(frames[0].box[0].matrix[i][d], tri[i][d], 2e-5f);
        EXPECT_EQ(frames[1].box[0], FrameBox::none());
        EXPECT_EQ(frames[2].box[0], FrameBox::orthorhombic(40, 41, 42));
    }
}

// Checks that skipping, resetting and the three ways of reading share one position. Frame k is
// written with shift k, so the first coordinate of a frame is its index.
TEST(AmberNetcdf, ReaderMovesByFramesAndRewinds) {
    TempDir dir;
    for (const bool hdf5 : {false, true}) {
        SCOPED_TRACE(hdf5 ? "HDF5" : "64-bit offset");
        const fs::path path = dir / "m.nc";
        {
            auto w = AmberNetcdfWriter::create(path, 2, {.double_precision = false, .hdf5 = hdf5});
            for (int k = 0; k < 5; ++k) {
                const auto x = rows_for(2, static_cast<float>(k));
                w->write_frame(x, FrameBox::orthorhombic(5, 5, 5), k, std::nullopt, std::nullopt, std::nullopt);
            }
        }
        auto r = AmberNetcdfReader::open(path);
        EXPECT_EQ(r->skip_frames(3), 3u);
        auto rest = read_all(*r, 4);
        ASSERT_EQ(rest.size(), 2u);
        EXPECT_EQ(rest[0].coords[0][0], 3.0f);
        // At the end a skip reports 0 frames moved and does not fail.
        EXPECT_EQ(r->skip_frames(1), 0u);
        r->reset();
        EXPECT_EQ(read_all(*r, 1).size(), 5u);

        // The flat reads give the frames' rows as they are, all atoms or the listed ones.
        r->reset();
        r->skip_frames(1);
        // Room for three frames of two atoms. After the skip four frames are left and eight are
        // asked for, yet three come back: the buffer sets the limit here.
        std::vector<float> flat(3 * 2 * 3);
        ASSERT_EQ(r->read_chunk_into_coords3(8, flat), 3u);
        for (int k = 0; k < 3; ++k) {
            const auto x = rows_for(2, static_cast<float>(k + 1));
            for (int i = 0; i < 2; ++i)
                for (int d = 0; d < 3; ++d) EXPECT_EQ(flat[6 * k + 3 * i + d], x[i][d]);
        }
        r->reset();
        // One listed atom over two frames needs six floats, packed without gaps for the atom left
        // out. picked[3] is thus x of atom 1 in frame 1, which is 1.125.
        const std::uint32_t second[] = {1};
        std::vector<float> picked(3 * 2);
        ASSERT_EQ(r->read_chunk_into_coords3_selected(2, second, picked), 2u);
        EXPECT_EQ(picked[3], rows_for(2, 1.0f)[1][0]);
        // With two atoms the valid indices are 0 and 1, so 2 is the first one outside.
        const std::uint32_t outside[] = {2};
        expect_traj_error_kind([&] { r->read_chunk_into_coords3_selected(1, outside, picked); }, Kind::Mismatch);
        // Two of five frames were read before the refusal, so three remain. Had the refused call
        // moved one frame, this would return 2.
        EXPECT_EQ(r->read_chunk_into_coords3(8, flat), 3u);  // the refused read moved nothing
    }
}

// A file already at the path stays readable until the writer has something whole to put there. A
// flush puts the frames so far in place, and writing can go on after it.
TEST(AmberNetcdf, WriterPutsItsFileInPlaceOnlyWhenWritten) {
    TempDir dir;
    const fs::path path = dir / "keep.nc";
    std::ofstream(path) << "earlier file";
    const auto x = rows_for(3, 0);
    {
        auto w = AmberNetcdfWriter::create(path, 3);
        w->write_frame(x, FrameBox::none(), 0, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(read_text(path), "earlier file");  // still writing beside it
        w->flush();
        EXPECT_EQ(head_bytes(path, 3), "CDF");
        // A frame written after the flush has to join the first in the same file, which the count
        // of 2 below confirms.
        w->write_frame(x, FrameBox::none(), 1, std::nullopt, std::nullopt, std::nullopt);
    }
    EXPECT_EQ(AmberNetcdfReader::open(path)->n_frames_hint(), 2u);
    // One entry is left in the directory, so the file written beside the target is gone.
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"keep.nc"});

    // A box where the first frame had none cannot be stored: refused, nothing written.
    auto w = AmberNetcdfWriter::create(dir / "nobox.nc", 3);
    // The first frame settles whether the file has a place for boxes. The reverse case, a frame
    // without a box after one with it, is accepted in the round trip test.
    w->write_frame(x, FrameBox::none(), 0, std::nullopt, std::nullopt, std::nullopt);
    expect_traj_error([&] { w->write_frame(x, FrameBox::orthorhombic(1, 2, 3), 1, std::nullopt, std::nullopt, std::nullopt); },
                      Kind::Mismatch, (dir / "nobox.nc").string() + ": frame 1 brings a box, and the first frame had none");
    // Two rows for a file created with three atoms. The writer is still usable after the refusal
    // before this one, which is why the same object serves both checks.
    expect_traj_error_kind([&] { w->write_frame(rows_for(2, 0), FrameBox::none(), 1, std::nullopt, std::nullopt, std::nullopt); },
                           Kind::Mismatch);
}

// Makes the disk writes fail by a limit on file size and looks at what is left. The limit is set
// in a forked child, since it holds for a whole process and would hit the tests that follow.
TEST(AmberNetcdf, FailedWriteNamesTheFileAndLeavesTheEarlierOneWhole) {
    TempDir dir;
    const fs::path path = dir / "big.nc";
    std::ofstream(path) << "earlier file";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Over the limit the system sends SIGXFSZ, which by default ends the process. Ignoring it
    // turns the event into a failed write that the writer can report. The child leaves through
    // _exit, so it neither runs the destructor of dir nor goes on with the remaining tests.
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 65536 bytes. A frame of 4000 atoms takes 48000 bytes of single precision
        // coordinates, so the second frame already passes it and twenty leave no doubt.
        const rlimit limit{1 << 16, 1 << 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Stays 3 if nothing throws. The handler sets 0 when the message holds the path and 2 when
        // it does not.
        int code = 3;
        try {
            // Declared inside the try block, so that unwinding destroys the writer before the
            // handler runs. _exit runs no destructors, and the parent checks below that no second
            // file remains.
            auto w = AmberNetcdfWriter::create(path, 4000);
            const auto x = rows_for(4000, 0);
            for (int k = 0; k < 20; ++k) w->write_frame(x, FrameBox::none(), k, std::nullopt, std::nullopt, std::nullopt);
            w->flush();
        } catch (const TrajError& e) {
            code = std::string(e.what()).find(path.string()) != std::string::npos ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself; a child ended by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the error does not name the file; 3: no error";
    EXPECT_EQ(read_text(path), "earlier file");
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"big.nc"});
}

// Cuts a good file at four places in both layouts, then tries files that are whole but not
// AMBER's. Each cut must end in an error that holds the path.
TEST(AmberNetcdf, RefusesShortAndForeignFilesNamingThem) {
    TempDir dir;
    for (const bool hdf5 : {false, true}) {
        SCOPED_TRACE(hdf5 ? "HDF5" : "64-bit offset");
        const fs::path whole = dir / "whole.nc";
        {
            auto w = AmberNetcdfWriter::create(whole, 50, {.double_precision = false, .hdf5 = hdf5});
            for (int k = 0; k < 4; ++k) {
                const auto x = rows_for(50, static_cast<float>(k));
                w->write_frame(x, FrameBox::orthorhombic(9, 9, 9), k, std::nullopt, std::nullopt, std::nullopt);
            }
        }
        const auto size = fs::file_size(whole);
        // The cuts take one byte, more than the 600 bytes of one frame's coordinates (50 * 3 * 4),
        // half the file, and nearly everything: six bytes keep the magic of the classic layout and
        // little else.
        for (const std::uintmax_t cut : {size - 1, size - 700, size / 2, std::uintmax_t{6}}) {
            SCOPED_TRACE(cut);
            const fs::path shortened = dir / "short.nc";
            truncate_copy(whole, shortened, cut);
            // The error may come from opening or from reading, so both stand in the try block.
            // Reaching the line after them is the failure.
            try {
                auto r = AmberNetcdfReader::open(shortened);
                read_all(*r, 4);
                ADD_FAILURE() << "a file cut to " << cut << " of " << size << " bytes was read";
            } catch (const TrajError& e) {
                EXPECT_NE(std::string(e.what()).find(shortened.string()), std::string::npos) << e.what();
            }
        }
    }

    // A NetCDF file of another convention.
    const fs::path cf = dir / "cf.nc";
    // Written with the library itself, because the AMBER writer cannot produce another convention.
    // The attribute length 6 counts the characters without a final NUL.
    int ncid = -1;
    ASSERT_EQ(nc_create(cf.c_str(), NC_CLOBBER, &ncid), NC_NOERR);
    nc_put_att_text(ncid, NC_GLOBAL, "Conventions", 6, "CF-1.8");
    nc_close(ncid);
    expect_traj_error([&] { AmberNetcdfReader::open(cf); }, Kind::Parse,
                      cf.string() + ": not an AMBER NetCDF file (Conventions 'CF-1.8', expected 'AMBER' or 'AMBERRESTART')");
    // Content that is no NetCDF is a parse error, while a path that cannot be opened is an I/O
    // error; callers can tell the two apart by kind.
    expect_traj_error_kind([&] { AmberNetcdfReader::open(dir.file("text.nc", "not netcdf\n")); }, Kind::Parse);
    expect_traj_error_kind([&] { AmberNetcdfReader::open(dir / "missing.nc"); }, Kind::Io);
}

// Files the netCDF library writes in its three classic layouts, with the per-frame variables in
// either type, in either order, or coordinates alone (records packed without padding): the reader
// hands back what the library reads from them, and refuses each cut a byte short.
TEST(AmberNetcdf, ClassicLayoutsReadAsTheLibraryWritesThem) {
    struct Case {
        const char* name;
        int mode;
        nc_type coords, cells;  // NC_NAT: no cell
        bool time, extras, reversed;
    };
    const Case cases[] = {
        {"CDF-1, floats, all variables", NC_CLOBBER, NC_FLOAT, NC_DOUBLE, true, true, false},
        {"CDF-2, floats, reversed order", NC_CLOBBER | NC_64BIT_OFFSET, NC_FLOAT, NC_FLOAT, true, true, true},
        {"CDF-2, doubles", NC_CLOBBER | NC_64BIT_OFFSET, NC_DOUBLE, NC_DOUBLE, true, true, false},
        {"CDF-2, coordinates alone", NC_CLOBBER | NC_64BIT_OFFSET, NC_FLOAT, NC_NAT, false, false, false},
        {"CDF-5, floats, all variables", NC_CLOBBER | NC_64BIT_DATA, NC_FLOAT, NC_DOUBLE, true, true, false},
        {"CDF-5, coordinates alone", NC_CLOBBER | NC_64BIT_DATA, NC_FLOAT, NC_NAT, false, false, false},
    };
    TempDir dir;
    const std::size_t n = 7, frames = 5;
    const double vel_scale = 20.455;
    // Values whose four bytes all differ, so that a wrong swap or offset shows.
    const auto value = [](std::size_t var, std::size_t f, std::size_t i) {
        return 1000.0 * static_cast<double>(var) - 37.1234567 * static_cast<double>(f) + 0.987654321 * static_cast<double>(i) + 0.3;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "c.nc";
        int ncid = -1;
        const int created = nc_create(path.c_str(), c.mode, &ncid);
        // A netCDF library built without CDF-5 support refuses the mode. The case is then skipped
        // with a printed note, since the reader is not at fault; another error fails the test.
        if (created == NC_ENOTBUILT || created == NC_EINVAL) {
            std::printf("skipped %s: this netCDF library cannot write it\n", c.name);
            continue;
        }
        ASSERT_EQ(created, NC_NOERR);
        nc_put_att_text(ncid, NC_GLOBAL, "Conventions", 5, "AMBER");
        // cs and ca keep -1 when the case has no cell. They are then copied into the dimension
        // lists below, but no variable is defined from those.
        int frame, spatial, atom, cs = -1, ca = -1;
        // The unlimited dimension makes each variable that starts with it a record variable: the
        // file holds the values of all such variables for frame 0, then those for frame 1, and so
        // on.
        nc_def_dim(ncid, "frame", NC_UNLIMITED, &frame);
        nc_def_dim(ncid, "spatial", 3, &spatial);
        nc_def_dim(ncid, "atom", static_cast<int>(n), &atom);
        if (c.cells != NC_NAT) {
            nc_def_dim(ncid, "cell_spatial", 3, &cs);
            nc_def_dim(ncid, "cell_angular", 3, &ca);
        }
        int coords = -1, time = -1, lengths = -1, angles = -1, vel = -1, frc = -1;
        const int xyz[3] = {frame, atom, spatial}, len_dims[2] = {frame, cs}, ang_dims[2] = {frame, ca};
        // Within a record the variables lie in the order they were defined, so running this list
        // backwards moves every offset. The ids are captured by reference and are filled in
        // whichever order the definitions run.
        std::vector<std::function<void()>> defs = {
            [&] { nc_def_var(ncid, "coordinates", c.coords, 3, xyz, &coords); },
            [&] { if (c.time) nc_def_var(ncid, "time", NC_FLOAT, 1, &frame, &time); },
            [&] {
                if (c.cells == NC_NAT) return;
                nc_def_var(ncid, "cell_lengths", c.cells, 2, len_dims, &lengths);
                nc_def_var(ncid, "cell_angles", c.cells, 2, ang_dims, &angles);
            },
            [&] {
                if (!c.extras) return;
                nc_def_var(ncid, "velocities", c.coords, 3, xyz, &vel);
                // The velocities carry a scale_factor and the forces none, which the expected
                // values further down reflect.
                nc_put_att_double(ncid, vel, "scale_factor", NC_DOUBLE, 1, &vel_scale);
                nc_def_var(ncid, "forces", c.coords, 3, xyz, &frc);
            },
        };
        if (c.reversed) std::reverse(defs.begin(), defs.end());
        for (auto& def : defs) def();
        // The library takes data only after define mode has ended.
        ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
        for (std::size_t f = 0; f < frames; ++f) {
            std::vector<double> x(3 * n), v(3 * n), fr(3 * n);
            // Values are handed over as doubles, and the library converts them where the variable
            // is of type float. The velocities are divided by 1000 before they are stored.
            for (std::size_t i = 0; i < 3 * n; ++i) x[i] = value(0, f, i), v[i] = value(1, f, i) / 1e3, fr[i] = value(2, f, i);
            // Start and count for one frame. The library reads as many entries as the variable has
            // dimensions, so the same start serves three dimensions here, two for the cell, and
            // one for the time, which takes just f and 1.
            const std::size_t st[3] = {f, 0, 0}, cn[3] = {1, n, 3}, cell_cn[2] = {1, 3};
            ASSERT_EQ(nc_put_vara_double(ncid, coords, st, cn, x.data()), NC_NOERR);
            if (c.extras) {
                nc_put_vara_double(ncid, vel, st, cn, v.data());
                nc_put_vara_double(ncid, frc, st, cn, fr.data());
            }
            if (c.time) {
                const double t = 2.5 * static_cast<double>(f) + 0.1;
                nc_put_vara_double(ncid, time, st, cell_cn, &t);
            }
            if (c.cells != NC_NAT) {
                // Only the first length changes with the frame: 40.25 in frame 0, 44.25 in frame
                // 4. A cell read from the wrong record therefore shows.
                const double l[3] = {40.25 + static_cast<double>(f), 41.5, 42.75}, a[3] = {90, 90, 90};
                nc_put_vara_double(ncid, lengths, st, cell_cn, l);
                nc_put_vara_double(ncid, angles, st, cell_cn, a);
            }
        }
        ASSERT_EQ(nc_close(ncid), NC_NOERR);

        auto r = AmberNetcdfReader::open(path);
        ASSERT_EQ(r->n_frames_hint(), frames);
        // Chunks of one read frame by frame; chunks of three split the five frames into 3 and 2,
        // which covers a partial last chunk.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}}) {
            r->reset();
            const auto got = read_all(*r, chunk, true, true);
            ASSERT_EQ(got.size(), frames);
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t a = 0; a < n; ++a)
                    for (std::size_t d = 0; d < 3; ++d) {
                        const std::size_t i = 3 * a + d;
                        ASSERT_EQ(got[f].coords[a][d], static_cast<float>(value(0, f, i))) << f << " " << i;
                        if (!c.extras) continue;
                        // The expected value is rounded to float before it is multiplied by the
                        // float scale. Multiplying in double and rounding once could differ in the
                        // last bit, and the comparison is exact.
                        ASSERT_EQ((*got[f].velocities)[a][d],
                                  static_cast<float>(value(1, f, i) / 1e3) * static_cast<float>(vel_scale));
                        // Forces come back multiplied by 41.84 although the file names no factor
                        // for them.
                        ASSERT_EQ((*got[f].forces)[a][d],
                                  static_cast<float>(value(2, f, i)) * static_cast<float>(41.84));
                    }
                if (!c.extras) {
                    // Arrays the file does not hold are absent from the chunk, even though the
                    // read asked for them.
                    EXPECT_FALSE(got[f].velocities || got[f].forces);
                }
                if (c.cells != NC_NAT) {
                    EXPECT_EQ(got[f].box[0], FrameBox::orthorhombic(40.25f + static_cast<float>(f), 41.5f, 42.75f));
                }
                if (c.time) {
                    EXPECT_EQ((*got[f].time_ps)[0], static_cast<float>(2.5 * static_cast<double>(f) + 0.1));
                }
            }
            // The flat read with the cells and times beside it.
            r->reset();
            std::vector<float> flat(chunk * 3 * n);
            std::vector<FrameBox> boxes;
            std::vector<std::optional<float>> times;
            std::size_t f = 0;
            // The loop ends when a read returns 0 frames. Boxes and times are added behind those
            // of earlier calls, so after the loop both hold one entry per frame.
            while (const std::size_t k = r->read_chunk_into_coords3(chunk, flat, &boxes, &times)) {
                // i runs over the frames of this chunk only. With 21 values a frame, i = 25 is
                // value 4 of the chunk's second frame, and f adds the frames of earlier chunks.
                for (std::size_t i = 0; i < k * 3 * n; ++i)
                    ASSERT_EQ(flat[i], static_cast<float>(value(0, f + i / (3 * n), i % (3 * n))));
                f += k;
            }
            EXPECT_EQ(f, frames);
            ASSERT_EQ(boxes.size(), frames);
            EXPECT_EQ(boxes[4], c.cells == NC_NAT ? FrameBox::none() : FrameBox::orthorhombic(44.25f, 41.5f, 42.75f));
            EXPECT_EQ(times[4].has_value(), c.time);
        }

        const fs::path shortened = dir / "short.nc";
        truncate_copy(path, shortened, fs::file_size(path) - 1);
        try {
            // Opening alone must refuse the file, without a frame being read, and the message must
            // call it truncated.
            AmberNetcdfReader::open(shortened);
            ADD_FAILURE() << "a file cut a byte short was opened";
        } catch (const TrajError& e) {
            EXPECT_NE(std::string(e.what()).find(shortened.string() + ": truncated file"), std::string::npos) << e.what();
        }
    }
}

// A restart has no frame dimension: coordinates are atoms by axes, the cell is two plain triples
// and the time is a single number. The reader presents this as a trajectory of one frame.
TEST(AmberNetcdf, ReadsARestartAsOneFrame) {
    TempDir dir;
    const fs::path path = dir / "r.ncrst";
    int ncid = -1, atom, spatial, cs, ca, label;
    ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &ncid), NC_NOERR);
    nc_put_att_text(ncid, NC_GLOBAL, "Conventions", 12, "AMBERRESTART");
    nc_def_dim(ncid, "spatial", 3, &spatial);
    nc_def_dim(ncid, "atom", 2, &atom);
    nc_def_dim(ncid, "cell_spatial", 3, &cs);
    nc_def_dim(ncid, "cell_angular", 3, &ca);
    // No variable uses this dimension; the reader has to pass over it.
    nc_def_dim(ncid, "label", 5, &label);
    int coords, vel, time, lengths, angles;
    const int xyz_dims[2] = {atom, spatial};
    nc_def_var(ncid, "coordinates", NC_DOUBLE, 2, xyz_dims, &coords);
    nc_def_var(ncid, "velocities", NC_DOUBLE, 2, xyz_dims, &vel);
    const double factor = 20.455;
    nc_put_att_double(ncid, vel, "scale_factor", NC_DOUBLE, 1, &factor);
    // With no dimensions the variable is a scalar, so there is no list of dimensions to give.
    nc_def_var(ncid, "time", NC_DOUBLE, 0, nullptr, &time);
    nc_def_var(ncid, "cell_lengths", NC_DOUBLE, 1, &cs, &lengths);
    nc_def_var(ncid, "cell_angles", NC_DOUBLE, 1, &ca, &angles);
    nc_enddef(ncid);
    const double x[6] = {1, 2, 3, 4, 5, 6}, v[6] = {0.1, 0, 0, 0, 0, -0.1}, t = 12.5;
    const double l[3] = {20, 21, 22}, a[3] = {90, 90, 90};
    nc_put_var_double(ncid, coords, x);
    nc_put_var_double(ncid, vel, v);
    nc_put_var_double(ncid, time, &t);
    nc_put_var_double(ncid, lengths, l);
    nc_put_var_double(ncid, angles, a);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);

    auto r = AmberNetcdfReader::open(path);
    EXPECT_TRUE(r->is_restart());
    EXPECT_EQ(r->n_frames_hint(), 1u);
    // Eight frames are asked for at a time and one comes back.
    const auto frames = read_all(*r, 8, true);
    ASSERT_EQ(frames.size(), 1u);
    expect_row(frames[0].coords[1], 4, 5, 6);
    // The stored 0.1 times the scale_factor 20.455 gives 2.0455.
    EXPECT_NEAR((*frames[0].velocities)[0][0], 2.0455f, 1e-6f);  // AMBER's time unit to ps
    EXPECT_EQ((*frames[0].time_ps)[0], 12.5f);
    EXPECT_EQ(frames[0].box[0], FrameBox::orthorhombic(20, 21, 22));
}

// Headers found by fuzzing that the library must not be given. Counts that claim more than the file holds (a name of 256 MiB, a
// variable of 250 million or 1.7 billion dimensions, 2 billion dimensions): the library sizes its memory by such
// counts inside its opening (gigabytes, or E2BIG from its I/O layer, read once as "Argument list
// too long"); the reader refuses them first, naming the file.
TEST(AmberNetcdf, HeadersThatClaimMoreThanTheFileHoldsAreRefusedBeforeTheLibraryOpensThem) {
    TempDir dir;
    // Classic headers store their counts as four bytes, highest first, so be32(0x0A) is the bytes
    // 0, 0, 0, 10. Each cast keeps the lowest eight bits of the shifted value.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Lengths are given explicitly wherever a literal may hold NULs, which would otherwise end the
    // string early. The word after the magic is the number of records.
    const std::string start = std::string("CDF\x01", 4) + be32(0);
    // A dimension list: the tag 0x0A, one entry, a name of four characters, the name, and the size
    // 3.
    const std::string atom_dim = be32(0x0A) + be32(1) + be32(4) + "atom" + be32(3);
    // Two zero words stand for an empty list. The same pair closes the file's own attributes and
    // those of a variable.
    const std::string no_attributes = be32(0) + be32(0);
    const std::pair<const char*, std::string> cases[] = {
        {"name", start + be32(0x0A) + be32(1) + be32(0x10000000) + "atom" + be32(3)},
        {"rank", start + atom_dim + no_attributes + be32(0x0B) + be32(1) + be32(1) + std::string("x\0\0\0", 4) +
                     be32(0x0EEEEEEE) + be32(0) + be32(0)},
        {"dims", start + be32(0x0A) + be32(0x7FFFFFF0) + be32(4) + "atom" + be32(3)},
        // The library reads on past a variable of an unknown type (12).
        {"after a bad type", start + atom_dim + no_attributes + be32(0x0B) + be32(2) + be32(1) +
                                 std::string("a\0\0\0", 4) + be32(1) + be32(0) + no_attributes + be32(12) + be32(4) +
                                 be32(0) + be32(1) + std::string("b\0\0\0", 4) + be32(0x63656C6C) + be32(0)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const fs::path path = dir.file(std::string(name) + ".nc", bytes);
        expect_traj_error([&] { AmberNetcdfReader::open(path); }, Kind::Parse,
                          path.string() + ": truncated or damaged header: it runs past the end of the file (" +
                              std::to_string(bytes.size()) + " bytes)");
    }
    // A variable of type 12 (NC_STRING, which no classic layout holds) makes the library divide by
    // its size of 0 (SIGFPE, which ends the process), with the record count in the header or not.
    for (const std::uint32_t numrecs : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(numrecs);
        // The variable is well formed but for its type: name filled to eight bytes, one dimension,
        // no attributes. Its data would start at byte 200 of a file of 148 bytes, and the expected
        // message is still the one about the type.
        const std::string bytes = std::string("CDF\x01", 4) + be32(numrecs) + atom_dim + no_attributes + be32(0x0B) +
                                  be32(1) + be32(5) + std::string("cells\0\0\0", 8) + be32(1) + be32(0) +
                                  no_attributes + be32(12) + be32(12) + be32(200) + std::string(64, '\0');
        const fs::path path = dir.file("string.nc", bytes);
        expect_traj_error([&] { AmberNetcdfReader::open(path); }, Kind::Parse,
                          path.string() + ": damaged header: variable 'cells' is of type 12, which no "
                                          "classic layout holds");
    }
}

// Every route hands back the stored bits of a value, a signalling NaN's too (found by fuzzing:
// the chunk read multiplied by a scale of 1, which quiets it).
TEST(AmberNetcdf, EveryRouteReadsTheStoredBits) {
    TempDir dir;
    const fs::path path = dir / "snan.nc";
    int ncid = -1, frame, atom, spatial, coords;
    ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_64BIT_OFFSET, &ncid), NC_NOERR);
    nc_put_att_text(ncid, NC_GLOBAL, "Conventions", 5, "AMBER");
    nc_def_dim(ncid, "frame", NC_UNLIMITED, &frame);
    nc_def_dim(ncid, "spatial", 3, &spatial);
    nc_def_dim(ncid, "atom", 2, &atom);
    const int dims[3] = {frame, atom, spatial};
    nc_def_var(ncid, "coordinates", NC_FLOAT, 3, dims, &coords);
    nc_enddef(ncid);
    // The exponent bits are all set and the highest fraction bit is clear, which marks a
    // signalling NaN. Arithmetic on it would set that bit and give 0x7FE00001.
    const std::uint32_t snan = 0x7FA00001u;
    float x[6] = {1, 2, 3, 4, 5, 6};
    // The bits are copied in, since converting the integer would store its numeric value. Index 4
    // is y of atom 1.
    std::memcpy(&x[4], &snan, 4);
    const std::size_t st[3] = {0, 0, 0}, cn[3] = {1, 2, 3};
    nc_put_vara_float(ncid, coords, st, cn, x);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
    // A NaN equals nothing, itself included, so the tests compare bit patterns.
    const auto bits = [](float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    auto r = AmberNetcdfReader::open(path);
    EXPECT_EQ(bits(read_all(*r, 1)[0].coords[1][1]), snan);
    r->reset();
    std::vector<float> flat(6);
    ASSERT_EQ(r->read_chunk_into_coords3(1, flat), 1u);
    EXPECT_EQ(bits(flat[4]), snan);
    r->reset();
    const std::uint32_t second[1] = {1};
    // Atom 1 alone fills three floats, so its y moves from index 4 to index 1. That place held 2
    // after the full read, so a call that wrote nothing would fail here.
    ASSERT_EQ(r->read_chunk_into_coords3_selected(1, second, std::span<float>(flat).first(3)), 1u);
    EXPECT_EQ(bits(flat[1]), snan);
}

// ---- mdcrd ----

TEST(Mdcrd, ReadsFramesWithAndWithoutBoxLines) {
    TempDir dir;
    // Four atoms: twelve values, a full line and a line of two; fields of eight characters that
    // touch when the numbers are wide.
    const std::string frame0 = "   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000  10.000\n"
                               "  11.000  12.000\n";
    // The first two fields touch: "-100.125-200.250" is two values of eight characters. Splitting
    // at blanks would see one word.
    const std::string frame1 = "-100.125-200.250   3.500   4.000   5.000   6.000   7.000   8.000   9.000  10.000\n"
                               "  11.000-999.999\n";
    const std::string box = "  30.000  31.000  32.000\n";
    for (const bool with_box : {false, true}) {
        SCOPED_TRACE(with_box);
        // The reader is told the atom count but not whether box lines are present. It has to find
        // that out from the text, where a line of three values stands in place of the next frame's
        // ten.
        const std::string text = "title line\n" + frame0 + (with_box ? box : "") + frame1 + (with_box ? box : "");
        auto r = MdcrdReader::open(dir.file("a.mdcrd", text), 4);
        EXPECT_EQ(r->has_box(), with_box);
        // The second pass repeats the checks after a reset, which must return to the first frame
        // and not to the title line.
        for (int pass = 0; pass < 2; ++pass) {
            const auto frames = read_all(*r, 1);
            ASSERT_EQ(frames.size(), 2u);
            expect_row(frames[0].coords[3], 10, 11, 12);
            expect_row(frames[1].coords[0], -100.125f, -200.25f, 3.5f);
            expect_row(frames[1].coords[3], 10, 11, -999.999f);
            EXPECT_EQ(frames[1].box[0], with_box ? FrameBox::orthorhombic(30, 31, 32) : FrameBox::none());
            EXPECT_FALSE(frames[1].time_ps.has_value());
            r->reset();
        }
    }
}

// The box line holds three lengths and no angles, so a cell that is not rectangular needs its
// angles from the caller. Without them the reader assumes right angles.
TEST(Mdcrd, BoxLinesTakeTheCellAnglesGiven) {
    TempDir dir;
    const std::string frame = "   1.000   2.000   3.000   4.000   5.000   6.000\n  30.000  30.000  30.000\n";
    const fs::path path = dir.file("oct.mdcrd", "title\n" + frame + frame);
    const float octahedron = 109.4712206f;
    // The expected cell is built from the same three lengths and angles, so the comparison below
    // can be exact. The assertion after it guards the dereference and makes sure the cell is not
    // rectangular.
    const auto cell = quor_core::cell_from_parameters(30, 30, 30, octahedron, octahedron, octahedron).box;
    ASSERT_TRUE(cell && cell->kind == FrameBox::Kind::Triclinic);
    const auto frames = read_all(*MdcrdReader::open(path, 2, std::array<float, 3>{octahedron, octahedron, octahedron}), 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].box[0], *cell);
    // Right angles give the rectangular box, as without angles.
    EXPECT_EQ(read_all(*MdcrdReader::open(path, 2, std::array<float, 3>{90, 90, 90}), 1)[0].box[0],
              FrameBox::orthorhombic(30, 30, 30));
}

TEST(Mdcrd, AFileOfAnotherAtomCountIsRefusedWhenItIsOpened) {
    TempDir dir;
    // 15 atoms a frame: four lines of ten values and one of five.
    std::string text = "title\n";
    // Two frames are written so that a wrong count can also be noticed beyond the first frame's
    // end.
    for (int frame = 0; frame < 2; ++frame)
        for (int line = 0; line < 5; ++line) {
            for (int k = 0; k < (line < 4 ? 10 : 5); ++k) text += "   1.000";
            text += "\n";
        }
    const fs::path p = dir.file("fifteen.mdcrd", text);
    // The right count, 15, needs 45 values: four lines of ten and one of five. It opens, which
    // shows that the refusals below come from the count and not from the text.
    EXPECT_EQ(MdcrdReader::open(p, 15)->n_atoms(), 15u);
    // 16 atoms: the fifth line holds 5 values where 16 atoms end with 8.
    expect_traj_error([&] { MdcrdReader::open(p, 16); }, Kind::Mismatch,
                      p.string() + " line 6: expected 8 fields of 8 characters: the file holds another atom count "
                                   "than the system's 16");
    // 14 atoms end on the fifth line with 2 values, which holds 5.
    expect_traj_error([&] { MdcrdReader::open(p, 14); }, Kind::Mismatch,
                      p.string() + " line 6: holds 5 values where a frame of 14 atoms (the system's) has 2: the file "
                                   "holds another atom count");
    // 10 atoms fill three whole lines; the line after them is the next frame's, and that frame shows
    // the file's shorter line.
    expect_traj_error([&] { MdcrdReader::open(p, 10); }, Kind::Mismatch,
                      p.string() + " line 6: holds 5 values where a frame of 10 atoms (the system's) has 10: the file "
                                   "holds another atom count");
}

// The first file opens and fails while it is read; the others fail when they are opened, because
// the first frame is already at fault.
TEST(Mdcrd, RefusesShortFramesAndBadFieldsNamingTheFile) {
    TempDir dir;
    const std::string full = "t\n   1.000   2.000   3.000   4.000   5.000   6.000\n  30.000  30.000  30.000\n";
    // The first frame has a box line and so sets the pattern. The second has its coordinates but
    // ends before its box, and counts as truncated frame 1, numbered from 0.
    const fs::path cut = dir.file("cut.mdcrd", full + "   1.000   2.000   3.000   4.000   5.000   6.000\n");
    auto r = MdcrdReader::open(cut, 2);
    expect_traj_error([&] { read_all(*r, 4); }, Kind::Parse, cut.string() + ": truncated frame 1");

    // Asterisks are what Fortran prints when a number does not fit its field. They stand after
    // five fields of eight characters, hence field 6, on the line after the title.
    const fs::path bad = dir.file("bad.mdcrd", "t\n   1.000   2.000   3.000   4.000   5.000********\n");
    expect_traj_error([&] { MdcrdReader::open(bad, 2); }, Kind::Parse,
                      bad.string() + " line 2: invalid mdcrd value '********' in field 6");
    // Six values are present, as two atoms need, but separated by single blanks and not set in
    // fields of eight characters, so they are refused.
    const fs::path narrow = dir.file("narrow.mdcrd", "t\n1 2 3 4 5 6\n");
    expect_traj_error_kind([&] { MdcrdReader::open(narrow, 2); }, Kind::Parse);
    // A title with nothing after it is an error at opening and not a trajectory of 0 frames.
    const fs::path title_only = dir.file("empty.mdcrd", "title only\n");
    expect_traj_error([&] { MdcrdReader::open(title_only, 2); }, Kind::Parse,
                      title_only.string() + ": no frame in mdcrd file");
}

}  // namespace amber_test
