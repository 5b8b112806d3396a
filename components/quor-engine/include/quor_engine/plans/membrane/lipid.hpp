#pragma once
// Lipid membrane plans and the helpers they share. A lipid is the set of selected atoms that share
// (chain id, residue number); lipid lists are ordered by that key. Every plan here computes on the
// CPU whatever device it is given, reads whole frames and needs an orthorhombic box in every frame.
// Coordinates and box lengths are multiplied by the plan's length scale before any use, so every
// length, cut-off and result is in the scaled unit. Results are LipidMatrixOutput records (rows are
// lipids, pairs or one summary row; columns are processed frames), or a LipidFlipFlopOutput.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"

namespace quor_engine::plans::lipid {

// One lipid: its selected atoms in ascending index order, its residue number and the residue it is
// (quor_core::residue_runs), which tells lipids apart whose numbers wrap.
struct ResidueGroup {
    std::vector<std::size_t> atoms;
    std::int32_t resid = 0;
    std::uint32_t run = 0;
};

struct Lengths3 {
    double x = 0, y = 0, z = 0;
};

// ---- Shared helpers ------------------------------------------------------------------------------

// The frames as the lipid plans read them. Every lipid (residue group) is made whole along its
// molecule links and moved by a lattice vector so that its centroid lies in the cell; with
// `centre_z`, heights are first taken in a cell shifted along z so that the membrane's centre (the
// circular mean of the z of its atoms) lies in the cell's middle, every atom wrapped into that
// cell, so that a bilayer split across the z faces reads as one. Frames without an orthorhombic
// box are left as read (the plans refuse them).
class MembraneView {
public:
    // `groups` are every residue group the plan reads, `membrane` the lipids whose centre is used.
    const quor_core::FrameChunk& prepare(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                                         std::span<const std::span<const ResidueGroup>> groups,
                                         std::span<const ResidueGroup> membrane, bool centre_z);
    void reset() {
        whole_ = {};
        ready_ = false;
    }

private:
    plans::WholeGroups whole_;
    std::vector<std::vector<std::size_t>> members_;
    bool ready_ = false;
    quor_core::FrameChunk view_;
};

// The lipids of a selection, ordered by chain id, then in atom order. Mismatch on an empty selection.
std::vector<ResidueGroup> groups_for_selection(const quor_core::System& system, const quor_core::Selection& selection);
// The orthorhombic box lengths of frame `f` of the chunk, unscaled. Mismatch without a box or with
// a triclinic one.
Lengths3 box_lengths(std::span<const quor_core::FrameBox> boxes, std::size_t f);
// A displacement component reduced to its nearest image (unchanged unless the length is positive
// and finite).
double wrap_delta(double d, double length);
// The flat cell ix * bins + iy of a point; an invalid axis (non-finite coordinate, length <= 0)
// falls in cell 0 along it.
std::size_t lateral_cell(double x, double y, double lx, double ly, std::size_t bins);
// As lateral_cell, but no cell at all when either axis is invalid.
std::optional<std::size_t> lateral_cell_strict(double x, double y, double lx, double ly, std::size_t bins);
// The local midplane height per cell of frame `f`, built from every atom of `lipids`; an empty cell
// takes the mean height of all counted atoms. `lx`, `ly` are unscaled.
std::vector<double> midpoint_grid(const quor_core::FrameChunk& chunk, std::size_t f,
                                  std::span<const ResidueGroup> lipids, std::size_t bins, double scale, double lx,
                                  double ly);
// Periodic Gaussian smoothing of an n x n grid, sigma in cells; sigma <= 0 or n = 0 copies.
std::vector<double> smooth_grid(std::span<const double> grid, std::size_t n, double sigma);
// The leaflet code of residue `row` at frame `frame` of a rows x cols matrix (one column serves
// every frame). Mismatch when the shape disagrees with the data or the entry is outside it.
std::int8_t leaflet_value(std::span<const std::int8_t> matrix, std::size_t rows, std::size_t cols, std::size_t row,
                          std::size_t frame);
// Mean wrapped distance of the members' centroids from `centre` (0 without members).
double mean_component_radius(const quor_core::FrameChunk& chunk, std::size_t f, std::span<const ResidueGroup> lipids,
                             std::span<const std::size_t> members, double scale, const Lengths3& centre,
                             const Lengths3& box);
// Smallest wrapped squared distance between `atoms` and every atom of the member lipids
// (+infinity when either side is empty).
double min_group_component_distance2(const quor_core::FrameChunk& chunk, std::size_t f,
                                     std::span<const std::size_t> atoms, std::span<const ResidueGroup> lipids,
                                     double scale, std::span<const std::size_t> members, const Lengths3& box);
// Frame-major values (n_items per frame) transposed into one row per item.
executor::PlanOutput matrix_output(std::string kind, std::span<const float> values, std::size_t n_items,
                                   std::size_t n_frames, std::span<const ResidueGroup> lipids);
// Values already row-major rows x cols.
executor::PlanOutput explicit_matrix_output(std::string kind, std::vector<float> values, std::size_t rows,
                                            std::size_t cols, std::vector<std::int32_t> residue_ids);

// A leaflet matrix handed in by the caller: n_residues rows, one column per frame or one in all.
struct LeafletMatrix {
    std::vector<std::int8_t> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Refuses (Mismatch) leaflets that are not one row per lipid of the plan's selection with one
// column per frame or one column: "{plan} leaflets must have shape (n_residues, n_frames) or
// (n_residues, 1)"; where the rows are not the selection's lipids, the refusal gives both counts and
// how leaflets assigned on another selection are taken (their rows by `residue_ids`).
void check_leaflet_rows(const LeafletMatrix& m, std::size_t lipids, std::string_view plan);
// The words of that refusal for a selection of `lipids` lipids and leaflets of `rows` rows.
std::string leaflet_rows_text(std::size_t rows, std::size_t lipids);

// ---- Leaflets and flip-flops ---------------------------------------------------------------------

// Upper (+1) or lower (-1) leaflet per lipid and frame from the lipid centroid's height against the
// local midplane; residues of the midplane selection lying wholly within `midplane_cutoff` of the
// midplane get 0.
class LipidLeafletPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidLeafletPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    explicit LipidLeafletPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
    LipidLeafletPlan with_midplane(quor_core::Selection midplane, double cutoff) &&;
    LipidLeafletPlan with_bins(std::size_t bins) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    MembraneView view_;
    quor_core::Selection selection_;
    std::optional<quor_core::Selection> midplane_selection_;
    double midplane_cutoff_ = 0.0;
    std::size_t bins_ = 1;
    std::vector<ResidueGroup> lipids_;
    std::vector<ResidueGroup> midplane_lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Leaflets of a curved membrane: lipids linked by atoms within `cutoff` form clusters; the two
// largest are the leaflets (+1 the one farther from the box centre when the two mean distances
// differ by more than a tenth of their mean, as for a vesicle; otherwise, as on a flat bilayer,
// the higher one), smaller clusters
// join the nearer leaflet, and residues of the midplane selection within `midplane_cutoff` of
// exactly one leaflet take its code (0 otherwise).
class LipidCurvedLeafletPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidCurvedLeafletPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    LipidCurvedLeafletPlan(quor_core::Selection selection, double cutoff)
        : selection_(std::move(selection)), cutoff_(cutoff) {}
    LipidCurvedLeafletPlan with_midplane(quor_core::Selection midplane, double cutoff) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    // Moves frame `f` of `chunk` along z so that the circular mean of the heights of `parts`
    // (lists of positions into the lipid list, each weighing alike) lies at the box centre.
    void centre_heights(quor_core::FrameChunk& chunk, std::size_t f,
                        const std::vector<std::vector<std::size_t>>& parts) const;
    quor_core::Selection selection_;
    double cutoff_;
    std::optional<quor_core::Selection> midplane_selection_;
    double midplane_cutoff_ = 0.0;
    std::vector<ResidueGroup> lipids_;
    std::unordered_set<std::uint32_t> midplane_resids_;
    std::vector<float> values_;
    MembraneView view_;
    std::size_t n_frames_ = 0;
};

struct FlipEvent {
    std::string label;  // "Success", "Fail" or "Ongoing"
    std::size_t start = 0;
    std::size_t end = 0;
    std::int8_t to_leaflet = 0;
};

// The flip-flop events of each residue in a per-frame leaflet matrix; a departure, an arrival or a
// return counts once it has lasted `frame_cutoff` frames. Trajectory frames are not read.
class LipidFlipFlopPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidFlipFlopPlan", .area = "membrane"};

