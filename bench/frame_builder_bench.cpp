// The reader-side chunk cycle: reset, start_frame and fill every row, finish_take, reclaim.
// 100,000 atoms x 128 frames per chunk; items are frames, bytes are coordinate rows written.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"

namespace {

// Times one builder going round its fill, take and reclaim cycle, with and without velocities. The
// builder lives outside the timed loop and gets its chunk back at the end of each pass, so later
// passes can work with storage from earlier ones.
constexpr std::size_t kAtoms = 100'000;
constexpr std::size_t kFrames = 128;

void BM_FrameBuilderCycle(benchmark::State& state) {
    const bool velocities = state.range(0) != 0;
    quor_core::FrameChunkBuilder builder(kAtoms, kFrames);
    builder.include_velocities = velocities;
    std::vector<quor_core::Row3> vel(kAtoms, quor_core::Row3{0.1f, 0.2f, 0.3f});
    const auto box = quor_core::FrameBox::orthorhombic(50.0f, 50.0f, 50.0f);
    for (auto _ : state) {
        // Starts each pass with an empty chunk of the full shape; the frame loop below then fills
        // all 128 frames.
        builder.reset(kAtoms, kFrames);
        for (std::size_t f = 0; f < kFrames; ++f) {
            auto rows = builder.start_frame(box, static_cast<float>(f));
            const float shift = static_cast<float>(f);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const float x = static_cast<float>(i);
                // Values change with both atom and frame, so the fill cannot shrink to copying one
                // constant row.
                rows[i] = {x, x + shift, shift, 1.0f};
            }
            if (velocities) builder.set_frame_extras(vel, std::nullopt, std::nullopt);
        }
        quor_core::FrameChunk chunk = builder.finish_take();
        benchmark::DoNotOptimize(chunk.coords.data());
        // The chunk is moved from here and must not be used afterwards, which is why its data is
        // observed first.
        builder.reclaim(std::move(chunk));
    }
    const std::int64_t frames = static_cast<std::int64_t>(state.iterations() * kFrames);
    // Velocity rows count only when they are written, so the byte rates of the two cases remain
    // comparable.
    const std::int64_t row_bytes = sizeof(quor_core::Row4) + (velocities ? sizeof(quor_core::Row3) : 0);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * static_cast<std::int64_t>(kAtoms) * row_bytes);
    state.SetLabel(velocities ? "coords + velocities" : "coords");
}
BENCHMARK(BM_FrameBuilderCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
