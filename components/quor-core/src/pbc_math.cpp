#include "quor_core/pbc_math.hpp"

#include <cmath>

#include "quor_core/error.hpp"

namespace quor_core {

namespace {

inline double wrap(double d, double period) noexcept { return d - std::round(d / period) * period; }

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
            Mat3d& m = out.cell;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) m[i][j] = box.matrix[i][j];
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
    }
    throw TrajError::mismatch("box vectors required");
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
            const CellPair cp = cell_and_inv_from_box(box);
            // Fractional row vector f = d * (inv / scale), rounded once, mapped back by scale * cell.
            Vec3d f;
            for (int j = 0; j < 3; ++j) {
                double s = 0.0;
                for (int k = 0; k < 3; ++k) s += d[k] * (cp.inv[k][j] / scale);
                f[j] = s - std::round(s);
            }
            Vec3d out;
            for (int k = 0; k < 3; ++k) {
                double s = 0.0;
                for (int j = 0; j < 3; ++j) s += f[j] * (scale * cp.cell[j][k]);
                out[k] = s;
            }
            return out;
        }
    }
    return d;
}

Vec3d minimum_image_vector(const Vec3d& a, const Vec3d& b, const FrameBox& box, double scale) {
    return minimum_image_displacement(sub(b, a), box, scale);
}

}  // namespace quor_core
