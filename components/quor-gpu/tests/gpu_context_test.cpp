// Host-side logic of the GPU runtime: opening without a device, lazy loading of the driver and
// NVRTC, error texts, launch shapes, coordinate packing and upload argument checks. Where a device
// does open, the structural reductions are compared with host computations.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cuda_api.hpp"
#include "quor_core/error.hpp"
#include "host_backend.hpp"
#include "quor_gpu/context.hpp"

// Tests the runtime from two sides: pure host logic that needs no GPU, and reductions run through
// a context. The loading test starts this same binary again as a child, where the destructor of a
// global probe object turns the list of mapped libraries into an exit code for the parent to read.
// check_reductions takes any context, so the same expectations run on a real device, skipped when
// none opens, and on the host backend.
extern char** environ;

namespace gpu_context_test {

namespace {

using quor_core::TrajError;
using namespace quor_gpu;

// Linux lists every file mapped into the process here, so a library counts however it was loaded.
// Matching part of the name also finds versioned files such as libcuda.so.1.
bool maps_mention_cuda_libraries() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libcuda") != std::string::npos || line.find("libnvrtc") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// In a child started with QUOR_GPU_LOAD_PROBE set, checks at exit (after static initialisation and
// a run of main that starts no GPU work) that neither library was mapped; with the value "load" it
// loads NVRTC first, to show that the check sees a loaded library.
struct LoadProbe {
    // Being a global's destructor, this runs after main returns, in the ordinary test process too;
    // without the variable it must do nothing.
    ~LoadProbe() {
        const char* mode = std::getenv("QUOR_GPU_LOAD_PROBE");
        if (mode == nullptr) {
            return;
        }
        if (std::string(mode) == "load") {
            try {
                detail::nvrtc();
            } catch (const TrajError&) {
                std::_Exit(4);
            }
        }
        // Ends the process at once, replacing the status that main returned. The codes are 0 for
        // no library mapped, 3 for one mapped and 4 for NVRTC that would not load.
        std::_Exit(maps_mention_cuda_libraries() ? 3 : 0);
    }
} g_load_probe;

// Returns the child's exit code, -1 if it could not be started, or -2 if it did not exit normally,
// so neither failure can pass for a probe result.
int run_probe_child(const char* mode) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    env_strings.push_back(std::string("QUOR_GPU_LOAD_PROBE=") + mode);
    // Pointers are taken only once env_strings is complete, as a further push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Listing makes the child walk through main without running a test, so it starts neither GPU
    // work nor another child. The strings are local because argv needs writable characters.
    std::string self = "/proc/self/exe", list = "--gtest_list_tests";
    char* argv[] = {self.data(), list.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is standard output; the child's test list would otherwise mix with the parent's
    // results.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(GpuLoading, NothingIsLoadedUntilAGpuIsAskedFor) {
    EXPECT_EQ(run_probe_child("idle"), 0) << "the CUDA driver or NVRTC was mapped without a GPU request";
    // Positive control: if the probe could not see a loaded library, the idle check above would
    // pass without proving anything.
    const int loaded = run_probe_child("load");
    if (loaded == 4) {
        GTEST_SKIP() << "NVRTC not available: the probe's positive control cannot run";
    }
    EXPECT_EQ(loaded, 3) << "the probe did not see a loaded NVRTC";
}

TEST(GpuContextOpen, FailsWithDriverErrorValueOrOpensCompletely) {
    // Ordinal 0 may open or fail, depending on the machine; 4096 stands for a device that does not
    // exist and has to fail.
    for (unsigned ordinal : {0u, 4096u}) {
        try {
            const GpuContext ctx = GpuContext::open(ordinal);
            ASSERT_NE(ordinal, 4096u) << "device 4096 opened";
// Expands to one expectation per table entry, so a kernel added to the table is covered without a
// change here.
#define QUOR_GPU_KERNEL(name) EXPECT_TRUE(ctx.kernels().name) << #name;
#include "quor_gpu/kernel_table.inc"
#undef QUOR_GPU_KERNEL
        } catch (const TrajError& e) {
            EXPECT_EQ(e.kind(), TrajError::Kind::Unsupported);
            EXPECT_TRUE(std::string(e.what()).starts_with("unsupported: cuda driver error: ")) << e.what();
        }
    }
}

TEST(GpuErrors, DriverErrorTextNamesTheCode) {
    const std::string invalid = detail::driver_error_text(101);
    EXPECT_TRUE(invalid.starts_with("CUDA_ERROR_INVALID_DEVICE: ")) << invalid;
    // A code the driver cannot name falls back to its number.
    EXPECT_TRUE(detail::driver_error_text(123456).starts_with("CUresult 123456: "));
    try {
        detail::check_driver(101, "cuDeviceGet");
        FAIL();
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::Unsupported);
        EXPECT_TRUE(std::string(e.what()).starts_with("unsupported: cuda driver error: CUDA_ERROR_INVALID_DEVICE: "));
        EXPECT_TRUE(std::string(e.what()).ends_with("(cuDeviceGet)"));
    }
    EXPECT_NO_THROW(detail::check_driver(0, "cuInit"));
}

TEST(GpuLaunchShapes, GridsFollowTheBlockOf256) {
    EXPECT_EQ(blocks_for(0), 0u);
    EXPECT_EQ(blocks_for(1), 1u);
    EXPECT_EQ(blocks_for(256), 1u);
    EXPECT_EQ(blocks_for(257), 2u);
    // With no items the x size is 0, which a launch refuses; the flag in the next case raises it
    // to 1, so the frames still get their blocks.
    EXPECT_EQ(grid_items_frames(0, 5), (Dim3{0, 5, 1}));
    EXPECT_EQ(grid_items_frames(0, 5, 1, true), (Dim3{1, 5, 1}));
    // 513 items fill two blocks of 256 and leave one item for a third.
    EXPECT_EQ(grid_items_frames(513, 7, 3), (Dim3{3, 7, 3}));
    EXPECT_EQ(grid_per_frame(1000), (Dim3{4, 1, 1}));
    EXPECT_EQ(grid_block_per_frame(1000), (Dim3{1000, 1, 1}));
    // 5 * 2^32 items do not fit 32 bits, but divided by 256 they give 5 * 2^24 blocks, which do.
    // The division must therefore come before the narrowing.
    EXPECT_EQ(grid_stride(5ull << 32), (Dim3{5u << 24, 1, 1}));
    EXPECT_EQ(block_threads(), (Dim3{256, 1, 1}));
    EXPECT_EQ(block_single(), (Dim3{1, 1, 1}));
    EXPECT_EQ(kSharedMinMaxBytes, 1024u);
    EXPECT_EQ(kSharedMinIndexBytes, 2048u);
    // 2^33 frames would narrow to 0 in 32 bits, so the shape must be refused rather than wrapped.
    EXPECT_THROW(grid_items_frames(1, std::size_t{1} << 33), TrajError);
}

TEST(GpuCoords, ConvertCoordsCopiesRowsUnchanged) {
    const std::vector<quor_core::Row4> rows = {{1, 2, 3, 1}, {-4.5f, 0, 1e-7f, 0.25f}};
    const auto out = convert_coords(rows);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Float4{1, 2, 3, 1}));
    EXPECT_EQ(out[1], (Float4{-4.5f, 0, 1e-7f, 0.25f}));
    EXPECT_TRUE(convert_coords({}).empty());
}

