// Opening a device, device memory and launches on the context's stream.

#include <limits>
#include <string>

#include "context_internal.hpp"
#include "quor_core/error.hpp"

namespace quor_gpu {

namespace detail {

DeviceContext::~DeviceContext() {
    // Only ever built after the driver loaded.
    const DriverApi& api = driver();
    CUcontext current = nullptr;
    if (api.cuCtxGetCurrent(&current) == CUDA_SUCCESS && current != ctx) {
        api.cuCtxSetCurrent(ctx);
    }
    api.cuDevicePrimaryCtxRelease(device);
}

void DeviceContext::make_current() const {
    const DriverApi& api = driver();
    CUcontext current = nullptr;
    check_driver(api.cuCtxGetCurrent(&current), "cuCtxGetCurrent");
    if (current != ctx) {
        check_driver(api.cuCtxSetCurrent(ctx), "cuCtxSetCurrent");
    }
}

Module::~Module() {
    const DriverApi& api = driver();
    CUcontext current = nullptr;
    if (api.cuCtxGetCurrent(&current) == CUDA_SUCCESS && current != context->ctx) {
        api.cuCtxSetCurrent(context->ctx);
    }
    api.cuModuleUnload(module);
}

DeviceAlloc::DeviceAlloc(DeviceAlloc&& other) noexcept
    : stream_(std::move(other.stream_)), address_(other.address_), bytes_(other.bytes_) {
    other.address_ = 0;
    other.bytes_ = 0;
}

DeviceAlloc& DeviceAlloc::operator=(DeviceAlloc&& other) noexcept {
    if (this != &other) {
        release();
        stream_ = std::move(other.stream_);
        address_ = other.address_;
        bytes_ = other.bytes_;
        other.address_ = 0;
        other.bytes_ = 0;
    }
    return *this;
}

void DeviceAlloc::release() noexcept {
    if (address_ != 0 && stream_) {
        // Errors cannot be reported from here; a failed free leaves the memory to the context.
        try {
            const DriverApi& api = driver();
            stream_->context->make_current();
            if (stream_->context->memory_pools) {
                api.cuMemFreeAsync(address_, stream_->handle);
            } else {
                api.cuMemFree(address_);
            }
        } catch (...) {
        }
    }
    address_ = 0;
    bytes_ = 0;
    stream_.reset();
}

}  // namespace detail

GpuContext GpuContext::open(unsigned ordinal) {
    const detail::DriverApi& api = detail::driver();

    // 1. The device's primary context, owned from the moment it is retained so that every later
    //    failure releases it again.
    detail::check_driver(api.cuInit(0), "cuInit");
    detail::CUdevice device = 0;
    const int ordinal_arg = ordinal > static_cast<unsigned>(std::numeric_limits<int>::max())
                                ? -1
                                : static_cast<int>(ordinal);
    detail::check_driver(api.cuDeviceGet(&device, ordinal_arg), "cuDeviceGet");
    detail::CUcontext raw_ctx = nullptr;
    detail::check_driver(api.cuDevicePrimaryCtxRetain(&raw_ctx, device), "cuDevicePrimaryCtxRetain");
    auto context = std::make_shared<detail::DeviceContext>();
    context->ctx = raw_ctx;
    context->device = device;
    int pools = 0;
    detail::check_driver(
        api.cuDeviceGetAttribute(&pools, detail::CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device),
        "cuDeviceGetAttribute");
    context->memory_pools = pools != 0;
    detail::check_driver(api.cuCtxSetCurrent(raw_ctx), "cuCtxSetCurrent");

    // 2. The context's null stream.
    auto stream = std::make_shared<const detail::Stream>(detail::Stream{context, nullptr});

    // 3. The whole carried source to PTX.
    const std::string ptx = detail::compile_to_ptx(kernel_source());

    // 4. The module.
    detail::CUmodule raw_module = nullptr;
    detail::check_driver(api.cuModuleLoadData(&raw_module, ptx.c_str()), "cuModuleLoadData");
    auto module = std::make_shared<detail::Module>();
    module->context = context;
    module->module = raw_module;

    // 5. The kernel table.
    Kernels kernels = Kernels::load(module);

    // 6. The shared state; the opening's own context reference goes with `context`.
    auto inner = std::make_shared<GpuContextInner>();
    inner->stream = std::move(stream);
    inner->module = std::move(module);
    inner->kernels = std::move(kernels);
    return GpuContext(std::move(inner));
}

const Kernels& GpuContext::kernels() const noexcept { return inner_->kernels; }

bool GpuContext::uses_memory_pools() const noexcept { return inner_->stream->context->memory_pools; }

std::size_t GpuContext::checked_bytes(std::size_t n, std::size_t element) {
    if (element != 0 && n > std::numeric_limits<std::size_t>::max() / element) {
        throw quor_core::TrajError::mismatch("device buffer size overflows");
    }
    return n * element;
}

detail::DeviceAlloc GpuContext::alloc_bytes(std::size_t bytes) const {
    const auto& stream = inner_->stream;
    if (bytes == 0) {
        // A buffer of no elements needs no device memory; kernels never dereference it.
        return detail::DeviceAlloc(stream, 0, 0);
    }
    const detail::DriverApi& api = detail::driver();
    stream->context->make_current();
    detail::CUdeviceptr address = 0;
    if (stream->context->memory_pools) {
        detail::check_driver(api.cuMemAllocAsync(&address, bytes, stream->handle), "cuMemAllocAsync");
    } else {
        detail::check_driver(api.cuMemAlloc(&address, bytes), "cuMemAlloc");
    }
    return detail::DeviceAlloc(stream, address, bytes);
}

void GpuContext::memset_bytes(const detail::DeviceAlloc& alloc, unsigned char value) const {
    if (alloc.bytes() == 0) {
        return;
    }
    const auto& stream = inner_->stream;
    stream->context->make_current();
    detail::check_driver(detail::driver().cuMemsetD8Async(alloc.address(), value, alloc.bytes(), stream->handle),
                         "cuMemsetD8Async");
}

void GpuContext::memset_words(const detail::DeviceAlloc& alloc, std::uint32_t value) const {
    if (alloc.bytes() == 0) {
        return;
    }
    const auto& stream = inner_->stream;
    stream->context->make_current();
    detail::check_driver(
        detail::driver().cuMemsetD32Async(alloc.address(), value, alloc.bytes() / 4, stream->handle),
        "cuMemsetD32Async");
}

void GpuContext::copy_to_device(const detail::DeviceAlloc& dst, const void* src, std::size_t bytes) const {
    if (bytes == 0) {
        return;
    }
    const auto& stream = inner_->stream;
    stream->context->make_current();
    // From pageable memory the call returns once the source has been staged, so `src` may go.
    detail::check_driver(detail::driver().cuMemcpyHtoDAsync(dst.address(), src, bytes, stream->handle),
                         "cuMemcpyHtoDAsync");
}

void GpuContext::copy_to_host(void* dst, const detail::DeviceAlloc& src, std::size_t n, std::size_t size,
                              std::size_t element) const {
    if (n > size) {
        throw quor_core::TrajError::mismatch("download count exceeds the device buffer length");
    }
    if (n == 0) {
        return;
    }
    const auto& stream = inner_->stream;
    const detail::DriverApi& api = detail::driver();
    stream->context->make_current();
    detail::check_driver(api.cuMemcpyDtoHAsync(dst, src.address(), n * element, stream->handle),
                         "cuMemcpyDtoHAsync");
    detail::check_driver(api.cuStreamSynchronize(stream->handle), "cuStreamSynchronize");
}

void GpuContext::launch_raw(const KernelHandle& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes,
                            void** params) const {
    if (!kernel) {
        throw quor_core::TrajError::unsupported("cuda driver error: launch of an empty kernel handle");
    }
    const auto& stream = inner_->stream;
    stream->context->make_current();
    detail::check_driver(detail::driver().cuLaunchKernel(kernel->function, grid.x, grid.y, grid.z, block.x, block.y,
                                                         block.z, shared_bytes, stream->handle, params, nullptr),
                         "cuLaunchKernel");
}

void GpuContext::synchronize() const {
    const auto& stream = inner_->stream;
    stream->context->make_current();
    detail::check_driver(detail::driver().cuStreamSynchronize(stream->handle), "cuStreamSynchronize");
}

}  // namespace quor_gpu
