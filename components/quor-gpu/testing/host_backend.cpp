// The host backend: host memory as device memory, kernels on the CPU kernel harness.

#include "host_backend.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "context_internal.hpp"
#include "kernel_harness.hpp"
#include "quor_core/error.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include QUOR_GPU_KERNEL_SOURCE_CU
#pragma GCC diagnostic pop

namespace quor_gpu::testing {

namespace {

using quor_core::TrajError;

// Carries out driver primitives on host memory and reports trouble in two ways: TrajError in the
// driver's wording for what a driver would refuse, std::logic_error for calls that break the
// backend's own checks. A primitive first counts down an armed failure, then checks its address
// range if it has one, then logs and does the work. Launches find a typed runner by kernel name,
// which checks the arguments and hands them to the harness. The log, countdown and allocation map
// are mutable behind const methods and have no lock, so use one backend from one thread at a time.
[[noreturn]] void driver_failure(std::string_view name, std::string_view text, const char* call) {
    throw TrajError::unsupported("cuda driver error: " + std::string(name) + ": " + std::string(text) + " (" + call +
                                 ")");
}

// Runs one kernel of the source with the argument values that params point at, converted to the
// kernel's parameter types after checking their count and sizes.
using Runner = void (*)(Dim3, Dim3, unsigned, void**, const std::size_t*, std::size_t, bool);

// Rebuilds typed arguments from the untyped pointers by copying sizeof(P) bytes for each. Nothing
// here can detect a wrong size, so run_kernel must compare count and sizes first.
template <class... P, std::size_t... I>
std::tuple<P...> read_args(void** params, std::index_sequence<I...>) {
    std::tuple<P...> values;
    ((std::memcpy(static_cast<void*>(&std::get<I>(values)), params[I], sizeof(P))), ...);
    return values;
}

template <class... P>
void run_kernel(void (*kernel)(P...), const char* name, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                const std::size_t* sizes, std::size_t n_args, bool run) {
    if (n_args != sizeof...(P)) {
        throw std::logic_error(std::string("host backend: kernel ") + name + " takes " +
                               std::to_string(sizeof...(P)) + " arguments, launched with " + std::to_string(n_args));
    }
    // The trailing 0 keeps the array non-empty for a kernel without parameters. An 8-byte argument
    // for a 4-byte parameter is reported here instead of being cut short by the copy.
    constexpr std::size_t expected[] = {sizeof(P)..., 0};
    for (std::size_t i = 0; i < n_args; ++i) {
        if (sizes[i] != expected[i]) {
            throw std::logic_error(std::string("host backend: argument ") + std::to_string(i) + " of kernel " + name +
                                   " has " + std::to_string(sizes[i]) + " bytes, the parameter " +
                                   std::to_string(expected[i]));
        }
    }
    // Tested before the harness sees the shape, because the harness would throw
    // std::invalid_argument where launchers expect a driver error.
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
        driver_failure("CUDA_ERROR_INVALID_VALUE", "invalid argument", "cuLaunchKernel");
    }
    // Placed after the checks, so a bad launch still fails when kernels are switched off.
    if (!run) {
        return;
    }
    auto values = read_args<P...>(params, std::index_sequence_for<P...>{});
    std::apply(
        [&](auto&... v) {
            quor_harness::launch(kernel, dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), shared_bytes,
                                 v...);
        },
        values);
}

const std::unordered_map<std::string_view, Runner>& runners() {
    // Each table entry expands to a captureless lambda, which converts to a plain Runner pointer
    // while run_kernel deduces the parameter types from the kernel itself. The string_view keys
    // point at string literals, so they stay valid for the whole program.
    static const std::unordered_map<std::string_view, Runner> table = {
#define QUOR_GPU_KERNEL(name)                                                                            \
    {#name, [](Dim3 g, Dim3 b, unsigned s, void** p, const std::size_t* z, std::size_t n, bool r) {      \
         run_kernel(::name, #name, g, b, s, p, z, n, r);                                                     \
     }},
#include "quor_gpu/kernel_table.inc"
    };
    return table;
}

}  // namespace

HostBackend::HostBackend() = default;

HostBackend::~HostBackend() {
    // Frees whatever was never released, with the same 16-byte alignment that allocate used, as
    // aligned new and delete must agree.
    for (const auto& [address, bytes] : live_) {
        ::operator delete[](reinterpret_cast<void*>(address), std::align_val_t(16));
    }
}

