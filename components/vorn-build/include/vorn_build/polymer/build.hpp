#pragma once
// The chain build driver: training oligomer -> residue templates -> seeded centroid layout ->
// placed and joined templates with their tacticity phase -> backbone stereocentres given the
// tacticity's senses -> rotatable-edge solver (random walk) -> staged PDB beside the requested
// output -> build quality report.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/chacha.hpp"
#include "vorn_build/polymer/graph.hpp"
#include "vorn_build/polymer/qc.hpp"
#include "vorn_build/polymer/solver.hpp"
#include "vorn_build/polymer/stereo.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

inline constexpr std::uint64_t kDriverSeedConstant = 0x5EED5EEDull;
// At most this many atoms are placed in one structure.
inline constexpr std::uint64_t kMaxBuiltAtoms = 200000;
// At most this many atom entries in the moving-atom lists of the rotatable edges (together).
inline constexpr std::uint64_t kMaxRotatableEntries = 100000000;

struct PolymerBuiltArtifact {
    std::filesystem::path staged_structure_path;
    std::vector<std::string> residue_tokens;
    std::vector<std::string> residue_templates;
    std::vector<std::string> residue_names;
    // Per residue: its name was given by the request (`applied_resname`).
    std::vector<bool> residue_names_applied;
    vorn_structure::PackOutput output;
    BuildQcContext qc_context;
    BuildQcReport qc_report;
    std::optional<BuildSolverReport> solver_report;  // random-walk builds only
    float centroid_step = 0.0f;
    // Backbone stereocentres with the sense the tacticity gives them; later stages restore it.
    std::vector<StereoCentre> stereo_centres;
    // Backbone stereocentres that cannot take the tacticity (a side group bonded back into the chain).
    std::vector<std::size_t> unset_stereo_centres;

    bool operator==(const PolymerBuiltArtifact&) const = default;
};

// Phase (radians) of a node's template about its placement direction. Only "atactic" draws.
// Throws PackError (invalid config) for an unknown mode.
float tacticity_phase(std::string_view tacticity, std::size_t node, quor_core::ChaChaRng& rng);

// Unit head-to-tail direction of a template (first head and tail names only).
Vec3 graph_template_axis(const ResidueTemplate& tmpl, const std::vector<std::string>& heads,
                         const std::vector<std::string>& tails, const Vec3& fallback);

// Largest heavy-atom distance from the template centroid, within [0.65, 4.0].
float template_collision_radius(const ResidueTemplate& tmpl);

// Why a graph is beyond the builder's budgets, or nothing: more than kMaxBuiltAtoms template atoms,
// or more than kMaxRotatableEntries atom entries in the rotatable branch lists (each node placing
// its template's atoms but its junctions' leaving atoms). Counted before anything is placed.
std::optional<std::string> graph_budget_problem(const std::vector<GraphNodeSpec>& nodes,
                                                const std::vector<GraphEdgeSpec>& edges, std::size_t root,
                                                const TemplateMap& templates, const ResidueTemplate& fallback);

// The same, with the templates read from the training structure `param_source` as the driver reads
// them. Throws PackError when that structure cannot be read or grouped.
std::optional<std::string> polymer_graph_budget_problem(const std::string& param_source, const std::vector<GraphNodeSpec>& nodes,
                                                        const std::vector<GraphEdgeSpec>& edges, std::size_t root);

// "{stem}_built_solute.pdb" beside `path`.
std::filesystem::path stage_polymer_output_path(const std::filesystem::path& path);

// Moves the structure rigidly, along each axis where it leaves the PDB coordinate columns (-999.999
// to 9999.999 A) and its extent fits them, so that it lies within them; a structure that fits is not
// moved. The PDB writer falls back to mmCIF only for a chain longer than the columns.
void place_within_pdb_columns(vorn_structure::PackOutput& out);

// Gives the atoms of every residue whose name the request gave (`applied_resname`) that name
// (`residue_names`, by 1-based residue number, numbers below 1 counting as 1), so that the written
// structure, the topology graph and the AMBER topology name that residue alike; the other
// residues keep their template's name, as the chain was built with it. Atoms whose residue lies
// beyond the lists keep their name. The parameter stages look templates up through
// `residue_templates`, not through the atoms.
void apply_residue_names(PolymerBuiltArtifact& artifact);

// Writes the structure as PDB at `path`, first placed within the columns; a structure the PDB
// columns cannot hold is written as mmCIF beside it. Returns the path of the file written.
std::string write_polymer_pdb(vorn_structure::PackOutput& out, const std::string& path);

// Mirrors back every stereocentre of the artifact that a stage inverted and, when any moved,
// recomputes its QC report. Returns how many centres were restored.
std::size_t restore_stereo_centres(PolymerBuiltArtifact& artifact);

// The final word on the stereocentres, on the coordinates as they will be written: restores every
// centre a stage inverted (recomputing the QC report when any moved), then fails with PackError
// (invalid configuration) when a centre still lacks its sense, so that no chain whose tacticity
// differs from the one asked for passes as if it held.
void ensure_stereo_centres_hold(PolymerBuiltArtifact& artifact);

// Builds the polymer. `conformation_mode` is "extended" or "random_walk". Throws PackError.
PolymerBuiltArtifact build_polymer_graph(const std::string& param_source, std::uint64_t nmer,
                                         const std::vector<GraphNodeSpec>& nodes,
                                         const std::vector<GraphEdgeSpec>& edges, std::size_t root,
                                         std::string_view conformation_mode, std::string_view tacticity,
                                         std::uint64_t seed, bool enforce_qc, const std::string& output_path);

}  // namespace vorn_build::polymer
