/*
 * Supplies the box, superposition, index and weight helpers that geometry plans share. Box helpers
 * turn each frame's box into rows for the device or into a minimum image for the CPU, and throw a
 * mismatch where the box cannot serve. Superposition runs in double precision from weighted
 * centroids through a covariance to a proper rotation. Index helpers merge atom lists into one
 * list without repeats and give back row numbers into it, so that a caller can load each atom
 * once. The functions keep no state between calls; only AtomUnion and OwnRows carry data.
 */
#include "quor_engine/plans/geometry/geometry_math.hpp"

#include "plans/frame_kernels.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "quor_core/error.hpp"
#include "quor_core/geometry_math.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/unit_cell.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::TrajError;

// Gives one row per frame in either case. Without pbc the box is not read, so frames of every box
// kind pass and get a zero row.
std::vector<Row4> chunk_boxes(const FrameChunk& chunk, bool pbc) {
    std::vector<Row4> rows;
    rows.reserve(chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (!pbc) {
            rows.push_back({0.0f, 0.0f, 0.0f, 0.0f});
            continue;
        }
        const FrameBox box = chunk.box_of(f);
        if (box.kind != FrameBox::Kind::Orthorhombic)
            throw TrajError::mismatch("orthorhombic box required for PBC");
        rows.push_back({box.lengths[0], box.lengths[1], box.lengths[2], 0.0f});
    }
    return rows;
}

// Frame f owns rows 3 * f to 3 * f + 2 in both lists, so frame 2 has rows 6 to 8. The inverse is
// taken before the values are narrowed to single precision.
CellRows chunk_cell_mats(const FrameChunk& chunk) {
    CellRows out;
    out.cell.reserve(3 * chunk.n_frames);
    out.inv.reserve(3 * chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::CellPair m =
            quor_core::cell_and_inv_from_box(chunk.box_of(f));
        for (int r = 0; r < 3; ++r)
            out.cell.push_back({static_cast<float>(m.cell[r][0]), static_cast<float>(m.cell[r][1]),
                                static_cast<float>(m.cell[r][2]), 0.0f});
        for (int r = 0; r < 3; ++r)
            out.inv.push_back({static_cast<float>(m.inv[r][0]), static_cast<float>(m.inv[r][1]),
                               static_cast<float>(m.inv[r][2]), 0.0f});
    }
    return out;
}

// The first vector points back from p1 to p0, while the other two run forward along the chain;
// dihedral_from_vectors is given them in that sense, so turning one round would change the angle.
// Each vector is imaged by itself, so the four points may lie in different images. With pbc set
// but no chunk the vectors stay as they are.
float dihedral_value(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3, bool pbc,
                     const FrameChunk* chunk, std::size_t frame, bool degrees, bool range360) {
    Vec3d b0 = quor_core::sub(p0, p1);
    Vec3d b1 = quor_core::sub(p2, p1);
    Vec3d b2 = quor_core::sub(p3, p2);
    if (pbc && chunk) {
        const quor_core::MinimumImage image = frame_minimum_image(*chunk, frame, true);
        b0 = image(b0);
        b1 = image(b1);
        b2 = image(b2);
    }
    return quor_core::dihedral_from_vectors(b0, b1, b2, degrees, range360);
}

// Finds the Kabsch rotation V * U^T from the singular value decomposition of h. Where h sums a[r]
// * b[c] over centred pairs, the result turns a onto b as a column-vector rotation; the transposed
// h gives the inverse rotation.
Mat3d rotation_from_cov_d(const Mat3d& h) {
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = h[r][c];
    // A NaN or infinite covariance has no usable decomposition, so the answer is no rotation.
    if (!m.allFinite()) return identity3();
    // Eigen orders the singular values from largest to smallest.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d v = svd.matrixV();
    Eigen::Matrix3d rot = v * u.transpose();
    // A negative determinant means the best orthogonal fit is a reflection. Flipping the axis of
    // the smallest singular value, the last one, restores a proper rotation at the least cost to
    // the fit: h = diag(3, 2, -1) first gives diag(1, 1, -1) and then the identity.
    if (rot.determinant() < 0.0) {
        Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
        d(2, 2) = -1.0;
        rot = v * d * u.transpose();
    }
    Mat3d out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = rot(r, c);
    return out;
}

Mat3d rotation_from_cov(const std::array<float, 9>& h) {
    Mat3d m{};
    // The nine values are row by row: h[5] becomes row 1, column 2.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = h[static_cast<std::size_t>(3 * r + c)];
    return rotation_from_cov_d(m);
}