void HostBackend::maybe_fail(const char* call) const {
    if (fail_countdown_ == 0) {
        return;
    }
    // fail_at(3) lets two primitives through and fails the third. The counter is then 0, so later
    // calls succeed again.
    if (--fail_countdown_ == 0) {
        driver_failure("CUDA_ERROR_UNKNOWN", "injected failure", call);
    }
}

void HostBackend::check_range(std::uint64_t address, std::size_t bytes, const char* what) const {
    // Finds the first allocation that starts after the address, then steps back to the one that
    // could contain it. For 64 bytes at 1000, a range of 24 bytes from 1040 ends at 1064 and
    // passes; 25 bytes throws.
    auto it = live_.upper_bound(address);
    if (it == live_.begin()) {
        throw std::logic_error(std::string("host backend: ") + what + " outside any allocation");
    }
    --it;
    if (address < it->first || address + bytes > it->first + it->second) {
        throw std::logic_error(std::string("host backend: ") + what + " past the end of its allocation");
    }
}

std::uint64_t HostBackend::allocate(std::size_t bytes) const {
    maybe_fail("cuMemAlloc");
    ++log_.allocations;
    void* p = ::operator new[](bytes, std::align_val_t(16));
    const auto address = reinterpret_cast<std::uint64_t>(p);
    live_.emplace(address, bytes);
    return address;
}

void HostBackend::release(std::uint64_t address) const noexcept {
    // Matches start addresses only; an unknown address is ignored, since this method may not
    // throw.
    auto it = live_.find(address);
    if (it != live_.end()) {
        ::operator delete[](reinterpret_cast<void*>(address), std::align_val_t(16));
        live_.erase(it);
    }
}

void HostBackend::fill_bytes(std::uint64_t dst, unsigned char value, std::size_t bytes) const {
    maybe_fail("cuMemsetD8Async");
    check_range(dst, bytes, "fill");
    ++log_.fills;
    std::memset(reinterpret_cast<void*>(dst), value, bytes);
}

void HostBackend::fill_words(std::uint64_t dst, std::uint32_t value, std::size_t words) const {
    maybe_fail("cuMemsetD32Async");
    // The count is in 4-byte words, the range check in bytes: 3 words cover 12 bytes.
    check_range(dst, words * 4, "fill");
    ++log_.fills;
    auto* p = reinterpret_cast<unsigned char*>(dst);
    for (std::size_t i = 0; i < words; ++i) {
        std::memcpy(p + 4 * i, &value, 4);
    }
}

void HostBackend::copy_in(std::uint64_t dst, const void* src, std::size_t bytes) const {
    maybe_fail("cuMemcpyHtoDAsync");
    check_range(dst, bytes, "upload");
    ++log_.copies_in;
    std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
}

void HostBackend::copy_out(void* dst, std::uint64_t src, std::size_t bytes) const {
    maybe_fail("cuMemcpyDtoHAsync");
    check_range(src, bytes, "download");
    ++log_.copies_out;
    std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
}

void HostBackend::launch(const detail::KernelFunction& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes,
                         void** params, const std::size_t* arg_sizes, std::size_t n_args) const {
    maybe_fail("cuLaunchKernel");
    const auto& table = runners();
    const auto it = table.find(kernel.name);
    if (it == table.end()) {
        driver_failure("CUDA_ERROR_INVALID_HANDLE", "invalid resource handle", "cuLaunchKernel");
    }
    // Logged before the runner checks arguments and shape, so a launch it rejects still appears in
    // the log, unlike an injected failure or an unknown kernel.
    log_.launches.push_back(kernel.name);
    it->second(grid, block, shared_bytes, params, arg_sizes, n_args, run_kernels_);
}

// Copies and kernels have finished when their calls return, so there is nothing to wait for. The
// call still counts towards an armed failure but leaves no log entry.
void HostBackend::synchronize() const { maybe_fail("cuStreamSynchronize"); }

HostDevice open_host_device() {
    auto backend = std::make_shared<const HostBackend>();
    Kernels kernels;
// Only the name is filled in, because launch looks kernels up by name.
#define QUOR_GPU_KERNEL(name) \
    kernels.name = std::make_shared<const detail::KernelFunction>(detail::KernelFunction{nullptr, nullptr, #name});
#include "quor_gpu/kernel_table.inc"
    GpuContext context = detail::make_context(backend, nullptr, std::move(kernels));
    // Hands back the same backend that was given to make_context, so a test can read its log or
    // arm a failure for work done through the context.
    return HostDevice{backend, std::move(context)};
}

}  // namespace quor_gpu::testing
