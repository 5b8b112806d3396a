#pragma once
// Reference bonded distributions of a coarse-grained fit: one normalised histogram per bonded
// term (circular statistics for dihedrals), a whole reference set with its bin settings, the
// earth mover's distance between a reference and a candidate term (the best cyclic shift for
// periodic terms), the grouped score of a candidate set, and the set's JSON document.

#include "vorn_cg/model/parameters.hpp"
#include "vorn_common/record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_cg::reference {

enum class ReferenceTermKind { Constraint, Bond, Angle, Dihedral };

// "Constraint", "Bond", "Angle", "Dihedral".
const char* term_kind_name(ReferenceTermKind kind);

using BeadList = std::vector<std::uint64_t>;

struct ReferenceDistributionTarget {
    ReferenceTermKind kind = ReferenceTermKind::Bond;
    std::optional<std::string> label;
    BeadList beads;
    std::vector<BeadList> members;
    std::string units;
    bool periodic = false;
    double mean = 0.0;
    double std = 0.0;
    std::uint64_t samples = 0;
    std::array<double, 2> domain{};
    std::vector<double> bin_edges;
    std::vector<double> probabilities;

    bool operator==(const ReferenceDistributionTarget&) const = default;

    // A histogram of `values` on bins of `bin_width` from `lower` (ceil((upper - lower) / width)
    // bins, at least one; an unusable width counts as 1), with the samples' mean and population
    // spread (circular, in degrees, when `periodic`).
    static ReferenceDistributionTarget from_samples(ReferenceTermKind kind, std::optional<std::string> label, BeadList beads,
                                                    std::vector<BeadList> members, std::span<const double> values,
                                                    double lower, double upper, double bin_width, std::string units,
                                                    bool periodic);

    // Distance from this reference to `candidate` over their common bins, in units of this
    // reference's bin width; +inf when either histogram is empty.
    double earth_mover_distance(const ReferenceDistributionTarget& candidate) const;
};

struct ReferenceBinConfig {
    double bond_bin_width_nm = 0.01;
    double angle_bin_width_deg = 1.0;
    double dihedral_bin_width_deg = 1.0;
    double bonded_max_range_nm = 3.0;

    bool operator==(const ReferenceBinConfig&) const = default;
};

struct ReferenceTermScore {
    BeadList beads;
    std::vector<BeadList> members;
    ReferenceTermKind kind = ReferenceTermKind::Bond;
    double score = 0.0;
};

struct ReferenceScore {
    std::vector<ReferenceTermScore> terms;
    double bonds_to_angles_factor = 0.0;
    double total = 0.0;
    double constraints_bonds_emd = 0.0;
    double constraints_emd = 0.0;
    double bonds_emd = 0.0;
    double angles_emd = 0.0;
    double dihedrals_emd = 0.0;
    double raw_constraints_emd = 0.0;
    double raw_bonds_emd = 0.0;
    double raw_angles_emd = 0.0;
    double raw_dihedrals_emd = 0.0;
};

struct ReferenceCompareConfig {
    double bonds_to_angles_factor = 500.0;
    bool l2_norm = true;
};

// Appends one score per reference term (the EMD to the first candidate of the same kind and
// members, +inf when there is none) and returns their plain sum.
double score_group(std::span<const ReferenceDistributionTarget> reference,
                   std::span<const ReferenceDistributionTarget> candidate, std::vector<ReferenceTermScore>& scores);

struct ReferenceTransformConfig;

struct ReferenceTargetSet {
    std::uint32_t version = 1;
    ReferenceBinConfig bin_config;
    std::vector<ReferenceDistributionTarget> constraints;
    std::vector<ReferenceDistributionTarget> bonds;
    std::vector<ReferenceDistributionTarget> angles;
    std::vector<ReferenceDistributionTarget> dihedrals;

    bool operator==(const ReferenceTargetSet&) const = default;

    ReferenceScore compare_with_config(const ReferenceTargetSet& candidate, const ReferenceCompareConfig& config) const;
    // Only the groups named ("constraints", "bonds", "angles", "dihedrals"); all of them when
    // `groups` is empty.
    ReferenceTargetSet filter_terms(std::span<const std::string> groups) const;

    // One target per series, in list order: lengths converted from ångström to nm and corrected
    // by `transform` (none counts as empty), then histogrammed with `bins` (bonds and constraints
    // over 0 to the maximum range, angles over 0 to 180 degrees, dihedrals periodic over -180 to
    // 180). Throws std::invalid_argument when a histogram would exceed kMaxHistogramBins.
    static ReferenceTargetSet from_values_with_transform(const BondedValueSeries& series, const ReferenceBinConfig& bins,
                                                         const std::optional<ReferenceTransformConfig>& transform);
};

// Histograms larger than this many bins are refused by `checked_bin_count` (a tiny width or a
// huge range would otherwise exhaust memory).
inline constexpr std::size_t kMaxHistogramBins = std::size_t{1} << 24;
// The bin count of a histogram over [lower, upper] with the given width (an unusable width
// counts as 1); throws std::invalid_argument naming the count when it exceeds kMaxHistogramBins.
std::size_t checked_bin_count(double lower, double upper, double bin_width);

// Optional corrections of bond and constraint lengths (nm) before their targets are built.
struct ReferenceTransformConfig {
    std::optional<double> bond_scaling;
    std::optional<double> min_bond_length_nm;
    std::optional<double> rg_offset_nm;
    std::map<std::string, double> specific_bond_lengths_nm;

    bool empty() const {
        return !bond_scaling && !min_bond_length_nm && !rg_offset_nm && specific_bond_lengths_nm.empty();
    }

    // The series (lengths in nm) with each constraint ("C") and bond ("B") series multiplied by
    // its `bond_group_scale`; angles and dihedrals unchanged. A plain copy when empty.
    BondedValueSeries apply(const BondedValueSeries& series) const;
};

// A copy with every constraint and bond value divided by 10 (ångström to nm).
BondedValueSeries bonded_lengths_angstrom_to_nm(const BondedValueSeries& series);

// The scale of one bond or constraint series (values in nm) at 0-based `position` in its list;
// `prefix` is "C" for constraints and "B" for bonds.
double bond_group_scale(std::span<const double> values, const std::optional<std::string>& label, std::size_t position,
                        std::string_view prefix, std::optional<double> bond_scaling, std::optional<double> min_bond_length_nm,
                        const std::map<std::string, double>& specific_bond_lengths_nm);

// ---------------------------------------------------------------------------------------------
// Documents

vorn_common::EnumDescriber<ReferenceTermKind> describe_enum;
vorn_common::RecordDescriber<ReferenceBinConfig> describe_record;
const vorn_common::RecordDescription<ReferenceDistributionTarget>& describe_record(
    std::type_identity<ReferenceDistributionTarget>);
vorn_common::RecordDescriber<ReferenceTargetSet> describe_record;

// Pretty two-space text, no final line feed.
std::string write_target_set_json(const ReferenceTargetSet& set);
// Throws vorn_common::RecordReadError on the first broken rule.
ReferenceTargetSet read_target_set_json(std::string_view text);
// One target as a generic value (keys sorted).
nlohmann::json target_value(const ReferenceDistributionTarget& target);

}  // namespace vorn_cg::reference
