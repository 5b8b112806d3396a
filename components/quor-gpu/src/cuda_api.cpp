/*
 * Finds the CUDA driver and NVRTC at run time, fills a table of function pointers for each, and
 * uses them to check driver calls and compile kernel source to PTX. A loader walks a candidate
 * list, opens the first library that loads and binds its symbols; the outcome, good or bad, is
 * kept in a function-local static. driver() and nvrtc() hand out that table or throw the stored
 * error. Error texts are built from the library's own descriptions, with fallbacks that still work
 * when the driver did not load.
 */
#include "cuda_api.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "quor_core/error.hpp"

namespace quor_gpu::detail {

namespace {

using quor_core::TrajError;

// Both kinds of failure are thrown as the same Unsupported error, so the prefix is what tells a
// driver problem from a compile problem.
constexpr std::string_view kDriverPrefix = "cuda driver error: ";
constexpr std::string_view kCompilePrefix = "cuda compile error: ";

// A library that was loaded, or the text of why none could be.
template <class Api>
struct Loaded {
    // Holds a value only when every entry point was bound; otherwise it stays empty and `error`
    // says why.
    std::optional<Api> api;
    std::string error;
};

// A missing symbol is added to `missing` rather than ending the load, so one message can list them
// all, such as "cuMemAllocAsync, cuMemFreeAsync". The slot is left untouched in that case.
template <class Fn>
bool bind(void* handle, const char* symbol, Fn& slot, std::string& missing) {
    void* p = dlsym(handle, symbol);
    if (p == nullptr) {
        if (!missing.empty()) {
            missing += ", ";
        }
        missing += symbol;
        return false;
    }
    slot = reinterpret_cast<Fn>(p);
    return true;
}

// Opens the first candidate that loads; returns its handle and name, or the loader's messages.
std::pair<void*, std::string> open_first(const std::vector<std::string>& candidates, std::string& errors) {
    for (const auto& name : candidates) {
        // RTLD_NOW resolves the library's undefined symbols at once, so a broken library fails
        // here and the next candidate gets its turn, instead of failing at a later call.
        // RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded afterwards.
        if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return {handle, name};
        }
        // dlerror() also clears the message it returns, so it is read once per failed attempt.
        if (const char* err = dlerror()) {
            if (!errors.empty()) {
                errors += "; ";
            }
            errors += err;
        }
    }
    return {nullptr, {}};
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

// Failures are returned as text rather than thrown, which lets the caller store them and report
// the same one again.
Loaded<DriverApi> load_driver() {
    Loaded<DriverApi> result;
    const auto candidates = driver_candidates();
    std::string errors;
    auto [handle, name] = open_first(candidates, errors);
    if (handle == nullptr) {
        result.error = "CUDA driver library not found (tried " + join(candidates) + ")";
        return result;
    }
    // The table is filled locally and moved into the result only when complete, so callers need
    // not test single pointers for null.
    DriverApi api;
    api.library = name;
    std::string missing;
    bind(handle, "cuInit", api.cuInit, missing);
    bind(handle, "cuDeviceGet", api.cuDeviceGet, missing);
    bind(handle, "cuDeviceGetAttribute", api.cuDeviceGetAttribute, missing);
    bind(handle, "cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain, missing);
    bind(handle, "cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease, missing);
    bind(handle, "cuCtxGetCurrent", api.cuCtxGetCurrent, missing);
    bind(handle, "cuCtxSetCurrent", api.cuCtxSetCurrent, missing);
    bind(handle, "cuModuleLoadData", api.cuModuleLoadData, missing);
    bind(handle, "cuModuleUnload", api.cuModuleUnload, missing);
    bind(handle, "cuModuleGetFunction", api.cuModuleGetFunction, missing);
    bind(handle, "cuMemAlloc_v2", api.cuMemAlloc, missing);
    bind(handle, "cuMemFree_v2", api.cuMemFree, missing);
    bind(handle, "cuMemAllocAsync", api.cuMemAllocAsync, missing);
    bind(handle, "cuMemFreeAsync", api.cuMemFreeAsync, missing);
    bind(handle, "cuMemcpyHtoDAsync_v2", api.cuMemcpyHtoDAsync, missing);
    bind(handle, "cuMemcpyDtoHAsync_v2", api.cuMemcpyDtoHAsync, missing);
    bind(handle, "cuMemsetD8Async", api.cuMemsetD8Async, missing);
    bind(handle, "cuMemsetD32Async", api.cuMemsetD32Async, missing);
    bind(handle, "cuStreamSynchronize", api.cuStreamSynchronize, missing);
    bind(handle, "cuLaunchKernel", api.cuLaunchKernel, missing);
    bind(handle, "cuGetErrorName", api.cuGetErrorName, missing);
    bind(handle, "cuGetErrorString", api.cuGetErrorString, missing);
    if (!missing.empty()) {
        // The library stays loaded (never unloaded, like a working one): closing it could run
        // driver teardown code in a half-initialised state.
        result.error = "CUDA driver library " + name + " lacks " + missing;
        return result;
    }
    result.api = std::move(api);
    return result;
}

Loaded<NvrtcApi> load_nvrtc() {
    Loaded<NvrtcApi> result;
    const auto candidates = nvrtc_candidates();
    std::string errors;
    auto [handle, name] = open_first(candidates, errors);
    if (handle == nullptr) {
        result.error = "NVRTC library not found (tried " + join(candidates) + ")";
        return result;
    }
    NvrtcApi api;
    api.library = name;
    std::string missing;
    bind(handle, "nvrtcCreateProgram", api.nvrtcCreateProgram, missing);
    bind(handle, "nvrtcCompileProgram", api.nvrtcCompileProgram, missing);
    bind(handle, "nvrtcGetPTXSize", api.nvrtcGetPTXSize, missing);
    bind(handle, "nvrtcGetPTX", api.nvrtcGetPTX, missing);
    bind(handle, "nvrtcGetProgramLogSize", api.nvrtcGetProgramLogSize, missing);
    bind(handle, "nvrtcGetProgramLog", api.nvrtcGetProgramLog, missing);
    bind(handle, "nvrtcDestroyProgram", api.nvrtcDestroyProgram, missing);
    bind(handle, "nvrtcGetErrorString", api.nvrtcGetErrorString, missing);
    if (!missing.empty()) {
        result.error = "NVRTC library " + name + " lacks " + missing;
        return result;
    }
    result.api = std::move(api);
    return result;
}

// The static is initialised once, even with several threads calling at the same time. A failed
// load is stored as well, so a library installed later is not picked up until the process
// restarts.
const Loaded<DriverApi>& loaded_driver() {
    static const Loaded<DriverApi> loaded = load_driver();
    return loaded;
}

const Loaded<NvrtcApi>& loaded_nvrtc() {
    static const Loaded<NvrtcApi> loaded = load_nvrtc();
    return loaded;
}

// Names of the result codes the runtime is likely to meet, for drivers that cannot name a code
// themselves (the toolkit's link stub answers every query with CUDA_ERROR_STUB_LIBRARY).
const char* fallback_error_name(CUresult code) {
    switch (code) {
        case 0: return "CUDA_SUCCESS";
        case 1: return "CUDA_ERROR_INVALID_VALUE";
        case 2: return "CUDA_ERROR_OUT_OF_MEMORY";
        case 3: return "CUDA_ERROR_NOT_INITIALIZED";
        case 4: return "CUDA_ERROR_DEINITIALIZED";
        case 34: return "CUDA_ERROR_STUB_LIBRARY";
        case 35: return "CUDA_ERROR_INSUFFICIENT_DRIVER";
        case 46: return "CUDA_ERROR_DEVICE_UNAVAILABLE";
        case 100: return "CUDA_ERROR_NO_DEVICE";
        case 101: return "CUDA_ERROR_INVALID_DEVICE";
        case 200: return "CUDA_ERROR_INVALID_IMAGE";
        case 201: return "CUDA_ERROR_INVALID_CONTEXT";
        case 209: return "CUDA_ERROR_NO_BINARY_FOR_GPU";
        case 218: return "CUDA_ERROR_INVALID_PTX";
        case 222: return "CUDA_ERROR_UNSUPPORTED_PTX_VERSION";
        case 400: return "CUDA_ERROR_INVALID_HANDLE";
        case 500: return "CUDA_ERROR_NOT_FOUND";
        case 700: return "CUDA_ERROR_ILLEGAL_ADDRESS";
        case 701: return "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES";
        case 719: return "CUDA_ERROR_LAUNCH_FAILED";
        case 801: return "CUDA_ERROR_NOT_SUPPORTED";
        case 999: return "CUDA_ERROR_UNKNOWN";
        default: return nullptr;
    }
}

// The numeric code is kept beside the name, so the text stays useful even when NVRTC returns no
// name: code 6 would then read "NVRTC_ERROR (6)".
std::string nvrtc_result_text(const NvrtcApi& api, nvrtcResult code) {
    const char* name = api.nvrtcGetErrorString(code);
    return std::string(name != nullptr ? name : "NVRTC_ERROR") + " (" + std::to_string(code) + ")";
}

[[noreturn]] void throw_compile(std::string message) {
    throw TrajError::unsupported(std::string(kCompilePrefix) + message);
}

// Parses the version suffix of "libnvrtc.so.13.0.88" into (13, 0, 88); empty for "libnvrtc.so".
std::vector<long> version_of(std::string_view file_name, std::string_view stem) {
    std::vector<long> parts;
    // The caller must have checked that the name starts with `stem`; substr would throw on a
    // shorter one.
    std::string_view rest = file_name.substr(stem.size());
    while (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        long value = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            value = value * 10 + (rest[digits] - '0');
            ++digits;
        }
        // A part that does not start with a digit ends the parse and keeps what was read:
        // "libnvrtc.so.12.bak" gives (12).
        if (digits == 0) {
            break;
        }
        parts.push_back(value);
        rest.remove_prefix(digits);
    }
    return parts;
}

// Every libnvrtc.so* file of `dir`, newest version first, the unversioned name last.
void add_nvrtc_files(const std::filesystem::path& dir, std::vector<std::string>& out) {
    constexpr std::string_view stem = "libnvrtc.so";
    std::error_code ec;
    std::vector<std::pair<std::vector<long>, std::string>> found;
    // Errors go to `ec` instead of being thrown, so a directory that is absent or unreadable adds
    // nothing, and one that fails midway keeps the files found so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // After the stem the name must end or go on with a dot, so "libnvrtc.so.12" passes and
        // "libnvrtc.sox" does not.
        if (name.rfind(stem, 0) != 0 || (name.size() > stem.size() && name[stem.size()] != '.')) {
            continue;
        }
        found.emplace_back(version_of(name, stem), it->path().string());
    }
    // Versions compare number by number and not as text, so (12, 10) comes before (12, 9). When
    // one is a prefix of the other, the longer comes first: (12, 4) before (12).
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.empty() != b.first.empty()) {
            return !a.first.empty();
        }
        return a.first > b.first;
    });
    for (auto& entry : found) {
        // Two roots can name the same directory, for example when both environment variables are
        // equal; a path already listed keeps its earlier place.
        if (std::find(out.begin(), out.end(), entry.second) == out.end()) {
            out.push_back(std::move(entry.second));
        }
    }
}

}  // namespace

