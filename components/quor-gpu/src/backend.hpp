#pragma once
// The seam between GpuContext and the device it drives. Every launcher and reduction reaches the
// device only through these primitives, so the same code runs on the CUDA driver in production
// and, in the component's own tests, on a host backend that runs the carried kernels on the CPU.
// Private to the component (and its tests); nothing outside opens a backend directly.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quor_gpu/context.hpp"
#include "quor_gpu/kernels.hpp"

namespace quor_gpu::detail {

// One device with one in-order stream. Every call queues its work behind everything queued
// before; copy_out and synchronize return once all of it has finished. Failures throw TrajError
// (Unsupported, "cuda driver error: ...").
class Backend {
public:
    virtual ~Backend() = default;

    // Whether allocations are stream-ordered (cuMemAllocAsync).
    virtual bool memory_pools() const noexcept = 0;
    // A device allocation of `bytes` > 0 bytes, contents undefined.
    virtual std::uint64_t allocate(std::size_t bytes) const = 0;
    // Gives an allocation back; errors cannot be reported here.
    virtual void release(std::uint64_t address) const noexcept = 0;
    virtual void fill_bytes(std::uint64_t dst, unsigned char value, std::size_t bytes) const = 0;
    virtual void fill_words(std::uint64_t dst, std::uint32_t value, std::size_t words) const = 0;
    virtual void copy_in(std::uint64_t dst, const void* src, std::size_t bytes) const = 0;
    // Copies back and waits for the copy (and so for all earlier work).
    virtual void copy_out(void* dst, std::uint64_t src, std::size_t bytes) const = 0;
    // Queues `kernel`; params[i] points at argument i, whose size is arg_sizes[i].
    virtual void launch(const KernelFunction& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                        const std::size_t* arg_sizes, std::size_t n_args) const = 0;
    virtual void synchronize() const = 0;
};

// A context over `backend` with its kernel table (handles that the backend can launch).
GpuContext make_context(std::shared_ptr<const Backend> backend, std::shared_ptr<Module> module, Kernels kernels);

}  // namespace quor_gpu::detail
