#pragma once
// The open CUDA device: GpuContext, the device buffers and records that live on it, and the
// structural reductions that run on it. The driver and NVRTC are loaded at run time on the first
// opening of the process, never at import or link time; every failure is a TrajError value
// (Unsupported for the driver and the compiler, Mismatch for argument checks).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_gpu/kernels.hpp"

namespace quor_gpu {

namespace detail {
struct Stream;

// An owned device allocation on one context's stream, freed there when it goes. A zero-byte
// allocation holds no device memory (address 0).
class DeviceAlloc {
public:
    DeviceAlloc() = default;
    DeviceAlloc(std::shared_ptr<const Stream> stream, std::uint64_t address, std::size_t bytes) noexcept
        : stream_(std::move(stream)), address_(address), bytes_(bytes) {}
    DeviceAlloc(DeviceAlloc&& other) noexcept;
    DeviceAlloc& operator=(DeviceAlloc&& other) noexcept;
    DeviceAlloc(const DeviceAlloc&) = delete;
    DeviceAlloc& operator=(const DeviceAlloc&) = delete;
    ~DeviceAlloc() { release(); }

    std::uint64_t address() const noexcept { return address_; }
    std::size_t bytes() const noexcept { return bytes_; }
    const std::shared_ptr<const Stream>& stream() const noexcept { return stream_; }

private:
    void release() noexcept;

    std::shared_ptr<const Stream> stream_;
    std::uint64_t address_ = 0;
    std::size_t bytes_ = 0;
};
}  // namespace detail

// A typed, owned buffer of `size()` elements on the device. Move-only.
template <class T>
class DeviceBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    DeviceBuffer() = default;
    DeviceBuffer(detail::DeviceAlloc alloc, std::size_t n) noexcept : alloc_(std::move(alloc)), n_(n) {}

    // The device address a kernel receives (0 for an empty buffer).
    std::uint64_t address() const noexcept { return alloc_.address(); }
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    const detail::DeviceAlloc& alloc() const noexcept { return alloc_; }

private:
    detail::DeviceAlloc alloc_;
    std::size_t n_ = 0;
};

// ---- Device records ------------------------------------------------------------------------------

struct GpuBufferF32 {
    DeviceBuffer<float> buffer;
};

struct GpuCoords {
    DeviceBuffer<Float4> buffer;
};

// Reference positions, one per selected atom in selection order (kernels read them by selection
// position, not by atom index).
struct GpuReference {
    DeviceBuffer<Float4> coords;
    std::size_t n_atoms = 0;
};

struct GpuSelection {
    DeviceBuffer<std::uint32_t> indices;
    DeviceBuffer<float> weights;  // one per index, 1.0 when none were given
    std::size_t n_sel = 0;
};

// Atom groups as compressed rows: group g holds indices[offsets[g] .. offsets[g + 1]).
struct GpuGroups {
    DeviceBuffer<std::uint32_t> offsets;
    DeviceBuffer<std::uint32_t> indices;
    std::size_t n_groups = 0;
    std::uint32_t max_len = 0;  // the largest group, as the caller gave it
};

struct GpuPolymer {
    DeviceBuffer<std::uint32_t> chain_offsets;
    DeviceBuffer<std::uint32_t> chain_indices;
    std::size_t n_chains = 0;
    std::optional<DeviceBuffer<std::uint32_t>> bonds;  // atom pairs a, b, a, b, ...
    std::size_t n_bonds = 0;
    std::optional<DeviceBuffer<std::uint32_t>> angles;  // atom triples
    std::size_t n_angles = 0;
};

struct GpuPairs {
    DeviceBuffer<std::uint32_t> pairs;
    std::size_t n_pairs = 0;
};

struct GpuAnchors {
    DeviceBuffer<std::uint32_t> anchors;
    std::size_t n_anchors = 0;
};

