#pragma once
// Reference data for a bonded fit: an atomistic trajectory mapped onto beads and turned into a
// reference target set (written as "{name}_reference_targets.json") with Rg and SASA metrics;
// the providers that build reference data from a trajectory, from precomputed statistics or a
// target-set file, or from an xTB run; and the merge of reference metric files.
//
// Errors are CgError. Where a file cannot be read or parsed the message names the file and the
// underlying error is kept as the cause; errors of the mapping and of xTB pass through unchanged.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/model/parameters.hpp"
#include "vorn_cg/trajectory/options.hpp"
#include "vorn_cg/fitting/xtb.hpp"

namespace vorn_cg::reference {

using ReferenceMetricMap = std::map<std::string, double>;
using BeadConnections = std::vector<std::pair<std::size_t, std::size_t>>;

// One file written or referenced while reference data was built.
struct ReferenceArtifact {
    std::filesystem::path path;
    std::string kind;  // "coarse_grained_trajectory", "reference_targets_json", ...

    bool operator==(const ReferenceArtifact&) const = default;
};

struct ReferenceMetadata {
    std::string mapped_by;  // "trajectory", "precomputed_stats", "xtb_then_trajectory"
    std::optional<std::filesystem::path> source_path;
    std::size_t frames_read = 0;
    std::size_t frames_written = 0;

    bool operator==(const ReferenceMetadata&) const = default;
};

// Borrowed inputs of one extraction.
struct TargetExtractionInput {
    const std::string& name;
    const std::filesystem::path& out_dir;
    const BeadMapping& mapping;
    const BeadConnections& connections;
    const std::optional<std::string>& mapped_trajectory_name;
    const std::optional<BondedTermSet>& bonded_terms;
    const std::optional<ReferenceTransformConfig>& transform;
};

struct TargetExtraction {
    BondedStats bonded_stats;
    ReferenceTargetSet target_set;
    std::vector<ReferenceArtifact> artifacts;
    ReferenceMetadata metadata;
    std::optional<std::vector<quor_core::Row3>> first_frame_coordinates;
    std::optional<std::filesystem::path> mapped_trajectory;
    ReferenceMetricMap metrics;
    // The bead radii the reference surface area was measured with; a candidate is measured with
    // the same ones.
    std::optional<std::vector<double>> sasa_radii_nm;
};

// The bin settings of every extracted target set.
inline constexpr ReferenceBinConfig kExtractionBins{0.01, 1.0, 1.0, 3.0};

class TrajectoryTargetExtractor {
public:
    TrajectoryTargetExtractor(NativeTrajectoryOptions options, std::filesystem::path trajectory_path)
        : options_(std::move(options)), trajectory_path_(std::move(trajectory_path)) {}

    // Maps the trajectory (writing the bead trajectory when a name is given; a relative name lands
    // in out_dir), builds the target set and writes it to out_dir/"{name}_reference_targets.json".
    TargetExtraction extract_targets(const TargetExtractionInput& input) const;

private:
    NativeTrajectoryOptions options_;
    std::filesystem::path trajectory_path_;
};

// A reference metric file: a JSON object whose numeric members (or those of its "metrics"
// object) are metrics, with an optional "artifacts" list of {"path", "kind"} objects.
struct ReferenceMetricSource {
    std::filesystem::path path;
    std::string kind = "json";  // the only kind read
    std::optional<std::string> namespace_;
    std::optional<std::string> artifact_kind;
};

// Merges the sources in order into `metrics` (later values win; keys prefixed "{namespace}."
// when a namespace is given) and appends their artefacts and the sources themselves. The first
// failing source ends the merge; what was merged before it stays.
void merge_metric_sources(const std::vector<ReferenceMetricSource>& sources, ReferenceMetricMap& metrics,
                          std::vector<ReferenceArtifact>& artifacts);

// Bond, angle and dihedral statistics of the targets with enough beads, in target units
// (bond lengths in nm); constraints are left out.
BondedStats bonded_stats_from_targets(const ReferenceTargetSet& set);

struct ReferenceData {
    std::string source_kind;
    BondedStats bonded_stats;
    std::vector<ReferenceArtifact> artifacts;
    ReferenceMetadata metadata;
    std::optional<ReferenceTargetSet> target_set;
    std::optional<std::vector<quor_core::Row3>> first_frame_coordinates;
    std::optional<std::filesystem::path> mapped_trajectory;
    ReferenceMetricMap metrics;
    std::optional<std::vector<double>> sasa_radii_nm;  // as the extraction measured with
    std::vector<std::string> warnings;                 // what the result should say of the reference
};

// Borrowed inputs of one reference load: the extraction's inputs and the metric files.
struct ReferenceLoadContext {
    const std::string& name;
    const std::filesystem::path& out_dir;
    const BeadMapping& mapping;
    const BeadConnections& connections;
    const std::optional<std::string>& mapped_trajectory_name;
    const std::optional<BondedTermSet>& bonded_terms;
    const std::optional<ReferenceTransformConfig>& transform;
    const std::vector<ReferenceMetricSource>& metric_sources;
};

class TrajectoryReferenceProvider {
public:
    TrajectoryReferenceProvider(std::string source_kind, std::filesystem::path trajectory_path,
                                NativeTrajectoryOptions options)
        : options_(std::move(options)), source_kind_(std::move(source_kind)), trajectory_path_(std::move(trajectory_path)) {}

    ReferenceData load_reference(const ReferenceLoadContext& context) const;

private:
    NativeTrajectoryOptions options_;
    std::string source_kind_;
    std::filesystem::path trajectory_path_;
};

// The target set of a precomputed reference file. Throws CgError naming the file when it cannot
// be read or parsed.
ReferenceTargetSet read_precomputed_target_set(const std::filesystem::path& path);

struct PrecomputedStatsReferenceProvider {
    std::string source_kind;
    BondedStats bonded_stats;
    std::optional<ReferenceTargetSet> target_set;
    std::optional<std::filesystem::path> target_set_path;
    std::optional<std::vector<quor_core::Row3>> first_frame_coordinates;

    PrecomputedStatsReferenceProvider with_target_set_path(const std::filesystem::path& path) && {
        target_set_path = path;
        return std::move(*this);
    }

    ReferenceData load_reference(const ReferenceLoadContext& context) const;
};

class XtbReferenceProvider {
public:
    XtbReferenceProvider(std::string smiles, XtbRunConfig config, std::optional<std::filesystem::path> work_dir,
                         NativeTrajectoryOptions options)
        : options_(std::move(options)), smiles_(std::move(smiles)), config_(std::move(config)), work_dir_(std::move(work_dir)) {}

    // Optimises and runs the molecule with xTB, then maps the dynamics trajectory (or, without
    // one, the optimised structure) as a trajectory reference of source kind "xtb".
    ReferenceData load_reference(const ReferenceLoadContext& context) const;

private:
    NativeTrajectoryOptions options_;
    std::string smiles_;
    XtbRunConfig config_;
    std::optional<std::filesystem::path> work_dir_;
};

}  // namespace vorn_cg::reference
