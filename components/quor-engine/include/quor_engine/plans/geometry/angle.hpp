#pragma once
// Angle and dihedral of selection centres, one value per frame (Series): the angle A-B-C at the
// vertex B, and the dihedral A-B-C-D. A site is its selection's centre of mass with
// `mass_weighted`, else its geometric centre. Off a CUDA device only the sites' atoms are read.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/math.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

struct SiteGpuState;

// The sites' atoms as a selected chunk holds them: each atom once, in the order of the sites, and
// each site's atoms as places in that list, beside the atoms' masses in the list's order. Empty
// where a site names an atom outside the system or one without a mass its weighting reads: those
// runs read whole frames.
struct SiteRows {
    std::vector<std::uint32_t> atoms;
    std::vector<std::vector<std::uint32_t>> sites;
    std::vector<float> masses;

    void build(std::span<const quor_core::Selection> sels, const quor_core::System& system, bool mass_weighted);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    // The centre of site `i` in frame `frame` of a chunk of the listed atoms, the value the centre of
    // its selection takes in the whole frame.
    quor_core::Vec3d centre(std::size_t i, const quor_core::FrameChunk& chunk, std::size_t frame, bool mass_weighted) const;
};

class AnglePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "AnglePlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    AnglePlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c, bool mass_weighted,
              bool pbc, bool degrees);
    ~AnglePlan();
    AnglePlan(AnglePlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const { return rows_.io_selection(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::array<quor_core::Selection, 3> sels_;
    SiteRows rows_;
    std::vector<float> values_;
    std::unique_ptr<SiteGpuState> gpu_state_;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
};

class DihedralPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DihedralPlan", .area = "geometry", .atoms = executor::AtomsRule::OwnOnCpu,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    DihedralPlan(quor_core::Selection sel_a, quor_core::Selection sel_b, quor_core::Selection sel_c,
                 quor_core::Selection sel_d, bool mass_weighted, bool pbc, bool degrees, bool range360);
    ~DihedralPlan();
    DihedralPlan(DihedralPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const { return rows_.io_selection(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

private:
    std::array<quor_core::Selection, 4> sels_;
    SiteRows rows_;
    std::vector<float> values_;
    std::unique_ptr<SiteGpuState> gpu_state_;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
    bool range360_;
};

}  // namespace quor_engine::plans

#include <optional>
#include <span>

#include "quor_engine/executor/plan.hpp"

namespace quor_engine::plans {

struct AngleDef {
    quor_core::Selection sel_a, sel_b, sel_c;
};

struct DihedralDef {
    quor_core::Selection sel_a, sel_b, sel_c, sel_d;
};

// Angles (3 sites) or dihedrals (4 sites) of a list of definitions per frame: Matrix frames x
// definitions. Reads only the atoms the definitions use, each once; CPU only.
class MultiSitePlan {
public:
    executor::FrameRequirements frame_requirements() const { return {pbc_, false}; }
    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

protected:
    MultiSitePlan(std::vector<std::vector<quor_core::Selection>> defs, bool mass_weighted, bool pbc, bool degrees,
                  bool range360);

private:
    void measure(const quor_core::FrameChunk& chunk, bool selected, const quor_core::System& system);

    std::vector<std::vector<quor_core::Selection>> defs_;
    std::vector<std::vector<std::vector<std::uint32_t>>> local_defs_;
    std::vector<std::uint32_t> preferred_atoms_;
    std::vector<float> preferred_masses_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    bool layout_ready_ = false;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
    bool range360_;
};

class MultiAnglePlan : public MultiSitePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MultiAnglePlan", .area = "geometry", .atoms = executor::AtomsRule::OwnAfterInit,
        .box = executor::BoxRule::PbcOption, .time = false, .chunk_atoms = executor::ChunkAtoms::IoSelection,
        .whole = executor::WholeRule::OwnAtoms, .merge = executor::MergeRule::Rows};

    MultiAnglePlan(const std::vector<AngleDef>& defs, bool mass_weighted, bool pbc, bool degrees);
};

class MultiDihedralPlan : public MultiSitePlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MultiDihedralPlan", .area = "geometry", .atoms = executor::AtomsRule::OwnAfterInit,
        .box = executor::BoxRule::PbcOption, .time = false, .chunk_atoms = executor::ChunkAtoms::IoSelection,
        .whole = executor::WholeRule::OwnAtoms, .merge = executor::MergeRule::Rows};

    MultiDihedralPlan(const std::vector<DihedralDef>& defs, bool mass_weighted, bool pbc, bool degrees, bool range360);
};

using PermuteDihedralsPlan = MultiDihedralPlan;

// RMS over the definitions of each dihedral's difference from its reference value (System
// reference coordinates or the run's first frame), folded into half a period: Series per frame.
class DihedralRmsPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DihedralRmsPlan", .area = "geometry", .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::ReferenceOption};

    DihedralRmsPlan(std::vector<DihedralDef> defs, bool reference_frame0, bool mass_weighted, bool pbc, bool degrees,
                    bool range360)
        : defs_(std::move(defs)),
          mass_weighted_(mass_weighted),
          pbc_(pbc),
          degrees_(degrees),
          range360_(range360),
          reference_frame0_(reference_frame0) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    float dihedral_at(const DihedralDef& d, const quor_core::FrameChunk& chunk, std::size_t frame,
                      const quor_core::System& system) const;

    std::vector<DihedralDef> defs_;
    std::vector<float> values_;
    std::optional<std::vector<float>> reference_values_;
    bool mass_weighted_;
    bool pbc_;
    bool degrees_;
    bool range360_;
    bool reference_frame0_;
};

}  // namespace quor_engine::plans