// These are bare names, so dlopen looks for them along the system's library search path. The order
// matters, as the first that loads is used.
std::vector<std::string> driver_candidates() {
    return {"libcuda.so.1", "libcuda.so", "libnvcuda.so.1", "libnvcuda.so"};
}

std::vector<std::string> nvrtc_candidates() {
    std::vector<std::string> out;
    // An empty variable is treated like an unset one; otherwise the paths would become "lib64" and
    // "lib" relative to the working directory.
    auto add_root = [&out](const char* root) {
        if (root == nullptr || *root == '\0') {
            return;
        }
        const std::filesystem::path base(root);
        add_nvrtc_files(base / "lib64", out);
        add_nvrtc_files(base / "lib", out);
    };
    // Files under the two environment roots come first, so a toolkit the user points at wins over
    // the bare names that the loader searches for, and the fixed directory comes last.
    add_root(std::getenv("CUDA_PATH"));
    add_root(std::getenv("CUDA_HOME"));
    for (const char* name : {"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2"}) {
        out.emplace_back(name);
    }
    add_root("/usr/local/cuda");
    return out;
}

// The reference points into the process-wide static, so callers can hold it across calls.
const DriverApi& driver() {
    const auto& loaded = loaded_driver();
    if (!loaded.api) {
        throw TrajError::unsupported(std::string(kDriverPrefix) + loaded.error);
    }
    return *loaded.api;
}

