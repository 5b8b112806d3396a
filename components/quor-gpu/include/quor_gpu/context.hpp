#pragma once
// The open CUDA device: GpuContext, the device buffers and records that live on it, the structural
// reductions and the analysis launchers (one device operation per kernel family) that run on it.
// The driver and NVRTC are loaded at run time on the first opening of the process, never at import
// or link time; every failure is a TrajError value (Unsupported for the driver and the compiler,
// Mismatch for argument checks). GpuContext reaches the device through one internal backend seam,
// so the same launchers also run on the tests' host backend.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_gpu/kernels.hpp"
#include "quor_gpu/launch_records.hpp"

namespace quor_gpu {

namespace detail {
class Backend;
struct Module;

// An owned device allocation on one context's stream, freed there when it goes. A zero-byte
// allocation holds no device memory (address 0).
class DeviceAlloc {
public:
    DeviceAlloc() = default;
    DeviceAlloc(std::shared_ptr<const Backend> backend, std::uint64_t address, std::size_t bytes) noexcept
        : backend_(std::move(backend)), address_(address), bytes_(bytes) {}
    DeviceAlloc(DeviceAlloc&& other) noexcept;
    DeviceAlloc& operator=(DeviceAlloc&& other) noexcept;
    DeviceAlloc(const DeviceAlloc&) = delete;
    DeviceAlloc& operator=(const DeviceAlloc&) = delete;
    ~DeviceAlloc() { release(); }

    std::uint64_t address() const noexcept { return address_; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    void release() noexcept;

    std::shared_ptr<const Backend> backend_;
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

// A plan-owned histogram of 64-bit device counters; its length is fixed when it is made.
struct GpuCounts {
    DeviceBuffer<std::uint64_t> counts;
    std::size_t size() const noexcept { return counts.size(); }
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
class GpuContext;

namespace detail {
GpuContext make_context(std::shared_ptr<const Backend> backend, std::shared_ptr<Module> module, Kernels kernels);
}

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
                const std::size_t sizes[] = {sizeof(v)..., 0};
                launch_raw(kernel, grid, block, shared_bytes, params, sizes, sizeof...(Args));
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

    // ==== Analysis launchers ============================================================================
    // Common contract: coords are n_frames * n_atoms Float4 rows, frame-major (convert_coords), of
    // which x, y, z are read; boxes are one Float4 per frame with the orthorhombic edges in x, y, z
    // (an edge <= 0 turns wrapping off on that axis); cell / inv rows are three Float4 per frame (cell
    // vectors, rows of the inverse cell). Per-frame results are frame-major. A frame count of 0
    // returns the empty result before any check and without device work; then per-frame host inputs
    // are checked (TrajError Mismatch), then empty selections are answered on the host; only then is
    // anything uploaded. Counts above the kernels' 32-bit index range fail with Mismatch. Driver
    // failures throw Unsupported "cuda driver error: ..." and release every buffer the call made.
    // Selections, groups, references and weights are the caller's device copies, only read.

    // ---- Count buffers: counters that live across calls, zeroed on creation and by a reset ----
    GpuCounts alloc_counts(std::size_t n) const;
    void reset_counts(const GpuCounts& counts) const;
    std::vector<std::uint64_t> read_counts(const GpuCounts& counts) const;
    DeviceBuffer<std::uint32_t> alloc_counts_u32(std::size_t n) const;
    void reset_counts_u32(const DeviceBuffer<std::uint32_t>& counts) const;
    std::vector<std::uint32_t> read_counts_u32(const DeviceBuffer<std::uint32_t>& counts) const;

    // ---- Group reductions: n_frames * n_groups entries; weights are indexed by atom ----
    // (sum m p / sum m * scale, w = 1); (0, 0, 0, 1) for a group whose weights sum to 0.
    std::vector<Float4> group_com(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                  float scale, const GpuGroups& groups, const GpuBufferF32& masses) const;
    // (sum q p * scale, w = 0), about the origin.
    std::vector<Float4> group_dipole(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                     float scale, const GpuGroups& groups, const GpuBufferF32& charges) const;
    // sum 1/2 m |vel_scale v|^2.
    std::vector<float> group_ke(std::span<const Float4> velocities, std::size_t n_atoms, std::size_t n_frames,
                                float vel_scale, const GpuGroups& groups, const GpuBufferF32& masses) const;

    // ---- Geometry from centres: k centres per frame (k = 2, 3, 4), one box per frame ----
    // "box length buffer mismatch" when boxes.size() != n_frames.
    std::vector<float> distance_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                          std::span<const Float4> boxes) const;
    // The smallest distance over the frames; +inf for no frames.
    float distance_from_coms_min(std::span<const Float4> coms, std::size_t n_frames,
                                 std::span<const Float4> boxes) const;
    std::vector<float> angle_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                       std::span<const Float4> boxes, bool degrees) const;
    std::vector<float> dihedral_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                          std::span<const Float4> boxes, bool degrees, bool range360) const;

