// Writes small seed files for the trajectory fuzz targets with this project's own writers:
//   quor_fuzz_make_seeds <dir>   ->   <dir>/{dcd,xtc,trr,cpt,gro_traj,gromos96_traj,tng,h5md}/...
// Each format gets a few shapes: one atom, several atoms with an orthorhombic and a triclinic
// box, and (where the format has them) velocities, forces, times and lambda.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/cpt.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/gro_traj.hpp"
#include "quor_io/gromos96_traj.hpp"
#include "quor_io/h5md.hpp"
#include "quor_io/tng.hpp"
#include "quor_io/trr.hpp"
#include "quor_io/xtc.hpp"

namespace fs = std::filesystem;
using quor_core::FrameBox;
using quor_core::Row3;

namespace {

// One system that is written in each format; the cpt seed uses only its atom count and box.
struct Shape {
    std::size_t atoms;
    std::size_t frames;
    FrameBox box;
};

// Makes values that depend only on atom, frame and scale, so reruns give the same rows. With scale
// 1, atom 2 of frame 1 is (3.25, 0, -0.875). x and z move with the frame, y does not. The callers
// use scale 1 for coordinates, 0.1 for velocities and 3 for forces.
std::vector<Row3> rows(std::size_t n, std::size_t frame, float scale) {
    std::vector<Row3> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = {scale * (1.5f * i + 0.25f * frame), scale * (-2.0f + i), scale * (0.125f * frame - 0.5f * i)};
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Made up front, before any writer creates a file inside them.
    for (const char* sub : {"dcd", "xtc", "trr", "cpt", "gro_traj", "gromos96_traj", "tng", "h5md"}) fs::create_directories(root / sub);
    // Four and seven frames do not divide evenly into the harness's chunks of 3 (3+1 and 3+3+1),
    // so a full read crosses chunk boundaries and ends on a partial chunk.
    const Shape shapes[] = {
        {1, 1, FrameBox::none()},
        {5, 4, FrameBox::orthorhombic(30.0f, 31.0f, 32.0f)},
        {7, 7, FrameBox::triclinic({{{30.0f, 0.0f, 0.0f}, {5.0f, 28.0f, 0.0f}, {-3.0f, 4.0f, 25.0f}}})},
    };
    int k = 0;
    for (const Shape& s : shapes) {
        // k is already advanced when the writers below test k % 2: it is 1, 2, 3 for seed0, seed1,
        // seed2. The test is therefore true for seed0 and seed2 and false for seed1.
        const std::string stem = "seed" + std::to_string(k++);
        {
            // The frame count is passed at creation here, so the loop has to write exactly
            // s.frames frames. Each block scopes its writer, which is flushed and then destroyed
            // before the next format starts.
            auto w = quor_io::DcdWriter::create(root / "dcd" / (stem + ".dcd"), s.atoms, s.frames);
            for (std::size_t f = 0; f < s.frames; ++f) w->write_frame(rows(s.atoms, f, 1.0f), s.box);
            w->flush();
        }
        {
            auto w = quor_io::XtcWriter::create(root / "xtc" / (stem + ".xtc"), s.atoms);
            // The frame index serves as the step, and time advances by 0.5 per frame.
            for (std::size_t f = 0; f < s.frames; ++f) w->write_frame(rows(s.atoms, f, 1.0f), s.box, f, 0.5f * f);
            w->flush();
        }
        {
            auto w = quor_io::TrrWriter::create(root / "trr" / (stem + ".trr"), s.atoms);
            for (std::size_t f = 0; f < s.frames; ++f) {
                // The optional spans only view v and frc, so both vectors have to outlive the
                // write_frame call.
                const auto v = rows(s.atoms, f, 0.1f);
                const auto frc = rows(s.atoms, f, 3.0f);
                // Presence varies by frame within one file: frame 0 has neither velocities nor
                // forces, frame 1 both, frame 2 forces only, frame 3 velocities only. The
                // one-frame seed0 thus has neither.
                w->write_frame(rows(s.atoms, f, 1.0f), s.box, f, 0.5f * f, 0.25f,
                               f % 2 ? std::optional<std::span<const Row3>>(v) : std::nullopt,
                               f % 3 ? std::optional<std::span<const Row3>>(frc) : std::nullopt);
            }
            w->flush();
        }
        {
            auto w = quor_io::CptWriter::create(root / "cpt" / (stem + ".cpt"), s.atoms);
            const auto v = rows(s.atoms, 0, 0.1f);
            // Writes a single frame whatever s.frames says, with velocities in seed0 and seed2
            // only.
            w->write_frame(rows(s.atoms, 0, 1.0f), s.box, 10, 2.0f,
                           k % 2 ? std::optional<std::span<const Row3>>(v) : std::nullopt, 0.5f);
            w->flush();
        }
        {
            auto w = quor_io::GroTrajWriter::create(root / "gro_traj" / (stem + ".gro"), s.atoms);
            for (std::size_t f = 0; f < s.frames; ++f) {
                const auto v = rows(s.atoms, f, 0.1f);
                // Time is given for odd frames only, so timed and untimed frames alternate within
                // a file and seed0 has no time at all. Velocities are decided per file instead, by
                // k.
                w->write_frame(rows(s.atoms, f, 1.0f), s.box, f, f % 2 ? std::optional<float>(1.0f * f) : std::nullopt,
                               k % 2 ? std::optional<std::span<const Row3>>(v) : std::nullopt);
            }
            w->flush();
        }
        {
            auto w = quor_io::Gromos96TrajWriter::create(root / "gromos96_traj" / (stem + ".g96"), s.atoms);
            for (std::size_t f = 0; f < s.frames; ++f) {
                const auto v = rows(s.atoms, f, 0.1f);
                // Follows the same pattern as the gro seeds: time by frame, velocities by file.
                w->write_frame(rows(s.atoms, f, 1.0f), s.box, f, f % 2 ? std::optional<float>(1.0f * f) : std::nullopt,
                               k % 2 ? std::optional<std::span<const Row3>>(v) : std::nullopt);
            }
            w->flush();
        }
        {
            auto w = quor_io::TngWriter::create(root / "tng" / (stem + ".tng"), s.atoms);
            for (std::size_t f = 0; f < s.frames; ++f) {
                const auto v = rows(s.atoms, f, 0.1f);
                const auto frc = rows(s.atoms, f, 3.0f);
                // The two tests are opposites, so each file has exactly one of the two: velocities
                // in seed0 and seed2, forces in seed1.
                w->write_frame(rows(s.atoms, f, 1.0f), s.box, f, 0.5f * f,
                               k % 2 ? std::optional<std::span<const Row3>>(v) : std::nullopt,
                               k % 2 ? std::nullopt : std::optional<std::span<const Row3>>(frc));
            }
            w->flush();
        }
        {
            auto w = quor_io::H5mdWriter::create(root / "h5md" / (stem + ".h5md"), s.atoms);
            for (std::size_t f = 0; f < s.frames; ++f) {
                const auto v = rows(s.atoms, f, 0.1f);
                // Velocities again depend on the file, and forces are left out of all three seeds.
                w->write_frame(rows(s.atoms, f, 1.0f), s.box, f, 0.5f * f,
                               k % 2 ? std::optional<std::span<const Row3>>(v) : std::nullopt, std::nullopt);
            }
            w->flush();
        }
    }
    return 0;
}
