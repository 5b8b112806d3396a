// The kernel table: lookup of every kernel of the carried source by name, in load order.

#include <string>

#include "context_internal.hpp"
#include "quor_core/error.hpp"

namespace quor_gpu {

namespace {

constexpr std::string_view kKernelNames[] = {
#define QUOR_GPU_KERNEL(name) #name,
#include "quor_gpu/kernel_table.inc"
};

}  // namespace

std::span<const std::string_view> kernel_names() noexcept { return kKernelNames; }

KernelHandle load_kernel(const std::shared_ptr<detail::Module>& module, std::string_view name) {
    const std::string zname(name);
    const detail::DriverApi& api = detail::driver();
    module->context->make_current();
    detail::CUfunction function = nullptr;
    const detail::CUresult rc = api.cuModuleGetFunction(&function, module->module, zname.c_str());
    if (rc != detail::CUDA_SUCCESS) {
        throw quor_core::TrajError::unsupported("cuda kernel load '" + zname +
                                                "' failed: " + detail::driver_error_text(rc));
    }
    return std::make_shared<const detail::KernelFunction>(detail::KernelFunction{function, module, zname});
}

Kernels Kernels::load(const std::shared_ptr<detail::Module>& module) {
    // On a failed lookup `table` goes out of scope and releases the handles made so far.
    Kernels table;
#define QUOR_GPU_KERNEL(name) table.name = load_kernel(module, #name);
#include "quor_gpu/kernel_table.inc"
    return table;
}

}  // namespace quor_gpu
