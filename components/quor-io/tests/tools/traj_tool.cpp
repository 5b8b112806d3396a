// quor_traj_tool: a test-only command-line front end to the trajectory readers and writers, used by
// the Python tests (comparisons with peer libraries) and the read benchmark.
//
//   dump <format> <path> <out.bin> [--chunk N] [--skip K] [--select i,j,k] [--want LIST]
//       Reads every frame (after skipping K) through read_chunk, or read_chunk_selected with
//       --select, in chunks of N frames (default 64), and writes <out.bin>. LIST is a comma list of
//       box, time, vel, force, lambda (default: box,time).
//   convert <infmt> <in> <outfmt> <out> [--chunk N] [--want LIST]
//       Reads with our reader and writes every frame with our writer (step = frame index, time
//       and box as read; velocities, forces and lambda when wanted and present).
//   generate <format> <out> <n_atoms> <n_frames> [--seed S]
//       Writes a synthetic trajectory: water-like triplets in a 10 nm box with small per-frame
//       displacements, an orthorhombic box and times of 2 ps per frame.
//   bench <format> <path> [--chunk N] [--want LIST] [--coords3]
//       Reads all frames (read_chunk, or the flat bulk read with --coords3 where the reader has
//       one), discards them and prints JSON: {"frames": F, "atoms": N, "seconds": S}.
//
// Dump layout, all little-endian:
//   header: char[4] "QTD1", u64 n_frames, u64 n_atoms (per frame, after selection), u32 flags
//           (bit 0 box, 1 time, 2 velocities, 3 forces, 4 lambda: what was wanted)
//   per frame: n_atoms * 3 f32 coordinates (x, y, z);
//     box (flag 0): u8 kind (0 none, 1 orthorhombic, 2 triclinic), 9 f32 matrix rows (orthorhombic
//       as its diagonal, none as zeros);
//     time (flag 1): f32, NaN when the chunk carried no times;
//     velocities (flag 2), forces (flag 3): n_atoms * 3 f32 each, NaN when the chunk had none;
//     lambda (flag 4): f32, NaN when absent.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/amber.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/formats.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/xtc.hpp"
#include "trajectory_formats.hpp"

namespace {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_io::TrajReader;

// ---- Readers by format name (shared with the other test tools) --------------------------------

std::unique_ptr<TrajReader> open_reader(const std::string& format, const std::string& path) {
    return quor_test::open_trajectory(format, path);
}

using FrameOut = quor_io::WriterFrame;

// The names the tool writes (GROMOS96 by its long name only).
constexpr std::string_view kWriterFormats[] = {"dcd", "xtc", "trr", "h5md", "cpt", "gro", "gromos96", "tng", "netcdf"};

std::unique_ptr<quor_io::TrajWriter> open_writer(const std::string& format, const std::string& path,
                                                 std::size_t n_atoms) {
    if (std::find(std::begin(kWriterFormats), std::end(kWriterFormats), format) == std::end(kWriterFormats))
        throw std::runtime_error("unknown writer format: " + format);
    return quor_io::create_writer(format, path, n_atoms);
}

// Bulk reads into flat x, y, z arrays, for readers that have one (bench --coords3).
std::function<std::size_t(std::size_t, std::span<float>)> coords3_reader(TrajReader& reader) {
    if (auto* r = dynamic_cast<quor_io::DcdReader*>(&reader))
        return [r](std::size_t n, std::span<float> out) { return r->read_chunk_into_coords3(n, out); };
    if (auto* r = dynamic_cast<quor_io::XtcReader*>(&reader))
        return [r](std::size_t n, std::span<float> out) { return r->read_chunk_into_coords3(n, out); };
    if (auto* r = dynamic_cast<quor_io::AmberNetcdfReader*>(&reader))
        return [r](std::size_t n, std::span<float> out) { return r->read_chunk_into_coords3(n, out); };
    return {};
}

// ---- Options ---------------------------------------------------------------------------------

enum WantFlag : std::uint32_t { kBox = 1, kTime = 2, kVel = 4, kForce = 8, kLambda = 16 };

struct Options {
    std::vector<std::string> args;
    std::size_t chunk = 64;
    std::size_t skip = 0;
    std::optional<std::vector<std::uint32_t>> select;
    std::uint32_t want = kBox | kTime;
    std::uint64_t seed = 1;
    bool coords3 = false;
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--chunk") {
            o.chunk = std::stoull(value());
        } else if (a == "--skip") {
            o.skip = std::stoull(value());
        } else if (a == "--seed") {
            o.seed = std::stoull(value());
        } else if (a == "--coords3") {
            o.coords3 = true;
        } else if (a == "--select") {
            std::vector<std::uint32_t> sel;
            const std::string v = value();
            if (!v.empty())
                for (const std::string& t : split(v, ',')) sel.push_back(static_cast<std::uint32_t>(std::stoul(t)));
            o.select = std::move(sel);
        } else if (a == "--want") {
            o.want = 0;
            const std::string v = value();
            if (!v.empty()) {
                for (const std::string& t : split(v, ',')) {
                    if (t == "box") o.want |= kBox;
                    else if (t == "time") o.want |= kTime;
                    else if (t == "vel") o.want |= kVel;
                    else if (t == "force") o.want |= kForce;
                    else if (t == "lambda") o.want |= kLambda;
                    else throw std::runtime_error("unknown --want item: " + t);
                }
            }
        } else {
            o.args.push_back(a);
        }
    }
    return o;
}

