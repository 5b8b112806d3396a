#include "quor_core/pbc_math.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quor_core/cpu_features.hpp"
#include "quor_core/error.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define QUOR_PBC_AVX2 1
#endif

namespace quor_core {

namespace {

inline double wrap(double d, double period) noexcept { return d - std::round(d / period) * period; }

// Shifts tried per cell vector around the rounded image, at most; a cell so skewed that more would
// be needed is far beyond what a simulation writes.
constexpr int kMaxImageReach = 8;

// The nearest-image steps: the relative margin of their tests, how many they take at most, and the
// widening of the length below which a lattice vector can bring an image closer.
constexpr double kMargin = 1e-9;
constexpr int kMaxSteps = 8;
constexpr double kLimitWiden = 1.0 + 1e-6;
// How far beyond a shorter vector's plane a lattice vector's midpoint lies when it bounds nothing.
constexpr double kBoundMargin = 1.0 + 1e-6;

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

// std::round, exactly (halves away from zero, the sign of zero kept), without the library call:
// below 2^52 adding and taking away 2^52 rounds to the nearest integer with ties to even, and a
// tie taken down is taken up. Every step is exact.
inline double round_half_away(double x) noexcept {
    constexpr double kTwo52 = 4503599627370496.0;
    const double a = std::fabs(x);
    if (!(a < kTwo52)) return x;  // already an integer, infinite or NaN
    double t = (a + kTwo52) - kTwo52;
    if (a - t == 0.5) t += 1.0;
    return std::copysign(t, x);
}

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
        r.f[j] -= round_half_away(r.f[j]);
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
                if (v_sq <= reach_sq_) lattice_.push_back({v, v_sq, {a, b, c}});
            }
    std::sort(lattice_.begin(), lattice_.end(),
              [](const Lattice& x, const Lattice& y) { return x.length_sq < y.length_sq; });
    // Only the vectors whose bisecting planes bound the cell around the origin are needed: a point
    // within all of those planes is within every other's, and the steps along them end at the same
    // image. A vector L whose midpoint lies plainly nearer a shorter lattice vector M than the
    // origin (|M . L| > |M|^2, by a margin far above rounding) bounds nothing and is dropped; one
    // whose midpoint is nearly as far from M (the rhombic dodecahedron's second shell, at its
    // corners) is kept, which costs a test and never an image. The vectors kept so far serve as M:
    // every bounding vector is among them.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lattice_.size(); ++i) {
        const Lattice l = lattice_[i];
        bool bounds = true;
        for (std::size_t k = 0; k < kept && bounds; ++k) {
            const Lattice& m = lattice_[k];
            const double along = l.v[0] * m.v[0] + l.v[1] * m.v[1] + l.v[2] * m.v[2];
            bounds = !(std::fabs(along) > m.length_sq * kBoundMargin);
        }
        if (bounds) lattice_[kept++] = l;
    }
    lattice_.resize(kept);
    for (Lattice& l : lattice_) {
        for (int k = 0; k < 3; ++k) l.n_real[k] = static_cast<double>(l.n[k]);
        l.half_lo = (0.5 * l.length_sq) * (1.0 - kMargin);
        l.half_hi = (0.5 * l.length_sq) * (1.0 + kMargin);
        for (int k = 0; k < 3; ++k) {
            lattice_columns_[k].push_back(l.v[k]);
            lattice_columns_[3 + k].push_back(l.n_real[k]);
        }
    }
}

