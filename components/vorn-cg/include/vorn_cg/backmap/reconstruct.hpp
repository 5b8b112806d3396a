#pragma once
// Backmap plans: residue templates tied to coarse-grained beads, the links between them, and the
// per-frame rebuild of atomistic coordinates by a rigid fit of each template to its beads.
//
// The plan records are read from JSON by the shared record layer (plan records skip unknown keys,
// the plan document refuses them; every record also has the positional array form).

#include "vorn_cg/error.hpp"
#include "vorn_common/record.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_common {
template <class R>
struct RecordDescription;
}

namespace vorn_cg::backmap {

using Vec3 = std::array<double, 3>;
using Frame = std::vector<Vec3>;
using Box = std::array<Vec3, 3>;  // rows are the box vectors a, b, c (ångström)

inline constexpr std::string_view kPlanSchemaVersion = "vorn-cg.backmap-plan.v1";

// A group of template atoms that becomes one coarse-grained bead.
struct BeadSite {
    std::uint64_t target_bead_index = 0;
    std::vector<std::uint64_t> atom_indices;
    std::optional<std::vector<double>> weights;  // absent: every atom weighs 1

    bool operator==(const BeadSite&) const = default;
};

// A bond between atoms of two different templates.
struct Link {
    std::uint64_t from_template = 0;
    std::uint64_t from_atom = 0;
    std::uint64_t to_template = 0;
    std::uint64_t to_atom = 0;
    std::optional<double> target_distance;  // absent: the reference distance

    bool operator==(const Link&) const = default;
};

struct BondConstraint {
    std::uint64_t atom_i = 0;
    std::uint64_t atom_j = 0;
    double target_distance = 0.0;

    bool operator==(const BondConstraint&) const = default;
};

// The sign that ((a - c) x (b - c)) . (d - c) must keep for centre c and neighbours a, b, d.
struct ChiralConstraint {
    std::uint64_t center = 0;
    std::uint64_t neighbor_a = 0;
    std::uint64_t neighbor_b = 0;
    std::uint64_t neighbor_c = 0;
    std::int8_t reference_sign = 1;

    bool operator==(const ChiralConstraint&) const = default;
};

struct ResidueTemplate {
    std::string name;
    std::vector<std::string> atom_names;
    std::vector<std::string> elements;
    std::vector<std::string> residue_names;
    std::vector<std::int32_t> residue_ids;
    std::vector<std::string> chains;
    std::vector<std::uint64_t> source_atom_indices;
    std::vector<Vec3> reference_coords;
    std::vector<BeadSite> bead_sites;
    std::vector<BondConstraint> bonds;
    std::vector<ChiralConstraint> chirality;

    bool operator==(const ResidueTemplate&) const = default;
};

// One output atom's names and residue data.
struct BackmapAtomMetadata {
    std::string name;
    std::string element;
    std::string residue_name;
    std::int32_t residue_id = 1;
    std::string chain;

    bool operator==(const BackmapAtomMetadata&) const = default;
};

// Bonds (constraints and links) whose rebuilt length is off its target by more than this many
// ångström are counted and named as stretched: rigid templates placed on moved beads can leave
// them so, and a minimisation must repair them.
inline constexpr double kStretchedBondBound = 0.1;

// One stretched bond: its two atoms as "{template name}/{atom name}", with their source atom
// indices when the plan has them, and the rebuilt and target lengths in ångström.
struct StretchedBond {
    std::string atom_i;
    std::string atom_j;
    std::optional<std::uint64_t> source_atom_i;
    std::optional<std::uint64_t> source_atom_j;
    double length = 0.0;
    double target = 0.0;
};

// How well one rebuilt frame honours its plan and its beads.
struct BackmapDiagnostics {
    double mapped_bead_rmse = 0.0;
    double mapped_bead_max_error = 0.0;
    double link_bond_rmse = 0.0;
    double link_bond_max_error = 0.0;
    std::uint64_t link_count = 0;
    double internal_bond_max_error = 0.0;
    std::uint64_t chirality_inversion_count = 0;
    std::uint64_t steric_clash_count = 0;
    std::optional<double> minimum_nonbonded_distance;
    bool finite = true;
    // Bonds off their target by more than kStretchedBondBound; the count is written with the
    // diagnostics, the bonds themselves go to the minimisation hand-off.
    std::uint64_t stretched_bond_count = 0;
    std::vector<StretchedBond> stretched_bonds;
};

// A failure of plan checking or frame reconstruction. what() is the display text: the variant
// name, followed by its fields in parentheses unless it has none.
class BackmapError : public CgError {
public:
    enum class Kind {
        EmptyTemplate,
        AtomNameCountMismatch,
        SourceAtomIndexCountMismatch,
        DuplicateSourceAtomIndex,
        EmptyMapping,
        MappingCountMismatch,
        EmptyAtomGroup,
        InvalidAtomIndex,
        DuplicateMappedAtom,
        InvalidTargetBeadIndex,
        InvalidMappingWeight,
        InvalidMappingWeights,
        InvalidFudgeFactor,
        NonFiniteReferenceCoordinate,
        NonFiniteCgCoordinate,
        InvalidLinkTemplate,
        InvalidLinkAtom,
        SelfLink,
        AlignmentFailure,
    };