const NvrtcApi& nvrtc() {
    const auto& loaded = loaded_nvrtc();
    if (!loaded.api) {
        throw_compile(loaded.error);
    }
    return *loaded.api;
}

std::string driver_error_text(CUresult code) {
    const char* name = nullptr;
    const char* description = nullptr;
    // Uses the stored result directly instead of driver(), which would throw and hide the code
    // being described if the library had not loaded.
    const auto& loaded = loaded_driver();
    if (loaded.api) {
        // A failed query resets the pointer, so whatever the driver may have written there is not
        // used as text.
        if (loaded.api->cuGetErrorName(code, &name) != CUDA_SUCCESS) {
            name = nullptr;
        }
        if (loaded.api->cuGetErrorString(code, &description) != CUDA_SUCCESS) {
            description = nullptr;
        }
    }
    std::string text;
    if (name == nullptr) {
        name = fallback_error_name(code);
    }
    // With no answer from the driver, code 100 reads "CUDA_ERROR_NO_DEVICE: no description from
    // the driver", and a code outside the fallback list, say 12345, starts with "CUresult 12345".
    text = name != nullptr ? std::string(name) : "CUresult " + std::to_string(code);
    text += ": ";
    text += description != nullptr ? description : "no description from the driver";
    return text;
}

void check_driver(CUresult code, const char* call) {
    if (code != CUDA_SUCCESS) {
        throw TrajError::unsupported(std::string(kDriverPrefix) + driver_error_text(code) + " (" + call + ")");
    }
}

