#pragma once
// Text and documents of the coarse-grained agent's Martini output: the names and values of bonded
// parameters (one vocabulary shared by the topology, the bonded-parameter map and the optimiser),
// the molecule and system topology renderings, the bonded-parameter map, the mapping document and
// the reference distributions measured on a source structure's bonded terms.
//
// Everything here is a pure function of its arguments: no file is read or written and nothing
// fails. Bead indices are 0-based; topology atom numbers are bead index + 1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/model/mapping.hpp"
#include "vorn_cg/fitting/types.hpp"
#include "vorn_cg/model/parameters.hpp"

namespace vorn_cg::source_map {
struct SourceMapping;
}

namespace vorn_cg::agent {

using reference::ReferenceDistributionTarget;
using reference::ReferenceTargetSet;
using reference::ReferenceTermKind;
using optimize::OptimizationReport;
using BeadPairs = std::vector<std::pair<std::size_t, std::size_t>>;

// ---------------------------------------------------------------------------------------------
// Parameter names and values

// Letters, digits, "_", "-" and "." kept; every other run of characters one "_"; "_" stripped at
// both ends; "bonded_class" when nothing is left.
std::string parameter_safe_label(std::string_view label);
// "length_nm" for nm/nanometer(s) (trimmed, ASCII case folded), else "length_angstrom".
std::string grouped_length_parameter_key(std::string_view units);
// The value in nm: unchanged for nanometre units, divided by 10 otherwise.
double grouped_length_nm(std::string_view units, double value);
// Tuning names of a class's value and force constant. Nothing when the target has no label and its
// naming tuple (first member, else `beads`) is too short for its kind; a constraint has no force.
std::optional<std::string> grouped_value_name(const ReferenceDistributionTarget& target);
std::optional<std::string> grouped_force_name(const ReferenceDistributionTarget& target);

std::string bond_value_name(std::size_t lo, std::size_t hi);
std::string bond_force_name(std::size_t lo, std::size_t hi);
std::string angle_value_name(const AngleStats& stats);
std::string angle_force_name(const AngleStats& stats);
std::string dihedral_value_name(const DihedralStats& stats);
std::string dihedral_force_name(const DihedralStats& stats);

// (length in nm, force constant) of the bond between a and b: the first statistics record stored
// as (min, max), else 4.7 Å and 1250; then the report's overrides (lengths in Å).
std::pair<double, double> bonded_pair_parameters(std::size_t a, std::size_t b, const std::vector<BondStats>& stats,
                                                 const OptimizationReport* report);
// (angle in degrees, force constant) and (phase in degrees, force constant).
std::pair<double, double> bonded_angle_parameters(const AngleStats& stats, const OptimizationReport* report);
std::pair<double, double> bonded_dihedral_parameters(const DihedralStats& stats, const OptimizationReport* report);
// (class value in the target's units, force constant).
std::pair<double, double> grouped_target_parameters(const ReferenceDistributionTarget& target,
                                                    const OptimizationReport* report);

// ---------------------------------------------------------------------------------------------
// Topology text

// Letters upper-cased, digits kept, "-" and "_" as "_", the rest dropped; at most 12; "MOL".
std::string topology_molecule_name(std::string_view name);
// Up to three ASCII letters or digits of the bead name (else "B") and the digit (index + 1) mod 10.
std::string pdb_atom_name(std::string_view bead_name, std::size_t bead_index);
void push_class_comment(std::string& out, const ReferenceDistributionTarget& target);
// Constraints, bonds, angles and (when asked) dihedrals of the set, one row per class member.
void render_grouped_bonded_sections(std::string& out, const ReferenceTargetSet& targets, const OptimizationReport* report,
                                    bool include_dihedrals);
// The explicit exclusions of `mode` ("explicit_all_intra": every pair of beads in one connected
// part of the bead graph; "explicit_nhop"); nothing for others or when no pair results. More rows
// than `kMaxExclusionRows` fail before any is written.
void render_exclusions(std::string& out, std::size_t bead_count, const BeadPairs& bonds, std::string_view mode,
                       std::size_t n_hops);
// The refusal `render_exclusions` would give for these beads, or nothing: a run asks before it
// writes anything, validation where it knows the beads.
std::optional<std::string> exclusion_budget_error(std::size_t bead_count, const BeadPairs& bonds, std::string_view mode,
                                                  std::size_t n_hops);
// One [ molecules ] row: a molecule type and how many of it follow one another.
struct MoleculeCount {
    std::string name;
    std::size_t count = 1;
};
// The molecule rows of a topology; without any, one molecule named after the request.
std::string render_martini_top(std::string_view name, std::string_view itp_file_name,
                               const std::vector<std::string>& include_entries,
                               const std::vector<MoleculeCount>& molecules = {});

// Explicit exclusion rows above this count are refused rather than written.
inline constexpr std::size_t kMaxExclusionRows = 5'000'000;

// The beads of each connected part of the bead graph (`bonds`), in order of first bead.
std::vector<std::vector<std::size_t>> bead_graph_parts(std::size_t bead_count, const BeadPairs& bonds);

// The bead pairs that hold one molecule together in a topology: the bead connections and the
// successive beads of every bonded row the text will hold (the constraints, bonds and angles of
// `targets`, or the connections and angle statistics without them; dihedrals when written).
BeadPairs molecule_links(const BeadPairs& connections, const ReferenceTargetSet* targets, const BondedStats& stats,
                         bool include_dihedrals);

// Where a bead lands in a split topology: its molecule type, the molecule it belongs to (1-based,
// in the order of the [ molecules ] rows and their counts) and its atom number within the type.
struct BeadPlace {
    std::string molecule_type;
    std::size_t molecule = 1;
    std::size_t atom = 1;
};

struct SplitTopology {
    std::string itp;
    std::vector<MoleculeCount> molecules;
    std::vector<BeadPlace> places;  // one per bead
};
// A one-molecule topology text split into one molecule type per connected part of `links`, when
// the parts are consecutive bead ranges (as the structure writers lay them out) and every row of
// the text stays within one part; parts with identical text share one type, and consecutive
// molecules of one type share one [ molecules ] row. Otherwise, or with one part, the text is
// kept whole.
SplitTopology split_molecule_types(const std::string& itp, std::string_view request_name, std::size_t bead_count,
                                   const BeadPairs& links);

// Pieces of the molecule topology shared by the writers.
void push_moleculetype(std::string& out, std::string_view request_name, std::string_view exclusion_mode);
void push_atoms_header(std::string& out);
void push_atom_row(std::string& out, std::size_t nr, std::string_view type, std::int64_t resnr, std::string_view residue,
                   std::string_view atom, double charge);
void push_bonds_header(std::string& out);
void push_bond_row(std::string& out, std::size_t i, std::size_t j, double length_nm, double force);
void push_angles_header(std::string& out);
void push_angle_row(std::string& out, std::size_t i, std::size_t j, std::size_t k, double angle_deg, double force);
void push_dihedrals_header(std::string& out);
// The phase of a funct-1 dihedral, k(1 + cos(φ − phase)), whose minimum lies at `minimum_deg`:
// minimum + 180°, wrapped into [−180°, 180°).
double funct1_phase_deg(double minimum_deg);
// One funct-1 row whose energy minimum lies at `minimum_deg` (the tuned or measured dihedral).
void push_dihedral_row(std::string& out, std::size_t i, std::size_t j, std::size_t k, std::size_t l, double minimum_deg,
                       double force);
// Per-term sections: bonds over the connections, angles over the statistics, dihedrals when enabled.
void render_per_term_bonded_sections(std::string& out, const BeadPairs& connections, const BondedStats& stats,
                                     const OptimizationReport* report, bool include_dihedrals);

// Text helpers with the project's fixed-point rules (NaN, inf, -inf; widths counted in characters).
std::string fixed(double value, int precision);
std::string pad_left(std::string_view text, std::size_t width);
std::string pad_right(std::string_view text, std::size_t width);
// The first `count` characters (UTF-8 aware).
std::string first_chars(std::string_view text, std::size_t count);

// ---------------------------------------------------------------------------------------------
// Documents

// What the documents show of the request.
struct RequestIdentity {
    std::string name;
    std::optional<std::string> smiles;
    std::optional<std::string> repeat_smiles;
    nlohmann::json source;  // the `source` section as written, or null
    std::optional<std::string> mapping_mode;  // `mapping.mode` when the section is present
    // `mapping_mode` or "small_molecule_auto".
    std::string mapping_mode_or_default() const;
};

// The per-bead records of the result and the mapping document.
struct BeadRecord {
    std::uint64_t index = 0;
    std::string name;
    std::vector<std::uint64_t> atom_indices;
    std::vector<std::string> features;
    std::int32_t formal_charge = 0;
    bool operator==(const BeadRecord&) const = default;
};
std::vector<BeadRecord> bead_records(const MappingResult& mapping);
nlohmann::json bead_value(const BeadRecord& bead);

nlohmann::json mapping_json(const RequestIdentity& request, const MappingResult& mapping);

nlohmann::json grouped_bond_map_entry(const ReferenceDistributionTarget& target, const OptimizationReport* report,
                                      bool constraint);
nlohmann::json grouped_angle_map_entry(const ReferenceDistributionTarget& target, const OptimizationReport* report);
nlohmann::json grouped_dihedral_map_entry(const ReferenceDistributionTarget& target, const OptimizationReport* report);
// Each entry names where its rows stand in the written topology: the molecule type, the molecule
// and the atom numbers within the type, from `places` (one per bead; without them, or for a bead
// they do not cover, the topology is one molecule type numbered by bead index + 1).
nlohmann::json bonded_parameter_map_json(const RequestIdentity& request, const MappingResult& mapping,
                                         const BondedStats& stats, const ReferenceTargetSet* targets,
                                         const OptimizationReport* report,
                                         const std::vector<BeadPlace>* places = nullptr, bool include_dihedrals = true);
nlohmann::json source_bonded_parameter_map_json(const RequestIdentity& request, const source_map::SourceMapping& mapping,
                                                const BondedStats& stats, const ReferenceTargetSet* targets,
                                                const OptimizationReport* report,
                                                const std::vector<BeadPlace>* places = nullptr,
                                                bool include_dihedrals = true);

// ---------------------------------------------------------------------------------------------
// Reference distributions on one source structure

double angle_deg(const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& c);
double dihedral_deg(const std::array<double, 3>& p0, const std::array<double, 3>& p1, const std::array<double, 3>& p2,
                    const std::array<double, 3>& p3);
// `positions` are the source bead positions (Å); lengths are sampled in nm.
ReferenceDistributionTarget source_geometry_target(ReferenceTermKind kind, std::optional<std::string> label,
                                                   const std::vector<std::vector<std::uint64_t>>& members,
                                                   const std::vector<std::array<float, 3>>& positions,
                                                   const reference::ReferenceBinConfig& bins);
ReferenceTargetSet reference_targets_from_source_terms(const std::vector<std::array<float, 3>>& positions,
                                                       const BondedTermSet& terms);
ReferenceTargetSet reference_targets_from_source_terms(const source_map::SourceMapping& mapping,
                                                       const BondedTermSet& terms);

}  // namespace vorn_cg::agent