Vec3d NearestImage::operator()(const Vec3d& d) const noexcept {
    const RoundedImage r = rounded_image(d, cell_);
    if (!std::isfinite(r.best_sq) || perpendicular_) return r.best;
    // A point is nearest the origin among its images when no lattice vector L takes it closer,
    // that is when |v . L| <= |L|^2 / 2 for each L; only those with |L| <= 2 |v| can. From the
    // rounded image, each L that fails moves v by -+L (shorter each time) and the scan starts
    // again. Every test keeps a relative margin far above the rounding of these sums; a point near
    // a boundary, a step too many, or a cell whose search would be cut short takes the search
    // itself. The image found is the search's, bit for bit: the same shift, through the same sum.
    for (int j = 0; j < 3; ++j)
        if (r.best_sq * column_sq_[j] > static_cast<double>(kMaxImageReach) * kMaxImageReach)
            return shortest_from(r, cell_, column_sq_);
    Vec3d v = r.best;
    double v_sq = r.best_sq;
    int shift[3] = {0, 0, 0};
    for (int step = 0;; ++step) {
        const double limit = 4.0 * v_sq * kLimitWiden;
        if (limit > reach_sq_ || step > kMaxSteps) return shortest_from(r, cell_, column_sq_);
        const Lattice* moved = nullptr;
        double sign = 0.0;
        for (const Lattice& l : lattice_) {
            if (l.length_sq > limit) break;
            const double along = v[0] * l.v[0] + v[1] * l.v[1] + v[2] * l.v[2];
            const double half = 0.5 * l.length_sq;
            if (std::fabs(along) < half * (1.0 - kMargin)) continue;
            if (!(std::fabs(along) > half * (1.0 + kMargin))) return shortest_from(r, cell_, column_sq_);
            moved = &l;
            sign = along > 0.0 ? -1.0 : 1.0;
            break;
        }
        if (moved == nullptr) break;
        for (int k = 0; k < 3; ++k) {
            v[k] += sign * moved->v[k];
            shift[k] += static_cast<int>(sign) * moved->n[k];
        }
        v_sq = dot(v, v);
    }
    if (shift[0] == 0 && shift[1] == 0 && shift[2] == 0) return r.best;
    return cartesian(cell_, r.f[0] + shift[0], r.f[1] + shift[1], r.f[2] + shift[2]);
}

#if defined(QUOR_PBC_AVX2)
#define QUOR_AVX2 __attribute__((target("avx2")))

namespace {

QUOR_AVX2 inline __m256d splat(double x) { return _mm256_set1_pd(x); }
QUOR_AVX2 inline __m256d cmp_lt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
QUOR_AVX2 inline __m256d cmp_gt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }

// round_half_away in each lane.
QUOR_AVX2 inline __m256d round_away4(__m256d x) {
    const __m256d sign_bit = splat(-0.0), two52 = splat(4503599627370496.0);
    const __m256d a = _mm256_andnot_pd(sign_bit, x);
    __m256d t = _mm256_sub_pd(_mm256_add_pd(a, two52), two52);
    const __m256d tie = _mm256_cmp_pd(_mm256_sub_pd(a, t), splat(0.5), _CMP_EQ_OQ);
    t = _mm256_add_pd(t, _mm256_and_pd(tie, splat(1.0)));
    t = _mm256_or_pd(t, _mm256_and_pd(sign_bit, x));
    return _mm256_blendv_pd(x, t, cmp_lt(a, two52));
}

// Component k of f0 a + f1 b + f2 c, summed as cartesian() sums it.
QUOR_AVX2 inline __m256d cartesian4(const CellPair& cell, __m256d f0, __m256d f1, __m256d f2, int k) {
    return _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(f0, splat(cell.cell[0][k])), _mm256_mul_pd(f1, splat(cell.cell[1][k]))),
        _mm256_mul_pd(f2, splat(cell.cell[2][k])));
}

QUOR_AVX2 inline __m256d dot4(__m256d x, __m256d y, __m256d z) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), _mm256_mul_pd(z, z));
}

// sign * column[which] in each lane.
QUOR_AVX2 inline __m256d signed_step(const double* column, __m256i which, __m256d sign) {
    return _mm256_mul_pd(sign, _mm256_i64gather_pd(column, which, 8));
}

}  // namespace

