#pragma once
// The host backend of GpuContext, for tests and benchmarks only: device memory is host memory and
// every launch runs the carried kernel source on the CPU kernel harness, block by block. Launchers
// cannot tell it from the CUDA driver, so their whole path (checks, uploads, launches, downloads)
// runs on machines without a GPU. It is not reachable from a device text or from Python.
//
// Beyond the driver it keeps a log of the work it was given (for "no device work" checks), the
// set of live allocations (for leak checks), checks every launch's argument count and sizes against
// the kernel's parameters, and can be told to fail a later primitive the way a driver fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu::testing {

class HostBackend final : public detail::Backend {
public:
    struct Log {
        std::size_t allocations = 0;
        std::size_t fills = 0;
        std::size_t copies_in = 0;
        std::size_t copies_out = 0;
        std::vector<std::string> launches;  // kernel names, in launch order
        std::size_t total() const { return allocations + fills + copies_in + copies_out + launches.size(); }
    };

    HostBackend();
    ~HostBackend() override;

    bool memory_pools() const noexcept override { return false; }
    std::uint64_t allocate(std::size_t bytes) const override;
    void release(std::uint64_t address) const noexcept override;
    void fill_bytes(std::uint64_t dst, unsigned char value, std::size_t bytes) const override;
    void fill_words(std::uint64_t dst, std::uint32_t value, std::size_t words) const override;
    void copy_in(std::uint64_t dst, const void* src, std::size_t bytes) const override;
    void copy_out(void* dst, std::uint64_t src, std::size_t bytes) const override;
    void launch(const detail::KernelFunction& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                const std::size_t* arg_sizes, std::size_t n_args) const override;
    void synchronize() const override;

    // The work given since construction or the last clear_log().
    const Log& log() const noexcept { return log_; }
    void clear_log() const { log_ = Log{}; }
    // Bytes and count of allocations not yet released.
    std::size_t live_allocations() const noexcept { return live_.size(); }
    // With false, launches are checked and logged but their kernels do not run (what is left of a
    // call is its own work: checks, allocations, fills, copies).
    void run_kernels(bool run) const { run_kernels_ = run; }
    // Makes the n-th primitive from now (1 = the next; allocations, fills, copies and launches
    // count) fail with a driver error; 0 disarms.
    void fail_at(std::size_t n) const { fail_countdown_ = n; }

private:
    void maybe_fail(const char* call) const;
    void check_range(std::uint64_t address, std::size_t bytes, const char* what) const;

    mutable std::map<std::uint64_t, std::size_t> live_;
    mutable Log log_;
    mutable std::size_t fail_countdown_ = 0;
    mutable bool run_kernels_ = true;
};

// A context on a fresh host backend, with the full kernel table.
struct HostDevice {
    std::shared_ptr<const HostBackend> backend;
    GpuContext context;
};
HostDevice open_host_device();

}  // namespace quor_gpu::testing