std::string compile_to_ptx(std::string_view source) {
    const NvrtcApi& api = nvrtc();
    const std::string text(source);  // NVRTC wants a terminated string

    nvrtcProgram program = nullptr;
    nvrtcResult rc = api.nvrtcCreateProgram(&program, text.c_str(), nullptr, 0, nullptr, nullptr);
    if (rc != NVRTC_SUCCESS) {
        // No program exists yet, so throwing before the guard is set up leaves nothing to destroy.
        throw_compile("nvrtcCreateProgram failed: " + nvrtc_result_text(api, rc));
    }
    // Destroys the program on every path; a failed destruction is reported only when nothing else
    // failed before it.
    struct ProgramGuard {
        const NvrtcApi& api;
        nvrtcProgram program;
        // Runs while an earlier error may be on its way out, so the result is ignored: throwing
        // here would end the process.
        ~ProgramGuard() {
            if (program != nullptr) {
                api.nvrtcDestroyProgram(&program);
            }
        }
        void destroy() {
            nvrtcResult r = api.nvrtcDestroyProgram(&program);
            // Cleared before the possible throw, so the destructor does not destroy the program a
            // second time.
            program = nullptr;
            if (r != NVRTC_SUCCESS) {
                throw_compile("nvrtcDestroyProgram failed: " + nvrtc_result_text(api, r));
            }
        }
    } guard{api, program};

    rc = api.nvrtcCompileProgram(program, 0, nullptr);
    if (rc != NVRTC_SUCCESS) {
        // The log belongs to the program, so it must be read before the throw below lets the guard
        // destroy it.
        std::size_t log_size = 0;
        nvrtcResult lrc = api.nvrtcGetProgramLogSize(program, &log_size);
        std::string log(log_size, '\0');
        if (lrc == NVRTC_SUCCESS && log_size > 0) {
            lrc = api.nvrtcGetProgramLog(program, log.data());
        }
        // When the log cannot be read, both codes are reported, so the compile failure is not
        // masked by the second one.
        if (lrc != NVRTC_SUCCESS) {
            throw_compile("nvrtcCompileProgram failed: " + nvrtc_result_text(api, rc) +
                          "; reading the compiler log failed: " + nvrtc_result_text(api, lrc));
        }
        // The reported size counts the terminating null, which would otherwise end up inside the
        // message.
        while (!log.empty() && log.back() == '\0') {
            log.pop_back();
        }
        throw_compile("nvrtcCompileProgram failed: " + nvrtc_result_text(api, rc) + "; options: []; log:\n" + log);
    }

    std::size_t ptx_size = 0;
    rc = api.nvrtcGetPTXSize(program, &ptx_size);
    if (rc != NVRTC_SUCCESS) {
        throw_compile("nvrtcGetPTXSize failed: " + nvrtc_result_text(api, rc));
    }
    // The size includes the terminator here too; the loop below strips it, so the returned string
    // holds just the PTX text.
    std::string ptx(ptx_size, '\0');
    rc = api.nvrtcGetPTX(program, ptx.data());
    if (rc != NVRTC_SUCCESS) {
        throw_compile("nvrtcGetPTX failed: " + nvrtc_result_text(api, rc));
    }
    while (!ptx.empty() && ptx.back() == '\0') {
        ptx.pop_back();
    }
    // Destroying explicitly on the success path lets a failure be thrown, which the guard's
    // destructor cannot do.
    guard.destroy();
    return ptx;
}

}  // namespace quor_gpu::detail
