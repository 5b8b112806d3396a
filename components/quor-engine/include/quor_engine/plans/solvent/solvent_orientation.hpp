#pragma once
// Orientation of three-atom solvent molecules around a solute. For every pair of a reference point
// (the solute's centre of mass, or every solute atom) and a molecule: r from the reference to atom
// 1, cos theta1 between r and the bisector from atom 1 towards atoms 2 and 3, and cos theta2 between
// r and the molecule's plane normal (or the vector from atom 2 to atom 3). Radial profiles of
// cos theta1 and 3 cos^2 theta2 - 1 with cumulative sums and a count density, and for molecules in a
// distance window the distributions of cos theta1 and |cos theta2|. The first frame fixes the bins.
// CPU only; whole frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// Reference points of one frame: the mass-weighted centre of the solute made whole about its first
// atom (non-positive masses weigh 1), or every solute atom's scaled position in order.
std::vector<quor_core::Vec3d> reference_positions(std::span<const quor_core::Row4> frame,
                                                  std::span<const std::uint32_t> solute,
                                                  std::span<const float> masses, double length_scale,
                                                  const quor_core::FrameBox& box, bool use_com);

struct SolventOrientationOptions {
    double r_min = 0.0;
    double r_max = 5.0;  // Å with length_scale 1, as are rbin and r_profile_max
    double cbin = 0.02;
    double rbin = 0.2;
    bool use_com = false;
    bool use_vector23 = false;
    std::optional<double> r_profile_max;
    double length_scale = 1.0;
};

class SolventOrientationPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SolventOrientationPlan", .area = "solvent",
        .cell = executor::CellRule::AnyOptions};

    SolventOrientationPlan(quor_core::Selection solute, std::vector<std::uint32_t> atom1,
                           std::vector<std::uint32_t> atom2, std::vector<std::uint32_t> atom3,
                           SolventOrientationOptions options = {})
        : solute_(std::move(solute)), a1_(std::move(atom1)), a2_(std::move(atom2)), a3_(std::move(atom3)),
          opt_(options) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void set_up_bins(const quor_core::FrameBox& box);

    quor_core::Selection solute_;
    std::vector<std::uint32_t> a1_, a2_, a3_;
    SolventOrientationOptions opt_;
    std::size_t n_refs_ = 0;
    bool ready_ = false, used_box_ = false;
    std::size_t ncos_ = 0, nabs_ = 0, nr_ = 0;
    double pmax_ = 0.0;
    std::vector<double> r_cos_, r_p2_;
    std::vector<std::uint64_t> r_count_, cos_hist_, abs_hist_;
    std::uint64_t window_count_ = 0;
    double window_cos_ = 0.0, window_p2_ = 0.0;
    std::size_t n_frames_ = 0;
};

}  // namespace quor_engine::plans
