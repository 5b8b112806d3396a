#pragma once
// Minimum-image arithmetic on the boxes of trajectory frames. Box values are widened to double
// before any arithmetic; every wrap rounds halves away from zero (std::round).

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"

namespace quor_core {

// The box vectors a, b, c as the rows of `cell`, and the inverse of that matrix.
struct CellPair {
    Mat3d cell{};
    Mat3d inv{};
};

// Edge lengths of an orthorhombic box. Throws TrajError (Mismatch) "orthorhombic box required for
// PBC" for no box and for any triclinic box, diagonal or not.
Vec3d box_lengths(const FrameBox& box);

// b - a, each axis with a length L > 0 wrapped to d - round(d / L) * L; other axes (and all axes
// without lengths) keep the plain difference.
Vec3d minimum_image_delta(const Vec3d& a, const Vec3d& b, const std::optional<Vec3d>& lengths) noexcept;

// Throws TrajError (Mismatch): "box vectors required" (no box), "image requires nonzero box
// lengths" (an orthorhombic length of 0), "box matrix not invertible" (triclinic determinant 0).
// Negative orthorhombic lengths are accepted as they are.
CellPair cell_and_inv_from_box(const FrameBox& box);
// The cell of the box vectors `rows` (in double) with its inverse. Throws TrajError (Mismatch) "box
// matrix not invertible" when the determinant is 0.
CellPair cell_pair(const Mat3d& rows);

// The shortest image d + n0·a + n1·b + n2·c of the displacement d in the cell (n integer): one
// rounding pass in fractional coordinates, then, where the cell is skewed enough for that to miss,
// a search of the neighbouring images. Ties keep the rounded image.
Vec3d nearest_image(const Vec3d& d, const CellPair& cell) noexcept;

// nearest_image for the many displacements of one cell, bit for bit: the lattice vectors whose
// bisecting planes bound the cell around the origin are listed once, and the image is found by
// stepping along them where the search is not needed.
class NearestImage {
public:
    explicit NearestImage(const CellPair& cell);
    Vec3d operator()(const Vec3d& d) const noexcept;
    // d[i] = (*this)(d[i]) for each of `count` displacements, bit for bit, several at a time.
    void many(Vec3d* d, std::size_t count) const;
    // The squared length of the cell's shortest lattice vector where the cell's vectors are listed,
    // else 0. A displacement shorter than half of it is nearer the origin than any other image.
    double shortest_sq() const noexcept { return lattice_.empty() ? 0.0 : lattice_.front().length_sq; }

private:
    void many_avx2(Vec3d* d, std::size_t count) const;
    CellPair cell_;
    std::array<double, 3> column_sq_{};
    bool perpendicular_ = false;
    struct Lattice {
        Vec3d v;           // n[0] a + n[1] b + n[2] c
        double length_sq;  // |v|^2
        std::array<int, 3> n;
        std::array<double, 3> n_real{};  // n as doubles
        double half_lo = 0.0, half_hi = 0.0;  // |v|^2 / 2 within the tests' margin below and above
    };
    double reach_sq_ = 0.0;         // squared length of the longest vector listed
    std::vector<Lattice> lattice_;  // one of each bounding pair +-L, shortest first
    // The listed vectors' components v[0..2] and n_real[0..2], one array each, in the list's order:
    // a step's vector is read by its index in each lane.
    std::array<std::vector<double>, 6> lattice_columns_;
};

// The distance between the opposite faces of the cell across each vector (its heights): the
// reciprocal of the length of each column of the inverse. Below half the smallest of them every
// displacement has at most one image.
Vec3d cell_heights(const CellPair& cell) noexcept;

// The displacement d wrapped to its minimum image in `box` scaled by `scale`. Orthorhombic axes
// whose scaled length is not positive are left alone; triclinic boxes give the shortest image
// (nearest_image). Throws TrajError (Mismatch) "box matrix not invertible" for a singular triclinic box.
Vec3d minimum_image_displacement(const Vec3d& d, const FrameBox& box, double scale);

// minimum_image_displacement of b - a.
Vec3d minimum_image_vector(const Vec3d& a, const Vec3d& b, const FrameBox& box, double scale);

// std::round(x) (halves away from zero, the sign of a zero kept), bit for bit, in line: no call
// into the maths library for each of the many displacements of a frame.
inline double round_half_away(double x) noexcept {
    const double size = std::fabs(x);
    if (size < 0.5) return std::copysign(0.0, x);  // a step shorter than half the box: the most common
    if (!(size < 0x1p52)) return x;                // a whole number already, an infinity or not a number
    const double t = static_cast<double>(static_cast<std::int64_t>(x));  // towards zero, exactly
    const double f = x - t;                                               // exact
    if (f >= 0.5) return t + 1.0;
    if (f <= -0.5) return t - 1.0;
    return std::copysign(t, x);
}

// std::floor(x), bit for bit (the sign of a zero kept), in line: no call into the maths library
// for each of the many points of a frame.
inline double floor_in_line(double x) noexcept {
    if (!(std::fabs(x) < 0x1p52)) return x;                               // whole already, infinite or not a number
    const double t = static_cast<double>(static_cast<std::int64_t>(x));  // towards zero, exactly
    return t > x ? t - 1.0 : std::copysign(t, x);
}

// The minimum image of one frame's box, prepared once for the many displacements of the frame:
// per axis in an orthorhombic box (as minimum_image_delta with its lengths), the shortest image in
// a triclinic cell (nearest_image), the plain difference without a box.
class MinimumImage {
public:
    MinimumImage() = default;
    // The box scaled by `scale` (a unit change of the positions it images). Throws TrajError
    // (Mismatch) "box matrix not invertible" for a singular triclinic box.
    explicit MinimumImage(const FrameBox& box, double scale = 1.0);

    Vec3d operator()(const Vec3d& d) const noexcept {
        if (kind_ == FrameBox::Kind::Triclinic) return nearest_image(d, cell_);
        Vec3d out = d;
        if (kind_ == FrameBox::Kind::Orthorhombic)
            for (int axis = 0; axis < 3; ++axis)
                if (lengths_[axis] > 0.0) out[axis] = d[axis] - round_half_away(d[axis] / lengths_[axis]) * lengths_[axis];
        return out;
    }
    // The image of b - a.
    Vec3d delta(const Vec3d& a, const Vec3d& b) const noexcept { return (*this)(sub(b, a)); }
    bool periodic() const noexcept { return kind_ != FrameBox::Kind::None; }
    bool triclinic() const noexcept { return kind_ == FrameBox::Kind::Triclinic; }
    // The triclinic cell with its inverse (meaningful only for a triclinic box).
    const CellPair& cell() const noexcept { return cell_; }
    // The edge lengths of an orthorhombic box; nothing for a triclinic box or none.
    std::optional<Vec3d> lengths() const noexcept {
        if (kind_ != FrameBox::Kind::Orthorhombic) return std::nullopt;
        return lengths_;
    }

private:
    FrameBox::Kind kind_ = FrameBox::Kind::None;
    Vec3d lengths_{};
    CellPair cell_{};
};

}  // namespace quor_core