void apply_wants(FrameChunkBuilder& b, std::uint32_t want) {
    b.include_box = want & kBox;
    b.include_time = want & kTime;
    b.include_velocities = want & kVel;
    b.include_forces = want & kForce;
    b.include_lambda = want & kLambda;
}

// ---- Subcommands -----------------------------------------------------------------------------

class Output {
public:
    explicit Output(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) throw std::runtime_error("cannot create " + path);
    }
    ~Output() {
        if (f_) std::fclose(f_);
    }
    void bytes(const void* p, std::size_t n) {
        if (n && std::fwrite(p, 1, n, f_) != n) throw std::runtime_error("write failed");
    }
    template <class T>
    void value(T v) {
        bytes(&v, sizeof v);
    }
    void seek(long off) { std::fseek(f_, off, SEEK_SET); }

private:
    std::FILE* f_;
};

int cmd_dump(const Options& o) {
    if (o.args.size() != 3) throw std::runtime_error("usage: dump <format> <path> <out.bin> [options]");
    auto reader = open_reader(o.args[0], o.args[1]);
    const std::size_t n_atoms = o.select ? o.select->size() : reader->n_atoms();
    Output out(o.args[2]);
    out.bytes("QTD1", 4);
    out.value<std::uint64_t>(0);
    out.value<std::uint64_t>(n_atoms);
    out.value<std::uint32_t>(o.want);
    if (o.skip) reader->skip_frames(o.skip);
    FrameChunkBuilder builder(n_atoms, o.chunk);
    apply_wants(builder, o.want);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> nan_rows(3 * n_atoms, nan);
    std::vector<float> xyz(3 * n_atoms);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = o.select ? reader->read_chunk_selected(o.chunk, *o.select, builder)
                                         : reader->read_chunk(o.chunk, builder);
        if (got == 0) break;
        FrameChunk chunk = builder.finish_take();
        for (std::size_t k = 0; k < chunk.n_frames; ++k) {
            const auto rows = chunk.frame(k);
            for (std::size_t j = 0; j < n_atoms; ++j)
                for (int c = 0; c < 3; ++c) xyz[3 * j + static_cast<std::size_t>(c)] = rows[j][c];
            out.bytes(xyz.data(), 12 * n_atoms);
            if (o.want & kBox) {
                const FrameBox b = chunk.box_of(k);
                float m[9] = {};
                if (b.kind == FrameBox::Kind::Orthorhombic) {
                    m[0] = b.lengths[0], m[4] = b.lengths[1], m[8] = b.lengths[2];
                } else if (b.kind == FrameBox::Kind::Triclinic) {
                    for (int r = 0; r < 3; ++r)
                        for (int c = 0; c < 3; ++c) m[3 * r + c] = b.matrix[r][c];
                }
                out.value<std::uint8_t>(static_cast<std::uint8_t>(b.kind));
                out.bytes(m, sizeof m);
            }
            if (o.want & kTime) out.value<float>(chunk.time_ps ? (*chunk.time_ps)[k] : nan);
            const auto rows3 = [&](const std::optional<std::vector<Row3>>& v) {
                if (v) {
                    out.bytes((*v).data() + k * n_atoms, 12 * n_atoms);
                } else {
                    out.bytes(nan_rows.data(), 12 * n_atoms);
                }
            };
            if (o.want & kVel) rows3(chunk.velocities);
            if (o.want & kForce) rows3(chunk.forces);
            if (o.want & kLambda) out.value<float>(chunk.lambda_value ? (*chunk.lambda_value)[k] : nan);
        }
        total += chunk.n_frames;
        builder.reclaim(std::move(chunk));
    }
    out.seek(4);
    out.value<std::uint64_t>(total);
    return 0;
}

