#pragma once
// Per-frame vectors and velocities: the vector between the centres of two selections, any number
// of centres and vectors in one pass, finite-difference velocities of selected atoms, and seeded
// random thermal velocities. CPU only; every plan returns a Matrix with one row per frame.
//
// The centre plans read only the union of their atom lists. Their centres on that path use the
// tolerant rule of center_of_local_selection: a negative or NaN mass counts as zero and a weight
// sum that is not positive falls back to the plain mean.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/randomize.hpp"

namespace quor_engine::plans {

using executor::Device;
using executor::PlanOutput;
using quor_core::FrameChunk;
using quor_core::Selection;
using quor_core::System;
using quor_core::Vec3d;

// The periodic option of the vector plans: true for "orthorhombic", false for "none", compared
// exactly. Throws std::runtime_error (RuntimeError in Python) "pbc must be 'orthorhombic' or
// 'none'" otherwise.
bool parse_vector_pbc(std::string_view text);

// Centre of the rows at `local` positions of frame `frame` of a selected-atom chunk; `atoms` maps a
// position to its atom index, whose System mass weighs it when `mass_weighted`. (0, 0, 0) for an
// empty list.
Vec3d center_of_local_selection(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> local,
                                std::span<const std::uint32_t> atoms, std::span<const float> masses,
                                bool mass_weighted) noexcept;

// center_of_local_selection with its weights looked up once for a run: the positions it sums
// and their weights (or none, for the plain mean), for chunks of `n_atoms` rows mapped by `atoms`.
// centre() gives center_of_local_selection's values, its sums taken in four interleaved parts
// (equal to the last bit of a double but for the rounding the order changes).
struct LocalCentre {
    std::vector<std::uint32_t> rows;
    std::vector<double> weights;  // empty: the plain mean
    double total = 0.0;           // the weights' sum, in the list's order
    const std::uint32_t* atoms = nullptr;
    std::size_t n_atoms = 0, n_mapped = 0;

    void prepare(std::span<const std::uint32_t> local, std::span<const std::uint32_t> chunk_atoms,
                 std::size_t chunk_rows, std::span<const float> masses, bool mass_weighted);
    bool prepared_for(std::span<const std::uint32_t> chunk_atoms, std::size_t chunk_rows) const noexcept {
        return atoms == chunk_atoms.data() && n_mapped == chunk_atoms.size() && n_atoms == chunk_rows;
    }
    Vec3d centre(const quor_core::Row4* frame_rows) const noexcept;
};

// Vector from the centre of `sel_a` to the centre of `sel_b`: Matrix frames x 3, ångström.
class VectorPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "VectorPlan", .area = "geometry", .atoms = executor::AtomsRule::InitListNonEmpty,
        .box = executor::BoxRule::PbcOption, .time = false, .chunk_atoms = executor::ChunkAtoms::IoSelection,
        .whole = executor::WholeRule::OwnAtoms, .merge = executor::MergeRule::Rows};

    VectorPlan(Selection sel_a, Selection sel_b, bool mass_weighted = true, bool pbc = false);

    void init(const System& system, const Device& device);
    executor::FrameRequirements frame_requirements() const { return {pbc_, false}; }
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

private:
    Selection sel_a_, sel_b_;
    bool mass_weighted_;
    bool pbc_;
    std::vector<std::uint32_t> preferred_atoms_, local_a_, local_b_;
    LocalCentre centre_a_, centre_b_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// One command of MultiVectorPlan: a centre of one list, or a vector between the centres of two.
struct MultiVectorCommand {
    enum class Kind : std::uint8_t { Center, Vector };
    Kind kind = Kind::Center;
    Selection sel_a;  // the centre's list, or the vector's start
    Selection sel_b;  // the vector's end (unused by a centre)
    bool mass_weighted = false;
    bool pbc = false;  // vectors only

    static MultiVectorCommand center(Selection selection, bool mass_weighted);
    static MultiVectorCommand vector(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc);
};

// Centres and vectors of all commands, per frame 3 values per command in command order.
class MultiVectorPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MultiVectorPlan", .area = "geometry", .atoms = executor::AtomsRule::InitListNonEmpty,
        .box = executor::BoxRule::AnyCommandPbc, .time = false, .frames_hint = executor::FramesHintRule::ReserveVectors,
        .chunk_atoms = executor::ChunkAtoms::IoSelection, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    explicit MultiVectorPlan(std::vector<MultiVectorCommand> commands);

    void set_frames_hint(std::optional<std::size_t> hint);
    void init(const System& system, const Device& device);
    executor::FrameRequirements frame_requirements() const { return {needs_box_, false}; }
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

    // Appends each index not yet in the preferred atom list, in order.
    void add_preferred(std::span<const std::uint32_t> atoms);
    std::span<const std::uint32_t> preferred_atoms() const noexcept { return preferred_.atoms(); }

private:
    struct LocalCommand {
        MultiVectorCommand::Kind kind;
        std::vector<std::uint32_t> a, b;
        bool mass_weighted;
        bool pbc;
    };
    std::vector<MultiVectorCommand> commands_;
    AtomUnion preferred_;
    std::vector<LocalCommand> local_commands_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
    bool needs_box_ = false;
};

// Velocities of the selected atoms by differences of consecutive frames: Matrix frames x
// 3 * atoms, ångström per ps. The first frame is all zeros; a step that cannot be taken from the
// frame times is 1.0.
class GetVelocityPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "GetVelocityPlan", .area = "geometry", .atoms = executor::AtomsRule::AlwaysOwn,
        .box = executor::BoxRule::Never, .chunk_atoms = executor::ChunkAtoms::IoSelection};

    explicit GetVelocityPlan(Selection selection);

    void init(const System& system, const Device& device);
    std::span<const std::uint32_t> io_selection() const { return selection_.view(); }
    void process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System& system,
                                const Device& device);
    PlanOutput finalize();

private:
    Selection selection_;
    std::vector<Vec3d> prev_positions_;
    bool has_prev_ = false;
    std::optional<double> prev_time_;
    double time_scale_ = 1.0;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Random thermal velocities of the selected atoms in Å/ps, drawn anew every frame from the
// Maxwell-Boltzmann distribution: sigma = sqrt(kB T / m) per component (m in g/mol), from a seeded
// generator restarted at every init. Matrix frames x 3 * atoms.
class SetVelocityPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SetVelocityPlan", .area = "geometry"};

    explicit SetVelocityPlan(Selection selection, double temperature = 298.0, std::uint64_t seed = 10);

    void init(const System& system, const Device& device);
    void process_chunk(const FrameChunk& chunk, const System& system, const Device& device);
    PlanOutput finalize();

private:
    Selection selection_;
    double temperature_;
    std::uint64_t seed_;
    SeededDraws rng_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

}  // namespace quor_engine::plans
