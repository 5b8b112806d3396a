// Opening a device, device memory and launches on the context's stream.

#include <limits>
#include <string>

#include "context_internal.hpp"
#include "quor_core/error.hpp"

namespace quor_gpu {

namespace detail {

// The release call takes the device rather than the context, so this context is made current
// first. Result codes are dropped because a destructor has no way to report them.
DeviceContext::~DeviceContext() {
    // Only ever built after the driver loaded.
    const DriverApi& api = driver();
    // If the query itself fails, the switch is skipped and the release is still attempted.
    CUcontext current = nullptr;
    if (api.cuCtxGetCurrent(&current) == CUDA_SUCCESS && current != ctx) {
        api.cuCtxSetCurrent(ctx);
    }
    api.cuDevicePrimaryCtxRelease(device);
}

// CUDA keeps the current context per thread, so the backend calls this before its driver calls:
// the caller may be on another thread than the one that opened the device. Unlike the destructors,
// it throws on failure.
void DeviceContext::make_current() const {
    const DriverApi& api = driver();
    CUcontext current = nullptr;
    check_driver(api.cuCtxGetCurrent(&current), "cuCtxGetCurrent");
    if (current != ctx) {
        check_driver(api.cuCtxSetCurrent(ctx), "cuCtxSetCurrent");
    }
}

// The body runs before the members are destroyed, so the `context` reference still keeps the
// primary context retained while the module is unloaded from it.
Module::~Module() {
    const DriverApi& api = driver();
    CUcontext current = nullptr;
    if (api.cuCtxGetCurrent(&current) == CUDA_SUCCESS && current != context->ctx) {
        api.cuCtxSetCurrent(context->ctx);
    }
    api.cuModuleUnload(module);
}

// Ownership moves with the address: the source is left with address 0, which release() takes as
// nothing to free, so the block is freed once.
DeviceAlloc::DeviceAlloc(DeviceAlloc&& other) noexcept
    : backend_(std::move(other.backend_)), address_(other.address_), bytes_(other.bytes_) {
    other.address_ = 0;
    other.bytes_ = 0;
}

DeviceAlloc& DeviceAlloc::operator=(DeviceAlloc&& other) noexcept {
    // Self-assignment must be skipped, since release() would free the very block being kept.
    // Otherwise the old block goes back through its own backend before that pointer is
    // overwritten.
    if (this != &other) {
        release();
        backend_ = std::move(other.backend_);
        address_ = other.address_;
        bytes_ = other.bytes_;
        other.address_ = 0;
        other.bytes_ = 0;
    }
    return *this;
}

// Zeroing the address makes a second call do nothing. The backend reference is dropped last
// because it may be the one keeping the context alive that the free needs.
void DeviceAlloc::release() noexcept {
    if (address_ != 0 && backend_) {
        backend_->release(address_);
    }
    address_ = 0;
    bytes_ = 0;
    backend_.reset();
}

namespace {

// The CUDA driver on the context's null stream.
class CudaBackend final : public Backend {
public:
    explicit CudaBackend(std::shared_ptr<const DeviceContext> context) : context_(std::move(context)) {}

    bool memory_pools() const noexcept override { return context_->memory_pools; }

    std::uint64_t allocate(std::size_t bytes) const override {
        const DriverApi& api = driver();
        context_->make_current();
        CUdeviceptr address = 0;
        // The same flag picks the call here and in release(), so a pool allocation is paired with
        // a stream-ordered free and a plain one with a plain free.
        if (context_->memory_pools) {
            check_driver(api.cuMemAllocAsync(&address, bytes, stream_), "cuMemAllocAsync");
        } else {
            check_driver(api.cuMemAlloc(&address, bytes), "cuMemAlloc");
        }
        return address;
    }

    void release(std::uint64_t address) const noexcept override {
        // A failed free leaves the memory to the context.
        try {
            // Both driver() and make_current() can throw, and an exception leaving this noexcept
            // function would end the process.
            const DriverApi& api = driver();
            context_->make_current();
            if (context_->memory_pools) {
                // The free is queued on the same stream as the launches, so work queued earlier
                // can still use the block.
                api.cuMemFreeAsync(address, stream_);
            } else {
                api.cuMemFree(address);
            }
        } catch (...) {
        }
    }