    LipidFlipFlopPlan(std::vector<std::int8_t> leaflets, std::size_t n_residues, std::size_t n_frames,
                      std::vector<std::int32_t> residue_ids, std::size_t frame_cutoff = 1);

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk&, const quor_core::System&, const executor::Device&) {}
    executor::PlanOutput finalize();

    // The events of one residue's leaflet codes in time order.
    static std::vector<FlipEvent> events_of(std::span<const std::int8_t> row, std::size_t frame_cutoff);

private:
    std::vector<std::int8_t> leaflets_;
    std::size_t n_residues_;
    std::size_t n_frames_;
    std::vector<std::int32_t> residue_ids_;
    std::size_t frame_cutoff_;
};

// ---- Heights, thickness, tilt, registration ------------------------------------------------------

// Height of each lipid centroid of `height_selection` above the local midplane of `membrane`.
class LipidZPositionPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidZPositionPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    LipidZPositionPlan(quor_core::Selection membrane, quor_core::Selection height)
        : membrane_(std::move(membrane)), height_(std::move(height)) {}
    LipidZPositionPlan with_bins(std::size_t bins) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    MembraneView view_;
    quor_core::Selection membrane_, height_;
    std::size_t bins_ = 1;
    std::vector<ResidueGroup> membrane_lipids_, height_lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Vertical extent of each lipid (a lipid split across the box in z is measured through the boundary).
class LipidZThicknessPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidZThicknessPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    explicit LipidZThicknessPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    MembraneView view_;
    quor_core::Selection selection_;
    std::vector<ResidueGroup> lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Angle between the vector atom_b -> atom_a (paired by rank) and +z.
class LipidZAnglePlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidZAnglePlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    LipidZAnglePlan(quor_core::Selection atom_a, quor_core::Selection atom_b, bool degrees = true)
        : atom_a_(std::move(atom_a)), atom_b_(std::move(atom_b)), degrees_(degrees) {}

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    MembraneView view_;
    quor_core::Selection atom_a_, atom_b_;
    bool degrees_;
    std::vector<ResidueGroup> lipids_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Bilayer thickness per frame: mean over cells holding both leaflets of the difference of their
// mean atom heights.
class LipidMembraneThicknessPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidMembraneThicknessPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    LipidMembraneThicknessPlan(quor_core::Selection selection, LeafletMatrix leaflets)
        : selection_(std::move(selection)), leaflets_(std::move(leaflets)) {}
    LipidMembraneThicknessPlan with_bins(std::size_t bins) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    MembraneView view_;
    quor_core::Selection selection_;
    LeafletMatrix leaflets_;
    std::size_t bins_ = 1;
    std::vector<ResidueGroup> lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Pearson correlation per frame of the (smoothed) lateral densities of chosen lipids in the upper
// and the lower leaflet.
class LipidRegistrationPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidRegistrationPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    LipidRegistrationPlan(quor_core::Selection upper, quor_core::Selection lower, LeafletMatrix leaflets,
                          double gaussian_sd = 0.0)
        : upper_(std::move(upper)), lower_(std::move(lower)), leaflets_(std::move(leaflets)),
          gaussian_sd_(gaussian_sd > 0.0 ? gaussian_sd : 0.0) {}
    LipidRegistrationPlan with_bins(std::size_t bins) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    MembraneView view_;
    quor_core::Selection upper_, lower_;
    LeafletMatrix leaflets_;
    double gaussian_sd_;
    std::size_t bins_ = 1;
    std::vector<ResidueGroup> upper_lipids_, lower_lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// ---- Contacts between lipids ---------------------------------------------------------------------

// What the three contact plans share: lipids i < j touch when some pair of their atoms lies within
// `cutoff` (wrapped displacement).
class LipidContactPlanBase {
public:
    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);

protected:
    LipidContactPlanBase(quor_core::Selection selection, double cutoff, const char* tag)
        : selection_(std::move(selection)), cutoff_(cutoff), tag_(tag) {}
    // The contacting pairs (i < j, in order) of frame `f`.
    std::vector<std::pair<std::size_t, std::size_t>> contacts(const quor_core::FrameChunk& chunk,
                                                              std::size_t f) const;

    quor_core::Selection selection_;
    double cutoff_;
    const char* tag_;
    std::vector<ResidueGroup> lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// Number of lipids in contact with each lipid.
