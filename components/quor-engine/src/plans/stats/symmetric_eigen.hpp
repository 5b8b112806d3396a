#pragma once
// Eigenvalues and eigenvectors of a dense symmetric matrix, in steps short enough to poll the
// cancellation check between them: Householder reduction to tridiagonal form one column at a
// time, the reflections gathered one at a time, then implicit QR steps with Wilkinson shifts, each
// applied to the eigenvectors at once. Large covariance matrices (thousands of coordinates) take
// tens of seconds in all, so a stop asked for in the middle ends the work within one step.

#include <Eigen/Dense>

namespace quor_engine::plans {

struct SymmetricEigen {
    Eigen::VectorXd values;   // unsorted
    Eigen::MatrixXd vectors;  // unit eigenvectors, one per column, in the order of `values`
    bool converged = true;
};

// `a` is read from its lower triangle and consumed. Throws quor_core::Cancelled when the installed
// cancellation check asks to stop.
SymmetricEigen symmetric_eigen(Eigen::MatrixXd a);

}  // namespace quor_engine::plans
