#pragma once
// Geometry shared by the measurement and transform plans: box rows for the device launchers,
// dihedrals with the minimum image, the weighted Kabsch superposition, and the small pieces every
// measurement plan repeats (weights of an atom list, the union of two lists, the check of a
// selected chunk's list, centres and minimum-image displacements within a chunk).
//
// Positions, centres and displacements are double precision; results are stored as float.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/system.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

using quor_core::Mat3d;
using quor_core::Row4;
using quor_core::Vec3d;

// ---- Box rows for the launchers --------------------------------------------------------------------

// One row (lx, ly, lz, 0) per frame; all zeros without `pbc`. With `pbc`, a frame whose box is not
// orthorhombic throws TrajError (Mismatch) "orthorhombic box required for PBC".
std::vector<Row4> chunk_boxes(const quor_core::FrameChunk& chunk, bool pbc);

// Cell rows and inverse rows, three per frame each (frame f at rows 3f .. 3f + 2), fourth value 0.
struct CellRows {
    std::vector<Row4> cell;
    std::vector<Row4> inv;
};
// Throws the first failing frame's error of cell_and_inv_from_box.
CellRows chunk_cell_mats(const quor_core::FrameChunk& chunk);

// ---- Angles ----------------------------------------------------------------------------------------

// Dihedral p0-p1-p2-p3. With `pbc` and a chunk, each bond vector takes the minimum image of the box
// of `frame` (frame_minimum_image). 0 when p1 == p2.
float dihedral_value(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3, bool pbc,
                     const quor_core::FrameChunk* chunk, std::size_t frame, bool degrees, bool range360);

// ---- Superposition ---------------------------------------------------------------------------------

// R maps the first list onto the second: R (a_i - centroid_a) ~ b_i - centroid_b.
struct KabschFit {
    Mat3d rotation{};
    Vec3d centroid_a{};
    Vec3d centroid_b{};
};

// The proper rotation V U^T (reflection removed) of the SVD H = U S V^T of a correlation matrix
// H[r][c] = sum w p_r q_c. A decomposition without singular vectors gives the identity.
Mat3d rotation_from_cov_d(const Mat3d& h);
// The same from nine floats, row by row.
Mat3d rotation_from_cov(const std::array<float, 9>& h);

// Weighted least-squares fit of the first min(|a|, |b|) pairs. `weights`, when given, holds at
// least that many values; a centroid of zero total weight is the origin. No pairs: identity.
KabschFit kabsch_rotation_weighted(std::span<const Row4> a, std::span<const Row4> b,
                                   std::optional<std::span<const float>> weights);

inline Vec3d mat_vec(const Mat3d& m, const Vec3d& v) noexcept {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
inline constexpr Mat3d identity3() noexcept { return {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}}; }

// ---- Measurement-plan helpers ----------------------------------------------------------------------

// The System mass of every listed atom, 1.0 for an atom beyond the mass column.
std::vector<float> gather_weights(const quor_core::System& system, std::span<const std::uint32_t> atoms);
// The weights of one group's mass-weighted centre: `weights` as given, or 1 for every atom when
// they do not sum above zero (beads no element names), so that the group takes its geometric
// centre instead of none.
std::vector<float> centre_weights(std::vector<float> weights);

// The union of two atom lists in first-appearance order, and each list's positions in it.
struct PairwiseIoLayout {
    std::vector<std::uint32_t> atoms;
    std::vector<std::size_t> positions_a;
    std::vector<std::size_t> positions_b;
};
PairwiseIoLayout build_pairwise_io_layout(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second);

// The union of several atom lists in first-appearance order, built list by list.
class AtomUnion {
public:
    // Appends the atoms of `list` not seen yet; returns the list's positions in the union.
    std::vector<std::uint32_t> add(std::span<const std::uint32_t> list);
    const std::vector<std::uint32_t>& atoms() const noexcept { return atoms_; }
    std::vector<std::uint32_t> take() noexcept { return std::move(atoms_); }

private:
    std::vector<std::uint32_t> atoms_;
    std::unordered_map<std::uint32_t, std::uint32_t> position_;
};

