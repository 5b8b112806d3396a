#pragma once
// The carried CUDA kernel source, its kernel table and the launch-shape rules shared by every
// launcher. Nothing here touches the driver; see quor_gpu/context.hpp for the device itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quor_gpu {

namespace detail {
struct Module;
struct KernelFunction;
}  // namespace detail

// The device coordinate record, identical on host and device: x, y, z in ångström and a fourth
// value (1.0 for coordinates as the readers fill them; other records say what they keep in w).
struct Float4 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
    bool operator==(const Float4&) const = default;
};
static_assert(sizeof(Float4) == 16, "Float4 must match the device record");

// The whole CUDA C source that an opening compiles: one extern "C" block holding Float4, the
// device functions and every kernel of the table.
std::string_view kernel_source() noexcept;

// One loaded kernel: the driver's function handle plus a shared reference to its module, so the
// module stays loaded while any handle lives.
using KernelHandle = std::shared_ptr<const detail::KernelFunction>;

// The kernel table, one field per kernel named after it, in load order.
struct Kernels {
#define QUOR_GPU_KERNEL(name) KernelHandle name;
#include "quor_gpu/kernel_table.inc"

    // Looks every kernel up in `module`, in load order, through load_kernel. The first failed
    // lookup releases the handles made so far and throws its TrajError; later names are not tried.
    static Kernels load(const std::shared_ptr<detail::Module>& module);
};

// The names of the kernel table, in load order.
std::span<const std::string_view> kernel_names() noexcept;

// Looks one kernel up by name in a loaded module (with the module's context current). Throws
// TrajError (Unsupported) "cuda kernel load '<name>' failed: <driver error>".
KernelHandle load_kernel(const std::shared_ptr<detail::Module>& module, std::string_view name);

// ---- Launch shapes ------------------------------------------------------------------------------

struct Dim3 {
    unsigned x = 1;
    unsigned y = 1;
    unsigned z = 1;
    bool operator==(const Dim3&) const = default;
};

inline constexpr unsigned kBlockSize = 256;
// Dynamic shared memory of the block reductions: 256 floats for a minimum or maximum, 256 floats
// followed by 256 unsigned integers for a minimum with its index.
inline constexpr unsigned kSharedMinMaxBytes = kBlockSize * 4;
inline constexpr unsigned kSharedMinIndexBytes = kBlockSize * 8;

// Blocks of kBlockSize threads needed for n items (0 for n = 0). Throws TrajError (Mismatch) when
// the count does not fit a grid dimension.
unsigned blocks_for(std::size_t n);

// The block of every kernel except the one-thread-per-frame kernels.
constexpr Dim3 block_threads() { return {kBlockSize, 1, 1}; }
// The block of the one-thread-per-frame kernels.
constexpr Dim3 block_single() { return {1, 1, 1}; }

// Item x frame: ceil(n_items / 256) x n_frames x z. With `at_least_one`, n_items = 0 still gives
// one block in x (the reductions launch so; a 0-block grid is refused by the driver).
Dim3 grid_items_frames(std::size_t n_items, std::size_t n_frames, std::size_t z = 1, bool at_least_one = false);
// Per frame: ceil(n_frames / 256) x 1 x 1.
Dim3 grid_per_frame(std::size_t n_frames);
// Block per frame and one thread per frame: n_frames x 1 x 1.
Dim3 grid_block_per_frame(std::size_t n_frames);
// Grid-stride: ceil(work / 256) x 1 x 1.
Dim3 grid_stride(std::uint64_t work);

}  // namespace quor_gpu