int cmd_convert(const Options& o) {
    if (o.args.size() != 4) throw std::runtime_error("usage: convert <infmt> <in> <outfmt> <out> [options]");
    auto reader = open_reader(o.args[0], o.args[1]);
    const std::size_t n = reader->n_atoms();
    auto writer = open_writer(o.args[2], o.args[3], n);
    FrameChunkBuilder builder(n, o.chunk);
    apply_wants(builder, o.want);
    std::vector<Row3> coords(n);
    std::size_t index = 0;
    for (;;) {
        const std::size_t got = reader->read_chunk(o.chunk, builder);
        if (got == 0) break;
        FrameChunk chunk = builder.finish_take();
        for (std::size_t k = 0; k < chunk.n_frames; ++k) {
            const auto rows = chunk.frame(k);
            for (std::size_t j = 0; j < n; ++j) coords[j] = {rows[j][0], rows[j][1], rows[j][2]};
            FrameOut f;
            f.coords = coords;
            f.box = chunk.box_of(k);
            f.step = index++;
            if (chunk.time_ps) f.time = (*chunk.time_ps)[k];
            if (chunk.lambda_value) f.lambda = (*chunk.lambda_value)[k];
            if (chunk.velocities) f.velocities = std::span<const Row3>(chunk.velocities->data() + k * n, n);
            if (chunk.forces) f.forces = std::span<const Row3>(chunk.forces->data() + k * n, n);
            writer->write_frame(f);
        }
        builder.reclaim(std::move(chunk));
    }
    writer->flush();
    return 0;
}

int cmd_generate(const Options& o) {
    if (o.args.size() != 4) throw std::runtime_error("usage: generate <format> <out> <n_atoms> <n_frames>");
    const std::size_t n = std::stoull(o.args[2]);
    const std::size_t frames = std::stoull(o.args[3]);
    const float edge = 100.0f;  // Å
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<float> pos(0.0f, edge), near(-1.0f, 1.0f), jitter(-0.05f, 0.05f);
    std::vector<Row3> coords(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j % 3 == 0) {
            coords[j] = {pos(rng), pos(rng), pos(rng)};
        } else {
            const Row3& o3 = coords[j - j % 3];
            coords[j] = {o3[0] + near(rng), o3[1] + near(rng), o3[2] + near(rng)};
        }
    }
    auto writer = open_writer(o.args[0], o.args[1], n);
    for (std::size_t k = 0; k < frames; ++k) {
        if (k > 0)
            for (auto& r : coords)
                for (float& c : r) c += jitter(rng);
        FrameOut f;
        f.coords = coords;
        f.box = FrameBox::orthorhombic(edge, edge, edge);
        f.step = k;
        f.time = 2.0f * static_cast<float>(k);
        writer->write_frame(f);
    }
    writer->flush();
    return 0;
}

int cmd_bench(const Options& o) {
    if (o.args.size() != 2) throw std::runtime_error("usage: bench <format> <path> [options]");
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = open_reader(o.args[0], o.args[1]);
    const std::size_t n = reader->n_atoms();
    std::size_t frames = 0;
    double checksum = 0.0;
    if (o.coords3) {
        auto bulk = coords3_reader(*reader);
        if (!bulk) throw std::runtime_error("no bulk read for format " + o.args[0]);
        std::vector<float> buf(3 * n * o.chunk);
        for (;;) {
            const std::size_t got = bulk(o.chunk, buf);
            if (got == 0) break;
            checksum += buf[0];
            frames += got;
        }
    } else {
        FrameChunkBuilder builder(n, o.chunk);
        apply_wants(builder, o.want);
        for (;;) {
            const std::size_t got = reader->read_chunk(o.chunk, builder);
            if (got == 0) break;
            FrameChunk chunk = builder.finish_take();
            checksum += chunk.coords[0][0];
            frames += got;
            builder.reclaim(std::move(chunk));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"frames\": %zu, \"atoms\": %zu, \"seconds\": %.6f, \"checksum\": %.3f}\n", frames, n, seconds,
                checksum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quor_traj_tool dump|convert|generate|bench ...\n";
        return 2;
    }
    try {
        const std::string cmd = argv[1];
        const Options o = parse(argc, argv);
        if (cmd == "dump") return cmd_dump(o);
        if (cmd == "convert") return cmd_convert(o);
        if (cmd == "generate") return cmd_generate(o);
        if (cmd == "bench") return cmd_bench(o);
        std::cerr << "unknown command: " << cmd << "\n";
        return 2;
    } catch (const quor_core::TrajError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
}
