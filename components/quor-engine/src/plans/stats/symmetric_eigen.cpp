#include "plans/stats/symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>
#include <limits>

#include "plans/frame_kernels.hpp"
#include "quor_core/cancel.hpp"

namespace quor_engine::plans {

namespace {

// The rotation (c, s) with c·a - s·b = r and s·a + c·b = 0.
void givens(double a, double b, double& c, double& s) {
    if (b == 0.0) {
        c = 1.0, s = 0.0;
    } else if (std::abs(b) > std::abs(a)) {
        const double t = -a / b;
        s = 1.0 / std::sqrt(1.0 + t * t);
        c = s * t;
    } else {
        const double t = -b / a;
        c = 1.0 / std::sqrt(1.0 + t * t);
        s = c * t;
    }
}

// One implicit QR step with a Wilkinson shift on the unreduced block [lo, hi] of the tridiagonal
// matrix (diagonal d, off-diagonal e), chasing the bulge down; turn(k, c, s) is told each rotation
// of columns k and k + 1.
template <class Turn>
void qr_step(Eigen::VectorXd& d, Eigen::VectorXd& e, Eigen::Index lo, Eigen::Index hi, Turn&& turn) {
    const double half = 0.5 * (d[hi - 1] - d[hi]);
    const double off2 = e[hi - 1] * e[hi - 1];
    double mu = d[hi];
    if (half == 0.0) mu -= std::abs(e[hi - 1]);
    else mu -= off2 / (half + std::copysign(std::hypot(half, e[hi - 1]), half));
    double x = d[lo] - mu;
    double bulge = e[lo];
    for (Eigen::Index k = lo; k < hi; ++k) {
        double c, s;
        givens(x, bulge, c, s);
        if (k > lo) e[k - 1] = c * x - s * bulge;
        const double dk = d[k], dk1 = d[k + 1], ek = e[k];
        d[k] = c * c * dk - 2.0 * c * s * ek + s * s * dk1;
        d[k + 1] = s * s * dk + 2.0 * c * s * ek + c * c * dk1;
        e[k] = c * s * (dk - dk1) + (c * c - s * s) * ek;
        if (k + 1 < hi) {
            bulge = -s * e[k + 1];
            e[k + 1] *= c;
        }
        x = e[k];
        turn(k, c, s);
    }
}

// The columns k and k + 1 of z turned by the rotation (c, s).
void turn_columns(Eigen::MatrixXd& z, Eigen::Index k, double c, double s) {
    const Eigen::Index rows = z.rows();
    double* zk = z.col(k).data();
    double* zk1 = z.col(k + 1).data();
    for (Eigen::Index i = 0; i < rows; ++i) {
        const double p = zk[i], q = zk1[i];
        zk[i] = c * p - s * q;
        zk1[i] = s * p + c * q;
    }
}

// The matrix (lower triangle) scaled to unit size and reduced to tridiagonal form in place: the
// reflections I - tau v vᵀ stay below the subdiagonal of `a` (v₀ = 1 implied), `d` and `e` hold
// the tridiagonal matrix. Returns the scale, 0 for a zero matrix (nothing reduced).
double tridiagonalize(Eigen::MatrixXd& a, Eigen::VectorXd& d, Eigen::VectorXd& e, Eigen::VectorXd& tau) {
    const Eigen::Index n = a.rows();
    // Scaled to unit size so that squares neither overflow nor vanish.
    const double scale = a.triangularView<Eigen::Lower>().toDenseMatrix().cwiseAbs().maxCoeff();
    if (scale == 0.0) return 0.0;
    a.triangularView<Eigen::Lower>() /= scale;

    // Householder reduction: column k is mapped onto its first entry below the diagonal by the
    // reflection I - tau v vᵀ (v stored below that entry, with v₀ = 1). With p = tau B v and
    // w = p - (tau/2)(pᵀv) v the trailing block B becomes B - v wᵀ - w vᵀ; its first column is
    // brought up to date first, so that the next reflection is known, and every other column is
    // updated and multiplied into the next step's B v in the same pass.
    e = Eigen::VectorXd::Zero(n);
    tau = Eigen::VectorXd::Zero(n);
    if (n < 3) {
        if (n >= 2) e[n - 2] = a(n - 1, n - 2);
        d = a.diagonal();
        return scale;
    }
    const std::size_t ld = static_cast<std::size_t>(n);
    double* const base = a.data();
    const auto column = [&](Eigen::Index j) { return base + static_cast<std::size_t>(j) * ld + static_cast<std::size_t>(j); };
    const auto reflect = [&](Eigen::Index k) {
        auto tail = a.col(k).tail(n - k - 1);
        double beta = 0.0;
        tail.makeHouseholderInPlace(tau[k], beta);
        e[k] = beta;
        tail[0] = 1.0;
    };
    Eigen::VectorXd y = Eigen::VectorXd::Zero(n), w(n);
    reflect(0);
    {
        const double* v = column(0) + 1;  // rows 1 .. n - 1
        for (Eigen::Index j = 1; j < n; ++j) {
            const std::size_t off = static_cast<std::size_t>(j - 1);
            y[j - 1] += detail::reduce_column(column(j), static_cast<std::size_t>(n - j), nullptr, nullptr, 0.0, 0.0,
                                              v + off, v[off], y.data() + off);
        }
    }
    for (Eigen::Index k = 0; k + 2 < n; ++k) {
        quor_core::poll_cancel();
        const Eigen::Index m = n - k - 1;  // the trailing block: rows and columns k + 1 .. n - 1
        const double* v = column(k) + 1;
        auto vv = Eigen::Map<const Eigen::VectorXd>(v, m);
        auto ww = w.head(m);
        ww = tau[k] * y.head(m);
        ww -= (0.5 * tau[k] * ww.dot(vv)) * vv;
        const double* wp = ww.data();
        // The block's first column, then the next reflection from it.
        detail::reduce_column(column(k + 1), static_cast<std::size_t>(m), v, wp, v[0], wp[0], nullptr, 0.0, nullptr);
        const bool next = k + 3 < n;
        if (next) reflect(k + 1);
        const double* x = column(k + 1) + 1;  // the next reflection: rows k + 2 .. n - 1
        y.head(m - 1).setZero();
        for (Eigen::Index j = k + 2; j < n; ++j) {
            const std::size_t at = static_cast<std::size_t>(j - k - 1);  // row j within the block
            const std::size_t off = static_cast<std::size_t>(j - k - 2);  // row j within the next
            const double t = detail::reduce_column(column(j), static_cast<std::size_t>(n - j), v + at, wp + at, v[at],
                                                   wp[at], next ? x + off : nullptr, next ? x[off] : 0.0,
                                                   next ? y.data() + off : nullptr);
            if (next) y[static_cast<Eigen::Index>(off)] += t;
        }
    }
    if (n >= 2) e[n - 2] = a(n - 1, n - 2);
    d = a.diagonal();
    return scale;
}

// QR steps on the trailing unreduced block until every off-diagonal entry is negligible; false
// when the step budget runs out first.
template <class Turn>
bool diagonalize(Eigen::VectorXd& d, Eigen::VectorXd& e, Turn&& turn) {
    const Eigen::Index n = d.size();
    const double eps = std::numeric_limits<double>::epsilon();
    const double tiny = (std::numeric_limits<double>::min)() / eps;
    Eigen::Index hi = n - 1;
    long budget = 30L * static_cast<long>(n);
    while (hi > 0) {
        for (Eigen::Index i = 0; i < hi; ++i)
            if (std::abs(e[i]) <= tiny || std::abs(e[i]) <= eps * (std::abs(d[i]) + std::abs(d[i + 1]))) e[i] = 0.0;
        while (hi > 0 && e[hi - 1] == 0.0) --hi;
        if (hi == 0) break;
        Eigen::Index lo = hi - 1;
        while (lo > 0 && e[lo - 1] != 0.0) --lo;
        if (--budget < 0) return false;
        quor_core::poll_cancel();
        qr_step(d, e, lo, hi, turn);
    }
    return true;
}

}  // namespace

SymmetricEigen symmetric_eigen(Eigen::MatrixXd a) {
    const Eigen::Index n = a.rows();
    SymmetricEigen out;
    out.values = Eigen::VectorXd::Zero(n);
    out.vectors = Eigen::MatrixXd::Identity(n, n);
    if (n == 0) return out;
    Eigen::VectorXd d, e, tau;
    const double scale = tridiagonalize(a, d, e, tau);
    if (scale == 0.0) return out;

    // Q = H₀ H₁ … gathered from the last reflection to the first.
    Eigen::MatrixXd& z = out.vectors;
    for (Eigen::Index k = n - 3; k >= 0; --k) {
        quor_core::poll_cancel();
        const Eigen::Index m = n - k - 1;
        if (tau[k] == 0.0) continue;
        const auto v = a.col(k).tail(m);
        auto block = z.bottomRightCorner(m, m);
        const Eigen::RowVectorXd vz = v.transpose() * block;
        block.noalias() -= (tau[k] * v) * vz;
    }
    out.converged = diagonalize(d, e, [&](Eigen::Index k, double c, double s) { turn_columns(z, k, c, s); });
    out.values = d * scale;
    return out;
}

SymmetricEigen symmetric_eigen_leading(const Eigen::Ref<const Eigen::MatrixXd>& original, std::size_t k) {
    Eigen::MatrixXd a = original;
    const Eigen::Index n = a.rows();
    const auto kept = static_cast<Eigen::Index>(std::min<std::size_t>(k, static_cast<std::size_t>(n)));
    SymmetricEigen out;
    out.values = Eigen::VectorXd::Zero(n);
    out.order.resize(static_cast<std::size_t>(n));
    std::iota(out.order.begin(), out.order.end(), Eigen::Index{0});
    out.vectors = Eigen::MatrixXd::Identity(n, kept);
    if (n == 0 || kept == 0) return out;
    const auto whole = [&](Eigen::MatrixXd m) {
        SymmetricEigen all = symmetric_eigen(std::move(m));
        out.values = all.values;
        out.converged = all.converged;
        std::stable_sort(out.order.begin(), out.order.end(),
                         [&](Eigen::Index x, Eigen::Index y) { return out.values[x] > out.values[y]; });
        for (Eigen::Index r = 0; r < kept; ++r) out.vectors.col(r) = all.vectors.col(out.order[static_cast<std::size_t>(r)]);
        return out;
    };
    // Each kept rotation is applied to each vector asked for, one entry pair at a time: past a
    // sixteenth of the vectors, turning every column at once costs less.
    if (16 * kept > n) return whole(std::move(a));
    // The rotations are kept rather than applied: three numbers each, a few per matrix entry. A
    // matrix that takes many more than usual is solved whole instead, from the caller's copy.
    Eigen::VectorXd d, e, tau;
    const double scale = tridiagonalize(a, d, e, tau);
    if (scale == 0.0) return out;
    struct Turn {
        Eigen::Index k;
        double c, s;
    };
    std::vector<Turn> turns;
    const std::size_t most = 8 * static_cast<std::size_t>(n) * static_cast<std::size_t>(n) + 1024;
    // Room for the usual count at once (about two per matrix entry), so that the list is not
    // copied as it grows: address space only until written.
    turns.reserve(std::min(most, 3 * static_cast<std::size_t>(n) * static_cast<std::size_t>(n) + 1024));
    bool overflow = false;
    out.converged = diagonalize(d, e, [&](Eigen::Index at, double c, double s) {
        if (turns.size() < most) turns.push_back({at, c, s});
        else overflow = true;
    });
    if (overflow) return whole(original);
    out.values = d * scale;
    std::stable_sort(out.order.begin(), out.order.end(),
                     [&](Eigen::Index x, Eigen::Index y) { return out.values[x] > out.values[y]; });
    // Column j of Q R₁ R₂ … R_m: the unit vector j turned by the rotations from the last to the
    // first, then reflected by the reflections from the last to the first; the vectors side by
    // side, a row of them per coordinate, so that each rotation turns two rows at once.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> y =
        Eigen::MatrixXd::Zero(n, kept);
    for (Eigen::Index r = 0; r < kept; ++r) y(out.order[static_cast<std::size_t>(r)], r) = 1.0;
    std::size_t since_poll = 0;
    for (auto t = turns.rbegin(); t != turns.rend(); ++t) {
        if (++since_poll == 65536) {
            quor_core::poll_cancel();
            since_poll = 0;
        }
        double* p = y.row(t->k).data();
        double* q = y.row(t->k + 1).data();
        for (Eigen::Index r = 0; r < kept; ++r) {
            const double a0 = p[r], b0 = q[r];
            p[r] = t->c * a0 + t->s * b0;
            q[r] = t->c * b0 - t->s * a0;
        }
    }
    for (Eigen::Index h = n - 3; h >= 0; --h) {
        const Eigen::Index m = n - h - 1;
        if (tau[h] == 0.0) continue;
        const auto v = a.col(h).tail(m);
        auto rows = y.bottomRows(m);
        const Eigen::RowVectorXd vy = v.transpose() * rows;
        rows.noalias() -= (tau[h] * v) * vy;
    }
    out.vectors = y;
    return out;
}

bool symmetric_eigen_krylov(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t k, std::size_t block,
                            std::size_t most_vectors, SymmetricEigen& out) {
    const Eigen::Index n = a.rows();
    const auto kk = static_cast<Eigen::Index>(k), b = static_cast<Eigen::Index>(std::max<std::size_t>(block, 1));
    const Eigen::Index most = std::min<Eigen::Index>(static_cast<Eigen::Index>(most_vectors), n);
    if (n == 0 || kk == 0 || kk + b > most) return false;
    // The basis V and A V, grown a block at a time; each new block is made orthogonal to the
    // basis (twice, for rounding) and within itself.
    Eigen::MatrixXd v(n, most), av(n, most);
    std::mt19937_64 rng(0x5eed);
    std::normal_distribution<double> g(0.0, 1.0);
    const auto fresh = [&] {
        Eigen::MatrixXd w(n, b);
        for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = g(rng);
        return w;
    };
    Eigen::Index m = 0;
    const auto add_block = [&](Eigen::MatrixXd w) {
        for (int pass = 0; pass < 2; ++pass)
            if (m > 0) w -= v.leftCols(m) * (v.leftCols(m).transpose() * w);
        Eigen::Index added = 0;
        for (Eigen::Index c = 0; c < w.cols() && m < most; ++c) {
            Eigen::VectorXd x = w.col(c);
            for (int pass = 0; pass < 2; ++pass)
                if (m > 0) x -= v.leftCols(m) * (v.leftCols(m).transpose() * x);
            const double length = x.norm();
            if (!(length > 1e-10 * std::max(1.0, w.col(c).norm()))) continue;  // in the space already
            v.col(m) = x / length;
            av.col(m).noalias() = a * v.col(m);
            ++m;
            ++added;
        }
        return added;
    };
    if (add_block(fresh()) == 0) return false;
    Eigen::Index last = 0;  // where the newest block starts
    while (true) {
        quor_core::poll_cancel();
        if (m >= kk + b) {
            // The Rayleigh-Ritz pairs of the space, largest first, and their residuals.
            const Eigen::MatrixXd h = v.leftCols(m).transpose() * av.leftCols(m);
            const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> small(0.5 * (h + h.transpose()));
            if (small.info() != Eigen::Success) return false;
            const Eigen::VectorXd& theta = small.eigenvalues();  // ascending
            const double top = std::max(std::abs(theta[m - 1]), std::abs(theta[0]));
            if (!(top > 0.0) || !std::isfinite(top)) return false;
            const Eigen::MatrixXd y = small.eigenvectors().rightCols(kk).rowwise().reverse();
            const Eigen::MatrixXd ritz = v.leftCols(m) * y;
            const Eigen::MatrixXd residual = av.leftCols(m) * y - ritz * theta.tail(kk).reverse().asDiagonal();
            bool done = true;
            for (Eigen::Index r = 0; r < kk && done; ++r) done = residual.col(r).norm() <= 1e-10 * top;
            if (done) {
                out.values = theta.tail(kk).reverse();
                out.vectors.resize(n, kk);
                for (Eigen::Index r = 0; r < kk; ++r) out.vectors.col(r) = ritz.col(r) / ritz.col(r).norm();
                out.order.resize(static_cast<std::size_t>(kk));
                std::iota(out.order.begin(), out.order.end(), Eigen::Index{0});
                out.converged = true;
                return true;
            }
        }
        if (m >= most) return false;
        const Eigen::Index from = last;
        last = m;
        // A space that A keeps to (a matrix of low rank, an exact start) grows from a fresh block.
        if (add_block(av.middleCols(from, m - from)) == 0 && add_block(fresh()) == 0) return false;
    }
}

}  // namespace quor_engine::plans
