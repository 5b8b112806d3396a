#pragma once
// Torsion states and ring-atom distance histograms.
//
// Torsions come from a selection's ascending atom list cut into consecutive quadruples (a, b, c, d);
// atoms left over are ignored. Each dihedral falls into one of four states, tested in this order:
// 0 for |phi| > 150 degrees, 1 for |phi| < 30, 2 for phi > 0, 3 otherwise (NaN included).
//
// TorsionDiffusionPlan and ToroidalDiffusionPlan return, per frame, the fraction of torsions in each
// state (Matrix frames x 4); the toroidal plan can weight torsions by mass and count state
// transitions over a frame lag. MultiPuckerPlan histograms the distances of selected atoms from
// their geometric centre, one row of `bins` values per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

// The state (0..3) of a dihedral angle in degrees.
std::uint8_t torsion_state(double phi_degrees) noexcept;

struct TorsionStats {
    std::vector<std::array<float, 4>> fractions;     // one row per frame
    std::vector<std::vector<std::uint8_t>> states;   // per frame, one byte per torsion (when collected)
};

// State fractions of the chunk's frames. Weighted by the mean mass of each torsion's atoms when
// `mass_weighted` and the mass list covers the chunk's atoms. Throws TrajError (Mismatch)
// "dihedral axis has zero length" when b and c coincide.
TorsionStats torsion_stats_detailed(const quor_core::FrameChunk& chunk, std::span<const float> masses,
                                    const quor_core::Selection& selection, bool mass_weighted, bool collect_states);

// Torsion quadruples uploaded for the state-count launcher.
struct TorsionGpuState {
    quor_gpu::DeviceBuffer<std::uint32_t> torsions;
    std::size_t n_torsions = 0;
};

class TorsionDiffusionPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "TorsionDiffusionPlan", .area = "transport", .whole = executor::WholeRule::OwnAtoms};

    explicit TorsionDiffusionPlan(quor_core::Selection selection);

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::vector<float> state_fractions_;
    std::optional<TorsionGpuState> gpu_torsions_;
};

class ToroidalDiffusionPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "ToroidalDiffusionPlan", .area = "transport", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    ToroidalDiffusionPlan(quor_core::Selection selection, bool mass_weighted = false, bool emit_transitions = false,
                          bool store_transition_states = false);

    // Frames between the compared states; 0 counts as 1.
    ToroidalDiffusionPlan with_transition_lag(std::size_t lag) &&;
    // Turns on the counting of transitions (and keeping every frame's states) for the runs that
    // read them back, whatever the construction asked.
    void count_transitions(bool store_states) noexcept {
        emit_transitions_ = true;
        store_transition_states_ = store_transition_states_ || store_states;
    }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    // (all counted transitions, fraction of them that changed state); (0, 0) before any count.
    std::pair<std::uint64_t, float> transition_rate() const noexcept;
    // Counts normalised per earlier state (rows), row-major; an empty row stays zero.
    std::array<float, 16> transition_matrix_flat() const noexcept;

    const std::array<std::uint64_t, 16>& transition_counts() const noexcept { return transition_counts_; }
    const std::vector<std::uint8_t>& transition_states() const noexcept { return transition_states_; }
    std::size_t transition_state_frames() const noexcept { return transition_state_frames_; }
    std::size_t n_torsions() const noexcept { return n_torsions_; }
    std::size_t transition_lag() const noexcept { return transition_lag_; }

private:
    quor_core::Selection selection_;
    bool mass_weighted_;
    std::size_t transition_lag_ = 1;
    bool emit_transitions_;
    bool store_transition_states_;
    std::vector<float> state_fractions_;
    std::array<std::uint64_t, 16> transition_counts_{};
    std::deque<std::vector<std::uint8_t>> lag_window_;
    std::vector<std::uint8_t> transition_states_;
    std::size_t transition_state_frames_ = 0;
    std::size_t n_torsions_ = 0;
    std::optional<TorsionGpuState> gpu_torsions_;
};

struct MultiPuckerGpuState;

class MultiPuckerPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MultiPuckerPlan", .area = "protein", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    // Legacy mode, normalised, no range; `bins` 0 counts as 1.
    MultiPuckerPlan(quor_core::Selection selection, std::size_t bins);
    ~MultiPuckerPlan();
    MultiPuckerPlan(MultiPuckerPlan&&) noexcept;
    MultiPuckerPlan& operator=(MultiPuckerPlan&&) noexcept;

    bool histogram_mode = false;
    std::optional<float> range_max;
    bool normalize = true;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    // Distances of the selected atoms from their centre in frame f, appended to `out`.
    void frame_distances(const quor_core::FrameChunk& chunk, std::size_t f, std::vector<double>& out) const;
    void append_histogram_row(std::span<const double> distances, double range);

    quor_core::Selection selection_;
    std::size_t bins_;
    std::vector<float> histograms_;
    std::size_t frame_count_ = 0;
    std::vector<float> distances_;
    double max_distance_ = 0.0;
    std::unique_ptr<MultiPuckerGpuState> gpu_;
};

}  // namespace quor_engine::plans
