// Every format the registry lists, against its own entry: each extension it names leads back to
// it, and what its capabilities say the reader hands over and offers is what the reader does on
// the real files of the format (MDAnalysisTests, the GROMACS runs here) and on a file its own
// writer wrote with every field; what the writer holds is what that file gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quor_io/formats.hpp"
#include "quor_test_support.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_io {
namespace format_caps_test {
namespace {

namespace fs = std::filesystem;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::Row4;

// What a reader handed over on one or more files: the capabilities' fields that a read shows.
struct Shown {
    bool box = false, time = false, step = false, velocities = false, forces = false, lambda = false;
    bool frame_count = false;
};

// The extension a file bears, the one inside ".gz" or ".bz2" for a compressed file.
std::string extension_of(const fs::path& p, bool& compressed) {
    fs::path name = p.filename();
    std::string ext = quor_core::ascii_lower(name.extension().string());
    compressed = ext == ".gz" || ext == ".bz2";
    if (compressed) ext = quor_core::ascii_lower(name.stem().extension().string());
    return ext.empty() ? ext : ext.substr(1);
}

// The atom count (NATOM, the first of the POINTERS) of the AMBER topology beside an mdcrd file;
// 0 when there is none.
std::size_t amber_atoms_beside(const fs::path& trajectory) {
    bool compressed = false;
    extension_of(trajectory, compressed);
    const fs::path plain = compressed ? trajectory.parent_path() / trajectory.stem() : trajectory;
    for (const char* ext : {".prmtop", ".parm7", ".top"}) {
        std::ifstream in(fs::path(plain).replace_extension(ext));
        std::string line;
        while (in && std::getline(in, line)) {
            if (line.rfind("%FLAG POINTERS", 0) != 0) continue;
            std::getline(in, line);  // %FORMAT
            std::size_t atoms = 0;
            if (in >> atoms) return atoms;
        }
    }
    return 0;
}

// Every frame of `reader` from its first, into chunks of 4 frames with the extras wished or not.
std::vector<FrameChunk> read_all(TrajReader& reader, bool extras) {
    reader.reset();
    FrameChunkBuilder b(reader.n_atoms(), 4);
    b.include_box = b.include_time = b.include_step = true;
    b.include_velocities = b.include_forces = b.include_lambda = extras;
    std::vector<FrameChunk> chunks;
    while (reader.read_chunk(4, b) > 0) chunks.push_back(b.finish_take());
    return chunks;
}

std::size_t frames_of(const std::vector<FrameChunk>& chunks) {
    std::size_t n = 0;
    for (const FrameChunk& c : chunks) n += c.n_frames;
    return n;
}

// The file the format's writer makes of two frames (one for a checkpoint) carrying every field.
fs::path written_sample(const Format& f, const fs::path& dir) {
    const fs::path path = dir / ("sample." + std::string(f.extensions.front()));
    const std::vector<Row3> x = {{1.0f, 2.0f, 3.0f}, {4.5f, 5.5f, 6.5f}, {7.25f, 8.25f, 9.25f}};
    const std::vector<Row3> v = {{0.5f, -0.5f, 0.25f}, {1.0f, 0.0f, -1.0f}, {0.125f, 0.75f, 0.5f}};
    const std::vector<Row3> fr = {{10.0f, 20.0f, 30.0f}, {-5.0f, 2.5f, 1.0f}, {0.0f, 4.0f, -8.0f}};
    auto writer = f.create(path, x.size(), {.dcd_frames = 2});
    const int frames = f.name == "cpt" ? 1 : 2;
    for (int k = 0; k < frames; ++k) {
        WriterFrame frame;
        frame.coords = x;
        frame.box = quor_core::FrameBox::orthorhombic(20.0f, 21.0f, 22.0f);
        frame.step = 10 + 10 * static_cast<std::uint64_t>(k);
        frame.dcd_noted_step = static_cast<std::int64_t>(frame.step);
        frame.time = 1.0f + static_cast<float>(k);
        frame.lambda = 0.5f;
        frame.velocities = std::span<const Row3>(v);
        frame.forces = std::span<const Row3>(fr);
        writer->write_frame(frame);
    }
    writer->flush();
    return path;
}

// What one file shows through the format's reader; nothing when it does not open or read (a
// file of the data set made to be refused). Checks on the way what a single file can tell.
std::optional<Shown> show(const Format& f, const fs::path& path, bool compressed) {
    ReaderOptions options;
    if (f.read.needs_atom_count) {
        options.mdcrd_atoms = amber_atoms_beside(path);
        if (options.mdcrd_atoms == 0) return std::nullopt;
        EXPECT_THROW(f.open(path, {}), TrajError) << "opened without the system's atom count";
    }
    std::unique_ptr<TrajReader> reader;
    std::vector<FrameChunk> plain;
    try {
        reader = open_reader(f.name, path, options);
        plain = read_all(*reader, false);
    } catch (const TrajError&) {
        // A compressed file of a format that reads none is refused, whatever its content.
        EXPECT_FALSE(compressed && !f.read.compressed_input && reader) << "a compressed file read";
        return std::nullopt;
    }
    if (plain.empty()) return std::nullopt;
    EXPECT_TRUE(!compressed || f.read.compressed_input) << "a compressed file read";
    Shown s;
    for (const FrameChunk& c : plain) {
        for (std::size_t k = 0; k < c.n_frames; ++k) s.box |= c.box_of(k).kind != quor_core::FrameBox::Kind::None;
        s.time |= c.time_ps.has_value();
        s.step |= c.step.has_value();
    }
    // The frame count ahead, where there is one, is the count read.
    reader->reset();
    if (const auto hint = reader->n_frames_hint()) {
        s.frame_count = true;
        EXPECT_EQ(*hint, frames_of(plain));
    }
    // A reader that hands over no extras cannot fill a builder that wishes them, or fills NaN rows.
    try {
        for (const FrameChunk& c : read_all(*reader, true)) {
            for (std::size_t k = 0; k < c.n_frames; ++k) {
                s.velocities |= c.has_velocities(k);
                s.forces |= c.has_forces(k);
            }
            s.lambda |= c.lambda_value.has_value();
        }
    } catch (const TrajError&) {
        EXPECT_FALSE(f.read.velocities || f.read.forces || f.read.lambda) << "a read wishing extras failed";
    }
    // The flat reads give the builder's coordinates bit for bit, or are refused.
    const std::size_t atoms = reader->n_atoms();
    const std::size_t first = plain.front().n_frames;
    std::vector<float> flat(3 * atoms * first);
    const auto same_as_builder = [&](const std::vector<float>& got, std::size_t k, std::size_t stride_atoms,
                                     const std::vector<std::uint32_t>* sel) {
        for (std::size_t i = 0; i < k * stride_atoms; ++i) {
            const std::size_t frame = i / stride_atoms, atom = sel ? (*sel)[i % stride_atoms] : i % stride_atoms;
            const Row4& row = plain.front().coords[frame * atoms + atom];
            ASSERT_EQ(std::memcmp(&got[3 * i], row.data(), 3 * sizeof(float)), 0) << "flat frame " << frame;
        }
    };
    reader->reset();
    if (f.read.flat) {
        EXPECT_EQ(reader->read_chunk_into_coords3(first, flat), first);
        same_as_builder(flat, first, atoms, nullptr);
        const std::vector<std::uint32_t> sel = {static_cast<std::uint32_t>(atoms - 1), 0};
        std::vector<float> picked(3 * sel.size() * first);
        reader->reset();
        EXPECT_EQ(reader->read_chunk_into_coords3_selected(first, sel, picked), first);
        same_as_builder(picked, first, sel.size(), &sel);
    } else {
        EXPECT_THROW(reader->read_chunk_into_coords3(first, flat), TrajError);
    }
    reader->reset();
    if (f.read.flat_with_cells) {
        std::vector<quor_core::FrameBox> boxes;
        std::vector<std::optional<float>> times;
        EXPECT_EQ(reader->read_chunk_into_coords3_with_cells(first, flat, &boxes, &times), first);
        same_as_builder(flat, first, atoms, nullptr);
        for (std::size_t k = 0; k < first && k < boxes.size(); ++k) EXPECT_EQ(boxes[k], plain.front().box_of(k));
    } else {
        EXPECT_THROW(reader->read_chunk_into_coords3_with_cells(first, flat, nullptr, nullptr), TrajError);
    }
    // A read position taken and returned to reads the same frames again.
    reader->reset();
    if (f.read.position) {
        FrameChunkBuilder b(atoms, 4);
        reader->read_chunk(1, b);
        const std::uint64_t at = reader->position();
        const std::size_t got = reader->read_chunk(4, b);
        const std::vector<Row4> once(b.coords().begin(), b.coords().end());
        reader->seek_position(at);
        EXPECT_EQ(reader->read_chunk(4, b), got);
        EXPECT_TRUE(std::equal(once.begin(), once.end(), b.coords().begin()));
    } else {
        EXPECT_THROW(reader->position(), TrajError);
    }
    return s;
}

// Small files of what no real file here shows: a PDBQT file with a cell, and an mdcrd file with
// box lines beside the topology that gives its atom count.
void write_fixtures(const quor_test::TempDir& dir) {
    const std::string atom = "ATOM      1  C1  LIG A   1       1.000   2.000   3.000  1.00  0.00     0.000 C \n";
    dir.file("fixtures/cell.pdbqt", "CRYST1   20.000   21.000   22.000  90.00  90.00  90.00 P 1           1\nMODEL 1\n" +
                                        atom + "ENDMDL\nMODEL 2\n" + atom + "ENDMDL\n");
    const std::string frame = "   1.000   2.000   3.000   4.000   5.000   6.000\n  30.000  31.000  32.000\n";
    dir.file("fixtures/box.mdcrd", "title\n" + frame + frame);
    dir.file("fixtures/box.prmtop", "%VERSION\n%FLAG POINTERS\n%FORMAT(10I8)\n       2       1\n");
}

// Every data file under `dir` whose extension names `f`.
std::vector<fs::path> files_of(const Format& f, const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        bool compressed = false;
        if (e.is_regular_file() && format_by_extension(extension_of(e.path(), compressed)) == &f)
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FormatCaps, EveryExtensionAndNameLeadsBackToItsFormat) {
    ASSERT_FALSE(formats().empty());
    for (const Format& f : formats()) {
        SCOPED_TRACE(std::string(f.name));
        EXPECT_FALSE(f.extensions.empty());
        EXPECT_TRUE(f.open || f.create);
        EXPECT_EQ(find_format(f.name), &f);
        for (std::string_view a : f.aliases) EXPECT_EQ(find_format(a), &f) << a;
        for (std::string_view e : f.extensions) EXPECT_EQ(format_by_extension(e), &f) << e;
        for (std::string_view e : f.unlisted_extensions) EXPECT_EQ(format_by_extension(e), &f) << e;
        EXPECT_EQ(has_reader(f.name), f.open != nullptr);
        EXPECT_EQ(has_writer(f.name), f.create != nullptr);
    }
}

TEST(FormatCaps, EveryReaderDeliversWhatItsCapabilitiesSay) {
    const auto data = quor_test::mdanalysis_data_dir();
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    if (!data || !root) GTEST_SKIP() << "MDAnalysisTests data not installed";
    quor_test::TempDir dir("quor_format_caps");
    write_fixtures(dir);
    for (const Format& f : formats()) {
        if (!f.open) continue;
        SCOPED_TRACE(std::string(f.name));
        std::vector<fs::path> files = files_of(f, *data);
        const std::vector<fs::path> gromacs = files_of(f, fs::path(root) / "components/quor-io/tests/data");
        files.insert(files.end(), gromacs.begin(), gromacs.end());
        const std::vector<fs::path> fixtures = files_of(f, dir / "fixtures");
        files.insert(files.end(), fixtures.begin(), fixtures.end());
        std::optional<fs::path> own;
        if (f.create) files.push_back(*(own = written_sample(f, dir.path())));
        Shown any;
        std::size_t read = 0;
        for (const fs::path& p : files) {
            SCOPED_TRACE(p.filename().string());
            bool compressed = false;
            extension_of(p, compressed);
            const std::optional<Shown> s = show(f, p, compressed);
            if (!s) continue;
            ++read;
            // Never what the format does not hand over.
            EXPECT_TRUE(f.read.box || !s->box);
            EXPECT_TRUE(f.read.time || !s->time);
            EXPECT_TRUE(f.read.step || !s->step);
            EXPECT_TRUE(f.read.velocities || !s->velocities);
            EXPECT_TRUE(f.read.forces || !s->forces);
            EXPECT_TRUE(f.read.lambda || !s->lambda);
            EXPECT_TRUE(f.read.frame_count || !s->frame_count);
            // The writer's own file gives back what the writer holds, where the reader hands it over.
            if (own && p == *own) {
                EXPECT_EQ(s->step, f.write.step && f.read.step);
                EXPECT_EQ(s->time, f.write.time && f.read.time);
                EXPECT_EQ(s->velocities, f.write.velocities && f.read.velocities);
                EXPECT_EQ(s->forces, f.write.forces && f.read.forces);
                EXPECT_EQ(s->lambda, f.write.lambda && f.read.lambda);
            }
            any.box |= s->box, any.time |= s->time, any.step |= s->step, any.velocities |= s->velocities;
            any.forces |= s->forces, any.lambda |= s->lambda, any.frame_count |= s->frame_count;
        }
        ASSERT_GT(read, 0u) << "no file of the format was read";
        // And each thing it hands over, on some file.
        EXPECT_EQ(any.box, f.read.box);
        EXPECT_EQ(any.time, f.read.time);
        EXPECT_EQ(any.step, f.read.step);
        EXPECT_EQ(any.velocities, f.read.velocities);
        EXPECT_EQ(any.forces, f.read.forces);
        EXPECT_EQ(any.lambda, f.read.lambda);
        EXPECT_EQ(any.frame_count, f.read.frame_count);
    }
}

}  // namespace
}  // namespace format_caps_test
}  // namespace quor_io
