// The CPU kernel harness itself: barriers meet, and broken block conventions are reported.

#include <gtest/gtest.h>

#include <vector>

#include "kernel_harness.hpp"

// Kernels stay at global scope, as in the carried source: their `extern __shared__` buffer is the
// harness's global one.

// Block sum by halving in shared memory, as the source's block reductions do.
__global__ void harness_block_sum(const float* in, int n, float* out)
{
    extern __shared__ float smem[];
    int t = threadIdx.x;
    float s = 0.0f;
    for (int i = t; i < n; i += blockDim.x) {
        s += in[blockIdx.x * n + i];
    }
    smem[t] = s;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (t < offset) {
            smem[t] += smem[t + offset];
        }
        __syncthreads();
    }
    if (t == 0) {
        out[blockIdx.x] = smem[0];
    }
}

// Odd threads leave before the barrier the others wait at.
__global__ void harness_split_barrier(float* out)
{
    extern __shared__ float smem[];
    if (threadIdx.x % 2) {
        return;
    }
    smem[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = smem[0];
}

// Writes one float past the shared memory the launch asked for.
__global__ void harness_shared_overrun(int n)
{
    extern __shared__ float smem[];
    if (threadIdx.x == 0) {
        smem[n] = 1.0f;
    }
}

namespace kernel_harness_test {
namespace {

TEST(KernelHarness, BlockReductionMeetsAtEveryBarrierInAnyOrder) {
    const int n = 1000;
    std::vector<float> in(2 * n);
    for (int i = 0; i < 2 * n; ++i) {
        in[i] = static_cast<float>(i % 17);
    }
    float expected[2] = {0, 0};
    for (int i = 0; i < 2 * n; ++i) {
        expected[i / n] += in[i];
    }
    for (auto order : {quor_harness::Order::Forward, quor_harness::Order::Reverse, quor_harness::Order::Shuffled}) {
        std::vector<float> out(2, -1.0f);
        quor_harness::launch(quor_harness::Options{order, 4}, harness_block_sum, dim3(2), quor_harness::kBlock256, 1024,
                             in.data(), n, out.data());
        EXPECT_EQ(out[0], expected[0]);
        EXPECT_EQ(out[1], expected[1]);
    }
}

TEST(KernelHarness, ReportsSplitBarriersAndSharedOverruns) {
    std::vector<float> out(256);
    EXPECT_THROW(quor_harness::launch(harness_split_barrier, dim3(1), quor_harness::kBlock256, 1024, out.data()),
                 std::logic_error);
    EXPECT_THROW(quor_harness::launch(harness_shared_overrun, dim3(1), quor_harness::kBlock256, 1024, 256),
                 std::logic_error);
    EXPECT_NO_THROW(quor_harness::launch(harness_shared_overrun, dim3(1), quor_harness::kBlock256, 1024, 255));
}

}  // namespace

}  // namespace kernel_harness_test