    BackmapError(Kind kind, std::vector<std::uint64_t> fields);

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::uint64_t>& fields() const noexcept { return fields_; }
    bool operator==(const BackmapError& other) const { return kind_ == other.kind_ && fields_ == other.fields_; }

    static std::string_view kind_name(Kind kind);

private:
    Kind kind_;
    std::vector<std::uint64_t> fields_;
};

struct FrameResult {
    std::vector<Vec3> coordinates;  // output order
    BackmapDiagnostics diagnostics;
};

struct BackmapPlan {
    std::vector<ResidueTemplate> templates;
    std::vector<Link> links;
    double fudge_factor = 1.0;

    bool operator==(const BackmapPlan&) const = default;

    // An independent deep copy.
    BackmapPlan clone() const { return *this; }

    // The first fault of the plan against a frame of beads, or nothing.
    std::optional<BackmapError> validate(const Frame& frame) const;

    // Rebuilds the atoms of one frame; throws BackmapError.
    FrameResult execute_frame(const Frame& frame) const;

    // Measures placed coordinates (per template, local atom order) of a validated plan.
    BackmapDiagnostics diagnostics(const Frame& frame, const std::vector<std::vector<Vec3>>& placed) const;

    std::vector<BackmapAtomMetadata> atom_metadata_in_output_order() const;

    // Per output position, the (template, local atom) it comes from.
    std::vector<std::pair<std::size_t, std::size_t>> output_order() const;

    std::size_t atom_count() const;
};

// A plan that rebuilds many frames: what does not depend on the frame (contracted templates, the
// links of each template, placement and output order, the bonded partners of the clash search,
// the plan check for one bead count) is worked out once, at the first frame. Each frame gives
// exactly what BackmapPlan::execute_frame gives. The plan must outlive this object.
class PreparedPlan {
public:
    explicit PreparedPlan(const BackmapPlan& plan) : plan_(plan) {}

    // Rebuilds the atoms of one frame; throws BackmapError.
    FrameResult execute_frame(const Frame& frame);

private:
    const BackmapPlan& plan_;
    std::optional<std::size_t> checked_bead_count_;  // the plan passed its check for frames of this size
    bool prepared_ = false;
    std::vector<std::vector<Vec3>> contracted_;
    std::vector<std::vector<std::size_t>> links_of_;
    std::vector<std::size_t> placement_;
    std::vector<std::pair<std::size_t, std::size_t>> output_;
    std::vector<std::uint64_t> atom_offset_, partner_start_, partners_;
};

// The plan document.
struct BackmapArtifact {
    std::string schema_version;
    BackmapPlan plan;

    static BackmapArtifact make(BackmapPlan plan);
    // Reads and checks the identifier; throws CgError with "invalid backmap artifact: ..." or
    // "unsupported backmap schema_version ...".
    static BackmapArtifact from_json(std::string_view text);
    // Reads the form only (no identifier check); throws vorn_common::RecordReadError.
    static BackmapArtifact read_json(std::string_view text);

    // Pretty-printed with two-space indentation, members in declared order.
    std::string to_json() const;
};

// Σ wᵢ·pᵢ / Σ wᵢ over the site's atoms (plain mean without weights).
Vec3 weighted_center(const std::vector<Vec3>& positions, const BeadSite& site);

// Positions rounded to single precision.
std::vector<std::array<float, 3>> to_f32(const std::vector<Vec3>& positions);

// One frame of backmapped atoms as the text of a GRO file (nanometres) or a PDB file (ångström), as
// many atoms as the shorter of the two lists, with the box when given.
std::string gro_text(const std::vector<Vec3>& positions, const std::vector<BackmapAtomMetadata>& atoms,
                     const std::optional<Box>& box);
std::string pdb_text(const std::vector<Vec3>& positions, const std::vector<BackmapAtomMetadata>& atoms,
                     const std::optional<Box>& box);
// The same text written as a file, created or replaced; throws CgError with the operating system's
// message.
void write_gro(const std::filesystem::path& path, const std::vector<Vec3>& positions,
               const std::vector<BackmapAtomMetadata>& atoms, const std::optional<Box>& box);
void write_pdb(const std::filesystem::path& path, const std::vector<Vec3>& positions,
               const std::vector<BackmapAtomMetadata>& atoms, const std::optional<Box>& box);

// The schema documents of the plan document and of one frame's diagnostics and atom records.
std::string plan_schema_json();

vorn_common::RecordDescriber<BeadSite> describe_record;
vorn_common::RecordDescriber<Link> describe_record;
vorn_common::RecordDescriber<BondConstraint> describe_record;
vorn_common::RecordDescriber<ChiralConstraint> describe_record;
vorn_common::RecordDescriber<ResidueTemplate> describe_record;
vorn_common::RecordDescriber<BackmapPlan> describe_record;
vorn_common::RecordDescriber<BackmapArtifact> describe_record;
vorn_common::RecordDescriber<BackmapAtomMetadata> describe_record;
vorn_common::RecordDescriber<BackmapDiagnostics> describe_record;

}  // namespace vorn_cg::backmap