// Compares the whole message, which shows which check fired. An exception of another type is not
// caught here and fails the test.
void expect_mismatch(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::Mismatch);
        EXPECT_EQ(e.message(), message);
    }
}

TEST(GpuUploadChecks, LayoutRulesInTheirOrder) {
    using V = std::vector<std::uint32_t>;
    const V none;
    expect_mismatch([&] { check_group_layout(V{0}, none); }, "group offsets must include at least one group");
    EXPECT_NO_THROW(check_group_layout(V{0, 0}, none));
    expect_mismatch([&] { check_group_layout(V{0, 3}, V{1, 2}); }, "group offsets exceed index buffer");
    // The last offset, 1, fits the two indices, so only the order check can catch this layout.
    expect_mismatch([&] { check_group_layout(V{0, 2, 1}, V{1, 2}); }, "group offsets must not decrease");

    expect_mismatch([&] { check_polymer_layout(V{0}, none, std::nullopt, std::nullopt); },
                    "polymer chain offsets must include at least one chain");
    expect_mismatch([&] { check_polymer_layout(V{0, 5}, V{1, 2, 3, 4}, std::nullopt, std::nullopt); },
                    "polymer chain offsets exceed index buffer");
    const V five = {1, 2, 3, 4, 5}, three = {1, 2, 3};
    EXPECT_NO_THROW(check_polymer_layout(V{0, 5}, five, std::nullopt, std::nullopt));
    // Checks run in order: an odd bond list is reported before a bad angle list.
    expect_mismatch([&] { check_polymer_layout(V{0, 5}, five, std::span(three), std::span(five)); },
                    "bond_pairs length must be even");
    // Four bond values are even, which lets the check reach the five angle values.
    expect_mismatch([&] { check_polymer_layout(V{0, 5}, five, std::span(five).first(4), std::span(five)); },
                    "angle_triplets length must be a multiple of 3");

    expect_mismatch([&] { check_pair_list(three); }, "pair list length must be even");
    EXPECT_NO_THROW(check_pair_list(std::span(five).first(4)));
    expect_mismatch([&] { check_anchor_list(five); }, "anchors length must be a multiple of 3");
    EXPECT_NO_THROW(check_anchor_list(V{1, 2, 3, 4, 5, 6}));

    const std::vector<float> two_weights = {1.0f, 2.0f};
    expect_mismatch([&] { check_selection_weights(3, std::span<const float>(two_weights)); },
                    "selection weights length does not match index count");
    EXPECT_NO_THROW(check_selection_weights(3, std::nullopt));
}

// ---- With a device -------------------------------------------------------------------------------

