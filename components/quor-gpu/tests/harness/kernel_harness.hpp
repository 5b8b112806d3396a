#pragma once
// CPU harness for the carried CUDA kernel source (test code only).
//
// It lets a test compile the very source text that the library embeds (the concatenation of
// cuda/prelude.cuh and cuda/*.cu that the build writes to QUOR_GPU_KERNEL_SOURCE_CU) as host C++,
// and run a kernel's grid block by block on the CPU, so that kernel results can be checked against
// plain CPU computations on machines without a GPU.
//
// Use, in one test .cpp per kernel family:
//
//     #include "kernel_source.hpp"   // this header, then the source: every kernel becomes a static host function
//
//     std::vector<Float4> coords = ...;              // ::Float4, the record of the source
//     std::vector<float> out(n_frames);
//     quor_harness::launch(rg_finalize, quor_harness::grid_per_frame(n_frames), {256}, 0,
//                          mass_sum.data(), sum_sq.data(), n_frames, out.data());
//
// Pass host pointers where the kernel takes device pointers; arguments are converted to the
// kernel's parameter types. launch() takes an optional first Options argument that sets the order
// in which the threads of a block run (forward, reverse or shuffled with a seed): running a kernel
// in several orders checks that its result does not depend on the order of its atomics. The
// helpers grid_items_frames / grid_per_frame / grid_block_per_frame give the launch shapes of the
// launchers (blocks of 256 threads).
//
// How the device is modelled:
// - Each block runs on its own; its threads are cooperative fibers (ucontext) on the calling
//   thread, with their own stacks (guard page below each). A thread runs until it finishes or calls
//   __syncthreads(); when every live thread of the block waits at the barrier, all continue. A
//   block in which some threads exited while others wait at a barrier is reported as an error
//   (the kernels' conventions forbid early exits that split a block), as is a thread that passes
//   through more barriers than another.
// - threadIdx, blockIdx, blockDim and gridDim are globals set before each thread resumes.
// - Dynamic shared memory is one buffer, `smem` (the name every kernel of the source uses for
//   `extern __shared__ float smem[];`), filled with NaN before each block; writes past the launch's
//   shared_bytes are detected through a canary and reported. Static __shared__ arrays are not
//   modelled (the source uses none).
// - Atomics are plain read-modify-writes (threads never interleave inside one).
// - Math is the host's single-precision libm (IEEE-correct sqrtf and division like the device;
//   transcendental functions may differ from the device's in the last bits; the host compiler does
//   not contract multiply-adds, the device compiler may). Compare floats with a tolerance.
// - Not modelled, and therefore not declared (a kernel using them does not compile here): warp
//   shuffles and votes (__shfl*_sync, __ballot_sync, __any_sync, ...), __syncwarp, cooperative
//   groups, and any warp-synchronous assumption. Data races between threads of a block that a GPU
//   could expose are invisible, because threads only switch at __syncthreads.

#include <math.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

// Every kernel of the source becomes a static function of the including test file; most go unused.
#pragma GCC diagnostic ignored "-Wunused-function"

// ---- Qualifiers: kernels and device functions become internal host functions --------------------
#define __global__ static
#define __device__ static
#define __host__
#define __forceinline__ inline
#define __noinline__
#define __shared__
#define __restrict__ __restrict

// ---- Built-in vector types and thread coordinates ---------------------------------------------------
struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};
struct float2 {
    float x, y;
};
struct float3 {
    float x, y, z;
};
struct float4 {
    float x, y, z, w;
};
struct int2 {
    int x, y;
};
struct int3 {
    int x, y, z;
};
struct int4 {
    int x, y, z, w;
};
inline float2 make_float2(float x, float y) { return {x, y}; }
inline float3 make_float3(float x, float y, float z) { return {x, y, z}; }
inline float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline int2 make_int2(int x, int y) { return {x, y}; }
inline int3 make_int3(int x, int y, int z) { return {x, y, z}; }
inline int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }

inline uint3 threadIdx{0, 0, 0};
inline uint3 blockIdx{0, 0, 0};
inline dim3 blockDim{1, 1, 1};
inline dim3 gridDim{1, 1, 1};
inline constexpr int warpSize = 32;

// Dynamic shared memory of the running block (see the header comment).
inline constexpr std::size_t kHarnessSharedBytes = 48 * 1024;
extern "C" {
alignas(16) inline float smem[kHarnessSharedBytes / sizeof(float)];
}

// ---- Bit casts, math and integer built-ins ----------------------------------------------------------
inline float __int_as_float(int v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
inline int __float_as_int(float f) {
    int v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline float __uint_as_float(unsigned int v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
inline unsigned int __float_as_uint(float f) {
    unsigned int v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __fdividef(float a, float b) { return a / b; }
inline float fdividef(float a, float b) { return a / b; }
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __powf(float a, float b) { return powf(a, b); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline int __popc(unsigned int v) { return __builtin_popcount(v); }
inline int __ffs(int v) { return __builtin_ffs(v); }
inline int __clz(int v) { return v == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(v)); }

// ---- Atomics (threads never interleave inside one) ----------------------------------------------------
inline float atomicAdd(float* a, float v) {
    float old = *a;
    *a = old + v;
    return old;
}
inline int atomicAdd(int* a, int v) {
    int old = *a;
    *a = static_cast<int>(static_cast<unsigned int>(old) + static_cast<unsigned int>(v));
    return old;
}
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) {
    unsigned int old = *a;
    *a = old + v;
    return old;
}
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
    unsigned long long old = *a;
    *a = old + v;
    return old;
}
inline int atomicSub(int* a, int v) {
    int old = *a;
    *a = static_cast<int>(static_cast<unsigned int>(old) - static_cast<unsigned int>(v));
    return old;
}
inline unsigned int atomicSub(unsigned int* a, unsigned int v) {
    unsigned int old = *a;
    *a = old - v;
    return old;
}
template <class T>
inline T harness_atomic_exch(T* a, T v) {
    T old = *a;
    *a = v;
    return old;
}
inline int atomicExch(int* a, int v) { return harness_atomic_exch(a, v); }
inline unsigned int atomicExch(unsigned int* a, unsigned int v) { return harness_atomic_exch(a, v); }
inline float atomicExch(float* a, float v) { return harness_atomic_exch(a, v); }
template <class T>
inline T harness_atomic_cas(T* a, T compare, T v) {
    T old = *a;
    if (old == compare) {
        *a = v;
    }
    return old;
}
inline int atomicCAS(int* a, int compare, int v) { return harness_atomic_cas(a, compare, v); }
inline unsigned int atomicCAS(unsigned int* a, unsigned int compare, unsigned int v) {
    return harness_atomic_cas(a, compare, v);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare, unsigned long long v) {
    return harness_atomic_cas(a, compare, v);
}
inline int atomicMin(int* a, int v) {
    int old = *a;
    *a = old < v ? old : v;
    return old;
}
inline unsigned int atomicMin(unsigned int* a, unsigned int v) {
    unsigned int old = *a;
    *a = old < v ? old : v;
    return old;
}
inline int atomicMax(int* a, int v) {
    int old = *a;
    *a = old > v ? old : v;
    return old;
}
inline unsigned int atomicMax(unsigned int* a, unsigned int v) {
    unsigned int old = *a;
    *a = old > v ? old : v;
    return old;
}

// ---- Block scheduler ----------------------------------------------------------------------------------
namespace quor_harness {

enum class Order { Forward, Reverse, Shuffled };

struct Options {
    Order order = Order::Forward;  // order in which the threads of a block run between barriers
    std::uint64_t seed = 1;        // for Order::Shuffled
    std::size_t stack_bytes = 256 * 1024;
};

namespace detail {

struct Fiber {
    ucontext_t ctx{};
    unsigned int tid = 0;  // linear thread index within the block
    bool done = false;
    bool at_barrier = false;
    unsigned long barriers = 0;
};

struct BlockRun {
    ucontext_t scheduler{};
    std::vector<Fiber> fibers;
    Fiber* current = nullptr;
    const std::function<void()>* body = nullptr;
    std::exception_ptr error;
};

inline BlockRun* g_run = nullptr;

inline void set_thread_index(unsigned int tid) {
    threadIdx.x = tid % blockDim.x;
    threadIdx.y = (tid / blockDim.x) % blockDim.y;
    threadIdx.z = tid / (blockDim.x * blockDim.y);
}

inline void fiber_entry() {
    BlockRun* run = g_run;
    try {
        (*run->body)();
    } catch (...) {
        if (!run->error) {
            run->error = std::current_exception();
        }
    }
    run->current->done = true;
    // Returning resumes the scheduler through uc_link.
}

// Stacks for the fibers of one launch, each with a guard page below it.
class StackPool {
public:
    StackPool(std::size_t count, std::size_t bytes) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        stride_ = ((bytes + page_ - 1) / page_) * page_ + page_;
        size_ = stride_ * count;
        base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            throw std::runtime_error("kernel harness: cannot map fiber stacks");
        }
        for (std::size_t i = 0; i < count; ++i) {
            mprotect(base_ + i * stride_, page_, PROT_NONE);
        }
    }
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;
    ~StackPool() { munmap(base_, size_); }
    char* stack(std::size_t i) const { return base_ + i * stride_ + page_; }
    std::size_t stack_bytes() const { return stride_ - page_; }

private:
    std::size_t page_;
    std::size_t stride_ = 0;
    std::size_t size_ = 0;
    char* base_ = nullptr;
};

inline constexpr unsigned char kCanary = 0xA5;

inline void run_block(BlockRun& run, StackPool& stacks, std::size_t shared_bytes, const Options& options,
                      std::mt19937_64& rng) {
    const unsigned int n_threads = blockDim.x * blockDim.y * blockDim.z;
    // Shared memory: NaN where the launch asked for it, a canary behind it.
    auto* bytes = reinterpret_cast<unsigned char*>(smem);
    std::fill(smem, smem + (shared_bytes + 3) / 4, __uint_as_float(0x7FC0DEADu));
    std::memset(bytes + shared_bytes, kCanary, kHarnessSharedBytes - shared_bytes);

    run.fibers.assign(n_threads, Fiber{});
    for (unsigned int t = 0; t < n_threads; ++t) {
        Fiber& f = run.fibers[t];
        f.tid = t;
        getcontext(&f.ctx);
        f.ctx.uc_stack.ss_sp = stacks.stack(t);
        f.ctx.uc_stack.ss_size = stacks.stack_bytes();
        f.ctx.uc_link = &run.scheduler;
        makecontext(&f.ctx, fiber_entry, 0);
    }
    std::vector<unsigned int> order(n_threads);
    std::iota(order.begin(), order.end(), 0u);
    if (options.order == Order::Reverse) {
        std::reverse(order.begin(), order.end());
    }
    for (;;) {
        if (options.order == Order::Shuffled) {
            std::shuffle(order.begin(), order.end(), rng);
        }
        for (unsigned int t : order) {
            Fiber& f = run.fibers[t];
            if (f.done || f.at_barrier) {
                continue;
            }
            run.current = &f;
            set_thread_index(f.tid);
            swapcontext(&run.scheduler, &f.ctx);
            if (run.error) {
                std::rethrow_exception(run.error);
            }
        }
        std::size_t waiting = 0;
        std::size_t finished = 0;
        for (const Fiber& f : run.fibers) {
            waiting += f.at_barrier ? 1 : 0;
            finished += f.done ? 1 : 0;
        }
        if (waiting == 0) {
            break;  // every thread finished
        }
        if (finished != 0) {
            throw std::logic_error("kernel harness: " + std::to_string(finished) + " thread(s) of block (" +
                                   std::to_string(blockIdx.x) + ", " + std::to_string(blockIdx.y) + ", " +
                                   std::to_string(blockIdx.z) + ") exited while " + std::to_string(waiting) +
                                   " wait at __syncthreads");
        }
        for (Fiber& f : run.fibers) {
            f.at_barrier = false;
        }
    }
    const unsigned long barriers = run.fibers.empty() ? 0 : run.fibers.front().barriers;
    for (const Fiber& f : run.fibers) {
        if (f.barriers != barriers) {
            throw std::logic_error("kernel harness: threads of one block passed different numbers of barriers");
        }
    }
    for (std::size_t i = shared_bytes; i < kHarnessSharedBytes; ++i) {
        if (bytes[i] != kCanary) {
            throw std::logic_error("kernel harness: kernel wrote shared memory past its " +
                                   std::to_string(shared_bytes) + " dynamic bytes (offset " + std::to_string(i) + ")");
        }
    }
}

}  // namespace detail

// Runs a grid: blocks in x, then y, then z order; the threads of each block as described above.
template <class... P, class... A>
void launch(const Options& options, void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared_bytes,
            A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "argument count does not match the kernel's parameters");
    if (shared_bytes > kHarnessSharedBytes) {
        throw std::invalid_argument("kernel harness: dynamic shared memory above 48 KiB");
    }
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
        // The driver refuses such launches; callers must not make them.
        throw std::invalid_argument("kernel harness: launch with a zero grid or block dimension");
    }
    if (detail::g_run != nullptr) {
        throw std::logic_error("kernel harness: nested launch");
    }
    const std::tuple<P...> params(static_cast<P>(args)...);
    const std::function<void()> body = [&] { std::apply(kernel, params); };
    const unsigned int n_threads = block.x * block.y * block.z;
    detail::StackPool stacks(n_threads, options.stack_bytes);
    std::mt19937_64 rng(options.seed);
    detail::BlockRun run;
    run.body = &body;
    detail::g_run = &run;
    gridDim = grid;
    blockDim = block;
    try {
        for (unsigned int z = 0; z < grid.z; ++z) {
            for (unsigned int y = 0; y < grid.y; ++y) {
                for (unsigned int x = 0; x < grid.x; ++x) {
                    blockIdx = {x, y, z};
                    detail::run_block(run, stacks, shared_bytes, options, rng);
                }
            }
        }
    } catch (...) {
        detail::g_run = nullptr;
        throw;
    }
    detail::g_run = nullptr;
}