// Four displacements at a time, each lane through the steps of operator() in the same order and
// with the same operations (no multiply-add is fused), so that every value is the scalar one. A
// lane the steps cannot settle (a boundary, a cell whose search would be cut short, a value that
// is not finite, a step too many) is left to operator().
QUOR_AVX2 void NearestImage::many_avx2(Vec3d* d, std::size_t count) const {
    const __m256d sign_bit = splat(-0.0), one = splat(1.0);
    const __m256d widen = splat(kLimitWiden);
    const __m256d reach_sq = splat(reach_sq_), cap = splat(static_cast<double>(kMaxImageReach) * kMaxImageReach);
    const __m256d shortest = splat(shortest_sq());
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Vec3d* p = d + i;
        const __m256d dx = _mm256_setr_pd(p[0][0], p[1][0], p[2][0], p[3][0]);
        const __m256d dy = _mm256_setr_pd(p[0][1], p[1][1], p[2][1], p[3][1]);
        const __m256d dz = _mm256_setr_pd(p[0][2], p[1][2], p[2][2], p[3][2]);
        __m256d f[3];
        for (int j = 0; j < 3; ++j) {
            f[j] = _mm256_add_pd(
                _mm256_add_pd(_mm256_mul_pd(dx, splat(cell_.inv[0][j])), _mm256_mul_pd(dy, splat(cell_.inv[1][j]))),
                _mm256_mul_pd(dz, splat(cell_.inv[2][j])));
            f[j] = _mm256_sub_pd(f[j], round_away4(f[j]));
        }
        const __m256d bx = cartesian4(cell_, f[0], f[1], f[2], 0), by = cartesian4(cell_, f[0], f[1], f[2], 1),
                      bz = cartesian4(cell_, f[0], f[1], f[2], 2);
        const __m256d best_sq = dot4(bx, by, bz);
        // Lanes left to operator(): not finite (a NaN fails the comparison), or beyond the search's cap.
        __m256d bad = _mm256_cmp_pd(best_sq, splat(std::numeric_limits<double>::max()), _CMP_NLE_UQ);
        for (int j = 0; j < 3; ++j) bad = _mm256_or_pd(bad, cmp_gt(_mm256_mul_pd(best_sq, splat(column_sq_[j])), cap));
        // Four rounded images too short for any listed vector to matter (the first step's limit
        // below the shortest, and within the list's reach): each is its own shortest image, as the
        // steps below would leave it. Most displacements of a pair walk below a reach are so.
        {
            const __m256d limit = _mm256_mul_pd(_mm256_mul_pd(splat(4.0), best_sq), widen);
            const __m256d settled = _mm256_andnot_pd(
                bad, _mm256_and_pd(cmp_lt(limit, shortest), _mm256_cmp_pd(limit, reach_sq, _CMP_LE_OQ)));
            if (_mm256_movemask_pd(settled) == 0xF) {
                alignas(32) double out[3][4];
                _mm256_store_pd(out[0], bx);
                _mm256_store_pd(out[1], by);
                _mm256_store_pd(out[2], bz);
                for (int lane = 0; lane < 4; ++lane) p[lane] = {out[0][lane], out[1][lane], out[2][lane]};
                continue;
            }
        }
        __m256d vx = bx, vy = by, vz = bz, v_sq = best_sq;
        __m256d n0 = _mm256_setzero_pd(), n1 = n0, n2 = n0;
        __m256d done = _mm256_setzero_pd();
        for (int step = 0; step <= kMaxSteps; ++step) {
            const __m256d limit = _mm256_mul_pd(_mm256_mul_pd(splat(4.0), v_sq), widen);
            bad = _mm256_or_pd(bad, _mm256_andnot_pd(done, cmp_gt(limit, reach_sq)));
            const __m256d open = _mm256_andnot_pd(_mm256_or_pd(done, bad), _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
            if (_mm256_movemask_pd(open) == 0) break;
            __m256d found = _mm256_setzero_pd();
            // Each lane's step: the index of its vector in the list and the step's sign.
            __m256i which = _mm256_setzero_si256();
            __m256d sign = one;
            for (std::size_t index = 0; index < lattice_.size(); ++index) {
                const Lattice& l = lattice_[index];
                const __m256d length_sq = splat(l.length_sq);
                // Lanes still looking, for which this vector is short enough to matter.
                const __m256d looking =
                    _mm256_andnot_pd(found, _mm256_and_pd(open, _mm256_cmp_pd(length_sq, limit, _CMP_LE_OQ)));
                // The vectors are listed shortest first: none after this one matters to any lane.
                if (_mm256_movemask_pd(looking) == 0) break;
                const __m256d along =
                    _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, splat(l.v[0])), _mm256_mul_pd(vy, splat(l.v[1]))),
                                  _mm256_mul_pd(vz, splat(l.v[2])));
                const __m256d size = _mm256_andnot_pd(sign_bit, along);
                // No branch on whether a lane fails: which vector fails a lane follows no pattern a
                // branch could learn, and where none does every step below leaves the lanes as they are.
                const __m256d fails = _mm256_and_pd(looking, _mm256_cmp_pd(size, splat(l.half_lo), _CMP_NLT_UQ));
                const __m256d steps = _mm256_and_pd(fails, cmp_gt(size, splat(l.half_hi)));
                bad = _mm256_or_pd(bad, _mm256_andnot_pd(steps, fails));
                // A step against the sign of v . L: -L where it is positive, +L elsewhere.
                sign = _mm256_blendv_pd(sign, _mm256_blendv_pd(one, splat(-1.0), cmp_gt(along, _mm256_setzero_pd())),
                                        steps);
                which = _mm256_castpd_si256(_mm256_blendv_pd(
                    _mm256_castsi256_pd(which), _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(index))),
                    steps));
                found = _mm256_or_pd(found, fails);
            }
            const __m256d moved = _mm256_andnot_pd(bad, found);
            done = _mm256_or_pd(done, _mm256_andnot_pd(_mm256_or_pd(found, bad), open));
            if (_mm256_movemask_pd(moved) == 0) continue;
            // The steps' vectors, each lane's read by its index (lanes that do not move read the
            // first, and keep what they hold), times the step's sign: the products of the scalar steps.
            const __m256d lx = signed_step(lattice_columns_[0].data(), which, sign),
                          ly = signed_step(lattice_columns_[1].data(), which, sign),
                          lz = signed_step(lattice_columns_[2].data(), which, sign);
            const __m256d c0 = signed_step(lattice_columns_[3].data(), which, sign),
                          c1 = signed_step(lattice_columns_[4].data(), which, sign),
                          c2 = signed_step(lattice_columns_[5].data(), which, sign);
            vx = _mm256_blendv_pd(vx, _mm256_add_pd(vx, lx), moved);
            vy = _mm256_blendv_pd(vy, _mm256_add_pd(vy, ly), moved);
            vz = _mm256_blendv_pd(vz, _mm256_add_pd(vz, lz), moved);
            n0 = _mm256_blendv_pd(n0, _mm256_add_pd(n0, c0), moved);
            n1 = _mm256_blendv_pd(n1, _mm256_add_pd(n1, c1), moved);
            n2 = _mm256_blendv_pd(n2, _mm256_add_pd(n2, c2), moved);
            v_sq = _mm256_blendv_pd(v_sq, dot4(vx, vy, vz), moved);
        }
        // The image of the shift found, as operator() sums it; the rounded image where none.
        const __m256d g0 = _mm256_add_pd(f[0], n0), g1 = _mm256_add_pd(f[1], n1), g2 = _mm256_add_pd(f[2], n2);
        const __m256d still =
            _mm256_cmp_pd(_mm256_or_pd(_mm256_or_pd(_mm256_andnot_pd(sign_bit, n0), _mm256_andnot_pd(sign_bit, n1)),
                                       _mm256_andnot_pd(sign_bit, n2)),
                          _mm256_setzero_pd(), _CMP_EQ_OQ);
        alignas(32) double out[3][4];
        _mm256_store_pd(out[0], _mm256_blendv_pd(cartesian4(cell_, g0, g1, g2, 0), bx, still));
        _mm256_store_pd(out[1], _mm256_blendv_pd(cartesian4(cell_, g0, g1, g2, 1), by, still));
        _mm256_store_pd(out[2], _mm256_blendv_pd(cartesian4(cell_, g0, g1, g2, 2), bz, still));
        const int settled = _mm256_movemask_pd(_mm256_andnot_pd(bad, done));
        for (int lane = 0; lane < 4; ++lane) {
            if ((settled >> lane) & 1)
                p[lane] = {out[0][lane], out[1][lane], out[2][lane]};
            else
                p[lane] = (*this)(p[lane]);
        }
    }
    for (; i < count; ++i) d[i] = (*this)(d[i]);
}
#undef QUOR_AVX2
#endif

void NearestImage::many(Vec3d* d, std::size_t count) const {
#if defined(QUOR_PBC_AVX2)
    if (!perpendicular_ && have_avx2()) return many_avx2(d, count);
#endif
    for (std::size_t i = 0; i < count; ++i) d[i] = (*this)(d[i]);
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