class LipidNeighbourPlan : public LipidContactPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidNeighbourPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    explicit LipidNeighbourPlan(quor_core::Selection selection, double cutoff = 10.0)
        : LipidContactPlanBase(std::move(selection), cutoff, "lipid_neighbours") {}
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();
};

// The full contact matrix per frame (row i * n + j of the result).
class LipidNeighbourMatrixPlan : public LipidContactPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidNeighbourMatrixPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    explicit LipidNeighbourMatrixPlan(quor_core::Selection selection, double cutoff = 10.0)
        : LipidContactPlanBase(std::move(selection), cutoff, "lipid_neighbour_matrix") {}
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();
};

// Size of the largest connected set of lipids per frame.
class LipidLargestClusterPlan : public LipidContactPlanBase {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidLargestClusterPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    explicit LipidLargestClusterPlan(quor_core::Selection selection, double cutoff = 10.0)
        : LipidContactPlanBase(std::move(selection), cutoff, "lipid_largest_cluster") {}
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();
};

// ---- Lateral diffusion and chain order ---------------------------------------------------------

// Lateral mean squared displacement of every lipid centroid per lag (every time origin), optionally
// relative to the lateral centroid of reference atoms. Centres and reference atoms are followed in
// time as `unwrap` says; under TimeUnwrap::Auto a run that meets a frame never wrapped takes every
// frame's positions as read, the frames before it too.
class LipidMsdPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidMsdPlan", .area = "membrane",
        .cell = executor::CellRule::AnyOptions};

    explicit LipidMsdPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
    LipidMsdPlan with_com_removal(quor_core::Selection reference) &&;

    double length_scale = 1.0;
    plans::TimeUnwrap unwrap = plans::TimeUnwrap::Auto;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::optional<quor_core::Selection> reference_selection_;
    std::vector<ResidueGroup> lipids_;
    std::vector<std::uint32_t> reference_;
    // Lateral paths per lipid: followed in time, and as read (taken when a track took the
    // positions as read).
    std::vector<std::vector<std::array<double, 2>>> paths_, read_paths_;
    // Lipids made whole before their centres are taken; centres and reference atoms followed
    // across the periodic boundaries frame to frame (each step taken at its nearest image).
    plans::WholeGroups whole_;
    bool whole_ready_ = false;
    plans::NoJumpTrack track_, ref_track_;  // the lipids' centres and the reference atoms, unwrapped
    std::vector<quor_core::Vec3d> unwrapped_, ref_unwrapped_;
};

// Chain order parameter per lipid and frame: mean of (3 cos^2 - 1) / 2 over the bonds between
// consecutive selected atoms against z or a caller-supplied normal per lipid and frame.
class LipidSccPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidSccPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    explicit LipidSccPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
    // Normals flattened residue-major, then frame, then x, y, z (n_frames 1 serves every frame).
    LipidSccPlan with_normals(std::vector<float> normals, std::size_t n_residues, std::size_t n_frames) &&;

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    std::optional<std::vector<float>> normals_;
    std::size_t normal_residues_ = 0, normal_frames_ = 0;
    std::vector<ResidueGroup> lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

// ---- Area per lipid ------------------------------------------------------------------------------

// Area per lipid and frame from the periodic two-dimensional Voronoi cells of the selected atoms of
// each leaflet (x-y projection); a lipid outside both leaflets in a frame reports NaN.
class LipidAreaPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LipidAreaPlan", .area = "membrane",
    .merge = executor::MergeRule::Rows, .cell = executor::CellRule::AnyOptions};

    LipidAreaPlan(quor_core::Selection selection, LeafletMatrix leaflets)
        : selection_(std::move(selection)), leaflets_(std::move(leaflets)) {}

    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection selection_;
    LeafletMatrix leaflets_;
    std::vector<ResidueGroup> lipids_;
    std::vector<float> values_;
    std::size_t n_frames_ = 0;
};

struct Site2 {
    double x = 0, y = 0;
};

// The area of each site's Voronoi cell among `sites` in a periodic lx x ly box (sites already
// reduced into the box). Cells are built by clipping the box-sized rectangle centred on the site
// with the bisectors of the other sites and their eight neighbouring images. Sites at one place
// (within 1e-12 on both axes, images included) share the cell of that place equally, so the areas
// always add up to the box area.
std::vector<double> periodic_voronoi_areas(std::span<const Site2> sites, double lx, double ly);

}  // namespace quor_engine::plans::lipid