template <class... P, class... A>
void launch(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared_bytes, A&&... args) {
    launch(Options{}, kernel, grid, block, shared_bytes, std::forward<A>(args)...);
}

// Launch shapes of the launchers (blocks of 256 threads).
inline dim3 grid_items_frames(std::size_t n_items, std::size_t n_frames, std::size_t z = 1) {
    const auto x = static_cast<unsigned int>((n_items + 255) / 256);
    return dim3(x == 0 ? 1u : x, static_cast<unsigned int>(n_frames), static_cast<unsigned int>(z));
}
inline dim3 grid_per_frame(std::size_t n_frames) { return dim3(static_cast<unsigned int>((n_frames + 255) / 256)); }
inline dim3 grid_block_per_frame(std::size_t n_frames) { return dim3(static_cast<unsigned int>(n_frames)); }
inline constexpr dim3 kBlock256{256, 1, 1};
inline constexpr dim3 kBlock1{1, 1, 1};

}  // namespace quor_harness

// Parks the calling thread of the running block at the barrier.
inline void __syncthreads() {
    quor_harness::detail::BlockRun* run = quor_harness::detail::g_run;
    if (run == nullptr || run->current == nullptr) {
        throw std::logic_error("kernel harness: __syncthreads outside a launch");
    }
    quor_harness::detail::Fiber* self = run->current;
    self->at_barrier = true;
    ++self->barriers;
    swapcontext(&self->ctx, &run->scheduler);
}