// Superposition sums per frame: cov holds n_frames row-major 3x3 matrices sum x_i y_j of the
// centred frame (x) and centred reference (y); sum_x2 and sum_y2 their squared norms.
struct RmsdCovariance {
    std::vector<std::array<float, 9>> cov;
    std::vector<float> sum_x2;
    std::vector<float> sum_y2;
};

// Copies chunk coordinate rows (x, y, z, fourth value) into Float4 records, one per row.
std::vector<Float4> convert_coords(std::span<const quor_core::Row4> rows);

// ---- Argument checks of the uploads (no device involved) -----------------------------------------
// Each throws TrajError (Mismatch) with the message of the failing rule.
void check_group_layout(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> indices);
void check_polymer_layout(std::span<const std::uint32_t> chain_offsets, std::span<const std::uint32_t> chain_indices,
                          std::optional<std::span<const std::uint32_t>> bonds,
                          std::optional<std::span<const std::uint32_t>> angles);
void check_pair_list(std::span<const std::uint32_t> pairs);
void check_anchor_list(std::span<const std::uint32_t> anchors);
void check_selection_weights(std::size_t n_indices, std::optional<std::span<const float>> weights);

// ---- Kernel arguments ------------------------------------------------------------------------------
namespace detail {
template <class T>
struct is_device_buffer : std::false_type {};
template <class T>
struct is_device_buffer<DeviceBuffer<T>> : std::true_type {};

// What a launch passes for one argument: device buffers as their address, records by value. Kernel
// parameters are 32-bit int / unsigned / float, Float4 or pointers; 64-bit counts are refused so
// that a size_t never lands in an int parameter.
template <class A>
auto kernel_arg(const A& a) {
    using T = std::remove_cvref_t<A>;
    if constexpr (is_device_buffer<T>::value) {
        return a.address();
    } else {
        static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned> || std::is_same_v<T, float> ||
                          std::is_same_v<T, Float4> || std::is_same_v<T, std::uint64_t>,
                      "kernel arguments are int, unsigned, float, Float4, device addresses or buffers");
        return a;
    }
}
}  // namespace detail

struct GpuContextInner;

// The open device: one shared, reference-counted handle to its context, stream, module and
// kernel table. Copies share the state; the last copy releases it. Usable from any thread.
class GpuContext {
public:
    // Opens device `ordinal`: driver, primary context, NVRTC compilation of the whole kernel source,
    // module load and lookup of every kernel of the table. Throws TrajError (Unsupported):
    // "cuda driver error: ...", "cuda compile error: ..." or "cuda kernel load '<name>' failed: ...".
    static GpuContext open(unsigned ordinal);

    const Kernels& kernels() const noexcept;
    // Whether device allocations use the stream-ordered pool (cuMemAllocAsync).
    bool uses_memory_pools() const noexcept;

    // ---- Buffers (all on the context's stream) ----
    // A new buffer of n elements, contents undefined.
    template <class T>
    DeviceBuffer<T> alloc(std::size_t n) const {
        return DeviceBuffer<T>(alloc_bytes(checked_bytes(n, sizeof(T))), n);
    }
    // A new buffer of n zero bytes elements.
    template <class T>
    DeviceBuffer<T> alloc_zeroed(std::size_t n) const {
        DeviceBuffer<T> buf = alloc<T>(n);
        memset_bytes(buf.alloc(), 0);
        return buf;
    }
    // A new buffer of n 32-bit elements, each set to `value` (e.g. +inf before a minimum).
    template <class T>
    DeviceBuffer<T> alloc_filled(std::size_t n, T value) const {
        static_assert(sizeof(T) == 4);
        DeviceBuffer<T> buf = alloc<T>(n);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        memset_words(buf.alloc(), bits);
        return buf;
    }
    template <class T>
    DeviceBuffer<T> upload(std::span<const T> host) const {
        DeviceBuffer<T> buf = alloc<T>(host.size());
        copy_to_device(buf.alloc(), host.data(), host.size_bytes());
        return buf;
    }
    // Copies the first n elements back and waits for them. Throws Mismatch when n > size().
    template <class T>
    std::vector<T> download(const DeviceBuffer<T>& buf, std::size_t n) const {
        std::vector<T> host(n);
        copy_to_host(host.data(), buf.alloc(), n, buf.size(), sizeof(T));
        return host;
    }

