// The leading eigenvectors alone against the whole solve: every value equal, each vector the
// whole solve's column of that value to rounding, sign included.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "plans/stats/symmetric_eigen.hpp"

namespace quor_engine::plans {
namespace plans_stats_symmetric_eigen_test {
namespace {

Eigen::MatrixXd random_symmetric(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Eigen::MatrixXd x(n, n + 3);
    for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = g(rng);
    return x * x.transpose();  // a covariance: positive, spread values
}

TEST(SymmetricEigen, LeadingVectorsEqualTheWholeSolve) {
    struct Case {
        std::string name;
        Eigen::MatrixXd a;
        std::size_t k;
    };
    std::vector<Case> cases{{"one", Eigen::MatrixXd::Constant(1, 1, 2.5), 1},
                            {"two", random_symmetric(2, 1), 1},
                            {"three", random_symmetric(3, 2), 1},
                            {"random 80", random_symmetric(80, 3), 5},
                            {"random 200", random_symmetric(200, 4), 12},
                            {"zero", Eigen::MatrixXd::Zero(40, 40), 2}};
    // Repeated values: the diagonal of 1, 1, 2, 2, 3, 3, ... turned by a fixed orthogonal matrix.
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(64, 64);
    for (Eigen::Index i = 0; i < 64; ++i) d(i, i) = static_cast<double>(i / 2 + 1);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(random_symmetric(64, 5));
    const Eigen::MatrixXd q = qr.householderQ();
    cases.push_back({"pairs", q * d * q.transpose(), 3});
    // A matrix of rank two among many coordinates, as few frames give.
    const Eigen::MatrixXd low = random_symmetric(96, 6).leftCols(2);
    cases.push_back({"rank two", low * low.transpose(), 2});

    for (const Case& c : cases) {
        const SymmetricEigen whole = symmetric_eigen(c.a);
        const SymmetricEigen lead = symmetric_eigen_leading(c.a, c.k);
        ASSERT_TRUE(whole.converged && lead.converged) << c.name;
        ASSERT_EQ(lead.values.size(), whole.values.size()) << c.name;
        for (Eigen::Index i = 0; i < whole.values.size(); ++i) EXPECT_EQ(lead.values[i], whole.values[i]) << c.name;
        ASSERT_EQ(lead.vectors.cols(), static_cast<Eigen::Index>(c.k)) << c.name;
        ASSERT_EQ(lead.order.size(), static_cast<std::size_t>(whole.values.size())) << c.name;
        for (std::size_t r = 0; r + 1 < lead.order.size(); ++r)
            EXPECT_GE(lead.values[lead.order[r]], lead.values[lead.order[r + 1]]) << c.name;
        const double size = std::max(1.0, c.a.cwiseAbs().maxCoeff());
        for (std::size_t r = 0; r < c.k; ++r) {
            const Eigen::Index j = lead.order[r];
            const Eigen::VectorXd v = lead.vectors.col(static_cast<Eigen::Index>(r));
            EXPECT_LT((v - whole.vectors.col(j)).cwiseAbs().maxCoeff(), 1e-10) << c.name << " vector " << r;
            EXPECT_LT((c.a * v - whole.values[j] * v).norm(), 1e-9 * size) << c.name << " vector " << r;
        }
    }
}

TEST(SymmetricEigen, ManyLeadingVectorsTakeTheWholeSolve) {
    // Past a sixteenth of the coordinates the columns come from the whole solve, exactly.
    const Eigen::MatrixXd a = random_symmetric(48, 7);
    const SymmetricEigen whole = symmetric_eigen(a);
    const SymmetricEigen lead = symmetric_eigen_leading(a, 20);
    for (std::size_t r = 0; r < 20; ++r)
        EXPECT_EQ(lead.vectors.col(static_cast<Eigen::Index>(r)), whole.vectors.col(lead.order[r]));
    EXPECT_EQ(symmetric_eigen_leading(a, 100).vectors.cols(), 48);
}

TEST(SymmetricEigen, KrylovLeadingPairsEqualTheWholeSolveToRounding) {
    // Values falling away as a trajectory's do, values in pairs, and a matrix of rank three: the
    // leading pairs of the Krylov space are the whole solve's, to rounding (signs aside).
    Eigen::MatrixXd falling = Eigen::MatrixXd::Zero(300, 300), pairs = falling;
    for (Eigen::Index i = 0; i < 300; ++i) {
        falling(i, i) = 100.0 * std::pow(0.85, static_cast<double>(i));
        pairs(i, i) = 100.0 / static_cast<double>(i / 2 + 1);
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(random_symmetric(300, 8));
    const Eigen::MatrixXd q = qr.householderQ();
    const Eigen::MatrixXd low = random_symmetric(300, 9).leftCols(3);
    const std::vector<std::pair<std::string, Eigen::MatrixXd>> cases{{"falling", q * falling * q.transpose()},
                                                                     {"pairs", q * pairs * q.transpose()},
                                                                     {"rank three", low * low.transpose()}};
    for (const auto& [name, a] : cases) {
        SymmetricEigen krylov;
        ASSERT_TRUE(symmetric_eigen_krylov(a, 6, 8, 150, krylov)) << name;
        const SymmetricEigen whole = symmetric_eigen_leading(a, 6);
        const double size = a.cwiseAbs().maxCoeff();
        ASSERT_EQ(krylov.values.size(), 6) << name;
        for (std::size_t r = 0; r < 6; ++r) {
            const double want = whole.values[whole.order[r]];
            EXPECT_NEAR(krylov.values[static_cast<Eigen::Index>(r)], want, 1e-9 * size) << name << " value " << r;
            const Eigen::VectorXd v = krylov.vectors.col(static_cast<Eigen::Index>(r));
            EXPECT_LT((a * v - want * v).norm(), 1e-8 * size) << name << " vector " << r;
            // Within a pair, or past the rank, any unit vector of the value's space is an eigenvector.
            if (name == "falling" || (name == "rank three" && r < 3)) {
                EXPECT_NEAR(std::abs(v.dot(whole.vectors.col(static_cast<Eigen::Index>(r)))), 1.0, 1e-9) << name;
            }
        }
    }
    // Values crowded at the top (a square random covariance) in too small a space: nothing, and the
    // whole solve is the way.
    SymmetricEigen none;
    EXPECT_FALSE(symmetric_eigen_krylov(random_symmetric(300, 11), 6, 2, 40, none));
}

}  // namespace
}  // namespace plans_stats_symmetric_eigen_test
}  // namespace quor_engine::plans
