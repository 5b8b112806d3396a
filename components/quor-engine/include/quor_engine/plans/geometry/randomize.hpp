#pragma once
// Ion randomisation: every residue holding a selected ion trades places (one rigid translation each)
// with a solvent residue drawn by a seeded generator, optionally keeping ions `by` Å away from the
// `around` atoms and `overlap` Å away from each other. Residues are told apart by residue number.
// All atoms of every frame are returned; the draws do not depend on the chunk size.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/trajectory.hpp"

namespace quor_engine::plans {

// The seeded generator of the randomising plans: a 64-bit linear congruential state.
class SeededDraws {
public:
    explicit SeededDraws(std::uint64_t seed = 0) : state_(seed) {}
    // A uniform double in [0, 1).
    double uniform() noexcept {
        state_ = state_ * 6364136223846793005ULL + 1ULL;
        return static_cast<double>(state_ >> 11) * 0x1.0p-53;
    }
    // A position among n >= 1 candidates.
    std::size_t pick(std::size_t n) noexcept;
    std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

struct RandomizeGpuState;

class RandomizeIonsPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "RandomizeIonsPlan", .area = "geometry"};

    RandomizeIonsPlan(quor_core::Selection selection, std::optional<std::uint64_t> seed);
    ~RandomizeIonsPlan();
    RandomizeIonsPlan(RandomizeIonsPlan&&) noexcept;

    // Negative or NaN `by` and `overlap` count as 0.
    RandomizeIonsPlan with_around(std::optional<quor_core::Selection> around, bool noimage, double by,
                                    double overlap) &&;
    RandomizeIonsPlan with_max_attempts(std::size_t count) &&;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    std::vector<float>& values() noexcept { return values_; }

private:
    struct Residue {
        std::vector<std::uint32_t> atoms;
        std::uint32_t anchor = 0;
    };

    quor_core::Selection selection_;
    std::optional<quor_core::Selection> around_;
    double by_ = 0.0;
    double overlap_ = 0.0;
    bool noimage_ = false;
    std::size_t max_attempts_ = 1000;
    std::uint64_t seed_;
    SeededDraws rng_;
    std::vector<Residue> ion_residues_, solvent_residues_;
    std::vector<std::uint32_t> around_atoms_;
    std::vector<float> values_;
    std::unique_ptr<RandomizeGpuState> gpu_state_;
};

using RandomizeIonsTrajectoryPlan = TrajectoryPlan<RandomizeIonsPlan, FrameHint::Immediate>;

}  // namespace quor_engine::plans
