#include "quor_core/pbc_math.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quor_core/error.hpp"

namespace quor_core {

namespace {

inline double wrap(double d, double period) noexcept { return d - std::round(d / period) * period; }

// Shifts tried per cell vector around the rounded image, at most; a cell so skewed that more would
// be needed is far beyond what a simulation writes.
constexpr int kMaxImageReach = 8;

}  // namespace

Vec3d box_lengths(const FrameBox& box) {
    if (box.kind != FrameBox::Kind::Orthorhombic) throw TrajError::mismatch("orthorhombic box required for PBC");
    return {box.lengths[0], box.lengths[1], box.lengths[2]};
}

Vec3d minimum_image_delta(const Vec3d& a, const Vec3d& b, const std::optional<Vec3d>& lengths) noexcept {
    Vec3d d = sub(b, a);
    if (lengths) {
        for (int axis = 0; axis < 3; ++axis) {
            const double len = (*lengths)[axis];
            if (len > 0.0) d[axis] = wrap(d[axis], len);
        }
    }
    return d;
}

CellPair cell_and_inv_from_box(const FrameBox& box) {
    CellPair out;
    switch (box.kind) {
        case FrameBox::Kind::None:
            throw TrajError::mismatch("box vectors required");
        case FrameBox::Kind::Orthorhombic: {
            for (int axis = 0; axis < 3; ++axis) {
                const double len = box.lengths[axis];
                if (len == 0.0) throw TrajError::mismatch("image requires nonzero box lengths");
                out.cell[axis][axis] = len;
                out.inv[axis][axis] = 1.0 / len;
            }
            return out;
        }
        case FrameBox::Kind::Triclinic: {
            Mat3d m{};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) m[i][j] = box.matrix[i][j];
            return cell_pair(m);
        }
    }
    throw TrajError::mismatch("box vectors required");
}

CellPair cell_pair(const Mat3d& rows) {
    CellPair out;
    Mat3d& m = out.cell;
    m = rows;
    // Cofactors of the first row, then the determinant by expansion along it.
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    if (det == 0.0) throw TrajError::mismatch("box matrix not invertible");
    // inv = adj(m) / det, adj being the transposed cofactor matrix.
    Mat3d& inv = out.inv;
    inv[0][0] = c00 / det;
    inv[1][0] = c01 / det;
    inv[2][0] = c02 / det;
    inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return out;
}

Vec3d cell_heights(const CellPair& cell) noexcept {
    Vec3d out{};
    for (int j = 0; j < 3; ++j)
        out[j] = 1.0 / std::sqrt(cell.inv[0][j] * cell.inv[0][j] + cell.inv[1][j] * cell.inv[1][j] +
                                 cell.inv[2][j] * cell.inv[2][j]);
    return out;
}

namespace {

// The image of d rounded in fractional coordinates: its fractional form and its Cartesian one.
struct RoundedImage {
    Vec3d f;
    Vec3d best;
    double best_sq;
};

Vec3d cartesian(const CellPair& cell, double f0, double f1, double f2) noexcept {
    Vec3d out;
    for (int k = 0; k < 3; ++k) out[k] = f0 * cell.cell[0][k] + f1 * cell.cell[1][k] + f2 * cell.cell[2][k];
    return out;
}

RoundedImage rounded_image(const Vec3d& d, const CellPair& cell) noexcept {
    RoundedImage r;
    for (int j = 0; j < 3; ++j) {
        r.f[j] = d[0] * cell.inv[0][j] + d[1] * cell.inv[1][j] + d[2] * cell.inv[2][j];
        r.f[j] -= std::round(r.f[j]);
    }
    r.best = cartesian(cell, r.f[0], r.f[1], r.f[2]);
    r.best_sq = dot(r.best, r.best);
    return r;
}

double row_dot(const CellPair& cell, int i, int j) noexcept {
    return cell.cell[i][0] * cell.cell[j][0] + cell.cell[i][1] * cell.cell[j][1] + cell.cell[i][2] * cell.cell[j][2];
}

// With mutually perpendicular cell vectors the rounded image is the nearest one.
bool perpendicular(const CellPair& cell) noexcept {
    return row_dot(cell, 0, 1) == 0.0 && row_dot(cell, 0, 2) == 0.0 && row_dot(cell, 1, 2) == 0.0;
}

// The squared length of each column of the inverse: the reciprocal squared height across each vector.
std::array<double, 3> inverse_columns_sq(const CellPair& cell) noexcept {
    std::array<double, 3> out{};
    for (int j = 0; j < 3; ++j)
        out[j] = cell.inv[0][j] * cell.inv[0][j] + cell.inv[1][j] * cell.inv[1][j] + cell.inv[2][j] * cell.inv[2][j];
    return out;
}

// The shortest image from the rounded one, in a cell that is not rectangular.
Vec3d shortest_from(const RoundedImage& r, const CellPair& cell, const std::array<double, 3>& column_sq) noexcept {
    const Vec3d& f = r.f;
    Vec3d best = r.best;
    double best_sq = r.best_sq;
    // An image no longer than this one has fractional components g_j with |g_j| <= |best| times the
    // length of column j of the inverse (the reciprocal of the cell's height across vector j), so
    // only shifts n_j within that reach of -f_j can be shorter. In a compact cell most displacements
    // have no such shift, which the squared test below finds without a square root.
    bool alone = true;
    for (int j = 0; j < 3; ++j) {
        const double margin = 1.0 - std::fabs(f[j]);
        if (best_sq * column_sq[j] >= margin * margin) alone = false;
    }
    if (alone) return best;
    const double reach_of = std::sqrt(best_sq);
    int lo[3], hi[3];
    for (int j = 0; j < 3; ++j) {
        const double reach = std::min(reach_of * std::sqrt(column_sq[j]), static_cast<double>(kMaxImageReach));
        lo[j] = static_cast<int>(std::ceil(-reach - f[j]));
        hi[j] = static_cast<int>(std::floor(reach - f[j]));
    }
    for (int a = lo[0]; a <= hi[0]; ++a) {
        for (int b = lo[1]; b <= hi[1]; ++b) {
            for (int c = lo[2]; c <= hi[2]; ++c) {
                if (a == 0 && b == 0 && c == 0) continue;
                const Vec3d v = cartesian(cell, f[0] + a, f[1] + b, f[2] + c);
                const double v_sq = dot(v, v);
                // Strictly shorter only: a tie keeps the rounded image.
                if (v_sq < best_sq) {
                    best = v;
                    best_sq = v_sq;
                }
            }
        }
    }
    return best;
}

}  // namespace

