// What the executor adds to reading: a plan that does nothing, run over a 100,000-atom, 1,000-frame
// DCD (written once to the temporary directory), against the bare reader reading the same frames
// into one reused builder. Chunks of 128 frames; items are frames.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "quor_core/interner.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_io/dcd.hpp"

namespace {

namespace ex = quor_engine::executor;
namespace fs = std::filesystem;

constexpr std::size_t kAtoms = 100'000;
constexpr std::size_t kFrames = 1'000;
constexpr std::size_t kChunk = 128;

// The benchmark trajectory, written on first use (and again when its size is not as expected).
const fs::path& bench_dcd() {
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / "quor_executor_bench_100k_1000.dcd";
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(p, ec);
        // At least the x, y and z records (4-byte markers around 4-byte values) of every frame.
        if (ec || size < kFrames * 3 * (8 + 4 * kAtoms)) {
            auto writer = quor_io::DcdWriter::create(p, kAtoms, kFrames);
            std::vector<quor_core::Row3> coords(kAtoms);
            for (std::size_t f = 0; f < kFrames; ++f) {
                for (std::size_t a = 0; a < kAtoms; ++a)
                    coords[a] = {0.001f * a + 0.01f * f, 0.002f * a, 50.0f - 0.001f * a};
                writer->write_frame(coords, quor_core::FrameBox::orthorhombic(120.0f, 120.0f, 120.0f));
            }
            writer->flush();
        }
        return p;
    }();
    return path;
}

quor_core::System bench_system() {
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(kAtoms, 0);
    return quor_core::System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

struct NoOpPlan {
    std::size_t frames = 0;
    void init(const quor_core::System&, const ex::Device&) { frames = 0; }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
        benchmark::DoNotOptimize(chunk.coords.data());
        frames += chunk.n_frames;
    }
    ex::PlanOutput finalize() { return ex::Series{}; }
};

void BM_BareDcdReader(benchmark::State& state) {
    const fs::path& path = bench_dcd();
    for (auto _ : state) {
        auto reader = quor_io::DcdReader::open(path);
        quor_core::FrameChunkBuilder builder(kAtoms, kChunk);
        std::size_t frames = 0;
        while (const std::size_t n = reader->read_chunk(kChunk, builder)) {
            benchmark::DoNotOptimize(builder.coords().data());
            frames += n;
        }
        if (frames != kFrames) state.SkipWithError("unexpected frame count");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_BareDcdReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecutorNoOpPlan(benchmark::State& state) {
    const fs::path& path = bench_dcd();
    const ex::Executor executor = ex::Executor(bench_system()).with_chunk_frames(kChunk);
    NoOpPlan plan;
    for (auto _ : state) {
        auto reader = quor_io::DcdReader::open(path);
        benchmark::DoNotOptimize(executor.run_plan(plan, *reader));
        if (plan.frames != kFrames) state.SkipWithError("unexpected frame count");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_ExecutorNoOpPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same run through the selected-frame entry with the list 0 .. 999 (the frame-limited road).
void BM_ExecutorNoOpPlanFramePrefix(benchmark::State& state) {
    const fs::path& path = bench_dcd();
    const ex::Executor executor = ex::Executor(bench_system()).with_chunk_frames(kChunk);
    std::vector<std::uint64_t> frames(kFrames);
    std::iota(frames.begin(), frames.end(), 0);
    NoOpPlan plan;
    for (auto _ : state) {
        auto reader = quor_io::DcdReader::open(path);
        benchmark::DoNotOptimize(executor.run_plan_on_selected_frames(plan, *reader, frames));
        if (plan.frames != kFrames) state.SkipWithError("unexpected frame count");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_ExecutorNoOpPlanFramePrefix)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