    void fill_bytes(std::uint64_t dst, unsigned char value, std::size_t bytes) const override {
        context_->make_current();
        check_driver(driver().cuMemsetD8Async(dst, value, bytes, stream_), "cuMemsetD8Async");
    }

    // The count is in 32-bit words, not bytes.
    void fill_words(std::uint64_t dst, std::uint32_t value, std::size_t words) const override {
        context_->make_current();
        check_driver(driver().cuMemsetD32Async(dst, value, words, stream_), "cuMemsetD32Async");
    }

    void copy_in(std::uint64_t dst, const void* src, std::size_t bytes) const override {
        context_->make_current();
        // From pageable memory the call returns once the source has been staged, so `src` may go.
        check_driver(driver().cuMemcpyHtoDAsync(dst, src, bytes, stream_), "cuMemcpyHtoDAsync");
    }

    void copy_out(void* dst, std::uint64_t src, std::size_t bytes) const override {
        const DriverApi& api = driver();
        context_->make_current();
        // The copy may still be pending when this call returns. Waiting on the stream guarantees
        // that `dst` is filled, and also that everything queued before the copy has finished.
        check_driver(api.cuMemcpyDtoHAsync(dst, src, bytes, stream_), "cuMemcpyDtoHAsync");
        check_driver(api.cuStreamSynchronize(stream_), "cuStreamSynchronize");
    }

    // The grid counts blocks and not threads: grid.x of 4 with block.x of 256 gives 1024 threads
    // along x. The argument sizes stay unnamed because the driver takes just the array of pointers
    // to the values.
    void launch(const KernelFunction& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                const std::size_t*, std::size_t) const override {
        context_->make_current();
        check_driver(driver().cuLaunchKernel(kernel.function, grid.x, grid.y, grid.z, block.x, block.y, block.z,
                                             shared_bytes, stream_, params, nullptr),
                     "cuLaunchKernel");
    }

