#include "plans/stats/symmetric_eigen.hpp"

#include <cmath>
#include <limits>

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
// matrix (diagonal d, off-diagonal e), chasing the bulge down and turning the columns of z alike.
void qr_step(Eigen::VectorXd& d, Eigen::VectorXd& e, Eigen::Index lo, Eigen::Index hi, Eigen::MatrixXd& z) {
    const double half = 0.5 * (d[hi - 1] - d[hi]);
    const double off2 = e[hi - 1] * e[hi - 1];
    double mu = d[hi];
    if (half == 0.0) mu -= std::abs(e[hi - 1]);
    else mu -= off2 / (half + std::copysign(std::hypot(half, e[hi - 1]), half));
    double x = d[lo] - mu;
    double bulge = e[lo];
    const Eigen::Index rows = z.rows();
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
        double* zk = z.col(k).data();
        double* zk1 = z.col(k + 1).data();
        for (Eigen::Index i = 0; i < rows; ++i) {
            const double p = zk[i], q = zk1[i];
            zk[i] = c * p - s * q;
            zk1[i] = s * p + c * q;
        }
    }
}

}  // namespace

SymmetricEigen symmetric_eigen(Eigen::MatrixXd a) {
    const Eigen::Index n = a.rows();
    SymmetricEigen out;
    out.values = Eigen::VectorXd::Zero(n);
    out.vectors = Eigen::MatrixXd::Identity(n, n);
    if (n == 0) return out;
    // Scaled to unit size so that squares neither overflow nor vanish.
    const double scale = a.triangularView<Eigen::Lower>().toDenseMatrix().cwiseAbs().maxCoeff();
    if (scale == 0.0) return out;
    a.triangularView<Eigen::Lower>() /= scale;

    // Householder reduction: column k is mapped onto its first entry below the diagonal by the
    // reflection I - tau v vᵀ (v stored below that entry, with v₀ = 1).
    Eigen::VectorXd d(n), e = Eigen::VectorXd::Zero(n), tau = Eigen::VectorXd::Zero(n);
    for (Eigen::Index k = 0; k + 2 < n; ++k) {
        quor_core::poll_cancel();
        const Eigen::Index m = n - k - 1;
        auto tail = a.col(k).tail(m);
        double beta = 0.0;
        tail.makeHouseholderInPlace(tau[k], beta);
        e[k] = beta;
        tail[0] = 1.0;
        auto rest = a.bottomRightCorner(m, m);
        // p = tau B v, w = p - (tau/2)(pᵀv) v, B ← B - v wᵀ - w vᵀ.
        Eigen::VectorXd w = tau[k] * (rest.selfadjointView<Eigen::Lower>() * tail);
        w -= (0.5 * tau[k] * w.dot(tail)) * tail;
        rest.selfadjointView<Eigen::Lower>().rankUpdate(tail, w, -1.0);
    }
    if (n >= 2) e[n - 2] = a(n - 1, n - 2);
    d = a.diagonal();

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

    // QR steps on the trailing unreduced block until every off-diagonal entry is negligible.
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
        if (--budget < 0) {
            out.converged = false;
            break;
        }
        quor_core::poll_cancel();
        qr_step(d, e, lo, hi, z);
    }
    out.values = d * scale;
    return out;
}

}  // namespace quor_engine::plans
