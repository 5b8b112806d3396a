#pragma once
// Electrostatic potential across a slab: the charge density of a selection in slices along one axis,
// averaged over frames, then integrated twice (trapezoid rule) into the field and the potential.
// Field = 18.095128179727826 x first integral (V/nm when lengths are in nm), potential = minus that
// factor x second integral. Frames may be centred on a centre selection, the mean density and mean
// field subtracted before integrating (correct), slices at either end left out of the integrals, and
// the profiles mirror-averaged (symmetrize, which implies centring). The first frame fixes the slice
// count and whether the box is followed. CPU only; whole frames.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct PotentialOptions {
    std::size_t axis = 2;
    double bin = 0.25;
    std::optional<std::size_t> n_slices;
    bool symmetrize = false;
    bool correct = false;
    std::size_t discard_start = 0;
    std::size_t discard_end = 0;
    double length_scale = 1.0;
};

// Cumulative trapezoid integral of `values` with step dx over [start, n - end_discard); 0 elsewhere.
std::vector<double> integrate_profile(std::span<const double> values, std::size_t start, std::size_t end_discard,
                                      double dx);

class PotentialPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "PotentialPlan", .area = "membrane",
        .cell = executor::CellRule::AnyOptions};

    PotentialPlan(quor_core::Selection selection, std::vector<double> charges, PotentialOptions options = {})
        : selection_(std::move(selection)), charges_(std::move(charges)), opt_(options) {}
    PotentialPlan with_center_selection(quor_core::Selection center) && {
        center_ = std::move(center);
        return std::move(*this);
    }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    double center_coordinate(std::span<const quor_core::Row4> frame, double period) const;
    void first_frame(std::span<const quor_core::Row4> frame, const quor_core::FrameBox& box);

    quor_core::Selection selection_;
    std::vector<double> charges_;
    PotentialOptions opt_;
    std::optional<quor_core::Selection> center_;
    std::optional<quor_core::Selection> active_center_;
    std::vector<double> center_mass_;  // per centre atom, negative or missing masses as 0
    std::size_t n_ = 0;
    double lo_ = 0, hi_ = 0;
    std::vector<double> density_;
    std::size_t n_frames_ = 0;
    double extent_sum_ = 0, area_ = 0;
    bool used_box_ = false, centred_ = false, initialised_ = false;
};

}  // namespace quor_engine::plans