std::vector<std::uint32_t> narrow_positions(std::span<const std::size_t> positions);

// One selection's atoms as a selected chunk holds them: each atom once, and the selection as places
// in that list. Empty where the selection is or names an atom outside the system: such runs read
// whole frames.
struct OwnRows {
    std::vector<std::uint32_t> atoms;
    std::vector<std::uint32_t> rows;

    void build(std::span<const std::uint32_t> selection, std::size_t n_atoms);
    void clear() noexcept { atoms.clear(), rows.clear(); }
    std::optional<std::span<const std::uint32_t>> io_selection() const;
};

// Throws TrajError (Mismatch) `message` unless `received` equals `expected` element by element.
void check_io_list(std::span<const std::uint32_t> received, std::span<const std::uint32_t> expected,
                   std::string_view message);

// Throws TrajError (Mismatch) `message` at the first index not below `n_atoms`.
void check_atoms_in_range(std::span<const std::uint32_t> atoms, std::size_t n_atoms, std::string_view message);

// The minimum image of frame `frame` with `pbc`, the plain difference without: per axis in an
// orthorhombic box, the shortest image of the cell in a triclinic one (as GROMACS's tools take it on
// a rhombic dodecahedron or a truncated octahedron). With `pbc`, a frame without a box (a chunk
// without boxes holds none) or with a flat triclinic box throws TrajError (Mismatch) "orthorhombic
// box required for PBC".
quor_core::MinimumImage frame_minimum_image(const quor_core::FrameChunk& chunk, std::size_t frame, bool pbc);

// Whether the device launchers, which image per axis, take every frame of the chunk at its own
// minimum image: `pbc` off, or no frame's box triclinic. Plans run such a chunk on the CPU otherwise.
bool device_images(const quor_core::FrameChunk& chunk, bool pbc) noexcept;

// The shortest image of d in the cell (quor_core::nearest_image).
// The step d with whole cell vectors taken off by one rounding pass in fractional coordinates,
// as trajectory unwrapping counts a jump through the cell (MDAnalysis's NoJump likewise); unlike
// the nearest image, it does not search a skewed cell's neighbouring images.
Vec3d fractional_rounded_step(const Vec3d& d, const quor_core::CellPair& cell) noexcept;
Vec3d fractional_minimum_image(const Vec3d& d, const quor_core::CellPair& cell) noexcept;

// Atom `atom` of frame `frame` widened to double.
inline Vec3d chunk_point(const quor_core::FrameChunk& chunk, std::size_t frame, std::size_t atom) noexcept {
    const Row4& r = chunk.coords[frame * chunk.n_atoms + atom];
    return {r[0], r[1], r[2]};
}

// ---- Device helpers ------------------------------------------------------------------------------

// The chunk's coordinate rows as device records.
std::vector<quor_gpu::Float4> chunk_float4(const quor_core::FrameChunk& chunk);

// One weight per System atom: its mass with `mass_weighted` (1.0 beyond the mass column), else 1.0.
std::vector<float> atom_weights(const quor_core::System& system, bool mass_weighted);

// Atom lists uploaded as device groups (one per list, in order) with one weight per System atom,
// for the centre launcher.
struct SiteGroups {
    quor_gpu::GpuGroups groups;
    quor_gpu::GpuBufferF32 weights;
};
SiteGroups upload_site_groups(const quor_gpu::GpuContext& gpu, const quor_core::System& system,
                              std::span<const std::span<const std::uint32_t>> lists, bool mass_weighted);

// The centres of the groups in every frame of the chunk, frame-major.
std::vector<quor_gpu::Float4> site_centres(const quor_gpu::GpuContext& gpu, const SiteGroups& sites,
                                           std::span<const quor_gpu::Float4> coords, const quor_core::FrameChunk& chunk);

inline Vec3d to_vec3d(const quor_gpu::Float4& p) noexcept { return {p.x, p.y, p.z}; }

// Euclidean length in double precision.
double norm(const Vec3d& v) noexcept;

}  // namespace quor_engine::plans