    GpuBufferF32 upload_f32(std::span<const float> host) const;
    DeviceBuffer<std::uint32_t> upload_u32(std::span<const std::uint32_t> host) const;
    GpuCoords upload_coords(std::span<const Float4> host) const;
    std::vector<std::uint32_t> download_u32(const DeviceBuffer<std::uint32_t>& buf, std::size_t n) const;
    GpuReference reference(std::span<const Float4> host) const;
    GpuSelection selection(std::span<const std::uint32_t> indices,
                           std::optional<std::span<const float>> weights = std::nullopt) const;
    GpuGroups groups(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> indices,
                     std::uint32_t max_len) const;
    GpuPairs pairs(std::span<const std::uint32_t> pairs) const;
    GpuAnchors anchors(std::span<const std::uint32_t> anchors) const;
    GpuPolymer polymer_data(std::span<const std::uint32_t> chain_offsets, std::span<const std::uint32_t> chain_indices,
                            std::optional<std::span<const std::uint32_t>> bonds = std::nullopt,
                            std::optional<std::span<const std::uint32_t>> angles = std::nullopt) const;

    // ---- Launch ----
    // Queues `kernel` on the stream with the given shape; arguments as detail::kernel_arg takes them.
    template <class... Args>
    void launch(const KernelHandle& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, const Args&... args) const {
        auto values = std::make_tuple(detail::kernel_arg(args)...);
        std::apply(
            [&](auto&... v) {
                void* params[] = {static_cast<void*>(&v)..., nullptr};
                launch_raw(kernel, grid, block, shared_bytes, params);
            },
            values);
    }
    // Waits until all queued work of the stream has finished.
    void synchronize() const;

    // ---- Structural reductions ----
    // coords: n_frames * n_atoms Float4 records, frame-major. The reference holds one record per
    // selected atom.
    RmsdCovariance rmsd_covariance(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                   const GpuSelection& selection, const GpuReference& reference) const;
    std::vector<float> rmsd_raw(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                const GpuSelection& selection, const GpuReference& reference) const;
    std::vector<float> rg(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                          const GpuSelection& selection, bool mass_weighted) const;
    std::vector<float> rg_f32x4(std::span<const quor_core::Row4> coords, std::size_t n_atoms, std::size_t n_frames,
                                const GpuSelection& selection, bool mass_weighted) const;
    // Distances of the selected atoms from `point`, minimum image per axis with one box per frame
    // (edge <= 0: no wrapping): n_frames * n_sel values, frame-major.
    std::vector<float> distance_to_point(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                         const GpuSelection& selection, std::array<float, 3> point,
                                         std::span<const Float4> boxes) const;

private:
    explicit GpuContext(std::shared_ptr<const GpuContextInner> inner) : inner_(std::move(inner)) {}

    static std::size_t checked_bytes(std::size_t n, std::size_t element);
    detail::DeviceAlloc alloc_bytes(std::size_t bytes) const;
    void memset_bytes(const detail::DeviceAlloc& alloc, unsigned char value) const;
    void memset_words(const detail::DeviceAlloc& alloc, std::uint32_t value) const;
    void copy_to_device(const detail::DeviceAlloc& dst, const void* src, std::size_t bytes) const;
    void copy_to_host(void* dst, const detail::DeviceAlloc& src, std::size_t n, std::size_t size,
                      std::size_t element) const;
    void launch_raw(const KernelHandle& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params) const;

    std::shared_ptr<const GpuContextInner> inner_;
};

}  // namespace quor_gpu
