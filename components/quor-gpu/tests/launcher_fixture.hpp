#pragma once
// Shared pieces of the launcher tests: a context on the host backend, seeded chunks of frames and
// plain host versions of the minimum-image rules that the launchers' results are compared with.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "host_backend.hpp"
#include "quor_core/error.hpp"
#include "quor_gpu/context.hpp"
#include "quor_test_support.hpp"

namespace launcher_test {

using quor_core::TrajError;
using quor_gpu::Float4;

class Launchers : public ::testing::Test {
protected:
    quor_gpu::testing::HostDevice dev = quor_gpu::testing::open_host_device();
    const quor_gpu::GpuContext& ctx = dev.context;

    // Runs `fn` and checks that it gave the backend no work at all.
    template <class Fn>
    void expect_no_device_work(Fn&& fn) {
        dev.backend->clear_log();
        fn();
        EXPECT_EQ(dev.backend->log().total(), 0u);
    }

    // Runs `fn`, expecting a Mismatch with `message` and no device work.
    template <class Fn>
    void expect_mismatch(Fn&& fn, std::string_view message) {
        dev.backend->clear_log();
        quor_test::expect_error<TrajError>(std::forward<Fn>(fn), TrajError::Kind::Mismatch, message);
        EXPECT_EQ(dev.backend->log().total(), 0u) << message;
    }

    // Runs `fn` once per primitive it makes, failing each in turn: every run must end with the
    // driver error and leave no allocation of its own behind.
    template <class Fn>
    void expect_clean_failures(Fn&& fn) {
        const std::size_t before = dev.backend->live_allocations();
        dev.backend->clear_log();
        fn();
        const std::size_t steps = dev.backend->log().total();
        ASSERT_GT(steps, 0u);
        for (std::size_t n = 1; n <= steps; ++n) {
            dev.backend->fail_at(n);
            const auto err = quor_test::caught<TrajError>(fn);
            ASSERT_TRUE(err.has_value()) << "step " << n;
            EXPECT_EQ(err->kind(), TrajError::Kind::Unsupported);
            EXPECT_EQ(err->message().rfind("cuda driver error: ", 0), 0u) << err->message();
            EXPECT_EQ(dev.backend->live_allocations(), before) << "step " << n;
        }
        dev.backend->fail_at(0);
    }

    quor_gpu::GpuSelection select(std::vector<std::uint32_t> indices, std::vector<float> weights = {}) const {
        if (weights.empty()) {
            return ctx.selection(indices);
        }
        return ctx.selection(indices, std::span<const float>(weights));
    }
};

// n_frames frames of n_atoms positions spread over [lo, hi) on each axis (w = 1).
inline std::vector<Float4> random_coords(std::size_t n_atoms, std::size_t n_frames, unsigned seed, float lo = -8.0f,
                                         float hi = 8.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<Float4> out(n_atoms * n_frames);
    for (auto& p : out) {
        p = Float4{u(rng), u(rng), u(rng), 1.0f};
    }
    return out;
}

inline std::vector<Float4> boxes_of(std::size_t n_frames, Float4 box) { return std::vector<Float4>(n_frames, box); }

// Host minimum image: one rounding step per axis with edges <= 0 unwrapped (roundf like the device).
inline float wrap(float d, float box) { return box > 0.0f ? d - std::round(d / box) * box : d; }

inline double dist(const Float4& a, const Float4& b, const Float4& box = Float4{}) {
    const double dx = wrap(b.x - a.x, box.x), dy = wrap(b.y - a.y, box.y), dz = wrap(b.z - a.z, box.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace launcher_test
