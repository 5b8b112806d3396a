#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quor_core/constraint_penalty.hpp"

namespace constraint_penalty_test {

using quor_core::ConstraintMode;
using quor_core::ConstraintPenalty;
using quor_core::ConstraintSpec;
using quor_core::penalty_and_grad;
using quor_core::Row3;
namespace shape = quor_core::shape;

namespace {

void expect_penalty(const ConstraintPenalty& got, float value, Row3 grad, float violation, const std::string& what) {
    const float tol = 1e-5f;
    EXPECT_NEAR(got.value, value, tol * std::max(1.0f, std::abs(value))) << what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.grad[k], grad[k], tol * std::max(1.0f, std::abs(grad[k]))) << what;
    EXPECT_NEAR(got.violation, violation, tol * std::max(1.0f, violation)) << what;
}

const shape::Box kBox{{0, 0, 0}, {10, 10, 10}};
const shape::Cylinder kCyl{{0, 0, 0}, {0, 0, 2}, 1, 5};
const shape::Plane kFloor{{0, 0, 0}, {0, 0, 1}};
const shape::XyGauss kBump{{0, 0}, {1, 1}, 0, 1};

}  // namespace

TEST(ConstraintPenalty, KnownValues) {
    const float s3 = std::sqrt(3.0f);
    struct Case {
        const char* name;
        ConstraintSpec c;
        Row3 p;
        float value;
        Row3 grad;
        float violation;
    } cases[] = {
        {"sphere inside", {ConstraintMode::Inside, shape::Sphere{{0, 0, 0}, 1}}, {2, 0, 0}, 0.09f, {0.24f, 0, 0}, s3},
        {"sphere inside, held", {ConstraintMode::Inside, shape::Sphere{{0, 0, 0}, 1}}, {0.5f, 0, 0}, 0, {0, 0, 0}, 0},
        {"sphere outside", {ConstraintMode::Outside, shape::Sphere{{0, 0, 0}, 2}}, {1, 0, 0}, 0.09f, {-0.12f, 0, 0}, s3},
        {"box outside", {ConstraintMode::Outside, kBox}, {1, 5, 9}, 7, {1, 1, -1}, 5},
        {"box outside, on a face", {ConstraintMode::Outside, kBox}, {0, 5, 5}, 0, {0, 0, 0}, 0},
        {"box inside", {ConstraintMode::Inside, kBox}, {-1, 5, 13}, 10, {-2, 0, 6}, 3},
        {"cube inside", {ConstraintMode::Inside, shape::Cube{{0, 0, 0}, 2}}, {0, 3, 0}, 4, {0, 4, 0}, 2},
        {"cube outside", {ConstraintMode::Outside, shape::Cube{{0, 0, 0}, 2}}, {0.5f, -0.5f, 0}, 2, {-1, 1, 1}, 1},
        {"ellipsoid inside", {ConstraintMode::Inside, shape::Ellipsoid{{0, 0, 0}, {2, 1, 1}}}, {4, 0, 0}, 0.09f,
         {0.12f, 0, 0}, 3},
        {"ellipsoid outside", {ConstraintMode::Outside, shape::Ellipsoid{{0, 0, 0}, {2, 1, 1}}}, {0, 0.5f, 0},
         0.005625f, {0, -0.015f, 0}, 0.75f},
        {"cylinder inside", {ConstraintMode::Inside, kCyl}, {0, 2, -1}, 0.02f, {0, 0.02f, -0.02f}, 1},
        {"cylinder inside, above the top", {ConstraintMode::Inside, kCyl}, {0, 0, 7}, 0.04f, {0, 0, 0.04f}, 2},
        {"cylinder inside, zero axis", {ConstraintMode::Inside, shape::Cylinder{{0, 0, 0}, {0, 0, 0}, 1, 5}},
         {9, 9, 9}, 0, {0, 0, 0}, 0},
        {"cylinder outside, off the axis", {ConstraintMode::Outside, shape::Cylinder{{0, 0, 0}, {0, 0, 1}, 1, 5}},
         {5e-7f, 0, 1}, 0.01f, {0, 0, 0}, 1},
        {"cylinder outside", {ConstraintMode::Outside, kCyl}, {0.5f, 0, 1}, 0.0025f, {-0.01f, 0, 0}, 0.5f},
        {"cylinder outside, beyond the end", {ConstraintMode::Outside, kCyl}, {0, 0, 6}, 0, {0, 0, 0}, 0},
        {"plane above", {ConstraintMode::Above, kFloor}, {0, 0, -2}, 4, {0, 0, -4}, 2},
        {"plane above, long normal", {ConstraintMode::Above, shape::Plane{{0, 0, 0}, {0, 0, 2}}}, {0, 0, -2}, 16,
         {0, 0, -16}, 4},
        {"plane inside acts as above", {ConstraintMode::Inside, kFloor}, {0, 0, -2}, 4, {0, 0, -4}, 2},
        {"plane over acts as above", {ConstraintMode::Over, kFloor}, {0, 0, -2}, 4, {0, 0, -4}, 2},
        {"plane below", {ConstraintMode::Below, kFloor}, {0, 0, 3}, 9, {0, 0, 6}, 3},
        {"plane outside acts as below", {ConstraintMode::Outside, kFloor}, {0, 0, 3}, 9, {0, 0, 6}, 3},
        {"plane below, held", {ConstraintMode::Below, kFloor}, {0, 0, -3}, 0, {0, 0, 0}, 0},
        {"gauss above", {ConstraintMode::Above, kBump}, {0, 0, 0.5f}, 0.25f, {0, 0, -1}, 0.5f},
        {"gauss below", {ConstraintMode::Below, kBump}, {0, 0, 1.5f}, 0.25f, {0, 0, 1}, 0.5f},
        {"gauss outside acts as below", {ConstraintMode::Outside, kBump}, {0, 0, 1.5f}, 0.25f, {0, 0, 1}, 0.5f},
        {"gauss far away is flat", {ConstraintMode::Above, kBump}, {20, 0, -1}, 1, {0, 0, -2}, 1},
        {"above with a sphere", {ConstraintMode::Above, shape::Sphere{{0, 0, 0}, 1}}, {5, 5, 5}, 0, {0, 0, 0}, 0},
        {"below with a box", {ConstraintMode::Below, kBox}, {-5, 5, 5}, 0, {0, 0, 0}, 0},
    };
    for (const auto& c : cases) expect_penalty(penalty_and_grad(c.p, c.c), c.value, c.grad, c.violation, c.name);
}