    // ---- Orientation per anchor group (a, b, c): n_frames * n_groups unit vectors, w = 0 ----
    // (b - a) * scale, normalised; (0, 0, 0, 0) when degenerate.
    std::vector<Float4> orientation_vector(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           float scale, const GpuAnchors& anchors) const;
    // As orientation_vector, each component wrapped after scaling ("box length buffer mismatch").
    std::vector<Float4> orientation_vector_pbc(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, float scale, const GpuAnchors& anchors,
                                               std::span<const Float4> boxes) const;
    // Unit normal (a - b) x (a - c), unwrapped.
    std::vector<Float4> orientation_plane(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          float scale, const GpuAnchors& anchors) const;

    // ---- Coordinate rewriting: three floats per output atom, frame-major ----
    std::vector<float> scale_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                    float scale) const;
    std::vector<float> translate_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                        std::array<float, 3> delta) const;
    // One shift per frame ("shift buffer length mismatch").
    std::vector<float> shift_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                    std::span<const Float4> shifts) const;
    // rot (row-major) times the position, plus trans.
    std::vector<float> transform_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                        std::span<const float, 9> rot, std::span<const float, 3> trans) const;
    // The selected atoms, in selection order.
    std::vector<float> gather_selection(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                        const GpuSelection& selection) const;
    // rx * ry * rz positive images of the selection per frame (ix slowest, then iy, iz, selection
    // order); cell holds three cell vectors per frame ("cell vector buffer mismatch").
    std::vector<float> replicate_cell(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                      const GpuSelection& selection, std::span<const Float4> cell, std::size_t rx,
                                      std::size_t ry, std::size_t rz) const;

    // ---- Per-atom coordinate sums over the frames of one call (all empty for no frames or atoms) ----
    RmsfAccum rmsf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                         const GpuSelection& selection) const;
    MeanStructureAccum mean_structure_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                            const GpuSelection& selection) const;

    // ---- Distances ----
    // n_frames * n_a * n_b, a-major per frame; empty when either selection is empty.
    std::vector<float> pairwise_distance(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                         const GpuSelection& sel_a, const GpuSelection& sel_b,
                                         std::span<const Float4> boxes) const;
    // |atom sel[k] - reference row k|, n_frames * n_sel.
    std::vector<float> distance_to_reference(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, const GpuSelection& selection,
                                             const GpuReference& reference, std::span<const Float4> boxes) const;
    // Per frame and point (points.size() / n_frames per frame): the nearest selected atom's distance,
    // under the triclinic image when `image` ("points length buffer mismatch", "cell matrix buffer
    // mismatch"); zeros for an empty selection.
    std::vector<float> min_distance_points(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           const GpuSelection& selection, std::span<const Float4> points,
                                           std::span<const Float4> cell, std::span<const Float4> inv,
                                           bool image) const;
    // Smallest A-B distance per frame (0 for empty selections or when none is below 1e29).
    std::vector<float> mindist_pairs(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                     const GpuSelection& sel_a, const GpuSelection& sel_b,
                                     std::span<const Float4> boxes) const;
    // System atom index of the selected atom nearest `point`, as f32; -1 when none.
    std::vector<float> closest_atom(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                    const GpuSelection& selection, std::array<float, 3> point,
                                    std::span<const Float4> boxes) const;
    // Probe atoms (sel_b) within `cutoff` of any target atom (sel_a), per frame.
    std::vector<std::uint32_t> search_neighbors(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, float cutoff, const GpuSelection& sel_a,
                                                const GpuSelection& sel_b, std::span<const Float4> boxes) const;
    // Symmetric Hausdorff distance per frame (zeros for an empty selection).
    std::vector<float> hausdorff_pairs(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                       const GpuSelection& sel_a, const GpuSelection& sel_b,
                                       std::span<const Float4> boxes) const;
    std::vector<float> hausdorff_pairs_triclinic(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuSelection& sel_a,
                                                 const GpuSelection& sel_b, std::span<const Float4> cell,
                                                 std::span<const Float4> inv) const;

    // ---- Superposition and inertia (weights from the selection) ----
    // Reference row k pairs with selection slot k.
    AlignCovariance align_covariance(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                     const GpuSelection& selection, const GpuReference& reference) const;
    // Ixx, Iyy, Izz, Ixy, Ixz, Iyz about centers[f] ("center buffer mismatch").
    std::vector<std::array<float, 6>> inertia_tensor(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, const GpuSelection& selection,
                                                     std::span<const Float4> centers) const;
    // Per frame and group: sum |R_f (p - cx_f) - (r - cy_f)|^2, reference indexed by atom; nine
    // rotation and three + three centroid floats per frame ("rotation/centroid buffer mismatch").
    std::vector<float> rmsd_per_res_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuGroups& groups, const GpuReference& reference,
                                          std::span<const float> rotations, std::span<const float> cx,
                                          std::span<const float> cy) const;

    // ---- Polymer metrics: n_frames * n_chains values; histograms add into `counts` and return once queued ----
    std::vector<float> polymer_chain_rg(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                        const GpuPolymer& polymer) const;
    std::vector<float> polymer_end_to_end(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuPolymer& polymer) const;
    std::vector<float> polymer_contour_length(std::span<const Float4> coords, std::size_t n_atoms,
                                              std::size_t n_frames, const GpuPolymer& polymer) const;
    // "missing bond pairs on GPU" when the polymer has bonds counted but no buffer.
    void polymer_bond_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float r_max,
                           const GpuPolymer& polymer, std::size_t bins, const GpuCounts& counts) const;
    // "missing angle triplets on GPU".
    void polymer_angle_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                            float max_angle, const GpuPolymer& polymer, std::size_t bins, bool degrees,
                            const GpuCounts& counts) const;

    // ---- RDF: every ordered (a, b) slot pair of distinct atoms with r < r_max adds one to its bin.
    // box_l holds Lx, Ly, Lz per frame when pbc ("missing box lengths"). Returns once queued.
    void rdf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float r_max,
                   const GpuSelection& sel_a, const GpuSelection& sel_b, std::size_t n_bins, bool pbc,
                   std::optional<std::span<const float>> box_l, bool same_sel, const GpuCounts& counts) const;

    // ---- Whole-trajectory lag sums (called once per run, from a plan's finalisation) ----
    // com: n_frames * n_groups * 3 floats with n_frames = times.size(); type_ids one type per group
    // (below n_types), type_counts the groups per type. Empty results for fewer than two times,
    // no groups or ndframe = 0. out holds (ndframe + 1) * C * (n_types + 1) sums, bin-major, with
    // C = 5 (x, y, z, axis projection, total) when an axis is given, else 4.
    LagSums msd_time_lag(std::span<const float> com, std::span<const float> times, float eps_num, float eps_add,
                         std::span<const std::uint32_t> type_ids, std::span<const std::uint32_t> type_counts,
                         std::size_t n_groups, std::size_t n_types, std::size_t ndframe,
                         std::optional<std::array<float, 3>> axis,
                         std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                         std::optional<std::array<std::uint32_t, 4>> dt_decimation) const;
    // out[l] = sum_i a(i + l) . b(i) over plain frame lags 1..ndframe ("xcorr input length mismatch").
    LagSums xcorr_time_lag(std::span<const float> vec_a, std::span<const float> vec_b, std::size_t n_frames,
                           std::size_t ndframe) const;
    // As xcorr_time_lag, summed over n_items vectors per frame ("timecorr input length mismatch").
    LagSums timecorr_series_lag(std::span<const float> vec_a, std::span<const float> vec_b, std::size_t n_frames,
                                std::size_t n_items, std::size_t ndframe) const;
    RotAcfSums rotacf_time_lag(std::span<const float> orient, std::span<const float> times, float eps_num,
                               float eps_add, std::span<const std::uint32_t> type_ids,
                               std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                               std::size_t n_types, std::size_t ndframe,
                               std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                               std::optional<std::array<std::uint32_t, 4>> dt_decimation) const;
    // |sum q_g (r_g(i) - r_g(j))|^2 per lag bin; with transference also per type pair.
    ConductivitySums conductivity_time_lag(std::span<const float> com, std::span<const float> times, float eps_num,
                                           float eps_add, std::span<const float> charges,
                                           std::span<const std::uint32_t> type_ids,
                                           std::span<const float> type_charge, std::size_t n_groups,
                                           std::size_t n_types, std::size_t ndframe, bool transference,
                                           std::optional<std::array<std::uint32_t, 2>> frame_decimation,
                                           std::optional<std::array<std::uint32_t, 4>> dt_decimation) const;
    // Nearest counter-ion and neighbour-list persistence; box_l holds Lx, Ly, Lz per frame (Lx <= 0:
    // no wrapping in that frame); indices name groups of com.
    IonPairCorrelations ion_pair_correlations(std::span<const float> com, std::span<const float> box_l,
                                              float rclust_cat, float rclust_ani,
                                              std::span<const std::uint32_t> cat_indices,
                                              std::span<const std::uint32_t> ani_indices, std::size_t n_groups,
                                              std::size_t n_frames, std::size_t max_cluster) const;

    // ---- Hydrogen bonds and voxel counts (plain Euclidean distances) ----
    // Donor-acceptor pairs of distinct atoms with r^2 <= dist2 and cos(D-H-A) >= cos_cutoff per
    // frame; hydrogens pairs entry d with donor d. Empty (not zeros) for an empty donor or acceptor list.
    std::vector<std::uint32_t> hbond_counts_angle(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, float dist2, float cos_cutoff,
                                                  const GpuSelection& donors, const GpuSelection& hydrogens,
                                                  const GpuSelection& acceptors) const;
    std::vector<std::uint32_t> hbond_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                            std::size_t n_frames, float dist2, const GpuSelection& donors,
                                            const GpuSelection& acceptors) const;
    // Adds one per selected atom of `frame` into its voxel (x fastest) of `counts`; queued only.
    void water_count_frame(const GpuCoords& coords, int n_atoms, int frame, const GpuSelection& selection,
                           float scale, std::array<float, 3> corner, std::array<float, 3> voxel,
                           std::array<float, 3> region, std::array<int, 3> dims,
                           const DeviceBuffer<std::uint32_t>& counts) const;

    // ---- GIST (one frame of device coordinates; index lists uploaded once by the plan) ----
    // Voxel and orientation bin per water (0xFFFFFFFF where none), left on the device; queued only.
    std::pair<DeviceBuffer<std::uint32_t>, DeviceBuffer<std::uint32_t>> gist_counts_orient_frame_device(
        const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceBuffer<std::uint32_t>& oxy_idx,
        const DeviceBuffer<std::uint32_t>& h1_idx, const DeviceBuffer<std::uint32_t>& h2_idx,
        const DeviceBuffer<std::uint32_t>& orient_valid, std::size_t n_waters, std::array<float, 3> center,
        std::array<float, 3> origin, float spacing, std::array<std::size_t, 3> dims, std::size_t orientation_bins,
        float length_scale) const;
    // Adds the binned waters into counts (per voxel) and orient_counts (voxel-major); queued only.
    void gist_accumulate_hist(const DeviceBuffer<std::uint32_t>& cell_idx, const DeviceBuffer<std::uint32_t>& bin_idx,
                              std::size_t n_waters, std::size_t orientation_bins,
                              const DeviceBuffer<std::uint32_t>& counts,
                              const DeviceBuffer<std::uint32_t>& orient_counts) const;
    // Lennard-Jones plus Coulomb energies per water in kJ/mol, with per-pair exceptions.
    GistEnergies gist_direct_energy_frame(
        const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceBuffer<std::uint32_t>& water_offsets,
        const DeviceBuffer<std::uint32_t>& water_atoms, std::size_t n_waters,
        const DeviceBuffer<std::uint32_t>& solute_atoms, std::size_t n_solute, const GpuBufferF32& charges,
        const GpuBufferF32& sigmas, const GpuBufferF32& epsilons, const DeviceBuffer<std::uint32_t>& ex_i,
        const DeviceBuffer<std::uint32_t>& ex_j, const GpuBufferF32& ex_qprod, const GpuBufferF32& ex_sigma,
        const GpuBufferF32& ex_epsilon, std::size_t n_ex, const GistPeriodic& periodic, float cutoff,
        float length_scale) const;

    // ---- Surface, bounding box and cell volume: one value per frame ----
    // Exposed sphere-point area of the selection (radii in selection order, <= 0 ignored;
    // "radii length buffer mismatch", "sphere_points must be non-empty").
    std::vector<float> sasa_approx(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                   const GpuSelection& selection, std::span<const float> radii,
                                   std::span<const Float4> sphere_points) const;
    // Surface of the selection's axis-aligned bounding box.
    std::vector<float> bbox_area(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                 const GpuSelection& selection) const;
    // x * y * z of each box (signed).
    std::vector<float> volume_orthorhombic(std::span<const Float4> boxes, std::size_t n_frames) const;
    // |det| of each frame's three cell rows ("cell matrix buffer mismatch").
    std::vector<float> volume_cell(std::span<const Float4> cell, std::size_t n_frames) const;

    // ---- Nearest-atom searches: system atom indices as f32, -1 for none ----
    // Per frame the k distinct candidate atoms nearest to any target atom, nearest first.
    std::vector<float> closest_topk(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                    const GpuSelection& target, const GpuSelection& candidates,
                                    std::span<const Float4> boxes, std::size_t k) const;
    // Per frame and atom of sel_a the nearest atom of sel_b (first of equals).
    std::vector<float> atom_map_pairs(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                      const GpuSelection& sel_a, const GpuSelection& sel_b,
                                      std::span<const Float4> boxes) const;

    // ---- Imaging and dihedral rotation: three floats per atom and frame; mask per atom (0: kept) ----
    // Masked atoms moved into the cell spanned by the box vectors from the origin.
    std::vector<float> image_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                    std::span<const Float4> cell, std::span<const Float4> inverse,
                                    const DeviceBuffer<std::uint32_t>& mask) const;
    // Masked atoms rotated right-handed by angles[f] (radians) about axes[f] through pivots[f]
    // ("rotate_dihedral input length mismatch").
    std::vector<float> rotate_dihedral(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                       const DeviceBuffer<std::uint32_t>& mask, std::span<const Float4> pivots,
                                       std::span<const Float4> axes, std::span<const float> angles) const;

    // ---- Distances to per-frame centres (plain Euclidean) ----
    std::vector<float> max_dist_points(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                       const GpuSelection& selection, std::span<const Float4> points) const;
    CentreDistances multipucker_distances(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuSelection& selection, std::span<const Float4> centers) const;
    // n_frames * bins; bin width range_max / bins, range_max itself in the last bin; rows sum to 1
    // when normalised (Parse "multipucker histogram range_max must be > 0").
    std::vector<float> multipucker_histogram(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, float range_max, const GpuSelection& selection,
                                             std::span<const Float4> centers, std::size_t bins,
                                             bool normalize) const;
    std::vector<float> multipucker_histogram_from_distances(std::span<const float> distances, std::size_t n_sel,
                                                            std::size_t n_frames, float range_max, std::size_t bins,
                                                            bool normalize) const;

    // ---- Torsion states, chirality and native contacts ----
    // Four counts per frame: |angle| > 150, |angle| < 30, other positive, the rest (degrees).
    std::vector<std::uint32_t> torsion_diffusion_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames,
                                                        const DeviceBuffer<std::uint32_t>& torsions,
                                                        std::size_t n_torsions) const;
    // ((b - a) x (c - a)) . (d - a) for four points per centre ("com buffer length mismatch").
    std::vector<float> chirality_volume(std::span<const Float4> coms, std::size_t n_frames,
                                        std::size_t n_centers) const;
    // Pairs within cutoff (inclusive, minimum image per axis) per frame.
    std::vector<std::uint32_t> native_contacts_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, float cutoff, const GpuPairs& pairs,
                                                      std::span<const Float4> boxes) const;

private:
    friend GpuContext detail::make_context(std::shared_ptr<const detail::Backend> backend,
                                           std::shared_ptr<detail::Module> module, Kernels kernels);
    explicit GpuContext(std::shared_ptr<const GpuContextInner> inner) : inner_(std::move(inner)) {}

    static std::size_t checked_bytes(std::size_t n, std::size_t element);
    detail::DeviceAlloc alloc_bytes(std::size_t bytes) const;
    void memset_bytes(const detail::DeviceAlloc& alloc, unsigned char value) const;
    void memset_words(const detail::DeviceAlloc& alloc, std::uint32_t value) const;
    void copy_to_device(const detail::DeviceAlloc& dst, const void* src, std::size_t bytes) const;
    void copy_to_host(void* dst, const detail::DeviceAlloc& src, std::size_t n, std::size_t size,
                      std::size_t element) const;
    void launch_raw(const KernelHandle& kernel, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                    const std::size_t* arg_sizes, std::size_t n_args) const;

    std::shared_ptr<const GpuContextInner> inner_;
};

}  // namespace quor_gpu
