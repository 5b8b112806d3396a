// What a GPU call costs beside its kernels: the launcher overhead per call (argument checks,
// allocations, uploads, fills and downloads) of three representative operations, measured on the
// host backend with its kernels switched off, next to a plain CPU computation of the same
// quantity. 10,000 atoms, 100 frames; RDF and minimum distance between two selections of 1,000
// atoms, MSD over all lags with every atom its own group.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "host_backend.hpp"
#include "quor_gpu/context.hpp"

namespace {

using quor_gpu::Float4;

// Compares, for three analyses, the cost of going through the launcher without running kernels
// against a direct CPU loop. Both sides read one shared Data object, built on first use and
// constant afterwards. Each launcher benchmark opens its own host device and switches kernels off
// before the first call, so its results carry cost and no physics. One item is one whole analysis
// over all frames, not one frame.
constexpr std::size_t kAtoms = 10'000;
constexpr std::size_t kFrames = 100;
constexpr std::size_t kSel = 1'000;
constexpr float kBox = 50.0f;
// Below half the box edge (25), so the nearest periodic image is the only one that can fall within
// the cutoff.
constexpr float kRmax = 12.0f;
constexpr std::size_t kBins = 120;

struct Data {
    std::vector<Float4> coords;
    std::vector<Float4> boxes;
    std::vector<float> box_l;
    std::vector<std::uint32_t> sel_a, sel_b;
    std::vector<float> com, times;  // MSD input: every atom a group
    std::vector<std::uint32_t> type_ids, type_counts;
    Data() {
        // A fixed seed gives the same input to every benchmark in the process and to repeated runs
        // with the same library.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, kBox);
        std::normal_distribution<float> step(0.0f, 0.3f);
        coords.resize(kAtoms * kFrames);
        for (std::size_t a = 0; a < kAtoms; ++a) coords[a] = Float4{u(rng), u(rng), u(rng), 1.0f};
        for (std::size_t f = 1; f < kFrames; ++f)
            for (std::size_t a = 0; a < kAtoms; ++a) {
                // Each frame steps from the previous one, so frames must be filled in order.
                // Positions are left unwrapped: the MSD needs continuous paths, growing by about 3
                // * 0.3 * 0.3 = 0.27 per frame of lag, and the distance loops wrap differences
                // themselves.
                const Float4& p = coords[(f - 1) * kAtoms + a];
                coords[f * kAtoms + a] = Float4{p.x + step(rng), p.y + step(rng), p.z + step(rng), 1.0f};
            }
        boxes.assign(kFrames, Float4{kBox, kBox, kBox, 0.0f});
        box_l.assign(3 * kFrames, kBox);
        // Atoms 0 to 999 and 1000 to 1999. The selections share no atom, so no pair has zero
        // distance merely by pairing an atom with itself.
        for (std::uint32_t i = 0; i < kSel; ++i) sel_a.push_back(i), sel_b.push_back(i + kSel);
        for (const Float4& p : coords) com.insert(com.end(), {p.x, p.y, p.z});
        for (std::size_t f = 0; f < kFrames; ++f) times.push_back(float(f));
        type_ids.assign(kAtoms, 0);
        type_counts = {std::uint32_t(kAtoms)};
    }
};

const Data& data() {
    static const Data d;
    return d;
}

// Nearest-image difference along one axis, within -25 to 25. Rounding to whole boxes also copes
// with atoms that drifted several boxes apart: 30 becomes -20, and 130 becomes 130 - 3 * 50 = -20.
float wrap(float d) { return d - std::round(d / kBox) * kBox; }

// One host backend whose launches are checked and logged but not run.
struct Overhead {
    quor_gpu::testing::HostDevice dev = quor_gpu::testing::open_host_device();
    Overhead() { dev.backend->run_kernels(false); }
};

void set_items(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// ---- RDF histogram ----

void BM_LauncherOverhead_Rdf(benchmark::State& state) {
    const Data& d = data();
    Overhead o;
    // A reference into the device held by o, so o has to stay alive for the whole benchmark.
    const auto& ctx = o.dev.context;
    // Selections and the count buffer are created once, outside the loop; their cost is not in the
    // figure. Coordinates and box lengths are passed again on each call.
    const auto sa = ctx.selection(d.sel_a), sb = ctx.selection(d.sel_b);
    const auto counts = ctx.alloc_counts(kBins);
    for (auto _ : state) {
        ctx.rdf_accum(d.coords, kAtoms, kFrames, kRmax, sa, sb, kBins, true, std::span<const float>(d.box_l), false,
                      counts);
        // Reading the counts back puts the download into the measured time.
        benchmark::DoNotOptimize(ctx.read_counts(counts));
    }
    set_items(state);
}

// Visits 1,000 * 1,000 pairs in each of 100 frames, 100 million distances per iteration, with no
// cell list or other shortcut.
void BM_Cpu_Rdf(benchmark::State& state) {
    const Data& d = data();
    const float width = kRmax / float(kBins);
    for (auto _ : state) {
        std::vector<std::uint64_t> hist(kBins, 0);
        for (std::size_t f = 0; f < kFrames; ++f) {
            const Float4* frame = &d.coords[f * kAtoms];
            for (std::uint32_t a : d.sel_a)
                for (std::uint32_t b : d.sel_b) {
                    const float dx = wrap(frame[b].x - frame[a].x), dy = wrap(frame[b].y - frame[a].y),
                                dz = wrap(frame[b].z - frame[a].z);
                    const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    if (r < kRmax) {
                        // Bins are 12 / 120 = 0.1 wide, so r = 3.47 lands in bin 34. The check on
                        // k keeps the write inside hist should the rounded division ever give 120.
                        const auto k = std::size_t(r / width);
                        if (k < kBins) ++hist[k];
                    }
                }
        }
        benchmark::DoNotOptimize(hist.data());
    }
    set_items(state);
}

// ---- MSD over all lags ----

void BM_LauncherOverhead_Msd(benchmark::State& state) {
    const Data& d = data();
    Overhead o;
    const auto& ctx = o.dev.context;
    for (auto _ : state) {
        auto r = ctx.msd_time_lag(d.com, d.times, 1e-3f, 0.0f, d.type_ids, d.type_counts, kAtoms, 1, kFrames - 1,
                                  std::nullopt, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(r.out.data());
    }
    set_items(state);
}

void BM_Cpu_Msd(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        std::vector<double> msd(kFrames, 0.0);
        std::vector<std::uint32_t> n(kFrames, 0);
        for (std::size_t i = 0; i < kFrames; ++i)
            for (std::size_t j = i + 1; j < kFrames; ++j) {
                const float* a = &d.com[i * kAtoms * 3];
                const float* b = &d.com[j * kAtoms * 3];
                double s = 0;
                // Summed in double, because 30,000 small squares added in float would lose digits.
                for (std::size_t e = 0; e < kAtoms * 3; ++e) s += double(a[e] - b[e]) * (a[e] - b[e]);
                // Adds the mean over atoms for this frame pair to its lag. Lag 1 receives 99 pairs
                // and lag 99 just one; entry 0 stays zero because j starts at i + 1.
                msd[j - i] += s / kAtoms;
                ++n[j - i];
            }
        benchmark::DoNotOptimize(msd.data());
    }
    set_items(state);
}

// ---- Minimum distance ----

void BM_LauncherOverhead_Mindist(benchmark::State& state) {
    const Data& d = data();
    Overhead o;
    const auto& ctx = o.dev.context;
    const auto sa = ctx.selection(d.sel_a), sb = ctx.selection(d.sel_b);
    for (auto _ : state) {
        auto r = ctx.mindist_pairs(d.coords, kAtoms, kFrames, sa, sb, d.boxes);
        benchmark::DoNotOptimize(r.data());
    }
    set_items(state);
}

void BM_Cpu_Mindist(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        std::vector<float> out(kFrames);
        for (std::size_t f = 0; f < kFrames; ++f) {
            const Float4* frame = &d.coords[f * kAtoms];
            // Larger than any squared distance that wrapping allows (3 * 25 * 25 = 1875), so the
            // first pair always replaces it.
            float best = 1e30f;
            for (std::uint32_t a : d.sel_a)
                for (std::uint32_t b : d.sel_b) {
                    const float dx = wrap(frame[b].x - frame[a].x), dy = wrap(frame[b].y - frame[a].y),
                                dz = wrap(frame[b].z - frame[a].z);
                    best = std::min(best, dx * dx + dy * dy + dz * dz);
                }
            // Comparing squares gives the same minimum, so one square root per frame is enough.
            out[f] = std::sqrt(best);
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_items(state);
}

}  // namespace

// Registered in pairs, so each launcher figure is listed directly above its CPU counterpart.
BENCHMARK(BM_LauncherOverhead_Rdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpu_Rdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherOverhead_Msd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpu_Msd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherOverhead_Mindist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpu_Mindist)->Unit(benchmark::kMillisecond);