TEST(ConstraintPenalty, GradientMatchesFiniteDifferences) {
    struct Case {
        ConstraintSpec c;
        Row3 p;
    } cases[] = {
        {{ConstraintMode::Inside, shape::Sphere{{1, 2, 3}, 1.5f}}, {2.5f, 3.1f, 2.2f}},
        {{ConstraintMode::Outside, shape::Sphere{{1, 2, 3}, 1.5f}}, {1.4f, 2.3f, 2.5f}},
        {{ConstraintMode::Inside, shape::Ellipsoid{{0, 0, 0}, {2, 1, 3}}}, {1.7f, 0.9f, -2.2f}},
        {{ConstraintMode::Outside, shape::Ellipsoid{{0, 0, 0}, {2, 1, 3}}}, {0.7f, -0.3f, 1.1f}},
        {{ConstraintMode::Inside, shape::Cylinder{{1, 0, 0}, {1, 1, 0}, 1, 4}}, {-1.5f, 0.3f, 2.4f}},
        {{ConstraintMode::Inside, shape::Cylinder{{1, 0, 0}, {1, 1, 0}, 1, 4}}, {5.0f, 4.0f, 1.5f}},
        {{ConstraintMode::Outside, shape::Cylinder{{1, 0, 0}, {1, 1, 0}, 1, 4}}, {2.5f, 2.0f, 0.4f}},
        {{ConstraintMode::Inside, kBox}, {-1.3f, 11.2f, 4}},
        {{ConstraintMode::Below, shape::Plane{{1, 1, 1}, {0.3f, -0.4f, 2}}}, {2, 0.5f, 3}},
        {{ConstraintMode::Above, shape::Plane{{1, 1, 1}, {0.3f, -0.4f, 2}}}, {2, 0.5f, -3}},
    };
    const float h = 1e-2f;
    for (const auto& c : cases) {
        const ConstraintPenalty at = penalty_and_grad(c.p, c.c);
        ASSERT_GT(at.value, 0.0f);
        for (int k = 0; k < 3; ++k) {
            Row3 up = c.p, down = c.p;
            up[k] += h;
            down[k] -= h;
            const float numeric = (penalty_and_grad(up, c.c).value - penalty_and_grad(down, c.c).value) / (2 * h);
            EXPECT_NEAR(at.grad[k], numeric, 2e-3f * std::max(1.0f, std::abs(numeric)))
                << "axis " << k << " of case at " << c.p[0] << "," << c.p[1] << "," << c.p[2];
        }
    }
}

}  // namespace constraint_penalty_test