// Pairs a[i] with b[i] up to the shorter length and ignores the rest. The centroids must be known
// before the covariance pass, which takes them as input. Empty input returns the identity
// rotation.
KabschFit kabsch_rotation_weighted(std::span<const Row4> a, std::span<const Row4> b,
                                   std::optional<std::span<const float>> weights) {
    KabschFit fit;
    fit.rotation = identity3();
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return fit;
    // The kernels get a bare pointer without a length, so given weights must cover all n pairs;
    // null stands for no weights.
    const float* w = weights ? weights->data() : nullptr;
    Vec3d sa{}, sb{};
    double total = 0.0;
    detail::superpose_sums(a.data(), b.data(), n, w, sa.data(), sb.data(), total);
    // A zero total weight leaves the centroids at their initial values instead of dividing by
    // zero.
    if (total != 0.0) {
        for (int k = 0; k < 3; ++k) {
            fit.centroid_a[k] = sa[k] / total;
            fit.centroid_b[k] = sb[k] / total;
        }
    }
    double h9[9] = {};
    detail::superpose_covariance(a.data(), b.data(), n, w, fit.centroid_a.data(), fit.centroid_b.data(), h9);
    Mat3d h{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h[r][c] = h9[3 * r + c];
    fit.rotation = rotation_from_cov_d(h);
    return fit;
}

// The result runs parallel to the given atoms, unlike atom_weights, which is indexed by atom
// number. An atom beyond the mass table weighs 1.
std::vector<float> gather_weights(const quor_core::System& system, std::span<const std::uint32_t> atoms) {
    const std::vector<float>& masses = system.atoms().masses;
    std::vector<float> out;
    out.reserve(atoms.size());
    for (const std::uint32_t a : atoms) out.push_back(a < masses.size() ? masses[a] : 1.0f);
    return out;
}

std::vector<float> centre_weights(std::vector<float> weights) {
    double total = 0.0;
    for (const float w : weights) total += w;
    // Written as a negation so that a NaN total also falls back to equal weights. Masses {0, 0}
    // become {1, 1}, while {0, 12} stay as they are.
    if (!(total > 0.0)) std::fill(weights.begin(), weights.end(), 1.0f);
    return weights;
}

// Both lists share one union, and each gets its rows in it. For first {7, 3} and second {3, 9} the
// atoms are {7, 3, 9} and the rows {0, 1} and {1, 2}.
PairwiseIoLayout build_pairwise_io_layout(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second) {
    AtomUnion u;
    const std::vector<std::uint32_t> a = u.add(first);
    const std::vector<std::uint32_t> b = u.add(second);
    return {u.take(), {a.begin(), a.end()}, {b.begin(), b.end()}};
}

std::vector<std::uint32_t> AtomUnion::add(std::span<const std::uint32_t> list) {
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (const std::uint32_t atom : list) {
        // The size before the push is the row a new atom is about to take; an atom seen before, in
        // this call or an earlier one, keeps its first row.
        const auto [it, added] = position_.try_emplace(atom, static_cast<std::uint32_t>(atoms_.size()));
        if (added) atoms_.push_back(atom);
        out.push_back(it->second);
    }
    return out;
}

void OwnRows::build(std::span<const std::uint32_t> selection, std::size_t n_atoms) {
    clear();
    // One atom out of range leaves the whole object empty, and io_selection then reports no
    // selection of its own.
    if (selection.empty() || !std::ranges::all_of(selection, [&](std::uint32_t a) { return a < n_atoms; })) return;
    AtomUnion union_of;
    rows = union_of.add(selection);
    atoms = union_of.take();
}

// The span views atoms, so it must not be used after a later build or clear.
std::optional<std::span<const std::uint32_t>> OwnRows::io_selection() const {
    if (atoms.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(atoms);
}

std::vector<std::uint32_t> narrow_positions(std::span<const std::size_t> positions) {
    // Each position is narrowed to 32 bits, so it must fit in them.
    return {positions.begin(), positions.end()};
}

void check_io_list(std::span<const std::uint32_t> received, std::span<const std::uint32_t> expected,
                   std::string_view message) {
    // Order and length count as well as content: {1, 2} against {2, 1} throws.
    if (!std::equal(received.begin(), received.end(), expected.begin(), expected.end()))
        throw TrajError::mismatch(std::string(message));
}

void check_atoms_in_range(std::span<const std::uint32_t> atoms, std::size_t n_atoms, std::string_view message) {
    for (const std::uint32_t a : atoms)
        if (a >= n_atoms) throw TrajError::mismatch(std::string(message));
}

// Without pbc the result is a default image, and the box is not looked at.
quor_core::MinimumImage frame_minimum_image(const FrameChunk& chunk, std::size_t frame, bool pbc) {
    if (!pbc) return {};
    const quor_core::FrameBox box = chunk.box_of(frame);
    // A triclinic box passes unless it is flat; an orthorhombic one passes without the flatness
    // test.
    if (box.kind != quor_core::FrameBox::Kind::Orthorhombic && (box.kind == quor_core::FrameBox::Kind::None ||
                                                                quor_core::is_flat_box(box)))
        throw TrajError::mismatch("orthorhombic box required for PBC");
    return quor_core::MinimumImage(box);
}

// A single triclinic frame rules out the whole chunk. A frame without a box does not: chunk_boxes
// throws for it when pbc is on.
bool device_images(const FrameChunk& chunk, bool pbc) noexcept {
    if (!pbc) return true;
    for (std::size_t f = 0; f < chunk.n_frames; ++f)
        if (chunk.box_of(f).kind == quor_core::FrameBox::Kind::Triclinic) return false;
    return true;
}

std::vector<quor_gpu::Float4> chunk_float4(const FrameChunk& chunk) {
    return quor_gpu::convert_coords(std::span<const Row4>(chunk.coords.data(), chunk.n_frames * chunk.n_atoms));
}

std::vector<float> atom_weights(const quor_core::System& system, bool mass_weighted) {
    const std::vector<float>& masses = system.atoms().masses;
    std::vector<float> out(system.n_atoms(), 1.0f);
    if (mass_weighted)
        for (std::size_t i = 0; i < out.size() && i < masses.size(); ++i) out[i] = masses[i];
    return out;
}

// Packs the lists end to end, with offsets marking where each starts: lists of 2 and 3 atoms give
// offsets {0, 2, 5} and a longest of 3. An empty list repeats the offset before it.
SiteGroups upload_site_groups(const quor_gpu::GpuContext& gpu, const quor_core::System& system,
                              std::span<const std::span<const std::uint32_t>> lists, bool mass_weighted) {
    std::vector<std::uint32_t> offsets{0};
    std::vector<std::uint32_t> indices;
    std::uint32_t longest = 0;
    for (const auto& list : lists) {
        indices.insert(indices.end(), list.begin(), list.end());
        offsets.push_back(static_cast<std::uint32_t>(indices.size()));
        longest = std::max(longest, static_cast<std::uint32_t>(list.size()));
    }
    SiteGroups out{gpu.groups(offsets, indices, longest), {}};
    std::vector<float> w = atom_weights(system, mass_weighted);
    // A massless site takes its geometric centre, as on the CPU.
    if (mass_weighted) {
        for (const auto& list : lists) {
            double total = 0.0;
            for (const std::uint32_t a : list)
                if (a < w.size()) total += w[a];
            if (total > 0.0) continue;
            for (const std::uint32_t a : list)
                if (a < w.size()) w[a] = 1.0f;
        }
    }
    out.weights = gpu.upload_f32(w);
    return out;
}

// The frame and atom counts come from chunk, so coords must be that same chunk's converted rows.
std::vector<quor_gpu::Float4> site_centres(const quor_gpu::GpuContext& gpu, const SiteGroups& sites,
                                           std::span<const quor_gpu::Float4> coords, const FrameChunk& chunk) {
    return gpu.group_com(coords, chunk.n_atoms, chunk.n_frames, 1.0f, sites.groups, sites.weights);
}

// Rounds each fractional coordinate to its nearest whole cell, with the lattice vectors as the
// rows of cell. In a cubic cell of 10, a step of 7 along x becomes 0.7, then -0.3, and returns as
// -3. In a skewed cell this image need not be the shortest one; fractional_minimum_image is the
// call for that.
Vec3d fractional_rounded_step(const Vec3d& d, const quor_core::CellPair& cell) noexcept {
    double s[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = d[0] * cell.inv[0][k] + d[1] * cell.inv[1][k] + d[2] * cell.inv[2][k];
        s[k] -= std::round(s[k]);
    }
    Vec3d out{};
    for (int k = 0; k < 3; ++k) out[k] = s[0] * cell.cell[0][k] + s[1] * cell.cell[1][k] + s[2] * cell.cell[2][k];
    return out;
}

Vec3d fractional_minimum_image(const Vec3d& d, const quor_core::CellPair& cell) noexcept {
    return quor_core::nearest_image(d, cell);
}

double norm(const Vec3d& v) noexcept { return std::sqrt(quor_core::dot(v, v)); }

}  // namespace quor_engine::plans
