// Nematic order of tail-to-head vectors.

#include "quor_engine/plans/membrane/nematic.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {
// This is compared with squared lengths, so a vector shorter than about 1.5e-8 scaled units counts
// as having no direction.
constexpr double kEps = 2.220446049250313e-16;
}

// The old reference is dropped first, so a missing, non-finite or near-zero axis leaves the plan
// with none. Any other axis is stored at unit length, as {0, 0, 2} becomes {0, 0, 1}, which lets
// process_chunk use plain dot products as cosines.
NematicOrderPlan NematicOrderPlan::with_reference_axis(std::optional<std::array<double, 3>> axis) && {
    reference_.reset();
    if (axis) {
        const double n2 = (*axis)[0] * (*axis)[0] + (*axis)[1] * (*axis)[1] + (*axis)[2] * (*axis)[2];
        if (std::isfinite(n2) && n2 > kEps) {
            const double n = std::sqrt(n2);
            reference_ = std::array<double, 3>{(*axis)[0] / n, (*axis)[1] / n, (*axis)[2] / n};
        }
    }
    return std::move(*this);
}

// process_chunk indexes the frame rows and pairs tails_[k] with heads_[k] without checking, so it
// relies on these checks having passed. Clearing the buffers here lets one plan run again from
// frame zero.
void NematicOrderPlan::init(const System& system, const executor::Device&) {
    if (tails_.size() != heads_.size())
        throw TrajError::mismatch("nematic_order tail/head index vectors must have identical length");
    if (tails_.empty()) throw TrajError::mismatch("nematic_order requires at least one vector pair");
    for (const auto* list : {&tails_, &heads_})
        for (const std::uint32_t a : *list)
            if (a >= system.n_atoms()) throw TrajError::mismatch("nematic_order atom index out of bounds");
    if (!std::isfinite(length_scale) || !(length_scale > 0.0))
        throw TrajError::parse("nematic_order length_scale must be finite and > 0");
    time_.clear();
    data_.clear();
    frames_before_ = 0;
}

void NematicOrderPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const double s = length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const auto rows = chunk.frame(f);
        const quor_core::FrameBox box = chunk.box_of(f);
        double q[3][3] = {};
        double p2 = 0.0;
        std::size_t count = 0;
        for (std::size_t k = 0; k < tails_.size(); ++k) {
            const auto& t = rows[tails_[k]];
            const auto& h = rows[heads_[k]];
            quor_core::Vec3d d;
            if (pbc_) {
                const quor_core::Vec3d a{t[0] * s, t[1] * s, t[2] * s}, b{h[0] * s, h[1] * s, h[2] * s};
                d = quor_core::minimum_image_vector(a, b, box, s);
            } else {
                for (int i = 0; i < 3; ++i) d[i] = static_cast<double>(h[i] - t[i]) * s;
            }
            const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // The negated test also drops a NaN length. Skipped vectors are not counted, so the
            // averages below cover only the vectors that were kept.
            if (!(d2 > kEps)) continue;
            const double len = std::sqrt(d2);
            const double u[3] = {d[0] / len, d[1] / len, d[2] / len};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) q[i][j] += 1.5 * u[i] * u[j] - (i == j ? 0.5 : 0.0);
            if (reference_) {
                const double c = u[0] * (*reference_)[0] + u[1] * (*reference_)[1] + u[2] * (*reference_)[2];
                p2 += (3.0 * c * c - 1.0) / 2.0;
            }
            ++count;
        }
        std::array<double, 12> row{};
        // NaN in column 10 marks a frame with no value against a reference, either because none is
        // set or because no vector was kept. The other columns stay zero in a frame with no
        // vectors.
        row[10] = std::numeric_limits<double>::quiet_NaN();
        if (count > 0) {
            Eigen::Matrix3d m;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) m(i, j) = q[i][j] / static_cast<double>(count);
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(m);
            int best = 0;
            // The largest signed eigenvalue wins, not the largest in size: vectors spread evenly
            // in the x-y plane give 0.25, 0.25 and -0.5, and 0.25 is reported.
            for (int i = 1; i < 3; ++i)
                if (eig.eigenvalues()(i) > eig.eigenvalues()(best)) best = i;
            Eigen::Vector3d dir = eig.eigenvectors().col(best);
            if (reference_) {
                if (dir.dot(Eigen::Vector3d((*reference_)[0], (*reference_)[1], (*reference_)[2])) < 0.0) dir = -dir;
                row[10] = p2 / static_cast<double>(count);
            } else {
                // An eigenvector's sign is arbitrary. Making its largest component positive gives
                // a repeatable direction, so (0.1, -0.9, 0.4) is reported as (-0.1, 0.9, -0.4).
                int big = 0;
                for (int i = 1; i < 3; ++i)
                    if (std::fabs(dir(i)) > std::fabs(dir(big))) big = i;
                if (dir(big) < 0.0) dir = -dir;
            }
            row[0] = eig.eigenvalues()(best);
            for (int i = 0; i < 3; ++i) row[1 + i] = dir(i);
            row[4] = m(0, 0);
            row[5] = m(1, 1);
            row[6] = m(2, 2);
            row[7] = m(0, 1);
            row[8] = m(0, 2);
            row[9] = m(1, 2);
        }
        row[11] = static_cast<double>(count);
        for (const double v : row) data_.push_back(static_cast<float>(v));
        const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
        // Without a time the frame's index over the whole run is used. frames_before_ therefore
        // grows only after the loop: after a first chunk of 100 frames, the next one starts at
        // 100.
        time_.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(frames_before_ + f));
    }
    frames_before_ += chunk.n_frames;
}

executor::PlanOutput NematicOrderPlan::finalize() {
    executor::TimeSeries out;
    // The row count must be read before time_ is moved out below.
    out.rows = time_.size();
    out.cols = 12;
    out.time = std::exchange(time_, {});
    out.data = std::exchange(data_, {});
    return out;
}

}  // namespace quor_engine::plans
