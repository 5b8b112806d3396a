#pragma once
// Ring pucker: per frame the largest distance of a ring atom from the ring's centroid
// ("max_radius") or the RMS distance from the best-fit plane ("amplitude"), optionally with the
// phase (degrees in [0, 360)) of the out-of-plane displacement around the ring. The phase numbers
// the atoms along the ring: in selection order when that order is a ring path, else along the
// ring's bonds (without bonds, each atom's two nearest ring atoms in the first frame) from the
// selection's first atom towards its ring neighbour that comes first in the selection. A selection
// of four or more atoms that is no single ring is refused when the phase is asked.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

struct PuckerGpuState;

class PuckerPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PuckerPlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::IoSelection};

    enum class Metric : std::uint8_t { MaxRadius, Amplitude };

    PuckerPlan(quor_core::Selection selection, Metric metric, bool return_phase);
    ~PuckerPlan();
    PuckerPlan(PuckerPlan&&) noexcept;

    // ASCII lower-cased, not trimmed: "max_radius" or "amplitude". Throws TrajError (Invalid)
    // "metric must be 'max_radius' or 'amplitude'".
    static Metric metric_from_text(std::string_view text);

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // Off a CUDA device, the ring's atoms, each once.
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    // process_chunk on the CPU, with ring atom i at row sel[i] of each frame of `chunk`.
    void process_rows(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> sel);
    std::span<const std::uint32_t> selection() const noexcept { return selection_.view(); }
    // Series, or with the phase a Matrix frames x 2 of [value, phase].
    executor::PlanOutput finalize();

private:
    // Positions in the selection, in ring order, for the phase; built from the bonds at init or
    // from the first frame's distances.
    void order_ring(const std::vector<std::pair<std::size_t, std::size_t>>& links);

    quor_core::Selection selection_;
    OwnRows own_;  // the ring's atoms as a selected chunk holds them
    std::vector<std::size_t> ring_;
    bool ring_ready_ = false;
    // The ring links the bond list gives between selected atoms (positions in the selection); the
    // atoms it links to fewer than two others add their two nearest ring atoms of the first frame.
    std::vector<std::pair<std::size_t, std::size_t>> listed_links_;
    std::vector<float> values_;
    std::vector<float> phases_;
    std::unique_ptr<PuckerGpuState> gpu_state_;
    Metric metric_;
    bool return_phase_;
};

// The pucker of many rings in one pass over the frames: each ring measured as a PuckerPlan of its
// own selection measures it. finalize gives a Matrix frames x rings of the values, or with the
// phase frames x (2 rings): every ring's value, then every ring's phase.
class PuckerRingsPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "PuckerRingsPlan", .area = "geometry", .atoms = executor::AtomsRule::InitListNonEmpty,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    PuckerRingsPlan(std::vector<quor_core::Selection> rings, PuckerPlan::Metric metric, bool return_phase);
    PuckerRingsPlan(PuckerRingsPlan&&) noexcept = default;
    PuckerRingsPlan(const PuckerRingsPlan&) = delete;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    // The union of the rings' atoms, read alone.
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::vector<PuckerPlan> rings_;
    std::vector<std::uint32_t> atoms_;               // the rings' atoms, each once
    std::vector<std::vector<std::uint32_t>> local_;  // ring k's atoms as places in atoms_
    bool return_phase_;
};

}  // namespace quor_engine::plans