std::optional<GpuContext> open_device_or_skip_reason(std::string& reason) {
    // Turns a failed open into an empty optional and keeps the error text, so the caller can skip
    // with the reason.
    try {
        return GpuContext::open(0);
    } catch (const TrajError& e) {
        reason = e.what();
        return std::nullopt;
    }
}

// The structural reductions against host computations, on whichever backend `ctx` drives.
void check_reductions(const GpuContext* ctx) {
    // Every third of 300 atoms gives 100 selected ones. Position and atom index then differ, so a
    // kernel that confuses them gives wrong numbers.
    const std::size_t n_atoms = 300, n_frames = 3;
    // The fixed seed gives the same coordinates on every run.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    std::vector<Float4> coords(n_atoms * n_frames);
    for (auto& p : coords) p = Float4{u(rng), u(rng), u(rng), 1.0f};
    std::vector<std::uint32_t> idx;
    for (std::uint32_t a = 0; a < n_atoms; a += 3) idx.push_back(a);
    const GpuSelection sel = ctx->selection(idx);
    std::vector<Float4> ref_host(idx.size());
    // The reference is the selection in frame 0, so that frame's raw RMSD must be about 0 and its
    // two covariance square sums must agree.
    for (std::size_t i = 0; i < idx.size(); ++i) ref_host[i] = coords[idx[i]];
    const GpuReference ref = ctx->reference(ref_host);

    const auto rg = ctx->rg(coords, n_atoms, n_frames, sel, false);
    const auto raw = ctx->rmsd_raw(coords, n_atoms, n_frames, sel, ref);
    const auto cov = ctx->rmsd_covariance(coords, n_atoms, n_frames, sel, ref);
    // Box edges of 8 are shorter than the coordinate range of -10 to 10, so many distances need
    // wrapping.
    const std::vector<Float4> boxes(n_frames, Float4{8, 8, 8, 0});
    const auto dist = ctx->distance_to_point(coords, n_atoms, n_frames, sel, {1, 2, 3}, boxes);
    // Checked with ASSERT because the loop below indexes dist by frame times selection size plus
    // position.
    ASSERT_EQ(dist.size(), n_frames * idx.size());
    EXPECT_NEAR(raw[0], 0.0f, 1e-5f);
    EXPECT_NEAR(cov.sum_x2[0], cov.sum_y2[0], 1e-3f * cov.sum_y2[0]);
    for (std::size_t f = 0; f < n_frames; ++f) {
        double c[3] = {0, 0, 0}, s = 0, r = 0;
        for (auto a : idx) c[0] += coords[f * n_atoms + a].x, c[1] += coords[f * n_atoms + a].y,
                           c[2] += coords[f * n_atoms + a].z;
        // A plain mean is the right centre because the selection was made without weights, which
        // means a weight of 1 each.
        for (double& v : c) v /= idx.size();
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const Float4 p = coords[f * n_atoms + idx[i]];
            s += (p.x - c[0]) * (p.x - c[0]) + (p.y - c[1]) * (p.y - c[1]) + (p.z - c[2]) * (p.z - c[2]);
            r += std::pow(p.x - ref_host[i].x, 2) + std::pow(p.y - ref_host[i].y, 2) + std::pow(p.z - ref_host[i].z, 2);
            // Wraps a difference to the nearest periodic image: 7 becomes 7 - 8 = -1, while 3
            // stays 3.
            auto w = [](double d) { return d - std::round(d / 8.0) * 8.0; };
            const double d = std::sqrt(std::pow(w(p.x - 1.0), 2) + std::pow(w(p.y - 2.0), 2) + std::pow(w(p.z - 3.0), 2));
            EXPECT_NEAR(dist[f * idx.size() + i], d, 1e-4);
        }
        EXPECT_NEAR(rg[f], std::sqrt(s / idx.size()), 1e-3);
        // The raw value is compared without centring or rotation, straight from coordinate
        // differences.
        EXPECT_NEAR(raw[f], std::sqrt(r / idx.size()), 1e-3);
    }
    // Empty chunk, box mismatch, and an index round trip.
    EXPECT_TRUE(ctx->rg(coords, n_atoms, 0, sel, true).empty());
    // Two box records for three frames must be refused.
    expect_mismatch([&] { ctx->distance_to_point(coords, n_atoms, 3, sel, {0, 0, 0}, std::span(boxes).first(2)); },
                    "box length buffer mismatch");
    const auto buf = ctx->upload_u32(idx);
    EXPECT_EQ(ctx->download_u32(buf, idx.size()), idx);
}

TEST(GpuDevice, ReductionsAndUploadsMatchHostComputations) {
    std::string reason;
    const auto ctx = open_device_or_skip_reason(reason);
    if (!ctx) {
        GTEST_SKIP() << "no CUDA device opens here: " << reason;
    }
    check_reductions(&*ctx);
}

TEST(HostBackend, ReductionsAndUploadsMatchHostComputations) {
    // Needs no GPU, so the launch path is exercised even where the device test is skipped.
    const auto dev = quor_gpu::testing::open_host_device();
    check_reductions(&dev.context);
}

}  // namespace

}  // namespace gpu_context_test