    void synchronize() const override {
        context_->make_current();
        check_driver(driver().cuStreamSynchronize(stream_), "cuStreamSynchronize");
    }

private:
    std::shared_ptr<const DeviceContext> context_;
    CUstream stream_ = nullptr;  // the context's null stream
};

}  // namespace

// Accepts any Backend, so the shared state is put together the same way whichever one runs the
// work.
GpuContext make_context(std::shared_ptr<const Backend> backend, std::shared_ptr<Module> module, Kernels kernels) {
    auto inner = std::make_shared<GpuContextInner>();
    inner->backend = std::move(backend);
    inner->module = std::move(module);
    inner->kernels = std::move(kernels);
    return GpuContext(std::move(inner));
}

}  // namespace detail

GpuContext GpuContext::open(unsigned ordinal) {
    const detail::DriverApi& api = detail::driver();

    // 1. The device's primary context, owned from the moment it is retained so that every later
    //    failure releases it again.
    detail::check_driver(api.cuInit(0), "cuInit");
    detail::CUdevice device = 0;
    // An ordinal too large for int becomes -1, which the driver rejects as an invalid device. For
    // example 3000000000 is passed as -1 instead of being narrowed to some other number.
    const int ordinal_arg = ordinal > static_cast<unsigned>(std::numeric_limits<int>::max())
                                ? -1
                                : static_cast<int>(ordinal);
    detail::check_driver(api.cuDeviceGet(&device, ordinal_arg), "cuDeviceGet");
    detail::CUcontext raw_ctx = nullptr;
    detail::check_driver(api.cuDevicePrimaryCtxRetain(&raw_ctx, device), "cuDevicePrimaryCtxRetain");
    auto context = std::make_shared<detail::DeviceContext>();
    // Both fields are set before the next check can throw, because the destructor reads them to
    // release the context.
    context->ctx = raw_ctx;
    context->device = device;
    int pools = 0;
    detail::check_driver(
        api.cuDeviceGetAttribute(&pools, detail::CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device),
        "cuDeviceGetAttribute");
    context->memory_pools = pools != 0;
    // The module below is loaded into whichever context is current, so this must come first.
    detail::check_driver(api.cuCtxSetCurrent(raw_ctx), "cuCtxSetCurrent");

    // 2. The driver backend on the context's null stream.
    auto backend = std::make_shared<const detail::CudaBackend>(context);

    // 3. The whole carried source to PTX.
    const std::string ptx = detail::compile_to_ptx(kernel_source());

    // 4. The module.
    detail::CUmodule raw_module = nullptr;
    // The PTX is passed as text without a length, so the terminator supplied by c_str() marks its
    // end.
    detail::check_driver(api.cuModuleLoadData(&raw_module, ptx.c_str()), "cuModuleLoadData");
    auto module = std::make_shared<detail::Module>();
    // The context must be set before the module can be destroyed, since ~Module dereferences it.
    module->context = context;
    module->module = raw_module;

    // 5. The kernel table.
    Kernels kernels = Kernels::load(module);

    // 6. The shared state; the opening's own context reference goes with `context`.
    return detail::make_context(std::move(backend), std::move(module), std::move(kernels));
}

const Kernels& GpuContext::kernels() const noexcept { return inner_->kernels; }

bool GpuContext::uses_memory_pools() const noexcept { return inner_->backend->memory_pools(); }

// Dividing the limit avoids overflowing in the test itself. With a 64-bit size_t and 8-byte
// elements, n may be at most 2305843009213693951; one more throws. An element size of 0 skips the
// division and gives 0.
std::size_t GpuContext::checked_bytes(std::size_t n, std::size_t element) {
    if (element != 0 && n > std::numeric_limits<std::size_t>::max() / element) {
        throw quor_core::TrajError::mismatch("device buffer size overflows");
    }
    return n * element;
}

detail::DeviceAlloc GpuContext::alloc_bytes(std::size_t bytes) const {
    if (bytes == 0) {
        // A buffer of no elements needs no device memory; kernels never dereference it.
        return detail::DeviceAlloc(inner_->backend, 0, 0);
    }
    // A failed allocation throws here, before an owner exists, so there is nothing to undo.
    const std::uint64_t address = inner_->backend->allocate(bytes);
    return detail::DeviceAlloc(inner_->backend, address, bytes);
}

void GpuContext::memset_bytes(const detail::DeviceAlloc& alloc, unsigned char value) const {
    // An empty buffer has address 0, which must not reach the driver.
    if (alloc.bytes() != 0) {
        inner_->backend->fill_bytes(alloc.address(), value, alloc.bytes());
    }
}

void GpuContext::memset_words(const detail::DeviceAlloc& alloc, std::uint32_t value) const {
    if (alloc.bytes() != 0) {
        inner_->backend->fill_words(alloc.address(), value, alloc.bytes() / 4);
    }
}

void GpuContext::copy_to_device(const detail::DeviceAlloc& dst, const void* src, std::size_t bytes) const {
    if (bytes != 0) {
        inner_->backend->copy_in(dst.address(), src, bytes);
    }
}

void GpuContext::copy_to_host(void* dst, const detail::DeviceAlloc& src, std::size_t n, std::size_t size,
                              std::size_t element) const {
    // `n` and `size` count elements, while `element` is in bytes: with 8-byte elements, n = 3
    // copies 24 bytes, and n = 10 from a buffer of 8 throws.
    if (n > size) {
        throw quor_core::TrajError::mismatch("download count exceeds the device buffer length");
    }
    if (n != 0) {
        inner_->backend->copy_out(dst, src.address(), n * element);
    }
}

void GpuContext::launch_raw(const KernelHandle& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                            const std::size_t* arg_sizes, std::size_t n_args) const {
    // The handle is dereferenced below, so an empty one is turned into an error first.
    if (!kernel) {
        throw quor_core::TrajError::unsupported("cuda driver error: launch of an empty kernel handle");
    }
    inner_->backend->launch(*kernel, grid, block, shared_bytes, params, arg_sizes, n_args);
}

void GpuContext::synchronize() const { inner_->backend->synchronize(); }

}  // namespace quor_gpu
