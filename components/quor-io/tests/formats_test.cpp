// The readers and writers by format name: every writer name round-trips through the reader of the
// same name with the fields its format holds, aliases reach the same classes, and names without a
// reader or writer are refused.
#include "quor_io/formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "quor_io/amber.hpp"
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
#include "quor_test_support.hpp"

namespace quor_io {
namespace formats_test {
namespace {

using quor_core::Row3;

// One row of the round-trip table. The four flags do double duty: they set which extras the
// builder is asked for and which of them are compared, so a field marked false is still written
// but goes unchecked on reading.
struct Case {
    const char* name;
    // A reference is enough here, since the object typeid yields lives until the program ends.
    const std::type_info& reader;
    bool velocities, forces, lambda, step;
    std::size_t frames;  // a checkpoint holds one
    // Bounds the error of coordinates and of the box edge alike. With coordinates rounded to 0.001
    // nm, the error reaches 0.005 Å, which 6e-3 just admits.
    float tolerance;     // Å: the file's precision
};

// Writes known frames by name, reopens the file by the same name, and checks the concrete reader
// class before the values. The name "gromos96" must reach the same class as "g96".
TEST(FormatRegistry, EveryWriterRoundTripsThroughItsReader) {
    const Case cases[] = {
        {"dcd", typeid(DcdReader), false, false, false, false, 2, 1e-4f},
        {"xtc", typeid(XtcReader), false, false, false, true, 2, 6e-3f},
        {"trr", typeid(TrrReader), true, true, true, true, 2, 1e-4f},
        {"tng", typeid(TngReader), true, true, false, true, 2, 6e-3f},
        {"h5md", typeid(H5mdReader), true, true, false, true, 2, 1e-4f},
        {"gro", typeid(GroTrajReader), true, false, false, true, 2, 6e-3f},
        {"g96", typeid(Gromos96TrajReader), true, false, false, true, 2, 6e-4f},
        {"gromos96", typeid(Gromos96TrajReader), true, false, false, true, 2, 6e-4f},
        {"cpt", typeid(CptReader), true, false, true, false, 1, 1e-4f},
        {"netcdf", typeid(AmberNetcdfReader), true, true, false, false, 2, 1e-4f},
    };
    quor_test::TempDir dir("quor_formats");
    const std::vector<Row3> x0 = {{1.0f, 2.0f, 3.0f}, {4.5f, 5.5f, 6.5f}, {7.25f, 8.25f, 9.25f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(has_writer(c.name));
        ASSERT_TRUE(has_reader(c.name));
        // The suffix is the format name, not necessarily a usual extension; both calls below
        // choose the format by the name passed to them.
        const auto path = dir / (std::string("f.") + c.name);
        // Declared outside the writer's block because the expected values are compared after the
        // writer is gone.
        std::vector<std::vector<Row3>> coords, vel, frc;
        {
            // The writer lives only in this block, so it is flushed and destroyed before the
            // reader opens the file.
            auto writer = create_writer(c.name, path, x0.size(), {.dcd_frames = c.frames});
            for (std::size_t k = 0; k < c.frames; ++k) {
                std::vector<Row3> x = x0, v = x0, f = x0;
                for (std::size_t i = 0; i < x.size(); ++i)
                    for (int d = 0; d < 3; ++d) {
                        // Velocities and forces derive from the shifted coordinate, so this line
                        // must come first. For atom 0, x is 1.0 in frame 0 (v -0.5, f -2.0) and
                        // 2.0 in frame 1 (v 0.0, f -4.0), so mixed-up frames or arrays show.
                        x[i][d] += static_cast<float>(k);
                        v[i][d] = 0.5f * x[i][d] - 1.0f;
                        f[i][d] = -2.0f * x[i][d];
                    }
                coords.push_back(x), vel.push_back(v), frc.push_back(f);
                WriterFrame frame;
                frame.coords = coords.back();
                frame.box = FrameBox::orthorhombic(20.0f, 21.0f, 22.0f);
                // Steps are 10 and 20, never 0, so a reader that leaves the step at zero fails.
                frame.step = 10 * (k + 1);
                frame.time = 0.5f * static_cast<float>(k + 1);
                frame.lambda = 0.25f;
                // The spans view the stored vectors, so they are taken after the push_back above
                // and used before the next one can move the elements.
                frame.velocities = std::span<const Row3>(vel.back());
                frame.forces = std::span<const Row3>(frc.back());
                writer->write_frame(frame);
            }
            writer->flush();
        }
        auto reader = open_reader(c.name, path);
        // Through a reference to a polymorphic class, typeid gives the dynamic type, that of the
        // reader behind the pointer.
        const TrajReader& base = *reader;
        EXPECT_EQ(typeid(base), c.reader);
        ASSERT_EQ(reader->n_atoms(), x0.size());
        FrameChunkBuilder b(x0.size(), 4);
        b.include_box = true;
        b.include_velocities = c.velocities;
        b.include_forces = c.forces;
        b.include_lambda = c.lambda;
        b.include_step = c.step;
        // Asking for 4 frames, more than any case writes, also catches a reader that delivers too
        // many.
        ASSERT_EQ(reader->read_chunk(4, b), c.frames);
        const FrameChunk chunk = b.finish_take();
        for (std::size_t k = 0; k < c.frames; ++k) {
            const auto rows = chunk.frame(k);
            for (std::size_t i = 0; i < x0.size(); ++i)
                for (int d = 0; d < 3; ++d) {
                    EXPECT_NEAR(rows[i][d], coords[k][i][d], c.tolerance);
                    if (c.velocities) {
                        EXPECT_NEAR(chunk.extra_rows(*chunk.velocities, k)[i][d], vel[k][i][d], 1e-2f);
                    }
                    if (c.forces) {
                        EXPECT_NEAR(chunk.extra_rows(*chunk.forces, k)[i][d], frc[k][i][d], 1e-2f);
                    }
                }
            // The three edges differ (20, 21, 22), so the middle one also shows swapped axes.
            EXPECT_NEAR(chunk.box_of(k).lengths[1], 21.0f, c.tolerance);
            if (c.lambda) {
                EXPECT_FLOAT_EQ((*chunk.lambda_value)[k], 0.25f);
            }
            if (c.step) {
                ASSERT_TRUE(chunk.step.has_value());
                EXPECT_EQ((*chunk.step)[k], static_cast<std::int64_t>(10 * (k + 1)));
            }
        }
    }
}

// Only the noted step is set on these frames, and the header is read from the raw bytes,
// independently of DcdReader.
TEST(FormatRegistry, DcdKeepsTheNotedStepsAndTheLengthScale) {
    quor_test::TempDir dir("quor_formats");
    const auto path = dir / "steps.dcd";
    const std::vector<Row3> x = {{1.0f, 2.0f, 3.0f}};
    {
        auto writer = create_writer("dcd", path, 1);
        for (std::int64_t step : {100, 150, 200}) {
            WriterFrame frame;
            frame.coords = x;
            frame.dcd_noted_step = step;
            writer->write_frame(frame);
        }
        writer->flush();
    }
    // The header's start step and interval (after the record marker, "CORD" and the frame count).
    const std::string bytes = quor_test::read_text(path);
    std::int32_t start = 0, interval = 0;
    std::memcpy(&start, bytes.data() + 12, 4);
    std::memcpy(&interval, bytes.data() + 16, 4);
    EXPECT_EQ(start, 100);
    // The interval is the spacing of the noted steps: 150 - 100 = 50.
    EXPECT_EQ(interval, 50);
    auto reader = open_reader("dcd", path, {.dcd_length_scale = 10.0f});
    FrameChunkBuilder b(1, 4);
    ASSERT_EQ(reader->read_chunk(4, b), 3u);
    // Atom 0's z in the third frame: 3.0 stored, times the scale of 10, gives 30.0.
    EXPECT_FLOAT_EQ(b.finish_take().frame(2)[0][2], 30.0f);
}

TEST(FormatRegistry, ReaderOnlyNamesAndAliases) {
    quor_test::TempDir dir("quor_formats");
    const auto pdb = dir.file("a.pdb", "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\nEND\n");
    const auto xyz = dir.file("a.xyz", "1\ntitle\nC 1.0 2.0 3.0\n");
    // Both names open the same .pdb file, so the name passed decides the reader, not the
    // extension.
    for (const char* name : {"pdb", "pdbqt"}) {
        auto reader = open_reader(name, pdb);
        const TrajReader& base = *reader;
        EXPECT_EQ(typeid(base), typeid(PdbTrajReader)) << name;
        EXPECT_FALSE(has_writer(name));
    }
    auto reader = open_reader("xyz", xyz);
    const TrajReader& base = *reader;
    EXPECT_EQ(typeid(base), typeid(XyzTrajReader));
    EXPECT_EQ(reader->n_atoms(), 1u);
    // mdcrd files do not say their atom count: the caller's system does.
    const auto mdcrd = dir.file("a.mdcrd", "title\n   1.000   2.000   3.000\n");
    EXPECT_FALSE(has_writer("mdcrd"));
    EXPECT_THROW(open_reader("mdcrd", mdcrd), TrajError);
    // One atom means three values a frame, which is the single coordinate line of this file.
    auto amber = open_reader("mdcrd", mdcrd, {.mdcrd_atoms = 1});
    const TrajReader& amber_base = *amber;
    EXPECT_EQ(typeid(amber_base), typeid(MdcrdReader));
}

TEST(FormatRegistry, UnknownNamesAreRefusedByName) {
    quor_test::TempDir dir("quor_formats");
    // Names are matched as given: callers trim and lower-case them first.
    for (const char* name : {"XTC", " xtc", "nc", ""}) {
        EXPECT_FALSE(has_reader(name));
        try {
            // The file does not exist, yet the error expected is about the name, so the name must
            // be checked before the file is opened.
            open_reader(name, dir / "missing");
            // Reached only when nothing was thrown; without it, an accepted name would pass
            // unnoticed.
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown reader format: ") + name);
        }
    }
    // "pdb" and "xyz" have readers but no writer; "Dcd" differs from a known name only in case.
    for (const char* name : {"pdb", "xyz", "Dcd"}) {
        try {
            create_writer(name, dir / "out", 3);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown writer format: ") + name);
        }
    }
    // A refused name must not leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
}  // namespace formats_test
}  // namespace quor_io
