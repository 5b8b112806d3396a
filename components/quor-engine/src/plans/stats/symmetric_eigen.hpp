#pragma once
// Eigenvalues and eigenvectors of a dense symmetric matrix, in steps short enough to poll the
// cancellation check between them: Householder reduction to tridiagonal form one column at a
// time, the reflections gathered one at a time, then implicit QR steps with Wilkinson shifts, each
// applied to the eigenvectors at once. Large covariance matrices (thousands of coordinates) take
// tens of seconds in all, so a stop asked for in the middle ends the work within one step.

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

namespace quor_engine::plans {

struct SymmetricEigen {
    Eigen::VectorXd values;   // unsorted
    Eigen::MatrixXd vectors;  // unit eigenvectors, one per column, in the order of `values`
                              // (symmetric_eigen_leading: of `order`'s first entries)
    std::vector<Eigen::Index> order;  // symmetric_eigen_leading: positions of `values`, largest first
    bool converged = true;
};

// `a` is read from its lower triangle and consumed. Throws quor_core::Cancelled when the installed
// cancellation check asks to stop.
SymmetricEigen symmetric_eigen(Eigen::MatrixXd a);

// Every eigenvalue, and the eigenvectors of the `k` largest only (ties in the order of `values`),
// by the same reduction and QR steps as symmetric_eigen: the rotations are kept and applied to
// those k vectors alone, so each equals symmetric_eigen's column to rounding, sign included. `a`
// is read from its lower triangle and left as it is.
SymmetricEigen symmetric_eigen_leading(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t k);

// The `k` largest eigenvalues and their eigenvectors alone (`a` read whole, both triangles
// filled), from a block Krylov space grown from a
// fixed pseudo-random block of `block` vectors (block >= 1) and the Rayleigh-Ritz pairs in it: no
// reduction of the whole matrix. `values` holds the k values (largest first, `order` 0 .. k - 1).
// Nothing (false) unless every pair's residual |A v - l v| is below 1e-10 of the largest value
// within a space of `most_vectors`; the whole solve is then the way. A value repeated more than
// `block` times among the k can be missed, as any Krylov method can miss it.
bool symmetric_eigen_krylov(const Eigen::Ref<const Eigen::MatrixXd>& a, std::size_t k, std::size_t block,
                            std::size_t most_vectors, SymmetricEigen& out);

}  // namespace quor_engine::plans
