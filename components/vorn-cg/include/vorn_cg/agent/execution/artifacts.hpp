#pragma once
// The files a coarse-grained agent run writes: bonded statistics, the system topology with the
// materialised force field, and the coordinate, molecule topology and parameter-map artefacts of a
// SMILES molecule and of an all-atom source. Every writer appends one artefact record right after
// its file is written; files already written stay on disk when a later step fails. Failures throw
// CgError.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/agent/render/render.hpp"
#include "vorn_cg/backmap/reconstruct.hpp"
#include "vorn_cg/model/forcefield.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg::agent {

// One written file of a run and its kind.
struct ArtifactEntry {
    std::string path;
    std::string kind;
    bool operator==(const ArtifactEntry&) const = default;
};
using ArtifactList = std::vector<ArtifactEntry>;

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
void append_artifact(ArtifactList& artifacts, const std::filesystem::path& path, std::string kind);
// The whole text, replacing any earlier file. Throws CgError naming the path and the system's error.
void write_text_file(const std::filesystem::path& path, std::string_view text);
// Pretty-printed with two-space indentation, no final line feed.
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// An absolute path unchanged, a relative one joined under `base`.
std::filesystem::path resolve_output_path(const std::filesystem::path& base, const std::filesystem::path& path);

// The `output` section as the writers use it, working defaults resolved.
struct OutputSettings {
    std::filesystem::path out_dir = ".";
    std::optional<std::string> mapped_trajectory;
    bool write_mapping_json = true;
    bool write_topology_itp = true;
    bool write_topology_top = true;
    bool write_cg_pdb = true;
    std::optional<std::string> cg_pdb;
    bool write_bonded_parameter_map = true;
    std::string exclusion_mode = "explicit_all_intra";
    std::size_t n_hops = 1;
    bool dihedrals_enabled = false;
    bool dihedrals_requested = false;  // an `output.dihedrals` section is present
    bool unwrap_polymer = true;
};

// "{name}_bond_stats.json" when there are bond statistics, "{name}_bonded_stats.json" when there
// are angle or dihedral statistics.
void write_bonded_stats(const std::string& name, const std::filesystem::path& out_dir, ArtifactList& artifacts,
                        const BondedStats& stats);
// The .top (after materialising the force field when a section is given); nothing unless asked.
void write_topology_top(const std::string& name, const OutputSettings& output,
                        const std::optional<ForcefieldRequest>& forcefield, ArtifactList& artifacts,
                        const std::vector<MoleculeCount>& molecules = {});

// The conformer of a parsed SMILES text (hydrogens added, as the molecule graph has them) as a
// flat coordinate list, or nothing when it cannot be embedded.
std::optional<std::vector<double>> embed_smiles_coordinates(const SmilesMolecule& smiles, std::uint64_t seed);

// The plan that rebuilds the molecule from its beads, from the given atom positions or from a
// conformer embedded with seed 42; nothing when positions and atoms disagree in number. Beads are
// centred by mass when `mass_weighted`, as the run's other outputs centre them.
std::optional<backmap::BackmapPlan> small_molecule_backmap_plan(
    const SmilesMolecule& smiles, const std::vector<std::vector<std::size_t>>& bead_atoms,
    const std::optional<std::vector<std::array<double, 3>>>& positions, bool mass_weighted = false);

// Bead positions of a molecule with no mapped frame: the centre of each bead's atoms in the given
// atom positions, else in the conformer the backmap plan uses (seed 42); nothing when neither is
// at hand or their atom count differs from the molecule's.
std::optional<std::vector<std::array<float, 3>>> small_molecule_bead_positions(
    const SmilesMolecule& smiles, const std::vector<std::vector<std::size_t>>& bead_atoms,
    const std::optional<std::vector<std::array<double, 3>>>& positions);

// The CG PDB text of a mapped molecule: given bead positions, else a line of beads 4.7 Å apart.
std::string small_molecule_pdb_text(const std::string& name, const MappingResult& mapping,
                                    const std::optional<std::vector<std::array<float, 3>>>& bead_positions);
std::string small_molecule_itp_text(const std::string& name, const OutputSettings& output, const MappingResult& mapping,
                                    const BondedStats& stats, const ReferenceTargetSet* targets,
                                    const OptimizationReport* report);

struct SmallMoleculeOutputs {
    const RequestIdentity& request;
    const OutputSettings& output;
    const std::optional<ForcefieldRequest>& forcefield;
    const MappingResult& mapping;
    const BondedStats& stats;
    const std::optional<std::vector<std::array<float, 3>>>& bead_positions;
    const ReferenceTargetSet* targets;
    const OptimizationReport* report;
};
void write_small_molecule_artifacts(const SmallMoleculeOutputs& in, ArtifactList& artifacts);

// ---- all-atom sources

// The largest distance over the pairs with both indices inside `positions`; NaN distances are
// ignored once a number is held.
std::optional<double> max_bonded_distance(const std::vector<std::array<float, 3>>& positions, const BeadPairs& pairs);

struct UnwrappedCoordinates {
    std::vector<std::array<float, 3>> positions;
    nlohmann::json report;  // the readiness document's `coordinate_output`
};
// Walks the bonded graph and moves every bead to the image nearest the bead it was reached from.
UnwrappedCoordinates unwrap_by_bonded_graph(const source_map::SourceMapping& mapping,
                                            const std::optional<std::vector<std::array<float, 3>>>& bead_positions,
                                            bool unwrap_requested);
// Atom names count within each molecule: a connected part of `links` (by default the bead
// connections).
std::string source_pdb_text(const source_map::SourceMapping& mapping, const std::vector<std::array<float, 3>>& positions,
                            const BeadPairs* links = nullptr);
std::string source_itp_text(const std::string& name, const OutputSettings& output, const source_map::SourceMapping& mapping,
                            const BondedStats& stats, const ReferenceTargetSet* targets, const OptimizationReport* report);

struct SourceOutputs {
    const RequestIdentity& request;
    const OutputSettings& output;
    const std::optional<ForcefieldRequest>& forcefield;
    const source_map::SourceMapping& mapping;
    const BondedStats& stats;
    const std::optional<std::vector<std::array<float, 3>>>& bead_positions;
    const ReferenceTargetSet* targets;
    const OptimizationReport* report;
};
void write_source_artifacts(const SourceOutputs& in, ArtifactList& artifacts);

}  // namespace vorn_cg::agent