Vec3d nearest_image(const Vec3d& d, const CellPair& cell) noexcept {
    const RoundedImage r = rounded_image(d, cell);
    if (!std::isfinite(r.best_sq) || perpendicular(cell)) return r.best;
    return shortest_from(r, cell, inverse_columns_sq(cell));
}

NearestImage::NearestImage(const CellPair& cell) : cell_(cell), column_sq_(inverse_columns_sq(cell)) {
    perpendicular_ = perpendicular(cell);
    if (perpendicular_) return;
    // A rounded image has fractional components within 1/2, so it is no longer than half the sum
    // of the vectors' lengths; a lattice vector that could bring it closer to the origin is no
    // longer than twice that. All of those, one of each pair +-L, shortest first.
    double half_sum = 0.0;
    for (int i = 0; i < 3; ++i) half_sum += 0.5 * std::sqrt(row_dot(cell, i, i));
    const double reach = 2.0 * half_sum * (1.0 + 1e-9);
    reach_sq_ = reach * reach;
    int n[3];
    for (int j = 0; j < 3; ++j) {
        const double span = std::floor(reach * std::sqrt(column_sq_[j]));
        if (!(span <= kMaxImageReach)) {
            reach_sq_ = 0.0;  // too skewed to list: every displacement takes the search
            return;
        }
        n[j] = static_cast<int>(span);
    }
    for (int a = 0; a <= n[0]; ++a)
        for (int b = a == 0 ? 0 : -n[1]; b <= n[1]; ++b)
            for (int c = (a == 0 && b == 0) ? 1 : -n[2]; c <= n[2]; ++c) {
                const Vec3d v = cartesian(cell, a, b, c);
                const double v_sq = dot(v, v);
                if (v_sq <= reach_sq_) lattice_.push_back({v[0], v[1], v[2], v_sq});
            }
    std::sort(lattice_.begin(), lattice_.end(), [](const auto& x, const auto& y) { return x[3] < y[3]; });
}

Vec3d NearestImage::operator()(const Vec3d& d) const noexcept {
    const RoundedImage r = rounded_image(d, cell_);
    if (!std::isfinite(r.best_sq) || perpendicular_) return r.best;
    // The rounded image is the nearest when no lattice vector L takes it closer to the origin, that
    // is when |best . L| <= |L|^2 / 2 for each L; only those with |L| <= 2 |best| can. The test
    // keeps a relative margin far above the rounding of these sums, and a displacement near the
    // boundary takes the search, so that the image found is the search's, bit for bit.
    const double limit = 4.0 * r.best_sq;
    if (limit <= reach_sq_) {
        bool nearest = true;
        for (const auto& l : lattice_) {
            if (l[3] > limit) break;
            const double along = r.best[0] * l[0] + r.best[1] * l[1] + r.best[2] * l[2];
            if (!(std::fabs(along) < 0.5 * l[3] * (1.0 - 1e-9))) {
                nearest = false;
                break;
            }
        }
        if (nearest) return r.best;
    }
    return shortest_from(r, cell_, column_sq_);
}

Vec3d minimum_image_displacement(const Vec3d& d, const FrameBox& box, double scale) {
    switch (box.kind) {
        case FrameBox::Kind::None:
            return d;
        case FrameBox::Kind::Orthorhombic: {
            Vec3d out = d;
            for (int axis = 0; axis < 3; ++axis) {
                const double len = static_cast<double>(box.lengths[axis]) * scale;
                if (len > 0.0) out[axis] = wrap(d[axis], len);
            }
            return out;
        }
        case FrameBox::Kind::Triclinic: {
            CellPair cp = cell_and_inv_from_box(box);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    cp.cell[i][j] *= scale;
                    cp.inv[i][j] /= scale;
                }
            }
            return nearest_image(d, cp);
        }
    }
    return d;
}

Vec3d minimum_image_vector(const Vec3d& a, const Vec3d& b, const FrameBox& box, double scale) {
    return minimum_image_displacement(sub(b, a), box, scale);
}

MinimumImage::MinimumImage(const FrameBox& box, double scale) : kind_(box.kind) {
    if (kind_ == FrameBox::Kind::Orthorhombic) {
        for (int axis = 0; axis < 3; ++axis) lengths_[axis] = static_cast<double>(box.lengths[axis]) * scale;
    } else if (kind_ == FrameBox::Kind::Triclinic) {
        cell_ = cell_and_inv_from_box(box);
        if (scale != 1.0)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    cell_.cell[i][j] *= scale;
                    cell_.inv[i][j] /= scale;
                }
    }
}

}  // namespace quor_core
