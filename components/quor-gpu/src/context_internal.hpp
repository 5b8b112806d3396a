#pragma once
// The shared state behind GpuContext, the module and the kernel handles. Private to the component.

#include <memory>
#include <string>

#include "backend.hpp"
#include "cuda_api.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu::detail {

// A retained primary context of one device. Released (made current first) with its last reference.
struct DeviceContext {
    CUcontext ctx = nullptr;
    CUdevice device = 0;
    bool memory_pools = false;

    DeviceContext() = default;
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;
    ~DeviceContext();

    // Makes this context current on the calling thread when another one, or none, is.
    void make_current() const;
};

// A module loaded from the compiled PTX; unloaded with its last reference.
struct Module {
    std::shared_ptr<const DeviceContext> context;
    CUmodule module = nullptr;

    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();
};

// One kernel of the table: the driver's function (null on the host backend) and its name.
struct KernelFunction {
    CUfunction function = nullptr;
    std::shared_ptr<Module> module;
    std::string name;
};

}  // namespace quor_gpu::detail

namespace quor_gpu {

struct GpuContextInner {
    std::shared_ptr<const detail::Backend> backend;
    std::shared_ptr<detail::Module> module;
    Kernels kernels;

    // Released in declaration order: the backend, the module reference, then the kernel handles
    // (the last of which unloads the module).
    ~GpuContextInner() {
        backend.reset();
        module.reset();
        kernels = Kernels{};
    }
};

}  // namespace quor_gpu
