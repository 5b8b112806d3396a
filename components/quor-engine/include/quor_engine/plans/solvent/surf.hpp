#pragma once
// Surface area of a selection per frame: the axis-aligned bounding box ("bbox"), the Shrake-Rupley
// solvent-accessible surface on probe-inflated spheres ("sasa", optionally with per-atom and
// per-residue areas and the enclosed volume, also on a CUDA device), or the analytic LCPO
// approximation ("lcpo"). Lengths in ångström, areas in Å^2, volumes in Å^3; no periodic images.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

enum class SurfAlgorithm : std::uint8_t { Bbox, Lcpo, Sasa };
enum class RadiiMode : std::uint8_t { Gb, Parse, Vdw };

struct SurfOptions {
    SurfAlgorithm algorithm = SurfAlgorithm::Lcpo;
    float probe_radius = 1.4f;
    std::size_t n_sphere_points = 64;
    std::optional<std::vector<float>> radii;  // one base radius per context atom ("sasa")
    float offset = 0.0f;
    float nbrcut = 2.5f;
    std::optional<quor_core::Selection> solute_selection;
    RadiiMode radii_mode = RadiiMode::Gb;
    bool atom_area = false;
    bool volume = false;
    bool residue_area = false;
};

namespace surf {

// The element symbol used for radii and LCPO types: the trimmed, upper-cased element text when it
// is one of C, F, H, N, O, P, S, CL, MG, else "CL" / "MG" for names starting so, else the name's
// first character (upper-cased).
std::string atom_symbol(const quor_core::System& system, std::size_t atom);
// One base radius per context atom: explicit radii, or the System's radii of the mode, or the
// mode's table; each max(value + offset, 0).
std::vector<double> resolve_radii_with_offset(const quor_core::System& system, std::span<const std::uint32_t> atoms,
                                              const std::optional<std::vector<float>>& radii, RadiiMode mode,
                                              double offset);
// n >= 8 unit vectors spread over the sphere on a golden-angle spiral.
std::vector<std::array<double, 3>> fibonacci_sphere(std::size_t n);

struct LcpoTarget {
    std::uint32_t atom = 0;
    double radius = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;
};

struct LcpoWorkspace {
    std::vector<std::uint32_t> neighbour_atoms;  // participating atoms above the radius threshold
    std::vector<double> neighbour_radii;
    std::vector<LcpoTarget> targets;             // selected atoms among them, in the same order
    double constant_area = 0.0;                  // selected atoms at or below the threshold
    bool built = false;
};

// Bonds naming `atom` (heavy partners only with `heavy_only`): the System's bonds for the atoms they
// name, and bonds by covalent distances in its reference coordinates wherever one end is an atom the
// bond list leaves out (all of them when there is no bond list); 0 without either.
std::size_t inferred_bond_count(const quor_core::System& system, std::size_t atom, bool heavy_only);
// The atoms taking part are the solute's when `solute` is given, else the selection's. Bonds by
// distance are taken in the system's reference coordinates, else in `frame` (every atom's row).
LcpoWorkspace build_lcpo_workspace(const quor_core::System& system, std::span<const std::uint32_t> selection,
                                   std::optional<std::span<const std::uint32_t>> solute, double offset,
                                   double probe_radius, double threshold, std::span<const quor_core::Row4> frame = {});
// The LCPO area of one frame (rows: the frame's coordinates of every atom), at least 0.
double lcpo_frame_area(const LcpoWorkspace& ws, std::span<const quor_core::Row4> rows);

}  // namespace surf

struct SurfGpuState;

class SurfPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "SurfPlan", .area = "protein", .atoms = executor::AtomsRule::SurfOptions,
        .chunk_atoms = executor::ChunkAtoms::Plan, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    SurfPlan(quor_core::Selection selection, SurfOptions options);
    ~SurfPlan();
    SurfPlan(SurfPlan&&) noexcept;
    SurfPlan& operator=(SurfPlan&&) noexcept;

    SurfPlan with_radii(std::optional<std::vector<float>> radii) &&;
    SurfPlan with_n_sphere_points(std::size_t n) &&;
    SurfPlan with_solute_selection(std::optional<quor_core::Selection> solute) &&;

    void init(const quor_core::System& system, const executor::Device& device);
    std::optional<std::span<const std::uint32_t>> io_selection() const;
    // The atoms a runner sizes chunks by, read before init (the declaration's ChunkAtoms::Plan).
    executor::ChunkSizing chunk_sizing() const;
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device);
    executor::PlanOutput finalize();

    const quor_core::Selection& selection() const noexcept { return selection_; }
    const SurfOptions& options() const noexcept { return opt_; }

private:
    bool details() const { return opt_.atom_area || opt_.volume || opt_.residue_area; }
    // The context atoms: the solute when given, else the selection.
    std::span<const std::uint32_t> context() const;
    void sasa_frame(std::span<const quor_core::Row4> rows, bool selected_rows);
    void bbox_frame(std::span<const quor_core::Row4> rows, bool selected_rows);

    quor_core::Selection selection_;
    SurfOptions opt_;
    std::vector<double> radii_;  // base radius per context atom
    std::vector<std::array<double, 3>> points_;
    std::vector<std::size_t> slots_;  // context position of each selected atom
    std::vector<std::int32_t> residue_ids_;
    std::vector<std::size_t> residue_of_;
    surf::LcpoWorkspace lcpo_;
    std::vector<float> total_, atom_area_, volume_, residue_area_;
    std::size_t n_frames_ = 0;
    // Set on a new plan; every init sets it only when the plan then reads only its own atoms.
    bool selected_io_ = true;
    std::unique_ptr<SurfGpuState> gpu_;
};

// The surface plan with "sasa" by default, "bbox" or "sasa" only, and the LCPO threshold fixed.
class MolSurfPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "MolSurfPlan", .area = "protein", .atoms = executor::AtomsRule::SurfOptions,
        .chunk_atoms = executor::ChunkAtoms::Selection, .chunk_list = true, .whole = executor::WholeRule::OwnAtoms,
        .merge = executor::MergeRule::Rows};

    MolSurfPlan(quor_core::Selection selection, SurfOptions options);

    void init(const quor_core::System& system, const executor::Device& device) { inner_.init(system, device); }
    std::optional<std::span<const std::uint32_t>> io_selection() const { return inner_.io_selection(); }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device) {
        inner_.process_chunk(chunk, system, device);
    }
    void process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                const quor_core::System& system, const executor::Device& device) {
        inner_.process_chunk_selected(chunk, atoms, system, device);
    }
    executor::PlanOutput finalize() { return inner_.finalize(); }

    const quor_core::Selection& selection() const noexcept { return inner_.selection(); }

private:
    SurfPlan inner_;
};

}  // namespace quor_engine::plans
