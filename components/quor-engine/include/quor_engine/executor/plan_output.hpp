#pragma once
// The one result type of every analysis plan: PlanOutput, a tagged union of thirty kinds. Four
// kinds carry plain lists (Series, Matrix, Histogram, TimeSeries); the other twenty-six carry one
// result record each, declared here whatever plan fills them.
//
// Records are plain data: public fields, no operations, no invariant checks. Multi-dimensional
// data is one flat row-major list whose dimensions are `size` fields of the same record (frame 0
// of a frames x residues list first). Axis fields are indices 0, 1, 2 for x, y, z. Lists that a
// plan fills only on request are left empty. The field names are the keys under which results
// reach Python.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor_core/frame.hpp"

namespace quor_engine::executor {

// ---- The four plain kinds ------------------------------------------------------------------------

// A value series (per frame, per atom or per item) or flattened coordinates, frames x atoms x 3.
struct Series {
    std::vector<float> values;
};

struct Matrix {
    std::vector<float> data;  // rows x cols, row-major
    std::size_t rows = 0;
    std::size_t cols = 0;
};

struct Histogram {
    std::vector<float> centers;         // bin centres
    std::vector<std::uint64_t> counts;  // one per bin
};

struct TimeSeries {
    std::vector<float> time;  // one time or lag per row
    std::vector<float> data;  // rows x cols, row-major
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// ---- The twenty-six records ----------------------------------------------------------------------

// A pair-distance distribution accumulated over frames; the four lists have one entry per reported
// bin (only bins with a positive total when the plan compacts its output).
struct PairDistributionOutput {
    std::vector<float> bin_centers;     // (i + 0.5) x bin width
    std::vector<float> hist;            // total / max(n_frames, 1) / bin width
    std::vector<float> std;             // sample standard deviation of the per-frame count
    std::vector<std::uint64_t> counts;  // total count over all frames
    std::size_t n_frames = 0;
};

// Neighbour atoms per frame in compressed-row form.
struct NeighborListOutput {
    std::vector<std::uint64_t> offsets;  // frames + 1 entries, starting with 0
    std::vector<std::uint32_t> indices;  // atom indices, frame after frame
    std::vector<std::uint32_t> counts;   // atoms found per frame
    std::size_t frames = 0;
};

struct RdfOutput {
    std::vector<float> r;                // bin centres
    std::vector<float> gr;               // g(r) per bin
    std::vector<std::uint64_t> counts;   // raw pair count per bin
    std::vector<float> coordination;     // running coordination number, or empty
};

struct SurfaceOutput {
    std::vector<float> total_area;         // one per frame
    std::vector<float> atom_area;          // n_frames x n_atoms, or empty
    std::vector<float> volume;             // one per frame, or empty
    std::vector<float> residue_area;       // n_frames x n_residues, or empty
    std::vector<std::int32_t> residue_ids; // one per residue_area column, or empty
    std::size_t n_frames = 0;
    std::size_t n_atoms = 0;
    std::size_t n_residues = 0;
    // Which details were asked for: a run over no frames gives them with no rows.
    bool with_atom_area = false;
    bool with_volume = false;
    bool with_residue_area = false;
};

struct PersistenceOutput {
    std::vector<float> bond_autocorrelation;  // per bond separation
    std::vector<float> fit;                   // exp(-s / lp) per separation; zeros when lp <= 0
    float lb = 0.0f;
    float lp = 0.0f;
    float kuhn_length = 0.0f;  // 2 lp when lp > 0, else 0
};

// Rewritten coordinates of every frame a plan emits.
struct TrajectoryOutput {
    std::vector<float> coords;             // n_frames x n_atoms x 3, ångström
    std::vector<quor_core::FrameBox> box;  // one per frame when kept, else empty
    std::vector<float> time_ps;            // one per frame when the frames carried times, else empty
    std::size_t n_frames = 0;
    std::size_t n_atoms = 0;
};

struct DielectricOutput {
    std::vector<float> time;
    std::vector<float> rot_sq;
    std::vector<float> trans_sq;
    std::vector<float> rot_trans;
    float dielectric_rot = 0.0f;
    float dielectric_total = 0.0f;
    float mu_avg = 0.0f;  // debye
};

struct CurrentOutput {
    std::vector<float> conductivity_time;
    std::vector<float> conductivity;  // conductivity_rows x conductivity_cols
    std::vector<float> time;
    std::vector<float> md_sq;
    std::vector<float> mj_sq;
    std::vector<float> md_mj;
    std::optional<float> conductivity_static;
    std::size_t conductivity_rows = 0;
    std::size_t conductivity_cols = 0;
    float dielectric_rot = 0.0f;
    float dielectric_total = 0.0f;
    float mu_avg = 0.0f;
};

// Helix-bundle geometry; `frames` x `axes` values per per-axis field (x 3 for points and vectors).
struct BundleOutput {
    std::vector<std::string> labels;
    std::vector<float> time;
    std::vector<float> reference_axis;  // frames x 3
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> mid;
    std::vector<float> direction;
    std::vector<float> length;
    std::vector<float> distance;
    std::vector<float> z_shift;
    std::vector<float> tilt;
    std::vector<float> radial_tilt;
    std::vector<float> lateral_tilt;
    std::vector<float> kink;  // the four kink fields only with has_kink
    std::vector<float> kink_angle;
    std::vector<float> kink_radial;
    std::vector<float> kink_lateral;
    std::size_t frames = 0;
    std::size_t axes = 0;
    bool has_kink = false;
    bool use_z_reference = false;
    bool mass_weighted = false;
    bool used_box = false;
    float length_scale = 1.0f;
};

struct H2OrderOutput {
    std::vector<float> coordinate;
    std::vector<float> order;
    std::vector<float> dipole;  // dipole_rows x dipole_cols
    std::vector<std::uint64_t> counts;
    std::string dipole_unit = "debye";
    std::size_t axis = 2;
    std::array<float, 2> bounds{};
    float slice_width = 0.0f;
    std::size_t n_frames = 0;
    std::size_t dipole_rows = 0;
    std::size_t dipole_cols = 3;
    float length_scale = 1.0f;
    bool used_box = false;
};

struct HelixOutput {
    std::vector<std::string> labels;
    std::vector<float> time;
    std::vector<std::int32_t> fragment_start;
    std::vector<std::int32_t> fragment_end;
    std::vector<float> radius;
    std::vector<float> twist;
    std::vector<float> rise;
    std::vector<float> length;
    std::vector<float> dipole;
    std::vector<float> rmsd;
    std::vector<float> ca_phi;
    std::vector<float> phi;
    std::vector<float> psi;
    std::vector<float> hb3;
    std::vector<float> hb4;
    std::vector<float> hb5;
    std::vector<float> ellipticity;
    std::vector<std::uint8_t> fragment_mask;  // frames x residues, 0 or 1
    std::vector<float> residue_rmsd;          // frames x residues
    std::vector<float> helicity_fraction;     // per residue
    std::vector<float> jca_ha;                // per residue
    std::size_t frames = 0;
    std::size_t residues = 0;
    float length_scale = 1.0f;
    bool fit = false;
    bool check_each_frame = false;
    bool used_box = false;
};

struct HelixOrientOutput {
    std::vector<std::string> labels;
    std::vector<float> time;
    std::vector<float> axis;            // frames x residues x 3
    std::vector<float> center;          // frames x residues x 3
    std::vector<float> residue_vector;  // frames x residues x 3
    std::vector<float> normal;          // frames x residues x 3
    std::vector<float> rise;            // frames x residues, and the angles below likewise
    std::vector<float> radius;
    std::vector<float> twist;
    std::vector<float> bending;
    std::vector<float> tilt;
    std::vector<float> rotation;
    std::vector<float> theta1;
    std::vector<float> theta2;
    std::vector<float> theta3;
    std::size_t frames = 0;
    std::size_t residues = 0;
    bool use_sidechain = false;
    bool incremental = false;
    bool used_box = false;
    float length_scale = 1.0f;
};

struct HydOrderOutput {
    std::vector<float> sg_grid;          // dims[0] x dims[1] x dims[2]
    std::vector<float> sk_grid;
    std::vector<std::uint64_t> counts;
    std::vector<float> interface_lower;  // interface_blocks x interface_rows x interface_cols
    std::vector<float> interface_upper;
    std::optional<float> interface_threshold;
    std::array<std::size_t, 3> dims{};
    std::array<float, 6> bounds{};  // lower, upper along x, then y, then z
    std::size_t axis = 2;
    std::array<std::size_t, 2> plane_axes{0, 1};
    std::size_t n_frames = 0;
    std::size_t interface_blocks = 0;
    std::size_t interface_rows = 0;
    std::size_t interface_cols = 0;
    std::size_t block_size = 0;
    float sg_mean = 0.0f;
    float sk_mean = 0.0f;
    float bin_width = 0.0f;
    float length_scale = 1.0f;
    bool used_box = false;
};

struct SOrientOutput {
    std::vector<float> cos_theta1;
    std::vector<float> cos_theta1_distribution;
    std::vector<float> abs_cos_theta2;
    std::vector<float> abs_cos_theta2_distribution;
    std::vector<float> r;
    std::vector<float> mean_cos_theta1;
    std::vector<float> mean_p2_theta2;
    std::vector<float> cumulative_r;
    std::vector<float> cumulative_cos_theta1;
    std::vector<float> cumulative_p2_theta2;
    std::vector<float> count_density;
    std::vector<std::uint64_t> counts;
    std::size_t window_count = 0;
    float average_shell_size = 0.0f;
    float window_mean_cos_theta1 = 0.0f;
    float window_mean_p2_theta2 = 0.0f;
    std::array<float, 2> r_window{};
    float cbin = 0.0f;
    float rbin = 0.0f;
    float r_profile_max = 0.0f;
    bool use_vector23 = false;
    bool use_com = false;
    std::size_t n_frames = 0;
    std::size_t n_reference_positions = 0;
    bool used_box = false;
    float length_scale = 1.0f;
};

struct SpolOutput {
    std::vector<float> r;
    std::vector<float> cumulative_count;
    std::vector<std::uint64_t> shell_count;
    std::vector<float> shell_count_per_frame;
    std::string dipole_unit;
    std::size_t window_count = 0;
    std::array<float, 2> r_window{};
    std::size_t reference_atom = 0;
    std::size_t n_frames = 0;
    float average_shell_size = 0.0f;
    float average_dipole = 0.0f;
    float dipole_std = 0.0f;
    float average_radial_dipole = 0.0f;
    float average_radial_polarization = 0.0f;
    float bin_width = 0.0f;
    float r_hist_max = 0.0f;
    float refdip = 0.0f;
    float length_scale = 1.0f;
    bool use_com = false;
    bool used_box = false;
};

struct PotentialOutput {
    std::vector<float> coordinate;
    std::vector<float> charge_density;
    std::vector<float> field;
    std::vector<float> potential;
    std::size_t axis = 2;
    std::array<float, 2> bounds{};
    std::size_t n_frames = 0;
    std::size_t discard_start = 0;
    std::size_t discard_end = 0;
    float slice_width = 0.0f;
    float length_scale = 1.0f;
    bool used_box = false;
    bool centered = false;
    bool symmetrized = false;
    bool corrected = false;
};

struct StructureFactorOutput {
    std::vector<float> r;   // real-space bin centres
    std::vector<float> gr;  // g(r) per real-space bin
    std::vector<float> q;   // wave number per q bin
    std::vector<float> sq;  // S(q) per q bin
};

struct VanHoveOutput {
    std::vector<float> time;       // rows entries
    std::vector<float> time_sqrt;  // rows entries
    std::vector<float> r;          // cols entries
    std::vector<float> matrix;     // rows x cols
    std::vector<std::uint64_t> counts;
    std::size_t rows = 0;
    std::size_t cols = 0;
    float r_bin = 0.0f;
    float r_max = 0.0f;
};

struct MdmatOutput {
    std::vector<std::string> labels;
    std::vector<float> mean_matrix;     // residues x residues
    std::vector<float> time;
    std::vector<float> frame_matrices;  // frames x residues x residues, or empty
    bool with_frames = false;           // per-frame matrices asked for (none when no frame was read)
    std::vector<std::uint32_t> distinct_contact_atoms;  // the five contact lists, or empty
    std::vector<float> mean_contact_atoms;
    std::vector<float> contact_ratio;
    std::vector<std::uint32_t> residue_atom_counts;
    std::vector<float> mean_contact_atoms_per_residue_atom;
    std::size_t frames = 0;
    std::size_t residues = 0;
    float truncate = 0.0f;
    float length_scale = 1.0f;
    bool used_box = false;
};

struct DensityMapOutput {
    std::vector<float> axis1;
    std::vector<float> axis2;
    std::vector<float> matrix;  // rows x cols
    std::string unit;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::array<std::size_t, 2> plane_axes{0, 1};
    std::size_t average_axis = 2;
    std::size_t n_frames = 0;
    std::array<float, 4> bounds{};  // lower, upper along the first plane axis, then the second
    std::array<float, 2> bin_width{};
    float length_scale = 1.0f;
    bool used_box = false;
};

// Per-voxel statistics over frames; every list has dims[0] x dims[1] x dims[2] entries.
struct GridOutput {
    std::vector<float> mean;
    std::vector<float> std;  // population standard deviation over frames
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> last;
    std::vector<std::uint32_t> min;
    std::vector<std::uint32_t> max;
    std::array<std::size_t, 3> dims{};
};

struct HydrophobicDefectOutput {
    std::vector<float> mean;  // per voxel
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> last;
    std::vector<std::uint32_t> min;
    std::vector<std::uint32_t> max;
    std::vector<std::uint32_t> frame_counts;  // per frame
    std::vector<float> frame_area;
    std::vector<float> frame_volume;
    std::vector<std::uint32_t> frame_cluster_count;
    std::vector<std::uint32_t> frame_largest_cluster;
    std::vector<std::uint32_t> max_lifetime;
    std::array<std::size_t, 3> dims{};
    float voxel_size = 0.0f;
    std::array<float, 2> z_bounds{};
};

struct LipidMatrixOutput {
    std::vector<float> values;  // rows x cols; NaN where nothing was written
    std::vector<std::int32_t> residue_ids;
    std::vector<std::size_t> frames;  // frame number of each column
    std::string kind;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

struct LipidFlipFlopOutput {
    std::vector<std::int32_t> events;  // rows x cols (cols = 4): lipid, first frame, last frame, leaflet
    std::vector<std::string> success;  // "Success", "Fail" or "Ongoing" per event
    std::vector<std::int32_t> residue_ids;
    std::size_t rows = 0;
    std::size_t cols = 4;
};

struct PcaOutput {
    std::vector<float> eigenvalues;   // n_components
    std::vector<float> eigenvectors;  // n_components x n_features
    std::size_t n_components = 0;
    std::size_t n_features = 0;
};

struct ClusteringOutput {
    std::vector<std::int32_t> labels;      // per frame; -1 marks noise
    std::vector<std::uint32_t> centroids;  // medoid frame per cluster
    std::vector<std::uint32_t> sizes;      // frames per cluster
    std::string method;
    std::size_t n_frames = 0;
};

// ---- PlanOutput ----------------------------------------------------------------------------------

// The alternatives in tag order: the variant's index() is the kind's number.
using PlanOutput = std::variant<Series, Matrix, Histogram, PairDistributionOutput, NeighborListOutput, RdfOutput,
                                SurfaceOutput, PersistenceOutput, TimeSeries, TrajectoryOutput, DielectricOutput,
                                CurrentOutput, BundleOutput, H2OrderOutput, HelixOutput, HelixOrientOutput,
                                HydOrderOutput, SOrientOutput, SpolOutput, PotentialOutput, StructureFactorOutput,
                                VanHoveOutput, MdmatOutput, DensityMapOutput, GridOutput, HydrophobicDefectOutput,
                                LipidMatrixOutput, LipidFlipFlopOutput, PcaOutput, ClusteringOutput>;

enum class OutputKind : std::uint8_t {
    Series = 0,
    Matrix,
    Histogram,
    PairDistribution,
    NeighborList,
    Rdf,
    Surface,
    Persistence,
    TimeSeries,
    Trajectory,
    Dielectric,
    Current,
    Bundle,
    H2Order,
    Helix,
    HelixOrient,
    HydOrder,
    SOrient,
    Spol,
    Potential,
    StructureFactor,
    VanHove,
    Mdmat,
    DensityMap,
    Grid,
    HydrophobicDefect,
    LipidMatrix,
    LipidFlipFlop,
    Pca,
    Clustering,
};

inline constexpr std::size_t kOutputKindCount = 30;
static_assert(std::variant_size_v<PlanOutput> == kOutputKindCount);

inline constexpr std::array<std::string_view, kOutputKindCount> kOutputKindNames{
    "Series",      "Matrix",          "Histogram",  "PairDistribution", "NeighborList",      "Rdf",
    "Surface",     "Persistence",     "TimeSeries", "Trajectory",       "Dielectric",        "Current",
    "Bundle",      "H2Order",         "Helix",      "HelixOrient",      "HydOrder",          "SOrient",
    "Spol",        "Potential",       "StructureFactor", "VanHove",     "Mdmat",             "DensityMap",
    "Grid",        "HydrophobicDefect", "LipidMatrix", "LipidFlipFlop", "Pca",               "Clustering"};

inline OutputKind output_kind(const PlanOutput& output) noexcept { return static_cast<OutputKind>(output.index()); }
inline std::string_view output_kind_name(OutputKind kind) noexcept {
    return kOutputKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace quor_engine::executor
