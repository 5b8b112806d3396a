// Reconstruction of one coarse-grained frame from a backmap plan: 1,250 linked residue templates
// of 16 atoms and 4 bead sites each (5,000 beads, 20,000 atoms), frames perturbed from the
// reference. Items are frames; the first two figures exclude trajectory reading and writing (the
// second rebuilds through a plan prepared once, as a run does).
//
// The whole run on a bead XTC of 1,000 such frames, written to an atomistic XTC, against the same
// reading and writing without the reconstruction (each bead frame read, the reference atoms
// written): the difference is what the reconstruction costs. Items are frames.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/xtc.hpp"
#include "vorn_cg/backmap/reconstruct.hpp"
#include "vorn_cg/backmap/contract.hpp"
#include "vorn_cg/trajectory/mapping.hpp"

namespace {

using vorn_cg::backmap::BackmapPlan;
using vorn_cg::backmap::Frame;
using vorn_cg::backmap::Vec3;

// Times the rebuilding of atoms from beads at two scales: one frame held in memory, and a
// 1,000-frame trajectory on disk. make_plan lays out the templates and make_frame derives bead
// positions from those same templates, so bead and atom indices agree by construction. The
// single-frame benchmarks build their inputs before the timed loop. The trajectory benchmarks
// share one RunFixture, which writes the bead file before either of them opens it, and they put
// their results at different paths under its directory.
constexpr std::size_t kTemplates = 1250;
constexpr std::size_t kAtomsPer = 16;
constexpr std::size_t kSitesPer = 4;

// Template t owns source atoms 16t to 16t + 15 and beads 4t to 4t + 3, while bonds and bead sites
// use indices local to the template. The layout uses no random numbers, so repeated calls give the
// same plan.
BackmapPlan make_plan() {
    BackmapPlan plan;
    for (std::size_t t = 0; t < kTemplates; ++t) {
        vorn_cg::backmap::ResidueTemplate tpl;
        tpl.name = "RES";
        // Residues along a helix-like path, 3.8 Å apart.
        const double phase = 1.7 * static_cast<double>(t);
        // Fifty residues make a row, five rows a layer. Residue 137 is column 37 of row 2 in layer
        // 0, so its origin is (140.6, 24, 0) before the sine and cosine offsets.
        const Vec3 origin{3.8 * static_cast<double>(t % 50), 12.0 * static_cast<double>(t / 50 % 5) + 3.0 * std::sin(phase),
                          12.0 * static_cast<double>(t / 250) + 3.0 * std::cos(phase)};
        for (std::size_t i = 0; i < kAtomsPer; ++i) {
            const double a = 0.9 * static_cast<double>(i);
            tpl.atom_names.push_back("C");
            tpl.elements.push_back("C");
            tpl.source_atom_indices.push_back(t * kAtomsPer + i);
            tpl.reference_coords.push_back(
                {origin[0] + 1.4 * std::cos(a), origin[1] + 1.4 * std::sin(a), origin[2] + 0.25 * static_cast<double>(i)});
            if (i > 0) tpl.bonds.push_back({i - 1, i, 0.0});
        }
        // Lengths are measured from the finished coordinates and replace the 0.0 placeholders.
        // Consecutive atoms turn by 0.9 rad on a 1.4 radius and rise 0.25, so each bond comes out
        // at about 1.243.
        for (auto& b : tpl.bonds) {
            const auto& p = tpl.reference_coords[b.atom_i];
            const auto& q = tpl.reference_coords[b.atom_j];
            b.target_distance = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
        }
        for (std::size_t s = 0; s < kSitesPer; ++s) {
            vorn_cg::backmap::BeadSite site;
            site.target_bead_index = t * kSitesPer + s;
            // Sites split the template into consecutive blocks of four atoms: site 1 takes local
            // atoms 4 to 7. This covers every atom once only while kAtomsPer is a multiple of
            // kSitesPer.
            for (std::size_t i = s * (kAtomsPer / kSitesPer); i < (s + 1) * (kAtomsPer / kSitesPer); ++i) site.atom_indices.push_back(i);
            tpl.bead_sites.push_back(site);
        }
        plan.templates.push_back(std::move(tpl));
        // Joins the last atom of the previous residue to the first atom of this one. Residues 0,
        // 50, 100 and so on start a new row and get no link, which leaves 25 separate chains of 50
        // residues.
        if (t % 50 != 0) plan.links.push_back({t - 1, kAtomsPer - 1, t, 0, std::nullopt});
    }
    return plan;
}

// Puts each bead at the weighted centre of its site's reference atoms, then shifts x and y by at
// most jitter; z stays unshifted. The shift depends only on the bead index, so equal arguments
// give equal frames. The target bead indices must lie below kTemplates * kSitesPer, the size
// allocated here.
Frame make_frame(const BackmapPlan& plan, double jitter) {
    Frame frame(kTemplates * kSitesPer);
    for (const auto& tpl : plan.templates)
        for (std::size_t s = 0; s < tpl.bead_sites.size(); ++s) {
            Vec3 c = vorn_cg::backmap::weighted_center(tpl.reference_coords, tpl.bead_sites[s]);
            const double k = static_cast<double>(tpl.bead_sites[s].target_bead_index);
            c[0] += jitter * std::sin(k);
            c[1] += jitter * std::cos(1.3 * k);
            frame[tpl.bead_sites[s].target_bead_index] = c;
        }
    return frame;
}

void BM_BackmapExecuteFrame(benchmark::State& state) {
    const BackmapPlan plan = make_plan();
    const Frame frame = make_frame(plan, 0.2);
    for (auto _ : state) {
        auto result = plan.execute_frame(frame);
        benchmark::DoNotOptimize(result.coordinates.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["atoms"] = static_cast<double>(plan.atom_count());
}
BENCHMARK(BM_BackmapExecuteFrame)->Unit(benchmark::kMillisecond);

// The same frame through a plan prepared once, as a run rebuilds its frames.
void BM_BackmapPreparedFrame(benchmark::State& state) {
    const BackmapPlan plan = make_plan();
    const Frame frame = make_frame(plan, 0.2);
    // Prepared before the loop, so the preparation is not part of the time per frame.
    vorn_cg::backmap::PreparedPlan prepared(plan);
    for (auto _ : state) {
        auto result = prepared.execute_frame(frame);
        benchmark::DoNotOptimize(result.coordinates.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BackmapPreparedFrame)->Unit(benchmark::kMillisecond);

// Both the length of the bead file and the item count per iteration; the two must stay equal for
// the frame rate to be right.
constexpr std::size_t kFrames = 1000;

struct RunFixture {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "backmap_run_bench";
    // Initialised before the constructor body runs, which needs both dir and plan to write the
    // beads.
    BackmapPlan plan = make_plan();

    RunFixture() {
        std::filesystem::create_directories(dir);
        auto writer = quor_io::XtcWriter::create(dir / "beads.xtc", kTemplates * kSitesPer);
        const auto box = quor_core::FrameBox::orthorhombic(200.0f, 200.0f, 200.0f);
        for (std::size_t f = 0; f < kFrames; ++f) {
            // The jitter varies slowly along the trajectory: zero at frame 0 and close to 0.2 at
            // frame 157, where the sine argument is 1.57.
            const Frame frame = make_frame(plan, 0.2 * std::sin(0.01 * static_cast<double>(f)));
            writer->write_frame(vorn_cg::backmap::to_f32(frame), box, f, std::nullopt);
        }
        writer->flush();
    }
    ~RunFixture() { std::filesystem::remove_all(dir); }
};

// Built on first call, so a run filtered to the single-frame benchmarks writes no trajectory. The
// benchmarks call it ahead of their timed loops, and the directory is removed at normal program
// exit.
RunFixture& run_fixture() {
    static RunFixture fixture;
    return fixture;
}

void BM_BackmapRunToXtc(benchmark::State& state) {
    RunFixture& f = run_fixture();
    vorn_cg::backmap_contract::BackmapRequest request;
    request.schema_version = "vorn-cg.backmap.v1";
    request.plan = vorn_cg::backmap::BackmapArtifact::make(f.plan);
    request.trajectory_path = (f.dir / "beads.xtc").string();
    request.quality.on_violation = "warn";
    request.output.out_dir = (f.dir / "out").string();
    request.output.formats = {"xtc"};
    for (auto _ : state) {
        auto result = vorn_cg::backmap_contract::run_request(request);
        benchmark::DoNotOptimize(result.frame_count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
// One iteration is already a full run over 1,000 frames, so the count is fixed instead of being
// chosen by the library.
BENCHMARK(BM_BackmapRunToXtc)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadBeadsWriteAtomsOnly(benchmark::State& state) {
    RunFixture& f = run_fixture();
    std::vector<Vec3> reference;
    for (const auto& tpl : f.plan.templates) reference.insert(reference.end(), tpl.reference_coords.begin(), tpl.reference_coords.end());
    // Converted once outside the loop; the same 20,000 rows are then written for every frame.
    const auto rows = vorn_cg::backmap::to_f32(reference);
    for (auto _ : state) {
        auto reader = vorn_cg::open_reader(f.dir / "beads.xtc", std::nullopt, std::nullopt);
        auto writer = quor_io::XtcWriter::create(f.dir / "atoms.xtc", rows.size());
        quor_core::FrameChunkBuilder builder(reader->n_atoms(), 64);
        // Output frame number across the whole file, since k starts again at 0 in each chunk.
        std::size_t g = 0;
        while (reader->read_chunk(64, builder) > 0) {
            const quor_core::FrameChunk chunk = builder.finish_take();
            for (std::size_t k = 0; k < chunk.n_frames; ++k) {
                Frame beads(chunk.n_atoms);
                const auto in = chunk.frame(k);
                // Widens the beads to the Frame type that a reconstruction takes as input. Nothing
                // reads the copy, so DoNotOptimize is what keeps it in the measured time.
                for (std::size_t b = 0; b < chunk.n_atoms; ++b) beads[b] = {in[b][0], in[b][1], in[b][2]};
                benchmark::DoNotOptimize(beads.data());
                writer->write_frame(rows, chunk.box_of(k), g++, std::nullopt);
            }
            // finish_take has taken the chunk out of the builder, so it is set up again before the
            // next read.
            builder.reset(reader->n_atoms(), 64);
        }
        writer->flush();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_ReadBeadsWriteAtomsOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
