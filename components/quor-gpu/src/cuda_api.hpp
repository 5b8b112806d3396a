#pragma once
// The thin binding layer over the CUDA driver and NVRTC. Neither library is linked: each is
// opened with dlopen on its first use in the process and stays loaded. Only the few entry points
// and types the runtime calls are declared here, with the driver's ABI (the `_v2` symbols where
// the driver versions them).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quor_gpu::detail {

// ---- Driver types -------------------------------------------------------------------------------
using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

inline constexpr CUresult CUDA_SUCCESS = 0;
// Device attribute: supports cuMemAllocAsync and the memory-pool family.
inline constexpr int CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;

struct DriverApi {
    std::string library;  // the file name that loaded

    CUresult (*cuInit)(unsigned int flags) = nullptr;
    CUresult (*cuDeviceGet)(CUdevice* device, int ordinal) = nullptr;
    CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device) = nullptr;
    CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* ctx, CUdevice device) = nullptr;
    CUresult (*cuDevicePrimaryCtxRelease)(CUdevice device) = nullptr;  // _v2
    CUresult (*cuCtxGetCurrent)(CUcontext* ctx) = nullptr;
    CUresult (*cuCtxSetCurrent)(CUcontext ctx) = nullptr;
    CUresult (*cuModuleLoadData)(CUmodule* module, const void* image) = nullptr;
    CUresult (*cuModuleUnload)(CUmodule module) = nullptr;
    CUresult (*cuModuleGetFunction)(CUfunction* fn, CUmodule module, const char* name) = nullptr;
    CUresult (*cuMemAlloc)(CUdeviceptr* ptr, std::size_t bytes) = nullptr;  // _v2
    CUresult (*cuMemFree)(CUdeviceptr ptr) = nullptr;                       // _v2
    CUresult (*cuMemAllocAsync)(CUdeviceptr* ptr, std::size_t bytes, CUstream stream) = nullptr;
    CUresult (*cuMemFreeAsync)(CUdeviceptr ptr, CUstream stream) = nullptr;
    CUresult (*cuMemcpyHtoDAsync)(CUdeviceptr dst, const void* src, std::size_t bytes, CUstream stream) = nullptr;
    CUresult (*cuMemcpyDtoHAsync)(void* dst, CUdeviceptr src, std::size_t bytes, CUstream stream) = nullptr;
    CUresult (*cuMemsetD8Async)(CUdeviceptr dst, unsigned char value, std::size_t count, CUstream stream) = nullptr;
    CUresult (*cuMemsetD32Async)(CUdeviceptr dst, unsigned int value, std::size_t count, CUstream stream) = nullptr;
    CUresult (*cuStreamSynchronize)(CUstream stream) = nullptr;
    CUresult (*cuLaunchKernel)(CUfunction fn, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x,
                               unsigned block_y, unsigned block_z, unsigned shared_bytes, CUstream stream,
                               void** params, void** extra) = nullptr;
    CUresult (*cuGetErrorName)(CUresult error, const char** text) = nullptr;
    CUresult (*cuGetErrorString)(CUresult error, const char** text) = nullptr;
};

// ---- NVRTC types --------------------------------------------------------------------------------
using nvrtcResult = int;
struct _nvrtcProgram;
using nvrtcProgram = _nvrtcProgram*;
inline constexpr nvrtcResult NVRTC_SUCCESS = 0;

struct NvrtcApi {
    std::string library;  // the file name that loaded

    nvrtcResult (*nvrtcCreateProgram)(nvrtcProgram* prog, const char* src, const char* name, int num_headers,
                                      const char* const* headers, const char* const* include_names) = nullptr;
    nvrtcResult (*nvrtcCompileProgram)(nvrtcProgram prog, int num_options, const char* const* options) = nullptr;
    nvrtcResult (*nvrtcGetPTXSize)(nvrtcProgram prog, std::size_t* size) = nullptr;
    nvrtcResult (*nvrtcGetPTX)(nvrtcProgram prog, char* ptx) = nullptr;
    nvrtcResult (*nvrtcGetProgramLogSize)(nvrtcProgram prog, std::size_t* size) = nullptr;
    nvrtcResult (*nvrtcGetProgramLog)(nvrtcProgram prog, char* log) = nullptr;
    nvrtcResult (*nvrtcDestroyProgram)(nvrtcProgram* prog) = nullptr;
    const char* (*nvrtcGetErrorString)(nvrtcResult result) = nullptr;
};

// The driver library, loaded on the first call (thread-safe, once per process). Throws TrajError
// (Unsupported) "cuda driver error: ..." when no candidate loads or an entry point is missing; the
// failure is remembered and reported again on later calls.
const DriverApi& driver();
// NVRTC, likewise; failures read "cuda compile error: ...".
const NvrtcApi& nvrtc();

// The file names tried for the driver, in order (base names "cuda", then "nvcuda").
std::vector<std::string> driver_candidates();
// The file names and paths tried for NVRTC, in order: the loader's own search for the usual
// names, then every libnvrtc.so* in the lib directories of CUDA_PATH, CUDA_HOME and
// /usr/local/cuda (newest version first).
std::vector<std::string> nvrtc_candidates();

// The driver's text for a result code: "<symbolic name>: <description>", with fallbacks when the
// driver cannot name the code.
std::string driver_error_text(CUresult code);
// Throws TrajError (Unsupported) "cuda driver error: <text> (<call>)" unless code is CUDA_SUCCESS.
void check_driver(CUresult code, const char* call);

// Compiles `source` with NVRTC and no options into PTX text. Throws TrajError (Unsupported)
// "cuda compile error: ..." naming the failing step and the compiler's result code, and for a failed
// compilation the (empty) option list and the full compiler log.
std::string compile_to_ptx(std::string_view source);

}  // namespace quor_gpu::detail
